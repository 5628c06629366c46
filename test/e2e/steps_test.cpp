// A procedure step run by the command reaches the module statement by
// statement: the instance is made, the actions go to the module's callback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "test/e2e/run_support.h"

namespace {

using e2e::Result;

// Writes the program to a file, runs the command on it and returns the result. The file name
// depends only on the process id, so calls within one process share it and must run one after the
// other. `options` goes into the shell line unquoted, so the shell splits it into words.
Result runProgram(const std::string& program, const std::string& options = "") {
  const std::string file = "/tmp/tvx_steps_" + std::to_string(::getpid()) + ".tvx";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(file) << program;
  Result r = e2e::shell(std::string("TARVELIX_MODULE=") + TVX_MODULE + " " + TVX_BIN + " " + options + " " + file + " 2>&1");
  std::remove(file.c_str());
  return r;
}

}  // namespace

// The step has no equation for Q, so both statements must be refused; finding both messages shows
// that the first error does not keep the second statement from being checked.
TEST(Steps, ProcedureActionsReachTheModule) {
  const Result r = runProgram("model;\n  errormodel q ~ normal(s2);\n  moment q = (2);\nrun;\nquit;\n");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("ERRORMODEL: Q is not an equation of the model."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("MOMENT: Q is not an equation of the model"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("run context creation is not available"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("statement actions is not available"), std::string::npos) << r.out;
}

// The two runs differ only in the GRAPHICS option, so the message depends on it alone.
TEST(Steps, PlotsNeedGraphicsUnlessTheHostOffersThem) {
  const std::string program = "model plots(only)=residual;\nquit;\n";
  const Result off = runProgram(program);
  EXPECT_NE(off.out.find("The PLOTS= option needs graphics"), std::string::npos) << off.out;
  const Result on = runProgram(program, "--option GRAPHICS=1");
  EXPECT_EQ(on.out.find("The PLOTS= option needs graphics"), std::string::npos) << on.out;
}

TEST(Steps, GeneratedStatementsJoinTheProgram) {
  const std::string dir = "/tmp/tvx_steps_lib_" + std::to_string(::getpid());
  std::system(("mkdir -p " + dir).c_str());
  std::ofstream(dir + "/a.csv") << "x,y\n1,2\n3,4\n";
  const Result r = runProgram(
      "model data=mylib.a;\n  y = a + b*x;\n  errormodel y ~ normal(s2);\n  moment y = lag2(1) (2);\nrun;\nquit;\n",
      "--lib mylib=" + dir);
  // Removed before the checks, which need only the captured output.
  std::system(("rm -rf " + dir).c_str());
  EXPECT_EQ(r.out.find("is not an equation"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("generated statement"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("could not be added"), std::string::npos) << r.out;
  // An uncaught C++ exception typically prints this word on stderr, which runProgram merges into
  // the output.
  EXPECT_EQ(r.out.find("terminate"), std::string::npos) << r.out;
}
