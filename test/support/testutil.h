// Small helpers shared by the unit tests of several folders.
#pragma once
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The fields of s between the separators, empty ones kept (a trailing
// separator gives no empty last field).
inline std::vector<std::string> splitOn(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

// Whether the n bytes at p are all zero.
inline bool allZero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

}  // namespace testsupport
