// The request column of the method table: each method's row finds the
// option that asks for it, and the questions the set-up and the split of a
// FIT with variance equations ask (is this method asked for, any method of
// this family, withdraw every request) read only that option.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tarvelix/estimate/method_table.h"
#include "tarvelix/estimate/methods/family.h"
#include "tarvelix/estimate/methods/methods.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/store/fitoptions.h"

namespace {

struct Case {
  int32_t id;
  const char* option;
  std::function<void(StmtOptions&)> ask;  // sets the option by its name
  const MethodFamily* family;
};

const Case kCases[] = {
    {kEstOls, "OLS", [](StmtOptions& o) { o.olsRequested = 1; }, &kLeastSquares},
    {kEst2sls, "2SLS", [](StmtOptions& o) { o.n2slsRequested = 1; }, &kInstrumental},
    {kEstItOls, "ITOLS", [](StmtOptions& o) { o.itOls = 1; }, &kLeastSquares},
    {kEstIt2sls, "IT2SLS", [](StmtOptions& o) { o.it2sls = 1; }, &kInstrumental},
    {kEstSur, "SUR", [](StmtOptions& o) { o.surRequested = 1; }, &kLeastSquares},
    {kEst3sls, "3SLS", [](StmtOptions& o) { o.n3slsRequested = 1; }, &kInstrumental},
    {kEstItSur, "ITSUR", [](StmtOptions& o) { o.itSur = 1; }, &kLeastSquares},
    {kEstIt3sls, "IT3SLS", [](StmtOptions& o) { o.it3sls = 1; }, &kInstrumental},
    {kEstGmm, "GMM", [](StmtOptions& o) { o.gmm = 1; }, &kGmm},
    {kEstItGmm, "ITGMM", [](StmtOptions& o) { o.itGmm = 1; }, &kGmm},
    {kEstFiml, "FIML", [](StmtOptions& o) { o.fiml = 1; }, &kFiml},
};

TEST(MethodRequests, EachOptionAsksForItsOwnMethodAndFamilyOnly) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.option);
    StmtOptions o{};
    EXPECT_FALSE(estmethod_familyrequested(o, nullptr));
    c.ask(o);
    for (int32_t id = 0; id < kEstMethodCount; ++id) EXPECT_EQ(estmethod_requested(o, id), id == c.id) << id;
    EXPECT_TRUE(estmethod_familyrequested(o, nullptr));
    for (const MethodFamily* f : {&kLeastSquares, &kInstrumental, &kGmm, &kFiml, &kLikelihood})
      EXPECT_EQ(estmethod_familyrequested(o, f), f == c.family) << f->name;
    EXPECT_EQ(estmethod_def(c.id).family, c.family);
    // The method's name is the option's word.
    std::string name(estmethod_def(c.id).name);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    EXPECT_EQ(name, c.option);
  }
}

// No option asks for the likelihood: the error model does.
TEST(MethodRequests, TheLikelihoodHasNoOption) {
  StmtOptions o{};
  std::memset(static_cast<void*>(&o), 0xff, sizeof o);
  EXPECT_FALSE(estmethod_requested(o, kEstLike));
}

TEST(MethodRequests, ClearingWithdrawsEveryRequestAndKeepsTheOffOptions) {
  StmtOptions o{};
  for (const Case& c : kCases) c.ask(o);
  o.olsOff = o.n2slsOff = o.n3slsOff = o.surOff = 1;
  o.nDrawGiven = 1;
  estmethod_clearrequests(&o);
  EXPECT_FALSE(estmethod_familyrequested(o, nullptr));
  for (const Case& c : kCases) EXPECT_FALSE(estmethod_requested(o, c.id)) << c.option;
  EXPECT_EQ(o.olsRequested + o.n2slsRequested + o.n3slsRequested + o.surRequested + o.itOls + o.it2sls + o.it3sls +
                o.itSur + o.gmm + o.itGmm + o.fiml,
            0);
  EXPECT_EQ(o.olsOff + o.n2slsOff + o.n3slsOff + o.surOff, 4);
  EXPECT_EQ(o.nDrawGiven, 1);
}

// A stored model keeps the methods its FIT asked for: every method with a
// request option (the whole method table, not only the rows above) has
// exactly one row of the stored fit-option table that reads it, named as
// the method. Without it a model stored by a FIT of that method and loaded
// into a FIT that names no method would fit by the default method instead.
TEST(MethodRequests, EveryRequestIsAStoredFitOption) {
  int32_t methods = 0;
  for (int32_t id = 0; id < kEstMethodCount; ++id) {
    const EstMethodDef& d = estmethod_def(id);
    if (!d.request) continue;
    ++methods;
    std::string name(d.name);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    SCOPED_TRACE(name);
    StmtOptions plain{}, asked{};
    asked.*d.request = 1;
    ProcState ps{};
    RunContext without{}, with{};
    without.opts = &plain;
    with.opts = &asked;
    without.ps = with.ps = &ps;
    std::vector<std::string> rows;
    for (const StoredFitOption& o : modstore_fitoptions())
      if (o.get && o.get(&without) != o.get(&with)) rows.push_back(o.statement);
    ASSERT_EQ(rows.size(), 1u) << "no row of tarvelix/store/fitoptions.tbl stores the request";
    EXPECT_EQ(rows[0], name);
  }
  EXPECT_EQ(methods, (int32_t)(sizeof kCases / sizeof kCases[0]));
}

}  // namespace
