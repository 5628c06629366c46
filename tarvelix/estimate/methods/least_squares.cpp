// The accumulation of one observation of the sum-of-squares passes: the
// sums every such pass shares, then the least-squares sums (gradient and
// the cross-products of the derivatives) or the instrumental ones (the
// instruments' cross-products with themselves, the residuals and the
// derivatives).
//
// The estimator. With r_t(b) the residuals of the G equations at
// observation t, J_t = dr_t/db' their derivatives (G x p), w_t the weight
// and S the G x G residual covariance of the method (the identity for OLS,
// diagonal for ITOLS, full and held fixed within a step for SUR and ITSUR),
//
//     objective  Q(b) = sum_t w_t r_t' S^-1 r_t      (printed as Q / n)
//     gradient   g    = sum_t w_t J_t' S^-1 r_t      (half of dQ/db)
//     Gauss-Newton matrix  H = sum_t w_t J_t' S^-1 J_t
//
// and the optimiser steps b <- b - H^-1 g. The covariance of the estimates
// is H^-1 at the solution (with the S the method's last step used), or a
// heteroscedasticity-consistent sandwich. u_t = S^-1 r_t is formed once an
// observation so that every sum above is a row update; where S^-1 has
// zeros (OLS, the equations of ITOLS) only its nonzero columns are visited.
// When the final covariance asks for it, H is also summed without rounding
// (twofold products, `exactRow`): an ill-conditioned design squares its
// condition in H, and the exact sum keeps the digits the inverse needs.
#include "tarvelix/estimate/methods/least_squares.h"
#include "tarvelix/estimate/methods/gmm.h"

#include <cmath>
#include "host/options.h"
#include "tarvelix/linalg/rowkern.h"
#include "tarvelix/linalg/twofold.h"

namespace fitmethod {

LeastSquaresState& leastSquaresState(MethodRun& E) {
  return static_cast<LeastSquaresState&>(E.stateOf(kLeastSquares));
}

bool MethodRun::accumulate() {
  ++nobs;
  // The RANGE values of the first and last observations used.
  if (const SymbolRecord* rv = run->ds ? run->ds->range.var : nullptr; rv && rv->value) {
    if (nobs == 1) rangeFirst = *rv->value;
    rangeLast = *rv->value;
  }
  sumw += w;
  if (pass == PassKind::Full) eqSums();
  // rr[e][c] += (w r[e]) r[c] for c <= e, each row as one row update
  // (by the workers when the pass's sums are on them).
  if (!rowSums.on())
    for (int32_t e = 0; e < neq; ++e) rowAxpy(rr.data() + (size_t)e * neq, r.data(), w * r[(size_t)e], e + 1);
  if (pass == PassKind::Robust) {
    robustRow();
    return false;
  }
  if (pass == PassKind::Moment) {
    momentRowSums(*this);
    return false;
  }
  if (pass == PassKind::Leverage) {
    plotRow();
    return false;
  }
  if (pass == PassKind::Rows) {
    qrRow(*this);
    return false;
  }
  return true;
}

void qrRow(MethodRun& E) {
  LeastSquaresState& Q = leastSquaresState(E);
  if (!Q.rowQr) return;
  Q.qrWork.resize((size_t)E.np);
  Q.qrResid.assign(E.r.begin(), E.r.begin() + E.neq);
  Q.qrResidLo.assign((size_t)E.neq, 0.0);
  if (Q.qrShift) {
    for (int32_t e = 0; e < E.neq; ++e) {
      const EqRecord& q = E.p->eqs[e];
      const double* row = E.J.data() + (size_t)e * E.np;
      twofold::Sum sum;
      sum.add(E.r[(size_t)e]);
      double size = std::fabs(E.r[(size_t)e]);
      for (int32_t t = 0; t < q.nDerivs; ++t) {
        const int32_t a = q.derivs[t].parmIndex;
        if (!twofold::splittable(row[a]) || !twofold::splittable(Q.qrShift[a])) Q.qrLinearOk = false;
        sum.addProduct(row[a], Q.qrShift[a]);
        size += std::fabs(row[a] * Q.qrShift[a]);
      }
      twofold::twoSum(sum.hi, sum.lo, Q.qrResid[(size_t)e], Q.qrResidLo[(size_t)e]);
      Q.qrLinear.push_back(Q.qrResid[(size_t)e]);
      Q.qrLinear.push_back(size);
    }
  } else if (Q.qrCheck) {
    for (int32_t e = 0; e < E.neq && Q.qrLinearOk; ++e, Q.qrPos += 2) {
      if (Q.qrPos + 1 >= Q.qrLinear.size()) {
        Q.qrLinearOk = false;
        break;
      }
      // A model linear in its parameters computes its residual as the
      // sum of the same products, each rounded: well within this bound.
      const double d = std::fabs(E.r[(size_t)e] - Q.qrLinear[Q.qrPos]);
      if (!(d <= 1e-12 * Q.qrLinear[Q.qrPos + 1])) Q.qrLinearOk = false;
    }
  }
  const double sw = std::sqrt(E.w);
  // Row k of L' J and of L' r; L is lower, so only equations e >= k enter.
  for (int32_t k = 0; k < E.neq; ++k) {
    std::fill(Q.qrWork.begin(), Q.qrWork.end(), 0.0);
    double rhs = 0;
    twofold::Sum exact;  // at zero: the row's right-hand side, not rounded
    for (int32_t e = k; e < E.neq; ++e) {
      const double l = E.Lt[(size_t)e * E.neq + k];
      if (l == 0) continue;
      if (Q.qrShift) {
        exact.addProduct(l, Q.qrResid[(size_t)e]);
        exact.addProduct(l, Q.qrResidLo[(size_t)e]);
      }
      const EqRecord& q = E.p->eqs[e];
      const double* row = E.J.data() + (size_t)e * E.np;
      for (int32_t t = 0; t < q.nDerivs; ++t) {
        const int32_t a = q.derivs[t].parmIndex;
        Q.qrWork[(size_t)a] += l * row[a];
      }
      rhs += l * Q.qrResid[(size_t)e];
    }
    for (double& v : Q.qrWork) v *= sw;
    if (!Q.qrBasis.empty()) {
      Q.qrProj.assign((size_t)Q.qrFree, 0.0);
      for (int32_t j = 0; j < Q.qrFree; ++j) {
        const double* z = Q.qrBasis.data() + (size_t)j * E.np;
        double v = 0;
        for (int32_t a = 0; a < E.np; ++a) v += z[a] * Q.qrWork[(size_t)a];
        Q.qrProj[(size_t)j] = v;
      }
      Q.rowQr->add(Q.qrProj.data(), sw * rhs);
    } else {
      Q.rowQr->add(Q.qrWork.data(), sw * rhs);
    }
    if (Q.qrShift) {
      // g += row * (sw * exact), every product and sum without rounding.
      twofold::Sum b;
      b.addProduct(sw, exact.hi);
      b.addProduct(sw, exact.lo);
      Q.qrG.resize((size_t)E.np);
      for (int32_t a = 0; a < E.np; ++a) {
        if (Q.qrWork[(size_t)a] == 0) continue;
        Q.qrG[(size_t)a].addProduct(Q.qrWork[(size_t)a], b.hi);
        Q.qrG[(size_t)a].addProduct(Q.qrWork[(size_t)a], b.lo);
      }
    }
  }
}

void MethodRun::instrumentRow() {
  if (rowSums.on()) {
    deferRow();
    return;
  }
  if (pass == PassKind::Full && !jj.empty())
    for (int32_t e = 0; e < neq; ++e) {
      const EqRecord& q = p->eqs[e];
      const double* row = J.data() + (size_t)e * np;
      for (int32_t t = 0; t < q.nDerivs; ++t) {
        const int32_t a = q.derivs[t].parmIndex;
        jj[(size_t)e * np + a] += w * row[a] * row[a];
      }
    }
  for (int32_t i = 0; i < k; ++i) {
    const double wz = w * z[(size_t)i];
    for (int32_t j = 0; j <= i; ++j) zz[(size_t)i * k + j] += wz * z[(size_t)j];
    for (int32_t e = 0; e < neq; ++e) {
      zr[(size_t)e * k + i] += wz * r[(size_t)e];
      if (pass != PassKind::Full) continue;
      const EqRecord& q = p->eqs[e];
      double* out = zj.data() + ((size_t)e * k + i) * np;
      const double* row = J.data() + (size_t)e * np;
      if (const int32_t base = derivBase[(size_t)e]; base >= 0) {
        addScaled(out + base, row + base, wz, q.nDerivs);
        continue;
      }
      for (int32_t t = 0; t < q.nDerivs; ++t) {
        const int32_t a = q.derivs[t].parmIndex;
        out[a] += wz * row[a];
      }
    }
  }
}

void MethodRun::leastSquaresRow() {
  if (rowSums.on()) {
    // The exactly summed cross-products stay on this thread.
    if (pass == PassKind::Full)
      if (auto* X = static_cast<LeastSquaresState*>(states.find(kLeastSquares.makeState)); X && X->exactH)
        exactRow(*this, *X);
    deferRow();
    return;
  }
  // u = S^-1 r: u[e] = ((0 + s^e0 r0) + s^e1 r1) + ..., every u[e] at once.
  std::fill(u.begin(), u.end(), 0.0);
  rowAxpyMany(u.data(), sInvCols.data(), r.data(), neq, neq);
  for (int32_t e = 0; e < neq; ++e) obj += w * r[(size_t)e] * u[(size_t)e];
  if (pass != PassKind::Full) return;
  // The exactly summed cross-products, when the final covariance asks.
  if (auto* X = static_cast<LeastSquaresState*>(states.find(kLeastSquares.makeState)); X && X->exactH)
    exactRow(*this, *X);
  if (stackedOn) {
    double* x = stacked.next(w);
    for (int32_t e = 0; e < neq; ++e) {
      const EqRecord& q = p->eqs[e];
      const double* row = J.data() + (size_t)e * np;
      for (int32_t t = 0; t < q.nDerivs; ++t) {
        const int32_t a = q.derivs[t].parmIndex;
        g[(size_t)a] += w * row[a] * u[(size_t)e];
        *x++ = row[a];
      }
    }
    return;
  }
  for (int32_t e = 0; e < neq; ++e) {
    const EqRecord& q = p->eqs[e];
    const double* row = J.data() + (size_t)e * np;
    for (int32_t t = 0; t < q.nDerivs; ++t) {
      const int32_t a = q.derivs[t].parmIndex;
      g[(size_t)a] += w * row[a] * u[(size_t)e];
    }
    if (lowerOnly) {
      lowerRow(e, row);
      continue;
    }
    for (int32_t k = sInvNzAt[(size_t)e]; k < sInvNzAt[(size_t)e + 1]; ++k) {
      const int32_t c = sInvNz[(size_t)k];
      const double s = sInv[(size_t)e * neq + c];
      const EqRecord& q2 = p->eqs[c];
      const double* row2 = J.data() + (size_t)c * np;
      const int32_t base2 = derivBase[(size_t)c];
      for (int32_t t = 0; t < q.nDerivs; ++t) {
        const int32_t a = q.derivs[t].parmIndex;
        const double x = w * s * row[a];
        if (base2 >= 0) {
          addScaled(H.data() + (size_t)a * np + base2, row2 + base2, x, q2.nDerivs);
          continue;
        }
        for (int32_t t2 = 0; t2 < q2.nDerivs; ++t2) {
          const int32_t b = q2.derivs[t2].parmIndex;
          H[(size_t)a * np + b] += x * row2[b];
        }
      }
    }
  }
}

void exactRow(MethodRun& E, LeastSquaresState& X) {
  std::vector<twofold::Sum>& h = *X.exactH;
  if (h.size() != (size_t)E.np * E.np || E.sInv.size() != (size_t)E.neq * E.neq) {
    X.exactHBad = true;
    return;
  }
  for (int32_t e = 0; e < E.neq; ++e) {
    const EqRecord& q = E.p->eqs[e];
    const double* row = E.J.data() + (size_t)e * E.np;
    for (int32_t c = 0; c < E.neq; ++c) {
      const double s = E.sInv[(size_t)e * E.neq + c];
      if (s == 0) continue;
      if (!twofold::splittable(E.w) || !twofold::splittable(s)) {
        X.exactHBad = true;
        return;
      }
      double wh, wl;
      twofold::twoProduct(E.w, s, wh, wl);
      const EqRecord& q2 = E.p->eqs[c];
      const double* row2 = E.J.data() + (size_t)c * E.np;
      for (int32_t t = 0; t < q.nDerivs; ++t) {
        const int32_t a = q.derivs[t].parmIndex;
        for (int32_t t2 = 0; t2 < q2.nDerivs; ++t2) {
          const int32_t b = q2.derivs[t2].parmIndex;
          if (!twofold::splittable(row[a]) || !twofold::splittable(row2[b])) {
            X.exactHBad = true;
            return;
          }
          double pr, pe;
          twofold::twoProduct(row[a], row2[b], pr, pe);
          twofold::Sum& x = h[(size_t)a * E.np + b];
          x.addProduct(wh, pr);
          x.addProduct(wh, pe);
          x.addProduct(wl, pr);
        }
      }
    }
  }
}

void MethodRun::lowerRow(int32_t e, const double* row) {
  const EqRecord& q = p->eqs[e];
  const double s = sInv[(size_t)e * neq + e];
  const int32_t base = derivBase[(size_t)e];
  for (int32_t t = 0; t < q.nDerivs; ++t) {
    const int32_t a = q.derivs[t].parmIndex;
    const double x = w * s * row[a];
    if (base >= 0) {
      addScaled(H.data() + (size_t)a * np + base, row + base, x, t + 1);
      continue;
    }
    for (int32_t t2 = 0; t2 < q.nDerivs; ++t2) {
      const int32_t b = q.derivs[t2].parmIndex;
      if (b <= a) H[(size_t)a * np + b] += x * row[b];
    }
  }
}

void MethodRun::stackedBegin(PassKind kind) {
  stackedOn = false;
  if (iv() || sInv.size() != (size_t)neq * neq) return;
  sInvT.resize((size_t)neq * neq);
  sInvCols.resize((size_t)neq);
  for (int32_t c = 0; c < neq; ++c) {
    for (int32_t e = 0; e < neq; ++e) sInvT[(size_t)c * neq + e] = sInv[(size_t)e * neq + c];
    sInvCols[(size_t)c] = sInvT.data() + (size_t)c * neq;
  }
  sInvNzAt.assign((size_t)neq + 1, 0);
  sInvNz.clear();
  for (int32_t e = 0; e < neq; ++e) {
    for (int32_t c = 0; c < neq; ++c)
      if (sInv[(size_t)e * neq + c] != 0) sInvNz.push_back(c);
    sInvNzAt[(size_t)e + 1] = (int32_t)sInvNz.size();
  }
  if (kind != PassKind::Full || lowerOnly) return;
  // The products the row update would take per observation, and whether
  // any pair of different equations is weighted at all (a diagonal weight
  // keeps each equation's own small update).
  int64_t work = 0;
  bool across = false;
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t c = 0; c < neq; ++c) {
      if (sInv[(size_t)e * neq + c] == 0) continue;
      work += (int64_t)p->eqs[e].nDerivs * p->eqs[c].nDerivs;
      across = across || c != e;
    }
  if (!across || work < kStackedMinWork) return;
  slotParm.clear();
  slotEq.clear();
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t t = 0; t < p->eqs[e].nDerivs; ++t) {
      slotParm.push_back(p->eqs[e].derivs[t].parmIndex);
      slotEq.push_back(e);
    }
  stacked.begin(slotParm, slotEq, np, neq);
  stackedOn = true;
}

void MethodRun::rowSumsBegin(PassKind kind) {
  if ((kind != PassKind::Full && kind != PassKind::Objective) || varPass) return;
  double cpus = 1;
  if (qzOptionNumber("host.cpucount", &cpus) != 0) cpus = 1;
  if (!(cpus >= 2)) return;
  RowSumsShape& s = rowShape;
  s.neq = neq;
  s.np = np;
  s.k = iv() ? k : 0;
  s.eqSlot.assign((size_t)neq + 1, 0);
  s.slotParm.clear();
  for (int32_t e = 0; e < neq; ++e) {
    for (int32_t t = 0; t < p->eqs[e].nDerivs; ++t) s.slotParm.push_back(p->eqs[e].derivs[t].parmIndex);
    s.eqSlot[(size_t)e + 1] = (int32_t)s.slotParm.size();
  }
  s.derivBase = derivBase;
  RowSumsTargets t;
  t.instruments = iv();
  t.full = kind == PassKind::Full;
  t.lowerOnly = lowerOnly;
  t.rr = rr.data();
  if (t.instruments) {
    t.zz = zz.data();
    t.zr = zr.data();
    t.zj = zj.data();
    t.jj = t.full && !jj.empty() ? jj.data() : nullptr;
  } else {
    if (sInvCols.size() != (size_t)neq || sInvNzAt.size() != (size_t)neq + 1) return;
    t.sInv = sInv.data();
    t.sInvCols = sInvCols.data();
    t.sInvNzAt = sInvNzAt.data();
    t.sInvNz = sInvNz.data();
    t.obj = &obj;
    t.g = g.data();
    t.H = H.data();
    t.stacked = stackedOn ? &stacked : nullptr;
  }
  const int32_t workers = RowSums::workersFor(cpus, RowSums::workPerRow(s, t), lastPassRows);
  if (workers > 0) rowSums.begin(s, t, workers);
}

void MethodRun::deferRow() {
  const RowSums::Row row = rowSums.next(w);
  std::copy(r.begin(), r.begin() + neq, row.r);
  if (row.z) std::copy(z.begin(), z.begin() + k, row.z);
  if (pass != PassKind::Full || !row.x) return;
  double* x = row.x;
  for (int32_t e = 0; e < neq; ++e) {
    const EqRecord& q = p->eqs[e];
    const double* J0 = J.data() + (size_t)e * np;
    for (int32_t t = 0; t < q.nDerivs; ++t) *x++ = J0[q.derivs[t].parmIndex];
  }
}

void MethodRun::stackedFold() {
  if (!stackedOn) return;
  stackedOn = false;
  stacked.fold(sInv.data(), H.data());
}

bool MethodRun::unitWeights() const {
  if (f->weightValue) return false;
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t c = 0; c < neq; ++c)
      if (sInv[(size_t)e * neq + c] != (e == c ? 1.0 : 0.0)) return false;
  return true;
}

void MethodRun::effectiveRow(int32_t e, double* out) const {
  if (!iv()) {
    std::fill(out, out + np, 0.0);
    const EqRecord& q = p->eqs[e];
    for (int32_t t = 0; t < q.nDerivs; ++t) out[q.derivs[t].parmIndex] = J[(size_t)e * np + q.derivs[t].parmIndex];
    return;
  }
  for (int32_t a = 0; a < np; ++a) {
    double s = 0;
    for (int32_t i = 0; i < k; ++i) s += z[(size_t)i] * B[((size_t)e * k + i) * np + a];
    out[a] = s;
  }
}

void MethodRun::findDerivRuns() {
  derivBase.assign((size_t)neq, -1);
  for (int32_t e = 0; e < neq; ++e) {
    const EqRecord& q = p->eqs[e];
    if (q.nDerivs <= 0) continue;
    const int32_t base = q.derivs[0].parmIndex;
    bool run = base >= 0 && base + q.nDerivs <= np;
    for (int32_t t = 1; run && t < q.nDerivs; ++t) run = q.derivs[t].parmIndex == base + t;
    if (run) derivBase[(size_t)e] = base;
  }
}

}  // namespace fitmethod
