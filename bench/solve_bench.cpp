// Dynamic simulation of a large sparse simultaneous model: the SOLVE
// statement (NEWTON, and SEIDEL) against a reference in the same run that
// solves the same system observation by observation with KLU from
// hand-written residuals and Jacobian.
//
// The model has kEq equations over kObs observations (plus one row before
// the range that supplies the first lags):
//
//   y_i = a_i + b_i*y_p(i) + c_i*y_q(i) + d_i*lag(y_i) + x_k(i)
//
// p(i) = i-1 (a lower-triangular chain); q(i) is an earlier equation for
// most i and a later one for every 25th, so the system holds feedback loops
// and is truly simultaneous. |b_i| + |c_i| <= 0.45, so the system is
// diagonally dominant and Seidel converges; 0.1 <= d_i <= 0.4 keeps the
// dynamics stable. The data (a CSV in a temporary directory) come from the
// model with small shocks, from a fixed seed.
//
// Both sides run in a fresh process of this program (`--side`), so that the
// peak resident memory (ru_maxrss from wait4) is each side's own; an idle
// side gives the baseline that the memory figures are net of. Each side
// reads the CSV, solves every observation and writes the whole solution as a
// data set: the SOLVE side runs the program through the stand-in host in
// process (the module linked in), the reference reads the CSV, analyses the
// Jacobian's pattern once, and per observation evaluates the residuals,
// fills the Jacobian's values, refactors and solves (Newton to the same
// convergence measure as SOLVE: max |r_i| / (|y_i| + 1e-6) <= CONVERGE).
//
// Counters: seconds of both sides (best of kRuns), their ratio (SOLVE /
// reference; the aim is at most 2), the seconds of the SOLVE program on the
// first two rows only (reading, compiling and analysing the model: the
// fixed cost), the peak resident memory of both sides net of the idle
// process in MB, and the largest relative difference between the two
// sides' solutions at the last observation (a benchmark of a wrong answer
// is worthless: above 1e-6 the benchmark fails).
#include <benchmark/benchmark.h>
#include <strings.h>
#include <unistd.h>

#include <suitesparse/klu.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/side_bench_util.h"

namespace fs = std::filesystem;

namespace {

using sidebench::column;
using sidebench::memberFile;
using sidebench::num;
using sidebench::seconds;
using sidebench::SideRun;
using sidebench::toDouble;

constexpr int kEq = 1000, kObs = 1000, kExog = 50, kRuns = 3;
constexpr double kConverge = 1e-10;
// The two sides must agree to this relative difference at the last
// observation.
constexpr double kAgree = 1e-6;

// ------------------------------------------------------------ the model

struct Model {
  std::vector<double> a, b, c, d;
  std::vector<int> p, q, k;  // p(i), q(i): coupled equations; k(i): exogenous column
};

Model makeModel() {
  std::mt19937_64 g(4711);
  std::uniform_real_distribution<double> u(0, 1);
  Model m;
  for (int i = 0; i < kEq; ++i) {
    const double bi = (u(g) < 0.5 ? -1 : 1) * (0.05 + 0.2 * u(g));
    const double ci = (u(g) < 0.5 ? -1 : 1) * (0.05 + 0.15 * u(g));
    m.a.push_back(1 + 9 * u(g));
    m.b.push_back(i > 0 ? bi : 0);
    m.c.push_back(ci);
    m.d.push_back(0.1 + 0.3 * u(g));
    m.p.push_back(i > 0 ? i - 1 : 1);
    int qi;
    if (i % 25 == 24 || i < 2) {
      // feedback: an equation further down the chain
      qi = i + 2 + (int)(u(g) * 40);
      if (qi >= kEq) qi = (i + 7) % kEq;
    } else {
      qi = (int)(u(g) * (i - 1));  // an earlier equation other than p(i)
    }
    if (qi == i || qi == m.p.back()) qi = (i + 3) % kEq;
    m.q.push_back(qi);
    m.k.push_back(i % kExog);
  }
  return m;
}

// The program: the coefficients as literals (shortest round-trip form, so
// both sides use the same doubles).
std::string program(const Model& m, const std::string& data, const std::string& method, int last) {
  std::string s = "model data=b." + data + ";\n";
  for (int i = 0; i < kEq; ++i) {
    s += " y" + std::to_string(i + 1) + " = " + num(m.a[(size_t)i]);
    if (m.b[(size_t)i] != 0) s += " + " + num(m.b[(size_t)i]) + "*y" + std::to_string(m.p[(size_t)i] + 1);
    s += " + " + num(m.c[(size_t)i]) + "*y" + std::to_string(m.q[(size_t)i] + 1);
    s += " + " + num(m.d[(size_t)i]) + "*lag(y" + std::to_string(i + 1) + ")";
    s += " + x" + std::to_string(m.k[(size_t)i] + 1) + ";\n";
  }
  s += " range t = 1 to " + std::to_string(last) + ";\n";
  s += " solve y1-y" + std::to_string(kEq) + " / dynamic " + method + " converge=" + num(kConverge) +
       " maxiter=200 out=work.sol noprint;\nrun;\nquit;\n";
  return s;
}

// One solve of the system by fixed-point sweeps (the data generator only).
void sweepSolve(const Model& m, const std::vector<double>& lag, const double* x, double* y) {
  for (int it = 0; it < 200; ++it) {
    double change = 0;
    for (int i = 0; i < kEq; ++i) {
      const size_t s = (size_t)i;
      const double v = m.a[s] + m.b[s] * y[m.p[s]] + m.c[s] * y[m.q[s]] + m.d[s] * lag[s] + x[m.k[s]];
      change = std::max(change, std::fabs(v - y[s]));
      y[s] = v;
    }
    if (change < 1e-13) return;
  }
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Rows t = 0..kObs: t, y1..yN, x1..xK. Row 0 gives the first lags.
void writeData(const Model& m, const fs::path& dir) {
  std::mt19937_64 g(20261215);
  std::normal_distribution<double> n(0, 1);
  std::string all = "t";
  for (int i = 1; i <= kEq; ++i) all += ",y" + std::to_string(i);
  for (int j = 1; j <= kExog; ++j) all += ",x" + std::to_string(j);
  all += '\n';
  std::string head = all;
  std::vector<double> y((size_t)kEq, 5.0), lag((size_t)kEq, 5.0), x((size_t)kExog);
  for (int t = 0; t <= kObs; ++t) {
    for (double& v : x) v = std::round((2 + n(g)) * 1e4) / 1e4;
    sweepSolve(m, lag, x.data(), y.data());
    std::string row = std::to_string(t);
    for (int i = 0; i < kEq; ++i) {
      // the observed value: the model's plus a shock, rounded as data are
      y[(size_t)i] = std::round((y[(size_t)i] + 0.05 * n(g)) * 1e6) / 1e6;
      row += ',' + num(y[(size_t)i]);
    }
    for (double v : x) row += ',' + num(v);
    row += '\n';
    all += row;
    if (t <= 2) head += row;
    lag = y;
  }
  writeFile(dir / "sim.csv", all);
  writeFile(dir / "head.csv", head);
}

// ------------------------------------------------------------ CSV reading

struct Table {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
  int col(const std::string& name) const { return column(names, name); }
};

std::vector<std::string> splitLine(const std::string& l) {
  std::vector<std::string> v;
  std::string cur;
  bool quoted = false;
  for (char ch : l) {
    if (ch == '"') quoted = !quoted;
    else if (ch == ',' && !quoted) {
      v.push_back(cur);
      cur.clear();
    } else if (ch != '\r') cur += ch;
  }
  v.push_back(cur);
  return v;
}

Table readTable(const fs::path& p) {
  Table t;
  std::ifstream in(p);
  std::string line;
  if (!std::getline(in, line)) return t;
  t.names = splitLine(line);
  while (std::getline(in, line))
    if (!line.empty()) t.rows.push_back(splitLine(line));
  return t;
}

// The solution y1..yN of the last row of a solution data set: the last
// PREDICT row when the set has _TYPE_, else the last row. Empty when the
// file or a column is missing.
std::vector<double> lastSolution(const fs::path& p) {
  const Table t = readTable(p);
  const int type = t.col("_TYPE_");
  const std::vector<std::string>* last = nullptr;
  for (const auto& r : t.rows) {
    if (type >= 0 && ((size_t)type >= r.size() || r[(size_t)type].find("PREDICT") == std::string::npos)) continue;
    last = &r;
  }
  if (!last) return {};
  std::vector<double> y;
  for (int i = 1; i <= kEq; ++i) {
    const int c = t.col("y" + std::to_string(i));
    if (c < 0 || (size_t)c >= last->size()) return {};
    y.push_back(toDouble((*last)[(size_t)c]));
  }
  return y;
}

// ------------------------------------------------------------ the sides

// The reference: read the CSV, analyse once, Newton with KLU per
// observation, write the solution.
int kluSide(const fs::path& dir) {
  const Model m = makeModel();
  const auto t0 = std::chrono::steady_clock::now();
  // The whole file in one read, numbers by from_chars.
  const std::string text = sidebench::fileText(dir / "sim.csv");
  if (text.empty()) return 4;
  const char* s = text.data();
  const char* end = s + text.size();
  s = (const char*)std::memchr(s, '\n', (size_t)(end - s)) + 1;
  const int cols = 1 + kEq + kExog;
  std::vector<double> data;
  data.reserve((size_t)(kObs + 1) * cols);
  while (s < end) {
    for (int j = 0; j < cols; ++j) {
      double v = 0;
      s = std::from_chars(s, end, v).ptr + 1;
      data.push_back(v);
    }
  }
  const size_t rows = data.size() / cols;
  if (rows != (size_t)kObs + 1) return 4;
  auto Y = [&](size_t t, int i) { return data[t * cols + 1 + (size_t)i]; };
  auto X = [&](size_t t, int j) { return data[t * cols + 1 + kEq + (size_t)j]; };

  // The Jacobian of r_i = pred_i - y_i: -1 on the diagonal, b_i at (i, p),
  // c_i at (i, q). CSC storage, with the position of each entry.
  std::vector<std::vector<std::pair<int, int>>> byCol((size_t)kEq);  // (row, slot) per column
  std::vector<int> slotDiag((size_t)kEq), slotP((size_t)kEq, -1), slotQ((size_t)kEq);
  std::vector<double> vals;
  auto add = [&](int r, int c) {
    vals.push_back(0);
    byCol[(size_t)c].push_back({r, (int)vals.size() - 1});
    return (int)vals.size() - 1;
  };
  for (int i = 0; i < kEq; ++i) {
    slotDiag[(size_t)i] = add(i, i);
    if (m.b[(size_t)i] != 0) slotP[(size_t)i] = add(i, m.p[(size_t)i]);
    slotQ[(size_t)i] = add(i, m.q[(size_t)i]);
  }
  std::vector<int> ap((size_t)kEq + 1, 0), ai, where(vals.size());
  for (int c = 0; c < kEq; ++c) {
    auto& e = byCol[(size_t)c];
    std::sort(e.begin(), e.end());
    for (auto [r, slot] : e) {
      where[(size_t)slot] = (int)ai.size();
      ai.push_back(r);
    }
    ap[(size_t)c + 1] = (int)ai.size();
  }
  std::vector<double> ax(ai.size());
  klu_common common;
  klu_defaults(&common);
  klu_symbolic* sym = klu_analyze(kEq, ap.data(), ai.data(), &common);
  klu_numeric* numeric = nullptr;
  if (!sym) return 5;
  const auto loop0 = std::chrono::steady_clock::now();

  std::vector<double> y((size_t)kEq), lag((size_t)kEq), r((size_t)kEq), sol((size_t)kEq * kObs);
  for (int i = 0; i < kEq; ++i) lag[(size_t)i] = Y(0, i);
  auto residuals = [&](size_t t) {
    double measure = 0;
    for (int i = 0; i < kEq; ++i) {
      const size_t e = (size_t)i;
      const double pred = m.a[e] + m.b[e] * y[(size_t)m.p[e]] + m.c[e] * y[(size_t)m.q[e]] + m.d[e] * lag[e] +
                          X(t, m.k[e]);
      r[e] = pred - y[e];
      measure = std::max(measure, std::fabs(r[e]) / (std::fabs(y[e]) + 1e-6));
    }
    return measure;
  };
  int failed = 0;
  for (size_t t = 1; t <= (size_t)kObs; ++t) {
    for (int i = 0; i < kEq; ++i) y[(size_t)i] = Y(t, i);  // the start: the data values
    bool converged = false;
    for (int it = 0; it <= 200 && !converged; ++it) {
      if (residuals(t) <= kConverge) {
        converged = true;
        break;
      }
      for (int i = 0; i < kEq; ++i) {
        const size_t e = (size_t)i;
        ax[(size_t)where[(size_t)slotDiag[e]]] = -1;
        if (slotP[e] >= 0) ax[(size_t)where[(size_t)slotP[e]]] = m.b[e];
        ax[(size_t)where[(size_t)slotQ[e]]] = m.c[e];
      }
      if (!numeric) numeric = klu_factor(ap.data(), ai.data(), ax.data(), sym, &common);
      else if (!klu_refactor(ap.data(), ai.data(), ax.data(), sym, numeric, &common)) return 6;
      if (!numeric) return 6;
      // J d = r; y - d is the Newton step
      klu_solve(sym, numeric, kEq, 1, r.data(), &common);
      for (int i = 0; i < kEq; ++i) y[(size_t)i] -= r[(size_t)i];
    }
    failed += converged ? 0 : 1;
    std::copy(y.begin(), y.end(), sol.begin() + (std::ptrdiff_t)((t - 1) * kEq));
    lag = y;
  }
  const double loop = seconds(loop0);
  klu_free_numeric(&numeric, &common);
  klu_free_symbolic(&sym, &common);
  // The solution as a data set.
  std::string out = "t";
  for (int i = 1; i <= kEq; ++i) out += ",y" + std::to_string(i);
  out += '\n';
  out.reserve((size_t)kObs * kEq * 20);
  char buf[40];
  for (int t = 1; t <= kObs; ++t) {
    out.append(buf, std::to_chars(buf, buf + sizeof buf, t).ptr);
    for (int i = 0; i < kEq; ++i) {
      out += ',';
      out.append(buf, std::to_chars(buf, buf + sizeof buf, sol[(size_t)(t - 1) * kEq + (size_t)i]).ptr);
    }
    out += '\n';
  }
  writeFile(dir / "ref.csv", out);
  std::printf("%.9f %d %.9f\n", seconds(t0), failed ? 2 : 0, loop);
  return 0;
}

// ------------------------------------------------------------ the driver

const fs::path& dir() {
  static const fs::path d = [] {
    // SOLVE_BENCH_DIR keeps the data, the programs and the logs there.
    const char* keep = std::getenv("SOLVE_BENCH_DIR");
    fs::path p = keep && *keep ? fs::path(keep) : fs::temp_directory_path() / ("tvx-solve-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    const Model m = makeModel();
    writeData(m, p);
    writeFile(p / "newton.tvx", program(m, "sim", "newton", kObs));
    writeFile(p / "seidel.tvx", program(m, "sim", "seidel", kObs));
    writeFile(p / "setup.tvx", program(m, "head", "newton", 2));
    return p;
  }();
  return d;
}

// Runs this program as `--side SIDE DIR` and collects its report.
SideRun runSide(const std::string& side) { return sidebench::runSide("solve_bench", dir(), {side}); }

// Best time of kRuns; the largest peak memory among them.
SideRun best(const std::string& side) { return sidebench::best("solve_bench", dir(), {side}, kRuns); }

const SideRun& reference() {
  static const SideRun r = best("klu");
  return r;
}
const SideRun& idle() {
  static const SideRun r = runSide("idle");
  return r;
}

void report(benchmark::State& state, const std::string& method) {
  (void)dir();  // the data and programs, made once before any side runs
  SideRun solve, setup;
  for (auto _ : state) {
    solve = best(method);
    setup = best("setup");
    state.SetIterationTime(solve.seconds);
  }
  const SideRun& ref = reference();
  const SideRun& base = idle();
  const double diff = sidebench::maxRelDiff(lastSolution(memberFile(dir() / ("work-" + method), "sol")), lastSolution(memberFile(dir(), "ref")));
  std::printf("%s: SOLVE %.3f s (fixed cost on two rows %.3f s), KLU reference %.3f s (its Newton loop alone %.3f s), ratio %.2f; "
              "peak memory net of an idle process: SOLVE %.1f MB, KLU reference %.1f MB; "
              "largest relative difference at the last observation %.3g\n",
              method.c_str(), solve.seconds, setup.seconds, ref.seconds, ref.loopSeconds, solve.seconds / ref.seconds,
              solve.peakMb - base.peakMb, ref.peakMb - base.peakMb, diff);
  state.counters["solve_s"] = solve.seconds;
  state.counters["fixed_s"] = setup.seconds;
  state.counters["klu_s"] = ref.seconds;
  state.counters["klu_loop_s"] = ref.loopSeconds;
  state.counters["ratio"] = ref.seconds > 0 ? solve.seconds / ref.seconds : 0;
  state.counters["aim"] = 2;   // the ratio this case should stay within
  state.counters["solve_peak_MB"] = solve.peakMb - base.peakMb;
  state.counters["klu_peak_MB"] = ref.peakMb - base.peakMb;
  state.counters["max_rel_diff"] = diff;
  state.counters["within_target"] = solve.seconds <= 2 * ref.seconds ? 1 : 0;
  if (!solve.ok || solve.status > 1 || !setup.ok || setup.status > 1) {
    // The errors of the program's log, which goes with the directory.
    for (const std::string& run : {method, std::string("setup")}) sidebench::printLogErrors(dir(), run);
    state.SkipWithError(("the SOLVE program failed (status " + std::to_string(std::max(solve.status, setup.status)) +
                         ")").c_str());
  }
  else if (!ref.ok || ref.status != 0) state.SkipWithError("the KLU reference failed");
  else if (!(diff <= kAgree)) state.SkipWithError("the SOLVE solution differs from the reference");
}

void BM_DynamicNewton1000x1000(benchmark::State& state) { report(state, "newton"); }
void BM_DynamicSeidel1000x1000(benchmark::State& state) { report(state, "seidel"); }

BENCHMARK(BM_DynamicNewton1000x1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DynamicSeidel1000x1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--side") == 0) {
    const std::string side = argv[2];
    const fs::path d = argv[3];
    if (side == "klu") return kluSide(d);
    if (side == "idle") return sidebench::idleSide();
    return sidebench::solveSide(d, side);
  }
  // As the tarvelix command does: BLAS on the calling thread in every side,
  // no idle worker pool spinning beside the job.
  ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const char* keep = std::getenv("SOLVE_BENCH_DIR");
  std::error_code ec;
  if (!keep || !*keep) fs::remove_all(dir(), ec);
  return 0;
}
