/*
 * Checks the Sobol and Faure generators through their public calls: a state is created from a pool
 * or an allocator, and each draw then advances it by one point. Sobol output is compared with
 * stored reference files, Faure output with a reference computed here from exact binomials. Other
 * tests cover the direction-number table, the independence of states, the end of the sequence,
 * refused creations and normal errors built from the points. The fake host supplies the pools and
 * records messages and internal errors, so it comes before the states in each test that needs one.
 */
#include "tarvelix/montecarlo/quasi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tarvelix/prob/normal.h"
#include "test/montecarlo/joekuo_seam.h"
#include "test/support/fakehost.h"

namespace {

// Equals 2^30. The reference files hold integer numerators over it, and dividing such an integer
// by a power of two is exact in double, so the Sobol tests can compare with == instead of a
// tolerance.
constexpr double kTwo30 = 1073741824.0;

std::string dataPath(const char* name) { return std::string(TVX_SOURCE_DIR) + "/test/montecarlo/data/" + name; }

// A memory source other than a pool: calloc blocks freed with the source.
struct CallocSource : QuasiAllocator {
  std::vector<void*> blocks;
  // Flags of each request in call order, including requests that are then refused.
  std::vector<uint32_t> flags;
  long failAfter = -1;  // the next n allocations succeed, then all fail
  CallocSource() {
    // The callback receives the base pointer, and the cast back holds because the object it was
    // installed on is a CallocSource. With failAfter 3 the counter runs 3, 2, 1, 0 over three
    // successes, and the fourth request gets null. A value of -1 passes both tests and never
    // counts down.
    allocate = [](QuasiAllocator* self, size_t bytes, uint32_t f) -> void* {
      auto* s = static_cast<CallocSource*>(self);
      s->flags.push_back(f);
      if (s->failAfter == 0) return nullptr;
      if (s->failAfter > 0) --s->failAfter;
      void* p = std::calloc(1, bytes);
      s->blocks.push_back(p);
      return p;
    };
  }
  // States drawn from this source live in these blocks, so they must not be used once it is
  // destroyed.
  ~CallocSource() {
    for (void* p : blocks) std::free(p);
  }
};

// ------------------------------------------------------------ the table

TEST(SobolTable, TellingRecordsAndHashOfTheWholeTable) {
  // Records as the published set has them (its dimensions 2, 3, ..., 7 and 21201).
  struct Row {
    int k;
    std::vector<int32_t> sam;  // s, a, m_1 .. m_s
  };
  // Record 5, for example, has s = 4 and a = 4, then the four values 1, 3, 5, 13. The largest s
  // here, 18, fills all 20 fields.
  const std::vector<Row> rows = {
      {0, {1, 0, 1}},
      {1, {2, 1, 1, 3}},
      {2, {3, 1, 1, 3, 1}},
      {3, {3, 2, 1, 1, 1}},
      {4, {4, 1, 1, 1, 3, 3}},
      {5, {4, 4, 1, 3, 5, 13}},
      {21199, {18, 131059, 1, 1, 7, 11, 15, 7, 37, 239, 337, 245, 1557, 3681, 7357, 9639, 27367, 26869, 114603, 86317}},
  };
  for (const Row& r : rows) {
    const int32_t* rec = sobol_joekuo_record(r.k);
    ASSERT_NE(rec, nullptr) << r.k;
    for (size_t i = 0; i < r.sam.size(); ++i) EXPECT_EQ(rec[i], r.sam[i]) << "record " << r.k << " field " << i;
    // The fields after m_s must be zero, since the hash below runs over all 20 fields of a record.
    for (size_t i = r.sam.size(); i < 20; ++i) EXPECT_EQ(rec[i], 0) << "record " << r.k << " field " << i;
  }
  // Every record, through the hash the generator script took of the
  // published file (the unpacking computes its own).
  EXPECT_EQ(sobol_joekuo_hash(), kSobolRecordHash);
  // Valid indices run from 0 to kSobolMaxDim - 1; one step outside either end must give null.
  EXPECT_EQ(sobol_joekuo_record(-1), nullptr);
  EXPECT_EQ(sobol_joekuo_record(kSobolMaxDim), nullptr);
}

// ------------------------------------------------------------ Sobol points

TEST(Sobol, FirstThousandPointsOfEightCoordinatesEqualTheReference) {
  FakeHost host;
  HostPool* pool = host.newPool();
  SobolState* st = zsobolinit(8, pool, nullptr);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->dim, 8);
  EXPECT_EQ(st->scale, 1.0 / kTwo30);
  std::ifstream in(dataPath("sobol_ref_8x1000.txt"));
  ASSERT_TRUE(in) << "reference file missing";
  std::string line;
  int n = 0;
  double out[9];
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    out[8] = -7.0;  // beyond the point: never written
    // One draw per data line keeps the state in step with the file; comment lines and empty lines
    // draw nothing.
    ASSERT_EQ(zsobol(out, st), 0);
    for (int k = 0; k < 8; ++k) {
      long long v = -1;
      ls >> v;
      ASSERT_EQ(out[k], (double)v / kTwo30) << "point " << n << " coordinate " << k;
    }
    EXPECT_EQ(out[8], -7.0);
    ++n;
  }
  EXPECT_EQ(n, 1000);
  EXPECT_EQ(st->count, 1000u);
  EXPECT_TRUE(host.internalErrors.empty());
}

TEST(Sobol, HighDimensionsEqualTheReference) {
  // Direction numbers of coordinates up to the last, and points of 1000 and
  // 21200 coordinates (in 1000, past point 65535 where bit 16 first moves).
  std::ifstream in(dataPath("sobol_ref_high.txt"));
  ASSERT_TRUE(in) << "reference file missing";
  std::map<int, std::vector<uint32_t>> dirs;
  // The ordered maps matter: the loop below walks the point indices upwards, and a state can only
  // move forward.
  std::map<int, std::map<long, std::map<int, long>>> pts;  // d -> i -> k -> v
  std::string line, kind;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    ls >> kind;
    if (kind == "direction") {
      int k;
      ls >> k;
      std::vector<uint32_t> v(30);
      for (auto& x : v) ls >> x;
      dirs[k] = v;
    } else {
      int d, k;
      long i, v;
      ls >> d >> i >> k >> v;
      pts[d][i][k] = v;
    }
  }
  ASSERT_EQ(dirs.size(), 9u);
  ASSERT_EQ(pts.size(), 2u);
  FakeHost host;
  HostPool* pool = host.newPool();
  // The state of full dimension lets the direction numbers be read straight from its rows, which
  // are indexed by bit first and coordinate second.
  SobolState* big = zsobolinit(kSobolMaxDim, pool, nullptr);
  ASSERT_NE(big, nullptr);
  for (const auto& [k, v] : dirs)
    for (int b = 0; b < 30; ++b) EXPECT_EQ(big->rows[b][k], v[(size_t)b]) << "coordinate " << k << " bit " << b;
  for (const auto& [d, byPoint] : pts) {
    SobolState* st = zsobolinit(d, pool, nullptr);
    ASSERT_NE(st, nullptr);
    std::vector<double> out((size_t)d);
    long next = 0;
    int compared = 0;
    for (const auto& [i, byCoord] : byPoint) {
      // Here next counts the points drawn so far, so the loop ends with point i in out. For i = 0
      // it draws once; if i = 5 follows, it draws five more.
      while (next <= i) {
        ASSERT_EQ(zsobol(out.data(), st), 0);
        ++next;
      }
      for (const auto& [k, v] : byCoord) {
        EXPECT_EQ(out[(size_t)k], (double)v / kTwo30) << "d " << d << " point " << i << " coordinate " << k;
        ++compared;
      }
    }
    // Guards against passing on a file with too few entries, where the loops above would compare
    // little or nothing.
    EXPECT_GT(compared, 20) << d;
  }
}

TEST(Sobol, TwoStatesGiveTheSameSequenceIndependently) {
  FakeHost host;
  HostPool* pool = host.newPool();
  CallocSource src;
  SobolState* a = zsobolinit(5, pool, nullptr);
  ASSERT_NE(a, nullptr);
  // A long run of one state first: nothing it does shows in the other.
  double skip[5];
  for (int i = 0; i < 300; ++i) ASSERT_EQ(zsobol(skip, a), 0);
  SobolState* b = zsobolinit(5, nullptr, &src);  // from the allocator
  SobolState* c = zsobolinit(5, pool, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  // Creating a Sobol state takes a single block from the allocator, unlike the Faure state.
  ASSERT_EQ(src.flags.size(), 1u);
  EXPECT_EQ(src.flags[0], 0x80000000u);
  double pb[5], pc[5];
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(zsobol(pb, b), 0);
    // State a moves between the draws of b and c on every third round, so a counter or point
    // shared between states would make the two differ.
    if (i % 3 == 0) {
      ASSERT_EQ(zsobol(skip, a), 0);  // interleaved draws of a third state
    }
    ASSERT_EQ(zsobol(pc, c), 0);
    for (int k = 0; k < 5; ++k) ASSERT_EQ(pb[k], pc[k]) << i << " " << k;
    if (i == 0) {
      // The sequence does not return the origin: its first point is 1/2 in each coordinate, which
      // keeps a later probit of it finite.
      for (int k = 0; k < 5; ++k) EXPECT_EQ(pb[k], 0.5);
    }
  }
}

TEST(Sobol, UsedUpSequenceFailsWithoutChangingTheState) {
  FakeHost host;
  SobolState* st = zsobolinit(3, host.newPool(), nullptr);
  ASSERT_NE(st, nullptr);
  double out[3] = {-1, -1, -1};
  // The last point of the sequence (count 2^30 - 2) is drawn; the next needs bit 30.
  st->count = (1u << 30) - 2;
  ASSERT_EQ(zsobol(out, st), 0);
  EXPECT_TRUE(host.internalErrors.empty());
  const uint32_t x0 = st->x[0];
  ASSERT_EQ(st->count, (1u << 30) - 1);
  const double before = out[0];
  // A refused draw must leave the count, the x values and the caller's output as they were, so a
  // repeated call would fail the same way.
  EXPECT_EQ(zsobol(out, st), 1);
  ASSERT_EQ(host.internalErrors.size(), 1u);
  EXPECT_EQ(host.internalErrors[0], "zsobol: MAXBIT too small");
  EXPECT_EQ(st->count, (1u << 30) - 1);
  EXPECT_EQ(st->x[0], x0);
  EXPECT_EQ(out[0], before);
}

// ------------------------------------------------------------ refusals

TEST(QuasiCreate, RefusalsAreReportedAndReturnNull) {
  struct Case {
    const char* what;
    char gen;           // 's' Sobol, 'f' Faure
    int32_t d;
    int memory;         // 0 none, 1 pool, 2 allocator
    long failAfter;     // allocations allowed before failures; -1 none fail
    bool created;
    // A refusal reports through one channel, either a numbered message or an internal error text;
    // rows that create a state leave both empty.
    int message;        // (235, n) expected, 0 none
    const char* internal;
  };
  // A dimension of 0 is accepted while a negative one is an internal error. The last row lets
  // three allocations through, so the failure falls on the fourth, after some memory was already
  // granted.
  const std::vector<Case> cases = {
      {"Sobol at the limit", 's', 21200, 1, -1, true, 0, nullptr},
      {"Sobol past the limit", 's', 21201, 1, -1, false, 2610, nullptr},
      {"Sobol far past the limit", 's', 2000000000, 2, -1, false, 2610, nullptr},
      {"Sobol of no coordinates", 's', 0, 1, -1, true, 0, nullptr},
      {"Sobol negative", 's', -1, 1, -1, false, 0, "zsobolinit: negative dimension"},
      {"Sobol without memory", 's', 4, 0, -1, false, 0, "zsobolinit: no memory source"},
      {"Sobol pool out of memory", 's', 4, 1, 0, false, 125, nullptr},
      {"Sobol allocator out of memory", 's', 4, 2, 0, false, 125, nullptr},
      {"Faure large", 'f', 50000, 1, -1, true, 0, nullptr},
      {"Faure negative", 'f', -3, 2, -1, false, 0, "zfaureinit: negative dimension"},
      {"Faure without memory", 'f', 4, 0, -1, false, 0, "zfaureinit: no memory source"},
      {"Faure record out of memory", 'f', 4, 1, 0, false, 125, nullptr},
      {"Faure arrays out of memory", 'f', 4, 2, 3, false, 125, nullptr},
  };
  for (const Case& c : cases) {
    FakeHost host;
    // With memory 0 both pointers stay null, which is the case of no memory source.
    HostPool* pool = c.memory == 1 ? host.newPool() : nullptr;
    CallocSource src;
    QuasiAllocator* alloc = c.memory == 2 ? &src : nullptr;
    if (c.failAfter >= 0) {
      // The pool already exists at this point, so the limit counts just the allocations made after
      // its creation.
      if (c.memory == 1) host.failAllocationsAfter(c.failAfter);
      src.failAfter = c.failAfter;
    }
    void* st = c.gen == 's' ? (void*)zsobolinit(c.d, pool, alloc) : (void*)zfaureinit(c.d, pool, alloc);
    EXPECT_EQ(st != nullptr, c.created) << c.what;
    if (c.message) {
      // Comparing the whole list also catches a second message that should not be there.
      ASSERT_EQ(host.numbers(), std::vector<int>{c.message}) << c.what;
      if (c.message == 2610) {
        // The message carries the dimension asked for, then the limit.
        EXPECT_EQ(host.messages[0].args, (std::vector<std::string>{std::to_string(c.d), "21200"})) << c.what;
      }
    } else {
      EXPECT_TRUE(host.numbers().empty()) << c.what;
    }
    if (c.internal) {
      ASSERT_EQ(host.internalErrors.size(), 1u) << c.what;
      EXPECT_EQ(host.internalErrors[0], c.internal) << c.what;
    } else {
      EXPECT_TRUE(host.internalErrors.empty()) << c.what;
    }
  }
}

TEST(QuasiCreate, TheDimensionMessageHelperNamesDimensionAndLimit) {
  FakeHost host;
  zsobol_report_dimension(30000);
  ASSERT_EQ(host.numbers(), std::vector<int>{2610});
  EXPECT_EQ(host.messages[0].args, (std::vector<std::string>{"30000", "21200"}));
}

// ------------------------------------------------------------ Faure

// Independent reference of one Faure point: the digits of the index in base
// p (nd of them), then coordinate j applies the transpose of the Pascal
// matrix, entries C(c, k) mod p from exact binomials, j times.
std::vector<long double> faureReference(uint64_t index, uint32_t p, int nd, int d) {
  std::vector<uint64_t> digit((size_t)nd);
  for (int k = 0; k < nd; ++k) {
    digit[(size_t)k] = index % p;
    index /= p;
  }
  auto binom = [](int n, int k) {
    unsigned __int128 c = 1;
    // Each step multiplies before it divides, and the division leaves no remainder because the
    // running value is itself a binomial. C(5, 2) goes 1, then 1 * 4 / 1 = 4, then 4 * 5 / 2 = 10.
    for (int i = 1; i <= k; ++i) c = c * (unsigned)(n - k + i) / (unsigned)i;
    return c;
  };
  std::vector<long double> out;
  for (int j = 0; j < d; ++j) {
    long double v = 0, w = 1.0L / p;
    for (int k = 0; k < nd; ++k, w /= p) v += (long double)digit[(size_t)k] * w;
    out.push_back(v);
    std::vector<uint64_t> next((size_t)nd, 0);
    // For index 15 in base 2 the sums are 4, 6, 4, 1, which reduce to 0, 0, 0, 1, so coordinate 1
    // is 1/16 = 0.0625.
    for (int k = 0; k < nd; ++k) {
      unsigned __int128 s = 0;
      for (int c = k; c < nd; ++c) s += (binom(c, k) % p) * digit[(size_t)c];
      next[(size_t)k] = (uint64_t)(s % p);
    }
    digit = next;
  }
  return out;
}

TEST(Faure, BaseDigitsAndPointsEqualTheIndependentReference) {
  struct Case {
    int32_t d;
    uint32_t base;
    int digits;
    uint32_t start;
  };
  // In these rows the base is the smallest prime not below d, with 2 for d = 1. The start is the
  // base's fourth power less 2, such as 5^4 - 2 = 623; for 307 that power exceeds 32 bits and the
  // start is 2^32 - 3.
  const std::vector<Case> cases = {
      {1, 2, 63, 14}, {2, 2, 63, 14}, {3, 3, 39, 79}, {4, 5, 26, 623},
      {8, 11, 17, 14639}, {20, 23, 13, 279839}, {300, 307, 6, 4294967293u},
  };
  FakeHost host;
  HostPool* pool = host.newPool();
  for (const Case& c : cases) {
    FaureState* st = zfaureinit(c.d, pool, nullptr);
    ASSERT_NE(st, nullptr) << c.d;
    EXPECT_EQ(st->base, c.base) << c.d;
    EXPECT_EQ(st->digitCount, c.digits) << c.d;
    EXPECT_EQ(st->start, c.start) << c.d;
    EXPECT_EQ(st->dim, c.d);
    std::vector<double> out((size_t)c.d + 1);
    // Enough points to carry into the fifth digit in the small bases.
    const int npts = c.base <= 5 ? 700 : 150;
    for (int t = 0; t < npts; ++t) {
      out[(size_t)c.d] = -7.0;
      ASSERT_EQ(zfaurenext(out.data(), st), 0);
      EXPECT_EQ(out[(size_t)c.d], -7.0);
      // The first point has index start + 1. The sum must be 64-bit: with base 307 the third point
      // already has index 2^32, which would wrap to 0 in 32 bits.
      const auto ref = faureReference((uint64_t)c.start + 1 + (uint64_t)t, c.base, c.digits, c.d);
      for (int j = 0; j < c.d; ++j) {
        ASSERT_NEAR(out[(size_t)j], (double)ref[(size_t)j], 1e-15) << "d " << c.d << " point " << t << " coordinate " << j;
        // Both ends are excluded because probit is infinite at 0 and 1.
        ASSERT_GT(out[(size_t)j], 0.0);
        ASSERT_LT(out[(size_t)j], 1.0);
      }
    }
  }
  FaureState* two = zfaureinit(2, pool, nullptr);
  double first[2];
  zfaurenext(first, two);
  // The digits 1, 1, 1, 1 give 1/2 + 1/4 + 1/8 + 1/16.
  EXPECT_EQ(first[0], 0.9375);  // index 15 in base 2
}

TEST(Faure, TwoStatesGiveTheSameSequenceIndependently) {
  FakeHost host;
  CallocSource src;
  FaureState* a = zfaureinit(6, host.newPool(), nullptr);
  FaureState* b = zfaureinit(6, nullptr, &src);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The Faure state takes several blocks, and each request must carry the same flag.
  for (uint32_t f : src.flags) EXPECT_EQ(f, 0x80000000u);
  double pa[6], pb[6];
  for (int i = 0; i < 100; ++i) {
    zfaurenext(pa, a);
    zfaurenext(pb, b);
    for (int k = 0; k < 6; ++k) ASSERT_EQ(pa[k], pb[k]) << i << " " << k;
  }
}

// ------------------------------------------------------------ normal draws

// The errors that the SOLVE replicates draw from the points: e = L z with L
// the Cholesky factor of [[4, 1.2], [1.2, 1]] and z_i = probit(coordinate
// 2 (t - 1) + i) at observation t.
TEST(QuasiDraws, ErrorsOfTheFirstObservationFromEitherSequence) {
  // The factor works out as l11 = 2, l21 = 0.6 and l22 = sqrt(1 - 0.36) = 0.8.
  const double l11 = std::sqrt(4.0), l21 = 1.2 / l11, l22 = std::sqrt(1.0 - l21 * l21);
  FakeHost host;
  HostPool* pool = host.newPool();
  // Sobol: replicate 1 takes point 0 (the base: every error 0), replicate 2 point 1.
  SobolState* s = zsobolinit(4, pool, nullptr);
  ASSERT_NE(s, nullptr);
  double u[8];
  ASSERT_EQ(zsobol(u, s), 0);
  EXPECT_EQ(l11 * probit(u[0]), 0.0);
  EXPECT_EQ(l21 * probit(u[0]) + l22 * probit(u[1]), 0.0);
  ASSERT_EQ(zsobol(u, s), 0);
  // Point 1 has its first two coordinates at 0.25, where probit is about -0.67449; the errors are
  // 2 and 0.6 + 0.8 = 1.4 times that.
  EXPECT_NEAR(l11 * probit(u[0]), -1.34897950039216, 1e-13);
  EXPECT_NEAR(l21 * probit(u[0]) + l22 * probit(u[1]), -0.944285650274514, 1e-13);
  // Faure with 8 coordinates: base 11, replicate 1 takes index 14640.
  FaureState* f = zfaureinit(8, pool, nullptr);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(zfaurenext(u, f), 0);
  // Index 14640 is 11^4 - 1, four digits of 10, so the coordinate is 14640/14641 and the draw lies
  // far in the upper tail.
  EXPECT_NEAR(l11 * probit(u[0]), 7.62847991284781, 1e-12);
}

TEST(QuasiSpeed, TenThousandSobolPointsOfOneHundredCoordinates) {
  // Reports the time; the sum keeps the loop from being dropped and checks
  // the coordinates' mean, which is near 1/2 on a low-discrepancy set.
  FakeHost host;
  // Creation and drawing are timed separately. The times are printed or recorded but not checked,
  // so a slow machine does not fail the test.
  const auto c0 = std::chrono::steady_clock::now();
  SobolState* st = zsobolinit(100, host.newPool(), nullptr);
  const auto c1 = std::chrono::steady_clock::now();
  ASSERT_NE(st, nullptr);
  std::printf("Sobol state (direction numbers of every coordinate): %.3f ms\n",
              std::chrono::duration<double, std::milli>(c1 - c0).count());
  std::vector<double> out(100);
  double sum = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(zsobol(out.data(), st), 0);
    for (double v : out) sum += v;
  }
  const auto t1 = std::chrono::steady_clock::now();
  // The divisor 1e6 is 10000 points times 100 coordinates.
  EXPECT_NEAR(sum / 1e6, 0.5, 1e-3);
  RecordProperty("microseconds", (int)std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
  std::printf("10000 Sobol points of 100 coordinates: %.3f ms\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count());
}

}  // namespace
