// Texts of the stand-in host: the blank-padded order of character values
// that data sets, WHERE clauses and model programs share.
#pragma once
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace minihost {

// The text with its ASCII letters in upper case: names of the host's
// members, options, symbols and functions compare in this form. The
// program runs in the "C" locale (it never sets another), where upper case
// is that of the ASCII letters: no library call per character (the lexer
// upper-cases every word it reads).
inline std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  return u;
}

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

// The text with every byte that is not part of a well-formed UTF-8
// sequence (a stray continuation byte, a truncated or overlong sequence, a
// surrogate, a code point past U+10FFFF) replaced by U+FFFD.
inline std::string utf8Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = (unsigned char)s[i];
    size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;   // the range of the second byte
    if (c < 0x80) n = 1;
    else if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const unsigned char d = (unsigned char)s[i + k];
      ok = k == 1 ? d >= lo && d <= hi : d >= 0x80 && d <= 0xBF;
    }
    if (ok) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace minihost
