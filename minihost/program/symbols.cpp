// Symbol table and dependency lists of a model program.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "minihost/program/program.h"
#include "host/missing.h"

namespace minihost::program {



SymbolRecord* Program::find(std::string_view name) const { return byName.find(name); }

SymbolRecord* Program::create(std::string_view name, char kind, char type) {
  SymbolRecord& s = syms.emplace_back();
  SymExtra& x = extras.emplace_back();
  s.name = names.add(name);
  s.nameLen = (uint16_t)std::min<size_t>(name.size(), 65535);
  s.kind = kind;
  s.type = type;
  s.length = type == 'c' ? 8 : 8;
  s.depIndex = (int32_t)syms.size() - 1;
  s.host = &x;
  x.own = kMissing;
  s.value = &x.own;
  if (type == 'c') {
    x.more().textValue.assign(8, ' ');
    s.text = x.more().textValue.data();
  }
  if (last) last->next = &s;
  else first = &s;
  last = &s;
  byName.insert(&s, name.size());
  linked = false;
  return &s;
}

SymbolRecord* Program::findOrCreate(std::string_view name, char kind, char type) {
  if (SymbolRecord* s = find(name)) return s;
  return create(name, kind, type);
}

// Constants are symbols of kind 'l' named by their text ("1", "0.5").
SymbolRecord* Program::constant(double v, const std::string& text) {
  std::string name = text;
  if (name.empty()) {
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    name = b;
  }
  if (SymbolRecord* s = find(name)) {
    if (s->kind == 'l') return s;
  }
  SymbolRecord* s = create(name, 'l', 'n');
  extra(s).own = v;
  symFlagB(s) |= kSymBCompiler;
  return s;
}

// Direct dependencies were collected by the compiler on every assigned
// symbol; the indirect list is what the transitive closure adds to them.
// The walks mark the symbols met by their position (depIndex) with a stamp
// of the walk instead of keeping a set per symbol, and every list is
// gathered first and then stored at its exact size: a large model has tens
// of thousands of these lists.
void Program::buildDeps() {
  const size_t n = syms.size();
  std::vector<uint32_t> mark(n, 0);
  uint32_t stamp = 0;
  auto at = [&](const SymbolRecord* s) -> uint32_t& { return mark[(size_t)s->depIndex]; };
  std::vector<SymbolRecord*> found, work;
  for (SymbolRecord& s : syms) {
    SymExtra& x = extra(&s);
    if (x.hasLinks()) x.more().depsIndirect.clear();
    const auto& direct = x.links().depsDirect;
    if (direct.empty()) continue;
    ++stamp;
    for (SymbolRecord* d : direct) at(d) = stamp;
    at(&s) = stamp;
    found.clear();
    work.assign(direct.begin(), direct.end());
    while (!work.empty()) {
      SymbolRecord* d = work.back();
      work.pop_back();
      for (SymbolRecord* e : extra(d).links().depsDirect) {
        if (at(e) != stamp) {
          at(e) = stamp;
          found.push_back(e);
          work.push_back(e);
        }
      }
    }
    if (!found.empty()) {
      auto& ind = x.more().depsIndirect;
      ind.shrink_to_fit();
      ind.assign(found.begin(), found.end());
    }
  }
  // Lagged uses: the symbol's own, then those of everything it depends on
  // at the same observation.
  for (SymbolRecord& s : syms) {
    SymExtra& x = extra(&s);
    if (!x.hasLinks()) continue;
    SymLinks& xl = x.more();
    xl.depsLagged.clear();
    ++stamp;
    found.clear();
    auto take = [&](const SymExtra& from) {
      for (SymbolRecord* l : from.links().lagsDirect)
        if (at(l) != stamp) {
          at(l) = stamp;
          found.push_back(l);
        }
    };
    take(x);
    for (SymbolRecord* d : xl.depsDirect) take(extra(d));
    for (SymbolRecord* d : xl.depsIndirect) take(extra(d));
    if (!found.empty()) xl.depsLagged.assign(found.begin(), found.end());
  }
  // The reverse lists, each user once and in program order; a symbol that
  // uses another directly is not also its indirect user. Counted first, so
  // that each list is made once at its size.
  std::vector<uint32_t> direct(n, 0), indirect(n, 0);
  for (SymbolRecord& s : syms) {
    const SymExtra& x = extra(&s);
    if (!x.hasLinks()) continue;
    ++stamp;
    for (SymbolRecord* d : x.links().depsDirect)
      if (at(d) != stamp) {
        at(d) = stamp;
        ++direct[(size_t)d->depIndex];
      }
    ++stamp;
    for (SymbolRecord* d : x.links().depsIndirect)
      if (at(d) != stamp) {
        at(d) = stamp;
        ++indirect[(size_t)d->depIndex];
      }
  }
  for (SymbolRecord& s : syms) {
    SymExtra& x = extra(&s);
    const size_t i = (size_t)s.depIndex;
    if (!x.hasLinks() && !direct[i] && !indirect[i]) continue;
    SymLinks& xl = x.more();
    xl.usersDirect.clear();
    xl.usersIndirect.clear();
    if (xl.usersDirect.capacity() != direct[i]) {
      xl.usersDirect.shrink_to_fit();
      xl.usersDirect.reserve(direct[i]);
    }
    if (xl.usersIndirect.capacity() != indirect[i]) {
      xl.usersIndirect.shrink_to_fit();
      xl.usersIndirect.reserve(indirect[i]);
    }
  }
  for (SymbolRecord& s : syms) {
    const SymExtra& x = extra(&s);
    for (SymbolRecord* d : x.links().depsDirect) {
      auto& u = extra(d).more().usersDirect;
      if (u.empty() || u.back() != &s) u.push_back(&s);
    }
    for (SymbolRecord* d : x.links().depsIndirect) {
      auto& u = extra(d).more().usersIndirect;
      if (u.empty() || u.back() != &s) u.push_back(&s);
    }
  }
  depsBuilt = true;
  if (handle) handle->deps = reinterpret_cast<ProgramDeps*>(this);
}

}  // namespace minihost::program
