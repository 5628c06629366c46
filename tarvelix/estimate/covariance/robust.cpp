// The heteroscedasticity-consistent covariance: the robust pass, the
// leverages, the sandwich and the VARDEF= scale.
#include "tarvelix/estimate/methods/engine.h"

#include <cmath>
#include "tarvelix/estimate/report/plots.h"
#include "tarvelix/frame/machine.h"

namespace fitmethod {

// Fills G with each equation's effective row and D with sqrt(w) times the factor Lt applied to G,
// then sets an equation's leverage to the quadratic form d' Hinv d of its row of D. robustRow
// reads those leverages, so it must call this first.
void MethodRun::leverages(std::vector<double>& G, std::vector<double>& D) {
  G.assign((size_t)neq * np, 0.0);
  D.assign((size_t)neq * np, 0.0);
  for (int32_t e = 0; e < neq; ++e) effectiveRow(e, G.data() + (size_t)e * np);
  const double sw = std::sqrt(w);
  // Row e of D gathers only equations c >= e, so just that triangle of Lt is read.
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t c = e; c < neq; ++c) {
      const double l = Lt[(size_t)c * neq + e];
      if (l == 0) continue;
      for (int32_t a = 0; a < np; ++a) D[(size_t)e * np + a] += sw * l * G[(size_t)c * np + a];
    }
  for (int32_t e = 0; e < neq; ++e) {
    const double* d = D.data() + (size_t)e * np;
    double h = 0;
    for (int32_t a = 0; a < np; ++a) {
      if (d[a] == 0) continue;
      double s = 0;
      for (int32_t b = 0; b < np; ++b) s += Hinv[(size_t)a * np + b] * d[b];
      h += d[a] * s;
    }
    // Rounding can carry h slightly past 1: 1.00005 becomes 1, while 1.01 stays as computed.
    if (h > 1 && h < 1.0001) h = 1;
    p->eqs[e].leverage = h;
  }
}

void MethodRun::plotRow() {
  std::vector<double> G, D;
  leverages(G, D);
  f->obsWeight = w;
  for (int32_t e = 0; e < neq; ++e) {
    EqRecord& q = p->eqs[e];
    // The value goes out with its sign turned; a null pointer or a missing value gives kMissing.
    const double* src = q.hasActual ? q.residValue : q.actualValue;
    q.plotValue = src && !notfinite(*src) ? -*src : kMissing;
    modfitplots_putrow(static_cast<PlotDataSet*>(q.plotWriter));
  }
}

void MethodRun::robustRow() {
  std::vector<double> G, D, v((size_t)neq), gu((size_t)np, 0.0);
  leverages(G, D);
  std::vector<double> rt((size_t)neq);
  for (int32_t e = 0; e < neq; ++e) {
    const double h = p->eqs[e].leverage;
    const double re = r[(size_t)e];
    const double v2 = zeltcov_hcweight(hcCode, re * re, h, (double)nobsUsed, eqDf(e));
    // A negative result comes only from code 2 with nobs <= df. Returning here leaves M without
    // any part of this row.
    if (v2 < 0) {
      hcBad = true;
      return;
    }
    // The sign of the residual is kept so that products across equations stay right.
    rt[(size_t)e] = re == 0 ? 0.0 : std::copysign(std::sqrt(v2), re);
  }
  if (ownLists && iv()) {
    // The score of the observation: w G' Q^-1 m, m its moments.
    std::vector<double> mom((size_t)nMom, 0.0);
    // Equation e's moments fill a block starting at instOff[e], in the order of its instrument
    // list; the columns of K must follow the same order.
    for (int32_t e = 0; e < neq; ++e)
      for (size_t a = 0; a < inst[(size_t)e].size(); ++a)
        mom[(size_t)instOff[(size_t)e] + a] = z[(size_t)inst[(size_t)e][a]] * rt[(size_t)e];
    for (int32_t a = 0; a < np; ++a) {
      double s = 0;
      for (int32_t i = 0; i < nMom; ++i) s += K[(size_t)a * nMom + i] * mom[(size_t)i];
      gu[(size_t)a] = w * s;
    }
  } else {
    for (int32_t e = 0; e < neq; ++e) {
      double s = 0;
      for (int32_t c = 0; c < neq; ++c) s += sInv[(size_t)e * neq + c] * rt[(size_t)c];
      v[(size_t)e] = s;
    }
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t a = 0; a < np; ++a) gu[(size_t)a] += w * G[(size_t)e * np + a] * v[(size_t)e];
  }
  // Only the lower triangle (b <= a) of M is accumulated.
  for (int32_t a = 0; a < np; ++a)
    for (int32_t b = 0; b <= a; ++b) M[(size_t)a * np + b] += gu[(size_t)a] * gu[(size_t)b];
}

}  // namespace fitmethod

// With r2 = 4, code 2 at nobs 10 and df 2 gives 4 * 10 / 8 = 5; at leverage 0.5, code 3 gives 8
// and code 4 gives 16.
double zeltcov_hcweight(int32_t code, double r2, double leverage, double nobs, double df) {
  // The floor keeps codes 3 and 4 from dividing by zero at leverage 1 or above; a NaN leverage
  // gets the same floor.
  const double q = std::isnan(leverage) ? kUnitRoundoff : std::fmax(1.0 - leverage, kUnitRoundoff);
  switch (code) {
    case 1: return r2;
    case 2: return nobs > df ? r2 * nobs / (nobs - df) : -1.0;
    case 3: return r2 / q;
    case 4: return r2 / (q * q);
    default: return 0.0;
  }
}
