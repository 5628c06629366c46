// The residual data of a loaded model, rebuilt from its companion rows.
//
// A fitted model stored with its observations keeps, in the companion data
// set, one row per value: _Type_ RESID for a residual of an equation and ID
// for a value of an ID variable, _Index_ the observation number of the fit
// (0, 1, 2, ...) and _VarId_ the variable. The rebuild turns them back into
// one observation per stored observation number, in ascending order, with
// the ID variables first and then one variable per equation: the rows of
// the fit's OUT= RESIDUAL output. Values are placed by their _Index_, never
// by counting rows, so a missing row leaves a missing value in its own
// observation and shifts nothing; a value the companion lacks is missing.
//
// The rebuild runs as a generated step of the host (tarvelix/frame/
// modsubmit.h). Every name that goes into that code (library, members,
// model, ID variables, equations) is checked as a host name first and
// quoted; the key and the kinds of rows travel as settings the step reads.
// A name that is not a host name is refused with an ERROR before anything
// is submitted.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tarvelix/store/xml/descsets.h"

struct RunContext;
struct SubmitContext;

struct ResidExtractRequest {
  StoreTarget store;                   // the description data set and the model
  std::vector<std::string> idVars;     // the model's ID variables, in order
  std::vector<std::string> equations;  // its equation (residual) names, in order
};

// Writes WORK._<MODEL> from the model's companion rows and, on success,
// puts that name into *residName and into the name of the run's residual
// data-set holder (when the run has one and the step names no RESIDDATA=). `submission` is the load's open
// submission context, or null to open (and close) one here. 0 on success;
// nonzero after an ERROR in the log (a refused name, a failed submission).
// With refusal given, a refusal of the stored names or rows is put there
// instead of the log (the caller reports it); a failed submission is
// always the submission's own ERROR.
int32_t modstore_residextract(RunContext* run, const ResidExtractRequest& request, SubmitContext* submission,
                              std::string* residName, std::string* refusal = nullptr);

// The checks of modstore_residextract alone (names, the companion and its
// rows), with nothing submitted: 0 when the rebuild can run; otherwise 1
// and the refusal in *refusal (or an ERROR in the log when null).
int32_t modstore_residcheck(const ResidExtractRequest& request, std::string* refusal);

// The other way, for a loaded model stored again: reads the rebuilt data
// set residName (row i is observation i) and gives its values as companion
// rows, per observation the ID variables (type ID) and then the equations
// (type RESID), _Index_ the row number. 0 read; nonzero after an ERROR (a
// name that is not a host name, a variable missing or not numeric).
int32_t modstore_residrows(const std::string& residName, const std::vector<std::string>& idVars,
                           const std::vector<std::string>& equations, std::vector<CompanionRow>* rows);
