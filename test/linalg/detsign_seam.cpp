/*
 * Calls the kind's detsign only once impl exists; otherwise answers 0.
 */
#include "test/linalg/detsign_seam.h"

#include "tarvelix/linalg/linsolver.h"

double modlinsol_logdetsign(LinSolver* s) { return s && s->impl ? s->m.detsign(s) : 0.0; }
