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
#include <algorithm>
#include <ctime>
#include <set>

#include "host/tables.h"
#include "minihost/core/host.h"

namespace fs = std::filesystem;

namespace minihost {
bool processGone(long pid);
}

namespace minihost::tables {

namespace {

constexpr const char* kJournalHead = "tvx-commit 2";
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

// What a file is: the same device, inode, size and modification time is
// the same file (an inode number alone may be given to a new file once the
// old one is gone).
struct Ident {
  bool set = false;
  unsigned long long dev = 0, ino = 0, size = 0;
  long long mtimeNs = 0;
};

Ident identOf(const struct stat& st) {
  Ident id;
  id.set = true;
  id.dev = (unsigned long long)st.st_dev;
  id.ino = (unsigned long long)st.st_ino;
  id.size = (unsigned long long)st.st_size;
  id.mtimeNs = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  return id;
}

// The identity of the file at `p` itself (a link is not followed); unset
// when there is none.
Ident identAt(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return Ident{};
  return identOf(st);
}

bool sameFile(const Ident& a, const Ident& b) {
  return a.set && b.set && a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtimeNs == b.mtimeNs;
}

std::string identText(const Ident& id) {
  if (!id.set) return "-";
  char b[100];
  std::snprintf(b, sizeof b, "%llu.%llu.%llu.%lld", id.dev, id.ino, id.size, id.mtimeNs);
  return b;
}

bool identParse(const std::string& t, Ident& id) {
  id = Ident{};
  if (t == "-") return true;
  unsigned long long v[3];
  long long ns;
  char tail;
  if (t.empty() || t.find_first_not_of("0123456789.") != std::string::npos ||
      std::sscanf(t.c_str(), "%llu.%llu.%llu.%lld%c", &v[0], &v[1], &v[2], &ns, &tail) != 4 || ns < 0)
    return false;
  id.set = true;
  id.dev = v[0];
  id.ino = v[1];
  id.size = v[2];
  id.mtimeNs = ns;
  return true;
}

struct Entry {
  std::string target, kept, staged;   // kept/staged "" for none
  Ident keptId, placedId;             // the kept file, and the staged file that goes in place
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

long long nowNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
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
    es.push_back({s.target, "", s.staged, {}, {}});
  }
  const std::string dir = fs::path(swaps.front().target).parent_path().string();
  const std::string tag = std::to_string((long)::getpid()) + "." + randomHex();
  const std::string journal = (fs::path(dir) / (".commit" + tag + ".journal")).string();
  // Written whole under a temporary name (one an ended run's tidy-up
  // removes) and locked there: under its journal name it is whole and,
  // while this run lives, locked.
  const std::string draft = journal + ".tmp" + std::to_string((long)::getpid()) + "." + randomHex();
  const int jfd = ::open(draft.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (jfd < 0) {
    dropStaged();
    error = "cannot create a commit journal in " + dir;
    return kStatusIo;
  }
  ::flock(jfd, LOCK_EX);
  bool named = false;
  auto abandon = [&](const std::string& why) {
    for (const Entry& e : es)
      if (!e.kept.empty()) ::unlink(e.kept.c_str());
    ::unlink((named ? journal : draft).c_str());
    ::close(jfd);
    dropStaged();
    error = why;
    return kStatusIo;
  };
  // The files replaced are kept under a second name until the group is in.
  std::string text = std::string(kJournalHead) + " " + std::to_string(nowNs()) + "\n";
  for (size_t i = 0; i < es.size(); ++i) {
    Entry& e = es[i];
    if (exists(e.target)) {
      const std::string kept = e.target + ".kept" + tag + "." + std::to_string(i);
      if (::link(e.target.c_str(), kept.c_str()) != 0) return abandon("cannot keep the earlier " + e.target);
      e.kept = kept;
      e.keptId = identAt(kept);
    }
    if (!e.staged.empty()) {
      e.placedId = identAt(e.staged);
      if (!e.placedId.set) return abandon("the staged file of " + e.target + " is missing");
    }
    text += e.target + "\t" + (e.kept.empty() ? "-" : e.kept) + "\t" + (e.staged.empty() ? "-" : e.staged) + "\t" +
            identText(e.keptId) + "\t" + identText(e.placedId) + "\n";
  }
  text += std::string(kJournalEnd) + "\n";
  killAt("kept");
  // In a scratch directory the journal still guards the renames of this
  // run, but needs no flush: the directory does not outlive the process.
  const bool scratchDir = inScratchDir(journal);
  if (::write(jfd, text.data(), text.size()) != (ssize_t)text.size() || (!scratchDir && ::fsync(jfd) != 0))
    return abandon("cannot write the commit journal in " + dir);
  if (std::rename(draft.c_str(), journal.c_str()) != 0) return abandon("cannot write the commit journal in " + dir);
  named = true;
  if (!scratchDir && !syncDir(dir)) return abandon("cannot write the commit journal in " + dir);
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

// "<dir>/.commit<pid>.<hex>.journal": *tag is "<pid>.<hex>".
bool journalName(const std::string& name, std::string* tag) {
  if (name.rfind(".commit", 0) != 0 || name.size() < 7 + 3 + 8) return false;
  if (name.compare(name.size() - 8, 8, ".journal") != 0) return false;
  const std::string t = name.substr(7, name.size() - 7 - 8);
  const size_t dot = t.find('.');
  if (dot == 0 || dot == std::string::npos || dot > 10 || t.find_first_not_of("0123456789") != dot) return false;
  if (t.size() != dot + 17 || t.find_first_not_of("0123456789abcdef", dot + 1) != std::string::npos) return false;
  *tag = t;
  return true;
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

bool nameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// A member or entry name: 1 to `most` letters, digits or underscores, not
// starting with a digit.
bool plainName(const std::string& s, size_t most) {
  if (s.empty() || s.size() > most || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), nameChar);
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  return s;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The member (upper case) whose file `target` is, when it is one a commit
// writes: "<lib>/<member>.csv" or ".meta.json", or an entry
// "<lib>/<catalog>.cat/<name>.<type>" (or its ".label") of the catalog,
// which is locked under the catalog's name. `target` must be a normal,
// absolute path; a catalog directory must be a directory of the library
// itself, not a link. "" for anything else.
std::string targetMember(const std::string& target, const fs::path& lib) {
  const fs::path p(target);
  if (!p.is_absolute() || p.lexically_normal() != p || !p.has_filename()) return "";
  const std::string file = p.filename().string();
  const fs::path parent = p.parent_path();
  if (parent == lib) {
    for (const char* ext : {".csv", ".meta.json"})
      if (endsWith(file, ext) && plainName(file.substr(0, file.size() - std::strlen(ext)), 32))
        return upper(file.substr(0, file.size() - std::strlen(ext)));
    return "";
  }
  if (parent.parent_path() != lib) return "";
  const std::string cat = parent.filename().string();
  if (!endsWith(cat, ".cat") || !plainName(cat.substr(0, cat.size() - 4), 32)) return "";
  struct stat st;
  if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  std::string entry = endsWith(file, ".label") ? file.substr(0, file.size() - 6) : file;
  const size_t dot = entry.find('.');
  if (dot == std::string::npos || !plainName(entry.substr(0, dot), 32) || !plainName(entry.substr(dot + 1), 8))
    return "";
  return upper(cat.substr(0, cat.size() - 4));
}

bool split5(const std::string& line, std::string (&f)[5]) {
  size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    const size_t tab = line.find('\t', at);
    if ((i < 4) != (tab != std::string::npos)) return false;
    f[i] = line.substr(at, i < 4 ? tab - at : std::string::npos);
    if (f[i].empty()) return false;
    at = tab + 1;
  }
  return true;
}

// The staged file of `target` as a commit names it: beside it, under the
// target's name with ".tmp<pid>.<16 hex digits>" added.
bool stagedName(const std::string& staged, const std::string& target) {
  if (staged.size() <= target.size() + 4 + 1 + 1 + 16 || staged.compare(0, target.size(), target) != 0) return false;
  const std::string rest = staged.substr(target.size());
  if (rest.compare(0, 4, ".tmp") != 0) return false;
  const size_t dot = rest.find('.', 4);
  if (dot == std::string::npos || dot == 4 || dot > 14 || rest.find_first_not_of("0123456789", 4) != dot) return false;
  return rest.size() == dot + 17 && rest.find_first_not_of("0123456789abcdef", dot + 1) == std::string::npos;
}

struct Journal {
  fs::path path;
  std::string tag;
  long long time = 0;
  std::vector<Entry> es;
  std::set<std::string> members;
  int fd = -1;
};

enum class Parsed { Good, Damaged, Refused };

// Reads and checks a journal. Refused (with *why) when a line names a file
// that is not a member file or catalog entry of the library, a kept copy
// that is not the journal's own copy of its file, or a staged file that is
// not one beside it; an entry that a commit never writes is refused too.
Parsed parseJournal(const std::string& text, const fs::path& lib, Journal& j, std::string* why) {
  const std::string head = std::string(kJournalHead) + " ";
  if (text.rfind(head, 0) != 0) return Parsed::Damaged;
  size_t nl = text.find('\n');
  const std::string stamp = text.substr(head.size(), nl == std::string::npos ? std::string::npos : nl - head.size());
  if (nl == std::string::npos || stamp.empty() || stamp.size() > 19 ||
      stamp.find_first_not_of("0123456789") != std::string::npos)
    return Parsed::Damaged;
  j.time = std::atoll(stamp.c_str());
  size_t at = nl + 1;
  bool complete = false;
  while (at < text.size()) {
    nl = text.find('\n', at);
    if (nl == std::string::npos) return Parsed::Damaged;
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (line == kJournalEnd) {
      complete = at == text.size();
      break;
    }
    std::string f[5];
    Entry e;
    if (!split5(line, f) || !identParse(f[3], e.keptId) || !identParse(f[4], e.placedId)) return Parsed::Damaged;
    e.target = f[0];
    e.kept = f[1] == "-" ? "" : f[1];
    e.staged = f[2] == "-" ? "" : f[2];
    const std::string member = targetMember(e.target, lib);
    if (member.empty()) {
      *why = "it names " + e.target + ", which is not a data set or catalog entry of the library";
      return Parsed::Refused;
    }
    if (!e.kept.empty() && e.kept.compare(0, e.target.size() + 5 + j.tag.size() + 1,
                                          e.target + ".kept" + j.tag + ".") != 0) {
      *why = "it names " + e.kept + " as the kept copy of " + e.target;
      return Parsed::Refused;
    }
    long pid = 0;
    std::string keptTag;
    if (!e.kept.empty() && (!keptName(fs::path(e.kept).filename().string(), pid, &keptTag) || keptTag != j.tag)) {
      *why = "it names " + e.kept + " as the kept copy of " + e.target;
      return Parsed::Refused;
    }
    if (!e.staged.empty() && !stagedName(e.staged, e.target)) {
      *why = "it names " + e.staged + " as the new file of " + e.target;
      return Parsed::Refused;
    }
    // A commit keeps every file it replaces or removes, and knows what
    // it puts in place.
    if (e.kept.empty() != !e.keptId.set || e.staged.empty() != !e.placedId.set || (e.kept.empty() && e.staged.empty())) {
      *why = "it names " + e.target + " without a kept copy or a new file";
      return Parsed::Refused;
    }
    j.members.insert(member);
    j.es.push_back(std::move(e));
  }
  return complete && !j.es.empty() ? Parsed::Good : Parsed::Damaged;
}

// What recovering one journal came to.
enum class Outcome { Restored, Later, Stuck, Gone };

// Puts back, under the journal's lock, the files the ended run placed that
// are still the ones it placed. A file a later commit replaced (or removed)
// is left as it is. The kept copies, staged files and the journal go only
// once every file is back; a rename that fails leaves them all (`why` says
// which), for a later try.
Outcome recoverLocked(const Journal& j, std::string* why) {
  bool later = false;
  std::vector<const Entry*> moves;
  for (const Entry& e : j.es) {
    const Ident now = identAt(e.target);
    if (now.set && sameFile(now, e.keptId)) continue;        // never moved, or already put back
    if (now.set && sameFile(now, e.placedId)) {              // the ended run's file
      moves.push_back(&e);
      continue;
    }
    if (!now.set && e.staged.empty() && sameFile(identAt(e.kept), e.keptId)) {   // the ended run removed it
      moves.push_back(&e);
      continue;
    }
    if (!now.set && !e.keptId.set) continue;                 // a new file never put in place, or already gone
    later = true;                                            // another file now, or none: a later commit's
  }
  for (const Entry* m : moves) {
    const Entry& e = *m;
    int rc;
    if (e.kept.empty()) {
      rc = ::unlink(e.target.c_str());
    } else if (!sameFile(identAt(e.kept), e.keptId)) {
      *why = "the kept copy " + e.kept + " of " + e.target + " is missing";
      return Outcome::Stuck;
    } else {
      rc = std::rename(e.kept.c_str(), e.target.c_str());
    }
    if (rc != 0 && errno != ENOENT) {
      *why = "cannot put back " + e.target + ": " + std::strerror(errno);
      return Outcome::Stuck;
    }
  }
  if (!moves.empty() && !inScratchDir(j.path.string())) syncDir(j.path.parent_path().string());
  // Everything stands as it should: the kept copies of files that were
  // never moved or that a later commit replaced, and staged files never
  // put in place, are of no use any more.
  for (const Entry& e : j.es) {
    if (!e.kept.empty() && sameFile(identAt(e.kept), e.keptId)) ::unlink(e.kept.c_str());
    if (!e.staged.empty() && sameFile(identAt(e.staged), e.placedId)) ::unlink(e.staged.c_str());
  }
  // Every file is as it should be. A journal that cannot go (a library
  // no run can write, where nothing had to move) is found the same by
  // later runs, which leave the files alone.
  if (::unlink(j.path.c_str()) != 0 && errno != ENOENT && moves.empty()) return Outcome::Gone;
  return later ? Outcome::Later : Outcome::Restored;
}

// The library and its catalog directories (never a link): a journal and
// the copies it keeps may stand in either.
std::vector<fs::path> journalDirs(const fs::path& lib) {
  std::vector<fs::path> dirs{lib};
  std::error_code ec;
  for (fs::directory_iterator it(lib, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (endsWith(name, ".cat") && it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  }
  return dirs;
}

// Journals already said to be unusable in this run (said once each, as
// long as they stay the same file).
std::set<std::string>& saidJournals() {
  static std::set<std::string> said;
  return said;
}
std::mutex& recoverLock() {
  static std::mutex m;
  return m;
}

// Reads every journal of the library; `member` "" for all, else only
// those naming it (refused and damaged ones go to the report, once).
std::vector<Journal> readJournals(const fs::path& lib, const std::string& member, RecoverReport& report) {
  std::vector<Journal> out;
  for (const fs::path& d : journalDirs(lib)) {
    std::error_code ec;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      Journal j;
      if (!journalName(it->path().filename().string(), &j.tag)) continue;
      j.path = it->path();
      const int fd = ::open(j.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat st {};
      if (fd < 0) continue;
      std::string text, why;
      Parsed parsed = Parsed::Damaged;
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && st.st_size <= (1 << 20)) {
        text.resize((size_t)st.st_size);
        if (::pread(fd, text.data(), text.size(), 0) == (ssize_t)text.size()) parsed = parseJournal(text, lib, j, &why);
      }
      if (parsed == Parsed::Good && (member.empty() || j.members.count(member))) {
        j.fd = fd;
        out.push_back(std::move(j));
        continue;
      }
      ::close(fd);
      // A journal that cannot be used is said once; one naming another
      // member is that member's business.
      if (parsed == Parsed::Good || !saidJournals().insert(j.path.string() + "\t" + identText(identOf(st))).second)
        continue;
      if (parsed == Parsed::Refused) report.refused.push_back(j.path.string() + " (" + why + ")");
      else report.damaged.push_back(j.path.string());
    }
  }
  // The newest first: a group committed over a half-committed one is put
  // back before the one beneath it, so each returns to what it replaced.
  std::sort(out.begin(), out.end(), [](const Journal& a, const Journal& b) {
    return a.time != b.time ? a.time > b.time : a.path.string() > b.path.string();
  });
  return out;
}

// Takes the lock of each journal (waiting for a live one when `wait`; else
// leaving it) and recovers it. False when one could not be put back.
bool recoverJournals(std::vector<Journal>& js, bool wait, RecoverReport& report) {
  bool ok = true;
  for (Journal& j : js) {
    if (::flock(j.fd, LOCK_EX | LOCK_NB) != 0) {
      if (!wait) {
        ::close(j.fd);
        continue;
      }
      logLine(MsgSeverity::Note, "Waiting for another run to finish putting data sets in place (" + j.path.string() +
                                     ").");
      int rc;
      while ((rc = ::flock(j.fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
    }
    // Gone meanwhile (its writer finished, or another run recovered it).
    struct stat held, named;
    if (::fstat(j.fd, &held) != 0 || held.st_nlink == 0 || ::lstat(j.path.c_str(), &named) != 0 ||
        named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
      ::close(j.fd);
      continue;
    }
    std::string why;
    switch (recoverLocked(j, &why)) {
      case Outcome::Restored: ++report.restored; break;
      case Outcome::Later: report.later.push_back(j.path.string()); break;
      case Outcome::Stuck:
        ok = false;
        report.stuck.push_back(j.path.string() + " (" + why + ")");
        report.stuckMembers.insert(report.stuckMembers.end(), j.members.begin(), j.members.end());
        break;
      case Outcome::Gone: break;
    }
    ::close(j.fd);
  }
  return ok;
}

// Copies kept by a commit of an ended run that no journal names: that
// commit finished (its journal goes only once every file is in place) or
// never began to move files, so the files in place are whole and the
// copies are the earlier versions nobody needs.
int removeOrphanKept(const fs::path& lib) {
  const std::vector<fs::path> dirs = journalDirs(lib);
  std::set<std::string> journals;
  for (const fs::path& d : dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      std::string tag;
      if (journalName(it->path().filename().string(), &tag)) journals.insert(tag);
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
  return removed;
}

}  // namespace

void recoverLibrary(const std::string& dir, RecoverReport& report) {
  std::lock_guard<std::mutex> g(recoverLock());
  const fs::path lib(dir);
  std::vector<Journal> js = readJournals(lib, "", report);
  recoverJournals(js, false, report);
  report.keptRemoved += removeOrphanKept(lib);
}

bool recoverMember(const std::string& dir, const std::string& member, RecoverReport& report) {
  std::lock_guard<std::mutex> g(recoverLock());
  std::vector<Journal> js = readJournals(fs::path(dir), upper(member), report);
  return recoverJournals(js, true, report);
}

}  // namespace minihost::tables
