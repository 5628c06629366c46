// The per-observation printout of SOLVE (the observation summary, the
// solution values and the residuals) and the notes at the end of an
// observation pass that had execution errors.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "host/program.h"
#include "tarvelix/obsloop/notes.h"
#include "tarvelix/obsloop/obssummary.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/solve/solve.h"
#include "tarvelix/solve/solvestate.h"
#include "tarvelix/solve/stats.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;

constexpr double kResidualLimit = 8.988465674311578e307;

// One SOLVE observation for the observation summary. mode 0 shows the
// observation alone, 1 also its convergence with the iterations, 2 the
// iteration in place of the count.
struct ObsSumSolve {
  int32_t mode = 0;
  int32_t obs = 0, iteration = 0;
  int32_t replicate = -1;      // shown when 0 or more (replications requested)
  int32_t step = 0;            // step within the horizon, shown from 1 on
  int32_t missing = 0;         // equations whose value is missing, shown when nonzero
  double criterion = 0;        // convergence measure
  std::string worstName;       // the variable with the largest error, empty when none
  double worstValue = 0;
};

HostString* label(int n) { return qzStringFromMsg(kDomain, n); }

// The observation's number, as the solver's messages give it: the one the
// solve set, else the pass's (_OBS_).
int32_t obsNumberOf(const RunContext* run) {
  const SolveState* s = run->solve;
  return s && s->obsNumber != 0 ? s->obsNumber : (int32_t)run->ps->spec.obs;
}

// The factoid "ObsSummary" of a SOLVE observation: its number, iteration,
// replicate and step, the RANGE value, the first four ID variables, and
// with mode 1 or 2 the convergence of its solution.
void obsSummary(RunContext* run, const ObsSumSolve& o) {
  void* f = obssum_open(run);
  if (!f) return;
  bool ok = obssum_intfact(run, f, 1, label(msg235::kObsSummaryObservationLabel), o.obs);
  if (ok && o.mode > 1) ok = obssum_intfact(run, f, 2, label(msg235::kObsSummaryIterationLabel), o.iteration);
  if (ok && o.replicate >= 0) ok = obssum_intfact(run, f, 3, label(msg235::kObsSummaryReplicateLabel), o.replicate);
  if (ok && o.step >= 1) ok = obssum_intfact(run, f, 4, label(msg235::kObsSummaryStepLabel), o.step, 2);
  if (ok) ok = obssum_idfacts(run, f);
  if (ok && o.mode >= 1) {
    if (o.missing != 0) ok = obssum_intfact(run, f, 2, label(msg235::kObsSummaryMissingLabel), o.missing);
    if (ok && o.mode == 1) ok = obssum_intfact(run, f, 2, label(msg235::kObsSummaryIterationsLabel), o.iteration);
    // A measure that is not a number or is huge shows as missing, with no
    // worst variable.
    const bool usable = std::isfinite(o.criterion) && o.criterion < 1.3407807929942596e154;
    if (ok) ok = obssum_numfact(run, f, 3, label(msg235::kObsSummaryConvergenceLabel), usable ? o.criterion : kMissing, "BEST9.");
    if (ok && usable && !o.worstName.empty())
      ok = obssum_numfact(run, f, 4, qzStringFromC(o.worstName.c_str()), o.worstValue, "BEST9.");
  }
  if (ok) obssum_close(f);
}

void note(RunContext* run, HostString* text) {
  ObjAttr a[] = {ObjAttr::Str(kOaText, text)};
  objsend(run->ps->outputManager, nullptr, kMsgNote, 1, a);
}

const char* nameOf(const SolveState* s, int32_t i) {
  if (s->varNames && s->varNames[i]) return s->varNames[i];
  if (s->solveVars.items && i < s->solveVars.count && s->solveVars.items[i]) return s->solveVars.items[i]->name;
  return "";
}

// A 1 by n vector over the solve variables.
void vector(RunContext* run, const std::vector<double>& values, int label, const char* name) {
  const SolveState* s = run->solve;
  const int32_t n = (int32_t)values.size();
  std::vector<const char*> texts((size_t)n);
  for (int32_t i = 0; i < n; ++i) texts[(size_t)i] = nameOf(s, i);
  std::vector<HostString*> slots((size_t)n, nullptr);
  wyrvector(run->ps->outputManager, qzStringFromC("kym.model.vec"), slots.data(), values.data(), n, texts.data(), 12,
            99, qzStringFromMsg(kDomain, label), qzStringFromC(name));
}

ObsSumSolve solveobs_summary(const RunContext* run, int32_t mode) {
  const SolveState* s = run->solve;
  ObsSumSolve o;
  o.mode = mode;
  o.obs = obsNumberOf(run);
  o.iteration = s->iteration;
  o.replicate = run->sopts && run->sopts->random > 0 ? s->replicate : -1;
  if (run->sopts && run->sopts->nAhead > 0 && run->ds)
    o.step = run->ds->pass.rowsRead - run->ds->pass.startupRows;
  o.missing = s->missingResiduals;
  o.criterion = s->criterion < 0 ? kMissing : s->criterion;
  if (s->worstEquation >= 0 && s->worstEquation < s->n) {
    o.worstName = nameOf(s, s->worstEquation);
    o.worstValue = s->varValue && s->varValue[s->worstEquation] ? *s->varValue[s->worstEquation] : kMissing;
  }
  return o;
}

}  // namespace

void modout_solvecrpt(RunContext* run) {
  ProcState* ps = run->ps;
  SolveState* s = run->solve;
  if (!s || !ps->outputManager || ps->print.noPrint) return;
  obsSummary(run, solveobs_summary(run, 1));
  if (ps->stop) return;
  const int32_t n = s->n;
  std::vector<double> values((size_t)std::max(n, 0), kMissing);
  bool any = false;
  for (int32_t i = 0; i < n; ++i) {
    if (s->varValue && s->varValue[i]) values[(size_t)i] = *s->varValue[i];
    any = any || std::isfinite(values[(size_t)i]);
  }
  if (any) vector(run, values, msg235::kSolutionValuesLabel, "SolutionValues");
  else note(run, qzStringFromMsgFmt(kDomain, msg235::kNoSolutionValuesObservation, {MsgArg::I(obsNumberOf(run))}));
  // The residuals of the variables with actual values; the solver's own
  // residual vector is left as it is.
  std::vector<int32_t> compare((size_t)std::max(n, 1));
  const int32_t nc = solvestats_compare(s, compare.data());
  if (nc == 0) return;
  std::vector<double> resid((size_t)std::max(n, 0), kMissing);
  bool formed = false;
  for (int32_t k = 0; k < nc; ++k) {
    const int32_t i = compare[(size_t)k];
    const double a = s->dataValue ? s->dataValue[i] : kMissing;
    const double p = values[(size_t)i];
    if (magcheck(a, kResidualLimit, nullptr) != 0 || magcheck(p, kResidualLimit, nullptr) != 0) continue;
    resid[(size_t)i] = a - p;
    formed = true;
  }
  if (formed) vector(run, resid, msg235::kResidualValuesLabel, "ResidualValues");
  else note(run, qzStringFromMsgFmt(kDomain, msg235::kNoResidualValuesObservation, {MsgArg::I(obsNumberOf(run))}));
}

void modout_obsnotes(RunContext* run) {
  ProcState* ps = run->ps;
  if (!ps || !run->ds || !passnote_errorsdue(run)) return;
  if (ps->mode == RunMode::Solve && run->solve) {
    obsSummary(run, solveobs_summary(run, 1));
  } else {
    const PassState& p = run->ds->pass;
    ObsSumFit o;
    o.mode = ps->passLetter == PassLetter::Objective ? 2 : ps->passLetter == PassLetter::Cross ? 1 : 0;
    o.obs = p.obsCounter;
    o.iteration = run->fit ? fitHead(run->fit)->iteration : 0;
    o.weight = ps->spec.weight;
    obssum_fitrpt(run, o);
  }
  if (!passnote_elsewhere()) qzExecErrorDump(0, run->program);
  if (!ps->outputManager || ps->print.noPrint) return;
  passnote_errorlimit(run);
}
