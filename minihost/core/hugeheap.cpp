// The command's heap on transparent huge pages (see hugeheap.h).
#include "minihost/core/hugeheap.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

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

void hugeHeapRestart(char** argv) {
  if (!argv || !argv[0]) return;
  // Under an address-space limit the process goes on exactly as it would
  // without this call: nothing is allocated before the check.
  rlimit as{};
  const bool limited = ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
  if (limited) return;
  // A small program's set-up touches little memory: the new start (a few
  // milliseconds) would cost more than its faults. The program is the
  // argument that names a regular file.
  bool large = false;
  for (int i = 1; argv[i] && !large; ++i) {
    struct stat st {};
    large = ::stat(argv[i], &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kHugeHeapProgramBytes;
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
  const std::string value =
      hugeHeapTunables(std::getenv("GLIBC_TUNABLES"), thp, std::getenv("LD_PRELOAD"), limited);
  if (value.empty()) return;
  const char* was = std::getenv("GLIBC_TUNABLES");
  const std::string before = was ? was : "";
  // The new start sees the setting, so it does not start again.
  if (::setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not started again (no /proc, say): the run goes on with the heap and
  // the environment as they were.
  if (was) ::setenv("GLIBC_TUNABLES", before.c_str(), 1);
  else ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace minihost
