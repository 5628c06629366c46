// The FIT's observation passes and the FIT executor's entry points.
//
// modfit_run (fit.cpp) walks the BY groups of DATA= (positioned by
// modfit_readbygroup inside the RANGE window) and runs the method sequence
// zeltrun for each. Every estimation pass is one modpass_run: it executes
// the compiled model program once per observation and hands each
// observation that executed cleanly to a callback. The loop itself is the
// obsloop subsystem (obsloop/obsloop.h); what it reads besides the pass
// counters is a PassContext, which FIT fills from FitState before each
// pass. The accumulation callback obsaccum checks and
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
#include "tarvelix/obsloop/obsloop.h"
#include "tarvelix/frame/numcheck.h"

struct RunContext;
struct HostTable;
struct HostUtilFile;

// ---------------------------------------------------------------- executor
// Binds the program's data variables to DATA= (modpass_binddata, the
// columns zeltobs_fitcolumns finds, the cells from the FIT's pool) and
// allocates the pass work areas for the current problem; outside a FIT
// (mode 's') it binds every column only. 0 or 1 with the stop flag.
int zeltobs_workareas(RunContext* run);
// The columns of DATA= (1-based, ascending) a FIT task can read: the host
// holds those alone (columns_read.cpp says what counts as read).
std::vector<int32_t> zeltobs_fitcolumns(RunContext* run, HostTable* t);
// The method sequence of one BY group (the estimation methods).
void zeltrun(RunContext* run);

// ---------------------------------------------------------------- the FIT's passes
// The context of a FIT pass, from FitState (the base context without one).
PassContext zeltobs_fitcontext(RunContext* run);
// One pass with the FIT context.
void modpass_run(RunContext* run, PassLetter letter, PassCallback callback);

// The pass of the missing-value report after an estimation method (letter
// 's', no accumulation); the hook modmiss_fitpass points here during a FIT.
int zeltobs_misspass(RunContext* run);
// The log message of the FIT's differential equations' last failed
// integration (modpass_dertnote).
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
// or below sqrt(2^-53) gives 0. root receives sqrt(d). The divisor is the
// decoded one (StmtOptions::varDivisor).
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
