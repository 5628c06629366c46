// The run context of one procedure instance and the procedure state.
//
// One RunContext exists per procedure instance. It is zero-filled by its
// creator (the host allocates kRunContextBytes and calls slot 13) and owns
// the run pool; every record of the run is allocated from pools that the
// run context owns and released with them at the end of the run.
//
// modrun_declspecvars binds the special program variables (_ITER_, _OBS_,
// _NUSED_, ...) to their storage in the ProcState; modrun_setspecvars sets
// their values when a pass starts.
#pragma once
#include <cstdint>
#include "host/modvec.h"
#include "host/pool.h"
#include "host/program.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/passstate.h"

struct SymbolRecord;
struct ProgramHandle;
struct FitState;
struct SolveState;
struct MomentRecord;
struct TaskRecord;
struct OptionRecord;
struct PlotRequestState;
struct ErrorModelRecord;
struct TaskCell;
struct DeleteRequest;
struct ModelRequest;
struct LoadedResidual;
struct DepAnalysisRequest;


// A character special variable: descriptor, then its 8-character text.
struct SpecCharVar {
  int32_t length;       // 8
  int32_t capacity;     // 8
  char* text;           // -> value
  char value[8];
};

struct SpecVars {
  double iter;      // _ITER_
  double siter;     // _SITER_
  double fiter;     // _FITER_
  double obs;       // _OBS_
  double nused;     // _NUSED_
  double nmiss;     // _NMISS_
  double weight;    // _WEIGHT_
  double rep;       // _REP_
  double lag;       // _LAG_
  double simiter;   // _SIMITER_
  SpecCharVar method;   // _METHOD_
  SpecCharVar mode;     // _MODE_
  double seidel;        // _#seidel
  SymbolRecord* seidelSym;
};

enum : int { kModelVars = 0, kModelSub3, kModelSub2, kModelLagActual, kModelEqs, kModelRemoved,
             kModelParms, kModelClass30, kModelIds, kModelInstruments, kModelListCount };

struct StmtListHead {
  void* head;
  void* tail;
};

// The statement-option handler: (parser handle, parser argument, action
// record, run) -> 0. The action callback passes it every action that is not
// its own (PLOTS= suboptions among them).
using StmtOptionHandler = int (*)(void* parser, void* parserArg, void* action, struct RunContext* run);

// Which statement opened the procedure instance. The host's statement table
// hands the action its number (1-3); the zero-filled state starts at None.
enum class ProcKind : int32_t {
  None = 0,
  Procedure = 1,    // the procedure statement itself
  FitAlias = 2,     // the alias that opens a fitting step
  SolveAlias = 3,   // the alias that opens a solving step
  Reset = 4,        // RESET, and every run group after the first
};

// What the run does now. The host reads and writes the letters themselves
// (host/run.h: 'f', 's'), so the values are those letters; a TaskRecord's
// kind is one of the two as well. None is the zero-filled state before a
// FIT or SOLVE runs.
enum class RunMode : char {
  None = 0,
  Fit = 'f',
  Solve = 's',
};

// Capacity of the OUTSPEC= texts of the procedure statement.
inline constexpr int kSpecTextBytes = 256;

struct ProcState {
  HostPool* taskPool;
  int32_t statusAcc;
  int32_t resetFlag;
  ProcKind procKind;
  char procName[8];
  int32_t stepCount;
  SymbolList modelLists[kModelListCount];
  int32_t* lagActualIndex;
  ErrorModelRecord* errorModels;
  void* instrumentChain;
  TaskRecord* taskHead;
  TaskRecord* taskTail;
  int32_t taskCount;
  RunMode mode;
  TaskRecord* currentTask;
  int32_t stop;             // stop flag
  int32_t programReport;
  OptionRecord* lastOption;
  HostPool* optionPool;
  void* execArea;
  int32_t chunkLeft;        // bytes left in the current 2048-byte chunk
  unsigned char* chunkNext; // next free address in it
  int32_t fitSeen;
  int32_t solveSeen;
  PassLetter passLetter;    // of the pass that runs now (or ran last)
  HostPool* stmtPool;
  StmtListHead estimates, tests, restricts, bounds;
  void* eqGroupTexts;
  void* varGroupTexts;
  PrintSettings defaultPrint;
  PrintSettings print;      // current
  SpecVars spec;
  int32_t matFormat;
  int32_t matWidth;
  uint8_t hasDert;
  uint32_t bytesRequested;  // every request through modmem_alloc / modmem_poolalloc
  uint32_t subsysBytes[7];
  uint32_t chunkBytes;      // 2048 per chunk taken by modmem_suballoc
  SymbolRecord* nusedSym;
  void* outputRoot;
  void* outputManager;
  StmtOptionHandler optionHandler;
  PlotRequestState* plotState;
  // Options of the procedure statement outside the PrintSettings.
  int32_t modelInputGiven;  // MODEL= given
  const char* outModelName; // OUTMODEL= name (statement storage)
  int32_t catDim;           // DIM= within OUTCAT=
  double catStartDate;      // STARTDATE= within OUTCAT=
  int32_t v8Catalog;        // V8CATALOG
  char outSpecName[kSpecTextBytes];
  char outSpecModName[kSpecTextBytes];
  char outSpecLabel[kSpecTextBytes];
  char outSpecGroup[kSpecTextBytes];
  int32_t momentCount;      // moment equations generated so far (_moment_n)
  MomentRecord* moments;  // the MOMENT statements, in the order written (modgen.h)
  int32_t instrumentCount;
  // Left by the task builder (modtask.h).
  const char* modelToLoad;  // the one MODEL= name of the procedure statement, or null
  TaskCell* cellHead;       // residual-test requests of FIT ('W', 'B')
  TaskCell* cellTail;
  DeleteRequest* deleteList;   // DELETEMODEL, newest first
  ModelRequest* copyModel;     // COPYMODEL, or null
  ModelRequest* convertModel;  // CONVERT, or null
  // Left by the model load: the loaded models whose residual series were
  // rebuilt as work data sets (store/load/residseries.h), in the order loaded.
  LoadedResidual* loadedResid;
  int32_t depCount;            // ANALYZEDEP= requests of the last SOLVE that gave any
  DepAnalysisRequest* depRequests;
  // Left by the FIT setup.
  int32_t fitWarnings;      // warnings of the setup
  int32_t fitNotes;         // notes of the setup
  // Nonzero when a SOLVE pass read observations before the solution's
  // start: their number (the start-up rows read for the lags, or the rows
  // before the observation where START= switched to the dynamic solution).
  // With DETAILS the simulation summary then adds a note on where the lags
  // up to that start came from. Cleared by the base solution's first pass.
  int32_t offsetNote;
  // The data columns the program assigns that a FIT read without fitting
  // them, and the columns a FIT or SOLVE of the step used as equations
  // (a StepColumns of modstep.cpp; null until the first; freed at the
  // step's end, which notes the first kind that is not of the second).
  void* stepColumns;
  int32_t maxLag;           // the program's largest lag
  // The run's compound Poisson stream of the error distributions (an
  // RngStream, seed 15495), made by the first compound wrapper and shared
  // by all later ones; null until then.
  void* compoundStream;
  // The models of the last MODEL= load (loadedmodel.h), null before one.
  struct LoadedModelTable* loadedModels;
  // Set when a model description data set was written in this step (the
  // end-of-step store of the model program reads it; it clears it).
  int32_t descSaved;
};

// One data-set option's table: the open table, its reader (binding list)
// or writer, the input table (holder 0), and its name as the decoder stores
// it ("A" for WORK.A, else "LIB.A"), NUL-terminated.
inline constexpr int kHolderNameBytes = 256;
struct DataSetHolder {
  void* table;
  void* rw;
  void* input;
  char name[kHolderNameBytes];
  int32_t state;
  int32_t pad;
};

// State of an input holder beyond its table pointer: a set read whole is
// closed and stays "supplied" (name kept, no table) until it is opened
// again by name for the next task that reads it.
enum : int32_t { kHolderOpen = 0, kHolderSupplied = 2 };

inline constexpr int kDataSetHolders = 16;

struct RangeWindow {
  double first;
  double last;
  int32_t set;
  int32_t pad;
  SymbolRecord* var;        // the RANGE variable
  int32_t varNumber;        // its number in the DATA= data set
  int32_t format;           // its format code (99 without a format)
};

// Holder numbers of the data-set options.
enum : int {
  kHoldData = 0, kHoldParmsData, kHoldEstData, kHoldSData, kHoldVData, kHoldResidData, kHoldAdjust,
  kHoldAssume, kHoldOut, kHoldOutParms, kHoldOutEst, kHoldOutS, kHoldOutV, kHoldOutSUsed, kHoldOutDer,
  kHoldOutSN,
};

struct DataSetState {
  DataSetHolder holders[kDataSetHolders];
  void* inputTable;         // the table of DATA= in use
  uint8_t inputSet;
  uint8_t inputHasBy;       // attribute 17 of the input table
  uint8_t pad[2];
  int32_t passCount[2];     // pass counters of the input
  char inLib[9];            // the input's name: library ("" for WORK) ...
  char inMem[33];           // ... and member
  void* varTable;           // the data set chosen for the variables of a statement
  char varTag[8];           // "DATA=   ", "ESTDATA=" or "SDATA=  "
  RangeWindow range;
  SymbolList idTypeList;
  void* errorData;          // error-data buffer (kernel pool)
  SymbolList outVars;       // OUTVARS
  int32_t byCount;          // BY variables of the procedure statement
  SymbolList byVars;
  int32_t* bySort;          // per BY variable: 1 ascending, -1 descending, 0 not sorted
  PassState pass;           // the observation pass (passstate.h)
  struct OutCells* outCells;  // cells of the task's output data sets (obsloop/outdata.cpp)
  struct InCells* inCells;    // what the input readers keep for the task (obsloop/readers.cpp)
  // The input sets of the procedure statement (ESTDATA=, SDATA=, VDATA=):
  // every FIT or SOLVE statement that names none of its own reads them.
  DataSetHolder defaultInputs[kDataSetHolders];
  struct OpenInput* openInputs;  // input tables the step opened and has not closed yet
  // The Monte Carlo draws of the SOLVE task that runs (frame/mcdraws.h),
  // null otherwise.
  struct McDraws* mcDraws;
  // Empirical residuals of a FIT: set while the task's OUT= holder holds
  // the residual data set the FIT made for the empirical error
  // distributions (WORK.RESIDUALS_FOR_EMPIRICAL_DIST).
  uint8_t empiricalOut;
};

struct RunContext {
  ProcState* ps;
  DataSetState* ds;
  StmtOptions* opts;
  StmtOptions* defOpts;
  SolveOptions* sopts;
  SolveOptions* defSopts;
  FitState* fit;
  SolveState* solve;
  void* stmtList;
  HostPool* pool;
  ProgramHandle* program;
  // SOLVE's per-observation solve in place of its own, taken by every pass
  // context of the run (null: SOLVE uses its own); a caller that drives the
  // passes with a solver of its own sets it.
  void (*obsSolve)(RunContext* run);
  void* unused[2];
  int32_t noPlotState;
  int32_t solveBytes;       // size of the SolveState, set by its creator
  double loaderOut;
  double spare;
};
static_assert(sizeof(RunContext) <= kRunContextBytes);

// The heads of the subsystems' run records: what the frame (the special
// program variables) and the layers below the solver (the dependency
// analysis, its equation lists) read of them. FitState and SolveState begin
// with their head, so those read it without knowing the rest of the record.
struct FitHead {
  int32_t iteration;
  int32_t nused;
  int32_t nmiss;
};
struct SolveHead {
  HostPool* pool;    // the SOLVE's own pool (kept when the record is emptied)
  int32_t obs;       // current observation number
  int32_t rep;       // replicate number
  int32_t forecast;  // forecast flag
  SymbolList lists[3];  // equations, endogenous, exogenous of the SOLVE
  struct MissStore* missStore;  // missing-value findings of replicate 0 (REPORTMISSINGS)
  int32_t largeCount;   // values above the bound met by the missing-value checks
};
inline const FitHead* fitHead(const FitState* f) { return reinterpret_cast<const FitHead*>(f); }
inline const SolveHead* solveHead(const SolveState* s) { return reinterpret_cast<const SolveHead*>(s); }
inline SolveHead* solveHead(SolveState* s) { return reinterpret_cast<SolveHead*>(s); }

void modrun_declspecvars(RunContext* run);
void modrun_setspecvars(RunContext* run);
