// The work areas of the observation passes: the program's data variables
// bound to the rows of DATA=, and the pool arrays a pass of the current
// problem fills (observation row, residual and system cross-products, S,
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

// The keep list of DATA=: the columns a FIT task can read
// (modpass_fitcolumns), every column for SOLVE. The list is closed: the
// host refuses a binding outside it, so a column left out shows as an
// error, never as missing values. False, with the stop flag, when the host
// refused the list.
bool keepColumns(RunContext* run, HostTable* t, std::vector<int32_t>& keep) {
  if (run->ps->mode != 's' && run->fit) {
    keep = modpass_fitcolumns(run, t);
  } else {
    int32_t vars = 0;
    qzTableNameGet(t, &vars);
    keep.clear();
    for (int32_t i = 1; i <= vars; ++i) keep.push_back(i);
  }
  int rc = qzTableKeepSet(t, keep.data(), (int32_t)keep.size());
  if (rc == 0) rc = qzTableKeepClose(t);
  if (rc != 0 && rc != kStatusNoTableService) {
    qzMsgPutRc((uint32_t)rc);
    run->ps->stop = 1;
    return false;
  }
  return true;
}

// The program's data variables read the rows of DATA=: numeric variables
// take doubles, character variables the column's text, blank-padded to
// their own length. Only the kept columns are bound; a binding the host
// refuses stops the task.
void bindDataVariables(RunContext* run) {
  PassState& p = run->ds->pass;
  HostTable* t = modpass_datatable(run);
  if (!t || p.binding) return;
  std::vector<int32_t> keep;
  if (!keepColumns(run, t, keep)) return;
  auto kept = [&](const SymbolRecord* s) { return std::binary_search(keep.begin(), keep.end(), s->column); };
  auto isChar = [](const SymbolRecord* s) { return s->type == 'c' && s->text && s->length > 0; };
  int32_t n = 0, nChar = 0;
  for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next) {
    if (s->column <= 0 || !kept(s)) continue;
    if (s->value && s->type == 'n') ++n;
    else if (isChar(s)) ++nChar;
  }
  HostBindList* l = nullptr;
  p.dataCells = static_cast<double**>(area(run, 8LL * (n > 0 ? n : 1)));
  p.nDataCells = 0;
  p.nTextCells = 0;
  if (p.dataCells && qzTableBindListOpen(t, n + nChar > 0 ? n + nChar : 1, &l) == 0 && l) {
    int rc = 0;
    for (SymbolRecord* s = qzSymFirst(run->program); s && rc == 0; s = s->next) {
      if (s->column <= 0 || !kept(s)) continue;
      HostVarDesc d{};
      if (qzTableVarDesc(t, s->column, &d) != 0) continue;
      if (isChar(s)) {
        if (d.type == kVarCharacter) {
          rc = qzTableVarBind(l, s->column, 0, s->text, s->length, kBindText, 0, 0);
          if (rc == 0) ++p.nTextCells;
        }
        continue;
      }
      if (!s->value || s->type != 'n' || d.type != kVarNumeric) continue;
      rc = qzTableVarBind(l, s->column, 0, s->value, 8, kBindDouble, 0, 0);
      if (rc == 0) p.dataCells[p.nDataCells++] = s->value;
    }
    qzTableBindListEnd(l);
    p.binding = l;
    if (rc != 0 && rc != kStatusNoTableService) {
      qzMsgPutRc((uint32_t)rc);
      run->ps->stop = 1;
    }
  }
}

}  // namespace

int modpass_workareas(RunContext* run) {
  FitState* f = run->fit;
  ProcState* ps = run->ps;
  bindDataVariables(run);
  // SOLVE has no estimation work areas: the binding is all it needs.
  if (ps->mode == 's' || !f) return ps->stop ? 1 : 0;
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

