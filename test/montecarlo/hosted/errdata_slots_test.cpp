// The Monte Carlo error-data services as another module of the host uses
// them: through the slots of the module's function vector, on real tables
// of the stand-in host. Merges by ID (with repeated, unsorted and missing
// keys), the covariance reader, rank correlations against an independent library, normal
// scores at the ends of an empirical distribution, principal components
// against an independent eigen-decomposition, the pivoted Cholesky factor, and arbitrary files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/modvec.h"
#include "msg_codes.h"
#include "tarvelix/entry/modentry.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/montecarlo/errdata.h"
#include "tarvelix/prob/normal.h"
#include "test/support/standin_tables.h"
#include "test/support/testutil.h"

namespace {

using MergeFn = int32_t (*)(const CountedName* const*, const CountedName* const*, int32_t, const CountedName*,
                            const CountedName*);
using PairFn = int32_t (*)(const CountedName*, const CountedName*, const CountedName*, const CountedName*,
                           const CountedName*, const CountedName*);
using ReadCovFn = int32_t (*)(const CountedName*, const CountedName*, const CountedName*, int32_t, double*,
                              const double*, double);
using PivCholFn = int32_t (*)(int32_t, double, int32_t*, double*);

// Counted names that own their texts.
struct Names {
  std::vector<std::string> texts;
  std::vector<CountedName> names;
  explicit Names(std::vector<std::string> t) : texts(std::move(t)) {
    for (const std::string& s : texts) names.push_back({(int64_t)s.size(), (int64_t)s.size(), s.c_str()});
  }
  const CountedName* operator[](size_t i) const { return &names[i]; }
  std::vector<const CountedName*> ptrs() const {
    std::vector<const CountedName*> p;
    for (const CountedName& n : names) p.push_back(&n);
    return p;
  }
};

struct Slots {
  FakeHost host;
  standin::Work work{host, "tvx-errdata-"};
  const ModuleVector* v = nullptr;
  Slots() {
    EXPECT_EQ(modentry_register(), 0);
    v = modentry_vector();
  }
  MergeFn merge() const { return reinterpret_cast<MergeFn>(v->slot[kSlotMcMerge]); }
  PairFn pair() const { return reinterpret_cast<PairFn>(v->slot[kSlotMcBufReader]); }
  ReadCovFn readcov() const { return reinterpret_cast<ReadCovFn>(v->slot[kSlotMcReadMatrix]); }
  PivCholFn pivchol() const { return reinterpret_cast<PivCholFn>(v->slot[kSlotMcPivChol]); }
  void write(const std::string& member, const std::string& csv) { std::ofstream(work.root / (member + ".csv")) << csv; }
  int count(int number) const {
    int n = 0;
    for (const RecordedMessage& m : host.messages) n += m.domain == msg235::kDomain && m.number == number;
    return n;
  }
  // Every variable of a member, by name, column by column.
  std::map<std::string, std::vector<double>> read(const std::string& name) {
    std::map<std::string, std::vector<double>> out;
    const CountedName n{(int64_t)name.size(), (int64_t)name.size(), name.c_str()};
    DataSetHolder h{};
    if (modmc_dsopen(&n, &h, 1) != 0) return out;
    HostTable* t = static_cast<HostTable*>(h.table);
    int32_t nv = 0;
    qzTableNameGet(t, &nv);
    std::vector<std::string> names;
    for (int32_t k = 1; k <= nv; ++k) {
      HostVarDesc d{};
      qzTableVarDesc(t, k, &d);
      names.emplace_back(d.name, d.nameLen);
      out[names.back()];
    }
    qzTableBindDone(t);
    HostCursor c{};
    c.table = t;
    c.request = 11;
    while (qzCursorNext(&c) == 0)
      for (int32_t k = 1; k <= nv; ++k) {
        double x = kMissing;
        qzTableValueGet(t, k, &x);
        out[names[(size_t)k - 1]].push_back(x);
      }
    qzTableClose(t, 0);
    return out;
  }
};

bool miss(double v) { return ismissing(v) || std::isnan(v); }

TEST(ErrorDataMerge, PairOfDataSetsMergesByIdWithGapsOnBothSides) {
  Slots s;
  s.write("x", "ID,A,NAME,_WEIGHT_,_WEIGHT\n1,10,a,1,5\n2,20,b,1,6\n.,99,c,1,7\n4,40,d,1,8\n");
  s.write("y", "KEY,B\n2,200\n3,300\n");
  Names n({"WORK.X", "ID", "WORK.Y", "KEY", "WORK.Z", "OBS"});
  ASSERT_EQ(s.pair()(n[0], n[1], n[2], n[3], n[4], n[5]), 0);
  auto z = s.read("WORK.Z");
  // ID, then X's numeric variables but _WEIGHT_, then Y's; no character one.
  ASSERT_EQ(z.size(), 4u);
  ASSERT_TRUE(z.count("OBS") && z.count("A") && z.count("_WEIGHT") && z.count("B"));
  EXPECT_EQ(z["OBS"], (std::vector<double>{1, 2, 3, 4}));  // the row with a missing ID is gone
  EXPECT_EQ(z["A"][0], 10);
  EXPECT_EQ(z["A"][1], 20);
  EXPECT_TRUE(miss(z["A"][2]));
  EXPECT_EQ(z["A"][3], 40);
  // _WEIGHT (not _WEIGHT_) is carried: 5, 6, and 8 at ID 4 (the row of ID 3 is Y's).
  EXPECT_EQ(z["_WEIGHT"][0], 5);
  EXPECT_EQ(z["_WEIGHT"][1], 6);
  EXPECT_TRUE(miss(z["_WEIGHT"][2]));
  EXPECT_EQ(z["_WEIGHT"][3], 8);
  EXPECT_TRUE(miss(z["B"][0]));
  EXPECT_EQ(z["B"][1], 200);
  EXPECT_EQ(z["B"][2], 300);
  EXPECT_TRUE(miss(z["B"][3]));
}

TEST(ErrorDataMerge, RepeatedOrDescendingKeysFailInsteadOfMispairingRows) {
  const struct {
    const char* x;
    double value;
  } cases[] = {
      {"ID,A\n1,1\n2,2\n2,3\n3,4\n", 2},  // a repeated key would pair one row and drop the other's partner
      {"ID,A\n1,1\n3,2\n2,3\n", 2},       // not in ascending order
  };
  for (const auto& c : cases) {
    Slots s;
    s.write("x", c.x);
    s.write("y", "ID,B\n1,10\n2,20\n3,30\n");
    s.write("z", "OBS,OLD\n1,1\n");
    Names n({"WORK.X", "ID", "WORK.Y", "ID", "WORK.Z", "OBS"});
    EXPECT_EQ(s.pair()(n[0], n[1], n[2], n[3], n[4], n[5]), 1) << c.x;
    EXPECT_EQ(s.count(msg235::kErrorDataIdNotAscending), 1) << c.x;
    EXPECT_EQ(s.count(msg235::kErrorDataMergeFailed), 1) << c.x;
    bool named = false;
    for (const RecordedMessage& m : s.host.messages)
      if (m.number == msg235::kErrorDataIdNotAscending)
        for (const std::string& a : m.args) named |= a.find("WORK.X") != std::string::npos;
    EXPECT_TRUE(named) << c.x;
    // The output member is left as it was.
    auto z = s.read("WORK.Z");
    EXPECT_TRUE(z.count("OLD")) << c.x;
  }
}

TEST(ErrorDataMerge, ManySetsMergeWithoutTouchingMembersOfTheUser) {
  for (int count : {2, 3, 4, 5}) {
    Slots s;
    std::vector<std::string> texts;
    for (int k = 0; k < count; ++k) {
      std::ostringstream csv;
      csv << "ID,E" << k << "\n";
      // Set k has the IDs k+1 .. k+3.
      for (int id = k + 1; id <= k + 3; ++id) csv << id << "," << 10 * k + id << "\n";
      s.write("s" + std::to_string(k), csv.str());
      texts.push_back("WORK.S" + std::to_string(k));
    }
    // Members whose names a merge through fixed scratch names would take.
    s.write("rskmg0", "KEEP\n1\n");
    s.write("rskmg1", "KEEP\n2\n");
    for (int k = 0; k < count; ++k) texts.push_back("ID");
    texts.push_back("WORK.OUT");
    texts.push_back("ID");
    Names n(texts);
    std::vector<const CountedName*> p = n.ptrs();
    ASSERT_EQ(s.merge()(p.data(), p.data() + count, count, p[(size_t)2 * count], p[(size_t)2 * count + 1]), 0) << count;
    auto out = s.read("WORK.OUT");
    ASSERT_EQ(out.size(), (size_t)count + 1);
    std::vector<double> ids;
    for (int id = 1; id <= count + 2; ++id) ids.push_back(id);
    EXPECT_EQ(out["ID"], ids);
    for (int k = 0; k < count; ++k) {
      const auto& col = out["E" + std::to_string(k)];
      for (int id = 1; id <= count + 2; ++id) {
        const double v = col[(size_t)id - 1];
        if (id >= k + 1 && id <= k + 3) EXPECT_EQ(v, 10 * k + id) << count << " " << k;
        else EXPECT_TRUE(miss(v)) << count << " " << k;
      }
    }
    EXPECT_EQ(s.read("WORK.RSKMG0")["KEEP"], std::vector<double>{1});
    EXPECT_EQ(s.read("WORK.RSKMG1")["KEEP"], std::vector<double>{2});
  }
}

TEST(ErrorDataMerge, RefusesTooFewSetsAndAVariableInTwoSets) {
  Slots s;
  s.write("a", "ID,E\n1,1\n");
  s.write("b", "ID,E\n1,2\n");
  Names n({"WORK.A", "WORK.B", "ID", "ID", "WORK.O", "ID"});
  std::vector<const CountedName*> p = n.ptrs();
  EXPECT_EQ(s.merge()(p.data(), p.data() + 2, 1, p[4], p[5]), 1);
  EXPECT_EQ(s.count(msg235::kErrorDataTooFewToMerge), 1);
  EXPECT_EQ(s.merge()(p.data(), p.data() + 2, 2, p[4], p[5]), 1);
  EXPECT_EQ(s.count(msg235::kErrorDataVariableInTwoDataSets), 1);
  // A missing ID variable is named with its data set.
  Names bad({"WORK.A", "NOID", "WORK.B", "ID", "WORK.O", "ID"});
  EXPECT_EQ(s.pair()(bad[0], bad[1], bad[2], bad[3], bad[4], bad[5]), 1);
  EXPECT_EQ(s.count(msg235::kErrorDataVariableNotInDataSet), 1);
}

TEST(ErrorDataCovariance, PairwiseSumsOverCountsAndDecay) {
  Slots s;
  s.write("r", "ID,E1,E2\n1,1,2\n2,-1,.\n3,2,1\n4,.,.\n5,0.5,-1\n");
  Names n({"WORK.R", "ID", "E1", "E2"});
  std::vector<double> A(3, 0.0);
  ASSERT_EQ(s.readcov()(n[0], n[1], &n.names[2], 2, A.data(), nullptr, 0), 0);
  // E1: 1, -1, 2, 0.5 (4 values); E2: 2, 1, -1 (3); pairs: rows 1, 3, 5.
  EXPECT_DOUBLE_EQ(A[0], (1 + 1 + 4 + 0.25) / 3);
  EXPECT_DOUBLE_EQ(A[1], (2 + 2 - 0.5) / 2);
  EXPECT_DOUBLE_EQ(A[2], (4 + 1 + 1) / 2);
  // Degrees of freedom: the divisor is the count less their average.
  std::vector<double> B(3, 0.0);
  const double df[] = {2, 1};
  ASSERT_EQ(s.readcov()(n[0], n[1], &n.names[2], 2, B.data(), df, 0), 0);
  EXPECT_DOUBLE_EQ(B[0], 6.25 / 2);
  EXPECT_DOUBLE_EQ(B[1], 3.5 / 1.5);
  EXPECT_DOUBLE_EQ(B[2], 6.0 / 2);
  // Decay 0.94 over the N = 5 rows: the used rows weigh (1 - d) d^5,
  // d^4, d^3, d^2 in turn (the all-missing row takes no power), no
  // degrees-of-freedom correction.
  std::vector<double> C(3, 0.0);
  ASSERT_EQ(s.readcov()(n[0], n[1], &n.names[2], 2, C.data(), df, 0.94), 0);
  const double d = 0.94, w[] = {0.06 * std::pow(d, 5), 0.06 * std::pow(d, 4), 0.06 * std::pow(d, 3),
                                0.06 * std::pow(d, 2)};
  EXPECT_NEAR(C[0], (w[0] * 1 + w[1] * 1 + w[2] * 4 + w[3] * 0.25) / (w[0] + w[1] + w[2] + w[3]), 1e-15);
  EXPECT_NEAR(C[1], (w[0] * 2 + w[2] * 2 - w[3] * 0.5) / (w[0] + w[2] + w[3]), 1e-15);
  // The ID variable named as a term is read as the data hold it.
  Names idTerm({"WORK.R", "ID", "ID"});
  std::vector<double> D(1, 0.0);
  ASSERT_EQ(s.readcov()(idTerm[0], idTerm[1], &idTerm.names[2], 1, D.data(), nullptr, 0), 0);
  EXPECT_DOUBLE_EQ(D[0], (1 + 4 + 9 + 16 + 25) / 4.0);
}

using testsupport::splitOn;

TEST(ErrorDataRankCorrelation, EqualsTheReferenceAndReportsConstantTerms) {
  std::ifstream f(std::string(TVX_SOURCE_DIR) + "/test/montecarlo/data/errdata_rank_ref.csv");
  ASSERT_TRUE(f.good());
  std::string line;
  std::getline(f, line);
  int cases = 0;
  while (std::getline(f, line)) {
    const auto c = splitOn(line, ',');
    const auto xs = splitOn(c[4], ' '), ys = splitOn(c[5], ' ');
    Slots s;
    std::ostringstream csv;
    csv << "ID,X,Y,C\n";
    for (size_t i = 0; i < xs.size(); ++i) csv << i + 1 << "," << xs[i] << "," << ys[i] << ",3\n";
    s.write("d", csv.str());
    std::vector<double> x, y;
    for (size_t i = 0; i < xs.size(); ++i) {
      x.push_back(std::stod(xs[i]));
      y.push_back(std::stod(ys[i]));
    }
    auto sd = [](const std::vector<double>& v) {
      double m = 0, ss = 0;
      for (double a : v) m += a;
      m /= (double)v.size();
      for (double a : v) ss += (a - m) * (a - m);
      return std::sqrt(ss / (double)(v.size() - 1));
    };
    Names n({"WORK.D", "ID", "X", "Y", "C"});
    for (char method : {'K', 'S'}) {
      std::vector<double> A(6, 0.0);
      ASSERT_EQ(modmc_rankcorr(n[0], n[1], &n.names[2], 3, A.data(), method), 0);
      const double r = std::stod(c[method == 'K' ? 2 : 3]);
      const double pearson = method == 'K' ? std::sin(M_PI / 2 * r) : 2 * std::sin(M_PI / 6 * r);
      EXPECT_NEAR(A[1], sd(x) * sd(y) * pearson, 1e-12) << c[0] << method;
      EXPECT_NEAR(A[0], sd(x) * sd(x), 1e-12);
      // The constant term: covariance 0 and a warning, never a NaN.
      EXPECT_EQ(A[3], 0);
      EXPECT_EQ(A[4], 0);
      EXPECT_EQ(A[5], 0);
    }
    EXPECT_EQ(s.count(msg235::kErrorDataConstantVariable), 4);
    ++cases;
  }
  EXPECT_EQ(cases, 4);
}

TEST(ErrorDataNormalScores, EmpiricalEndsGiveFiniteSymmetricScores) {
  Slots s;
  s.write("r", "ID,E1\n1,-2\n2,-1\n3,0\n4,1\n5,2\n6,.\n");
  // An empirical CDF: the share of the five values at or below x.
  ErrDist d{};
  d.code = 4;
  d.cdf = [](double x, ErrDist*) {
    const double v[] = {-2, -1, 0, 1, 2};
    double n = 0;
    for (double a : v) n += a <= x;
    return n / 5;
  };
  Names n({"WORK.R", "ID", "E1"});
  std::string sub;
  ASSERT_EQ(modmrg(n[0], n[1], &sub, &d, &n.names[2], 1), 0);
  ASSERT_FALSE(sub.empty());
  EXPECT_EQ(sub.rfind("_TEMP.", 0), 0u) << sub;
  auto z = s.read(sub);
  const auto& e = z["E1"];
  ASSERT_EQ(e.size(), 6u);
  EXPECT_DOUBLE_EQ(e[0], probit(0.2));
  EXPECT_DOUBLE_EQ(e[3], probit(0.8));
  // F = 1 at the largest value: clamped to 1 - 1/(2 * 5), not the probit's sentinel.
  EXPECT_DOUBLE_EQ(e[4], probit(0.9));
  EXPECT_TRUE(std::isfinite(e[4]) && e[4] < 2);
  EXPECT_TRUE(miss(e[5]));
  EXPECT_EQ(z["ID"], (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // A second call gets a member of its own.
  std::string sub2;
  ASSERT_EQ(modmrg(n[0], n[1], &sub2, &d, &n.names[2], 1), 0);
  EXPECT_NE(sub2, sub);
  // Fewer records than members: refused, not half transformed.
  Names two({"WORK.R", "ID", "E1", "E1"});
  EXPECT_EQ(modmrg(two[0], two[1], &sub2, &d, &two.names[2], 2), 1);
  EXPECT_EQ(s.host.internalErrors.size(), 1u);
  // No distribution, or the plain normal: nothing to transform.
  d.code = kErrDistNoScale;
  ASSERT_EQ(modmrg(n[0], n[1], &sub, &d, &n.names[2], 1), 0);
  EXPECT_TRUE(sub.empty());
  ASSERT_EQ(modmrg(n[0], n[1], &sub, nullptr, &n.names[2], 1), 0);
  EXPECT_TRUE(sub.empty());
}

TEST(ErrorDataComponents, EqualTheEigenDecompositionUpToSign) {
  std::ifstream f(std::string(TVX_SOURCE_DIR) + "/test/montecarlo/data/errdata_pca_ref.csv");
  ASSERT_TRUE(f.good());
  Slots s;
  std::ostringstream csv;
  csv << "ID,E1,E2,E3,E4\n";
  std::vector<double> eig;
  std::vector<std::vector<double>> vec;
  std::vector<double> scale;
  std::string line;
  int row = 0;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto c = splitOn(line, ',');
    if (c[0] == "data") {
      csv << ++row;
      for (size_t i = 1; i < c.size(); ++i) csv << "," << c[i];
      csv << "\n";
    } else if (c[0] == "eig") {
      eig.push_back(std::stod(c[1]));
      vec.push_back({});
      for (size_t i = 2; i < c.size(); ++i) vec.back().push_back(std::stod(c[i]));
    } else if (c[0] == "scale") {
      for (size_t i = 1; i < c.size(); ++i) scale.push_back(std::stod(c[i]));
    }
  }
  s.write("r", csv.str());
  Names n({"WORK.R", "ID", "E1", "E2", "E3", "E4"});
  PcaLoadings out;
  ASSERT_EQ(modmc_pca(n[0], n[1], &n.names[2], 4, 1.0, 0.0, &out), 0);
  ASSERT_EQ(out.ncomp, 4);
  ASSERT_EQ(out.nvars, 4);
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(out.scales[(size_t)j], scale[(size_t)j], 1e-12);
  for (int c = 0; c < 4; ++c) {
    double dot = 0, len = 0;
    for (int j = 0; j < 4; ++j) {
      dot += out.loadings[(size_t)c * 4 + j] * vec[(size_t)c][(size_t)j];
      len += out.loadings[(size_t)c * 4 + j] * out.loadings[(size_t)c * 4 + j];
    }
    EXPECT_NEAR(len, eig[(size_t)c], 1e-12);                      // |loading|^2 = lambda
    EXPECT_NEAR(std::fabs(dot), std::sqrt(eig[(size_t)c]), 1e-10);  // along the eigenvector
  }
  // Two components reach a share of 0.7 here.
  PcaLoadings two;
  ASSERT_EQ(modmc_pca(n[0], n[1], &n.names[2], 4, 0.7, 0.0, &two), 0);
  EXPECT_EQ(two.ncomp, 2);
  // A term that is zero wherever present keeps the scale 1 instead of dividing by 0.
  s.write("z", "ID,E1,E2\n1,0,1\n2,.,2\n3,0,-1\n4,0,0.5\n");
  Names zn({"WORK.Z", "ID", "E1", "E2"});
  PcaLoadings zo;
  ASSERT_EQ(modmc_pca(zn[0], zn[1], &zn.names[2], 2, 1.0, 0.0, &zo), 0);
  EXPECT_EQ(zo.scales[0], 1.0);
  for (double v : zo.loadings) EXPECT_TRUE(std::isfinite(v));
  // One row without weighting has no divisor: reported, not a division by 0.
  s.write("one", "ID,E1\n1,2\n");
  Names on({"WORK.ONE", "ID", "E1"});
  EXPECT_EQ(modmc_pca(on[0], on[1], &on.names[2], 1, 1.0, 0.0, &zo), 1);
  EXPECT_EQ(s.count(msg235::kErrorDataTooFewRows), 1);
}

TEST(ErrorDataPivotedCholesky, ThroughTheSlotReportsTheRank) {
  Slots s;
  // 3 x 3 of rank 2: the third variable is the sum of the first two.
  std::vector<double> a = {1, 0.5, 1, 1.5, 1.5, 3};
  std::vector<int32_t> piv(3);
  EXPECT_EQ(s.pivchol()(3, 1e-9, piv.data(), a.data()), 1);
  EXPECT_EQ(piv[0], 2);  // the largest diagonal first
  EXPECT_NEAR(a[0], std::sqrt(3.0), 1e-15);
  EXPECT_EQ(a[5], 0);
}

TEST(ErrorDataServices, SurviveArbitraryFiles) {
  std::mt19937 g(20261215);
  const std::string alphabet = "0123456789.,-+eE \n\"abcID_E12";
  for (int round = 0; round < 40; ++round) {
    Slots s;
    std::string text = round % 2 ? "ID,E1,E2\n" : "";
    const int len = (int)(g() % 160);
    for (int i = 0; i < len; ++i) text += alphabet[g() % alphabet.size()];
    s.write("f", text);
    s.write("g", "ID,E3\n1,1\n2,2\n");
    Names n({"WORK.F", "ID", "E1", "E2", "WORK.G", "WORK.OUT"});
    std::vector<double> A(3, 0.0);
    const int32_t rc1 = s.readcov()(n[0], n[1], &n.names[2], 2, A.data(), nullptr, 0);
    EXPECT_TRUE(rc1 == 0 || rc1 == 1);
    if (rc1 == 0) {
      for (double v : A) EXPECT_TRUE(std::isfinite(v));
    }
    for (char m : {'K', 'S'}) {
      std::vector<double> R(3, 0.0);
      const int32_t rc = modmc_rankcorr(n[0], n[1], &n.names[2], 2, R.data(), m);
      if (rc == 0) {
        for (double v : R) EXPECT_TRUE(std::isfinite(v));
      }
    }
    const int32_t rc2 = s.pair()(n[0], n[1], n[4], n[1], n[5], n[1]);
    EXPECT_TRUE(rc2 == 0 || rc2 == 1);
    PcaLoadings out;
    const int32_t rc3 = modmc_pca(n[0], n[1], &n.names[2], 2, 0.9, 0.0, &out);
    if (rc3 == 0) {
      for (double v : out.loadings) EXPECT_TRUE(std::isfinite(v));
    }
  }
}

}  // namespace
