// The sign of det A of a factored solver of either kind (+1, -1, 0 when
// unknown or when the solver has no state), through its methods' detsign.
#pragma once

struct LinSolver;

double modlinsol_logdetsign(LinSolver* s);
