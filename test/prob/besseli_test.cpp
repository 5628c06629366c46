#include "tarvelix/prob/besseli.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test/prob/prob2_fixture.h"

namespace {
BesselIRecord rec(double nu, double x, int form) {
  BesselIRecord r{};
  r.nu = nu;
  r.x = x;
  r.form = form;
  return r;
}
}  // namespace

TEST(BesselI, LogMatchesReferenceOverAllBranches) {
  prob2::Worst w("bessel_i (error of log I)");
  auto rows = prob2::rowsOf("log_besseli");
  ASSERT_GE(rows.size(), 100u);
  for (const auto& row : rows) {
    BesselIRecord r = rec(row.a[0], row.a[1], 2);
    EXPECT_EQ(bessel_i(&r), 0) << row.a[0] << "," << row.a[1];
    // An error d in log I is a relative error d in I. The large-argument
    // sum stops at terms below 1e-12 of the sum; a log of size L carries
    // L times the rounding of a double.
    const double e = std::fabs(r.result - row.value);
    w.add(e, row);
    EXPECT_LE(e, 1e-12 + 4e-16 * std::fabs(row.value)) << "nu=" << row.a[0] << " x=" << row.a[1];
  }
}

TEST(BesselI, ZeroArgumentAndInvalidArguments) {
  BesselIRecord r = rec(0.0, 0.0, 0);
  EXPECT_EQ(bessel_i(&r), 0);
  EXPECT_EQ(r.result, 1.0);
  r = rec(0.5, 0.0, 2);
  EXPECT_EQ(bessel_i(&r), 0);
  EXPECT_EQ(r.result, -1.3407807929943e154);
  r = rec(0.5, 0.0, 0);
  EXPECT_EQ(bessel_i(&r), 0);
  EXPECT_EQ(r.result, 0.0);
  for (auto [nu, x] : {std::pair{-0.5, 1.0}, std::pair{1.0, -1.0}}) {
    r = rec(nu, x, 2);
    EXPECT_EQ(bessel_i(&r), 1);
    EXPECT_EQ(r.result, -1.7976931348623157e308);
    EXPECT_EQ(r.warn, 1);
  }
}

TEST(BesselI, BranchChoice) {
  BesselIRecord r = rec(2.0, 1.5, 2);
  bessel_i(&r);
  EXPECT_EQ(r.mu, 2.0);  // series at nu
  r = rec(0.3, 10.0, 2);
  bessel_i(&r);
  EXPECT_EQ(r.startOrder, 26);  // series at 0.3 + 27 and 0.3 + 26
  EXPECT_NEAR(r.mu, 26.3, 1e-12);
  r = rec(1.0, 14.0, 2);
  bessel_i(&r);
  EXPECT_EQ(r.startOrder, 35);  // Debye at 36 and 35
  EXPECT_EQ(r.mu, 35.0);
  r = rec(2.0, 50.0, 2);
  bessel_i(&r);
  EXPECT_EQ(r.logScaled, 1);  // Hankel
  EXPECT_NEAR(r.result, 47.08717221270812, 1e-12);
  r = rec(40.0, 20.0, 2);
  bessel_i(&r);
  EXPECT_EQ(r.logScaled, 0);
  EXPECT_EQ(r.mu, 40.0);
  EXPECT_EQ(r.startOrder, 0);
  r = rec(40.0, 10.0, 2);
  bessel_i(&r);
  EXPECT_EQ(r.mu, 40.0);
}

TEST(BesselI, FormsAndOverflow) {
  BesselIRecord r = rec(2.0, 50.0, 1);
  EXPECT_EQ(bessel_i(&r), 0);
  EXPECT_NEAR(r.result, std::exp(47.08717221270812 - 50.0), 2e-14 * r.result);
  r = rec(2.0, 50.0, 7);  // unknown form counts as the plain value
  EXPECT_EQ(bessel_i(&r), 0);
  EXPECT_NEAR(std::log(r.result), 47.08717221270812, 1e-12);
  r = rec(0.0, 800.0, 0);
  EXPECT_EQ(bessel_i(&r), 1);
  EXPECT_NEAR(r.result, 795.738911950745, 1e-11);  // the logarithm, since I_0(800) overflows
}
