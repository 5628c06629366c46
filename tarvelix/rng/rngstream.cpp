// Random streams: initialisation, reseeding, the procedure's streams and
// the procedure seed with its host variables SYSRANDOM and SYSRANEND.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/kernel.h"
#include "host/pool.h"
#include "host/missing.h"
#include "tarvelix/rng/rngcommon.h"

namespace {

constexpr uint64_t kSeedFlags = RNG_FLAG_SEED32 | RNG_FLAG_SEED64;
constexpr uint64_t kSubstreamFlags = RNG_FLAG_SUBSTREAM32 | RNG_FLAG_SUBSTREAM64;
constexpr uint64_t kKeyFlags = RNG_FLAG_KEY32 | RNG_FLAG_KEY64;

// The first code recorded by an initialisation wins.
void record(RngStream* s, uint32_t code) {
  if (s->status == 0) s->status = code;
}

const char16_t* nameOf(const RngStream* s) { return reinterpret_cast<const char16_t*>(s->methodName); }

// Sets up the stream in a fixed order: method, seed, substream checks, then rng_stream_reseed.
// Most problems are only recorded and reported by message, and the work goes on, so callers must
// look at the returned status. With preferred unset, uniform stays as the method selection left
// it.
uint32_t init(RngStream* s, bool preferred) {
  if (!s) return kRngNullStream;
  s->magic = kRngStreamMagic;
  s->status = 0;
  if (!s->sink) {
    const HostKernel* k = qzKernel();
    s->sink = k ? k->defaultSink : nullptr;
  }
  if (!s->method) s->method = &s->methodStore;
  RngMethodDesc* d = s->method;

  // Addresses are compared here, not text. Pointing methodRequest at the descriptor's own
  // shortName marks the selection as done, so a repeated init keeps the method until a caller
  // stores another request.
  if (s->methodRequest != d->shortName) {
    const void* request = s->methodRequest;
    s->methodRequest = d->shortName;
    // A null request selects the default method without setting RNG_STREAM_NAMED, so the selection
    // message further down stays silent. Clearing RNG_STREAM_NOTED lets a newly named method be
    // announced again.
    if (request) {
      s->flags |= RNG_STREAM_NAMED;
      s->flags &= ~RNG_STREAM_NOTED;
    }
    record(s, rng_select_method(request, -1, d, s->flags));
    s->uniform = d->uniform;
    s->stateBytes = d->reportName();
    std::memcpy(s->methodName, d->wideName, sizeof s->methodName);
    s->ready = 0;
  }

  if (ismissing(s->seedValue)) s->seedValue = 0;
  const double v = s->seedValue;
  if (!(d->flags & kSeedFlags)) {
    if (v != 0 || s->seed != 0) {
      record(s, kRngSeedIgnored);
      rng_message(3, kRngMsgSeedIgnored, v != 0 ? v : (double)s->seed, nameOf(s));
    }
  } else {
    // A nonzero seedValue overrides s->seed; with 0 or missing, a seed already stored in s->seed
    // is kept.
    if (v != 0) s->seed = rng_double_to_u64(rng_seed_from_double(v, d->maxSeed));
    if (s->seed == 0) {
      // A 32-bit default is sign-extended: 0x80000000 is stored as 0xFFFFFFFF80000000 and prints
      // as -2147483648. The cast in rng_stream_reseed cuts it back to the same 32-bit word.
      s->seed = d->outputBits <= 32 ? (uint64_t)(int64_t)(int32_t)rng_default_seed32() : rng_default_seed64();
    } else if (v != 0 && v != (double)s->seed) {
      rng_message(3, kRngMsgSeedChanged, v, (unsigned long long)d->maxSeed, nameOf(s), (unsigned long long)s->seed,
                  (unsigned long long)s->seed);
    }
  }

  if (ismissing(s->substreamValue)) s->substreamValue = 0;
  const double u = s->substreamValue;
  if (!(d->flags & kSubstreamFlags)) {
    if (u != 0 || s->substream != 0) {
      record(s, kRngSubstreamIgnored);
      rng_message(3, kRngMsgSubstreamIgnored, u != 0 ? u : (double)s->substream, nameOf(s));
    }
  } else if (u < 0 || u > (double)d->maxSubstream || u != std::floor(u)) {
    record(s, kRngSubstreamRange);
    rng_message(4, kRngMsgSubstreamValue, u, (unsigned long long)d->maxSubstream, nameOf(s));
  } else if (s->substream > d->maxSubstream) {
    record(s, kRngSubstreamRange);
    rng_message(4, kRngMsgSubstreamLimit, (unsigned long long)s->substream, (unsigned long long)d->maxSubstream,
                nameOf(s));
  }

  if ((s->flags & RNG_STREAM_NAMED) && !(s->flags & RNG_STREAM_NOTED)) {
    // Set before the message so that later inits of the same selection do not repeat it.
    s->flags |= RNG_STREAM_NOTED;
    const char* label = (d->flags & RNG_FLAG_SHOW_DESCRIPTION) ? d->description : d->shortName;
    const auto seed = (unsigned long long)s->seed, sub = (unsigned long long)s->substream;
    if (s->seed == 0 && s->substream == 0)
      rng_message(2, kRngMsgSelected, label);
    else if (s->substream == 0)
      rng_message(2, kRngMsgSelectedSeed, label, seed, seed);
    else
      rng_message(2, kRngMsgSelectedSubstream, label, seed, seed, sub, sub);
  }

  // Must follow the seed block, since reseeding passes s->seed on as it stands and does not pick a
  // default for 0.
  rng_stream_reseed(s);
  s->seedEcho = s->seed;
  s->seedHash = rng_seed_hash(s->seed, s->method ? s->method->outputBits : 0);
  if (preferred && d->uniformPreferred) s->uniform = d->uniformPreferred;
  return s->status;
}

// The combined word of a method with substreams and no key: the key in the
// low bits, the substream above them.
void combinedSubstream(RngStream* s, const RngMethodDesc* d, bool wide) {
  // The narrow word has 21 key bits and 10 substream bits, the wide one 43 and 20. Substream 3
  // with key 5 gives (3 << 21) | 5 = 6291461 in the narrow form. The key is not masked, so it must
  // stay below 1 << shift or it runs into the substream bits.
  const int shift = wide ? 43 : 21;
  const uint64_t limit = wide ? 1048575u : 1023u;
  if (s->substream > limit) {
    record(s, kRngSubstreamRange);
    rng_message(4, kRngMsgSubstreamLimit, (unsigned long long)s->substream, (unsigned long long)limit, nameOf(s));
  }
  const uint64_t word = (s->substream << shift) | s->key;
  if (wide)
    d->substream64(s->state, word);
  else
    d->substream32(s->state, (uint32_t)word);
}

}  // namespace

uint32_t rng_stream_init(RngStream* s) { return init(s, true); }
uint32_t rng_stream_init2(RngStream* s) { return init(s, false); }

// Restarts the sequence from the seed, key and substream already in the stream. It does not clear
// status, so the returned code may come from an earlier step.
uint32_t rng_stream_reseed(RngStream* s) {
  if (!s) return kRngNullStream;
  const RngMethodDesc* d = s->method;
  const uint32_t W = d ? d->outputBits : 0;
  if (d) {
    if (d->flags & kSeedFlags) {
      if (W <= 32)
        d->seed32(s->state, (uint32_t)s->seed);
      else
        d->seed64(s->state, s->seed);
    }
    const bool substreams = (d->flags & kSubstreamFlags) != 0;
    // A keyed method takes key and substream in separate calls, key first; without a key call both
    // are packed into one word.
    if (d->flags & kKeyFlags) {
      if (W <= 32) {
        d->key32(s->state, (uint32_t)s->key);
        if (substreams) d->substream32(s->state, (uint32_t)s->substream);
      } else {
        d->key64(s->state, s->key);
        if (substreams) d->substream64(s->state, s->substream);
      }
    } else if (substreams) {
      combinedSubstream(s, d, W > 32);
    }
  }
  // Marking the first cell is enough to declare a cache empty; the other cells keep their old
  // contents. Together with the resets below, this keeps leftovers from before the reseed out of
  // the new sequence.
  for (double* cache : {s->gammaCache, s->binomialCache, s->poissonCache}) cache[0] = kRngCacheEmpty;
  s->binomialN = kRngBinomialEmpty;
  s->binomialWarned = 0;
  s->normalHeld = 0;
  s->ready = 1;
  return s->status;
}

// ------------------------------------------------------------ procedure streams

namespace {

void publishText(const char* name, const char* fmt, long long value) {
  char buf[32];
  // The formats used pad to 20 characters, which also holds the longest 64-bit value with its
  // sign, so the fixed length 20 passed on matches the text. The value 42 becomes 18 blanks and
  // "42".
  std::snprintf(buf, sizeof buf, fmt, value);
  qzSessionVarSetText(name, std::strlen(name), buf, 20);
}

// Returns null without a kernel, without its pool or when the allocation fails. An init problem
// does not give null; it stays in s->status.
RngStream* setup(int64_t seed, bool publish) {
  const HostKernel* k = qzKernel();
  if (!k || !k->kernelPool) return nullptr;
  auto* s = static_cast<RngStream*>(qzPoolAlloc(k->kernelPool, sizeof(RngStream), kPoolScratch));
  if (!s) return nullptr;
  // init reads several fields before writing them. Zeroing makes methodRequest null, which selects
  // the default method, and seedValue 0, which leaves the seed argument in force.
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  s->method = &s->methodStore;
  // Must be set before rng_stream_init, which seeds through s->state.
  s->state = s->stateAux1 = s->stateAux2 = s->stateStore;
  s->drawCount = 1;
  s->drawBuffer = nullptr;
  s->seed = (uint64_t)seed;
  s->substream = 0;
  rng_stream_init(s);
  if (publish) {
    // Tested after the init, when the method is known and a seed of 0 has been replaced, so
    // SYSRANDOM shows the seed really used.
    if (s->method->flags & kSeedFlags) {
      publishText("SYSRANDOM", "%20lld", (long long)s->seed);
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%20s", kRngNoSeedText);
      qzSessionVarSetText("SYSRANDOM", 9, buf, 20);
    }
    publishText("SYSRANEND", "%20lld", (long long)s->seedHash);
  }
  return s;
}

// Output width of the method that a stream without a named method gets.
uint32_t defaultMethodBits() {
  RngMethodDesc d;
  rng_select_method(nullptr, 0, &d, 0);
  return d.outputBits;
}

}  // namespace

RngStream* rng_proc_setup(int64_t seed) { return setup(seed, true); }
RngStream* rng_internal_setup(int64_t seed) { return setup(seed, false); }

// Mode 2 publishes the hash and leaves *seed alone. Any other mode makes *seed usable, and mode 1
// also publishes it as a number.
void rng_seed_resolve(int32_t* seed, int mode) {
  if (mode == 2) {
    // SYSRANEND always holds a seed hash, as the streams publish it.
    publishText("SYSRANEND", "%20lld", (long long)rng_seed_hash((uint64_t)(int64_t)*seed, defaultMethodBits()));
    return;
  }
  // Accepts 1 to 2147483646; zero, negative values and 2147483647 itself are replaced from the
  // clock.
  if (!(*seed > 0 && *seed < 2147483647)) {
    // The fraction of the clock in thousands of seconds becomes the seed: 2250 seconds give t =
    // 2.25 and the seed 250000001. Adding 1 keeps the result above 0, and the factor keeps it well
    // inside the accepted range.
    const double t = qzClockSeconds() * 0.001;
    *seed = (int32_t)(std::floor((t - std::floor(t)) * 1000000000.0) + 1.0);
  }
  if (mode == 1) qzSessionVarSetNumber("SYSRANDOM", 9, (double)*seed);
}
