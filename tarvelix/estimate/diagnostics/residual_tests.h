// The residual tests after an estimation method (DW=, DWPROB, GODFREY=,
// NORMAL, CHOW=, PCHOW=, with WHITE and BREUSCH= from
// heteroscedasticity.h), the collinearity diagnostics (COLLIN) and the
// comparison of methods (HAUSMAN). The statistics below are plain
// functions of the gathered values so that they can be checked on their
// own; esttests_run gathers one pass of the finished estimation and
// prints the tables.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tarvelix/estimate/method_kind.h"

struct RunContext;
struct FitProblem;
struct SweepWork;
struct HostUtilFile;

// ---------------------------------------------------------------- normality
// Shapiro-Wilk W and its p-value (Royston's approximations) for 3 <= n <=
// 2000 values, n = 2 giving W = 1 and p = 1; Kolmogorov-Smirnov D against
// the normal with mean 0 and standard deviation sd (divisor n), with its
// p-value from the table of significance points for an estimated mean and
// variance. Both read the values sorted ascending, one at a time (below).
//
// The p-value of the modified statistic D* = D (sqrt n - 0.01 + 0.85 / sqrt n).
double esttests_kstable(double dstar);

// The two statistics on n values already sorted ascending, read one at a time
// through `next` (false: a failed read, no result); css is their corrected
// sum of squares, and the spread checks have been passed.
using SortedNext = std::function<bool(double*)>;
bool esttests_swilksorted(int64_t n, double css, const SortedNext& next, double* w, double* p);
bool esttests_kssorted(int64_t n, double sd, const SortedNext& next, double* d, double* p);
// The spread checks of one equation's values: a finite mean and a finite
// positive spread, the corrected sum of squares not negligible against
// the mean.
bool esttests_spreadok(int64_t n, double mean, double css);

// The system statistics: Mardia's skewness (small-sample corrected) and
// kurtosis and the Henze-Zirkler statistic, each with its p-value; missing
// where not computable.
struct NormSystem {
  double skew, skewProb, kurt, kurtProb, hz, hzProb;
};

// Every normality statistic of the rows added to the accumulator (one
// weighted residual per equation): the system statistics from all pairs
// of its row file read in blocks, then per equation Shapiro-Wilk (at most
// 2000 rows) or Kolmogorov-Smirnov on the values sorted in scratch files.
// An equation failing its checks keeps missing values. Deletes the row
// file on success. 0; -2 a quadratic form beyond the cube guard; -3 no
// block size; -5 no weight; or the status of a failed read or write.
struct CrossAcc;
struct NormResult {
  NormSystem sys;
  std::vector<double> stat, prob;
  bool ks = false;  // Kolmogorov-Smirnov in place of Shapiro-Wilk
  bool noPairs = false;  // beyond the pair limit: no Henze-Zirkler statistic
};
// Beyond this many observations the statistics are not formed over every
// pair of observations (n^2 / 2 of them): Mardia's skewness comes from the
// third moments of the rows in O(n p^3), the kurtosis needs no pairs, and
// the Henze-Zirkler statistic, a sum over all pairs with no shorter form,
// stays missing (the caller says so).
inline constexpr int64_t kNormPairLimit = 20000;
int32_t esttests_normstats(CrossAcc* acc, NormResult* out, int64_t pairLimit = kNormPairLimit);
// The accumulator of those rows (one weighted residual per equation, each
// row counting once), owning its row file and memory.
class ResidAcc {
 public:
  explicit ResidAcc(int32_t p);
  ~ResidAcc();
  ResidAcc(const ResidAcc&) = delete;
  ResidAcc& operator=(const ResidAcc&) = delete;
  bool ok() const { return ok_; }
  // 0, or the status of a failed write; a row with a non-finite value or
  // weight is skipped. The row file keeps sqrt(w) r.
  int32_t add(const double* r, double w = 1.0);
  CrossAcc* get() { return acc_; }
  int32_t rows() const;

 private:
  CrossAcc* acc_;
  bool ok_;
};
// Its pieces: the generalised inverse G (p x p) of the corrected
// cross-products and its rank, false when the eigen decomposition fails;
// the statistics from the pair sums (b2 the squared smoothing parameter).
// Sorts the n doubles at [start, start + n) of the utility file f
// ascending in bounded memory: sorted runs, then merges of run pairs back
// and forth between f and [0, n) of tmp. 0 or a failed status.
struct HostUtilFile;
int32_t esttests_sortfile(HostUtilFile* f, HostUtilFile* tmp, int64_t start, int64_t n);
bool esttests_pinv(const std::vector<double>& C, int32_t p, std::vector<double>* G, int32_t* rank);
void esttests_normfinish(int32_t p, double n, double b2, double T3, double T2, double S1, double S2, NormSystem* out);

// ---------------------------------------------------------------- Chow
// F of the Chow test (predictive = 0) or the predictive Chow test at a
// break with n1 observations before it and n2 from it on. getcross(first,
// last, &count) gives the packed cross-products (order k + 1: the k
// parameters, then the residual) of a subsample, or null; ssefit(matrix,
// first, last) the subsample's sum of squared residuals at the
// coefficients in row k of the swept matrix. Missing F when not computable.
using ChowCross = std::function<double*(int32_t first, int32_t last, int32_t* count)>;
using ChowSse = std::function<double(const double* m, int32_t first, int32_t last)>;
double esttests_chowstat(int32_t k, int32_t n1, int32_t n2, int32_t predictive, double sse, SweepWork* sweep,
                         const ChowCross& getcross, const ChowSse& ssefit, double* prob, int32_t* dendf,
                         int32_t* numdf);

// Running sums of the observation rows, taken at break observations and
// spilled to a scratch file (one record per break: the break, the row
// count so far, the sums), so one pass over the rows serves every split.
// Memory holds the running and the full-sample sums only.
class ChowBreakSums {
 public:
  // width: doubles per sum; breaks: observation numbers of the last
  // observation before each split, any order, repeats allowed.
  ChowBreakSums(int32_t width, std::vector<int32_t> breaks);
  ~ChowBreakSums();
  ChowBreakSums(const ChowBreakSums&) = delete;
  ChowBreakSums& operator=(const ChowBreakSums&) = delete;
  // Creates the scratch file; nonzero status on failure.
  int32_t open();
  // The running sums, to which the caller adds the row of observation
  // `number` after calling this (numbers ascending); writes the records of
  // the breaks the row passes. Nonzero on the first failed write.
  int32_t next(int32_t number);
  double* sums() { return run_.data(); }
  // Ends the pass: the records of the breaks at or after the last row.
  int32_t finish();
  // The sums of rows first < number <= last and their count: first < 0 the
  // full sample, first = 0 the rows up to the break `last`, first > 0 the
  // rows after the break `first`. False when that break has no record.
  bool split(int32_t first, int32_t last, double* out, int32_t* count) const;
  int32_t status() const { return status_; }

 private:
  int32_t put(int32_t b);
  int32_t width_;
  std::vector<int32_t> breaks_;  // sorted, unique
  size_t written_ = 0;
  std::vector<double> run_, rec_;
  int64_t count_ = 0;
  int32_t status_ = 0;
  HostUtilFile* file_ = nullptr;
};

// ---------------------------------------------------------------- Hausman
// One stored fit of a method: its estimates, packed covariance and the
// row states of its covariance ('0' singular).
struct MethodFit {
  std::string method;  // as printed: "OLS", "2SLS", ...
  std::vector<double> est;
  std::vector<double> cov;
  std::string status;
};
// Statistic q'(V_B - V_A)^+ q with q = b_B - b_A and its df (the rank of
// the difference); df 0 and a missing statistic when not computable.
void esttests_hausman(const MethodFit& a, const MethodFit& b, double* stat, int32_t* df, double* prob);
// The rows of the comparison table present among the fits: (comp, to) pairs.
std::vector<std::pair<int32_t, int32_t>> esttests_hausmanpairs(const std::vector<MethodFit>& fits);

// ---------------------------------------------------------------- collinearity
// Eigenvalues (largest first) of the cross-products scaled to a unit
// diagonal, condition indices and variance proportions [eigen][parm].
// *raised is set when the smallest eigenvalue was raised to 1e-12. False
// when the eigen decomposition fails.
struct CollinResult {
  std::vector<double> eigen, condition;
  std::vector<std::vector<double>> proportion;
  bool raised = false;
};
bool esttests_collin(const std::vector<double>& xpx, int32_t n, CollinResult* out);

// ---------------------------------------------------------------- driver
// Runs the residual tests the current FIT asks for on the problem at its
// final estimates and prints their tables (in the group EstTests when
// more than one is requested). method: the method's name; kind: its kind
// (GMM is instrumental); gmm: a GMM method;
// normal: the residual rows that the method's pass at the estimates added
// for NORMAL (null when it kept none); active: the constraint rows in force
// at the estimates, one coefficient per parameter (null: none).
void esttests_run(RunContext* run, FitProblem* p, const char* method, MethodKind kind, bool gmm,
                  ResidAcc* normal = nullptr, const std::vector<std::vector<double>>* active = nullptr);
// Prints the CollinDiagnostics table of the packed parameter cross-products.
void esttests_collinprint(RunContext* run, const std::vector<double>& xpx, int32_t n,
                          const std::vector<std::string>& names);
// Prints the HausmanTest table of the stored fits of a BY group.
void esttests_hausmanprint(RunContext* run, const std::vector<MethodFit>& fits);
