// Texts of the stand-in host: the blank-padded order of character values
// that data sets, WHERE clauses and model programs share.
#pragma once
#include <algorithm>
#include <string_view>

namespace minihost {

// -1, 0 or 1: the shorter text counts as padded with blanks, bytes compare
// unsigned ("ab" equals "ab  " and sorts before "abc").
inline int compareBlankPadded(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? (unsigned char)a[i] : ' ';
    const unsigned char y = i < b.size() ? (unsigned char)b[i] : ' ';
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace minihost
