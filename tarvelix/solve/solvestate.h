// The solve part of a run (RunContext::solve). modsolvset_build fills it
// once per SOLVE task from a cleared record; the observation pass resets
// the per-pass fields; the per-observation solver, the statistics, the
// summaries and the OUT= rows read it. The frame reads the head (the
// observation and replicate numbers, the forecast flag, the equation
// lists) and the end of the task releases the solver and the
// differential-equation record.
//
// n is the number of solve variables, m the number of bound equations;
// the setup requires m == n (every solve variable has an equation of its
// own or the system is square), so arrays sized by either hold n entries.
// Every array comes from the solve pool (head.pool) unless said otherwise.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "host/pool.h"
#include "host/program.h"
#include "tarvelix/frame/mcdraws.h"
#include "tarvelix/frame/runctx.h"

struct LinSolver;
struct LineSearchCtl;
struct DertRecord;
struct RngStream;
struct WishartDraw;
struct SolveStats;   // the statistics sums of STATS and THEIL (stats.h)
struct SolveOut;     // the OUT= bindings of SOLVE (outrows.h)

struct SolveState {
  SolveHead head;            // what the frame reads (runctx.h); head.pool is the solve pool

  // ---------------------------------------------------------------- model
  SymbolList equations;      // the bound equation symbols (ERROR., EQ. or RESID.), binding order
  SymbolList equationVars;   // the variable of each bound equation, same order
  SymbolList solveVars;      // the solve variables
  SymbolList varianceSyms;   // the H.<variable> symbols found for the equations
  SymbolList dataVars;       // program variables read from DATA=
  int32_t n;                 // solve variables
  int32_t m;                 // bound equations
  int32_t* varIndex;         // [n] position in the program-variable list
  double** varValue;         // [n] storage of each solve variable
  double** eqValue;          // [n] storage of equation i's symbol (the constant 0 for a state equation)
  double** predValue;        // [n] storage of PRED.<variable>, or null
  double** residValue;       // [n] storage of RESID.<variable>, or null
  double** varianceValue;    // [m] storage of H.<variable>, or of the constant 1
  int32_t* varEquation;      // [n] index of solve variable i's equation in equationVars; -1 none
  int32_t* equationVar;      // [m] index of equation j's solve variable; -1 none
  int32_t* eqOrder;          // equation order of the dependency analysis, or null (identity)
  SparsePattern pattern;     // derivative pattern of the equations (Newton, and the flagged
                             // equations of JACOBI/SEIDEL/one pass)
  int32_t unmatchedCount;    // solve variables without an own assignment-form equation
  int32_t oneEquationMethod; // 1 for the one-pass method
  int32_t allDifferential;   // every solve variable is a differential state variable
  char** varNames;           // [n]
  char** eqVarNames;         // [m + 1]
  char** eqNames;            // [m + 1]
  int32_t maxNameLen, maxLabelLen;

  // The data value of each solve variable at the current observation: the
  // program keeps the iterate in the variable's own storage (and ACTUAL.y
  // follows it), so the pass records what DATA= holds before the solve
  // overwrites it. Missing when the variable is not read from DATA= or the
  // row has no value. FORECAST, static lags, the start vector, the
  // statistics and the OUT= ACTUAL rows read these.
  double* dataValue;         // [n]
  int32_t* dataVar;          // [n] 1 when solve variable i is read from DATA=
  int32_t actualCount;       // solve variables with a data value
  int32_t* actualVar;        // [actualCount] their indexes
  double** actualValue;      // [n] pointers into dataValue (actualVar order)

  // ---------------------------------------------------------------- solver
  double* residual;          // [n] r
  double* solution;          // [n] x; the start of the next observation when this one converged
  double* work3;             // [n] trial vector of the line search
  double* direction;         // [n] Newton direction d
  double* startCopy;         // [n] base point x0 of the line search
  double* savedResidual;     // [n] residuals before drawn errors (replicates only)
  double* eqScratch;         // [m] transformed errors without a draw slot
  int32_t* removedRows;      // [n] FORECAST: rows taken out of the Newton system (-1)
  int32_t* removedCols;      // [n] columns likewise
  LinSolver* linSolver;      // Newton path
  LineSearchCtl* lineSearch; // Newton path; zero-filled (halving search)
  DertRecord* dert;          // differential equations, or null
  void* orBridge;            // bounded methods (OPTIMIZE, ACTIVESET): their bridge to the solver (orsolve.cpp), or null

  // ---------------------------------------------------------------- pass
  // Reset by the pass protocol; kept up to date by the per-observation solver.
  int32_t dynamicMode;       // the pass solves dynamically
  int32_t forecastMode;      // FORECAST (_MODE_)
  int32_t passNumber;        // pass within one replicate (NAHEAD= passes)
  int32_t replicate;         // _REP_
  int32_t totalIterations, maxIterations;
  double maxCriterion;
  int32_t obsProcessed, failures, obsUsed;  // observations of the pass: solved or tried, failed, used by the statistics
  int32_t obsEnded;          // of those processed, observations the program ended (DELETE, STOP, ABORT): not solved
  int32_t obsNumber;         // _OBS_
  int32_t converged;         // the last solve converged
  int32_t solveFailed;       // a Newton solve failed
  int32_t execMode;          // mode word of the program executions
  int32_t iteration;         // of the current observation
  double criterion;          // convergence measure: -1 undefined
  int32_t missingResiduals, worstEquation;
  int32_t execStatus;        // result of the last program execution (3: the differential step failed)
  int32_t execStatusBlock;   // the status block handed to the host
  int32_t failureCode, failureCount, failuresCounted;
  int32_t noteBudget;        // failure notes still allowed in this BY group
  int32_t nested, finalPass, printVectors, checkCount;
  double largestStep;        // line search: the largest step that evaluated cleanly (-1 none)
  void* obsGroup;            // output group "SimObs" of the observation
  void* iterGroup;           // output group "SimIter" of the replicate

  // ---------------------------------------------------------------- run
  int32_t seed, initialSeed;
  int32_t interrupted;       // an interrupt ended the BY group's passes
  SolveStats* stats;         // STATS / THEIL sums, or null
  SolveOut* out;             // OUT= bindings, or null

  // ------------------------------------------- per-observation solver
  // Added by the per-observation solver. Reset with noteBudget for every BY
  // group (the driver clears it): failure reports the budget silenced; the
  // first of them still goes to the log as a warning.
  int32_t failuresSilenced;

  // ------------------------------------------------ SEIDEL in the host
  // Added for SEIDEL: set by the setup when the host took the update order
  // (qzDerivOrderSet returned 0), so that while _#seidel is nonzero each
  // equation statement assigns its solve variable and one program execution
  // is one sweep; 0: the solver sweeps itself, one execution per variable.
  int32_t hostSeidel;

  // ------------------------------------------------ Monte Carlo replicates
  // Added for the replicates (RANDOM=): the draws of the run (the data-set
  // state points at them while the task runs; the quasi-random point and
  // its index live there too), the quasi-random generator of the BY group,
  // the normal-variate stream, the Wishart draw and its factor buffer, the
  // error each equation received at the current observation (the OUT=
  // ERROR rows; missing when none), and the seed-partition table (rows x
  // cols entries, each the seed word of one chunk of replicates).
  McDraws draws;
  int32_t quasiCapacity;     // doubles held by draws.point
  int32_t quasiDim;          // coordinates of one replicate's point
  void* quasiGen;            // SobolState or FaureState of the BY group
  RngStream* twisterStream;  // normal variates of the 't' draws
  WishartDraw* wishart;
  double* wishartFactor;     // [k(k+1)/2], k the drawn error terms
  double* eqError;           // [m]
  // [m] or null (every error +1): -1 for the equation of a differential
  // state, whose residual is the state less its integrated value, so that
  // the error joins it with the opposite sign and the state moves by +e.
  const int8_t* errorSign;
  // [m] or null: for an equation bound to a solve variable but not in the
  // assignment form, the pattern cell (index into pattern.cells) of its
  // derivative by that variable, -1 for the others: the sign of that
  // derivative orients the equation's error (solveerr_sign).
  const int32_t* eqOrientCell;
  int32_t* partSeeds;        // [partRows x partCols]
  int32_t partRows, partCols;
  int32_t sdataByGroup;      // SDATA= is read for every BY group
  int32_t estByGroup;        // ESTDATA= likewise
  int32_t baseObs;           // observations solved by replicate 0's pass
  // The summary of the BY group: the Newton directions solved (counted
  // per pass like the iterations), and the numbers of the first and last
  // observation the base solution processed (-1 none).
  int32_t newtonSteps;
  int32_t firstObsNo, lastObsNo;
  // The simultaneous part of the system, from the block structure of the
  // set-up's dependency analysis: simultaneous[i] is 1 when solve variable
  // i shares a block with another variable (the two depend on each other
  // at the current observation), 0 when it is solved on its own, in block
  // order; simultaneousCount counts the ones (0 for a recursive model).
  uint8_t* simultaneous;     // [n], null when the analysis gave no blocks
  int32_t simultaneousCount;
  // Observations read before the base solution's first solved one, for
  // its lags (the first pass's start-up count).
  int32_t startupObs;
  RandomSource quasiMade;    // the kind of quasiGen: Sobol or Faure
  int32_t errorFailed;       // a drawn error of this observation could not be added

  // ------------------------------------------------------- error groups
  // Added for the error groups of replicates (errgroups.h). groups: one
  // ErrModelEntry per non-empty error-distribution group (run pool), built
  // by set-up step 24 when replicates are asked for and ERRORMODEL
  // statements or a copula exist; null and 0 otherwise. The error step of
  // the first evaluation of a replicate's observation replaces each drawn
  // uniform of a group member (draws.errors, through draws.eqToDraw) by
  // its error.
  struct ErrModelEntry* groups;
  int32_t groupCount;
  // The draws' correlation factor and standard deviations widened by the
  // independent terms of the error groups' equations that SDATA= does not
  // name (solveerr_binddraws; solve pool, made when first needed).
  double* drawFactor;
  double* drawSd;

  // Kept from the FIT side of the record (the frame and the end of the task
  // read them).
  SymbolList lagActual;
  int32_t counters[2];

  // ------------------------------------------------ Newton factor reuse
  // Added for the speed of replicates: the Jacobian values of the last
  // successful factorization (pattern.cells.count doubles, solve pool, made
  // at the first Newton step) and whether the linear solver still holds
  // their factors. A Jacobian equal to them bit for bit (a model linear in
  // the solve variables) is solved with those factors, not factored again.
  // Whatever else factors a matrix with linSolver must clear factorsHeld.
  double* factoredJacobian;
  int32_t factorsHeld;
  // The value cells of pattern.cells, in its order (NEWTON; made at the
  // set-up, moved with a chunk's copy to its cells; null where a cell has
  // none): each Newton step reads the Jacobian through them, one load an
  // entry, where reading each entry's symbol first costs a cache miss an
  // entry on a large model.
  double** jacobianCells;
  // jacobianCells[0] when those cells are one array in the pattern's order
  // (the derivative service hands a pattern's cells out so): each step
  // reads the Jacobian as that array. Null otherwise, and in a chunk's
  // copy, whose cells are its own.
  const double* jacobianValues;

  // ------------------------------------------------ chunks on threads
  // Set while a chunk of replicates runs on a thread of its own
  // (simthreads.h): the OUT= rows and the statistics of its observations
  // are kept there, to be written and added in replicate order later.
  struct SimChunk* chunkSink;
  int32_t chunksNoted;       // the note that the chunks run one after the other was given
};
static_assert(std::is_standard_layout_v<SolveState> && offsetof(SolveState, head) == 0);
