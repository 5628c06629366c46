// The interior-point method of the math-programming solver extension over
// a run of solves of one problem, each starting where the last one ended
// (as SOLVE does from observation to observation): the warm start from the
// previous solution, the default start where the start is anything else,
// and the default start again where a warm start reaches no solution.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/optsolver.h"
#include "minihost/ext/optsolver.h"

namespace {

// Least squares of x1 - p and x2 - 1 with x1 <= 3: the solution is
// (min(p, 3), 1). Each solve keeps the least x1 it evaluated the objective
// at; poison makes the next Hessian's values not numbers.
struct Problem {
  double p = 0;
  double leastX1 = INFINITY;
  bool poison = false;
};

int32_t objective(void* ctx, const double* x, double* f, double* g) {
  auto* P = static_cast<Problem*>(ctx);
  P->leastX1 = std::min(P->leastX1, x[0]);
  const double a = x[0] - P->p, b = x[1] - 1;
  if (f) *f = a * a + b * b;
  if (g) {
    g[0] = 2 * a;
    g[1] = 2 * b;
  }
  return 0;
}
int32_t restrictions(void*, const double*, double*, double*) { return 0; }
int32_t hessian(void* ctx, const double*, double sigma, const double*, double* H) {
  auto* P = static_cast<Problem*>(ctx);
  H[0] = P->poison ? NAN : 2 * sigma;
  H[1] = 2 * sigma;
  P->poison = false;
  return 0;
}

// The lines of the solver's log.
struct Log : OrLogHandler {
  std::string text;
  static int32_t put(OrLogHandler* h, int32_t, const char* t, int32_t len) {
    static_cast<Log*>(h)->text.append(t, (size_t)len).push_back('\n');
    return 0;
  }
  static int32_t message(OrLogHandler* h, int32_t, int32_t, const char* t, int32_t len) { return put(h, 0, t, len); }
  static inline const OrLogMethods table = {message, put, nullptr, nullptr, nullptr};
  Log() : OrLogHandler{&table} {}
};

struct Solver {
  const OrSolverExtension* ext = static_cast<const OrSolverExtension*>(minihost::orSolverExtension());
  OrInstance* inst = nullptr;
  Problem prob;
  Log log;
  Solver() {
    if (!ext) return;
    int32_t status = 1;
    inst = ext->create(ext, &status);
    const double upper[] = {3, 1e20};
    const int32_t colStart[] = {0, 1, 2}, rowIndex[] = {0, 1};
    EXPECT_EQ(ext->define(inst, 2, nullptr, upper, nullptr, 0, nullptr, nullptr, nullptr, 0, 2, colStart, rowIndex), 0);
    EXPECT_EQ(ext->setCallbacks(inst, &prob, objective, restrictions, hessian), 0);
    EXPECT_EQ(ext->setInt(inst, kOrOptAlgorithm, kOrAlgInterior), 0);
    EXPECT_EQ(ext->setReal(inst, kOrOptTolerance, 1e-8), 0);
    ext->attachLog(inst, &log);
  }
  ~Solver() {
    if (inst) ext->destroy(inst);
  }
  struct Result {
    int32_t status = -1, iterations = -1;
    double x[2] = {NAN, NAN};
  };
  Result solve(double p, const double* start) {
    prob.p = p;
    prob.leastX1 = INFINITY;
    Result r;
    EXPECT_EQ(ext->setStart(inst, kOrStartPoint, 2, start, nullptr), 0);
    EXPECT_EQ(ext->solve(inst), 0);
    ext->getInt(inst, kOrResStatus, &r.status);
    ext->getInt(inst, kOrResIterations, &r.iterations);
    EXPECT_EQ(ext->getVector(inst, kOrResSolution, 2, r.x, nullptr), 0);
    return r;
  }
};

// Observations that cross the bound one way and back, each from the last
// solution: every solution is the exact one (to 1e-9; where the bound is
// the unbounded solution, p = 3, its multiplier is zero and the barrier
// leaves the square root of its parameter, as from the default start). A
// solve that starts at the last solution on its bound stays there (the
// default start moves it off the bound by a hundredth of the bound's size)
// and ends in a few iterations where the bound does not change from
// binding to free.
TEST(OrSolverWarmStart, RunOfSolvesFromTheLastSolutionStartsThere) {
  Solver s;
  ASSERT_NE(s.inst, nullptr) << "the solver extension could not be loaded";
  const double ps[] = {2.0, 2.5, 2.9, 3.0, 3.1, 3.5, 4.0, 4.1, 3.2, 2.8, 2.7};
  double start[2] = {0, 0};
  for (size_t k = 0; k < std::size(ps); ++k) {
    SCOPED_TRACE("p = " + std::to_string(ps[k]));
    const Solver::Result r = s.solve(ps[k], start);
    EXPECT_EQ(r.status, kOrStatusOptimal);
    EXPECT_NEAR(r.x[0], std::min(ps[k], 3.0), ps[k] == 3.0 ? 1e-6 : 1e-9);
    EXPECT_NEAR(r.x[1], 1.0, 1e-9);
    EXPECT_LE(r.x[0], 3.0);
    if (k > 0 && ps[k] > 3 && ps[k - 1] > 3) {
      EXPECT_GT(s.prob.leastX1, 3.0 - 1e-12);
    }
    if (k > 0 && (ps[k] >= 3) == (ps[k - 1] >= 3)) {
      EXPECT_LE(r.iterations, 3);
    }
    start[0] = r.x[0];
    start[1] = r.x[1];
  }
  EXPECT_EQ(s.log.text.find("reached no solution"), std::string::npos) << s.log.text;
}

// A start that is not the last solution gets the default start, moved off
// its bound.
TEST(OrSolverWarmStart, AnyOtherStartGetsTheDefaultStart) {
  Solver s;
  ASSERT_NE(s.inst, nullptr) << "the solver extension could not be loaded";
  const double zero[2] = {0, 0};
  const Solver::Result first = s.solve(4.0, zero);
  ASSERT_EQ(first.status, kOrStatusOptimal);
  const double other[2] = {first.x[0], first.x[1] + 0.25};
  const Solver::Result r = s.solve(4.0, other);
  EXPECT_EQ(r.status, kOrStatusOptimal);
  EXPECT_NEAR(r.x[0], 3.0, 1e-9);
  EXPECT_LE(s.prob.leastX1, 2.97 + 1e-12);
}

// A warm start that reaches no solution (here its first Hessian is not a
// number) is dropped and the solve made again from the default start,
// which reaches the solution; the log says so. The solve after it starts
// warm again.
TEST(OrSolverWarmStart, AWarmStartThatFailsIsSolvedAgainFromTheDefaultStart) {
  Solver s;
  ASSERT_NE(s.inst, nullptr) << "the solver extension could not be loaded";
  const double zero[2] = {0, 0};
  const Solver::Result first = s.solve(4.0, zero);
  ASSERT_EQ(first.status, kOrStatusOptimal);
  s.prob.poison = true;
  const Solver::Result r = s.solve(3.5, first.x);
  EXPECT_EQ(r.status, kOrStatusOptimal);
  EXPECT_NEAR(r.x[0], 3.0, 1e-9);
  EXPECT_NEAR(r.x[1], 1.0, 1e-9);
  EXPECT_LE(s.prob.leastX1, 2.97 + 1e-12);
  EXPECT_NE(s.log.text.find("The start from the previous solution reached no solution: an objective or restriction value "
                            "was not a usable number (status 40"),
            std::string::npos)
      << s.log.text;
  const Solver::Result next = s.solve(3.6, r.x);
  EXPECT_EQ(next.status, kOrStatusOptimal);
  EXPECT_GT(s.prob.leastX1, 3.0 - 1e-12);
  EXPECT_LE(next.iterations, 3);
}

// How far the heap's end moves at the first allocation that does not fit
// in the free memory at its top (blocks of 64 KB, below the size served
// by mappings of their own): the size asked plus the allocator's top pad,
// less what was free. The blocks stay allocated (the process ends soon).
long heapGrowth() {
  char* const start = static_cast<char*>(::sbrk(0));
  for (int i = 0; i < 100000; ++i) {
    void* const p = std::malloc(64 << 10);
    if (!p) return -1;
    static_cast<volatile char*>(p)[0] = 1;
    char* const end = static_cast<char*>(::sbrk(0));
    if (end != start) return end - start;
  }
  return -1;
}

// The pad the solver keeps at the top of the heap lasts while an instance
// lives, the last of several included, and no longer: the process's
// allocations after the last one ends grow the heap as they did before the
// first (in a process of its own; under the sanitizers, whose allocator is
// not the C library's, the test does not apply).
TEST(OrSolverHeap, TheTopPadLastsWhileAnInstanceLivesAndNoLonger) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator takes no allocator settings";
#endif
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t && *t) GTEST_SKIP() << "the allocator is tuned by the user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    const auto* ext = static_cast<const OrSolverExtension*>(minihost::orSolverExtension());
    if (!ext) std::_Exit(10);
    constexpr long kSmall = 4L << 20, kPad = 32L << 20;
    if (const long g = heapGrowth(); g < 0 || g > kSmall) std::_Exit(11);   // before
    int32_t status = 1;
    OrInstance* a = ext->create(ext, &status);
    OrInstance* b = ext->create(ext, &status);
    if (const long g = heapGrowth(); g < kPad) std::_Exit(12);   // two live
    ext->destroy(a);
    if (const long g = heapGrowth(); g < kPad) std::_Exit(13);   // one still lives
    ext->destroy(b);
    if (const long g = heapGrowth(); g < 0 || g > kSmall) std::_Exit(14);   // none
    OrInstance* c = ext->create(ext, &status);
    if (const long g = heapGrowth(); g < kPad) std::_Exit(15);   // a later step's
    ext->destroy(c);
    if (const long g = heapGrowth(); g < 0 || g > kSmall) std::_Exit(16);
    std::_Exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// The active-set method whose work arrays cannot be had (a problem of
// 15,000 variables asks for several GB; the child's address space is held
// to 1 GB) says that memory ran out and reports a failure, never a
// solution or an infeasible problem (in a process of its own; the
// sanitizers' allocator reports the failed request instead of returning
// nothing).
int32_t sumOfSquares(void*, const double* x, double* f, double* g) {
  constexpr int kN = 15000;
  double s = 0;
  for (int j = 0; j < kN; ++j) {
    s += (x[j] - 1) * (x[j] - 1);
    if (g) g[j] = 2 * (x[j] - 1);
  }
  if (f) *f = s;
  return 0;
}
int32_t noHessian(void*, const double*, double, const double*, double*) { return 0; }

TEST(OrSolverActiveSet, WorkArraysThatCannotBeHadAreSaidAsMemoryRunningOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator reports a failed request itself";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    constexpr int32_t kN = 15000;
    const rlimit lim{1L << 30, 1L << 30};
    if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(10);
    const auto* ext = static_cast<const OrSolverExtension*>(minihost::orSolverExtension());
    if (!ext) std::_Exit(11);
    int32_t status = 1;
    OrInstance* inst = ext->create(ext, &status);
    std::vector<int32_t> colStart(kN + 1, 0);
    std::vector<double> lower(kN, -5), start(kN, 0);
    Log log;
    if (ext->define(inst, kN, lower.data(), nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, colStart.data(),
                    nullptr) != 0 ||
        ext->setCallbacks(inst, nullptr, sumOfSquares, restrictions, noHessian) != 0 ||
        ext->setInt(inst, kOrOptAlgorithm, kOrAlgActiveSet) != 0 ||
        ext->setStart(inst, kOrStartPoint, kN, start.data(), nullptr) != 0)
      std::_Exit(12);
    ext->attachLog(inst, &log);
    if (ext->solve(inst) != 0) std::_Exit(13);
    int32_t st = -1;
    ext->getInt(inst, kOrResStatus, &st);
    const std::string why = ext->reason(inst);
    ext->destroy(inst);
    if (st != kOrStatusFailed) std::_Exit(14);
    if (why != "the active-set method stopped: memory ran out") std::_Exit(15);
    if (log.text.find("memory ran out") == std::string::npos) std::_Exit(16);
    std::_Exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
