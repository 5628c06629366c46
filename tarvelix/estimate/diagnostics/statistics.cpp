// The statistics of the residual tests, the method comparison and the
// collinearity diagnostics: plain functions of gathered values.
#include <algorithm>
#include <cmath>

#include "host/catalogs.h"
#include "host/missing.h"
#include "tarvelix/estimate/diagnostics/residual_tests.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/symeig.h"
#include "tarvelix/optim/sweep.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/prob/tdist.h"
#include "tarvelix/frame/machine.h"

namespace {

// Turns values gathered by other code (sorted residuals, sums, packed cross products and
// covariances) into test statistics, probabilities and collinearity measures. The sorted tests
// pull their values one at a time through a callback, and the generalised inverse and the Hausman
// test share one checked eigen decomposition. Only ChowBreakSums keeps state between calls: it is
// opened, told of each observation in order, finished, and then asked for the sums on either side
// of a break. The Chow statistic fetches its subsample matrices through a callback with the same
// kind of bounds. Results that cannot be formed come back as false, as missing, or as fields left
// untouched.
constexpr double kPi = 3.141592653589793;

// Upper normal tail of (y - mu) / s.
double upperTail(double y, double mu, double s) { return 0.5 - 0.5 * erf_cody((y - mu) / (s * std::sqrt(2.0))); }

// The Shapiro-Wilk coefficients a_1 .. a_nh (positive, for the largest
// values) of n observations.
std::vector<double> swCoefficients(int32_t n) {
  const int32_t nh = (n + 1) / 2;
  std::vector<double> a((size_t)nh, 0.0);
  if (n == 3) {
    // Three observations have an exact solution: the weights are -sqrt(0.5), 0 and sqrt(0.5), so
    // the middle coefficient stays zero.
    a[0] = std::sqrt(0.5);
    return a;
  }
  std::vector<double> m((size_t)nh);
  double summ2 = 0;
  for (int32_t i = 0; i < nh; ++i) {
    // Approximate expected normal order statistics of the lower half, hence negative or zero. For
    // odd n the middle one is probit(0.5) = 0: with n = 5, (3 - 0.375) / 5.25 = 0.5.
    m[(size_t)i] = probit((i + 1 - 0.375) / (n + 0.25));
    summ2 += m[(size_t)i] * m[(size_t)i];
  }
  // The upper half mirrors the lower one, so doubling gives the sum of squares over all n scores;
  // the zero middle score adds nothing.
  summ2 *= 2.0;
  const double ssumm2 = std::sqrt(summ2), u = 1.0 / std::sqrt((double)n);
  const double a1 = -m[0] / ssumm2 + u * (0.221157 + u * (-0.147981 + u * (-2.07119 + u * (4.434685 + u * -2.706056))));
  int32_t from;
  double fac;
  // Above five observations the two outermost coefficients come from polynomials in 1/sqrt(n),
  // otherwise only the outermost does. The divisor fac rescales the remaining scores so that the
  // squares of all n weights still sum to one.
  if (n > 5) {
    // The polynomial of the published algorithm (its last term -3.582633).
    const double a2 =
        -m[1] / ssumm2 + u * (0.042981 + u * (-0.293762 + u * (-1.752461 + u * (5.682633 + u * -3.582633))));
    fac = std::sqrt((summ2 - 2 * m[0] * m[0] - 2 * m[1] * m[1]) / (1 - 2 * a1 * a1 - 2 * a2 * a2));
    a[1] = a2;
    from = 2;
  } else {
    fac = std::sqrt((summ2 - 2 * m[0] * m[0]) / (1 - 2 * a1 * a1));
    from = 1;
  }
  a[0] = a1;
  for (int32_t i = from; i < nh; ++i) a[(size_t)i] = -m[(size_t)i] / fac;
  return a;
}

// Whether the eigen decomposition of the packed symmetric matrix (the
// routine's result code rc, the values and the vectors by rows) is one to
// use. The code says how the routine got there: values by bisection after
// QL failed, or a vector that inverse iteration accepted only after more
// iterations than usual, are still eigenpairs; which way a matrix goes
// can turn on its last bits, so such codes are not refused on their own.
// What is refused is a pair that does not hold: a vector not of unit
// length, or whose residual |M v - lambda v| exceeds 1e-9 of the
// largest eigenvalue's size. Codes without values or vectors (a
// dependent cluster, too few values, bad arguments, a vector that never
// settled) are refused.
bool eigenUsable(int32_t rc, const std::vector<double>& packed, int32_t n, const std::vector<double>& values,
                 const std::vector<double>& vecs) {
  // Codes from -29 to 0 go on to the check of the pairs themselves; the others are refused unseen.
  if (rc > 0 || rc <= -30) return false;
  double big = 0;
  for (double v : values) big = std::max(big, std::fabs(v));
  if (!std::isfinite(big)) return false;
  // The floor keeps the tolerance above zero for a matrix whose eigenvalues are all zero.
  const double tol = 1e-9 * std::max(big, kSqrtMinNormal);
  for (int32_t k = 0; k < n; ++k) {
    const double* v = &vecs[(size_t)k * n];
    double len = 0, worst = 0;
    for (int32_t i = 0; i < n; ++i) {
      double mv = 0;
      for (int32_t j = 0; j < n; ++j) mv += packed[(size_t)packed_index(i, j)] * v[j];
      worst = std::max(worst, std::fabs(mv - values[(size_t)k] * v[i]));
      len += v[i] * v[i];
    }
    if (!(std::fabs(len - 1.0) <= 1e-9) || !(worst <= tol)) return false;
  }
  return true;
}

// Moore-Penrose inverse of a packed symmetric matrix of order n through its
// eigen decomposition: the eigenvalues kept (|value| above the tolerance)
// and the vectors. False when the decomposition fails.
bool pinvParts(const std::vector<double>& packed, int32_t n, std::vector<double>* values, std::vector<double>* vecs,
               std::vector<char>* kept) {
  // The routine works on a copy, because eigenUsable afterwards multiplies the vectors by the
  // original matrix.
  std::vector<double> A = packed, W((size_t)9 * n);
  values->assign((size_t)n, 0.0);
  vecs->assign((size_t)n * n, 0.0);
  const int32_t rc = symeig_packed(n, A.data(), values->data(), n, vecs->data(), W.data());
  if (!eigenUsable(rc, packed, n, *values, *vecs)) return false;
  double big = 0;
  for (double v : *values) big = std::max(big, std::fabs(v));
  // The tolerance grows with the order and the largest eigenvalue: n = 4 and a largest size of 100
  // give about 4.4e-12. The floor makes a zero matrix keep no eigenvalue at all.
  const double tol = std::max(n * 1.110223024625157e-14 * big, kSqrtMinNormal);
  kept->assign((size_t)n, 0);
  for (int32_t i = 0; i < n; ++i) (*kept)[(size_t)i] = std::fabs((*values)[(size_t)i]) > tol;
  return true;
}

}  // namespace

// Tells whether the values vary enough to be tested. Besides finite moments, the squared
// coefficient of variation must exceed about 1.1e-13, since a smaller spread is lost in the
// rounding of the mean. With n = 10 and a mean of 1000, css must exceed about 1.1e-6.
bool esttests_spreadok(int64_t n, double mean, double css) {
  const double sd = std::sqrt(css / (double)n);
  return std::isfinite(mean) && std::isfinite(sd) && sd > 0 && std::isfinite(css) &&
         css > 1.110223024625157e-13 * mean * mean * (double)n;
}

// The values must arrive in ascending order and css must be positive, as W is divided by it. The
// values need no centring, because the weights are antisymmetric and a constant shift cancels.
// False means that the reader ran out before n values.
bool esttests_swilksorted(int64_t n64, double css, const SortedNext& next, double* w, double* p) {
  const int32_t n = (int32_t)n64;
  // Two distinct values always lie on a straight line, so W is 1 and the reader is not called.
  if (n == 2) {
    *w = 1.0;
    *p = 1.0;
    return true;
  }
  const std::vector<double> a = swCoefficients(n);
  const int32_t nh = (n + 1) / 2;
  double b = 0;
  for (int32_t j = 0; j < n; ++j) {
    double x = 0;
    if (!next(&x)) return false;
    // The lower half takes the coefficients with a minus sign and the upper half takes them in
    // reverse. For n = 5 the weights are -a[0], -a[1], -a[2], a[1], a[0], with a[2] zero.
    b += (j < nh ? -a[(size_t)j] : a[(size_t)(n - 1 - j)]) * x;
  }
  double W = b * b / css;
  // Rounding can push W to 1 or beyond, where the logarithm of 1 - W below does not exist.
  if (W >= 1.0) {
    *w = 1.0;
    *p = 1.0;
    return true;
  }
  double pw;
  if (n == 3) {
    // Exact for three observations, where W cannot fall below 0.75: that bound gives 0 and W = 1
    // would give 1. Rounding just under the bound is cut to 0 at the end.
    pw = 6.0 / kPi * (std::asin(std::sqrt(W)) - std::asin(0.8660254037844386));
  } else if (n <= 11) {
    const double nn = n, gamma = -2.273 + 0.459 * nn;
    const double y = -std::log(gamma - std::log1p(-W));
    // The mean and deviation of the transformed W are polynomials in n here and in log(n) for
    // larger samples; a small W gives a large y and so a small upper tail.
    const double mu = 0.544 - 0.39978 * nn + 0.025054 * nn * nn - 0.0006714 * nn * nn * nn;
    const double s = std::exp(1.3822 - 0.77857 * nn + 0.062767 * nn * nn - 0.0020322 * nn * nn * nn);
    pw = upperTail(y, mu, s);
  } else {
    const double v = std::log((double)n), y = std::log1p(-W);
    const double mu = -1.5861 - 0.31082 * v - 0.083751 * v * v + 0.0038915 * v * v * v;
    const double s = std::exp(-0.4803 - 0.082676 * v + 0.0030302 * v * v);
    pw = upperTail(y, mu, s);
  }
  *w = W;
  *p = std::max(pw, 0.0);
  return true;
}

// Interpolates linearly between the tabled points, whose probabilities fall as the statistic
// rises. For 0.806, between 0.775 and 0.819, it gives 0.15 - 0.031 * 0.05 / 0.044, about 0.115.
// Outside the table the result is a fixed value, so it steps from 0.2 to just under 0.15 at the
// first point.
double esttests_kstable(double ds) {
  struct Point {
    double at, p;
  };
  static constexpr Point pts[] = {{0.775, 0.15}, {0.819, 0.10}, {0.895, 0.05}, {0.955, 0.025}, {1.035, 0.01}};
  if (ds <= pts[0].at) return 0.2;
  for (size_t i = 1; i < std::size(pts); ++i)
    if (ds <= pts[i].at)
      return pts[i - 1].p + (ds - pts[i - 1].at) * (pts[i].p - pts[i - 1].p) / (pts[i].at - pts[i - 1].at);
  return 0.001;
}

// The values must come in ascending order and already centred, since only sd enters the normal
// distribution function.
bool esttests_kssorted(int64_t n, double sd, const SortedNext& next, double* d, double* p) {
  if (!(sd > 0) || !std::isfinite(sd)) return false;
  double D = 0, edf = 0;
  for (int64_t j = 0; j < n; ++j) {
    double x = 0;
    if (!next(&x)) return false;
    const double F = 0.5 + 0.5 * erf_cody(x / sd / std::sqrt(2.0));
    // The empirical distribution jumps at each value, so the distance is taken both just after the
    // jump and just before it; the largest gap can lie on either side.
    D = std::max({D, std::fabs(edf + 1.0 / n - F), std::fabs(edf - F)});
    edf += 1.0 / n;
  }
  const double rn = std::sqrt((double)n);
  *d = D;
  *p = esttests_kstable(D * (rn - 0.01 + 0.85 / rn));
  return true;
}

// C is packed, while G is filled as a full p by p array by rows.
bool esttests_pinv(const std::vector<double>& C, int32_t p, std::vector<double>* G, int32_t* rank) {
  // The generalised inverse from the eigen decomposition; eigenvalues
  // negligible against the largest count as zero and lower the rank.
  std::vector<double> vals, vecs;
  std::vector<char> kept;
  if (!pinvParts(C, p, &vals, &vecs, &kept)) return false;
  double big = 0;
  for (double v : vals) big = std::max(big, std::fabs(v));
  *rank = 0;
  G->assign((size_t)p * p, 0.0);
  for (int32_t e = 0; e < p; ++e) {
    // This cut is coarser than the one behind kept, and it also drops negative eigenvalues.
    // Eigenvalues 4, 1 and 3e-10 give a cut of 4e-10 and thus rank 2.
    if (!(vals[(size_t)e] > 1e-10 * big)) continue;
    ++*rank;
    const double* v = &vecs[(size_t)e * p];
    for (int32_t a = 0; a < p; ++a)
      for (int32_t b = 0; b < p; ++b) (*G)[(size_t)a * p + b] += v[a] * v[b] / vals[(size_t)e];
  }
  return true;
}

// Turns the gathered sums into skewness, kurtosis and Henze-Zirkler tests of multivariate
// normality for p variables. A field whose test cannot be formed keeps what the caller put there,
// so the caller must preset the record.
void esttests_normfinish(int32_t p, double n, double b2, double T3, double T2, double S1, double S2, NormSystem* out) {
  const double corr = n * ((n + 1) * (p + 1) - 6);
  // The small-sample correction has a zero divisor for some sizes, such as p = 1 with n = 2, where
  // 3 * 2 - 6 = 0.
  if (corr != 0) {
    out->skew = (T3 * n * n / 6) * ((p + 1) * (n + 1) * (n + 3)) / corr;
    // Three consecutive integers have a product divisible by 6, so the later division is exact: p
    // = 2 gives 24 / 6 = 4 degrees of freedom.
    const int64_t df = (int64_t)p * (p + 1) * (p + 2);
    out->skewProb = chisq_upper(out->skew, (int32_t)(df / 6));
  }
  const int64_t pp2 = (int64_t)p * (p + 2);
  // Under normality the kurtosis has mean p(p + 2) and variance 8p(p + 2) / n, so this is a
  // standard normal deviate, tested on both sides.
  out->kurt = (T2 * n - (double)pp2) / std::sqrt(8.0 * (double)pp2 / n);
  out->kurtProb = 2 * (1 - probnorm(std::fabs(out->kurt)));
  const double HZ =
      n * (std::pow(1 + 2 * b2, -p / 2.0) + S2 / (n * n) - 2 * std::pow(1 + b2, -p / 2.0) * S1 / n);
  const double a = 1 + 2 * b2, w = (1 + b2) * (1 + 3 * b2), P = p;
  const double mu = 1 - std::pow(a, -P / 2) * (1 + P * b2 / a + P * (P + 2) * b2 * b2 / (2 * a * a));
  const double s2 = 2 * std::pow(1 + 4 * b2, -P / 2) +
                    2 * std::pow(a, -P) * (1 + 2 * P * b2 * b2 / (a * a) + 3 * P * (P + 2) * std::pow(b2, 4) / (4 * std::pow(a, 4))) -
                    4 * std::pow(w, -P / 2) * (1 + 3 * P * b2 * b2 / (2 * w) + P * (P + 2) * std::pow(b2, 4) / (2 * w * w));
  double r = -1, s = -1;
  if (mu != 0) {
    // Matches a lognormal distribution to the mean mu and variance s2. Dividing by mu and
    // multiplying by the root centres log(r) at zero with deviation s, so log(r) / s can be read
    // from the normal distribution.
    r = HZ * std::sqrt(s2 / (mu * mu) + 1) / mu;
    s = std::sqrt(std::log(s2 / (mu * mu) + 1));
  }
  if (r > 0 && s != 0 && std::isfinite(r) && std::isfinite(s)) {
    out->hz = HZ;
    out->hzProb = 1 - probnorm(std::log(r) / s);
  }
}

// The argument sse is the error sum of squares of the fit to both subsamples together. When a
// missing value is returned, the degrees of freedom may already be set.
double esttests_chowstat(int32_t k, int32_t n1, int32_t n2, int32_t predictive, double sse, SweepWork* sweep,
                         const ChowCross& getcross, const ChowSse& ssefit, double* prob, int32_t* dendf,
                         int32_t* numdf) {
  *numdf = 0;
  *dendf = 0;
  *prob = kMissing;
  if (n1 == 0 || n2 == 0) return kMissing;
  if (n1 < k && n2 < k) return kMissing;
  // A subsample with fewer than k observations cannot carry a fit of its own, so the predictive
  // form is forced: k = 3 with sizes 2 and 10 fits the second only.
  bool pred = predictive != 0 || (n1 < k) != (n2 < k);
  // In the predictive test the larger subsample is fitted (the first on a tie),
  // unless only one of them can be.
  bool fitFirst = n1 >= n2;
  if (n1 < k) fitFirst = false;
  if (n2 < k) fitFirst = true;
  struct Part {
    double sse = 0;
    int32_t count = 0, rank = 0;
  } part[2];
  for (int32_t s = 0; s < 2; ++s) {
    const int32_t first = s == 0 ? 0 : n1, last = s == 0 ? n1 : n1 + n2;
    double* M = getcross(first, last, &part[s].count);
    if (!M) return kMissing;
    // The subsample that is not fitted supplies only its count of observations.
    if (pred && (s == 0) != fitFirst) {
      part[s].rank = k;
      continue;
    }
    // The first k rows are the regressors and row k is the response; after the sweep that row
    // holds the coefficients.
    std::fill(sweep->row_state, sweep->row_state + k + 1, '0');
    if (sweep_ginv(M, nullptr, k, k + 1, sweep) != 0) return kMissing;
    for (int32_t i = 0; i < k; ++i) {
      // A regressor the sweep skipped as dependent gets the coefficient zero before the error sum
      // of squares is computed.
      if (sweep->row_state[i] == '1') ++part[s].rank;
      else M[packed_index(k, i)] = 0.0;
    }
    if (part[s].rank == 0) return kMissing;
    part[s].sse = ssefit(M, first, last);
  }
  double F = kMissing;
  if (!pred) {
    *numdf = k;
    *dendf = part[0].count + part[1].count - 2 * k;
    const double s12 = part[0].sse + part[1].sse;
    // With k = 2, counts 12 and 10, sse = 60 and s12 = 40, the denominator has 18 degrees of
    // freedom and F = 20 * 18 / (40 * 2) = 4.5.
    if (k > 0 && s12 > 0) F = ((sse - s12) * *dendf) / (s12 * k);
  } else {
    const Part& fit = part[fitFirst ? 0 : 1];
    const Part& other = part[fitFirst ? 1 : 0];
    *numdf = other.count;
    // A fitted subsample of rank below k loses only the rank it has.
    *dendf = fit.count - fit.rank;
    // With 20 fitted observations of rank 3, 5 others, sse = 50 and a fitted sum of 34, F = 16 *
    // 17 / (34 * 5) = 1.6.
    if (*numdf > 0 && fit.sse > 0) F = ((sse - fit.sse) * *dendf) / (fit.sse * *numdf);
  }
  if (!(F > 0) || !std::isfinite(F)) return kMissing;
  *prob = *dendf > 0 ? f_upper(F, *numdf, *dendf) : kMissing;
  if (*prob < 0) *prob = kMissing;
  return F;
}

ChowBreakSums::ChowBreakSums(int32_t width, std::vector<int32_t> breaks)
    : width_(width), breaks_(std::move(breaks)), run_((size_t)width, 0.0), rec_((size_t)width + 2) {
  // Sorted, distinct breaks let next write the records in one forward scan, and make a break's
  // position in the list its record number in the file for split.
  std::sort(breaks_.begin(), breaks_.end());
  breaks_.erase(std::unique(breaks_.begin(), breaks_.end()), breaks_.end());
}

ChowBreakSums::~ChowBreakSums() {
  if (file_) qzUtilFileClose(file_, 1);
}

int32_t ChowBreakSums::open() {
  if (file_) return 0;
  if (const int32_t rc = qzUtilFileCreate(&file_, nullptr)) return status_ = rc;
  return file_ ? 0 : (status_ = -1);
}

// A record is the break, the count so far and the running sums. The first error stays in status_
// and blocks further writing.
int32_t ChowBreakSums::put(int32_t b) {
  if (status_ != 0) return status_;
  if (!file_) return status_ = -1;
  rec_[0] = b;
  rec_[1] = (double)count_;
  std::copy(run_.begin(), run_.end(), rec_.begin() + 2);
  return status_ = qzUtilFileWrite(file_, rec_.data(), 8LL * (width_ + 2));
}

// Must be called before observation number is added to the running sums: the record of break b
// then covers the observations up to and including b.
int32_t ChowBreakSums::next(int32_t number) {
  while (written_ < breaks_.size() && breaks_[written_] < number)
    if (put(breaks_[written_++]) != 0) return status_;
  ++count_;
  return status_;
}

// Writes the breaks at or after the last observation, which no later call of next would reach;
// split refuses to answer until they are written.
int32_t ChowBreakSums::finish() {
  while (written_ < breaks_.size())
    if (put(breaks_[written_++]) != 0) return status_;
  return status_;
}

// A negative first asks for all observations, zero for those up to the break last, and a positive
// first for those after that break. In the last case the argument last is not consulted, as the
// part runs to the end.
bool ChowBreakSums::split(int32_t first, int32_t last, double* out, int32_t* count) const {
  *count = 0;
  if (status_ != 0 || written_ < breaks_.size()) return false;
  if (first < 0) {
    std::copy(run_.begin(), run_.end(), out);
    *count = (int32_t)count_;
    return true;
  }
  const int32_t b = first == 0 ? last : first;
  const auto at = std::lower_bound(breaks_.begin(), breaks_.end(), b);
  if (at == breaks_.end() || *at != b) return false;
  std::vector<double> r((size_t)width_ + 2);
  if (modetst_utilget(file_, at - breaks_.begin(), r.data(), width_ + 2) != 0) return false;
  if (first == 0) {
    std::copy(r.begin() + 2, r.end(), out);
    *count = (int32_t)r[1];
  } else {
    // The part after the break is the total less the stored sums, so no second pass over the data
    // is needed.
    for (int32_t i = 0; i < width_; ++i) out[i] = run_[(size_t)i] - r[(size_t)i + 2];
    *count = (int32_t)(count_ - (int64_t)r[1]);
  }
  return true;
}

// Forms q' D^- q, where q is the difference b - a of the estimates and D that of their
// covariances. Both fits must list the same parameters in the same order, and a '0' in either
// status ends the test with missing results.
void esttests_hausman(const MethodFit& a, const MethodFit& b, double* stat, int32_t* df, double* prob) {
  *stat = kMissing;
  *prob = kMissing;
  *df = 0;
  const int32_t n = (int32_t)a.est.size();
  if (n < 1 || (int32_t)b.est.size() != n) return;
  if (a.status.find('0') != std::string::npos || b.status.find('0') != std::string::npos) return;
  std::vector<double> D(b.cov);
  for (size_t i = 0; i < D.size(); ++i) D[i] -= a.cov[i];
  std::vector<double> vals, vecs;
  std::vector<char> kept;
  if (!pinvParts(D, n, &vals, &vecs, &kept)) return;
  double s = 0;
  int32_t r = 0;
  for (int32_t e = 0; e < n; ++e) {
    if (!kept[(size_t)e]) continue;
    ++r;
    double vq = 0;
    for (int32_t i = 0; i < n; ++i) vq += vecs[(size_t)e * n + i] * (b.est[(size_t)i] - a.est[(size_t)i]);
    // D need not be positive definite, so a negative eigenvalue can make the sum negative; the
    // statistic and its degrees of freedom are then still given, but the probability is missing.
    s += vq * vq / vals[(size_t)e];
  }
  if (r == 0) return;
  *df = r;
  *stat = s;
  *prob = s >= 0 ? chisq_upper(s, r) : kMissing;
}

// Each pair holds positions in fits. For OLS, 2SLS and SUR in that order the result is (0,-1),
// (0,1), (2,-1), (2,0), where -1 only announces the left method.
std::vector<std::pair<int32_t, int32_t>> esttests_hausmanpairs(const std::vector<MethodFit>& fits) {
  static const char* const kLeft[] = {"OLS", "ITOLS", "SUR", "ITSUR", "3SLS", "IT3SLS"};
  static const std::vector<const char*> kRight[] = {{"2SLS", "IT2SLS", "3SLS", "IT3SLS"},
                                                    {"2SLS", "IT2SLS", "3SLS", "IT3SLS"},
                                                    {"OLS", "ITOLS"},
                                                    {"OLS", "ITOLS"},
                                                    {"2SLS", "IT2SLS"},
                                                    {"2SLS", "IT2SLS"}};
  auto find = [&](const char* m) -> int32_t {
    for (size_t i = 0; i < fits.size(); ++i)
      if (fits[i].method == m) return (int32_t)i;
    return -1;
  };
  std::vector<std::pair<int32_t, int32_t>> out;
  for (size_t l = 0; l < std::size(kLeft); ++l) {
    const int32_t a = find(kLeft[l]);
    if (a < 0) continue;
    // A present left method makes the table even without a partner.
    out.push_back({a, -1});
    for (const char* r : kRight[l]) {
      const int32_t b = find(r);
      if (b >= 0) out.push_back({a, b});
    }
  }
  return out;
}

// Scales the matrix to a unit diagonal without centring. For two regressors scaled to 0.8 the
// eigenvalues are 1.8 and 0.2, the condition indexes 1 and 3, and the variance proportions 0.1 and
// 0.9 for both.
bool esttests_collin(const std::vector<double>& xpx, int32_t n, CollinResult* out) {
  std::vector<double> S(xpx), d((size_t)n);
  for (int32_t i = 0; i < n; ++i) {
    d[(size_t)i] = std::sqrt(std::max(0.0, S[(size_t)packed_index(i, i)]));
    for (int32_t j = 0; j <= i; ++j) {
      const double dd = d[(size_t)i] * d[(size_t)j];
      double& v = S[(size_t)packed_index(i, j)];
      // A regressor with a zero diagonal gets a row of zeros instead of a division by zero.
      v = dd >= kSqrtMinNormal ? v / dd : 0.0;
    }
  }
  std::vector<double> e((size_t)n), Z((size_t)n * n), W((size_t)9 * n);
  // Any status but a clean one leaves the values or vectors incomplete.
  if (symeig_packed(n, S.data(), e.data(), n, Z.data(), W.data()) != 0) return false;
  // Noted before the floor is applied, as the floor hides it. Taking the last eigenvalue as the
  // smallest and the first as the largest relies on descending order.
  out->raised = e[(size_t)n - 1] < 1e-12;
  for (double& v : e)
    if (v < 1e-12) v = 1e-12;
  std::vector<double> phi((size_t)n, 0.0);
  // The sum for regressor k over all eigenvalues is its variance factor; dividing by it makes each
  // regressor's proportions add up to one.
  for (int32_t k = 0; k < n; ++k)
    for (int32_t j = 0; j < n; ++j) phi[(size_t)k] += Z[(size_t)j * n + k] * Z[(size_t)j * n + k] / e[(size_t)j];
  out->eigen = e;
  out->condition.assign((size_t)n, 0.0);
  out->proportion.assign((size_t)n, std::vector<double>((size_t)n));
  for (int32_t i = 0; i < n; ++i) {
    out->condition[(size_t)i] = std::sqrt(e[0] / e[(size_t)i]);
    for (int32_t k = 0; k < n; ++k)
      out->proportion[(size_t)i][(size_t)k] =
          Z[(size_t)i * n + k] * Z[(size_t)i * n + k] / (e[(size_t)i] * phi[(size_t)k]);
  }
  return true;
}
