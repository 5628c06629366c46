// The custom-interval extension "qzecintc": the registered names of a
// session with their data sets, and the period tables built from them.
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host/cint.h"
#include "host/tables.h"
#include "minihost/core/host.h"

namespace {

// Keeps, for each CintSet, a list of upper-cased interval names and a map of the period tables
// built under them, and offers both through the operation table at the end. A caller creates a
// set, registers names, resolves a specification with find, has tableBuild fill a table through a
// row callback, and takes it with tableGet. Names must be registered first, since tableBuild
// refuses an unknown key. When nothing matches, find and tableGet still return 0, with a zeroed
// definition or a null pointer.
constexpr int32_t kCintBad = (int32_t)0x8001c80bu;
constexpr int32_t kCintMemory = (int32_t)0x80000803u;

// The pointers in t refer to this object's own vectors, so these must not be resized once
// tableBuild has set the pointers.
struct Table {
  CustomIntervalTable t{};
  std::vector<double> begin, end, season;
};

struct Registered {
  std::string library, member;
};

}  // namespace

struct CintSet {
  std::vector<std::pair<std::string, Registered>> names;  // upper case, in registration order
  std::map<std::string, std::unique_ptr<Table>> tables;   // by key
};

namespace minihost {
namespace {

// Only lowers the count, and not below zero; the storage belongs to the set's map.
void tableRelease(CustomIntervalTable* t) {
  if (t && t->refs > 0) --t->refs;
}

std::string text(const char* p, int32_t n) { return std::string(p ? p : "", p && n > 0 ? (size_t)n : 0); }

const Registered* lookup(const CintSet* s, const std::string& name) {
  for (const auto& [n, r] : s->names)
    if (n == name) return &r;
  return nullptr;
}

int32_t setCreate(CintSet** out) {
  if (!out) return kCintBad;
  *out = new (std::nothrow) CintSet;
  return *out ? 0 : kCintMemory;
}

void setRelease(CintSet* s) { delete s; }

int32_t registerName(CintSet* s, const char* name, int32_t nameLen, const char* library, int32_t libraryLen,
                     const char* member, int32_t memberLen) {
  // An empty library is accepted, an empty name or member is not. The upper limits also bound the
  // copies in find, which checks no length itself.
  if (!s || nameLen <= 0 || nameLen > 32 || memberLen <= 0 || memberLen > 32 || libraryLen < 0 || libraryLen > 8)
    return kCintBad;
  const std::string n = upper(text(name, nameLen));
  Registered r{upper(text(library, libraryLen)), upper(text(member, memberLen))};
  // Replacing in place keeps each name unique and in its first position, which sets the scan order
  // in find.
  for (auto& [have, reg] : s->names)
    if (have == n) {
      reg = r;  // a later pair of the same name wins
      return 0;
    }
  s->names.emplace_back(n, r);
  return 0;
}

int32_t exists(CintSet* s, const char* name, int32_t len) {
  return s && len > 0 && lookup(s, upper(text(name, len))) ? 1 : 0;
}

// A specification names a registered interval by its name alone, or by the
// name followed by the multiplier ("FISCAL2"), by multiplier '.' shift + 1
// ("FISCAL2.2"), or, for multiplier 1 and shift 0, by ".1".
int32_t find(CintSet* s, const char* spec, int32_t len, int32_t mult, int32_t shift, CintDefinition* out) {
  if (!s || !out) return kCintBad;
  std::memset(out, 0, sizeof *out);
  const std::string t = upper(text(spec, len));
  const std::string* key = nullptr;
  const Registered* reg = nullptr;
  // An exact match goes first, so a registered "FISCAL2" wins over "FISCAL" with multiplier 2.
  for (const auto& [n, r] : s->names)
    if (n == t) key = &n, reg = &r;
  // The multiplier decides between overlapping names: with "A" and "A1" registered, "A12" gives
  // "A" for multiplier 12 and "A1" for multiplier 2.
  for (size_t i = 0; !key && mult > 0 && i < s->names.size(); ++i) {
    const std::string& n = s->names[i].first;
    if (t.size() <= n.size() || t.compare(0, n.size(), n) != 0) continue;
    const std::string tail = t.substr(n.size()), m = std::to_string(mult);
    if (tail == m || tail == m + "." + std::to_string((int64_t)shift + 1) || (mult == 1 && shift == 0 && tail == ".1"))
      key = &n, reg = &s->names[i].second;
  }
  if (!key) return 0;
  out->keyLength = (int32_t)key->size();
  std::memcpy(out->key, key->data(), key->size());
  out->libraryLength = (int32_t)reg->library.size();
  std::memcpy(out->library, reg->library.data(), reg->library.size());
  out->memberLength = (int32_t)reg->member.size();
  std::memcpy(out->member, reg->member.data(), reg->member.size());
  return 0;
}

int32_t tableBuild(CintSet* s, const CintTableDesc* d, CintRowRoutine rows, HostCursor* cursor) {
  if (!s || !d || !rows || d->rows <= 0 || d->keyLength <= 0) return kCintBad;
  const std::string key = upper(text(d->key, d->keyLength));
  if (!lookup(s, key)) return kCintBad;
  auto t = std::make_unique<Table>();
  t->begin.assign((size_t)d->rows, 0.0);
  if (d->flags & kCintHasEnd) t->end.assign((size_t)d->rows, 0.0);
  if (d->flags & kCintHasSeason) t->season.assign((size_t)d->rows, 0.0);
  // d->rows is the capacity offered to the callback; a column whose flag is unset is passed as
  // null.
  CintRowsRequest req{d->flags, d->rows};
  CintRowsOut out{0, t->begin.data(), t->end.empty() ? nullptr : t->end.data(),
                  t->season.empty() ? nullptr : t->season.data()};
  const int32_t st = rows(cursor, &req, &out);
  if (st < 0) return st;
  // The callback may store fewer rows than asked: 80 of 100 gives n = 80.
  if (out.stored < 0 || out.stored > d->rows) return kCintBad;
  t->t.release = tableRelease;
  t->t.n = (int32_t)out.stored;
  t->t.begin = t->begin.data();
  t->t.end = t->end.empty() ? nullptr : t->end.data();
  t->t.season = t->season.empty() ? nullptr : t->season.data();
  // Stored last, so a failed build leaves an earlier table in place. The move transfers ownership
  // only, and the pointers set above stay valid.
  s->tables[key] = std::move(t);
  return 0;
}

int32_t tableGet(CintSet* s, const char* key, int32_t keyLength, CustomIntervalTable** out) {
  if (!s || !out) return kCintBad;
  *out = nullptr;
  auto it = s->tables.find(upper(text(key, keyLength)));
  if (it == s->tables.end()) return 0;
  // Each successful get adds one reference, which the table's release routine takes back.
  ++it->second->t.refs;
  *out = &it->second->t;
  return 0;
}

}  // namespace

// The entries are matched by position, so their order must follow the members of CintExtension.
const CintExtension kCint = {setCreate, setRelease, registerName, exists, find, tableBuild, tableGet};

}  // namespace minihost
