// Reading the CSV members the command writes, for the end-to-end tests.
#pragma once
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A member's header and rows, cells as written (texts keep their quotes).
struct Csv {
  std::vector<std::string> head;
  std::vector<std::vector<std::string>> rows;
  int col(const std::string& name) const {
    for (size_t i = 0; i < head.size(); ++i)
      if (head[i] == name) return (int)i;
    return -1;
  }
  // "?" for no such column or row.
  std::string cell(size_t r, const std::string& name) const {
    const int c = col(name);
    return c < 0 || r >= rows.size() ? "?" : rows[r][(size_t)c];
  }
  // The cell without its quotes.
  std::string text(size_t r, const std::string& name) const {
    std::string s = cell(r, name);
    if (s.size() >= 2 && s.front() == '"') s = s.substr(1, s.size() - 2);
    return s;
  }
  // NaN for a missing value or no such cell.
  double num(size_t r, const std::string& name) const {
    const std::string s = cell(r, name);
    return s == "." || s == "?" ? NAN : std::strtod(s.c_str(), nullptr);
  }
  std::vector<std::string> column(const std::string& name) const {
    std::vector<std::string> v;
    for (size_t r = 0; r < rows.size(); ++r) v.push_back(cell(r, name));
    return v;
  }
};

inline std::vector<std::string> splitCsvLine(const std::string& line) {
  std::vector<std::string> v;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, ',')) v.push_back(cell);
  if (!line.empty() && line.back() == ',') v.push_back("");
  return v;
}

inline Csv readCsv(const std::filesystem::path& p) {
  Csv c;
  std::istringstream in(slurp(p));
  std::string line;
  if (std::getline(in, line)) c.head = splitCsvLine(line);
  while (std::getline(in, line))
    if (!line.empty()) c.rows.push_back(splitCsvLine(line));
  return c;
}

}  // namespace e2e
