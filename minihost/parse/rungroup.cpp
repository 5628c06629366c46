#include "minihost/parse/rungroup.h"

#include <string>
#include <vector>

#include "host/run.h"
#include "minihost/core/host.h"
#include "minihost/minihost.h"
#include "minihost/parse/stepprogram.h"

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
  const void* ps = hostrun::proc(run);
  if (hostrun::defaultPrint(ps, hostrun::kPrintListProgram)) p->listing(0, program);
  if (hostrun::defaultPrint(ps, hostrun::kPrintListDep)) p->listing(1, program);
  if (hostrun::defaultPrint(ps, hostrun::kPrintListCode)) p->listing(2, program);
  if (hostrun::defaultPrint(ps, hostrun::kPrintListXref)) p->listing(3, program);
}

std::string describe(const HostTask* t) {
  const std::string list = names(hostrun::names(t));
  if (hostrun::kind(t) == 'f') return "FIT of " + (list.empty() ? std::string("every equation") : list);
  return "SOLVE of " + (list.empty() ? std::string("every endogenous variable") : list);
}

int runTasks(ModuleVector* v, RunContext* run, HostTask* first, int group) {
  void* ps = hostrun::proc(run);
  int count = 0;
  std::string list;
  for (HostTask* t = first; t; t = hostrun::next(t), ++count) list += (list.empty() ? "" : "; ") + describe(t);
  logLine(MsgSeverity::Note, "Run group " + std::to_string(group) + " has " + std::to_string(count) + " new task" +
                                 (count == 1 ? "" : "s") + (count ? ": " + list : std::string()) + ".");
  int n = 0;
  for (HostTask* t = first; t && !hostrun::stop(ps); t = hostrun::next(t)) {
    ++n;
    const char kind = hostrun::kind(t);
    hostrun::setMode(ps, kind);
    hostrun::setCurrentTask(ps, t);
    // The finishers release the task's work lists, also after a failure.
    if (kind == 'f') {
      call(v, kSlotFit, run);
      call(v, kSlotFitFinish, run);
    } else if (kind == 's') {
      call(v, kSlotSolve, run);
      call(v, kSlotNotify, run);
    }
    if (hostrun::setting(t, hostrun::kPrintMemoryUse)) call(v, kind == 'f' ? kSlotMemUsage : kSlotMemUsage2, run);
  }
  hostrun::setCurrentTask(ps, nullptr);
  return n;
}

}  // namespace

int RunGroups::run(parse::ParsedStep& step) {
  if (!v_ || !run_ || !hostrun::proc(run_) || step.nodes.empty()) return 0;
  void* ps = hostrun::proc(run_);
  const size_t end = step.nodes.size();
  if (group_ > 0 && end <= start_) return 0;   // RUN; with nothing new
  ++group_;
  StmtNode* first = &step.nodes.front();
  hostrun::setStmtList(run_, first);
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
  HostTask* tail = hostrun::taskTail(ps);
  // The MODEL= names of the procedure statement (slot 4), as written:
  // the build takes them off the statement.
  std::vector<std::string> modelNames;
  if (group_ == 1 && first->data && first->data->slot[4].present && first->data->slot[4].items)
    for (int64_t i = 0; i < first->data->slot[4].value.count; ++i)
      if (const char* t = first->data->slot[4].items[i].text) modelNames.emplace_back(t);
  // MODEL= asks for a stored model to be loaded. Every name is handed
  // over; the module loads them all or none.
  auto loadModels = [&] {
    std::vector<HostModelName> names;
    std::vector<HostModelName*> ptrs;
    for (const std::string& n : modelNames) names.push_back({(int64_t)n.size(), (int64_t)n.size(), n.c_str()});
    for (HostModelName& n : names) ptrs.push_back(&n);
    int32_t count = (int32_t)ptrs.size();
    if (auto load = reinterpret_cast<SlotLoadModel>(v_->slot[kSlotLoadModel]))
      callSlot([&] { load(ptrs.data(), &count, nullptr, run_, nullptr); });
    // A loaded program is compiled anew: its symbols are classified again.
    classify_ = true;
  };
  // The names of the procedure statement are loaded before its statements
  // become tasks, so that what the models bring (their fit options among
  // them) stands under what the step's statements give.
  const bool loadedFirst = !hostrun::stop(ps) && !modelNames.empty();
  if (loadedFirst) loadModels();
  // Statements a loaded model brought (RESTRICT, BOUNDS, TEST, ESTIMATE)
  // stand ahead of the group's own.
  if (program_) {
    const std::vector<StmtNode*> fed = program_->takeFed();
    if (!fed.empty()) {
      for (size_t i = 0; i + 1 < fed.size(); ++i) fed[i]->next = fed[i + 1];
      fed.back()->next = first->next;
      first->next = fed.front();
    }
  }
  if (!hostrun::stop(ps))
    if (auto build = reinterpret_cast<SlotRunFlag>(v_->slot[kSlotTaskBuild])) callSlot([&] { build(run_, 0); });
  // MODEL= as the build read it (RESET among the statements): loaded now.
  if (!hostrun::stop(ps) && hostrun::modelInputGiven(ps)) {
    hostrun::clearModelInput(ps);
    if (!loadedFirst) loadModels();
    // The group's statements were built before this load: what the model
    // brought cannot join them.
    if (program_ && !program_->takeFed().empty())
      logLine(MsgSeverity::Warning,
              "The RESTRICT, BOUNDS, TEST and ESTIMATE statements stored with a model loaded by MODEL= on a RESET "
              "statement are not taken; give MODEL= on the procedure statement to take them.");
  }
  // The symbols are classified before the first task that runs on a newly
  // compiled program, once the group's statements (ID among them) are in,
  // and again after a RESET released the model lists.
  if (!program_ || program_->fresh() || !hostrun::modelVars(ps).items) classify_ = true;
  HostTask* const added = tail ? hostrun::next(tail) : hostrun::taskHead(ps);
  // The block analysis reads the classified lists too, with or without a task.
  if (!hostrun::stop(ps) && classify_ && (added || hostrun::defaultPrint(ps, hostrun::kPrintBlock))) {
    classify_ = false;
    call(v_, kSlotClassify, run_);
  }
  if (!hostrun::stop(ps)) {
    if (hostrun::parmsTable(run_)) call(v_, kSlotParmsData, run_);
    if (!hostrun::stop(ps) && !hostrun::defaultPrint(ps, hostrun::kPrintNoPrint)) call(v_, kSlotSummary, run_);
    if (!hostrun::stop(ps) && hostrun::defaultPrint(ps, hostrun::kPrintBlock)) call(v_, kSlotBlock, run_);
    if (!hostrun::stop(ps)) listings(run_, program_ ? program_->handle() : nullptr);
  }
  if (hostrun::stop(ps)) return 0;
  return runTasks(v_, run_, added, group_);
}

void RunGroups::groupEnded() {
  if (!run_ || !hostrun::proc(run_)) return;
  if (hostrun::stop(hostrun::proc(run_))) stopped_ = true;
  hostrun::setStop(hostrun::proc(run_), 0);
}

void RunGroups::endStep() {
  if (!v_ || !run_ || !hostrun::proc(run_) || ended_) return;
  // The store runs at the end of every step, after its tasks and before
  // the run ends (while the fit's results and the step's data sets are
  // still held): the module decides what the step asked for (OUTPARMS=,
  // named stores, the default store, model removals, CONVERT, COPYMODEL).
  // A group of the step that stopped on an error leaves the stop flag set
  // for the store, so that a failed step stores no model.
  if (stopped_) hostrun::setStop(hostrun::proc(run_), 1);
  call(v_, kSlotStore, run_);
  endRun();
}

void RunGroups::endRun() {
  if (!v_ || !run_ || ended_) return;
  ended_ = true;
  call(v_, kSlotRunEnd, run_);
}

}  // namespace minihost
