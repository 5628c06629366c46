/*
 * Cuts the destination pattern out of the source with two lookups: sorted item lists match
 * equations and variables by address, and a counting sort groups the source nonzeros by row. The
 * gather step lists the source nonzeros of one destination row, dropping those whose column has no
 * match. It runs twice per row, first to size the output arrays and then to fill them, so both
 * passes must see the same lists. Scratch goes back to the pool on each exit after its allocation.
 */
#include "tarvelix/linalg/sparsepat.h"

#include <algorithm>
#include <cstdint>

namespace {

struct KeyIndex {
  uintptr_t key;
  int32_t index;
};

// Ties go to the lower index, so equal items sit in list order; the last pair of an equal range is
// then the item's last position.
bool keyLess(const KeyIndex& a, const KeyIndex& b) {
  return a.key < b.key || (a.key == b.key && a.index < b.index);
}

// Sorted (item, position) pairs of a list, for lookups by item.
KeyIndex* sortedItems(const SymbolList& list, HostPool* pool) {
  const int32_t n = list.count > 0 ? list.count : 0;
  // The extra element keeps the request above zero bytes for an empty list.
  auto* a = static_cast<KeyIndex*>(qzPoolAlloc(pool, sizeof(KeyIndex) * (size_t)(n + 1), kPoolPlain));
  if (!a) return nullptr;
  for (int32_t i = 0; i < n; ++i) a[i] = {reinterpret_cast<uintptr_t>(list.items[i]), i};
  std::sort(a, a + n, keyLess);
  return a;
}

// Range [lo, hi) of the pairs whose item is `key`.
void equalRange(const KeyIndex* a, int32_t n, uintptr_t key, int32_t* lo, int32_t* hi) {
  // INT32_MIN sorts before any real index, so the search lands on the first pair with this key.
  const KeyIndex probe{key, INT32_MIN};
  const KeyIndex* b = std::lower_bound(a, a + n, probe, keyLess);
  const KeyIndex* e = b;
  while (e < a + n && e->key == key) ++e;
  *lo = (int32_t)(b - a);
  *hi = (int32_t)(e - a);
}

}  // namespace

int32_t modlinsol_subpattern(const SparsePattern* src, SparsePattern* dst, HostPool* pool, int32_t* stop,
                             ProgramHandle*) {
  if (stop && *stop) return 1;
  const int32_t nnz = src->cells.count > 0 ? src->cells.count : 0;
  const int32_t srcRows = src->rows.count > 0 ? src->rows.count : 0;
  const int32_t srcCols = src->columns.count > 0 ? src->columns.count : 0;
  const int32_t dstRows = dst->rows.count > 0 ? dst->rows.count : 0;
  const int32_t dstCols = dst->columns.count > 0 ? dst->columns.count : 0;

  // Scratch: source nonzeros grouped by source row (source order kept within
  // a row), the destination position of every source column, and the source
  // rows sorted by equation.
  auto* rowPtr = static_cast<int32_t*>(qzPoolAlloc(pool, 4 * (size_t)(srcRows + 1), kPoolZero));
  auto* byRow = static_cast<int32_t*>(qzPoolAlloc(pool, 4 * (size_t)(nnz + 1), kPoolPlain));
  auto* colMap = static_cast<int32_t*>(qzPoolAlloc(pool, 4 * (size_t)(srcCols + 1), kPoolPlain));
  auto* merged = static_cast<int32_t*>(qzPoolAlloc(pool, 4 * (size_t)(nnz + 1), kPoolPlain));
  KeyIndex* rowKeys = sortedItems(src->rows, pool);
  KeyIndex* colKeys = sortedItems(dst->columns, pool);
  auto freeScratch = [&] {
    qzPoolFree(pool, rowPtr);
    qzPoolFree(pool, byRow);
    qzPoolFree(pool, colMap);
    qzPoolFree(pool, merged);
    qzPoolFree(pool, rowKeys);
    qzPoolFree(pool, colKeys);
  };
  if (!rowPtr || !byRow || !colMap || !merged || !rowKeys || !colKeys) {
    freeScratch();
    return 1;
  }
  // Counting sort by source row. With row indexes {1, 0, 1} and two rows, the starts are {0, 1, 3}
  // and byRow becomes {1, 0, 2}. Filling advances each start to the next row's start, giving {1,
  // 3, 3}, and the shift that follows restores {0, 1, 3}.
  for (int32_t k = 0; k < nnz; ++k) ++rowPtr[src->rowIndex[k] + 1];
  for (int32_t r = 0; r < srcRows; ++r) rowPtr[r + 1] += rowPtr[r];
  for (int32_t k = 0; k < nnz; ++k) byRow[rowPtr[src->rowIndex[k]]++] = k;
  for (int32_t r = srcRows; r > 0; --r) rowPtr[r] = rowPtr[r - 1];
  rowPtr[0] = 0;
  for (int32_t j = 0; j < srcCols; ++j) {
    int32_t lo, hi;
    equalRange(colKeys, dstCols, reinterpret_cast<uintptr_t>(src->columns.items[j]), &lo, &hi);
    colMap[j] = hi > lo ? colKeys[hi - 1].index : -1;  // a variable listed twice: its last position
  }

  // The source nonzeros of destination row i, in source order, into `merged`.
  auto gather = [&](int32_t i) -> int32_t {
    int32_t lo, hi;
    equalRange(rowKeys, srcRows, reinterpret_cast<uintptr_t>(dst->rows.items[i]), &lo, &hi);
    // A source nonzero lies in one row, so a single call writes at most nnz indexes and `merged`
    // cannot overflow.
    int32_t m = 0;
    for (int32_t t = lo; t < hi; ++t) {
      const int32_t r = rowKeys[t].index;
      for (int32_t p = rowPtr[r]; p < rowPtr[r + 1]; ++p)
        if (colMap[src->colIndex[byRow[p]]] >= 0) merged[m++] = byRow[p];
    }
    // An equation on several source rows yields one run per row; sorting the nonzero indexes
    // restores source order across the runs. One run is already ascending.
    if (hi - lo > 1) std::sort(merged, merged + m);
    return m;
  };

  // Counted in 64 bits because repeated destination equations can push the sum beyond nnz.
  int64_t total = 0;
  for (int32_t i = 0; i < dstRows; ++i) total += gather(i);
  if (total > INT32_MAX / 8) {
    freeScratch();
    return 1;
  }
  const size_t cap = (size_t)total + 1;
  dst->rowIndex = static_cast<int32_t*>(qzPoolAlloc(pool, 4 * cap, kPoolPlain));
  dst->colIndex = static_cast<int32_t*>(qzPoolAlloc(pool, 4 * cap, kPoolPlain));
  dst->rowCounts = static_cast<int32_t*>(qzPoolAlloc(pool, 4 * (size_t)(dstRows + 1), kPoolZero));
  dst->colCounts = static_cast<int32_t*>(qzPoolAlloc(pool, 4 * (size_t)(dstCols + 1), kPoolZero));
  dst->cells.items = static_cast<SymbolRecord**>(qzPoolAlloc(pool, sizeof(SymbolRecord*) * cap, kPoolPlain));
  // Stays 0 until the fill is complete, so a failed allocation leaves a pattern without cells.
  dst->cells.count = 0;
  if (!dst->rowIndex || !dst->colIndex || !dst->rowCounts || !dst->colCounts || !dst->cells.items) {
    freeScratch();
    return 1;
  }
  int32_t out = 0;
  for (int32_t i = 0; i < dstRows; ++i) {
    const int32_t m = gather(i);
    for (int32_t t = 0; t < m; ++t) {
      const int32_t k = merged[t];
      const int32_t j = colMap[src->colIndex[k]];
      dst->rowIndex[out] = i;
      dst->colIndex[out] = j;
      dst->cells.items[out] = src->cells.items[k];
      ++dst->rowCounts[i];
      ++dst->colCounts[j];
      ++out;
    }
  }
  dst->cells.count = out;
  freeScratch();
  return 0;
}
