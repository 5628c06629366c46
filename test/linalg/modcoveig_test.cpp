#include "tarvelix/linalg/modcoveig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/symeig.h"
#include "test/support/fakehost.h"

namespace {

struct Repair {
  int32_t rc;
  int32_t k;
  double out;
  std::vector<double> A;
};

Repair repair(std::vector<double> A, int n, int32_t k, int32_t mode) {
  Repair r{0, k, -1.0, {}};
  r.rc = modcoveig_analyse(n, &r.k, A.data(), mode, &r.out);
  r.A = A;
  return r;
}

void expectNear(const std::vector<double>& a, const std::vector<double>& b, double tol) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tol) << "element " << i;
}

// Smallest eigenvalue of a packed matrix.
double minEigen(std::vector<double> A, int n) {
  std::vector<double> w(n), W(9 * n);
  EXPECT_LE(symeig_packed(n, A.data(), w.data(), 0, nullptr, W.data()), 0);
  return w[n - 1];
}

TEST(CovRepair, ClipAndTruncateTheTwoByTwoCase) {
  FakeHost host;
  // Variances 4 and 1, covariance 3: correlation 1.5, eigenvalues 2.5 and -0.5.
  struct Case {
    int32_t mode, kin, kout;
  } cases[] = {{3, 2, 1}, {1, 2, 2}, {1, 1, 1}, {0, 2, 1}, {7, 2, 1}};
  for (const Case& c : cases) {
    auto r = repair({4, 3, 1}, 2, c.kin, c.mode);
    ASSERT_EQ(r.rc, 0) << c.mode;
    expectNear(r.A, {4, 2, 1}, 1e-14);
    EXPECT_NEAR(r.out, 0.4, 1e-14);
    EXPECT_EQ(r.k, c.kout) << c.mode;
  }
}

TEST(CovRepair, PositiveDefiniteMatrixIsKept) {
  FakeHost host;
  const std::vector<double> A{4, 1, 3, 0.5, -1, 2};
  for (int32_t mode : {1, 3}) {
    auto r = repair(A, 3, 0, mode);
    ASSERT_EQ(r.rc, 0);
    expectNear(r.A, A, 1e-13);
    EXPECT_LT(r.out, 1e-12);
    if (mode == 3) {
      EXPECT_EQ(r.k, 3);
    }
  }
}

TEST(CovRepair, ClippingUsesEveryVectorWhateverK) {
  FakeHost host;
  // An indefinite 4 x 4 covariance: asking for fewer vectors must not change
  // the rebuild (it used to read vectors never computed).
  const std::vector<double> A{2, 1.9, 3, -1.5, 2.5, 2, 0.3, -0.2, 1.9, 1};
  auto full = repair(A, 4, 4, 1);
  ASSERT_EQ(full.rc, 0);
  for (int32_t k : {0, 1, 2}) {
    auto r = repair(A, 4, k, 1);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.A, full.A) << k;
  }
  // Variances kept, the result positive semidefinite.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(full.A[packed_index(i, i)], A[packed_index(i, i)], 1e-13);
  EXPECT_GT(minEigen(full.A, 4), -1e-12);
  EXPECT_LT(minEigen(A, 4), -0.1);
}

TEST(CovRepair, TruncationStartRankIsClamped) {
  FakeHost host;
  const std::vector<double> A{2, 1.9, 3, -1.5, 2.5, 2, 0.3, -0.2, 1.9, 1};
  auto ref = repair(A, 4, 4, 3);
  ASSERT_EQ(ref.rc, 0);
  for (int32_t k : {-5, 0, 9}) {
    auto r = repair(A, 4, k, 3);
    ASSERT_EQ(r.rc, 0) << k;
    EXPECT_EQ(r.k, ref.k);
    expectNear(r.A, ref.A, 1e-14);
  }
  EXPECT_GT(minEigen(ref.A, 4), -1e-12);
}

TEST(CovRepair, ZeroVarianceVariable) {
  FakeHost host;
  // Variable 1 has variance 0 (its covariances are 0 too).
  const std::vector<double> A{1, 0, 0, 2, 0, 1};  // correlation 2 between 0 and 2
  for (int32_t mode : {1, 3}) {
    auto r = repair(A, 3, 3, mode);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.A[packed_index(1, 0)], 0.0);
    EXPECT_EQ(r.A[packed_index(1, 1)], 0.0);
    EXPECT_EQ(r.A[packed_index(2, 1)], 0.0);
    EXPECT_NEAR(r.A[packed_index(2, 0)], 1.0, 1e-14);
  }
  // Mode 2: with delta > 0 the zero variance gets scale factor 0.
  auto r2 = repair(A, 3, 3, 2);
  ASSERT_EQ(r2.rc, 0);
  EXPECT_EQ(r2.A[packed_index(1, 0)], 0.0);
  EXPECT_EQ(r2.A[packed_index(1, 1)], 0.0);
}

TEST(CovRepair, ShiftMode) {
  FakeHost host;
  // Variances 1, covariance 2: eigenvalues 3 and -1, delta about 1.
  auto r = repair({1, 2, 1}, 2, 2, 2);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.A[0], 1.0);
  EXPECT_EQ(r.A[2], 1.0);
  EXPECT_NEAR(r.A[1], 1.0, 1e-5);
  EXPECT_NEAR(r.out, 2.0 / 3.0, 1e-5);  // 2 -> 1 relative to their mean 1.5

  // Zero diagonal and zero shift: 0/0 must not leak a NaN into the matrix.
  auto z = repair({0, 0, 0}, 2, 2, 2);
  ASSERT_EQ(z.rc, 0);
  for (double v : z.A) EXPECT_EQ(v, 0.0);
}

TEST(CovRepair, AllocationFailureLeavesMatrixAlone) {
  for (int32_t mode : {1, 2, 3}) {
    for (long after : {0L, 1L, 2L}) {
      FakeHost host;
      host.failAllocationsAfter(after);
      auto r = repair({4, 3, 1}, 2, 2, mode);
      EXPECT_EQ(r.rc, 1) << mode << " " << after;
      EXPECT_EQ(r.A, (std::vector<double>{4, 3, 1}));
    }
  }
}

TEST(CovRepair, UnusableDecompositionIsFailure) {
  FakeHost host;
  // A NaN correlation gives no usable eigen-decomposition (result 98: QL and
  // bisection fail, no vectors): fail, A unchanged.
  const std::vector<double> A{1, NAN, 1};
  {
    std::vector<double> C = A, w(2), Z(4), W(18);
    ASSERT_EQ(symeig_packed(2, C.data(), w.data(), 2, Z.data(), W.data()), 98);
  }
  for (int32_t mode : {1, 3}) {
    auto r = repair(A, 2, 2, mode);
    EXPECT_EQ(r.rc, 1) << mode;
    EXPECT_TRUE(std::isnan(r.A[1]));
    EXPECT_EQ(r.A[0], 1.0);
  }
  int32_t k = 1;
  double out;
  EXPECT_EQ(modcoveig_analyse(0, &k, nullptr, 3, &out), 1);
}

TEST(CovRepair, TimedNotes) {
  FakeHost host;
  static double now;
  now = 100.0;
  auto* kernel = const_cast<HostKernel*>(host.context()->kernel);
  kernel->clockSeconds = [] {
    const double t = now;
    now += 75.5;
    return t;
  };
  host.options["STIMER"] = "1";
  std::vector<double> A{4, 3, 1};
  int32_t k = 2;
  EXPECT_EQ(modcoveig_timed(2, &k, A.data(), 3), 0);
  ASSERT_EQ(host.messages.size(), 2u);
  EXPECT_EQ(host.messages[0].domain, 423);
  EXPECT_EQ(host.messages[0].number, 301);
  EXPECT_EQ(host.messages[0].args, (std::vector<std::string>{"1", "15.5"}));
  EXPECT_EQ(host.messages[1].number, 302);
  EXPECT_NEAR(std::stod(host.messages[1].args[0]), 0.4, 1e-14);

  // GENERIC on, STIMER off: no notes at all; a failing repair still gets them.
  host.messages.clear();
  host.options["STIMER"] = "0";
  host.options["GENERIC"] = "1";
  EXPECT_EQ(modcoveig_timed(2, &k, A.data(), 3), 0);
  EXPECT_TRUE(host.messages.empty());
  host.options["STIMER"] = "1";
  host.failAllocationsAfter(0);
  std::vector<double> B{4, 3, 1};
  EXPECT_EQ(modcoveig_timed(2, &k, B.data(), 1), 1);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].number, 301);
  EXPECT_EQ(B, (std::vector<double>{4, 3, 1}));
}

}  // namespace
