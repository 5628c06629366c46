// The cross-products report of an iteration (sweep of the reduced matrix
// into the step) and the convergence measures of the step.
#include <cmath>
#include <cstring>
#include <vector>

#include "host/msg.h"
#include "host/output.h"
#include "host/print.h"
#include "tarvelix/frame/hostrc.h"
#include "tarvelix/frame/machine.h"
#include "host/missing.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/zmath.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/vecblas.h"
#include "tarvelix/optim/optinternal.h"
#include "tarvelix/optim/sweep.h"
#include "msg_codes.h"

using namespace optim_detail;

// Turns the augmented cross-products matrix of the current point into a parameter step and rates
// that step. modoptim_xpxrpt prints the matrix if asked, sweeps it in place, reads the step from
// its last row into delta and hands over to modoptim_convmeasure. With constraints in force delta
// first holds coordinates of the free directions; modoptim_convmeasure expands it to all
// parameters before it sets convR, ppc and the angle figures. Both return 0 when the step is not
// usable, which modoptim_refresh passes on as its status 1.
int32_t modoptim_convmeasure(OptState* o) {
  OptStep* s = o->step;
  const int32_t n = o->nParm;
  const int32_t rk = s->nFixed;
  if (rk >= n) return 0;
  const int32_t r = n - rk;
  double q;
  if (rk == 0) {
    q = vddot(s->delta, o->grad, n);
  } else {
    double* dz = o->work2;
    // The reduced coordinates are copied out first because the loop below overwrites delta from
    // its first element while it still needs all r of them.
    std::memcpy(dz, s->delta, (size_t)r * sizeof(double));
    for (int32_t i = 0; i < n; ++i) {
      double t = 0;
      for (int32_t j = 0; j < r; ++j) t += s->nullBasis[j][i] * dz[j];
      s->delta[i] = t;
    }
    // offset is zero unless the reduction formed a range step
    for (int32_t i = 0; i < n; ++i) s->delta[i] += s->offset[i];
    modoptim_secondmult(o);
    double* w = o->workVec2;
    std::memcpy(w, o->grad, (size_t)n * sizeof(double));
    const int32_t m = activeCount(o);
    // Takes the active constraints' share out of the gradient, so that q goes to zero at a
    // constrained stationary point where the gradient itself does not.
    for (int32_t k = 0; k < m; ++k)
      for (int32_t i = 0; i < n; ++i) w[i] -= s->prevMultipliers[k] * s->workMatrix[k][i];
    q = std::fabs(vddot(s->delta, w, n));
  }
  // Under constraints modoptim_xpxrpt could print only the reduced coordinates; the expanded step
  // exists from here on.
  if ((o->printLevel > 1 && rk != 0) || o->trace)
    emitVector(o, "kym.model.pvec", "ParmChange", 677, s->delta, n, o->parmLabels);
  if (!s->trialStep) {
    // With ssq at or below the threshold the division is skipped and convR keeps its earlier
    // value.
    if (o->ssq > kSqrtMinNormal) {
      // With q = 0.04 and ssq = 4 the ratio is 0.01 and convR becomes 0.1. A negative ratio,
      // possible only without constraints, counts as 1, the cap and so the worst value.
      double t = q / o->ssq;
      if (t > 0)
        t = std::sqrt(t);
      else if (t < 0)
        t = 1;
      o->convR = t > 1 ? 1.0 : t;
    }
    // The last measure moves to rpc before ppc is reset; the other order would lose it.
    o->rpc = o->ppc;
    o->rpcIndex = o->ppcIndex;
    o->ppc = 0;
    o->ppcIndex = 0;
    for (int32_t i = 0; i < n; ++i) {
      // The 1e-6 keeps a parameter at zero from dividing by zero. A change of 0.02 in a parameter
      // of 2 gives about 0.01.
      const double rho = std::fabs(s->delta[i]) / (std::fabs(o->parms[i]) + 1e-6);
      if (rho > o->ppc) {
        o->ppc = rho;
        o->ppcIndex = i;
      }
    }
    if (o->ppc < 1e-12) o->ppc = 0;
    if (!nonfinite(o->convR) && o->convR < 1e-12) o->convR = 0;
    s->bigChange = kOptBig;
    // Index 0 stands both for the first parameter and for "no change found",
    // so the size check is made for an index above 0 only.
    if (o->ppcIndex > 0 && std::fabs(s->delta[o->ppcIndex]) > s->bigChange) return 0;
  }
  if (o->printDetail) {
    double ab = 0, aa = 0, bb = 0;
    for (int32_t i = 0; i < n; ++i) {
      // The gradient is read from the last row of the copy, since the sweep has already
      // overwritten xpx.
      const double a = s->xpxCopy[packed_index(n, i)], b = s->delta[i];
      if (std::fabs(a) > s->bigChange || std::fabs(b) > s->bigChange) return 1;
      ab += a * b;
      aa += a * a;
      bb += b * b;
    }
    const double ng = aa > 0 ? std::sqrt(aa) : 0.0;
    const double nd = bb > 0 ? std::sqrt(bb) : 0.0;
    // phi is the gradient's component along the step, relative to the objective.
    o->phi = (nd > kSqrtMinNormal && o->objective > kSqrtMinNormal) ? (ab / nd) / o->objective : kMissing;
    if (ng * nd > kSqrtMinNormal) {
      const double c = ab / (ng * nd);
      // Rounding can push the cosine just outside -1 to 1, which gives a missing angle. For ab =
      // 3, ng = 2 and nd = 3 the cosine is 0.5 and theta 60 degrees.
      o->theta = (c >= -1 && c <= 1) ? acoschk(c) / 3.141592653589793 * 180 : kMissing;
    }
  }
  return 1;
}

namespace {

const char* const* labelsL(const OptState* o) {
  return o->step->nFixed == 0 ? o->parmLabels : o->freeLabels;
}

void printMatrix(OptState* o, const char* path, const char* name, int32_t titleMsg, const char* label, int32_t nf) {
  const char** L = const_cast<const char**>(labelsL(o));
  const char* kept = nullptr;
  if (o->step->nFixed != 0 && L) {
    // The row after the free ones belongs to the objective, so its label is swapped in while the
    // texts are collected and put back afterwards, because the array is shared state.
    kept = L[nf];
    L[nf] = o->objRowLabel;
  }
  std::vector<const char*> texts((size_t)nf + 1, "");
  if (L)
    for (int32_t i = 0; i <= nf; ++i)
      if (L[i]) texts[i] = L[i];
  if (o->step->nFixed != 0 && L) L[nf] = kept;
  // delta is the work array of label strings, as wide as the matrix needs
  auto** work = reinterpret_cast<HostString**>(o->step->delta);
  const int rc = wyrmatrix(o->outParent, qzStringFromC(path), work, o->xpx, nf + 1, texts.data(), o->printWidth,
                           o->printDecimals, qzStringFromC(""), qzStringFromMsgFmt(235, titleMsg, {MsgArg::S(label)}),
                           qzStringFromC(name));
  if (rc) hostrc_check(1);
}

}  // namespace

int32_t modoptim_xpxrpt(OptState* o, int32_t printFlag) {
  OptStep* s = o->step;
  SweepWork* w = o->sweepWork;
  const int32_t n = o->nParm;
  const int32_t nf = n - s->nFixed;
  o->rankXpx = -1;
  for (int32_t i = 0; i <= nf && i < w->capacity; ++i) w->row_state[i] = '0';
  char label[61];
  label[0] = 0;
  const bool matPrint = o->printLevel != 0 && printFlag != 0 && (o->printXpx || o->printInvXpx);
  if (matPrint) modoptim_numlabel(o->iter < 0 ? kMissing : (double)o->iter, o->estType, label);
  // Has to come before the sweep, which replaces the matrix in xpx.
  if (o->printLevel != 0 && o->printXpx && printFlag) printMatrix(o, "kym.model.XPXMatrix", "XPXMat", 284, label, nf);
  w->tolerance = o->singularTol;
  // Only the nf parameter rows are offered as pivots; the extra last row is carried along and ends
  // up holding the solution.
  if (nf < 1) {
    w->rank = 0;
  } else if (sweep_ginv(o->xpx, s->select, nf, nf + 1, w) != 0) {
    // out of range or too large for the record: nothing usable was swept
    w->rank = 0;
    // Marking each row as not swept makes the step below all zeros.
    std::memset(w->row_state, '0', (size_t)nf);
  }
  o->rankXpx = w->rank;
  s->singular = 0;
  if (o->rankXpx < nf) {
    s->singular = 1;
    if (o->printLevel > 1 || o->trace) {
      ObjAttr a[] = {ObjAttr::Str(kOaName, qzStringFromC("SingularRows")),
                     ObjAttr::Str(kOaLabel, qzStringFromMsg(msg235::kDomain, msg235::kSingularRowsCrossProductsMatrix))};
      objsend(o->outParent, nullptr, kMsgOpenNotes, 2, a);
      qzMsgPrintText(msg235::kDomain, msg235::kCrossProductsMatrixRankRows,
                     {MsgArg::S(" "), MsgArg::I(s->nFixed + o->rankXpx), MsgArg::I(n), MsgArg::I(n - o->rankXpx)});
      const char* const* L = labelsL(o);
      for (int32_t i = 0; i < nf; ++i)
        if (w->row_state[i] == '0') qzPrintf("%s ", L && L[i] ? L[i] : "");
      qzPrintLineEnd();
      objsend(o->outParent, nullptr, kMsgCloseNotes, 0, nullptr);
    }
  }
  // Must stay ahead of the filling of delta, which printMatrix uses as scratch space.
  if (o->printLevel != 0 && o->printInvXpx && printFlag) printMatrix(o, "kym.model.InvXPX", "InvXPXMat", 203, label, nf);
  // Rank 0 without constraints leaves no step. With constraints the run goes on, as the offset may
  // still move the point.
  if (o->rankXpx <= 0 && s->nFixed == 0) return 0;
  // A row that was not swept gets a zero step: states 1, 0, 1 keep the first and third solution
  // values and leave the second coordinate unmoved.
  for (int32_t i = 0; i < nf; ++i) s->delta[i] = w->row_state[i] == '1' ? o->xpx[packed_index(nf, i)] : 0.0;
  if ((o->printLevel > 1 || o->trace) && printFlag) {
    std::vector<const char*> texts((size_t)nf, "");
    const char* const* L = labelsL(o);
    if (L)
      for (int32_t i = 0; i < nf; ++i)
        if (L[i]) texts[i] = L[i];
    // The label is still empty if no matrix was printed.
    if (!label[0]) modoptim_numlabel(o->iter < 0 ? kMissing : (double)o->iter, o->estType, label);
    std::vector<HostString*> slots((size_t)nf, nullptr);
    const int rc = wyrvector(o->outParent, qzStringFromC("kym.model.pvec"), slots.data(), s->delta, nf, texts.data(),
                             o->printWidth, o->printDecimals, qzStringFromMsgFmt(msg235::kDomain, msg235::kChangeParameters, {MsgArg::S(label)}),
                             qzStringFromC("ParmChange"));
    if (rc) hostrc_check(1);
  }
  return modoptim_convmeasure(o);
}
