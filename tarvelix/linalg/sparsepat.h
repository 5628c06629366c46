// The nonzero pattern of a Jacobian matrix handed to a linear solver.
//
// rows: one item per row, the identifier of the row's equation (compared
// only for equality). columns: one item per column, the variable's symbol.
// cells: one item per structural nonzero k, the symbol whose value is the
// entry; cells.count is nnz. Nonzero k lies at (rowIndex[k], colIndex[k]);
// no position occurs twice; rowCounts and colCounts count the nonzeros of
// each row and column. The solvers never dereference the items.
//
// modlinsol_subpattern cuts a pattern out of a larger one. The caller fills
// dst->rows (its equations, in the wanted row order) and dst->columns (its
// variables, in the wanted column order); everything else of dst comes from
// `pool`. Destination nonzeros are grouped by destination row, in row order,
// and within a row keep the source order; a source nonzero whose equation or
// variable is not in the destination is left out; an equation listed twice
// yields its nonzeros twice. A destination column that is not a source
// column gets no nonzeros. Returns 0, or 1 when *stop is set on entry or an
// allocation fails (nothing reported; blocks already taken stay in the pool).
// No symbol record is written.
#pragma once
#include <cstdint>

#include "host/pool.h"
#include "tarvelix/frame/runctx.h"

// SparsePattern itself is the host's record (host/program.h).

int32_t modlinsol_subpattern(const SparsePattern* src, SparsePattern* dst, HostPool* pool, int32_t* stop,
                             ProgramHandle* program);
