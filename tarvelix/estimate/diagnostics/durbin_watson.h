// Probability Pr(DW < d) of the Durbin-Watson statistic of order j by
// numerical inversion of the exact characteristic function of
// e'(A_j - d I)e. The regressor rows are streamed from a utility file once
// per abscissa, so memory is O(n) doubles for the closed-form eigenvalues
// of A_j plus O((j + p) p) complex values, never an n x n matrix.
#pragma once
#include <complex>
#include <cstdint>

struct HostUtilFile;

// The caller fills the request (zero it first). Each utility-file record
// holds m + trailing doubles: value 0 is not read, values 1..kA are the
// non-constant regressors, the trailing values are not read. A record with
// a missing or non-finite value anywhere is skipped.
struct DwProbRequest {
  int32_t trailing;            // values per record after the m leading ones
  int32_t m;                   // kA + 1
  int32_t records;             // records to read per pass
  HostUtilFile* file;
  int32_t n;                   // observations of the estimation
  double* eig;                 // 2n doubles, scratch
  std::complex<double>* cmat;  // p(p+1)/2: X'X packed by rows on entry (the constant last); overwritten
  std::complex<double>* ring;  // (j + 1)(p + 1), scratch
  double d;                    // the observed statistic
  double result;               // out: P
  double acc;                  // total absolute accuracy of P
  int32_t kA;                  // non-constant regressor columns
  int32_t ic;                  // 1 with a constant column
  int32_t j;                   // order, at least 1
};

// 0 with result set; otherwise result is the missing value and the code
// says why: -1 n <= p or a vanishing pivot, -2 singular cross-products,
// -3 n < 2j, -4 a statistic outside [0, 4] (or not a number), an order
// below 1, an accuracy that is not a positive number or columns out of
// range, 1 a failed read, 2 no eigenvalue sign fixed by the bounds, 98 the
// truncation search left its range, 99 an iteration limit.
int32_t dwprob(DwProbRequest* r);

// The Chernoff cutoff of one bounding set (ascending lambda, count
// values): side +1 (upper tail) or -1 (lower tail) on entry; on return 0
// side 0 means the step was set, side unchanged that the side decides the
// probability. 99 when the cutoff search does not settle.
int32_t dwprob_cutoff(const double* lambda, int32_t count, double tolA, double tolB, double* step, int32_t* side);

// phi(t) of the request; dwprob_prepare factors the cross-products once
// (s0, e0 out) and must come first. Codes as for dwprob.
int32_t dwprob_prepare(DwProbRequest* r, double* s0, double* e0);
int32_t dwprob_charfn(DwProbRequest* r, double t, double s0, double e0, std::complex<double>* phi);

double zcabs(std::complex<double> z);
std::complex<double> zcsqrt(std::complex<double> z);
