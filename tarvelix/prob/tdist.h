// Student t, chi-square and F distribution functions: p-values, tails and
// quantiles over the incomplete gamma and beta functions.
//
// Pure functions: no state, no allocation, no messages. Outputs through
// pointers are written only on success; on failure they keep what the
// caller put there (callers preset the missing value).
//
// prob_t2: kProbFail when the incomplete beta fails.
// chisq_upper: the ordinary missing value when the incomplete gamma fails.
// prob_t2, chisq_upper, f_upper: the missing value for a missing or NaN
//   argument; an infinite statistic gives the limit 0.
// chisq_quantile, t_quantile: status 0 / 1. Where their steps on the
//   probability itself fail (far tails, huge df) they fall back to the
//   log-scale inversions of the incomplete gamma and beta engines.
// f_upper: -1 for bad arguments (infinite degrees of freedom included), -2
//   when the incomplete beta fails.
// tbeta_tail: the ordinary missing value on every failure.
#pragma once
#include <cstdint>

inline constexpr double kProbFail = -2.0;

// P(|T| >= |t|) for df degrees of freedom, given t2 = t^2.
double prob_t2(double t2, int32_t df);
// P(chi-square(df) > x).
double chisq_upper(double x, int32_t df);
// x with P(chi-square(df) <= x) = p; 0 <= p < 0.9999999999999, 0 < df < 1e14.
int32_t chisq_quantile(double p, double df, double* out);
// t with P(T(df) <= t) = p; 0 < p < 1, df > 0.
int32_t t_quantile(double p, double df, double* out);

// P(F(df1, df2) > F).
double f_upper(double F, double df1, double df2);
// 1 - I_x(1/2, (v - 1)/2) with x = min(1, t^2 / v).
double tbeta_tail(double t, int32_t v);
