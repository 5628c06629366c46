// The registry of temporary places that a signal removes: its places are
// taken and given back by path, and the handler removes the places that
// are registered, and only those.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "minihost/core/cleanup.h"

namespace fs = std::filesystem;

namespace {

fs::path scratch(const std::string& name) {
  const fs::path d = fs::temp_directory_path() / ("tvx-cleanup-test-" + std::to_string(::getpid()));
  fs::create_directories(d);
  return d / name;
}

void touch(const fs::path& p) {
  if (std::FILE* f = std::fopen(p.c_str(), "w")) std::fclose(f);
}

TEST(CleanupRegistry, FullRegistryTakesAPlaceAgainOnceOneIsGivenBack) {
  // Take every free place (the test process may hold some already).
  std::vector<std::string> taken;
  for (int i = 0; i < 1000; ++i) {
    const std::string p = scratch("slot" + std::to_string(i)).string();
    if (!minihost::cleanupAdd(minihost::CleanupKind::File, p)) break;
    taken.push_back(p);
  }
  ASSERT_FALSE(taken.empty());
  ASSERT_LT(taken.size(), 1000u) << "the registry never filled up";
  const std::string extra = scratch("extra").string();
  EXPECT_FALSE(minihost::cleanupAdd(minihost::CleanupKind::File, extra));
  // A path that was never registered frees nothing.
  minihost::cleanupRemove(scratch("never").string());
  EXPECT_FALSE(minihost::cleanupAdd(minihost::CleanupKind::File, extra));
  // One given back from the middle: exactly one place comes free.
  minihost::cleanupRemove(taken[taken.size() / 2]);
  EXPECT_TRUE(minihost::cleanupAdd(minihost::CleanupKind::File, extra));
  EXPECT_FALSE(minihost::cleanupAdd(minihost::CleanupKind::File, extra + "2"));
  minihost::cleanupRemove(extra);
  for (const std::string& p : taken) minihost::cleanupRemove(p);
  // Every place given back can be taken again.
  for (const std::string& p : taken) EXPECT_TRUE(minihost::cleanupAdd(minihost::CleanupKind::File, p)) << p;
  for (const std::string& p : taken) minihost::cleanupRemove(p);
  fs::remove_all(scratch("").parent_path());
}

TEST(CleanupRegistry, SignalRemovesTheRegisteredPlacesOnly) {
  const fs::path file = scratch("kept-by-run.tmp"), dropped = scratch("given-back.tmp"),
                 tree = scratch("tree"), other = scratch("not-registered.tmp");
  touch(file);
  touch(dropped);
  touch(other);
  fs::create_directories(tree / "inner");
  touch(tree / "inner" / "x");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const bool ok = minihost::cleanupAdd(minihost::CleanupKind::File, file.string()) &&
                    minihost::cleanupAdd(minihost::CleanupKind::File, dropped.string()) &&
                    minihost::cleanupAdd(minihost::CleanupKind::Tree, tree.string());
    minihost::cleanupRemove(dropped.string());
    minihost::cleanupInstallSignals();
    if (ok) ::raise(SIGTERM);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(dropped));
  EXPECT_TRUE(fs::exists(other));
  fs::remove_all(file.parent_path());
}

// The directories of ended runs go in one pass over the base, whatever
// prefix of those asked for they have; a directory of a live process, one
// whose lock is held, one of another prefix or of another form of name,
// and a plain file stay. A new owned directory is made with its process's
// id and is held: a later pass leaves it.
TEST(OwnedTempDirs, EndedRunsDirectoriesOfEveryPrefixGoInOnePass) {
  const fs::path base = scratch("owned");
  fs::remove_all(base);
  fs::create_directories(base);
  // An id of no running process: a child that has ended and been reaped.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child), live = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool dir, removed;
  } cases[] = {
      {"tvxa-" + gone + "-abcdef", true, true},
      {"tvxb-" + gone + "-Zz0919", true, true},
      {"tvxa-" + live + "-abcdef", true, false},       // its process runs
      {"tvxc-" + gone + "-abcdef", true, false},       // a prefix not asked for
      {"tvxa-" + gone + "-abcde", true, false},        // not six characters after the id
      {"tvxa-" + gone + "x-abcdef", true, false},      // not an id
      {"tvxa--abcdef", true, false},
      {"tvxb-" + gone + "-filexx", false, false},      // not a directory
  };
  for (const Case& c : cases) {
    if (c.dir) {
      fs::create_directories(base / c.name / "inner");
      touch(base / c.name / "inner" / "x");
    } else {
      touch(base / c.name);
    }
  }
  // A directory of the right form whose lock another descriptor holds.
  const fs::path held = base / ("tvxa-" + gone + "-heldxx");
  fs::create_directories(held);
  const int fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  if (::fork() == 0) {
    // Another process: the lock is held by someone else, and the pass leaves it.
    const int n = minihost::removeEndedTempDirs(base.string(), {"tvxa-", "tvxb-"});
    ::_exit(n == 2 && fs::exists(held) ? 0 : 1);
  }
  int status = 0;
  ASSERT_GT(::wait(&status), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  for (const Case& c : cases) EXPECT_EQ(fs::exists(base / c.name), !c.removed) << c.name;
  ::close(fd);
  // Once nobody holds it, it goes too.
  EXPECT_EQ(minihost::removeEndedTempDirs(base.string(), {"tvxa-"}), 1);
  EXPECT_FALSE(fs::exists(held));

  const std::string mine = minihost::newOwnedTempDir(base.string(), "tvxa-");
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(fs::path(mine).filename().string().rfind("tvxa-" + live + "-", 0), 0u) << mine;
  EXPECT_TRUE(fs::is_directory(mine));
  EXPECT_EQ(minihost::removeEndedTempDirs(base.string(), {"tvxa-", "tvxb-"}), 0);
  EXPECT_TRUE(fs::is_directory(mine));
  minihost::dropOwnedTempDir(mine);
  EXPECT_FALSE(fs::exists(mine));
  fs::remove_all(base.parent_path());
}

}  // namespace
