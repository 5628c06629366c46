// The moment covariance of the GMM methods: bandwidth, kernel weights and
// the per-observation accumulation.
//
// The estimate. With m_t the q moments of observation t (m_tj =
// w_t r_t[eq_j] z_t[inst_j]) and k the kernel at bandwidth b,
//
//     V = sum_t m_t m_t' + sum_{l>=1} k(l/b) sum_{t>l} (m_t m_{t-l}' + m_{t-l} m_t')
//
// (the heteroscedasticity and autocorrelation consistent form; without a
// kernel only the first sum). The sums are formed in one pass: `outer_`
// holds sum m m', `cross_` the kernel-weighted sum of m_t m_{t-l}', and
// matrix() adds cross_ and its transpose, so only the last L moments are
// kept (a ring) instead of the whole series. A product of two moments of
// 1.34e152 or more would overflow: it saturates at the square root of the
// largest double, so V stays finite.
#include "tarvelix/estimate/methods/gmm_hac.h"
#include "tarvelix/frame/machine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {


}  // namespace

double gmmhac_bandwidth(const HacKernelSpec& k, double n, bool* tooLarge) {
  const double e = k.e < 0 ? 0.2 : k.e;
  double b;
  if (k.c >= 0) b = k.c * std::pow(n, e);
  else if (k.kernel == kHacBartlett) b = 0.5 * std::pow(n, 0.333333333);
  else if (k.kernel == kHacQs) b = 0.5 * std::pow(n, 0.2);
  else b = std::pow(n, 0.2);
  if (tooLarge) *tooLarge = std::trunc(b) > n;
  return b;
}

double gmmhac_weight(int32_t kernel, double x) { return hac_lagweight(kernel, x); }

double gmmhac_guardedprod(double a, double b) {
  if (std::fabs(a) >= kSqrtMaxDoubleOver100 || std::fabs(b) >= kSqrtMaxDoubleOver100)
    return (a > 0 && b > 0) || (a < 0 && b < 0) ? kSqrtMaxDouble : -kSqrtMaxDouble;
  return a * b;
}

void HacMoments::start(std::vector<std::pair<int32_t, int32_t>> layout, int32_t kernel, double bandwidth,
                       int32_t nLags) {
  layout_ = std::move(layout);
  q_ = (int32_t)layout_.size();
  kernel_ = kernel;
  bandwidth_ = bandwidth;
  nLags_ = kernel == kHacNone ? 0 : std::max(nLags, 0);
  t_ = 0;
  last_ = 0;
  weights_.assign((size_t)nLags_ + 1, 0.0);
  for (int32_t l = 1; l <= nLags_; ++l)
    weights_[(size_t)l] = gmmhac_weight(kernel, bandwidth_ > 0 ? l / bandwidth_ : 0.0);
  // Lags past the last nonzero weight add nothing: keep no rows for them
  // (QS keeps every lag; its weights never stay at zero).
  while (nLags_ > 0 && weights_[(size_t)nLags_] == 0) --nLags_;
  // Per moment, its lagged values newest first, each kept twice nLags
  // apart: the lags 1..L of an observation are one forward run, which meets
  // the weights k_1..k_L element by element.
  ring_.assign((size_t)2 * nLags_ * q_, 0.0);
  huge_.assign((size_t)nLags_, 0);
  hugeInRing_ = 0;
  m_.assign((size_t)q_, 0.0);
  lagSum_.assign((size_t)q_, 0.0);
  outer_.assign((size_t)q_ * q_, 0.0);
  cross_.assign((size_t)q_ * q_, 0.0);
}

namespace {

// sum of k[i] * x[i] for i < n, in four partial sums.
double dot4(const double* k, const double* x, int64_t n) {
  double a = 0, b = 0, c = 0, d = 0;
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a += k[i] * x[i];
    b += k[i + 1] * x[i + 1];
    c += k[i + 2] * x[i + 2];
    d += k[i + 3] * x[i + 3];
  }
  for (; i < n; ++i) a += k[i] * x[i];
  return (a + b) + (c + d);
}

}  // namespace

void HacMoments::add(const double* r, const double* z, double w) {
  const size_t q = (size_t)q_;
  bool huge = false;
  if (w > 0) {
    const double sw = std::sqrt(w);
    for (size_t j = 0; j < q; ++j) {
      m_[j] = (r[layout_[j].first] * sw) * (z[layout_[j].second] * sw);
      huge = huge || std::fabs(m_[j]) >= kSqrtMaxDoubleOver100;
    }
  } else {
    std::fill(m_.begin(), m_.end(), 0.0);
  }
  for (size_t i = 0; i < q; ++i) {
    const double mi = m_[i];
    if (mi == 0) continue;
    double* row = outer_.data() + i * q;
    for (size_t j = 0; j <= i; ++j) row[j] += gmmhac_guardedprod(mi, m_[j]);
  }
  // Lag l of moment j is ring_[j * 2 nLags + last_ + l - 1]; row i of the
  // cross sum takes m_t[i] k_l m_{t-l}'. Without huge values the lags are
  // first summed with their weights (O(L q)) and then multiplied out
  // (O(q^2)); with one, every product is guarded.
  const int64_t reach = std::min<int64_t>(nLags_, t_);
  const size_t span = (size_t)2 * nLags_;
  if (reach > 0 && !huge && hugeInRing_ == 0) {
    for (size_t j = 0; j < q; ++j) lagSum_[j] = dot4(weights_.data() + 1, ring_.data() + j * span + last_, reach);
    for (size_t i = 0; i < q; ++i) {
      const double mi = m_[i];
      if (mi == 0) continue;
      double* row = cross_.data() + i * q;
      for (size_t j = 0; j < q; ++j) row[j] += mi * lagSum_[j];
    }
  } else {
    for (int64_t l = 1; l <= reach; ++l) {
      const double k = weights_[(size_t)l];
      if (k == 0) continue;
      for (size_t i = 0; i < q; ++i) {
        const double mi = m_[i];
        if (mi == 0) continue;
        double* row = cross_.data() + i * q;
        for (size_t j = 0; j < q; ++j)
          row[j] += k * gmmhac_guardedprod(mi, ring_[j * span + (size_t)last_ + (size_t)l - 1]);
      }
    }
  }
  if (nLags_ > 0) {
    last_ = (last_ + nLags_ - 1) % nLags_;
    for (size_t j = 0; j < q; ++j) ring_[j * span + (size_t)last_] = ring_[j * span + (size_t)last_ + nLags_] = m_[j];
    hugeInRing_ += (huge ? 1 : 0) - huge_[(size_t)last_];
    huge_[(size_t)last_] = huge ? 1 : 0;
  }
  ++t_;
}

std::vector<double> HacMoments::matrix() const {
  const size_t q = (size_t)q_;
  std::vector<double> v(q * q);
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j <= i; ++j) {
      const double x = outer_[i * q + j] + cross_[i * q + j] + cross_[j * q + i];
      v[i * q + j] = v[j * q + i] = x;
    }
  return v;
}
