// The unit-root regression engine: one work record per test, filled by the
// Dickey-Fuller and Phillips-Perron fits, read by the kernels.
//
// Each least-squares problem is a packed cross-products matrix whose last
// row and column is the dependent variable; sweeping the regressors leaves
// the estimates in the dependent's row and the residual sum of squares on
// its diagonal. Regressors: deterministic terms (intercept, then trend),
// the lagged level, the lagged differences.
//
// Engine operations return 0 or a negative code and report nothing.
#pragma once
#include <cstdint>
#include "tarvelix/frame/machine.h"

inline constexpr int32_t kUrtOverflow = -1;
inline constexpr int32_t kUrtTooFew = -2;
inline constexpr int32_t kUrtNoVariation = -3;
inline constexpr int32_t kUrtConstantDiff = -4;
inline constexpr int32_t kUrtSweepFailed = -5;
inline constexpr int32_t kUrtBadArgs = -99;

// Smallest usable variance, standard error or determinant; largest allowed
// cross-product entry (the square root of the largest double).
inline constexpr double kUrtTiny = kSqrtMinNormal;
inline constexpr double kUrtHuge = kSqrtMaxDouble;

struct UrtParamStat {
  double estimate;
  double stdErr;
  double tValue;
  double pValue;  // two-sided
  int32_t estimable;
};

struct UrtResult {
  double lrSd;
  double rhoStat;
  double rhoProb;
  double tauStat;
  double tauTProb;
  double tauProb;
  double fStat;
  double fProb;
  double fTabProb;
  int32_t decision;
};

struct UrtRegSystem {
  int32_t k;
  int32_t order;
  int32_t packedSize;
  double* row;
  double* diag;
  char* sweptFlags;
  double* sscp;
  double* swept;
  int32_t rank;
  double mse;
  double rootMse;
  double sseOverN;
  double yy;
  double sse;
  int32_t nobs;
  int32_t dfe;
  char* aliased;
  UrtParamStat* params;
};

struct UrtRegWork {
  int32_t mode;      // 0 single mean only, 1 season and case from the caller, 2 Phillips-Perron
  int32_t detCase;   // 0 zero mean, 1 single mean, 2 trend; -1 until a fit sets it
  int32_t season;
  int32_t lag;
  int32_t diffForm;  // 1: the dependent is a difference
  double level;
  int32_t nLags;
  int32_t* lagList;
  int32_t maxLag;
  double* scratch;
  UrtRegSystem aux;
  UrtRegSystem main;
  UrtResult cur;
  UrtResult* resZero;
  UrtResult* resSingle;
  UrtResult* resTrend;
};

// create != 0 zeroes and sizes the record; 0 or the host status of a failed
// allocation (then everything is released). create == 0 releases.
int32_t testRegState(int32_t create, int32_t mode, int32_t detCase, int32_t season, int32_t maxLag, int32_t nLags,
                     int32_t* lagList, double level, int32_t diffForm, int32_t nobs, UrtRegWork* w);
// Sweeps the regressors with aliasing detection; -1 for a singular first pivot.
int32_t regSweep(UrtRegSystem* s);
// Sets the system's sizes for k regressors.
void urtSetK(UrtRegSystem* s, int32_t k);
// Removes row and column idx of the system's cross products (k drops by one).
void urtDropRegressor(UrtRegSystem* s, int32_t idx);

int32_t adfCrossProducts(const double* y, const double* dy, int32_t n, int32_t lag, int32_t detCase,
                         UrtRegSystem* s);
int32_t adfFitLags(const double* y, int32_t n, UrtRegWork* w, double* dy);
int32_t urtFitOne(const double* y, int32_t n, UrtRegWork* w, double* dy);

// The guarded quotient of the engine: missing for missing operands or x/0,
// .I or .M when the quotient would overflow.
double urtQuot(double x, double y);
void paramTStats(UrtRegWork* w);
int32_t tabledPValue(double sseOverN, int32_t N, int32_t detCase, int32_t season, double level, UrtResult* r);
// Lagrange basis polynomial j of degree 4 on the nodes ln 1, 2, 4, 6, 12.
double urtLagrangeBasis(int32_t j, double x);
// The failed-slot pattern: statistics and p-values missing, decision 0.
void urtFailSlot(UrtResult* r);

void ppStats(const double* e, int32_t n, int32_t c, double level, const int32_t* lagList, int32_t nLags,
             int32_t maxLag, UrtRegSystem* s, double* gamma, UrtResult* slots);
int32_t ppFitOne(const double* y, int32_t n, UrtRegWork* w, double* coef, double* dy);
int32_t ppFitCases(const double* y, int32_t n, UrtRegWork* w, double* dy);
