// Block analysis of the endogenous variables: which of them the equation of
// each one uses (through its "PRED." symbol), the transitive closure of that
// relation, the variables sorted by how many they reach, and the blocks of
// variables that reach each other. Reported as notes and factoids, and on
// request as graph tables of the adjacency matrix, its closure and the
// sorted adjacency matrix.
//
// The uses are kept as lists, never as an n x n matrix: the blocks are the
// strongly connected components of the uses, and the closure is one bit set
// per component (the variables it reaches), each formed from those of the
// components it uses, in the order the components are found. Rows of the
// graph tables are produced one at a time, and only when graphs are asked
// for (they are drawn for at most 500 variables).
#include "tarvelix/structure/block.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <functional>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/catalogs.h"
#include "host/msg.h"
#include "host/msgstring.h"
#include "host/output.h"
#include "host/program.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;
constexpr int32_t kGraphLimit = 500;
constexpr size_t kCell = 40;  // bytes of one text cell of a graph table

constexpr uint64_t kMaxReachBytes = 2147483647;   // the largest closure the analysis holds
constexpr int64_t kMaxDependencyNames = 10000000;   // the most names the dependency factoid holds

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
  // The uses of each variable's equation at the same observation (`uses`)
  // and, in the redraw with lagged uses, those through the lag list.
  std::vector<std::vector<int32_t>> uses, lagUses;
  // The closure: the component of each variable, and per component the bit
  // set of the variables it reaches (itself included), `words` words each.
  std::vector<int32_t> comp;
  std::vector<uint64_t> reach;
  size_t words = 0;
  std::vector<int32_t> order, counts, blockOf, blockStart, blockSize;
  int32_t nBlocks = 0, nMissing = 0, nSorted = 0, nLinked = 0, maxBlock = 0, nLagOnly = 0, maxCount = 0,
          nSwaps = 0;
  HostUtilFile* scratch = nullptr;

  const uint64_t* row(int32_t k) const { return reach.data() + (size_t)comp[(size_t)k] * words; }
  static bool bit(const uint64_t* r, int32_t j) { return (r[(size_t)j >> 6] >> (j & 63)) & 1u; }
  bool reaches(int32_t k, int32_t j) const { return bit(row(k), j); }
  std::string name(int32_t k) const { return std::string(vars[(size_t)k]->name, vars[(size_t)k]->nameLen); }
  int alt(int normal, int other) const { return terms ? other : normal; }
};

// The adjacency row of variable k as n bytes: 1 on the diagonal and for each
// use, 2 for a lagged use in the redraw (a lagged use wins over a current one).
void adjacencyRow(const BlockRun& b, int32_t k, bool lagged, std::vector<uint8_t>& r) {
  r.assign((size_t)b.n, 0);
  r[(size_t)k] = 1;
  for (int32_t j : b.uses[(size_t)k]) r[(size_t)j] = 1;
  if (lagged)
    for (int32_t j : b.lagUses[(size_t)k]) r[(size_t)j] = 2;
}

void closureRow(const BlockRun& b, int32_t k, std::vector<uint8_t>& r) {
  r.assign((size_t)b.n, 0);
  const uint64_t* bits = b.row(k);
  for (int32_t j = 0; j < b.n; ++j) r[(size_t)j] = BlockRun::bit(bits, j);
}

// The sign of memcmp over the rows of the byte matrix that the bit sets of
// k and j stand for: the first variable that one reaches and the other not
// decides, the row that reaches it being the greater.
int compareRows(const BlockRun& b, int32_t k, int32_t j) {
  const uint64_t *x = b.row(k), *y = b.row(j);
  if (x == y) return 0;
  for (size_t w = 0; w < b.words; ++w) {
    const uint64_t d = x[w] ^ y[w];
    if (d) return (x[w] >> std::countr_zero(d)) & 1u ? 1 : -1;
  }
  return 0;
}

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
  ObjAttr a[] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "factoid", 7), ObjAttr::Obj(kOaNewObject, nullptr),
                 ObjAttr::Int(kOaParentLevel, -1), ObjAttr::Text(kOaPath, path, (int64_t)std::strlen(path)),
                 ObjAttr::Text(kOaName, name, (int64_t)std::strlen(name)), ObjAttr::Str(kOaLabel, l),
                 ObjAttr::Char(kOaLayoutLetter, 'l'), labelAsDescription ? ObjAttr::Str(kOaHeading, l) : ObjAttr::Text(kOaHeading, "", 0)};
  const int32_t rc = objsend(b.manager, nullptr, kMsgCreate, 9, a);
  checked(rc);
  return rc < 0 ? nullptr : a[2].value.p;
}

void fact(void* f, const std::string& label, const std::string& value) {
  if (!f) return;
  ObjAttr a[] = {ObjAttr::Str(kOaLabel, qzStringFromC(label.c_str(), label.size())),
                 ObjAttr::Str(kOaValue, qzStringFromC(value.c_str(), value.size())), ObjAttr::Int(kOaWidth, 25)};
  checked(objsend(f, nullptr, kMsgAddFact, 3, a));
}

void closeObj(void* o) {
  if (o) checked(objsend(o, nullptr, kMsgClose, 0, nullptr));
}

void note(BlockRun& b, const std::string& text) {
  if (!b.manager) return;
  ObjAttr a[] = {ObjAttr::Str(kOaText, qzStringFromC(text.c_str(), text.size())), ObjAttr::Char(kOaFootnoteStyle, 'c')};
  checked(objsend(b.manager, nullptr, kMsgNote, 2, a));
}

void section(BlockRun& b, int32_t level, int label) {
  if (!b.manager) return;
  ObjAttr a[] = {ObjAttr::Int(kOaUncoded, 0), ObjAttr::Int(kOaLevel, level), ObjAttr::Int(kOaParentLevel, -1),
                 ObjAttr::Str(kOaText, qzStringFromMsg(kDomain, label))};
  checked(objsend(b.manager, nullptr, kMsgSection, 4, a));
}

// One graph table: the matrix (adjacency, or the sorted adjacency read back)
// over all variables, or its closure over the sorted ones only. `rowOf`
// gives the matrix row of a variable as n bytes; false ends the table.
using RowFn = std::function<bool(int32_t, std::vector<uint8_t>&)>;
void matgraph(BlockRun& b, int label, const char* name, bool closure, const RowFn& rowOf) {
  const int32_t cols = closure ? b.nSorted : b.n;
  if (cols > kGraphLimit) {
    qzMsgPut(kDomain, msg235::kGraphMoreVariablesNotDrawn, {MsgArg::I(kGraphLimit)});
    b.graphs = false;
    return;
  }
  if (!b.manager) return;
  ObjAttr a[] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "data", 4), ObjAttr::Obj(kOaNewObject, nullptr),
                 ObjAttr::Int(kOaParentLevel, -1), ObjAttr::Str(kOaLabel, qzStringFromMsg(kDomain, label)),
                 ObjAttr::Text(kOaName, name, (int64_t)std::strlen(name))};
  const int32_t rc = objsend(b.manager, nullptr, kMsgCreate, 6, a);
  checked(rc);
  void* t = rc < 0 ? nullptr : a[2].value.p;
  if (!t) return;
  std::vector<char> cells((size_t)(cols + 3) * kCell, 0);
  auto cell = [&](int32_t k) { return cells.data() + (size_t)k * kCell; };
  if (b.nBlocks > 0) {
    ObjAttr c[] = {ObjAttr::Str(kOaName, qzStringFromC("Block")), ObjAttr::Str(kOaLabel, qzStringFromMsg(kDomain, msg235::kBlockLabel)),
                   ObjAttr::Cell(kOaCell, cell(0)), ObjAttr::Int(kOaTextLength, -3), ObjAttr::Int(kOaColumnType, 6)};
    checked(objsend(t, nullptr, kMsgDefColumn, 5, c));
  }
  wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kVariableColumnLabel), "Variable", "c", cell(1));
  wyrdefcol(t, qzStringFromC(""), "Exogenous", "c", cell(2));
  for (int32_t q = 0; q < cols; ++q) {
    const std::string nm = b.name(b.order[(size_t)q]);
    ObjAttr c[] = {ObjAttr::Str(kOaName, qzStringFromC(nm.c_str(), nm.size())),
                   ObjAttr::Str(kOaLabel, qzStringFromC(nm.c_str(), nm.size())), ObjAttr::Cell(kOaCell, cell(3 + q)),
                   ObjAttr::Int(kOaTextLength, -1), ObjAttr::Int(kOaColumnType, 6), ObjAttr::Str(kOaPath, qzStringFromC("Var"))};
    checked(objsend(t, nullptr, kMsgDefColumn, 6, c));
  }
  checked(objsend(t, nullptr, kMsgEndTemplate, 0, nullptr));
  ObjAttr pub[] = {ObjAttr::Obj(kOaUncoded, nullptr), ObjAttr::Obj(kOaUncoded, t), ObjAttr::Str(kOaPath, qzStringFromC("kym.model.Graph")),
                   ObjAttr::Str(kOaFootnote, qzStringFromMsg(kDomain, b.alt(143, 621)))};
  const bool foot = !closure && b.nMissing > 0;
  const int32_t prc = objsend(b.manager, nullptr, kMsgPublish, foot ? 4 : 3, pub);
  checked(prc);
  auto emit = [&] { checked(objsend(t, nullptr, kMsgAddRow, 0, nullptr)); };
  if (!closure) {  // header row: '*' over the variables without "PRED."
    for (int32_t q = 0; q < cols; ++q)
      std::snprintf(cell(3 + q), kCell, "%s", b.pred[(size_t)b.order[(size_t)q]] ? " " : "*");
    emit();
  }
  std::vector<uint8_t> r;
  for (int32_t p = 0; p < cols; ++p) {
    const int32_t k = b.order[(size_t)p];
    if (!rowOf(k, r)) break;
    if (b.blockOf[(size_t)p] >= 0)
      std::snprintf(cell(0), kCell, "%3i", b.blockOf[(size_t)p] + 1);
    else
      cell(0)[0] = 0;
    std::snprintf(cell(1), kCell, "%s", b.name(k).c_str());
    std::snprintf(cell(2), kCell, "%s", !closure && !b.pred[(size_t)k] ? "*" : " ");
    for (int32_t q = 0; q < cols; ++q) {
      const uint8_t v = r[(size_t)b.order[(size_t)q]];
      std::snprintf(cell(3 + q), kCell, "%c", v == 1 ? 'X' : v == 2 ? 'L' : '.');
    }
    emit();
  }
  checked(objsend(t, nullptr, kMsgClose, 0, nullptr));
  if (prc >= 0 && pub[0].value.p) {
    ObjAttr d[] = {ObjAttr::Obj(kOaUncoded, pub[0].value.p)};
    checked(objsend(b.manager, nullptr, kMsgDeliver, 1, d));
  }
}

// The names and block labels that the dependency factoid would hold: per
// entry each variable in no block that it reaches (itself left out), each
// other block once, and the variables without an equation that it reaches.
int64_t dependencyNames(const BlockRun& b, const std::vector<int32_t>& pos) {
  std::vector<int32_t> seen((size_t)b.nBlocks, -1);
  int64_t total = 0;
  for (int32_t p = 0; p < b.nSorted; ++p) {
    const int32_t blk = b.blockOf[(size_t)p];
    if (blk >= 0 && b.blockStart[(size_t)blk] != p) continue;
    const uint64_t* bits = b.row(b.order[(size_t)p]);
    for (size_t w = 0; w < b.words; ++w)
      for (uint64_t x = bits[w]; x; x &= x - 1) {
        const int32_t q = pos[w * 64 + (size_t)std::countr_zero(x)];
        if (q < 0) {
          ++total;
          continue;
        }
        const int32_t blk2 = b.blockOf[(size_t)q];
        if (blk2 < 0) total += q != p;
        else if (blk2 != blk && seen[(size_t)blk2] != p) {
          seen[(size_t)blk2] = p;
          ++total;
        }
      }
  }
  return total;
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
  std::vector<int32_t> pos((size_t)b.n, -1), reached;
  for (int32_t p = 0; p < b.nSorted; ++p) pos[(size_t)b.order[(size_t)p]] = p;
  // Each entry names what its variable reaches, so that a long recursive
  // chain names the square of its length: counted first, and above the
  // limit the factoid is left out with a warning.
  const int64_t names = dependencyNames(b, pos);
  if (names > kMaxDependencyNames) {
    qzMsgPut(kDomain, msg235::kDependsOnFactoidLeftOut, {MsgArg::I(names), MsgArg::I(kMaxDependencyNames)});
    return;
  }
  void* f = factoid(b, "kym.model.DepStructure", "DepStructure", 141, true);
  for (int32_t p = 0; p < b.nSorted; ++p) {
    const int32_t blk = b.blockOf[(size_t)p];
    if (blk >= 0 && b.blockStart[(size_t)blk] != p) continue;
    const int32_t k = b.order[(size_t)p];
    // The variables the row reaches: those with an equation by sorted
    // position, the others in list order.
    reached.clear();
    std::string missing;
    int32_t nReachedMissing = 0;
    const uint64_t* bits = b.row(k);
    for (size_t w = 0; w < b.words; ++w)
      for (uint64_t x = bits[w]; x; x &= x - 1) {
        const int32_t j = (int32_t)(w * 64 + (size_t)std::countr_zero(x));
        if (pos[(size_t)j] >= 0) {
          reached.push_back(pos[(size_t)j]);
        } else {
          missing += " " + b.name(j);
          ++nReachedMissing;
        }
      }
    std::sort(reached.begin(), reached.end());
    std::string v = " " + msgText(142);
    int32_t lastBlock = -1;
    for (int32_t q : reached) {
      const int32_t k2 = b.order[(size_t)q];
      const int32_t blk2 = b.blockOf[(size_t)q];
      if (blk2 < 0) {
        if (q != p) v += " " + b.name(k2);
      } else if (blk2 != blk && blk2 != lastBlock) {
        v += " " + blockLabel(b, blk2);
        lastBlock = blk2;
      }
    }
    const bool all = nReachedMissing == b.nMissing;
    v += b.nMissing == 0 || all ? " " + msgText(b.alt(144, 622)) : missing;
    fact(f, blk >= 0 ? blockLabel(b, blk) : b.name(k), v);
  }
  closeObj(f);
}

// The uses of each variable with an equation, from the dependency lists of
// its "PRED." symbol: at the same observation, directly or through other
// program variables, then (with lags in the program) at earlier ones.
void collectUses(BlockRun& b) {
  b.uses.assign((size_t)b.n, {});
  b.lagUses.assign((size_t)b.n, {});
  b.nLinked = b.nLagOnly = 0;
  std::vector<int32_t> mark((size_t)b.n, -1);   // mark[j] == k: k uses j now (or j is k)
  for (int32_t k = 0; k < b.n; ++k) {
    SymbolRecord* pr = b.pred[(size_t)k];
    if (!pr) continue;
    mark[(size_t)k] = k;
    bool linked = false;
    static const int kLists[] = {kDepDirect, kDepIndirect, kDepLagged};
    for (int list : kLists) {
      if (list == kDepLagged && !b.lagFlag) continue;
      if (!qzDepListHas(b.deps, pr, list, 1, 0)) continue;
      for (SymbolRecord* s = qzDepListNext(b.deps, pr, nullptr, list, 1); s; s = qzDepListNext(b.deps, pr, s, list, 1)) {
        auto it = b.index.find(s);
        if (it == b.index.end()) continue;
        const int32_t j = it->second;
        if (list != kDepLagged) {
          if (mark[(size_t)j] != k) {
            mark[(size_t)j] = k;
            b.uses[(size_t)k].push_back(j);
          }
          if (b.pred[(size_t)j]) linked = true;
        } else {
          b.lagUses[(size_t)k].push_back(j);
          if (mark[(size_t)j] != k) ++b.nLagOnly;
        }
      }
    }
    b.nLinked += linked;
  }
}

// The strongly connected components of the uses (without recursion, so that
// long chains cannot exhaust the stack). Components are numbered in the
// order they complete: every component that a component uses has a lower
// number. Returns the number of components.
int32_t components(BlockRun& b) {
  const int32_t n = b.n;
  std::vector<int32_t> idx((size_t)n, -1), low((size_t)n, 0), stack;
  std::vector<char> on((size_t)n, 0);
  std::vector<std::pair<int32_t, size_t>> call;
  b.comp.assign((size_t)n, -1);
  int32_t counter = 0, nc = 0;
  const auto enter = [&](int32_t v) {
    idx[(size_t)v] = low[(size_t)v] = counter++;
    stack.push_back(v);
    on[(size_t)v] = 1;
    call.push_back({v, 0});
  };
  for (int32_t s = 0; s < n; ++s) {
    if (idx[(size_t)s] >= 0) continue;
    enter(s);
    while (!call.empty()) {
      const int32_t v = call.back().first;
      const std::vector<int32_t>& adj = b.uses[(size_t)v];
      if (call.back().second < adj.size()) {
        const int32_t w = adj[call.back().second++];
        if (idx[(size_t)w] < 0) enter(w);
        else if (on[(size_t)w]) low[(size_t)v] = std::min(low[(size_t)v], idx[(size_t)w]);
        continue;
      }
      if (low[(size_t)v] == idx[(size_t)v]) {
        int32_t w;
        do {
          w = stack.back();
          stack.pop_back();
          on[(size_t)w] = 0;
          b.comp[(size_t)w] = nc;
        } while (w != v);
        ++nc;
      }
      call.pop_back();
      if (!call.empty()) {
        const int32_t u = call.back().first;
        low[(size_t)u] = std::min(low[(size_t)u], low[(size_t)v]);
      }
    }
  }
  return nc;
}

// The refusals of the analysis: the message, then the host's pending status
// into the run's, as for any failed allocation.
void refuse(RunContext* run, int number, std::initializer_list<MsgArg> args = {}) {
  qzMsgPut(kDomain, number, args);
  ProcState* ps = run->ps;
  ps->statusAcc += (int32_t)qzStatusGet();
  qzStatusSet((uint32_t)ps->statusAcc);
  ps->statusAcc = 0;
}

// The transitive closure: per component the set of the variables it
// reaches. A closure larger than the analysis may hold is refused with its
// size; false then.
bool closure(BlockRun& b) {
  const int32_t nc = components(b);
  b.words = ((size_t)b.n + 63) / 64;
  const uint64_t bytes = (uint64_t)nc * (uint64_t)b.words * 8u;
  if (bytes > kMaxReachBytes) {
    refuse(b.run, 113, {MsgArg::I(b.n), MsgArg::I((int64_t)bytes), MsgArg::I((int64_t)kMaxReachBytes)});
    return false;
  }
  try {
    b.reach.assign((size_t)nc * b.words, 0);
  } catch (const std::bad_alloc&) {
    refuse(b.run, 110);
    return false;
  }
  std::vector<int32_t> first((size_t)nc + 1, 0), members((size_t)b.n);
  for (int32_t k = 0; k < b.n; ++k) ++first[(size_t)b.comp[(size_t)k] + 1];
  for (int32_t c = 0; c < nc; ++c) first[(size_t)c + 1] += first[(size_t)c];
  {
    std::vector<int32_t> at(first.begin(), first.end() - 1);
    for (int32_t k = 0; k < b.n; ++k) members[(size_t)at[(size_t)b.comp[(size_t)k]]++] = k;
  }
  for (int32_t c = 0; c < nc; ++c) {
    uint64_t* r = b.reach.data() + (size_t)c * b.words;
    for (int32_t m = first[(size_t)c]; m < first[(size_t)c + 1]; ++m) {
      const int32_t k = members[(size_t)m];
      r[(size_t)k >> 6] |= uint64_t{1} << (k & 63);
      for (int32_t j : b.uses[(size_t)k]) {
        const int32_t d = b.comp[(size_t)j];
        if (d == c) continue;
        const uint64_t* s = b.reach.data() + (size_t)d * b.words;
        for (size_t w = 0; w < b.words; ++w) r[w] |= s[w];
      }
    }
  }
  return true;
}

// The adjacency matrix as the sorted graph reads it back: n rows of n bytes.
bool writeAdjacency(BlockRun& b) {
  if (qzUtilFileSeek(b.scratch, 0) != 0) return false;
  std::vector<uint8_t> r;
  for (int32_t k = 0; k < b.n; ++k) {
    adjacencyRow(b, k, false, r);
    if (qzUtilFileWrite(b.scratch, r.data(), (int64_t)r.size()) != 0) return false;
  }
  return true;
}

bool readAdjacency(BlockRun& b, int32_t k, std::vector<uint8_t>& r) {
  r.assign((size_t)b.n, 0);
  return qzUtilFileSeek(b.scratch, (int64_t)k * b.n) == 0 && qzUtilFileRead(b.scratch, r.data(), (int64_t)b.n) == 0;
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
  if (b.graphs) {
    const bool lagged = mode == 1;
    matgraph(b, lagged ? 131 : 132, "AdjacencyMatrix", false, [&](int32_t k, std::vector<uint8_t>& r) {
      adjacencyRow(b, k, lagged, r);
      return true;
    });
    if (mode == 1) return;
    if (b.graphs && b.scratch && !writeAdjacency(b)) {
      // The copy only serves the sorted graph: go on without graphs.
      qzMsgPut(kDomain, msg235::kCopyAdjacencyMatrixNotWritten);
      b.graphs = false;
      qzUtilFileClose(b.scratch, 1);
      b.scratch = nullptr;
    }
  } else if (mode == 1) {
    return;
  }
  // Counts: the variables with an equation that each component reaches.
  std::vector<uint64_t> withEq(b.words, 0);
  for (int32_t k = 0; k < b.n; ++k)
    if (b.pred[(size_t)k]) withEq[(size_t)k >> 6] |= uint64_t{1} << (k & 63);
  const size_t nc = b.words ? b.reach.size() / b.words : 0;
  std::vector<int32_t> compCount(nc, 0);
  for (size_t c = 0; c < nc; ++c) {
    const uint64_t* r = b.reach.data() + c * b.words;
    int32_t cnt = 0;
    for (size_t w = 0; w < b.words; ++w) cnt += std::popcount(r[w] & withEq[w]);
    compCount[c] = cnt;
  }
  const auto countOf = [&](int32_t k) { return compCount[(size_t)b.comp[(size_t)k]]; };
  // Sort: fewest reached first; among equal counts the greater closure row
  // first; among equal rows (one component) list order.
  const std::vector<int32_t> listOrder(b.order.begin(), b.order.begin() + b.nSorted);
  std::sort(b.order.begin(), b.order.begin() + b.nSorted, [&](int32_t x, int32_t y) {
    const int32_t cx = countOf(x), cy = countOf(y);
    if (cx != cy) return cx < cy;
    const int c = compareRows(b, x, y);
    if (c != 0) return c > 0;
    return x < y;
  });
  b.counts.assign((size_t)b.n, 0);
  b.maxCount = 0;
  for (int32_t p = 0; p < b.nSorted; ++p) {
    b.counts[(size_t)p] = countOf(b.order[(size_t)p]);
    b.maxCount = std::max(b.maxCount, b.counts[(size_t)p]);
    b.nSwaps += b.order[(size_t)p] != listOrder[(size_t)p];
  }
  // Blocks: runs of two or more variables of one component (equal closure
  // rows), which the sort puts next to each other.
  b.blockOf.assign((size_t)b.n, -1);
  b.blockStart.assign((size_t)b.n, 0);
  b.blockSize.assign((size_t)b.n, 0);
  b.nBlocks = b.maxBlock = 0;
  for (int32_t p = 0; p < b.nSorted;) {
    int32_t e = p + 1;
    while (e < b.nSorted && b.comp[(size_t)b.order[(size_t)e]] == b.comp[(size_t)b.order[(size_t)p]]) ++e;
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
    if (b.nLinked >= 1 || (b.run->ps->print.debugDeriv))
      matgraph(b, 133, "TransitiveClosure", true, [&](int32_t k, std::vector<uint8_t>& r) {
        closureRow(b, k, r);
        return true;
      });
    if (b.graphs && b.nSorted >= 3 && b.nSwaps > 0 && b.scratch)
      matgraph(b, 134, "SortAdjacencyMatrix", false,
               [&](int32_t k, std::vector<uint8_t>& r) { return readAdjacency(b, k, r); });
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
    qzMsgPut(kDomain, msg235::kBlockAnalysisNeedsLeastTwo);
    return;
  }
  b.manager = ps->outputManager;
  b.deps = run->program ? run->program->deps : nullptr;
  b.lagFlag = run->program && qzProgramInfoGet('l', run->program) != 0;
  std::string found, missing;
  for (int32_t k = 0; k < b.n; ++k) {
    SymbolRecord* v = endo[(size_t)k];
    b.vars.push_back(v);
    std::string pn = "PRED." + std::string(v->name, v->nameLen);
    SymbolRecord* pr = run->program ? qzSymFind(pn.c_str(), (int32_t)pn.size(), run->program) : nullptr;
    b.pred.push_back(pr);
    (pr ? found : missing) += " " + b.name(k);
    pr ? ++b.nSorted : ++b.nMissing;
    b.index.emplace(v, k);
  }
  if (b.nSorted == 0) {
    qzMsgPut(kDomain, msg235::kNoVariableEquationModelProgram, {MsgArg::S(msgText(b.alt(616, 617)).c_str())});
    return;
  }
  // The uses and their closure come before any output, so that a system
  // too large to analyse is refused before its report begins.
  collectUses(b);
  if (!closure(b)) return;
  if (b.manager) {
    checked(objsend(b.manager, nullptr, kMsgSeries, 0, nullptr));
    section(b, 2, 127);
    section(b, 3, b.alt(128, 620));
  }
  void* f = factoid(b, "kym.model.BlockAnalysis", "BlockAnalysis", 127, false);
  if (b.nMissing > 0) fact(f, msgText(b.alt(129, 618)), missing);
  fact(f, msgText(b.alt(130, 619)), found);
  closeObj(f);
  if (b.manager) {
    ObjAttr a[] = {ObjAttr::Int(kOaUncoded, 0), ObjAttr::Int(kOaCloseLevel, 2)};
    checked(objsend(b.manager, nullptr, kMsgSection, 2, a));
  }
  if (b.graphs && qzUtilFileCreate(&b.scratch, nullptr) != 0) {
    b.scratch = nullptr;
    b.graphs = false;
  }
  b.blockOf.assign((size_t)b.n, -1);
  b.counts.assign((size_t)b.n, 0);
  getblocks(b, 0);
  if (b.nLagOnly > 0 && b.graphs) getblocks(b, 1);
  if (b.scratch) qzUtilFileClose(b.scratch, 1);
}
