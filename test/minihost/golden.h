// Listings compared with golden files kept in test/minihost/data/.
#pragma once
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace goldentest {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Set TVX_UPDATE_GOLDEN=1 to rewrite the golden files after a deliberate change.
inline void compareGolden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(TVX_SOURCE_DIR) + "/test/minihost/data/" + name;
  if (std::getenv("TVX_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, readFile(path)) << "golden file " << name;
}

}  // namespace goldentest
