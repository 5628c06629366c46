// The journaled commit of a group of files and the recovery of a journal
// that a run left behind: only files still the ones the run placed go
// back, several journals newest first, a journal that is still held is
// left (or waited for), and forged or damaged journals touch nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "minihost/tables/commit.h"

namespace {

namespace fs = std::filesystem;
using minihost::tables::commitFiles;
using minihost::tables::FileSwap;
using minihost::tables::recoverLibrary;
using minihost::tables::recoverMember;
using minihost::tables::RecoverReport;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A pid no process has (beyond the kernel's limit).
const std::string kDeadPid = std::to_string(INT_MAX - 1);

// What a journal records of a file: device, inode, size, modification time.
std::string ident(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return "-";
  char b[100];
  std::snprintf(b, sizeof b, "%llu.%llu.%llu.%lld", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino,
                (unsigned long long)st.st_size, (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  return b;
}

// The checksum a journal of the current form ends with (FNV-1a, 64 bits,
// of its text before the last line).
std::string checksum(const std::string& text) {
  uint64_t h = 1469598103934665603ULL;
  for (const char c : text) {
    h ^= (unsigned char)c;
    h *= 1099511628211ULL;
  }
  char b[20];
  std::snprintf(b, sizeof b, "%016llx", (unsigned long long)h);
  return b;
}

// A commit of a run that ended after `renames` of its renames, made as
// commitFiles makes one: each file replaced kept under a second name, the
// new files staged beside their places, the journal written (stamped
// `time`), then the first renames done. A new content of "" removes the
// file. The journal is of `form`: 3 the current one (paths relative to its
// directory, a count and checksum of its lines), 2 and 1 those of earlier
// releases (whole paths; form 1 without identities or time). Returns the
// journal's path.
struct Change {
  fs::path target;
  std::string content;
};
fs::path endedCommit(const std::string& tag, long long time, const std::vector<Change>& changes, size_t renames,
                     int form = 3, const std::string& stagePid = kDeadPid) {
  const fs::path dir = changes.front().target.parent_path();
  auto name = [&](const fs::path& p) {
    if (p.empty()) return std::string("-");
    return form == 3 ? p.lexically_relative(dir).string() : p.string();
  };
  std::string text = form == 1 ? "tvx-commit 1\n" : "tvx-commit " + std::to_string(form) + " " + std::to_string(time) + "\n";
  std::vector<std::pair<fs::path, fs::path>> moves;   // staged (or "" to remove), target
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    fs::path kept, staged;
    if (fs::exists(fs::symlink_status(c.target))) {
      kept = c.target.string() + ".kept" + tag + "." + std::to_string(i);
      fs::create_hard_link(c.target, kept);
    }
    if (!c.content.empty()) {
      staged = c.target.string() + ".tmp" + stagePid + ".00000000000000" + std::to_string(10 + i);
      put(staged, c.content);
    }
    text += name(c.target) + "\t" + name(kept) + "\t" + name(staged);
    if (form != 1) text += "\t" + ident(kept) + "\t" + ident(staged);
    text += "\n";
    moves.push_back({staged, c.target});
  }
  text += form == 3 ? "end " + std::to_string(changes.size()) + " " + checksum(text) + "\n" : "end\n";
  const fs::path j = dir / (".commit" + tag + ".journal");
  put(j, text);
  for (size_t i = 0; i < renames && i < moves.size(); ++i) {
    if (moves[i].first.empty()) fs::remove(moves[i].second);
    else fs::rename(moves[i].first, moves[i].second);
  }
  return j;
}

class CommitJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tvx-commit-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(lib_ = root_ / "lib");
    fs::create_directories(lib_ / "C.cat");
    fs::create_directories(outside_ = root_ / "outside");
  }
  void TearDown() override {
    fs::permissions(lib_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  size_t filesIn(const fs::path& d) const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(d)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  fs::path root_, lib_, outside_;
};

TEST_F(CommitJournal, GroupGoesInPlaceAndLeavesNothingBehind) {
  put(lib_ / "A.csv", "old a");
  put(lib_ / "A.meta.json", "old meta");
  put(lib_ / "A.csv.new", "new a");
  put(lib_ / "C.cat" / "E.MODEL.new", "new entry");
  std::string err;
  ASSERT_EQ(commitFiles({{(lib_ / "A.meta.json").string(), ""},
                         {(lib_ / "A.csv").string(), (lib_ / "A.csv.new").string()},
                         {(lib_ / "C.cat" / "E.MODEL").string(), (lib_ / "C.cat" / "E.MODEL.new").string()}},
                        err),
            0)
      << err;
  EXPECT_EQ(slurp(lib_ / "A.csv"), "new a");
  EXPECT_FALSE(fs::exists(lib_ / "A.meta.json"));
  EXPECT_EQ(slurp(lib_ / "C.cat" / "E.MODEL"), "new entry");
  EXPECT_EQ(filesIn(lib_), 1u);   // no journal, no kept copy
  EXPECT_EQ(filesIn(lib_ / "C.cat"), 1u);
}

// A commit that ended after each of its renames in turn: the group goes
// back to what it was (a removed file returns, a new file goes, a catalog
// entry returns), and the journal, kept copies and staged files go.
// Each journal form (the current one, and those of the two releases
// before it), and a run whose pid has one digit (a container's first
// processes), which names its staged files with that one digit.
struct FormCase {
  int form;
  std::string pid;
};
const FormCase kFormCases[] = {{3, kDeadPid}, {3, "7"}, {2, kDeadPid}, {2, "7"}, {1, kDeadPid}};

TEST_F(CommitJournal, EndedCommitIsPutBackAfterAnyRename) {
  for (const FormCase& fc : kFormCases)
  for (size_t renames = 0; renames <= 4; ++renames) {
    SCOPED_TRACE("form " + std::to_string(fc.form) + " pid " + fc.pid + " renames " + std::to_string(renames));
    fs::remove_all(lib_);
    fs::create_directories(lib_ / "C.cat");
    put(lib_ / "A.csv", "old a");
    put(lib_ / "A.meta.json", "old meta");
    put(lib_ / "C.cat" / "E.MODEL", "old entry");
    endedCommit(fc.pid + ".0123456789abcdef", 100,
                {{lib_ / "A.meta.json", ""}, {lib_ / "A.csv", "new a"}, {lib_ / "B.csv", "new b"},
                 {lib_ / "C.cat" / "E.MODEL", "new entry"}},
                renames, fc.form, fc.pid);
    RecoverReport r;
    recoverLibrary(lib_.string(), r);
    EXPECT_EQ(r.restored, 1);
    EXPECT_TRUE(r.refused.empty() && r.damaged.empty() && r.stuck.empty() && r.later.empty() &&
                r.unresolved.empty())
        << (r.unresolved.empty() ? "" : r.unresolved[0]);
    EXPECT_EQ(slurp(lib_ / "A.csv"), "old a");
    EXPECT_EQ(slurp(lib_ / "A.meta.json"), "old meta");
    EXPECT_FALSE(fs::exists(lib_ / "B.csv"));
    EXPECT_EQ(slurp(lib_ / "C.cat" / "E.MODEL"), "old entry");
    EXPECT_EQ(filesIn(lib_), 2u);
    EXPECT_EQ(filesIn(lib_ / "C.cat"), 1u);
  }
}

// A file that a later commit put in place over the ended run's file is
// left as it is, and the journal is dropped (said); the run's other file
// that nobody replaced goes back.
TEST_F(CommitJournal, LaterCommitIsNeverUndone) {
  put(lib_ / "A.csv", "old a");
  put(lib_ / "B.csv", "old b");
  const fs::path j = endedCommit(kDeadPid + ".0123456789abcdef", 100,
                                 {{lib_ / "A.csv", "new a"}, {lib_ / "B.csv", "new b"}, {lib_ / "D.csv", "new d"}}, 3);
  put(lib_ / "A.csv.later", "later a");
  fs::rename(lib_ / "A.csv.later", lib_ / "A.csv");   // a later commit's file
  fs::remove(lib_ / "D.csv");                          // and a later removal
  RecoverReport r;
  recoverLibrary(lib_.string(), r);
  EXPECT_EQ(r.restored, 0);
  ASSERT_EQ(r.later.size(), 1u);
  EXPECT_EQ(r.later[0], j.string());
  EXPECT_EQ(slurp(lib_ / "A.csv"), "later a");
  EXPECT_EQ(slurp(lib_ / "B.csv"), "old b");
  EXPECT_FALSE(fs::exists(lib_ / "D.csv"));
  EXPECT_EQ(filesIn(lib_), 2u);
}

// Two ended commits of one group, the second made over the half of the
// first (its kept copies are the first's new files): the second is put
// back first, whatever their names' order and even when the clock stepped
// back between them (the second's recorded time is the earlier), so the
// group returns to what stood before both; the first first would leave it
// a mix.
TEST_F(CommitJournal, SeveralJournalsAreTakenNewestFirst) {
  for (const bool clockBack : {false, true})
  for (const bool newerSortsFirst : {true, false}) {
    SCOPED_TRACE(std::string(clockBack ? "clock stepped back, " : "") + (newerSortsFirst ? "newer sorts first" : ""));
    fs::remove_all(lib_);
    fs::create_directories(lib_);
    put(lib_ / "M.csv", "old desc");
    put(lib_ / "M_D.csv", "old data");
    const std::string first = kDeadPid + (newerSortsFirst ? ".ffffffffffffffff" : ".0000000000000000");
    const std::string second = kDeadPid + (newerSortsFirst ? ".0000000000000000" : ".ffffffffffffffff");
    endedCommit(first, clockBack ? 200 : 100, {{lib_ / "M.csv", "A desc"}, {lib_ / "M_D.csv", "A data"}}, 1);
    endedCommit(second, clockBack ? 100 : 200, {{lib_ / "M.csv", "B desc"}, {lib_ / "M_D.csv", "B data"}}, 1);
    ASSERT_EQ(slurp(lib_ / "M.csv"), "B desc");
    ASSERT_EQ(slurp(lib_ / "M_D.csv"), "old data");
    RecoverReport r;
    ASSERT_TRUE(recoverMember(lib_.string(), "m", r));
    EXPECT_EQ(r.restored, 2);
    EXPECT_EQ(slurp(lib_ / "M.csv"), "old desc");
    EXPECT_EQ(slurp(lib_ / "M_D.csv"), "old data");
    EXPECT_EQ(filesIn(lib_), 2u);
  }
}

// A journal is live while its writer holds its lock: such a journal is
// left by the library's recovery, and a member's recovery waits for it.
// A journal whose pid is a live process but that nobody holds is an ended
// run's (the pid was given to another process) and is recovered.
TEST_F(CommitJournal, LiveMeansHeldNotAPidThatLives) {
  put(lib_ / "A.csv", "old a");
  const fs::path held = endedCommit(std::to_string(::getpid()) + ".1111111111111111", 100,
                                    {{lib_ / "A.csv", "new a"}}, 1);
  const int fd = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  RecoverReport r;
  recoverLibrary(lib_.string(), r);
  EXPECT_EQ(r.restored, 0);
  EXPECT_TRUE(fs::exists(held));
  EXPECT_EQ(slurp(lib_ / "A.csv"), "new a");
  // The member's recovery waits until the holder lets go.
  std::thread release([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(fd);
  });
  const auto start = std::chrono::steady_clock::now();
  RecoverReport m;
  EXPECT_TRUE(recoverMember(lib_.string(), "A", m));
  release.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(m.restored, 1);
  EXPECT_EQ(slurp(lib_ / "A.csv"), "old a");
  EXPECT_FALSE(fs::exists(held));
}

// A member's recovery takes the journals that name the member (a file of
// it, or an entry of its catalog) and leaves the others.
TEST_F(CommitJournal, MemberRecoveryTakesItsOwnJournals) {
  put(lib_ / "A.csv", "old a");
  put(lib_ / "B.csv", "old b");
  put(lib_ / "C.cat" / "E.MODEL", "old entry");
  endedCommit(kDeadPid + ".1111111111111111", 100, {{lib_ / "A.csv", "new a"}}, 1);
  const fs::path other = endedCommit(kDeadPid + ".2222222222222222", 100, {{lib_ / "B.csv", "new b"}}, 1);
  endedCommit(kDeadPid + ".3333333333333333", 100,
              {{lib_ / "X_C.csv", "obs"}, {lib_ / "C.cat" / "E.MODEL", "new entry"}}, 2);
  RecoverReport r;
  ASSERT_TRUE(recoverMember(lib_.string(), "a", r));
  EXPECT_EQ(r.restored, 1);
  EXPECT_EQ(slurp(lib_ / "A.csv"), "old a");
  EXPECT_EQ(slurp(lib_ / "B.csv"), "new b");
  EXPECT_TRUE(fs::exists(other));
  RecoverReport c;
  ASSERT_TRUE(recoverMember(lib_.string(), "C", c));
  EXPECT_EQ(c.restored, 1);
  EXPECT_EQ(slurp(lib_ / "C.cat" / "E.MODEL"), "old entry");
  EXPECT_FALSE(fs::exists(lib_ / "X_C.csv"));
}

// Journals that name a file outside the library, reach it through a link
// or "..", name a file no commit writes, a kept copy that is not theirs,
// or a file with neither a kept copy nor a new one, are refused whole:
// nothing is touched, not even the files they name inside the library.
TEST_F(CommitJournal, ForgedJournalsAreRefusedWhole) {
  put(outside_ / "victim.csv", "precious");
  put(outside_ / ("victim.csv.kept" + kDeadPid + ".4444444444444444.0"), "bait");
  fs::create_directory_symlink(outside_, lib_ / "lnk");
  fs::create_directory_symlink(outside_, lib_ / "L.cat");
  put(lib_ / "A.csv", "a");
  put(lib_ / ("A.csv.kept" + kDeadPid + ".4444444444444444.0"), "kept a");
  put(lib_ / "notes.txt", "mine");
  put(lib_ / "S.csv", "no kept copy");
  const std::string tag = kDeadPid + ".4444444444444444";
  const std::string a = (lib_ / "A.csv").string(), aKept = a + ".kept" + tag + ".0";
  const std::string good = a + "\t" + aKept + "\t-\t" + ident(aKept) + "\t-\n";
  auto line = [](const fs::path& t, const std::string& kept) {
    return t.string() + "\t" + kept + "\t-\t" + (kept == "-" ? "-" : "1.2.3.4") + "\t-\n";
  };
  const std::vector<std::string> forged = {
      line(outside_ / "victim.csv", (outside_ / "victim.csv").string() + ".kept" + tag + ".0"),
      line(lib_ / "lnk" / "victim.csv", (lib_ / "lnk" / "victim.csv").string() + ".kept" + tag + ".0"),
      line(lib_ / "L.cat" / "victim.csv", (lib_ / "L.cat" / "victim.csv").string() + ".kept" + tag + ".0"),
      line(lib_ / ".." / "outside" / "victim.csv", (outside_ / "victim.csv").string() + ".kept" + tag + ".0"),
      line(lib_ / "notes.txt", (lib_ / "notes.txt").string() + ".kept" + tag + ".0"),
      line(lib_ / "S.csv", (lib_ / "A.csv").string() + ".kept" + tag + ".0"),
      line(lib_ / "S.csv", "-"),
      (lib_ / "S.csv").string() + "\t-\t" + (lib_ / "S.csv").string() + ".tmp5.0123456789abcdef\t-\t-\n",
  };
  for (const std::string& bad : forged) {
    SCOPED_TRACE(bad);
    const fs::path j = lib_ / (".commit" + tag + ".journal");
    put(j, "tvx-commit 2 100\n" + good + bad + "end\n");
    RecoverReport r;
    recoverLibrary(lib_.string(), r);
    EXPECT_EQ(r.restored, 0);
    // It names A (a line, and a kept copy of its tag): A is held back
    // until it is resolved, by the library's recovery as by A's.
    ASSERT_EQ(r.unresolved.size(), 1u);
    EXPECT_NE(r.unresolved[0].find(j.string()), std::string::npos);
    EXPECT_EQ(r.unresolvedMembers.front(), "A");   // and S, when a line names it
    RecoverReport m;
    EXPECT_FALSE(recoverMember(lib_.string(), "A", m));
    ASSERT_EQ(m.unresolved.size(), 1u);
    EXPECT_TRUE(fs::exists(j));
    EXPECT_TRUE(fs::exists(aKept));
    EXPECT_EQ(slurp(lib_ / "A.csv"), "a");
    EXPECT_EQ(slurp(lib_ / "S.csv"), "no kept copy");
    EXPECT_EQ(slurp(lib_ / "notes.txt"), "mine");
    EXPECT_EQ(slurp(outside_ / "victim.csv"), "precious");
    EXPECT_EQ(filesIn(outside_), 2u);
    fs::remove(j);
  }
}

// A journal that cannot be used, of an ended commit half in place: a line
// lost (count and checksum, or a kept copy no line names), bytes changed,
// a form no release writes, a file that is not a regular one, or one of
// another user. Nothing is touched, no kept copy goes (they are what mends
// the member), and the member it names is refused, by its own recovery
// and the library's, until the journal is resolved; another member is not.
TEST_F(CommitJournal, UnusableJournalHoldsItsMemberBack) {
  const std::string tag = kDeadPid + ".7777777777777777";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
  };
  auto edit = [](const std::function<void(std::string&)>& f) {
    return [f](const fs::path& j) {
      std::string t = slurp(j);
      f(t);
      put(j, t);
    };
  };
  auto dropLine = [](std::string& t) {   // the second line, of M_D.csv
    const size_t a = t.find('\n', t.find('\n') + 1);
    t.erase(a + 1, t.find('\n', a + 1) - a);
  };
  const std::vector<Case> cases = {
      {"line removed", edit(dropLine)},
      {"line removed, count mended", edit([&](std::string& t) {
         dropLine(t);
         const size_t e = t.rfind("end ");
         t = t.substr(0, e) + "end 1 " + checksum(t.substr(0, e)) + "\n";
       })},
      {"form 2 line removed", [&](const fs::path& j) {
         std::string t = slurp(j);
         dropLine(t);
         std::string whole;
         // whole paths, no count: the form of the release before
         std::istringstream in(t);
         std::string line;
         std::getline(in, line);
         whole = "tvx-commit 2 100\n";
         while (std::getline(in, line) && line.rfind("end", 0) != 0) {
           std::string out;
           size_t at = 0;
           for (int f = 0; f < 3; ++f) {
             const size_t tab = line.find('\t', at);
             const std::string v = line.substr(at, tab - at);
             out += (v == "-" ? v : (j.parent_path() / v).string()) + "\t";
             at = tab + 1;
           }
           whole += out + line.substr(at) + "\n";
         }
         put(j, whole + "end\n");
       }},
      {"byte changed", edit([](std::string& t) { t[t.find('\n', t.find('\n') + 1) - 1] ^= 1; })},
      {"unknown form", edit([](std::string& t) { t[11] = '9'; })},
      {"a directory", [](const fs::path& j) {
         fs::remove(j);
         fs::create_directory(j);
       }},
      {"another user's", [](const fs::path& j) {
         if (::geteuid() == 0) (void)::chown(j.c_str(), 12345, 12345);
         else fs::permissions(j, fs::perms::none);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lib_);
    fs::create_directories(lib_);
    put(lib_ / "M.csv", "old desc");
    put(lib_ / "M_D.csv", "old data");
    put(lib_ / "N.csv", "other");
    const fs::path j = endedCommit(tag, 100, {{lib_ / "M.csv", "new desc"}, {lib_ / "M_D.csv", "new data"}}, 1);
    endedCommit(kDeadPid + ".8888888888888888", 100, {{lib_ / "N.csv", "new other"}}, 1);
    c.spoil(j);
    RecoverReport r;
    recoverLibrary(lib_.string(), r);
    ASSERT_EQ(r.unresolved.size(), 1u);
    EXPECT_NE(r.unresolved[0].find(j.string()), std::string::npos);
    EXPECT_EQ(r.unresolvedMembers, (std::vector<std::string>{"M", "M_D"}));
    EXPECT_EQ(r.restored, 1);   // N's journal
    EXPECT_EQ(r.keptRemoved, 0);
    for (const char* member : {"M", "m_d"}) {
      RecoverReport m;
      EXPECT_FALSE(recoverMember(lib_.string(), member, m)) << member;
      ASSERT_EQ(m.unresolved.size(), 1u);
    }
    RecoverReport other;
    EXPECT_TRUE(recoverMember(lib_.string(), "N", other));
    EXPECT_EQ(slurp(lib_ / "N.csv"), "other");
    EXPECT_EQ(slurp(lib_ / "M.csv"), "new desc");   // the mix stays, refused, with what mends it
    EXPECT_EQ(slurp(lib_ / "M_D.csv"), "old data");
    EXPECT_EQ(slurp(lib_ / ("M.csv.kept" + tag + ".0")), "old desc");
    EXPECT_EQ(slurp(lib_ / ("M_D.csv.kept" + tag + ".1")), "old data");
    // Resolved by hand as the message says: the kept copy put back and the
    // journal removed, the member is used again.
    fs::rename(lib_ / ("M.csv.kept" + tag + ".0"), lib_ / "M.csv");
    fs::remove_all(j);
    RecoverReport after;
    EXPECT_TRUE(recoverMember(lib_.string(), "M", after));
    EXPECT_TRUE(after.unresolved.empty());
  }
}

// A library moved (or mounted at another path) after a run ended inside
// its commit: a journal of the current form names its files relative to
// its own directory, one of the release before whole, taken to where the
// journal stands now; both put the group back, a catalog's entries too.
TEST_F(CommitJournal, MovedLibraryIsRecovered) {
  for (const int form : {3, 2, 1}) {
    SCOPED_TRACE(form);
    fs::remove_all(lib_);
    fs::remove_all(root_ / "moved");
    fs::create_directories(lib_ / "C.cat");
    put(lib_ / "C.cat" / "E.MODEL", "old entry");
    put(lib_ / "C.cat" / "E.MODPARMS", "old parms");
    put(lib_ / "X_C.csv", "old obs");
    endedCommit(kDeadPid + ".9999999999999999", 100,
                {{lib_ / "C.cat" / "E.MODEL", "new entry"}, {lib_ / "C.cat" / "E.MODPARMS", "new parms"},
                 {lib_ / "X_C.csv", "new obs"}},
                2, form);
    fs::rename(lib_, root_ / "moved");
    const fs::path moved = root_ / "moved";
    RecoverReport r;
    ASSERT_TRUE(recoverMember(moved.string(), "C", r)) << (r.unresolved.empty() ? "" : r.unresolved[0]);
    EXPECT_EQ(r.restored, 1);
    EXPECT_EQ(slurp(moved / "C.cat" / "E.MODEL"), "old entry");
    EXPECT_EQ(slurp(moved / "C.cat" / "E.MODPARMS"), "old parms");
    EXPECT_EQ(slurp(moved / "X_C.csv"), "old obs");
    EXPECT_EQ(filesIn(moved / "C.cat"), 2u);
    fs::rename(moved, lib_);
  }
}

// A journal of the release before last records no identities: a file in
// place written after the journal is a later commit's and stands (the
// journal is dropped); the run's other file goes back.
TEST_F(CommitJournal, OldestFormLeavesALaterFile) {
  put(lib_ / "A.csv", "old a");
  put(lib_ / "B.csv", "old b");
  const fs::path j = endedCommit(kDeadPid + ".abababababababab", 0,
                                 {{lib_ / "A.csv", "new a"}, {lib_ / "B.csv", "new b"}}, 2, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  put(lib_ / "A.csv.later", "later a");
  fs::rename(lib_ / "A.csv.later", lib_ / "A.csv");
  RecoverReport r;
  ASSERT_TRUE(recoverMember(lib_.string(), "B", r));
  ASSERT_EQ(r.later.size(), 1u);
  EXPECT_EQ(slurp(lib_ / "A.csv"), "later a");
  EXPECT_EQ(slurp(lib_ / "B.csv"), "old b");
  EXPECT_FALSE(fs::exists(j));
}

// The journal's lock is what says it is live. A commit that cannot take
// it begins nothing; a recovery that cannot take it cannot tell a live
// commit from an ended one, and refuses the member, leaving everything.
TEST_F(CommitJournal, LockThatFailsIsSaid) {
  put(lib_ / "A.csv", "old a");
  put(lib_ / "A.csv.new", "new a");
  setenv("TARVELIX_TEST_FAIL_FLOCK", "commit", 1);
  std::string err;
  EXPECT_NE(commitFiles({{(lib_ / "A.csv").string(), (lib_ / "A.csv.new").string()}}, err), 0);
  unsetenv("TARVELIX_TEST_FAIL_FLOCK");
  EXPECT_NE(err.find("cannot lock the commit journal"), std::string::npos) << err;
  EXPECT_NE(err.find(std::strerror(ENOLCK)), std::string::npos) << err;
  EXPECT_EQ(slurp(lib_ / "A.csv"), "old a");
  EXPECT_EQ(filesIn(lib_), 1u);

  const fs::path j = endedCommit(kDeadPid + ".1212121212121212", 100, {{lib_ / "A.csv", "new a"}}, 1);
  setenv("TARVELIX_TEST_FAIL_FLOCK", "recover", 1);
  RecoverReport r;
  EXPECT_FALSE(recoverMember(lib_.string(), "A", r));
  RecoverReport l;
  recoverLibrary(lib_.string(), l);
  unsetenv("TARVELIX_TEST_FAIL_FLOCK");
  ASSERT_EQ(r.unresolved.size(), 1u);
  EXPECT_NE(r.unresolved[0].find("its lock cannot be taken"), std::string::npos) << r.unresolved[0];
  EXPECT_EQ(l.unresolvedMembers, std::vector<std::string>{"A"});
  EXPECT_EQ(slurp(lib_ / "A.csv"), "new a");
  EXPECT_TRUE(fs::exists(j));
  RecoverReport again;
  EXPECT_TRUE(recoverMember(lib_.string(), "A", again));
  EXPECT_EQ(slurp(lib_ / "A.csv"), "old a");
}

// A commit whose journal cannot be written says the cause the system gave
// (a full disk), and leaves the files as they were.
TEST_F(CommitJournal, JournalThatCannotBeWrittenSaysWhy) {
  put(lib_ / "A.csv", "old a");
  put(lib_ / "A.csv.new", "new a");
  setenv("TARVELIX_TEST_FAIL_JOURNAL_WRITE", "ENOSPC", 1);
  std::string err;
  EXPECT_NE(commitFiles({{(lib_ / "A.csv").string(), (lib_ / "A.csv.new").string()}}, err), 0);
  unsetenv("TARVELIX_TEST_FAIL_JOURNAL_WRITE");
  EXPECT_NE(err.find(std::strerror(ENOSPC)), std::string::npos) << err;
  EXPECT_EQ(slurp(lib_ / "A.csv"), "old a");
  EXPECT_EQ(filesIn(lib_), 1u);
}

// A journal in a library whose files cannot be renamed: the group is not
// said to be back, the member's recovery fails (the member is refused),
// and the journal stays for a later try, which succeeds once it can.
TEST_F(CommitJournal, RollbackThatCannotRenameSaysSo) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold back the superuser (the command's test mounts a "
                                        "read-only library instead)";
  put(lib_ / "A.csv", "old a");
  put(lib_ / "A_D.csv", "old data");
  const fs::path j =
      endedCommit(kDeadPid + ".5555555555555555", 100, {{lib_ / "A.csv", "new a"}, {lib_ / "A_D.csv", "new d"}}, 1);
  fs::permissions(lib_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  RecoverReport r;
  EXPECT_FALSE(recoverMember(lib_.string(), "A", r));
  EXPECT_EQ(r.restored, 0);
  ASSERT_EQ(r.stuck.size(), 1u);
  EXPECT_EQ(r.stuckMembers, (std::vector<std::string>{"A", "A_D"}));
  EXPECT_TRUE(fs::exists(j));
  EXPECT_EQ(slurp(lib_ / "A.csv"), "new a");
  fs::permissions(lib_, fs::perms::owner_write, fs::perm_options::add);
  RecoverReport again;
  EXPECT_TRUE(recoverMember(lib_.string(), "A", again));
  EXPECT_EQ(again.restored, 1);
  EXPECT_EQ(slurp(lib_ / "A.csv"), "old a");
  EXPECT_EQ(slurp(lib_ / "A_D.csv"), "old data");
}

// Mutated journals (bytes changed, cut, paths swapped for ones outside
// the library, through a link, or to a data set with no kept copy) never
// touch a file outside the library or the data set no journal keeps a copy
// of, and never crash the recovery. Refused and unreadable ones hold the
// member back: no load reads it part old, part new, and the copy that
// mends it stays. CI runs about a second; TVX_FUZZ_SECONDS runs longer.
TEST_F(CommitJournal, MutatedJournalsTouchNothingOutside) {
  double seconds = 1.0;
  if (const char* e = std::getenv("TVX_FUZZ_SECONDS")) seconds = std::atof(e);
  put(outside_ / "victim.csv", "precious");
  fs::create_directory_symlink(outside_, lib_ / "lnk");
  const std::string tag = kDeadPid + ".6666666666666666";
  const std::vector<std::string> swaps = {(outside_ / "victim.csv").string(), (lib_ / "lnk" / "victim.csv").string(),
                                          (lib_ / ".." / "outside" / "victim.csv").string(),
                                          (lib_ / "S.csv").string(), (lib_ / "lnk").string(), "-", "1.2.3.4"};
  std::mt19937 g(7);
  int refusedLoads = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int rounds = 0;
  while (rounds < 50 || std::chrono::steady_clock::now() < until) {
    ++rounds;
    for (const auto& e : fs::directory_iterator(lib_))
      if (!e.is_symlink()) fs::remove_all(e.path());
    fs::create_directories(lib_ / "C.cat");
    put(lib_ / "A.csv", "old a");
    put(lib_ / "A.meta.json", "old meta");
    put(lib_ / "S.csv", "no kept copy");
    const fs::path j = endedCommit(
        tag, 100,
        {{lib_ / "A.csv", "new a"}, {lib_ / "A.meta.json", "new meta"}, {lib_ / "C.cat" / "E.MODEL", "new e"}}, 1);
    std::string text = slurp(j);
    // Every tenth journal is left whole: it is put back.
    const int edits = rounds % 10 == 0 ? 0 : 1 + (int)(g() % 6);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = g() % text.size();
      switch (g() % 5) {
        case 0: text[at] = (char)(g() % 256); break;
        case 1: text.erase(at, 1 + g() % 8); break;
        case 2: text.insert(at, std::string(1, "\t\n./-"[g() % 5])); break;
        case 3: {   // a whole field for another
          const size_t from = text.rfind('\t', at) == std::string::npos ? 0 : text.rfind('\t', at) + 1;
          const size_t to = text.find_first_of("\t\n", at);
          text.replace(from, (to == std::string::npos ? text.size() : to) - from, swaps[g() % swaps.size()]);
          break;
        }
        default: text.resize(at); break;
      }
    }
    put(j, text);
    RecoverReport r;
    recoverLibrary(lib_.string(), r);
    RecoverReport m;
    recoverMember(lib_.string(), "S", m);
    ASSERT_EQ(slurp(outside_ / "victim.csv"), "precious") << text;
    ASSERT_EQ(filesIn(outside_), 1u) << text;
    ASSERT_EQ(slurp(lib_ / "S.csv"), "no kept copy") << text;
    // The journal's own file is either back as it was or as it was put.
    const std::string a = slurp(lib_ / "A.csv");
    ASSERT_TRUE(a == "old a" || a == "new a") << text;
    // No load reads a mix: the member's recovery (which every load runs
    // under the member's lock) lets it be read only whole, and while it
    // refuses it, the copy that mends it is still there.
    RecoverReport load;
    if (recoverMember(lib_.string(), "A", load)) {
      ASSERT_EQ(a, "old a") << text;
      ASSERT_EQ(slurp(lib_ / "A.meta.json"), "old meta") << text;
    } else {
      ++refusedLoads;
      ASSERT_EQ(slurp(lib_ / ("A.csv.kept" + tag + ".0")), "old a") << text;
      ASSERT_EQ(slurp(lib_ / "A.meta.json"), "old meta") << text;
    }
    if (edits == 0) {
      ASSERT_EQ(r.restored, 1) << text;
      ASSERT_EQ(a, "old a");
      ASSERT_FALSE(fs::exists(lib_ / "C.cat" / "E.MODEL"));
    }
  }
  EXPECT_GT(refusedLoads, rounds / 2);   // most mutations leave a journal that cannot be used
}

// Copies a commit kept that no journal names any more (the run ended after
// its journal went, or before it was written) are removed, in the library
// and its catalogs; a copy of a live run, a copy a remaining journal names
// and a file that only looks alike stay.
TEST_F(CommitJournal, KeptCopiesNoJournalNamesAreRemoved) {
  const std::string dead = kDeadPid + ".0123456789abcdef";
  put(lib_ / "A.csv", "new a");
  put(lib_ / ("A.csv.kept" + dead + ".0"), "old a");
  put(lib_ / "C.cat" / ("E.MODEL.kept" + dead + ".1"), "old entry");
  put(lib_ / ("B.csv.kept" + kDeadPid + ".1111111111111111.0"), "old b");
  // Left alone: a live run's copy, a copy a damaged journal still names,
  // and a user's file.
  const fs::path live = lib_ / ("D.csv.kept" + std::to_string(::getpid()) + ".2222222222222222.0");
  put(live, "live");
  const std::string damaged = kDeadPid + ".3333333333333333";
  put(lib_ / (".commit" + damaged + ".journal"), "not a journal");
  const fs::path named = lib_ / ("F.csv.kept" + damaged + ".0");
  put(named, "named");
  put(lib_ / "notes.kept", "mine");
  put(lib_ / ("G.csv.kept" + kDeadPid + ".xyz.0"), "not a copy name");
  RecoverReport r;
  recoverLibrary(lib_.string(), r);
  EXPECT_EQ(r.restored, 0);
  EXPECT_EQ(r.keptRemoved, 3);
  EXPECT_FALSE(fs::exists(lib_ / ("A.csv.kept" + dead + ".0")));
  EXPECT_FALSE(fs::exists(lib_ / "C.cat" / ("E.MODEL.kept" + dead + ".1")));
  EXPECT_FALSE(fs::exists(lib_ / ("B.csv.kept" + kDeadPid + ".1111111111111111.0")));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(named));
  ASSERT_EQ(r.unresolved.size(), 1u);   // it names F by its kept copy: F is held back
  EXPECT_NE(r.unresolved[0].find(damaged), std::string::npos);
  EXPECT_EQ(r.unresolvedMembers, std::vector<std::string>{"F"});
  EXPECT_TRUE(fs::exists(lib_ / "notes.kept"));
  EXPECT_TRUE(fs::exists(lib_ / ("G.csv.kept" + kDeadPid + ".xyz.0")));
  EXPECT_EQ(slurp(lib_ / "A.csv"), "new a");
}

}  // namespace
