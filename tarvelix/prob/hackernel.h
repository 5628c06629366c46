// Lag-window kernels of heteroscedasticity- and autocorrelation-consistent
// cross products: the weight of a lag at distance x = lag / bandwidth. The
// GMM moment covariance and the kernel-weighted principal components of
// Monte Carlo error data share this one implementation.
#pragma once
#include <cstdint>

enum HacKernel : int32_t { kHacNone = 0, kHacParzen, kHacBartlett, kHacQs };

// The KERNEL= option: the kind and the constants c and e (negative when
// not given).
struct HacKernelSpec {
  int32_t kernel = kHacNone;
  double c = -1, e = -1;
};

// The weight at lag distance x > 0 (0 for no kernel or an unknown kind).
// The quadratic-spectral weight is 0 at x = 0 itself: callers give lag 0
// the weight 1 on their own.
double hac_lagweight(int32_t kernel, double x);
