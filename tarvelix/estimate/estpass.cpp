// The estimation methods' view of the observation passes: each pass is one
// modpass_run over the current BY group (RANGE window, start-up rows,
// DELETE, STOP and ABORT as the loop handles them), and each observation
// the program ran on cleanly is handed to the method's row function.
#include "tarvelix/estimate/estpass.h"

#include "host/msg.h"
#include "host/program.h"
#include "host/tables.h"
#include "tarvelix/estimate/passes.h"
#include "tarvelix/frame/runctx.h"

namespace {

// Passes do not nest: the row function of the running pass.
struct RowTarget {
  EstRowFn fn;
  void* ctx;
  int32_t row;
  int32_t bad;
};
RowTarget gTarget{};

void toRow(RunContext* run) {
  // An observation with program errors is not used.
  if (run->ds->pass.errorCount > 0) {
    ++gTarget.bad;
    return;
  }
  gTarget.fn(gTarget.ctx, gTarget.row++);
}

}  // namespace

int32_t estpass_load(RunContext* run, EstRows* rows) {
  *rows = EstRows{};
  auto* t = static_cast<HostTable*>(run->ds ? run->ds->holders[kHoldData].table : nullptr);
  if (!t || !run->program) {
    run->ps->stop = 1;
    return 1;
  }
  for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next)
    if (s->column > 0 && s->type == 'n' && s->value) {
      rows->syms.push_back(s);
      rows->cols.push_back(s->column);
    }
  // The rows themselves are read by every pass.
  return 0;
}

int32_t estpass_run(RunContext* run, const EstRows* rows, EstRowFn fn, void* ctx, int32_t* errors) {
  if (!run->program) return 1;
  const RowTarget saved = gTarget;
  gTarget = RowTarget{fn, ctx, 0, 0};
  modpass_run(run, 'c', toRow);
  const PassState& p = run->ds->pass;
  if (errors) *errors += gTarget.bad + p.rejected;
  // The callers' record (never a constant object) counts the rows of the last pass.
  if (rows) const_cast<EstRows*>(rows)->nrows = gTarget.row;
  gTarget = saved;
  return run->ps->stop ? 1 : 0;
}
