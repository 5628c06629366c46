#include "tarvelix/structure/depgraph.h"

#include <algorithm>
#include <climits>

void depgraph_columns(DepGraph& g) {
  g.colStart.assign((size_t)g.nV + 1, 0);
  for (int32_t v : g.rowAdj) ++g.colStart[(size_t)v + 1];
  for (int32_t j = 0; j < g.nV; ++j) g.colStart[(size_t)j + 1] += g.colStart[(size_t)j];
  g.colAdj.assign(g.rowAdj.size(), 0);
  std::vector<int32_t> fill(g.colStart.begin(), g.colStart.end() - 1);
  for (int32_t i = 0; i < g.nE; ++i)
    for (int32_t k = g.rowStart[(size_t)i]; k < g.rowStart[(size_t)i + 1]; ++k)
      g.colAdj[(size_t)fill[(size_t)g.rowAdj[(size_t)k]]++] = i;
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
  std::vector<int32_t> visited((size_t)g.nE), varStack, posStack, path, still;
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
  std::vector<int32_t> visitedEq((size_t)g.nE);
  for (int32_t j = 0; j < g.nV; ++j) {
    if (g.varToEq[(size_t)j] >= 0) continue;
    g.varMark[(size_t)j] = -1;
    altreach(j, g.colStart, g.colAdj, g.eqToVar, g.varMark, g.eqMark, -1, visitedEq, nodeStack, posStack);
  }
  // Over-determined: reachable from an unmatched equation (equation ->
  // variable -> its matched equation).
  std::vector<int32_t> visitedVar((size_t)g.nV);
  for (int32_t i = 0; i < g.nE; ++i) {
    if (g.eqToVar[(size_t)i] >= 0) continue;
    g.eqMark[(size_t)i] = 1;
    altreach(i, g.rowStart, g.rowAdj, g.varToEq, g.eqMark, g.varMark, 1, visitedVar, nodeStack, posStack);
  }
}

int32_t depgraph_scc(int32_t n, const std::vector<int32_t>& start, const std::vector<int32_t>& succ,
                     std::vector<int32_t>& comp) {
  std::vector<int32_t> index((size_t)n, -1), low((size_t)n, INT32_MAX), onStack((size_t)n, 0);
  std::vector<int32_t> stack, callNode, callPos;
  stack.reserve((size_t)n);
  callNode.reserve((size_t)n);
  callPos.reserve((size_t)n);
  comp.assign((size_t)n, -1);
  int32_t counter = 0, nComp = 0;
  for (int32_t root = 0; root < n; ++root) {
    if (index[(size_t)root] != -1) continue;
    callNode.assign(1, root);
    callPos.assign(1, start[(size_t)root]);
    index[(size_t)root] = low[(size_t)root] = counter++;
    stack.push_back(root);
    onStack[(size_t)root] = 1;
    while (!callNode.empty()) {
      const int32_t v = callNode.back();
      int32_t& pos = callPos.back();
      if (pos < start[(size_t)v + 1]) {
        const int32_t w = succ[(size_t)pos++];
        if (index[(size_t)w] == -1) {
          index[(size_t)w] = low[(size_t)w] = counter++;
          stack.push_back(w);
          onStack[(size_t)w] = 1;
          callNode.push_back(w);
          callPos.push_back(start[(size_t)w]);
        } else if (onStack[(size_t)w]) {
          low[(size_t)v] = std::min(low[(size_t)v], index[(size_t)w]);
        }
        continue;
      }
      // v is finished: close its component, then fold its low link into
      // the caller's as the return from the recursive visit would.
      if (low[(size_t)v] == index[(size_t)v]) {
        int32_t w;
        do {
          w = stack.back();
          stack.pop_back();
          onStack[(size_t)w] = 0;
          comp[(size_t)w] = nComp;
        } while (w != v);
        ++nComp;
      }
      callNode.pop_back();
      callPos.pop_back();
      if (!callNode.empty()) {
        const int32_t u = callNode.back();
        low[(size_t)u] = std::min(low[(size_t)u], low[(size_t)v]);
      }
    }
  }
  return nComp;
}

namespace {

// Part 0: one node per well-determined variable; an edge from j to the
// variable of every equation of j that is matched elsewhere.
void squarePart(const DepGraph& g, DepPart& p, std::vector<int32_t>& varNode) {
  varNode.assign((size_t)g.nV, -1);
  // Sized once: growing them by doubling copies each several times over.
  p.toGlobal.reserve((size_t)g.nV);
  p.succ.reserve(g.colAdj.size());
  p.nodeStart.reserve((size_t)g.nV + 1);
  for (int32_t j = 0; j < g.nV; ++j)
    if (g.varMark[(size_t)j] == 0) {
      varNode[(size_t)j] = p.n++;
      p.toGlobal.push_back(j);
    }
  p.nodeStart.assign(1, 0);
  for (int32_t k = 0; k < p.n; ++k) {
    const int32_t j = p.toGlobal[(size_t)k];
    for (int32_t q = g.colStart[(size_t)j]; q < g.colStart[(size_t)j + 1]; ++q) {
      const int32_t i = g.colAdj[(size_t)q];
      const int32_t v = g.eqToVar[(size_t)i];
      if (g.eqMark[(size_t)i] == 0 && v >= 0 && v != j) p.succ.push_back(varNode[(size_t)v]);
    }
    p.nodeStart.push_back((int32_t)p.succ.size());
  }
}

// Parts -1 and 1: equation nodes, then variable nodes, of that mark; edges
// both ways along the incidences inside the part.
void biPart(const DepGraph& g, DepPart& p, int32_t mark) {
  std::vector<int32_t> eqNode((size_t)g.nE, -1), varNode((size_t)g.nV, -1);
  for (int32_t i = 0; i < g.nE; ++i)
    if (g.eqMark[(size_t)i] == mark) {
      eqNode[(size_t)i] = p.n++;
      p.toGlobal.push_back(i);
    }
  p.nEqNodes = p.n;
  for (int32_t j = 0; j < g.nV; ++j)
    if (g.varMark[(size_t)j] == mark) {
      varNode[(size_t)j] = p.n++;
      p.toGlobal.push_back(g.nE + j);
    }
  p.nodeStart.assign(1, 0);
  for (int32_t k = 0; k < p.n; ++k) {
    const int32_t x = p.toGlobal[(size_t)k];
    if (k < p.nEqNodes) {
      for (int32_t q = g.rowStart[(size_t)x]; q < g.rowStart[(size_t)x + 1]; ++q)
        if (varNode[(size_t)g.rowAdj[(size_t)q]] >= 0) p.succ.push_back(varNode[(size_t)g.rowAdj[(size_t)q]]);
    } else {
      const int32_t j = x - g.nE;
      for (int32_t q = g.colStart[(size_t)j]; q < g.colStart[(size_t)j + 1]; ++q)
        if (eqNode[(size_t)g.colAdj[(size_t)q]] >= 0) p.succ.push_back(eqNode[(size_t)g.colAdj[(size_t)q]]);
    }
    p.nodeStart.push_back((int32_t)p.succ.size());
  }
}

}  // namespace

void depgraph_blocks(DepGraph& g) {
  for (DepPart& p : g.parts) p = DepPart{};
  std::vector<int32_t> varNode;
  biPart(g, g.parts[0], -1);
  squarePart(g, g.parts[1], varNode);
  biPart(g, g.parts[2], 1);
  g.eqBlock.assign((size_t)g.nE, -1);
  g.varBlock.assign((size_t)g.nV, -1);
  int32_t offset = 0;
  for (int part = 0; part < 3; ++part) {
    DepPart& p = g.parts[part];
    p.nBlocks = depgraph_scc(p.n, p.nodeStart, p.succ, p.comp);
    // Nodes by component, node order kept within one (a counting sort:
    // linear, like everything else here).
    std::vector<int32_t> first((size_t)p.nBlocks + 1, 0);
    for (int32_t k = 0; k < p.n; ++k) ++first[(size_t)p.comp[(size_t)k] + 1];
    for (int32_t c = 0; c < p.nBlocks; ++c) first[(size_t)c + 1] += first[(size_t)c];
    p.order.resize((size_t)p.n);
    for (int32_t k = 0; k < p.n; ++k) p.order[(size_t)first[(size_t)p.comp[(size_t)k]]++] = k;
    for (int32_t k = 0; k < p.n; ++k) {
      const int32_t blk = offset + p.comp[(size_t)k];
      const int32_t x = p.toGlobal[(size_t)k];
      if (part == 1) {
        g.varBlock[(size_t)x] = blk;
        g.eqBlock[(size_t)g.varToEq[(size_t)x]] = blk;
      } else if (k < p.nEqNodes) {
        g.eqBlock[(size_t)x] = blk;
      } else {
        g.varBlock[(size_t)(x - g.nE)] = blk;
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
