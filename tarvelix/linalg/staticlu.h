// The static-pattern kind of the linear solver: all pattern work happens
// once in analyse (equation order from the dependency analysis, an
// elimination order by least column count, the fill that order causes, the
// structures of L and U, and the slot of every caller nonzero); load, factor
// and solve then only follow precomputed indices and never allocate.
//
// The ordered matrix has row i = the equation at eqOrder[i] of the pattern's
// rows and column j = the pattern's column j. Factorization pivots on its
// diagonal in elimination order (elimOrder: row -> step) without pivoting;
// a pivot whose magnitude is not above the solver's singular tolerance makes
// factor return 1. Positions: 0..n-1 the diagonals, n no entry, then the
// upper lists (row i: columns c > i) and the lower lists (column i: rows
// j > i) of the combined structure.
//
// Everything lives in the kind's own pool; release destroys it.
#pragma once
#include <cstdint>

#include "host/pool.h"
#include "tarvelix/linalg/linsolver.h"

struct RunContext;

struct SpPatternState {
  int32_t* nzSlot;        // nnz: position of each caller nonzero
  int32_t* posSlot;       // total: index into fac fed by each position
  double* posValues;      // total: loaded, ordered, row-scaled values
  int32_t* comb;          // nnz + n + 1: upper starts, upper lists, lower lists
  int32_t* lowerStart;    // n + 1 (entry n = total)
  HostPool* pool;
  int32_t* eqOrder;       // n
  int32_t bytes;
  SparsePattern* pattern;
  double* fac;            // reciprocal pivots (n) | U values | L values | one spare
  double* recip;
  double* uval;
  int32_t* ucols;         // step of each U entry, ascending within a row
  int32_t* ustart;        // n + 1
  double* lval;           // already divided by the pivot
  int32_t* lrows;         // step of each L entry, ascending within a column
  int32_t* lstart;        // n + 1
  int32_t indexCap;       // limit of recorded fill edges; entries of ucols/lrows
  int32_t* elimOrder;     // n: row -> elimination step
  int32_t* stepRows;      // n + 1: step -> row
  double* work;           // 2n
  int32_t* ucur;          // n
  int32_t* lcur;          // n
  int32_t* lrowStart;     // n + 1: for step k the earlier steps j with L(k, j)
  int32_t* lrowList;
  int32_t* ucolStart;     // n + 1: for step k the earlier steps j with U(j, k)
  int32_t* ucolList;
  int32_t* nzRow;         // nnz: ordered row of each caller nonzero
  int32_t* fillCount;     // n: fill edges recorded per node
  int32_t total;          // positions
  int32_t nnz;
  int32_t fillEdges;      // recorded fill edges
  int32_t factored;       // the last factor succeeded
  double eqSign;          // parity of the equation order
  double detSign;         // sign of det A after a successful factor
};

// The structure building of analyse (equation order, ordered rows, combined
// structure, nonzero slots) again on an analysed state, without the
// elimination order or the symbolic factorization. 0 or 1.
int32_t modlinsol_spstructure(SparsePattern* pattern, int32_t n, LinSolver* s);
// Elimination order with recorded fill: 0, or -(v + 1) when the fill storage
// (indexCap edges) ran out while node v was eliminated; *size receives the
// fill edges used + 1.
int32_t modlinsol_sporder(int32_t n, int32_t* size, const int32_t* lowerStart, const int32_t* comb,
                          SpPatternState* st);
// Structures of U (by rows) and L (by columns) in step numbering: 0, or 1
// when the index storage cannot be enlarged.
int32_t modlinsol_spsymbolic(int32_t n, SpPatternState* st, const int32_t* comb, const int32_t* lowerStart);
int32_t modlinsol_spnumeric(int32_t n, double tolerance, SpPatternState* st);
// ||A x - b||2 of the loaded (ordered, scaled) matrix; r receives A x - b.
double modlinsol_spresidual(int32_t n, SpPatternState* st, double* r, const double* x, const double* b);
double modlinsol_spdetsign(LinSolver* s);
