// The normal scores of the residuals for OUTSN= under the likelihood
// method.
#include "tarvelix/estimate/methods/engine.h"

namespace fitmethod {

// Normal scores of the residuals for OUTSN= under the likelihood method:
// each equation's residual goes through its distribution and the probit,
// and the scores' cross-products become a correlation matrix.
struct ScorePass {
  MethodRun* E = nullptr;
  std::vector<ErrDist>* dists = nullptr;
  std::vector<std::vector<double>> resids;  // each equation's residuals, for the empirical distributions
  std::vector<double> scores, xpx;
  int32_t nobs = 0;
  static ScorePass* current;
};

ScorePass* ScorePass::current = nullptr;

void residualRow(RunContext*) {
  ScorePass* sp = ScorePass::current;
  if (!sp) return;
  const MethodRun& E = *sp->E;
  for (int32_t e = 0; e < E.neq; ++e)
    if (const double v = *E.p->eqs[e].residValue; !notfinite(v)) sp->resids[(size_t)e].push_back(v);
}

void scoreRow(RunContext* run) {
  ScorePass* sp = ScorePass::current;
  if (!sp) return;
  const MethodRun& E = *sp->E;
  // Writes nothing while OUT= waits: its rows come from a pass of their own.
  modoutd_putobs(run, E.name.c_str(), false);
  const double w = zeltobs_weight(run);
  if (!(w > 0)) return;
  const int32_t q = E.neq;
  for (int32_t e = 0; e < q; ++e) {
    ErrDist& d = (*sp->dists)[(size_t)e];
    const double x = *E.p->eqs[e].residValue;
    if (d.code == kErrDistNoScale) {
      if (notfinite(x)) return;
      sp->scores[(size_t)e] = x;
      continue;
    }
    const double pr = moderrd_cdf(d, x);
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
    if (paused_) modoutd_resume(run_);
  }
  OutPause(const OutPause&) = delete;
  OutPause& operator=(const OutPause&) = delete;

 private:
  RunContext* run_;
  bool paused_;
};

void likeScores(MethodRun& E, const std::vector<double>& est) {
  RunContext* run = E.run;
  if (!modoutdata_defined(run, kHoldOutSN)) return;
  const int32_t q = E.neq;
  const OutPause pause(run);
  E.setParms(est.data());
  E.cacheValid = false;
  ScorePass sp;
  sp.E = &E;
  ScorePass::current = &sp;
  auto residuals = [&](int32_t e) {
    if (sp.resids.empty()) {
      sp.resids.assign((size_t)q, {});
      modpass_run(run, PassLetter::Residuals, residualRow);
    }
    return sp.resids[(size_t)e];
  };
  std::vector<ErrDist> dists;
  const bool built = moderrd_setdist(run, run->ps->errorModels, q, E.p->nameSyms, residuals, &dists);
  if (built && !run->ps->stop) {
    sp.dists = &dists;
    sp.scores.assign((size_t)q, 0.0);
    sp.xpx.assign((size_t)q * q, 0.0);
    modpass_run(run, PassLetter::Scores, scoreRow);
  }
  ScorePass::current = nullptr;
  if (!built || run->ps->stop) return;
  // The likelihood divides by the observation count.
  for (double& v : sp.xpx) v = sp.nobs > 0 ? v / sp.nobs : kMissing;
  moderrd_correlation(sp.xpx.data(), q);
  zeltest_putmatds(run, kHoldOutSN, E.name.c_str(), sp.nobs, sp.xpx.data(), E.p->nameSyms);
}

}  // namespace fitmethod
