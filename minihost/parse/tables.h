// A checked view of a procedure's ParseTableBlock. load() verifies the
// header, the counts and that every stored offset and symbol lies inside
// its table, so the driver can index without further checks: a damaged
// block is refused, never read out of bounds.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/parser.h"

namespace minihost::parse {

struct Tables {
  const int16_t* t1 = nullptr;    // productions
  const uint16_t* t2 = nullptr;   // production offsets
  const uint16_t* t3 = nullptr;   // left sides
  const int16_t* t4 = nullptr;    // prediction table
  const int16_t* t5 = nullptr;    // row bases
  const uint16_t* t6 = nullptr;   // action classes
  const int16_t* t7 = nullptr;    // action argument offsets
  const int16_t* t8 = nullptr;    // argument lists
  const uint8_t* t9 = nullptr;    // keyword text
  const uint16_t* t10 = nullptr;  // keyword offsets
  uint64_t n[kParseTableCount] = {};
  int productions = 0;
  int nonterminals = 0;
  int actions = 0;
  int sequence = 0;               // symbol of the statement sequence
  std::vector<std::string> keywords;   // 770 entries as stored

  bool load(const ParseTableBlock* block, std::string& error);

  // The production for nonterminal index a on terminal t, or -1. The
  // parser asks this for every step, so it is inline: a row base, one
  // entry and the check that the entry's production is a's.
  int lookup(int a, int t) const {
    if ((unsigned)a >= (unsigned)nonterminals) return -1;
    const uint64_t pos = (uint64_t)((int64_t)t5[a] + t);
    if (pos >= n[3]) return -1;   // a negative position wraps above every count
    const int v = t4[pos];
    if (v == 0) return -1;
    const int p = (v < 0 ? -v : v) - 1;
    return t3[p] == a ? p : -1;
  }
  // Production p's symbols in stored order (right to left) and count.
  const int16_t* symbols(int p, int& count) const {
    const int16_t* w = t1 + t2[p];
    count = w[0];
    return w + 1;
  }
  // Action k's class and arguments.
  int actionClass(int k) const { return t6[k]; }
  int actionArgs(int k, int16_t* out, int cap) const;
};

}  // namespace minihost::parse
