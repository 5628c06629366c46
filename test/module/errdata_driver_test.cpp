// The Monte Carlo error-data driver (slot 28) on real tables of the
// stand-in host, with the stored-model load played by a fake (stored
// models cannot be loaded yet): the order and positions of the terms, the
// merged correlation matrix and its factor, repair of a matrix that is not
// positive semidefinite, the pivoted rank, terms named twice, terms that
// do not vary, component reduction and principal components.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/modvec.h"
#include "msg_codes.h"
#include "tarvelix/entry/modentry.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/montecarlo/errdata.h"
#include "test/module/standin_tables.h"

namespace {

// Entries that own their names, as a stored-model load would leave them.
struct Model {
  std::string data, id;
  std::vector<std::string> terms;
  int32_t components = 0;
  std::vector<double> storedCov;
  std::vector<double> params;
};

struct Driver {
  FakeHost host;
  standin::Work work{host, "tvx-errdrv-"};
  std::vector<std::unique_ptr<Model>> owned;
  std::vector<std::vector<CountedName>> memberNames;
  std::vector<ErrModelEntry> entries;
  Driver() { EXPECT_EQ(modentry_register(), 0); }
  ~Driver() { modmc_setmodelload(nullptr); }
  void write(const std::string& member, const std::string& csv) { std::ofstream(work.root / (member + ".csv")) << csv; }
  void add(Model m) {
    owned.push_back(std::make_unique<Model>(std::move(m)));
    Model& o = *owned.back();
    memberNames.emplace_back();
    for (const std::string& t : o.terms) memberNames.back().push_back({(int64_t)t.size(), (int64_t)t.size(), t.c_str()});
    ErrModelEntry e{};
    e.errorData = {(int64_t)o.data.size(), (int64_t)o.data.size(), o.data.c_str()};
    e.idVar = {(int64_t)o.id.size(), (int64_t)o.id.size(), o.id.c_str()};
    e.members = memberNames.back().data();
    e.memberCount = (int32_t)o.terms.size();
    e.componentCount = o.components ? o.components : e.memberCount;
    e.storedCov = o.storedCov.empty() ? nullptr : o.storedCov.data();
    e.paramCounts = o.params.empty() ? nullptr : o.params.data();
    entries.push_back(e);
  }
  McErrorData* run(const McErrorOptions& opt, const CountedName* names = nullptr, int32_t count = -1) {
    McErrorRequest req{names, count < 0 ? (int32_t)entries.size() : count, nullptr, &entries, nullptr, opt};
    const ModuleVector* v = modentry_vector();
    return reinterpret_cast<McErrorData* (*)(const McErrorRequest*)>(v->slot[kSlotMcMunge])(&req);
  }
  int count(int number) const {
    int n = 0;
    for (const RecordedMessage& m : host.messages) n += m.domain == msg235::kDomain && m.number == number;
    return n;
  }
};

// L L' of a packed factor at (i, j), with the pivot order when given.
double llt(const McErrorData& d, int32_t i, int32_t j) {
  int32_t a = i, b = j;
  if (!d.pivot.empty()) {
    for (int32_t k = 0; k < d.order; ++k) {
      if (d.pivot[(size_t)k] == i) a = k;
      if (d.pivot[(size_t)k] == j) b = k;
    }
  }
  double s = 0;
  for (int32_t k = 0; k <= std::min(a, b); ++k) s += d.factor[packed_index(a, k)] * d.factor[packed_index(b, k)];
  return s;
}

double corr(const std::vector<double>& x, const std::vector<double>& y) {
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sxy += x[i] * y[i];
    sxx += x[i] * x[i];
    syy += y[i] * y[i];
  }
  return sxy / std::sqrt(sxx * syy);
}

TEST(ErrorDataDriver, MergesModelsAndFactorsTheirCorrelation) {
  Driver d;
  // Model B (no error data, a stored covariance) is listed first and
  // moves behind the models with error data.
  d.add({"", "", {"W"}, 0, {4.0}, {}});
  d.write("r1", "ID,E1,E2\n1,1,0.5\n2,-1,-0.2\n3,0.5,1\n4,-0.5,-1\n5,2,1.5\n");
  d.write("r2", "OBS,E3\n2,0.3\n3,1\n4,-1\n5,0.7\n6,2\n");
  d.add({"WORK.R1", "ID", {"E1", "E2"}, 0, {}, {}});
  d.add({"WORK.R2", "OBS", {"E3"}, 0, {}, {}});
  McErrorOptions opt;
  std::unique_ptr<McErrorData> r(d.run(opt));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->termCount, 4);
  EXPECT_EQ(r->order, 4);
  EXPECT_EQ(r->termNames, (std::vector<std::string>{"E1", "E2", "E3", "W"}));
  EXPECT_EQ(r->setNames, (std::vector<std::string>{"WORK.R1", "WORK.R2"}));
  EXPECT_EQ(r->rank, 4);
  EXPECT_FALSE(r->repaired);
  ASSERT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.entries[2].memberCount, 1);  // the stored-covariance model is last now
  EXPECT_EQ(d.entries[2].eqIndex[0], 3);
  EXPECT_DOUBLE_EQ(d.entries[2].scales[0], 2.0);
  // Pairwise products over common IDs (2..5 for E3), divided by count - 1.
  const std::vector<double> e1{1, -1, 0.5, -0.5, 2}, e2{0.5, -0.2, 1, -1, 1.5};
  EXPECT_NEAR(llt(*r, 1, 0), corr(e1, e2), 1e-12);
  const std::vector<double> e1c{-1, 0.5, -0.5, 2}, e3c{0.3, 1, -1, 0.7};
  const double s13 = [&] {
    double s = 0;
    for (size_t i = 0; i < 4; ++i) s += e1c[i] * e3c[i];
    return s / 3;
  }();
  double ss1 = 0, ss3 = 0;
  for (double v : e1) ss1 += v * v;
  for (double v : {0.3, 1.0, -1.0, 0.7, 2.0}) ss3 += v * v;
  EXPECT_NEAR(llt(*r, 2, 0), s13 / std::sqrt(ss1 / 4 * ss3 / 4), 1e-12);
  EXPECT_NEAR(d.entries[0].scales[0], std::sqrt(ss1 / 4), 1e-12);
  EXPECT_NEAR(llt(*r, 3, 0), 0, 1e-15);  // the stored block has no correlation with the data
  EXPECT_NEAR(llt(*r, 3, 3), 1, 1e-15);
  EXPECT_EQ(r->work.size(), 4u);
  // The merged temporary is gone; the inputs stay.
  EXPECT_TRUE(std::filesystem::exists(d.work.root / "r1.csv"));
  modmc_mungefree(r.release());
}

TEST(ErrorDataDriver, IndefinitePairwiseCorrelationIsRepairedAndReported) {
  Driver d;
  // A and B agree on rows 1-6, B and C on 7-12, A and C disagree on 13-18:
  // pairwise correlations near 1, 1 and -1 cannot all hold.
  std::ostringstream csv;
  csv << "ID,A,B,C\n";
  const double v[] = {1, -2, 0.5, 2, -1, -0.5};
  for (int i = 0; i < 6; ++i) csv << i + 1 << "," << v[i] << "," << v[i] * 1.01 << ",.\n";
  for (int i = 0; i < 6; ++i) csv << i + 7 << ",.," << v[i] << "," << v[i] * 0.99 << "\n";
  for (int i = 0; i < 6; ++i) csv << i + 13 << "," << v[i] << ",.," << -v[i] << "\n";
  d.write("r", csv.str());
  d.add({"WORK.R", "ID", {"A", "B", "C"}, 0, {}, {}});
  for (int pivot : {0, 1}) {
    McErrorOptions opt;
    opt.pivotRank = pivot;
    std::unique_ptr<McErrorData> r(d.run(opt));
    ASSERT_NE(r, nullptr) << pivot;
    EXPECT_TRUE(r->repaired);
    EXPECT_EQ((int)r->pivot.size(), pivot ? 3 : 0);
    // The repaired factor gives a correlation matrix: unit diagonal, |r| <= 1.
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(llt(*r, i, i), 1, 1e-8) << pivot;
      for (int j = 0; j < i; ++j) EXPECT_LE(std::fabs(llt(*r, i, j)), 1 + 1e-12);
    }
  }
  EXPECT_EQ(d.count(msg235::kCovarianceMatrixNotPositiveSemi), 2);
}

TEST(ErrorDataDriver, PivotedRankOfCollinearTermsAndConstantTerms) {
  Driver d;
  d.write("r", "ID,E1,E2,E3,K\n1,1,0,1,0\n2,0,1,1,0\n3,-1,0.5,-0.5,0\n4,0.5,-1,-0.5,0\n5,2,1,3,0\n");
  d.add({"WORK.R", "ID", {"E1", "E2", "E3", "K"}, 0, {}, {}});
  McErrorOptions opt;
  opt.pivotRank = 1;
  std::unique_ptr<McErrorData> r(d.run(opt));
  ASSERT_NE(r, nullptr);
  // E3 = E1 + E2, and K does not vary (no random part): rank 2, not a NaN in sight.
  EXPECT_EQ(r->rank, 2);
  EXPECT_FALSE(r->repaired);
  for (double v : r->factor) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(d.count(msg235::kErrorDataConstantTerm), 1);
  EXPECT_EQ(d.entries[0].scales[3], 0.0);  // its simulated errors stay 0
  // The factor still reproduces the correlations of the pivoted terms.
  const std::vector<double> e1{1, 0, -1, 0.5, 2}, e3{1, 1, -0.5, -0.5, 3};
  EXPECT_NEAR(llt(*r, 2, 0), corr(e1, e3), 1e-12);
  EXPECT_EQ(llt(*r, 3, 3), 0);
  EXPECT_EQ(llt(*r, 3, 0), 0);
}

TEST(ErrorDataDriver, RefusesTermsNamedTwiceAndNamedModelsWithoutALoad) {
  Driver d;
  d.write("r", "ID,E1,E2\n1,1,2\n2,2,1\n3,0,1\n");
  d.add({"WORK.R", "ID", {"E1", "E2"}, 0, {}, {}});
  d.add({"", "", {"e1"}, 0, {1.0}, {}});
  EXPECT_EQ(d.run({}), nullptr);
  EXPECT_EQ(d.count(msg235::kErrorTermInTwoModels), 1);
  // A model count of 0 asks for nothing.
  EXPECT_EQ(d.run({}, nullptr, 0), nullptr);
  // Named stored models: without a load, an error; with one, its models.
  const std::string name = "WORK.MODS.M1";
  const CountedName names[] = {{(int64_t)name.size(), (int64_t)name.size(), name.c_str()}};
  EXPECT_EQ(d.run({}, names, 1), nullptr);
  EXPECT_EQ(d.count(msg235::kErrorDataModelLoadMissing), 1);
  static std::vector<CountedName> loaded;
  static const std::string term = "Y1";
  static std::vector<double> cov{9.0};
  modmc_setmodelload([](const CountedName*, int32_t count, void*, std::vector<ErrModelEntry>* models) -> int32_t {
    models->clear();
    loaded = {{2, 2, term.c_str()}};
    ErrModelEntry e{};
    e.members = loaded.data();
    e.memberCount = 1;
    e.componentCount = 1;
    e.storedCov = cov.data();
    models->push_back(e);
    return count == 1 ? 0 : 1;
  });
  std::unique_ptr<McErrorData> r(d.run({}, names, 1));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->termNames, std::vector<std::string>{"Y1"});
  EXPECT_DOUBLE_EQ(d.entries[0].scales[0], 3.0);
  modmc_mungefree(r.release());
}

TEST(ErrorDataDriver, ComponentReductionAndPrincipalComponents) {
  Driver d;
  std::mt19937 g(11);
  std::normal_distribution<double> nd;
  std::ostringstream a, b;
  a << "ID,Y1,Y2,Y3\n";
  b << "ID,Z\n";
  for (int i = 1; i <= 40; ++i) {
    const double f = nd(g);
    a << i << "," << f + 0.1 * nd(g) << "," << f + 0.1 * nd(g) << "," << 0.5 * nd(g) << "\n";
    b << i << "," << nd(g) << "\n";
  }
  d.write("resid", a.str());
  d.write("other", b.str());
  d.add({"WORK.RESID", "ID", {"Y1", "Y2", "Y3"}, 2, {}, {1, 2, 3}});
  d.add({"WORK.OTHER", "ID", {"Z"}, 0, {}, {}});
  {
    std::unique_ptr<McErrorData> r(d.run({}));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->order, 3);
    EXPECT_EQ(r->termNames[0], "_RESID0");
    EXPECT_EQ(r->termNames[1], "_RESID1");
    EXPECT_EQ(r->termNames[2], "Z");
    EXPECT_DOUBLE_EQ(r->varDf[0], 3.0);  // (1 + 2 + 3) / 2
    EXPECT_EQ(r->rank, 3);
    // Component scores are uncorrelated with each other.
    EXPECT_NEAR(llt(*r, 1, 0), 0, 0.05);
  }
  {
    McErrorOptions opt;
    opt.noReduction = 1;
    std::unique_ptr<McErrorData> r(d.run(opt));
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->reductionAsked);
    EXPECT_EQ(r->order, 4);
  }
  {
    McErrorOptions opt;
    opt.components = 1;
    opt.threshold = 0.6;
    std::unique_ptr<McErrorData> r(d.run(opt));
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->havePca);
    // Y1 and Y2 share one factor: of four standardised terms, two components reach 60%.
    EXPECT_EQ(r->pca.ncomp, 2);
    EXPECT_EQ(r->rank, 2);
    EXPECT_EQ(r->pca.nvars, 4);
  }
}

TEST(ErrorDataDriver, RankCorrelationsAndNormalScoresThroughEmpiricalMargins) {
  Driver d;
  std::mt19937 g(5);
  std::normal_distribution<double> nd;
  std::ostringstream a;
  a << "ID,U,V\n";
  for (int i = 1; i <= 60; ++i) {
    const double f = nd(g);
    a << i << "," << std::exp(f) << "," << std::exp(0.8 * f + 0.6 * nd(g)) << "\n";
  }
  d.write("r", a.str());
  d.add({"WORK.R", "ID", {"U", "V"}, 0, {}, {}});
  for (char method : {'K', 'S', 'P'}) {
    McErrorOptions opt;
    opt.method = method;
    opt.distMode = 5;
    opt.normalScores = 1;
    std::unique_ptr<McErrorData> r(d.run(opt));
    ASSERT_NE(r, nullptr) << method;
    const double rho = llt(*r, 1, 0);
    EXPECT_GT(rho, 0.5) << method;
    EXPECT_LT(rho, 0.95) << method;
    ASSERT_EQ(r->setNames.size(), 1u);
    EXPECT_EQ(r->setNames[0].rfind("_TEMP.", 0), 0u);  // the normal scores, not the raw errors
  }
}

}  // namespace
