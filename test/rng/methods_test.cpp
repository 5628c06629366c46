// Generator methods: descriptors, the common uniform forms, byte and number
// seeding, state listings, default seeds, conversions and the mended faults.
#include <cpuid.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarvelix/rng/offered.h"
#include "test/rng/rng_support.h"

using namespace rngtest;

namespace {

constexpr uint64_t kAll = ~0ull;

// ------------------------------------------------------------ descriptors

struct Row {
  RngRegisterFn reg;
  const char* name;
  const char* description;
  // The state can be larger than the part that bytes may seed: XOR1024 keeps 136 bytes, of which
  // 128 are seed material and the rest holds its position.
  uint64_t stateBytes, material;
  // Zero output bits occur only for RDRAND, and the tests below use that to recognise the hardware
  // method.
  uint32_t bits;
  uint64_t flags, maxSeed, maxSubstream;
  int seek;          // 0 none, 32, 64
  bool preferred;
};

const Row kRows[] = {
    {rng_register_xor64, "XOR64", "64-bit XORSHIFT64*", 8, 8, 64, 0x1017, kAll, 0, 0, false},
    {rng_register_xor128, "XOR128", "64-bit XORSHIFT128+", 16, 16, 64, 0x1017, kAll, 0, 0, false},
    {rng_register_xor1024, "XOR1024", "64-bit XORSHIFT1024*", 136, 128, 64, 0x1017, kAll, 0, 0, false},
    {rng_register_xor4096, "XOR4096", "64-bit XORSHIFT4096*", 520, 512, 64, 0x1017, kAll, 0, 0, false},
    {rng_register_xorgens, "XORGENS", "64-bit XORGENS*", 528, 0, 64, 0x1013, kAll, 0, 0, false},
    {rng_register_fry2x64, "FRY2X64", "64-bit Random123 2x64-bit Threefry", 56, 16, 64, 0x1557, kAll, kAll, 64, false},
    {rng_register_fry2x32, "FRY2X32", "32-bit Random123 2x32-bit Threefry", 28, 8, 32, 0xAAF, 4294967295u, 4294967295u,
     32, false},
    {rng_register_rdrand, "RDRAND", "Intel RDRAND", 0, 0, 0, 0x3801, 0, 0, 0, false},
    {rng_register_subkey32, "SUBKEY32", "32-bit Subtract Key", 8, 4, 32, 0x82F, 4294967295u, 4294967295u, 0, false},
    {rng_register_subkey64, "SUBKEY64", "64-bit Subtract Key", 16, 8, 64, 0x1057, kAll, kAll, 0, false},
    {rng_register_ranuni, "RANUNI", "", 4, 0, 31, 0x80A, 4294967295u, 0, 0, true},
    {rng_register_pcg32i, "PCG32I", "32-bit PCG32i", 8, 4, 32, 0x82F, 4294967295u, 2147483647u, 0, false},
    {rng_register_pcg64i, "PCG64I", "64-bit PCG64i", 16, 8, 64, 0x1057, kAll, 9223372036854775807ull, 0, false},
    {rng_register_mh3, "MH3", "64-bit Murmur Hash 3", 8, 8, 64, 0x1017, kAll, 0, 0, false},
    {rng_register_mt64, "MT64", "64-bit Mersenne Twister", 2504, 2496, 64, 0x1157, kAll, kAll, 0, false},
    {rng_register_mt1998, "MT1998", "1998 32-bit Mersenne Twister", 2500, 2496, 32, 0x28AF, 4294967295u, 4294967295u, 0,
     true},
    {rng_register_mt32, "MT32", "2002 32-bit Mersenne Twister", 2500, 2496, 32, 0x28AF, 4294967295u, 4294967295u, 0, true},
    {rng_register_mthybrid, "MTHYBRID", "Hybrid 1998/2002 32-bit Mersenne Twister", 2500, 2496, 32, 0x28AF, 4294967295u,
     4294967295u, 0, true},
    {rng_register_fry4x64, "FRY4X64", "64-bit Random123 4x64-bit Threefry", 104, 32, 64, 0x1557, kAll, kAll, 64, false},
};

TEST(RngMethods, DescriptorsAndSlots) {
  RngHost h;
  h.set("OSENV.QOR_RNG_MESSAGES", "ALL");
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    h.sink.lines.clear();
    RngMethodDesc d;
    // Filling the descriptor with a nonzero pattern exposes a slot that registration forgets: it
    // would hold garbage where null is expected, instead of passing by luck.
    std::memset(&d, 0xAB, sizeof d);
    r.reg(&d, 0);
    EXPECT_EQ(d.shortNameCapacity, 16u);
    EXPECT_EQ(d.descriptionCapacity, 64u);
    EXPECT_STREQ(d.shortName, r.name);
    EXPECT_STREQ(d.description, r.description);
    EXPECT_EQ(std::u16string((const char16_t*)d.wideName), std::u16string(r.name, r.name + std::strlen(r.name)));
    EXPECT_EQ(d.seedMaterialBytes, r.material);
    EXPECT_EQ(d.seedMaterialBits, 8 * r.material);
    EXPECT_EQ(d.outputBits, r.bits);
    EXPECT_EQ(d.flags, r.flags);
    EXPECT_EQ(d.maxSeed, r.maxSeed);
    EXPECT_EQ(d.maxSubstream, r.maxSubstream);
    // Registration reports itself once, by the description, or by the short name where the
    // description is empty, as for RANUNI.
    ASSERT_EQ(h.sink.lines.size(), 1u);
    EXPECT_EQ(h.sink.lines[0].text, std::string("Registered the random-number method ") +
                                        (r.description[0] ? r.description : r.name) + ".");
    // reportName does two jobs: it returns the state size and also writes it as a message, which
    // is why the last sink line is read next.
    EXPECT_EQ(d.reportName(), r.stateBytes);
    EXPECT_EQ(h.sink.lines.back().text, std::string("The random-number method ") + r.name + " keeps " +
                                            std::to_string(r.stateBytes) + " bytes of state.");

    // Slots every method fills (stand-bys included).
    for (const void* p : {(const void*)d.printState32, (const void*)d.printState64, (const void*)d.seedBytes,
                          (const void*)d.seed32, (const void*)d.seed64, (const void*)d.seedDouble,
                          (const void*)d.substream32, (const void*)d.substream64, (const void*)d.substreamDouble,
                          (const void*)d.key32, (const void*)d.key64, (const void*)d.next32, (const void*)d.next64,
                          (const void*)d.uniform, (const void*)d.uniformScaled})
      EXPECT_NE(p, nullptr);
    EXPECT_EQ(d.reserved19, nullptr);
    EXPECT_EQ(d.seek32 != nullptr, r.seek == 32);
    EXPECT_EQ(d.seek64 != nullptr, r.seek == 64);
    EXPECT_EQ(d.uniformPreferred != nullptr, r.preferred);
    // RDRAND has 0 bits and so also counts as narrow; the checks that follow have to name it
    // separately.
    const bool rdrand = r.bits == 0;
    const bool narrow = r.bits <= 32;
    RngUniformFn g32[] = {d.uniform32OpenReject, d.uniform32Open, d.uniform32OpenClosed, d.uniform32ClosedOpen,
                          d.uniform32Closed};
    RngUniformFn g64[] = {d.uniform53OpenReject, d.uniform53Open,       d.uniform53OpenClosed, d.uniform53ClosedOpen,
                          d.uniform53Closed,     d.uniform64OpenReject, d.uniform64Open,       d.uniform64OpenClosed,
                          d.uniform64ClosedOpen, d.uniform64Closed,     d.uniformExact};
    // A 32-bit method fills only the 32-bit forms and a 64-bit method only the 53-bit, 64-bit and
    // exact ones. RDRAND fills both groups.
    for (RngUniformFn f : g32) EXPECT_EQ(f != nullptr, narrow || rdrand);
    for (RngUniformFn f : g64) EXPECT_EQ(f != nullptr, !narrow || rdrand);
    if (narrow && !rdrand) {
      // The general slots must be the very functions of the specific forms, so the pointers are
      // compared, not their results.
      EXPECT_EQ(d.uniform, d.uniform32OpenReject);
      EXPECT_EQ(d.uniformScaled, d.uniform32ClosedOpen);
    } else {
      // RDRAND comes this way too, taking the 64-bit forms as its defaults.
      EXPECT_EQ(d.uniform, d.uniform64OpenReject);
      EXPECT_EQ(d.uniformScaled, d.uniform64Closed);
    }
    // Methods without substreams or keys answer through the stand-bys.
    if (!(r.flags & (RNG_FLAG_SUBSTREAM32 | RNG_FLAG_SUBSTREAM64))) {
      // The store starts as zeros and must stay so: a stand-by returns 0 and writes nothing into
      // the state.
      alignas(16) uint8_t st[kRngStateStoreBytes] = {};
      EXPECT_EQ(d.substream32(st, 5), 0);
      EXPECT_EQ(d.substream64(st, 5), 0);
      EXPECT_EQ(d.substreamDouble(st, 5.0), 0);
      for (uint8_t b : st) ASSERT_EQ(b, 0);
    }
  }
}

// ------------------------------------------------------------ uniform forms

// SUBKEY counters hand out chosen values: a counter of v + 1 stepping by 1
// gives v next (the counter is set as bytes, so v + 1 may wrap to 0).
double u32(RngUniformFn RngMethodDesc::*form, uint32_t x) {
  Method m(rng_register_subkey32);
  const uint32_t counter = x + 1;
  // Seeding by bytes matters here: a counter of 0, needed to draw 0xFFFFFFFF, would be replaced by
  // the default seed if it were given as a number. No key is set, so the counter steps by 1.
  m.d.seedBytes(m.st(), reinterpret_cast<const uint8_t*>(&counter), 4, 0);
  return (m.d.*form)(m.st());
}
double u64(RngUniformFn RngMethodDesc::*form, uint64_t y) {
  Method m(rng_register_subkey64);
  // For the largest y this wraps to 0, and the first step down brings it back to all ones.
  const uint64_t counter = y + 1;
  m.d.seedBytes(m.st(), reinterpret_cast<const uint8_t*>(&counter), 8, 0);
  return (m.d.*form)(m.st());
}

TEST(RngMethods, UniformFormsAtTheirEdges) {
  RngHost h;
  using D = RngMethodDesc;
  struct Case32 {
    RngUniformFn D::*form;
    uint32_t x;
    double want;
  } c32[] = {
      {&D::uniform32Closed, 0xFFFFFFFFu, 1.0},        {&D::uniform32Closed, 1, 2 * 0x1p-32},
      {&D::uniform32Closed, 6, 6 * 0x1p-32},          {&D::uniform32Open, 0, 0.5 * 0x1p-32},
      {&D::uniform32Open, 0xFFFFFFFFu, 1 - 0.5 * 0x1p-32},
      {&D::uniform32OpenClosed, 0xFFFFFFFFu, 1.0},    {&D::uniform32OpenClosed, 0, 0x1p-32},
      {&D::uniform32ClosedOpen, 0, 0.0},              {&D::uniform32OpenReject, 7, 7 * 0x1p-32},
  };
  // The closed rows land on even multiples of 2^-32: 1 gives 2, 6 stays 6, and all ones becomes
  // 2^32, which is exactly 1. The open form adds a half instead, so neither end can be reached.
  for (const Case32& c : c32) EXPECT_EQ(u32(c.form, c.x), c.want) << c.x;
  struct Case64 {
    RngUniformFn D::*form;
    uint64_t y;
    double want;
  } c64[] = {
      {&D::uniform53Closed, ((1ull << 53) - 1) << 11, 1.0},   {&D::uniform53Open, 0x7FF, 0x1p-53},
      {&D::uniform53OpenClosed, 0, 0x1p-53},                  {&D::uniform53ClosedOpen, 0x7FF, 0.0},
      {&D::uniform53OpenReject, 5ull << 11, 5 * 0x1p-53},
      {&D::uniform64Open, kAll, 1023.0 / 1024.0},            {&D::uniform64Open, 0, 0x1p-64},
      {&D::uniform64ClosedOpen, kAll - 1023, 0.0},           {&D::uniform64ClosedOpen, kAll - 1024, 1 - 0x1p-53},
      {&D::uniform64OpenClosed, 0, 0x1p-64},                 {&D::uniform64Closed, kAll, 1.0},
      {&D::uniform64OpenReject, 1ull << 63, 0.5},
  };
  // The 53-bit forms drop the low 11 bits, so 0x7FF counts as 0. In the 64-bit forms rounding to
  // double decides: 2^64 - 1024 is a tie that rounds up to 2^64, which the closed-open form turns
  // into 0, while 2^64 - 1025 rounds down to 2^64 - 2048 and gives 1 - 2^-53.
  for (const Case64& c : c64) EXPECT_EQ(u64(c.form, c.y), c.want) << c.y;

  // The open 64-bit form never returns 1.0 and skips 0: from the top of the
  // range it steps down past every value that rounds to 1.
  EXPECT_EQ(u64(&D::uniform64OpenReject, kAll), 1 - 0x1p-53);
  // The draw of 0 is rejected, the counter wraps to the top, and the same run follows.
  EXPECT_EQ(u64(&D::uniform64OpenReject, 0), 1 - 0x1p-53);

  // The exact form: a first output of 1 takes 63 bits of a second output.
  Method e(rng_register_subkey64);
  e.d.seed64(e.st(), 2);   // outputs 1, then 0
  const double v = e.d.uniformExact(e.st());
  // A first output of 1 has 63 leading zero bits, so the result lies between 2^-64 and 2^-63
  // whatever the second output adds.
  EXPECT_GE(v, 0x1p-64);
  EXPECT_LE(v, 0x1p-63);
}

// The subtract-key counters step down by their key, even or odd, modulo the
// word; a key of 0 (never set by a substream) steps by 1 rather than stand.
TEST(RngMethods, SubkeyStepsByItsKey) {
  RngHost h;
  struct Case {
    uint64_t x, k;
    uint64_t want32[3], want64[3];
  } cases[] = {
      {100, 4, {96, 92, 88}, {96, 92, 88}},
      {100, 3, {97, 94, 91}, {97, 94, 91}},
      {100, 2, {98, 96, 94}, {98, 96, 94}},
      {100, 1, {99, 98, 97}, {99, 98, 97}},
      {100, 0, {99, 98, 97}, {99, 98, 97}},
      {5, 6, {0xFFFFFFFFu, 0xFFFFFFF9u, 0xFFFFFFF3u}, {kAll, kAll - 6, kAll - 12}},
      {7, 0x80000000u, {0x80000007u, 7, 0x80000007u}, {7 - 0x80000000ull, 7 - 0x100000000ull, 7 - 0x180000000ull}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "x " << c.x << " k " << c.k);
    Method m32(rng_register_subkey32);
    const uint32_t x32 = (uint32_t)c.x;
    m32.d.seedBytes(m32.st(), reinterpret_cast<const uint8_t*>(&x32), 4, 0);
    // For k = 0 the call is left out, so the state keeps the key it was created with.
    if (c.k) { EXPECT_EQ(m32.d.substream32(m32.st(), (uint32_t)c.k), 2); }
    // With x = 5 and k = 6 the first step passes below zero and gives 0xFFFFFFFF. With k =
    // 0x80000000 two steps make a full turn of the 32-bit word, so 7 comes back.
    for (uint64_t w : c.want32) EXPECT_EQ(m32.d.next32(m32.st()), (uint32_t)w);
    Method m64(rng_register_subkey64);
    m64.d.seedBytes(m64.st(), reinterpret_cast<const uint8_t*>(&c.x), 8, 0);
    if (c.k) { EXPECT_EQ(m64.d.substream64(m64.st(), c.k), 2); }
    // The same keys in 64 bits: 0x80000000 is no longer half the range here, so the values keep
    // falling instead of alternating.
    for (uint64_t w : c.want64) EXPECT_EQ(m64.d.next64(m64.st()), w);
  }
  // next64 of the 32-bit counter: two steps, the first in the upper half.
  Method m(rng_register_subkey32);
  const uint32_t x = 100;
  m.d.seedBytes(m.st(), reinterpret_cast<const uint8_t*>(&x), 4, 0);
  m.d.substream32(m.st(), 4);
  EXPECT_EQ(m.d.next64(m.st()), (96ull << 32) | 92u);
}

TEST(RngMethods, StuckGeneratorsEndTheirRejectionForms) {
  RngHost h;  // no RDRAND: the hardware method's raw values are all 0
  Method r(rng_register_rdrand);
  EXPECT_EQ(r.d.next64(r.st()), 0u);
  EXPECT_EQ(r.d.uniform32OpenReject(r.st()), 0.0);
  EXPECT_EQ(r.d.uniform53OpenReject(r.st()), 0.0);
  EXPECT_EQ(r.d.uniformExact(r.st()), 0.0);
  EXPECT_EQ(r.d.uniform(r.st()), 0.0);   // gives up instead of looping for ever
  EXPECT_EQ(r.d.uniformScaled(r.st()), 0.0);
  // A zero state from byte seeding: every output 0.
  for (RngRegisterFn reg : {rng_register_xor64, rng_register_mh3, rng_register_xor128, rng_register_mt64}) {
    Method m(reg);
    const uint8_t zeros[16] = {};
    // Mode 2 repeats the eight zero bytes over the seed material, which leaves these generators on
    // zero for good. The rejecting uniform must then give up and return 0.0.
    m.d.seedBytes(m.st(), zeros, 8, 2);
    EXPECT_EQ(m.d.uniform(m.st()), 0.0) << m.d.shortName;
  }
}

// The hardware uniform is one raw value scaled by 2^-64, within [0, 1];
// 200 draws reach below 0.1 and above 0.9 (each fails with 0.9^200).
TEST(RngMethods, HardwareUniformScalesOneRawValue) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Bit 30 of ECX from CPUID leaf 1 announces RDRAND. The processor itself is asked because this
  // test calls the hardware directly and has no RngHost.
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 30))) GTEST_SKIP() << "no RDRAND on this processor";
  double lo = 1, hi = 0;
  for (int i = 0; i < 200; ++i) {
    const double u = rdrandUniform();
    ASSERT_GE(u, 0.0);
    // 1.0 is allowed: raw values near 2^64 round up to 2^64 before they are scaled.
    ASSERT_LE(u, 1.0);
    lo = std::min(lo, u);
    hi = std::max(hi, u);
  }
  EXPECT_LT(lo, 0.1);
  EXPECT_GT(hi, 0.9);
}

// ------------------------------------------------------------ seeding

TEST(RngMethods, ByteSeeding) {
  RngHost h;
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  // The 7s make it visible which words a call has written.
  uint64_t w[2] = {7, 7};
  // Mode 0 pads the three bytes with zeros to one little-endian word, 0x636261, and derives the
  // next word from it with fmix64; the result 4 reports that words were derived.
  EXPECT_EQ(rng_seed_bytes(w, 16, abc, 3, 0), 4);
  EXPECT_EQ(w[0], 0x636261u);
  EXPECT_EQ(w[1], fmix64(0x636261u));
  // Mode 2 repeats the bytes instead, running across the word boundary: byte 8 is abc[2], since 8
  // % 3 = 2.
  EXPECT_EQ(rng_seed_bytes(w, 16, abc, 3, 2), 3);
  uint8_t rep[16];
  std::memcpy(rep, w, 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rep[i], abc[i % 3]);
  w[1] = 9;
  EXPECT_EQ(rng_seed_bytes(w, 16, abc, 3, 1), 1);
  // Mode 1 leaves what lies beyond the given bytes alone, so the 9 survives.
  EXPECT_EQ(w[1], 9u);
  EXPECT_EQ(rng_seed_bytes(w, 16, abc, 0, 0), 0);
  const uint8_t big[20] = {1, 2};
  // Twenty bytes do not fit into 16; the result 2 tells the caller that the input was longer than
  // the room for it.
  EXPECT_EQ(rng_seed_bytes(w, 16, big, 20, 0), 2);
  EXPECT_EQ(w[0], 0x0201u);
  uint32_t small = 0xFFFFFFFF;
  EXPECT_EQ(rng_seed_bytes(&small, 4, abc, 3, 0), 4);  // no word to derive in 4 bytes
  EXPECT_EQ(small, 0x636261u);

  Method x(rng_register_xor1024);
  x.d.seed64(x.st(), 5);
  // Moves the position off 0, so that the check further down can tell a kept position from a
  // cleared one.
  x.d.next64(x.st());  // position 1
  uint8_t many[200];
  for (int i = 0; i < 200; ++i) many[i] = (uint8_t)i;
  EXPECT_EQ(x.d.seedBytes(x.st(), many, 200, 0), 2);
  // Of the 200 bytes only the first 128 are used: word 15, the last of the table, comes from bytes
  // 120 to 127.
  EXPECT_EQ(rng_load<uint64_t>(x.st(), 15), rng_load<uint64_t>(many + 120, 0));
  // The position sits right behind the 128 table bytes, at the 32-bit index 32, and byte seeding
  // must not touch it.
  EXPECT_EQ(rng_load<int32_t>(x.st(), 32), 1);
  EXPECT_EQ(x.d.seedBytes(x.st(), abc, 3, 0), 4);
  uint64_t want = 0x636261;
  // The derived words form a chain, each being fmix64 of the word before, starting from the padded
  // input.
  for (int i = 0; i < 16; ++i, want = fmix64(want)) EXPECT_EQ(rng_load<uint64_t>(x.st(), (size_t)i), want);

  // No byte seeding for XORGENS and RANUNI: -1 and nothing changes.
  for (RngRegisterFn reg : {rng_register_xorgens, rng_register_ranuni}) {
    // Two twins with the same seed: only one is offered bytes, and equal draws afterwards show
    // that the refusal left its state unchanged.
    Method a(reg), b(reg);
    a.d.seed64(a.st(), 3);
    b.d.seed64(b.st(), 3);
    EXPECT_EQ(a.d.seedBytes(a.st(), abc, 3, 0), -1);
    // An empty input returns 0 even here; the refusal code is for real bytes only.
    EXPECT_EQ(a.d.seedBytes(a.st(), abc, 0, 0), 0);
    EXPECT_EQ(a.d.next64(a.st()), b.d.next64(b.st()));
  }
}

TEST(RngMethods, NumberSeedsAgree) {
  RngHost h;
  // Sets the default seed to the number used below, so that the paths which fall back to it become
  // predictable and can be compared with the explicit seeds.
  h.set("qzbug.RNGSEED", "777");
  for (const Row& r : kRows) {
    // Methods that take no number seed, such as RDRAND, have nothing to compare.
    if (!(r.flags & (RNG_FLAG_SEED32 | RNG_FLAG_SEED64))) continue;
    SCOPED_TRACE(r.name);
    // 32-bit and 64-bit seeds of one value, a double seed of it, and the
    // default seed of a 0 seed all give the same draws.
    Method a(r.reg), b(r.reg), c(r.reg), z(r.reg), dz(r.reg);
    a.d.seed32(a.st(), 777);
    b.d.seed64(b.st(), 777);
    c.d.seedDouble(c.st(), 777.0);
    z.d.seed64(z.st(), 0);
    // A negative double is turned into seed 0 and so leads to the default seed as well.
    dz.d.seedDouble(dz.st(), -3.0);
    // Several draws are compared, since states that differ only in a later word could still agree
    // on the first.
    for (int i = 0; i < 3; ++i) {
      const uint64_t y = a.d.next64(a.st());
      EXPECT_EQ(b.d.next64(b.st()), y);
      EXPECT_EQ(c.d.next64(c.st()), y);
      EXPECT_EQ(z.d.next64(z.st()), y);
      EXPECT_EQ(dz.d.next64(dz.st()), y);
    }
  }
}

TEST(RngMethods, XorshiftSeedsWithoutAState) {
  RngHost h;
  for (RngRegisterFn reg : {rng_register_xor128, rng_register_xor1024, rng_register_xor4096, rng_register_xorgens}) {
    Method m(reg);
    // A null state must be tolerated: nothing can be stored, yet the usual result code still comes
    // back.
    EXPECT_EQ(m.d.seed32(nullptr, 3), 1);
    EXPECT_EQ(m.d.seed64(nullptr, 3), 2);
    EXPECT_EQ(m.d.seedDouble(nullptr, 3.0), 1);
  }
}

TEST(RngMethods, SubstreamsAndKeysOfZeroChangeNothing) {
  RngHost h;
  for (const Row& r : kRows) {
    if (!(r.flags & (RNG_FLAG_SUBSTREAM32 | RNG_FLAG_SUBSTREAM64))) continue;
    SCOPED_TRACE(r.name);
    Method a(r.reg), b(r.reg);
    a.d.seed32(a.st(), 5);
    b.d.seed32(b.st(), 5);
    a.d.substream32(a.st(), 0);
    // Both widths are called on every method, whichever one is native to it, since the other has
    // to ignore a zero as well.
    a.d.substream64(a.st(), 0);
    EXPECT_EQ(a.d.substreamDouble(a.st(), 0.0), 0);
    // A missing value counts as no substream, just like 0.0.
    EXPECT_EQ(a.d.substreamDouble(a.st(), missingValue()), 0);
    if (r.flags & (RNG_FLAG_KEY32 | RNG_FLAG_KEY64)) a.d.key32(a.st(), 0), a.d.key64(a.st(), 0);
    // The whole state is compared, not the next draw, so a change that would only show later is
    // caught too.
    EXPECT_EQ(std::memcmp(a.st(), b.st(), r.stateBytes), 0);
    a.d.substream32(a.st(), 3);
    // The counterpart: a nonzero substream must change the state, otherwise the equality above
    // would prove nothing.
    EXPECT_NE(std::memcmp(a.st(), b.st(), r.stateBytes), 0);
  }
}

TEST(RngMethods, SubstreamsGivenAsDoubles) {
  RngHost h;
  // SUBKEY: the key word after a substream given as a double.
  struct Case {
    RngRegisterFn reg;
    double d;
    uint64_t k;
    // The result code: 0 if the double was ignored, 1 if it was taken as a substream, even where
    // the key then stays as it was.
    int32_t code;
  } cases[] = {
      {rng_register_subkey32, 3.7, 3, 1},           {rng_register_subkey32, -1.0, 0xFFFFFFFFu, 1},
      {rng_register_subkey32, 4294967301.0, 5, 1},  {rng_register_subkey32, 0.0, 9, 0},
      {rng_register_subkey64, 3.7, 3, 1},           {rng_register_subkey64, -1.0, kAll, 1},
      {rng_register_subkey64, 0x1p64 + 0x1p13, 8192, 1},
      {rng_register_subkey64, -0x1p63, 1ull << 63, 1},
      {rng_register_subkey64, std::numeric_limits<double>::quiet_NaN(), 0, 1},
  };
  for (const Case& c : cases) {
    Method m(c.reg);
    const bool wide = m.d.outputBits == 64;
    // A known key of 9 is set first, so a call that leaves the key alone can be seen by the 9 that
    // remains.
    wide ? m.d.substream64(m.st(), 9) : m.d.substream32(m.st(), 9);
    // The double is cut to a whole number and reduced modulo the word: 3.7 gives 3, 4294967301 =
    // 2^32 + 5 gives 5, and -1 gives all ones. In 64 bits, 2^64 + 2^13 leaves 8192.
    EXPECT_EQ(m.d.substreamDouble(m.st(), c.d), c.code) << c.d;
    // The key is the second word of the state, behind the counter, in the method's own word size.
    const uint64_t k = wide ? rng_load<uint64_t>(m.st(), 1) : rng_load<uint32_t>(m.st(), 1);
    EXPECT_EQ(k, c.d != c.d ? 9u : c.k) << c.d;   // a NaN remainder converts to 0, which is refused
  }
  Method s(rng_register_subkey32);
  s.d.seed64(s.st(), 0x0000000100000002ull);
  s.d.substream64(s.st(), 0x0000000100000005ull);
  // A 64-bit seed is folded into 32 bits, the halves 1 and 2 giving 3, while the substream ends up
  // as 5, its low half.
  EXPECT_EQ(rng_load<uint32_t>(s.st(), 0), 3u);
  EXPECT_EQ(rng_load<uint32_t>(s.st(), 1), 5u);
  Method s64(rng_register_subkey64);
  s64.d.substream32(s64.st(), 0xFFFFFFFFu);
  // A 32-bit substream is widened without a sign: 0xFFFFFFFF must not become 64 ones.
  EXPECT_EQ(rng_load<uint64_t>(s64.st(), 1), 0xFFFFFFFFull);

  // Twisters: a double wraps as two's complement; a multiple of the word
  // range or a fraction below 1 changes nothing.
  auto sameAs = [](RngRegisterFn reg, double d, uint64_t v, bool wide) {
    Method a(reg), b(reg);
    a.d.seed32(a.st(), 5489);
    b.d.seed32(b.st(), 5489);
    a.d.substreamDouble(a.st(), d);
    // v = 0 stands for no substream, so b keeps its seeded state and the comparison asks whether d
    // changed nothing.
    if (v) wide ? b.d.substream64(b.st(), v) : b.d.substream32(b.st(), (uint32_t)v);
    // 2504 bytes is the MT64 state, the largest in kRows, so the shorter states are covered in
    // full.
    return std::memcmp(a.st(), b.st(), 2504) == 0;
  };
  // -5 modulo 2^32 is 0xFFFFFFFB.
  EXPECT_TRUE(sameAs(rng_register_mt32, -5.0, 0xFFFFFFFBu, false));
  EXPECT_TRUE(sameAs(rng_register_mt32, 0x1p33, 0, false));
  EXPECT_TRUE(sameAs(rng_register_mt64, 0x1p64 + 4096.0, 4096, true));
  EXPECT_TRUE(sameAs(rng_register_mt64, 0.5, 0, true));
  EXPECT_TRUE(sameAs(rng_register_mt64, -5.0, kAll - 4, true));
  EXPECT_TRUE(sameAs(rng_register_pcg64i, -5.0, kAll - 4, true));
  EXPECT_TRUE(sameAs(rng_register_pcg32i, -5.0, 0xFFFFFFFBu, false));
  Method mt(rng_register_mt64);
  // 0.5 is reported as taken, with code 1, although it truncates to 0 and leaves the state alone;
  // only a double equal to 0 or missing gives 0.
  EXPECT_EQ(mt.d.substreamDouble(mt.st(), 0.5), 1);

  Method p(rng_register_pcg32i), q(rng_register_pcg32i);
  p.d.seed32(p.st(), 8);
  q.d.seed32(q.st(), 8);
  // Only the low half of the number counts for a 32-bit method, and here it is 0: the code is 1
  // but the state stays that of the twin q.
  EXPECT_EQ(p.d.substream64(p.st(), 1ull << 32), 1);
  EXPECT_EQ(p.d.substream32(p.st(), 0), 0);
  EXPECT_EQ(std::memcmp(p.st(), q.st(), 8), 0);
}

// ------------------------------------------------------------ listings

TEST(RngMethods, StateListings) {
  RngHost h;
  struct Case {
    RngRegisterFn reg;
    bool wide;
    // The number of words asked for; it may be zero, negative or larger than the state.
    int64_t count;
    size_t lines;      // lines of words
    // Set where words remain unlisted, which adds one closing line to the listing.
    bool omitted;
  } cases[] = {
      {rng_register_mt32, false, 625, 157, false}, {rng_register_mt32, false, 624, 156, true},
      {rng_register_mt32, false, 0, 0, true},      {rng_register_mt64, true, 313, 79, false},
      {rng_register_mt64, true, 400, 79, false},   {rng_register_mt64, true, 10, 3, true},
      {rng_register_xor64, true, 0, 0, true},      {rng_register_xor64, true, 5, 1, false},
      {rng_register_ranuni, false, 3, 1, false},   {rng_register_ranuni, true, 3, 0, false},
      {rng_register_ranuni, true, -1, 0, true},    {rng_register_xorgens, true, 66, 17, false},
      {rng_register_rdrand, true, 5, 0, false},
  };
  for (const Case& c : cases) {
    Method m(c.reg);
    h.sink.lines.clear();
    (c.wide ? m.d.printState64 : m.d.printState32)(m.st(), c.count);
    const auto lines = h.sink.plain();
    SCOPED_TRACE(std::string(m.d.shortName) + " " + std::to_string(c.count));
    // Four words go on a line, so the 625 words of MT32 need 157 lines, and asking for 624 gives
    // 156 and the closing line. A count past the end is cut: MT64 has 313 words, so 400 still
    // gives 79 lines. The 4 bytes of RANUNI hold no whole 64-bit word, so that listing has none.
    ASSERT_EQ(lines.size(), c.lines + c.omitted);
    if (c.omitted) {
      EXPECT_EQ(lines.back(), "        Further elements omitted.");
    }
    // Listings use a level of their own, the closing line included.
    for (const SinkLine& l : h.sink.lines) EXPECT_EQ(l.level, kRngListingLevel);
  }
  // The words themselves: the last line holds the remaining two words.
  Method mt(rng_register_mt64);
  mt.d.seed64(mt.st(), 5489);
  h.sink.lines.clear();
  // Six words make one full line, a second with words 4 and 5, and the closing line, three in all.
  mt.d.printState64(mt.st(), 6);
  char want[200];
  std::snprintf(want, sizeof want, "     4: %16llx    5: %16llx", (unsigned long long)rng_load<uint64_t>(mt.st(), 4),
                (unsigned long long)rng_load<uint64_t>(mt.st(), 5));
  ASSERT_EQ(h.sink.plain().size(), 3u);
  EXPECT_EQ(h.sink.plain()[1], want);
  // After one draw the MH3 listing shows that draw.
  Method mh(rng_register_mh3);
  mh.d.seed64(mh.st(), 1);
  const uint64_t y = mh.d.next64(mh.st());
  h.sink.lines.clear();
  mh.d.printState64(mh.st(), 1);
  std::snprintf(want, sizeof want, "     0: %16llx", (unsigned long long)y);
  // One word is the whole MH3 state, so the listing must end without the closing line.
  EXPECT_EQ(h.sink.plain(), std::vector<std::string>{want});
  h.sink.lines.clear();
  mh.d.printState32(mh.st(), 2);  // low half first
  std::snprintf(want, sizeof want, "     0: %8x    1: %8x", (unsigned)y, (unsigned)(y >> 32));
  EXPECT_EQ(h.sink.plain(), std::vector<std::string>{want});
}

// ------------------------------------------------------------ seeds and conversions

TEST(RngMethods, DoubleConversions) {
  struct Case {
    double v;
    uint64_t want;
  } cases[] = {
      {std::nan(""), 0},        {INFINITY, kAll},           {-INFINITY, 1ull << 63}, {0x1p64, kAll},
      {0x1p63, 1ull << 63},     {0x1p63 + 2048, (1ull << 63) + 2048},              {-1.0, kAll},
      {-5.5, kAll - 4},         {-0x1p63, 1ull << 63},      {-0x1p64, 1ull << 63},   {0.5, 0},
      {1e300, kAll},            {12345.9, 12345},
  };
  // Large values are held at the top of the range, while negative ones are cut towards zero and
  // wrap: -5.5 becomes -5 and then 2^64 - 5. Below -2^63 the result stays at 2^63, and a NaN gives
  // 0.
  for (const Case& c : cases) EXPECT_EQ(rng_double_to_u64(c.v), c.want) << c.v;
  EXPECT_EQ(rng_double_to_u32(-5.0), 0xFFFFFFFBu);
  // The 32-bit conversion wraps instead of stopping at the top: 2^32 + 5 gives 5.
  EXPECT_EQ(rng_double_to_u32(4294967301.0), 5u);
}

TEST(RngMethods, SeedFromDouble) {
  RngHost h;
  EXPECT_EQ(rng_seed_from_double(42.0, 4294967295u), 42.0);
  // A number with a fraction is spread over the range by its mantissa: 42.5 = 1.328125 * 32, so
  // 0.328125 is scaled by the limit less 2, and adding 1 keeps the seed above 0.
  EXPECT_EQ(rng_seed_from_double(42.5, 4294967295u), std::floor(0.328125 * 4294967293.0 + 1));
  // 2^40 is whole but above the limit, so it takes the same path; its mantissa is exactly 1, the
  // fraction 0, and the seed 1.
  EXPECT_EQ(rng_seed_from_double(0x1p40, 4294967295u), 1.0);
  EXPECT_EQ(rng_seed_from_double(-3.0, 4294967295u), 0.0);
  EXPECT_EQ(rng_seed_from_double(missingValue(), 4294967295u), 0.0);
  EXPECT_EQ(rng_seed_from_double(INFINITY, kAll), 1.0);
  // 2^63 lies within the 64-bit limit and is kept, although its mantissa also has no fraction.
  EXPECT_EQ(rng_seed_from_double(0x1p63, kAll), 0x1p63);
  EXPECT_TRUE(h.sink.lines.empty());
  // A limit below 2 cannot hold the reduced value: reported.
  EXPECT_EQ(rng_seed_from_double(7.5, 1), std::floor(0.875 * (double)(1ull - 2) + 1));
  EXPECT_EQ(h.sink.count(kRngMsgSeedReduced), 1);
}

TEST(RngMethods, DefaultSeeds) {
  struct Setting {
    const char* value;
    uint64_t seed64;
    uint32_t seed32;
  } settings[] = {
      {"12345", 12345, 12345}, {"-5", kAll - 4, 0xFFFFFFFBu}, {"1e30", kAll, 0xFFFFFFFFu},
      {"4294967296", 4294967296ull, 0 /* low half 0: not set */},
  };
  for (const Setting& s : settings) {
    // A fresh host for each setting, so that no value is carried over from the one before.
    RngHost h;
    h.set("qzbug.RNGSEED", s.value);
    EXPECT_EQ(rng_default_seed64(), s.seed64) << s.value;
    // When the low half is 0 the 32-bit seed comes from another source and cannot be predicted, so
    // only the 64-bit seed is checked.
    if (s.seed32) {
      EXPECT_EQ(rng_default_seed32(), s.seed32) << s.value;
    }
  }
  RngHost h;  // no setting, no RDRAND: the clock
  for (int i = 0; i < 3; ++i) {
    const uint32_t a = rng_default_seed32();
    EXPECT_GE(a, 1u);
    // The 32-bit default seed stays below 2^31 - 1, the modulus of RANUNI.
    EXPECT_LT(a, 0x7FFFFFFFu);
    const uint64_t b = rng_default_seed64();
    EXPECT_NE(b, 0u);
    // Up to 2^53 a whole number is exact as a double, so such a seed survives being passed as one.
    EXPECT_LE(b, 1ull << 53);
  }
  // Two calls in quick succession must still differ, or streams started together would run alike.
  EXPECT_NE(rng_clock_seed(), rng_clock_seed());
}

TEST(RngMethods, DefaultSeedIsNeverZero) {
  RngHost h;
  // A clock that never moves gives its own reading; 2^31 masks to 0.
  h.host.kernelTable().clockSeconds = [] { return 2147483648.0; };
  EXPECT_EQ(rng_clock_seed32(), 0x80000000u);
  // 0x80000000 with its top bit masked off is 0, which would mean no seed, so 1 is used in its
  // place.
  EXPECT_EQ(rng_default_seed32(), 1u);
  h.host.kernelTable().clockSeconds = [] { return 4294967295.0; };
  EXPECT_EQ(rng_default_seed32(), 1u);   // 0x7FFFFFFF after the mask
}

// ------------------------------------------------------------ mended faults

TEST(RngFaults, SubtractKeyWithoutKeyStillMoves) {
  RngHost h;
  for (const char* name : {"SUBKEY32", "SUBKEY64"}) {
    SCOPED_TRACE(name);
    // Seed 1000 makes the expected counters below easy to follow.
    StreamBox s(1000, name);   // key and substream 0
    rng_stream_init(s.get());
    std::vector<double> u;
    for (int i = 0; i < 5; ++i) u.push_back(s->uniform(s->state));
    // Neighbouring draws must differ: a counter with a step of 0 would return the same number for
    // ever.
    for (size_t i = 1; i < u.size(); ++i) EXPECT_NE(u[i], u[i - 1]);
    // Reseeded with key 3 it steps by 3; with key 0 again it keeps 3.
    s->key = 3;
    rng_stream_reseed(s.get());
    // From 1000 in steps of 3 come 997 and 994. The 32-bit method packs both into one 64-bit
    // output, the first in the upper half; the 64-bit method needs only the first.
    EXPECT_EQ(s->method->next64(s->state) , std::strcmp(name, "SUBKEY32") == 0 ? (997ull << 32 | 994) : 997ull);
    s->key = 0;
    rng_stream_reseed(s.get());
    // The reseed puts the counter back to 1000 and the step of 3 remains, giving 997 again. The
    // 64-bit method returns the upper half of its output, and for 997 that half is 0.
    EXPECT_EQ(s->method->next32(s->state), std::strcmp(name, "SUBKEY32") == 0 ? 997u : 0u);
  }
  // The top of the 64-bit range no longer holds the open form.
  StreamBox top(0, "SUBKEY64");
  top->seedValue = 0;
  // 2^64 - 1024 is the smallest 64-bit word that rounds up to 2^64 as a double, and so to 1.0 once
  // scaled; the first draw must still fall strictly between 0 and 1.
  top->seed = kAll - 1023;
  rng_stream_init(top.get());
  const double u = top->uniform(top->state);
  EXPECT_GT(u, 0.0);
  EXPECT_LT(u, 1.0);
  // Variate generators that reject draws get distinct values.
  StreamBox v(0x10, "SUBKEY32");
  rng_stream_init2(v.get());
  // The order in which the two draws are made is unspecified, which does no harm because only
  // their being different is tested.
  EXPECT_NE(v->uniform(v->state), v->uniform(v->state));
}

TEST(RngFaults, RanuniSeedsOnTheModulus) {
  RngHost h;
  // The modulus is 2^31 - 1 = 2147483647, and 4294967294 is twice that. Both leave the remainder
  // 0, a state that a multiplicative generator cannot leave, so they have to behave like seed 1.
  for (uint64_t seed : {2147483647ull, 4294967294ull}) {
    Method a(rng_register_ranuni), one(rng_register_ranuni);
    a.d.seed32(a.st(), (uint32_t)seed);
    one.d.seed32(one.st(), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a.d.uniformPreferred(a.st()), one.d.uniformPreferred(one.st())) << seed;
    Method b(rng_register_ranuni);
    // The double seed and the stream set-up reach the state by their own routes, so each is
    // checked for a draw above 0.
    b.d.seedDouble(b.st(), (double)seed);
    EXPECT_GT(b.d.uniformPreferred(b.st()), 0.0);
    StreamBox s(seed, "RANUNI");
    rng_stream_init(s.get());
    EXPECT_GT(s->uniform(s->state), 0.0);
    EXPECT_GT(s->uniform(s->state), 0.0);
  }
  // Seeds off the modulus keep their sequences: 2^31 is 1 beyond it.
  Method c(rng_register_ranuni), d(rng_register_ranuni);
  c.d.seed32(c.st(), 2147483648u);
  d.d.seed32(d.st(), 1);
  // 2^31 leaves the remainder 1 on the modulus, so it gives the sequence of seed 1 by plain
  // reduction.
  EXPECT_EQ(c.d.next32(c.st()), d.d.next32(d.st()));
}

TEST(RngFaults, TwisterFromAZeroTableDoesNotHang) {
  RngHost h;
  Method m(rng_register_mt1998), ref(rng_register_mt32);
  // The two halves of the seed are folded by exclusive or, and 5 with 5 gives 0.
  m.d.seed64(m.st(), 0x0000000500000005ull);   // seed word 0: the 1998 fill is all zeros
  ref.d.seed32(ref.st(), 5489);
  // A table of zeros would only ever produce zeros, so the expected draw is that of the 2002 fill
  // from seed 5489.
  EXPECT_EQ(m.d.next32(m.st()), ref.d.next32(ref.st()));
  Method z(rng_register_mthybrid);
  const uint8_t zeros[8] = {};
  // Mode 2 repeats the zeros over the whole table, so the same dead state is reached by way of
  // bytes, and the first draw must still be nonzero.
  z.d.seedBytes(z.st(), zeros, 8, 2);
  EXPECT_NE(z.d.next32(z.st()), 0u);
}

}  // namespace
