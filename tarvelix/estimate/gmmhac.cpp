// The moment covariance of the GMM methods: bandwidth, kernel weights and
// the per-observation accumulation.
#include "tarvelix/estimate/gmmhac.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

// Accumulates the covariance of the moments one observation at a time, with kernel-weighted
// products between an observation and earlier ones. HacMoments::start sets the kernel weights and
// clears the sums, add is then called once per observation in time order, and matrix combines the
// sums. A ring buffer keeps just the past moment vectors that still have a weight.
constexpr double kBig = 1.3407807929942597e152;
constexpr double kSaturated = 1.3407807929942596e154;

}  // namespace

// A given c (zero or more) yields c * n^e, with e taken as 0.2 when negative; otherwise the kernel
// picks the rule and e is unused. For n = 32 the QS rule gives 0.5 * 2 = 1.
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

double gmmhac_weight(int32_t kernel, double x) {
  switch (kernel) {
    case kHacParzen:
      // Both Parzen pieces give 0.25 at x = 0.5, so the weight has no jump there.
      if (x <= 0.5) return 1 - 6 * x * x + 6 * x * x * x;
      if (x < 1) return 2 * (1 - x) * (1 - x) * (1 - x);
      return 0;
    case kHacBartlett: return x <= 1 ? 1 - x : 0;
    case kHacQs: {
      // The formula below divides by z and by x squared, so zero must leave first.
      if (x == 0) return 0;
      const double z = 18.84955592153876 * x / 5;
      return 25 * (std::sin(z) / z - std::cos(z)) / (118.4352528130723 * x * x);
    }
    default: return 0;
  }
}

// Two factors below kBig multiply to at most about 1.8e304, which a double holds. Larger factors
// are replaced by a fixed value, positive when their signs agree.
double gmmhac_guardedprod(double a, double b) {
  if (std::fabs(a) >= kBig || std::fabs(b) >= kBig)
    return (a > 0 && b > 0) || (a < 0 && b < 0) ? kSaturated : -kSaturated;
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
  head_ = 0;
  weights_.assign((size_t)nLags_ + 1, 0.0);
  for (int32_t l = 1; l <= nLags_; ++l)
    weights_[(size_t)l] = gmmhac_weight(kernel, bandwidth_ > 0 ? l / bandwidth_ : 0.0);
  // Lags past the last nonzero weight add nothing: keep no rows for them
  // (QS keeps every lag; its weights never stay at zero).
  while (nLags_ > 0 && weights_[(size_t)nLags_] == 0) --nLags_;
  // Sized after the trimming: a Bartlett bandwidth of 3 with 5 lags has weights 2/3, 1/3, 0, 0, 0
  // and keeps 2 rows.
  ring_.assign((size_t)nLags_ * q_, 0.0);
  m_.assign((size_t)q_, 0.0);
  outer_.assign((size_t)q_ * q_, 0.0);
  cross_.assign((size_t)q_ * q_, 0.0);
}

void HacMoments::add(const double* r, const double* z, double w) {
  const size_t q = (size_t)q_;
  if (w > 0) {
    const double sw = std::sqrt(w);
    for (size_t j = 0; j < q; ++j) m_[j] = (r[layout_[j].first] * sw) * (z[layout_[j].second] * sw);
  } else {
    // An observation without positive weight still enters the ring as zeros and advances the
    // count, so lag distances stay right.
    std::fill(m_.begin(), m_.end(), 0.0);
  }
  for (size_t i = 0; i < q; ++i) {
    const double mi = m_[i];
    if (mi == 0) continue;
    double* row = outer_.data() + i * q;
    for (size_t j = 0; j <= i; ++j) row[j] += gmmhac_guardedprod(mi, m_[j]);
  }
  // Lag l is the moment vector l accepted observations back: ring slot
  // (head_ - l) mod nLags. Row i of the cross sum takes m_t[i] m_{t-l}'.
  const int64_t reach = std::min<int64_t>(nLags_, t_);
  for (int64_t l = 1; l <= reach; ++l) {
    const double k = weights_[(size_t)l];
    if (k == 0) continue;
    // Adding twice nLags_ keeps the dividend from going negative: with head_ 0 and 3 lags, lag 1
    // is slot 5 % 3 = 2.
    const int32_t slot = (int32_t)((head_ - l + 2 * (int64_t)nLags_) % nLags_);
    const double* lag = ring_.data() + (size_t)slot * q;
    for (size_t i = 0; i < q; ++i) {
      const double mi = m_[i];
      if (mi == 0) continue;
      double* row = cross_.data() + i * q;
      for (size_t j = 0; j < q; ++j) row[j] += k * gmmhac_guardedprod(mi, lag[j]);
    }
  }
  if (nLags_ > 0) {
    // Must follow the lag loop, because slot head_ still holds the oldest lag until then.
    std::copy(m_.begin(), m_.end(), ring_.begin() + (std::ptrdiff_t)((size_t)head_ * q));
    head_ = (head_ + 1) % nLags_;
  }
  ++t_;
}

std::vector<double> HacMoments::matrix() const {
  const size_t q = (size_t)q_;
  std::vector<double> v(q * q);
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j <= i; ++j) {
      // The cross sum holds one direction of each lag, so its transpose is added here. Moments 1
      // and 2 with a lag weight of 0.5 give 5 + 1 + 1 = 7. No division by the observation count
      // takes place.
      const double x = outer_[i * q + j] + cross_[i * q + j] + cross_[j * q + i];
      v[i * q + j] = v[j * q + i] = x;
    }
  return v;
}
