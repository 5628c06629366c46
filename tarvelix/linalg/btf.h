// Block upper triangular form of a square sparse pattern: a maximum
// transversal (depth-first augmenting paths with a cheap first pass), then
// the strongly connected components of the graph it defines (row i reaches
// the row matched to each column of row i), iteratively, so that no depth
// of recursion depends on the matrix.
//
// btf_order takes the pattern by rows (rowPtr[n + 1], colIdx[rowPtr[n]],
// repeated positions allowed) and fills rows[n], cols[n] (the matched
// column of rows[k]) and blockStart (the first position of each block, then
// n): A[rows, cols] is block upper triangular, its diagonal blocks the
// components, each with a zero-free diagonal. Returns the size of the
// transversal; when it is below n (structurally singular) the outputs are
// not filled.
#pragma once
#include <cstdint>
#include <vector>

int32_t btf_order(int32_t n, const int32_t* rowPtr, const int32_t* colIdx, std::vector<int32_t>& rows,
                  std::vector<int32_t>& cols, std::vector<int32_t>& blockStart);
