// The embedded fitting interface (slots 30-34, 37) and what it keeps of a
// FIT: the results tree's content.
//
// Results of a FIT, as the result tables print them:
//   idvars   the ID variables;
//   fiteqs   the fitted equations;
//   rese     per equation DF, DFE, SSE, MSE, RMSE, RSQUARE, ARSQUARE (and
//            Durbin when DW was asked for); an equation whose residual is
//            not predicted less actual has a second entry under the name of
//            its second row;
//   parm     the parameters of the estimates;
//   smatrix  the packed cross-equation matrix of order sOrder (empty, order
//            0, when the fit has none);
//   parmcov  the packed covariance of the estimates (p(p+1)/2 values).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/program.h"

struct RunContext;
struct CompilerInstance;
struct HostList;
struct HostListSpace;
struct StoredFit;

struct EmbedEqStats {
  std::string name, label;
  double df = 0, dfe = 0, sse = 0, mse = 0, rmse = 0, rsquare = 0, arsquare = 0, durbin = 0;
  bool hasDurbin = false;
};

struct EmbedFitResults {
  bool fitted = false;
  std::vector<std::string> idvars, fiteqs, parm;
  std::vector<EmbedEqStats> rese;
  int32_t sOrder = 0;
  std::vector<double> smatrix;
  std::vector<double> parmcov;
};

// The results of a finished FIT; SSE, MSE and RMSE below the smaller of
// 1e-14 and `singular` (SINGULAR= as given) are written as 0.
EmbedFitResults modembed_results(const StoredFit& fit, const SymbolList& ids, double singular);
// Parameters of the submission: value records made, a start value that is
// missing or not finite becomes 0.001.
void modembed_initparms(RunContext* run);
// One equation's statistics read back from a results list.
struct EmbedEqRecord {
  EmbedEqRecord* next;
  SymbolRecord* equation;
  double df, dfe, sse, mse, rmse, rsquare, arsquare, durbin;  // missing when absent
};
// What the reader rebuilds: the residual symbols named by "RESID", each
// with a value record, and the records of the equations of "RESE" in
// their order.
struct EmbedStatsRead {
  SymbolList residuals;
  EmbedEqRecord* first;
};
// Reads the per-equation statistics of a results list (as a FIT through
// the interface writes them, with a "RESID" list of residual names beside
// them) into *target; the records come from the run pool. A list that is
// absent reads as empty; every other list failure is said as (293, code)
// and the reading goes on. 0, or the code of the last failure.
int32_t modembed_readstats(HostList* results, RunContext* run, HostListSpace* space, EmbedStatsRead* target);
// The results of the instance's last successful FIT; null when it has none.
const EmbedFitResults* modembed_lastresults(const CompilerInstance* ci);

// The operations of the embedded interface's slots.
int32_t modembed_create(CompilerInstance* ci);
int32_t modembed_reset(CompilerInstance* ci);
void modembed_close(CompilerInstance* ci);
int32_t modembed_run(int32_t listId, void* listSpace, CompilerInstance* ci, void* diag, int32_t flags);
int32_t modembed_init(RunContext* run, CompilerInstance* ci);
int32_t modembed_fitstats(CompilerInstance* ci, void* listSpace, void* list);
