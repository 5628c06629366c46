/*
 * Runs a procedure's submitted text inside a session that lives as long as its object. The
 * constructor marks the pools and lists, then sets up the work library and the configured ones;
 * the destructor releases what came after those marks. Each submission loads the grammar tables
 * the compiler instance supplies, parses one step through a sink that calls back into the
 * instance, compiles the model program, and only then hands the statement chain to the instance.
 */
#include "minihost/embedded.h"

#include <deque>

#include "minihost/catalogs/catalogs.h"
#include "minihost/core/host.h"
#include "minihost/parse/stepprogram.h"
#include "minihost/parse/steps.h"
#include "minihost/program/insert.h"
#include "minihost/tables/tables.h"

namespace minihost {

// Kept on the heap as one unit because the instance's statement list points into `step`, so it
// must live until another submission succeeds or the session ends.
struct EmbeddedSession::Submission {
  parse::Tables tables;
  ModuleVector callbacks{};  // the instance's callbacks in the slots the sink calls
  parse::ParsedStep step;
  std::unique_ptr<StepProgram> program;
};

EmbeddedSession::EmbeddedSession(const SessionConfig& cfg) : pools_(poolsMark()), lists_(listsMark()) {
  if (workCreate(cfg.work) != 0) return;
  // The first library that fails ends construction with `ok_` not set to true.
  for (const Library& l : cfg.libs)
    if (libraryAssign(l.name, l.dir) != 0) return;
  ok_ = true;
}

EmbeddedSession::~EmbeddedSession() {
  current_.reset();
  poolsReleaseSince(pools_);
  listsReleaseSince(lists_);
  tablesEndStep();
  sessionEnd();
  catalogsEndStep();
  librariesClear();
  printFlush();
}

bool EmbeddedSession::submit(CompilerInstance* ci, const std::string& text) {
  if (!ci || !ci->getTables || !ci->action || !ci->program) {
    logLine(MsgSeverity::Error, "The compiler instance is not bound to a procedure run.");
    return false;
  }
  auto s = std::make_unique<Submission>();
  ParseTableBlock* block = nullptr;
  if (callSlot([&] { block = ci->getTables(nullptr, nullptr, nullptr, nullptr); }) != 0 || !block) {
    logLine(MsgSeverity::Error, "The procedure could not supply its grammar tables.");
    return false;
  }
  std::string error;
  if (!s->tables.load(block, error)) {
    logLine(MsgSeverity::Error, "The procedure's grammar tables cannot be used: " + error + ".");
    return false;
  }
  s->callbacks.slot[kSlotAction] = reinterpret_cast<ModuleSlot>(ci->action);
  s->callbacks.slot[kSlotIsRunStmt] = reinterpret_cast<ModuleSlot>(ci->isRunStmt);
  ModuleSink sink(&s->callbacks, ci->program);
  s->program = std::make_unique<StepProgram>(ci->program);
  sink.setStepProgram(s->program.get());
  insertTablesSet(&s->tables);
  tablesStepBegin();
  parse::Parser parser(s->tables, text, sink);
  const bool read = parser.nextStep(s->step);
  for (const parse::ParseDiagnostic& d : parser.diagnostics) logLine(MsgSeverity::Error, d.message);
  if (!read || s->step.failed() || s->step.nodes.empty() || sink.aborted() || sink.dataSetErrors()) {
    logLine(MsgSeverity::Error, "The submission was not read because of the errors above.");
    return false;
  }
  // Three nodes become 0 -> 1 -> 2 -> null; the links are addresses of elements, so `nodes` must
  // not grow afterwards.
  for (size_t i = 0; i + 1 < s->step.nodes.size(); ++i) s->step.nodes[i].next = &s->step.nodes[i + 1];
  s->step.nodes.back().next = nullptr;
  if (!s->program->compile(s->step, s->step.nodes.size())) {
    logLine(MsgSeverity::Error, "The submission was not run because of the errors in its model program.");
    return false;
  }
  ci->stmts = &s->step.nodes.front();
  // Frees the previous submission, after `ci->stmts` has left it; the move keeps the new one's
  // address.
  current_ = std::move(s);
  return true;
}

}  // namespace minihost
