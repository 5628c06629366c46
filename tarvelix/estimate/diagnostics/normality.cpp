// The normality statistics of the residuals from the accumulator's row
// file: the pair statistics read the file in blocks, the univariate tests
// sort each equation's values in scratch files. Memory stays at a few
// blocks of records whatever the number of observations.
#include <algorithm>
#include <cmath>
#include <vector>

#include "host/catalogs.h"
#include "host/missing.h"
#include "host/pool.h"
#include "tarvelix/estimate/diagnostics/residual_tests.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/optim/crossprod.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/frame/machine.h"

namespace {

// Doubles per buffer of the external sort and of the sequential readers.
constexpr int64_t kSortRun = 4096;
constexpr int64_t kStream = 1024;

// A utility file closed and deleted on every path.
struct Scratch {
  HostUtilFile* f = nullptr;
  ~Scratch() {
    if (f) qzUtilFileClose(f, 1);
  }
};

int32_t readAt(HostUtilFile* f, int64_t at, double* dst, int64_t count) {
  if (count <= 0) return 0;
  if (const int rc = qzUtilFileSeek(f, 8 * at)) return rc;
  return qzUtilFileRead(f, dst, 8 * count);
}

int32_t writeAt(HostUtilFile* f, int64_t at, const double* src, int64_t count) {
  if (count <= 0) return 0;
  if (const int rc = qzUtilFileSeek(f, 8 * at)) return rc;
  return qzUtilFileWrite(f, src, 8 * count);
}

// Doubles [pos, end) of a file, one at a time through a buffer.
struct Reader {
  HostUtilFile* f;
  int64_t pos, end;
  std::vector<double> buf = std::vector<double>(kStream);
  size_t at = 0, len = 0;
  int32_t rc = 0;
  bool next(double* v) {
    if (at == len) {
      if (pos >= end || rc) return false;
      len = (size_t)std::min<int64_t>(kStream, end - pos);
      if ((rc = readAt(f, pos, buf.data(), (int64_t)len)) != 0) return false;
      pos += (int64_t)len;
      at = 0;
    }
    *v = buf[at++];
    return true;
  }
};

struct Writer {
  HostUtilFile* f;
  int64_t pos;
  std::vector<double> buf;
  int32_t rc = 0;
  void put(double v) {
    buf.push_back(v);
    if ((int64_t)buf.size() == kStream) flush();
  }
  void flush() {
    if (!rc) rc = writeAt(f, pos, buf.data(), (int64_t)buf.size());
    pos += (int64_t)buf.size();
    buf.clear();
  }
};

}  // namespace

int32_t esttests_sortfile(HostUtilFile* f, HostUtilFile* tmp, int64_t start, int64_t n) {
  std::vector<double> run((size_t)std::min(kSortRun, std::max<int64_t>(n, 1)));
  for (int64_t s = 0; s < n; s += kSortRun) {
    const int64_t m = std::min(kSortRun, n - s);
    if (const int32_t rc = readAt(f, start + s, run.data(), m)) return rc;
    std::sort(run.begin(), run.begin() + m);
    if (const int32_t rc = writeAt(f, start + s, run.data(), m)) return rc;
  }
  struct Side {
    HostUtilFile* f;
    int64_t base;
  } src{f, start}, dst{tmp, 0};
  for (int64_t w = kSortRun; w < n; w *= 2) {
    for (int64_t s = 0; s < n; s += 2 * w) {
      const int64_t mid = std::min(s + w, n), end = std::min(s + 2 * w, n);
      Reader a{src.f, src.base + s, src.base + mid}, b{src.f, src.base + mid, src.base + end};
      Writer out{dst.f, dst.base + s, {}};
      double va = 0, vb = 0;
      bool ha = a.next(&va), hb = b.next(&vb);
      while (ha || hb) {
        if (hb && (!ha || vb < va)) {
          out.put(vb);
          hb = b.next(&vb);
        } else {
          out.put(va);
          ha = a.next(&va);
        }
      }
      out.flush();
      if (a.rc || b.rc || out.rc) return a.rc ? a.rc : b.rc ? b.rc : out.rc;
    }
    std::swap(src, dst);
  }
  if (src.f == f) return 0;
  // The result ended in tmp: copy it back.
  for (int64_t s = 0; s < n; s += kSortRun) {
    const int64_t m = std::min(kSortRun, n - s);
    if (const int32_t rc = readAt(tmp, s, run.data(), m)) return rc;
    if (const int32_t rc = writeAt(f, start + s, run.data(), m)) return rc;
  }
  return 0;
}

ResidAcc::ResidAcc(int32_t p) : acc_(new CrossAcc{}) {
  acc_->n = p;
  ok_ = modcross_accinit(acc_) == 0;
}

ResidAcc::~ResidAcc() {
  if (acc_->file) qzUtilFileClose(acc_->file, 1);
  qzPoolDestroy(acc_->pool);
  delete acc_;
}

int32_t ResidAcc::rows() const { return acc_->count; }

int32_t ResidAcc::add(const double* r, double w) {
  const int32_t rc = modcross_accadd(acc_, r, w);
  return rc == kCrossRowRefused ? 0 : rc;
}

namespace {

double dot(const double* u, const double* v, int32_t p) {
  double s = 0;
  for (int32_t k = 0; k < p; ++k) s += u[k] * v[k];
  return s;
}

// Beyond this a quadratic form's cube would overflow.

// Centring pass over the n rows of p values in blocks of B: each record
// becomes (c_i, G c_i), and css gets each column's corrected sum of
// squares. 0 or a failed read or write.
int32_t centringPass(HostUtilFile* rows, int64_t n, int64_t B, int32_t p, const std::vector<double>& mean,
                     const std::vector<double>& G, std::vector<double>& block, std::vector<double>* css) {
  const int64_t rec = 2 * (int64_t)p;
  for (int64_t b = 0; b < n; b += B) {
    const int64_t m = std::min(B, n - b);
    if (const int32_t rc = readAt(rows, b * rec, block.data(), m * rec)) return rc;
    for (int64_t i = 0; i < m; ++i) {
      double* r = &block[(size_t)(i * rec)];
      for (int32_t k = 0; k < p; ++k) {
        r[k] -= mean[(size_t)k];
        (*css)[(size_t)k] += r[k] * r[k];
      }
      for (int32_t k = 0; k < p; ++k) {
        double v = 0;
        for (int32_t l = 0; l < p && !G.empty(); ++l) v += G[(size_t)k * p + l] * r[l];
        r[p + k] = v;
      }
    }
    if (const int32_t rc = writeAt(rows, b * rec, block.data(), m * rec)) return rc;
  }
  return 0;
}

// The sums of the system statistics: T3 of Mardia's skewness, T2 of the
// kurtosis, S1 and S2 of the Henze-Zirkler statistic.
struct PairSums {
  double T3 = 0, T2 = 0, S1 = 0, S2 = 0;
};

// The index triples a <= b <= c of p columns and each one's count of orders.
void thirdMomentTriples(int32_t p, std::vector<int32_t>* triple, std::vector<double>* mult) {
  for (int32_t a = 0; a < p; ++a)
    for (int32_t b = a; b < p; ++b)
      for (int32_t c = b; c < p; ++c) {
        triple->insert(triple->end(), {a, b, c});
        mult->push_back(a == b && b == c ? 1.0 : a == b || b == c ? 3.0 : 6.0);
      }
}

// The pairs of the m records of the block at b with every later record
// (within the block, from the next record on): the cross terms of the
// skewness and of the Henze-Zirkler sum. 0, -2 beyond the cube guard, or a
// failed read.
int32_t laterPairs(HostUtilFile* rows, int64_t b, int64_t m, int64_t n, int64_t B, int32_t p, double e2,
                   const std::vector<double>& block, std::vector<double>& other, PairSums* s) {
  const int64_t rec = 2 * (int64_t)p;
  std::vector<double> delta((size_t)rec);
  for (int64_t j0 = b; j0 < n; j0 += B) {
    const int64_t mj = std::min(B, n - j0);
    const double* later = block.data();
    if (j0 != b) {
      if (const int32_t rc = readAt(rows, j0 * rec, other.data(), mj * rec)) return rc;
      later = other.data();
    }
    for (int64_t jj = 0; jj < mj; ++jj) {
      const double* rj = &later[(size_t)(jj * rec)];
      const int64_t iEnd = std::min(m, j0 + jj - b);
      for (int64_t i = 0; i < iEnd; ++i) {
        const double* ri = &block[(size_t)(i * rec)];
        const double e = dot(rj, ri + p, p);
        if (std::fabs(e) > kCbrtMaxDoubleOver1e4) return -2;
        s->T3 += 2 * e * e * e;
        for (int32_t k = 0; k < rec; ++k) delta[(size_t)k] = rj[k] - ri[k];
        s->S2 += 2 * std::exp(dot(delta.data(), delta.data() + p, p) * e2);
      }
    }
  }
  return 0;
}

// Pair pass: each block against itself and every later record. Without
// pairs (beyond the pair limit) the skewness sum comes from the third
// moments instead: sum over i, j of (c_i' G c_j)^3 = sum over a, b, c of
// M_abc W_abc, with M and W the sums of the products c_a c_b c_c and
// (Gc)_a (Gc)_b (Gc)_c, each taken once per index triple a <= b <= c times
// its count of orders. 0, -2 beyond the cube guard, or a failed read.
int32_t pairPass(HostUtilFile* rows, int64_t n, int64_t B, int32_t p, bool pairs, double e1, double e2,
                 std::vector<double>& block, std::vector<double>& other, PairSums* s) {
  const int64_t rec = 2 * (int64_t)p;
  std::vector<int32_t> triple;
  std::vector<double> mult, M, W;
  if (!pairs) thirdMomentTriples(p, &triple, &mult);
  M.assign(mult.size(), 0.0);
  W.assign(mult.size(), 0.0);
  for (int64_t b = 0; b < n; b += B) {
    const int64_t m = std::min(B, n - b);
    if (const int32_t rc = readAt(rows, b * rec, block.data(), m * rec)) return rc;
    for (int64_t i = 0; i < m; ++i) {
      const double* ri = &block[(size_t)(i * rec)];
      const double d = dot(ri, ri + p, p);
      if (std::fabs(d) > kCbrtMaxDoubleOver1e4) return -2;
      s->T2 += d * d;
      s->S1 += std::exp(d * e1);
      if (!pairs) {
        for (size_t t = 0; t < mult.size(); ++t) {
          const int32_t* x = &triple[3 * t];
          M[t] += ri[x[0]] * ri[x[1]] * ri[x[2]];
          W[t] += ri[p + x[0]] * ri[p + x[1]] * ri[p + x[2]];
        }
        continue;
      }
      s->T3 += d * d * d;
    }
    if (pairs)
      if (const int32_t rc = laterPairs(rows, b, m, n, B, p, e2, block, other, s)) return rc;
  }
  for (size_t t = 0; t < mult.size(); ++t) s->T3 += mult[t] * M[t] * W[t];
  return 0;
}

// Univariate tests: each equation's centred values to a segment of a
// column file, sorted there, then read once in ascending order. Deletes
// the row file once the columns are out. 0 or a failed status.
int32_t univariateTests(CrossAcc* acc, int64_t n, int64_t B, int32_t p, const std::vector<double>& mean,
                        const std::vector<double>& css, std::vector<double>& block, NormResult* out) {
  HostUtilFile* rows = acc->file;
  const int64_t rec = 2 * (int64_t)p;
  const double N = (double)n;
  Scratch cols, tmp;
  if (const int32_t rc = qzUtilFileCreate(&cols.f, nullptr)) return rc;
  if (const int32_t rc = qzUtilFileCreate(&tmp.f, nullptr)) return rc;
  std::vector<double> col((size_t)B);
  for (int32_t k = 0; k < p; ++k)
    for (int64_t b = 0; b < n; b += B) {
      const int64_t m = std::min(B, n - b);
      if (const int32_t rc = readAt(rows, b * rec, block.data(), m * rec)) return rc;
      for (int64_t i = 0; i < m; ++i) col[(size_t)i] = block[(size_t)(i * rec + k)];
      if (const int32_t rc = writeAt(cols.f, k * n + b, col.data(), m)) return rc;
    }
  qzUtilFileClose(rows, 1);
  acc->file = nullptr;
  for (int32_t k = 0; k < p; ++k) {
    if (!esttests_spreadok(n, mean[(size_t)k], css[(size_t)k])) continue;
    // A failed sort or read is a failure, never a statistic of a partly
    // sorted file.
    if (const int32_t rc = esttests_sortfile(cols.f, tmp.f, k * n, n)) return rc;
    Reader r{cols.f, k * n, (k + 1) * n};
    const auto next = [&r](double* v) { return r.next(v); };
    double st = kMissing, pv = kMissing;
    const bool ok = out->ks ? esttests_kssorted(n, std::sqrt(css[(size_t)k] / N), next, &st, &pv)
                            : esttests_swilksorted(n, css[(size_t)k], next, &st, &pv);
    if (r.rc) return r.rc;
    if (ok) {
      out->stat[(size_t)k] = st;
      out->prob[(size_t)k] = pv;
    }
  }
  return 0;
}

}  // namespace

int32_t esttests_normstats(CrossAcc* acc, NormResult* out, int64_t pairLimit) {
  const int32_t p = acc->n;
  const int64_t n = acc->count;
  out->sys = {kMissing, kMissing, kMissing, kMissing, kMissing, kMissing};
  out->stat.assign((size_t)p, kMissing);
  out->prob.assign((size_t)p, kMissing);
  out->ks = n > 2000;
  if (acc->blockSize <= 0) return -3;
  const int64_t B = std::min<int64_t>(acc->blockSize, std::max<int64_t>(n, 1));
  if (acc->weightSum == 0 || n < 1) return -5;
  const double N = (double)n;
  // Moments and the generalised inverse of the corrected cross-products.
  std::vector<double> mean((size_t)p), C(acc->sscp, acc->sscp + (size_t)p * (p + 1) / 2);
  for (int32_t k = 0; k < p; ++k) mean[(size_t)k] = acc->sums[k] / N;
  packed_rank1(mean.data(), p, -N, C.data());
  std::vector<double> G;
  int32_t rank = 0;
  if (!esttests_pinv(C, p, &G, &rank)) rank = -1;
  const int64_t rec = 2 * (int64_t)p;
  std::vector<double> block((size_t)(B * rec)), other((size_t)(B * rec));
  std::vector<double> css((size_t)p, 0.0);
  if (const int32_t rc = centringPass(acc->file, n, B, p, mean, G, block, &css)) return rc;
  const bool pairs = n <= pairLimit;
  out->noPairs = !pairs;
  const int64_t pp1 = 2LL * p + 1;
  const double beta = acc->hzBeta != 0 ? acc->hzBeta : std::pow((double)(pp1 * n) / 4.0, 1.0 / (p + 4)) / std::sqrt(2.0);
  const double b2 = beta * beta, e1 = -b2 * N / (2 * (1 + b2)), e2 = -(b2 / 2) * N;
  PairSums s;
  s.S2 = N;
  if (const int32_t rc = pairPass(acc->file, n, B, p, pairs, e1, e2, block, other, &s)) return rc;
  if (rank == p) esttests_normfinish(p, N, b2, s.T3, s.T2, s.S1, s.S2, &out->sys);
  if (!pairs) out->sys.hz = out->sys.hzProb = kMissing;
  return univariateTests(acc, n, B, p, mean, css, block, out);
}
