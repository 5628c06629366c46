/*
 * Gathers derivative rows in a block, adds each block to the d_ x d_ sums in c_, then spreads c_
 * over H by equation weight. Both next() on a full block and fold() run flush(), so a row must be
 * filled before either call.
 */
#include "tarvelix/estimate/methods/stacked_cross.h"

#include <algorithm>

#include "tarvelix/linalg/vecblas.h"

namespace fitmethod {

void StackedCross::begin(const std::vector<int32_t>& slotParm, const std::vector<int32_t>& slotEq, int32_t np,
                         int32_t neq) {
  parm_ = slotParm;
  eq_ = slotEq;
  d_ = (int32_t)parm_.size();
  np_ = np;
  neq_ = neq;
  rows_ = 0;
  weighted_ = false;
  x_.assign((size_t)kBlockRows * d_, 0.0);
  xw_.assign((size_t)kBlockRows * d_, 0.0);
  w_.assign((size_t)kBlockRows, 1.0);
  // Cleared only here: fold() leaves the sums in place, so each pass needs its own begin().
  c_.assign((size_t)d_ * d_, 0.0);
}

double* StackedCross::next(double w) {
  if (rows_ == kBlockRows) flush();
  w_[(size_t)rows_] = w;
  // The caller has yet to fill the row, so its weight is applied in flush().
  if (w != 1.0) weighted_ = true;
  return x_.data() + (size_t)rows_++ * d_;
}

void StackedCross::flush() {
  if (rows_ == 0) return;
  if (!weighted_) {
    vdsyrkRows(c_.data(), x_.data(), d_, rows_);
  } else {
    for (int32_t r = 0; r < rows_; ++r) {
      const double w = w_[(size_t)r];
      const double* x = x_.data() + (size_t)r * d_;
      double* xw = xw_.data() + (size_t)r * d_;
      for (int32_t i = 0; i < d_; ++i) xw[i] = w * x[i];
    }
    // Only the lower triangle is read: the full product fills both.
    vdgemmRows(c_.data(), xw_.data(), x_.data(), d_, rows_);
  }
  rows_ = 0;
  weighted_ = false;
}

void StackedCross::fold(const double* sInv, double* H) {
  flush();
  for (int32_t i = 0; i < d_; ++i) {
    const int32_t a = parm_[(size_t)i], e = eq_[(size_t)i];
    for (int32_t j = 0; j <= i; ++j) {
      const int32_t b = parm_[(size_t)j], c = eq_[(size_t)j];
      const double v = c_[(size_t)i * d_ + j];
      if (const double s = sInv[(size_t)e * neq_ + c]; s != 0) H[(size_t)a * np_ + b] += s * v;
      // A slot paired with itself is one ordered pair; the mirrored term would count it twice. Two
      // different slots of one parameter a still add both terms to H[a,a].
      if (j == i) continue;
      if (const double s = sInv[(size_t)c * neq_ + e]; s != 0) H[(size_t)b * np_ + a] += s * v;
    }
  }
}

}  // namespace fitmethod
