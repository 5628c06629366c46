// The bounded methods of SOLVE (OPTIMIZE: the interior-point method, code
// 5; ACTIVESET: the active-set method, code 6). They do not iterate on the
// equations: every observation is handed to the host's math-programming
// solver (host/optsolver.h) as the problem
//
//   minimise  f(x) = sum_i phi(r_i(x)) * r_i(x) / w_i
//   subject to the BOUNDS on the solve variables x and the RESTRICT
//   equalities (c(x) = 0) and inequalities (c(x) >= 0),
//
// r_i being equation i's residual (with a replicate's drawn errors), w_i
// its weight (the error variance of the equation from SDATA=, else 1) and
// phi the identity or, with MINNORM=SIGMOID(c), tanh(c r). The solution is
// written back into the solve variables and evaluated once more, so OUT=,
// the VIOL rows (the residuals left) and _OBJVAL_ describe the point the
// solver returned.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tarvelix/solve/solve.h"

struct RunContext;

// Set-up: orsetup after the Newton structures exist (the restrictions and
// the second derivatives), orsolve after the error covariance was read
// (weights, Hessian structure, bounds, the solver and its problem). A
// failure sets the stop flag with its message.
void orsetup(RunContext* run);
void orsolve(RunContext* run);
// The NOTE of a SOLVE whose method does not solve within bounds while a
// BOUNDS pair or a restriction of the step names its solve variables:
// that the method does not use them, and which methods do. Once per SOLVE.
void orunusednote(RunContext* run);
// Solves the current observation (the solve variables hold the start point
// and its evaluation). Sets converged, iteration, solution, the violations
// and the objective; a failure is reported with the solver's reason.
// Returns true when the solver found a solution.
bool orresults(RunContext* run);
// modorsol_release, the end of the SOLVE task's solver: solve.h.
// The residuals the last solve left (one per equation), or null without a
// bridge; the objective value (missing without one or after a failure).
const double* modorsol_violations(RunContext* run);
double modorsol_objval(RunContext* run);

// The callbacks the solver calls (context: the run).
int32_t orobjective(void* run, const double* x, double* f, double* g);
int32_t orconstraints(void* run, const double* x, double* c, double* J);
int32_t orhessian(void* run, const double* x, double objFactor, const double* multipliers, double* H);

// ----------------------------------------------- helpers the tests reach
// Strict bounds: x < b gives the upper bound b - eps * max(|b|, 1), and
// a < x the lower bound a + eps * max(|a|, 1): always inside the feasible
// side whatever the signs. eps 0: the value itself.
double orstrictupper(double b, double eps);
double orstrictlower(double a, double eps);
// The scale of the sigmoid smoothing: 0 (or not a positive number) is 1.
double orsmoothscale(double scale);
// The smoothing phi and its first two derivatives (smoothing 0: the
// identity, 1: tanh(c x), 0 beyond |c x| > 308 for the derivatives).
double orphi(int32_t smoothing, double c, double x);
double orphi1(int32_t smoothing, double c, double x);
double orphi2(int32_t smoothing, double c, double x);
// Solver statuses that are solutions: 10, 12 and 102.
bool oraccepted(int32_t status);
// The Hessian structure (upper triangle by columns) of n variables from the
// equations' first-derivative pattern (the equation and the variable of
// each nonzero) and the second-derivative pairs of the restrictions (var1,
// var2, either order): colStart (n + 1) and rowIndex.
void orhessstructure(int32_t n, const std::vector<int32_t>& eqOfNz, const std::vector<int32_t>& varOfNz,
                     const std::vector<std::pair<int32_t, int32_t>>& restrPairs, std::vector<int32_t>& colStart,
                     std::vector<int32_t>& rowIndex);

// ---------------------------------------------------- the solver's log
// The solver's log reaches the procedure log through a handler (built when
// ITPRINT, ITDETAILS, DETAILS or the detailed debug listing asks for it).
struct OrLogHandler;
OrLogHandler* proclogcreate();
// Where a line of the given kind goes: 1 the directive stream (a kind-1
// line that begins, after blanks, with an output directive "%[+-][digits]
// letter" of "ahkmtwz"), 0 the log stream; `out` is the text written (the
// directive line from its "%", other kinds > 1 without their prefix up to
// the first ": ").
int32_t proclogroute(int32_t kind, const std::string& text, std::string& out);
// A message text placed after the directive "%-3z": at most 1024 units
// with every "%" doubled, cut so that the doubled text stays within 1024.
std::string proclogescape(const std::string& text);
