// Model description data sets and their companion data sets (see descsets.h).
#include "tarvelix/store/xml/descsets.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "host/missing.h"
#include "host/shown.h"
#include "host/tablekeep.h"
#include "host/tables.h"
#include "host/textcase.h"
#include "tarvelix/frame/member.h"
#include "tarvelix/store/xml/readrecords.h"

namespace {

bool hostName(std::string_view s) {
  if (s.empty()) return false;
  const unsigned char c0 = (unsigned char)s[0];
  if (!(std::isalpha(c0) || c0 == '_')) return false;
  for (char c : s)
    if (!(std::isalnum((unsigned char)c) || c == '_')) return false;
  return true;
}

// The variables of one kind of member.
struct VarSpec {
  const char* name;
  uint8_t type;    // kVarNumeric or kVarCharacter
  int32_t length;
  const char* label;
};

const VarSpec kDescVars[] = {
    {"_Key_", kVarCharacter, kDescKeyBytes, "Model Key"},
    {"Owner", kVarCharacter, 32, "Model Owner"},
    {"Sequence", kVarNumeric, 8, "Record Sequence"},
    {"Type", kVarCharacter, 32, "Record Type"},
    {"Subtype", kVarCharacter, 32, "Record SubType"},
    {"Name", kVarCharacter, 128, "Record Name"},
    {"Continue", kVarNumeric, 8, nullptr},
    {"NValue", kVarNumeric, 8, "Numeric Value"},
    {"Encoded", kVarNumeric, 8, nullptr},
    {"Value", kVarCharacter, kDescValueBytes, "XML Value"},
};
const VarSpec kMdataVars[] = {
    {"_Key_", kVarCharacter, kDescKeyBytes, nullptr},
    {"_Index_", kVarNumeric, 8, nullptr},
    {"_VarId_", kVarCharacter, 32, nullptr},
    {"_Type_", kVarCharacter, 8, nullptr},
    {"_Value_", kVarNumeric, 8, nullptr},
};

struct MemberKind {
  const char* dsType;
  const char* label;
  const VarSpec* vars;
  int nvars;
};
const MemberKind kDescKind{"KYMMODEL", "Model description dataset.", kDescVars, 10};
const MemberKind kMdataKind{"KYMMDATA", "Model data.", kMdataVars, 5};

// One row: the cells of every variable, laid out as the host reads and
// writes them (8-byte doubles, blank-padded texts).
struct Row {
  std::vector<char> bytes;
};

struct Layout {
  std::vector<int32_t> offset;
  int32_t size = 0;
  explicit Layout(const MemberKind& k) {
    for (int i = 0; i < k.nvars; ++i) {
      offset.push_back(size);
      size += k.vars[i].length;
    }
  }
};

void setText(char* cell, int32_t width, std::string_view s) {
  std::memset(cell, ' ', (size_t)width);
  std::memcpy(cell, s.data(), std::min(s.size(), (size_t)width));
}
void setNum(char* cell, double v) { std::memcpy(cell, &v, 8); }

std::string trimmed(const char* cell, int32_t width) {
  int32_t n = width;
  while (n > 0 && (cell[n - 1] == ' ' || cell[n - 1] == 0)) --n;
  return std::string(cell, (size_t)n);
}

void fillRequest(HostMemberRequest& req, const std::string& library, const std::string& member, uint32_t mode) {
  modmember_request(&req, library, member);
  req.mode = mode;
}

// Reads every row of an existing member of this kind. 0 read (rows
// filled), 1 the member does not exist, -1 it cannot be used (*why says
// why). A member that cannot be read is reported, never replaced.
// Each row's cells go to `take` as they are read, so that a reader keeps
// only what it needs of them.
// With `only` not empty, only those variables (positions in kind.vars)
// are read and held: the others' cells stay blank.
int visitMember(const std::string& library, const std::string& member, const MemberKind& kind, const Layout& lay,
                const std::function<void(const std::vector<char>&)>& take, std::string* why,
                const std::vector<int>& only = {}) {
  const std::string full = library + "." + member;
  HostMemberRequest req;
  fillRequest(req, library, member, kModeRead);
  HostTable* t = nullptr;
  const int st = qzTableOpenRead(&t, &req);
  if (st == kStatusMemberMissing) return 1;
  if (st != 0 || !t) {
    *why = "the data set " + full + " cannot be read" +
           (st == kStatusBadData || st == kStatusMemberDamaged ? " (it is damaged)" : "");
    return -1;
  }
  auto fail = [&](const std::string& text) {
    *why = text;
    qzTableClose(t, 0);
    return -1;
  };
  char type[8];
  std::memset(type, ' ', sizeof type);
  qzTableAttr(t, kAttrDsType, type);
  if (trimmed(type, 8) != kind.dsType)
    return fail("the data set " + full + " exists and is not of type " + kind.dsType);
  HostBindList* list = nullptr;
  if (qzTableBindListOpen(t, kind.nvars, &list) != 0 || !list) return fail("the data set " + full + " cannot be read");
  std::vector<char> buf((size_t)lay.size, ' ');
  std::vector<int32_t> keep;
  for (int i = 0; i < kind.nvars; ++i) {
    const VarSpec& v = kind.vars[i];
    if (!only.empty() && std::find(only.begin(), only.end(), i) == only.end()) continue;
    int32_t num = 0;
    HostVarDesc d{};
    if (qzTableVarFind(t, v.name, (int32_t)std::strlen(v.name), &num, 0) != 0 || num < 1 ||
        qzTableVarDesc(t, num, &d) < 0 || d.type != v.type || (v.type == kVarCharacter && d.length != v.length))
      return fail("the data set " + full + " is damaged: its variable " + v.name + " is missing or of another kind");
    if (qzTableVarBind(list, num, 0, &buf[(size_t)lay.offset[(size_t)i]], v.length, kBindNative, 0, 0) != 0)
      return fail("the data set " + full + " cannot be read");
    keep.push_back(num);
  }
  // The host then holds only the columns read.
  if (!only.empty() && qzTableKeepSet(t, keep.data(), (int32_t)keep.size()) != 0)
    return fail("the data set " + full + " cannot be read");
  qzTableBindListEnd(list);
  qzTableBindDone(t);
  HostCursor c{};
  c.table = t;
  int rc = 0;
  for (;;) {
    c.request = 2;
    rc = qzCursorNext(&c);
    if (rc != 0) break;
    if (qzTableRowUnpack(list, 0) != 0) {
      rc = -1;
      break;
    }
    take(buf);
  }
  if (rc != kStatusEndOfData) return fail("the data set " + full + " cannot be read to its end (it is damaged)");
  qzTableReaderEnd(list);
  qzTableClose(t, 0);
  return 0;
}

int readMember(const std::string& library, const std::string& member, const MemberKind& kind, const Layout& lay,
               std::vector<Row>& rows, std::string* why) {
  return visitMember(library, member, kind, lay, [&rows](const std::vector<char>& b) { rows.push_back(Row{b}); }, why);
}

// An output member being written: closed with flag 2 (nothing of it
// replaces the earlier member) unless committed.
struct OutMember {
  HostTable* t = nullptr;
  HostWriter* w = nullptr;
  std::vector<char> cell;
  bool failed = false;
  ~OutMember() { discard(); }
  void discard() {
    if (!t) return;
    if (w) qzTableWriterEnd(w);
    qzTableClose(t, 2);
    t = nullptr;
    w = nullptr;
  }
  // Ends the writing and hands the table over (for a group close).
  HostTable* release() {
    qzTableWriterEnd(w);
    qzTableOutputEnd(t);
    HostTable* out = t;
    t = nullptr;
    w = nullptr;
    return out;
  }
};

bool openOut(OutMember& o, const std::string& library, const std::string& member, const MemberKind& kind,
             const Layout& lay) {
  HostMemberRequest req;
  fillRequest(req, library, member, kModeNew);
  std::memcpy(req.dsType, kind.dsType, 8);
  req.labelLen = (uint16_t)std::strlen(kind.label);
  std::memcpy(req.label, kind.label, req.labelLen);
  if (qzTableOpenRead(&o.t, &req) != 0 || !o.t) {
    o.t = nullptr;
    return false;
  }
  if (qzTableWriterOpen(o.t, kind.nvars, 32, &o.w) != 0 || !o.w) {
    o.w = nullptr;
    return false;
  }
  o.cell.assign((size_t)lay.size, ' ');
  for (int i = 0; i < kind.nvars; ++i) {
    const VarSpec& v = kind.vars[i];
    HostVarDesc d{};
    qzTableVarDescInit(&d);
    d.name = v.name;
    d.nameLen = (uint16_t)std::strlen(v.name);
    d.type = v.type;
    d.length = v.length;
    if (v.label) {
      d.label = v.label;
      d.labelLen = (uint16_t)std::strlen(v.label);
    }
    if (qzTableVarDefine(o.w, &d, 0, &o.cell[(size_t)lay.offset[(size_t)i]]) != 0) return false;
  }
  return qzTableVarsDone(o.w) == 0;
}

bool writeRow(OutMember& o, const Row& r) {
  std::memcpy(o.cell.data(), r.bytes.data(), o.cell.size());
  return qzTableRowWrite(o.w, 0) == 0;
}

// The locks on the description members a change reads and replaces, held
// from the read to the commit: concurrent runs storing into one member
// take turns. Members are locked in name order, so two runs never wait on
// each other.
struct MemberLocks {
  std::vector<HostMemberLock*> held;
  MemberLocks() = default;
  MemberLocks(const MemberLocks&) = delete;
  MemberLocks& operator=(const MemberLocks&) = delete;
  ~MemberLocks() {
    for (auto it = held.rbegin(); it != held.rend(); ++it) qzMemberUnlock(*it);
  }
  bool take(std::vector<std::pair<std::string, std::string>> members, std::string* why) {
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    for (const auto& [library, member] : members) {
      HostMemberRequest req;
      fillRequest(req, library, member, kModeRead);
      HostMemberLock* l = nullptr;
      if (qzMemberLock(&req, &l) != 0 || !l) {
        *why = "the data set " + library + "." + member + " cannot be locked";
        return false;
      }
      held.push_back(l);
    }
    return true;
  }
};

std::string keyOf(const Row& r) { return trimmed(r.bytes.data(), kDescKeyBytes); }

double numCell(const std::vector<char>& r, const Layout& lay, int v) {
  double d;
  std::memcpy(&d, r.data() + lay.offset[(size_t)v], 8);
  return d;
}
std::string textCell(const std::vector<char>& r, const Layout& lay, const VarSpec* vars, int v) {
  return trimmed(r.data() + lay.offset[(size_t)v], vars[v].length);
}
// A description row and a companion row as a load reads them back.
DescRow descRowOf(const std::vector<char>& r, const Layout& dlay) {
  return DescRow{textCell(r, dlay, kDescVars, 1), textCell(r, dlay, kDescVars, 3), textCell(r, dlay, kDescVars, 4),
                 textCell(r, dlay, kDescVars, 5), numCell(r, dlay, 2),          numCell(r, dlay, 6),
                 numCell(r, dlay, 8),             textCell(r, dlay, kDescVars, 9)};
}
CompanionRow companionRowOf(const std::vector<char>& r, const Layout& mlay) {
  return CompanionRow{textCell(r, mlay, kMdataVars, 3), numCell(r, mlay, 1), textCell(r, mlay, kMdataVars, 2),
                      numCell(r, mlay, 4)};
}

// What the store commits, a load takes: the model's own rows, as the
// reader reads them back from the members about to go in place, pass the
// load's checks (modstore_loadcheck) before the commit. "" when they do,
// else why a load would refuse the model, naming the record.
std::string stagedLoadCheck(const std::vector<Row>& desc, const std::vector<Row>* companion, const Layout& dlay,
                            const Layout& mlay) {
  std::vector<DescRow> rows;
  rows.reserve(desc.size());
  for (const Row& r : desc) rows.push_back(descRowOf(r.bytes, dlay));
  std::vector<CompanionRow> comp;
  if (companion) {
    comp.reserve(companion->size());
    for (const Row& r : *companion) comp.push_back(companionRowOf(r.bytes, mlay));
  }
  return modstore_loadcheck(rows, companion ? &comp : nullptr);
}

// ---- The companions of long names (descsets.h).
bool longName(const std::string& member) { return member.size() >= (size_t)kCompanionStemBytes; }

// The row of a key with one text in a variable: the description's
// companion row, or the companion's owner row.
std::string keyedText(const std::vector<Row>& rows, const char* key, const Layout& lay, const VarSpec* vars, int v) {
  for (const Row& r : rows)
    if (keyOf(r) == key) return textCell(r.bytes, lay, vars, v);
  return "";
}
std::string recordedCompanion(const std::vector<Row>& desc, const Layout& dlay) {
  return keyedText(desc, kCompanionKey, dlay, kDescVars, 5);
}
std::string ownerOf(const std::vector<Row>& data, const Layout& mlay) {
  return keyedText(data, kOwnerKey, mlay, kMdataVars, 2);
}
bool holdsModelRows(const std::vector<const Row*>& rows) {
  for (const Row* r : rows)
    if (keyOf(*r).rfind("M.", 0) == 0) return true;
  return false;
}
bool holdsModels(const std::vector<Row>& rows) {
  for (const Row& r : rows)
    if (keyOf(r).rfind("M.", 0) == 0) return true;
  return false;
}

// The companion of target for a store, with its rows: the one its
// description records, else the stem's when it is free, its own, or (a
// description stored before companions were recorded) has no owner and
// the description holds models already; else the first free numbered
// name. Sets target->companion for a long name. 0, or 1 with *why.
int pickCompanion(StoreTarget* t, const std::vector<Row>& desc, const Layout& dlay, const Layout& mlay,
                  std::vector<Row>* data, std::string* why) {
  t->companion.clear();
  if (!longName(t->member)) return readMember(t->library, t->companionMember(), kMdataKind, mlay, *data, why) < 0;
  if (std::string rec = recordedCompanion(desc, dlay); !rec.empty()) {
    t->companion = rec;
    return readMember(t->library, rec, kMdataKind, mlay, *data, why) < 0;
  }
  for (int k = 0; k < 100; ++k) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "_%02d", k);
    const std::string cand = k == 0 ? t->member.substr(0, kCompanionStemBytes) + "_MDATA"
                                    : t->member.substr(0, kCompanionStemBytes - 3) + suffix + "_MDATA";
    std::vector<Row> rows;
    std::string ignored;
    const int rc = readMember(t->library, cand, kMdataKind, mlay, rows, &ignored);
    const std::string owner = rc == 0 ? ownerOf(rows, mlay) : std::string();
    if (rc == 1 || (rc == 0 && (owner == t->member || (k == 0 && owner.empty() && holdsModels(desc))))) {
      t->companion = cand;
      *data = std::move(rows);
      return 0;
    }
  }
  *why = "no name is free for the companion data set of " + t->descName();
  return 1;
}

// The target with the companion its description records (a long name);
// the description read when it is not yet.
StoreTarget withRecordedCompanion(const StoreTarget& target, const std::vector<Row>* desc, const Layout& dlay) {
  StoreTarget t = target;
  if (!t.companion.empty() || !longName(t.member)) return t;
  if (desc) {
    t.companion = recordedCompanion(*desc, dlay);
    return t;
  }
  std::vector<Row> rows;
  std::string ignored;
  if (visitMember(
          t.library, t.member, kDescKind, dlay,
          [&](const std::vector<char>& b) {
            if (trimmed(b.data(), kDescKeyBytes) == kCompanionKey) rows.push_back(Row{b});
          },
          &ignored, {0, 5}) == 0)
    t.companion = recordedCompanion(rows, dlay);
  return t;
}

// The rows of a member with its keyed row (the description's companion
// row, the companion's owner row) replaced by `keyed`, first.
std::vector<const Row*> withKeyed(const std::vector<const Row*>& rows, const char* key, const Row* keyed) {
  if (!keyed) return rows;
  std::vector<const Row*> out;
  out.push_back(keyed);
  for (const Row* r : rows)
    if (keyOf(*r) != key) out.push_back(r);
  return out;
}
Row companionRecord(const StoreTarget& t, const Layout& dlay) {
  Row r{std::vector<char>((size_t)dlay.size, ' ')};
  char* b = r.bytes.data();
  setText(b + dlay.offset[0], kDescKeyBytes, kCompanionKey);
  setText(b + dlay.offset[1], 32, "MODEL");
  setNum(b + dlay.offset[2], 0);
  setText(b + dlay.offset[3], 32, "Companion");
  setText(b + dlay.offset[5], 128, t.companionMember());
  setNum(b + dlay.offset[6], 0);
  setNum(b + dlay.offset[7], kMissing);
  setNum(b + dlay.offset[8], kMissing);
  return r;
}
Row ownerRecord(const StoreTarget& t, const Layout& mlay) {
  Row r{std::vector<char>((size_t)mlay.size, ' ')};
  char* b = r.bytes.data();
  setText(b + mlay.offset[0], kDescKeyBytes, kOwnerKey);
  setNum(b + mlay.offset[1], 0);
  setText(b + mlay.offset[2], 32, t.member);
  setText(b + mlay.offset[3], 8, "OWNER");
  setNum(b + mlay.offset[4], kMissing);
  return r;
}

// Every row of the other models in their order, then the model's rows
// in the place of its earlier ones (before the first model whose key sorts
// after its key: the member stays in key order).
std::vector<const Row*> merged(const std::vector<Row>& old, const std::vector<Row>& mine, const std::string& key) {
  std::vector<const Row*> out;
  bool placed = false;
  auto place = [&] {
    for (const Row& r : mine) out.push_back(&r);
    placed = true;
  };
  for (const Row& r : old) {
    const std::string k = keyOf(r);
    if (k == key) continue;
    if (!placed && k > key) place();
    out.push_back(&r);
  }
  if (!placed) place();
  return out;
}

}  // namespace

bool modstore_storedtype(std::string_view type) {
  static const char* const kTypes[] = {"Program",     "ProgramDecl", "ProgramSource", "Variable",     "ModelHeader",
                                       "Range",       "VariableList", "ByVariables",  "FitOptions",   "Interval",
                                       "Weight",      "ErrorModel",  "Residual",      "NumberList",   "Restrictions",
                                       "Test",        "Estimate",    "Bounds",        "Moment"};
  for (const char* t : kTypes)
    if (type == t) return true;
  return false;
}

std::string StoreTarget::companionMember() const {
  if (!companion.empty()) return companion;
  return member.substr(0, kCompanionStemBytes) + "_MDATA";
}

std::string modstore_target(std::string_view name, std::string_view modelName, StoreTarget* out) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    const size_t dot = name.find('.', from);
    parts.push_back(name.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (parts.size() > 3) return "a stored model's name has at most three parts (library.member.model)";
  std::string_view lib = "WORK", member, model;
  if (parts.size() == 1) {
    member = parts[0];
  } else {
    lib = parts[0];
    member = parts[1];
    if (parts.size() == 3) model = parts[2];
  }
  if (model.empty()) model = modelName.empty() ? std::string_view("MODEL") : modelName;
  struct Check {
    const char* what;
    std::string_view text;
    size_t max;
  };
  for (const Check& c : {Check{"library", lib, 8}, Check{"member", member, 32}, Check{"model", model, 32}}) {
    if (!hostName(c.text))
      return std::string("the ") + c.what + " name '" + qzShownText(c.text) +
             "' is not a name (letters, digits and underscores, not beginning with a digit)";
    if (c.text.size() > c.max)
      return std::string("the ") + c.what + " name " + qzShownText(c.text) + " is longer than " +
             std::to_string(c.max) + " characters";
  }
  out->library = asciiUpper(lib);
  out->member = asciiUpper(member);
  out->model = asciiUpper(model);
  return "";
}

std::vector<std::string> modstore_cutrows(std::string_view text) {
  std::vector<std::string> pieces;
  if (text.empty()) {
    pieces.emplace_back();
    return pieces;
  }
  for (size_t at = 0; at < text.size(); at += kDescValueBytes) pieces.emplace_back(text.substr(at, kDescValueBytes));
  return pieces;
}

int modstore_writemodel(const StoreTarget& target, const std::vector<DescRecord>& records,
                        const std::vector<CompanionRow>* companion, std::string* why, std::string* companionName) {
  const std::string key = target.key();
  if (key.size() > (size_t)kDescKeyBytes) {
    *why = "the key " + key + " is longer than " + std::to_string(kDescKeyBytes) + " characters";
    return 1;
  }
  const Layout dlay(kDescKind);
  const Layout mlay(kMdataKind);
  // The model's rows.
  std::vector<Row> descRows;
  double seq = 0;
  for (const DescRecord& rec : records) {
    const std::vector<std::string> pieces = modstore_cutrows(rec.value);
    for (size_t i = 0; i < pieces.size(); ++i) {
      Row r{std::vector<char>((size_t)dlay.size, ' ')};
      char* b = r.bytes.data();
      auto text = [&](int v, std::string_view s) {
        if (s.size() > (size_t)kDescVars[v].length) return false;
        setText(b + dlay.offset[(size_t)v], kDescVars[v].length, s);
        return true;
      };
      if (!text(1, rec.owner) || !text(3, rec.type) || !text(4, rec.subtype) || !text(5, rec.name)) {
        *why = "the record name " + rec.name + " of type " + rec.type + " is longer than its field";
        return 1;
      }
      text(0, key);
      setNum(b + dlay.offset[2], seq++);
      setNum(b + dlay.offset[6], pieces.size() == 1 ? 0.0 : (i + 1 < pieces.size() ? 1.0 : 2.0));
      setNum(b + dlay.offset[7], kMissing);
      setNum(b + dlay.offset[8], kMissing);
      text(9, pieces[i]);
      descRows.push_back(std::move(r));
    }
  }
  std::vector<Row> mRows;
  if (companion)
    for (const CompanionRow& c : *companion) {
      Row r{std::vector<char>((size_t)mlay.size, ' ')};
      char* b = r.bytes.data();
      setText(b + mlay.offset[0], kDescKeyBytes, key);
      setNum(b + mlay.offset[1], c.index);
      setText(b + mlay.offset[2], 32, c.varId);
      setText(b + mlay.offset[3], 8, c.type);
      setNum(b + mlay.offset[4], c.value);
      mRows.push_back(std::move(r));
    }

  // The earlier members: a member that cannot be used stops the store
  // before anything is written.
  MemberLocks locks;
  if (!locks.take({{target.library, target.member}}, why)) return 1;
  std::vector<Row> oldDesc, oldData;
  if (readMember(target.library, target.member, kDescKind, dlay, oldDesc, why) < 0) return 1;
  StoreTarget t = target;
  MemberLocks companionLock;
  if (companion) {
    if (pickCompanion(&t, oldDesc, dlay, mlay, &oldData, why)) return 1;
    // Two long names of one stem store under two locks: the companion's
    // own lock, then a second look, keeps one from taking the other's.
    if (longName(t.member)) {
      if (!companionLock.take({{t.library, t.companionMember()}}, why)) return 1;
      oldData.clear();
      if (readMember(t.library, t.companionMember(), kMdataKind, mlay, oldData, why) < 0) return 1;
      if (const std::string owner = ownerOf(oldData, mlay); !owner.empty() && owner != t.member) {
        *why = "the data set " + t.companionName() + " became the companion of " + t.library + "." + owner +
               " meanwhile";
        return 1;
      }
    }
  }
  const bool recorded = companion && longName(t.member);
  const Row compRow = companionRecord(t, dlay), ownRow = ownerRecord(t, mlay);

  OutMember desc, data;
  if (!openOut(desc, t.library, t.member, kDescKind, dlay)) {
    *why = "the data set " + t.descName() + " cannot be written";
    return 1;
  }
  for (const Row* r : withKeyed(merged(oldDesc, descRows, key), kCompanionKey,
                                recorded ? &compRow : nullptr))
    if (!writeRow(desc, *r)) {
      *why = "a row of the data set " + t.descName() + " could not be written";
      return 1;
    }
  if (companion) {
    if (!openOut(data, t.library, t.companionMember(), kMdataKind, mlay)) {
      *why = "the data set " + t.companionName() + " cannot be written";
      return 1;
    }
    for (const Row* r : withKeyed(merged(oldData, mRows, key), kOwnerKey, recorded ? &ownRow : nullptr))
      if (!writeRow(data, *r)) {
        *why = "a row of the data set " + t.companionName() + " could not be written";
        return 1;
      }
  }
  // Every row is written; a model no load would take is not committed.
  if (std::string bad = stagedLoadCheck(descRows, companion ? &mRows : nullptr, dlay, mlay); !bad.empty()) {
    *why = "a load would refuse it: " + bad;
    return kStoreLoadRefused;
  }
  // The description and its companion are put in place together or not
  // at all.
  HostTable* group[2];
  int32_t n = 0;
  for (OutMember* o : {&desc, &data}) {
    if (!o->t) continue;
    group[n++] = o->release();
  }
  if (const int st = qzTableCloseGroup(group, n, 0)) {
    // A step that logged an ERROR replaces nothing (the host warned).
    if (st == kStatusNotReplaced) {
      *why = "the step ended with errors";
      return 2;
    }
    *why = companion ? "the data sets " + t.descName() + " and " + t.companionName() + " could not be put in place"
                     : "the data set " + t.descName() + " could not be put in place";
    return 1;
  }
  if (companionName) *companionName = t.companionName();
  return 0;
}

// ---- Whole models.

namespace {

std::string upperKey(const Row& r) { return asciiUpper(keyOf(r)); }

// Replaces the listed members together: each is written anew from its rows,
// or removed when `remove` is set. 0 done; 1 failed (*why).
struct MemberPlan {
  std::string library, member;
  const MemberKind* kind;
  std::vector<const Row*> rows;
  bool remove = false;
};

int applyPlans(std::vector<MemberPlan>& plans, std::string* why) {
  std::vector<std::unique_ptr<OutMember>> outs;
  std::vector<HostTable*> group;
  for (MemberPlan& p : plans) {
    if (p.remove) continue;
    const Layout lay(*p.kind);
    auto o = std::make_unique<OutMember>();
    const std::string full = p.library + "." + p.member;
    if (!openOut(*o, p.library, p.member, *p.kind, lay)) {
      *why = "the data set " + full + " cannot be written";
      return 1;
    }
    for (const Row* r : p.rows)
      if (!writeRow(*o, *r)) {
        *why = "a row of the data set " + full + " could not be written";
        return 1;
      }
    outs.push_back(std::move(o));
  }
  for (auto& o : outs) group.push_back(o->release());
  if (!group.empty() && qzTableCloseGroup(group.data(), (int32_t)group.size(), 0) != 0) {
    *why = "the data set " + plans.front().library + "." + plans.front().member + " could not be put in place";
    return 1;
  }
  for (MemberPlan& p : plans) {
    if (!p.remove) continue;
    HostMemberRequest req;
    fillRequest(req, p.library, p.member, kModeRead);
    if (qzMemberRequestInit(qzLibraries(), &req, 0, 0, kMemberRequestRemove) != 0) {
      *why = "the data set " + p.library + "." + p.member + " could not be removed";
      return 1;
    }
  }
  return 0;
}

void setKey(Row& r, const std::string& key) { setText(r.bytes.data(), kDescKeyBytes, key); }

}  // namespace

int modstore_readcompanion(const StoreTarget& given, std::vector<CompanionRow>* rows, std::string* why) {
  const Layout mlay(kMdataKind), dlay(kDescKind);
  const StoreTarget target = withRecordedCompanion(given, nullptr, dlay);
  std::vector<Row> all;
  const int rc = readMember(target.library, target.companionMember(), kMdataKind, mlay, all, why);
  rows->clear();
  if (rc != 0) return rc;
  const std::string key = target.key();
  for (const Row& r : all) {
    if (upperKey(r) != key) continue;
    const char* b = r.bytes.data();
    CompanionRow c;
    std::memcpy(&c.index, b + mlay.offset[1], 8);
    c.varId = trimmed(b + mlay.offset[2], 32);
    c.type = trimmed(b + mlay.offset[3], 8);
    std::memcpy(&c.value, b + mlay.offset[4], 8);
    rows->push_back(std::move(c));
  }
  return 0;
}

int modstore_copymodel(const StoreTarget& from, const StoreTarget& to, bool withCompanion, std::string* why) {
  const Layout dlay(kDescKind), mlay(kMdataKind);
  MemberLocks locks;
  if (!locks.take({{from.library, from.member}, {to.library, to.member}}, why)) return -1;
  std::vector<Row> srcDesc, srcData, dstDesc, dstData;
  int rc = readMember(from.library, from.member, kDescKind, dlay, srcDesc, why);
  if (rc < 0) return -1;
  const std::string fromKey = from.key(), toKey = to.key();
  std::vector<Row> mine, mineData;
  if (rc == 0)
    for (const Row& r : srcDesc)
      if (upperKey(r) == fromKey) {
        mine.push_back(r);
        setKey(mine.back(), toKey);
      }
  if (mine.empty()) return 1;
  // A companion that cannot be read leaves the model without its values:
  // the copy fails rather than drop them.
  const StoreTarget src = withRecordedCompanion(from, &srcDesc, dlay);
  if (withCompanion && readMember(src.library, src.companionMember(), kMdataKind, mlay, srcData, why) < 0) return -1;
  for (const Row& r : srcData)
    if (upperKey(r) == fromKey) {
      mineData.push_back(r);
      setKey(mineData.back(), toKey);
    }
  const bool sameDesc = from.library == to.library && from.member == to.member;
  StoreTarget dst = to;
  if (sameDesc) {
    dstDesc = srcDesc;
    dstData = srcData;
    dst.companion = src.companion;
  } else {
    if (readMember(to.library, to.member, kDescKind, dlay, dstDesc, why) < 0) return -1;
    if (withCompanion && pickCompanion(&dst, dstDesc, dlay, mlay, &dstData, why)) return -1;
  }
  bool oldData = false;
  for (const Row& r : dstData) oldData = oldData || upperKey(r) == toKey;
  // A long destination records its companion, and the companion it.
  const bool recorded = withCompanion && longName(dst.member) && (!mineData.empty() || oldData);
  const Row compRow = companionRecord(dst, dlay), ownRow = ownerRecord(dst, mlay);
  std::vector<MemberPlan> plans;
  plans.push_back({to.library, to.member, &kDescKind,
                   withKeyed(merged(dstDesc, mine, toKey), kCompanionKey, recorded ? &compRow : nullptr)});
  // The companion is written when the model brings rows or the
  // destination holds rows of the key that must go.
  if (!mineData.empty() || oldData) {
    MemberPlan p{to.library, dst.companionMember(), &kMdataKind,
                 withKeyed(merged(dstData, mineData, toKey), kOwnerKey, recorded ? &ownRow : nullptr)};
    p.remove = !holdsModelRows(p.rows);
    plans.push_back(std::move(p));
  }
  return applyPlans(plans, why) == 0 ? 0 : -1;
}

int modstore_dropmodel(const StoreTarget& target, int64_t* companionRows, std::string* why) {
  *companionRows = 0;
  const Layout dlay(kDescKind), mlay(kMdataKind);
  MemberLocks locks;
  if (!locks.take({{target.library, target.member}}, why)) return -1;
  std::vector<Row> desc, data;
  int rc = readMember(target.library, target.member, kDescKind, dlay, desc, why);
  if (rc < 0) return -1;
  if (rc == 1) return 1;
  const std::string key = target.key();
  MemberPlan d{target.library, target.member, &kDescKind, {}};
  for (const Row& r : desc)
    if (upperKey(r) != key) d.rows.push_back(&r);
  if (d.rows.size() == desc.size()) return 1;
  // A member left without models (its companion row at most) goes.
  d.remove = !holdsModelRows(d.rows);
  const StoreTarget t = withRecordedCompanion(target, &desc, dlay);
  if (readMember(t.library, t.companionMember(), kMdataKind, mlay, data, why) < 0) return -1;
  MemberPlan c{t.library, t.companionMember(), &kMdataKind, {}};
  for (const Row& r : data)
    if (upperKey(r) != key) c.rows.push_back(&r);
  std::vector<MemberPlan> plans;
  plans.push_back(std::move(d));
  if (c.rows.size() != data.size()) {
    *companionRows = (int64_t)(data.size() - c.rows.size());
    c.remove = !holdsModelRows(c.rows);
    plans.push_back(std::move(c));
  }
  return applyPlans(plans, why) == 0 ? 0 : -1;
}

int modstore_memberkind(const std::string& library, const std::string& member) {
  HostMemberRequest req;
  fillRequest(req, library, member, kModeRead);
  HostTable* t = nullptr;
  const int st = qzTableOpenRead(&t, &req);
  if (st == kStatusMemberMissing) return 0;
  if (st != 0 || !t) return kStoreLoadRefused;
  char type[8];
  std::memset(type, ' ', sizeof type);
  qzTableAttr(t, kAttrDsType, type);
  qzTableClose(t, 0);
  return trimmed(type, 8) == kDescKind.dsType ? 1 : 2;
}
int modstore_readmodel(const StoreTarget& given, std::vector<DescRow>* rows, std::vector<CompanionRow>* companion,
                       std::string* why, int64_t* unknownRows, int64_t unknownLimit, std::string* companionMember) {
  StoreTarget target = given;
  const std::string key = target.key();
  const Layout dlay(kDescKind);
  auto text = [](const std::vector<char>& r, const Layout& lay, const VarSpec* vars, int v) {
    return trimmed(r.data() + lay.offset[(size_t)v], vars[v].length);
  };
  auto keyIs = [&key](const std::vector<char>& r) {
    return trimmed(r.data(), kDescKeyBytes) == key;
  };
  // The description and its companion are read under the member's lock,
  // shared: a store replaces both under the same lock, so that a read
  // never holds one member of a commit and the other of the commit before.
  StoreMemberLock shared;
  if (!shared.take(target.library, target.member, true, why)) {
    *why = "the data set " + target.descName() + " cannot be locked for reading";
    return -1;
  }
  // Only the model's own rows are kept, and of them only records of a type
  // some store writes: a row of any other type is counted and dropped as it
  // is read, so that what a load holds in memory follows what it uses.
  // With a limit, a first read of the keys and types alone counts them, so
  // that a description of more is refused before its values are held.
  int64_t unknown = 0;
  if (unknownLimit >= 0) {
    const int st = visitMember(
        target.library, target.member, kDescKind, dlay,
        [&](const std::vector<char>& r) {
          if (keyIs(r) && !modstore_storedtype(text(r, dlay, kDescVars, 3))) ++unknown;
        },
        why, {0, 3});
    if (st != 0) return st;
    if (unknownRows) *unknownRows = unknown;
    if (unknown > unknownLimit) return 2;
    unknown = 0;
  }
  const int st = visitMember(
      target.library, target.member, kDescKind, dlay,
      [&](const std::vector<char>& r) {
        if (!keyIs(r)) {
          // The companion a long name's description records.
          if (longName(target.member) && trimmed(r.data(), kDescKeyBytes) == kCompanionKey)
            target.companion = text(r, dlay, kDescVars, 5);
          return;
        }
        std::string type = text(r, dlay, kDescVars, 3);
        if (!modstore_storedtype(type)) {
          ++unknown;
          return;
        }
        rows->push_back(descRowOf(r, dlay));
      },
      why);
  if (unknownRows) *unknownRows = unknown;
  if (st != 0) return st;
  if (companionMember) *companionMember = target.companionMember();
  if (!companion) return 0;
  const Layout mlay(kMdataKind);
  std::string owner;
  const int cst = visitMember(
      target.library, target.companionMember(), kMdataKind, mlay,
      [&](const std::vector<char>& r) {
        if (!keyIs(r)) {
          if (trimmed(r.data(), kDescKeyBytes) == kOwnerKey) owner = text(r, mlay, kMdataVars, 2);
          return;
        }
        companion->push_back(companionRowOf(r, mlay));
      },
      why);
  if (cst < 0) return -1;
  // A companion that says it is another description's is never read as
  // this one's.
  if (!owner.empty() && owner != target.member) {
    companion->clear();
    *why = "its companion data set " + target.companionName() + " is the companion of the model description data set " +
           target.library + "." + owner + ", not of " + target.descName();
    return -1;
  }
  return 0;
}

StoreMemberLock::~StoreMemberLock() {
  if (lock_) qzMemberUnlock(lock_);
}

bool StoreMemberLock::take(const std::string& library, const std::string& member, bool shared, std::string* why) {
  HostMemberRequest req;
  fillRequest(req, library, member, kModeRead);
  HostMemberLock* l = nullptr;
  if ((shared ? qzMemberLockShared(&req, &l) : qzMemberLock(&req, &l)) != 0 || (!shared && !l)) {
    *why = "the model store " + library + "." + member + " cannot be locked" + (shared ? " for reading" : "");
    return false;
  }
  if (lock_) qzMemberUnlock(lock_);
  lock_ = l;
  return true;
}
