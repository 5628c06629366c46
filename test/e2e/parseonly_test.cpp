// tarvelix --parse-only: every statement of a step listed as parsed, with
// the module's own tables (each option by its name and code); syntax errors
// in the log and status 2.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test/support/codenames.h"

namespace {

struct Result {
  int status;
  std::string out;
};

Result runOn(const std::string& program, bool parseOnly = true) {
  char path[] = "/tmp/tvx_parseonly_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {-1, "no temporary file"};
  if (write(fd, program.data(), program.size()) != (ssize_t)program.size()) return {-1, "short write"};
  close(fd);
  const std::string cmd = std::string("TARVELIX_MODULE=") + TVX_MODULE + " " + TVX_BIN + (parseOnly ? " --parse-only " : " ") + path + " 2>&1";
  Result r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (p) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  unlink(path);
  return r;
}

}  // namespace

TEST(ParseOnly, ListsEachStatementWithItsCodeOptionsAndSlots) {
  Result r = runOn(
      "model data=a maxiter=5;\n"
      "  parms b0-b1;\n"
      "  y = b0 + b1 * x;\n"
      "  fit y / ols outest=e;\n"
      "run;\nquit;\n");
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* text :
       {"step MODEL: 4 statements", "1 MODEL (code {kStmtModel}, line 1)", "option InputData ({kOptInputData}, 6, A)",
        "option MaxIter ({kOptMaxIter}, 1, 5)", "option SolveMaxIter ({kOptSolveMaxIter}, 1, 5)", "2 PARMS (code {kStmtParms}, line 2)",
        "slot 1: B0 B1 [class 20]", "tree [{kStAssign} Y (+ B0 (* B1 X))]",
        "4 FIT (code {kStmtFit}, line 4) starts a run", "option Ols ({kOptOls}, 0, 1)", "option OutEst ({kOptOutEst}, 4, E)",
        "option InputData ({kOptInputData}, 6, the current input (1))", "slot 3: Y", "-- quit"}) {
    const std::string line = testcodes::withCodes(text);
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
}

TEST(ParseOnly, SyntaxErrorsAreLoggedWithTheStatementAndStatus2) {
  Result r = runOn("model;\n  y = (a + ;\n  fit y;\n");
  EXPECT_EQ(r.status, 2) << r.out;
  // The error and its statement are one log line, one sentence.
  std::vector<std::string> errors;
  for (size_t at = r.out.find("ERROR: syntax error"); at != std::string::npos;
       at = r.out.find("ERROR: syntax error", at + 1))
    errors.push_back(r.out.substr(at, r.out.find('\n', at) - at));
  ASSERT_EQ(errors.size(), 1u) << r.out;
  EXPECT_EQ(errors[0],
            "ERROR: syntax error at line 2 column 12: expected one of a name, a quoted string, an integer, a number, "
            "a two-level name, a date literal, a time literal, a datetime literal, a missing value, \"(\", \"+\", "
            "\"-\", ... (3 more), found \";\", in the statement: y = (a + ;")
      << r.out;
  EXPECT_NE(r.out.find("1 error(s): the step does not run"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(testcodes::withCodes("3 FIT (code {kStmtFit}, line 3)")), std::string::npos) << r.out;
}

// A misspelt word where a keyword is expected names the nearest expected
// word, in the parsed and the run program alike; a word near none, and a
// token that is not a word, name none.
TEST(ParseOnly, AMisspeltOptionNamesTheNearestExpectedWord) {
  const struct {
    const char* statement;
    const char* nearest;  // null: no nearest word
  } cases[] = {
      {"fit y / ols convrge=1e-6;", "CONVERGE"},
      {"fit y / ols itpirnt;", "ITPRINT"},
      {"fit y / ols maxitre=5;", "MAXITER"},
      {"fit y / ols zqxjwv;", nullptr},
      {"fit y / ols 5;", nullptr},
  };
  for (const auto& c : cases)
    for (const bool parseOnly : {true, false}) {
      SCOPED_TRACE(std::string(c.statement) + (parseOnly ? " --parse-only" : ""));
      const Result r = runOn(std::string("model;\n  parms a b;\n  y = a + b * x;\n  ") + c.statement + "\nquit;\n",
                             parseOnly);
      EXPECT_EQ(r.status, 2) << r.out;
      const size_t error = r.out.find("ERROR: syntax error at line 4");
      ASSERT_NE(error, std::string::npos) << r.out;
      const std::string line = r.out.substr(error, r.out.find('\n', error) - error);
      if (c.nearest)
        EXPECT_NE(line.find(std::string("(the nearest expected word is \"") + c.nearest + "\"), in the statement"),
                  std::string::npos)
            << line;
      else
        EXPECT_EQ(line.find("nearest"), std::string::npos) << line;
    }
}

// Input nested or chained far past any real program is an error with its
// line, parsed or run; never a crash.
TEST(ParseOnly, DeepInputIsAnErrorWithItsLine) {
  auto chain = [](const char* op, int n) {
    std::string s = "a";
    for (int i = 1; i < n; ++i) (s += op) += "b";
    return s;
  };
  const std::string programs[] = {
      "model;\n  y = " + chain(" + ", 50000) + ";\nquit;\n",
      "model;\n  if " + chain(" and ", 200000) + " then y = 1;\nquit;\n",
      "model;\n  test " + chain(" + ", 50000) + " = 0;\nquit;\n",
  };
  for (const std::string& p : programs)
    for (const bool parseOnly : {true, false}) {
      SCOPED_TRACE(p.substr(0, 30) + (parseOnly ? " --parse-only" : ""));
      const Result r = runOn(p, parseOnly);
      EXPECT_EQ(r.status, 2) << r.out.substr(0, 2000);
      EXPECT_NE(r.out.find("ERROR: expression nested more than 1000 operations deep at line 2"), std::string::npos)
          << r.out.substr(0, 2000);
    }
}

// Malformed programs are errors with their line, parsed or run, and the step
// does not run; a byte-order mark before the first step is skipped.
TEST(ParseOnly, MalformedProgramsAreErrorsWithTheirLine) {
  // Only parsed, the open group is found by the parser; run, by the compiler.
  const Result parsed = runOn("model;\n  x = 1;\n  if x then do;\n  y = 1;\n");
  EXPECT_EQ(parsed.status, 2) << parsed.out;
  EXPECT_NE(parsed.out.find("ERROR: the DO group at line 3 has no END before the end of the step"), std::string::npos)
      << parsed.out;
  EXPECT_NE(parsed.out.find("1 error(s): the step does not run"), std::string::npos) << parsed.out;
  const Result run = runOn("model;\n  x = 1;\n  if x then do;\n  y = 1;\n", false);
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find("ERROR: Line 3: The DO or SELECT group has no END."), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("before the end of the step"), std::string::npos) << run.out;
  const struct {
    const char* program;
    const char* message;
  } cases[] = {
      {"model;\n  y = 1;\n  /* never closed\n  z = 2;\nquit;\n",
       "found a comment \"/*\" that is never closed"},
      {"model;\n  y = 1e999999;\nquit;\n", "ERROR: the number 1e999999 at line 2 column 7 is beyond the range of numbers"},
      {"model;\n  abcdefghijklmnopqrstuvwxyz0123456 = 1;\nquit;\n",
       "ERROR: the name ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456 at line 2 column 3 is longer than 32 characters"},
  };
  for (const auto& c : cases)
    for (const bool parseOnly : {true, false}) {
      SCOPED_TRACE(std::string(c.program) + (parseOnly ? " --parse-only" : ""));
      const Result r = runOn(c.program, parseOnly);
      EXPECT_EQ(r.status, 2) << r.out;
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
      if (parseOnly) {
        EXPECT_NE(r.out.find("error(s): the step does not run"), std::string::npos) << r.out;
      }
      else EXPECT_NE(r.out.find("ERROR: The MODEL step was not run because of the errors above."), std::string::npos) << r.out;
    }
  const Result bom = runOn("\xEF\xBB\xBFmodel;\n  y = 1;\nquit;\n");
  EXPECT_EQ(bom.status, 0) << bom.out;
  EXPECT_NE(bom.out.find("step MODEL: 2 statements\n"), std::string::npos) << bom.out;
  // an assignment to FIT is listed as what it is
  const Result fit = runOn("model;\n  fit = 1;\n  fit y;\nquit;\n");
  EXPECT_EQ(fit.status, 0) << fit.out;
  EXPECT_NE(fit.out.find("2 FIT (code 0, line 2)\n"), std::string::npos) << fit.out;
  EXPECT_NE(fit.out.find(testcodes::withCodes("3 FIT (code {kStmtFit}, line 3) starts a run")), std::string::npos) << fit.out;
}

// A program file much longer than one piece of the reading, behind a
// byte-order mark: every statement is read, once, in order, and the log
// gives the size without the mark.
TEST(ParseOnly, ALongProgramIsReadWhole) {
  std::string body = "model;\n";
  for (int i = 1; i <= 7000; ++i)
    body += "  y" + std::to_string(i) + " = " + std::to_string(i) + ";  /* " + std::string((size_t)(i % 97), 'c') + " */\n";
  body += "  last = 1;\nquit;\n";
  ASSERT_GT(body.size(), (size_t)6 << 16);
  const Result r = runOn("\xEF\xBB\xBF" + body);
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 400);
  EXPECT_NE(r.out.find("(" + std::to_string(body.size()) + " bytes)"), std::string::npos) << r.out.substr(0, 400);
  EXPECT_NE(r.out.find("step MODEL: 7002 statements\n"), std::string::npos) << r.out.substr(0, 400);
  EXPECT_NE(r.out.find("7002 LAST (code 0, line 7002)\n"), std::string::npos);
  EXPECT_NE(r.out.find("4000 Y3999 (code 0, line 4000)\n      tree [1 Y3999 3999]\n"), std::string::npos);
}

// What each statement reads is listed as written wherever it stands in a
// long program: quoted strings with a doubled quote, numbers to 15 digits,
// two-level names; and an error far down the text (after the parser has
// walked many lines, and after a statement that looked back) names its own
// line and column.
TEST(ParseOnly, ValuesAndPlacesFarDownALongProgram) {
  std::string body = "model;\n";
  for (int i = 1; i <= 3000; ++i) body += "  y" + std::to_string(i) + " = 0.019726491362883701 * x + -2.5e-3;\n";
  body += "  length s $ 12;\n  s = 'it''s' || \"a \"\"q\"\"\";\n  resid.y1 = 1e-20 + 123456789012.25;\n";
  const Result r = runOn(body + "quit;\n");
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 400);
  for (const char* want : {"3001 Y3000 (code 0, line 3001)\n      tree [1 Y3000 (+ (* 0.0197264913628837 X) (neg 0.0025))]\n",
                           "(|| 'it's' 'a \"q\"')", "tree [1 RESID.Y1 (+ 1e-20 123456789012.25)]"}) {
    const size_t at = r.out.find(want);
    EXPECT_NE(at, std::string::npos) << want << "\n" << r.out.substr(r.out.size() > 1500 ? r.out.size() - 1500 : 0);
  }
  // A syntax error and a refused name near the end, each at its own place.
  const Result bad = runOn(body + "  z = (a + ;\n  abcdefghijklmnopqrstuvwxyz0123456 = 1;\nquit;\n");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find("ERROR: syntax error at line 3005 column 12:"), std::string::npos) << bad.out.substr(0, 2000);
  EXPECT_NE(bad.out.find("ERROR: the name ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456 at line 3006 column 3 is longer than 32 "
                         "characters"),
            std::string::npos)
      << bad.out.substr(0, 2000);
}
