// Generated-code submission: line wrapping outside literals on a copy, the
// refusal of lines that cannot be wrapped, settings, write-only calls and
// the run's outcome, against a recording job host.
#include "tarvelix/frame/modsubmit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "host/submit.h"
#include "tarvelix/frame/strquote.h"
#include "test/support/fakehost.h"

namespace {

// What the fake job callbacks saw, and the results they are told to give back: existed, completion
// and writeStatus are set by a test before the call that reads them.
struct JobRecord {
  // The -1 in keptOnClose means that the job has not been closed, since a close stores the keep
  // argument it was given.
  int opens = 0, runs = 0, closes = 0, keptOnClose = -1;
  std::string written;
  // A copy of the written text taken at the moment of the run, so later writes do not change it.
  std::string ranText;
  std::vector<std::string> settings;  // "NAME=value/flag" or "NAME='text'"
  int32_t existed = 0;
  int32_t completion = 0;
  int writeStatus = 0;
};
// The callbacks are plain functions with no state of their own, so they share this record. SetUp
// replaces its contents before each fixture test, while its address, and so kJob, stays the same.
JobRecord g_job;
HostSubmitJob* const kJob = reinterpret_cast<HostSubmitJob*>(&g_job);

HostSubmitJob* jobOpen(const char* ref, int32_t* existed, int32_t* status) {
  EXPECT_STREQ(ref, "CMPSUBM");
  ++g_job.opens;
  *existed = g_job.existed;
  *status = 0;
  return kJob;
}
// The number goes through a stream with default formatting, so 12 with flag 0 is recorded as
// NOBS=12/0.
int jobSetNumber(HostSubmitJob*, const char* name, double v, int32_t flag) {
  std::ostringstream s;
  s << name << "=" << v << "/" << flag;
  g_job.settings.push_back(s.str());
  return 0;
}
int jobSetText(HostSubmitJob*, const char* name, const char* t, int32_t n) {
  g_job.settings.push_back(std::string(name) + "='" + std::string(t, static_cast<size_t>(n)) + "'");
  return 0;
}
int jobWrite(HostSubmitJob*, const char* t, int32_t n) {
  // A planted status is returned before the text is appended, so a failed write leaves the record
  // unchanged.
  if (g_job.writeStatus) return g_job.writeStatus;
  g_job.written.append(t, static_cast<size_t>(n));
  return 0;
}
int jobWriteEnd(HostSubmitJob*) { return 0; }
int jobRun(HostSubmitJob*, int32_t* completion) {
  ++g_job.runs;
  g_job.ranText = g_job.written;
  *completion = g_job.completion;
  return 0;
}
void jobClose(HostSubmitJob*, int32_t keep) {
  ++g_job.closes;
  g_job.keptOnClose = keep;
}

struct SubmitTest : ::testing::Test {
  FakeHost host;
  HostSubmit sub{};
  void SetUp() override {
    g_job = JobRecord{};
    sub.jobOpen = jobOpen;
    sub.jobSetNumber = jobSetNumber;
    sub.jobSetText = jobSetText;
    sub.jobWrite = jobWrite;
    sub.jobWriteEnd = jobWriteEnd;
    sub.jobRun = jobRun;
    sub.jobClose = jobClose;
    host.setSubmit(&sub);
    // The host gives both sizes as text. They come back as the numeric settings LINESIZE=120/0 and
    // PAGESIZE=60/0.
    host.options["LINESIZE"] = "120";
    host.options["PAGESIZE"] = "60";
  }
  // The domain has to match as well, since the same number in another domain is a different
  // message.
  bool hasMessage(int number) const {
    for (const auto& m : host.messages)
      if (m.domain == 167 && m.number == number) return true;
    return false;
  }
};

// getline drops the newline, so the sizes checked by callers are those of the line alone.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// The text with every newline that wrapping put in read back as a blank.
std::string unwrapped(const std::string& s) {
  // This restores the input only if the input had no newline of its own. It also relies on a break
  // replacing one blank with one newline, which keeps the length the same.
  std::string out = s;
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

}  // namespace

TEST(SubmitWrap, LongStatementsBreakAtBlanksOutsideLiterals) {
  // a 600-character statement with blanks and literals that hold blanks
  std::string stmt = "data work._k1; set mlib.kmdata(where=(_Name_ = 'a b c d e f'));";
  while (stmt.size() < 600) stmt += " x" + std::to_string(stmt.size()) + " = 'lit with blanks " + "';";
  std::string out;
  int64_t bad = 0;
  ASSERT_TRUE(modsubmit_wrap(stmt, &out, &bad));
  std::vector<std::string> ls = lines(out);
  // Two full lines and the newline between them hold 256 + 1 + 256 = 513 characters, fewer than
  // the 600 or more written here, so at least three lines are needed.
  ASSERT_GE(ls.size(), 3u);
  for (const std::string& l : ls) {
    EXPECT_LE(l.size(), 256u);
    // every line holds whole literals: an even number of quotes
    EXPECT_EQ(std::count(l.begin(), l.end(), '\'') % 2, 0) << l;
  }
  EXPECT_EQ(unwrapped(out), stmt);
}

TEST(SubmitWrap, BreaksOnlyInTheLineItWraps) {
  // a blank early in the first line must not be where the second breaks
  std::string text = "a b\n" + std::string(200, 'x') + " " + std::string(100, 'y');
  std::string out;
  int64_t bad = 0;
  ASSERT_TRUE(modsubmit_wrap(text, &out, &bad));
  // The second line has 200 + 1 + 100 = 301 characters and breaks at its only blank. The first
  // line is short, so the blank between a and b stays.
  EXPECT_EQ(out, "a b\n" + std::string(200, 'x') + "\n" + std::string(100, 'y'));
}

TEST(SubmitWrap, RefusesLinesThatCannotBreak) {
  struct Case {
    std::string text;
    // The length of the line that could not be broken, not of the whole text. In the second case x
    // = 1; passes and the next line counts 300 + 5 = 305; in the third, two quotes, 300 letters
    // and a blank make 303.
    int64_t length;
  };
  const Case cases[] = {
      {std::string(300, 't'), 300},
      {"x = 1;\n" + std::string(300, 't') + " tail", 305},
      // the only blanks are inside a literal
      {"'" + std::string(150, 'a') + " " + std::string(150, 'b') + "'", 303},
  };
  for (const Case& c : cases) {
    std::string out;
    int64_t bad = 0;
    EXPECT_FALSE(modsubmit_wrap(c.text, &out, &bad));
    EXPECT_EQ(bad, c.length);
  }
}

TEST_F(SubmitTest, TokenThatCannotWrapIsRefusedAndNothingRuns) {
  SubmitContext* ctx = modsubmit_open(nullptr);
  ASSERT_NE(ctx, nullptr);
  std::string token(300, 'k');
  const std::string original = token;
  // A length of -1 takes the text up to its terminator, and the 1 after the context asks for a
  // run. The refusal has to come before anything reaches the job.
  EXPECT_EQ(modsubmit_run(token.c_str(), -1, ctx, 1, 0, nullptr, 0), 1);
  EXPECT_TRUE(hasMessage(2708));
  EXPECT_EQ(token, original);
  EXPECT_TRUE(g_job.written.empty());
  EXPECT_EQ(g_job.runs, 0);
  modsubmit_close(ctx);
  EXPECT_EQ(g_job.closes, 1);
}

TEST_F(SubmitTest, WritesInPiecesThenRunsWithSettings) {
  SubmitContext* ctx = modsubmit_open(nullptr);
  ASSERT_NE(ctx, nullptr);
  std::string first = "data work._k1;" + std::string(20, ' ');
  // The pieces add 10 * 9 + 20 * 10 = 290 characters to the 34 already there. The line of 324 has
  // to be wrapped, which must happen on a copy.
  for (int i = 0; i < 30; ++i) first += " set_" + std::to_string(i) + "=1;";
  const std::string copy = first;
  EXPECT_EQ(modsubmit_run(first.data(), static_cast<int64_t>(first.size()), ctx, 0, 0, nullptr, 0), 0);
  EXPECT_EQ(first, copy);  // the caller's text is never edited
  // State 1 means that text is written but not yet run; the run moves the state to 2.
  EXPECT_EQ(ctx->state, 1);
  EXPECT_EQ(g_job.runs, 0);
  EXPECT_EQ(modsubmit_run("", 0, ctx, 1, 0, nullptr, 0), 0);  // length 0 does nothing
  EXPECT_EQ(g_job.runs, 0);
  std::string name = nrstrquoted("my var", 3);
  // The last member is the kind: 2 passes text, 1 a number with flag 0, 0 a number with flag 4.
  // Kind 9 is unknown, so ODD is reported and left out of the settings.
  SubmitSetting s[] = {{"RESNAME", 0, "_K1", 2}, {"NOBS", 12, nullptr, 1}, {"FLAGGED", 3, nullptr, 0},
                       {"ODD", 0, nullptr, 9}};
  std::string last = "run; /* " + name + " */";
  EXPECT_EQ(modsubmit_run(last.c_str(), -1, ctx, 1, 4, s, -1), 0);
  EXPECT_EQ(ctx->state, 2);
  EXPECT_EQ(g_job.runs, 1);
  // The text of the earlier write-only call must still be part of what runs.
  EXPECT_NE(g_job.ranText.find("set_29=1;"), std::string::npos);
  EXPECT_NE(g_job.ranText.find("'my var'n"), std::string::npos);
  for (const std::string& l : lines(g_job.ranText)) EXPECT_LE(l.size(), 256u);
  // The two sizes come first and the caller's settings follow in their own order.
  const std::vector<std::string> want = {"LINESIZE=120/0", "PAGESIZE=60/0", "RESNAME='_K1'", "NOBS=12/0",
                                         "FLAGGED=3/4"};
  EXPECT_EQ(g_job.settings, want);
  EXPECT_TRUE(hasMessage(2701));  // the setting of an unknown kind
  bool echoed = false;
  for (const auto& l : host.logLines) echoed |= l.find("SUBMITTING: run;") != std::string::npos;
  EXPECT_TRUE(echoed);
  modsubmit_close(ctx);
  EXPECT_EQ(g_job.keptOnClose, 0);
}

TEST_F(SubmitTest, FailuresAreReported) {
  g_job.existed = 1;
  SubmitContext* ctx = modsubmit_open(nullptr);
  ASSERT_NE(ctx, nullptr);
  g_job.completion = -3;
  // The completion code is passed on unchanged, negative values included.
  EXPECT_EQ(modsubmit_run("x=1;", -1, ctx, 1, 0, nullptr, 0), -3);
  EXPECT_TRUE(hasMessage(2711));
  EXPECT_TRUE(hasMessage(2712));
  EXPECT_TRUE(g_job.settings.empty());  // no settings given: neither size passed
  g_job.writeStatus = 77;
  // A failed write returns the writer's own status. The context stays usable after the failed run
  // before it.
  EXPECT_EQ(modsubmit_run("y=1;", -1, ctx, 1, 0, nullptr, 0), 77);
  EXPECT_TRUE(hasMessage(2709));
  modsubmit_close(ctx);
  EXPECT_EQ(g_job.keptOnClose, 1);  // present before: left in place
  // Closing a null context is allowed and does nothing to the test's job.
  modsubmit_close(nullptr);
}

TEST(SubmitNoHost, OpenFailsWithoutTheService) {
  // A host without the submit service: setSubmit is not called, so opening returns null and says
  // why with message 2706.
  FakeHost host;
  EXPECT_EQ(modsubmit_open(nullptr), nullptr);
  bool said = false;
  for (const auto& m : host.messages) said |= m.domain == 167 && m.number == 2706;
  EXPECT_TRUE(said);
}
