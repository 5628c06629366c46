// The embedded fitting interface, driven as an embedding module drives it:
// a compiler instance created through slot 30, a submission read into it by
// the stand-in host, run through slot 33, reset through slot 31 and closed
// through slot 32. A FIT through the interface must give what the same fit
// prints through the command: the residual summary and the covariance of
// the estimates.
#include "test/entry/hosted/embed_session.h"

#include <map>
#include <tuple>

namespace {

using embedtest::Session;
namespace fs = std::filesystem;

const char* kKlein =
    "model data=d.klein;\n"
    "   parms a0-a3;\n"
    "   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n";

bool sameNumber(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b));
}

TEST(EmbeddedFit, KleinConsumptionEqualsTheCommand) {
  Session s;
  const std::string json = s.command(std::string(kKlein) + "   fit consump / covb;\nrun;\nquit;\n");
  ASSERT_EQ(s.status, 0) << s.log();
  const e2e::Table rs = e2e::table(json, "ResidSummary", "OLS");
  ASSERT_TRUE(rs.found);
  ASSERT_EQ(rs.rows.size(), 1u);
  e2e::Json covb;
  const e2e::Json doc = e2e::Json::parse(json);
  for (const auto& o : doc["objects"])
    if (o.value("name", "") == "CovB") covb = o["values"];
  ASSERT_EQ(covb.size(), 4u);

  minihost::EmbeddedSession host(s.cfg);
  ASSERT_TRUE(host.ok());
  CompilerInstance ci{};
  ASSERT_EQ(s.create(&ci), 0);
  EXPECT_NE(ci.run, nullptr);
  EXPECT_EQ(std::string(ci.procName, 8), "MODEL   ");
  ASSERT_TRUE(host.submit(&ci, kKlein)) << s.log();
  const uint32_t list = s.request();
  ASSERT_EQ(s.run(&ci, list), 0) << s.log();
  EXPECT_EQ(s.texts(s.sub(list, {"fiteqs"})), (std::vector<std::string>{"CONSUMP"}));
  EXPECT_TRUE(s.texts(s.sub(list, {"idvars"})).empty());
  EXPECT_EQ(s.texts(s.sub(list, {"Estimates", "parm"})), (std::vector<std::string>{"A0", "A1", "A2", "A3"}));
  HostList* eq = s.sub(list, {"RESE", "CONSUMP"});
  ASSERT_NE(eq, nullptr);
  EXPECT_EQ(qzListCount(s.sub(list, {"RESE"})), 1);
  const e2e::TableRow& row = rs.rows[0];
  const std::pair<const char*, const char*> columns[] = {{"DF", "ModelDF"}, {"DFE", "ErrorDF"}, {"SSE", "SS"},
                                                         {"MSE", "MS"}, {"RMSE", "RMSE"}, {"RSQUARE", "RSquare"},
                                                         {"ARSQUARE", "AdjRSq"}};
  for (const auto& [item, column] : columns)
    EXPECT_TRUE(sameNumber(s.number(eq, item), row.num.at(column))) << item << ' ' << s.number(eq, item);
  const std::vector<double> cov = s.numbers(s.sub(list, {"Estimates", "ParmCov"}));
  ASSERT_EQ(cov.size(), 10u);
  for (size_t i = 0, k = 0; i < 4; ++i)
    for (size_t j = 0; j <= i; ++j, ++k) EXPECT_TRUE(sameNumber(cov[k], covb[i][j].get<double>())) << i << ' ' << j;
  // The cross-equation matrix, when written, has the order of the fit's
  // own matrix (one equation here), not that of a declared list.
  const std::vector<double> smat = s.numbers(s.sub(list, {"Estimates", "SMatrix"}));
  EXPECT_TRUE(smat.empty() || smat.size() == 1u) << smat.size();
  const EmbedFitResults* r = modembed_lastresults(&ci);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(smat.size(), r->smatrix.size());

  // A reset without an error keeps the run; the next submission runs.
  RunContext* const before = ci.run;
  ASSERT_EQ(s.reset(&ci), 0);
  EXPECT_EQ(ci.run, before);
  EXPECT_EQ(modembed_lastresults(&ci), nullptr);
  ASSERT_TRUE(host.submit(&ci, kKlein)) << s.log();
  const uint32_t again = s.request();
  ASSERT_EQ(s.run(&ci, again), 0) << s.log();
  EXPECT_TRUE(sameNumber(s.number(s.sub(again, {"RESE", "CONSUMP"}), "SSE"), row.num.at("SS")));
  s.close(&ci);
  EXPECT_EQ(ci.run, nullptr);
  EXPECT_EQ(ci.program, nullptr);
}

TEST(EmbeddedFit, AsManyParametersAsObservationsLeaveTheErrorStatisticsMissing) {
  Session s;
  s.member("two", "x,y\n1,3\n2,5\n");
  minihost::EmbeddedSession host(s.cfg);
  CompilerInstance ci{};
  ASSERT_EQ(s.create(&ci), 0);
  // c is a parameter of no equation: it keeps the start value it entered with.
  ASSERT_TRUE(host.submit(&ci, "model data=t.two;\n parms a b c;\n y = a + b*x;\n")) << s.log();
  const uint32_t list = s.request();
  ASSERT_EQ(s.run(&ci, list), 0) << s.log();
  HostList* eq = s.sub(list, {"RESE", "Y"});
  ASSERT_NE(eq, nullptr);
  EXPECT_EQ(s.number(eq, "DF"), 2.0);
  EXPECT_EQ(s.number(eq, "DFE"), 0.0);
  for (const char* item : {"MSE", "RMSE", "RSQUARE", "ARSQUARE"}) EXPECT_TRUE(ismissing(s.number(eq, item))) << item;
  SymbolRecord* c = qzSymFind("C", 1, ci.program);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->value, nullptr);
  EXPECT_EQ(*c->value, 0.001);
  s.close(&ci);
}

TEST(EmbeddedFit, ReservedMarkerRefusesTheProgram) {
  Session s;
  minihost::EmbeddedSession host(s.cfg);
  CompilerInstance ci{};
  ASSERT_EQ(s.create(&ci), 0);
  ASSERT_TRUE(host.submit(&ci, "model data=d.klein;\n parms a0 a1;\n length note $ 20;\n note = ';_q_U_i_T_;';\n"
                               " consump = a0 + a1*wages;\n"))
      << s.log();
  EXPECT_EQ(s.run(&ci, s.request()), 1);
  const std::string log = s.log();
  EXPECT_NE(log.find("reserved marker"), std::string::npos) << log;
  EXPECT_EQ(modembed_lastresults(&ci), nullptr);
  // After the error a reset makes a new run with its title rebuilt.
  RunContext* const before = ci.run;
  ci.titleLen = 0;
  ASSERT_EQ(s.reset(&ci), 0);
  EXPECT_NE(ci.run, nullptr);
  EXPECT_NE(ci.run, before);
  EXPECT_EQ(std::string(ci.title, (size_t)ci.titleLen), "The TARVELIX Procedure");
  // The new run reads and fits the next submission.
  ASSERT_TRUE(host.submit(&ci, kKlein)) << s.log();
  EXPECT_EQ(s.run(&ci, s.request()), 0) << s.log();
  s.close(&ci);
}

TEST(EmbeddedFit, RequestListWithoutEstimatesFailsAfterTheFit) {
  Session s;
  minihost::EmbeddedSession host(s.cfg);
  CompilerInstance ci{};
  ASSERT_EQ(s.create(&ci), 0);
  ASSERT_TRUE(host.submit(&ci, kKlein)) << s.log();
  const uint32_t list = s.request(false);
  EXPECT_EQ(s.run(&ci, list), 1);
  // The fit ran: its statistics are in the list, the estimates are not.
  EXPECT_NE(s.sub(list, {"RESE", "CONSUMP"}), nullptr);
  EXPECT_NE(s.log().find("no Estimates list"), std::string::npos) << s.log();
  // A request list that cannot be read runs nothing.
  Session& t = s;
  EXPECT_EQ(t.run(&ci, 987654), 1);
  s.close(&ci);
}

TEST(EmbeddedFit, CloseStoresNothingAndLeavesNoOpenMember) {
  Session s;
  minihost::EmbeddedSession host(s.cfg);
  CompilerInstance ci{};
  ASSERT_EQ(s.create(&ci), 0);
  ASSERT_TRUE(host.submit(&ci, "model data=d.klein outmodel=t.kept;\n parms a0 a1;\n consump = a0 + a1*wages;\n"))
      << s.log();
  ASSERT_EQ(s.run(&ci, s.request()), 0) << s.log();
  s.close(&ci);
  EXPECT_EQ(ci.run, nullptr);
  EXPECT_EQ(ci.stmts, nullptr);
  const std::string log = s.log();
  EXPECT_EQ(log.find("was stored"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(fs::path(s.cfg.libs[1].dir) / "kept.xml"));
  for (const auto& e : fs::directory_iterator(s.cfg.libs[1].dir)) ADD_FAILURE() << "left in the library: " << e.path();
}

}  // namespace

namespace {

// Four endogenous variables are declared, two equations are fitted: the
// cross-equation matrix has the order of the fit's two equations.
TEST(EmbeddedFit, CrossEquationMatrixHasTheOrderOfTheFit) {
  Session s;
  minihost::EmbeddedSession host(s.cfg);
  CompilerInstance ci{};
  ASSERT_EQ(s.create(&ci), 0);
  ASSERT_TRUE(host.submit(&ci,
                          "model data=d.klein;\n endogenous consump invest privWage wages;\n parms a0-a3 b0-b3;\n"
                          " consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
                          " invest = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n"))
      << s.log();
  const uint32_t list = s.request();
  ASSERT_EQ(s.run(&ci, list), 0) << s.log();
  EXPECT_EQ(s.texts(s.sub(list, {"fiteqs"})), (std::vector<std::string>{"CONSUMP", "INVEST"}));
  EXPECT_EQ(qzListCount(s.sub(list, {"RESE"})), 2);
  const std::vector<double> smat = s.numbers(s.sub(list, {"Estimates", "SMatrix"}));
  ASSERT_EQ(smat.size(), 3u);
  // The diagonal holds each equation's own residual variance.
  EXPECT_GT(smat[0], 0.0);
  EXPECT_GT(smat[2], 0.0);
  EXPECT_EQ(s.numbers(s.sub(list, {"Estimates", "ParmCov"})).size(), 36u);
  // The fit statistics alone (slot 37), into another list.
  const uint32_t stats = s.request(false);
  auto fitstats = s.slot<int32_t (*)(CompilerInstance*, void*, void*)>(kSlotFitStats);
  EXPECT_EQ(fitstats(&ci, s.space, qzListFromId(stats, s.space)), 0);
  for (const char* eq : {"CONSUMP", "INVEST"})
    EXPECT_EQ(s.number(s.sub(stats, {"RESE", eq}), "SSE"), s.number(s.sub(list, {"RESE", eq}), "SSE")) << eq;
  s.close(&ci);
}

}  // namespace


namespace {

// Request lists the embedding module filled oddly: items of the result
// names already there (of other kinds) are replaced, an "Estimates" that is
// not a list is no Estimates list.
TEST(EmbeddedFit, ResultItemsReplaceWhatTheRequestListHeld) {
  Session s;
  minihost::EmbeddedSession host(s.cfg);
  CompilerInstance ci{};
  ASSERT_EQ(s.create(&ci), 0);
  ASSERT_TRUE(host.submit(&ci, kKlein)) << s.log();
  const uint32_t list = s.request();
  HostList* root = qzListFromId(list, s.space);
  qzListAddText(root, "old", 3, -1, "RESE", 4);
  qzListAddDouble(root, 7, -1, "fiteqs", 6);
  qzListAddText(s.sub(list, {"Estimates"}), "x", 1, -1, "ParmCov", 7);
  ASSERT_EQ(s.run(&ci, list), 0) << s.log();
  EXPECT_EQ(qzListFind(root, "RESE", 4, 0, 1), qzListFind(root, "RESE", 4, kListItemList, 1));
  EXPECT_EQ(qzListFind(root, "RESE", 4, 0, qzListFind(root, "RESE", 4, 0, 1) + 1), 0);
  EXPECT_EQ(s.texts(s.sub(list, {"fiteqs"})), (std::vector<std::string>{"CONSUMP"}));
  EXPECT_EQ(s.numbers(s.sub(list, {"Estimates", "ParmCov"})).size(), 10u);

  ASSERT_EQ(s.reset(&ci), 0);
  ASSERT_TRUE(host.submit(&ci, kKlein)) << s.log();
  const uint32_t textual = s.request(false);
  qzListAddText(qzListFromId(textual, s.space), "no", 2, -1, "Estimates", 9);
  EXPECT_EQ(s.run(&ci, textual), 1);
  EXPECT_NE(s.log().find("no Estimates list"), std::string::npos);
  s.close(&ci);
}

}  // namespace

namespace {

// An equation whose residuals are all +-5e-11: its SSE is 1e-20, which the
// results list writes as 0 unless SINGULAR= is below it (the values are
// zeroed below the smaller of 1e-14 and SINGULAR=).
TEST(EmbeddedFit, SingularDecidesWhetherATinySumIsWrittenAsZero) {
  const struct {
    const char* options;  // of the MODEL statement
    double sse, mse;
  } cases[] = {
      {"", 0.0, 0.0},
      {" singular=1e-10", 0.0, 0.0},
      {" singular=1e-30", 1e-20, 1e-20 / 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    Session s;
    s.member("tiny", "y\n5e-11\n-5e-11\n5e-11\n-5e-11\n");
    minihost::EmbeddedSession host(s.cfg);
    CompilerInstance ci{};
    ASSERT_EQ(s.create(&ci), 0);
    ASSERT_TRUE(host.submit(&ci, std::string("model data=t.tiny") + c.options + ";\n parms a;\n y = a;\n")) << s.log();
    const uint32_t list = s.request();
    ASSERT_EQ(s.run(&ci, list), 0) << s.log();
    HostList* eq = s.sub(list, {"RESE", "Y"});
    ASSERT_NE(eq, nullptr);
    EXPECT_EQ(s.number(eq, "DFE"), 3.0);
    EXPECT_NEAR(s.number(eq, "SSE"), c.sse, 1e-30);
    EXPECT_NEAR(s.number(eq, "MSE"), c.mse, 1e-30);
    if (c.sse > 0) {
      EXPECT_GT(s.number(eq, "SSE"), 0.0);
    }
    // The root mean square error, 5.8e-11, is above every tolerance here.
    EXPECT_NEAR(s.number(eq, "RMSE"), std::sqrt(1e-20 / 3), 1e-20);
    s.close(&ci);
  }
}

// The answers of ESTIMATE and TEST statements, written under the caller's
// "estimate" and "test" items, against the tables the same fit prints
// through the command.
const char* kKleinHypotheses =
    "   estimate 'sum' a1 + a2, 'twice' 2 * a3;\n"
    "   estimate 'ratio' a1 / a3;\n"
    "   test a1 = a2;\n"
    "   test 'pair' a1 = 0, a3 = 0.8 / all;\n"
    "   test a2 = 0 / lr;\n";

// An item list of `n` empty lists under `name` in the root.
void callerItems(Session& s, uint32_t root, const char* name, int n) {
  HostList* items = nullptr;
  const uint32_t id = qzListCreate(&items, s.space, 'T');
  for (int i = 0; i < n; ++i) {
    HostList* item = nullptr;
    qzListAddList(items, qzListCreate(&item, s.space, 'T'), -1, nullptr, 0);
  }
  qzListAddList(qzListFromId(root, s.space), id, -1, name, (int32_t)std::strlen(name));
}

// The sub-list held by item `pos` of a list.
HostList* itemAt(Session& s, HostList* l, int32_t pos) {
  uint32_t id = 0;
  return l && qzListItemId(l, pos, &id) == 0 ? qzListFromId(id, s.space) : nullptr;
}

std::vector<std::string> itemNames(HostList* l) {
  std::vector<std::string> v;
  for (int32_t i = 1; l && i <= qzListCount(l); ++i) {
    HostListItem it{};
    if (qzListItem(l, i, &it) == 0) v.emplace_back(it.name ? std::string(it.name, it.nameLen) : "");
  }
  return v;
}

TEST(EmbeddedFit, EstimateAndTestAnswersEqualThePrintedTables) {
  Session s;
  const std::string json = s.command(std::string(kKlein) + kKleinHypotheses + "   fit consump;\nrun;\nquit;\n");
  ASSERT_EQ(s.status, 0) << s.log();
  const e2e::Table terms0 = e2e::table(json, "TermEstimates", "OLS", 0);
  const e2e::Table terms1 = e2e::table(json, "TermEstimates", "OLS", 1);
  const e2e::Table tests = e2e::table(json, "TestResults");
  ASSERT_EQ(terms0.rows.size(), 2u) << json;
  ASSERT_EQ(terms1.rows.size(), 1u);
  // Wald; Wald, LR and LM; LR.
  ASSERT_EQ(tests.rows.size(), 5u) << json;

  minihost::EmbeddedSession host(s.cfg);
  CompilerInstance ci{};
  ASSERT_EQ(s.create(&ci), 0);
  ASSERT_TRUE(host.submit(&ci, std::string(kKlein) + kKleinHypotheses)) << s.log();
  const uint32_t list = s.request();
  // One "estimate" item more than there are statements: it gets nothing.
  callerItems(s, list, "estimate", 3);
  callerItems(s, list, "test", 3);
  ASSERT_EQ(s.run(&ci, list), 0) << s.log();

  HostList* estimate = s.sub(list, {"estimate"});
  const std::vector<const e2e::TableRow*> printed[2] = {{&terms0.rows[0], &terms0.rows[1]}, {&terms1.rows[0]}};
  for (int32_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const std::vector<std::string> names = s.texts(s.sub(qzListId(itemAt(s, estimate, k + 1)), {"EST_ANSWER"}));
    ASSERT_EQ(names.size(), printed[k].size());
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(names[i], printed[k][i]->text.at("Parameter"));
      // The term's value record holds its estimate.
      SymbolRecord* t = qzSymFind(names[i].c_str(), (int32_t)names[i].size(), ci.program);
      ASSERT_NE(t, nullptr) << names[i];
      ASSERT_NE(t->result, nullptr) << names[i];
      EXPECT_TRUE(sameNumber(t->result->value[0], printed[k][i]->num.at("Estimate"))) << names[i];
    }
  }
  EXPECT_EQ(qzListCount(itemAt(s, estimate, 3)), 0);

  HostList* test = s.sub(list, {"test"});
  const struct {
    std::vector<std::string> items;
    size_t firstRow;
    double df;
  } want[] = {
      {{"WALDSTAT", "WALDCHI", "WALDDF"}, 0, 1},
      {{"WALDSTAT", "WALDCHI", "WALDDF", "LRSTAT", "LRCHI", "LRDF", "LMSTAT", "LMCHI", "LMDF"}, 1, 2},
      {{"LRSTAT", "LRCHI", "LRDF"}, 4, 1},
  };
  for (int32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    HostList* answer = s.sub(qzListId(itemAt(s, test, k + 1)), {"TEST_ANSWER"});
    ASSERT_NE(answer, nullptr);
    ASSERT_EQ(itemNames(answer), want[k].items);
    for (size_t j = 0; j < want[k].items.size() / 3; ++j) {
      const e2e::TableRow& row = tests.rows[want[k].firstRow + j];
      const std::string kind = want[k].items[3 * j].substr(0, want[k].items[3 * j].size() - 4);
      EXPECT_TRUE(sameNumber(s.number(answer, (kind + "STAT").c_str()), row.num.at("Statistic"))) << kind;
      EXPECT_TRUE(sameNumber(s.number(answer, (kind + "CHI").c_str()), row.num.at("ProbChiSq"))) << kind;
      EXPECT_EQ(s.number(answer, (kind + "DF").c_str()), want[k].df) << kind;
      EXPECT_GT(s.number(answer, (kind + "STAT").c_str()), 0.0) << kind;
    }
  }

  // The fit statistics slot writes the same answers into another list.
  const uint32_t other = s.request(false);
  callerItems(s, other, "test", 1);
  auto fitstats = s.slot<int32_t (*)(CompilerInstance*, void*, void*)>(kSlotFitStats);
  EXPECT_EQ(fitstats(&ci, s.space, qzListFromId(other, s.space)), 0);
  EXPECT_EQ(s.number(s.sub(qzListId(itemAt(s, s.sub(other, {"test"}), 1)), {"TEST_ANSWER"}), "WALDSTAT"),
            s.number(s.sub(qzListId(itemAt(s, test, 1)), {"TEST_ANSWER"}), "WALDSTAT"));

  // The likelihood-ratio and score refits come after the fit: the fit
  // statistics of both lists are those of the printed table and of R
  // (test/e2e/data/make_fitstats_store_reference.R), not of a refit.
  std::map<std::string, double> ref;
  {
    std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/fitstats_store_reference.txt");
    std::string n;
    double v;
    while (in >> n >> v) ref[n] = v;
  }
  ASSERT_EQ(ref.size(), 7u);
  const e2e::Table rs = e2e::table(json, "ResidSummary", "OLS");
  ASSERT_EQ(rs.rows.size(), 1u);
  const std::tuple<const char*, const char*, const char*> stats[] = {
      {"SSE", "SS", "SSE"}, {"MSE", "MS", "MSE"}, {"RMSE", "RMSE", "RMSE"}, {"RSQUARE", "RSquare", "RSQUARE"},
      {"ARSQUARE", "AdjRSq", "ARSQUARE"}};
  for (HostList* eq : {s.sub(list, {"RESE", "CONSUMP"}), s.sub(other, {"RESE", "CONSUMP"})}) {
    ASSERT_NE(eq, nullptr);
    for (const auto& [item, column, key] : stats) {
      EXPECT_TRUE(sameNumber(s.number(eq, item), rs.rows[0].num.at(column))) << item;
      EXPECT_NEAR(s.number(eq, item), ref.at(key), 1e-11 * ref.at(key)) << item;
    }
    EXPECT_EQ(s.number(eq, "DFE"), ref.at("DFE"));
  }
  s.close(&ci);
}

// An "estimate" item that is not a list cannot take its answer: the run
// fails after the fit and says why.
TEST(EmbeddedFit, AnEstimateItemThatIsNoListFailsTheRun) {
  Session s;
  minihost::EmbeddedSession host(s.cfg);
  CompilerInstance ci{};
  ASSERT_EQ(s.create(&ci), 0);
  ASSERT_TRUE(host.submit(&ci, std::string(kKlein) + "   estimate 'sum' a1 + a2;\n")) << s.log();
  const uint32_t list = s.request();
  HostList* items = nullptr;
  const uint32_t id = qzListCreate(&items, s.space, 'T');
  qzListAddDouble(items, 1, -1, "first", 5);
  qzListAddList(qzListFromId(list, s.space), id, -1, "estimate", 8);
  EXPECT_EQ(s.run(&ci, list), 1);
  EXPECT_NE(s.sub(list, {"RESE", "CONSUMP"}), nullptr);
  EXPECT_EQ(qzListCount(items), 1);
  EXPECT_NE(s.log().find("holds a value of another kind"), std::string::npos) << s.log();
  // The rest of the results is written all the same.
  EXPECT_EQ(s.texts(s.sub(list, {"fiteqs"})), (std::vector<std::string>{"CONSUMP"}));
  EXPECT_EQ(s.numbers(s.sub(list, {"Estimates", "ParmCov"})).size(), 10u);
  s.close(&ci);
}

}  // namespace

namespace {

// The statistics reader takes back what a FIT through the interface wrote,
// with the residual names of a "RESID" list; an item it needs that the
// list lacks is said and read as missing.
TEST(EmbeddedFit, StatisticsReaderTakesBackWhatTheFitWrote) {
  Session s;
  minihost::EmbeddedSession host(s.cfg);
  CompilerInstance ci{};
  ASSERT_EQ(s.create(&ci), 0);
  ASSERT_TRUE(host.submit(&ci, kKlein)) << s.log();
  const uint32_t list = s.request();
  ASSERT_EQ(s.run(&ci, list), 0) << s.log();
  HostList* root = qzListFromId(list, s.space);
  HostList* resid = nullptr;
  const uint32_t residId = qzListCreate(&resid, s.space, 'T');
  qzListAddText(resid, "RESID.CONSUMP", 13, -1, nullptr, 0);
  qzListAddArray(root, residId, "RESID", 5);

  EmbedStatsRead got{};
  ASSERT_EQ(modembed_readstats(root, ci.run, s.space, &got), 0) << s.log();
  ASSERT_EQ(got.residuals.count, 1);
  EXPECT_EQ(std::string(got.residuals.items[0]->name), "RESID.CONSUMP");
  EXPECT_NE(got.residuals.items[0]->result, nullptr);
  ASSERT_NE(got.first, nullptr);
  EXPECT_EQ(got.first->next, nullptr);
  ASSERT_NE(got.first->equation, nullptr);
  EXPECT_EQ(std::string(got.first->equation->name), "CONSUMP");
  HostList* eq = s.sub(list, {"RESE", "CONSUMP"});
  const std::pair<const char*, double> items[] = {
      {"DF", got.first->df},     {"DFE", got.first->dfe},         {"SSE", got.first->sse},
      {"MSE", got.first->mse},   {"RMSE", got.first->rmse},       {"RSQUARE", got.first->rsquare},
      {"ARSQUARE", got.first->arsquare}};
  for (const auto& [name, value] : items) EXPECT_EQ(value, s.number(eq, name)) << name;
  EXPECT_GT(got.first->sse, 0.0);
  EXPECT_TRUE(ismissing(got.first->durbin));

  // Without its SSE the equation's record has a missing one, and the
  // reader says what it lacked.
  qzListRemove(eq, qzListFind(eq, "SSE", 3, 0, 1));
  EmbedStatsRead short_{};
  EXPECT_EQ(modembed_readstats(root, ci.run, s.space, &short_), kListNotFound);
  ASSERT_NE(short_.first, nullptr);
  EXPECT_TRUE(ismissing(short_.first->sse));
  EXPECT_EQ(short_.first->dfe, got.first->dfe);
  EXPECT_NE(s.log().find("no item of the name"), std::string::npos) << s.log();
  s.close(&ci);
}

}  // namespace

// A submission without a PARMS statement: as in a FIT step of the command,
// the symbols the program never assigns and the data do not hold are the
// parameters.
TEST(EmbeddedFit, UndeclaredSymbolsAreTheParametersOfAFit) {
  Session s;
  s.member("three", "x,y\n1,3.1\n2,4.9\n3,7.2\n");
  minihost::EmbeddedSession host(s.cfg);
  CompilerInstance ci{};
  ASSERT_EQ(s.create(&ci), 0);
  ASSERT_TRUE(host.submit(&ci, "model data=t.three;\n y = a + b*x;\n")) << s.log();
  const uint32_t list = s.request();
  ASSERT_EQ(s.run(&ci, list), 0) << s.log();
  EXPECT_EQ(s.texts(s.sub(list, {"Estimates", "parm"})), (std::vector<std::string>{"A", "B"}));
  // Least squares through (1, 3.1), (2, 4.9), (3, 7.2): slope 2.05, intercept 0.9667.
  SymbolRecord* b = qzSymFind("B", 1, ci.program);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->value, nullptr);
  EXPECT_NEAR(*b->value, 2.05, 1e-9);
  s.close(&ci);
}
