/*
 * Feeds in-memory samples to routines that pull sorted values one at a time, or to a row
 * accumulator for the system statistics; both single-sample tests check the spread before sorting
 * their own copy.
 */
#include "test/estimate/normality_seam.h"

#include <algorithm>

#include "host/missing.h"

namespace {

// The spread checks of the values; css receives their corrected sum of
// squares.
bool spreadChecks(const std::vector<double>& x, double* css) {
  const double n = (double)x.size();
  double mean = 0;
  for (double v : x) mean += v;
  mean /= n;
  // The mean must be complete before this second pass: 1, 2, 6 give mean 3 and s = 4 + 1 + 9 = 14.
  double s = 0;
  for (double v : x) s += (v - mean) * (v - mean);
  *css = s;
  return esttests_spreadok((int64_t)x.size(), mean, s);
}

}  // namespace

bool esttests_swilk(std::vector<double> x, double* w, double* p) {
  const int32_t n = (int32_t)x.size();
  double css = 0;
  // The size test comes first, so spreadChecks never divides by a zero count.
  if (n < 2 || !spreadChecks(x, &css)) return false;
  std::sort(x.begin(), x.end());
  size_t at = 0;
  // Each call hands over the next sorted value, and false once all are read.
  return esttests_swilksorted(n, css, [&](double* v) { return at < x.size() ? (*v = x[at++], true) : false; }, w, p);
}

bool esttests_ksnormal(std::vector<double> x, double sd, double* d, double* p) {
  const int32_t n = (int32_t)x.size();
  double css = 0;
  // Here css serves only the check; the scale is the caller's sd.
  if (n < 2 || !spreadChecks(x, &css)) return false;
  std::sort(x.begin(), x.end());
  size_t at = 0;
  return esttests_kssorted(n, sd, [&](double* v) { return at < x.size() ? (*v = x[at++], true) : false; }, d, p);
}

int32_t esttests_normsys(const std::vector<std::vector<double>>& y, NormSystem* out) {
  *out = {kMissing, kMissing, kMissing, kMissing, kMissing, kMissing};
  if (y.empty()) return 0;
  ResidAcc acc((int32_t)y[0].size());
  if (!acc.ok()) return -3;
  // Every row must be as long as y[0]: add receives a bare pointer.
  for (const auto& r : y)
    if (const int32_t rc = acc.add(r.data())) return rc;
  NormResult res;
  const int32_t rc = esttests_normstats(acc.get(), &res);
  *out = res.sys;
  return rc;
}
