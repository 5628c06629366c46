// The residual tests after an estimation method: one observation pass
// writes every equation's weighted residual and derivatives at the final
// estimates to a scratch file, and each requested test prints its table
// from passes over that file (the normality statistics and the
// Durbin-Watson probabilities through scratch files of their own). The
// driver esttests_run is here with the pass and the normality table; the
// other tests have files of their own (godfrey.cpp, durbin_watson.cpp,
// chow.cpp).
#include "tarvelix/estimate/diagnostics/residual_tests.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "host/catalogs.h"
#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "host/program.h"
#include "tarvelix/estimate/diagnostics/heteroscedasticity.h"
#include "tarvelix/estimate/diagnostics/residual_pass.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"

namespace residtest {

int32_t constDeriv(const EqRecord& q) {
  for (int32_t t = 0; t < q.nDerivs; ++t)
    if (q.derivs[t].derivSym && q.derivs[t].derivSym->kind == 'l') return t;
  return -1;
}

std::string eqName(const FitProblem* p, int32_t e) {
  if (p->eqNames && p->eqNames[e]) return p->eqNames[e];
  const SymbolRecord* s = p->eqSyms.items[e];
  return std::string(s->name, s->nameLen);
}

void putText(char* cell, size_t cap, const std::string& s) {
  const size_t n = std::min(s.size(), cap - 1);
  std::memcpy(cell, s.data(), n);
  cell[n] = 0;
}

std::string msgText(int number) {
  char buf[256];
  return qzMsgFormat(kDomain, number, {}, buf, sizeof buf) < 0 ? std::string() : std::string(buf);
}

namespace {

// Takes from v (length n) its components along the orthonormal vectors q,
// twice, so that what is left is orthogonal to them to rounding; returns
// the norm of what is left.
double orthogonalise(std::vector<double>& v, const std::vector<std::vector<double>>& q) {
  for (int pass = 0; pass < 2; ++pass)
    for (const std::vector<double>& u : q) {
      double d = 0;
      for (size_t i = 0; i < v.size(); ++i) d += u[i] * v[i];
      for (size_t i = 0; i < v.size(); ++i) v[i] -= d * u[i];
    }
  double s = 0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

// Adds to q, largest first, the orthonormalised candidates whose part
// orthogonal to q is above tol, until none is; returns how many it added.
int32_t extend(std::vector<std::vector<double>>& q, std::vector<std::vector<double>> cand, double tol) {
  int32_t added = 0;
  std::vector<char> used(cand.size(), 0);
  for (;;) {
    int32_t best = -1;
    double bestNorm = tol;
    std::vector<double> bestV;
    for (size_t c = 0; c < cand.size(); ++c) {
      if (used[c]) continue;
      std::vector<double> v = cand[c];
      const double nv = orthogonalise(v, q);
      if (nv > bestNorm) {
        best = (int32_t)c;
        bestNorm = nv;
        bestV = std::move(v);
      }
    }
    if (best < 0) return added;
    used[(size_t)best] = 1;
    for (double& x : bestV) x /= bestNorm;
    q.push_back(std::move(bestV));
    ++added;
  }
}

}  // namespace

int32_t freeDirections(const std::vector<std::vector<double>>& rows, int32_t n, std::vector<double>* basis) {
  // The constraint rows, each scaled to unit length, span the constrained
  // directions; the unit vectors then complete them to the whole space,
  // and what they add is the free part.
  std::vector<std::vector<double>> cand;
  for (const std::vector<double>& row : rows) {
    std::vector<double> v((size_t)n, 0.0);
    double s = 0;
    for (int32_t j = 0; j < n && j < (int32_t)row.size(); ++j) s += row[(size_t)j] * row[(size_t)j];
    if (!(s > 0) || !std::isfinite(s)) continue;
    const double len = std::sqrt(s);
    for (int32_t j = 0; j < n && j < (int32_t)row.size(); ++j) v[(size_t)j] = row[(size_t)j] / len;
    cand.push_back(std::move(v));
  }
  std::vector<std::vector<double>> q;
  extend(q, std::move(cand), 1e-10);
  const size_t fixed = q.size();
  std::vector<std::vector<double>> units((size_t)n, std::vector<double>((size_t)n, 0.0));
  for (int32_t j = 0; j < n; ++j) units[(size_t)j][(size_t)j] = 1.0;
  // Each free direction not yet taken leaves a unit vector with a part of
  // length at least 1 / sqrt(n) outside q, so the threshold separates them
  // from rounding.
  const int32_t nf = extend(q, std::move(units), 1e-6);
  basis->assign((size_t)n * nf, 0.0);
  for (int32_t c = 0; c < nf; ++c)
    for (int32_t j = 0; j < n; ++j) (*basis)[(size_t)j * nf + c] = q[fixed + (size_t)c][(size_t)j];
  return nf;
}

int32_t columnSpace(const std::vector<double>& a, int32_t rows, int32_t cols, std::vector<double>* basis) {
  std::vector<std::vector<double>> cand((size_t)cols, std::vector<double>((size_t)rows));
  for (int32_t i = 0; i < rows; ++i)
    for (int32_t c = 0; c < cols; ++c) cand[(size_t)c][(size_t)i] = a[(size_t)i * cols + c];
  std::vector<std::vector<double>> q;
  const int32_t r = extend(q, std::move(cand), 1e-8);
  basis->assign((size_t)rows * r, 0.0);
  for (int32_t c = 0; c < r; ++c)
    for (int32_t i = 0; i < rows; ++i) (*basis)[(size_t)i * r + c] = q[(size_t)c][(size_t)i];
  return r;
}

}  // namespace residtest

using namespace residtest;

namespace {


// One observation's record of the statistics pass, to the gathered file
// (`data`: the Gather).
void onObs(RunContext* run, void* data) {
  Gather& g = *static_cast<Gather*>(data);
  const int32_t number = run->ds->pass.obsCounter;
  g.lastNumber = std::max(g.lastNumber, number);
  // The observation's weight: _WEIGHT_ times the WEIGHT variable.
  const double w = zeltobs_weight(run);
  if (!(w > 0)) return;
  const double sw = std::sqrt(w);
  const int32_t neq = g.neq(), np = g.np();
  std::vector<double>& rec = g.rec;
  rec.assign((size_t)g.width, 0.0);
  rec[0] = number;
  rec[1] = 1;
  double* r = &rec[2];
  double* x = r + neq;
  double* J = x;
  for (int32_t e = 0; e < neq; ++e) J += g.p->eqs[e].nDerivs;
  double* z = J + (g.wantJ ? neq * np : 0);
  for (int32_t i = 0; i < g.nz(); ++i) {
    const SymbolRecord* s = g.f->instList.items[i];
    const double v = s->value ? *s->value : kMissing;
    if (!sumsquaresfinite(v)) rec[1] = 0;
    z[i] = v * sw;
  }
  for (int32_t e = 0; e < neq; ++e) {
    const EqRecord& q = g.p->eqs[e];
    double* xe = x;
    x += q.nDerivs;
    double* Je = J + (size_t)e * np;
    r[e] = NAN;
    const double res = *q.residValue;
    if (!sumsquaresfinite(res)) continue;
    bool ok = true;
    for (int32_t t = 0; t < q.nDerivs && ok; ++t) {
      xe[t] = *q.derivs[t].derivValue * sw;
      ok = sumsquaresfinite(xe[t]);
    }
    if (!ok) continue;
    if (g.wantJ)
      for (int32_t t = 0; t < q.nDerivs; ++t) {
        const int32_t j = q.derivs[t].parmIndex;
        if (j >= 0 && j < np) Je[j] += xe[t];
      }
    r[e] = res * sw;
  }
  if (g.status == 0) g.status = qzUtilFileWrite(g.file, rec.data(), 8LL * g.width);
  if (g.status == 0) ++g.count;
}

void normalStep(RunContext* run, FitProblem* p, ResidAcc* acc) {
  const int32_t neq = p->eqSyms.count;
  TableOut t(run, "NormalityTest", 649);
  char eqCell[64], testCell[64];
  double value = 0, prob = 0;
  t.col(648, "Equation", "c", eqCell);
  t.col(691, "Test", "t", testCell);
  t.col(692, "Value", "s", &value);
  t.col(693, "Prob", "p", &prob);
  t.endTemplate();
  t.publish();
  NormResult res;
  if (!acc || acc->rows() == 0 || esttests_normstats(acc->get(), &res) != 0) {
    qzMsgPut(kDomain, msg235::kNormalityStatisticsResidualsNotComputed);
    t.close();
    return;
  }
  const NormSystem& sys = res.sys;
  if (notfinite(sys.skew)) qzMsgPut(kDomain, msg235::kNormalityStatisticsResidualsNotComputed);
  if (res.noPairs) qzMsgPut(kDomain, msg235::kHenzeZirklerStatisticSumsOver, {MsgArg::I(kNormPairLimit), MsgArg::I(acc->rows())});
  const std::string uni = msgText(res.ks ? 650 : 651);
  for (int32_t e = 0; e < neq && t.ok(); ++e) {
    putText(eqCell, sizeof eqCell, eqName(p, e));
    putText(testCell, sizeof testCell, uni);
    value = res.stat[(size_t)e];
    prob = res.prob[(size_t)e];
    t.row();
  }
  const struct {
    int test;
    double v, p;
  } rows[] = {{652, sys.skew, sys.skewProb}, {653, sys.kurt, sys.kurtProb}, {654, sys.hz, sys.hzProb}};
  putText(eqCell, sizeof eqCell, msgText(655));
  for (const auto& r : rows) {
    putText(testCell, sizeof testCell, msgText(r.test));
    value = r.v;
    prob = r.p;
    t.row();
    eqCell[0] = 0;
  }
  t.close();
}

}  // namespace

void esttests_run(RunContext* run, FitProblem* p, const char* method, MethodKind kind, bool gmm, ResidAcc* normal,
                  const std::vector<std::vector<double>>* active) {
  ProcState* ps = run->ps;
  const StmtOptions* o = run->opts;
  if (!o || ps->stop || !run->fit || !ps->outputManager || ps->print.noPrint) return;
  const bool dwTable = o->dw >= 2 || o->dwProb;
  const bool het = hettest_requested(run);
  if (!het && !o->normalTest && o->godfreyLags == 0 && o->chow == 0 && o->pchow == 0 && !dwTable) return;
  const int64_t count = (dwTable ? 1 : 0) + (het ? 1 : 0) + o->chow + o->pchow + (o->normalTest ? 1 : 0) +
                        o->godfreyLags;
  void* group = nullptr;
  if (count > 1) {
    ObjAttr a[] = {ObjAttr::Obj(kOaNewObject, nullptr), ObjAttr::Str(kOaName, qzStringFromC("EstTests")),
                   ObjAttr::Str(kOaLabel, qzStringFromMsg(kDomain, msg235::kResidualTests))};
    objsend(ps->outputManager, nullptr, kMsgOpenGroup, 3, a);
    group = a[0].value.p;
  }
  struct EndGroup {
    void* g;
    ~EndGroup() {
      if (g) objsend(g, nullptr, kMsgCloseGroup, 0, nullptr);
    }
  } endGroup{group};
  // The general likelihood has residual-based tests only under the t errors.
  const bool likeNormal = kind == MethodKind::Likelihood && !run->fit->tDistFlag;
  if (het) {
    if (likeNormal) qzMsgPut(kDomain, msg235::kHeteroscedasticityTestsNotAvailableGeneral);
    else hettest_run(run, p);
  }
  if (ps->stop) return;
  const bool chow = o->chow != 0 || o->pchow != 0;
  // The normality test reads the rows the method's pass at the estimates
  // kept; the other tests gather their records in a pass of their own.
  const bool gather = o->godfreyLags != 0 || (o->dw != 0 && dwTable) || chow;
  if (!gather && !o->normalTest) return;
  Gather g;
  g.p = p;
  g.f = run->fit;
  g.wantJ = chow;
  g.wantZ = chow && kind == MethodKind::Instrumental && run->fit->instList.count > 0;
  // The constraints in force at the estimates (restrictions, active
  // bounds) leave the fit free in fewer directions: the Godfrey and Chow
  // regressions take the design in those directions only.
  if (active && !active->empty()) {
    g.constrained = true;
    g.nFree = freeDirections(*active, p->parms.count, &g.N);
  }
  g.layout();
  if (gather) {
    if (!(g.file = modetst_utilcreate(run))) return;
    modpass_run(run, PassLetter::Cross, PassCallback(onObs, &g));
    if (g.status != 0) {
      qzMsgPutRc((uint32_t)g.status);
      ps->stop = 1;
    }
  }
  if (ps->stop) return;
  if (o->godfreyLags != 0) {
    if (likeNormal) qzMsgPut(kDomain, msg235::kGodfreyTestNotAvailableGeneral);
    else godfreyStep(run, p, g);
  }
  if (ps->stop) return;
  if (o->dw != 0 && dwTable) dwStep(run, p, g, active);
  if (ps->stop) return;
  if (o->normalTest) normalStep(run, p, normal);
  if (ps->stop) return;
  if (chow) {
    if (gmm || kind == MethodKind::Fiml || kind == MethodKind::Likelihood) qzMsgPut(kDomain, msg235::kChowTestsNotAvailableMethod, {MsgArg::S(method)});
    else chowStep(run, p, g);
  }
}

void esttests_collinprint(RunContext* run, const std::vector<double>& xpx, int32_t n,
                          const std::vector<std::string>& names) {
  ProcState* ps = run->ps;
  void* mgr = ps->outputManager;
  if (!mgr || ps->print.noPrint || ps->stop || n < 1) return;
  auto note = [&](int number) {
    ObjAttr a[] = {ObjAttr::Str(kOaText, qzStringFromMsg(msg309::kDomain, number))};
    objsend(mgr, nullptr, kMsgNote, 1, a);
  };
  CollinResult c;
  if (!esttests_collin(xpx, n, &c)) {
    note(2);
    return;
  }
  if (c.raised) note(4);
  TableOut t(run, "CollinDiagnostics", 5, false, 309, "base.CollinDiagnostics");
  int32_t number = 0;
  double eig = 0, cond = 0;
  std::vector<double> prop((size_t)n);
  t.col(11, "Number", "d", &number, 309);
  t.col(10, "Eigenvalue", "g", &eig, 309);
  t.col(9, "Condition", "g", &cond, 309);
  for (int32_t k = 0; k < n; ++k) t.namedCol(names[(size_t)k].c_str(), "g", &prop[(size_t)k]);
  t.endTemplate(false);
  t.publish();
  for (int32_t i = 0; i < n && t.ok(); ++i) {
    number = i + 1;
    eig = c.eigen[(size_t)i];
    cond = c.condition[(size_t)i];
    prop = c.proportion[(size_t)i];
    t.row();
  }
  t.close();
}

void esttests_hausmanprint(RunContext* run, const std::vector<MethodFit>& fits) {
  ProcState* ps = run->ps;
  if (!ps->outputManager || ps->print.noPrint || ps->stop) return;
  const std::vector<std::pair<int32_t, int32_t>> pairs = esttests_hausmanpairs(fits);
  if (pairs.empty()) return;
  TableOut t(run, "HausmanTest", 715);
  char comp[32], to[32];
  int32_t df = 0;
  double stat = 0, prob = 0;
  t.col(716, "Comp", "c", comp);
  t.col(388, "To", "c", to);
  t.col(688, "DF", "d", &df);
  t.col(571, "Statistic", "s", &stat);
  t.col(689, "ProbChiSq", "p", &prob);
  t.endTemplate(false);
  t.publish();
  for (const auto& [a, b] : pairs) {
    if (b < 0 || !t.ok()) continue;
    esttests_hausman(fits[(size_t)a], fits[(size_t)b], &stat, &df, &prob);
    putText(comp, sizeof comp, fits[(size_t)a].method);
    putText(to, sizeof to, fits[(size_t)b].method);
    t.row();
  }
  t.close();
}
