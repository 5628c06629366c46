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
