// MODEL= brings back what a model was fitted with: its fit options, its
// interval, its FIT equations and its ID and OUTVARS variables stand as the
// step's defaults, under what the step's own statements give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "csv_support.h"
#include "json_tables.h"
#include "run_support.h"
#include "klein_store.h"
#include "tempdir_fixture.h"

namespace {

namespace fs = std::filesystem;

class ModelRestoreE2E : public e2e::KleinStoreTest {
 protected:
  e2e::Result run(const std::string& program) { return runStored(program, "", 120); }
  std::string read(const fs::path& p) { return e2e::slurp(p); }
  // The rows of one model (key cut off), Sequence blanked, of the given
  // record types.
  std::vector<std::string> rows(const std::string& key, const std::vector<std::string>& types) {
    std::vector<std::string> out;
    std::string row;
    bool quoted = false;
    for (char c : read(root_ / "mlib" / "KSTORE.csv")) {
      if (c == '"') quoted = !quoted;
      if (c == '\n' && !quoted) {
        if (row.rfind(key + ",", 0) == 0) {
          const std::string rest = std::regex_replace(row.substr(key.size()), std::regex("^(,[^,]*),[0-9]+,"), "$1,#,");
          for (const std::string& t : types)
            if (rest.find("," + t + ",") != std::string::npos) out.push_back(rest);
        }
        row.clear();
      } else {
        row += c;
      }
    }
    return out;
  }
  // Klein's consumption and investment equations by 2SLS with options of
  // every kind the FitOptions record keeps.
  void storeK1() {
    const e2e::Result r = run(
        "model data=data.klein;\n"
        "   parms a0-a3 b0-b3;\n"
        "   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
        "   invest  = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n"
        "   instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
        "   id year;\n"
        "   outvars trend;\n"
        "   fit consump invest / 2sls converge=1e-7 maxiter=40 covb dw vardef=n interval=year\n"
        "       outcat=(mlib.kstore modname=k1);\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.out;
  }
};

// A bare FIT on the loaded model fits what the stored model fitted, the way
// it was fitted, and a store of it keeps every option record as it was.
TEST_F(ModelRestoreE2E, BareFitRunsAsStoredAndStoresTheSameOptions) {
  storeK1();
  const e2e::Result r = run("model data=data.klein model=mlib.kstore.k1;\n   fit / out=work.o;\nrun;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  // The stored FIT equations and method.
  EXPECT_EQ(e2e::countOf(r.out, "FIT of CONSUMP INVEST"), 1) << r.out.substr(0, 3000);
  EXPECT_GE(e2e::countOf(r.out, "Nonlinear 2SLS Parameter Estimates"), 1) << r.out.substr(0, 3000);
  EXPECT_EQ(e2e::countOf(r.out, "Nonlinear OLS Parameter Estimates"), 0);
  // The stored print requests: the covariance of the estimates and the
  // Durbin-Watson statistic.
  EXPECT_GE(e2e::countOf(r.out, "Covariance of the 2SLS estimates"), 1) << r.out.substr(0, 4000);
  EXPECT_GE(e2e::countOf(r.out, "Durbin"), 1);
  // The stored ID and OUTVARS variables are written with the residuals.
  const std::string o = read(root_ / "work" / "O.csv");
  const std::string header = o.substr(0, o.find('\n'));
  EXPECT_NE(header.find("YEAR"), std::string::npos) << header;
  EXPECT_NE(header.find("TREND"), std::string::npos) << header;
  // Stored again, the records of the options, the interval and the lists
  // are those of the first store.
  ASSERT_EQ(run("model data=data.klein model=mlib.kstore.k1;\n   fit / outcat=(mlib.kstore modname=k2);\nrun;\n").status,
            0);
  const std::vector<std::string> types{"FitOptions", "Interval", "IdVars", "OutVars", "FitEqs", "Instrument"};
  const std::vector<std::string> k1 = rows("M.K1", types), k2 = rows("M.K2", types);
  ASSERT_EQ(k1.size(), 6u) << read(root_ / "mlib" / "KSTORE.csv").substr(0, 4000);
  EXPECT_EQ(k2, k1);
}

// What the step gives stands over what the model brings: the FIT
// statement's equations, its own options, and a procedure statement's.
TEST_F(ModelRestoreE2E, StepOptionsStandOverStoredOnes) {
  storeK1();
  const e2e::Result r =
      run("model data=data.klein model=mlib.kstore.k1;\n"
          "   fit consump / nocovb outcat=(mlib.kstore modname=k3);\nrun;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(e2e::countOf(r.out, "FIT of CONSUMP."), 1) << r.out.substr(0, 3000);
  EXPECT_EQ(e2e::countOf(r.out, "Covariance of the 2SLS estimates"), 0) << r.out.substr(0, 4000);
  // The stored method requests join the statement's (none here): 2SLS.
  EXPECT_GE(e2e::countOf(r.out, "Nonlinear 2SLS Parameter Estimates"), 1);
  // The interval the FIT statement gives replaces the stored one.
  const e2e::Result q =
      run("model data=data.klein model=mlib.kstore.k1;\n"
          "   fit / interval=qtr outcat=(mlib.kstore modname=k4);\nrun;\n");
  ASSERT_EQ(q.status, 0) << q.out;
  const std::vector<std::string> iv = rows("M.K4", {"Interval"});
  ASSERT_EQ(iv.size(), 1u);
  EXPECT_NE(iv[0].find("QTR"), std::string::npos) << iv[0];
  EXPECT_EQ(iv[0].find("YEAR"), std::string::npos) << iv[0];
}

const std::string& kKlein = e2e::kKleinEquations;

// The ERRORMODEL statements come back with the model: a refit fits by the
// likelihood of the stored t errors (not by normal FIML) and lands where
// the first fit did, and a store of the loaded model keeps the record.
TEST_F(ModelRestoreE2E, ErrorModelsComeBack) {
  const e2e::Result first = run(std::string("model data=data.klein;\n") + kKlein +
                                "   errormodel consump invest privWage ~ t(s1, s2, s3, 5);\n"
                                "   parms s1 1 s2 1 s3 1;\n"
                                "   fit consump invest privWage / fiml converge=1e-10 "
                                "outcat=(mlib.kstore modname=k3);\nrun;\n");
  ASSERT_EQ(first.status, 0) << first.out;
  const e2e::Result again = run(
      "model data=data.klein model=mlib.kstore.k3;\n"
      "   fit consump invest privWage / fiml outcat=(mlib.kstore modname=k4);\nrun;\n");
  ASSERT_EQ(again.status, 0) << again.out;
  const auto a = e2e::estimates(first.json, "Liklhood"), b = e2e::estimates(again.json, "Liklhood");
  ASSERT_EQ(a.size(), 15u) << first.out.substr(0, 3000);
  ASSERT_EQ(b.size(), a.size()) << again.out.substr(0, 3000);
  EXPECT_TRUE(e2e::estimates(again.json, "FIML").empty());
  for (const auto& [name, e] : a) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(b.count(name));
    EXPECT_NEAR(b.at(name).est, e.est, 1e-6 * std::max(1.0, std::fabs(e.est)));
  }
  const std::vector<std::string> k3 = rows("M.K3", {"ErrorModel"}), k4 = rows("M.K4", {"ErrorModel"});
  ASSERT_EQ(k3.size(), 1u);
  EXPECT_NE(k3[0].find("<![CDATA[S1]]>"), std::string::npos) << k3[0];
  EXPECT_EQ(k4, k3);
}

// SOLVE with RANDOM= on a loaded model and no SDATA= draws its errors with
// the S matrix stored with the model: the same draws as the original
// program given that matrix through SDATA=.
TEST_F(ModelRestoreE2E, RandomSolveDrawsWithStoredS) {
  ASSERT_EQ(run(std::string("model data=data.klein;\n") + kKlein +
                "   instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
                "   fit consump invest privWage / 3sls outs=work.s outest=work.e "
                "outcat=(mlib.kstore modname=k3);\nrun;\n")
                .status,
            0);
  const std::string solve = "   range year = 1921 to 1941;\n   solve consump invest privWage / random=3 seed=5 ";
  const e2e::Result orig = run(std::string("model data=data.klein;\n") + kKlein + solve +
                               "sdata=work.s estdata=work.e out=work.a;\nrun;\n");
  ASSERT_EQ(orig.status, 0) << orig.out;
  const e2e::Result loaded = run("model data=data.klein model=mlib.kstore.k3;\n" + solve + "out=work.b;\nrun;\n");
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  EXPECT_EQ(e2e::countOf(loaded.out, "NOTE: The random errors of CONSUMP INVEST PRIVWAGE are drawn with the S matrix "
                              "stored with the model K3 (no SDATA= is given)."),
            1)
      << loaded.out.substr(0, 3000);
  const std::string a = read(root_ / "work" / "A.csv"), b = read(root_ / "work" / "B.csv");
  ASSERT_GT(std::count(a.begin(), a.end(), '\n'), 60);
  EXPECT_EQ(b, a);
  // The program alone has nothing random to draw.
  const e2e::Result plain =
      run(std::string("model data=data.klein;\n") + kKlein + solve + "estdata=work.e out=work.c;\nrun;\n");
  EXPECT_EQ(plain.status, 2) << plain.out.substr(0, 3000);
  EXPECT_EQ(e2e::countOf(plain.out, "but nothing is random"), 1) << plain.out.substr(0, 3000);
}

// A label over two lines, with quotes and markup characters, comes back
// byte for byte, and a loaded model stored again without a label of its
// own keeps it.
TEST_F(ModelRestoreE2E, TwoLineLabelComesBack) {
  const std::string label = "first line\nsecond \"line\" <&> ]]>";
  ASSERT_EQ(run("model data=data.klein;\n   parms a0-a3;\n"
                "   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
                "   fit consump / ols outcat=(mlib.kstore modname=k1 modlabel='" +
                label + "');\nrun;\n")
                .status,
            0);
  const e2e::Result r = run(
      "model data=data.klein model=mlib.kstore.k1;\n   fit consump / ols outcat=(mlib.kstore modname=k2);\nrun;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> k1 = rows("M.K1", {"ModelHeader"}), k2 = rows("M.K2", {"ModelHeader"});
  ASSERT_EQ(k1.size(), 1u);
  EXPECT_NE(k1[0].find("first line\nsecond \"\"line\"\" <&> ]]]]><![CDATA[>"), std::string::npos) << k1[0];
  EXPECT_EQ(k2, k1);
}

// Options of a stored model that this system would never write are
// refused with the model, never applied: a method letter, a VARDEF= and an
// iteration limit out of range.
TEST_F(ModelRestoreE2E, DamagedOptionsRefuseTheModel) {
  storeK1();
  const std::string desc = read(root_ / "mlib" / "KSTORE.csv");
  struct Case {
    const char* from;
    const char* to;
    const char* says;
  } cases[] = {
      {"<S n=\"\"Method\"\"><![CDATA[G]]>", "<S n=\"\"Method\"\"><![CDATA[Z]]>", "Method letter 'Z'"},
      {"<S n=\"\"VarDef\"\"><![CDATA[N]]>", "<S n=\"\"VarDef\"\"><![CDATA[X;]]>", "VarDef 'X;'"},
      {"<N n=\"\"MaxIter\"\">40</N>", "<N n=\"\"MaxIter\"\">99999</N>", "MaxIter of 99999"},
      {"<N n=\"\"Converge\"\">1e-07</N>", "<S n=\"\"Converge\"\">x</S>", "Converge that is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    std::string bad = desc;
    const size_t at = bad.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    bad.replace(at, std::strlen(c.from), c.to);
    std::ofstream(root_ / "mlib" / "KSTORE.csv", std::ios::binary) << bad;
    const e2e::Result r = run("model data=data.klein model=mlib.kstore.k1;\n   fit;\nrun;\n");
    EXPECT_EQ(r.status, 2) << r.out.substr(0, 3000);
    EXPECT_EQ(e2e::countOf(r.out, "ERROR: The model K1 was not loaded"), 1) << r.out.substr(0, 3000);
    EXPECT_NE(r.out.find("FitOptions at Sequence"), std::string::npos) << r.out.substr(0, 3000);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out.substr(0, 3000);
    EXPECT_EQ(e2e::countOf(r.out, "Parameter Estimates"), 0);
  }
}

}  // namespace
