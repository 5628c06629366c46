/*
 * Sizes the result and scratch vectors for the pointer-based component search, and answers an
 * empty graph without calling it.
 */
#include "test/structure/sccvec_seam.h"

#include "tarvelix/structure/depgraph.h"

int32_t depgraph_scc(int32_t n, const std::vector<int32_t>& start, const std::vector<int32_t>& succ,
                     std::vector<int32_t>& comp) {
  comp.assign((size_t)n, -1);
  if (n == 0) return 0;
  std::vector<int32_t> work(depgraph_sccwords(n));
  return depgraph_scc(n, start.data(), succ.data(), comp.data(), work.data());
}
