// Temporary places of a run and their removal on a signal. The handler
// uses only calls that are safe in a signal handler: the registry is a
// fixed table of fixed-size paths, and directories are read with getdents64.
#include "minihost/core/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace minihost {

namespace {

constexpr int kSlots = 64;
struct Slot {
  CleanupKind kind = CleanupKind::File;
  char path[PATH_MAX] = {};
};
// All zero: the slots start in zeroed memory, with no constructor run
// (and no page touched) at start-up. The states (0 free, 1 being filled,
// 2 in use) are apart from the paths, so that a look for a slot reads
// one line of them, not a page of every slot.
constinit std::atomic<int> g_state[kSlots] = {};
constinit Slot g_slots[kSlots];

struct Dirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

bool dotName(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// The owner of a temporary file name, without allocating (also used by the
// signal handler): "<anything>.tmp<digits>.<16 hex digits>".
bool parseTempOwner(const char* name, long* pid) {
  const size_t n = std::strlen(name);
  if (n < 4 + 1 + 1 + 16) return false;
  const char* hex = name + n - 16;
  for (int i = 0; i < 16; ++i) {
    const char c = hex[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (hex[-1] != '.') return false;
  const char* end = hex - 1;   // the '.' after the digits
  const char* d = end;
  while (d > name && d[-1] >= '0' && d[-1] <= '9') --d;
  if (d == end || end - d > 10 || d - name < 5) return false;   // a name before ".tmp"
  if (std::memcmp(d - 4, ".tmp", 4) != 0) return false;
  long v = 0;
  for (const char* p = d; p < end; ++p) v = v * 10 + (*p - '0');
  if (v <= 0) return false;
  *pid = v;
  return true;
}

bool endsWith(const char* s, const char* suffix) {
  const size_t a = std::strlen(s), b = std::strlen(suffix);
  return a >= b && std::memcmp(s + a - b, suffix, b) == 0;
}

void removeAt(int dirfd, const char* name, int depth);

// Reads the open directory from its start and calls `f` with the name of
// each entry but "." and ".."; returns whether it named any. Allocates
// nothing, so the signal handler may use it.
template <class F>
bool forEachEntry(int fd, F&& f) {
  alignas(8) char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  bool any = false;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const Dirent64*>(buf + off);
      off += d->reclen;
      if (dotName(d->name)) continue;
      f(d->name);
      any = true;
    }
  }
  return any;
}

// Removes what the directory holds; a few passes, since entries removed
// while the directory is read may hide others from that reading.
void emptyDir(int fd, int depth) {
  for (int pass = 0; pass < 8; ++pass)
    if (!forEachEntry(fd, [&](const char* name) { removeAt(fd, name, depth); })) break;
}

void removeAt(int dirfd, const char* name, int depth) {
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return;
  if (depth > 16) return;
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  emptyDir(fd, depth + 1);
  ::close(fd);
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

// The temporary files of process `pid` in the open directory, and in its
// catalog directories ("*.cat") one level down.
void removeTempsOf(int fd, long pid, bool descend) {
  forEachEntry(fd, [&](const char* name) {
    long owner = 0;
    if (parseTempOwner(name, &owner)) {
      if (owner == pid) ::unlinkat(fd, name, 0);
    } else if (descend && endsWith(name, ".cat")) {
      const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        removeTempsOf(sub, pid, false);
        ::close(sub);
      }
    }
  });
}

void putErr(const char* s) {
  const ssize_t r = ::write(2, s, std::strlen(s));
  (void)r;
}

void onSignal(int sig) {
  const int saved = errno;
  const long self = (long)::getpid();
  for (int i = 0; i < kSlots; ++i) {
    if (g_state[i].load(std::memory_order_acquire) != 2) continue;
    const Slot& s = g_slots[i];
    switch (s.kind) {
      case CleanupKind::File: ::unlink(s.path); break;
      case CleanupKind::Tree: removeAt(AT_FDCWD, s.path, 0); break;
      case CleanupKind::OwnTemps: {
        const int fd = ::open(s.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
          removeTempsOf(fd, self, true);
          ::close(fd);
        }
        break;
      }
    }
  }
  putErr(sig == SIGINT   ? "ERROR: The run was interrupted (SIGINT); its temporary files were removed.\n"
         : sig == SIGHUP ? "ERROR: The run was ended by a hangup (SIGHUP); its temporary files were removed.\n"
                         : "ERROR: The run was ended by SIGTERM; its temporary files were removed.\n");
  errno = saved;
  ::signal(sig, SIG_DFL);
  ::raise(sig);   // delivered when the handler returns: the status says which signal ended the run
}

std::map<std::string, int>& dirLocks() {
  static std::map<std::string, int> m;
  return m;
}

}  // namespace

bool cleanupAdd(CleanupKind kind, const std::string& path) {
  if (path.empty() || path.size() >= PATH_MAX) return false;
  for (int i = 0; i < kSlots; ++i) {
    int expect = 0;
    if (!g_state[i].compare_exchange_strong(expect, 1)) continue;
    Slot& s = g_slots[i];
    s.kind = kind;
    std::memcpy(s.path, path.c_str(), path.size() + 1);
    g_state[i].store(2, std::memory_order_release);
    return true;
  }
  return false;
}

void cleanupRemove(const std::string& path) {
  for (int i = 0; i < kSlots; ++i) {
    int expect = 2;
    if (g_state[i].load() != 2 || path != g_slots[i].path) continue;
    g_state[i].compare_exchange_strong(expect, 0);
  }
}

void cleanupInstallSignals() {
  static bool done = false;
  if (done) return;
  done = true;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;   // kept ignored (nohup)
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGHUP);
    ::sigaction(sig, &sa, nullptr);
  }
}

bool tempFileOwner(const std::string& name, long& pid) { return parseTempOwner(name.c_str(), &pid); }

bool processGone(long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill((pid_t)pid, 0) != 0 && errno == ESRCH;
}

int removeStaleTemps(const std::string& dir, std::string& stuck) {
  int removed = 0;
  const auto sweep = [&](const fs::path& d, bool descend, auto& self) -> void {
    std::error_code ec;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      long pid = 0;
      if (tempFileOwner(name, pid)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::getuid() || !processGone(pid)) continue;
        if (::unlink(it->path().c_str()) == 0)
          ++removed;
        else
          stuck += (stuck.empty() ? "" : ", ") + name + " (" + std::strerror(errno) + ")";
      } else if (descend && name.size() > 4 && name.compare(name.size() - 4, 4, ".cat") == 0 &&
                 it->is_directory(ec) && !it->is_symlink(ec)) {
        self(it->path(), false, self);
      }
    }
  };
  sweep(fs::path(dir), true, sweep);
  return removed;
}

int removeEndedTempDirs(const std::string& base, const std::vector<std::string>& prefixes) {
  int removed = 0;
  // Directories of ended runs: the process is gone and nothing holds the lock.
  // The base is a shared place (/tmp) with hundreds of other entries: each
  // name is matched as the directory gives it, and only a run directory's
  // own name is made into a path.
  DIR* d = ::opendir(base.c_str());
  if (!d) return 0;
  std::vector<std::string> ended;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    size_t at = std::string_view::npos;
    for (const std::string& prefix : prefixes)
      if (name.compare(0, prefix.size(), prefix) == 0) {
        at = prefix.size();
        break;
      }
    if (at == std::string_view::npos) continue;
    const std::string_view rest = name.substr(at);
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 10 || rest.size() - dash != 7) continue;
    if (rest.find_first_not_of("0123456789") != dash) continue;
    const long pid = std::strtol(std::string(rest.substr(0, dash)).c_str(), nullptr, 10);
    const std::string path = (fs::path(base) / name).string();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    if (!processGone(pid)) continue;
    ended.push_back(path);
  }
  ::closedir(d);
  // Removed once the listing is closed: removing entries while the
  // directory is read may show a name twice or not at all.
  for (const std::string& path : ended) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (!free) continue;
    std::error_code rc;
    if (fs::remove_all(path, rc) != static_cast<std::uintmax_t>(-1) && !rc) ++removed;
  }
  return removed;
}

std::string newOwnedTempDir(const std::string& base, const std::string& prefix) {
  std::error_code ec;
  std::string tmpl = base + "/" + prefix + std::to_string((long)::getpid()) + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return "";
  const std::string dir = fs::canonical(tmpl, ec).string();
  if (ec) return "";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
      dirLocks()[dir] = fd;
    else
      ::close(fd);
  }
  cleanupAdd(CleanupKind::Tree, dir);
  return dir;
}

void dropOwnedTempDir(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  cleanupRemove(dir);
  auto it = dirLocks().find(dir);
  if (it != dirLocks().end()) {
    ::close(it->second);
    dirLocks().erase(it);
  }
}

}  // namespace minihost
