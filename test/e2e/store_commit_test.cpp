// The commit of a stored model through the command: the description and
// its companion go in place together or not at all, a run killed between
// their renames is rolled back by the next run, and runs storing into one
// library at once take turns. The estimates after each case are checked
// against R's (test/e2e/data/store_reference.txt, made by
// make_store_reference.R).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "klein_store.h"

namespace {

namespace fs = std::filesystem;

// R's OLS estimates of Klein's consumption equation.
std::map<std::string, double> referenceEstimates() {
  std::map<std::string, double> ref;
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/store_reference.txt");
  std::string name;
  double est, se, t, p, df;
  while (in >> name >> est >> se >> t >> p >> df) ref[name] = est;
  return ref;
}

// The consumption equation with all four parameters (the fit R gives) or a
// shorter one (a different model under the same name).
const std::string kFull =
    "   parms a0-a3;\n   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n";
const std::string kShort = "   parms a0-a1;\n   consump = a0 + a1*corpProf;\n";

// An environment variable set for the life of the object.
struct EnvSet {
  std::string name;
  EnvSet(const std::string& n, const std::string& v) : name(n) { setenv(n.c_str(), v.c_str(), 1); }
  ~EnvSet() { unsetenv(name.c_str()); }
};

class StoreCommitE2E : public e2e::KleinStoreTest {
 protected:
  e2e::Result storeConsumption(const std::string& equations, const std::string& model = "k1",
                               const std::string& storage = "") {
    return runStored("model data=data.klein;\n" + equations + "   fit consump / ols outcat=(mlib.kstore modname=" +
                         model + ");\nrun;\n",
                     storage);
  }
  // Loads the stored model and refits it: its estimates must be R's.
  void expectLoadsReference(const std::string& model, const std::string& storage = "") {
    const e2e::Result r = runStored("model data=data.klein model=mlib.kstore." + model +
                                        ";\n   fit consump / ols;\nrun;\n",
                                    storage);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto est = e2e::estimates(r.json, "OLS");
    const auto ref = referenceEstimates();
    ASSERT_EQ(ref.size(), 4u);
    ASSERT_EQ(est.size(), ref.size()) << r.out;
    for (const auto& [name, value] : ref) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(est.count(name));
      EXPECT_NEAR(est.at(name).est, value, 1e-9 * std::max(1.0, std::fabs(value)));
    }
  }
  // The files of the library that hold models (commit journals and kept
  // copies show up here too).
  std::vector<std::pair<std::string, std::string>> modelFiles() const {
    auto all = snapshot();
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& f : all)
      if (fs::path(f.first).filename().string().rfind(".", 0) != 0 || f.first.find(".commit") != std::string::npos)
        out.push_back(f);
    return out;
  }
};

// A rename of the group commit that fails leaves both members as they
// were, whichever rename it is (the description's data file, the
// companion's description file, its data file), and says so.
TEST_F(StoreCommitE2E, FailedRenameLeavesTheStoredModelAsItWas) {
  ASSERT_EQ(storeConsumption(kFull).status, 0);
  const auto before = modelFiles();
  for (const char* nth : {"1", "2", "3", "4"}) {
    SCOPED_TRACE(nth);
    e2e::Result r;
    {
      EnvSet fail("TARVELIX_TEST_FAIL_COMMIT_RENAME", nth);
      r = storeConsumption(kShort);
    }
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("could not all be put in place"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("NOTE: The model K1 was stored"), std::string::npos) << r.out;
    EXPECT_EQ(modelFiles(), before);
  }
  expectLoadsReference("k1");
}

// A run killed between the renames of its store leaves a journal; the next
// run that assigns the library puts the earlier model back whole (a new
// description never stays beside an old companion) and warns.
TEST_F(StoreCommitE2E, RunKilledBetweenRenamesIsRolledBack) {
  ASSERT_EQ(storeConsumption(kFull).status, 0);
  const auto before = modelFiles();
  for (const char* nth : {"2", "3", "4"}) {
    SCOPED_TRACE(nth);
    e2e::Result killed;
    {
      EnvSet kill("TARVELIX_TEST_KILL_COMMIT_RENAME", nth);
      killed = storeConsumption(kShort);
    }
    EXPECT_NE(killed.status, 0) << killed.out;
    EXPECT_NE(modelFiles(), before) << "the killed run changed nothing: the fault was not injected";
    const e2e::Result next = runStored("model data=data.klein model=mlib.kstore.k1;\n   fit consump / ols;\nrun;\n");
    EXPECT_EQ(next.status, 1) << next.out;
    EXPECT_NE(next.out.find("were put back as they were before"), std::string::npos) << next.out;
    EXPECT_EQ(modelFiles(), before);
  }
  expectLoadsReference("k1");
}

// Six runs storing six models into one description data set at once: each
// says it stored its model, and all six load afterwards.
TEST_F(StoreCommitE2E, ConcurrentStoresKeepEveryModel) {
  std::string script = "cd " + root_.string() + " && ";
  for (int i = 1; i <= 6; ++i) {
    const std::string p = (root_ / ("p" + std::to_string(i) + ".tvx")).string();
    std::ofstream(p) << "model data=data.klein;\n" + kFull + "   fit consump / ols outcat=(mlib.kstore modname=k" +
                            std::to_string(i) + ");\nrun;\n";
    script += "( TARVELIX_MODULE=" + std::string(TVX_MODULE) + " " + TVX_BIN + " --lib data=" + TVX_DATA_DIR + " " +
              libArgs() + " " + p + " > out" + std::to_string(i) + " 2>&1; echo $? > rc" + std::to_string(i) +
              " ) & ";
  }
  script += "wait";
  ASSERT_EQ(e2e::shell(script).status, 0);
  for (int i = 1; i <= 6; ++i) {
    const std::string k = std::to_string(i);
    SCOPED_TRACE("K" + k);
    const std::string out = e2e::slurp(root_ / ("out" + k));
    EXPECT_EQ(e2e::slurp(root_ / ("rc" + k)), "0\n") << out;
    EXPECT_NE(out.find("NOTE: The model K" + k + " was stored"), std::string::npos) << out;
  }
  for (int i = 1; i <= 6; ++i) expectLoadsReference("k" + std::to_string(i));
}

}  // namespace
