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

// The journal's first line: the form and the time of the commit. Form 3
// names every file relative to the journal's own directory and ends in
// "end <lines> <checksum>"; forms 1 (no identities) and 2 (absolute
// paths, no count) are those of earlier releases, still read.
constexpr const char* kJournalHead = "tvx-commit 3";
constexpr const char* kJournalEnd = "end";

// FNV-1a, 64 bits: the checksum of a journal's text before its last line.
uint64_t textChecksum(const std::string& text, size_t n) {
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < n; ++i) {
    h ^= (unsigned char)text[i];
    h *= 1099511628211ULL;
  }
  return h;
}

// TARVELIX_TEST_FAIL_FLOCK=commit makes the lock a commit takes of its
// journal fail; =recover the lock a recovery takes (ENOLCK, as a file
// system without locks gives).
int journalFlock(int fd, int op, const char* who) {
  const char* v = std::getenv("TARVELIX_TEST_FAIL_FLOCK");
  if (v && std::strcmp(v, who) == 0) {
    errno = ENOLCK;
    return -1;
  }
  return ::flock(fd, op);
}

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

// TARVELIX_TEST_FAIL_JOURNAL_WRITE=ENOSPC (or another errno number) makes
// the write of a commit's journal fail with that cause.
bool testWriteFails() {
  const char* v = std::getenv("TARVELIX_TEST_FAIL_JOURNAL_WRITE");
  if (!v || !*v) return false;
  errno = std::strcmp(v, "ENOSPC") == 0 ? ENOSPC : std::atoi(v);
  return true;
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

// TARVELIX_TEST_COMMIT_CLOCK=<ns> records that time in a commit's journal
// (a clock stepped back between two commits).
long long nowNs() {
  if (const long clock = envNumber("TARVELIX_TEST_COMMIT_CLOCK")) return clock;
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
    error = "cannot create a commit journal in " + dir + " (" + std::strerror(errno) + ")";
    return kStatusIo;
  }
  // The lock is what tells every other run that this journal is live: a
  // commit that cannot take it does not begin.
  if (journalFlock(jfd, LOCK_EX, "commit") != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(draft.c_str());
    ::close(jfd);
    dropStaged();
    error = "cannot lock the commit journal in " + dir + " (" + why + ")";
    return kStatusIo;
  }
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
  // Paths are written relative to the journal's directory, so that a
  // library moved or mounted elsewhere is still recovered.
  const fs::path base(dir);
  auto relative = [&](const std::string& p) -> std::string {
    if (p.empty()) return "-";
    return fs::path(p).lexically_relative(base).string();
  };
  for (const Entry& e : es)
    for (const std::string& p : {e.target, e.staged}) {
      const std::string r = relative(p);
      if (r.empty() || fs::path(r).is_absolute()) {
        dropStaged();
        ::unlink(draft.c_str());
        ::close(jfd);
        error = "the path " + p + " cannot be written in a commit journal in " + dir;
        return kStatusIo;
      }
    }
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
    text += relative(e.target) + "\t" + relative(e.kept) + "\t" + relative(e.staged) + "\t" + identText(e.keptId) +
            "\t" + identText(e.placedId) + "\n";
  }
  char tail[64];
  std::snprintf(tail, sizeof tail, " %zu %016llx\n", es.size(), (unsigned long long)textChecksum(text, text.size()));
  text += std::string(kJournalEnd) + tail;
  killAt("kept");
  // In a scratch directory the journal still guards the renames of this
  // run, but needs no flush: the directory does not outlive the process.
  const bool scratchDir = inScratchDir(journal);
  auto cannotWrite = [&] { return "cannot write the commit journal in " + dir + " (" + std::strerror(errno) + ")"; };
  const ssize_t wrote = testWriteFails() ? -1 : ::write(jfd, text.data(), text.size());
  if (wrote != (ssize_t)text.size()) {
    if (wrote >= 0) errno = ENOSPC;   // a short write: the disk is full
    return abandon(cannotWrite());
  }
  if (!scratchDir && ::fsync(jfd) != 0) return abandon(cannotWrite());
  if (std::rename(draft.c_str(), journal.c_str()) != 0) return abandon(cannotWrite());
  named = true;
  if (!scratchDir && !syncDir(dir)) return abandon(cannotWrite());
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

// The staged file of `target` as a commit names it: beside it, under the
// target's name with ".tmp<pid>.<16 hex digits>" added.
bool stagedName(const std::string& staged, const std::string& target) {
  if (staged.size() < target.size() + 4 + 1 + 1 + 16 || staged.compare(0, target.size(), target) != 0) return false;
  const std::string rest = staged.substr(target.size());
  if (rest.compare(0, 4, ".tmp") != 0) return false;
  const size_t dot = rest.find('.', 4);
  if (dot == std::string::npos || dot == 4 || dot > 14 || rest.find_first_not_of("0123456789", 4) != dot) return false;
  return rest.size() == dot + 17 && rest.find_first_not_of("0123456789abcdef", dot + 1) == std::string::npos;
}

struct Journal {
  fs::path path;
  fs::path dir;                    // the directory it stands in
  std::string tag;
  int form = 0;
  long long time = 0;
  long long mtimeNs = 0;           // when its file was written
  std::vector<Entry> es;
  std::set<std::string> members;   // every member a line or a kept copy of it names, used or not
  int fd = -1;
};

enum class Parsed { Good, Damaged, Refused };

// A path of a journal as it stands now. Form 3 names it relative to the
// journal's directory. Forms 1 and 2 name it whole as it was when written:
// `from`, the journal's directory then, is taken to where the journal
// stands now (a library moved since), and its parent to the library.
std::string resolvePath(const std::string& p, const Journal& j, const fs::path& lib, const std::string& from) {
  if (j.form >= 3) {
    const fs::path r(p);
    if (r.is_absolute() || r.empty()) return "";
    return (j.dir / r).lexically_normal().string();
  }
  if (from.empty() || from == j.dir.string()) return p;
  // Only a directory that is gone, or is the journal's own under another
  // path, is taken to where the journal stands: a path through a link or
  // to another directory stays as written (and is refused).
  struct stat was, now;
  if (::stat(from.c_str(), &was) == 0 &&
      (::stat(j.dir.c_str(), &now) != 0 || was.st_dev != now.st_dev || was.st_ino != now.st_ino))
    return p;
  if (p.compare(0, from.size() + 1, from + "/") == 0) return (j.dir / p.substr(from.size() + 1)).string();
  const std::string fromLib = fs::path(from).parent_path().string();
  if (j.dir != lib && !fromLib.empty() && p.compare(0, fromLib.size() + 1, fromLib + "/") == 0)
    return (lib / p.substr(fromLib.size() + 1)).string();
  return p;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> f;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  return f;
}

// Reads and checks a journal. Refused (with *why) when a line names a file
// that is not a member file or catalog entry of the library, a kept copy
// that is not the journal's own copy of its file, or a staged file that is
// not one beside it; an entry that a commit never writes is refused too.
// Damaged when it cannot be read as one: cut short, a line that is not
// one, a count or checksum that does not match its lines, a form not
// known. Whatever it comes to, j.members gets every member its lines name.
Parsed parseJournal(const std::string& text, const fs::path& lib, Journal& j, std::string* why) {
  Parsed result = Parsed::Good;
  auto problem = [&](Parsed p, const std::string& w) {
    if (result == Parsed::Good) {
      result = p;
      *why = w;
    }
  };
  size_t nl = text.find('\n');
  if (text.rfind("tvx-commit ", 0) != 0 || nl == std::string::npos || nl < 12) {
    *why = "it is not a commit journal, or is cut short";
    return Parsed::Damaged;
  }
  const std::string head = text.substr(0, nl);
  const char form = head[11];
  if (form == '1' && head.size() == 12) {
    j.form = 1;
  } else if ((form == '2' || form == '3') && head.size() > 13 && head.size() <= 13 + 19 && head[12] == ' ' &&
             head.find_first_not_of("0123456789", 13) == std::string::npos) {
    j.form = form - '0';
    j.time = std::atoll(head.c_str() + 13);
  } else {
    *why = "it is of a form this release does not know";
    return Parsed::Damaged;
  }
  size_t at = nl + 1, lines = 0;
  bool complete = false;
  std::string from;
  while (at < text.size()) {
    nl = text.find('\n', at);
    if (nl == std::string::npos) {
      problem(Parsed::Damaged, "its last line is cut short");
      break;
    }
    const size_t lineStart = at;
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (line == kJournalEnd || line.rfind(std::string(kJournalEnd) + " ", 0) == 0) {
      if (j.form >= 3) {
        unsigned long long count = 0, sum = 0;
        char extra;
        if (std::sscanf(line.c_str() + 4, "%llu %16llx%c", &count, &sum, &extra) != 2 || count != lines ||
            sum != textChecksum(text, lineStart))
          problem(Parsed::Damaged, "its lines do not match the count and checksum it ends with");
      } else if (line != kJournalEnd) {
        problem(Parsed::Damaged, "its last line is not one a commit writes");
      }
      complete = at == text.size();
      if (!complete) problem(Parsed::Damaged, "it goes on after its last line");
      break;
    }
    ++lines;
    const std::vector<std::string> f = splitTabs(line);
    if (f.empty() || f[0].empty()) {
      problem(Parsed::Damaged, "a line is not one a commit writes");
      continue;
    }
    if (from.empty() && j.form < 3) from = fs::path(f[0]).parent_path().string();
    Entry e;
    e.target = resolvePath(f[0], j, lib, from);
    const std::string member = e.target.empty() ? "" : targetMember(e.target, lib);
    if (!member.empty()) j.members.insert(member);
    const size_t fields = j.form == 1 ? 3 : 5;
    bool sound = f.size() == fields;
    for (size_t i = 0; sound && i < fields; ++i) sound = !f[i].empty();
    if (sound && j.form >= 2) sound = identParse(f[3], e.keptId) && identParse(f[4], e.placedId);
    if (!sound) {
      problem(Parsed::Damaged, "a line is not one a commit writes");
      continue;
    }
    e.kept = f[1] == "-" ? "" : resolvePath(f[1], j, lib, from);
    e.staged = f[2] == "-" ? "" : resolvePath(f[2], j, lib, from);
    if (member.empty()) {
      problem(Parsed::Refused, "it names " + f[0] + ", which is not a data set or catalog entry of the library");
      continue;
    }
    long pid = 0;
    std::string keptTag;
    if (!e.kept.empty() && (e.kept.compare(0, e.target.size() + 5 + j.tag.size() + 1,
                                           e.target + ".kept" + j.tag + ".") != 0 ||
                            !keptName(fs::path(e.kept).filename().string(), pid, &keptTag) || keptTag != j.tag)) {
      problem(Parsed::Refused, "it names " + f[1] + " as the kept copy of " + f[0]);
      continue;
    }
    if (!e.staged.empty() && !stagedName(e.staged, e.target)) {
      problem(Parsed::Refused, "it names " + f[2] + " as the new file of " + f[0]);
      continue;
    }
    // A commit keeps every file it replaces or removes, and knows what
    // it puts in place.
    if ((e.kept.empty() && e.staged.empty()) ||
        (j.form >= 2 && (e.kept.empty() != !e.keptId.set || e.staged.empty() != !e.placedId.set))) {
      problem(Parsed::Refused, "it names " + f[0] + " without a kept copy or a new file");
      continue;
    }
    j.es.push_back(std::move(e));
  }
  if (result == Parsed::Good && (!complete || j.es.empty())) problem(Parsed::Damaged, "it is cut short");
  return result;
}

// A journal of form 1 records no identities. They are taken from the files
// as they stand: a staged file still there was never moved; a file in
// place that is not the kept one and was written before the journal was
// is the ended run's (its staged files were written whole before its
// journal); one written after it is a later commit's.
void inferIdentities(Journal& j) {
  Ident none;   // no file is this one
  none.set = true;
  for (Entry& e : j.es) {
    e.keptId = e.kept.empty() ? Ident{} : identAt(e.kept);
    if (e.staged.empty()) continue;
    const Ident staged = identAt(e.staged), now = identAt(e.target);
    if (staged.set) e.placedId = staged;
    else if (now.set && !sameFile(now, e.keptId) && now.mtimeNs <= j.mtimeNs) e.placedId = now;
    else e.placedId = none;
  }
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

// The members whose kept copies carry `tag`, and those copies, in the
// library's journal directories.
void keptOfTag(const fs::path& lib, const std::string& tag, std::set<std::string>& members,
               std::set<std::string>* copies) {
  for (const fs::path& d : journalDirs(lib)) {
    std::error_code ec;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      long pid = 0;
      std::string t;
      if (!keptName(name, pid, &t) || t != tag) continue;
      if (copies) copies->insert(it->path().string());
      const std::string member = targetMember((d / name.substr(0, name.rfind(".kept"))).string(), lib);
      if (!member.empty()) members.insert(member);
    }
  }
}

// One journal before another: `a` kept a file that `b` placed, so `a` was
// committed over `b`'s files and is put back first.
bool committedOver(const Journal& a, const Journal& b) {
  for (const Entry& x : a.es)
    for (const Entry& y : b.es)
      if (x.target == y.target && x.keptId.set && sameFile(x.keptId, y.placedId)) return true;
  return false;
}

// Reads every journal of the library; `member` "" for all, else only
// those naming it. A journal that cannot be used goes to the report:
// refused and damaged once each, and as unresolved (every time) with the
// members it names, when it names `member` or, for the whole library, any.
std::vector<Journal> readJournals(const fs::path& lib, const std::string& member, RecoverReport& report) {
  std::vector<Journal> out;
  for (const fs::path& d : journalDirs(lib)) {
    std::error_code ec;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      Journal j;
      if (!journalName(it->path().filename().string(), &j.tag)) continue;
      j.path = it->path();
      j.dir = d;
      const int fd = ::open(j.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat st {};
      std::string text, why = "it cannot be read";
      Parsed parsed = Parsed::Damaged;
      if (fd < 0) {
        why = std::string("it cannot be opened (") + std::strerror(errno) + ")";
      } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
      } else if (st.st_uid != ::getuid()) {
        why = "another user owns it";
      } else if (st.st_size > (1 << 20)) {
        why = "it is larger than any commit writes";
      } else {
        j.mtimeNs = identOf(st).mtimeNs;
        text.resize((size_t)st.st_size);
        if (::pread(fd, text.data(), text.size(), 0) == (ssize_t)text.size()) parsed = parseJournal(text, lib, j, &why);
      }
      // The kept copies of its tag name members too, and each must be one
      // of its lines': a journal that lost the line of a copy is not used.
      std::set<std::string> copies;
      keptOfTag(lib, j.tag, j.members, &copies);
      if (parsed == Parsed::Good) {
        for (const Entry& e : j.es) copies.erase(e.kept);
        if (!copies.empty()) {
          parsed = Parsed::Refused;
          why = "none of its lines names its kept copy " + *copies.begin();
        }
      }
      if (parsed == Parsed::Good) {
        if (member.empty() || j.members.count(member)) {
          j.fd = fd;
          out.push_back(std::move(j));
        } else {
          ::close(fd);
        }
        continue;
      }
      if (fd >= 0) ::close(fd);
      // A journal that cannot be used holds back every member it names
      // until it is resolved; the WARNING is said once.
      if (!j.members.empty()) {
        if (member.empty() || j.members.count(member)) {
          report.unresolved.push_back(j.path.string() + " (" + why + ")");
          for (const std::string& m : j.members)
            if (std::find(report.unresolvedMembers.begin(), report.unresolvedMembers.end(), m) ==
                report.unresolvedMembers.end())
              report.unresolvedMembers.push_back(m);
        }
        continue;
      }
      if (!saidJournals().insert(j.path.string() + "\t" + identText(identOf(st))).second) continue;
      if (parsed == Parsed::Refused) report.refused.push_back(j.path.string() + " (" + why + ")");
      else report.damaged.push_back(j.path.string() + " (" + why + ")");
    }
  }
  for (Journal& j : out)
    if (j.form == 1) inferIdentities(j);
  // A journal committed over another's files goes first, so that each
  // group returns to what it replaced; journals unrelated so are taken
  // newest first by their recorded times (which a clock stepped back can
  // make run backwards, hence not the first rule).
  std::sort(out.begin(), out.end(), [](const Journal& a, const Journal& b) {
    return a.time != b.time ? a.time > b.time : a.path.string() > b.path.string();
  });
  std::vector<Journal> ordered;
  std::vector<bool> taken(out.size(), false);
  for (size_t n = 0; n < out.size(); ++n) {
    size_t pick = out.size();
    for (size_t i = 0; i < out.size() && pick == out.size(); ++i) {
      if (taken[i]) continue;
      bool ready = true;
      for (size_t k = 0; k < out.size() && ready; ++k)
        if (k != i && !taken[k] && committedOver(out[k], out[i])) ready = false;
      if (ready) pick = i;
    }
    if (pick == out.size())   // a loop no commits make: by the times
      pick = (size_t)(std::find(taken.begin(), taken.end(), false) - taken.begin());
    taken[pick] = true;
    ordered.push_back(std::move(out[pick]));
  }
  return ordered;
}

// Takes the lock of each journal (waiting for a live one when `wait`; else
// leaving it) and recovers it. False when one could not be put back, or
// its lock could not be taken (then nothing tells whether it is live).
bool recoverJournals(std::vector<Journal>& js, bool wait, RecoverReport& report) {
  bool ok = true;
  auto unlockable = [&](Journal& j) {
    ok = false;
    report.unresolved.push_back(j.path.string() + " (its lock cannot be taken: " + std::strerror(errno) + ")");
    for (const std::string& m : j.members)
      if (std::find(report.unresolvedMembers.begin(), report.unresolvedMembers.end(), m) ==
          report.unresolvedMembers.end())
        report.unresolvedMembers.push_back(m);
    ::close(j.fd);
  };
  for (Journal& j : js) {
    if (journalFlock(j.fd, LOCK_EX | LOCK_NB, "recover") != 0) {
      if (errno != EWOULDBLOCK) {
        unlockable(j);
        continue;
      }
      if (!wait) {
        ::close(j.fd);
        continue;
      }
      logLine(MsgSeverity::Note, "Waiting for another run to finish putting data sets in place (" + j.path.string() +
                                     ").");
      int rc;
      while ((rc = ::flock(j.fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (rc != 0) {
        unlockable(j);
        continue;
      }
    }
    // Gone meanwhile (its writer finished, or another run recovered it).
    struct stat held, named;
    if (::fstat(j.fd, &held) != 0 || held.st_nlink == 0 || ::lstat(j.path.c_str(), &named) != 0 ||
        named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
      ::close(j.fd);
      continue;
    }
    if (j.form == 1) inferIdentities(j);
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
  const bool usable = report.unresolved.empty();
  return recoverJournals(js, true, report) && usable;
}

}  // namespace minihost::tables
