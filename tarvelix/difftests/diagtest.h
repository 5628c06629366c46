// The diagnostic test library: one request record, one entry.
//
// The caller clears a DiagTestRequest, fills the inputs, and calls
// moddiag_run; the driver checks and completes the request, presets the
// results to the missing value, runs the kernel of the test kind inside one
// work pool of the call and releases the pool before it returns. The
// outcome is returnCode; statistics and p-values are in the result slots.
//
// Records: every observation is regCount regressor values followed by the
// dependent value, one after another in memory at `data`, or fixed-length
// records of a host utility file (record r from 1 at byte (r-1)*8*(k+1)).
// A record holding any NaN is skipped by every test.
#pragma once
#include <cstdint>

struct HostPool;
struct HostUtilFile;

// A result slot: an array of resultCap doubles owned by the caller, or,
// when resultCap is 0, a single double held in the slot itself.
union DiagSlot {
  double* arr;
  double value;
};

// One field holding a single lag (or break point) or a list of lagCount.
union DiagLag {
  int32_t lag;
  int32_t* list;
};

enum DiagTestKind : uint8_t {
  kDiagChow = 1,
  kDiagReset = 2,
  kDiagGodfrey = 3,
  kDiagPhillipsPerron = 4,
  kDiagNormality = 5,
  kDiagCusum = 6,
  kDiagCusumSq = 7,
  kDiagBlus = 8,
  kDiagNone = 9,
  kDiagKpss = 10,
  kDiagArch = 11,
  kDiagSqResid = 12,
  kDiagRankQ = 13,
  kDiagBds = 14,
  kDiagRankVonNeumann = 15,
  kDiagRuns = 16,
  kDiagTurningPoints = 17,
  kDiagAdf = 18,
  kDiagErs = 19,
  kDiagDwExact = 20,
};

struct DiagTestRequest {
  uint8_t dataInMemory;
  uint8_t printMsg;
  uint8_t printMsgAlt;
  uint8_t testKind;
  uint8_t variant;
  uint8_t residualsGiven;
  int32_t returnCode;
  int32_t depCount;
  int32_t kernelKind;
  int32_t regCount;
  int32_t testDepCount;
  int32_t testRegCount;
  int32_t lagOrder;
  int32_t bandwidth;  // kind 10: below 0 automatic, else below the complete residuals
  // Kind 14: largest embedding dimension, closeness distance, the distance
  // parameter handed to the distribution extension, p-value method (2: the
  // extension below 500 values), the series and its length.
  int32_t bdsMaxDim;
  double bdsEps;
  double bdsDistParam;
  int32_t bdsPMethod;
  const double* bdsSeries;
  int32_t bdsCount;
  int32_t rvnPMethod;  // kind 15: 2 asks for the exact p-value
  int32_t fTestCount;
  int32_t seasonPeriod;
  int32_t trendKind;
  int32_t ngPerron;
  int32_t* workIndex;
  int32_t firstObs, lastObs;
  int32_t obsCount;
  int32_t usedCount;
  int32_t workDim;
  uint8_t* workFlags;
  HostPool* pool;
  HostUtilFile* utilFile;
  HostUtilFile* savedFile;
  HostUtilFile* outFile;
  double alpha;
  double skewness, kurtosis;
  double tol;
  const double* data;
  double* tri;
  double* rowBuf;
  double* qrWork;
  double* work;
  double* work2;
  double* work3;
  int32_t lagCount;
  int32_t lagListGiven;
  DiagLag lag;
  uint8_t skipPValues;
  uint8_t skipStats;
  int32_t resultCount;
  int32_t resultCap;
  DiagSlot stat, pValue, numDf, denDf;
  double critValue10, critValue5, critValue1;  // kind 10
  // Kind 19 outputs.
  int32_t selectedLag;
  double longRunVar, residSd, ptStat, ptPValue, glsTauPValue;
  int32_t lagMax1, lagMax2;
  int32_t lagCount1, lagCount2;
  int32_t* lagList1;
  int32_t* lagList2;
  const double* coef;
  // Kinds 11 to 17: the series, its length (seriesCount for kinds 15 to
  // 17), the error parameters (element 1 the variance; kind 16: element 0
  // the reference value), the sweep flags and the largest lag order.
  double* resid;
  int32_t residCount;
  int32_t seriesCount;
  double* errParams;
  uint8_t* sweepFlags;
  int32_t maxOrder;
  // Kind 20: orders, observations, design columns (less the two omitted
  // counts), the design rows, the statistics and their probabilities.
  int32_t dwOrders;
  int32_t dwObs;
  int32_t dwColCount, dwColOmit1, dwColOmit2;
  const double* dwDesign;
  const double* dwStat;
  double* dwPValue;
};

// Return codes shared by the driver and the kernels.
inline constexpr int32_t kDiagOk = 0;
inline constexpr int32_t kDiagFileFailed = 1;
inline constexpr int32_t kDiagBadInput = 2;
inline constexpr int32_t kDiagTooFew = 3;
inline constexpr int32_t kDiagNotComputable = 9;
inline constexpr int32_t kDiagNoMemory = -1;
inline constexpr int32_t kDiagNoResultSpace = -2;
// The test kind is not one of the library's kinds.
inline constexpr int32_t kDiagNotAvailable = 10;

inline constexpr int kDiagMsgDomain = 328;

// Runs one test; the outcome is request.returnCode.
void moddiag_run(DiagTestRequest* request);
// value into array[0 .. n-1]; nothing when n <= 0.
void moddiag_fill(double value, double* array, int32_t n);
// Sorts and filters the lag list of kinds 1, 4, 18 (and kind 3 variant 2's
// first list through a copy). Drops entries <= 0 of a multi-entry list.
void moddiag_sortlags(DiagTestRequest* request);
