// An equation that the task names but whose residual depends on no
// estimated parameter leaves the fit at set-up: its row of the derivative
// pattern goes and the rows after it move down. Wherever it stands in the
// list, the fit of the other equations is the fit without it, and the log
// says it was left out.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

// The same three equations of Klein's data; PARMS= leaves INVEST's
// parameters out of the estimation.
std::string program(const std::string& equations, const std::string& options) {
  return "model data=data.klein;\n parms a0 a1 b0 1 b1 2 c0 c1;\n"
         " consump = a0 + a1*corpProf;\n invest = b0 + b1*capitalLag;\n privWage = c0 + c1*trend;\n"
         " fit " + equations + " " + options + ";\nrun;\nquit;\n";
}

}  // namespace

TEST(DroppedEquation, TheOtherEquationsFitAsWithoutIt) {
  const char* const orders[] = {"invest consump privWage", "consump invest privWage", "consump privWage invest"};
  for (const char* method : {"ols", "sur"}) {
    const std::string upper = method == std::string("ols") ? "OLS" : "SUR";
    const e2e::Result alone = e2e::runJson(program("consump privWage", std::string("/ ") + method));
    const e2e::Table want = e2e::table(alone.json, "ParameterEstimates", upper);
    ASSERT_TRUE(want.found) << alone.out;
    ASSERT_EQ(want.rows.size(), 4u);
    for (const char* order : orders) {
      SCOPED_TRACE(std::string(method) + ": " + order);
      const e2e::Result r = e2e::runJson(program(order, std::string("parms=(a0 a1 c0 c1) / ") + method));
      const auto warnings = e2e::lines(r.out, "WARNING:");
      ASSERT_EQ(warnings.size(), 1u) << r.out;
      EXPECT_NE(warnings[0].find("The equation INVEST depends on no parameter to estimate; it is not estimated."),
                std::string::npos)
          << warnings[0];
      EXPECT_NE(r.out.find("NOTE: 1 equations that depend on no parameter are not estimated."), std::string::npos)
          << r.out;
      EXPECT_EQ(r.status, 1) << "a warning, no error";
      const e2e::Table got = e2e::table(r.json, "ParameterEstimates", upper);
      ASSERT_TRUE(got.found) << r.out;
      ASSERT_EQ(got.rows.size(), want.rows.size());
      for (size_t i = 0; i < want.rows.size(); ++i) {
        EXPECT_EQ(got.rows[i].text.at("Parameter"), want.rows[i].text.at("Parameter"));
        for (const char* column : {"Estimate", "StdErr"}) {
          const double w = want.rows[i].num.at(column);
          EXPECT_NEAR(got.rows[i].num.at(column), w, 1e-10 * std::fabs(w)) << want.rows[i].text.at("Parameter");
        }
      }
    }
  }
}
