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

// A commit of a run that ended after `renames` of its renames, made as
// commitFiles makes one: each file replaced kept under a second name, the
// new files staged beside their places, the journal written (stamped
// `time`), then the first renames done. A new content of "" removes the
// file. Returns the journal's path.
struct Change {
  fs::path target;
  std::string content;
};
fs::path endedCommit(const std::string& tag, long long time, const std::vector<Change>& changes, size_t renames) {
  std::string text = "tvx-commit 2 " + std::to_string(time) + "\n";
  std::vector<std::pair<fs::path, fs::path>> moves;   // staged (or "" to remove), target
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    fs::path kept, staged;
    if (fs::exists(fs::symlink_status(c.target))) {
      kept = c.target.string() + ".kept" + tag + "." + std::to_string(i);
      fs::create_hard_link(c.target, kept);
    }
    if (!c.content.empty()) {
      staged = c.target.string() + ".tmp" + kDeadPid + ".00000000000000" + std::to_string(10 + i);
      put(staged, c.content);
    }
    text += c.target.string() + "\t" + (kept.empty() ? "-" : kept.string()) + "\t" +
            (staged.empty() ? "-" : staged.string()) + "\t" + ident(kept) + "\t" + ident(staged) + "\n";
    moves.push_back({staged, c.target});
  }
  text += "end\n";
  const fs::path j = changes.front().target.parent_path() / (".commit" + tag + ".journal");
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
TEST_F(CommitJournal, EndedCommitIsPutBackAfterAnyRename) {
  for (size_t renames = 0; renames <= 4; ++renames) {
    SCOPED_TRACE(renames);
    fs::remove_all(lib_);
    fs::create_directories(lib_ / "C.cat");
    put(lib_ / "A.csv", "old a");
    put(lib_ / "A.meta.json", "old meta");
    put(lib_ / "C.cat" / "E.MODEL", "old entry");
    endedCommit(kDeadPid + ".0123456789abcdef", 100,
                {{lib_ / "A.meta.json", ""}, {lib_ / "A.csv", "new a"}, {lib_ / "B.csv", "new b"},
                 {lib_ / "C.cat" / "E.MODEL", "new entry"}},
                renames);
    RecoverReport r;
    recoverLibrary(lib_.string(), r);
    EXPECT_EQ(r.restored, 1);
    EXPECT_TRUE(r.refused.empty() && r.damaged.empty() && r.stuck.empty() && r.later.empty());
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
// first (its kept copies are the first's new files): taken newest first,
// whatever their names' order, the group returns to what stood before
// both; oldest first it would be left a mix.
TEST_F(CommitJournal, SeveralJournalsAreTakenNewestFirst) {
  for (const bool newerSortsFirst : {true, false}) {
    SCOPED_TRACE(newerSortsFirst);
    fs::remove_all(lib_);
    fs::create_directories(lib_);
    put(lib_ / "M.csv", "old desc");
    put(lib_ / "M_D.csv", "old data");
    const std::string first = kDeadPid + (newerSortsFirst ? ".ffffffffffffffff" : ".0000000000000000");
    const std::string second = kDeadPid + (newerSortsFirst ? ".0000000000000000" : ".ffffffffffffffff");
    endedCommit(first, 100, {{lib_ / "M.csv", "A desc"}, {lib_ / "M_D.csv", "A data"}}, 1);
    endedCommit(second, 200, {{lib_ / "M.csv", "B desc"}, {lib_ / "M_D.csv", "B data"}}, 1);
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
    ASSERT_EQ(r.refused.size(), 1u);
    EXPECT_NE(r.refused[0].find(j.string()), std::string::npos);
    EXPECT_TRUE(fs::exists(j));
    EXPECT_EQ(slurp(lib_ / "A.csv"), "a");
    EXPECT_EQ(slurp(lib_ / "S.csv"), "no kept copy");
    EXPECT_EQ(slurp(lib_ / "notes.txt"), "mine");
    EXPECT_EQ(slurp(outside_ / "victim.csv"), "precious");
    EXPECT_EQ(filesIn(outside_), 2u);
    fs::remove(j);
  }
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
// of, and never crash the recovery. CI runs about a second;
// TVX_FUZZ_SECONDS runs longer.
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
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int rounds = 0;
  while (rounds < 50 || std::chrono::steady_clock::now() < until) {
    ++rounds;
    for (const auto& e : fs::directory_iterator(lib_))
      if (!e.is_symlink()) fs::remove_all(e.path());
    fs::create_directories(lib_ / "C.cat");
    put(lib_ / "A.csv", "old a");
    put(lib_ / "S.csv", "no kept copy");
    const fs::path j = endedCommit(tag, 100, {{lib_ / "A.csv", "new a"}, {lib_ / "C.cat" / "E.MODEL", "new e"}}, 1);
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
    if (edits == 0) {
      ASSERT_EQ(r.restored, 1) << text;
      ASSERT_EQ(a, "old a");
      ASSERT_FALSE(fs::exists(lib_ / "C.cat" / "E.MODEL"));
    }
  }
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
  ASSERT_EQ(r.damaged.size(), 1u);
  EXPECT_NE(r.damaged[0].find(damaged), std::string::npos);
  EXPECT_TRUE(fs::exists(lib_ / "notes.kept"));
  EXPECT_TRUE(fs::exists(lib_ / ("G.csv.kept" + kDeadPid + ".xyz.0")));
  EXPECT_EQ(slurp(lib_ / "A.csv"), "new a");
}

}  // namespace
