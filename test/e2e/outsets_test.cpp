// The output data sets of a FIT beyond the estimates and OUT= rows,
// through the command: which methods write rows, OUTSN=, OUTV=,
// OUTPARMS=, _NULL_ as an output name, and the warnings of the
// definitions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/json_support.h"
#include "test/e2e/run_support.h"
#include "test/e2e/tempdir_fixture.h"

namespace fs = std::filesystem;

namespace {

using e2e::Csv;
using e2e::readCsv;
using e2e::slurp;

// Fixture for programs that read and write real data sets. Library d is the directory lib under
// root_, so a data set written as d.e is read back as lib/E.csv, with its labels and lengths in
// lib/E.meta.json.
class OutSetsE2E : public e2e::TempDirTest {
 protected:
  // The base SetUp has to come first: the input file goes below root_, and an ofstream creates no
  // directories.
  void SetUp() override {
    TempDirTest::SetUp();
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before any program reads it.
    std::ofstream(root_ / "lib" / "dd.csv") << "x,y,z\n1,2.1,0.5\n2,3.9,1.7\n3,6.2,1.1\n4,7.8,2.9\n5,10.1,2.0\n6,11.7,3.8\n";
  }
  // Each call overwrites p.tvx but leaves lib alone, so a later program in the same test can read
  // what an earlier one wrote.
  e2e::Result run(const std::string& program) {
    std::ofstream(root_ / "p.tvx") << program;
    return e2e::run("", (root_ / "p.tvx").string(), "--lib d=" + (root_ / "lib").string());
  }
  // The name is used as given. Written data sets are looked up in upper case (E.csv for d.e),
  // while the input files the tests create keep their lower case.
  fs::path member(const std::string& name) const { return root_ / "lib" / name; }
};

// The step is left open so that each test can append its own FIT and the closing statements. The
// equations share no parameter, so fitting y alone leaves c and d untouched.
const char* kModel = "model data=d.dd;\n  parms a b c d;\n  y = a + b*x;\n  z = c + d*x*x;\n";

TEST_F(OutSetsE2E, OnlyRequestedMethodsWriteRows) {
  const struct {
    const char* methods;
    std::vector<std::string> types;  // _TYPE_ of the estimates rows
  } cases[] = {
      {"ols", {"OLS"}},
      {"sur", {"SUR"}},  // OLS runs as SUR's first stage only
      {"ols sur", {"OLS", "SUR"}},
      {"itsur", {"ITSUR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.methods);
    const e2e::Result r = run(std::string(kModel) + "  fit y z / " + c.methods +
                              " outest=d.e outs=d.s outsused=d.su outsn=d.sn;\nrun;\nquit;\n");
    ASSERT_EQ(r.status, 0) << r.out;
    // The estimates hold one row per requested method, in the order of the FIT options.
    EXPECT_EQ(readCsv(member("E.csv")).column("_TYPE_"), c.types);
    std::vector<std::string> twice;
    // The matrix data sets have a row for each of the two equations per method, so {OLS, SUR}
    // becomes {OLS, OLS, SUR, SUR}.
    for (const std::string& t : c.types) twice.insert(twice.end(), 2, t);
    for (const char* m : {"S.csv", "SU.csv", "SN.csv"}) EXPECT_EQ(readCsv(member(m)).column("_TYPE_"), twice) << m;
  }
}

TEST_F(OutSetsE2E, OutsnHasTheOutsLayoutAndTheMethodsS) {
  const e2e::Result r = run(std::string(kModel) + "  fit y z / ols sur outs=d.s outsn=d.sn;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const Csv s = readCsv(member("S.csv")), sn = readCsv(member("SN.csv"));
  EXPECT_EQ(sn.head, (std::vector<std::string>{"_NAME_", "_TYPE_", "_NUSED_", "Y", "Z"}));
  EXPECT_EQ(sn.rows, s.rows);
  // Two methods times two equations. The fixed count also keeps the comparison above from passing
  // on two empty data sets.
  ASSERT_EQ(sn.rows.size(), 4u);
  const std::string meta = slurp(member("SN.meta.json"));
  EXPECT_NE(meta.find("\"label\": \"Covariance Matrix of the Residuals\""), std::string::npos) << meta;
}

TEST_F(OutSetsE2E, OutvLayoutFollowsTheLongestName) {
  // Equations of 3 and 5 characters, instruments of at most 4.
  std::ofstream(member("nn.csv")) << "abc,defgh,xx,inst\n1,2,1,3\n2,3,2,1\n3,5,4,4\n4,4,5,2\n5,7,3,6\n6,8,7,5\n";
  const e2e::Result r = run(
      "model data=d.nn;\n  parms a b c d;\n  abc = a + b*xx;\n  defgh = c + d*xx;\n"
      "  fit abc defgh / 2sls outv=d.v;\n  instruments xx inst;\nrun;\nquit;\n");
  ASSERT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  const Csv v = readCsv(member("V.csv"));
  EXPECT_EQ(v.head, (std::vector<std::string>{"_TYPE_", "EQ_ROW", "EQ_COL", "INST_ROW", "INST_COL", "VALUE"}));
  const auto meta = e2e::Json::parse(slurp(member("V.meta.json")));
  EXPECT_EQ(meta["label"], "Covariance of the moment conditions");
  // The four name columns share one length, that of the longest name among equations and
  // instruments together. Here defgh gives 5, even for the instrument columns, whose own names
  // need at most 4.
  const int lengths[] = {8, 5, 5, 5, 5, 8};
  const char* labels[] = {"Estimation type", "Equation name", "Equation name", "Instrument name", "Instrument name",
                          "Covariance value"};
  // The size must match before the loop indexes the array, so a missing column ends the test here.
  ASSERT_EQ(meta["variables"].size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(meta["variables"][i]["length"], lengths[i]) << i;
    EXPECT_EQ(meta["variables"][i]["label"], labels[i]) << i;
  }
}

TEST_F(OutSetsE2E, OutparmsHoldsTheStoredEstimates) {
  // PARMSDATA= gives every parameter a stored estimate; the FIT of y
  // replaces those of a and b; OUTPARMS= writes what the step leaves.
  std::ofstream(member("pd.csv")) << "A,B,C,D\n10,20,30,40\n";
  const e2e::Result r = run(
      "model data=d.dd parmsdata=d.pd outparms=d.op;\n  parms a b c d;\n  y = a + b*x;\n  z = c + d*x*x;\n"
      "  fit y / ols outest=d.e;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const Csv op = readCsv(member("OP.csv")), e = readCsv(member("E.csv"));
  EXPECT_EQ(op.head, (std::vector<std::string>{"A", "B", "C", "D"}));
  ASSERT_EQ(op.rows.size(), 1u);
  // The cells are compared as written, so both data sets must print the estimate with the same
  // digits.
  EXPECT_EQ(op.cell(0, "A"), e.cell(0, "A"));
  EXPECT_EQ(op.cell(0, "B"), e.cell(0, "B"));
  // C and D occur only in the equation of z, which this FIT leaves out, so they keep the values
  // read from PARMSDATA=.
  EXPECT_EQ(op.num(0, "C"), 30);
  EXPECT_EQ(op.num(0, "D"), 40);
  const std::string meta = slurp(member("OP.meta.json"));
  EXPECT_NE(meta.find("\"label\": \"Parameter values\""), std::string::npos) << meta;
}

TEST_F(OutSetsE2E, NullOutputsWriteNothing) {
  // Some entries pair the null name with an option that asks for more output, such as OUTCOV or
  // OUTALL, which must not bring a file back.
  for (const char* option : {"outest=_null_ outcov", "outs=_null_ outsused=_null_ outsn=_null_", "out=_null_ outall",
                             "outv=_null_"}) {
    SCOPED_TRACE(option);
    const e2e::Result r = run(std::string(kModel) + "  fit y z / ols " + option + ";\n  instruments x;\nrun;\nquit;\n");
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    for (const char* kind : {"ERROR", "WARNING", "NOTE"})
      for (const std::string& l : e2e::lines(r.out, kind)) EXPECT_EQ(l.find("_NULL_"), std::string::npos) << l;
    size_t files = 0;
    // Adds 1 for every entry other than the input, so a metadata file left without its data would
    // count too. The directory is shared by all the passes, and the count must still be 0 after
    // the last.
    for (const auto& f : fs::directory_iterator(root_ / "lib")) files += f.path().filename() != "dd.csv";
    EXPECT_EQ(files, 0u);
    // The printed table shows that the fit really ran, so the missing files are not due to a step
    // that stopped early.
    EXPECT_NE(r.out.find("Nonlinear OLS Parameter Estimates"), std::string::npos);
  }
}

TEST_F(OutSetsE2E, DefinitionWarnings) {
  // An OUTVARS variable with no values, and a parameter label longer than
  // 256 characters (cut in the data set).
  const std::string label(300, 'L');
  const e2e::Result r = run(
      "model data=d.dd;\n  parms a b;\n  label b = \"" + label + "\";\n  y = a + b*x;\n  outvars qq;\n"
      "  fit y / ols out=d.o outest=d.e;\nrun;\nquit;\n");
  EXPECT_NE(r.out.find("WARNING: The variable QQ has no values from the data or the program; OUT= data set D.O"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("WARNING: The label of B is longer than 256 characters; the OUTEST= data set D.E keeps"),
            std::string::npos)
      << r.out;
  const auto meta = e2e::Json::parse(slurp(member("E.meta.json")));
  // B is the last parameter and the last variable of the estimates; its label of 300 characters
  // comes back as the first 256.
  EXPECT_EQ(meta["variables"].back()["label"].get<std::string>(), std::string(256, 'L'));
  // Both data sets are still written, the warned variables in them.
  EXPECT_EQ(readCsv(member("O.csv")).cell(0, "QQ"), ".");
  // A variable the data or the program give raises no warning.
  const e2e::Result quiet = run(std::string(kModel) + "  outvars x;\n  fit y / ols out=d.o;\nrun;\nquit;\n");
  EXPECT_EQ(quiet.out.find("WARNING"), std::string::npos) << quiet.out;
}

TEST_F(OutSetsE2E, AFailedStepKeepsEveryEarlierMember) {
  // Recognizable contents that no fit here would produce, so any rewrite of a member shows up as a
  // changed text.
  const std::string before = "_NAME_,A\n\"\",42\n";
  const char* members[] = {"SN.csv", "V.csv", "S.csv"};
  for (const char* m : members) std::ofstream(member(m)) << before;
  std::ofstream(member("one.csv")) << "x,y\n1,2\n";
  // One observation cannot support two parameters, so the step fails with all three outputs
  // already named in its FIT statement.
  const e2e::Result r = run(
      "model data=d.one;\n  parms a b;\n  y = a + b*x;\n"
      "  fit y / ols outsn=d.sn outv=d.v outs=d.s;\n  instruments x;\nrun;\nquit;\n");
  EXPECT_NE(r.out.find("at least 2 are needed"), std::string::npos) << r.out;
  for (const char* m : members) EXPECT_EQ(slurp(member(m)), before) << m;
}

}  // namespace

namespace {

TEST_F(OutSetsE2E, OutvOfGmmHoldsTheMomentCovarianceAndReadsBackAsVdata) {
  // Three instruments for two parameters per equation: the weight matters.
  std::ofstream(member("gg.csv")) << "x,w,y,z\n1,3,2.1,0.5\n2,1,3.9,1.7\n3,4,6.2,1.1\n4,1,7.8,2.9\n5,5,10.1,2.0\n"
                                     "6,9,11.7,3.8\n7,2,14.2,3.1\n8,6,15.8,4.4\n";
  const std::string model = "model data=d.gg;\n  parms a b c d;\n  y = a + b*x;\n  z = c + d*x*x;\n";
  // The INSTRUMENTS statement follows the FIT and still applies to it. With the intercept, x and w
  // there are 3 instruments for each of 2 equations, hence 6 moments and 6 * 7 / 2 = 21 elements.
  const e2e::Result first = run(model + "  fit y z / gmm outv=d.v outest=d.e1;\n  instruments x w;\nrun;\nquit;\n");
  ASSERT_EQ(first.out.find("ERROR"), std::string::npos) << first.out;
  const Csv v = readCsv(member("V.csv"));
  // Six moments: the lower triangle by rows, 21 elements.
  ASSERT_EQ(v.rows.size(), 21u) << first.out;
  EXPECT_EQ(v.cell(0, "_TYPE_"), "GMM");
  // The first element of the triangle lies on the diagonal, so its row and column name the same
  // equation and instrument.
  EXPECT_EQ(v.text(0, "EQ_ROW") + "," + v.text(0, "INST_ROW"), v.text(0, "EQ_COL") + "," + v.text(0, "INST_COL"));
  // Reads V.csv back just as the first run wrote it, so the columns and names of OUTV= have to be
  // ones that VDATA= accepts.
  const e2e::Result second =
      run(model + "  fit y z / gmm vdata=d.v outest=d.e2 details;\n  instruments x w;\nrun;\nquit;\n");
  ASSERT_EQ(second.out.find("ERROR"), std::string::npos) << second.out;
  const Csv e1 = readCsv(member("E1.csv")), e2 = readCsv(member("E2.csv"));
  ASSERT_EQ(e1.rows.size(), 1u);
  ASSERT_EQ(e2.rows.size(), 1u);
  // Another weight gives other estimates: the matrix read is the one used.
  std::ofstream(member("id.csv")) << "_TYPE_,EQ_ROW,EQ_COL,INST_ROW,INST_COL,VALUE\n"
                                     "GMM,Y,Y,\"1\",\"1\",1\nGMM,Y,Y,X,X,1\nGMM,Y,Y,W,W,1\n"
                                     "GMM,Z,Z,\"1\",\"1\",1\nGMM,Z,Z,X,X,1\nGMM,Z,Z,W,W,1\n";
  // The identity matrix is given by its 6 diagonal elements alone; the other 15 of the triangle
  // are left out, and the run must still report no error.
  const e2e::Result third = run(model + "  fit y z / gmm vdata=d.id outest=d.e3;\n  instruments x w;\nrun;\nquit;\n");
  ASSERT_EQ(third.out.find("ERROR"), std::string::npos) << third.out;
  EXPECT_GT(std::fabs(readCsv(member("E3.csv")).num(0, "B") - e1.num(0, "B")), 1e-6);
}

}  // namespace
