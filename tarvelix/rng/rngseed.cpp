// Default seeds, the reduction of a seed given as a double, the conversion
// of doubles to unsigned integers, the hardware source and the hashes.
#include <immintrin.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "host/kernel.h"
#include "host/missing.h"
#include "tarvelix/frame/msgsink.h"
#include "tarvelix/rng/offered.h"
#include "tarvelix/rng/rng.h"
#include "tarvelix/rng/rngmsg.h"
#include "tarvelix/rng/rngtable.h"

namespace {

// Both powers of two are exact as doubles, so the range tests in rng_double_to_u64 have no
// rounding at their edges.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
constexpr const char* kSeedSetting = "qzbug.RNGSEED";
// Bounds the wait for a tick; if the clock never moves, clockPair ends with both readings equal.
constexpr long kClockTries = 10000000;

// A clock reading as a double (seconds).
double clockdelta() { return qzClockSeconds(); }

// Reads the clock until it moves (bounded); returns (first, last).
void clockPair(double* t0, double* t) {
  *t0 = clockdelta();
  *t = *t0;
  for (long i = 0; i < kClockTries && *t == *t0; ++i) *t = clockdelta();
}

// The host's time stamp and an identity of the calling task.
uint64_t timeStamp() {
  return (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
}
uint64_t taskIdentity() { return (uint64_t)::getpid(); }

// The target attribute lets the intrinsic compile in a build for plainer processors. Call it only
// after rdrandAvailable has said yes, since the instruction faults where it is not supported.
__attribute__((target("rdrnd"))) bool rdrandStep32(uint32_t* v) {
  unsigned int x = 0;
  const int ok = _rdrand32_step(&x);
  *v = x;
  return ok != 0;
}
__attribute__((target("rdrnd"))) bool rdrandStep64(uint64_t* v) {
  unsigned long long x = 0;
  const int ok = _rdrand64_step(&x);
  *v = x;
  return ok != 0;
}

}  // namespace

// Defined for every double: NaN gives 0, values from 2^64 up give the largest integer, and values
// at or below -2^63 give 2^63.
uint64_t rng_double_to_u64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= kTwo64) return ~0ull;
  if (v >= kTwo63) return (uint64_t)(v - kTwo63) + (1ull << 63);
  if (v <= -kTwo63) return 1ull << 63;
  // Goes through the signed type because converting a negative double straight to unsigned is
  // undefined: -1.0 becomes 2^64 - 1.
  return (uint64_t)(int64_t)v;
}

uint64_t rng_clock_seed() {
  double t0 = 0, t = 0;
  clockPair(&t0, &t);
  // The process id sets apart processes that read the same clock values; fmix64 then spreads the
  // small differences over all bits.
  const uint64_t x = rng_double_to_u64(t * 1e9) + timeStamp() + 2 * taskIdentity() + 1;
  return fmix64(x);
}

uint32_t rng_clock_seed32() {
  double t0 = 0, t = 0;
  clockPair(&t0, &t);
  const double d = t - t0;
  // A clock that did not move gives d = 0, so the reading itself is used and no division by zero
  // occurs. The fmod below brings the quotient under 2^32 before the conversion.
  const double q = d == 0 ? t : (t * 1.0000000000000009) / d;
  uint32_t v = rng_double_to_u32(std::fmod(q, 4294967296.0));
  if (v == 0) v = 1;
  return v;
}

uint64_t rng_default_seed64() {
  uint64_t v = rng_double_to_u64(qznrdget(kSeedSetting, 0, 0.0));
  if (v != 0) return v;
  // The hardware value is kept only when it is not 0; a missing instruction and a failed draw both
  // fall through to the clock.
  if (!(rdrandAvailable() && (v = rdrand64()) != 0)) v = rng_clock_seed();
  // Dropping 11 bits leaves at most 53, which a double holds exactly. Values up to 2048 are left
  // alone so that the shift cannot produce 0: 2048 stays, 2049 becomes 1.
  if (v > 2048) v >>= 11;
  return v;
}

uint32_t rng_default_seed32() {
  uint32_t v = rng_double_to_u32(qznrdget(kSeedSetting, 0, 0.0));
  if (v != 0) return v;
  if (!(rdrandAvailable() && (v = rdrand32()) != 0)) v = rng_clock_seed32();
  // Together with the test below this keeps generated seeds within 1 to 2147483646. A seed from
  // the setting has already been returned unmasked.
  v &= 0x7FFFFFFFu;
  // 0x80000000 masks to 0, which would ask for a default seed again.
  if (v == 0x7FFFFFFFu || v == 0) v = 1;
  return v;
}

double rng_seed_from_double(double value, uint64_t maxSeed) {
  if (ismissing(value) || !(value > 0)) return 0.0;
  // The test against 2^64 must come first: the conversion saturates, so 2^64 would otherwise pass
  // for a maxSeed of all ones.
  if (value < kTwo64 && value == std::floor(value) && rng_double_to_u64(value) <= maxSeed) return value;
  int e = 0;
  // frexp gives a fraction from 0.5 up to but not including 1, and the exponent is dropped, so
  // 0.75 and 1.5 reduce to the same seed. Infinity takes 0.5 and ends as seed 1.
  const double f = std::isfinite(value) ? std::frexp(value, &e) : 0.5;
  const uint64_t m = maxSeed <= (1ull << 53) ? maxSeed : (1ull << 53);
  // Example: 1.5 with maxSeed 2147483647 has f = 0.75, so half of 2147483645 plus 1 is
  // 1073741823.5, and the seed is 1073741823.
  const double r = std::floor((f - 0.5) * 2.0 * (double)(m - 2) + 1.0);
  if (r < 1 || r > (double)m) rng_message(4, kRngMsgSeedReduced, value, (unsigned long long)m, r);
  return r;
}

// ------------------------------------------------------------ hardware source

int rdrandAvailable() {
  SysInfoRecord rec;
  // A failed query or a record without features counts as no instruction.
  if (sysinfo_read(&rec) != 0 || !rec.features) return 0;
  return (rec.features->features & kCpuRdrand) ? 1 : 0;
}

// The retries are bounded, and 0 reports that they all failed; a caller cannot tell this from a
// drawn 0.
uint32_t rdrand32() {
  uint32_t v = 0;
  for (int i = 0; i < kRdrandRetryBound; ++i)
    if (rdrandStep32(&v)) return v;
  return 0;
}

uint64_t rdrand64() {
  uint64_t v = 0;
  for (int i = 0; i < kRdrandRetryBound; ++i)
    if (rdrandStep64(&v)) return v;
  return 0;
}

// The conversion to double rounds, so draws close to 2^64 give exactly 1.0; a failed draw gives 0.
double rdrandUniform() { return (double)rdrand64() * 0x1p-64; }

void rng_nop(void*, int64_t) {}

// ------------------------------------------------------------ hashes

namespace {
// The count r must lie between 1 and 31, since a shift by the full width is undefined.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
}  // namespace

uint32_t murmur3x86_32(const void* bytes, int length, uint32_t seed) {
  const uint8_t* data = static_cast<const uint8_t*>(bytes);
  const int nblocks = length / 4;
  uint32_t h = seed;
  const uint32_t c1 = 0xCC9E2D51u, c2 = 0x1B873593u;
  for (int i = 0; i < nblocks; ++i) {
    uint32_t k;
    // Copied with memcpy because the bytes may not be aligned for a 32-bit read.
    std::memcpy(&k, data + 4 * i, 4);
    k *= c1;
    k = rotl32(k, 15);
    k *= c2;
    h ^= k;
    h = rotl32(h, 13);
    h = h * 5 + 0xE6546B64u;
  }
  const uint8_t* tail = data + 4 * nblocks;
  uint32_t k = 0;
  // One to three leftover bytes are mixed in without the final rotation of h; a length divisible
  // by 4, such as the 12 bytes from mix32, skips this.
  switch (length & 3) {
    case 3: k ^= (uint32_t)tail[2] << 16; [[fallthrough]];
    case 2: k ^= (uint32_t)tail[1] << 8; [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = rotl32(k, 15);
      k *= c2;
      h ^= k;
  }
  h ^= (uint32_t)length;
  return fmix32(h);
}

void murmur3x64_128(const uint64_t* words, int n, uint64_t seed, uint64_t out[2]) {
  uint64_t h1 = seed, h2 = seed;
  const uint64_t c1 = 0x87C37B91114253D5ull, c2 = 0x4CF5AD432745937Full;
  for (int i = 0; i < n; i += 2) {
    uint64_t k1 = words[i];
    // An odd word count is made even with a word derived from the seed.
    uint64_t k2 = i + 1 < n ? words[i + 1] : fmix64(seed);
    k1 *= c1;
    k1 = rotl64(k1, 31);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl64(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52DCE729;
    k2 *= c2;
    k2 = rotl64(k2, 33);
    k2 *= c1;
    h2 ^= k2;
    h2 = rotl64(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495AB5;
  }
  // The length counts the padding word too: three words and four words both give 32.
  const uint64_t len = n > 0 ? 8 * (uint64_t)(n + (n & 1)) : 0;
  h1 ^= len;
  h2 ^= len;
  h1 += h2;
  h2 += h1;
  h1 = fmix64(h1);
  h2 = fmix64(h2);
  h1 += h2;
  h2 += h1;
  out[0] = h1;
  out[1] = h2;
}

uint64_t murmur3x64_64(const uint64_t* words, int n, uint64_t seed) {
  uint64_t out[2];
  murmur3x64_128(words, n, seed, out);
  return out[0] ^ out[1];
}

// A method with 32-bit output hashes just the low half of the seed; wider ones hash all 64 bits
// and keep the low half of the result.
uint32_t rng_seed_hash(uint64_t seed, uint32_t outputBits) {
  return outputBits <= 32 ? fmix32((uint32_t)seed) : (uint32_t)fmix64(seed);
}
