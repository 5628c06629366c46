// Reference values of test/prob/data/prob2_reference.csv (made once in
// multiple precision by data/make_fixture_prob2.py) and a small accuracy
// tracker that reports the worst relative error per function.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace prob2 {

struct RefRow {
  std::string func;
  double a[4];
  double value;
};

// The rows of one reference file under test/prob/data (same columns).
inline std::vector<RefRow> readRows(const std::string& file) {
  std::vector<RefRow> out;
  {
    std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/prob/data/" + file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      std::stringstream ss(line);
      RefRow r{};
      std::string cell;
      std::getline(ss, r.func, ',');
      for (double& v : r.a) {
        std::getline(ss, cell, ',');
        v = std::strtod(cell.c_str(), nullptr);
      }
      std::getline(ss, cell, ',');
      r.value = std::strtod(cell.c_str(), nullptr);
      out.push_back(r);
    }
  }
  return out;
}

inline const std::vector<RefRow>& referenceRows() {
  static const std::vector<RefRow> rows = readRows("prob2_reference.csv");
  return rows;
}

// Rows at the hard inputs: far tails, extreme shapes, complements.
inline const std::vector<RefRow>& tailRows() {
  static const std::vector<RefRow> rows = readRows("prob_tails_reference.csv");
  return rows;
}

inline std::vector<RefRow> rowsOf(const std::string& func, const std::vector<RefRow>& from = referenceRows()) {
  std::vector<RefRow> out;
  for (const RefRow& r : from)
    if (r.func == func) out.push_back(r);
  return out;
}

inline std::vector<RefRow> tailRowsOf(const std::string& func) { return rowsOf(func, tailRows()); }

// Relative error with a floor on the scale: |got - want| / max(|want|, floor).
inline double relErr(double got, double want, double floor = 0.0) {
  return std::fabs(got - want) / std::fmax(std::fabs(want), floor);
}

// Checks every row of one function against a tolerance and prints the
// worst error, so the figure can be quoted.
struct Worst {
  explicit Worst(std::string n) : name(std::move(n)) {}
  std::string name;
  double worst = 0.0;
  std::string where;
  void add(double err, const RefRow& r) {
    if (!(err <= worst)) {
      worst = err;
      std::ostringstream os;
      os.precision(17);
      os << "(" << r.a[0] << ", " << r.a[1] << ", " << r.a[2] << ")";
      where = os.str();
    }
  }
  ~Worst() { std::printf("[accuracy] %-20s worst relative error %.3g at %s\n", name.c_str(), worst, where.c_str()); }
};

}  // namespace prob2
