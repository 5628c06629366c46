#include "minihost/parse/rungroup.h"

#include "minihost/core/host.h"
#include "minihost/minihost.h"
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

bool programReady(ProgramHandle* program) {
  const HostProgram* p = context()->program;
  return program && p && p->ready && p->ready(program);
}

void listings(RunContext* run, ProgramHandle* program) {
  const HostProgram* p = context()->program;
  if (!p || !p->listing || !program) return;
  const PrintSettings& s = run->ps->defaultPrint;
  if (s.listProgram) p->listing(0, program);
  if (s.listDep) p->listing(1, program);
  if (s.listCode) p->listing(2, program);
}

int runTasks(ModuleVector* v, RunContext* run, TaskRecord* first, int group) {
  ProcState* ps = run->ps;
  int n = 0;
  for (TaskRecord* t = first; t && !ps->stop; t = t->next) {
    ++n;
    ps->mode = t->kind;
    ps->currentTask = t;
    if (t->kind == 'f') {
      const std::string eqs = names(t->options.fit.eqList);
      logLine(MsgSeverity::Note, "Run group " + std::to_string(group) + ", task " + std::to_string(n) + ": FIT of " +
                                     (eqs.empty() ? "every equation" : eqs) + ".");
      call(v, kSlotFit, run);
      if (!ps->stop) call(v, kSlotFitFinish, run);
    } else if (t->kind == 's') {
      const std::string vars = names(t->options.solve.solveVars);
      logLine(MsgSeverity::Note, "Run group " + std::to_string(group) + ", task " + std::to_string(n) +
                                     ": SOLVE of " + (vars.empty() ? "every endogenous variable" : vars) + ".");
      call(v, kSlotSolve, run);
      call(v, kSlotNotify, run);
    }
  }
  ps->currentTask = nullptr;
  return n;
}

}  // namespace

int runStepGroups(ModuleVector* v, RunContext* run, ProgramHandle* program, parse::ParsedStep& step,
                  bool classified) {
  if (!v || !run || !run->ps || step.nodes.empty()) return 0;
  ProcState* ps = run->ps;
  StmtNode* proc = &step.nodes.front();
  run->stmtList = proc;
  int tasks = 0;
  size_t start = 0;
  int group = 0;
  for (size_t end : step.runGroupEnds) {
    if (end > step.nodes.size()) end = step.nodes.size();
    if (end <= start && group > 0) continue;   // RUN; with nothing new
    ++group;
    // The module sees the procedure statement and this group's statements.
    if (group > 1) {
      proc->next = start < step.nodes.size() ? &step.nodes[start] : nullptr;
      ps->stop = 0;
    }
    if (end > 0 && end > start) step.nodes[end - 1].next = nullptr;
    if (!(group == 1 && classified) && programReady(program)) call(v, kSlotClassify, run);
    TaskRecord* tail = ps->taskTail;
    if (auto build = reinterpret_cast<SlotRunFlag>(v->slot[kSlotTaskBuild]))
      callSlot([&] { build(run, 0); });
    if (!ps->stop) {
      if (run->ds && run->ds->holders[kHoldParmsData].table) call(v, kSlotParmsData, run);
      if (!ps->stop && !ps->defaultPrint.noPrint) call(v, kSlotSummary, run);
      if (!ps->stop && ps->defaultPrint.blockAnalysis) call(v, kSlotBlock, run);
      if (!ps->stop) listings(run, program);
    }
    if (!ps->stop) tasks += runTasks(v, run, tail ? tail->next : ps->taskHead, group);
    start = end;
  }
  call(v, kSlotRunEnd, run);
  if (ps->outModelName) call(v, kSlotStore, run);
  return tasks;
}

}  // namespace minihost
