// Whole-command SUR fits of large systems against a reference command on
// the same CSV data: N equations y_e = a_e + b_e x_e_1 + c_e x_e_2 + u_e
// (N = 10, 25, 50, 100) on 10,000 rows, the errors correlated across the
// equations through a common factor, every number written at full
// precision. The data are this benchmark's own: drawn here from the
// generator mt19937_64 seeded 20261215 + N (x ~ 2 N(0,1), the factor
// N(0,1), u_e = 0.8 factor + N(0,1) (1 + 0.5 (e mod 3))); bench/sur/make_sur.py
// draws the same model from another generator, so its numbers, and a
// row measured on them, differ. The command job is the `tarvelix` process
// reading the CSV and fitting the two-step SUR (OLS, S from its residuals,
// then the weighted system) on the program a user writes, `fit y1-yN /
// sur;`, which prints every equation's estimates, as the reference does;
// the reference is another econometrics command given by the
// environment variable TVX_SUR_REF (its program and arguments, split at
// spaces, run without a shell), which runs the script the benchmark writes
// beside the data (surN.inp: the same two-step SUR, its estimates written
// to surN_ref.mat as a count line "rows cols" and the values). Before the
// timing, one run of the same program with OUTEST= added must give every
// estimate of the reference to 1e-9 relative, or the benchmark fails. The
// two then run in turns, as pairs, kPairs times; the counters are the
// medians: wall seconds of both, their ratio (command / reference), the aim
// (0.5) and whether this run met it, and the processor seconds (user +
// system, of the process and its threads) of both and their ratio, which a
// loaded machine moves less than the wall time. Without TVX_SUR_REF the
// command's seconds alone are reported.
// TVX_SUR_ARGS adds words to the command line (host.cpucount= to compare
// the FIT's passes on one thread and on workers).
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
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kRows = 10000, kPairs = 5;
constexpr double kAimRatio = 0.5;

const fs::path& dir() {
  static const fs::path d = [] {
    fs::path p = fs::temp_directory_path() / ("tvx-sur-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return d;
}

void put(std::string& s, double v) {
  char buf[32];
  s.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

bool writeFile(const fs::path& p, const std::string& text) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

std::string caseName(int neq) { return "sur" + std::to_string(neq); }

// The CSV, the program and the reference script of one equation count.
bool makeCase(int neq) {
  const std::string name = caseName(neq);
  if (fs::exists(dir() / (name + ".csv"))) return true;
  std::mt19937_64 g(20261215 + (uint64_t)neq);
  std::normal_distribution<double> n(0, 1);
  std::string t;
  for (int e = 1; e <= neq; ++e) t += (e > 1 ? ",y" : "y") + std::to_string(e);
  for (int e = 1; e <= neq; ++e)
    for (int j = 1; j <= 2; ++j) t += ",x" + std::to_string(e) + "_" + std::to_string(j);
  t += '\n';
  std::vector<double> x((size_t)neq * 2), y((size_t)neq);
  for (int r = 0; r < kRows; ++r) {
    const double common = n(g);
    for (int e = 0; e < neq; ++e) {
      const double x1 = x[(size_t)e * 2] = 2 * n(g), x2 = x[(size_t)e * 2 + 1] = 2 * n(g);
      const double u = 0.8 * common + n(g) * (1 + 0.5 * (e % 3));
      y[(size_t)e] = 1 + 0.1 * e + (0.5 + 0.01 * e) * x1 - (0.3 + 0.02 * e) * x2 + u;
    }
    for (int e = 0; e < neq; ++e) {
      if (e) t += ',';
      put(t, y[(size_t)e]);
    }
    for (double v : x) {
      t += ',';
      put(t, v);
    }
    t += '\n';
  }
  std::string prog = "model data=b." + name + ";\n";
  std::string check;
  std::string script = "open \"" + (dir() / (name + ".csv")).string() + "\" --quiet\nsystem method=sur --quiet\n";
  for (int e = 1; e <= neq; ++e) {
    const std::string s = std::to_string(e);
    prog += " parms a" + s + " b" + s + " c" + s + ";\n y" + s + " = a" + s + " + b" + s + "*x" + s + "_1 + c" + s +
            "*x" + s + "_2;\n";
    script += "  equation y" + s + " const x" + s + "_1 x" + s + "_2\n";
  }
  // The reference prints every equation's estimates, and so does the
  // command: the same work on both sides. The check's program writes the
  // estimates too.
  check = prog + " fit y1-y" + std::to_string(neq) + " / sur outest=b." + name + "est;\nrun;\n";
  prog += " fit y1-y" + std::to_string(neq) + " / sur;\nrun;\n";
  script += "end system\nmatrix b = $coeff\nmwrite(b, \"" + (dir() / (name + "_ref.mat")).string() + "\")\n";
  return writeFile(dir() / (name + ".csv"), t) && writeFile(dir() / (name + ".tvx"), prog) &&
         writeFile(dir() / (name + "_check.tvx"), check) && writeFile(dir() / (name + ".inp"), script);
}

// Runs argv in a child with its output discarded; wall seconds (and the
// child's processor seconds, user + system), false when it cannot start or
// fails.
bool runChild(const std::vector<std::string>& args, double* seconds, double* cpu = nullptr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::FILE* f = std::freopen("/dev/null", "w", stdout)) (void)f;
    if (std::FILE* f = std::freopen("/dev/null", "w", stderr)) (void)f;
    if (chdir(dir().c_str()) != 0) _exit(126);
    setenv("TARVELIX_MODULE", TVX_MODULE, 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return false;
  int status = 0;
  rusage use{};
  if (wait4(pid, &status, 0, &use) != pid) return false;
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (cpu)
    *cpu = (double)use.ru_utime.tv_sec + 1e-6 * (double)use.ru_utime.tv_usec + (double)use.ru_stime.tv_sec +
           1e-6 * (double)use.ru_stime.tv_usec;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The reference command's words, empty when TVX_SUR_REF is not set.
std::vector<std::string> referenceCommand() {
  std::vector<std::string> words;
  if (const char* s = std::getenv("TVX_SUR_REF")) {
    std::istringstream in(s);
    for (std::string w; in >> w;) words.push_back(w);
  }
  return words;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every number of a text, in order.
std::vector<double> numbers(const std::string& text, size_t from = 0) {
  std::vector<double> v;
  const char* s = text.data() + from;
  const char* end = text.data() + text.size();
  while (s < end) {
    double x;
    const auto r = std::from_chars(s, end, x);
    if (r.ec == std::errc()) {
      v.push_back(x);
      s = r.ptr;
    } else {
      ++s;
    }
  }
  return v;
}

// The command's estimates: the numeric columns after _NUSED_ of the first
// row of its OUTEST= CSV, in the program's order a1 b1 c1 a2 ...
std::vector<double> outestValues(const fs::path& p) {
  const std::string text = slurp(p);
  const size_t nl = text.find('\n');
  if (nl == std::string::npos) return {};
  std::string row = text.substr(nl + 1);
  row = row.substr(0, row.find('\n'));
  std::vector<double> v;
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

// The reference's estimates: after the count line, const, x_1, x_2 of each
// equation in turn (the program's order).
std::vector<double> referenceValues(const fs::path& p) {
  const std::string text = slurp(p);
  const size_t nl = text.find('\n');
  if (nl == std::string::npos) return {};
  return numbers(text, nl + 1);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

void BM_SurEquations(benchmark::State& state) {
  const int neq = (int)state.range(0);
  const std::string name = caseName(neq);
  if (!makeCase(neq)) {
    state.SkipWithError("the benchmark data could not be written");
    return;
  }
  const std::vector<std::string> ref = referenceCommand();
  // TVX_SUR_ARGS: more words for the command (split at spaces), before
  // the program, e.g. "--option host.cpucount=1" for the FIT's thread alone.
  std::vector<std::string> command{TVX_BIN, "--lib", "b=" + dir().string()};
  if (const char* s = std::getenv("TVX_SUR_ARGS")) {
    std::istringstream in(s);
    for (std::string w; in >> w;) command.push_back(w);
  }
  std::vector<std::string> checkCommand = command;
  command.push_back((dir() / (name + ".tvx")).string());
  checkCommand.push_back((dir() / (name + "_check.tvx")).string());
  std::vector<double> cmdS, refS, cmdCpu, refCpu;
  bool ok = true;
  std::string why;
  // The same estimates, or the times mean nothing.
  if (!ref.empty()) {
    double s = 0;
    std::vector<std::string> args = ref;
    args.push_back((dir() / (name + ".inp")).string());
    fs::remove(dir() / (name + "_ref.mat"));
    if (!runChild(checkCommand, &s)) {
      ok = false;
      why = "the command failed";
    } else if (!runChild(args, &s)) {
      ok = false;
      why = "the reference command failed";
    } else {
      const std::vector<double> got = outestValues(dir() / ("SUR" + std::to_string(neq) + "EST.csv"));
      const std::vector<double> want = referenceValues(dir() / (name + "_ref.mat"));
      bool same = !want.empty() && got.size() == want.size();
      for (size_t i = 0; same && i < got.size(); ++i)
        same = std::fabs(got[i] - want[i]) <= 1e-9 * std::max(1.0, std::fabs(want[i]));
      if (!same) {
        ok = false;
        why = "the command's estimates differ from the reference's";
      }
    }
  }
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs && ok; ++pair) {
      double s = 0, cpu = 0;
      if (!runChild(command, &s, &cpu)) {
        ok = false;
        why = "the command failed";
        break;
      }
      cmdS.push_back(s);
      cmdCpu.push_back(cpu);
      if (ref.empty()) continue;
      std::vector<std::string> args = ref;
      args.push_back((dir() / (name + ".inp")).string());
      if (!runChild(args, &s, &cpu)) {
        ok = false;
        why = "the reference command failed";
        break;
      }
      refS.push_back(s);
      refCpu.push_back(cpu);
    }
    state.SetIterationTime(median(cmdS));
  }
  if (!ok) {
    state.SkipWithError(why.c_str());
    return;
  }
  const double c = median(cmdS);
  state.counters["command_s"] = c;
  state.counters["command_cpu_s"] = median(cmdCpu);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
  if (ref.empty()) return;
  const double r = median(refS);
  state.counters["reference_cpu_s"] = median(refCpu);
  state.counters["cpu_ratio"] = median(refCpu) > 0 ? median(cmdCpu) / median(refCpu) : 0;
  state.counters["reference_s"] = r;
  state.counters["ratio"] = r > 0 ? c / r : 0;
  state.counters["aim"] = kAimRatio;   // the ratio this case should stay within
  state.counters["within_aim"] = r > 0 && c / r <= kAimRatio ? 1 : 0;
}

BENCHMARK(BM_SurEquations)->Arg(10)->Arg(25)->Arg(50)->Arg(100)->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(dir(), ec);
  return 0;
}
