// Output data sets of an estimation (see outdata.h).
#include "tarvelix/obsloop/outdata.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <initializer_list>
#include <string>
#include <unordered_set>
#include <vector>

#include "host/missing.h"
#include "host/msg.h"
#include "host/program.h"
#include "host/tables.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/fitmarks.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;

bool acceptable(double v) { return std::isfinite(v) && std::fabs(v) <= kHalfMaxDouble; }

// A value the procedure computed is written with an unsigned zero: the -0
// that arithmetic leaves (0 times a negative number) is the number 0.
// Values copied from the data keep their bits.
double plainZero(double v) { return v == 0 ? 0.0 : v; }

// The cells one output data set's variables are bound to.
struct ByCell {
  int32_t offset = 0;
  int32_t length = 8;
  uint8_t type = kVarNumeric;
  std::vector<char> cell;
};

// Upper-case names defined so far in a layout: a set, since a layout of
// thousands of columns would search a list for each new one.
struct SeenNames {
  std::unordered_set<std::string> names;
  SeenNames() = default;
  SeenNames(std::initializer_list<const char*> first) {
    for (const char* n : first) names.insert(n);
  }
  bool add(const std::string& n) { return names.insert(n).second; }   // false: already defined
};

struct Layout {
  HostWriter* writer = nullptr;
  std::vector<ByCell> by;
  char name[33] = {};
  char type[9] = {};
  char status[17] = {};
  double nused = kMissing;
  std::vector<double> values;
  // OUT= only
  char estype[9] = {};
  double weight = kMissing;
  double errors = 0;
  std::vector<SymbolRecord*> eqVars;   // the slots 0..P-1
  std::vector<int32_t> slotOf;         // per equation of the main problem
  bool paused = false;                 // no rows while another pass runs
  SeenNames seen;                      // upper-case names defined so far (the shared OUT= builders)
  std::vector<outlayout::RowCell> rowCells;  // the shared OUT= builders: every bound cell, in order
  // OUTV= only: EQ_ROW, EQ_COL, INST_ROW, INST_COL
  std::array<std::vector<char>, 4> outv;
};

}  // namespace

struct OutCells {
  std::array<std::unique_ptr<Layout>, kDataSetHolders> sets;
  // The data sets of TEST (OUT=) and ESTIMATE (OUTEST=) statements, by
  // statement.
  std::vector<std::pair<HypStmtRecord*, std::unique_ptr<Layout>>> tests;
};

namespace {

OutCells* cells(RunContext* run, bool create) {
  DataSetState* ds = run->ds;
  if (!ds) return nullptr;
  if (!ds->outCells && create) ds->outCells = new OutCells();
  return ds->outCells;
}

HostTable* tableOf(RunContext* run, int holder) {
  if (!run->ds || holder < 0 || holder >= kDataSetHolders) return nullptr;
  return static_cast<HostTable*>(run->ds->holders[holder].table);
}

std::string msgText(int number) {
  const char* t = nullptr;
  int32_t n = 0;
  if (qzMsgTextGet(kDomain, number, &t, &n) == 0 && t) return std::string(t, (size_t)std::max(n, 0));
  return std::string();
}

void setLabel(HostTable* t, int number) {
  unsigned char buf[2 + 256] = {};
  const std::string s = msgText(number);
  const uint16_t n = (uint16_t)std::min<size_t>(s.size(), 256);
  std::memcpy(buf, &n, 2);
  std::memcpy(buf + 2, s.data(), n);
  qzTableAttrSet(t, kAttrLabel, buf);
}

void fill(char* buf, size_t width, const std::string& s) {
  std::memset(buf, ' ', width);
  std::memcpy(buf, s.data(), std::min(width, s.size()));
}

bool special(HostWriter* w, const char* name, int labelMsg, uint8_t type, int32_t length, void* cell) {
  HostVarDesc d;
  qzTableVarDescInit(&d);
  d.name = name;
  d.nameLen = (uint16_t)std::strlen(name);
  d.type = type;
  d.length = type == kVarNumeric ? 8 : length;
  const std::string label = msgText(labelMsg);
  d.label = label.c_str();
  d.labelLen = (uint16_t)std::min<size_t>(label.size(), 256);
  return qzTableVarDefine(w, &d, 0, cell) == 0;
}

// The check of a program variable's values when it is defined: which
// marks count as a source of values, and the option named in the warning.
enum CheckKind : int { kCheckNone = 0, kCheckOut, kCheckOutest, kCheckOuts };
struct VarCheck {
  CheckKind kind = kCheckNone;  // the value-source check (none: only the label is checked)
  const char* option = nullptr; // null: no checks at all
  const char* dsName = "";
  bool nameCheck = false;       // also report a shortened name
};

// True when the symbol carries one of the marks that say where its values
// come from, for the data set's check.
bool hasValueSource(const SymbolRecord* s, CheckKind kind) {
  const uint8_t a = s->flags[kSymFlagA], b = s->flags[kSymFlagB], d = s->flags[kSymFlagD];
  switch (kind) {
    case kCheckOut: return s->cls == kSymParameter || (a & (kSymAAssigned | kSymAData)) || (b & kSymBCompiler);
    // An estimated parameter and an admitted equation get their values
    // from the estimation itself.
    case kCheckOutest:
      return s->cls == kSymParameter || (a & (kSymAAssigned | kSymAData | kSymAModelList)) || (d & kSymDSepResid);
    case kCheckOuts: return (d & kSymDEqName) || (a & (kSymAAssigned | kSymAData | kSymAModelList));
    default: return true;
  }
}

// A program variable: numeric, or character when the symbol is and the
// cell given is its own; named as the host names its symbol in a data set,
// with the symbol's label (at most 256 characters). A name already
// defined is skipped. With a check, a symbol without any source of values
// is reported (it is still defined); so are a shortened name and a label
// that had to be cut.
bool symbolVar(RunContext* run, HostWriter* w, SymbolRecord* s, void* cell, SeenNames& seen,
               const VarCheck& check = VarCheck{}, std::vector<outlayout::RowCell>* bound = nullptr) {
  char buf[64];
  int32_t len = s->nameLen;
  if (qzSymOutputBind(nullptr, 0, &len, buf, run->program, s) != 0) {
    len = std::min<int32_t>(s->nameLen, 32);
    std::memcpy(buf, s->name, (size_t)len);
  }
  std::string name(buf, (size_t)std::clamp<int32_t>(len, 0, 32));
  std::string upper = name;
  for (char& c : upper) c = (char)std::toupper((unsigned char)c);
  if (!seen.add(upper)) return true;
  if (symFlagB(s) & kSymBNameAltered) ++run->ps->fitWarnings;
  const std::string sym(s->name, s->nameLen);
  const auto warn = [&](int number) {
    qzMsgPut(kDomain, number, {MsgArg::S(sym.c_str()), MsgArg::S(check.option), MsgArg::S(check.dsName)});
  };
  if (check.option) {
    if (check.kind != kCheckNone && !hasValueSource(s, check.kind)) warn(463);
    if (check.nameCheck && (int32_t)name.size() < s->nameLen) warn(464);
    if (s->info && s->info->labelLen > 256) warn(466);
  }
  HostVarDesc d;
  qzTableVarDescInit(&d);
  d.name = name.c_str();
  d.nameLen = (uint16_t)name.size();
  d.type = kVarNumeric;
  d.length = 8;
  // A character variable is written as its text, from its own storage.
  if (s->type == 'c' && s->text && s->length > 0 && cell == s->value) {
    d.type = kVarCharacter;
    d.length = s->length;
    cell = s->text;
  }
  if (s->info && s->info->label) {
    d.label = s->info->label;
    d.labelLen = (uint16_t)std::clamp(s->info->labelLen, 0, 256);
  }
  const bool ok = qzTableVarDefine(w, &d, 0, cell) == 0;
  if (ok && bound) bound->push_back({cell, d.type == kVarNumeric ? 8 : (int32_t)d.length, -1, d.type});
  return ok;
}

// A variable of the input data set, with a cell of its own that each row
// written fills from the last row the observation pass read. False when
// the host refused the definition; a symbol the input does not hold is
// left out.
bool inputVar(RunContext* run, Layout* L, SymbolRecord* s, SeenNames& seen) {
  auto* in = tableOf(run, kHoldData);
  int32_t n = 0;
  HostVarDesc src;
  if (!s || !in || qzTableVarFind(in, s->name, s->nameLen, &n, 0) != 0 || n < 1 || qzTableVarDesc(in, n, &src) != 0)
    return true;
  std::string u(src.name, src.nameLen);
  for (char& c : u) c = (char)std::toupper((unsigned char)c);
  if (!seen.add(u)) return true;
  ByCell& b = L->by.emplace_back();
  b.offset = src.offset;
  b.type = src.type;
  b.length = src.type == kVarNumeric ? 8 : src.length;
  b.cell.assign((size_t)b.length, b.type == kVarNumeric ? 0 : ' ');
  HostVarDesc d = src;
  d.flags = 0;
  if (qzTableVarDefine(L->writer, &d, 0, b.cell.data()) != 0) return false;
  L->rowCells.push_back({nullptr, b.length, (int32_t)L->by.size() - 1, b.type});
  return true;
}

// The input's BY variables: the values come from the last row the
// observation pass read, which lies in the current group.
bool byVars(RunContext* run, Layout* L, SeenNames& seen) {
  DataSetState* ds = run->ds;
  if (ds->byCount <= 0 || !tableOf(run, kHoldData)) return true;
  L->by.reserve((size_t)ds->byVars.count + 1);
  for (int32_t i = 0; i < ds->byVars.count; ++i)
    if (!inputVar(run, L, ds->byVars.items[i], seen)) return false;
  return true;
}

Layout* open(RunContext* run, int holder, int32_t room) {
  HostTable* t = tableOf(run, holder);
  OutCells* oc = cells(run, true);
  if (!t || !oc) return nullptr;
  if (oc->sets[(size_t)holder]) return nullptr;  // defined once per task
  HostWriter* w = nullptr;
  if (qzTableWriterOpen(t, room, 32, &w) != 0 || !w) {
    run->ps->stop = 1;
    return nullptr;
  }
  auto L = std::make_unique<Layout>();
  L->writer = w;
  run->ds->holders[holder].rw = w;
  Layout* p = L.get();
  oc->sets[(size_t)holder] = std::move(L);
  return p;
}

Layout* layout(RunContext* run, int holder) {
  OutCells* oc = run->ds ? run->ds->outCells : nullptr;
  if (!oc || holder < 0 || holder >= kDataSetHolders) return nullptr;
  return oc->sets[(size_t)holder].get();
}

void write(RunContext* run, Layout* L) {
  const PassState& p = run->ds->pass;
  for (ByCell& b : L->by) {
    if (p.obsBuffer && b.offset >= 0 && b.offset + b.length <= p.rowLength)
      std::memcpy(b.cell.data(), static_cast<const char*>(p.obsBuffer) + b.offset, (size_t)b.length);
    else if (b.type == kVarNumeric)
      std::memcpy(b.cell.data(), &kMissing, 8);
  }
  const int rc = qzTableRowWrite(L->writer, 0);
  if (rc != 0) qzIoRcCheck(nullptr, rc, 4);
  }

// _NAME_ of a row: the symbol's name, '.' as '_', normalised by the host.
void rowName(Layout* L, const SymbolRecord* s) {
  std::memset(L->name, ' ', 32);
  const size_t n = std::min<size_t>(s->nameLen, 32);
  std::memcpy(L->name, s->name, n);
  for (size_t i = 0; i < n; ++i)
    if (L->name[i] == '.') L->name[i] = '_';
  qzNameNormalize(0, L->name, (int32_t)n);
}

void methodType(char* buf, const char* method) { fill(buf, 8, method ? method : ""); }

}  // namespace

bool modoutdata_defined(RunContext* run, int holder) { return layout(run, holder) != nullptr; }

namespace {

// Rows a data set laid out by an earlier family of methods of the FIT
// cannot take: the warning says which were left out.
void layoutDiffers(RunContext* run, int holder, const char* method, int32_t laidOut, int32_t have, const char* what) {
  const char* name = run->ds->holders[holder].name;
  const std::string m = method ? std::string(method, strnlen(method, 8)) : std::string();
  qzLogPrintf(MsgSeverity::Warning,
              "The %s rows were not written to the data set %s: it was laid out for %d %s and these rows have %d.",
              m.c_str(), name, (int)laidOut, what, (int)have);
  ++run->ps->fitWarnings;
}

}  // namespace

namespace {

// The variables every estimates layout starts with: BY, _NAME_, _TYPE_,
// _STATUS_, _NUSED_.
bool estimateHead(RunContext* run, Layout* L, SeenNames& seen) {
  seen = {"_NAME_", "_TYPE_", "_STATUS_", "_NUSED_"};
  bool ok = byVars(run, L, seen);
  ok = ok && special(L->writer, "_NAME_", 460, kVarCharacter, 32, L->name);
  ok = ok && special(L->writer, "_TYPE_", 461, kVarCharacter, 8, L->type);
  ok = ok && special(L->writer, "_STATUS_", 756, kVarCharacter, 12, L->status);
  ok = ok && special(L->writer, "_NUSED_", 462, kVarNumeric, 8, &L->nused);
  return ok;
}

// The estimates row of one method and, with `writeCov`, one row per
// estimate named after names[i] holding row i of `cov` (n x n, full).
void estimateRows(RunContext* run, Layout* L, SymbolRecord* const* names, int32_t nNames, const char* method,
                  bool converged, int32_t nused, const double* est, bool writeCov, const double* cov,
                  const char* state) {
  const int32_t n = (int32_t)L->values.size();
  std::memset(L->name, ' ', 32);
  fill(L->status, 16, msgText(converged ? 754 : 755));
  methodType(L->type, method);
  L->nused = nused;
  for (int32_t i = 0; i < n; ++i) L->values[(size_t)i] = plainZero(est[i]);
  write(run, L);
  if (!writeCov || n < 1 || !cov) return;
  for (int32_t i = 0; i < n && i < nNames; ++i) {
    rowName(L, names[i]);
    for (int32_t j = 0; j < n; ++j) {
      const bool ok = !state || (state[i] == '1' && state[j] == '1');
      L->values[(size_t)j] = ok ? plainZero(cov[(size_t)i * n + j]) : kMissing;
    }
    write(run, L);
  }
}

// The statement's own layout, kept with the statement (one per task).
Layout* statementLayout(RunContext* run, HypStmtRecord* h, int32_t room) {
  auto* t = static_cast<HostTable*>(h->outData);
  OutCells* oc = cells(run, true);
  if (!t || !oc) return nullptr;
  for (const auto& e : oc->tests)
    if (e.first == h) return nullptr;  // defined once per task
  HostWriter* w = nullptr;
  if (qzTableWriterOpen(t, room + 5 + std::max(run->ds->byCount, 0), 32, &w) != 0 || !w) {
    run->ps->stop = 1;
    return nullptr;
  }
  qzTableAttrSet(t, kAttrDsType, "EST     ");
  setLabel(t, 1010);
  auto L = std::make_unique<Layout>();
  L->writer = w;
  L->values.assign((size_t)std::max(room, 0), kMissing);
  Layout* p = L.get();
  oc->tests.emplace_back(h, std::move(L));
  return p;
}

Layout* statementLayout(RunContext* run, const HypStmtRecord* h) {
  OutCells* oc = run->ds ? run->ds->outCells : nullptr;
  if (!oc) return nullptr;
  for (auto& [rec, L] : oc->tests)
    if (rec == h) return L.get();
  return nullptr;
}

bool varsDone(RunContext* run, Layout* L, bool ok) {
  if (!ok) {
    run->ps->stop = 1;
    return false;
  }
  qzTableVarsDone(L->writer);
  return true;
}

}  // namespace

bool modoutes_defoutest(RunContext* run, int holder, const SymbolList& parms) {
  HostTable* t = tableOf(run, holder);
  if (!t) return false;
  const int32_t n = parms.count;
  qzTableAttrSet(t, kAttrDsType, "EST     ");
  setLabel(t, 1010);
  Layout* L = open(run, holder, n + 5 + std::max(run->ds->byCount, 0));
  if (!L) return false;
  L->values.assign((size_t)std::max(n, 0), kMissing);
  SeenNames seen;
  bool ok = estimateHead(run, L, seen);
  const VarCheck check{kCheckOutest, "OUTEST", run->ds->holders[holder].name};
  for (int32_t j = 0; ok && j < n; ++j)
    ok = symbolVar(run, L->writer, parms.items[j], &L->values[(size_t)j], seen, check);
  return varsDone(run, L, ok);
}

void modoutes_putestrows(RunContext* run, int holder, SymbolRecord* const* names, int32_t n, const char* method,
                         bool converged, int32_t nused, const double* est, bool writeCov, const double* cov,
                         const char* state) {
  Layout* L = layout(run, holder);
  if (!L) return;
  if ((size_t)n != L->values.size()) {
    layoutDiffers(run, holder, method, (int32_t)L->values.size(), n, "parameters");
    return;
  }
  estimateRows(run, L, names, n, method, converged, nused, est, writeCov, cov, state);
}

bool modoutes_deftest(RunContext* run, HypStmtRecord* h) {
  Layout* L = statementLayout(run, h, 1);
  if (!L) return false;
  SeenNames seen;
  bool ok = estimateHead(run, L, seen);
  if (ok) {
    HostVarDesc d;
    qzTableVarDescInit(&d);
    d.name = h->name;
    d.nameLen = (uint16_t)std::clamp(h->nameLen, 0, 32);
    d.type = kVarNumeric;
    d.length = 8;
    if (h->text) {
      d.label = h->text;
      d.labelLen = (uint16_t)std::clamp(h->textLen, 0, 256);
    }
    ok = qzTableVarDefine(L->writer, &d, 0, L->values.data()) == 0;
  }
  return varsDone(run, L, ok);
}

bool modoutes_defestimate(RunContext* run, HypStmtRecord* h, SymbolRecord* const* terms, int32_t k) {
  Layout* L = statementLayout(run, h, k);
  if (!L) return false;
  SeenNames seen;
  bool ok = estimateHead(run, L, seen);
  // The terms get their values from the estimation: only the label is checked.
  const VarCheck check{kCheckNone, "OUTEST", ""};
  for (int32_t j = 0; ok && j < k; ++j) ok = symbolVar(run, L->writer, terms[j], &L->values[(size_t)j], seen, check);
  return varsDone(run, L, ok);
}

void modoutes_putterms(RunContext* run, const HypStmtRecord* h, SymbolRecord* const* terms, const char* method,
                      bool converged, int32_t nused, const double* est, bool writeCov, const double* cov,
                      const char* state) {
  if (Layout* L = statementLayout(run, h))
    estimateRows(run, L, terms, (int32_t)L->values.size(), method, converged, nused, est, writeCov, cov, state);
}

void modoutes_puttest(RunContext* run, HypStmtRecord* h, const char* name, const char* method, bool converged,
                     int32_t nused, double value) {
  Layout* L = statementLayout(run, h);
  if (!L) return;
  fill(L->name, 32, name);
  fill(L->status, 16, msgText(converged ? 754 : 755));
  methodType(L->type, method);
  L->nused = nused;
  L->values[0] = value;
  write(run, L);
}

bool modoutes_defouts(RunContext* run, int holder, const SymbolList& eqs) {
  HostTable* t = tableOf(run, holder);
  if (!t) return false;
  setLabel(t, 1009);
  Layout* L = open(run, holder, eqs.count + 4 + std::max(run->ds->byCount, 0));
  if (!L) return false;
  L->values.assign((size_t)std::max(eqs.count, 0), kMissing);
  SeenNames seen{"_NAME_", "_TYPE_", "_NUSED_"};
  bool ok = byVars(run, L, seen);
  ok = ok && special(L->writer, "_NAME_", 470, kVarCharacter, 32, L->name);
  ok = ok && special(L->writer, "_TYPE_", 471, kVarCharacter, 8, L->type);
  ok = ok && special(L->writer, "_NUSED_", 472, kVarNumeric, 8, &L->nused);
  const VarCheck check{kCheckOuts, holder == kHoldOutS ? "OUTS" : "OUTSUSED", run->ds->holders[holder].name};
  for (int32_t j = 0; ok && j < eqs.count; ++j)
    ok = symbolVar(run, L->writer, eqs.items[j], &L->values[(size_t)j], seen, check);
  if (!ok) {
    run->ps->stop = 1;
    return false;
  }
  qzTableVarsDone(L->writer);
  return true;
}

void zeltest_putmatds(RunContext* run, int holder, const char* method, int32_t nused, const double* m,
                      const SymbolList& names) {
  Layout* L = layout(run, holder);
  const int32_t q = names.count;
  if (!L || q < 1) return;
  if ((int32_t)L->values.size() != q) {
    layoutDiffers(run, holder, method, (int32_t)L->values.size(), q, "equations");
    return;
  }
  methodType(L->type, method);
  L->nused = nused;
  for (int32_t i = 0; i < q; ++i) {
    rowName(L, names.items[i]);
    for (int32_t j = 0; j < q; ++j) L->values[(size_t)j] = m[(size_t)i * q + j];
    write(run, L);
  }
}

bool modoutes_defoutv(RunContext* run, int32_t w) {
  HostTable* t = tableOf(run, kHoldOutV);
  if (!t) return false;
  setLabel(t, 1008);
  Layout* L = open(run, kHoldOutV, 6 + std::max(run->ds->byCount, 0));
  if (!L) return false;
  for (auto& b : L->outv) b.assign((size_t)w, ' ');
  L->values.assign(1, kMissing);
  SeenNames seen{"_TYPE_", "EQ_ROW", "EQ_COL", "INST_ROW", "INST_COL", "VALUE"};
  bool ok = byVars(run, L, seen);
  ok = ok && special(L->writer, "_TYPE_", 548, kVarCharacter, 8, L->type);
  ok = ok && special(L->writer, "EQ_ROW", 547, kVarCharacter, w, L->outv[0].data());
  ok = ok && special(L->writer, "EQ_COL", 547, kVarCharacter, w, L->outv[1].data());
  ok = ok && special(L->writer, "INST_ROW", 549, kVarCharacter, w, L->outv[2].data());
  ok = ok && special(L->writer, "INST_COL", 549, kVarCharacter, w, L->outv[3].data());
  ok = ok && special(L->writer, "VALUE", 550, kVarNumeric, 8, L->values.data());
  if (!ok) {
    run->ps->stop = 1;
    return false;
  }
  qzTableVarsDone(L->writer);
  return true;
}

void modoutes_putoutvrows(RunContext* run, const char* method, const double* m, int32_t n,
                          const std::vector<std::string>& labels) {
  Layout* L = layout(run, kHoldOutV);
  if (!L || !m || n < 1 || (int32_t)labels.size() < n) return;
  methodType(L->type, method);
  // Each label splits at its first comma into equation and instrument.
  const auto part = [&](std::vector<char>& buf, const std::string& l, bool eq) {
    std::fill(buf.begin(), buf.end(), ' ');
    const size_t c = l.find(',');
    const std::string p = c == std::string::npos ? (eq ? l : std::string()) : eq ? l.substr(0, c) : l.substr(c + 1);
    std::memcpy(buf.data(), p.data(), std::min(p.size(), buf.size()));
  };
  for (int32_t r = 0; r < n; ++r)
    for (int32_t c = 0; c <= r; ++c) {
      part(L->outv[0], labels[(size_t)r], true);
      part(L->outv[1], labels[(size_t)c], true);
      part(L->outv[2], labels[(size_t)r], false);
      part(L->outv[3], labels[(size_t)c], false);
      L->values[0] = m[(size_t)r * (r + 1) / 2 + c];
      write(run, L);
    }
}

void modoutes_putoutparms(RunContext* run) {
  if (!run->ds) return;
  DataSetHolder& h = run->ds->holders[kHoldOutParms];
  auto* t = static_cast<HostTable*>(h.table);
  if (!t) return;
  const SymbolList& parm = run->ps->modelLists[kModelParms];
  HostWriter* w = nullptr;
  if (qzTableWriterOpen(t, std::max(parm.count, 1), 32, &w) != 0 || !w) {
    run->ps->stop = 1;
    return;
  }
  setLabel(t, 1007);
  std::vector<double> values((size_t)std::max(parm.count, 1), kMissing);
  SeenNames seen;
  const VarCheck check{kCheckNone, "OUTPARMS", h.name, true};
  bool ok = true;
  for (int32_t j = 0; ok && j < parm.count; ++j) {
    SymbolRecord* s = parm.items[j];
    values[(size_t)j] = s->result ? s->result->value[0] : kMissing;
    values[(size_t)j] = plainZero(values[(size_t)j]);
    ok = symbolVar(run, w, s, &values[(size_t)j], seen, check);
  }
  if (ok) {
    qzTableVarsDone(w);
    const int rc = qzTableRowWrite(w, 0);
    if (rc != 0) qzIoRcCheck(nullptr, rc, 4);
  } else {
    run->ps->stop = 1;
  }
  qzTableWriterEnd(w);
  qzTableOutputEnd(t);
  qzTableClose(t, ok ? 0 : 2);
  h.table = nullptr;
  h.rw = nullptr;
}

bool modoutd_defoutwith(RunContext* run, const OutEquation* eqs, int32_t neq, int32_t nparms) {
  HostTable* t = tableOf(run, kHoldOut);
  if (!t) return false;
  ProcState* ps = run->ps;
  const SymbolList& eqVars = ps->modelLists[kModelEqs];
  const SymbolList& ids = ps->modelLists[kModelIds];
  const int32_t P = eqVars.count;
  setLabel(t, 1006);
  // Everything that may be defined, so the room always covers it.
  int32_t others = 0;
  for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next) ++others;
  const int32_t room = std::max(run->ds->byCount, 0) + ids.count + 4 + neq + P + others + nparms + 8;
  Layout* L = open(run, kHoldOut, room);
  if (!L) return false;
  HostWriter* w = L->writer;
  SeenNames seen{"_ESTYPE_", "_TYPE_", "_WEIGHT_"};
  bool ok = byVars(run, L, seen);
  // Every variable's name and label are checked; the ID, WEIGHT and
  // OUTVARS variables also for a source of values.
  const VarCheck names{kCheckNone, "OUT", run->ds->holders[kHoldOut].name, true};
  const VarCheck checked{kCheckOut, "OUT", run->ds->holders[kHoldOut].name, true};
  for (int32_t i = 0; ok && i < ids.count; ++i)
    if (SymbolRecord* s = ids.items[i]; s && s->kind == 'v' && s->value)
      ok = symbolVar(run, w, s, s->value, seen, checked);
  ok = ok && special(w, "_ESTYPE_", 451, kVarCharacter, 8, L->estype);
  ok = ok && special(w, "_TYPE_", 452, kVarCharacter, 8, L->type);
  ok = ok && special(w, "_WEIGHT_", 453, kVarNumeric, 8, &L->weight);
  if (SymbolRecord* wv = run->opts ? run->opts->weightVar : nullptr; ok && wv && wv->kind == 'v' && wv->value)
    ok = symbolVar(run, w, wv, wv->value, seen, checked);
  // Slots: P for the equation variables, then one per equation without an
  // actual/predicted pair.
  int32_t extra = 0;
  L->slotOf.assign((size_t)neq, -1);
  for (int32_t e = 0; e < neq; ++e) {
    const OutEquation& q = eqs[e];
    if (q.hasActual) {
      SymbolRecord* n = q.name;
      for (int32_t k = 0; k < P; ++k)
        if (eqVars.items[k] == n) L->slotOf[(size_t)e] = k;
    } else {
      L->slotOf[(size_t)e] = P + extra++;
    }
  }
  L->values.assign((size_t)(P + extra), kMissing);
  L->eqVars.assign(eqVars.items, eqVars.items + P);
  for (int32_t e = 0; ok && e < neq; ++e)
    if (!eqs[e].hasActual)
      ok = symbolVar(run, w, eqs[e].name, &L->values[(size_t)L->slotOf[(size_t)e]], seen, names);
  for (int32_t k = 0; ok && k < P; ++k)
    if (SymbolRecord* s = eqVars.items[k]; s && s->kind == 'v')
      ok = symbolVar(run, w, s, &L->values[(size_t)k], seen, names);
  // The other program variables read from the input data set.
  for (SymbolRecord* s = qzSymFirst(run->program); ok && s; s = s->next)
    if (s->kind == 'v' && s->type == 'n' && s->column >= 1 && s->cls != kSymVariable && s->cls != kSymParameter && s->value)
      ok = symbolVar(run, w, s, s->value, seen, names);
  for (int32_t i = 0; ok && i < run->ds->outVars.count; ++i)
    if (SymbolRecord* s = run->ds->outVars.items[i]; s && s->kind == 'v' && s->value)
      ok = symbolVar(run, w, s, s->value, seen, checked);
  if (!ok) {
    ps->stop = 1;
    return false;
  }
  qzTableVarsDone(w);
  return true;
}

bool modoutd_suspend(RunContext* run) {
  Layout* L = layout(run, kHoldOut);
  if (!L || L->paused) return false;
  L->paused = true;
  return true;
}

void modoutd_resume(RunContext* run) {
  if (Layout* L = layout(run, kHoldOut)) L->paused = false;
}

void modoutd_putobswith(RunContext* run, const char* method, bool failed, const OutEquation* eqs, int32_t neq,
                        double weight) {
  Layout* L = layout(run, kHoldOut);
  if (!L || L->paused) return;
  const PrintSettings& pr = run->ps->print;
  L->errors = failed ? -1 : 0;
  methodType(L->estype, method);
  L->weight = weight;
  const int32_t P = (int32_t)L->eqVars.size();
  // Equations of a later family of methods beyond the data set's layout
  // have no columns in it.
  const int32_t n = std::min<int32_t>(neq, (int32_t)L->slotOf.size());
  // Actual values.
  for (int32_t k = 0; k < P; ++k) L->values[(size_t)k] = L->eqVars[(size_t)k]->value ? *L->eqVars[(size_t)k]->value : kMissing;
  for (int32_t e = 0; e < n; ++e) {
    const OutEquation& q = eqs[e];
    const int32_t s = L->slotOf[(size_t)e];
    if (s < 0) continue;
    if (q.hasActual) {
      if (q.actualSym) L->values[(size_t)s] = *q.actualSym;
    } else {
      SymbolRecord* nm = q.name;
      L->values[(size_t)s] = nm->column >= 1 && nm->value ? *nm->value : kMissing;
    }
  }
  if (pr.outActual) {
    fill(L->type, 8, "ACTUAL");
    write(run, L);
  }
  for (int32_t e = 0; e < n; ++e) {
    const OutEquation& q = eqs[e];
    const int32_t s = L->slotOf[(size_t)e];
    if (s >= 0) L->values[(size_t)s] = q.hasActual && q.pred ? plainZero(*q.pred) : kMissing;
  }
  if (pr.outPredict) {
    fill(L->type, 8, "PREDICT");
    write(run, L);
  }
  if (pr.outResid) {
    for (int32_t e = 0; e < n; ++e) {
      const OutEquation& q = eqs[e];
      const int32_t s = L->slotOf[(size_t)e];
      if (s < 0) continue;
      double r = kMissing;
      if (!q.likeMode) r = q.resid ? *q.resid : kMissing;
      else if (!q.hasActual) r = q.actual ? *q.actual : kMissing;
      else if (q.pred && q.actualSym) r = *q.pred - *q.actualSym;
      double res = kMissing;
      if (acceptable(r)) {
        if (!q.var) {
          res = -r;
        } else {
          const double v = *q.var;
          if (acceptable(v) && v > kSqrtMinNormal) res = -r / std::sqrt(v);
        }
      }
      const double w = L->weight;
      if (acceptable(res) && acceptable(w) && std::fabs(w) <= kSqrtMaxDouble && w > 0) res *= std::sqrt(w);
      L->values[(size_t)s] = plainZero(res);
    }
    fill(L->type, 8, "RESIDUAL");
    write(run, L);
  }
  if (pr.outUnwgtResid) {
    for (int32_t e = 0; e < n; ++e) {
      const OutEquation& q = eqs[e];
      const int32_t s = L->slotOf[(size_t)e];
      if (s < 0) continue;
      double u = kMissing;
      if (q.hasActual && q.actualSym && q.pred && acceptable(*q.actualSym) && acceptable(*q.pred))
        u = *q.actualSym - *q.pred;
      L->values[(size_t)s] = plainZero(u);
    }
    fill(L->type, 8, "UNWGTRES");
    write(run, L);
  }
}

// ---------------------------------------------------------------- shared OUT= builders

bool outlayout::open(RunContext* run, int32_t room) {
  HostTable* t = tableOf(run, kHoldOut);
  if (!t || layout(run, kHoldOut)) return false;
  setLabel(t, 1006);
  return ::open(run, kHoldOut, room) != nullptr;
}

bool outlayout::addInputVar(RunContext* run, SymbolRecord* s) {
  Layout* L = layout(run, kHoldOut);
  return L && inputVar(run, L, s, L->seen);
}

bool outlayout::addByVars(RunContext* run) {
  Layout* L = layout(run, kHoldOut);
  return L && byVars(run, L, L->seen);
}

bool outlayout::addSpecial(RunContext* run, const char* name, int labelMsg, uint8_t type, void* cell) {
  Layout* L = layout(run, kHoldOut);
  if (!L) return false;
  std::string u(name);
  for (char& c : u) c = c == '.' ? '_' : (char)std::toupper((unsigned char)c);
  if (!L->seen.add(u)) return true;
  if (!special(L->writer, u.c_str(), labelMsg, type, 8, cell)) return false;
  L->rowCells.push_back({cell, 8, -1, type});
  return true;
}

bool outlayout::addSymbol(RunContext* run, SymbolRecord* s, void* cell, bool check) {
  Layout* L = layout(run, kHoldOut);
  if (!L) return false;
  if (!s || s->kind != 'v') return true;
  if (!cell) cell = s->value;
  if (!cell) {
    // Nothing to write from: said when the variable was asked for.
    if (check) qzMsgPut(kDomain, msg235::kOutVariableNoValueStorage, {MsgArg::S(std::string(s->name, s->nameLen).c_str())});
    return true;
  }
  const char* dsName = run->ds->holders[kHoldOut].name;
  const VarCheck v{check ? kCheckOut : kCheckNone, "OUT", dsName, true};
  return symbolVar(run, L->writer, s, cell, L->seen, v, &L->rowCells);
}

bool outlayout::endDefinition(RunContext* run, bool ok) {
  Layout* L = layout(run, kHoldOut);
  return L && varsDone(run, L, ok);
}

void outlayout::writeRow(RunContext* run) {
  Layout* L = layout(run, kHoldOut);
  if (L && !L->paused) write(run, L);
}

const std::vector<outlayout::RowCell>* outlayout::rowCells(RunContext* run) {
  Layout* L = layout(run, kHoldOut);
  return L ? &L->rowCells : nullptr;
}

int32_t outlayout::rowBytes(RunContext* run) {
  const std::vector<RowCell>* cells = rowCells(run);
  int32_t n = 0;
  if (cells)
    for (const RowCell& c : *cells) n += c.length;
  return n;
}

void outlayout::byValue(RunContext* run, int32_t byIndex, const void* obsBuffer, int32_t rowLength, char* out) {
  Layout* L = layout(run, kHoldOut);
  if (!L || byIndex < 0 || byIndex >= (int32_t)L->by.size()) return;
  const ByCell& b = L->by[(size_t)byIndex];
  if (obsBuffer && b.offset >= 0 && b.offset + b.length <= rowLength)
    std::memcpy(out, static_cast<const char*>(obsBuffer) + b.offset, (size_t)b.length);
  else if (b.type == kVarNumeric)
    std::memcpy(out, &kMissing, 8);
}

void outlayout::writeBytes(RunContext* run, const char* bytes) {
  Layout* L = layout(run, kHoldOut);
  if (!L || L->paused) return;
  for (const RowCell& c : L->rowCells) {
    void* cell = c.byIndex >= 0 ? static_cast<void*>(L->by[(size_t)c.byIndex].cell.data()) : c.cell;
    std::memcpy(cell, bytes, (size_t)c.length);
    bytes += c.length;
  }
  const int rc = qzTableRowWrite(L->writer, 0);
  if (rc != 0) qzIoRcCheck(nullptr, rc, 4);
}

HostWriter* outlayout::writer(RunContext* run) {
  Layout* L = layout(run, kHoldOut);
  return L && !L->paused ? L->writer : nullptr;
}

struct HeldOutput {
  DataSetHolder holder;
  std::unique_ptr<Layout> layout;
};

HeldOutput* modoutdata_setaside(RunContext* run, int holder) {
  auto* k = new HeldOutput{run->ds->holders[holder], nullptr};
  if (OutCells* oc = cells(run, false)) k->layout = std::move(oc->sets[(size_t)holder]);
  run->ds->holders[holder] = DataSetHolder{};
  return k;
}

void modoutdata_putback(RunContext* run, int holder, HeldOutput* kept) {
  DataSetHolder& h = run->ds->holders[holder];
  if (auto* t = static_cast<HostTable*>(h.table)) {
    if (h.rw) qzTableWriterEnd(static_cast<HostWriter*>(h.rw));
    qzTableOutputEnd(t);
    qzTableClose(t, 0);
  }
  OutCells* oc = cells(run, kept->layout != nullptr);
  if (oc) oc->sets[(size_t)holder] = std::move(kept->layout);
  h = kept->holder;
  delete kept;
}

void modoutdata_end(RunContext* run) {
  DataSetState* ds = run->ds;
  if (!ds || !ds->outCells) return;
  OutCells* oc = ds->outCells;
  const bool failed = run->ps && run->ps->stop;
  for (int h = 0; h < kDataSetHolders; ++h) {
    if (!oc->sets[(size_t)h]) continue;
    DataSetHolder& d = ds->holders[h];
    if (auto* t = static_cast<HostTable*>(d.table)) {
      qzTableWriterEnd(oc->sets[(size_t)h]->writer);
      qzTableOutputEnd(t);
      // A failed step keeps the member as it was.
      qzTableClose(t, failed ? 2 : 0);
      modtask_forgettable(run, t);
    }
    d = DataSetHolder{};
  }
  for (auto& [h, L] : oc->tests)
    if (auto* t = static_cast<HostTable*>(h->outData)) {
      qzTableWriterEnd(L->writer);
      qzTableOutputEnd(t);
      qzTableClose(t, failed ? 2 : 0);
      h->outData = nullptr;
    }
  delete oc;
  ds->outCells = nullptr;
}
