// The weighted cross-products of a system's stacked derivative rows,
// accumulated in blocks of observations by level-3 updates.
//
// A least-squares full pass needs H = sum_t w_t sum_{e,c} s^ec J_e,t' J_c,t
// (S^-1 = [s^ec] weighting the equations). Updating H row by row costs
// every pair of equations at every observation and streams all of H
// through the cache each time. Since S^-1 is fixed for the pass, the sum
// can be taken the other way round: C = sum_t w_t x_t x_t' over the
// stacked derivative values x_t (one slot per equation and derivative),
// gathered in blocks of rows and added by one rank-k update per block, and
// at the end of the pass H[a,b] += s^ec C[i,j] for every slot i (parameter
// a of equation e) and j (parameter b of equation c). The result is the
// same sum with another order of rounding: a difference of the order of
// the unit round-off relative to each element.
//
// Contract: begin() sizes the work areas for one pass (nothing else
// allocates); next() hands out the slot values of one observation to fill;
// fold() adds the remaining block and then the weighted sums into H (both
// triangles, each ordered pair of slots once). Not thread-safe; one pass at
// a time.
#pragma once
#include <cstdint>
#include <vector>

namespace fitmethod {

class StackedCross {
 public:
  // Rows gathered before each rank-k update.
  static constexpr int32_t kBlockRows = 128;

  // slotParm[i], slotEq[i]: the parameter index (0 .. np-1) and equation
  // (0 .. neq-1) of slot i.
  void begin(const std::vector<int32_t>& slotParm, const std::vector<int32_t>& slotEq, int32_t np, int32_t neq);
  int32_t slots() const { return d_; }
  // The slot values of the next observation, of weight w (> 0), to be
  // filled by the caller before the next call of next() or fold().
  double* next(double w);
  // H (np x np, row-major) += the weighted sums under sInv (neq x neq,
  // row-major); pairs of equations whose weight is exactly 0 add nothing.
  void fold(const double* sInv, double* H);

 private:
  void flush();
  std::vector<int32_t> parm_, eq_;
  int32_t d_ = 0, np_ = 0, neq_ = 0, rows_ = 0;
  bool weighted_ = false;     // a row of the current block has w != 1
  std::vector<double> x_, xw_, w_, c_;
};

}  // namespace fitmethod
