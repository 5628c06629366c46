// The OUT= data set of a SOLVE: for each observation the pass writes, up to
// five rows (ACTUAL, PREDICT, RESIDUAL, UNWGTRES, ERROR, chosen by the
// OUTACTUAL, OUTPREDICT, OUTRESID, OUTUNWGTRESID and OUTERRORS options;
// OUTALL asks for all but UNWGTRES; without any of them, PREDICT). Each row carries the BY variables, the
// RANGE variable, the ID variables, _TYPE_, _MODE_, _LAG_ (a program with
// lags), _REP_ (with replications), _ERRORS_, the model variables, the
// CONTROL variables, the other variables read from DATA=, the OUTVARS
// variables and, with DETAILS, W (the mixing value of the drawn errors).
//
// Values of the model variables:
//   ACTUAL    the observation's DATA= value (missing when DATA= has none)
//   PREDICT   a solve variable's solution (missing when the observation
//             failed); any other model variable the value the solution
//             used
//   RESIDUAL  a solve variable's actual - solution, missing where either
//             is missing; missing for the other model variables
//   UNWGTRES  as RESIDUAL
//   ERROR     the error drawn for the variable's equation; missing without
//             a draw
//   VIOL      (bounded methods) the residual of the variable's equation at
//             the solution, missing when the observation failed
// _ERRORS_ is the number of program errors of the observation, -(count + 1)
// when its solution failed. Start-up rows (OUTLAGS) hold the values the
// first observation takes its lags from, with _LAG_ missing.
#pragma once
#include <cstdint>

struct RunContext;
struct SymbolRecord;

// The OUT= bindings of one SOLVE task (SolveState::out), from the solve
// pool. Slot k of `values` is the cell of model variable vars[k].
struct SolveOut {
  char type[8];            // _TYPE_
  char mode[8];            // _MODE_
  double lag;              // _LAG_
  double rep;              // _REP_
  double errors;           // _ERRORS_
  int32_t nVars;           // model variables (slots)
  int32_t errorNoteDone;   // the missing drawn errors were reported
  SymbolRecord** vars;     // [nVars]
  double* values;          // [nVars]
  int32_t* solveIndex;     // [nVars] the slot's solve variable, -1 none
  int32_t* dataOffset;     // [nVars] offset of the variable in a DATA= row, -1 none
  int32_t* equation;       // [nVars] the bound equation of the slot's variable (ERROR rows), -1 none
  int32_t rows;            // rows written
  // The bounded methods (OPTIMIZE, ACTIVESET): _OBJVAL_, the objective at
  // the observation's solution (OUTOBJVALS), and the VIOL rows
  // (OUTVIOLATIONS), each solve variable's equation residual left there.
  double objVal;
  int32_t bounded;         // the task solves by a bounded method
  // DETAILS: W, the square of the factor by which the t and normal-mixture
  // copulas scaled the observation's drawn errors (1 for other draws,
  // missing where nothing was drawn).
  double mixing;
  int32_t hasMixing;
};

// Defines OUT= for the SOLVE (the driver calls it once, OUT= being open,
// after the SOLVE setup and before the first pass). Nothing without an OUT=
// table or a solve record; a writer that cannot be opened sets the stop
// flag.
void modout_solvedefout(RunContext* run);
// Writes the rows of the current observation (the pass calls it after the
// observation, and after each start-up observation with OUTLAGS).
void modout_solveputobs(RunContext* run);
