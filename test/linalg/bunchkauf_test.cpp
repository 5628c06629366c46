/*
 * Factors small symmetric matrices with bk_factor_packed and compares the results with answers
 * worked out by hand. A table drives the general check of return value, pivot vector and the five
 * determinant figures. Two further tests fix the empty order and the choice between tied pivot
 * rows.
 */
#include "tarvelix/linalg/bunchkauf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct BkCase {
  const char* name;
  // Lower triangle packed by rows: {2, 0, 3, 0, 0, 5} is diag(2, 3, 5), whose determinant 30 is
  // expected as mantissa 3, exponent 1.
  std::vector<double> A;
  double tol;
  int32_t count;
  std::vector<int32_t> ipvt;
  std::vector<double> det;  // mantissa, exponent, positive, negative, negligible
};

TEST(BunchKaufman, Cases) {
  const BkCase cases[] = {
      {"swap 2x2", {0, 1, 0}, 1e-12, 0, {-1, -1}, {-1, 0, 1, 1, 0}},
      {"diagonal", {2, 0, 3, 0, 0, 5}, 1e-12, 0, {0, 1, 2}, {3, 1, 3, 0, 0}},
      {"negligible 1x1", {1e-14}, 1e-12, 1, {0}, {0, 0, 0, 0, 1}},
      {"negligible 2x2", {0, 1e-13, 0}, 1e-12, 2, {0, 1}, {0, 0, 0, 0, 2}},
      {"indefinite diagonal", {-2, 0, 4}, 1e-12, 0, {0, 1}, {-8, 0, 1, 1, 0}},
      // Row interchange: |A(2,0)| is the column maximum, A(0,0) is large.
      {"1x1 with interchange", {10, 0, 1, 4, 0, 0.5}, 1e-12, 0, {0, 1, 0}, {-1.1, 1, 2, 1, 0}},
  };
  for (const BkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = (int)c.ipvt.size();
    // Filled with values no case expects, so an output slot left unwritten fails the comparison.
    std::vector<double> A = c.A, det(5, 9.0);
    std::vector<int32_t> ipvt(n, 99);
    EXPECT_EQ(bk_factor_packed(n, c.tol, det.data(), A.data(), ipvt.data()), c.count);
    EXPECT_EQ(ipvt, c.ipvt);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(det[i], c.det[i], 1e-14) << i;
  }
}

TEST(BunchKaufman, EmptyMatrix) {
  std::vector<double> det(5, 9.0);
  EXPECT_EQ(bk_factor_packed(0, 1e-12, det.data(), nullptr, nullptr), 0);
  EXPECT_EQ(det, (std::vector<double>{1, 0, 0, 0, 0}));
}

TEST(BunchKaufman, LeftmostOfEqualOffDiagonalsIsThePivotRow) {
  // Row 2 = (1, 1, 0): colmax 1 at column 0 (the first). Rows (0, 0) and (1, 1)
  // diagonals are 0, so a 2 x 2 pivot exchanges row 0 with row 1.
  std::vector<double> A{0, 0, 0, 1, 1, 0};
  std::vector<int32_t> ipvt(3);
  std::vector<double> det(5);
  bk_factor_packed(3, 1e-12, det.data(), A.data(), ipvt.data());
  EXPECT_EQ(ipvt[2], -1);
  EXPECT_EQ(ipvt[1], -1);
}

}  // namespace
