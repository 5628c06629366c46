// Reference values kept as fixtures: one "key value" pair per line, "NaN"
// for a value that must come out missing.
#pragma once
#include <cmath>
#include <fstream>
#include <map>
#include <string>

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

}  // namespace testsupport
