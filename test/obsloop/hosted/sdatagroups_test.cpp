// SDATA= read one BY group at a time for the simulation's random draws, on
// real tables of the stand-in host: every group starts from the identity,
// rows count only under their exact type, and the factor handed out is of
// the correlations of what the group gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tarvelix/obsloop/readers.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/linalg/packed.h"
#include "test/minihost/program_support.h"
#include "test/support/standin_tables.h"
#include "test/support/fakehost.h"

using minihost::program::Decl;

namespace {

// Equations Y1, Y2, Y3; DATA= = WORK.D by G; SDATA= = WORK.S.
struct GroupRead {
  FakeHost host;
  progtest::Model m;
  standin::Work work{host, "tvx-sdatagroups-"};
  ProcState ps{};
  DataSetState ds{};
  RunContext run{};
  std::vector<SymbolRecord*> eqs;
  HostTable* input = nullptr;

  GroupRead(const std::string& sdata, const char* type) {
    std::ofstream(work.root / "d.csv") << "G,X\n1,1\n1,2\n2,3\n2,4\n3,5\n";
    std::ofstream(work.root / "s.csv") << sdata;
    for (const char* n : {"Y1", "Y2", "Y3"}) m.P().declare(Decl::Parms, n, 0, true, "");
    EXPECT_EQ(m.compile("q = y1 + y2 + y3;"), 0);
    for (const char* n : {"Y1", "Y2", "Y3"}) eqs.push_back(m.sym(n));
    std::memcpy(ps.print.typeName, type, 8);
    ps.mode = RunMode::Solve;
    ps.outputManager = host.newOutputObject();
    run.ps = &ps;
    run.ds = &ds;
    run.pool = host.newPool();
    run.program = &m.h;
    input = standin::openMember('D', "G");
    ds.inputTable = input;
    ds.byCount = 1;
    ds.holders[kHoldSData].table = standin::openMember('S');
    std::strcpy(ds.holders[kHoldSData].name, "S");
  }
  ~GroupRead() { modindata_end(&run); }
  SymbolList names() { return SymbolList{(int32_t)eqs.size(), eqs.data(), nullptr}; }
  int count(int number) const {
    const std::vector<int> v = host.numbers(235);
    return (int)std::count(v.begin(), v.end(), number);
  }
};

// What the draws need of a covariance matrix (packed, order n): the
// correlations and the standard deviations, computed plainly.
struct Expected {
  std::vector<double> corr;
  std::vector<double> sd;
};
Expected expected(const std::vector<double>& cov, int n) {
  Expected e;
  for (int i = 0; i < n; ++i) e.sd.push_back(std::sqrt(cov[(size_t)packed_index(i, i)]));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) e.corr.push_back(cov[(size_t)packed_index(i, j)] / (e.sd[(size_t)i] * e.sd[(size_t)j]));
  return e;
}

// L L' of the factor handed out, and the deviations.
Expected handedOut(RunContext* run) {
  int32_t n = 0;
  const double* sd = nullptr;
  const double* l = modsdat_solvematrix(run, &n, &sd);
  Expected got;
  for (int32_t i = 0; l && i < n; ++i) {
    got.sd.push_back(sd[i]);
    for (int32_t j = 0; j <= i; ++j) {
      double s = 0;
      for (int32_t k = 0; k <= j; ++k) s += l[packed_index(i, k)] * l[packed_index(j, k)];
      got.corr.push_back(s);
    }
  }
  return got;
}

void expectNear(const Expected& got, const Expected& want) {
  ASSERT_EQ(got.corr.size(), want.corr.size());
  ASSERT_EQ(got.sd.size(), want.sd.size());
  for (size_t i = 0; i < want.corr.size(); ++i) EXPECT_NEAR(got.corr[i], want.corr[i], 1e-12) << "corr " << i;
  for (size_t i = 0; i < want.sd.size(); ++i) EXPECT_NEAR(got.sd[i], want.sd[i], 1e-12) << "sd " << i;
}

// Covariance (packed over Y1..Y3) of one group: the identity, then every
// non-missing value of the rows of that group whose type is `type` exactly.
std::vector<double> groupCov(const std::vector<std::vector<std::string>>& rows, const std::string& group,
                             const std::string& type) {
  std::vector<double> m(6, 0.0);
  for (int k = 0; k < 3; ++k) m[(size_t)packed_index(k, k)] = 1;
  for (const auto& r : rows) {
    if (r[0] != group || r[2] != type) continue;
    const int k = r[1][1] - '1';
    for (int j = 0; j < 3; ++j)
      if (r[(size_t)3 + j] != ".") m[(size_t)packed_index(k, j)] = std::stod(r[(size_t)3 + j]);
  }
  return m;
}

std::string csv(const std::vector<std::vector<std::string>>& rows) {
  std::ostringstream s;
  s << "G,_NAME_,_TYPE_,Y1,Y2,Y3\n";
  for (const auto& r : rows) s << r[0] << ',' << r[1] << ',' << r[2] << ',' << r[3] << ',' << r[4] << ',' << r[5] << '\n';
  return s.str();
}

}  // namespace

TEST(SdataByGroup, EachGroupStartsFromTheIdentityAndReadsOnlyItsExactType) {
  // Group 1 gives a covariance between Y1 and Y2; group 2 gives only
  // variances (its lower-case type row must not count), so its Y1-Y2
  // correlation is 0, whatever group 1 left behind.
  const std::vector<std::vector<std::string>> rows = {
      {"1", "Y1", "OLS", "4", "2", "0.5"}, {"1", "Y2", "OLS", "2", "9", "."},  {"1", "Y3", "OLS", "0.5", ".", "1"},
      {"2", "Y1", "OLS", "1", ".", "."},   {"2", "Y2", "ols", "3", "25", "."}, {"2", "Y2", "OLS", ".", "4", "."},
      {"2", "Y3", "OLS", ".", ".", "16"},
  };
  GroupRead g(csv(rows), "OLS     ");
  ASSERT_TRUE(modsdat_readcov(&g.run, g.names()));
  EXPECT_EQ(g.ps.stop, 0);
  for (const char* group : {"1", "2"}) {
    SCOPED_TRACE(group);
    ASSERT_EQ(qzTableGroupNext(g.input), 1);
    modsdat_readsolve(&g.run);
    EXPECT_EQ(g.ps.stop, 0);
    expectNear(handedOut(&g.run), expected(groupCov(rows, group, "OLS"), 3));
  }
  // Group 2 keeps nothing of group 1: its factor is the identity.
  int32_t n = 0;
  const double* l = modsdat_solvematrix(&g.run, &n, nullptr);
  ASSERT_EQ(n, 3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < i; ++j) EXPECT_EQ(l[packed_index(i, j)], 0.0) << i << ',' << j;
  // Group 3 has no SDATA= rows: the groups do not match.
  ASSERT_EQ(qzTableGroupNext(g.input), 1);
  modsdat_readsolve(&g.run);
  EXPECT_EQ(g.ps.stop, 1);
  EXPECT_EQ(g.count(752), 1);
}

TEST(SdataByGroup, ReadsTheColumnsFoundInTheirOwnOrder) {
  // No Y2 column: the matrix is over Y1 and Y3, in that order, and says
  // which names were not found.
  GroupRead g("G,_NAME_,Y1,Y3\n1,Y1,4,1\n1,Y3,1,9\n2,Y1,16,.\n2,Y3,.,1\n", "\0\0\0\0\0\0\0");
  ASSERT_TRUE(modsdat_readcov(&g.run, g.names()));
  EXPECT_EQ(g.count(1025), 1);
  const std::vector<std::vector<double>> covs = {{4, 1, 9}, {16, 0, 1}};
  for (const auto& cov : covs) {
    ASSERT_EQ(qzTableGroupNext(g.input), 1);
    modsdat_readsolve(&g.run);
    EXPECT_EQ(g.ps.stop, 0);
    expectNear(handedOut(&g.run), expected(cov, 2));
  }
}

TEST(SdataByGroup, ASetWithoutTheByVariablesIsReadWholeOnce) {
  // No G in SDATA=: it cannot follow the groups, says so, and is read and
  // prepared at once.
  GroupRead g("_NAME_,Y1,Y2,Y3\nY1,4,2,0\nY2,2,9,1.5\nY3,0,1.5,1\n", "\0\0\0\0\0\0\0");
  EXPECT_FALSE(modsdat_readcov(&g.run, g.names()));
  EXPECT_EQ(g.ps.stop, 0);
  EXPECT_EQ(g.count(728), 1);
  const std::vector<double> cov = {4, 2, 9, 0, 1.5, 1};
  EXPECT_EQ(g.count(796), 0);
  expectNear(handedOut(&g.run), expected(cov, 3));
  EXPECT_EQ(g.ds.holders[kHoldSData].table, nullptr);
}

TEST(SdataByGroup, CorrelationsKeepTheDeviationsApart) {
  const struct {
    std::vector<double> cov;
    std::vector<double> corr, sd;
  } cases[] = {
      {{4, 2, 9}, {1, 2.0 / 6, 1}, {2, 3}},
      {{4, 1, 0}, {1, 0, 0}, {2, 0}},           // no variance: zero row
      {{-1, 0.5, 4}, {0, 0, 1}, {0, 2}},        // negative variance: zero deviation
      {{1e-14, 0, 1}, {0, 0, 1}, {1e-7, 1}},    // variance at 1e-12 or below: 0 on the diagonal
  };
  for (const auto& c : cases) {
    std::vector<double> a = c.cov;
    std::vector<double> sd(2);
    modsdat_cov2corr(a.data(), 2, sd.data());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], c.corr[i], 1e-15) << i;
    for (size_t i = 0; i < sd.size(); ++i) EXPECT_NEAR(sd[i], c.sd[i], 1e-15) << i;
  }
}
