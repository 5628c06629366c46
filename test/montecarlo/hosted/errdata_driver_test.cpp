// The Monte Carlo error-data driver (slot 28) on real tables of the
// stand-in host, with the stored-model load played by a fake where a test
// needs loaded models (the real load needs the caller's run, which only a
// calling module has): the order and positions of the terms, the
// merged correlation matrix and its factor, repair of a matrix that is not
// positive semidefinite, the pivoted rank, terms named twice, terms that
// do not vary, component reduction and principal components.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/modvec.h"
#include "msg_codes.h"
#include "tarvelix/entry/modentry.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/montecarlo/copula.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/montecarlo/errdata.h"
#include "test/montecarlo/hosted/mungefree_seam.h"
#include "test/support/standin_tables.h"
#include "test/minihost/program_support.h"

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
  // Named stored models: the load the entry installs refuses a call
  // without the caller's run, with an error; a load installed instead
  // gives its models.
  const std::string name = "WORK.MODS.M1";
  const CountedName names[] = {{(int64_t)name.size(), (int64_t)name.size(), name.c_str()}};
  EXPECT_EQ(d.run({}, names, 1), nullptr);
  EXPECT_EQ(d.count(msg235::kErrorDataModelLoadMissing), 1);
  {
    // With the caller's run as the load argument the stored-model load
    // itself runs: a model that is not stored is its ERROR, and the
    // driver gives nothing.
    ProcState ps{};
    DataSetState ds{};
    StmtOptions opts{}, defOpts{};
    RunContext run{};
    progtest::Model m;
    run.ps = &ps;
    run.ds = &ds;
    run.opts = &opts;
    run.defOpts = &defOpts;
    run.pool = d.host.newPool();
    run.program = &m.h;
    McErrorRequest req{names, 1, &run, &d.entries, nullptr, {}};
    const ModuleVector* v = modentry_vector();
    EXPECT_EQ(reinterpret_cast<McErrorData* (*)(const McErrorRequest*)>(v->slot[kSlotMcMunge])(&req), nullptr);
    EXPECT_EQ(d.count(msg235::kStoredModelNotLoaded), 1);
    EXPECT_EQ(d.count(msg235::kErrorDataModelLoadMissing), 1);
    EXPECT_EQ(ps.loadedModels, nullptr);
  }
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

// The rows of a CSV member of the WORK library, by _NAME_: every field as
// text (the member's file found whatever the case of its name).
std::map<std::string, std::map<std::string, std::string>> csvByName(const std::filesystem::path& root,
                                                                    const std::string& member) {
  std::filesystem::path file;
  for (const auto& f : std::filesystem::directory_iterator(root)) {
    std::string nm = f.path().filename().string();
    for (char& ch : nm) ch = (char)std::tolower((unsigned char)ch);
    if (nm == member + ".csv") file = f.path();
  }
  EXPECT_FALSE(file.empty()) << member;
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  auto split = [](const std::string& l) {
    std::vector<std::string> f;
    std::stringstream ss(l);
    std::string x;
    while (std::getline(ss, x, ',')) {
      if (x.size() >= 2 && x.front() == '"') x = x.substr(1, x.size() - 2);
      f.push_back(x);
    }
    return f;
  };
  const std::vector<std::string> head = split(line);
  std::map<std::string, std::map<std::string, std::string>> out;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = split(line);
    std::map<std::string, std::string> row;
    for (size_t i = 0; i < head.size() && i < f.size(); ++i) row[head[i]] = f[i];
    out[row["_NAME_"]] = row;
  }
  return out;
}

TEST(ErrorDataDriver, TermsAreCheckedAgainstTheCallersProgram) {
  Driver d;
  d.write("r", "ID,E1,E2\n1,1,0.5\n2,-1,-0.2\n3,0.5,1\n4,-0.5,-1\n");
  d.add({"WORK.R", "ID", {"E1", "E2"}, 0, {}, {}});
  d.add({"", "", {"W"}, 0, {4.0}, {}});
  progtest::Model prog;
  ASSERT_EQ(prog.compile("e1 = 1; e2 = 2; w = 3;"), 0);
  struct Case {
    const char* what;
    int32_t endogenous;
    const char* extraProgram;  // a program without W when set
    int message;               // 0: success
  };
  progtest::Model partial;
  ASSERT_EQ(partial.compile("e1 = 1; e2 = 2;"), 0);
  const Case cases[] = {
      {"all terms are variables", 3, nullptr, 0},
      {"no endogenous count check", -1, nullptr, 0},
      {"more terms than endogenous variables", 2, nullptr, msg235::kErrorTermsExceedEndogenous},
      {"a term the program lacks", 3, "partial", msg235::kErrorTermNotProgramSymbol},
  };
  for (const Case& c : cases) {
    McErrorOptions opt;
    opt.program = c.extraProgram ? &partial.h : &prog.h;
    opt.endogenousCount = c.endogenous;
    const int before = c.message ? d.count(c.message) : 0;
    std::unique_ptr<McErrorData> r(d.run(opt));
    if (c.message) {
      EXPECT_EQ(r, nullptr) << c.what;
      EXPECT_EQ(d.count(c.message), before + 1) << c.what;
      continue;
    }
    ASSERT_NE(r, nullptr) << c.what;
    ASSERT_EQ(r->symbols.size(), 3u) << c.what;
    // Each position's symbol is the program's, its scratch index the position.
    const char* names[] = {"E1", "E2", "W"};
    for (int t = 0; t < 3; ++t) {
      EXPECT_EQ(r->symbols[(size_t)t], prog.sym(names[t])) << c.what << " " << t;
      EXPECT_EQ(prog.sym(names[t])->index, t) << c.what;
    }
  }
}

TEST(ErrorDataDriver, AComponentNameEqualToAnotherTermIsRefused) {
  Driver d;
  std::ostringstream a;
  a << "ID,Y1,Y2,Y3\n";
  for (int i = 1; i <= 12; ++i) a << i << "," << std::sin(i) << "," << std::cos(i) << "," << std::sin(2.0 * i) << "\n";
  d.write("resid", a.str());
  d.add({"WORK.RESID", "ID", {"Y1", "Y2", "Y3"}, 2, {}, {}});
  // The reduced model's components are _RESID0 and _RESID1: the second
  // model's term takes the name of one of them.
  d.add({"", "", {"_RESID1"}, 0, {1.0}, {}});
  EXPECT_EQ(d.run({}), nullptr);
  EXPECT_EQ(d.count(msg235::kErrorTermListedTwice), 1);
  // Under another name the same models are prepared.
  d.owned.back()->terms[0] = "Q";
  d.memberNames.back()[0] = {1, 1, d.owned.back()->terms[0].c_str()};
  std::unique_ptr<McErrorData> r(d.run({}));
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->order, 3);
  EXPECT_EQ(std::vector<std::string>(r->termNames.begin(), r->termNames.begin() + 3),
            (std::vector<std::string>{"_RESID0", "_RESID1", "Q"}));
}

TEST(ErrorDataDriver, CovarianceTableOverridesAndMonteRowsHoldTheCovariance) {
  Driver d;
  d.write("r", "ID,E1,E2,E3\n1,1,0.5,0.2\n2,-1,-0.2,0.4\n3,0.5,1,-1\n4,-0.5,-1,0.3\n5,2,1.5,-0.6\n");
  d.add({"WORK.R", "ID", {"E1", "E2", "E3"}, 0, {}, {}});
  // Computed covariances, for comparison.
  const std::vector<std::vector<double>> e{{1, -1, 0.5, -0.5, 2}, {0.5, -0.2, 1, -1, 1.5}, {0.2, 0.4, -1, 0.3, -0.6}};
  auto computed = [&](int i, int j) {
    double s = 0;
    for (int r = 0; r < 5; ++r) s += e[(size_t)i][(size_t)r] * e[(size_t)j][(size_t)r];
    return s / 4;
  };
  // Rows for E3 and E1 only (E2 has none); E1's row leaves its E3 entry
  // missing, so E3's row gives it; E3's variance is overridden; a row
  // names no term; an unknown column is ignored.
  d.write("cov", "_NAME_,_TYPE_,E1,E3,OTHER\nE3,COV,0.3,9,1\nZZ,COV,1,1,1\nE1,COV,4,.,7\n");
  McErrorOptions opt;
  opt.covTable = "WORK.COV";
  opt.outCov = "WORK.MC";
  std::unique_ptr<McErrorData> r(d.run(opt));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(d.count(msg235::kErrorDataCovTableRowUnknown), 1);
  std::vector<std::vector<double>> want(3, std::vector<double>(3));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) want[(size_t)i][(size_t)j] = computed(i, j);
  want[0][0] = 4;
  want[2][2] = 9;
  want[0][2] = want[2][0] = 0.3;
  // Scales and correlations follow the overridden covariance.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(d.entries[0].scales[i], std::sqrt(want[(size_t)i][(size_t)i]), 1e-12) << i;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < i; ++j)
      EXPECT_NEAR(llt(*r, i, j), want[(size_t)i][(size_t)j] / std::sqrt(want[(size_t)i][(size_t)i] * want[(size_t)j][(size_t)j]),
                  1e-12)
          << i << j;
  // The MONTE rows: the covariance, not the correlations, one row per term.
  const auto rows = csvByName(d.work.root, "mc");
  ASSERT_EQ(rows.size(), 3u);
  const char* names[] = {"E1", "E2", "E3"};
  for (int i = 0; i < 3; ++i) {
    const auto& row = rows.at(names[i]);
    EXPECT_EQ(row.at("_TYPE_"), "MONTE");
    for (int j = 0; j < 3; ++j)
      EXPECT_NEAR(std::stod(row.at(names[j])), want[(size_t)i][(size_t)j], 1e-12) << i << j;
  }
  // A covariance data set that is not there: a warning, the computed matrix stands.
  opt.covTable = "WORK.NOSUCH";
  opt.outCov.clear();
  std::unique_ptr<McErrorData> r2(d.run(opt));
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(d.count(msg235::kErrorDataCovTableUnread), 1);
  EXPECT_NEAR(d.entries[0].scales[0], std::sqrt(computed(0, 0)), 1e-12);
  EXPECT_NEAR(llt(*r2, 2, 0), computed(2, 0) / std::sqrt(computed(0, 0) * computed(2, 2)), 1e-12);
  // A negative variance is ignored with a warning.
  d.write("neg", "_NAME_,E2\nE2,-1\n");
  opt.covTable = "WORK.NEG";
  std::unique_ptr<McErrorData> r3(d.run(opt));
  ASSERT_NE(r3, nullptr);
  EXPECT_EQ(d.count(msg235::kErrorDataCovTableNegativeVariance), 1);
  EXPECT_NEAR(d.entries[0].scales[1], std::sqrt(computed(1, 1)), 1e-12);
}

TEST(ErrorDataDriver, PrincipalComponentsPathWritesTheImpliedCovariance) {
  Driver d;
  std::ostringstream a;
  a << "ID,Y1,Y2\n";
  const double y1[] = {1, -2, 0.5, 2, -1, -0.5}, y2[] = {0.8, -1.5, 0.9, 1.2, -0.7, -0.9};
  for (int i = 0; i < 6; ++i) a << i + 1 << "," << y1[i] << "," << y2[i] << "\n";
  d.write("r", a.str());
  d.add({"WORK.R", "ID", {"Y1", "Y2"}, 0, {}, {}});
  McErrorOptions opt;
  opt.components = 1;
  opt.threshold = 1;
  opt.outCov = "WORK.PC";
  opt.covTable = "WORK.UNUSED";
  std::unique_ptr<McErrorData> r(d.run(opt));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(d.count(msg235::kErrorDataCovTableNotUsed), 1);
  // Every component kept: the implied covariance is the data's second
  // moments about zero over n - 1.
  double s11 = 0, s12 = 0, s22 = 0;
  for (int i = 0; i < 6; ++i) {
    s11 += y1[i] * y1[i] / 5;
    s12 += y1[i] * y2[i] / 5;
    s22 += y2[i] * y2[i] / 5;
  }
  const auto rows = csvByName(d.work.root, "pc");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NEAR(std::stod(rows.at("Y1").at("Y1")), s11, 1e-10);
  EXPECT_NEAR(std::stod(rows.at("Y1").at("Y2")), s12, 1e-10);
  EXPECT_NEAR(std::stod(rows.at("Y2").at("Y2")), s22, 1e-10);
  EXPECT_EQ(rows.at("Y2").at("_TYPE_"), "MONTE");
}

// A skewed t copula as the replications would hand it to the driver.
CopulaSpec skewedCopula() {
  CopulaSpec c{};
  std::memcpy(c.type, "t", 2);
  c.skewed = 1;
  return c;
}

size_t positionOf(const McErrorData& r, const std::string& term) {
  const auto it = std::find(r.termNames.begin(), r.termNames.end(), term);
  EXPECT_NE(it, r.termNames.end()) << term;
  return (size_t)(it - r.termNames.begin());
}

TEST(ErrorDataDriver, SkewValuesLandAtTheirTermPositionsWhateverTheRowOrder) {
  // Two models, so that the table's column order, the models' order and
  // the term positions all differ.
  Driver d;
  d.write("r1", "ID,E1,E2\n1,1,0.5\n2,-1,-0.2\n3,0.5,1\n4,-0.5,-1\n5,2,1.5\n");
  d.write("r2", "ID,E3\n1,0.3\n2,1\n3,-1\n4,0.7\n5,2\n");
  d.add({"WORK.R2", "ID", {"E3"}, 0, {}, {}});
  d.add({"WORK.R1", "ID", {"E1", "E2"}, 0, {}, {}});
  struct Case {
    const char* table;
    std::map<std::string, double> skew;  // by term; absent terms expect 0
    double e1Variance;                   // the covariance row of E1 still applies
  } cases[] = {
      // The ASYM row first, then a covariance row.
      {"_NAME_,_TYPE_,E3,E1,E2\n,ASYM,0.25,-0.5,1.5\nE1,COV,.,4,.\n", {{"E1", -0.5}, {"E2", 1.5}, {"E3", 0.25}}, 4},
      // The covariance row first; the ASYM row names a term and in lower
      // case: it is still no covariance row.
      {"_NAME_,_TYPE_,E2,E3,E1\nE1,COV,.,.,9\nE1,asym,2,-3,0.75\n", {{"E1", 0.75}, {"E2", 2}, {"E3", -3}}, 9},
      // Two ASYM rows apply in order; a term left out of both gets 0.
      {"_NAME_,_TYPE_,E1,E3\n,ASYM,1,7\nE1,COV,5,.\n,Asym,.,-7\n", {{"E1", 1}, {"E3", -7}}, 5},
  };
  for (const Case& c : cases) {
    d.write("cov", c.table);
    CopulaSpec cop = skewedCopula();
    McErrorOptions opt;
    opt.covTable = "WORK.COV";
    opt.copula = &cop;
    std::unique_ptr<McErrorData> r(d.run(opt));
    ASSERT_NE(r, nullptr) << c.table;
    ASSERT_EQ(r->order, 3);
    EXPECT_EQ(cop.skewed, 1) << c.table;
    ASSERT_NE(cop.skew, nullptr) << c.table;
    EXPECT_EQ(cop.skewCount, r->order);
    for (const char* t : {"E1", "E2", "E3"}) {
      const auto it = c.skew.find(t);
      EXPECT_EQ(cop.skew[positionOf(*r, t)], it == c.skew.end() ? 0.0 : it->second) << c.table << t;
    }
    // E1's variance comes from its covariance row, never from an ASYM row.
    for (const ErrModelEntry& e : d.entries) {
      for (int32_t j = 0; j < e.memberCount; ++j) {
        if (std::string(e.members[j].text, (size_t)e.members[j].length) == "E1") {
          EXPECT_NEAR(e.scales[j], std::sqrt(c.e1Variance), 1e-12) << c.table;
        }
      }
    }
    // Releasing the answer releases the values: the copula no longer points at them.
    r.reset();
    EXPECT_EQ(cop.skew, nullptr);
    EXPECT_EQ(cop.skewCount, 0);
  }
}

TEST(ErrorDataDriver, WithoutACovarianceTableReadTheCopulaIsNotSkewed) {
  Driver d;
  d.write("r", "ID,E1,E2\n1,1,0.5\n2,-1,-0.2\n3,0.5,1\n4,-0.5,-1\n5,2,1.5\n");
  d.add({"WORK.R", "ID", {"E1", "E2"}, 0, {}, {}});
  d.write("cov", "_NAME_,_TYPE_,E1,E2\n,ASYM,0.5,0.5\n");
  struct Case {
    const char* what;
    std::string table;
    int32_t components;
  } cases[] = {
      {"no table", "", 0},
      {"a table that is not there", "WORK.NOSUCH", 0},
      {"principal components, which read no table", "WORK.COV", 1},
  };
  for (const Case& c : cases) {
    CopulaSpec cop = skewedCopula();
    double stale = 3;
    cop.skew = &stale;  // what an earlier run may have left
    cop.skewCount = 1;
    McErrorOptions opt;
    opt.covTable = c.table;
    opt.components = c.components;
    opt.copula = &cop;
    std::unique_ptr<McErrorData> r(d.run(opt));
    ASSERT_NE(r, nullptr) << c.what;
    EXPECT_EQ(cop.skewed, 0) << c.what;
    EXPECT_EQ(cop.skew, nullptr) << c.what;
    EXPECT_EQ(cop.skewCount, 0) << c.what;
  }
  // A copula that is not skewed takes no skew values from the table.
  CopulaSpec plain{};
  std::memcpy(plain.type, "t", 2);
  McErrorOptions opt;
  opt.covTable = "WORK.COV";
  opt.copula = &plain;
  std::unique_ptr<McErrorData> r(d.run(opt));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(plain.skewed, 0);
  EXPECT_EQ(plain.skew, nullptr);
}

TEST(ErrorDataDriver, MalformedSkewValuesAreHandledAsMalformedCovariances) {
  Driver d;
  d.write("r", "ID,E1,E2\n1,1,0.5\n2,-1,-0.2\n3,0.5,1\n4,-0.5,-1\n5,2,1.5\n");
  d.add({"WORK.R", "ID", {"E1", "E2"}, 0, {}, {}});
  // The same cell once as a covariance and once as a skew value: where
  // the covariance reader leaves an element as computed, the skew value
  // stays as an earlier ASYM row left it (0 without one). A cell that is
  // no number makes the whole table unreadable (said by the host): no
  // skew, the computed matrix stands.
  for (const char* cell : {".", "1e200", "-1e200", "", "2.5", "0"}) {
    McErrorOptions base;
    std::unique_ptr<McErrorData> computed(d.run(base));
    ASSERT_NE(computed, nullptr);
    const double computedScale = d.entries[0].scales[1];
    d.write("cov", std::string("_NAME_,_TYPE_,E1,E2\n,ASYM,0.5,.\n,ASYM,0.25,") + cell + "\nE2,COV,.," + cell + "\n");
    CopulaSpec cop = skewedCopula();
    McErrorOptions opt;
    opt.covTable = "WORK.COV";
    opt.copula = &cop;
    std::unique_ptr<McErrorData> r(d.run(opt));
    ASSERT_NE(r, nullptr) << cell;
    ASSERT_EQ(cop.skewed, 1) << cell;
    const bool overridden = d.entries[0].scales[1] != computedScale;
    EXPECT_EQ(cop.skew[positionOf(*r, "E1")], 0.25) << cell;
    const double e2 = cop.skew[positionOf(*r, "E2")];
    EXPECT_TRUE(std::isfinite(e2)) << cell;
    const bool number = std::string(cell) == "2.5" || std::string(cell) == "0";
    EXPECT_EQ(overridden, number) << cell;
    if (number) {
      EXPECT_EQ(e2, std::stod(cell)) << cell;
      EXPECT_NEAR(d.entries[0].scales[1], std::sqrt(std::stod(cell)), 1e-12) << cell;
    } else {
      EXPECT_EQ(e2, 0.0) << cell;
    }
  }
  // Text in a column makes it a character variable, which is no term
  // column: neither its covariances nor its skew values are read.
  for (const char* cell : {"nan", "inf", "abc"}) {
    const bool readable = std::string(cell) == "abc";
    d.write("cov", std::string("_NAME_,_TYPE_,E1,E2\n,ASYM,0.25,") + cell + "\nE2,COV,.,4\n");
    CopulaSpec cop = skewedCopula();
    McErrorOptions opt;
    opt.covTable = "WORK.COV";
    opt.copula = &cop;
    std::unique_ptr<McErrorData> r(d.run(opt));
    ASSERT_NE(r, nullptr) << cell;
    EXPECT_EQ(cop.skewed, readable ? 1 : 0) << cell;
    if (readable) {
      ASSERT_NE(cop.skew, nullptr);
      EXPECT_EQ(cop.skew[positionOf(*r, "E1")], 0.25);
      EXPECT_EQ(cop.skew[positionOf(*r, "E2")], 0.0);
    } else {
      EXPECT_EQ(cop.skew, nullptr) << cell;
    }
    EXPECT_NE(d.entries[0].scales[1], 2.0) << cell;  // the table's variance 4 is not taken either
  }
}

TEST(ErrorDataDriver, TheCopulaFlagsChooseTheCorrelationAndTheNormalScores) {
  Driver d;
  std::mt19937 g(11);
  std::normal_distribution<double> nd;
  std::ostringstream a;
  a << "ID,U,V\n";
  for (int i = 1; i <= 40; ++i) {
    const double f = nd(g);
    a << i << "," << std::exp(f) << "," << std::exp(0.7 * f + 0.7 * nd(g)) << "\n";
  }
  d.write("r", a.str());
  d.add({"WORK.R", "ID", {"U", "V"}, 0, {}, {}});
  // The copula's flags against the same request through the options.
  struct Case {
    const char* what;
    int32_t spearman, kendall, normalScores;
    char method;
    int32_t optionScores;
  } cases[] = {
      {"spearman", 1, 0, 0, 'S', 0},
      {"kendall", 0, 1, 0, 'K', 0},
      {"spearman over kendall", 1, 1, 0, 'S', 0},
      {"normal scores", 0, 0, 1, 'P', 1},
      {"kendall of normal scores", 0, 1, 1, 'K', 1},
  };
  auto rho = [&](const McErrorOptions& opt) {
    std::unique_ptr<McErrorData> r(d.run(opt));
    EXPECT_NE(r, nullptr);
    return r ? llt(*r, 1, 0) : std::nan("");
  };
  McErrorOptions plainOpt;
  plainOpt.distMode = 5;
  const double pearson = rho(plainOpt);
  for (const Case& c : cases) {
    CopulaSpec cop{};
    std::memcpy(cop.type, "t", 2);
    cop.spearman = c.spearman;
    cop.kendall = c.kendall;
    cop.normalScores = c.normalScores;
    McErrorOptions viaCopula = plainOpt;
    viaCopula.copula = &cop;
    McErrorOptions viaOptions = plainOpt;
    viaOptions.method = c.method;
    viaOptions.normalScores = c.optionScores;
    const double got = rho(viaCopula);
    EXPECT_DOUBLE_EQ(got, rho(viaOptions)) << c.what;
    EXPECT_GT(std::fabs(got - pearson), 1e-6) << c.what;  // not the product-moment correlation of the raw data
  }
}

}  // namespace
