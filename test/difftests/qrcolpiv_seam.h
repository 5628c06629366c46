// Householder QR with optional column pivoting (jpvt) and right-hand sides
// B (m x nb, or null) overwritten by Q'B. Returns the number of dropped
// columns, or -p when the fixed positions in jpvt leave position p unclaimed.
//
// No test in the library uses this general form (the library's own QR,
// qrpivot, keeps only R and never pivots), so it lives here, with the cases
// that pin it, rather than in the module.
#pragma once
#include <cstdint>

int32_t qrcolpiv(int32_t m, int32_t n, int32_t nb, int32_t lda, int32_t ldb, int32_t* jpvt, double tol,
                 double* A, double* B, double* diag, double* aux);
