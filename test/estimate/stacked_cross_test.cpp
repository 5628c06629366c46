// The blocked cross-products of stacked derivative rows against the
// row-by-row weighted update they replace in large least-squares systems.
#include "tarvelix/estimate/methods/stacked_cross.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

struct Case {
  const char* what;
  int32_t neq, rows;
  bool shared;     // the last parameter of each equation is one common parameter
  bool weighted;   // observation weights other than 1 (some blocks all 1)
  bool zeros;      // some pairs of equations have weight exactly 0
};

struct System {
  int32_t neq = 0, np = 0;
  std::vector<int32_t> slotParm, slotEq;
  std::vector<double> sInv;
};

// Equation e has 1 + e % 3 own parameters, plus the common one when shared.
System makeSystem(const Case& c, std::mt19937_64& g) {
  System s;
  s.neq = c.neq;
  for (int32_t e = 0; e < c.neq; ++e)
    for (int32_t t = 0; t <= e % 3; ++t) {
      s.slotParm.push_back(s.np++);
      s.slotEq.push_back(e);
    }
  if (c.shared) {
    for (int32_t e = 0; e < c.neq; ++e) {
      s.slotParm.push_back(s.np);
      s.slotEq.push_back(e);
    }
    ++s.np;
  }
  std::uniform_real_distribution<double> u(-1, 1);
  s.sInv.assign((size_t)c.neq * c.neq, 0.0);
  for (int32_t e = 0; e < c.neq; ++e)
    for (int32_t k = 0; k < c.neq; ++k) {
      if (c.zeros && (e + k) % 3 == 1) continue;
      // not symmetric on purpose: each ordered pair must take its own weight
      s.sInv[(size_t)e * c.neq + k] = e == k ? 2 + u(g) : 0.3 * u(g);
    }
  return s;
}

TEST(StackedCross, MatchesTheRowUpdate) {
  const Case cases[] = {
      {"one block, unit weights", 6, 40, false, false, false},
      {"blocks and a partial block", 12, 3 * fitmethod::StackedCross::kBlockRows + 17, false, false, false},
      {"weighted rows", 9, 2 * fitmethod::StackedCross::kBlockRows + 5, false, true, false},
      {"a parameter shared by every equation", 8, 300, true, false, false},
      {"shared, weighted, zero pairs", 10, 500, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937_64 g(20261215 + c.neq);
    const System s = makeSystem(c, g);
    const int32_t d = (int32_t)s.slotParm.size();
    std::normal_distribution<double> n(0, 3);
    std::uniform_real_distribution<double> wd(0.2, 4);
    fitmethod::StackedCross sc;
    sc.begin(s.slotParm, s.slotEq, s.np, s.neq);
    ASSERT_EQ(sc.slots(), d);
    std::vector<double> H((size_t)s.np * s.np, 0.0), ref = H, x((size_t)d);
    for (int32_t r = 0; r < c.rows; ++r) {
      // the second block of the weighted cases keeps unit weights
      const bool unit = !c.weighted || r / fitmethod::StackedCross::kBlockRows == 1;
      const double w = unit ? 1.0 : wd(g);
      for (double& v : x) v = n(g);
      // pairwise-style rows: an equation left out has all its values 0
      if (r % 7 == 3)
        for (int32_t i = 0; i < d; ++i)
          if (s.slotEq[(size_t)i] == r % s.neq) x[(size_t)i] = 0;
      std::copy(x.begin(), x.end(), sc.next(w));
      for (int32_t i = 0; i < d; ++i)
        for (int32_t j = 0; j < d; ++j) {
          const double sw = s.sInv[(size_t)s.slotEq[(size_t)i] * s.neq + s.slotEq[(size_t)j]];
          if (sw != 0) ref[(size_t)s.slotParm[(size_t)i] * s.np + s.slotParm[(size_t)j]] += w * sw * x[(size_t)i] * x[(size_t)j];
        }
    }
    sc.fold(s.sInv.data(), H.data());
    double scale = 0;
    for (double v : ref) scale = std::max(scale, std::fabs(v));
    ASSERT_GT(scale, 0);
    for (int32_t a = 0; a < s.np; ++a)
      for (int32_t b = 0; b < s.np; ++b) {
        const size_t i = (size_t)a * s.np + b;
        EXPECT_NEAR(H[i], ref[i], 1e-13 * scale) << "H[" << a << "," << b << "]";
        // a pair of equations of weight 0 adds nothing at all
        if (ref[i] == 0) {
          EXPECT_EQ(H[i], 0.0) << "H[" << a << "," << b << "]";
        }
      }
  }
}

// A second pass on the same object starts from nothing, and a pass with
// no observation adds nothing.
TEST(StackedCross, EachPassStartsAfresh) {
  const std::vector<int32_t> parm{0, 1, 2, 3}, eq{0, 0, 1, 1};
  const std::vector<double> sInv{1.0, 0.5, 0.5, 2.0};
  fitmethod::StackedCross sc;
  sc.begin(parm, eq, 4, 2);
  for (int r = 0; r < 10; ++r) {
    double* x = sc.next(1.0);
    for (int i = 0; i < 4; ++i) x[i] = 100.0 + r + i;
  }
  std::vector<double> first(16, 0.0);
  sc.fold(sInv.data(), first.data());
  EXPECT_GT(first[0], 0.0);

  sc.begin(parm, eq, 4, 2);
  std::vector<double> none(16, 0.0);
  sc.fold(sInv.data(), none.data());
  for (double v : none) EXPECT_EQ(v, 0.0);

  sc.begin(parm, eq, 4, 2);
  double* x = sc.next(2.0);
  const double v[4] = {1, 2, 3, 4};
  std::copy(v, v + 4, x);
  std::vector<double> H(16, 0.0);
  sc.fold(sInv.data(), H.data());
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      EXPECT_DOUBLE_EQ(H[(size_t)a * 4 + b], 2.0 * sInv[(size_t)eq[a] * 2 + eq[b]] * v[a] * v[b]) << a << "," << b;
}

}  // namespace
