// Instruments given only as lists of single equations, through the
// command: each equation is fitted on its own list (which holds only what
// it names), an equation without a list of its own on the common list (the
// intercept and the instruments of the lists), against AER's ivreg
// equation by equation (ownlists_reference.txt and the R script that made
// it).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

struct Ref {
  double est, se;
};

// case -> parameter -> estimate and standard error.
std::map<std::string, std::map<std::string, Ref>> reference() {
  std::map<std::string, std::map<std::string, Ref>> m;
  std::istringstream in(e2e::readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/ownlists_reference.txt"));
  std::string kase, eq, parm;
  double est, se;
  while (in >> kase >> eq >> parm >> est >> se) m[kase][parm] = {est, se};
  return m;
}

const char kRefused[] = "An instrumental method is requested, but there are no instruments.";

}  // namespace

TEST(InstrumentLists, ListsOfSingleEquationsOnlyAreTheInstruments) {
  const auto ref = reference();
  ASSERT_EQ(ref.size(), 2u);
  const std::string grunfeld =
      "model data=data.grunfeld;\n   parms a0 a1 a2 b0 b1;\n   lv = log(value);\n   lc = log(capital);\n"
      "   inv = a0 + a1*value + a2*capital;\n   value = b0 + b1*capital;\n"
      "   instruments (inv, lv lc capital) (value, capital lc);\n";
  const std::string klein =
      "model data=data.klein;\n   parms a0-a3 b0-b3;\n"
      "   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
      "   invest = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n"
      "   instruments (consump, corpProfLag capitalLag gnpLag govExp);\n";
  const struct {
    const char* what;
    std::string program;
    const char* kase;
    std::vector<std::string> parms;
    const char* common;  // the equation noted as taking the common list, if any
  } cases[] = {
      {"a list for each equation", grunfeld + "   fit inv value / 2sls;\nrun;\nquit;\n", "grunfeld",
       {"A0", "A1", "A2", "B0", "B1"}, nullptr},
      {"one equation's list", klein + "   fit consump / 2sls;\nrun;\nquit;\n", "klein", {"A0", "A1", "A2", "A3"},
       nullptr},
      {"one equation's list, no method named", klein + "   fit consump;\nrun;\nquit;\n", "klein",
       {"A0", "A1", "A2", "A3"}, nullptr},
      {"an equation without a list", klein + "   fit consump invest / 2sls;\nrun;\nquit;\n", "klein",
       {"A0", "A1", "A2", "A3", "B0", "B1", "B2", "B3"}, "INVEST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::Result r = e2e::runJson(c.program);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find(kRefused), std::string::npos) << r.out;
    EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
    const auto est = e2e::estimates(r.json, "2SLS");
    ASSERT_EQ(est.size(), c.parms.size()) << r.out;
    for (const std::string& p : c.parms) {
      const Ref& want = ref.at(c.kase).at(p);
      EXPECT_NEAR(est.at(p).est, want.est, 1e-9 * std::fabs(want.est) + 1e-12) << p;
      EXPECT_NEAR(est.at(p).se, want.se, 1e-8 * want.se) << p;
    }
    if (c.common) {
      EXPECT_EQ(e2e::lines(r.out, std::string("NOTE: The equation ") + c.common + " uses the common instruments.").size(),
                1u)
          << r.out;
    }
  }
}

// The Equations tree shows under Instruments each equation with the list
// it uses: its own, or the common one (the intercept last, after the
// instruments of the lists).
TEST(InstrumentLists, TheTreeShowsTheListOfEachEquation) {
  const e2e::Result r = e2e::runJson(
      "model data=data.klein;\n   parms a0-a3 b0-b3;\n"
      "   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
      "   invest = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n"
      "   instruments (consump, corpProfLag capitalLag gnpLag govExp);\n"
      "   fit consump invest / 2sls;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> rows;
  bool in = false;
  const auto doc = e2e::Json::parse(r.json, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  for (const auto& o : doc["objects"])
    if (o.value("path", "") == "kym.model.Equations")
      for (const auto& row : o["rows"]) {
        const int level = row["level"].get<int>();
        const std::string text = row["text"].get<std::string>();
        if (level == 2) in = text == "Instruments";
        else if (in && level == 3) rows.push_back(text);
      }
  const std::vector<std::string> want = {"CONSUMP ->", "CORPPROFLAG", "CAPITALLAG", "GNPLAG", "GOVEXP",
                                         "INVEST ->",  "CORPPROFLAG", "CAPITALLAG", "GNPLAG", "GOVEXP", "1"};
  EXPECT_EQ(rows, want) << r.out;
}

// Without any list at all the instrumental method is still refused.
TEST(InstrumentLists, NoListAtAllIsRefused) {
  const e2e::Result r = e2e::run(
      "model data=data.klein;\n   parms a0-a3;\n   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
      "   fit consump / 2sls;\nrun;\nquit;\n");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_EQ(e2e::lines(r.out, std::string("ERROR: ") + kRefused).size(), 1u) << r.out;
}
