// The simulation grid: periods, numbers of observations, quantile levels.
#pragma once
#include <algorithm>
#include <cmath>
#include <vector>

#include "tarvelix/prob/dfshape.h"

namespace dfsim {

inline constexpr int kPeriods[] = {1, 2, 4, 6, 12};

// Every n the surfaces need: each n of the per-n rows and the short bands,
// then a thinning sequence up to where the 1/n terms have settled.
inline std::vector<int> n_grid(int d) {
  std::vector<int> g;
  auto span = [&](int lo, int hi, int step) {
    for (int n = lo; n <= hi; n += step) g.push_back(n);
  };
  switch (d) {
    case 1:
      span(5, 30, 1);
      span(32, 40, 2);
      for (int n : {45, 50, 60, 70, 80, 100, 125, 150, 200, 250, 300, 400, 500, 750, 1000})
        g.push_back(n);
      break;
    case 2:
      span(5, 54, 1);
      for (int n : {58, 62, 70, 80, 100, 125, 150, 200, 300, 500, 1000}) g.push_back(n);
      break;
    case 4:
      span(8, 20, 1);
      span(22, 64, 2);
      for (int n : {70, 80, 100, 125, 150, 200, 300, 500, 1000}) g.push_back(n);
      break;
    case 6:
      span(12, 30, 1);
      span(33, 93, 3);
      for (int n : {100, 125, 150, 200, 300, 500, 1000}) g.push_back(n);
      break;
    default:  // 12
      span(24, 40, 1);
      span(43, 124, 3);
      for (int n : {135, 150, 200, 300, 500, 1000}) g.push_back(n);
      break;
  }
  return g;
}

// Quantile levels: normal deviates -4.3, -4.25, ..., 4.3.
inline constexpr int kLevels = 173;
inline double level_z(int k) { return -4.3 + 0.05 * k; }

// Statistics at which a surface is checked for monotonicity over its whole
// range: a 0.01 grid on [-60, 60], geometric steps out to 1e4 and both
// sides of every clamp and region boundary of (f, d).
inline std::vector<double> whole_range_grid(dfshape::Fn f, int d) {
  std::vector<double> g;
  for (int i = -6000; i <= 6000; ++i) g.push_back(i * 0.01);
  for (int i = 1; i <= 60; ++i) {
    const double step = std::expm1(std::log1p(1e4) * i / 60.0);
    g.push_back(-60 - step);
    g.push_back(60 + step);
  }
  for (const dfshape::Unit& u : dfshape::kUnits) {
    if (u.fn != f || u.d != d) continue;
    for (double b : {u.xlo, u.xhi, u.clo, u.chi})
      if (std::isfinite(b))
        for (double e : {-1e-9, 0.0, 1e-9}) g.push_back(b + e);
  }
  std::sort(g.begin(), g.end());
  return g;
}

}  // namespace dfsim
