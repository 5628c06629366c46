// The command's heap on transparent huge pages (see hugeheap.h).
#include "minihost/core/hugeheap.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace minihost {

namespace {
constexpr const char* kSetting = "glibc.malloc.hugetlb";
}  // namespace

std::string hugeHeapTunables(const char* current, const std::string& thpEnabled, const char* preload,
                             bool addressLimited) {
  if (thpEnabled.find("[madvise]") == std::string::npos) return {};
  // Huge pages take address space by the 2 MB: under a limit, every page counts.
  if (addressLimited) return {};
  // Under an instrumenting tool (its preload), a new start would leave the tool.
  if (preload && std::strstr(preload, "vgpreload")) return {};
  const std::string cur = current ? current : "";
  // A setting of the user's, for this or any value.
  size_t at = 0;
  while (at <= cur.size()) {
    const size_t end = std::min(cur.find(':', at), cur.size());
    const std::string item = cur.substr(at, end - at);
    if (item.compare(0, std::strlen(kSetting), kSetting) == 0 &&
        (item.size() == std::strlen(kSetting) || item[std::strlen(kSetting)] == '='))
      return {};
    at = end + 1;
  }
  const std::string mine = std::string(kSetting) + "=1";
  return cur.empty() ? mine : cur + ":" + mine;
}

namespace {

// The variable a new start finds its environment's first form in: "-"
// when GLIBC_TUNABLES was unset, "=" and the value when it was set.
constexpr const char* kRestartMark = "TARVELIX_HUGEHEAP_RESTART";

bool sameFile(const struct stat& a, const char* path) {
  struct stat b {};
  return ::stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The path the command was started by: argv[0] when it names a file (it
// holds a '/'), else the first file of that name on PATH, as the shell
// found it; empty when that is not the program this process runs (a
// dynamic loader started it, or argv[0] was set to another name).
std::string startedBy(const char* argv0) {
  struct stat self {};
  if (!argv0 || !*argv0 || ::stat("/proc/self/exe", &self) != 0) return {};
  if (std::strchr(argv0, '/')) return sameFile(self, argv0) ? argv0 : std::string();
  const char* path = std::getenv("PATH");
  if (!path) return {};
  for (const char* at = path;;) {
    const char* end = std::strchr(at, ':');
    const std::string dir(at, end ? (size_t)(end - at) : std::strlen(at));
    const std::string file = (dir.empty() ? std::string(".") : dir) + "/" + argv0;
    if (::access(file.c_str(), X_OK) == 0) return sameFile(self, file.c_str()) ? file : std::string();
    if (!end) return {};
    at = end + 1;
  }
}

}  // namespace

bool hugeHeapRestored() {
  const char* mark = std::getenv(kRestartMark);
  if (!mark) return false;
  const std::string was = mark;
  ::unsetenv(kRestartMark);
  if (was == "-") ::unsetenv("GLIBC_TUNABLES");
  else if (!was.empty() && was[0] == '=') ::setenv("GLIBC_TUNABLES", was.c_str() + 1, 1);
  return true;
}

void hugeHeapRestart(char** argv, const std::vector<std::string>& programs) {
  if (!argv || !argv[0]) return;
  // Under an address-space limit the process goes on exactly as it would
  // without this call: nothing is allocated before the check.
  rlimit as{};
  const bool limited = ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
  if (limited) return;
  // A small program's set-up touches little memory: the new start (a few
  // milliseconds) would cost more than its faults.
  bool large = false;
  for (const std::string& p : programs) {
    struct stat st {};
    large = large || (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kHugeHeapProgramBytes);
  }
  if (!large) return;
  char thp[256];
  ssize_t got = -1;
  if (const int fd = ::open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC); fd >= 0) {
    got = ::read(fd, thp, sizeof thp - 1);
    ::close(fd);
  }
  if (got <= 0) return;
  thp[got] = '\0';
  const char* was = std::getenv("GLIBC_TUNABLES");
  const std::string value = hugeHeapTunables(was, thp, std::getenv("LD_PRELOAD"), limited);
  if (value.empty()) return;
  // The same program by the same path, so that the process keeps its name
  // (what ps, pgrep and top show); a process the dynamic loader started
  // explicitly is not started again (its arguments are the loader's).
  const std::string self = startedBy(argv[0]);
  if (self.empty()) return;
  const std::string before = was ? was : "";
  const std::string mark = was ? "=" + before : "-";
  if (::setenv(kRestartMark, mark.c_str(), 1) != 0) return;
  if (::setenv("GLIBC_TUNABLES", value.c_str(), 1) == 0) ::execv(self.c_str(), argv);
  // Not started again: the run goes on with the heap and the environment
  // as they were.
  ::unsetenv(kRestartMark);
  if (was) ::setenv("GLIBC_TUNABLES", before.c_str(), 1);
  else ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace minihost
