// Counter-based methods FRY2X64, FRY2X32 and FRY4X64: the 20-round
// Threefry block function of a counter under a key, handed out word by
// word. The seed fills the key; the stream's key moves the counter (two
// words) or alters key word 2 (four words); the substream alters key word 1.
#include <cstring>

#include "tarvelix/rng/rngcommon.h"

namespace {

// State of one stream, all in words of type T. The block caches the output of blockFunction for
// the present counter and key, and drawWord hands it out one word at a time.
template <typename T, int N>
struct FryState {
  T counter[N];
  T key[N];
  T block[N];
  // Index of the next word to hand out, from 0 to N - 1. 0 also means that the block has to be
  // computed before it is read.
  T position;
};
using Fry2x64 = FryState<uint64_t, 2>;
using Fry2x32 = FryState<uint32_t, 2>;
using Fry4x64 = FryState<uint64_t, 4>;
// The registrations repeat these sizes as literals and derive the listing lengths from them, so a
// new field has to be carried over there.
static_assert(sizeof(Fry2x64) == 56 && sizeof(Fry2x32) == 28 && sizeof(Fry4x64) == 104);

// r has to lie between 1 and w - 1, as a shift by the full width is undefined; the tables below
// keep to that.
template <typename T>
inline T rotl(T x, int r) {
  constexpr int w = 8 * sizeof(T);
  return (T)((x << r) | (x >> (w - r)));
}

template <typename T>
inline T fmixT(T v) {
  if constexpr (sizeof(T) == 8)
    return fmix64(v);
  else
    return fmix32(v);
}

constexpr int kRot2x64[8] = {16, 42, 12, 31, 16, 32, 24, 21};
constexpr int kRot2x32[8] = {13, 15, 26, 6, 17, 29, 16, 24};
// The rows repeat every 8 rounds. The first number belongs to the mix into x[0], the second to the
// mix into x[2].
constexpr int kRot4x64[8][2] = {{14, 16}, {52, 57}, {23, 40}, {5, 37}, {25, 33}, {46, 12}, {58, 22}, {32, 32}};

// Encrypts counter c under the key in 20 rounds. It depends on nothing but its arguments, so any
// block can be computed directly, which is what makes seek cheap.
template <typename T, int N>
void blockFunction(const T* c, const T* key, T* out) {
  T k[N + 1];
  // The extra key word is this constant XORed with all the key words; the injections below cycle
  // through N + 1 words.
  k[N] = sizeof(T) == 8 ? (T)0x1BD11BDAA9FC1A22ull : (T)0x1BD11BDAu;
  for (int i = 0; i < N; ++i) {
    k[i] = key[i];
    k[N] ^= key[i];
  }
  T x[N];
  for (int i = 0; i < N; ++i) x[i] = c[i] + k[i];
  // Unrolled, so rotations and key injections become constants.
#pragma GCC unroll 20
  for (int r = 0; r < 20; ++r) {
    if constexpr (N == 2) {
      const int R = sizeof(T) == 8 ? kRot2x64[r % 8] : kRot2x32[r % 8];
      x[0] += x[1];
      x[1] = rotl(x[1], R) ^ x[0];
    } else if (r % 2 == 0) {
      x[0] += x[1];
      x[1] = rotl(x[1], kRot4x64[r % 8][0]) ^ x[0];
      x[2] += x[3];
      x[3] = rotl(x[3], kRot4x64[r % 8][1]) ^ x[2];
    } else {
      // Odd rounds swap the partners, x[0] with x[3] and x[2] with x[1], so that changes spread
      // over all four words.
      x[0] += x[3];
      x[3] = rotl(x[3], kRot4x64[r % 8][0]) ^ x[0];
      x[2] += x[1];
      x[1] = rotl(x[1], kRot4x64[r % 8][1]) ^ x[2];
    }
    // A key injection follows every fourth round, with s running from 1 to 5. For N = 2 and r = 7,
    // s is 2: x[0] gets k[2], x[1] gets k[0] and then also 2.
    if (r % 4 == 3) {
      const int s = r / 4 + 1;
      for (int i = 0; i < N; ++i) x[i] += k[(s + i) % (N + 1)];
      x[N - 1] += (T)s;
    }
  }
  for (int i = 0; i < N; ++i) out[i] = x[i];
}

template <typename T, int N>
T drawWord(void* st) {
  FryState<T, N>* s = static_cast<FryState<T, N>*>(st);
  // Guards the array access below against a state whose position is out of range.
  if (s->position >= (T)N) s->position = 0;
  if (s->position == 0) blockFunction<T, N>(s->counter, s->key, s->block);
  const T w = s->block[s->position];
  // After the last word the counter moves on, and the next draw computes a new block.
  if (++s->position == (T)N) {
    s->position = 0;
    // Adds 1 with carry: a word that wraps to 0 passes the carry to the next one, so {2^64 - 1, 5}
    // becomes {0, 6}.
    for (int i = 0; i < N && ++s->counter[i] == 0; ++i) {
    }
  }
  return w;
}

// Rewrites the whole state from one seed word. Substream and key calls modify the key or counter
// set here, so they have to come after seeding or their effect is lost.
template <typename T, int N>
void seedWord(void* st, T seed) {
  FryState<T, N>* s = static_cast<FryState<T, N>*>(st);
  s->key[0] = seed;
  for (int i = 1; i < N; ++i) s->key[i] = fmixT<T>(seed + (T)i);
  for (int i = 0; i < N; ++i) s->counter[i] = s->block[i] = 0;
  s->counter[0] = 1;
  s->position = 0;
}

// Goes to output word n without stepping through the earlier ones: for N = 4, n = 7 gives counter
// word 0 = 1 and position 3. The higher counter words stay, and with them a key value held in word
// 1.
template <typename T, int N>
void seek(void* st, uint64_t n) {
  FryState<T, N>* s = static_cast<FryState<T, N>*>(st);
  s->counter[0] = (T)(n / N);
  s->position = (T)(n % N);
  // drawWord computes a block only at position 0, so a seek into the middle has to fill it here.
  if (s->position != 0) blockFunction<T, N>(s->counter, s->key, s->block);
}

// ---- the 64-bit methods (FRY2X64, FRY4X64)

template <int N>
struct Fry64 {
  using S = FryState<uint64_t, N>;
  static uint64_t next(void* st) { return drawWord<uint64_t, N>(st); }
  static int32_t seed32(void* st, uint32_t v) {
    seedWord<uint64_t, N>(st, v ? v : rng_default_seed64());
    return 1;
  }
  static int32_t seed64(void* st, uint64_t v) {
    seedWord<uint64_t, N>(st, v ? v : rng_default_seed64());
    return 2;
  }
  static int32_t seedDouble(void* st, double d) {
    seedWord<uint64_t, N>(st, rng_seed_word_from_double64(d, ~0ull));
    return 1;
  }
  static void substream(void* st, uint64_t t) {
    // XOR makes calls accumulate: a second substream acts on top of the first, and the same t
    // twice restores the key word.
    if (t) static_cast<S*>(st)->key[1] ^= fmix64(t);
  }
  static int32_t substream32(void* st, uint32_t v) {
    substream(st, v);
    return v ? 1 : 0;
  }
  static int32_t substream64(void* st, uint64_t v) {
    substream(st, v);
    return v ? 2 : 0;
  }
  static int32_t substreamDouble(void* st, double d) {
    if (ismissing(d) || d == 0) return 0;
    substream(st, rng_substream_word64(d));
    return 1;
  }
  // Two words: the key value replaces counter word 1; four: it alters key word 2.
  static void key(void* st, uint64_t u) {
    // Zero leaves the state as it is, although key32 and key64 still return their usual codes.
    if (!u) return;
    if constexpr (N == 2)
      static_cast<S*>(st)->counter[1] = fmix64(u);
    else
      static_cast<S*>(st)->key[2] ^= fmix64(u);
  }
  static int32_t key32(void* st, uint32_t u) {
    key(st, u);
    return 1;
  }
  static int32_t key64(void* st, uint64_t u) {
    key(st, u);
    return 2;
  }
  static void seek64(void* st, uint64_t n) { seek<uint64_t, N>(st, n); }

  // Size is the whole state in bytes, not the seed material: 56 lists as 14 words of 32 bits or 7
  // of 64. The seek32 slot stays zeroed.
  template <const char* Name, uint64_t Size>
  static void install(RngMethodDesc* d, uint64_t flags, const char* description) {
    rng_register_begin(d, flags, {Name, description, 8 * N, 64, 0x1557, ~0ull, ~0ull});
    d->reportName = rng_report<Name, Size>;
    d->printState32 = rng_print32<Size / 4>;
    d->printState64 = rng_print64<Size / 8>;
    d->seedBytes = rng_seed_bytes_n<8 * N>;
    d->seed32 = seed32;
    d->seed64 = seed64;
    d->seedDouble = seedDouble;
    d->substream32 = substream32;
    d->substream64 = substream64;
    d->substreamDouble = substreamDouble;
    d->key32 = key32;
    d->key64 = key64;
    d->seek64 = seek64;
    rng_install_outputs64<next>(d);
  }
};

// ---- FRY2X32

uint32_t fry32Next(void* st) { return drawWord<uint32_t, 2>(st); }

int32_t fry32Seed32(void* st, uint32_t v) {
  seedWord<uint32_t, 2>(st, v ? v : rng_default_seed32());
  return 2;
}
int32_t fry32Seed64(void* st, uint64_t v) {
  seedWord<uint32_t, 2>(st, rng_seed_word_fold(v));
  return 1;
}
int32_t fry32SeedDouble(void* st, double d) {
  seedWord<uint32_t, 2>(st, rng_seed_word_from_double32(d));
  return 1;
}
void fry32Substream(void* st, uint32_t t) {
  if (t) static_cast<Fry2x32*>(st)->key[1] ^= fmix32(t);
}
int32_t fry32Substream32(void* st, uint32_t v) {
  fry32Substream(st, v);
  return v ? 2 : 0;
}
int32_t fry32Substream64(void* st, uint64_t v) {
  // Only the low 32 bits of v select the substream.
  fry32Substream(st, (uint32_t)v);
  return v ? 1 : 0;
}
int32_t fry32SubstreamDouble(void* st, double d) {
  if (ismissing(d) || d == 0) return 0;
  fry32Substream(st, rng_substream_word32(d));
  return 1;
}
void fry32Key(void* st, uint32_t u) {
  // This overwrites counter word 1, so unlike substreams a later nonzero key replaces an earlier
  // one.
  if (u) static_cast<Fry2x32*>(st)->counter[1] = fmix32(u);
}
int32_t fry32Key32(void* st, uint32_t u) {
  fry32Key(st, u);
  return 2;
}
int32_t fry32Key64(void* st, uint64_t u) {
  fry32Key(st, (uint32_t)u);
  return 1;
}
// n counts 32-bit outputs, so a next64 call moves the stream by two.
void fry32Seek(void* st, uint32_t n) { seek<uint32_t, 2>(st, n); }

constexpr char kFry2x64[] = "FRY2X64";
constexpr char kFry2x32[] = "FRY2X32";
constexpr char kFry4x64[] = "FRY4X64";

}  // namespace

void rng_register_fry2x64(RngMethodDesc* d, uint64_t flags) {
  Fry64<2>::install<kFry2x64, 56>(d, flags, "64-bit Random123 2x64-bit Threefry");
}

void rng_register_fry4x64(RngMethodDesc* d, uint64_t flags) {
  Fry64<4>::install<kFry4x64, 104>(d, flags, "64-bit Random123 4x64-bit Threefry");
}

void rng_register_fry2x32(RngMethodDesc* d, uint64_t flags) {
  rng_register_begin(d, flags, {kFry2x32, "32-bit Random123 2x32-bit Threefry", 8, 32, 0xAAF, 0xFFFFFFFFu, 0xFFFFFFFFu});
  d->reportName = rng_report<kFry2x32, 28>;
  d->printState32 = rng_print32<7>;
  // Three 64-bit words cover 24 of the 28 bytes; the position at the end shows only in the 32-bit
  // listing.
  d->printState64 = rng_print64<3>;
  d->seedBytes = rng_seed_bytes_n<8>;
  d->seed32 = fry32Seed32;
  d->seed64 = fry32Seed64;
  d->seedDouble = fry32SeedDouble;
  d->substream32 = fry32Substream32;
  d->substream64 = fry32Substream64;
  d->substreamDouble = fry32SubstreamDouble;
  d->key32 = fry32Key32;
  d->key64 = fry32Key64;
  d->seek32 = fry32Seek;
  d->next32 = fry32Next;
  // Uses two outputs, the first as the upper half.
  d->next64 = rng_pair64<fry32Next>;
  // Installs the 32-bit uniform forms only; the 53-bit and 64-bit slots stay zeroed.
  RngUniform32<fry32Next>::install(d);
}
