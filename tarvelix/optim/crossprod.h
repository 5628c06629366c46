// Cross-products accumulation.
//
// CrossAcc: weighted sums and cross-products of one row of n values per
// observation, every scaled row sqrt(w)·x also kept in a host utility file
// (two copies per record, 16·n bytes) for a later pass. The caller owns the
// record: it destroys the previous pool, zero-fills the record, sets n and
// (normally) sweepWork, then calls modcross_accinit. A row holding a missing
// or non-finite value, or with a missing or non-finite weight, is refused as a
// whole (kCrossRowRefused) so that sums, matrix, file and count always cover
// the same rows. modcross_accadd returns 0 (added), kCrossRowRefused (an
// observation skipped: go on) or the host status of a failed utility-file
// write (stop): the refusal is never a write status.
//
// SscpMatrix: named cross-products. Built once from counted names (equal
// names merge; positions grouped by kind 2, 1, 0, 3), it takes one row per
// observation screened against weight, frequency, missing values and an
// overflow limit. Rows sound in the leading kinds but not in the trailing
// ones are remembered by row number so that later passes (reset modes 0 and
// 2) keep the leading block and recompute only the rest. Rows may be
// buffered and added in blocks. Everything comes from the caller's pool and
// is never freed piece by piece; names and kinds stay the caller's.
//
// CrossSel: a selection of an SscpMatrix's variables by name, for copying
// blocks out in the caller's order (modcross_submat) and for the instrument
// routines.
#pragma once
#include <cstdint>

#include "host/catalogs.h"
#include "host/pool.h"

struct SweepWork;

// Bit 30 is set in no host status (they fit 0x803fffff); a write failure
// that carried this value anyway is passed on as kStatusIo.
inline constexpr int32_t kCrossRowRefused = 0x40000000;
// Packed matrices of this order and above are refused.
inline constexpr int32_t kCrossMaxOrder = 23169;

struct CrossAcc {
  int32_t n;
  int32_t count;
  HostUtilFile* file;
  HostPool* pool;
  double weightSum;
  double* sums;
  double* row;
  double* spread;
  double* sscp;
  double* work;
  SweepWork* sweepWork;
  double* block;
  int32_t blockSize;
  double stats[6];
  double hzBeta;
  double* uprob;
  double* ustat;
};

int32_t modcross_accinit(CrossAcc* acc);
int32_t modcross_accadd(CrossAcc* acc, const double* x, double w);

struct CountedName {
  int32_t reserved;
  int32_t len;
  const char* text;
};

struct SscpMatrix;
using SscpFetch = int32_t (*)(SscpMatrix* head);

struct SscpMatrix {
  SscpMatrix* next;
  const CountedName* names;
  uint8_t* kinds;
  int32_t n;
  int32_t rowNumber;
  const double* weightRef;
  const double* freqRef;
  const double* rowValues;
  double* const* rowRefs;
  double weightTotal;
  SscpFetch fetch;
  int64_t stopOnReject;
  HostPool* pool;
  double* sscp;
  int64_t sscpBytes;
  double* vals;
  int32_t count;
  int32_t identity;
  int32_t resetMode;
  int32_t partialCount;
  int32_t partialCap;
  int32_t* partialRows;
  int32_t partialPos;
  int32_t* pairCounts;
  int64_t pairCountsBytes;
  int32_t* replaced;
  int32_t kind2Count;
  int32_t kind21Count;
  int32_t end2;
  int32_t end21;
  int32_t end210;
  int32_t* index;
  int32_t* instrMap;
  int32_t instrMapLen;
  int32_t batchSize;
  int32_t batchPending;
  double* batchValues;
  double* batchWeighted;
};

SscpMatrix* modcross_new(HostPool* pool, const CountedName* names, int32_t n, uint8_t* kinds, int32_t mode);
void modcross_reset(SscpMatrix* m, int32_t mode);
int32_t modcross_rowcheck(SscpMatrix* m, const double* rowValues, double* const* rowRefs, double w, double f);
double modcross_rank1(SscpMatrix* m, double wf, int32_t r);
double modcross_addobs(SscpMatrix* m, const double* rowValues, double* const* rowRefs, double w, double f);
int32_t crossobsloop(SscpMatrix* head);
void modcross_finish(SscpMatrix* m);
double modcross_addtail(SscpMatrix* m, const double* rowValues, double* const* rowRefs, double w, double f,
                        int32_t r);

struct CrossSel {
  SscpMatrix* matrix;
  const CountedName* colNames;
  int16_t* weightIndex;
  int16_t* outIndex;
  int32_t ncols;
  const CountedName* rowNames;
  int32_t* formIndex;
  int32_t nrows;
  int32_t outSize;
  int32_t symmetric;
  int32_t* colPos;
  int32_t* rowPos;
};

CrossSel* zicrsei(SscpMatrix* m, const CountedName* rowNames, int32_t nrows, const CountedName* colNames,
                  int32_t ncols);
CrossSel* zicrsem(SscpMatrix* m, SscpMatrix* m2, const CountedName* colNames, int32_t ncols);
void modcross_submat(const CrossSel* sel, double* dest);
int32_t zicrsxp(SscpMatrix** xref, CrossSel* sel, const double* A, const double* B, double* out);
int32_t zicrsxb(CrossSel* sel, const double* big, int32_t s, const double* B, double* out);
int32_t zicrsxs(CrossSel* sel, const double* B, double* out);
// Quadratic form; status (when given) receives 1 and the result is the
// missing value for a selection that is not square.
double zicrsqf(const CrossSel* sel, const double* P, const double* v, int32_t* status);
int32_t zicrsgq(const CrossSel* sel, const double* V, double* out);
