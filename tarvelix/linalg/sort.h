// General in-place sorts through callbacks.
//
// sort_indexed sorts positions 0..n-1 of an object only the caller knows:
// compare(ctx1, ctx2, i, j) > 0 when the element at i belongs after the one
// at j (0 equal, < 0 before); swap(ctx1, ctx2, i, j) exchanges them. The
// callbacks must not change the elements otherwise. sort_records sorts n
// fixed-size records at base through compare(a, b) on record addresses.
//
// Both are a three-way quicksort (median-of-three or ninther pivots, the
// equal keys gathered out of the sub-ranges) on an explicit 64-entry stack,
// with insertion sort for short ranges and budgeted insertion-sort attempts
// on ranges that look presorted: an already sorted input costs n-1
// comparisons and no exchange. Not stable; no allocation, no recursion;
// reentrant. An inconsistent compare leaves an unspecified permutation but
// the sorts still end.
#pragma once
#include <cstdint>

using SortCompare = int32_t (*)(void* ctx1, void* ctx2, uint64_t i, uint64_t j);
using SortSwap = void (*)(void* ctx1, void* ctx2, uint64_t i, uint64_t j);
using RecordCompare = int32_t (*)(const void* a, const void* b);

void sort_indexed(void* ctx1, void* ctx2, uint64_t n, SortCompare compare, SortSwap swap);
void sort_records(void* base, uint64_t n, uint64_t size, RecordCompare compare);
