// The banded sweep on the stand-in host's thread pool equals the
// single-thread sweep to the bit: pivots wait in blocks, so these cases take
// more pivots than a block, pivots out of index order, pivots refused by the
// tolerance, rows already swept, zero row factors and sub-ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "minihost/minihost.h"
#include "tarvelix/frame/hostlink.h"
#include "tarvelix/optim/sweep.h"

namespace {

// Position of (i, j) in a lower triangle packed by rows. Either order of the indices finds the one
// stored copy: at(3, 1) and at(1, 3) are both 3 * 4 / 2 + 1 = 7.
int64_t at(int i, int j) { return i >= j ? (int64_t)i * (i + 1) / 2 + j : (int64_t)j * (j + 1) / 2 + i; }

std::vector<double> randomSpd(int n, unsigned seed) {
  std::mt19937_64 g(seed);
  // Off-diagonal values stay within [-1, 1) while the diagonal lands between n / 2 and 3n / 2, for
  // n = 400 between 200 and 600.
  std::uniform_real_distribution<double> U(-1, 1);
  std::vector<double> A((size_t)n * (n + 1) / 2);
  for (double& x : A) x = U(g);
  // diagonally dominant, diagonal values unordered so pivots jump about
  for (int i = 0; i < n; ++i) A[at(i, i)] = n * (1.0 + 0.5 * U(g));
  return A;
}

// Elements equal (a zero's sign aside); returns the first differing index or -1.
int64_t firstDifference(const std::vector<double>& a, const std::vector<double>& b) {
  for (size_t e = 0; e < a.size(); ++e)
    if (!(a[e] == b[e])) return (int64_t)e;
  return -1;
}

struct HostScope {
  HostScope() {
    static char arg[] = "t";
    hostlink_sethost(minihost::context(), arg);
  }
  ~HostScope() { hostlink_sethost(nullptr, nullptr); }
};

}  // namespace

TEST(SweepThreaded, BandsEqualSingleThreadBitForBit) {
  HostScope host;
  struct Case {
    const char* what;
    int n, threads, first, last;
    double tol;
    const char* options;
    bool logdet;
    // Optional edit of the matrix and the swept flags, made before they are copied for the second
    // run.
    void (*shape)(std::vector<double>&, std::string&, int);
  } cases[] = {
      {"dense, whole matrix", 1000, 4, 0, 999, 1e-10, "", true, nullptr},
      {"sub-range, rows already swept", 400, 3, 37, 351, 1e-10, "", true,
       [](std::vector<double>&, std::string& st, int) {
         // Marks every seventh row as swept; 45 of them fall within the range 37 to 351.
         for (int i = 0; i < 400; i += 7) st[i] = '1';
       }},
      {"zero entries: zero row factors", 300, 2, 0, 299, 1e-10, "", false,
       [](std::vector<double>& a, std::string&, int n) {
         // The condition below keeps (i, j) only where i - j is a multiple of 5: row 7 keeps
         // column 2, since 49 + 6 = 55.
         for (int i = 0; i < n; ++i)
           for (int j = 0; j < i; ++j)
             if ((i * 7 + j * 3) % 5 != 0) a[at(i, j)] = 0.0;
       }},
      {"singular rows refused and zeroed", 320, 4, 0, 319, 1e-9, "z", true,
       [](std::vector<double>& a, std::string&, int n) {
         // rows 11 and 200 copy rows 10 and 150: their pivots fall below the tolerance
         for (auto [dst, src] : {std::pair{11, 10}, std::pair{200, 150}}) {
           // One stored copy serves (dst, j) and (j, dst), so this sets row and column together
           // and the matrix stays symmetric.
           for (int j = 0; j < n; ++j) a[at(dst, j)] = a[at(src, j)];
           a[at(dst, dst)] = a[at(src, src)];
         }
       }},
      {"indefinite, negative tolerance", 280, 8, 0, 279, -1e-12, "", false,
       [](std::vector<double>& a, std::string&, int n) {
         for (int i = 0; i < n; i += 3) a[at(i, i)] = -a[at(i, i)];
       }},
  };
  for (const Case& c : cases) {
    std::vector<double> a = randomSpd(c.n, 42 + c.n);
    std::string sa(c.n, '0');
    if (c.shape) c.shape(a, sa, c.n);
    std::vector<double> b = a;
    std::string sb = sa;
    std::vector<double> work(2 * c.n);
    double la = 0, lb = 0;
    // The thread count, 0 here and c.threads below, is the only setting that differs between the
    // two calls.
    const int ca = sweep_driver(a.data(), c.first, c.last, c.n, sa.data(), nullptr, work.data(), c.tol,
                                c.logdet ? &la : nullptr, c.options, nullptr, 0);
    const int cb = sweep_driver(b.data(), c.first, c.last, c.n, sb.data(), nullptr, work.data(), c.tol,
                                c.logdet ? &lb : nullptr, c.options, nullptr, c.threads);
    // With fewer pivots than this no block would fill up before the end, and the comparison would
    // miss that path.
    EXPECT_GT(ca, kSweepBlock) << c.what;
    EXPECT_EQ(ca, cb) << c.what;
    EXPECT_EQ(sa, sb) << c.what;
    EXPECT_EQ(la, lb) << c.what;
    EXPECT_EQ(firstDifference(a, b), -1) << c.what;
  }
}

TEST(SweepThreaded, RefusedPivotsStayUnswept) {
  HostScope host;
  const int n = 320;
  std::vector<double> a = randomSpd(n, 5);
  for (int j = 0; j < n; ++j) a[at(11, j)] = a[at(10, j)];
  a[at(11, 11)] = a[at(10, 10)];
  std::string st(n, '0');
  std::vector<double> work(2 * n);
  EXPECT_EQ(sweep_driver(a.data(), 0, n - 1, n, st.data(), nullptr, work.data(), 1e-9, nullptr, "z", nullptr, 4),
            n - 1);
  // Rows 10 and 11 are equal, so whichever is swept first leaves the other a pivot of rounding
  // size, which the tolerance refuses. The pivot order decides which one that is, so the test asks
  // only that exactly one stays unswept.
  EXPECT_EQ((st[10] == '0') + (st[11] == '0'), 1);
}

TEST(SweepThreaded, OwnContextAndInvalidPivot) {
  HostScope host;
  const int n = 300;
  std::vector<double> a = randomSpd(n, 7), b = a;
  std::string sa(n, '0'), sb(n, '0');
  std::vector<double> work(2 * n);
  SweepThreads ctx{};
  ASSERT_EQ(sweep_setup(3, n, 0, 0, &ctx), 0);
  ASSERT_EQ(ctx.single, 0);
  // Pivot 5 comes twice, so the last call meets a row already swept.
  for (int k : {5, 100, 299, 5}) {
    sweep(a.data(), k, sa.data(), 1e-12, &ctx);
    sweep_pivot(b.data(), k, n, sb.data(), work.data(), 1e-12);
  }
  sweep(a.data(), n, sa.data(), 1e-12, &ctx);  // reported, skipped
  EXPECT_EQ(ctx.passes, 4);
  sweep_free(&ctx);
  EXPECT_EQ(sa, sb);
  EXPECT_EQ(firstDifference(a, b), -1);
}

// A context the caller keeps serves several sweeps; its timers account for
// the passes.
TEST(SweepThreaded, CallerContextAcrossCalls) {
  HostScope host;
  const int n = 260;
  SweepThreads ctx{};
  ASSERT_EQ(sweep_setup(2, n, 0, 0, &ctx), 0);
  for (unsigned seed : {1u, 2u}) {
    std::vector<double> a = randomSpd(n, seed), b = a;
    std::string sa(n, '0'), sb(n, '0');
    std::vector<double> work(2 * n);
    sweep_driver(a.data(), 0, n - 1, n, sa.data(), nullptr, work.data(), 1e-10, nullptr, "", nullptr, 0);
    // The caller's context takes the place of the thread count, left at 0, and no work array is
    // passed.
    sweep_driver(b.data(), 0, n - 1, n, sb.data(), nullptr, nullptr, 1e-10, nullptr, "", &ctx, 0);
    EXPECT_EQ(sa, sb);
    EXPECT_EQ(firstDifference(a, b), -1) << seed;
  }
  // Passes add up over the two calls, and a last partial block costs a whole pass: with blocks of
  // 100, 260 pivots would take 3 passes, 6 in all.
  EXPECT_EQ(ctx.passes, 2 * ((n + kSweepBlock - 1) / kSweepBlock));
  EXPECT_GT(ctx.band_cpu_ns, 0);
  EXPECT_GE(ctx.band_cpu_ns, ctx.band_max_ns);
  sweep_free(&ctx);
}
