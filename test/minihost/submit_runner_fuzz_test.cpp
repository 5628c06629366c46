// Randomized code for the runner of generated code: nothing may crash or
// hang, every run ends with 0 or -1, and a run that fails leaves every
// member as it was. CI runs a couple of seconds; TVX_FUZZ_SECONDS runs
// longer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "minihost/submit/runner.h"
#include "tables_fixture.h"

namespace {

// Feeds randomly damaged step code to runCode for a set time and checks how each run ends. A round
// picks a seed program, has mutate edit it, runs it with fixed settings, and then either compares
// the companion member DATA.C with its first text or writes it back. Each round therefore starts
// from the same companion rows.
const char* kSeeds[] = {
    "transpose data=data.c out=work._a by=_Index_ id=_VarId_ value=_Value_;\n"
    "  where _Key_ = &KEY and _Type_ in ('RESID' 'ID');\n  columns 'YEAR'n Y;\nrun;\n",
    "data work.o (keep=_Key_ t y) (drop=t);\n set data.c data.c;\n where _Type_ = 'RESID';\n length t $ 3;\n"
    " retain y;\n t = &KEY; byname _VarId_ _Value_;\n output; output;\nrun;\n",
    "append base=work.b data=data.c;\nrun;\nappend base=work.b data=work.b;\nrun;\n",
};

// Mixes words of the step language with broken fragments, such as an unclosed quote, an empty name
// literal and a library the fixture does not assign.
const char* kPieces[] = {
    "data", "set", "where", "and", "in", "length", "retain", "byname", "output", "run", "transpose", "append",
    "columns", "keep=", "drop=", "data=", "out=", "by=", "id=", "value=", "base=", ";", "=", "(", ")", ".", "$",
    ",", "&KEY", "&NOTES", "&", "'x'", "'it''s'", "\"q\"", "'a b'n", "'Y'n", "''n", "1", "-2.5", "1e308", "8",
    "32767", "0", "_Key_", "_Index_", "_VarId_", "_Value_", "_Type_", "Y", "data.c", "work.o", "nolib.x",
    "data.", "work._a", "'", "\"", "%", "\n", " ", "\x01", "\xff", "..", "/", "a.b.c",
};

std::string mutate(std::string s, std::mt19937& rng) {
  const int edits = 1 + (int)(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    // The position may equal the length, so an insertion can land at the very end; erasing and
    // overwriting skip that position.
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0: s.insert(at, kPieces[rng() % (sizeof kPieces / sizeof *kPieces)]); break;
      case 1:
        if (!s.empty() && at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      case 2:
        if (!s.empty() && at < s.size()) s[at] = (char)(rng() % 256);
        break;
      default: {
        const size_t from = s.empty() ? 0 : rng() % s.size();
        // Repeats a stretch of at most 39 characters of the text itself; substr cuts it short at
        // the end.
        s.insert(at, s.substr(from, rng() % 40));
      }
    }
  }
  return s;
}

class RunnerFuzz : public tvxtest::TablesTest {};

TEST_F(RunnerFuzz, RandomCodeEndsCleanly) {
  const std::string companion =
      "_Key_,_Index_,_VarId_,_Type_,_Value_\nM.A,0,Y,RESID,1\nM.A,0,YEAR,ID,1920\nM.A,1,Y,RESID,2\n";
  tvxtest::spit(dir("data") / "C.csv", companion);
  minihost::coderun::Settings settings;
  settings["KEY"].isText = true;
  settings["KEY"].text = "M.A";
  settings["NOTES"].number = 0;
  const char* env = std::getenv("TVX_FUZZ_SECONDS");
  // A value that is not a number gives 0 seconds, and the loop then stops after its minimum of 50
  // runs.
  const double seconds = env ? std::atof(env) : 2.0;
  // The fixed seed repeats the same sequence of programs; the clock decides only how far a run
  // gets.
  std::mt19937 rng(20261215);
  const auto start = std::chrono::steady_clock::now();
  int runs = 0, failed = 0;
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds || runs < 50) {
    const std::string code = mutate(kSeeds[rng() % (sizeof kSeeds / sizeof *kSeeds)], rng);
    const int rc = minihost::coderun::runCode(code, settings);
    ASSERT_TRUE(rc == 0 || rc == -1) << code;
    if (rc != 0) {
      ++failed;
      // Only a refused run is compared, since a successful append may rightly change this member.
      ASSERT_EQ(tvxtest::slurp(dir("data") / "C.csv"), companion) << code;
    } else {
      tvxtest::spit(dir("data") / "C.csv", companion);  // a run may append to it
    }
    ++runs;
    // The log grows with every refusal: start each round afresh.
    if (runs % 64 == 0) {
      std::fflush(nullptr);
      minihost::resetCounters();
    }
  }
  EXPECT_GT(runs, 10);
  EXPECT_GT(failed, 0);
}

}  // namespace
