// Runs the built command as a user would.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace {

struct Result {
  int status;
  std::string out;
};

Result run(const std::string& args) {
  const std::string cmd = std::string("TARVELIX_MODULE=") + TVX_MODULE + " " + TVX_BIN + " " + args + " 2>&1";
  Result r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace

TEST(Cli, VersionLoadsTheModule) {
  Result r = run("--version");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("tarvelix 0.1.0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("module tarvelix (image level 001), product line kym"), std::string::npos) << r.out;
}

TEST(Cli, BadArgumentsGiveOneErrorLineAndStatus2) {
  const std::pair<const char*, const char*> cases[] = {
      {"--bogus", "ERROR:"},
      {"--lib nodir", "--lib takes NAME=DIR"},
      {"--lib waytoolongname=/tmp x.tvx", "must be 1 to 8"},
      {"--lib data=/nonexistent/dir x.tvx", "does not exist"},
      {"/nonexistent/file.tvx", "program file '/nonexistent/file.tvx' does not exist"},
      {"--option NOSUCHOPT=1 x.tvx", "unknown system option NOSUCHOPT"},
      {"--option LINESIZE=abc x.tvx", "takes a number"},
      {"", "no program file given"},
  };
  for (auto [args, expect] : cases) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.out;
    EXPECT_NE(r.out.find(expect), std::string::npos) << args << "\n" << r.out;
    EXPECT_EQ(r.out.find("terminate"), std::string::npos) << r.out;
  }
}

TEST(Cli, MissingModuleIsAClearError) {
  const std::string cmd = std::string("TARVELIX_MODULE=/nonexistent/libtarvelix.so ") + TVX_BIN + " --version 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  const int st = pclose(p);
  EXPECT_EQ(WEXITSTATUS(st), 2);
  EXPECT_NE(out.find("ERROR: cannot load the module"), std::string::npos) << out;
}

TEST(Cli, LibrariesAndOptionsComeBeforeTheProgramFile) {
  const std::string prog = std::string(TVX_SOURCE_DIR) + "/examples/klein/fit3sls.tvx";
  Result r = run(std::string("--lib data=") + TVX_DATA_DIR + " --option LINESIZE=100 " + prog);
  EXPECT_EQ(r.out.find("ERROR: --lib"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ERROR: --option"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fit3sls.tvx"), std::string::npos) << r.out;
}
