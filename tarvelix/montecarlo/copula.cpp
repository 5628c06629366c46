#include "tarvelix/montecarlo/copula.h"

#include <cmath>

#include "tarvelix/frame/mcdraws.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/montecarlo/variates.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/rng/rng.h"

WishartDraw* moderrd_wishartnew(int32_t dimension, double df, int32_t seed, HostPool* pool, void* allocator) {
  (void)allocator;
  if (!pool || dimension < 0 || !(df > dimension - 1)) return nullptr;
  auto* w = static_cast<WishartDraw*>(qzPoolAlloc(pool, sizeof(WishartDraw), 8194));
  if (!w) return nullptr;
  // The draw's own fixed-seed stream: the user's SYSRANDOM stays the seed
  // of the replicates.
  w->stream = rng_internal_setup(seed);
  if (!w->stream) return nullptr;
  w->seed = seed;
  w->dimension = dimension;
  w->df = df;
  return w;
}

void modcop_bartlett(double* a, WishartDraw* w) {
  if (!a || !w) return;
  const int32_t n = w->dimension;
  const double df = w->df;
  const double root = std::sqrt(df);
  for (int32_t i = 0; i < n; ++i) {
    const double g = gamma_variate((df - i) * 0.5, w->stream);
    a[packed_index(i, i)] = std::sqrt(2.0 * g) / root;
    for (int32_t j = 0; j < i; ++j) a[packed_index(i, j)] = normal_variate(w->stream) / root;
  }
}

void modcop_lowermul(const double* L, double* e, int32_t n) {
  for (int32_t i = n - 1; i >= 0; --i) {
    double s = 0;
    const double* row = L + packed_index(i, 0);
    for (int32_t j = 0; j <= i; ++j) s += row[j] * e[j];
    e[i] = s;
  }
}

double modcop_phi(double e) {
  const double z = e / 1.4142135623730951;
  return z < 0 ? std::ldexp(erfc_cody(-z), -1) : std::ldexp(erf_cody(z) + 1.0, -1);
}

int32_t modcop_isarchimedean(const char* type) {
  if (!type) return 0;
  return type[0] == 'C' || type[0] == 'G' || type[0] == 'F' ? 1 : 0;
}

int32_t modcop_isnormal(const char* type) {
  return !type || type[0] == 0 || (type[0] == 'N' && type[6] != 'M') ? 1 : 0;
}

void modcop_draw(RunContext* run) {
  if (!run || !run->ds || !run->ds->mcDraws) return;
  McDraws& d = *run->ds->mcDraws;
  const int32_t n = d.m;
  if (n <= 0) return;
  for (int32_t i = 0; i < n; ++i) d.errors[i] = d.z[i];
  if (d.wishart && d.covWork) {
    d.wishart->dimension = n;
    modcop_bartlett(d.covWork, d.wishart);
    modcop_lowermul(d.covWork, d.errors, n);
  }
  if (run->sopts && !modcop_isnormal(run->sopts->copulaName)) {
    // The setup refuses the other copulas; nothing is drawn for them.
    run->ps->stop = 1;
    return;
  }
  if (d.factor) modcop_lowermul(d.factor, d.errors, n);
  if (d.uniforms) {
    for (int32_t i = 0; i < n; ++i) d.errors[i] = modcop_phi(d.errors[i]);
  } else if (d.sd) {
    for (int32_t i = 0; i < n; ++i) d.errors[i] *= d.sd[i];
  }
}
