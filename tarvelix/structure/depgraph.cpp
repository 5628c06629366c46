#include "tarvelix/structure/depgraph.h"

#include <algorithm>
#include <memory>

namespace {

// Scratch of the analysis: one block of int32 per thread and use, kept
// between analyses and grown only when a larger graph comes, so that a
// repeated analysis neither asks the system for fresh pages nor clears
// memory. Every array carved from it is written before it is read.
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

thread_local Scratch tColumns;  // the column side, alive through the whole analysis
thread_local Scratch tWork;     // the parts and the searches, one step at a time

// The column side: variables -> equations, increasing. Counts, their running
// sums, then each column's cursor runs from its start to the next one's; one
// shift puts the starts back. cs: nV + 1 words, ca: one per incidence.
void columns(const DepGraph& g, int32_t* cs, int32_t* ca) {
  std::fill(cs, cs + g.nV + 1, 0);
  for (int32_t v : g.rowAdj) ++cs[v + 1];
  for (int32_t j = 0; j < g.nV; ++j) cs[j + 1] += cs[j];
  const int32_t* const rs = g.rowStart.data();
  const int32_t* const ra = g.rowAdj.data();
  for (int32_t i = 0; i < g.nE; ++i)
    for (int32_t k = rs[i]; k < rs[i + 1]; ++k) ca[cs[ra[k]]++] = i;
  for (int32_t j = g.nV; j > 0; --j) cs[j] = cs[j - 1];
  cs[0] = 0;
}

// Depth-first search from variable j0 for an equation that is free, through
// equations not yet visited in this pass. The path of equations taken is
// flipped when one is found. One frame per variable on the path.
bool augment(DepGraph& g, const int32_t* cs, const int32_t* ca, int32_t j0, std::vector<int32_t>& visited,
             std::vector<int32_t>& varStack, std::vector<int32_t>& posStack, std::vector<int32_t>& path) {
  varStack.clear();
  posStack.clear();
  path.clear();
  varStack.push_back(j0);
  posStack.push_back(cs[j0]);
  while (!varStack.empty()) {
    const int32_t j = varStack.back();
    int32_t& pos = posStack.back();
    if (pos == cs[j + 1]) {
      varStack.pop_back();
      posStack.pop_back();
      if (!varStack.empty()) path.pop_back();  // the equation that led into the frame
      continue;
    }
    const int32_t i = ca[pos++];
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
    posStack.push_back(cs[next]);
  }
  return false;
}

// Alternating reach: from node `from` of side A, over its neighbours on side
// B (adjacency start/adj) not yet visited; a neighbour matched to a node of
// side A marks both and continues from that node.
void altreach(int32_t from, const int32_t* start, const int32_t* adj, const int32_t* matchOf, int32_t* markA,
              int32_t* markB, int32_t mark, std::vector<int32_t>& visited, std::vector<int32_t>& nodeStack,
              std::vector<int32_t>& posStack) {
  nodeStack.assign(1, from);
  posStack.assign(1, start[from]);
  while (!nodeStack.empty()) {
    const int32_t a = nodeStack.back();
    int32_t& pos = posStack.back();
    if (pos == start[a + 1]) {
      nodeStack.pop_back();
      posStack.pop_back();
      continue;
    }
    const int32_t b = adj[pos++];
    if (visited[(size_t)b]) continue;
    visited[(size_t)b] = 1;
    const int32_t a2 = matchOf[b];
    if (a2 < 0) continue;
    markA[a2] = mark;
    markB[b] = mark;
    nodeStack.push_back(a2);
    posStack.push_back(start[a2]);
  }
}

// Greedy matching followed by augmenting passes until one adds nothing.
void match(DepGraph& g, const int32_t* cs, const int32_t* ca) {
  g.eqToVar.assign((size_t)g.nE, -1);
  int32_t* const eqToVar = g.eqToVar.data();
  g.matched = 0;
  std::vector<int32_t> unmatched;
  for (int32_t j = 0; j < g.nV; ++j) {
    bool got = false;
    for (int32_t k = cs[j]; k < cs[j + 1]; ++k) {
      const int32_t i = ca[k];
      if (eqToVar[i] == -1) {
        eqToVar[i] = j;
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
      if (augment(g, cs, ca, j, visited, varStack, posStack, path))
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

// Marks of the coarse decomposition (needs the matching).
void decompose(DepGraph& g, const int32_t* cs, const int32_t* ca) {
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
    altreach(j, cs, ca, g.eqToVar.data(), g.varMark.data(), g.eqMark.data(), -1, visitedEq, nodeStack, posStack);
  }
  // Over-determined: reachable from an unmatched equation (equation ->
  // variable -> its matched equation).
  std::vector<int32_t> visitedVar;
  for (int32_t i = 0; i < g.nE; ++i) {
    if (g.eqToVar[(size_t)i] >= 0) continue;
    if (visitedVar.empty()) visitedVar.resize((size_t)g.nV);
    g.eqMark[(size_t)i] = 1;
    altreach(i, g.rowStart.data(), g.rowAdj.data(), g.varToEq.data(), g.eqMark.data(), g.varMark.data(), 1,
             visitedVar, nodeStack, posStack);
  }
}

}  // namespace

// Tarjan's visit without recursion, nodes tried in increasing order. A node
// that is visited and has no component yet is exactly one on the component
// stack, so comp (all -1 on entry) doubles as the on-stack mark.
int32_t depgraph_scc(int32_t n, const int32_t* start, const int32_t* succ, int32_t* comp, int32_t* work) {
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

namespace {

// The graph of one part in scratch: nodeStart (n + 1 words) and succ.
// Part 0 (mark 0): one node per well-determined variable; an edge from j to
// the variable of every equation of j that is matched elsewhere. Parts -1
// and 1: equation nodes, then variable nodes, of that mark; edges both ways
// along the incidences inside the part. nodeMap: nE + nV words (equations
// first; part 0 uses only the variables').
void partGraph(const DepGraph& g, const int32_t* cs, const int32_t* ca, DepPart& p, int32_t mark, int32_t* nodeMap,
               int32_t* nodeStart, int32_t* succ) {
  int32_t* const eqNode = nodeMap;
  int32_t* const varNode = nodeMap + g.nE;
  const int32_t* const eqMark = g.eqMark.data();
  const int32_t* const varMark = g.varMark.data();
  if (mark != 0) {
    for (int32_t i = 0; i < g.nE; ++i)
      if (eqMark[i] == mark) {
        eqNode[i] = p.n++;
        p.toGlobal.push_back(i);
      } else {
        eqNode[i] = -1;
      }
  }
  p.nEqNodes = mark != 0 ? p.n : 0;
  const int32_t varBase = mark != 0 ? g.nE : 0;
  for (int32_t j = 0; j < g.nV; ++j)
    if (varMark[j] == mark) {
      varNode[j] = p.n++;
      p.toGlobal.push_back(varBase + j);
    } else {
      varNode[j] = -1;
    }
  const int32_t* const toGlobal = p.toGlobal.data();
  int32_t e = 0;
  nodeStart[0] = 0;
  if (mark == 0) {
    const int32_t* const eqToVar = g.eqToVar.data();
    for (int32_t k = 0; k < p.n; ++k) {
      const int32_t j = toGlobal[k];
      for (int32_t q = cs[j]; q < cs[j + 1]; ++q) {
        const int32_t i = ca[q];
        const int32_t v = eqToVar[i];
        if (eqMark[i] == 0 && v >= 0 && v != j) succ[e++] = varNode[v];
      }
      nodeStart[k + 1] = e;
    }
    return;
  }
  const int32_t* const rs = g.rowStart.data();
  const int32_t* const ra = g.rowAdj.data();
  for (int32_t k = 0; k < p.n; ++k) {
    const int32_t x = toGlobal[k];
    if (k < p.nEqNodes) {
      for (int32_t q = rs[x]; q < rs[x + 1]; ++q)
        if (varNode[ra[q]] >= 0) succ[e++] = varNode[ra[q]];
    } else {
      const int32_t j = x - g.nE;
      for (int32_t q = cs[j]; q < cs[j + 1]; ++q)
        if (eqNode[ca[q]] >= 0) succ[e++] = eqNode[ca[q]];
    }
    nodeStart[k + 1] = e;
  }
}

// Parts, their components and the global block numbers.
void blocks(DepGraph& g, const int32_t* cs, const int32_t* ca) {
  for (DepPart& p : g.parts) p = DepPart{};
  // Nodes and a bound on the edges of each part: the incidences of its
  // equations and variables.
  int32_t nodes[3] = {0, 0, 0};
  size_t edges[3] = {0, 0, 0};
  for (int32_t i = 0; i < g.nE; ++i) {
    const int32_t m = g.eqMark[(size_t)i];
    if (m == 0) continue;
    ++nodes[m + 1];
    edges[m + 1] += (size_t)(g.rowStart[(size_t)i + 1] - g.rowStart[(size_t)i]);
  }
  for (int32_t j = 0; j < g.nV; ++j) {
    const int32_t m = g.varMark[(size_t)j];
    ++nodes[m + 1];
    edges[m + 1] += (size_t)(cs[j + 1] - cs[j]);
  }
  // One scratch for every part: its graph, the component of each node, then
  // a tail for the node maps, the component search, and the counting sort.
  size_t words = 0;
  for (int part = 0; part < 3; ++part) {
    const size_t n = (size_t)nodes[part];
    if (n == 0) continue;
    const size_t tail = std::max({(size_t)g.nE + (size_t)g.nV, depgraph_sccwords(nodes[part]), 2 * n + 1});
    words = std::max(words, (n + 1) + edges[part] + n + tail);
  }
  int32_t* const work = tWork.get(std::max<size_t>(words, 1));
  g.eqBlock.assign((size_t)g.nE, -1);
  g.varBlock.assign((size_t)g.nV, -1);
  int32_t* const eqBlock = g.eqBlock.data();
  int32_t* const varBlock = g.varBlock.data();
  const int32_t* const varToEq = g.varToEq.data();
  int32_t offset = 0;
  for (int part = 0; part < 3; ++part) {
    DepPart& p = g.parts[part];
    const int32_t n = nodes[part];
    if (n == 0) continue;
    int32_t* const nodeStart = work;
    int32_t* const succ = nodeStart + (size_t)n + 1;
    int32_t* const comp = succ + edges[part];
    int32_t* const tail = comp + (size_t)n;
    p.toGlobal.reserve((size_t)n);
    partGraph(g, cs, ca, p, part - 1, tail, nodeStart, succ);
    std::fill(comp, comp + n, -1);
    p.nBlocks = depgraph_scc(n, nodeStart, succ, comp, tail);
    // Nodes by component, node order kept within one (a counting sort:
    // linear, like everything else here).
    int32_t* const first = tail;
    int32_t* const order = tail + (size_t)p.nBlocks + 1;
    std::fill(first, first + p.nBlocks + 1, 0);
    for (int32_t k = 0; k < n; ++k) ++first[comp[k] + 1];
    for (int32_t c = 0; c < p.nBlocks; ++c) first[c + 1] += first[c];
    for (int32_t k = 0; k < n; ++k) order[first[comp[k]]++] = k;
    p.order.assign(order, order + n);
    const int32_t* const toGlobal = p.toGlobal.data();
    for (int32_t k = 0; k < n; ++k) {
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

}  // namespace

void depgraph_analyse(DepGraph& g) {
  int32_t* const cs = tColumns.get((size_t)g.nV + 1 + g.rowAdj.size());
  int32_t* const ca = cs + (size_t)g.nV + 1;
  columns(g, cs, ca);
  match(g, cs, ca);
  decompose(g, cs, ca);
  blocks(g, cs, ca);
}
