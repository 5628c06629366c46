// The error distributions on the stand-in host's routine library: every
// code's CDF and quantile against reference values (test/montecarlo/data/
// make_errdist.R), round trips, the bounds of the quantiles, the tailed
// empirical table by hand, the means, the compound Poisson wrapper, the
// rebinding of slot 41, a distribution the host does not know, and the
// residual data set read by name.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/context.h"
#include "host/modvec.h"
#include "host/program.h"
#include "host/tables.h"
#include "minihost/core/host.h"
#include "minihost/minihost.h"
#include "tarvelix/entry/modentry.h"
#include "tarvelix/frame/distkind.h"
#include "test/frame/distkind_seam.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/montecarlo/errdist.h"
#include "tarvelix/montecarlo/rannor.h"
#include "tarvelix/prob/normal.h"
#include "test/support/errstmt_records.h"
#include "test/support/standin_tables.h"
#include "test/support/fakehost.h"
#include "msg_codes.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

int codeOf(const std::string& name) {
  if (name == "NORMAL") return kDistNormal;
  if (name == "T") return kDistT;
  if (name == "TAILED") return kDistGeneral;
  for (int c = 0; c < kErrDistCodes; ++c)
    if (name == distkind_hostname(c)) return c;
  return -1;
}

// A run over the stand-in's tables and routine library, and statements
// made by hand as the statement machinery leaves them.
struct Dists : errtest::StatementRecords {
  FakeHost host;
  standin::Work work{host, "tvx-errdist-"};
  ProcState ps{};
  DataSetState ds{};
  RunContext run{};

  Dists() {
    run.ps = &ps;
    run.ds = &ds;
    run.pool = host.newPool();
  }
  SymbolRecord* parm(const std::string& name, double v) { return cell(name, v); }
  // A statement of `code` over `terms` error terms with parameters of the
  // given values (the normal and t take them as scales, then the df).
  ErrorModelRecord* stmt(int code, const std::vector<double>& parms, const std::vector<std::string>& terms = {"E1"}) {
    std::vector<SymbolRecord*> eqs, values;
    for (const std::string& t : terms) eqs.push_back(symbol(t, nullptr));
    for (double v : parms) values.push_back(parm("P" + std::to_string(syms.size()), v));
    return record(code, eqs, values);
  }
  ErrDist* build(ErrorModelRecord* r, const ResidualSource& residuals = {}) {
    ErrDist* d = nullptr;
    EXPECT_EQ(moderrd_setdist(&run, r, &d, residuals), 0);
    EXPECT_NE(d, nullptr);
    return d;
  }
  int count(int number) const {
    int n = 0;
    for (const RecordedMessage& m : host.messages) n += m.domain == msg235::kDomain && m.number == number;
    return n;
  }
};

struct RefRow {
  std::string dist;
  std::vector<double> parms;
  bool cdf;
  double arg, value;
};

std::vector<RefRow> referenceRows() {
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/montecarlo/data/errdist_ref.csv");
  std::vector<RefRow> rows;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string dist, parms, kind, arg, value;
    std::getline(ss, dist, ',');
    std::getline(ss, parms, ',');
    std::getline(ss, kind, ',');
    std::getline(ss, arg, ',');
    std::getline(ss, value, ',');
    RefRow r{dist, {}, kind == "cdf", std::stod(arg), std::stod(value)};
    std::stringstream ps(parms);
    for (double v; ps >> v;) r.parms.push_back(v);
    rows.push_back(r);
  }
  return rows;
}

// The record of a reference row's distribution.
ErrDist* recordFor(Dists& t, const RefRow& r) {
  const int code = codeOf(r.dist);
  EXPECT_GE(code, 0) << r.dist;
  if (code == kDistNormal) return t.build(t.stmt(code, {1.0}));
  if (code == kDistT) return t.build(t.stmt(code, {1.0, r.parms[0]}));
  if (code == kDistGeneral) {
    const std::vector<double> values = r.parms;
    return t.build(t.stmt(code, {}), [values](int32_t) { return values; });
  }
  return t.build(t.stmt(code, r.parms));
}

bool close(double got, double want, double rel, double abs) {
  if (std::isinf(want)) return got == want;
  return std::fabs(got - want) <= abs + rel * std::fabs(want);
}

TEST(ErrorDistributions, MatchTheReferenceValues) {
  Dists t;
  const std::vector<RefRow> rows = referenceRows();
  ASSERT_GT(rows.size(), 150u);
  for (const RefRow& r : rows) {
    ErrDist* d = recordFor(t, r);
    ASSERT_NE(d, nullptr) << r.dist;
    const double got = r.cdf ? d->cdf(r.arg, d) : d->quantile(r.arg, d);
    // Quantiles far in a tail lose some relative accuracy in any method.
    const double rel = r.cdf ? 1e-11 : (r.arg < 1e-6 ? 1e-9 : 1e-11);
    EXPECT_TRUE(close(got, r.value, rel, 1e-14))
        << r.dist << (r.cdf ? " cdf(" : " quantile(") << r.arg << ") = " << got << ", want " << r.value;
  }
  EXPECT_EQ(t.count(msg235::kHostDistributionCallFailed), 0);
}

TEST(ErrorDistributions, QuantileInvertsTheCdf) {
  Dists t;
  std::string last;
  for (const RefRow& r : referenceRows()) {
    if (!r.cdf || r.dist == "POISSON" || r.dist + std::to_string(r.parms.size()) == last) continue;
    last = r.dist + std::to_string(r.parms.size());
    ErrDist* d = recordFor(t, r);
    for (double u : {1e-6, 0.02, 0.25, 0.5, 0.6, 0.9, 0.999}) {
      const double x = d->quantile(u, d);
      ASSERT_TRUE(std::isfinite(x)) << r.dist << " " << u;
      EXPECT_NEAR(d->cdf(x, d), u, 1e-12 + 1e-9 * u) << r.dist << " at " << u;
    }
  }
}

TEST(ErrorDistributions, QuantilesAtZeroAndOneGiveTheBoundsOfTheSupport) {
  Dists t;
  const struct {
    int code;
    std::vector<double> parms;
    double lower, upper;
  } cases[] = {
      {kDistNormal, {1.0}, -kInf, kInf},
      {kDistNormal, {}, -kInf, kInf},
      {kDistT, {1.0, 5.0}, -kInf, kInf},
      {20, {0, 2}, 0, 2},
      {20, {-3, -1}, -3, -1},
      {12, {2.5, 1.5}, 0, kInf},
      {6, {2, 3}, 0, 1},
      {17, {0.5, 0.8}, 0, kInf},
      {8, {1, 2}, -kInf, kInf},
  };
  for (const auto& c : cases) {
    ErrDist* d = t.build(t.stmt(c.code, c.parms));
    for (double u : {0.0, -0.5}) EXPECT_EQ(d->quantile(u, d), c.lower) << c.code << " at " << u;
    for (double u : {1.0, 1.5}) EXPECT_EQ(d->quantile(u, d), c.upper) << c.code << " at " << u;
  }
  // Nothing failed, so nothing is reported.
  EXPECT_EQ(t.count(msg235::kHostDistributionCallFailed), 0);
  // The empirical forms: the plain table ends at its extremes, the tailed
  // one reaches to the infinities.
  for (bool plain : {true, false}) {
    ErrorModelRecord* r = t.stmt(kDistGeneral, {});
    r->discrete = plain;
    ErrDist* d = t.build(r, [](int32_t) { return std::vector<double>{4, -1, 2, 7, 0.5}; });
    EXPECT_EQ(d->quantile(0.0, d), plain ? -1 : -kInf);
    EXPECT_EQ(d->quantile(1.0, d), plain ? 7 : kInf);
  }
}

TEST(ErrorDistributions, PlainEmpiricalTableOfThreeResiduals) {
  Dists t;
  ErrorModelRecord* r = t.stmt(kDistGeneral, {});
  r->discrete = 1;
  ErrDist* d = t.build(r, [](int32_t) { return std::vector<double>{3, 1, 2}; });
  EXPECT_EQ(d->quantile(0.4, d), 2);
  EXPECT_EQ(d->cdf(1.5, d), 0.5);
  EXPECT_EQ(d->cdf(0, d), 0);
  EXPECT_TRUE(ismissing(d->cdf(kMissing, d)) || std::isnan(d->cdf(kMissing, d)));
  // Two residuals are too few: the build fails and says so.
  ErrDist* none = nullptr;
  EXPECT_EQ(moderrd_setdist(&t.run, t.stmt(kDistGeneral, {}), &none, [](int32_t) { return std::vector<double>{1, 2}; }), 1);
  EXPECT_EQ(t.count(msg235::kFewer3ResidualsEquationEmpirical), 1);
}

TEST(ErrorDistributions, StatementsGiveOneRecordPerTermOrOneForTheHost) {
  Dists t;
  // A t over three terms: three scales, then the df shared by all three.
  ErrorModelRecord* tr = t.stmt(kDistT, {1, 4, 9, 6}, {"A", "B", "C"});
  ErrDist* d = t.build(tr);
  int n = 0;
  for (ErrDist* e = d; e; e = e->next, ++n) {
    EXPECT_EQ(e->code, kDistT);
    EXPECT_EQ(e->scale, tr->cdfParams.items[n]);
    EXPECT_EQ(e->df, tr->cdfParams.items[3]);
  }
  EXPECT_EQ(n, 3);
  // A normal without parameters: code 25, whose CDF leaves the value alone.
  ErrDist* z = t.build(t.stmt(kDistNormal, {}, {"A", "B"}));
  ASSERT_NE(z->next, nullptr);
  EXPECT_EQ(z->code, kErrDistNoScale);
  EXPECT_EQ(z->next->code, kErrDistNoScale);
  EXPECT_EQ(z->cdf(1.25, z), 1.25);
  // A host-bound statement: one record, the host's name in the statement.
  ErrorModelRecord* u = t.stmt(20, {0, 2});
  ErrDist* h = t.build(u);
  EXPECT_EQ(h->next, nullptr);
  EXPECT_EQ(std::string(u->distName).substr(0, 7), "UNIFORM");
  // A tailed empirical statement without tail df gets 300.
  ErrorModelRecord* g = t.stmt(kDistGeneral, {});
  t.build(g, [](int32_t) { return std::vector<double>{1, 5, 2, 8, 3}; });
  EXPECT_EQ(g->tailDf, 300);
}

TEST(ErrorDistributions, MeansByCode) {
  Dists t;
  const double m = kMissing;
  const struct {
    int code;
    std::vector<double> parms;
    double mean;
  } cases[] = {
      {3, {2.5}, 2.5},        {3, {0}, m},           {8, {1, 2}, 1},        {9, {3}, 3},
      {9, {3, 1.5}, 4.5},     {9, {3, -1}, m},       {11, {3, 7}, 7.0 / 5}, {11, {3, 2}, m},
      {11, {3, 7, 2}, (2.0 + 3) * 7 / 5 / 3},         {20, {1, 1}, m},       {20, {-2, -1}, -1.5},
      {20, {0, 2}, 1},        {12, {2, 1}, m},       {kDistNormal, {1}, m}, {kDistT, {1, 5}, m},
  };
  for (const auto& c : cases) {
    ErrDist* d = t.build(t.stmt(c.code, c.parms));
    const double got = moderrd_mean(d);
    if (ismissing(c.mean)) EXPECT_TRUE(ismissing(got)) << c.code << " gave " << got;
    else EXPECT_DOUBLE_EQ(got, c.mean) << c.code;
  }
}

// Every host law of the distribution table is one the host knows by the
// row's name, and moderrd_mean gives its mean exactly where the row says
// it does (SOLVE's base solution reads the row to tell a law without a
// mean from one whose mean is not computed).
TEST(ErrorDistributions, EveryHostRowIsKnownToTheHostAndHasAMeanWhereItsRowSays) {
  // Parameters that define each law (the stand-in's function library).
  const struct {
    int32_t code;
    std::vector<double> parms;
  } valid[] = {
      {kDistLogLog, {3, 1}},         {kDistPoisson, {2.5}},     {kDistBernoulli, {0.3}},
      {kDistBeta, {2, 3}},           {kDistBinomial, {0.3, 10}}, {kDistCauchy, {0, 1}},
      {kDistChiSquared, {3}},        {kDistExponential, {2}},   {kDistF, {3, 7}},
      {kDistGamma, {2, 1}},          {kDistGeometric, {0.5}},   {kDistHypergeometric, {50, 20, 10}},
      {kDistLaplace, {0, 1}},        {kDistLogistic, {0, 1}},   {kDistLognormal, {0, 1}},
      {kDistNegBinomial, {0.5, 2}},  {kDistPareto, {2, 1}},     {kDistUniform, {0, 2}},
      {kDistIGauss, {1, 2}},         {kDistWeibull, {2, 1}},    {kDistDiscrete, {1, 0.5, 2, 0.5}},
  };
  int checked = 0;
  for (int32_t code = 0; code < distkind_count(); ++code) {
    const DistKindDef& row = distkind_row(code);
    // The stand-in has no normal-mixture quantile (see the next test).
    if (!row.hostBound() || code == kDistNormalMix) continue;
    SCOPED_TRACE(row.hostName);
    const std::vector<double>* parms = nullptr;
    for (const auto& v : valid)
      if (v.code == code) parms = &v.parms;
    ASSERT_NE(parms, nullptr) << "a host row without parameters in this test";
    Dists t;
    ErrDist* d = nullptr;
    ASSERT_EQ(moderrd_setdist(&t.run, t.stmt(code, *parms), &d), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(t.count(msg235::kHostDistributionUnknown), 0);
    EXPECT_FALSE(ismissing(d->quantile(0.5, d)));
    const double mean = moderrd_mean(d);
    EXPECT_EQ(!ismissing(mean) && std::isfinite(mean), row.meanKnown) << mean;
    ++checked;
  }
  EXPECT_EQ(checked, (int)(sizeof valid / sizeof valid[0]));
}

TEST(ErrorDistributions, CompoundPoissonSumsAPoissonNumberOfDraws) {
  Dists t;
  // UNIFORM(0, 2) under a Poisson mean of 3: E = 3 * 1, Var = 3 * 4/3.
  ErrorModelRecord* r = t.stmt(20, {0, 2});
  SymbolRecord* lambda = t.parm("LAMBDA", 3.0);
  r->freqParams = SymbolList{1, &lambda, nullptr};
  ErrDist* d = t.build(r);
  ASSERT_EQ(d->quantile, &moderrd_compound);
  ASSERT_NE(d->compound, nullptr);
  EXPECT_EQ(t.ps.compoundStream, d->compound->stream);
  std::mt19937_64 g(7);
  std::uniform_real_distribution<double> U(0, 1);
  const int n = 40000;
  double s = 0, ss = 0;
  int zeros = 0;
  for (int i = 0; i < n; ++i) {
    const double v = d->quantile(U(g), d);
    ASSERT_TRUE(std::isfinite(v));
    zeros += v == 0;
    s += v;
    ss += v * v;
  }
  const double mean = s / n, var = ss / n - mean * mean;
  EXPECT_NEAR(mean, 3.0, 4 * std::sqrt(4.0 / n));
  EXPECT_NEAR(var, 4.0, 0.15);
  // P(N = 0) = exp(-3): those draws are exactly 0.
  EXPECT_NEAR((double)zeros / n, std::exp(-3.0), 4 * std::sqrt(std::exp(-3.0) / n));
  // A mean that is not positive gives the missing value.
  *lambda->value = 0;
  EXPECT_TRUE(ismissing(d->quantile(0.5, d)));
}

TEST(ErrorDistributions, SlotFortyOneRebindsParametersWithoutStorage) {
  Dists t;
  ASSERT_EQ(modentry_register(), 0);
  const ModuleVector* v = modentry_vector();
  ErrorModelRecord* r = t.stmt(20, {0, 2});
  // The upper bound has no storage yet when the record is built.
  SymbolRecord* b = r->cdfParams.items[1];
  double* cell = b->value;
  b->value = nullptr;
  ErrDist* d = t.build(r);
  HostCallFrame* f = d->host->frame;
  EXPECT_EQ(hostCallArg(f, 3)->flag, 2);
  EXPECT_EQ(hostCallArg(f, 3)->ptr, b);
  b->value = cell;
  *cell = 4;
  reinterpret_cast<void (*)(ErrDist*)>(v->slot[kSlotErrDistRebind])(d);
  EXPECT_EQ(hostCallArg(f, 3)->flag, 0);
  EXPECT_EQ(hostCallArg(f, 3)->ptr, cell);
  EXPECT_DOUBLE_EQ(d->cdf(1.0, d), 0.25);
  // A value the program changes takes effect at the next call.
  *cell = 8;
  EXPECT_DOUBLE_EQ(d->cdf(1.0, d), 0.125);
  EXPECT_DOUBLE_EQ(moderrd_mean(d), 4);
  // Other codes are left alone.
  ErrDist* n = t.build(t.stmt(kDistNormal, {2}));
  const ErrDist before = *n;
  moderrd_rebindparms(n);
  EXPECT_EQ(n->scale, before.scale);
  EXPECT_EQ(n->code, before.code);
}

// A host whose function library lacks a law: its routines answer every
// call with "unknown distribution" (the stand-in knows every law the
// statement takes, another host may not).
namespace {
HostProgram gLawlessProgram;
int32_t unknownLaw(HostCallFrame*, double* result) {
  *result = kMissing;
  return kStatusUnknownDistribution;
}
int loadUnknownLaw(void*, int32_t, HostRoutineEntry* entry) {
  *entry = unknownLaw;
  return 0;
}
}  // namespace

TEST(ErrorDistributions, ADistributionTheHostDoesNotKnowStopsTheBuild) {
  Dists t;
  HostContext* c = const_cast<HostContext*>(qzContext());
  ASSERT_NE(c, nullptr);
  const HostProgram* real = c->program;
  ASSERT_NE(real, nullptr);
  gLawlessProgram = *real;
  gLawlessProgram.functionLoad = loadUnknownLaw;
  c->program = &gLawlessProgram;
  ErrorModelRecord* r = t.stmt(24, {1, 1, 0, 1});
  ErrDist* d = nullptr;
  const int32_t built = moderrd_setdist(&t.run, r, &d);
  c->program = real;
  EXPECT_EQ(built, 1);
  EXPECT_EQ(t.ps.stop, 1);
  ASSERT_EQ(t.count(msg235::kHostDistributionUnknown), 1);
  for (const RecordedMessage& m : t.host.messages)
    if (m.number == msg235::kHostDistributionUnknown) {
      EXPECT_EQ(m.severity, MsgSeverity::Error);
      ASSERT_EQ(m.args.size(), 1u);
      EXPECT_EQ(m.args[0], "NORMALMIX");
    }
}

TEST(ErrorDistributions, FailingHostCallsWarnTenTimesThenFallSilent) {
  Dists t;
  // A beta with a negative shape: every call fails, and the host says the
  // parameters are at fault, so each failure names them.
  ErrDist* d = t.build(t.stmt(6, {-1, 3}));
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(ismissing(d->cdf(0.5, d)));
  EXPECT_EQ(t.count(msg235::kDistributionParametersInvalid), 10);
  EXPECT_EQ(t.count(msg235::kHostDistributionCallFailed), 0);
  EXPECT_EQ(t.count(msg235::kFurtherWarningsAboutParametersError), 1);
  EXPECT_EQ(d->warnings, 10);
}

TEST(ErrorDistributions, EmpiricalResidualsComeFromTheResidualDataSet) {
  Dists t;
  std::ofstream(t.work.root / "r.csv") << "E1,E2\n0.5,1\n-1,.\n2,3\n.,4\n7,5\n";
  std::strcpy(t.ds.holders[kHoldResidData].name, "R");
  ErrorModelRecord* r = t.stmt(kDistGeneral, {}, {"E1", "E2"});
  r->discrete = 1;
  ErrDist* d = t.build(r);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->next, nullptr);
  // E1: the four finite values -1, 0.5, 2, 7; E2: 1, 3, 4, 5.
  EXPECT_EQ(d->table.x.size(), 6u);
  // The tables live in the run pool, which goes as a whole.
  EXPECT_EQ(d->table.x.get_allocator().pool, t.run.pool);
  EXPECT_EQ(d->next->table.p.get_allocator().pool, t.run.pool);
  EXPECT_EQ(d->quantile(0.0, d), -1);
  EXPECT_EQ(d->quantile(1.0, d), 7);
  EXPECT_EQ(d->next->quantile(0.0, d->next), 1);
  EXPECT_EQ(d->next->quantile(1.0, d->next), 5);
  // A term the data set lacks: message 909 naming it, then 789.
  ErrDist* none = nullptr;
  EXPECT_EQ(moderrd_setdist(&t.run, t.stmt(kDistGeneral, {}, {"E9"}), &none), 1);
  EXPECT_EQ(t.count(msg235::kResidualVariableNotInDataSet), 1);
  EXPECT_EQ(t.count(msg235::kEmpiricalDistributionNotBuilt), 1);
  // No residual data set at all: 911.
  t.ds.holders[kHoldResidData].name[0] = 0;
  EXPECT_EQ(moderrd_setdist(&t.run, t.stmt(kDistGeneral, {}), &none), 1);
  EXPECT_EQ(t.count(msg235::kNoResidualDataSetEmpirical), 1);
}

TEST(ErrorDistributions, ResidualReaderSurvivesArbitraryFiles) {
  std::mt19937 g(20261215);
  const std::string alphabet = "0123456789.,-+eE \n\"abcXYZ_E1";
  for (int round = 0; round < 60; ++round) {
    Dists t;
    std::string text = round % 2 ? "E1\n" : "";
    const int len = (int)(g() % 200);
    for (int i = 0; i < len; ++i) text += alphabet[g() % alphabet.size()];
    std::ofstream(t.work.root / "r.csv") << text;
    std::strcpy(t.ds.holders[kHoldResidData].name, "R");
    ErrDist* d = nullptr;
    const int32_t rc = moderrd_setdist(&t.run, t.stmt(kDistGeneral, {}), &d);
    EXPECT_TRUE(rc == 0 || rc == 1);
    if (rc == 0) {
      // A table that was built is a usable distribution.
      for (double u : {0.1, 0.5, 0.9}) EXPECT_FALSE(std::isnan(d->quantile(u, d)));
    }
  }
}

TEST(DataSetOpen, OpensByNameForReadingAndWriting) {
  Dists t;
  std::ofstream(t.work.root / "a.csv") << "X\n1\n2\n";
  const char* good = "A";
  const CountedName a{8, 1, good};
  DataSetHolder h{};
  ASSERT_EQ(modmc_dsopen(&a, &h, 1), 0);
  ASSERT_NE(h.table, nullptr);
  int64_t rows = 0;
  qzTableAttr(static_cast<HostTable*>(h.table), 3, &rows);
  EXPECT_EQ(rows, 2);
  qzTableClose(static_cast<HostTable*>(h.table), 0);
  const struct {
    const char* name;
    int64_t len;
  } bad[] = {{"", 0}, {"NOSUCH", 6}, {"work.bad name", 13}};
  for (const auto& c : bad) {
    DataSetHolder b{};
    b.table = &b;
    const CountedName n{32, c.len, c.name};
    EXPECT_EQ(modmc_dsopen(&n, &b, 1), 1) << c.name;
    EXPECT_EQ(b.table, nullptr);
  }
  // For writing: a new member.
  DataSetHolder o{};
  const CountedName outName{8, 6, "WORK.O"};
  EXPECT_EQ(modmc_dsopen(&outName, &o, 0), 0);
  EXPECT_NE(o.table, nullptr);
  if (o.table) qzTableClose(static_cast<HostTable*>(o.table), 2);
}

}  // namespace
