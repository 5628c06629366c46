// The model store after a FIT with OUTCAT=: the companion data set of the
// model's observations (catalog storage), the XML storage forms' data sets,
// the message without MODNAME=, and a companion data set that cannot be
// opened under BY groups.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "csv_support.h"
#include "run_support.h"
#include "tempdir_fixture.h"

namespace {

using e2e::Csv;
using e2e::readCsv;

// Three BY groups of y = 1 + 0.5 x + noise, eight rows each.
std::string data() {
  std::string t = "g,x,y\n";
  unsigned s = 12345;
  for (int g = 1; g <= 3; ++g)
    for (int i = 0; i < 8; ++i) {
      s = s * 1103515245u + 12345u;
      const double x = (s >> 8) % 1000 / 100.0;
      s = s * 1103515245u + 12345u;
      const double u = ((int)((s >> 8) % 1000) - 500) / 400.0;
      char line[64];
      std::snprintf(line, sizeof line, "%d,%.2f,%.3f\n", g, x, 1 + g + 0.5 * x + u);
      t += line;
    }
  return t;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ModelStoreE2E : public e2e::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(root_ / "work");
    std::ofstream(root_ / "lib" / "d.csv") << data();
  }
  e2e::Result run(const std::string& fit, bool byGroups, const std::string& storage = "CATALOG") {
    const std::string prog = std::string("model data=d.d;\n") + (byGroups ? "  by g;\n" : "") +
                             "  parms a b;\n  y = a + b*x;\n  fit y / " + fit + ";\nrun;\n";
    std::ofstream(root_ / "p.tvx") << prog;
    return e2e::run("", (root_ / "p.tvx").string(),
                    "--lib d=" + (root_ / "lib").string() + " --work " + (root_ / "work").string() +
                        " --option CMPMODEL=" + storage);
  }
  Csv member(const std::string& dir, const std::string& name) { return readCsv(root_ / dir / (name + ".csv")); }
  bool exists(const std::string& dir, const std::string& name) {
    return std::filesystem::exists(root_ / dir / (name + ".csv"));
  }
};

// Catalog storage writes the model's observations, the rows OUT= would
// hold, into <MODNAME=>_<member> of the OUTCAT= library, and the model into
// the catalog of the OUTCAT= name (catalog_store_test.cpp).
TEST_F(ModelStoreE2E, CompanionDataSetHoldsTheOutRows) {
  const e2e::Result plain = run("ols out=d.o outactual outpredict noprint", false);
  ASSERT_EQ(plain.status, 0) << plain.out;
  const Csv out = member("lib", "O");
  ASSERT_EQ(out.rows.size(), 2u * 24u);  // ACTUAL and PREDICT rows

  struct Case {
    const char* outcat;
    const char* dir;
    const char* member;
    const char* full;
  };
  for (const Case& c : {Case{"d.store modname=m", "lib", "M_STORE", "D.M_STORE"},
                        Case{"store modname=klein", "work", "KLEIN_STORE", "WORK.KLEIN_STORE"}}) {
    SCOPED_TRACE(c.outcat);
    std::filesystem::remove(root_ / "lib" / "O.csv");
    const e2e::Result r = run(std::string("ols out=d.o outactual outpredict outcat=(") + c.outcat + ") noprint", false);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count(r.out, std::string("NOTE: The observations of the stored model go to the data set ") + c.full +
                               "."),
              1)
        << r.out;
    EXPECT_EQ(count(r.out, "not available yet"), 0) << r.out;
    EXPECT_EQ(count(r.out, "was stored in the catalog"), 1) << r.out;
    ASSERT_TRUE(exists(c.dir, c.member)) << r.out;
    const Csv comp = member(c.dir, c.member);
    EXPECT_EQ(comp.head, out.head);
    EXPECT_EQ(comp.rows, out.rows);
  }
}

// Without catalog storage the model goes to its model description data set
// and that set's companion (store_xml_test.cpp); the catalog form's
// companion data set is not written.
TEST_F(ModelStoreE2E, OtherStorageKindsWriteNoCompanion) {
  for (const char* storage : {"BOTH", "XML"}) {
    SCOPED_TRACE(storage);
    const e2e::Result r = run("ols out=d.o outcat=(d.store modname=m) noprint", false, storage);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count(r.out, "observations of the stored model go to"), 0) << r.out;
    EXPECT_EQ(count(r.out, "not available yet"), 0) << r.out;
    EXPECT_FALSE(exists("lib", "M_STORE"));
    EXPECT_TRUE(exists("lib", "STORE"));
    EXPECT_TRUE(exists("lib", "STORE_MDATA"));
  }
}

// OUTCAT= without MODNAME= names no model: a warning, once for the FIT,
// and every BY group fits and writes its OUT= rows.
TEST_F(ModelStoreE2E, NoModelNameWarnsOnceAndKeepsOutRows) {
  const e2e::Result r = run("ols out=d.o outcat=(d.store) noprint", true);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(count(r.out, "WARNING: OUTCAT=d.store names no MODNAME=; the model is not stored."), 1) << r.out;
  EXPECT_EQ(count(r.out, "NOTE: At OLS Iteration 1 CONVERGE criteria met."), 3) << r.out;
  EXPECT_EQ(count(r.out, "ERROR"), 0) << r.out;
  const Csv out = member("lib", "O");
  ASSERT_EQ(out.rows.size(), 24u);
  for (size_t i = 0; i < out.rows.size(); ++i) EXPECT_EQ(out.cell(i, "g"), std::to_string(i / 8 + 1));
}

// A companion data set that cannot be opened in the first BY group ends
// the store of the FIT: one warning, the later groups fit without trying
// again, and the OUT= data set is back in its holder, closed at the end of
// the step (the host keeps the earlier member of a step with errors).
TEST_F(ModelStoreE2E, CompanionThatCannotBeOpenedLeavesLaterGroupsAlone) {
  std::ofstream(root_ / "lib" / "O.csv") << "kept\n1\n";
  const e2e::Result r = run("ols out=d.o outcat=(nolib.store modname=m)", true);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(count(r.out, "ERROR: The library NOLIB is not assigned."), 1) << r.out;
  EXPECT_EQ(count(r.out, "WARNING: The data set NOLIB.M_STORE for the observations of the stored model could not "
                         "be opened; the model is not stored."),
            1)
      << r.out;
  EXPECT_EQ(count(r.out, "NOTE: At OLS Iteration 1 CONVERGE criteria met."), 3) << r.out;
  EXPECT_EQ(count(r.out, "OLS Parameter Estimates"), 3) << r.out;
  EXPECT_EQ(count(r.out, "not available"), 0) << r.out;
  EXPECT_EQ(count(r.out, "WARNING: Data set D.O was not replaced because the step ended with errors."), 1) << r.out;
  EXPECT_EQ(e2e::readFile((root_ / "lib" / "O.csv").string()), "kept\n1\n");
}

}  // namespace
