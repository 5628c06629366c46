// BOUNDS statements of several comma-separated items through the command,
// in FIT: each item's operand groups run from one relation to the next
// within the item and never across its comma, so the items bound what
// they name and nothing else (the documented `bounds 0 <= a b <= 10,
// c > 0;` among them). Reference estimates: data/bounds_items_reference.txt
// (data/make_bounds_items_reference.py, a bounded least-squares solver).
// The SOLVE forms are in solve_bounded_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

std::map<std::string, double> reference() { return e2e::caseReference("bounds_items_reference.txt"); }

const char* kSmall = "x,y\n1,1\n2,3\n3,2\n4,5\n5,4\n";
const char* kThree = "x,z,y,w\n1,2,5.9,1.9\n2,1,8.6,6.6\n3,4,13.1,5.1\n4,3,15.4,9.4\n5,6,20.2,8.2\n"
                     "6,5,21.3,11.3\n7,8,26.4,10.4\n8,7,27.6,13.6\n";

double estimate(const e2e::Table& t, const std::string& parm) {
  for (const e2e::TableRow& r : t.rows)
    if (r.text.count("Parameter") && r.text.at("Parameter") == parm) return r.num.at("Estimate");
  return NAN;
}

// The bound constraints the parameter table lists (the active ones), by label.
std::vector<std::string> boundLabels(const e2e::Table& t) {
  std::vector<std::string> v;
  for (const e2e::TableRow& r : t.rows)
    if (r.text.count("Parameter") && r.text.at("Parameter").rfind("BOUND", 0) == 0)
      v.push_back(r.text.count("Label") ? r.text.at("Label") : "");
  return v;
}

}  // namespace

TEST(BoundsItems, CommaSeparatedItemsBoundOnlyWhatTheyName) {
  const auto ref = reference();
  ASSERT_EQ(ref.size(), 8u);
  const std::string lib = e2e::tempLib({{"small", kSmall}, {"three", kThree}});
  struct Case {
    const char* name;
    const char* data;
    const char* equation;
    const char* bounds;
    const char* refCase;
    std::vector<std::string> parms;
    std::vector<std::string> active;  // labels of the active bounds
    double tol;
  } cases[] = {
      // a sits on its upper bound; b is inside its box.
      {"two items", "small", "y = a + b*x;", "bounds 0 <= a <= 0.5, 0 <= b <= 0.9;", "small", {"A", "B"},
       {"A <= 0.5"}, 1e-9},
      // The same bounds as two statements.
      {"two statements", "small", "y = a + b*x;", "bounds 0 <= a <= 0.5;\n  bounds 0 <= b <= 0.9;", "small",
       {"A", "B"}, {"A <= 0.5"}, 1e-9},
      // The documented form: the unconstrained minimum is inside every
      // bound, none is active (a <= c and b <= c are no bounds of it).
      {"documented, inside", "three", "y = a + b*x + c*z;", "bounds 0 <= a b <= 10, c > 0;", "three",
       {"A", "B", "C"}, {}, 1e-9},
      // The same where c's own bound holds it (strictly above 0).
      {"documented, c on its bound", "three", "w = a + b*x + c*z;", "bounds 0 <= a b <= 10, c > 0;", "three_neg",
       {"A", "B", "C"}, {"0 < C"}, 1e-7},
      // Three items, the middle one with its relation the other way round.
      {"three items", "three", "w = a + b*x + c*z;", "bounds a >= 0, 10 >= b >= 0, 0 < c;", "three_neg",
       {"A", "B", "C"}, {"0 < C"}, 1e-7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string parms;
    for (const std::string& p : c.parms) parms += " " + p;
    const e2e::Result r = e2e::runJson(std::string("model data=d.") + c.data + ";\n  parms" + parms + ";\n  " + c.equation +
                                           "\n  " + c.bounds + "\n  fit " + (c.equation[0] == 'w' ? "w" : "y") +
                                           ";\nrun;\n",
                                       "", "--lib d=" + lib);
    ASSERT_EQ(r.status, 0) << r.out;
    const e2e::Table pe = e2e::table(r.json, "ParameterEstimates", "OLS");
    ASSERT_TRUE(pe.found) << r.out;
    for (const std::string& p : c.parms)
      EXPECT_NEAR(estimate(pe, p), ref.at(std::string(c.refCase) + " " + p), c.tol) << p;
    EXPECT_EQ(boundLabels(pe), c.active) << r.out;
  }
}

// The parse keeps the comma: slot 2 of the statement holds its mark, a
// pair of relation 0 at the start of the next item.
TEST(BoundsItems, ParseShowsTheCommaBetweenItems) {
  const e2e::Result r = e2e::run(
      "model data=d.x;\n  parms a b c;\n  y = a + b*x + c*z;\n  bounds 0 <= a b <= 10, c > 0;\n  fit y;\nrun;\n", "",
      "--parse-only");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("slot 1: 0 A B 10 C 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("slot 2: (1,37) (3,37) (4,0) (5,40)"), std::string::npos) << r.out;
}
