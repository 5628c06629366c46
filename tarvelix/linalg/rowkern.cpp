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
