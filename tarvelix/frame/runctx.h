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

struct SymbolRecord;
struct ProgramHandle;
struct FitState;
struct SolveState;
struct TaskRecord;
struct OptionRecord;
struct PlotRequestState;
struct ErrorModelRecord;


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

using StmtOptionHandler = int (*)(struct RunContext* run, void* action, void* parser);

struct ProcState {
  HostPool* taskPool;
  int32_t statusAcc;
  int32_t resetFlag;
  int32_t procKind;         // 0 none, 1 the procedure statement, 2/3 aliases, 4 RESET
  char procName[8];
  int32_t stepCount;
  SymbolList modelLists[kModelListCount];
  int32_t* lagActualIndex;
  ErrorModelRecord* errorModels;
  void* instrumentChain;
  TaskRecord* taskHead;
  TaskRecord* taskTail;
  int32_t taskCount;
  char mode;                // 'f' FIT, 's' SOLVE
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
  char passLetter;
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
};

struct DataSetHolder {
  void* table;
  char libname[9];
  char memname[33];
  uint8_t open;
  uint8_t pad[5];
};

inline constexpr int kDataSetHolders = 16;

struct RangeWindow {
  double first;
  double last;
  int32_t set;
  int32_t pad;
};

struct DataSetState {
  DataSetHolder holders[kDataSetHolders];
  char inLib[9];
  char inMem[33];
  uint8_t inputSet;
  void* varTable;
  char varTag[8];
  RangeWindow range;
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
  void* unused[3];
  int32_t noPlotState;
  int32_t pad;
  double loaderOut;
  double spare;
};
static_assert(sizeof(RunContext) <= kRunContextBytes);

void modrun_declspecvars(RunContext* run);
void modrun_setspecvars(RunContext* run);
