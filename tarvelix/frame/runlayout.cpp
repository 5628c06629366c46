// The run records against the host's side of the run contract (host/run.h):
// every field the host reads or writes sits where the host looks for it.
#include <cstddef>
#include <type_traits>

#include "host/run.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/runctx.h"

using namespace hostrun;

// These checks cost nothing at run time. Adding, moving or resizing a field can shift the ones
// behind it, and the build then stops until record and host constant agree again.
static_assert(offsetof(RunContext, ps) == kRunProc);
static_assert(offsetof(RunContext, ds) == kRunDataSets);
static_assert(offsetof(RunContext, stmtList) == kRunStmtList);
// The offset of one list is the array's start plus index times element size; kModelVars is 0, so
// that list has to stay first in the enum.
static_assert(offsetof(ProcState, modelLists) + kModelVars * sizeof(SymbolList) == kProcModelVars);
static_assert(offsetof(ProcState, taskHead) == kProcTaskHead);
static_assert(offsetof(ProcState, taskTail) == kProcTaskTail);
// The size is checked too, since a wider enum could keep its offset and still not be the single
// letter the host handles.
static_assert(offsetof(ProcState, mode) == kProcMode && sizeof(ProcState::mode) == 1);
// The host reads the run mode and a task's kind as the letters 'f' and 's'.
static_assert(static_cast<char>(RunMode::Fit) == 'f' && static_cast<char>(RunMode::Solve) == 's');
static_assert(sizeof(TaskRecord::kind) == 1);
static_assert(offsetof(ProcState, currentTask) == kProcCurrentTask);
static_assert(offsetof(ProcState, stop) == kProcStop && std::is_same_v<decltype(ProcState::stop), int32_t>);
static_assert(offsetof(ProcState, defaultPrint) == kProcDefaultPrint);
static_assert(offsetof(ProcState, modelInputGiven) == kProcModelInput);
static_assert(offsetof(ProcState, outModelName) == kProcOutModel);
static_assert(offsetof(PrintSettings, listProgram) == kPrintListProgram);
static_assert(offsetof(PrintSettings, listXref) == kPrintListXref);
static_assert(offsetof(PrintSettings, listDep) == kPrintListDep);
static_assert(offsetof(PrintSettings, blockAnalysis) == kPrintBlock);
static_assert(offsetof(PrintSettings, listCode) == kPrintListCode);
static_assert(offsetof(PrintSettings, memoryUse) == kPrintMemoryUse);
static_assert(offsetof(PrintSettings, noPrint) == kPrintNoPrint);
// Reaches into holder 1: the start of the array, plus one whole DataSetHolder, plus the pointer's
// offset within it. A change of kHolderNameBytes can therefore break this check.
static_assert(offsetof(DataSetState, holders) + kHoldParmsData * sizeof(DataSetHolder) +
                  offsetof(DataSetHolder, table) == kDataSetParmsTable);
static_assert(offsetof(TaskRecord, next) == kTaskNext);
static_assert(offsetof(TaskRecord, kind) == kTaskKind);
// The eqList of StmtOptions and the solveVars of SolveOptions must land on the same offset, so
// that kTaskNames finds the name list for either kind of task.
static_assert(offsetof(TaskRecord, options) + offsetof(StmtOptions, eqList) == kTaskNames);
static_assert(offsetof(TaskRecord, options) + offsetof(SolveOptions, solveVars) == kTaskNames);
static_assert(offsetof(TaskRecord, settings) == kTaskSettings);
static_assert(std::is_same_v<decltype(StmtOptions::eqList), SymbolList> &&
              std::is_same_v<decltype(SolveOptions::solveVars), SymbolList>);
