// SOLVE through the command when a solve variable has no equation of its
// own: an equation in general form that involves another solve variable
// completes the system (test/e2e/data/make_solve_general_form_reference.py).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <string>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

TEST(SolveGeneralForm, AnEquationInvolvingASolveVariableCompletesTheSystem) {
  std::map<double, std::pair<double, double>> ref;
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/solve_general_form_reference.txt");
  double x = 0, y1 = 0, a = 0;
  while (in >> x >> y1 >> a) ref[x] = {y1, a};
  ASSERT_EQ(ref.size(), 3u);
  const std::string lib = e2e::tempLib({{"gs", "x,y1,a\n1,1,1\n2,2,2\n4,0,0\n"}});
  const std::string eq = " eq.z = a + y1 - 3*x;\n", own = " y1 = 1 + 0.5*a;\n";
  for (const std::string& order : {eq + own, own + eq}) {
    const std::string outLib = e2e::tempLib({});
    const e2e::Result r = e2e::run("model data=d.gs;\n" + order + " solve y1 a / out=o.sim;\nrun;\n", "",
                                   "--lib d=" + lib + " --lib o=" + outLib);
    ASSERT_EQ(r.status, 0) << order << r.out;
    const e2e::Csv c = e2e::readCsv(outLib + "/SIM.csv");
    ASSERT_EQ(c.rows.size(), 3u) << order << r.out;
    for (size_t k = 0; k < c.rows.size(); ++k) {
      const auto& [wantY1, wantA] = ref.at(c.num(k, "X"));
      EXPECT_NEAR(c.num(k, "Y1"), wantY1, 1e-9) << order << " row " << k;
      EXPECT_NEAR(c.num(k, "A"), wantA, 1e-9) << order << " row " << k;
    }
  }
}

TEST(SolveGeneralForm, WithoutAnyFurtherEquationTheSystemIsRefused) {
  // No general-form equation involves a: still one equation short.
  const std::string lib = e2e::tempLib({{"gs", "x,y1,a\n1,1,1\n"}});
  const e2e::Result r = e2e::run("model data=d.gs;\n y1 = 1 + 0.5*a;\n eq.z = x - 3;\n solve y1 a;\nrun;\n", "",
                                 "--lib d=" + lib);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("The system has 1 equations for 2 solve variables"), std::string::npos) << r.out;
}

}  // namespace
