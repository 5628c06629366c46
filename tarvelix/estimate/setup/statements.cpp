// The TEST, ESTIMATE, RESTRICT and BOUNDS statements of a FIT task compiled
// against the model: the derivatives of every restriction and term with
// respect to the estimated parameters, the check that they read parameters
// only, and the names and texts the reports show.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/kernel.h"
#include "tarvelix/estimate/setup/steps.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/modtask.h"
#include "msg_codes.h"

using namespace zeltset;

namespace {

MsgArg nameArg(const SymbolRecord* s) { return MsgArg::N(s->name, s->nameLen); }

bool modelVariable(const SymbolRecord* s) { return s->subclass == 2 || s->subclass == 3 || s->subclass == 10; }

// Restrictions and terms may read parameters and whatever is computed from
// parameters alone; a model or data-set variable makes the statement
// depend on the observation. Reported, not refused.
void parameterOnly(RunContext* run, const char* keyword, const SymbolList& others) {
  ProgramDeps* d = run->program->deps;
  for (int32_t i = 0; i < others.count; ++i) {
    SymbolRecord* s = others.items[i];
    bool bad = false;
    if (modelVariable(s)) bad = true;
    else if (s->cls == kSymParameter) bad = false;
    else if (s->column >= 1) bad = true;
    else if (s->cls == kSymVariable)
      for (int list = 0; list < 2 && !bad; ++list)
        for (SymbolRecord* q = qzDepListHas(d, s, list) ? qzDepListNext(d, s, nullptr, list) : nullptr; q && !bad;
             q = qzDepListNext(d, s, q, list))
          bad = modelVariable(q);
    if (bad) qzMsgPut(kDomain, msg235::kStatementUsesObservationDependentSymbol, {MsgArg::S(keyword), nameArg(s)}, MsgSeverity::Warning);
  }
}

// Entries 0..count-1 grouped by their row (rowOf, rows 0..m-1; others are
// left out), each row's in their own order: m + 1 row starts, then the
// entries. Row r's entries are at [m + 1 + start[r], m + 1 + start[r + 1]).
template <class RowOf>
std::vector<int32_t> byRow(int32_t m, int32_t count, RowOf rowOf) {
  std::vector<int32_t> v((size_t)m + 1 + (size_t)std::max(count, 0), 0);
  for (int32_t k = 0; k < count; ++k) {
    const int32_t r = rowOf(k);
    if (r >= 0 && r < m) ++v[(size_t)r + 1];
  }
  for (int32_t r = 0; r < m; ++r) v[(size_t)r + 1] += v[(size_t)r];
  std::vector<int32_t> next(v.begin(), v.begin() + m);
  for (int32_t k = 0; k < count; ++k) {
    const int32_t r = rowOf(k);
    if (r >= 0 && r < m) v[(size_t)m + 1 + (size_t)next[(size_t)r]++] = k;
  }
  return v;
}

// The first pattern of `rows` in `section` and, when it has entries, the
// second derivatives; then the block's arrays over the rows in order.
// `kind` names the statement in the parameter-only check.
bool compileBlock(RunContext* run, RestrDerivBlock* b, const SymbolList& rows, int section, const char* keyword,
                  bool second = true) {
  ProgramHandle* prog = run->program;
  const SymbolList& parms = run->fit->prob[kProbGmm].parms;
  SymbolList others{};
  if (!listInit(run, &others, 4)) return false;
  int rc = qzDerivPattern(&b->pattern, &rows, &parms, 20, &others, nullptr, section, 1, prog);
  if (rc == 0) {
    parameterOnly(run, keyword, others);
    listInit(run, &b->computeFirst, others.count);
    qzSymListCopy(&others, &b->computeFirst, prog);
  }
  qzSymListFree(&others);
  if (rc == 0 && second && b->pattern.cells.count > 0) {
    rc = qzDerivPattern(&b->second, &b->pattern.cells, &parms, 20, nullptr, &rows, section, 2, prog);
    if (rc == 0) rc = qzDerivCompile(&b->pattern, &b->second, &b->table, prog);
  }
  if (rc != 0) {
    qzMsgPutRc((uint32_t)rc);
    run->ps->stop = 1;
    return false;
  }
  const int32_t m = rows.count, n = parms.count, nz = b->pattern.cells.count;
  b->nRestr = m;
  b->restrSyms = take<SymbolRecord*>(run, m);
  b->kinds = take<char>(run, m);
  b->coefCount = take<int32_t>(run, m);
  b->parmCount = take<int32_t>(run, n);
  b->coefParm = take<int32_t>(run, nz);
  b->coefSyms = take<SymbolRecord*>(run, nz);
  if (run->ps->stop) return false;
  // Entries row by row, each row's in the pattern's order (the entries are
  // bucketed by row once: a scan of every entry for every row would cost
  // the product of the two counts).
  const std::vector<int32_t> firstCoef = byRow(m, nz, [b](int32_t k) { return b->pattern.rowIndex[k]; });
  int32_t at = 0;
  for (int32_t r = 0; r < m; ++r) {
    b->restrSyms[r] = rows.items[r];
    b->kinds[r] = rows.items[r]->cls == 'i' ? 'i' : 'e';
    for (int32_t x = firstCoef[(size_t)r]; x < firstCoef[(size_t)r + 1]; ++x) {
      const int32_t k = firstCoef[(size_t)m + 1 + (size_t)x];
      const int32_t j = b->pattern.colIndex[k];
      b->coefParm[at] = j;
      b->coefSyms[at++] = b->pattern.cells.items[k];
      ++b->coefCount[r];
      if (j >= 0 && j < n) ++b->parmCount[j];
    }
  }
  const int32_t ns = b->table.count;
  if (ns > 0) {
    b->sparseCount = take<int32_t>(run, m);
    b->sparseRow = take<int32_t>(run, ns);
    b->sparseCol = take<int32_t>(run, ns);
    b->sparseSyms = take<SymbolRecord*>(run, ns);
    if (run->ps->stop) return false;
    const std::vector<int32_t> firstSecond = byRow(m, ns, [b](int32_t k) { return b->table.entries[k].row; });
    for (int32_t r = 0; r < m; ++r)
      for (int32_t x = firstSecond[(size_t)r]; x < firstSecond[(size_t)r + 1]; ++x) {
        const int32_t k = firstSecond[(size_t)m + 1 + (size_t)x];
        const SecondDerivEntry& e = b->table.entries[k];
        if (e.var1 < 0 || e.var2 < 0) continue;
        b->sparseRow[b->nSparse] = e.var1;
        b->sparseCol[b->nSparse] = e.var2;
        b->sparseSyms[b->nSparse++] = e.sym;
        ++b->sparseCount[r];
      }
  }
  return true;
}

// A parameter a restriction reads that no fitted equation holds (one
// equation fitted alone for start values, its restriction naming a
// parameter of another) is not estimated: it is held at its value, as
// DROP= holds a parameter, and a NOTE says so; without a value the
// restriction cannot be evaluated, and an ERROR names it.
void heldByRestrict(RunContext* run, const SymbolList& rows) {
  ProgramDeps* d = run->program->deps;
  const SymbolList& parms = run->fit->prob[kProbGmm].parms;
  std::vector<const SymbolRecord*> seen;
  for (int32_t r = 0; r < rows.count; ++r)
    for (int list = 0; list < 2; ++list)
      for (SymbolRecord* q = qzDepListHas(d, rows.items[r], list) ? qzDepListNext(d, rows.items[r], nullptr, list) : nullptr;
           q; q = qzDepListNext(d, rows.items[r], q, list)) {
        if (q->cls != kSymParameter || std::find(seen.begin(), seen.end(), q) != seen.end()) continue;
        // DROP= holds its parameters already and says so.
        bool fitted = false;
        for (int32_t j = 0; j < parms.count && !fitted; ++j) fitted = parms.items[j] == q;
        for (int32_t j = 0; j < run->opts->dropList.count && !fitted; ++j) fitted = run->opts->dropList.items[j] == q;
        if (!fitted) seen.push_back(q);
      }
  for (const SymbolRecord* s : seen) {
    const double v = s->value ? *s->value : kMissing;
    const std::string name(s->name, (size_t)s->nameLen);
    if (notfinite(v)) {
      qzLogPrintf(MsgSeverity::Error,
                  "The parameter %s that RESTRICT reads is in no equation of the FIT and has no value, so the "
                  "restriction cannot be evaluated: give %s a value (PARMS) or fit an equation that holds it.",
                  name.c_str(), name.c_str());
      run->ps->stop = 1;
    } else {
      ++run->ps->fitNotes;
      qzLogPrintf(MsgSeverity::Note,
                  "The parameter %s that RESTRICT reads is in no equation of the FIT: it is not estimated, and is "
                  "held at its value %.12g.",
                  name.c_str(), v);
    }
  }
}

// The restrictions of every RESTRICT statement: equalities first, then the
// inequalities, each group in list order.
void restricts(RunContext* run) {
  ProcState* ps = run->ps;
  ProgramHandle* prog = run->program;
  int32_t total = 0;
  for (auto* r = static_cast<RestrictStmtRecord*>(ps->restricts.head); r; r = r->next) total += r->symbols.count;
  if (total == 0) return;
  SymbolList rows{};
  if (!listInit(run, &rows, total)) return;
  int32_t nIneq = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (auto* r = static_cast<RestrictStmtRecord*>(ps->restricts.head); r; r = r->next)
      for (int32_t i = 0; i < r->symbols.count; ++i) {
        SymbolRecord* s = r->symbols.items[i];
        const bool ineq = s->cls == 'i';
        if (ineq != (pass == 1)) continue;
        qzSymListAdd(&rows, s, prog);
        nIneq += ineq;
      }
  auto* b = take<RestrDerivBlock>(run, 1);
  if (b && compileBlock(run, b, rows, kSectionRestrict, "RESTRICT")) {
    b->nIneq = nIneq;
    run->fit->restr = b;
    heldByRestrict(run, rows);
  } else {
    // Host storage of a failed block goes now; nothing else holds it.
    zeltset_restrfree(b);
  }
  qzSymListFree(&rows);
}

// The statement's text: its expressions as written, joined by commas.
void statementText(RunContext* run, HypStmtRecord* r) {
  int64_t n = 0;
  for (int32_t i = 0; i < r->results.count; ++i) {
    const SymbolRecord* s = r->results.items[i];
    n += (s->info && s->info->label ? s->info->labelLen : s->nameLen) + 2;
  }
  auto* t = static_cast<char*>(modmem_alloc(n + 1, run));
  if (!t) return;
  int64_t at = 0;
  for (int32_t i = 0; i < r->results.count; ++i) {
    const SymbolRecord* s = r->results.items[i];
    const bool labelled = s->info && s->info->label && s->info->labelLen > 0;
    const char* src = labelled ? s->info->label : s->name;
    const int32_t len = labelled ? s->info->labelLen : (int32_t)s->nameLen;
    if (i) {
      t[at++] = ',';
      t[at++] = ' ';
    }
    std::memcpy(t + at, src, (size_t)len);
    at += len;
  }
  t[at] = 0;
  r->text = t;
  r->textLen = (int32_t)at;
}

// Unlinks r (whose predecessor is prev) from a list with head and tail.
void unlink(StmtListHead& l, HypStmtRecord* prev, HypStmtRecord* r) {
  if (prev) prev->next = r->next;
  else l.head = r->next;
  if (l.tail == r) l.tail = prev;
}

// TEST statements (their restrictions with first and second derivatives)
// and ESTIMATE statements (the first derivatives of their terms): one of
// no estimated parameter leaves its list for good with `dropMsg`.
void hypotheses(RunContext* run, StmtListHead& list, int section, const char* keyword, int dropMsg) {
  const bool test = section == kSectionTest;
  int32_t number = 0;
  HypStmtRecord* prev = nullptr;
  for (auto* r = static_cast<HypStmtRecord*>(list.head); r; ++number) {
    auto* next = r->next;
    auto* b = take<RestrDerivBlock>(run, 1);
    if (!b || !compileBlock(run, b, r->results, section, keyword, test)) {
      zeltset_restrfree(b);
      return;
    }
    // A TEST is named by its label, else by its place in the list.
    const char* label = nullptr;
    int32_t labelLen = 0;
    if (test && qzDerivCount(r->code, &label, &labelLen) == 0 && label && labelLen > 0) {
      r->name = label;
      r->nameLen = labelLen;
    } else if (test) {
      auto* n = static_cast<char*>(modmem_alloc(11, run));
      r->nameLen = qzDerivAttach(n, "Test", 4, number, 0);
      r->name = n;
    }
    statementText(run, r);
    if (b->pattern.cells.count == 0) {
      qzMsgPut(kDomain, dropMsg, {MsgArg::N(r->text ? r->text : "", r->textLen)});
      zeltset_restrfree(b);
      unlink(list, prev, r);
    } else {
      r->block = b;
      prev = r;
    }
    r = next;
  }
}

// BOUNDS may relate parameters and constants only.
void bounds(RunContext* run) {
  ProcState* ps = run->ps;
  if (!ps->bounds.head) return;
  SymbolList bad{};
  if (!listInit(run, &bad, 4)) return;
  for (auto* r = static_cast<BoundsStmtRecord*>(ps->bounds.head); r; r = r->next)
    for (const SymbolList* l : {&r->lower, &r->upper, &r->strictLower, &r->strictUpper})
      for (int32_t i = 0; i < l->count; ++i) {
        SymbolRecord* s = l->items[i];
        if (s->kind == 'l' || s->kind == 't' || s->kind == 'd' || s->cls == kSymParameter || (symFlagB(s) & kSymBCompiler))
          continue;
        qzSymListAddUnique(&bad, s, run->program);
      }
  if (bad.count > 0) {
    ps->stop = 1;
    qzMsgPut(kDomain, msg235::kBoundsNamesNonParameters, {}, MsgSeverity::Error);
    for (int32_t i = 0; i < bad.count; ++i)
      qzLogPrintf(MsgSeverity::Error, "%.*s", (int)bad.items[i]->nameLen, bad.items[i]->name);
  }
  qzSymListFree(&bad);
}

}  // namespace

void attachtests(RunContext* run) {
  hypotheses(run, run->ps->tests, kSectionTest, "TEST", 982);
  hypotheses(run, run->ps->estimates, kSectionEstimate, "ESTIMATE", 984);
  restricts(run);
  bounds(run);
}

void zeltset_restrfree(RestrDerivBlock* b) {
  if (!b) return;
  qzDerivTableFree(&b->table);
  qzCodeBlockFree(&b->second);
  qzCodeBlockFree(&b->pattern);
  qzSymListFree(&b->computeFirst);
}
