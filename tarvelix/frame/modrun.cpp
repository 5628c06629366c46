/*
 * Gives the compiled program its special variables, such as _ITER_ and _MODE_, as cells inside the
 * procedure state. One function binds the names to the cells, which needs the program to exist;
 * the other fills the cells from the fit head, the solve head and the run mode. They meet only in
 * the SpecVars block, so a refresh of the values needs no new bind. An absent fit or solve state
 * counts as zeros.
 */
#include <cstring>
#include <initializer_list>

#include "host/program.h"
#include "host/missing.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/solvemethod.h"

namespace {

// For type 'c' the offset leads to a SpecCharVar, and the storage bound is its value member, not
// the start of the struct.
struct SpecVarDesc {
  const char* name;
  size_t offset;
  char type;
};

#define SPEC_N(nm, field) {nm, offsetof(SpecVars, field), 'n'}
const SpecVarDesc kSpecVars[] = {
    SPEC_N("_ITER_", iter),   SPEC_N("_SITER_", siter), SPEC_N("_FITER_", fiter),
    SPEC_N("_OBS_", obs),     SPEC_N("_NUSED_", nused), SPEC_N("_NMISS_", nmiss),
    SPEC_N("_WEIGHT_", weight), SPEC_N("_REP_", rep), SPEC_N("_LAG_", lag),
    SPEC_N("_SIMITER_", simiter),
    {"_METHOD_", offsetof(SpecVars, method), 'c'},
    {"_MODE_", offsetof(SpecVars, mode), 'c'},
    SPEC_N("_#seidel", seidel),
};
#undef SPEC_N

// Copies exactly 8 bytes and no NUL, so the text must be padded with blanks to at least 8
// characters.
void setText8(SpecCharVar& v, const char* text) { std::memcpy(v.value, text, 8); }

}  // namespace

void modrun_declspecvars(RunContext* run) {
  ProcState* ps = run->ps;
  SpecVars& sv = ps->spec;
  for (SpecCharVar* cv : {&sv.method, &sv.mode}) {
    cv->length = 8;
    cv->capacity = 8;
    // The pointer leads into the same struct, so the block must stay at its address from here on.
    cv->text = cv->value;
    std::memset(cv->value, ' ', 8);
  }
  for (const SpecVarDesc& d : kSpecVars) {
    char* cell = reinterpret_cast<char*>(&sv) + d.offset;
    void* storage = d.type == 'c' ? static_cast<void*>(reinterpret_cast<SpecCharVar*>(cell)->value)
                                  : static_cast<void*>(cell);
    SymbolRecord* sym = nullptr;
    int rc = qzSymBindStorage(d.name, (int32_t)std::strlen(d.name), d.type, 8, storage, run->program, &sym);
    if (rc != 0) continue;  // a program without the variable does not need it
    if (std::strcmp(d.name, "_NUSED_") == 0) {
      sv.nused = kMissing;
      ps->nusedSym = sym;
      qzSymStorageBind(sym, &sv.nused, run->program);
    } else if (std::strcmp(d.name, "_#seidel") == 0) {
      sv.seidelSym = sym;
    }
  }
  sv.nused = kMissing;
}

void modrun_setspecvars(RunContext* run) {
  ProcState* ps = run->ps;
  SpecVars& sv = ps->spec;
  const FitHead* fit = run->fit ? fitHead(run->fit) : nullptr;
  const SolveHead* sol = run->solve ? solveHead(run->solve) : nullptr;
  const double fitIter = fit ? fit->iteration : 0.0;
  const double obs = sol ? sol->obs : 0.0;
  switch (ps->mode) {
    case RunMode::Fit:
      if (ps->passLetter == PassLetter::Statistics) {
        sv.fiter = kMissing;
        sv.siter = kMissing;
      } else {
        sv.fiter = fitIter;
        sv.siter = kMissing;
      }
      sv.iter = fitIter;
      sv.obs = obs;
      sv.nused = fit ? fit->nused : 0.0;
      sv.nmiss = fit ? fit->nmiss : 0.0;
      sv.weight = 1.0;
      break;
    // Neither this case nor the default one writes nused, which keeps its earlier value.
    case RunMode::Solve:
      sv.fiter = sv.siter = sv.iter = kMissing;
      sv.obs = obs;
      sv.nmiss = kMissing;
      sv.weight = kMissing;
      break;
    default:
      sv.fiter = sv.siter = kMissing;
      sv.iter = fitIter;
      sv.obs = obs;
      sv.nmiss = kMissing;
      sv.weight = 1.0;
      break;
  }
  sv.rep = sol ? sol->rep : 0.0;
  sv.lag = kMissing;
  if (ps->mode == RunMode::Fit) {
    // Written as eight blanks, so that no method name from an earlier solve remains during a fit.
    setText8(sv.method, "        ");
    setText8(sv.mode, "ESTIMATE");
  } else {
    // A code that names no method (options never normalised by a set-up)
    // shows as the one-pass method.
    const SolveMethodDef* m = solvemethod_find(run->sopts ? run->sopts->solveMethod : 0);
    setText8(sv.method, (m ? *m : solvemethod_def(SolveMethod::OnePass)).outText);
    setText8(sv.mode, (sol && sol->forecast) ? "FORECAST" : "SIMULATE");
  }
}
