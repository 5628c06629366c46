// Texts of program symbols and stored fields, shared by the writers of the
// two storage forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/program.h"

namespace storetext {

inline std::string nameOf(const SymbolRecord* s) {
  return s && s->name ? std::string(s->name, s->nameLen) : std::string();
}

// The names of a list's symbols, in order; literals left out on request.
inline std::vector<std::string> names(const SymbolList& l, bool skipLiterals = false) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < l.count; ++i)
    if (const SymbolRecord* s = l.items ? l.items[i] : nullptr; s && !(skipLiterals && s->kind == 'l'))
      out.push_back(nameOf(s));
  return out;
}

// A fixed field without its trailing blanks and NULs.
inline std::string trimText(const char* p, size_t n) {
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == 0)) --n;
  return std::string(p, n);
}

}  // namespace storetext
