// A program family for the structure analysis's tests: named symbols,
// dependency list 0 per symbol, and look-up by name. One at a time.
#pragma once
#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "host/program.h"
#include "test/support/fakehost.h"

struct DepProgram {
  HostProgram fam{};
  // Deques, because byName, deps and each record's name hold addresses into them while sym keeps
  // adding.
  std::deque<SymbolRecord> syms;
  std::deque<std::string> names;
  std::map<std::string, SymbolRecord*> byName;
  std::map<SymbolRecord*, std::vector<SymbolRecord*>> deps;
  // The callbacks capture nothing and find their program here. A second live DepProgram would take
  // over the first one's look-ups, and destroying either clears the pointer.
  static DepProgram*& current() {
    static DepProgram* p = nullptr;
    return p;
  }
  explicit DepProgram(FakeHost& host) {
    current() = this;
    fam.symFind = [](const char* n, int32_t len, ProgramHandle*) -> SymbolRecord* {
      auto it = current()->byName.find(std::string(n, (size_t)len));
      return it == current()->byName.end() ? nullptr : it->second;
    };
    fam.depListHas = [](ProgramDeps*, SymbolRecord* s, int list) {
      auto it = current()->deps.find(s);
      return list == 0 && it != current()->deps.end() && !it->second.empty() ? 1 : 0;
    };
    // Resumes after the first match of prev, so a list must not repeat a symbol: with {a, b, a}
    // the walk would go a, b, a, b without end.
    fam.depListNext = [](ProgramDeps*, SymbolRecord* s, SymbolRecord* prev, int list) -> SymbolRecord* {
      auto it = current()->deps.find(s);
      if (list != 0 || it == current()->deps.end() || it->second.empty()) return nullptr;
      const auto& v = it->second;
      if (!prev) return v.front();
      auto at = std::find(v.begin(), v.end(), prev);
      return at == v.end() || at + 1 == v.end() ? nullptr : *(at + 1);
    };
    host.setProgram(&fam);
  }
  ~DepProgram() { current() = nullptr; }
  DepProgram(const DepProgram&) = delete;
  DepProgram& operator=(const DepProgram&) = delete;
  // Calling this again with the same name makes a new record and points byName at it; the earlier
  // record stays valid.
  SymbolRecord* sym(const std::string& n) {
    names.push_back(n);
    SymbolRecord& s = syms.emplace_back();
    s.name = names.back().c_str();
    s.nameLen = (uint16_t)n.size();
    s.kind = 'v';
    byName[n] = &s;
    return &s;
  }
};
