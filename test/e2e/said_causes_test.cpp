// Messages that say what happened, through the command: constraints that
// no parameter values meet, a missing _Index_ in a companion data set, a
// damaged model of the catalog form, a member that is a directory, a
// START= grid past its limit and a FILE statement. Each case names the
// cause in the log (and never the misleading text it once gave) with the
// exit status that goes with it. Also: thousands of RESET or ESTIMATE
// statements cost time in proportion to their number.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "test/e2e/klein_store.h"

namespace {

namespace fs = std::filesystem;

class SaidCauses : public e2e::KleinStoreTest {};

bool replaceIn(const fs::path& p, const std::string& from, const std::string& to) {
  if (p.empty()) return false;
  std::string s = e2e::slurp(p);
  const size_t at = s.find(from);
  if (at == std::string::npos) return false;
  s.replace(at, from.size(), to);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
  return true;
}

std::string startList(const char* parm, int n) {
  std::string s = parm;
  for (int i = 1; i <= n; ++i) s += " " + std::to_string(i);
  return s;
}

const std::string kLoad = "model data=data.klein model=mlib.kstore.k3;\n   fit consump invest privWage / 3sls;\nrun;\n";
const std::string kOneEquation = "model data=data.klein;\n   parms a0 a1 a2;\n   consump = a0 + a1*corpProf + a2*wages;\n";

TEST_F(SaidCauses, EachMessageNamesWhatHappened) {
  struct Case {
    const char* name;
    std::function<bool()> setUp;  // null: nothing to prepare
    std::string program;
    const char* storage;
    int status;
    const char* says;
    const char* never;  // the text that once stood for it
  };
  const std::vector<Case> cases = {
      {"equality restrictions that contradict each other", nullptr,
       kOneEquation + "   restrict a1 = 1, a1 = 2;\n   fit consump;\nrun;\n", "", 2,
       "ERROR: OLS cannot start: no parameter values meet all the RESTRICT and BOUNDS constraints together",
       "used 0 observations"},
      {"bounds that contradict each other", nullptr,
       kOneEquation + "   bounds a1 > 1, a1 < 0;\n   fit consump;\nrun;\n", "", 2,
       "ERROR: OLS cannot start: no parameter values meet all the RESTRICT and BOUNDS constraints together",
       "used 0 observations"},
      {"a missing _Index_ in the companion data set",
       [this] {
         return storeKleinIn("kstore", "XML").status == 0 &&
                replaceIn(mlibFile("KSTORE_MDATA.csv"), "M.K3,0,\"\",COVS,", "M.K3,.,\"\",COVS,");
       },
       kLoad, "XML", 2, "its companion row COVS has a missing _Index_", "nan"},
      {"a catalog-form model whose program does not read",
       [this] {
         return storeKleinIn("kstore", "CATALOG").status == 0 &&
                replaceIn(catalogEntry("KSTORE", "K3.MODEL"), "c3*trend;", "c3*trend +;");
       },
       kLoad, "CATALOG", 2, "ERROR: The model K3 was not loaded from the catalog MLIB.KSTORE: its model program does not read",
       "model description data set"},
      {"a data set that is a directory", [this] { return fs::create_directories(root_ / "mlib" / "dd.csv"); },
       "model data=mlib.dd;\n   parms a0 a1;\n   y = a0 + a1*x;\n   fit y;\nrun;\n", "", 2,
       "ERROR: Data set MLIB.DD: its file dd.csv is a directory, not a data set.", "does not exist"},
      {"a START= grid past its limit", nullptr,
       kOneEquation + "   fit consump start=(" + startList("a1", 200) + ", " + startList("a2", 200) + ");\nrun;\n", "",
       2, "ERROR: The START= grid has more than 32767 start points", "array parameters"},
      {"a FILE statement", nullptr,
       kOneEquation + "   file print;\n   put 'the value' a1=;\n   fit consump;\nrun;\n", "", 0,
       "The FILE statement is not supported; the output of PUT statements goes to the log.", "WARNING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "mlib");
    fs::create_directories(root_ / "mlib");
    if (c.setUp) {
        ASSERT_TRUE(c.setUp());
      }
    const e2e::Result r = runStored(c.program, c.storage);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(c.never), std::string::npos) << r.out;
  }
}

// The processor time of the command on a program of n statements made by
// `statement` (given each one's number) before a FIT (the time of its
// children, read around the run).
double statementSeconds(int n, const std::function<std::string(int)>& statement,
                        const std::function<e2e::Result(const std::string&)>& run) {
  std::string p = kOneEquation;
  for (int i = 0; i < n; ++i) p += statement(i);
  p += "   fit consump;\nrun;\n";
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  const e2e::Result r = run(p);
  getrusage(RUSAGE_CHILDREN, &after);
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
  auto secs = [](const rusage& u) {
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  return secs(after) - secs(before);
}

// Eight times the statements cost about eight times the work: the growth
// from n to 8n statements is compared, not a time. Work that grows with
// the square of the count would make it 64 (and work that grows as its
// power 1.5, about 23); the bound of 12 leaves room for the noise of a
// loaded machine. RESET statements, and ESTIMATE statements, each of
// which asks for the derivatives of its terms (once rebuilt and emitted
// again the whole ESTIMATE code for each statement).
TEST_F(SaidCauses, StatementsCostTimeInProportionToTheirNumber) {
  struct Case {
    const char* what;
    int n;
    std::function<std::string(int)> statement;
  };
  const Case cases[] = {
      {"RESET", 2000, [](int) { return std::string("   reset;\n"); }},
      {"ESTIMATE", 2000,
       [](int i) {
         return "   estimate 'e" + std::to_string(i) + "' a1 + " + std::to_string(i % 50 + 1) + "*a2;\n";
       }},
  };
  auto run = [this](const std::string& p) { return runStored(p, "", 300); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    statementSeconds(100, c.statement, run);  // caches warm
    const double small = statementSeconds(c.n, c.statement, run);
    const double large = statementSeconds(8 * c.n, c.statement, run);
    RecordProperty(std::string(c.what) + "_seconds_" + std::to_string(c.n), std::to_string(small));
    RecordProperty(std::string(c.what) + "_seconds_" + std::to_string(8 * c.n), std::to_string(large));
    EXPECT_LT(large, 12.0 * std::max(small, 0.01))
        << c.n << ": " << small << " s, " << 8 * c.n << ": " << large << " s";
  }
}

}  // namespace
