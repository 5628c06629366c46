// Missing-value diagnostics: the collection of the findings of one
// observation, the three indexes over them and the drivers after FIT and
// SOLVE.
#include "tarvelix/structure/missdiag.h"

#include <cmath>
#include <cstring>
#include <vector>
#include <string>
#include <unordered_map>

#include "host/missing.h"
#include "host/pool.h"
#include "host/program.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"

// Records form one list in insertion order. The pool holds them and also the index nodes and
// leaves built later, so all of these live until the store is destroyed.
struct MissStore {
  HostPool* pool = nullptr;
  MissObsRecord* first = nullptr;
  MissObsRecord* last = nullptr;
  bool full = false;  // an allocation failed: nothing more is added
  std::unordered_map<const SymbolRecord*, int32_t> seq;

  // Symbols and dependencies share one numbering. The first symbol met gets 1, the next new one 2,
  // and emplace returns the old number for a symbol seen before.
  int32_t seqOf(const SymbolRecord* s) {
    if (!s) return 0;
    return seq.emplace(s, (int32_t)seq.size() + 1).first->second;
  }
};

MissStore* missstore_create() {
  auto* s = new MissStore;
  s->pool = qzPoolCreate("MISSING", 0, 1024);
  if (!s->pool) {
    delete s;
    return nullptr;
  }
  return s;
}

// Ends the life of every record and index node taken from the store, so the indexes must be
// finished with before this call.
void missstore_destroy(MissStore* s) {
  if (!s) return;
  qzPoolDestroy(s->pool);
  delete s;
}

const MissObsRecord* missstore_first(const MissStore* s) { return s ? s->first : nullptr; }

namespace {

// Exponent bits all set: a missing value, any NaN or an infinity.

// Variables whose missing values the diagnostics report: read by the
// program and given values by the input data.
bool reported(SymbolRecord* v) {
  const uint8_t want = kSymAData | kSymAReferenced;
  return (symFlagA(v) & want) == want;
}

// The index builders set little more than the key of a new node and then count up from what it
// holds, so they depend on this memory starting as zeros.
template <class T>
T* alloc(MissStore* s, RunContext* run) {
  // The flag is shared with the index builders: after a failure during collection they get no node
  // either, and their indexes stay empty.
  if (s->full) return nullptr;
  T* p = static_cast<T*>(modmem_poolalloc(s->pool, (int64_t)sizeof(T), run));
  if (!p) s->full = true;
  return p;
}

void append(MissStore* s, int32_t obs, double id, int32_t kind, SymbolRecord* sym, SymbolRecord* dep,
            RunContext* run) {
  // The braced initializers run from left to right, so a new symbol is numbered before its
  // dependency.
  MissObsRecord* r = alloc<MissObsRecord>(s, run);
  if (!r) return;
  *r = MissObsRecord{obs, id, kind, sym, dep, nullptr, s->seqOf(sym), s->seqOf(dep)};
  (s->last ? s->last->next : s->first) = r;
  s->last = r;
}

// Weight test of the collection: usable when finite, above 0 and within the bound.
bool weightUsable(double w) { return !notfinite(w) && w > 0 && w <= kMissWeightBound; }

}  // namespace

// The symbol is what the tables name, while the dependencies of searched explain the failure. An
// equation with three reported variables, two of them missing, gives two records; one whose inputs
// are all present gives a single record with a null dependency.
void miss_addsymbol(MissStore* s, int32_t obs, double id, int32_t kind, SymbolRecord* symbol,
                    SymbolRecord* searched, ProgramDeps* deps, RunContext* run) {
  if (!s) return;
  bool any = false;
  if (searched && qzDepListHas(deps, searched, 0, 1, 0)) {
    for (SymbolRecord* v = qzDepListNext(deps, searched, nullptr, 0, 1); v; v = qzDepListNext(deps, searched, v, 0, 1)) {
      if (reported(v) && v->value && notfinite(*v->value)) {
        append(s, obs, id, kind, symbol, v, run);
        any = true;
      }
    }
  }
  if (!any) append(s, obs, id, kind, symbol, nullptr, run);
}

void missfit_collect(MissStore* s, const MissFitObs& o, ProgramDeps* deps, RunContext* run) {
  if (!s) return;
  // An unusable weight is recorded but left out of the product, so the limit below is computed
  // from usable weights alone.
  double w = 1;
  if (!weightUsable(o.specWeight))
    miss_addsymbol(s, o.obs, o.id, kMissWeight, o.specWeightSym, o.specWeightSym, deps, run);
  else
    w = o.specWeight;
  if (o.stmtWeight) {
    if (!weightUsable(*o.stmtWeight))
      miss_addsymbol(s, o.obs, o.id, kMissWeight, o.stmtWeightSym, o.stmtWeightSym, deps, run);
    else
      w *= *o.stmtWeight;
  }
  // Comparing a raw value with T amounts to comparing the value times sqrt(w) with
  // kMissResidScale. A weight of 4 halves the limit.
  const double T = kMissResidScale / std::sqrt(w);
  for (int32_t i = 0; i < o.nInst; ++i) {
    const double v = *o.instValues[i];
    if (notfinite(v) || std::fabs(v) >= T) miss_addsymbol(s, o.obs, o.id, kMissInst, o.instSyms[i], o.instSyms[i], deps, run);
  }
  for (int32_t j = 0; j < o.nEq; ++j) {
    const double r = *o.residValues[j];
    if (notfinite(r) || std::fabs(r) >= T) miss_addsymbol(s, o.obs, o.id, kMissMean, o.eqSyms[j], o.residSyms[j], deps, run);
    if (o.varSyms && o.varSyms[j]) {
      const double h = *o.varValues[j];
      // A variance also fails when its residual is finite but beyond the cap. A residual that is
      // not finite is already recorded as a mean failure and does not condemn the variance by
      // itself.
      if (notfinite(h) || h < kMissVarFloor || (!notfinite(r) && std::fabs(r) > kMissResidCap))
        miss_addsymbol(s, o.obs, o.id, kMissVarEq, o.varSyms[j], o.varSyms[j], deps, run);
    }
  }
}

void missolve_collect(MissStore* s, const MissSolveObs& o, ProgramDeps* deps, RunContext* run) {
  // Only replication 0 is recorded; the other passes over an observation add nothing.
  if (!s || o.rep != 0) return;
  for (int32_t i = 0; i < o.nEq; ++i)
    if (magcheck(*o.values[i], kMissSolveBound, o.largeCount) != 0)
      miss_addsymbol(s, o.obs, o.id, kMissMean, o.named[i], o.eqSyms[i], deps, run);
  for (int32_t i = 0; i < o.nVar; ++i) {
    const double v = *o.varValues[i];
    // The magnitude check comes first so that largeCount is passed for every variance, including
    // negative ones.
    if (magcheck(v, kMissSolveBound, o.largeCount) != 0 || v < 0)
      miss_addsymbol(s, o.obs, o.id, kMissVarEq, o.varSyms[i], o.varSyms[i], deps, run);
  }
}

// ---------------------------------------------------------------- indexes

namespace {

MissIntLeaf* intLeaf(MissStore* s, int32_t key, SymbolRecord* sym, RunContext* run) {
  MissIntLeaf* l = alloc<MissIntLeaf>(s, run);
  if (l) l->key = key, l->sym = sym;
  return l;
}

// Inserts a member into a set; true when it was new.
bool addMember(const AvlMethodTable& m, void** set, void* leaf) {
  // The insertion returns the member already in the set when the key is a duplicate, so getting
  // the same leaf back means it was new. A null leaf from a failed allocation counts as not added.
  return leaf && avl_subinsert(m, set, 16, leaf) == leaf;
}

// The node of the tree with the key of `fresh`, inserted when new.
template <class N>
N* nodeFor(MissIndex& ix, const AvlMethodTable& m, N* fresh) {
  // When the key exists already, the fresh node is simply left unused in the pool and the existing
  // one is returned.
  if (!fresh) return nullptr;
  N* n = static_cast<N*>(m.insert(&ix.tree, fresh));
  if (n == fresh) ++ix.nodes;
  return n;
}

}  // namespace

// If equation A fails in observation 5 because X and Y are missing, its two records meet in one
// node: the mean set counts 1 and the dependency set 2. A record without a dependency enters that
// set under key 0. A failed node allocation ends the build with what is there.
void misstree(MissStore* s, MissIndex& ix, RunContext* run) {
  ix = MissIndex{};
  for (const MissObsRecord* r = missstore_first(s); r; r = r->next) {
    MissObsNode* fresh = alloc<MissObsNode>(s, run);
    if (fresh) fresh->obs = r->obs;
    MissObsNode* n = nodeFor(ix, AvlIntMethods, fresh);
    if (!n) return;
    n->id = r->id;
    if (addMember(AvlIntMethods, &n->set[r->kind], intLeaf(s, r->symbolSeq, r->symbol, run))) ++n->count[r->kind];
    if (addMember(AvlIntMethods, &n->set[kMissDeps], intLeaf(s, r->depSeq, r->dep, run))) ++n->count[kMissDeps];
  }
}

// The kind is part of the key, so a symbol that failed both as an instrument and as a weight has
// two nodes.
void misssymtree(MissStore* s, MissIndex& ix, RunContext* run) {
  ix = MissIndex{};
  for (const MissObsRecord* r = missstore_first(s); r; r = r->next) {
    MissSymNode* fresh = alloc<MissSymNode>(s, run);
    if (fresh) fresh->key = AvlNameKey{r->symbol, r->kind};
    MissSymNode* n = nodeFor(ix, AvlNameMethods, fresh);
    if (!n) return;
    if (addMember(AvlIntMethods, &n->obsSet, intLeaf(s, r->obs, nullptr, run))) ++n->obsCount;
    if (addMember(AvlIntMethods, &n->depSet, intLeaf(s, r->depSeq, r->dep, run))) ++n->depCount;
  }
}

// Records without a dependency all share the node with key 0, which gathers the failures that no
// missing variable explains.
void missdeptree(MissStore* s, MissIndex& ix, RunContext* run) {
  ix = MissIndex{};
  for (const MissObsRecord* r = missstore_first(s); r; r = r->next) {
    MissDepNode* fresh = alloc<MissDepNode>(s, run);
    if (fresh) fresh->seq = r->depSeq, fresh->dep = r->dep;
    MissDepNode* n = nodeFor(ix, AvlIntMethods, fresh);
    if (!n) return;
    if (addMember(AvlIntMethods, &n->obsSet, intLeaf(s, r->obs, nullptr, run))) ++n->obsCount;
    MissNameLeaf* leaf = alloc<MissNameLeaf>(s, run);
    if (leaf) leaf->key = AvlNameKey{r->symbol, r->kind};
    if (addMember(AvlNameMethods, &n->symSet, leaf)) ++n->symCount;
  }
}

// ---------------------------------------------------------------- drivers

std::string miss_idname(RunContext* run) {
  if (!run->ds || run->ds->idTypeList.count < 1) return {};
  const SymbolRecord* s = run->ds->idTypeList.items[0];
  return std::string(s->name, s->nameLen);
}

double miss_idvalue(RunContext* run) {
  if (!run->ds || run->ds->idTypeList.count < 1) return kMissing;
  const SymbolRecord* s = run->ds->idTypeList.items[0];
  return s->value ? *s->value : kMissing;
}

// One index variable serves all three reports, so each tree is emptied after its table is
// published and before the next builder resets the index. The records themselves are only read.
void miss_reportall(RunContext* run, MissStore* s) {
  MissIndex ix;
  misstree(s, ix, run);
  misstable_publish(run, missobs_table(ix, kMissRowLimit, miss_idname(run)));
  avl_empty(&ix.tree);
  misssymtree(s, ix, run);
  misstable_publish(run, misssym_table(ix, kMissRowLimit));
  avl_empty(&ix.tree);
  missdeptree(s, ix, run);
  misstable_publish(run, missdep_table(ix, kMissRowLimit));
  avl_empty(&ix.tree);
}

namespace {
bool reportOn(RunContext* run) { return run && run->ps && run->ps->print.reportMissings; }
}  // namespace

void modmiss_collectsolve(RunContext* run) {
  // The option is not tested here: the presence of a store decides whether anything is collected.
  if (!run || !run->solve) return;
  SolveHead* h = solveHead(run->solve);
  if (!h->missStore) return;
  const SymbolList& eqs = h->lists[0];
  std::vector<const double*> values((size_t)eqs.count);
  static const double kAbsent = 0;
  // An equation without a value points at a constant 0, because the collection dereferences every
  // pointer.
  for (int32_t i = 0; i < eqs.count; ++i) values[(size_t)i] = eqs.items[i]->value ? eqs.items[i]->value : &kAbsent;
  MissSolveObs o;
  o.obs = h->obs;
  o.id = miss_idvalue(run);
  o.rep = h->rep;
  // The variance count keeps its default of 0, so this path records mean equations only.
  o.nEq = eqs.count;
  o.named = eqs.items;
  o.eqSyms = eqs.items;
  o.values = values.data();
  o.largeCount = &h->largeCount;
  missolve_collect(h->missStore, o, run->program ? run->program->deps : nullptr, run);
}

void modmiss_initsolve(RunContext* run) {
  if (!reportOn(run) || !run->solve) return;
  SolveHead* h = solveHead(run->solve);
  // An existing store is kept, so a repeated call does not lose records.
  if (!h->missStore) h->missStore = missstore_create();
}

void modmiss_reportsolve(RunContext* run) {
  if (!reportOn(run) || !run->solve) return;
  SolveHead* h = solveHead(run->solve);
  if (h->missStore) miss_reportall(run, h->missStore);
  missstore_destroy(h->missStore);
  // Clearing the pointer turns later collection calls into no-ops and lets the next initialization
  // create a new store.
  h->missStore = nullptr;
}
