// Texts of program symbols and stored fields, shared by the writers of the
// two storage forms, and the parts of a dotted name that the catalog reader,
// CONVERT and model management split.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/program.h"
#include "host/textcase.h"
#include "tarvelix/frame/runctx.h"

struct HypStmtRecord;

namespace storetext {

// Whether the host has a library of that name (upper case) assigned.
bool libraryAssigned(const std::string& library);

// The parts of a dotted name, empty parts kept.
inline std::vector<std::string> splitDots(std::string_view s) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t dot = s.find('.', from);
    parts.emplace_back(s.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return parts;
}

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

// The expression that defines a symbol, as the program holds it; the
// symbol's name when it has none.
inline std::string exprText(RunContext* run, SymbolRecord* s) {
  std::string buf(64, '\0');
  int32_t n = qzExprToText(s, buf.data(), (int32_t)buf.size(), run->program);
  if (n >= (int32_t)buf.size()) {
    buf.assign((size_t)n + 1, '\0');
    n = qzExprToText(s, buf.data(), (int32_t)buf.size(), run->program);
  }
  if (n <= 0) return nameOf(s);
  buf.resize(std::min((size_t)n, buf.size()));
  return buf;
}

// The text of a statement's compiled code; "" without it.
std::string codeText(RunContext* run, const void* code);

// A TEST statement's text: its hypotheses as written, joined by commas.
std::string hypText(RunContext* run, const HypStmtRecord* h);

// A TEST statement's name: the one the estimation gave it (its label, or
// Test0, Test1, ... by position), else, in a step that fitted nothing,
// the label it was written with; "" for none.
std::string testName(const HypStmtRecord* h);

}  // namespace storetext
