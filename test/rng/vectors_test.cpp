// Known answers of every generator method: published reference outputs and
// the engine's own reference draws, one table row per preparation.
#include <bit>
#include <functional>

#include "test/rng/rng_support.h"

using namespace rngtest;

namespace {

// Runs the registered generators against fixed expected numbers. Each test builds a Method from a
// register function, which gives a descriptor d of entry points and a state block st(); the test
// seeds that state, may then key, substream or seek it, and finally draws from it or reads its
// words back. The vectors() table drives the plain draw checks through one loop, while the other
// tests compare generators with each other, inspect seeded states, step block counters over a
// carry, and hold the word-wise murmur hash to a byte-wise reference.
enum class Draw { N32, N64 };

// The preparation runs once, then expect is matched by that many consecutive draws of one width,
// so every entry after the first also depends on the draws before it.
struct Vector {
  const char* label;
  RngRegisterFn reg;
  // Takes descriptor and state so that a row can chain several calls. Their order counts: for
  // MT64, key 1 then substream 2 expects a different first draw than substream 2 then key 1.
  std::function<void(RngMethodDesc&, void*)> prepare;
  Draw draw;
  // 32-bit results are stored widened, with the upper half zero.
  std::vector<uint64_t> expect;
};

// The seed is captured by value, because the returned callable is stored in the static table and
// outlives this call.
auto seed32(uint32_t v) {
  return [v](RngMethodDesc& d, void* st) { d.seed32(st, v); };
}
// Uses the 64-bit entry point of the same descriptor. For FRY2X64 a seed of 1 must give the same
// first draw through either entry point.
auto seed64(uint64_t v) {
  return [v](RngMethodDesc& d, void* st) { d.seed64(st, v); };
}

// 2^31 - 1, the modulus of RANUNI. Seed 1 draws 397204094 and then its square modulo this value;
// the square is about 1.6e17 and fits in 64 bits. Seed 4294967295 is 2 * 2147483647 + 1, congruent
// to 1, so it must repeat the first draw of seed 1.
constexpr uint64_t kRanuniM = 2147483647;

// Rows that draw across widths fix how words are joined or cut. A 64-bit draw from a 32-bit
// generator puts the first word in the high half: 3499211612 and 581869302 are 0xD091BB5C and
// 0x22AE9EF6, giving 0xD091BB5C22AE9EF6. A 32-bit draw from a 64-bit generator returns the high
// half, as 0xA6091ABD for FRY2X64.
const std::vector<Vector>& vectors() {
  // Seek positions count words from the block of counter 0, while seeding starts at counter 1. So
  // for FRY2X64, with two words a block, seek 2 gives the first draw after seeding and seek 5 the
  // fourth; for FRY4X64 the first draw is at seek 4. The SUBKEY rows subtract the substream from
  // the seed at each draw: 10 and 3 give 7, 4, 1, then -2 wrapped to the unsigned width.
  static const std::vector<Vector> v = {
      {"XOR64 seed 1", rng_register_xor64, seed64(1), Draw::N64, {0x2000001ull * 0x2545F4914F6CDD1Dull}},
      {"MT32 5489", rng_register_mt32, seed32(5489), Draw::N32, {3499211612u, 581869302u, 3890346734u}},
      {"MT32 5489 64-bit", rng_register_mt32, seed32(5489), Draw::N64, {0xD091BB5C22AE9EF6ull}},
      {"MT1998 4357", rng_register_mt1998, seed32(4357), Draw::N32, {3510405877u, 4290933890u, 2191955339u}},
      {"MT32 5489 substream 1", rng_register_mt32,
       [](RngMethodDesc& d, void* st) { d.seed32(st, 5489), d.substream32(st, 1); }, Draw::N32,
       {2013684548u, 1665026597u}},
      {"MT32 5489 key 1", rng_register_mt32, [](RngMethodDesc& d, void* st) { d.seed32(st, 5489), d.key32(st, 1); },
       Draw::N32, {435602929u, 105639374u}},
      {"MT32 5489 key 1 substream 1", rng_register_mt32,
       [](RngMethodDesc& d, void* st) { d.seed32(st, 5489), d.key32(st, 1), d.substream32(st, 1); }, Draw::N32,
       {3062583839u, 4265504859u}},
      {"MT64 5489", rng_register_mt64, seed64(5489), Draw::N64, {14514284786278117030ull, 4620546740167642908ull}},
      {"MT64 5489 32-bit", rng_register_mt64, seed64(5489), Draw::N32, {3379370268u}},
      {"MT64 5489 key 1", rng_register_mt64, [](RngMethodDesc& d, void* st) { d.seed64(st, 5489), d.key64(st, 1); },
       Draw::N64, {18124725515950229718ull}},
      {"MT64 5489 substream 1", rng_register_mt64,
       [](RngMethodDesc& d, void* st) { d.seed64(st, 5489), d.substream64(st, 1); }, Draw::N64,
       {6936987810591046093ull}},
      {"MT64 5489 key 1 substream 2", rng_register_mt64,
       [](RngMethodDesc& d, void* st) { d.seed64(st, 5489), d.key64(st, 1), d.substream64(st, 2); }, Draw::N64,
       {15167736171570043517ull}},
      {"MT64 5489 substream 2 key 1", rng_register_mt64,
       [](RngMethodDesc& d, void* st) { d.seed64(st, 5489), d.substream64(st, 2), d.key64(st, 1); }, Draw::N64,
       {43767255982499689ull}},
      {"XOR128 1", rng_register_xor128, seed64(1), Draw::N64,
       {0x757E544F2F528FA6ull, 0x4AF1C035F1FCD468ull, 0x4E1B22CC607D90E2ull}},
      {"XOR1024 1", rng_register_xor1024, seed64(1), Draw::N64,
       {0x552C55D2F301432Eull, 0x0A7BE18FF3F85A2Dull, 0x131E8AC278D06F27ull}},
      {"XOR4096 1", rng_register_xor4096, seed64(1), Draw::N64,
       {0x690EA46FFA27E202ull, 0x6FEEF557EFAA5610ull, 0x0C5D37CAB64CB18Full}},
      {"XORGENS 1", rng_register_xorgens, seed64(1), Draw::N64,
       {0xB85497A9BA510638ull, 0x68E100A50B479104ull, 0xD00B063876877E9Dull}},
      {"MH3 1", rng_register_mh3, seed64(1), Draw::N64,
       {12994781566227106604ull, 9038243705893100514ull, 6536476596838423914ull}},
      {"MH3 1 32-bit", rng_register_mh3, seed64(1), Draw::N32, {3025583356u}},
      {"FRY2X64 1", rng_register_fry2x64, seed64(1), Draw::N64,
       {0xA6091ABD7B1BB83Full, 0x30171C4DEF4B4450ull, 0x7A439D39CCF4A649ull, 0xC0C4AB383980E7BFull}},
      {"FRY2X64 1 seed32", rng_register_fry2x64, seed32(1), Draw::N64, {0xA6091ABD7B1BB83Full}},
      {"FRY2X64 1 32-bit", rng_register_fry2x64, seed64(1), Draw::N32, {0xA6091ABDu}},
      {"FRY2X32 1", rng_register_fry2x32, seed32(1), Draw::N32, {0x826B67FDu, 0x6DCDC2BBu, 0xB5D8AF90u, 0xF59E5E3Du}},
      {"FRY2X32 1 64-bit", rng_register_fry2x32, seed32(1), Draw::N64, {0x826B67FD6DCDC2BBull}},
      {"FRY4X64 1", rng_register_fry4x64, seed64(1), Draw::N64,
       {0x90CF21ADE14CB4E7ull, 0x669672777274F82Bull, 0xD51444F7B3BEDFCAull, 0xED482234743379D4ull,
        0x655E4E9AE8D61F9Full}},
      {"FRY2X64 1 key 5", rng_register_fry2x64, [](RngMethodDesc& d, void* st) { d.seed64(st, 1), d.key64(st, 5); },
       Draw::N64, {0x12C11E1B81308F7Aull}},
      {"FRY2X64 1 substream 3", rng_register_fry2x64,
       [](RngMethodDesc& d, void* st) { d.seed64(st, 1), d.substream64(st, 3); }, Draw::N64, {0xFDF9CE823429E394ull}},
      {"FRY4X64 1 key 5", rng_register_fry4x64, [](RngMethodDesc& d, void* st) { d.seed64(st, 1), d.key64(st, 5); },
       Draw::N64, {0x4D4C0B38B17F382Eull}},
      {"FRY2X32 1 key 5", rng_register_fry2x32, [](RngMethodDesc& d, void* st) { d.seed32(st, 1), d.key32(st, 5); },
       Draw::N32, {0xC60E5370u}},
      {"FRY2X64 seek 2", rng_register_fry2x64, [](RngMethodDesc& d, void* st) { d.seed64(st, 1), d.seek64(st, 2); },
       Draw::N64, {0xA6091ABD7B1BB83Full}},
      {"FRY2X64 seek 5", rng_register_fry2x64, [](RngMethodDesc& d, void* st) { d.seed64(st, 1), d.seek64(st, 5); },
       Draw::N64, {0xC0C4AB383980E7BFull}},
      {"FRY2X64 seek 0", rng_register_fry2x64, [](RngMethodDesc& d, void* st) { d.seed64(st, 1), d.seek64(st, 0); },
       Draw::N64, {0xAAB6AFB04480ADF6ull}},
      {"FRY4X64 seek 4", rng_register_fry4x64, [](RngMethodDesc& d, void* st) { d.seed64(st, 1), d.seek64(st, 4); },
       Draw::N64, {0x90CF21ADE14CB4E7ull}},
      {"FRY4X64 seek 6", rng_register_fry4x64, [](RngMethodDesc& d, void* st) { d.seed64(st, 1), d.seek64(st, 6); },
       Draw::N64, {0xD51444F7B3BEDFCAull}},
      {"PCG32I 42/54", rng_register_pcg32i, [](RngMethodDesc& d, void* st) { d.seed32(st, 42), d.substream32(st, 54); },
       Draw::N32, {4165689901u, 3692977076u, 1962642113u, 3015440606u, 2633375860u}},
      {"PCG32I 42/54 64-bit", rng_register_pcg32i,
       [](RngMethodDesc& d, void* st) { d.seed32(st, 42), d.substream32(st, 54); }, Draw::N64,
       {4165689901ull * 4294967296ull + 3692977076ull}},
      {"PCG64I 42/54", rng_register_pcg64i, [](RngMethodDesc& d, void* st) { d.seed64(st, 42), d.substream64(st, 54); },
       Draw::N64, {16270310837369308859ull, 7310394323356280452ull, 14358865894078177398ull}},
      {"PCG32I 1", rng_register_pcg32i, seed32(1), Draw::N32, {2751366707u}},
      {"PCG64I 1", rng_register_pcg64i, seed64(1), Draw::N64, {13405173934122795743ull}},
      {"RANUNI 1", rng_register_ranuni, seed32(1), Draw::N32, {397204094u, 397204094ull * 397204094ull % kRanuniM}},
      {"RANUNI 1 64-bit", rng_register_ranuni, seed32(1), Draw::N64,
       {397204094ull * 4294967296ull + 397204094ull * 397204094ull % kRanuniM}},
      {"RANUNI 4294967295", rng_register_ranuni, seed32(4294967295u), Draw::N32, {397204094u}},
      {"SUBKEY32 10/3", rng_register_subkey32, [](RngMethodDesc& d, void* st) { d.seed32(st, 10), d.substream32(st, 3); },
       Draw::N32, {7, 4, 1, 0xFFFFFFFEu}},
      {"SUBKEY32 10/3 64-bit", rng_register_subkey32,
       [](RngMethodDesc& d, void* st) { d.seed32(st, 10), d.substream32(st, 3); }, Draw::N64, {0x0000000700000004ull}},
      {"SUBKEY64 10/3", rng_register_subkey64, [](RngMethodDesc& d, void* st) { d.seed64(st, 10), d.substream64(st, 3); },
       Draw::N64, {7, 4, 1, 0xFFFFFFFFFFFFFFFEull}},
  };
  return v;
}

TEST(RngVectors, FirstDrawsOfEveryMethod) {
  RngHost h;
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.label);
    // Built anew for each row, so no state carries over from the row before.
    Method m(v.reg);
    v.prepare(m.d, m.st());
    for (size_t i = 0; i < v.expect.size(); ++i) {
      // Only the chosen call runs, so each pass advances the generator by exactly one draw of the
      // row's width.
      const uint64_t got = v.draw == Draw::N32 ? m.d.next32(m.st()) : m.d.next64(m.st());
      EXPECT_EQ(got, v.expect[i]) << "draw " << i;
    }
  }
}

TEST(RngVectors, LongRunsAndUniformValues) {
  RngHost h;
  Method mt64(rng_register_mt64);
  mt64.d.seed64(mt64.st(), 5489);
  uint64_t y = 0;
  // Ten thousand draws take the twister through many refills of its 312-word state, which the
  // short table rows never reach. The expected value is the one the C++ standard gives for
  // std::mt19937_64.
  for (int i = 0; i < 10000; ++i) y = mt64.d.next64(mt64.st());
  EXPECT_EQ(y, 9981545732273789042ull);

  Method mt(rng_register_mt32);
  mt.d.seed32(mt.st(), 5489);
  EXPECT_EQ(mt.d.uniform(mt.st()), 0.8147236919030547);
  // Seeding again restarts the stream, so both conversions work from the same first output.
  mt.d.seed32(mt.st(), 5489);
  // Differs from the uniform() value only in the last digit, about 1e-16. The exact comparison is
  // needed, since EXPECT_DOUBLE_EQ allows 4 ULPs and would accept either number for both.
  EXPECT_EQ(mt.d.uniformPreferred(mt.st()), 0.8147236919030546);

  Method ran(rng_register_ranuni);
  ran.d.seed32(ran.st(), 1);
  // The first draw for seed 1 divided by the modulus, not by a power of two.
  EXPECT_EQ(ran.d.uniformPreferred(ran.st()), 397204094 / 2147483647.0);
}

TEST(RngVectors, HybridTwisterFollowsTheSeedWord) {
  RngHost h;
  // Covers both sides of the rule: 8192 and 24576 are multiples of 8192 and must follow MT32,
  // while 1 and 12345 (remainder 4153) must follow MT1998.
  for (uint32_t seed : {1u, 8192u, 3u * 8192u, 12345u}) {
    Method hyb(rng_register_mthybrid), m98(rng_register_mt1998), m02(rng_register_mt32);
    hyb.d.seed32(hyb.st(), seed);
    m98.d.seed32(m98.st(), seed);
    m02.d.seed32(m02.st(), seed);
    Method& same = seed % 8192 == 0 ? m02 : m98;
    Method& other = seed % 8192 == 0 ? m98 : m02;
    // Guards against an empty result: if both twisters gave the same stream, matching one of them
    // would prove nothing.
    bool differs = false;
    for (int i = 0; i < 1000; ++i) {
      const uint32_t a = hyb.d.next32(hyb.st());
      EXPECT_EQ(a, same.d.next32(same.st()));
      // The |= evaluates its right side on every pass, so the other twister stays in step. A
      // short-circuiting || would stop drawing from it after the first difference.
      differs |= a != other.d.next32(other.st());
    }
    EXPECT_TRUE(differs) << seed;
  }
}

// State words after seeding, read through the documented layouts.
TEST(RngVectors, SeededStates) {
  RngHost h;
  Method x128(rng_register_xor128);
  x128.d.seed64(x128.st(), 1);
  EXPECT_EQ(rng_load<uint64_t>(x128.st(), 0), 1u);
  // The first state word is the seed itself and the second a mixed value; the same mixed word is
  // expected as key word 1 of FRY2X64 and FRY4X64 for seed 1.
  EXPECT_EQ(rng_load<uint64_t>(x128.st(), 1), 0x3ABF2A20650683E7ull);

  Method gens(rng_register_xorgens);
  gens.d.seed64(gens.st(), 1);
  EXPECT_EQ(rng_load<uint64_t>(gens.st(), 64), 0x29A816459E1CE041ull);
  // The index counts in units of the loaded type: int32 index 130 is byte 520, directly after the
  // 64-bit word 64 at bytes 512 to 519.
  EXPECT_EQ(rng_load<int32_t>(gens.st(), 130), 63);

  struct KeyCase {
    RngRegisterFn reg;
    std::function<void(RngMethodDesc&, void*)> prepare;
    // Equals the number of counter words, which come before the key in the state: 2 for the FRY2
    // methods, 4 for FRY4X64.
    size_t keyWord;   // index of key[0] in words of the method's width
    int width;
    std::vector<uint64_t> key;
  };
  // A 64-bit seed given to FRY2X32 is folded by XOR of its halves: 0x500000003 gives 5 ^ 3 = 6,
  // and 0x100000001 gives 1 ^ 1 = 0. A substream leaves key word 0 alone and changes key word 1.
  const KeyCase cases[] = {
      {rng_register_fry2x64, seed64(1), 2, 64, {1, 0x3ABF2A20650683E7ull}},
      {rng_register_fry2x32, seed32(1), 2, 32, {1, 0x30F4C306u}},
      {rng_register_fry4x64, seed64(1), 4, 64, {1, 0x3ABF2A20650683E7ull, 0x0B5181C509F8D8CEull, 0x47900468A8F01875ull}},
      {rng_register_fry2x64, [](RngMethodDesc& d, void* st) { d.seed64(st, 1), d.substream64(st, 3); }, 2, 64,
       {1, 0x31EEABE56CFE5B29ull}},
      {rng_register_fry2x32, seed64(0x500000003ull), 2, 32, {6, 0x18C9AEC4u}},
      {rng_register_fry2x32, seed64(0x100000001ull), 2, 32, {0, 0x514E28B7u}},
  };
  for (const KeyCase& c : cases) {
    Method m(c.reg);
    c.prepare(m.d, m.st());
    for (size_t i = 0; i < c.key.size(); ++i) {
      // The load type must match the method's width, because it sets both the size of the word and
      // the step of the index.
      const uint64_t w = c.width == 64 ? rng_load<uint64_t>(m.st(), c.keyWord + i) : rng_load<uint32_t>(m.st(), c.keyWord + i);
      EXPECT_EQ(w, c.key[i]) << m.d.shortName << " key word " << i;
    }
  }
  // Counters: seeding starts at 1; a key value replaces counter word 1.
  Method f2(rng_register_fry2x64);
  f2.d.seed64(f2.st(), 1);
  EXPECT_EQ(rng_load<uint64_t>(f2.st(), 0), 1u);
  EXPECT_EQ(rng_load<uint64_t>(f2.st(), 1), 0u);
  f2.d.key64(f2.st(), 5);
  // The counter word holds a mixed form of the key value, not the 5 itself.
  EXPECT_EQ(rng_load<uint64_t>(f2.st(), 1), 0xD66AD737D54C5575ull);
  Method f32(rng_register_fry2x32);
  f32.d.seed32(f32.st(), 1);
  f32.d.key32(f32.st(), 5);
  EXPECT_EQ(rng_load<uint32_t>(f32.st(), 1), 0xCC0D53CDu);
}

TEST(RngVectors, ThreefryBlocksOfZeroKeyAndCounter) {
  RngHost h;
  struct Kat {
    RngRegisterFn reg;
    bool wide;
    // One whole block in draw order, so its size is also the number of draws made.
    std::vector<uint64_t> block;
  };
  const Kat kats[] = {
      {rng_register_fry2x64, true, {0xC2B6E3A8C2C69865ull, 0x6F81ED42F350084Dull}},
      {rng_register_fry2x32, false, {0x6B200159u, 0x99BA4EFEu}},
      {rng_register_fry4x64, true,
       {0x09218EBDE6C85537ull, 0x55941F5266D86105ull, 0x4BD25E16282434DCull, 0xEE29EC846BD2E40Bull}},
  };
  for (const Kat& k : kats) {
    // No seed call here, as seeding would set the counter to 1 and fill the key.
    Method m(k.reg);  // all-zero state: counter 0, key 0, position 0
    for (uint64_t want : k.block) EXPECT_EQ(k.wide ? m.d.next64(m.st()) : m.d.next32(m.st()), want) << m.d.shortName;
  }
}

TEST(RngVectors, ThreefryCounterCarriesAndByteSeeding) {
  RngHost h;
  Method f2(rng_register_fry2x64);
  // Low word first, with all bits set, so one step must wrap it to 0 and carry into the second
  // word, 5 to 6.
  const uint64_t c2[2] = {~0ull, 5};
  f2.d.seedBytes(f2.st(), reinterpret_cast<const uint8_t*>(c2), 16, 0);
  // Two draws use up one block of two words, after which the counter must stand one step further.
  f2.d.next64(f2.st());
  f2.d.next64(f2.st());
  EXPECT_EQ(rng_load<uint64_t>(f2.st(), 0), 0u);
  EXPECT_EQ(rng_load<uint64_t>(f2.st(), 1), 6u);

  Method f4(rng_register_fry4x64);
  // The carry has to pass through two full words and stop at the third: 7 becomes 8 and the last
  // word stays 0.
  const uint64_t c4[4] = {~0ull, ~0ull, 7, 0};
  f4.d.seedBytes(f4.st(), reinterpret_cast<const uint8_t*>(c4), 32, 0);
  for (int i = 0; i < 4; ++i) f4.d.next64(f4.st());
  const uint64_t carried[4] = {0, 0, 8, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rng_load<uint64_t>(f4.st(), (size_t)i), carried[i]);

  // A pending word of the old block comes first, then the block after the new counter.
  Method f(rng_register_fry2x64);
  f.d.seed64(f.st(), 1);
  // Takes the first of the block's two words and leaves the second waiting in the state.
  f.d.next64(f.st());
  const uint64_t five[2] = {5, 0};
  f.d.seedBytes(f.st(), reinterpret_cast<const uint8_t*>(five), 16, 0);
  // Same value as the second draw of the "FRY2X64 1" row: replacing the counter must not discard
  // the waiting word.
  EXPECT_EQ(f.d.next64(f.st()), 0x30171C4DEF4B4450ull);
  EXPECT_EQ(f.d.next64(f.st()), 0x7E3499839400CE05ull);
}

// The published 128-bit murmur hash over bytes, checked on a published
// value, as the reference for the word-wise form.
void murmurBytes128(const uint8_t* data, int len, uint64_t seed, uint64_t out[2]) {
  const uint64_t c1 = 0x87C37B91114253D5ull, c2 = 0x4CF5AD432745937Full;
  uint64_t h1 = seed, h2 = seed;
  // Valid for r from 1 to 63 only; r = 0 would shift by 64, which is undefined. The calls here use
  // 27, 31 and 33.
  auto rotl = [](uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
  const int nblocks = len / 16;
  for (int i = 0; i < nblocks; ++i) {
    uint64_t k1, k2;
    // Copying avoids any alignment demand on data. The words come out in host byte order, which
    // matches the published hash on little-endian machines.
    std::memcpy(&k1, data + 16 * i, 8);
    std::memcpy(&k2, data + 16 * i + 8, 8);
    k1 *= c1, k1 = rotl(k1, 31), k1 *= c2, h1 ^= k1;
    h1 = rotl(h1, 27), h1 += h2, h1 = h1 * 5 + 0x52DCE729;
    k2 *= c2, k2 = rotl(k2, 33), k2 *= c1, h2 ^= k2;
    // Adds the h1 already updated for this block, whereas h1 above took h2 from before its update,
    // so the two lines cannot be swapped.
    h2 = rotl(h2, 31), h2 += h1, h2 = h2 * 5 + 0x38495AB5;
  }
  const uint8_t* tail = data + 16 * nblocks;
  uint64_t k1 = 0, k2 = 0;
  // Tail bytes 8 to 14 go to k2, lowest byte first; with 8 tail bytes or fewer the loop does not
  // run. For "hello" only k1 is filled, to 0x6F6C6C6568.
  for (int i = (len & 15) - 1; i >= 8; --i) k2 ^= (uint64_t)tail[i] << (8 * (i - 8));
  if ((len & 15) > 8) k2 *= c2, k2 = rotl(k2, 33), k2 *= c1, h2 ^= k2;
  for (int i = std::min(len & 15, 8) - 1; i >= 0; --i) k1 ^= (uint64_t)tail[i] << (8 * i);
  if ((len & 15) > 0) k1 *= c1, k1 = rotl(k1, 31), k1 *= c2, h1 ^= k1;
  h1 ^= (uint64_t)len, h2 ^= (uint64_t)len;
  // The second sum uses the new h1, here and again after the final mixing.
  h1 += h2, h2 += h1;
  // fmix64 is the engine's own function, so the "hello" check on this reference covers it as well.
  h1 = fmix64(h1), h2 = fmix64(h2);
  h1 += h2, h2 += h1;
  out[0] = h1, out[1] = h2;
}

TEST(RngVectors, MurmurHashes) {
  EXPECT_EQ(murmur3x86_32("", 0, 0), 0u);
  EXPECT_EQ(murmur3x86_32("abc", 3, 0), 0xB3DD93FAu);
  EXPECT_EQ(murmur3x86_32("hello", 5, 0), 0x248BFA47u);

  uint64_t ref[2];
  murmurBytes128(reinterpret_cast<const uint8_t*>("hello"), 5, 0, ref);
  // Asserted rather than expected: if the reference itself is wrong, the comparisons below mean
  // nothing and the test stops.
  ASSERT_EQ(ref[0], 0xCBD8A7B341BD9B02ull);
  ASSERT_EQ(ref[1], 0x5B1E906A48AE1D19ull);

  for (uint64_t seed : {0ull, 1ull, 0x123456789ABCDEFull}) {
    for (uint64_t w : {0ull, 42ull, ~0ull}) {
      // A single word is hashed as a full 16-byte block whose second half is the mixed seed, so
      // the length that enters the hash is 16, not 8.
      const uint64_t block[2] = {w, fmix64(seed)};
      murmurBytes128(reinterpret_cast<const uint8_t*>(block), 16, seed, ref);
      // The 64-bit form folds the 128-bit result by XOR of its two halves.
      EXPECT_EQ(murmur3x64_64(&w, 1, seed), ref[0] ^ ref[1]);
    }
    // With length 0 no block or tail byte is read, so a null pointer is allowed and the result
    // depends on the seed alone.
    murmurBytes128(nullptr, 0, seed, ref);
    EXPECT_EQ(murmur3x64_64(nullptr, 0, seed), ref[0] ^ ref[1]);
    // Two words are one whole published block.
    const uint64_t two[2] = {3, 4};
    uint64_t out[2];
    murmur3x64_128(two, 2, seed, out);
    murmurBytes128(reinterpret_cast<const uint8_t*>(two), 16, seed, ref);
    EXPECT_EQ(out[0], ref[0]);
    EXPECT_EQ(out[1], ref[1]);
  }
}

}  // namespace
