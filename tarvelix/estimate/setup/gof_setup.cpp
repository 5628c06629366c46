// The set-up of the goodness of fit by equation (the GOF option of FIT):
// each equation's own endogenous variable and the derivatives of the
// equations by them, before the program's code is generated.
#include "tarvelix/estimate/setup/gof.h"

#include "host/msg.h"
#include "tarvelix/estimate/setup/fiml_system.h"
#include "tarvelix/estimate/setup/steps.h"
#include "tarvelix/frame/runctx.h"
#include "msg_codes.h"

using namespace zeltset;

namespace {

// The variables of the equations, as FIML's system finds them: the
// variable an equation predicts, or the qualifying variables a
// general-form equation depends on. Returns the number found, counting a
// variable as often as equations name it.
int32_t findColumns(RunContext* run, const FitProblem& M, SymbolList& cols) {
  int32_t found = 0;
  for (int32_t e = 0; e < M.eqSyms.count; ++e) found += equationColumns(run, M, e, cols);
  return found;
}

// The diagonal of a pattern whose first q rows and columns pair up.
void diagonal(const SparsePattern& p, int32_t q, SymbolRecord** diag) {
  for (int32_t k = 0; k < p.cells.count; ++k) {
    const int32_t r = p.rowIndex[k];
    if (r == p.colIndex[k] && r >= 0 && r < q) diag[r] = p.cells.items[k];
  }
}

}  // namespace

void zeltset_gofsetup(RunContext* run) {
  FitState* f = run->fit;
  StmtOptions* o = run->opts;
  if (!o || !o->gof) return;
  const FitProblem& M = f->prob[kProbMain];
  const int32_t q = M.eqSyms.count;
  auto* g = take<GofState>(run, 1);
  if (!g) return;
  g->neq = q;
  g->eqSyms = take<SymbolRecord*>(run, q);
  g->diag = take<SymbolRecord*>(run, q);
  g->vars = take<SymbolRecord*>(run, q);
  g->recs = take<GofRecord>(run, q);
  g->obsValues = take<double>(run, 2 * (int64_t)q);
  if (run->ps->stop || !g->eqSyms || !g->diag || !g->vars || !g->recs || !g->obsValues) return;
  for (int32_t e = 0; e < q; ++e) g->eqSyms[e] = M.eqSyms.items[e];
  // FIML's system already holds the derivatives of the equations by their
  // variables: its diagonal serves.
  if (const FimlSystem* s = f->fiml; s && s->q == q) {
    for (int32_t e = 0; e < q; ++e) g->vars[e] = s->cols.items[e];
    diagonal(s->jac, q, g->diag);
    f->gof = g;
    return;
  }
  ProgramHandle* prog = run->program;
  SymbolList cols{};
  if (!listInit(run, &cols, q)) return;
  const int32_t found = findColumns(run, M, cols);
  if (found != q || cols.count != q) {
    // Not one variable per equation: the statistics cannot be formed, and
    // the fit goes on without them.
    qzMsgPut(kDomain, msg235::kGofStatisticsNotComputedEndogenous, {MsgArg::I(found), MsgArg::I(q)}, MsgSeverity::Warning);
    qzSymListFree(&cols);
    o->gof = 0;
    return;
  }
  DerivTriples triples{};
  listInit(run, &triples.actual, q);
  listInit(run, &triples.vars, q);
  for (int32_t k = 0; k < cols.count; ++k)
    if (SymbolRecord* a = findPrefixed(run, "ACTUAL.", cols.items[k])) {
      qzSymListAdd(&triples.actual, a, prog);
      qzSymListAdd(&triples.vars, cols.items[k], prog);
    }
  const int rc = qzDerivSetup(&g->pattern, &M.eqSyms, &cols, 201, 101, 0, &triples, prog);
  qzSymListFree(&triples.actual);
  qzSymListFree(&triples.vars);
  for (int32_t e = 0; e < q; ++e) g->vars[e] = cols.items[e];
  qzSymListFree(&cols);
  // The pattern is the state's to release, also after a failure.
  g->ownPattern = 1;
  f->gof = g;
  if (rc != 0) {
    qzMsgPutRc((uint32_t)rc);
    run->ps->stop = 1;
    return;
  }
  diagonal(g->pattern, q, g->diag);
}

void zeltset_gofrelease(RunContext* run) {
  FitState* f = run->fit;
  if (!f || !f->gof) return;
  if (f->gof->ownPattern) qzCodeBlockFree(&f->gof->pattern);
  f->gof = nullptr;
}
