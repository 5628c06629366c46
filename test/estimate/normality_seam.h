// The normality statistics on values held in memory: the module computes
// them only over sorted scratch files (esttests_swilksorted,
// esttests_kssorted, esttests_normstats), so the in-memory forms the cases
// drive live here, built on those.
#pragma once
#include <cstdint>
#include <vector>

#include "tarvelix/estimate/diagnostics/residual_tests.h"

// Shapiro-Wilk W and its p-value (Royston's approximations) for 3 <= n <=
// 2000 values in any order; n = 2 gives W = 1 and p = 1. False (results
// untouched) when the values fail the checks: a non-finite or zero spread,
// or a corrected sum of squares negligible against the mean.
bool esttests_swilk(std::vector<double> x, double* w, double* p);

// Kolmogorov-Smirnov D of the values against the normal with mean 0 and
// standard deviation sd (divisor n), and its p-value from the table of
// significance points for an estimated mean and variance.
bool esttests_ksnormal(std::vector<double> x, double sd, double* d, double* p);

// The system statistics of the rows y[i] (one value per equation): Mardia's
// skewness (small-sample corrected) and kurtosis and the Henze-Zirkler
// statistic, each with its p-value; missing where not computable. Returns
// 0, or -2 when a quadratic form overflows the cube guard.
int32_t esttests_normsys(const std::vector<std::vector<double>>& y, NormSystem* out);
