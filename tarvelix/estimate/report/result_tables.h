// The result tables of one estimation method: the residual summary, the
// parameter estimates and the estimation summary. The arithmetic of the
// rows is kept apart from the output objects so that it can be checked on
// its own.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tarvelix/frame/numcheck.h"

struct RunContext;

// The sums of one equation over the observations the method used.
struct ResidEqSums {
  std::string name, eqName, label;  // base name, equation symbol name, label
  double modelDf = 0;
  int32_t nobs = 0;                 // observations of the equation
  int32_t nUsed = -1;               // observations used less its own missing ones (-1: nobs)
  double sumW = 0;
  double sse = 0;                   // weighted sum of squared residuals
  double ssePred = 0;               // weighted sum of squared (predicted - actual)
  double sumActual = 0, sumActual2 = 0;
  double dwNum = 0, dwDen = 0;
  bool hasActual = false;
};

// One row of the residual summary. Statistics that do not apply to the
// row hold the host's .A missing value, unknown ones the ordinary one.
struct ResidRow {
  std::string equation, label;
  double modelDf, errorDf, ss, ms, rmse, rsq, adjRsq, durbin;
};

// The rows of one equation (two when its residual is not predicted less
// actual). *mean receives the weighted mean of the actual values, or stays
// untouched when it is not defined. An SSE at most singularTol^2 times the
// actual values' sum of squares (residuals at the rounding level of the
// data) is an exact fit and shows as 0 (with its MSE and RMSE).
// The divisor is the decoded one (StmtOptions::varDivisor).
std::vector<ResidRow> fitrpt_residrows(const ResidEqSums& q, VarDivisor vardef, double singularTol, bool dw,
                                       double* mean);

// Degrees of freedom of the t distribution of a parameter's p-value.
int32_t fitrpt_tdf(double df);

// The t test of a row whose t value is formed (fitrpt_parmrow; missing when
// it has none): status '1' is an estimated row; the others show .B. isParm
// selects the two-sided t probability, otherwise the beta tail.
void fitrpt_tprob(double tValue, double df, char status, bool isParm, double* t, double* p);

// The mean of degrees of freedom kept in integers: the running sum is
// truncated after each addition and divided by the count in integers; 0
// for an empty list.
int32_t fitrpt_meandf(const std::vector<double>& dfs);

// Width of the name column: at least 12.
int32_t fitrpt_maxnaml(int32_t longest, int32_t extra);

// A packed covariance matrix (lower triangle by rows) turned into
// correlations in place. A variance that is zero or negative, or a product
// of standard deviations at most tol, gives 0 (its row and column, the
// diagonal included, become 0).
void fitrpt_corrpacked(double* m, int32_t n, double tol);

// The determinant of the n x n matrix a (rows one after another) and, in
// *inv, its inverse, by elimination with row pivots. A pivot not above
// tol times the largest diagonal magnitude makes the matrix singular: the
// result is 0 and *inv is left empty.
double fitrpt_detinverse(const std::vector<double>& a, int32_t n, double tol, std::vector<double>* inv);

// The status of a parameter that is linearly dependent on others: not
// estimated, with no t value; its row gets a footnote of its own.
inline constexpr char kParmDependent = 'D';

// One row of the parameter table.
struct ParmRow {
  std::string name, label;
  double estimate, stdErr, tValue, df;
  char status;     // '1' estimated, kParmDependent dependent, else held by a restriction or bound
  bool isParm;     // a parameter symbol (not a restriction's label)
  double fsrsq;    // first-stage R-square (instrumental methods)
};
ParmRow fitrpt_parmrow(const std::string& name, const std::string& label, double est, double se, double df,
                       char status);

// A term of an ESTIMATE statement at the estimates: its value and its
// first derivatives (value, parameter index).
struct TermInput {
  std::string name, label;
  double value;
  std::vector<std::pair<double, int32_t>> derivs;
};
// The rows of the terms and their covariance R V R' (packed over the
// terms). V is the packed covariance of the np estimates, states one
// character per parameter ('0' not estimated, '*' special, '1'); a term
// through a parameter that was not estimated, or with a derivative that is
// not finite, gets a status other than '1'. parmDf: each parameter's df.
struct TermResult {
  std::vector<ParmRow> rows;
  std::vector<double> cov;
};
TermResult fitrpt_terms(const std::vector<TermInput>& terms, const double* V, const char* states, int32_t np,
                        const std::vector<double>& parmDf);

// A restriction in force at the estimates: its Lagrange multiplier, the
// multiplier's variance and status, and the parameters it involves.
struct RestrInput {
  std::string name, label;
  double lambda, var;
  char status;
  std::vector<int32_t> parms;
};
// The rows of the restrictions; *negVar is set when some variance is
// negative (its standard error is then missing).
std::vector<ParmRow> fitrpt_restrrows(const std::vector<RestrInput>& restr, const std::vector<double>& parmDf,
                                      bool* negVar);

// One ESTIMATE statement's printed results.
struct TermTable {
  std::vector<ParmRow> rows;
  std::vector<double> cov;         // packed over the terms
  bool covb = false, corrb = false;
  int failMsg = 0;                 // the message that replaces the table
};

// The tables of a finished method, in their order. objective is the
// method's objective per observation; sumW the weight sum of the
// observations used.
struct MethodReport {
  std::string method;              // trimmed method name
  bool converged = true;
  std::vector<ResidEqSums> eqs;
  std::vector<ParmRow> parms;
  std::vector<ParmRow> restrRows;  // rows of the restrictions in force
  bool restrNegVar = false;
  bool fsrsq = false;              // the first-stage R-square column
  int32_t nused = 0, nmiss = 0;
  std::vector<double> s;           // the method's residual covariance, neq x neq
  double objective = 0, sumW = 0;
  std::vector<TermTable> terms;    // the ESTIMATE statements, in order
  bool varEqs = false;             // the model has variance equations
  // Under MISSING=PAIRWISE: each equation's missing count.
  std::vector<int32_t> eqMissing;
  // The RANGE variable (empty without one) and its first and last values used.
  std::string rangeVar;
  double rangeFirst = 0, rangeLast = 0;
};
// The average observations of the equations under MISSING=PAIRWISE:
// observations used less the mean missing count.
double fitrpt_pairwiseobs(int32_t nused, const std::vector<int32_t>& eqMissing);
// The tables of the method up to the estimation summary and the RANGE
// information, in their order.
void fitrpt_tables(RunContext* run, const MethodReport& r);
// The residual covariance and correlation matrices that follow them.
void fitrpt_matrices(RunContext* run, const MethodReport& r);

// The test of the moment conditions of a GMM method: degrees of freedom
// moments - parameters, statistic = objective sum (objective per
// observation times the observations used; missing without observations
// or when not finite), probability from the chi-square upper tail when
// there is at least one degree of freedom.
struct GmmTestRow {
  int32_t df;
  double statistic, prob;
};
GmmTestRow fitrpt_gmmrow(int32_t moments, int32_t nparm, double objectiveSum, int32_t nobs);
void fitrpt_gmmtest(RunContext* run, int32_t moments, int32_t nparm, double objectiveSum, int32_t nobs);
