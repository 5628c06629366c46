// Block upper triangular ordering: maximum transversal and strongly
// connected components.
#include "tarvelix/linalg/btf.h"

#include <cstddef>

namespace {

// Matches every row it can to a column: rowOf[c] / colOf[r], -1 when none.
// Each row first takes a free column of its own (the cheap pass, resumed
// where it stopped), else searches depth first for an augmenting path
// through matched columns. Returns the number of matched rows.
int32_t transversal(int32_t n, const int32_t* rowPtr, const int32_t* colIdx, std::vector<int32_t>& rowOf,
                    std::vector<int32_t>& colOf) {
  rowOf.assign((size_t)n, -1);
  colOf.assign((size_t)n, -1);
  std::vector<int32_t> cheap(rowPtr, rowPtr + n), visited((size_t)n, -1), next((size_t)n), rowStack((size_t)n),
      colStack((size_t)n);
  int32_t matched = 0;
  for (int32_t r0 = 0; r0 < n; ++r0) {
    int32_t head = 0;
    rowStack[0] = r0;
    bool found = false;
    while (head >= 0) {
      const int32_t r = rowStack[(size_t)head];
      const int32_t end = rowPtr[r + 1];
      if (visited[(size_t)r] != r0) {
        visited[(size_t)r] = r0;
        int32_t p = cheap[(size_t)r];
        for (; p < end && !found; ++p)
          if (rowOf[(size_t)colIdx[p]] < 0) {
            found = true;
            colStack[(size_t)head] = colIdx[p];
          }
        cheap[(size_t)r] = p;
        if (found) break;
        next[(size_t)r] = rowPtr[r];
      }
      // Past the cheap pass every column of r is matched: go on through the
      // row its column is matched to, unless this search saw that row.
      int32_t p = next[(size_t)r];
      for (; p < end; ++p) {
        const int32_t c = colIdx[p];
        const int32_t other = rowOf[(size_t)c];
        if (other < 0 || visited[(size_t)other] == r0) continue;
        next[(size_t)r] = p + 1;
        colStack[(size_t)head] = c;
        rowStack[(size_t)++head] = other;
        break;
      }
      if (p == end) --head;
    }
    if (!found) continue;
    for (int32_t k = head; k >= 0; --k) {
      const int32_t r = rowStack[(size_t)k], c = colStack[(size_t)k];
      rowOf[(size_t)c] = r;
      colOf[(size_t)r] = c;
    }
    ++matched;
  }
  return matched;
}

}  // namespace

int32_t btf_order(int32_t n, const int32_t* rowPtr, const int32_t* colIdx, std::vector<int32_t>& rows,
                  std::vector<int32_t>& cols, std::vector<int32_t>& blockStart) {
  std::vector<int32_t> rowOf, colOf;
  const int32_t matched = transversal(n, rowPtr, colIdx, rowOf, colOf);
  if (matched < n) return matched;
  // Tarjan's components on the rows: r -> rowOf[c] for each column c of r.
  // A component is complete when its root's low link equals its index; the
  // components come out sinks first, so the last one found goes first.
  std::vector<int32_t> index((size_t)n, -1), low((size_t)n), next((size_t)n), stack, path;
  std::vector<char> onStack((size_t)n, 0);
  std::vector<int32_t> comp;   // the rows, component after component, in the order found
  std::vector<int32_t> compEnd;
  stack.reserve((size_t)n);
  path.reserve((size_t)n);
  comp.reserve((size_t)n);
  int32_t counter = 0;
  for (int32_t v0 = 0; v0 < n; ++v0) {
    if (index[(size_t)v0] >= 0) continue;
    path.push_back(v0);
    index[(size_t)v0] = low[(size_t)v0] = counter++;
    next[(size_t)v0] = rowPtr[v0];
    stack.push_back(v0);
    onStack[(size_t)v0] = 1;
    while (!path.empty()) {
      const int32_t v = path.back();
      bool descended = false;
      for (int32_t p = next[(size_t)v]; p < rowPtr[v + 1]; ++p) {
        const int32_t w = rowOf[(size_t)colIdx[p]];
        if (index[(size_t)w] < 0) {
          next[(size_t)v] = p + 1;
          index[(size_t)w] = low[(size_t)w] = counter++;
          next[(size_t)w] = rowPtr[w];
          stack.push_back(w);
          onStack[(size_t)w] = 1;
          path.push_back(w);
          descended = true;
          break;
        }
        if (onStack[(size_t)w] && index[(size_t)w] < low[(size_t)v]) low[(size_t)v] = index[(size_t)w];
      }
      if (descended) continue;
      next[(size_t)v] = rowPtr[v + 1];
      if (low[(size_t)v] == index[(size_t)v]) {
        int32_t w;
        do {
          w = stack.back();
          stack.pop_back();
          onStack[(size_t)w] = 0;
          comp.push_back(w);
        } while (w != v);
        compEnd.push_back((int32_t)comp.size());
      }
      path.pop_back();
      if (!path.empty()) {
        const int32_t u = path.back();
        if (low[(size_t)v] < low[(size_t)u]) low[(size_t)u] = low[(size_t)v];
      }
    }
  }
  // Reverse the order of the components (each keeps its rows' order).
  rows.resize((size_t)n);
  cols.resize((size_t)n);
  blockStart.clear();
  int32_t pos = 0;
  for (size_t b = compEnd.size(); b-- > 0;) {
    const int32_t first = b == 0 ? 0 : compEnd[b - 1];
    blockStart.push_back(pos);
    for (int32_t q = first; q < compEnd[b]; ++q) {
      rows[(size_t)pos] = comp[(size_t)q];
      cols[(size_t)pos] = colOf[(size_t)comp[(size_t)q]];
      ++pos;
    }
  }
  blockStart.push_back(n);
  return matched;
}
