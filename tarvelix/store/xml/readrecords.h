// Reading a stored model back: the rows of its description data set and
// of its companion data set become a LoadedDoc, checked through before
// anything of the run is touched.
//
// A stored model is outside input. The reader refuses the whole model, with
// the Type and Sequence of the record at fault, on: rows whose Sequence
// does not rise by one from 0, continued rows out of order, a record
// written through the host's text transform (Encoded set; no writer of
// this system encodes), an XML fragment the document parser refuses, a
// child of the wrong kind, a count that is negative, larger than the names
// given or than a bound, a name that is not a host name, a text longer
// than its field, and companion rows whose _Index_ is outside 0..n-1, not
// whole, or repeated.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tarvelix/store/xml/descsets.h"
#include "tarvelix/store/storedstatements.h"

// Bounds of what one stored model may hold.
inline constexpr int32_t kLoadMaxNames = 100000;      // names of one list
inline constexpr int32_t kLoadMaxDistName = 259;      // an error model's distribution name
inline constexpr int32_t kLoadMaxVarDef = 8;          // VARDEF= text
inline constexpr int32_t kLoadMaxMatrix = 10000000;   // values of one stored matrix
inline constexpr size_t kLoadMaxRecordBytes = 16u << 20;

struct LoadedDecl {
  char kind;         // e x p c i v d l, as the program store writes it
  std::string name;  // upper case host name
  bool hasValue = false;
  double value = 0;
  std::string label;
};

struct LoadedParm {
  std::string name;
  double value, std, t, prob;
  int32_t n = 0;
  bool hasEstimate = false;
  std::string where;  // the record or list it came from, as a refusal names it
};

struct LoadedList {
  std::string subtype;
  std::vector<std::string> names;
  std::string where;  // the record or list it came from ("" : the list of its subtype)
};

// Records of a Type no store writes that one model may hold: past this
// many the description is refused as damaged. Below it they are counted,
// said and dropped as they are read, never kept.
inline constexpr int64_t kLoadMaxUnknownRows = 10000;

// The options a model was fitted under (the FitOptions record), as read:
// the elements of its option lists by "List.Element", kept only when they
// are of a known name and of their kind and range.
struct LoadedFitOptions {
  bool present = false;
  int32_t principalComps = -1;
  bool useSMatrix = false;
  std::map<std::string, double> numbers;      // numbers and whole numbers
  std::set<std::string> flags;                // flags that are set
  std::map<std::string, std::string> texts;   // "MinOptions.Hessian", "EstimationOptions.VarDef"
  std::vector<int32_t> chowPoints, pchowPoints;
  std::map<std::string, std::string> dataSets;  // DataOptions: option -> data set name
};

// The checks of the stored fit options, one for both stored forms: each
// takes one value under its "List.Element" key (as in LoadedFitOptions),
// keeps it in *f when it is of its kind and range, and passes over a key
// it does not know and a missing value. "" when taken or passed over;
// otherwise why the model is refused (naming the value as `shown`).
// Flags, numbers and whole numbers, each number within the range of its
// row (the range the FIT statement takes). `storedOffset` is what the
// form added to the value it keeps (the refusal says the value as kept).
std::string modstore_fitnumber(const std::string& key, const std::string& shown, double v, LoadedFitOptions* f,
                               double storedOffset = 0);
// One-letter options ("MinOptions.Hessian", "MinOptions.Method"); "" is absent.
std::string modstore_fitletter(const std::string& key, const std::string& letter, LoadedFitOptions* f);
// VARDEF= ("" is absent).
std::string modstore_fitvardef(const std::string& vardef, LoadedFitOptions* f);
// One CHOW= break point.
std::string modstore_fitchowpoint(double point, LoadedFitOptions* f);
// One PCHOW= break point.
std::string modstore_fitpchowpoint(double point, LoadedFitOptions* f);
// The data set of a data-set option ("Data", "Out", ...; "" is none).
std::string modstore_fitdataset(const std::string& option, const std::string& name, LoadedFitOptions* f);

// An operand of an error model: a name, or a number (a constant).
struct LoadedOperand {
  std::string name;  // empty for a number
  double value = 0;
};

struct LoadedErrorModel {
  int32_t distribution = 0;
  std::string distName;
  std::vector<std::string> equations, parameters;
  std::vector<LoadedOperand> operands, cdfOperands, lambda;
  int32_t cdfDistribution = -1;  // -1: no CDF= given
  int32_t tails = 0;
  double tailDf = 0, percent = 10;
  bool discrete = false, symmetricTails = false;
};

// Why a stored error model cannot be taken (a count, a code or a range
// out of what the ERRORMODEL statement accepts, an operand that is not a
// name or a finite number), or "" when it can. Both storage forms' readers
// check what they read with it.
std::string modstore_checkerrormodel(const LoadedErrorModel& em);

struct LoadedDoc {
  std::string kind;                 // Model or Spec
  std::string label;
  int32_t maxLag = 0;
  std::vector<LoadedDecl> decls;
  std::string source;               // the model section's statements
  std::vector<std::string> otherSections;  // program sections the load does not know
  LoadedStatements statements;      // RESTRICT, BOUNDS, TEST, ESTIMATE
  std::vector<LoadedParm> parms;
  std::vector<LoadedList> lists;
  // The equations' own instrument lists (INSTRUMENTS (eq, ...)), in the
  // order written: the equation's name and its instruments.
  std::vector<std::pair<std::string, std::vector<std::string>>> eqInstruments;
  std::vector<double> eqDf;         // per fitted equation (the Equations list)
  double eqDfSequence = 0;          // the Sequence of its record
  std::string interval;
  int32_t nobs = -1;
  int64_t residObs = 0;             // observations with RESID rows in the companion
  int32_t covbData = 0, smatData = 0;
  std::string finalMethod;
  int32_t convergeStatus = 0;       // 0 converged (or not said), else how the fit stopped
  // What the fit was stored with that a load does not apply: the WEIGHT
  // and RANGE variables (the XML form's Weight and Range records) and the
  // COVB, CORRB and OUTCOV options of its ESTIMATE statements.
  std::string weightVar, rangeVar;
  bool estimateOptions = false;
  LoadedFitOptions fitOptions;
  std::vector<LoadedErrorModel> errorModels;
  // The MOMENT statements, in the order written, as stored
  // (modgen_momenttext; each read checks with modgen_momentparse).
  std::vector<std::string> moments;
  // The catalog form: the data set of the fit's observations as the entry
  // records it (LIB.MEMBER; "" when the store did not record one).
  std::string obsData;
  std::vector<double> covb, s;      // packed lower triangles
  const LoadedList* list(const std::string& subtype) const {
    for (const LoadedList& l : lists)
      if (l.subtype == subtype) return &l;
    return nullptr;
  }
};

// Why a model read whole does not hang together, or "": a parameter
// named twice or named as an endogenous variable, a name repeated in a
// list of what the model defines (its endogenous variables, equations,
// parameters, fitted equations, residuals), a negative variance on the diagonal of the S matrix or of the
// parameter covariance, or a number that is neither finite nor missing
// among the estimates and matrices. Both storage forms' readers check
// with it; the refusal names the record or list at fault.
std::string modstore_checkdoc(const LoadedDoc& doc);

// Why the model's degrees of freedom do not fit it, or "": one value per
// equation of its Equations list (per endogenous variable when it has no
// such list). Both storage forms' readers check with it.
std::string modstore_checkeqdf(const LoadedDoc& doc);

// Reads the rows of one model (and its companion rows, or null) into
// *out. "" when the model was read; otherwise why it was refused, naming
// the record's Type and Sequence where a record is at fault.
// With description set, the rows are a whole model description: the
// records every store writes must be there (a description cut short lacks
// them); without it (the program records of a catalog entry) they are not
// asked for.
std::string modstore_readdoc(const std::vector<DescRow>& rows, const std::vector<CompanionRow>* companion,
                             LoadedDoc* out, bool description = true);

// The load's own checks over a model a store is about to commit (its rows
// as the reader will read them back, and its companion rows or null):
// modstore_readdoc with every check of a description, then the statement
// text a load hands the host (modstore_statementtext). "" when a load
// would take the model, else why not, naming the record at fault. Both
// forms' stores run it (the catalog form over the program records and
// the list it rebuilds) before the renames that commit, so that nothing
// is stored that no load accepts.
std::string modstore_loadcheck(const std::vector<DescRow>& rows, const std::vector<CompanionRow>* companion);
// What the load checks of a model its reader took: the statement text
// it hands the host. "" or why the load would refuse it. While a
// StoreCheckScope lives, it also reads the model's program and its
// RESTRICT, TEST and ESTIMATE statements back with the host's reader (the
// reader the load uses) and compares them with what the step ran: the
// program statement by statement, the statements' terms kind by kind. A
// model that reads back as anything else is refused.
// `statements` false: a program stored alone (the catalog form's MODEL
// entry), which keeps none of the step's statements.
std::string modstore_loadcheckdoc(const LoadedDoc& doc, bool statements = true);

struct RunContext;
// The step whose program and statements the store checks compare a
// staged model with, for as long as the scope lives (one thread's).
class StoreCheckScope {
 public:
  explicit StoreCheckScope(RunContext* run);
  ~StoreCheckScope();
  StoreCheckScope(const StoreCheckScope&) = delete;
  StoreCheckScope& operator=(const StoreCheckScope&) = delete;

 private:
  RunContext* before_;
};

// The rows of a matrix of n values of one type from the companion rows:
// every index must be whole and within 0..n-1 and each must come once, and
// all n must be there. "" when read, otherwise why not.
std::string modstore_readmdata(const std::vector<CompanionRow>& rows, const std::string& type, int64_t n,
                               std::vector<double>* out);

// The declarations and the model section as program text for the host's
// program load: declarations first, then the statements.
std::string modstore_programtext(const LoadedDoc& doc);
