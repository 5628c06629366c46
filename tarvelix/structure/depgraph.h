// The graph side of the dependency analysis: a bipartite equation-variable
// incidence pattern is matched (maximum transversal), split into its
// under-, well- and over-determined parts, and each part is cut into blocks
// of simultaneous equations. Everything here works on plain index arrays;
// depa.cpp feeds it from the compiled program's dependency lists.
//
// All searches (augmenting paths, alternating reach, strongly connected
// components) keep their own explicit stacks: simulation models with tens
// of thousands of equations chain that deep.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// One part of the decomposition: its nodes and their components (blocks).
// The part's own graph, and the component of each node, live only in the
// analysis's scratch; what stays is the node order by component. Components
// are numbered so that one is numbered only after every component reachable
// from it.
struct DepPart {
  int32_t n = 0;
  int32_t nEqNodes = 0;             // parts -1 and 1: the first nEqNodes nodes are equations
  std::vector<int32_t> toGlobal;    // part 0: variable; parts -1/1: equation, or nE + variable
  std::vector<int32_t> order;       // nodes sorted by component (stable within one)
  int32_t nBlocks = 0;
};

struct DepGraph {
  int32_t nE = 0, nV = 0;
  std::vector<int32_t> rowStart, rowAdj;  // equations -> variables, in the order met
  std::vector<int32_t> eqToVar, varToEq;  // -1 unmatched
  int32_t matched = 0;
  std::vector<int32_t> eqMark, varMark;   // -1 under-, 0 well-, 1 over-determined
  DepPart parts[3];                       // parts -1, 0, 1
  std::vector<int32_t> eqBlock, varBlock; // global block numbers (part -1 blocks first)
  int32_t nBlocks = 0;
};

// Matching (greedy, then augmenting passes until one adds nothing), the
// marks of the coarse decomposition, the parts, their components and the
// global block numbers, on a pattern given by rows (nE, nV, rowStart,
// rowAdj). The column side, the parts' graphs and every search's stacks
// live in a per-thread scratch that later analyses reuse.
void depgraph_analyse(DepGraph& g);

// Strongly connected components of a directed graph of n nodes in CSR form
// (start: n + 1 offsets into succ) by Tarjan's visit, nodes tried in
// increasing order; comp (n words, all -1 on entry) receives the component
// of each node, a component numbered only after every one it reaches.
// work: depgraph_sccwords(n) words of scratch. Returns the number of
// components.
int32_t depgraph_scc(int32_t n, const int32_t* start, const int32_t* succ, int32_t* comp, int32_t* work);
inline size_t depgraph_sccwords(int32_t n) { return 5 * (size_t)n; }
