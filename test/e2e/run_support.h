// Running the command on a program text or file, for the end-to-end tests.
#pragma once
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace e2e {

struct Result {
  int status;
  std::string out;   // the listing and the log together
  std::string json;  // the output objects (runJson only)
};

// True in a build under the address or thread sanitizer: their shadow
// memory takes terabytes of address space, so a test that limits it
// (ulimit -v) cannot run there and skips itself.
inline bool sanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// Runs a shell command line and collects what it writes (standard output;
// the caller redirects standard error into it) and its exit status (-1 when
// it did not exit normally).
inline Result shell(const std::string& cmd) {
  Result r{-1, {}, {}};
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return r;
}

// Runs `tarvelix --lib data=<examples/data> [args] FILE` on `program` (or on
// `file` when given); with `limitSeconds` > 0 the command is killed after
// that many seconds (status 137), so that a run which would go on for hours
// fails its test instead of holding up the suite.
inline Result run(const std::string& program, const std::string& file = "", const std::string& args = "",
                  int limitSeconds = 0) {
  std::string path = file;
  char tmp[] = "/tmp/tvx_e2e_XXXXXX";
  if (path.empty()) {
    const int fd = mkstemp(tmp);
    if (fd < 0) return {-1, "no temporary file", {}};
    if (write(fd, program.data(), program.size()) != (ssize_t)program.size()) return {-1, "short write", {}};
    close(fd);
    path = tmp;
  }
  const std::string bound = limitSeconds > 0 ? "timeout -s KILL " + std::to_string(limitSeconds) + " " : "";
  const std::string cmd = std::string("TARVELIX_MODULE=") + TVX_MODULE + " " + bound + TVX_BIN + " --lib data=" +
                          TVX_DATA_DIR + " " + args + " " + path + " 2>&1";
  Result r = shell(cmd);
  if (file.empty()) unlink(path.c_str());
  return r;
}

// The same, also writing the output objects as JSON into Result::json.
inline Result runJson(const std::string& program, const std::string& file = "", const std::string& args = "",
                      int limitSeconds = 0) {
  char tmp[] = "/tmp/tvx_e2e_json_XXXXXX";
  const int fd = mkstemp(tmp);
  if (fd < 0) return {-1, "no temporary file", {}};
  close(fd);
  Result r = run(program, file, "--json " + std::string(tmp) + " " + args, limitSeconds);
  if (FILE* in = std::fopen(tmp, "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) r.json.append(buf.data(), n);
    std::fclose(in);
  }
  unlink(tmp);
  return r;
}

// The lines of `out` that begin with `prefix`, in order.
inline std::vector<std::string> lines(const std::string& out, const std::string& prefix) {
  std::vector<std::string> v;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string l = out.substr(at, end - at);
    if (l.rfind(prefix, 0) == 0) v.push_back(l);
    at = end + 1;
  }
  return v;
}

// The whole text of a file ("" when it cannot be read).
inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An example program of examples/ with the first `from` replaced by `to`
// (unchanged when it does not hold `from`).
inline std::string exampleWith(const std::string& file, const std::string& from, const std::string& to) {
  std::string t = readFile(std::string(TVX_SOURCE_DIR) + "/examples/" + file);
  const size_t at = t.find(from);
  if (at != std::string::npos) t.replace(at, from.size(), to);
  return t;
}

// Klein's example fitted by the given FIT options in place of its methods.
inline std::string kleinWith(const std::string& options) {
  return exampleWith("klein/fit3sls.tvx", "/ ols 2sls 3sls;", "/ " + options + ";");
}

// A new temporary directory for a test's HTML report ("report.html" in it),
// removed with all it holds when the test is done; both paths are "" when
// the directory cannot be made.
struct TempReport {
  std::string dir, path;
  TempReport() {
    char tmpl[] = "/tmp/tvx_report_XXXXXX";
    if (const char* d = mkdtemp(tmpl)) {
      dir = d;
      path = dir + "/report.html";
    }
  }
  ~TempReport() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  TempReport(const TempReport&) = delete;
  TempReport& operator=(const TempReport&) = delete;
};

// A new directory holding the given CSV members (name, text), removed at
// exit; "" when it cannot be made.
inline std::string tempLib(const std::vector<std::pair<std::string, std::string>>& members) {
  char tmpl[] = "/tmp/tvx_lib_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return "";
  const std::string d = dir;
  for (const auto& [name, text] : members) {
    std::ofstream out(d + "/" + name + ".csv");
    out << text;
  }
  static std::vector<std::string> made;
  static const bool once = [] {
    std::atexit([] {
      for (const std::string& x : made) std::system(("rm -rf '" + x + "'").c_str());
    });
    return true;
  }();
  (void)once;
  made.push_back(d);
  return d;
}

// How many times `what` occurs in `s` (occurrences may overlap).
inline int countOf(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// A reference file of test/e2e/data/ whose lines read "case parameter
// value" (blank lines and lines starting with '#' skipped), as a map from
// "case parameter" to the value.
inline std::map<std::string, double> caseReference(const std::string& file) {
  std::map<std::string, double> m;
  std::istringstream in(readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/" + file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string c, p;
    double v;
    s >> c >> p >> v;
    m[c + " " + p] = v;
  }
  return m;
}

}  // namespace e2e
