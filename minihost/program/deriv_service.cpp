// The derivative and code-block entries of the HostProgram family.
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "minihost/core/host.h"
#include "minihost/program/deriv.h"

namespace minihost {
namespace {

using program::Program;
using program::programOf;

// The patterns handed out and not yet given back (qzCodeBlockFree), known
// by their row-count arrays, which only this service makes.
std::unordered_set<const int32_t*>& heldPatterns() {
  static std::unordered_set<const int32_t*> held;
  return held;
}

int fillPattern(Program& p, SparsePattern* out, const SymbolList* rows, const SymbolList* cols, int section,
                const DerivTriples* triples) {
  if (out) heldPatterns().erase(out->rowCounts);
  const int rc = program::derivPatternFill(p, out, rows, cols, section, triples);
  if (out && out->rowCounts) heldPatterns().insert(out->rowCounts);
  return rc;
}

int derivSetup(SparsePattern* out, const SymbolList* rows, const SymbolList* cols, int, int, int,
               const DerivTriples* triples, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || p->clone) return (int)kStatusNoService;
  return fillPattern(*p, out, rows, cols, kSectionModel, triples);
}

int derivPattern(SparsePattern* out, const SymbolList* rows, const SymbolList* cols, int cls, SymbolList* others,
                 const SymbolList*, int section, int pass, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || p->clone || !rows) return (int)kStatusNoService;
  if (int rc = fillPattern(*p, out, rows, cols, section, nullptr)) return rc;
  if (pass == 1) program::derivOthers(*p, rows, cls, others);
  return 0;
}

int derivCompile(const SparsePattern* first, const SparsePattern* second, SecondDerivTable* t, ProgramHandle* h) {
  if (!programOf(h)) return (int)kStatusNoService;
  return program::derivTableFill(first, second, t);
}

int derivAttach(char* block, const char* prefix, int32_t plen, int32_t number, int) {
  if (!block) return 0;
  const int n = std::snprintf(block, 11, "%.*s%d", (int)(prefix ? plen : 0), prefix ? prefix : "", (int)number);
  return n < 0 ? 0 : n > 10 ? 10 : n;
}

int codeBlockInit(SymbolList* l, int category, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !l) return (int)kStatusNoService;
  const HostProgram& S = programService();
  for (SymbolRecord* s = p->first; s; s = s->next) {
    bool take = false;
    const std::string n = s->name;
    switch (category) {
      case 0:
        take = (symFlagA(s) & kSymAAssigned) &&
               (n.rfind("RESID.", 0) == 0 || n.rfind("EQ.", 0) == 0 || n.rfind("ERROR.", 0) == 0);
        break;
      case 19:
        // The derivative symbols of differential equations: the DERT. symbols
        // the program assigns, their target the state variable. (The
        // service's own @ symbols are not: they are no time derivatives.)
        if (n.rfind("DERT.", 0) == 0 && n.size() > 5 && (symFlagA(s) & kSymAAssigned)) {
          if (!s->info) s->info = &p->infos.emplace_back();
          if (!s->info->target) s->info->target = p->find(n.substr(5));
          take = s->info->target != nullptr;
        }
        break;
      case 3: take = s->kind == 'v' && s->type == 'n' && !(symFlagB(s) & kSymBCompiler); break;
      default: break;
    }
    if (take)
      if (int rc = S.listAdd(l, s, h)) return rc;
  }
  return 0;
}

int codeBlockGen(void*, void*, int32_t* out, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || p->clone) return (int)kStatusNoService;
  bool fresh = false;
  for (const auto& s : p->sections) fresh = fresh || (!s.compiled && !s.stmts.empty());
  if (fresh || !p->ready)
    if (int rc = p->codeGen()) return rc;
  for (int k = 0; k < 5; ++k)
    if (int rc = program::derivRebuild(*p, k)) {
      p->releaseIr();
      return rc;
    }
  p->releaseIr();
  p->link();
  if (out) *out = p->maxLag;
  return 0;
}

int codeBlockVars(const SymbolList* l, int32_t* count, int32_t* second, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p) return (int)kStatusNoService;
  const int rc = program::derivLagLength(*p, l, count, second);
  p->releaseIr();
  return rc;
}

int codeBlockList(const SparsePattern* pat, const char* title, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p) return (int)kStatusNoService;
  const std::string text = program::derivListing(*p, pat, title);
  p->releaseIr();
  std::fputs(text.c_str(), config().log);
  std::fflush(config().log);
  return 0;
}

// The derivative word of qzExec: 0 runs the model alone (the derivative
// symbols keep their values, derivative lag histories do not advance); any
// other value runs the model with every derivative compiled for the section,
// first and second (the callers pass 1 or 2, and the 1 of a full-information
// fit needs the second level). The model's values are the same either way.
int exec(void*, void*, void*, int, int, int deriv, int, int, int32_t* errors, int, ProgramHandle* h) {
  Program* const p = programOf(h);
  if (!p) return kExecFailure;
  double* const on = program::derivSwitch(*p);
  if (on) *on = deriv != 0 ? 1 : 0;
  const int rc = p->exec(errors);
  if (on) *on = 1;   // the compiler's own entry runs everything
  return rc;
}

// The statement piece is the tree of the statement's expressions; the
// parser keeps a quoted label in the tree's text.
int derivCount(const void* piece, const char** text, int32_t* length) {
  if (text) *text = nullptr;
  if (length) *length = 0;
  const auto* e = static_cast<const parse::Expr*>(piece);
  if (!e) return (int)kStatusNoService;
  if (e->kind != parse::ExprKind::List || e->text.empty()) return 0;
  if (text) *text = e->text.c_str();
  if (length) *length = (int32_t)e->text.size();
  return 0;
}

int derivOrderSet(const SymbolList* vars, int32_t, const SparsePattern* pat, int, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !vars || !pat) return (int)kStatusNoService;
  bool same = pat->columns.count == vars->count;
  for (int32_t i = 0; same && i < vars->count; ++i) same = pat->columns.items[i] == vars->items[i];
  if (!same) return (int)(0x1F800u | 3u);
  // The sweep runs in one execution when every solve variable's equation
  // (a row of the pattern) is its normal-form statement: each such
  // statement then assigns its variable while _#seidel is nonzero.
  p->seidelGates.assign((size_t)p->seidelSlots, 0);
  p->seidelSym = nullptr;
  std::unordered_set<const SymbolRecord*> rowVars;
  for (int32_t r = 0; r < pat->rows.count; ++r)
    if (SymbolRecord* e = pat->rows.items[r]; e && e->host)
      if (const SymbolRecord* y = p->extra(e).seidelVar) rowVars.insert(y);
  SymbolRecord* sw = p->find("_#SEIDEL");
  bool all = sw != nullptr && sw->value != nullptr;
  for (int32_t i = 0; all && i < vars->count; ++i) {
    SymbolRecord* y = vars->items[i];
    all = y && y->host && rowVars.count(y) && !p->extra(y).seidelUnfit && p->extra(y).seidelSlot >= 0;
  }
  if (!all) return (int)(0x1F800u | 4u);
  for (int32_t i = 0; i < vars->count; ++i) p->seidelGates[(size_t)p->extra(vars->items[i]).seidelSlot] = 1;
  p->seidelSym = sw;
  return 0;
}

void codeBlockFree(SparsePattern* pat) {
  if (pat) heldPatterns().erase(pat->rowCounts);
  program::patternFree(pat);
}
void derivTableFree(SecondDerivTable* t) { program::derivTableRelease(t); }

}  // namespace

size_t program::derivPatternsHeld() { return heldPatterns().size(); }

const HostProgram& programService() {
  static const HostProgram table = [] {
    HostProgram t = kProgram;
    t.exec = exec;
    t.derivCount = derivCount;
    t.derivOrderSet = derivOrderSet;
    t.derivSetup = derivSetup;
    t.derivPattern = derivPattern;
    t.derivCompile = derivCompile;
    t.derivAttach = derivAttach;
    t.codeBlockInit = codeBlockInit;
    t.codeBlockGen = codeBlockGen;
    t.codeBlockVars = codeBlockVars;
    t.codeBlockList = codeBlockList;
    t.codeBlockFree = codeBlockFree;
    t.derivTableFree = derivTableFree;
    return t;
  }();
  return table;
}

}  // namespace minihost
