// Running program files. The procedure's grammar and the table-driven parser
// are not part of this build yet, so a step is read no further than its
// file; everything up to that point (module, libraries, options, listing
// and log) is in place.
#include <filesystem>
#include <fstream>

#include "minihost/catalogs/catalogs.h"
#include "minihost/minihost.h"
#include "minihost/output/service.h"
#include "minihost/tables/tables.h"

namespace minihost {

int runPrograms(LoadedModule& mod, const SessionConfig& cfg, const std::vector<std::string>& files) {
  (void)mod;
  // Libraries: WORK first (fresh unless --work names it), then --lib.
  if (workCreate(cfg.work) != 0) return 2;
  for (const Library& l : cfg.libs)
    if (libraryAssign(l.name, l.dir) != 0) {
      librariesClear();
      return 2;
    }
  for (const std::string& f : files) {
    std::ifstream in(f);
    if (!in) {
      logLine(MsgSeverity::Error, "Cannot open the program file " + f + ".");
      continue;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    logLine(MsgSeverity::Note, "Read the program file " + f + " (" + std::to_string(text.size()) + " bytes).");
    logLine(MsgSeverity::Error, "The procedure's statement parser is not available yet in this build of tarvelix; "
                                "the steps of " + f + " were not run.");
  }
  // Whatever a step left open is dropped: its output never replaces a member.
  tablesEndStep();
  catalogsEndStep();
  librariesClear();
  outputFinish(cfg.json);
  printFlush();
  const Counters& c = counters();
  return c.errors ? 2 : c.warnings ? 1 : 0;
}

}  // namespace minihost
