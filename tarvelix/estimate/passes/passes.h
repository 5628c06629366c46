// The FIT executor and the observation passes.
//
// modfit_run walks the BY groups of DATA= (positioned by modfit_readbygroup
// inside the RANGE window) and runs the method sequence zeltrun for each.
// Every estimation pass is one modpass_run: it executes the compiled model
// program once per observation and hands each observation that executed
// cleanly to a callback. The accumulation callback obsaccum checks and
// weights the observation (zeltobs_checkobs) and adds its row to the
// accumulators that the pass letter selects:
//   'c' augmented cross-products (crossMat), 'u' objective only, 's' the
//   statistics of the finished estimation; every letter adds w r r' to
//   resXpx, counts the observation and adds its weight.
// The counters of a pass are in DataSetState::pass (passstate.h).
#pragma once
#include <cstdint>

#include "tarvelix/estimate/fitstate.h"

struct RunContext;
struct HostTable;
struct HostUtilFile;

using PassCallback = void (*)(RunContext* run);

// ---------------------------------------------------------------- executor
// Binds the program's data variables to DATA= and allocates the pass work
// areas for the current problem; 0 or 1 with the stop flag.
int modpass_workareas(RunContext* run);
// The DATA= table of the run; null when there is none.
HostTable* modpass_datatable(RunContext* run);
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
void modpass_run(RunContext* run, PassLetter letter, PassCallback callback);
// The letter of the pass that runs now (or ran last).
PassLetter modpass_letter(const RunContext* run);
// The pass of the missing-value report after an estimation method (letter
// 's', no accumulation); the hook modmiss_fitpass points here during a FIT.
int modpass_misspass(RunContext* run);
void startpass(RunContext* run);
void modpass_obsstart(RunContext* run);
void modpass_obsend(RunContext* run);
void passnotes(RunContext* run);
// The log message of the differential equations' last failed integration
// (singular iteration matrix, step below the smallest step, or a derivative
// missing or too large); nothing when the last integration succeeded.
void dertfailnote(RunContext* run);
// SOLVE's per-observation solve; null in FIT, and then SOLVE passes run
// the program once per observation.
using ObsSolveFn = void (*)(RunContext* run);
void modpass_setsolver(ObsSolveFn fn);

// ---------------------------------------------------------------- accumulation
void obsaccum(RunContext* run);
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
// Modes 'f' S from resXpx into A, 'v' divide A in place, 'i' identity.
void zeltobs_smatrix(RunContext* run, char mode, double* A);
// A (packed, of the given order: the equations of the current problem)
// replaced by its inverse; singular rows zeroed. Flags: kInvDiagonal
// inverts the diagonal only (no caller asks for a printed inverse).
enum : int32_t { kInvDiagonal = 1 };
void zeltobs_invsweep(RunContext* run, double* A, int32_t order, int32_t flags);
// Standard errors, t values, df and observation counts of the estimates
// from the covariance in parmCov (with its row states in parmState).
void zeltest_parmstats(RunContext* run);
double zeltrpt_meannobs(RunContext* run);

// ---------------------------------------------------------------- cross-products
void modsscp_invcross(RunContext* run);
void modsscp_syscross(RunContext* run);
void modsscp_setweight(RunContext* run, const double* weight);
void modsscp_formcross(RunContext* run);

// ---------------------------------------------------------------- utility file
// Records of n doubles, scaled by sqrt(w) unless w is exactly 1.
HostUtilFile* modetst_utilcreate(RunContext* run);
int32_t modetst_utilputw(HostUtilFile* file, const double* row, double w, int32_t n);
// Reads record `index` of n doubles; 0, or a nonzero status (a failed or
// short read is never data).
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
