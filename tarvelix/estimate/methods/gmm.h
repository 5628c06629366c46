// The generalized method of moments: what the GMM family keeps of its own
// while a BY group runs (the moments' layout, their covariance V and its
// inverse, the kernel accumulation), and the weight and covariance
// arithmetic. The passes are the instrumental methods' (instrumental.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tarvelix/estimate/methods/engine.h"
#include "tarvelix/estimate/methods/gmm_hac.h"

namespace fitmethod {

// GMM: the moments (equation, instrument position among z), the moment
// covariance V that weights them (by its inverse Vinv), and its
// accumulation in a moment pass.
struct GmmState : FamilyStateOf<GmmState> {
  // The weight is bound: the passes form the GMM objective. Off for the
  // START= grid, which runs before the weight (bindMethod).
  bool gmm = false;
  // Moment j is equation e's residual times instrument i, (e, i) =
  // gmmLayout[j]: every instrument with one list for all equations, each
  // equation's own otherwise.
  std::vector<std::pair<int32_t, int32_t>> gmmLayout;
  bool drawCovOn = false;  // a pass that weights the moments by the draws' covariance
  std::vector<double> gmmV, gmmVinv;
  HacMoments hac;
  double bandwidth = 0;          // the kernel bandwidth of the last moment covariance
  bool bandwidthNoted = false;   // the note on a bandwidth above the cube root of n was given
  // A moment covariance of short rank (more moments than the data can
  // tell apart) is a warning once per method, and the test of the moment
  // conditions is not computed from its generalized inverse.
  bool gmmRankShort = false;
  int32_t gmmRankWarned = -1;

  // The row of moment j among the instrument sums (zr) and the rows of
  // their derivatives (zj), k instruments.
  size_t momentRow(size_t j, int32_t k) const {
    return (size_t)gmmLayout[j].first * k + (size_t)gmmLayout[j].second;
  }
};

// The run's GMM record.
GmmState& gmmState(MethodRun& E);

// True when the current method's GMM weight is bound (the run holds a GMM
// record with it on); makes no record.
inline bool gmmOn(const MethodRun& E) {
  const auto* G = static_cast<const GmmState*>(E.states.find(kGmm.makeState));
  return G && G->gmm;
}

// Binds the current method's GMM weight: on for a method of the GMM
// family (its weight read from VDATA= or formed from the first stage's
// residuals), off for any other (a record left by an earlier method is
// kept, with its flag off). False when the weight cannot be formed.
bool gmmBindWeight(MethodRun& E, bool on);

// The moments' layout: the moment sums are zr, their derivatives the rows
// of zj; the objective is g' V^-1 g.
void gmmSetLayout(MethodRun& E);

void finishGmm(MethodRun& E, bool full);

// V scaled by the VARDEF= divisors: element (i, j) times N / sqrt(d_i d_j),
// d the divisor of the moment's equation.
void vardefScale(MethodRun& E, std::vector<double>& V);

// The moments' cross-products weighted by the covariance of their
// equations' residuals across the draws at this observation.
void drawMoments(MethodRun& E);

// The moments' labels "equation,instrument".
std::vector<std::string> gmmLabels(MethodRun& E);

// The VDATA= matrix in the order of the moments: each moment takes the
// row of the matrix that carries its label, so the matrix keeps its own
// order whatever the instrument lists; a moment it does not hold gets 0.
bool vdataCov(MethodRun& E, std::vector<double>* V);

// The moment covariance at the current parameter cells (or, for the
// first weight of a method, from VDATA=) and its inverse; false (with the
// stop flag) when it cannot be formed.
bool gmmWeight(MethodRun& E, bool fromVdata, int32_t iteration = 0);

// ITALL: the augmented GMM matrix before each inversion of the weight,
// order q + np + 1: the moment covariance, then one row per parameter
// with the moments' derivatives (the instrument columns), then the row
// of the moments (the instruments' cross-products with the residuals),
// from the last pass that formed them.
void augmentedTable(MethodRun& E, int32_t iteration, const std::vector<double>& zr, const std::vector<double>& zj);

bool momentCov(MethodRun& E, bool fromVdata, std::vector<double>* V);

// The factor A = C G' V1^-1 of the GMM covariances, from the covariance
// C of the iterations, the moment derivatives G of the last full pass and
// the weight V1 of the estimation.
std::vector<double> gmmFactor(MethodRun& E, const std::vector<double>& C);

// A V A' for a moment matrix V (q x q), into C.
void sandwich(MethodRun& E, const std::vector<double>& A, const std::vector<double>& V, std::vector<double>& C);

// The moments' covariance that the draws add, D = sum of w Sigma z z'
// with Sigma each observation's covariance of the residuals across the
// draws, at the current parameters; false when the draws cannot give it.
bool drawMomentCov(MethodRun& E, std::vector<double>* D);

// One observation of a moment pass: the kernel accumulation, and under
// the draws' covariance their moment cross-products.
void momentRowSums(MethodRun& E);

// A moment covariance of one instrument list for all equations from the
// working instrument basis to the data's (`toData`) or back.
void momentCovBasis(MethodRun& E, std::vector<double>& V, bool toData);

}  // namespace fitmethod
