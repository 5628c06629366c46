// The OUT= data set of a SOLVE (see outrows.h). The layout and the writer
// are the OUT= machinery the estimation shares (obsloop/outdata.h); the
// cells the variables are bound to are kept here, in the solve pool, and
// the table is committed with the task's other output data sets
// (modoutdata_end): a step that stops leaves the earlier member as it was.
#include "tarvelix/solve/outrows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "host/missing.h"
#include "host/msg.h"
#include "host/pool.h"
#include "host/program.h"
#include "host/tables.h"
#include "host/threadext.h"
#include "msg_codes.h"
#include "tarvelix/obsloop/outdata.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/solve/orsolve.h"
#include "tarvelix/solve/simthreads.h"
#include "tarvelix/solve/solvestate.h"
#include "tarvelix/solve/steputil.h"

namespace {

using msg235::kDomain;

bool acceptable(double v) { return std::isfinite(v) && std::fabs(v) <= kHalfMaxDouble; }

// A value the solution computed: an unsigned zero for a zero, missing for
// anything that is not a usable number.
double computed(double v) { return acceptable(v) ? (v == 0 ? 0.0 : v) : kMissing; }

// A value the program holds (data or computed): a missing value keeps its
// code.
double held(double v) { return ismissing(v) ? v : computed(v); }

void setText8(char* buf, const char* s) {
  std::memset(buf, ' ', 8);
  std::memcpy(buf, s, std::min<size_t>(std::strlen(s), 8));
}

// The offset of a numeric variable of the symbol's name in a DATA= row,
// -1 when DATA= does not hold one.
int32_t dataOffset(RunContext* run, const SymbolRecord* s) {
  auto* in = static_cast<HostTable*>(run->ds->holders[kHoldData].table);
  int32_t n = 0;
  HostVarDesc d;
  if (!in || !s || qzTableVarFind(in, s->name, s->nameLen, &n, 0) != 0 || n < 1 || qzTableVarDesc(in, n, &d) != 0)
    return -1;
  return d.type == kVarNumeric ? d.offset : -1;
}

// The value of slot k in the DATA= row the pass read last.
double rowValue(RunContext* run, const SolveOut& o, int32_t k) {
  const PassState& p = run->ds->pass;
  const int32_t off = o.dataOffset[k];
  if (off < 0 || !p.obsBuffer || off + 8 > p.rowLength) return kMissing;
  double v;
  std::memcpy(&v, static_cast<const char*>(p.obsBuffer) + off, 8);
  return v;
}

// The model variables of OUT=: the variables of the model's equations, then
// the solve variables without an equation of their own (the instruments of
// a goal-seeking solve), so that every solved value is written.
int32_t modelVars(RunContext* run, SymbolRecord** vars) {
  const SymbolList& eqVars = run->ps->modelLists[kModelEqs];
  const SolveState* S = run->solve;
  int32_t n = 0;
  std::unordered_set<const SymbolRecord*> added;
  if (vars) added.reserve((size_t)std::max(eqVars.count, 0) + (size_t)std::max(S->solveVars.count, 0));
  const auto add = [&](SymbolRecord* s) {
    if (!s) return;
    if (vars && !added.insert(s).second) return;
    if (vars) vars[n] = s;
    ++n;
  };
  for (int32_t i = 0; i < eqVars.count; ++i) add(eqVars.items[i]);
  for (int32_t i = 0; i < S->solveVars.count; ++i) add(S->solveVars.items[i]);
  return n;
}

// The first position of each solve variable.
std::unordered_map<const SymbolRecord*, int32_t> solveIndices(const SolveState* S) {
  std::unordered_map<const SymbolRecord*, int32_t> at;
  const int32_t n = std::min(S->solveVars.count, S->n);
  at.reserve((size_t)std::max(n, 0));
  for (int32_t i = 0; i < n; ++i) at.emplace(S->solveVars.items[i], i);
  return at;
}

// _TYPE_ of the row from a literal of at most 8 characters, blank-padded.
template <size_t N>
void writeRow(RunContext* run, SolveOut& o, const char (&type)[N]) {
  static_assert(N >= 1 && N <= 9);
  std::memcpy(o.type, type, N - 1);
  std::memset(o.type + N - 1, ' ', 9 - N);
  if (run->solve->chunkSink) modsim_chunkrow(run);
  else outlayout::writeRow(run);
  ++o.rows;
}

}  // namespace

void modout_solvedefout(RunContext* run) {
  if (!run || !run->ps || !run->ds || !run->solve || !run->program) return;
  ProcState* ps = run->ps;
  DataSetState* ds = run->ds;
  SolveState* S = run->solve;
  if (!ds->holders[kHoldOut].table || S->out || modoutdata_defined(run, kHoldOut)) return;
  // Slots: an upper bound first (every variable at most once), then the
  // list itself.
  const int32_t cap = ps->modelLists[kModelEqs].count + S->solveVars.count;
  auto* o = solvestep::poolArray<SolveOut>(run, 1);
  SymbolRecord** vars = solvestep::poolArray<SymbolRecord*>(run, cap);
  if (!o || !vars) {
    ps->stop = 1;
    return;
  }
  const int32_t P = modelVars(run, vars);
  o->vars = vars;
  o->nVars = P;
  o->values = solvestep::poolArray<double>(run, P);
  o->solveIndex = solvestep::poolArray<int32_t>(run, P);
  o->dataOffset = solvestep::poolArray<int32_t>(run, P);
  o->equation = solvestep::poolArray<int32_t>(run, P);
  if (!o->values || !o->solveIndex || !o->dataOffset || !o->equation) {
    ps->stop = 1;
    return;
  }
  const auto solveIndex = solveIndices(S);
  // The equation bound to each variable (its first, should it have two).
  std::unordered_map<const SymbolRecord*, int32_t> equationOf;
  for (int32_t j = std::min(S->m, S->equationVars.count) - 1; j >= 0; --j) equationOf[S->equationVars.items[j]] = j;
  for (int32_t k = 0; k < P; ++k) {
    o->values[k] = kMissing;
    const auto eq = equationOf.find(vars[k]);
    o->equation[k] = eq == equationOf.end() ? -1 : eq->second;
    const auto at = solveIndex.find(vars[k]);
    o->solveIndex[k] = at == solveIndex.end() ? -1 : at->second;
    o->dataOffset[k] = dataOffset(run, vars[k]);
  }
  o->lag = o->rep = kMissing;
  setText8(o->type, "");
  setText8(o->mode, "SIMULATE");

  // Room for everything that may be defined.
  int32_t symbols = 0;
  for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next) ++symbols;
  const SymbolList& ids = ps->modelLists[kModelIds];
  const SymbolList& controls = ps->modelLists[kModelClass30];
  const int32_t room = std::max(ds->byCount, 0) + 1 + ids.count + 5 + P + controls.count + symbols +
                       ds->outVars.count + 8;
  if (!outlayout::open(run, room)) return;

  bool ok = outlayout::addByVars(run);
  if (ok && ds->range.var) ok = outlayout::addInputVar(run, ds->range.var);
  for (int32_t i = 0; ok && i < ids.count; ++i) ok = outlayout::addSymbol(run, ids.items[i], nullptr, true);
  ok = ok && outlayout::addSpecial(run, "_TYPE_", msg235::kSimulationObservationType, kVarCharacter, o->type);
  ok = ok && outlayout::addSpecial(run, "_MODE_", msg235::kSimulationMode, kVarCharacter, o->mode);
  if (ok && qzProgramInfoGet('l', run->program) != 0)
    ok = outlayout::addSpecial(run, "_LAG_", msg235::kDynamicLagCount, kVarNumeric, &o->lag);
  if (ok && run->sopts && run->sopts->random > 0)
    ok = outlayout::addSpecial(run, "_REP_", msg235::kReplicateNumber, kVarNumeric, &o->rep);
  ok = ok && outlayout::addSpecial(run, "_ERRORS_", msg235::kObservationProgramErrors, kVarNumeric, &o->errors);
  o->bounded = S->orBridge ? 1 : 0;
  o->objVal = kMissing;
  if (ok && o->bounded && ps->print.outObjVals)
    ok = outlayout::addSpecial(run, "_OBJVAL_", msg235::kBoundedObjectiveValue, kVarNumeric, &o->objVal);
  // A variable the classification left unresolved (neither read nor
  // computed) keeps its slot but is not written.
  for (int32_t k = 0; ok && k < P; ++k)
    if (o->solveIndex[k] >= 0 || vars[k]->subclass != 10)
      ok = outlayout::addSymbol(run, vars[k], &o->values[k], false);
  for (int32_t i = 0; ok && i < controls.count; ++i) ok = outlayout::addSymbol(run, controls.items[i], nullptr, false);
  for (SymbolRecord* s = qzSymFirst(run->program); ok && s; s = s->next)
    if (s->kind == 'v' && s->type == 'n' && s->column >= 1 && s->cls != kSymVariable && s->cls != kSymParameter &&
        s->value)
      ok = outlayout::addSymbol(run, s, nullptr, false);
  for (int32_t i = 0; ok && i < ds->outVars.count; ++i) ok = outlayout::addSymbol(run, ds->outVars.items[i], nullptr, true);
  o->mixing = kMissing;
  if (ok && ps->print.printDetails) {
    o->hasMixing = 1;
    ok = outlayout::addSpecial(run, "W", msg235::kDrawnErrorMixingValue, kVarNumeric, &o->mixing);
  }
  if (!outlayout::endDefinition(run, ok)) return;
  S->out = o;
  // The rows go from their cells straight to the data set's text where the
  // host can keep them so (a refusal leaves them to be written in columns).
  constexpr int64_t kTextRowsMemory = (int64_t)2 << 20;
  if (const HostThreadExt* x = qzThreadExt(); x && x->textRowsOpen)
    if (HostWriter* w = outlayout::writer(run)) x->textRowsOpen(w, kTextRowsMemory);
}

void modout_solveputobs(RunContext* run) {
  SolveState* S = run && run->solve ? run->solve : nullptr;
  SolveOut* out = S ? S->out : nullptr;
  if (!out || !run->ds || !modoutdata_defined(run, kHoldOut)) return;
  SolveOut& o = *out;
  ProcState* ps = run->ps;
  const PassState& p = run->ds->pass;
  const PrintSettings& pr = ps->print;
  // OUT= without a row option holds the solution: the PREDICT rows.
  const bool predict = pr.outPredict || !(pr.outActual || pr.outResid || pr.outUnwgtResid || pr.outErrors);
  const bool startup = p.startupPhase != 0;
  const bool failed = !startup && !p.obsOk;
  const int32_t P = o.nVars;

  o.errors = failed ? -(double)p.errorCount - 1 : (double)p.errorCount;
  o.objVal = o.bounded && !startup && !failed ? computed(modorsol_objval(run)) : kMissing;
  o.lag = startup ? kMissing : ps->spec.lag;
  o.rep = S->replicate;
  if (o.hasMixing) {
    const McDraws* d = run->ds->mcDraws;
    o.mixing = !startup && S->replicate > 0 && d && d->drawn ? d->mixing : kMissing;
  }
  std::memcpy(o.mode, (S->forecastMode || S->head.forecast) ? "FORECAST" : "SIMULATE", 8);

  // Each slot's actual and predicted value. A solve variable's data value
  // is the one the pass recorded before the solve overwrote the variable;
  // at a start-up row, where nothing is solved, it is the row's.
  const auto actualOf = [&](int32_t k) {
    const int32_t i = o.solveIndex[k];
    return (!startup && i >= 0 && S->dataValue) ? S->dataValue[i] : rowValue(run, o, k);
  };
  const auto predicted = [&](int32_t k) {
    const int32_t i = o.solveIndex[k];
    if (i >= 0) {
      if (failed) return kMissing;
      const double* cell = S->varValue ? S->varValue[i] : o.vars[k]->value;
      return cell ? computed(*cell) : kMissing;
    }
    return o.vars[k]->value ? held(*o.vars[k]->value) : kMissing;
  };
  // Every kind of row fills all the slots before it is written.
  if (pr.outActual) {
    for (int32_t k = 0; k < P; ++k) o.values[k] = actualOf(k);
    writeRow(run, o, "ACTUAL");
  }
  if (predict) {
    for (int32_t k = 0; k < P; ++k) o.values[k] = predicted(k);
    writeRow(run, o, "PREDICT");
  }
  if (pr.outResid || pr.outUnwgtResid) {
    for (int32_t k = 0; k < P; ++k) {
      double r = kMissing;
      if (o.solveIndex[k] >= 0) {
        const double a = actualOf(k), y = predicted(k);
        if (acceptable(a) && acceptable(y)) r = computed(a - y);
      }
      o.values[k] = r;
    }
    if (pr.outResid) writeRow(run, o, "RESIDUAL");
    if (pr.outUnwgtResid) writeRow(run, o, "UNWGTRES");
  }
  if (pr.outErrors) {
    // The error each variable's equation received at this observation,
    // under the equation's variable whether or not that is the variable
    // solved for it (goal seeking solves another); the base solution draws
    // none (missing), as does an equation without a drawn term, an
    // equation whose variable FORECAST holds at its data value (the error
    // is not applied there), and a start-up row, which is read for the
    // lags and solved by nothing (the errors still held are those of the
    // observation solved last, perhaps of the previous replicate).
    const bool forecast = S->forecastMode != 0;
    for (int32_t k = 0; k < P; ++k) {
      const int32_t j = o.equation[k];
      double v = kMissing;
      if (!startup && S->replicate > 0 && S->eqError && j >= 0 && j < S->n) {
        const int32_t i = S->equationVar ? S->equationVar[j] : -1;
        const bool held = forecast && i >= 0 && S->dataVar && S->dataValue && S->dataVar[i] && !notfinite(S->dataValue[i]);
        if (!held) v = S->eqError[j];
      }
      o.values[k] = v;
    }
    writeRow(run, o, "ERROR");
  }
  if (o.bounded && pr.outViolations && !startup) {
    // The residual each solved variable's equation keeps at the bounded
    // solution.
    const double* viol = modorsol_violations(run);
    for (int32_t k = 0; k < P; ++k) {
      const int32_t i = o.solveIndex[k];
      double v = kMissing;
      if (viol && !failed && i >= 0) {
        const int32_t j = S->varEquation ? S->varEquation[i] : i;
        if (j >= 0 && j < S->n) v = computed(viol[j]);
      }
      o.values[k] = v;
    }
    writeRow(run, o, "VIOL");
  }
}
