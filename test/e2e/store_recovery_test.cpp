// Recovery of a store that a run ended inside its commit, through the
// command: whoever next takes the stored model's lock (a store or a load
// that waited for it) puts the ended commit back first, so that a load
// never reads a half-committed model, a later store is never undone, two
// ended commits in a row leave the model that stood before both, and a
// library that cannot be written refuses the model instead. Planted
// journals (naming files outside the library, through a link, or a data
// set with no kept copy) touch nothing. Each case runs in both stored
// forms.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "klein_store.h"

namespace {

namespace fs = std::filesystem;

// The consumption equation; the three stores fit it on different years,
// so each stored model has its own estimates and S matrix.
const std::string kEquation = "   parms a0-a3;\n   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n";

// A stored form: CMPMODEL's value and the store's name.
struct Form {
  std::string storage, store;
};

class StoreRecoveryE2E : public e2e::KleinStoreTest {
 protected:
  std::string command(const Form& f) const {
    return std::string("TARVELIX_MODULE=") + TVX_MODULE + " " + TVX_BIN + " --lib data=" + TVX_DATA_DIR + " " +
           libArgs(f.storage) + " ";
  }
  std::string storeProgram(const Form& f, const std::string& years) const {
    return "model data=data.klein;\n" + kEquation + (years.empty() ? "" : "   range year = " + years + ";\n") +
           "   fit consump / ols outcat=(mlib." + f.store + " modname=k1);\nrun;\n";
  }
  // A simulation with the stored model into MLIB.<out>: its draws use the
  // model's estimates and its S matrix, from the description and the
  // companion (or the catalog's entries) alike.
  std::string simulateProgram(const Form& f, const std::string& out) const {
    return "model data=data.klein model=mlib." + f.store + ".k1;\n   range year = 1921 to 1925;\n"
           "   solve consump / random=3 seed=5 out=mlib." + out + ";\nrun;\n";
  }
  // The simulation's data set. A run that recovers an ended commit says so
  // in a WARNING (status 1) when `recovers`; none logs an ERROR.
  std::string simulate(const Form& f, const std::string& out, bool recovers = false) {
    const e2e::Result r = runStored(simulateProgram(f, out), f.storage);
    EXPECT_EQ(r.status, recovers ? 1 : 0) << r.out;
    EXPECT_TRUE(e2e::errorLines(r.out).empty()) << r.out;
    return e2e::slurp(mlibFile(out + ".csv"));
  }
  // A background run ended without an ERROR (a WARNING when it recovered
  // an ended commit).
  void expectEndedWell(const std::string& tag) const {
    const std::string rc = e2e::slurp(root_ / (tag + ".rc"));
    EXPECT_TRUE(rc == "0\n" || rc == "1\n") << rc << output(tag);
    EXPECT_TRUE(e2e::errorLines(output(tag)).empty()) << output(tag);
    if (rc == "1\n") {
      EXPECT_NE(output(tag).find("put back as they were before"), std::string::npos) << output(tag);
    }
  }
  // Runs `program` in the background with `env`; its output, status and
  // the pid of its subshell go to <tag>.out, .rc and .pid. The status file
  // is renamed into place whole: a waiter that sees it never reads it empty.
  void background(const Form& f, const std::string& program, const std::string& tag, const std::string& env) {
    const fs::path p = root_ / (tag + ".tvx");
    std::ofstream(p) << program;
    for (const char* ext : {".rc", ".pid", ".out"}) fs::remove(root_ / (tag + ext));
    const std::string out = (root_ / (tag + ".out")).string(), rc = (root_ / (tag + ".rc")).string();
    e2e::shell("( " + env + " " + command(f) + p.string() + " > " + out + " 2>&1 < /dev/null; echo $? > " + rc + ".part && mv " + rc + ".part " + rc +
               " ) > /dev/null 2>&1 & echo $! > " + (root_ / (tag + ".pid")).string());
  }
  bool done(const std::string& tag) const { return fs::exists(root_ / (tag + ".rc")); }
  std::string output(const std::string& tag) const { return e2e::slurp(root_ / (tag + ".out")); }
  static bool waitFor(const std::function<bool()>& what, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (what()) return true;
      usleep(50000);
    }
    return what();
  }
  // The command's process of a background run (the child of its subshell)
  // and whether it is stopped.
  std::string commandPid(const std::string& tag, bool* stopped) const {
    const std::string parent = e2e::slurp(root_ / (tag + ".pid"));
    if (parent.empty()) return "";
    for (const auto& d : fs::directory_iterator("/proc")) {
      const std::string stat = e2e::slurp(d.path() / "stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 4 >= stat.size()) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid == std::atol(parent.c_str())) {
        *stopped = state == 'T';
        return d.path().filename().string();
      }
    }
    return "";
  }
  // Waits until the background run stops itself between its renames and
  // kills it there; false when it never stopped.
  bool killWhenStopped(const std::string& tag) {
    std::string pid;
    const bool stopped = waitFor(
        [&] {
          bool s = false;
          pid = commandPid(tag, &s);
          return s || done(tag);
        },
        60);
    if (!stopped || done(tag) || pid.empty()) return false;
    ::kill(std::atoi(pid.c_str()), SIGKILL);
    return waitFor([&] { return done(tag); }, 30);
  }
  bool waits(const std::string& tag) {
    return waitFor([&] { return output(tag).find("Waiting for another run") != std::string::npos; }, 30);
  }
  // Journals and kept copies left in the library.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "mlib")) {
      const std::string n = e.path().filename().string();
      if (n.find(".commit") != std::string::npos || n.find(".kept") != std::string::npos) out.push_back(n);
    }
    return out;
  }
  void freshLibrary() {
    fs::remove_all(root_ / "mlib");
    fs::create_directories(root_ / "mlib");
  }
};

const Form kForms[] = {{"", "kstore"}, {"CATALOG", "kcat"}};

// A journal's text edited on purpose, with the count and checksum of its
// lines made to match again (FNV-1a, 64 bits, of the text before its last
// line), as the commit writes them.
std::string resealed(const std::string& text) {
  const size_t end = text.rfind("end ");
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < end; ++i) {
    h ^= (unsigned char)text[i];
    h *= 1099511628211ULL;
  }
  size_t lines = 0;
  for (size_t i = text.find('\n') + 1; i < end; i = text.find('\n', i) + 1) ++lines;
  char tail[64];
  std::snprintf(tail, sizeof tail, "end %zu %016llx\n", lines, (unsigned long long)h);
  return text.substr(0, end) + tail;
}

// The store holding the model's lock stops itself before each of its
// renames in turn, with a second store and a load waiting for the lock,
// and is killed there. Whoever takes the lock next puts the half commit
// back first: the load reads a whole model (the one before, or the second
// store's), the second store's model stands afterwards and no later run
// undoes it. Killed twice in a row (the second store dies the same way),
// the model that stood before both stands, and the load read it.
TEST_F(StoreRecoveryE2E, KilledCommitIsRecoveredByWhoeverTakesTheLockNext) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.storage.empty() ? "XML" : f.storage);
    // What a load of each model simulates, each stored alone.
    freshLibrary();
    ASSERT_EQ(runStored(storeProgram(f, "1921 to 1930"), f.storage).status, 0);
    const std::string secondModel = simulate(f, "refb");
    freshLibrary();
    ASSERT_EQ(runStored(storeProgram(f, ""), f.storage).status, 0);
    const std::string firstModel = simulate(f, "refa");
    ASSERT_FALSE(firstModel.empty());
    ASSERT_NE(firstModel, secondModel);
    for (const bool twice : {false, true})
      for (int rename = 1; rename <= 4; ++rename) {
        SCOPED_TRACE(std::string(twice ? "twice" : "once") + ", before rename " + std::to_string(rename));
        freshLibrary();
        ASSERT_EQ(runStored(storeProgram(f, ""), f.storage).status, 0);
        const std::string stop = "TARVELIX_TEST_STOP_COMMIT_RENAME=" + std::to_string(rename);
        background(f, storeProgram(f, "1921 to 1935"), "a", stop);
        bool stopped = false;
        ASSERT_TRUE(waitFor([&] { return (commandPid("a", &stopped), stopped) || done("a"); }, 60));
        ASSERT_TRUE(stopped) << "the store did not stop before its rename: " << output("a");
        background(f, storeProgram(f, "1921 to 1930"), "b", twice ? stop : "");
        ASSERT_TRUE(waits("b")) << output("b");
        background(f, simulateProgram(f, "raced"), "l", "");
        ASSERT_TRUE(waits("l")) << output("l");
        ASSERT_TRUE(killWhenStopped("a"));
        if (twice) {
          ASSERT_TRUE(killWhenStopped("b")) << output("b");
        }
        ASSERT_TRUE(waitFor([&] { return done("l") && done("b"); }, 120));
        expectEndedWell("l");
        const std::string raced = e2e::slurp(mlibFile("RACED.csv"));
        if (twice) {
          EXPECT_EQ(raced, firstModel) << output("l");
        } else {
          expectEndedWell("b");
          EXPECT_NE(output("b").find("NOTE: The model K1 was stored"), std::string::npos) << output("b");
          EXPECT_TRUE(raced == firstModel || raced == secondModel) << "the load read a mix\n" << output("l");
        }
        // The next runs: the model that stands is whole, and stays (the
        // first puts the second store's commit back when the load came
        // before it).
        const bool left = !leftovers().empty();
        const std::string after = simulate(f, "after", left);
        EXPECT_EQ(after, twice ? firstModel : secondModel);
        EXPECT_EQ(simulate(f, "again"), after);
        EXPECT_TRUE(leftovers().empty()) << leftovers().front();
      }
  }
}

// A store killed between its renames leaves its journal; in a library
// mounted read-only nothing can be put back: the load says so with one
// ERROR and reads nothing (never "put back as they were before"), and the
// files stay as they are. Writable again, the next load puts the model
// back and reads it whole. Superuser or not, a read-only mount holds: the
// test needs a mount namespace of its own (unshare -rm) and is skipped
// without one.
TEST_F(StoreRecoveryE2E, ReadOnlyLibraryRefusesTheHalfCommittedModel) {
  const fs::path mlib = root_ / "mlib";
  const e2e::Result probe = e2e::shell("unshare -rm sh -c 'mount --bind " + mlib.string() + " " + mlib.string() +
                                       " && mount -o remount,bind,ro " + mlib.string() + " " + mlib.string() +
                                       " && ! touch " + mlib.string() + "/probe' 2>&1");
  if (probe.status != 0) GTEST_SKIP() << "no read-only mount can be made here (unshare -rm): " << probe.out;
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.storage.empty() ? "XML" : f.storage);
    freshLibrary();
    ASSERT_EQ(runStored(storeProgram(f, ""), f.storage).status, 0);
    const std::string firstModel = simulate(f, "refa");
    e2e::Result killed;
    setenv("TARVELIX_TEST_KILL_COMMIT_RENAME", "3", 1);
    killed = runStored(storeProgram(f, "1921 to 1935"), f.storage);
    unsetenv("TARVELIX_TEST_KILL_COMMIT_RENAME");
    ASSERT_NE(killed.status, 0) << killed.out;
    ASSERT_FALSE(leftovers().empty()) << "the killed run left no journal";
    const auto before = snapshot();
    std::ofstream(root_ / "load.tvx") << simulateProgram(f, "ro");
    const e2e::Result r = e2e::shell("unshare -rm sh -c 'mount --bind " + mlib.string() + " " + mlib.string() +
                                     " && mount -o remount,bind,ro " + mlib.string() + " " + mlib.string() + " && " +
                                     command(f) + (root_ / "load.tvx").string() + "' 2>&1");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out.find("put back as they were before"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cannot be used: a run ended while putting it in place, and its earlier files could not be "
                         "put back"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Read-only file system"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("NOTE: The model K1 was loaded"), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(simulate(f, "after", true), firstModel);
    EXPECT_TRUE(leftovers().empty());
  }
}

// The journal of a store killed between its renames, under a live
// process's pid (the ended run's pid given to another process): nobody
// holds the journal, so the next load recovers it and reads the model
// that stood before, not the half.
TEST_F(StoreRecoveryE2E, JournalWhosePidLivesIsStillRecovered) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.storage.empty() ? "XML" : f.storage);
    freshLibrary();
    ASSERT_EQ(runStored(storeProgram(f, ""), f.storage).status, 0);
    const std::string firstModel = simulate(f, "refa");
    setenv("TARVELIX_TEST_KILL_COMMIT_RENAME", "3", 1);
    const e2e::Result killed = runStored(storeProgram(f, "1921 to 1935"), f.storage);
    unsetenv("TARVELIX_TEST_KILL_COMMIT_RENAME");
    ASSERT_NE(killed.status, 0) << killed.out;
    // The journal and its kept copies renamed to this test's pid (a rename
    // keeps each file as it is).
    const std::string live = std::to_string(::getpid());
    std::string deadPid;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "mlib")) {
      const std::string n = e.path().filename().string();
      if (n.rfind(".commit", 0) == 0) deadPid = n.substr(7, n.find('.', 7) - 7);
    }
    ASSERT_FALSE(deadPid.empty());
    std::vector<fs::path> names;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "mlib")) names.push_back(e.path());
    for (const fs::path& p : names) {
      std::string n = p.filename().string();
      const size_t at = n.find(deadPid);
      if (at == std::string::npos || (n.rfind(".commit", 0) != 0 && n.find(".kept") == std::string::npos)) continue;
      n.replace(at, deadPid.size(), live);
      fs::rename(p, p.parent_path() / n);
      if (n.rfind(".commit", 0) == 0) {
        std::string text = e2e::slurp(p.parent_path() / n);
        for (size_t k = text.find(".kept" + deadPid); k != std::string::npos; k = text.find(".kept" + deadPid, k))
          text.replace(k + 5, deadPid.size(), live);
        std::ofstream(p.parent_path() / n, std::ios::binary | std::ios::trunc) << resealed(text);
      }
    }
    EXPECT_EQ(simulate(f, "after", true), firstModel);
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  }
}

// Journals planted in the library by hand, of a pid no process has: one
// naming files through a directory link to a folder outside, one naming
// files outside outright, and one naming a data set of the library with no
// kept copy (in the old form and the current). Each is refused with a
// WARNING (the last two hold S back) and nothing it names is touched; the
// stored model loads.
TEST_F(StoreRecoveryE2E, PlantedJournalsTouchNothing) {
  const fs::path mlib = root_ / "mlib", outside = root_ / "outside";
  const std::string dead = std::to_string(INT_MAX - 1);
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.storage.empty() ? "XML" : f.storage);
    freshLibrary();
    fs::remove_all(outside);
    fs::create_directories(outside);
    ASSERT_EQ(runStored(storeProgram(f, ""), f.storage).status, 0);
    const std::string firstModel = simulate(f, "refa");
    std::ofstream(outside / "victim.csv") << "x\n1\n";
    std::ofstream(outside / ("victim.csv.kept" + dead + ".1111111111111111.0")) << "x\n2\n";
    std::ofstream(mlib / "S.csv") << "x\n3\n";
    fs::create_directory_symlink(outside, mlib / "lnk");
    const std::string tag = dead + ".1111111111111111";
    auto journal = [&](const std::string& name, const std::string& text) {
      std::ofstream(mlib / (".commit" + dead + "." + name + ".journal")) << text;
    };
    const std::string victim = (mlib / "lnk" / "victim.csv").string();
    journal("1111111111111111", "tvx-commit 2 100\n" + victim + "\t" + victim + ".kept" + tag + ".0\t-\t1.2.3.4\t-\nend\n");
    const std::string outsideVictim = (outside / "victim.csv").string();
    journal("2222222222222222", "tvx-commit 2 100\n" + outsideVictim + "\t" + outsideVictim + ".kept" + dead +
                                    ".2222222222222222.0\t-\t1.2.3.4\t-\nend\n");
    const std::string s = (mlib / "S.csv").string();
    journal("3333333333333333", "tvx-commit 1\n" + s + "\t-\t-\nend\n");
    journal("4444444444444444", "tvx-commit 2 100\n" + s + "\t-\t-\t-\t-\nend\n");
    const auto before = snapshot();
    const e2e::Result r = runStored("model;\nrun;\n", f.storage);
    // The two naming files outside are not used; the two naming S hold S
    // back until they are resolved.
    EXPECT_EQ(e2e::countOf(r.out, "is not used; nothing it names was touched"), 2) << r.out;
    EXPECT_EQ(e2e::countOf(r.out, "MLIB.S cannot be used until the commit journals that name them are resolved"), 1)
        << r.out;
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(e2e::slurp(outside / "victim.csv"), "x\n1\n");
    EXPECT_EQ(simulate(f, "after", true), firstModel);
    EXPECT_EQ(e2e::slurp(mlib / "S.csv"), "x\n3\n");
    EXPECT_EQ(e2e::slurp(outside / "victim.csv"), "x\n1\n");
    size_t outsideFiles = 0;
    for (const auto& e : fs::directory_iterator(outside)) outsideFiles += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(outsideFiles, 2u);
    fs::remove(mlib / "lnk");
  }
}

// A store killed after its first rename: the model half in place.
void killAfterFirstRename(const std::function<e2e::Result()>& run) {
  setenv("TARVELIX_TEST_KILL_COMMIT_RENAME", "2", 1);
  const e2e::Result killed = run();
  unsetenv("TARVELIX_TEST_KILL_COMMIT_RENAME");
  EXPECT_NE(killed.status, 0) << killed.out;
}

// The journals a killed run left in MLIB (the library or a catalog).
std::vector<fs::path> journalsIn(const fs::path& mlib) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(mlib)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(".commit", 0) == 0 && n.size() > 8 && n.compare(n.size() - 8, 8, ".journal") == 0)
      out.push_back(e.path());
  }
  return out;
}

// Rewrites a journal of the current form into the form of an earlier
// release: whole paths as the files stand, form 2 with the identities,
// form 1 without them (nor a time).
void toEarlierForm(const fs::path& j, int form) {
  std::istringstream in(e2e::slurp(j));
  std::string line, out = form == 1 ? "tvx-commit 1\n" : "";
  std::getline(in, line);
  if (form == 2) out = "tvx-commit 2" + line.substr(12) + "\n";
  while (std::getline(in, line) && line.rfind("end", 0) != 0) {
    std::vector<std::string> f;
    size_t at = 0;
    for (;;) {
      const size_t tab = line.find('\t', at);
      f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    for (int i = 0; i < 3; ++i)
      if (f[(size_t)i] != "-") f[(size_t)i] = (j.parent_path() / f[(size_t)i]).lexically_normal().string();
    out += f[0] + "\t" + f[1] + "\t" + f[2] + (form == 2 ? "\t" + f[3] + "\t" + f[4] : "") + "\n";
  }
  std::ofstream(j, std::ios::binary | std::ios::trunc) << out << "end\n";
}

// A store killed after its first rename leaves the model half in place.
// Each way its journal comes to the next load, the load reads the model
// that stood before, never the half: a run whose pid has one digit (its
// own pid namespace), a library moved to another path, journals of the two
// releases before this one (after an upgrade).
TEST_F(StoreRecoveryE2E, KilledStoreIsRecoveredWhateverItsJournal) {
  const bool namespaces = e2e::shell("unshare -pf sh -c 'exit 0' 2>&1").status == 0;
  for (const Form& f : kForms) {
    for (const std::string how : {"one-digit pid", "moved library", "form 2", "form 1"}) {
      SCOPED_TRACE(std::string(f.storage.empty() ? "XML, " : "CATALOG, ") + how);
      if (how == "one-digit pid" && !namespaces) continue;
      freshLibrary();
      fs::remove_all(root_ / "moved");
      ASSERT_EQ(runStored(storeProgram(f, ""), f.storage).status, 0);
      const std::string firstModel = simulate(f, "refa");
      if (how == "one-digit pid") {
        // The command is the second process of a new pid namespace.
        std::ofstream(root_ / "kill.tvx") << storeProgram(f, "1921 to 1935");
        const e2e::Result killed = e2e::shell("unshare -pf sh -c 'TARVELIX_TEST_KILL_COMMIT_RENAME=2 " + command(f) +
                                              (root_ / "kill.tvx").string() + "; exit 0' 2>&1");
        ASSERT_EQ(killed.status, 0) << killed.out;
      } else {
        killAfterFirstRename([&] { return runStored(storeProgram(f, "1921 to 1935"), f.storage); });
      }
      const std::vector<fs::path> js = journalsIn(root_ / "mlib");
      ASSERT_EQ(js.size(), 1u) << "the killed run left no journal";
      if (how == "one-digit pid") {
        ASSERT_EQ(js[0].filename().string().rfind(".commit2.", 0), 0u) << js[0];
      }
      if (how == "form 2") toEarlierForm(js[0], 2);
      if (how == "form 1") toEarlierForm(js[0], 1);
      if (how == "moved library") {
        fs::rename(root_ / "mlib", root_ / "moved");
        std::ofstream(root_ / "load.tvx") << simulateProgram(f, "after");
        const e2e::Result r = e2e::shell(std::string("TARVELIX_MODULE=") + TVX_MODULE + " " + TVX_BIN + " --lib data=" +
                                         TVX_DATA_DIR + " --lib mlib=" + (root_ / "moved").string() + " --work " +
                                         (root_ / "work").string() +
                                         (f.storage.empty() ? "" : " --option CMPMODEL=" + f.storage) + " " +
                                         (root_ / "load.tvx").string() + " 2>&1");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("put back as they were before"), std::string::npos) << r.out;
        fs::rename(root_ / "moved", root_ / "mlib");
        EXPECT_EQ(e2e::slurp(mlibFile("AFTER.csv")), firstModel);
      } else {
        EXPECT_EQ(simulate(f, "after", true), firstModel);
      }
      EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    }
  }
}

// A journal the recovery cannot use (a line lost, a form no release
// writes) of a store killed after its first rename: every load of the
// model is refused with one ERROR that says how to resolve it, nothing is
// touched and no copy it kept goes; once resolved as the ERROR says (the
// kept copies put back, the journal removed), the model that stood before
// loads.
TEST_F(StoreRecoveryE2E, UnusableJournalRefusesTheModelUntilResolved) {
  for (const Form& f : kForms) {
    for (const std::string how : {"line removed", "unknown form"}) {
      SCOPED_TRACE(std::string(f.storage.empty() ? "XML, " : "CATALOG, ") + how);
      freshLibrary();
      ASSERT_EQ(runStored(storeProgram(f, ""), f.storage).status, 0);
      const std::string firstModel = simulate(f, "refa");
      killAfterFirstRename([&] { return runStored(storeProgram(f, "1921 to 1935"), f.storage); });
      const std::vector<fs::path> js = journalsIn(root_ / "mlib");
      ASSERT_EQ(js.size(), 1u);
      std::string text = e2e::slurp(js[0]);
      if (how == "line removed") {
        const size_t second = text.find('\n') + 1;
        text.erase(second, text.find('\n', second) + 1 - second);
      } else {
        text[11] = '9';
      }
      std::ofstream(js[0], std::ios::binary | std::ios::trunc) << text;
      // The first run removes the killed run's staged files (never placed);
      // from then on nothing changes.
      std::vector<std::pair<std::string, std::string>> before;
      for (int again = 0; again < 3; ++again) {
        if (again == 1) before = snapshot();
        const e2e::Result r = runStored(simulateProgram(f, "mixed"), f.storage);
        EXPECT_EQ(r.status, 2) << r.out;
        const std::vector<std::string> errors = e2e::errorLines(r.out);
        ASSERT_FALSE(errors.empty()) << r.out;
        EXPECT_NE(errors[0].find("its commit journal cannot be used (" + js[0].string()), std::string::npos) << r.out;
        EXPECT_NE(errors[0].find("It is refused until the journal is resolved: put back from the copies the journal "
                                 "kept"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("NOTE: The model K1 was loaded"), std::string::npos) << r.out;
        EXPECT_TRUE(mlibFile("MIXED.csv").empty()) << r.out;
        if (again > 1) {
          EXPECT_EQ(snapshot(), before);
        }
      }
      // Resolved by hand: each kept copy back in its place, the journal gone.
      std::vector<fs::path> kept;
      for (const auto& e : fs::recursive_directory_iterator(root_ / "mlib"))
        if (e.path().filename().string().find(".kept") != std::string::npos) kept.push_back(e.path());
      ASSERT_FALSE(kept.empty());
      for (const fs::path& k : kept) {
        const std::string n = k.filename().string();
        const fs::path file = k.parent_path() / n.substr(0, n.find(".kept"));
        if (fs::exists(file) && fs::equivalent(k, file)) fs::remove(k);   // the file never moved
        else fs::rename(k, file);
      }
      fs::remove(js[0]);
      EXPECT_EQ(simulate(f, "after"), firstModel);
    }
  }
}

// Two stores killed after their first rename, the second over the first's
// half, with the clock stepped back between them (the second's journal is
// stamped earlier): the second is put back first all the same, and the
// model that stood before both loads. The first journal and its copies are
// kept aside while the second store runs, as a run that could not see them
// would.
TEST_F(StoreRecoveryE2E, ClockSteppedBackBetweenTwoKilledStores) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.storage.empty() ? "XML" : f.storage);
    freshLibrary();
    fs::remove_all(root_ / "aside");
    ASSERT_EQ(runStored(storeProgram(f, ""), f.storage).status, 0);
    const std::string firstModel = simulate(f, "refa");
    setenv("TARVELIX_TEST_COMMIT_CLOCK", "2000000000000000000", 1);
    killAfterFirstRename([&] { return runStored(storeProgram(f, "1921 to 1935"), f.storage); });
    std::vector<std::pair<fs::path, fs::path>> aside;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "mlib")) {
      const std::string n = e.path().filename().string();
      if (n.rfind(".commit", 0) == 0 || n.find(".kept") != std::string::npos) {
        const fs::path to = root_ / "aside" / std::to_string(aside.size());
        aside.push_back({e.path(), to});
      }
    }
    ASSERT_GE(aside.size(), 2u);
    fs::create_directories(root_ / "aside");
    for (const auto& [from, to] : aside) fs::rename(from, to);
    setenv("TARVELIX_TEST_COMMIT_CLOCK", "1000000000000000000", 1);
    killAfterFirstRename([&] { return runStored(storeProgram(f, "1921 to 1930"), f.storage); });
    unsetenv("TARVELIX_TEST_COMMIT_CLOCK");
    for (const auto& [from, to] : aside) fs::rename(to, from);
    ASSERT_EQ(journalsIn(root_ / "mlib").size(), 2u);
    EXPECT_EQ(simulate(f, "after", true), firstModel);
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  }
}

// A store whose journal cannot be locked (the lock is what tells other
// runs it is live) or written (a full disk) stores nothing, and its ERROR
// says the cause the system gave; the model that stood is loaded after.
TEST_F(StoreRecoveryE2E, JournalThatCannotBeLockedOrWrittenStoresNothing) {
  const struct {
    const char* env;
    const char* value;
    std::string said;
  } cases[] = {
      {"TARVELIX_TEST_FAIL_FLOCK", "commit", "cannot lock the commit journal in " },
      {"TARVELIX_TEST_FAIL_JOURNAL_WRITE", "ENOSPC", "cannot write the commit journal in "},
  };
  for (const Form& f : kForms)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(f.storage.empty() ? "XML, " : "CATALOG, ") + c.env);
      freshLibrary();
      ASSERT_EQ(runStored(storeProgram(f, ""), f.storage).status, 0);
      const std::string firstModel = simulate(f, "refa");
      setenv(c.env, c.value, 1);
      const e2e::Result r = runStored(storeProgram(f, "1921 to 1935"), f.storage);
      unsetenv(c.env);
      EXPECT_EQ(r.status, 2) << r.out;
      const std::vector<std::string> errors = e2e::errorLines(r.out);
      ASSERT_FALSE(errors.empty()) << r.out;
      EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(std::string(c.env).find("FLOCK") != std::string::npos ? "No locks available"
                                                                                 : "No space left on device"),
                std::string::npos)
          << r.out;
      EXPECT_TRUE(leftovers().empty()) << leftovers().front();
      EXPECT_EQ(simulate(f, "after"), firstModel);
    }
}

// A data set whose data file fits on a small file system but whose
// description (.meta.json) does not: the ERROR says the disk is full, as
// the system said, and the library holds nothing new. The test needs a
// mount namespace of its own (unshare -rm) and is skipped without one.
TEST_F(StoreRecoveryE2E, FullDiskIsSaidWhenTheDescriptionCannotBeWritten) {
  const fs::path full = root_ / "full";
  fs::create_directories(full);
  std::ofstream(root_ / "o.tvx") << "model data=data.klein;\n  parms a b;\n  consump = a + b*gnp;\n"
                                    "  fit consump / out=f.o outactual;\nrun;\n";
  // One page left: the data file's, not its description's.
  const e2e::Result r = e2e::shell(
      "unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs " + full.string() + " && free=$(df -B1 --output=avail " +
      full.string() + " | tail -1) && head -c $((free - 4096)) /dev/zero > " + full.string() + "/filler && " +
      "TARVELIX_MODULE=" + TVX_MODULE + " " + TVX_BIN + " --lib data=" + TVX_DATA_DIR + " --lib f=" + full.string() +
      " " + (root_ / "o.tvx").string() + "; echo status=$?; ls -a " + full.string() + "' 2>&1");
  if (r.out.find("status=") == std::string::npos) GTEST_SKIP() << "no small file system can be mounted here: " << r.out;
  EXPECT_NE(r.out.find("status=2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ERROR: Data set F.O could not be written (cannot write " + (full / "O.meta.json").string() +
                       " (No space left on device))"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("O.csv"), std::string::npos) << r.out;   // nothing left behind
}

// A pipe in the place of a stored model's lock file: a MODEL= load ends at
// once with one ERROR naming the lock file, as a store does, instead of
// waiting for ever.
TEST_F(StoreRecoveryE2E, PipeInPlaceOfTheLockFileIsRefusedAtOnce) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.storage.empty() ? "XML" : f.storage);
    freshLibrary();
    ASSERT_EQ(runStored(storeProgram(f, ""), f.storage).status, 0);
    const fs::path lock = root_ / "mlib" / ("." + e2e::upperText(f.store) + ".lock");
    ASSERT_TRUE(fs::exists(lock));
    fs::remove(lock);
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    for (const std::string& program : {simulateProgram(f, "o"), storeProgram(f, "1921 to 1930")}) {
      const e2e::Result r = runStored(program, f.storage, 30);
      EXPECT_EQ(r.status, 2) << r.out;
      EXPECT_NE(r.out.find("it is not a regular file"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(lock.string()), std::string::npos) << r.out;
    }
  }
}

}  // namespace
