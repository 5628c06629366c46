// The results a method stores with its parameters and writes to the
// OUTEST= data set.
#include "tarvelix/estimate/methods/engine.h"

namespace fitmethod {

// Stores the results of a method with every parameter: the problem's
// record and the symbol's result block (estimate, standard error, t,
// p-value, df, observations, method).
void storeResult(MethodRun& E, ParmRecord& pr, SymbolRecord* sym, double est, double s, double df, int32_t nobs) {
  const double t = !notfinite(s) && s > 0 ? est / s : kMissing;
  pr.estimate = est;
  pr.stdErr = s;
  pr.tValue = t;
  pr.df = df;
  pr.parmNobs = nobs;
  *pr.value = est;
  if (!sym->result) sym->result = pr.valueRec;
  zeltest_putresult(sym, est, s, t, (int32_t)df, E.name.c_str());
  if (SymbolValue* v = sym->result) {
    v->extra[0] = notfinite(t) ? kMissing : prob_t2(t * t, (int32_t)df);
    std::memcpy(reinterpret_cast<char*>(&v->extra[1]) + sizeof(int32_t), &nobs, sizeof(int32_t));
  }
}

void storeResults(MethodRun& E, const std::vector<double>& est, const std::vector<double>& se,
                  const std::vector<double>& df) {
  for (int32_t j = 0; j < E.np; ++j)
    storeResult(E, E.p->parmRecs[j], E.p->parms.items[j], est[(size_t)j], se[(size_t)j], df[(size_t)j], E.nobs);
  for (int32_t j = 0; j < (int32_t)E.vEst.size(); ++j) {
    const double v = E.vCov[(size_t)j * E.nv + j];
    storeResult(E, E.vp->parmRecs[j], E.vp->parms.items[j], E.vEst[(size_t)j], v > 0 ? std::sqrt(v) : kMissing,
                E.vDf[(size_t)j], E.vNobs);
  }
}

// The estimates of the output rows: the equations' parameters, then the
// variance stage's (their current values when the stage has not run).
std::vector<double> outestValues(const MethodRun& E, const double* est) {
  std::vector<double> v(est, est + E.np);
  for (int32_t j = 0; E.f->varAlternate && E.vp && j < E.nv; ++j)
    v.push_back(E.vEst.empty() ? *E.vp->parmRecs[j].value : E.vEst[(size_t)j]);
  return v;
}

// The method's rows of the output data sets: its estimates (with their
// covariance rows on request) and its residual covariance matrices.
void writeResults(MethodRun& E, const std::vector<double>& est, const std::vector<double>& cov, bool covMissing) {
  RunContext* run = E.run;
  // The variance stage's covariance is a block of its own: its parameters
  // are estimated with the equations' held.
  const std::vector<double> all = outestValues(E, est.data());
  const int32_t n = (int32_t)all.size();
  std::vector<double> C((size_t)n * n, 0.0);
  for (int32_t a = 0; a < E.np; ++a)
    for (int32_t b = 0; b < E.np; ++b) C[(size_t)a * n + b] = cov[(size_t)a * E.np + b];
  const bool varCov = !E.vEst.empty();
  for (int32_t a = E.np; a < n; ++a)
    for (int32_t b = E.np; b < n; ++b)
      C[(size_t)a * n + b] = varCov ? E.vCov[(size_t)(a - E.np) * E.nv + (b - E.np)] : kMissing;
  std::string state((size_t)n, covMissing ? '0' : '1');
  for (int32_t j = 0; j < n; ++j)
    if (!(C[(size_t)j * n + j] > 0)) state[(size_t)j] = '0';
    else if (j >= E.np) state[(size_t)j] = '1';
  zeltest_putoutest(run, kHoldOutEst, E.name.c_str(), true, E.nobsUsed, all.data(), run->ps->print.outCov != 0,
                    C.data(), state.c_str());
  zeltest_putmatds(run, kHoldOutS, E.name.c_str(), E.nobsUsed, E.sMat.data(), E.p->nameSyms);
  zeltest_putmatds(run, kHoldOutSUsed, E.name.c_str(), E.nobsUsed, E.sUsed.data(), E.p->nameSyms);
  // OUTSN= holds the likelihood's correlations of the residuals' normal
  // scores; the other methods have no distribution of their own and
  // give their S.
  if (E.likeOn()) likeScores(E, est);
  else zeltest_putmatds(run, kHoldOutSN, E.name.c_str(), E.nobsUsed, E.sMat.data(), E.p->nameSyms);
}

void outRow(RunContext* run) {
  if (MethodRun* E = MethodRun::current) modoutd_putobs(run, E->name.c_str(), false);
}

}  // namespace fitmethod
