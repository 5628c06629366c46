// Full-information maximum likelihood: the square system of the equations
// and their endogenous variables (built by the FIT set-up), and the
// per-observation arithmetic of the likelihood, its gradient and the three
// Hessian forms (cross-products of the observations' scores, the GLS form
// and finite differences of the gradient).
//
// With residuals r_t(y_t, theta) of q equations in q endogenous variables,
// J_t = d r_t / d y_t' and S = sum_t w_t r_t r_t' / N, the objective is the
// negative concentrated log likelihood
//   f = N/2 log det S - sum_t log|det J_t| + N q (log(2 pi) + 1) / 2.
// Identities computed by program statements enter J_t through the chain
// rule, which is the likelihood of the whole system with them substituted.
#pragma once
#include <cstdint>
#include <vector>

#include "host/program.h"

struct RunContext;
struct FitProblem;

// The system built by the set-up: one endogenous variable per equation.
// The first q rows and columns are the estimated equations and their
// variables; the identities (equations of the program the FIT does not
// estimate) and their variables follow, with identUsed[i] set for the
// identities an estimated equation depends on.
struct FimlSystem {
  int32_t q = 0;
  SymbolList cols{};             // the endogenous variables, then the identities'
  std::vector<uint8_t> identUsed;
  SparsePattern jac{};           // d(residual of equation)/d(variable), rows and columns as cols
  SparsePattern jac2{};          // d(jac cell)/d(parameter)
  SecondDerivTable table{};
  std::vector<int32_t> cellRow, cellCol;           // per jac cell
  std::vector<int32_t> d2Row, d2Col, d2Parm;        // per second-derivative entry
  std::vector<SymbolRecord*> d2Sym;
  std::vector<SymbolRecord*> d2ParmSym;            // the parameter of each d2Parm index
  // Variance equations: per equation the value cell of its H. equation
  // (null: none), and the derivatives of the H. equations in the
  // parameters, one cell per entry with its equation and parameter.
  std::vector<double*> hValue;
  SparsePattern hPat{};
  std::vector<int32_t> hCellEq;
  std::vector<SymbolRecord*> hCellParm;
  bool hasVar = false;
};

// Builds run->fit->fiml for the main problem; messages and the stop flag
// on failure. Runs before the program's code is generated.
void zeltset_fimlsetup(RunContext* run);
void zeltset_fimlrelease(RunContext* run);

// The Hessian forms of FIML's iterations and covariance, by the letter of
// HESSIAN= (StmtOptions::hessian): the cross-products of the observations'
// scores, the GLS form, or the Hessian itself (finite differences of the
// gradient).
enum FimlForm : char { kFimlCross = 'c', kFimlGls = 'g', kFimlHessian = 'h' };

// The kinds of a FIML pass (FimlCalc::begin): the objective and gradient
// (also the GLS averages), the outer products of the scores, the GLS
// cross-products, and with variance equations the form of the mean part,
// the variance part and their cross term.
enum FimlPassKind : char {
  kFimlObjective = 'o',
  kFimlScoresPass = 'c',
  kFimlGlsPass = 'g',
  kFimlVarPass = 'P',
};

// The Hessian form of the iterations and the covariance form that the FIT
// options ask for, with their defaults: iterations by the GLS form and the
// covariance by cross-products unless a form is named.
struct FimlForms {
  FimlForm iter;
  FimlForm cov;
};
FimlForms fiml_forms(char hessian, bool covCross, bool covGls, bool covFda, bool varEqs);

// The per-observation arithmetic over one pass.
class FimlCalc {
 public:
  // np parameters, q equations; eqParms[e]: the parameters of equation e.
  void init(int32_t q, int32_t np, const std::vector<std::vector<int32_t>>& eqParms);

  // Pass kinds (FimlPassKind): kFimlObjective objective and gradient (also
  // the GLS averages and the score cross-products), kFimlScoresPass outer
  // products of the observations' scores at the S of the last objective
  // pass, kFimlGlsPass the GLS cross-products.
  void begin(char kind);
  // One observation: residuals r (q), derivatives dr (q x np, row-major),
  // Jacobian values jv (one per cell of the system's pattern) and their
  // parameter derivatives d2v; false when it cannot be used (a missing,
  // too large or singular Jacobian).
  bool observe(const FimlSystem& sys, const double* r, const double* dr, const double* jv, const double* d2v,
               double w);
  // With variance equations (hasH[e]: equation e has one; the variance of
  // any other equation is concentrated out as its mean square) the
  // likelihood is that of independent equations with per-observation
  // variances: sum over t and e of (log 2 pi + log v - log w + w r^2 / v) / 2
  // less sum log|det J_t|. Pass kinds kFimlObjective, kFimlScoresPass
  // (outer products of the scores) and kFimlVarPass (the mean part
  // r-derivatives over the variance, the variance part and their symmetric
  // cross term).
  void initVariance(const std::vector<uint8_t>& hasH);
  // One observation with variance equations: h (q variances, ignored where
  // an equation has none) and dh (q x np, row-major) their derivatives.
  bool observeVar(const FimlSystem& sys, const double* r, const double* dr, const double* jv, const double* d2v,
                  const double* h, const double* dh, double w);
  // After an objective pass of n observations: objective, gradient; false
  // when S is singular or no observation was used.
  bool finishObjective(int32_t n);
  // log|det J| of one observation and its gradient in the parameters (np
  // values); false when the Jacobian or a derivative of it cannot be used
  // (a singular one is counted in `singular`).
  bool logJacobian(const FimlSystem& sys, const double* jv, const double* d2v, double* logDet,
                   std::vector<double>& grad);

  double objective = 0;
  std::vector<double> grad;      // np
  std::vector<double> hess;      // np x np, after a scores or GLS pass
  std::vector<double> sInv;      // q x q, the inverse of the ML S
  double sumLogJac = 0;
  int32_t singular = 0;          // observations with a singular Jacobian in the last pass

 private:
  int32_t q_ = 0, np_ = 0;
  char kind_ = kFimlObjective;
  int32_t nObj_ = 0;
  std::vector<std::vector<int32_t>> eqParms_;
  std::vector<uint8_t> has_;     // q x np: equation e depends on parameter i
  std::vector<double> rr_;       // q x q: sum w r r'
  std::vector<double> C_;        // np x q x q: sum w dr_i r'
  std::vector<double> Cs_;       // C_ of the last objective pass
  std::vector<double> gJ_;       // np: sum tr(J^-1 dJ_i)
  std::vector<double> A_;        // np x q x q: sum dJ_i J^-1
  std::vector<double> Abar_;     // A_ / N of the last objective pass
  std::vector<double> Jm_, Ji_, lu_, score_, z_, inv_, u_, sz_;
  std::vector<int32_t> piv_;
  // The Jacobian cells of the last objective pass's observations, in the
  // order it met them, and whether each could be used: a GLS pass (which
  // needs no J^-1) meeting the same cells takes the answer instead of
  // factoring J again. Kept up to kKeptCells values.
  static constexpr size_t kKeptCells = (size_t)1 << 18;
  std::vector<double> keptJv_;
  std::vector<uint8_t> keptOk_;
  const FimlSystem* keptSys_ = nullptr;
  size_t seen_ = 0;   // observations the current pass gave to observe
  bool keptUsable(const FimlSystem& sys, const double* jv, bool* ok);
  void keep(const FimlSystem& sys, const double* jv, bool ok);
  // Variance equations.
  bool var_ = false;
  std::vector<uint8_t> hasH_;
  double objH_ = 0, sumLogW_ = 0;
  std::vector<double> gradH_, sConc_, gl_;
  bool logJacGrad(const FimlSystem& sys, const double* d2v, std::vector<double>& out);
  bool factor(const double* jv, const FimlSystem& sys, double* logAbsDet);
};

// The estimated equations' Jacobian through the identities: with the
// system's Jacobian [A B; C D] (A the q estimated equations by their
// variables, D the identities by theirs), J = A - B D^-1 C, and for every
// parameter dJ = dA - dB X - B D^-1 (dC - dD X) with X = D^-1 C. The view
// is the dense q x q pattern with a derivative entry per cell for every
// parameter that any system cell depends on.
class FimlReduce {
 public:
  // sys: the set-up's system; d2Parm: the parameter (0 .. np-1, -1 none)
  // of each of its second-derivative entries.
  void init(const FimlSystem& sys, const std::vector<int32_t>& d2Parm, int32_t np);
  bool on() const { return m_ > 0; }
  // Cell values of the system (jv, d2v in its own order) to the view's;
  // false when D is singular or a value is not finite.
  bool reduce(const double* jv, const double* d2v, std::vector<double>& jOut, std::vector<double>& d2Out);
  FimlSystem view;

 private:
  int32_t q_ = 0, m_ = 0, np_ = 0;
  std::vector<int32_t> pos_;      // per system row or column: its place in A/B or C/D (-1 unused)
  std::vector<uint8_t> inId_;     // per system row or column: an identity's
  std::vector<int32_t> cellRow_, cellCol_, d2Row_, d2Col_, d2Parm_;
  std::vector<int32_t> parmSlot_; // per parameter: its block of the view's entries (-1 none)
  std::vector<double> A_, B_, C_, D_, X_, dA_, dB_, dC_, dD_, Y_;
};

// Central role of the finite-difference Hessian: the step of a parameter
// with value x (1.110223024625157e-9 times x, or that constant at 0).
double fiml_fdstep(double x);
