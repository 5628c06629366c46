// Operations that several generator methods share: the common registration,
// the uniform forms over a method's 32-bit or 64-bit outputs, the state
// listings, byte seeding, the number seedings and the stand-by operations
// of slots a method does not support. Internal to the engine.
#pragma once
#include <cstdint>
#include <cstring>

#include "host/missing.h"
#include "tarvelix/frame/numkern.h"
#include "tarvelix/rng/rng.h"
#include "tarvelix/rng/rngmsg.h"
#include "tarvelix/rng/rngtable.h"

struct RngMethodInfo {
  const char* name;
  const char* description;   // empty: the registration reports the short name
  uint64_t seedMaterialBytes;
  uint32_t outputBits;
  uint64_t flags;
  uint64_t maxSeed;
  uint64_t maxSubstream;
};

// Steps common to every registration: zero the descriptor, names, message
// 0x8C7FE851, the numbers; the caller then installs the slots.
void rng_register_begin(RngMethodDesc* d, uint64_t flags, const RngMethodInfo& info);

// ------------------------------------------------------------ stand-bys
int32_t rng_retzero32(void* state, uint32_t value);
int32_t rng_retzero64(void* state, uint64_t value);
int32_t rng_retzero_bytes(void* state, const uint8_t* bytes, int64_t n, uint32_t mode);
int32_t rng_substream_double_none(void* state, double value);
int32_t rng_seed_bytes_unsupported(void* state, const uint8_t* bytes, int64_t n, uint32_t mode);

// ------------------------------------------------------------ seeding
// Byte seeding of the first S bytes of the state (the seed material).
int32_t rng_seed_bytes(void* material, uint64_t S, const uint8_t* bytes, int64_t n, uint32_t mode);
template <uint64_t S>
int32_t rng_seed_bytes_n(void* state, const uint8_t* bytes, int64_t n, uint32_t mode) {
  return rng_seed_bytes(state, S, bytes, n, mode);
}
int32_t rng_seed32_plain(void* state, uint32_t seed);
int32_t rng_seed64_into32(void* state, uint64_t seed);
int32_t rng_seed32_into64(void* state, uint32_t seed);
int32_t rng_seed64_plain(void* state, uint64_t seed);
int32_t rng_seed_double_32(void* state, double seed);
int32_t rng_seed_double_64(void* state, double seed);
// Seed words: a 32-bit word from a 64-bit value (halves folded; 0 asks for
// the 32-bit default), and the words of a seed given as a double.
uint32_t rng_seed_word_fold(uint64_t v);
uint32_t rng_seed_word_from_double32(double d);
uint64_t rng_seed_word_from_double64(double d, uint64_t maxSeed);
// The value of a substream given as a double, reduced modulo 2^32 or 2^64
// with the sign of d (two's complement); 0 for a missing value or 0.0.
uint32_t rng_substream_word32(double d);
uint64_t rng_substream_word64(double d);

// ------------------------------------------------------------ listings
void rng_print_words32(const void* state, int64_t words, int64_t count);
void rng_print_words64(const void* state, int64_t words, int64_t count);
template <int64_t N>
void rng_print32(void* state, int64_t count) {
  rng_print_words32(state, N, count);
}
template <int64_t N>
void rng_print64(void* state, int64_t count) {
  rng_print_words64(state, N, count);
}

// The name report: message 0x8C7FE852 with (name, size); returns size.
uint64_t rng_report_name(const char* name, uint64_t size);
template <const char* Name, uint64_t Size>
uint64_t rng_report() {
  return rng_report_name(Name, Size);
}

// ------------------------------------------------------------ uniform forms
template <uint32_t (*N)(void*)>
struct RngUniform32 {
  static double openReject(void* s) {
    for (int i = 0; i < 99; ++i) {
      const uint32_t x = N(s);
      if (x != 0) return (double)x * 0x1p-32;
    }
    return 0.0;
  }
  static double open(void* s) { return ((double)N(s) + 0.5) * 0x1p-32; }
  static double openClosed(void* s) { return ((double)N(s) + 1.0) * 0x1p-32; }
  static double closedOpen(void* s) { return (double)N(s) * 0x1p-32; }
  static double closed(void* s) {
    const uint32_t x = N(s);
    return (double)((uint64_t)(x & ~1u) + 2u * (x & 1u)) * 0x1p-32;
  }
  static void install(RngMethodDesc* d) {
    d->uniform32OpenReject = openReject;
    d->uniform32Open = open;
    d->uniform32OpenClosed = openClosed;
    d->uniform32ClosedOpen = closedOpen;
    d->uniform32Closed = closed;
    d->uniform = openReject;
    d->uniformScaled = closedOpen;
  }
};

inline constexpr uint64_t kRngRoundsToOne = 0xFFFFFFFFFFFFFC00ull;  // 2^64 - 1024

template <uint64_t (*N)(void*)>
struct RngUniform64 {
  static double open53Reject(void* s) {
    for (int i = 0; i < 99; ++i) {
      const uint64_t m = N(s) >> 11;
      if (m != 0) return (double)m * 0x1p-53;
    }
    return 0.0;
  }
  static double open53(void* s) { return (double)((N(s) >> 11) | 1) * 0x1p-53; }
  static double openClosed53(void* s) { return (double)((N(s) >> 11) + 1) * 0x1p-53; }
  static double closedOpen53(void* s) { return (double)(N(s) >> 11) * 0x1p-53; }
  static double closed53(void* s) {
    const uint64_t m = N(s) >> 11;
    return (double)((m & ~1ull) + 2 * (m & 1)) * 0x1p-53;
  }
  // Bounded: a generator stuck on rejected values gives 0.0 as the other
  // rejection forms do instead of looping for ever.
  static double open64Reject(void* s) {
    for (int i = 0; i < kUniform64RejectBound; ++i) {
      const uint64_t y = N(s);
      const double u = (double)y * 0x1p-64;
      if (y != 0 && u != 1.0) return u;
    }
    return 0.0;
  }
  static double open64(void* s) {
    uint64_t z = N(s) | 1;
    if (z >= kRngRoundsToOne) z <<= 54;
    return (double)z * 0x1p-64;
  }
  static double openClosed64(void* s) { return ((double)N(s) + 1.0) * 0x1p-64; }
  static double closedOpen64(void* s) {
    uint64_t z = N(s);
    if (z >= kRngRoundsToOne) z <<= 54;
    return (double)z * 0x1p-64;
  }
  static double closed64(void* s) { return (double)N(s) * 0x1p-64; }
  static double exact(void* s) {
    int32_t e = -64;
    uint64_t y = N(s);
    while (y == 0) {
      e -= 64;
      if (e < -1074) return 0.0;
      y = N(s);
    }
    const int q = __builtin_clzll(y);
    if (q > 0) {
      const uint64_t y2 = N(s);
      y = (y << q) | (y2 >> (64 - q));
      e -= q;
    }
    return zldexp((double)(y | 1), e);
  }
  static void install(RngMethodDesc* d) {
    d->uniform53OpenReject = open53Reject;
    d->uniform53Open = open53;
    d->uniform53OpenClosed = openClosed53;
    d->uniform53ClosedOpen = closedOpen53;
    d->uniform53Closed = closed53;
    d->uniform64OpenReject = open64Reject;
    d->uniform64Open = open64;
    d->uniform64OpenClosed = openClosed64;
    d->uniform64ClosedOpen = closedOpen64;
    d->uniform64Closed = closed64;
    d->uniformExact = exact;
    d->uniform = open64Reject;
    d->uniformScaled = closed64;
  }
};

// Slots 7 to 11 of a method without substreams and keys.
void rng_install_no_substreams(RngMethodDesc* d);

// The other width from a method's native output.
template <uint64_t (*N)(void*)>
uint32_t rng_upper32(void* s) {
  return (uint32_t)(N(s) >> 32);
}
template <uint32_t (*N)(void*)>
uint64_t rng_pair64(void* s) {
  const uint64_t a = N(s);
  return (a << 32) | N(s);
}

// Unaligned-safe word access of a state buffer.
template <typename T>
inline T rng_load(const void* p, size_t i) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(p) + i * sizeof(T), sizeof(T));
  return v;
}

// next32 (upper half), next64 and the 64-bit uniform forms of a method with
// 64-bit outputs.
template <uint64_t (*N)(void*)>
void rng_install_outputs64(RngMethodDesc* d) {
  d->next32 = rng_upper32<N>;
  d->next64 = N;
  RngUniform64<N>::install(d);
}
