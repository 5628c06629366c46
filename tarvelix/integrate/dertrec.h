// Differential equations: the record of a run's DERT. equations and the
// state of the stiff integrator that carries their states from one
// observation's time to the next. FIT and SOLVE build and integrate them
// through the operations of tarvelix/integrate/dert.h.
//
// The program assigns DERT.y for each state y; the host supplies, for every
// estimated parameter p that moves the states, the sensitivity cell @y/@p
// (filled here) and the derivative @DERT.y/@p computed from it, so the
// sensitivities s = dy/dp are integrated with the states
// (s' = df/dy s + df/dp). States and sensitivities are integrated as blocks
// of the same size that share one factored iteration matrix.
#pragma once
#include <cstdint>

#include "host/program.h"

struct RunContext;
struct HostPool;
struct LinSolver;
struct LineSearchCtl;

struct OdeState;
using OdeDerivFn = void (*)(OdeState* s, double t, const double* y, double* f);
using OdeJacFn = void (*)(OdeState* s, double t, const double* y, double* J);
using OdeCycleFn = void (*)(OdeState* s, double t);

// The integrator's state (tarvelix/integrate/odeint.h). The caller owns every
// array. The fields up to onCycle are the caller's settings and the
// counters; those after it are the integrator's own, kept between calls.
struct OdeState {
  int32_t status;       // 0 while all is well; 1 singular matrix or zero tolerance; 3 step at hMin;
                        // a callback sets any other value to stop at once
  double eps;           // error tolerance, relative to the weights
  int32_t startMode;    // 0 continue; 1 restart at order 1 keeping the weights; 2 a first start
                        // (weights from the state, floor yFloor)
  int32_t n;            // differential components integrated: blocks * (blockDim - algCount), or more
  int32_t blocks;       // block mode: blocks sharing one iteration matrix
  int32_t blockDim;     // block mode: components per block (differential, then algebraic)
  double t, tOut;
  double h, hMin, hMax, hNext; // step in use, its bounds, step of the next cycle (the caller sets the first)
  double yFloor;        // floor of the error weights and scale floor of the algebraic components
  double* work;         // odeint_worksize(n, blockDim) doubles
  int32_t* pivots;      // blockDim (n outside block mode)
  int32_t jacEvals, accepted, derivEvals, factorizations; // accepted: accepted cycles; derivEvals: counted by the callback
  int32_t rejected;     // error-test failures
  void* owner;
  OdeDerivFn derivative;
  OdeJacFn jacobian;    // blockDim x blockDim by rows: d f_r / d y_c of one block
  OdeCycleFn onCycle;   // after each cycle that ends with no pending failure, or null

  // The cyclic composite multistep integrator's own state.
  int32_t jacMode;      // 0 n x n Jacobian from the callback; 1 by difference quotients; 2 block mode
  int32_t algCount;     // block mode: algebraic components per block
  double* algResid;     // block mode: blocks x algCount residuals, replaced by their corrections
  double* algValue;     // block mode: blocks x algCount algebraic components
  double* blockWork;    // block mode: blockDim doubles
  int32_t newtonMax;    // corrector iterations per attempt; 0 becomes 3 at a first start
  int32_t corrFailures; // corrector failures
  int32_t acceptedSteps; // substeps of the accepted cycles
  int32_t lastCycle;    // 1 when the cycle was shortened to end on tOut
  int32_t historyMode;  // next cycle: 3 save the history and recompute the order constants, 2 constants only, 1 neither
  int32_t blockStride, errOffset;
  int32_t order, orderDown, orderUp, savedOrder, cycleOrder;
  int32_t stages;       // substeps per cycle: order / 5 + 3
  int32_t jacState;     // -1 just factored; 0 keep; 1 rebuild from the stored Jacobian; 2 re-evaluate it
  int32_t nextStage, stage;
  int32_t predBase, predIndex, constBase, constIndex;
  double tMark;         // time of the last start or trouble
  double tSave;         // time of the saved history
  double ratio;         // step ratio of the pending change
  double hSave;         // step of the saved history
  int32_t failCount;    // error-test failures of the current cycle
  double betaRef, newtonBound, hbRatio;
  double expUp, errBoundUp, expSame, errBound, expDown, errBoundDown;
  double stageBound, rate, errNorm;
  int32_t saveRows, selectHold, selectToggle, interpRows;
  int32_t jacFresh;     // caller's setting: 1 when the jacobian callback only reads what the last
                        // derivative evaluation computed, so every rebuild of the matrix takes it anew
  double gammaRef;      // corrector coefficient times the step at the last factorization
};

struct DertRecord {
  RunContext* run;
  int32_t nd;           // states (and derivative symbols)
  int32_t np;           // parameters of the sensitivities
  int32_t fullSize;     // nd * (np + 1)
  SymbolList dertSyms;  // the DERT. symbols
  SymbolList stateVars; // their states, in the same order
  SymbolList params;    // the parameters the sensitivities are taken by
  SymbolList algVars;   // variables the derivatives use that the program computes from the states
  SymbolList exogVars;  // data variables the derivatives read: linear between observations
  SymbolRecord* timeVar;
  double** stateValue;  // nd
  double** derivValue;  // nd: DERT. cells
  double** sensValue;   // nd * np: @y/@p cells, block-major (null: not moved)
  double** sensDeriv;   // nd * np: @DERT.y/@p cells (null: zero)
  double** actualValue; // nd: ACTUAL.y cells (null when the state has none)
  double** jacValue;    // nd * nd: d DERT.r / d y_c cells (null: zero)
  double* obsNow;       // nd: the data's values at the current observation
  int32_t nx;           // inputs (exogVars)
  double* exogStart;    // nx: the inputs at the interval's start
  double* exogEnd;      // nx: the inputs at its end (the current observation)
  SymbolRecord** initSym; // nd: INITIAL= value symbol of each state, or null
  int32_t* initSensCells;
  int32_t initSensCount;
  double* y;            // fullSize: the state and sensitivities adopted last
  double* yStart;
  double* yOut;
  double* yData;        // nd: observed values at the previous observation; SOLVE: then nd of the solver's iterate
  double* odeWeights;   // fullSize
  double* odeY;         // fullSize: the integrator's state, block k divided by blockScale[k]
  double* yEval;        // fullSize: the state of the last evaluation
  double* f;            // fullSize: the derivatives of the last evaluation
  double* blockScale;   // np + 1: scale of each block, 1 until rescaled
  double* work;
  int32_t* pivots;
  double errTol, absErr, stateBound, hMinDefault;
  double newtonTol;     // convergence bound of a start-value solve
  int32_t newtonMaxIter, maxSubIter;
  double tInit, tStart, tEnd, firstSpan;
  int32_t dynamic;      // 1: each interval continues from the integrated state
  int32_t restart;      // 1: the next call starts a new series
  int32_t failed;       // 1: an interval of the series failed
  int32_t lastStatus;
  int32_t execStatus;   // status of the program's run at the observation
  int32_t sensOn;       // sensitivities requested for the pass: enables the block rescaling
  int32_t cyclic;       // 1: derivative symbols use each other; cleared after the first check
  int32_t intgPrint;    // 1: an "IterIntg" table per integration (INTGPRINT)
  int32_t intgDetails;  // 1: the tables show the sensitivities too (DETAILS)
  void* outTable;       // the table of the current integration, or null
  OdeState ode;

  // ------------------------------------------------------ SOLVE and Jacobian
  // Added for SOLVE of differential equations (tarvelix/solve/dert_solve.cpp)
  // and the Jacobian callback.
  double* jacLast;      // nd * nd: the Jacobian of the last usable call (zero at first)
  double* fStart;       // nb: the derivatives at the series start, then -LHS. of the implicit equations
  int32_t solveMode;    // 1: built by the SOLVE setup
  int32_t allDifferential; // SOLVE: every solve variable is a state
  double** stateActual; // nd: SOLVE: ACTUAL. cell of a state that is a solve variable, else null
  double hStart;        // SOLVE: the first step of the current interval's integrations (0: not yet taken)
  int32_t boundFailed;  // SOLVE: the last integration ended with a state beyond stateBound
  int32_t seriesFailed; // SOLVE: an observation of the series failed; the series is over
  int32_t startChecked; // SOLVE: the program was checked at the series start
  int32_t shocks;       // SOLVE: a replicate's errors join the states' equations: the solver moves the states

  // ------------------------------------------- the multistep integrator's arrays
  // Added when FIT and SOLVE moved onto the cyclic composite multistep
  // integrator (tarvelix/integrate/odeint.cpp, the full form).
  double* odeHist;      // 32 * fullSize: backward differences of the cycle's points
  double* odeYdot;      // 4 * fullSize: scaled derivatives of the cycle's points
  double* algValue;     // algebraic components, block by block (at least 1)
  double* algResid;     // the same count: their residuals
  double* blockWork;    // blockDim doubles

  // ------------------------------------- algebraic variables on implicit equations
  // FIT and SOLVE: a variable with an equation y = g (so an implicit one,
  // LHS.y = g - y, as well) that the derivatives read and whose equation
  // reads a state is integrated with the states as an algebraic component:
  // the integrator holds LHS.y at 0 (and, in a FIT, the derivative of LHS.y
  // by each parameter at 0 for its sensitivities). jacValue then has nb rows (the DERT.
  // symbols, then the LHS. equations) and nb columns (the states, then
  // these variables).
  int32_t na;           // algebraic variables held on their implicit equations
  int32_t nb;           // nd + na
  SymbolList algSolved; // those variables (also listed in algVars)
  SymbolList algLhs;    // their LHS. equations, in the same order
  double** algVarValue; // na: the variables' cells
  double** algLhsValue; // na: the equations' cells
  int32_t* algIsSolveVar; // na: 1 when the solver iterates the variable itself
  double* algY;         // na x (np + 1): the algebraic values consistent with y, then
                        // (FIT) their sensitivities, block by block like y
  double* algYStart;    // the same for yStart
  double** algSensValue; // FIT: na x np: @z/@p cells of the algebraic variables (null: not moved)
  double** algSensDeriv; // FIT: na x np: @LHS.z/@p cells, the total derivative of the implicit
                        // equation with the sensitivities in their cells (null: zero)
  double* algObserved;  // FIT: na: the data's values of the algebraic variables at the observation
  double** algActual;   // FIT: na: ACTUAL. cells of the algebraic variables (null: none)
  double** algPredCell; // FIT: na: their PRED. cells
  double** algResidCell; // FIT: na: their RESID. cells
  double* algKeep;      // na: program cells saved around an integration
  double* newtonStep;   // na: Newton step of the consistent solve
  double* yBase;        // na: base point of its line search
  double newtonObjective; // the consistent solve's objective at its last point
  SparsePattern algPattern; // d LHS. / d algebraic variable, for linSolver
  LinSolver* linSolver; // order na: the consistent solve's Newton matrix
  LineSearchCtl* lineSearch;
  // SOLVE: the point (states, then algebraic values) at tInit where fStart
  // was taken; a derivative evaluation there takes fStart instead of
  // running the program again.
  double* fStartAt;     // nb
  int32_t fStartValid;  // 1 while fStart and fStartAt belong to the current series
};

