#include "minihost/tables/commit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>

#include "host/tables.h"
#include "minihost/core/host.h"

namespace fs = std::filesystem;

namespace minihost {
bool processGone(long pid);
}

namespace minihost::tables {

namespace {

constexpr const char* kJournalHead = "tvx-commit 1";
constexpr const char* kJournalEnd = "end";

std::string randomHex() {
  static std::random_device seed;
  static std::mt19937_64 gen(((uint64_t)seed() << 32) ^ seed() ^ (uint64_t)::getpid());
  char b[20];
  std::snprintf(b, sizeof b, "%016llx", (unsigned long long)gen());
  return b;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Tests of the failure paths set TARVELIX_TEST_FAIL_COMMIT_RENAME=N (the
// N-th rename of a group commit in the run fails) or
// TARVELIX_TEST_KILL_COMMIT_RENAME=N (the process is killed outright just
// before the N-th rename, the others before it done) or
// TARVELIX_TEST_STOP_COMMIT_RENAME=N (the process stops itself there, to
// be continued by the test: what other runs see between two renames).
long& renameCount() {
  static long n = 0;
  return n;
}
long envNumber(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : 0;
}
// TARVELIX_TEST_KILL_COMMIT_AT=kept kills the process once the earlier
// files are kept and before the journal is written; =done once the
// journal is gone and before the kept files are.
void killAt(const char* stage) {
  const char* v = std::getenv("TARVELIX_TEST_KILL_COMMIT_AT");
  if (v && std::strcmp(v, stage) == 0) ::kill(::getpid(), SIGKILL);
}
int commitRename(const std::string& from, const std::string& to) {
  const long n = ++renameCount();
  if (n == envNumber("TARVELIX_TEST_KILL_COMMIT_RENAME")) ::kill(::getpid(), SIGKILL);
  if (n == envNumber("TARVELIX_TEST_STOP_COMMIT_RENAME")) ::kill(::getpid(), SIGSTOP);
  if (n == envNumber("TARVELIX_TEST_FAIL_COMMIT_RENAME")) {
    errno = EIO;
    return -1;
  }
  return std::rename(from.c_str(), to.c_str());
}

bool fitsJournal(const std::string& p) { return p.find('\n') == std::string::npos && p.find('\t') == std::string::npos; }

bool syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

struct Entry {
  std::string target, kept, staged;   // kept/staged "" for none
};

// Puts back what `done` entries changed: the kept file returns to its
// place, or a target that did not exist before goes again.
void rollBack(const std::vector<Entry>& es, size_t done) {
  for (size_t i = 0; i < done; ++i) {
    const Entry& e = es[i];
    if (!e.kept.empty()) std::rename(e.kept.c_str(), e.target.c_str());
    else ::unlink(e.target.c_str());
  }
}

}  // namespace

namespace {
struct Scratch {
  std::mutex lock;   // writes of output tables may run on other threads
  std::vector<std::string> dirs;
};
Scratch& scratch() {
  static Scratch s;
  return s;
}
}  // namespace

void scratchDirsSet(const std::vector<std::string>& dirs) {
  Scratch& s = scratch();
  std::lock_guard<std::mutex> g(s.lock);
  s.dirs.clear();
  for (const std::string& d : dirs)
    if (!d.empty()) s.dirs.push_back(d);
}

bool inScratchDir(const std::string& path) {
  const std::string dir = fs::path(path).parent_path().string();
  Scratch& s = scratch();
  std::lock_guard<std::mutex> g(s.lock);
  for (const std::string& d : s.dirs)
    if (d == dir) return true;
  return false;
}

bool syncUnlessScratch(int fd, const std::string& path) { return inScratchDir(path) || ::fsync(fd) == 0; }

int commitFiles(const std::vector<FileSwap>& swaps, std::string& error) {
  std::vector<Entry> es;
  auto dropStaged = [&] {
    for (const FileSwap& s : swaps)
      if (!s.staged.empty()) ::unlink(s.staged.c_str());
  };
  if (swaps.empty()) return 0;
  for (const FileSwap& s : swaps) {
    if (!fitsJournal(s.target) || !fitsJournal(s.staged)) {
      dropStaged();
      error = "the path " + s.target + " cannot be written in a commit journal";
      return kStatusIo;
    }
    // Nothing to do for a file to be removed that is not there.
    if (s.staged.empty() && !exists(s.target)) continue;
    es.push_back({s.target, "", s.staged});
  }
  const std::string dir = fs::path(swaps.front().target).parent_path().string();
  const std::string tag = std::to_string((long)::getpid()) + "." + randomHex();
  const std::string journal = (fs::path(dir) / (".commit" + tag + ".journal")).string();
  const int jfd = ::open(journal.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (jfd < 0) {
    dropStaged();
    error = "cannot create a commit journal in " + dir;
    return kStatusIo;
  }
  ::flock(jfd, LOCK_EX);
  auto abandon = [&](const std::string& why) {
    for (const Entry& e : es)
      if (!e.kept.empty()) ::unlink(e.kept.c_str());
    ::unlink(journal.c_str());
    ::close(jfd);
    dropStaged();
    error = why;
    return kStatusIo;
  };
  // The files replaced are kept under a second name until the group is in.
  std::string text = std::string(kJournalHead) + "\n";
  for (size_t i = 0; i < es.size(); ++i) {
    Entry& e = es[i];
    if (exists(e.target)) {
      const std::string kept = e.target + ".kept" + tag + "." + std::to_string(i);
      if (::link(e.target.c_str(), kept.c_str()) != 0) return abandon("cannot keep the earlier " + e.target);
      e.kept = kept;
    }
    text += e.target + "\t" + (e.kept.empty() ? "-" : e.kept) + "\t" + (e.staged.empty() ? "-" : e.staged) + "\n";
  }
  text += std::string(kJournalEnd) + "\n";
  killAt("kept");
  // In a scratch directory the journal still guards the renames of this
  // run, but needs no flush: the directory does not outlive the process.
  const bool scratchDir = inScratchDir(journal);
  if (::write(jfd, text.data(), text.size()) != (ssize_t)text.size() ||
      (!scratchDir && (::fsync(jfd) != 0 || !syncDir(dir))))
    return abandon("cannot write the commit journal in " + dir);
  for (size_t i = 0; i < es.size(); ++i) {
    const Entry& e = es[i];
    const int rc = e.staged.empty() ? ::unlink(e.target.c_str()) : commitRename(e.staged, e.target);
    if (rc != 0) {
      const std::string why = std::string(std::strerror(errno));
      rollBack(es, i);
      return abandon("cannot put " + e.target + " in place (" + why + ")");
    }
  }
  // Every file is in: the journal goes first, the kept files after it.
  ::unlink(journal.c_str());
  if (!scratchDir) syncDir(dir);
  ::close(jfd);
  killAt("done");
  for (const Entry& e : es)
    if (!e.kept.empty()) ::unlink(e.kept.c_str());
  return 0;
}

namespace {

// "<dir>/.commit<pid>.<hex>.journal": the pid of the run that wrote it.
bool journalName(const std::string& name, long& pid) {
  if (name.rfind(".commit", 0) != 0 || name.size() < 8 + 8) return false;
  if (name.compare(name.size() - 8, 8, ".journal") != 0) return false;
  char* end = nullptr;
  pid = std::strtol(name.c_str() + 7, &end, 10);
  return pid > 0 && end && *end == '.';
}

// "<file>.kept<pid>.<hex>.<n>": a copy a commit of run pid kept of <file>;
// *tag is "<pid>.<hex>", the tag of its journal's name.
bool keptName(const std::string& name, long& pid, std::string* tag) {
  const size_t at = name.rfind(".kept");
  if (at == std::string::npos || at == 0) return false;
  const std::string rest = name.substr(at + 5);
  const size_t d1 = rest.find('.');
  if (d1 == std::string::npos || d1 == 0 || d1 > 10 || rest.find_first_not_of("0123456789") != d1) return false;
  const size_t d2 = rest.find('.', d1 + 1);
  if (d2 != d1 + 17 || rest.find_first_not_of("0123456789abcdef", d1 + 1) != d2) return false;
  if (d2 + 1 >= rest.size() || rest.find_first_not_of("0123456789", d2 + 1) != std::string::npos) return false;
  pid = std::strtol(rest.c_str(), nullptr, 10);
  *tag = rest.substr(0, d2);
  return pid > 0;
}

// A path the journal of library `lib` may name: a file of the library or
// of one of its catalog directories.
bool inLibrary(const fs::path& p, const fs::path& lib) {
  const fs::path parent = p.parent_path();
  return parent == lib || parent.parent_path() == lib;
}

bool split3(const std::string& line, std::string& a, std::string& b, std::string& c) {
  const size_t t1 = line.find('\t');
  if (t1 == std::string::npos) return false;
  const size_t t2 = line.find('\t', t1 + 1);
  if (t2 == std::string::npos || line.find('\t', t2 + 1) != std::string::npos) return false;
  a = line.substr(0, t1);
  b = line.substr(t1 + 1, t2 - t1 - 1);
  c = line.substr(t2 + 1);
  return !a.empty() && !b.empty() && !c.empty();
}

// Rolls back one journal. 1 rolled back, 0 skipped (live or not ours),
// -1 damaged.
int recoverOne(const fs::path& journal, const fs::path& lib, long pid) {
  if (!processGone(pid)) return 0;
  const int fd = ::open(journal.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || st.st_size > (1 << 20)) {
    ::close(fd);
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return 0;
  }
  std::string text((size_t)st.st_size, '\0');
  const bool read = ::pread(fd, text.data(), text.size(), 0) == (ssize_t)text.size();
  // A run that ended before it wrote its journal (the journal is written
  // whole before anything moves) moved nothing: the journal goes, and the
  // copies it kept go with it (removeOrphanKept, since no journal names
  // them any longer).
  if (read && std::string(kJournalHead).append("\n").rfind(text, 0) == 0) {
    ::unlink(journal.c_str());
    ::close(fd);
    return 1;
  }
  std::vector<Entry> es;
  bool complete = false, sound = read && text.rfind(std::string(kJournalHead) + "\n", 0) == 0;
  size_t at = sound ? std::strlen(kJournalHead) + 1 : text.size();
  while (sound && at < text.size()) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;   // a line cut short: the journal was never finished
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (line == kJournalEnd) {
      complete = at == text.size();
      break;
    }
    Entry e;
    if (!split3(line, e.target, e.kept, e.staged)) {
      sound = false;
      break;
    }
    if (e.kept == "-") e.kept.clear();
    if (e.staged == "-") e.staged.clear();
    for (const std::string* p : {&e.target, &e.kept, &e.staged})
      if (!p->empty() && !inLibrary(fs::path(*p), lib)) sound = false;
    es.push_back(std::move(e));
  }
  if (!sound) {
    ::close(fd);
    return -1;
  }
  // A finished journal: the renames may have begun, the kept files go back.
  // An unfinished one: nothing was moved yet, only its kept files go.
  if (complete) rollBack(es, es.size());
  for (const Entry& e : es) {
    if (!e.kept.empty()) ::unlink(e.kept.c_str());
    if (!e.staged.empty()) ::unlink(e.staged.c_str());
  }
  ::unlink(journal.c_str());
  ::close(fd);
  return 1;
}

}  // namespace

int rollRecover(const std::string& dir, std::string& problem, int* keptRemoved) {
  int rolled = 0;
  const fs::path lib(dir);
  // The library and its catalog directories: a journal and the copies it
  // keeps may stand in either.
  std::vector<fs::path> dirs{lib};
  {
    std::error_code ec;
    for (fs::directory_iterator it(lib, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cat") == 0 && it->is_directory(ec) &&
          !it->is_symlink(ec))
        dirs.push_back(it->path());
    }
  }
  for (const fs::path& d : dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      long pid = 0;
      if (!journalName(name, pid)) continue;
      const int rc = recoverOne(it->path(), lib, pid);
      if (rc > 0) ++rolled;
      if (rc < 0) problem += (problem.empty() ? "" : ", ") + it->path().string();
    }
  }
  // Copies kept by a commit of an ended run that no journal names: that
  // commit finished (its journal goes only once every file is in place) or
  // never began to move files, so the files in place are whole and the
  // copies are the earlier versions nobody needs.
  std::set<std::string> journals;
  for (const fs::path& d : dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      long pid = 0;
      if (journalName(name, pid)) journals.insert(name.substr(7, name.size() - 7 - 8));
    }
  }
  int removed = 0;
  for (const fs::path& d : dirs) {
    std::error_code ec;
    std::vector<fs::path> gone;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      long pid = 0;
      std::string tag;
      if (!keptName(name, pid, &tag) || journals.count(tag) || !processGone(pid)) continue;
      struct stat st;
      if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode)) continue;
      gone.push_back(it->path());
    }
    for (const fs::path& p : gone)
      if (::unlink(p.c_str()) == 0) ++removed;
  }
  if (keptRemoved) *keptRemoved = removed;
  return rolled;
}

}  // namespace minihost::tables
