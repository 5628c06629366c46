/*
 * Turns the independent standard normals of a replicate into the errors of the model's equations.
 * The normals may be varied by a random Wishart factor, correlated through a packed
 * lower-triangular factor, and then scaled by standard deviations or passed through a copula that
 * yields uniforms. modcop_setup prepares the copula once per run: it fills a CopulaSpec from the
 * options, hangs it on the run's McDraws, and either loads the simulation extension or binds the
 * host's random and distribution functions. After that modcop_drawusual or modcop_draw serves each
 * replicate, and modcop_release gives the extension back. Most failures are signalled by setting
 * ps->stop, so callers must look at that flag as well as at return values.
 */
#include "tarvelix/montecarlo/copula.h"

#include <cmath>
#include <cstring>

#include "host/copsim.h"
#include "host/ext.h"
#include "host/missing.h"
#include "host/msg.h"
#include "tarvelix/frame/mcdraws.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/montecarlo/rannor.h"
#include "tarvelix/montecarlo/variates.h"
#include "tarvelix/montecarlo/vartable.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/rng/rng.h"
#include "msg_codes.h"

// The degrees of freedom must exceed dimension - 1 because modcop_bartlett draws gammas of shape
// (df - i) / 2 for i up to dimension - 1. With dimension 3 and df 2.5 the last shape is 0.25,
// still positive; with df 2 it would be 0 and the draw is refused.
WishartDraw* moderrd_wishartnew(int32_t dimension, double df, int32_t seed, HostPool* pool, void* allocator) {
  (void)allocator;
  // Written as a negated comparison so that a NaN df is refused too.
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

// Fills the packed lower triangle of a random factor A for which A A' is a Wishart matrix divided
// by df, so its mean is the identity. The squared diagonal term is a chi-square with df - i
// degrees of freedom (twice a gamma), and the i squared normals to its left add i on average: row
// i sums to df, and dividing by root twice gives 1.
void modcop_bartlett(double* a, WishartDraw* w) {
  if (!a || !w) return;
  const int32_t n = w->dimension;
  const double df = w->df;
  const double root = std::sqrt(df);
  for (int32_t i = 0; i < n; ++i) {
    // The diagonal gamma is drawn before the normals of its row, all from one stream. Another
    // order would give other factors for the same seed.
    const double g = gamma_variate((df - i) * 0.5, w->stream);
    a[packed_index(i, i)] = std::sqrt(2.0 * g) / root;
    for (int32_t j = 0; j < i; ++j) a[packed_index(i, j)] = normal_variate(w->stream) / root;
  }
}

// Replaces e by L e in place. Row i reads e[0] to e[i], so going from the last row up leaves those
// inputs untouched until they have been used. With rows (2) and (1, 3) and e = (1, 1), row 1 gives
// 4 and then row 0 gives 2; from the top down, row 1 would read the new 2 and give 5.
void modcop_lowermul(const double* L, double* e, int32_t n) {
  for (int32_t i = n - 1; i >= 0; --i) {
    double s = 0;
    const double* row = L + packed_index(i, 0);
    for (int32_t j = 0; j <= i; ++j) s += row[j] * e[j];
    e[i] = s;
  }
}

// Standard normal distribution function. A negative argument goes through erfc, since 1 + erf(z)
// cancels in the lower tail: at e = -10 it would round to 0 instead of about 7.6e-24. The ldexp by
// -1 halves the result, so e = 0 gives exactly 0.5.
double modcop_phi(double e) {
  const double z = e / 1.4142135623730951;
  return z < 0 ? std::ldexp(erfc_cody(-z), -1) : std::ldexp(erf_cody(z) + 1.0, -1);
}

int32_t modcop_isarchimedean(const char* type) {
  if (!type) return 0;
  return type[0] == 'C' || type[0] == 'G' || type[0] == 'F' ? 1 : 0;
}

namespace {

// The normal copula named, or none (the test of modcop_isnormal, inlined
// into the draws of every observation).
inline bool normalNamed(const char* type) { return !type || type[0] == 0 || (type[0] == 'N' && type[6] != 'M'); }

}  // namespace

// NORMAL and NORMALMIX share their first six letters, so the seventh decides: it is the terminator
// in the first and M in the second. A name beginning with N must therefore sit in a buffer of at
// least seven bytes.
int32_t modcop_isnormal(const char* type) { return normalNamed(type) ? 1 : 0; }

namespace {

// Lower case matters here; a name with a capital T is not taken for the t copula.
bool isT(const char* type) { return type && type[0] == 't'; }
bool isMix(const char* type) { return type && type[0] == 'N' && type[6] == 'M'; }

// The result 0 means "not Archimedean", which modcop_loadext relies on to do nothing for the other
// copulas.
int32_t archimedeanKind(const char* type) {
  if (!type) return 0;
  if (type[0] == 'C') return kCopSimClayton;
  if (type[0] == 'G') return kCopSimGumbel;
  if (type[0] == 'F') return kCopSimFrank;
  return 0;
}

// A host function frame of `args` arguments from the run pool.
HostCallFrame* newFrame(RunContext* run, int32_t args, uint8_t kind) {
  // The base size already has room for two arguments, so only those beyond them add 16 bytes: four
  // arguments take 72 + 32 = 104.
  auto* f = static_cast<HostCallFrame*>(modmem_alloc(72 + 16 * (int64_t)(args > 2 ? args - 2 : 0), run));
  if (!f || run->ps->stop) return nullptr;
  f->library = qzRoutineLibrary();
  f->kind = kind;
  f->one = 1;
  f->argCount = args;
  return f;
}

// The descriptor keeps the pointer to the text, not a copy, so the text must live as long as the
// frame; the callers pass string literals.
bool textArg(RunContext* run, HostCallFrame* f, int j, const char* text) {
  auto* d = static_cast<HostTextDesc*>(modmem_alloc((int64_t)sizeof(HostTextDesc), run));
  if (!d || run->ps->stop) return false;
  d->pad0 = std::strlen(text);
  d->length = std::strlen(text);
  d->text = text;
  HostCallArg* a = hostCallArg(f, j);
  a->kind = 6;
  a->ptr = d;
  return true;
}

// Stores the address of the number, not its value. A frame is thus built once, and scaleMixture
// changes the arguments of later calls just by writing to the slots.
void numberArg(HostCallFrame* f, int j, double* slot) {
  HostCallArg* a = hostCallArg(f, j);
  a->kind = 1;
  a->flag = 0;
  a->ptr = slot;
}

// Finds and loads routine `name` of kind `kind` into *entry.
bool bindRoutine(void* lib, const char* name, char kind, HostRoutineEntry* entry, const char* notFound,
                 const char* notLoaded) {
  void* info = nullptr;
  int32_t id = 0;
  if (!lib || qzRoutineFind(lib, name, (int32_t)std::strlen(name), kind, &info, &id) != 0) {
    qzInternalError(notFound);
    return false;
  }
  // The entry is tested as well as the return code, because the caller will call through it
  // without a further check.
  if (qzFunctionLoad(lib, id, entry) != 0 || !*entry) {
    qzInternalError(notLoaded);
    return false;
  }
  return true;
}

// The Archimedean step: the uniforms of e through the extension.
int32_t archimedean(CopulaSpec* cop, double* e, int32_t n) {
  // The factor L is not taken here: these copulas start from independent normals. A missing
  // instance, as after modcop_release, counts as a failure.
  CopulaSim* sim = cop->copulaSim;
  if (!sim || !sim->instance) return 1;
  for (int32_t i = 0; i < n; ++i) e[i] = modcop_phi(e[i]);
  // The block points at the caller's array itself, which is also where modcop_supply reads its
  // values from.
  sim->block.uniforms = e;
  sim->block.dimension = n;
  auto* inst = static_cast<CopSimInstance*>(sim->instance);
  return inst->draw(inst, &sim->block) != 0 ? 1 : 0;
}

// The t and mixture step (see the head of copula.h).
int32_t scaleMixture(CopulaSpec* cop, double* e, int32_t n, const double* L) {
  // Correlation comes first, then one random w scales the whole vector, so that all errors of a
  // replicate share the same scale; a w drawn per equation would lose that joint behaviour.
  if (L) modcop_lowermul(L, e, n);
  if (!cop->rand || !cop->cdf || !cop->randFrame || !cop->cdfFrame) return 1;
  double w = kMissing;
  // Starting from missing makes a call that reports success without writing a value count as a
  // failure.
  if (cop->rand(cop->randFrame, &w) != 0 || !std::isfinite(w) || ismissing(w)) return 1;
  const bool t = isT(cop->type);
  double s2 = 1.0;
  if (t) {
    if (!(w > 0)) return 1;
    // With theta 5 and a chi-square draw w of 2.5, s2 is 2 and each error is multiplied by about
    // 1.414.
    s2 = cop->theta / w;
  } else if (w <= cop->count && w >= 1) {
    // For the mixture w is a component number counted from 1: with variances 1 and 9, w = 2 gives
    // s2 = 9 and s = 3. A w outside 1 to count leaves s2 at 1. The range is tested before the cast
    // to an index.
    s2 = cop->variances[(int32_t)w - 1];
  }
  const double s = std::sqrt(s2);
  const bool skewed = cop->skewed && cop->skew;
  for (int32_t i = 0; i < n; ++i) {
    e[i] *= s;
    // The shift has to match the distribution function used below. For t, (z + k) * s is a
    // noncentral t with noncentrality k; for the mixture, a component of variance s2 has mean k *
    // s2, which is what means[j] receives.
    if (skewed && i < cop->skewCount) e[i] += cop->skew[i] * (t ? s : s2);
  }
  // modcop_draw copies this into d.mixing after the transform.
  cop->lastScale = s2;
  for (int32_t j = 0; j < cop->count; ++j) cop->sds[j] = std::sqrt(cop->variances[j]);
  for (int32_t i = 0; i < n; ++i) {
    if (skewed) {
      const double k = i < cop->skewCount ? cop->skew[i] : 0.0;
      for (int32_t j = 0; j < cop->count; ++j) cop->means[j] = k * cop->variances[j];
      // moderrd_bindrand makes this slot for the t copula only, hence the test. Equations beyond
      // skewCount get k = 0, in line with the shift above.
      if (cop->ncSlot) *cop->ncSlot = k;
    }
    *cop->xSlot = e[i];
    double u = kMissing;
    // A failure here leaves e mixed: uniforms before i, scaled errors from i on. The array must
    // not be used after a return of 1.
    if (cop->cdf(cop->cdfFrame, &u) != 0 || !std::isfinite(u) || ismissing(u)) return 1;
    e[i] = u;
  }
  return 0;
}

}  // namespace

// Works on e in place and returns 0 on success, 1 on failure. The t, mixture and Archimedean
// branches hand e on as uniforms or fail.
int32_t modcop_transform(ProcState* ps, CopulaSpec* cop, double* e, int32_t n, const double* L) {
  if (!e || n < 0) return 1;
  if (n == 0) return 0;
  const char* type = cop ? cop->type : nullptr;
  if (cop && modcop_isarchimedean(type)) return archimedean(cop, e, n);
  if (cop && (isT(type) || isMix(type))) return scaleMixture(cop, e, n, L);
  if (L) modcop_lowermul(L, e, n);
  // On the normal path the errors stay normal unless named error models are present, in which case
  // they become uniforms like those of the other copulas.
  if (ps && errormodel_named(ps->errorModels))
    for (int32_t i = 0; i < n; ++i) e[i] = modcop_phi(e[i]);
  return 0;
}

// Callback that fills a request of the extension with random values. Except for a Gumbel copula
// with both streams made, the values come from the uniforms of the current draw.
void modcop_supply(CopulaRequest* request, void*, void*, void* context) {
  auto* cop = static_cast<CopulaSpec*>(context);
  if (!request || !cop || !cop->copulaSim || !request->buffer || request->count <= 0) return;
  const CopulaSimBlock& b = cop->copulaSim->block;
  const double* u = b.uniforms;
  // Never more than the draw has: a request beyond it gets the values there
  // are and the ordinary missing value after them.
  auto fromDraw = [&] {
    const int64_t have = u ? b.dimension : 0;
    for (int64_t i = 0; i < request->count; ++i) request->buffer[i] = i < have ? u[i] : kMissing;
  };
  if (b.kind != kCopSimGumbel || !cop->streams[0] || !cop->streams[1]) {
    fromDraw();
    return;
  }
  // Requests are told apart by address alone: the first one seen is tied to the uniform stream and
  // the next different one to the exponential stream. A third address is served from the draw and
  // clears both ties, so the request after it is assigned afresh.
  if (!cop->slots[0]) cop->slots[0] = request;
  else if (!cop->slots[1] && request != cop->slots[0]) cop->slots[1] = request;
  auto fromStream = [&](VariateStream* vs, bool exponential) {
    // The stream's buffer holds one value: one fill per value asked for.
    for (int64_t i = 0; i < request->count; ++i) {
      // A gamma of shape 1 is the exponential law. A failed fill makes just that one value
      // missing.
      const int32_t rc = exponential ? vs->table.randGammaFill(&vs->stream, 1.0) : vs->table.randUniformFill(&vs->stream);
      request->buffer[i] = rc == 0 ? vs->stream.varBuffer[0] : kMissing;
    }
  };
  if (request == cop->slots[0]) {
    fromStream(cop->streams[0], false);
  } else if (request == cop->slots[1]) {
    fromStream(cop->streams[1], true);
  } else {
    fromDraw();
    cop->slots[0] = cop->slots[1] = nullptr;
  }
}

// Reports failure through ps->stop, not a return value; modcop_setup tests it right after the
// call.
void modcop_loadext(RunContext* run, CopulaSpec* cop, int32_t dimension) {
  const int32_t kind = cop ? archimedeanKind(cop->type) : 0;
  if (!kind) return;
  ProcState* ps = run->ps;
  auto* sim = static_cast<CopulaSim*>(modmem_alloc((int64_t)sizeof(CopulaSim), run));
  if (!sim || ps->stop) return;
  cop->copulaSim = sim;
  const auto* ext = static_cast<const CopSimExtension*>(qzExtensionLoad(kCopSimExtName, 8, 0));
  if (!ext || !ext->create) {
    qzLogPrintf(MsgSeverity::Error, "Unable to load the QZEXT_COPSIMULATE QZ Extension.");
    ps->stop = 1;
    return;
  }
  CopSimInstance* inst = ext->create(ext, cop, nullptr);
  if (!inst || !inst->draw) {
    // sim->extension is not set yet, so modcop_release could not give the extension back; it has
    // to be done here.
    if (ext->release) ext->release(ext);
    qzLogPrintf(MsgSeverity::Error, "Unable to create an instance of the QZEXT_COPSIMULATE QZ Extension.");
    ps->stop = 1;
    return;
  }
  inst->supply = &modcop_supply;
  sim->extension = ext;
  sim->instance = inst;
  CopulaSimBlock& b = sim->block;
  b.type = cop->type;
  b.typeLength = (int64_t)std::strlen(cop->type);
  b.tolerance = ps->print.singular;
  b.missing = kMissing;
  b.theta = cop->theta;
  b.one = 1;
  b.dimension = dimension;
  b.seed = (int32_t)cop->seedValue;
  b.kind = kind;
  b.kind2 = kind == kCopSimGumbel ? 3 : 2;
  if (kind == kCopSimGumbel) {
    for (int k = 0; k < 2; ++k) {
      auto* vs = static_cast<VariateStream*>(modmem_alloc((int64_t)sizeof(VariateStream), run));
      auto* buf = static_cast<double*>(modmem_alloc(8, run));
      if (!vs || !buf || ps->stop) return;
      // The two streams take the seeds after the copula's own: with seed 100 they get 101 and 102.
      vs->stream.seedValue = cop->seedValue + 1 + k;
      vs->stream.varCount = 1;
      vs->stream.varBuffer = buf;
      if (randvar_install(vs) != 0) {
        qzLogPrintf(MsgSeverity::Error, "The random streams of the Gumbel copula could not be seeded.");
        ps->stop = 1;
        return;
      }
      cop->streams[k] = vs;
    }
    b.streamCount = 2;
    // The block refers to the arrays inside the CopulaSpec, so the ties that modcop_supply records
    // are visible through it, and the spec must outlive the instance.
    b.streams = reinterpret_cast<void**>(cop->streams);
    b.slots = reinterpret_cast<void**>(cop->slots);
  }
}

// Returns 0 when the functions are bound or none are needed, and 1 on failure. The frames it
// builds hold addresses of fields and slots of cop, so cop must not move afterwards.
int32_t moderrd_bindrand(CopulaSpec* cop, RunContext* run) {
  if (!cop) return 0;
  const bool t = isT(cop->type), mix = isMix(cop->type);
  if (!t && !mix && !modcop_isarchimedean(cop->type)) return 0;
  ProcState* ps = run->ps;
  void* lib = qzRoutineLibrary();
  cop->streaminitFrame = newFrame(run, 1, 2);
  if (!cop->streaminitFrame) return 1;
  numberArg(cop->streaminitFrame, 0, &cop->seedValue);
  if (!bindRoutine(lib, "STREAMINIT", 'B', &cop->streaminit, "Can't find STREAMINIT function",
                   "Can't load STREAMINIT function"))
    return 1;
  double ignored = 0;
  // The seed has to be set before the first RAND call, or the draws would not follow from it. The
  // value returned through the second argument is not needed.
  if (cop->streaminit(cop->streaminitFrame, &ignored) != 0) {
    qzInternalError("STREAMINIT refused the seed of the copula draws");
    return 1;
  }
  const int32_t k = t ? 0 : cop->count;
  cop->xSlot = static_cast<double*>(modmem_alloc(8, run));
  cop->countSlot = static_cast<double*>(modmem_alloc(8, run));
  // k is 0 for t, so at least one element is asked for.
  cop->sds = static_cast<double*>(modmem_alloc(8 * (int64_t)(k > 0 ? k : 1), run));
  cop->means = static_cast<double*>(modmem_alloc(8 * (int64_t)(k > 0 ? k : 1), run));
  if (ps->stop) return 1;
  if (t) {
    cop->thetaSlot = static_cast<double*>(modmem_alloc(8, run));
    cop->ncSlot = static_cast<double*>(modmem_alloc(8, run));
    // These frames stand for RAND("CHISQUARE", theta) and CDF("T", x, theta, nc).
    cop->randFrame = newFrame(run, 2, 1);
    cop->cdfFrame = newFrame(run, 4, 1);
    if (ps->stop || !cop->randFrame || !cop->cdfFrame) return 1;
    *cop->thetaSlot = cop->theta;
    if (!textArg(run, cop->randFrame, 0, "CHISQUARE")) return 1;
    numberArg(cop->randFrame, 1, cop->thetaSlot);
    if (!textArg(run, cop->cdfFrame, 0, "T")) return 1;
    numberArg(cop->cdfFrame, 1, cop->xSlot);
    numberArg(cop->cdfFrame, 2, cop->thetaSlot);
    numberArg(cop->cdfFrame, 3, cop->ncSlot);
  } else {
    *cop->countSlot = k;
    cop->randFrame = newFrame(run, k + 1, 1);
    // Name, x and count, then k probabilities, k means and k standard deviations. With k = 2 that
    // is 9 arguments: probabilities at 3 and 4, means at 5 and 6, deviations at 7 and 8.
    cop->cdfFrame = newFrame(run, 3 * k + 3, 1);
    if (ps->stop || !cop->randFrame || !cop->cdfFrame) return 1;
    if (!textArg(run, cop->randFrame, 0, "TABLE") || !textArg(run, cop->cdfFrame, 0, "NORMALMIX")) return 1;
    numberArg(cop->cdfFrame, 1, cop->xSlot);
    numberArg(cop->cdfFrame, 2, cop->countSlot);
    for (int32_t j = 0; j < k; ++j) {
      cop->sds[j] = std::sqrt(cop->variances[j]);
      // These addresses point into the option arrays, which must therefore stay in place as long
      // as the frames are used.
      numberArg(cop->randFrame, 1 + j, &cop->probabilities[j]);
      numberArg(cop->cdfFrame, 3 + j, &cop->probabilities[j]);
      numberArg(cop->cdfFrame, 3 + k + j, &cop->means[j]);
      numberArg(cop->cdfFrame, 3 + 2 * k + j, &cop->sds[j]);
    }
  }
  if (!bindRoutine(lib, "RAND", 'U', &cop->rand, "Can't find RAND function", "Can't load RAND function")) return 1;
  if (!bindRoutine(lib, "CDF", 'U', &cop->cdf, "Can't find CDF function", "Can't load CDF function")) return 1;
  return 0;
}

// Checks the copula against the number of errors and passes that number to the extension's block.
// True also when there is no copula.
bool modcop_bind(RunContext* run, int32_t dimension) {
  McDraws* d = run && run->ds ? run->ds->mcDraws : nullptr;
  CopulaSpec* cop = d ? d->copula : nullptr;
  if (!cop) return true;
  // Above two dimensions the Frank copula has a law only for a positive
  // parameter.
  if (cop->type[0] == 'F' && dimension > 2 && !(cop->theta > 0)) {
    qzMsgPut(msg235::kDomain, msg235::kParameterValueCopulaOutRange, {MsgArg::D(cop->theta), MsgArg::S(cop->type)},
             MsgSeverity::Error);
    qzLogPrintf(MsgSeverity::Error, "A Frank copula of %d errors needs a positive parameter.", (int)dimension);
    run->ps->stop = 1;
    return false;
  }
  // During modcop_setup there is no block yet, and modcop_loadext sets the dimension itself; this
  // line serves later calls with another dimension.
  if (cop->copulaSim) cop->copulaSim->block.dimension = dimension;
  return true;
}

// Copies the skew values, so the caller may reuse its array. Without values the skew pointer
// becomes null, which scaleMixture treats as no skew.
void modcop_setskew(RunContext* run, const double* values, int32_t n) {
  McDraws* d = run && run->ds ? run->ds->mcDraws : nullptr;
  CopulaSpec* cop = d ? d->copula : nullptr;
  if (!cop || !cop->skewed) return;
  if (!values || n <= 0) {
    if (cop->skewCount >= 0) {
      qzLogPrintf(MsgSeverity::Warning,
                  "ASYM is given, but the SDATA= data set has no row with _TYPE_ ASYM: the errors of the %s copula "
                  "carry no skew.",
                  cop->type);
      cop->skewCount = -1;  // said once
    }
    cop->skew = nullptr;
    return;
  }
  if (!cop->skew || cop->skewCount < n) cop->skew = static_cast<double*>(modmem_alloc(8 * (int64_t)n, run));
  if (!cop->skew) return;
  for (int32_t i = 0; i < n; ++i) cop->skew[i] = values[i];
  cop->skewCount = n;
}

// Null is returned for the normal copula as well as on failure; the failed checks below set
// ps->stop, which tells the two apart.
CopulaSpec* modcop_setup(RunContext* run, int32_t dimension) {
  if (!run || !run->sopts || !run->ds || !run->ds->mcDraws) return nullptr;
  const SolveOptions* o = run->sopts;
  McDraws& d = *run->ds->mcDraws;
  d.copula = nullptr;
  if (modcop_isnormal(o->copulaName)) return nullptr;
  ProcState* ps = run->ps;
  auto* cop = static_cast<CopulaSpec*>(modmem_alloc((int64_t)sizeof(CopulaSpec), run));
  if (!cop || ps->stop) return nullptr;
  // Copies the full size of the field, so the option's name buffer must be at least that large.
  // The name cannot be null here, since a null name counts as normal above.
  std::memcpy(cop->type, o->copulaName, sizeof cop->type);
  cop->type[sizeof cop->type - 1] = 0;
  // A count of 0 turns the component loops into no-ops for the other copulas.
  cop->count = isMix(cop->type) ? o->mixCount : 0;
  cop->probabilities = o->mixProb;
  cop->variances = o->mixValue;
  cop->theta = o->theta;
  // Skew values belong to the t and mixture copulas only.
  cop->skewed = o->asym && (isT(cop->type) || isMix(cop->type)) ? 1 : 0;
  if (o->asym && !cop->skewed)
    qzLogPrintf(MsgSeverity::Warning, "ASYM applies to the t and normal-mixture copulas; the %s copula ignores it.",
                cop->type);
  // A component of variance 0 is a point mass: the mixture's CDF, through
  // which every error passes, has no density there.
  for (int32_t j = 0; j < cop->count; ++j)
    if (!(cop->variances && cop->variances[j] > 0)) {
      qzLogPrintf(MsgSeverity::Error,
                  "The NORMALMIX copula needs positive component variances; component %d has %g.", (int)j + 1,
                  cop->variances ? cop->variances[j] : 0.0);
      ps->stop = 1;
      return nullptr;
    }
  // The seed of the replicates (resolved), so that one SEED= gives the same
  // copula draws in every run.
  cop->seedValue = (double)d.seed;
  if (o->wishart != 0 && modcop_isarchimedean(cop->type))
    qzLogPrintf(MsgSeverity::Warning,
                "WISHART= varies the error covariance, which the %s copula does not use: it is ignored.", cop->type);
  // Must come before the next steps: modcop_bind finds the copula through the run, and
  // modcop_release can then reach the extension even if a later step fails.
  d.copula = cop;
  if (!modcop_bind(run, dimension)) return nullptr;
  modcop_loadext(run, cop, dimension);
  if (ps->stop) return nullptr;
  if (moderrd_bindrand(cop, run) != 0) {
    ps->stop = 1;
    return nullptr;
  }
  return cop;
}

// Destroys the instance before releasing the extension that made it. The pointers are cleared, so
// a second call does nothing; the spec itself stays in the run's pool.
void modcop_release(McDraws* d) {
  CopulaSpec* cop = d ? d->copula : nullptr;
  if (!cop || !cop->copulaSim) return;
  auto* inst = static_cast<CopSimInstance*>(cop->copulaSim->instance);
  if (inst && inst->destroy) inst->destroy(inst);
  cop->copulaSim->instance = nullptr;
  const auto* ext = static_cast<const CopSimExtension*>(cop->copulaSim->extension);
  if (ext && ext->release) ext->release(ext);
  cop->copulaSim->extension = nullptr;
}

namespace {

// The usual case: no copula, no Wishart factor, errors not handed on as
// uniforms.
inline bool usualCopula(const RunContext* run, const McDraws& d) {
  // The option's name is checked too, so that a non-normal copula that was not set up reaches the
  // branch of modcop_draw that stops the run.
  return !d.copula && !d.wishart && !d.uniforms && (!run->sopts || normalNamed(run->sopts->copulaName));
}

// e = D (L z) straight from z, row by row from the last up, so that the
// errors may be z itself; each row sums in the order of modcop_lowermul
// and is then scaled, as the general steps of modcop_draw do.
inline void usualErrors(McDraws& d) {
  const int32_t n = d.m;
  const double* z = d.z;
  double* e = d.errors;
  const double* L = d.factor;
  const double* sd = d.sd;
  for (int32_t i = n - 1; i >= 0; --i) {
    double s;
    if (L) {
      s = 0;
      const double* row = L + packed_index(i, 0);
      for (int32_t j = 0; j <= i; ++j) s += row[j] * z[j];
    } else {
      s = z[i];
    }
    e[i] = sd ? s * sd[i] : s;
  }
}

}  // namespace

// Fast path that draws the normals and forms the errors in one call. False means that nothing was
// drawn and the seed has not moved, so the caller can take the general path.
bool modcop_drawusual(RunContext* run) {
  if (!run || !run->ds || !run->ds->mcDraws) return false;
  McDraws& d = *run->ds->mcDraws;
  const int32_t n = d.m;
  if (n <= 0 || d.source != RandomSource::Seed) return false;
  if ((d.neq > 0 && n > d.neq) || !usualCopula(run, d)) return false;
  uint32_t word = d.seed;
  double* z = d.z;
  for (int32_t i = 0; i < n; ++i) z[i] = rannor_boxmuller(&word);
  // Stored back so that the next replicate continues the sequence.
  d.seed = word;
  usualErrors(d);
  return true;
}

// General path: expects d.z to be filled and leaves the result in d.errors.
void modcop_draw(RunContext* run) {
  if (!run || !run->ds || !run->ds->mcDraws) return;
  McDraws& d = *run->ds->mcDraws;
  const int32_t n = d.m;
  if (n <= 0) return;
  // Every buffer of the draws (and the Wishart factor) holds neq terms.
  if (d.neq > 0 && n > d.neq) {
    qzLogPrintf(MsgSeverity::Error, "The replicate draws %d errors for %d equations.", (int)n, (int)d.neq);
    run->ps->stop = 1;
    return;
  }
  if (usualCopula(run, d)) {
    usualErrors(d);
    return;
  }
  // The later steps work in place, so they run on a copy and z keeps its values.
  for (int32_t i = 0; i < n; ++i) d.errors[i] = d.z[i];
  // The Archimedean copulas take independent normals: they have no
  // covariance for a Wishart factor to vary.
  if (d.wishart && d.covWork && !(d.copula && d.copula->copulaSim)) {
    d.wishart->dimension = n;
    // The random factor A is applied before L, giving L A z with covariance L (A A') L', which
    // averages to L L'.
    modcop_bartlett(d.covWork, d.wishart);
    modcop_lowermul(d.covWork, d.errors, n);
  }
  if (d.copula) {
    if (CopulaSim* sim = d.copula->copulaSim) sim->block.seed = (int32_t)d.seed;
    // Only the t and mixture step sets this, so d.mixing is 1 for the other copulas.
    d.copula->lastScale = 1.0;
    const int32_t rc = modcop_transform(run->ps, d.copula, d.errors, n, d.factor);
    d.mixing = d.copula->lastScale;
    if (rc != 0) {
      qzLogPrintf(MsgSeverity::Error, "The %s copula could not transform the errors of replicate %d.",
                  d.copula->type, (int)d.replicate);
      run->ps->stop = 1;
    }
    // Leaves before the scaling by d.sd: errors from a copula are not multiplied by the standard
    // deviations here.
    return;
  }
  if (run->sopts && !modcop_isnormal(run->sopts->copulaName)) {
    // A copula other than the normal one without its set-up: nothing can
    // be drawn for it.
    run->ps->stop = 1;
    return;
  }
  if (d.factor) modcop_lowermul(d.factor, d.errors, n);
  // Uniforms take precedence over scaling, as a factor sd applied before modcop_phi would change
  // the probabilities: an error of 1 gives about 0.841, but 2 gives 0.977.
  if (d.uniforms) {
    for (int32_t i = 0; i < n; ++i) d.errors[i] = modcop_phi(d.errors[i]);
  } else if (d.sd) {
    for (int32_t i = 0; i < n; ++i) d.errors[i] *= d.sd[i];
  }
}
