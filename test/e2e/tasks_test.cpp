// Whole program files through the command: each run group's new tasks are
// listed and run through the executors, which are not built yet and end the
// step cleanly.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Result {
  int status;
  std::string out;
};

Result runOn(const std::string& program, const std::string& file = "") {
  std::string path = file;
  char tmp[] = "/tmp/tvx_tasks_XXXXXX";
  if (path.empty()) {
    const int fd = mkstemp(tmp);
    if (fd < 0) return {-1, "no temporary file"};
    if (write(fd, program.data(), program.size()) != (ssize_t)program.size()) return {-1, "short write"};
    close(fd);
    path = tmp;
  }
  const std::string cmd = std::string("TARVELIX_MODULE=") + TVX_MODULE + " " + TVX_BIN + " --lib data=" +
                          TVX_DATA_DIR + " " + path + " 2>&1";
  Result r{-1, {}};
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  if (file.empty()) unlink(path.c_str());
  return r;
}

// The lines that begin with `prefix`, in order.
std::vector<std::string> lines(const std::string& out, const std::string& prefix) {
  std::vector<std::string> v;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string l = out.substr(at, end - at);
    if (l.rfind(prefix, 0) == 0) v.push_back(l);
    at = end + 1;
  }
  return v;
}

}  // namespace

TEST(Tasks, TwoStepsAndTwoRunGroupsRunOnlyTheirNewTasks) {
  Result r = runOn(
      "model data=data.klein;\n"
      "  parms a b;\n"
      "  consump = a + b * gnp;\n"
      "  fit consump;\n"
      "run;\n"
      "quit;\n"
      "model data=data.klein;\n"
      "  parms a b c;\n"
      "  consump = a + b * gnp;\n"
      "  invest = c * gnp;\n"
      "  fit consump invest / ols;\n"
      "run;\n"
      "  solve consump invest / simulate;\n"
      "  fit invest;\n"
      "run;\n"
      "quit;\n");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(lines(r.out, "NOTE: Run group"),
            (std::vector<std::string>{"NOTE: Run group 1 has 1 new task: FIT of CONSUMP.",
                                      "NOTE: Run group 1 has 1 new task: FIT of CONSUMP INVEST.",
                                      "NOTE: Run group 2 has 2 new tasks: SOLVE of CONSUMP INVEST; FIT of INVEST."}))
      << r.out;
  // Each group stops at its first executor, cleanly.
  EXPECT_EQ(lines(r.out, "ERROR:"), (std::vector<std::string>{"ERROR: FIT is not available yet in this build of tarvelix.",
                                                              "ERROR: FIT is not available yet in this build of tarvelix.",
                                                              "ERROR: SOLVE is not available yet in this build of tarvelix."}))
      << r.out;
  EXPECT_EQ(r.out.find("abort"), std::string::npos) << r.out;
}

TEST(Tasks, StatementErrorsStopTheGroupBeforeItsTasks) {
  Result r = runOn(
      "model data=data.klein;\n"
      "  parms a b;\n"
      "  consump = a + b * gnp;\n"
      "  weight gnp;\n"
      "  fit consump;\n"
      "run;\n"
      "  fit consump;\n"
      "  weight gnp;\n"
      "run;\n"
      "quit;\n");
  EXPECT_EQ(r.status, 2) << r.out;
  // WEIGHT before any FIT: the first group runs nothing; the second group
  // starts afresh and its FIT is weighted.
  EXPECT_EQ(lines(r.out, "ERROR:").size(), 2u) << r.out;
  EXPECT_NE(r.out.find("WEIGHT statement must follow a FIT"), std::string::npos) << r.out;
  EXPECT_EQ(lines(r.out, "NOTE: Run group"),
            (std::vector<std::string>{"NOTE: Run group 2 has 1 new task: FIT of CONSUMP."}))
      << r.out;
}

TEST(Tasks, EveryExampleRunsAsFarAsTheSystemGoes) {
  const char* examples[] = {"klein/fit3sls.tvx", "klein/simulate.tvx", "kmenta/supply_demand.tvx",
                            "nonlinear/longley_power.tvx"};
  for (const char* e : examples) {
    Result r = runOn("", std::string(TVX_SOURCE_DIR) + "/examples/" + e);
    EXPECT_EQ(r.status, 2) << e << "\n" << r.out;
    EXPECT_EQ(lines(r.out, "NOTE: Run group 1 has").size(), 1u) << e << "\n" << r.out;
    // The only error is the executor's.
    const auto errors = lines(r.out, "ERROR:");
    ASSERT_EQ(errors.size(), 1u) << e << "\n" << r.out;
    EXPECT_NE(errors[0].find("is not available yet"), std::string::npos) << e << "\n" << r.out;
  }
}
