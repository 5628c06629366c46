// Profile-likelihood confidence limits of the parameters: the search for
// the two values of one parameter at which the objective, minimised over
// the others, rises to a chi-square target, and the ConfInterval tables.
// The fits themselves are the caller's (ProfileOps), so the search can be
// run on any profile function.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct RunContext;

// What the search needs of the fits. eval(c) holds the profiled parameter
// at c, minimises over the others from the current vector and returns
// f(c) = T - F(c) (positive inside the region), or a missing value when
// the fit fails; slope() is df/dc of the last evaluation that succeeded.
struct ProfileOps {
  std::function<double(double c)> eval;
  std::function<double()> slope;
  std::function<double()> current;                           // the parameter in the current vector
  std::function<std::vector<double>()> save;                 // the current vector
  std::function<void(const std::vector<double>&)> load;      // makes a vector current
  std::function<void()> reset;                               // the estimates become current
};

struct ProfileParm {
  std::string name;
  double estimate, stdErr;
  double lower, upper;  // Wald limits first, then the likelihood-ratio ones
};

// Tolerances of a search: |f| below `absTol` is a limit; the bracket
// stops shrinking below `relTol` relative to its end; at most `maxIter`
// root-search steps.
struct ProfileTol {
  double absTol, relTol;
  int32_t maxIter;
};

// The likelihood-ratio limits of one parameter, started from its Wald
// limits; a limit not found is missing, one that runs away is .I (upper)
// or .M (lower).
void modprofl_search(ProfileOps& ops, const ProfileParm& wald, const ProfileTol& tol, double* lower, double* upper);

// ALPHA as the limits use it: not given (negative) 0.05; above 0.999 and
// below 0.0001 clamped with a message (*clamped set).
double modprofl_alpha(double alpha, bool* clamped);

// The target of the scaled objective F0 at the estimates for the
// confidence level 1 - alpha: scaled by the error degrees of freedom for
// OLS and 2SLS, else F0 + q/2 (q the chi-square quantile, 1 df).
double modprofl_target(double f0, double alpha, bool lsScaled, int32_t nobs, int32_t np);

// One ConfInterval table (`likelihood` selects the titles of the
// likelihood-ratio table) of the parameters' limits.
void modprofl_table(RunContext* run, const std::vector<ProfileParm>& parms, double alpha, bool likelihood);
