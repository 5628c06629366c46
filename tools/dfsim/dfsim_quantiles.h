// The quantile file written by dfsim_sim: '#' comment lines, then one line
// per (d, n, case, statistic): "d n case stat draws q_0 ... q_172", q_k the
// empirical quantile at level Phi(level_z(k)). Read by the fitting tool and
// by the tests that hold the tables to it.
#pragma once
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tools/dfsim/dfsim_grid.h"

namespace dfsim {

using QuantileKey = std::tuple<int, int, std::string, std::string>;  // d n case stat

struct QuantileFile {
  std::map<QuantileKey, std::vector<double>> lines;
  long long fewestDraws = 0;  // fewest draws behind any line
  std::string comments;       // the comment lines, '#' dropped
};

inline const char* case_name(dfshape::Fn f) {
  switch (f) {
    case dfshape::kRhoZero:
    case dfshape::kTauZero: return "zero";
    case dfshape::kRhoSingle:
    case dfshape::kTauSingle: return "single";
    default: return "trend";
  }
}
inline const char* stat_name(dfshape::Fn f) { return f <= dfshape::kRhoTrend ? "rho" : "tau"; }

// False when the file cannot be opened or a line is short.
inline bool read_quantiles(const std::string& path, QuantileFile* out) {
  FILE* in = std::fopen(path.c_str(), "r");
  if (!in) return false;
  bool ok = true;
  char line[8192];
  while (std::fgets(line, sizeof line, in)) {
    if (line[0] == '#') {
      out->comments += line + 1;
      continue;
    }
    char* p = line;
    const int d = static_cast<int>(std::strtol(p, &p, 10));
    const int n = static_cast<int>(std::strtol(p, &p, 10));
    char kase[16], stat[16];
    long long reps = 0;
    int used = 0;
    if (std::sscanf(p, "%15s %15s %lld%n", kase, stat, &reps, &used) != 3) {
      ok = false;
      break;
    }
    p += used;
    out->fewestDraws = out->fewestDraws == 0 ? reps : std::min(out->fewestDraws, reps);
    std::vector<double> q(kLevels);
    for (double& v : q) {
      char* end = p;
      v = std::strtod(p, &end);
      if (end == p) ok = false;
      p = end;
    }
    if (!ok) break;
    out->lines[QuantileKey{d, n, kase, stat}] = q;
  }
  std::fclose(in);
  return ok;
}

inline const std::vector<double>* find_quantiles(const QuantileFile& f, dfshape::Fn fn, int d, int n) {
  const auto it = f.lines.find(QuantileKey{d, n, case_name(fn), stat_name(fn)});
  return it == f.lines.end() ? nullptr : &it->second;
}

// The normal deviates of the levels at which tests are read: 1, 5, 10, 90,
// 95 and 99%.
inline constexpr double kCriticalZ[] = {-2.3263478740408408, -1.6448536269514729, -1.2815515655446004,
                                        1.2815515655446004,  1.6448536269514729,  2.3263478740408408};

// The statistic at level Phi(z0), linear between the simulated levels.
inline double statistic_at(const std::vector<double>& q, double z0) {
  const double pos = (z0 + 4.3) / 0.05;  // the levels are -4.3 + 0.05 k
  const int k = std::min(std::max(static_cast<int>(pos), 0), kLevels - 2);
  const double fr = pos - k;
  return q[k] + fr * (q[k + 1] - q[k]);
}

}  // namespace dfsim
