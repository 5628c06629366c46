/*
 * Assembles the one host context of the process from the service families. The first call of
 * context() copies the constant kernel table, completes the copy, then points the context at it
 * and the other families; later calls return the same object. Output settings and message counters
 * are likewise single objects, built on first use.
 */
#include "minihost/core/host.h"
#include "minihost/parse/parser.h"
#include "minihost/program/insert.h"
#include "minihost/output/service.h"
#include "minihost/catalogs/catalogs.h"
#include "minihost/lists/lists.h"
#include "minihost/tables/library.h"
#include "minihost/tables/tables.h"

#include <algorithm>
#include <cctype>

namespace minihost {

namespace {
uint32_t g_flags = 0;
}

HostConfig& config() {
  static HostConfig c;
  return c;
}

Counters& counters() {
  static Counters c;
  return c;
}

// Assigns in place, so references already taken from counters() stay valid and read zero.
void resetCounters() { counters() = Counters{}; }

const HostContext* context() {
  static HostKernel kernel = [] {
    HostKernel k = kKernel;
    k.kernelPool = kernelPool();
    installSessionVars(k);
    return k;
  }();
  static const HostContext ctx = [] {
    HostContext c{};
    c.abiVersion = kHostAbiVersion;
    c.kernel = &kernel;
    c.pools = &kPools;
    c.msg = &kMsg;
    c.options = &kOptions;
    c.print = &kPrint;
    c.program = &procedureProgramService();
    c.parser = &parse::Parser::kServices;
    c.submit = &kSubmit;
    installOutputServices(c, kernel);
    // Static because the context keeps its address after this initializer returns.
    static const HostTables tables = [] { HostTables t = kTables; t.libraries = tables::librariesHandle(); return t; }();
    c.tables = &tables;
    c.catalogs = &kCatalogs;
    c.lists = &kLists;
    c.ext = &kExt;
    c.session = &kSession;
    // bit 0x20: the processor can sum packed-row dot products four wide
    g_flags = __builtin_cpu_supports("avx") ? 0x20u : 0u;
    c.flagsWord = &g_flags;
    return c;
  }();
  return &ctx;
}

}  // namespace minihost
