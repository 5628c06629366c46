// Clearing a program's statements and code between run groups, and the
// reports of its execution state.
#include <algorithm>
#include <cstdio>

#include "minihost/core/host.h"
#include "minihost/program/program.h"
#include "host/missing.h"

namespace minihost::program {

void Program::clearSection(int index) {
  if (index < 0 || index > 4) return;
  Section& s = sections[index];
  s.stmts.clear();
  s.ir.clear();
  s.code.clear();
  s.src.clear();
  s.labels.clear();
  s.text.clear();
  s.sourceLen = 0;
  s.statements = 0;
  s.compiled = false;
  ready = false;
}

// Symbols survive (the procedure keeps pointers to them); what the compiler
// recorded on them goes, so the next statements compile as into a new
// program. Array symbols are the compiler's own and are dropped from the
// table so that the next program may declare the names again.
void Program::clearAll() {
  for (int k = 0; k < 5; ++k) clearSection(k);
  deriv.reset();
  derivFlag = nullptr;
  initPairs.clear();
  SymbolRecord* prev = nullptr;
  for (SymbolRecord* s = first; s;) {
    SymbolRecord* next = s->next;
    if (s->kind == 'a') {
      byName.erase(std::string_view(s->name), s);
      if (prev) prev->next = next;
      else first = next;
      if (last == s) last = prev;
      s->next = nullptr;
    } else {
      prev = s;
    }
    s = next;
  }
  for (SymbolRecord& s : syms) {
    SymExtra& x = extra(&s);
    // A compiled array's information no longer reaches its values.
    if (x.arrayId >= 0 && x.arrayInfo) x.arrayInfo->data = nullptr;
    x.retained = x.hasInit = x.local = x.equation = false;
    x.init = 0;
    x.arrayId = -1;
    x.seidelVar = x.seidelPred = nullptr;
    x.seidelSlot = -1;
    x.seidelUnfit = false;
    if (x.hasLinks()) {
      SymLinks& l = x.more();
      l.textInit.clear();
      l.depsDirect.clear();
      l.depsIndirect.clear();
      l.lagsDirect.clear();
      l.depsLagged.clear();
    }
    s.lag = 0;
    symFlagA(&s) &= (uint8_t)~kSymAReferenced;
    if (!x.bound) symFlagA(&s) &= (uint8_t)~kSymAAssigned;
  }
  arrays.clear();
  lags.clear();
  literals.clear();
  routines.clear();
  putStmts.clear();
  callSites.clear();
  failTexts.clear();
  charIns.clear();
  charLits.clear();
  charTemps.clear();
  charResetSyms.clear();
  procInsert.clear();
  retainedSyms.clear();
  resetSyms.clear();
  actualCopies.clear();
  seidelSym = nullptr;
  seidelGates.clear();
  seidelSlots = 0;
  eqVars.clear();
  dertStates.clear();
  temps.clear();
  callStack.clear();
  linkStack.clear();
  frames.clear();
  mainTemps = 0;
  maxLag = 0;
  usesDraws = false;
  compileErrors = 0;
  execErrors = 0;
  linked = false;
  depsBuilt = false;
  if (handle) handle->deps = nullptr;
}

namespace {
std::string number(double v) {
  if (ismissing(v)) return ".";
  char b[40];
  std::snprintf(b, sizeof b, "%.12g", v);
  return b;
}
}  // namespace

// Level 0: the variables the program reads or assigns; level 1 also the
// compiler's own and the procedure's symbols, character values included.
std::string Program::errorDump(int level) {
  std::string out = "Program execution state: " + std::to_string(execErrors) + " program error" +
                    (execErrors == 1 ? "" : "s") + " since the last reset.\n";
  std::string line;
  for (SymbolRecord* s = first; s; s = s->next) {
    if (s->kind != 'v') continue;
    const bool used = symFlagA(s) & (kSymAReferenced | kSymAAssigned);
    const bool own = (symFlagB(s) & kSymBCompiler) || (symFlagA(s) & kSymACreated);
    if (level < 1 && (!used || own)) continue;
    std::string item = std::string(s->name, s->nameLen) + "=";
    if (s->type == 'c') {
      std::string t = s->text ? std::string(s->text, (size_t)std::max(s->length, 0)) : std::string();
      while (!t.empty() && (t.back() == ' ' || t.back() == 0)) t.pop_back();
      item += t;
    } else {
      item += number(s->value ? *s->value : kMissing);
    }
    if (!line.empty() && line.size() + 1 + item.size() > 78) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + item;
  }
  if (!line.empty()) out += line + "\n";
  return out;
}

}  // namespace minihost::program
