// The optimiser's iteration history on the stand-in host's output service:
// the IterInfo table in the listing and in the JSON document.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "minihost/minihost.h"
#include "tarvelix/frame/hostlink.h"
#include "tarvelix/frame/objsend.h"
#include "test/minihost/output_fixture.h"
#include "test/optim/optfixture.h"

namespace {

// Fits small least-squares problems with the optimiser and reads the result back twice, as parsed
// JSON and as listing text. Each test attaches the host, creates a manager object under a root,
// hangs the optimiser state on it through outParent, defines the table, iterates and closes the
// table before reading any output. The row callback stored in the state ties the iteration to the
// table. The first test pins the exact columns and row count, while the second asks for more
// detail and allows extra rows.
TEST(IterHistoryListing, OneRowPerIterationWithParameterColumns) {
  OutputCapture cap;
  static char arg[] = "t";
  hostlink_sethost(minihost::context(), arg);
  void* root = nullptr;
  ASSERT_EQ(qzObjectRootCreate(&root, nullptr, -1), 0);
  // The third attribute goes in as null and holds the new manager after the create message, so it
  // is read only once that call has succeeded.
  ObjAttr mk[] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "manager", 7), ObjAttr::Obj(kOaNewObject, nullptr)};
  ASSERT_EQ(objsend(root, nullptr, kMsgCreate, 3, mk), 0);
  void* mgr = mk[2].value.p;

  LsqProblem lp;
  decay(lp);
  HostPool* pool = qzPoolCreate("optim", 1 << 16, 1 << 16);
  lp.build({1.5, 0.3}, 'G', pool);
  OptState& o = lp.o;
  o.outParent = mgr;
  o.printLevel = 1;
  o.converge = 1e-7;
  o.historyFn = modoptim_iterinforow;
  o.rowAttr = qzStringFromC("kym.model.IterHistory");
  // Copies exactly eight bytes, three letters and five blanks, without a terminating zero.
  std::memcpy(o.estType, "OLS     ", 8);
  modoptim_iterinfodef(&o, nullptr);
  ASSERT_EQ(modoptim_iterate(&o), 0);
  ASSERT_EQ(objsend(o.iterTable, nullptr, kMsgClose, 0, nullptr), 0);

  const auto j = nlohmann::json::parse(minihost::outputJson());
  const nlohmann::json* table = nullptr;
  for (const auto& obj : j["objects"])
    if (obj.value("name", "") == "IterInfo") table = &obj;
  ASSERT_NE(table, nullptr) << j.dump();
  std::vector<std::string> names;
  for (const auto& c : (*table)["columns"]) names.push_back(c.value("name", ""));
  EXPECT_EQ(names, (std::vector<std::string>{"Esttype", "Iteration", "Nobs", "R", "Objective", "Nsubit", "b1", "b2"}));
  // The table holds one row more than the iteration count: if iter ends at 4, 5 rows are expected.
  EXPECT_EQ((*table)["rows"].size(), (size_t)o.iter + 1);
  const std::string out = cap.listing();
  EXPECT_NE(out.find("OLS"), std::string::npos) << out;
  qzPoolDestroy(pool);
  hostlink_sethost(nullptr, nullptr);
}

TEST(IterHistoryListing, InterleavedRowsWithDetailColumns) {
  OutputCapture cap;
  static char arg[] = "t";
  hostlink_sethost(minihost::context(), arg);
  void* root = nullptr;
  ASSERT_EQ(qzObjectRootCreate(&root, nullptr, -1), 0);
  ObjAttr mk[] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "manager", 7), ObjAttr::Obj(kOaNewObject, nullptr)};
  ASSERT_EQ(objsend(root, nullptr, kMsgCreate, 3, mk), 0);
  LsqProblem lp;
  lp.n = 1;
  lp.nobsAll = 3;
  // Fits exp(b t) to the values 1, 1.7 and 2.4 at t = 0, 1, 2. With one parameter, J has a single
  // entry per observation, t exp(b t). At t = 0 both residual and derivative are 0 whatever b is,
  // so the other two points determine the fit.
  lp.model = [](const double* b, std::vector<double>& r, std::vector<double>& J) {
    for (int t = 0; t < 3; ++t) {
      r[t] = std::exp(b[0] * t) - (1.0 + 0.7 * t);
      J[t] = t * std::exp(b[0] * t);
    }
    return true;
  };
  HostPool* pool = qzPoolCreate("optim", 1 << 16, 1 << 16);
  lp.build({0.1}, 'G', pool);
  OptState& o = lp.o;
  o.outParent = mk[2].value.p;
  o.printLevel = 2;
  o.printDetail = 1;
  o.converge = 1e-7;
  o.historyFn = modoptim_iterinforow;
  modoptim_iterinfodef(&o, nullptr);
  ASSERT_EQ(modoptim_iterate(&o), 0);
  ASSERT_EQ(objsend(o.iterTable, nullptr, kMsgClose, 0, nullptr), 0);
  const auto j = nlohmann::json::parse(minihost::outputJson());
  // Rows are summed over every object named IterInfo, so the count does not depend on the output
  // being one table.
  size_t rows = 0;
  bool ppc = false;
  for (const auto& obj : j["objects"])
    if (obj.value("name", "") == "IterInfo") {
      rows += obj["rows"].size();
      for (const auto& c : obj["columns"]) ppc = ppc || c.value("name", "") == "ppc";
    }
  EXPECT_TRUE(ppc);
  EXPECT_GE(rows, (size_t)o.iter + 1);  // subiteration rows come on top
  const std::string out = cap.listing();
  EXPECT_NE(out.find("Largest relative change"), std::string::npos) << out;
  qzPoolDestroy(pool);
  hostlink_sethost(nullptr, nullptr);
}

}  // namespace
