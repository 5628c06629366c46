// Dependency analysis over the compiled program: the equation and variable
// lists are pruned, their incidences read from dependency list 0, and the
// graph side (depgraph.h) matches and blocks them. Structural failures are
// reported and set the stop flag; the analysis itself always completes.
#include "tarvelix/structure/depa.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/msg.h"
#include "host/program.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/structure/depgraph.h"
#include "tarvelix/structure/depout.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;
// In flag byte D, a bit no other pass uses: the estimation keeps its own
// marks there (an estimated parameter, an admitted equation) across tasks.
constexpr uint8_t kListedMark = 0x80;  // in flag byte D: a variable of the list being analysed

bool marked(const SymbolRecord* s) { return s && (s->flags[kSymFlagD] & kListedMark); }

// Calls f(symbol) for every symbol equation e uses at the current
// observation: those its statement reads (list 0), then those it reads
// only through other program variables (list 1; a model's intermediate
// variables are not in the system, so what they read is what the equation
// uses), with the elements of an array symbol in place of the array (an
// array without element storage stands for itself once per element).
template <class F>
void forEachDep(ProgramDeps* deps, SymbolRecord* e, F&& f) {
  for (int list : {kDepDirect, kDepIndirect}) {
    if (!qzDepListHas(deps, e, list, kDepUses, 0)) continue;
    for (SymbolRecord* s = qzDepListNext(deps, e, nullptr, list, kDepUses); s;
         s = qzDepListNext(deps, e, s, list, kDepUses)) {
      if (s->kind == 'a' && s->nElements > 0) {
        for (int32_t k = 0; k < s->nElements; ++k) f(s->elements ? s->elements[k] : s);
      } else {
        f(s);
      }
    }
  }
}

// Names, each followed by one blank, into a 256-byte message text; a name is
// added only while the text stays within 254 bytes.
std::string nameText(const std::vector<SymbolRecord*>& syms) {
  std::string t;
  for (SymbolRecord* s : syms) {
    if (!s) continue;
    if (t.size() + s->nameLen > 254) break;
    t.append(s->name, s->nameLen);
    t.push_back(' ');
  }
  return t;
}

}  // namespace

int moddepa_analyse(RunContext* run, SymbolList* L, SymbolList* E, SymbolList* V, int32_t* result,
                    DepOutcome* outcome) {
  SymbolList empty{};
  if (run && run->solve) {
    SymbolList* lists = solveHead(run->solve)->lists;
    if (!L) L = &lists[0];
    if (!E) E = &lists[1];
    if (!V) V = &lists[2];
  }
  if (!E) E = &empty;
  if (!V) V = &empty;
  ProgramDeps* deps = run && run->program ? run->program->deps : nullptr;
  auto nameOf = [&](int32_t i) -> SymbolRecord* {
    return L && i < L->count && L->items[i] ? L->items[i] : E->items[i];
  };

  // One walk over the dependency lists: each equation's row holds, in the
  // order met, the positions in V of the listed variables it uses (a
  // variable listed twice answers to its last position); an equation
  // meeting none is pruned. Once the variables that no equation uses are
  // pruned too, the rows take their column numbers in place.
  for (int32_t j = 0; j < V->count; ++j) {
    V->items[j]->index = j;
    V->items[j]->flags[kSymFlagD] |= kListedMark;
  }
  DepGraph g;
  std::vector<int32_t> liveEq;
  liveEq.reserve((size_t)E->count);
  g.rowStart.reserve((size_t)E->count + 1);
  g.rowStart.push_back(0);
  g.rowAdj.reserve(2 * (size_t)E->count);
  std::vector<uint8_t> used((size_t)V->count, 0);  // 1 met by an equation, 2 given its column
  std::vector<SymbolRecord*> droppedNames, droppedVars;
  for (int32_t i = 0; i < E->count; ++i) {
    const size_t before = g.rowAdj.size();
    forEachDep(deps, E->items[i], [&](SymbolRecord* s) {
      if (marked(s) && s->index >= 0 && s->index < V->count && V->items[s->index] == s) {
        used[(size_t)s->index] = 1;
        g.rowAdj.push_back(s->index);
      }
    });
    if (g.rowAdj.size() > before) {
      liveEq.push_back(i);
      g.rowStart.push_back((int32_t)g.rowAdj.size());
    } else {
      droppedNames.push_back(nameOf(i));
    }
  }
  // The first listing of a variable met keeps it; later listings and the
  // variables met by no equation are pruned.
  std::vector<SymbolRecord*> vars;
  vars.reserve((size_t)V->count);
  const std::unique_ptr<int32_t[]> column(new int32_t[(size_t)V->count + 1]);  // by position; read only where used
  for (int32_t j = 0; j < V->count; ++j) {
    SymbolRecord* v = V->items[j];
    const int32_t at = v->index;
    if (used[(size_t)at] == 1) {
      used[(size_t)at] = 2;
      column[at] = (int32_t)vars.size();
      vars.push_back(v);
    } else {
      droppedVars.push_back(v);
    }
  }
  for (int32_t j = 0; j < V->count; ++j) {
    V->items[j]->index = 0;
    V->items[j]->flags[kSymFlagD] &= (uint8_t)~kListedMark;
  }
  for (int32_t& k : g.rowAdj) k = column[k];

  g.nE = (int32_t)liveEq.size();
  g.nV = (int32_t)vars.size();
  for (int32_t j = 0; j < g.nV; ++j) {
    vars[(size_t)j]->index = j;
    vars[(size_t)j]->flags[kSymFlagD] |= kListedMark;
  }
  depgraph_analyse(g);

  int32_t nUnder = 0, nOver = 0;
  for (int32_t m : g.eqMark) nUnder += m < 0, nOver += m > 0;
  for (int32_t m : g.varMark) nUnder += m < 0, nOver += m > 0;
  bool stop = false;
  if (!droppedNames.empty()) {
    const std::string t = nameText(droppedNames);
    qzMsgPut(kDomain, msg235::kEquationsUseNoneVariablesSolved, {MsgArg::S(t.c_str())});
    stop = true;
  }
  if (!droppedVars.empty()) {
    const std::string t = nameText(droppedVars);
    qzMsgPut(kDomain, msg235::kNoEquationUsesVariablesSolved, {MsgArg::S(t.c_str())});
    stop = true;
  }
  if (nUnder) qzMsgPut(kDomain, msg235::kSystemStructurallyUnderDeterminedSome), stop = true;
  if (nOver) qzMsgPut(kDomain, msg235::kSystemStructurallyOverDeterminedSome), stop = true;
  if ((nUnder || nOver) && !(run && run->sopts && run->sopts->analysisList)) qzMsgPut(kDomain, msg235::kAskForDependencyAnalysis);
  if (stop && run && run->ps) run->ps->stop = 1;

  if (result && !stop)
    for (int32_t j = 0; j < g.nV; ++j) result[j] = liveEq[(size_t)g.varToEq[(size_t)j]];

  DepOutcome local;
  DepOutcome& out = outcome ? *outcome : local;
  out.nE = g.nE;
  out.nV = g.nV;
  out.nBlocks = g.nBlocks;
  out.equations.clear();
  out.equations.reserve(liveEq.size());
  for (int32_t i : liveEq) out.equations.push_back(nameOf(i));
  out.eqMark = g.eqMark;
  out.varMark = g.varMark;
  out.eqBlock = g.eqBlock;
  out.varBlock = g.varBlock;
  out.varToEq = g.varToEq;
  out.droppedNames = std::move(droppedNames);
  out.droppedVars = std::move(droppedVars);
  out.graph = std::move(g);
  out.variables = std::move(vars);
  if (!result) moddepa_output(run, out);
  for (SymbolRecord* v : out.variables) v->flags[kSymFlagD] &= (uint8_t)~kListedMark;
  return stop ? 1 : 0;
}

void moddepa_blockorder(RunContext* run, SymbolList* equations, SymbolList* rows, SymbolList* columns,
                        int32_t* order) {
  moddepa_analyse(run, equations, rows, columns, order, nullptr);
}
