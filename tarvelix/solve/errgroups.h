// The error groups of Monte Carlo replicates in SOLVE: which distribution
// gives each equation's error, with what scale, and the step of the
// per-observation solver that turns the drawn uniforms into errors.
//
// solveerr_groups (set-up step 24): one ErrModelEntry per ERRORMODEL
// statement that names at least one bound equation, plus one normal group
// of its own for each bound equation no statement names; its members are
// the statement's terms that are bound equations, in statement order, each
// with its distribution record (moderrd_setdist, relinked so that only the
// members' records remain). A failure sets the stop flag.
//
// solveerr_fillscales: each member's scale: for normal and t groups (and
// equations without a statement) the standard deviation of its row of the
// SDATA= covariance read (0 counts as 1); 1 without SDATA= and for every
// other distribution. The terms step refreshes it for every observation,
// so a covariance read per BY group is always the one in force.
//
// solveerr_variances (set-up step 27): the variance an equation's error is
// multiplied by (its square root): the storage of the member's scale
// parameter for normal and t records that have one, the constant 1 for the
// other distributions (their quantile is the error itself); the H.<var>
// storage bound by the setup stays for empirical members and for normal
// members without a parameter.
//
// solveerr_terms (step 4 of an evaluation): in the first evaluation of an
// observation of a replicate whose errors were drawn, each member's drawn
// uniform u (clamped into (0, 1)) becomes its error: probit(u) times the
// member's scale for members without a distribution or of code 25, else
// the record's quantile at u, times the scale for codes 0 and 1. The error
// replaces the drawn value (or goes into eqScratch when the equation has
// no draw slot: u is then 0.5). In the base solution (replicate 0) every evaluation adds
// each member's distribution mean (moderrd_mean) to its equation's
// residual, where the distribution has one.
#pragma once
#include <cstdint>

#include "tarvelix/montecarlo/errdist.h"

struct RunContext;
struct SolveState;

void solveerr_groups(RunContext* run);
void solveerr_fillscales(RunContext* run);
void solveerr_variances(RunContext* run);
void solveerr_terms(RunContext* run, int32_t firstEvaluation);

// The draws of the groups: uniforms (the normal CDF of the correlated
// standard normals), and, when no SDATA= covariance gave the draws their
// terms, one independent term of each equation's own. The set-up calls it
// after the groups, the binding of the draws for every BY group after its
// covariance read.
void solveerr_binddraws(RunContext* run);

// The sign with which a drawn error (or in the base solution its law's
// mean) joins the residual of equation e, so that the equation's variable
// moves by +e, as its ERROR row shows: -1 for a differential state's
// equation (the state less its integrated value) and for an equation not
// in the assignment form whose derivative by its own variable is positive
// at the current iterate (EQ.Y = Y - F), +1 otherwise (Y = F, whose
// residual is the prediction less the value, and EQ.Y = F - Y).
int32_t solveerr_sign(const SolveState* S, int32_t e);

// The error of one member from its drawn uniform: the clamping and the
// quantile (see solveerr_terms). `d` null means a normal member.
double solveerr_error(const ErrDist* d, double u, double scale);
