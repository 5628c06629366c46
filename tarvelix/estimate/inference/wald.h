// The Wald statistic of TEST statements: the covariance R V R' of the
// restriction values and its generalised inverse by sweeping.
#pragma once
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

struct RunContext;
struct HostPool;
struct HypStmtRecord;

// One restriction: its value and its first-derivative entries (value,
// parameter index).
struct WaldRow {
  double value;
  std::vector<std::pair<double, int32_t>> derivs;
};

// An orthonormal basis of the span of rows (Gram-Schmidt, twice against
// the basis so far; rows of no length of their own, or none left after
// the projection, add nothing).
std::vector<std::vector<double>> hyptest_basis(const std::vector<std::vector<double>>& rows);
// The rank of rows (each np wide): the size of that basis, where a row whose
// part left by the rows before it is below 1e-10 of its length adds nothing.
int32_t hyptest_rank(const std::vector<std::vector<double>>& rows);

// Per TEST row, whether the constraints in force at the fit (`force`)
// already hold it: its value is zero and its derivatives lie in their
// span. Such a row adds no degree of freedom to the Wald, likelihood-ratio
// or Lagrange-multiplier statistic.
std::vector<char> hyptest_inforce(const std::vector<WaldRow>& rows, const std::vector<std::vector<double>>& force,
                                  int32_t np);

struct WaldResult {
  int32_t rc;     // 0 computed, 1 cannot be computed (statistic missing)
  double stat, prob, df;
};

// W = g' (R V R')^- g over the rows, V packed over the np parameters;
// states: one character per parameter ('0' not estimated, '*' special,
// '1' estimated). df is the number of pivots swept.
WaldResult hyptest_wald(const std::vector<WaldRow>& rows, const double* vPacked, const char* states, int32_t np,
                        HostPool* pool);

// What a refit of the method under one TEST statement's restrictions
// leaves for the likelihood-ratio and Lagrange-multiplier statistics.
// The objectives are per observation and weighted alike, so that the
// unrestricted estimates minimise the first.
struct RestrictedFit {
  int32_t rc = 1;          // 0 fitted; > 0 failed; < 0 fitted over another observation count (negated)
  double uObjective = 0;   // unrestricted objective
  double rObjective = 0;   // restricted objective
  int32_t nobs = 0;        // observations of the unrestricted fit
  int32_t df = 0;          // TEST restrictions in force after the fit
  double score = 0;        // s' A^- s: the score of the TEST multipliers (sums over observations)
};

// The method whose estimates are tested.
struct TestMethod {
  const char* name = "";   // trimmed method name
  bool converged = true;
  bool lsScaled = false;   // OLS and 2SLS: the scaled likelihood ratio
  bool likelihood = false; // the objective is a negative log likelihood (FIML)
  int32_t np = 0;          // estimated parameters
  // Constraints in force at the fit (RESTRICT rows, active bounds): each
  // takes a degree of freedom from the fit's error.
  int32_t held = 0;
  // Those rows themselves (np wide): a TEST row they already hold at the
  // estimates takes no degree of freedom in any statistic.
  std::vector<std::vector<double>> inForce;
  int32_t nused = 0;       // observations used
  double floor = 0;        // objective floor
  // Parameters of a second stage estimated apart (null: none).
  const struct SymbolList* secondStage = nullptr;
  const struct SymbolList* parms = nullptr;  // the parameters the restriction blocks index
  // Refits under the statement's restrictions and puts every estimate,
  // matrix and setting back afterwards (null: no refits). The flag: the
  // fit serves the score statistic alone.
  std::function<RestrictedFit(HypStmtRecord*, bool)> refit;
};

// The likelihood-ratio statistic from a restricted fit: statistic, p-value
// and df; -99 marks a fit that is not valid (its p-value missing).
struct ChiResult {
  double stat, prob, df;
};
ChiResult hyptest_lr(const RestrictedFit& r, const TestMethod& m);
// The Lagrange-multiplier statistic from the same fit.
ChiResult hyptest_lm(const RestrictedFit& r, const TestMethod& m);

// True when the statement's restrictions involve a parameter of the
// method's second stage (TestMethod::secondStage): such a statement is
// not tested at this method's estimates.
bool hyptest_secondstage(const HypStmtRecord* h, const TestMethod& m);

// Sets every result of every TEST record to missing. Each method starts
// from clean records, so a method that stops early (no convergence, no
// covariance) leaves nothing of an earlier method to be read as its own.
void modhtst_clear(RunContext* run);

// Evaluates every TEST statement of the run at the current estimates with
// the method's covariance (packed over the main problem's parameters),
// stores the results in the records, writes the statements' OUT= rows and,
// with `print`, publishes the TestResults table. `exec` runs the compiled
// TEST code once (0 clean).
void modhtst_run(RunContext* run, const double* vPacked, const TestMethod& method, bool print,
                 const std::function<int(void)>& exec);
