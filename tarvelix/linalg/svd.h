// Singular value decomposition A = U diag(w) V' of a dense row-major matrix
// by Householder bidiagonalisation and implicit-shift QR (Golub-Reinsch),
// then cleaning, signing and ordering of the singular vectors.
//
// Contract: a leaf; nothing is allocated and no host service is called.
// A is m x n (leading dimension lda) and receives U in its first min(m, n)
// columns when U is wanted. V is n x n (ldv) or null; when V == A, U is not
// formed and V is built in A (then m >= n is required). w and e hold n
// doubles. An optional m x ip block B (ldb) receives U'B. Zero threshold:
// |x| <= 2.225073858507202e-308.
// svd_driver returns 0 with w descending, -1-k when value k did not converge
// (50 sweeps) or a cancellation met a zero rotation, 1 when a superdiagonal
// remainder exceeds sqrt(tol); on nonzero results nothing is ordered.
#pragma once
#include <cstdint>

int32_t svd_driver(int32_t m, int32_t n, double* A, double* V, double* w, double* work);
double svd_bidiag(int32_t wantU, int32_t m, int32_t n, int32_t ip, int32_t lda, int32_t ldb, int32_t ldv,
                  double* A, double* B, double* V, double* w, double* e);
int32_t svd_qr_iterate(int32_t wantU, int32_t m, int32_t n, int32_t ip, int32_t lda, int32_t ldb, int32_t ldv,
                       double* A, double* B, double* V, double* w, double* e, double norm);
void svd_order(int32_t wantU, int32_t m, int32_t n, int32_t lda, int32_t ldv, double* A, double* V, double* w);
