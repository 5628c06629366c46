// Statistics of Monte Carlo error data: rank correlations, normal scores,
// the pivoted Cholesky factor and principal components (see errdata.h).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "host/missing.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/symeig.h"
#include "tarvelix/montecarlo/errdata.h"
#include "tarvelix/prob/normal.h"

// Computes rank correlations and normal scores, factors covariance matrices and finds principal
// components, all on plain arrays. Values that are not finite or exceed kErrDataHuge in size count
// as missing, and the rank routines expect callers to have removed them. Symmetric matrices are
// packed lower triangles, while data matrices are stored row by row. For components, pca_compute
// brings its input to a symmetric matrix, optionally with kernel weights across rows, and
// decompose extracts the eigenvalues. The PcaResult it returns belongs to the caller, who passes
// it to pca_loadings or pca_covariance and finally to pca_release.
bool errdata_missing(double v) { return !std::isfinite(v) || std::fabs(v) > kErrDataHuge; }

// ---------------------------------------------------------------- Kendall
namespace {

// Sorts v and returns the number of exchanges (inversions): insertion
// sort of short blocks, then bottom-up merges between two buffers.
int64_t mergeCount(double* v, double* scratch, int64_t n) {
  // Also the width of the first merge pass, which relies on the blocks of this size being sorted
  // already.
  constexpr int64_t kBlock = 16;
  int64_t swaps = 0;
  for (int64_t lo = 0; lo < n; lo += kBlock) {
    const int64_t hi = std::min(lo + kBlock, n);
    for (int64_t i = lo + 1; i < hi; ++i) {
      const double key = v[i];
      int64_t j = i;
      while (j > lo && key < v[j - 1]) {
        v[j] = v[j - 1];
        --j;
      }
      v[j] = key;
      // An element that moves left by i - j places passes that many larger ones. For 3, 1, 2 the
      // elements 1 and 2 each move one place, giving 2 inversions.
      swaps += i - j;
    }
  }
  double* src = v;
  double* dst = scratch;
  for (int64_t width = kBlock; width < n; width *= 2) {
    for (int64_t lo = 0; lo < n; lo += 2 * width) {
      const int64_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      int64_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // Strictly less, so equal values are taken from the left run and add no inversion;
        // counting them would treat ties as discordant pairs.
        if (src[j] < src[i]) {
          // The left run is sorted, so all its remaining elements exceed src[j] and are counted at
          // once.
          swaps += mid - i;
          dst[k++] = src[j++];
        } else {
          dst[k++] = src[i++];
        }
      }
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
    }
    std::swap(src, dst);
  }
  // After an odd number of passes the sorted data lies in scratch; the caller expects it in v.
  if (src != v) std::copy(src, src + n, v);
  return swaps;
}

// Sum over runs of equal values in sorted v of t(t - 1)/2.
int64_t tiedPairs(const double* v, int64_t n) {
  int64_t s = 0, run = 1;
  // Runs one step past the end so that the last run is added too. The values 2, 2, 2, 5 give 3
  // pairs.
  for (int64_t i = 1; i <= n; ++i) {
    if (i < n && v[i] == v[i - 1]) {
      ++run;
    } else {
      s += run * (run - 1) / 2;
      run = 1;
    }
  }
  return s;
}

}  // namespace

// Tau-b in O(n log n) by sorting and counting inversions. For x = 1, 2, 3 and y = 1, 3, 2 there
// are 3 pairs and 1 inversion, so the result is (3 - 2) / 3 = 1/3.
double kendall_taub(const double* x, const double* y, int64_t n, bool* undefined) {
  if (undefined) *undefined = false;
  if (n < 2) {
    if (undefined) *undefined = true;
    return 0;
  }
  // Order by x, then y; the inversions of y in that order are the
  // discordant pairs (pairs tied in x are in y order, so not counted).
  std::vector<std::pair<double, double>> xy((size_t)n);
  for (int64_t i = 0; i < n; ++i) xy[(size_t)i] = {x[i], y[i]};
  // The sort needs values without NaN, which have no consistent order.
  std::sort(xy.begin(), xy.end());
  std::vector<double> ys((size_t)n), scratch((size_t)n);
  int64_t n1 = 0, n3 = 0;  // pairs tied in x; tied in both
  {
    int64_t runX = 1, runXY = 1;
    for (int64_t i = 1; i <= n; ++i) {
      // At i = n both flags are false, which closes the last runs of ties.
      const bool sameX = i < n && xy[(size_t)i].first == xy[(size_t)i - 1].first;
      const bool sameXY = sameX && xy[(size_t)i].second == xy[(size_t)i - 1].second;
      if (sameX) ++runX; else { n1 += runX * (runX - 1) / 2; runX = 1; }
      if (sameXY) ++runXY; else { n3 += runXY * (runXY - 1) / 2; runXY = 1; }
    }
  }
  for (int64_t i = 0; i < n; ++i) ys[(size_t)i] = xy[(size_t)i].second;
  const int64_t swaps = mergeCount(ys.data(), scratch.data(), n);
  // Must follow mergeCount, since tiedPairs only sees equal values that are neighbours.
  const int64_t n2 = tiedPairs(ys.data(), n);  // ys is sorted now
  const int64_t n0 = n * (n - 1) / 2;
  // concordant - discordant = n0 - n1 - n2 + n3 - 2 swaps
  const double num = (double)(n0 - n1 - n2 + n3) - 2.0 * (double)swaps;
  const double d1 = (double)(n0 - n1), d2 = (double)(n0 - n2);
  // One of these is 0 exactly when all x or all y are equal, which leaves the coefficient without
  // a denominator.
  if (d1 <= 0 || d2 <= 0) {
    if (undefined) *undefined = true;
    return 0;
  }
  return num / std::sqrt(d1) / std::sqrt(d2);
}

// ---------------------------------------------------------------- Spearman
namespace {

std::vector<double> averageRanks(const double* v, int64_t n) {
  std::vector<int64_t> idx((size_t)n);
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](int64_t a, int64_t b) { return v[a] < v[b]; });
  std::vector<double> r((size_t)n);
  for (int64_t i = 0; i < n;) {
    int64_t j = i + 1;
    while (j < n && v[idx[(size_t)j]] == v[idx[(size_t)i]]) ++j;
    // Tied values share the mean of the ranks they cover. For 10, 20, 20, 30 the run at i = 1, j =
    // 3 gets 2.5, so the ranks are 1, 2.5, 2.5, 4.
    const double avg = 0.5 * (double)(i + 1 + j);  // mean of ranks i+1 .. j
    for (int64_t k = i; k < j; ++k) r[(size_t)idx[(size_t)k]] = avg;
    i = j;
  }
  return r;
}

}  // namespace

// The Pearson correlation of the average ranks, which handles ties without a separate correction.
double spearman_rho(const double* x, const double* y, int64_t n, bool* undefined) {
  if (undefined) *undefined = false;
  if (n < 2) {
    if (undefined) *undefined = true;
    return 0;
  }
  const std::vector<double> rx = averageRanks(x, n), ry = averageRanks(y, n);
  // Averaging over ties keeps the sum of the ranks, so their mean is (n + 1)/2 with or without
  // ties.
  const double mean = 0.5 * (double)(n + 1);
  double sxy = 0, sxx = 0, syy = 0;
  for (int64_t i = 0; i < n; ++i) {
    const double a = rx[(size_t)i] - mean, b = ry[(size_t)i] - mean;
    sxy += a * b;
    sxx += a * a;
    syy += b * b;
  }
  if (!(sxx > 0) || !(syy > 0)) {
    if (undefined) *undefined = true;
    return 0;
  }
  // Rounding can push the quotient slightly past 1 in size; the clamp keeps it a valid
  // correlation.
  return std::clamp(sxy / std::sqrt(sxx * syy), -1.0, 1.0);
}

// ---------------------------------------------------------------- normal scores
double errdata_normalscore(double p, int64_t count) {
  if (std::isnan(p) || ismissing(p)) return kMissing;
  // Keeps p away from 0 and 1, where probit is infinite. With 50 values p is held within 0.01 and
  // 0.99; with a count of 1 or less both limits are 0.5 and the score is 0.
  const double eps = 0.5 / (double)std::max<int64_t>(count, 1);
  return probit(std::clamp(p, eps, 1.0 - eps));
}

// ---------------------------------------------------------------- pivoted Cholesky
int32_t modmc_pivchol(int32_t n, double tol, int32_t* pivot, double* A) {
  // A tolerance that is NaN, zero, negative or too small is replaced by a tiny positive one.
  if (!(tol >= 2.2250738585072014e-308)) tol = 2.2250738585072014e-304;
  // Maps either order of indices to the stored triangle, so the code below can address both
  // halves.
  auto at = [A](int64_t i, int64_t j) -> double& { return i >= j ? A[packed_index(i, j)] : A[packed_index(j, i)]; };
  if (pivot)
    for (int32_t i = 0; i < n; ++i) pivot[i] = i;
  int32_t count = 0;
  for (int32_t k = 0; k < n; ++k) {
    if (pivot && k < n - 1) {
      int32_t p = k;
      for (int32_t i = k + 1; i < n; ++i)
        if (at(i, i) > at(p, p)) p = i;
      if (p != k) {
        // Symmetric exchange of rows and columns k and p.
        for (int32_t j = 0; j < k; ++j) std::swap(at(k, j), at(p, j));
        // Between k and p, column k is exchanged with row p, because only one triangle is stored.
        // The element at (p, k) maps to itself and needs no move.
        for (int32_t i = k + 1; i < p; ++i) std::swap(at(i, k), at(p, i));
        for (int32_t i = p + 1; i < n; ++i) std::swap(at(i, k), at(i, p));
        std::swap(at(k, k), at(p, p));
        std::swap(pivot[k], pivot[p]);
      }
    }
    const double d = at(k, k);
    if (!(d > tol)) {
      ++count;
      // A pivot within the tolerance of 0 becomes 0, but a clearly negative one stays on the
      // diagonal, where the caller can see it. The packed matrix 4, 2, 1 leaves 1 - 1 = 0 as
      // second pivot and returns 1.
      at(k, k) = d >= -tol ? 0.0 : d;
      for (int32_t i = k + 1; i < n; ++i) at(i, k) = 0;
      continue;
    }
    const double s = std::sqrt(d);
    at(k, k) = s;
    for (int32_t i = k + 1; i < n; ++i) at(i, k) /= s;
    for (int32_t j = k + 1; j < n; ++j)
      for (int32_t i = j; i < n; ++i) at(i, j) -= at(i, k) * at(j, k);
  }
  return count;
}

// ---------------------------------------------------------------- kernels
double hac_bandwidth(const HacKernelSpec& k, int32_t T) {
  const double t = (double)T;
  // A scale and an exponent that are both non-negative override the defaults of the kernel.
  if (k.c >= 0 && k.e >= 0) return k.c * std::pow(t, k.e);
  if (k.kernel == kHacBartlett) return 0.5 * std::pow(t, 0.333333333);
  if (k.kernel == kHacQs) return 0.5 * std::pow(t, 0.2);
  // The default for the remaining kernels: 32 rows give a bandwidth of 2.
  return std::pow(t, 0.2);
}

int32_t hac_kernel_weights(const HacKernelSpec& k, int32_t T, double* w) {
  if (T < 1) return 0;
  if (k.kernel != kHacParzen && k.kernel != kHacBartlett && k.kernel != kHacQs) {
    // The weights are filled even though the status is nonzero; with status 5 below they are left
    // untouched.
    std::fill(w, w + T, 1.0);
    return 6;
  }
  const double b = hac_bandwidth(k, T);
  if (b > (double)T) return 5;
  for (int32_t j = 0; j < T; ++j) {
    if (j == 0) w[j] = 1.0;
    else if (b == 0) w[j] = k.kernel == kHacQs ? 0.0 : 1.0;
    else w[j] = hac_lagweight(k.kernel, (double)j / b);
  }
  return 0;
}

// Forms V first, so the double sum over rows runs once and not for each pair of variables. The
// result is added to C, which must therefore start at zero if only this product is wanted.
void hac_crossprod(const double* w, const double* X, int32_t p, int32_t T, double* C) {
  // sum_s sum_t X(s,i) w(|s-t|) X(t,j) = sum_s X(s,i) V(s,j), V(s,j) = sum_t w(|s-t|) X(t,j)
  std::vector<double> V((size_t)T * p, 0.0);
  for (int32_t s = 0; s < T; ++s)
    for (int32_t t = 0; t < T; ++t) {
      const double ws = w[std::abs(s - t)];
      if (ws == 0) continue;
      for (int32_t j = 0; j < p; ++j) V[(size_t)s * p + j] += ws * X[(size_t)t * p + j];
    }
  for (int32_t i = 0; i < p; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      double sum = 0;
      for (int32_t s = 0; s < T; ++s) sum += X[(size_t)s * p + i] * V[(size_t)s * p + j];
      C[packed_index(i, j)] += sum;
    }
}

// ---------------------------------------------------------------- principal components
namespace {

constexpr double kEigTiny = 1.491668147e-154;

// Takes the packed matrix M of order n and returns a new PcaResult owned by the caller, or null
// with the reason in *status.
PcaResult* decompose(int32_t n, double* M, double threshold, int32_t* status) {
  if (n <= 0) {
    *status = kPcaFailed;
    return nullptr;
  }
  std::vector<double> work((size_t)9 * n), w((size_t)n), Z((size_t)n * n);
  const int32_t rc = symeig_packed(n, M, w.data(), n, Z.data(), work.data());
  if (rc >= 97) {
    *status = kPcaFailed;
    return nullptr;
  }
  double total = 0;
  int32_t positive = 0;
  // Stops at the first eigenvalue that is not above the floor, so it depends on the largest coming
  // first, as does keeping the leading k below.
  for (int32_t j = 0; j < n && w[(size_t)j] > kEigTiny; ++j, ++positive) total += w[(size_t)j];
  if (total < kEigTiny) {
    *status = kPcaFailed;
    return nullptr;
  }
  // A threshold of 0 or less keeps one component.
  int32_t k = 1;
  if (threshold > 0) {
    double run = 0;
    // The fallback when rounding keeps the cumulative share just below a threshold of 1.
    k = positive;
    for (int32_t j = 0; j < positive; ++j) {
      run += w[(size_t)j];
      // Takes the smallest number of components that reaches the share. Eigenvalues 6, 3, 1 with
      // threshold 0.85 have shares 0.6 and 0.9, so k is 2.
      if (run / total >= threshold) {
        k = j + 1;
        break;
      }
    }
  }
  auto* r = new PcaResult;
  r->ncomp = k;
  r->nvars = n;
  r->threshold = threshold;
  r->eigenvalues.assign(w.begin(), w.begin() + k);
  r->eigenvectors.assign(Z.begin(), Z.begin() + (size_t)k * n);
  *status = kPcaOk;
  return r;
}

}  // namespace

PcaResult* pca_compute(const PcaRequest& req, int32_t* status) {
  int32_t dummy = 0;
  if (!status) status = &dummy;
  if (req.kind != 1 && req.kind != 2 && req.kind != 3) {
    *status = kPcaBadKind;
    return nullptr;
  }
  // A share above 1 (or not a number) is reached by no count of components.
  if (!(req.threshold <= 1)) {
    *status = kPcaBadThreshold;
    return nullptr;
  }
  if (req.kind != 1) {
    if (!req.packed) {
      *status = kPcaFailed;
      return nullptr;
    }
    // Kinds 2 and 3 supply the matrix themselves, so rows, data and kernel are ignored.
    return decompose(req.nvars, req.packed, req.threshold, status);
  }
  const int32_t T = req.rows, p = req.nvars;
  if (!req.data || T < 1 || p < 1) {
    *status = kPcaFailed;
    return nullptr;
  }
  const double* X = req.data;
  if (req.kernelFlag) {
    const HacKernelSpec k = req.kernel ? *req.kernel : HacKernelSpec{};
    std::vector<double> w((size_t)T, 0.0);
    if (hac_kernel_weights(k, T, w.data()) != 0) {
      *status = kPcaBadKernel;
      return nullptr;
    }
    std::vector<double> C((size_t)p * (p + 1) / 2, 0.0);
    hac_crossprod(w.data(), X, p, T, C.data());
    return decompose(p, C.data(), req.threshold, status);
  }
  // Solves the smaller problem when rows are few. For p = 10 the limit is 5: six rows or more form
  // the 10 by 10 matrix, five or fewer the matrix of the rows.
  if (T > (p + 1) / 2) {
    std::vector<double> C((size_t)p * (p + 1) / 2, 0.0);
    for (int32_t t = 0; t < T; ++t) packed_rank1(X + (size_t)t * p, p, 1.0, C.data());
    return decompose(p, C.data(), req.threshold, status);
  }
  // Few rows: the Gram matrix of the rows has the same nonzero eigenvalues.
  std::vector<double> G((size_t)T * (T + 1) / 2, 0.0);
  for (int32_t i = 0; i < T; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      double s = 0;
      for (int32_t c = 0; c < p; ++c) s += X[(size_t)i * p + c] * X[(size_t)j * p + c];
      G[packed_index(i, j)] = s;
    }
  PcaResult* r = decompose(T, G.data(), req.threshold, status);
  if (!r) return nullptr;
  std::vector<double> V((size_t)r->ncomp * p, 0.0);
  for (int32_t c = 0; c < r->ncomp; ++c) {
    double len = 0;
    for (int32_t j = 0; j < p; ++j) {
      double s = 0;
      // The eigenvectors found have one entry per row; multiplying by the transposed data turns
      // each into one entry per variable. Its length is then the root of the eigenvalue, so it is
      // rescaled to 1 below.
      for (int32_t t = 0; t < T; ++t) s += X[(size_t)t * p + j] * r->eigenvectors[(size_t)c * T + t];
      V[(size_t)c * p + j] = s;
      len += s * s;
    }
    len = std::sqrt(len);
    if (len > 0)
      for (int32_t j = 0; j < p; ++j) V[(size_t)c * p + j] /= len;
  }
  r->eigenvectors = std::move(V);
  // decompose was given T as the order, so the variable count has to be corrected along with the
  // vectors.
  r->nvars = p;
  return r;
}

void pca_loadings(const PcaResult* r, double* L) {
  if (!r || !L) return;
  for (int32_t c = 0; c < r->ncomp; ++c) {
    // With this scaling the products of loadings summed over components give back the matrix. The
    // max guards the root against a negative eigenvalue.
    const double s = std::sqrt(std::max(0.0, r->eigenvalues[(size_t)c]));
    for (int32_t j = 0; j < r->nvars; ++j)
      L[(size_t)c * r->nvars + j] = s * r->eigenvectors[(size_t)c * r->nvars + j];
  }
}

void pca_release(PcaResult* r) { delete r; }

// Rebuilds the packed matrix from the kept components only, so whatever the dropped ones carried
// is absent from it.
std::vector<double> pca_covariance(const PcaResult* r, int32_t* status) {
  int32_t dummy = 0;
  if (!status) status = &dummy;
  if (!r || r->nvars < 0 || r->ncomp < 0) {
    *status = kPcaFailed;
    return {};
  }
  const int32_t p = r->nvars, k = r->ncomp;
  std::vector<double> L((size_t)k * p);
  pca_loadings(r, L.data());
  std::vector<double> C((size_t)p * (p + 1) / 2, 0.0);
  for (int32_t i = 0; i < p; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      double s = 0;
      for (int32_t c = 0; c < k; ++c) s += L[(size_t)c * p + i] * L[(size_t)c * p + j];
      C[packed_index(i, j)] = s;
    }
  *status = kPcaOk;
  return C;
}
