/*
 * Adds multiples of rows to other rows, rotates pairs of rows and transposes square blocks, for
 * dense matrices stored by rows. The vector loops take blocks of columns and pass what is left to
 * narrower or scalar loops, so a row length need not be a multiple of the vector width.
 * rowsAxpyMany sends rows in groups of four to a kernel chosen from the processor's features, and
 * the one to three rows left over to rowAxpyMany. The kernels keep no state between calls except
 * that choice.
 */
#include "tarvelix/linalg/rowkern.h"

#include <cstring>

// The vector helpers below are always inlined into their callers, so the
// calling-convention difference GCC warns about never reaches a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {
// Four doubles in 32 bytes; a build without AVX2 still compiles it, with the arithmetic split into
// narrower operations.
typedef double V4 __attribute__((vector_size(32)));

// Always inlined: an out-of-line copy (an unoptimised build) would pass the
// vector by the generic convention to callers built for AVX2, which expect it
// in a register.
__attribute__((always_inline)) inline V4 load(const double* p) {
  // Copying through memcpy keeps unaligned rows legal; dereferencing a V4 pointer would assume
  // 32-byte alignment.
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
__attribute__((always_inline)) inline void store(double* p, V4 v) { std::memcpy(p, &v, sizeof v); }
}  // namespace

__attribute__((target_clones("avx2", "default")))
void rowAxpy(double* y, const double* x, double a, int64_t n) {
  const V4 av = {a, a, a, a};
  int64_t j = 0;
  // With n = 14 this loop takes 8 columns, the next one 4 and the scalar loop the last 2.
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
    // Both old vectors are read before either store, since the new y needs the x from before the
    // rotation.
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

// Visits the block pairs on or above the diagonal and exchanges each element with its mirror
// image. With n = 40 the blocks start at (0,0), (0,32) and (32,32). Inside a diagonal block j
// starts at i + 1; starting at its left edge would exchange pairs twice and undo the transpose
// there.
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

// Each block of y is loaded once, receives the nk multiples in order and is stored once. With n =
// 55 the loops take 32, 16, 4 and then 3 single columns; nk = 0 leaves the values as they were.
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

// Eight doubles in 64 bytes, the width of one AVX-512 register.
typedef double V8 __attribute__((vector_size(64)));

// The columns a vector block left over, one element at a time.
inline void rowsTail(double* const* y, int nr, const double* const* x, const double* a, int nk, int64_t j0,
                     int64_t n) {
  // The multipliers form an nr x nk table stored by rows, so row r starts at a[r * nk]; the
  // updates keep the order of t used by the vector loop.
  for (int r = 0; r < nr; ++r)
    for (int64_t j = j0; j < n; ++j) {
      double v = y[r][j];
      for (int t = 0; t < nk; ++t) v = v + a[r * nk + t] * x[t][j];
      y[r][j] = v;
    }
}

// Four rows share each load of x: two vectors of columns per row, eight sums
// in registers. V is the vector type of the build that inlines it.
template <class V>
__attribute__((always_inline)) inline void rows4Body(double* const* y, const double* const* x, const double* a,
                                                      int nk, int64_t n) {
  // w is 4 for V4 and 8 for V8, so one pass covers 8 or 16 columns.
  constexpr int64_t w = sizeof(V) / sizeof(double);
  const auto ld = [](V& v, const double* p) { std::memcpy(&v, p, sizeof v); };
  const auto st = [](double* p, const V& v) { std::memcpy(p, &v, sizeof v); };
  int64_t j = 0;
  for (; j + 2 * w <= n; j += 2 * w) {
    V p0, p1, q0, q1, r0, r1, s0, s1;
    ld(p0, y[0] + j), ld(p1, y[0] + j + w), ld(q0, y[1] + j), ld(q1, y[1] + j + w);
    ld(r0, y[2] + j), ld(r1, y[2] + j + w), ld(s0, y[3] + j), ld(s1, y[3] + j + w);
    for (int t = 0; t < nk; ++t) {
      V x0, x1;
      ld(x0, x[t] + j), ld(x1, x[t] + j + w);
      // Adding a scalar to a zero vector copies it into every lane. Each row has its own run of nk
      // multipliers: with nk = 3 and t = 1, the third row uses a[7].
      const V bp = V{} + a[t], bq = V{} + a[nk + t], br = V{} + a[2 * nk + t], bs = V{} + a[3 * nk + t];
      p0 = p0 + bp * x0;
      p1 = p1 + bp * x1;
      q0 = q0 + bq * x0;
      q1 = q1 + bq * x1;
      r0 = r0 + br * x0;
      r1 = r1 + br * x1;
      s0 = s0 + bs * x0;
      s1 = s1 + bs * x1;
    }
    st(y[0] + j, p0);
    st(y[0] + j + w, p1);
    st(y[1] + j, q0);
    st(y[1] + j + w, q1);
    st(y[2] + j, r0);
    st(y[2] + j + w, r1);
    st(y[3] + j, s0);
    st(y[3] + j + w, s1);
  }
  // j is where the vector loop stopped: n = 21 stops at 16 in either width, leaving 5 columns for
  // each of the four rows.
  rowsTail(y, 4, x, a, nk, j, n);
}

// The target attribute applies to this function alone, and the shared body must be inlined here to
// be compiled with these instructions. Call it just on processors that have them.
__attribute__((target("avx512f"))) void rows4Wide(double* const* y, const double* const* x, const double* a, int nk,
                                                   int64_t n) {
  rows4Body<V8>(y, x, a, nk, n);
}

__attribute__((target("avx2"))) void rows4Narrow(double* const* y, const double* const* x, const double* a, int nk,
                                                 int64_t n) {
  rows4Body<V4>(y, x, a, nk, n);
}

// Fallback without a wide kernel: each row makes its own pass over x, with its multipliers nk
// apart.
void rows4Plain(double* const* y, const double* const* x, const double* a, int nk, int64_t n) {
  for (int r = 0; r < 4; ++r) rowAxpyMany(y[r], x, a + r * nk, nk, n);
}

using Rows4 = void (*)(double* const*, const double* const*, const double*, int, int64_t);

// The wider set is tested first, because a processor with AVX-512 also reports AVX2 and would
// otherwise get the narrower kernel. The init call makes the feature tests valid even if this runs
// before the program's constructors have finished.
Rows4 pickRows4() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return rows4Wide;
  if (__builtin_cpu_supports("avx2")) return rows4Narrow;
  return rows4Plain;
}

}  // namespace

void rowsAxpyMany(double* const* y, int nr, const double* const* x, const double* a, int nk, int64_t n) {
  // Chosen on the first call and kept; the language makes this initialisation happen once even
  // when threads arrive together.
  static const Rows4 kRows4 = pickRows4();
  int r = 0;
  // The cast comes before the product, so r * nk cannot overflow 32 bits. With nr = 7 this loop
  // runs once and the next one handles rows 4 to 6.
  for (; r + 4 <= nr; r += 4) kRows4(y + r, x, a + (int64_t)r * nk, nk, n);
  for (; r < nr; ++r) rowAxpyMany(y[r], x, a + (int64_t)r * nk, nk, n);
}
