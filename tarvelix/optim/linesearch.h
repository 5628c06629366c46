// One-dimensional search of a step length along a fixed direction.
//
// zlnsrch tries points x = x0 - t*d for step lengths t chosen by the method
// letter of the control record ('H' halving, 'C' cubic, 'Q' quadratic
// backtracking, 'G' golden section on [0, 3]; any other letter halves) and
// evaluates each through the record's objective callback, which reads the
// trial point from x. The caller passes the direction of increase (for the
// optimiser the Gauss step H^-1 g).
//
// The caller owns and fills the record; the search allocates nothing, keeps
// no state beyond the record, prints nothing and restores nothing on
// failure: x holds the last point evaluated. Returns 1 on success, 0 when
// it gives up. 'G' succeeds only when some trial improved on f0, and then
// leaves the best trial (not the last) in x, f and stepTaken.
#pragma once
#include <cstdint>
#include "tarvelix/frame/machine.h"

struct LineSearchCtl {
  double step;        // trial step; on success the suggested next initial step
  double stepTaken;   // step of the accepted trial
  double f0;          // objective at the base point (input)
  double f;           // objective at the last trial (after a 'G' success: the best)
  double* grad;       // gradient at the trial point ('C' and 'Q')
  void* ctx;          // handed to both callbacks
  double (*objective)(void* ctx);
  void (*monitor)(void* ctx);  // may be null
  int32_t limit;      // further trials allowed after the first of a phase
  int32_t count;      // further trials made in the last phase
  char method;
};

inline constexpr double kLsHuge = kSqrtMaxDoubleRoundedUp;

int32_t zlnsrch(const double* d, double* x, const double* x0, int32_t n, LineSearchCtl* ctl);
