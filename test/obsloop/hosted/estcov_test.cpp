// The covariance rows of ESTDATA=, read for the simulation's random draws,
// on real tables of the stand-in host: each parameter counts once however
// many rows name it, so one without a row is always reported, and an
// indefinite matrix is repaired before its factor is handed out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tarvelix/obsloop/readers.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/linalg/packed.h"
#include "msg_codes.h"
#include "test/minihost/program_support.h"
#include "test/support/standin_tables.h"
#include "test/support/fakehost.h"

using minihost::program::Decl;

namespace {

// Parameters A, B, C of a compiled program and ESTDATA= = WORK.E.
struct EstRead {
  FakeHost host;
  progtest::Model m;
  standin::Work work{host, "tvx-estcov-"};
  ProcState ps{};
  DataSetState ds{};
  RunContext run{};
  std::vector<SymbolRecord*> parms;

  explicit EstRead(const std::string& csv) {
    std::ofstream(work.root / "e.csv") << csv;
    for (const char* n : {"A", "B", "C"}) m.P().declare(Decl::Parms, n, 0.5, true, "");
    EXPECT_EQ(m.compile("q = a + b + c;"), 0);
    for (const char* n : {"A", "B", "C"}) parms.push_back(m.sym(n));
    ps.modelLists[kModelParms] = SymbolList{(int32_t)parms.size(), parms.data(), nullptr};
    ps.mode = RunMode::Solve;
    ps.outputManager = host.newOutputObject();
    run.ps = &ps;
    run.ds = &ds;
    run.pool = host.newPool();
    run.program = &m.h;
    ds.holders[kHoldEstData].table = standin::openMember('E');
    std::strcpy(ds.holders[kHoldEstData].name, "E");
  }
  ~EstRead() {
    modindata_end(&run);
    ps.modelLists[kModelParms] = SymbolList{};
  }
  void read() {
    const char none[9] = {};
    modparmin_readestdata(&run, none, true);
  }
  // L L' of the factor handed out, packed.
  std::vector<double> product() {
    int32_t n = 0;
    const double* l = modparmin_estcov(&run, &n);
    std::vector<double> v;
    for (int32_t i = 0; l && i < n; ++i)
      for (int32_t j = 0; j <= i; ++j) {
        double s = 0;
        for (int32_t k = 0; k <= j; ++k) s += l[packed_index(i, k)] * l[packed_index(j, k)];
        v.push_back(s);
      }
    return v;
  }
  int count(int number) const {
    const std::vector<int> v = host.numbers(235);
    return (int)std::count(v.begin(), v.end(), number);
  }
};

}  // namespace

TEST(EstdataCovariance, ParametersWithoutARowAreReportedWhateverTheOtherRowsRepeat) {
  const struct {
    const char* what;
    const char* rows;   // after the estimates row
    int matched;        // parameters with a row; 3 means no note
    const char* missing;
  } cases[] = {
      {"every parameter once", "A,4,1,0.5\nB,1,2,0.25\nC,0.5,0.25,3\n", 3, ""},
      {"A twice, C never", "A,4,1,0.5\nA,4,1,0.5\nB,1,2,0.25\n", 2, "C"},
      {"B three times, A and C never", "B,1,2,0.25\nB,1,2,0.25\nB,1,2,0.25\n", 1, "A C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EstRead e(std::string("_NAME_,A,B,C\n\"\",1,2,3\n") + c.rows);
    e.read();
    EXPECT_EQ(e.ps.stop, 0);
    EXPECT_EQ(e.count(msg235::kEstdataParametersWithoutRowDrawnUnit), c.matched < 3 ? 1 : 0);
    if (c.matched < 3) {
      // The warning says how many have no row of how many, then their names.
      const auto it = std::find_if(e.host.messages.begin(), e.host.messages.end(), [](const auto& m) {
        return m.domain == 235 && m.number == msg235::kEstdataParametersWithoutRowDrawnUnit;
      });
      ASSERT_NE(it, e.host.messages.end());
      ASSERT_GE(it->args.size(), 3u);
      EXPECT_EQ(it->args[1], std::to_string(3 - c.matched));
      EXPECT_EQ(it->args[2], "3");
      bool listed = false;
      for (const std::string& l : e.host.logLines) listed = listed || l.find(c.missing) != std::string::npos;
      EXPECT_TRUE(listed) << c.missing;
    }
    // A parameter without a row keeps the identity's variance 1.
    const std::vector<double> cov = e.product();
    ASSERT_EQ(cov.size(), 6u);
    if (std::string(c.missing) == "C") {
      EXPECT_NEAR(cov[(size_t)packed_index(2, 2)], 1.0, 1e-12);
    }
  }
}

TEST(EstdataCovariance, AnIndefiniteMatrixIsRepairedBeforeItsFactorIsHandedOut) {
  // Variances 4, 1 and 9 with a covariance of 3 between A and B
  // (correlation 1.5): one repair, and the factor is of a positive
  // semi-definite matrix that keeps the variances.
  EstRead bad("_NAME_,A,B,C\n\"\",1,2,3\nA,4,3,0\nB,3,1,0\nC,0,0,9\n");
  bad.read();
  EXPECT_EQ(bad.ps.stop, 0);
  EXPECT_EQ(bad.count(796), 1);
  const std::vector<double> fixed = bad.product();
  ASSERT_EQ(fixed.size(), 6u);
  for (double v : fixed) EXPECT_TRUE(std::isfinite(v));
  const double a = fixed[(size_t)packed_index(0, 0)], b = fixed[(size_t)packed_index(1, 1)];
  const double ab = fixed[(size_t)packed_index(1, 0)];
  EXPECT_LE(ab * ab, a * b * (1 + 1e-9));
  EXPECT_NEAR(fixed[(size_t)packed_index(2, 2)], 9.0, 1e-9);

  // A positive definite matrix is factored as it is.
  EstRead good("_NAME_,A,B,C\n\"\",1,2,3\nA,4,1,0\nB,1,2,0.5\nC,0,0.5,9\n");
  good.read();
  EXPECT_EQ(good.count(796), 0);
  const std::vector<double> want = {4, 1, 2, 0, 0.5, 9};
  const std::vector<double> got = good.product();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << i;
}

TEST(EstdataCovariance, EachByGroupGivesItsOwnEstimatesAndCovariance) {
  // DATA= by G: group 1 has estimates and a full covariance, group 2 other
  // estimates and only variances, so its covariances are 0 whatever group
  // 1 left; group 3 has no ESTDATA= rows.
  const struct {
    double est[3];
    std::vector<double> cov;  // packed
  } groups[] = {
      {{1, 2, 3}, {4, 1, 2, 0.5, 0.25, 3}},
      {{-1, 0.5, 7}, {9, 0, 1, 0, 0, 16}},
  };
  EstRead e("G,_NAME_,A,B,C\n"
            "1,\"\",1,2,3\n1,A,4,1,0.5\n1,B,1,2,0.25\n1,C,0.5,0.25,3\n"
            "2,\"\",-1,0.5,7\n2,A,9,.,.\n2,B,.,1,.\n2,C,.,.,16\n");
  std::ofstream(e.work.root / "d.csv") << "G,X\n1,1\n2,2\n2,3\n3,4\n";
  HostTable* input = standin::openMember('D', "G");
  e.ds.inputTable = input;
  e.ds.byCount = 1;
  const char none[9] = {};
  ASSERT_TRUE(modparmin_readestgroups(&e.run, none, true));
  // Until a group is read the parameters start from 0.001.
  for (SymbolRecord* p : e.parms) EXPECT_EQ(*p->value, 0.001);
  for (const auto& g : groups) {
    ASSERT_EQ(qzTableGroupNext(input), 1);
    modparmin_readestby(&e.run);
    EXPECT_EQ(e.ps.stop, 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(*e.parms[(size_t)k]->value, g.est[k]) << k;
    const std::vector<double> got = e.product();
    ASSERT_EQ(got.size(), g.cov.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], g.cov[i], 1e-12) << i;
  }
  ASSERT_EQ(qzTableGroupNext(input), 1);
  modparmin_readestby(&e.run);
  EXPECT_EQ(e.ps.stop, 1);
  EXPECT_EQ(e.count(753), 1);
}

TEST(EstdataCovariance, ASetWithoutTheByVariablesIsReadWholeOnce) {
  EstRead e("_NAME_,A,B,C\n\"\",1,2,3\nA,4,1,0\nB,1,2,0.5\nC,0,0.5,9\n");
  std::ofstream(e.work.root / "d.csv") << "G,X\n1,1\n2,2\n";
  e.ds.inputTable = standin::openMember('D', "G");
  e.ds.byCount = 1;
  const char none[9] = {};
  EXPECT_FALSE(modparmin_readestgroups(&e.run, none, true));
  EXPECT_EQ(e.count(727), 1);
  EXPECT_EQ(e.ds.holders[kHoldEstData].table, nullptr);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(*e.parms[(size_t)k]->value, k + 1.0);
  const std::vector<double> want = {4, 1, 2, 0, 0.5, 9};
  const std::vector<double> got = e.product();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << i;
}
