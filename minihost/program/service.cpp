// The HostProgram family: the module's entry into the program service.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <limits>
#include <new>
#include <random>
#include <unordered_map>

#include <boost/math/distributions/non_central_t.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <vector>

#include "minihost/core/host.h"
#include "minihost/program/program.h"
#include "minihost/program/insert.h"
#include "minihost/ext/threadext.h"
#include "host/missing.h"

namespace minihost {

namespace {

using program::Program;
using program::programOf;

// Safe to repeat: a handle that already has a program keeps it and the call still returns 0. The
// program and the handle are tied to each other before noteProgramCreated is called, so whatever
// that call does finds a complete pair.
int create(ProgramHandle* h) {
  if (!h) return (int)kStatusNoService;
  if (h->host) return 0;
  auto* p = new Program;
  p->handle = h;
  h->host = p;
  noteProgramCreated(h);
  return 0;
}

// Deletes the program and clears the handle's host and deps, so a second call finds no host and
// returns at once. A handle emptied this way can be passed to create again.
void destroy(ProgramHandle* h) {
  if (!h || !h->host) return;
  // A copy's left-out notes belong to its source's count.
  if (programOf(h)->clone) {
    // A copy leaves here, before the left-out reports and before insertRelease, so only a program
    // that is not a copy goes through those steps.
    delete programOf(h);
    h->host = nullptr;
    h->deps = nullptr;
    return;
  }
  if (const int64_t n = programOf(h)->notesLeftOut; n > 0)
    logLine(MsgSeverity::Note, std::to_string(n) + " more note" + (n == 1 ? "" : "s") + " of program errors " +
                                   (n == 1 ? "was" : "were") + " left out (at most " +
                                   std::to_string(programOf(h)->errorLimit) + " are printed in a step).");
  if (const int64_t n = programOf(h)->failsLeftOut; n > 0)
    logLine(MsgSeverity::Note, std::to_string(n) + " more run-time ERROR line" + (n == 1 ? " was" : "s were") +
                                   " left out (at most " + std::to_string(Program::kMaxFailLines) +
                                   " are printed in a step).");
  // This has to run before the delete, while the handle still leads to a live program.
  insertRelease(h);
  delete programOf(h);
  h->host = nullptr;
  h->deps = nullptr;
}

}  // namespace

// The copy handle must be empty and must not be the source itself. The new program is attached
// before cloneProgram runs, because that call receives the handle. On failure everything is
// undone, so the caller gets back a handle with no host and no deps.
int programClone(ProgramHandle* source, ProgramHandle* copy) {
  Program* p = programOf(source);
  if (!p || !copy || copy->host || copy == source) return (int)kStatusNoService;
  auto* c = new Program;
  copy->host = c;
  copy->run = source->run;
  if (program::cloneProgram(*p, *c, copy) != 0) {
    delete c;
    copy->host = nullptr;
    copy->deps = nullptr;
    return (int)(0x1F800u | 2u);
  }
  return 0;
}

// Translates a symbol of the source program into its counterpart in the copy through cloneMap. The
// result is null when the handle holds no copy, or when the symbol has no entry in the map.
SymbolRecord* programCloneSym(ProgramHandle* copy, const SymbolRecord* s) {
  Program* p = programOf(copy);
  if (!p || !p->clone) return nullptr;
  auto it = p->cloneMap.find(s);
  return it == p->cloneMap.end() ? nullptr : it->second;
}

namespace {

int codeGen(ProgramHandle* h) {
  Program* p = programOf(h);
  return p ? p->codeGen() : (int)kStatusNoService;
}

int ready(ProgramHandle* h) {
  Program* p = programOf(h);
  return p && p->ready ? 1 : 0;
}

int runInit(ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p) return (int)kStatusNoService;
  p->link();
  return 0;
}

// An unknown code and a handle without a program both answer 0, which a caller cannot tell from a
// true zero. The codes 'g' and 'r' give the same answer.
int64_t infoGet(int code, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p) return 0;
  switch (code) {
    case 'l': return p->maxLag;
    case 'g': return p->usesDraws ? 1 : 0;
    case 's': return p->sections[0].statements;
    case 'x': return p->compileErrors;
    case 'r': return p->usesDraws ? 1 : 0;
    case 'v': return p->execErrors;
    default: return 0;
  }
}

// The comparison is made in upper case, so "details" works as well. An option that is not known
// here is ignored and still returns 0.
int optionSet(const char* o, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !o) return (int)kStatusNoService;
  std::string s = upper(o);
  if (s == "DETAILS" || s == "DEBUG") p->details = true;
  else if (s == "NODETAILS") p->details = false;
  return 0;
}

int listing(int kind, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p) return (int)kStatusNoService;
  std::string text = p->listing(kind);
  std::fputs(text.c_str(), config().log);
  std::fflush(config().log);
  return 0;
}

// The symbol of a name made of two parts, looked up in upper case; a name
// of ordinary length is put together on the stack (the module asks for
// RESID.y, PRED.y and the like by the thousand).
SymbolRecord* findUpper(const Program& p, std::string_view a, std::string_view b) {
  char buf[128];
  // Exactly 128 characters still fit, since the name is passed on with its length and needs no
  // closing zero. Anything longer takes the slower way through heap strings. For example "RESID."
  // and "y" become the seven characters RESID.Y in the buffer.
  if (a.size() + b.size() > sizeof buf) return p.find(upper(a) + upper(b));
  char* at = buf;
  for (std::string_view part : {a, b})
    for (char c : part) *at++ = (char)std::toupper((unsigned char)c);
  return p.find(std::string_view(buf, (size_t)(at - buf)));
}

// A length of 0 is accepted and looks up the empty name, whereas symFindEx refuses it. The name is
// read by its length and needs no closing zero.
SymbolRecord* symFind(const char* n, int32_t len, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !n || len < 0) return nullptr;
  return findUpper(*p, {}, std::string_view(n, (size_t)len));
}

SymbolRecord* symFindPrefixed(const char* pre, int32_t pl, const char* n, int32_t len, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !n || len < 0 || pl < 0) return nullptr;
  // A null prefix counts as an empty one whatever pl says, so the call then behaves like symFind.
  return findUpper(*p, std::string_view(pre ? pre : "", pre ? (size_t)pl : 0), std::string_view(n, (size_t)len));
}

SymbolRecord* symFirst(ProgramHandle* h) {
  Program* p = programOf(h);
  return p ? p->first : nullptr;
}

// Finds or creates. When the name already exists, that symbol is returned as it stands: kind and
// type apply to a new symbol only, so a caller that depends on them must check the result.
// symCreateEx returns null in that case instead.
SymbolRecord* symCreate(const char* n, int32_t len, char kind, char type, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !n || len <= 0) return nullptr;
  std::string name = upper(std::string_view(n, (size_t)len));
  if (SymbolRecord* s = p->find(name)) return s;
  // A zero kind or type stands for the defaults 'v' and 'n'.
  SymbolRecord* s = p->create(name, kind ? kind : 'v', type ? type : 'n');
  symFlagA(s) |= kSymACreated;
  return s;
}

SymbolRecord* symConstant(double v, const char* t, int32_t len, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p) return nullptr;
  return p->constant(v, t && len > 0 ? std::string(t, (size_t)len) : std::string());
}

SymbolInfo* symInfoAlloc(ProgramHandle* h) {
  Program* p = programOf(h);
  return p ? &p->infos.emplace_back() : nullptr;
}

// The record is kept in the program's own values, so the caller receives a pointer and does not
// free it. Its numbers start as missing, so that a cell nobody has filled cannot pass for a real
// zero.
SymbolValue* symValueAlloc(ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p) return nullptr;
  SymbolValue& v = p->values.emplace_back();
  for (double& d : v.value) d = kMissing;
  return &v;
}

// Mode 0 copies one number in and keeps no pointer to the storage. Other modes make the storage
// itself the symbol's cell, so it has to stay valid for as long as the symbol points to it.
int symStorageBind(SymbolRecord* s, const void* storage, int mode, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !s || !storage || !s->host) return (int)kStatusNoService;
  if (mode == 0) {
    // The value goes to the symbol's cell wherever that is (the module's,
    // or a derivative pattern's block).
    p->extra(s).own = *static_cast<const double*>(storage);
    // The symbol may currently read from a cell other than its own. The number is then written
    // through to that cell too, otherwise the program would go on seeing the old value.
    if (s->value != &p->extra(s).own) *s->value = p->extra(s).own;
    return 0;
  }
  // The cell keeps the program's current value unless it is the module's already.
  double* cell = const_cast<double*>(static_cast<const double*>(storage));
  // Binding the same cell again changes nothing here and leaves the program linked. A new cell
  // clears linked, because anything linked earlier was set up for the old address.
  if (s->value != cell) {
    s->value = cell;
    p->extra(s).bound = true;
    p->extra(s).derivCell = false;
    p->linked = false;
  }
  symFlagA(s) |= kSymAAssigned;
  return 0;
}

// Finds or creates the symbol by name and points it at the caller's storage without copying, so
// the storage must outlive its use by the program. The result in out is set to null first and
// filled at the very end, so a non-null out means that the binding is complete.
int symBindStorage(const char* n, int32_t len, char type, int32_t size, void* storage, ProgramHandle* h,
                   SymbolRecord** out) {
  Program* p = programOf(h);
  if (out) *out = nullptr;
  if (!p || !n || len <= 0 || !storage) return (int)kStatusNoService;
  std::string name = upper(std::string_view(n, (size_t)len));
  SymbolRecord* s = p->find(name);
  if (!s) {
    s = p->create(name, 'v', type == 'c' ? 'c' : 'n');
    symFlagA(s) |= kSymACreated;
  }
  symFlagB(s) |= kSymBCompiler;
  // A character symbol takes the buffer and its size as text and length, and linked stays as it
  // was. A numeric one must be exactly 8 bytes, the size of a double, and its new cell clears
  // linked.
  if (type == 'c') {
    s->type = 'c';
    s->text = static_cast<char*>(storage);
    s->length = size;
  } else {
    if (size != 8) return (int)kStatusNoService;
    s->value = static_cast<double*>(storage);
    p->extra(s).bound = true;
    p->extra(s).derivCell = false;
    p->linked = false;
  }
  symFlagA(s) |= kSymAAssigned;
  if (out) *out = s;
  return 0;
}

int symClassSet(SymbolRecord* s, int cls, int sub, ProgramHandle*) {
  if (!s) return (int)kStatusNoService;
  s->cls = (uint8_t)cls;
  s->subclass = (int16_t)sub;
  return 0;
}

// Lists keep their items in host memory; `extra` holds the capacity. Every
// item array is known with the order of its making, so that the end of a
// step releases the arrays its lists still hold.
std::unordered_map<void*, uint64_t>& listArrays() {
  static std::unordered_map<void*, uint64_t> m;
  return m;
}
uint64_t g_listSerial = 0;

// Makes room for need items in all, not for need more. The capacity at least doubles and is never
// below 8: a new list asked for 1 gets 8, and a full list of 8 asked for 9 gets 16. On a false
// return the list and its old array are unchanged, since realloc leaves the old block alone when
// it fails.
bool grow(SymbolList* l, int32_t need) {
  // The capacity is stored as a plain number in the pointer field extra. It is not an address and
  // must not be followed.
  int32_t cap = (int32_t)(intptr_t)l->extra;
  if (need <= cap && l->items) return true;
  int32_t ncap = std::max<int32_t>({need, cap * 2, 8});
  auto& arrays = listArrays();
  auto known = l->items ? arrays.find(l->items) : arrays.end();
  // An array the host no longer holds (released with its step) is not reused.
  SymbolRecord** old = known != arrays.end() ? l->items : nullptr;
  auto** items = static_cast<SymbolRecord**>(std::realloc(old, sizeof(SymbolRecord*) * (size_t)ncap));
  if (!items) return false;
  uint64_t serial = ++g_listSerial;
  if (old) {
    // A grown array keeps the serial of its first making although its address may change. A list
    // made before a mark and enlarged after it therefore still counts as older, and
    // listsReleaseSince leaves it alone.
    serial = known->second;
    arrays.erase(known);
  } else {
    // Without a known old array there are no items to carry over, so the count has to start again
    // at 0. The callers therefore read l->count after grow, not before.
    l->count = 0;
  }
  arrays.emplace(items, serial);
  l->items = items;
  l->extra = (void*)(intptr_t)ncap;
  return true;
}

// Overwrites the fields without reading them, so the list may be raw memory. For the same reason a
// list that still holds an array should go through listFree first, or that array stays allocated
// until listsReleaseSince takes it.
int listInit(SymbolList* l, int32_t cap, ProgramHandle*) {
  if (!l || cap < 0) return (int)kStatusNoService;
  l->count = 0;
  l->items = nullptr;
  l->extra = nullptr;
  return grow(l, std::max(cap, 1)) ? 0 : (int)kStatusNoService;
}

// The symbol is not checked, so a null item can enter a list. symListPrefixed allows for that and
// symListTrim refuses it.
int listAdd(SymbolList* l, SymbolRecord* s, ProgramHandle*) {
  if (!l || !grow(l, l->count + 1)) return (int)kStatusNoService;
  l->items[l->count++] = s;
  return 0;
}

// Compares addresses, not names, by walking the list from the front. Building a long list through
// listAddUnique therefore takes time that grows with the square of its length.
bool holds(const SymbolList* l, const SymbolRecord* s) {
  for (int32_t i = 0; i < l->count; ++i)
    if (l->items[i] == s) return true;
  return false;
}

int listAddUnique(SymbolList* l, SymbolRecord* s, ProgramHandle* h) {
  if (!l) return (int)kStatusNoService;
  return holds(l, s) ? 0 : listAdd(l, s, h);
}

// Grows once for the whole batch and then fills, so a failure adds nothing. The source a must not
// lie inside the list's own array, because grow may move that array; listAppendList and listCopy
// pass a separate vector for this reason.
int listAddArray(SymbolList* l, int32_t n, SymbolRecord* const* a, ProgramHandle*) {
  if (!l || n < 0 || (n && !a) || !grow(l, l->count + n)) return (int)kStatusNoService;
  for (int32_t i = 0; i < n; ++i) l->items[l->count++] = a[i];
  return 0;
}

int listAppendList(SymbolList* d, const SymbolList* s, ProgramHandle* h) {
  if (!d || !s) return (int)kStatusNoService;
  // Appending a list to itself copies the items first.
  std::vector<SymbolRecord*> items(s->items, s->items + s->count);
  return listAddArray(d, (int32_t)items.size(), items.data(), h);
}

// The target must be an initialised list, since its array and capacity are reused where they
// suffice. Its former items are dropped by setting the count to 0.
int listCopy(const SymbolList* s, SymbolList* d, ProgramHandle* h) {
  if (!s || !d) return (int)kStatusNoService;
  if (s == d) return 0;
  std::vector<SymbolRecord*> items(s->items, s->items + s->count);
  d->count = 0;
  return listAddArray(d, (int32_t)items.size(), items.data(), h);
}

// Keeps the order of the remaining items and drops every occurrence of a removed one: A, B, A, C
// without A gives B, C. The result is collected before d is touched, so s and d may be the same
// list.
int listMinus(const SymbolList* s, int32_t n, SymbolRecord* const* rm, SymbolList* d, ProgramHandle* h) {
  if (!s || !d || n < 0) return (int)kStatusNoService;
  std::vector<SymbolRecord*> keep;
  for (int32_t i = 0; i < s->count; ++i) {
    bool drop = false;
    for (int32_t k = 0; k < n && !drop; ++k) drop = rm[k] == s->items[i];
    if (!drop) keep.push_back(s->items[i]);
  }
  d->count = 0;
  return listAddArray(d, (int32_t)keep.size(), keep.data(), h);
}

// Appends to what the list already holds and does not look for duplicates. A negative sub accepts
// any subclass. If an add fails, the symbols added before it stay in the list.
int listByClass(SymbolList* l, int cls, int sub, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !l) return (int)kStatusNoService;
  for (SymbolRecord* s = p->first; s; s = s->next)
    if (s->cls == cls && (sub < 0 || s->subclass == sub))
      if (int rc = listAdd(l, s, h)) return rc;
  return 0;
}

// The prefix is put in upper case and compared byte by byte with the stored names. An empty prefix
// matches every symbol of the program, and matches are appended in the order of the symbol chain.
int listByPrefix(SymbolList* l, const char* prefix, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !l || !prefix) return (int)kStatusNoService;
  std::string pre = upper(prefix);
  for (SymbolRecord* s = p->first; s; s = s->next)
    if (s->nameLen >= pre.size() && std::memcmp(s->name, pre.data(), pre.size()) == 0)
      if (int rc = listAdd(l, s, h)) return rc;
  return 0;
}

// An array is freed only if listArrays still knows it. One that listsReleaseSince has already
// released is merely forgotten here, which prevents a second free. The fields are cleared in both
// cases, so the call can be repeated.
void listFree(SymbolList* l) {
  if (!l) return;
  if (l->items && listArrays().erase(l->items)) std::free(l->items);
  l->items = nullptr;
  l->count = 0;
  l->extra = nullptr;
}

// Picks one of the five dependency vectors of a symbol. The pointer leads into the symbol's own
// data, so it shows later changes and must not be kept once the symbol is gone. An unknown list
// number gives null, which the callers treat as an empty list.
const std::vector<SymbolRecord*>* depList(ProgramDeps* d, SymbolRecord* s, int list) {
  if (!d || !s || !s->host) return nullptr;
  auto* x = static_cast<program::SymExtra*>(s->host);
  switch (list) {
    case kDepDirect: return &x->links().depsDirect;
    case kDepIndirect: return &x->links().depsIndirect;
    case kDepLagged: return &x->links().depsLagged;
    case kDepUsersDirect: return &x->links().usersDirect;
    case kDepUsersIndirect: return &x->links().usersIndirect;
    default: return nullptr;
  }
}

int depListHas(ProgramDeps* d, SymbolRecord* s, int list) {
  const auto* v = depList(d, s, list);
  return v && !v->empty() ? 1 : 0;
}

// Steps through a list with the previous item as the only cursor. For a list A, B the calls give A
// for a null prev, then B, then null. Each step searches for prev from the front, and a prev that
// is no longer in the list ends the walk.
SymbolRecord* depListNext(ProgramDeps* d, SymbolRecord* s, SymbolRecord* prev, int list) {
  const auto* v = depList(d, s, list);
  if (!v || v->empty()) return nullptr;
  if (!prev) return v->front();
  auto it = std::find(v->begin(), v->end(), prev);
  if (it == v->end() || ++it == v->end()) return nullptr;
  return *it;
}

int depTest(ProgramDeps* d, SymbolRecord* a, SymbolRecord* b, int list) {
  const auto* v = depList(d, a, list);
  return v && std::find(v->begin(), v->end(), b) != v->end() ? 1 : 0;
}

// A symbol never becomes its own dependency here, and one that is already listed is not added
// again; both cases return 0. The derived lists are rebuilt after each real addition, so a caller
// with many pairs pays for a rebuild each time.
int depAdd(ProgramDeps* d, SymbolRecord* s, SymbolRecord* on, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !s || !on || !s->host || !on->host) return (int)kStatusNoService;
  // A ProgramDeps pointer is the Program pointer under another type. Null is accepted and means
  // the handle's own program, while the deps of another program are refused.
  if (d && d != reinterpret_cast<ProgramDeps*>(p)) return (int)kStatusNoService;
  auto& direct = p->extra(s).more().depsDirect;
  if (s != on && std::find(direct.begin(), direct.end(), on) == direct.end()) {
    direct.push_back(on);
    p->buildDeps();
  }
  return 0;
}

int depBuild(int, ProgramDeps* d, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || (d && d != reinterpret_cast<ProgramDeps*>(p))) return (int)kStatusNoService;
  p->buildDeps();
  return 0;
}

// Sorts the declared symbols into three lists in the order of declaration. Whatever is neither
// endogenous nor exogenous goes to the third list. A null list means that its group is not wanted,
// and symbols already present are not repeated.
int declLists(SymbolList* first, SymbolList* second, SymbolList* parms, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p) return (int)kStatusNoService;
  for (const auto& [kind, sym] : p->declOrder) {
    SymbolList* l = kind == program::Decl::Endogenous ? first : kind == program::Decl::Exogenous ? second : parms;
    if (!l) continue;
    if (const int rc = listAddUnique(l, sym, h)) return rc;
  }
  return 0;
}

// Gives the address of each symbol's value cell, not the value, so out needs room for count
// pointers. An address taken here no longer belongs to the symbol once symStorageBind or
// symBindStorage gives it another cell.
int symListPrefixed(const SymbolList* l, double** out, ProgramHandle* h) {
  if (!programOf(h) || !l || (l->count > 0 && !out)) return (int)kStatusNoService;
  for (int32_t i = 0; i < l->count; ++i) out[i] = l->items[i] ? l->items[i]->value : nullptr;
  return 0;
}

int symListRelease(SymbolList* l, ProgramHandle* h) {
  if (!programOf(h) || !l) return (int)kStatusNoService;
  listFree(l);
  return 0;
}

// Returns a yes or no, not a status: 0 covers a bad argument, a symbol that is not numeric and one
// without an initial value. In these cases the caller's value is left untouched.
int symInitGet(const SymbolRecord* sym, double* value, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !sym || !value || sym->type != 'n') return 0;
  const program::SymExtra& x = p->extra(const_cast<SymbolRecord*>(sym));
  if (!x.hasInit) return 0;
  *value = x.init;
  return 1;
}

// Reads the list as pairs, a symbol followed by the one that gives its start value, so the count
// must be even. All pairs are checked before initPairs is replaced; a faulty list therefore leaves
// the earlier pairs in force.
int symListTrim(const SymbolList* l, void*, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !l || l->count < 0 || l->count % 2 != 0 || (l->count && !l->items)) return (int)kStatusNoService;
  std::vector<std::pair<SymbolRecord*, SymbolRecord*>> pairs;
  for (int32_t i = 0; i < l->count; i += 2) {
    if (!l->items[i] || !l->items[i + 1]) return (int)kStatusNoService;
    pairs.emplace_back(l->items[i], l->items[i + 1]);
  }
  p->initPairs = std::move(pairs);
  // A state started from a parameter depends on it: its equation names it,
  // and so does every variable computed from the state.
  bool changed = false;
  auto depend = [&](SymbolRecord* s, SymbolRecord* v) {
    auto& deps = p->extra(s).more().depsDirect;
    if (std::find(deps.begin(), deps.end(), v) != deps.end()) return;
    deps.push_back(v);
    changed = true;
  };
  for (const auto& [d, v] : p->initPairs) {
    // Symbols of kind 'l', the kind that symFindAt gives to constants, cannot change and so add no
    // dependency.
    if (v->kind == 'l') continue;
    for (const auto& [dert, y] : p->dertStates) {
      // Either half of a dertStates entry may be named in the pair. With the entry (d, y), the
      // pairs (d, v) and (y, v) both make y depend on v, and the symbol RESID.y too if the program
      // has one.
      if (d != dert && d != y) continue;
      depend(y, v);
      if (SymbolRecord* r = p->find("RESID." + std::string(y->name))) depend(r, v);
    }
  }
  // The rebuild waits until all pairs are done and is skipped if no dependency was new, so a
  // repeated call with the same list costs no rebuild.
  if (changed) p->buildDeps();
  return 0;
}

// Keeps the address, not the number, so the caller can switch sections by writing to the word, and
// the word must outlive the binding. After a null, execErrorReport falls back to the program's
// default section.
int execAreaBind(int32_t* word, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p) return (int)kStatusNoService;
  p->sectionWord = word;
  return 0;
}

int execReset(int fresh, int, int, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p) return (int)kStatusNoService;
  p->reset(fresh != 0);
  return 0;
}

// The result is an execution status of the kind that execErrorReport takes, so a handle without a
// program answers kExecFailure here and not kStatusNoService.
int exec(void*, void*, void*, int, int, int, int, int, int32_t* errors, int, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p) return kExecFailure;
  return p->exec(errors);
}

int execFinish(ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p) return (int)kStatusNoService;
  p->finish();
  return 0;
}

void* execStateSave(void* prev, ProgramHandle* h) {
  Program* p = programOf(h);
  return p ? p->saveState(static_cast<program::ExecState*>(prev)) : nullptr;
}

int execStateRestore(void* st, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !st) return (int)kStatusNoService;
  p->restoreState(static_cast<program::ExecState*>(st));
  return 0;
}

int execErrorLimitSet(int32_t limit, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p) return (int)kStatusNoService;
  p->errorLimit = limit;
  return 0;
}

// A copy refuses new text, as it refuses declarations. The text is taken by its length and copied
// into a string, while the label must end with a zero; a null label counts as an empty one.
int sectionAdd(int32_t sec, const char* label, const char* text, int32_t len, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || p->clone || !text || len < 0) return (int)kStatusNoService;
  return p->addSectionText(sec, label ? label : "", std::string(text, (size_t)len)) ? 0 : (int)(0x1F800u | 2u);
}

// The kind letter is translated into program::Decl before anything is stored, so an unknown letter
// changes nothing. The name goes on in its given case, as no upper is applied here.
int declare(int kind, const char* name, int32_t len, double v, int hasValue, const char* text, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || p->clone || !name || len <= 0) return (int)kStatusNoService;
  program::Decl d;
  switch (kind) {
    case 'e': d = program::Decl::Endogenous; break;
    case 'x': d = program::Decl::Exogenous; break;
    case 'p': d = program::Decl::Parms; break;
    case 'c': d = program::Decl::Control; break;
    case 'i': d = program::Decl::Instruments; break;
    case 'v': d = program::Decl::Var; break;
    case 'd': d = program::Decl::Id; break;
    case 'l': d = program::Decl::Label; break;
    default: return (int)kStatusNoService;
  }
  p->declare(d, std::string(name, (size_t)len), v, hasValue != 0, text ? text : "");
  return 0;
}

int dataBindNames(const char* const* names, int32_t count, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || count < 0 || (count && !names)) return (int)kStatusNoService;
  std::vector<std::string> cols;
  // A null name becomes an empty string instead of being skipped, so each column keeps its
  // position.
  for (int32_t i = 0; i < count; ++i) cols.emplace_back(names[i] ? names[i] : "");
  p->bindData(cols);
  return 0;
}

// Turns a name into one made of letters, digits and underscores, at most 32 long and not starting
// with a digit: "1st var" becomes _1st_var. On entry length is the length of name, not the size of
// the buffer, and on return it is the length written. The buffer must have room for up to 32
// characters and gets no closing zero.
int symOutputBind(const char* name, int, int32_t* length, char* buffer, ProgramHandle* h, SymbolRecord* s) {
  Program* p = programOf(h);
  if (!p || !length || !buffer || (!name && !s)) return (int)kStatusNoService;
  const std::string n = name ? std::string(name, (size_t)std::max<int32_t>(*length, 0)) : std::string(s->name, s->nameLen);
  std::string out;
  for (char c : n) out += (std::isalnum((unsigned char)c) || c == '_') ? c : '_';
  if (!out.empty() && std::isdigit((unsigned char)out[0])) out = "_" + out;
  // The cut comes after the underscore has been put in front, so a 32-character name that starts
  // with a digit loses its last character.
  if (out.size() > 32) out.resize(32);
  if (out.empty()) out = "_";
  // The flag is set when the output name differs from the input for any reason, be it a replaced
  // character, the leading underscore or the cut. It needs a symbol to be set on.
  if (s && out != n) symFlagB(s) |= kSymBNameAltered;
  std::memcpy(buffer, out.data(), out.size());
  *length = (int32_t)out.size();
  return 0;
}

SymbolRecord* exprFromText(const char* t, int32_t len, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !t || len <= 0) return nullptr;
  return p->exprFromText(std::string(t, (size_t)len));
}

// Returns the length of the whole text even if only a part fitted. A text of 10 characters with
// size 5 stores 4 and a closing zero and returns 10, so a caller can ask first with a null buffer
// and allocate the result plus 1.
int32_t exprToText(SymbolRecord* s, char* buf, int32_t size, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !s) return 0;
  const std::string t = p->exprToText(s);
  if (buf && size > 0) {
    const size_t n = std::min(t.size(), (size_t)size - 1);
    std::memcpy(buf, t.data(), n);
    buf[n] = 0;
  }
  return (int32_t)t.size();
}

int execOptionSet(int code, void*, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p) return (int)kStatusNoService;
  // Simulated draws see the same random numbers in every pass: the
  // estimation marks the stream once and returns to the mark.
  if (code == kExecOptMarkDraws) {
    // The mark is stored in the program and is not used up by a rewind, so one mark serves any
    // number of passes. A rewind without an earlier mark does nothing and still returns 0.
    p->drawMark = program::drawStream();
    p->drawMarked = true;
    return 0;
  }
  if (code == kExecOptRewindDraws) {
    if (p->drawMarked) program::drawStream() = p->drawMark;
    return 0;
  }
  // Codes other than the two above are only collected, in the order they came, until progReset
  // empties the list.
  p->execOptions.push_back(code);
  return 0;
}

// ------------------------------------------------ lifetime between groups
int open(ProgramHandle* h) {
  if (!h) return (int)kStatusNoService;
  return create(h);
}

// Resets the execution state, empties the frame and call stacks and puts the error limit back to
// 20, so a limit set by execErrorLimitSet has to be set again afterwards. Clearing the program as
// a whole is the work of progClear.
int progReset(ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p) return (int)kStatusNoService;
  p->reset(true);
  p->frames.clear();
  p->linkStack.clear();
  p->callStack.clear();
  p->errorLimit = 20;
  p->execOptions.clear();
  return 0;
}

int progClear(ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p) return (int)kStatusNoService;
  p->clearAll();
  return 0;
}

int partClear(int part, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || part < 0 || part > 4) return (int)kStatusNoService;
  p->clearSection(part);
  // The derivatives are dropped whichever part was cleared, and derivFlag goes with them so that
  // it cannot outlast them.
  p->deriv.reset();   // derivative code may belong to the cleared part
  p->derivFlag = nullptr;
  return 0;
}

// ------------------------------------------------------- symbol look-ups
SymbolRecord* symFindEx(const char* n, int32_t len, char, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !n || len <= 0) return nullptr;
  return p->find(upper(std::string_view(n, (size_t)len)));
}

// Creates only: a name that already exists gives null, which lets the caller notice a clash that
// symCreate would hide. Any type other than 'c' becomes numeric.
SymbolRecord* symCreateEx(const char* n, int32_t len, char kind, char type, int subtype, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !n || len <= 0) return nullptr;
  std::string name = upper(std::string_view(n, (size_t)len));
  if (p->find(name)) return nullptr;
  SymbolRecord* s = p->create(name, kind ? kind : 'v', type == 'c' ? 'c' : 'n');
  s->subclass = (int16_t)subtype;
  symFlagA(s) |= kSymACreated;
  return s;
}

// Character constants are named by their text in double quotes, which no
// variable name can be; the text keeps its case.
SymbolRecord* symFindAt(const char* t, int32_t len, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || len < 0 || (len && !t)) return nullptr;
  const std::string text(t ? t : "", (size_t)len);
  const std::string name = "\"" + text + "\"";
  // A symbol can carry this name without being a character constant. It is then refused with null,
  // and no second symbol of the same name is made.
  if (SymbolRecord* s = p->find(name)) return s->kind == 'l' && s->type == 'c' ? s : nullptr;
  SymbolRecord* s = p->create(name, 'l', 'c');
  program::SymExtra& x = p->extra(s);
  // An empty constant gets one blank as its value, so its length is 1 and not 0. Its name is still
  // just the two quotes, so it remains a different symbol from the constant written as one blank.
  x.more().textValue = text.empty() ? std::string(1, ' ') : text;
  // The symbol points straight into textValue, so that string must not be changed or moved while
  // the symbol is in use. The length is taken from it as well, to count the blank of an empty
  // constant.
  s->text = x.more().textValue.data();
  s->length = (int32_t)x.more().textValue.size();
  symFlagB(s) |= kSymBCompiler;
  return s;
}

SymbolRecord* symLookupAt(const char* name, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !name) return nullptr;
  return p->find(upper(name));
}

// ---------------------------------------------------- execution reports
int execVarsSet(const SymbolList* vars, void*, int flags, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !vars || (vars->count && !vars->items)) return (int)kStatusNoService;
  for (int32_t i = 0; i < vars->count; ++i)
    if (!vars->items[i] || !vars->items[i]->host) return (int)kStatusNoService;
  if (!(flags & 8)) return 0;
  for (int32_t i = 0; i < vars->count; ++i) {
    SymbolRecord* s = vars->items[i];
    if (s->info && s->info->label && s->info->labelLen > 0) continue;
    // The text is stored in the program's texts because the label is only a pointer to it. It
    // stays valid as long as the program keeps that entry.
    const std::string& text = p->texts.emplace_back(p->exprToText(s));
    if (!s->info) s->info = &p->infos.emplace_back();
    s->info->label = text.c_str();
    s->info->labelLen = (int32_t)text.size();
  }
  return 0;
}

// Writes one line to the log for how an execution ended and returns 0 for a failed execution too,
// since the status was reported as asked. The section comes from the bound word if there is one. A
// clean end writes nothing.
int execErrorReport(int status, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p) return (int)kStatusNoService;
  const int si = p->sectionWord ? *p->sectionWord : p->defaultSection;
  const char* part = si == kSectionTest ? "TEST" : si == kSectionRestrict ? "RESTRICT"
                   : si == kSectionEstimate ? "ESTIMATE" : nullptr;
  std::string where = part ? std::string(" in the ") + part + " code" : std::string(" in the model program");
  // Only the sections 1, 3 and 4 are looked up by their own number; any other uses the labels of
  // section 0, and these are not printed unless part is set. With the labels a and b the text
  // reads: in the TEST code of "a", "b".
  const auto& labels = p->sections[si == 1 || si == 3 || si == 4 ? si : 0].labels;
  if (part && !labels.empty()) {
    where += " of ";
    for (size_t i = 0; i < labels.size(); ++i) where += (i ? ", \"" : "\"") + labels[i] + "\"";
  }
  switch (status) {
    case kExecClean: return 0;
    case kExecDelete: logLine(MsgSeverity::Note, "A DELETE statement ended the execution" + where + "."); return 0;
    case kExecStop: logLine(MsgSeverity::Note, "A STOP statement ended the execution" + where + "."); return 0;
    case kExecAbort: logLine(MsgSeverity::Error, "An ABORT statement ended the execution" + where + "."); return 0;
    default:
      logLine(MsgSeverity::Error, "The execution failed" + where + " (status " + std::to_string(status) + ").");
      return 0;
  }
}

int execErrorDump(int level, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p) return (int)kStatusNoService;
  std::fputs(p->errorDump(level).c_str(), config().log);
  std::fflush(config().log);
  return 0;
}

// ------------------------------------------------------ program text
int textFind(const char* t, int32_t len, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !t || len <= 0) return 0;
  const std::string needle(t, (size_t)len);
  for (const auto& sec : p->sections)
    if (sec.text.find(needle) != std::string::npos) return 1;
  return 0;
}

int listing2(ProgramHandle* h) {
  if (int rc = listing(1, h)) return rc;
  return listing(2, h);
}

// ------------------------------------------------- arrays and matrices
int memStats(ProgramHandle* h, uint32_t* counters) {
  Program* p = programOf(h);
  if (!p || !counters) return (int)kStatusNoService;
  p->memStats(counters);
  return 0;
}

// The block is zero-filled by the closing parentheses of the new expression and recorded in the
// program's blocks. A request for 0 bytes still gets a block of 1, so null always means a refusal,
// while blockBytes counts the bytes as asked for.
void* memAlloc(ProgramHandle* h, size_t bytes) {
  Program* p = programOf(h);
  if (!p || bytes > ((size_t)1 << 40)) return nullptr;
  auto* block = new (std::nothrow) unsigned char[std::max<size_t>(bytes, 1)]();
  if (!block) return nullptr;
  p->blocks.emplace_back(block);
  p->blockBytes += bytes;
  return block;
}

// Starts from the description of a single value with one dimension, then overwrites it if the
// symbol belongs to an array. The result is remembered in the symbol's extra data, so arrayCreate
// and arrayInfoGet return the same description on later calls.
SymArrayInfo* newArrayInfo(Program* p, SymbolRecord* s) {
  SymArrayInfo& in = p->arrayInfos.emplace_back();
  in.type = s->type == 'c' ? 'c' : 'n';
  in.matType = 'n';
  in.nDim = 1;
  in.length = s->type == 'c' ? (uint32_t)std::max(s->length, 0) : 8;
  in.dimProd = 1;
  const int id = p->extra(s).arrayId;
  if (id >= 0 && id < (int)p->arrays.size()) {
    program::ArrayInfo& a = p->arrays[(size_t)id];
    const size_t nd = std::min<size_t>(a.hi.size(), 6);
    in.nDim = (int16_t)nd;
    // Only the extents are kept, not the bounds: an array from 0 to 4 gets the extent 5. At most
    // six dimensions are described.
    for (size_t k = 0; k < nd; ++k) in.dim[k] = (uint32_t)(a.hi[k] - a.lo[k] + 1);
    uint32_t m = 1;
    // Works from the last dimension back, so that the last subscript moves fastest. For the
    // extents 2, 3, 4 it sets mult[1] to 4 and mult[0] to 12. The last dimension gets no
    // multiplier, and fullOffset uses 1 for it.
    for (size_t k = nd; k-- > 1;) {
      m *= in.dim[k];
      in.mult[k - 1] = m;
    }
    in.dimProd = (uint32_t)a.size;
    // Only a temporary array has storage in one piece to point to. The element functions return
    // null for a description without data.
    if (a.temporary) in.data = a.chr ? static_cast<void*>(a.text.data()) : static_cast<void*>(a.temp.data());
  }
  p->extra(s).arrayInfo = &in;
  return &in;
}

SymArrayInfo* arrayCreate(SymbolRecord* s, ProgramHandle* h) {
  Program* p = programOf(h);
  if (!p || !s || !s->host) return nullptr;
  if (SymArrayInfo* in = p->extra(s).arrayInfo) return in;
  return newArrayInfo(p, s);
}

// Without the bit 1 in flags this only returns a description made earlier. With it, one is made on
// demand, but for arrays only; arrayCreate also describes plain symbols.
SymArrayInfo* arrayInfoGet(ProgramHandle* h, const char* n, int32_t len, int flags) {
  Program* p = programOf(h);
  if (!p || !n || len <= 0) return nullptr;
  SymbolRecord* s = p->find(upper(std::string_view(n, (size_t)len)));
  if (!s) return nullptr;
  if (SymArrayInfo* in = p->extra(s).arrayInfo) return in;
  if ((flags & 1) && p->extra(s).arrayId >= 0) return newArrayInfo(p, s);
  return nullptr;
}

// Offset of the element of full storage; -1 out of range.
int64_t fullOffset(const SymArrayInfo* in, const int32_t* subs) {
  if (!in || !subs || !in->data || in->nDim < 1 || in->nDim > 6) return -1;
  int64_t off = 0;
  for (int k = 0; k < in->nDim; ++k) {
    if (subs[k] < 1 || (uint32_t)subs[k] > in->dim[k]) return -1;
    off += (int64_t)(subs[k] - 1) * (k + 1 < in->nDim ? (int64_t)in->mult[k] : 1);
  }
  return off < (int64_t)in->dimProd ? off : -1;
}

void* accessNum(SymArrayInfo* in, const int32_t* subs) {
  const int64_t off = fullOffset(in, subs);
  return off < 0 ? nullptr : static_cast<double*>(in->data) + off;
}

// Symmetric storage holds only the lower triangle, row after row, so (i, j) and (j, i) are one
// cell and the larger subscript is taken as the row. Element (3, 2) lies at 3 * 2 / 2 + 2 - 1 = 4,
// and (2, 3) gives the same address.
void* accessNumSx(SymArrayInfo* in, const int32_t* subs) {
  if (!in || !subs || !in->data || in->nDim != 2) return nullptr;
  int64_t i = subs[0], j = subs[1];
  if (i < j) std::swap(i, j);
  if (j < 1 || i > (int64_t)in->dim[0] || i > (int64_t)in->dim[1]) return nullptr;
  const int64_t off = i * (i - 1) / 2 + j - 1;
  return off < (int64_t)in->dimProd ? static_cast<double*>(in->data) + off : nullptr;
}

void* accessChar(SymArrayInfo* in, const int32_t* subs) {
  const int64_t off = fullOffset(in, subs);
  // Character elements lie side by side at a fixed width, so the element number is multiplied by
  // the length in bytes.
  return off < 0 ? nullptr : static_cast<char*>(in->data) + off * (int64_t)in->length;
}

// ------------------------------------------ host functions bound by name
// One library: the distribution functions of the function library.
const char* const kRoutines[] = {"CDF", "PDF", "LOGPDF", "QUANTILE", "RAND", "STREAMINIT"};
// This table, kRoutines and the entries in functionLoad share one index, which is also the id
// handed to the caller and the Form of distEntry. A new routine has to be added at the same place
// in each, and kRoutineCount raised.
const char kRoutineKinds[] = {'U', 'U', 'U', 'U', 'U', 'B'};
constexpr int32_t kRoutineCount = 6;
// Only the address matters: it is the library handle that routineFind and functionLoad compare
// against. The value is not read.
int kLibraryTag = 0;
// The stream of RAND; STREAMINIT seeds it.
std::mt19937_64& randStream() {
  static std::mt19937_64 g(5489u);
  return g;
}

void* routineLibrary() { return &kLibraryTag; }

// Name and kind must both match, so a known name asked for with another kind is not found. On
// failure id keeps its old value, while info is set to null in either case.
int routineFind(void* lib, const char* n, int32_t len, char kind, void** info, int32_t* id) {
  if (info) *info = nullptr;
  if (lib != &kLibraryTag || !n || len <= 0 || !id) return (int)kStatusNoService;
  const std::string name = upper(std::string_view(n, (size_t)len));
  for (int32_t k = 0; k < kRoutineCount; ++k)
    if (name == kRoutines[k] && kind == kRoutineKinds[k]) {
      *id = k;
      return 0;
    }
  return (int)kStatusNoService;
}

bool frameNumber(HostCallFrame* f, int j, double& v);

// The normal mixture's CDF at x: the weights p, means m and standard
// deviations s of its k components.
double mixCdf(double x, size_t k, const double* p, const double* m, const double* s) {
  double sum = 0;
  for (size_t j = 0; j < k; ++j) sum += p[j] * boost::math::cdf(boost::math::normal_distribution<double>(m[j], s[j]), x);
  return sum;
}

// Its upper tail 1 - F(x), summed from the components' own upper tails.
double mixSf(double x, size_t k, const double* p, const double* m, const double* s) {
  double sum = 0;
  for (size_t j = 0; j < k; ++j)
    sum += p[j] * boost::math::cdf(boost::math::complement(boost::math::normal_distribution<double>(m[j], s[j]), x));
  return sum;
}

// QUANTILE('NORMALMIX', u, k, p1..pk, m1..mk, s1..sk): the x at which the
// mixture's CDF reaches u, 0 < u < 1. The weights must be nonnegative and
// sum to 1. The answer lies between the smallest and the largest of the
// components' own quantiles at u; bisection narrows that bracket to the
// last bit (at most a little over a thousand halvings).
int32_t mixQuantile(const std::vector<double>& a, double* result) {
  const double u = a[0];
  // Written as a negated test so that a NaN, for which every comparison is false, is refused too.
  // The bounds 0 and 1 are excluded because the normal quantile is infinite there.
  if (!(u > 0 && u < 1)) return 1;
  const size_t k = (size_t)a[1];
  const double* p = &a[2];
  const double* m = &a[2 + k];
  const double* s = &a[2 + 2 * k];
  // The bracket starts inside out, so the first component with weight sets both ends. If none has
  // weight, lo stays above hi and the test after the loop refuses the call.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo, total = 0;
  for (size_t j = 0; j < k; ++j) {
    total += p[j];
    // A component without weight does not shape the mixture and must not widen the bracket.
    if (p[j] == 0) continue;
    const double q = boost::math::quantile(boost::math::normal_distribution<double>(m[j], s[j]), u);
    lo = std::min(lo, q);
    hi = std::max(hi, q);
  }
  if (std::fabs(total - 1) > 1e-9 || !(lo <= hi)) return 1;
  // Above the median the upper tail 1 - F is compared, so that a u near 1
  // keeps its digits.
  const bool upper = u > 0.5;
  const double q = 1 - u;
  // With means 0 and 10, deviations 1, equal weights and u = 0.25, the bracket is about -0.67 to
  // 9.33. The first middle, 4.33, has a CDF near 0.5 and becomes the new hi. A single weighted
  // component gives lo equal to hi, and the loop does not run at all.
  for (int i = 0; i < 2200 && lo < hi; ++i) {
    const double mid = lo + (hi - lo) / 2;
    // Once lo and hi are neighbouring doubles, the middle falls on one of them and no further step
    // can narrow the bracket.
    if (mid <= lo || mid >= hi) break;
    const bool below = upper ? mixSf(mid, k, p, m, s) > q : mixCdf(mid, k, p, m, s) < u;
    if (below) lo = mid;
    else hi = mid;
  }
  *result = hi;
  return 0;
}

// CDF('NORMALMIX', x, k, p1..pk, m1..mk, s1..sk) and its QUANTILE, and the
// noncentral CDF('T', x, df, nc) that the copulas call.
int32_t mixOrNct(HostCallFrame* f, const std::string& dist, double* result, bool quantile) {
  // Holds the arguments after the distribution name, so a[0] is x or u and a[1] is df or k. For
  // "T" the caller has made sure that there are exactly three.
  std::vector<double> a((size_t)(f->argCount - 1));
  for (int j = 1; j < f->argCount; ++j)
    if (!frameNumber(f, j, a[(size_t)j - 1]) || std::isnan(a[(size_t)j - 1])) return 1;
  // The Boost functions report bad arguments and overflow by throwing. The exception is caught
  // here and turned into a missing result with return code 1, so it does not travel on into the
  // caller of the routine.
  try {
    if (dist == "T") {
      if (!(a[1] > 0) || !std::isfinite(a[2]) || std::isinf(a[0])) return 1;
      if (a[2] == 0) *result = boost::math::cdf(boost::math::students_t_distribution<double>(a[1]), a[0]);
      else *result = boost::math::cdf(boost::math::non_central_t_distribution<double>(a[1], a[2]), a[0]);
      return 0;
    }
    if (a.size() < 2 || !(a[1] >= 1) || a[1] != std::floor(a[1])) return 1;
    const size_t k = (size_t)a[1];
    // The count must match exactly: two components need 2 + 3 * 2 = 8 values, which makes 9
    // arguments with the name. This also keeps the indexing below within the vector.
    if (a.size() != 2 + 3 * k) return 1;
    for (size_t j = 0; j < k; ++j) {
      const double p = a[2 + j], m = a[2 + k + j], sd = a[2 + 2 * k + j];
      if (!(p >= 0) || !std::isfinite(p) || !(sd > 0) || !std::isfinite(sd) || !std::isfinite(m)) return 1;
    }
    if (quantile) return mixQuantile(a, result);
    *result = mixCdf(a[0], k, &a[2], &a[2 + k], &a[2 + 2 * k]);
    return 0;
  } catch (...) {
    *result = kMissing;
    return 1;
  }
}

// Serves CDF, PDF, LOGPDF and QUANTILE as Form 0 to 3, the index in kRoutines. The result is set
// to missing before the arguments are looked at, so an early refusal leaves no stale number
// behind.
template <int Form>
int32_t distEntry(HostCallFrame* f, double* result) {
  if (!result) return 1;
  *result = kMissing;
  if (!f || f->argCount < 2) return 1;
  const HostCallArg* a0 = hostCallArg(f, 0);
  if (a0->kind != 6 || !a0->ptr) return 1;
  const auto* d = static_cast<const HostTextDesc*>(a0->ptr);
  std::string dist = d->text ? upper(std::string_view(d->text, (size_t)d->length)) : std::string();
  while (!dist.empty() && dist.back() == ' ') dist.pop_back();
  // The mixture takes three values a component, beyond the others' limit.
  if ((Form == 0 || Form == 3) && dist == "NORMALMIX") return mixOrNct(f, dist, result, Form == 3);
  // At most 11 numbers follow the name, so args with its 12 places cannot overflow. The mixture
  // has already left by now and is not bound by this limit.
  if (f->argCount > 12) return 1;
  if (Form == 0 && dist == "T" && f->argCount == 4) return mixOrNct(f, dist, result, false);
  // The function is looked up under a joined name such as CDF.NORMAL, so the distributions known
  // here are those of the program's own function table.
  const int fn = program::functionId(std::string(kRoutines[Form]) + "." + dist);
  if (fn < 0) return kStatusUnknownDistribution;
  double args[12];
  const int n = f->argCount - 1;
  for (int j = 1; j < f->argCount; ++j) {
    const HostCallArg* a = hostCallArg(f, j);
    if (a->kind != 1 || !a->ptr) return 1;
    // With flag 2 the argument points to a symbol and the number is read from its current cell.
    // Otherwise it points to the number itself.
    if (a->flag == 2) {
      const auto* sym = static_cast<const SymbolRecord*>(a->ptr);
      if (!sym->value) return 1;
      args[j - 1] = *sym->value;
    } else {
      args[j - 1] = *static_cast<const double*>(a->ptr);
    }
  }
  int lo = 0, hi = 0;
  program::functionArity(fn, lo, hi);
  // A negative hi sets no upper limit on the number of arguments.
  if (n < lo || (hi >= 0 && n > hi)) return 1;
  bool bad = false;
  const double v = program::callFunction(fn, args, n, bad);
  *result = bad ? kMissing : v;
  // A failed call is looked at once more to tell its cause: parameters that do not suit the
  // distribution get a status of their own, and other failures return 1.
  if (bad && !program::distParamsValid(fn, args, n)) {
    return kStatusInvalidDistributionParameters;
  }
  return bad ? 1 : 0;
}

// Numeric argument j of a frame; false when it is not one.
bool frameNumber(HostCallFrame* f, int j, double& v) {
  const HostCallArg* a = hostCallArg(f, j);
  if (a->kind != 1 || !a->ptr) return false;
  if (a->flag == 2) {
    const auto* sym = static_cast<const SymbolRecord*>(a->ptr);
    if (!sym->value) return false;
    v = *sym->value;
  } else {
    v = *static_cast<const double*>(a->ptr);
  }
  return true;
}

// STREAMINIT(seed): a positive whole seed starts the stream again.
int32_t streamInit(HostCallFrame* f, double*) {
  double seed = 0;
  // The negated test also refuses a NaN. The upper limit lies below 2 to the power 53, up to which
  // a double holds every whole number exactly, so the seed reaches the generator unrounded.
  if (!f || f->argCount != 1 || !frameNumber(f, 0, seed) || !(seed > 0) || seed > 9.0e15) return 1;
  randStream().seed((uint64_t)seed);
  return 0;
}

// RAND('NORMAL' [, mean, sd]), RAND('UNIFORM' [, a, b]), RAND('CHISQUARE',
// df), RAND('TABLE', p1, ..., pk): k + 1 when the draw passes the sum.
int32_t randEntry(HostCallFrame* f, double* result) {
  if (!result) return 1;
  *result = kMissing;
  if (!f || f->argCount < 1 || f->argCount > 1000) return 1;
  const HostCallArg* a0 = hostCallArg(f, 0);
  if (a0->kind != 6 || !a0->ptr) return 1;
  const auto* d = static_cast<const HostTextDesc*>(a0->ptr);
  std::string dist = d->text ? upper(std::string_view(d->text, (size_t)d->length)) : std::string();
  while (!dist.empty() && dist.back() == ' ') dist.pop_back();
  std::vector<double> p((size_t)(f->argCount - 1));
  for (int j = 1; j < f->argCount; ++j)
    if (!frameNumber(f, j, p[(size_t)j - 1]) || !std::isfinite(p[(size_t)j - 1])) return 1;
  auto& g = randStream();
  const size_t n = p.size();
  if (dist == "NORMAL" && n <= 2) {
    const double mu = n > 0 ? p[0] : 0, sd = n > 1 ? p[1] : 1;
    if (!(sd > 0)) return 1;
    *result = std::normal_distribution<double>(mu, sd)(g);
  } else if (dist == "UNIFORM" && (n == 0 || n == 2)) {
    const double lo = n ? p[0] : 0, hi = n ? p[1] : 1;
    if (!(hi > lo)) return 1;
    *result = std::uniform_real_distribution<double>(lo, hi)(g);
  } else if ((dist == "CHISQUARE" || dist == "CHISQ") && n == 1) {
    if (!(p[0] > 0)) return 1;
    *result = std::chi_squared_distribution<double>(p[0])(g);
  } else if (dist == "TABLE" && n >= 1) {
    // One uniform draw is compared with the running sum. With the probabilities 0.2 and 0.3, a
    // draw of 0.4 passes 0.2 but not 0.5 and gives 2, while 0.7 passes both and gives 3.
    const double u = std::uniform_real_distribution<double>(0, 1)(g);
    double cum = 0;
    *result = (double)n + 1;
    for (size_t k = 0; k < n; ++k) {
      // The result already holds n + 1 at this point, so it has to be put back to missing before
      // the error return.
      if (p[k] < 0 || p[k] > 1) return *result = kMissing, 1;
      cum += p[k];
      if (u < cum) {
        *result = (double)k + 1;
        break;
      }
    }
  } else {
    return 1;
  }
  return 0;
}

int functionLoad(void* lib, int32_t id, HostRoutineEntry* entry) {
  if (lib != &kLibraryTag || !entry || id < 0 || id >= kRoutineCount) return (int)kStatusNoService;
  static const HostRoutineEntry entries[] = {distEntry<0>, distEntry<1>, distEntry<2>, distEntry<3>, randEntry,
                                             streamInit};
  *entry = entries[id];
  return 0;
}

// ------------------------------------------------- statement text
// Infix text of a statement's expressions, parenthesised only where the
// operators' binding needs it.
int priority(const parse::Expr* e) {
  if (!e) return 9;
  if (e->kind == parse::ExprKind::Unary) return 5;
  if (e->kind == parse::ExprKind::In) return 2;
  if (e->kind != parse::ExprKind::Binary) return 9;
  switch (e->op) {
    case parse::kOpOr: return 0;
    case parse::kOpAnd: return 1;
    case parse::kOpConcat: return 2;
    case parse::kOpAdd: case parse::kOpSub: return 3;
    case parse::kOpMul: case parse::kOpDiv: return 4;
    case parse::kOpPow: case parse::kOpMax: case parse::kOpMin: return 6;
    default: return 2;   // comparisons
  }
}

std::string infix(const parse::Expr* e) {
  if (!e) return "";
  auto joined = [](std::span<parse::Expr* const> kids) {
    std::string r;
    for (size_t k = 0; k < kids.size(); ++k) r += (k ? ", " : "") + infix(kids[k]);
    return r;
  };
  auto wrap = [](const parse::Expr* k, bool paren) { return paren ? "(" + infix(k) + ")" : infix(k); };
  switch (e->kind) {
    case parse::ExprKind::List: return joined(e->kids);
    case parse::ExprKind::Call:
      return e->text + (e->op ? "[" : "(") + (e->ofList ? "of " : "") + joined(e->kids) + (e->op ? "]" : ")");
    case parse::ExprKind::Unary: {
      // Indexed by the operator's number, like the binary table below, so the order of the entries
      // must follow the numbering in parse.
      static const char* un[] = {"", "-", "+", "not ", "", ""};
      const parse::Expr* k = e->kids.empty() ? nullptr : e->kids[0];
      if (e->op == parse::kOpAllElements) return infix(k) + "[*]";
      // Only an operand that binds more loosely gets parentheses: the minus of a sum gives -(a +
      // b), while the minus of a power stays -a ** b.
      return std::string(e->op > 0 && e->op <= 5 ? un[e->op] : "") + wrap(k, priority(k) < 5);
    }
    case parse::ExprKind::In: {
      if (e->kids.empty()) return "";
      std::vector<parse::Expr*> rest(e->kids.begin() + 1, e->kids.end());
      return infix(e->kids[0]) + (e->op ? " notin (" : " in (") + joined(rest) + ")";
    }
    case parse::ExprKind::Binary: {
      static const char* bin[] = {"", " or ", " and ", " = ", " ^= ", " < ", " <= ", " > ", " >= ", " || ", " + ",
                                  " - ", " * ", " / ", " <> ", " >< ", " ** ", "-", " "};
      if (e->kids.size() != 2) return "";
      const int p = priority(e);
      const bool rightAssoc = e->op == parse::kOpPow;
      const parse::Expr* l = e->kids[0];
      const parse::Expr* r = e->kids[1];
      // At equal priority the side decides. Operators group from the left, so a - (b - c) keeps
      // its parentheses on the right; the power groups from the right, so (a ** b) ** c keeps them
      // on the left and a ** (b ** c) is written without any.
      const bool pl = priority(l) < p || (rightAssoc && priority(l) == p);
      const bool pr = priority(r) < p || (!rightAssoc && priority(r) == p);
      return wrap(l, pl) + (e->op > 0 && e->op <= 18 ? bin[e->op] : " ? ") + wrap(r, pr);
    }
    case parse::ExprKind::Number: case parse::ExprKind::Date: case parse::ExprKind::Time:
    case parse::ExprKind::DateTime: {
      // The number is given as it was written if its text is known. Otherwise 17 significant
      // digits are printed, enough to read the same double back.
      if (!e->text.empty()) return e->text.str();
      char b[40];
      std::snprintf(b, sizeof b, "%.17g", e->number);
      return b;
    }
    case parse::ExprKind::String: {
      std::string q = "'";
      for (char c : e->text) {
        q += c;
        // A quote inside the text is doubled, so it's becomes 'it''s' and can be read back as one
        // string.
        if (c == '\'') q += '\'';
      }
      return q + "'";
    }
    default: return parse::render(e);
  }
}

}  // namespace

std::string program::writtenText(const parse::Expr* e) {
  // infix calls itself for every level of the tree, so the depth is checked before it starts; a
  // tree that is too deep yields an empty text.
  if (parse::treeDepth(e) > parse::kMaxTreeDepth) return "";
  return infix(e);
}

namespace {

// Returns the full length whether or not it fitted, so a null dest asks for the size. Unlike
// exprToText it writes no closing zero, and the caller has to go by the returned length.
int32_t stmtBind(ProgramHandle* h, const void* piece, char* dest, int32_t len) {
  if (!programOf(h) || !piece) return 0;
  // The text is made recursively: a piece deeper than any the parser builds
  // has no text.
  if (parse::treeDepth(static_cast<const parse::Expr*>(piece)) > parse::kMaxTreeDepth) return 0;
  const std::string text = infix(static_cast<const parse::Expr*>(piece));
  if (dest && len > 0) std::memcpy(dest, text.data(), std::min(text.size(), (size_t)len));
  return (int32_t)text.size();
}

}  // namespace

// The program store (store.cpp).
int programStore(ProgramHandle* program, const ProgramRecordSink* sink, const char* kind, const char* label,
                 int64_t labelLen, int reserved0, const char* group, int64_t groupLen, int reserved1, void* arg,
                 ProgramStoreCallback callback);

// Filled by name: the family grows at its end as the host learns more.
const HostProgram kProgram = [] {
  // The braces set every entry to null first, so one that is not assigned below stays null and
  // does not hold garbage.
  HostProgram p{};
  p.create = create;
  p.destroy = destroy;
  p.codeGen = codeGen;
  p.ready = ready;
  p.runInit = runInit;
  p.infoGet = infoGet;
  p.optionSet = optionSet;
  p.listing = listing;
  p.symFind = symFind;
  p.symFindPrefixed = symFindPrefixed;
  p.symFirst = symFirst;
  p.symCreate = symCreate;
  p.symConstant = symConstant;
  p.symInfoAlloc = symInfoAlloc;
  p.symValueAlloc = symValueAlloc;
  p.symStorageBind = symStorageBind;
  p.symBindStorage = symBindStorage;
  p.symClassSet = symClassSet;
  p.listInit = listInit;
  p.listAdd = listAdd;
  p.listAddUnique = listAddUnique;
  p.listAddArray = listAddArray;
  p.listAppendList = listAppendList;
  p.listCopy = listCopy;
  p.listMinus = listMinus;
  p.listByClass = listByClass;
  p.listByPrefix = listByPrefix;
  p.listFree = listFree;
  p.depListHas = depListHas;
  p.depListNext = depListNext;
  p.depTest = depTest;
  p.depAdd = depAdd;
  p.memStats = memStats;
  p.symListTrim = symListTrim;
  p.symInitGet = symInitGet;
  p.depBuild = depBuild;
  p.declLists = declLists;
  p.symListPrefixed = symListPrefixed;
  p.symListRelease = symListRelease;
  p.execAreaBind = execAreaBind;
  p.execReset = execReset;
  p.exec = exec;
  p.execFinish = execFinish;
  p.execStateSave = execStateSave;
  p.execStateRestore = execStateRestore;
  p.execErrorLimitSet = execErrorLimitSet;
  p.sectionAdd = sectionAdd;
  p.declare = declare;
  p.dataBindNames = dataBindNames;
  p.symOutputBind = symOutputBind;
  p.exprFromText = exprFromText;
  p.exprToText = exprToText;
  p.execOptionSet = execOptionSet;
  p.open = open;
  p.reset = progReset;
  p.clear = progClear;
  p.partClear = partClear;
  p.symFindEx = symFindEx;
  p.symCreateEx = symCreateEx;
  p.symFindAt = symFindAt;
  p.symLookupAt = symLookupAt;
  p.execVarsSet = execVarsSet;
  p.execErrorReport = execErrorReport;
  p.execErrorDump = execErrorDump;
  p.textFind = textFind;
  p.listing2 = listing2;
  p.memAlloc = memAlloc;
  p.symArrayCreate = arrayCreate;
  // Both entries lead to the same function, so a symbol gets one and the same description through
  // either.
  p.symArrayCreate2 = arrayCreate;
  p.symArrayInfoGet = arrayInfoGet;
  p.symAccessNum = accessNum;
  p.symAccessNumSx = accessNumSx;
  p.symAccessChar = accessChar;
  p.routineLibrary = routineLibrary;
  p.routineFind = routineFind;
  p.functionLoad = functionLoad;
  p.stmtBind = stmtBind;
  p.store = programStore;
  return p;
}();

// Take the mark before a step and give it to listsReleaseSince at the end. Serials only rise, so
// arrays made after the mark carry larger numbers.
uint64_t listsMark() { return g_listSerial; }

// With the mark 5, an array of serial 4 stays and one of serial 6 is freed. The lists themselves
// are not touched and still hold the old address, so after this their items must not be read;
// listFree recognises such an array by its absence from the map.
void listsReleaseSince(uint64_t mark) {
  auto& arrays = listArrays();
  for (auto it = arrays.begin(); it != arrays.end();) {
    if (it->second > mark) {
      std::free(it->first);
      // Erasing gives back the next position, which is why the loop header does not advance the
      // iterator itself.
      it = arrays.erase(it);
    } else {
      ++it;
    }
  }
}

size_t listsAlive() { return listArrays().size(); }

}  // namespace minihost
