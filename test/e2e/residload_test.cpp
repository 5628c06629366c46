// Through the command: the residual series of a stored model come back as
// WORK._<model> when MODEL= loads it, go back into the companion rows when
// the loaded model is stored again, and a forged companion stops the load
// before anything runs; --describe-model prints the summary of a stored
// model without loading it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "csv_support.h"
#include "test/e2e/json_support.h"
#include "json_tables.h"
#include "run_support.h"
#include "klein_store.h"
#include "tempdir_fixture.h"

namespace {

namespace fs = std::filesystem;

const std::string kKlein = e2e::kKleinProgram + "   id year;\n";

class ResidLoadE2E : public e2e::KleinStoreTest {
 protected:
  std::string libs() const { return libArgs(); }
  e2e::Result run(const std::string& program) { return runStored(program); }
  // The command with --describe-model and no program.
  e2e::Result describe(const std::string& names) {
    const fs::path json = root_ / "d.json";
    fs::remove(json);
    e2e::Result r = e2e::shell(std::string("TARVELIX_MODULE=") + TVX_MODULE + " timeout -s KILL 60 " + TVX_BIN + " " +
                               libs() + " --json " + json.string() + " " + names + " 2>&1");
    r.json = e2e::slurp(json);
    return r;
  }
  fs::path member(const std::string& name) { return root_ / "mlib" / (name + ".csv"); }
  std::string read(const std::string& name) { return e2e::slurp(member(name)); }
  void write(const std::string& name, const std::string& text) { std::ofstream(member(name), std::ios::binary) << text; }
  // Klein's model I by 3SLS stored as MLIB.KSTORE.K3, its OUT= RESIDUAL
  // rows in MLIB.RES; the original run's output is kept.
  e2e::Result original;
  void storeKlein() {
    original = run(std::string("model data=data.klein;\n") + kKlein +
                   "   fit consump invest privWage / 3sls outcat=(mlib.kstore modname=k3) out=mlib.res outresid;\n"
                   "run;\n");
    ASSERT_EQ(original.status, 0) << original.out;
    ASSERT_TRUE(fs::exists(member("KSTORE_MDATA")));
  }
  // The companion rows of a model without their key, in stored order.
  std::vector<std::string> companionRows(const std::string& key, bool observationsOnly) {
    std::vector<std::string> rows;
    std::istringstream in(read("KSTORE_MDATA"));
    for (std::string l; std::getline(in, l);) {
      if (l.rfind(key + ",", 0) != 0) continue;
      if (observationsOnly && l.find(",COV") != std::string::npos) continue;
      rows.push_back(l.substr(key.size()));
    }
    return rows;
  }
};

// The rebuilt WORK._K3 holds, row for row, the ID variable and the
// residuals of the original FIT's OUT= RESIDUAL rows, to the last digit.
TEST_F(ResidLoadE2E, LoadedResidualsEqualTheOriginalOutResidualRows) {
  storeKlein();
  const e2e::Result r = run("model data=data.klein model=mlib.kstore.k3;\nrun;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(e2e::countOf(r.out, "NOTE: The residual series of the model K3 were rebuilt as WORK._K3."), 1) << r.out;
  const e2e::Csv back = e2e::readCsv(root_ / "work" / "_K3.csv");
  const e2e::Csv out = e2e::readCsv(member("RES"));
  ASSERT_EQ(back.head, (std::vector<std::string>{"YEAR", "CONSUMP", "INVEST", "PRIVWAGE"}));
  ASSERT_EQ(out.rows.size(), 22u);
  ASSERT_EQ(back.rows.size(), out.rows.size());
  for (const std::string& v : back.head) EXPECT_EQ(back.column(v), out.column(v)) << v;
  // The first year has no residuals (its lags are missing) and keeps its row.
  EXPECT_EQ(back.cell(0, "YEAR"), "1920");
  EXPECT_EQ(back.cell(0, "CONSUMP"), ".");
}

// Store K3, load it, refit and store it as K4: the companion's observation
// rows of K4 are K3's but for the key (the loaded series moved back), also
// though the refit's residuals differ from the stored ones in their last
// bits. A fit on other observations stores its own rows.
TEST_F(ResidLoadE2E, StoringALoadedModelAgainMovesItsResidualSeries) {
  storeKlein();
  const e2e::Result r = run(
      "model data=data.klein model=mlib.kstore.k3;\n"
      "   fit consump invest privWage / 3sls outcat=(mlib.kstore modname=k4);\nrun;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(e2e::countOf(r.out, "NOTE: The residual series of the loaded model in WORK._K3 are stored with the model K4."), 1)
      << r.out;
  const std::vector<std::string> k3 = companionRows("M.K3", true), k4 = companionRows("M.K4", true);
  ASSERT_EQ(k3.size(), 22u * 4);  // YEAR and three residuals per observation
  EXPECT_EQ(k4, k3);
  // Loaded from K4, the residuals are K3's again.
  const e2e::Csv k3Series = e2e::readCsv(root_ / "work" / "_K3.csv");
  ASSERT_EQ(run("model data=data.klein model=mlib.kstore.k4;\nrun;\n").status, 0);
  const e2e::Csv k4Series = e2e::readCsv(root_ / "work" / "_K4.csv");
  ASSERT_EQ(k4Series.rows.size(), 22u);
  for (const char* v : {"CONSUMP", "INVEST", "PRIVWAGE"}) EXPECT_EQ(k4Series.column(v), k3Series.column(v)) << v;

  // Fifteen years of data: not the loaded model's observations.
  std::string shortData;
  {
    std::istringstream in(e2e::slurp(fs::path(TVX_DATA_DIR) / "klein.csv"));
    std::string l;
    for (int i = 0; i < 16 && std::getline(in, l); ++i) shortData += l + "\n";
  }
  write("KSHORT", shortData);
  const e2e::Result s = run(
      "model data=mlib.kshort model=mlib.kstore.k3;\n"
      "   fit consump invest privWage / 3sls outcat=(mlib.kstore modname=k5);\nrun;\n");
  ASSERT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(e2e::countOf(s.out, "are stored with the model K5"), 0) << s.out;
  const std::vector<std::string> k5 = companionRows("M.K5", true);
  // YEAR (the ID list comes back with the load) and three residuals.
  EXPECT_EQ(k5.size(), 15u * 4) << "the fit's own residual rows";
}

// A forged or damaged companion: one ERROR naming the model and the data
// set, exit status 2, nothing submitted or written, no member changed, the
// step runs nothing.
TEST_F(ResidLoadE2E, ForgedCompanionRowsStopTheLoad) {
  storeKlein();
  const std::string desc = read("KSTORE"), data = read("KSTORE_MDATA");
  struct Case {
    const char* name;
    std::string from, to;
    const char* says;
  } cases[] = {
      {"variable X; delete", "M.K3,1,YEAR,ID,", "M.K3,1,\"X; delete\",ID,", "not a host name (X; delete)"},
      {"quote in a name", "M.K3,2,INVEST,RESID,", "M.K3,2,\"IN'V\",RESID,", "not a host name"},
      // An observation past the others: the residuals no longer cover the fit's.
      {"_Index_ 1e9", "M.K3,5,CONSUMP,RESID,", "M.K3,1000000000,CONSUMP,RESID,",
       "holds residuals of 22 observations, some of them not for every equation, for the 21 observations"},
      {"_Index_ -5", "M.K3,5,CONSUMP,RESID,", "M.K3,-5,CONSUMP,RESID,", "observation number"},
      {"duplicate", "M.K3,5,CONSUMP,RESID,", "M.K3,6,CONSUMP,RESID,", "stored twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string forged = data;
    const size_t at = forged.find(c.from);
    ASSERT_NE(at, std::string::npos);
    forged.replace(at, c.from.size(), c.to);
    write("KSTORE_MDATA", forged);
    fs::remove(root_ / "work" / "_K3.csv");
    const e2e::Result r = run(
        "model data=data.klein model=mlib.kstore.k3;\n   fit consump invest privWage / 3sls;\nrun;\n");
    EXPECT_EQ(r.status, 2) << r.out;
    const std::vector<std::string> errors = e2e::lines(r.out, "ERROR");
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_NE(errors[0].find("The model K3 was not loaded from the model description data set MLIB.KSTORE"),
              std::string::npos)
        << errors[0];
    EXPECT_NE(errors[0].find("MLIB.KSTORE_MDATA"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.says), std::string::npos) << errors[0];
    EXPECT_EQ(e2e::countOf(r.out, "ParameterEstimates"), 0);
    EXPECT_TRUE(e2e::objectsNamed(r.json, "ParameterEstimates").empty());
    EXPECT_FALSE(fs::exists(root_ / "work" / "_K3.csv"));
    EXPECT_EQ(read("KSTORE"), desc);
    EXPECT_EQ(read("KSTORE_MDATA"), forged);
  }
}

// The stored-model summary: what it prints agrees with the summary the
// original FIT printed (the same counts and the same parameters, equations
// and exogenous symbols), and it loads nothing.
TEST_F(ResidLoadE2E, DescribeModelPrintsTheStoredSummary) {
  storeKlein();
  const std::string desc = read("KSTORE"), data = read("KSTORE_MDATA");
  const e2e::Result d = describe("--describe-model mlib.kstore.k3");
  ASSERT_EQ(d.status, 0) << d.out;
  EXPECT_EQ(e2e::countOf(d.out, "NOTE: The summary of the model K3 stored in MLIB.KSTORE follows."), 1) << d.out;
  const auto stored = e2e::facts(d.json, "ModSummary");
  const auto orig = e2e::facts(original.json, "ModSummary");
  for (const char* label : {"Exogenous", "Parameters", "ID variables", "Equations"}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(stored.count(label)) << d.json;
    ASSERT_TRUE(orig.count(label));
    EXPECT_EQ(stored.at(label), orig.at(label));
  }
  EXPECT_EQ(stored.at("Endogenous"), 3);
  // The tree: each section's names as the original lists them.
  auto section = [](const e2e::Json& rows, const std::string& heading) {
    std::vector<std::string> names;
    bool in = false;
    for (const auto& r : rows) {
      const int level = r["level"].get<int>();
      if (level == 2) in = r["text"] == heading;
      else if (in && level == 3) names.push_back(r["text"].get<std::string>());
    }
    return names;
  };
  const e2e::Json a = e2e::objectsNamed(original.json, "ModVars"), b = e2e::objectsNamed(d.json, "ModVars");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  for (const char* heading : {"Parameters", "Equations", "Exogenous symbols"}) {
    SCOPED_TRACE(heading);
    EXPECT_FALSE(section(b[0], heading).empty());
    EXPECT_EQ(section(b[0], heading), section(a[0], heading));
  }
  EXPECT_EQ(section(b[0], "Endogenous"), (std::vector<std::string>{"CONSUMP", "INVEST", "PRIVWAGE"}));
  EXPECT_FALSE(fs::exists(root_ / "work" / "_K3.csv"));
  EXPECT_EQ(read("KSTORE"), desc);
  EXPECT_EQ(read("KSTORE_MDATA"), data);
}

// A model that cannot be described is one ERROR each and exit status 2,
// and nothing is printed for it; the others are described.
TEST_F(ResidLoadE2E, DescribeModelRefusesWhatItCannotRead) {
  storeKlein();
  std::string desc = read("KSTORE");
  const std::string header = "<N n=\"\"NumVars\"\">3</N>";
  const size_t at = desc.find(header);
  ASSERT_NE(at, std::string::npos);
  write("HOSTILE", std::string(desc).replace(at, header.size(), "<N n=\"\"NumVars\"\">-1</N>"));
  for (const char* ext : {".meta.json", "_MDATA.csv", "_MDATA.meta.json"})
    fs::copy_file(root_ / "mlib" / (std::string("KSTORE") + ext), root_ / "mlib" / (std::string("HOSTILE") + ext));
  const e2e::Result d = describe(
      "--describe-model mlib.kstore.nope --describe-model 'mlib.kstore.x;y' --describe-model mlib.hostile.k3 "
      "--describe-model mlib.kstore.k3");
  EXPECT_EQ(d.status, 2) << d.out;
  const std::vector<std::string> errors = e2e::lines(d.out, "ERROR");
  ASSERT_EQ(errors.size(), 3u) << d.out;
  EXPECT_NE(errors[0].find("holds no model NOPE"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("x;y"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("MLIB.HOSTILE"), std::string::npos) << errors[2];
  EXPECT_NE(errors[2].find("VariableList at Sequence"), std::string::npos) << errors[2];
  EXPECT_EQ(e2e::objectsNamed(d.json, "ModVars").size(), 1u);
}

}  // namespace
