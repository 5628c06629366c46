// The estimation methods through the command: Klein's model I by OLS,
// 2SLS, SUR, 3SLS and iterated forms against published and independently
// computed values, nonlinear least squares on NIST reference problems, the
// method sequence, the heteroscedasticity-consistent covariances, the
// START= grid and the convergence report.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

using Est = e2e::Estimate;
using Block = std::map<std::string, Est>;
using e2e::estimates;

using e2e::readFile;

// Reference lines "case parameter estimate stderr" of the fixture.
std::map<std::string, Block> reference() {
  // A pair that appears twice in the fixture keeps its last line, because the assignment replaces
  // the earlier entry. Reading stops at the first token that does not fit the four-field pattern,
  // so the fixture can hold nothing but such lines, and a comment inside it would cut off what
  // follows.
  std::map<std::string, Block> m;
  std::istringstream in(readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/fit_reference.txt"));
  std::string c, p;
  double e, s;
  while (in >> c >> p >> e >> s) m[c][p] = {e, s};
  return m;
}

using e2e::kleinWith;

using e2e::tempLib;

// The tolerance is relative: for a wanted 16.23660027 and rel 1e-8 the result may differ by about
// 1.6e-7, while a wanted value of 0 would demand exact equality. The flag stdErr selects which
// half of the estimate is compared. Only the names in want are looked up, so extra parameters in
// got pass unnoticed and callers check the count themselves.
void expectClose(const Block& got, const std::vector<std::pair<std::string, double>>& want, double rel,
                 bool stdErr, const std::string& what) {
  for (const auto& [name, v] : want) {
    auto it = got.find(name);
    // ASSERT leaves this helper, not the calling test. The caller goes on with its next comparison
    // after a name is not found.
    ASSERT_NE(it, got.end()) << what << " " << name;
    const double g = stdErr ? it->second.se : it->second.est;
    EXPECT_NEAR(g, v, rel * std::fabs(v)) << what << " " << name << (stdErr ? " std err" : " estimate");
  }
}

}  // namespace

TEST(FitMethods, KleinOls2slsAnd3slsMatchThePublishedValues) {
  // The program text is empty here because the program comes from the example file given as the
  // second argument. Changing that example changes what this test measures.
  const e2e::Result r = e2e::runJson("", std::string(TVX_SOURCE_DIR) + "/examples/klein/fit3sls.tvx");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  // One run yields the three methods. The block for a method is picked by its name, so the
  // comparisons below do not depend on the order of the tables.
  const Block ols = estimates(r.json, "OLS"), tsls = estimates(r.json, "2SLS"), three = estimates(r.json, "3SLS");
  // Eight significant digits.
  const double rel = 1e-8;
  expectClose(ols, {{"A0", 16.23660027}, {"A1", 0.1929343813}, {"A2", 0.08988489781}, {"A3", 0.7962187497}}, rel,
              false, "OLS");
  // The same parameter names serve twice, first for the estimates and here for the standard
  // errors; the flag after rel tells the two calls apart.
  expectClose(ols, {{"A0", 1.30269827}, {"A1", 0.09121016825}, {"A2", 0.09064793768}, {"A3", 0.03994391981}}, rel,
              true, "OLS");
  expectClose(tsls, {{"A0", 16.55475577}, {"A1", 0.0173022118}, {"A2", 0.2162340405}, {"A3", 0.8101826976},
                     {"B0", 20.27820894}, {"B1", 0.1502218239}, {"B2", 0.6159435773}, {"B3", -0.1577876365}},
              rel, false, "2SLS");
  expectClose(tsls, {{"A0", 1.467978697}, {"A1", 0.1312045842}, {"A2", 0.1192216768}, {"A3", 0.0447350565}}, rel,
              true, "2SLS");
  // The three equations are estimated jointly here, so the C parameters are compared as well: a
  // wrong cross-equation weight would move coefficients in more than one equation.
  expectClose(three, {{"A0", 16.44079006}, {"A1", 0.1248904748}, {"A2", 0.1631440928}, {"A3", 0.7900809364},
                      {"B0", 28.17784687}, {"B1", -0.01307918242}, {"B2", 0.7557239621}, {"B3", -0.1948482493},
                      {"C0", 1.797217728}, {"C1", 0.4004918798}, {"C2", 0.181291015}, {"C3", 0.1496741151}},
              rel, false, "3SLS");
  // Each method reports its convergence.
  for (const char* m : {"OLS", "2SLS", "3SLS"})
    EXPECT_NE(r.out.find(std::string("NOTE: At ") + m + " Iteration 1 CONVERGE criteria met."), std::string::npos)
        << m << r.out;
}

// The iterated single-equation methods: each equation's estimates do not
// depend on S, so ITOLS gives the OLS and IT2SLS the 2SLS estimates, and
// the S they end with is the residual covariance of those estimates.
TEST(FitMethods, IteratedSingleEquationMethodsMatchAnIndependentFit) {
  const auto ref = reference();
  // refCase names the fixture block with the estimates and standard errors, sCase the block with
  // the residual covariance, whose entries are keyed by position instead of by parameter.
  struct Case {
    const char* options;
    const char* method;
    const char* refCase;
    const char* sCase;
  } cases[] = {
      {"itols covs", "ITOLS", "OLS", "SOLS"},
      {"it2sls covs", "IT2SLS", "2SLS", "S2SLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const e2e::Result r = e2e::runJson(kleinWith(c.options));
    EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
    // A single convergence note under the iterated method's own name is expected; the iteration
    // number in it is left open.
    EXPECT_EQ(e2e::lines(r.out, std::string("NOTE: At ") + c.method + " Iteration").size(), 1u) << r.out;
    const Block got = estimates(r.json, c.method);
    // Twelve is four parameters in each of three equations. The count is asserted before the
    // values because expectClose looks only at the names it is given.
    ASSERT_EQ(got.size(), 12u) << r.out;
    // The fixture block is split into two lists of name and value, since expectClose compares one
    // quantity at a time.
    std::vector<std::pair<std::string, double>> e, s;
    for (const auto& [n, v] : ref.at(c.refCase)) {
      e.push_back({n, v.est});
      s.push_back({n, v.se});
    }
    expectClose(got, e, 1e-8, false, c.method);
    expectClose(got, s, 1e-8, true, c.method);
    // The residual covariance the method ends with.
    std::vector<std::vector<double>> cov;
    // The matrix is found by object name and by the method in its title. The blanks around the
    // method matter: a search for \"OLS\" alone would also match \"ITOLS\", and \"2SLS\" would
    // match \"IT2SLS\".
    const e2e::Json doc = e2e::Json::parse(r.json);
    for (const auto& o : doc["objects"])
      if (o["name"] == "CovResiduals" && o["title"].get<std::string>().find(std::string(" ") + c.method + " ") !=
                                             std::string::npos)
        cov = o["values"].get<std::vector<std::vector<double>>>();
    // If no title matched, cov is still empty and the test ends here, before the loops index into
    // it.
    ASSERT_EQ(cov.size(), 3u) << r.json;
    const Block& want = ref.at(c.sCase);
    ASSERT_EQ(want.size(), 9u);
    for (size_t i = 0; i < 3; ++i)
      for (size_t j = 0; j < 3; ++j) {
        // The fixture counts rows and columns from 1 and joins them with an underscore, so i = 0,
        // j = 2 reads the entry \"1_3\". The number sits in the estimate field; the standard error
        // field of these lines is not used.
        const double w = want.at(std::to_string(i + 1) + "_" + std::to_string(j + 1)).est;
        ASSERT_EQ(cov[i].size(), 3u);
        EXPECT_NEAR(cov[i][j], w, 1e-8 * std::fabs(w)) << c.method << " S " << i << "," << j;
      }
  }
}

// Unlike the single-equation methods, these weight the equations by S, so the iterated forms
// change the estimates themselves and the accuracy reached depends on when the iteration over S
// stops. That is why the tolerance is part of the case.
TEST(FitMethods, SystemMethodsMatchAnIndependentFit) {
  const auto ref = reference();
  struct Case {
    const char* options;
    const char* method;
    const char* refCase;
    double rel;
  } cases[] = {
      {"sur", "SUR", "SUR", 1e-8},
      // Iterated to a tight S criterion; the reference iterated to 1e-12.
      {"itsur converge=1e-6", "ITSUR", "ITSUR", 1e-5},
      {"it3sls converge=1e-6", "IT3SLS", "IT3SLS", 1e-5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const e2e::Result r = e2e::runJson(kleinWith(c.options));
    EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
    const Block got = estimates(r.json, c.method);
    ASSERT_EQ(got.size(), 12u) << r.out;
    const Block& want = ref.at(c.refCase);
    std::vector<std::pair<std::string, double>> e, s;
    for (const auto& [n, v] : want) {
      e.push_back({n, v.est});
      s.push_back({n, v.se});
    }
    expectClose(got, e, c.rel, false, c.method);
    // Standard errors get ten times the tolerance of the estimates: 1e-7 for SUR and 1e-4 for the
    // two iterated methods.
    expectClose(got, s, c.rel * 10, true, c.method);
  }
}

TEST(FitMethods, EquationsWithInstrumentsOfTheirOwnMatchAnIndependentFit) {
  const auto ref = reference();
  // Consumption takes the common list; investment and wages lists of
  // their own, which hold only what they name.
  std::string program = kleinWith("2sls 3sls");
  // This text must match the generated Klein program character for character. The assertion on its
  // position catches a change there; without it, replace would throw on an invalid position.
  const std::string common = "instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;";
  const size_t at = program.find(common);
  ASSERT_NE(at, std::string::npos);
  // The semicolon moves from the end of the common list to the end of the last parenthesis, so the
  // two equation lists belong to the same INSTRUMENTS statement. Each begins with the name of its
  // equation, followed by a comma.
  program.replace(at, common.size(),
                  "instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag\n"
                  "      (invest, corpProfLag capitalLag gnpLag govExp taxes)\n"
                  "      (privWage, gnpLag trend govExp taxes govWage);");
  const e2e::Result r = e2e::runJson(program);
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  // The program writes the equation in lower case, but the note shows it in upper case, so the
  // expected text does too.
  EXPECT_NE(r.out.find("NOTE: The equation CONSUMP uses the common instruments."), std::string::npos) << r.out;
  // Both methods were requested in the one run above, so the loop merely picks different tables
  // out of the same output.
  for (const auto& [method, refCase] : {std::pair<std::string, std::string>{"2SLS", "OWN2SLS"}, {"3SLS", "OWN3SLS"}}) {
    SCOPED_TRACE(method);
    const Block got = estimates(r.json, method);
    ASSERT_EQ(got.size(), 12u) << r.out;
    std::vector<std::pair<std::string, double>> e, s;
    for (const auto& [n, v] : ref.at(refCase)) {
      e.push_back({n, v.est});
      s.push_back({n, v.se});
    }
    expectClose(got, e, 1e-7, false, method);
    expectClose(got, s, 1e-7, true, method);
  }
  // The heteroscedasticity-consistent covariance of an equation with its
  // own list (the 2SLS equations are fitted apart).
  std::string hc = program;
  // The 12 is the length of \"/ 2sls 3sls;\", including the slash, both blanks and the semicolon.
  // The edit is made on a copy that already holds the instrument lists, so this run differs from
  // the previous one in its FIT options alone.
  hc.replace(hc.find("/ 2sls 3sls;"), 12, "/ 2sls hccme=0;");
  const e2e::Result q = e2e::runJson(hc);
  const Block got = estimates(q.json, "2SLS");
  ASSERT_EQ(got.size(), 12u) << q.out;
  std::vector<std::pair<std::string, double>> e, s;
  for (const auto& [n, v] : ref.at("OWNHC0")) {
    e.push_back({n, v.est});
    s.push_back({n, v.se});
  }
  // The heteroscedasticity-consistent form changes the covariance and not the coefficients, so the
  // estimates are compared at the same tolerance as the standard errors.
  expectClose(got, e, 1e-7, false, "2SLS HC0");
  expectClose(got, s, 1e-7, true, "2SLS HC0");
}

TEST(FitMethods, TheSequenceRunsFirstStagesWithoutReportingThem) {
  // ran and printed differ where a method is needed only as a source for a later one. \"3sls\"
  // runs 2SLS first but prints 3SLS alone, while \"3sls 2sls ols\" prints the three of them in
  // running order, not in the order written. \"itsur\" leaves just its own convergence note.
  struct Case {
    const char* options;
    std::vector<std::string> ran;       // convergence notes, in order
    std::vector<std::string> printed;   // parameter tables
  } cases[] = {
      {"3sls", {"2SLS", "3SLS"}, {"3SLS"}},
      {"sur", {"OLS", "SUR"}, {"SUR"}},
      {"ols sur", {"OLS", "SUR"}, {"OLS", "SUR"}},
      {"3sls 2sls ols", {"OLS", "2SLS", "3SLS"}, {"OLS", "2SLS", "3SLS"}},
      {"sur 3sls", {"OLS", "2SLS", "SUR", "3SLS"}, {"SUR", "3SLS"}},
      {"itsur converge=1e-4", {"ITSUR"}, {"ITSUR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const e2e::Result r = e2e::runJson(kleinWith(c.options));
    std::vector<std::string> ran;
    // The prefix \"NOTE: At \" is nine characters long, so the method name starts at index 9 and
    // ends before the next blank. In \"NOTE: At 2SLS Iteration 1\" that blank is at index 13, and
    // the four characters between them give \"2SLS\".
    for (const std::string& l : e2e::lines(r.out, "NOTE: At ")) ran.push_back(l.substr(9, l.find(' ', 9) - 9));
    EXPECT_EQ(ran, c.ran) << r.out;
    // Comparing whole vectors checks order as well as presence: a table printed for an unrequested
    // first stage would add an element and fail.
    EXPECT_EQ(e2e::esttypes(r.json, "ParameterEstimates"), c.printed) << r.out;
    EXPECT_EQ(e2e::esttypes(r.json, "ResidSummary"), c.printed) << r.out;
  }
}

TEST(FitMethods, HeteroscedasticityConsistentCovariancesMatchTheSandwichForms) {
  const auto ref = reference();
  // The OLS rows name no method in their options and rely on OLS being what FIT uses by default;
  // the two instrumental rows name 2SLS explicitly.
  struct Case {
    const char* refCase;
    const char* method;
    std::string options;
  } cases[] = {
      {"HC0", "OLS", "hccme=0"},
      {"HC1", "OLS", "hccme=1"},
      {"HC2", "OLS", "hccme=2"},
      {"HC3", "OLS", "hccme=3"},
      // The instruments' cross-products are badly conditioned on these
      // data: a tight criterion lets the steps refine the solution.
      {"IVHC0", "2SLS", "2sls hccme=0 converge=1e-9"},
      {"IVHC1", "2SLS", "2sls hccme=1 converge=1e-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refCase);
    // The INSTRUMENTS statement is added for the 2SLS cases alone, so the least-squares cases run
    // on a model that has no instruments.
    const bool iv = std::string(c.method) == "2SLS";
    const e2e::Result r = e2e::runJson("model data=data.longley;\n parms a b c;\n employed = a + b*gnp + c*population;\n" +
                                   std::string(iv ? " instruments armedForces unemployed year;\n" : "") +
                                   " fit employed / " + c.options + ";\nrun;\n");
    const Block got = estimates(r.json, c.method);
    ASSERT_EQ(got.size(), 3u) << r.out;
    std::vector<std::pair<std::string, double>> e, s;
    for (const auto& [n, v] : ref.at(c.refCase)) {
      e.push_back({n, v.est});
      s.push_back({n, v.se});
    }
    expectClose(got, e, 1e-8, false, c.refCase);
    expectClose(got, s, 1e-8, true, c.refCase);
  }
}

TEST(FitMethods, HcOneWithoutSpareObservationsIsNotEstimable) {
  // Three observations and three parameters: n / (n - df) has no value, so
  // the covariance is reported as not estimable rather than divided by 0.
  // (The regressors are independent: with dependent ones a parameter would
  // take no degree of freedom and leave one spare.)
  const std::string dir = tempLib({{"three", "y,x1,x2\n1,2,3\n2,3,1\n4,1,4\n"}});
  // With the intercept, the regressor rows are (1,2,3), (1,3,1) and (1,1,4), whose determinant is
  // -1. The three parameters are therefore determined exactly, and the factor for HC1 would be 3 /
  // (3 - 3).
  const e2e::Result r = e2e::runJson("model data=t.three;\n parms a b c;\n y = a + b*x1 + c*x2;\n fit y / hccme=1;\nrun;\n",
                                 "", "--lib t=" + dir);
  EXPECT_NE(r.out.find("is not estimable: 3 observations do not exceed 3 model degrees of freedom"), std::string::npos)
      << r.out;
  const Block got = estimates(r.json, "OLS");
  ASSERT_EQ(got.size(), 3u) << r.out;
  // The refusal concerns the covariance alone: the estimates must still be numbers, and the
  // standard errors must be NaN, not zero or infinity.
  for (const auto& [n, v] : got) {
    EXPECT_FALSE(std::isnan(v.est)) << n;
    EXPECT_TRUE(std::isnan(v.se)) << n << " " << v.se;
  }
  // Without HCCME= the same fit has its usual (here undefined) covariance,
  // and HC0 needs no spare observation.
  const e2e::Result r0 = e2e::runJson("model data=t.three;\n parms a b c;\n y = a + b*x1 + c*x2;\n fit y / hccme=0;\nrun;\n",
                                  "", "--lib t=" + dir);
  // HC0 applies no n / (n - df) factor, so the same three observations must not produce the
  // message.
  EXPECT_EQ(r0.out.find("is not estimable"), std::string::npos) << r0.out;
}

TEST(FitMethods, RestrictionsAndBoundsHoldAndTakeTheirDegreesOfFreedom) {
  const auto ref = reference();
  // row is the name under which the constraint itself appears in the parameter table. The number
  // in it starts at 0 for the first constraint.
  struct Case {
    const char* statement;
    const char* refCase;
    std::vector<std::string> atBound;   // parameters held by an active bound: no standard error
    const char* row;                    // the constraint's row
  } cases[] = {
      // c = 1 - b: the restriction takes half a degree of freedom from each.
      {" restrict b + c = 1;\n", "RESTRICT", {}, "RESTRICT0"},
      // The bound is active at the solution and holds b at 0.1.
      {" bounds b >= 0.1;\n", "BOUNDS", {"B"}, "BOUND0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const e2e::Result r = e2e::runJson(std::string("model data=data.longley;\n parms a b c;\n") +
                                   " employed = a + b*gnp + c*population;\n" + c.statement + " fit employed;\nrun;\n");
    EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
    // This block is not const because the constraint's row is taken out once it has been checked,
    // leaving the three model parameters.
    Block got = estimates(r.json, "OLS");
    // The constraint in force follows the parameters with its multiplier.
    ASSERT_EQ(got.size(), 4u) << r.out;
    // Four rows are three parameters and one constraint. Checking the name too makes sure that the
    // extra row is the expected one.
    EXPECT_EQ(got.count(c.row), 1u) << r.out;
    got.erase(c.row);
    std::vector<std::pair<std::string, double>> e, s;
    for (const auto& [n, v] : ref.at(c.refCase)) {
      e.push_back({n, v.est});
      s.push_back({n, v.se});
    }
    // For the restricted case this also tests the degrees of freedom: a wrong count would rescale
    // the residual variance and shift the standard errors, although the estimates stayed right.
    expectClose(got, e, 1e-8, false, c.refCase);
    expectClose(got, s, 1e-7, true, c.refCase);
    for (const std::string& n : c.atBound) {
      // At an active bound the estimate has to sit on the bound almost exactly, hence the absolute
      // 1e-12 in place of a relative tolerance.
      EXPECT_NEAR(got.at(n).est, 0.1, 1e-12) << n;
      // Held by the bound, it does not vary.
      EXPECT_EQ(got.at(n).se, 0.0) << n;
    }
  }
  // The bound that is not active leaves the fit unrestricted.
  const e2e::Result r = e2e::runJson("model data=data.longley;\n parms a b c;\n employed = a + b*gnp + c*population;\n"
                                 " bounds b <= 5;\n fit employed;\nrun;\n");
  const Block got = estimates(r.json, "OLS");
  // Three rows and not four: a bound that is not in force adds no row and no multiplier.
  ASSERT_EQ(got.size(), 3u) << r.out;
  // The HC0 block can serve as the unrestricted reference because that option alters the standard
  // errors and leaves the OLS estimates as they are.
  expectClose(got, {{"B", ref.at("HC0").at("B").est}}, 1e-8, false, "inactive bound");
}

TEST(FitMethods, StartGridVisitsTheLastParameterFastestAndKeepsTheEarlierTie) {
  // y = 20x exactly: a*b = 20 fits. With a in (1, 2) and b in (10, 20, 30)
  // the points run (1,10) (1,20) (1,30) (2,10) ...; (1,20) and (2,10) fit
  // equally and the earlier one, point 2, is kept.
  const std::string dir = tempLib({{"lin", "x,y\n1,20\n2,40\n3,60\n4,80\n5,100\n"}});
  // The second case lists b first and still expects A=1 B=20 as point 2, so the visiting order
  // does not follow the START= list. In the last case the points run (3,10) (3,20) (4,10) (4,20)
  // (1,10) (1,20), with products 30, 60, 40, 80, 10 and 20, and the sixth one fits.
  struct Case {
    const char* start;
    const char* chosen;
  } cases[] = {
      {"start=(a 1 2, b 10 20 30)", "NOTE: The START= grid point 2 gives the smallest objective 0: A=1 B=20."},
      {"start=(b 10 20 30, a 1 2)", "NOTE: The START= grid point 2 gives the smallest objective 0: A=1 B=20."},
      {"start=(a 2 1, b 10 20 30)", "NOTE: The START= grid point 1 gives the smallest objective 0: A=2 B=10."},
      {"start=(a 3 4 1, b 10 20)", "NOTE: The START= grid point 6 gives the smallest objective 0: A=1 B=20."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const e2e::Result r =
        e2e::runJson(std::string("model data=t.lin;\n parms a b;\n y = a*b*x;\n fit y ") + c.start + ";\nrun;\n", "",
                 "--lib t=" + dir);
    // The whole note is compared, so the point number, the zero objective and the chosen values
    // are tested together.
    EXPECT_NE(r.out.find(c.chosen), std::string::npos) << r.out;
  }
}

namespace {

// The starting values stay text so that they go into the PARMS statement exactly as the data file
// writes them. The certified values and their standard deviations are numbers, as they are only
// compared. The four vectors run in parallel, with entry i belonging to parameter i + 1.
struct Nist {
  std::vector<std::string> start1, start2;
  std::vector<double> certified, sd;
  std::string csv = "y,x\n";
};

// The file is read in one pass with two states. Before the data heading, lines are searched for
// parameter rows; after it, they are taken as observations. Nothing switches back, so the
// parameter rows have to come first.
Nist readNist(const std::string& name) {
  Nist p;
  std::istringstream in(readFile(std::string(TVX_DATA_DIR) + "/nist-nls/" + name + ".dat"));
  std::string line;
  bool data = false;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (data) {
      std::string y, x;
      // Lines with fewer than two fields, such as blank ones, are skipped. The fields are copied
      // as text, which keeps the digits of the source.
      if (ls >> y >> x) p.csv += y + "," + x + "\n";
      continue;
    }
    // A line describing the response variable may also begin with \"Data:\". It is excluded here,
    // as otherwise the state would change too early and the parameter rows would be read as
    // observations.
    if (line.rfind("Data:", 0) == 0 && line.find("Response") == std::string::npos) {
      data = true;
      continue;
    }
    std::string b, eq, s1, s2;
    double c, sd;
    // A parameter row has the shape \"b1 = start1 start2 value deviation\". The equals sign must
    // stand apart as a field of its own, and the four numbers after it must be present; other text
    // lines fail one of these tests and are passed over.
    if ((ls >> b >> eq >> s1 >> s2 >> c >> sd) && b.size() >= 2 && b[0] == 'b' && eq == "=") {
      p.start1.push_back(s1);
      p.start2.push_back(s2);
      p.certified.push_back(c);
      p.sd.push_back(sd);
    }
  }
  return p;
}

// Returns roughly the number of agreeing significant digits: 100.0001 against 100 has a relative
// difference of 1e-6 and gives 6. Exact agreement is set to 15, because the logarithm of 0 is not
// finite. The wanted value must not be 0. A NaN result stays NaN and so fails a comparison with a
// minimum.
double lre(double got, double want) {
  const double d = std::fabs(got - want) / std::fabs(want);
  return d == 0 ? 15.0 : -std::log10(d);
}

}  // namespace

TEST(FitMethods, NonlinearLeastSquaresReachesTheCertifiedValuesOrSaysItFailed) {
  // The model text uses the names b1, b2 and so on, which have to match the names built from the
  // position of the starting values below.
  struct Case {
    const char* name;
    const char* model;
    bool mayFailFromStart1;   // the first start leads the steps towards a limit
  } cases[] = {
      {"Misra1a", "b1*(1-exp(-b2*x))", false},
      {"Chwirut2", "exp(-b1*x)/(b2+b3*x)", false},
      {"DanWood", "b1*x**b2", false},
      {"Rat42", "b1 / (1+exp(b2-b3*x))", false},
      {"Thurber", "(b1 + b2*x + b3*x**2 + b4*x**3) / (1 + b5*x + b6*x**2 + b7*x**3)", false},
      {"Lanczos3", "b1*exp(-b2*x) + b3*exp(-b4*x) + b5*exp(-b6*x)", false},
      {"Eckerle4", "(b1/b2) * exp(-0.5*((x-b3)/b2)**2)", true},
      {"MGH09", "b1*(x**2+x*b2) / (x**2+x*b3+b4)", true},
      {"MGH17", "b1 + b2*exp(-x*b4) + b3*exp(-x*b5)", true},
  };
  for (const Case& c : cases) {
    const Nist p = readNist(c.name);
    // Without this check, a file that gave no parameter rows would leave the comparison loops with
    // nothing to compare.
    ASSERT_FALSE(p.certified.empty()) << c.name;
    std::string member = c.name;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and plain char may be signed.
    for (char& ch : member) ch = (char)std::tolower((unsigned char)ch);
    const std::string dir = tempLib({{member, p.csv}});
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(std::string(c.name) + " start " + std::to_string(start));
      std::string parms;
      const auto& s = start == 1 ? p.start1 : p.start2;
      // Builds the PARMS list from names and starting values: the values 2 and 3 give \" b1 2 b2
      // 3\".
      for (size_t i = 0; i < s.size(); ++i) parms += " b" + std::to_string(i + 1) + " " + s[i];
      // R stalls near 1e-8 from rounding at these solutions.
      const e2e::Result r = e2e::runJson("model data=n." + member + ";\n parms" + parms + ";\n y = " + c.model +
                                         ";\n fit y / converge=1e-7;\nrun;\n",
                                     "", "--lib n=" + dir);
      const bool converged = r.out.find("CONVERGE criteria met") != std::string::npos;
      const Block got = estimates(r.json, "OLS");
      if (!converged) {
        // Failure is permitted, not required, and just for the first start of the marked problems.
        // If such a fit does converge, it goes through the same accuracy checks as the others.
        EXPECT_TRUE(start == 1 && c.mayFailFromStart1) << r.out;
        EXPECT_NE(r.out.find("WARNING: OLS did not converge"), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 1);
        // The tables show where the iterations stopped, marked as such.
        const e2e::Table pe = e2e::table(r.json, "ParameterEstimates", "OLS");
        // A failed fit still has to list each of its parameters, so that the user sees where the
        // steps ended.
        EXPECT_EQ(got.size(), p.certified.size()) << r.out;
        EXPECT_EQ(pe.title, "Nonlinear OLS Parameter Estimates (Not Converged)");
        EXPECT_EQ(pe.dynamic.at("Converge"), "Not Converged");
        EXPECT_EQ(e2e::table(r.json, "ResidSummary", "OLS").title,
                  "Nonlinear OLS Summary of Residual Errors (Not Converged)");
        // The summary counts the parameters rather than their degrees of freedom.
        EXPECT_EQ(e2e::facts(r.json, "MinSummary").at("Parameters Estimated"), (int)p.certified.size());
        EXPECT_NE(r.out.find("Nonlinear OLS Estimation Summary (Not Converged)"), std::string::npos);
        EXPECT_NE(r.out.find("Change of the parameters at the last iteration"), std::string::npos) << r.out;
        // The values of a fit that did not converge are not compared with the certified ones; the
        // loop goes on to the other start.
        continue;
      }
      ASSERT_EQ(got.size(), p.certified.size()) << r.out;
      for (size_t i = 0; i < p.certified.size(); ++i) {
        const Est& e = got.at("B" + std::to_string(i + 1));
        // Six agreeing digits are asked of the estimates and, on the next line, of the standard
        // errors. The output names are in upper case although the model text uses lower case.
        EXPECT_GE(lre(e.est, p.certified[i]), 6.0) << "b" << i + 1 << " " << e.est;
        EXPECT_GE(lre(e.se, p.sd[i]), 6.0) << "b" << i + 1 << " std err " << e.se;
      }
    }
  }
}

// A labelled matrix of the output objects: row-major values.
struct Matrix {
  std::vector<std::string> labels;
  std::vector<std::vector<double>> v;
};
std::vector<Matrix> matrices(const std::string& json, const std::string& name) {
  std::vector<Matrix> out;
  // With exceptions switched off, unreadable output gives a discarded value and the function
  // returns an empty list. The size assertions of the caller then fail and show the program's
  // output.
  const auto doc = e2e::Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("objects")) return out;
  for (const auto& o : doc["objects"])
    if (o["name"] == name && o.contains("values")) {
      Matrix m;
      m.labels = o["rowLabels"].get<std::vector<std::string>>();
      for (const auto& row : o["values"]) {
        std::vector<double> r;
        // Cells that are not numbers become NaN, which keeps the columns in place and makes a
        // tolerance check on such a cell fail.
        for (const auto& x : row) r.push_back(x.is_number() ? x.get<double>() : NAN);
        m.v.push_back(r);
      }
      out.push_back(m);
    }
  return out;
}

// The numeric columns of a CSV member of examples/data, by name.
std::map<std::string, std::vector<double>> csvColumns(const std::string& member) {
  // The header supplies the keys, and the columns are filled in step with it. A \".\" becomes NaN;
  // other cells go through stod, which throws on text, so the member has to be numeric throughout.
  // A row with too few cells leaves the later columns shorter than the first ones.
  std::istringstream in(readFile(std::string(TVX_SOURCE_DIR) + "/examples/data/" + member + ".csv"));
  std::string line;
  std::getline(in, line);
  std::vector<std::string> names;
  std::istringstream hs(line);
  for (std::string n; std::getline(hs, n, ',');) names.push_back(n);
  std::map<std::string, std::vector<double>> cols;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string cell;
    for (size_t c = 0; c < names.size() && std::getline(ls, cell, ','); ++c)
      cols[names[c]].push_back(cell == "." ? NAN : std::stod(cell));
  }
  return cols;
}

TEST(FitMethods, XpxShowsTheInstrumentCrossProductsAndTheirInverse) {
  const std::string prog = "model data=data.longley;\n parms a b c;\n employed = a + b*gnp + c*population;\n"
                           " instruments armedForces unemployed year;\n fit employed / 2sls xpx;\nrun;\n";
  const e2e::Result r = e2e::runJson(prog);
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  const std::vector<Matrix> cross = matrices(r.json, "Crossproducts"), inv = matrices(r.json, "InvCross");
  ASSERT_EQ(cross.size(), 1u) << r.out;
  ASSERT_EQ(inv.size(), 1u) << r.out;
  const Block est = estimates(r.json, "2SLS");
  ASSERT_EQ(est.size(), 3u) << r.out;
  // X'X of the data, computed here: the instruments (the intercept first)
  // against themselves, the derivatives of the residual (the regressors)
  // and the residual (prediction less actual) at the estimates.
  auto d = csvColumns("longley");
  // The number of observations is taken from one column and used to index the others, so the
  // columns must be of equal length. The subscript would create an empty column for a misspelt
  // name.
  const size_t n = d["employed"].size();
  std::vector<double> one(n, 1.0), resid(n);
  for (size_t t = 0; t < n; ++t)
    resid[t] = est.at("A").est + est.at("B").est * d["gnp"][t] + est.at("C").est * d["population"][t] - d["employed"][t];
  // The pointers refer to vectors inside the map. They stay valid while further names are looked
  // up, since inserting into a std::map does not move its existing elements.
  const std::vector<const std::vector<double>*> inst = {&one, &d["armedForces"], &d["unemployed"], &d["year"]};
  const std::vector<const std::vector<double>*> rows = {&one, &d["gnp"], &d["population"], &resid};
  // A cross-product is the sum over observations of two columns. With the column of ones it
  // reduces to the plain sum of the other column.
  auto dot = [&](const std::vector<double>& x, const std::vector<double>& y) {
    double s = 0;
    for (size_t t = 0; t < n; ++t) s += x[t] * y[t];
    return s;
  };
  const Matrix& X = cross[0];
  // Eight rows are four instruments including the intercept, three regressors and the residual.
  // Rows 0 to 3 therefore form the instrument block, and row 4 + j belongs to entry j of the
  // second list.
  ASSERT_EQ(X.labels.size(), 8u);
  EXPECT_EQ(X.labels[1], "ARMEDFORCES");
  EXPECT_EQ(X.labels[7], "RESID.EMPLOYED");
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = 0; j < 4; ++j) {
      const double want = dot(*inst[i], *inst[j]);
      EXPECT_NEAR(X.v[i][j], want, 1e-12 * std::fabs(want)) << i << "," << j;
    }
    for (size_t j = 0; j < 4; ++j) {
      // The lower rows are read against the instrument columns only. The last of them, j = 3, is
      // the residual, which was computed from the estimates this run reported.
      const double want = dot(*inst[i], *rows[j]);
      // The residual's cross-products are near zero: an absolute bound.
      const double tol = j == 3 ? 1e-6 * dot(*inst[i], d["employed"]) : 1e-12 * std::fabs(want);
      EXPECT_NEAR(X.v[4 + j][i], want, tol) << "row " << X.labels[4 + j] << " with " << X.labels[i];
    }
  }
  // The swept instrument block is the inverse of Z'Z.
  const Matrix& I = inv[0];
  // The inverse is tested by multiplying it with the printed instrument block and comparing with
  // the identity, so no second inversion is needed. The bound is looser than for the products
  // themselves because errors in an inverse grow with the conditioning of the matrix.
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 4; ++j) {
      double s = 0;
      for (size_t c = 0; c < 4; ++c) s += I.v[i][c] * X.v[c][j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-6) << i << "," << j;
    }
  // Without XPX, or for a least-squares method, neither table is shown.
  for (const char* options : {"2sls", "ols xpx"}) {
    std::string other = prog;
    // The 8 is the length of \"2sls xpx\". The first replacement drops XPX and keeps the method;
    // the second keeps XPX and changes the method.
    other.replace(other.find("2sls xpx"), 8, options);
    const e2e::Result q = e2e::runJson(other);
    EXPECT_TRUE(matrices(q.json, "Crossproducts").empty()) << options;
    EXPECT_TRUE(matrices(q.json, "InvCross").empty()) << options;
  }
}

TEST(FitMethods, CovarianceAndCorrelationOfTheEstimatesAreShownWhenAsked) {
  const std::string prog = "model data=data.longley;\n parms a b c;\n employed = a + b*gnp + c*population;\n"
                           " instruments armedForces unemployed year;\n fit employed / ols 2sls covb corrb;\nrun;\n";
  const e2e::Result r = e2e::runJson(prog);
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  // Both methods are requested in one run, so the titles must name the method for the right matrix
  // to be found.
  for (const char* m : {"OLS", "2SLS"}) {
    SCOPED_TRACE(m);
    const Block est = estimates(r.json, m);
    ASSERT_EQ(est.size(), 3u) << r.out;
    // The matrix rows after each title: "NAME v1 v2 v3".
    auto matrix = [&](const std::string& title) {
      // If the title does not occur, the empty map makes the size assertion below fail with the
      // output shown.
      std::map<std::string, std::vector<double>> rows;
      const size_t at = r.out.find(title);
      if (at == std::string::npos) return rows;
      std::istringstream in(r.out.substr(at));
      std::string line;
      // Reading stops after three accepted rows, so the search does not run on into the next
      // matrix once this one is complete.
      while (std::getline(in, line) && rows.size() < 3) {
        std::istringstream ls(line);
        std::string name;
        double a, b, c;
        // A column heading such as \"A B C\" fails to read as numbers, and a row whose first word
        // is not a parameter name is ignored. What remains are the matrix rows.
        if ((ls >> name >> a >> b >> c) && est.count(name)) rows[name] = {a, b, c};
      }
      return rows;
    };
    const auto cov = matrix(std::string("Covariance of the ") + m + " estimates");
    const auto corr = matrix(std::string("Correlation of the ") + m + " estimates");
    ASSERT_EQ(cov.size(), 3u) << r.out;
    ASSERT_EQ(corr.size(), 3u) << r.out;
    const char* names[] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
      // The diagonal of the covariance is the squared standard error: 0.5 in the parameter table
      // must appear as 0.25 here. This ties the printed matrix to the table of the same method.
      const double se = est.at(names[i]).se;
      // The matrices show about seven significant digits.
      EXPECT_NEAR(cov.at(names[i])[i], se * se, 1e-6 * se * se) << names[i];
      EXPECT_DOUBLE_EQ(corr.at(names[i])[i], 1.0);
      for (int j = 0; j < 3; ++j) {
        // Both triangles come from the same printed precision, so symmetry can be tested as
        // equality, without a wider tolerance.
        EXPECT_DOUBLE_EQ(cov.at(names[i])[j], cov.at(names[j])[i]);
        // A correlation is the covariance divided by the two standard errors: a covariance of 0.06
        // with errors 0.2 and 0.5 gives 0.6.
        const double want = cov.at(names[i])[j] / (se * est.at(names[j]).se);
        EXPECT_NEAR(corr.at(names[i])[j], want, 1e-6) << names[i] << names[j];
      }
    }
  }
  // Without the options no matrix is shown.
  const std::string plain = std::string(prog).replace(prog.find(" covb corrb"), 11, "");
  const e2e::Result q = e2e::runJson(plain);
  // The searched text stops before the method name, so one search covers both methods of the run.
  EXPECT_EQ(q.out.find("Covariance of the"), std::string::npos) << q.out;
  EXPECT_EQ(q.out.find("Correlation of the"), std::string::npos) << q.out;
}

TEST(FitMethods, TheRangeWindowChoosesTheObservations) {
  // Fitting 1947 to 1955 of Longley through RANGE gives what a data set of
  // just those years gives.
  const std::string full = readFile(std::string(TVX_DATA_DIR) + "/longley.csv");
  std::istringstream in(full);
  std::string line, part;
  // The header is copied first because the shortened member needs the same column names for the
  // model text to apply to both runs.
  std::getline(in, line);
  part = line + "\n";
  // The year is counted along with the lines and not read from them, so the file must hold one row
  // per year, in order, starting with 1947. Nine rows are kept, 1947 to 1955.
  for (int year = 1947; std::getline(in, line); ++year)
    if (year <= 1955) part += line + "\n";
  const std::string dir = tempLib({{"part", part}});
  const std::string model = " parms a b c;\n employed = a + b*gnp + c*population;\n";
  // The two programs share the model text and differ in how the observations are chosen, so a
  // difference in the results can come from the RANGE statement alone.
  const e2e::Result ranged = e2e::runJson("model data=data.longley;\n" + model + " range year = 1947 to 1955;\n fit employed;\nrun;\n");
  const e2e::Result cut = e2e::runJson("model data=t.part;\n" + model + " fit employed;\nrun;\n", "", "--lib t=" + dir);
  const Block a = estimates(ranged.json, "OLS"), b = estimates(cut.json, "OLS");
  ASSERT_EQ(a.size(), 3u) << ranged.out;
  ASSERT_EQ(b.size(), 3u) << cut.out;
  // The run on the shortened data provides the wanted values. Standard errors are compared too,
  // because they would show a wrong observation count in the degrees of freedom.
  for (const auto& [n, v] : b) {
    EXPECT_NEAR(a.at(n).est, v.est, 1e-9 * std::fabs(v.est)) << n;
    EXPECT_NEAR(a.at(n).se, v.se, 1e-9 * std::fabs(v.se)) << n;
  }
}

TEST(FitMethods, ANonlinearSystemGivesTheEstimatesOfItsLinearForm) {
  // a3 = exp(g3) and b3 = -exp(h3): the same objective over other
  // coordinates, so the estimates map onto the linear ones and the standard
  // errors follow the delta method (se(g3) = se(a3) / a3).
  std::string t = kleinWith("2sls sur 3sls converge=1e-8");
  auto swap = [&](const std::string& from, const std::string& to) {
    // The first occurrence is replaced. If the text is not found, ASSERT leaves the lambda and not
    // the test, with the program unchanged by that call.
    const size_t at = t.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
  };
  swap("a3*wages", "exp(g3)*wages");
  swap("b3*capitalLag", "- exp(h3)*capitalLag");
  // a3 and b3 leave the list and g3 and h3 join it, so there are still twelve parameters. The
  // starting values lie near the solution: exp(-0.2) is about 0.82 for a3, and -exp(-1.5) is about
  // -0.22 for b3.
  swap("parms a0-a3 b0-b3 c0-c3;", "parms a0-a2 b0-b2 c0-c3 g3 -0.2 h3 -1.5;");
  const e2e::Result r = e2e::runJson(t);
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  const auto ref = reference();
  // A NaN in seA3 marks a case without a wanted standard error, and the check on it is then left
  // out. The values for SUR come from the fixture, the others are written here.
  struct Case {
    const char* method;
    double a0, a3, seA3, b3, c1;
  } cases[] = {
      {"2SLS", 16.55475577, 0.8101826976, 0.0447350565, -0.1577876365, 0.4388590651},
      {"3SLS", 16.44079006, 0.7900809364, NAN, -0.1948482493, 0.4004918798},
      {"SUR", ref.at("SUR").at("A0").est, ref.at("SUR").at("A3").est, ref.at("SUR").at("A3").se,
       ref.at("SUR").at("B3").est, ref.at("SUR").at("C1").est},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const Block got = estimates(r.json, c.method);
    ASSERT_EQ(got.size(), 12u) << r.out;
    // a0 and c1 were not transformed and must come out as in the linear model. They show that the
    // other coefficients are not disturbed by the change of coordinates.
    EXPECT_NEAR(got.at("A0").est, c.a0, 1e-8 * c.a0);
    EXPECT_NEAR(got.at("C1").est, c.c1, 1e-8 * c.c1);
    EXPECT_NEAR(std::exp(got.at("G3").est), c.a3, 1e-8 * c.a3);
    // The sign is outside the exponential, so h3 can represent negative values of b3 alone, which
    // suits the estimates listed above.
    EXPECT_NEAR(-std::exp(got.at("H3").est), c.b3, 1e-8 * std::fabs(c.b3));
    if (!std::isnan(c.seA3)) {
      // For 2SLS the wanted error is 0.0447350565 / 0.8101826976, about 0.0552.
      EXPECT_NEAR(got.at("G3").se, c.seA3 / c.a3, 1e-7 * c.seA3 / c.a3);
    }
  }
}

TEST(FitMethods, TwoConditionsTwoWarnings) {
  // SUR without a source for S, and a parameter shared by equations under a
  // single-equation method: each has its own message.
  const std::string model = "model data=data.klein;\n parms a b c d;\n consump = a + b*gnp;\n"
                            " invest = c + b*corpProf + d*capitalLag;\n";
  // warning must occur in the output and absent must not, so each of the first two cases also
  // proves that the other's message stays away. The third runs OLS as the source for S, and
  // although B is shared it must give no warning, since OLS was not asked for.
  struct Case {
    const char* options;
    const char* warning;
    const char* absent;
  } cases[] = {
      {"sur nools", "WARNING: SUR has no source for its residual covariance: OLS is declined and no SDATA= is given.",
       "shared by several equations"},
      {"ols", "WARNING: Parameter B is shared by several equations; single-equation methods treat the equations one "
              "at a time.",
       "no source for its residual covariance"},
      {"sur", "NOTE: At SUR Iteration 1 CONVERGE criteria met.", "WARNING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const e2e::Result r = e2e::runJson(model + " fit consump invest / " + c.options + ";\nrun;\n");
    EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(c.absent), std::string::npos) << r.out;
  }
}

TEST(FitMethods, ItprintShowsOneHistoryRowPerIteration) {
  const e2e::Result r = e2e::run("model data=data.longley;\n parms a 1 b 0.5;\n employed = a * gnp ** b;\n"
                                 " fit employed / itprint;\nrun;\n");
  const std::string note = "NOTE: At OLS Iteration ";
  const size_t at = r.out.find(note);
  ASSERT_NE(at, std::string::npos) << r.out;
  // atoi stops at the blank after the number, so \"Iteration 7 CONVERGE\" gives 7.
  const int last = std::atoi(r.out.c_str() + at + note.size());
  const size_t hist = r.out.find("Iteration history");
  ASSERT_NE(hist, std::string::npos) << r.out;
  // The first block of rows: iterations 0 to the converged one, in order.
  std::istringstream in(r.out.substr(hist));
  std::string line;
  int expect = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string type;
    int iter = -1;
    // Headings ahead of the table are skipped while no row has been counted. Once rows have begun,
    // the first line that is not an OLS row ends the block.
    if (!(ls >> type >> iter) || type != "OLS") {
      if (expect > 0) break;
      continue;
    }
    EXPECT_EQ(iter, expect) << line;
    ++expect;
  }
  // Rows are numbered from 0, so convergence at iteration 7 means eight rows.
  EXPECT_EQ(expect, last + 1) << r.out;
}

TEST(FitMethods, EachMethodsHistoryIsListedAheadOfItsResults) {
  const e2e::Result r = e2e::run("model data=data.longley;\n parms a 1 b 0.5;\n employed = a * gnp ** b;\n"
                                 " instruments armedForces unemployed year;\n fit employed / ols 2sls itprint;\nrun;\n");
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  // Where the first history row, the convergence note and the estimates
  // of each method are.
  auto firstRow = [&](const std::string& m) {
    // The method name alone also occurs in notes and titles. Candidates must start a line with
    // three blanks and the name, and must then show iteration 0, which marks the start of that
    // method's history.
    for (size_t at = r.out.find("\n   " + m + " "); at != std::string::npos; at = r.out.find("\n   " + m + " ", at + 1)) {
      // Starts after the newline and takes at most 80 characters, enough for the two fields that
      // are read.
      std::istringstream ls(r.out.substr(at + 1, 80));
      std::string type;
      int iter = -1;
      if ((ls >> type >> iter) && type == m && iter == 0) return at;
    }
    return std::string::npos;
  };
  const size_t olsRows = firstRow("OLS"), ivRows = firstRow("2SLS");
  const size_t olsEst = r.out.find("Nonlinear OLS Parameter Estimates");
  const size_t ivEst = r.out.find("Nonlinear 2SLS Parameter Estimates");
  // These positions are checked first because npos is the largest size_t and would pass as the
  // later of two positions in the comparisons below.
  ASSERT_NE(olsRows, std::string::npos) << r.out;
  ASSERT_NE(ivRows, std::string::npos) << r.out;
  ASSERT_NE(olsEst, std::string::npos) << r.out;
  ASSERT_NE(ivEst, std::string::npos) << r.out;
  EXPECT_LT(olsRows, r.out.find("NOTE: At OLS Iteration")) << r.out;
  EXPECT_LT(olsRows, olsEst) << r.out;
  // This is the ordering between the methods: the OLS estimates come before the first 2SLS history
  // row, so the histories are not gathered in one place.
  EXPECT_LT(olsEst, ivRows) << r.out;
  EXPECT_LT(ivRows, r.out.find("NOTE: At 2SLS Iteration")) << r.out;
  EXPECT_LT(ivRows, ivEst) << r.out;
}

TEST(FitMethods, StartiterFitsTheOtherParametersAtEachGridPoint) {
  // employed = a * gnp ** b with b on the grid (0.2, 0.7) and a starting
  // at 1: at a = 1 the point b = 0.7 fits better, but with a fitted at
  // each point (linear in a: one step finds it) b = 0.2 does.
  auto d = csvColumns("longley");
  const std::vector<double>& y = d["employed"];
  const std::vector<double>& gnp = d["gnp"];
  const double n = (double)y.size();
  auto objective = [&](double b, bool fitA) {
    // The three sums are enough for the objective at any a, so the observations are passed over
    // once per value of b.
    double sxy = 0, sxx = 0, syy = 0;
    for (size_t t = 0; t < y.size(); ++t) {
      const double x = std::pow(gnp[t], b);
      sxy += x * y[t];
      sxx += x * x;
      syy += y[t] * y[t];
    }
    // For a fixed b the model is linear in a with the single regressor gnp ** b, and its
    // least-squares solution is sxy / sxx. Otherwise a stays at its starting value 1.
    const double a = fitA ? sxy / sxx : 1.0;
    // This is the mean of the squared residuals, with the square of y - a*x multiplied out into
    // the sums. The divisor is the number of observations, not the degrees of freedom, and must
    // agree with the objective in the note.
    return (syy - 2 * a * sxy + a * a * sxx) / n;
  };
  // The wanted objectives are computed from the data when the table is built. STARTITER=0 must
  // behave like leaving the option out; with three iterations the choice moves from point 2 to
  // point 1.
  struct Case {
    const char* options;
    int point;
    double objective;
  } cases[] = {
      {"", 2, objective(0.7, false)},
      {"/ startiter=0", 2, objective(0.7, false)},
      {"/ startiter=3", 1, objective(0.2, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const e2e::Result r = e2e::run("model data=data.longley;\n parms a 1 b 0.5;\n employed = a * gnp ** b;\n"
                                   " fit employed start=(b 0.2 0.7) " +
                                   std::string(c.options) + ";\nrun;\n");
    EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
    const std::vector<std::string> chosen = e2e::lines(r.out, "NOTE: The START= grid point ");
    ASSERT_EQ(chosen.size(), 1u) << r.out;
    int point = 0;
    double obj = NAN;
    // The result 2 means that both the point and the objective were read. The number ends at the
    // colon that follows it in the note.
    ASSERT_EQ(std::sscanf(chosen[0].c_str(), "NOTE: The START= grid point %d gives the smallest objective %lf", &point,
                          &obj),
              2)
        << chosen[0];
    EXPECT_EQ(point, c.point);
    EXPECT_NEAR(obj, c.objective, 1e-9 * c.objective);
    // The fit goes on to the estimates from there.
    EXPECT_NE(r.out.find("NOTE: At OLS Iteration"), std::string::npos) << r.out;
  }
}

// A fit stores each parameter's estimate and t value with the parameter:
// the model summary of the next run group lists them, for the method that
// ran last.
TEST(FitMethods, TheNextSummaryListsTheStoredEstimatesAndTValues) {
  // method is the one whose results should remain stored. For \"ols 2sls\" that is 2SLS, because
  // it runs second and replaces what OLS stored.
  struct Case {
    const char* options;
    const char* method;
  } cases[] = {{"ols", "OLS"}, {"2sls", "2SLS"}, {"ols 2sls", "2SLS"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // The first RUN closes the group that fits the model. The second FIT has no MODEL statement of
    // its own and continues with the same model, so its summary can show what the first group
    // stored.
    const std::string program = std::string("model data=data.longley;\n parms a b c;\n") +
                                " employed = a + b * gnp + c * population;\n"
                                " instruments armedForces unemployed year;\n fit employed / " +
                                c.options + ";\nrun;\n fit employed;\nrun;\nquit;\n";
    const e2e::Result r = e2e::runJson(program);
    EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
    // The table is requested for the expected method by name, so values stored by the other method
    // would not agree with it.
    const e2e::Table fitted = e2e::table(r.json, "ParameterEstimates", c.method);
    ASSERT_EQ(fitted.rows.size(), 3u) << r.out;
    // The second run group's summary: name, estimate, t value per parameter.
    const std::string heading = "  Parameters (estimate, t value)\n";
    const size_t first = r.out.find(heading);
    ASSERT_NE(first, std::string::npos) << r.out;
    // The first group's summary, before any fit, has no results to show.
    EXPECT_NE(r.out.rfind("\n  Parameters\n", first), std::string::npos) << r.out;
    // Moves past the line break that ends the heading, so that the first word read is the first
    // parameter name.
    std::istringstream in(r.out.substr(r.out.find('\n', first) + 1));
    // The summary is read in step with the table, which also requires the parameters to be listed
    // in the same order.
    for (const e2e::TableRow& row : fitted.rows) {
      std::string name;
      double est = NAN, t = NAN;
      ASSERT_TRUE(in >> name >> est >> t) << r.out;
      EXPECT_EQ(name, row.text.at("Parameter"));
      const double wantEst = row.num.at("Estimate"), wantT = row.num.at("tValue");
      EXPECT_NEAR(est, wantEst, 1e-9 * std::fabs(wantEst)) << name;
      EXPECT_NEAR(t, wantT, 1e-9 * std::fabs(wantT)) << name;
      // The t value is tested a second time against estimate / standard error, so an error shared
      // by the table and the summary would still be found.
      EXPECT_NEAR(t, wantEst / row.num.at("StdErr"), 1e-9 * std::fabs(wantT)) << name;
    }
  }
}
