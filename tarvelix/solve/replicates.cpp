// Monte Carlo replicates of SOLVE (replicates.h).
#include "tarvelix/solve/replicates.h"

#include <algorithm>
#include <cmath>
#include <vector>
#include <cstdarg>
#include <cstring>

#include "host/msg.h"
#include "host/pool.h"
#include "tarvelix/obsloop/readers.h"
#include "tarvelix/frame/mcdraws.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/montecarlo/copula.h"
#include "tarvelix/montecarlo/quasi.h"
#include "tarvelix/rng/rng.h"
#include "tarvelix/solve/errgroups.h"
#include "tarvelix/solve/solvestate.h"
#include "tarvelix/solve/steputil.h"
#include "msg_codes.h"

namespace {

constexpr int kDomain = msg235::kDomain;
// The Wishart draws' own stream always starts here, so their sequence is
// the same in every run.
constexpr int32_t kWishartSeed = 111239751;

using solvestep::fail;
using solvestep::poolArray;

}  // namespace

void modsolvmc_setup(RunContext* run) {
  ProcState* ps = run->ps;
  SolveOptions* o = run->sopts;
  SolveState* S = run->solve;
  DataSetState* ds = run->ds;
  McDraws& d = S->draws;
  ds->mcDraws = &d;
  const int32_t m = S->m > 0 ? S->m : S->n;
  // The ESTDATA= estimates, and with replicates their covariance for the
  // parameters drawn per replicate; with BY groups that ESTDATA= shares
  // they are read group by group.
  S->estByGroup = 0;
  if (ds->holders[kHoldEstData].table) {
    S->estByGroup = modparmin_readestgroups(run, ps->print.typeName, o->random > 0) ? 1 : 0;
    if (ps->stop) return;
  }
  if (o->random <= 0) return;
  // The seed (SYSRANDOM).
  S->seed = o->seed;
  rng_seed_resolve(&S->seed, 1);
  // A seed from the clock is named, so that the run can be repeated.
  if (!o->seedGiven)
    qzMsgPut(msg235::kDomain, msg235::kSeedFromClock, {MsgArg::I(S->seed)}, MsgSeverity::Note);
  else if (S->seed != o->seed)
    qzMsgPut(msg235::kDomain, msg235::kSeedOutsideRangeFromClock, {MsgArg::D(o->seedWritten), MsgArg::I(S->seed)},
             MsgSeverity::Note);
  S->initialSeed = S->seed;
  d.seed = (uint32_t)S->seed;
  d.source = o->randomSource;
  d.neq = m;
  S->savedResidual = poolArray<double>(run, m);
  S->eqError = poolArray<double>(run, m);
  d.eqIndex = poolArray<int32_t>(run, m);
  d.z = poolArray<double>(run, m);
  d.errors = poolArray<double>(run, m);
  d.eqToDraw = poolArray<int32_t>(run, m);
  if (ps->stop) return;
  for (int32_t j = 0; j < m; ++j) S->eqError[j] = kMissing;
  // The covariance of the errors over the bound equations; with BY groups
  // that SDATA= shares it is read group by group.
  S->sdataByGroup = 0;
  d.wantSkew = o->asym != 0 && (o->copulaName[0] == 't' || (o->copulaName[0] == 'N' && o->copulaName[6] == 'M'));
  d.skewValues = nullptr;
  d.skewRows = 0;
  if (ds->holders[kHoldSData].table) {
    S->sdataByGroup = modsdat_readcov(run, S->equationVars) ? 1 : 0;
    if (ps->stop) return;
  } else if (modsdat_loadedcov(run, S->equationVars) && ps->stop) {
    return;
  }
  // Wishart draws of the covariance: a factor buffer for as many terms as
  // there are equations; the degrees of freedom are checked against the
  // terms of each BY group's draws (modsolvmc_bind).
  if (o->wishart != 0) {
    S->wishart = moderrd_wishartnew(0, (double)o->wishart, kWishartSeed, S->head.pool, nullptr);
    S->wishartFactor = poolArray<double>(run, (int64_t)m * (m + 1) / 2);
    if (!S->wishart || !S->wishartFactor) {
      if (!ps->stop) fail(run, msg235::kOutOfMemoryProcedureNotAllocateStorage);
      ps->stop = 1;
      return;
    }
    d.wishart = S->wishart;
    d.covWork = S->wishartFactor;
  }
  modsolvmc_bind(run);
}

void modsolvmc_bind(RunContext* run) {
  SolveState* S = run->solve;
  if (!S || run->sopts->random <= 0) return;
  McDraws& d = S->draws;
  const int32_t m = d.neq;
  for (int32_t j = 0; j < m; ++j) d.eqToDraw[j] = -1;
  int32_t n = 0;
  const double* sd = nullptr;
  const double* factor = modsdat_solvematrix(run, &n, &sd);
  int32_t ni = 0;
  const int32_t* index = modsdat_solveindex(run, &ni);
  d.m = 0;
  d.factor = nullptr;
  d.sd = nullptr;
  if (factor && index && ni == n) {
    // The arrays are sized for the m equations solved: a matrix of more
    // rows, or two rows of one equation, cannot be bound.
    if (n > m) {
      fail(run, msg235::kCovarianceRowsExceedEquations, {MsgArg::I(n), MsgArg::I(m)});
      return;
    }
    for (int32_t k = 0; k < n; ++k) {
      const int32_t e = index[k];
      if (e < 0 || e >= m) continue;
      if (d.eqToDraw[e] >= 0 || d.m >= m) {
        fail(run, msg235::kCovarianceRowsExceedEquations, {MsgArg::I(n), MsgArg::I(m)});
        d.m = 0;
        return;
      }
      d.eqIndex[d.m] = e;
      d.eqToDraw[e] = d.m;
      ++d.m;
    }
    // Every covariance row is a bound equation's (the reader binds over
    // them), so the factor keeps its order.
    if (d.m == n) {
      d.factor = factor;
      d.sd = sd;
    } else {
      d.m = 0;
    }
  }
  solveerr_binddraws(run);
  if (!modcop_bind(run, d.m)) return;
  modsolvmc_copulaskew(run);
  // A Wishart law of the draws' order needs df > order - 1.
  if (d.wishart && d.m > 0 && run->sopts->wishart <= d.m - 1) {
    fail(run, msg235::kWishartDfTooSmall, {MsgArg::I(run->sopts->wishart), MsgArg::I(d.m)});
    return;
  }
  int32_t q = 0;
  const double* pf = modparmin_estcov(run, &q);
  int32_t qp = 0;
  SymbolRecord* const* parms = modparmin_estparms(run, &qp);
  if (pf && parms && qp == q && q > 0) {
    if (!d.parmDraw || d.q < q) d.parmDraw = poolArray<double>(run, q);
    d.q = q;
    d.parmFactor = pf;
    d.parms = const_cast<SymbolRecord**>(parms);
  } else {
    d.q = 0;
    d.parmFactor = nullptr;
    d.parms = nullptr;
  }
}

void modsolvmc_copulaskew(RunContext* run) {
  const McDraws& d = run->solve->draws;
  if (!d.copula) return;
  // Skew values of the copula's errors, by draw term: the covariance rows
  // come first, in their order; a term the factor gained for an equation
  // whose ERRORMODEL law SDATA= does not name has no skew of its own (0).
  if (!d.factor || !d.skewValues || d.skewRows <= 0 || d.skewRows > d.m) {
    modcop_setskew(run, nullptr, d.m);
    return;
  }
  std::vector<double> skew((size_t)d.m, 0.0);
  std::copy(d.skewValues, d.skewValues + d.skewRows, skew.begin());
  modcop_setskew(run, skew.data(), d.m);
}

bool modsolvmc_hassource(RunContext* run) {
  const McDraws& d = run->solve->draws;
  return d.m > 0 || d.q > 0 || run->solve->groupCount > 0 || modcop_isarchimedean(run->sopts->copulaName) != 0;
}

int32_t modsim_partcount(int32_t n, int32_t nWeights, const double* weights, int32_t nExponents, ...) {
  const double w0 = nWeights > 0 && weights ? weights[0] : 0.0;
  const double w1 = nWeights > 1 && weights ? weights[1] : 0.0;
  const double div = std::max(w0 + w1, 1e-8);
  va_list ap;
  va_start(ap, nExponents);
  double product = 1.0;
  for (int32_t i = 0; i < nExponents; ++i) {
    const double x = va_arg(ap, double);
    product *= std::ceil(std::pow((double)n, x) / div);
  }
  va_end(ap);
  return product >= 2147483647.0 ? 2147483647 : (int32_t)product;
}

int32_t modsim_partseed(int32_t seed, int64_t i) {
  constexpr int64_t kRange = 2147483646;  // 1 .. 2^31 - 2
  int64_t s = ((int64_t)seed - 1 + i) % kRange;
  if (s < 0) s += kRange;
  return (int32_t)(s + 1);
}

int32_t modsim_partchunk(int32_t r, int32_t R1, int32_t b, bool* first) {
  if (b < 1) b = 1;
  const int32_t q = R1 / b, e = R1 % b;
  // The first e chunks hold q + 1 replicates.
  const int32_t big = e * (q + 1);
  int32_t c, start;
  if (r < big) {
    c = r / (q + 1);
    start = c * (q + 1);
  } else {
    c = q > 0 ? e + (r - big) / q : e;
    start = big + (c - e) * q;
  }
  if (first) *first = r == start;
  return c;
}

void* modsolvmc_quasinew(RunContext* run, RandomSource source, int32_t d) {
  SolveState* S = run->solve;
  if (source == RandomSource::Sobol) {
    // The generator of an earlier BY group starts again from its first
    // point when the dimension is the same: a new one would hold another
    // copy of the direction numbers for every group.
    auto* old = static_cast<SobolState*>(S->quasiGen);
    if (old && S->quasiMade == RandomSource::Sobol && old->dim == d) {
      old->count = 0;
      std::memset(old->x, 0, sizeof old->x);
      return old;
    }
    S->quasiMade = RandomSource::Sobol;
    return zsobolinit(d, S->head.pool, nullptr);
  }
  S->quasiMade = RandomSource::Faure;
  return zfaureinit(d, S->head.pool, nullptr);
}

int32_t modsolvmc_quasinext(RunContext* run, RandomSource source, void* gen, double* out) {
  (void)run;
  if (!gen || !out) return 1;
  return source == RandomSource::Sobol ? zsobol(out, static_cast<SobolState*>(gen)) : zfaurenext(out, static_cast<FaureState*>(gen));
}
