#include "tarvelix/structure/depgraph.h"

#include <algorithm>
#include <climits>
#include <memory>

void depgraph_columns(DepGraph& g) {
  // Counts, their running sums, then each column's cursor runs from its
  // start to the next one's; one shift puts the starts back.
  g.colStart.assign((size_t)g.nV + 1, 0);
  int32_t* const cs = g.colStart.data();
  for (int32_t v : g.rowAdj) ++cs[(size_t)v + 1];
  for (int32_t j = 0; j < g.nV; ++j) cs[(size_t)j + 1] += cs[(size_t)j];
  g.colAdj.resize(g.rowAdj.size());
  int32_t* const ca = g.colAdj.data();
  const int32_t* const rs = g.rowStart.data();
  const int32_t* const ra = g.rowAdj.data();
  for (int32_t i = 0; i < g.nE; ++i)
    for (int32_t k = rs[(size_t)i]; k < rs[(size_t)i + 1]; ++k) ca[(size_t)cs[(size_t)ra[(size_t)k]]++] = i;
  for (int32_t j = g.nV; j > 0; --j) cs[(size_t)j] = cs[(size_t)j - 1];
  cs[0] = 0;
}

namespace {

// Depth-first search from variable j0 for an equation that is free, through
// equations not yet visited in this pass. The path of equations taken is
// flipped when one is found. One frame per variable on the path.
bool augment(DepGraph& g, int32_t j0, std::vector<int32_t>& visited, std::vector<int32_t>& varStack,
             std::vector<int32_t>& posStack, std::vector<int32_t>& path) {
  varStack.clear();
  posStack.clear();
  path.clear();
  varStack.push_back(j0);
  posStack.push_back(g.colStart[(size_t)j0]);
  while (!varStack.empty()) {
    const int32_t j = varStack.back();
    int32_t& pos = posStack.back();
    if (pos == g.colStart[(size_t)j + 1]) {
      varStack.pop_back();
      posStack.pop_back();
      if (!varStack.empty()) path.pop_back();  // the equation that led into the frame
      continue;
    }
    const int32_t i = g.colAdj[(size_t)pos++];
    if (visited[(size_t)i]) continue;
    visited[(size_t)i] = 1;
    path.push_back(i);
    const int32_t next = g.eqToVar[(size_t)i];
    if (next < 0) {
      int32_t cur = j0;
      for (int32_t e : path) std::swap(g.eqToVar[(size_t)e], cur);
      return true;
    }
    varStack.push_back(next);
    posStack.push_back(g.colStart[(size_t)next]);
  }
  return false;
}

// Alternating reach: from node `from` of side A, over its neighbours on side
// B (adjacency start/adj) not yet visited; a neighbour matched to a node of
// side A marks both and continues from that node.
void altreach(int32_t from, const std::vector<int32_t>& start, const std::vector<int32_t>& adj,
              const std::vector<int32_t>& matchOf, std::vector<int32_t>& markA, std::vector<int32_t>& markB,
              int32_t mark, std::vector<int32_t>& visited, std::vector<int32_t>& nodeStack,
              std::vector<int32_t>& posStack) {
  nodeStack.assign(1, from);
  posStack.assign(1, start[(size_t)from]);
  while (!nodeStack.empty()) {
    const int32_t a = nodeStack.back();
    int32_t& pos = posStack.back();
    if (pos == start[(size_t)a + 1]) {
      nodeStack.pop_back();
      posStack.pop_back();
      continue;
    }
    const int32_t b = adj[(size_t)pos++];
    if (visited[(size_t)b]) continue;
    visited[(size_t)b] = 1;
    const int32_t a2 = matchOf[(size_t)b];
    if (a2 < 0) continue;
    markA[(size_t)a2] = mark;
    markB[(size_t)b] = mark;
    nodeStack.push_back(a2);
    posStack.push_back(start[(size_t)a2]);
  }
}

}  // namespace

void depgraph_match(DepGraph& g) {
  g.eqToVar.assign((size_t)g.nE, -1);
  g.matched = 0;
  std::vector<int32_t> unmatched;
  for (int32_t j = 0; j < g.nV; ++j) {
    bool got = false;
    for (int32_t k = g.colStart[(size_t)j]; k < g.colStart[(size_t)j + 1]; ++k) {
      const int32_t i = g.colAdj[(size_t)k];
      if (g.eqToVar[(size_t)i] == -1) {
        g.eqToVar[(size_t)i] = j;
        ++g.matched;
        got = true;
        break;
      }
    }
    if (!got) unmatched.push_back(j);
  }
  // Everything below serves only a greedy pass that left variables over.
  std::vector<int32_t> visited, varStack, posStack, path, still;
  if (!unmatched.empty()) visited.resize((size_t)g.nE);
  while (!unmatched.empty()) {
    const int32_t before = g.matched;
    std::fill(visited.begin(), visited.end(), 0);
    still.clear();
    for (int32_t j : unmatched) {
      if (augment(g, j, visited, varStack, posStack, path))
        ++g.matched;
      else
        still.push_back(j);
    }
    unmatched.swap(still);
    if (g.matched == before) break;
  }
  g.varToEq.assign((size_t)g.nV, -1);
  for (int32_t i = 0; i < g.nE; ++i)
    if (g.eqToVar[(size_t)i] >= 0) g.varToEq[(size_t)g.eqToVar[(size_t)i]] = i;
}

void depgraph_decompose(DepGraph& g) {
  g.eqMark.assign((size_t)g.nE, 0);
  g.varMark.assign((size_t)g.nV, 0);
  std::vector<int32_t> nodeStack, posStack;
  // Under-determined: everything reachable from an unmatched variable by
  // alternating paths (variable -> equation -> its matched variable). A node
  // visited from an earlier root had all it reaches marked then, so the
  // visited set is kept across roots and each pass is linear in the edges.
  // The visited sets are made only when a root needs them.
  std::vector<int32_t> visitedEq;
  for (int32_t j = 0; j < g.nV; ++j) {
    if (g.varToEq[(size_t)j] >= 0) continue;
    if (visitedEq.empty()) visitedEq.resize((size_t)g.nE);
    g.varMark[(size_t)j] = -1;
    altreach(j, g.colStart, g.colAdj, g.eqToVar, g.varMark, g.eqMark, -1, visitedEq, nodeStack, posStack);
  }
  // Over-determined: reachable from an unmatched equation (equation ->
  // variable -> its matched equation).
  std::vector<int32_t> visitedVar;
  for (int32_t i = 0; i < g.nE; ++i) {
    if (g.eqToVar[(size_t)i] >= 0) continue;
    if (visitedVar.empty()) visitedVar.resize((size_t)g.nV);
    g.eqMark[(size_t)i] = 1;
    altreach(i, g.rowStart, g.rowAdj, g.varToEq, g.eqMark, g.varMark, 1, visitedVar, nodeStack, posStack);
  }
}

namespace {

// Scratch of the component search and of the parts: one block of int32 per
// thread, kept between analyses and grown only when a larger graph comes,
// so that a repeated analysis neither asks the system for fresh pages nor
// clears memory. Every array carved from it is written before it is read.
struct Scratch {
  std::unique_ptr<int32_t[]> buf;
  size_t cap = 0;
  int32_t* get(size_t n) {
    if (n > cap) {
      buf.reset();
      buf.reset(new int32_t[n]);
      cap = n;
    }
    return buf.get();
  }
};

thread_local Scratch tScratch;

// The words of scratch that scc() takes for n nodes.
size_t sccWords(int32_t n) { return 5 * (size_t)n; }

// Tarjan's visit without recursion, nodes tried in increasing order. A node
// that is visited and has no component yet is exactly one on the component
// stack, so comp (all -1 on entry) doubles as the on-stack mark.
// work: sccWords(n) words.
int32_t scc(int32_t n, const int32_t* start, const int32_t* succ, int32_t* comp, int32_t* work) {
  int32_t* const index = work;
  int32_t* const low = work + (size_t)n;
  int32_t* const stack = work + 2 * (size_t)n;
  int32_t* const callNode = work + 3 * (size_t)n;
  int32_t* const callPos = work + 4 * (size_t)n;
  for (int32_t k = 0; k < n; ++k) index[k] = -1;
  int32_t counter = 0, nComp = 0, top = 0;
  for (int32_t root = 0; root < n; ++root) {
    if (index[root] != -1) continue;
    int32_t depth = 0;
    callNode[0] = root;
    callPos[0] = start[root];
    index[root] = low[root] = counter++;
    stack[top++] = root;
    while (depth >= 0) {
      const int32_t v = callNode[depth];
      int32_t pos = callPos[depth];
      const int32_t end = start[v + 1];
      int32_t lv = low[v];
      int32_t down = -1;
      while (pos < end) {
        const int32_t w = succ[pos++];
        const int32_t iw = index[w];
        if (iw == -1) {
          down = w;
          break;
        }
        if (comp[w] < 0 && iw < lv) lv = iw;
      }
      low[v] = lv;
      if (down >= 0) {
        callPos[depth] = pos;
        index[down] = low[down] = counter++;
        stack[top++] = down;
        ++depth;
        callNode[depth] = down;
        callPos[depth] = start[down];
        continue;
      }
      // v is finished: close its component, then fold its low link into
      // the caller's as the return from the recursive visit would.
      if (lv == index[v]) {
        int32_t w;
        do {
          w = stack[--top];
          comp[w] = nComp;
        } while (w != v);
        ++nComp;
      }
      if (--depth >= 0) {
        const int32_t u = callNode[depth];
        if (lv < low[u]) low[u] = lv;
      }
    }
  }
  return nComp;
}

}  // namespace

int32_t depgraph_scc(int32_t n, const std::vector<int32_t>& start, const std::vector<int32_t>& succ,
                     std::vector<int32_t>& comp) {
  comp.assign((size_t)n, -1);
  if (n == 0) return 0;
  return scc(n, start.data(), succ.data(), comp.data(), tScratch.get(sccWords(n)));
}

namespace {

// Part 0: one node per well-determined variable; an edge from j to the
// variable of every equation of j that is matched elsewhere. varNode: nV
// words of scratch.
void squarePart(const DepGraph& g, DepPart& p, int32_t nNodes, int32_t* varNode) {
  p.toGlobal.reserve((size_t)nNodes);
  p.nodeStart.reserve((size_t)nNodes + 1);
  for (int32_t j = 0; j < g.nV; ++j)
    if (g.varMark[(size_t)j] == 0) {
      varNode[j] = p.n++;
      p.toGlobal.push_back(j);
    } else {
      varNode[j] = -1;
    }
  // At most one edge per incidence of the part's variables.
  size_t edges = 0;
  for (int32_t j : p.toGlobal) edges += (size_t)(g.colStart[(size_t)j + 1] - g.colStart[(size_t)j]);
  p.succ.reserve(edges);
  const int32_t* const cs = g.colStart.data();
  const int32_t* const ca = g.colAdj.data();
  const int32_t* const eqMark = g.eqMark.data();
  const int32_t* const eqToVar = g.eqToVar.data();
  p.nodeStart.push_back(0);
  for (int32_t k = 0; k < p.n; ++k) {
    const int32_t j = p.toGlobal[(size_t)k];
    for (int32_t q = cs[j]; q < cs[j + 1]; ++q) {
      const int32_t i = ca[q];
      const int32_t v = eqToVar[i];
      if (eqMark[i] == 0 && v >= 0 && v != j) p.succ.push_back(varNode[v]);
    }
    p.nodeStart.push_back((int32_t)p.succ.size());
  }
}

// Parts -1 and 1: equation nodes, then variable nodes, of that mark; edges
// both ways along the incidences inside the part. work: nE + nV words of
// scratch (unused for an empty part).
void biPart(const DepGraph& g, DepPart& p, int32_t mark, int32_t nEq, int32_t nVar, int32_t* work) {
  p.nodeStart.assign(1, 0);
  if (nEq + nVar == 0) return;
  int32_t* const eqNode = work;
  int32_t* const varNode = work + g.nE;
  p.toGlobal.reserve((size_t)nEq + (size_t)nVar);
  p.nodeStart.reserve((size_t)nEq + (size_t)nVar + 1);
  for (int32_t i = 0; i < g.nE; ++i)
    if (g.eqMark[(size_t)i] == mark) {
      eqNode[i] = p.n++;
      p.toGlobal.push_back(i);
    } else {
      eqNode[i] = -1;
    }
  p.nEqNodes = p.n;
  for (int32_t j = 0; j < g.nV; ++j)
    if (g.varMark[(size_t)j] == mark) {
      varNode[j] = p.n++;
      p.toGlobal.push_back(g.nE + j);
    } else {
      varNode[j] = -1;
    }
  for (int32_t k = 0; k < p.n; ++k) {
    const int32_t x = p.toGlobal[(size_t)k];
    if (k < p.nEqNodes) {
      for (int32_t q = g.rowStart[(size_t)x]; q < g.rowStart[(size_t)x + 1]; ++q)
        if (varNode[g.rowAdj[(size_t)q]] >= 0) p.succ.push_back(varNode[g.rowAdj[(size_t)q]]);
    } else {
      const int32_t j = x - g.nE;
      for (int32_t q = g.colStart[(size_t)j]; q < g.colStart[(size_t)j + 1]; ++q)
        if (eqNode[g.colAdj[(size_t)q]] >= 0) p.succ.push_back(eqNode[g.colAdj[(size_t)q]]);
    }
    p.nodeStart.push_back((int32_t)p.succ.size());
  }
}

}  // namespace

void depgraph_blocks(DepGraph& g) {
  for (DepPart& p : g.parts) p = DepPart{};
  int32_t nEq[3] = {0, 0, 0}, nVar[3] = {0, 0, 0};
  for (int32_t m : g.eqMark) ++nEq[m + 1];
  for (int32_t m : g.varMark) ++nVar[m + 1];
  const int32_t partN[3] = {nEq[0] + nVar[0], nVar[1], nEq[2] + nVar[2]};
  const int32_t maxN = std::max({partN[0], partN[1], partN[2]});
  // The parts' node maps first, then per part its components and the
  // counting sort's starts, all in the same scratch.
  const size_t maps = nEq[0] + nVar[0] + nEq[2] + nVar[2] > 0 ? (size_t)g.nE + (size_t)g.nV : (size_t)g.nV;
  int32_t* const work = tScratch.get(std::max(maps, sccWords(maxN) + (size_t)maxN + 1));
  biPart(g, g.parts[0], -1, nEq[0], nVar[0], work);
  squarePart(g, g.parts[1], partN[1], work);
  biPart(g, g.parts[2], 1, nEq[2], nVar[2], work);
  g.eqBlock.assign((size_t)g.nE, -1);
  g.varBlock.assign((size_t)g.nV, -1);
  int32_t* const eqBlock = g.eqBlock.data();
  int32_t* const varBlock = g.varBlock.data();
  const int32_t* const varToEq = g.varToEq.data();
  int32_t offset = 0;
  for (int part = 0; part < 3; ++part) {
    DepPart& p = g.parts[part];
    p.comp.assign((size_t)p.n, -1);
    p.nBlocks = p.n == 0 ? 0 : scc(p.n, p.nodeStart.data(), p.succ.data(), p.comp.data(), work);
    // Nodes by component, node order kept within one (a counting sort:
    // linear, like everything else here).
    const int32_t* const comp = p.comp.data();
    int32_t* const first = work;
    for (int32_t c = 0; c <= p.nBlocks; ++c) first[c] = 0;
    for (int32_t k = 0; k < p.n; ++k) ++first[comp[k] + 1];
    for (int32_t c = 0; c < p.nBlocks; ++c) first[c + 1] += first[c];
    p.order.resize((size_t)p.n);
    int32_t* const order = p.order.data();
    for (int32_t k = 0; k < p.n; ++k) order[first[comp[k]]++] = k;
    const int32_t* const toGlobal = p.toGlobal.data();
    for (int32_t k = 0; k < p.n; ++k) {
      const int32_t blk = offset + comp[k];
      const int32_t x = toGlobal[k];
      if (part == 1) {
        varBlock[x] = blk;
        eqBlock[varToEq[x]] = blk;
      } else if (k < p.nEqNodes) {
        eqBlock[x] = blk;
      } else {
        varBlock[x - g.nE] = blk;
      }
    }
    offset += p.nBlocks;
  }
  g.nBlocks = offset;
}

void depgraph_analyse(DepGraph& g) {
  depgraph_columns(g);
  depgraph_match(g);
  depgraph_decompose(g);
  depgraph_blocks(g);
}
