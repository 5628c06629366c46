// The module's output builders driving the stand-in host's output service:
// what a FIT's tables look like in the listing and in the JSON file. The
// builders are compiled into this test so that it needs nothing else of
// the module.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "tarvelix/frame/objsend.cpp"
#include "tarvelix/frame/wyr.cpp"
#include "test/minihost/golden.h"
#include "test/minihost/output_fixture.h"

namespace {

using goldentest::compareGolden;

TEST(Builders, TablesFactoidsMatricesAndVectorsRenderAsRecorded) {
  OutputCapture cap;
  // The recorded listing depends on the line width, so it is fixed before anything is rendered.
  minihost::optionSet("LINESIZE", "78");
  void* root = nullptr;
  ASSERT_EQ(qzObjectRootCreate(&root, nullptr, -1), 0);
  // The third attribute is an output: it goes in null and holds the new manager after the create
  // message.
  ObjAttr mk[] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "manager", 7), ObjAttr::Obj(kOaNewObject, nullptr)};
  ASSERT_EQ(objsend(root, nullptr, kMsgCreate, 3, mk), 0);
  void* mgr = mk[2].value.p;
  ASSERT_NE(mgr, nullptr);

  // Parameter estimates through the whole-table builder.
  char parm[32] = {};
  // The table reads its cells through these addresses, so the variables must outlive it and be
  // filled before each row is sent.
  int32_t df = 0;
  double est = 0, se = 0, t = 0, p = 0;
  void* cells[] = {parm, &df, &est, &se, &t, &p};
  HostString* labels[] = {qzStringFromC("Parameter"), qzStringFromC("DF"), qzStringFromC("Estimate"),
                          qzStringFromC("Approx Std Err"), qzStringFromC("t Value"), qzStringFromC("Approx Pr > |t|")};
  const char* names[] = {"Parameter", "DF", "Estimate", "StdErr", "tValue", "Probt"};
  // One format letter per column, in the order of cells: c for the text, d for the int32_t, and g,
  // g, n and p for the four doubles. Letters, labels, names and cells must all agree with the
  // count of 6.
  TableTemplate tt{qzStringFromC("Nonlinear OLS Parameter Estimates"), "ParameterEstimates", labels, names, "cdggnp", cells, 6};
  void* table = wyrtable(&tt, mgr);
  ASSERT_NE(table, nullptr);
  // The first attribute starts null, and whatever message 422 leaves in it is handed back with
  // message 428 once the table is closed, so pub has to stay alive until then.
  ObjAttr pub[] = {ObjAttr::Obj(kOaUncoded, nullptr), ObjAttr::Obj(kOaUncoded, table),
                   ObjAttr::Str(kOaPath, qzStringFromC("kym.model.ParameterEstimates"))};
  ASSERT_EQ(objsend(mgr, nullptr, 422, 3, pub), 0);
  struct Row {
    const char* name;
    double est, se;
  };
  const Row rows[] = {{"a0", 16.4407, 1.3045}, {"a1", 0.193, 0.0912}, {"a2", 0.0899, 0.0906}, {"a3", 0.7962, 0.0399}};
  for (const Row& r : rows) {
    std::snprintf(parm, sizeof parm, "%s", r.name);
    df = 1;
    est = r.est;
    se = r.se;
    t = r.est / r.se;
    // Only a2 gets a large probability, in keeping with its t value of 0.0899 / 0.0906, about
    // 0.99; the others get one far too small for a few decimals, while a0 has t = 16.4407 /
    // 1.3045, about 12.6.
    p = r.name[1] == '2' ? 0.3354 : 1e-7;
    // The row message carries no attributes; its values are those standing in the bound variables
    // at this moment.
    ASSERT_EQ(objsend(table, nullptr, 329, 0, nullptr), 0);
  }
  ASSERT_EQ(objsend(table, nullptr, kMsgClose, 0, nullptr), 0);
  ObjAttr done[] = {ObjAttr::Obj(kOaUncoded, pub[0].value.p)};
  ASSERT_EQ(objsend(mgr, nullptr, 428, 1, done), 0);

  // A factoid of every cell kind.
  ObjAttr fc[] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "factoid", 7), ObjAttr::Obj(kOaNewObject, nullptr),
                  ObjAttr::Int(kOaParentLevel, -1), ObjAttr::Str(kOaPath, qzStringFromC("kym.model.ObsUsed")),
                  ObjAttr::Str(kOaName, qzStringFromC("ObsUsed")), ObjAttr::Str(kOaHeading, qzStringFromC("")),
                  ObjAttr::Str(kOaLabel, qzStringFromC("Observations Processed"))};
  ASSERT_EQ(objsend(mgr, nullptr, kMsgCreate, 8, fc), 0);
  void* fact = fc[2].value.p;
  // wyraddfact takes an untyped pointer, so the letter must match what it points to: d and i an
  // int32_t, l the characters themselves, n and p a double.
  const int32_t read = 21, solved = 20;
  const double seconds = 0.015625, pv = 0.0001234;
  EXPECT_EQ(wyraddfact(fact, qzStringFromC("Read"), &read, "d"), 0);
  EXPECT_EQ(wyraddfact(fact, qzStringFromC("Solved"), &solved, "i"), 0);
  EXPECT_EQ(wyraddfact(fact, qzStringFromC("Data Set"), "WORK.KLEIN", "l"), 0);
  EXPECT_EQ(wyraddfact(fact, qzStringFromC("Seconds"), &seconds, "n"), 0);
  EXPECT_EQ(wyraddfact(fact, qzStringFromC("Pr > ChiSq"), &pv, "p"), 0);
  ASSERT_EQ(objsend(fact, nullptr, kMsgClose, 0, nullptr), 0);

  // A packed covariance matrix and a vector.
  const double cov[] = {1.7017, -0.0529, 0.0083, 0.0291, -0.0012, 0.0082};
  const char* cl[] = {"a0", "a1", "a2"};
  HostString* work[3] = {};
  EXPECT_EQ(wyrmatrix(mgr, qzStringFromC("kym.model.CovB"), work, cov, 3, cl, 10, 4,
                      qzStringFromC("Covariance of the Estimates"), qzStringFromC("Covariance of the Estimates"),
                      qzStringFromC("CovB")),
            0);
  // Tiny values of both signs and an exact zero show how each is printed.
  const double g[] = {1e-9, -2.5e-10, 0};
  EXPECT_EQ(wyrvector(mgr, qzStringFromC("kym.model.vec"), work, g, 3, cl, 12, 0, qzStringFromC("Gradient"),
                      qzStringFromC("Gradient")),
            0);

  compareGolden("builders_listing.txt", cap.listing());
  compareGolden("builders_output.json", minihost::outputJson());
  // The option outlives this test's objects, so it is set to 132 again for whatever runs next in
  // the process.
  minihost::optionSet("LINESIZE", "132");
}

}  // namespace
