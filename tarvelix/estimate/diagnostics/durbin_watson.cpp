// The Durbin-Watson test (DW=, DWPROB) of the residual tests: the
// statistics of every order from the gathered residuals, and their exact
// probabilities by inversion of the characteristic function (see
// durbin_watson.h).
#include "tarvelix/estimate/diagnostics/durbin_watson.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "host/catalogs.h"
#include "host/missing.h"
#include "host/msg.h"
#include "tarvelix/estimate/diagnostics/residual_pass.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/zmath.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"

namespace {

using cplx = std::complex<double>;

constexpr double kPi = 3.141592653589793;
// Records read from the utility file at a time: the rows are streamed in
// blocks of this size whatever n is.
constexpr int32_t kReadBlock = 256;

size_t pk(int32_t i, int32_t k) { return (size_t)i * (i + 1) / 2 + (size_t)k; }

// Multiplies the running product by f and rescales it by powers of 16.
void rescaledMul(cplx* acc, double* e, cplx f) {
  *acc *= f;
  while (zcabs(*acc) > 1) {
    *acc *= 0.0625;
    *e += 4;
  }
  while (zcabs(*acc) <= 0.0625 && *acc != cplx(0, 0)) {
    *acc *= 16.0;
    *e -= 4;
  }
}

// Complex symmetric Cholesky factorization of a packed order-p matrix in
// place, reciprocal pivots on the diagonal; *acc * 2^*e gets the product
// of the reciprocal pivots.
int32_t factor(cplx* M, int32_t p, cplx* acc, double* e) {
  *acc = cplx(1, 0);
  *e = 0;
  for (int32_t i = 0; i < p; ++i)
    for (int32_t k = 0; k <= i; ++k) {
      cplx x = M[pk(i, k)];
      for (int32_t l = 0; l < k; ++l) x -= M[pk(i, l)] * M[pk(k, l)];
      if (k < i) {
        M[pk(i, k)] = x * M[pk(k, k)];
        continue;
      }
      if (1e-6 * zcabs(M[pk(i, i)]) > zcabs(x)) return -2;
      const cplx L = zcsqrt(x);
      const double m2 = L.real() * L.real() + L.imag() * L.imag();
      if (m2 < kSqrtMinNormal) return -1;
      M[pk(i, i)] = cplx(L.real() / m2, -L.imag() / m2);
      rescaledMul(acc, e, M[pk(i, i)]);
    }
  return 0;
}

bool anyMissing(const double* v, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return true;
  return false;
}

// The cumulant function of sum lambda_i z_i^2 at tilt s and its first two
// derivatives.
struct Cumulant {
  double K, K1, K2;
};
Cumulant cumulant(const double* lam, int32_t count, double s) {
  const double c = -2 * s;
  Cumulant r{0, 0, 0};
  for (int32_t i = 0; i < count; ++i) {
    const double den = 1 + c * lam[i], q = lam[i] / den;
    r.K += std::log(den);
    r.K1 += q;
    r.K2 += q * q;
  }
  r.K *= -0.5;
  r.K2 *= 2;
  return r;
}

// Root of an increasing phi(w) from w0: halving or doubling to a bracket,
// then Newton. False when w leaves its range or the evaluations run out;
// *byLimit tells the latter.
template <class Phi>
bool rootSearch(const Phi& phi, double w0, double tol, double* wout, bool* byLimit) {
  *byLimit = false;
  double w = w0, f, fp;
  phi(w, &f, &fp);
  int32_t evals = 0;
  if (f > 0) {
    while (f > 0) {
      if (std::fabs(w) <= kSqrtMinNormal) return false;
      w *= 0.5;
      phi(w, &f, &fp);
      if (++evals >= 150) {
        *byLimit = true;
        return false;
      }
    }
  } else {
    double pw = w, pf = f, pfp = fp;
    while (true) {
      if (std::fabs(w) >= kSqrtMaxDouble) return false;
      pw = w;
      pf = f;
      pfp = fp;
      w *= 2;
      phi(w, &f, &fp);
      if (++evals >= 150) {
        *byLimit = true;
        return false;
      }
      if (f > 0) break;
    }
    w = pw;
    f = pf;
    fp = pfp;
  }
  // Newton converges for these concave increasing functions; the guard
  // only keeps a pathological input from looping.
  for (int32_t it = 0; std::fabs(f) >= tol; ++it) {
    if (it >= 1000 || !(fp != 0) || !std::isfinite(f)) return false;
    w -= f / fp;
    phi(w, &f, &fp);
  }
  *wout = w;
  return true;
}

}  // namespace

double zcabs(cplx z) {
  const double re = z.real(), im = z.imag();
  if (std::fabs(re) >= kSqrtMaxDoubleOver100 || std::fabs(im) >= kSqrtMaxDoubleOver100) {
    int kr = 0, ki = 0;
    std::frexp(re, &kr);
    std::frexp(im, &ki);
    const int k = std::max(kr, ki);
    const double a = std::ldexp(re, -k), b = std::ldexp(im, -k);
    return std::ldexp(std::sqrt(a * a + b * b), k);
  }
  return std::sqrt(re * re + im * im);
}

cplx zcsqrt(cplx z) {
  const double re = z.real(), im = z.imag();
  if (im == 0) return re >= 0 ? cplx(std::sqrt(re), 0) : cplx(0, std::sqrt(-re));
  if (re == 0) {
    const double v = std::sqrt(std::fabs(im) * 0.5);
    return im > 0 ? cplx(v, v) : cplx(v, -v);
  }
  const double rho = zcabs(z), th = std::atan2(im, re), sr = std::sqrt(rho);
  cplx r(sr * std::cos(th * 0.5), sr * std::sin(th * 0.5));
  if (r.real() < 0) r = -r;
  return r;
}

int32_t dwprob_cutoff(const double* lam, int32_t count, double tolA, double tolB, double* step, int32_t* side) {
  const int32_t sigma = *side;
  if ((sigma == 1 && lam[count - 1] <= 0) || (sigma != 1 && lam[0] >= 0)) return 0;
  const double lext = sigma == 1 ? lam[count - 1] : lam[0], sb = 0.5 / lext;
  double s = 0, sprev = 0, m1 = 0, m2 = 0;
  for (int32_t i = 0; i < count; ++i) {
    m1 += lam[i];
    m2 += lam[i] * lam[i];
  }
  // A side whose tail is far out may be negligible: tilt to the saddle
  // point and test its Chernoff bound.
  if (sigma * m1 < 0 && -sigma * m1 / std::sqrt(m2) > 2.0) {
    Cumulant c{};
    do {
      sprev = s;
      s = (s + sb) * 0.5;
      c = cumulant(lam, count, s);
    } while (sigma * c.K1 < 0);
    if (c.K1 * c.K1 >= 0.1 * c.K2) {
      s -= c.K1 / c.K2;
      c = cumulant(lam, count, s);
    }
    if (c.K < -708.3964185 || expchk(c.K) <= tolA) return 0;
  }
  const double Lt = -std::log(tolB);
  auto g = [&](double at, Cumulant* c) {
    *c = cumulant(lam, count, at);
    return c->K - at * c->K1 + Lt;
  };
  Cumulant c{};
  double slo = sprev;
  if (sprev != 0 && g(sprev, &c) < 0) slo = 0;
  double gs = g(s, &c);
  while (gs > 0) {
    slo = s;
    s = (s + sb) * 0.5;
    gs = g(s, &c);
  }
  double shi = s;
  for (int32_t it = 0;; ++it) {
    if (std::fabs(gs) < 0.09531) break;
    if (it == 100) return 99;
    double sn = s + gs / (s * c.K2);
    const double lo = std::min(slo, shi), hi = std::max(slo, shi);
    if (!(sn > lo && sn <= hi)) sn = (shi + slo) * 0.5;
    gs = g(sn, &c);
    if (gs > 0) slo = sn;
    else shi = sn;
    s = sn;
  }
  const double cut = c.K1;
  if (sigma == 1 && cut > 0) {
    *step = 6.283185307179586 / cut;
    *side = 0;
  } else if (sigma == -1 && cut < 0) {
    *step = -6.283185307179586 / cut;
    *side = 0;
  }
  return 0;
}

int32_t dwprob_prepare(DwProbRequest* r, double* s0, double* e0) {
  const int32_t p = r->kA + r->ic;
  *s0 = 1;
  *e0 = 0;
  if (p == 0) return 0;
  cplx acc;
  double e = 0;
  if (const int32_t rc = factor(r->cmat, p, &acc, &e)) return rc;
  if (std::fabs(acc.real()) < kSqrtMinNormal) return -1;
  *s0 = 1 / acc.real();
  *e0 = -e;
  return 0;
}

int32_t dwprob_charfn(DwProbRequest* r, double t, double s0, double e0, cplx* phi) {
  const int32_t p = r->kA + r->ic, j = r->j, n = r->n, rec = r->m + r->trailing;
  const cplx a(1, 2 * t * (r->d - 1)), b(1, 2 * t * (r->d - 1) - 2 * t);
  std::vector<cplx> S((size_t)p * (p + 1) / 2, cplx(0, 0));
  std::vector<double> buf((size_t)kReadBlock * rec);
  std::vector<double> x((size_t)std::max(p, 1));
  cplx z(s0, 0), iota(0, 0), iotaSaved(0, 0), ell(0, 0);
  int32_t u = 0;
  qzUtilFileSeek(r->file, 0);
  for (int32_t done = 0; done < r->records;) {
    const int32_t m = std::min(kReadBlock, r->records - done);
    if (const int rc = qzUtilFileRead(r->file, buf.data(), 8LL * m * rec); rc != 0) {
      qzMsgPutRc((uint32_t)rc);
      return 1;
    }
    done += m;
    for (int32_t row = 0; row < m; ++row) {
      const double* v = &buf[(size_t)row * rec];
      if (anyMissing(v, rec)) continue;
      if (++u > n) continue;
      const int32_t q = (u - 1) / j, ch = u - q * j;
      for (int32_t k = 0; k < r->kA; ++k) x[(size_t)k] = v[k + 1];
      if (r->ic) x[(size_t)r->kA] = 1.0;
      // One pivot serves every chain of a cycle; a new one starts each
      // cycle and where the last j observations begin.
      bool fresh = false;
      cplx delta;
      if (u == 1) {
        fresh = true;
        delta = a;
        ell = 0;
      } else if (q >= 1 && ch == 1 && u <= n - j + 1) {
        ell = cplx(-2 * t * iota.imag(), 2 * t * iota.real());
        iotaSaved = iota;
        delta = u < n - j + 1 ? b : a;
        fresh = true;
      } else if (q >= 1 && ((ch == 1 && u > n - j + 1) || (ch > 1 && u == n - j + 1))) {
        ell = cplx(-2 * t * iotaSaved.imag(), 2 * t * iotaSaved.real());
        iotaSaved = iota;
        delta = a;
        fresh = true;
      }
      if (fresh) {
        const cplx L = u == 1 ? zcsqrt(a) : zcsqrt(delta - ell * ell);
        const double m2 = L.real() * L.real() + L.imag() * L.imag();
        if (m2 < kSqrtMinNormal) return -1;
        iota = cplx(L.real() / m2, -L.imag() / m2);
      }
      cplx* w = &r->ring[(size_t)((u - 1) % (j + 1)) * (p + 1)];
      if (q == 0) {
        for (int32_t k = 0; k < p; ++k) w[k] = x[(size_t)k] * iota;
      } else {
        const cplx* prev = &r->ring[(size_t)((u - j - 1) % (j + 1)) * (p + 1)];
        for (int32_t k = 0; k < p; ++k) w[k] = (x[(size_t)k] - ell * prev[k]) * iota;
      }
      z = iota * z;
      for (int32_t k = 0; k < p; ++k)
        for (int32_t l = 0; l <= k; ++l) S[pk(k, l)] += w[k] * w[l];
    }
  }
  if (p > 0) {
    cplx accS;
    double eS = 0;
    if (const int32_t rc = factor(S.data(), p, &accS, &eS)) return rc;
    z = (std::ldexp(1.0, (int)(eS + e0)) * accS) * z;
  }
  *phi = z;
  return 0;
}

namespace {

// The eigenvalues of A_j - d I, ascending, into E (n values): A_j splits
// into j chains, rr of length L1 and j - rr of length L1 - 1, each with
// eigenvalues 2 - 2 cos(pi i / L).
void chainEigenvalues(double* E, int32_t n, int32_t j, double d) {
  const int32_t L1 = (n - 1) / j + 1, rr = n - (L1 - 1) * j;
  int32_t at = 0;
  for (int32_t i = 0; i < L1 && at < n; ++i) {
    const double v1 = (2 - d) - 2 * std::cos(kPi * i / L1);
    for (int32_t c = 0; c < rr; ++c) E[at++] = v1;
    if (at >= n) break;
    const double v2 = (2 - d) - 2 * std::cos(kPi * i / (L1 - 1));
    for (int32_t c = 0; c < j - rr; ++c) E[at++] = v2;
  }
}

// The step of the inversion: the smaller Chernoff cutoff of the two
// bounding sets lower and upper (np values each) of the residual form's
// eigenvalues, W n values of scratch. 0 with *h set; 0 with *decided when
// one bound decides the probability (r->result set); else the code of the
// cutoff search.
int32_t inversionStep(DwProbRequest* r, const double* lower, const double* upper, int32_t np, double* W, double e1,
                      double e3, double* h, bool* decided) {
  double stepU = 0, stepL = 0;
  for (int32_t pass = 0; pass < 2; ++pass) {
    const bool up = (pass == 0) == (r->d > 2);
    std::copy(up ? upper : lower, (up ? upper : lower) + np, W);
    int32_t side = up ? 1 : -1;
    double step = 0;
    if (const int32_t rc = dwprob_cutoff(W, np, e1 + e3, e1, &step, &side)) return rc;
    if (side == 1 || side == -1) {
      r->result = side == 1 ? 1 : 0;
      *decided = true;
      return 0;
    }
    (up ? stepU : stepL) = step;
  }
  *h = std::min(stepU, stepL);
  return 0;
}

// Lower bounds of the squared eigenvalues whose sign the bounds fix, into
// W, the rest of its n values zeroed; returns their count.
int32_t fixedSquares(const double* lower, const double* upper, int32_t np, double* W, int32_t n) {
  int32_t nd = 0;
  for (int32_t i = 0; i < np; ++i) {
    const double lo = lower[i], hi = upper[i];
    if (lo > 0) W[nd++] = lo * lo;
    else if (hi < 0) W[nd++] = hi * hi;
  }
  std::fill(W + nd, W + n, 0.0);
  return nd;
}

// The first bound of the integral's tail, from the squared eigenvalue
// bounds D (nd of them) above one: false when there are none or its root
// is not found (*byLimit: for want of evaluations) or too large.
bool firstTailBound(const double* D, int32_t nd, double h, double e3, double w0, int32_t* N1, bool* byLimit) {
  int32_t s = 0;
  double C = 0;
  for (int32_t i = 0; i < nd; ++i)
    if (D[i] > 1) {
      ++s;
      C += std::log(D[i]);
    }
  if (s == 0) return false;
  C += 4 * std::log((kPi / 2) * e3 * s);
  auto F = [&](double w, double* f, double* fp) {
    double v = s * std::log(w) + C, dv = s / w;
    for (int32_t i = 0; i < nd; ++i)
      if (D[i] <= 1) {
        v += std::log1p(w * D[i]);
        dv += D[i] / (1 + w * D[i]);
      }
    *f = v;
    *fp = dv;
  };
  double w = 0;
  if (!rootSearch(F, w0, 0.3812407192173, &w, byLimit)) return false;
  const double v = std::trunc(std::sqrt(w / 4) / h + 0.5);
  if (v > 32767) return false;
  *N1 = (int32_t)v;
  return true;
}

// The number of abscissae of the midpoint rule from two bounds of the
// integral's tail: 0 with *N set, 98 when the search leaves its range, 99
// when it runs out of evaluations.
int32_t abscissae(const double* D, int32_t nd, double h, double e3, int32_t* N) {
  const double w0 = 4 * h >= 0.5 ? (4 * h) * (4 * h) : 0.25;
  bool byLimit = false;
  int32_t N1 = 0;
  const bool haveN1 = firstTailBound(D, nd, h, e3, w0, &N1, &byLimit);
  const double KG = 4 * std::log(e3) + 1.80633;
  auto G = [&](double w, double* f, double* fp) {
    double prod = 1, sum = 0;
    bool stopped = false;
    for (int32_t i = 0; i < nd; ++i) {
      const double fac = 1 + w * D[i];
      if (!stopped) {
        if (prod > kSqrtMaxDouble / fac) stopped = true;
        else prod *= fac;
      }
      sum += D[i] / fac;
    }
    *f = prod > 1.0000000000001137 ? std::log(prod - 1) + KG : -29.805328764077647 + KG;
    *fp = prod / (prod - 1) * sum;
  };
  double wg = 0;
  if (!rootSearch(G, w0, 0.38124, &wg, &byLimit)) return byLimit && !haveN1 ? 99 : 98;
  const int32_t N2 = (int32_t)std::trunc(std::min(32767.0, std::sqrt(wg / 4) / h + 0.5));
  *N = haveN1 && N1 > 0 ? std::min(N1, N2) : N2;
  return *N <= 0 ? 98 : 0;
}

// The midpoint rule over the inversion integral with step h and at most
// N + 1 abscissae, stopped once the remaining terms cannot move P by more
// than e2; sets r->result.
int32_t midpointRule(DwProbRequest* r, double h, int32_t N, double e2) {
  double s0 = 1, e0 = 0;
  if (const int32_t rc = dwprob_prepare(r, &s0, &e0)) return rc;
  double S = 0, B = 1;
  for (int32_t k = 0; k <= N; ++k) {
    if (B <= kPi * e2) break;
    const double t = h * (k + 0.5);
    cplx z;
    if (const int32_t rc = dwprob_charfn(r, t, s0, e0, &z)) return rc;
    S += z.imag() / (k + 0.5);
    B = zcabs(z) * std::log((N + 0.5) / (k + 0.5));
  }
  r->result = 0.5 - S / kPi;
  return 0;
}

}  // namespace

int32_t dwprob(DwProbRequest* r) {
  const int32_t n = r->n, j = r->j, ic = r->ic, p = r->kA + ic, np = n - p;
  r->result = kMissing;
  // The statistic lies in [0, 4]; the order, the columns and the accuracy
  // must make a request at all.
  if (!(r->d >= 0 && r->d <= 4) || !(r->acc > 0) || !std::isfinite(r->acc) || j < 1 || r->kA < 0 ||
      (ic != 0 && ic != 1))
    return -4;
  if (n <= p) return -1;
  if (n < 2 * j) return -3;
  const double e1 = 0.1 * r->acc, e2 = 0.1 * (r->acc - e1), e3 = (r->acc - e2) - e1;
  double* E = r->eig;
  double* W = r->eig + n;
  chainEigenvalues(E, n, j, r->d);
  if (E[ic] >= 0) {
    r->result = 0;
    return 0;
  }
  if (E[n - 1] <= 0) {
    r->result = 1;
    return 0;
  }
  // The residual form's eigenvalues lie between the two bounding sets.
  const double* lower = E + ic;
  const double* upper = E + p;
  double h = 0;
  bool decided = false;
  if (const int32_t rc = inversionStep(r, lower, upper, np, W, e1, e3, &h, &decided)) return rc;
  if (decided) return 0;
  const int32_t nd = fixedSquares(lower, upper, np, W, n);
  if (nd == 0) return 2;
  int32_t N = 0;
  if (const int32_t rc = abscissae(W, nd, h, e3, &N)) return rc;
  return midpointRule(r, h, N, e2);
}

namespace residtest {
namespace {

// Total error bound of the Durbin-Watson probabilities: fine enough that
// the printed four decimals are the exact probability's.
constexpr double kDwAccuracy = 1e-7;

// Probabilities Pr(DW < d) of every order with a statistic, from the
// characteristic function of the residual projector of the equation's own
// regressors: the regressor rows go to a utility file that is re-read per
// abscissa, so memory does not grow with n squared. The design is the
// derivative columns `cols` of the equation; with `constant` a column of
// ones goes last, as the known null vector of the difference form.
// Failures leave missing values; false when the gathered observations
// could not be read.
bool dwStreamed(RunContext* run, const Gather& g, int32_t e, const std::vector<int32_t>& cols, bool constant,
                const std::vector<double>& stat, std::vector<double>* pv) {
  HostUtilFile* file = modetst_utilcreate(run);
  if (!file) return true;
  struct Close {
    HostUtilFile* f;
    ~Close() { modetst_utilclose(&f); }
  } closer{file};
  const int32_t ic = constant ? 1 : 0, kA = (int32_t)cols.size(), p = kA + ic;
  int32_t n = 0;
  std::vector<double> rec;
  std::vector<std::complex<double>> xpx((size_t)p * (p + 1) / 2, 0.0);
  bool written = true;
  const bool read = g.each([&](const Obs& ob) {
    const double r = ob.r[(size_t)e];
    if (std::isnan(r) || !written) return;
    const std::vector<double>& x = ob.x[(size_t)e];
    rec.assign(1, 1.0);
    for (int32_t t : cols) rec.push_back(x[(size_t)t]);
    rec.push_back(-r);
    if (qzUtilFileWrite(file, rec.data(), 8LL * (int64_t)rec.size()) != 0) {
      written = false;
      return;
    }
    for (int32_t a = 0; a < p; ++a)
      for (int32_t b = 0; b <= a; ++b)
        xpx[(size_t)packed_index(a, b)] += (a < kA ? rec[(size_t)a + 1] : 1.0) * (b < kA ? rec[(size_t)b + 1] : 1.0);
    ++n;
  });
  if (!read) return false;
  if (!written || n == 0) return true;
  const int32_t K = (int32_t)stat.size();
  std::vector<double> eig(2 * (size_t)n);
  std::vector<std::complex<double>> cmat, ring((size_t)(K + 1) * (p + 1));
  DwProbRequest q{};
  q.trailing = 1;
  q.m = kA + 1;
  q.records = n;
  q.file = file;
  q.n = n;
  q.eig = eig.data();
  q.ring = ring.data();
  q.acc = kDwAccuracy;
  q.kA = kA;
  q.ic = ic;
  for (int32_t j = 1; j <= K; ++j) {
    if (notfinite(stat[(size_t)j - 1])) continue;
    cmat = xpx;
    q.cmat = cmat.data();
    q.d = stat[(size_t)j - 1];
    q.j = j;
    if (dwprob(&q) == 0) (*pv)[(size_t)j - 1] = q.result;
  }
  return true;
}

// The parameters that the constraints in force hold alone (a row with one
// nonzero coefficient: an active bound); false when a row in force ties
// parameters together, whose design is no set of the equations' columns.
bool heldByBounds(const std::vector<std::vector<double>>* active, int32_t np, std::vector<char>* held) {
  held->assign((size_t)np, 0);
  if (!active) return true;
  for (const std::vector<double>& row : *active) {
    int32_t only = -1, count = 0;
    for (int32_t j = 0; j < np && j < (int32_t)row.size(); ++j)
      if (row[(size_t)j] != 0) {
        only = j;
        ++count;
      }
    if (count > 1) return false;
    if (count == 1) (*held)[(size_t)only] = 1;
  }
  return true;
}

// A failed read of the gathered observations leaves the statistics
// missing; said once per table, and an error of the step.
void readFailed(bool* said) {
  if (!*said) qzMsgPut(kDomain, msg235::kResidualTestsScratchFileNotRead, {MsgArg::S("Durbin-Watson")});
  *said = true;
}

}  // namespace

void dwStep(RunContext* run, FitProblem* p, const Gather& g, const std::vector<std::vector<double>>* active) {
  const StmtOptions* o = run->opts;
  const int32_t K = o->dw, neq = p->eqSyms.count;
  // Exact probabilities need a design made of the equations' own columns:
  // an active bound holds its parameter, whose column leaves the design;
  // a restriction ties parameters together and has no such design.
  std::vector<char> held;
  const bool exact = run->fit->restr == nullptr && heldByBounds(active, p->parms.count, &held);
  const bool probs = o->dwProb && exact;
  if (o->dwProb && !exact) qzMsgPut(kDomain, msg235::kExactDurbinWatsonProbabilitiesNot);
  TableOut t(run, "DWTest", 696);
  char eqCell[64];
  int32_t order = 0;
  double dw = 0, pdw = 0, pneg = 0;
  t.col(662, "Equation", "c", eqCell);
  t.col(661, "Order", "d", &order);
  t.col(510, "DW", "s", &dw);
  if (probs) {
    t.col(697, "ProbDW", "p", &pdw);
    t.col(710, "ProbDWNeg", "p", &pneg);
  }
  t.endTemplate();
  t.publish();
  bool said = false;
  for (int32_t e = 0; e < neq && t.ok(); ++e) {
    const EqRecord& q = p->eqs[e];
    std::vector<double> u;
    // The constant's column is a null vector of the difference form only
    // when it is the same at every observation: a weight (of the WEIGHT
    // statement or the program's _WEIGHT_) that varies scales it by
    // sqrt(w), and it is then an ordinary column.
    int32_t c = constDeriv(q);
    if (c >= 0 && !held.empty() && held[(size_t)q.derivs[c].parmIndex]) c = -1;
    double first = kMissing;
    bool same = true;
    if (!g.each([&](const Obs& ob) {
          if (std::isnan(ob.r[(size_t)e])) return;
          u.push_back(ob.r[(size_t)e]);
          if (c < 0) return;
          const double v = ob.x[(size_t)e][(size_t)c];
          if (u.size() == 1) first = v;
          else if (v != first) same = false;
        })) {
      readFailed(&said);
      u.clear();
    }
    if (!same) c = -1;
    std::vector<int32_t> cols;
    for (int32_t k = 0; k < q.nDerivs; ++k)
      if (k != c && (held.empty() || !held[(size_t)q.derivs[k].parmIndex])) cols.push_back(k);
    const int32_t n = (int32_t)u.size();
    double den = 0;
    for (double v : u) den += v * v;
    std::vector<double> stat((size_t)K, kMissing), pv((size_t)K, kMissing);
    for (int32_t j = 1; j <= K; ++j) {
      double num = 0;
      for (int32_t s = j; s < n; ++s) num += (u[(size_t)s] - u[(size_t)(s - j)]) * (u[(size_t)s] - u[(size_t)(s - j)]);
      if (num > 0 && den > 0) stat[(size_t)j - 1] = num / den;
    }
    if (probs && n > 0 && !dwStreamed(run, g, e, cols, c >= 0, stat, &pv)) readFailed(&said);
    putText(eqCell, sizeof eqCell, eqName(p, e));
    for (int32_t j = 1; j <= K && t.ok(); ++j) {
      order = j;
      dw = stat[(size_t)j - 1];
      pdw = pneg = kMissing;
      const double v = pv[(size_t)j - 1];
      if (!notfinite(dw) && !notfinite(v)) {
        pdw = std::clamp(v, 0.0, 1.0);
        pneg = 1.0 - pdw;
      }
      t.row();
      eqCell[0] = 0;
    }
  }
  t.close();
}

}  // namespace residtest
