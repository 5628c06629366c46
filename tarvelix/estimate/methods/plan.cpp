// The method sequence of one BY group and the small rules it relies on:
// which methods run as first stages of later ones, where each method's S
// comes from, the START= grid order and the guarded log start value.
#include <cmath>
#include <limits>

#include "host/missing.h"
#include "tarvelix/estimate/methods/methods.h"
#include "tarvelix/estimate/methods/family.h"

namespace {

using O = StmtOptions;
using Q = EstRequests;

// In EstMethodId order. name, family, single, iterated, scaledRatio,
// historyS, finalRank; the options that ask for the method and turn it
// off; the same as the sequence reads them.
const EstMethodDef kMethods[kEstMethodCount] = {
    {"OLS     ", &kLeastSquares, 1, 0, 1, 0, 11, &O::olsRequested, &O::olsOff, &Q::ols, &Q::olsOff},
    {"2SLS    ", &kInstrumental, 1, 0, 1, 0, 7, &O::n2slsRequested, &O::n2slsOff, &Q::n2sls, &Q::n2slsOff},
    {"ITOLS   ", &kLeastSquares, 1, 1, 0, 1, 10, &O::itOls, nullptr, &Q::itOls, nullptr},
    {"IT2SLS  ", &kInstrumental, 1, 1, 0, 0, 6, &O::it2sls, nullptr, &Q::it2sls, nullptr},
    {"SUR     ", &kLeastSquares, 0, 0, 0, 0, 9, &O::surRequested, &O::surOff, &Q::sur, &Q::surOff},
    {"3SLS    ", &kInstrumental, 0, 0, 0, 0, 5, &O::n3slsRequested, &O::n3slsOff, &Q::n3sls, &Q::n3slsOff},
    {"ITSUR   ", &kLeastSquares, 0, 1, 0, 1, 8, &O::itSur, nullptr, &Q::itSur, nullptr},
    {"IT3SLS  ", &kInstrumental, 0, 1, 0, 1, 4, &O::it3sls, nullptr, &Q::it3sls, nullptr},
    {"GMM     ", &kGmm, 0, 0, 0, 0, 3, &O::gmm, nullptr, &Q::gmm, nullptr},
    {"ITGMM   ", &kGmm, 0, 1, 0, 1, 2, &O::itGmm, nullptr, &Q::itGmm, nullptr},
    {"FIML    ", &kFiml, 0, 0, 0, 0, 1, &O::fiml, nullptr, &Q::fiml, nullptr},
    {"Liklhood", &kLikelihood, 0, 0, 0, 0, 0, nullptr, nullptr, &Q::like, nullptr},
};

bool isMissingValue(double v) { return std::isnan(v); }

}  // namespace

const EstMethodDef& estmethod_def(int32_t id) { return kMethods[id]; }

bool estmethod_requested(const StmtOptions& o, int32_t id) {
  const EstMethodDef& d = kMethods[id];
  return d.request && o.*d.request != 0;
}

bool estmethod_familyrequested(const StmtOptions& o, const MethodFamily* family, int32_t EstMethodDef::*column) {
  for (int32_t id = 0; id < kEstMethodCount; ++id)
    if ((!family || kMethods[id].family == family) && (!column || kMethods[id].*column != 0) &&
        estmethod_requested(o, id))
      return true;
  return false;
}

void estmethod_clearrequests(StmtOptions* o) {
  for (const EstMethodDef& d : kMethods)
    if (d.request) o->*d.request = 0;
}

std::vector<EstPlanStep> zeltrun_plan(const EstRequests& q, bool* surNoSource) {
  std::vector<EstPlanStep> plan;
  if (surNoSource) *surNoSource = false;
  // Any method asked for besides FIML and the likelihood.
  bool others = false;
  for (const EstMethodDef& d : kMethods)
    others |= d.family != &kFiml && d.family != &kLikelihood && q.*d.asked;
  const bool fimlAlone = q.fiml && !others;
  // OLS: requested, or the first stage of SUR (or of FIML without
  // instruments) when S has no other source.
  const bool olsStep =
      q.ols || q.likeFiml || ((q.sur || (fimlAlone && !q.needInst)) && !q.sdata && !q.itOls);
  if (olsStep && !q.olsOff) plan.push_back({kEstOls, q.ols ? 1 : 0, kSIdentity, SKeptAs::OlsS});
  // 2SLS: requested, or the first stage of 3SLS (or of FIML with
  // instruments, or of GMM without VDATA=).
  const bool skip2 = !q.n2sls &&
                     ((!q.n3sls && !(fimlAlone && q.needInst)) || q.sdata || q.it2sls) &&
                     (!(q.gmm || q.itGmm) || q.vdata);
  if (!skip2 && !q.n2slsOff) plan.push_back({kEst2sls, q.n2sls ? 1 : 0, kSIdentity, SKeptAs::TwoSlsS});
  if (q.itOls) plan.push_back({kEstItOls, 1, kSIdentity, SKeptAs::Nothing});
  if (q.it2sls) plan.push_back({kEstIt2sls, 1, kSIdentity, SKeptAs::Nothing});
  if (!q.surOff && (q.sur || (fimlAlone && !q.needInst))) {
    if (!q.sdata && !q.itOls && q.olsOff && surNoSource) *surNoSource = true;
    plan.push_back({kEstSur, q.sur ? 1 : 0, kSFromOls, SKeptAs::Nothing});
  }
  if (!q.n3slsOff && (q.n3sls || (fimlAlone && q.needInst))) plan.push_back({kEst3sls, q.n3sls ? 1 : 0, kSFrom2sls, SKeptAs::Nothing});
  if (q.itSur) plan.push_back({kEstItSur, 1, kSKeep, SKeptAs::Nothing});
  if (q.it3sls) plan.push_back({kEstIt3sls, 1, kSKeep, SKeptAs::Nothing});
  if (q.gmm) plan.push_back({kEstGmm, 1, kSKeep, SKeptAs::Nothing});
  if (q.itGmm) plan.push_back({kEstItGmm, 1, kSKeep, SKeptAs::Nothing});
  if (q.fiml) plan.push_back({kEstFiml, 1, kSKeep, SKeptAs::Nothing});
  if (q.like) plan.push_back({kEstLike, 1, kSKeep, SKeptAs::Nothing});
  return plan;
}

double zeltrun_logstart(double ss, double w, bool* noted) {
  if (noted) *noted = false;
  const double ratio = ss / w;
  if (!(ratio > 0) || std::isinf(ratio)) {
    if (noted) *noted = true;
    return -20.0;
  }
  return std::log(ratio);
}

int64_t zeltstart_gridsize(const std::vector<std::vector<double>>& values) {
  int64_t n = 1;
  for (const auto& v : values)
    if (!v.empty()) {
      if (n > std::numeric_limits<int64_t>::max() / (int64_t)v.size()) return -1;
      n *= (int64_t)v.size();
    }
  return n;
}

void zeltstart_gridpoint(const std::vector<std::vector<double>>& values, int64_t k, double* out) {
  // The last parameter varies fastest, like the digits of a number.
  for (size_t j = values.size(); j-- > 0;) {
    const auto& v = values[j];
    if (v.empty()) continue;
    const int64_t c = (int64_t)v.size();
    out[j] = v[(size_t)(k % c)];
    k /= c;
  }
}

int64_t zeltstart_best(const std::vector<double>& objectives) {
  int64_t best = -1;
  for (size_t i = 0; i < objectives.size(); ++i) {
    const double v = objectives[i];
    if (isMissingValue(v) || std::isinf(v)) continue;
    if (best < 0 || v < objectives[(size_t)best]) best = (int64_t)i;
  }
  return best;
}
