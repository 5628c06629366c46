#pragma once

struct RunContext;

// The residual data set of the empirical error distributions. A FIT whose
// error model has an empirical distribution (code 4) and no OUT= of its own
// writes its residual rows (one column per equation, as OUT= residual rows
// are written) to WORK.RESIDUALS_FOR_EMPIRICAL_DIST, opened here into the
// OUT= holder, and names that data set in the residual holder so that a
// later SOLVE of the step draws from those residuals. With the user's OUT=
// the data set is not made: a note says that a SOLVE then needs
// RESIDDATA=. True when the data set was opened; false otherwise (the stop
// flag set when the open failed).
bool zeltest_fitresidset(RunContext* run);
