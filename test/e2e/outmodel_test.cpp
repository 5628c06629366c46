// OUTMODEL= through the command: the step's model program is stored under
// the name (lib.catalog.entry) as the storage kind says, and MODEL= of that
// name in a later step loads it; the notes and warnings of the store come
// on their conditions; the default store of the program goes to WORK only;
// a damaged program entry is refused with one ERROR.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "csv_support.h"
#include "json_tables.h"
#include "run_support.h"
#include "tempdir_fixture.h"

namespace {

namespace fs = std::filesystem;

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

std::string upper(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

int lines(const std::string& out, const char* prefix) {
  int n = 0;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) ++n;
  return n;
}

const char* const kProgram =
    "   parms a0 a1 a2;\n"
    "   consump = a0 + a1*wages + a2*corpProf;\n";

const char* const kStored = "NOTE: The model program was stored in the catalog entry MLIB.CAT.M1.MODEL.";
const char* const kDescNote = "NOTE: The model M1 was stored in the model description data set MLIB.CAT.";

class OutModelE2E : public e2e::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "mlib");
  }
  e2e::Result run(const std::string& program, const std::string& storage) {
    std::ofstream(root_ / "p.tvx") << program;
    std::string args = "--lib mlib=" + (root_ / "mlib").string() + " --work " + (root_ / "work").string();
    if (!storage.empty()) args += " --option CMPMODEL=" + storage;
    return e2e::runJson("", (root_ / "p.tvx").string(), args, 60);
  }
  // A file below dir whose name is name, letter case aside; empty if none.
  static fs::path find(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (upper(e.path().filename().string()) == upper(name)) return e.path();
    return {};
  }
  fs::path entry(const std::string& lib, const std::string& cat, const std::string& name) {
    const fs::path c = find(root_ / lib, cat + ".cat");
    return c.empty() ? c : find(c, name);
  }
  std::vector<std::string> files(const std::string& lib) {
    std::vector<std::string> all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root_ / lib, ec))
      if (e.is_regular_file()) all.push_back(fs::relative(e.path(), root_ / lib).string());
    std::sort(all.begin(), all.end());
    return all;
  }
};

// The estimates of OLS for consump, as a map name -> estimate.
std::vector<double> olsEstimates(const std::string& json) {
  std::vector<double> v;
  for (const char* p : {"A0", "A1", "A2"}) {
    const auto e = e2e::estimates(json, "OLS");
    const auto it = e.find(p);
    v.push_back(it == e.end() ? NAN : it->second.est);
  }
  return v;
}

// The store and the load in each storage kind: the program stored under
// OUTMODEL= in one step is the model of a later step that names it with
// MODEL= and fits it to the same estimates as the program written out. The
// default kind keeps it in both forms, so a load of the catalog form alone
// finds it too.
TEST_F(OutModelE2E, StoredProgramLoadsInALaterStep) {
  const e2e::Result direct = run("model data=data.klein;\n" + std::string(kProgram) + "   fit consump;\nrun;\n", "");
  ASSERT_EQ(direct.status, 0) << direct.out;
  const std::vector<double> want = olsEstimates(direct.json);
  ASSERT_FALSE(std::isnan(want[2])) << direct.json;

  struct Case {
    const char* storage;  // CMPMODEL of the store
    const char* load;     // CMPMODEL of the load
    bool desc, entry, note;
  };
  for (const Case& c : {Case{"", "", true, true, true}, Case{"", "CATALOG", true, true, true},
                        Case{"CATALOG", "CATALOG", false, true, false}, Case{"CATALOG", "", false, true, false},
                        Case{"XML", "XML", true, false, false}}) {
    SCOPED_TRACE(std::string("store ") + c.storage + ", load " + c.load);
    fs::remove_all(root_ / "mlib");
    fs::create_directories(root_ / "mlib");
    const e2e::Result s =
        run("model data=data.klein outmodel=mlib.cat.m1;\n" + std::string(kProgram) + "   fit consump;\nrun;\n",
            c.storage);
    ASSERT_EQ(s.status, 0) << s.out;
    EXPECT_EQ(count(s.out, kStored), c.note ? 1 : 0) << s.out;
    EXPECT_EQ(count(s.out, kDescNote), c.desc ? 1 : 0) << s.out;
    EXPECT_EQ(!entry("mlib", "cat", "M1.MODEL").empty(), c.entry);
    // The program alone: no entry of a fitted model or a specification.
    EXPECT_TRUE(entry("mlib", "cat", "M1.MODPARMS").empty());
    EXPECT_TRUE(entry("mlib", "cat", "M1.MODSPEC").empty());

    const e2e::Result l = run("model data=data.klein model=mlib.cat.m1;\n   fit consump;\nrun;\n", c.load);
    ASSERT_EQ(l.status, 0) << l.out;
    EXPECT_EQ(lines(l.out, "ERROR"), 0) << l.out;
    const std::vector<double> got = olsEstimates(l.json);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12 * std::max(1.0, std::fabs(want[i])));
  }
}

// A program stored alone has no estimates: after the load its parameters
// start at 0.001, a NOTE says so, and a SOLVE of it runs from those
// values (in both forms of the store).
TEST_F(OutModelE2E, AProgramWithoutEstimatesSolvesFromTheDefaultStart) {
  for (const char* storage : {"XML", "CATALOG"}) {
    SCOPED_TRACE(storage);
    fs::remove_all(root_ / "mlib");
    fs::create_directories(root_ / "mlib");
    const e2e::Result s = run("model outmodel=mlib.cat.m1;\n" + std::string(kProgram) + "run;\n", storage);
    ASSERT_EQ(s.status, 0) << s.out;
    const e2e::Result l = run("model data=data.klein model=mlib.cat.m1;\n   solve consump / out=mlib.o;\nrun;\n", storage);
    EXPECT_EQ(lines(l.out, "ERROR"), 0) << l.out;
    EXPECT_EQ(count(l.out, "NOTE: The model M1 holds a program without estimates: its parameters that the program "
                           "gives no value start at 0.001."),
              1)
        << l.out;
    const e2e::Csv o = e2e::readCsv(root_ / "mlib" / "O.csv");
    const e2e::Csv d = e2e::readCsv(fs::path(TVX_DATA_DIR) / "klein.csv");
    ASSERT_EQ(o.rows.size(), d.rows.size()) << l.out;
    for (size_t r = 0; r < d.rows.size(); ++r) {
      const double want = 0.001 * (1 + d.num(r, "wages") + d.num(r, "corpProf"));
      EXPECT_NEAR(o.num(r, "CONSUMP"), want, 1e-12) << r;
    }
  }
  // A program that gives its parameters values keeps them, without the note.
  const e2e::Result s = run("model outmodel=mlib.cat.m2;\n   parms a0 1 a1 0.5 a2 0.25;\n"
                            "   consump = a0 + a1*wages + a2*corpProf;\nrun;\n", "XML");
  ASSERT_EQ(s.status, 0) << s.out;
  const e2e::Result l = run("model data=data.klein model=mlib.cat.m2;\n   solve consump / out=mlib.o2;\nrun;\n", "XML");
  EXPECT_EQ(count(l.out, "holds a program without estimates"), 0) << l.out;
  const e2e::Csv o = e2e::readCsv(root_ / "mlib" / "O2.csv");
  const e2e::Csv d = e2e::readCsv(fs::path(TVX_DATA_DIR) / "klein.csv");
  ASSERT_EQ(o.rows.size(), d.rows.size()) << l.out;
  EXPECT_NEAR(o.num(0, "CONSUMP"), 1 + 0.5 * d.num(0, "wages") + 0.25 * d.num(0, "corpProf"), 1e-12);
}

// The messages of the store, each on its condition; nothing else of the
// store is said.
TEST_F(OutModelE2E, MessagesOnTheirConditions) {
  std::ofstream(root_ / "mlib" / "PLAIN.csv") << "x,y\n1,2\n";
  const std::string fallback =
      "WARNING: The model M1 could not be stored in the model description data set MLIB.PLAIN (the data set "
      "MLIB.PLAIN exists and is not of type KYMMODEL); it is stored in the catalog form instead.";
  const std::string errModels =
      "WARNING: The ERRORMODEL statements of the step are not part of the model program stored in MLIB.CAT.M1.MODEL.";
  const std::string notStored =
      "WARNING: The model program MLIB.CAT.M1 was not stored: a model description data set was already written in "
      "this step.";
  struct Case {
    const char* name;
    const char* storage;
    std::string program;
    int status;
    std::vector<std::pair<std::string, int>> expect;  // message, times
    const char* entryCat;                              // catalog that must hold M1.MODEL, or null for none
  };
  const std::string em = "   parms s1 1;\n   errormodel consump ~ normal(s1);\n";
  const std::vector<Case> cases = {
      {"errormodel, catalog form", "CATALOG",
       "model data=data.klein outmodel=mlib.cat.m1;\n" + std::string(kProgram) + em + "   fit consump;\nrun;\n", 1,
       {{errModels, 1}, {kStored, 0}}, "cat"},
      {"errormodel, both forms", "",
       "model data=data.klein outmodel=mlib.cat.m1;\n" + std::string(kProgram) + em + "   fit consump;\nrun;\n", 1,
       {{errModels, 1}, {kStored, 1}, {kDescNote, 1}}, "cat"},
      {"errormodel, XML form: no catalog entry, no warning", "XML",
       "model data=data.klein outmodel=mlib.cat.m1;\n" + std::string(kProgram) + em + "   fit consump;\nrun;\n", 0,
       {{errModels, 0}, {kDescNote, 1}}, nullptr},
      {"XML form, a description data set already written", "XML",
       "model data=data.klein outmodel=mlib.cat.m1;\n" + std::string(kProgram) +
           "   fit consump / outcat=(mlib.fits modname=f1);\nrun;\n",
       1, {{notStored, 1}, {kDescNote, 0}}, nullptr},
      {"both forms, a description data set already written", "",
       "model data=data.klein outmodel=mlib.cat.m1;\n" + std::string(kProgram) +
           "   fit consump / outcat=(mlib.fits modname=f1);\nrun;\n",
       0, {{notStored, 0}, {kStored, 1}, {kDescNote, 0}}, "cat"},
      {"data set of another type: catalog entry instead", "",
       "model data=data.klein outmodel=mlib.plain.m1;\n" + std::string(kProgram) + "   fit consump;\nrun;\n", 1,
       {{fallback, 1}, {"NOTE: The model program was stored in the catalog entry MLIB.PLAIN.M1.MODEL.", 1}}, "plain"},
      {"data set of another type, XML form: catalog entry instead", "XML",
       "model data=data.klein outmodel=mlib.plain.m1;\n" + std::string(kProgram) + "   fit consump;\nrun;\n", 1,
       {{fallback, 1}, {"MLIB.PLAIN.M1.MODEL.", 0}}, "plain"},
      {"OUTSPEC= given: no program store besides it", "",
       "model data=data.klein outmodel=mlib.cat.m1 outspec=(mlib.specs modname=s1);\n" + std::string(kProgram) +
           "   fit consump;\nrun;\n",
       0, {{kStored, 0}, {kDescNote, 0}}, nullptr},
      {"an ERROR in the step: nothing stored", "",
       "model data=data.klein outmodel=mlib.cat.m1;\n" + std::string(kProgram) + "   fit nosuchvar;\nrun;\n", 2,
       {{kStored, 0}, {kDescNote, 0}, {"WARNING", 0}}, nullptr},
      {"an ERROR in an earlier run group: nothing stored", "CATALOG",
       "model data=data.klein outmodel=mlib.cat.m1;\n" + std::string(kProgram) + "   fit nosuchvar;\nrun;\n"
       "   fit consump;\nrun;\n", 2, {{"WARNING", 0}}, nullptr},
      {"no program statements: nothing stored", "", "model data=data.klein outmodel=mlib.cat.m1;\nrun;\n", 0,
       {{kStored, 0}, {kDescNote, 0}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* cat : {"cat", "fits", "plain", "specs"}) {
      std::error_code ec;
      if (const fs::path p = find(root_ / "mlib", std::string(cat) + ".cat"); !p.empty()) fs::remove_all(p, ec);
    }
    for (const char* ds : {"CAT.xml", "FITS.xml", "FITS_D.xml", "SPECS.xml"}) {
      std::error_code ec;
      if (const fs::path p = find(root_ / "mlib", ds); !p.empty()) fs::remove(p, ec);
    }
    const e2e::Result r = run(c.program, c.storage);
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const auto& [text, times] : c.expect) EXPECT_EQ(count(r.out, text), times) << text << "\n" << r.out;
    for (const char* cat : {"cat", "plain"}) {
      const bool want = c.entryCat && std::string(c.entryCat) == cat;
      EXPECT_EQ(!entry("mlib", cat, "M1.MODEL").empty(), want) << cat << "\n" << r.out;
    }
  }
}

// The default store: a step of the procedure statement without OUTMODEL=
// keeps its program as _MODEL_ in WORK, silently, and MODEL=_model_ in the
// same run loads it; the user's libraries are left alone. NOSTORE stores
// nothing.
TEST_F(OutModelE2E, DefaultStoreGoesToWorkOnly) {
  const e2e::Result r = run("model data=data.klein;\n" + std::string(kProgram) + "   fit consump;\nrun;\n"
                            "model data=data.klein model=_model_ nostore;\n   fit consump;\nrun;\n",
                            "");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(count(r.out, "stored"), 0) << r.out;
  EXPECT_EQ(count(r.out, "NOTE: The model MODEL was loaded"), 1) << r.out;
  EXPECT_EQ(e2e::estimates(r.json, "OLS").size(), 3u) << r.json;
  EXPECT_TRUE(files("mlib").empty());
  EXPECT_FALSE(find(root_ / "work", "_MODEL_.csv").empty());
  EXPECT_TRUE(entry("work", "_model_", "MODEL.MODEL").empty());  // one form is enough

  // The catalog form: the entry in WORK, loaded by a later step.
  const e2e::Result c = run("model data=data.klein;\n" + std::string(kProgram) + "   fit consump;\nrun;\n"
                            "model data=data.klein model=_model_ nostore;\n   fit consump;\nrun;\n",
                            "CATALOG");
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(count(c.out, "stored"), 0) << c.out;
  EXPECT_EQ(e2e::estimates(c.json, "OLS").size(), 3u) << c.json;
  EXPECT_FALSE(entry("work", "_model_", "MODEL.MODEL").empty());
  EXPECT_TRUE(files("mlib").empty());

  fs::remove_all(root_ / "work");
  fs::create_directories(root_ / "work");
  const e2e::Result n =
      run("model data=data.klein nostore;\n" + std::string(kProgram) + "   fit consump;\nrun;\n", "");
  ASSERT_EQ(n.status, 0) << n.out;
  EXPECT_TRUE(entry("work", "_model_", "MODEL.MODEL").empty());
  EXPECT_TRUE(find(root_ / "work", "_MODEL_.csv").empty());
}

// A step whose FIT fails (an ERROR: no observation to fit) keeps no
// default store, and says nothing of it: no WARNING that a data set was
// not replaced, none of a store in the catalog form instead. The _MODEL_
// of an earlier step stays as it was and is what a later step loads; in
// the catalog form too.
TEST_F(OutModelE2E, FailedStepKeepsNoDefaultStoreQuietly) {
  std::ofstream(root_ / "mlib" / "miss.csv") << "wages,consump,corpProf\n1,.,1\n2,.,2\n";
  for (const char* storage : {"", "CATALOG"}) {
    SCOPED_TRACE(storage);
    fs::remove_all(root_ / "work");
    fs::create_directories(root_ / "work");
    const e2e::Result r = run("model data=data.klein;\n" + std::string(kProgram) + "   fit consump;\nrun;\n"
                              "model data=mlib.miss;\n   parms b0 b1;\n   consump = b0 + b1*wages;\n"
                              "   fit consump;\nrun;\n"
                              "model data=data.klein model=_model_ nostore;\n   fit consump;\nrun;\n",
                              storage);
    EXPECT_EQ(r.status, 2) << r.out;
    const std::vector<std::string> errors = e2e::lines(r.out, "ERROR:");
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_NE(errors[0].find("used 0 observations"), std::string::npos) << errors[0];
    EXPECT_TRUE(e2e::lines(r.out, "WARNING:").empty()) << r.out;
    EXPECT_EQ(count(r.out, "stored"), 0) << r.out;
    // The later step loads the first step's program: its parameters A0-A2.
    EXPECT_EQ(e2e::estimates(r.json, "OLS").size(), 3u) << r.out;
    EXPECT_FALSE(std::isnan(olsEstimates(r.json)[2])) << r.out;
    for (const std::string& f : files("mlib")) EXPECT_EQ(f.rfind("miss", 0), 0u) << f;
  }
}

// MODEL= with STORE stores the program back where it was loaded from; an
// explicit OUTMODEL= is never replaced.
TEST_F(OutModelE2E, StoreBackWithStore) {
  ASSERT_EQ(run("model data=data.klein outmodel=mlib.cat.m1;\n" + std::string(kProgram) + "run;\n", "CATALOG").status,
            0);
  const fs::path m1 = entry("mlib", "cat", "M1.MODEL");
  ASSERT_FALSE(m1.empty());
  const std::string before = e2e::slurp(m1);
  const e2e::Result r = run("model data=data.klein model=mlib.cat.m1 store;\n   parms b0 b1;\n"
                            "   invest = b0 + b1*corpProf;\n   fit consump invest;\nrun;\n"
                            "model data=data.klein model=mlib.cat.m1 outmodel=mlib.cat.m2 store;\n"
                            "   fit consump;\nrun;\n",
                            "CATALOG");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(e2e::slurp(m1), before);  // the added equation is in it now
  EXPECT_FALSE(entry("mlib", "cat", "M2.MODEL").empty());
  const e2e::Result l = run("model data=data.klein model=mlib.cat.m1;\n   fit invest;\nrun;\n", "CATALOG");
  ASSERT_EQ(l.status, 0) << l.out;
  EXPECT_EQ(e2e::estimates(l.json, "OLS").count("B0"), 1u) << l.json;
}

// A program entry changed byte by byte is read as outside input: the load
// either takes it or refuses it with one ERROR; it never crashes.
TEST_F(OutModelE2E, DamagedProgramEntryFuzz) {
  ASSERT_EQ(run("model data=data.klein outmodel=mlib.cat.m1;\n" + std::string(kProgram) + "run;\n", "CATALOG").status,
            0);
  const fs::path m1 = entry("mlib", "cat", "M1.MODEL");
  ASSERT_FALSE(m1.empty());
  const std::string good = e2e::slurp(m1);
  ASSERT_FALSE(good.empty());
  std::mt19937 rng(20261216);
  for (int i = 0; i < 40; ++i) {
    std::string bad = good;
    const int edits = 1 + (int)(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      const size_t at = rng() % bad.size();
      switch (rng() % 3) {
        case 0: bad[at] = (char)(rng() % 256); break;
        case 1: bad.erase(at, 1 + rng() % 16); break;
        default: bad.resize(at); break;
      }
      if (bad.empty()) bad = "x";
    }
    std::ofstream(m1, std::ios::binary | std::ios::trunc) << bad;
    const e2e::Result r =
        run("model data=data.klein model=mlib.cat.m1 nostore;\n   fit consump;\nrun;\n", "CATALOG");
    SCOPED_TRACE(i);
    ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << r.out;
    if (r.status == 2) {
      EXPECT_GE(lines(r.out, "ERROR"), 1) << r.out;
    }
  }
}

}  // namespace
