// Typed name-value lists: one list space, lists by id, items in order, and
// the JSON form of a tree inside a catalog entry.
#include "minihost/lists/lists.h"

#include <nlohmann/json.hpp>

#include "minihost/core/jsondepth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include "minihost/catalogs/catalogs.h"
#include "minihost/core/host.h"

namespace {

// Keeps trees of typed items as numbered lists and offers them to the host through the function
// table kLists. A space owns its lists, while a parent item stores just the child's id, resolved
// by fromId when the link is followed. A set of live addresses lets calls taking a list pointer
// turn down a deleted one. The add functions end in insertItem and the put functions in putItem.
// Saving writes a tree as JSON text; loading checks the nesting first, then rebuilds through the
// same add functions and removes the lists made if a step fails.
struct Item {
  char kind = 0;
  std::string name;
  std::string text;   // 'T'
  double number = 0;  // 'N'
  int32_t integer = 0;  // 'I', 'S'
  uint32_t list = 0;  // 'L', 'A'
};

}  // namespace

struct HostList {
  uint32_t id = 0;
  char kind = 'T';
  std::vector<Item> items;
  uint32_t selected = 0;
  HostListSpace* space = nullptr;
};

// Lists are held by unique_ptr, so a HostList keeps its address while others come and go; callers'
// raw pointers depend on that.
struct HostListSpace {
  std::map<uint32_t, std::unique_ptr<HostList>> lists;
  // Starts at 1 because 0 stands for no list; deleting does not lower it, so a removed id is not
  // reused before the counter wraps.
  uint32_t next = 1;
  bool ready = false;
};

namespace minihost {

namespace {

using json = nlohmann::json;

// Nesting of sub-lists that an entry may hold; deeper trees are refused
// before anything is built.
constexpr int kMaxListDepth = 64;
// item() reports lengths as uint16_t, whose largest value is 65535, so a higher limit would cut
// them off.
constexpr int32_t kMaxLen = 65535;

HostListSpace& theSpace() {
  static HostListSpace s;
  return s;
}

// Addresses of the lists that exist. Code that frees a list must erase it here too, or ok would
// accept a dangling pointer.
std::unordered_set<const HostList*>& alive() {
  static std::unordered_set<const HostList*> s;
  return s;
}

// Compares the pointer by value without reading through it, so a freed list can be asked about.
bool ok(const HostList* l) { return l && alive().count(l); }

// Folds only ASCII a to z, so bytes from 0x80 up must match exactly. Equal length is checked
// first, which keeps the loop inside a.
bool caselessEqual(const std::string& a, const char* b, int32_t n) {
  if ((int32_t)a.size() != n) return false;
  for (int32_t i = 0; i < n; ++i) {
    unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
    if (x >= 'a' && x <= 'z') x = (unsigned char)(x - 32);
    if (y >= 'a' && y <= 'z') y = (unsigned char)(y - 32);
    if (x != y) return false;
  }
  return true;
}

// A null pointer passes only with length 0, and callers then assign an empty string. Texts share
// this check, so a bad text also gives kListBadName.
int checkText(const char* p, int32_t n) {
  if (n < 0 || n > kMaxLen || (n > 0 && !p)) return kListBadName;
  return 0;
}

int spaceGet(HostListSpace** out) {
  if (!out) return kListNoSpace;
  *out = &theSpace();
  return 0;
}

int spaceInit(HostListSpace* space) {
  if (!space) return kListNoSpace;
  space->ready = true;
  return 0;
}

// Returns the new id, or 0 without a space; out is cleared first so that a failure leaves no old
// pointer. Kind 0 becomes 'T'.
uint32_t create(HostList** out, HostListSpace* space, char kind) {
  if (out) *out = nullptr;
  if (!space) return 0;
  auto l = std::make_unique<HostList>();
  l->id = space->next++;
  l->kind = kind ? kind : 'T';
  l->space = space;
  HostList* p = l.get();
  space->lists[p->id] = std::move(l);
  alive().insert(p);
  if (out) *out = p;
  return p->id;
}

HostList* fromId(uint32_t id, HostListSpace* space) {
  if (!space || !id) return nullptr;
  auto it = space->lists.find(id);
  return it == space->lists.end() ? nullptr : it->second.get();
}

uint32_t idOf(const HostList* l) { return ok(l) ? l->id : 0; }
int32_t count(const HostList* l) { return ok(l) ? (int32_t)l->items.size() : 0; }

// Every list reachable from `id` (itself included), each once.
void reach(HostListSpace* space, uint32_t id, std::unordered_set<uint32_t>& seen) {
  // An explicit stack instead of recursion, so a deep tree uses no call depth.
  std::vector<uint32_t> todo{id};
  while (!todo.empty()) {
    const uint32_t cur = todo.back();
    todo.pop_back();
    if (!seen.insert(cur).second) continue;
    const HostList* l = fromId(cur, space);
    if (!l) continue;
    for (const Item& it : l->items)
      if ((it.kind == kListItemList || it.kind == kListItemArray) && it.list) todo.push_back(it.list);
  }
}

// Deletes the list with everything below it, and flags changes nothing. A sub-list that another
// tree also links goes too; that link then resolves to null.
int deleteList(HostList* l, int flags, HostListSpace* space) {
  (void)flags;
  if (!ok(l)) return kListNoList;
  if (!space) space = l->space;
  std::unordered_set<uint32_t> all;
  // All ids are collected before the first erase, because the walk needs the lists still in place.
  reach(space, l->id, all);
  for (uint32_t id : all) {
    auto it = space->lists.find(id);
    if (it == space->lists.end()) continue;
    // Comes before the map erase, which frees the list and ends the iterator.
    alive().erase(it->second.get());
    space->lists.erase(it);
  }
  return 0;
}

// Positions count from 1 and -1 appends. With three items, position 4 also appends and 5 gives
// kListBadPosition. The checks come before any change, so a refused call leaves the list as it
// was.
int insertItem(HostList* l, int32_t position, Item&& item, const char* name, int32_t nameLen) {
  if (!ok(l)) return kListNoList;
  if (int rc = checkText(name, nameLen)) return rc;
  const int32_t n = (int32_t)l->items.size();
  if (position != -1 && (position < 1 || position > n + 1)) return kListBadPosition;
  item.name.assign(name ? name : "", (size_t)nameLen);
  if (position == -1) l->items.push_back(std::move(item));
  else l->items.insert(l->items.begin() + (position - 1), std::move(item));
  return 0;
}

// Links an existing list by id; it stays owned by the space and may have several parents.
int addSub(HostList* l, uint32_t child, int32_t position, const char* name, int32_t nameLen, char kind) {
  if (!ok(l)) return kListNoList;
  if (!fromId(child, l->space)) return kListNoList;
  // Adding 1 under 2 when 1 already holds 2: the walk from 1 finds {1, 2}, 2 is in it, and the
  // call ends in kListCycle. The walk includes its start, so adding a list to itself is refused
  // too.
  std::unordered_set<uint32_t> below;
  reach(l->space, child, below);
  if (below.count(l->id)) return kListCycle;
  Item it;
  it.kind = kind;
  it.list = child;
  return insertItem(l, position, std::move(it), name, nameLen);
}

int addList(HostList* l, uint32_t child, int32_t position, const char* name, int32_t nameLen) {
  return addSub(l, child, position, name, nameLen, kListItemList);
}
int addArray(HostList* l, uint32_t child, int32_t position, const char* name, int32_t nameLen) {
  return addSub(l, child, position, name, nameLen, kListItemArray);
}

// The text is checked here because insertItem checks just the name.
int addText(HostList* l, const char* text, int32_t textLen, int32_t position, const char* name, int32_t nameLen) {
  if (int rc = checkText(text, textLen)) return rc;
  Item it;
  it.kind = kListItemText;
  it.text.assign(text ? text : "", (size_t)textLen);
  return insertItem(l, position, std::move(it), name, nameLen);
}

int addInt(HostList* l, int32_t v, int32_t position, const char* name, int32_t nameLen) {
  Item it;
  it.kind = kListItemInt;
  it.integer = v;
  return insertItem(l, position, std::move(it), name, nameLen);
}

int addShort(HostList* l, int16_t v, int32_t position, const char* name, int32_t nameLen) {
  Item it;
  it.kind = kListItemShort;
  it.integer = v;
  return insertItem(l, position, std::move(it), name, nameLen);
}

int addDouble(HostList* l, double v, int32_t position, const char* name, int32_t nameLen) {
  Item it;
  it.kind = kListItemDouble;
  it.number = v;
  return insertItem(l, position, std::move(it), name, nameLen);
}

// The pointer lasts until the items vector next changes. The list itself is not checked, so
// callers use ok first.
Item* at(HostList* l, int32_t position) {
  if (position < 1 || position > (int32_t)l->items.size()) return nullptr;
  return &l->items[(size_t)position - 1];
}

// Overwrites in place and keeps the name. On an empty list, positions 1, 2 and 3 set in turn build
// three items, while starting at 2 gives kListBadPosition.
int setNumber(HostList* l, int32_t position, char kind, double d, int32_t i) {
  if (!ok(l)) return kListNoList;
  if (position == (int32_t)l->items.size() + 1) {
    // one past the end: a new unnamed item (number lists are filled so)
    Item it;
    it.kind = kind;
    it.number = d;
    it.integer = i;
    l->items.push_back(std::move(it));
    return 0;
  }
  Item* it = at(l, position);
  if (!it) return kListBadPosition;
  // Overwriting would drop the link and leave the sub-list in the space without this parent.
  if (it->kind == kListItemList || it->kind == kListItemArray) return kListWrongKind;
  it->kind = kind;
  it->text.clear();
  it->number = d;
  it->integer = i;
  return 0;
}

int setDouble(HostList* l, int32_t position, double v) { return setNumber(l, position, kListItemDouble, v, 0); }
int setInt(HostList* l, int32_t position, int32_t v) { return setNumber(l, position, kListItemInt, 0, v); }

// The name and text pointers lead into the list's own strings, so they hold only until the item or
// the vector changes; callers that need them longer must copy.
int item(const HostList* l, int32_t position, HostListItem* out) {
  if (!ok(l)) return kListNoList;
  if (!out) return kListBadPosition;
  if (position < 1 || position > (int32_t)l->items.size()) return kListBadPosition;
  const Item& it = l->items[(size_t)position - 1];
  *out = HostListItem{};
  out->kind = it.kind;
  out->name = it.name.data();
  out->nameLen = (uint16_t)it.name.size();
  if (it.kind == kListItemText) {
    out->text = it.text.data();
    out->textLen = (uint16_t)it.text.size();
  }
  // Integers fill both fields, so a caller can read any numeric kind from number.
  if (it.kind == kListItemInt || it.kind == kListItemShort) {
    out->integer = it.integer;
    out->number = it.integer;
  }
  if (it.kind == kListItemDouble) out->number = it.number;
  if (it.kind == kListItemList || it.kind == kListItemArray) out->listId = it.list;
  return 0;
}

// Removing a sub-list item cuts the link only; the list itself stays in the space. The positions
// of later items drop by one.
int removeAt(HostList* l, int32_t position) {
  if (!ok(l)) return kListNoList;
  if (!at(l, position)) return kListBadPosition;
  l->items.erase(l->items.begin() + (position - 1));
  return 0;
}

int rename(HostList* l, int32_t position, const char* name, int32_t nameLen) {
  if (!ok(l)) return kListNoList;
  if (int rc = checkText(name, nameLen)) return rc;
  Item* it = at(l, position);
  if (!it) return kListBadPosition;
  it->name.assign(name ? name : "", (size_t)nameLen);
  return 0;
}

// Returns a position from 1, or 0 for no match, an invalid list or a bad name. Kind 0 matches any
// kind; to reach the next duplicate, pass the last position plus 1 as from.
int32_t find(const HostList* l, const char* name, int32_t nameLen, char kind, int32_t from) {
  if (!ok(l) || checkText(name, nameLen)) return 0;
  for (int32_t p = std::max<int32_t>(from, 1); p <= (int32_t)l->items.size(); ++p) {
    const Item& it = l->items[(size_t)p - 1];
    if ((kind == 0 || it.kind == kind) && caselessEqual(it.name, name ? name : "", nameLen)) return p;
  }
  return 0;
}

// The first item of that name, or null; `rc` the code to return.
const Item* named(const HostList* l, const char* name, int32_t nameLen, int& rc) {
  // Null with rc 0 means that the name is absent, the one case where a getter may use its default;
  // null with another rc is an error.
  rc = 0;
  if (!ok(l)) {
    rc = kListNoList;
    return nullptr;
  }
  if (int c = checkText(name, nameLen)) {
    rc = c;
    return nullptr;
  }
  const int32_t p = find(l, name, nameLen, 0, 1);
  return p ? &l->items[(size_t)p - 1] : nullptr;
}

int getList(const HostList* l, const char* name, int32_t nameLen, uint32_t* id) {
  int rc = 0;
  const Item* it = named(l, name, nameLen, rc);
  if (rc) return rc;
  if (!it) return kListNotFound;
  if (it->kind != kListItemList && it->kind != kListItemArray) return kListWrongKind;
  if (id) *id = it->list;
  return 0;
}

int getText(const HostList* l, const char* name, int32_t nameLen, const char** text, int32_t* textLen,
            const char* dflt) {
  int rc = 0;
  const Item* it = named(l, name, nameLen, rc);
  if (rc) return rc;
  if (!it) {
    // The default covers a missing name; an item of another kind still fails below.
    if (!dflt) return kListNotFound;
    if (text) *text = dflt;
    if (textLen) *textLen = (int32_t)std::strlen(dflt);
    return 0;
  }
  if (it->kind != kListItemText) return kListWrongKind;
  if (text) *text = it->text.data();
  if (textLen) *textLen = (int32_t)it->text.size();
  return 0;
}

// The numeric value of an item as a double; false for another kind.
bool numeric(const Item& it, double& d) {
  if (it.kind == kListItemInt || it.kind == kListItemShort) {
    d = it.integer;
    return true;
  }
  if (it.kind == kListItemDouble) {
    d = it.number;
    return true;
  }
  return false;
}

// Reads through a double, which holds each int32_t exactly. A stored 3.0 gives 3, 3.5 fails the
// floor test, and 40000 read as int16_t exceeds 32767; NaN fails too because it equals nothing.
template <class T>
int getWhole(const HostList* l, const char* name, int32_t nameLen, T* value, const T* dflt) {
  int rc = 0;
  const Item* it = named(l, name, nameLen, rc);
  if (rc) return rc;
  if (!it) {
    if (!dflt) return kListNotFound;
    if (value) *value = *dflt;
    return 0;
  }
  double d = 0;
  if (!numeric(*it, d)) return kListWrongKind;
  // A whole number within the type's range; anything else would be changed
  // by the reading.
  if (!(d == std::floor(d)) || d < (double)std::numeric_limits<T>::min() || d > (double)std::numeric_limits<T>::max())
    return kListWrongKind;
  if (value) *value = (T)d;
  return 0;
}

int getInt(const HostList* l, const char* name, int32_t nameLen, int32_t* value, const int32_t* dflt) {
  return getWhole<int32_t>(l, name, nameLen, value, dflt);
}
int getShort(const HostList* l, const char* name, int32_t nameLen, int16_t* value, const int16_t* dflt) {
  return getWhole<int16_t>(l, name, nameLen, value, dflt);
}

int getDouble(const HostList* l, const char* name, int32_t nameLen, double* value, const double* dflt) {
  int rc = 0;
  const Item* it = named(l, name, nameLen, rc);
  if (rc) return rc;
  if (!it) {
    if (!dflt) return kListNotFound;
    if (value) *value = *dflt;
    return 0;
  }
  double d = 0;
  if (!numeric(*it, d)) return kListWrongKind;
  if (value) *value = d;
  return 0;
}

// Replaces the first item of that name or appends a new one. Putting "ALPHA" over "Alpha" keeps
// position and spelling, since names match without case and the old name is carried over.
int putItem(HostList* l, Item&& item, const char* name, int32_t nameLen) {
  if (!ok(l)) return kListNoList;
  if (int rc = checkText(name, nameLen)) return rc;
  const int32_t p = find(l, name, nameLen, 0, 1);
  if (!p) return insertItem(l, -1, std::move(item), name, nameLen);
  Item& old = l->items[(size_t)p - 1];
  if (old.kind == kListItemList || old.kind == kListItemArray) return kListWrongKind;
  item.name = old.name;
  old = std::move(item);
  return 0;
}

int putText(HostList* l, const char* text, int32_t textLen, const char* name, int32_t nameLen) {
  if (int rc = checkText(text, textLen)) return rc;
  Item it;
  it.kind = kListItemText;
  it.text.assign(text ? text : "", (size_t)textLen);
  return putItem(l, std::move(it), name, nameLen);
}

int putShort(HostList* l, int16_t v, const char* name, int32_t nameLen) {
  Item it;
  it.kind = kListItemShort;
  it.integer = v;
  return putItem(l, std::move(it), name, nameLen);
}

// Id 0 clears the selection; another id must exist in the list's space but need not be a child of
// the list.
int selectList(HostList* l, uint32_t id) {
  if (!ok(l)) return kListNoList;
  if (id && !fromId(id, l->space)) return kListNoList;
  l->selected = id;
  return 0;
}
uint32_t selected(const HostList* l) { return ok(l) ? l->selected : 0; }

// ---------------------------------------------------------------- entry text
// Bytes are kept exactly: each byte is one code point (0 to 255) of the
// JSON string, so any text survives, valid UTF-8 or not.
std::string bytesToJson(const std::string& s) {
  // Byte 0xE9 becomes 0xC3 0xA9: its top two bits go into the lead byte, the low six into the
  // next. The result is valid UTF-8, which dump() requires.
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back((char)c);
    } else {
      out.push_back((char)(0xC0 | (c >> 6)));
      out.push_back((char)(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Undoes bytesToJson: 0xC3 0xA9 gives 0xE9 again. Code points 0x80 to 0xFF need just the lead
// bytes 0xC2 and 0xC3, so another lead byte is refused.
bool jsonToBytes(const std::string& s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = (unsigned char)s[i];
    if (c < 0x80) {
      out.push_back((char)c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size() && ((unsigned char)s[i + 1] & 0xC0) == 0x80) {
      out.push_back((char)(((c & 0x03) << 6) | ((unsigned char)s[i + 1] & 0x3F)));
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

// Writes the bits as an integer, so the digits do not depend on byte order; positive infinity
// gives 7ff0000000000000.
std::string hexBits(double d) {
  uint64_t u = 0;
  std::memcpy(&u, &d, 8);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", (unsigned long long)u);
  return buf;
}

bool bitsFromHex(const std::string& s, double& d) {
  if (s.size() != 16) return false;
  uint64_t u = 0;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    u = (u << 4) | (uint64_t)v;
  }
  std::memcpy(&d, &u, 8);
  return true;
}

// Recurses once per level, the root being depth 0. A list linked twice is written out twice, so
// loading makes two separate lists of it.
int treeJson(HostListSpace* space, uint32_t id, int depth, json& out) {
  const HostList* l = fromId(id, space);
  if (!l) return kListNoList;
  if (depth > kMaxListDepth) return kListBadEntry;
  out = json::array();
  for (const Item& it : l->items) {
    json j = json::object();
    j["n"] = bytesToJson(it.name);
    j["k"] = std::string(1, it.kind);
    switch (it.kind) {
      case kListItemText: j["v"] = bytesToJson(it.text); break;
      case kListItemInt:
      case kListItemShort: j["v"] = it.integer; break;
      case kListItemDouble:
        // Finite numbers print so that they read back bit for bit; the
        // others (missing values among them) keep their bits.
        if (std::isfinite(it.number)) j["v"] = it.number;
        else j["v"] = hexBits(it.number);
        break;
      default: {
        json sub;
        // A link whose list is gone fails the whole save with kListNoList.
        if (int rc = treeJson(space, it.list, depth + 1, sub)) return rc;
        j["v"] = std::move(sub);
      }
    }
    out.push_back(std::move(j));
  }
  return 0;
}


// Builds the list of a JSON array of items; fills `made` with every list
// made so that a failure can remove them.
int buildList(HostListSpace* space, const json& arr, uint32_t& id, std::vector<uint32_t>& made, std::string& why) {
  if (!arr.is_array()) {
    why = "a list is not an array of items";
    return kListBadEntry;
  }
  HostList* l = nullptr;
  id = create(&l, space, 'T');
  // Recorded before any item is read, so that a failure further on still finds this list to
  // remove.
  made.push_back(id);
  for (const json& j : arr) {
    if (!j.is_object() || j.size() != 3 || !j.contains("n") || !j.contains("k") || !j.contains("v") ||
        !j["n"].is_string() || !j["k"].is_string() || j["k"].get_ref<const std::string&>().size() != 1) {
      why = "an item is not a name, a kind and a value";
      return kListBadEntry;
    }
    std::string name;
    if (!jsonToBytes(j["n"].get_ref<const std::string&>(), name) || name.size() > (size_t)kMaxLen) {
      why = "an item name is not a valid stored name";
      return kListBadEntry;
    }
    const char kind = j["k"].get_ref<const std::string&>()[0];
    const json& v = j["v"];
    int rc = 0;
    switch (kind) {
      case kListItemText: {
        std::string text;
        if (!v.is_string() || !jsonToBytes(v.get_ref<const std::string&>(), text) || text.size() > (size_t)kMaxLen) {
          why = "the text item '" + name + "' does not hold a valid text";
          return kListBadEntry;
        }
        rc = addText(l, text.data(), (int32_t)text.size(), -1, name.data(), (int32_t)name.size());
        break;
      }
      case kListItemInt:
      case kListItemShort: {
        const int64_t lo = kind == kListItemInt ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int16_t>::min();
        const int64_t hi = kind == kListItemInt ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int16_t>::max();
        // The parser stores non-negative integers as unsigned, and one above the int64_t range
        // would turn negative if read as signed, so the two cases are tested apart. As a short,
        // 40000 is over 32767 and refused.
        if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > (uint64_t)hi) ||
            (!v.is_number_unsigned() && (v.get<int64_t>() < lo || v.get<int64_t>() > hi))) {
          why = "the integer item '" + name + "' does not hold an integer of its size";
          return kListBadEntry;
        }
        const int64_t x = v.is_number_unsigned() ? (int64_t)v.get<uint64_t>() : v.get<int64_t>();
        rc = kind == kListItemInt ? addInt(l, (int32_t)x, -1, name.data(), (int32_t)name.size())
                                  : addShort(l, (int16_t)x, -1, name.data(), (int32_t)name.size());
        break;
      }
      case kListItemDouble: {
        double d = 0;
        // A finite value must be a JSON number and a non-finite one 16 hex digits; hex digits of a
        // finite value are refused.
        if (v.is_number()) {
          d = v.get<double>();
          if (!std::isfinite(d)) {  // too large for a double: written so by no save
            why = "the number item '" + name + "' is out of range";
            return kListBadEntry;
          }
        } else if (!v.is_string() || !bitsFromHex(v.get_ref<const std::string&>(), d) || std::isfinite(d)) {
          why = "the number item '" + name + "' does not hold a number";
          return kListBadEntry;
        }
        rc = addDouble(l, d, -1, name.data(), (int32_t)name.size());
        break;
      }
      case kListItemList:
      case kListItemArray: {
        uint32_t child = 0;
        if (int c = buildList(space, v, child, made, why)) return c;
        rc = addSub(l, child, -1, name.data(), (int32_t)name.size(), kind);
        break;
      }
      default:
        why = std::string("an item has the unknown kind '") + kind + "'";
        return kListBadEntry;
    }
    if (rc) {
      why = "an item could not be added";
      return kListBadEntry;
    }
  }
  return 0;
}

std::string entryDisplay(HostEntry* e) {
  HostEntryInfo info{};
  if (kCatalogs.memberInfoGet(0, e, 2, &info) != 0) return "";
  std::string name(info.name, info.nameLen), type(info.type, 8);
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return name + "." + type;
}

// The text is complete before entryWrite is called, so a tree that cannot be written leaves the
// entry untouched.
int saveEntry(HostListSpace* space, const char* name, int32_t nameLen, uint32_t rootId, HostEntry* e) {
  if (!space) return kListNoSpace;
  if (int rc = checkText(name, nameLen)) return rc;
  std::string text;
  if (int rc = listTreeToText(space, std::string(name ? name : "", (size_t)nameLen), rootId, text)) return rc;
  if (!e || kCatalogs.entryWrite(e, text.data(), (int64_t)text.size()) != 0) return kListEntryIo;
  return 0;
}

int loadEntry(HostListSpace* space, HostEntry* e, char* nameBuf, int32_t* capacity, uint32_t* rootId) {
  if (!space) return kListNoSpace;
  if (!e) return kListEntryIo;
  std::string text;
  char buf[65536];
  for (;;) {
    int64_t got = 0;
    const int rc = kCatalogs.entryRead(e, buf, sizeof buf, &got);
    if (rc == kStatusEndOfData) break;
    if (rc != 0) return kListEntryIo;
    text.append(buf, (size_t)got);
    // An empty read ends the loop as well, or it could go round for ever.
    if (got == 0) break;
  }
  std::string name, why;
  uint32_t root = 0;
  if (int rc = listTreeFromText(space, text, name, root, why)) {
    logLine(MsgSeverity::Error, "Catalog entry " + entryDisplay(e) + " does not hold a valid list tree: " + why + ".");
    return rc;
  }
  // On entry capacity is the buffer size, on return the bytes copied, without a terminator: a
  // 10-byte name with capacity 8 gives 8.
  if (capacity) {
    const int32_t n = std::min<int32_t>((int32_t)name.size(), std::max<int32_t>(*capacity, 0));
    if (nameBuf && n > 0) std::memcpy(nameBuf, name.data(), (size_t)n);
    *capacity = n;
  }
  if (rootId) *rootId = root;
  return 0;
}

}  // namespace

int listTreeToText(HostListSpace* space, const std::string& name, uint32_t rootId, std::string& out) {
  json doc = json::object();
  doc["format"] = "typed-lists";
  doc["version"] = 1;
  doc["name"] = bytesToJson(name);
  json tree;
  if (int rc = treeJson(space, rootId, 0, tree)) return rc;
  doc["tree"] = std::move(tree);
  out = doc.dump();
  return 0;
}

int listTreeFromText(HostListSpace* space, const std::string& text, std::string& name, uint32_t& rootId,
                     std::string& why) {
  rootId = 0;
  if (!space) return kListNoSpace;
  // The document object, then an array and an object per list level.
  JsonDepthCheck check(2 * kMaxListDepth + 3);
  // The limit is 2 * 64 + 3 = 131. Counting the document as 1, level k opens containers 2k + 2 and
  // 2k + 3, so level 64, the deepest treeJson writes, ends at 131.
  if (!check.check(text)) {
    why = check.tooDeep ? "lists nested more than " + std::to_string(kMaxListDepth) + " levels deep"
                        : "not valid JSON (" + check.syntax + ")";
    return kListBadEntry;
  }
  // With false as third argument a parse error gives a discarded value instead of an exception.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("format") || doc["format"] != "typed-lists" ||
      !doc.contains("version") || doc["version"] != 1 || !doc.contains("name") || !doc["name"].is_string() ||
      !doc.contains("tree")) {
    why = "not a stored list tree";
    return kListBadEntry;
  }
  if (!jsonToBytes(doc["name"].get_ref<const std::string&>(), name) || name.size() > (size_t)kMaxLen) {
    why = "the tree name is not a valid stored name";
    return kListBadEntry;
  }
  std::vector<uint32_t> made;
  uint32_t root = 0;
  if (int rc = buildList(space, doc["tree"], root, made, why)) {
    // Goes through made because deleteList from the root would miss a child that failed before it
    // was linked.
    for (uint32_t id : made)
      if (HostList* l = fromId(id, space)) {
        alive().erase(l);
        space->lists.erase(id);
      }
    return rc;
  }
  rootId = root;
  return 0;
}

size_t listSpaceLists() { return theSpace().lists.size(); }

// Filled by position, so the order must follow the fields of HostLists.
const HostLists kLists = {
    spaceGet, spaceInit, create,   fromId,   idOf,      count,     deleteList, addList,    addArray,
    addText,  addInt,    addShort, addDouble, setDouble, setInt,   item,       removeAt,   rename,
    find,     getList,   getText,  getInt,   getShort,  getDouble, putText,    putShort,   selectList,
    selected, saveEntry, loadEntry,
};

}  // namespace minihost
