// The instruments of the task: the common list (the equations' own
// instruments, the intercept, the listed variables and the derivatives of
// the parameters that serve as instruments), its checks, the equations
// with lists of their own, and the instrument rows of every equation.
#include "tarvelix/estimate/method_table.h"
#include "tarvelix/estimate/setup/steps.h"
#include "tarvelix/frame/modaction.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/options.h"
#include "msg_codes.h"

using namespace zeltset;

namespace {

MsgArg nameArg(const SymbolRecord* s) { return MsgArg::N(s->name, s->nameLen); }

// The mark of a parameter whose derivatives serve as instruments.
constexpr uint8_t kDerivInstrument = 0x02;

// Marks the parameters whose derivatives serve as instruments: the listed
// parameters, or, with EXCLUDE=, every parameter but the excluded ones.
void markDerivativeInstruments(RunContext* run, const SymbolList& given) {
  const StmtOptions* o = run->opts;
  FitProblem& M = run->fit->prob[kProbMain];
  for (int32_t i = 0; i < M.parms.count; ++i) M.parms.items[i]->flags[kSymFlagC] &= (uint8_t)~kDerivInstrument;
  if (o->excludeList.count == 0) {
    for (int32_t i = 0; i < given.count; ++i)
      if (given.items[i]->cls == kSymParameter) given.items[i]->flags[kSymFlagC] |= kDerivInstrument;
  } else {
    for (int32_t i = 0; i < M.parms.count; ++i) M.parms.items[i]->flags[kSymFlagC] |= kDerivInstrument;
    for (int32_t i = 0; i < o->excludeList.count; ++i) {
      SymbolRecord* q = o->excludeList.items[i];
      if (q->cls == kSymParameter) q->flags[kSymFlagC] &= (uint8_t)~kDerivInstrument;
      else warning(run, msg235::kExcludedListNotParameter, {nameArg(q)});
    }
  }
}

// Equations' own instruments join the common list; a parameter cannot be
// one (an estimated one leaves its equation's list).
void equationOwnInstruments(RunContext* run) {
  FitState* f = run->fit;
  for (auto* spec = static_cast<InstrumentRecord*>(run->ps->instrumentChain); spec; spec = spec->next) {
    for (int32_t i = 0; i < spec->instruments.count;) {
      SymbolRecord* q = spec->instruments.items[i];
      if (q->cls == kSymParameter) {
        qzMsgPut(kDomain, msg235::kParameterCannotInstrumentEquation, {nameArg(q), nameArg(spec->equation)});
        if (symFlagD(q) & kSymDEstimated) {
          listRemoveAt(&spec->instruments, i);
          continue;
        }
      } else {
        qzSymListAddUnique(&f->instList, q, run->program);
      }
      ++i;
    }
  }
}

// The intercept (unless NOINT) and the listed variables and constants; a
// listed parameter that is not estimated serves as nothing.
void givenInstruments(RunContext* run, const SymbolList& given) {
  FitState* f = run->fit;
  ProgramHandle* prog = run->program;
  if (!run->opts->noInt) {
    SymbolRecord* one = qzSymConstant(1.0, "1", 1, prog);
    if (one && !(symFlagD(one) & kSymDEqName)) qzSymListAddUnique(&f->instList, one, prog);
  }
  for (int32_t i = 0; i < given.count; ++i) {
    SymbolRecord* s = given.items[i];
    if (s->kind != 'v' && s->kind != 'l') {
      warning(run, msg235::kInstrumentNotVariableIgnored, {nameArg(s)});
      continue;
    }
    if (s->cls == kSymParameter) {
      if (!(symFlagD(s) & kSymDEstimated)) {
        warning(run, msg235::kInstrumentParameterNotEstimatedDerivatives, {nameArg(s)});
        s->flags[kSymFlagC] &= (uint8_t)~kDerivInstrument;
      }
      continue;
    }
    if (!(symFlagD(s) & kSymDEqName)) qzSymListAddUnique(&f->instList, s, prog);
  }
}

// The derivatives by the marked parameters, constants and equation names
// left out.
void derivativeInstruments(RunContext* run) {
  FitState* f = run->fit;
  const FitProblem& M = f->prob[kProbMain];
  for (int32_t e = 0; e < M.eqSyms.count; ++e)
    for (int32_t k = 0; k < M.eqs[e].nDerivs; ++k) {
      const DerivEntry& d = M.eqs[e].derivs[k];
      if ((d.parmSym->flags[kSymFlagC] & kDerivInstrument) && d.derivSym->kind != 'l' &&
          !(symFlagD(d.derivSym) & kSymDEqName))
        qzSymListAddUnique(&f->instList, d.derivSym, run->program);
    }
}

// Sufficiency and validation: too few instruments for a system method is
// warned of, for GMM an error (false); otherwise instruments without values
// leave the list.
bool sufficientInstruments(RunContext* run) {
  FitState* f = run->fit;
  const StmtOptions* o = run->opts;
  const FitProblem& M = f->prob[kProbMain];
  const int32_t n = f->instList.count;
  const bool sysInst = estmethod_familyrequested(*o, &kInstrumental);
  if (sysInst && n < f->maxDerivs) {
    warning(run, msg235::kInstrumentsFewerParametersOneEquation, {MsgArg::I(n), MsgArg::I(f->maxDerivs)});
  } else if (!sysInst && estmethod_familyrequested(*o, &kGmm) && (int64_t)n * M.eqSyms.count < M.parms.count) {
    error(run, msg235::kGmmNeedsLeastMomentConditions, {MsgArg::I(M.parms.count), MsgArg::I(n), MsgArg::I(M.eqSyms.count)});
    return false;
  } else {
    for (int32_t i = 0; i < f->instList.count;) {
      SymbolRecord* s = f->instList.items[i];
      if (!(symFlagA(s) & (kSymAAssigned | kSymAData)) && s->column < 1 && s->kind != 'd' && s->kind != 'l') {
        warning(run, msg235::kInstrumentNeitherAssignedProgramNor, {nameArg(s)});
        listRemoveAt(&f->instList, i);
      } else {
        ++i;
      }
    }
  }
  return true;
}

// Equations with instruments of their own. The lists of the others stay
// with this task: the run's chain holds only what the statements wrote.
void equationInstrumentLists(RunContext* run) {
  FitState* f = run->fit;
  FitProblem& M = f->prob[kProbMain];
  for (int32_t e = 0; e < M.nameSyms.count; ++e) M.nameSyms.items[e]->index = e;
  for (auto* spec = static_cast<InstrumentRecord*>(run->ps->instrumentChain); spec; spec = spec->next) {
    int32_t e = spec->equation->index;
    if (e < 0 || e >= M.nameSyms.count || M.nameSyms.items[e] != spec->equation) {
      SymbolRecord* eq = findPrefixed(run, "EQ.", spec->equation);
      for (e = 0; eq && e < M.eqSyms.count && M.eqSyms.items[e] != eq; ++e) {}
      if (!eq || e == M.eqSyms.count) {
        qzMsgPut(kDomain, msg235::kEquationInstrumentsListNotEquation, {nameArg(spec->equation)});
        continue;
      }
    }
    M.eqs[e].nInst = spec->instruments.count;
    M.eqs[e].instList = &spec->instruments;
    M.nameSyms.items[e]->index = -1;
  }
  f->sysInstTotal = 0;
  for (int32_t e = 0; e < M.nameSyms.count; ++e) {
    SymbolRecord* n = M.nameSyms.items[e];
    if (n->index != -1) {
      n->index = e;
      qzMsgPut(kDomain, msg235::kEquationUsesCommonInstruments, {nameArg(n)});
      M.eqs[e].instList = &f->instList;
      M.eqs[e].nInst = f->nInst;
    }
    f->sysInstTotal += M.eqs[e].nInst;
  }
}

}  // namespace

void zeltset_instruments(RunContext* run) {
  FitState* f = run->fit;
  const StmtOptions* o = run->opts;
  FitProblem& M = f->prob[kProbMain];
  const SymbolList& declared = run->ps->modelLists[kModelInstruments];
  // The task's own list, else the step's INSTRUMENTS list.
  const SymbolList& given = o->instList.count > 0 ? o->instList : declared;
  if (!listInit(run, &f->instList, given.count + M.parms.count + 2)) return;
  // Lists of single equations are instruments given: the equations
  // without a list of their own take the common list, which then holds
  // the intercept and the instruments of those lists.
  const int32_t listed = given.count;
  if (listed + o->excludeList.count == 0 && !o->intOnly && !o->exog && !run->ps->instrumentChain)
    return error(run, msg235::kInstrumentalMethodRequestedButNo);
  markDerivativeInstruments(run, given);
  equationOwnInstruments(run);
  givenInstruments(run, given);
  derivativeInstruments(run);
  if (!sufficientInstruments(run)) return;
  f->nInst = f->instList.count;
  for (int32_t e = 0; e < M.eqSyms.count; ++e) {
    M.eqs[e].nInst = f->nInst;
    M.eqs[e].instList = &f->instList;
  }
  if (run->ps->stop || !run->ps->instrumentChain) return;
  equationInstrumentLists(run);
}

void zeltset_instrows(RunContext* run) {
  FitState* f = run->fit;
  FitProblem& M = f->prob[kProbMain];
  for (int32_t e = 0; e < M.nameSyms.count; ++e) M.nameSyms.items[e]->index = e;
  for (int32_t i = 0; i < f->instList.count; ++i) f->instList.items[i]->index2 = i;
  M.instTotal = 0;
  for (int32_t e = 0; e < M.eqSyms.count; ++e) {
    EqRecord& r = M.eqs[e];
    if (r.nDerivs > 0) {
      r.derivRows = static_cast<int32_t*>(alloc(run, 4LL * r.nDerivs));
      if (!r.derivRows) return;
      for (int32_t k = 0; k < r.nDerivs; ++k) r.derivRows[k] = r.derivs[k].row;
    }
    if (r.nInst > 0) {
      r.instRows = static_cast<int32_t*>(alloc(run, 4LL * r.nInst));
      if (!r.instRows) return;
      for (int32_t k = 0; k < r.nInst; ++k) r.instRows[k] = r.instList->items[k]->index2;
    }
    r.instBase = M.instTotal;
    M.instTotal += r.nInst;
  }
  f->prob[kProbGmm].instTotal = M.instTotal;
}
