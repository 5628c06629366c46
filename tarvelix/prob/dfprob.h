// Left-tail probabilities p = P(T <= s) of the Dickey-Fuller unit-root
// statistics: the normalised bias (rho) and the studentised statistic (tau),
// each for zero mean, single (seasonal) mean and trend, seasonal period d,
// n observations in the regression.
//
// Status 0 with *p stored; 1 with *p = -1 when (n, d) is outside the
// surfaces: d not in {1, 2, 4, 6, 12} (trend: d = 1 only), n below 5 (d 1,
// 2), 8 (d 4), 12 (d 6) or 24 (d 12); the trend rho also fails for n 5-9
// (except 8) below -40; a NaN statistic fails too. *p = -1 is stored
// before anything else. Statistics beyond a surface's clamps get the
// probability of the clamp bound.
// Pure: no state, no allocation, no messages.
#pragma once
#include <cstdint>

int32_t dfp_rho_zero(double s, int32_t n, int32_t d, double* p);
int32_t dfp_rho_single(double s, int32_t n, int32_t d, double* p);
int32_t dfp_rho_trend(double s, int32_t n, int32_t d, double* p);
int32_t dfp_tau_zero(double s, int32_t n, int32_t d, double* p);
int32_t dfp_tau_single(double s, int32_t n, int32_t d, double* p);
int32_t dfp_tau_trend(double s, int32_t n, int32_t d, double* p);
