// The summary of one estimation method's minimisation: the data sets in
// use, the minimisation summary, the final convergence criteria and the
// observations processed, as a group of factoids printed before the
// method's result tables.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tarvelix/estimate/method_kind.h"
#include "tarvelix/optim/optmethod.h"

struct RunContext;

struct MinSumReport {
  std::string method;          // trimmed method name
  bool converged = true;
  MethodKind kind = MethodKind::LeastSquares;
  double parmDfSum = 0;        // the equations' model df (converged)
  int32_t nParms = 0;          // parameters (not converged)
  int32_t nInst = 0;
  int32_t hccme = 0;           // HCCME= kind, 0 none
  bool gmm = false;            // GMM: the kernel (empty without one) and its bandwidth
  std::string kernel;
  double bandwidth = 0;
  // RANGE: the variable (empty without one), requested and used bounds.
  std::string rangeVar;
  double reqFirst = 0, usedFirst = 0, reqLast = 0, usedLast = 0;
  OptMethod step = OptMethod::Gauss;  // the optimiser's step (its word and lambda)
  // FIML: the Hessian form of the iterations and the covariance forms
  // asked for ("GLS", "Cross", "FDA"); the log likelihood at the estimates.
  bool fiml = false;
  std::string fimlHessian;
  std::vector<std::string> fimlCov;
  double logLik = 0;
  int32_t iters = 0, subIters = 0;
  // Final convergence measures; the names of the parameters of the second
  // and third (empty when none).
  double r = 0, ppc = 0, rpc = 0, objChange = 0, traceS = 0, objective = 0, lambda = 0;
  std::string ppcName, rpcName;
  // Observations: read, the counter of the last pass, used, missing; the
  // group's first and last observation numbers.
  int32_t read = 0, solved = 0, used = 0, missing = 0, firstObs = 1, lastObs = 0, byGroup = 1;
  // Under MISSING=PAIRWISE: the equations' names and missing counts.
  std::vector<std::string> eqNames;
  std::vector<int32_t> eqMissing;
};

// The text of an HCCME= kind (empty for a kind without one).
const char* minsum_hccmetext(int32_t kind);

// The summary's text of an optimiser step: its METHOD= word with only the
// first letter in capitals, right-aligned to the widest word.
std::string minsum_steptext(OptMethod step);

// The label number of a convergence measure tied to a parameter: the
// named form when the measure exceeds 1e-8 and the name is shorter than
// 15 characters, else the plain label.
int minsum_measurelabel(double value, const std::string& name, int plain, int named);

// Prints the group: DatasetOptions, MinSummary, ConvCrit and ObsUsed.
void minsum_rpt(RunContext* run, const MinSumReport& m);
