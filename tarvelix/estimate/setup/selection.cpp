// Parameter and equation selection of the FIT setup: the equations the
// task names or the program defines (zeltset_addeq), the estimated
// parameters (zeltset_selparms, zeltset_markparm) and the START= counts.
#include <cstring>
#include <vector>

#include "tarvelix/estimate/setup/steps.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/options.h"
#include "msg_codes.h"

using namespace zeltset;

// Settles what a FIT estimates, with the main problem's lists as the shared result. zeltset_addeq
// turns each equation name into its residual symbol and appends both to nameSyms and eqSyms.
// zeltset_selparms then builds the parameter list by testing which parameters those equations
// depend on, so the equations must be added first. The kSymDEstimated bit ties the steps together:
// it marks chosen parameters and added equations alike, and keeps either from being taken twice.
// zeltset_markparm returns 1 just for a newly set mark, so callers can sum its results into a list
// size.
int zeltset_markparm(RunContext* run, SymbolRecord* q) {
  if (q->kind != 'v') {
    error(run, msg235::kParameterNotProgramVariable, {MsgArg::N(q->name, q->nameLen)});
    return 0;
  }
  if (q->type != 'n') {
    error(run, msg235::kParameterNotNumeric, {MsgArg::N(q->name, q->nameLen)});
    return 0;
  }
  if (symFlagD(q) & kSymDEstimated) return 0;
  if (symFlagA(q) & kSymAAssigned) {
    warning(run, msg235::kAssignedParameterNotEstimated, {MsgArg::N(q->name, q->nameLen)});
    return 0;
  }
  symFlagD(q) |= kSymDEstimated;
  return 1;
}

namespace zeltset {
namespace {

// The parameters the task lists: each must be a numeric variable that an
// equation (or the likelihood) uses and that no statement assigns. False
// when the list cannot be made.
bool listedParameters(RunContext* run) {
  FitState* f = run->fit;
  FitProblem& M = f->prob[kProbMain];
  const StmtOptions* o = run->opts;
  // The task's list length is an upper bound, since refused and repeated names are skipped below.
  if (!listInit(run, &M.parms, o->parmList.count)) return false;
  for (int32_t i = 0; i < o->parmList.count; ++i) {
    SymbolRecord* q = o->parmList.items[i];
    const MsgArg n = MsgArg::N(q->name, q->nameLen);
    if (q->kind != 'v') { error(run, msg235::kParameterNotProgramVariable, {n}); continue; }
    if (q->type != 'n') { error(run, msg235::kParameterNotNumeric, {n}); continue; }
    // A name listed twice was marked the first time, so the repeat is passed over without a
    // message.
    if (symFlagD(q) & kSymDEstimated) continue;
    if (symFlagA(q) & kSymAAssigned) { warning(run, msg235::kAssignedParameterNotEstimated, {n}); continue; }
    // With a likelihood, a listed parameter counts as used without any dependency test.
    bool used = f->likeFlag != 0;
    for (int32_t e = 0; !used && e < M.eqSyms.count; ++e) used = dependsOn(run, M.eqSyms.items[e], q);
    for (int32_t e = 0; !used && e < f->varEqs.count; ++e) used = dependsOn(run, f->varEqs.items[e], q);
    if (!used) { error(run, msg235::kParameterDoesNotOccurEquationEstimate, {n}); continue; }
    symFlagD(q) |= kSymDEstimated;
    qzSymListAdd(&M.parms, q, run->program);
  }
  return true;
}

// The declared parameters that the equations, the variance equations or
// the likelihood use, in their declared order. False when the set-up
// stops or none is used.
bool referencedParameters(RunContext* run) {
  FitState* f = run->fit;
  FitProblem& M = f->prob[kProbMain];
  ProgramHandle* prog = run->program;
  const SymbolList& parm = run->ps->modelLists[kModelParms];
  int32_t n = 0;
  // This pass only marks and counts. A parameter found in three equations adds 1 to n, because the
  // later calls find it marked and return 0.
  for (int32_t e = 0; e < M.eqSyms.count; ++e)
    for (int32_t j = 0; j < parm.count; ++j)
      if (dependsOn(run, M.eqSyms.items[e], parm.items[j])) n += zeltset_markparm(run, parm.items[j]);
  for (int32_t e = 0; e < f->varEqs.count; ++e)
    for (int32_t j = 0; j < parm.count; ++j)
      if (dependsOn(run, f->varEqs.items[e], parm.items[j])) n += zeltset_markparm(run, parm.items[j]);
  if (f->likeFlag) {
    if (f->tDistFlag) {
      // A degrees-of-freedom symbol of kind 'l' is a constant, so there is nothing to estimate.
      if (f->dfSym && f->dfSym->kind != 'l') n += zeltset_markparm(run, f->dfSym);
    } else {
      // The likelihood variable (the host compares names without case).
      SymbolList like{};
      if (listInit(run, &like, 2)) {
        qzSymListByPrefix(&like, "like", prog);
        for (int32_t k = 0; k < like.count; ++k)
          for (int32_t j = 0; j < parm.count; ++j)
            if (dependsOn(run, like.items[k], parm.items[j])) n += zeltset_markparm(run, parm.items[j]);
        qzSymListFree(&like);
      }
    }
  }
  // Returning before listInit leaves the parameter list untouched, and zeltset_selparms then skips
  // its remaining steps.
  if (run->ps->stop || n == 0) return false;
  if (!listInit(run, &M.parms, n)) return false;
  // Filling the list in a second pass gives the declared order, whichever equation marked a
  // parameter first: declared a, b and found as b, a still gives a, b.
  for (int32_t j = 0; j < parm.count; ++j)
    if (symFlagD(parm.items[j]) & kSymDEstimated) qzSymListAdd(&M.parms, parm.items[j], prog);
  return true;
}

// EXCLUDE= and FIT's DROP= take parameters out of the estimation: the
// equations compute with their values (held).
void excludedParameters(RunContext* run) {
  FitProblem& M = run->fit->prob[kProbMain];
  const StmtOptions* o = run->opts;
  std::vector<SymbolRecord*> out(o->excludeList.items, o->excludeList.items + o->excludeList.count);
  out.insert(out.end(), o->dropList.items, o->dropList.items + o->dropList.count);
  for (SymbolRecord* q : out) {
    if (q->cls != kSymParameter) {
      qzMsgPut(kDomain, msg235::kExcludedListNotParameterIgnored, {MsgArg::N(q->name, q->nameLen)});
      continue;
    }
    // k advances only when nothing is removed, because a removal brings the next entry to position
    // k.
    for (int32_t k = 0; k < M.parms.count;)
      if (M.parms.items[k] == q) listRemoveAt(&M.parms, k);
      else ++k;
    // The mark must go along with the list entry, since other code tests the bit to tell whether a
    // symbol is estimated.
    symFlagD(q) &= (uint8_t)~kSymDEstimated;
  }
}

// Parameters of variance models alone come last.
void varianceParametersLast(RunContext* run) {
  FitProblem& M = run->fit->prob[kProbMain];
  int32_t w = 0;
  SymbolRecord* tail[1024];
  int32_t nt = 0;
  // Compacts in place: w never passes k, so no entry is overwritten before it is read.
  for (int32_t k = 0; k < M.parms.count; ++k) {
    bool main = false;
    for (int32_t e = 0; !main && e < M.eqSyms.count; ++e) main = dependsOn(run, M.eqSyms.items[e], M.parms.items[k]);
    if (main || nt == 1024) M.parms.items[w++] = M.parms.items[k];
    else tail[nt++] = M.parms.items[k];
  }
  // With a, h, b where only h is absent from the main equations, a and b take places 0 and 1 and h
  // follows at 2.
  for (int32_t k = 0; k < nt; ++k) M.parms.items[w++] = tail[k];
}

// INITIAL= pairs: a parameter given a parameter or a constant is settled
// here; a pair whose second item is neither stays and is reported.
void settleInitialPairs(RunContext* run) {
  SymbolList& pairs = run->opts->initList;
  // Items are read in twos, so an odd item at the end is left alone.
  for (int32_t i = 0; i + 1 < pairs.count;) {
    SymbolRecord* a = pairs.items[i];
    SymbolRecord* b = pairs.items[i + 1];
    const bool valueLike = b->cls == kSymParameter || b->kind == 'l';
    if (!valueLike) qzMsgPut(kDomain, msg235::kPairSecondItemNotParameterOrConstant, {MsgArg::N(b->name, b->nameLen)});
    if (valueLike && a->cls == kSymParameter) {
      // Both removals use i: once the first item is gone, its partner stands there. The next pair
      // then also starts at i, so i does not move.
      listRemoveAt(&pairs, i);
      listRemoveAt(&pairs, i);
    } else {
      i += 2;
    }
  }
}

}  // namespace
}  // namespace zeltset

void zeltset_selparms(RunContext* run) {
  const bool listed = run->opts->parmList.count > 0;
  // A false result means there is no list to work on, so exclusions, reordering and INITIAL= pairs
  // are all skipped.
  if (!(listed ? listedParameters(run) : referencedParameters(run))) return;
  excludedParameters(run);
  if (run->fit->varEqs.count > 0) varianceParametersLast(run);
  settleInitialPairs(run);
}

int32_t zeltset_startcount(RunContext* run, const SymbolRecord* parm) {
  const SymbolList& l = run->opts->startList;
  // Only the first mention of the parameter counts. For a 1 2 b 3, a gives 2 because the run of
  // constants ends at b, and b gives 1.
  for (int32_t i = 0; i < l.count; ++i) {
    if (l.items[i] != parm) continue;
    int32_t n = 0;
    while (i + 1 + n < l.count && l.items[i + 1 + n]->kind == 'l') ++n;
    return n;
  }
  return 0;
}

void zeltset_addeq(RunContext* run, SymbolRecord* n, int32_t* parmRefs, int32_t* noParm) {
  FitState* f = run->fit;
  FitProblem& M = f->prob[kProbMain];
  // The first prefix that finds a symbol wins, so RESID. takes precedence over EQ., and EQ. over
  // ERROR.
  SymbolRecord* r = findPrefixed(run, "RESID.", n);
  if (!r) r = findPrefixed(run, "EQ.", n);
  if (!r) r = findPrefixed(run, "ERROR.", n);
  const MsgArg nm = MsgArg::N(n->name, n->nameLen);
  if (!r) {
    if (namesEquations(run)) qzMsgPut(kDomain, msg235::kNoResidEqErrorEquation, {nm}, MsgSeverity::Error);
    // The stop is set even when namesEquations is false and no message is issued.
    run->ps->stop = 1;
    return;
  }
  const MsgArg rn = MsgArg::N(r->name, r->nameLen);
  if (r->kind != 'v') return error(run, msg235::kEquationSymbolNotProgramVariable, {rn});
  if (r->type != 'n') return error(run, msg235::kEquationSymbolNotNumeric, {rn});
  if (r->cls >= kSymParameter) return error(run, r->cls == kSymParameter ? msg235::kEquationSymbolParameter : msg235::kEquationSymbolNotVariable, {rn});
  if (!(symFlagA(r) & kSymAAssigned)) {
    if (namesEquations(run)) qzMsgPut(kDomain, msg235::kEquationNeverAssignedModelProgram, {rn}, MsgSeverity::Error);
    run->ps->stop = 1;
    return;
  }
  // An equation named again leaves here, before the counters change or a second entry is made.
  if (symFlagD(r) & kSymDEstimated) return;
  SymbolRecord* v = nullptr;
  for (int32_t i = 0; i < f->varEqs.count; ++i) {
    SymbolRecord* h = f->varEqs.items[i];
    // A variance equation's name is two characters followed by the equation's name, so Y matches a
    // three-character name ending in Y. Comparing lengths first rules out longer names that merely
    // begin alike.
    if (h->nameLen == n->nameLen + 2 && std::strncmp(h->name + 2, n->name, n->nameLen) == 0) {
      // The current count is the position n takes in nameSyms if it is added below.
      h->index = M.nameSyms.count;
      v = h;
    }
  }
  const SymbolList& parm = run->ps->modelLists[kModelParms];
  int32_t c = 0;
  for (int32_t j = 0; j < parm.count; ++j) {
    // Counts references, not distinct parameters: if r uses a and b and its variance equation uses
    // b, c is 3.
    if (dependsOn(run, r, parm.items[j])) ++c;
    if (v && dependsOn(run, v, parm.items[j])) ++c;
  }
  *parmRefs += c;
  // An equation without parameters is still kept when there is a likelihood. Otherwise FIML
  // records it in droppedEqs, and other methods count it in noParm, which the caller must have
  // initialised.
  if (c == 0 && !f->likeFlag) {
    if (fimlRequested(run)) {
      qzSymListAdd(&f->droppedEqs, n, run->program);
      return;
    }
    ++*noParm;
    if (namesEquations(run)) warning(run, msg235::kEquationDependsNoParameterEstimate, {nm});
    return;
  }
  // Both lists grow together, so one index finds an equation's name and its residual symbol.
  qzSymListAdd(&M.nameSyms, n, run->program);
  qzSymListAdd(&M.eqSyms, r, run->program);
  symFlagD(r) |= kSymDEstimated;
}
