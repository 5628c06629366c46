// Slips a new user makes, said where they happen: a data set read in the
// run group whose FIT writes it, and a misspelt column that became a
// parameter.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "test/e2e/run_support.h"
#include "test/e2e/tempdir_fixture.h"

namespace {

class UserSlipsE2E : public e2e::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::ofstream(root_ / "lib" / "dd.csv")
        << "x,y,z\n1,2.1,0.5\n2,3.9,1.7\n3,6.2,1.1\n4,7.8,2.9\n5,10.1,2.0\n6,11.7,3.8\n7,14.2,3.1\n8,15.9,4.4\n";
  }
  e2e::Result run(const std::string& program) {
    std::ofstream(root_ / "p.tvx") << program;
    return e2e::run("", (root_ / "p.tvx").string(), "--lib d=" + (root_ / "lib").string());
  }
  static bool has(const e2e::Result& r, const std::string& text) { return r.out.find(text) != std::string::npos; }
};

const std::string kModel = "model data=d.dd;\n  parms a 1 b 1 c 1 d 1;\n  y = a + b*x;\n  z = c + d*x;\n";

// The data sets of a run group are opened while it is read: an input that
// an earlier statement of the same group writes is said to be written too
// late, with the statement to move; after RUN; the same read works, and a
// data set nothing writes is still "does not exist".
TEST_F(UserSlipsE2E, AnInputWrittenInTheSameRunGroupSaysToMoveTheStatementAfterRun) {
  const std::string tooLate = "does not exist yet: an earlier statement of this run group writes it";
  const struct {
    const char* name;
    std::string program;
    const char* said;  // the ERROR's data set and statement, or null: the step runs
  } cases[] = {
      {"solve after fit", kModel + "  fit y z / outs=s;\n  solve y z / sdata=s random=3 seed=7 out=o;\nrun;\n",
       "Data set WORK.S " },
      {"library named", kModel + "  fit y z / outs=d.s;\n  solve y z / sdata=d.s random=3 seed=7 out=o;\nrun;\n",
       "Data set D.S "},
      {"fit reads outest", kModel + "  fit y z / outest=e;\n  fit y z / estdata=e;\nrun;\n", "Data set WORK.E "},
      {"after run", kModel + "  fit y z / outs=s;\nrun;\n  solve y z / sdata=s random=3 seed=7 out=o;\nrun;\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Result r = run(c.program);
    if (!c.said) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_FALSE(has(r, "does not exist")) << r.out;
      continue;
    }
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, std::string("ERROR: ") + c.said + tooLate)) << r.out;
    const std::string stmt = c.program.find("solve") != std::string::npos ? "SOLVE" : "FIT";
    EXPECT_TRUE(has(r, "opened when the group is read, before any of its statements runs. Put the " + stmt +
                           " after RUN;"))
        << r.out;
    // One ERROR for the data set, not the plain one beside it.
    EXPECT_FALSE(has(r, std::string(c.said) + "does not exist.")) << r.out;
    EXPECT_TRUE(has(r, "The MODEL step was not run because of the errors above.")) << r.out;
  }
}

// A data set no earlier statement of the group writes keeps the plain
// message: one never written, another name, one written only by a later
// statement.
TEST_F(UserSlipsE2E, AMissingDataSetNothingInTheGroupWritesKeepsThePlainError) {
  const struct {
    const char* name;
    std::string program;
  } cases[] = {
      {"never written", kModel + "  fit y z / outs=s;\n  solve y z / sdata=nosuch random=3 seed=7;\nrun;\n"},
      {"other name", kModel + "  fit y z / outs=s1;\n  solve y z / sdata=s2 random=3 seed=7;\nrun;\n"},
      {"read before the group writes it", kModel + "  solve y z / sdata=s random=3 seed=7;\n  fit y z / outs=s;\nrun;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Result r = run(c.program);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, " does not exist.")) << r.out;
    EXPECT_FALSE(has(r, "does not exist yet")) << r.out;
  }
}

// The set-up names the parameters that start from the default because
// nothing gave them a start value: a misspelt column (XX for X) shows
// there; a value on PARMS or a START= value keeps a parameter out, NOPRINT
// the whole NOTE.
TEST_F(UserSlipsE2E, TheParametersThatTookTheDefaultStartAreNamedInOneNote) {
  const std::string note = "NOTE: Parameters with no start value, which start from 0.0001: ";
  const struct {
    const char* name;
    std::string program;
    const char* listed;  // the names the NOTE lists, or null: no NOTE
  } cases[] = {
      {"misspelt column", "model data=d.dd;\n  parms a 1 b 1;\n  y = a + b*xx;\n  fit y;\nrun;\n", "XX."},
      {"declared without values", "model data=d.dd;\n  parms a b;\n  y = a + b*x;\n  fit y;\nrun;\n", "A B."},
      {"some with values", "model data=d.dd;\n  parms a 1 b;\n  y = a + b*x + c*z;\n  fit y;\nrun;\n", "B C."},
      {"every value given", "model data=d.dd;\n  parms a 1 b 2;\n  y = a + b*x;\n  fit y;\nrun;\n", nullptr},
      {"start= value", "model data=d.dd;\n  parms a 1 b;\n  y = a + b*x;\n  fit y start=(b 2);\nrun;\n", nullptr},
      {"noprint", "model data=d.dd;\n  parms a b;\n  y = a + b*xx;\n  fit y / noprint;\nrun;\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Result r = run(c.program);
    // The fit runs (a misspelt column's parameter may draw a WARNING).
    EXPECT_LE(r.status, 1) << r.out;
    EXPECT_FALSE(has(r, "ERROR")) << r.out;
    if (!c.listed) {
      EXPECT_FALSE(has(r, "Parameters with no start value")) << r.out;
      continue;
    }
    EXPECT_TRUE(has(r, note + c.listed)) << r.out;
    EXPECT_TRUE(has(r, "a misspelt column name shows in this list.")) << r.out;
  }
}

}  // namespace
