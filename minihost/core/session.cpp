// Running program files: libraries, then each file's steps through the
// table-driven parser (minihost/parse/steps.h), then the end of the session.
#include <filesystem>
#include <fstream>

#include "minihost/catalogs/catalogs.h"
#include "minihost/minihost.h"
#include "minihost/output/service.h"
#include "minihost/parse/steps.h"
#include "minihost/tables/tables.h"

namespace minihost {

int runPrograms(LoadedModule& mod, const SessionConfig& cfg, const std::vector<std::string>& files) {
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
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);   // a UTF-8 byte-order mark is no part of the program
    logLine(MsgSeverity::Note, "Read the program file " + f + " (" + std::to_string(text.size()) + " bytes).");
    runProgramSteps(mod, f, text, cfg.parseOnly);
  }
  // Whatever a step left open is dropped: its output never replaces a member.
  tablesEndStep();
  // What the module kept for the session goes before the libraries do.
  sessionEnd();
  catalogsEndStep();
  librariesClear();
  outputFinish(cfg.jsonWrite.empty() ? cfg.json : cfg.jsonWrite, cfg.htmlWrite.empty() ? cfg.html : cfg.htmlWrite,
               cfg.json, cfg.html);
  printFlush();
  // A listing or log that could not be written is an error of the run.
  checkOutputStreams();
  const Counters& c = counters();
  return c.errors ? 2 : c.warnings ? 1 : 0;
}

}  // namespace minihost
