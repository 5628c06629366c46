// The procedure's parse tables: fifteen static tables generated at build time
// by tools/parsegen from grammar.tvg and keywords.tvk, and the block that
// hands their addresses to the host.
//
// modparsetab_build: a fresh 328-byte ParseTableBlock from the host's kernel
//   pool on every call; the block belongs to the host afterwards. When the
//   allocation fails the step is aborted with 1016 and nothing is returned.
//   The tables themselves are shared, read-only and never freed.
// modembed_gettables: the same, as the callback the host parser calls.
#pragma once
#include <cstdint>
#include "host/parser.h"

struct ParseTableSet {
  const void* table[kParseTableCount];
  uint32_t count[kParseTableCount];   // entries of each table
  uint32_t predictionEntries;         // nonzero entries of T4
};

// Defined by the generated source.
extern const ParseTableSet kParseTableSet;

ParseTableBlock* modparsetab_build();

// The instance's grammar-tables callback (its four parser arguments are
// not used) and the record the module registers under kParseTablesId.
ParseTableBlock* modembed_gettables(void* a, void* b, void* c, void* d);
extern const ParseTablesProvider kParseTablesProvider;
