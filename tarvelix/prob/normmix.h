// Finite mixture of normal distributions (weights, means, standard
// deviations) on the log scale: log F(x), log(1 - F(x)) and log f(x) at a
// point, or the quantile of a lower- or upper-tail probability.
//
// The caller owns the record and the three component arrays. The first
// call prepares the record: weights are normalised in place (and flags bit
// 0 set). A quantile request sorts the components by ascending mean in
// place (weight, mean and sd move together) before it searches.
//
// normmix_eval: 0 success; 1 for an empty record (n <= 0), a failed
//   evaluation or a failed quantile search; for a bad record n + i when
//   weight i is negative, 2n + i when sd i is negative, 10n when no weight
//   is positive. A failed evaluation leaves the missing value in the three
//   outputs; a quantile search leaves its last point in x.
#pragma once
#include <cstdint>

inline constexpr int32_t kNormMixValues = 0;
inline constexpr int32_t kNormMixLowerQ = 2;  // x with F(x) = p
inline constexpr int32_t kNormMixUpperQ = 4;  // x with 1 - F(x) = q

struct NormMixRecord {
  int32_t flags;     // bit 0: prepared
  int32_t mode;      // 0 values at x; 2 quantile of p; 4 quantile of q
  int32_t evalKind;  // work: 1 log F, 2 log F with slope, 3 log(1 - F)
  double x;          // in (mode 0); out (modes 2, 4)
  double target;     // work: log target of the search
  double p, q;       // in
  int32_t n;         // number of components
  double* weights;   // n weights, normalised in place
  double* means;     // n means
  double* sds;       // n standard deviations
  double logF, logS, logDens;  // out
};

int32_t normmix_eval(NormMixRecord* rec);
int32_t normmix_logcdf(NormMixRecord* rec);
int32_t normmix_quantile(NormMixRecord* rec);
