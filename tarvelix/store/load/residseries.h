// The residual series of loaded models: rebuilt by the load as work data
// sets WORK._<MODEL>, and moved back into the companion rows when the step
// stores the model again.
//
// The load checks the stored rows of every model stored with observations
// (residrebuild.h) before it changes anything of the run, so a series that
// cannot be rebuilt fails the load as a whole, and rebuilds them once the
// programs are loaded. Each rebuilt series is kept
// in the run (ProcState::loadedResid) with the names it holds.
//
// A FIT that stores a model in a step that loaded one takes the loaded
// model's series (its ID variables and the residuals of the fitted
// equations, _Index_ the row number) in place of the ID and RESID rows of
// its own, when the loaded series holds every fitted equation and as many
// observations as the fit: the model stored again keeps the residual
// series it was loaded with, and the log says so. Otherwise the fit's own
// rows are stored.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tarvelix/store/xml/descsets.h"
#include "tarvelix/store/load/residrebuild.h"
#include "tarvelix/store/modstore.h"

struct RunContext;
struct SubmitContext;
struct LoadedDoc;

// One rebuilt series, in the run pool.
struct LoadedResidual {
  LoadedResidual* next;
  char model[33];       // the model's name
  char residName[48];   // WORK._<MODEL>
  int32_t idCount;      // names[0 .. idCount-1]: the ID variables
  int32_t eqCount;      // then eqCount residual (equation) names
  char** names;
};

// The names the rebuild of a loaded model uses: the ID variables of its
// IdVars list, and as equations the names of its Residuals list (the names
// its RESID rows carry), else of its Equations list, else of its
// Endogenous list.
ResidExtractRequest modstore_residrequest(const StoreTarget& target, const LoadedDoc& doc);

// Whether the series of one loaded model can be rebuilt, nothing
// submitted: 0 yes or nothing to rebuild; 1 no, *why says why. The load
// checks every model this way before the run changes.
int32_t modstore_checkresiduals(const StoreTarget& target, const LoadedDoc& doc, std::string* why);

// Rebuilds the residual series of one loaded model when it was stored with
// observations. 0 when rebuilt (*out a new record, not yet linked) or when
// there is nothing to rebuild (*out null; a model name too long for the
// work data set is a WARNING); nonzero when not rebuilt: *why says why
// (empty when the submission already put its ERROR in the log).
int32_t modstore_loadresiduals(RunContext* run, const StoreTarget& target, const LoadedDoc& doc,
                               SubmitContext* submission, LoadedResidual** out, std::string* why);

