// Routines of the diagnostic-test library offered to callers outside the
// module that nothing here calls. Declared apart from internal.h and
// qrfactor.h, which the tests' own units include.
#pragma once
#include <cstdint>

struct DiagTestRequest;

namespace difftests {

// The automatic bandwidth of the KPSS statistic for the request's complete
// residuals (kernel 0 Bartlett, else quadratic spectral), as a routine of
// its own; q->work holds at least the request's observation count. 1 with
// *bandwidth 0 when it cannot be formed.
int32_t kpssbandwidth(DiagTestRequest* q, int32_t kernelKind, int32_t* bandwidth);

}  // namespace difftests

// Householder QR with optional column pivoting (jpvt) and right-hand sides
// B (m x nb, or null) overwritten by Q'B. Returns the number of dropped
// columns, or -p when the fixed positions in jpvt leave position p unclaimed.
int32_t qrcolpiv(int32_t m, int32_t n, int32_t nb, int32_t lda, int32_t ldb, int32_t* jpvt, double tol,
                 double* A, double* B, double* diag, double* aux);
