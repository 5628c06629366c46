// Monte Carlo error data for other modules of the host: merges of the
// residual data sets of fitted models by an ID variable, covariance and
// rank-correlation matrices, normal scores, principal components and
// kernel-weighted principal components, and a pivoted Cholesky factor that
// reports the rank. The calling modules reach the data-set services through
// slots 24 (merge), 25 (pairwise merge), 26 (covariance reader) and 29
// (pivoted Cholesky) of the function vector; slot 27 is modmc_dsopen
// (errdist.h).
//
// Names are counted names (errdist.h): one- or two-level data-set names
// (library.member) and plain variable names. Packed matrices hold the lower
// triangle row by row: element (i, j), j <= i, at i(i + 1)/2 + j.
//
// Missing values: a value whose exponent bits are all ones (every host
// missing code, infinities and NaNs) or whose magnitude exceeds the cube
// root of the largest double counts as missing.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/program.h"
#include "tarvelix/montecarlo/errdist.h"
#include "tarvelix/prob/hackernel.h"

struct CopulaSpec;

// ---------------------------------------------------------------- data sets

// The cube root of the largest double: larger magnitudes count as missing.
inline constexpr double kErrDataHuge = 5.643803094122288e102;
bool errdata_missing(double v);

// Merges data sets X and Y by their ID variables into Z (full outer merge:
// one row per ID value of either input, the other's variables missing
// where it has no row). Z holds the ID variable named `zid`, then X's
// numeric variables, then Y's (the ID variables, character variables and
// variables named exactly _WEIGHT_ are not carried). A null X or Y ID name
// means `zid`. Rows whose ID is missing are dropped. Each input must hold
// one row per ID value in ascending order: a repeated or descending ID
// fails the merge with an error naming the data set and the value (a
// repeated key would pair rows arbitrarily). A variable that both inputs
// carry fails it too. 0, or 1 after a message; Z is not written on
// failure. Slot 25.
int32_t setbufr(const CountedName* x, const CountedName* xid, const CountedName* y, const CountedName* yid,
                const CountedName* z, const CountedName* zid);

// Merges `count` (at least 2) data sets by their ID variables into `out`,
// as setbufr does pairwise, with the ID variable named `outId`. No
// intermediate member is written, so no data set of the user is touched
// but `out`. 0, or 1 after a message. Slot 24.
int32_t modmc_merge(const CountedName* const* names, const CountedName* const* ids, int32_t count,
                    const CountedName* out, const CountedName* outId);

// Removes a data set (a missing member is no error).
void modmc_dsdelete(const CountedName* name);

// A name for a new member of the host's temporary library that no member
// of the session holds: "_TEMP.<stem><number>". Temporary members never
// overwrite or remove a user's data set.
std::string errdata_tempname(const char* stem);

// Adds to the packed n x n matrix A the cross products of the n named
// variables of data set D over its rows (ID variable required), weighting
// row r by (1 - decay) decay^(N - r) when 0 < decay < 1, and divides each
// element by its pairwise weight total less the average of the two
// degrees-of-freedom corrections df (1 when df is null; none with decay).
// An element whose divisor is not above 1.05e-8 becomes 0. Missing values
// leave their pairs out. 0, or 1 after a message. Slot 26.
int32_t modmc_readcov(const CountedName* ds, const CountedName* id, const CountedName* vars, int32_t n, double* A,
                      const double* df, double decay);

// The present values of one numeric variable of a data set (ID variable
// required). 0, or 1 after a message.
int32_t modmc_readcolumn(const CountedName* ds, const CountedName* id, const CountedName* var,
                         std::vector<double>* values);

// Writes the c component scores Z' x of the m member variables of data set
// D (vector t of Z at t * m), one row per row of D whose members are all
// present, with its ID, to a new temporary member named in *out. 0, or 1
// after a message.
int32_t modmc_writescores(const CountedName* ds, const CountedName* id, const CountedName* members, int32_t m,
                          const double* Z, int32_t c, const std::vector<std::string>& names, std::string* out);

// Overrides elements of the packed covariance A of the n named terms from
// a data set of covariances: rows named by a character _NAME_, one numeric
// column per term. Element (i, j) takes, when both terms have a row, the
// value of the later of the two rows, else of the earlier (a term named by
// several rows keeps its last); missing values, and terms without a row,
// leave the computed element. A row naming no term and a negative variance
// are ignored with a warning. *used (when given) counts the elements set.
// A row whose character _TYPE_ is ASYM (any case, blanks after it) is never
// a covariance row: when `skew` is given (n values, by term position) each
// of its term columns with a value that is not missing sets that term's
// element; several such rows apply in order, and *skewRows (when given)
// counts them. 0; 1 after a warning when the data set cannot be read (A
// and skew unchanged).
int32_t modmc_readcovtable(const CountedName* ds, const CountedName* terms, int32_t n, double* A, int32_t* used,
                           double* skew = nullptr, int32_t* skewRows = nullptr);

// Writes the packed covariance A of the n named terms to a new data set:
// _NAME_, _TYPE_ (MONTE), _NUSED_ (missing: pairwise counts differ) and one
// column per term, one row per term. 0, or 1 after the host's message.
int32_t modmc_writecov(const CountedName* ds, const CountedName* terms, int32_t n, const double* A);

// ---------------------------------------------------------------- rank correlations

// Kendall's tau-b of the pairs (x[i], y[i]) in O(n log n): concordant and
// discordant pairs counted by merge sort, with the tie corrections of both
// variables. *undefined is set when either variable is constant (or n < 2):
// the result is then 0 and no division by zero takes place.
double kendall_taub(const double* x, const double* y, int64_t n, bool* undefined);

// Spearman's rank correlation: Pearson's correlation of the average ranks
// (ties share the mean of their ranks). *undefined as for kendall_taub.
double spearman_rho(const double* x, const double* y, int64_t n, bool* undefined);

// Rank correlations of the n named variables of data set D, computed in
// process from pairwise complete observations, turned into the Pearson
// equivalents under normality (Kendall: sin(pi/2 tau); Spearman:
// 2 sin(pi/6 rho)) and scaled by the standard deviations into covariances
// in the packed matrix A. method 'K' Kendall, 'S' Spearman. A constant
// variable, or a pair with fewer than two common observations, gets a
// warning and the correlation 0. 0, or 1 after a message.
int32_t modmc_rankcorr(const CountedName* ds, const CountedName* id, const CountedName* vars, int32_t n, double* A,
                       char method);

// ---------------------------------------------------------------- normal scores

// The normal score of a CDF value p of one of `count` observations: p is
// clamped into [1/(2 count), 1 - 1/(2 count)] (p of exactly 0 or 1 from an
// empirical distribution would give the probit's extreme sentinels). A
// missing p gives the missing value.
double errdata_normalscore(double p, int64_t count);

// Writes the normal scores z = probit(F(e)) of the m member variables of
// data set D, F the member's distribution in the chain d (Part of the
// error distributions), to a new member of the temporary library whose
// name is returned in *substitute. A null chain, or a normal record
// without parameters, leaves the data as they are: *substitute is empty.
// 0, or 1 after a message.
int32_t modmrg(const CountedName* ds, const CountedName* id, std::string* substitute, ErrDist* d,
               const CountedName* members, int32_t m);

// ---------------------------------------------------------------- pivoted Cholesky

// Factorizes the packed symmetric n x n matrix A in place: with a pivot
// order P (n entries, or null for none) by complete diagonal pivoting (the
// largest remaining diagonal element first, P[k] the original index of
// factor row k). A pivot not above tol (raised to 2.2250738585072014e-304
// when below the smallest normal double) is counted, its column zeroed and
// its diagonal set to 0 (kept when below -tol: the matrix is not positive
// semidefinite there). Returns the count: the rank is n less it. Slot 29.
int32_t modmc_pivchol(int32_t n, double tol, int32_t* pivot, double* A);

// ---------------------------------------------------------------- principal components

// The kept components of a decomposition: ncomp eigenvalues (largest
// first) and eigenvectors of nvars values each (vector c at c * nvars).
struct PcaResult {
  int32_t ncomp = 0;
  int32_t nvars = 0;
  double threshold = 0;
  std::vector<double> eigenvalues;
  std::vector<double> eigenvectors;
};

struct PcaRequest {
  const double* data = nullptr;   // kind 1: T rows of p values; kinds 2, 3: packed p x p (overwritten)
  int32_t kernelFlag = 0;
  const HacKernelSpec* kernel = nullptr;
  int32_t rows = 0;
  int32_t nvars = 0;
  double threshold = 0;
  int32_t kind = 1;
  double* packed = nullptr;       // kinds 2 and 3
};

// Status codes of pca_compute.
enum : int32_t { kPcaOk = 0, kPcaNoMemory = 1, kPcaBadKind = 2, kPcaFailed = 3, kPcaBadThreshold = 4,
                 kPcaBadKernel = 6 };

// The fewest leading components whose eigenvalues reach the threshold's
// share of the eigenvalue total, of: the plain cross products of the
// observation matrix (its Gram matrix when T <= (p + 1)/2), its
// kernel-weighted cross products, or a packed matrix. A threshold above 1
// or not a number is refused (kPcaBadThreshold). Null on failure with the
// status set.
PcaResult* pca_compute(const PcaRequest& req, int32_t* status);
// L(c, j) = sqrt(lambda_c) v_c(j) at c * p + j.
void pca_loadings(const PcaResult* r, double* L);
void pca_release(PcaResult* r);
// The rank-k approximation sum_c L(c, i) L(c, j) of the decomposed matrix
// from the kept components, packed p x p (the decomposed matrix itself when
// every component with a positive eigenvalue was kept). Empty, with
// *status kPcaFailed, for a null result; else *status kPcaOk.
std::vector<double> pca_covariance(const PcaResult* r, int32_t* status);

// The kernel's bandwidth for T rows: c T^e when c >= 0 and e >= 0 (and both
// numbers), else the default (Parzen T^0.2, Bartlett 0.5 T^0.333333333,
// quadratic spectral 0.5 T^0.2).
double hac_bandwidth(const HacKernelSpec& k, int32_t T);
// The lag weights w(0..T-1) into w: 0; 5 when the bandwidth exceeds T; 6
// for an unknown kernel kind (w filled with 1). A bandwidth of 0 gives the
// Parzen and Bartlett weight 1 at every lag and the quadratic-spectral
// weight 1 at lag 0 only.
int32_t hac_kernel_weights(const HacKernelSpec& k, int32_t T, double* w);
// C(i, j) += sum_s sum_t X(s, i) w(|s - t|) X(t, j), packed p x p.
void hac_crossprod(const double* w, const double* X, int32_t p, int32_t T, double* C);

// The loadings of principal components of error data.
struct PcaLoadings {
  std::vector<double> loadings;   // ncomp rows of nvars values
  int32_t ncomp = 0;
  int32_t nvars = 0;
  std::vector<double> scales;     // the weighted root mean square of each variable
};

// Principal components of the n named variables of data set D: each row
// weighted ((1 - decay) decay^(N - t) when 0 < decay < 1, else 1),
// standardised by the weighted root mean square, and decomposed by
// pca_compute. A variable whose values are all 0 or missing keeps the scale
// 1 (no division by zero). 0, or 1 after a message.
int32_t modmc_pca(const CountedName* ds, const CountedName* id, const CountedName* vars, int32_t n, double threshold,
                  double decay, PcaLoadings* out);

// ---------------------------------------------------------------- the error-data driver

// How the driver prepares the error data.
struct McErrorOptions {
  int32_t distMode = 0;        // 1: no distributions; above 2: empirical with t tails of this many df; else as loaded
  double decay = 0;            // exponential down-weighting of older observations (0: none)
  int32_t components = 0;      // nonzero: principal components of the merged data instead of correlations
  double threshold = 1;        // share of the eigenvalue total the components must reach
  char method = 'P';           // 'P' product moments, 'K' Kendall, 'S' Spearman
  int32_t normalScores = 0;    // turn the error data into normal scores through the distributions first
  int32_t pivotRank = 0;       // factor with complete pivoting and keep the pivot order
  int32_t eigenRepairMode = 3; // the repair of a matrix that is not positive semidefinite
  int32_t noReduction = 0;     // turn component reduction of the models off (reported in reductionAsked)
  int32_t keepTemporary = 0;   // leave the merged and transformed data sets (debugging)
  // The caller's program and its data sets.
  ProgramHandle* program = nullptr;  // every error term must be a variable of it (null: not checked)
  int32_t endogenousCount = -1;      // no more error terms than this (below 0: not checked)
  std::string covTable;              // a data set of covariances overriding computed elements (empty: none)
  std::string outCov;                // a data set receiving the covariance matrix as MONTE rows (empty: none)
  // The copula of the replications (or null). Its spearman or kendall flag
  // chooses the rank correlation (over `method`), its normalScores flag
  // turns normal scores on. When it is skewed, the covariance data set's
  // ASYM rows give its skew values, one per term position (0 for a term
  // they leave out), held by the answer (McErrorData::skew) and pointed at
  // by copula->skew until the answer is deleted; without a covariance data set
  // read (none given, unreadable, or the principal-components path) the
  // copula's skewed flag is cleared.
  CopulaSpec* copula = nullptr;
};

// What the driver hands back.
struct McErrorData {
  int32_t termCount = 0;       // error terms of all models
  int32_t order = 0;           // term positions after component reduction
  int32_t rank = 0;            // rank of the error correlation matrix (or the component count)
  bool repaired = false;       // the correlation matrix was not positive semidefinite and was repaired
  bool reductionAsked = false; // with noReduction: some model asked for fewer components than terms
  std::vector<double> factor;  // packed lower Cholesky factor of the correlations (order x order)
  std::vector<int32_t> pivot;  // with pivotRank: factor row k is term pivot[k]
  std::vector<std::string> termNames;
  std::vector<std::string> setNames, idNames;  // the data sets merged, one per model with error data
  std::vector<ErrDist*> setDists;
  std::vector<double> varDf;   // per position degrees-of-freedom corrections
  std::vector<double> work;    // zero-filled room for the caller
  // The symbol of each position in the caller's program (null for a name
  // it does not hold, a component name) when a program was given; each
  // program symbol's scratch index is left at its position.
  std::vector<SymbolRecord*> symbols;
  bool havePca = false;
  PcaLoadings pca;
  // Storage of what the entries point at.
  std::vector<std::vector<double>> scaleStore;
  std::vector<std::vector<int32_t>> indexStore;
  std::vector<std::vector<double>> eigenStore;
  std::vector<std::unique_ptr<ErrDist[]>> distStore;
  // The skewed copula's skew values by term position, and the copula that
  // points at them (its pointer is cleared when the answer is released).
  std::vector<double> skew;
  CopulaSpec* skewCopula = nullptr;
  McErrorData() = default;
  McErrorData(const McErrorData&) = delete;
  McErrorData& operator=(const McErrorData&) = delete;
  ~McErrorData();
};

// The stored-model load: fills `models` for the named stored models; 0,
// or nonzero after its own messages. The module's entry installs the load
// of stored models, which takes the caller's run context as the load
// argument (tests may install another).
using McModelLoad = int32_t (*)(const CountedName* names, int32_t count, void* loadArg,
                                std::vector<ErrModelEntry>* models);
void modmc_setmodelload(McModelLoad load);

// Prepares the error data of the models (those named, loaded first, or
// the entries of `models` as they are) for Monte Carlo replications:
// checks the terms, turns the error data into normal scores when asked,
// reduces models that ask for fewer components than terms to the scores
// of their leading components, merges the error data sets by ID, and
// either estimates the correlation matrix of all terms and factorizes it
// (repairing it once when it is not positive semidefinite), or takes the
// principal components of the merged data. The scales and positions of
// every term are left in its entry (models with error data first). Null
// after a message on failure.
std::unique_ptr<McErrorData> modmc_munge(const CountedName* modelNames, int32_t modelCount, void* loadArg,
                                         std::vector<ErrModelEntry>* models, const CountedName* mergeId,
                                         const McErrorOptions& opt);

// Slot 28: the request of another module, and its answer (null on failure;
// the caller owns it and deletes it).
struct McErrorRequest {
  const CountedName* modelNames;   // or null: the entries of `models`
  int32_t modelCount;
  void* loadArg;
  std::vector<ErrModelEntry>* models;
  const CountedName* mergeId;
  McErrorOptions options;
};
McErrorData* modmc_mungeslot(const McErrorRequest* req);
