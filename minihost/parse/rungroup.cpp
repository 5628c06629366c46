#include "minihost/parse/rungroup.h"

#include "minihost/core/host.h"
#include "minihost/minihost.h"
#include "minihost/parse/stepprogram.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/runctx.h"

namespace minihost {

namespace {

std::string names(const SymbolList& l) {
  std::string s;
  for (int32_t i = 0; i < l.count; ++i)
    if (l.items && l.items[i] && l.items[i]->name) s += std::string(s.empty() ? "" : " ") + l.items[i]->name;
  return s;
}

void call(ModuleVector* v, int slot, RunContext* run) {
  if (auto fn = reinterpret_cast<SlotRun>(v->slot[slot])) callSlot([&] { fn(run); });
}

void listings(RunContext* run, ProgramHandle* program) {
  const HostProgram* p = context()->program;
  if (!p || !p->listing || !program) return;
  const PrintSettings& s = run->ps->defaultPrint;
  if (s.listProgram) p->listing(0, program);
  if (s.listDep) p->listing(1, program);
  if (s.listCode) p->listing(2, program);
  if (s.listXref) p->listing(3, program);
}

std::string describe(const TaskRecord* t) {
  if (t->kind == 'f') {
    const std::string eqs = names(t->options.fit.eqList);
    return "FIT of " + (eqs.empty() ? std::string("every equation") : eqs);
  }
  const std::string vars = names(t->options.solve.solveVars);
  return "SOLVE of " + (vars.empty() ? std::string("every endogenous variable") : vars);
}

int runTasks(ModuleVector* v, RunContext* run, TaskRecord* first, int group) {
  ProcState* ps = run->ps;
  int count = 0;
  std::string list;
  for (TaskRecord* t = first; t; t = t->next, ++count) list += (list.empty() ? "" : "; ") + describe(t);
  logLine(MsgSeverity::Note, "Run group " + std::to_string(group) + " has " + std::to_string(count) + " new task" +
                                 (count == 1 ? "" : "s") + (count ? ": " + list : std::string()) + ".");
  int n = 0;
  for (TaskRecord* t = first; t && !ps->stop; t = t->next) {
    ++n;
    ps->mode = t->kind;
    ps->currentTask = t;
    // The finishers release the task's work lists, also after a failure.
    if (t->kind == 'f') {
      call(v, kSlotFit, run);
      call(v, kSlotFitFinish, run);
    } else if (t->kind == 's') {
      call(v, kSlotSolve, run);
      call(v, kSlotNotify, run);
    }
    if (t->settings.memoryUse) call(v, t->kind == 'f' ? kSlotMemUsage : kSlotMemUsage2, run);
  }
  ps->currentTask = nullptr;
  return n;
}

}  // namespace

int RunGroups::run(parse::ParsedStep& step) {
  if (!v_ || !run_ || !run_->ps || step.nodes.empty()) return 0;
  ProcState* ps = run_->ps;
  const size_t end = step.nodes.size();
  if (group_ > 0 && end <= start_) return 0;   // RUN; with nothing new
  ++group_;
  StmtNode* first = &step.nodes.front();
  run_->stmtList = first;
  // The module sees the procedure statement and this group's statements.
  if (group_ > 1) first->next = &step.nodes[start_];
  step.nodes[end - 1].next = nullptr;
  start_ = end;
  if (program_) {
    const bool wasFailed = program_->failed();
    if (!program_->compile(step, end)) {
      if (!wasFailed) {
        std::string name = step.info.empty() ? std::string() : step.info.front().keyword;
        if (!name.empty() && name.back() == '$') name.pop_back();
        logLine(MsgSeverity::Error, (name.empty() ? std::string("The step") : "The " + name + " step") +
                                        " was not run because of the errors in its model program.");
      }
      return 0;
    }
  }
  TaskRecord* tail = ps->taskTail;
  if (!ps->stop)
    if (auto build = reinterpret_cast<SlotRunFlag>(v_->slot[kSlotTaskBuild])) callSlot([&] { build(run_, 0); });
  // The symbols are classified before the first task that runs on a newly
  // compiled program, once the group's statements (ID among them) are in,
  // and again after a RESET released the model lists.
  if (!program_ || program_->fresh() || !ps->modelLists[kModelVars].items) classify_ = true;
  // MODEL= asks for a stored model to be loaded.
  if (!ps->stop && ps->modelInputGiven) {
    ps->modelInputGiven = 0;
    if (auto load = reinterpret_cast<int32_t (*)(void*, void*, void*, RunContext*, void*)>(v_->slot[kSlotLoadModel]))
      callSlot([&] { load(nullptr, nullptr, nullptr, run_, nullptr); });
  }
  TaskRecord* const added = tail ? tail->next : ps->taskHead;
  if (!ps->stop && classify_ && added) {
    classify_ = false;
    call(v_, kSlotClassify, run_);
  }
  if (!ps->stop) {
    if (run_->ds && run_->ds->holders[kHoldParmsData].table) call(v_, kSlotParmsData, run_);
    if (!ps->stop && !ps->defaultPrint.noPrint) call(v_, kSlotSummary, run_);
    if (!ps->stop && ps->defaultPrint.blockAnalysis) call(v_, kSlotBlock, run_);
    if (!ps->stop) listings(run_, program_ ? program_->handle() : nullptr);
  }
  if (ps->stop) return 0;
  return runTasks(v_, run_, added, group_);
}

void RunGroups::groupEnded() {
  if (run_ && run_->ps) run_->ps->stop = 0;
}

void RunGroups::endStep() {
  if (!v_ || !run_ || !run_->ps || ended_) return;
  endRun();
  if (run_->ps->outModelName) call(v_, kSlotStore, run_);
}

void RunGroups::endRun() {
  if (!v_ || !run_ || ended_) return;
  ended_ = true;
  call(v_, kSlotRunEnd, run_);
}

}  // namespace minihost
