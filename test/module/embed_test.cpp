// The embedded fitting interface, driven as an embedding module drives it:
// a compiler instance created through slot 30, a submission read into it by
// the stand-in host, run through slot 33, reset through slot 31 and closed
// through slot 32. A FIT through the interface must give what the same fit
// prints through the command: the residual summary and the covariance of
// the estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/compiler.h"
#include "host/missing.h"
#include "minihost/embedded.h"
#include "minihost/minihost.h"
#include "tarvelix/entry/modembed.h"
#include "tarvelix/entry/modentry.h"
#include "tarvelix/frame/hostlink.h"
#include "tarvelix/frame/runctx.h"
#include "test/e2e/json_tables.h"

namespace {

namespace fs = std::filesystem;

// One session of the stand-in host with the module registered; the log is
// kept.
class Session {
 public:
  Session() {
    dir_ = fs::temp_directory_path() / ("tvx_embed_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "lib");
    log_ = std::tmpfile();
    listing_ = std::tmpfile();
    oldLog_ = minihost::config().log;
    oldListing_ = minihost::config().listing;
    minihost::config().log = log_;
    minihost::config().listing = listing_;
    minihost::resetCounters();
    static char arg[] = "t";
    zur_main(minihost::context(), arg);
    EXPECT_EQ(modentry_register(), 0);
    mod.vector = const_cast<ModuleVector*>(modentry_vector());
    cfg.work = (dir_ / "work").string();
    cfg.libs.push_back({"d", TVX_DATA_DIR});
    cfg.libs.push_back({"t", (dir_ / "lib").string()});
  }
  ~Session() {
    minihost::config().log = oldLog_;
    minihost::config().listing = oldListing_;
    std::fclose(log_);
    std::fclose(listing_);
    modentry_deregister();
    modentry_sethost(nullptr, nullptr);
    fs::remove_all(dir_);
  }
  void member(const std::string& name, const std::string& csv) { std::ofstream(dir_ / "lib" / (name + ".csv")) << csv; }
  std::string log() {
    std::fflush(log_);
    std::rewind(log_);
    std::string s;
    char buf[512];
    while (std::fgets(buf, sizeof buf, log_)) s += buf;
    return s;
  }
  // The program through the command's own path; the output objects as JSON.
  std::string command(const std::string& program) {
    const fs::path file = dir_ / "p.tvx";
    const fs::path json = dir_ / "out.json";
    std::ofstream(file) << program;
    minihost::SessionConfig c = cfg;
    c.json = json.string();
    status = minihost::runPrograms(mod, c, {file.string()});
    std::ifstream in(json);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  template <class Fn>
  Fn slot(int k) {
    return reinterpret_cast<Fn>(mod.vector->slot[k]);
  }
  int32_t create(CompilerInstance* ci) { return slot<SlotEmbedCreate>(kSlotEmbedCreate)(ci); }
  int32_t run(CompilerInstance* ci, int32_t flags = kEmbedRunFit) {
    int32_t rc = -1;
    if (minihost::callSlot([&] { rc = slot<SlotEmbedRun>(kSlotEmbedRun)(0, nullptr, ci, nullptr, flags); }) != 0)
      return -2;
    return rc;
  }
  int32_t reset(CompilerInstance* ci) { return slot<SlotEmbedReset>(kSlotEmbedReset)(ci); }
  void close(CompilerInstance* ci) { slot<SlotEmbedClose>(kSlotEmbedClose)(ci); }

  minihost::LoadedModule mod;
  minihost::SessionConfig cfg;
  int status = 0;

 private:
  fs::path dir_;
  std::FILE* log_ = nullptr;
  std::FILE* listing_ = nullptr;
  std::FILE* oldLog_ = nullptr;
  std::FILE* oldListing_ = nullptr;
};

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
  nlohmann::json covb;
  const nlohmann::json doc = nlohmann::json::parse(json);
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
  ASSERT_EQ(s.run(&ci), 0) << s.log();
  const EmbedFitResults* r = modembed_lastresults(&ci);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->fiteqs, (std::vector<std::string>{"CONSUMP"}));
  EXPECT_EQ(r->parm, (std::vector<std::string>{"A0", "A1", "A2", "A3"}));
  ASSERT_EQ(r->rese.size(), 1u);
  const EmbedEqStats& e = r->rese[0];
  const e2e::TableRow& row = rs.rows[0];
  EXPECT_TRUE(sameNumber(e.df, row.num.at("ModelDF")));
  EXPECT_TRUE(sameNumber(e.dfe, row.num.at("ErrorDF")));
  EXPECT_TRUE(sameNumber(e.sse, row.num.at("SS")));
  EXPECT_TRUE(sameNumber(e.mse, row.num.at("MS")));
  EXPECT_TRUE(sameNumber(e.rmse, row.num.at("RMSE")));
  EXPECT_TRUE(sameNumber(e.rsquare, row.num.at("RSquare")));
  EXPECT_TRUE(sameNumber(e.arsquare, row.num.at("AdjRSq")));
  ASSERT_EQ(r->parmcov.size(), 10u);
  for (size_t i = 0, k = 0; i < 4; ++i)
    for (size_t j = 0; j <= i; ++j, ++k)
      EXPECT_TRUE(sameNumber(r->parmcov[k], covb[i][j].get<double>())) << i << ' ' << j;
  // One equation fitted by OLS has no cross-equation matrix of its own
  // order beyond 1: whatever is written has the order of the fit's matrix.
  EXPECT_EQ(r->smatrix.size(), (size_t)r->sOrder * (r->sOrder + 1) / 2);

  // A reset without an error keeps the run; the next submission runs.
  RunContext* const before = ci.run;
  ASSERT_EQ(s.reset(&ci), 0);
  EXPECT_EQ(ci.run, before);
  EXPECT_EQ(modembed_lastresults(&ci), nullptr);
  ASSERT_TRUE(host.submit(&ci, kKlein)) << s.log();
  ASSERT_EQ(s.run(&ci), 0) << s.log();
  ASSERT_NE(modembed_lastresults(&ci), nullptr);
  EXPECT_TRUE(sameNumber(modembed_lastresults(&ci)->rese[0].sse, row.num.at("SS")));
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
  ASSERT_TRUE(host.submit(&ci, "model data=t.two;\n parms a b;\n y = a + b*x;\n")) << s.log();
  ASSERT_EQ(s.run(&ci), 0) << s.log();
  const EmbedFitResults* r = modembed_lastresults(&ci);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->rese.size(), 1u);
  EXPECT_EQ(r->rese[0].dfe, 0.0);
  for (double v : {r->rese[0].mse, r->rese[0].rmse, r->rese[0].rsquare, r->rese[0].arsquare}) EXPECT_TRUE(ismissing(v));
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
  EXPECT_EQ(s.run(&ci), 1);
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
  EXPECT_EQ(s.run(&ci), 0) << s.log();
  s.close(&ci);
}

}  // namespace
