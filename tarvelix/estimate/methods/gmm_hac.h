// The covariance of the GMM moment conditions: the kernel bandwidth, the
// kernel weights and the per-observation accumulation of the moments'
// outer products and their kernel-weighted autocovariances (a
// heteroscedasticity and autocorrelation consistent estimate).
#pragma once
#include <cstdint>
#include <utility>
#include <vector>
#include "tarvelix/frame/machine.h"
#include "tarvelix/prob/hackernel.h"

// The bandwidth for n observations: c * n^e when c is given (e defaults to
// 0.2), else n^0.2 (PARZEN), 0.5 * n^(1/3) (BARTLETT) or 0.5 * n^0.2 (QS).
// *tooLarge is set when the bandwidth, truncated to an integer, exceeds n.
double gmmhac_bandwidth(const HacKernelSpec& k, double n, bool* tooLarge);

// The weight of lag distance x = lag / bandwidth (0 for no kernel): the
// shared lag-window kernels of tarvelix/prob/hackernel.h.
double gmmhac_weight(int32_t kernel, double x);

// a * b, saturated at +-kSqrtMaxDouble when either factor is at
// least kSqrtMaxDoubleOver100 in magnitude.
double gmmhac_guardedprod(double a, double b);

// Per-observation accumulation of the moment covariance
//   V = sum_t m_t m_t' + sum_l k(l/b) sum_{t>=l} (m_t m_{t-l}' + m_{t-l} m_t')
// where moment j of an observation is sqrt(w) r[eq_j] * sqrt(w) z[inst_j].
// The lag distance counts accepted observations; an observation with a
// weight that is not positive takes a lag position with a zero moment.
class HacMoments {
 public:
  // layout: for each moment its (equation, instrument) pair.
  void start(std::vector<std::pair<int32_t, int32_t>> layout, int32_t kernel, double bandwidth, int32_t nLags);
  void add(const double* r, const double* z, double w);
  // The accumulated V, dense q x q (row-major, symmetric).
  std::vector<double> matrix() const;
  int32_t order() const { return q_; }
  int64_t count() const { return t_; }

 private:
  std::vector<std::pair<int32_t, int32_t>> layout_;
  int32_t q_ = 0, kernel_ = kHacNone, nLags_ = 0;
  double bandwidth_ = 0;
  int64_t t_ = 0;
  std::vector<double> weights_;   // per lag 1..nLags
  std::vector<double> ring_;      // per moment 2 nLags lagged values, newest first from last_
  int32_t last_ = 0;              // slot of the latest observation
  std::vector<uint8_t> huge_;     // per slot: that observation has a moment of at least 1.34e152
  int32_t hugeInRing_ = 0;
  std::vector<double> lagSum_;    // per moment: sum over lags of k_l m_{t-l}
  std::vector<double> m_;         // the current moment vector
  std::vector<double> outer_;     // sum of m m' (lower triangle used)
  std::vector<double> cross_;     // sum of k m_t m_{t-l}', full
};
