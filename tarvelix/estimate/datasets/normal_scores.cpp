// The normal scores of the residuals (see normal_scores.h).
#include "tarvelix/estimate/datasets/normal_scores.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "host/missing.h"
#include "host/msg.h"
#include "tarvelix/estimate/datasets/fitdata.h"
#include "tarvelix/obsloop/outdata.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/prob/nct.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"

// Builds the correlation matrix of the residuals' normal scores for OUTSN= and, apart from that,
// opens a work data set for the residuals when an error model is empirical. zeltest_scoresout runs
// a residual pass only if the distribution build asks for one, then a score pass that sums
// weighted cross-products. The row callbacks receive only the run context, so both passes share
// their state through ScorePass::current, which must be set before either starts. The sums are
// averaged, scaled in place to correlations and written last.
void zeltest_scorecorrelation(double* m, int32_t q) {
  // The roots are taken before the scaling loop, which overwrites the diagonal they come from.
  std::vector<double> s((size_t)std::max(q, 0));
  for (int32_t i = 0; i < q; ++i) {
    const double v = m[(size_t)i * q + i];
    s[(size_t)i] = notfinite(v) ? kMissing : std::sqrt(std::max(0.0, v));
  }
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < q; ++j) {
      // With m = [4 3; 3 9] the roots are 2 and 3, so the off-diagonal element becomes 3 / 6 = 0.5
      // and the diagonal 1.
      double& v = m[(size_t)i * q + j];
      const double a = s[(size_t)i], b = s[(size_t)j];
      if (notfinite(a) || notfinite(b)) v = kMissing;
      else if (a > 0 && b > 0) v /= a * b;
      else v = 0;
    }
}

// ---------------------------------------------------------------- OUTSN=
namespace {

// Normal scores of the residuals for OUTSN= under the likelihood method:
// each equation's residual goes through its distribution and the probit,
// and the scores' cross-products become a correlation matrix.
struct ScorePass {
  RunContext* run = nullptr;
  const char* method = nullptr;
  const FitProblem* p = nullptr;
  int32_t neq = 0;
  std::vector<ErrDist>* dists = nullptr;
  std::vector<std::vector<double>> resids;  // each equation's residuals, for the empirical distributions
  std::vector<double> scores, xpx;
  int32_t nobs = 0;
  // Points at a local of zeltest_scoresout while its passes run and is null otherwise, so two
  // score runs cannot overlap.
  static ScorePass* current;
};

ScorePass* ScorePass::current = nullptr;

void residualRow(RunContext*) {
  ScorePass* sp = ScorePass::current;
  if (!sp) return;
  // A missing residual is dropped for its own equation only, so the lists can differ in length and
  // their positions do not identify observations.
  for (int32_t e = 0; e < sp->neq; ++e)
    if (const double v = *sp->p->eqs[e].residValue; !notfinite(v)) sp->resids[(size_t)e].push_back(v);
}

void scoreRow(RunContext* run) {
  ScorePass* sp = ScorePass::current;
  if (!sp) return;
  // Writes nothing while OUT= waits: its rows come from a pass of their own.
  modoutd_putobs(run, sp->method, false);
  const double w = zeltobs_weight(run);
  // The negated test also drops a weight that is not a number.
  if (!(w > 0)) return;
  const int32_t q = sp->neq;
  for (int32_t e = 0; e < q; ++e) {
    ErrDist& d = (*sp->dists)[(size_t)e];
    const double x = *sp->p->eqs[e].residValue;
    // This code takes the residual itself as the score, with neither distribution nor probit.
    if (d.code == kErrDistNoScale) {
      if (notfinite(x)) return;
      sp->scores[(size_t)e] = x;
      continue;
    }
    const double pr = moderrd_cdf(d, x);
    // One missing score leaves out the whole observation. Nothing has been added to xpx yet, so
    // its elements all rest on the same rows.
    if (notfinite(pr)) return;
    sp->scores[(size_t)e] = probit(pr);
  }
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < q; ++j) sp->xpx[(size_t)i * q + j] += w * sp->scores[(size_t)i] * sp->scores[(size_t)j];
  ++sp->nobs;
}

// OUT= rows wait while another pass runs over the observations; the
// writer is back on every way out.
class OutPause {
 public:
  explicit OutPause(RunContext* run) : run_(run), paused_(modoutd_suspend(run)) {}
  ~OutPause() {
    // Resumes only what this object suspended; a writer that was already waiting stays so.
    if (paused_) modoutd_resume(run_);
  }
  OutPause(const OutPause&) = delete;
  OutPause& operator=(const OutPause&) = delete;

 private:
  RunContext* run_;
  bool paused_;
};

}  // namespace

void zeltest_scoresout(RunContext* run, const char* method, const FitProblem& p, int32_t q) {
  const OutPause pause(run);
  ScorePass sp;
  sp.run = run;
  sp.method = method;
  sp.p = &p;
  sp.neq = q;
  ScorePass::current = &sp;
  auto residuals = [&](int32_t e) {
    // The first request gathers the residuals of all q equations in one pass; later requests copy
    // from the stored lists.
    if (sp.resids.empty()) {
      sp.resids.assign((size_t)q, {});
      modpass_run(run, PassLetter::Residuals, residualRow);
    }
    return sp.resids[(size_t)e];
  };
  std::vector<ErrDist> dists;
  const bool built = moderrd_setdist(run, run->ps->errorModels, q, p.nameSyms, residuals, &dists);
  if (built && !run->ps->stop) {
    sp.dists = &dists;
    sp.scores.assign((size_t)q, 0.0);
    sp.xpx.assign((size_t)q * q, 0.0);
    modpass_run(run, PassLetter::Scores, scoreRow);
  }
  // Cleared before the early return below, since sp ends with this call and the pointer would
  // dangle.
  ScorePass::current = nullptr;
  if (!built || run->ps->stop) return;
  // The likelihood divides by the observation count.
  for (double& v : sp.xpx) v = sp.nobs > 0 ? v / sp.nobs : kMissing;
  // The division by nobs cancels in the correlations; what it changes is the case of no usable
  // row, where the matrix comes out missing instead of zero.
  zeltest_scorecorrelation(sp.xpx.data(), q);
  zeltest_putmatds(run, kHoldOutSN, method, sp.nobs, sp.xpx.data(), p.nameSyms);
}

bool zeltest_fitresidset(RunContext* run) {
  using msg235::kDomain;
  if (!run || !run->ps || !run->ds) return false;
  ProcState* ps = run->ps;
  bool empirical = false;
  for (const ErrorModelRecord* r = ps->errorModels; r && !empirical; r = r->next) empirical = r->cdfKind == kDistGeneral;
  if (!empirical) return false;
  DataSetHolder& out = run->ds->holders[kHoldOut];
  // An OUT= data set that is open or named keeps the holder, and the residual set is given up with
  // a note.
  if (out.table || out.name[0]) {
    qzMsgPut(kDomain, msg235::kFitOutNotEmpiricalResiduals, {MsgArg::S(out.name)}, MsgSeverity::Note);
    return false;
  }
  // Residual rows only: the SOLVE reads every row of the equation's column.
  PrintSettings& pr = ps->print;
  pr.outResid = 1;
  pr.outActual = pr.outPredict = pr.outErrors = pr.outLags = pr.outUnwgtResid = 0;
  static const char kName[] = "work.residuals_for_empirical_dist";
  const CountedName name{(int64_t)sizeof kName, (int64_t)sizeof kName - 1, kName};
  if (modmc_dsopen(&name, &out, 0) != 0) {
    qzMsgPut(kDomain, msg235::kEmpiricalResidualSetNotOpened, {MsgArg::S(kName)}, MsgSeverity::Error);
    ps->stop = 1;
    return false;
  }
  DataSetHolder& resid = run->ds->holders[kHoldResidData];
  // Reached only after a successful open, so a failure leaves this holder's name and empiricalOut
  // untouched.
  std::memcpy(resid.name, out.name, sizeof resid.name);
  run->ds->empiricalOut = 1;
  return true;
}
