// Monte Carlo replicates of Klein's model I: the SOLVE statement with
// RANDOM= against a reference in the same run that draws the same normal
// errors and solves every year by hand.
//
// The model: Klein's six equations (consumption, investment, private wages
// and three identities) with fixed parameters, solved dynamically over
// 1921-1941 (21 years; 1920 supplies the first lags) from
// examples/data/kleinsim.csv. The three behavioural equations get normal
// errors with the covariance of bench/data/klein_s.csv (the 3SLS residual
// covariance of the model); replicate 0 is the solution without errors,
// replicates 1..n solve with drawn errors, and every replicate's solution is
// written to OUT= (PREDICT rows, one per year and replicate).
//
// The reference does the same work as a careful hand-written program would:
// it reads the same CSV files, factors the covariance once (Cholesky, L),
// and per replicate and year draws three standard normals by Box-Muller on
// the multiplicative congruential generator x <- 397204094 x mod (2^31 - 1)
// started from the same resolved seed (u1 first, two uniforms per normal,
// the normals of a year in equation order), takes e = L z, solves the
// year's linear system directly (the model is linear in the current
// endogenous variables: three unknowns after substitution) and streams
// the same rows, with the same columns, to a CSV file through a 1 MB
// buffer. With seed partitions (THREADSIM=p) the replicates form p chunks
// of consecutive replicates (the first R mod p chunks one longer, R = n + 1
// with replicate 0), chunk c starting from the seed + c; the reference can
// run the chunks on several threads, each chunk writing its own part file,
// joined in replicate order at the end. SOLVE runs its 10,000 replicates
// in 4 partitions with 1, 2 and 4 processors (host.cpucount), which puts
// its chunks on as many threads: its speed-up, and the same output bytes
// whatever the count.
//
// Every side runs in a fresh process of this program (`--side`), so that
// its peak resident memory (ru_maxrss from wait4) is its own; an idle side
// gives the baseline the memory figures are net of.
//
// Counters: seconds of both sides (best of kRuns) at 1,000 and 10,000
// replicates, their ratio (SOLVE / reference; the aim is at most 2),
// replicates per second, peak memory net of the idle process at both
// counts (memory must not grow with the replicates: SOLVE's growth from
// 1,000 to 10,000 above kFlatMb fails the benchmark), and the largest
// relative difference between the two sides' solutions over every row
// (above kAgree the benchmark fails: a time of a wrong answer means
// nothing). The threads benchmark reports the reference's speed-up at 1, 2
// and 4 threads over 4 partitions and checks that the output does not
// depend on the number of threads; for SOLVE it runs the three processor
// counts in turn kThreadRuns times (so that a change of the machine's load
// falls on all three alike) and reports the best and the median time of
// each, the median processor time, the speed-ups of the medians and of
// the best times, the serial share those imply (Amdahl: with p processors
// and speed-up S, the share f of one processor's time that does not
// divide solves S = 1 / (f + (1 - f) / p)) and the load average before and
// after.
#include <benchmark/benchmark.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/side_bench_util.h"
#include "tarvelix/rng/rng.h"
#include "test/e2e/solve_support.h"
#include "bench/ratio_line.h"

#ifndef TVX_SOURCE_DIR
#error "TVX_SOURCE_DIR must name the source tree (the data of the benchmark)"
#endif

namespace fs = std::filesystem;

namespace {

using sidebench::column;
using sidebench::memberFile;
using sidebench::seconds;
using sidebench::SideRun;
using sidebench::toDouble;

constexpr int kRuns = 3;
// Runs of each processor count of SOLVE's threaded sides.
constexpr int kThreadRuns = 7;
constexpr int32_t kSeed = 123;
// The two sides must agree to this relative difference on every value.
constexpr double kAgree = 1e-8;
// SOLVE's peak memory may grow by at most this much from 1,000 to 10,000
// replicates.
constexpr double kFlatMb = 4;
constexpr int kFirstYear = 1921, kLastYear = 1941;

// Set by every failed check: the benchmark's exit status.
bool g_failed = false;
void fail(benchmark::State& state, const std::string& why) {
  g_failed = true;
  std::fprintf(stderr, "mc_bench: %s\n", why.c_str());
  state.SkipWithError(why.c_str());
}

// ------------------------------------------------------------ the model

// The parameters of the reference: the same numbers as those of the
// program (e2e::kKleinSolveModel), so both sides use the same doubles.
constexpr double kA[4] = {16.44079006, 0.1248904748, 0.1631440928, 0.7900809364};
constexpr double kB[4] = {28.17784687, -0.01307918242, 0.7557239621, -0.1948482493};
constexpr double kC[4] = {1.797217728, 0.4004918798, 0.181291015, 0.1496741151};

// The model with its parameters, solved dynamically over kFirstYear to
// kLastYear with normal errors.
std::string program(int replicates, int partitions, int32_t seed = kSeed) {
  return std::string("model data=b.kleinsim;\n") + e2e::kKleinSolveModel + "   " + e2e::kKleinSolveAll +
         " / dynamic random=" + std::to_string(replicates) + " seed=" + std::to_string(seed) +
         (partitions > 1 ? " threadsim=" + std::to_string(partitions) : std::string()) +
         " sdata=b.klein_s converge=1e-10 out=work.sim noprint;\nrun;\nquit;\n";
}

// ------------------------------------------------------------ CSV reading

std::vector<std::string> splitLine(const std::string& l) {
  std::vector<std::string> v;
  std::string cur;
  for (char ch : l) {
    if (ch == ',') {
      v.push_back(cur);
      cur.clear();
    } else if (ch != '\r' && ch != '"') cur += ch;
  }
  v.push_back(cur);
  return v;
}

// ------------------------------------------------------------ the reference

// The solved variables in the program's order, and their columns in the
// data.
const char* const kSolved[6] = {"consump", "invest", "privWage", "gnp", "corpProf", "capital"};

struct Klein {
  std::vector<std::string> names;           // the data's columns, as given
  std::vector<std::vector<std::string>> text;  // the data's cells, as given
  std::vector<double> year, govWage, govExp, taxes, trend;
  double lagP = 0, lagK = 0, lagY = 0;       // the year before the range
  size_t first = 0, last = 0;                // rows of the range
  std::vector<int> others;                   // the data columns not solved, in order
  int yearCol = -1;
};

bool readKlein(const fs::path& p, Klein& k) {
  std::ifstream in(p);
  std::string line;
  if (!std::getline(in, line)) return false;
  k.names = splitLine(line);
  while (std::getline(in, line))
    if (!line.empty()) k.text.push_back(splitLine(line));
  const int cy = column(k.names, "year"), cw = column(k.names, "govWage"), cg = column(k.names, "govExp"),
            ct = column(k.names, "taxes"), cr = column(k.names, "trend"), cp = column(k.names, "corpProf"),
            ck = column(k.names, "capital"), cn = column(k.names, "gnp");
  if (std::min({cy, cw, cg, ct, cr, cp, ck, cn}) < 0) return false;
  k.yearCol = cy;
  bool found = false;
  for (size_t r = 0; r < k.text.size(); ++r) {
    const auto& row = k.text[r];
    if (row.size() != k.names.size()) return false;
    k.year.push_back(toDouble(row[(size_t)cy]));
    k.govWage.push_back(toDouble(row[(size_t)cw]));
    k.govExp.push_back(toDouble(row[(size_t)cg]));
    k.taxes.push_back(toDouble(row[(size_t)ct]));
    k.trend.push_back(toDouble(row[(size_t)cr]));
    if (k.year.back() == kFirstYear && r > 0) {
      k.first = r;
      const auto& prev = k.text[r - 1];
      k.lagP = toDouble(prev[(size_t)cp]);
      k.lagK = toDouble(prev[(size_t)ck]);
      k.lagY = toDouble(prev[(size_t)cn]);
      found = true;
    }
    if (k.year.back() == kLastYear) k.last = r;
  }
  for (size_t j = 0; j < k.names.size(); ++j) {
    bool solved = (int)j == cy;
    for (const char* s : kSolved) solved = solved || strcasecmp(k.names[j].c_str(), s) == 0;
    if (!solved) k.others.push_back((int)j);
  }
  return found && k.last >= k.first;
}

// The Cholesky factor of the 3x3 covariance of SDATA= (rows by _NAME_ in
// the equation order consump, invest, privWage).
bool readCovFactor(const fs::path& p, double L[3][3]) {
  std::ifstream in(p);
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto names = splitLine(line);
  const int cn = column(names, "_NAME_");
  double S[3][3] = {};
  int got = 0;
  while (std::getline(in, line)) {
    const auto row = splitLine(line);
    if (cn < 0 || row.size() != names.size()) continue;
    for (int i = 0; i < 3; ++i) {
      if (strcasecmp(row[(size_t)cn].c_str(), kSolved[i]) != 0) continue;
      for (int j = 0; j < 3; ++j) {
        const int c = column(names, kSolved[j]);
        if (c < 0) return false;
        S[i][j] = toDouble(row[(size_t)c]);
      }
      ++got;
    }
  }
  if (got != 3) return false;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = S[i][j];
      for (int k = 0; k < j; ++k) s -= L[i][k] * L[j][k];
      if (i == j) {
        if (!(s > 0)) return false;
        L[i][i] = std::sqrt(s);
      } else {
        L[i][j] = s / L[j][j];
      }
    }
  return true;
}

// x <- 397204094 x mod (2^31 - 1), as a uniform in (0, 1).
inline double uniformStep(uint32_t& x) {
  x = (uint32_t)((uint64_t)x * 397204094u % 2147483647u);
  return x / 2147483647.0;
}

// Box-Muller: u1 first, the cosine branch, two uniforms per normal.
inline double normalStep(uint32_t& x) {
  const double u1 = uniformStep(x);
  const double u2 = uniformStep(x);
  return std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(u1));
}

// Rows to a file through a 1 MB buffer.
class RowWriter {
 public:
  explicit RowWriter(const fs::path& p) : f_(std::fopen(p.c_str(), "wb")) { buf_.reserve(kBlock + 4096); }
  ~RowWriter() { close(); }
  bool ok() const { return f_ != nullptr && good_; }
  std::string& buf() { return buf_; }
  void rowDone() {
    if (buf_.size() >= kBlock) flush();
  }
  bool close() {
    if (!f_) return false;
    flush();
    good_ = std::fclose(f_) == 0 && good_;
    f_ = nullptr;
    return good_;
  }

 private:
  static constexpr size_t kBlock = 1 << 20;
  void flush() {
    if (f_ && !buf_.empty()) good_ = std::fwrite(buf_.data(), 1, buf_.size(), f_) == buf_.size() && good_;
    buf_.clear();
  }
  std::FILE* f_;
  bool good_ = true;
  std::string buf_;
};

inline void put(std::string& s, double v) {
  char buf[40];
  s.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

std::string outHeader(const Klein& k) {
  std::string h = k.names[(size_t)k.yearCol] + ",_TYPE_,_MODE_,_LAG_,_REP_,_ERRORS_";
  for (const char* s : kSolved) {
    h += ',';
    for (const char* c = s; *c; ++c) h += (char)std::toupper((unsigned char)*c);
  }
  for (int j : k.others) {
    h += ',';
    for (char c : k.names[(size_t)j]) h += (char)std::toupper((unsigned char)c);
  }
  return h + '\n';
}

// Replicates [from, to] starting from the seed word x; rows to w.
void solveReplicates(const Klein& k, const double L[3][3], int from, int to, uint32_t x, RowWriter& w) {
  const double a1 = kA[1], a3 = kA[3], b1 = kB[1], c1 = kC[1];
  // Y (1 - (a1 + b1)(1 - c1) - a3 c1) = alpha + beta + G - (a1 + b1)(T + gamma) + a3 gamma
  const double det = 1 - (a1 + b1) * (1 - c1) - a3 * c1;
  for (int rep = from; rep <= to; ++rep) {
    double lagP = k.lagP, lagK = k.lagK, lagY = k.lagY;
    for (size_t t = k.first; t <= k.last; ++t) {
      double e[3] = {0, 0, 0};
      if (rep > 0) {
        const double z0 = normalStep(x), z1 = normalStep(x), z2 = normalStep(x);
        e[0] = L[0][0] * z0;
        e[1] = L[1][0] * z0 + L[1][1] * z1;
        e[2] = L[2][0] * z0 + L[2][1] * z1 + L[2][2] * z2;
      }
      const double G = k.govExp[t], T = k.taxes[t];
      const double alpha = kA[0] + kA[2] * lagP + a3 * k.govWage[t] + e[0];
      const double beta = kB[0] + kB[2] * lagP + kB[3] * lagK + e[1];
      const double gamma = kC[0] + kC[2] * lagY + kC[3] * k.trend[t] + e[2];
      const double Y = (alpha + beta + G - (a1 + b1) * (T + gamma) + a3 * gamma) / det;
      const double W = gamma + c1 * Y;
      const double P = Y - T - W;
      const double C = alpha + a1 * P + a3 * W;
      const double I = beta + b1 * P;
      const double K = lagK + I;
      std::string& s = w.buf();
      s += k.text[t][(size_t)k.yearCol];
      s += ",PREDICT,SIMULATE,";
      put(s, (double)(t - k.first));
      s += ',';
      put(s, rep);
      s += ",0";
      for (double v : {C, I, W, Y, P, K}) {
        s += ',';
        put(s, v);
      }
      for (int j : k.others) {
        s += ',';
        s += k.text[t][(size_t)j];
      }
      s += '\n';
      w.rowDone();
      lagP = P;
      lagK = K;
      lagY = Y;
    }
  }
}

// The chunks of THREADSIM=p over replicates 0..n: p chunks of consecutive
// replicates, the first (n + 1) mod p of them one longer.
std::vector<std::pair<int, int>> chunks(int replicates, int partitions) {
  std::vector<std::pair<int, int>> c;
  const int r1 = replicates + 1, p = std::max(partitions, 1), q = r1 / p, e = r1 % p;
  int from = 0;
  for (int i = 0; i < p; ++i) {
    const int len = q + (i < e ? 1 : 0);
    if (len > 0) c.push_back({from, from + len - 1});
    from += len;
  }
  return c;
}

// The reference: n replicates, p partitions, on t threads; the output in
// `out`.
int referenceSide(const fs::path& dir, int replicates, int partitions, int threads, const fs::path& out) {
  const auto t0 = std::chrono::steady_clock::now();
  Klein k;
  double L[3][3] = {};
  if (!readKlein(dir / "kleinsim.csv", k) || !readCovFactor(dir / "klein_s.csv", L)) return 4;
  int32_t seed = kSeed;
  rng_seed_resolve(&seed, 0);
  const auto parts = chunks(replicates, partitions);
  bool ok = true;
  if (parts.size() == 1) {
    RowWriter w(out);
    w.buf() = outHeader(k);
    solveReplicates(k, L, parts[0].first, parts[0].second, (uint32_t)seed, w);
    ok = w.close();
  } else {
    // One part file per chunk, the chunks taken by the threads in turn,
    // then joined in replicate order.
    std::atomic<int> next{0};
    std::vector<char> good(parts.size(), 0);
    auto work = [&] {
      for (int c; (c = next.fetch_add(1)) < (int)parts.size();) {
        RowWriter w(out.string() + ".part" + std::to_string(c));
        if (c == 0) w.buf() = outHeader(k);
        solveReplicates(k, L, parts[(size_t)c].first, parts[(size_t)c].second, (uint32_t)(seed + c), w);
        good[(size_t)c] = w.close() ? 1 : 0;
      }
    };
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back(work);
    work();
    for (auto& th : pool) th.join();
    std::FILE* f = std::fopen(out.c_str(), "wb");
    ok = f != nullptr;
    std::vector<char> block((size_t)1 << 20);
    for (size_t c = 0; c < parts.size() && ok; ++c) {
      const std::string part = out.string() + ".part" + std::to_string(c);
      ok = good[c] != 0;
      if (std::FILE* in = std::fopen(part.c_str(), "rb")) {
        for (size_t n; ok && (n = std::fread(block.data(), 1, block.size(), in)) > 0;)
          ok = std::fwrite(block.data(), 1, n, f) == n;
        std::fclose(in);
      } else {
        ok = false;
      }
      std::remove(part.c_str());
    }
    if (f) ok = std::fclose(f) == 0 && ok;
  }
  std::printf("%.9f %d\n", seconds(t0), ok ? 0 : 2);
  return 0;
}

// ------------------------------------------------------------ the driver

const fs::path& dir() {
  static const fs::path d = [] {
    // MC_BENCH_DIR keeps the data, the programs, the outputs and the logs.
    const char* keep = std::getenv("MC_BENCH_DIR");
    fs::path p = keep && *keep ? fs::path(keep) : fs::temp_directory_path() / ("tvx-mc-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    fs::copy_file(fs::path(TVX_SOURCE_DIR) / "examples/data/kleinsim.csv", p / "kleinsim.csv",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(TVX_SOURCE_DIR) / "bench/data/klein_s.csv", p / "klein_s.csv",
                  fs::copy_options::overwrite_existing);
    for (int n : {1000, 10000}) std::ofstream(p / ("solve" + std::to_string(n) + ".tvx")) << program(n, 1);
    std::ofstream(p / "solve1000p4.tvx") << program(1000, 4);
    // SOLVE's 10,000 replicates in 4 partitions, run with 1, 2 and 4
    // processors (host.cpucount), each to its own work library.
    for (int t : {1, 2, 4}) std::ofstream(p / ("solve10000p4c" + std::to_string(t) + ".tvx")) << program(10000, 4);
    return p;
  }();
  return d;
}

// Runs this program as `--side ARGS... DIR` and collects its report.
SideRun runSide(const std::vector<std::string>& args) { return sidebench::runSide("mc_bench", dir(), args); }

// Best time of kRuns; the largest peak memory among them.
SideRun best(const std::vector<std::string>& args) { return sidebench::best("mc_bench", dir(), args, kRuns); }

const SideRun& idle() {
  static const SideRun r = runSide({"idle"});
  return r;
}

// The rows of an OUT= file: replicate, year and the six solved values,
// in the file's order.
struct Rows {
  std::vector<double> key;     // replicate * 10000 + year
  std::vector<double> values;  // six per row
  std::string error;
};

Rows readRows(const fs::path& p) {
  Rows r;
  std::ifstream in(p);
  std::string line;
  if (!std::getline(in, line)) {
    r.error = "cannot read " + p.string();
    return r;
  }
  const auto names = splitLine(line);
  const int crep = column(names, "_REP_"), cyear = column(names, "year"), ctype = column(names, "_TYPE_");
  int cols[6];
  for (int i = 0; i < 6; ++i) cols[i] = column(names, kSolved[i]);
  if (crep < 0 || cyear < 0 || *std::min_element(cols, cols + 6) < 0) {
    r.error = p.filename().string() + " lacks _REP_, year or a solved variable";
    return r;
  }
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto row = splitLine(line);
    if (row.size() != names.size()) {
      r.error = p.filename().string() + ": a row of the wrong length";
      return r;
    }
    if (ctype >= 0 && row[(size_t)ctype] != "PREDICT") continue;
    r.key.push_back(toDouble(row[(size_t)crep]) * 10000 + toDouble(row[(size_t)cyear]));
    for (int c : cols) r.values.push_back(toDouble(row[(size_t)c]));
  }
  return r;
}

// The largest relative difference between two outputs over every row and
// solved value; infinite when the rows differ in number or key, or a value
// is missing on one side.
double maxRelDiff(const fs::path& a, const fs::path& b, std::string& why) {
  const Rows x = readRows(a), y = readRows(b);
  if (!x.error.empty() || !y.error.empty()) {
    why = x.error.empty() ? y.error : x.error;
    return INFINITY;
  }
  if (x.key != y.key || x.key.empty()) {
    why = "the rows differ (" + std::to_string(x.key.size()) + " against " + std::to_string(y.key.size()) + ")";
    return INFINITY;
  }
  const double m = sidebench::maxRelDiff(x.values, y.values);
  if (!(m <= kAgree)) why = "the solutions differ";
  return m;
}

bool sameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> bx((size_t)1 << 20), by((size_t)1 << 20);
  for (;;) {
    x.read(bx.data(), (std::streamsize)bx.size());
    y.read(by.data(), (std::streamsize)by.size());
    if (x.gcount() != y.gcount() || std::memcmp(bx.data(), by.data(), (size_t)x.gcount()) != 0) return false;
    if (x.gcount() == 0) return true;
  }
}

void printLogErrors(const std::string& run) { sidebench::printLogErrors(dir(), run); }

std::vector<std::string> refArgs(int n, int partitions, int threads) {
  return {"ref", std::to_string(n), std::to_string(partitions), std::to_string(threads)};
}
fs::path refOut(int n, int partitions, int threads) {
  return dir() / ("ref-" + std::to_string(n) + "-" + std::to_string(partitions) + "-" + std::to_string(threads) + ".csv");
}

// SOLVE against the reference at 1,000 and 10,000 replicates.
void BM_KleinReplicates(benchmark::State& state) {
  (void)dir();
  SideRun solve[2], ref[2];
  const int counts[2] = {1000, 10000};
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      solve[i] = best({"solve" + std::to_string(counts[i])});
      ref[i] = best(refArgs(counts[i], 1, 1));
    }
    state.SetIterationTime(solve[1].seconds);
  }
  const SideRun& base = idle();
  std::string why;
  double diff = 0;
  for (int i = 0; i < 2 && why.empty(); ++i)
    diff = std::max(diff, maxRelDiff(memberFile(dir() / ("work-solve" + std::to_string(counts[i])), "sim"),
                                     refOut(counts[i], 1, 1), why));
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(counts[i]);
    if (!solve[i].ok || solve[i].status > 1) {
      // A failed program's time is not a time of the work.
      std::printf("%s replicates: SOLVE failed (status %d), not comparable; reference %.3f s (%.0f replicates/s), "
                  "peak memory net of an idle process %.1f MB\n",
                  n.c_str(), solve[i].status, ref[i].seconds, counts[i] / ref[i].seconds, ref[i].peakMb - base.peakMb);
      state.counters["ref_s_" + n] = ref[i].seconds;
      continue;
    }
    std::printf("%s replicates: SOLVE %.3f s (%.0f replicates/s), reference %.3f s (%.0f replicates/s), ratio %.2f; "
                "peak memory net of an idle process: SOLVE %.1f MB, reference %.1f MB\n",
                n.c_str(), solve[i].seconds, counts[i] / solve[i].seconds, ref[i].seconds, counts[i] / ref[i].seconds,
                solve[i].seconds / ref[i].seconds, solve[i].peakMb - base.peakMb, ref[i].peakMb - base.peakMb);
    // Processor time (user and system, less an idle process's) is steadier
    // than the wall time on a loaded machine; the wall time includes the
    // wait for OUT= to reach the disk.
    const double solveCpu = solve[i].cpuSeconds - base.cpuSeconds, refCpu = ref[i].cpuSeconds - base.cpuSeconds;
    std::printf("%s replicates: processor time SOLVE %.3f s, reference %.3f s, ratio %.2f\n", n.c_str(), solveCpu, refCpu,
                refCpu > 0 ? solveCpu / refCpu : 0.0);
    state.counters["solve_cpu_s_" + n] = solveCpu;
    state.counters["ref_cpu_s_" + n] = refCpu;
    state.counters["solve_s_" + n] = solve[i].seconds;
    state.counters["ref_s_" + n] = ref[i].seconds;
    state.counters["solve_peak_MB_" + n] = solve[i].peakMb - base.peakMb;
    state.counters["ref_peak_MB_" + n] = ref[i].peakMb - base.peakMb;
  }
  const double growth = solve[1].peakMb - solve[0].peakMb;
  if (solve[0].ok && solve[1].ok && solve[0].status <= 1 && solve[1].status <= 1)
    std::printf("largest relative difference over every row %.3g; SOLVE's memory growth from 1,000 to 10,000 replicates %.1f MB\n",
              diff, growth);
  state.counters["ratio"] = ref[1].seconds > 0 ? solve[1].seconds / ref[1].seconds : 0;
  state.counters["aim"] = 2;   // the ratio this case should stay within
  state.counters["cpu_ratio"] = ref[1].cpuSeconds > base.cpuSeconds
                                    ? (solve[1].cpuSeconds - base.cpuSeconds) / (ref[1].cpuSeconds - base.cpuSeconds)
                                    : 0;
  state.counters["solve_reps_per_s"] = 10000 / solve[1].seconds;
  state.counters["ref_reps_per_s"] = 10000 / ref[1].seconds;
  state.counters["max_rel_diff"] = diff;
  state.counters["solve_growth_MB"] = growth;
  state.counters["within_target"] = solve[1].seconds <= 2 * ref[1].seconds ? 1 : 0;
  // The aim holds at the load the run met: the wall time waits for cores
  // and for OUT= to reach the disk; the processor time less so.
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
  if (ref[1].cpuSeconds > base.cpuSeconds)
    benchratio::report("10,000 replicates, processor time",
                       (solve[1].cpuSeconds - base.cpuSeconds) / (ref[1].cpuSeconds - base.cpuSeconds), 2);
  bool failed = false;
  for (int i = 0; i < 2; ++i)
    if (!solve[i].ok || solve[i].status > 1) {
      printLogErrors("solve" + std::to_string(counts[i]));
      failed = true;
    }
  if (failed) fail(state, "the SOLVE program failed");
  else if (!ref[0].ok || !ref[1].ok || ref[0].status != 0 || ref[1].status != 0) fail(state, "the reference failed");
  else if (!(diff <= kAgree)) fail(state, "the SOLVE solution differs from the reference: " + why);
  else if (growth > kFlatMb) fail(state, "SOLVE's memory grows with the number of replicates");
}

// Seed partitions: SOLVE with THREADSIM=4 against the reference's four
// chunks, the reference's speed-up on 1, 2 and 4 threads over the same
// partitions, and SOLVE's own speed-up with 1, 2 and 4 processors
// (host.cpucount: the chunks on as many threads) over its 10,000
// replicates in 4 partitions; every output must not depend on the threads.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The share of the work that does not divide over p processors when the
// speed-up is S (Amdahl's law solved for it).
double serialShare(double speedup, int p) { return (p / speedup - 1) / (p - 1); }

double loadAverage() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : NAN;
}

void BM_KleinPartitions(benchmark::State& state) {
  (void)dir();
  constexpr int n = 10000, p = 4;
  SideRun ref[3], solve;
  const int threads[3] = {1, 2, 4};
  auto threadedSide = [](int t) { return "solve10000p4c" + std::to_string(t) + "@" + std::to_string(t); };
  auto threadedOut = [](int t) { return memberFile(dir() / ("work-solve10000p4c" + std::to_string(t)), "sim"); };
  // SOLVE's threaded sides: every run's wall and processor time.
  std::vector<double> wall[3], cpu[3];
  bool threadedOk = true;
  bool solveSame = true;
  double loadBefore = 0, loadAfter = 0;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) ref[i] = best(refArgs(n, p, threads[i]));
    loadBefore = loadAverage();
    for (int k = 0; k < kThreadRuns; ++k)
      for (int i = 0; i < 3; ++i) {
        const SideRun r = runSide({threadedSide(threads[i])});
        threadedOk = threadedOk && r.ok && r.status <= 1;
        wall[i].push_back(r.seconds);
        cpu[i].push_back(r.cpuSeconds);
        // Every run's output, not only the last one's.
        if (threadedOk && i > 0) solveSame = solveSame && sameBytes(threadedOut(threads[i]), threadedOut(1));
      }
    loadAfter = loadAverage();
    solve = best({"solve1000p4"});
    state.SetIterationTime(median(wall[0]));
  }
  solveSame = solveSame && threadedOk;
  if (threadedOk) {
    double med[3], low[3], medCpu[3];
    for (int i = 0; i < 3; ++i) {
      med[i] = median(wall[i]);
      low[i] = *std::min_element(wall[i].begin(), wall[i].end());
      medCpu[i] = median(cpu[i]);
    }
    std::printf("SOLVE, %d replicates in %d partitions, %d runs of each processor count in turn, load average %.1f "
                "before and %.1f after:\n",
                n, p, kThreadRuns, loadBefore, loadAfter);
    for (int i = 0; i < 3; ++i) {
      char gain[96] = "";
      if (i > 0)
        std::snprintf(gain, sizeof gain, "; speed-up %.2f (medians), %.2f (best times)", med[0] / med[i],
                      low[0] / low[i]);
      std::printf("  %d processor%s: median %.3f s, best %.3f s, processor time (median) %.3f s%s\n", threads[i],
                  threads[i] == 1 ? "" : "s", med[i], low[i], medCpu[i], gain);
    }
    std::printf("  serial share implied by the medians: %.2f with 2 processors, %.2f with 4; the outputs with 2 and 4 "
                "are %s\n",
                serialShare(med[0] / med[1], 2), serialShare(med[0] / med[2], 4),
                solveSame ? "the same as with 1 in every run" : "NOT the same as with 1");
    state.counters["solve_threads_speedup_2"] = med[0] / med[1];
    state.counters["solve_threads_speedup_4"] = med[0] / med[2];
    state.counters["solve_threads_best_speedup_2"] = low[0] / low[1];
    state.counters["solve_threads_best_speedup_4"] = low[0] / low[2];
    state.counters["solve_threads_serial_share_4"] = serialShare(med[0] / med[2], 4);
    state.counters["solve_threads_1cpu_s"] = med[0];
    state.counters["load_average"] = loadBefore;
    state.counters["solve_threads_same_output"] = solveSame ? 1 : 0;
  } else {
    std::printf("SOLVE with THREADSIM=%d on threads: a run failed, not comparable\n", p);
  }
  const SideRun ref1000 = runSide(refArgs(1000, p, 1));
  // The output of the partitions must be the same, byte for byte, on any
  // number of threads.
  bool same = true;
  for (int i = 1; i < 3; ++i) same = same && sameBytes(refOut(n, p, threads[i]), refOut(n, p, 1));
  std::string whySolve;
  const bool solveOk = solve.ok && solve.status <= 1;
  const double diff = solveOk ? maxRelDiff(memberFile(dir() / "work-solve1000p4", "sim"), refOut(1000, p, 1), whySolve) : INFINITY;
  std::printf("reference, %d replicates in %d partitions: %.3f s on 1 thread, %.3f s on 2 (speed-up %.2f), %.3f s on 4 "
              "(speed-up %.2f); the outputs on 2 and 4 threads are %s\n",
              n, p, ref[0].seconds, ref[1].seconds, ref[0].seconds / ref[1].seconds, ref[2].seconds,
              ref[0].seconds / ref[2].seconds, same ? "the same as on 1 thread" : "NOT the same as on 1 thread");
  if (solveOk)
    std::printf("SOLVE with THREADSIM=%d (1,000 replicates): %.3f s; largest relative difference from the reference's "
                "partitions %.3g\n", p, solve.seconds, diff);
  else
    std::printf("SOLVE with THREADSIM=%d failed (status %d): not comparable\n", p, solve.status);
  state.counters["ref_1thread_s"] = ref[0].seconds;
  state.counters["speedup_2"] = ref[0].seconds / ref[1].seconds;
  state.counters["speedup_4"] = ref[0].seconds / ref[2].seconds;
  state.counters["threads_same_output"] = same ? 1 : 0;
  state.counters["solve_partitions_max_rel_diff"] = diff;
  if (!ref[0].ok || !ref[1].ok || !ref[2].ok || !ref1000.ok || ref1000.status != 0) fail(state, "the reference failed");
  else if (!same) fail(state, "the reference's output depends on the number of threads");
  else if (!solveOk) {
    printLogErrors("solve1000p4");
    fail(state, "the SOLVE program with THREADSIM= failed");
  } else if (!(diff <= kAgree)) fail(state, "SOLVE's partitions differ from the reference: " + whySolve);
  else if (!threadedOk) {
    for (int t : threads) printLogErrors("solve10000p4c" + std::to_string(t));
    fail(state, "a SOLVE program with THREADSIM= on threads failed");
  } else if (!solveSame) fail(state, "SOLVE's output depends on the number of threads");
}

BENCHMARK(BM_KleinReplicates)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KleinPartitions)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--side") == 0) {
    const std::string side = argv[2];
    const fs::path d = argv[argc - 1];
    if (side == "idle") return sidebench::idleSide();
    if (side == "ref" && argc == 7) {
      const int n = std::atoi(argv[3]), p = std::atoi(argv[4]), t = std::atoi(argv[5]);
      return referenceSide(d, n, p, t, d / ("ref-" + std::string(argv[3]) + "-" + argv[4] + "-" + argv[5] + ".csv"));
    }
    // PROG@N: the program PROG with host.cpucount=N.
    if (const size_t at = side.find('@'); at != std::string::npos) {
      minihost::optionSet("HOST.CPUCOUNT", side.substr(at + 1));
      return sidebench::solveSide(d, side.substr(0, at));
    }
    return sidebench::solveSide(d, side);
  }
  // As the tarvelix command does: BLAS on the calling thread in every side.
  ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const char* keep = std::getenv("MC_BENCH_DIR");
  std::error_code ec;
  if (!keep || !*keep) fs::remove_all(dir(), ec);
  return g_failed ? 1 : 0;
}
