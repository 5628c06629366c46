// The statistics of a SOLVE: for every solve variable with actual values
// in DATA=, the solved (predicted) value is compared with the actual value
// at each converged observation, and at the end of a BY group the
// descriptive statistics, the statistics of fit and Theil's forecast-error
// statistics (levels and relative changes) are printed. Also the summary
// of the solution (summary.cpp).
//
// modstats_statdefs allocates the sums from the solve pool once per task;
// modstats_groupstart clears them at the start of every BY group;
// modstats_obsstats (the pass callback) adds one observation;
// modstats_statrpt prints the tables of the BY group; modstats_simsumrpt
// the summary factoids.
#pragma once
#include <cstdint>

struct RunContext;
struct SolveState;

// The running sums of one variable (a actual, p solved, e = p - a).
struct SolveStatSums {
  double sum[15];     // 0 a, 1 a^2, 2 p, 3 p^2, 4 a p, 5 e/a, 6 |a - p|, 7 |e/a|,
                      // 8 (a - p)^2, 9 (e/a)^2, 10 ca, 11 ca^2, 12 cp, 13 cp^2, 14 cp ca
                      // with ca = (a - a_) / a_, cp = (p - a_) / a_; 5, 7, 9 and 10-14
                      // become missing once they are undefined
  double prevActual;  // a_, the actual value of the previous observation (missing: none)
  int32_t relCount;   // observations that entered 10 to 14
  int32_t pad;
};

struct SolveStatCounts {
  int32_t seen;             // observations compared
  int32_t used;             // both values finite and within the magnitude limit
  int32_t missingActual;
  int32_t missingPredicted;
};

struct SolveStats {
  int32_t n;                // solve variables (the arrays' length)
  int32_t nCompare;         // comparison variables
  int32_t* compare;         // [nCompare] their solve-variable indexes
  SolveStatSums* sums;      // [n]
  SolveStatCounts* counts;  // [n]
  uint8_t* undefined;       // [n] the variable's relative statistics became undefined
  int32_t pairsUsed;        // over all variables
  int32_t undefinedCount;   // variables whose relative statistics became undefined
  int32_t tooLarge;         // values beyond the magnitude limit
  int32_t stats, theil;     // the tables requested
  int32_t draws;            // replicates with drawn errors that entered the sums
  int32_t lastReplicate;    // replicate of the last observation seen (-1 none)
  int32_t lastObs;          // data-set observation number of the last observation seen (-1 none)
  double magLimit;          // values beyond it are left out
  int32_t maxName, maxLabel;
};

// The magnitude limit of the statistics (values beyond it are left out).
inline constexpr double kSolveStatsMagLimit = 1.3407807929942597e+152;

void modstats_statdefs(RunContext* run);
void modstats_groupstart(RunContext* run);
void modstats_obsstats(RunContext* run);
// Adds one observation of replicate `replicate` (observation number obs)
// to the sums: a and p the actual and solved values of the comparison
// variables in their order; compared false for an earlier step of the
// horizon, which only hands its actual values on. modstats_obsstats takes
// them from the solve state; a chunk of replicates run elsewhere hands
// them over later, in the same order.
void modstats_addobs(SolveStats* st, int32_t replicate, int32_t obs, bool compared, const double* a, const double* p);
void modstats_statrpt(RunContext* run);
void modstats_simsumrpt(RunContext* run);

// The columns of the four tables of one variable, as printed.
struct SolveStatValues {
  // DescriptiveStatistics
  double nobs, n, mean, stdDev, meanPred, stdDevPred, total, missActual, missPredict;
  // FitStatistics
  double meanError, meanPctError, meanAbsError, meanAbsPctError, rmsError, rmsPctError, rSquare;
  // TheilStats and TheilRelStats: N MSE CorrR BiasUM RegUR DistUD VarUS CovarUC U1 U
  double theil[10], rel[10];
};
// The statistics of solve variable i from the sums of the BY group; draws
// the replicates with drawn errors that entered them (0 without
// replicates), tol the zero tolerance.
SolveStatValues solvestats_values(const SolveStats* st, int32_t i, double tol);

// The comparison variables of the solve state (the solve variables read
// from DATA=) in solve-variable order into out (room for n); their count.
int32_t solvestats_compare(const SolveState* s, int32_t* out);
