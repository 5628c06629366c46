// Upper case of names and keywords, defined once for the host and the
// module. Only the ASCII letters a-z change; every other byte, UTF-8 ones
// among them, stays as it is, whatever locale the process runs in.
#pragma once
#include <string>
#include <string_view>

inline constexpr char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

inline std::string asciiUpper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = asciiUpper(c);
  return u;
}
