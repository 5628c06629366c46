// The likelihood of the t error model: the errors of the g equations of
// an observation are multivariate t with nu degrees of freedom, the scale
// of equation a being its variance equation's value h_a (over the
// observation weight w) and their correlation R the sample correlation of
// the normalised residuals e_a = r_a sqrt(w / h_a). The objective is the
// negative log likelihood
//   sum_t [ g/2 log(pi nu) - lgamma((nu + g)/2) + lgamma(nu/2)
//           + 1/2 log det R + 1/2 sum_a log(h_ta / w_t)
//           + (nu + g)/2 log(1 + e_t' R^-1 e_t / nu) - log|det J_t| ]
// with J_t the Jacobian of the residuals in the endogenous variables. Its
// gradient takes the change of R with the parameters into account.
//
// Two passes make one evaluation: the start pass accumulates the
// cross-products of the normalised residuals (and of their derivatives
// with them); the main pass, after finishStart, the objective and the
// gradient.
#pragma once
#include <cstdint>
#include <vector>

class TLikeCalc {
 public:
  // g equations, np parameters; dfIndex: the position of the degrees of
  // freedom among the parameters, or -1 when they are held fixed.
  void init(int32_t g, int32_t np, int32_t dfIndex);

  void beginStart();
  // One observation: residuals r (g), their derivatives dr (g x np,
  // row-major), variances h (g) and their derivatives dh (g x np), weight
  // w. False when the observation cannot be used: a residual or variance
  // that is missing or beyond the cube root of the largest double, or a
  // variance below its reciprocal (never logged or divided by).
  bool observeStart(const double* r, const double* dr, const double* h, const double* dh, double w);
  // R and its inverse from the start pass; false when no observation was
  // used or R is singular.
  bool finishStart();

  void beginMain(double nu);
  // The same observation again with log|det J_t| and its gradient in the
  // parameters (np); false when 1 + q/nu is not positive.
  bool observeMain(const double* r, const double* dr, const double* h, const double* dh, double w,
                   double logDetJ, const double* gradLogDetJ);
  // Objective and gradient after the main pass; false when they cannot be
  // formed (no observation, nu not positive).
  bool finishMain();

  double objective = 0;
  std::vector<double> grad;   // np
  double logDetR = 0;
  std::vector<double> R;      // g x g

 private:
  int32_t g_ = 0, np_ = 0, df_ = -1;
  double nu_ = 0;
  int32_t nStart_ = 0, nMain_ = 0;
  std::vector<double> S_, C_, Rinv_, sd_, V_, e_, de_, v_;
  double sumLogA_ = 0, sumQA_ = 0, direct_ = 0;
  bool normalised(const double* r, const double* dr, const double* h, const double* dh, double w);
};
