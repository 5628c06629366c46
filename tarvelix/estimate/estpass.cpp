// Minimal observation loop over the rows of the current BY group.
#include "tarvelix/estimate/estpass.h"

#include "host/missing.h"
#include "host/msg.h"
#include "host/program.h"
#include "host/tables.h"
#include "tarvelix/frame/runctx.h"

int32_t estpass_load(RunContext* run, EstRows* rows) {
  *rows = EstRows{};
  auto* t = static_cast<HostTable*>(run->ds ? run->ds->inputTable : nullptr);
  if (!t || !run->program) {
    run->ps->stop = 1;
    return 1;
  }
  for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next)
    if (s->column > 0 && s->type == 'n' && s->value) {
      rows->syms.push_back(s);
      rows->cols.push_back(s->column);
    }
  int64_t expected = 0;
  if (qzTableAttr(t, kAttrObs, &expected) == 0 && expected > 0)
    rows->values.reserve((size_t)expected * rows->syms.size());
  HostCursor c{};
  c.table = t;
  c.request = 11;
  const size_t k = rows->syms.size();
  int rc;
  while ((rc = qzCursorNext(&c)) == 0) {
    for (size_t i = 0; i < k; ++i) {
      double v = kMissing;
      if (qzTableValueGet(t, rows->cols[i], &v) != 0) v = kMissing;
      rows->values.push_back(v);
    }
    ++rows->nrows;
  }
  if (rc != kStatusEndOfData && rc < 0) {
    qzMsgPutRc((uint32_t)rc);
    run->ps->stop = 1;
    return 1;
  }
  return 0;
}

int32_t estpass_run(RunContext* run, const EstRows* rows, EstRowFn fn, void* ctx, int32_t* errors) {
  ProgramHandle* prog = run->program;
  if (!prog) return 1;
  qzExecReset(1, 0, 1, prog);
  const size_t k = rows->syms.size();
  int32_t bad = 0;
  for (int32_t r = 0; r < rows->nrows; ++r) {
    const double* v = rows->values.data() + (size_t)r * k;
    for (size_t i = 0; i < k; ++i) *rows->syms[i]->value = v[i];
    run->ps->spec.obs = r + 1;
    int32_t errs = 0;
    const int st = qzExec(nullptr, nullptr, nullptr, 0, 0, 1, 1, 1, &errs, 0, prog);
    // The lag queues take this observation's values.
    qzExecFinish(prog);
    if (st == kExecStop || st == kExecAbort) {
      if (errors) *errors += bad;
      return st == kExecAbort ? 1 : 0;
    }
    if (st != kExecClean || errs > 0) {
      ++bad;
      continue;
    }
    fn(ctx, r);
  }
  if (errors) *errors += bad;
  return 0;
}
