// Random streams, method selection and the procedure's streams.
#include <cmath>

#include "test/rng/rng_support.h"

using namespace rngtest;

namespace {

constexpr uint32_t kFmix32Of1 = 0x514E28B7u;                  // the 32-bit finaliser of 1
constexpr uint64_t kFmix64Of1 = 12994781566227106604ull;      // the first MH3 output from 1

// Compared as std::string, so EXPECT_EQ checks the characters of the name and not its address.
std::string methodOf(const RngStream& s) { return s.method->shortName; }

TEST(RngStream, NullStream) {
  EXPECT_EQ(rng_stream_init(nullptr), kRngNullStream);
  EXPECT_EQ(rng_stream_init2(nullptr), kRngNullStream);
  EXPECT_EQ(rng_stream_reseed(nullptr), kRngNullStream);
}

TEST(RngStream, DefaultSeedFollowsTheMethodWidth) {
  RngHost h;
  // The 32-bit default keeps the setting's low half unmasked and is sign-extended.
  h.set("qzbug.RNGSEED", "4294967295");
  // 4294967295 is 0xFFFFFFFF. Read as a signed 32-bit number it is -1, which widens to ~0 for
  // MTHYBRID and RANUNI. XOR64 and MT64 take the setting as a 64-bit number and keep 4294967295.
  struct Case {
    const char* method;
    uint64_t seed;
  } cases[] = {{"MTHYBRID", ~0ull}, {"RANUNI", ~0ull}, {"XOR64", 4294967295ull}, {"MT64", 4294967295ull}};
  for (const Case& c : cases) {
    // Seed 0 stands for "not given", which is what lets the qzbug.RNGSEED setting in.
    StreamBox s(0, c.method);
    EXPECT_EQ(rng_stream_init(s.get()), 0u) << c.method;
    EXPECT_EQ(s->seed, c.seed) << c.method;
    EXPECT_EQ(s->seedEcho, c.seed);
    s->seed = 0;  // a later initialisation takes the default again
    rng_stream_init(s.get());
    EXPECT_EQ(s->seed, c.seed) << c.method;
  }
}

TEST(RngStream, SecondInitialisationSelectsNothing) {
  RngHost h;
  h.set("OSENV.QOR_RNG_MESSAGES", "ALL");
  StreamBox s(7, "xor64");
  EXPECT_EQ(rng_stream_init(s.get()), 0u);
  EXPECT_EQ(methodOf(s.s), "XOR64");
  // This compares addresses, not text: after the selection the request points at the chosen
  // method's own short name and no longer at "xor64".
  EXPECT_EQ(s->methodRequest, s->method->shortName);
  EXPECT_EQ(h.sink.count(kRngMsgRegistered), 1);
  ASSERT_EQ(h.sink.count(kRngMsgSelectedSeed), 1);
  // back() is the newest line, so the selection note must also be the last thing the
  // initialisation wrote.
  EXPECT_NE(h.sink.lines.back().text.find("64-bit XORSHIFT64* is used with the seed 7 (0x7)"), std::string::npos);
  // With the request unchanged, a repeated initialisation registers nothing and writes no second
  // note, so both counts stay at 1.
  rng_stream_init(s.get());
  EXPECT_EQ(h.sink.count(kRngMsgRegistered), 1);
  EXPECT_EQ(h.sink.count(kRngMsgSelectedSeed), 1);
  EXPECT_EQ(s->status, 0u);
  // A new request selects again, and notes again.
  s->methodRequest = "RANUNI";
  rng_stream_init(s.get());
  EXPECT_EQ(methodOf(s.s), "RANUNI");
  EXPECT_EQ(h.sink.count(kRngMsgSelectedSeed), 2);
  EXPECT_NE(h.sink.lines.back().text.find("method RANUNI is used"), std::string::npos);  // no description: the name
}

TEST(RngStream, MethodNamedInUtf16) {
  RngHost h;
  StreamBox s(9);
  s->methodRequest = u"  pcg32i ";
  // The request carries no type of its own; this flag says that it points at UTF-16 text. Blanks
  // around the name and lower case are accepted as in 8-bit names.
  s->flags = RNG_STREAM_WIDE_NAME;
  EXPECT_EQ(rng_stream_init(s.get()), 0u);
  EXPECT_EQ(methodOf(s.s), "PCG32I");
  // Initialisation adds its two marks to the flags and leaves the caller's wide-name flag set.
  EXPECT_EQ(s->flags, RNG_STREAM_WIDE_NAME | RNG_STREAM_NAMED | RNG_STREAM_NOTED);
  EXPECT_EQ(s->stateBytes, 8u);
  EXPECT_EQ(std::u16string((const char16_t*)s->methodName), u"PCG32I");
}

TEST(RngStream, SeedGivenAsANumber) {
  RngHost h;
  h.set("OSENV.QOR_RNG_MESSAGES", "WARN");
  StreamBox a(0, "XOR64");
  // A whole number in seedValue becomes the seed unchanged and gives no warning.
  a->seedValue = 12345.0;
  rng_stream_init(a.get());
  EXPECT_EQ(a->seed, 12345u);
  EXPECT_EQ(h.sink.count(kRngMsgSeedChanged), 0);

  StreamBox b(0, "XOR64");
  b->seedValue = 42.5;
  rng_stream_init(b.get());
  // A number with a fraction is turned into a seed from its binary fraction: 42.5 is 1.328125 *
  // 2^5, so 0.328125 is scaled by 2^53 - 2 and 1 is added, giving 2955487255461888. The seed is
  // then not what was asked for, hence the warning.
  EXPECT_EQ(b->seed, (uint64_t)std::floor(0.328125 * 9007199254740990.0 + 1));
  EXPECT_EQ(h.sink.count(kRngMsgSeedChanged), 1);

  StreamBox m(0, "MT32");
  // A missing value counts as no seed: seedValue is reset to 0 and the default setting, 99, is
  // used.
  m->seedValue = missingValue();
  h.set("qzbug.RNGSEED", "99");
  rng_stream_init(m.get());
  EXPECT_EQ(m->seedValue, 0.0);
  EXPECT_EQ(m->seed, 99u);
}

TEST(RngStream, SeedOfAMethodThatTakesNone) {
  RngHost h;
  h.set("OSENV.QOR_RNG_MESSAGES", "WARN");
  h.host.sysInfo.features = kCpuRdrand;  // selection only: nothing is drawn
  StreamBox s(77, "RDRAND");
  // The status is a notice here, not a failure: the method is still selected and the caller's seed
  // stays in the record.
  EXPECT_EQ(rng_stream_init(s.get()), kRngSeedIgnored);
  EXPECT_EQ(methodOf(s.s), "RDRAND");
  EXPECT_EQ(s->seed, 77u);
  EXPECT_EQ(s->stateBytes, 0u);
  ASSERT_EQ(h.sink.count(kRngMsgSeedIgnored), 1);
  EXPECT_NE(h.sink.lines.back().text.find("The seed 77 is ignored: the random-number method RDRAND"), std::string::npos);
  s->substream = 3;
  // Both the seed and the substream are now unwanted. Each gets its message, but the status has
  // room for one code and keeps the seed's.
  EXPECT_EQ(rng_stream_init(s.get()), kRngSeedIgnored);  // the first code recorded wins
  EXPECT_EQ(h.sink.count(kRngMsgSubstreamIgnored), 1);
}

TEST(RngStream, SubstreamValues) {
  RngHost h;
  h.set("OSENV.QOR_RNG_MESSAGES", "WARN");
  struct Case {
    const char* method;
    double value;
    uint64_t substream;
    uint32_t status;
    // A message of 0 means that the case must stay silent.
    uint32_t message;
  } cases[] = {
      {"PCG32I", 2.5, 0, kRngSubstreamRange, kRngMsgSubstreamValue},
      {"PCG32I", -1, 0, kRngSubstreamRange, kRngMsgSubstreamValue},
      {"PCG32I", 2147483648.0, 0, kRngSubstreamRange, kRngMsgSubstreamValue},
      {"PCG32I", std::nan(""), 0, kRngSubstreamRange, kRngMsgSubstreamValue},
      {"PCG32I", 7, 0, 0, 0},
      {"MT64", 0, ~0ull, 0, 0},
      {"XOR64", 3, 0, kRngSubstreamIgnored, kRngMsgSubstreamIgnored},
      {"XOR64", 0, 4, kRngSubstreamIgnored, kRngMsgSubstreamIgnored},
      {"XOR64", missingValue(), 0, 0, 0},
  };
  // PCG32I refuses a fraction, a negative number, a NaN and 2147483648, which is 2^31 and so one
  // above the largest signed 32-bit value; 7 passes. XOR64 has no substreams and reports one given
  // in either field, while a missing value raises nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.value));
    // The sink is shared by the cases, so it is emptied to keep one case's messages out of the
    // next one's list.
    h.sink.lines.clear();
    StreamBox s(5, c.method);
    s->substreamValue = c.value;
    s->substream = c.substream;
    EXPECT_EQ(rng_stream_init(s.get()), c.status);
    EXPECT_EQ(s->substream, c.substream);  // a number given is only checked
    // The whole list is compared, so an additional or repeated message fails the case too.
    EXPECT_EQ(h.sink.codes(), c.message ? std::vector<uint32_t>{c.message} : std::vector<uint32_t>{});
  }
}

TEST(RngStream, CombinedSubstreamWordOfMethodsWithoutKey) {
  RngHost h;
  h.set("OSENV.QOR_RNG_MESSAGES", "ERROR");
  struct Case {
    const char* method;
    uint64_t substream, key;
    // A limit of 0 marks a case that must pass without a message; otherwise it is the number the
    // message has to quote.
    uint64_t limit;
    uint64_t k;   // the key word of the SUBKEY state after the reseed
    bool wide;
  } cases[] = {
      {"SUBKEY32", 1024, 5, 1023, 0x80000005u, false},
      {"SUBKEY32", 3, 5, 0, (3u << 21) | 5u, false},
      {"SUBKEY64", 1048576, 9, 1048575, (1048576ull << 43) | 9u, true},
      {"SUBKEY64", 2, 9, 0, (2ull << 43) | 9u, true},
  };
  // The key word packs the substream above the key, shifted by 21 bits in SUBKEY32 and by 43 in
  // SUBKEY64. Substream 3 with key 5 gives 3 * 2097152 + 5 = 6291461. Substream 1024 is one above
  // the limit, yet 1024 << 21 is 2^31 and still fits, so the word is 0x80000005 even though the
  // status reports the range.
  for (const Case& c : cases) {
    h.sink.lines.clear();
    StreamBox s(100, c.method);
    s->substream = c.substream;
    s->key = c.key;
    const uint32_t status = rng_stream_init(s.get());
    // The state must be read in the method's own word width, or index 1 would fall on different
    // bytes.
    const uint64_t k = c.wide ? rng_load<uint64_t>(s->state, 1) : rng_load<uint32_t>(s->state, 1);
    EXPECT_EQ(k, c.k) << c.method;
    if (c.limit) {
      EXPECT_EQ(status, kRngSubstreamRange);
      // This must be an ASSERT: back() on an empty vector is undefined, so the test has to stop
      // before it.
      ASSERT_GE(h.sink.lines.size(), 1u);
      EXPECT_NE(h.sink.lines.back().text.find("above the limit " + std::to_string(c.limit)), std::string::npos);
    } else {
      EXPECT_EQ(status, 0u);
      EXPECT_TRUE(h.sink.codes().empty());
    }
  }
}

TEST(RngStream, CachesAndUniformFunction) {
  RngHost h;
  for (const char* name : {"RANUNI", "MTHYBRID", "MT1998", "XOR64", "FRY2X32"}) {
    for (bool variate : {false, true}) {
      StreamBox s(11, name);
      // Stale values go in first, so the checks below prove that initialisation overwrites them
      // and does not just find a zeroed record.
      s->gammaCache[0] = s->binomialCache[0] = s->poissonCache[0] = 1.0;
      s->binomialN = 5, s->binomialWarned = 1, s->normalHeld = 1;
      variate ? rng_stream_init2(s.get()) : rng_stream_init(s.get());
      EXPECT_EQ(s->gammaCache[0], -3.141592653589793);
      EXPECT_EQ(s->binomialCache[0], -3.141592653589793);
      EXPECT_EQ(s->poissonCache[0], -3.141592653589793);
      EXPECT_EQ(s->binomialN, -2147483647);
      EXPECT_EQ(s->binomialWarned, 0);
      EXPECT_EQ(s->normalHeld, 0);
      EXPECT_EQ(s->ready, 1);
      EXPECT_EQ(s->magic, 123456789u);
      // rng_stream_init takes the method's preferred uniform function where it has one;
      // rng_stream_init2 takes the plain one regardless.
      const bool preferred = !variate && s->method->uniformPreferred;
      EXPECT_EQ(s->uniform, preferred ? s->method->uniformPreferred : s->method->uniform) << name;
      EXPECT_EQ(std::u16string((const char16_t*)s->methodName), std::u16string((const char16_t*)s->method->wideName));
    }
  }
  // RANUNI through either function gives the same values from a live state.
  StreamBox a(1, "RANUNI"), b(1, "RANUNI");
  rng_stream_init(a.get());
  rng_stream_init2(b.get());
  // Each stream advances its own state, so equal values in all five rounds show that the two
  // functions step alike.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a->uniform(a->state), b->uniform(b->state));
}

TEST(RngStream, SeedHash) {
  RngHost h;
  StreamBox wide(1, "MT64"), narrow(1, "MT32"), x(1, "XOR64");
  rng_stream_init(wide.get());
  rng_stream_init(narrow.get());
  rng_stream_init(x.get());
  // The 64-bit methods hash the seed with the 64-bit finaliser and keep its low half, 0x34C2CB2C
  // for seed 1; MT32 uses the 32-bit finaliser.
  EXPECT_EQ(wide->seedHash, (uint32_t)kFmix64Of1);
  EXPECT_EQ(x->seedHash, (uint32_t)kFmix64Of1);
  EXPECT_EQ(narrow->seedHash, kFmix32Of1);
}

// Key and substream are set as well as the seed, so a reseed that dropped either could not be
// relied on to return to the first value.
TEST(RngStream, ReseedRestartsTheSequence) {
  RngHost h;
  for (const char* name : {"MT64", "FRY4X64", "PCG64I", "XORGENS", "MTHYBRID"}) {
    StreamBox s(31, name);
    s->key = 4;
    s->substream = 2;
    rng_stream_init(s.get());
    const double first = s->uniform(s->state);
    // Moves the state a second step on, so the reseed has to undo more than one draw.
    s->uniform(s->state);
    rng_stream_reseed(s.get());
    EXPECT_EQ(s->uniform(s->state), first) << name;
  }
}

// ------------------------------------------------------------ selection

TEST(RngSelect, NamesAndAliases) {
  RngHost h;
  // Without this bit the RDRAND aliases below would fall back to MTHYBRID.
  h.host.sysInfo.features = kCpuRdrand;  // selection only
  struct Case {
    const char* name;
    const char* method;
    uint32_t status;
  } cases[] = {
      {"  xor64  ", "XOR64", 0},     {"mt", "MT64", 0},           {"Mt2002", "MT32", 0},
      {"MT32", "MT32", 0},           {"THREEFRY", "FRY4X64", 0},  {"tf", "FRY4X64", 0},
      {"TF2", "FRY2X64", 0},         {"threefry2x32", "FRY2X32", 0}, {"TRNG", "RDRAND", 0},
      {"hardware", "RDRAND", 0},     {"PCG", "PCG64I", 0},        {"pcg32i", "PCG32I", 0},
      {"MH3", "MH3", 0},             {"subkey64", "SUBKEY64", 0}, {"xorgens", "XORGENS", 0},
      {"XOR64X", "MTHYBRID", kRngUnknownMethod},   {"Q", "MTHYBRID", kRngUnknownMethod},
      {"XOR4096XXXXXXXXX", "MTHYBRID", kRngUnknownMethod},  // 16 characters
      {"MT1998", "MT1998", 0},       {"ranuni", "RANUNI", 0},
  };
  // Names match whatever their case and surrounding blanks. An unknown name still fills the
  // descriptor, with MTHYBRID, so the caller has a usable method along with the error status.
  for (const Case& c : cases) {
    RngMethodDesc d;
    EXPECT_EQ(rng_select_method(c.name, -1, &d, 0), c.status) << c.name;
    EXPECT_STREQ(d.shortName, c.method) << c.name;
  }
  // UTF-16 names, and a counted 8-bit name.
  RngMethodDesc d;
  EXPECT_EQ(rng_select_method(u" tf4 ", -1, &d, RNG_STREAM_WIDE_NAME), 0u);
  EXPECT_STREQ(d.shortName, "FRY4X64");
  // A length of -1 means the name ends at its terminator; a count of 4 cuts "MT64xyz" to "MT64".
  EXPECT_EQ(rng_select_method("MT64xyz", 4, &d, 0), 0u);
  EXPECT_STREQ(d.shortName, "MT64");
  // With no descriptor to fill, the call returns 0 without reporting the name, whereas the unknown
  // "Q" above gets an error.
  EXPECT_EQ(rng_select_method("x", 1, nullptr, 0), 0u);
}

TEST(RngSelect, DefaultMethodSetting) {
  RngHost h;
  struct Case {
    const char* setting;   // null: not set
    const char* method;
    uint32_t status;
  } cases[] = {
      {nullptr, "MTHYBRID", 0}, {"pcg", "PCG64I", 0}, {"pcg ", "MTHYBRID", kRngUnknownMethod},
      {" pcg", "MTHYBRID", kRngUnknownMethod}, {"XOR128", "XOR128", 0}, {"", "MTHYBRID", 0},
  };
  // The setting ignores case but, unlike a name passed in, is not trimmed: "pcg" works while "pcg
  // " and " pcg" are unknown. An empty setting counts as unset.
  for (const Case& c : cases) {
    if (c.setting)
      h.set("OSENV.QOR_RNG_METHOD", c.setting);
    else
      h.host.nameValues.erase("OSENV.QOR_RNG_METHOD");
    // A null, blank or empty name each means that no method was asked for, which sends the choice
    // to the setting.
    for (const char* name : {(const char*)nullptr, "   ", ""}) {
      RngMethodDesc d;
      EXPECT_EQ(rng_select_method(name, -1, &d, 0), c.status) << (c.setting ? c.setting : "unset");
      EXPECT_STREQ(d.shortName, c.method);
    }
  }
}

TEST(RngSelect, HardwareSourceMissing) {
  RngHost h;  // the processor record has no RDRAND
  for (const char* name : {"RDRAND", "HARD", "TRNG"}) {
    RngMethodDesc d;
    EXPECT_EQ(rng_select_method(name, -1, &d, 0), kRngNoRdrand);
    EXPECT_STREQ(d.shortName, "MTHYBRID");
  }
  // The missing processor feature affects the hardware names and leaves software methods alone.
  for (const char* name : {"XORGENS", "RANUNI"}) {
    RngMethodDesc d;
    EXPECT_EQ(rng_select_method(name, -1, &d, 0), 0u);
    EXPECT_STREQ(d.shortName, name);
  }
  StreamBox s(3, "RDRAND");
  EXPECT_EQ(rng_stream_init(s.get()), kRngNoRdrand);
  EXPECT_EQ(methodOf(s.s), "MTHYBRID");
  // Despite the error status the stream is fully set up with the fallback method and can be drawn
  // from.
  EXPECT_GT(s->uniform(s->state), 0.0);
}

TEST(RngSelect, HardwareStreamsDiffer) {
  // Here numbers are really drawn, so the actual processor must have the instruction; the fake
  // host's feature bit satisfies the selection and no more.
  if (!__builtin_cpu_supports("rdrnd")) GTEST_SKIP() << "this processor has no RDRAND";
  RngHost h;
  h.host.sysInfo.features = kCpuRdrand;
  StreamBox a(5, "RDRAND"), b(5, "RDRAND");
  rng_stream_init(a.get());
  rng_stream_init(b.get());
  bool differ = false;
  for (int i = 0; i < 4; ++i) {
    const double u = a->uniform(a->state), v = b->uniform(b->state);
    EXPECT_TRUE(u > 0 && u < 1 && v > 0 && v < 1);
    // One differing pair in four is enough, so a chance match does not fail the test. The equal
    // seeds have no effect on a hardware source.
    differ |= u != v;
  }
  EXPECT_TRUE(differ);
}

// ------------------------------------------------------------ procedure streams

std::string field20(const std::string& s) { return std::string(20 - s.size(), ' ') + s; }

TEST(RngProc, SetupPublishesSeedAndHash) {
  RngHost h;
  RngStream* s = rng_proc_setup(15495);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(methodOf(*s), "MTHYBRID");
  EXPECT_EQ(s->seed, 15495u);
  // The seed is right-aligned in 20 columns: 15 blanks and 5 digits.
  EXPECT_EQ(h.host.sessionVars["SYSRANDOM"], "               15495");
  // The end value is the 32-bit hash of the seed, as MTHYBRID is among the methods with a 32-bit
  // seed.
  EXPECT_EQ(h.host.sessionVars["SYSRANEND"], field20(std::to_string(fmix32(15495))));
  const double u = s->uniform(s->state);
  EXPECT_TRUE(u > 0 && u < 1);

  // A 0 seed publishes the default seed that replaced it.
  h.set("qzbug.RNGSEED", "777");
  RngStream* d = rng_proc_setup(0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(h.host.sessionVars["SYSRANDOM"], field20("777"));
}

TEST(RngProc, InternalStreamsPublishNothing) {
  RngHost h;
  ASSERT_NE(rng_proc_setup(4321), nullptr);
  // A copy, not a reference, since the internal setups could otherwise change both sides of the
  // comparison.
  const auto before = h.host.sessionVars;
  // 15495 would be a valid seed to publish; what keeps it back is the internal setup call, not the
  // number.
  for (int64_t seed : {111239751LL, 15495LL}) {
    RngStream* s = rng_internal_setup(seed);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->seed, (uint64_t)seed);
  }
  EXPECT_EQ(h.host.sessionVars, before);
  EXPECT_EQ(h.host.sessionVars["SYSRANDOM"], field20("4321"));
}

TEST(RngProc, MethodWithoutSeedAndFailures) {
  RngHost h;
  h.host.sysInfo.features = kCpuRdrand;  // selection only
  h.set("OSENV.QOR_RNG_METHOD", "RDRAND");
  ASSERT_NE(rng_proc_setup(99), nullptr);
  // RDRAND takes no seed, so the word "none" is published in place of 99, padded to the same 20
  // columns.
  EXPECT_EQ(h.host.sessionVars["SYSRANDOM"], field20("none"));

  // Emptied first, so that anything published by the failing setup would show.
  h.host.sessionVars.clear();
  h.host.failAllocationsAfter(0);
  EXPECT_EQ(rng_proc_setup(99), nullptr);
  EXPECT_TRUE(h.host.sessionVars.empty());
}

TEST(RngProc, SeedResolve) {
  RngHost h;
  int32_t seed = 12345;
  rng_seed_resolve(&seed, 1);
  EXPECT_EQ(seed, 12345);
  // rng_seed_resolve publishes the plain digits, without the 20-column padding that rng_proc_setup
  // uses.
  EXPECT_EQ(h.host.sessionVars["SYSRANDOM"], "12345");
  for (int mode : {0, 1, 7}) {
    // Zero, negative numbers and 2147483647 are not accepted as seeds; each is replaced through
    // the pointer by one from 1 to 1000000000.
    for (int32_t bad : {0, -5, 2147483647}) {
      int32_t s = bad;
      rng_seed_resolve(&s, mode);
      EXPECT_GE(s, 1);
      EXPECT_LE(s, 1000000000);
      if (mode == 1) {
        // In mode 1 the published text must be the replacement, not the number passed in.
        EXPECT_EQ(h.host.sessionVars["SYSRANDOM"], std::to_string(s));
      }
    }
  }
  // The end of a run publishes the seed hash of its seed, as a stream does.
  h.host.sessionVars.erase("SYSRANDOM");
  // Mode 2 hashes the seed as it stands and replaces nothing, even 0 or -5. The cast takes -5 as
  // 4294967291 before hashing.
  for (int32_t end : {0, 15495, -5}) {
    int32_t s = end;
    rng_seed_resolve(&s, 2);
    EXPECT_EQ(s, end);
    EXPECT_EQ(h.host.sessionVars["SYSRANEND"], field20(std::to_string(fmix32((uint32_t)end))));
  }
  // count() is used because operator[] would insert the missing entry.
  EXPECT_EQ(h.host.sessionVars.count("SYSRANDOM"), 0u);
}

}  // namespace
