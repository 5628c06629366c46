// The pass context of a FIT: what the observation loop reads, taken from
// FitState before each pass.
#include "host/program.h"
#include "tarvelix/estimate/estimate.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/estimate/report/missing.h"
#include "tarvelix/obsloop/obssummary.h"
#include "tarvelix/frame/runctx.h"

namespace {

// The summary of an observation whose program had errors: which pass,
// iteration and observation, and its weight.
void reportFitErrors(RunContext* run) {
  FitState* f = run->ps->mode == RunMode::Fit ? run->fit : nullptr;
  if (!f) return;
  ObsSumFit o;
  const PassLetter l = modpass_letter(run);
  o.mode = l == PassLetter::Objective ? 2 : l == PassLetter::Cross ? 1 : 0;
  o.iteration = f->head.iteration;
  o.subIteration = f->nSubIter;
  o.obs = run->ds->pass.obsNumber;
  o.weight = run->ps->spec.weight * (f->weightValue ? *f->weightValue : 1.0);
  obssum_fitrpt(run, o);
}

// The residual and derivative cells of the estimated equations: with
// replicates they take their means over the draws.
void drawCells(const FitState* f, PassContext::Replicates& d) {
  const FitProblem& P = f->prob[kProbMain];
  for (int32_t e = 0; P.eqs && e < P.eqSyms.count; ++e) {
    const EqRecord& q = P.eqs[e];
    d.resid.push_back(q.residValue ? (int32_t)d.cells.size() : -1);
    if (q.residValue) d.cells.push_back(q.residValue);
    for (int32_t t = 0; t < q.nDerivs; ++t)
      if (q.derivs[t].derivValue) d.cells.push_back(q.derivs[t].derivValue);
  }
}

}  // namespace

PassContext zeltobs_fitcontext(RunContext* run) {
  PassContext ctx = modpass_basecontext(run);
  ctx.collectMissing = modmiss_collect;
  FitState* f = run->fit;
  if (!f) return ctx;
  ctx.sumWeights = &f->sumWeights;
  if (FitProblem* cur = f->current; cur && f->eqNobs) {
    ctx.pairwise.neq = cur->eqSyms.count;
    ctx.pairwise.lost = f->eqNobs;
    ctx.pairwise.lostWeight = f->eqWsum;
  }
  ctx.derivativesInObjective = f->nDerivInst > 0 || f->derivInObjPass;
  ctx.dert = f->dert;
  ctx.subIteration = &f->nSubIter;
  ctx.clearSums = zeltobs_passclear;
  ctx.reportErrors = reportFitErrors;
  if (run->ps->mode != RunMode::Solve && f->replCount > 0 && run->opts && run->opts->nDrawGiven) {
    PassContext::Replicates& d = ctx.draws;
    d.count = f->replCount;
    d.warmUp = run->opts->nPreObs;
    d.states = f->replStates;
    d.residCov = f->replWantCov ? f->replEqMat : nullptr;
    drawCells(f, d);
  }
  return ctx;
}

void modpass_run(RunContext* run, PassLetter letter, PassCallback callback) {
  modpass_runwith(run, zeltobs_fitcontext(run), letter, callback);
}

void initpass(RunContext* run) { modpass_begin(run, zeltobs_fitcontext(run)); }

int zeltobs_misspass(RunContext* run) {
  // The finished method's accumulators stay as they are: the report only
  // needs the program's values at each observation, which the pass hands
  // to the collection before any callback.
  modpass_run(run, PassLetter::Statistics, nullptr);
  return run->ps->stop ? 1 : 0;
}

void dertfailnote(RunContext* run) { modpass_dertnote(run->fit ? run->fit->dert : nullptr); }
