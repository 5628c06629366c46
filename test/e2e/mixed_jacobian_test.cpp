// SOLVE (NEWTON) of a small model whose equations mix linear terms with a
// nonlinear one, through the command with LISTDER: the Jacobian's entries
// that are numbers (a linear term's coefficient, the -1 of each residual by
// its own variable) are listed as those numbers, the others as the
// statements that compute them, each entry once; and the solution matches
// SciPy's root finder on the same system (data/mixed_jacobian_reference.csv,
// made by data/make_mixed_jacobian_reference.py).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

const std::string kData = std::string(TVX_SOURCE_DIR) + "/test/e2e/data/";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(MixedJacobianSolve, ListsEachEntryOnceAndMatchesTheRootFinder) {
  const e2e::Csv ref = e2e::readCsv(kData + "mixed_jacobian_reference.csv");
  ASSERT_EQ(ref.rows.size(), 2u);
  const std::string lib = e2e::tempLib({{"x", "x,y1,y2,y3\n0.5,1,2,3\n1,1,2,3\n"}});
  const std::string work = e2e::tempLib({});
  const std::string program =
      "model data=d.x;\n"
      " y1 = 1 + 0.5*y2 - 0.25*y3 + 0.01*y2*y3 + x;\n"
      " y2 = 2 + 0.3*y1 + 0.1*log(y3) + x;\n"
      " y3 = 0.2*y1 - 0.1*y2 + 3 + x;\n"
      " solve y1-y3 / newton listder converge=1e-13 noprint out=work.s;\n"
      "run;\nquit;\n";
  const e2e::Result r = e2e::run(program, "", "--lib d=" + lib + " --work " + work);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(e2e::lines(r.out, "ERROR").empty()) << r.out;
  const size_t at = r.out.find("Derivatives of the equations by the solve variables\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string listing = r.out.substr(at, r.out.find("\n\n", at) - at);
  // Numbers: listed with their values.
  for (const char* number : {"@RESID.Y1/@Y1 = -1\n", "@RESID.Y2/@Y1 = 0.3\n", "@RESID.Y2/@Y2 = -1\n",
                             "@RESID.Y3/@Y1 = 0.2\n", "@RESID.Y3/@Y2 = -0.1\n", "@RESID.Y3/@Y3 = -1\n"})
    EXPECT_EQ(count(listing, number), 1u) << number << listing;
  // Computed: assigned from the prediction's derivatives, which the code computes.
  for (const char* computed : {"@RESID.Y1/@Y2 = @PRED.Y1/@Y2\n", "@RESID.Y1/@Y3 = @PRED.Y1/@Y3\n",
                               "@RESID.Y2/@Y3 = @PRED.Y2/@Y3\n", "@PRED.Y1/@Y2 = (0.5 + (0.01 * Y3))\n"})
    EXPECT_EQ(count(listing, computed), 1u) << computed << listing;
  // Every entry of the Jacobian named once, as a number or a statement.
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      const std::string entry = "@RESID.Y" + std::to_string(i) + "/@Y" + std::to_string(j) + " = ";
      EXPECT_EQ(count(listing, entry), 1u) << entry << listing;
    }
  const e2e::Csv out = e2e::readCsv(work + "/S.csv");
  ASSERT_EQ(out.rows.size(), ref.rows.size());
  for (size_t t = 0; t < ref.rows.size(); ++t)
    for (const char* y : {"y1", "y2", "y3"}) {
      std::string upper = y;
      upper[0] = 'Y';
      EXPECT_NEAR(out.num(t, upper), ref.num(t, y), 1e-12 * std::fabs(ref.num(t, y))) << "row " << t + 1 << " " << y;
    }
}
