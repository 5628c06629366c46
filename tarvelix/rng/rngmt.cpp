// The Mersenne Twister methods: MT1998, MT32 and MTHYBRID (one 32-bit
// generator, three ways of filling the table from a seed word) and MT64.
// Keys and substreams re-mix every table word through the murmur hashes,
// tag 255 for keys and 15 for substreams.
#include <bit>
#include <cstring>

#include "tarvelix/rng/rngcommon.h"

namespace {

// ------------------------------------------------------------ 32-bit

constexpr int kN = 624;
// Offset of the partner word that each twist mixes in; kN - kM = 227 is where that partner wraps
// round to the start of the table.
constexpr int kM = 397;

// The index counts the words already served since the last refill. A fill sets it to kN, so the
// first draw after seeding refills the table before it serves a word.
struct Mt32State {
  uint32_t mt[kN];
  int32_t index;
};
// 624 words of 4 bytes plus the index. The sizes given in registerMt32 (2496, 2500 and 625 words)
// follow from this layout and must change with it.
static_assert(sizeof(Mt32State) == 2500);

enum Mt32Kind { kMt1998, kMt2002, kMtHybrid };

// The multiplier is odd, so trailing zero bits of the seed carry into every word: a seed with 13
// low zero bits gives a table whose words all end in 13 zero bits, and seed 0 gives an all-zero
// table.
void fill1998(Mt32State* s, uint32_t seed) {
  s->mt[0] = seed;
  for (int i = 1; i < kN; ++i) s->mt[i] = 69069u * s->mt[i - 1];
  s->index = kN;
}

// Adding i breaks the pattern of zero bits that fill1998 keeps: seed 0 gives 0, then 1, and so a
// usable table.
void fill2002(Mt32State* s, uint32_t seed) {
  s->mt[0] = seed;
  for (int i = 1; i < kN; ++i) s->mt[i] = 1812433253u * (s->mt[i - 1] ^ (s->mt[i - 1] >> 30)) + (uint32_t)i;
  s->index = kN;
}

template <Mt32Kind K>
void mtFill(Mt32State* s, uint32_t seed) {
  // The hybrid turns to the 2002 fill just for seeds that are multiples of 8192, where the 1998
  // fill is weakest: 8192 takes fill2002, 8193 takes fill1998.
  if (K == kMt1998 || (K == kMtHybrid && (seed & 0x1FFF) != 0))
    fill1998(s, seed);
  else
    fill2002(s, seed);
}

// Joins the top bit of a to the low 31 bits of b. The low bit tested for the constant is therefore
// that of b.
inline uint32_t twist(uint32_t a, uint32_t b, uint32_t partner) {
  const uint32_t y = (a & 0x80000000u) | (b & 0x7FFFFFFFu);
  return partner ^ (y >> 1) ^ ((y & 1) ? 0x9908B0DFu : 0u);
}

// Two builds of each refill, chosen once by the processor's features: the
// AVX2 one vectorises the twist; both give identical words.
__attribute__((target_clones("avx2", "default"))) void refill32(Mt32State* s) {
  uint32_t* mt = s->mt;
  int i = 0;
  // The refill works in place and must run upwards. Up to i = 226 the partner is a word not yet
  // replaced.
  for (; i < kN - kM; ++i) mt[i] = twist(mt[i], mt[i + 1], mt[i + kM]);
  // From i = 227 the partner is a word already replaced in this pass: i = 227 reads the new mt[0].
  for (; i < kN - 1; ++i) mt[i] = twist(mt[i], mt[i + 1], mt[i + kM - kN]);
  // The last word has no right neighbour, so it wraps round to the new mt[0].
  mt[kN - 1] = twist(mt[kN - 1], mt[0], mt[kM - 1]);
  s->index = 0;
}

// Each step can be undone, so the tempered word is 0 only when the table word is 0.
inline uint32_t temper(uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

// The state that twists into itself: every word that the twist reads is 0.
bool deadState(const Mt32State* s) {
  // Only the top bit of mt[0] enters the twist, so its low 31 bits may be set in a table that
  // still gives nothing but zeros.
  if (s->mt[0] & 0x80000000u) return false;
  for (int i = 1; i < kN; ++i)
    if (s->mt[i]) return false;
  return true;
}

// Never 0: a zero tempered word is skipped. A table that can only give
// zeros (from byte seeding or the 1998 fill of the seed word 0) is
// restarted from the published default seed 5489 instead of looping.
uint32_t mtNext32(void* st) {
  Mt32State* s = static_cast<Mt32State*>(st);
  int zeros = 0;
  for (;;) {
    // An index outside 0 to 623, negative ones included, leads to a refill and never to a read
    // beyond the table.
    if (s->index >= kN || s->index < 0) refill32(s);
    const uint32_t y = temper(s->mt[s->index++]);
    if (y != 0) return y;
    // The costly scan waits until one call has met more than 624 zeros in a row. The fill leaves
    // the index at kN, so the next pass refills and goes on drawing.
    if (++zeros > kN && deadState(s)) fill2002(s, 5489);
  }
}

// The old table word serves as the hash seed, so mixes build on one another and their order
// matters. The tag keeps a key and a substream of the same number apart. The index stays as it is,
// and v = 0 changes nothing.
void mix32(Mt32State* s, uint32_t tag, uint32_t v) {
  if (v == 0) return;
  for (uint32_t i = 0; i < (uint32_t)kN; ++i) {
    const uint32_t block[3] = {i, tag, v};
    s->mt[i] = murmur3x86_32(block, 12, s->mt[i]);
  }
}

template <Mt32Kind K>
int32_t mtSeed32(void* st, uint32_t v) {
  // Seed 0 asks for a default seed. In these operations 2 reports an argument of the generator's
  // own word size, 1 a converted one, and 0 a substream that was not applied.
  mtFill<K>(static_cast<Mt32State*>(st), v ? v : rng_default_seed32());
  return 2;
}
template <Mt32Kind K>
int32_t mtSeed64(void* st, uint64_t v) {
  mtFill<K>(static_cast<Mt32State*>(st), rng_seed_word_fold(v));
  return 1;
}
template <Mt32Kind K>
int32_t mtSeedDouble(void* st, double d) {
  mtFill<K>(static_cast<Mt32State*>(st), rng_seed_word_from_double32(d));
  return 1;
}

int32_t mtSubstream32(void* st, uint32_t v) {
  mix32(static_cast<Mt32State*>(st), 15, v);
  return v ? 2 : 0;
}
int32_t mtSubstream64(void* st, uint64_t v) {
  mix32(static_cast<Mt32State*>(st), 15, (uint32_t)v);
  return v ? 1 : 0;
}
int32_t mtSubstreamDouble(void* st, double d) {
  if (ismissing(d) || d == 0) return 0;
  mix32(static_cast<Mt32State*>(st), 15, rng_substream_word32(d));
  return 1;
}
int32_t mtKey32(void* st, uint32_t v) {
  mix32(static_cast<Mt32State*>(st), 255, v);
  return 2;
}
int32_t mtKey64(void* st, uint64_t v) {
  mix32(static_cast<Mt32State*>(st), 255, (uint32_t)v);
  return 1;
}

// x times the largest double below 2^-32: strictly inside (0, 1).
double mtPreferred(void* st) {
  // The constant is one step below 2^-32, so even the largest draw, 4294967295, stays below 1; the
  // lower end is open because mtNext32 never returns 0.
  static constexpr double c = std::bit_cast<double>(0x3DEFFFFFFFFFFFFFull);
  return (double)mtNext32(st) * c;
}

// The names are arrays at namespace scope because a string literal cannot be a template argument.
constexpr char kMt1998Name[] = "MT1998";
constexpr char kMt32Name[] = "MT32";
constexpr char kMtHybridName[] = "MTHYBRID";

template <Mt32Kind K, const char* Name>
void registerMt32(RngMethodDesc* d, uint64_t flags, const char* description) {
  rng_register_begin(d, flags, {Name, description, 2496, 32, 0x28AF, 0xFFFFFFFFu, 0xFFFFFFFFu});
  d->reportName = rng_report<Name, 2500>;
  d->printState32 = rng_print32<625>;
  d->printState64 = rng_print64<312>;
  d->seedBytes = rng_seed_bytes_n<2496>;
  d->seed32 = mtSeed32<K>;
  d->seed64 = mtSeed64<K>;
  d->seedDouble = mtSeedDouble<K>;
  d->substream32 = mtSubstream32;
  d->substream64 = mtSubstream64;
  d->substreamDouble = mtSubstreamDouble;
  d->key32 = mtKey32;
  d->key64 = mtKey64;
  d->next32 = mtNext32;
  d->next64 = rng_pair64<mtNext32>;
  RngUniform32<mtNext32>::install(d);
  // Set after install, so that this function stands whatever install stored there.
  d->uniformPreferred = mtPreferred;
}

// ------------------------------------------------------------ 64-bit

constexpr int kNN = 312;
constexpr int kMM = 156;
// The 64-bit twist takes the upper 33 bits from one word and the lower 31 from the next.
constexpr uint64_t kUpper = 0xFFFFFFFF80000000ull;
constexpr uint64_t kLower = 0x7FFFFFFFull;
constexpr uint64_t kMatrix = 0xB5026F5AA96619E9ull;

struct Mt64State {
  uint64_t mt[kNN];
  int32_t index;
  int32_t upper;  // never written
};
static_assert(sizeof(Mt64State) == 2504);

// As in fill2002, the added i keeps seed 0 from giving an all-zero table.
void fill64(Mt64State* s, uint64_t seed) {
  s->mt[0] = seed;
  for (int i = 1; i < kNN; ++i) s->mt[i] = 6364136223846793005ull * (s->mt[i - 1] ^ (s->mt[i - 1] >> 62)) + (uint64_t)i;
  s->index = kNN;
}

inline uint64_t twist64(uint64_t a, uint64_t b, uint64_t partner) {
  const uint64_t x = (a & kUpper) | (b & kLower);
  return partner ^ (x >> 1) ^ ((x & 1) ? kMatrix : 0);
}

__attribute__((target_clones("avx2", "default"))) void refill64(Mt64State* s) {
  uint64_t* mt = s->mt;
  int i = 0;
  // The partner lies exactly half a table away: words 0 to 155 use old partners, words 156 to 310
  // use partners renewed in this pass.
  for (; i < kNN - kMM; ++i) mt[i] = twist64(mt[i], mt[i + 1], mt[i + kMM]);
  for (; i < kNN - 1; ++i) mt[i] = twist64(mt[i], mt[i + 1], mt[i + kMM - kNN]);
  mt[kNN - 1] = twist64(mt[kNN - 1], mt[0], mt[kMM - 1]);
  s->index = 0;
}

// Unlike mtNext32 this does not skip zeros, so callers must accept a 0.
uint64_t mt64Next(void* st) {
  Mt64State* s = static_cast<Mt64State*>(st);
  if (s->index >= kNN || s->index < 0) refill64(s);
  uint64_t y = s->mt[s->index++];
  y ^= (y >> 29) & 0x5555555555555555ull;
  y ^= (y << 17) & 0x71D67FFFEDA60000ull;
  y ^= (y << 37) & 0xFFF7EEE000000000ull;
  y ^= y >> 43;
  return y;
}

void mix64(Mt64State* s, uint64_t tag, uint64_t k) {
  if (k == 0) return;
  for (uint64_t i = 0; i < (uint64_t)kNN; ++i) {
    // Three words are an odd count, so murmur3x64_128 pads the second pair with a hash of its
    // seed, here the old table word.
    const uint64_t words[3] = {i, tag, k};
    s->mt[i] = murmur3x64_64(words, 3, s->mt[i]);
  }
}

int32_t mt64Seed32(void* st, uint32_t v) {
  // A 32-bit seed is widened unchanged; only 0 is replaced by a 64-bit default.
  fill64(static_cast<Mt64State*>(st), v ? v : rng_default_seed64());
  return 1;
}
int32_t mt64Seed64(void* st, uint64_t v) {
  fill64(static_cast<Mt64State*>(st), v ? v : rng_default_seed64());
  return 2;
}
int32_t mt64SeedDouble(void* st, double d) {
  fill64(static_cast<Mt64State*>(st), rng_seed_word_from_double64(d, ~0ull));
  return 1;
}
int32_t mt64Substream32(void* st, uint32_t v) {
  mix64(static_cast<Mt64State*>(st), 15, v);
  return v ? 1 : 0;
}
int32_t mt64Substream64(void* st, uint64_t v) {
  mix64(static_cast<Mt64State*>(st), 15, v);
  return v ? 2 : 0;
}
int32_t mt64SubstreamDouble(void* st, double d) {
  if (ismissing(d) || d == 0) return 0;
  mix64(static_cast<Mt64State*>(st), 15, rng_substream_word64(d));
  return 1;
}
int32_t mt64Key32(void* st, uint32_t v) {
  mix64(static_cast<Mt64State*>(st), 255, v);
  return 1;
}
int32_t mt64Key64(void* st, uint64_t v) {
  mix64(static_cast<Mt64State*>(st), 255, v);
  return 2;
}

constexpr char kMt64Name[] = "MT64";

}  // namespace

void rng_register_mt1998(RngMethodDesc* d, uint64_t flags) {
  registerMt32<kMt1998, kMt1998Name>(d, flags, "1998 32-bit Mersenne Twister");
}
void rng_register_mt32(RngMethodDesc* d, uint64_t flags) {
  registerMt32<kMt2002, kMt32Name>(d, flags, "2002 32-bit Mersenne Twister");
}
void rng_register_mthybrid(RngMethodDesc* d, uint64_t flags) {
  registerMt32<kMtHybrid, kMtHybridName>(d, flags, "Hybrid 1998/2002 32-bit Mersenne Twister");
}

void rng_register_mt64(RngMethodDesc* d, uint64_t flags) {
  // The seedable part is the table, 312 words of 8 bytes; the full state of 2504 bytes adds the
  // two 32-bit fields after it.
  rng_register_begin(d, flags, {kMt64Name, "64-bit Mersenne Twister", 2496, 64, 0x1157, ~0ull, ~0ull});
  d->reportName = rng_report<kMt64Name, 2504>;
  d->printState32 = rng_print32<626>;
  d->printState64 = rng_print64<313>;
  d->seedBytes = rng_seed_bytes_n<2496>;
  d->seed32 = mt64Seed32;
  d->seed64 = mt64Seed64;
  d->seedDouble = mt64SeedDouble;
  d->substream32 = mt64Substream32;
  d->substream64 = mt64Substream64;
  d->substreamDouble = mt64SubstreamDouble;
  d->key32 = mt64Key32;
  d->key64 = mt64Key64;
  d->next32 = rng_upper32<mt64Next>;
  d->next64 = mt64Next;
  RngUniform64<mt64Next>::install(d);
}
