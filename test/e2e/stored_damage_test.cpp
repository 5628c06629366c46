// Stored models cut short, and the default store of a step that loads a
// model, through the command.
//
// A description data set cut at a row boundary, or a companion data set
// cut at a line boundary, is a damaged model: one ERROR naming what is
// missing, exit 2, nothing loaded and nothing fitted. A step with MODEL=
// and no STORE keeps no program by default, so WORK._MODEL_ of an earlier
// step stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_tables.h"
#include "test/e2e/klein_store.h"

namespace {

namespace fs = std::filesystem;

// The rows of a CSV file, each with its line break (a quoted cell may
// hold line breaks of its own).
std::vector<std::string> csvRows(const fs::path& p) {
  const std::string s = e2e::slurp(p);
  std::vector<std::string> rows;
  std::string row;
  bool quoted = false;
  for (char c : s) {
    row += c;
    if (c == '"') quoted = !quoted;
    if (c == '\n' && !quoted) rows.push_back(std::move(row)), row.clear();
  }
  if (!row.empty()) rows.push_back(row);
  return rows;
}

// Keeps the file's first `keep` rows.
void keepRows(const fs::path& p, size_t keep) {
  const std::vector<std::string> rows = csvRows(p);
  std::string all;
  for (size_t i = 0; i < keep && i < rows.size(); ++i) all += rows[i];
  std::ofstream(p, std::ios::binary | std::ios::trunc) << all;
}

class StoredDamage : public e2e::KleinStoreTest {
 protected:
  e2e::Result loadAndFit() {
    return runStored("model data=data.klein model=mlib.kstore.k3;\n   fit consump invest privWage / 3sls;\nrun;\n");
  }
  // The run refused the model with one ERROR holding `what`, loaded and
  // fitted nothing.
  void expectRefused(const e2e::Result& r, const std::string& what) {
    expectModelRefused(r, "K3", what);
    EXPECT_EQ(r.out.find("were rebuilt"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(root_ / "work" / "_K3.csv"));
  }
};

TEST_F(StoredDamage, ADescriptionCutAtARowBoundaryIsRefused) {
  ASSERT_EQ(storeKleinIn("kstore", "XML").status, 0);
  const fs::path desc = mlibFile("KSTORE.csv");
  ASSERT_FALSE(desc.empty());
  ASSERT_GT(csvRows(desc).size(), 20u);
  // The header and the first six rows: the program's records, with the
  // model's header, lists and fit options gone.
  keepRows(desc, 7);
  expectRefused(loadAndFit(), "ModelHeader");
}

TEST_F(StoredDamage, ADescriptionWithoutItsLastRecordsIsRefused) {
  ASSERT_EQ(storeKleinIn("kstore", "XML").status, 0);
  const fs::path desc = mlibFile("KSTORE.csv");
  const std::vector<std::string> rows = csvRows(desc);
  // Every row before the restrictions' record: the fit's records are all there.
  size_t keep = 0;
  while (keep < rows.size() && rows[keep].find(",Restrictions,") == std::string::npos) ++keep;
  ASSERT_LT(keep, rows.size());
  keepRows(desc, keep);
  expectRefused(loadAndFit(), "Restrictions");
}

TEST_F(StoredDamage, ACompanionCutAtALineBoundaryIsRefused) {
  ASSERT_EQ(storeKleinIn("kstore", "XML").status, 0);
  const fs::path comp = mlibFile("KSTORE_MDATA.csv");
  ASSERT_FALSE(comp.empty());
  const size_t n = csvRows(comp).size();
  // Without its last 27 rows: the residuals of the fit's last nine
  // observations (three equations each).
  ASSERT_GT(n, 60u);
  keepRows(comp, n - 27);
  expectRefused(loadAndFit(), "residuals of 12 observations for the 21 observations its header counts");
}

TEST_F(StoredDamage, AStepThatLoadsAModelLeavesTheDefaultStoreAsItWas) {
  ASSERT_EQ(storeKleinIn("kstore", "XML").status, 0);
  // A step of its own keeps its program as WORK._MODEL_.
  const e2e::Result first = runStored("model data=data.klein;\n" + e2e::kKleinEquations +
                                      "   fit consump / ols;\nrun;\n");
  ASSERT_EQ(first.status, 0) << first.out;
  const fs::path kept = root_ / "work" / "_MODEL_.csv";
  ASSERT_TRUE(fs::exists(kept)) << first.out;
  const std::string before = e2e::slurp(kept);
  EXPECT_NE(e2e::upperText(before).find("CONSUMP"), std::string::npos);

  // A step that loads a model without STORE stores nothing by default.
  const e2e::Result loaded = loadAndFit();
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  EXPECT_EQ(e2e::slurp(kept), before);

  // And _MODEL_ is still the first step's program.
  const e2e::Result again =
      runStored("model data=data.klein model=_model_;\n   fit consump / ols;\nrun;\n");
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(e2e::table(again.json, "ParameterEstimates", "OLS").found) << again.out;
}

}  // namespace
