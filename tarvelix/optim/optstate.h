// The optimiser: its records (OptState, OptStep, OptConstr, ConstrPattern,
// OptQnState) and every operation on them: set-up and constraints, the
// iteration loop, the Gauss and Marquardt steps, the working-set
// factorisation, reduction and multiplier estimates, the convergence
// measures, the quasi-Newton update and the iteration history.
//
// The caller allocates the OptState zero-filled from its pool and sets pool,
// nParm, labels, limits and print settings; modoptim_allocconstr,
// modoptim_addconstr and modoptim_setup take every further block from that
// pool (zero-filled) and nothing is freed before the pool is. The optimiser
// knows nothing of data: it evaluates through the callbacks, which read
// callerCtx. Steps are parameter changes that are subtracted: a trial point
// is prevParms - alpha * delta.
//
// Inequality constraints want a value >= 0, equalities 0. The working set
// (workList) holds the equalities first, then the active inequalities;
// constrValues, constrState and the rows of workMatrix follow that order.
//
// Failure is reported by results and by status (OptStatus, what
// modoptim_iterate ended with); nothing is restored beyond what each
// operation's comment says.
#pragma once
#include <vector>
#include <cstdint>

#include "host/pool.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/optim/linesearch.h"
#include "tarvelix/optim/optmethod.h"

// What modoptim_iterate ended with (OptState::status).
enum OptStatus : int32_t {
  kOptStatusConverged = 0,
  kOptStatusStartNotEvaluable = 1,  // the objective cannot be evaluated at the start
  kOptStatusStepFailed = 2,         // no step improved the objective
  kOptStatusUnusableStep = 3,       // the first step cannot be used
  kOptStatusIterLimit = 4,          // the iteration limit was reached
  kOptStatusFirstEvalFailed = 5,    // the first evaluation failed
};

struct SweepWork;
struct HostString;
struct OptState;

using OptFn = int32_t (*)(OptState* o);

struct ConstrPattern {
  double** entries;   // nnz cells of second derivatives
  int32_t* colStart;  // n + 1: column j holds entries colStart[j]..colStart[j+1]-1
  int32_t* rowIndex;  // nnz parameter indexes
  int32_t nnz;
};

struct OptConstr {
  double** coef;      // derivative cell of each term
  int32_t* cols;      // parameter of each term
  double* value;      // value cell
  int32_t count;
  const void* label;
  char status;        // '0' inactive, '1' active, 'v' violated (inequalities)
  ConstrPattern* pattern;
  void* owner;
};

struct OptStep {
  double constrNorm;
  double prevConstrNorm;
  double lambda;
  double* delta;            // n + m + 2
  char* constrState;        // m: '1' independent, '0' dependent
  char* select;             // k
  char* pivotState;         // the SweepWork row states
  double* xpxCopy;          // as xpx
  double* multipliers;      // current (second when computed) estimates
  double* prevMultipliers;  // first estimates
  int32_t singular;
  double bigChange;
  double baseObjective;
  double penalty;
  double* qrFactor;         // Householder vectors, packed trapezoid
  double* rowWeight;        // Householder scalars
  double** workMatrix;      // m rows of n: gradients of the working set
  double** workMatrixCopy;  // m rows of n: the factor rows
  double** nullBasis;       // n pointers; the first n - nFixed are the basis
  double** basisRows;       // n rows of n: Q'
  double* offset;           // max(n, m): range-space step
  double* work;             // n: minus the saved matrix times offset
  int32_t nActive;
  int32_t nEq;
  int32_t nFixed;
  int32_t nIneq;
  int32_t nPattern;
  int32_t infeasible;
  int32_t hitBound;
  int32_t stepFailed;
  int32_t worstIneq;
  int32_t offBound;
  int32_t trialStep;        // a Marquardt trial's sweep is running
  int32_t factValid;        // the working-set factorisation is current
  int32_t restoreLenient;   // restorations tolerate the iteration limit and release nothing
};

struct OptQnState {
  int32_t capacity;
  double* prevParms;
  double* prevGrad;
};

struct OptState {
  OptMethod method;  // the step (optmethod.h)
  const char** parmLabels;
  const char** freeLabels;
  const char* objRowLabel;
  int32_t nParm;
  double constrTol;
  void* callerCtx;
  // The caller's own state for the callbacks it sets (null: none), so that
  // a callback needs no file-scope variable; a copy (optimiserCopy) starts
  // without it.
  void* callerData;
  double converge;
  double objFloor;
  double singularTol;
  uint8_t lineSearchMethod;
  uint8_t quasiNewton;
  int32_t maxIter;          // modoptim_setup reads 0 as 100; negative: no restoration steps
  int32_t maxSubIter;
  int32_t auxCount;
  int32_t useSvd;
  double stepParm;
  char estType[8];
  uint8_t notes;
  uint8_t printLevel;
  uint8_t printDetail;
  uint8_t printInvXpx;
  uint8_t printXpx;
  int32_t trace;
  int32_t printWidth;
  int32_t printDecimals;
  int32_t skipConstrCurv;
  void* outParent;
  void* iterTable;
  void* iterRow;
  void* iterGroup;
  HostString* rowAttr;
  OptFn objFn;
  OptFn gradFn;
  OptFn hessFn;
  OptFn restrFn;
  OptFn restrJacFn;
  OptFn historyFn;
  OptFn afterStepFn;
  OptFn debugFn;
  OptFn convTestFn;
  // With a matrix that only approximates the Hessian, the caller confirms
  // a point the convergence test accepted: nonzero confirms it; zero
  // refuses it (the callback may have refreshed the matrices and the step).
  OptFn confirmFn;
  double objective;
  double prevObjective;
  int32_t nobs;
  int32_t prevNobs;
  int32_t rankXpx;
  int32_t needHessian;
  double ssq;
  double convR;
  double theta;
  double phi;
  double ppc;
  double rpc;
  double relObjChange;
  double kktNorm;
  int32_t ppcIndex;
  int32_t rpcIndex;
  char* ppcText;
  char* rpcText;
  double* parms;
  double* prevParms;
  double* xpx;
  double* grad;
  double* constrValues;
  double* qnBackup;
  SweepWork* sweepWork;
  OptConstr** workList;
  int32_t constrCap;
  OptConstr** ineqList;
  int32_t ineqCap;
  int32_t iter;
  int32_t subIter;
  int32_t totalSubIter;
  int32_t simpleUpdate;
  int32_t inStep;
  OptStep* step;
  OptQnState* qnState;
  int32_t* parmIndex;
  int32_t status;  // an OptStatus
  HostPool* pool;
  int64_t xpxBytes;
  double* workPacked;
  int64_t workPackedSize;   // sizes of the work blocks in bytes
  double* work2;            // 2k doubles (also the label slots of vector prints)
  int64_t work2Size;
  double* workVec;
  int64_t workVecSize;
  double* workVec2;
  int64_t workVec2Size;
  LineSearchCtl lineSearch;
  // kept by the step functions beside the fields above
  double* parmsSaved;       // n: copy of parms during an activation
  const char** auxLabels;   // position n + i: label of working-set row i
  int32_t marqTried;        // a Marquardt trial was made in the current step
  int32_t xpxOrder;         // n + m + 1
  // The iterations ended at the rounding level of the arithmetic: 1 at a
  // point that no step could improve, 2 where the steps still taken changed
  // the objective by no more than its rounding; either with the
  // convergence measure R at that level.
  int32_t roundStop;
  // Set by the caller before modoptim_refine when the refinement step was
  // computed exactly (a model linear in its parameters, its residuals and
  // gradient summed in double-double): the objective, summed in double from
  // residuals that carry the rounding of large terms, cannot judge such a
  // step, which is then kept unless observations are lost or a constraint
  // is crossed. Cleared by modoptim_refine.
  int32_t refineExact;
  // Set by the caller before modoptim_iterate when the start point must
  // take one step before its convergence measure is judged: a method whose
  // weight differs from the one its start was fitted with (SUR or 3SLS from
  // the first stage's estimates) has not moved yet, however small the R of
  // its first step is. An objective at its floor still ends there. Cleared
  // by modoptim_iterate.
  int32_t stepFirst;
  // Residuals each observation adds to the objective (the equations of a
  // system); 0 reads as 1. The rounding level of the objective grows with
  // the count of terms it sums.
  int32_t termsPerObs;
  // The last trial point of a failed step: its observations and objective.
  int32_t trialNobs;
  double trialObjective;
};

inline constexpr double kOptBig = kSqrtMaxDoubleOver100;
inline constexpr double kOptOverflow = kSqrtMaxDouble;

// ---- records and constraints
int32_t modoptim_allocconstr(int32_t nEq, int32_t nIneq, OptState* o);
int32_t modoptim_addconstr(const int32_t* cols, double* const* coefs, int32_t count, double* valueCell,
                           int32_t isIneq, const int32_t* patRows, const int32_t* patCols,
                           double* const* patEntries, int32_t nnz, const void* label, void* owner, OptState* o);
int32_t modoptim_setup(OptState* o);
// Bytes of a packed matrix of the given order; -1 above the order limit.
int64_t modoptim_packedbytes(int64_t order);

// ---- iteration loop
int32_t modoptim_iterate(OptState* o);
// The largest convergence measure R that rounding alone can leave at a
// minimum of an objective summed over `terms` residuals.
double modoptim_roundfloor(int32_t terms);
// One more full Gauss step from a converged point, recomputed there; kept
// when the objective does not rise beyond its rounding. 1 when kept.
int32_t modoptim_refine(OptState* o);

int32_t modoptim_evalobj(OptState* o);
int32_t modoptim_evalhess(OptState* o);
// 0 usable step, 1 unusable step, 2 the reduction's refactorisation failed.
int32_t modoptim_refresh(OptState* o);

// ---- steps
int32_t stepctl(OptState* o);
int32_t modoptim_marqtrial(OptState* o);
int32_t modoptim_gaussstep(OptState* o);
double modoptim_lsobjective(void* o);
void modoptim_lsprint(void* o);
int32_t modoptim_accept(const OptState* o);  // the Marquardt acceptance test

// ---- constraints and working set
int32_t modoptim_evalconstr(OptState* o);
double modoptim_feasmeasure(void* o);
int32_t modoptim_workset(OptState* o);
int32_t modoptim_firstmult(OptState* o);
int32_t modoptim_secondmult(OptState* o);
int32_t modoptim_qrfactor(int32_t m, int32_t n, double** rows, double* w, double* tmp, double* vectors,
                          double* scalars, char* states, double tol);
// 1 reduced, 0 nothing to reduce (xpx unchanged), -1 the refactorisation
// failed (xpx unchanged; the caller treats it as a failed evaluation).
int32_t modoptim_reducehess(OptState* o);
int32_t parmupdate(OptState* o);
int32_t modoptim_evalstart(OptState* o);
void modoptim_activate(int32_t j, OptState* o);
void modoptim_release(OptState* o);
// The two halves of modoptim_release: the active bound whose multiplier
// estimates ask its release (its working-set row; -1 for none), from the
// multipliers estimated at the point, and that bound taken out of the
// working set.
int32_t modoptim_releasepick(OptState* o);
void modoptim_releaseat(OptState* o, int32_t k);
// Joins the linear inequalities that the current point sits on (within the
// constraint tolerance) and that the step last computed (parms - delta)
// would cross: a point on its bound whose step leaves the feasible side
// gets no further along that step, however short it is cut. The count
// joined; the caller renews the step. modoptim_iterate calls it at the
// start point.
int32_t modoptim_joinblocking(OptState* o);
// Puts each parameter that a working-set row holds alone (a single
// coefficient of size 1, no curvature) exactly on its bound: the iterations
// leave it within the constraint tolerance. The count moved.
int32_t modoptim_snapheld(OptState* o);
// An orthonormal basis of the directions that the m independent rows of n
// (row after row in `rows`) leave free: n - m vectors of n, one after the
// other in Z. It comes from a Householder factorisation of the rows that
// pivots on the largest coefficient left in each row, so that each
// reflection touches only the parameters its row holds and a parameter no
// row names keeps its own unit vector. The count of vectors, or -1 when the
// rows are dependent (to 1e-12 of the first row's size).
int32_t modoptim_nullspace(const std::vector<double>& rows, int32_t m, int32_t n, std::vector<double>& Z);

// Label callbacks of the trace prints of the working-set rows: row i is
// auxLabels[n + i], column j parmLabels[j].
struct MatPrintSpec;
void modoptim_rowlabel(const MatPrintSpec* spec, int32_t i, int32_t width);
void modoptim_collabel(const MatPrintSpec* spec, int32_t j, int32_t cellWidth);

// ---- convergence and the cross-products report
int32_t modoptim_convmeasure(OptState* o);
int32_t modoptim_xpxrpt(OptState* o, int32_t printFlag);

// ---- quasi-Newton
int32_t modoptim_qnupdate(OptState* o);
int32_t restartbound(OptQnState* qn, OptState* o, int32_t flag);

// ---- iteration history
void modoptim_iterinfodef(OptState* o, OptFn addColumns);
int32_t modoptim_iterinforow(OptState* o);
char* modoptim_numlabel(double value, const char* name, char* record);
