// The SOLVE methods: one row per method with its names, what the set-up
// builds for it and what it needs. The option decoder, the SOLVE set-up,
// the observation loop, the per-observation solver and the reports ask the
// row, never a bare code; a new method is a row here plus the functions
// its row names (see docs/solve.md).
#pragma once
#include <cstdint>

struct SolveOptions;

// The method codes, as the SOLVE statement's method group gives them and
// as SolveOptions::solveMethod keeps them (0: none chosen yet, NEWTON).
enum class SolveMethod : uint8_t {
  Newton = 1,
  Seidel = 2,
  Jacobi = 3,
  OnePass = 4,
  Interior = 5,   // OPTIMIZE: bounded, interior point
  ActiveSet = 6,  // ACTIVESET: bounded, active set
};

// What the SOLVE set-up builds for a method before the first observation
// (tarvelix/solve/setup.cpp maps each to its function).
enum class SolveBuild : uint8_t {
  NewtonSystem,   // the Jacobian pattern of the system and a linear solver (newtonSetup)
  EquationOrder,  // the equations in dependency order, each solved for its own variable (iterativeSetup)
};

struct SolveMethodDef {
  SolveMethod id;
  const char* keyword;      // the statement's word, and the method's name in messages
  const char* summaryName;  // "Solution Method" of the Summary table
  const char* outText;      // _METHOD_ and OUT=: 8 characters, blank-padded
  SolveBuild build;         // what the set-up builds
  bool jacobian;            // the passes ask the program for the derivatives of the equations
  bool onePass;             // one execution per observation, no iterations (MAXITER= unused)
  int32_t boundedAlgorithm; // math-programming solver's algorithm (host/optsolver.h kOrAlg...); 0 none
  const char* oneThread;    // why its replicate chunks stay on one thread; null: they may use threads
};

// The rows, in code order.
int32_t solvemethod_count();
const SolveMethodDef& solvemethod_row(int32_t i);
// The row of a method.
const SolveMethodDef& solvemethod_def(SolveMethod m);
// The row of a code as SolveOptions keeps it; null for a code no row has
// (0 included).
const SolveMethodDef* solvemethod_find(int32_t code);
// The method a SOLVE runs: the row of o->solveMethod, NEWTON when there
// are no options or no method was chosen.
const SolveMethodDef& solvemethod_of(const SolveOptions* o);
