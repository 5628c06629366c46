// The estimation methods: the fixed method sequence of a BY group, one
// method driven through the optimiser, its covariance and its results.
#pragma once
#include <cstdint>
#include <vector>

#include "tarvelix/estimate/method_table.h"

struct RunContext;
struct MethodFamily;

// Where a method's S comes from before it starts.
enum EstSSource : int32_t { kSKeep = 0, kSIdentity, kSFromOls, kSFrom2sls };

// Where a method's S is kept when it ends, as a later method's source.
enum class SKeptAs : int32_t { Nothing = 0, OlsS, TwoSlsS };

struct EstPlanStep {
  int32_t method;
  int32_t requested;  // 0: runs only as the first stage of a later method
  int32_t sSource;
  SKeptAs saveS;      // keep S afterwards as the OLS S or the 2SLS S
};

// The methods a BY group runs, in order. *surNoSource is set when SUR runs
// without any source for its S.
std::vector<EstPlanStep> zeltrun_plan(const EstRequests& req, bool* surNoSource);

// Runs the method sequence of the current BY group.
void zeltrun(RunContext* run);

// Start value of a variance parameter under an exponential variance form:
// log(ss / w); a zero ss gives -20 and *noted is set.
double zeltrun_logstart(double ss, double w, bool* noted);

// The START= grid: the number of points and the parameter values of point
// k (0-based). The first parameter with several values varies slowest.
int64_t zeltstart_gridsize(const std::vector<std::vector<double>>& values);
void zeltstart_gridpoint(const std::vector<std::vector<double>>& values, int64_t k, double* out);
// The point with the smallest objective; an equal objective keeps the
// earlier point; missing objectives never win. -1 when none is usable.
int64_t zeltstart_best(const std::vector<double>& objectives);

// Heteroscedasticity-consistent weight of one squared residual: the
// HCCME= code (1 HC0 .. 4 HC3), the leverage, the observation count and
// the model degrees of freedom. Negative when the weight is not defined
// (HC1 with nobs not above df).
double zeltcov_hcweight(int32_t code, double r2, double leverage, double nobs, double df);

// Degrees of freedom of each parameter after linear restrictions: each
// active restriction takes one degree of freedom, shared equally among the
// parameters it involves. restrParms holds, per restriction, the indexes
// of its parameters.
std::vector<double> zeltdf_parmshares(int32_t nParm, const std::vector<std::vector<int32_t>>& restrParms);
