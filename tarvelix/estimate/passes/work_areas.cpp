// The work areas of the FIT's observation passes: the program's data
// variables bound to the rows of DATA= (the columns a FIT task can read,
// through the loop's modpass_binddata), and the pool arrays a pass of the
// current problem fills (observation row, residual and system cross-products, S,
// the parameter covariance, the sweep work).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "host/msg.h"
#include "host/program.h"
#include "host/tablekeep.h"
#include "host/tables.h"
#include "tarvelix/obsloop/notes.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/estimate/setup/setup.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/optim/sweep.h"
#include "msg_codes.h"

namespace {

// Pool storage of the pass areas (zero-filled), or null with the stop flag.
void* area(RunContext* run, int64_t bytes) {
  if (bytes < 8) bytes = 8;
  if (zeltset_checksize(run, bytes)) return nullptr;
  void* p = modmem_poolalloc(run->fit && run->fit->pool ? run->fit->pool : run->pool, bytes, run);
  if (!p) run->ps->stop = 1;
  return p;
}

}  // namespace

int zeltobs_workareas(RunContext* run) {
  FitState* f = run->fit;
  ProcState* ps = run->ps;
  // The data cells come from the FIT's pool; outside a FIT every column is
  // kept.
  modpass_binddata(run, f && f->pool ? f->pool : run->pool, ps->mode != RunMode::Solve && f ? zeltobs_fitcolumns : nullptr);
  // SOLVE has no estimation work areas: the binding is all it needs.
  if (ps->mode == RunMode::Solve || !f) return ps->stop ? 1 : 0;
  FitProblem* cur = f->current ? f->current : &f->prob[kProbMain];
  const int64_t n = cur->rowCount > 0 ? cur->rowCount : 1;
  const int64_t m = cur->eqSyms.count > 0 ? cur->eqSyms.count : 1;
  const int64_t np = cur->npar + 1;
  const int64_t tn = n * (n + 1) / 2, tm = m * (m + 1) / 2;
  f->obsRow = static_cast<double*>(area(run, 8 * n));
  f->resXpx = static_cast<double*>(area(run, 8 * tm));
  f->xpx2 = static_cast<double*>(area(run, 8 * tn));
  f->eqNobs = static_cast<int32_t*>(area(run, 4 * m));
  f->eqWsum = static_cast<double*>(area(run, 8 * m));
  f->eqFlag = static_cast<char*>(area(run, m + 1));
  f->sMat = static_cast<double*>(area(run, 8 * tm));
  f->wMat = static_cast<double*>(area(run, 8 * tm));
  f->covWeight = static_cast<double*>(area(run, 8 * tm));
  f->eqWork = static_cast<double*>(area(run, 8 * m));
  f->colState = static_cast<char*>(area(run, n + m + 1));
  f->parmState = static_cast<char*>(area(run, np + 1));
  if (!f->parmCov) f->parmCov = static_cast<double*>(area(run, 8 * np * (np + 1) / 2));
  if (!f->crossMat) {
    f->crossMatBytes = 8 * tn;
    f->crossMat = static_cast<double*>(area(run, 8 * tn));
  }
  f->crossMatSaved = static_cast<double*>(area(run, f->crossMatBytes));
  if (f->jwjBytes < 8 * np * (np + 1) / 2) {
    f->jwjBytes = 8 * np * (np + 1) / 2;
    f->jwj = static_cast<double*>(area(run, f->jwjBytes));
    f->jwjCopy = static_cast<double*>(area(run, f->jwjBytes));
  }
  // The system assembly: instruments of every equation, derivative and
  // residual rows.
  const int64_t ns = (int64_t)cur->instTotal + cur->nEntries + m;
  f->sysBytes = 8 * ns * (ns + 1) / 2;
  f->sysMat = static_cast<double*>(area(run, f->sysBytes));
  if (f->sysWeightBytes < 8 * tm) f->sysWeightBytes = 8 * tm;
  f->sysWeight = static_cast<double*>(area(run, f->sysWeightBytes));
  f->gmmFlags = static_cast<uint8_t*>(area(run, ns + 1));
  const int64_t order = std::max<int64_t>(std::max<int64_t>(n, ns), std::max<int64_t>(m, np));
  if (!ps->stop) f->sweep = sweep_worknew(f->pool ? f->pool : run->pool, (int32_t)order, nullptr, nullptr, 0);
  if (!ps->stop && !f->sweep) {
    qzMsgPut(kPassDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage, {}, MsgSeverity::Error);
    ps->stop = 1;
  }
  f->passAreasReady = ps->stop ? 0 : 1;
  return ps->stop ? 1 : 0;
}

