// The commit of a stored model through the command: the description and
// its companion go in place together or not at all, a run killed between
// their renames is rolled back by the next run, and runs storing into one
// library at once take turns. The estimates after each case are checked
// against R's (test/e2e/data/store_reference.txt, made by
// make_store_reference.R).
#include <gtest/gtest.h>
#include <expat.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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
  void expectLoadsReference(const std::string& model, const std::string& storage = "",
                            const std::string& store = "kstore") {
    const e2e::Result r = runStored("model data=data.klein model=mlib." + store + "." + model +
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
    EXPECT_NE(next.out.find("put back as they were before"), std::string::npos) << next.out;
    EXPECT_EQ(modelFiles(), before);
  }
  expectLoadsReference("k1");
}

// A load while another run's store stands between its renames (stopped
// there): the load waits for the store's commit and reads the model it
// commits whole, estimates and companion alike. Its simulation is the one
// a later load of that model gives; a load that read the new description
// beside the old companion would draw with the other fit's S matrix.
TEST_F(StoreCommitE2E, LoadDuringAStoreReadsOneCommit) {
  // The XML form stops between the description's and the companion's
  // renames; the catalog form between its entries'.
  struct Case {
    std::string storage, store;
    int stopAt;
  };
  for (const Case& c : {Case{"", "kstore", 3}, Case{"CATALOG", "kcat", 2}}) {
    SCOPED_TRACE(c.storage.empty() ? "XML" : c.storage);
    for (const char* tag : {"store", "load"})
      for (const char* ext : {".rc", ".pid", ".out"}) fs::remove(root_ / (std::string(tag) + ext));
    ASSERT_EQ(runStored("model data=data.klein;\n" + kFull + "   fit consump / ols outcat=(mlib." + c.store +
                            " modname=k1);\nrun;\n",
                        c.storage)
                  .status,
              0);
    const std::string cmd = std::string("TARVELIX_MODULE=") + TVX_MODULE + " " + TVX_BIN + " --lib data=" +
                            TVX_DATA_DIR + " " + libArgs(c.storage) + " ";
    const fs::path storeP = root_ / "store.tvx", loadP = root_ / "load.tvx", refP = root_ / "ref.tvx";
    // The same equation fitted on fewer years: other estimates, another S.
    std::ofstream(storeP) << "model data=data.klein;\n" + kFull + "   range year = 1921 to 1935;\n   fit consump / ols outcat=(mlib." +
                                 c.store + " modname=k1);\nrun;\n";
    auto simulate = [&](const std::string& out) {
      return "model data=data.klein model=mlib." + c.store + ".k1;\n   range year = 1921 to 1925;\n"
             "   solve consump / random=3 seed=5 out=mlib." + out + ";\nrun;\n";
    };
    std::ofstream(loadP) << simulate("raced");
    std::ofstream(refP) << simulate("after");
    auto background = [&](const fs::path& program, const std::string& tag, const std::string& env) {
      const std::string out = (root_ / (tag + ".out")).string(), rc = (root_ / (tag + ".rc")).string();
      e2e::shell("( " + env + " " + cmd + program.string() + " > " + out + " 2>&1 < /dev/null; echo $? > " + rc + ".part && mv " + rc + ".part " + rc +
                 " ) > /dev/null 2>&1 & echo $! > " + (root_ / (tag + ".pid")).string());
    };
    auto done = [&](const std::string& tag) { return fs::exists(root_ / (tag + ".rc")); };
    auto waitFor = [&](const std::function<bool()>& what, int seconds) {
      for (int i = 0; i < seconds * 20; ++i) {
        if (what()) return true;
        usleep(50000);
      }
      return what();
    };
    // The store's process: the child of the subshell whose pid was written.
    background(storeP, "store", "TARVELIX_TEST_STOP_COMMIT_RENAME=" + std::to_string(c.stopAt));
    auto stoppedPid = [&]() -> std::string {
      for (const auto& d : fs::directory_iterator("/proc")) {
        const std::string stat = e2e::slurp(d.path() / "stat");
        const std::string pidOfParent = e2e::slurp(root_ / "store.pid");
        // "pid (comm) state ppid ..."
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (state == 'T' && !pidOfParent.empty() && ppid == std::atol(pidOfParent.c_str()))
          return d.path().filename().string();
      }
      return "";
    };
    std::string storePid;
    ASSERT_TRUE(waitFor([&] { return !(storePid = stoppedPid()).empty() || done("store"); }, 60));
    ASSERT_FALSE(storePid.empty()) << "the store did not stop between its renames: " << e2e::slurp(root_ / "store.out");
    background(loadP, "load", "");
    // The load waits for the store: it says so and does not end.
    const bool waits = waitFor(
        [&] { return e2e::slurp(root_ / "load.out").find("Waiting for another run") != std::string::npos; }, 20);
    EXPECT_TRUE(waits) << e2e::slurp(root_ / "load.out");
    EXPECT_FALSE(done("load")) << e2e::slurp(root_ / "load.out");
    ::kill(std::atoi(storePid.c_str()), SIGCONT);
    ASSERT_TRUE(waitFor([&] { return done("store") && done("load"); }, 120));
    EXPECT_EQ(e2e::slurp(root_ / "store.rc"), "0\n") << e2e::slurp(root_ / "store.out");
    EXPECT_EQ(e2e::slurp(root_ / "load.rc"), "0\n") << e2e::slurp(root_ / "load.out");
    // The model the store committed, loaded after it.
    const e2e::Result ref = e2e::shell(cmd + refP.string() + " 2>&1");
    ASSERT_EQ(ref.status, 0) << ref.out;
    const std::string raced = e2e::slurp(mlibFile("RACED.csv")), after = e2e::slurp(mlibFile("AFTER.csv"));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(raced, after) << "the load read the stored model's parts from two commits";
  }
}

// Six runs storing six models into one description data set at once: each
// says it stored its model, and all six load afterwards.
TEST_F(StoreCommitE2E, ConcurrentStoresKeepEveryModel) {
  std::string script;
  for (int i = 1; i <= 6; ++i) {
    const std::string p = (root_ / ("p" + std::to_string(i) + ".tvx")).string();
    std::ofstream(p) << "model data=data.klein;\n" + kFull + "   fit consump / ols outcat=(mlib.kstore modname=k" +
                            std::to_string(i) + ");\nrun;\n";
    script += "( TARVELIX_MODULE=" + std::string(TVX_MODULE) + " " + TVX_BIN + " --lib data=" + TVX_DATA_DIR + " " +
              libArgs() + " " + p + " > " + (root_ / ("out" + std::to_string(i))).string() + " 2>&1; echo $? > " +
              (root_ / ("rc" + std::to_string(i))).string() + " ) & ";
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

// ---- The catalog form (CMPMODEL=CATALOG): the entries and the data set of
// the model's observations, MLIB.K1_KCAT.

// A data set of the observations' name that a store did not make is the
// user's: the store stops with one ERROR and nothing changes, the data set
// least of all. A store that fails leaves no observations behind.
TEST_F(StoreCommitE2E, CatalogStoreIsAllOrNothing) {
  const std::string mine = "x,y\n1,2\n3,4\n";
  std::ofstream(root_ / "mlib" / "K1_KCAT.csv") << mine;
  const auto before = modelFiles();
  const e2e::Result r = runStored("model data=data.klein;\n" + kFull +
                                      "   fit consump / ols outcat=(mlib.kcat modname=k1);\nrun;\n",
                                  "CATALOG");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(e2e::errorLines(r.out).size(), 1u) << r.out;
  EXPECT_NE(r.out.find("ERROR: The data set MLIB.K1_KCAT was not made by a store of a model"), std::string::npos)
      << r.out;
  EXPECT_EQ(e2e::slurp(root_ / "mlib" / "K1_KCAT.csv"), mine);
  EXPECT_EQ(modelFiles(), before);

  // The catalog cannot be opened (a file stands in its place): the
  // observations' data set is not left behind either.
  fs::remove(root_ / "mlib" / "K1_KCAT.csv");
  std::ofstream(root_ / "mlib" / "KCAT.cat") << "not a catalog";
  const auto blocked = modelFiles();
  const e2e::Result b = runStored("model data=data.klein;\n" + kFull +
                                      "   fit consump / ols outcat=(mlib.kcat modname=k1);\nrun;\n",
                                  "CATALOG");
  EXPECT_EQ(b.status, 2) << b.out;
  EXPECT_EQ(modelFiles(), blocked) << b.out;

  // A store that succeeds writes both, and a later one replaces both; a
  // failed rename of the later one leaves both as they were.
  fs::remove(root_ / "mlib" / "KCAT.cat");
  const e2e::Result ok = runStored("model data=data.klein;\n" + kFull +
                                       "   fit consump / ols outcat=(mlib.kcat modname=k1);\nrun;\n",
                                   "CATALOG");
  ASSERT_EQ(ok.status, 0) << ok.out;
  ASSERT_FALSE(mlibFile("K1_KCAT.csv").empty()) << ok.out;
  ASSERT_FALSE(catalogEntry("kcat", "K1.MODPARMS").empty()) << ok.out;
  const auto stored = modelFiles();
  for (const char* nth : {"1", "2", "3"}) {
    SCOPED_TRACE(nth);
    EnvSet fail("TARVELIX_TEST_FAIL_COMMIT_RENAME", nth);
    const e2e::Result f = runStored("model data=data.klein;\n" + kShort +
                                        "   fit consump / ols outcat=(mlib.kcat modname=k1);\nrun;\n",
                                    "CATALOG");
    EXPECT_EQ(f.status, 2) << f.out;
    EXPECT_EQ(modelFiles(), stored) << f.out;
  }
  const e2e::Result load =
      runStored("model data=data.klein model=mlib.kcat.k1;\n   fit consump / ols;\nrun;\n", "CATALOG");
  ASSERT_EQ(load.status, 0) << load.out;
  const auto est = e2e::estimates(load.json, "OLS");
  for (const auto& [name, value] : referenceEstimates()) {
    ASSERT_TRUE(est.count(name)) << load.out;
    EXPECT_NEAR(est.at(name).est, value, 1e-9 * std::max(1.0, std::fabs(value))) << name;
  }
}

// Catalog entries are regular files of the catalog: a link (to a device,
// to a file outside the library), a pipe, or an entry past the size limit
// is refused with one ERROR at once (the host's, naming the entry and why;
// the load's own line is a NOTE), never read; a catalog directory that
// is a link is neither written nor deleted from.
TEST_F(StoreCommitE2E, CatalogEntriesAreRegularFilesInsideTheLibrary) {
  const std::string store = "model data=data.klein;\n" + kFull +
                            "   fit consump / ols outcat=(mlib.kcat modname=k1);\nrun;\n";
  ASSERT_EQ(runStored(store, "CATALOG").status, 0);
  const fs::path entry = catalogEntry("kcat", "K1.MODPARMS");
  ASSERT_FALSE(entry.empty());
  const fs::path saved = root_ / "saved.modparms";
  fs::copy_file(entry, saved);
  struct Case {
    const char* name;
    void (*plant)(const fs::path& entry);
  };
  const Case cases[] = {
      {"link to /dev/zero", [](const fs::path& e) { fs::create_symlink("/dev/zero", e); }},
      {"link to /etc/passwd", [](const fs::path& e) { fs::create_symlink("/etc/passwd", e); }},
      {"pipe", [](const fs::path& e) { ASSERT_EQ(::mkfifo(e.c_str(), 0600), 0); }},
      {"65 MiB", [](const fs::path& e) {
         std::ofstream(e) << "x";
         fs::resize_file(e, (uintmax_t)65 << 20);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(entry);
    c.plant(entry);
    const e2e::Result r =
        runStored("model data=data.klein model=mlib.kcat.k1;\n   fit consump / ols;\nrun;\n", "CATALOG", 30);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("Catalog entry MLIB.KCAT.K1.MODPARMS is not read"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("root:"), std::string::npos) << r.out;
    // One ERROR for the one fault, the host's; the load's line names the
    // model and points to it, with no raw status.
    EXPECT_EQ(e2e::errorLines(r.out).size(), 1u) << r.out;
    EXPECT_NE(r.out.find("NOTE: The model K1 was not loaded from the catalog MLIB.KCAT: the entry "
                         "MLIB.KCAT.K1.MODPARMS cannot be read (the ERROR above says why)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("status"), std::string::npos) << r.out;
  }
  fs::remove(entry);
  fs::copy_file(saved, entry);
  expectLoadsReference("k1", "CATALOG", "kcat");

  // The catalog directory a link to a folder outside the library: OUTCAT=
  // writes nothing there, DELETEMODEL deletes nothing there.
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::copy_file(saved, outside / "K2.MODPARMS");
  fs::create_directory_symlink(outside, root_ / "mlib" / "OCAT.cat");
  const auto outsideBefore = e2e::slurp(outside / "K2.MODPARMS");
  const e2e::Result w = runStored("model data=data.klein;\n" + kFull +
                                      "   fit consump / ols outcat=(mlib.ocat modname=k1);\nrun;\n",
                                  "CATALOG");
  EXPECT_EQ(w.status, 2) << w.out;
  EXPECT_NE(w.out.find("is a link"), std::string::npos) << w.out;
  const e2e::Result d = runStored("model;\n  deletemodel mlib.ocat.k2;\nrun;\n", "CATALOG");
  EXPECT_NE(d.status, 0) << d.out;
  size_t files = 0;
  for (const auto& f : fs::directory_iterator(outside)) files += f.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(e2e::slurp(outside / "K2.MODPARMS"), outsideBefore);
}

// ---- A step that ends with an ERROR stores nothing, in either form.

// OUT= fails to be written (an injected full disk) after the FIT: the step
// ends with errors, so neither the description data set nor the catalog
// entry of OUTMODEL= is replaced, and no catalog entry is made in the
// description data set's stead. The program stored by an earlier run stays
// as it was.
TEST_F(StoreCommitE2E, FailedStepStoresNoProgram) {
  const std::string program = "model data=data.klein outmodel=mlib.cat.m1;\n" + kFull +
                              "   fit consump / ols out=mlib.o;\nrun;\n";
  for (const char* storage : {"", "CATALOG", "XML"}) {
    SCOPED_TRACE(storage);
    for (const auto& e : fs::directory_iterator(root_ / "mlib")) fs::remove_all(e.path());
    ASSERT_EQ(runStored(program, storage).status, 0);
    const auto before = modelFiles();
    e2e::Result r;
    {
      EnvSet fail("TARVELIX_TEST_FAIL_ROW_WRITE", "DATA:3");
      r = runStored(program, storage);
    }
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(e2e::countOf(r.out, "stored"), 0) << r.out;
    EXPECT_EQ(e2e::countOf(r.out, "not replaced because the step ended with errors"), 1) << r.out;
    EXPECT_EQ(modelFiles(), before) << r.out;
  }
  // A first store in a failing step leaves no catalog entry behind either.
  for (const auto& e : fs::directory_iterator(root_ / "mlib")) fs::remove_all(e.path());
  EnvSet fail("TARVELIX_TEST_FAIL_ROW_WRITE", "DATA:3");
  const e2e::Result r = runStored(program);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_TRUE(modelFiles().empty()) << r.out;
}

// A description data set whose file is read-only (mode 444) is not
// replaced by a store (a rename would take the file over): one ERROR, and
// both members stay as they were.
TEST_F(StoreCommitE2E, ReadOnlyDescriptionIsNotReplaced) {
  ASSERT_EQ(storeConsumption(kFull).status, 0);
  const fs::path desc = mlibFile("KSTORE.csv");
  ASSERT_FALSE(desc.empty());
  fs::permissions(desc, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const auto before = modelFiles();
  const e2e::Result r = storeConsumption(kShort, "k2");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("ERROR: Data set MLIB.KSTORE is read-only to this run and is not replaced"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("NOTE: The model K2 was stored"), std::string::npos) << r.out;
  EXPECT_EQ(modelFiles(), before);
  EXPECT_EQ(fs::status(desc).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(desc, fs::perms::owner_write, fs::perm_options::add);
  expectLoadsReference("k1");
}

// COPYMODEL reads what it copies as a load would: a model whose document
// holds an external entity is refused with one ERROR and nothing is
// written. A copy over a model of the destination's name says so in a NOTE.
TEST_F(StoreCommitE2E, CopyModelChecksWhatItCopiesAndNamesWhatItReplaces) {
  ASSERT_EQ(storeConsumption(kFull).status, 0);
  ASSERT_EQ(storeConsumption(kShort, "k2").status, 0);
  const e2e::Result c = runStored("model;\n  copymodel model=mlib.kstore.k1 outmodel=mlib.kstore.k2;\nrun;\n");
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(e2e::countOf(c.out, "NOTE: The MODEL K2 of MLIB.KSTORE was replaced by the copy."), 1) << c.out;
  expectLoadsReference("k2");
  const e2e::Result fresh = runStored("model;\n  copymodel model=mlib.kstore.k1 outmodel=mlib.kstore.k4;\nrun;\n");
  ASSERT_EQ(fresh.status, 0) << fresh.out;
  EXPECT_EQ(e2e::countOf(fresh.out, "was replaced by the copy"), 0) << fresh.out;

  const std::string external =
      "<!DOCTYPE L [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><L n=\"Junk\"><S n=\"x\">&e;</S></L>";
  std::string q;
  for (char ch : external) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  std::ofstream(mlibFile("KSTORE.csv"), std::ios::app) << "M.K1,MODEL,1000,Range,\"\",\"\",0,.,.,\"" + q + "\"\n";
  const auto before = modelFiles();
  const e2e::Result h = runStored("model;\n  copymodel model=mlib.kstore.k1 outmodel=mlib.kstore.k3;\nrun;\n");
  EXPECT_EQ(h.status, 2) << h.out;
  const auto errors = e2e::errorLines(h.out);
  ASSERT_EQ(errors.size(), 1u) << h.out;
  EXPECT_NE(errors[0].find("cannot be loaded"), std::string::npos) << h.out;
  EXPECT_EQ(h.out.find("root:"), std::string::npos) << h.out;
  EXPECT_EQ(modelFiles(), before);
}

// ---- Text that is not UTF-8.

// True when the text is well-formed XML character data, as an XML parser
// sees it.
bool wellFormedText(const std::string& text) {
  std::string doc = "<d>";
  for (char c : text) {
    if (c == '<') doc += "&lt;";
    else if (c == '>') doc += "&gt;";
    else if (c == '&') doc += "&amp;";
    else doc += c;
  }
  doc += "</d>";
  XML_Parser x = XML_ParserCreate("UTF-8");
  const bool ok = XML_Parse(x, doc.data(), (int)doc.size(), 1) == XML_STATUS_OK;
  XML_ParserFree(x);
  return ok;
}

// A Latin-1 byte in MODLABEL=: the description holds well-formed UTF-8
// (U+FFFD in the byte's place) and the model loads. In the program (a
// LABEL statement, a PUT string) the byte cannot be kept as written, and a
// program that would read back as another is not stored: the good model
// stored earlier under the name stays, in both forms.
TEST_F(StoreCommitE2E, Latin1ProgramTextIsStoredAsUtf8) {
  ASSERT_EQ(storeConsumption(kFull).status, 0);
  const std::string labelled = "model data=data.klein;\n" + kFull +
                               "   fit consump / ols outcat=(mlib.kstore modname=k1 modlabel='Mod\xE8le');\nrun;\n";
  const e2e::Result r = runStored(labelled);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string desc = e2e::slurp(mlibFile("KSTORE.csv"));
  ASSERT_FALSE(desc.empty());
  EXPECT_TRUE(wellFormedText(desc));
  EXPECT_NE(desc.find("Mod\xEF\xBF\xBDle"), std::string::npos);
  EXPECT_EQ(desc.find("\xE8"), std::string::npos);
  expectLoadsReference("k1");
  const std::string program = "model data=data.klein;\n" + kFull +
                              "   label consump = 'Consommation \xE9tendue';\n"
                              "   if consump < 0 then put 'n\xE9gatif';\n"
                              "   fit consump / ols outcat=(mlib.kstore modname=k1);\nrun;\n";
  for (const char* storage : {"XML", "CATALOG"}) {
    SCOPED_TRACE(storage);
    if (std::string(storage) == "CATALOG") ASSERT_EQ(storeConsumption(kFull, "k1", storage).status, 0);
    const auto before = snapshot();
    const e2e::Result refused = runStored(program, storage);
    EXPECT_EQ(refused.status, 2) << refused.out;
    EXPECT_EQ(e2e::countOf(refused.out, "its stored program reads back as another program (statement 2, stored as '"),
              1)
        << refused.out;
    EXPECT_EQ(snapshot(), before);
    expectLoadsReference("k1", storage);
  }
}

// A run killed in a catalog-form store: between the renames of its commit
// (the next run puts the earlier model back, with the observations' data
// set, and warns), after it kept the earlier files but before it wrote its
// journal, or after its journal went but before the kept copies did (the
// next run removes the copies and warns). Either way the library holds the
// model whole and nothing else afterwards; the XML form is checked for the
// last two points as well.
TEST_F(StoreCommitE2E, KilledCatalogStoreIsRecoveredByTheNextRun) {
  struct Case {
    const char* storage;
    const char* variable;
    const char* value;
    const char* warning;
    bool changed;  // the killed run already put the new model in place
  };
  const Case cases[] = {
      {"CATALOG", "TARVELIX_TEST_KILL_COMMIT_RENAME", "2", "put back as they were before", false},
      {"CATALOG", "TARVELIX_TEST_KILL_COMMIT_RENAME", "3", "put back as they were before", false},
      {"CATALOG", "TARVELIX_TEST_KILL_COMMIT_RENAME", "4", "put back as they were before", false},
      {"CATALOG", "TARVELIX_TEST_KILL_COMMIT_AT", "kept", "copies of earlier files that a run ended before removing", false},
      {"CATALOG", "TARVELIX_TEST_KILL_COMMIT_AT", "done", "copies of earlier files that a run ended before removing", true},
      {"XML", "TARVELIX_TEST_KILL_COMMIT_AT", "kept", "copies of earlier files that a run ended before removing", false},
      {"XML", "TARVELIX_TEST_KILL_COMMIT_AT", "done", "copies of earlier files that a run ended before removing", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.storage) + " " + c.variable + "=" + c.value);
    fs::remove_all(root_ / "mlib");
    fs::create_directories(root_ / "mlib");
    ASSERT_EQ(storeConsumption(kFull, "k1", c.storage).status, 0);
    const auto before = modelFiles();
    e2e::Result killed;
    {
      EnvSet kill(c.variable, c.value);
      killed = storeConsumption(kShort, "k1", c.storage);
    }
    EXPECT_NE(killed.status, 0) << killed.out;
    const auto left = modelFiles();
    EXPECT_NE(left, before) << "the killed run left nothing: the fault was not injected";
    bool keptLeft = false;
    for (const auto& f : left) keptLeft = keptLeft || f.first.find(".kept") != std::string::npos;
    EXPECT_TRUE(keptLeft) << "the killed run kept no copy";
    const e2e::Result next = runStored("model data=data.klein;\n   parms b0-b1;\n   y2 = b0 + b1*trend;\nrun;\n",
                                       c.storage);
    EXPECT_EQ(next.status, 1) << next.out;
    EXPECT_NE(next.out.find(c.warning), std::string::npos) << next.out;
    const auto after = modelFiles();
    for (const auto& f : after) {
      EXPECT_EQ(f.first.find(".kept"), std::string::npos) << f.first;
      EXPECT_EQ(f.first.find(".commit"), std::string::npos) << f.first;
    }
    if (!c.changed) {
      EXPECT_EQ(after, before);
      expectLoadsReference("k1", c.storage, "kstore");
    } else {
      // The new model is whole: it loads, with its two parameters.
      const e2e::Result load =
          runStored("model data=data.klein model=mlib.kstore.k1;\n   fit consump / ols;\nrun;\n", c.storage);
      ASSERT_EQ(load.status, 0) << load.out;
      EXPECT_EQ(e2e::estimates(load.json, "OLS").size(), 2u) << load.out;
    }
  }
}

}  // namespace
