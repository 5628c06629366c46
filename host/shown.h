#pragma once
// A name or text of the user's as a message shows it: on one line, with
// every control character written as an escape (\n, \r, \t, \xHH), and cut
// after `max` characters with "..." and its full length. A log line built
// from it can be neither split nor flooded by what the user gave.
#include <cstddef>
#include <string>
#include <string_view>

inline std::string qzEscapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const unsigned char c = (unsigned char)ch;
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
      continue;
    }
    out += '\\';
    switch (c) {
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      default:
        out += 'x';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  return out;
}

inline std::string qzShownText(std::string_view s, size_t max = 64) {
  // Characters, not bytes: a UTF-8 continuation byte starts none.
  size_t chars = 0, cut = s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    if (((unsigned char)s[i] & 0xC0) == 0x80) continue;
    if (chars == max) cut = i;
    ++chars;
  }
  if (chars <= max) return qzEscapeControls(s);
  return qzEscapeControls(s.substr(0, cut)) + "... (" + std::to_string(chars) + " characters)";
}
