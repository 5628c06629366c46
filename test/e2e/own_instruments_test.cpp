// An equation's own instrument list holds no intercept: its 2SLS fit is
// the common list's without the intercept, and a variable of ones named in
// the list adds it (the common list's fit).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

std::map<std::string, e2e::Estimate> fit(const std::string& instruments, const std::string& options = "") {
  const e2e::Result r = e2e::runJson(
      "model data=data.klein;\n parms b0-b3;\n one = 1;\n invest = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n"
      " instruments " +
      instruments + options + ";\n fit invest / 2sls;\nrun;\nquit;\n");
  EXPECT_EQ(r.status, 0) << r.out;
  return e2e::estimates(r.json, "2SLS");
}

TEST(OwnInstruments, TheInterceptIsAnInstrumentOnlyWhenTheListNamesIt) {
  const std::string z = "corpProfLag capitalLag gnpLag govExp taxes";
  const auto own = fit("(invest, " + z + ")");
  const auto ownWithOne = fit("(invest, one " + z + ")");
  const auto common = fit(z);
  const auto commonNoInt = fit(z, " / noint");
  ASSERT_EQ(own.size(), 4u);
  for (const char* p : {"B0", "B1", "B2", "B3"}) {
    EXPECT_NEAR(own.at(p).est, commonNoInt.at(p).est, 1e-9 * std::fabs(commonNoInt.at(p).est)) << p;
    EXPECT_NEAR(ownWithOne.at(p).est, common.at(p).est, 1e-9 * std::fabs(common.at(p).est)) << p;
  }
  EXPECT_GT(std::fabs(own.at("B1").est - common.at("B1").est), 0.1);
}

}  // namespace
