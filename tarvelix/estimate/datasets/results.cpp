// The results a method stores with its parameters and writes to the
// output data sets.
#include "tarvelix/estimate/datasets/results.h"

#include <cmath>
#include <cstring>
#include <string>

#include "host/missing.h"
#include "tarvelix/estimate/datasets/fitdata.h"
#include "tarvelix/obsloop/outdata.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/prob/tdist.h"

namespace fitresults {

// Records the estimates of a method run and writes them, with their covariances, to the output
// data sets. storeResult fills one parameter's record and its symbol's result block, and
// storeResults applies it to the equations' parameters and then to the variance stage's.
// writeResults joins both groups, in that order, into one estimate vector and one covariance
// matrix. The vEst pointer must be set even without a variance stage, because an empty vector is
// what marks a stage that has not run.
void storeResult(const char* method, ParmRecord& pr, SymbolRecord* sym, double est, double s, double df, int32_t nobs) {
  const double t = !notfinite(s) && s > 0 ? est / s : kMissing;
  pr.estimate = est;
  pr.stdErr = s;
  pr.tValue = t;
  pr.df = df;
  pr.parmNobs = nobs;
  *pr.value = est;
  // A result block the symbol already has is kept; otherwise it shares the record's, so the block
  // exists before it is filled.
  if (!sym->result) sym->result = pr.valueRec;
  modparmin_putresult(sym, est, s, t, (int32_t)df, method);
  if (SymbolValue* v = sym->result) {
    // The probability of t needs degrees of freedom: without them it is
    // missing (the t distribution would return its failure code).
    v->extra[0] = notfinite(t) || !(df >= 1) ? kMissing : prob_t2(t * t, (int32_t)df);
    // The count goes into the four bytes at offset 4 of extra[1]; the first four stay as they are.
    std::memcpy(reinterpret_cast<char*>(&v->extra[1]) + sizeof(int32_t), &nobs, sizeof(int32_t));
  }
}

void storeResults(const MethodResults& r, const std::vector<double>& est, const std::vector<double>& se,
                  const std::vector<double>& df) {
  for (int32_t j = 0; j < r.np; ++j)
    storeResult(r.method, r.p->parmRecs[j], r.p->parms.items[j], est[(size_t)j], se[(size_t)j], df[(size_t)j],
                r.nobs);
  const std::vector<double>& vEst = *r.vEst;
  for (int32_t j = 0; j < (int32_t)vEst.size(); ++j) {
    // Diagonal element of the nv x nv matrix. A variance that is not positive gives a missing
    // standard error, and storeResult then makes t and its probability missing too.
    const double v = (*r.vCov)[(size_t)j * r.nv + j];
    storeResult(r.method, r.vp->parmRecs[j], r.vp->parms.items[j], vEst[(size_t)j], v > 0 ? std::sqrt(v) : kMissing,
                (*r.vDf)[(size_t)j], r.vNobs);
  }
}

std::vector<double> outestValues(const MethodResults& r, const double* est) {
  std::vector<double> v(est, est + r.np);
  // The result has np values, or np + nv when the stage alternates with the method.
  for (int32_t j = 0; r.varAlternate && r.vp && j < r.nv; ++j)
    v.push_back(r.vEst->empty() ? *r.vp->parmRecs[j].value : (*r.vEst)[(size_t)j]);
  return v;
}

void writeResults(RunContext* run, const MethodResults& r, const std::vector<double>& est,
                  const std::vector<double>& cov, bool covMissing, const std::vector<char>& held, bool sForScores) {
  // The variance stage's covariance is a block of its own: its parameters
  // are estimated with the equations' held.
  const std::vector<double> all = outestValues(r, est.data());
  const int32_t n = (int32_t)all.size();
  std::vector<double> C((size_t)n * n, 0.0);
  const int32_t np = r.np;
  // Copies from stride np to stride n: with np = 2 and one variance parameter, n is 3 and cov[2]
  // lands in C[3]. The cross blocks between the two groups stay zero.
  for (int32_t a = 0; a < np; ++a)
    for (int32_t b = 0; b < np; ++b) C[(size_t)a * n + b] = cov[(size_t)a * np + b];
  const bool varCov = !r.vEst->empty();
  for (int32_t a = np; a < n; ++a)
    for (int32_t b = np; b < n; ++b)
      C[(size_t)a * n + b] = varCov ? (*r.vCov)[(size_t)(a - np) * r.nv + (b - np)] : kMissing;
  std::string state((size_t)n, covMissing ? '0' : '1');
  // A held parameter with zero variance keeps its '1'. A variance parameter with a positive
  // diagonal gets '1' even under covMissing, so np = 2 and n = 3 can give "001".
  for (int32_t j = 0; j < n; ++j)
    if (j < np && j < (int32_t)held.size() && held[(size_t)j] && !covMissing && C[(size_t)j * n + j] == 0) continue;
    else if (!(C[(size_t)j * n + j] > 0)) state[(size_t)j] = '0';
    else if (j >= np) state[(size_t)j] = '1';
  zeltest_putoutest(run, kHoldOutEst, r.method, true, r.nobsUsed, all.data(), run->ps->print.outCov != 0,
                    C.data(), state.c_str());
  zeltest_putmatds(run, kHoldOutS, r.method, r.nobsUsed, r.sMat->data(), r.p->nameSyms);
  zeltest_putmatds(run, kHoldOutSUsed, r.method, r.nobsUsed, r.sUsed->data(), r.p->nameSyms);
  if (sForScores) zeltest_putmatds(run, kHoldOutSN, r.method, r.nobsUsed, r.sMat->data(), r.p->nameSyms);
}

}  // namespace fitresults
