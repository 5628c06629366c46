// Distributions of the equations' residuals: one record per equation that
// maps a residual to a probability, for the normal scores of OUTSN= under
// the likelihood method.
//
// moderrd_setdist builds the records from the error model in force: the
// normal (the scale's value as sigma; without a scale the residual is
// already a score), the t (df the model's last operand; with a scale per
// equation the residual is divided by the square root of the scale's
// value) and the empirical distribution of the equation's residuals at the
// estimates (tailed by default: linear inside, t tails outside the tail
// share; plain, a step function, when the model says DISCRETE). Other
// distributions have no record here: the build fails with (235, 903).
// An empirical record needs at least 3 residuals, else (235, 790).
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "host/program.h"

struct RunContext;
struct ErrorModelRecord;
struct FitProblem;

inline constexpr int32_t kErrDistNoScale = 25;  // normal without a scale: the residual is the score

struct EmpiricalTable {
  std::vector<double> x, p;  // ascending abscissae and their probabilities
  bool plain = false;
  double alpha = 0, upperStart = 1;
  double lowerEdge = 0, upperEdge = 0, median = 0;
  double tailDf = 300, lowerScale = 0, upperScale = 0;
};

struct ErrDist {
  int32_t code = 0;               // 0 normal, 1 t, 4 empirical, kErrDistNoScale
  SymbolRecord* scale = nullptr;  // normal: sigma; t: the variance the residual is scaled by
  SymbolRecord* df = nullptr;     // t
  EmpiricalTable table;           // empirical
  int32_t warnings = 0;
};

// The residuals of equation e at the current parameters, for the
// empirical records (a pass over the observations).
using ResidualSource = std::function<std::vector<double>(int32_t e)>;

// One record per equation (neq of them); false, with its message, when one
// cannot be built.
// `eqNames` names the equations (their error-model terms give the scales).
bool moderrd_setdist(RunContext* run, const ErrorModelRecord* em, int32_t neq, const SymbolList& eqNames,
                     const ResidualSource& residuals, std::vector<ErrDist>* out);

// The empirical table of `values` (the finite ones; at least 3): tailed
// with the tail share `tailPercent` / 100 and t tails of `tailDf` degrees
// of freedom, or plain. 0, or the message number of the failure (790
// too few values, 793 no t quantile for the tail share).
int32_t moderrd_table(std::vector<double> values, bool plain, double tailPercent, double tailDf, EmpiricalTable* t);

// F(x); the missing value when x is not finite or the probability cannot
// be had. A scale or df that is not usable warns (at most 10 times a
// record) and gives 1.
double moderrd_cdf(ErrDist& d, double x);

// The cross-products of the normal scores (dense q x q, in place) as
// correlations: element (i, j) over s_i s_j, s_i the square root of the
// diagonal element (0 when that is negative); 0 when s_i or s_j is 0, the
// missing value when either is missing.
void moderrd_correlation(double* m, int32_t q);

// The OUTSN= rows of a method: the correlations of the normal scores of
// the residuals of the first neq equations of p at the parameter cells as
// they are, each residual through its distribution (moderrd_setdist) and
// the probit. OUT= rows wait meanwhile; its passes write none.
void moderrd_scoresout(RunContext* run, const char* method, const FitProblem& p, int32_t neq);
