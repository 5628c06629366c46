// The normal scores of the residuals for OUTSN= under the likelihood
// method: each residual through the distribution of its equation (the
// records of tarvelix/montecarlo/errdist.h, built by moderrd_setdist from
// the error model in force: the normal, the t and the empirical
// distribution of the equation's residuals at the estimates; other
// distributions fail the build with (235, 903)) and the probit.
#pragma once
#include <cstdint>
#include <vector>

#include "host/program.h"
#include "tarvelix/estimate/datasets/empirical_resid.h"
#include "tarvelix/montecarlo/errdist.h"

struct RunContext;
struct FitProblem;

// The cross-products of the normal scores (dense q x q, in place) as
// correlations: element (i, j) over s_i s_j, s_i the square root of the
// diagonal element (0 when that is negative); 0 when s_i or s_j is 0, the
// missing value when either is missing.
void zeltest_scorecorrelation(double* m, int32_t q);

// The OUTSN= rows of a method: the correlations of the normal scores of
// the residuals of the first neq equations of p at the parameter cells as
// they are, each residual through its distribution (moderrd_setdist) and
// the probit. OUT= rows wait meanwhile; its passes write none.
void zeltest_scoresout(RunContext* run, const char* method, const FitProblem& p, int32_t neq);

