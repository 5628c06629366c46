// Symmetric eigen-decomposition of packed matrices: all eigenvalues, largest
// first, and the eigenvectors of the nvec largest.
//
// Steps (each callable alone, in this order): Householder reduction of the
// packed matrix to a tridiagonal record (reflectors kept in A), QL
// eigenvalues with bisection as fallback, inverse iteration on the
// tridiagonal record, back-transformation, rotation of each cluster of
// nearly equal eigenvalues to one canonical basis, and the sign rule.
//
// Contract: nothing is allocated or printed; every array is the caller's.
// symeig_packed overwrites A and W (9n doubles; 8n without vectors). Z holds
// nvec vectors of n doubles, vector j at Z + j*n. Result codes:
//   0 all by QL; -1 QL failed, values from bisection; -10/-20/-30 added when
//   inverse iteration accepted a vector late (worst class); 97 a cluster was
//   numerically dependent (vectors left without the sign rule); 98 the
//   bisection found fewer than n values (no vectors); 99 bad arguments
//   (nothing touched). Callers decide what a code means.
// The block numbers ind are 32-bit integers kept in W[3n..] (first half).
#pragma once
#include <cstdint>

int32_t symeig_packed(int32_t n, double* A, double* w, int32_t nvec, double* Z, double* W);

// T (3n doubles) from A; A receives the reflectors.
void tridiag_reduce_packed(int32_t n, double* A, double* T);
// Sturm-sequence bisection: m >= 1 the m largest (descending, T[2n] = 2.0),
// m < 1 the |m| smallest (ascending, T[2n] = 0.0). Returns how many were
// placed in w. rv: 2n doubles.
int32_t symeig_bisect(int32_t n, int32_t m, double eps1, double* T, double* w, int32_t* ind, double* rv);
// Eigenvectors of T for w[0..m-1] into Z; 0, -10, -20 or -30. rv: 5n doubles.
int32_t tridiag_invit(int32_t n, int32_t m, const double* T, const double* w, int32_t* ind, double* Z,
                      double* rv);
void tridiag_backtrans_packed(int32_t n, int32_t m, const double* A, double* Z);
// 0, or 1 when a cluster is rank deficient. rv: 4n doubles.
int32_t symeig_orthoclust(int32_t n, int32_t m, const double* T, const double* w, double* Z, double* rv);
// Rotates the c vectors of Z named by list; returns the number of negligible pivots.
int32_t symeig_clusterbasis(int32_t c, int32_t n, const int32_t* list, int32_t* piv, double tol, double* Z,
                            double* nrm, double* wnrm, double* u);
void symeig_signnorm(int32_t n, int32_t m, double* Z);

// y[i] = sum over k <= i of L(i, k) x[k], L packed.
void ltri_mul_packed(const double* L, const double* x, double* y, int32_t n);
// The same sum for row i stored at y[perm[i]].
void ltri_mul_packed_perm(const double* L, const double* x, double* y, const int32_t* perm, int32_t n);
