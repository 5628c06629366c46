// The registry of temporary places that a signal removes: its places are
// taken and given back by path, and the handler removes the places that
// are registered, and only those.
#include <gtest/gtest.h>
#include <signal.h>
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

}  // namespace
