// The stand-in host's copula-simulation extension "qzcopsim" (host/copsim.h).
//
// Clayton: conditional inversion in any dimension. With t_j = u_j^-theta - 1
// and S the sum over the coordinates already drawn, the k-th coordinate
// (k = 1, 2, ...) given its independent uniform v is
//   u_k = ((1 + S) (v^(-theta / (1 + (k - 1) theta)) - 1) + 1)^(-1/theta).
// Frank: in two dimensions the closed form of the conditional inversion;
// above two dimensions the conditional distribution of each coordinate,
// a ratio of derivatives of the generator written with the polylogarithm
// of negative order (Li_-n(w) = w A_n(w) / (1 - w)^(n + 1), A_n the
// polynomial whose coefficient m counts the permutations of n with m
// descents), is inverted by tangent steps in the log of the generator's
// argument.
// Gumbel: the frailty construction. A positive-stable V with Laplace
// transform exp(-s^(1/theta)) from one uniform U and one exponential W
// (the representation of a stable law through an angle pi U and W), then
// u_i = exp(-(E_i / V)^(1/theta)) with E_i = -log v_i from the uniforms.
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "host/copsim.h"
#include "minihost/ext/copsim.h"

namespace {

struct Instance {
  CopSimInstance pub;
  void* context = nullptr;
  CopulaRequest uniformReq{};   // Gumbel: one uniform
  CopulaRequest expReq{};       // Gumbel: one exponential
  CopulaRequest dataReq{};      // the uniforms to transform
  std::vector<double> values;   // dataReq's buffer
  double one[2] = {0, 0};       // the two scalar buffers
  std::vector<double> descents;  // Frank: rows of the descent numbers, row n at n (n - 1) / 2
  int32_t descentRows = 0;
};

Instance* self(CopSimInstance* p) { return static_cast<Instance*>(p->reserved[0]); }

bool unitOpen(double u) { return u > 0 && u < 1; }

// Asks the caller for `count` values into `buf`.
void ask(Instance* in, CopulaRequest& r, double* buf, int64_t count) {
  r.count = count;
  r.buffer = buf;
  in->pub.supply(&r, nullptr, nullptr, in->context);
}

// log A_n(w) for the polynomial A_n(w) = sum_m E(n, m) w^m (A_0 = 1),
// and A_n'(w) / A_n(w) into *dlog.
double logDescentPoly(Instance* in, int32_t n, double w, double* dlog) {
  *dlog = 0;
  if (n <= 0) return 0.0;
  const double* row = in->descents.data() + (size_t)n * (size_t)(n - 1) / 2;
  double s = 0, ds = 0;
  for (int32_t m = n - 1; m >= 0; --m) {
    ds = ds * w + s;
    s = s * w + row[m];
  }
  *dlog = ds / s;
  return std::log(s);
}

// Rows 1..rows of the descent numbers E(n, m), m = 0..n-1 (the permutations
// of n with m descents):
// E(n, m) = (m + 1) E(n - 1, m) + (n - m) E(n - 1, m - 1).
bool makeDescentRows(Instance* in, int32_t rows) {
  if (in->descentRows >= rows) return true;
  in->descents.assign((size_t)rows * (size_t)(rows + 1) / 2, 0.0);
  for (int32_t n = 1; n <= rows; ++n) {
    double* row = in->descents.data() + (size_t)n * (size_t)(n - 1) / 2;
    if (n == 1) {
      row[0] = 1;
      continue;
    }
    const double* prev = in->descents.data() + (size_t)(n - 1) * (size_t)(n - 2) / 2;
    for (int32_t m = 0; m < n; ++m) {
      const double a = m < n - 1 ? (m + 1) * prev[m] : 0.0;
      const double b = m > 0 ? (n - m) * prev[m - 1] : 0.0;
      row[m] = a + b;
      if (!std::isfinite(row[m])) return false;
    }
  }
  in->descentRows = rows;
  return true;
}

int32_t clayton(double* u, const double* v, int32_t d, double theta) {
  if (!(theta > 0)) return 2;
  // The first coordinate is its own uniform.
  u[0] = v[0];
  double S = std::expm1(-theta * std::log(v[0]));
  for (int32_t k = 1; k < d; ++k) {
    const double e = -theta / (1.0 + k * theta);
    const double t = (1.0 + S) * std::expm1(e * std::log(v[k]));  // (1 + S)(v^e - 1)
    u[k] = std::exp(-std::log1p(t) / theta);
    S += t;
  }
  return 0;
}

// g(u) = (1 - e^(-theta u)) / (1 - e^(-theta)), in (0, 1] for u in (0, 1].
double frankG(double u, double theta) { return std::expm1(-theta * u) / std::expm1(-theta); }

int32_t frank(Instance* in, double* u, const double* v, int32_t d, double theta) {
  if (theta == 0 || !std::isfinite(theta)) return 2;
  if (d > 2 && !(theta > 0)) return 2;
  u[0] = v[0];
  if (d == 1) return 0;
  if (d == 2) {
    // u2 = -log(1 + v (1 - e^-theta) / (v (e^(-theta u1) - 1) - e^(-theta u1))) / theta,
    // with the argument of the logarithm written without cancellation:
    // (a (1 - v) + v e^-theta) / (v (1 - a) + a), a = e^(-theta u1).
    const double a = std::exp(-theta * u[0]);
    const double num = a * (1.0 - v[1]) + v[1] * std::exp(-theta);
    const double den = -v[1] * std::expm1(-theta * u[0]) + a;
    u[1] = -(std::log(num) - std::log(den)) / theta;
    return 0;
  }
  if (!makeDescentRows(in, d - 2)) return 2;
  const double c = -std::expm1(-theta);  // 1 - e^-theta
  double logP = std::log(frankG(u[0], theta));
  for (int32_t k = 1; k < d; ++k) {
    const int32_t n = k - 1;  // order of the polylogarithm: Li_-n
    // In y = log g(u_k) the log of the conditional distribution function,
    //   phi(y) = y + H(c e^(logP + y)) - H(c e^logP),
    //   H(w) = log A_n(w) - (n + 1) log(1 - w),
    // is the log of a sum of exponentials of y: increasing, convex and 0
    // at y = 0. Tangent steps from y = 0 towards phi(y) = log v therefore
    // stay above the root and approach it monotonically.
    double dBase = 0;
    const double wPrev = c * std::exp(logP);
    const double base = logDescentPoly(in, n, wPrev, &dBase) - (n + 1) * std::log1p(-wPrev);
    const double target = std::log(v[k]);
    double y = 0;
    for (int it = 0; it < 100; ++it) {
      const double w = c * std::exp(logP + y);
      double dA = 0;
      const double phi = y + logDescentPoly(in, n, w, &dA) - (n + 1) * std::log1p(-w) - base;
      const double slope = 1.0 + w * (dA + (n + 1) / (1.0 - w));
      const double step = (phi - target) / slope;
      if (!std::isfinite(step)) return 3;
      y -= step;
      if (y > 0) y = 0;
      if (std::fabs(step) <= 1e-15 * (1.0 + std::fabs(y))) break;
    }
    // u_k from g(u_k) = e^y.
    u[k] = -std::log1p(std::exp(y) * std::expm1(-theta)) / theta;
    logP += y;
  }
  return 0;
}

int32_t gumbel(Instance* in, double* u, int32_t d, double theta) {
  if (!(theta >= 1) || !std::isfinite(theta)) return 2;
  ask(in, in->uniformReq, &in->one[0], 1);
  ask(in, in->expReq, &in->one[1], 1);
  const double U = in->one[0], W = in->one[1];
  if (!unitOpen(U) || !(W > 0) || !std::isfinite(W)) return 3;
  const double a = 1.0 / theta;
  double V = 1.0;
  if (a < 1.0) {
    const double ang = M_PI * U;
    V = std::sin(a * ang) / std::pow(std::sin(ang), 1.0 / a) * std::pow(std::sin((1.0 - a) * ang) / W, (1.0 - a) / a);
  }
  if (!(V > 0) || !std::isfinite(V)) return 3;
  in->values.resize((size_t)d);
  ask(in, in->dataReq, in->values.data(), d);
  for (int32_t i = 0; i < d; ++i) {
    const double v = in->values[(size_t)i];
    if (!unitOpen(v)) return 3;
    u[i] = std::exp(-std::pow(-std::log(v) / V, a));
  }
  return 0;
}

int32_t draw(CopSimInstance* p, CopulaSimBlock* b) {
  if (!p || !b || !b->uniforms || b->dimension < 1) return 1;
  Instance* in = self(p);
  if (!p->supply) return 4;
  const int32_t d = b->dimension;
  double* u = b->uniforms;
  if (b->kind != kCopSimClayton && b->kind != kCopSimFrank && b->kind != kCopSimGumbel) return 1;
  std::vector<double> out((size_t)d);
  int32_t st = 0;
  if (b->kind == kCopSimGumbel) {
    st = gumbel(in, out.data(), d, b->theta);
  } else {
    in->values.resize((size_t)d);
    ask(in, in->dataReq, in->values.data(), d);
    for (double v : in->values)
      if (!unitOpen(v)) return 3;
    st = b->kind == kCopSimClayton ? clayton(out.data(), in->values.data(), d, b->theta)
                                   : frank(in, out.data(), in->values.data(), d, b->theta);
  }
  if (st != 0) return st;
  // Keep every result inside (0, 1): a coordinate that rounds to an end
  // would give an infinite error through a quantile.
  // kHigh is the largest double below 1 (1 - 2^-53), written as such
  // rather than through a decimal of the unit roundoff.
  constexpr double kLow = 1e-300, kHigh = 1.0 - 0x1p-53;
  static_assert(kHigh < 1.0 && kHigh + 0x1p-53 == 1.0);
  for (int32_t i = 0; i < d; ++i) {
    double x = out[(size_t)i];
    if (std::isnan(x)) return 3;
    u[i] = x < kLow ? kLow : (x > kHigh ? kHigh : x);
  }
  return 0;
}

void destroy(CopSimInstance* p) { delete self(p); }

CopSimInstance* create(const CopSimExtension*, void* context, void*) {
  auto* in = new (std::nothrow) Instance;
  if (!in) return nullptr;
  std::memset(&in->pub, 0, sizeof in->pub);
  in->pub.reserved[0] = in;
  in->pub.draw = draw;
  in->pub.destroy = destroy;
  in->context = context;
  return &in->pub;
}

void release(const CopSimExtension*) {}

const CopSimExtension kExtension = [] {
  CopSimExtension e{};
  e.release = release;
  e.create = create;
  return e;
}();

}  // namespace

namespace minihost {

const void* copsimExtension() { return &kExtension; }

}  // namespace minihost
