// The Newton step of SOLVE takes the usual case (every residual and
// derivative usable, a Jacobian equal to the one factored last) on a short
// path and every other case through the checks. These runs put one rare
// case at one observation of a few and check that it is reported there,
// while the other observations of the same run, solved on the short path
// before and after it, give the values a run without the rare case gives
// bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

struct SolveRun {
  e2e::Result r;
  e2e::Csv out;
};

SolveRun solveWith(const std::string& data, const std::string& body) {
  const std::string lib = e2e::tempLib({{"pts", data}});
  const std::string outLib = e2e::tempLib({});
  SolveRun s;
  s.r = e2e::run("model data=d.pts;\n" + body + "run;\n", "", "--lib d=" + lib + " --lib o=" + outLib);
  s.out = e2e::readCsv(outLib + "/SIM.csv");
  return s;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The data: x at five observations, z flags the observation with the rare
// case (0 elsewhere). Each observation starts from its data whatever the
// one before it gave: y1 at 0, y2 at x (its solution).
std::string data(int flagged) {
  std::string d = "x,z,y1,y2\n";
  const double xs[] = {0.5, 2.0, 0.25, 3.0, 1.5};
  for (int i = 0; i < 5; ++i) {
    const std::string x = std::to_string(xs[i]);
    d += x + "," + (i + 1 == flagged ? "1" : "0") + ",0," + x + "\n";
  }
  return d;
}

struct Case {
  const char* name;
  const char* equation;  // of y1; y2 = x always
  const char* message;   // reported at observation 3
  bool fails;            // observation 3 is not solved
};

TEST(SolveNewtonPaths, ARareCaseAtOneObservationLeavesTheOthersBitForBit) {
  const Case cases[] = {
      // A derivative of y1's equation by y2 far beyond the usable limit
      // where z is 1 (the residual is 0 there: y2 starts at its solution).
      {"derivative too large", "y1 = x + 1 + 1e160 * z * (y2 - x);\n", "beyond the limit", true},
      // A derivative that is not finite where z is 1 (the root of 0): the
      // step takes it as 0 and the observation is solved all the same.
      {"derivative not finite", "y1 = x + 1 + sqrt(y2 - x + 1 - z) - 1;\n", "is missing or not finite at observation 3",
       false},
  };
  for (const Case& c : cases) {
    const std::string body = std::string(" endogenous y1 y2;\n ") + c.equation + " y2 = x;\n solve y1 y2 / newton out=o.sim;\n";
    const SolveRun rare = solveWith(data(3), body);
    const SolveRun plain = solveWith(data(0), body);
    ASSERT_EQ(plain.r.status, 0) << c.name << "\n" << plain.r.out;
    EXPECT_EQ(rare.r.status, 1) << c.name << "\n" << rare.r.out;  // a warning either way
    EXPECT_NE(rare.r.out.find(c.message), std::string::npos) << c.name << "\n" << rare.r.out;
    EXPECT_EQ(plain.r.out.find(c.message), std::string::npos) << c.name << "\n" << plain.r.out;
    ASSERT_EQ(rare.out.rows.size(), 5u) << c.name;
    ASSERT_EQ(plain.out.rows.size(), 5u) << c.name;
    for (size_t r = 0; r < 5; ++r) {
      if (r == 2) {
        if (c.fails) EXPECT_TRUE(std::isnan(rare.out.num(r, "Y1"))) << c.name;
        else EXPECT_NEAR(rare.out.num(r, "Y1"), 0.25, 1e-9) << c.name;  // the root is 0 there
        continue;
      }
      for (const char* v : {"Y1", "Y2"})
        EXPECT_TRUE(sameBits(rare.out.num(r, v), plain.out.num(r, v)))
            << c.name << " row " << r << " " << v << ": " << rare.out.num(r, v) << " " << plain.out.num(r, v);
      EXPECT_NEAR(plain.out.num(r, "Y1"), plain.out.num(r, "Y2") + 1, 1e-9) << c.name << " row " << r;
    }
  }
}

}  // namespace
