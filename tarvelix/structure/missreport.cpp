// The missing-value report tables: MissingObservations, MissingSymbols and
// MissingDependencies, each from one index. The rows are made first (text
// cells of at most 253 characters, continuation rows for what did not fit)
// and then sent through the output manager.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/msg.h"
#include "host/msgstring.h"
#include "host/output.h"
#include "host/program.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/structure/missdiag.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;
constexpr size_t kCellBytes = 256;
constexpr size_t kCellFull = 254;  // a member is not appended when the text would reach this

std::string nameOf(const SymbolRecord* s) {
  // The cell buffer holds 255 bytes and the terminator.
  return s ? std::string(s->name, std::min<size_t>(s->nameLen, kCellBytes - 1)) : std::string();
}

std::string msgText(int number, std::initializer_list<MsgArg> args = {}) {
  return qzMsgString(kDomain, number, args, kCellBytes);
}

// One list cell: members appended while they fit.
struct ListCell {
  std::string text;
  int32_t written = 0;
  bool overflow = false;
  // Appends `member` (its text already followed by a blank) unless the text
  // so far plus `need` reaches the limit.
  bool add(const std::string& member, size_t need) {
    if (overflow) return false;
    if (text.size() + need >= kCellFull) {
      overflow = true;
      return false;
    }
    text += member;
    ++written;
    return true;
  }
};

// Observation numbers: "%d ", tested with that text's length.
ListCell obsCell(void* const* set) {
  ListCell c;
  for (void* n = avl_subfirst(set); n; n = avl_next(n)) {
    const std::string t = std::to_string(static_cast<MissIntLeaf*>(n)->key) + " ";
    if (!c.add(t, t.size())) break;
  }
  return c;
}

// Names with the null member as a lone blank (counted): the Deps cell of
// MissingSymbols from a set of sequence numbers, the Symbols cell of
// MissingDependencies from a set of name keys.
template <class Leaf, class SymOf>
ListCell nameCell(void* const* set, SymOf symOf) {
  ListCell c;
  for (void* n = avl_subfirst(set); n; n = avl_next(n)) {
    const SymbolRecord* s = symOf(static_cast<Leaf*>(n));
    const std::string nm = nameOf(s);
    if (!c.add(nm + " ", nm.size() + 1)) break;
  }
  return c;
}

MissTable frame(const char* name, int title, int foot, int publish, int32_t nodes, int32_t rowLimit) {
  MissTable t;
  t.name = name;
  t.path = std::string("kym.model.") + name;
  t.title = title;
  t.foot = foot;
  t.publish = publish;
  t.nodes = nodes;
  t.rowLimit = rowLimit > 0 ? rowLimit : kMissRowLimit;
  return t;
}

// Continuation row of MissingSymbols and MissingDependencies: observations
// left out (869) and names left out (879); none when everything was written.
void continuation(MissTable& t, const MissRow& first, const ListCell& obs, int32_t obsCount, const ListCell& names,
                  int32_t nameCount) {
  const bool obsLeft = obs.written < obsCount, namesLeft = names.written < nameCount;
  if (!obsLeft && !namesLeft) return;
  MissRow r = first;
  r.cells[2] = obsLeft ? msgText(869, {MsgArg::I(obsCount - obs.written)}) : std::string();
  r.cells[3] = namesLeft ? msgText(879, {MsgArg::I(nameCount - names.written)}) : std::string();
  t.rows.push_back(std::move(r));
}

}  // namespace

MissTable missobs_table(const MissIndex& ix, int32_t rowLimit, const std::string& idName) {
  MissTable t = frame("MissingObservations", 860, 869, 882, ix.nodes, rowLimit);
  if (!ix.tree.root) return t;
  int64_t totals[5] = {};
  for (void* n = avl_first(&ix.tree); n; n = avl_next(n))
    for (int k = 0; k < 5; ++k) totals[k] += static_cast<MissObsNode*>(n)->count[k];
  static const char* const names[5] = {"MeanEqs", "VarEqs", "Insts", "Weights", "Deps"};
  static const int labels[5] = {862, 863, 864, 865, 880};
  static const int more[5] = {866, 867, 868, 0, 879};  // Weights never continue
  t.idName = idName;
  t.columns.push_back({"ObsNo", 260, 'L'});
  if (!idName.empty()) t.columns.push_back({"ID", 0, 'n'});
  std::vector<int> sets;
  for (int k = 0; k < 5; ++k)
    if (totals[k] != 0) {
      t.columns.push_back({names[k], labels[k], 'l'});
      sets.push_back(k);
    }
  int32_t printed = 0;
  for (void* p = avl_first(&ix.tree); p && printed < t.rowLimit; p = avl_next(p), ++printed) {
    const MissObsNode* n = static_cast<MissObsNode*>(p);
    MissRow row;
    row.obs = n->obs;
    row.id = n->id;
    MissRow cont = row;
    bool anyOverflow = false;
    for (int k : sets) {
      ListCell c;
      bool hasNull = false;
      for (void* m = avl_subfirst(&n->set[k]); m; m = avl_next(m)) {
        const SymbolRecord* s = static_cast<MissIntLeaf*>(m)->sym;
        if (!s) {  // "no dependency": nothing shown, nothing counted
          hasNull = true;
          continue;
        }
        const std::string nm = nameOf(s);
        if (!c.add(nm + " ", nm.size())) break;
      }
      row.cells.push_back(c.text);
      // The null member is not a name left out.
      const int32_t left = n->count[k] - c.written - (hasNull ? 1 : 0);
      cont.cells.push_back(c.overflow && more[k] ? msgText(more[k], {MsgArg::I(left)}) : std::string());
      anyOverflow |= c.overflow;
    }
    t.rows.push_back(std::move(row));
    if (anyOverflow) t.rows.push_back(std::move(cont));
  }
  return t;
}

MissTable misssym_table(const MissIndex& ix, int32_t rowLimit) {
  MissTable t = frame("MissingSymbols", 870, 873, 883, ix.nodes, rowLimit);
  if (!ix.tree.root) return t;
  bool anyDeps = false;
  for (void* n = avl_first(&ix.tree); n; n = avl_next(n)) anyDeps |= static_cast<MissSymNode*>(n)->depCount > 0;
  t.columns = {{"Symbol", 871, 'l'}, {"Type", 872, 'l'}, {"ObsList", 874, 'l'}};
  if (anyDeps) t.columns.push_back({"Deps", 880, 'l'});
  int32_t printed = 0;
  for (void* p = avl_first(&ix.tree); p && printed < t.rowLimit; p = avl_next(p), ++printed) {
    const MissSymNode* n = static_cast<MissSymNode*>(p);
    const ListCell obs = obsCell(&n->obsSet);
    const ListCell deps = nameCell<MissIntLeaf>(&n->depSet, [](const MissIntLeaf* l) { return l->sym; });
    MissRow row;
    row.cells = {nameOf(n->key.rec), msgText(875 + n->key.type), obs.text, deps.text};
    const MissRow first = row;
    t.rows.push_back(std::move(row));
    continuation(t, first, obs, n->obsCount, deps, n->depCount);
  }
  if (!anyDeps)
    for (MissRow& r : t.rows) r.cells.pop_back();
  return t;
}

MissTable missdep_table(const MissIndex& ix, int32_t rowLimit) {
  MissTable t = frame("MissingDependencies", 881, 879, 880, ix.nodes, rowLimit);
  if (!ix.tree.root) return t;
  t.columns = {{"Deps", 880, 'l'}, {"ObsList", 874, 'l'}, {"Symbols", 871, 'l'}};
  int32_t printed = 0;
  for (void* p = avl_first(&ix.tree); p && printed < t.rowLimit; p = avl_next(p), ++printed) {
    const MissDepNode* n = static_cast<MissDepNode*>(p);
    const ListCell obs = obsCell(&n->obsSet);
    const ListCell syms = nameCell<MissNameLeaf>(&n->symSet, [](const MissNameLeaf* l) { return l->key.rec; });
    // Cells in the order Deps, ObsList, Symbols; the continuation helper
    // works on positions 2 and 3, so the row carries a spare first cell.
    MissRow row;
    row.cells = {std::string(), nameOf(n->dep), obs.text, syms.text};
    const MissRow first = row;
    t.rows.push_back(std::move(row));
    continuation(t, first, obs, n->obsCount, syms, n->symCount);
  }
  for (MissRow& r : t.rows) r.cells.erase(r.cells.begin());
  return t;
}

void misstable_publish(RunContext* run, const MissTable& t) {
  void* manager = run && run->ps ? run->ps->outputManager : nullptr;
  if (!manager || t.rows.empty()) return;
  auto checked = [](int32_t rc) {
    if (rc < 0) qzMsgPutRc((uint32_t)rc);
    return rc;
  };
  ObjAttr make[] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "data", 4), ObjAttr::Obj(kOaNewObject, nullptr),
                    ObjAttr::Int(kOaParentLevel, -1), ObjAttr::Str(kOaName, qzStringFromC(t.name.c_str(), t.name.size())),
                    ObjAttr::Str(kOaLabel, qzStringFromMsg(kDomain, t.title))};
  if (checked(objsend(manager, nullptr, kMsgCreate, 6, make)) < 0 || !make[2].value.p) return;
  void* table = make[2].value.p;
  // Value holders: the observation number, the ID value and one text
  // buffer per text column.
  int32_t obsHolder = 0;
  double idHolder = 0;
  std::vector<std::array<char, kCellBytes>> text(t.columns.size());
  for (size_t c = 0; c < t.columns.size(); ++c) {
    const MissColumn& col = t.columns[c];
    if (col.name == "ObsNo") {
      wyrdefcol(table, qzStringFromMsg(kDomain, col.label), "ObsNo", "L", &obsHolder);
    } else if (col.label == 0) {
      ObjAttr a[] = {ObjAttr::Str(kOaName, qzStringFromC("ID")),
                     ObjAttr::Str(kOaLabel, qzStringFromC(t.idName.c_str(), t.idName.size())), ObjAttr::Int(kOaColumnType, 5),
                     ObjAttr::Cell(kOaCell, &idHolder), ObjAttr::Str(kOaFormat, qzStringFromC("")), ObjAttr::Int(kOaWidth, 8)};
      checked(objsend(table, nullptr, kMsgDefColumn, 6, a));
    } else {
      const char letter[2] = {col.letter, 0};
      wyrdefcol(table, qzStringFromMsg(kDomain, col.label), col.name.c_str(), letter, text[c].data());
    }
  }
  const int32_t over = t.nodes - t.rowLimit;
  ObjAttr foot[] = {ObjAttr::Str(kOaDynamicName, qzStringFromC("PrintFoot")), ObjAttr::Str(kOaValue, qzStringFromC(over > 0 ? "yes" : "no"))};
  checked(objsend(table, nullptr, kMsgDynamic, 2, foot));
  ObjAttr footMsg[] = {ObjAttr::Str(kOaDynamicName, qzStringFromC("FootMsg")),
                       ObjAttr::Str(kOaValue, qzStringFromMsgFmt(kDomain, t.foot, {MsgArg::I(over)}))};
  checked(objsend(table, nullptr, kMsgDynamic, 2, footMsg));
  checked(objsend(table, nullptr, kMsgEndTemplate, 0, nullptr));
  ObjAttr pub[] = {ObjAttr::Obj(kOaUncoded, nullptr), ObjAttr::Obj(kOaUncoded, table),
                   ObjAttr::Str(kOaPath, qzStringFromC(t.path.c_str(), t.path.size())), ObjAttr::Obj(kOaDataReference, nullptr),
                   ObjAttr::Str(kOaDescription, qzStringFromMsg(kDomain, t.publish))};
  checked(objsend(manager, nullptr, kMsgPublish, 5, pub));
  for (const MissRow& r : t.rows) {
    obsHolder = r.obs;
    idHolder = r.id;
    size_t k = 0;
    for (size_t c = 0; c < t.columns.size(); ++c) {
      if (t.columns[c].name == "ObsNo" || t.columns[c].label == 0) continue;
      const std::string& v = k < r.cells.size() ? r.cells[k] : std::string();
      ++k;
      std::snprintf(text[c].data(), kCellBytes, "%s", v.c_str());
    }
    checked(objsend(table, nullptr, kMsgAddRow, 0, nullptr));
  }
  checked(objsend(table, nullptr, kMsgClose, 0, nullptr));
  if (pub[0].value.p) {
    ObjAttr done[] = {ObjAttr::Obj(kOaUncoded, pub[0].value.p)};
    checked(objsend(manager, nullptr, kMsgDeliver, 1, done));
  }
}
