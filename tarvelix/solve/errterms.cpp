// The equations of SOLVE and the checks of the values they need: the
// binding of each solve variable's (or each SATISFY= variable's) equation
// symbol ERROR.y, EQ.y or RESID.y, the search for further equations when a
// system has fewer equations than solve variables, the parameters and
// control symbols without values, and the model's remaining symbols.
#include <cstring>

#include "host/missing.h"
#include "host/msg.h"
#include "host/program.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/solve/setup.h"
#include "tarvelix/solve/solvestate.h"
#include "msg_codes.h"

namespace {

constexpr int kDomain = msg235::kDomain;

uint8_t& mark(SymbolRecord* s) { return s->flags[kSymFlagSolve]; }

MsgArg nameArg(const SymbolRecord* s) { return MsgArg::S(s->name); }

bool hasPrefix(const SymbolRecord* s, const char* p) {
  const size_t n = std::strlen(p);
  return s->nameLen > n && std::strncmp(s->name, p, n) == 0;
}


char* poolName(RunContext* run, const SymbolRecord* s) {
  auto* t = static_cast<char*>(modmem_poolalloc(run->solve->head.pool, (int64_t)s->nameLen + 1, run));
  if (t) std::memcpy(t, s->name, s->nameLen);
  return t;
}

}  // namespace

void errterm_bind(RunContext* run, SymbolRecord* v, int32_t* eqPos, int32_t* varPos, SymbolList* hList, bool listed) {
  SolveState* S = run->solve;
  ProcState* ps = run->ps;
  if (mark(v) & kSolveMarkBound) return;
  SymbolRecord* e = solveset_prefixed(run, "ERROR.", v);
  if (!e) e = solveset_prefixed(run, "EQ.", v);
  if (!e) e = solveset_prefixed(run, "RESID.", v);
  if (!e) {
    if (listed) {
      qzMsgPut(kDomain, msg235::kNoResidEqErrorEquation, {nameArg(v)}, MsgSeverity::Error);
      ps->stop = 1;
    }
    return;
  }
  int code = 0;
  if (e->kind != 'v') code = msg235::kEquationSymbolNotProgramVariable;
  else if (e->type != 'n') code = msg235::kEquationSymbolNotNumeric;
  else if (e->cls == kSymParameter) code = msg235::kEquationSymbolParameter;
  else if (e->cls > kSymParameter) code = msg235::kEquationSymbolNotVariable;
  // An equation symbol the program never assigns has no value to solve:
  // an error whether it was named or found.
  else if (!(symFlagA(e) & kSymAAssigned)) code = msg235::kEquationNeverAssignedModelProgram;
  if (code) {
    qzMsgPut(kDomain, code, {nameArg(e)}, MsgSeverity::Error);
    ps->stop = 1;
    return;
  }
  S->eqVarNames[*varPos] = poolName(run, v);
  S->eqNames[*eqPos] = poolName(run, e);
  if (ps->stop) return;
  qzSymListAdd(&S->equationVars, v, run->program);
  qzSymListAdd(&S->equations, e, run->program);
  mark(v) |= kSolveMarkBound;
  mark(e) |= kSolveMarkEq;
  if (SymbolRecord* h = solveset_prefixed(run, "H.", v); h && hList) {
    qzSymListAdd(hList, h, run->program);
    h->index = *varPos;
  }
  ++*eqPos;
  ++*varPos;
}

void errtermset(RunContext* run) {
  SolveState* S = run->solve;
  ProcState* ps = run->ps;
  ProgramHandle* prog = run->program;
  const SymbolList& listed = run->sopts->satisfyEqs;
  const int32_t t = listed.count > 0 ? listed.count : S->solveVars.count;
  // Room for the search's extra equation beyond the solve variables.
  const int32_t cap = t + 2;
  if (!S->equations.items) qzSymListInit(&S->equations, cap, prog);
  if (!S->equationVars.items) qzSymListInit(&S->equationVars, cap, prog);
  if (!S->varianceSyms.items) qzSymListInit(&S->varianceSyms, cap, prog);
  S->eqNames = static_cast<char**>(modmem_poolalloc(S->head.pool, 8LL * cap, run));
  S->eqVarNames = static_cast<char**>(modmem_poolalloc(S->head.pool, 8LL * cap, run));
  if (ps->stop) return;
  int32_t eqPos = 0, varPos = 0;
  if (listed.count > 0) {
    for (int32_t i = 0; i < listed.count && !ps->stop; ++i)
      errterm_bind(run, listed.items[i], &eqPos, &varPos, &S->varianceSyms, true);
    S->m = S->equations.count;
    return;
  }
  const int32_t n = S->solveVars.count;
  for (int32_t i = 0; i < n && !ps->stop; ++i) errterm_bind(run, S->solveVars.items[i], &eqPos, &varPos, &S->varianceSyms, false);
  // Fewer equations than solve variables: equations in general form that
  // involve a solve variable (EQ.z = ... naming another variable z)
  // complete the system. The host's lists of the used-by kind hold the
  // symbols that use the variable at the current observation: list 0 those
  // whose own statements read it, list 1 those that read it through other
  // program variables, each in program order.
  ProgramDeps* deps = prog->deps;
  // Binds the equation of the variable an equation symbol names; true when
  // the search is over (more equations than solve variables, or a stop).
  const auto bindNamed = [&](SymbolRecord* d) {
    size_t skip = 0;
    if (hasPrefix(d, "EQ.")) skip = 3;
    else if (hasPrefix(d, "RESID.") || hasPrefix(d, "ERROR.")) skip = 6;
    else return false;
    const char* rest = d->name + skip;
    const int32_t len = (int32_t)(d->nameLen - skip);
    SymbolRecord* z = qzSymFind(rest, len, prog);
    if (!z) z = qzSymCreate(rest, len, 'v', 'n', prog);
    if (!z || (mark(z) & kSolveMarkBound)) return false;
    if (z->cls == kSymUnclassified) z->cls = kSymVariable;
    if (z->cls != kSymVariable && !solveset_inlist(ps->modelLists[kModelParms], z)) return false;
    if (z->subclass == 0) z->subclass = 10;
    errterm_bind(run, z, &eqPos, &varPos, &S->varianceSyms, false);
    return S->equations.count > n || ps->stop != 0;
  };
  bool over = false;
  for (int32_t i = 0; i < n && !over && !ps->stop && S->equations.count < n; ++i) {
    SymbolRecord* v = S->solveVars.items[i];
    for (int list : {kDepDirect, kDepIndirect}) {
      if (over || !qzDepListHas(deps, v, list, kDepUsedBy, 0)) continue;
      for (SymbolRecord* d = qzDepListNext(deps, v, nullptr, list, kDepUsedBy); d && !over;
           d = qzDepListNext(deps, v, d, list, kDepUsedBy))
        over = bindNamed(d);
    }
  }
  S->m = S->equations.count;
}

namespace {

void misscheck(RunContext* run, const SymbolList& list, int cls, int labelMsg) {
  SolveState* S = run->solve;
  ProcState* ps = run->ps;
  ProgramDeps* deps = run->program->deps;
  int32_t missing = 0;
  for (int32_t i = 0; i < list.count; ++i)
    if (list.items[i]->value && notfinite(*list.items[i]->value)) ++missing;
  if (missing == 0) return;
  char label[128] = "";
  qzMsgFormat(kDomain, labelMsg, {}, label, sizeof label);
  int32_t findings = 0;
  for (int32_t j = 0; j < S->equations.count; ++j) {
    for (int lst : {kDepDirect, kDepIndirect}) {
      SymbolRecord* prev = nullptr;
      for (SymbolRecord* d = qzDepListNext(deps, S->equations.items[j], prev, lst); d;
           prev = d, d = qzDepListNext(deps, S->equations.items[j], prev, lst)) {
        if (d->cls != cls || !d->value || !notfinite(*d->value) || (symFlagA(d) & kSymAAssigned)) continue;
        if (++findings <= kSolveListedFindings)
          qzMsgPut(kDomain, msg235::kSymbolMissingUsedByEquation, {MsgArg::S(label), nameArg(d), MsgArg::S(S->eqVarNames[j])},
                   MsgSeverity::Error);
        ps->stop = 1;
      }
    }
  }
  if (findings > kSolveListedFindings)
    qzMsgPut(kDomain, msg235::kMoreSymbolsMissingValuesNot, {MsgArg::I(findings - kSolveListedFindings), MsgArg::S(label)},
             MsgSeverity::Error);
}

}  // namespace

void modsolvset_misscheck20(RunContext* run) {
  misscheck(run, run->ps->modelLists[kModelParms], kSymParameter, msg235::kParameterKindWord);
}

void modsolvset_misscheck30(RunContext* run) {
  misscheck(run, run->ps->modelLists[kModelClass30], kSymControl, msg235::kControlVariable);
}

void modsolvset_othervars(RunContext* run, SymbolList* out) {
  ProgramHandle* prog = run->program;
  ProcState* ps = run->ps;
  SolveState* S = run->solve;
  if (!out || !prog) return;
  qzSymListFree(out);
  qzSymListInit(out, 16, prog);
  ProgramDeps* deps = prog->deps;
  SymbolList all{};
  qzSymListInit(&all, 16, prog);
  for (SymbolRecord* s = qzSymFirst(prog); s; s = s->next) {
    if (!(qzDepListHas(deps, s, kDepIndirect) || qzDepListHas(deps, s, kDepDirect))) continue;
    if (hasPrefix(s, "PRED.") || hasPrefix(s, "RESID.") || hasPrefix(s, "ACTUAL.")) continue;
    qzSymListAdd(&all, s, prog);
  }
  for (int32_t i = 0; i < all.count; ++i) {
    SymbolRecord* s = all.items[i];
    if (solveset_inlist(ps->modelLists[kModelParms], s) || solveset_inlist(ps->modelLists[kModelClass30], s)) continue;
    if (S && (solveset_inlist(S->solveVars, s) || solveset_inlist(S->equations, s))) continue;
    qzSymListAdd(out, s, prog);
  }
  qzSymListFree(&all);
}

SymbolRecord* solveset_prefixed(RunContext* run, const char* prefix, const SymbolRecord* v) {
  return qzSymFindPrefixed(prefix, (int32_t)std::strlen(prefix), v->name, v->nameLen, run->program);
}

bool solveset_inlist(const SymbolList& l, const SymbolRecord* s) {
  for (int32_t i = 0; i < l.count; ++i)
    if (l.items[i] == s) return true;
  return false;
}
