// Block analysis of the endogenous variables: which of them the equation of
// each one uses (through its "PRED." symbol), the transitive closure of that
// relation, the variables sorted by how many they reach, and the blocks of
// variables that reach each other. Reported as notes and factoids, and on
// request as graph tables of the adjacency matrix, its closure and the
// sorted adjacency matrix.
#include "tarvelix/structure/block.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/catalogs.h"
#include "host/msg.h"
#include "host/msgstring.h"
#include "host/output.h"
#include "host/pool.h"
#include "host/program.h"
#include "tarvelix/frame/hashtab.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"

uint64_t modblk_poolsize(int64_t n, int64_t buckets) {
  // In 64 bits: n * n alone passes 2^31 from n = 46341.
  return (uint64_t)n * (uint64_t)n + 68u * (uint64_t)n + 8u * (uint64_t)buckets + 200u;
}

namespace {

constexpr int kDomain = 235;
constexpr int32_t kGraphLimit = 500;
constexpr size_t kCell = 40;  // bytes of one text cell of a graph table

struct BlockRun {
  RunContext* run = nullptr;
  void* manager = nullptr;
  int32_t n = 0;
  bool terms = false;  // the alternative terminology ("dependent" for "endogenous")
  bool graphs = false;
  bool lagFlag = false;
  ProgramDeps* deps = nullptr;
  std::vector<SymbolRecord*> vars, pred;
  std::unordered_map<const SymbolRecord*, int32_t> index;
  uint8_t* matrix = nullptr;    // n x n, row k = variable k (from the analysis's pool)
  size_t matrixBytes = 0;
  std::vector<int32_t> order, counts, blockOf, blockStart, blockSize;
  int32_t nBlocks = 0, nMissing = 0, nSorted = 0, nLinked = 0, maxBlock = 0, nLagOnly = 0, maxCount = 0,
          nSwaps = 0;
  HostUtilFile* scratch = nullptr;

  uint8_t& at(int32_t r, int32_t c) { return matrix[(size_t)r * (size_t)n + (size_t)c]; }
  const uint8_t* row(int32_t r) const { return matrix + (size_t)r * (size_t)n; }
  std::string name(int32_t k) const { return std::string(vars[(size_t)k]->name, vars[(size_t)k]->nameLen); }
  int alt(int normal, int other) const { return terms ? other : normal; }
};

void checked(int32_t rc) {
  if (rc < 0) qzMsgPutRc((uint32_t)rc);
}

std::string msgText(int number, std::initializer_list<MsgArg> args = {}) {
  return qzMsgString(kDomain, number, args, 256);
}

int digits(int32_t nBlocks) { return nBlocks < 10 ? 1 : nBlocks < 100 ? 2 : 3; }
// "Block n" with n right-aligned in the digits that the block count needs.
std::string blockLabel(const BlockRun& b, int32_t blk) {
  char num[16];
  std::snprintf(num, sizeof num, "%*d", digits(b.nBlocks), blk + 1);
  return msgText(140, {MsgArg::S(num)});
}

// A factoid under the manager; null without one or when the host refuses.
void* factoid(BlockRun& b, const char* path, const char* name, int label, bool labelAsDescription) {
  if (!b.manager) return nullptr;
  HostString* l = qzStringFromMsg(kDomain, label);
  ObjAttr a[] = {ObjAttr::Text(143, "wyr", 3), ObjAttr::Text(146, "factoid", 7), ObjAttr::Obj(144, nullptr),
                 ObjAttr::Int(148, -1), ObjAttr::Text(339, path, (int64_t)std::strlen(path)),
                 ObjAttr::Text(138, name, (int64_t)std::strlen(name)), ObjAttr::Str(296, l),
                 ObjAttr::Char(369, 'l'), labelAsDescription ? ObjAttr::Str(267, l) : ObjAttr::Text(267, "", 0)};
  const int32_t rc = objsend(b.manager, nullptr, kMsgCreate, 9, a);
  checked(rc);
  return rc < 0 ? nullptr : a[2].value.p;
}

void fact(void* f, const std::string& label, const std::string& value) {
  if (!f) return;
  ObjAttr a[] = {ObjAttr::Str(296, qzStringFromC(label.c_str(), label.size())),
                 ObjAttr::Str(287, qzStringFromC(value.c_str(), value.size())), ObjAttr::Int(272, 25)};
  checked(objsend(f, nullptr, kMsgAddFact, 3, a));
}

void closeObj(void* o) {
  if (o) checked(objsend(o, nullptr, kMsgClose, 0, nullptr));
}

void note(BlockRun& b, const std::string& text) {
  if (!b.manager) return;
  ObjAttr a[] = {ObjAttr::Str(577, qzStringFromC(text.c_str(), text.size())), ObjAttr::Char(273, 'c')};
  checked(objsend(b.manager, nullptr, 358, 2, a));
}

void section(BlockRun& b, int32_t level, int label) {
  if (!b.manager) return;
  ObjAttr a[] = {ObjAttr::Int(0, 0), ObjAttr::Int(440, level), ObjAttr::Int(148, -1),
                 ObjAttr::Str(577, qzStringFromMsg(kDomain, label))};
  checked(objsend(b.manager, nullptr, 439, 4, a));
}

// One graph table: the matrix (adjacency, or the sorted adjacency read back)
// over all variables, or its closure over the sorted ones only.
void matgraph(BlockRun& b, int label, const char* name, bool closure) {
  const int32_t cols = closure ? b.nSorted : b.n;
  if (cols > kGraphLimit) {
    qzMsgPut(kDomain, 111, {MsgArg::I(kGraphLimit)});
    b.graphs = false;
    return;
  }
  if (!b.manager) return;
  ObjAttr a[] = {ObjAttr::Text(143, "wyr", 3), ObjAttr::Text(146, "data", 4), ObjAttr::Obj(144, nullptr),
                 ObjAttr::Int(148, -1), ObjAttr::Str(296, qzStringFromMsg(kDomain, label)),
                 ObjAttr::Text(138, name, (int64_t)std::strlen(name))};
  const int32_t rc = objsend(b.manager, nullptr, kMsgCreate, 6, a);
  checked(rc);
  void* t = rc < 0 ? nullptr : a[2].value.p;
  if (!t) return;
  std::vector<char> cells((size_t)(cols + 3) * kCell, 0);
  auto cell = [&](int32_t k) { return cells.data() + (size_t)k * kCell; };
  if (b.nBlocks > 0) {
    ObjAttr c[] = {ObjAttr::Str(138, qzStringFromC("Block")), ObjAttr::Str(296, qzStringFromMsg(kDomain, 359)),
                   ObjAttr::Cell(285, cell(0)), ObjAttr::Int(289, -3), ObjAttr::Int(103, 6)};
    checked(objsend(t, nullptr, kMsgDefColumn, 5, c));
  }
  wyrdefcol(t, qzStringFromMsg(kDomain, 690), "Variable", "c", cell(1));
  wyrdefcol(t, qzStringFromC(""), "Exogenous", "c", cell(2));
  for (int32_t q = 0; q < cols; ++q) {
    const std::string nm = b.name(b.order[(size_t)q]);
    ObjAttr c[] = {ObjAttr::Str(138, qzStringFromC(nm.c_str(), nm.size())),
                   ObjAttr::Str(296, qzStringFromC(nm.c_str(), nm.size())), ObjAttr::Cell(285, cell(3 + q)),
                   ObjAttr::Int(289, -1), ObjAttr::Int(103, 6), ObjAttr::Str(339, qzStringFromC("Var"))};
    checked(objsend(t, nullptr, kMsgDefColumn, 6, c));
  }
  checked(objsend(t, nullptr, kMsgEndTemplate, 0, nullptr));
  ObjAttr pub[] = {ObjAttr::Obj(0, nullptr), ObjAttr::Obj(0, t), ObjAttr::Str(339, qzStringFromC("kym.model.Graph")),
                   ObjAttr::Str(378, qzStringFromMsg(kDomain, b.alt(143, 621)))};
  const bool foot = !closure && b.nMissing > 0;
  const int32_t prc = objsend(b.manager, nullptr, 422, foot ? 4 : 3, pub);
  checked(prc);
  auto emit = [&] { checked(objsend(t, nullptr, 329, 0, nullptr)); };
  if (!closure) {  // header row: '*' over the variables without "PRED."
    for (int32_t q = 0; q < cols; ++q)
      std::snprintf(cell(3 + q), kCell, "%s", b.pred[(size_t)b.order[(size_t)q]] ? " " : "*");
    emit();
  }
  for (int32_t p = 0; p < cols; ++p) {
    const int32_t k = b.order[(size_t)p];
    if (b.blockOf[(size_t)p] >= 0)
      std::snprintf(cell(0), kCell, "%3i", b.blockOf[(size_t)p] + 1);
    else
      cell(0)[0] = 0;
    std::snprintf(cell(1), kCell, "%s", b.name(k).c_str());
    std::snprintf(cell(2), kCell, "%s", !closure && !b.pred[(size_t)k] ? "*" : " ");
    for (int32_t q = 0; q < cols; ++q) {
      const uint8_t v = b.at(k, b.order[(size_t)q]);
      std::snprintf(cell(3 + q), kCell, "%c", v == 1 ? 'X' : v == 2 ? 'L' : '.');
    }
    emit();
  }
  checked(objsend(t, nullptr, kMsgClose, 0, nullptr));
  if (prc >= 0 && pub[0].value.p) {
    ObjAttr d[] = {ObjAttr::Obj(0, pub[0].value.p)};
    checked(objsend(b.manager, nullptr, 428, 1, d));
  }
}

void factoids(BlockRun& b) {
  if (b.nLinked == 0) {
    note(b, msgText(135));
    return;
  }
  if (b.maxBlock == b.nSorted) {
    note(b, msgText(136));
    return;
  }
  if (b.maxBlock < 2) {
    note(b, msgText(137));
  } else if (b.nBlocks > 0) {
    int32_t loose = 0;
    for (int32_t p = 0; p < b.nSorted; ++p) loose += b.blockOf[(size_t)p] < 0;
    note(b, msgText(138, {MsgArg::I(loose), MsgArg::I(b.nBlocks)}));
  }
  if (b.nBlocks > 0) {
    void* f = factoid(b, "kym.model.BlockStructure", "BlockStructure", 139, true);
    for (int32_t blk = 0; blk < b.nBlocks; ++blk) {
      std::string v;
      for (int32_t p = b.blockStart[(size_t)blk]; p < b.blockStart[(size_t)blk] + b.blockSize[(size_t)blk]; ++p)
        v += " " + b.name(b.order[(size_t)p]);
      fact(f, blockLabel(b, blk), v);
    }
    closeObj(f);
  }
  void* f = factoid(b, "kym.model.DepStructure", "DepStructure", 141, true);
  for (int32_t p = 0; p < b.nSorted; ++p) {
    const int32_t blk = b.blockOf[(size_t)p];
    if (blk >= 0 && b.blockStart[(size_t)blk] != p) continue;
    const int32_t k = b.order[(size_t)p];
    std::string v = " " + msgText(142);
    int32_t lastBlock = -1;
    for (int32_t q = 0; q < b.nSorted; ++q) {
      const int32_t k2 = b.order[(size_t)q];
      if (!b.at(k, k2)) continue;
      const int32_t blk2 = b.blockOf[(size_t)q];
      if (blk2 < 0) {
        if (q != p) v += " " + b.name(k2);
      } else if (blk2 != blk && blk2 != lastBlock) {
        v += " " + blockLabel(b, blk2);
        lastBlock = blk2;
      }
    }
    bool all = true;
    std::string missing;
    for (int32_t q = b.nSorted; q < b.n; ++q) {
      const int32_t k2 = b.order[(size_t)q];
      if (b.at(k, k2))
        missing += " " + b.name(k2);
      else
        all = false;
    }
    v += b.nMissing == 0 || all ? " " + msgText(b.alt(144, 622)) : missing;
    fact(f, blk >= 0 ? blockLabel(b, blk) : b.name(k), v);
  }
  closeObj(f);
}

bool rowLess(const BlockRun& b, int32_t p, int32_t q) {
  // True when position q should come before position p.
  if (b.counts[(size_t)q] != b.counts[(size_t)p]) return b.counts[(size_t)q] < b.counts[(size_t)p];
  const int c = std::memcmp(b.row(b.order[(size_t)q]), b.row(b.order[(size_t)p]), (size_t)b.n);
  if (c != 0) return c > 0;
  return b.order[(size_t)q] < b.order[(size_t)p];
}

// One pass; mode 1 only redraws the adjacency matrix with lagged uses.
void getblocks(BlockRun& b, int mode) {
  // Block numbers are kept by position; the redraw lists the variables in
  // list order again, so each variable takes its own block along.
  std::vector<int32_t> blockOfVar((size_t)b.n, -1);
  for (size_t p = 0; p < b.order.size(); ++p) blockOfVar[(size_t)b.order[p]] = b.blockOf[p];
  b.order.clear();
  for (int32_t k = 0; k < b.n; ++k)
    if (b.pred[(size_t)k]) b.order.push_back(k);
  for (int32_t k = 0; k < b.n; ++k)
    if (!b.pred[(size_t)k]) b.order.push_back(k);
  for (int32_t p = 0; p < b.n; ++p) b.blockOf[(size_t)p] = blockOfVar[(size_t)b.order[(size_t)p]];
  b.nLinked = 0;
  for (int32_t k = 0; k < b.n; ++k) {
    SymbolRecord* pr = b.pred[(size_t)k];
    if (!pr) continue;
    bool linked = false;
    // Uses at the same observation, directly or through other program
    // variables, then (with lags in the program) uses at earlier ones.
    static const int kLists[] = {kDepDirect, kDepIndirect, kDepLagged};
    for (int list : kLists) {
      if (list == kDepLagged && !b.lagFlag) continue;
      if (!qzDepListHas(b.deps, pr, list, 1, 0)) continue;
      for (SymbolRecord* s = qzDepListNext(b.deps, pr, nullptr, list, 1); s; s = qzDepListNext(b.deps, pr, s, list, 1)) {
        auto it = b.index.find(s);
        if (it == b.index.end()) continue;
        const int32_t j = it->second;
        if (list != kDepLagged) {
          b.at(k, j) = 1;
        } else if (mode == 1) {
          b.at(k, j) = 2;
        } else {
          if (b.at(k, j) == 0) ++b.nLagOnly;
          continue;
        }
        if (b.pred[(size_t)j]) linked = true;
      }
    }
    b.nLinked += linked;
  }
  if (b.graphs) {
    matgraph(b, mode == 1 ? 131 : 132, "AdjacencyMatrix", false);
    if (mode == 1) return;
    if (b.scratch) {
      if (qzUtilFileSeek(b.scratch, 0) != 0 || qzUtilFileWrite(b.scratch, b.matrix, (int64_t)b.matrixBytes) != 0) {
        // The copy only serves the sorted graph: go on without graphs.
        qzMsgPut(kDomain, 112);
        b.graphs = false;
        qzUtilFileClose(b.scratch, 1);
        b.scratch = nullptr;
      }
    }
  } else if (mode == 1) {
    return;
  }
  for (int32_t k = 0; k < b.n; ++k)
    for (int32_t i = 0; i < b.n; ++i)
      if (b.at(i, k))
        for (int32_t j = 0; j < b.n; ++j)
          if (b.at(k, j)) b.at(i, j) = 1;
  b.counts.assign((size_t)b.n, 0);
  b.maxCount = 0;
  for (int32_t p = 0; p < b.nSorted; ++p) {
    int32_t c = 0;
    for (int32_t q = 0; q < b.nSorted; ++q) c += b.at(b.order[(size_t)p], b.order[(size_t)q]) != 0;
    b.counts[(size_t)p] = c;
    b.maxCount = std::max(b.maxCount, c);
  }
  for (int32_t p = 0; p < b.nSorted; ++p)
    for (int32_t q = p + 1; q < b.nSorted; ++q)
      if (rowLess(b, p, q)) {
        std::swap(b.order[(size_t)p], b.order[(size_t)q]);
        std::swap(b.counts[(size_t)p], b.counts[(size_t)q]);
        ++b.nSwaps;
      }
  b.blockOf.assign((size_t)b.n, -1);
  b.blockStart.assign((size_t)b.n, 0);
  b.blockSize.assign((size_t)b.n, 0);
  b.nBlocks = b.maxBlock = 0;
  for (int32_t p = 0; p < b.nSorted;) {
    int32_t e = p + 1;
    while (e < b.nSorted && b.counts[(size_t)e] == b.counts[(size_t)p] &&
           std::memcmp(b.row(b.order[(size_t)e]), b.row(b.order[(size_t)p]), (size_t)b.n) == 0)
      ++e;
    if (e - p >= 2) {
      for (int32_t q = p; q < e; ++q) b.blockOf[(size_t)q] = b.nBlocks;
      b.blockStart[(size_t)b.nBlocks] = p;
      b.blockSize[(size_t)b.nBlocks] = e - p;
      b.maxBlock = std::max(b.maxBlock, e - p);
      ++b.nBlocks;
    }
    p = e;
  }
  factoids(b);
  if (b.graphs) {
    if (b.nLinked >= 1 || (b.run->ps->print.debugDeriv)) matgraph(b, 133, "TransitiveClosure", true);
    if (b.graphs && b.nSorted >= 3 && b.nSwaps > 0 && b.scratch) {
      if (qzUtilFileSeek(b.scratch, 0) == 0 &&
          qzUtilFileRead(b.scratch, b.matrix, (int64_t)b.matrixBytes) == 0)
        matgraph(b, 134, "SortAdjacencyMatrix", false);
    }
  }
}

}  // namespace

void modblk_run(RunContext* run) {
  ProcState* ps = run->ps;
  BlockRun b;
  b.run = run;
  b.graphs = ps->print.blockGraph || ps->defaultPrint.blockGraph;
  ps->print.blockAnalysis = ps->defaultPrint.blockAnalysis = 0;
  ps->print.blockGraph = ps->defaultPrint.blockGraph = 0;
  if (ps->stop) return;
  // The model's variables less those declared exogenous.
  std::vector<SymbolRecord*> endo;
  const SymbolList& all = ps->modelLists[kModelVars];
  for (int32_t k = 0; k < all.count; ++k)
    if (!(symFlagB(all.items[k]) & kSymBExogenous)) endo.push_back(all.items[k]);
  b.n = (int32_t)endo.size();
  b.terms = ps->print.roleIsDependent;
  if (b.n < 2) {
    qzMsgPut(kDomain, 109);
    return;
  }
  const uint64_t poolBytes = modblk_poolsize(b.n, hashprimesize(b.n));
  HostPool* pool = qzPoolCreate("BLOCK", poolBytes > SIZE_MAX ? SIZE_MAX : (size_t)poolBytes, 1024);
  if (!pool || poolBytes > (uint64_t)INT64_MAX) {
    qzMsgPut(kDomain, 110);
    ps->statusAcc += (int32_t)qzStatusGet();
    qzStatusSet((uint32_t)ps->statusAcc);
    ps->statusAcc = 0;
    if (pool) qzPoolDestroy(pool);
    return;
  }
  b.manager = ps->outputManager;
  b.deps = run->program ? run->program->deps : nullptr;
  b.lagFlag = run->program && qzProgramInfoGet('l', run->program) != 0;
  b.matrixBytes = (size_t)b.n * (size_t)b.n;
  b.matrix = static_cast<uint8_t*>(modmem_poolalloc(pool, (int64_t)b.matrixBytes, run));
  if (!b.matrix) {
    qzMsgPut(kDomain, 110);
    ps->statusAcc += (int32_t)qzStatusGet();
    qzStatusSet((uint32_t)ps->statusAcc);
    ps->statusAcc = 0;
    qzPoolDestroy(pool);
    return;
  }
  std::string found, missing;
  for (int32_t k = 0; k < b.n; ++k) {
    SymbolRecord* v = endo[(size_t)k];
    b.vars.push_back(v);
    std::string pn = "PRED." + std::string(v->name, v->nameLen);
    SymbolRecord* pr = run->program ? qzSymFind(pn.c_str(), (int32_t)pn.size(), run->program) : nullptr;
    b.pred.push_back(pr);
    (pr ? found : missing) += " " + b.name(k);
    pr ? ++b.nSorted : ++b.nMissing;
    b.at(k, k) = 1;
    b.index.emplace(v, k);
  }
  if (b.nSorted == 0) {
    qzMsgPut(kDomain, 126, {MsgArg::S(msgText(b.alt(616, 617)).c_str())});
    qzPoolDestroy(pool);
    return;
  }
  if (b.manager) {
    checked(objsend(b.manager, nullptr, 435, 0, nullptr));
    section(b, 2, 127);
    section(b, 3, b.alt(128, 620));
  }
  void* f = factoid(b, "kym.model.BlockAnalysis", "BlockAnalysis", 127, false);
  if (b.nMissing > 0) fact(f, msgText(b.alt(129, 618)), missing);
  fact(f, msgText(b.alt(130, 619)), found);
  closeObj(f);
  if (b.manager) {
    ObjAttr a[] = {ObjAttr::Int(0, 0), ObjAttr::Int(442, 2)};
    checked(objsend(b.manager, nullptr, 439, 2, a));
  }
  if (b.graphs && qzUtilFileCreate(&b.scratch, nullptr) != 0) {
    b.scratch = nullptr;
    b.graphs = false;
  }
  b.blockOf.assign((size_t)b.n, -1);
  b.counts.assign((size_t)b.n, 0);
  getblocks(b, 0);
  if (b.nLagOnly > 0 && b.graphs) {
    std::memset(b.matrix, 0, b.matrixBytes);
    for (int32_t k = 0; k < b.n; ++k) b.at(k, k) = 1;
    getblocks(b, 1);
  }
  if (b.scratch) qzUtilFileClose(b.scratch, 1);
  qzPoolDestroy(pool);
}
