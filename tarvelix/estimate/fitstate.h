// The estimation state of a run. The FIT setup (zeltset_build) builds it
// from nothing for every FIT task; the frame reads the iteration count and
// observation counts (special program variables) and the covariance
// results (embedded interface).
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include "host/pool.h"
#include "host/program.h"
#include "tarvelix/frame/fitmarks.h"
#include "tarvelix/frame/runctx.h"

struct MissStore;
struct SweepWork;
struct HostUtilFile;
struct FimlSystem;
struct GofState;
struct DertRecord;

// One derivative of an equation's residual with respect to a parameter.
struct DerivEntry {
  SymbolRecord* parmSym;
  SymbolRecord* derivSym;
  double* derivValue;
  int32_t parmIndex;
  int32_t row;
};

// One parameter of a problem. The result block of the parameter symbol is
// one record for the whole system; these fields are the problem's copy.
struct ParmRecord {
  SymbolValue* valueRec;
  double* value;            // the parameter symbol's value cell
  void* arrayStorage;
  double start;
  int32_t useCount;         // equations whose residual depends on it
  int32_t arrayDim;         // positive for an array parameter
  double estimate, stdErr, tValue, df, firstStageRsq;
  int32_t status;
  int32_t parmNobs;
  int32_t startIdx;
};

// One equation of an estimation problem.
struct EqRecord {
  DerivEntry* derivs;
  int32_t srcIndex;         // position in the equation-variable list when read from data, else -1
  double* residValue;       // the equation symbol's cell
  double* actualValue;      // dependent variable (or EQ. cell)
  double* predValue;
  double* actualSymValue;   // ACTUAL. cell
  double* varValue;
  double* residSymValue;    // RESID. cell (the equation symbol's own when none)
  double* plotValueRef;
  double plotValue;
  int32_t constRow;
  int32_t nDerivs;
  int32_t residRow;
  int32_t firstDeriv;
  double parmDf;
  double sumW;
  int32_t nobs;
  double sumActual, sumActual2, ssePred, sse, sseResid;
  double* dwLag;
  double* dwNum;
  double dwDen;
  int32_t dwCount;
  uint8_t hasActual;
  uint8_t likeMode;
  DerivEntry* fimlDerivs;
  int32_t nFimlDerivs;
  DerivEntry* varDerivs;
  int32_t nVarDerivs;
  int32_t* instRows;
  int32_t nInst;
  int32_t* derivRows;
  int32_t instBase;
  SymbolList* instList;
  double leverage;
  void* plotWriter;
};

// One estimation problem: lists in the same order, records and the layout
// of the rows of its augmented cross-products matrix.
struct FitProblem {
  SymbolList parms;
  int32_t nParmsUsed;       // parameter count used by the callbacks
  ParmRecord* parmRecs;
  SymbolList eqSyms;
  SymbolList nameSyms;
  const char** eqNames;
  EqRecord* eqs;
  int32_t nEntries;         // derivative-entry total
  int32_t rowLen;
  int32_t nMoments;
  int32_t instTotal;        // sum of the equations' instrument counts
  // Row layout.
  int32_t npar, nparPlus, constRowIx;
  int32_t* entryEq;
  int32_t* entryRow;
  int32_t* entryParm;
  double** entryValue;
  int32_t* eqFirstRow;
  const char** parmNames;
  int32_t* parmMap;
  int32_t rowCount;
  double** rowValues;
  const char** rowLabels;
  int32_t residBase;
};

// The compiled restrictions of the RESTRICT statements of a task, or of one
// TEST statement: rows are the restriction-value symbols (the equalities
// first, then the inequalities), columns the GMM problem's parameters.
// First-derivative entries are consecutive over the rows; so are the
// second-derivative entries when the restrictions have any.
struct RestrDerivBlock {
  int32_t nRestr;
  int32_t nIneq;
  SymbolRecord** restrSyms;   // the value symbol of each restriction
  char* kinds;                // 'i' inequality (value >= 0), 'e' equality (value = 0)
  int32_t* parmCount;         // per parameter: the restrictions that involve it
  int32_t* coefCount;         // per restriction: first-derivative entries
  int32_t* coefParm;
  SymbolRecord** coefSyms;
  int32_t nSparse;
  int32_t* sparseCount;       // per restriction: second-derivative entries (null: none)
  int32_t* sparseRow;         // parameter indexes of each second derivative
  int32_t* sparseCol;
  SymbolRecord** sparseSyms;
  SymbolList computeFirst;    // non-parameter symbols the restrictions read
  // Host storage, released with the setup.
  SparsePattern pattern;
  SparsePattern second;
  SecondDerivTable table;
};

struct OptState;

enum : int { kProbMain = 0, kProbGmm = 1, kProbLike = 2, kProbVar = 3, kProbCount = 4 };

struct FitState {
  FitHead head;              // what the frame reads (runctx.h)
  HostPool* pool;
  FitProblem* current;
  int32_t* eqMissing;        // per equation, MISSING=PAIRWISE
  SymbolList parms;
  double* parmCov;           // packed p(p+1)/2
  double* crossEq;           // packed k(k+1)/2

  FitProblem prob[kProbCount];
  int32_t instrumented;      // a requested method or data set needs instruments
  int32_t likeFlag;          // the error model's distribution is not normal
  int32_t tDistFlag;         // the error model's distribution is t
  SymbolRecord* dfSym;       // degrees of freedom of the t error model
  // General likelihood: the program's likelihood variable and its
  // derivatives (parmIndex into the main problem's parameters).
  SymbolRecord* likeSym;
  DerivEntry* likeDerivs;
  int32_t nLikeDerivs;
  double derivTol;
  SymbolList varEqs;         // the H. equations
  int32_t varAlternate;      // the least-squares and instrumental methods estimate the
                             // H. equations' parameters in a stage of their own
  int32_t familyLater;       // a later family of methods of the same FIT follows on a
                             // set-up of its own: OUT= and the last method's results wait
  SymbolList mseList;
  double* mseValues;
  SymbolList droppedEqs;     // equations dropped while FIML is requested
  FimlSystem* fiml;          // the square system of FIML (null without)
  GofState* gof;             // the GOF derivatives and sums (null without)
  SymbolList instList;       // the instruments of all equations
  int32_t nInst;
  int32_t sysInstTotal;
  int32_t minObs;
  int32_t startGridSize;     // product of the array-parameter dimensions
  int32_t maxDerivs;         // largest derivative count of an equation
  int32_t maxNameLen;
  int32_t maxParmNameLen;
  int32_t maxEqLabelLen;
  int32_t maxParmLabelLen;
  int32_t newDerivRows;      // derivative rows created for the GMM problem
  int32_t fullEntries;       // derivative entries of the full pattern
  double* weightValue;
  char lastLabel[64];        // the label of the extra last row name
  // Work areas (byte counts computed in 64 bits, each within INT32_MAX).
  int64_t crossMatBytes;
  double* crossMat;
  uint8_t* instFlags;
  int64_t jwjBytes;
  double* jwj;
  double* jwjCopy;
  int64_t sysWeightBytes;
  int64_t rowBufferBytes;
  void* rowBuffer;
  int64_t gmmBytes;
  // Optimiser context and constraints.
  OptState* opt;
  RestrDerivBlock* restr;    // the RESTRICT statements (null without)
  int32_t eqCapacity;        // equality slots: restrictions, array parameters, TEST terms
  int32_t ineqCapacity;      // inequality slots: inequality restrictions and bounds
  int32_t nBounds;           // bounds registered
  int32_t maxConstrLabelLen;
  double* boundCoefs;        // -(1 - epsilon), 1 - epsilon, -1, 1
  double* parmVector;        // the optimiser's second work vector, one per main parameter
  uint8_t* varConstrFlag;    // alternating estimation of the variance problem:
  double* varConstrIdx;      //   E + I entries each
  double* varConstrVal;
  // Simulated moments (NDRAW=): draws per observation and of the S pass,
  // saved program states when the program draws, a work vector over the
  // non-instrument rows and, with the variance adjustment, two packed
  // matrices (equations; equations x instruments).
  int32_t replCount;
  int32_t replSCount;
  void** replStates;
  int32_t replWorkLen;
  int32_t replInst;
  double* replWork;
  double* replEqMat;
  double* replMomMat;
  int64_t replMomBytes;
  uint8_t replWantCov;       // the pass forms the residuals' covariance across the draws
  // Values of the iteration history (read at every row).
  double traceS;
  double sValue;
  double gradNorm;
  double logLike;
  MissStore* missStore;      // missing-value findings while a report is made

  // Observation passes (passes.h). zeltobs_workareas allocates the arrays
  // from the pool for the current problem after the setup.
  int32_t methodKind;        // 0 least squares, 1 instrumental, 3 FIML, 4 general likelihood
  int32_t singleEq;          // the method treats the equations one by one
  int32_t perEqObs;          // parameter statistics from each equation's own count
  int32_t useSvd;            // singular-value generalised inverse of the covariance
  int32_t nDerivInst;        // instruments that are derivatives: 'u' passes need them
  int32_t derivInObjPass;
  int32_t nSubIter;
  double* obsRow;            // the observation row, one double per row of the current problem
  double obsWeight;
  double sumWeights;
  double* resXpx;            // packed: weighted cross-products of the residuals
  double* xpx2;              // packed: first-stage cross-products
  int32_t* eqNobs;           // per equation: observations it lost (pairwise)
  double* eqWsum;            // per equation: weight of the observations it used (pairwise)
  char* eqFlag;              // per equation: '1' excluded from the current observation
  double* sMat;              // S
  double* wMat;              // the S that weighted the last iteration
  double* eqWork;            // per equation: sqrt of the divisor, or scratch
  double sTrace, sChange, sDet;
  int32_t wantSDet, sSingular, noteSingular;
  char* colState;            // row states of the last inversion of S
  SweepWork* sweep;
  char* parmState;           // row states of the parameter covariance ('0' not swept)
  // System cross-products.
  double* crossMatSaved;
  double* sysMat;
  int64_t sysBytes;
  double* sysWeight;
  double* covWeight;         // packed weight of the equation pairs
  uint8_t* gmmFlags;
  int32_t crossMatDone, reportSingular, sscpTablesOff;
  // Statistics pass.
  int32_t dwOrder;           // Durbin-Watson orders kept per equation
  int32_t passAreasReady;
  DertRecord* dert;          // differential equations (null without)
};
static_assert(std::is_standard_layout_v<FitState> && offsetof(FitState, head) == 0);
