// Profile-likelihood confidence limits (see profile.h).
#include "tarvelix/estimate/inference/profile.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/prob/tdist.h"
#include "tarvelix/estimate/methods/engine.h"

#include <bit>
#include <cmath>
#include "tarvelix/prob/normal.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;
const double kRunUp = std::bit_cast<double>(missingLetterBits('I'));
const double kRunDown = std::bit_cast<double>(missingLetterBits('M'));

// The evaluations of one search: the value of the last one that succeeded
// is the start of every Newton step.
struct Evals {
  ProfileOps& ops;
  double last = 0;
  double operator()(double c) {
    const double f = ops.eval(c);
    if (!notfinite(f)) last = f;
    return f;
  }
};

// Makes the vector interpolated at c between the bracket ends current.
void interpolate(ProfileOps& ops, double a, double b, double c, const std::vector<double>& aVec,
                 const std::vector<double>& bVec) {
  std::vector<double> v(aVec.size());
  for (size_t j = 0; j < v.size(); ++j) v[j] = bVec[j] * (c - a) / (b - a) + aVec[j] * (b - c) / (b - a);
  ops.load(v);
}

double limitFrom(Evals& ev, double a, double fa, double b, double fb, std::vector<double> aVec,
                 std::vector<double> bVec, const ProfileTol& tol) {
  ProfileOps& ops = ev.ops;
  int32_t m = tol.maxIter;
  double s = 1.0;
  double d = ops.slope();
  if (d == 0 || notfinite(d)) return kMissing;
  double c = ops.current() - ev.last / d;
  if (!(a < c && c < b) && std::fabs(fb - fa) > kSqrtMinNormal) c = (a * fb - fa * b) / (fb - fa);
  if (b == a) return kMissing;
  interpolate(ops, a, b, c, aVec, bVec);
  double f = ev(c);
  if (notfinite(f)) return kMissing;
  while (std::fabs(f) > tol.absTol) {
    if (m == 0) return kMissing;
    --m;
    if ((f < 0 && fb < 0) || (f > 0 && fb > 0)) {
      b = c;
      fb = f;
      bVec = ops.save();
    } else {
      a = c;
      fa = f;
      aVec = ops.save();
    }
    d = ops.slope();
    if (d == 0 || notfinite(d)) return kMissing;
    const double step = s * ev.last / d;
    c = ops.current() - step;
    const bool inside = a < c && c < b;
    if ((!inside && fb != fa) || (inside && std::fabs(b - a) > 10 * std::fabs(step))) {
      c = (a * fb - fa * b) / (fb - fa);
      if (std::fabs(std::fabs(b - c) - std::fabs(c - a)) / (b - a) > 0.9) c = (a + b) / 2;
      s = std::max(kUnitRoundoff, s / 2);
    } else {
      s = std::min(1.0, 1.5 * s);
    }
    if (b == a || (a != 0 && std::fabs((b - a) / a) < tol.relTol)) return a;
    interpolate(ops, a, b, c, aVec, bVec);
    f = ev(c);
    if (notfinite(f)) return kMissing;
  }
  // A point found by the evaluation that used up the last step is not taken.
  return m > 0 ? c : kMissing;
}

// One side of the search: dir +1 the upper limit, -1 the lower one.
double oneSide(Evals& ev, const ProfileParm& p, double waldLimit, int dir, const ProfileTol& tol) {
  ProfileOps& ops = ev.ops;
  const double x = p.estimate, se = p.stdErr;
  ops.reset();
  double d = dir > 0 ? waldLimit - x : x - waldLimit;
  if (d == 0) d = kUnitRoundoff * x;
  double c = x + dir * d;
  double f = ev(c);
  // A trial point on the target is the limit, whichever side of it
  // rounding puts it.
  if (!notfinite(f) && std::fabs(f) < tol.absTol) return c;
  // Retreat toward the estimate while the trial point lies outside.
  int32_t i = 2;
  while ((notfinite(f) || f < 0) && i < 10) {
    ops.reset();
    c = x + dir * d / ((double)i * i * i);
    ++i;
    f = ev(c);
  }
  if (notfinite(f)) return kMissing;
  if (std::fabs(f) < tol.absTol) return c;
  if (i >= 10) return kMissing;
  // Walk outward until the profile leaves the region.
  double h = 0.5 * se, t = d, cPrev = c, fPrev = f;
  int32_t left = 10;
  std::vector<double> inner;
  while (f > 0 && std::fabs(f) > tol.absTol) {
    if (left == 0) {
      left = -1;
      break;
    }
    --left;
    cPrev = c;
    fPrev = f;
    inner = ops.save();
    c += dir * h;
    f = ev(c);
    if (notfinite(f)) {
      h /= 2;
      ops.load(inner);
      c = cPrev;
      f = fPrev;
    } else {
      if (f != fPrev) t = h * f / (fPrev - f);
      h *= 8;
      if (!(t > h)) h = std::fabs(t);
    }
    if (se > kSqrtMinNormal && std::fabs(x / se) < 1000 && dir * (c - x) > 1000000 * se) {
      c = dir > 0 ? kRunUp : kRunDown;
      f = 0;
    }
  }
  std::vector<double> outer = ops.save();
  if (std::fabs(f) < tol.absTol) return c;
  if (notfinite(f) || left <= 0) return kMissing;
  if (dir > 0) return limitFrom(ev, cPrev, fPrev, c, f, inner, outer, tol);
  return limitFrom(ev, c, f, cPrev, fPrev, outer, inner, tol);
}

}  // namespace

void modprofl_search(ProfileOps& ops, const ProfileParm& wald, const ProfileTol& tol, double* lower, double* upper) {
  Evals ev{ops};
  *upper = notfinite(wald.upper) ? kMissing : oneSide(ev, wald, wald.upper, +1, tol);
  *lower = notfinite(wald.lower) ? kMissing : oneSide(ev, wald, wald.lower, -1, tol);
}

double modprofl_alpha(double alpha, bool* clamped) {
  *clamped = false;
  if (alpha < 0) return 0.05;
  if (alpha > 0.999) {
    *clamped = true;
    return 0.999;
  }
  if (alpha < 0.0001) {
    *clamped = true;
    return 0.0001;
  }
  return alpha;
}

double modprofl_target(double f0, double alpha, bool lsScaled, int32_t nobs, int32_t np) {
  double q = kMissing;
  if (chisq_quantile(1 - alpha, 1, &q) != 0) return kMissing;
  if (lsScaled && nobs - np > 0) return f0 + q * f0 / (nobs - np);
  return f0 + q / 2;
}

void modprofl_table(RunContext* run, const std::vector<ProfileParm>& parms, double alpha, bool likelihood) {
  void* mgr = run->ps->outputManager;
  if (!mgr || run->ps->print.noPrint) return;
  const double level = (1 - alpha) * 100;
  HostString* label = qzStringFromMsgFmt(kDomain, likelihood ? msg235::kLikelihoodRatioConfidenceIntervalsLabel : msg235::kWaldConfidenceIntervalsLabel, {MsgArg::D(level)});
  HostString* title = qzStringFromMsgFmt(kDomain, likelihood ? msg235::kLikelihoodRatioConfidenceIntervalsTitle : msg235::kWaldConfidenceIntervalsTitle, {MsgArg::D(level)});
  ObjAttr create[] = {ObjAttr::Text(kOaSystem, "wyr", 3),  ObjAttr::Text(kOaObjectKind, "data", 4), ObjAttr::Obj(kOaNewObject, nullptr),
                      ObjAttr::Int(kOaParentLevel, -1),         ObjAttr::Str(kOaLabel, label),      ObjAttr::Text(kOaName, "ConfInterval", 12)};
  if (objsend(mgr, nullptr, kMsgCreate, 6, create) < 0) return;
  void* t = create[2].value.p;
  size_t longest = 0;
  for (const ProfileParm& p : parms) longest = std::max(longest, p.name.size());
  ObjAttr dt[] = {ObjAttr::Text(kOaDynamicName, "title", 5), ObjAttr::Str(kOaValue, title)};
  objsend(t, nullptr, kMsgDynamic, 2, dt);
  ObjAttr dn[] = {ObjAttr::Text(kOaDynamicName, "maxnaml", 7), ObjAttr::Int(kOaValue, (int32_t)std::max<size_t>(12, longest))};
  objsend(t, nullptr, kMsgDynamic, 2, dn);
  char name[65] = {};
  double value = 0, lo = 0, hi = 0;
  wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kParameterColumnLabel), "Parameter", "c", name);
  wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kValue), "Value", "n", &value);
  wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kLower), "LowerCL", "n", &lo);
  wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kUpper), "UpperCL", "n", &hi);
  if (objsend(t, nullptr, kMsgEndTemplate, 0, nullptr) < 0) return;
  ObjAttr pub[] = {ObjAttr::Obj(kOaUncoded, nullptr), ObjAttr::Obj(kOaUncoded, t), ObjAttr::Text(kOaPath, "kym.model.ConfInterval", 22)};
  if (objsend(mgr, nullptr, kMsgPublish, 3, pub) < 0) return;
  for (const ProfileParm& p : parms) {
    std::memset(name, 0, sizeof name);
    std::memcpy(name, p.name.data(), std::min<size_t>(p.name.size(), 64));
    value = p.estimate;
    lo = p.lower;
    hi = p.upper;
    objsend(t, nullptr, kMsgAddRow, 0, nullptr);
  }
  objsend(t, nullptr, kMsgClose, 0, nullptr);
  if (pub[0].value.p) {
    ObjAttr d[] = {ObjAttr::Obj(kOaUncoded, pub[0].value.p)};
    objsend(mgr, nullptr, kMsgDeliver, 1, d);
  }
}

namespace fitmethod {

// ------------------------------------------------- profile-likelihood limits

// The parameter being profiled and the value it is held at, read by the
// profile's constraint callback through its optimiser's callerData.
struct ProfileHold {
  int32_t k = 0;
  double fixed = 0, value = 0;  // value: the parameter less the fixed value
  std::vector<double> coefs;    // 1 at the profiled parameter, else 0
};

int32_t evalProfileRestr(OptState* o) {
  if (auto* hold = static_cast<ProfileHold*>(o->callerData)) hold->value = o->parms[hold->k] - hold->fixed;
  return evalRestr(o);
}

int32_t evalProfileJac(OptState* o) {
  if (!o->step || o->step->nEq + o->step->nActive == 0) return 0;
  return evalProfileRestr(o);
}

// A limit of an estimated parameter that could not be found is missing in
// the table and said in the log; one that runs away (.I, .M) is a value.
void missingLimits(const std::vector<ProfileParm>& parms, bool likelihood) {
  for (const ProfileParm& p : parms) {
    if (notfinite(p.stdErr) || (likelihood && p.stdErr == 0)) continue;
    for (const double* v : {&p.lower, &p.upper})
      if (std::bit_cast<uint64_t>(*v) == kMissingBits)
        qzMsgPut(kDomain, msg235::kConfidenceLimitNotFoundShown, {MsgArg::S(v == &p.lower ? "lower" : "upper"),
                                 MsgArg::S(likelihood ? "likelihood-ratio" : "Wald"), MsgArg::S(p.name.c_str())});
  }
}

// The Wald limits of every parameter, estimate -/+ z times its standard
// error, each moved to where the optimiser copy w can start from. A limit
// whose start cannot be evaluated is missing, and no search starts from it.
std::vector<ProfileParm> waldLimits(MethodRun& E, OptState* w, const MethodStats& st, double z) {
  std::vector<ProfileParm> parms((size_t)E.np);
  for (int32_t j = 0; j < E.np; ++j) {
    ProfileParm& p = parms[(size_t)j];
    p.name = E.p->parms.items[j]->name;
    p.estimate = st.est[(size_t)j];
    p.stdErr = st.se[(size_t)j];
    p.lower = p.upper = kMissing;
    if (notfinite(p.stdErr)) continue;
    for (int side : {1, -1}) {
      std::copy(st.est.begin(), st.est.end(), w->parms);
      w->parms[j] = p.estimate + side * z * p.stdErr;
      (side > 0 ? p.upper : p.lower) = modoptim_evalstart(w) ? w->parms[j] : kMissing;
    }
  }
  return parms;
}

// The profile-likelihood limits: from each Wald limit, the search along
// the parameter held by a constraint of its own, each point a refit of
// the others, for where the objective reaches the target.
void likelihoodLimits(MethodRun& E, OptState* own, RefitRestore& keep, const MethodStats& st,
                      const std::vector<ProfileParm>& parms, double alpha) {
  RunContext* run = E.run;
  const int32_t np = E.np;
  // The objective at the estimates with the weight the refits use.
  E.setParms(st.est.data());
  E.cacheValid = false;
  E.runPass(PassKind::Objective);
  const int32_t nobs = E.nobsUsed;
  if (E.nobs <= 0) return;
  // F: half the least-squares objective, or the negative log likelihood.
  const bool likelihood = E.m->family->likelihood;
  const double half = likelihood ? 1.0 : 0.5;
  const double f0 = half * nobs * (E.obj / E.nobs);
  const bool ls = E.m->scaledRatio != 0;
  // The scaled target counts the parameters the fit left free: a row in
  // force (a restriction, an active bound) takes one.
  const double target = modprofl_target(f0, alpha, ls, nobs, (int32_t)std::lround(E.freeParms()));
  const double floor = std::clamp(run->ps->print.singular, kSqrtMinNormal, 1e-4);
  ProfileHold hold;
  hold.coefs.assign((size_t)np, 0.0);
  std::vector<int32_t> cols((size_t)np);
  std::vector<double*> cells((size_t)np);
  for (int32_t j = 0; j < np; ++j) {
    cols[(size_t)j] = j;
    cells[(size_t)j] = &hold.coefs[(size_t)j];
  }
  OptState* c = optimiserCopy(own, 1, 0, keep.pool);
  if (!c || modoptim_addconstr(cols.data(), cells.data(), np, &hold.value, 0, nullptr, nullptr, nullptr, 0,
                               "Profile Likel", nullptr, c) ||
      !finishCopy(E, own, c, evalProfileRestr, evalProfileJac)) {
    run->ps->stop = 1;
    return;
  }
  struct Unhold {
    OptState* c;
    ~Unhold() { c->callerData = nullptr; }
  } unhold{c};
  c->callerData = &hold;
  E.f->opt = c;
  double slope = 0;
  ProfileOps ops;
  ops.eval = [&](double at) {
    hold.fixed = at;
    c->iter = 0;
    if (modoptim_iterate(c) != 0 || !E.fullAt(c->parms)) return kMissing;
    const double obj = E.cacheObj / E.cacheNobs;
    if (notfinite(obj) || (!likelihood && obj < floor)) return kMissing;
    slope = -E.cacheG[(size_t)hold.k];
    return target - half * nobs * obj;
  };
  ops.slope = [&] { return slope; };
  ops.current = [&] { return c->parms[hold.k]; };
  ops.save = [&] { return std::vector<double>(c->parms, c->parms + np); };
  ops.load = [&](const std::vector<double>& v) { std::copy(v.begin(), v.end(), c->parms); };
  ops.reset = [&] { std::copy(st.est.begin(), st.est.end(), c->parms); };
  // The profile's objective is known only to its rounding: a refit held
  // by its constraint cannot measure R below that level, and a limit
  // cannot be placed closer than the objective's rounding.
  const double level = modoptim_roundfloor(nobs * std::max(E.neq, 1));
  if (c->converge < 4.0 * level) {
    qzMsgPut(kDomain, msg235::kRefitsProfileLikelihoodLimitsUse, {MsgArg::D(4.0 * level), MsgArg::D(c->converge)});
    c->converge = 4.0 * level;
  }
  const double reach = std::max(c->converge, 16.0 * level * level);
  const ProfileTol tol{std::fabs(f0) * reach, reach, c->maxIter};
  std::vector<ProfileParm> lr = parms;
  for (int32_t j = 0; j < np; ++j) {
    ProfileParm& p = lr[(size_t)j];
    // Without a standard error there is nothing to start from; one of 0
    // keeps its Wald limits.
    if (notfinite(p.stdErr) || p.stdErr == 0) continue;
    hold.k = j;
    hold.coefs[(size_t)j] = 1.0;
    slope = 0;
    modprofl_search(ops, parms[(size_t)j], tol, &p.lower, &p.upper);
    hold.coefs[(size_t)j] = 0.0;
  }
  E.f->opt = keep.current;
  missingLimits(lr, true);
  modprofl_table(run, lr, alpha, true);
}

// Wald and profile-likelihood confidence limits of every parameter
// (CLPARMS), on private copies of the method's optimiser; the
// estimation's state is put back afterwards, whatever happens.
void profileLimits(MethodRun& E, OptState* own, const MethodStats& st) {
  RunContext* run = E.run;
  StmtOptions* so = run->opts;
  if (!so->prlWald && !so->prlLr) so->prlLr = 1;
  bool clamped = false;
  const double alpha = modprofl_alpha(so->alpha, &clamped);
  if (clamped) qzMsgPut(kDomain, so->alpha > 0.999 ? msg235::kAlphaAboveLargestAllowed : msg235::kAlphaBelowSmallestAllowed);
  so->alpha = alpha;
  RefitRestore keep(E, own);
  keep.pool = qzPoolCreate("profile", 2048, 4092);
  OptState* w = keep.pool ? optimiserCopy(own, 0, 0, keep.pool) : nullptr;
  if (w) w = finishCopy(E, own, w, evalRestr, evalRestrJac);
  if (!w) {
    run->ps->stop = 1;
    return;
  }
  const std::vector<ProfileParm> parms = waldLimits(E, w, st, probit(1 - alpha / 2));
  if (so->prlWald) {
    missingLimits(parms, false);
    modprofl_table(run, parms, alpha, false);
  }
  if (so->prlLr) likelihoodLimits(E, own, keep, st, parms, alpha);
}

}  // namespace fitmethod
