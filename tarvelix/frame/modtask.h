// The task builder (vector slot 3) and the records it leaves for the
// executors.
//
// modtask_build walks the statements of one run group in order: the
// procedure statement (or RESET, or an unhandled code) replaces the default
// options; each FIT or SOLVE becomes a TaskRecord appended to the task list
// of the ProcState with its own copy of the decoded options and print
// settings; WEIGHT, PARMS, ID, RANGE, OUTVARS, INSTRUMENTS, DELETEMODEL,
// COPYMODEL, CONVERT, ESTIMATE, TEST, RESTRICT and BOUNDS fill lists and
// records of the run. Earlier tasks stay linked: the task count is reset and
// only the tasks of this build are counted (the host runs the tasks after the
// tail it saw before the call).
//
// Every build also advances the step count of the ProcState before its walk,
// so the first run group of an instance walks from the procedure statement
// and every later one from the statement after it.
//
// Ownership: tasks come from the task pool (modrun_taskpool), cells, delete
// requests and analysis requests from the run pool, the four statement
// records from the statement pool (created on first use, initial size 0,
// extent 1024). Item arrays moved out of a statement slot pass with the
// items; the slot is cleared. Failures set the stop flag after their message;
// the walk goes on so that every statement's slots are released, and the
// option-record pool is destroyed at the end of every build.
#pragma once
#include <cstdint>
#include <cstddef>

#include "host/parser.h"
#include "host/program.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"

struct TaskRecord {
  TaskRecord* next;
  RunMode kind;              // Fit or Solve (the host reads the letter)
  union {
    StmtOptions fit;         // kind Fit
    SolveOptions solve;      // kind Solve (the rest of the area stays zero)
  } options;
  PrintSettings settings;    // the current settings when the task was made
  // The output data sets this task writes (its statement's, else the
  // procedure statement's), put in the run's holders when the task starts;
  // only the holders modtask_outputholder accepts are used.
  DataSetHolder outputs[kDataSetHolders];
  // The input data sets this task reads (its statement's, else the
  // procedure statement's), likewise; only the holders of
  // modtask_inputholder are used.
  DataSetHolder inputs[kDataSetHolders];
};

// A residual-test request of a FIT: 'W' White, 'B' Breusch-Pagan (its
// regressors in the list that begins at word 3 of the block).
struct TaskCell {
  TaskCell* next;
  char kind;
  uint64_t* block;           // eight words
  const TaskRecord* task;    // the FIT task that asked for it
};

inline constexpr int kDeleteNameBytes = 256;
inline constexpr int kDeleteSecondBytes = 33;  // a model name of 32 characters and its NUL
struct DeleteRequest {
  char model[kDeleteNameBytes];       // NUL-terminated
  char second[kDeleteSecondBytes];    // MODNAME= or SPECNAME=, NUL-terminated
  DeleteRequest* next;
};

// COPYMODEL or CONVERT: counted texts (kernel pool, no NUL) and the member
// type of the form used ("MODPARMS", "MODSPEC ", "CATALOG ").
struct CountedName {
  int32_t length;
  int32_t capacity;
  char* text;
};
struct ModelRequest {
  CountedName target;
  CountedName source;
  const char* type;
};

struct DepAnalysisRequest {
  int32_t kind;              // 0 BLOCK, 1 DETAILS
  int32_t hasLists;
  SymbolList equations;
  SymbolList variables;
  char* label;
  char* listLabel;           // null for an item without lists
};

// ESTIMATE or TEST.
enum : uint8_t { kTestWald = 0x80, kTestLr = 0x40, kTestLm = 0x20 };
struct HypStmtRecord {
  HypStmtRecord* next;
  int64_t slot1;             // slot 1's value word, unchanged
  SymbolList results;        // slot 2
  SymbolList attached;       // filled when the estimation attaches the statement
  void* code;                // first item of slot 3: the compiled piece
  double waldStat, waldProb, lrStat, lrProb, lmStat, lmProb, waldDf, lrDf, lmDf;
  uint8_t outCov, covb, corrb, kinds;
  void* outData;             // OUTEST= of ESTIMATE, OUT= of TEST
  // The estimation's, set for every FIT task: the compiled terms or
  // restrictions (rows: the symbols of `results`), the statement's name
  // (its label, or Test0, Test1, ... by position) and its text.
  struct RestrDerivBlock* block;
  const char* name;
  int32_t nameLen;
  const char* text;
  int32_t textLen;
};

struct RestrictStmtRecord {
  RestrictStmtRecord* next;
  int64_t slot1;
  SymbolList symbols;        // slot 2
  void* estimation[4];       // the estimation's
  void* code;                // first item of slot 3
  int32_t runGroup;          // the run group that gave the statement
};

struct BoundsStmtRecord {
  BoundsStmtRecord* next;
  SymbolList lower, upper;               // lower[j] <= upper[j]
  SymbolList strictLower, strictUpper;   // strictLower[j] < strictUpper[j]
  SymbolList operands;                   // slot 1
  void* code;                            // first item of slot 4
  // The estimation's: the current value of each pair (upper - lower,
  // non-strict pairs first), allocated by the FIT setup.
  double* values;
  int32_t runGroup;                      // the run group that gave the statement
};

// Step-local state of one build.
struct TaskWalk {
  SymbolList parms;          // accumulated PARMS
  int32_t fitOpen;
  int32_t solveOpen;
  TaskRecord* previous;
};

void modtask_build(RunContext* run, int32_t force);
TaskRecord* modtask(StmtNode* node, RunContext* run, TaskWalk* walk);
TaskRecord* modtask_newtask(RunContext* run);

// Output data sets per task. A FIT or SOLVE statement's output options go
// to its own task, so two statements of one run group naming different sets
// each write their own; the procedure statement's stay the defaults.
// modtask_outputholder: true for the holders kept per task (OUT=, OUTEST=,
// OUTS=, OUTSUSED=, OUTSN=, OUTV=, OUTDER=; OUTPARMS= belongs to the step).
// modtask_installoutputs: the task's sets become the run's current ones.
// modtask_forgettable: a closed table is dropped from every task, so no
// later task reaches it (a default set is written by the first task only).
// modtask_closeoutputs: at the step's end, the sets of tasks that never
// ran are closed leaving their members as they were.
bool modtask_outputholder(int holder);
void modtask_installoutputs(RunContext* run, const TaskRecord* task);
void modtask_forgettable(RunContext* run, const void* table);
void modtask_closeoutputs(RunContext* run);

// Input data sets per task (ESTDATA=, SDATA=, VDATA=), the same way: a FIT
// or SOLVE statement's own set goes to its task, the procedure statement's
// (and RESET's) are the defaults of every later statement of the step.
// Every input table the step opens is registered until it is closed, so a
// set no task read is still closed at the step's end.
// modtask_inputholder: true for the holders kept per task.
// modtask_installinputs: the task's sets become the run's current ones.
// modtask_inputopened: registers a table opened for an input option.
// modtask_inputclosed: a reader closed `table` after reading it whole:
// every holder that named it (of the run, the defaults and the tasks)
// becomes "supplied", so the next task opens the set again by name.
// modtask_closeinputs: at the step's end, closes the input tables still
// open and forgets the defaults.
bool modtask_inputholder(int holder);
void modtask_installinputs(RunContext* run, const TaskRecord* task);
void modtask_inputopened(RunContext* run, void* table);
void modtask_inputclosed(RunContext* run, const void* table);
void modtask_closeinputs(RunContext* run);
TaskCell* modtask_newcell(RunContext* run);
// ESTIMATE (23), TEST (24), RESTRICT (25) and BOUNDS (26) outside the task
// builder; any other code does nothing.
void modtask_storestmt(StmtNode* node, int32_t code, RunContext* run);
// Fills an ANALYZEDEP= request that names lists: its equation and variable
// lists and both labels. The label text stops growing at its 256-byte
// buffer; every name still resolves.
void modtask_matchnames(RunContext* run, const StmtSlot* eqNames, const StmtSlot* varNames, DepAnalysisRequest* req,
                        int32_t index, const StmtSlot* eqEnds, const StmtSlot* varEnds);

// Statement handlers (the dispatch of modtask); each returns the previous
// task unless it makes or amends one.
TaskRecord* modtask_id(StmtNode* node, RunContext* run, TaskRecord* previous);
TaskRecord* modtask_outvars(StmtNode* node, RunContext* run, TaskRecord* previous);
TaskRecord* modtask_range(StmtNode* node, RunContext* run, TaskRecord* previous);
TaskRecord* modtask_instruments(StmtNode* node, RunContext* run, TaskRecord* previous);
TaskRecord* modtask_deletemodel(StmtNode* node, RunContext* run, TaskRecord* previous);
TaskRecord* modtask_copymodel(StmtNode* node, RunContext* run, TaskRecord* previous, int convert);

// Shared by the handlers: the symbols a slot names (names resolved in the
// program, created when absent; numbers as constants), appended to `list`.
void modtask_slotsyms(RunContext* run, const StmtSlot& slot, SymbolList* list);
void modtask_clearslot(StmtNode* node, int k);
// The shortest text that reads back as v (1e-8, 0.1), NUL-terminated in
// text; its length.
int modtask_numbertext(double v, char* text, size_t cap);

// Says, once per model a MODEL= load brought in, what it was stored with
// that the load does not apply and the step does not give itself (a
// WEIGHT statement, a RANGE statement, the regressors of BREUSCH=), in
// one message (235, 3207). Called when a run group's tasks are built.
void modtask_saynotapplied(RunContext* run);
