// The state of the goodness of fit by equation (the GOF option of FIT)
// and its set-up; the statistics pass and the table that read it are
// report/goodness_of_fit.h.
#pragma once
#include <cstdint>

#include "host/program.h"

struct RunContext;

// The sums of one equation over a statistics pass.
struct GofRecord {
  double logJacSum;   // sum of log|x|, x the equation's derivative by its own variable
  double sumLogW;     // sum of log w over the observations the equation counted
  int32_t nJac;       // observations whose derivative entered logJacSum
  int32_t nZero;      // of those, observations where the derivative was 0
};

// Built by the FIT set-up when GOF is asked for; lives in the FitState
// pool (the pattern, when the state made its own, in host storage).
struct GofState {
  int32_t neq;
  SymbolRecord** eqSyms;   // the equations of the main problem, in order
  SymbolRecord** diag;     // d(equation e)/d(its own variable), null: none
  SymbolRecord** vars;     // the own variable of each equation
  GofRecord* recs;
  // The values of the current observation, 2 neq: the actual values of the
  // equations, then their predicted values (the residual where the
  // equation predicts nothing); missing where the equation has no usable
  // derivative at the observation.
  double* obsValues;
  SparsePattern pattern;   // the derivatives when FIML's system does not hold them
  int32_t ownPattern;
};

// The FIT set-up's share: finds each equation's own endogenous variable
// and asks for the derivatives, before the program's code is generated.
// A system that is not one variable per equation turns GOF off with a
// warning that says so.
void zeltset_gofsetup(RunContext* run);
void zeltset_gofrelease(RunContext* run);
