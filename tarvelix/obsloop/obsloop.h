// The observation loop shared by FIT and SOLVE: one pass over the rows of
// the current BY group, the compiled program executed once per observation
// (or the observation solved), every observation that executed cleanly
// handed to the caller's callback.
//
// The loop knows neither FIT nor SOLVE: what a pass is for comes in its
// PassContext, which the caller fills (FIT from its estimation state,
// zeltobs_fitcontext in estimate/; SOLVE from its solve state and options,
// solve/driver.cpp) with the fields and hooks below. The counters of a pass
// are in DataSetState::pass (passstate.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/program.h"
#include "tarvelix/frame/passstate.h"

struct RunContext;
struct HostTable;
struct HostBindList;
struct HostPool;
struct DertRecord;
class RowReplay;

// What a pass hands each observation to: a plain function of the run, or
// a function with the caller's own state (`data`, handed back at every
// call), so that a caller needs no file-scope variable to reach its state.
// A null callback is none.
class PassCallback {
 public:
  PassCallback() = default;
  PassCallback(std::nullptr_t) {}
  PassCallback(void (*plain)(RunContext* run)) : plain_(plain) {}
  PassCallback(void (*withData)(RunContext* run, void* data), void* data) : withData_(withData), data_(data) {}
  explicit operator bool() const { return plain_ || withData_; }
  void operator()(RunContext* run) const {
    if (withData_) withData_(run, data_);
    else if (plain_) plain_(run);
  }

 private:
  void (*plain_)(RunContext*) = nullptr;
  void (*withData_)(RunContext*, void*) = nullptr;
  void* data_ = nullptr;
};

// What a pass is for: PassLetter (frame/passstate.h).
// The letter of the pass that runs now (or ran last).
PassLetter modpass_letter(const RunContext* run);
// The DATA= table of the run; null when there is none.
HostTable* modpass_datatable(RunContext* run);
// The cursor of the BY group's passes: at the group's first row, or inside
// the RANGE window at its first row less the start-up rows the lags need
// (fewer when the data set has fewer before it, said in a note); a window
// start beyond the group's rows fails the method with its note.
void modfit_readbygroup(RunContext* run);

// SOLVE's per-observation solve; every context modpass_basecontext makes
// takes the run's RunContext::obsSolve (null: SOLVE uses its own).
using ObsSolveFn = void (*)(RunContext* run);

// What one observation pass reads besides DataSetState::pass (the table
// cursor, the lag depth, the start-up rows and the counters stay there):
// the table, the pass's own sums, the replicates, the caller's settings and
// the hooks.
struct PassContext {
  HostTable* table = nullptr;          // DATA=; null: the pass reads no rows
  double* sumWeights = nullptr;        // set to 0 when the pass starts
  // Pairwise missing values: each equation's lost observations and their
  // weight, cleared when the pass starts; the lost counts join the rejected
  // count at its end.
  struct Pairwise {
    int32_t neq = 0;
    int32_t* lost = nullptr;
    double* lostWeight = nullptr;
  } pairwise;
  bool derivativesInObjective = false;  // an objective pass computes the derivatives too
  DertRecord* dert = nullptr;           // differential equations integrated at every observation
  // FIT: the sub-iteration its notes name (null: 0).
  const int32_t* subIteration = nullptr;
  // Replicates (simulated moments): the program runs once per draw at
  // every observation, and the cells take their means over the draws.
  struct Replicates {
    int32_t count = 0;                  // 0: one execution per observation
    int32_t warmUp = 0;                 // executions of each draw before the first observation
    void** states = nullptr;            // each draw's program state (null: one shared state)
    double* residCov = nullptr;         // packed covariance of the residuals across the draws, or null
    std::vector<double*> cells;         // the residual and derivative cells averaged over the draws
    std::vector<int32_t> resid;         // each equation's residual cell in `cells` (-1: none)
  } draws;
  // Hooks. clearSums: the accumulators a pass of this letter fills, at its
  // start. reportErrors: the summary of an observation whose program had
  // errors, before the program's state is dumped. solve: SOLVE's
  // per-observation solve (null: the program runs once per observation).
  // collectMissing: the missing-value report's findings at every
  // observation of a statistics pass while REPORTMISSINGS asks for them
  // (null: none).
  void (*clearSums)(RunContext* run, PassLetter letter) = nullptr;
  void (*reportErrors)(RunContext* run) = nullptr;
  ObsSolveFn solve = nullptr;
  void (*collectMissing)(RunContext* run) = nullptr;
  // SOLVE. The solve variables' cells: the pass records each variable's
  // DATA= value at the start of every observation (before the solve
  // overwrites the variable), puts the data values back before a static
  // observation is finished (its lags are the data), and sets the cells
  // missing after an observation that failed without ending the pass.
  struct SolveCells {
    int32_t n = 0;
    double** var = nullptr;           // the variables' value cells
    double** pred = nullptr;          // PRED. cells (an entry may be null)
    double** resid = nullptr;         // RESID. cells (an entry may be null)
    double* data = nullptr;           // [n] the DATA= values of the current observation
    const int32_t* fromData = nullptr;  // [n] 1: the variable is read from DATA=
    const int32_t* failureCause = nullptr;  // nonzero: the program's errors made the solve fail
    int32_t onePass = 0;              // the one-pass method
    int32_t replicates = 0;           // replicates requested
  } solveCells;
  // SOLVE's settings of a pass: the derivatives its solver asks of the
  // program (2: the solver takes them, 0: none); dynamic from the first
  // observation; the observation from which a static pass turns dynamic
  // (START=; 0: none); the steps of an n-step-ahead pass (0: an ordinary
  // pass); whether solved observations are printed (SOLVEPRINT); and the
  // replicate the pass runs. The hook solveSettings, when set, gives them
  // afresh when each pass starts (a SOLVE changes some between its
  // passes); the pass reads them from its own copy of the context.
  struct SolvePass {
    int32_t derivRequest = 0;
    int32_t dynamic = 0;
    int32_t start = 0;
    int32_t singleObs = 0;
    bool print = false;
    int32_t replicate = 0;
  } solvePass;
  SolvePass (*solveSettings)(const RunContext* run) = nullptr;
  // SOLVE hooks: the solve state's per-pass fields at the start of a pass;
  // the OUT= rows of each observation; the interrupt poll before each
  // observation (true ends the pass).
  void (*solvePassStart)(RunContext* run) = nullptr;
  void (*putObs)(RunContext* run) = nullptr;
  bool (*interrupted)(RunContext* run) = nullptr;
  // SOLVE's printout of a solved observation (SOLVEPRINT), and its notes
  // on an observation whose program had errors: the observation summary,
  // the program's state and the notes on the limit of reported errors
  // (null: the summary of reportErrors, the dump and the limit notes).
  void (*solveReport)(RunContext* run) = nullptr;
  void (*obsNotes)(RunContext* run) = nullptr;
  // SOLVE: a start-up row read in front of a pass's first observation,
  // after the program ran at it (null: nothing more).
  void (*startupRow)(RunContext* run) = nullptr;
  // Rows kept in memory for passes that read the same rows again (null:
  // every row through the host's cursor); see rowreplay.h.
  RowReplay* replay = nullptr;
};
// The context of a pass with the table and the stand-in solver only.
PassContext modpass_basecontext(RunContext* run);
// The context of the pass that runs now, or null between passes.
const PassContext* currentPassContext();
// One pass with the caller's context.
void modpass_runwith(RunContext* run, const PassContext& ctx, PassLetter letter, PassCallback callback);
// The state of a new pass (counters, program, notes, sums and cursor)
// without running it.
void modpass_begin(RunContext* run, const PassContext& ctx);
// The start and the end of an observation (the host may call them too).
void modpass_obsstart(RunContext* run);
void modpass_obsend(RunContext* run);
// The end of an observation's program with its status: the notes of a
// DELETE, STOP, ABORT or failure (the last two stop the step).
void stopnote(RunContext* run, int32_t status);
// Slot 36: before an observation of a SOLVE, the solve variables take their
// data values (missing where DATA= has none) from the current pass.
void modpass_obsreset(RunContext* run);
// The log message of the differential equations' last failed integration
// (singular iteration matrix, step below the smallest step, or a derivative
// missing or too large); nothing when d is null or its last integration
// succeeded.
void modpass_dertnote(const DertRecord* d);
// The notes of the last pass on its data (a FIT gives them once for a
// method, after its iterations): the data ended before the RANGE end or
// ran past it, and the input values of the pass set to missing for their
// magnitude. Nothing under no-print.
void modpass_datanotes(RunContext* run);

// The program's data variables bound to the rows of DATA= (once per task:
// nothing when they are bound already), the pass's array of data cells
// taken from `pool`. Only the columns `keep` gives (1-based, ascending;
// null: every column) are bound: they close the host's keep list, so a
// column left out shows as an error, never as missing values. 0, or 1 with
// the stop flag.
using KeepColumnsFn = std::vector<int32_t> (*)(RunContext* run, HostTable* t);
int modpass_binddata(RunContext* run, HostPool* pool, KeepColumnsFn keep);
// Binds into the open list `l` the program's variables that read columns
// of `t` (only the columns in `keep`, ascending, when it is given): numeric
// variables take the column's doubles, character variables its text when
// the column is of text. Each bound numeric cell is appended to `cells`
// (*nCells counts them, *nText the bound texts). Stops at the first binding
// the host refuses and gives its status, else 0.
int modpass_bindcolumns(ProgramHandle* program, HostTable* t, HostBindList* l, const std::vector<int32_t>* keep,
                        double** cells, int32_t* nCells, int32_t* nText);

// ---------------------------------------------------------------- Monte Carlo draws
// The draws of a SOLVE replicate (frame/mcdraws.h, reached through
// DataSetState::mcDraws; nothing happens without it). drawerrs: the errors
// of the current observation, m standard normal values made into errors by
// modcop_draw (nothing in the base solution). modpass_drawcorrerrs: the
// parameters of a replicate, each its stored estimate plus its row of the
// factor times q standard normal values (the base solution restores the
// estimates). modpass_restoreparms: every drawn parameter back to its
// stored estimate.
void drawerrs(RunContext* run);
void modpass_drawcorrerrs(RunContext* run);
void modpass_restoreparms(RunContext* run);

// ---------------------------------------------------------------- start values
// The parameter's result record: estimate, standard error, t, a fourth
// value (p), df and the observation count (int32 each), the method name
// (8 bytes; kept when `method` is null).
void modparmin_putresult(SymbolRecord* parm, double est, double se, double t, int32_t df, const char* method);
// The saved start of a parameter: the value a FIT task starts every BY
// group from, kept in one cell of the run pool from the first task that
// finds a finite stored value until modfit_finish publishes estimates.
// modparmin_savestart sets it (false, with the stop flag, when no storage);
// modparmin_startvalue is the saved start, else the stored value, else 1e-4.
bool modparmin_savestart(RunContext* run, SymbolRecord* parm, double value);
double modparmin_startvalue(const SymbolRecord* parm);
// The saved start, else the stored value; the missing value when neither is.
double modparmin_ownstart(const SymbolRecord* parm);
int32_t modparmin_resultdf(const SymbolRecord* parm);
