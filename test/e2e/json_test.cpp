// --json FILE: the command writes every output object of the run to FILE.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "test/e2e/json_support.h"

namespace {

// Runs the command through the shell, with TARVELIX_MODULE set for that one process, and appends
// its stdout and stderr, merged by 2>&1, to `out`. Returns the exit status, or -1 when the pipe
// cannot be opened or the process did not exit normally.
int runCommand(const std::string& args, std::string& out) {
  const std::string cmd = std::string("TARVELIX_MODULE=") + TVX_MODULE + " " + TVX_BIN + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // pclose waits for the process and gives a wait status, not an exit code, so an exit with 2 must
  // be unpacked to compare as 2.
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(CliJson, WritesTheObjectsFileAfterTheRun) {
  const auto dir = std::filesystem::temp_directory_path() / ("tvx_json_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string prog = (dir / "p.tvx").string(), json = (dir / "out.json").string();
  // The temporary stream closes at the end of the statement, so the program is on disk before the
  // command reads it.
  std::ofstream(prog) << "x; run;\n";
  std::string out;
  runCommand("--json " + json + " " + prog, out);
  EXPECT_EQ(out.find("--json is not available"), std::string::npos) << out;
  std::ifstream in(json);
  ASSERT_TRUE(in.good()) << out;
  std::stringstream s;
  s << in.rdbuf();
  const auto j = e2e::Json::parse(s.str());
  ASSERT_TRUE(j.contains("objects"));
  EXPECT_TRUE(j["objects"].is_array());
  std::filesystem::remove_all(dir);
}

TEST(CliJson, AnUnwritableFileStopsBeforeTheRun) {
  std::string out;
  EXPECT_EQ(runCommand("--json /nonexistent/dir/out.json /dev/null", out), 2);
  EXPECT_NE(out.find("cannot write the JSON file"), std::string::npos) << out;
}

}  // namespace
