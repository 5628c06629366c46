// The linear-solver object: factors and solves square sparse systems
// A x = b whose nonzero pattern is fixed for a run while the values change.
//
// modlinsol_create takes the object and n doubles of row scales, zero-filled,
// from the caller's pool (which owns both) and fills the nine operation slots:
// kind 1 the static-pattern kind, any other kind the dynamic fill-in kind.
// Null when an allocation fails (nothing reported; the caller stops).
//
// Protocol: create; set transpose, program, singularTol and the option words;
// analyse(pattern) once (nonzero: the caller stops); then per set of values
// write values[k] for every nonzero k of the pattern, load(pattern) with the
// same pattern, factor. factor returns 0 (solve and logdet may be used),
// 1 (singular) or 99 (the dynamic kind ran out of storage; message (235, 92)
// already issued). solve(b, x) gives x = A^-1 b indexed by the matrix
// columns; b and x may be the same array. logdet gives log|det A| (the
// ordinary missing value when no usable factorization exists); detsign
// gives the sign of det A (+1, -1, 0 when unknown).
// entry(k) reads the k-th stored entry back between load and factor.
// release destroys the kind's own pool (values and implementation state);
// the object itself stays in the caller's pool.
//
// Orientation: with transpose clear, the pattern's row index is the matrix
// row; with it set, the pattern's column index is the matrix row (dynamic
// kind only; the static kind refuses it with an internal error).
#pragma once
#include <cstdint>

#include "host/pool.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/linalg/sparsepat.h"

struct LinSolver;
struct RunContext;
struct SymbolList;

// The equation order that the static kind's analyse follows: the caller
// hands it in (the dependency analysis of the model structure, or an order
// of its own), so the solver knows nothing of the model. order[i] receives
// the index in `rows` of the equation placed at row i; a failure sets the
// run's stop flag.
using SpBlockOrderFn = void (*)(RunContext* run, SymbolList* equations, SymbolList* rows, SymbolList* columns,
                                int32_t* order);

struct LinSolverMethods {
  int32_t (*print)(LinSolver* s);
  int32_t (*analyse)(LinSolver* s, SparsePattern* pattern);
  int32_t (*load)(LinSolver* s, SparsePattern* pattern);
  int32_t (*factor)(LinSolver* s);
  int32_t (*solve)(LinSolver* s, const double* b, double* x);
  int32_t (*release)(LinSolver* s);
  double (*logdet)(LinSolver* s);
  double (*detsign)(LinSolver* s);
  int32_t (*bytes)(LinSolver* s);
  double (*entry)(LinSolver* s, int32_t k, int32_t* row, int32_t* col);
};

struct LinSolver {
  int32_t n;
  int32_t transpose;
  double* rowScales;        // n, from the caller's pool
  double* values;           // nnz + 1, from the kind's pool (analyse)
  void* impl;               // SpPatternState or SpluHandle
  ProgramHandle* program;
  double singularTol;       // static kind: a pivot must exceed it
  int32_t option1;
  int32_t option2;
  LinSolverMethods m;
  SpBlockOrderFn blockOrder;  // static kind: the caller's equation order
  SymbolList* equations;      // static kind: the equation list handed to it
  // Dynamic kind: nonzero keeps the pivot order of a full factorization and
  // refactors later values of the same pattern numerically in that order,
  // factoring afresh when a value falls outside the pattern met or a pivot
  // falls below the threshold relative to its row (set before analyse).
  int32_t reuseOrder;
};

inline constexpr int32_t kLinSolverStatic = 1;
inline constexpr int32_t kFactorOk = 0;
inline constexpr int32_t kFactorSingular = 1;
inline constexpr int32_t kFactorNoStorage = 99;

LinSolver* modlinsol_create(HostPool* pool, int32_t n, int32_t kind);
// The dynamic kind forgets the pivot order it keeps (reuseOrder): its next
// factorization is a full one, as in a solver just analysed. Nothing for
// the other kind.
void modlinsol_forgetorder(LinSolver* s);

// Dynamic fill-in kind.
int32_t modlinsol_luprint(LinSolver* s);
int32_t modlinsol_luanalyse(LinSolver* s, SparsePattern* pattern);
int32_t modlinsol_luload(LinSolver* s, SparsePattern* pattern);
int32_t modlinsol_lufactor(LinSolver* s);
int32_t modlinsol_lusolve(LinSolver* s, const double* b, double* x);
int32_t modlinsol_lurelease(LinSolver* s);
double modlinsol_lulogdet(LinSolver* s);
double modlinsol_ludetsign(LinSolver* s);
int32_t modlinsol_lubytes(LinSolver* s);
double modlinsol_luentry(LinSolver* s, int32_t k, int32_t* row, int32_t* col);
int32_t modlinsol_lugrow(void* handle, int64_t* request);
// Initial element capacity of the store: n*n below order 20, else the
// smaller of 5*nnz/2 + n + 25 and n*n.
int64_t modlinsol_lucapacity(int32_t n, int32_t nnz);

// Static-pattern kind.
int32_t modlinsol_spprint(LinSolver* s);
int32_t modlinsol_spanalyse(LinSolver* s, SparsePattern* pattern);
int32_t modlinsol_spload(LinSolver* s, SparsePattern* pattern);
int32_t modlinsol_spfactor(LinSolver* s);
int32_t modlinsol_spsolve(LinSolver* s, const double* b, double* x);
int32_t modlinsol_sprelease(LinSolver* s);
double modlinsol_splogdet(LinSolver* s);
int32_t modlinsol_spbytes(LinSolver* s);
double modlinsol_spentry(LinSolver* s, int32_t k, int32_t* row, int32_t* col);
