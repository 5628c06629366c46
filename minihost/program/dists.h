// The distributions of the program functions CDF, PDF, LOGPDF and QUANTILE
// (and of the host routines the module binds by those names).
#pragma once

namespace minihost::program::dists {

enum Dist {
  dNormal, dT, dChisq, dF, dGamma, dBeta, dExpo, dLognormal, dUniform, dPoisson, dBinomial, dCauchy,
  dLogistic, dWeibull, dLaplace, dLoglog, dBernoulli, dGeometric, dHypergeometric, dNegbinomial, dPareto,
  dIgauss, dDiscrete, dCount
};

enum Form { fCdf, fPdf, fLogpdf, fQuantile };

// Upper-case names in the order of Dist.
extern const char* const kNames[dCount];

// Parameters after x: the least and the most.
void arity(int dist, int& lo, int& hi);

// The distribution of a name (upper case; a few other spellings too), or -1.
int find(const char* name);

// Why a call gave no value.
enum class Fail {
  None,
  Domain,      // x or u outside the function's domain (u outside [0, 1], ...)
  Parameters,  // the parameters define no distribution
  Range,       // the parameters are valid but beyond what the functions compute
};

// form of dist at a[0] with the parameters a[1..n-1]; the missing value
// with `fail` set when there is no value. Every call ends after a bounded
// amount of work, whatever the arguments.
double eval(int dist, int form, const double* a, int n, Fail& fail);

}  // namespace minihost::program::dists
