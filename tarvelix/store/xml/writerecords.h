// The XML model document: the records of a stored model in a model
// description data set, in their order:
//   the compiled program's records (written by the host: Program,
//   ProgramDecl, ProgramSource)
//   Variable records of the parameters (Owner CMP), each with its estimate
//   ModelHeader; Range; VariableList Endogenous ... FitEqs; ByVariables;
//   FitOptions; Interval; Weight; VariableList Residuals; Residual (one per
//   equation); NumberList EqDegreesFreedom; VariableList Equations;
//   Restrictions; Test; Estimate; Bounds.
// A specification (OUTSPEC=) has the ModelHeader of Subtype Spec, Range,
// the variable lists, Equations, Restrictions and Bounds only.
//
// What the estimation knows of a fitted model comes in a StoredFit that
// the estimation fills; the rest (lists, options, statements) is read from
// the run.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/missing.h"
#include "tarvelix/store/xml/descsets.h"

struct RunContext;

struct StoredParm {
  std::string name;
  double value, std, t, prob;  // as the estimates table prints them
  int32_t n;                   // degrees of freedom of the t test
};

// The Variable record of a parameter with its estimate; method is the
// final estimation method.
std::string modstore_parmrecord(const StoredParm& p, const std::string& method);

struct StoredEq {
  std::string name;
  double df = 0, dfe = 0, sse = 0, mse = 0, rmse = 0, rsq = 0, arsq = 0, dw = 0;
  bool hasDw = false;
  // The second row of an equation whose residual is not predicted less
  // actual: its name and statistics.
  bool reassigned = false;
  std::string reName;
  double reDfe = 0, reSse = 0, reMse = 0, reRmse = 0;
  // The embedded interface's results: the equation's label ("" without),
  // and SSE, MSE and RMSE before the printed table set small values to 0
  // (the embedded results apply their own tolerance).
  std::string label;
  double sseAsIs = 0, mseAsIs = 0, rmseAsIs = 0;
};

// The Residual record of an equation's statistics; method is the final
// estimation method ("" leaves it out).
std::string modstore_residrecord(const StoredEq& e, const std::string& method);

// The RESTRICT, TEST, ESTIMATE and BOUNDS statements of a model as their
// records keep them, each list in the order of its records. A value the
// statements have not computed (a converted model's) is missing.
struct StoredStatements {
  std::vector<std::string> restricts;  // one text per RESTRICT, the newest first
  struct TestKind {
    bool asked = false;
    double stat = kMissing, prob = kMissing, df = kMissing;
  };
  struct Test {
    std::string label, text;
    TestKind wald, lr, lm;
  };
  std::vector<Test> tests;  // in the order written
  struct Estimate {
    int32_t covb = 0, corrb = 0, outCov = 0;  // the statement's options
    std::string expr, label;                  // of one term
    double value = kMissing;
    int32_t statement = 0;  // the ESTIMATE statement of the term, from 1 (0: not known)
  };
  std::vector<Estimate> estimates;  // one per term, in the order written
  struct Bounds {
    std::vector<std::string> lower, upper, strictLower, strictUpper, operands;
  };
  std::vector<Bounds> bounds;  // the newest first
};

// Appends the statements' records to *out: Restrictions (always, maybe
// empty), a Test record per TEST and an Estimate record per ESTIMATE term
// (for a specification too), then a Bounds record per BOUNDS statement.
// The store and CONVERT both write them through this.
void modstore_statementrecords(const StoredStatements& s, bool fit, std::vector<DescRecord>* out);

struct StoredFit {
  std::string method;  // the final estimation method, as the tables name it
  std::vector<StoredParm> parms;
  std::vector<StoredEq> eqs;
  std::vector<std::string> residualNames;
  std::vector<double> eqDf;
  std::vector<std::string> equations;  // the equations of the S matrix
  int32_t nobs = 0;
  // Packed lower triangles by rows.
  std::vector<double> covb;
  int32_t sDim = 0;
  std::vector<double> s;  // empty: the identity of sDim equations
  // Observation rows (RESID, ACTUAL, PRED, ID).
  std::vector<CompanionRow> obsRows;
  // How the iterations of the final method ended: 0 converged, else the
  // optimiser's status of the fit that stopped without converging (1 to
  // 5); kept as "ConvergeStatus" (XML form) or "convstat" (catalog form)
  // only when not 0.
  int32_t convergeStatus = 0;
};

// The number of principal components a stored fit keeps: DIM= of OUTCAT=,
// 0 meaning all `endogenous` variables; a request above them is cut to
// them with a WARNING. The settled number stays the step's.
int32_t modstore_components(RunContext* run, int32_t endogenous);

// Whether a stored fit says it used an S matrix given to it ("UseSMatrix",
// "usesmat"): an SDATA= data set is open, or the FIT gave no interval.
bool modstore_usesmatrix(const RunContext* run);

// The words of a stored convergence status (0 to 5).
const char* modstore_convergetext(int32_t status);

// The records of the model of the run into *out; fit null gives a
// specification. The compiled program's own records, which the host
// writes, come first. 0, or the host's status when it could not write them.
int32_t modstore_document(RunContext* run, const StoredFit* fit, const std::string& label, const std::string& group,
                          std::vector<DescRecord>* out);

// The companion rows of a fitted model: COVS (the S matrix, or the identity
// without one), COVB, then its observation rows.
std::vector<CompanionRow> modstore_companion(const StoredFit& fit);

// Checks a store name (modstore_target); a name that is refused is an
// ERROR that stops the step. True when it can be used.
bool modstore_namecheck(RunContext* run, const char* storeName, const char* modelName, StoreTarget* target);

// Writes the model's records and, for a fit, its companion rows to target
// as one store: 0 when written (the run's model counts as saved and the
// notes say where), else nonzero with *why (2: nothing replaced, the step
// logged an ERROR; kStoreLoadRefused: a load would refuse the model, nothing
// written).
int32_t modstore_writedocument(RunContext* run, const StoreTarget& target, const std::string& label,
                               const std::string& group, const StoredFit* fit, std::string* why);
