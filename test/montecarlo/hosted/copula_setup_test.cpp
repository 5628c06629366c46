// The copula set-up of a SOLVE task against a host that lacks what it
// needs: no copula-simulation extension, an extension that makes no
// instance, no routine library for RAND and CDF; and the Frank parameter
// against the number of drawn errors. Each stops the task and says why.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/copsim.h"
#include "host/ext.h"
#include "tarvelix/frame/mcdraws.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/montecarlo/copula.h"
#include "test/support/fakehost.h"
#include "msg_codes.h"

namespace {

// The state one copula call needs, wired together. run and ds point at sibling members, so a copy
// of this struct would still refer to the original.
struct CopulaRun {
  FakeHost host;
  ProcState ps{};
  DataSetState ds{};
  SolveOptions so{};
  McDraws draws{};
  RunContext run{};
  explicit CopulaRun(const char* type, double theta) {
    run.ps = &ps;
    run.ds = &ds;
    run.sopts = &so;
    run.pool = host.newPool();
    ds.mcDraws = &draws;
    draws.seed = 7;
    std::snprintf(so.copulaName, sizeof so.copulaName, "%s", type);
    so.theta = theta;
  }
  bool logged(const std::string& text) const {
    for (const std::string& l : host.logLines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// An extension table whose instance creation fails, counting releases.
int gReleases = 0;
void releaseExt(const CopSimExtension*) { ++gReleases; }
CopSimInstance* noInstance(const CopSimExtension*, void*, void*) { return nullptr; }
// The entries not set here stay null, so set-up may use just create and release before it gives
// up. The table is static, which is why releaseExt counts and frees nothing.
const CopSimExtension kNoInstance = [] {
  CopSimExtension e{};
  e.release = releaseExt;
  e.create = noInstance;
  return e;
}();
const void* loadNoInstance(const char16_t*, int32_t, int32_t) { return &kNoInstance; }
void releaseNothing(const void*) {}
HostEvent* noEvent() { return nullptr; }
int noWait(HostEvent*) { return 1; }
void noEventRelease(HostEvent*) {}
int noPoll() { return 0; }
// Filled by position, so the order has to follow the members of HostExt.
const HostExt kExtTable = {loadNoInstance, releaseNothing, noEvent, noWait, noEventRelease, noPoll};

TEST(CopulaSetup, NoExtensionStopsTheTask) {
  CopulaRun r("Clayton", 2.0);
  EXPECT_EQ(modcop_setup(&r.run, 2), nullptr);
  EXPECT_EQ(r.ps.stop, 1);
  EXPECT_TRUE(r.logged("Unable to load the QZEXT_COPSIMULATE QZ Extension.")) << r.host.logLines.size();
  // Although set-up returned null, the copula and its simulation state stay attached to the draws,
  // with a null instance.
  ASSERT_NE(r.draws.copula, nullptr);
  ASSERT_NE(r.draws.copula->copulaSim, nullptr);
  EXPECT_EQ(r.draws.copula->copulaSim->instance, nullptr);
}

TEST(CopulaSetup, NoInstanceReleasesTheExtensionAndStops) {
  CopulaRun r("Gumbel", 2.0);
  r.host.setExt(&kExtTable);
  gReleases = 0;
  EXPECT_EQ(modcop_setup(&r.run, 2), nullptr);
  EXPECT_EQ(r.ps.stop, 1);
  // The count comes from the extension's own release entry; the host table's releaseNothing does
  // not touch it.
  EXPECT_EQ(gReleases, 1);
  EXPECT_TRUE(r.logged("Unable to create an instance of the QZEXT_COPSIMULATE QZ Extension."));
}

TEST(CopulaSetup, HostFunctionsThatCannotBeFoundAreInternalErrors) {
  for (const char* type : {"t", "NormalMix"}) {
    CopulaRun r(type, 5.0);
    // One component with probability 1 and variance 2 is a valid mixture, so NormalMix gets past
    // that check and on to the function lookup. The t copula is given the same fields.
    double p[1] = {1}, v[1] = {2};
    r.so.mixCount = 1;
    r.so.mixProb = p;
    r.so.mixValue = v;
    EXPECT_EQ(modcop_setup(&r.run, 2), nullptr) << type;
    EXPECT_EQ(r.ps.stop, 1) << type;
    ASSERT_FALSE(r.host.internalErrors.empty()) << type;
    EXPECT_EQ(r.host.internalErrors[0], "Can't find STREAMINIT function") << type;
  }
}

TEST(CopulaSetup, MixtureComponentOfVarianceZeroIsRefused) {
  CopulaRun r("NormalMix", 0.0);
  double p[2] = {0.5, 0.5}, v[2] = {1, 0};
  r.so.mixCount = 2;
  r.so.mixProb = p;
  r.so.mixValue = v;
  EXPECT_EQ(modcop_setup(&r.run, 2), nullptr);
  EXPECT_EQ(r.ps.stop, 1);
  // Components are numbered from 1 in the message: the zero variance is v[1], reported as
  // component 2.
  EXPECT_TRUE(r.logged("component 2 has 0"));
  // This host lacks the routine library as well, so an empty list shows that the mixture is
  // refused before any function is looked up.
  EXPECT_TRUE(r.host.internalErrors.empty());
}

TEST(CopulaSetup, FrankParameterAgainstTheNumberOfErrors) {
  struct Case {
    double theta;
    int32_t errors;
    bool refused;
  } cases[] = {{-1, 3, true}, {-1, 2, false}, {-0.5, 5, true}, {2, 3, false}};
  for (const Case& c : cases) {
    CopulaRun r("Frank", c.theta);
    CopulaSpec cop{};
    std::snprintf(cop.type, sizeof cop.type, "Frank");
    cop.theta = c.theta;
    // modcop_bind is called without modcop_setup, so the specification is filled by hand and
    // attached to the draws first.
    r.draws.copula = &cop;
    EXPECT_EQ(modcop_bind(&r.run, c.errors), !c.refused) << c.theta << " " << c.errors;
    int n937 = 0;
    // Domain and number must both match for a message to count. A refusal logs it exactly once, an
    // accepted parameter not at all.
    for (const RecordedMessage& m : r.host.messages) n937 += m.domain == msg235::kDomain && m.number == msg235::kParameterValueCopulaOutRange;
    EXPECT_EQ(n937, c.refused ? 1 : 0) << c.theta << " " << c.errors;
    EXPECT_EQ(r.ps.stop, c.refused ? 1 : 0);
  }
}

}  // namespace
