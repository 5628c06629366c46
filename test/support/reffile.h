// Reference values kept as fixtures: one "key value" pair per line, "NaN"
// for a value that must come out missing.
#pragma once
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

inline std::map<std::string, double> readReference(const std::string& path) {
  std::map<std::string, double> m;
  std::ifstream in(path);
  std::string k, v;
  while (in >> k >> v) m[k] = v == "NaN" ? NAN : std::stod(v);
  return m;
}

// The value of `key`, NaN when absent.
inline double refValue(const std::map<std::string, double>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? NAN : it->second;
}

// The rows of a numeric CSV fixture after its header line.
inline std::vector<std::vector<double>> readNumericCsv(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::vector<std::vector<double>> rows;
  while (std::getline(in, line)) {
    std::vector<double> r;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, ',');) r.push_back(std::stod(cell));
    rows.push_back(r);
  }
  return rows;
}

}  // namespace testsupport
