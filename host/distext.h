// The distribution extensions of the host that the diagnostic tests load by
// name through qzExtensionLoad, and the operation tables they return.
//
// "ikpss": the stationarity-test distribution; entry 12 of its table is
//   the distribution function F(params, &statistic, 1, &out) with params
//   (deterministic case + 1, stochastic regressors, observations).
// "iers": the GLS unit-root tests; iersProb(params, &statistic, 1, &out)
//   with params (deterministic columns d, statistic code 2.0 DF-GLS or
//   1.0 point-optimal, observations T).
// "qzdist": one operation per statistic, each returning a cumulative
//   probability; the table below fixes every position.
// Each operation returns 0 with *out stored, or a nonzero status.
#pragma once
#include <cstdint>

using DistParamsFn = int32_t (*)(const double* params, const double* values, int32_t count, double* out);

inline constexpr char16_t kKpssExtName[] = u"ikpss";
inline constexpr char16_t kErsExtName[] = u"iers";
inline constexpr char16_t kQzdistExtName[] = u"qzdist";

struct KpssExtension {
  DistParamsFn fn[13];  // only entry 12 is the distribution function
};

struct ErsExtension {
  DistParamsFn iersProb;
};

// (statistic, n, d, &out)
using QzdistStatFn = int32_t (*)(double stat, int32_t n, int32_t d, double* out);
// (w, distance parameter, dimension m, n, &out)
using QzdistBdsFn = int32_t (*)(double w, double distParam, int32_t m, int32_t n, double* out);

struct QzdistExtension {
  QzdistStatFn mzaCdf;     // 0
  QzdistStatFn msbCdf;     // 1
  QzdistStatFn mztCdf;     // 2
  QzdistStatFn glsTauCdf;  // 3
  QzdistStatFn ptCdf;      // 4
  QzdistStatFn mptCdf;     // 5
  QzdistStatFn rankVnCdf;  // 6: (z, n, unused, &out), exact for n <= 100
  QzdistBdsFn bdsCdf;      // 7
};
