// What the model store keeps of a finished method: the rows of its result
// tables as they are printed, the covariance of the estimates and the
// residual covariance.
#include <algorithm>
#include <cmath>

#include "host/missing.h"
#include "tarvelix/estimate/methods/engine.h"
#include "tarvelix/estimate/report/result_tables.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/store/xml/writerecords.h"

namespace fitmethod {

StoredFit methodStoredFit(MethodRun& E, const OptState* o, const MethodStats& st) {
  RunContext* run = E.run;
  const MethodReport r = methodReportOf(E, o, true, st);
  StoredFit fit;
  fit.method = r.method;
  fit.nobs = r.nused;
  for (const ParmRow& p : r.parms) {
    double t = kMissing, prob = kMissing;
    fitrpt_tprob(p.tValue, p.df, p.status, true, &t, &prob);
    fit.parms.push_back({p.name, p.estimate, p.stdErr, t, prob, fitrpt_tdf(p.df)});
  }
  // The residual summary's rows, as the table computes them.
  const double tol = std::min(1e-14, run->ps->print.singular > 0 ? run->ps->print.singular : 1e-14);
  const bool dw = run->opts->dw != 0;
  for (const ResidEqSums& q : r.eqs) {
    double mean = 0;
    const std::vector<ResidRow> rows = fitrpt_residrows(q, run->opts->varDivisor, tol, dw, &mean);
    if (rows.empty()) continue;
    const ResidRow& a = rows[0];
    StoredEq e;
    e.name = q.name;
    e.df = a.modelDf;
    e.dfe = a.errorDf;
    e.sse = a.ss;
    e.mse = a.ms;
    e.rmse = a.rmse;
    e.rsq = a.rsq;
    e.arsq = a.adjRsq;
    e.dw = a.durbin;
    e.hasDw = dw;
    e.label = q.label;
    // The same row with nothing set to 0 for being small.
    const ResidRow asIs = fitrpt_residrows(q, run->opts->varDivisor, 0.0, dw, nullptr)[0];
    e.sseAsIs = asIs.ss;
    e.mseAsIs = asIs.ms;
    e.rmseAsIs = asIs.rmse;
    if (rows.size() > 1) {
      const ResidRow& b = rows[1];
      e.reassigned = true;
      e.reName = b.equation;
      e.reDfe = b.errorDf;
      e.reSse = b.ss;
      e.reMse = b.ms;
      e.reRmse = b.rmse;
    }
    fit.eqs.push_back(std::move(e));
    fit.residualNames.push_back(q.name);
    fit.eqDf.push_back(q.modelDf);
    fit.equations.push_back(q.name);
  }
  // The covariance of the estimates, packed, over the parameters as
  // stored: the equations' parameters, then those of a variance stage
  // (an error model of a fit that estimates the variances apart, OLS say)
  // with the stage's own covariance. The two stages are estimated apart:
  // the covariance between their estimates is kept as 0, and a variance
  // of the stage it does not have as missing.
  const int32_t np = E.np;
  const int32_t nv = (int32_t)E.vEst.size();
  const bool stageCov = E.nv == nv && E.vCov.size() == (size_t)nv * (size_t)nv;
  if (!st.covMissing && st.cov.size() == (size_t)np * (size_t)np && np + nv == (int32_t)fit.parms.size()) {
    for (int32_t a = 0; a < np + nv; ++a)
      for (int32_t b = 0; b <= a; ++b) {
        if (a < np) fit.covb.push_back(st.cov[(size_t)a * np + b]);
        else if (b < np) fit.covb.push_back(0.0);
        else fit.covb.push_back(stageCov ? E.vCov[(size_t)(a - np) * nv + (size_t)(b - np)] : kMissing);
      }
  }
  // The residual covariance of the method; the identity when it has none.
  const int32_t n = (int32_t)r.eqs.size();
  fit.sDim = n;
  if (r.s.size() == (size_t)n * (size_t)n) {
    bool finite = true;
    for (double v : r.s) finite = finite && std::isfinite(v);
    if (finite)
      for (int32_t a = 0; a < n; ++a)
        for (int32_t b = 0; b <= a; ++b) fit.s.push_back(r.s[(size_t)a * n + b]);
  }
  return fit;
}

}  // namespace fitmethod
