// The Chow tests (CHOW=, PCHOW=) of the residual tests: the system's
// linearised regression of the residuals on the parameter rows, weighted by
// the inverse residual covariance (with instruments, on the rows'
// projections), fitted over the whole sample and over the subsamples of
// each break point. One pass over the gathered observations records the
// running cross-products at every break.
#include <algorithm>
#include <cmath>
#include <vector>

#include "tarvelix/estimate/diagnostics/residual_pass.h"
#include "tarvelix/estimate/diagnostics/residual_tests.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/optim/sweep.h"
#include "msg_codes.h"

namespace residtest {
namespace {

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

// The system rows: observations in which every equation has its residual.
bool systemRow(const Obs& ob) {
  bool all = ob.zOk;
  for (double v : ob.r) all = all && !std::isnan(v);
  return all;
}

// Calls fn on every system row; false when a read fails.
template <class Fn>
bool eachRow(const Gather& g, Fn&& fn) {
  return g.each([&](const Obs& ob) {
    if (systemRow(ob)) fn(&ob);
  });
}

// One list of break points and whether its tests are predictive.
struct BreakList {
  int32_t count;
  const int32_t* points;
  int predictive;
};

// Both subsamples must hold observations: a break point lies from the
// second observation to the last.
bool within(int32_t b, int32_t total) { return b >= 2 && b <= total; }

// The last observation before each valid break of the lists; any other
// point is an error of its option.
std::vector<int32_t> breakRows(const BreakList (&lists)[2], int32_t total) {
  std::vector<int32_t> breaks;
  for (const auto& l : lists)
    for (int32_t i = 0; i < l.count && l.points; ++i) {
      const int32_t b = l.points[i];
      if (within(b, total)) {
        breaks.push_back(b - 1);
      } else {
        qzMsgPut(kDomain, msg235::kBreakPointNotWithinObservations, {MsgArg::S(l.predictive ? "PCHOW=" : "CHOW="), MsgArg::I(b), MsgArg::I(total)});
      }
    }
  return breaks;
}

// The sums of the test over the system rows. Each row is A = [J r] per
// equation; without instruments the sums are A'WA (W the inverse residual
// covariance), with instruments Z they are Z'Z and Z'A, and a subsample's
// cross-products are formed from them.
struct ChowSums {
  const Gather& g;
  int32_t neq, np, k1, nz;  // np: the regression's columns (the free directions under constraints)
  // Equations with instrument lists of their own: each equation's
  // positions among the common instruments, and its first moment.
  bool own;
  std::vector<std::vector<int32_t>> inst;
  std::vector<int32_t> instOff;
  int32_t nMom = 0;
  SweepWork* sw = nullptr;
  std::vector<double> S, Sinv, M;
  size_t nZZ, nZA;
  std::vector<double> ZZ, ZA, split;
  const ChowBreakSums* breaks = nullptr;

  ChowSums(RunContext* run, const FitProblem* p, const Gather& gather)
      : g(gather),
        neq(p->eqSyms.count),
        // Under constraints the regression is on the parameter rows in the
        // directions the constraints leave free, in every subsample too.
        np(gather.constrained ? gather.nFree : p->parms.count),
        k1(np + 1),
        // Instrumental methods regress on the derivatives' projections on
        // the instruments of the subsample.
        nz(gather.wantZ ? run->fit->instList.count : 0),
        own(nz > 0 && run->ps->instrumentChain != nullptr),
        M((size_t)k1 * (k1 + 1) / 2),
        nZZ((size_t)nz * (nz + 1) / 2),
        nZA((size_t)neq * nz * k1),
        ZZ(nZZ),
        ZA(nZA),
        split(nZZ + nZA) {
    if (own) ownInstruments(p, run->fit);
  }

  void ownInstruments(const FitProblem* p, const FitState* f) {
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
  }

  // A read of the gathered observations failed: the statistics it feeds
  // are not computed (said once).
  mutable bool readFailed = false;

  // The equations' weights: the inverse of the residual covariance of the
  // nrows system rows (S keeps the covariance). False when not invertible
  // or not read.
  bool residualWeights(int64_t nrows) {
    Sinv.assign((size_t)neq * (neq + 1) / 2, 0.0);
    const bool read = eachRow(g, [&](const Obs* ob) {
      for (int32_t a = 0; a < neq; ++a)
        for (int32_t b = 0; b <= a; ++b)
          Sinv[(size_t)packed_index(a, b)] += ob->r[(size_t)a] * ob->r[(size_t)b] / (double)nrows;
    });
    if (!read) {
      readFailed = true;
      return false;
    }
    S = Sinv;
    return pinv(Sinv.data(), neq, sw);
  }

  // Doubles per running sum.
  int32_t width() const { return nz > 0 ? (int32_t)(nZZ + nZA) : (int32_t)M.size(); }

  // Adds the row of one observation to the running sums acc.
  void accumulate(const Obs* ob, double* acc) const {
    const auto& J = g.constrained ? ob->Jf : ob->J;
    auto a = [&](int32_t e, int32_t i) { return i < np ? J[(size_t)e][(size_t)i] : ob->r[(size_t)e]; };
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
  }

  // The cross-products of rows first < number <= last (see
  // ChowBreakSums::split) and their count; null when not formed. The
  // rows asked for are those the sums recorded, so a split that fails is a
  // record not read back.
  double* cross(int32_t first, int32_t last, int32_t* count) {
    if (nz == 0) {
      if (!breaks->split(first, last, M.data(), count)) return splitNotRead();
    } else {
      std::fill(M.begin(), M.end(), 0.0);
      if (!breaks->split(first, last, split.data(), count)) return splitNotRead();
      std::copy(split.begin(), split.begin() + (ptrdiff_t)nZZ, ZZ.begin());
      std::copy(split.begin() + (ptrdiff_t)nZZ, split.end(), ZA.begin());
    }
    if (own && *count > 0) {
      if (!ownInstrumentCross()) return nullptr;
    } else if (nz > 0 && *count > 0) {
      if (!commonInstrumentCross()) return nullptr;
    }
    return M.data();
  }

  double* splitNotRead() {
    readFailed = true;
    return nullptr;
  }

  // With Z_e the instruments of equation e: G = [Z_e'A_e] stacked,
  // Q = [S_ed Z_e'Z_d] and the cross-products G' Q^+ G. With one list for
  // all equations this is the form of commonInstrumentCross.
  bool ownInstrumentCross() {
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
    if (!pinv(Q.data(), nMom, sw)) return false;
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
    return true;
  }

  // G_d = (Z'Z)^+ (Z'A_d), then M += W_ed (Z'A_e)' G_d.
  bool commonInstrumentCross() {
    if (!pinv(ZZ.data(), nz, sw)) return false;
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
    return true;
  }

  // Squared linearised residuals of rows first < number <= last at the
  // coefficients in row np of m; a failed read gives no sum (NaN), so no
  // statistic.
  double sse(const double* m, int32_t first, int32_t last) const {
    double s = 0;
    const bool read = eachRow(g, [&](const Obs* ob) {
      if (!(ob->number > first && ob->number <= last)) return;
      const auto& J = g.constrained ? ob->Jf : ob->J;
      for (int32_t e = 0; e < neq; ++e) {
        double r = ob->r[(size_t)e];
        for (int32_t j = 0; j < np; ++j) r -= J[(size_t)e][(size_t)j] * m[packed_index(np, j)];
        s += r * r;
      }
    });
    if (!read) readFailed = true;
    return read ? s : NAN;
  }

  // The whole sample's sum of squared residuals of the fit; false when
  // the fit is not formed.
  bool fullSampleSse(int32_t total, double* sseAll) {
    int32_t cnt = 0;
    if (!cross(-1, total, &cnt)) return false;
    std::fill(sw->row_state, sw->row_state + k1, '0');
    if (sweep_ginv(M.data(), nullptr, np, k1, sw) != 0) return false;
    for (int32_t i = 0; i < np; ++i)
      if (sw->row_state[i] != '1') M[(size_t)packed_index(np, i)] = 0.0;
    *sseAll = sse(M.data(), -1, total);
    return true;
  }

  // The sum of squares of the linearised fitted values J b and of the
  // residuals, against which a perfect fit is measured; false when not read.
  bool signal(const FitProblem* p, double* out) const {
    double signal = 0;
    const bool read = eachRow(g, [&](const Obs* ob) {
      for (int32_t e = 0; e < neq; ++e) {
        double v = 0;
        for (int32_t j = 0; j < p->parms.count; ++j) {
          const SymbolRecord* s = p->parms.items[j];
          if (s->value) v += ob->J[(size_t)e][(size_t)j] * *s->value;
        }
        signal += v * v + ob->r[(size_t)e] * ob->r[(size_t)e];
      }
    });
    if (!read) readFailed = true;
    *out = signal;
    return read;
  }
};

// The ChowTest table: one row per valid break point of each list.
void chowTable(RunContext* run, const BreakList (&lists)[2], int32_t total, double sseAll, ChowSums& w) {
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
  const ChowCross cross = [&](int32_t first, int32_t last, int32_t* count) { return w.cross(first, last, count); };
  const ChowSse sse = [&](const double* m, int32_t first, int32_t last) { return w.sse(m, first, last); };
  for (const auto& l : lists)
    for (int32_t i = 0; i < l.count && l.points && t.ok(); ++i) {
      const int32_t b = l.points[i], nA = b - 1, nB = total - nA;
      if (!within(b, total)) continue;
      F = esttests_chowstat(w.np, nA, nB, l.predictive, sseAll, w.sw, cross, sse, &prob, &den, &num);
      putText(test, sizeof test, msgText(l.predictive ? 722 : 721));
      bp = b;
      t.row();
    }
  t.publish();
  t.close();
}

}  // namespace

void chowStep(RunContext* run, FitProblem* p, const Gather& g) {
  const StmtOptions* o = run->opts;
  FitState* f = run->fit;
  // A failed read of the gathered observations leaves the tests out; said,
  // and an error of the step.
  const auto readFailed = [] { qzMsgPut(kDomain, msg235::kResidualTestsScratchFileNotRead, {MsgArg::S("Chow test")}); };
  // Constraints that hold every parameter leave no regression to fit in
  // the subsamples: said, not a row of missing values.
  if (g.constrained && g.nFree == 0) {
    qzMsgPut(kDomain, msg235::kChowTestsNotComputedNoFreeDirection);
    return;
  }
  int64_t nrows = 0;
  if (!eachRow(g, [&](const Obs*) { ++nrows; })) return readFailed();
  if (nrows == 0) return;
  ChowSums w(run, p, g);
  SweepWork* sw = sweep_worknew(f->pool, std::max({w.k1, w.neq, w.nz, w.nMom}), nullptr, nullptr, 0);
  if (!sw) {
    run->ps->stop = 1;
    return;
  }
  struct Free {
    HostPool* pool;
    SweepWork* w;
    ~Free() { sweep_workfree(pool, w); }
  } freeSweep{f->pool, sw};
  w.sw = sw;
  if (!w.residualWeights(nrows)) {
    if (w.readFailed) readFailed();
    return;
  }
  // One pass sums the rows and records the running sums at every break; a
  // subsample's sums are then a record or the total less a record.
  const int32_t total = g.lastNumber;
  const BreakList lists[2] = {{o->chow, o->chowPoints, 0}, {o->pchow, o->pchowPoints, 1}};
  ChowBreakSums sums(w.width(), breakRows(lists, total));
  auto fail = [&](int32_t rc) {
    qzMsgPutRc((uint32_t)rc);
    run->ps->stop = 1;
  };
  if (const int32_t rc = sums.open()) return fail(rc);
  const bool read = eachRow(g, [&](const Obs* ob) {
    if (sums.next(ob->number) != 0) return;
    w.accumulate(ob, sums.sums());
  });
  if (!read) return readFailed();
  if (const int32_t rc = sums.finish()) return fail(rc);
  w.breaks = &sums;
  double sseAll = 0;
  if (!w.fullSampleSse(total, &sseAll) || w.readFailed) {
    if (w.readFailed) readFailed();
    return;
  }
  // A perfect fit has nothing to test: said, not left out silently. The
  // residuals of an exact fit are rounding, so the sum is measured against
  // that of the linearised fitted values J b and the residuals: an F from
  // residuals below 1e-12 of the signal would be a ratio of rounding.
  double signal = 0;
  if (!w.signal(p, &signal)) return readFailed();
  if (!(sseAll > 1e-24 * signal)) {
    qzMsgPut(kDomain, msg235::kChowTestsNotComputedFit);
    return;
  }
  chowTable(run, lists, total, sseAll, w);
  // A subsample's sum not read leaves its row's statistics missing.
  if (w.readFailed) readFailed();
}

}  // namespace residtest
