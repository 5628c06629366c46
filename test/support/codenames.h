// Expected texts that show the grammar's codes as numbers, written with the
// codes' names: "{kOptMaxIter}" stands for the number of tvg::kOptMaxIter.
#pragma once
#include <stdexcept>
#include <string>

#include "grammar_codes.h"

namespace testcodes {

inline int codeNamed(const std::string& name) {
  auto find = [&](const auto& names) {
    for (const tvg::CodeName& c : names)
      if (name == c.name) return c.value;
    return -1;
  };
  for (int v : {find(tvg::kActionClassNames), find(tvg::kStmtCodeNames), find(tvg::kOptionCodeNames),
                find(tvg::kStmtKindNames), find(tvg::kPlotRequestNames)})
    if (v >= 0) return v;
  throw std::invalid_argument("no grammar code named " + name);
}

// `text` with every "{name}" replaced by the code's number.
inline std::string withCodes(std::string text) {
  for (size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at)) {
    const size_t end = text.find('}', at);
    if (end == std::string::npos) break;
    const std::string number = std::to_string(codeNamed(text.substr(at + 1, end - at - 1)));
    text.replace(at, end - at + 1, number);
    at += number.size();
  }
  return text;
}

}  // namespace testcodes
