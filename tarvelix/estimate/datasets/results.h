// The results a method stores with its parameters and writes to the
// output data sets (OUTEST=, OUTS=, OUTSUSED= and the S of OUTSN=), from a
// record of what the method run found.
#pragma once
#include <cstdint>
#include <vector>

struct RunContext;
struct FitProblem;
struct ParmRecord;
struct SymbolRecord;

namespace fitresults {

// What a method run found, as the stores and writers read it.
struct MethodResults {
  const char* method = "";        // the trimmed method name
  FitProblem* p = nullptr;        // the equations' problem: np parameters, neq equations
  int32_t np = 0;
  int32_t nobs = 0;               // observations of the last pass (the parameters' results)
  int32_t nobsUsed = 0;           // observations of the converged estimates (the output rows)
  const std::vector<double>* sMat = nullptr;   // the method's S (neq x neq)
  const std::vector<double>* sUsed = nullptr;  // the S it weighted with
  // The variance stage: its problem and parameter count (vp null, nv 0
  // without one); whether it alternates with the method (its parameters
  // then join the output rows); its estimates, covariance (nv x nv),
  // degrees of freedom and observations, vEst empty when it has not run.
  FitProblem* vp = nullptr;
  int32_t nv = 0;
  bool varAlternate = false;
  const std::vector<double>* vEst = nullptr;
  const std::vector<double>* vCov = nullptr;
  const std::vector<double>* vDf = nullptr;
  int32_t vNobs = 0;
};

// Stores the results of a method with one parameter: the problem's record
// and the symbol's result block (estimate, standard error, t, p-value, df,
// observations, method).
void storeResult(const char* method, ParmRecord& pr, SymbolRecord* sym, double est, double s, double df, int32_t nobs);

// The same for every parameter of the equations (est, se, df) and of the
// variance stage.
void storeResults(const MethodResults& r, const std::vector<double>& est, const std::vector<double>& se,
                  const std::vector<double>& df);

// The estimates of the output rows: the equations' parameters, then the
// variance stage's (their current values when the stage has not run).
std::vector<double> outestValues(const MethodResults& r, const double* est);

// The method's rows of the output data sets: its estimates (with their
// covariance rows on request, cov np x np) and its residual covariance
// matrices; with sForScores, its S as the OUTSN= matrix. A parameter that
// `held` marks (held alone by a restriction or an active bound) has the
// covariance row of zeros the covariance table shows, not missing values.
void writeResults(RunContext* run, const MethodResults& r, const std::vector<double>& est,
                  const std::vector<double>& cov, bool covMissing, const std::vector<char>& held, bool sForScores);

}  // namespace fitresults
