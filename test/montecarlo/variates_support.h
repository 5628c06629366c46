// Test support of the variate generators: seeded streams, a stream whose
// uniforms come from a script, and goodness-of-fit statistics (the
// Kolmogorov-Smirnov test with the Kolmogorov limit law, and Pearson's
// chi-square over pooled cells).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "tarvelix/prob/gamma.h"
#include "tarvelix/rng/rng.h"
#include "test/rng/rng_support.h"

namespace vartest {

// A stream of the named method (default MTHYBRID) initialised as a variate
// stream is.
struct Seeded {
  rngtest::StreamBox box;
  explicit Seeded(uint64_t seed, const char* method = nullptr) : box(seed, method) {
    EXPECT_EQ(rng_stream_init2(box.get()), 0u);
  }
  RngStream* get() { return box.get(); }
  RngStream* operator->() { return box.get(); }
  double u() { return box->uniform(box->state); }
};

// A stream whose uniform function returns the scripted values in turn and
// then 0.25 for ever; counts the uniforms drawn.
struct Scripted {
  RngStream s{};
  std::vector<double> values;
  size_t next = 0;
  static double draw(void* state) {
    auto* self = static_cast<Scripted*>(state);
    return self->next < self->values.size() ? self->values[self->next++] : (++self->next, 0.25);
  }
  explicit Scripted(std::vector<double> v) : values(std::move(v)) {
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    s.state = this;
    s.uniform = draw;
    for (double* c : {s.gammaCache, s.binomialCache, s.poissonCache}) c[0] = kRngCacheEmpty;
    s.binomialN = kRngBinomialEmpty;
  }
  RngStream* get() { return &s; }
};

// P(sqrt(n) D > t) by the Kolmogorov limit series, with the usual
// finite-sample scaling of t.
inline double ksPValue(double D, size_t n) {
  const double rn = std::sqrt((double)n);
  const double t = D * (rn + 0.12 + 0.11 / rn);
  if (t < 0.2) return 1.0;
  double sum = 0;
  for (int k = 1; k <= 100; ++k) {
    const double term = std::exp(-2.0 * k * k * t * t);
    sum += (k % 2 ? term : -term);
    if (term < 1e-18) break;
  }
  return std::clamp(2.0 * sum, 0.0, 1.0);
}

// The KS distance of a sample from a law with distribution function F and an
// atom function (the jump of F at x; 0 for a continuous law).
inline double ksDistance(std::vector<double> x, const std::function<double(double)>& F,
                         const std::function<double(double)>& atom = nullptr) {
  std::sort(x.begin(), x.end());
  const double n = (double)x.size();
  double D = 0;
  size_t i = 0;
  while (i < x.size()) {
    size_t j = i;
    while (j < x.size() && x[j] == x[i]) ++j;
    const double Fv = F(x[i]);
    const double Fminus = Fv - (atom ? atom(x[i]) : 0.0);
    D = std::max({D, std::fabs((double)j / n - Fv), std::fabs((double)i / n - Fminus)});
    i = j;
  }
  return D;
}

// Upper tail of the chi-square law.
inline double chiSquareUpper(double x, double df) {
  double P = 0, Q = 0, dens = 0;
  if (gammainc(x / 2.0, df / 2.0, &P, &Q, &dens) != 0) return -1;
  return Q;
}

// Pearson's test of integer draws against the probabilities pmf(k) on
// lo..hi, lo being the least value of the law; cells are pooled from the
// low end until their expectation reaches 5, and draws and probability
// above hi join the last cell. Returns the p-value (-1 when the draws are
// not whole numbers or too few cells remain).
inline double chiSquareTest(const std::vector<double>& x, long lo, long hi, const std::function<double(long)>& pmf) {
  const double n = (double)x.size();
  std::vector<double> obs((size_t)(hi - lo + 1), 0.0), expct(obs.size(), 0.0);
  for (double v : x) {
    long k = (long)v;
    if (v != std::floor(v)) return -1;   // not a whole number: fail the test
    k = std::clamp(k, lo, hi);
    obs[(size_t)(k - lo)] += 1;
  }
  double total = 0;
  for (long k = lo; k <= hi; ++k) total += expct[(size_t)(k - lo)] = n * pmf(k);
  // Probability outside lo..hi goes to the end cells.
  expct.back() += std::max(0.0, n - total);
  std::vector<double> O, E;
  double o = 0, e = 0;
  for (size_t c = 0; c < obs.size(); ++c) {
    o += obs[c];
    e += expct[c];
    if (e >= 5) {
      O.push_back(o);
      E.push_back(e);
      o = e = 0;
    }
  }
  if (!E.empty()) {
    O.back() += o;
    E.back() += e;
  }
  if (E.size() < 2) return -1;
  double chi = 0;
  for (size_t c = 0; c < E.size(); ++c) chi += (O[c] - E[c]) * (O[c] - E[c]) / E[c];
  return chiSquareUpper(chi, (double)E.size() - 1.0);
}

}  // namespace vartest
