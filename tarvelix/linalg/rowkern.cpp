#include "tarvelix/linalg/rowkern.h"

#include <cstring>

namespace {
typedef double V4 __attribute__((vector_size(32)));

inline V4 load(const double* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double* p, V4 v) { std::memcpy(p, &v, sizeof v); }
}  // namespace

__attribute__((target_clones("avx2", "default")))
void rowAxpy(double* y, const double* x, double a, int64_t n) {
  const V4 av = {a, a, a, a};
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const V4 y0 = load(y + j) + av * load(x + j);
    const V4 y1 = load(y + j + 4) + av * load(x + j + 4);
    store(y + j, y0);
    store(y + j + 4, y1);
  }
  for (; j + 4 <= n; j += 4) store(y + j, load(y + j) + av * load(x + j));
  for (; j < n; ++j) y[j] = y[j] + a * x[j];
}

__attribute__((target_clones("avx2", "default")))
void rowRot(double* x, double* y, int64_t n, double c, double s) {
  const V4 cv = {c, c, c, c}, sv = {s, s, s, s};
  int64_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const V4 xv = load(x + j), yv = load(y + j);
    store(x + j, cv * xv + sv * yv);
    store(y + j, cv * yv - sv * xv);
  }
  for (; j < n; ++j) {
    const double xi = x[j], yi = y[j];
    x[j] = c * xi + s * yi;
    y[j] = c * yi - s * xi;
  }
}

void transposeSquare(double* A, int64_t n, int64_t ld) {
  constexpr int64_t kB = 32;
  for (int64_t i0 = 0; i0 < n; i0 += kB)
    for (int64_t j0 = i0; j0 < n; j0 += kB)
      for (int64_t i = i0; i < i0 + kB && i < n; ++i)
        for (int64_t j = (j0 == i0 ? i + 1 : j0); j < j0 + kB && j < n; ++j) {
          const double t = A[i * ld + j];
          A[i * ld + j] = A[j * ld + i];
          A[j * ld + i] = t;
        }
}

__attribute__((target_clones("avx2", "default")))
void rowAxpyMany(double* y, const double* const* x, const double* a, int nk, int64_t n) {
  int64_t j = 0;
  // Eight independent sums per pass hide the latency of the additions.
  for (; j + 32 <= n; j += 32) {
    V4 y0 = load(y + j), y1 = load(y + j + 4), y2 = load(y + j + 8), y3 = load(y + j + 12);
    V4 y4 = load(y + j + 16), y5 = load(y + j + 20), y6 = load(y + j + 24), y7 = load(y + j + 28);
    for (int t = 0; t < nk; ++t) {
      const V4 av = {a[t], a[t], a[t], a[t]};
      const double* xt = x[t] + j;
      y0 = y0 + av * load(xt);
      y1 = y1 + av * load(xt + 4);
      y2 = y2 + av * load(xt + 8);
      y3 = y3 + av * load(xt + 12);
      y4 = y4 + av * load(xt + 16);
      y5 = y5 + av * load(xt + 20);
      y6 = y6 + av * load(xt + 24);
      y7 = y7 + av * load(xt + 28);
    }
    store(y + j, y0);
    store(y + j + 4, y1);
    store(y + j + 8, y2);
    store(y + j + 12, y3);
    store(y + j + 16, y4);
    store(y + j + 20, y5);
    store(y + j + 24, y6);
    store(y + j + 28, y7);
  }
  for (; j + 16 <= n; j += 16) {
    V4 y0 = load(y + j), y1 = load(y + j + 4), y2 = load(y + j + 8), y3 = load(y + j + 12);
    for (int t = 0; t < nk; ++t) {
      const V4 av = {a[t], a[t], a[t], a[t]};
      const double* xt = x[t] + j;
      y0 = y0 + av * load(xt);
      y1 = y1 + av * load(xt + 4);
      y2 = y2 + av * load(xt + 8);
      y3 = y3 + av * load(xt + 12);
    }
    store(y + j, y0);
    store(y + j + 4, y1);
    store(y + j + 8, y2);
    store(y + j + 12, y3);
  }
  for (; j + 4 <= n; j += 4) {
    V4 y0 = load(y + j);
    for (int t = 0; t < nk; ++t) {
      const V4 av = {a[t], a[t], a[t], a[t]};
      y0 = y0 + av * load(x[t] + j);
    }
    store(y + j, y0);
  }
  for (; j < n; ++j) {
    double v = y[j];
    for (int t = 0; t < nk; ++t) v = v + a[t] * x[t][j];
    y[j] = v;
  }
}

namespace {

typedef double V8 __attribute__((vector_size(64)));

__attribute__((target("avx512f"), always_inline)) inline V8 load8(const double* p) {
  V8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
__attribute__((target("avx512f"), always_inline)) inline void store8(double* p, V8 v) { std::memcpy(p, &v, sizeof v); }

// The columns a vector block left over, one element at a time.
inline void rowsTail(double* const* y, int nr, const double* const* x, const double* a, int nk, int64_t j0,
                     int64_t n) {
  for (int r = 0; r < nr; ++r)
    for (int64_t j = j0; j < n; ++j) {
      double v = y[r][j];
      for (int t = 0; t < nk; ++t) v = v + a[r * nk + t] * x[t][j];
      y[r][j] = v;
    }
}

// Four rows share each load of x: 16 columns in 8 registers of 8 doubles.
__attribute__((target("avx512f"))) void rows4Wide(double* const* y, const double* const* x, const double* a, int nk,
                                                   int64_t n) {
  int64_t j = 0;
  for (; j + 16 <= n; j += 16) {
    V8 p0 = load8(y[0] + j), p1 = load8(y[0] + j + 8), q0 = load8(y[1] + j), q1 = load8(y[1] + j + 8);
    V8 r0 = load8(y[2] + j), r1 = load8(y[2] + j + 8), s0 = load8(y[3] + j), s1 = load8(y[3] + j + 8);
    for (int t = 0; t < nk; ++t) {
      const V8 x0 = load8(x[t] + j), x1 = load8(x[t] + j + 8);
      const double ap = a[t], aq = a[nk + t], ar = a[2 * nk + t], as = a[3 * nk + t];
      const V8 bp = {ap, ap, ap, ap, ap, ap, ap, ap}, bq = {aq, aq, aq, aq, aq, aq, aq, aq};
      const V8 br = {ar, ar, ar, ar, ar, ar, ar, ar}, bs = {as, as, as, as, as, as, as, as};
      p0 = p0 + bp * x0;
      p1 = p1 + bp * x1;
      q0 = q0 + bq * x0;
      q1 = q1 + bq * x1;
      r0 = r0 + br * x0;
      r1 = r1 + br * x1;
      s0 = s0 + bs * x0;
      s1 = s1 + bs * x1;
    }
    store8(y[0] + j, p0);
    store8(y[0] + j + 8, p1);
    store8(y[1] + j, q0);
    store8(y[1] + j + 8, q1);
    store8(y[2] + j, r0);
    store8(y[2] + j + 8, r1);
    store8(y[3] + j, s0);
    store8(y[3] + j + 8, s1);
  }
  rowsTail(y, 4, x, a, nk, j, n);
}

// The same with 8 columns in 8 registers of 4 doubles.
__attribute__((target("avx2"))) void rows4Narrow(double* const* y, const double* const* x, const double* a, int nk,
                                                 int64_t n) {
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    V4 p0 = load(y[0] + j), p1 = load(y[0] + j + 4), q0 = load(y[1] + j), q1 = load(y[1] + j + 4);
    V4 r0 = load(y[2] + j), r1 = load(y[2] + j + 4), s0 = load(y[3] + j), s1 = load(y[3] + j + 4);
    for (int t = 0; t < nk; ++t) {
      const V4 x0 = load(x[t] + j), x1 = load(x[t] + j + 4);
      const double ap = a[t], aq = a[nk + t], ar = a[2 * nk + t], as = a[3 * nk + t];
      const V4 bp = {ap, ap, ap, ap}, bq = {aq, aq, aq, aq}, br = {ar, ar, ar, ar}, bs = {as, as, as, as};
      p0 = p0 + bp * x0;
      p1 = p1 + bp * x1;
      q0 = q0 + bq * x0;
      q1 = q1 + bq * x1;
      r0 = r0 + br * x0;
      r1 = r1 + br * x1;
      s0 = s0 + bs * x0;
      s1 = s1 + bs * x1;
    }
    store(y[0] + j, p0);
    store(y[0] + j + 4, p1);
    store(y[1] + j, q0);
    store(y[1] + j + 4, q1);
    store(y[2] + j, r0);
    store(y[2] + j + 4, r1);
    store(y[3] + j, s0);
    store(y[3] + j + 4, s1);
  }
  rowsTail(y, 4, x, a, nk, j, n);
}

void rows4Plain(double* const* y, const double* const* x, const double* a, int nk, int64_t n) {
  for (int r = 0; r < 4; ++r) rowAxpyMany(y[r], x, a + r * nk, nk, n);
}

using Rows4 = void (*)(double* const*, const double* const*, const double*, int, int64_t);

Rows4 pickRows4() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return rows4Wide;
  if (__builtin_cpu_supports("avx2")) return rows4Narrow;
  return rows4Plain;
}

}  // namespace

void rowsAxpyMany(double* const* y, int nr, const double* const* x, const double* a, int nk, int64_t n) {
  static const Rows4 kRows4 = pickRows4();
  int r = 0;
  for (; r + 4 <= nr; r += 4) kRows4(y + r, x, a + (int64_t)r * nk, nk, n);
  for (; r < nr; ++r) rowAxpyMany(y[r], x, a + (int64_t)r * nk, nk, n);
}
