// The journaled commit of a group of files and the roll-back of a journal
// that a run left behind, with damaged and forged journals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "minihost/tables/commit.h"

namespace {

namespace fs = std::filesystem;
using minihost::tables::commitFiles;
using minihost::tables::FileSwap;
using minihost::tables::rollRecover;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A pid no process has (beyond the kernel's limit).
const std::string kDeadPid = std::to_string(INT_MAX - 1);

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
  void TearDown() override { fs::remove_all(root_); }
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

// A finished journal of an ended run: the kept copies go back, a file that
// did not exist before goes, and the staged files and the journal go.
TEST_F(CommitJournal, FinishedJournalIsRolledBack) {
  put(lib_ / "A.csv", "new a");   // renamed in before the run ended
  put(lib_ / "A.csv.kept", "old a");
  put(lib_ / "B.csv", "new b");   // did not exist before
  put(lib_ / "C.cat" / "E.MODEL.tmp", "staged");
  const fs::path j = lib_ / (".commit" + kDeadPid + ".0123456789abcdef.journal");
  put(j, "tvx-commit 1\n" + (lib_ / "A.csv").string() + "\t" + (lib_ / "A.csv.kept").string() + "\t-\n" +
             (lib_ / "B.csv").string() + "\t-\t-\n" + (lib_ / "C.cat" / "E.MODEL").string() + "\t-\t" +
             (lib_ / "C.cat" / "E.MODEL.tmp").string() + "\nend\n");
  std::string problem;
  EXPECT_EQ(rollRecover(lib_.string(), problem), 1);
  EXPECT_TRUE(problem.empty()) << problem;
  EXPECT_EQ(slurp(lib_ / "A.csv"), "old a");
  EXPECT_FALSE(fs::exists(lib_ / "B.csv"));
  EXPECT_FALSE(fs::exists(j));
  EXPECT_EQ(filesIn(lib_), 1u);
  EXPECT_EQ(filesIn(lib_ / "C.cat"), 0u);
}

// An unfinished journal (no end line): nothing was moved, so only its kept
// copies go; a journal of a live process is left alone.
TEST_F(CommitJournal, UnfinishedAndLiveJournals) {
  put(lib_ / "A.csv", "current a");
  put(lib_ / "A.csv.kept", "current a");
  put(lib_ / (".commit" + kDeadPid + ".1111111111111111.journal"),
      "tvx-commit 1\n" + (lib_ / "A.csv").string() + "\t" + (lib_ / "A.csv.kept").string() + "\t-\n");
  const fs::path live = lib_ / (".commit" + std::to_string(::getpid()) + ".2222222222222222.journal");
  put(live, "tvx-commit 1\nend\n");
  std::string problem;
  EXPECT_EQ(rollRecover(lib_.string(), problem), 1);
  EXPECT_EQ(slurp(lib_ / "A.csv"), "current a");
  EXPECT_FALSE(fs::exists(lib_ / "A.csv.kept"));
  EXPECT_TRUE(fs::exists(live));
}

// Forged and damaged journals never move a file outside the library: a
// journal naming one is reported and left, and so is one that is not a
// journal at all; mutated journals never crash the roll-back.
TEST_F(CommitJournal, ForgedAndDamagedJournalsTouchNothingOutside) {
  put(outside_ / "victim", "precious");
  put(lib_ / "A.csv", "a");
  const std::string forged = "tvx-commit 1\n" + (outside_ / "victim").string() + "\t-\t-\nend\n";
  const fs::path j = lib_ / (".commit" + kDeadPid + ".3333333333333333.journal");
  put(j, forged);
  std::string problem;
  EXPECT_EQ(rollRecover(lib_.string(), problem), 0);
  EXPECT_NE(problem.find(j.filename().string()), std::string::npos);
  EXPECT_EQ(slurp(outside_ / "victim"), "precious");

  const std::string good = "tvx-commit 1\n" + (lib_ / "A.csv").string() + "\t-\t-\n" +
                           (lib_ / "C.cat" / "E.MODEL").string() + "\t" + (outside_ / "victim").string() +
                           "\t-\nend\n";
  std::mt19937 g(7);
  for (int round = 0; round < 300; ++round) {
    std::string text = round % 2 ? good : forged;
    const int edits = 1 + (int)(g() % 6);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = g() % text.size();
      switch (g() % 4) {
        case 0: text[at] = (char)(g() % 256); break;
        case 1: text.erase(at, 1 + g() % 8); break;
        case 2: text.insert(at, std::string(1, "\t\n./-"[g() % 5])); break;
        default: text.resize(at); break;
      }
    }
    put(j, text);
    std::string p;
    rollRecover(lib_.string(), p);
    ASSERT_EQ(slurp(outside_ / "victim"), "precious") << text;
    ASSERT_EQ(filesIn(outside_), 1u) << text;
  }
}

// Copies a commit kept that no journal names any more (the run ended after
// its journal went, or before it wrote it) are removed with the empty
// journal, in the library and its catalogs; a copy of a live run, a copy
// a remaining journal names and a file that only looks alike stay.
TEST_F(CommitJournal, KeptCopiesNoJournalNamesAreRemoved) {
  const std::string dead = kDeadPid + ".0123456789abcdef";
  put(lib_ / "A.csv", "new a");
  put(lib_ / ("A.csv.kept" + dead + ".0"), "old a");
  put(lib_ / "C.cat" / ("E.MODEL.kept" + dead + ".1"), "old entry");
  // A run that ended before it wrote its journal: the journal is empty.
  const std::string early = kDeadPid + ".1111111111111111";
  put(lib_ / (".commit" + early + ".journal"), "");
  put(lib_ / ("B.csv.kept" + early + ".0"), "old b");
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
  std::string problem;
  int removed = -1;
  EXPECT_EQ(rollRecover(lib_.string(), problem, &removed), 1);   // the empty journal
  EXPECT_EQ(removed, 3);
  EXPECT_FALSE(fs::exists(lib_ / ("A.csv.kept" + dead + ".0")));
  EXPECT_FALSE(fs::exists(lib_ / "C.cat" / ("E.MODEL.kept" + dead + ".1")));
  EXPECT_FALSE(fs::exists(lib_ / ("B.csv.kept" + early + ".0")));
  EXPECT_FALSE(fs::exists(lib_ / (".commit" + early + ".journal")));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(named));
  EXPECT_NE(problem.find(damaged), std::string::npos);
  EXPECT_TRUE(fs::exists(lib_ / "notes.kept"));
  EXPECT_TRUE(fs::exists(lib_ / ("G.csv.kept" + kDeadPid + ".xyz.0")));
  EXPECT_EQ(slurp(lib_ / "A.csv"), "new a");
}

}  // namespace
