// The observation passes and the FIT executor's entry points.
//
// modfit_run (fit.cpp) walks the BY groups of DATA= (positioned by
// modfit_readbygroup inside the RANGE window) and runs the method sequence
// zeltrun for each. Every estimation pass is one modpass_run: it executes
// the compiled model program once per observation and hands each
// observation that executed cleanly to a callback. What the loop reads
// besides the pass counters is a PassContext, which FIT fills from
// FitState before each pass. The accumulation callback obsaccum checks and
// weights the observation (zeltobs_checkobs) and adds its row to the
// accumulators that the PassLetter selects; every letter adds w r r' to
// resXpx, counts the observation and adds its weight.
// The counters of a pass are in DataSetState::pass (passstate.h).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/frame/numcheck.h"

struct RunContext;
struct HostTable;
struct HostUtilFile;
struct DertRecord;
class RowReplay;

using PassCallback = void (*)(RunContext* run);

// ---------------------------------------------------------------- executor
// Binds the program's data variables to DATA= and allocates the pass work
// areas for the current problem; 0 or 1 with the stop flag.
// In SOLVE mode (or without a FitState) it binds the data variables only.
int modpass_workareas(RunContext* run);
// The DATA= table of the run; null when there is none.
HostTable* modpass_datatable(RunContext* run);
// The columns of DATA= (1-based, ascending) a FIT task can read: the host
// holds those alone (columns_read.cpp says what counts as read).
std::vector<int32_t> modpass_fitcolumns(RunContext* run, HostTable* t);
// The columns (1-based, ascending) the words of a statement's text name,
// names[i] being the name of column i + 1 (case ignored): single names,
// numbered ranges (X1-X3), ranges by position (A--C, A-NUMERIC-C) and
// _ALL_, _NUMERIC_, _CHARACTER_ (every column).
std::vector<int32_t> modpass_textcolumns(std::string_view text, const std::vector<std::string>& names);
void modfit_readbygroup(RunContext* run);
// The method sequence of one BY group (the estimation methods).
void zeltrun(RunContext* run);

// ---------------------------------------------------------------- the loop
// What a pass is for. The letter is kept in ProcState::passLetter while the
// pass runs: the accumulation callback, the special variables and the notes
// of the pass read it there.
enum class PassLetter : char {
  Cross = 'c',       // the augmented cross-products of the rows (crossMat)
  Objective = 'u',   // the objective only (instrumental methods: instrument columns)
  Statistics = 's',  // the statistics of the finished estimation; the missing-value report
  Residuals = 'e',   // the residuals collected for the error distributions
  Scores = 'n',      // the scores of the error distributions
};
// The letter of the pass that runs now (or ran last).
PassLetter modpass_letter(const RunContext* run);
// SOLVE's per-observation solve; null in FIT, and then SOLVE passes run
// the program once per observation.
using ObsSolveFn = void (*)(RunContext* run);
void modpass_setsolver(ObsSolveFn fn);
// What one observation pass reads besides DataSetState::pass (the table
// cursor, the lag depth, the start-up rows and the counters stay there):
// the table, the pass's own sums, the replicates and the hooks. FIT fills
// it from FitState before each pass (modpass_fitcontext); SOLVE fills it
// from its own state and sets `solve`.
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
  void (*clearSums)(RunContext* run, PassLetter letter) = nullptr;
  void (*reportErrors)(RunContext* run) = nullptr;
  ObsSolveFn solve = nullptr;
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
  // Rows kept in memory for passes that read the same rows again (null:
  // every row through the host's cursor); see rowreplay.h.
  RowReplay* replay = nullptr;
};
// The context of a pass with the table and SOLVE's solver only.
PassContext modpass_basecontext(RunContext* run);
// The context of the pass that runs now, or null between passes.
const PassContext* currentPassContext();
// The context of a FIT pass, from FitState (the base context without one).
PassContext modpass_fitcontext(RunContext* run);
// One pass with the FIT context; modpass_runwith takes the caller's.
void modpass_run(RunContext* run, PassLetter letter, PassCallback callback);
void modpass_runwith(RunContext* run, const PassContext& ctx, PassLetter letter, PassCallback callback);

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

// The pass of the missing-value report after an estimation method (letter
// 's', no accumulation); the hook modmiss_fitpass points here during a FIT.
int modpass_misspass(RunContext* run);
void modpass_obsstart(RunContext* run);
void modpass_obsend(RunContext* run);
void passnotes(RunContext* run);
// The log message of the differential equations' last failed integration
// (singular iteration matrix, step below the smallest step, or a derivative
// missing or too large); nothing when the last integration succeeded.
void dertfailnote(RunContext* run);

// ---------------------------------------------------------------- accumulation
void obsaccum(RunContext* run);
// The sums a FIT pass of this letter fills, zeroed at its start (the
// residual cross-products always, the cross-products of a cross-product
// pass, the first-stage cross-products of a statistics pass with FSRSQ).
void zeltobs_passclear(RunContext* run, PassLetter letter);
// The per-equation statistics sums of the current problem (EqRecord nobs,
// sumW, sse, sseResid, the actual-value sums, the Durbin-Watson sums of
// the DW= orders): statsclear zeroes them, eqstats adds one observation of
// weight w with its residuals; excluded (may be null) marks with '1' an
// equation left out at this observation.
void zeltobs_statsclear(RunContext* run);
void zeltobs_eqstats(RunContext* run, const double* resid, double w, const char* excluded);
// 0 the observation is used, 1 rejected (obsWeight 0).
int32_t zeltobs_checkobs(RunContext* run);
// The weight of the current observation: the program's _WEIGHT_ (set to 1
// before the program runs) times the WEIGHT variable's value; 0 when
// either is missing, not positive or beyond the largest admissible weight.
double zeltobs_weight(const RunContext* run);
// The bound on the absolute values of an observation of weight w: a value
// at or beyond it rejects the observation (or, pairwise, its equation).
double zeltobs_valuebound(double w);
// S from packed residual cross-products (src; dst may be src): element
// (e, j) divided by sqrt(d_e d_j), d the VARDEF= divisor of each equation
// from its observations, model df and weight sum; a product of roots at
// or below sqrt(2^-53) gives 0. root receives sqrt(d).
void zeltobs_sscale(const char* varDef, int32_t neq, const double* nobs, const double* df, const double* wsum,
                    const double* src, double* dst, double* root);
// The same with the divisor decoded (StmtOptions::varDivisor): the engine's
// form; the text form serves callers that hold the text alone.
void zeltobs_sscale(VarDivisor varDef, int32_t neq, const double* nobs, const double* df, const double* wsum,
                    const double* src, double* dst, double* root);
// A (packed, of the given order: the equations of the current problem)
// replaced by its inverse; singular rows zeroed. Flags: kInvDiagonal
// inverts the diagonal only (no caller asks for a printed inverse).
enum : int32_t { kInvDiagonal = 1 };
void zeltobs_invsweep(RunContext* run, double* A, int32_t order, int32_t flags);

// ---------------------------------------------------------------- cross-products
void modsscp_invcross(RunContext* run);
void modsscp_syscross(RunContext* run);
void modsscp_setweight(RunContext* run, const double* weight);

// ---------------------------------------------------------------- utility file
// Records of n doubles, scaled by sqrt(w) unless w is exactly 1.
HostUtilFile* modetst_utilcreate(RunContext* run);
int32_t modetst_utilputw(HostUtilFile* file, const double* row, double w, int32_t n);
// Reads record `index` of n doubles; 0, or a nonzero status (a failed or
// short read is never data). The Chow tests read their running sums at
// each break point with it (ChowBreakSums::split).
int32_t modetst_utilget(HostUtilFile* file, int64_t index, double* out, int32_t n);
void modetst_utilclose(HostUtilFile** file);

// The parameter's result record: estimate, standard error, t, a fourth
// value (p), df and the observation count (int32 each), the method name
// (8 bytes; kept when `method` is null).
void zeltest_putresult(SymbolRecord* parm, double est, double se, double t, int32_t df, const char* method);

// The saved start of a parameter: the value a FIT task starts every BY
// group from, kept in one cell of the run pool from the first task that
// finds a finite stored value until modfit_finish publishes estimates.
// modfit_savestart sets it (false, with the stop flag, when no storage);
// modfit_startvalue is the saved start, else the stored value, else 1e-4.
bool modfit_savestart(RunContext* run, SymbolRecord* parm, double value);
double modfit_startvalue(const SymbolRecord* parm);
// The saved start, else the stored value; the missing value when neither is.
double modfit_ownstart(const SymbolRecord* parm);
int32_t zeltest_resultdf(const SymbolRecord* parm);
