// The columns of DATA= by number and name, and the ones a FIT keeps; the
// reading of a statement's words into them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/textcase.h"

struct ColumnSet {
  std::vector<uint8_t> keep;                        // by column number (from 1)
  std::vector<uint8_t> numeric;                     // by column number
  std::unordered_map<std::string, int32_t> byName;  // upper-case name -> number

  void add(int32_t c) {
    if (c > 0 && (size_t)c < keep.size()) keep[(size_t)c] = 1;
  }
  // The number of the column of that name (case ignored), 0 for none.
  int32_t find(std::string_view name) const {
    const auto it = byName.find(asciiUpper(name));
    return it == byName.end() ? 0 : it->second;
  }
  void all(bool numericOnly) {
    for (size_t c = 1; c < keep.size(); ++c)
      if (!numericOnly || numeric[c]) keep[c] = 1;
  }
};

// Keeps the columns the words of a statement's text name: single names,
// numbered ranges (X1-X10 keeps the numbered names between its ends),
// ranges by position (A--D, A-NUMERIC-D, A-CHARACTER-D keep the columns
// between their ends) and _ALL_, _NUMERIC_, _CHARACTER_ (every column).
void zeltobs_textcolumns(ColumnSet& cols, std::string_view text);
