// Heteroscedasticity tests of a finished estimation (WHITE: all products of
// the derivatives; BREUSCH=: listed variables) regress the centred squared
// residuals of one equation on a set of regressors and report n times the
// explained share.
#pragma once
#include <cstdint>
#include <vector>

struct RunContext;
struct FitProblem;

// The statistic and df of one auxiliary regression. Row t of `z` holds the
// k regressors of observation t (the caller includes the constant), y[t]
// the centred squared residual, w[t] its weight. Collinear regressors are
// left out of the sweep and out of df. The statistic is the missing value
// when there is no observation or y is identically zero; df then keeps its
// value.
void hettest_auxstat(const std::vector<std::vector<double>>& z, const std::vector<double>& y,
                     const std::vector<double>& w, double* statistic, int32_t* df);

// The WHITE regressors of one observation: the products x_i x_j (i >= j) of
// the derivative values x with 1.0 appended.
std::vector<double> hettest_whiterow(const std::vector<double>& x);

// Upper tail of the chi-square distribution; missing for a missing
// statistic or a df below 1.
double hettest_chiprob(double statistic, int32_t df);

// Whether the current FIT task has heteroscedasticity requests.
bool hettest_requested(RunContext* run);

// Runs the FIT's heteroscedasticity requests on the problem at its current
// parameters and prints the HeteroTest table.
void hettest_run(RunContext* run, FitProblem* p);
