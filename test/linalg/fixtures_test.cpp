// Eigen-decomposition, SVD and determinants against NumPy/LAPACK reference
// values (test/linalg/data/linalg_ref.txt, made by gen_linalg_fixtures.py).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tarvelix/linalg/bunchkauf.h"
#include "tarvelix/linalg/lu.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/svd.h"
#include "tarvelix/linalg/symeig.h"
#include "test/support/fakehost.h"

namespace {

// One section of the reference file. The first m lines are the matrix; what follows depends on the
// kind, so each test works out its own offsets.
struct Block {
  std::string kind;
  int m = 0, n = 0;
  std::vector<std::vector<double>> lines;
};

// A lone "-" stands for a value that does not exist and becomes NaN, which the determinant test
// looks for.
std::vector<double> parseLine(const std::string& s) {
  std::istringstream in(s);
  std::vector<double> v;
  std::string tok;
  while (in >> tok) v.push_back(tok == "-" ? NAN : std::stod(tok));
  return v;
}

std::vector<Block> readBlocks() {
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/linalg/data/linalg_ref.txt");
  std::vector<Block> blocks;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // A leading letter marks a header. Data rows attach to the latest block, so a header must come
    // before the first of them.
    if (std::isalpha((unsigned char)line[0])) {
      Block b;
      std::istringstream h(line);
      h >> b.kind >> b.m;
      if (!(h >> b.n)) b.n = b.m;
      blocks.push_back(b);
      continue;
    }
    blocks.back().lines.push_back(parseLine(line));
  }
  return blocks;
}

const std::vector<Block>& blocks() {
  static const std::vector<Block> b = readBlocks();
  return b;
}

// The other tests loop over the blocks and would pass on an empty list, so these counts catch a
// missing or shortened file.
TEST(Fixtures, Present) {
  int eig = 0, svd = 0, det = 0;
  for (const Block& b : blocks()) eig += b.kind == "eig", svd += b.kind == "svd", det += b.kind == "det";
  EXPECT_EQ(eig, 3);
  EXPECT_EQ(svd, 3);
  EXPECT_EQ(det, 4);
}

TEST(Fixtures, SymmetricEigenAgainstLapack) {
  FakeHost host;
  for (const Block& b : blocks()) {
    if (b.kind != "eig") continue;
    const int n = b.n;
    SCOPED_TRACE(n);
    std::vector<double> A((size_t)n * (n + 1) / 2);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) A[packed_index(i, j)] = b.lines[i][j];
    std::vector<double> w(n), Z((size_t)n * n), W(9 * n);
    ASSERT_EQ(symeig_packed(n, A.data(), w.data(), n, Z.data(), W.data()), 0);
    const auto& ref = b.lines[n];
    for (int k = 0; k < n; ++k) EXPECT_NEAR(w[k], ref[k], 1e-13) << k;
    // Vectors are compared without aligning signs, so the solver must produce the signs stored in
    // the file.
    for (int k = 0; k < n; ++k)
      for (int i = 0; i < n; ++i) EXPECT_NEAR(Z[(size_t)k * n + i], b.lines[n + 1 + k][i], 1e-11) << k << "," << i;
  }
}

TEST(Fixtures, SvdAgainstLapack) {
  FakeHost host;
  for (const Block& b : blocks()) {
    if (b.kind != "svd") continue;
    const int m = b.m, n = b.n;
    SCOPED_TRACE(m);
    std::vector<double> A((size_t)m * n), V((size_t)n * n), w(n), work(n);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) A[(size_t)i * n + j] = b.lines[i][j];
    ASSERT_EQ(svd_driver(m, n, A.data(), V.data(), w.data(), work.data()), 0);
    for (int k = 0; k < n; ++k) EXPECT_NEAR(w[k], b.lines[m][k], 1e-13) << k;
    for (int k = 0; k < n; ++k) {
      for (int i = 0; i < m; ++i) EXPECT_NEAR(A[(size_t)i * n + k], b.lines[m + 1 + k][i], 1e-11);
      for (int i = 0; i < n; ++i) EXPECT_NEAR(V[(size_t)i * n + k], b.lines[m + 1 + n + k][i], 1e-11);
    }
  }
}

TEST(Fixtures, DeterminantsAndInertiaAgainstLapack) {
  for (const Block& b : blocks()) {
    if (b.kind != "det") continue;
    const int n = b.n;
    SCOPED_TRACE(n);
    const double ref = b.lines[n][0];
    std::vector<double> A((size_t)n * n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) A[(size_t)i * n + j] = b.lines[i][j];
    std::vector<int32_t> piv(n);
    double det[2];
    ASSERT_EQ(lu_factor(n, n, 1e-12, det, A.data(), piv.data()), 0);
    // The determinant comes as mantissa and power of ten; the next two checks require 1 <=
    // |mantissa| < 10, so 30 must be 3 and 1.
    EXPECT_NEAR(det[0] * std::pow(10.0, det[1]), ref, 1e-12 * std::fabs(ref));
    EXPECT_GE(std::fabs(det[0]), 1.0);
    EXPECT_LT(std::fabs(det[0]), 10.0);
    // NaN in place of the inertia means there is none to check, so the symmetric factorization is
    // left out.
    if (std::isnan(b.lines[n + 1][0])) continue;
    std::vector<double> P((size_t)n * (n + 1) / 2), info(5);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) P[packed_index(i, j)] = b.lines[i][j];
    std::vector<int32_t> ipvt(n);
    ASSERT_EQ(bk_factor_packed(n, 1e-12, info.data(), P.data(), ipvt.data()), 0);
    EXPECT_NEAR(info[0] * std::pow(10.0, info[1]), ref, 1e-12 * std::fabs(ref));
    EXPECT_EQ(info[2], b.lines[n + 1][0]);
    EXPECT_EQ(info[3], b.lines[n + 1][1]);
    EXPECT_EQ(info[4], 0.0);
  }
}

}  // namespace
