/*
 * Keeps the solution methods in one constant table and answers each look-up from it by index, the
 * code minus 1. solvemethod_find is the checked look-up; solvemethod_def and solvemethod_of go
 * through it and fall back to the first row, NEWTON, so they can return a reference.
 */
#include "tarvelix/frame/solvemethod.h"

#include "host/optsolver.h"
#include "tarvelix/frame/options.h"

namespace {

constexpr const char* kSolverExtension = "the bounded solution methods run in the solver extension";

// In code order: row i holds code i + 1.
constexpr SolveMethodDef kSolveMethods[] = {
    {SolveMethod::Newton, "NEWTON", "NEWTON", "NEWTON  ", SolveBuild::NewtonSystem, true, false, 0, nullptr},
    {SolveMethod::Seidel, "SEIDEL", "SEIDEL", "SEIDEL  ", SolveBuild::EquationOrder, false, false, 0, nullptr},
    {SolveMethod::Jacobi, "JACOBI", "JACOBI", "JACOBI  ", SolveBuild::EquationOrder, false, false, 0, nullptr},
    {SolveMethod::OnePass, "ONEPASS", "SINGLE", "ONEPASS ", SolveBuild::EquationOrder, false, true, 0, nullptr},
    {SolveMethod::Interior, "OPTIMIZE", "INTERIORPT", "INTERIOR", SolveBuild::NewtonSystem, true, false,
     kOrAlgInterior, kSolverExtension},
    {SolveMethod::ActiveSet, "ACTIVESET", "ACTIVESET", "ACTIVE  ", SolveBuild::NewtonSystem, true, false,
     kOrAlgActiveSet, kSolverExtension},
};
constexpr int32_t kCount = (int32_t)(sizeof kSolveMethods / sizeof kSolveMethods[0]);

// Evaluated by the static_assert below, so a row put in out of order stops the build instead of
// making solvemethod_find return another method.
constexpr bool inCodeOrder() {
  for (int32_t i = 0; i < kCount; ++i)
    if ((int32_t)kSolveMethods[i].id != i + 1) return false;
  return true;
}
static_assert(inCodeOrder(), "the rows are in code order, row i holding code i + 1");

}  // namespace

int32_t solvemethod_count() { return kCount; }

// Does not check its index: i must be 0 to solvemethod_count() - 1.
const SolveMethodDef& solvemethod_row(int32_t i) { return kSolveMethods[i]; }

const SolveMethodDef* solvemethod_find(int32_t code) {
  // Code 6 gives row 5, ACTIVESET; 0 and 7 give null.
  return code >= 1 && code <= kCount ? &kSolveMethods[code - 1] : nullptr;
}

const SolveMethodDef& solvemethod_def(SolveMethod m) {
  const SolveMethodDef* d = solvemethod_find((int32_t)m);
  return d ? *d : kSolveMethods[0];
}

const SolveMethodDef& solvemethod_of(const SolveOptions* o) {
  const SolveMethodDef* d = o ? solvemethod_find(o->solveMethod) : nullptr;
  return d ? *d : kSolveMethods[0];
}
