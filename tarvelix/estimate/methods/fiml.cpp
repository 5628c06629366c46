// The per-observation arithmetic of full-information maximum likelihood.
//
// The estimator. For a square system of q equations in q endogenous
// variables y_t, with residuals r_t(b) and the Jacobian J_t = dr_t/dy_t'
// (the program's identities included), the normal likelihood with the
// covariance S concentrated out (S = R'R / n at b) gives the negative log
// likelihood
//
//     F(b) = n/2 log|S(b)| - sum_t log|det J_t| + n q (log(2 pi) + 1) / 2
//
// (`finishObjective`; weights add q log|w_t| to the Jacobian term). The
// gradient has two parts: tr(S^-1 dS/db) from the residuals'
// cross-products C and -sum_t tr(J_t^-1 dJ_t/db) from the log-Jacobian
// (`logJacGrad`). A simultaneous system's J_t depends on b, so least
// squares on r alone is biased; the Jacobian term is what makes the
// estimates consistent. Each factorization of J_t gives J_t^-1 and
// log|det J_t| at once (`factor`); a singular J_t makes the point
// unusable and the optimiser steps back. With variance (H.) equations,
// the equations with a variance model carry their own normal terms
// (1/2 (log h_t - log w_t + w_t r_t^2 / h_t) each), and the others keep
// their concentrated variance.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/missing.h"
#include "tarvelix/estimate/setup/fiml_system.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/estimate/methods/fiml.h"

#include <cmath>
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"

namespace {

constexpr double kHalfLog2PiPlusHalf = 1.4189385332046727;

// Inverse of a small dense symmetric positive matrix by Gauss-Jordan with
// partial pivoting; false when it is singular.
bool invertDense(std::vector<double>& a, int32_t n, std::vector<double>& inv) {
  inv.assign((size_t)n * n, 0.0);
  for (int32_t i = 0; i < n; ++i) inv[(size_t)i * n + i] = 1.0;
  for (int32_t c = 0; c < n; ++c) {
    int32_t p = c;
    for (int32_t r = c + 1; r < n; ++r)
      if (std::fabs(a[(size_t)r * n + c]) > std::fabs(a[(size_t)p * n + c])) p = r;
    const double piv = a[(size_t)p * n + c];
    if (!(std::fabs(piv) > 0) || notfinite(piv)) return false;
    if (p != c)
      for (int32_t k = 0; k < n; ++k) {
        std::swap(a[(size_t)p * n + k], a[(size_t)c * n + k]);
        std::swap(inv[(size_t)p * n + k], inv[(size_t)c * n + k]);
      }
    for (int32_t k = 0; k < n; ++k) {
      a[(size_t)c * n + k] /= piv;
      inv[(size_t)c * n + k] /= piv;
    }
    for (int32_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double m = a[(size_t)r * n + c];
      if (m == 0) continue;
      for (int32_t k = 0; k < n; ++k) {
        a[(size_t)r * n + k] -= m * a[(size_t)c * n + k];
        inv[(size_t)r * n + k] -= m * inv[(size_t)c * n + k];
      }
    }
  }
  a.swap(inv);
  return true;
}

bool invertDense(std::vector<double>& a, int32_t n) {
  std::vector<double> inv;
  return invertDense(a, n, inv);
}

}  // namespace

double fiml_fdstep(double x) {
  const double h = 1.110223024625157e-9 * x;
  return h == 0 ? 1.110223024625157e-9 : h;
}

FimlForms fiml_forms(char hessian, bool covCross, bool covGls, bool covFda, bool varEqs) {
  FimlForms f{(FimlForm)hessian, kFimlCross};
  if (f.iter != kFimlCross && f.iter != kFimlGls && f.iter != kFimlHessian) {
    f.iter = kFimlGls;
    if (!covCross && !covGls && !covFda) covCross = true;
  }
  if (!covCross && !covGls && !covFda) {
    covCross = f.iter == kFimlCross;
    covGls = f.iter == kFimlGls;
    covFda = f.iter == kFimlHessian;
  }
  // The GLS form needs a likelihood without variance equations.
  if (varEqs) {
    if (f.iter == kFimlGls) f.iter = kFimlCross;
    if (covGls) {
      covGls = false;
      covCross = true;
    }
  }
  f.cov = covCross ? kFimlCross : covGls ? kFimlGls : kFimlHessian;
  return f;
}

void FimlCalc::init(int32_t q, int32_t np, const std::vector<std::vector<int32_t>>& eqParms) {
  q_ = q;
  np_ = np;
  eqParms_ = eqParms;
  has_.assign((size_t)q * np, 0);
  for (int32_t e = 0; e < q && e < (int32_t)eqParms.size(); ++e)
    for (int32_t i : eqParms[(size_t)e])
      if (i >= 0 && i < np) has_[(size_t)e * np + i] = 1;
  grad.assign((size_t)np, 0.0);
  hess.assign((size_t)np * np, 0.0);
  C_.assign((size_t)np * q * q, 0.0);
  A_.assign((size_t)np * q * q, 0.0);
  Cs_ = C_;
  Abar_ = A_;
  gJ_.assign((size_t)np, 0.0);
  rr_.assign((size_t)q * q, 0.0);
  sInv.assign((size_t)q * q, 0.0);
  score_.assign((size_t)np, 0.0);
  z_.assign((size_t)np * q, 0.0);
}

void FimlCalc::begin(char kind) {
  kind_ = kind;
  singular = 0;
  seen_ = 0;
  if (kind == kFimlObjective) {
    keptJv_.clear();
    keptOk_.clear();
    keptSys_ = nullptr;
    std::fill(rr_.begin(), rr_.end(), 0.0);
    std::fill(C_.begin(), C_.end(), 0.0);
    std::fill(A_.begin(), A_.end(), 0.0);
    std::fill(gJ_.begin(), gJ_.end(), 0.0);
    sumLogJac = 0;
    objH_ = sumLogW_ = 0;
    std::fill(gradH_.begin(), gradH_.end(), 0.0);
  } else {
    std::fill(hess.begin(), hess.end(), 0.0);
  }
}

// J^-1 into Ji_ and log|det J|; false when J holds an unusable value or is singular.
bool FimlCalc::factor(const double* jv, const FimlSystem& sys, double* logAbsDet) {
  const int32_t q = q_;
  lu_.assign((size_t)q * q, 0.0);
  for (size_t k = 0; k < sys.cellRow.size(); ++k) {
    const double v = jv[k];
    if (notfinite(v) || std::fabs(v) > kSqrtMaxDouble) return false;
    lu_[(size_t)sys.cellRow[k] * q + sys.cellCol[k]] = v;
  }
  // LU with partial pivoting for the determinant, then the inverse.
  Jm_ = lu_;
  double logdet = 0;
  piv_.assign((size_t)q, 0);
  for (int32_t c = 0; c < q; ++c) {
    int32_t p = c;
    for (int32_t r = c + 1; r < q; ++r)
      if (std::fabs(lu_[(size_t)r * q + c]) > std::fabs(lu_[(size_t)p * q + c])) p = r;
    piv_[(size_t)c] = p;
    const double d = lu_[(size_t)p * q + c];
    if (!(std::fabs(d) > 1e-300)) return false;
    if (p != c)
      for (int32_t k = 0; k < q; ++k) std::swap(lu_[(size_t)p * q + k], lu_[(size_t)c * q + k]);
    logdet += std::log(std::fabs(d));
    for (int32_t r = c + 1; r < q; ++r) {
      const double m = lu_[(size_t)r * q + c] / d;
      lu_[(size_t)r * q + c] = m;
      if (m == 0) continue;
      for (int32_t k = c + 1; k < q; ++k) lu_[(size_t)r * q + k] -= m * lu_[(size_t)c * q + k];
    }
  }
  // A pivot far below the matrix's scale is a singular Jacobian.
  double scale = 0, small = INFINITY;
  for (int32_t k = 0; k < q * q; ++k) scale = std::max(scale, std::fabs(Jm_[(size_t)k]));
  for (int32_t c = 0; c < q; ++c) small = std::min(small, std::fabs(lu_[(size_t)c * q + c]));
  if (!(small > scale * 1e-13)) return false;
  Ji_ = Jm_;
  if (!invertDense(Ji_, q, inv_)) return false;
  *logAbsDet = logdet;
  return true;
}

void FimlCalc::keep(const FimlSystem& sys, const double* jv, bool ok) {
  const size_t nc = sys.cellRow.size();
  if (keptOk_.size() != seen_ || (keptSys_ && keptSys_ != &sys) || keptJv_.size() + nc > kKeptCells) return;
  keptSys_ = &sys;
  keptJv_.insert(keptJv_.end(), jv, jv + nc);
  keptOk_.push_back(ok ? 1 : 0);
}

bool FimlCalc::keptUsable(const FimlSystem& sys, const double* jv, bool* ok) {
  const size_t nc = sys.cellRow.size();
  if (keptSys_ != &sys || seen_ >= keptOk_.size() ||
      std::memcmp(keptJv_.data() + seen_ * nc, jv, nc * sizeof(double)) != 0)
    return false;
  *ok = keptOk_[seen_] != 0;
  return true;
}

bool FimlCalc::observe(const FimlSystem& sys, const double* r, const double* dr, const double* jv,
                       const double* d2v, double w) {
  const int32_t q = q_, np = np_;
  double logdet = 0;
  // The GLS form needs J only to know that the observation can be used;
  // the objective pass before it factored the same cells.
  bool ok = false;
  if (!(kind_ == kFimlGlsPass && keptUsable(sys, jv, &ok))) {
    ok = factor(jv, sys, &logdet);
    if (kind_ == kFimlObjective) keep(sys, jv, ok);
  }
  ++seen_;
  if (!ok) {
    ++singular;
    return false;
  }
  const size_t nd2 = sys.d2Parm.size();
  for (size_t k = 0; k < nd2; ++k)
    if (notfinite(d2v[k]) || std::fabs(d2v[k]) > kSqrtMaxDouble) return false;
  if (kind_ == kFimlObjective) {
    sumLogJac += logdet + (w != 1.0 ? q * std::log(std::fabs(w)) : 0.0);
    for (int32_t e = 0; e < q; ++e)
      for (int32_t c = 0; c < q; ++c) rr_[(size_t)e * q + c] += w * r[e] * r[c];
    for (int32_t e = 0; e < q; ++e)
      for (int32_t i : eqParms_[(size_t)e]) {
        const double d = w * dr[(size_t)e * np + i];
        if (d == 0) continue;
        double* Ci = C_.data() + ((size_t)i * q + e) * q;
        for (int32_t c = 0; c < q; ++c) Ci[c] += d * r[c];
      }
    for (size_t k = 0; k < nd2; ++k) {
      const int32_t a = sys.d2Row[k], b = sys.d2Col[k], i = sys.d2Parm[k];
      const double v = d2v[k];
      if (v == 0) continue;
      gJ_[(size_t)i] += Ji_[(size_t)b * q + a] * v;
      double* Ai = A_.data() + ((size_t)i * q + a) * q;
      const double* jrow = Ji_.data() + (size_t)b * q;
      for (int32_t m = 0; m < q; ++m) Ai[m] += v * jrow[m];
    }
    return true;
  }
  // u = S^-1 r.
  std::vector<double>& u = u_;
  u.assign((size_t)q, 0.0);
  for (int32_t e = 0; e < q; ++e) {
    double s = 0;
    for (int32_t c = 0; c < q; ++c) s += sInv[(size_t)e * q + c] * r[c];
    u[(size_t)e] = s;
  }
  if (kind_ == kFimlScoresPass) {
    // The score of the observation: the residual term, the log-Jacobian
    // term and the observation's share of the change of S.
    std::fill(score_.begin(), score_.end(), 0.0);
    for (int32_t e = 0; e < q; ++e)
      for (int32_t i : eqParms_[(size_t)e]) score_[(size_t)i] += w * dr[(size_t)e * np + i] * u[(size_t)e];
    for (size_t k = 0; k < nd2; ++k) {
      const int32_t a = sys.d2Row[k], b = sys.d2Col[k], i = sys.d2Parm[k];
      score_[(size_t)i] -= Ji_[(size_t)b * q + a] * d2v[k];
    }
    const double n = (double)std::max(nObj_, 1);
    for (int32_t i = 0; i < np; ++i) {
      const double* Ci = Cs_.data() + (size_t)i * q * q;
      double t = 0, uCu = 0;
      for (int32_t e = 0; e < q; ++e)
        for (int32_t c = 0; c < q; ++c) {
          const double x = Ci[(size_t)e * q + c];
          if (x == 0) continue;
          t += sInv[(size_t)c * q + e] * x;
          uCu += u[(size_t)e] * x * u[(size_t)c];
        }
      score_[(size_t)i] += (t - w * uCu) / n;
    }
    for (int32_t i = 0; i < np; ++i)
      for (int32_t j = 0; j < np; ++j) hess[(size_t)i * np + j] += score_[(size_t)i] * score_[(size_t)j];
    return true;
  }
  // kFimlGlsPass: z_i = dr_i - Abar_i r on the equations that use parameter i.
  for (int32_t i = 0; i < np; ++i) {
    const double* Ai = Abar_.data() + (size_t)i * q * q;
    double* zi = z_.data() + (size_t)i * q;
    for (int32_t e = 0; e < q; ++e) {
      if (!has_[(size_t)e * np + i]) {
        zi[e] = 0;
        continue;
      }
      double s = 0;
      for (int32_t c = 0; c < q; ++c) s += Ai[(size_t)e * q + c] * r[c];
      zi[e] = dr[(size_t)e * np + i] - s;
    }
  }
  std::vector<double>& sz = sz_;
  sz.assign((size_t)q, 0.0);
  for (int32_t j = 0; j < np; ++j) {
    const double* zj = z_.data() + (size_t)j * q;
    for (int32_t e = 0; e < q; ++e) {
      double s = 0;
      for (int32_t c = 0; c < q; ++c) s += sInv[(size_t)e * q + c] * zj[c];
      sz[(size_t)e] = s;
    }
    for (int32_t i = 0; i < np; ++i) {
      const double* zi = z_.data() + (size_t)i * q;
      double s = 0;
      for (int32_t e = 0; e < q; ++e) s += zi[e] * sz[(size_t)e];
      hess[(size_t)i * np + j] += w * s;
    }
  }
  return true;
}

void FimlCalc::initVariance(const std::vector<uint8_t>& hasH) {
  var_ = true;
  hasH_ = hasH;
  hasH_.resize((size_t)q_, 0);
  gradH_.assign((size_t)np_, 0.0);
  gl_.assign((size_t)np_, 0.0);
  sConc_.assign((size_t)q_, 1.0);
  objH_ = sumLogW_ = 0;
}

// out = -sum_k tr(J^-1 dJ/dtheta_k) per parameter, the gradient of -log|det J|
// (J^-1 already in Ji_); false when a derivative of J is unusable.
bool FimlCalc::logJacGrad(const FimlSystem& sys, const double* d2v, std::vector<double>& out) {
  const int32_t q = q_;
  std::fill(out.begin(), out.end(), 0.0);
  for (size_t k = 0; k < sys.d2Parm.size(); ++k) {
    const double v = d2v[k];
    if (notfinite(v) || std::fabs(v) > kSqrtMaxDouble) return false;
    out[(size_t)sys.d2Parm[k]] -= Ji_[(size_t)sys.d2Col[k] * q + sys.d2Row[k]] * v;
  }
  return true;
}

bool FimlCalc::logJacobian(const FimlSystem& sys, const double* jv, const double* d2v, double* logDet,
                           std::vector<double>& grad) {
  grad.assign((size_t)np_, 0.0);
  if (!factor(jv, sys, logDet)) {
    ++singular;
    return false;
  }
  if (!logJacGrad(sys, d2v, grad)) return false;
  for (double& v : grad) v = -v;
  return true;
}

bool FimlCalc::observeVar(const FimlSystem& sys, const double* r, const double* dr, const double* jv,
                          const double* d2v, const double* h, const double* dh, double w) {
  // Residuals and variances beyond the cube root of the largest double, or
  // variances below its reciprocal, are never logged or divided by.
  const int32_t q = q_, np = np_;
  double logdet = 0;
  if (!factor(jv, sys, &logdet)) {
    ++singular;
    return false;
  }
  if (!logJacGrad(sys, d2v, gl_)) return false;
  for (int32_t e = 0; e < q; ++e) {
    if (!(std::fabs(r[e]) <= kCbrtMaxDouble)) return false;
    if (hasH_[(size_t)e] && !(h[e] >= kCbrtMinNormalX1000 && h[e] <= kCbrtMaxDouble)) return false;
  }
  const double lw = std::log(w);
  auto var = [&](int32_t e) { return hasH_[(size_t)e] ? h[e] : sConc_[(size_t)e]; };
  if (kind_ == kFimlObjective) {
    sumLogJac += logdet;
    sumLogW_ += lw;
    for (int32_t i = 0; i < np; ++i) gJ_[(size_t)i] -= gl_[(size_t)i];
    for (int32_t e = 0; e < q; ++e) {
      const double* dre = dr + (size_t)e * np;
      if (!hasH_[(size_t)e]) {
        rr_[(size_t)e * q + e] += w * r[e] * r[e];
        for (int32_t i : eqParms_[(size_t)e]) C_[((size_t)i * q + e) * q + e] += w * dre[i] * r[e];
        continue;
      }
      const double v = h[e], wr2 = w * r[e] * r[e];
      objH_ += 0.5 * (std::log(v) - lw + wr2 / v) + (kHalfLog2PiPlusHalf - 0.5);
      const double* dhe = dh + (size_t)e * np;
      const double a = 0.5 * (1.0 / v - wr2 / (v * v)), b = w * r[e] / v;
      for (int32_t i = 0; i < np; ++i) gradH_[(size_t)i] += dhe[i] * a + dre[i] * b;
    }
    return true;
  }
  if (kind_ == kFimlScoresPass) {
    // The observation's score, with its share of the change of the
    // concentrated variances.
    score_ = gl_;
    const double n = (double)std::max(nObj_, 1);
    for (int32_t e = 0; e < q; ++e) {
      const double* dre = dr + (size_t)e * np;
      const double v = var(e), wr2 = w * r[e] * r[e];
      const double a = 0.5 * (1.0 / v - wr2 / (v * v)), b = w * r[e] / v;
      for (int32_t i = 0; i < np; ++i) {
        double s = dre[i] * b;
        if (hasH_[(size_t)e]) s += dh[(size_t)e * np + i] * a;
        else s += 2.0 * a * Cs_[((size_t)i * q + e) * q + e] / n;
        score_[(size_t)i] += s;
      }
    }
    for (int32_t i = 0; i < np; ++i)
      for (int32_t j = 0; j < np; ++j) hess[(size_t)i * np + j] += score_[(size_t)i] * score_[(size_t)j];
    return true;
  }
  // kFimlVarPass: the log-Jacobian gradient joins the first equation's mean part.
  score_ = gl_;
  for (int32_t e = 0; e < q; ++e) {
    const double* dre = dr + (size_t)e * np;
    const double s = std::sqrt(w / var(e));
    for (int32_t i = 0; i < np; ++i) score_[(size_t)i] += dre[i] * s;
    for (int32_t i = 0; i < np; ++i) {
      if (score_[(size_t)i] == 0) continue;
      for (int32_t j = 0; j < np; ++j) hess[(size_t)i * np + j] += score_[(size_t)i] * score_[(size_t)j];
    }
    std::fill(score_.begin(), score_.end(), 0.0);
  }
  for (int32_t e = 0; e < q; ++e) {
    if (!hasH_[(size_t)e]) continue;
    const double* dre = dr + (size_t)e * np;
    const double* dhe = dh + (size_t)e * np;
    const double a = 1.0 / h[e];
    const double c = a * a * (a * w * r[e] * r[e] - 0.5);
    const double x = -w * r[e] * a * a;
    // The residual/variance cross term is symmetric in the two parameters.
    for (int32_t i = 0; i < np; ++i)
      for (int32_t j = 0; j < np; ++j)
        hess[(size_t)i * np + j] += c * dhe[i] * dhe[j] + x * (dhe[i] * dre[j] + dhe[j] * dre[i]);
  }
  return true;
}

bool FimlCalc::finishObjective(int32_t n) {
  const int32_t q = q_, np = np_;
  nObj_ = n;
  std::fill(grad.begin(), grad.end(), 0.0);
  if (var_) {
    if (n <= 0) {
      objective = kMissing;
      return false;
    }
    objective = objH_ - sumLogJac;
    for (int32_t i = 0; i < np; ++i) grad[(size_t)i] = gradH_[(size_t)i] - gJ_[(size_t)i];
    for (int32_t e = 0; e < q; ++e) {
      if (hasH_[(size_t)e]) continue;
      const double s = rr_[(size_t)e * q + e] / n;
      if (!(s > 0) || notfinite(s)) {
        objective = kMissing;
        return false;
      }
      sConc_[(size_t)e] = s;
      objective += 0.5 * n * (std::log(s) + 1.0) + n * (kHalfLog2PiPlusHalf - 0.5) - 0.5 * sumLogW_;
      for (int32_t i = 0; i < np; ++i) grad[(size_t)i] += C_[((size_t)i * q + e) * q + e] / s;
    }
    Cs_ = C_;
    return true;
  }
  if (n <= 0) {
    objective = q * kHalfLog2PiPlusHalf - sumLogJac;
    return false;
  }
  std::vector<double> S((size_t)q * q);
  for (int32_t k = 0; k < q * q; ++k) S[(size_t)k] = rr_[(size_t)k] / n;
  // log det S through a Cholesky factor.
  double logdetS = 0;
  {
    std::vector<double> L((size_t)q * q, 0.0);
    for (int32_t i = 0; i < q; ++i)
      for (int32_t j = 0; j <= i; ++j) {
        double s = S[(size_t)i * q + j];
        for (int32_t k = 0; k < j; ++k) s -= L[(size_t)i * q + k] * L[(size_t)j * q + k];
        if (i == j) {
          if (!(s > 0)) {
            objective = kMissing;
            return false;
          }
          L[(size_t)i * q + i] = std::sqrt(s);
          logdetS += 2 * std::log(L[(size_t)i * q + i]);
        } else {
          L[(size_t)i * q + j] = s / L[(size_t)j * q + j];
        }
      }
  }
  sInv = S;
  if (!invertDense(sInv, q, inv_)) {
    objective = kMissing;
    return false;
  }
  objective = 0.5 * n * logdetS - sumLogJac + (double)n * q * kHalfLog2PiPlusHalf;
  for (int32_t i = 0; i < np; ++i) {
    const double* Ci = C_.data() + (size_t)i * q * q;
    double g = 0;
    for (int32_t e = 0; e < q; ++e)
      for (int32_t c = 0; c < q; ++c) g += sInv[(size_t)e * q + c] * Ci[(size_t)e * q + c];
    grad[(size_t)i] = g - gJ_[(size_t)i];
  }
  Cs_ = C_;
  for (size_t k = 0; k < A_.size(); ++k) Abar_[k] = A_[k] / n;
  return true;
}

void FimlReduce::init(const FimlSystem& sys, const std::vector<int32_t>& d2Parm, int32_t np) {
  const int32_t q = sys.q, n = q + (int32_t)sys.identUsed.size();
  q_ = q;
  np_ = np;
  m_ = 0;
  pos_.assign((size_t)n, -1);
  inId_.assign((size_t)n, 0);
  for (int32_t i = 0; i < q; ++i) pos_[(size_t)i] = i;
  for (int32_t i = q; i < n; ++i)
    if (sys.identUsed[(size_t)(i - q)]) {
      pos_[(size_t)i] = m_++;
      inId_[(size_t)i] = 1;
    }
  cellRow_ = sys.cellRow;
  cellCol_ = sys.cellCol;
  d2Row_ = sys.d2Row;
  d2Col_ = sys.d2Col;
  d2Parm_ = d2Parm;
  // The view: every cell of the q x q Jacobian, and per parameter that
  // some used cell depends on, one derivative entry per cell.
  view = FimlSystem();
  view.q = q;
  for (int32_t r = 0; r < q; ++r)
    for (int32_t c = 0; c < q; ++c) {
      view.cellRow.push_back(r);
      view.cellCol.push_back(c);
    }
  parmSlot_.assign((size_t)np, -1);
  int32_t slots = 0;
  for (size_t k = 0; k < d2Parm_.size(); ++k) {
    const int32_t i = d2Parm_[k];
    if (i < 0 || i >= np || pos_[(size_t)d2Row_[k]] < 0 || pos_[(size_t)d2Col_[k]] < 0 || parmSlot_[(size_t)i] >= 0)
      continue;
    parmSlot_[(size_t)i] = slots++;
    for (int32_t r = 0; r < q; ++r)
      for (int32_t c = 0; c < q; ++c) {
        view.d2Row.push_back(r);
        view.d2Col.push_back(c);
        view.d2Parm.push_back(i);
      }
  }
  const size_t qq = (size_t)q * q, qm = (size_t)q * m_, mm = (size_t)m_ * m_;
  A_.assign(qq, 0.0);
  B_.assign(qm, 0.0);
  C_.assign(qm, 0.0);
  D_.assign(mm, 0.0);
  X_.assign(qm, 0.0);
  dA_.assign(qq * slots, 0.0);
  dB_.assign(qm * slots, 0.0);
  dC_.assign(qm * slots, 0.0);
  dD_.assign(mm * slots, 0.0);
  Y_.assign(qm, 0.0);
}

bool FimlReduce::reduce(const double* jv, const double* d2v, std::vector<double>& jOut, std::vector<double>& d2Out) {
  const int32_t q = q_, m = m_;
  const size_t qq = (size_t)q * q, qm = (size_t)q * m, mm = (size_t)m * m;
  std::fill(A_.begin(), A_.end(), 0.0);
  std::fill(B_.begin(), B_.end(), 0.0);
  std::fill(C_.begin(), C_.end(), 0.0);
  std::fill(D_.begin(), D_.end(), 0.0);
  std::fill(dA_.begin(), dA_.end(), 0.0);
  std::fill(dB_.begin(), dB_.end(), 0.0);
  std::fill(dC_.begin(), dC_.end(), 0.0);
  std::fill(dD_.begin(), dD_.end(), 0.0);
  // Sorts a system cell into its block: A (q x q), B (q x m), C (m x q), D (m x m).
  auto place = [&](int32_t row, int32_t col, double* a, double* b, double* c, double* d) -> double* {
    const int32_t pr = pos_[(size_t)row], pc = pos_[(size_t)col];
    if (pr < 0 || pc < 0) return nullptr;
    const bool ir = inId_[(size_t)row], ic = inId_[(size_t)col];
    if (!ir && !ic) return a + (size_t)pr * q + pc;
    if (!ir) return b + (size_t)pr * m + pc;
    if (!ic) return c + (size_t)pr * q + pc;
    return d + (size_t)pr * m + pc;
  };
  for (size_t k = 0; k < cellRow_.size(); ++k) {
    const double v = jv[k];
    double* at = place(cellRow_[k], cellCol_[k], A_.data(), B_.data(), C_.data(), D_.data());
    if (!at) continue;
    if (notfinite(v) || std::fabs(v) > kSqrtMaxDouble) return false;
    *at = v;
  }
  for (size_t k = 0; k < d2Row_.size(); ++k) {
    const int32_t i = d2Parm_[k];
    if (i < 0 || i >= np_ || parmSlot_[(size_t)i] < 0) continue;
    const size_t s = (size_t)parmSlot_[(size_t)i];
    double* at = place(d2Row_[k], d2Col_[k], dA_.data() + s * qq, dB_.data() + s * qm, dC_.data() + s * qm,
                       dD_.data() + s * mm);
    if (!at) continue;
    if (notfinite(d2v[k]) || std::fabs(d2v[k]) > kSqrtMaxDouble) return false;
    *at = d2v[k];
  }
  // X = D^-1 C.
  std::vector<double> Di = D_;
  if (!invertDense(Di, m)) return false;
  auto mul = [](const double* a, const double* b, double* out, int32_t r, int32_t k, int32_t c) {
    for (int32_t i = 0; i < r; ++i)
      for (int32_t j = 0; j < c; ++j) {
        double s = 0;
        for (int32_t t = 0; t < k; ++t) s += a[(size_t)i * k + t] * b[(size_t)t * c + j];
        out[(size_t)i * c + j] = s;
      }
  };
  mul(Di.data(), C_.data(), X_.data(), m, m, q);
  std::vector<double> t1(qq), t2(qm);
  mul(B_.data(), X_.data(), t1.data(), q, m, q);
  jOut.resize(qq);
  for (size_t k = 0; k < qq; ++k) jOut[k] = A_[k] - t1[k];
  // Per parameter slot: dJ = dA - dB X - B D^-1 (dC - dD X).
  const size_t slots = parmSlot_.empty() ? 0 : dA_.size() / std::max<size_t>(qq, 1);
  d2Out.resize(slots * qq);
  for (size_t s = 0; s < slots; ++s) {
    const double *dA = dA_.data() + s * qq, *dB = dB_.data() + s * qm, *dC = dC_.data() + s * qm,
                 *dD = dD_.data() + s * mm;
    mul(dD, X_.data(), t2.data(), m, m, q);
    for (size_t k = 0; k < qm; ++k) t2[k] = dC[k] - t2[k];
    mul(Di.data(), t2.data(), Y_.data(), m, m, q);
    std::vector<double> u(qq), v(qq);
    mul(dB, X_.data(), u.data(), q, m, q);
    mul(B_.data(), Y_.data(), v.data(), q, m, q);
    for (size_t k = 0; k < qq; ++k) d2Out[s * qq + k] = dA[k] - u[k] - v[k];
  }
  return true;
}

namespace fitmethod {

FimlState& fimlState(MethodRun& E) { return static_cast<FimlState&>(E.stateOf(kFiml)); }

bool fimlBind(MethodRun& E) {
  FimlState& F = fimlState(E);
  const int32_t neq = E.neq, np = E.np;
  const FitProblem* p = E.p;
  const FimlSystem* s = E.f->fiml;
  if (!s || s->q != neq) return false;
  F.objKept = false;
  F.fsys.q = s->q;
  F.fsys.cellRow = s->cellRow;
  F.fsys.cellCol = s->cellCol;
  F.jCells.clear();
  for (int32_t k = 0; k < s->jac.cells.count; ++k) F.jCells.push_back(s->jac.cells.items[k]->value);
  F.fsys.d2Row.clear();
  F.fsys.d2Col.clear();
  F.fsys.d2Parm.clear();
  F.d2Cells.clear();
  for (size_t k = 0; k < s->d2Parm.size(); ++k) {
    const SymbolRecord* ps = s->d2ParmSym[(size_t)s->d2Parm[k]];
    int32_t j = 0;
    while (j < np && p->parms.items[j] != ps) ++j;
    if (j == np) continue;
    F.fsys.d2Row.push_back(s->d2Row[k]);
    F.fsys.d2Col.push_back(s->d2Col[k]);
    F.fsys.d2Parm.push_back(j);
    F.d2Cells.push_back(s->d2Sym[k]->value);
  }
  F.jv.assign(F.jCells.size(), 0.0);
  F.d2v.assign(F.d2Cells.size(), 0.0);
  // With identities the cells are the whole system's; each observation
  // reduces them to the estimated equations' Jacobian.
  FimlSystem whole;
  whole.q = s->q;
  whole.identUsed = s->identUsed;
  whole.cellRow = F.fsys.cellRow;
  whole.cellCol = F.fsys.cellCol;
  whole.d2Row = F.fsys.d2Row;
  whole.d2Col = F.fsys.d2Col;
  F.reduce.init(whole, F.fsys.d2Parm, np);
  if (F.reduce.on()) {
    F.fsys = F.reduce.view;
    F.jWhole.assign(F.jCells.size(), 0.0);
    F.d2Whole.assign(F.d2Cells.size(), 0.0);
  }
  std::vector<std::vector<int32_t>> eqParms((size_t)neq);
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t t = 0; t < p->eqs[e].nDerivs; ++t) eqParms[(size_t)e].push_back(p->eqs[e].derivs[t].parmIndex);
  F.fc.init(neq, np, eqParms);
  F.fimlVar = s->hasVar;
  F.hCells.clear();
  F.dhCells.clear();
  F.dhEq.clear();
  F.dhParm.clear();
  if (F.fimlVar) {
    std::vector<uint8_t> hasH((size_t)neq, 0);
    F.hCells = s->hValue;
    for (int32_t e = 0; e < neq; ++e) hasH[(size_t)e] = F.hCells[(size_t)e] != nullptr;
    for (size_t k = 0; k < s->hCellEq.size(); ++k) {
      int32_t j = 0;
      while (j < np && p->parms.items[j] != s->hCellParm[k]) ++j;
      if (j == np || s->hCellEq[k] < 0) continue;
      F.dhEq.push_back(s->hCellEq[k]);
      F.dhParm.push_back(j);
      F.dhCells.push_back(s->hPat.cells.items[k]->value);
    }
    F.hv.assign((size_t)neq, 1.0);
    F.dhv.assign((size_t)neq * np, 0.0);
    F.fc.initVariance(hasH);
  }
  return true;
}

bool systemRow(MethodRun& E) {
  FimlState& F = fimlState(E);
  if (F.reduce.on()) {
    for (size_t k = 0; k < F.jCells.size(); ++k) F.jWhole[k] = *F.jCells[k];
    for (size_t k = 0; k < F.d2Cells.size(); ++k) F.d2Whole[k] = *F.d2Cells[k];
    if (!F.reduce.reduce(F.jWhole.data(), F.d2Whole.data(), F.jv, F.d2v)) {
      // The identities cannot be solved for their variables here: a
      // singular Jacobian of the system.
      ++F.fc.singular;
      singularNote(E, F.fc.singular - 1);
      return false;
    }
  } else {
    for (size_t k = 0; k < F.jCells.size(); ++k) F.jv[k] = *F.jCells[k];
    for (size_t k = 0; k < F.d2Cells.size(); ++k) F.d2v[k] = *F.d2Cells[k];
  }
  if (!F.fimlVar) return true;
  const int32_t neq = E.neq, np = E.np;
  for (int32_t e = 0; e < neq; ++e) F.hv[(size_t)e] = F.hCells[(size_t)e] ? *F.hCells[(size_t)e] : 1.0;
  std::fill(F.dhv.begin(), F.dhv.end(), 0.0);
  for (size_t k = 0; k < F.dhCells.size(); ++k) {
    const double d = *F.dhCells[k];
    if (notfinite(d)) return false;
    F.dhv[(size_t)F.dhEq[k] * np + F.dhParm[k]] += d;
  }
  return true;
}

void singularNote(MethodRun& E, int32_t before) {
  FimlState& F = fimlState(E);
  if (F.fc.singular > before && F.singularNotes < 2) {
    ++F.singularNotes;
    qzMsgPut(kDomain, msg235::kSingularJacobianObservationNotUsed, {MsgArg::I(E.nobs + 1)});
  }
}

bool fimlRow(MethodRun& E) {
  if (!systemRow(E)) return false;
  FimlState& F = fimlState(E);
  const int32_t before = F.fc.singular;
  if (F.fimlVar) {
    if (F.fc.observeVar(F.fsys, E.r.data(), E.J.data(), F.jv.data(), F.d2v.data(), F.hv.data(), F.dhv.data(), E.w))
      return true;
  } else if (F.fc.observe(F.fsys, E.r.data(), E.J.data(), F.jv.data(), F.d2v.data(), E.w)) {
    return true;
  }
  singularNote(E, before);
  return false;
}

namespace {

// What an objective pass starting now takes in: the parameters and the
// fit's counters that the program's special variables show.
void passInputs(const MethodRun& E, std::vector<double>& out) {
  out.resize((size_t)E.np + 3);
  for (int32_t j = 0; j < E.np; ++j) out[(size_t)j] = *E.p->parmRecs[j].value;
  out[(size_t)E.np] = E.f->head.iteration;
  out[(size_t)E.np + 1] = E.f->head.nused;
  out[(size_t)E.np + 2] = E.f->head.nmiss;
}

// Bit for bit: a parameter of -0 is not one of +0 to the program.
bool sameInputs(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A pass that may write to the log per observation (the iteration
// details) is never left out.
bool passNotes(const MethodRun& E) {
  const StmtOptions* o = E.run->opts;
  return !o || o->itPrint || o->itDetails || o->printAll || E.run->ps->print.printDetails;
}

}  // namespace

void fimlPass(MethodRun& E, FimlPassKind k) {
  FimlState& F = fimlState(E);
  const int32_t neq = E.neq;
  F.fimlSub = k;
  if (k == kFimlObjective) {
    F.objKept = false;
    passInputs(E, F.objAt);
  }
  E.fullPassBegin();
  F.fc.begin(k);
  modpass_run(E.run, PassLetter::Cross, MethodRun::onPassRow);
  E.errors = E.run->ds->pass.obsWithErrors;
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t c = 0; c < e; ++c) E.rr[(size_t)c * neq + e] = E.rr[(size_t)e * neq + c];
  E.f->head.nused = E.nobs;
  if (k == kFimlObjective) {
    const bool ok = F.fc.finishObjective(E.nobs);
    E.obj = F.fc.objective;
    E.g = F.fc.grad;
    // Variance equations and the variance stage have inputs of their own.
    F.objKept = ok && E.nobs > 0 && E.errors == 0 && F.fc.singular == 0 && !F.fimlVar && !E.varModels &&
                !E.run->ps->stop && !passNotes(E);
    F.objNobs = E.nobs;
  } else {
    E.H = F.fc.hess;
  }
}

void fimlRun(MethodRun& E, bool full) {
  FimlState& F = fimlState(E);
  std::vector<double> now;
  if (full && F.objKept) passInputs(E, now);
  if (full && F.objKept && sameInputs(now, F.objAt)) {
    // The last objective pass was at these inputs and its sums are still
    // in fc: the pass would give them again.
    E.obj = F.fc.objective;
    E.g = F.fc.grad;
    E.nobs = F.objNobs;
    E.f->head.nused = F.objNobs;
  } else {
    fimlPass(E, kFimlObjective);
  }
  if (!full || E.nobs <= 0) return;
  if (F.fimlForm == kFimlCross || F.fimlForm == kFimlGls) {
    const int32_t np = E.np;
    const double o0 = E.obj;
    const std::vector<double> g0 = E.g;
    // The GLS form, or the scores' cross-products (with variance
    // equations in the iterations, the form of the mean and variance parts).
    const FimlPassKind k = F.fimlForm == kFimlGls          ? kFimlGlsPass
                           : F.fimlVar && !F.fimlScores ? kFimlVarPass
                                                        : kFimlScoresPass;
    fimlPass(E, k);
    E.obj = o0;
    E.g = g0;
    std::vector<double>& H = E.H;
    for (int32_t a = 0; a < np; ++a)
      for (int32_t b = 0; b < a; ++b) {
        const double s = 0.5 * (H[(size_t)a * np + b] + H[(size_t)b * np + a]);
        H[(size_t)a * np + b] = H[(size_t)b * np + a] = s;
      }
    return;
  }
  E.fdHessian();
}

void MethodRun::gradPass() { m->family->pass(*this, PassKind::Objective); }

void MethodRun::fdHessian() {
  const std::vector<double> g0 = g;
  std::vector<double> x((size_t)np), Hd((size_t)np * np, 0.0);
  for (int32_t j = 0; j < np; ++j) x[(size_t)j] = *p->parmRecs[j].value;
  for (int32_t i = 0; i < np; ++i) {
    const double h = fiml_fdstep(x[(size_t)i]);
    *p->parmRecs[i].value = x[(size_t)i] + h;
    gradPass();
    *p->parmRecs[i].value = x[(size_t)i];
    for (int32_t j = 0; j < np; ++j) {
      const double d = (g[(size_t)j] - g0[(size_t)j]) / h;
      if (j == i) Hd[(size_t)i * np + i] = d;
      else {
        Hd[(size_t)i * np + j] += 0.5 * d;
        Hd[(size_t)j * np + i] += 0.5 * d;
      }
    }
  }
  gradPass();
  H = Hd;
}

int32_t fimlConfirm(OptState* o) {
  MethodRun* E = MethodRun::of(o);
  FimlState& F = fimlState(*E);
  if (F.fimlForm == kFimlHessian) return 1;
  const FimlForm form = F.fimlForm;
  F.fimlForm = kFimlHessian;
  E->cacheValid = false;
  if (MethodRun::hessFn(o) != 0 || MethodRun::gradFn(o) != 0) {
    F.fimlForm = form;
    E->cacheValid = false;
    return 1;
  }
  return MethodRun::withinCriterion(o);
}

}  // namespace fitmethod
