/*
 * Rebuilds a packed covariance matrix along one of two routes and measures how far its elements
 * moved. The shift route estimates extreme eigenvalues by power iteration and shrinks the
 * covariances in A directly. The eigen route works on a correlation copy, rebuilds it from its
 * positive spectrum and scales it back with the saved standard deviations. Both routes pass their
 * last failure exit before the first write to A.
 */
#include "tarvelix/linalg/modcoveig.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/kernel.h"
#include "host/msg.h"
#include "host/options.h"
#include "host/pool.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/symeig.h"
#include "tarvelix/linalg/tridiag.h"
#include "tarvelix/linalg/vecblas.h"
#include "msg_codes.h"

namespace {


// Blocks from the kernel pool, all released when the holder goes.
class Blocks {
 public:
  Blocks() : pool_(qzKernel() ? qzKernel()->kernelPool : nullptr) {}
  ~Blocks() {
    for (int i = 0; i < count_; ++i) qzPoolFree(pool_, blocks_[i]);
  }
  // Null means failure: all kMax slots taken, a negative size, or no memory from the pool. A
  // request for 0 doubles still gets a block of one, so it is not mistaken for a failure.
  double* get(int64_t doubles, bool zero = false) {
    if (count_ == kMax || doubles < 0) return nullptr;
    const size_t bytes = sizeof(double) * (size_t)std::max<int64_t>(doubles, 1);
    auto* p = static_cast<double*>(qzPoolAlloc(pool_, bytes, kPoolRun));
    if (!p) return nullptr;
    if (zero) std::memset(p, 0, bytes);
    blocks_[count_++] = p;
    return p;
  }
  void release(double* p) {
    for (int i = 0; i < count_; ++i)
      if (blocks_[i] == p) {
        qzPoolFree(pool_, p);
        blocks_[i] = blocks_[--count_];
        return;
      }
  }

 private:
  static constexpr int kMax = 8;
  HostPool* pool_;
  void* blocks_[kMax] = {};
  int count_ = 0;
};

inline int64_t npacked(int32_t n) { return (int64_t)n * (n + 1) / 2; }

// Relative change of one stored element, or -1 when it does not qualify.
inline double relChange(double a, double b) {
  // The change is taken against the mean of both values: 0.5 and 0.4 give 0.1 / 0.45, about 0.222.
  // Callers start their maximum at 0, so the -1 never wins.
  const double m = (a + b) / 2.0;
  if (m == 0.0 || !(std::fabs(m) > kUnitRoundoff)) return -1.0;
  return std::fabs((a - b) / m);
}

// Power iteration for the eigenvalue of largest magnitude of the packed
// matrix M. x, y: n doubles each. When M times the start vector is zero the
// next unit vector is tried, so a zero first column does not hide the rest
// of the matrix; a zero matrix gives 0.
double powerIterate(const double* M, int32_t n, double* x, double* y) {
  double lam = 0.0;
  for (int32_t start = 0; start < n; ++start) {
    std::memset(x, 0, sizeof(double) * (size_t)n);
    x[start] = 1.0;
    double lprev = 0.0;
    bool moved = false;
    for (int it = 0; it < 100; ++it) {
      packed_lmul(y, M, x, n, 1);
      const double r = vdnrm2(n, 1, y);
      if (r == 0.0) break;
      moved = true;
      // x becomes y at unit length, so the quadratic form that follows is the Rayleigh quotient,
      // sign included, without a division.
      vdscalz(y, x, 1.0 / r, n);
      quad_form_packed(M, n, x, 1, &lam, y, 0);
      if (std::fabs(lam - lprev) <= 1e-6) break;
      lprev = lam;
    }
    if (moved) return lam;
  }
  return 0.0;
}

int32_t repairShift(int32_t n, double* A, double* out) {
  Blocks b;
  double* s = b.get(n);
  double* xy = b.get(2 * (int64_t)n, true);
  if (!s || !xy) return 1;
  const double lam = powerIterate(A, n, xy, xy + n);
  double delta;
  // A non-negative lam is the top of the spectrum. The largest eigenvalue of B = lam*I - A is then
  // lam minus the smallest one of A, so |lam - mu| is the size of that smallest one. Eigenvalues 3
  // and -1 give B 0 and 4, and delta = 1. A negative lam is itself the smallest.
  if (lam >= 0.0) {
    double* B = b.get(npacked(n));
    if (!B) return 1;
    for (int32_t i = 0; i < n; ++i) {
      const int64_t r = npacked(i);
      for (int32_t j = 0; j < i; ++j) B[r + j] = -A[r + j];
      B[r + i] = lam - A[r + i];
    }
    const double mu = powerIterate(B, n, xy, xy + n);
    b.release(B);
    delta = std::fabs(lam - mu);
  } else {
    delta = std::fabs(lam);
  }
  b.release(xy);
  // Multiplying by s[i] * s[j] has the effect of adding delta to each variance and rescaling to
  // the old variances; the diagonal is not touched. Two variances of 4 with delta 1 give factors
  // sqrt(4/5), so their covariance shrinks to 0.8 of itself.
  for (int32_t i = 0; i < n; ++i) {
    const double aii = A[npacked(i) + i];
    // A zero variance with a zero shift would be 0/0: such a variable keeps
    // no covariance.
    s[i] = (aii == 0.0 && delta == 0.0) ? 0.0 : std::sqrt(std::max(0.0, aii / (delta + aii)));
  }
  double worst = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    double* ri = A + npacked(i);
    for (int32_t j = 0; j < i; ++j) {
      const double v = (s[i] * ri[j]) * s[j];
      worst = std::max(worst, relChange(ri[j], v));
      ri[j] = v;
    }
  }
  *out = worst;
  return 0;
}

int32_t repairEigen(int32_t n, int32_t* k, double* A, int32_t mode, double* out) {
  Blocks blk;
  double* B = blk.get(npacked(n));
  double* lam = blk.get(n);
  double* sd = blk.get(n);
  double* V = mode == 1 ? blk.get((int64_t)n * n) : nullptr;
  double* work = blk.get(9 * (int64_t)n);
  if (!B || !lam || !sd || !work || (mode == 1 && !V)) return 1;
  std::memcpy(B, A, sizeof(double) * (size_t)npacked(n));

  for (int32_t i = 0; i < n; ++i) {
    const double aii = A[npacked(i) + i];
    // A negative variance counts as a zero deviation, which makes its row and column of B zero,
    // diagonal included.
    sd[i] = aii >= 0.0 ? std::sqrt(aii) : 0.0;
    double* ri = B + npacked(i);
    for (int32_t j = 0; j <= i; ++j) {
      const double p = sd[j] * sd[i];
      ri[j] = p > kCbrtMinNormalX1000 ? ri[j] / p : 0.0;
    }
  }

  int32_t code;
  int32_t kk = n;
  if (mode == 1) {
    // Every vector takes part in the rebuild, so all n are computed.
    code = symeig_packed(n, B, lam, n, V, work);
  } else {
    // work in units of n doubles: 0 to 2 hold the tridiagonal form, 3 the integer array, 4 onwards
    // scratch, and 5 to 7 a copy of the tridiagonal form. The copy is put back when tridiag_ql
    // fails, so bisection starts from unspoiled input; nothing here reads it after that.
    const int64_t n3 = 3 * (int64_t)n;
    tridiag_reduce_packed(n, B, work);
    std::memcpy(work + 5 * (int64_t)n, work, sizeof(double) * (size_t)n3);
    int32_t* ind = reinterpret_cast<int32_t*>(work + n3);
    code = 0;
    if (tridiag_ql(n, work, lam, ind, work + 4 * (int64_t)n) != 0) {
      code = -1;
      std::memcpy(work, work + 5 * (int64_t)n, sizeof(double) * (size_t)n3);
      if (symeig_bisect(n, n, 0.0, work, lam, ind, work + 4 * (int64_t)n) < n) return 1;
    }
    // Moves the caller's starting rank to the number of eigenvalues above kSqrtMinNormal, relying
    // on lam being in descending order. For 2.3, 0.9, -0.2 a start of 1 grows to 2 and a start of
    // 3 drops to 2.
    kk = std::clamp(*k, 0, n);
    while (kk < n && lam[kk] > kSqrtMinNormal) ++kk;
    while (kk > 0 && lam[kk - 1] < kSqrtMinNormal) --kk;
    if (kk > 0) {
      V = blk.get((int64_t)n * kk);
      if (!V) return 1;
      code += tridiag_invit(n, kk, work, lam, ind, V, work + 4 * (int64_t)n);
      tridiag_backtrans_packed(n, kk, B, V);
      // A rank-deficient cluster leaves vectors that no longer span it.
      if (kk > 1 && symeig_orthoclust(n, kk, work, lam, V, work + 4 * (int64_t)n) != 0) return 1;
      symeig_signnorm(n, kk, V);
    }
  }
  // 97 to 99 leave no usable vectors; -30 and -31 are the failure class.
  if (code < -21 || code >= 97) return 1;

  if (mode == 1) {
    for (int32_t j = 0; j < n; ++j) lam[j] = std::max(lam[j], 0.0);
    // t is the diagonal element i that the clipped spectrum yields. Scaling row i of V by
    // 1/sqrt(t) brings it back to 1, so the later product with sd restores the variance. A row
    // with t = 0 keeps the factor 1.
    for (int32_t i = 0; i < n; ++i) {
      double t = 0.0;
      for (int32_t j = 0; j < n; ++j) {
        const double v = V[(int64_t)j * n + i];
        t += std::fabs(v) > kSqrtMaxDouble ? kCbrtMaxDouble : lam[j] * (v * v);
      }
      const double wi = t > 0.0 ? std::sqrt(1.0 / t) : 1.0;
      for (int32_t j = 0; j < n; ++j) V[(int64_t)j * n + i] *= wi;
    }
    for (int32_t j = 0; j < n; ++j) {
      const double r = std::sqrt(lam[j]);
      double* vj = V + (int64_t)j * n;
      for (int32_t i = 0; i < n; ++i) vj[i] *= r;
    }
    for (int32_t i = 0; i < n; ++i) {
      double* ri = B + npacked(i);
      for (int32_t j = 0; j <= i; ++j) {
        double s = 0.0;
        for (int32_t l = 0; l < n; ++l) s += V[(int64_t)l * n + i] * V[(int64_t)l * n + j];
        ri[j] = s;
      }
    }
  } else {
    // With kk = 0 V is null, but xwx_packed then forms empty sums and B becomes zero. Otherwise sd
    // makes up for the lost diagonal: variance 4 and bii 0.64 give 2 / 0.8 = 2.5, and 2.5 * 2.5 *
    // 0.64 is 4 again.
    xwx_packed(B, V, lam, V, n, kk);
    for (int32_t i = 0; i < n; ++i) {
      const double bii = B[npacked(i) + i];
      if (bii != 0.0 && bii < kSqrtMaxDouble) sd[i] = sd[i] / std::sqrt(bii);
    }
    *k = kk;
  }

  double worst = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    double* ri = B + npacked(i);
    const double* ai = A + npacked(i);
    for (int32_t j = 0; j <= i; ++j) {
      ri[j] = (sd[i] * sd[j]) * ri[j];
      worst = std::max(worst, relChange(ai[j], ri[j]));
    }
  }
  *out = worst;
  std::memcpy(A, B, sizeof(double) * (size_t)npacked(n));
  return 0;
}

}  // namespace

int32_t modcoveig_analyse(int32_t n, int32_t* k, double* A, int32_t mode, double* out) {
  if (n < 1 || !A || !k || !out) return 1;
  if (mode == 2) return repairShift(n, A, out);
  return repairEigen(n, k, A, mode == 1 ? 1 : 3, out);
}

int32_t modcoveig_timed(int32_t n, int32_t* k, double* A, int32_t mode) {
  const double t0 = qzClockSeconds();
  double out = 0.0;
  const int32_t rc = modcoveig_analyse(n, k, A, mode, &out);
  int stimer = 0;
  qzOptionFlag("STIMER", &stimer);
  if (stimer) {
    // The clamp covers a clock that stepped back; 125.5 seconds are shown as 2 minutes and 5.5
    // seconds.
    const double elapsed = std::max(0.0, qzClockSeconds() - t0);
    qzMsgPut(msg423::kDomain, msg423::kCovarianceMatrixRepairTookMinutes, {MsgArg::D(std::floor(elapsed / 60.0)), MsgArg::D(std::fmod(elapsed, 60.0))});
  }
  int generic = 0;
  qzOptionFlag("GENERIC", &generic);
  if (!generic) qzMsgPut(msg423::kDomain, msg423::kLargestRelativeChangeElementRepaired, {MsgArg::D(out)});
  return rc;
}
