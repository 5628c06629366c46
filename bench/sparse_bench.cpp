// Sparse linear solvers on Jacobian-like matrices: the dynamic fill-in kind
// and the static-pattern kind against a reference direct solver (KLU) run
// in the same process on the same matrices. For each matrix: load + factor
// + solve repeated with fresh values, time per repetition, and the ratio to
// the reference's factor + solve (and to its refactorization, which reuses
// the pivot order as the static kind does).
//
// Matrices: block lower-triangular with dense diagonal blocks (sizes 2..24)
// and a few entries below the blocks; random sparse with about 5 entries a
// row and a nonzero diagonal. Orders 100, 1000 and 10000.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <tuple>
#include <vector>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ratio_line.h"

#include <suitesparse/klu.h>

#include "host/program.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/linalg/linsolver.h"
#include "tarvelix/linalg/sparselu.h"
#include "tarvelix/linalg/staticlu.h"
#include "test/support/fakehost.h"

namespace {

using Triplet = std::tuple<int32_t, int32_t, double>;
using Clock = std::chrono::steady_clock;

// The ordering hook runKind installs on each solver: position i gets row i, so the rows keep the
// order of the generated matrix, whatever the symbols look like.
void identityOrder(RunContext*, SymbolList*, SymbolList* rows, SymbolList*, int32_t* order) {
  for (int32_t i = 0; i < rows->count; ++i) order[i] = i;
}

// Each diagonal entry is b + 1 plus a draw from [-1, 1), so at least b, while the other b - 1
// entries of its row within the block sum to less than b in magnitude. With b = 3 the diagonal is
// 3 or more against at most 2. The diagonal therefore dominates inside its own block; the entries
// left of the block are not counted in this.
std::vector<Triplet> blockTriangular(int32_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::uniform_int_distribution<int32_t> size(2, 24);
  std::vector<Triplet> t;
  int32_t start = 0;
  while (start < n) {
    // The last block is cut to what remains, so it can be smaller than the 2 the distribution
    // starts at, down to a single row.
    const int32_t b = std::min(size(g), n - start);
    for (int32_t i = start; i < start + b; ++i) {
      for (int32_t j = start; j < start + b; ++j) t.emplace_back(i, j, i == j ? b + 1.0 + u(g) : u(g));
      // a few entries to the left of the block (earlier blocks feed this one)
      if (start > 0)
        for (int k = 0; k < 2; ++k) t.emplace_back(i, std::uniform_int_distribution<int32_t>(0, start - 1)(g), u(g));
    }
    start += b;
  }
  // drop repeated positions
  std::sort(t.begin(), t.end(), [](auto& a, auto& b) {
    return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) < std::get<0>(b) : std::get<1>(a) < std::get<1>(b);
  });
  // unique removes only neighbours, hence the sort by row and column before it. Repeats arise when
  // both draws for a row hit the same earlier column.
  t.erase(std::unique(t.begin(), t.end(), [](auto& a, auto& b) {
            return std::get<0>(a) == std::get<0>(b) && std::get<1>(a) == std::get<1>(b);
          }), t.end());
  // The solvers must cope with entries in no particular order. The generator is seeded, so a rerun
  // of the same build gets the same order.
  std::shuffle(t.begin(), t.end(), g);
  return t;
}

// Each row starts with its diagonal, in [3, 5), and draws four more columns. A draw that hits a
// column already in the row is dropped, so a row has one to five entries and no position repeats.
std::vector<Triplet> randomSparse(int32_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::uniform_int_distribution<int32_t> col(0, n - 1);
  std::vector<Triplet> t;
  std::vector<char> seen((size_t)n);
  for (int32_t i = 0; i < n; ++i) {
    std::vector<int32_t> cols = {i};
    seen[i] = 1;
    for (int k = 0; k < 4; ++k) {
      const int32_t c = col(g);
      if (!seen[c]) {
        seen[c] = 1;
        cols.push_back(c);
      }
    }
    for (int32_t c : cols) {
      // Clearing just the columns this row used keeps the cost per row at its few entries instead
      // of n.
      seen[c] = 0;
      t.emplace_back(i, c, c == i ? 4.0 + u(g) : u(g));
    }
  }
  return t;
}

// Presents the triplets as the symbol-based pattern that the solver's analyse and load take. The
// pattern points into this object's own vectors, so the object must outlive its use and must not
// be copied. The symbols serve as distinct addresses only and have no record behind them.
struct Pattern {
  std::vector<SymbolRecord*> rows, cols, cells;
  std::vector<int32_t> ri, ci, rc, cc;
  SparsePattern pat{};
  explicit Pattern(int32_t n, const std::vector<Triplet>& t) {
    // Distinct fake symbols: addresses in a buffer of 2n bytes.
    static std::vector<char> space;
    // The buffer is shared by all instances and refilled here, so just one Pattern may be in use
    // at a time.
    space.assign(2 * (size_t)n, 0);
    for (int32_t i = 0; i < n; ++i) {
      rows.push_back(reinterpret_cast<SymbolRecord*>(&space[i]));
      cols.push_back(reinterpret_cast<SymbolRecord*>(&space[n + i]));
    }
    rc.assign(n, 0);
    cc.assign(n, 0);
    for (auto [r, c, v] : t) {
      // Entry k of the index arrays is triplet k; runKind relies on this order when it writes the
      // solver's values.
      ri.push_back(r);
      ci.push_back(c);
      cells.push_back(nullptr);
      ++rc[r];
      ++cc[c];
    }
    // The pointers are taken after the last push_back, since growth could move the vectors'
    // storage.
    pat.rows = {n, rows.data(), nullptr};
    pat.columns = {n, cols.data(), nullptr};
    pat.cells = {(int32_t)t.size(), cells.data(), nullptr};
    pat.rowIndex = ri.data();
    pat.colIndex = ci.data();
    pat.rowCounts = rc.data();
    pat.colCounts = cc.data();
  }
};

// Values of repetition r: the matrix's values times a factor per entry.
double valueOf(const Triplet& e, int r) { return std::get<2>(e) * (1.0 + 0.01 * ((r + std::get<0>(e)) % 7)); }

// The largest error of A*x - b relative to the largest entry of b. The matrix is rebuilt for
// repetition r, so r must be the repetition that produced x.
double residual(int32_t n, const std::vector<Triplet>& t, int r, const std::vector<double>& x,
                const std::vector<double>& b) {
  std::vector<double> ax(n, 0.0);
  for (auto& e : t) ax[std::get<0>(e)] += valueOf(e, r) * x[std::get<1>(e)];
  double m = 0, bn = 0;
  for (int32_t i = 0; i < n; ++i) {
    m = std::max(m, std::fabs(ax[i] - b[i]));
    bn = std::max(bn, std::fabs(b[i]));
  }
  return m / bn;
}

// Times are in seconds, and -1 marks a figure that was not reached. ok is set only after every
// repetition has factored.
struct Timing {
  double analyse = -1, perRep = -1, resid = -1;
  bool ok = false;
};

// Analyses the pattern once, outside the repetition time, then writes values, loads, factors and
// solves in each repetition. A failure in analyse or factor releases the solver and returns with
// ok false.
Timing runKind(int32_t kind, int32_t n, const std::vector<Triplet>& t, int reps, RunContext* run) {
  Timing out;
  HostPool* pool = FakeHost::current()->newPool();
  Pattern p(n, t);
  ProgramHandle prog{run, nullptr, nullptr};
  LinSolver* s = modlinsol_create(pool, n, kind);
  s->program = &prog;
  s->blockOrder = identityOrder;
  auto t0 = Clock::now();
  if (s->m.analyse(s, &p.pat) != 0) {
    s->m.release(s);
    return out;
  }
  out.analyse = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> b(n), x(n);
  for (int32_t i = 0; i < n; ++i) b[i] = std::sin(1.0 + i);
  t0 = Clock::now();
  for (int r = 0; r < reps; ++r) {
    // Computing the values is inside the timed loop, as it is in runKlu, so both sides carry the
    // same cost.
    for (size_t k = 0; k < t.size(); ++k) s->values[k] = valueOf(t[k], r);
    s->m.load(s, &p.pat);
    if (s->m.factor(s) != 0) {
      s->m.release(s);
      return out;
    }
    s->m.solve(s, b.data(), x.data());
  }
  out.perRep = std::chrono::duration<double>(Clock::now() - t0).count() / reps;
  out.resid = residual(n, t, reps - 1, x, b);
  out.ok = true;
  // The state has to be read before release.
  if (std::getenv("SPARSE_BENCH_STATS") && kind != kLinSolverStatic) {
    const SpluState* st = *static_cast<SpluState**>(s->impl);
    std::printf("  dynamic store: capacity %d, active %d, multipliers %d, compactions %d\n", st->capacity,
                st->activeCount, st->tailCount, st->compactions);
  }
  s->m.release(s);
  return out;
}

struct KluTiming {
  double factor = -1, refactor = -1, resid = -1;
};

// Times two loops over the same values: a full factorization per repetition, and a refactorization
// on pivots chosen once. The symbolic analysis is in neither figure.
KluTiming runKlu(int32_t n, const std::vector<Triplet>& t, int reps) {
  KluTiming out;
  // Column-compressed form; pos[k] is where triplet k lands.
  std::vector<int32_t> ap(n + 1, 0), ai(t.size()), pos(t.size());
  std::vector<double> ax(t.size());
  for (auto& e : t) ++ap[std::get<1>(e) + 1];
  // Counts were stored one place to the right, so the running sum gives column starts: counts 2,
  // 1, 3 become 0, 2, 3, 6.
  for (int32_t j = 0; j < n; ++j) ap[j + 1] += ap[j];
  std::vector<int32_t> next(ap.begin(), ap.end() - 1);
  for (size_t k = 0; k < t.size(); ++k) {
    pos[k] = next[std::get<1>(t[k])]++;
    ai[pos[k]] = std::get<0>(t[k]);
  }
  klu_common common;
  klu_defaults(&common);
  klu_symbolic* sym = klu_analyze(n, ap.data(), ai.data(), &common);
  std::vector<double> b(n), x(n);
  for (int32_t i = 0; i < n; ++i) b[i] = std::sin(1.0 + i);
  auto fill = [&](int r) {
    for (size_t k = 0; k < t.size(); ++k) ax[pos[k]] = valueOf(t[k], r);
  };
  auto t0 = Clock::now();
  for (int r = 0; r < reps; ++r) {
    fill(r);
    klu_numeric* num = klu_factor(ap.data(), ai.data(), ax.data(), sym, &common);
    // klu_solve overwrites the right-hand side with the solution, so b is copied afresh each time.
    x = b;
    klu_solve(sym, num, n, 1, x.data(), &common);
    klu_free_numeric(&num, &common);
  }
  out.factor = std::chrono::duration<double>(Clock::now() - t0).count() / reps;
  // This untimed factorization fixes the pivot order that every klu_refactor below reuses.
  fill(0);
  klu_numeric* num = klu_factor(ap.data(), ai.data(), ax.data(), sym, &common);
  t0 = Clock::now();
  for (int r = 0; r < reps; ++r) {
    fill(r);
    klu_refactor(ap.data(), ai.data(), ax.data(), sym, num, &common);
    x = b;
    klu_solve(sym, num, n, 1, x.data(), &common);
  }
  out.refactor = std::chrono::duration<double>(Clock::now() - t0).count() / reps;
  out.resid = residual(n, t, reps - 1, x, b);
  klu_free_numeric(&num, &common);
  klu_free_symbolic(&sym, &common);
  return out;
}

}  // namespace

// Arguments (optional): a matrix kind (0 block-triangular, 1 random) and an
// order, to run one case only.
// Arguments of the benchmark library's form (--benchmark_out=... from
// scripts/bench.sh) are not cases and are skipped.
int main(int argc, char** argv) {
  std::vector<const char*> cases;
  for (int a = 1; a < argc; ++a)
    if (std::strncmp(argv[a], "--", 2) != 0) cases.push_back(argv[a]);
  // A negative kind runs both kinds, and an order of zero or less runs all orders.
  const int onlyKind = cases.size() > 0 ? std::atoi(cases[0]) : -1;
  const int onlyN = cases.size() > 1 ? std::atoi(cases[1]) : -1;
  // runKind takes its pool from the current host, so this one lives through all cases.
  FakeHost host;
  ProcState ps{};
  RunContext run{};
  run.ps = &ps;
  std::printf("%-10s %6s %7s | %-30s | %-30s | %-22s | %s\n", "matrix", "n", "nnz", "dynamic: ms/rep (x KLU) resid",
              "static: ms/rep (x KLU-re) resid", "KLU: factor / refactor", "analyse ms dyn/static");
  for (int kindOfMatrix = 0; kindOfMatrix < 2; ++kindOfMatrix) {
    for (int32_t n : {100, 1000, 10000}) {
      if ((onlyKind >= 0 && onlyKind != kindOfMatrix) || (onlyN > 0 && onlyN != n)) continue;
      if (kindOfMatrix == 1 && n == 10000 && onlyN != n) {
        // Random coupling has no structure to keep the fill down: every
        // direct factorization of this one runs for minutes. Ask for it
        // explicitly ("1 10000").
        std::printf("%-10s %6d   (skipped: fill of order n^2, minutes per factorization; run with arguments 1 10000)\n",
                    "random5", n);
        continue;
      }
      const auto t = kindOfMatrix == 0 ? blockTriangular(n, 7) : randomSparse(n, 7);
      // Fewer repetitions for larger orders keep the run short: 2000, 200, then 3 for
      // block-triangular or 1 for random.
      const int reps = n == 100 ? 2000 : n == 1000 ? 200 : kindOfMatrix == 0 ? 3 : 1;
      const KluTiming k = runKlu(n, t, reps);
      if (std::getenv("SPARSE_BENCH_STATS"))
        std::printf("  reference: factor %.4f ms, refactor %.4f ms, residual %.1e\n", 1e3 * k.factor, 1e3 * k.refactor,
                    k.resid);
      std::fflush(stdout);
      const Timing d = runKind(0, n, t, reps, &run);
      // Both kinds share one process state, so the stop flag is cleared before the static run.
      ps.stop = 0;
      const Timing s = runKind(1, n, t, reps, &run);
      char dyn[64], sta[64];
      // Dynamic is compared with the full factorization, static below with the refactorization: 3
      // ms against 2 ms prints as 1.50x.
      if (d.ok) std::snprintf(dyn, sizeof dyn, "%9.4f (%5.2fx) %7.1e", 1e3 * d.perRep, d.perRep / k.factor, d.resid);
      else std::snprintf(dyn, sizeof dyn, "failed");
      if (s.ok) std::snprintf(sta, sizeof sta, "%9.4f (%5.2fx) %7.1e", 1e3 * s.perRep, s.perRep / k.refactor, s.resid);
      else std::snprintf(sta, sizeof sta, "analysis refused (fill)");
      char an[48];
      std::snprintf(an, sizeof an, "%.2f / %s", 1e3 * d.analyse, s.ok ? std::to_string(1e3 * s.analyse).c_str() : "-");
      std::printf("%-10s %6d %7zu | %-30s | %-30s | %8.4f / %8.4f ms | %s\n", kindOfMatrix == 0 ? "blocktri" : "random5",
                  n, t.size(), dyn, sta, 1e3 * k.factor, 1e3 * k.refactor, an);
      const std::string label = std::string(kindOfMatrix == 0 ? "blocktri" : "random5") + " n=" + std::to_string(n);
      // A failed dynamic run is reported with ratio 0, while a static run that did not finish gets
      // no line.
      benchratio::report("dynamic LU / factor, " + label, d.ok ? d.perRep / k.factor : 0, 2);
      if (s.ok) benchratio::report("static LU / refactor, " + label, s.perRep / k.refactor, 2);
    }
  }
  return 0;
}
