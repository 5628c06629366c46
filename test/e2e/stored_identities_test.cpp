// A stored model whose ENDOGENOUS list is longer than its fitted
// equations (the identities of examples/klein/simulate.tvx): it stores in
// both forms, its summary prints, a later step loads it and SOLVE gives
// the solution of the step that fitted it, byte for byte; that solution is
// the independent dynamic solution of test/e2e/data/solve_klein_model.R.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include "test/e2e/klein_store.h"
#include "test/e2e/solve_support.h"

namespace {

// The example's model with its instruments and range: what both steps share.
const std::string kSimModel =
    "   endogenous consump invest privWage gnp corpProf capital;\n"
    "   exogenous govWage govExp taxes trend;\n"
    "   parms c0-c3 i0-i3 w0-w3;\n"
    "   consump  = c0 + c1 * corpProf + c2 * lag(corpProf) + c3 * (privWage + govWage);\n"
    "   invest   = i0 + i1 * corpProf + i2 * lag(corpProf) + i3 * lag(capital);\n"
    "   privWage = w0 + w1 * gnp + w2 * lag(gnp) + w3 * trend;\n"
    "   gnp      = consump + invest + govExp;\n"
    "   corpProf = gnp - taxes - privWage;\n"
    "   capital  = lag(capital) + invest;\n"
    "   instruments govExp taxes govWage trend corpProfLag capitalLag gnpLag;\n";
const std::string kSolve =
    "   range year = 1921 to 1941;\n"
    "   solve consump invest privWage gnp corpProf capital / dynamic out=work.";

class StoredIdentities : public e2e::KleinStoreTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string simFile(const std::string& name) const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "work", ec))
      if (e2e::upperText(e.path().filename().string()) == e2e::upperText(name + ".csv")) return e2e::slurp(e.path());
    return {};
  }
  e2e::Result describe(const std::string& name, const std::string& storage) {
    return e2e::shell(std::string("TARVELIX_MODULE=") + TVX_MODULE + " timeout -s KILL 60 " + TVX_BIN + " " +
                      libArgs(storage) + " --describe-model " + name + " 2>&1");
  }
};

TEST_P(StoredIdentities, StoresLoadsAndSolvesToTheSameBytes) {
  const std::string storage = GetParam();
  const e2e::Result fitted = runStored("model data=data.kleinsim;\n" + kSimModel +
                                           "   range year = 1921 to 1941;\n"
                                           "   fit consump invest privWage / 3sls outcat=(mlib.sims modname=ks);\n" +
                                           kSolve + "before;\nrun;\n",
                                       storage);
  ASSERT_EQ(fitted.status, 0) << fitted.out;

  const e2e::Result d = describe("mlib.sims.ks", storage);
  EXPECT_EQ(d.status, 0) << d.out;
  EXPECT_TRUE(e2e::errorLines(d.out).empty()) << d.out;

  // The later step declares nothing: every equation, its estimates and the
  // identities come from the stored model.
  const e2e::Result loaded = runStored("model data=data.kleinsim model=mlib.sims.ks;\n" + kSolve + "after;\nrun;\n", storage);
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  EXPECT_TRUE(e2e::errorLines(loaded.out).empty()) << loaded.out;

  const std::string before = simFile("before"), after = simFile("after");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(after, before);

  // The solution is the reference's dynamic one (the parameters there are
  // the published estimates, to ten digits).
  std::map<std::pair<int, std::string>, double> ref;
  for (const auto& [key, v] : e2e::kleinSolveReference())
    if (std::get<0>(key) == "DYNAMIC") ref[{std::get<1>(key), std::get<2>(key)}] = v;
  const e2e::Csv out = e2e::readCsv((root_ / "work" / "AFTER.csv").string());
  int compared = 0;
  for (size_t row = 0; row < out.rows.size(); ++row) {
    if (out.text(row, "_TYPE_") != "PREDICT") continue;
    const int year = (int)out.num(row, "year");
    for (const char* v : {"CONSUMP", "INVEST", "PRIVWAGE", "GNP", "CORPPROF", "CAPITAL"}) {
      const auto it = ref.find({year, v});
      ASSERT_NE(it, ref.end()) << year << " " << v;
      EXPECT_NEAR(out.num(row, v), it->second, 1e-7 * std::max(1.0, std::fabs(it->second))) << year << " " << v;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 21 * 6);
}

INSTANTIATE_TEST_SUITE_P(BothForms, StoredIdentities, ::testing::Values("XML", "CATALOG"));

}  // namespace
