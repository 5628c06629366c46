// What a load brings back beyond the fit options of the table: the CHOW=
// and PCHOW= break points (the tests of a FIT after the load are those of
// the stored FIT, test/e2e/data/make_stored_chow_reference.R), and the
// OUTVARS list of a catalog-form model, loaded directly and after CONVERT.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "test/e2e/json_tables.h"
#include "test/e2e/klein_store.h"

namespace {

// Runs the command several times over one MLIB: a first run fits Klein's model and stores it
// through OUTCAT=, and later runs load it by name. The order of the runs therefore matters, and a
// test stops at once when a store it builds on fails. Chow statistics are held to reference
// numbers read from a text file, while the OUTVARS test holds two loads of one model against each
// other. The last test puts several models in one store and loads them in pairs.
double chowRef(const std::string& key) {
  static const std::map<std::string, double> m = [] {
    std::map<std::string, double> r;
    // Read once, at the first lookup. A file that does not open leaves the map empty, so the
    // failure shows up at the comparisons and not here.
    std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/stored_chow_reference.txt");
    std::string k;
    double v;
    while (in >> k >> v) r[k] = v;
    return r;
  }();
  const auto it = m.find(key);
  // NAN for an unknown key makes EXPECT_NEAR fail, since no difference from NaN is within a
  // tolerance; a default of 0 could pass for a small p-value.
  return it == m.end() ? NAN : it->second;
}

// The parameter is the storage form handed to runStored.
class StoredChow : public e2e::KleinStoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StoredChow, TheBreakPointsOfTheStoredFitAreTestedAfterTheLoad) {
  const std::string storage = GetParam();
  const e2e::Result fitted =
      runStored("model data=data.klein;\n" + e2e::kKleinEquations +
                    "   fit consump / ols chow=(9 15) pchow=18 outcat=(mlib.s modname=m);\nrun;\n",
                storage);
  ASSERT_EQ(fitted.status, 0) << fitted.out;
  // This FIT names no CHOW= or PCHOW=, so break points in its output can only have come from the
  // stored model.
  const e2e::Result loaded = runStored("model data=data.klein model=mlib.s.m;\n   fit consump / ols;\nrun;\n", storage);
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  // The storing run goes through the same checks, which tells a wrong statistic apart from one
  // lost in the load.
  for (const e2e::Result* r : {&fitted, &loaded}) {
    const e2e::Table t = e2e::table(r->json, "ChowTest");
    ASSERT_TRUE(t.found) << r->out;
    ASSERT_EQ(t.rows.size(), 3u) << r->out;
    // Keys and points run parallel to the table's rows: the two CHOW= points in the order given,
    // then the PCHOW= point. Row 1, for example, is break point 15 and is looked up as
    // klein_chow15_f and klein_chow15_p.
    const char* keys[] = {"klein_chow9", "klein_chow15", "klein_pchow18"};
    const double points[] = {9, 15, 18};
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(keys[i]);
      EXPECT_EQ(t.rows[i].num.at("BreakPoint"), points[i]);
      EXPECT_NEAR(t.rows[i].num.at("FValue"), chowRef(std::string(keys[i]) + "_f"), 1e-9);
      EXPECT_NEAR(t.rows[i].num.at("ProbF"), chowRef(std::string(keys[i]) + "_p"), 1e-9);
    }
  }
  // A FIT that gives CHOW= itself tests its own points only.
  const e2e::Result own = runStored("model data=data.klein model=mlib.s.m;\n   fit consump / ols chow=12;\nrun;\n", storage);
  const e2e::Table t = e2e::table(own.json, "ChowTest");
  ASSERT_TRUE(t.found) << own.out;
  ASSERT_EQ(t.rows.size(), 2u) << own.out;
  EXPECT_EQ(t.rows[0].num.at("BreakPoint"), 12);
}

INSTANTIATE_TEST_SUITE_P(BothForms, StoredChow, ::testing::Values("XML", "CATALOG"));

class StoredOutVars : public e2e::KleinStoreTest {};

TEST_F(StoredOutVars, ConvertKeepsTheOutvarsList) {
  const e2e::Result stored =
      runStored("model data=data.klein;\n" + e2e::kKleinEquations +
                    "   outvars trend;\n   fit consump / ols outcat=(mlib.cat modname=m);\nrun;\n",
                "CATALOG");
  ASSERT_EQ(stored.status, 0) << stored.out;
  // Reads the catalog-form model and writes it as MLIB.DS.M in the XML form, so the two loads
  // below start from the same stored fit.
  const e2e::Result conv =
      runStored("model data=data.klein;\n   convert model=mlib.cat.m outmodel=mlib.ds.m;\nrun;\n", "XML");
  ASSERT_EQ(conv.status, 0) << conv.out;
  const e2e::Result direct =
      runStored("model data=data.klein model=mlib.cat.m;\n   fit consump / ols out=work.o1;\nrun;\n", "CATALOG");
  ASSERT_EQ(direct.status, 0) << direct.out;
  const e2e::Result converted =
      runStored("model data=data.klein model=mlib.ds.m;\n   fit consump / ols out=work.o2;\nrun;\n", "XML");
  // Status 1 is accepted here, unlike for the direct load.
  ASSERT_LE(converted.status, 1) << converted.out;
  const e2e::Csv o1 = e2e::readCsv(root_ / "work" / "O1.csv"), o2 = e2e::readCsv(root_ / "work" / "O2.csv");
  // Without rows, the equality checks below could hold between two empty data sets.
  ASSERT_FALSE(o1.rows.empty());
  bool trend = false;
  for (const std::string& h : o1.head) trend |= e2e::upperText(h) == "TREND";
  // Checked on the direct load only; the equal headers below carry it over to the converted model.
  EXPECT_TRUE(trend) << direct.out;
  EXPECT_EQ(o2.head, o1.head);
  EXPECT_EQ(o2.rows, o1.rows);
  EXPECT_EQ(e2e::table(converted.json, "ParameterEstimates", "OLS").rows.size(), 4u);
  const auto a = e2e::estimates(direct.json, "OLS"), b = e2e::estimates(converted.json, "OLS");
  ASSERT_EQ(a.size(), 4u);
  for (const auto& [name, e] : a) {
    ASSERT_TRUE(b.count(name)) << name;
    // Exact equality, with no tolerance: both loads must give the fit identical input.
    EXPECT_EQ(b.at(name).est, e.est) << name;
    EXPECT_EQ(b.at(name).se, e.se) << name;
  }
}

}  // namespace

namespace {

class StoredOverlap : public e2e::KleinStoreTest {};

TEST_F(StoredOverlap, ModelsThatDefineTheSameEquationsAreWarnedOf) {
  ASSERT_EQ(storeKleinIn("kstore").status, 0);
  // K1 joins the same store as K3, with CONSUMP as its fitted equation, which K3 defines too.
  const e2e::Result one = runStored("model data=data.klein;\n" + e2e::kKleinEquations +
                                    "   fit consump / ols outcat=(mlib.kstore modname=k1);\nrun;\n");
  ASSERT_EQ(one.status, 0) << one.out;
  const e2e::Result both =
      runStored("model data=data.klein model=(mlib.kstore.k1 mlib.kstore.k3);\n   fit consump / ols;\nrun;\n");
  // Two models over the same equation are refused together: nothing is
  // loaded, and the step says which.
  EXPECT_EQ(both.status, 2) << both.out;
  EXPECT_NE(both.out.find("ERROR: The models K1 and K3 both define the equations CONSUMP"), std::string::npos)
      << both.out;
  // Models of different equations load without it.
  const e2e::Result two = runStored("model data=data.klein;\n" + e2e::kKleinEquations +
                                    "   fit invest / ols outcat=(mlib.kstore modname=k2);\nrun;\n");
  ASSERT_EQ(two.status, 0) << two.out;
  const e2e::Result apart =
      runStored("model data=data.klein model=(mlib.kstore.k1 mlib.kstore.k2);\n   fit consump invest / ols;\nrun;\n");
  EXPECT_EQ(apart.out.find("loaded together"), std::string::npos) << apart.out;
}

}  // namespace
