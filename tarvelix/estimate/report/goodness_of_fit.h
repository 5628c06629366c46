// Goodness of fit by equation (the GOF option of FIT): each equation's
// derivative with respect to its own endogenous variable, the sum of
// log|dr/dy| over the observations of the statistics pass (the log of the
// Jacobian of the change of variables from the residual to the dependent
// variable), and the equation's normal log likelihood with and without
// that term.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/program.h"
#include "tarvelix/estimate/setup/gof.h"

struct RunContext;
struct ResidEqSums;

// The statistics pass: clear at its start, then one call per observation
// after the residual sums, with the residuals of the current problem and
// the pairwise exclusion flags ('1' left out; null: none).
void gof_clear(RunContext* run);
void gof_observe(RunContext* run, const double* resid, double w, const char* excluded);

// One row of the table. Values that cannot be formed are missing.
struct GofRow {
  std::string equation;
  int32_t nobs;          // observations of the equation
  int32_t nJac;          // observations in the log-Jacobian sum
  double logJacSum;
  double logLik;         // normal log likelihood of the residuals
  double logLikJac;      // the same with the log-Jacobian sum
};
// n observations, weighted SSE, the sum of log w over them and the
// equation's record. The log likelihood is
//   -n/2 (log 2 pi + log(SSE/n) + 1) + sum(log w)/2
// (the normal likelihood with the variance concentrated out); with the
// Jacobian term it adds logJacSum, and is missing unless every
// observation's derivative entered the sum and none was 0.
GofRow gof_row(const std::string& equation, int32_t n, double sse, const GofRecord& rec);

// The table after the method's statistics, with its warnings. With
// variance equations or an error model that is not normal the log
// likelihoods are left missing, with a note.
void gof_table(RunContext* run, const std::string& method, const std::vector<ResidEqSums>& eqs, bool varEqs);
