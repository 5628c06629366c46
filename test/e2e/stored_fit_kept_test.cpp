// What a stored fit keeps and what its store and load say, in both forms:
// the stored program is the user's (the statements an ERRORMODEL
// statement generates are never stored, so a model loaded and stored
// again keeps its program as it was); a read-only catalog entry is not
// replaced; a FIT that ends without converging is stored with a WARNING
// and its convergence status, which its load says again; the step length
// and the S-matrix flag are kept; and a load names, in one NOTE, what the
// stored model had that the step does not apply (WEIGHT, RANGE, the
// regressors of BREUSCH=, the options of an ESTIMATE statement).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "json_tables.h"
#include "klein_store.h"
#include "run_support.h"

namespace {

namespace fs = std::filesystem;

// Every file below `dir` whose name holds `part` (any letter case), with
// its bytes, joined.
std::string filesWith(const fs::path& dir, const std::string& part) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e2e::upperText(e.path().filename().string()).find(e2e::upperText(part)) != std::string::npos)
      all += e2e::slurp(e.path());
  return all;
}

int countNoCase(const std::string& text, const std::string& what) {
  return e2e::countOf(e2e::upperText(text), e2e::upperText(what));
}

class StoredFitKeptE2E : public e2e::KleinStoreTest, public ::testing::WithParamInterface<const char*> {
 protected:
  const char* storage() const { return GetParam(); }
  bool catalog() const { return std::string(storage()) == "CATALOG"; }
  e2e::Result run(const std::string& program) { return runStored(program, storage(), 120); }
  // The stored files of model `name` stored in MLIB.<store>: the catalog's
  // entries, or the description data set.
  std::string stored(const std::string& store) {
    if (!catalog()) {
      const fs::path desc = mlibFile(store + ".csv");
      return desc.empty() ? "" : e2e::slurp(desc);
    }
    const fs::path dir = mlibFile(store + ".cat");
    return dir.empty() ? "" : filesWith(dir, "");
  }
};

// Klein's consumption and investment equations with bivariate t errors
// (the ERRORMODEL statement generates h.CONSUMP = S1; h.INVEST = S2;).
const std::string kKleinT =
    "   parms a0-a3 b0-b3 s1 1 s2 1;\n"
    "   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
    "   invest = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n"
    "   errormodel consump invest ~ t(s1, s2, 6);\n";

TEST_P(StoredFitKeptE2E, GeneratedErrorModelStatementsAreNeverStored) {
  const std::string fit = "   fit consump invest / fiml converge=1e-8 noprint outcat=(mlib.g";
  const e2e::Result first = run("model data=data.klein;\n" + kKleinT + fit + "0 modname=m);\nrun;\n");
  ASSERT_LE(first.status, 1) << first.out.substr(0, 3000);
  ASSERT_FALSE(stored("g0").empty());
  EXPECT_EQ(countNoCase(stored("g0"), "h.consump"), 0);
  // Four generations, each the last one loaded, refitted and stored: the
  // program stays the one written, and each load still fits the t errors.
  for (int g = 1; g <= 3; ++g) {
    SCOPED_TRACE(g);
    const std::string from = "g" + std::to_string(g - 1), to = "g" + std::to_string(g);
    const e2e::Result r =
        run("model data=data.klein model=mlib." + from + ".m;\n" + fit + std::to_string(g) + " modname=m);\nrun;\n");
    ASSERT_LE(r.status, 1) << r.out.substr(0, 3000);
    EXPECT_TRUE(e2e::errorLines(r.out).empty()) << r.out.substr(0, 3000);
    EXPECT_EQ(countNoCase(stored(to), "h.consump"), 0) << stored(to).substr(0, 3000);
    EXPECT_EQ(countNoCase(stored(to), "h.invest"), 0);
    // The error model itself is kept.
    EXPECT_GE(countNoCase(stored(to), catalog() ? "errormodel0" : "ErrorModel"), 1);
  }
  if (!catalog()) return;
  // CONVERT of the catalog model writes the same program.
  const e2e::Result cv = runStored("model data=data.klein;\n   convert model=mlib.g3.m outmodel=mlib.gx.m;\nrun;\n", "XML");
  ASSERT_LE(cv.status, 1) << cv.out;
  const std::string converted = e2e::slurp(mlibFile("gx.csv"));
  ASSERT_FALSE(converted.empty()) << cv.out;
  EXPECT_EQ(countNoCase(converted, "h.consump"), 0) << converted.substr(0, 3000);
}

// A FIT whose iterations stop at MAXITER= stores its model where they
// stopped, says so with the status, and the load says it again; the
// stored estimates are the ones the fit printed.
TEST_P(StoredFitKeptE2E, UnconvergedFitIsStoredWithItsStatus) {
  const std::string model = "   parms a 1 p 0.5;\n   employed = a * gnp ** p;\n";
  const e2e::Result r =
      run("model data=data.longley;\n" + model + "   fit employed / ols maxiter=1 outcat=(mlib.nc modname=u);\nrun;\n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(e2e::errorLines(r.out).empty()) << r.out;
  EXPECT_EQ(e2e::countOf(r.out, "WARNING: The model U is stored with estimates that did not converge: the OLS "
                                "iterations stopped after 1 iterations (the iteration limit was reached). Its stored "
                                "convergence status is 4."),
            1)
      << r.out;
  const auto printed = e2e::estimates(r.json, "OLS");
  ASSERT_EQ(printed.size(), 2u) << r.out;
  // The load brings back those estimates (MAXITER=0 evaluates them) and
  // says that they did not converge.
  const e2e::Result loaded = run("model data=data.longley model=mlib.nc.u;\n   fit employed / ols maxiter=0;\nrun;\n");
  EXPECT_LE(loaded.status, 1) << loaded.out;
  EXPECT_EQ(e2e::countOf(loaded.out, "WARNING: The estimates of the loaded model U did not converge when it was fitted "
                                     "(its stored convergence status is 4 (the iteration limit was reached))."),
            1)
      << loaded.out;
  const auto back = e2e::estimates(loaded.json, "OLS");
  ASSERT_EQ(back.size(), 2u) << loaded.out;
  for (const auto& [name, e] : printed) EXPECT_NEAR(back.at(name).est, e.est, 1e-12 * std::max(1.0, std::fabs(e.est)));
  // Refitted to convergence (the stored MAXITER=1 overridden) and stored
  // again, the status is gone.
  const e2e::Result refit = run(
      "model data=data.longley model=mlib.nc.u;\n   fit employed / ols maxiter=100 outcat=(mlib.nc2 modname=u);\nrun;\n");
  ASSERT_LE(refit.status, 1) << refit.out;
  const e2e::Result again = run("model data=data.longley model=mlib.nc2.u;\n   fit employed / ols maxiter=0;\nrun;\n");
  EXPECT_EQ(again.out.find("did not converge when it was fitted"), std::string::npos) << again.out;
  if (!catalog()) return;
  // CONVERT keeps the status.
  const e2e::Result cv = runStored(
      "model data=data.longley;\n   convert model=mlib.nc.u outmodel=mlib.ncx.u;\nrun;\n"
      "model data=data.longley model=mlib.ncx.u;\n   fit employed / ols maxiter=0;\nrun;\n",
      "XML");
  EXPECT_EQ(e2e::countOf(cv.out, "did not converge when it was fitted (its stored convergence status is 4"), 1) << cv.out;
}

// The step length is stored (1, the step every line search starts from)
// and kept through a load and a second store; the S-matrix flag is written
// when the fit gave no interval, not when it gave one.
TEST_P(StoredFitKeptE2E, StepLengthAndSMatrixFlagAreStored) {
  struct Case {
    const char* what;
    const char* fit;
    bool flag;
  };
  const Case cases[] = {{"no interval", "fit consump / ols", true},
                        {"an interval", "id year;\n   fit consump / ols interval=year", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "mlib");
    fs::create_directories(root_ / "mlib");
    const std::string model = "   parms a0-a3;\n   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n";
    ASSERT_LE(run("model data=data.klein;\n" + model + "   " + c.fit + " outcat=(mlib.sl modname=a);\nrun;\n").status, 1);
    ASSERT_LE(run("model data=data.klein model=mlib.sl.a;\n   fit consump / ols outcat=(mlib.sl2 modname=a);\nrun;\n")
                  .status,
              1);
    for (const char* store : {"sl", "sl2"}) {
      SCOPED_TRACE(store);
      const std::string s = stored(store);
      if (catalog()) {
        EXPECT_TRUE(std::regex_search(s, std::regex("\"k\":\"N\",\"n\":\"steplen\",\"v\":1\\.0[,}]"))) << s.substr(0, 4000);
        EXPECT_EQ(e2e::countOf(s, "\"n\":\"usesmat\""), c.flag ? 1 : 0);
      } else {
        EXPECT_TRUE(std::regex_search(s, std::regex("n=\"\"StepLength\"\">1<"))) << s.substr(0, 4000);
        EXPECT_EQ(e2e::countOf(s, "n=\"\"UseSMatrix\"\">1<"), c.flag ? 1 : 0) << s.substr(0, 4000);
      }
    }
  }
}

// A stored step length other than the one the iterations start from (a
// model edited by hand) is read, carried through CONVERT, and named by the
// load as one it does not apply.
TEST_F(StoredFitKeptE2E, OtherStepLengthIsCarriedAndNamed) {
  const std::string model = "   parms a0-a3;\n   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n";
  ASSERT_EQ(runStored("model data=data.klein;\n" + model + "   fit consump / ols outcat=(mlib.sl modname=a);\nrun;\n",
                      "CATALOG")
                .status,
            0);
  const fs::path entry = catalogEntry("sl", "A.MODPARMS");
  ASSERT_FALSE(entry.empty());
  std::string text = e2e::slurp(entry);
  const std::string from = "\"n\":\"steplen\",\"v\":1.0";
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, from.size(), "\"n\":\"steplen\",\"v\":0.5");
  std::ofstream(entry, std::ios::binary | std::ios::trunc) << text;
  const e2e::Result r = runStored(
      "model data=data.klein;\n   convert model=mlib.sl.a outmodel=mlib.slx.a;\nrun;\n"
      "model data=data.klein model=mlib.slx.a;\n   fit consump / ols;\nrun;\n",
      "XML");
  ASSERT_LE(r.status, 1) << r.out;
  EXPECT_NE(e2e::slurp(mlibFile("slx.csv")).find("n=\"\"StepLength\"\">0.5<"), std::string::npos);
  EXPECT_EQ(e2e::countOf(r.out, "NOTE: The model A was stored with the step length 0.5, which the load does not apply"), 1)
      << r.out;
}

// A load names, in one NOTE, what the stored model had that the step does
// not apply; a model without such parts loads without it.
TEST_P(StoredFitKeptE2E, LoadNamesWhatItDoesNotApply) {
  const std::string model = "   parms a0-a3;\n   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n";
  ASSERT_LE(run("model data=data.klein;\n" + model +
                "   estimate 'sum' a1 + a3 / covb;\n   range year = 1925 to 1941;\n"
                "   fit consump / ols breusch=(trend) outcat=(mlib.na modname=a);\n   weight govExp;\nrun;\n")
                .status,
            1);
  ASSERT_LE(run("model data=data.klein;\n" + model + "   fit consump / ols outcat=(mlib.na modname=plain);\nrun;\n")
                .status,
            1);
  const e2e::Result r = run("model data=data.klein model=mlib.na.a;\n   fit consump / ols;\nrun;\n");
  ASSERT_LE(r.status, 1) << r.out;
  // The XML form keeps WEIGHT, RANGE and the ESTIMATE options; the catalog
  // form has no place for them and keeps the BREUSCH= request only.
  const std::string what = catalog() ? "the regressors of BREUSCH="
                                     : "WEIGHT GOVEXP, RANGE YEAR, the regressors of BREUSCH= and the COVB, CORRB or "
                                       "OUTCOV options of its ESTIMATE statements";
  EXPECT_EQ(e2e::countOf(r.out, "NOTE: The model A was stored with " + what +
                                    ", which the load does not apply; give them again in the step to have them."),
            1)
      << r.out;
  EXPECT_EQ(e2e::countOf(r.out, "which the load does not apply"), 1) << r.out;
  // Not applied indeed: the loaded FIT uses every observation, unweighted.
  const e2e::Result all = run("model data=data.klein;\n" + model + "   fit consump / ols;\nrun;\n");
  const auto a = e2e::estimates(r.json, "OLS"), b = e2e::estimates(all.json, "OLS");
  ASSERT_EQ(a.size(), 4u) << r.out;
  for (const auto& [name, e] : b) EXPECT_NEAR(a.at(name).est, e.est, 1e-9 * std::max(1.0, std::fabs(e.est)));
  const e2e::Result plain = run("model data=data.klein model=mlib.na.plain;\n   fit consump / ols;\nrun;\n");
  ASSERT_LE(plain.status, 1) << plain.out;
  EXPECT_EQ(plain.out.find("which the load does not apply"), std::string::npos) << plain.out;
}

INSTANTIATE_TEST_SUITE_P(Forms, StoredFitKeptE2E, ::testing::Values("XML", "CATALOG"),
                         [](const auto& info) { return std::string(info.param); });

// A read-only entry of a catalog is not replaced: one ERROR names it, and
// the catalog is as it was (as a read-only description data set is not
// replaced in the XML form).
TEST_F(StoredFitKeptE2E, ReadOnlyCatalogEntryIsNotReplaced) {
  const std::string model = "   parms a0-a3;\n   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n";
  const std::string store = "model data=data.klein;\n" + model + "   fit consump / ols outcat=(mlib.s modname=a);\nrun;\n";
  for (const char* entry : {"A.MODPARMS", "A.MODEL"}) {
    SCOPED_TRACE(entry);
    fs::remove_all(root_ / "mlib");
    fs::create_directories(root_ / "mlib");
    ASSERT_EQ(runStored(store, "CATALOG").status, 0);
    const fs::path p = catalogEntry("s", entry);
    ASSERT_FALSE(p.empty());
    fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const auto before = snapshot();
    const e2e::Result r = runStored(store, "CATALOG");
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("is read-only to this run and is not replaced"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("NOTE: The model A was stored"), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(), before);
  }
}

}  // namespace
