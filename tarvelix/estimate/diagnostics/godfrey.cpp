// The Godfrey test (GODFREY=) of the residual tests: per equation, the
// Lagrange multiplier tests of autocorrelated residuals up to the lag
// order, from the gathered observations.
#include <cmath>
#include <string>
#include <vector>

#include "host/missing.h"
#include "tarvelix/difftests/diagtest.h"
#include "tarvelix/estimate/diagnostics/residual_pass.h"
#include "msg_codes.h"

namespace residtest {

void godfreyStep(RunContext* run, FitProblem* p, const Gather& g) {
  const int32_t L = run->opts->godfreyLags, neq = p->eqSyms.count;
  TableOut t(run, "Godfrey", 663);
  char eqCell[64];
  int32_t alt = 0;
  double lm = 0, prob = 0;
  t.col(662, "Equation", "c", eqCell);
  t.col(694, "Alt", "d", &alt);
  t.col(695, "LM", "s", &lm);
  t.col(697, "ProbLM", "p", &prob);
  t.endTemplate();
  t.publish();
  std::vector<double> stat((size_t)L), pv((size_t)L);
  for (int32_t e = 0; e < neq && t.ok(); ++e) {
    const EqRecord& q = p->eqs[e];
    int32_t k = q.nDerivs;
    const int32_t c = constDeriv(q);
    // Under constraints the regressors are the equation's derivatives in
    // the directions the constraints leave free (B: a basis of those
    // directions among the equation's parameters); a parameter held by a
    // bound or tied by a restriction thus leaves the design as it left the
    // fit.
    std::vector<double> B;
    bool reduced = false;
    if (g.constrained) {
      const int32_t np = p->parms.count, nf = g.nFree;
      std::vector<int32_t> outside;
      for (int32_t t = 0; t < k; ++t)
        if (q.derivs[t].parmIndex < 0 || q.derivs[t].parmIndex >= np) outside.push_back(t);
      const int32_t w = nf + (int32_t)outside.size();
      std::vector<double> Ne((size_t)k * w, 0.0);
      for (int32_t t = 0; t < k; ++t) {
        const int32_t j = q.derivs[t].parmIndex;
        if (j >= 0 && j < np)
          for (int32_t f = 0; f < nf; ++f) Ne[(size_t)t * w + f] = g.N[(size_t)j * nf + f];
      }
      for (size_t i = 0; i < outside.size(); ++i) Ne[(size_t)outside[i] * w + nf + (int32_t)i] = 1.0;
      const int32_t r = columnSpace(Ne, k, w, &B);
      reduced = r < k;
      k = r;
    }
    // Records: the regressors (the constant first), then the residual.
    std::vector<double> recs;
    int32_t n = 0;
    const bool read = g.each([&](const Obs& o) {
      if (std::isnan(o.r[(size_t)e])) return;
      std::vector<double> x = o.x[(size_t)e];
      if (reduced) {
        std::vector<double> xb((size_t)k, 0.0);
        for (size_t t = 0; t < x.size(); ++t)
          for (int32_t f = 0; f < k; ++f) xb[(size_t)f] += x[t] * B[t * (size_t)k + f];
        x = std::move(xb);
      } else if (c > 0) {
        std::swap(x[0], x[(size_t)c]);
      }
      recs.insert(recs.end(), x.begin(), x.end());
      recs.push_back(o.r[(size_t)e]);
      ++n;
    });
    if (!read) n = 0;
    DiagTestRequest r{};
    r.dataInMemory = 1;
    r.testKind = kDiagGodfrey;
    r.variant = 1;
    r.residualsGiven = 1;
    r.depCount = 1;
    r.regCount = k;
    r.lagOrder = L;
    r.obsCount = r.usedCount = n;
    r.data = recs.data();
    r.tol = kMissing;
    r.resultCount = r.resultCap = L;
    r.stat.arr = stat.data();
    r.pValue.arr = pv.data();
    std::fill(stat.begin(), stat.end(), kMissing);
    std::fill(pv.begin(), pv.end(), kMissing);
    if (n > 0) moddiag_run(&r);
    const std::string name = eqName(p, e);
    if (n == 0 || r.returnCode != 0) {
      qzMsgPut(kDomain, msg235::kGodfreyTestNotComputedEquation, {MsgArg::S(name.c_str())});
      std::fill(stat.begin(), stat.end(), kMissing);
      std::fill(pv.begin(), pv.end(), kMissing);
    }
    putText(eqCell, sizeof eqCell, name);
    for (int32_t j = 1; j <= L && t.ok(); ++j) {
      alt = j;
      lm = stat[(size_t)j - 1];
      prob = pv[(size_t)j - 1];
      t.row();
      eqCell[0] = 0;
    }
  }
  t.close();
}

}  // namespace residtest
