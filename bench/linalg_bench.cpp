// Dense linear algebra against the reference LAPACK build on the same random
// matrices of order 50, 200 and 800: the packed symmetric eigen-decomposition
// (all vectors) against dsyevd, the SVD (U and V) against dgesdd (the fast
// divide-and-conquer drivers, which numerical libraries call), the LU
// factorization against dgetrf and the pivoted QR against dgeqp3. Prints the
// best-of-several times and the ratio ours / LAPACK, then runs the registered
// benchmarks. BLAS runs on one thread for both sides. No host is installed:
// these routines use none (a fault raised by the BLAS guard would be dropped).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <vector>
#include <string>

#include "bench/ratio_line.h"

#include "tarvelix/linalg/lu.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/qrdecomp.h"
#include "tarvelix/linalg/svd.h"
#include "tarvelix/linalg/symeig.h"

extern "C" {
// Fortran entry points: every argument goes by pointer, and a matrix is read by columns with
// leading dimension lda.
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info);
void dgesdd_(const char* jobz, const int* m, const int* n, double* a, const int* lda, double* s, double* u,
             const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* iwork, int* info);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgeqp3_(const int* m, const int* n, double* a, const int* lda, int* jpvt, double* tau, double* work,
             const int* lwork, int* info);
void openblas_set_num_threads(int);
}

namespace {

// The seed alone fixes the matrix, so the two runners of a pair, which pass the same seed, work on
// identical numbers.
std::vector<double> randomSquare(int n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> U(-1, 1);
  std::vector<double> A((size_t)n * n);
  for (double& x : A) x = U(g);
  return A;
}

std::vector<double> symmetric(int n) {
  auto A = randomSquare(n, 7);
  // Copies the lower triangle over the upper one. The result reads the same by rows or by columns,
  // so the packed routine and the column-major dsyevd get the same matrix.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) A[(size_t)j * n + i] = A[(size_t)i * n + j];
  return A;
}

// Keeps one triangle, n(n+1)/2 values: 1275 for n = 50. packed_index is called only with j <= i.
std::vector<double> packedOf(const std::vector<double>& F, int n) {
  std::vector<double> P((size_t)n * (n + 1) / 2);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) P[packed_index(i, j)] = F[(size_t)i * n + j];
  return P;
}

// Each runner copies its input (outside the timed part) and runs once.
struct Runner {
  // run overwrites the input, so prepare must come before every run; otherwise the next run would
  // work on the previous result.
  std::function<void()> prepare, run;
};

// The buffers are held by shared_ptr because prepare and run are separate closures that must reach
// the same storage, and it has to outlive this function. The pristine copy P0 belongs to prepare
// alone. The other runners are built the same way.
Runner oursEig(int n) {
  auto P0 = packedOf(symmetric(n), n);
  auto P = std::make_shared<std::vector<double>>(P0);
  auto w = std::make_shared<std::vector<double>>(n);
  auto Z = std::make_shared<std::vector<double>>((size_t)n * n);
  auto W = std::make_shared<std::vector<double>>(9 * n);
  return {[P, P0] { *P = P0; },
          [P, w, Z, W, n] { symeig_packed(n, P->data(), w->data(), n, Z->data(), W->data()); }};
}

Runner lapackEig(int n) {
  auto A0 = symmetric(n);
  auto A = std::make_shared<std::vector<double>>(A0);
  auto w = std::make_shared<std::vector<double>>(n);
  auto work = std::make_shared<std::vector<double>>();
  auto iwork = std::make_shared<std::vector<int>>();
  int lwork = -1, liwork = -1, info, qi;
  double q;
  // Workspace query: with lwork and liwork at -1, dsyevd computes nothing and returns the sizes it
  // wants in q and qi. Doing it here keeps the query and the allocation out of the timed run.
  dsyevd_("V", "U", &n, A->data(), &n, w->data(), &q, &lwork, &qi, &liwork, &info);
  work->resize((size_t)q);
  iwork->resize((size_t)qi);
  return {[A, A0] { *A = A0; },
          [A, w, work, iwork, n] {
            // The lengths are passed by address, so they need local variables; they are the sizes
            // the query gave.
            int lw = (int)work->size(), liw = (int)iwork->size(), inf;
            dsyevd_("V", "U", &n, A->data(), &n, w->data(), work->data(), &lw, iwork->data(), &liw, &inf);
          }};
}

Runner oursSvd(int n) {
  auto A0 = randomSquare(n, 11);
  auto A = std::make_shared<std::vector<double>>(A0);
  auto V = std::make_shared<std::vector<double>>((size_t)n * n);
  auto w = std::make_shared<std::vector<double>>(n);
  auto e = std::make_shared<std::vector<double>>(n);
  return {[A, A0] { *A = A0; }, [A, V, w, e, n] { svd_driver(n, n, A->data(), V->data(), w->data(), e->data()); }};
}

Runner lapackSvd(int n) {
  auto A0 = randomSquare(n, 11);
  auto A = std::make_shared<std::vector<double>>(A0);
  auto U = std::make_shared<std::vector<double>>((size_t)n * n);
  auto VT = std::make_shared<std::vector<double>>((size_t)n * n);
  auto s = std::make_shared<std::vector<double>>(n);
  auto work = std::make_shared<std::vector<double>>();
  // The integer workspace of dgesdd has a fixed length, 8 min(m, n), so it is allocated outright;
  // the query below yields only the size of work.
  auto iwork = std::make_shared<std::vector<int>>(8 * (size_t)n);
  int lwork = -1, info;
  double q;
  // "A" asks for all columns of U and all rows of VT, both n x n here, to match the full set of
  // vectors on the other side.
  dgesdd_("A", &n, &n, A->data(), &n, s->data(), U->data(), &n, VT->data(), &n, &q, &lwork, iwork->data(), &info);
  work->resize((size_t)q);
  return {[A, A0] { *A = A0; },
          [A, U, VT, s, work, iwork, n] {
            int lw = (int)work->size(), inf;
            dgesdd_("A", &n, &n, A->data(), &n, s->data(), U->data(), &n, VT->data(), &n, work->data(), &lw,
                    iwork->data(), &inf);
          }};
}

Runner oursLu(int n) {
  auto A0 = randomSquare(n, 13);
  auto A = std::make_shared<std::vector<double>>(A0);
  auto piv = std::make_shared<std::vector<int32_t>>(n);
  return {[A, A0] { *A = A0; },
          [A, piv, n] {
            double det[2];
            lu_factor(n, n, 0.0, det, A->data(), piv->data());
          }};
}

// dgetrf takes no workspace, so this runner has no size query.
Runner lapackLu(int n) {
  auto A0 = randomSquare(n, 13);
  auto A = std::make_shared<std::vector<double>>(A0);
  auto piv = std::make_shared<std::vector<int>>(n);
  return {[A, A0] { *A = A0; },
          [A, piv, n] {
            int info;
            dgetrf_(&n, &n, A->data(), &n, piv->data(), &info);
          }};
}

Runner oursQr(int n) {
  auto A0 = randomSquare(n, 17);
  auto A = std::make_shared<std::vector<double>>(A0);
  auto jp = std::make_shared<std::vector<int32_t>>(n);
  auto rd = std::make_shared<std::vector<double>>(n);
  auto wk = std::make_shared<std::vector<double>>(n);
  return {[A, A0, jp] {
            *A = A0;
            // The pivot vector is an argument of the factorization too, so it is reset with the
            // matrix and each repetition starts from the same state.
            std::fill(jp->begin(), jp->end(), 0);
          },
          [A, jp, rd, wk, n] { qr_decomp(n, n, 0, n, 0, jp->data(), 0.0, A->data(), nullptr, rd->data(), wk->data()); }};
}

Runner lapackQr(int n) {
  auto A0 = randomSquare(n, 17);
  auto A = std::make_shared<std::vector<double>>(A0);
  auto jp = std::make_shared<std::vector<int>>(n);
  auto tau = std::make_shared<std::vector<double>>(n);
  auto work = std::make_shared<std::vector<double>>();
  int lwork = -1, info;
  double q;
  dgeqp3_(&n, &n, A->data(), &n, jp->data(), tau->data(), &q, &lwork, &info);
  work->resize((size_t)q);
  return {[A, A0, jp] {
            *A = A0;
            // On entry a nonzero jpvt entry marks a column to be moved to the front and kept
            // there, and on exit the array holds the permutation. Without this reset a second run
            // would find every column fixed and do no pivoting.
            std::fill(jp->begin(), jp->end(), 0);
          },
          [A, jp, tau, work, n] {
            int lw = (int)work->size(), inf;
            dgeqp3_(&n, &n, A->data(), &n, jp->data(), tau->data(), work->data(), &lw, &inf);
          }};
}

double bestSeconds(const Runner& r, int n) {
  // Small orders finish quickly and are noisier, so they get more repetitions: n = 50 runs 20
  // times, n = 200 five times, n = 800 three times.
  const int reps = n >= 800 ? 3 : n >= 200 ? 5 : 20;
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    r.prepare();
    const auto t0 = std::chrono::steady_clock::now();
    r.run();
    const auto t1 = std::chrono::steady_clock::now();
    // Takes the minimum, since interference from the machine can only lengthen a run.
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

struct Pair {
  const char* name;
  const char* ref;
  // Makers rather than finished runners, so that buffers are allocated only for the order being
  // measured.
  Runner (*ours)(int);
  Runner (*lapack)(int);
};
const Pair kPairs[] = {
    {"symeig_packed", "dsyevd", oursEig, lapackEig},
    {"svd_driver", "dgesdd", oursSvd, lapackSvd},
    {"lu_factor", "dgetrf", oursLu, lapackLu},
    {"qr_decomp", "dgeqp3", oursQr, lapackQr},
};
const int kOrders[] = {50, 200, 800};

void printRatios() {
  std::printf("%-14s %-7s %5s %12s %12s %8s\n", "routine", "ref", "n", "ours [s]", "lapack [s]", "ratio");
  for (const Pair& p : kPairs)
    for (int n : kOrders) {
      // The temporary Runner dies at the end of the statement, so our buffers are released before
      // LAPACK's are allocated.
      const double a = bestSeconds(p.ours(n), n);
      const double b = bestSeconds(p.lapack(n), n);
      // A ratio above 1 means ours is slower: 0.004 s against 0.002 s prints 2.00.
      std::printf("%-14s %-7s %5d %12.6f %12.6f %8.2f\n", p.name, p.ref, n, a, b, a / b);
      benchratio::report(std::string(p.name) + " vs " + p.ref + " n=" + std::to_string(n), a / b, 2);
    }
  // Pushes the table out before the registered benchmarks start printing.
  std::fflush(stdout);
}

void runBench(benchmark::State& st, Runner (*make)(int)) {
  const int n = (int)st.range(0);
  // Built before the timed loop, so generating the matrix and querying the workspace do not count.
  Runner r = make(n);
  for (auto _ : st) {
    // Restoring the input is excluded from the time. Pausing has a cost of its own, which weighs
    // most at n = 50; bestSeconds reads the clock directly instead.
    st.PauseTiming();
    r.prepare();
    st.ResumeTiming();
    r.run();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Set before any routine runs, so it covers both the table and the registered benchmarks.
  openblas_set_num_threads(1);
  for (const Pair& p : kPairs) {
    for (int n : kOrders) {
      // The library appends the Arg to the name, so the order shows twice, as in
      // lu_factor/200/200; a filter has to match that form.
      benchmark::RegisterBenchmark((std::string(p.name) + "/" + std::to_string(n)).c_str(), runBench, p.ours)
          ->Arg(n)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((std::string(p.ref) + "/" + std::to_string(n)).c_str(), runBench, p.lapack)
          ->Arg(n)->Unit(benchmark::kMillisecond);
    }
  }
  // Runs before the command line is parsed, so the table is measured and printed whatever
  // benchmark filter is given.
  printRatios();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
