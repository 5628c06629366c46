// The optimiser context of a FIT task: its constraint lists with the
// RESTRICT restrictions and the BOUNDS pairs, the names of the parameters
// and constraints, the iteration settings and the iteration history.
#include <cstdio>
#include <cstring>

#include "host/kernel.h"
#include "host/output.h"
#include "tarvelix/estimate/setup/optimiser.h"
#include "tarvelix/estimate/method_table.h"
#include "tarvelix/estimate/setup/steps.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/optim/optstate.h"
#include "msg_codes.h"

using namespace zeltset;

namespace {

// Non-strict pairs come first and strict ones after them; inequalityCapacity, the size of
// r->values and the numbering in boundConstraints all rest on this one count.
int32_t boundPairs(const BoundsStmtRecord* r) { return r->lower.count + r->strictLower.count; }

bool estimatedParm(SymbolRecord* s) { return s->cls == kSymParameter && (symFlagD(s) & kSymDEstimated); }

// Equality slots: one per equality restriction, one per array parameter
// (a START= grid point holds it fixed), the largest TEST and the
// profile-likelihood limit.
int32_t equalityCapacity(RunContext* run) {
  // As an example, 3 restrictions of which 1 is an inequality, 2 array parameters, TESTs with 2
  // and 4 results and the profile-likelihood option give 2 + 2 + 4 + 1 = 9 slots.
  FitState* f = run->fit;
  int32_t e = f->restr ? f->restr->nRestr - f->restr->nIneq : 0;
  auto arrays = [&](const FitProblem& p) {
    for (int32_t j = 0; p.parmRecs && j < p.parms.count; ++j) e += p.parmRecs[j].arrayDim > 0;
  };
  arrays(f->prob[kProbMain]);
  // The variance problem adds its array parameters only once it has equations of its own.
  if (f->prob[kProbVar].eqSyms.count > 0) arrays(f->prob[kProbVar]);
  int32_t largest = 0;
  for (auto* t = static_cast<HypStmtRecord*>(run->ps->tests.head); t; t = t->next)
    if (t->results.count > largest) largest = t->results.count;
  return e + largest + (run->opts->prl ? 1 : 0);
}

int32_t inequalityCapacity(RunContext* run) {
  int32_t i = run->fit->restr ? run->fit->restr->nIneq : 0;
  for (auto* r = static_cast<BoundsStmtRecord*>(run->ps->bounds.head); r; r = r->next) i += boundPairs(r);
  return i;
}

// The first p labels are the parameter names and label p is the objective row's, so the entries
// behind them are left for constraints. The arrays reach the optimiser state only when every name
// has been made.
bool names(RunContext* run, OptState* o, int32_t total) {
  FitState* f = run->fit;
  const SymbolList& parms = f->prob[kProbGmm].parms;
  const int32_t p = parms.count;
  auto** labels = take<const char*>(run, total);
  auto** proj = take<const char*>(run, total);
  if (!labels || !proj) return false;
  for (int32_t k = 0; k < p; ++k) {
    labels[k] = parms.items[k]->name;
    // The stem takes 4 of the 11 bytes, which leaves 7 for the number and its end.
    auto* b = static_cast<char*>(modmem_suballoc(run, 11));
    if (!b) return false;
    qzDerivAttach(b, "Proj", 4, k, 0);
    proj[k] = b;
  }
  // The text is formatted only while the buffer is empty. The labels point into the FitState
  // buffer itself, so it has to stay in place as long as the optimiser state uses them.
  if (!f->lastLabel[0]) qzMsgFormat(kDomain, msg235::kCrossProductsResidualLabel, {}, f->lastLabel, sizeof f->lastLabel);
  labels[p] = f->lastLabel;
  o->parmLabels = labels;
  o->freeLabels = proj;
  o->objRowLabel = f->lastLabel;
  return true;
}

// Every compiled restriction becomes one constraint: its first derivatives
// are the coefficients, its second derivatives (when any) the pattern.
bool restrictions(RunContext* run, OptState* o) {
  const RestrDerivBlock* b = run->fit->restr;
  if (!b) return true;
  const int64_t p = o->nParm;
  // Room for a full p by p pattern of second derivatives, and at least one cell so that a problem
  // without parameters does not ask for an empty array.
  const int64_t cap = p * p > 0 ? p * p : 1;
  auto* cols = take<int32_t>(run, cap);
  auto** cells = take<double*>(run, cap);
  auto** sparseCells = take<double*>(run, cap);
  auto* sparseRows = take<int32_t>(run, cap);
  auto* sparseCols = take<int32_t>(run, cap);
  if (run->ps->stop) return false;
  // The block stores the entries of all restrictions end to end, so these two cursors run on
  // across restrictions while i restarts. With coefficient counts 2 and 3, the second restriction
  // reads entries 2 to 4.
  int32_t at = 0, sat = 0;
  for (int32_t r = 0; r < b->nRestr; ++r) {
    const int32_t c = b->coefCount[r];
    for (int32_t i = 0; i < c && i < cap; ++i, ++at) {
      cols[i] = b->coefParm[at];
      // The address of the derivative's value is taken, not the number it holds at set-up.
      cells[i] = b->coefSyms[at]->value;
    }
    int32_t s = 0;
    // Without second-derivative counts s stays 0, and the constraint is added with no pattern.
    if (b->sparseCount) {
      s = b->sparseCount[r];
      for (int32_t i = 0; i < s && i < cap; ++i, ++sat) {
        sparseRows[i] = b->sparseRow[sat];
        sparseCols[i] = b->sparseCol[sat];
        sparseCells[i] = b->sparseSyms[sat]->value;
      }
    }
    SymbolRecord* sym = b->restrSyms[r];
    if (modoptim_addconstr(cols, cells, c, sym->value, b->kinds[r] == 'i' ? 1 : 0, sparseRows, sparseCols,
                           sparseCells, s, sym->name, sym, o)) {
      run->ps->stop = 1;
      return false;
    }
  }
  return true;
}

// Every pair of every BOUNDS statement is an inequality whose terms are
// its sides that are estimated parameters.
bool boundConstraints(RunContext* run, OptState* o) {
  ProcState* ps = run->ps;
  FitState* f = run->fit;
  if (!ps->bounds.head) return true;
  const double eps = run->opts->epsilon;
  f->boundCoefs = take<double>(run, 4);
  if (!f->boundCoefs) return false;
  // A pair L <= R is held as R - L, hence a minus on the left side and a plus on the right. Strict
  // pairs use 0 and 1, scaled by 1 - epsilon (0.01 would give -0.99 and 0.99); the others use 2
  // and 3.
  f->boundCoefs[0] = -(1 - eps);
  f->boundCoefs[1] = 1 - eps;
  f->boundCoefs[2] = -1.0;
  f->boundCoefs[3] = 1.0;
  const SymbolList& parms = f->prob[kProbGmm].parms;
  for (int32_t j = 0; j < parms.count; ++j) {
    // Must precede the loop over the pairs: estimatedParm tests this flag, and the index becomes
    // the constraint's column, which has to match the parameter order that nParm counts.
    parms.items[j]->index = j;
    symFlagD(parms.items[j]) |= kSymDEstimated;
  }
  for (auto* r = static_cast<BoundsStmtRecord*>(ps->bounds.head); r; r = r->next) {
    r->values = take<double>(run, boundPairs(r));
    if (ps->stop) return false;
    for (int32_t k = 0; k < boundPairs(r); ++k) {
      // With 2 non-strict pairs and 1 strict one, k = 2 is the strict pair at i = 0.
      const bool strict = k >= r->lower.count;
      const int32_t i = strict ? k - r->lower.count : k;
      SymbolRecord* L = (strict ? r->strictLower : r->lower).items[i];
      SymbolRecord* R = (strict ? r->strictUpper : r->upper).items[i];
      // Bound0, Bound1, ... by the number of registered bounds; a name that
      // a program variable already holds is passed over.
      char name[16];
      SymbolRecord* sym = nullptr;
      for (int32_t number = f->nBounds; !sym && number < f->nBounds + 1000; ++number) {
        const int32_t len = qzDerivAttach(name, "Bound", 5, number, 0);
        sym = qzSymFind(name, len, run->program);
        if (!sym) sym = qzSymCreate(name, len, 't', 'n', run->program);
        else if (sym->kind != 't') sym = nullptr;
      }
      if (!sym) {
        error(run, msg235::kOutOfMemoryProcedureNotAllocateStorage);
        return false;
      }
      if (!sym->info) sym->info = qzSymInfoAlloc(run->program);
      const char* op = strict ? "<" : "<=";
      // The 2 stands for the blanks around the operator: "a <= b" has 1 + 1 + 2 + 2 = 6
      // characters. The extra bytes requested below leave room for the terminator.
      const int32_t labelLen = (int32_t)(L->nameLen + R->nameLen + std::strlen(op) + 2);
      auto* label = static_cast<char*>(modmem_suballoc(run, labelLen + 5));
      if (ps->stop || !label || !sym->info) continue;
      std::snprintf(label, (size_t)labelLen + 5, "%.*s %s %.*s", (int)L->nameLen, L->name, op, (int)R->nameLen,
                    R->name);
      sym->info->label = label;
      sym->info->labelLen = labelLen;
      if (labelLen > f->maxConstrLabelLen) f->maxConstrLabelLen = labelLen;
      // A side that is not an estimated parameter adds no term, so n is 0, 1 or 2. For a <= 5 the
      // only term is a with coefficient -1.
      int32_t idx[2];
      double* coef[2];
      int32_t n = 0;
      if (estimatedParm(L)) {
        idx[n] = L->index;
        coef[n++] = &f->boundCoefs[strict ? 0 : 2];
      }
      if (estimatedParm(R)) {
        idx[n] = R->index;
        coef[n++] = &f->boundCoefs[strict ? 1 : 3];
      }
      // The terms are linear, so no second derivatives are passed. The constraint's value cell is
      // this pair's own slot in r->values.
      if (modoptim_addconstr(idx, coef, n, &r->values[k], 1, nullptr, nullptr, nullptr, 0, sym->name, sym, o)) {
        ps->stop = 1;
        return false;
      }
      ++f->nBounds;
    }
  }
  return true;
}

// The FIT columns of the iteration history.
int32_t iterhistcols(OptState* o) {
  // Runs as the callback that zeltset_optsettings registers, and finds the FIT through callerCtx.
  // Each column is given the address of a field, so those fields must outlive the table.
  auto* run = static_cast<RunContext*>(o->callerCtx);
  if (!run || !run->fit) return 0;
  FitState* f = run->fit;
  const StmtOptions* s = run->opts;
  void* t = o->iterTable;
  if (o->printDetail) {
    if (run->ds) wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kNumberObservationsMissingValues), "Nmiss", "L", &run->ds->passCount[1]);
    wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kFitHistoryTraceSColumnLabel), "Trace_S", "g", &f->traceS);
    wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kGradientNorm), "Gradientnorm", "g", &f->gradNorm);
    if (estmethod_familyrequested(*s, nullptr, &EstMethodDef::historyS))
      wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kChangeS), "S", "g", &f->sValue);
  }
  wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kFitHistoryLogLikelihoodColumnLabel), "Loglikelihood", "g", &f->logLike);
  return 0;
}

}  // namespace

// Needs the parameter list and the compiled restrictions to be ready. The equality capacity is
// returned even after a failure, so success has to be read from the stop flag.
int32_t zeltset_optcontext(RunContext* run) {
  FitState* f = run->fit;
  auto* o = take<OptState>(run, 1);
  if (!o) return 0;
  o->pool = f->pool;
  f->opt = o;
  o->nParm = f->prob[kProbGmm].parms.count;
  const int32_t E = equalityCapacity(run), I = inequalityCapacity(run);
  f->eqCapacity = E;
  f->ineqCapacity = I;
  // The constraint slots must exist before restrictions and bounds are added to them.
  if (modoptim_allocconstr(E, I, o)) {
    run->ps->stop = 1;
    return E;
  }
  // With 3 parameters, 2 inequality and 1 equality slots this asks for 2 + 3 + 1 + 1 = 7 labels.
  if (!names(run, o, I + o->nParm + 1 + E) || run->ps->stop) return E;
  if (!restrictions(run, o)) return E;
  boundConstraints(run, o);
  return E;
}

// Runs after zeltset_optcontext, whose state it completes; without that state it does nothing.
void zeltset_optsettings(RunContext* run) {
  FitState* f = run->fit;
  OptState* o = f->opt;
  if (!o) return;
  ProcState* ps = run->ps;
  StmtOptions* s = run->opts;
  o->singularTol = ps->print.singular;
  o->printLevel = (uint8_t)(s->itPrint + s->itAll + s->itDetails);
  o->printDetail = s->itDetails;
  o->printInvXpx = s->iMatrix;
  o->printXpx = s->xpx;
  o->lineSearch.limit = s->maxSubIter;
  o->objFloor = f->derivTol;
  o->outParent = ps->outputManager;
  o->useSvd = s->ginvG4;
  o->rowAttr = qzStringFromC("kym.model.IterHistory");
  o->callerCtx = run;
  for (SpecCharVar* v : {&ps->spec.method, &ps->spec.mode}) std::memset(v->value, ' ', sizeof v->value);
  if (s->epsilon == 0) s->epsilon = 1e-8;
  const int32_t n = f->prob[kProbMain].parms.count;
  // One buffer serves both as the FIT's parameter vector and as the optimiser's work vector, so a
  // write through either is seen by both. Its size is given in bytes: 5 parameters make 40.
  f->parmVector = take<double>(run, n);
  o->workVec2 = f->parmVector;
  o->workVec2Size = 8LL * n;
  if (modoptim_setup(o)) {
    error(run, msg235::kOutOfMemoryProcedureNotAllocateStorage);
    return;
  }
  // One entry per constraint slot, equalities and inequalities together, needed only when the
  // variance problem has parameters.
  const int32_t ei = f->eqCapacity + f->ineqCapacity;
  if (f->prob[kProbVar].parms.count > 0 && ei > 0) {
    f->varConstrFlag = take<uint8_t>(run, ei);
    f->varConstrIdx = take<double>(run, ei);
    f->varConstrVal = take<double>(run, ei);
  }
  if (o->printLevel || o->printDetail) modoptim_iterinfodef(o, iterhistcols);
  fitopt_optstate(s, o);
}
