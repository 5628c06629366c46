// The least-squares family: what it keeps of its own while a BY group runs
// (the rows pass of the QR correction and the exactly summed
// cross-products of the final covariance), and the observation arithmetic
// of those passes. The least-squares sums themselves are the shared pass's
// (MethodRun::leastSquaresRow).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarvelix/estimate/methods/engine.h"
#include "tarvelix/linalg/rowqr.h"
#include "tarvelix/linalg/twofold.h"

namespace fitmethod {

struct LeastSquaresState : FamilyStateOf<LeastSquaresState> {
  // The rows pass: each observation's derivative rows and residuals,
  // weighted by sqrt(w) L' (S^-1 = L L', L in Lt), folded into rowQr.
  RowQr* rowQr = nullptr;
  std::vector<double> qrWork;
  // Under constraints: the basis of the directions they leave free, qrFree
  // rows of np, onto which each row is projected before it is folded in
  // (qrProj holds the projection); empty without constraints.
  std::vector<double> qrBasis;
  int32_t qrFree = 0;
  std::vector<double> qrProj;
  std::vector<double> qrResid;    // the residuals the row is folded with
  std::vector<double> qrResidLo;  // at zero: what the rounding of qrResid left out
  std::vector<twofold::Sum> qrG;  // at zero: (rows)' (residuals), summed exactly
  // The linearity trial of a rows pass. At zero (qrShift set) each
  // residual is carried to the parameters qrShift exactly, r(0) + J b in
  // double-double, and kept in qrLinear beside the size of its terms; the
  // pass at those parameters then (qrCheck) compares its own residuals with
  // the kept ones and clears qrLinearOk at the first that differs by more
  // than rounding or at a row the first pass did not have.
  const double* qrShift = nullptr;
  bool qrCheck = false;
  bool qrLinearOk = true;
  size_t qrPos = 0;
  std::vector<double> qrLinear;
  // The cross-products of a full least-squares pass once more, each sum of
  // products w s^ec J_e,a J_c,b held in double-double (exactHBad set at a
  // value too large to split): the matrix whose inverse's refinement
  // reaches the accuracy of the data, where the rounded H, inverted
  // exactly, would carry each entry's rounding times its condition.
  std::vector<twofold::Sum>* exactH = nullptr;
  bool exactHBad = false;
};

// The run's least-squares record.
LeastSquaresState& leastSquaresState(MethodRun& E);

// One observation of the rows pass.
void qrRow(MethodRun& E);

// One observation of the exactly summed cross-products (exactH).
void exactRow(MethodRun& E, LeastSquaresState& X);

}  // namespace fitmethod
