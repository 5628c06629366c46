// The likelihood of the t error model: its objective, gradient and the
// two passes of one evaluation are written out in t_likelihood.h. R, the
// correlation of the normalised residuals, is a function of the
// parameters, so its change with them enters the gradient through the
// start pass's cross-products of the residuals with their derivatives.
#include "tarvelix/estimate/methods/t_likelihood.h"

#include <algorithm>
#include <cmath>

#include "tarvelix/frame/numcheck.h"
#include "tarvelix/prob/digamma.h"
#include "tarvelix/frame/machine.h"

namespace {

constexpr double kLogPi = 1.1447298858494002;

}  // namespace

// Sizes the buffers that both passes index by g_ and np_, so it has to run before either pass. C_
// holds one g x g block per parameter; entry (a, b) of block i sums de_a/dtheta_i * e_b over the
// start pass.
void TLikeCalc::init(int32_t g, int32_t np, int32_t dfIndex) {
  g_ = g;
  np_ = np;
  df_ = dfIndex;
  grad.assign((size_t)np, 0.0);
  S_.assign((size_t)g * g, 0.0);
  C_.assign((size_t)np * g * g, 0.0);
  R.assign((size_t)g * g, 0.0);
  Rinv_ = R;
  V_ = R;
  sd_.assign((size_t)g, 0.0);
  e_.assign((size_t)g, 0.0);
  v_ = e_;
  de_.assign((size_t)g * np, 0.0);
}

// Fills e_ and de_ for one observation, by the product rule on e = r sqrt(w / h). With r = 3, h =
// 4, w = 1, dr = 1 and dh = 2, s is 0.5, e is 1.5 and the derivative is 0.5 - 0.375 = 0.125. A
// false return can leave de_ partly written, so callers return before adding anything to their
// sums.
bool TLikeCalc::normalised(const double* r, const double* dr, const double* h, const double* dh, double w) {
  if (!(w > 0) || notfinite(w)) return false;
  // The comparisons are negated so that a NaN fails them too, and every equation is checked before
  // the first division by h.
  for (int32_t a = 0; a < g_; ++a)
    if (!(std::fabs(r[a]) <= kCbrtMaxDouble) || !(h[a] >= kCbrtMinNormalX1000 && h[a] <= kCbrtMaxDouble)) return false;
  for (int32_t a = 0; a < g_; ++a) {
    const double s = std::sqrt(w / h[a]);
    const double e = r[a] * s;
    e_[(size_t)a] = e;
    const double* dra = dr + (size_t)a * np_;
    const double* dha = dh + (size_t)a * np_;
    double* out = de_.data() + (size_t)a * np_;
    for (int32_t i = 0; i < np_; ++i) {
      if (notfinite(dra[i]) || notfinite(dha[i])) return false;
      out[i] = s * dra[i] - 0.5 * e * dha[i] / h[a];
    }
  }
  return true;
}

void TLikeCalc::beginStart() {
  std::fill(S_.begin(), S_.end(), 0.0);
  std::fill(C_.begin(), C_.end(), 0.0);
  nStart_ = 0;
}

// A rejected observation leaves S_, C_ and nStart_ as they were.
bool TLikeCalc::observeStart(const double* r, const double* dr, const double* h, const double* dh, double w) {
  if (!normalised(r, dr, h, dh, w)) return false;
  const int32_t g = g_;
  for (int32_t a = 0; a < g; ++a)
    for (int32_t b = 0; b < g; ++b) S_[(size_t)a * g + b] += e_[(size_t)a] * e_[(size_t)b];
  for (int32_t a = 0; a < g; ++a)
    for (int32_t i = 0; i < np_; ++i) {
      const double d = de_[(size_t)a * np_ + i];
      if (d == 0) continue;
      double* Ci = C_.data() + ((size_t)i * g + a) * g;
      for (int32_t b = 0; b < g; ++b) Ci[b] += d * e_[(size_t)b];
    }
  ++nStart_;
  return true;
}

// S_ is not divided by the number of observations, because that factor cancels in R: S = [4 2; 2
// 9] gives sd 2 and 3 and a correlation of 2/6 = 1/3.
bool TLikeCalc::finishStart() {
  const int32_t g = g_;
  if (nStart_ <= 0) return false;
  for (int32_t a = 0; a < g; ++a) {
    const double s = S_[(size_t)a * g + a];
    if (!(s > 0) || notfinite(s)) return false;
    sd_[(size_t)a] = std::sqrt(s);
  }
  for (int32_t a = 0; a < g; ++a)
    for (int32_t b = 0; b < g; ++b)
      R[(size_t)a * g + b] = a == b ? 1.0 : S_[(size_t)a * g + b] / (sd_[(size_t)a] * sd_[(size_t)b]);
  // Cholesky factor of R for its log determinant, then its inverse.
  std::vector<double> L((size_t)g * g, 0.0);
  logDetR = 0;
  for (int32_t i = 0; i < g; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      double s = R[(size_t)i * g + j];
      for (int32_t k = 0; k < j; ++k) s -= L[(size_t)i * g + k] * L[(size_t)j * g + k];
      if (i == j) {
        // R has a unit diagonal, so this pivot is the share of equation i's variation that the
        // earlier equations do not explain. Near zero means collinear residuals, and the negated
        // test also stops a NaN before the square root.
        if (!(s > 1e-13)) return false;
        L[(size_t)i * g + i] = std::sqrt(s);
        logDetR += 2 * std::log(L[(size_t)i * g + i]);
      } else {
        L[(size_t)i * g + j] = s / L[(size_t)j * g + j];
      }
    }
  // R^-1 = L'^-1 L^-1, column by column.
  std::vector<double> x((size_t)g);
  for (int32_t c = 0; c < g; ++c) {
    for (int32_t i = 0; i < g; ++i) {
      double s = i == c ? 1.0 : 0.0;
      for (int32_t k = 0; k < i; ++k) s -= L[(size_t)i * g + k] * x[(size_t)k];
      x[(size_t)i] = s / L[(size_t)i * g + i];
    }
    // Back substitution overwrites x in place. Going downward, the entries above index i are
    // already final when they are read.
    for (int32_t i = g - 1; i >= 0; --i) {
      double s = x[(size_t)i];
      for (int32_t k = i + 1; k < g; ++k) s -= L[(size_t)k * g + i] * x[(size_t)k];
      x[(size_t)i] = s / L[(size_t)i * g + i];
    }
    for (int32_t i = 0; i < g; ++i) Rinv_[(size_t)i * g + c] = x[(size_t)i];
  }
  return true;
}

// Resets only the main pass's sums. R, Rinv_, sd_ and C_ must survive from the start pass, since
// observeMain and finishMain read them.
void TLikeCalc::beginMain(double nu) {
  nu_ = nu;
  std::fill(grad.begin(), grad.end(), 0.0);
  std::fill(V_.begin(), V_.end(), 0.0);
  sumLogA_ = sumQA_ = direct_ = 0;
  nMain_ = 0;
}

bool TLikeCalc::observeMain(const double* r, const double* dr, const double* h, const double* dh, double w,
                            double logDetJ, const double* gradLogDetJ) {
  if (!(nu_ > 0) || !normalised(r, dr, h, dh, w)) return false;
  const int32_t g = g_;
  double q = 0;
  for (int32_t a = 0; a < g; ++a) {
    double s = 0;
    for (int32_t b = 0; b < g; ++b) s += Rinv_[(size_t)a * g + b] * e_[(size_t)b];
    v_[(size_t)a] = s;
    q += e_[(size_t)a] * s;
  }
  const double A = 1 + q / nu_;
  if (!(A > 0) || notfinite(A)) return false;
  // Twice the derivative of (nu + g)/2 log(1 + q/nu) in q, which acts as a weight on the
  // observation. With nu = 4 and g = 2, q = 1 gives 1.2 and q = 8 gives 0.5, so outlying residuals
  // pull less on the gradient.
  const double c = (nu_ + g) / (nu_ + q);
  double logH = 0;
  for (int32_t a = 0; a < g; ++a) logH += std::log(h[a] / w);
  direct_ += 0.5 * logH + 0.5 * (nu_ + g) * std::log(A) - logDetJ;
  for (int32_t a = 0; a < g; ++a) {
    const double* dha = dh + (size_t)a * np_;
    const double* dea = de_.data() + (size_t)a * np_;
    const double va = c * v_[(size_t)a];
    // The gradient here treats R as fixed; finishMain adds the part that comes through R.
    for (int32_t i = 0; i < np_; ++i) grad[(size_t)i] += 0.5 * dha[i] / h[a] + va * dea[i];
  }
  for (int32_t i = 0; i < np_; ++i) grad[(size_t)i] -= gradLogDetJ[i];
  for (int32_t a = 0; a < g; ++a)
    for (int32_t b = 0; b < g; ++b) V_[(size_t)a * g + b] += c * v_[(size_t)a] * v_[(size_t)b];
  sumLogA_ += std::log(A);
  sumQA_ += q / A;
  ++nMain_;
  return true;
}

// Adds to grad rather than replacing it, so it may run only once per main pass; a second call
// would count the R and nu terms twice.
bool TLikeCalc::finishMain() {
  const int32_t g = g_;
  const double N = nMain_, nu = nu_;
  if (nMain_ <= 0 || !(nu > 0)) return false;
  const double c0 = 0.5 * g * (kLogPi + std::log(nu)) - std::lgamma(0.5 * (nu + g)) + std::lgamma(0.5 * nu);
  objective = N * c0 + 0.5 * N * logDetR + direct_;
  // The change of R: dF/dR = N/2 R^-1 - 1/2 sum c v v', carried to S
  // through R_ab = S_ab / (sd_a sd_b), and from S to the parameters by
  // dS/dtheta_i = C_i + C_i'.
  std::vector<double> GR((size_t)g * g), GS((size_t)g * g, 0.0);
  for (size_t k = 0; k < GR.size(); ++k) GR[k] = 0.5 * N * Rinv_[k] - 0.5 * V_[k];
  for (int32_t a = 0; a < g; ++a) {
    double diag = 0;
    for (int32_t b = 0; b < g; ++b) {
      if (b == a) continue;
      GS[(size_t)a * g + b] = GR[(size_t)a * g + b] / (sd_[(size_t)a] * sd_[(size_t)b]);
      diag += GR[(size_t)a * g + b] * R[(size_t)a * g + b];
    }
    // S_aa scales both row a and column a of R, each by -R_ab / (2 S_aa), and the two symmetric
    // halves add up to the whole of diag. R's own diagonal is constant, so b == a is skipped
    // above.
    GS[(size_t)a * g + a] = -diag / (sd_[(size_t)a] * sd_[(size_t)a]);
  }
  for (int32_t i = 0; i < np_; ++i) {
    const double* Ci = C_.data() + (size_t)i * g * g;
    double s = 0;
    for (size_t k = 0; k < GS.size(); ++k) s += GS[k] * Ci[k];
    // GS is symmetric, so C_i and its transpose contribute equally, hence the factor 2.
    grad[(size_t)i] += 2 * s;
  }
  // Skipped when nu is held fixed (index -1). sumLogA_ and sumQA_ supply the derivative of (nu +
  // g)/2 log(1 + q/nu) in nu, through the factor and through the logarithm.
  if (df_ >= 0 && df_ < np_) {
    double psiDiff = 0;
    if (digamma_diff(0.5 * nu, 0.5 * (nu + g), &psiDiff) != 0) return false;
    grad[(size_t)df_] +=
        N * (0.5 * g / nu + 0.5 * psiDiff) + 0.5 * sumLogA_ - 0.5 * (nu + g) / (nu * nu) * sumQA_;
  }
  return !notfinite(objective);
}
