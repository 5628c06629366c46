// A small in-memory program family (symbols, options) and statement-insert
// buffer for unit tests of module code that reads or creates program
// symbols. Install with `FakeProgram prog(host);`; one at a time.
//
// Symbols keep the names they are given (look-ups ignore case); every
// appended text is one entry of `appended`, and failures can be injected.
#pragma once
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "host/program.h"
#include "host/submit.h"
#include "test/support/fakehost.h"

// Serves the program and submit tables from memory. Their entries are captureless lambdas that
// reach the object through current(), and the FakeHost keeps only pointers to the two tables, so
// the object must outlive every module call that uses them. Symbols, names, infos and values sit
// in deques, whose elements keep their addresses as more are added.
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
      // An existing symbol of that name, upper and lower case alike, is returned with its own kind
      // and type; the ones passed in apply only to a new symbol.
      SymbolRecord* s = f->find(std::string(n, (size_t)len));
      return s ? s : f->add(std::string(n, (size_t)len), kind, type);
    };
    // No look-up here: the same text twice gives two constants. The number itself is dropped and
    // only its text is kept, as the name.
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
    fam_.symFirst = [](ProgramHandle*) { return current()->syms.empty() ? nullptr : &current()->syms.front(); };
    fam_.symInfoAlloc = [](ProgramHandle*) { return &current()->infos.emplace_back(); };
    fam_.symValueAlloc = [](ProgramHandle*) { return &current()->values.emplace_back(); };
    fam_.listInit = [](SymbolList* l, int32_t, ProgramHandle*) {
      *l = SymbolList{};
      return current()->failListInit ? 1 : 0;
    };
    fam_.listAdd = [](SymbolList* l, SymbolRecord* s, ProgramHandle*) {
      // Each add copies the items into a new vector and leaves the old one in lists, so a
      // SymbolList copied earlier still sees its own items.
      auto& v = current()->lists.emplace_back(l->items, l->items + l->count);
      v.push_back(s);
      l->items = v.data();
      l->count = (int32_t)v.size();
      return 0;
    };
    fam_.listMinus = [](const SymbolList* src, int32_t n, SymbolRecord* const* drop, SymbolList* dst, ProgramHandle*) {
      auto& v = current()->lists.emplace_back();
      // Matches by symbol address and keeps the order and repeats of the rest. src is read to the
      // end before dst is written, so both may be the same list.
      for (int32_t i = 0; i < src->count; ++i)
        if (std::find(drop, drop + n, src->items[i]) == drop + n) v.push_back(src->items[i]);
      dst->items = v.data();
      dst->count = (int32_t)v.size();
      return 0;
    };
    fam_.listFree = [](SymbolList* l) { *l = SymbolList{}; };
    fam_.symListRelease = [](SymbolList* l, ProgramHandle*) {
      ++current()->listsReleased;
      *l = SymbolList{};
      return 0;
    };
    fam_.memStats = [](ProgramHandle*, uint32_t* c) {
      for (int i = 0; i < kProgramMemCounters; ++i) c[i] = (uint32_t)(i + 1) * 10;
      return 0;
    };
    // The handle is the fake itself, so all buffers share its state; *pending tells whether text
    // from an earlier append still waits for a submit.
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
      // Counted before the failure test, so failed submits are included; after a failure pending
      // stays as it was.
      ++f->submits;
      if (f->failSubmit) return 1;
      f->pending = false;
      return 0;
    };
    host.setProgram(&fam_);
    host.setSubmit(&sub_);
  }
  ~FakeProgram() {
    for (SymbolRecord** items : listArrays_) std::free(items);
    current() = nullptr;
  }

  // Offers the symbol-list services (malloc-backed; capacity in `extra`).
  void enableLists() {
    // From here on extra holds the capacity, which is at least 1, and grow replaces the copying
    // done by the default entries.
    fam_.listInit = [](SymbolList* l, int32_t cap, ProgramHandle*) {
      *l = SymbolList{};
      return current()->grow(l, cap < 1 ? 1 : cap) ? 0 : 1;
    };
    fam_.listAdd = [](SymbolList* l, SymbolRecord* s, ProgramHandle*) {
      if (!current()->grow(l, l->count + 1)) return 1;
      l->items[l->count++] = s;
      return 0;
    };
    fam_.listAddUnique = [](SymbolList* l, SymbolRecord* s, ProgramHandle* h) {
      // Compares addresses, so two symbols with equal names both go in.
      for (int32_t i = 0; i < l->count; ++i)
        if (l->items[i] == s) return 0;
      return current()->fam_.listAdd(l, s, h);
    };
    fam_.listAddArray = [](SymbolList* l, int32_t n, SymbolRecord* const* a, ProgramHandle* h) {
      // The copy and the fixed count let a list be appended to itself: [a, b] becomes [a, b, a,
      // b].
      std::vector<SymbolRecord*> copy(a, a + n);
      for (SymbolRecord* s : copy)
        if (int rc = current()->fam_.listAdd(l, s, h)) return rc;
      return 0;
    };
    fam_.listAppendList = [](SymbolList* d, const SymbolList* s, ProgramHandle* h) {
      return current()->fam_.listAddArray(d, s->count, s->items, h);
    };
    fam_.listFree = [](SymbolList* l) {
      // Only forgets the array; listArrays_ still owns it and the destructor frees it.
      l->count = 0;
      l->items = nullptr;
      l->extra = nullptr;
    };
    fam_.symFirst = [](ProgramHandle*) -> SymbolRecord* {
      FakeProgram* f = current();
      // Relinks the chain in the order of syms on each call, so changed next pointers are put
      // right and the last symbol ends it.
      for (size_t i = 0; i + 1 < f->syms.size(); ++i) f->syms[i].next = &f->syms[i + 1];
      if (!f->syms.empty()) f->syms.back().next = nullptr;
      return f->syms.empty() ? nullptr : &f->syms.front();
    };
  }

  static FakeProgram*& current() {
    static FakeProgram* p = nullptr;
    return p;
  }

  // Equal lengths are checked first because equalNoCase reads as many characters as the searched
  // name has. The first match wins.
  SymbolRecord* find(const std::string& name) {
    for (SymbolRecord& s : syms)
      if (s.nameLen == name.size() && equalNoCase(s.name, name)) return &s;
    return nullptr;
  }
  SymbolRecord* add(const std::string& name, char kind = 'v', char type = 'n') {
    names.push_back(name);
    // Taken before emplace_back, when the last element is still the previous symbol; the new one
    // is then chained behind it.
    SymbolRecord* prev = syms.empty() ? nullptr : &syms.back();
    SymbolRecord& s = syms.emplace_back();
    if (prev) prev->next = &s;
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
  std::deque<SymbolInfo> infos;
  std::deque<SymbolValue> values;
  std::deque<std::vector<SymbolRecord*>> lists;
  std::vector<std::string> options;
  std::vector<std::string> appended;
  bool pending = false;
  int failCreate = 0, failAppend = 0, failSubmit = 0, failListInit = 0;
  int submits = 0, dataBinds = 0;
  int startStatus = 0, createStatus = 0;
  int listsReleased = 0;

 private:
  static bool equalNoCase(const char* a, const std::string& b) {
    for (size_t i = 0; i < b.size(); ++i)
      if (std::toupper((unsigned char)a[i]) != std::toupper((unsigned char)b[i])) return false;
    return true;
  }
  // Doubles the capacity unless more is needed: from 4, a need of 5 gives 8 and a need of 20 gives
  // 20. extra stores the capacity as a pointer-sized number, so a list passed in must have extra
  // null or set here.
  bool grow(SymbolList* l, int32_t need) {
    const auto cap = (int32_t)reinterpret_cast<intptr_t>(l->extra);
    if (need <= cap && l->items) return true;
    const int32_t n = need > cap * 2 ? need : cap * 2;
    auto* items = static_cast<SymbolRecord**>(std::calloc((size_t)n, sizeof(SymbolRecord*)));
    if (!items) return false;
    if (l->count) std::memcpy(items, l->items, sizeof(SymbolRecord*) * (size_t)l->count);
    listArrays_.push_back(items);   // freed with the fake, so a dropped list never dangles
    l->items = items;
    l->extra = reinterpret_cast<void*>((intptr_t)n);
    return true;
  }
  HostProgram fam_{};
  HostSubmit sub_{};
  std::vector<SymbolRecord**> listArrays_;
};
