// Shared pieces of the diagnostic test kernels: messages, the record
// reader, row updating of the factor and the kernels' entry points.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "host/msg.h"
#include "tarvelix/difftests/diagtest.h"
#include "tarvelix/frame/numcheck.h"

namespace difftests {

// Issues a domain-328 message by the request's print flags; altFirst makes
// the second entry win when both flags are set.
void diagMsg(const DiagTestRequest* q, int number, std::initializer_list<MsgArg> args = {},
             bool altFirst = false);

// Reads records first .. (by number from 1) in order from memory or the
// utility file. next() gives the record (in rowBuf when read from the file)
// or null after reporting a failed read.
class RecordReader {
 public:
  RecordReader(DiagTestRequest* q, int32_t first);
  const double* next();

 private:
  DiagTestRequest* q_;
  int64_t index_;
  int32_t width_;
};

// Adds one row of w columns to the factor in q->tri (row stride workDim):
// the first w rows fill rows 0 .. w-1, later ones are folded in through
// row w. The result of qrpivot; 9 for a row with a value that is not
// finite (nothing is added).
int32_t addFactorRow(DiagTestRequest* q, const double* row, int32_t w, int32_t* loaded);

// Folds every complete record into a fresh factor of `cols` columns: row
// (record, index from 0) gives the row to add. 0, 1 after a reported read
// failure, or 9 when the factorization fails.
template <class Row>
int32_t factorRecords(DiagTestRequest* q, int32_t cols, Row&& row) {
  const int32_t w = q->depCount + q->regCount, d = q->workDim;
  std::memset(q->tri, 0, sizeof(double) * (size_t)d * (d + 1));
  int32_t loaded = 0;
  RecordReader in(q, 1);
  for (int32_t i = 0; i < q->obsCount; ++i) {
    const double* rec = in.next();
    if (!rec) return kDiagFileFailed;
    if (anymissing(rec, w)) continue;
    if (addFactorRow(q, row(rec, i), cols, &loaded)) return kDiagNotComputable;
  }
  return 0;
}

// The c coefficients of the dependent column c of the factor into b; 9
// for an exact fit or a tiny pivot.
int32_t solveFactor(DiagTestRequest* q, int32_t c, double* b);

// Stores v in result slot i (an array entry, or the single double when
// resultCap is 0).
void setSlot(const DiagTestRequest* q, DiagSlot& slot, int32_t i, double v);

int32_t testrows(DiagTestRequest* q);
int32_t godfreytest(DiagTestRequest* q);
int32_t chowrun(DiagTestRequest* q);
int32_t compute_pchow(DiagTestRequest* q, double S, int32_t k, int32_t d, int32_t b, int32_t N, const char* text,
                      double* statOut, double* pOut, double* numDfOut, double* denDfOut);
int32_t multiftest(DiagTestRequest* q);
int32_t normtest(DiagTestRequest* q);
int32_t stabtest(DiagTestRequest* q);
// Durbin's c0 at level alpha (0.01, 0.05 or 0.1) for n' = m/2 - 1: the
// table up to n' = 100, a fitted formula above.
double durbin_c0(double alpha, int32_t nprime);

int32_t pptest(DiagTestRequest* q);
int32_t kpsstest(DiagTestRequest* q);
// The automatic bandwidth of kind 10 (kernel 0 Bartlett, else quadratic
// spectral); 1 with *bandwidth 0 when it cannot be formed.
int32_t kpssAutoBandwidth(const double* e, int32_t n, int32_t kernelKind, int32_t* L);
int32_t adftest(DiagTestRequest* q);
int32_t egtest(DiagTestRequest* q);
// The residual-based cointegration tau's p-value from the critical-value
// tables (trendKind 0, 1 or other; k regressors besides the intercept).
double egPValue(double s, int32_t trendKind, int32_t k);

int32_t erstest(DiagTestRequest* q);
int32_t ngptest(DiagTestRequest* q);

int32_t blustest(DiagTestRequest* q);
int32_t archtest(DiagTestRequest* q);
int32_t sqresidtest(DiagTestRequest* q);
int32_t dwexact(DiagTestRequest* q);
// The inversion-integral integrand of the exact Durbin-Watson probabilities: ctx is
// a DwIntegrandContext.
struct DwIntegrandContext {
  int32_t count;    // incremented for every nonzero value
  int32_t n;        // eigenvalues
  const double* v;  // v[0] the statistic, v[1 .. n] the eigenvalues
};
int32_t imhofterm(double x, void* ctx, double* value);
// 2 Phi(z) for z <= 0, 2 (1 - Phi(z)) above; missing for a non-finite z.
double twoSidedNormalP(double z);

// Stable merge sort of x[0, n) ascending; idx moves along when idx and
// itmp are given. tmp: n doubles, itmp: n ints.
void msortidx(double* x, int32_t n, int32_t* idx, double* tmp, int32_t* itmp);
int32_t rankqtest(DiagTestRequest* q);
int32_t rankvntest(DiagTestRequest* q);
int32_t runstest(DiagTestRequest* q);
int32_t turnpointtest(DiagTestRequest* q);
int32_t bdstest(DiagTestRequest* q);

int32_t utilcopy(DiagTestRequest* q);
int32_t regresid(DiagTestRequest* q);
int32_t detrendresid(DiagTestRequest* q);
int32_t demeanresid(DiagTestRequest* q, int32_t trendKind);
int32_t utilrestore(DiagTestRequest* q);

// One sweep step on a packed symmetric matrix of the given order: when the
// pivot's diagonal exceeds tol it is swept and flags[pivot] becomes '1'.
void matsweep(double* M, int32_t pivot, int32_t order, uint8_t* flags, double tol);

}  // namespace difftests
