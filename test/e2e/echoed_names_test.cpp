// Names and texts of the user's as the log shows them: one message is one
// line whatever the text holds, a long text is cut with its full length,
// and one length rule holds for a name wherever it stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/e2e/run_support.h"

namespace {

// Makes one single-quoted POSIX shell word of s. Nothing is special between single quotes except
// the quote itself, so each one closes the word, adds an escaped quote and reopens it: a'b becomes
// 'a'\''b'. Line breaks and control bytes pass through unchanged.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Every line of the run's output.
std::vector<std::string> allLines(const std::string& out) { return e2e::lines(out, ""); }

}  // namespace

TEST(EchoedText, ControlCharactersInAModelNameCannotForgeALogLine) {
  const struct {
    std::string name;
    std::string shown;  // how the name appears in the one error line
  } cases[] = {
      {"WORK.A\nERROR: fake.M", "WORK.A\\nERROR: fake.M"},
      {"WORK.A\rNOTE: fake", "WORK.A\\rNOTE: fake"},
      {std::string("WORK.A\tB\x1b[2J\x7f"), "WORK.A\\tB\\x1B[2J\\x7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const e2e::Result r = e2e::run("", "", "--describe-model " + quoted(c.name));
    EXPECT_EQ(r.status, 2) << r.out;
    const std::vector<std::string> errors = e2e::lines(r.out, "ERROR:");
    // An unescaped line break in the first name would make a second line starting with ERROR:, so
    // the count must be exactly one. The assertion also guards errors[0] below.
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_EQ(errors[0].rfind("ERROR: No summary of the stored model " + c.shown + ": ", 0), 0u) << errors[0];
    for (const std::string& l : allLines(r.out)) {
      // rfind with position 0 matches only at the start of the line, so the escaped text may still
      // stand inside the one error line.
      EXPECT_NE(l.rfind("ERROR: fake", 0), 0u) << l;
      EXPECT_NE(l.rfind("NOTE: fake", 0), 0u) << l;
      // The cast keeps bytes from 0x80 up from comparing as negative, and so as control
      // characters, where char is signed.
      for (const char ch : l) EXPECT_FALSE((unsigned char)ch < 0x20 || ch == 0x7f) << l;
    }
  }
}

TEST(EchoedText, ALongNameIsCutWithItsFullLength) {
  for (const size_t length : {size_t(200), size_t(5000), size_t(100000)}) {
    SCOPED_TRACE(length);
    // WORK. and .M take 7 characters, so the whole name has exactly the given length: 200 means
    // 193 letters A.
    const std::string name = "WORK." + std::string(length - 7, 'A') + ".M";
    const e2e::Result r = e2e::run("", "", "--describe-model " + name);
    EXPECT_EQ(r.status, 2) << r.out.substr(0, 2000);
    const std::vector<std::string> errors = e2e::lines(r.out, "ERROR:");
    ASSERT_EQ(errors.size(), 1u) << r.out.substr(0, 2000);
    // One bound serves all three lengths, so the message cannot grow with the name.
    EXPECT_LT(errors[0].size(), 400u) << errors[0].substr(0, 2000);
    // The name as given, once, cut after 64 characters.
    EXPECT_NE(errors[0].find("model " + name.substr(0, 64) + "... (" + std::to_string(length) + " characters)"),
              std::string::npos)
        << errors[0].substr(0, 2000);
  }
}

TEST(EchoedText, ANameHasAtMost32CharactersInEveryStatement) {
  // The two names lie on either side of the limit: 32 characters pass, 33 are refused.
  const std::string n32(32, 'Q'), n33(33, 'P');
  const std::string head = "model data=data.klein;\n";
  const struct {
    const char* what;
    std::string body;
    int line, column;  // of the 33-character name; 0 when every name is short enough
  } cases[] = {
      {"PARMS", "   parms " + n33 + " 1 a b;\n   consump = a + b * gnp;\n   fit consump;\n", 2, 10},
      {"PARMS, 32 characters", "   parms " + n32 + " 1 a b;\n   consump = a + b * gnp;\n   fit consump;\n", 0, 0},
      {"PARMS second name", "   parms a 1 " + n33 + " 2;\n   consump = a * gnp;\n   fit consump;\n", 2, 14},
      {"ENDOGENOUS", "   endogenous " + n33 + ";\n   parms a b;\n   consump = a + b * gnp;\n   fit consump;\n", 2, 15},
      {"EXOGENOUS", "   exogenous " + n33 + ";\n   parms a b;\n   consump = a + b * gnp;\n   fit consump;\n", 2, 14},
      {"ID", "   parms a b;\n   id " + n33 + ";\n   consump = a + b * gnp;\n   fit consump;\n", 3, 7},
      {"FIT list", "   parms a b;\n   consump = a + b * gnp;\n   fit " + n33 + ";\n", 4, 8},
      {"expression", "   parms a b;\n   consump = a + b * " + n33 + ";\n   fit consump;\n", 3, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::Result r = e2e::run(head + c.body + "run;\nquit;\n");
    const std::vector<std::string> errors = e2e::lines(r.out, "ERROR:");
    if (c.line == 0) {
      EXPECT_TRUE(errors.empty()) << r.out;
      continue;
    }
    ASSERT_FALSE(errors.empty()) << r.out;
    // Only the first error is compared; others may follow it.
    EXPECT_EQ(errors[0], "ERROR: the name " + n33 + " at line " + std::to_string(c.line) + " column " +
                             std::to_string(c.column) + " is longer than 32 characters")
        << r.out;
    EXPECT_EQ(r.status, 2) << r.out;
    // The refused name must also keep the step from printing a fit.
    EXPECT_EQ(r.out.find("Parameter Estimates"), std::string::npos) << r.out;
  }
}
