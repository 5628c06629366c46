// The residual tests after an estimation method: one observation pass
// writes every equation's weighted residual and derivatives at the final
// estimates to a scratch file, and each requested test prints its table
// from passes over that file (the normality statistics and the
// Durbin-Watson probabilities through scratch files of their own).
#include "tarvelix/estimate/diagnostics/residual_tests.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <string>

#include "host/catalogs.h"
#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "host/program.h"
#include "tarvelix/difftests/diagtest.h"
#include "tarvelix/estimate/diagnostics/durbin_watson.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/estimate/diagnostics/heteroscedasticity.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/optim/sweep.h"

namespace {

constexpr int kDomain = 235;
constexpr double kValueLimit = 1.3407807929942597e152;
// Total error bound of the Durbin-Watson probabilities: fine enough that
// the printed four decimals are the exact probability's.
constexpr double kDwAccuracy = 1e-7;

bool usable(double v) { return std::isfinite(v) && std::fabs(v) < kValueLimit; }

// One observation of the pass: its number in the pass, and per equation
// the residual (NaN when unusable), the equation's own derivatives and its
// row over all parameters, all scaled by sqrt(w).
struct Obs {
  int32_t number = 0;
  std::vector<double> r;
  std::vector<std::vector<double>> x;
  std::vector<std::vector<double>> J;
  std::vector<double> z;  // the instruments (instrumental methods)
  bool zOk = true;
};

// The observations of the pass go to a utility file, one fixed-width
// record each: number, instruments usable, the residuals, every
// equation's derivatives, the parameter rows (Chow), the instruments
// (Chow after an instrumental method). The tests read it back in blocks,
// so memory does not grow with the number of observations.
struct Gather {
  FitProblem* p = nullptr;
  FitState* f = nullptr;
  bool wantJ = false;
  bool wantZ = false;
  HostUtilFile* file = nullptr;
  int64_t count = 0;
  int32_t lastNumber = 0;
  int32_t width = 0;
  int32_t status = 0;  // the first failed write
  std::vector<double> rec;
  ~Gather() { modetst_utilclose(&file); }
  int32_t neq() const { return p->eqSyms.count; }
  int32_t np() const { return p->parms.count; }
  int32_t nz() const { return wantZ ? f->instList.count : 0; }
  void layout() {
    width = 2 + neq() + (wantJ ? neq() * np() : 0) + nz();
    for (int32_t e = 0; e < neq(); ++e) width += p->eqs[e].nDerivs;
  }
  void unpack(const double* v, Obs* o) const {
    const int32_t n = neq(), k = np();
    o->number = (int32_t)v[0];
    o->zOk = v[1] != 0;
    o->r.assign(v + 2, v + 2 + n);
    v += 2 + n;
    o->x.resize((size_t)n);
    for (int32_t e = 0; e < n; ++e) {
      o->x[(size_t)e].assign(v, v + p->eqs[e].nDerivs);
      v += p->eqs[e].nDerivs;
    }
    o->J.resize(wantJ ? (size_t)n : 0);
    for (size_t e = 0; e < o->J.size(); ++e, v += k) o->J[e].assign(v, v + k);
    o->z.assign(v, v + nz());
  }
  // Calls fn on every observation in order; false when a read fails.
  template <class Fn>
  bool each(Fn&& fn) const {
    constexpr int64_t kBlock = 256;
    std::vector<double> buf((size_t)(kBlock * width));
    Obs o;
    for (int64_t at = 0; at < count; at += kBlock) {
      const int64_t m = std::min(kBlock, count - at);
      if (qzUtilFileSeek(file, at * 8 * width) != 0 || qzUtilFileRead(file, buf.data(), m * 8 * width) != 0) return false;
      for (int64_t i = 0; i < m; ++i) {
        unpack(&buf[(size_t)(i * width)], &o);
        fn(o);
      }
    }
    return true;
  }
};
Gather* gGather = nullptr;

void onObs(RunContext* run) {
  Gather& g = *gGather;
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
    if (!usable(v)) rec[1] = 0;
    z[i] = v * sw;
  }
  for (int32_t e = 0; e < neq; ++e) {
    const EqRecord& q = g.p->eqs[e];
    double* xe = x;
    x += q.nDerivs;
    double* Je = J + (size_t)e * np;
    r[e] = NAN;
    const double res = *q.residValue;
    if (!usable(res)) continue;
    bool ok = true;
    for (int32_t t = 0; t < q.nDerivs && ok; ++t) {
      xe[t] = *q.derivs[t].derivValue * sw;
      ok = usable(xe[t]);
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

// The position of the equation's constant derivative, -1 without one.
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

// One output table of the tests: create, columns, template end, publish,
// rows, close, release. A failed message reports the host's status and
// sets the stop flag; later calls then do nothing.
class TableOut {
 public:
  TableOut(RunContext* run, const char* name, int label, bool chow = false, int domain = kDomain,
           const char* path = nullptr)
      : run_(run), name_(name), path_(path ? path : std::string("kym.model.") + name) {
    mgr_ = run->ps->outputManager;
    ObjAttr c[] = {ObjAttr::Text(143, "wyr", 3),          ObjAttr::Text(146, "data", 4),
                   ObjAttr::Obj(144, nullptr),            ObjAttr::Int(148, -1),
                   ObjAttr::Int(336, 1),                  ObjAttr::Str(296, qzStringFromMsg(domain, label)),
                   ObjAttr::Str(138, qzStringFromC(name))};
    ObjAttr plain[] = {c[0], c[1], c[2], c[3], c[5], c[6]};
    ObjAttr* a = chow ? c : plain;
    if (fail(objsend(mgr_, nullptr, kMsgCreate, chow ? 7 : 6, a))) return;
    t_ = a[2].value.p;
  }
  bool ok() const { return t_ && !run_->ps->stop; }
  void col(int label, const char* name, const char* kind, void* cell, int domain = kDomain) {
    if (ok()) wyrdefcol(t_, qzStringFromMsg(domain, label), name, kind, cell);
  }
  // A column labelled by its own name.
  void namedCol(const char* name, const char* kind, void* cell) {
    if (ok()) wyrdefcol(t_, qzStringFromC(name), name, kind, cell);
  }
  // Ends the template; with the name width variable unless told not to.
  void endTemplate(bool maxnaml = true) {
    if (!ok()) return;
    if (maxnaml) {
      const FitState* f = run_->fit;
      int32_t w = std::max(12, f ? f->maxNameLen : 0);
      if (f && f->prob[kProbVar].eqSyms.count > 0) w += 6;
      ObjAttr a[] = {ObjAttr::Str(311, qzStringFromC("maxnaml")), ObjAttr::Int13(287, (uint32_t)w)};
      objsend(t_, nullptr, 316, 2, a);
    }
    if (fail(objsend(t_, nullptr, kMsgEndTemplate, 0, nullptr))) t_ = nullptr;
  }
  void publish() {
    if (!ok()) return;
    ObjAttr pub[] = {ObjAttr::Obj(0, nullptr), ObjAttr::Obj(0, t_), ObjAttr::Str(339, qzStringFromC(path_.c_str()))};
    if (fail(objsend(mgr_, nullptr, 422, 3, pub))) return;
    pub_ = pub[0].value.p;
  }
  void row() {
    if (ok()) fail(objsend(t_, nullptr, 329, 0, nullptr));
  }
  void close() {
    if (!ok()) return;
    if (fail(objsend(t_, nullptr, kMsgClose, 0, nullptr))) return;
    if (pub_) {
      ObjAttr rel[] = {ObjAttr::Obj(0, pub_)};
      objsend(mgr_, nullptr, 428, 1, rel);
    }
    t_ = nullptr;
  }

 private:
  bool fail(int32_t rc) {
    if (rc >= 0) return false;
    qzMsgPutRc((uint32_t)rc);
    run_->ps->stop = 1;
    return true;
  }
  RunContext* run_;
  const char* name_;
  std::string path_;
  void* mgr_ = nullptr;
  void* t_ = nullptr;
  void* pub_ = nullptr;
};

// ---------------------------------------------------------------- Godfrey

void godfreyStep(RunContext* run, FitProblem* p, const Gather& g) {
  const int32_t L = run->opts->godfreyLags, neq = p->eqSyms.count;
  TableOut t(run, "Godfrey", 663);
  char eqCell[64];
  int32_t alt = 0;
  double lm = 0, prob = 0;
  t.col(662, "Equation", "c", eqCell);
  t.col(694, "Alt", "d", &alt);
  t.col(695, "LM", "s", &lm);
  t.col(697, "ProbLM", "p", &prob);
  t.endTemplate();
  t.publish();
  std::vector<double> stat((size_t)L), pv((size_t)L);
  for (int32_t e = 0; e < neq && t.ok(); ++e) {
    const EqRecord& q = p->eqs[e];
    const int32_t k = q.nDerivs, c = constDeriv(q);
    // Records: the regressors (the constant first), then the residual.
    std::vector<double> recs;
    int32_t n = 0;
    const bool read = g.each([&](const Obs& o) {
      if (std::isnan(o.r[(size_t)e])) return;
      std::vector<double> x = o.x[(size_t)e];
      if (c > 0) std::swap(x[0], x[(size_t)c]);
      recs.insert(recs.end(), x.begin(), x.end());
      recs.push_back(o.r[(size_t)e]);
      ++n;
    });
    if (!read) n = 0;
    DiagTestRequest r{};
    r.dataInMemory = 1;
    r.testKind = kDiagGodfrey;
    r.variant = 1;
    r.residualsGiven = 1;
    r.depCount = 1;
    r.regCount = k;
    r.lagOrder = L;
    r.obsCount = r.usedCount = n;
    r.data = recs.data();
    r.tol = kMissing;
    r.resultCount = r.resultCap = L;
    r.stat.arr = stat.data();
    r.pValue.arr = pv.data();
    std::fill(stat.begin(), stat.end(), kMissing);
    std::fill(pv.begin(), pv.end(), kMissing);
    if (n > 0) moddiag_run(&r);
    const std::string name = eqName(p, e);
    if (n == 0 || r.returnCode != 0) {
      qzMsgPut(kDomain, 664, {MsgArg::S(name.c_str())});
      std::fill(stat.begin(), stat.end(), kMissing);
      std::fill(pv.begin(), pv.end(), kMissing);
    }
    putText(eqCell, sizeof eqCell, name);
    for (int32_t j = 1; j <= L && t.ok(); ++j) {
      alt = j;
      lm = stat[(size_t)j - 1];
      prob = pv[(size_t)j - 1];
      t.row();
      eqCell[0] = 0;
    }
  }
  t.close();
}

// ---------------------------------------------------------------- Durbin-Watson

// Probabilities Pr(DW < d) of every order with a statistic, from the
// characteristic function of the residual projector of the equation's own
// regressors: the regressor rows go to a utility file that is re-read per
// abscissa, so memory does not grow with n squared. A constant column
// (position c, -1 for none) is a known null vector of the difference form
// and goes last, as a column of ones; without one every column is taken as
// it is (a weighted fit's rows are all scaled by sqrt(w), its constant
// column included). Failures leave missing values.
void dwStreamed(RunContext* run, const Gather& g, int32_t e, int32_t c, const std::vector<double>& stat,
                std::vector<double>* pv) {
  HostUtilFile* file = modetst_utilcreate(run);
  if (!file) return;
  struct Close {
    HostUtilFile* f;
    ~Close() { modetst_utilclose(&f); }
  } closer{file};
  const int32_t ic = c >= 0 ? 1 : 0;
  int32_t kA = -1, n = 0;
  std::vector<double> rec;
  std::vector<std::complex<double>> xpx;
  bool written = true;
  const bool read = g.each([&](const Obs& ob) {
    const double r = ob.r[(size_t)e];
    if (std::isnan(r) || !written) return;
    const std::vector<double>& x = ob.x[(size_t)e];
    rec.assign(1, 1.0);
    for (size_t t = 0; t < x.size(); ++t)
      if ((int32_t)t != c) rec.push_back(x[t]);
    if (kA < 0) {
      kA = (int32_t)rec.size() - 1;
      xpx.assign((size_t)(kA + ic) * (kA + ic + 1) / 2, 0.0);
    }
    rec.push_back(-r);
    if (qzUtilFileWrite(file, rec.data(), 8LL * (int64_t)rec.size()) != 0) {
      written = false;
      return;
    }
    for (int32_t a = 0; a < kA + ic; ++a)
      for (int32_t b = 0; b <= a; ++b)
        xpx[(size_t)packed_index(a, b)] += (a < kA ? rec[(size_t)a + 1] : 1.0) * (b < kA ? rec[(size_t)b + 1] : 1.0);
    ++n;
  });
  if (!read || !written || n == 0) return;
  const int32_t K = (int32_t)stat.size(), p = kA + ic;
  std::vector<double> eig(2 * (size_t)n);
  std::vector<std::complex<double>> cmat, ring((size_t)(K + 1) * (p + 1));
  DwProbRequest q{};
  q.trailing = 1;
  q.m = kA + 1;
  q.records = n;
  q.file = file;
  q.n = n;
  q.eig = eig.data();
  q.ring = ring.data();
  q.acc = kDwAccuracy;
  q.kA = kA;
  q.ic = ic;
  for (int32_t j = 1; j <= K; ++j) {
    if (notfinite(stat[(size_t)j - 1])) continue;
    cmat = xpx;
    q.cmat = cmat.data();
    q.d = stat[(size_t)j - 1];
    q.j = j;
    if (dwprob(&q) == 0) (*pv)[(size_t)j - 1] = q.result;
  }
}

void dwStep(RunContext* run, FitProblem* p, const Gather& g) {
  const StmtOptions* o = run->opts;
  const int32_t K = o->dw, neq = p->eqSyms.count;
  // Exact probabilities need the plain parameter set: no restrictions.
  const bool exact = run->fit->restr == nullptr;
  const bool probs = o->dwProb && exact;
  if (o->dwProb && !exact) qzMsgPut(kDomain, 981);
  TableOut t(run, "DWTest", 696);
  char eqCell[64];
  int32_t order = 0;
  double dw = 0, pdw = 0, pneg = 0;
  t.col(662, "Equation", "c", eqCell);
  t.col(661, "Order", "d", &order);
  t.col(510, "DW", "s", &dw);
  if (probs) {
    t.col(697, "ProbDW", "p", &pdw);
    t.col(710, "ProbDWNeg", "p", &pneg);
  }
  t.endTemplate();
  t.publish();
  const bool weighted = run->fit->weightValue != nullptr;
  for (int32_t e = 0; e < neq && t.ok(); ++e) {
    std::vector<double> u;
    // A weighted fit's constant column is sqrt(w), not a null vector of
    // the difference form: it is taken as an ordinary column.
    const int32_t c = weighted ? -1 : constDeriv(p->eqs[e]);
    g.each([&](const Obs& ob) {
      if (!std::isnan(ob.r[(size_t)e])) u.push_back(ob.r[(size_t)e]);
    });
    const int32_t n = (int32_t)u.size();
    double den = 0;
    for (double v : u) den += v * v;
    std::vector<double> stat((size_t)K, kMissing), pv((size_t)K, kMissing);
    for (int32_t j = 1; j <= K; ++j) {
      double num = 0;
      for (int32_t s = j; s < n; ++s) num += (u[(size_t)s] - u[(size_t)(s - j)]) * (u[(size_t)s] - u[(size_t)(s - j)]);
      if (num > 0 && den > 0) stat[(size_t)j - 1] = num / den;
    }
    if (probs && n > 0) dwStreamed(run, g, e, c, stat, &pv);
    putText(eqCell, sizeof eqCell, eqName(p, e));
    for (int32_t j = 1; j <= K && t.ok(); ++j) {
      order = j;
      dw = stat[(size_t)j - 1];
      pdw = pneg = kMissing;
      const double v = pv[(size_t)j - 1];
      if (!notfinite(dw) && !notfinite(v)) {
        pdw = std::clamp(v, 0.0, 1.0);
        pneg = 1.0 - pdw;
      }
      t.row();
      eqCell[0] = 0;
    }
  }
  t.close();
}

// ---------------------------------------------------------------- normality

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
    qzMsgPut(kDomain, 656);
    t.close();
    return;
  }
  const NormSystem& sys = res.sys;
  if (notfinite(sys.skew)) qzMsgPut(kDomain, 656);
  if (res.noPairs) qzMsgPut(kDomain, 2354, {MsgArg::I(kNormPairLimit), MsgArg::I(acc->rows())});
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

// ---------------------------------------------------------------- Chow

// The generalised inverse of a packed symmetric matrix in place, the rows
// of dependent pivots zeroed.
bool pinv(double* m, int32_t n, SweepWork* sw) {
  std::fill(sw->row_state, sw->row_state + n, '0');
  if (sweep_ginv(m, nullptr, n, n, sw) != 0) return false;
  for (int32_t i = 0; i < n; ++i)
    if (sw->row_state[i] != '1')
      for (int32_t j = 0; j < n; ++j) m[packed_index(i, j)] = 0.0;
  return true;
}

void chowStep(RunContext* run, FitProblem* p, const Gather& g) {
  const StmtOptions* o = run->opts;
  FitState* f = run->fit;
  const int32_t neq = p->eqSyms.count, np = p->parms.count, k1 = np + 1;
  // The system rows: observations in which every equation has its residual.
  auto system = [](const Obs& ob) {
    bool all = ob.zOk;
    for (double v : ob.r) all = all && !std::isnan(v);
    return all;
  };
  auto eachRow = [&](auto&& fn) {
    return g.each([&](const Obs& ob) {
      if (system(ob)) fn(&ob);
    });
  };
  int64_t nrows = 0;
  if (!eachRow([&](const Obs*) { ++nrows; }) || nrows == 0) return;
  // Instrumental methods regress on the derivatives' projections on the
  // instruments of the subsample.
  const int32_t nz = g.wantZ ? f->instList.count : 0;
  // Equations with instrument lists of their own: each equation's
  // positions among the common instruments, and its first moment.
  const bool own = nz > 0 && run->ps->instrumentChain != nullptr;
  std::vector<std::vector<int32_t>> inst;
  std::vector<int32_t> instOff;
  int32_t nMom = 0;
  if (own)
    for (int32_t e = 0; e < neq; ++e) {
      const EqRecord& q = p->eqs[e];
      std::vector<int32_t> I;
      if (q.instList)
        for (int32_t a = 0; a < q.nInst && a < q.instList->count; ++a)
          for (int32_t i = 0; i < nz; ++i)
            if (f->instList.items[i] == q.instList->items[a]) {
              I.push_back(i);
              break;
            }
      instOff.push_back(nMom);
      nMom += (int32_t)I.size();
      inst.push_back(std::move(I));
    }
  SweepWork* sw = sweep_worknew(f->pool, std::max({k1, neq, nz, nMom}), nullptr, nullptr, 0);
  if (!sw) {
    run->ps->stop = 1;
    return;
  }
  struct Free {
    HostPool* pool;
    SweepWork* w;
    ~Free() { sweep_workfree(pool, w); }
  } freeSweep{f->pool, sw};
  // The equations' weights: the inverse of the residual covariance.
  std::vector<double> Sinv((size_t)neq * (neq + 1) / 2, 0.0);
  eachRow([&](const Obs* ob) {
    for (int32_t a = 0; a < neq; ++a)
      for (int32_t b = 0; b <= a; ++b) Sinv[(size_t)packed_index(a, b)] += ob->r[(size_t)a] * ob->r[(size_t)b] / (double)nrows;
  });
  const std::vector<double> S = Sinv;
  if (!pinv(Sinv.data(), neq, sw)) return;
  std::vector<double> M((size_t)k1 * (k1 + 1) / 2);
  auto inSub = [](const Obs* ob, int32_t first, int32_t last) { return ob->number > first && ob->number <= last; };
  const int32_t total = g.lastNumber;
  // One pass sums A'WA of the rows A = [J r] (with instruments Z: Z'Z and
  // Z'A) and records the running sums at every break; a subsample's sums
  // are then a record or the total less a record.
  const size_t nZZ = (size_t)nz * (nz + 1) / 2, nZA = (size_t)neq * nz * k1;
  std::vector<int32_t> breaks;
  const struct {
    int32_t count;
    const int32_t* points;
    int predictive;
  } lists[] = {{o->chow, o->chowPoints, 0}, {o->pchow, o->pchowPoints, 1}};
  // Both subsamples must hold observations: a break point lies from the
  // second observation to the last; any other is an error of its option.
  auto within = [&](int32_t b) { return b >= 2 && b <= total; };
  for (const auto& l : lists)
    for (int32_t i = 0; i < l.count && l.points; ++i) {
      const int32_t b = l.points[i];
      if (within(b)) {
        breaks.push_back(b - 1);
      } else {
        qzMsgPut(kDomain, 2452, {MsgArg::S(l.predictive ? "PCHOW=" : "CHOW="), MsgArg::I(b), MsgArg::I(total)});
      }
    }
  ChowBreakSums sums(nz > 0 ? (int32_t)(nZZ + nZA) : (int32_t)M.size(), std::move(breaks));
  auto fail = [&](int32_t rc) {
    qzMsgPutRc((uint32_t)rc);
    run->ps->stop = 1;
  };
  if (const int32_t rc = sums.open()) return fail(rc);
  const bool read = eachRow([&](const Obs* ob) {
    if (sums.next(ob->number) != 0) return;
    double* acc = sums.sums();
    auto a = [&](int32_t e, int32_t i) { return i < np ? ob->J[(size_t)e][(size_t)i] : ob->r[(size_t)e]; };
    if (nz > 0) {
      double* zz = acc;
      double* za = acc + nZZ;
      for (int32_t i = 0; i < nz; ++i) {
        for (int32_t j = 0; j <= i; ++j) zz[packed_index(i, j)] += ob->z[(size_t)i] * ob->z[(size_t)j];
        for (int32_t e = 0; e < neq; ++e)
          for (int32_t c = 0; c < k1; ++c) za[((size_t)e * nz + i) * k1 + c] += ob->z[(size_t)i] * a(e, c);
      }
      return;
    }
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t d = 0; d < neq; ++d) {
        const double wed = Sinv[(size_t)packed_index(e, d)];
        if (wed == 0) continue;
        for (int32_t i = 0; i < k1; ++i)
          for (int32_t j = 0; j <= i; ++j) acc[packed_index(i, j)] += a(e, i) * wed * a(d, j);
      }
  });
  if (!read) return;
  if (const int32_t rc = sums.finish()) return fail(rc);
  std::vector<double> ZZ(nZZ), ZA(nZA), split(nZZ + nZA);
  auto cross = [&](int32_t first, int32_t last, int32_t* count) -> double* {
    if (nz == 0) {
      if (!sums.split(first, last, M.data(), count)) return nullptr;
    } else {
      std::fill(M.begin(), M.end(), 0.0);
      if (!sums.split(first, last, split.data(), count)) return nullptr;
      std::copy(split.begin(), split.begin() + (ptrdiff_t)nZZ, ZZ.begin());
      std::copy(split.begin() + (ptrdiff_t)nZZ, split.end(), ZA.begin());
    }
    if (own && *count > 0) {
      // With Z_e the instruments of equation e: G = [Z_e'A_e] stacked,
      // Q = [S_ed Z_e'Z_d] and the cross-products G' Q^+ G. With one
      // list for all equations this is the form below.
      std::vector<double> Q((size_t)nMom * (nMom + 1) / 2, 0.0);
      for (int32_t e = 0; e < neq; ++e)
        for (int32_t d = 0; d <= e; ++d) {
          const double sed = S[(size_t)packed_index(e, d)];
          for (size_t a = 0; a < inst[(size_t)e].size(); ++a)
            for (size_t b = 0; b < inst[(size_t)d].size(); ++b) {
              const int32_t i = instOff[(size_t)e] + (int32_t)a, j = instOff[(size_t)d] + (int32_t)b;
              if (j <= i) Q[(size_t)packed_index(i, j)] = sed * ZZ[(size_t)packed_index(inst[(size_t)e][a], inst[(size_t)d][b])];
            }
        }
      if (!pinv(Q.data(), nMom, sw)) return nullptr;
      std::vector<double> G((size_t)nMom * k1);
      for (int32_t e = 0; e < neq; ++e)
        for (size_t a = 0; a < inst[(size_t)e].size(); ++a)
          for (int32_t c = 0; c < k1; ++c)
            G[((size_t)instOff[(size_t)e] + a) * k1 + c] = ZA[((size_t)e * nz + inst[(size_t)e][a]) * k1 + c];
      std::vector<double> QG((size_t)nMom * k1, 0.0);
      for (int32_t i = 0; i < nMom; ++i)
        for (int32_t j = 0; j < nMom; ++j) {
          const double q = Q[(size_t)packed_index(i, j)];
          if (q == 0) continue;
          for (int32_t c = 0; c < k1; ++c) QG[(size_t)i * k1 + c] += q * G[(size_t)j * k1 + c];
        }
      for (int32_t i = 0; i < k1; ++i)
        for (int32_t j = 0; j <= i; ++j) {
          double v = 0;
          for (int32_t m = 0; m < nMom; ++m) v += G[(size_t)m * k1 + i] * QG[(size_t)m * k1 + j];
          M[(size_t)packed_index(i, j)] = v;
        }
    } else if (nz > 0 && *count > 0) {
      if (!pinv(ZZ.data(), nz, sw)) return nullptr;
      // G_d = (Z'Z)^+ (Z'A_d), then M += W_ed (Z'A_e)' G_d.
      std::vector<double> G((size_t)nz * k1);
      for (int32_t d = 0; d < neq; ++d) {
        for (int32_t i = 0; i < nz; ++i)
          for (int32_t c = 0; c < k1; ++c) {
            double v = 0;
            for (int32_t j = 0; j < nz; ++j) v += ZZ[(size_t)packed_index(i, j)] * ZA[((size_t)d * nz + j) * k1 + c];
            G[(size_t)i * k1 + c] = v;
          }
        for (int32_t e = 0; e < neq; ++e) {
          const double wed = Sinv[(size_t)packed_index(e, d)];
          if (wed == 0) continue;
          for (int32_t i = 0; i < k1; ++i)
            for (int32_t j = 0; j <= i; ++j) {
              double v = 0;
              for (int32_t q = 0; q < nz; ++q) v += ZA[((size_t)e * nz + q) * k1 + i] * G[(size_t)q * k1 + j];
              M[(size_t)packed_index(i, j)] += wed * v;
            }
        }
      }
    }
    return M.data();
  };
  // Squared linearised residuals at the coefficients in row np of m.
  auto sse = [&](const double* m, int32_t first, int32_t last) {
    double s = 0;
    const bool read = eachRow([&](const Obs* ob) {
      if (!inSub(ob, first, last)) return;
      for (int32_t e = 0; e < neq; ++e) {
        double r = ob->r[(size_t)e];
        for (int32_t j = 0; j < np; ++j) r -= ob->J[(size_t)e][(size_t)j] * m[packed_index(np, j)];
        s += r * r;
      }
    });
    // A failed read gives no sum, so no statistic.
    return read ? s : NAN;
  };
  int32_t cnt = 0;
  if (!cross(-1, total, &cnt)) return;
  std::fill(sw->row_state, sw->row_state + k1, '0');
  if (sweep_ginv(M.data(), nullptr, np, k1, sw) != 0) return;
  for (int32_t i = 0; i < np; ++i)
    if (sw->row_state[i] != '1') M[(size_t)packed_index(np, i)] = 0.0;
  const double sseAll = sse(M.data(), -1, total);
  // A perfect fit has nothing to test: said, not left out silently. The
  // residuals of an exact fit are rounding, so the sum is measured against
  // that of the linearised fitted values J b and the residuals: an F from
  // residuals below 1e-12 of the signal would be a ratio of rounding.
  double signal = 0;
  eachRow([&](const Obs* ob) {
    for (int32_t e = 0; e < neq; ++e) {
      double v = 0;
      for (int32_t j = 0; j < np; ++j) {
        const SymbolRecord* s = p->parms.items[j];
        if (s->value) v += ob->J[(size_t)e][(size_t)j] * *s->value;
      }
      signal += v * v + ob->r[(size_t)e] * ob->r[(size_t)e];
    }
  });
  if (!(sseAll > 1e-24 * signal)) {
    qzMsgPut(kDomain, 2453);
    return;
  }
  char test[18];
  int32_t bp = 0, num = 0, den = 0;
  double F = 0, prob = 0;
  TableOut t(run, "ChowTest", 719, true);
  t.col(720, "Test", "c", test);
  t.col(766, "BreakPoint", "L", &bp);
  t.col(725, "NumDF", "L", &num);
  t.col(724, "DenDF", "L", &den);
  t.col(726, "FValue", "s", &F);
  t.col(693, "ProbF", "p", &prob);
  t.endTemplate(false);
  for (const auto& l : lists)
    for (int32_t i = 0; i < l.count && l.points && t.ok(); ++i) {
      const int32_t b = l.points[i], nA = b - 1, nB = total - nA;
      if (!within(b)) continue;
      F = esttests_chowstat(np, nA, nB, l.predictive, sseAll, sw, cross, sse, &prob, &den, &num);
      putText(test, sizeof test, msgText(l.predictive ? 722 : 721));
      bp = b;
      t.row();
    }
  t.publish();
  t.close();
}

}  // namespace

void esttests_run(RunContext* run, FitProblem* p, const char* method, int32_t kind, bool gmm, ResidAcc* normal) {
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
    ObjAttr a[] = {ObjAttr::Obj(144, nullptr), ObjAttr::Str(138, qzStringFromC("EstTests")),
                   ObjAttr::Str(296, qzStringFromMsg(kDomain, 336))};
    objsend(ps->outputManager, nullptr, 300, 3, a);
    group = a[0].value.p;
  }
  struct EndGroup {
    void* g;
    ~EndGroup() {
      if (g) objsend(g, nullptr, 4, 0, nullptr);
    }
  } endGroup{group};
  // The general likelihood has residual-based tests only under the t errors.
  const bool likeNormal = kind == 4 && !run->fit->tDistFlag;
  if (het) {
    if (likeNormal) qzMsgPut(kDomain, 912);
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
  g.wantZ = chow && kind == 1 && run->fit->instList.count > 0;
  g.layout();
  if (gather) {
    if (!(g.file = modetst_utilcreate(run))) return;
    gGather = &g;
    modpass_run(run, PassLetter::Cross, onObs);
    gGather = nullptr;
    if (g.status != 0) {
      qzMsgPutRc((uint32_t)g.status);
      ps->stop = 1;
    }
  }
  if (ps->stop) return;
  if (o->godfreyLags != 0) {
    if (likeNormal) qzMsgPut(kDomain, 913);
    else godfreyStep(run, p, g);
  }
  if (ps->stop) return;
  if (o->dw != 0 && dwTable) dwStep(run, p, g);
  if (ps->stop) return;
  if (o->normalTest) normalStep(run, p, normal);
  if (ps->stop) return;
  if (chow) {
    if (gmm || kind >= 3) qzMsgPut(kDomain, 371, {MsgArg::S(method)});
    else chowStep(run, p, g);
  }
}

void esttests_collinprint(RunContext* run, const std::vector<double>& xpx, int32_t n,
                          const std::vector<std::string>& names) {
  ProcState* ps = run->ps;
  void* mgr = ps->outputManager;
  if (!mgr || ps->print.noPrint || ps->stop || n < 1) return;
  auto note = [&](int number) {
    ObjAttr a[] = {ObjAttr::Str(577, qzStringFromMsg(309, number))};
    objsend(mgr, nullptr, 358, 1, a);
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
