// What a store commits, a load takes: a store runs the load's own checks
// over the model it is about to put in place (both forms), so that every
// statement, label and operand a reader refuses is refused at the store,
// with one ERROR naming the model, and the model stored before stays; and
// the shapes a load took wrongly before (an error model's operand that is
// an equation's variance, an OLS fit with an error model, a hand-edited
// DISCRETE error model of two equations, a catalog statement without its
// text) either load as the fit was or are refused by name; two
// description data sets of one name stem keep a companion each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "csv_support.h"
#include "json_tables.h"
#include "klein_store.h"
#include "run_support.h"
#include "test/e2e/json_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kConsump =
    "model data=data.klein;\n   parms a0-a3;\n   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n";

// A quoted string of the statement language.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    q += c;
    if (c == '\'') q += '\'';
  }
  return q + "'";
}

std::string repeated(const std::string& piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

class StoredCommitCheckE2E : public e2e::KleinStoreTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // A load of MLIB.S.<model> into a FIT takes the model (no ERROR; a
  // WARNING of the fit's own may stand), and its summary reads it.
  void expectLoads(const std::string& storage, const std::string& model, const std::string& fitLine) {
    const e2e::Result r = runStored("model data=data.klein model=mlib.s." + model + ";\n" + fitLine + "\nrun;\n", storage);
    EXPECT_LE(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("NOTE: The model " + e2e::upperText(model) + " was loaded"), std::string::npos) << r.out;
    EXPECT_TRUE(e2e::errorLines(r.out).empty()) << r.out;
    const e2e::Result described = e2e::shell(std::string("TARVELIX_MODULE=") + TVX_MODULE + " timeout -s KILL 60 " +
                                             TVX_BIN + " " + libArgs(storage) + " --describe-model mlib.s." + model +
                                             " 2>&1");
    EXPECT_EQ(described.status, 0) << described.out;
  }
};

// Every shape a reader refuses: the store that holds it either is refused
// (exit 2, one ERROR naming the model and the record, the model stored
// before unchanged and still loading) or stores a model that loads.
TEST_P(StoredCommitCheckE2E, WhatAStoreCommitsALoadTakes) {
  const std::string storage = GetParam();
  struct Shape {
    const char* what;
    std::string statement;
  };
  const std::string latin1 = repeated("\xe9", 100), utf8 = repeated("\xc3\xa9", 150);
  std::string manyHypotheses = "   test ";
  for (int i = 0; i < 1700; ++i) manyHypotheses += (i ? ", a1 = " : "a1 = ") + std::to_string(i % 7);
  manyHypotheses += ";\n";
  const std::vector<Shape> shapes = {
      {"a comment opened in a TEST label", "   test " + quoted("x /* y") + " a1 = 0;\n"},
      {"a comment closed in a TEST label", "   test " + quoted("x */ y") + " a1 = 0;\n"},
      {"a tab in a TEST label", "   test " + quoted("x\ty") + " a1 = 0;\n"},
      {"a TEST label of 257 bytes", "   test " + quoted(std::string(257, 'x')) + " a1 = 0;\n"},
      {"a TEST label of 150 UTF-8 letters", "   test " + quoted(utf8) + " a1 = 0;\n"},
      {"a TEST label of 100 Latin-1 letters", "   test " + quoted(latin1) + " a1 = 0;\n"},
      {"a comment in an ESTIMATE label", "   estimate " + quoted("x /* y") + " a1;\n"},
      {"an ESTIMATE label of 257 bytes", "   estimate " + quoted(std::string(257, 'x')) + " a1;\n"},
      {"an ESTIMATE label of 100 Latin-1 letters", "   estimate " + quoted(latin1) + " a1;\n"},
      {"a TEST of 1,700 hypotheses", manyHypotheses},
  };
  const std::string good = kConsump + "   fit consump / ols outcat=(mlib.s modname=a);\nrun;\n";
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.what);
    fs::remove_all(root_ / "mlib");
    fs::create_directories(root_ / "mlib");
    ASSERT_EQ(runStored(good, storage).status, 0);
    const auto before = snapshot();
    const e2e::Result r =
        runStored(kConsump + s.statement + "   fit consump / ols outcat=(mlib.s modname=a);\nrun;\n", storage, 180);
    if (e2e::errorLines(r.out).empty()) {
      // Stored (a WARNING of the fit's own may stand): every load takes it.
      EXPECT_LE(r.status, 1) << r.out;
      EXPECT_NE(snapshot(), before) << r.out;
      expectLoads(storage, "a", "   fit consump / ols;");
      continue;
    }
    EXPECT_EQ(r.status, 2) << r.out;
    const auto errors = e2e::errorLines(r.out);
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_NE(errors[0].find("The model A was not stored"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("a load would refuse it"), std::string::npos) << errors[0];
    EXPECT_EQ(snapshot(), before) << "the model stored before is left as it was";
    expectLoads(storage, "a", "   fit consump / ols;");
  }
}

// An error model whose operand is the equation's own variance equation
// (h.consump) fits, stores and loads; the loaded model's FIT at its stored
// values (MAXITER=0) shows the estimates the fit stored.
TEST_P(StoredCommitCheckE2E, ErrorModelOperandThatIsAVarianceEquationLoads) {
  const std::string storage = GetParam();
  const std::string program = kConsump +
                              "   parms s1 1 h1 0;\n   h.consump = s1*exp(h1*trend/10);\n"
                              "   errormodel consump ~ t(h.consump, 5);\n";
  const e2e::Result fitted =
      runStored(program + "   fit consump / fiml outcat=(mlib.s modname=h);\nrun;\n", storage, 120);
  ASSERT_EQ(fitted.status, 0) << fitted.out;
  const e2e::Result loaded =
      runStored("model data=data.klein model=mlib.s.h;\n   fit consump / fiml maxiter=0;\nrun;\n", storage, 120);
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  EXPECT_TRUE(e2e::errorLines(loaded.out).empty()) << loaded.out;
  const auto a = e2e::estimates(fitted.json, "Liklhood"), b = e2e::estimates(loaded.json, "Liklhood");
  ASSERT_EQ(a.size(), 6u) << fitted.out;
  ASSERT_EQ(b.size(), a.size()) << loaded.out;
  for (const auto& [name, e] : a) EXPECT_NEAR(b.at(name).est, e.est, 1e-9 * std::max(1.0, std::fabs(e.est))) << name;
}

// An OLS fit with an error model stores the covariance of every parameter
// it stores (its variance stage's too), so that the model loads.
TEST_P(StoredCommitCheckE2E, OlsFitWithAnErrorModelLoads) {
  const std::string storage = GetParam();
  const e2e::Result fitted = runStored(kConsump + "   parms s1 1;\n   errormodel consump ~ normal(s1);\n"
                                                  "   fit consump / ols outcat=(mlib.s modname=e);\nrun;\n",
                                       storage);
  ASSERT_EQ(fitted.status, 0) << fitted.out;
  expectLoads(storage, "e", "   fit consump / ols;");
}

// DELETEMODEL and a store leave read-only files alone: a read-only
// description data set (with its only model), a read-only catalog entry,
// a read-only .meta.json of a description.
TEST_P(StoredCommitCheckE2E, ReadOnlyIsReadOnlyToEveryOperation) {
  const std::string storage = GetParam();
  const bool catalog = storage == "CATALOG";
  ASSERT_EQ(runStored(kConsump + "   fit consump / ols outcat=(mlib.s modname=a);\nrun;\n", storage).status, 0);
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root_ / "mlib"))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
  const fs::perms readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  for (const fs::path& f : files) fs::permissions(f, readOnly);
  const auto before = snapshot();
  const e2e::Result deleted = runStored("model;\n   deletemodel mlib.s modname=a;\nrun;\n", storage);
  EXPECT_NE(deleted.status, 0) << deleted.out;
  EXPECT_FALSE(e2e::errorLines(deleted.out).empty()) << deleted.out;
  EXPECT_NE(deleted.out.find("read-only"), std::string::npos) << deleted.out;
  EXPECT_EQ(snapshot(), before) << "nothing read-only was removed";
  for (const fs::path& f : files) EXPECT_TRUE(fs::exists(f)) << f;
  expectLoads(storage, "a", "   fit consump / ols;");
  if (!catalog) {
    // Only the description's .meta.json read-only: a store does not
    // replace it.
    for (const fs::path& f : files) fs::permissions(f, fs::perms::owner_write, fs::perm_options::add);
    const fs::path meta = mlibFile("S.meta.json");
    ASSERT_FALSE(meta.empty());
    fs::permissions(meta, readOnly);
    const auto kept = snapshot();
    const e2e::Result stored =
        runStored(kConsump + "   fit consump / ols outcat=(mlib.s modname=a);\nrun;\n", storage);
    EXPECT_NE(stored.status, 0) << stored.out;
    EXPECT_NE(stored.out.find("read-only"), std::string::npos) << stored.out;
    EXPECT_EQ(snapshot(), kept);
  }
  for (const auto& e : fs::recursive_directory_iterator(root_ / "mlib"))
    fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
}

INSTANTIATE_TEST_SUITE_P(Forms, StoredCommitCheckE2E, ::testing::Values("XML", "CATALOG"),
                         [](const auto& info) { return std::string(info.param); });

class StoredCommitSeamsE2E : public e2e::KleinStoreTest {};

// Grunfeld's investment by firm: OUTCAT= stores the first BY group's
// estimates, and a NOTE says which.
TEST_F(StoredCommitSeamsE2E, ByGroupStoreSaysWhichGroupIsStored) {
  for (const char* storage : {"XML", "CATALOG"}) {
    SCOPED_TRACE(storage);
    const e2e::Result r = runStored(
        "model data=data.grunfeld;\n   by firm;\n   parms b0 b1 b2;\n   inv = b0 + b1*value + b2*capital;\n"
        "   fit inv / ols outcat=(mlib.g modname=byf);\nrun;\n",
        storage);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(e2e::countOf(r.out, "NOTE: The model BYF holds the estimates of BY group 1; the estimates of the later "
                                  "BY groups are not stored with it."),
              1)
        << r.out;
  }
}

// A first stage that does not converge ends the FIT before its final
// method: the model OUTCAT= names is not stored, and a WARNING says so.
TEST_F(StoredCommitSeamsE2E, FirstStageFailureSaysTheModelWasNotStored) {
  const e2e::Result r = runStored(
      "model data=data.klein;\n   parms a0-a3 b0-b3;\n"
      "   consump = a0 + a1*corpProf**1.1 + a2*exp(a3*wages/100);\n"
      "   invest = b0 + b1*corpProf + b2*corpProfLag + b3*exp(b1*capitalLag/1000);\n"
      "   fit consump invest / sur maxiter=1 outcat=(mlib.s modname=u);\nrun;\n",
      "XML");
  ASSERT_NE(r.out.find("The estimation is abandoned"), std::string::npos) << r.out;
  EXPECT_EQ(e2e::countOf(r.out, "WARNING: The model U was not stored: its OLS stage did not end with estimates"), 1)
      << r.out;
  EXPECT_TRUE(mlibFile("S.csv").empty()) << "nothing was stored";
}

// Two description data sets whose names share their first 26 characters
// keep their own companions: the second takes a numbered name, each
// description records its own, a load of the first reads its own
// residuals and S matrix (17 observations of 1925-41, not the 21 of the
// second fit), DELETEMODEL removes the model from its own companion, and
// a description pointed at the other's companion is refused by name.
TEST_F(StoredCommitSeamsE2E, DescriptionsOfOneStemKeepTheirOwnCompanions) {
  const std::string stem = "S" + std::string(25, 'Y');
  const std::string first = stem + "AAAAAA", second = stem + "BBBBBB";
  const e2e::Result stored = runStored(
      kConsump + "   range year = 1925 to 1941;\n   fit consump / ols outcat=(mlib." + first + " modname=a);\nrun;\n" +
          kConsump + "   fit consump / ols outcat=(mlib." + second + " modname=a);\nrun;\n",
      "XML");
  ASSERT_EQ(stored.status, 0) << stored.out;
  EXPECT_NE(stored.out.find("were stored in the data set MLIB." + stem + "_MDATA."), std::string::npos) << stored.out;
  EXPECT_NE(stored.out.find("were stored in the data set MLIB." + stem.substr(0, 23) + "_01_MDATA."), std::string::npos)
      << stored.out;
  const e2e::Result loaded =
      runStored("model data=data.klein model=mlib." + first + ".a;\n   fit consump / ols maxiter=0;\nrun;\n", "XML");
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  const e2e::Csv resid = e2e::readCsv((root_ / "work" / "_A.csv").string());
  EXPECT_EQ(resid.rows.size(), 17u) << "the residuals of the first fit, not the second's";
  // The second description's companion holds its own S, the first's its own.
  EXPECT_NE(e2e::slurp(mlibFile(stem + "_MDATA.csv")).find("COVS,0.7147"), std::string::npos);
  EXPECT_NE(e2e::slurp(mlibFile(stem.substr(0, 23) + "_01_MDATA.csv")).find("COVS,1.0517"), std::string::npos);
  // The first description pointed at the second's companion: refused.
  const fs::path desc = mlibFile(first + ".csv");
  std::string text = e2e::slurp(desc);
  const size_t at = text.find(stem + "_MDATA");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, stem.size() + 6, stem.substr(0, 23) + "_01_MDATA");
  std::ofstream(desc, std::ios::binary) << text;
  const e2e::Result refused =
      runStored("model data=data.klein model=mlib." + first + ".a;\n   fit consump / ols;\nrun;\n", "XML");
  expectModelRefused(refused, "A", "is the companion of the model description data set MLIB." + second);
  // DELETEMODEL of the second removes its description and its companion.
  const e2e::Result deleted = runStored("model;\n   deletemodel mlib." + second + " modname=a;\nrun;\n", "XML");
  EXPECT_EQ(deleted.status, 0) << deleted.out;
  EXPECT_TRUE(mlibFile(second + ".csv").empty());
  EXPECT_TRUE(mlibFile(stem.substr(0, 23) + "_01_MDATA.csv").empty());
  EXPECT_FALSE(mlibFile(stem + "_MDATA.csv").empty());
}

// DELETEMODEL takes a model name of 32 characters, as MODNAME= does.
TEST_F(StoredCommitSeamsE2E, DeleteModelTakesTheNamesAStoreTakes) {
  const std::string name(32, 'm');
  for (const char* storage : {"XML", "CATALOG"}) {
    SCOPED_TRACE(storage);
    ASSERT_EQ(runStored(kConsump + "   fit consump / ols outcat=(mlib.s modname=" + name + ");\nrun;\n", storage).status, 0);
    const e2e::Result r = runStored("model;\n   deletemodel mlib.s modname=" + name + ";\nrun;\n", storage);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(e2e::errorLines(r.out).empty()) << r.out;
    const e2e::Result load = runStored("model data=data.klein model=mlib.s." + name + ";\n   fit consump;\nrun;\n", storage);
    EXPECT_EQ(load.status, 2) << "the model is gone: " << load.out;
  }
}

// A catalog COPYMODEL in a step that logged an ERROR copies nothing.
TEST_F(StoredCommitSeamsE2E, CatalogCopyInAStepWithAnErrorCopiesNothing) {
  ASSERT_EQ(runStored(kConsump + "   fit consump / ols outcat=(mlib.s modname=a);\nrun;\n", "CATALOG").status, 0);
  const auto before = snapshot();
  const e2e::Result r = runStored(
      "model data=data.klein;\n   copymodel model=mlib.s.a outmodel=mlib.t.b;\n   fit nosuchvar;\nrun;\n", "CATALOG");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(snapshot(), before) << r.out;
}

// A hand-edited error model of a law the host draws (DISCRETE, code 23)
// over two equations: the statement cannot make it, and the load refuses
// it with one ERROR naming the record.
TEST_F(StoredCommitSeamsE2E, DiscreteErrorModelOfTwoEquationsIsRefused) {
  const std::string program = "model data=data.klein;\n" + e2e::kKleinEquations +
                              "   parms s1 1 s2 1;\n   errormodel consump invest ~ normal(s1, s2);\n"
                              "   fit consump invest / fiml outcat=(mlib.d modname=dm);\nrun;\n";
  ASSERT_EQ(runStored(program, "XML").status, 0);
  const fs::path desc = mlibFile("D.csv");
  std::string text = e2e::slurp(desc);
  const std::string from = "<N n=\"\"Distribution\"\">0</N>";
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << text.substr(0, 4000);
  text.replace(at, from.size(), "<N n=\"\"Distribution\"\">23</N>");
  std::ofstream(desc, std::ios::binary) << text;
  const e2e::Result r =
      runStored("model data=data.klein model=mlib.d.dm;\n   solve consump invest / random=5 seed=1 out=mlib.o;\nrun;\n",
                "XML");
  expectModelRefused(r, "DM", "gives a distribution of one equation to several");
}

// A catalog model whose stored RESTRICT or TEST text is empty is refused
// with one ERROR naming the statement, as the XML form refuses it.
TEST_F(StoredCommitSeamsE2E, CatalogStatementWithoutTextIsRefused) {
  struct Case {
    const char* group;
    const char* item;
    const char* said;
  };
  for (const Case& c : {Case{"Restrict", "restrict1", "the stored RESTRICT statement 1 without its text"},
                        Case{"test", "test1", "the stored TEST statement 1 without its text"}}) {
    SCOPED_TRACE(c.group);
    fs::remove_all(root_ / "mlib");
    fs::create_directories(root_ / "mlib");
    ASSERT_EQ(runStored(kConsump + "   restrict a3 = 0.8;\n   test a1 = 0;\n"
                                   "   fit consump / ols outcat=(mlib.s modname=a);\nrun;\n",
                        "CATALOG")
                  .status,
              0);
    const fs::path entry = catalogEntry("s", "A.MODPARMS");
    ASSERT_FALSE(entry.empty());
    e2e::Json doc = e2e::Json::parse(e2e::slurp(entry));
    std::function<e2e::Json*(e2e::Json&, const std::string&)> find =
        [&](e2e::Json& list, const std::string& name) -> e2e::Json* {
      for (e2e::Json& it : list) {
        if (it.value("n", "") == name) return &it;
        if (it.contains("v") && it["v"].is_array())
          if (e2e::Json* f = find(it["v"], name)) return f;
      }
      return nullptr;
    };
    e2e::Json* group = find(doc["tree"], c.group);
    ASSERT_TRUE(group);
    e2e::Json* one = find((*group)["v"], c.item);
    ASSERT_TRUE(one);
    e2e::Json* piece = find((*one)["v"], "equation1");
    ASSERT_TRUE(piece);
    (*piece)["v"] = "";
    std::ofstream(entry, std::ios::binary) << doc.dump();
    const e2e::Result r = runStored("model data=data.klein model=mlib.s.a;\n   fit consump / ols;\nrun;\n", "CATALOG");
    expectModelRefused(r, "A", c.said);
  }
}

// 3,000 ESTIMATE statements: the user's store holds them in either form,
// and the default store of the step (nobody asked for it) never turns the
// step's success into a failure.
TEST_F(StoredCommitSeamsE2E, ManyEstimateStatementsStoreInBothForms) {
  std::string program = kConsump;
  for (int i = 0; i < 3000; ++i) program += "   estimate 'e" + std::to_string(i) + "' a1 + " + std::to_string(i) + "*a2;\n";
  for (const char* storage : {"BOTH", "XML", "CATALOG"}) {
    SCOPED_TRACE(storage);
    fs::remove_all(root_ / "mlib");
    fs::create_directories(root_ / "mlib");
    const e2e::Result r =
        runStored(program + "   fit consump / ols outcat=(mlib.s modname=big) noprint;\nrun;\n", storage, 300);
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 4000);
    EXPECT_TRUE(e2e::errorLines(r.out).empty()) << r.out.substr(0, 4000);
    const e2e::Result load = runStored("model data=data.klein model=mlib.s.big;\n   fit consump / ols noprint;\nrun;\n",
                                       storage, 300);
    EXPECT_EQ(load.status, 0) << load.out.substr(0, 4000);
  }
}

}  // namespace

// A GMM fit with MOMENT statements keeps them: a load generates the same
// moment equations again (no stored FIT equation goes missing), a FIT of
// the loaded model that names nothing or names the equation fits what the
// original step fitted, a store of the loaded step keeps the statements
// as they were, and CONVERT carries them to the XML form. A well-posed
// GMM is compared to 1e-6; two statements whose moment covariance is
// rank-deficient (rank 19 of 24: a generalized-inverse weight) refit from
// the stored estimates within 1e-4 (a fit without the moments is 6%
// away); the statement `(2 3) abs(1)` (rank 21 of 32, estimates with t
// values near 0) is checked for its moment equations and its statement
// kept through two stores.
TEST_P(StoredCommitCheckE2E, MomentStatementsAreStoredAndLoaded) {
  const std::string storage = GetParam();
  struct Case {
    const char* moments;
    const char* task;  // the FIT task the load's step runs
    double tolerance;  // of the refit's estimates, relative; 0: not compared
    std::vector<std::string> stored;  // the statements as stored
  } cases[] = {
      {"   moment consump = lag1(1);\n", "FIT of CONSUMP _MOMENT_1.", 1e-6, {"CONSUMP = LAG1(1)"}},
      {"   moment consump = lag1(1);\n   moment consump = abs_lag2(1);\n", "FIT of CONSUMP _MOMENT_1 _MOMENT_2.", 1e-4,
       {"CONSUMP = LAG1(1)", "CONSUMP = ABS_LAG2(1)"}},
      {"   moment consump = (2 3) abs(1);\n", "FIT of CONSUMP _MOMENT_1 _MOMENT_2 _MOMENT_3.", 0,
       {"CONSUMP = (2 3) ABS(1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moments);
    fs::remove_all(root_ / "mlib");
    fs::create_directories(root_ / "mlib");
    const std::string inst = "   instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n";
    const e2e::Result a = runStored(kConsump + inst + c.moments + "   fit consump / gmm outcat=(mlib.s modname=g);\nrun;\n",
                                    storage);
    ASSERT_LE(a.status, 1) << a.out;
    ASSERT_TRUE(e2e::errorLines(a.out).empty()) << a.out;
    for (const char* fit : {"   fit / gmm outcat=(mlib.s modname=h);\n", "   fit consump / gmm;\n"}) {
      SCOPED_TRACE(fit);
      const e2e::Result b = runStored(std::string("model data=data.klein model=mlib.s.g;\n") + fit + "run;\n", storage);
      ASSERT_LE(b.status, 1) << b.out;
      EXPECT_TRUE(e2e::errorLines(b.out).empty()) << b.out;
      EXPECT_NE(b.out.find(std::string("NOTE: Run group 1 has 1 new task: ") + c.task), std::string::npos) << b.out;
      // No stored name goes missing, no moment is counted twice.
      std::istringstream lines(b.out);
      for (std::string l; std::getline(lines, l);)
        if (l.rfind("WARNING", 0) == 0) {
          EXPECT_EQ(l.find("_MOMENT_"), std::string::npos) << l;
        }
      if (c.tolerance == 0) continue;
      const auto ea = e2e::estimates(a.json, "GMM"), eb = e2e::estimates(b.json, "GMM");
      ASSERT_EQ(ea.size(), 4u) << a.out;
      ASSERT_EQ(eb.size(), 4u) << b.out;
      for (const auto& [name, e] : ea) {
        SCOPED_TRACE(name);
        EXPECT_NEAR(eb.at(name).est, e.est, c.tolerance * std::max(1.0, std::fabs(e.est)));
        EXPECT_NEAR(eb.at(name).se, e.se, c.tolerance * std::max(1.0, std::fabs(e.se)));
      }
    }
    // The statements as stored, the same in the model stored from the
    // loaded step (H) as in the original (G).
    std::string g, h;
    if (storage == "XML") {
      g = h = e2e::slurp(mlibFile("S.csv"));
    } else {
      g = e2e::slurp(catalogEntry("S", "G.MODPARMS"));
      h = e2e::slurp(catalogEntry("S", "H.MODPARMS"));
    }
    for (const std::string& text : c.stored) {
      EXPECT_EQ(e2e::countOf(g, text), storage == "XML" ? 2 : 1) << text << "\n" << g;
      EXPECT_EQ(e2e::countOf(h, text), storage == "XML" ? 2 : 1) << text << "\n" << h;
    }
    if (storage == "XML") continue;
    // CONVERT carries the statements, and the converted model loads with
    // its moment equations.
    const e2e::Result cv = runStored("model data=data.klein;\n   convert model=mlib.s.g outmodel=mlib.x.g;\nrun;\n", "XML");
    ASSERT_LE(cv.status, 1) << cv.out;
    const e2e::Result cl = runStored("model data=data.klein model=mlib.x.g;\n   fit / gmm;\nrun;\n", "XML");
    ASSERT_LE(cl.status, 1) << cl.out;
    EXPECT_NE(cl.out.find(std::string("NOTE: Run group 1 has 1 new task: ") + c.task), std::string::npos) << cl.out;
  }
}

// The FIT options a load did not apply before: NO2SLS (and its siblings,
// stored as fit options) comes back, so a loaded 3SLS fits as the stored
// one did, not with the 2SLS stage; a fit that read an S matrix from
// SDATA= says so (UseSMatrix, usesmat) though the data set is closed by
// the time of the store; and the NOTE of what the load does not apply
// leaves out the WEIGHT, RANGE and BREUSCH= the loading step gives itself.
TEST_P(StoredCommitCheckE2E, FitOptionsOfTheStoredFitComeBackOrAreSaid) {
  const std::string storage = GetParam();
  const std::string fit3 = "   fit consump invest privWage / 3sls";
  const e2e::Result stored = runStored("model data=data.klein;\n" + e2e::kKleinProgram + fit3 +
                                           " no2sls outcat=(mlib.s modname=n);\nrun;\n" + fit3 + " outcat=(mlib.s modname=w);\nrun;\n" +
                                           "   fit consump invest privWage / 2sls outs=work.s0;\nrun;\n" + fit3 +
                                           " sdata=work.s0 interval=year outcat=(mlib.s modname=sd);\nrun;\n" + fit3 +
                                           " interval=year outcat=(mlib.s modname=nosd);\nrun;\n",
                                       storage);
  ASSERT_EQ(stored.status, 0) << stored.out;
  const auto original = e2e::estimates(stored.json, "3SLS");
  ASSERT_EQ(original.size(), 12u) << stored.out;
  // The NO2SLS fit differs from the plain one, and its load fits it again.
  const e2e::Result plain = runStored("model data=data.klein model=mlib.s.w;\n" + fit3 + ";\nrun;\n", storage);
  const e2e::Result loaded = runStored("model data=data.klein model=mlib.s.n;\n" + fit3 + ";\nrun;\n", storage);
  ASSERT_LE(loaded.status, 1) << loaded.out;
  const auto a = e2e::estimates(loaded.json, "3SLS"), w = e2e::estimates(plain.json, "3SLS");
  ASSERT_EQ(a.size(), 12u) << loaded.out;
  ASSERT_EQ(w.size(), 12u) << plain.out;
  EXPECT_GT(std::fabs(w.at("A1").est - original.at("A1").est), 1e-4) << "the NO2SLS fit is not the plain one";
  for (const auto& [name, e] : original) {
    SCOPED_TRACE(name);
    EXPECT_NEAR(a.at(name).est, e.est, 1e-9 * std::max(1.0, std::fabs(e.est)));
  }
  // UseSMatrix: the fit that read SDATA= (with an interval, which alone
  // does not set it), not the one that did not.
  if (storage == "XML") {
    const std::string desc = e2e::slurp(mlibFile("S.csv"));
    const auto modelRows = [&](const std::string& model) {
      std::string rows;
      std::istringstream in(desc);
      for (std::string l; std::getline(in, l);)
        if (l.rfind("M." + model + ",", 0) == 0) rows += l + "\n";
      return rows;
    };
    EXPECT_EQ(e2e::countOf(modelRows("SD"), "UseSMatrix"), 1) << modelRows("SD");
    EXPECT_EQ(e2e::countOf(modelRows("NOSD"), "UseSMatrix"), 0) << modelRows("NOSD");
  } else {
    EXPECT_NE(e2e::slurp(catalogEntry("S", "SD.MODPARMS")).find("usesmat"), std::string::npos);
    EXPECT_EQ(e2e::slurp(catalogEntry("S", "NOSD.MODPARMS")).find("usesmat"), std::string::npos);
  }
  // The NOTE of what the load does not apply names only what the step
  // does not give.
  const std::string model = "   parms a0-a3;\n   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n";
  ASSERT_LE(runStored("model data=data.klein;\n" + model +
                          "   range year = 1925 to 1941;\n"
                          "   fit consump / ols breusch=(trend) outcat=(mlib.na modname=a);\n   weight govExp;\nrun;\n",
                      storage)
                .status,
            1);
  struct Case {
    const char* step;
    const char* said;  // "" for no NOTE
  } cases[] = {
      {"   range year = 1925 to 1941;\n   fit consump / ols breusch=(trend);\n   weight govExp;\n", ""},
      {"   fit consump / ols breusch=(trend);\n   weight govExp;\n", "RANGE YEAR"},
      {"   range year = 1925 to 1941;\n   fit consump / ols;\n", "WEIGHT GOVEXP and the regressors of BREUSCH="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const e2e::Result r = runStored("model data=data.klein model=mlib.na.a;\n" + std::string(c.step) + "run;\n", storage);
    ASSERT_LE(r.status, 1) << r.out;
    // The catalog form keeps the BREUSCH= request only.
    std::string said = c.said;
    if (storage == "CATALOG") said = said.find("BREUSCH") != std::string::npos ? "the regressors of BREUSCH=" : "";
    if (said.empty()) {
      EXPECT_EQ(r.out.find("which the load does not apply"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(e2e::countOf(r.out, "NOTE: The model A was stored with " + said + ", which the load does not apply"), 1)
          << r.out;
    }
  }
}

// The ID variables and the interval of a stored fit: a step whose ID list
// is empty takes the data's DATE variable as the model's ID (a NOTE says
// so, the stored ID list and the observations' ID values are DATE's), or
// says that the model is stored without one; a FIT without INTERVAL= is
// said too. An ID statement and INTERVAL= silence both.
TEST_P(StoredCommitCheckE2E, DateJoinsTheIdVariablesOfAStoredFit) {
  const std::string storage = GetParam();
  // Klein's data with its year as DATE.
  std::string klein = e2e::slurp(fs::path(TVX_DATA_DIR) / "klein.csv");
  ASSERT_EQ(klein.rfind("year,", 0), 0u);
  klein.replace(0, 4, "date");
  std::ofstream(root_ / "work" / "kd.csv") << klein;
  struct Case {
    std::string program;
    std::vector<std::string> notes;   // said once each
    std::vector<std::string> absent;  // never said
    bool dateId;                      // DATE is the stored ID variable
  } cases[] = {
      {"model data=work.kd;\n   parms a0-a3;\n   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
       "   fit consump / ols outcat=(mlib.s modname=d);\nrun;\n",
       {"NOTE: The variable DATE was added to the ID variables of the model D",
        "NOTE: The model D is stored without a time interval"},
       {"stored without ID variables"},
       true},
      {kConsump + "   fit consump / ols outcat=(mlib.s modname=d);\nrun;\n",
       {"NOTE: The model D is stored without ID variables", "NOTE: The model D is stored without a time interval"},
       {"was added to the ID variables"},
       false},
      {kConsump + "   id year;\n   fit consump / ols interval=year outcat=(mlib.s modname=d);\nrun;\n",
       {},
       {"was added to the ID variables", "stored without ID variables", "stored without a time interval"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    fs::remove_all(root_ / "mlib");
    fs::create_directories(root_ / "mlib");
    const e2e::Result r = runStored(c.program, storage);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const std::string& n : c.notes) EXPECT_EQ(e2e::countOf(r.out, n), 1) << n << "\n" << r.out;
    for (const std::string& n : c.absent) EXPECT_EQ(r.out.find(n), std::string::npos) << n << "\n" << r.out;
    // The stored ID: XML, the IdVars list and the companion's ID rows;
    // catalog, the ID list of the entry and DATE in the observations.
    const std::string stored = storage == "XML" ? e2e::slurp(mlibFile("S.csv")) : e2e::slurp(catalogEntry("S", "D.MODPARMS"));
    const std::string obs = storage == "XML" ? e2e::slurp(mlibFile("S_MDATA.csv")) : e2e::slurp(mlibFile("D_S.csv"));
    if (c.dateId) {
      EXPECT_NE(stored.find("DATE"), std::string::npos) << stored;
      // DATE's values, not missing ones: the data were read with it.
      EXPECT_NE(obs.find(storage == "XML" ? ",DATE,ID,1921\n" : "\n1921,OLS,RESIDUAL,"), std::string::npos)
          << obs.substr(0, 400);
      // The model loads with its ID variable.
      const e2e::Result l = runStored("model data=work.kd model=mlib.s.d;\n   fit consump / ols;\nrun;\n", storage);
      EXPECT_LE(l.status, 1) << l.out;
      EXPECT_TRUE(e2e::errorLines(l.out).empty()) << l.out;
    } else {
      EXPECT_EQ(stored.find("DATE"), std::string::npos);
    }
  }
}

// The catalog form's data set of a model's observations, <model>_<catalog>,
// is one name for the model A of the catalog S_B and the model A_S of the
// catalog B: the second store takes a numbered name, the first model's
// observations stay as they were, both models load, a store of the first
// model again keeps its own name, and an entry pointed at the other
// model's data set is refused, naming both.
TEST_F(StoredCommitSeamsE2E, CatalogObservationsOfOneNameKeepTheirOwnDataSets) {
  const std::string model = kConsump;
  const e2e::Result first = runStored(model + "   fit consump / ols outcat=(mlib.s_b modname=a);\nrun;\n", "CATALOG");
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("go to the data set MLIB.A_S_B."), std::string::npos) << first.out;
  const std::string before = e2e::slurp(mlibFile("A_S_B.csv"));
  ASSERT_FALSE(before.empty());
  const e2e::Result second = runStored(
      "model data=data.klein;\n   parms a0-a3;\n   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
      "   range year = 1925 to 1941;\n   fit consump / ols outcat=(mlib.b modname=a_s);\nrun;\n",
      "CATALOG");
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_NE(second.out.find("go to the data set MLIB.A_S_B_01."), std::string::npos) << second.out;
  EXPECT_EQ(e2e::slurp(mlibFile("A_S_B.csv")), before) << "the first model's observations were replaced";
  EXPECT_FALSE(e2e::slurp(mlibFile("A_S_B_01.csv")).empty());
  for (const char* m : {"mlib.s_b.a", "mlib.b.a_s"}) {
    SCOPED_TRACE(m);
    const e2e::Result l = runStored(std::string("model data=data.klein model=") + m + ";\n   fit consump / ols;\nrun;\n",
                                    "CATALOG");
    EXPECT_LE(l.status, 1) << l.out;
    EXPECT_TRUE(e2e::errorLines(l.out).empty()) << l.out;
  }
  // The first model stored again keeps its own data set.
  const e2e::Result again = runStored(model + "   fit consump / ols outcat=(mlib.s_b modname=a);\nrun;\n", "CATALOG");
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("go to the data set MLIB.A_S_B."), std::string::npos) << again.out;
  // The entry of A_S pointed at A's data set: the load names both.
  const fs::path entry = catalogEntry("B", "A_S.MODPARMS");
  std::string text = e2e::slurp(entry);
  const size_t at = text.find("MLIB.A_S_B_01");
  ASSERT_NE(at, std::string::npos) << text.substr(0, 300);
  text.replace(at, 13, "MLIB.A_S_B");
  std::ofstream(entry, std::ios::binary | std::ios::trunc) << text;
  const e2e::Result bad = runStored("model data=data.klein model=mlib.b.a_s;\n   fit consump / ols;\nrun;\n", "CATALOG");
  expectModelRefused(bad, "A_S", "the data set of its observations MLIB.A_S_B holds the observations of the model MLIB.S_B.A");
  // An entry of an earlier release records no data set: it loads as before.
  const std::string item = "{\"k\":\"T\",\"n\":\"obsdata\",\"v\":\"MLIB.A_S_B\"},";
  const size_t it = text.find(item);
  ASSERT_NE(it, std::string::npos) << text.substr(0, 300);
  text.erase(it, item.size());
  std::ofstream(entry, std::ios::binary | std::ios::trunc) << text;
  const e2e::Result old = runStored("model data=data.klein model=mlib.b.a_s;\n   fit consump / ols;\nrun;\n", "CATALOG");
  EXPECT_LE(old.status, 1) << old.out;
  EXPECT_TRUE(e2e::errorLines(old.out).empty()) << old.out;
}
