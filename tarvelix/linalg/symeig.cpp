/*
 * Turns a packed symmetric matrix into eigenvalues and eigenvectors, and multiplies packed lower
 * triangles by vectors. symeig_packed drives the chain, and the steps communicate through shared
 * arrays: zeros in the e2 part of T split it into independent blocks, ind names the block each
 * value came from, and A keeps the reflectors until the vectors are mapped back. The marker in
 * e2[0] tells inverse iteration whether the values rise or fall.
 */
#include "tarvelix/linalg/symeig.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/numkern.h"
#include "tarvelix/linalg/tridiag.h"
#include "tarvelix/linalg/vecblas.h"

namespace {

constexpr double kClusterTol = 2.2250738585072018e-307;
constexpr double kSignZero = 1.110223024625157e-14;
constexpr double kSignTie = 1.053671212772351e-08;

// Row i follows rows of 1, 2, ..., i entries, so row 3 starts at 6.
inline int64_t rowStart(int64_t i) { return i * (i + 1) / 2; }

// End row q of the unreduced block that starts at row p.
inline int32_t blockEnd(int32_t n, const double* e2, int32_t p) {
  // e2[q + 1] couples rows q and q + 1: e2 = {0, 4, 0, 9} gives the blocks 0..1 and 2..3.
  int32_t q = p;
  while (q < n - 1 && e2[q + 1] != 0.0) ++q;
  return q;
}

// Number of eigenvalues below x: rows before p plus the Sturm count of p..q.
int32_t sturmCount(const double* d, const double* e, const double* e2, int32_t p, int32_t q, double x) {
  int32_t s = p;
  // With u = 1 the first quotient is e2[p] itself, which has to be zero; that holds at a block
  // start and at row 0 once e2[0] is cleared.
  double u = 1.0;
  for (int32_t i = p; i <= q; ++i) {
    // A zero pivot gets a huge quotient instead of a division by zero. With d = {2, 2}, e[1] = 1
    // and x = 2, u is 0, then hugely negative: one eigenvalue (1, not 3) lies below x.
    const double v = u == 0.0 ? std::fabs(e[i]) / kUnitRoundoff : e2[i] / u;
    u = d[i] - x - v;
    if (u < 0.0) ++s;
  }
  return s;
}

}  // namespace

// Runs from the last row up, each reflection clearing one row left of its off-diagonal. During row
// i, d[0..i-1] holds the reflection vector and e[0..i-1] is scratch; their final values come when
// those rows are reached.
void tridiag_reduce_packed(int32_t n, double* A, double* T) {
  double* d = T;
  double* e = T + n;
  double* e2 = T + 2 * (int64_t)n;
  for (int32_t i = n - 1; i >= 0; --i) {
    double* ri = A + rowStart(i);
    double h = 0.0, scale = 0.0;
    for (int32_t k = 0; k < i; ++k) {
      d[k] = ri[k];
      scale += std::fabs(ri[k]);
    }
    // No reflector is needed here; h stays 0, so ri[i] becomes 0 and the back-transformation skips
    // the row.
    if (i == 0 || scale <= kMinNormal) {
      e[i] = 0.0;
      e2[i] = 0.0;
    } else {
      for (int32_t k = 0; k < i; ++k) {
        d[k] = d[k] / scale;
        h += d[k] * d[k];
      }
      e2[i] = scale * scale * h;
      const double f = d[i - 1];
      // g takes the sign opposite to f so that f - g cannot cancel. A row (3, 4) has scale 7,
      // gives e[i] = -5 and e2[i] = 25, and leaves (3, 9) in A.
      const double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
      e[i] = scale * g;
      h = h - f * g;
      d[i - 1] = f - g;
      ri[i - 1] = scale * d[i - 1];
      if (i > 1) {
        double ff = 0.0;
        for (int32_t j = 0; j < i; ++j) {
          e[j] = packedrowdot(A + rowStart(j), j, d, i) / h;
          ff += e[j] * d[j];
        }
        const double hh = ff / (h + h);
        // Row j needs only e[0..j], already corrected when its turn comes.
        for (int32_t j = 0; j < i; ++j) {
          e[j] = e[j] - hh * d[j];
          double* rj = A + rowStart(j);
          vdaxpy(rj, e, j + 1, -d[j]);
          vdaxpy(rj, d, j + 1, -e[j]);
        }
      }
    }
    // The diagonal is saved before its place in A takes the reflector's size, the square root of
    // 45 for (3, 9).
    d[i] = ri[i];
    ri[i] = scale * std::sqrt(h);
  }
  e[0] = 0.0;
  e2[0] = 0.0;
}

// Narrows the wanted positions to a range t1..t2, then bisects each block on Sturm counts. Ties at
// the edge of the range can make the result exceed |m|, so w and ind need room for n entries.
int32_t symeig_bisect(int32_t n, int32_t m, double eps1, double* T, double* w, int32_t* ind, double* rv) {
  const double* d = T;
  const double* e = T + n;
  double* e2 = T + 2 * (int64_t)n;
  double* rv4 = rv;      // position k at rv4[k-1]
  double* rv5 = rv + n;  // position k at rv5[k-1]

  // Positions count from 1 in ascending order: for n = 5, m = 2 asks for 4..5 and m = -2 for 1..2.
  int32_t m1 = m < 1 ? 1 : n - m + 1;
  int32_t m2 = m1 + std::abs(m) - 1;
  // An order marker left by an earlier call would be taken for a coupling by sturmCount.
  e2[0] = 0.0;
  for (int32_t i = 1; i < n; ++i)
    if (kUnitRoundoff * (std::fabs(d[i - 1]) + std::fabs(d[i])) >= std::fabs(e[i])) e2[i] = 0.0;

  double xu = d[0], x0 = d[0];
  double uprev = 0.0;
  // Every eigenvalue lies within a row's off-diagonal sum of some diagonal entry, so these
  // extremes enclose them all.
  for (int32_t i = 0; i < n; ++i) {
    const double ui = i < n - 1 ? std::fabs(e[i + 1]) : 0.0;
    xu = std::min(xu, d[i] - uprev - ui);
    x0 = std::max(x0, uprev + ui + d[i]);
    uprev = ui;
  }
  const double delta = n * kUnitRoundoff * std::max(std::fabs(xu), std::fabs(x0));
  double t1 = xu - delta, t2 = x0 + delta;

  auto searchAll = [&](int32_t target, bool lower) {
    double lo = t1, hi = t2, x1 = (lo + hi) / 2.0;
    for (;;) {
      // The interval cannot be halved further, so nearly equal values straddle the target. The
      // limit moves outward by delta to take them in, and the position is counted afresh.
      if (!(lo < x1 && x1 < hi)) {
        if (lower) {
          t1 = x1 - delta;
          m1 = sturmCount(d, e, e2, 0, n - 1, t1) + 1;
        } else {
          t2 = x1 + delta;
          m2 = sturmCount(d, e, e2, 0, n - 1, t2);
        }
        return;
      }
      const int32_t s = sturmCount(d, e, e2, 0, n - 1, x1);
      if (s == target) {
        (lower ? t1 : t2) = x1;
        return;
      }
      if (s < target) lo = x1;
      else hi = x1;
      x1 = (lo + hi) / 2.0;
    }
  };
  if (m1 > 1) searchAll(m1 - 1, true);
  if (m2 < n) searchAll(m2, false);

  const int32_t count = m2 - m1 + 1;
  if (count < 1) return 0;

  int32_t r = 0, tag = 0;
  for (int32_t p = 0; p < n && r < count;) {
    const int32_t q = blockEnd(n, e2, p);
    // Counted even when the block yields nothing, because tridiag_invit numbers blocks the same
    // way and matches them with ind.
    ++tag;
    int32_t k1, k2;
    if (p == q) {
      if (!(t1 <= d[p] && d[p] <= t2)) {
        p = q + 1;
        continue;
      }
      k1 = k2 = p + 1;
      rv5[p] = d[p];
    } else {
      double bxu = d[p], bx0 = d[p];
      double up = 0.0;
      for (int32_t i = p; i <= q; ++i) {
        const double ui = i < n - 1 ? std::fabs(e[i + 1]) : 0.0;
        bxu = std::min(bxu, d[i] - up - ui);
        bx0 = std::max(bx0, up + ui + d[i]);
        up = ui;
      }
      const double tb = kUnitRoundoff * std::max(std::fabs(bxu), std::fabs(bx0));
      const double e1 = eps1 > 0.0 ? eps1 : tb;
      const double size = q - p + 1;
      const double lb = std::max(t1, bxu - size * tb);
      const double ub = std::min(t2, bx0 + size * tb);
      k1 = sturmCount(d, e, e2, p, q, lb) + 1;
      k2 = sturmCount(d, e, e2, p, q, ub);
      if (k1 > k2) {
        p = q + 1;
        continue;
      }
      for (int32_t k = k1; k <= k2; ++k) {
        rv4[k - 1] = lb;
        rv5[k - 1] = ub;
      }
      double hi = ub;
      // Going down from the top position, counts taken for one value also tighten the brackets of
      // lower ones.
      for (int32_t k = k2; k >= k1; --k) {
        double lo = lb;
        for (int32_t i = k; i >= k1; --i)
          if (lb < rv4[i - 1]) {
            lo = rv4[i - 1];
            break;
          }
        hi = std::min(hi, rv5[k - 1]);
        double x1 = (lo + hi) / 2.0;
        while (hi - lo > kMachEpsilon * (std::fabs(lo) + std::fabs(hi)) + std::fabs(e1)) {
          const int32_t s = sturmCount(d, e, e2, p, q, x1);
          // Value k is not below x1. With k = 5 and s = 3, x1 also bounds value 4 from below and
          // value 3 from above.
          if (s < k) {
            lo = x1;
            if (s < k1) {
              rv4[k1 - 1] = x1;
            } else {
              rv4[s] = x1;
              rv5[s - 1] = std::min(rv5[s - 1], x1);
            }
          } else {
            hi = x1;
          }
          x1 = (lo + hi) / 2.0;
        }
        if (lo < 0.0 && 0.0 < hi) x1 = 0.0;
        rv5[k - 1] = x1;
      }
    }
    for (int32_t k = k1; k <= k2 && r < n; ++k) {
      const double v = rv5[k - 1];
      int32_t j = r;
      while (j > 0 && w[j - 1] > v) {
        w[j] = w[j - 1];
        ind[j] = ind[j - 1];
        --j;
      }
      w[j] = v;
      ind[j] = tag;
      ++r;
    }
    p = q + 1;
  }
  // The marker has to match the order of w, since tridiag_invit takes its shift direction from it.
  if (m >= 1) {
    std::reverse(w, w + r);
    std::reverse(ind, ind + r);
    e2[0] = 2.0;
  } else {
    e2[0] = 0.0;
  }
  return r;
}

int32_t tridiag_invit(int32_t n, int32_t m, const double* T, const double* w, int32_t* ind, double* Z,
                      double* rv) {
  if (m == 0) return 0;
  const double* d = T;
  const double* e = T + n;
  const double* e2 = T + 2 * (int64_t)n;
  double* rv1 = rv;
  double* rv2 = rv + n;
  double* rv3 = rv + 2 * (int64_t)n;
  double* rv4 = rv + 3 * (int64_t)n;
  double* rv6 = rv + 4 * (int64_t)n;
  std::memset(Z, 0, sizeof(double) * (size_t)m * (size_t)n);
  const double order = 1.0 - e2[0];
  if (n == 1) ind[0] = 1;
  int32_t code = 0;

  int32_t tag = 0;
  for (int32_t p = 0; p < n;) {
    const int32_t q = blockEnd(n, e2, p);
    ++tag;
    bool first = true;
    double norm = 0, eps2 = 0, eps3 = 0, eps4 = 0, uk = 0, x0 = 0;
    int32_t s = p, group = 0;
    const int32_t size = q - p + 1;
    for (int32_t r = 0; r < m; ++r) {
      if (ind[r] != tag) continue;
      double* zr = Z + (int64_t)r * n;
      if (p == q) {
        zr[p] = 1.0;
        continue;
      }
      double x1 = w[r];
      if (first) {
        first = false;
        norm = std::fabs(d[p]);
        for (int32_t i = p + 1; i <= q; ++i) norm += std::fabs(d[i]) + std::fabs(e[i]);
        // eps2 groups close values, eps3 replaces a zero last pivot and separates equal values,
        // and eps4 sizes the start vectors.
        eps2 = 0.001 * norm;
        eps3 = kUnitRoundoff * norm;
        eps4 = size * eps3;
        uk = eps4 / std::sqrt((double)size);
        s = p;
        group = 0;
      } else if (std::fabs(x1 - x0) < eps2) {
        ++group;
        // Equal shifts would repeat the same factorization. For descending 5, 5, 5 the shifts are
        // 5, 5 - eps3 and 5 - 2 eps3, as x0 keeps the shifted value.
        if (!(order * (x1 - x0) > 0.0)) x1 = x0 + order * eps3;
      } else {
        group = 0;
      }

      // Triangular factorization of T - x1 I with interchanges.
      rv6[p] = uk;
      double u = d[p] - x1;
      double v = e[p + 1];
      for (int32_t i = p + 1; i <= q; ++i) {
        rv6[i] = uk;
        // The larger of u and e[i] becomes the pivot, so no multiplier in rv4 exceeds 1 in
        // magnitude.
        if (std::fabs(e[i]) < std::fabs(u)) {
          const double xu = e[i] / u;
          rv4[i] = xu;
          rv1[i - 1] = u;
          rv2[i - 1] = v;
          rv3[i - 1] = 0.0;
          u = (d[i] - x1) - xu * v;
          if (i < q) v = e[i + 1];
        } else {
          const double xu = u / e[i];
          rv4[i] = xu;
          rv1[i - 1] = e[i];
          rv2[i - 1] = d[i] - x1;
          rv3[i - 1] = i < q ? e[i + 1] : 0.0;
          u = v - xu * rv2[i - 1];
          v = -xu * rv3[i - 1];
        }
      }
      if (u == 0.0) u = eps3;
      rv1[q] = u;
      rv2[q] = 0.0;
      rv3[q] = 0.0;

      for (int its = 1;; ++its) {
        u = 0.0;
        v = 0.0;
        for (int32_t i = q; i >= p; --i) {
          rv6[i] = (rv6[i] - v * rv3[i] - u * rv2[i]) / rv1[i];
          v = u;
          u = rv6[i];
        }
        // Orthogonalize against the earlier vectors of the same group.
        for (int32_t j = r - 1, left = group; left > 0 && j >= 0; --j) {
          // Vectors of other blocks share no nonzero row with this one and need no work.
          if (ind[j] != tag) continue;
          const double* zj = Z + (int64_t)j * n;
          const double t = vecdot(rv6 + p, zj + p, size);
          vdaxpyz(rv6 + p, rv6 + p, zj + p, size, -t);
          --left;
        }
        double norm1 = 0.0;
        for (int32_t i = p; i <= q; ++i) norm1 += std::fabs(rv6[i]);

        bool accept = false;
        // Strong growth shows that x1 is close to an eigenvalue; weaker growth is accepted only
        // after more rounds, with a worse code.
        if (norm1 >= 1.0) {
          accept = true;
        } else if (its >= 3 && norm1 >= 0.01) {
          code = std::min(code, -10);
          accept = true;
        } else if (its >= 10 && norm1 >= 0.0001) {
          code = std::min(code, -20);
          accept = true;
        } else if (its >= 10 && (norm1 > 0.0 || std::isnan(norm1))) {
          // A NaN iterate never settles: give it the failure class instead of
          // iterating forever.
          code = -30;
          accept = true;
        }
        if (accept) break;

        // Orthogonalization left nothing, so restart from a single entry; s moves on so that
        // another restart tries a different row.
        if (norm1 == 0.0) {
          rv6[s] = eps4;
          if (++s > q) s = p;
        } else {
          const double xu = eps4 / norm1;
          for (int32_t i = p; i <= q; ++i) rv6[i] *= xu;
        }
        // Replays the elimination on the vector. rv1[i - 1] equals e[i] only after an interchange,
        // as otherwise the pivot is strictly larger in magnitude.
        for (int32_t i = p + 1; i <= q; ++i) {
          double y = rv6[i];
          if (rv1[i - 1] == e[i]) {
            y = rv6[i - 1];
            rv6[i - 1] = rv6[i];
          }
          rv6[i] = y - rv4[i] * rv6[i - 1];
        }
      }

      // Scaling by the largest entry keeps the squares below from overflowing.
      double mx = 0.0;
      for (int32_t i = p; i <= q; ++i) mx = std::max(mx, std::fabs(rv6[i]));
      if (mx > kSqrtMaxDoubleRoundedUp)
        for (int32_t i = p; i <= q; ++i) rv6[i] /= mx;
      const double xu = 1.0 / std::sqrt(vecdot(rv6 + p, rv6 + p, size));
      for (int32_t i = p; i <= q; ++i) zr[i] = rv6[i] * xu;
      x0 = x1;
    }
    p = q + 1;
  }
  return code;
}

// Applies the reflectors in the reverse of the order tridiag_reduce_packed made them, so A must be
// as it left it.
void tridiag_backtrans_packed(int32_t n, int32_t m, const double* A, double* Z) {
  for (int32_t i = 1; i < n; ++i) {
    const double* ri = A + rowStart(i);
    const double h = ri[i];
    if (!(std::fabs(h) > kSqrtMinNormal)) continue;
    for (int32_t j = 0; j < m; ++j) {
      double* zj = Z + (int64_t)j * n;
      // Dividing twice avoids forming h * h. With ri = (3, 9), h * h = 45 and z = (1, 1), z
      // becomes (0.2, -1.4), of equal length.
      const double s = vecdot(ri, zj, i) / (-h) / h;
      vdaxpyz(zj, zj, ri, i, s);
    }
  }
}

// Triangularizes the vectors, taken as rows, by reflections with column pivoting. These mix only
// the listed vectors, so orthonormal input keeps its span and stays orthonormal, while later
// vectors get zeros in earlier pivot columns. c must not exceed n.
int32_t symeig_clusterbasis(int32_t c, int32_t n, const int32_t* list, int32_t* piv, double tol, double* Z,
                            double* nrm, double* wnrm, double* u) {
  auto row = [&](int32_t a) { return Z + (int64_t)list[a] * n; };
  for (int32_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (int32_t a = 0; a < c; ++a) s += row(a)[i] * row(a)[i];
    nrm[i] = wnrm[i] = std::sqrt(s);
  }
  int32_t bad = 0;
  for (int32_t l = 0; l < c; ++l) {
    int32_t pv = l;
    if (l + 1 < n) {
      for (int32_t i = l + 1; i < n; ++i)
        if (nrm[i] > nrm[pv]) pv = i;
    }
    piv[l] = pv;
    nrm[pv] = nrm[l];
    wnrm[pv] = wnrm[l];
    double nx = 0.0;
    for (int32_t a = l; a < c; ++a) {
      double* x = row(a);
      std::swap(x[l], x[pv]);
      nx += x[l] * x[l];
    }
    nx = std::sqrt(nx);
    if (nx <= tol) {
      ++bad;
      for (int32_t a = l; a < c; ++a) row(a)[l] = 0.0;
      continue;
    }
    // nx takes the pivot's sign so that adding 1 cannot cancel. A column (0.6, 0.8) gives the
    // reflector (1.6, 0.8) and ends as (-1, 0).
    if (row(l)[l] < 0.0) nx = -nx;
    const double inv = 1.0 / nx;
    for (int32_t a = l; a < c; ++a) row(a)[l] *= inv;
    row(l)[l] = 1.0 + row(l)[l];
    nrm[l] = -nx;
    wnrm[l] = -row(l)[l];

    const int32_t rest = n - l - 1;
    if (rest > 0) {
      std::memset(u + l + 1, 0, sizeof(double) * (size_t)rest);
      for (int32_t a = l; a < c; ++a) vdaxpy(u + l + 1, row(a) + l + 1, rest, row(a)[l]);
      const double f = -1.0 / row(l)[l];
      for (int32_t i = l + 1; i < n; ++i) u[i] *= f;
      for (int32_t a = l; a < c; ++a) vdaxpy(row(a) + l + 1, u + l + 1, rest, row(a)[l]);
    }
    for (int32_t i = l + 1; i < n; ++i) {
      if (nrm[i] == 0.0) continue;
      // Removing row l leaves nrm * sqrt(1 - q * q) of a column: q = 0.6 keeps 0.8 of it. When too
      // little is left against wnrm, the last directly summed norm, the sum is taken anew.
      const double q = row(l)[i] / nrm[i];
      const double t = std::max(0.0, 1.0 - q * q);
      const double ratio = nrm[i] / wnrm[i];
      if (1.0 + 0.5 * t * (ratio * ratio) == 1.0) {
        double s = 0.0;
        for (int32_t a = l + 1; a < c; ++a) s += row(a)[i] * row(a)[i];
        nrm[i] = wnrm[i] = std::sqrt(s);
      } else {
        nrm[i] = nrm[i] * std::sqrt(t);
      }
    }
    // Column l held the reflector for the update above; only now may the triangle replace it.
    row(l)[l] = nrm[l];
    for (int32_t a = l + 1; a < c; ++a) row(a)[l] = 0.0;
  }
  for (int32_t a = 0; a < c; ++a) {
    double* x = row(a);
    // Vector a took part in interchanges 0..a only, so just those are undone, last first.
    for (int32_t t = a; t >= 0; --t) std::swap(x[t], x[piv[t]]);
  }
  return bad;
}

// Chains neighbours in sorted w closer than thr, so the ends of a cluster may differ by more. A
// dependent cluster stops the work before later ones are handled.
int32_t symeig_orthoclust(int32_t n, int32_t m, const double* T, const double* w, double* Z, double* rv) {
  if (m < 1) return 0;
  const double* d = T;
  const double* e = T + n;
  double tn = std::fabs(d[0]);
  for (int32_t i = 1; i < n; ++i) tn += std::fabs(d[i]) + std::fabs(e[i]);
  const double thr = tn * 1.110223024625157e-13;
  if (m < 2) return 0;
  // Two integer lists of n entries share the n doubles at 2n.
  int32_t* list = reinterpret_cast<int32_t*>(rv + 2 * (int64_t)n);
  int32_t* piv = list + n;
  int32_t c = 0;
  auto close = [&]() -> int32_t {
    int32_t rc = 0;
    if (c >= 2)
      rc = symeig_clusterbasis(c, n, list, piv, kClusterTol, Z, rv, rv + n, rv + 3 * (int64_t)n);
    c = 0;
    return rc;
  };
  for (int32_t k = 1; k < m; ++k) {
    if (!(std::fabs(w[k] - w[k - 1]) >= thr)) {
      if (c == 0) list[c++] = k - 1;
      list[c++] = k;
    } else if (close() != 0) {
      return 1;
    }
  }
  return close() != 0 ? 1 : 0;
}

// Makes the sum of each vector positive: (0.6, -0.8) sums to -0.2 and is negated. Lengths are not
// restored after small entries are cleared.
void symeig_signnorm(int32_t n, int32_t m, double* Z) {
  const double zero = n * kSignZero;
  for (int32_t j = 0; j < m; ++j) {
    double* z = Z + (int64_t)j * n;
    for (int32_t i = 0; i < n; ++i)
      if (std::fabs(z[i]) <= zero) z[i] = 0.0;
    const double s = vdsum(z, n);
    bool negate;
    if (std::fabs(s) >= kSignTie) {
      negate = s < 0.0;
    } else {
      // The margin lets the first of nearly equal magnitudes decide: (-0.7, 0.7) is led by -0.7
      // and is negated.
      double pick = 0.0, mx = 0.0;
      for (int32_t i = 0; i < n; ++i)
        if (std::fabs(z[i]) > mx + kSignTie) {
          pick = z[i];
          mx = std::fabs(z[i]);
        }
      negate = pick < 0.0;
    }
    if (negate)
      for (int32_t i = 0; i < n; ++i) z[i] = -z[i];
  }
}

// W holds T in its first 3n doubles, ind after it and scratch from 4n on. The copy of T at 5n lies
// beyond the scratch of tridiag_ql, but later steps overwrite it.
int32_t symeig_packed(int32_t n, double* A, double* w, int32_t nvec, double* Z, double* W) {
  if (n < 1 || nvec < 0 || nvec > n || !A || !w || !W || (nvec >= 1 && !Z)) return 99;
  const int64_t n3 = 3 * (int64_t)n;
  tridiag_reduce_packed(n, A, W);
  std::memcpy(W + 5 * (int64_t)n, W, sizeof(double) * (size_t)n3);
  int32_t* ind = reinterpret_cast<int32_t*>(W + n3);
  int32_t code = 0;
  if (tridiag_ql(n, W, w, ind, W + 4 * (int64_t)n) != 0) {
    code = -1;
    // tridiag_ql may have put zeros into e2, so bisection starts from the saved record.
    std::memcpy(W, W + 5 * (int64_t)n, sizeof(double) * (size_t)n3);
    if (symeig_bisect(n, n, 0.0, W, w, ind, W + 4 * (int64_t)n) < n) return 98;
  }
  if (nvec < 1 || !Z) return code;
  // Codes add up: failed QL and class -10 give -11.
  code += tridiag_invit(n, nvec, W, w, ind, Z, W + 4 * (int64_t)n);
  tridiag_backtrans_packed(n, nvec, A, Z);
  // Clusters and signs depend on the vectors' coordinates, so both wait until the vectors are
  // mapped back.
  if (nvec > 1 && symeig_orthoclust(n, nvec, W, w, Z, W + 4 * (int64_t)n) != 0) return 97;
  symeig_signnorm(n, nvec, Z);
  return code;
}

// x and y must not overlap: row i + 1 still reads x[i] after y[i] is written.
void ltri_mul_packed(const double* L, const double* x, double* y, int32_t n) {
  for (int32_t i = 0; i < n; ++i) y[i] = vecdot(L + rowStart(i), x, i + 1);
}

void ltri_mul_packed_perm(const double* L, const double* x, double* y, const int32_t* perm, int32_t n) {
  for (int32_t i = 0; i < n; ++i) y[perm[i]] = vecdot(L + rowStart(i), x, i + 1);
}
