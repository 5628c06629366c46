// The program's data variables bound to the rows of DATA=: the kept
// columns of the table, numeric variables reading doubles and character
// variables the column's text.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "host/msg.h"
#include "host/program.h"
#include "host/tablekeep.h"
#include "host/tables.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/obsloop/notes.h"
#include "tarvelix/obsloop/obsloop.h"
#include "msg_codes.h"

namespace {

// A character variable that can hold a column's text.
bool isCharacterVariable(const SymbolRecord* s) { return s->type == 'c' && s->text && s->length > 0; }

// The largest work area a pass asks of a pool.
constexpr int64_t kMaxAreaBytes = 2147483647;

// Pool storage of the pass areas (zero-filled), or null with the stop flag.
void* area(RunContext* run, HostPool* pool, int64_t bytes) {
  if (bytes < 8) bytes = 8;
  if (bytes > kMaxAreaBytes) {
    if (!run->ps->stop) qzMsgPut(kPassDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage);
    run->ps->stop = 1;
    run->ps->print.memoryUse = 1;
    return nullptr;
  }
  void* p = modmem_poolalloc(pool, bytes, run);
  if (!p) run->ps->stop = 1;
  return p;
}

// The keep list of DATA=: the columns the caller's list gives, else every
// column. The list is closed: the host refuses a binding outside it, so a
// column left out shows as an error, never as missing values. False, with
// the stop flag, when the host refused the list.
bool keepColumns(RunContext* run, HostTable* t, KeepColumnsFn columns, std::vector<int32_t>& keep) {
  if (columns) {
    keep = columns(run, t);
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
void bindDataVariables(RunContext* run, HostPool* pool, KeepColumnsFn columns) {
  PassState& p = run->ds->pass;
  HostTable* t = modpass_datatable(run);
  if (!t || p.binding) return;
  std::vector<int32_t> keep;
  if (!keepColumns(run, t, columns, keep)) return;
  auto kept = [&](const SymbolRecord* s) { return std::binary_search(keep.begin(), keep.end(), s->column); };
  int32_t n = 0, nChar = 0;
  for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next) {
    if (s->column <= 0 || !kept(s)) continue;
    if (s->value && s->type == 'n') ++n;
    else if (isCharacterVariable(s)) ++nChar;
  }
  HostBindList* l = nullptr;
  p.dataCells = static_cast<double**>(area(run, pool, 8LL * (n > 0 ? n : 1)));
  p.nDataCells = 0;
  p.nTextCells = 0;
  if (p.dataCells && qzTableBindListOpen(t, n + nChar > 0 ? n + nChar : 1, &l) == 0 && l) {
    const int rc = modpass_bindcolumns(run->program, t, l, &keep, p.dataCells, &p.nDataCells, &p.nTextCells);
    qzTableBindListEnd(l);
    p.binding = l;
    if (rc != 0 && rc != kStatusNoTableService) {
      qzMsgPutRc((uint32_t)rc);
      run->ps->stop = 1;
    }
  }
}

}  // namespace

int modpass_bindcolumns(ProgramHandle* program, HostTable* t, HostBindList* l, const std::vector<int32_t>* keep,
                        double** cells, int32_t* nCells, int32_t* nText) {
  int rc = 0;
  for (SymbolRecord* s = qzSymFirst(program); s && rc == 0; s = s->next) {
    if (s->column <= 0) continue;
    if (keep && !std::binary_search(keep->begin(), keep->end(), s->column)) continue;
    HostVarDesc d{};
    if (qzTableVarDesc(t, s->column, &d) != 0) continue;
    if (isCharacterVariable(s)) {
      if (d.type == kVarCharacter) {
        rc = qzTableVarBind(l, s->column, 0, s->text, s->length, kBindText, 0, 0);
        if (rc == 0) ++*nText;
      }
      continue;
    }
    if (!s->value || s->type != 'n' || d.type != kVarNumeric) continue;
    rc = qzTableVarBind(l, s->column, 0, s->value, 8, kBindDouble, 0, 0);
    if (rc == 0) cells[(*nCells)++] = s->value;
  }
  return rc;
}

int modpass_binddata(RunContext* run, HostPool* pool, KeepColumnsFn keep) {
  bindDataVariables(run, pool, keep);
  return run->ps->stop ? 1 : 0;
}
