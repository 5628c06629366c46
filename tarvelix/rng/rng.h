// The random-number engine: generator method descriptors, random streams,
// default seeds, seed hashing and the procedure's stream set-up.
//
// A stream (RngStream) carries one generator method, chosen by name from
// nineteen methods, in its embedded descriptor (methodStore) and the method's
// state in its own buffer (stateStore). Creators zero-fill the record, point
// `method` and `state` at the two stores, set the seed (and optionally key,
// substream and method name) and call rng_stream_init. From then on every
// draw is stream->uniform(stream->state).
//
// Nothing here stops the step: unknown names, a missing hardware source and
// seeds or substreams a method cannot take fall back to MTHYBRID, default
// seeds or the value left as it was, and are reported through rng_message
// (rngmsg.h) and the stream's status.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/msg.h"

// ------------------------------------------------------------ status codes
inline constexpr uint32_t kRngNullStream = 0x803FC002u;
inline constexpr uint32_t kRngUnknownMethod = 0x8C7FE80Bu;
inline constexpr uint32_t kRngNoRdrand = 0x8C7FE80Cu;
inline constexpr uint32_t kRngSeedIgnored = 0x8C7FE80Du;
inline constexpr uint32_t kRngSubstreamIgnored = 0x8C7FE80Fu;
inline constexpr uint32_t kRngSubstreamRange = 0x8C7FE810u;
// messages
inline constexpr uint32_t kRngMsgSeedIgnored = 0x8C7FE817u;
inline constexpr uint32_t kRngMsgSeedChanged = 0x8C7FE818u;
inline constexpr uint32_t kRngMsgSeedReduced = 0x8C7FE819u;
inline constexpr uint32_t kRngMsgSubstreamIgnored = 0x8C7FE81Au;
inline constexpr uint32_t kRngMsgSubstreamValue = 0x8C7FE81Bu;
inline constexpr uint32_t kRngMsgSubstreamLimit = 0x8C7FE81Cu;
inline constexpr uint32_t kRngMsgSelected = 0x8C7FE828u;
inline constexpr uint32_t kRngMsgSelectedSeed = 0x8C7FE829u;
inline constexpr uint32_t kRngMsgSelectedSubstream = 0x8C7FE82Au;
inline constexpr uint32_t kRngMsgRegistered = 0x8C7FE851u;
inline constexpr uint32_t kRngMsgStateSize = 0x8C7FE852u;
inline constexpr uint32_t kRngMsgBinomial = 0x8C7FE85Bu;
inline constexpr uint32_t kRngMsgNotInteger = 0x8C7FE8C8u;
inline constexpr uint32_t kRngMsgNotKeyword = 0x8C7FE8C9u;
inline constexpr uint32_t kRngMsgLimitReached = 0x8C7FE8CAu;

// ------------------------------------------------------------ descriptor
inline constexpr uint64_t RNG_FLAG_SHOW_DESCRIPTION = 0x1;
inline constexpr uint64_t RNG_FLAG_REPRODUCIBLE = 0x2;
inline constexpr uint64_t RNG_FLAG_SEED_BYTES = 0x4;
inline constexpr uint64_t RNG_FLAG_SEED32 = 0x8;
inline constexpr uint64_t RNG_FLAG_SEED64 = 0x10;
inline constexpr uint64_t RNG_FLAG_SUBSTREAM32 = 0x20;
inline constexpr uint64_t RNG_FLAG_SUBSTREAM64 = 0x40;
inline constexpr uint64_t RNG_FLAG_KEY32 = 0x80;
inline constexpr uint64_t RNG_FLAG_KEY64 = 0x100;
inline constexpr uint64_t RNG_FLAG_SEEK32 = 0x200;
inline constexpr uint64_t RNG_FLAG_SEEK64 = 0x400;
inline constexpr uint64_t RNG_FLAG_OUT32 = 0x800;
inline constexpr uint64_t RNG_FLAG_OUT64 = 0x1000;
inline constexpr uint64_t RNG_FLAG_CPU_FEATURES = 0x2000;

using RngReportFn = uint64_t (*)();
using RngPrintFn = void (*)(void* state, int64_t count);
using RngSeedBytesFn = int32_t (*)(void* state, const uint8_t* bytes, int64_t n, uint32_t mode);
using RngSet32Fn = int32_t (*)(void* state, uint32_t value);
using RngSet64Fn = int32_t (*)(void* state, uint64_t value);
using RngSetDoubleFn = int32_t (*)(void* state, double value);
using RngSeek32Fn = void (*)(void* state, uint32_t n);
using RngSeek64Fn = void (*)(void* state, uint64_t n);
using RngNext32Fn = uint32_t (*)(void* state);
using RngNext64Fn = uint64_t (*)(void* state);
using RngUniformFn = double (*)(void* state);

struct RngMethodDesc {
  uint32_t shortNameCapacity;
  uint32_t descriptionCapacity;
  char shortName[16];
  char description[64];
  uint16_t wideName[16];
  uint64_t seedMaterialBytes;
  uint32_t seedMaterialBits;
  uint32_t outputBits;
  uint64_t flags;
  uint64_t maxSeed;
  uint64_t maxSubstream;
  // the 36 slots, in order
  RngReportFn reportName;            // 0
  RngPrintFn printState32;           // 1
  RngPrintFn printState64;           // 2
  RngSeedBytesFn seedBytes;          // 3
  RngSet32Fn seed32;                 // 4
  RngSet64Fn seed64;                 // 5
  RngSetDoubleFn seedDouble;         // 6
  RngSet32Fn substream32;            // 7
  RngSet64Fn substream64;            // 8
  RngSetDoubleFn substreamDouble;    // 9
  RngSet32Fn key32;                  // 10
  RngSet64Fn key64;                  // 11
  RngSeek32Fn seek32;                // 12
  RngSeek64Fn seek64;                // 13
  RngNext32Fn next32;                // 14
  RngNext64Fn next64;                // 15
  RngUniformFn uniform;              // 16
  RngUniformFn uniformPreferred;     // 17
  RngUniformFn uniformScaled;        // 18
  void* reserved19;                  // 19
  RngUniformFn uniform32OpenReject;  // 20
  RngUniformFn uniform32Open;        // 21
  RngUniformFn uniform32OpenClosed;  // 22
  RngUniformFn uniform32ClosedOpen;  // 23
  RngUniformFn uniform32Closed;      // 24
  RngUniformFn uniform53OpenReject;  // 25
  RngUniformFn uniform53Open;        // 26
  RngUniformFn uniform53OpenClosed;  // 27
  RngUniformFn uniform53ClosedOpen;  // 28
  RngUniformFn uniform53Closed;      // 29
  RngUniformFn uniform64OpenReject;  // 30
  RngUniformFn uniform64Open;        // 31
  RngUniformFn uniform64OpenClosed;  // 32
  RngUniformFn uniform64ClosedOpen;  // 33
  RngUniformFn uniform64Closed;      // 34
  RngUniformFn uniformExact;         // 35
};

using RngRegisterFn = void (*)(RngMethodDesc* d, uint64_t flags);

// Registrations of the nineteen methods.
void rng_register_xor64(RngMethodDesc* d, uint64_t flags);
void rng_register_xor128(RngMethodDesc* d, uint64_t flags);
void rng_register_xor1024(RngMethodDesc* d, uint64_t flags);
void rng_register_xor4096(RngMethodDesc* d, uint64_t flags);
void rng_register_xorgens(RngMethodDesc* d, uint64_t flags);
void rng_register_fry2x64(RngMethodDesc* d, uint64_t flags);
void rng_register_fry2x32(RngMethodDesc* d, uint64_t flags);
void rng_register_fry4x64(RngMethodDesc* d, uint64_t flags);
void rng_register_rdrand(RngMethodDesc* d, uint64_t flags);
void rng_register_subkey32(RngMethodDesc* d, uint64_t flags);
void rng_register_subkey64(RngMethodDesc* d, uint64_t flags);
void rng_register_ranuni(RngMethodDesc* d, uint64_t flags);
void rng_register_pcg32i(RngMethodDesc* d, uint64_t flags);
void rng_register_pcg64i(RngMethodDesc* d, uint64_t flags);
void rng_register_mh3(RngMethodDesc* d, uint64_t flags);
void rng_register_mt64(RngMethodDesc* d, uint64_t flags);
void rng_register_mt1998(RngMethodDesc* d, uint64_t flags);
void rng_register_mt32(RngMethodDesc* d, uint64_t flags);
void rng_register_mthybrid(RngMethodDesc* d, uint64_t flags);

// ------------------------------------------------------------ stream
inline constexpr uint64_t RNG_STREAM_WIDE_NAME = 0x1;
inline constexpr uint64_t RNG_STREAM_NOTED = 0x2;
inline constexpr uint64_t RNG_STREAM_NAMED = 0x4;
inline constexpr uint64_t kRngStreamMagic = 123456789;
inline constexpr int32_t kRngBinomialEmpty = -2147483647;  // 0x80000001
inline constexpr size_t kRngStateStoreBytes = 2512;

struct RngStream {
  uint64_t magic;
  uint16_t methodName[16];
  uint64_t seed;
  uint64_t substream;
  uint64_t key;
  uint64_t flags;
  int64_t drawCount;
  double* drawBuffer;
  int64_t varCount;
  double* varBuffer;
  uint32_t status;
  uint8_t ready;
  uint64_t stateBytes;
  void* state;
  void* stateAux1;
  void* stateAux2;
  RngUniformFn uniform;
  RngMethodDesc* method;
  MsgSink* sink;
  uint64_t varWork[10];
  double gammaCache[9];
  double binomialCache[6];
  int32_t binomialN;
  uint8_t binomialWarned;
  double poissonCache[8];
  uint8_t normalHeld;
  double normalSecond;
  uint64_t seedEcho;
  uint32_t seedHash;
  const void* methodRequest;
  double seedValue;
  double substreamValue;
  RngMethodDesc methodStore;
  alignas(16) uint8_t stateStore[kRngStateStoreBytes];
};

// Empty marker of the three double caches: -pi.
inline constexpr double kRngCacheEmpty = -3.141592653589793;

uint32_t rng_stream_init(RngStream* s);
uint32_t rng_stream_init2(RngStream* s);   // variate streams: never the preferred uniform
uint32_t rng_stream_reseed(RngStream* s);

// The 32-bit hash of a seed published as the stream's seedHash: the 32-bit
// finaliser of its low half for methods of 32 bits or less, else the low half
// of the 64-bit finaliser.
uint32_t rng_seed_hash(uint64_t seed, uint32_t outputBits);

// Fills d with the method named (8-bit text, or UTF-16 with
// RNG_STREAM_WIDE_NAME in flags; length < 0: NUL-terminated; null or blank:
// OSENV.QOR_RNG_METHOD, else MTHYBRID). Returns 0, kRngUnknownMethod or
// kRngNoRdrand (MTHYBRID registered in both cases).
uint32_t rng_select_method(const void* name, int64_t length, RngMethodDesc* d, uint64_t flags);
// Widens n bytes of 8-bit text into UTF-16; returns the units written.
int64_t rng_widen_name(const char* text, uint16_t* out, int64_t n);

// ------------------------------------------------------------ procedure seed
// A stream of the default method seeded with `seed` (0: a default seed),
// from the host's long-lived pool; null when there is no host or no memory.
// rng_proc_setup publishes the seed in SYSRANDOM and the seed hash in
// SYSRANEND (a method that takes no seed publishes kRngNoSeedText);
// rng_internal_setup makes the same stream for the procedure's own
// fixed-seed draws and publishes nothing, so the user's SYSRANDOM stays true.
RngStream* rng_proc_setup(int64_t seed);
RngStream* rng_internal_setup(int64_t seed);
// mode 0: keep *seed in 1..2147483646, else a clock seed in 1..1e9;
// mode 1: the same, then SYSRANDOM = *seed; mode 2: SYSRANEND = the seed
// hash of *seed for the default method, *seed unchanged.
void rng_seed_resolve(int32_t* seed, int mode);

// ------------------------------------------------------------ default seeds
uint64_t rng_default_seed64();
uint32_t rng_default_seed32();
uint64_t rng_clock_seed();
uint32_t rng_clock_seed32();
double rng_seed_from_double(double value, uint64_t maxSeed);

// ------------------------------------------------------------ hardware, hashing
int rdrandAvailable();
uint32_t rdrand32();
uint64_t rdrand64();
uint32_t murmur3x86_32(const void* bytes, int length, uint32_t seed);
void murmur3x64_128(const uint64_t* words, int n, uint64_t seed, uint64_t out[2]);
uint64_t murmur3x64_64(const uint64_t* words, int n, uint64_t seed);
// The hook every variate generator calls before it draws; does nothing.
void rng_nop(void* stream, int64_t n);

inline constexpr uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDull;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ull;
  k ^= k >> 33;
  return k;
}
inline constexpr uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

// The multiplicative congruential step x <- 397204094 x mod (2^31 - 1);
// returns the new x / 2147483647. A state of 0 stays 0. Inline: the
// Monte Carlo draws take two of these for every normal value.
inline double ranuni_step(uint32_t* x) {
  const uint64_t p = (uint64_t)*x * 397204094u;
  uint64_t v = (p >> 31) + (p & 0x7FFFFFFFu);
  if (v >= 0x7FFFFFFFu) v -= 0x7FFFFFFFu;
  *x = (uint32_t)v;
  // v < 2^31: the signed conversion is exact and a single instruction.
  return (double)(int64_t)v / 2147483647.0;
}

// ------------------------------------------------------------ conversions
// The engine's one rule for turning a double into an unsigned integer (no
// undefined behaviour for any input):
//   NaN -> 0;  v >= 2^64 -> 2^64 - 1;  2^63 <= v < 2^64 -> exact;
//   -2^63 < v < 2^63 -> the two's-complement pattern of trunc(v);
//   v <= -2^63 -> 2^63.
uint64_t rng_double_to_u64(double v);
// The low 32 bits of rng_double_to_u64.
inline uint32_t rng_double_to_u32(double v) { return (uint32_t)rng_double_to_u64(v); }
