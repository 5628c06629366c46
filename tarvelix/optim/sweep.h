// The sweep operator on packed symmetric matrices and the generalised
// inverse built on it.
//
// Every matrix inversion of the estimation goes through sweep_ginv: it
// inverts the leading r-block of a packed symmetric matrix in place, reports
// rows that are (nearly) singular through the rank and the row states
// instead of failing, leaves regression coefficients and residual
// cross-products in the trailing rows, and can return the determinant.
// With use_svd set it takes the Moore-Penrose inverse of the block from a
// singular value decomposition instead.
//
// Row states: one byte per row, '0' not swept, '1' swept, '2' excluded.
// Sign convention of a swept matrix (S swept, U not, i >= j stored):
// S-S: the inverse of A_SS; U-U: A_UU - A_US inv(A_SS) A_SU; j in S, i in U:
// +coefficient; i in S, j in U: -coefficient. Sweeping a pivot twice undoes it.
//
// SweepWork is owned by its caller (estimation state, optimiser state,
// accumulator) and allocated from the caller's pool by sweep_worknew; no
// call allocates on the sweep path. sweep_ginv returns 1 with the matrix
// untouched when n exceeds the record's capacity, and 1 when the largest
// element exceeds kCbrtMaxDouble (the matrix is then left divided by
// its trace on the sweep path).
#pragma once
#include <cstdint>

#include "host/pool.h"
#include "tarvelix/frame/machine.h"

struct SweepThreads;

struct SweepWork {
  uint8_t display;
  uint8_t display_scaled;
  uint8_t use_svd;
  uint8_t want_det;
  char options[3];          // "  " + NUL; a 'z' in position 1 zeroes singular rows
  void* labels;
  int32_t rank;
  int32_t capacity;
  char* row_state;          // n bytes
  double tolerance;         // 1e-10 at creation
  double determinant;
  double* svd_matrix;       // 2 n n doubles, or null
  double* work;             // 3 n doubles: 2n for the pivot step, n scale
};

// Order limit of packed work matrices: n(n+1)/2 doubles must stay addressable
// the way callers size them.
inline constexpr int32_t kSweepMaxOrder = 23168;

SweepWork* sweep_worknew(HostPool* pool, int32_t n, void* labels, int64_t* bytesOut, int32_t withSvd);
void sweep_workfree(HostPool* pool, SweepWork* work);

int32_t sweep_ginv(double* matrix, const char* selection, int32_t r, int32_t n, SweepWork* work);

int32_t sweep_driver(double* matrix, int32_t first, int32_t last, int32_t n, char* states, double* scale,
                     double* work, double tolerance, double* logdet, const char* options,
                     SweepThreads* threads, int32_t threadCount);

// One pivot step on the whole matrix (single thread). work: at least n doubles.
void sweep_pivot(double* matrix, int32_t k, int32_t n, char* states, double* work, double tolerance);

// ---- threaded form: rows split into bands run on the host thread pool
//
// The driver defers the updates of up to kSweepBlock pivots: it keeps the
// diagonal and each new pivot's row current itself, and the bands apply the
// pending pivots to their rows in one pass, in pivot order, so every element
// sees the same operations as with one pivot at a time while the matrix is
// read once per block instead of once per pivot.

inline constexpr int32_t kSweepBlock = 32;

struct SweepBandTask {
  int32_t first_row;
  int32_t end_row;
  int32_t order;
  int32_t count;             // pending pivots
  double* matrix;
  const int32_t* pivots;     // count rows, in the order swept
  const double* factors;     // 1 / diagonal of each
  const double* row_factor;  // count x order: the row factors of each pivot
  const double* col_vector;  // count x order: the column vector of each
  int64_t cpu_ns;            // the band's thread time in its last pass
};

struct SweepThreads {
  const void* extension;
  void* pool;
  int32_t bands;
  int32_t order;
  SweepBandTask* tasks;
  double* work;     // single: 2 n; banded: diagonal, line, then the pending vectors
  uint8_t single;
  int32_t pending;
  int32_t pivots[kSweepBlock];
  double factors[kSweepBlock];
  // Where the time goes: the driver's own work per pivot, the band passes
  // (wall clock), the slowest band's thread time summed over the passes and
  // all bands' thread time. Passes much longer than their slowest band
  // waited for a processor or for the hand-off.
  int64_t pivot_ns;
  int64_t band_ns;
  int64_t band_max_ns;
  int64_t band_cpu_ns;
  int32_t passes;
};

// Sets up a context for matrices of order n with T bands; minimum 0 means 250.
int32_t sweep_setup(int32_t T, int32_t n, int32_t minimum, int32_t force, SweepThreads* ctx);
void sweep_free(SweepThreads* ctx);
void sweep(double* matrix, int32_t k, char* states, double tolerance, SweepThreads* ctx);
void sweep_band(void* poolArg, void* task);

int32_t zpudi(SweepThreads* ctx, int32_t T, int32_t flags, void (*worker)(void*, void*));
int32_t zpudenq(SweepThreads* ctx, SweepBandTask* task);
void zpudlwt(SweepThreads* ctx);
void zpudterm(SweepThreads* ctx);
