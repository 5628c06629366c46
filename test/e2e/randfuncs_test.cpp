// The program functions RANUNI(seed) and RANNOR(seed) through the command:
// the first call with a seed argument starts a seed word from it, later
// calls continue that word; RANUNI is one step of x <- 397204094 x mod
// (2^31 - 1) and RANNOR the Box-Muller cosine deviate of two steps. The
// same program gives the same values on every run.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"
#include "test/e2e/tempdir_fixture.h"

namespace {

// The uniforms of the seed word `seed`, computed independently of the
// command (64-bit modular arithmetic).
std::vector<double> uniforms(uint64_t seed, size_t n) {
  std::vector<double> v;
  uint64_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 397204094u % 2147483647u;
    v.push_back((double)x / 2147483647.0);
  }
  return v;
}

std::vector<double> normals(uint64_t seed, size_t n) {
  const std::vector<double> u = uniforms(seed, 2 * n);
  std::vector<double> v;
  for (size_t i = 0; i < n; ++i)
    v.push_back(std::cos(6.283185307179586 * u[2 * i + 1]) * std::sqrt(-2.0 * std::log(u[2 * i])));
  return v;
}

class RandomFunctions : public e2e::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::ofstream f(root_ / "lib" / "d.csv");
    f << "x\n";
    for (int i = 1; i <= 8; ++i) f << i << "\n";
  }
  e2e::Result run(const std::string& program) {
    return e2e::run(program, "", "--lib d=" + (root_ / "lib").string());
  }
  e2e::Csv out() { return e2e::readCsv(root_ / "lib" / "O.csv"); }
};

TEST_F(RandomFunctions, SeededWordsGiveTheCongruentialSequenceOnEveryRun) {
  const std::string program =
      "model data=d.d;\n  endogenous u v w;\n  u = ranuni(123);\n  v = rannor(7);\n  w = ranuni(124);\n"
      "  solve u v w / single out=d.o;\nrun;\nquit;\n";
  const e2e::Result r = run(program);
  ASSERT_EQ(r.status, 0) << r.out;
  const e2e::Csv first = out();
  ASSERT_EQ(first.rows.size(), 8u) << r.out;
  // The program runs k >= 1 times at each observation (the one-pass
  // solution evaluates it once for each equation), one draw from each word
  // every time: row t of a variable holds draw o + k t of its sequence, for
  // one spacing k and an offset o below k.
  const std::vector<double> u = uniforms(123, 100), w = uniforms(124, 100);
  const std::vector<double> v = normals(7, 100);
  struct Col {
    const char* name;
    const std::vector<double>* seq;
  } cols[] = {{"U", &u}, {"V", &v}, {"W", &w}};
  size_t k = 0;
  for (const Col& c : cols) {
    SCOPED_TRACE(c.name);
    const std::vector<double>& q = *c.seq;
    size_t o = 0;
    while (o < 10 && q[o] != first.num(0, c.name)) ++o;
    ASSERT_LT(o, 10u) << "the first row is not among the first draws of its word";
    size_t j = o + 1;
    while (j < 20 && q[j] != first.num(1, c.name)) ++j;
    ASSERT_LT(j, 20u) << "the second row does not continue the word";
    if (!k) k = j - o;
    EXPECT_EQ(j - o, k) << "every word advances alike";
    EXPECT_LT(o, k);
    for (size_t t = 0; t < 8; ++t) EXPECT_EQ(first.num(t, c.name), q[o + k * t]) << t;
  }
  // A second run repeats every value.
  const e2e::Result again = run(program);
  ASSERT_EQ(again.status, 0) << again.out;
  const e2e::Csv second = out();
  ASSERT_EQ(second.rows.size(), first.rows.size());
  for (size_t t = 0; t < 8; ++t)
    for (const char* c : {"U", "V", "W"}) EXPECT_EQ(second.cell(t, c), first.cell(t, c)) << t << c;
}

TEST_F(RandomFunctions, ClockSeedsDrawProperUniformsAndAMissingSeedIsNoted) {
  const e2e::Result r =
      run("model data=d.d;\n  endogenous u m;\n  u = ranuni(0);\n  m = ranuni(.);\n"
          "  solve u m / single out=d.o;\nrun;\nquit;\n");
  const e2e::Csv o = out();
  ASSERT_EQ(o.rows.size(), 8u) << r.out;
  for (size_t t = 0; t < 8; ++t) {
    const double x = o.num(t, "U");
    EXPECT_TRUE(x > 0 && x < 1) << t << " " << x;
  }
  EXPECT_NE(o.num(0, "U"), o.num(1, "U"));
  EXPECT_NE(r.out.find("Invalid argument to function RANUNI"), std::string::npos) << r.out;
}

}  // namespace
