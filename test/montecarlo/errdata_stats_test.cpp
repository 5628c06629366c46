// The statistics of Monte Carlo error data against independent references:
// Kendall's tau-b and Spearman's rank correlation (an independent library, data with ties),
// principal components (an independent eigen-decomposition), the lag-window kernel
// weights (an R package), and the pivoted Cholesky factor and
// normal scores on small cases worked by hand. Fixtures and the scripts
// that made them are in test/montecarlo/data.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/missing.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/montecarlo/errdata.h"
#include "tarvelix/prob/normal.h"
#include "test/support/testutil.h"

namespace {

using testsupport::splitOn;

// Empty tokens are skipped because std::stod throws on an empty string, so doubled or trailing
// spaces in a fixture do no harm.
std::vector<double> numbers(const std::string& s) {
  std::vector<double> v;
  for (const std::string& t : splitOn(s, ' '))
    if (!t.empty()) v.push_back(std::stod(t));
  return v;
}

std::string dataFile(const char* name) { return std::string(TVX_SOURCE_DIR) + "/test/montecarlo/data/" + name; }

// Kendall's tau-b by the definition, over all pairs.
double kendallPairs(const std::vector<double>& x, const std::vector<double>& y) {
  // c sums concordant minus discordant pairs, tx and ty count the pairs not tied in x and in y.
  // For x = 1 1 2 and y = 1 2 3: c = 2, tx = 2, ty = 3, so tau-b is 2 / sqrt(6) = 0.816.
  double c = 0, tx = 0, ty = 0;
  const size_t n = x.size();
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      // Both are signs, -1, 0 or 1, so the product is 1 for a concordant pair, -1 for a discordant
      // one and 0 as soon as either variable ties.
      const double a = (x[i] > x[j]) - (x[i] < x[j]), b = (y[i] > y[j]) - (y[i] < y[j]);
      c += a * b;
      tx += a != 0;
      ty += b != 0;
    }
  // A constant variable leaves tx or ty at 0, and c is then 0 too, so the result is 0 / 0 = NaN.
  // The random test relies on that NaN to recognise the undefined case.
  return c / std::sqrt(tx * ty);
}

TEST(RankCorrelations, EqualTheReferenceOnDataWithTies) {
  std::ifstream f(dataFile("errdata_rank_ref.csv"));
  ASSERT_TRUE(f.good());
  std::string line;
  std::getline(f, line);
  int cases = 0;
  while (std::getline(f, line)) {
    const auto c = splitOn(line, ',');
    // Columns: label, number of observations, tau-b, rho, then x and y as space-separated lists
    // within one field.
    ASSERT_EQ(c.size(), 6u);
    const std::vector<double> x = numbers(c[4]), y = numbers(c[5]);
    ASSERT_EQ((int)x.size(), std::stoi(c[1]));
    // Starts as true so that the Kendall call has to clear it; a flag left untouched would fail
    // the check below.
    bool undefined = true;
    EXPECT_NEAR(kendall_taub(x.data(), y.data(), (int64_t)x.size(), &undefined), std::stod(c[2]), 1e-14) << c[0];
    EXPECT_FALSE(undefined);
    EXPECT_NEAR(spearman_rho(x.data(), y.data(), (int64_t)x.size(), &undefined), std::stod(c[3]), 1e-14) << c[0];
    EXPECT_FALSE(undefined);
    ++cases;
  }
  // Without the count, a fixture cut down to its header line would pass with nothing compared.
  EXPECT_EQ(cases, 4);
}

TEST(RankCorrelations, KendallMatchesThePairCountOnRandomTies) {
  // The seed is fixed and the engine's sequence is set by the standard. Plain remainders are used
  // instead of a distribution, whose output may differ between libraries.
  std::mt19937 g(7);
  for (int round = 0; round < 40; ++round) {
    // n runs from 2 to 61, while x takes at most six values, so ties are frequent.
    const int n = 2 + (int)(g() % 60);
    std::vector<double> x((size_t)n), y((size_t)n);
    for (int i = 0; i < n; ++i) {
      x[(size_t)i] = (double)(g() % 6);
      // When round is a multiple of 5 the random part is g() % 1 = 0. Round 5 therefore has a
      // constant y and reaches the undefined branch, while round 15, also a multiple of 3, has y
      // equal to x.
      y[(size_t)i] = (double)(g() % (1 + round % 5)) + (round % 3 == 0 ? x[(size_t)i] : 0);
    }
    bool undefined = false;
    const double tau = kendall_taub(x.data(), y.data(), n, &undefined);
    const double ref = kendallPairs(x, y);
    if (std::isnan(ref)) {
      EXPECT_TRUE(undefined);
      EXPECT_EQ(tau, 0);
    } else {
      EXPECT_FALSE(undefined);
      EXPECT_NEAR(tau, ref, 1e-13) << round;
    }
  }
}

TEST(RankCorrelations, AConstantVariableIsReportedNotDividedByZero) {
  const double c[] = {2, 2, 2, 2}, y[] = {1, 3, 2, 4};
  // The constant is tried in both argument positions, since either one alone makes the denominator
  // 0. The flag is reset before each call so that a true left by the previous call cannot satisfy
  // the check.
  for (auto fn : {&kendall_taub, &spearman_rho}) {
    bool undefined = false;
    EXPECT_EQ(fn(c, y, 4, &undefined), 0);
    EXPECT_TRUE(undefined);
    undefined = false;
    EXPECT_EQ(fn(y, c, 4, &undefined), 0);
    EXPECT_TRUE(undefined);
    undefined = false;
    EXPECT_EQ(fn(y, y, 1, &undefined), 0);  // one pair: nothing to rank
    EXPECT_TRUE(undefined);
  }
}

TEST(NormalScores, CdfValuesOfZeroAndOneAreClampedSymmetrically) {
  // Of 10 observations the extreme scores are the probits of 1/20 and 19/20.
  EXPECT_DOUBLE_EQ(errdata_normalscore(0.0, 10), probit(0.05));
  // The upper limit is 1 - 1 / (2n), here 1 - 1/20 = 0.95. Unclamped, a cdf value of 0 or 1 would
  // have an infinite probit.
  EXPECT_DOUBLE_EQ(errdata_normalscore(1.0, 10), probit(0.95));
  EXPECT_DOUBLE_EQ(errdata_normalscore(1.0, 10), -errdata_normalscore(0.0, 10));
  EXPECT_DOUBLE_EQ(errdata_normalscore(0.5, 10), 0.0);
  // A value between the two limits, here 0.05 and 0.95, goes to probit unchanged.
  EXPECT_DOUBLE_EQ(errdata_normalscore(0.3, 10), probit(0.3));
  EXPECT_TRUE(ismissing(errdata_normalscore(kMissing, 10)));
  EXPECT_TRUE(ismissing(errdata_normalscore(std::nan(""), 10)));
}

// Rebuilds P A P' from a pivoted factor: L L' at the pivoted positions.
std::vector<double> rebuild(const std::vector<double>& L, const std::vector<int32_t>& piv, int32_t n) {
  std::vector<double> A((size_t)n * n, 0.0);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) {
      double s = 0;
      // L is a packed lower triangle, so the sum stops at min(i, j); beyond it one of the two
      // factors has no stored entry. Columns past the rank are summed too, so anything left in
      // them would show up as an error.
      for (int32_t k = 0; k <= std::min(i, j); ++k) s += L[packed_index(i, k)] * L[packed_index(j, k)];
      // piv[i] is the original index of the row at factor position i. Writing through it undoes
      // the pivoting, so the result compares directly with the input matrix.
      A[(size_t)piv[(size_t)i] * n + piv[(size_t)j]] = s;
    }
  return A;
}

TEST(PivotedCholesky, SemidefiniteMatrixGivesPivotOrderAndRank) {
  // The 2 x 2 case: diagonal 1 and 4, off-diagonal 2, rank 1.
  std::vector<double> a = {1, 2, 4};
  std::vector<int32_t> piv(2);
  // The larger diagonal, 4, is taken first: its root is 2, the entry below is 2 / 2 = 1, and 1 - 1
  // * 1 = 0 remains. The return value counts the pivots that failed, which is n minus the rank: 2
  // - 1 = 1 here, 4 - 2 = 2 below, and 0 for a matrix of full rank.
  EXPECT_EQ(modmc_pivchol(2, 1e-9, piv.data(), a.data()), 1);
  EXPECT_EQ(piv, (std::vector<int32_t>{1, 0}));
  EXPECT_DOUBLE_EQ(a[0], 2);
  EXPECT_DOUBLE_EQ(a[1], 1);
  EXPECT_DOUBLE_EQ(a[2], 0);
  // A 4 x 4 correlation matrix of rank 2 (x, y, x + y, x - y scaled).
  const double r = 1 / std::sqrt(2.0);
  const double full[4][4] = {{1, 0, r, r}, {0, 1, r, -r}, {r, r, 1, 0}, {r, -r, 0, 1}};
  std::vector<double> m;
  // Packs the lower triangle row by row, diagonal included, the layout packed_index addresses: 10
  // values for n = 4.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= i; ++j) m.push_back(full[i][j]);
  std::vector<int32_t> p4(4);
  EXPECT_EQ(modmc_pivchol(4, 1e-9, p4.data(), m.data()), 2);
  const std::vector<double> back = rebuild(m, p4, 4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(back[(size_t)i * 4 + j], full[i][j], 1e-12) << i << j;
  // All four diagonals are 1, so the first pivot is a tie. The check asks for a permutation of 0
  // to 3 and leaves the order open.
  std::vector<int32_t> sorted = p4;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int32_t>{0, 1, 2, 3}));
}

TEST(PivotedCholesky, NegativePivotIsCountedAndKeptWithoutPivoting) {
  // Rows (1, 0.5 | 0.5, -0.25): the second pivot is -0.5.
  std::vector<double> a = {1, 0.5, -0.25};
  // The second pivot is -0.25 - 0.5 * 0.5 = -0.5. With a null pivot array the rows stay in their
  // given order, and the negative value is stored as it is, without a root.
  EXPECT_EQ(modmc_pivchol(2, 1e-9, nullptr, a.data()), 1);
  EXPECT_DOUBLE_EQ(a[0], 1);
  EXPECT_DOUBLE_EQ(a[1], 0.5);
  EXPECT_DOUBLE_EQ(a[2], -0.5);
  // A tolerance of 0 is raised: a pivot of 1e-310 does not pass.
  std::vector<double> tiny = {1e-310};
  EXPECT_EQ(modmc_pivchol(1, 0.0, nullptr, tiny.data()), 1);
  // Unlike the negative pivot above, a pivot too small to pass is counted and then stored as 0.
  EXPECT_EQ(tiny[0], 0);
  // A positive definite matrix has full rank and factors exactly.
  std::vector<double> pd = {4, 2, 5};
  std::vector<int32_t> p(2);
  EXPECT_EQ(modmc_pivchol(2, 1e-9, p.data(), pd.data()), 0);
  // 5 is the larger diagonal, so row 1 leads: the factor is sqrt(5), 2 / sqrt(5) and sqrt(4 -
  // 0.8). Its last row gives 0.8 + 3.2 = 4, which rebuild puts back at position 0.
  EXPECT_EQ(p, (std::vector<int32_t>{1, 0}));
  const std::vector<double> back = rebuild(pd, p, 2);
  EXPECT_NEAR(back[0], 4, 1e-14);
  EXPECT_NEAR(back[1], 2, 1e-14);
  EXPECT_NEAR(back[3], 5, 1e-14);
}

TEST(KernelWeights, EqualTheReference) {
  std::ifstream f(dataFile("kweights_ref.csv"));
  ASSERT_TRUE(f.good());
  std::string line;
  std::getline(f, line);
  int rows = 0;
  while (std::getline(f, line)) {
    const auto c = splitOn(line, ',');
    ASSERT_EQ(c.size(), 3u);
    // The fixture stores the kernel as its integer code, so renumbering the kernel constants means
    // regenerating the file.
    const int32_t kernel = std::stoi(c[0]);
    const double x = std::stod(c[1]), w = std::stod(c[2]);
    EXPECT_NEAR(hac_lagweight(kernel, x), w, 1e-14) << kernel << " " << x;
    ++rows;
  }
  EXPECT_EQ(rows, 39);
}

TEST(KernelWeights, LagWeightsAndBandwidths) {
  // T = 32 without usable constants: Parzen 2, quadratic spectral 1,
  // Bartlett 0.5 * 32^0.333333333.
  HacKernelSpec parzen{kHacParzen, -1, -1}, qs{kHacQs, -1, 2}, bartlett{kHacBartlett, 1, -1};
  EXPECT_DOUBLE_EQ(hac_bandwidth(parzen, 32), 2);
  EXPECT_DOUBLE_EQ(hac_bandwidth(qs, 32), 1);
  EXPECT_NEAR(hac_bandwidth(bartlett, 32), 1.5874, 1e-4);
  // Filled with -1, which none of the expected weights equals, so an entry that was not written
  // fails its check.
  std::vector<double> w(32, -1);
  ASSERT_EQ(hac_kernel_weights(parzen, 32, w.data()), 0);
  EXPECT_EQ(w[0], 1);
  EXPECT_DOUBLE_EQ(w[1], 0.25);  // x = 0.5
  // Lag 2 at bandwidth 2 is x = 1, where the Parzen weight has fallen to 0.
  EXPECT_EQ(w[2], 0);
  ASSERT_EQ(hac_kernel_weights(qs, 32, w.data()), 0);
  EXPECT_EQ(w[0], 1);
  // The bandwidth is 1, so lag 1 is x = 1. The quadratic spectral kernel does not stop there as
  // Parzen does, hence a weight above 0.
  EXPECT_NEAR(w[1], 0.13786058167459359, 1e-15);
  // c = 0: every lag weighs 1 for Parzen and Bartlett; lag 0 only for QS.
  HacKernelSpec zero{kHacBartlett, 0, 1};
  ASSERT_EQ(hac_kernel_weights(zero, 5, w.data()), 0);
  for (int j = 0; j < 5; ++j) EXPECT_EQ(w[(size_t)j], 1);
  zero.kernel = kHacQs;
  // The buffer still holds the ones from the Bartlett call, so the zeros expected below must
  // really be written.
  ASSERT_EQ(hac_kernel_weights(zero, 5, w.data()), 0);
  EXPECT_EQ(w[0], 1);
  for (int j = 1; j < 5; ++j) EXPECT_EQ(w[(size_t)j], 0);
  // Bandwidth equal to T is accepted, larger refused; unknown kinds are 6.
  HacKernelSpec eq{kHacBartlett, 1, 1}, big{kHacBartlett, 1.05, 1}, bad{9, -1, -1};
  EXPECT_EQ(hac_kernel_weights(eq, 10, w.data()), 0);
  // 1.05 * 10 = 10.5 exceeds T = 10, which gives status 5.
  EXPECT_EQ(hac_kernel_weights(big, 10, w.data()), 5);
  EXPECT_EQ(hac_kernel_weights(bad, 10, w.data()), 6);
}

// Contents of the PCA fixture. X holds T rows of p values, row after row; vec[c] is the
// eigenvector belonging to eig[c]; scale has one divisor per column of X.
struct PcaRef {
  std::vector<double> X;
  int32_t T = 0, p = 0;
  std::vector<double> eig;
  std::vector<std::vector<double>> vec;
  std::vector<double> scale;
};

PcaRef readPcaRef() {
  PcaRef r;
  std::ifstream f(dataFile("errdata_pca_ref.csv"));
  // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. If the file
  // is absent, p and T stay 0.
  EXPECT_TRUE(f.good());
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto c = splitOn(line, ',');
    std::vector<double> v;
    for (size_t i = 1; i < c.size(); ++i) v.push_back(std::stod(c[i]));
    // The first field names the kind of row. Data rows append to X and raise T, and the order of
    // the eig rows fixes the component numbers.
    if (c[0] == "data") {
      r.p = (int32_t)v.size();
      r.X.insert(r.X.end(), v.begin(), v.end());
      ++r.T;
    } else if (c[0] == "eig") {
      r.eig.push_back(v[0]);
      r.vec.emplace_back(v.begin() + 1, v.end());
    } else if (c[0] == "scale") {
      r.scale = v;
    }
  }
  return r;
}

// Up to sign: |v . ref| = 1 for unit vectors.
void expectSameDirection(const double* v, const std::vector<double>& ref, double tol) {
  double dot = 0;
  for (size_t j = 0; j < ref.size(); ++j) dot += v[j] * ref[j];
  // The sign of an eigenvector is arbitrary, so the absolute value is compared. For unit vectors 1
  // - |cos| is about half the squared angle: a tolerance of 1e-10 admits roughly 1.4e-5 radians.
  EXPECT_NEAR(std::fabs(dot), 1.0, tol);
}

TEST(PrincipalComponents, EqualTheEigenDecompositionUpToSign) {
  const PcaRef ref = readPcaRef();
  ASSERT_EQ(ref.p, 4);
  ASSERT_EQ(ref.T, 50);
  // The standardised matrix of the reference script.
  std::vector<double> Z = ref.X;
  for (int32_t t = 0; t < ref.T; ++t)
    for (int32_t j = 0; j < ref.p; ++j) Z[(size_t)t * ref.p + j] /= std::sqrt(ref.T - 1.0) * ref.scale[(size_t)j];
  PcaRequest req;
  req.data = Z.data();
  req.rows = ref.T;
  req.nvars = ref.p;
  req.threshold = 1;
  int32_t status = -1;
  PcaResult* r = pca_compute(req, &status);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(r->ncomp, 4);
  for (int c = 0; c < 4; ++c) {
    EXPECT_NEAR(r->eigenvalues[(size_t)c], ref.eig[(size_t)c], 1e-12);
    // Eigenvectors lie one after another, component c starting at c * nvars.
    expectSameDirection(&r->eigenvectors[(size_t)c * 4], ref.vec[(size_t)c], 1e-10);
  }
  // The loadings are sqrt(lambda) v.
  std::vector<double> L(16);
  pca_loadings(r, L.data());
  for (int c = 0; c < 4; ++c)
    for (int j = 0; j < 4; ++j)
      EXPECT_NEAR(L[(size_t)c * 4 + j], std::sqrt(r->eigenvalues[(size_t)c]) * r->eigenvectors[(size_t)c * 4 + j], 1e-15);
  pca_release(r);
  // Thresholds: the fewest components whose share reaches it.
  const double total = ref.eig[0] + ref.eig[1] + ref.eig[2] + ref.eig[3];
  const struct {
    double threshold;
    int32_t k;
  } cases[] = {{0, 1}, {-1, 1}, {ref.eig[0] / total - 1e-9, 1}, {ref.eig[0] / total + 1e-9, 2},
               {(ref.eig[0] + ref.eig[1]) / total + 1e-9, 3}, {0.999999, 4}};
  for (const auto& c : cases) {
    req.threshold = c.threshold;
    PcaResult* k = pca_compute(req, &status);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->ncomp, c.k) << c.threshold;
    pca_release(k);
  }
  // A share above 1 or not a number is refused, not read past the end.
  for (double bad : {1.5, std::nan("")}) {
    // NaN compares false with any number, so a plain "greater than 1" test would let it through;
    // it needs its own case.
    req.threshold = bad;
    EXPECT_EQ(pca_compute(req, &status), nullptr);
    EXPECT_EQ(status, kPcaBadThreshold);
  }
}

TEST(PrincipalComponents, CovarianceFromTheKeptComponents) {
  const PcaRef ref = readPcaRef();
  const int32_t p = ref.p, T = ref.T;
  // The reference's standardised cross products, computed directly.
  std::vector<double> Z = ref.X;
  for (int32_t t = 0; t < T; ++t)
    for (int32_t j = 0; j < p; ++j) Z[(size_t)t * p + j] /= std::sqrt(T - 1.0) * ref.scale[(size_t)j];
  std::vector<double> C((size_t)p * (p + 1) / 2, 0.0);
  for (int32_t t = 0; t < T; ++t)
    for (int32_t i = 0; i < p; ++i)
      for (int32_t j = 0; j <= i; ++j) C[packed_index(i, j)] += Z[(size_t)t * p + i] * Z[(size_t)t * p + j];
  PcaRequest req;
  req.data = Z.data();
  req.rows = T;
  req.nvars = p;
  int32_t status = -1;
  // Every component: the decomposed matrix itself.
  req.threshold = 1;
  PcaResult* all = pca_compute(req, &status);
  ASSERT_NE(all, nullptr);
  const std::vector<double> full = pca_covariance(all, &status);
  EXPECT_EQ(status, kPcaOk);
  ASSERT_EQ(full.size(), C.size());
  for (size_t k = 0; k < C.size(); ++k) EXPECT_NEAR(full[k], C[k], 1e-12) << k;
  pca_release(all);
  // Leading components only: the reference eigen-pairs' rank-k sum, whose
  // trace falls short of the matrix's by the dropped eigenvalues.
  const double total = ref.eig[0] + ref.eig[1] + ref.eig[2] + ref.eig[3];
  for (int32_t k = 1; k <= 3; ++k) {
    double share = 0;
    for (int32_t c = 0; c < k; ++c) share += ref.eig[(size_t)c];
    // Just below the share of the first k components, so that exactly k are kept.
    req.threshold = share / total - 1e-9;
    PcaResult* r = pca_compute(req, &status);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->ncomp, k);
    const std::vector<double> A = pca_covariance(r, &status);
    double trace = 0, dropped = 0;
    for (int32_t i = 0; i < p; ++i) {
      trace += A[packed_index(i, i)];
      for (int32_t j = 0; j <= i; ++j) {
        double want = 0;
        // Each eigenvector enters as a product of two of its own entries, so its arbitrary sign
        // cancels and no alignment is needed.
        for (int32_t c = 0; c < k; ++c) want += ref.eig[(size_t)c] * ref.vec[(size_t)c][(size_t)i] * ref.vec[(size_t)c][(size_t)j];
        EXPECT_NEAR(A[packed_index(i, j)], want, 1e-10) << k << " " << i << j;
      }
    }
    for (int32_t c = k; c < p; ++c) dropped += ref.eig[(size_t)c];
    // A unit vector v gives v v' a trace of 1, so each kept component adds its eigenvalue to the
    // trace.
    EXPECT_NEAR(trace, total - dropped, 1e-10) << k;
    pca_release(r);
  }
  EXPECT_TRUE(pca_covariance(nullptr, &status).empty());
  EXPECT_EQ(status, kPcaFailed);
}

TEST(PrincipalComponents, FewRowsGoThroughTheGramMatrix) {
  // p = 4: T = 2 decomposes the 2 x 2 Gram matrix and still gives vectors
  // of length 4, the same (up to sign) as the 4 x 4 cross products.
  const std::vector<double> X = {1, 2, 0, -1, 0.5, -1, 3, 2};
  PcaRequest req;
  req.data = X.data();
  req.rows = 2;
  req.nvars = 4;
  req.threshold = 1;
  int32_t status = -1;
  PcaResult* g = pca_compute(req, &status);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->nvars, 4);
  ASSERT_EQ(g->ncomp, 2);
  std::vector<double> C(10, 0.0);
  // Adds each row's outer product to C, which therefore has to start at zero.
  for (int t = 0; t < 2; ++t) packed_rank1(&X[(size_t)t * 4], 4, 1.0, C.data());
  PcaRequest packed;
  // Kind 2 takes the matrix ready made, as a packed triangle of 4 * 5 / 2 = 10 values, instead of
  // data rows.
  packed.kind = 2;
  packed.nvars = 4;
  packed.packed = C.data();
  packed.threshold = 1;
  PcaResult* f = pca_compute(packed, &status);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->ncomp, 2);  // rank 2
  for (int c = 0; c < 2; ++c) {
    EXPECT_NEAR(g->eigenvalues[(size_t)c], f->eigenvalues[(size_t)c], 1e-12);
    expectSameDirection(&g->eigenvectors[(size_t)c * 4],
                        std::vector<double>(f->eigenvectors.begin() + c * 4, f->eigenvectors.begin() + c * 4 + 4),
                        1e-12);
  }
  pca_release(g);
  pca_release(f);
}

TEST(PrincipalComponents, RefusalsAndKernelWeighting) {
  int32_t status = -1;
  PcaRequest req;
  req.kind = 4;
  EXPECT_EQ(pca_compute(req, &status), nullptr);
  EXPECT_EQ(status, kPcaBadKind);
  req.kind = 2;  // no matrix
  EXPECT_EQ(pca_compute(req, &status), nullptr);
  EXPECT_EQ(status, kPcaFailed);
  // With data of all zeros the eigenvalues sum to 0, so no share of the total can be formed.
  const std::vector<double> zeros(12, 0.0);
  req.kind = 1;
  req.data = zeros.data();
  req.rows = 4;
  req.nvars = 3;
  req.threshold = 0.9;
  EXPECT_EQ(pca_compute(req, &status), nullptr);
  EXPECT_EQ(status, kPcaFailed);
  // Kernel-weighted cross products against the double sum by hand.
  std::mt19937 g(3);
  std::normal_distribution<double> nd;
  const int32_t T = 12, p = 3;
  std::vector<double> X((size_t)T * p);
  for (double& v : X) v = nd(g);
  // Bartlett weights fall as 1 - j / 3.46: about 0.71 at lag 1, 0.13 at lag 3 and 0 from lag 4 on.
  HacKernelSpec k{kHacBartlett, 1, 0.5};  // b = sqrt(12)
  std::vector<double> w(T, 0.0);
  ASSERT_EQ(hac_kernel_weights(k, T, w.data()), 0);
  std::vector<double> C(6, 0.0);
  hac_crossprod(w.data(), X.data(), p, T, C.data());
  for (int32_t i = 0; i < p; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      double s = 0;
      // Runs over ordered pairs, so a lag above 0 enters twice, as (a, b) and as (b, a), which
      // keeps the sum symmetric in i and j.
      for (int32_t a = 0; a < T; ++a)
        for (int32_t b = 0; b < T; ++b) s += X[(size_t)a * p + i] * w[(size_t)std::abs(a - b)] * X[(size_t)b * p + j];
      EXPECT_NEAR(C[packed_index(i, j)], s, 1e-12);
    }
  req.data = X.data();
  req.rows = T;
  req.nvars = p;
  req.kernelFlag = 1;
  req.kernel = &k;
  req.threshold = 1;
  PcaResult* r = pca_compute(req, &status);
  ASSERT_NE(r, nullptr);
  std::vector<double> Cc = C;
  PcaRequest packed;
  packed.kind = 3;
  packed.nvars = p;
  // C was just checked against the double sum, so equal eigenvalues show that the request with a
  // kernel decomposes that same weighted matrix.
  packed.packed = Cc.data();
  packed.threshold = 1;
  PcaResult* q = pca_compute(packed, &status);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(r->ncomp, q->ncomp);
  for (int c = 0; c < r->ncomp; ++c) EXPECT_NEAR(r->eigenvalues[(size_t)c], q->eigenvalues[(size_t)c], 1e-12);
  pca_release(r);
  pca_release(q);
  HacKernelSpec tooWide{kHacParzen, 2, 1};  // b = 24 > T
  req.kernel = &tooWide;
  EXPECT_EQ(pca_compute(req, &status), nullptr);
  EXPECT_EQ(status, kPcaBadKernel);
}

}  // namespace
