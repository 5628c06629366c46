// The component search of the dependency analysis on vectors: comp is sized
// and cleared, the scratch is the caller's own.
#pragma once
#include <cstdint>
#include <vector>

int32_t depgraph_scc(int32_t n, const std::vector<int32_t>& start, const std::vector<int32_t>& succ,
                     std::vector<int32_t>& comp);
