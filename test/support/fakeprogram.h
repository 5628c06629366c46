// A small in-memory program family (symbols, options) and statement-insert
// buffer for unit tests of module code that reads or creates program
// symbols. Install with `FakeProgram prog(host);`; one at a time.
//
// Symbols keep the names they are given (look-ups ignore case); every
// appended text is one entry of `appended`, and failures can be injected.
#pragma once
#include <cctype>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "host/program.h"
#include "host/submit.h"
#include "test/support/fakehost.h"

class FakeProgram {
 public:
  explicit FakeProgram(FakeHost& host) {
    current() = this;
    fam_.symFind = [](const char* n, int32_t len, ProgramHandle*) { return current()->find(std::string(n, (size_t)len)); };
    fam_.symFindPrefixed = [](const char* p, int32_t pl, const char* n, int32_t len, ProgramHandle*) {
      return current()->find(std::string(p, (size_t)pl) + std::string(n, (size_t)len));
    };
    fam_.symCreate = [](const char* n, int32_t len, char kind, char type, ProgramHandle*) {
      FakeProgram* f = current();
      SymbolRecord* s = f->find(std::string(n, (size_t)len));
      return s ? s : f->add(std::string(n, (size_t)len), kind, type);
    };
    fam_.symConstant = [](double, const char* t, int32_t len, ProgramHandle*) {
      return current()->add(std::string(t, (size_t)len), 'l', 'n');
    };
    fam_.optionSet = [](const char* o, ProgramHandle*) {
      current()->options.push_back(o);
      return 0;
    };
    fam_.dataBind = [](HostTable*, ProgramHandle*) {
      ++current()->dataBinds;
      return 0;
    };
    fam_.start = [](ProgramHandle*) { return current()->startStatus; };
    fam_.create = [](ProgramHandle*) { return current()->createStatus; };
    fam_.memStats = [](ProgramHandle*, uint32_t* c) {
      for (int i = 0; i < kProgramMemCounters; ++i) c[i] = (uint32_t)(i + 1) * 10;
      return 0;
    };
    sub_.codeBufferCreate = [](ProgramHandle*, int32_t* pending) -> HostCodeBuffer* {
      FakeProgram* f = current();
      if (f->failCreate) return nullptr;
      *pending = f->pending ? 1 : 0;
      return reinterpret_cast<HostCodeBuffer*>(f);
    };
    sub_.codeBufferAppend = [](HostCodeBuffer*, const char* t, int32_t len) {
      FakeProgram* f = current();
      if (f->failAppend) return 1;
      f->appended.emplace_back(t, (size_t)len);
      f->pending = true;
      return 0;
    };
    sub_.codeBufferSubmit = [](HostCodeBuffer*) {
      FakeProgram* f = current();
      ++f->submits;
      if (f->failSubmit) return 1;
      f->pending = false;
      return 0;
    };
    host.setProgram(&fam_);
    host.setSubmit(&sub_);
  }
  ~FakeProgram() { current() = nullptr; }

  static FakeProgram*& current() {
    static FakeProgram* p = nullptr;
    return p;
  }

  SymbolRecord* find(const std::string& name) {
    for (SymbolRecord& s : syms)
      if (s.nameLen == name.size() && equalNoCase(s.name, name)) return &s;
    return nullptr;
  }
  SymbolRecord* add(const std::string& name, char kind = 'v', char type = 'n') {
    names.push_back(name);
    SymbolRecord& s = syms.emplace_back();
    s.name = names.back().c_str();
    s.nameLen = (uint16_t)name.size();
    s.kind = kind;
    s.type = type;
    return &s;
  }
  // An equation of the model: assigned by the program.
  SymbolRecord* equation(const std::string& name) {
    SymbolRecord* s = add(name);
    s->flags[kSymFlagA] |= kSymAAssigned;
    return s;
  }

  std::deque<SymbolRecord> syms;
  std::deque<std::string> names;
  std::vector<std::string> options;
  std::vector<std::string> appended;
  bool pending = false;
  int failCreate = 0, failAppend = 0, failSubmit = 0;
  int submits = 0, dataBinds = 0;
  int startStatus = 0, createStatus = 0;

 private:
  static bool equalNoCase(const char* a, const std::string& b) {
    for (size_t i = 0; i < b.size(); ++i)
      if (std::toupper((unsigned char)a[i]) != std::toupper((unsigned char)b[i])) return false;
    return true;
  }
  HostProgram fam_{};
  HostSubmit sub_{};
};
