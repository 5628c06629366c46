// Goodness of fit by equation: the derivative of each equation with respect
// to its own endogenous variable, its log-Jacobian sum over the statistics
// pass and the table of the equations' log likelihoods.
#include "tarvelix/estimate/report/goodness_of_fit.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "tarvelix/estimate/report/result_tables.h"
#include "tarvelix/estimate/setup/steps.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "msg_codes.h"

using namespace zeltset;

namespace {

// Collects, for each equation, the log absolute derivative with respect to its own variable and
// the log weights, then turns them into a table of log likelihoods with and without the Jacobian
// term. gof_clear must run before a pass, gof_observe adds one observation at a time into the
// records of GofState, and gof_table reads them afterwards, using gof_row for the arithmetic. A
// term that cannot be formed is carried as a missing value, and gof_table posts warnings about
// derivatives that are absent, missing or zero.
constexpr double kLog2Pi = 1.8378770664093453;  // log(2 pi)

HostString* msg(int n) { return qzStringFromMsg(kDomain, n); }

// Posts a failing code but, unlike the Equations tree, does not set the stop flag, so a table that
// fails leaves the run going.
void checked(int32_t rc) {
  if (rc < 0) qzMsgPutRc((uint32_t)rc);
}

}  // namespace

void gof_clear(RunContext* run) {
  GofState* g = run->fit ? run->fit->gof : nullptr;
  if (!g) return;
  std::memset(g->recs, 0, sizeof(GofRecord) * (size_t)g->neq);
  // obsValues has two halves of neq cells: actual values first, then predicted values.
  for (int32_t i = 0; i < 2 * g->neq; ++i) g->obsValues[i] = kMissing;
}

void gof_observe(RunContext* run, const double* resid, double w, const char* excluded) {
  GofState* g = run->fit ? run->fit->gof : nullptr;
  const FitProblem* p = run->fit ? run->fit->current : nullptr;
  if (!g || !p || !run->opts || !run->opts->gof) return;
  const int32_t neq = g->neq;
  if (p->eqSyms.count != neq) return;
  double* V = g->obsValues;
  for (int32_t e = 0; e < neq; ++e) {
    // Both cells are cleared before any test can skip the equation, so values of the previous
    // observation do not linger.
    V[e] = V[neq + e] = kMissing;
    // Records go by position, so the equation must be the same symbol in the same place as when
    // the state was set up.
    if (p->eqSyms.items[e] != g->eqSyms[e]) continue;
    if (excluded && excluded[e] == '1') continue;
    GofRecord& rec = g->recs[e];
    // Added ahead of the derivative tests, so the plain log likelihood does not depend on the
    // Jacobian. A zero weight makes the sum minus infinity, which gof_row turns into a missing
    // value.
    rec.sumLogW += std::log(w);
    const SymbolRecord* d = g->diag[e];
    if (!d || !d->value) continue;
    const double x = *d->value;
    // The observation is left out of nJac, and the shortfall against n later suppresses the
    // combined likelihood.
    if (notfinite(x)) continue;
    // The sign is dropped: a derivative of -2 adds log 2, about 0.693. A zero adds minus infinity,
    // which no later term can undo, hence the separate count in nZero.
    rec.logJacSum += std::log(std::fabs(x));
    ++rec.nJac;
    if (x == 0) ++rec.nZero;
    const EqRecord& q = p->eqs[e];
    if (q.hasActual && q.actualSymValue && q.predValue) {
      V[e] = *q.actualSymValue;
      V[neq + e] = *q.predValue;
    } else {
      // Without both an actual and a predicted value, the residual takes the second cell and the
      // first stays missing.
      V[neq + e] = resid[e];
    }
  }
}

// With n = 10, sse = 10 and unit weights, log(sse / n) is 0 and logLik is -5 * 2.8379, about
// -14.19. An sse of zero has no finite logarithm, so an exact fit gives missing.
GofRow gof_row(const std::string& equation, int32_t n, double sse, const GofRecord& rec) {
  GofRow r{equation, n, rec.nJac, kMissing, kMissing, kMissing};
  if (n > 0 && sse > 0 && std::isfinite(sse) && std::isfinite(rec.sumLogW))
    r.logLik = -0.5 * n * (kLog2Pi + std::log(sse / n) + 1.0) + 0.5 * rec.sumLogW;
  if (rec.nJac > 0 && rec.nZero == 0 && std::isfinite(rec.logJacSum)) r.logJacSum = rec.logJacSum;
  // The sums are added only if they cover the same observations: one missing derivative among ten
  // leaves nJac at 9 and the result missing.
  if (!ismissing(r.logLik) && !ismissing(r.logJacSum) && rec.nJac == n) r.logLikJac = r.logLik + r.logJacSum;
  return r;
}

// Expects eqs in the order of the records, with matching counts. The notes and warnings come
// before the output tests, so they appear even under noPrint.
void gof_table(RunContext* run, const std::string& method, const std::vector<ResidEqSums>& eqs, bool varEqs) {
  const GofState* g = run->fit ? run->fit->gof : nullptr;
  if (!g || !run->opts || !run->opts->gof || (int32_t)eqs.size() != g->neq) return;
  // The residual sums of such a model are of scaled residuals, and its
  // likelihood is not the normal one of constant variance.
  const bool normal = !varEqs && !run->fit->likeFlag;
  if (!normal) qzMsgPut(kDomain, msg235::kLogLikelihoodsGofTableNormal, {}, MsgSeverity::Note);
  std::vector<GofRow> rows;
  for (int32_t e = 0; e < g->neq; ++e) {
    const ResidEqSums& s = eqs[(size_t)e];
    const GofRecord& rec = g->recs[e];
    rows.push_back(gof_row(s.name, s.nobs, s.sse, rec));
    // Only the likelihoods are blanked; the Jacobian sum does not rest on normal errors and stays.
    if (!normal) rows.back().logLik = rows.back().logLikJac = kMissing;
    const char* var = g->vars[e] ? g->vars[e]->name : "";
    // Every way the Jacobian term falls short is said, not only shown as missing.
    if (!g->diag[e])
      qzMsgPut(kDomain, msg235::kEquationNoDerivativeRespectVariable, {MsgArg::S(s.name.c_str()), MsgArg::S(var)}, MsgSeverity::Warning);
    else if (rec.nJac < s.nobs)
      qzMsgPut(kDomain, msg235::kDerivativeEquationRespectMissingObservations,
               {MsgArg::S(s.name.c_str()), MsgArg::S(var), MsgArg::I(s.nobs - rec.nJac), MsgArg::I(s.nobs)},
               MsgSeverity::Warning);
    // Tested apart from the chain above, so one equation can be warned about both missing and zero
    // derivatives.
    if (rec.nZero > 0)
      qzMsgPut(kDomain, msg235::kDerivativeEquationRespect0Observations, {MsgArg::S(s.name.c_str()), MsgArg::S(var), MsgArg::I(rec.nZero)},
               MsgSeverity::Warning);
  }
  void* mgr = run->ps->outputManager;
  if (!mgr || run->ps->print.noPrint) return;
  ObjAttr a[] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "data", 4), ObjAttr::Obj(kOaNewObject, nullptr),
                 ObjAttr::Int(kOaParentLevel, -1),
                 ObjAttr::Str(kOaLabel, qzStringFromMsgFmt(kDomain, msg235::kNonlinearGoodnessFitEquation, {MsgArg::S(method.c_str())})),
                 ObjAttr::Text(kOaName, "GoodnessOfFit", 13)};
  int32_t rc = objsend(mgr, nullptr, kMsgCreate, 6, a);
  checked(rc);
  void* t = rc < 0 ? nullptr : a[2].value.p;
  if (!t) return;
  // The columns are bound to the addresses of these locals, and a row is added by filling them and
  // sending an add-row message without values. They must stay in scope until the table is closed.
  char eq[64] = "";
  int32_t nobs = 0, nJac = 0;
  double logJac = 0, logLik = 0, logLikJac = 0;
  wyrdefcol(t, msg(msg235::kFitSummaryEquationColumnLabel), "Equation", "l", eq);
  wyrdefcol(t, msg(msg235::kFitObservationsUsedLabel), "NObs", "L", &nobs);
  wyrdefcol(t, msg(msg235::kJacobianObservations), "NJacobian", "L", &nJac);
  wyrdefcol(t, msg(msg235::kLogJacobianSum), "LogJacobianSum", "g", &logJac);
  wyrdefcol(t, msg(msg235::kGoodnessOfFitLogLikelihoodColumnLabel), "LogLik", "g", &logLik);
  wyrdefcol(t, msg(msg235::kLogLikelihoodJacobian), "LogLikJacobian", "g", &logLikJac);
  {
    ObjAttr d[] = {ObjAttr::Text(kOaDynamicName, "Esttype", 7), ObjAttr::Str(kOaValue, qzStringFromC(method.c_str()))};
    checked(objsend(t, nullptr, kMsgDynamic, 2, d));
  }
  checked(objsend(t, nullptr, kMsgEndTemplate, 0, nullptr));
  const char* path = "kym.model.GoodnessOfFit";
  ObjAttr pub[] = {ObjAttr::Obj(kOaUncoded, nullptr), ObjAttr::Obj(kOaUncoded, t), ObjAttr::Text(kOaPath, path, (int64_t)std::strlen(path))};
  rc = objsend(mgr, nullptr, kMsgPublish, 3, pub);
  checked(rc);
  for (const GofRow& r : rows) {
    std::snprintf(eq, sizeof eq, "%s", r.equation.c_str());
    nobs = r.nobs;
    nJac = r.nJac;
    logJac = r.logJacSum;
    logLik = r.logLik;
    logLikJac = r.logLikJac;
    checked(objsend(t, nullptr, kMsgAddRow, 0, nullptr));
  }
  checked(objsend(t, nullptr, kMsgClose, 0, nullptr));
  // rc still holds the result of the publish call, so a table that was not published is closed but
  // not delivered.
  if (rc < 0 || !pub[0].value.p) return;
  ObjAttr dl[] = {ObjAttr::Obj(kOaUncoded, pub[0].value.p)};
  checked(objsend(mgr, nullptr, kMsgDeliver, 1, dl));
}
