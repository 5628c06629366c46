// Whole processes timed in turns: the command and a reference program run
// one after the other, as pairs, and the medians of their wall seconds are
// compared, so that a change of the machine's load touches both sides.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace procpairs {

// A scratch folder of this benchmark process under the system's temporary
// folder, made on first use.
inline const std::filesystem::path& scratchDir(const std::string& tag) {
  static const std::filesystem::path d = [&] {
    std::filesystem::path p = std::filesystem::temp_directory_path() / (tag + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  return d;
}

inline bool writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  return bool(out);
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs argv (searched on PATH) in `cwd` with `env` added, its output to
// `outPath` ("" discards it). Wall seconds; false when it cannot start or
// exits with a status above `okStatus`.
inline bool run(const std::vector<std::string>& args, const std::string& cwd, double* seconds,
                const std::string& outPath = "", int okStatus = 0,
                const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);   // nothing buffered is written twice by the child
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const char* out = outPath.empty() ? "/dev/null" : outPath.c_str();
    if (std::FILE* f = std::freopen(out, "w", stdout)) (void)f;
    if (std::FILE* f = std::freopen("/dev/null", "w", stderr)) (void)f;
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return WIFEXITED(status) && WEXITSTATUS(status) <= okStatus;
}

// The words of a reference command named by the environment variable
// `var` (its program and arguments, split at spaces, run without a shell);
// empty when the variable is not set.
inline std::vector<std::string> referenceWords(const char* var) {
  std::vector<std::string> words;
  if (const char* s = std::getenv(var)) {
    std::string w;
    for (const char* c = s;; ++c) {
      if (*c == ' ' || *c == '\0') {
        if (!w.empty()) words.push_back(w);
        w.clear();
        if (*c == '\0') break;
      } else {
        w += *c;
      }
    }
  }
  return words;
}

// `words` with `arg` appended.
inline std::vector<std::string> withArg(std::vector<std::string> words, const std::string& arg) {
  words.push_back(arg);
  return words;
}

// True when `program` can be run: a path that is executable, or a name
// found on PATH.
inline bool available(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    const std::string dir = p.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The python3 that can import `module`: TVX_PYTHON, else /usr/bin/python3,
// else python3 on PATH; empty when none can.
inline std::string pythonWith(const std::string& module) {
  std::vector<std::string> tries;
  if (const char* p = std::getenv("TVX_PYTHON"); p && *p) tries.push_back(p);
  tries.push_back("/usr/bin/python3");
  tries.push_back("python3");
  for (const std::string& p : tries) {
    double s = 0;
    if (available(p) && run({p, "-c", "import " + module}, "", &s)) return p;
  }
  return "";
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// The first line of `1-minute load average` of /proc/loadavg, for the log.
inline std::string load() {
  std::string s;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[64];
    if (std::fgets(buf, sizeof buf, f)) s = buf;
    std::fclose(f);
  }
  while (!s.empty() && (s.back() == '\n')) s.pop_back();
  return s;
}

}  // namespace procpairs
