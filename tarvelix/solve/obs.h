// The per-observation solver of SOLVE: the routines behind
// modsolvobs_solve (solve.h) that the bounded methods' callbacks and the
// tests reach as well. Everything works on RunContext::solve; nothing here
// allocates per observation or iteration.
#pragma once
#include <cstdint>

struct RunContext;

// One evaluation of the program at the current values of the solve
// variables: residuals into `residual`, the values into `solution`, the
// convergence measure into `criterion` (-1 when a residual or a value is
// unusable), `missingResiduals`, `worstEquation` and `checkCount`. first is
// 1 only for the first evaluation of an observation.
void modsolvobs_iterate(RunContext* run, int32_t first);
// The objective of the Newton line search: evaluates the trial point that
// the search wrote into `work3` and returns its measure, or the largest
// double when the evaluation failed or left a residual unusable.
double modsolvobs_trial(RunContext* run);
// One Newton direction into `direction`: 0 success, 1 singular Jacobian,
// 99 unusable residuals or derivatives, or a failed factorization.
int32_t modsolvobs_newton(RunContext* run);
// The failure report of the current observation.
void modsolvobs_failrpt(RunContext* run);

// Constants of the solver that the tests and the reports share.
inline constexpr double kSolveStartDefault = 0.0001;        // a start value no rule supplies
inline constexpr double kSolveRelOffset = 1e-6;             // |r| / (|x| + offset)
inline constexpr double kSolveClampValue = 1000000.0;       // an overshooting fallback step
