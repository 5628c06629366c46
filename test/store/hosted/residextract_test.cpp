// The residual rebuild of a loaded model on the stand-in's real tables and
// runner of generated code: companion rows written by the model writer
// come back as one observation per stored observation number, and stored
// texts that are not host names stop the rebuild before any code runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <random>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/missing.h"
#include "minihost/program/insert.h"
#include "minihost/submit/jobs.h"
#include "test/support/standin_tables.h"
#include "tarvelix/frame/modsubmit.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/store/xml/descsets.h"
#include "tarvelix/store/load/residrebuild.h"
#include "tarvelix/store/load/residseries.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ResidExtractTest : public ::testing::Test {
 protected:
  FakeHost host;
  standin::Work work{host, "tvx-resid-"};
  void SetUp() override { host.setSubmit(&minihost::kSubmit); }

  StoreTarget target(const std::string& model = "K1") {
    StoreTarget t;
    EXPECT_EQ(modstore_target("WORK.KSTORE", model, &t), "");
    return t;
  }
  // Stores a model's companion rows with the model writer, under the
  // smallest description a load takes (a specification's records).
  void store(const StoreTarget& t, const std::vector<CompanionRow>& rows) {
    std::string why;
    const std::vector<DescRecord> recs = {
        {"MODEL", "Program", "Spec", "", "<L n=\"Program\"><S n=\"Kind\">Spec</S></L>"},
        {"MODEL", "ModelHeader", "Spec", "", "<L n=\"ModelHeader\"><N n=\"MaxLag\">0</N></L>"},
        {"MODEL", "Restrictions", "", "", "<L n=\"Restrictions\"></L>"}};
    ASSERT_EQ(modstore_writemodel(t, recs, &rows, &why), 0) << why;
  }
  std::string errors() const {
    std::string s;
    for (const std::string& l : host.logLines)
      if (l.rfind("ERROR:", 0) == 0) s += l + "\n";
    return s;
  }
};

// Klein-like rows: YEAR as ID, two equations; observation 1 has no rows at
// all, observation 2 lacks its residual of INVEST, and the rows come in no
// particular order. The rows of another model and of other kinds are left
// out. No value moves to another observation.
TEST_F(ResidExtractTest, ValuesGoToTheirOwnObservation) {
  const StoreTarget t = target();
  std::vector<CompanionRow> rows;
  for (int i = 0; i < 5; ++i) {
    if (i == 1) continue;
    rows.push_back({"ID", (double)i, "YEAR", 1921.0 + i});
    rows.push_back({"RESID", (double)i, "CONSUMP", 0.25 * i - 0.5});
    if (i != 2) rows.push_back({"RESID", (double)i, "INVEST", -1.5 + i});
    rows.push_back({"ACTUAL", (double)i, "CONSUMP", 40.0 + i});
    rows.push_back({"COVS", (double)i, "CONSUMP", 9.0});
  }
  std::swap(rows[0], rows[7]);
  store(t, rows);
  store(target("K2"), {{"RESID", 0, "CONSUMP", 123.0}});

  std::string name;
  ResidExtractRequest req{t, {"YEAR"}, {"CONSUMP", "INVEST"}};
  RunContext run{};
  ASSERT_EQ(modstore_residextract(&run, req, nullptr, &name), 0) << errors();
  EXPECT_EQ(name, "WORK._K1");
  EXPECT_EQ(slurp(work.root / "_K1.csv"),
            "YEAR,CONSUMP,INVEST\n"
            "1921,-0.5,-1.5\n"
            ".,.,.\n"
            "1923,0,.\n"
            "1924,0.25,1.5\n"
            "1925,0.5,2.5\n");
  EXPECT_EQ(errors(), "");
}

// Rebuilt and read back for a new store, a model's residual rows come back
// as they were stored: every value under its own observation number.
TEST_F(ResidExtractTest, RebuiltRowsReadBackAsStored) {
  const StoreTarget t = target();
  std::vector<CompanionRow> rows;
  for (int i = 0; i < 6; ++i) {
    rows.push_back({"ID", (double)i, "YEAR", 1930.0 + i});
    rows.push_back({"RESID", (double)i, "CONSUMP", std::ldexp(1.0, -i) - 0.3});
    rows.push_back({"RESID", (double)i, "INVEST", i == 3 ? kMissing : 1.0 / (i + 1)});
  }
  store(t, rows);
  std::string name;
  RunContext run{};
  ASSERT_EQ(modstore_residextract(&run, {t, {"YEAR"}, {"CONSUMP", "INVEST"}}, nullptr, &name), 0) << errors();
  std::vector<CompanionRow> back;
  ASSERT_EQ(modstore_residrows(name, {"YEAR"}, {"CONSUMP", "INVEST"}, &back), 0) << errors();
  ASSERT_EQ(back.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back[i].type, rows[i].type);
    EXPECT_EQ(back[i].index, rows[i].index);
    EXPECT_EQ(back[i].varId, rows[i].varId);
    EXPECT_EQ(std::bit_cast<uint64_t>(back[i].value), std::bit_cast<uint64_t>(rows[i].value));
  }
  // A variable the data set lacks, or a name that is not a host name.
  EXPECT_NE(modstore_residrows(name, {}, {"PROFIT"}, &back), 0);
  EXPECT_NE(errors().find("has no numeric variable PROFIT"), std::string::npos) << errors();
  EXPECT_NE(modstore_residrows("WORK.X; delete", {}, {"CONSUMP"}, &back), 0);
  EXPECT_TRUE(back.empty());
}

// The submitted code names nothing that came from a stored text: the key
// is a setting, the names are checked host names quoted as name literals.
TEST_F(ResidExtractTest, SubmittedCodeQuotesNamesAndPassesTheKey) {
  const StoreTarget t = target();
  store(t, {{"RESID", 0, "Y", 1.0}});
  const std::string before = minihost::coderun::jobsRunText();
  std::string name;
  RunContext run{};
  ASSERT_EQ(modstore_residextract(&run, {t, {}, {"Y"}}, nullptr, &name), 0) << errors();
  const std::string code = std::string(minihost::coderun::jobsRunText()).substr(before.size());
  EXPECT_EQ(code,
            "transpose data=WORK.KSTORE_MDATA out=WORK._K1 by=_Index_ id=_VarId_ value=_Value_ every=1;\n"
            "  where _Key_ = &KEY and _Type_ in ('RESID' 'ID');\n"
            "  columns 'Y'n;\nrun;\n\n");
  EXPECT_EQ(minihost::coderun::jobsOpen(), 0);
}

// Stored rows and names that a writer never makes are refused with one
// ERROR, before anything is submitted; no member is made or changed.
TEST_F(ResidExtractTest, ForgedRowsAndNamesAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::vector<CompanionRow> rows;
    std::vector<std::string> ids, eqs;
    const char* why;
  } cases[] = {
      {{{"RESID", 0, "x; delete", 1.0}}, {}, {"Y"}, "not a host name"},
      {{{"RESID", 0, "a'b", 1.0}}, {}, {"Y"}, "not a host name"},
      {{{"ID", 0, "x\nrun", 1.0}}, {}, {"Y"}, "not a host name"},
      {{{"RESID", -5, "Y", 1.0}}, {}, {"Y"}, "not a whole number from 0"},
      {{{"RESID", 0.5, "Y", 1.0}}, {}, {"Y"}, "not a whole number from 0"},
      {{{"RESID", 0, "Y", 1.0}, {"RESID", 1e9, "Y", 2.0}}, {}, {"Y"}, "not a whole number from 0"},
      {{{"RESID", 1, "Y", 1.0}, {"RESID", 1, "y", 2.0}}, {}, {"Y"}, "stored twice"},
      {{{"RESID", 0, "Y", 1.0}}, {}, {"Y; delete"}, "is not a host name"},
      {{{"RESID", 0, "Y", 1.0}}, {"Y"}, {"Y"}, "named twice"},
      {{{"RESID", 0, "Y", 1.0}}, {}, {}, "has no equations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    host.logLines.clear();
    const StoreTarget t = target();
    store(t, c.rows);
    const std::string companion = slurp(work.root / "KSTORE_MDATA.csv");
    const std::string before = minihost::coderun::jobsRunText();
    std::string name = "unchanged";
    RunContext run{};
    EXPECT_NE(modstore_residextract(&run, {t, c.ids, c.eqs}, nullptr, &name), 0);
    EXPECT_EQ(name, "unchanged");
    const std::string errs = errors();
    EXPECT_NE(errs.find(c.why), std::string::npos) << errs;
    EXPECT_EQ(std::count(errs.begin(), errs.end(), '\n'), 1) << errs;
    EXPECT_EQ(std::string(minihost::coderun::jobsRunText()), before) << "nothing is submitted";
    EXPECT_FALSE(fs::exists(work.root / "_K1.csv"));
    EXPECT_EQ(slurp(work.root / "KSTORE_MDATA.csv"), companion);
  }
}

// A model or data-set name that is not a host name (a stored residual
// data-set name "X; delete") never reaches the code.
TEST_F(ResidExtractTest, NamesThatAreNotHostNamesAreRefused) {
  store(target(), {{"RESID", 0, "Y", 1.0}});
  const std::string companion = slurp(work.root / "KSTORE_MDATA.csv");
  for (StoreTarget t : {StoreTarget{"WORK", "KSTORE", "X; DELETE", ""}, StoreTarget{"WORK", "KSTORE'", "K1", ""},
                        StoreTarget{"WORK\n", "KSTORE", "K1", ""}, StoreTarget{"WORK", "KSTORE", std::string(32, 'M'), ""}}) {
    SCOPED_TRACE(t.model);
    host.logLines.clear();
    const std::string before = minihost::coderun::jobsRunText();
    std::string name;
    RunContext run{};
    EXPECT_NE(modstore_residextract(&run, {t, {}, {"Y"}}, nullptr, &name), 0);
    EXPECT_NE(errors().find("is not a host name"), std::string::npos) << errors();
    EXPECT_EQ(std::string(minihost::coderun::jobsRunText()), before);
    EXPECT_EQ(slurp(work.root / "KSTORE_MDATA.csv"), companion);
  }
}

TEST_F(ResidExtractTest, MissingCompanionIsAnError) {
  std::string name;
  RunContext run{};
  EXPECT_NE(modstore_residextract(&run, {target(), {}, {"Y"}}, nullptr, &name), 0);
  EXPECT_NE(errors().find("WORK.KSTORE_MDATA of the model K1 does not exist"), std::string::npos) << errors();
}

// With the refusal taken by the caller (the load, which says it in its own
// ERROR) the log stays empty.
TEST_F(ResidExtractTest, RefusalGoesToTheCallerWhenAsked) {
  const StoreTarget t = target();
  store(t, {{"RESID", 0, "x; delete", 1.0}});
  std::string name, why;
  RunContext run{};
  EXPECT_NE(modstore_residextract(&run, {t, {}, {"Y"}}, nullptr, &name, &why), 0);
  EXPECT_NE(why.find("not a host name (x; delete)"), std::string::npos) << why;
  EXPECT_EQ(errors(), "");
}

// A store after a load: the fit's ID and RESID rows give way to the loaded
// series observation by observation, its other rows stay where they were,
// the RESID rows carry the fit's names. A series that lacks an equation of
// the fit, or has another number of observations, moves nothing.
TEST_F(ResidExtractTest, LoadedSeriesReplacesTheFitsOwnRows) {
  const StoreTarget t = target();
  std::vector<CompanionRow> stored;
  for (int i = 0; i < 3; ++i) {
    stored.push_back({"ID", (double)i, "YEAR", 1950.0 + i});
    stored.push_back({"RESID", (double)i, "Y", 0.5 + i});
  }
  store(t, stored);
  std::string name;
  RunContext run{};
  ASSERT_EQ(modstore_residextract(&run, {t, {"YEAR"}, {"Y"}}, nullptr, &name), 0) << errors();
  char year[] = "YEAR", y[] = "Y";
  char* names[] = {year, y};
  LoadedResidual rec{};
  std::snprintf(rec.residName, sizeof rec.residName, "%s", name.c_str());
  rec.idCount = 1;
  rec.eqCount = 1;
  rec.names = names;
  ProcState ps{};
  ps.loadedResid = &rec;
  run.ps = &ps;
  std::vector<CompanionRow> fit;
  for (int i = 0; i < 3; ++i) {
    fit.push_back({"ID", (double)i, "YEAR", 1950.0 + i});
    fit.push_back({"RESID", (double)i, "y", 0.5 + i + 1e-15});
    fit.push_back({"ACTUAL", (double)i, "y", 10.0 + i});
  }
  std::vector<CompanionRow> rows = fit;
  std::string from;
  int failed = -1;
  ASSERT_TRUE(modstore_residmove(&run, {"y"}, &rows, &from, &failed));
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(from, "WORK._K1");
  ASSERT_EQ(rows.size(), fit.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const CompanionRow& want = i % 3 == 1 ? CompanionRow{"RESID", (double)(i / 3), "y", 0.5 + (double)(i / 3)} : fit[i];
    EXPECT_EQ(rows[i].type, want.type);
    EXPECT_EQ(rows[i].index, want.index);
    EXPECT_EQ(rows[i].varId, want.varId);
    EXPECT_EQ(rows[i].value, want.value);
  }
  // Not the loaded model's equations, or not its observations.
  rows = fit;
  EXPECT_FALSE(modstore_residmove(&run, {"Y", "Z"}, &rows, &from, &failed));
  rows.pop_back();
  rows.pop_back();
  rows.pop_back();
  const std::vector<CompanionRow> two = rows;
  EXPECT_FALSE(modstore_residmove(&run, {"Y"}, &rows, &from, &failed));
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(rows.size(), two.size());
  // The series is gone: an ERROR, and the rows are left alone.
  fs::remove(work.root / "_K1.csv");
  rows = fit;
  EXPECT_FALSE(modstore_residmove(&run, {"Y"}, &rows, &from, &failed));
  EXPECT_EQ(failed, 1);
  EXPECT_NE(errors().find("WORK._K1"), std::string::npos) << errors();
  EXPECT_EQ(rows.size(), fit.size());
}

// Fuzz: random companion rows (kinds, observation numbers, names, values)
// never crash the rebuild; each is either refused with one ERROR and no
// data set, or rebuilt into one row per observation number below the
// largest. CI runs about a second; TVX_FUZZ_SECONDS runs longer.
TEST_F(ResidExtractTest, FuzzedCompanionRowsAreRebuiltOrRefused) {
  const char* env = std::getenv("TVX_FUZZ_SECONDS");
  const double seconds = env ? std::atof(env) : 1.0;
  std::mt19937_64 rng(20261216);
  const double indexes[] = {0, 1, 2, 3, 5, -5, 0.5, 1e9, std::nan(""), INFINITY};
  const char* names[] = {"Y", "Z", "YEAR", "y", "x; delete", "a'b", "", "Q\nrun"};
  const char* kinds[] = {"RESID", "ID", "COVB"};
  const StoreTarget t = target();
  int runs = 0, rebuilt = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds || runs < 20) {
    ++runs;
    std::vector<CompanionRow> rows;
    const int n = 1 + (int)(rng() % 8);
    for (int i = 0; i < n; ++i)
      rows.push_back({kinds[rng() % 3], indexes[rng() % (rng() % 4 == 0 ? 10 : 5)], names[rng() % (rng() % 3 == 0 ? 8 : 3)],
                      (double)(int64_t)(rng() % 1000) / 8.0});
    store(t, rows);
    fs::remove(work.root / "_K1.csv");
    host.logLines.clear();
    std::string name;
    RunContext run{};
    const int32_t rc = modstore_residextract(&run, {t, {"YEAR"}, {"Y", "Z"}}, nullptr, &name);
    const std::string errs = errors();
    if (rc != 0) {
      EXPECT_EQ(std::count(errs.begin(), errs.end(), '\n'), 1) << errs;
      EXPECT_FALSE(fs::exists(work.root / "_K1.csv"));
      continue;
    }
    ++rebuilt;
    EXPECT_EQ(errs, "");
    double last = -1;
    for (const CompanionRow& r : rows)
      if (r.type != "COVB") last = std::max(last, r.index);
    const std::string text = slurp(work.root / "_K1.csv");
    EXPECT_EQ(text.rfind("YEAR,Y,Z\n", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), (long)last + 2) << text;
  }
  EXPECT_GT(rebuilt, 0);
  EXPECT_LT(rebuilt, runs);
}

}  // namespace
