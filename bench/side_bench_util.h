// Shared pieces of the benchmarks that run each side in a fresh process of
// the benchmark itself (`--side ARGS... DIR`): the SOLVE side through the
// stand-in host, the runner that starts a side and takes its peak resident
// memory from wait4, the best of several runs, and the reading of the
// output files both sides write.
#pragma once
#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "minihost/minihost.h"
#include "tarvelix/entry/modentry.h"

namespace sidebench {

namespace fs = std::filesystem;

// The whole of a file in one read, as a careful hand-written program reads
// its input; empty when it cannot be read.
inline std::string fileText(const fs::path& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    text.resize((size_t)std::ftell(f));
    std::rewind(f);
    text.resize(std::fread(text.data(), 1, text.size(), f));
    std::fclose(f);
  }
  return text;
}

// Shortest round-trip form of a double.
inline std::string num(double v) {
  char buf[40];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

inline double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The column of a name in a header, of any case; -1 when it is missing.
inline int column(const std::vector<std::string>& names, const std::string& name) {
  for (size_t j = 0; j < names.size(); ++j)
    if (strcasecmp(names[j].c_str(), name.c_str()) == 0) return (int)j;
  return -1;
}

inline double toDouble(const std::string& s) {
  double v = std::nan("");
  const char* b = s.data();
  while (b < s.data() + s.size() && *b == ' ') ++b;
  std::from_chars(b, s.data() + s.size(), v);
  return v;
}

// The file of a data set in a library directory, of any case.
inline fs::path memberFile(const fs::path& lib, const std::string& member) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(lib, ec))
    if (strcasecmp(e.path().filename().c_str(), (member + ".csv").c_str()) == 0) return e.path();
  return lib / (member + ".csv");
}

// The largest relative difference between two equally long lists of
// values; infinite when they differ in length, are empty or a difference is
// not a number.
inline double maxRelDiff(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size() || a.empty()) return INFINITY;
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(a[i] - b[i]) / std::max(std::fabs(b[i]), 1e-12);
    m = std::isnan(d) ? INFINITY : std::max(m, d);
  }
  return m;
}

// The SOLVE side: the program DIR/PROG.tvx through the stand-in host, in
// this process, with DIR as library B and DIR/work-PROG as the work
// library (its log in log.txt there). Prints "seconds status".
inline int solveSide(const fs::path& dir, const std::string& prog) {
  const fs::path work = dir / ("work-" + prog);
  fs::remove_all(work);
  fs::create_directories(work);
  std::FILE* quiet = std::fopen("/dev/null", "w");
  std::FILE* log = std::fopen((work / "log.txt").c_str(), "w");
  minihost::config().listing = quiet;
  minihost::config().log = log;
  const auto t0 = std::chrono::steady_clock::now();
  static char arg[] = "b";
  zur_main(minihost::context(), arg);
  if (modentry_register() != 0) return 3;
  minihost::LoadedModule mod;
  mod.vector = const_cast<ModuleVector*>(modentry_vector());
  minihost::SessionConfig cfg;
  cfg.work = work.string();
  cfg.libs.push_back({"B", dir.string()});
  const int status = minihost::runPrograms(mod, cfg, {(dir / (prog + ".tvx")).string()});
  const double s = seconds(t0);
  std::fflush(log);
  std::printf("%.9f %d\n", s, status);
  return 0;
}

// The ERROR lines of the log of the SOLVE side PROG, to stderr.
inline void printLogErrors(const fs::path& dir, const std::string& prog) {
  std::ifstream log(dir / ("work-" + prog) / "log.txt");
  for (std::string line; std::getline(log, line);)
    if (line.rfind("ERROR", 0) == 0) std::fprintf(stderr, "%s: %s\n", prog.c_str(), line.c_str());
}

struct SideRun {
  bool ok = false;
  double seconds = 0;      // as the side measured itself
  int status = -1;         // the side's own status (the program's exit status)
  double peakMb = 0;       // ru_maxrss of the process
  double loopSeconds = 0;  // an optional third figure the side reports
  double cpuSeconds = 0;   // user and system time of the whole process (rusage)
  double wallSeconds = 0;  // the whole process, timed from outside (start to exit)
};

// Runs this program (named self in its argument list) as
// `--side ARGS... DIR` and collects its report: "seconds status [figure
// [peak KB]]" on its standard output.
inline SideRun runSide(const char* self, const fs::path& dir, const std::vector<std::string>& args) {
  SideRun r;
  const std::string d = dir.string();
  int fds[2];
  // Close-on-exec: a side started at the same time from another thread
  // must not hold this pipe open.
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  // Everything the child needs is made before the fork: sides may be
  // started from several threads at once, and a forked child of a threaded
  // process must not allocate.
  const std::string name = self, flag = "--side";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  argv.push_back(const_cast<char*>(flag.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(const_cast<char*>(d.c_str()));
  argv.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
  close(fds[0]);
  int wst = 0;
  rusage ru{};
  if (wait4(pid, &wst, 0, &ru) != pid) return r;
  r.wallSeconds = seconds(started);
  r.peakMb = (double)ru.ru_maxrss / 1024.0;
  r.cpuSeconds = (double)ru.ru_utime.tv_sec + (double)ru.ru_stime.tv_sec +
                 ((double)ru.ru_utime.tv_usec + (double)ru.ru_stime.tv_usec) * 1e-6;
  r.ok = WIFEXITED(wst) && WEXITSTATUS(wst) == 0 &&
         std::sscanf(text.c_str(), "%lf %d %lf", &r.seconds, &r.status, &r.loopSeconds) >= 2;
  // A side that runs the work in a process of its own reports that
  // process's peak as a fourth figure (KB): the side's own peak counts the
  // pages it had before its exec, a copy of this process's.
  double childKb = 0;
  if (std::sscanf(text.c_str(), "%*f %*d %*f %lf", &childKb) == 1 && childKb > 0) r.peakMb = childKb / 1024.0;
  return r;
}

// Best time of `runs` runs of a side (the third figure of that run) and the
// least processor time; the largest status and peak memory among them, ok
// when every run is.
inline SideRun best(const char* self, const fs::path& dir, const std::vector<std::string>& args, int runs) {
  SideRun b;
  b.seconds = 1e300;
  b.cpuSeconds = 1e300;
  b.ok = true;
  for (int k = 0; k < runs; ++k) {
    const SideRun r = runSide(self, dir, args);
    b.cpuSeconds = std::min(b.cpuSeconds, r.cpuSeconds);
    b.ok = b.ok && r.ok;
    b.status = std::max(b.status, r.status);
    if (r.seconds < b.seconds) b.loopSeconds = r.loopSeconds;
    b.seconds = std::min(b.seconds, r.seconds);
    b.peakMb = std::max(b.peakMb, r.peakMb);
  }
  return b;
}

// The side that does nothing: the baseline of the memory figures.
inline int idleSide() {
  std::printf("0 0\n");
  return 0;
}

}  // namespace sidebench
