// Sparse LU with dynamic fill-in: Gaussian elimination with Markowitz pivot
// selection under a relative threshold, on one store of 16-byte elements
// that holds the row lists (value, column), the column lists (row) and, at
// its end, the multipliers (m, pivot row, eliminated row).
//
// The caller loads `count` elements with distinct positions and nonzero
// values at the front of the store and sets n, count, capacity (>= count),
// the six int32[n] arrays, the links (int32[4n]), work (double[n], zero),
// threshold, dropTol, the growth callback and optionally rowMax (a cache
// that spares the pivot search a pass over each candidate row). sparselu_factor returns the
// largest magnitude met (> 0) on success, 0.0 for a singular matrix (a row or
// column of the active matrix became empty) and minus the byte request when
// the store could not be enlarged; after a failure the store must be loaded
// again. sparselu_solve (valid after a positive factor result) overwrites x
// with A^-1 x, or with A^-T x in mode 't'; the solution of A is indexed by
// column, that of A^T by row. work is zero again after every call.
//
// The growth callback gets the context and a byte request; on success it
// has replaced `store` by a block of capacity + request/16 elements whose
// front is a copy of the old store, and returns 0.
#pragma once
#include <cstdint>

struct SpluElement {
  double value;
  int32_t row;
  int32_t col;
};
static_assert(sizeof(SpluElement) == 16);

using SpluGrowFn = int32_t (*)(void* context, int64_t* request);

struct SpluState {
  SpluElement* store;
  int32_t n;
  int32_t count;
  int32_t capacity;
  int32_t* rowStart;
  int32_t* rowEnd;
  int32_t* colStart;
  int32_t* colEnd;
  int32_t* pivotRows;
  int32_t* pivotCols;
  int32_t tailCount;
  double* work;
  double threshold;
  double dropTol;
  int32_t compactions;
  int32_t activeCount;
  int32_t colFree;
  int32_t rowFree;
  int32_t* links;       // row next, column next, row previous, column previous
  SpluGrowFn grow;
  void* growContext;
  double* rowMax;       // optional (n): largest magnitude of each active row, kept by factor
};

double sparselu_factor(SpluState* s);
void sparselu_solve(SpluState* s, double* x, int32_t mode);
double sparselu_eliminate(SpluState* s, int32_t p, int32_t i, double m);
int64_t sparselu_grow(SpluState* s, int64_t needed, SpluGrowFn callback, void* context);
void sparselu_compact(SpluElement* store, int32_t n, int32_t* start, int32_t* end, int32_t mode, int32_t* freePos);
