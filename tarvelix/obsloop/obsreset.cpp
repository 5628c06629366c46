// The observation reset of SOLVE (function-vector slot 36): before an
// observation the solve variables take their data values, or the missing
// value where DATA= has none, from the cells of the pass that runs now.
#include "host/missing.h"
#include "tarvelix/obsloop/obsloop.h"
#include "tarvelix/frame/runctx.h"

void modpass_obsreset(RunContext* run) {
  const PassContext* ctx = currentPassContext();
  if (!run || !run->ps || run->ps->mode != RunMode::Solve || !ctx) return;
  const PassContext::SolveCells& sc = ctx->solveCells;
  for (int32_t i = 0; i < sc.n; ++i)
    if (sc.var && sc.var[i]) *sc.var[i] = sc.data ? sc.data[i] : kMissing;
}
