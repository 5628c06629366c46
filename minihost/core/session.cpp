// Running program files: libraries, then each file's steps through the
// table-driven parser (minihost/parse/steps.h), then the end of the session.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/modvec.h"
#include "host/output.h"
#include "minihost/program/deriv.h"
#include "host/shown.h"
#include "minihost/catalogs/catalogs.h"
#include "minihost/core/host.h"
#include "minihost/minihost.h"
#include "minihost/output/service.h"
#include "minihost/parse/steps.h"
#include "minihost/tables/tables.h"

namespace minihost {

namespace {

int32_t send(void* object, uint32_t id, int32_t count, ObjAttr* attrs) {
  if (!object) return kObjNoHandler;
  for (const ObjClass* cls = static_cast<const ObjHeader*>(object)->cls; cls; cls = cls->parent) {
    if (!cls->buckets) continue;
    for (const ObjMsgEntry* e = cls->buckets[id & cls->mask]; e; e = e->next)
      if (e->id == id) return e->method.handler(object, e->context, e->method.value, count, attrs);
  }
  return kObjNoHandler;
}

// The summary of one stored model, through the module's slot 39, under an
// output manager of its own.
void describeModel(LoadedModule& mod, const std::string& name) {
  auto fn = mod.vector ? reinterpret_cast<SlotReadDesc>(mod.vector->slot[kSlotReadDesc]) : nullptr;
  if (!fn) {
    logLine(MsgSeverity::Error, "The module prints no summary of stored models.");
    return;
  }
  void* root = nullptr;
  ObjAttr create[3] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "manager", 7), ObjAttr::Obj(kOaNewObject, nullptr)};
  if (kOutput.rootCreate(&root, nullptr, -1) != 0 || send(root, kMsgCreate, 3, create) < 0 || !create[2].value.p) {
    logLine(MsgSeverity::Error, "The summary of the stored model " + qzShownText(name) + " has no output.");
    return;
  }
  const HostModelName n{(int64_t)name.size(), (int64_t)name.size(), name.c_str()};
  const int before = counters().errors;
  int32_t rc = 0;
  if (callSlot([&] { rc = fn(&n, create[2].value.p); }) != 0) return;
  // A failure the module did not say is said here.
  if (rc != 0 && counters().errors == before)
    logLine(MsgSeverity::Error, "The summary of the stored model " + qzShownText(name) + " could not be printed.");
  tablesEndStep();
}

}  // namespace

int runPrograms(LoadedModule& mod, const SessionConfig& cfg, const std::vector<std::string>& files) {
  // Libraries: WORK first (fresh unless --work names it), then --lib.
  if (workCreate(cfg.work) != 0) return 2;
  for (const Library& l : cfg.libs)
    if (libraryAssign(l.name, l.dir) != 0) {
      librariesClear();
      return 2;
    }
  for (const std::string& m : cfg.describeModels) describeModel(mod, m);
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      logLine(MsgSeverity::Error, "Cannot open the program file " + f + ".");
      continue;
    }
    // Read in one piece of the file's size (growing by doubling would hold
    // up to twice the program's text for the whole run).
    std::string text;
    in.seekg(0, std::ios::end);
    if (const std::streamoff size = in.tellg(); size > 0) {
      text.resize((size_t)size);
      in.seekg(0);
      in.read(text.data(), size);
      text.resize((size_t)in.gcount());
    } else {
      in.clear();
      in.seekg(0);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);   // a UTF-8 byte-order mark is no part of the program
    logLine(MsgSeverity::Note, "Read the program file " + f + " (" + std::to_string(text.size()) + " bytes).");
    runProgramSteps(mod, f, std::move(text), cfg.parseOnly);
  }
  // A test hook: the derivative patterns the module asked for and never
  // gave back, said as a warning.
  if (const char* e = std::getenv("TARVELIX_TEST_PATTERN_CHECK"); e && e[0] == '1')
    if (const size_t held = program::derivPatternsHeld(); held > 0)
      logLine(MsgSeverity::Warning, std::to_string(held) + " derivative pattern" + (held == 1 ? " was" : "s were") +
                                        " not released by the module.");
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
