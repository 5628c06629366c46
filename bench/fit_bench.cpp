// Whole-command fits against hand-written normal equations on the same CSV
// data, in the same run: OLS of one equation on 10 regressors and an
// intercept over 1,000,000 rows, and 3SLS of a 5-equation system on
// 100,000 rows, every number written at full precision (the shortest text
// that reads back to the same double). The command job is the `tarvelix`
// process reading the CSV and fitting; the reference reads the same file,
// accumulates the cross-products and solves them. The two run in turns, as
// pairs, several times; the counters are the medians: seconds of both,
// their ratio (command / reference; 1.0 means as fast as the reference), the
// peak resident memory of each job in MB, the aims for the command job
// (target_s, target_peak_MB) and whether this run met them (within_target
// 1). Every estimate of the command (its OUTEST= data set) must equal the
// reference's to 1e-9 relative, or the benchmark fails. The cases ...VsReference
// time the same two fits against another econometrics command (TVX_ECON_REF:
// its program and arguments, run on a script
// doing the same fit on the same CSV; aims 0.3 for OLS, 0.4 for 3SLS),
// whose estimates must equal the command's to 1e-8; without it they say
// "reference not available".
#include <benchmark/benchmark.h>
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
#include <random>
#include <string>
#include <vector>

#include "bench/process_pairs.h"

namespace fs = std::filesystem;

namespace {

const fs::path& dir() {
  static const fs::path d = [] {
    fs::path p = fs::temp_directory_path() / ("tvx-fit-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return d;
}

void writeFile(const fs::path& p, const std::string& text) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

void put(std::string& s, double v) {
  char buf[32];
  s.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// OLS data: y on x1..x10 with an intercept.
constexpr int kOlsRows = 1000000, kOlsX = 10;
// 3SLS data: y_e = a_e + b_e * y_{e+1} + c_e * z_e, instruments z1..z5.
constexpr int kSysRows = 100000, kEq = 5;

void makeData() {
  static bool done = false;
  if (done) return;
  done = true;
  std::mt19937_64 g(20261214);
  std::normal_distribution<double> n(0, 1);
  std::string t = "y";
  for (int j = 1; j <= kOlsX; ++j) t += ",x" + std::to_string(j);
  t += '\n';
  t.reserve((size_t)kOlsRows * 220);
  for (int i = 0; i < kOlsRows; ++i) {
    double x[kOlsX], y = 1;
    for (int j = 0; j < kOlsX; ++j) y += 0.1 * (j + 1) * (x[j] = 10 * n(g));
    put(t, y + n(g));
    for (double v : x) {
      t += ',';
      put(t, v);
    }
    t += '\n';
  }
  writeFile(dir() / "ols.csv", t);
  std::string prog = "model data=b.ols;\n parms b0-b9;\n y = b0";
  for (int j = 1; j <= kOlsX; ++j) prog += " + b" + std::to_string(j) + "*x" + std::to_string(j);
  writeFile(dir() / "ols.tvx", prog + ";\n fit y / noprint outest=b.olsest;\nrun;\n");

  // The system: solve y = A y + B z + u with A having b_e at (e, e+1).
  t = "";
  for (int e = 1; e <= kEq; ++e) t += (e > 1 ? ",y" : "y") + std::to_string(e);
  for (int e = 1; e <= kEq; ++e) t += ",z" + std::to_string(e);
  t += '\n';
  for (int i = 0; i < kSysRows; ++i) {
    double z[kEq], y[kEq];
    for (double& v : z) v = 5 * n(g);
    // back substitution from the last equation
    for (int e = kEq - 1; e >= 0; --e)
      y[e] = 1 + 0.1 * e + (e + 1 < kEq ? 0.5 * y[e + 1] : 0) + (1 + 0.2 * e) * z[e] + n(g) + 0.5 * (e ? n(g) : 0);
    for (int e = 0; e < kEq; ++e) {
      if (e) t += ',';
      put(t, y[e]);
    }
    for (double v : z) {
      t += ',';
      put(t, v);
    }
    t += '\n';
  }
  writeFile(dir() / "sys.csv", t);
  prog = "model data=b.sys;\n";
  for (int e = 1; e <= kEq; ++e) {
    const std::string s = std::to_string(e);
    prog += " parms a" + s + " c" + s + (e < kEq ? " b" + s : "") + ";\n";
    prog += " y" + s + " = a" + s + (e < kEq ? " + b" + s + "*y" + std::to_string(e + 1) : "") + " + c" + s + "*z" +
            s + ";\n";
  }
  prog += " instruments z1-z5;\n fit y1-y5 / 3sls noprint outest=b.sysest;\nrun;\n";
  writeFile(dir() / "sys.tvx", prog);
}

// Runs the command on a program; wall seconds and peak resident MB.
bool runCommand(const char* program, double* seconds, double* peakMb) {
  const std::string prog = (dir() / program).string(), lib = "b=" + dir().string();
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::FILE* f = std::freopen("/dev/null", "w", stdout)) (void)f;
    if (std::FILE* f = std::freopen("/dev/null", "w", stderr)) (void)f;
    setenv("TARVELIX_MODULE", TVX_MODULE, 1);
    execl(TVX_BIN, TVX_BIN, "--lib", lib.c_str(), prog.c_str(), (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return false;
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *peakMb = (double)ru.ru_maxrss / 1024.0;
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1;
}

// The references read the CSV as a careful hand-written program would: in
// blocks of 1 MB, numbers by from_chars, each row handed on as it is read.
template <class F>
void forEachRow(const fs::path& p, int cols, F&& row) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return;
  std::vector<char> buf(size_t(1) << 20);
  std::vector<double> v((size_t)cols);
  size_t have = 0;
  bool header = true;
  for (;;) {
    const size_t got = std::fread(buf.data() + have, 1, buf.size() - have, f);
    have += got;
    const char* s = buf.data();
    const char* end = s + have;
    // whole lines only; the rest waits for the next block
    const char* last = end;
    while (last > s && last[-1] != '\n') --last;
    if (got == 0) last = end;
    if (header) {
      const char* nl = (const char*)std::memchr(s, '\n', (size_t)(last - s));
      if (!nl) break;
      s = nl + 1;
      header = false;
    }
    while (s < last) {
      for (int j = 0; j < cols; ++j) s = std::from_chars(s, last, v[(size_t)j]).ptr + 1;
      row(v.data());
    }
    have = (size_t)(end - last);
    std::memmove(buf.data(), last, have);
    if (got == 0) break;
  }
  std::fclose(f);
}

// The columns of the file, for the references that read the data again.
std::vector<std::vector<double>> readColumns(const fs::path& p, int cols) {
  std::vector<std::vector<double>> c((size_t)cols);
  forEachRow(p, cols, [&](const double* v) {
    for (int j = 0; j < cols; ++j) c[(size_t)j].push_back(v[j]);
  });
  return c;
}

// Solves the symmetric positive definite system A x = b (n x n, row-major).
std::vector<double> cholSolve(std::vector<double> A, std::vector<double> b, int n) {
  for (int j = 0; j < n; ++j) {
    double d = A[(size_t)j * n + j];
    for (int k = 0; k < j; ++k) d -= A[(size_t)j * n + k] * A[(size_t)j * n + k];
    d = std::sqrt(d);
    A[(size_t)j * n + j] = d;
    for (int i = j + 1; i < n; ++i) {
      double s = A[(size_t)i * n + j];
      for (int k = 0; k < j; ++k) s -= A[(size_t)i * n + k] * A[(size_t)j * n + k];
      A[(size_t)i * n + j] = s / d;
    }
  }
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < i; ++k) b[(size_t)i] -= A[(size_t)i * n + k] * b[(size_t)k];
    b[(size_t)i] /= A[(size_t)i * n + i];
  }
  for (int i = n - 1; i >= 0; --i) {
    for (int k = i + 1; k < n; ++k) b[(size_t)i] -= A[(size_t)k * n + i] * b[(size_t)k];
    b[(size_t)i] /= A[(size_t)i * n + i];
  }
  return b;
}

// OLS needs one pass: the cross-products accumulate as the rows are read.
// The estimates b0..b10.
std::vector<double> olsReference() {
  const int k = 1 + kOlsX;
  std::vector<double> xx((size_t)k * k, 0.0), xy((size_t)k, 0.0);
  double x[k];
  forEachRow(dir() / "ols.csv", k, [&](const double* v) {
    x[0] = 1;
    for (int j = 1; j < k; ++j) x[j] = v[j];
    for (int a = 0; a < k; ++a) {
      xy[(size_t)a] += x[a] * v[0];
      for (int b = 0; b <= a; ++b) xx[(size_t)a * k + b] += x[a] * x[b];
    }
  });
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < a; ++b) xx[(size_t)b * k + a] = xx[(size_t)a * k + b];
  return cholSolve(xx, xy, k);
}

// 2SLS of every equation, S from its residuals, then the 3SLS system.
// The estimates in the program's order: a1 c1 b1, a2 c2 b2, ..., a5 c5.
std::vector<double> sysReference() {
  const auto c = readColumns(dir() / "sys.csv", 2 * kEq);
  const size_t T = c[0].size();
  const int k = kEq + 1;  // instruments with the constant
  auto z = [&](size_t t, int j) { return j == 0 ? 1.0 : c[(size_t)(kEq + j - 1)][t]; };
  // regressors of equation e: 1, y_{e+1} (not the last), z_e
  auto nx = [](int e) { return e + 1 < kEq ? 3 : 2; };
  auto x = [&](size_t t, int e, int j) {
    if (j == 0) return 1.0;
    if (j == 1 && e + 1 < kEq) return c[(size_t)(e + 1)][t];
    return c[(size_t)(kEq + e)][t];
  };
  std::vector<double> zz((size_t)k * k, 0.0);
  std::vector<std::vector<double>> zx(kEq, std::vector<double>((size_t)k * 3, 0.0)), zy(kEq, std::vector<double>((size_t)k, 0.0));
  for (size_t t = 0; t < T; ++t)
    for (int i = 0; i < k; ++i) {
      const double zi = z(t, i);
      for (int j = 0; j < k; ++j) zz[(size_t)i * k + j] += zi * z(t, j);
      for (int e = 0; e < kEq; ++e) {
        zy[(size_t)e][(size_t)i] += zi * c[(size_t)e][t];
        for (int j = 0; j < nx(e); ++j) zx[(size_t)e][(size_t)i * 3 + j] += zi * x(t, e, j);
      }
    }
  // (Z'Z)^-1 by columns.
  std::vector<double> zi((size_t)k * k);
  for (int j = 0; j < k; ++j) {
    std::vector<double> ej((size_t)k, 0.0);
    ej[(size_t)j] = 1;
    const auto col = cholSolve(zz, ej, k);
    for (int i = 0; i < k; ++i) zi[(size_t)i * k + j] = col[(size_t)i];
  }
  // B_e = (Z'Z)^-1 Z'X_e; first stage products.
  auto quad = [&](const std::vector<double>& a, int na, const std::vector<double>& b, int nb, int ca, int cb) {
    std::vector<double> out((size_t)ca * cb, 0.0);
    for (int p = 0; p < ca; ++p)
      for (int q = 0; q < cb; ++q) {
        double s = 0;
        for (int i = 0; i < k; ++i)
          for (int j = 0; j < k; ++j) s += a[(size_t)i * na + p] * zi[(size_t)i * k + j] * b[(size_t)j * nb + q];
        out[(size_t)p * cb + q] = s;
      }
    return out;
  };
  std::vector<std::vector<double>> b2(kEq);
  for (int e = 0; e < kEq; ++e) {
    const int n = nx(e);
    const auto xpx = quad(zx[(size_t)e], 3, zx[(size_t)e], 3, n, n);
    const auto xpy = quad(zx[(size_t)e], 3, zy[(size_t)e], 1, n, 1);
    b2[(size_t)e] = cholSolve(xpx, xpy, n);
  }
  std::vector<double> S((size_t)kEq * kEq, 0.0);
  for (size_t t = 0; t < T; ++t) {
    double r[kEq];
    for (int e = 0; e < kEq; ++e) {
      r[e] = c[(size_t)e][t];
      for (int j = 0; j < nx(e); ++j) r[e] -= b2[(size_t)e][(size_t)j] * x(t, e, j);
    }
    for (int e = 0; e < kEq; ++e)
      for (int f = 0; f < kEq; ++f) S[(size_t)e * kEq + f] += r[e] * r[f] / (double)T;
  }
  std::vector<double> Si((size_t)kEq * kEq);
  for (int j = 0; j < kEq; ++j) {
    std::vector<double> ej((size_t)kEq, 0.0);
    ej[(size_t)j] = 1;
    const auto col = cholSolve(S, ej, kEq);
    for (int i = 0; i < kEq; ++i) Si[(size_t)i * kEq + j] = col[(size_t)i];
  }
  int P = 0;
  std::vector<int> off(kEq);
  for (int e = 0; e < kEq; ++e) {
    off[(size_t)e] = P;
    P += nx(e);
  }
  std::vector<double> H((size_t)P * P, 0.0), g((size_t)P, 0.0);
  for (int e = 0; e < kEq; ++e)
    for (int f = 0; f < kEq; ++f) {
      const auto h = quad(zx[(size_t)e], 3, zx[(size_t)f], 3, nx(e), nx(f));
      const auto v = quad(zx[(size_t)e], 3, zy[(size_t)f], 1, nx(e), 1);
      for (int p = 0; p < nx(e); ++p) {
        g[(size_t)(off[(size_t)e] + p)] += Si[(size_t)e * kEq + f] * v[(size_t)p];
        for (int q = 0; q < nx(f); ++q)
          H[(size_t)(off[(size_t)e] + p) * P + off[(size_t)f] + q] += Si[(size_t)e * kEq + f] * h[(size_t)p * nx(f) + q];
      }
    }
  const auto b = cholSolve(H, g, P);
  // the system's order within an equation is 1, y_{e+1}, z_e: a, b, c
  std::vector<double> out;
  for (int e = 0; e < kEq; ++e) {
    out.push_back(b[(size_t)off[(size_t)e]]);
    out.push_back(b[(size_t)(off[(size_t)e] + nx(e) - 1)]);
    if (e + 1 < kEq) out.push_back(b[(size_t)(off[(size_t)e] + 1)]);
  }
  return out;
}

// The aims: whole-process seconds of the command job, and its peak
// resident memory (0: none).
struct Target {
  double seconds, peakMb;
};


// The command's estimates: the numeric columns after _NUSED_ of the first
// row of its OUTEST= CSV, in the program's parameter order.
std::vector<double> outestValues(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  std::vector<double> v;
  if (!f) return v;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  const size_t nl = text.find('\n');
  if (nl == std::string::npos) return v;
  std::string row = text.substr(nl + 1);
  row = row.substr(0, row.find('\n'));
  size_t col = 0, start = 0;
  for (size_t i = 0; i <= row.size(); ++i)
    if (i == row.size() || row[i] == ',') {
      if (col >= 4) {
        double x = NAN;
        std::from_chars(row.data() + start, row.data() + i, x);
        v.push_back(x);
      }
      ++col;
      start = i + 1;
    }
  return v;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

constexpr int kPairs = 5;

void report(benchmark::State& state, const char* program, const char* outest,
            std::vector<double> (*reference)(), Target target) {
  makeData();
  std::vector<double> cmd, cmdMb, ref, refMb;
  bool ok = true;
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      double s = 0, mb = 0;
      ok = runCommand(program, &s, &mb) && ok;
      cmd.push_back(s);
      cmdMb.push_back(mb);
      // The reference runs in a child of its own, so that its peak memory
      // is its own; it writes its estimates for the comparison below.
      const fs::path refOut = dir() / (std::string(outest) + ".reference");
      const auto t0 = std::chrono::steady_clock::now();
      const pid_t pid = fork();
      if (pid == 0) {
        const std::vector<double> b = reference();
        std::FILE* f = std::fopen(refOut.c_str(), "wb");
        if (!f) _exit(3);
        std::fwrite(b.data(), sizeof(double), b.size(), f);
        _exit(std::fclose(f) == 0 ? 0 : 3);
      }
      int status = 0;
      rusage ru{};
      ok = wait4(pid, &status, 0, &ru) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
      ref.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      refMb.push_back((double)ru.ru_maxrss / 1024.0);
      // the same estimates, or the times mean nothing
      std::vector<double> want;
      if (std::FILE* f = std::fopen(refOut.c_str(), "rb")) {
        double x;
        while (std::fread(&x, sizeof x, 1, f) == 1) want.push_back(x);
        std::fclose(f);
      }
      const std::vector<double> got = outestValues(dir() / (std::string(outest) + ".csv"));
      bool same = !want.empty() && got.size() == want.size();
      for (size_t i = 0; same && i < got.size(); ++i)
        same = std::fabs(got[i] - want[i]) <= 1e-9 * std::max(1.0, std::fabs(want[i]));
      ok = same && ok;
    }
    state.SetIterationTime(median(cmd));
  }
  if (!ok) state.SkipWithError("the command or the reference failed, or their estimates differ");
  const double c = median(cmd), r = median(ref), cm = median(cmdMb);
  state.counters["command_s"] = c;
  state.counters["reference_s"] = r;
  state.counters["ratio"] = r > 0 ? c / r : 0;
  state.counters["aim"] = 2;   // the ratio this case should stay within
  state.counters["command_peak_MB"] = cm;
  state.counters["reference_peak_MB"] = median(refMb);
  state.counters["target_s"] = target.seconds;
  if (target.peakMb > 0) state.counters["target_peak_MB"] = target.peakMb;
  state.counters["within_target"] = c <= target.seconds && (target.peakMb <= 0 || cm <= target.peakMb) ? 1 : 0;
}

void BM_OlsMillionByTen(benchmark::State& state) { report(state, "ols.tvx", "OLSEST", olsReference, {1.0, 0}); }
void BM_ThreeSlsFiveEquations(benchmark::State& state) {
  report(state, "sys.tvx", "SYSEST", sysReference, {0.5, 64});
}

// The same fits by the econometrics command a user would otherwise reach
// for (the command TVX_ECON_REF names: its program and arguments, run on
// the script written here), each side a whole process reading the same CSV,
// in turns: its estimates must equal the command's to 1e-8 relative.
// Without the reference command the case says "reference not available".
// The script doing the program's fit; its estimates go to `mat` in the
// program's parameter order.
std::string referenceScript(bool ols, const fs::path& mat) {
  std::string s;
  if (ols) {
    s = "open \"" + (dir() / "ols.csv").string() + "\" --quiet\nols y const";
    for (int j = 1; j <= kOlsX; ++j) s += " x" + std::to_string(j);
    return s + "\nmwrite($coeff, \"" + mat.string() + "\")\n";
  }
  s = "open \"" + (dir() / "sys.csv").string() + "\" --quiet\nsystem method=3sls\n";
  for (int e = 1; e <= kEq; ++e) {
    const std::string n = std::to_string(e);
    // the program's order within an equation: a, c, b
    s += "equation y" + n + " const z" + n + (e < kEq ? " y" + std::to_string(e + 1) : "") + "\n";
  }
  s += "instr const z1 z2 z3 z4 z5\nend system\nmwrite($coeff, \"" + mat.string() + "\")\n";
  return s;
}

void reportReference(benchmark::State& state, bool ols, double aim) {
  makeData();
  const std::vector<std::string> refCmd = procpairs::referenceWords("TVX_ECON_REF");
  if (refCmd.empty() || !procpairs::available(refCmd[0])) {
    for (auto _ : state) {
    }
    state.SkipWithError(refCmd.empty() ? "reference not available: TVX_ECON_REF is not set"
                                    : ("reference not available: " + refCmd[0] + " not found").c_str());
    return;
  }
  const char* program = ols ? "ols.tvx" : "sys.tvx";
  const fs::path outest = dir() / (ols ? "OLSEST.csv" : "SYSEST.csv");
  const fs::path mat = dir() / (ols ? "ols_ref.mat" : "sys_ref.mat");
  const fs::path script = dir() / (ols ? "ols.inp" : "sys.inp");
  std::FILE* f = std::fopen(script.c_str(), "wb");
  if (f) {
    const std::string text = referenceScript(ols, mat);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::vector<double> cmd, ref;
  bool ok = f != nullptr;
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      double s = 0, mb = 0;
      ok = runCommand(program, &s, &mb) && ok;
      cmd.push_back(s);
      ok = procpairs::run(procpairs::withArg(refCmd, script.string()), dir().string(), &s) && ok;
      ref.push_back(s);
    }
    state.SetIterationTime(median(cmd));
  }
  // the reference's matrix file: "rows cols", then the values
  std::vector<double> want;
  if (std::FILE* m = std::fopen(mat.c_str(), "rb")) {
    int r = 0, c = 0;
    double x;
    if (std::fscanf(m, "%d %d", &r, &c) == 2)
      while ((int)want.size() < r * c && std::fscanf(m, "%lf", &x) == 1) want.push_back(x);
    std::fclose(m);
  }
  const std::vector<double> got = outestValues(outest);
  bool same = !want.empty() && got.size() == want.size();
  for (size_t i = 0; same && i < got.size(); ++i)
    same = std::fabs(got[i] - want[i]) <= 1e-8 * std::max(1.0, std::fabs(want[i]));
  if (!ok || !same) state.SkipWithError("the command or the reference failed, or their estimates differ");
  const double c = median(cmd), r = median(ref);
  state.counters["command_s"] = c;
  state.counters["reference_s"] = r;
  state.counters["ratio"] = r > 0 ? c / r : 0;
  state.counters["aim"] = aim;
}

void BM_OlsMillionByTenVsReference(benchmark::State& state) { reportReference(state, true, 0.3); }
void BM_ThreeSlsFiveEquationsVsReference(benchmark::State& state) { reportReference(state, false, 0.4); }

BENCHMARK(BM_OlsMillionByTen)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreeSlsFiveEquations)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OlsMillionByTenVsReference)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreeSlsFiveEquationsVsReference)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(dir(), ec);
  return 0;
}
