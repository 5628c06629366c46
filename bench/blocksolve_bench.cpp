// SOLVE of a block-structured model: a recursive chain of small
// simultaneous blocks (2 to 24 equations, dense inside, every equation with
// two links to variables of earlier blocks), linear, over 20 observations,
// and the same chain made nonlinear (the links through LOG and SQRT, a
// product of two variables of the block in every equation) over 200
// observations, where each observation's Newton iterations weigh as much as
// the set-up,
// against a reference in the same run that solves the same system
// observation by observation by a hand-written Newton loop over a sparse
// direct solver (KLU: analysed once, factored, refactored and solved), and
// against the hand-written loop a user of Python would write
// (bench/blocksolve_scipy.py: the residuals as one sparse product, Newton
// over SciPy's SuperLU in the equations' own column order; run when
// python3 with SciPy is found: TVX_PYTHON, else /usr/bin/python3, else
// python3).
//
// Sizes 1,000, 3,000, 10,000 and 30,000 equations of the linear chain and
// 10,000 of the nonlinear one (or the sizes given as arguments: a number for
// the linear chain, nN for the nonlinear chain of N equations).
// Each side is a whole process, timed from outside (from its start to its
// exit: the command's start-up, the module's load and the Python
// interpreter's imports are in the time, as they are in what a user waits
// for), and the sides run in turns, run by run (SOLVE, the KLU loop, the
// SciPy loop, then again), so that a change of the machine's load between
// runs touches every side; each ratio is the median of the runs' ratios.
// The SOLVE side is the `tarvelix` command on the program (its listing
// discarded, its log kept) writing the solution as a data set; the
// references read the same CSV and write their solutions. Both solutions
// must agree (relative 1e-7) at every observation, else the case fails.
// Peak resident memory is each process's own (ru_maxrss from wait4: the
// command's as its side waits for it, so that the pages of the side's
// start, a copy of the benchmark's, are not counted); the SOLVE side's is
// net of the command on an empty program.
//
// Output: a table per size and RATIO lines (SOLVE seconds / the
// reference's seconds, the median of the interleaved runs' ratios; the aim
// is 2, 1 against the SciPy loop from 10,000 equations of the linear chain
// and 0.5 against it on the nonlinear chain) for
// scripts/bench.sh, and the SOLVE side's peak memory per equation in KB
// (net of the empty program; not a ratio: the aim is 20 KB an equation),
// and at each size of the linear chain the peak memory of --parse-only on
// the same program in bytes a byte of its text (net of the empty program;
// the aim is 100).
#include <suitesparse/klu.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/process_pairs.h"
#include "bench/ratio_line.h"
#include "bench/side_bench_util.h"

namespace fs = std::filesystem;

namespace {

using sidebench::num;
using sidebench::seconds;
using sidebench::SideRun;

constexpr int kObsLinear = 20, kObsNonlinear = 200, kExog = 10, kRuns = 5;
constexpr double kConverge = 1e-10;
constexpr double kAgree = 1e-7;
constexpr double kKbPerEquationAim = 20;
constexpr double kParseBytesPerByteAim = 100;

// Equation i: y_i = a_i + sum_{j in block(i), j != i} c_ij y_j
//                   + e_i y_p(i) + f_i y_q(i) + x_k(i)
// with p(i), q(i) in earlier blocks (none for the first block). The
// coefficients inside a block sum to at most 0.5 in magnitude, so every block
// is diagonally dominant and the chain is well conditioned.
//
// The nonlinear chain: the same blocks and coefficients, the constant 6
// higher (every value stays well above 0), the links e_i log(y_p(i)) +
// f_i sqrt(y_q(i)), and g_i y_u(i) y_v(i) added, u(i) and v(i) in i's block
// (perhaps the same), 0.001 <= g_i <= 0.003.
struct Model {
  int n = 0;
  int obs = kObsLinear;
  bool nonlinear = false;
  std::vector<int> blockStart;            // first equation of each block, then n
  std::vector<double> a, e, f, g;
  std::vector<int> p, q, k, u, v;
  std::vector<std::vector<double>> c;     // c[i][j - start of its block]
};

// The nonlinear chain's terms of equation i's prediction at y (the links
// and the product), and their derivatives: dp by y_p, dq by y_q, du by y_u,
// dv by y_v (the linear terms' are their coefficients).
struct NonlinearTerms {
  double value = 0, dp = 0, dq = 0, du = 0, dv = 0;
};
NonlinearTerms nonlinearTerms(const Model& m, size_t i, const double* y) {
  NonlinearTerms t;
  if (m.e[i] != 0) {
    const double yp = y[m.p[i]], sq = std::sqrt(y[m.q[i]]);
    t.value += m.e[i] * std::log(yp) + m.f[i] * sq;
    t.dp = m.e[i] / yp;
    t.dq = m.f[i] * 0.5 / sq;
  }
  const double yu = y[m.u[i]], yv = y[m.v[i]];
  t.value += m.g[i] * yu * yv;
  t.du = m.g[i] * yv;
  t.dv = m.g[i] * yu;
  return t;
}

Model makeModel(int n, bool nonlinear = false) {
  std::mt19937_64 g(20261216 + (uint64_t)n);
  std::uniform_real_distribution<double> u(0, 1);
  std::uniform_int_distribution<int> size(2, 24);
  Model m;
  m.n = n;
  int start = 0;
  while (start < n) {
    const int b = std::min(size(g), n - start);
    m.blockStart.push_back(start);
    for (int i = start; i < start + b; ++i) {
      m.a.push_back(1 + 9 * u(g));
      std::vector<double> row((size_t)b, 0.0);
      for (int j = 0; j < b; ++j)
        if (start + j != i) row[(size_t)j] = (u(g) < 0.5 ? -1 : 1) * (0.1 + 0.9 * u(g)) * 0.5 / b;
      m.c.push_back(row);
      const bool linked = start > 0;
      m.e.push_back(linked ? (u(g) < 0.5 ? -1 : 1) * (0.05 + 0.2 * u(g)) : 0);
      m.f.push_back(linked ? (u(g) < 0.5 ? -1 : 1) * (0.05 + 0.2 * u(g)) : 0);
      m.p.push_back(linked ? (int)(u(g) * start) : 0);
      m.q.push_back(linked ? (int)(u(g) * start) : 0);
      m.k.push_back(i % kExog);
    }
    start += b;
  }
  m.blockStart.push_back(n);
  m.nonlinear = nonlinear;
  if (nonlinear) {
    // Drawn apart, so that the linear chain of the same size is unchanged.
    std::mt19937_64 h(4242 + (uint64_t)n);
    m.obs = kObsNonlinear;
    for (size_t b = 0; b + 1 < m.blockStart.size(); ++b) {
      const int b0 = m.blockStart[b], size = m.blockStart[b + 1] - b0;
      std::uniform_int_distribution<int> inBlock(b0, b0 + size - 1);
      for (int i = b0; i < b0 + size; ++i) {
        m.a[(size_t)i] += 6;
        m.g.push_back(0.001 + 0.002 * u(h));
        m.u.push_back(inBlock(h));
        m.v.push_back(inBlock(h));
      }
    }
  }
  return m;
}

int blockOf(const Model& m, int i) {
  return (int)(std::upper_bound(m.blockStart.begin(), m.blockStart.end(), i) - m.blockStart.begin()) - 1;
}

// The program, the coefficients as shortest round-trip literals.
std::string program(const Model& m, int last) {
  std::string s = "model data=b.sim;\n";
  for (int i = 0; i < m.n; ++i) {
    const int b0 = m.blockStart[(size_t)blockOf(m, i)];
    s += " y" + std::to_string(i + 1) + " = " + num(m.a[(size_t)i]);
    for (size_t j = 0; j < m.c[(size_t)i].size(); ++j)
      if (m.c[(size_t)i][j] != 0) s += " + " + num(m.c[(size_t)i][j]) + "*y" + std::to_string(b0 + (int)j + 1);
    const std::string yp = "y" + std::to_string(m.p[(size_t)i] + 1), yq = "y" + std::to_string(m.q[(size_t)i] + 1);
    if (m.e[(size_t)i] != 0 && m.nonlinear) {
      s += " + " + num(m.e[(size_t)i]) + "*log(" + yp + ") + " + num(m.f[(size_t)i]) + "*sqrt(" + yq + ")";
    } else if (m.e[(size_t)i] != 0) {
      s += " + " + num(m.e[(size_t)i]) + "*" + yp + " + " + num(m.f[(size_t)i]) + "*" + yq;
    }
    if (m.nonlinear)
      s += " + " + num(m.g[(size_t)i]) + "*y" + std::to_string(m.u[(size_t)i] + 1) + "*y" +
           std::to_string(m.v[(size_t)i] + 1);
    s += " + x" + std::to_string(m.k[(size_t)i] + 1) + ";\n";
  }
  s += " range t = 1 to " + std::to_string(last) + ";\n";
  s += " solve y1-y" + std::to_string(m.n) + " / newton converge=" + num(kConverge) +
       " maxiter=50 out=work.sol noprint;\nrun;\nquit;\n";
  return s;
}

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Rows t = 1..m.obs: t, y1..yN (the starting values), x1..xK.
void writeData(const Model& m, const fs::path& dir) {
  std::mt19937_64 g(77);
  std::normal_distribution<double> nd(0, 1);
  std::string all = "t";
  for (int i = 1; i <= m.n; ++i) all += ",y" + std::to_string(i);
  for (int j = 1; j <= kExog; ++j) all += ",x" + std::to_string(j);
  all += '\n';
  for (int t = 1; t <= m.obs; ++t) {
    all += std::to_string(t);
    for (int i = 0; i < m.n; ++i) all += ',' + num(std::round((5 + nd(g)) * 1e4) / 1e4);
    for (int j = 0; j < kExog; ++j) all += ',' + num(std::round((2 + nd(g)) * 1e4) / 1e4);
    all += '\n';
  }
  writeFile(dir / "sim.csv", all);
}

// The model for the SciPy side: a line per equation, its constant, its
// exogenous column, then pairs of endogenous column and coefficient
// (columns from 0) of the linear terms; the nonlinear chain's other terms
// in a second file.
void writeDescription(const Model& m, const fs::path& dir) {
  std::string s;
  for (int i = 0; i < m.n; ++i) {
    const size_t e = (size_t)i;
    const int b0 = m.blockStart[(size_t)blockOf(m, i)];
    s += num(m.a[e]) + ' ' + std::to_string(m.k[e]);
    for (size_t j = 0; j < m.c[e].size(); ++j)
      if (m.c[e][j] != 0) s += ' ' + std::to_string(b0 + (int)j) + ' ' + num(m.c[e][j]);
    if (m.e[e] != 0 && !m.nonlinear)
      s += ' ' + std::to_string(m.p[e]) + ' ' + num(m.e[e]) + ' ' + std::to_string(m.q[e]) + ' ' + num(m.f[e]);
    s += '\n';
  }
  writeFile(dir / "model.txt", s);
  if (!m.nonlinear) return;
  // The nonlinear terms, a line per equation: p e q f (e = f = 0 without
  // links) u v g.
  std::string t;
  for (int i = 0; i < m.n; ++i) {
    const size_t e = (size_t)i;
    t += std::to_string(m.p[e]) + ' ' + num(m.e[e]) + ' ' + std::to_string(m.q[e]) + ' ' + num(m.f[e]) + ' ' +
         std::to_string(m.u[e]) + ' ' + std::to_string(m.v[e]) + ' ' + num(m.g[e]) + '\n';
  }
  writeFile(dir / "nonlinear.txt", t);
}

// The SOLVE side: the command on DIR/PROG.tvx, with DIR as library B and
// DIR/work-PROG as the work library (its log in log.txt there), its
// listing discarded. Prints "seconds status": the command's exit status.
// prog "parse": the SOLVE program read with --parse-only (parsed, its
// statements listed to /dev/null, nothing run).
int commandSide(const std::string& prog, const fs::path& dir) {
  const bool parseOnly = prog == "parse";
  const fs::path work = dir / ("work-" + prog);
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work);
  const std::string bin = TVX_BIN, lib = "b=" + dir.string(), workDir = work.string(),
                    log = (work / "log.txt").string(),
                    file = (dir / ((parseOnly ? std::string("solve") : prog) + ".tvx")).string();
  const auto t0 = std::chrono::steady_clock::now();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    ::setenv("TARVELIX_MODULE", TVX_MODULE, 1);
    if (parseOnly)
      execl(bin.c_str(), bin.c_str(), "--lib", lib.c_str(), "--work", workDir.c_str(), "--log", log.c_str(),
            "--listing", "/dev/null", "--parse-only", file.c_str(), (char*)nullptr);
    else
      execl(bin.c_str(), bin.c_str(), "--lib", lib.c_str(), "--work", workDir.c_str(), "--log", log.c_str(),
            "--listing", "/dev/null", file.c_str(), (char*)nullptr);
    _exit(127);
  }
  int wst = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &wst, 0, &ru) != pid) return 4;
  std::printf("%.9f %d 0 %ld\n", seconds(t0), WIFEXITED(wst) ? WEXITSTATUS(wst) : 128, ru.ru_maxrss);
  return 0;
}

// The SciPy side: the interpreter runs the script, which prints
// "seconds status" itself.
int scipySide(const char* py, const char* dir) {
  const std::string script = std::string(TVX_SOURCE_DIR) + "/bench/blocksolve_scipy.py";
  execlp(py, py, script.c_str(), dir, (char*)nullptr);
  return 127;
}

// Every y1..yN of every row of a CSV (the rows in file order); empty when a
// column is missing.
std::vector<double> allSolutions(const fs::path& p, int n) {
  std::ifstream in(p);
  std::string line;
  if (!std::getline(in, line)) return {};
  std::vector<std::string> names;
  for (size_t a = 0, b; a <= line.size(); a = b + 1) {
    b = line.find(',', a);
    if (b == std::string::npos) b = line.size();
    std::string nm = line.substr(a, b - a);
    if (!nm.empty() && nm.back() == '\r') nm.pop_back();
    names.push_back(nm);
  }
  std::vector<int> col((size_t)n);
  for (int i = 0; i < n; ++i)
    if ((col[(size_t)i] = sidebench::column(names, "y" + std::to_string(i + 1))) < 0) return {};
  std::vector<double> out;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> cells;
    for (size_t a = 0, b; a <= line.size(); a = b + 1) {
      b = line.find(',', a);
      if (b == std::string::npos) b = line.size();
      cells.push_back(line.substr(a, b - a));
    }
    for (int i = 0; i < n; ++i)
      out.push_back((size_t)col[(size_t)i] < cells.size() ? sidebench::toDouble(cells[(size_t)col[(size_t)i]]) : NAN);
  }
  return out;
}

// The reference: read the CSV, analyse the Jacobian once, then per
// observation Newton with KLU (factor once, refactor after), write the
// solution. The nonlinear chain's Jacobian takes the derivatives of its
// nonlinear terms at every iteration.
int kluSide(int n, bool nonlinear, const fs::path& dir) {
  const Model m = makeModel(n, nonlinear);
  const int obs = m.obs;
  const auto t0 = std::chrono::steady_clock::now();
  const std::string text = sidebench::fileText(dir / "sim.csv");
  if (text.empty()) return 4;
  const char* s = text.data();
  const char* end = s + text.size();
  s = (const char*)std::memchr(s, '\n', (size_t)(end - s)) + 1;
  const int cols = 1 + n + kExog;
  std::vector<double> data;
  data.reserve((size_t)obs * cols);
  while (s < end) {
    for (int j = 0; j < cols; ++j) {
      double v = 0;
      s = std::from_chars(s, end, v).ptr + 1;
      data.push_back(v);
    }
  }
  if (data.size() != (size_t)obs * cols) return 4;
  // The Jacobian of r_i = pred_i - y_i, column-compressed, with the constant
  // part of each stored entry (all of it for the linear chain); the
  // nonlinear terms' entries start at 0.
  std::vector<std::vector<std::pair<int, double>>> byCol((size_t)n);
  for (int i = 0; i < n; ++i) {
    const size_t e = (size_t)i;
    const int b0 = m.blockStart[(size_t)blockOf(m, i)];
    for (size_t j = 0; j < m.c[e].size(); ++j) {
      const int col = b0 + (int)j;
      byCol[(size_t)col].push_back({i, col == i ? -1.0 : m.c[e][j]});
    }
    if (m.e[e] != 0) {
      byCol[(size_t)m.p[e]].push_back({i, nonlinear ? 0.0 : m.e[e]});
      byCol[(size_t)m.q[e]].push_back({i, nonlinear ? 0.0 : m.f[e]});
    }
    // u(i) and v(i) are in i's block: their entries are there already.
  }
  std::vector<int> ap((size_t)n + 1, 0), ai;
  std::vector<double> jx;
  for (int c = 0; c < n; ++c) {
    auto& e = byCol[(size_t)c];
    std::sort(e.begin(), e.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (size_t t = 0; t < e.size(); ++t) {
      if (t > 0 && e[t].first == e[t - 1].first) {
        jx.back() += e[t].second;   // p(i) == q(i): one entry
        continue;
      }
      ai.push_back(e[t].first);
      jx.push_back(e[t].second);
    }
    ap[(size_t)c + 1] = (int)ai.size();
  }
  // The stored entry of row i, column c.
  auto at = [&](int i, int c) {
    return (size_t)(std::lower_bound(ai.begin() + ap[(size_t)c], ai.begin() + ap[(size_t)c + 1], i) - ai.begin());
  };
  // The nonlinear chain: the entries its terms add to, by equation.
  struct Entries {
    size_t p = 0, q = 0, u = 0, v = 0;
  };
  std::vector<Entries> where(nonlinear ? (size_t)n : 0);
  for (int i = 0; nonlinear && i < n; ++i) {
    const size_t e = (size_t)i;
    if (m.e[e] != 0) where[e].p = at(i, m.p[e]), where[e].q = at(i, m.q[e]);
    where[e].u = at(i, m.u[e]);
    where[e].v = at(i, m.v[e]);
  }
  std::vector<double> ax(ai.size());
  klu_common common;
  klu_defaults(&common);
  klu_symbolic* sym = klu_analyze(n, ap.data(), ai.data(), &common);
  if (!sym) return 5;
  klu_numeric* numeric = nullptr;
  std::vector<double> y((size_t)n), r((size_t)n), sol((size_t)n * obs);
  std::vector<NonlinearTerms> terms(nonlinear ? (size_t)n : 0);
  int failed = 0;
  for (int t = 0; t < obs; ++t) {
    const double* row = data.data() + (size_t)t * cols;
    for (int i = 0; i < n; ++i) y[(size_t)i] = row[1 + i];
    bool converged = false;
    for (int it = 0; it <= 50; ++it) {
      double measure = 0;
      for (int i = 0; i < n; ++i) {
        const size_t e = (size_t)i;
        const int b0 = m.blockStart[(size_t)blockOf(m, i)];
        double pred = m.a[e];
        for (size_t j = 0; j < m.c[e].size(); ++j) pred += m.c[e][j] * y[(size_t)b0 + j];
        if (nonlinear) {
          terms[e] = nonlinearTerms(m, e, y.data());
          pred += terms[e].value;
        } else if (m.e[e] != 0) {
          pred += m.e[e] * y[(size_t)m.p[e]] + m.f[e] * y[(size_t)m.q[e]];
        }
        pred += row[1 + n + m.k[e]];
        r[e] = pred - y[e];
        measure = std::max(measure, std::fabs(r[e]) / (std::fabs(y[e]) + 1e-6));
      }
      if (measure <= kConverge) {
        converged = true;
        break;
      }
      std::copy(jx.begin(), jx.end(), ax.begin());
      for (size_t e = 0; e < where.size(); ++e) {
        if (m.e[e] != 0) ax[where[e].p] += terms[e].dp, ax[where[e].q] += terms[e].dq;
        ax[where[e].u] += terms[e].du;
        ax[where[e].v] += terms[e].dv;
      }
      if (!numeric) numeric = klu_factor(ap.data(), ai.data(), ax.data(), sym, &common);
      else if (!klu_refactor(ap.data(), ai.data(), ax.data(), sym, numeric, &common)) return 6;
      if (!numeric) return 6;
      klu_solve(sym, numeric, n, 1, r.data(), &common);
      for (int i = 0; i < n; ++i) y[(size_t)i] -= r[(size_t)i];
    }
    failed += converged ? 0 : 1;
    std::copy(y.begin(), y.end(), sol.begin() + (std::ptrdiff_t)t * n);
  }
  klu_free_numeric(&numeric, &common);
  klu_free_symbolic(&sym, &common);
  std::string out = "t";
  for (int i = 1; i <= n; ++i) out += ",y" + std::to_string(i);
  out += '\n';
  char buf[40];
  for (int t = 0; t < obs; ++t) {
    out += std::to_string(t + 1);
    for (int i = 0; i < n; ++i) {
      out += ',';
      out.append(buf, std::to_chars(buf, buf + sizeof buf, sol[(size_t)t * n + (size_t)i]).ptr);
    }
    out += '\n';
  }
  writeFile(dir / "ref.csv", out);
  std::printf("%.9f %d\n", seconds(t0), failed ? 2 : 0);
  return 0;
}

// The sides' runs in turns, and the median of their ratios.
struct Runs {
  std::vector<sidebench::SideRun> runs;
  bool ok() const {
    for (const auto& r : runs)
      if (!r.ok) return false;
    return !runs.empty();
  }
  std::vector<double> wall() const {
    std::vector<double> w;
    for (const auto& r : runs) w.push_back(r.wallSeconds);
    return w;
  }
  double medianWall() const { return procpairs::median(wall()); }
  double peakMb() const {
    double m = 0;
    for (const auto& r : runs) m = std::max(m, r.peakMb);
    return m;
  }
  int status() const {
    int s = -1;
    for (const auto& r : runs) s = std::max(s, r.status);
    return s;
  }
};
double medianRatio(const Runs& ours, const Runs& ref) {
  std::vector<double> r;
  for (size_t k = 0; k < ours.runs.size() && k < ref.runs.size(); ++k)
    if (ref.runs[k].wallSeconds > 0) r.push_back(ours.runs[k].wallSeconds / ref.runs[k].wallSeconds);
  return procpairs::median(r);
}

bool runCase(int n, bool nonlinear, const std::string& py) {
  const char* keep = std::getenv("BLOCKSOLVE_BENCH_DIR");
  const std::string ns = std::to_string(n);
  const fs::path dir = (keep && *keep ? fs::path(keep) : fs::temp_directory_path() /
                                                             ("tvx-blocksolve-" + std::to_string(::getpid()))) /
                       ((nonlinear ? "nl" : "n") + ns);
  fs::create_directories(dir);
  const Model m = makeModel(n, nonlinear);
  writeData(m, dir);
  writeFile(dir / "solve.tvx", program(m, m.obs));
  writeFile(dir / "empty.tvx", "quit;\n");
  if (!py.empty()) writeDescription(m, dir);
  const std::string kind = nonlinear ? "nonlinear block SOLVE" : "block SOLVE";
  const SideRun base = sidebench::runSide("blocksolve_bench", dir, {"command", "empty"});
  Runs solve, ref, sci;
  for (int k = 0; k < kRuns; ++k) {
    solve.runs.push_back(sidebench::runSide("blocksolve_bench", dir, {"command", "solve"}));
    ref.runs.push_back(sidebench::runSide("blocksolve_bench", dir, {"klu", (nonlinear ? "n" : "") + ns}));
    if (!py.empty()) sci.runs.push_back(sidebench::runSide("blocksolve_bench", dir, {"scipy", py}));
  }
  const std::vector<double> ours = allSolutions(sidebench::memberFile(dir / "work-solve", "sol"), n);
  const double diff = sidebench::maxRelDiff(ours, allSolutions(dir / "ref.csv", n));
  const bool solveOk = base.ok && solve.ok() && solve.status() <= 1;
  const bool ok = solveOk && ref.ok() && ref.status() == 0 && diff <= kAgree;
  const double ratio = medianRatio(solve, ref);
  const double solveMb = solve.peakMb() - base.peakMb;
  std::printf("%s%6d equations, %3zu blocks, %3d observations | SOLVE %8.3f s, %8.1f MB | KLU loop %7.3f s, %6.1f MB "
              "| ratio %7.2f | largest relative difference %.2g%s\n",
              nonlinear ? "nonlinear " : "", n, m.blockStart.size() - 1, m.obs, solve.medianWall(), solveMb,
              ref.medianWall(), ref.peakMb(), ratio, diff, ok ? "" : "  FAILED");
  if (!solveOk) sidebench::printLogErrors(dir, "solve");
  benchratio::report(kind + " / Newton over KLU, whole processes, n=" + ns, ok ? ratio : 0, 2);
  // The memory of the model, its code and its Jacobian, per equation.
  const double kbPerEquation = solveMb * 1024 / n;
  std::printf("%6d equations | SOLVE peak memory %.1f KB an equation (aim %.0f; the empty program %.1f MB)\n", n,
              kbPerEquation, kKbPerEquationAim, base.peakMb);
  const std::string memCase = kind + " peak memory, KB per equation, n=" + ns;
  if (ok) benchratio::report(memCase, kbPerEquation, kKbPerEquationAim);
  else benchratio::failed(memCase, "the SOLVE side failed");
  // The parser's memory: --parse-only's peak net of the empty program, per
  // byte of the program's text (the linear chain; the nonlinear chain's
  // program is read the same way).
  if (!nonlinear) {
    const SideRun parse = sidebench::runSide("blocksolve_bench", dir, {"command", "parse"});
    std::error_code ec;
    const double programBytes = (double)fs::file_size(dir / "solve.tvx", ec);
    const double bytesPerByte = programBytes > 0 ? (parse.peakMb - base.peakMb) * 1024 * 1024 / programBytes : 0;
    std::printf("%6d equations | --parse-only peak memory %.1f bytes a byte of program (aim %.0f; %.1f MB for "
                "%.1f MB of program)\n",
                n, bytesPerByte, kParseBytesPerByteAim, parse.peakMb - base.peakMb, programBytes / (1024 * 1024));
    const std::string parseCase = "--parse-only peak memory, bytes per byte of program, n=" + ns;
    if (parse.ok && parse.status <= 1 && !ec && programBytes > 0)
      benchratio::report(parseCase, bytesPerByte, kParseBytesPerByteAim);
    else benchratio::failed(parseCase, "the --parse-only run failed");
  }
  bool pyOk = true;
  const std::string pyCase = kind + " / SciPy Newton loop, imports in, n=" + ns;
  if (py.empty()) {
    benchratio::failed(pyCase, "reference not available: python3 with SciPy not found");
  } else {
    const double pyDiff = sidebench::maxRelDiff(ours, allSolutions(dir / "scipy.csv", n));
    pyOk = solveOk && sci.ok() && sci.status() == 0 && pyDiff <= kAgree;
    const double pyRatio = medianRatio(solve, sci);
    std::vector<double> imports;
    for (const auto& r : sci.runs) imports.push_back(r.loopSeconds);
    std::printf("%s%6d equations | SciPy loop %7.3f s (of which its imports %.3f s), %6.1f MB | ratio %7.2f | "
                "largest relative difference %.2g%s\n",
                nonlinear ? "nonlinear " : "", n, sci.medianWall(), procpairs::median(imports), sci.peakMb(), pyRatio,
                pyDiff, pyOk ? "" : "  FAILED");
    // The nonlinear chain's observations weigh as much as the set-up: its
    // aim is that of the sizes whose set-up is small beside the loop. The
    // large linear chains, whose time is the set-up, aim at the loop's time.
    if (pyOk) benchratio::report(pyCase, pyRatio, nonlinear ? 0.5 : n >= 10000 ? 1.0 : 2);
    else benchratio::failed(pyCase, sci.ok() ? "the solutions differ" : "the SciPy side failed");
  }
  // Each run's seconds, in the order they ran.
  for (int k = 0; k < kRuns; ++k)
    std::printf("  run %d: SOLVE %.3f s, KLU loop %.3f s%s\n", k + 1, solve.runs[(size_t)k].wallSeconds,
                ref.runs[(size_t)k].wallSeconds,
                py.empty() ? "" : (", SciPy loop " + std::to_string(sci.runs[(size_t)k].wallSeconds) + " s").c_str());
  if (!keep || !*keep) {
    std::error_code ec;
    fs::remove_all(dir.parent_path(), ec);
  }
  return ok && pyOk;
}

}  // namespace

// Arguments: sizes to run, N for the linear chain and nN for the nonlinear
// one (default 1000 3000 10000 30000 n10000); the benchmark library's
// arguments (--benchmark_out=... from scripts/bench.sh) are skipped.
int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--side") == 0) {
    const std::string side = argv[2];
    // klu N (the linear chain) or klu nN (the nonlinear chain)
    if (side == "klu" && argc == 5)
      return argv[3][0] == 'n' ? kluSide(std::atoi(argv[3] + 1), true, argv[4]) : kluSide(std::atoi(argv[3]), false, argv[4]);
    if (side == "idle") return sidebench::idleSide();
    if (side == "scipy" && argc == 5) return scipySide(argv[3], argv[4]);
    if (side == "command" && argc == 5) return commandSide(argv[3], argv[4]);
    return 2;
  }
  // The references run with the environment a user has (the command sets
  // its own BLAS thread count).
  std::vector<std::pair<int, bool>> sizes;   // equations, nonlinear
  for (int a = 1; a < argc; ++a)
    if (std::strncmp(argv[a], "--", 2) != 0)
      sizes.emplace_back(std::atoi(argv[a] + (argv[a][0] == 'n' ? 1 : 0)), argv[a][0] == 'n');
  if (sizes.empty()) sizes = {{1000, false}, {3000, false}, {10000, false}, {30000, false}, {10000, true}};
  const std::string py = procpairs::pythonWith("scipy.sparse.linalg");
  bool ok = true;
  for (const auto& [n, nonlinear] : sizes) ok = runCase(n, nonlinear, py) && ok;
  return ok ? 0 : 1;
}
