// What a fit holds of its data set: OLS of y on 10 regressors and an
// intercept over 1,000,000 rows, read by the `tarvelix` command from a CSV
// of the 11 used columns alone (the reference) and from a CSV that adds 8
// unused numeric columns and a text column (the job), in turns, in the same
// run, every number at full precision. Counters (medians of the pairs):
// seconds of both and their ratio; the peak resident memory of both in MB
// and its ratio; the bytes of data values the command reports holding
// (MEMORYUSE) per row, against the used columns' 88 bytes per row
// (held_ratio 1.0: exactly the used columns); the peak resident bytes per
// row of the job against the same 88 bytes (peak_ratio). The estimates of
// the two runs must be equal, digit for digit, or the benchmark fails.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include "bench/ratio_line.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRows = 1000000, kX = 10, kUnused = 8;
constexpr double kUsedBytesPerRow = 8.0 * (kX + 1);

const fs::path& dir() {
  static const fs::path d = [] {
    fs::path p = fs::temp_directory_path() / ("tvx-colmem-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return d;
}

void put(std::string& s, double v) {
  char buf[32];
  s.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void makeData() {
  static bool done = false;
  if (done) return;
  done = true;
  std::mt19937_64 g(20261215);
  std::normal_distribution<double> n(0, 1);
  std::string narrow = "y", wide = "note";
  for (int j = 1; j <= kX; ++j) narrow += ",x" + std::to_string(j);
  for (int j = 1; j <= kUnused; ++j) wide += ",u" + std::to_string(j);
  wide += "," + narrow + "\n";
  narrow += '\n';
  for (int i = 0; i < kRows; ++i) {
    double x[kX], y = 1;
    for (int j = 0; j < kX; ++j) y += 0.1 * (j + 1) * (x[j] = 10 * n(g));
    std::string row;
    put(row, y + n(g));
    for (double v : x) {
      row += ',';
      put(row, v);
    }
    narrow += row + '\n';
    wide += "r" + std::to_string(i % 1000);
    for (int j = 0; j < kUnused; ++j) {
      wide += ',';
      put(wide, n(g));
    }
    wide += ',' + row + '\n';
  }
  std::ofstream(dir() / "narrow.csv", std::ios::binary) << narrow;
  std::ofstream(dir() / "wide.csv", std::ios::binary) << wide;
  for (const char* set : {"narrow", "wide"}) {
    std::string prog = std::string("model data=b.") + set + " memoryuse;\n parms b0-b10;\n y = b0";
    for (int j = 1; j <= kX; ++j) prog += " + b" + std::to_string(j) + "*x" + std::to_string(j);
    prog += std::string(";\n fit y / ols outest=b.est") + set + ";\nrun;\n";
    std::ofstream(dir() / (std::string(set) + ".tvx")) << prog;
  }
}

struct Run {
  bool ok = false;
  double seconds = 0, peakBytes = 0, heldBytes = -1;
};

// Runs the command on one program, its listing kept to read the bytes held.
Run runCommand(const std::string& set) {
  Run r;
  const std::string prog = (dir() / (set + ".tvx")).string(), lib = "b=" + dir().string();
  const std::string listing = (dir() / (set + ".lst")).string();
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::FILE* f = std::freopen(listing.c_str(), "w", stdout)) (void)f;
    if (std::FILE* f = std::freopen("/dev/null", "w", stderr)) (void)f;
    setenv("TARVELIX_MODULE", TVX_MODULE, 1);
    execl(TVX_BIN, TVX_BIN, "--lib", lib.c_str(), prog.c_str(), (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peakBytes = (double)ru.ru_maxrss * 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream in(listing);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string out = ss.str();
  const std::string label = "Values of the input data set held in memory (bytes)";
  if (const size_t at = out.find(label); at != std::string::npos) r.heldBytes = std::atof(out.c_str() + at + label.size());
  return r;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_OlsUnusedColumns(benchmark::State& state) {
  makeData();
  std::vector<double> tw, tn, pw, pn, hw;
  for (auto _ : state) {
    const Run n = runCommand("narrow");
    const Run w = runCommand("wide");
    if (!n.ok || !w.ok || w.heldBytes < 0) {
      state.SkipWithError("the command failed or reported no bytes held");
      return;
    }
    tn.push_back(n.seconds);
    tw.push_back(w.seconds);
    pn.push_back(n.peakBytes);
    pw.push_back(w.peakBytes);
    hw.push_back(w.heldBytes);
  }
  const std::string en = slurp(dir() / "ESTNARROW.csv"), ew = slurp(dir() / "ESTWIDE.csv");
  if (en.empty() || en != ew) {
    state.SkipWithError("the estimates of the wide data set differ from those of the used columns alone");
    return;
  }
  state.counters["wide_s"] = median(tw);
  state.counters["narrow_s"] = median(tn);
  state.counters["time_ratio"] = median(tw) / median(tn);
  state.counters["wide_peak_MB"] = median(pw) / 1048576.0;
  state.counters["narrow_peak_MB"] = median(pn) / 1048576.0;
  state.counters["peak_ratio_narrow"] = median(pw) / median(pn);
  state.counters["held_per_row"] = median(hw) / kRows;
  state.counters["held_ratio"] = median(hw) / kRows / kUsedBytesPerRow;
  state.counters["peak_ratio"] = median(pw) / kRows / kUsedBytesPerRow;
  // In the common table: the values held against the used columns' bytes
  // (exactly those: aim 1) and the time against the narrow file's (the
  // wide file has twice the text to read and check: aim 2).
  benchratio::report("values held / used columns' bytes", median(hw) / kRows / kUsedBytesPerRow, 1);
  benchratio::report("time, wide CSV / used columns alone", median(tw) / median(tn), 2);
  benchratio::report("peak memory, wide CSV / used columns alone", median(pw) / median(pn), 0);
}
BENCHMARK(BM_OlsUnusedColumns)->Iterations(5)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
