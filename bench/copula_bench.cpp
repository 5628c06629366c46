// Copula draws of the Monte Carlo errors: draws per second of the module's
// copula step (the normal CDF of independent normals handed to the host's
// copula-simulation extension, which asks for its values through the
// module's callback) for Clayton, Gumbel and Frank in 2 and 4 dimensions,
// against a reference in the same run that makes the same draws by hand:
// the same standard normals in, their normal CDF, and the copula's own
// sampler written out inline (Clayton and Gumbel through their frailties,
// a gamma and a positive-stable variable; Frank by the conditional
// inversion in 2 dimensions and through its logarithmic frailty above;
// the module finds each conditional root above 2 dimensions).
// Counters: draws per second of both sides and their ratio (copula step /
// reference). Every side's draws are checked for finite values inside
// (0, 1); a side that produced anything else fails the benchmark.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "host/copsim.h"
#include "minihost/ext/copsim.h"
#include "tarvelix/montecarlo/copula.h"
#include "tarvelix/montecarlo/vartable.h"
#include "test/support/fakehost.h"

namespace {

constexpr int kDraws = 200000;

struct Side {
  double seconds = 0;
  bool ok = true;
};

// The module's copula step over kDraws vectors of d normals.
Side moduleSide(int32_t kind, double theta, int32_t d, const std::vector<double>& z) {
  const auto* ext = static_cast<const CopSimExtension*>(minihost::copsimExtension());
  CopulaSpec cop{};
  std::snprintf(cop.type, sizeof cop.type, "%s", kind == kCopSimClayton ? "Clayton" : kind == kCopSimGumbel ? "Gumbel" : "Frank");
  cop.theta = theta;
  CopulaSim sim{};
  cop.copulaSim = &sim;
  CopSimInstance* inst = ext->create(ext, &cop, nullptr);
  inst->supply = &modcop_supply;
  sim.extension = ext;
  sim.instance = inst;
  sim.block.kind = kind;
  sim.block.theta = theta;
  sim.block.dimension = d;
  // Gumbel's frailty values come from two variate streams, as in SOLVE.
  VariateStream vs[2];
  double buf[2] = {};
  if (kind == kCopSimGumbel) {
    for (int k = 0; k < 2; ++k) {
      std::memset(static_cast<void*>(&vs[k]), 0, sizeof vs[k]);
      vs[k].stream.seedValue = 8 + k;
      vs[k].stream.varCount = 1;
      vs[k].stream.varBuffer = &buf[k];
      randvar_install(&vs[k]);
      cop.streams[k] = &vs[k];
    }
  }
  std::vector<double> e((size_t)d);
  Side s;
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < kDraws; ++r) {
    std::memcpy(e.data(), z.data() + (size_t)r * d, sizeof(double) * (size_t)d);
    if (modcop_transform(nullptr, &cop, e.data(), d, nullptr) != 0) s.ok = false;
    for (double u : e)
      if (!(u > 0 && u < 1)) s.ok = false;
  }
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  inst->destroy(inst);
  return s;
}

double phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// The reference sampler of each copula on the same normals.
Side referenceSide(int32_t kind, double theta, int32_t d, const std::vector<double>& z) {
  std::mt19937_64 g(7);
  std::gamma_distribution<double> gam(1.0 / theta, 1.0);
  std::uniform_real_distribution<double> U(0.0, 1.0);
  std::exponential_distribution<double> E(1.0);
  std::vector<double> u((size_t)d);
  const double a = 1.0 / theta;
  Side s;
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < kDraws; ++r) {
    const double* zr = z.data() + (size_t)r * d;
    for (int32_t i = 0; i < d; ++i) u[(size_t)i] = phi(zr[i]);
    if (kind == kCopSimClayton) {
      const double v = gam(g);
      for (double& x : u) x = std::pow(1.0 - std::log(x) / v, -a);
    } else if (kind == kCopSimGumbel) {
      const double ang = M_PI * U(g), w = E(g);
      const double V = std::sin(a * ang) / std::pow(std::sin(ang), theta) * std::pow(std::sin((1 - a) * ang) / w, (1 - a) * theta);
      for (double& x : u) x = std::exp(-std::pow(-std::log(x) / V, a));
    } else if (d == 2) {
      const double ea = std::exp(-theta * u[0]);
      const double w = -u[1] * std::expm1(-theta) / (u[1] * (ea - 1.0) - ea);
      u[1] = -std::log1p(w) / theta;
    } else {
      // Logarithmic frailty: P(V = k) = p^k / (-k log(1 - p)), p = 1 - e^-theta.
      const double p = -std::expm1(-theta);
      const double q = U(g);
      double k = 1, term = p / -std::log1p(-p), cum = term;
      while (q > cum && k < 1e6) {
        term *= p * k / (k + 1);
        ++k;
        cum += term;
      }
      // u = psi(-log(x) / k), psi(t) = -log(1 - p e^-t) / theta.
      for (double& x : u) x = -std::log1p(-p * std::pow(x, 1.0 / k)) / theta;
    }
    for (double x : u)
      if (!(x > 0 && x < 1)) s.ok = false;
  }
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return s;
}

void BM_CopulaDraws(benchmark::State& state) {
  const auto kind = (int32_t)state.range(0);
  const auto d = (int32_t)state.range(1);
  const double theta = kind == kCopSimFrank ? 5.736 : 2.0;
  FakeHost host;
  std::mt19937_64 g(11);
  std::normal_distribution<double> N;
  std::vector<double> z((size_t)kDraws * d);
  for (double& x : z) x = N(g);
  Side mod, ref;
  for (auto _ : state) {
    mod = moduleSide(kind, theta, d, z);
    ref = referenceSide(kind, theta, d, z);
    state.SetIterationTime(mod.seconds);
  }
  if (!mod.ok || !ref.ok) {
    state.SkipWithError("a draw outside (0, 1)");
    return;
  }
  state.counters["draws_per_s"] = kDraws / mod.seconds;
  state.counters["ref_draws_per_s"] = kDraws / ref.seconds;
  state.counters["ratio"] = mod.seconds / ref.seconds;
  state.counters["aim"] = 2;   // the ratio this case should stay within
}

}  // namespace

BENCHMARK(BM_CopulaDraws)
    ->ArgsProduct({{kCopSimClayton, kCopSimGumbel, kCopSimFrank}, {2, 4}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
