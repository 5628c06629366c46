// The optimiser's step methods (FIT's METHOD=): one row per kind, which
// the iterations, the history and the notes read.
#pragma once
#include <cstdint>

enum class OptMethod : char {
  Gauss,      // the Gauss step with a line search
  Marquardt,  // Marquardt's damped step (the last kind: the table's count)
};

struct OptMethodDef {
  OptMethod kind;
  // The METHOD= word (FIT reads its first letter); the minimisation
  // summary prints it with only its first letter in capitals.
  const char* word;
  char letter;       // that first letter, as the options keep it
  // The step is damped by lambda (stepctl) rather than cut by a line
  // search: the history shows lambda, not the step size; a bound is
  // released while lambda is below 1, not while the step exceeds 0.001;
  // a quasi-Newton matrix restarts when a free parameter is left out of
  // the step; the notes of a failed step give lambda.
  bool damped;
  // The kind a failed step turns to when no bound was hit (with a note),
  // or its own kind when it has nothing to turn to.
  OptMethod afterFailedStep;
};

// The row of a kind.
const OptMethodDef& modoptim_methoddef(OptMethod kind);
// The kind the options' letter names: the row whose letter it is, the
// Gauss step for any other (and for none).
OptMethod modoptim_methodof(char letter);
