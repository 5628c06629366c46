// Xorshift methods XOR128, XOR1024, XOR4096, the XORGENS method and the
// MH3 method (the 64-bit murmur finaliser iterated).
#include <cstring>

#include "tarvelix/rng/rngcommon.h"

namespace {

// A seed of 0 means the default seed; a double goes through the common
// 64-bit double-seed form.
uint64_t seedWord32(uint32_t v) { return v ? v : rng_default_seed64(); }
uint64_t seedWord64(uint64_t v) { return v ? v : rng_default_seed64(); }

// ------------------------------------------------------------ XOR128

struct Xor128State {
  uint64_t s0, s1;
};

// Returns the new s1 plus the old one. From s0 = 1, s1 = 0, x becomes 0x800001, the new s1 is
// 0x800041, and that is also the result. Two zero words would yield 0 forever.
uint64_t xor128Next(void* st) {
  Xor128State* s = static_cast<Xor128State*>(st);
  uint64_t x = s->s0;
  const uint64_t y = s->s1;
  s->s0 = y;
  x ^= x << 23;
  s->s1 = x ^ y ^ (x >> 17) ^ (y >> 26);
  return s->s1 + y;
}

void xor128Seed(void* st, uint64_t v) {
  if (!st) return;
  Xor128State* s = static_cast<Xor128State*>(st);
  s->s0 = v;
  // fmix64 gives 0 only for 0, so the two words cannot both be zero: s1 is 0 only when v is all
  // ones, and then s0 is not.
  s->s1 = fmix64(v + 1);
}

// ------------------------------------------------------------ XOR1024 / XOR4096

template <int N>
struct XorNState {
  // N must be a power of two, because the index wraps with the mask N - 1. With p and its padding
  // the struct takes 8 * N + 8 bytes, the sizes given to rng_report below.
  uint64_t s[N];
  int32_t p;
};

template <int N, int A, int B, int C, uint64_t Mul>
uint64_t xorNNext(void* st) {
  XorNState<N>* s = static_cast<XorNState<N>*>(st);
  uint64_t a = s->s[s->p & (N - 1)];
  // The index moves before the second read, so a is the word written last and b the oldest one,
  // which is then replaced. For N = 16, p goes from 15 to 0.
  s->p = (s->p + 1) & (N - 1);
  uint64_t b = s->s[s->p];
  b ^= b << A;
  b ^= b >> B;
  a ^= a >> C;
  s->s[s->p] = a ^ b;
  // Only the result is multiplied; the state keeps the plain xor.
  return s->s[s->p] * Mul;
}

template <int N>
void xorNSeed(void* st, uint64_t v) {
  if (!st) return;
  XorNState<N>* s = static_cast<XorNState<N>*>(st);
  s->p = 0;
  s->s[0] = v;
  // The arguments v + i are distinct and fmix64 is one-to-one, so at most one of these words is
  // zero and the state cannot be all zero.
  for (int i = 1; i < N; ++i) s->s[i] = fmix64(v + (uint64_t)i);
}

// The three number seedings of a method whose seeding takes one 64-bit word.
template <void (*Seed)(void*, uint64_t)>
struct WordSeeds {
  // Even a 32-bit seed of 0 gets the 64-bit default, since the seeding takes a full 64-bit word.
  static int32_t seed32(void* st, uint32_t v) {
    Seed(st, seedWord32(v));
    return 1;
  }
  static int32_t seed64(void* st, uint64_t v) {
    Seed(st, seedWord64(v));
    return 2;
  }
  static int32_t seedDouble(void* st, double d) {
    Seed(st, rng_seed_word_from_double64(d, ~0ull));
    return 1;
  }
  static void install(RngMethodDesc* d) {
    d->seed32 = seed32;
    d->seed64 = seed64;
    d->seedDouble = seedDouble;
  }
};

// ------------------------------------------------------------ XORGENS

constexpr uint64_t kWeyl = 0x61C8864680B583EBull;

struct XorgensState {
  uint64_t x[64];
  uint64_t w;
  int32_t i;
};
// 64 words, w, and i with its padding make 528 bytes. The report size and the print counts of 132
// and 66 words in rng_register_xorgens rely on this.
static_assert(sizeof(XorgensState) == 528);

// Each step can be undone, so a nonzero word never turns into 0, while 0 stays 0. For example, 1
// becomes 0x401, then 0x4411, then 0x4413.
inline uint64_t xs(uint64_t v) {
  v ^= v << 10;
  v ^= v >> 15;
  v ^= v << 4;
  v ^= v >> 13;
  return v;
}

inline uint64_t xorgensUpdate(XorgensState* s) {
  // Stepping first makes x[i] the oldest word, written 64 updates ago; the partner 11 places on
  // was written 53 updates ago. From i = 60 the step reads words 61 and 8.
  s->i = (s->i + 1) & 63;
  uint64_t t = s->x[s->i];
  uint64_t v = s->x[(s->i + 11) & 63];
  t ^= t << 33;
  t ^= t >> 26;
  v ^= v << 27;
  v ^= v >> 29;
  return s->x[s->i] = v ^ t;
}

uint64_t xorgensNext(void* st) {
  XorgensState* s = static_cast<XorgensState*>(st);
  const uint64_t x = xorgensUpdate(s);
  s->w += kWeyl;
  return x + (s->w ^ (s->w >> 27));
}

void xorgensSeed(void* st, uint64_t v) {
  if (!st) return;
  XorgensState* s = static_cast<XorgensState*>(st);
  // These rounds mix the seed before any of it is stored, so that similar seeds do not give
  // similar starting words.
  for (int k = 0; k < 64; ++k) v = xs(v);
  s->w = v;
  for (int j = 0; j < 64; ++j) {
    v = xs(v);
    s->w += kWeyl;
    s->x[j] = v + s->w;
  }
  // The first update steps to word 0.
  s->i = 63;
  // Four passes over the 64 words with the results dropped. xorgensUpdate does not touch w, so w
  // stays where the fill loop left it.
  for (int k = 0; k < 256; ++k) xorgensUpdate(s);
}

// ------------------------------------------------------------ MH3

uint64_t mh3Next(void* st) {
  uint64_t s;
  // Copying the bytes puts no alignment demand on st.
  std::memcpy(&s, st, 8);
  // The result is the whole state, and fmix64 maps 0 to 0, so the seeding must supply a nonzero
  // word.
  s = fmix64(s);
  std::memcpy(st, &s, 8);
  return s;
}

// Named arrays, because a string literal cannot be a template argument of rng_report.
constexpr char kXor128[] = "XOR128";
constexpr char kXor1024[] = "XOR1024";
constexpr char kXor4096[] = "XOR4096";
constexpr char kXorgens[] = "XORGENS";
constexpr char kMh3[] = "MH3";

}  // namespace

// The sizes describe one state and must change together: 16 bytes are four 32-bit or two 64-bit
// words.
void rng_register_xor128(RngMethodDesc* d, uint64_t flags) {
  rng_register_begin(d, flags, {kXor128, "64-bit XORSHIFT128+", 16, 64, 0x1017, ~0ull, 0});
  d->reportName = rng_report<kXor128, 16>;
  d->printState32 = rng_print32<4>;
  d->printState64 = rng_print64<2>;
  d->seedBytes = rng_seed_bytes_n<16>;
  WordSeeds<xor128Seed>::install(d);
  rng_install_no_substreams(d);
  rng_install_outputs64<xor128Next>(d);
}

// The report and the prints cover 136 bytes, including the index; the seed bytes cover only the
// 128 of the sixteen words.
void rng_register_xor1024(RngMethodDesc* d, uint64_t flags) {
  rng_register_begin(d, flags, {kXor1024, "64-bit XORSHIFT1024*", 128, 64, 0x1017, ~0ull, 0});
  d->reportName = rng_report<kXor1024, 136>;
  d->printState32 = rng_print32<34>;
  d->printState64 = rng_print64<17>;
  d->seedBytes = rng_seed_bytes_n<128>;
  WordSeeds<xorNSeed<16>>::install(d);
  rng_install_no_substreams(d);
  rng_install_outputs64<xorNNext<16, 31, 11, 30, 0x106689D45497FDB5ull>>(d);
}

void rng_register_xor4096(RngMethodDesc* d, uint64_t flags) {
  rng_register_begin(d, flags, {kXor4096, "64-bit XORSHIFT4096*", 512, 64, 0x1017, ~0ull, 0});
  d->reportName = rng_report<kXor4096, 520>;
  d->printState32 = rng_print32<130>;
  d->printState64 = rng_print64<65>;
  d->seedBytes = rng_seed_bytes_n<512>;
  WordSeeds<xorNSeed<64>>::install(d);
  rng_install_no_substreams(d);
  rng_install_outputs64<xorNNext<64, 25, 3, 49, 0x74321163EEC4A005ull>>(d);
}

// This method takes no seed bytes, hence the size 0 and the unsupported handler; number seeds
// still work through WordSeeds.
void rng_register_xorgens(RngMethodDesc* d, uint64_t flags) {
  rng_register_begin(d, flags, {kXorgens, "64-bit XORGENS*", 0, 64, 0x1013, ~0ull, 0});
  d->reportName = rng_report<kXorgens, 528>;
  d->printState32 = rng_print32<132>;
  d->printState64 = rng_print64<66>;
  d->seedBytes = rng_seed_bytes_unsupported;
  WordSeeds<xorgensSeed>::install(d);
  rng_install_no_substreams(d);
  rng_install_outputs64<xorgensNext>(d);
}

void rng_register_mh3(RngMethodDesc* d, uint64_t flags) {
  rng_register_begin(d, flags, {kMh3, "64-bit Murmur Hash 3", 8, 64, 0x1017, ~0ull, 0});
  d->reportName = rng_report<kMh3, 8>;
  d->printState32 = rng_print32<2>;
  d->printState64 = rng_print64<1>;
  d->seedBytes = rng_seed_bytes_n<8>;
  d->seed32 = rng_seed32_into64;
  d->seed64 = rng_seed64_plain;
  d->seedDouble = rng_seed_double_64;
  rng_install_no_substreams(d);
  rng_install_outputs64<mh3Next>(d);
}
