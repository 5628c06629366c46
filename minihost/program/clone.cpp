// Execution copies of a compiled program (the thread-support extension,
// host/threadext.h): another thread runs the copy while this one runs the
// source, so the copy owns every cell an execution writes: the symbols'
// own value cells and texts, the temporaries, the lag slots, the temporary
// arrays, the routines' stacks, the character temporaries and the error
// counts. The code is the source's, relinked to the copy's cells. Cells
// the module bound to a symbol stay bound in the copy (they are the
// module's); the module binds its own per-copy cells before running the
// copy.
//
// The copy has no statements or intermediate form of its own: it cannot be
// compiled again or differentiated (those services refuse it), and it
// must not outlive its source.
#include <cstring>

#include "minihost/core/host.h"
#include "minihost/program/program.h"

namespace minihost::program {

namespace {

struct Mapper {
  const Program& P;
  Program& C;
  std::unordered_map<const SymbolRecord*, SymbolRecord*>& map;

  SymbolRecord* sym(const SymbolRecord* s) const {
    if (!s) return nullptr;
    auto it = map.find(s);
    return it == map.end() ? nullptr : it->second;
  }
  void syms(std::vector<SymbolRecord*>& v) const {
    for (SymbolRecord*& s : v) s = sym(s);
  }
  void ref(Ref& r) const { r.sym = sym(r.sym); }
  void charRef(CharRef& c) const {
    c.sym = sym(c.sym);
    ref(c.idx);
    c.idxCell = nullptr;
  }
};

}  // namespace

int cloneProgram(const Program& P, Program& C, ProgramHandle* handle) {
  if (!P.ready || P.compileErrors > 0) return 1;
  C.handle = handle;
  C.clone = true;
  Mapper m{P, C, C.cloneMap};

  // Symbols, in the source's order (the chain from qzSymFirst is the same).
  for (const SymbolRecord& s : P.syms) {
    SymbolRecord* d = C.create(s.name, s.kind, s.type);
    C.cloneMap.emplace(&s, d);
  }
  auto src = P.syms.begin();
  for (SymbolRecord& d : C.syms) {
    const SymbolRecord& s = *src++;
    const SymExtra& sx = *static_cast<const SymExtra*>(s.host);
    SymExtra& dx = C.extra(&d);
    std::memcpy(d.flags, s.flags, sizeof d.flags);
    d.cls = s.cls;
    d.subclass = s.subclass;
    d.index = s.index;
    d.index2 = s.index2;
    d.lag = s.lag;
    d.depIndex = s.depIndex;
    d.column = s.column;
    d.length = s.length;
    d.nSaved = s.nSaved;
    d.nElements = s.nElements;
    // Everything but the symbol lists, which are mapped below.
    dx.own = sx.own;
    dx.bound = sx.bound;
    dx.retained = sx.retained;
    dx.hasInit = sx.hasInit;
    dx.init = sx.init;
    dx.local = sx.local;
    dx.equation = sx.equation;
    dx.implicitForm = sx.implicitForm;
    dx.arrayId = sx.arrayId;
    if (sx.hasLinks() || dx.hasLinks()) {
      SymLinks& l = dx.more();
      l = sx.links();
      m.syms(l.usersDirect);
      m.syms(l.usersIndirect);
      m.syms(l.depsDirect);
      m.syms(l.depsIndirect);
      m.syms(l.lagsDirect);
      m.syms(l.depsLagged);
    }
    dx.seidelVar = m.sym(sx.seidelVar);
    dx.seidelPred = m.sym(sx.seidelPred);
    dx.seidelSlot = sx.seidelSlot;
    dx.seidelUnfit = sx.seidelUnfit;
    // The value cell: the copy's own, or the module's cell bound to it.
    // A derivative's cell moved into the source's pattern block is the
    // source's: the copy keeps the value in a cell of its own.
    if (sx.derivCell && !sx.bound) {
      dx.own = *s.value;
      d.value = &dx.own;
    } else {
      d.value = !s.value ? nullptr : s.value == &sx.own ? &dx.own : s.value;
    }
    // The text: the copy's own storage, or the module's.
    if (!s.text) d.text = nullptr;
    else if (sx.hasLinks() && s.text == sx.links().textValue.data()) d.text = dx.more().textValue.data();
    else d.text = s.text;
    if (s.info) {
      SymbolInfo& in = C.infos.emplace_back(*s.info);
      in.target = m.sym(s.info->target);
      d.info = &in;
    }
    if (s.result) d.result = &C.values.emplace_back(*s.result);
    if (s.elements && s.nElements > 0) {
      C.cloneElems.emplace_back(new SymbolRecord*[(size_t)s.nElements]);
      for (int32_t k = 0; k < s.nElements; ++k) C.cloneElems.back()[(size_t)k] = m.sym(s.elements[k]);
      d.elements = C.cloneElems.back().get();
    }
  }

  // The code of every section, relinked to the copy's cells on first use.
  for (int k = 0; k < 5; ++k) {
    const Section& s = P.sections[k];
    Section& d = C.sections[k];
    d.labels = s.labels;
    d.text = s.text;
    d.sourceLen = s.sourceLen;
    d.code = s.code;
    d.src = s.src;
    for (InsSrc& is : d.src)
      for (CodeRef* c : {&is.d, &is.a, &is.b}) {
        Ref r = *c;
        m.ref(r);
        *c = r;
      }
    d.statements = s.statements;
    d.compiled = s.compiled;
  }
  C.arrays = P.arrays;
  for (ArrayInfo& a : C.arrays) {
    a.sym = m.sym(a.sym);
    m.syms(a.elems);
    a.cells.clear();
  }
  C.lags = P.lags;
  C.literals = P.literals;
  C.routines = P.routines;
  for (Routine& r : C.routines) {
    m.syms(r.args);
    m.syms(r.locals);
    r.result = m.sym(r.result);
  }
  C.putStmts = P.putStmts;
  for (auto& items : C.putStmts)
    for (PutItem& it : items) {
      m.ref(it.ref);
      it.cell = nullptr;
      m.charRef(it.chars);
    }
  C.callSites = P.callSites;
  for (CallSite& c : C.callSites) {
    for (Ref& r : c.args) m.ref(r);
    m.ref(c.dest);
    c.cells.clear();
    c.destCell = nullptr;
  }
  C.failTexts = P.failTexts;
  C.charIns = P.charIns;
  for (CharIns& in : C.charIns) {
    m.charRef(in.d);
    for (CharRef& c : in.c) m.charRef(c);
    for (Ref& r : in.nums) m.ref(r);
    in.cells.clear();
  }
  C.charLits = P.charLits;
  C.charTemps = P.charTemps;
  C.charResetSyms = P.charResetSyms;
  m.syms(C.charResetSyms);
  C.mainTemps = P.mainTemps;
  C.retainedSyms = P.retainedSyms;
  m.syms(C.retainedSyms);
  C.resetSyms = P.resetSyms;
  m.syms(C.resetSyms);
  C.actualCopies = P.actualCopies;
  for (auto& [a, b] : C.actualCopies) a = m.sym(a), b = m.sym(b);
  C.sectionWord = P.sectionWord;
  C.seidelSym = m.sym(P.seidelSym);
  C.seidelGates = P.seidelGates;
  C.seidelSlots = P.seidelSlots;
  C.defaultSection = P.defaultSection;
  C.codeGens = P.codeGens;
  C.maxLag = P.maxLag;
  C.usesDraws = P.usesDraws;
  C.loopLimit = P.loopLimit;
  C.errorLimit = P.errorLimit;
  C.errorsReported = P.errorsReported;
  C.failLines = P.failLines;
  C.details = P.details;
  C.hasDecls = P.hasDecls;
  C.haveData = P.haveData;
  C.decls = P.decls;
  C.declOrder = P.declOrder;
  for (auto& [d, s] : C.declOrder) s = m.sym(s);
  C.initPairs = P.initPairs;
  for (auto& [a, b] : C.initPairs) a = m.sym(a), b = m.sym(b);
  C.eqVars = P.eqVars;
  m.syms(C.eqVars);
  C.dertStates = P.dertStates;
  for (auto& [a, b] : C.dertStates) a = m.sym(a), b = m.sym(b);
  C.execOptions = P.execOptions;
  C.drawMark = P.drawMark;
  C.drawMarked = P.drawMarked;
  // Array information the module asked for: a temporary array's storage
  // is the copy's.
  for (const SymbolRecord& s : P.syms) {
    const SymArrayInfo* in = static_cast<const SymExtra*>(s.host)->arrayInfo;
    if (!in) continue;
    SymbolRecord* d = m.sym(&s);
    SymArrayInfo& out = C.arrayInfos.emplace_back(*in);
    const int id = C.extra(d).arrayId;
    if (id >= 0 && id < (int)C.arrays.size() && C.arrays[(size_t)id].temporary) {
      ArrayInfo& a = C.arrays[(size_t)id];
      out.data = a.chr ? static_cast<void*>(a.text.data()) : static_cast<void*>(a.temp.data());
    }
    C.extra(d).arrayInfo = &out;
  }
  C.depsBuilt = P.depsBuilt;
  if (handle && C.depsBuilt) handle->deps = reinterpret_cast<ProgramDeps*>(&C);
  C.ready = true;
  C.pairs = P.pairs;
  C.linked = false;
  C.link();   // its own cells, run forms and lag slots; handlers before the first run
  return 0;
}

}  // namespace minihost::program
