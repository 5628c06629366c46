// The heteroscedasticity tests after an estimation: one observation
// pass gathers each equation's residual, derivatives and the listed
// variables; the auxiliary regressions run on what was gathered.
#include "tarvelix/estimate/diagnostics/heteroscedasticity.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "host/program.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/prob/gamma.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"
#include "tarvelix/frame/numcheck.h"

namespace {

using msg235::kDomain;

// ITALL: the auxiliary regression's cross-products of the regressors and
// the centred squared residual, as swept for the statistic, printed
// before the sweep.
void sweptTable(RunContext* run, const std::vector<std::vector<double>>& z, const std::vector<double>& y,
                const std::vector<double>& w, std::vector<std::string> labels) {
  const StmtOptions* so = run->opts;
  void* mgr = run->ps->outputManager;
  // Besides the print options, this keeps out empty data, since z[0] is read next, and a y whose
  // length differs from the number of rows.
  if (!so || !so->itAll || run->ps->print.noPrint || !mgr || z.empty() || y.size() != z.size()) return;
  const size_t k = z[0].size(), o = k + 1;
  // Lower triangle packed by rows: element (i, j) with j <= i sits at i(i+1)/2 + j, and index k
  // stands for y. With two regressors o is 3, the array has 6 entries and the sum of squares of y
  // is the last, at 5.
  std::vector<double> a(o * (o + 1) / 2, 0.0);
  for (size_t t = 0; t < y.size(); ++t)
    for (size_t i = 0; i < o; ++i)
      for (size_t j = 0; j <= i; ++j)
        a[i * (i + 1) / 2 + j] += w[t] * (i < k ? z[t][i] : y[t]) * (j < k ? z[t][j] : y[t]);
  // Pads or cuts the labels to exactly k so that the one appended for the residual lands at index
  // k, the position of y in the matrix.
  labels.resize(k);
  char last[64] = "";
  qzMsgFormat(kDomain, msg235::kAugmentedMatrixResidualLabel, {}, last, sizeof last);
  labels.emplace_back(last);
  // The pointers refer into `labels`, so they are taken only after its last append; a later one
  // could move the strings.
  std::vector<const char*> names;
  for (const std::string& l : labels) names.push_back(l.c_str());
  std::vector<HostString*> work(o + 1, nullptr);
  wyrmatrix(mgr, qzStringFromC("kym.model.SSCP"), work.data(), a.data(), (int32_t)o, names.data(),
            run->ps->matWidth > 0 ? run->ps->matWidth : 12, 0, qzStringFromMsg(kDomain, msg235::kRegressorsAuxiliaryRegressionCentredSquared),
            qzStringFromMsg(kDomain, msg235::kCrossProductsMatrixBeforeSweep), qzStringFromC("SweptMat"));
}



// One request: 'W' (WHITE) or 'B' (BREUSCH=, with its variables).
struct Request {
  char kind;
  std::vector<SymbolRecord*> vars;
};

// Shared between hettest_run, which sizes the vectors, and onObs, which fills them. For an
// equation e the entries rows[e][k][i], e2[e][i] and w[e][i] belong to the same observation for
// every request k; the auxiliary regression relies on these lengths agreeing. The request list is
// borrowed and must outlive the pass.
struct Gather {
  FitProblem* p = nullptr;
  FitState* f = nullptr;
  const std::vector<Request>* reqs = nullptr;
  // Per equation: the rows of every request, the squared residuals, the weights.
  std::vector<std::vector<std::vector<std::vector<double>>>> rows;  // [eq][req][obs]
  std::vector<std::vector<double>> e2, w;
};

// One observation's rows of every request (`data`: the Gather).
void onObs(RunContext* run, void* data) {
  Gather& g = *static_cast<Gather*>(data);
  // The observation's weight: _WEIGHT_ times the WEIGHT variable.
  const double w = zeltobs_weight(run);
  // Written as a negation so that a NaN weight is dropped along with zero and negative ones.
  if (!(w > 0)) return;
  const int32_t neq = g.p->eqSyms.count;
  for (int32_t e = 0; e < neq; ++e) {
    const EqRecord& q = g.p->eqs[e];
    const double r = *q.residValue;
    // Skips this equation only, so equations can end up with different numbers of observations.
    if (!sumsquaresfinite(r)) continue;
    std::vector<double> x((size_t)q.nDerivs);
    bool ok = true;
    for (int32_t t = 0; t < q.nDerivs && ok; ++t) {
      x[(size_t)t] = *q.derivs[t].derivValue;
      ok = sumsquaresfinite(x[(size_t)t]);
    }
    // The rows are staged here and stored only once all requests have accepted the observation.
    // Storing them directly could leave one request with more rows than there are squared
    // residuals.
    std::vector<std::vector<double>> reqRows;
    for (const Request& rq : *g.reqs) {
      if (!ok) break;
      if (rq.kind == 'W') {
        reqRows.push_back(hettest_whiterow(x));
        continue;
      }
      std::vector<double> z;
      for (SymbolRecord* s : rq.vars) {
        const double v = s->value ? *s->value : kMissing;
        // A missing listed variable drops the observation for all requests of this equation, WHITE
        // included, so its tests share one sample.
        if (!sumsquaresfinite(v)) ok = false;
        z.push_back(v);
      }
      // The constant goes last, which is where hettest_run puts its label "1".
      z.push_back(1.0);
      reqRows.push_back(std::move(z));
    }
    if (!ok) continue;
    // The squared residual is divided by the equation's variance when one is given, finite and
    // above the threshold; otherwise the divisor stays 1. A residual of 3 with variance 4 is
    // stored as 2.25.
    double h = 1.0;
    if (q.varValue && std::isfinite(*q.varValue) && *q.varValue > kSqrtMinNormal) h = *q.varValue;
    for (size_t k = 0; k < reqRows.size(); ++k) g.rows[(size_t)e][k].push_back(std::move(reqRows[k]));
    g.e2[(size_t)e].push_back(r * r / h);
    g.w[(size_t)e].push_back(w);
  }
}

std::vector<Request> requests(RunContext* run) {
  std::vector<Request> out;
  for (TaskCell* c = run->ps->cellHead; c; c = c->next) {
    // Only the current FIT's own requests, in statement order.
    if (c->task != run->ps->currentTask) continue;
    Request r{c->kind, {}};
    if (c->kind == 'B' && c->block) {
      // The symbol list starts three elements into the block. A 'B' cell without a block still
      // makes a request, whose only regressor is the constant.
      const auto* list = reinterpret_cast<const SymbolList*>(c->block + 3);
      for (int32_t i = 0; i < list->count; ++i) r.vars.push_back(list->items[i]);
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string shownName(const SymbolRecord* s) {
  std::string n(s->name, s->nameLen);
  // The prefix goes in any letter case, but only when something follows it: "RESID.Y" becomes "Y",
  // while a bare "RESID." is kept.
  if (n.size() > 6 && strncasecmp(n.c_str(), "RESID.", 6) == 0) n.erase(0, 6);
  if (n.size() > 40) n.resize(40);
  return n;
}

void putText(char* cell, size_t cap, const std::string& s) {
  // Longer text is cut to leave room for the terminator; cap must be at least 1, or cap - 1 wraps
  // around.
  const size_t n = std::min(s.size(), cap - 1);
  std::memcpy(cell, s.data(), n);
  cell[n] = 0;
}

}  // namespace

bool hettest_requested(RunContext* run) {
  for (TaskCell* c = run->ps->cellHead; c; c = c->next)
    if (c->task == run->ps->currentTask) return true;
  return false;
}

std::vector<double> hettest_whiterow(const std::vector<double>& x0) {
  std::vector<double> x = x0;
  x.push_back(1.0);
  std::vector<double> z;
  z.reserve(x.size() * (x.size() + 1) / 2);
  // For derivatives (a, b) the extended vector is (a, b, 1) and the result is aa, ba, bb, a, b, 1.
  // The derivatives themselves and the constant are thus among the products, the constant last.
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t j = 0; j <= i; ++j) z.push_back(x[i] * x[j]);
  return z;
}

void hettest_auxstat(const std::vector<std::vector<double>>& z, const std::vector<double>& y,
                     const std::vector<double>& w, double* statistic, int32_t* df) {
  *statistic = kMissing;
  const size_t n = y.size();
  if (n == 0 || z.empty()) return;
  const size_t k = z[0].size();
  // Cross-products of (z, y), full square, order k + 1.
  const size_t o = k + 1;
  // Rows of z must all have the length of the first. Column k holds y, so a[k * o + k] starts as
  // the weighted total sum of squares and shrinks as regressors are swept.
  std::vector<double> a(o * o, 0.0);
  for (size_t t = 0; t < n; ++t) {
    std::vector<double> row = z[t];
    row.push_back(y[t]);
    for (size_t i = 0; i < o; ++i)
      for (size_t j = 0; j < o; ++j) a[i * o + j] += w[t] * row[i] * row[j];
  }
  // The divisor is the number of observations, not the sum of weights. With n = 10, a total of 50
  // and 30 left after the sweep, V is 5 and the statistic (50 - 30) / 5 = 4, which is n times the
  // explained share 0.4.
  const double V = a[k * o + k] / (double)n;
  if (!(V != 0)) return;
  // Sweep the regressors; a pivot whose remaining diagonal is negligible
  // against its original one is collinear and stays unswept.
  std::vector<double> orig(k);
  // Saved before elimination starts, because sweeping one regressor lowers the diagonals of the
  // others.
  for (size_t i = 0; i < k; ++i) orig[i] = a[i * o + i];
  int32_t swept = 0;
  for (size_t p = 0; p < k; ++p) {
    const double d = a[p * o + p];
    // If the second regressor is twice the first, with cross-products 4, 8 and 16, sweeping the
    // first leaves 16 - 2 * 8 = 0, which is not above 1.6e-8, so the second is skipped. A column
    // of zeros fails the first condition.
    if (!(orig[p] > 0) || !(d > 1e-9 * orig[p])) continue;
    ++swept;
    std::vector<double> rowp(a.begin() + (ptrdiff_t)(p * o), a.begin() + (ptrdiff_t)(p * o + o));
    for (size_t i = 0; i < o; ++i) {
      if (i == p) continue;
      const double f = a[i * o + p] / d;
      for (size_t j = 0; j < o; ++j) a[i * o + j] -= f * rowp[j];
    }
  }
  // The remaining diagonal of y is its residual sum of squares; the
  // explained part is what the sweep removed.
  const double ess = a[k * o + k] >= 0 ? (V * (double)n - a[k * o + k]) : V * (double)n;
  *statistic = ess / V;
  *df = swept - 1;
}

// A chi-square variable with df degrees of freedom is twice a gamma variable of shape df / 2,
// hence both halvings. For df 2 and a statistic of 4 the tail is exp(-2), about 0.135.
double hettest_chiprob(double statistic, int32_t df) {
  if (std::isnan(statistic) || df < 1) return kMissing;
  double P = 0, Q = 0, dens = 0;
  if (gammainc(statistic / 2.0, df / 2.0, &P, &Q, &dens) != 0) return kMissing;
  return Q;
}

void hettest_run(RunContext* run, FitProblem* p) {
  ProcState* ps = run->ps;
  const std::vector<Request> reqs = requests(run);
  if (reqs.empty() || ps->stop) return;
  const int32_t neq = p->eqSyms.count;
  Gather g;
  g.p = p;
  g.f = run->fit;
  g.reqs = &reqs;
  // Sized before the pass because onObs indexes by equation and request without checking.
  g.rows.assign((size_t)neq, std::vector<std::vector<std::vector<double>>>(reqs.size()));
  g.e2.assign((size_t)neq, {});
  g.w.assign((size_t)neq, {});
  modpass_run(run, PassLetter::Cross, PassCallback(onObs, &g));
  // A stopped pass may have gathered only part of the observations, so nothing is computed from
  // it.
  if (ps->stop) return;

  void* mgr = ps->outputManager;
  if (!mgr || ps->print.noPrint) return;
  ObjAttr c[] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "data", 4), ObjAttr::Obj(kOaNewObject, nullptr),
                 ObjAttr::Int(kOaParentLevel, -1), ObjAttr::Text(kOaName, "HeteroTest", 10),
                 ObjAttr::Str(kOaLabel, qzStringFromMsg(kDomain, msg235::kHeteroscedasticityTest))};
  // Only negative codes count as failure; one is reported and stops the procedure, and the caller
  // must then return.
  auto fail = [&](int32_t rc) {
    if (rc >= 0) return false;
    qzMsgPutRc((uint32_t)rc);
    ps->stop = 1;
    return true;
  };
  if (fail(objsend(mgr, nullptr, kMsgCreate, 6, c))) return;
  void* t = c[2].value.p;
  char eqCell[64], testCell[64], varCell[257];
  double stat = 0, prob = 0;
  int32_t dfCell = 0;
  // The columns are bound to the addresses of these local cells, so the loop below fills the cells
  // before it sends each kMsgAddRow.
  wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kEquationColumnLabel), "Equation", "c", eqCell);
  wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kHeteroscedasticityTestColumnLabel), "Test", "t", testCell);
  wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kHeteroscedasticityStatisticColumnLabel), "Statistic", "s", &stat);
  wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kHeteroscedasticityDfColumnLabel), "DF", "d", &dfCell);
  wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kHeteroscedasticityPrChiSqColumnLabel), "ProbChiSq", "p", &prob);
  wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kVariableColumnLabel), "Variables", "l", varCell);
  if (fail(objsend(t, nullptr, kMsgEndTemplate, 0, nullptr))) return;
  ObjAttr pub[] = {ObjAttr::Obj(kOaUncoded, nullptr), ObjAttr::Obj(kOaUncoded, t),
                   ObjAttr::Str(kOaPath, qzStringFromC("kym.model.HeteroTest"))};
  if (fail(objsend(mgr, nullptr, kMsgPublish, 3, pub))) return;
  for (int32_t e = 0; e < neq; ++e) {
    const size_t eu = (size_t)e;
    // The centring value: the weighted mean of the squared residuals.
    double sw = 0, swe = 0;
    for (size_t i = 0; i < g.e2[eu].size(); ++i) {
      sw += g.w[eu][i];
      swe += g.w[eu][i] * g.e2[eu][i];
    }
    // Values 1 and 4 with weights 1 and 3 give 13 / 4 = 3.25, hence y of -2.25 and 0.75, whose
    // weighted sum is zero. Without observations y is empty and the statistic comes out missing.
    const double s2 = sw > 0 ? swe / sw : 0.0;
    std::vector<double> y(g.e2[eu].size());
    for (size_t i = 0; i < y.size(); ++i) y[i] = g.e2[eu][i] - s2;
    for (size_t r = 0; r < reqs.size(); ++r) {
      // Reset per request, since hettest_auxstat leaves df alone when it returns early; the row
      // then shows 0 and a missing probability.
      int32_t df = 0;
      {
        // The regressors' labels: the listed variables and the constant,
        // or White's products by number.
        std::vector<std::string> labels;
        const size_t k = g.rows[eu][r].empty() ? 0 : g.rows[eu][r][0].size();
        if (reqs[r].kind != 'W')
          for (SymbolRecord* s : reqs[r].vars) labels.emplace_back(s->name, s->nameLen);
        if (reqs[r].kind != 'W' && labels.size() + 1 == k) labels.emplace_back("1");
        // Two derivatives give six products, labelled Z1 to Z6 in the order hettest_whiterow
        // builds them.
        for (size_t i = labels.size(); i < k; ++i) labels.push_back("Z" + std::to_string(i + 1));
        sweptTable(run, g.rows[eu][r], y, g.w[eu], labels);
      }
      hettest_auxstat(g.rows[eu][r], y, g.w[eu], &stat, &df);
      dfCell = df;
      prob = hettest_chiprob(stat, df);
      // The equation's name appears on its first row only.
      putText(eqCell, sizeof eqCell, r == 0 ? shownName(p->eqSyms.items[e]) : std::string());
      std::string vars;
      if (reqs[r].kind == 'W') {
        char buf[256];
        vars = qzMsgFormat(kDomain, msg235::kProductsRegressors, {}, buf, sizeof buf) < 0 ? std::string() : std::string(buf);
      } else {
        for (SymbolRecord* s : reqs[r].vars) vars += (vars.empty() ? "" : ", ") + std::string(s->name, s->nameLen);
        // The added constant is part of every listed-variables regression.
        vars += vars.empty() ? "1" : ", 1";
      }
      if (vars.size() > 255) vars.resize(255);
      putText(varCell, sizeof varCell, vars);
      char buf[64];
      putText(testCell, sizeof testCell,
              qzMsgFormat(kDomain, reqs[r].kind == 'W' ? msg235::kAllProducts : msg235::kListedVariables, {}, buf, sizeof buf) < 0 ? std::string()
                                                                                              : std::string(buf));
      if (fail(objsend(t, nullptr, kMsgAddRow, 0, nullptr))) return;
    }
  }
  if (fail(objsend(t, nullptr, kMsgClose, 0, nullptr))) return;
  // Delivery uses the object in the first slot of `pub`, so that array must still be in scope
  // here.
  ObjAttr rel[] = {ObjAttr::Obj(kOaUncoded, pub[0].value.p)};
  objsend(mgr, nullptr, kMsgDeliver, 1, rel);
}
