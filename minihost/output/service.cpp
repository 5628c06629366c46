// Output objects of the stand-in host. Each object starts with its class;
// the classes are built once with one bucket array each. Handlers read the
// attributes they understand and keep every other one on the object.
#include "minihost/output/service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "minihost/core/host.h"
#include "minihost/output/codes.h"
#include "minihost/output/document.h"
#include "minihost/output/numfmt.h"
#include "minihost/tables/library.h"
#include "minihost/tables/member.h"

// Callers hold pointers to these and read them through stringText; the text itself belongs to the
// pool in strings().
struct HostString {
  std::string text;
};

namespace minihost {

namespace {

enum class Kind { Root, Manager, Template, Published, Group, Notes, View, Graph };

// Callers reach the handlers through the first word, so cls must stay the first member. The item
// belongs to the output document and is null for the root and for managers; a published object
// shares the item of its source.
struct Obj {
  const ObjClass* cls;   // first word: the class
  Kind kind;
  OutItem* item;
};

// A deque keeps the addresses of its elements when it grows at the end. Callers hold pointers to
// these objects, so a vector would not do.
std::deque<Obj>& objects() {
  static std::deque<Obj> d;
  return d;
}
std::deque<HostString>& strings() {
  static std::deque<HostString> d;
  return d;
}

// The string stays in the pool after the call, so the pointer can be handed out without passing on
// ownership.
HostString* makeString(std::string s) {
  strings().push_back(HostString{std::move(s)});
  return &strings().back();
}

// ---------------------------------------------------------------- attributes

std::string textOf(const ObjAttr& a) {
  switch (a.kind) {
    case kAttrString: return a.value.s ? a.value.s->text : std::string();
    case kAttrText: return (a.text && a.length > 0) ? std::string(a.text, (size_t)a.length) : std::string();
    case kAttrInt:
    case kAttrInt32: return std::to_string(a.i32());
    // This kind carries its number in the second 32-bit word of the value; hGetAttr writes its
    // answer to the same place.
    case kAttrInt13: return std::to_string((int32_t)a.value.w[1]);
    case kAttrDouble: {
      const std::string t = bestText(a.value.d, 12);
      // bestText pads to 12 places, and its result has at least one non-blank character, so the
      // search finds a position.
      return t.substr(t.find_first_not_of(' '));
    }
    case kAttrChar: return a.value.i ? std::string(1, (char)a.value.i) : std::string("0");
    default: return std::string();
  }
}

OutValue valueOf(const ObjAttr& a) {
  OutValue v;
  switch (a.kind) {
    case kAttrString:
    case kAttrText:
    case kAttrChar: v.kind = OutValue::Text; v.text = textOf(a); break;
    case kAttrInt:
    case kAttrInt32: v.kind = OutValue::Integer; v.i = a.i32(); break;
    case kAttrInt13: v.kind = OutValue::Integer; v.i = (int32_t)a.value.w[1]; break;
    case kAttrDouble: v.kind = OutValue::Number; v.num = a.value.d; break;
    default: break;
  }
  return v;
}

// Gives the text recorded for an attribute nobody interprets. References and arrays are described
// in words, because an address would mean nothing in a report.
std::string shownValue(const ObjAttr& a) {
  switch (a.kind) {
    case kAttrString:
    case kAttrText:
    case kAttrInt:
    case kAttrInt32:
    case kAttrInt13:
    case kAttrDouble:
    case kAttrChar: return textOf(a);
    case kAttrObject: return a.value.p ? "(object)" : "(none)";
    case kAttrObjList: return "(" + std::to_string(a.length) + " object references)";
    case kAttrCell: return "(storage cell)";
    case kAttrDoubles: return "(doubles)";
    case kAttrStrArray:
    case kAttrCStrings: return "(host strings)";
    default: return "(kind " + std::to_string(a.kind) + ")";
  }
}

void keep(OutItem* item, uint32_t message, const ObjAttr& a) {
  (item ? item : &outputDocument().stray)->attributes.push_back(OutAttr{message, a.code, a.kind, shownValue(a)});
}

// The cast is unchecked: object must be a pointer that newObject returned.
Obj* self(void* object) { return static_cast<Obj*>(object); }

Obj* newObject(const ObjClass* cls, Kind k, OutItem* item) {
  objects().push_back(Obj{cls, k, item});
  return &objects().back();
}

// ---------------------------------------------------------------- classes

struct ClassDef {
  ObjClass cls{};
  std::deque<ObjMsgEntry> entries;
  std::vector<ObjMsgEntry*> buckets;
  // Handlers are hung into 16 buckets by the low four bits of their id. Messages not listed for a
  // class are left to its parent, which is why the derived classes name just what they treat
  // differently.
  ClassDef(const ClassDef* parent, std::initializer_list<std::pair<uint32_t, ObjHandler>> handlers) {
    buckets.assign(16, nullptr);
    cls.mask = 15;
    cls.buckets = buckets.data();
    cls.parent = parent ? &parent->cls : nullptr;
    for (const auto& [id, h] : handlers) add(id, h);
  }
  void add(uint32_t id, ObjHandler h) {
    // The new entry goes to the head of its bucket with the former head behind it. Entries sit in
    // a deque so that these links survive further additions.
    entries.push_back(ObjMsgEntry{buckets[id & 15], nullptr, ObjMethod{h, (int32_t)id}, id});
    buckets[id & 15] = &entries.back();
  }
};

const ObjClass* managerClass();
const ObjClass* templateClass();
const ObjClass* groupClass();
const ObjClass* baseClass();

// ---------------------------------------------------------------- handlers

void finish(OutItem* item) {
  if (!item) return;
  // Must come before listing, since tableLines adds the footnotes of complete tables only.
  item->complete = true;
  listObject(*item);
}

// Closes the innermost group of that name together with any groups still open inside it. A name
// that is not on the stack changes nothing.
void popGroup(const std::string& name) {
  auto& st = outputDocument().groupStack;
  for (size_t i = st.size(); i-- > 0;)
    if (st[i] == name) {
      st.erase(st.begin() + (long)i, st.end());
      return;
    }
}

// Any message of the protocol that this class does not handle itself: the
// attributes are kept with the object.
int32_t hGeneric(void* o, void*, int32_t id, int32_t n, ObjAttr* a) {
  OutItem* item = o ? self(o)->item : nullptr;
  for (int32_t i = 0; i < n; ++i) keep(item, (uint32_t)id, a[i]);
  // A message without attributes still leaves an entry, so the record shows that it arrived.
  if (n == 0) (item ? item : &outputDocument().stray)->attributes.push_back(OutAttr{(uint32_t)id, 0, 0, "(no attributes)"});
  return 0;
}

// Has three outcomes: a row part lists the rows so far and leaves the table open, a group or notes
// object leaves the group stack, and any other object is completed and listed.
int32_t hClose(void* o, void*, int32_t id, int32_t n, ObjAttr* a) {
  Obj* ob = self(o);
  bool rowPart = false;
  for (int32_t i = 0; i < n; ++i) {
    if (a[i].code == kOaRowPart) rowPart = a[i].i32() != 0;
    else if (a[i].code != kOaCloseRows) keep(ob->item, (uint32_t)id, a[i]);
  }
  if (rowPart && ob->item) {
    // A part of the rows is complete; the table stays open for more.
    ob->item->rowParts = true;
    listRowsSoFar(*ob->item);
    return 0;
  }
  if (ob->kind == Kind::Group || ob->kind == Kind::Notes) {
    // Closing a group twice must not pop again, or an outer group with the same name would be
    // removed.
    if (ob->item && !ob->item->complete) {
      ob->item->complete = true;
      popGroup(ob->item->name);
    }
    return 0;
  }
  finish(ob->item);
  return 0;
}

int32_t hDynamic(void* o, void*, int32_t id, int32_t n, ObjAttr* a) {
  OutItem* item = self(o)->item;
  std::string name;
  for (int32_t i = 0; i < n; ++i) {
    // The name applies to the values that follow it, so it has to come before its value in the
    // list.
    if (a[i].code == kOaDynamicName) name = textOf(a[i]);
    else if (a[i].code == kOaValue && item) item->dynamics.push_back({name, valueOf(a[i])});
    else keep(item, (uint32_t)id, a[i]);
  }
  return 0;
}

int32_t hGetAttr(void* o, void*, int32_t, int32_t n, ObjAttr* a) {
  // The graphics setting (attribute 1334): the GRAPHICS system option.
  if (n == 1 && a[0].code == kOaGraphics && a[0].kind == kAttrInt13) {
    int on = 0;
    // The table entry may be null; the setting then reads as off.
    if (kOptions.getFlag) kOptions.getFlag("GRAPHICS", &on);
    a[0].value.w[1] = on ? 1u : 0u;
    return 0;
  }
  OutItem* item = self(o)->item;
  // A query brings the wanted name as a string in the first attribute and takes the answer in the
  // second, so fewer than two attributes cannot be answered.
  if (n < 2 || !item || a[0].kind != kAttrString) return (int32_t)kObjNoAnswer;
  const std::string want = textOf(a[0]);
  // The search runs from the oldest entry, so the first value stored under a name is the one
  // returned.
  for (const auto& [name, v] : item->dynamics)
    if (name == want) {
      if (v.kind == OutValue::Integer) a[1] = ObjAttr::Int(kOaValue, (int32_t)v.i);
      else if (v.kind == OutValue::Number) a[1] = ObjAttr::Dbl(kOaValue, v.num);
      else a[1] = ObjAttr::Str(kOaValue, makeString(v.text));
      return 0;
    }
  return (int32_t)kObjNoAnswer;
}

int32_t hRootCreate(void*, void*, int32_t id, int32_t n, ObjAttr* a) {
  Obj* m = newObject(managerClass(), Kind::Manager, nullptr);
  for (int32_t i = 0; i < n; ++i) {
    // The new object goes back to the caller through the attribute list, written into the
    // attribute that asks for it.
    if (a[i].code == kOaNewObject && a[i].kind == kAttrObject) a[i].value.p = m;
    else if (a[i].code != kOaSystem && a[i].code != kOaObjectKind && a[i].code != kOaParentLevel) keep(nullptr, (uint32_t)id, a[i]);
  }
  return 0;
}

int32_t hCreate(void*, void*, int32_t id, int32_t n, ObjAttr* a) {
  std::string kind = "data";
  // The kind is looked up in a pass of its own because it decides what is created, and it may
  // stand anywhere in the list.
  for (int32_t i = 0; i < n; ++i)
    if (a[i].code == kOaObjectKind) kind = textOf(a[i]);
  if (kind == "manager") return hRootCreate(nullptr, nullptr, id, n, a);
  // Two kinds are renamed to the words the listing knows, data to table and datatree to tree;
  // others, such as factoid, keep their name.
  OutItem* item = outputDocument().add(kind == "data" ? "table" : kind == "datatree" ? "tree" : kind);
  Obj* t = newObject(templateClass(), Kind::Template, item);
  for (int32_t i = 0; i < n; ++i) {
    switch (a[i].code) {
      case kOaSystem: case kOaObjectKind: case kOaParentLevel: break;
      case kOaNewObject: if (a[i].kind == kAttrObject) a[i].value.p = t; break;
      // Here the label attribute fills the title and the heading attribute fills the label. In
      // hMatrix the label attribute fills the label and a separate one the title.
      case kOaLabel: item->title = textOf(a[i]); break;
      case kOaName: item->name = textOf(a[i]); break;
      case kOaPath: item->path = textOf(a[i]); break;
      case kOaHeading: item->label = textOf(a[i]); break;
      default: keep(item, (uint32_t)id, a[i]);
    }
  }
  return 0;
}

// Serves both groups and notes; the message id decides which of the two is opened.
int32_t hGroup(void*, void*, int32_t id, int32_t n, ObjAttr* a) {
  OutItem* item = outputDocument().add(id == kMsgOpenNotes ? "notes" : "group");
  Obj* g = newObject(groupClass(), id == kMsgOpenNotes ? Kind::Notes : Kind::Group, item);
  for (int32_t i = 0; i < n; ++i) {
    switch (a[i].code) {
      case kOaNewObject: if (a[i].kind == kAttrObject) a[i].value.p = g; break;
      case kOaName: item->name = textOf(a[i]); break;
      case kOaLabel: item->title = textOf(a[i]); break;
      case kOaPath: item->path = textOf(a[i]); break;
      default: keep(item, (uint32_t)id, a[i]);
    }
  }
  // Pushed last, because the name is known after the loop. The item was added before this, so its
  // own list of groups holds just the enclosing ones.
  outputDocument().groupStack.push_back(item->name);
  return 0;
}

// The message is not tied to a notes object here, so the latest one still open is searched from
// the end and closed.
int32_t hCloseNotes(void*, void*, int32_t, int32_t, ObjAttr*) {
  auto& items = outputDocument().items;
  for (size_t i = items.size(); i-- > 0;)
    if (items[i]->kind == "notes" && !items[i]->complete) {
      items[i]->complete = true;
      popGroup(items[i]->name);
      break;
    }
  return 0;
}

int32_t hNote(void*, void*, int32_t id, int32_t n, ObjAttr* a) {
  OutItem* item = outputDocument().add("note");
  for (int32_t i = 0; i < n; ++i) {
    if (a[i].code == kOaText) item->text = textOf(a[i]);
    else keep(item, (uint32_t)id, a[i]);
  }
  // A note arrives whole in one message, so it is completed and listed at once.
  finish(item);
  return 0;
}

int32_t hSection(void*, void*, int32_t id, int32_t n, ObjAttr* a) {
  // The first entry of the list is the manager's own.
  int32_t level = -1, close = -1;
  std::string title;
  std::vector<const ObjAttr*> rest;
  for (int32_t i = 0; i < n; ++i) {
    if (a[i].code == kOaUncoded) continue;
    if (a[i].code == kOaLevel) level = a[i].i32();
    else if (a[i].code == kOaCloseLevel) close = a[i].i32();
    else if (a[i].code == kOaText) title = textOf(a[i]);
    else if (a[i].code != kOaParentLevel) rest.push_back(&a[i]);
  }
  // A message that merely closes a level is accepted without adding an item; otherwise each such
  // close would look like a new, untitled section.
  if (close >= 0 && level < 0 && title.empty()) return 0;
  OutItem* item = outputDocument().add("section");
  item->level = level < 0 ? 1 : level;
  item->title = title;
  // These attributes had to wait until it was certain that an item would exist to hold them.
  for (const ObjAttr* r : rest) keep(item, (uint32_t)id, *r);
  finish(item);
  return 0;
}

// The array carries no length of its own, so it must hold at least count pointers. A null array
// gives no labels, and a null entry gives an empty one.
std::vector<std::string> labelArray(const ObjAttr& a, int count) {
  std::vector<std::string> out;
  auto** arr = static_cast<HostString**>(a.value.p);
  for (int i = 0; arr && i < count; ++i) out.push_back(arr[i] ? arr[i]->text : std::string());
  return out;
}

int32_t hMatrix(void*, void*, int32_t id, int32_t n, ObjAttr* a) {
  int nr = 0, nc = 0;
  bool packed = false;
  const double* data = nullptr;
  // The first pass gathers the dimensions and the layout, since the label arrays in the second
  // pass need nr and nc and the attributes may come in any order.
  for (int32_t i = 0; i < n; ++i) {
    if (a[i].code == kOaRows) nr = a[i].i32();
    else if (a[i].code == kOaColumns) nc = a[i].i32();
    else if (a[i].code == kOaLayout) packed = textOf(a[i]) == "sc";
    else if (a[i].code == kOaData) data = static_cast<const double*>(a[i].value.cp);
  }
  // Refused before an item is added, so a bad message leaves nothing in the document. Packed
  // storage holds one triangle and therefore needs a square matrix.
  if (nr < 0 || nc < 0 || (packed && nr != nc)) return (int32_t)0x80008002u;
  // A single unpacked row becomes a vector, which the listing shows without row labels.
  OutItem* item = outputDocument().add(nr == 1 && !packed ? "vector" : "matrix");
  item->nrows = nr;
  item->ncols = nc;
  std::string heading;
  for (int32_t i = 0; i < n; ++i) {
    switch (a[i].code) {
      case kOaRows: case kOaColumns: case kOaLayout: case kOaData: break;
      case kOaPath: item->path = textOf(a[i]); break;
      case kOaName: item->name = textOf(a[i]); break;
      case kOaLabel: item->label = textOf(a[i]); break;
      case kOaHeading: heading = textOf(a[i]); break;
      case kOaTitle: item->title = textOf(a[i]); break;
      case kOaCellWidth: item->cellWidth = a[i].i32(); break;
      case kOaRowLabelTexts: case kOaRowLabels: item->rowLabels = labelArray(a[i], nr); break;
      case kOaColumnLabelTexts: case kOaColumnLabels: item->colLabels = labelArray(a[i], nc); break;
      default: keep(item, (uint32_t)id, a[i]);
    }
  }
  // The heading stands in when there is no label, whichever of the two came first in the message.
  if (item->label.empty()) item->label = heading;
  if (data) {
    item->values.resize((size_t)nr * (size_t)nc);
    for (int r = 0; r < nr; ++r)
      for (int c = 0; c < nc; ++c) {
        const int m = std::max(r, c), k = std::min(r, c);
        // Packed data is the lower triangle row by row, so element (m, k) with m >= k lies at
        // m(m+1)/2 + k. Row 1, column 2 gives m = 2 and k = 1, index 4, the same number as row 2,
        // column 1.
        item->values[(size_t)r * nc + c] = packed ? data[(size_t)m * (m + 1) / 2 + k] : data[(size_t)r * nc + c];
      }
  }
  finish(item);
  return 0;
}

int32_t hPublish(void*, void*, int32_t id, int32_t n, ObjAttr* a) {
  ObjAttr* out = nullptr;
  Obj* source = nullptr;
  for (int32_t i = 0; i < n; ++i)
    if (a[i].code == kOaUncoded && a[i].kind == kAttrObject) {
      // The two object attributes are told apart by order alone: the first receives the published
      // object, a later one names the source.
      if (!out) out = &a[i];
      else source = self(a[i].value.p);
    }
  if (!out || !source) return (int32_t)0x80008002u;
  // The published object and its source share one item, so rows or footnotes added through either
  // show up in both.
  OutItem* item = source->item;
  Obj* pub = newObject(templateClass(), Kind::Published, item);
  out->value.p = pub;
  for (int32_t i = 0; i < n; ++i) {
    if (&a[i] == out || (a[i].code == kOaUncoded && a[i].kind == kAttrObject)) continue;
    if (a[i].code == kOaPath && item) item->path = textOf(a[i]);
    else if (a[i].code == kOaDataReference && a[i].kind == kAttrObject) a[i].value.p = pub;
    else if (a[i].code == kOaHidden && item) item->hidden = a[i].i32() != 0 || a[i].value.w[1] != 0;
    else if (a[i].code == kOaFootnote && item) item->footnotes.push_back(textOf(a[i]));
    else keep(item, (uint32_t)id, a[i]);
  }
  return 0;
}

int32_t hDeliver(void*, void*, int32_t id, int32_t n, ObjAttr* a) {
  for (int32_t i = 0; i < n; ++i) {
    if (a[i].code == kOaUncoded && a[i].kind == kAttrObject && a[i].value.p) {
      Obj* ob = self(a[i].value.p);
      // No attributes are passed on, so closing a group by delivery keeps nothing extra on it.
      if (ob->kind == Kind::Group) hClose(ob, nullptr, id, 0, nullptr);
      else if (ob->item && ob->item->rowParts && !ob->item->complete) listRowsSoFar(*ob->item);  // a row part
      else {
        // A table closed before its delivery is listed already: footnotes
        // that come with the delivery follow it in the listing.
        const bool listed = ob->item && ob->item->listed;
        // Remembers how many footnotes were there before, so that those of this delivery can be
        // told from the ones already listed.
        const size_t before = ob->item ? ob->item->footnotes.size() : 0;
        for (int32_t j = i + 1; j < n; ++j)
          if (a[j].code == kOaFootnote && ob->item) ob->item->footnotes.push_back(textOf(a[j]));
        finish(ob->item);
        // For an object first listed by finish just above, listed is false and the footnotes have
        // gone out with the table; printing them here would repeat them.
        if (listed) listLateFootnotes(*ob->item, before);
      }
      return 0;
    }
  }
  return (int32_t)0x80008002u;
}

// Accepts messages that have no effect on the document, so that they are not recorded as
// uninterpreted attributes.
int32_t hQuiet(void*, void*, int32_t, int32_t, ObjAttr*) { return 0; }

// The item behind the first reference of an object list (or an object).
const OutItem* referenced(const ObjAttr& a) {
  void* o = nullptr;
  if (a.kind == kAttrObjList && a.length > 0 && a.value.p) o = static_cast<void**>(a.value.p)[0];
  else if (a.kind == kAttrObject) o = a.value.p;
  if (!o) return nullptr;
  const Obj* ob = self(o);
  // A view is looked through to the data behind it, so a graph that refers to a view points to the
  // table itself.
  if (ob->kind == Kind::View && ob->item && ob->item->data) return ob->item->data;
  return ob->item;
}

int32_t hView(void*, void*, int32_t id, int32_t n, ObjAttr* a) {
  OutItem* item = outputDocument().add("view");
  Obj* v = newObject(baseClass(), Kind::View, item);
  for (int32_t i = 0; i < n; ++i) {
    if (a[i].code == kOaNewView && a[i].kind == kAttrObject) a[i].value.p = v;
    else if (a[i].code == kOaDataReference && a[i].kind == kAttrObjList) item->data = referenced(a[i]);
    else keep(item, (uint32_t)id, a[i]);
  }
  // Marked complete without finish, as a view has no lines of its own in the listing.
  item->complete = true;
  return 0;
}

int32_t hGraph(void*, void*, int32_t id, int32_t n, ObjAttr* a) {
  OutItem* item = outputDocument().add("graph");
  std::string name;
  for (int32_t i = 0; i < n; ++i) {
    switch (a[i].code) {
      case kOaName: item->name = textOf(a[i]); break;
      case kOaLabel: item->label = textOf(a[i]); break;
      case kOaDescription: item->title = textOf(a[i]); break;
      case kOaPath: item->path = textOf(a[i]); break;
      case kOaDynamicName: name = textOf(a[i]); break;
      case kOaValue: item->dynamics.push_back({name, valueOf(a[i])}); break;
      case kOaGraphData: case kOaView: item->data = referenced(a[i]); break;
      default: keep(item, (uint32_t)id, a[i]);
    }
  }
  finish(item);
  return 0;
}

// Templates and published objects.
int32_t hColumn(void* o, void*, int32_t id, int32_t n, ObjAttr* a) {
  OutItem* item = self(o)->item;
  OutColumn c;
  for (int32_t i = 0; i < n; ++i) {
    switch (a[i].code) {
      case kOaWidth: c.width = a[i].i32(); break;
      case kOaDecimals: c.decimals = a[i].i32(); break;
      case kOaName: c.name = textOf(a[i]); break;
      case kOaLabel: c.label = textOf(a[i]); break;
      // The address is kept, not the value: readCell reads it anew for each row, so the caller's
      // storage must stay in place until the last row is added.
      case kOaCell: c.cell = a[i].value.cp; break;
      case kOaTextLength: c.textLength = a[i].i32(); break;
      case kOaColumnType: c.type = a[i].i32(); break;
      case kOaFormat: c.format = textOf(a[i]); break;
      case kOaPath: c.role = textOf(a[i]); break;
      default: keep(item, (uint32_t)id, a[i]);
    }
  }
  item->columns.push_back(c);
  return 0;
}

int32_t hColumnFormat(void* o, void*, int32_t id, int32_t n, ObjAttr* a) {
  OutItem* item = self(o)->item;
  int col = 0;
  std::string fmt;
  for (int32_t i = 0; i < n; ++i) {
    if (a[i].code == kOaColumnNumber) col = a[i].i32();
    else if (a[i].code == kOaFormat) fmt = textOf(a[i]);
  }
  // Column numbers count from 1. The attributes are walked twice because the column must be known
  // to exist before anything is kept on the item.
  if (col >= 1 && col <= (int)item->columns.size()) {
    item->columns[(size_t)col - 1].format = fmt;
    for (int32_t i = 0; i < n; ++i)
      if (a[i].code != kOaColumnNumber && a[i].code != kOaFormat) keep(item, (uint32_t)id, a[i]);
    return 0;
  }
  // A number outside the table is an error; 0, or no number at all, goes on to describe an ID
  // column.
  if (col != 0) return (int32_t)0x80008002u;
  // The ID column of a data object over a data set: its own column is marked.
  if (item->kind == "data") {
    std::string var, label;
    for (int32_t i = 0; i < n; ++i) {
      if (a[i].code == kOaVariable) var = textOf(a[i]);
      else if (a[i].code == kOaLabel) label = textOf(a[i]);
    }
    for (OutColumn& c : item->columns)
      if (!var.empty() && tables::nameEq(c.name, var)) {
        // The column is already there from the data set, so it is given the role and takes over a
        // label or format if the message brings one.
        c.role = "Id";
        if (!label.empty()) c.label = label;
        if (!fmt.empty()) c.format = fmt;
        return 0;
      }
  }
  // A column described without a storage cell (the ID of a data object).
  OutColumn c;
  c.format = fmt;
  for (int32_t i = 0; i < n; ++i) {
    if (a[i].code == kOaName) c.name = textOf(a[i]);
    else if (a[i].code == kOaLabel) c.label = textOf(a[i]);
    else if (a[i].code == kOaVariable) c.role = textOf(a[i]);
    else if (a[i].code != kOaFormat) keep(item, (uint32_t)id, a[i]);
  }
  // This column has no storage cell, so readCell will give it an empty cell in every row.
  item->columns.push_back(c);
  return 0;
}

OutCell numberCell(double v, const std::string& format, int width, int decimals);

// The rows of a data object, read when it is bound to its data set: the
// procedure may remove a temporary data set once it has published it.
void readMemberRows(OutItem& item, const std::string& lib, const std::string& mem) {
  const tables::Library* l = tables::findLibrary(lib);
  // An unknown library, an invalid name or a failed load leaves the item without columns and rows,
  // and no message is written from here.
  if (!l || !tables::validMemberName(mem)) return;
  const std::string base = tables::memberFileBase(*l, mem);
  tables::Member m;
  std::string err;
  if (tables::loadMember(base + ".csv", base + ".meta.json", lib + "." + mem, m, err) != 0) return;
  for (const tables::Var& v : m.vars) {
    OutColumn c;
    c.name = v.name;
    c.label = v.label;
    c.format = v.format;
    // Type 5 makes the listing right-align the numbers; type 6 in the first column makes it repeat
    // that column in every panel.
    c.type = v.type == kVarNumeric ? 5 : 6;
    item.columns.push_back(c);
  }
  for (int64_t r = 0; r < m.nrows; ++r) {
    // Deleted rows are left out, so positions in item.rows can differ from row numbers in the data
    // set.
    if (m.isDeleted(r)) continue;
    std::vector<OutCell> row;
    for (const tables::Var& v : m.vars) {
      if (v.type == kVarNumeric) {
        row.push_back(numberCell(v.num[(size_t)r], v.format, 0, -1));
      } else {
        OutCell c;
        c.raw.kind = OutValue::Text;
        // The values of a character variable lie end to end, each v.length bytes long: with length
        // 8, row 2 starts at byte 16. The text is copied because the loaded member ends with this
        // function.
        c.raw.text = std::string(tables::trimRight(std::string_view(v.chr).substr((size_t)r * (size_t)v.length, (size_t)v.length)));
        c.text = c.raw.text;
        row.push_back(c);
      }
    }
    item.rows.push_back(std::move(row));
  }
}

// A data object over a data set: its rows live in the data set, not here.
int32_t hDataMember(void* o, void*, int32_t id, int32_t n, ObjAttr* a) {
  OutItem* item = self(o)->item;
  std::string lib, mem;
  for (int32_t i = 0; i < n; ++i) {
    if (a[i].code == kOaLibrary) lib = textOf(a[i]);
    else if (a[i].code == kOaMember) mem = textOf(a[i]);
    else keep(item, (uint32_t)id, a[i]);
  }
  // The new kind is what hColumnFormat checks for, and listingLines gives no lines for it, so the
  // data set is not printed.
  item->kind = "data";
  item->text = lib.empty() ? mem : lib + "." + mem;
  // A missing library is read as WORK, while the reference text above keeps the name as it was
  // given.
  readMemberRows(*item, lib.empty() ? "WORK" : lib, mem);
  return 0;
}

int32_t hEndTemplate(void* o, void*, int32_t id, int32_t n, ObjAttr* a) {
  OutItem* item = self(o)->item;
  for (int32_t i = 0; i < n; ++i)
    if (a[i].code != kOaTreeWidth) keep(item, (uint32_t)id, a[i]);
  return 0;
}

std::string trimLeft(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b);
}

// A readable format comes first, then width with decimals, then BEST. The unrounded value stays in
// raw beside the text, so nothing is lost by formatting.
OutCell numberCell(double v, const std::string& format, int width, int decimals) {
  OutCell c;
  c.raw.kind = OutValue::Number;
  c.raw.num = v;
  FormatSpec f;
  if (!format.empty() && parseFormatSpec(format, f)) {
    // The column's width fills in when the format names none: PVALUE in a column of width 8 is
    // shown as PVALUE8.
    if (f.width < 0) f.width = width > 0 ? width : -1;
  } else if (decimals >= 0 && decimals != 'Y' && width > 0) {
    f = FormatSpec{"", width, decimals};
  } else {
    f = FormatSpec{"BEST", width > 0 ? width : 12, -1};
  }
  c.text = trimLeft(formatNumber(f, v));
  if (c.text.empty()) c.text = ".";
  return c;
}

OutCell readCell(const OutColumn& col) {
  OutCell c;
  if (!col.cell) return c;
  // Type 6 is text and types 3 to 5 are numbers; for any other type a text length other than zero
  // decides.
  const bool text = col.type == 6 || (col.type != 3 && col.type != 4 && col.type != 5 && col.textLength != 0);
  if (text) {
    // The length may be negative, so its size is used, up to 32767. Without a length the text must
    // end with a null within 256 bytes.
    const size_t cap = col.textLength ? (size_t)std::min(std::abs(col.textLength), 32767) : 256;
    const char* p = static_cast<const char*>(col.cell);
    size_t len = 0;
    while (len < cap && p[len]) ++len;
    while (len > 0 && p[len - 1] == ' ') --len;
    c.raw.kind = OutValue::Text;
    c.raw.text.assign(p, len);
    c.text = c.raw.text;
    return c;
  }
  if (col.type == 3 || col.type == 4) {
    int32_t v;
    // Copying the bytes works for a cell at any address, where a direct read through a typed
    // pointer would need proper alignment.
    std::memcpy(&v, col.cell, sizeof v);
    c.raw.kind = OutValue::Integer;
    c.raw.i = v;
    c.text = std::to_string(v);
    return c;
  }
  double v;
  std::memcpy(&v, col.cell, sizeof v);
  return numberCell(v, col.format, col.width, col.decimals);
}

int32_t hRow(void* o, void*, int32_t id, int32_t n, ObjAttr* a) {
  OutItem* item = self(o)->item;
  if (item->kind == "tree") {
    // A tree row carries its content in the message itself. It starts at level 1, and if several
    // texts come, the last one stays.
    OutTreeRow r{1, ""};
    for (int32_t i = 0; i < n; ++i) {
      if (a[i].code == kOaLevel) r.level = a[i].i32();
      else if (a[i].kind == kAttrString || a[i].kind == kAttrText) r.text = textOf(a[i]);
      else if (a[i].kind == kAttrDouble) r.text = trimLeft(bestText(a[i].value.d, 12));
      else keep(item, (uint32_t)id, a[i]);
    }
    item->tree.push_back(r);
    return 0;
  }
  for (int32_t i = 0; i < n; ++i) keep(item, (uint32_t)id, a[i]);
  std::vector<OutCell> row;
  // The cells are read now, while the caller's storage holds this row; the next row may overwrite
  // it.
  for (const OutColumn& col : item->columns) row.push_back(readCell(col));
  item->rows.push_back(std::move(row));
  return 0;
}

int32_t hFact(void* o, void*, int32_t id, int32_t n, ObjAttr* a) {
  OutItem* item = self(o)->item;
  OutFact f;
  const ObjAttr* value = nullptr;
  int width = 0, decimals = -1;
  for (int32_t i = 0; i < n; ++i) {
    switch (a[i].code) {
      case kOaLabel: f.label = textOf(a[i]); break;
      // Held back until all attributes are read, because a format or width that affects its text
      // may come later in the list.
      case kOaValue: value = &a[i]; break;
      case kOaFormat: case kOaRangeFormat: f.format = textOf(a[i]); break;
      case kOaWidth: width = a[i].i32(); break;
      case kOaDecimals: decimals = a[i].i32(); break;
      default: keep(item, (uint32_t)id, a[i]);
    }
  }
  if (value) {
    const OutValue v = valueOf(*value);
    if (v.kind == OutValue::Number) {
      // Without a format BEST8. is passed, which has a width of its own, so the width of the
      // message matters for a format that names none.
      f.value = numberCell(v.num, f.format.empty() ? "BEST8." : f.format, width, decimals);
    } else {
      f.value.raw = v;
      f.value.text = valueText(v);
    }
  }
  item->facts.push_back(f);
  return 0;
}

// ---------------------------------------------------------------- class set-up

const ClassDef& baseDef() {
  static const ClassDef d = [] {
    ClassDef c(nullptr, {});
    int count = 0;
    const OutputCode* all = outputMessages(&count);
    for (int i = 0; i < count; ++i) {
      const uint32_t id = all[i].code;
      // Every message of the protocol gets an entry here, with three handled specially and the
      // others recorded by hGeneric.
      c.add(id, id == kMsgClose ? hClose : id == kMsgDynamic ? hDynamic : id == kMsgGetAttr ? hGetAttr : hGeneric);
    }
    // Returning c must build it in place or move it: both keep the bucket array and entries where
    // they are. In a copy, cls.buckets would still point into the old object.
    return c;
  }();
  return d;
}
const ObjClass* baseClass() { return &baseDef().cls; }

const ClassDef& rootDef() {
  // Creating from the root makes a manager whatever kind is asked for; the manager's own create
  // message then makes the output objects.
  static const ClassDef d(&baseDef(), {{kMsgCreate, hRootCreate}});
  return d;
}

const ObjClass* managerClass() {
  // Built on first use, and baseDef with it, so the order in which static objects are set up does
  // not matter.
  static const ClassDef d(&baseDef(), {{kMsgCreate, hCreate},
                                       {kMsgOpenGroup, hGroup},
                                       {kMsgNote, hNote},
                                       {kMsgMatrix, hMatrix},
                                       {kMsgPublish, hPublish},
                                       {kMsgDeliver, hDeliver},
                                       {kMsgSeries, hQuiet},
                                       {kMsgEndOutput, hQuiet},
                                       {kMsgSection, hSection},
                                       {kMsgOpenNotes, hGroup},
                                       {kMsgCloseNotes, hCloseNotes},
                                       {kMsgDataView, hView},
                                       {kMsgGraph, hGraph}});
  return &d.cls;
}

const ObjClass* templateClass() {
  // Published objects have this class too, so rows and facts can still be added after publishing.
  static const ClassDef d(&baseDef(), {{kMsgDefColumn, hColumn},
                                       {kMsgColumnFormat, hColumnFormat},
                                       {kMsgEndTemplate, hEndTemplate},
                                       {kMsgAddRow, hRow},
                                       {kMsgAddFact, hFact},
                                       {kMsgDataMember, hDataMember}});
  return &d.cls;
}

const ObjClass* groupClass() {
  static const ClassDef d(&baseDef(), {{kMsgCloseGroup, hClose}});
  return &d.cls;
}

// ---------------------------------------------------------------- the family

int32_t rootCreate(void** root, void*, int32_t) {
  if (!root) return (int32_t)0x80008002u;
  *root = newObject(&rootDef().cls, Kind::Root, nullptr);
  return 0;
}

HostString* stringFromC(const char* text, size_t len) {
  // A null text becomes an empty string object, so the caller gets a usable pointer in either
  // case.
  if (!text) return makeString("");
  return makeString(len == kNulTerminated ? std::string(text) : std::string(text, len));
}

HostString* stringFromMsg(int domain, int number) {
  char sev = 0;
  return makeString(formatMessage(domain, number, nullptr, 0, &sev));
}

HostString* stringFromMsgFmt(int domain, int number, const MsgArg* args, int nargs) {
  char sev = 0;
  return makeString(formatMessage(domain, number, args, nargs, &sev));
}

HostString* stringFormatv(const char* fmt, va_list ap) {
  va_list aq;
  // The first call uses up its argument list, so measuring works on a copy and ap is left for the
  // real formatting.
  va_copy(aq, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt ? fmt : "", aq);
  va_end(aq);
  // The extra byte holds the terminating null that vsnprintf writes and is cut off again below. A
  // formatting error gives a negative count and ends as an empty string.
  std::string s((size_t)std::max(n, 0) + 1, 0);
  std::vsnprintf(s.data(), s.size(), fmt ? fmt : "", ap);
  s.resize((size_t)std::max(n, 0));
  return makeString(std::move(s));
}

// Hands out a view into the string object, not a copy; a null string reads as empty with length 0.
size_t stringText(const HostString* s, const char** text) {
  *text = s ? s->text.data() : "";
  return s ? s->text.size() : 0;
}

}  // namespace

OutItem* OutDocument::add(const std::string& kind) {
  items.push_back(std::make_unique<OutItem>());
  OutItem* it = items.back().get();
  // Taken after the push, so numbering starts at 1. Items are held by unique_ptr, which keeps
  // their addresses fixed while the vector grows.
  it->seq = (int)items.size();
  it->kind = kind;
  it->groups = groupStack;
  return it;
}

OutDocument& outputDocument() {
  static OutDocument d;
  return d;
}

void outputLogged(bool error, const std::string& text) {
  // The number of items so far places the line between the objects: with 3 items the line belongs
  // after the third.
  outputDocument().log.push_back(OutLogLine{outputDocument().items.size(), error, text});
}

void outputReset() {
  outputDocument().log.clear();
  outputDocument().items.clear();
  outputDocument().groupStack.clear();
  outputDocument().stray = OutItem{};
}

namespace {
std::vector<std::string>& failedReports() {
  static std::vector<std::string> v;
  return v;
}
}  // namespace

bool outputWriteFailed(const std::string& shown) {
  // Matches the exact text recorded by outputFinish: the shown name, or the path if there was
  // none.
  return std::find(failedReports().begin(), failedReports().end(), shown) != failedReports().end();
}

bool outputFinish(const std::string& jsonPath, const std::string& htmlPath, const std::string& jsonShown,
                  const std::string& htmlShown) {
  // Tables, factoids and trees that were never closed are listed now with what they hold;
  // otherwise their contents would be absent from the listing.
  for (auto& it : outputDocument().items)
    if (!it->listed && (it->kind == "table" || it->kind == "factoid" || it->kind == "tree")) listObject(*it);
  std::string err;
  bool ok = true;
  if (!jsonPath.empty() && !writeOutputJson(jsonPath, err, jsonShown)) {
    logLine(MsgSeverity::Error, err);
    failedReports().push_back(jsonShown.empty() ? jsonPath : jsonShown);
    ok = false;
  }
  // Tried even when the first report failed, so one bad path does not cost the other report.
  if (!htmlPath.empty() && !writeOutputHtml(htmlPath, htmlLibDir(), err, htmlShown)) {
    logLine(MsgSeverity::Error, err);
    failedReports().push_back(htmlShown.empty() ? htmlPath : htmlShown);
    ok = false;
  }
  return ok;
}

const HostOutput kOutput = {rootCreate, stringFromC, stringFromMsg, stringFromMsgFmt, stringFormatv, stringText};

}  // namespace minihost
