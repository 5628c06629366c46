// Log-gamma, log beta, gamma log density and the
// regularised incomplete gamma functions P(a, x) and Q(a, x) = 1 - P(a, x).
//
// Pure functions on doubles: no state, no allocation, no messages. The gamma
// distribution has unit scale: f_a(x) = x^(a-1) e^(-x) / Gamma(a).
//
// lgamma_series: kLgammaBad for x <= the smallest normal double (0 and every
//   negative x included); callers treat it as "no value".
// lbeta: kLbetaBad when a <= 0 or b <= 0.
// NaN arguments count as outside every domain; gammainc gives P = 1, Q = 0
// at x = infinity and fails for an infinite shape.
// gamma_logpdf, gammainc: status 0 / 1. gammainc on failure writes
//   P = Q = -2 and dens = 0 (callers test the status before using them);
//   gamma_logpdf on failure leaves *out untouched.
#pragma once
#include <cstdint>

inline constexpr double kLgammaBad = -99.0;
inline constexpr double kLbetaBad = 99.0;

double lgamma_series(double x);
// log Gamma(x) - ((x - 0.5) log x - x + log sqrt(2 pi)), six-term series.
double stirling_corr(double x);
double lbeta(double a, double b);
int32_t gamma_logpdf(double x, double a, double* out);
// x first, shape second: P(a, x), Q(a, x) and the density f_a(x).
int32_t gammainc(double x, double a, double* P, double* Q, double* dens);

// The expansions behind gammainc, for engines with tolerances and term
// limits of their own. Each gives r with P or Q = r f_a(x); false when the
// terms through lastN do not settle to relative tolerance tol (x > 0, a > 0).
// Legendre's fraction for Q (terms 0..lastN), the fraction for P (terms
// 2..lastN) and the power series for P (terms 1..lastN).
bool gamma_fraction_q(double x, double a, double tol, int32_t lastN, double* r);
bool gamma_fraction_p(double x, double a, double tol, int32_t lastN, double* r);
bool gamma_power_series(double x, double a, double tol, int32_t lastN, double* r);
