// Estimation inputs read from data sets (see readers.h).
#include "tarvelix/obsloop/readers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/msg.h"
#include "host/program.h"
#include "host/tables.h"
#include "tarvelix/frame/mcdraws.h"
#include "tarvelix/frame/member.h"
#include "tarvelix/obsloop/obsloop.h"
#include "tarvelix/obsloop/notes.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/names.h"
#include "tarvelix/frame/loadedmodel.h"
#include "tarvelix/frame/runctx.h"
#include "host/output.h"
#include "host/print.h"
#include "host/textcase.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/linalg/bunchkauf.h"
#include "tarvelix/linalg/modcoveig.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"
#include "tarvelix/frame/numcheck.h"

namespace {

using msg235::kDomain;


}  // namespace

struct SdataRead;
struct EstRead;

// What the readers keep for the task.
struct InCells {
  std::vector<double> vdata;   // packed
  int32_t vdataCount = 0;
  std::vector<double> sdata;   // packed over the found columns
  std::vector<int32_t> sdataIndex;
  std::vector<double> sdataSd;  // standard deviations kept apart for SOLVE
  // What the last SDATA= read saw, for the checks of SOLVE's draws: the
  // found columns' names; of each, 0 no row, 1 a row without a usable
  // variance, 2 a usable variance; and the first value too large to use
  // (its row and column among the found ones, row -1 when none).
  std::vector<std::string> sdataNames;
  std::vector<char> sdataDiag;
  double sdataBig = 0;
  int32_t sdataBigRow = -1, sdataBigCol = -1;
  std::unique_ptr<SdataRead> sdataGroups;  // reader of the per-BY-group reads
  // Skew values of the copula's errors (ASYM), when the SOLVE draws ask
  // for them (McDraws::wantSkew): from the rows whose _TYPE_ is ASYM, one
  // per found column (0 where no such row gives one).
  std::vector<double> sdataAsym;
  std::vector<double> estCov;  // packed factor
  int32_t estCovCount = 0;
  std::vector<SymbolRecord*> estParms;  // the parameters of estCov, in its order
  std::unique_ptr<EstRead> estGroups;  // reader of the per-BY-group reads
};

namespace {

InCells* incells(RunContext* run) {
  DataSetState* ds = run->ds;
  if (!ds) return nullptr;
  if (!ds->inCells) ds->inCells = new InCells();
  return ds->inCells;
}

std::string trimmedText(const char* buf, size_t n) {
  size_t k = n;
  while (k > 0 && (buf[k - 1] == ' ' || buf[k - 1] == '\0')) --k;
  return std::string(buf, k);
}

// The rows of one input data set through a binding list.
class InReader {
 public:
  InReader(RunContext* run, int holder) : run_(run), h_(&run->ds->holders[holder]) {
    t_ = static_cast<HostTable*>(h_->table);
  }
  HostTable* table() const { return t_; }
  const char* name() const { return h_->name; }
  bool nullName() const { return asciiUpper(h_->name) == "_NULL_"; }

  bool open(int32_t capacity) {
    if (!t_ || qzTableBindListOpen(t_, std::max(capacity, 1), &list_) != 0 || !list_) {
      run_->ps->stop = 1;
      return false;
    }
    h_->rw = list_;
    return true;
  }
  // 0 when absent; the variable's type in *type.
  int32_t find(const std::string& var, uint8_t* type) const {
    int32_t n = 0;
    HostVarDesc d{};
    if (qzTableVarFind(t_, var.c_str(), (int32_t)var.size(), &n, 0) != 0 || n < 1 ||
        qzTableVarDesc(t_, n, &d) != 0)
      return 0;
    *type = d.type;
    return n;
  }
  bool bindText(int32_t n, char* buf, int32_t len) {
    return qzTableVarBind(list_, n, 0, buf, len, kBindText, 0, 0) == 0;
  }
  bool bindDouble(int32_t n, double* cell) { return qzTableVarBind(list_, n, 0, cell, 8, kBindNative, 0, 0) == 0; }
  // A variable the reader needs, bound to `cell` (text of `len` bytes, or
  // a double when len is 0). Absent: message `absentMsg`; of the other
  // type: 449 or 448 with the option's name. False after a message.
  bool bindRequired(const char* var, const char* option, int absentMsg, void* cell, int32_t len) {
    uint8_t type = 0;
    const int32_t n = find(var, &type);
    if (!n) {
      qzMsgPut(kDomain, absentMsg, {MsgArg::S(name()), MsgArg::S(var)});
      return false;
    }
    if (type != (len > 0 ? kVarCharacter : kVarNumeric)) {
      qzMsgPut(kDomain, len > 0 ? msg235::kVariableDataSetNotCharacter : msg235::kVariableDataSetNotNumeric, {MsgArg::S(var), MsgArg::S(option), MsgArg::S(name())});
      return false;
    }
    return len > 0 ? bindText(n, static_cast<char*>(cell), len) : bindDouble(n, static_cast<double*>(cell));
  }
  // A numeric column: 0 when absent, -1 (message 448) when not numeric,
  // 1 when bound to `cell`. A column the caller skips when it is not
  // numeric (`skipped`) is a warning: the step goes on without it.
  int bindColumn(const std::string& var, const char* option, double* cell, bool skipped = false) {
    uint8_t type = 0;
    const int32_t n = find(var, &type);
    if (!n) return 0;
    if (type != kVarNumeric) {
      const std::initializer_list<MsgArg> args = {MsgArg::S(var.c_str()), MsgArg::S(option), MsgArg::S(name())};
      if (skipped) qzMsgPut(kDomain, msg235::kVariableDataSetNotNumeric, args, MsgSeverity::Warning);
      else qzMsgPut(kDomain, msg235::kVariableDataSetNotNumeric, args);
      return -1;
    }
    return bindDouble(n, cell) ? 1 : 0;
  }
  // Ends the binding; false (stop set) when the table is not ready.
  bool ready() {
    qzTableBindDone(t_);
    qzTableBindListEnd(list_);
    int32_t answer = 0;
    if (qzTableAttr(t_, kAttrReady, &answer) != 0 || answer != 1) {
      run_->ps->stop = 1;
      return false;
    }
    qzTableModeSet(t_, 0x800001);
    cursor_ = HostCursor{};
    cursor_.table = t_;
    cursor_.request = 0;
    qzCursorStart(&cursor_);
    return true;
  }
  bool next() {
    cursor_.request = 2;
    int rc = qzCursorNext(&cursor_);
    if (rc != 0) {
      if (rc != kStatusEndOfData) qzIoRcCheck(&cursor_, rc, 1);
      return false;
    }
    return qzTableRowUnpack(list_, 0) == 0;
  }
  // Ends the reader and closes the table; the holder stays supplied.
  void close() {
    if (list_) qzTableReaderEnd(list_);
    list_ = nullptr;
    if (t_) {
      qzTableClose(t_, 0);
      modtask_inputclosed(run_, t_);
    }
    t_ = nullptr;
    h_->table = nullptr;
    h_->rw = nullptr;
    h_->state = kHolderSupplied;
  }

 private:
  RunContext* run_;
  DataSetHolder* h_;
  HostTable* t_ = nullptr;
  HostBindList* list_ = nullptr;
  HostCursor cursor_{};
};

// The request for more printed output (DETAILS, PRINTALL).
bool printFlag(RunContext* run) {
  return run->ps->print.printDetails || (run->opts && run->opts->printAll);
}

// A packed matrix with the same labels on rows and columns.
void printMatrix(RunContext* run, const char* path, const char* name, int labelMsg, const double* m, int32_t n,
                 const std::vector<std::string>& labels, const char* dsName) {
  void* mgr = run->ps->outputManager;
  if (!mgr || n <= 0) return;
  std::vector<const char*> texts;
  for (const std::string& l : labels) texts.push_back(l.c_str());
  std::vector<HostString*> work((size_t)n);
  wyrmatrix(mgr, qzStringFromC(path), work.data(), m, n, texts.data(), 12, 0, qzStringFromMsg(kDomain, labelMsg),
            qzStringFromC(dsName), qzStringFromC(name));
}

bool typeGiven(const char* type) { return type && type[0] != '\0' && std::string(type, 8) != std::string(8, ' '); }

}  // namespace

bool modindata_supplied(RunContext* run, int holder) {
  if (!run->ds || holder < 0 || holder >= kDataSetHolders) return false;
  const DataSetHolder& h = run->ds->holders[holder];
  return h.table || (h.state == kHolderSupplied && h.name[0]);
}

namespace {

// The index of the label "equation,instrument" among the VDATA= labels, or
// -1. Names are kept in upper case; a lower-case value names the same one.
int32_t vdataLabel(const std::vector<std::string>& labels, const std::vector<char>& eq,
                   const std::vector<char>& inst, int32_t w) {
  const int32_t n = (int32_t)labels.size();
  const std::string a = trimmedText(eq.data(), (size_t)w), b = trimmedText(inst.data(), (size_t)w);
  const std::string label = a + "," + b;
  for (int32_t i = 0; i < n; ++i)
    if (labels[(size_t)i].size() == label.size() &&
        collequal(labels[(size_t)i].data(), (int32_t)label.size(), label.data(), (int32_t)label.size()))
      return i;
  const std::string u = asciiUpper(label);
  for (int32_t i = 0; i < n; ++i)
    if (labels[(size_t)i] == u) return i;
  return -1;
}

// What a VDATA= read found: the packed moment covariance, which diagonal
// elements were given, and whether any usable value was stored.
struct VdataRead {
  std::vector<double> m;
  std::string marks;
  bool stored = false;
};

// After the read: a data set that gave nothing stops the step; moment
// conditions without a diagonal element are listed; a symmetric indefinite
// factorization of a copy says whether the matrix is singular or not
// positive definite.
void reportVdata(RunContext* run, const VdataRead& v, const std::vector<std::string>& labels,
                 const std::string& dsName, bool filter) {
  ProcState* ps = run->ps;
  const int32_t n = (int32_t)labels.size();
  const std::vector<double>& m = v.m;
  const std::string& marks = v.marks;
  const bool stored = v.stored;
  const bool quiet = ps->print.noPrint != 0;
  if (!stored) {
    qzMsgPut(kDomain, msg235::kVdataDataSetGivesNo, {MsgArg::S(dsName.c_str())});
    if (!quiet) {
      qzMsgPrint(kDomain, msg235::kVdataDataSetGivesNo, {MsgArg::S(dsName.c_str())});
      const std::string t = filter ? std::string(ps->print.typeName, 8) : std::string("GMM     ");
      qzMsgPrint(kDomain, msg235::kMatrixDataNoRowOfRequestedType, {MsgArg::S(t.c_str())});
    }
    ps->stop = 1;
  } else if (!quiet && std::count(marks.begin(), marks.end(), '1') < n) {
    qzPrintLineEnd();
    qzMsgPrintText(kDomain, msg235::kMomentConditionsWithoutDiagonalElement);
    qzPrintLineEnd();
    for (int32_t i = 0; i < n; ++i)
      if (marks[(size_t)i] == '0') qzLinePrintf("%s", labels[(size_t)i].c_str());
  }
  // The check: a symmetric indefinite factorization of a copy.
  if (n > 0) {
    std::vector<double> copy = m;
    std::vector<int32_t> piv((size_t)n);
    for (int32_t i = 0; i < n; ++i) piv[(size_t)i] = i;
    double det[5] = {};
    const double tol = ps->print.singular > 0 ? ps->print.singular : 1e-12;
    const int32_t small = bk_factor_packed(n, tol, det, copy.data(), piv.data());
    if (small != 0 && !quiet) qzMsgPrint(kDomain, msg235::kGmmCovarianceMatrixSingularPivots, {MsgArg::I(small)});
    if (det[3] > 0 && !quiet) qzMsgPrint(kDomain, msg235::kGmmCovarianceMatrixNotPositive, {MsgArg::D(det[3])});
  }
}

}  // namespace

void modvdat_read(RunContext* run, const std::vector<std::string>& labels) {
  InCells* in = incells(run);
  if (!in) return;
  in->vdataCount = 0;
  in->vdata.clear();
  if (!run->ds->holders[kHoldVData].table) return;
  ProcState* ps = run->ps;
  InReader r(run, kHoldVData);
  const std::string dsName = r.name();
  if (r.nullName()) {
    ps->stop = 1;
    return;
  }
  const int32_t n = (int32_t)labels.size();
  // The longest equation or instrument name: longer values are cut to it.
  int32_t w = 1;
  for (const std::string& l : labels) {
    const size_t c = l.find(',');
    w = std::max<int32_t>(w, (int32_t)std::max(c, l.size() - c - 1));
  }
  if (!r.open(6)) return;
  char type[9] = "        ";
  if (!r.bindRequired("_TYPE_", "VDATA", 23, type, 8)) {
    ps->stop = 1;
    return;
  }
  std::vector<std::vector<char>> bufs(4, std::vector<char>((size_t)w + 1, ' '));
  const char* vars[] = {"EQ_ROW", "EQ_COL", "INST_ROW", "INST_COL"};
  // Every variable is looked up, so that each one missing is reported.
  bool bad = false;
  for (int i = 0; i < 4; ++i) bad |= !r.bindRequired(vars[i], "VDATA", 23, bufs[(size_t)i].data(), w);
  double value = kMissing;
  bad |= !r.bindRequired("VALUE", "VDATA", 23, &value, 0);
  if (bad) {
    ps->stop = 1;
    return;
  }
  if (!r.ready()) return;
  const bool filter = typeGiven(ps->print.typeName);
  VdataRead v;
  v.m.assign((size_t)n * (n + 1) / 2, 0.0);
  v.marks.assign((size_t)n, '0');
  for (;;) {
    std::memset(type, ' ', 8);
    for (auto& b : bufs) std::fill(b.begin(), b.end(), ' ');
    value = kMissing;
    if (!r.next()) break;
    if (filter) {
      for (int k = 0; k < 8; ++k) type[k] = (char)std::toupper((unsigned char)type[k]);
      if (std::memcmp(type, ps->print.typeName, 8) != 0) continue;
    }
    const int32_t row = vdataLabel(labels, bufs[0], bufs[2], w);
    if (row < 0) continue;
    const int32_t col = vdataLabel(labels, bufs[1], bufs[3], w);
    if (col < 0) continue;
    if (row == col) v.marks[(size_t)row] = '1';
    if (squarefinite(value)) {
      v.m[(size_t)packed_index(row, col)] = value;
      v.stored = true;
    }
  }
  reportVdata(run, v, labels, dsName, filter);
  if (!ps->stop) {
    if (!ps->print.noPrint && printFlag(run))
      printMatrix(run, "kym.model.SSCP", "GMMCovariance", 546, v.m.data(), n, labels, "");
    in->vdata = std::move(v.m);
    in->vdataCount = n;
  }
  r.close();
}

// ------------------------------------------------------------------ SDATA=

namespace {

// The variable name of a symbol in an input data set: '.' becomes '_'.
std::string varName(const SymbolRecord* s) {
  std::string n(s->name, s->nameLen);
  std::replace(n.begin(), n.end(), '.', '_');
  return n;
}

// The first of `names` equal to the trimmed `text` under the collating
// sequence, or -1.
int32_t matchName(const std::vector<std::string>& names, const char* text, int32_t width) {
  const std::string t = trimmedText(text, (size_t)width);
  for (size_t k = 0; k < names.size(); ++k)
    if (collcmp(names[k].data(), (int32_t)names[k].size(), t.data(), (int32_t)t.size(), 0) == 0) return (int32_t)k;
  // Names are kept in upper case; a lower-case value names the same one.
  const std::string u = asciiUpper(t);
  for (size_t k = 0; k < names.size(); ++k)
    if (names[k] == u) return (int32_t)k;
  return -1;
}

}  // namespace

// One read of SDATA=: the bound columns and buffers, kept while the reader
// is open (per BY group it stays open for the whole task). Not movable:
// the host's binding list holds the buffers' addresses.
struct SdataRead {
  InReader r;
  std::string dsName;
  char type[9] = "        ";
  char name[33] = {};
  const char* want = nullptr;
  bool filter = false;
  bool asym = false;                // rows of _TYPE_ ASYM give skew values
  std::vector<std::string> found;   // the columns found, '.' read as '_'
  std::vector<int32_t> index;       // the caller's position of each found column
  std::vector<double> row;          // bound to the found columns
  std::vector<char> marks;          // found column given by some row
  std::string byVars;               // FIT: the BY variables the set carries (all of them), else empty
  std::vector<double> byNum;        // bound to those BY variables: numeric values...
  std::vector<std::array<char, 256>> byText;  // ...and character values
  std::vector<std::string> byKey;   // per found column: the BY values of its first row
  // The BY values of the current row, as one text.
  std::string currentBy() const {
    std::string k;
    for (size_t i = 0; i < byNum.size(); ++i) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", byNum[i]);
      ((k += buf) += '\x1f').append(byText[i].data(), byText[i].size()) += '\x1f';
    }
    return k;
  }
  explicit SdataRead(RunContext* run) : r(run, kHoldSData), dsName(r.name()) {}
  SdataRead(const SdataRead&) = delete;
  SdataRead& operator=(const SdataRead&) = delete;
  int32_t count() const { return (int32_t)found.size(); }
};

namespace {

// The BY variables of the step, blank-separated, when the set `r` reads
// carries every one of them; empty otherwise (or without BY groups). A
// FIT's SDATA= that carries them is most likely the OUTS= of a fit by
// groups: one matrix per group.
std::string byVarsCarried(RunContext* run, const InReader& r) {
  const SymbolList& by = run->ds->byVars;
  std::string list;
  for (int32_t i = 0; i < by.count; ++i) {
    if (!by.items[i]) continue;
    uint8_t type = 0;
    const std::string v(by.items[i]->name, by.items[i]->nameLen);
    if (!r.find(v, &type)) return {};
    (list += list.empty() ? "" : " ") += v;
  }
  return list;
}

// Binds _NAME_, _TYPE_ (with TYPE=), _NUSED_ and one column per name, and
// reports names not found. False (stop set) when nothing can be read.
bool sdataBind(RunContext* run, const SymbolList& names, SdataRead& s) {
  ProcState* ps = run->ps;
  InReader& r = s.r;
  if (!r.open(names.count + 3 + std::max(run->ds->byVars.count, 0))) return false;
  if (!r.bindRequired("_NAME_", "SDATA", 23, s.name, 32)) {
    ps->stop = 1;
    return false;
  }
  s.want = ps->print.typeName;
  s.filter = typeGiven(s.want);
  s.asym = run->ds && run->ds->mcDraws && run->ds->mcDraws->wantSkew;
  if (s.asym && !s.filter && !r.bindRequired("_TYPE_", "SDATA", 23, s.type, 8)) {
    ps->stop = 1;
    return false;
  }
  if (s.filter) {
    if (!r.bindRequired("_TYPE_", "SDATA", 23, s.type, 8)) {
      ps->stop = 1;
      return false;
    }
    static double ignored = kMissing;
    double* nused = ps->nusedSym && ps->nusedSym->value ? ps->nusedSym->value : &ignored;
    if (r.bindColumn("_NUSED_", "SDATA", nused) < 0) {
      ps->stop = 1;
      return false;
    }
  }
  // FIT: the BY variables, when the set carries every one of them.
  if (run->ps->mode == RunMode::Fit) s.byVars = byVarsCarried(run, r);
  if (!s.byVars.empty()) {
    const SymbolList& by = run->ds->byVars;
    s.byNum.assign((size_t)by.count, kMissing);
    s.byText.assign((size_t)by.count, {});
    for (int32_t i = 0; i < by.count; ++i) {
      uint8_t type = 0;
      const int32_t n = r.find(std::string(by.items[i]->name, by.items[i]->nameLen), &type);
      const bool bound = type == kVarNumeric ? r.bindDouble(n, &s.byNum[(size_t)i])
                                             : r.bindText(n, s.byText[(size_t)i].data(), 256);
      if (!bound) s.byVars.clear();
    }
  }
  // The columns: the caller's names found as numeric variables.
  s.row.assign((size_t)std::max(names.count, 1), kMissing);
  for (int32_t i = 0; i < names.count; ++i) {
    const std::string v = varName(names.items[i]);
    if (r.bindColumn(v, "SDATA", &s.row[s.found.size()], true) <= 0) continue;
    s.index.push_back(i);
    s.found.push_back(v);
  }
  if (!r.ready()) return false;
  const int32_t count = s.count();
  s.marks.assign((size_t)count, 0);
  s.byKey.assign((size_t)count, std::string());
  if (count == 0) {
    qzMsgPut(kDomain, msg235::kNoEquationModelNumericVariable, {MsgArg::S(s.dsName.c_str())});
    ps->stop = 1;
    r.close();
    return false;
  }
  if (count < names.count) {
    qzMsgPut(kDomain, msg235::kOnlyEquationsSdataDataSet, {MsgArg::I(count), MsgArg::I(names.count), MsgArg::S(s.dsName.c_str())});
    if (!(ps->print.noPrint && !printFlag(run))) {
      passnote_both(run, msg235::kOnlyEquationsDataSet, {MsgArg::I(count), MsgArg::I(names.count), MsgArg::S(s.dsName.c_str())});
      passnote_both(run, msg235::kEquationsRead, {});
      std::string list;
      for (int32_t k = 0; k < count; ++k) (list += s.found[(size_t)k]) += ' ';
      qzLogPrintf(MsgSeverity::Note, "%s", list.c_str());
    }
  }
  return true;
}

// The identity over the found columns, packed.
std::vector<double> sdataIdentity(int32_t count) {
  std::vector<double> m((size_t)count * (count + 1) / 2, 0.0);
  for (int32_t k = 0; k < count; ++k) m[(size_t)packed_index(k, k)] = 1.0;
  return m;
}

// Reads the rows the reader delivers (all of them, or those of the current
// BY group) into `m`, then reports what was missing and prints the matrix.
// An equation with two rows (of the type asked for) stops the step.
void sdataRows(RunContext* run, SdataRead& s, std::vector<double>& m) {
  ProcState* ps = run->ps;
  const int32_t count = s.count();
  int32_t matched = 0;
  bool stored = false;
  InCells* in = incells(run);
  std::vector<char> diag((size_t)count, 0);
  double big = 0;
  int32_t bigRow = -1, bigCol = -1;
  bool asymSeen = false, repeated = false;
  std::vector<char> seen((size_t)count, 0);   // the rows of this read (one BY group)
  // Every element as its row gives it: a matrix whose row k and row j
  // give different values for the element (k, j) is not one S.
  std::vector<double> given((size_t)count * count, kMissing);
  std::string firstBy;   // the BY values of the first row taken
  if (in && s.asym) in->sdataAsym.assign((size_t)count, 0.0);
  for (;;) {
    std::memset(s.name, ' ', 32);
    std::memset(s.type, ' ', 8);
    std::fill(s.row.begin(), s.row.end(), kMissing);
    if (!s.r.next()) break;
    if (s.asym) {
      // A row of skew values, whatever the type asked for.
      for (char& ch : s.type) ch = (char)std::toupper((unsigned char)ch);
      if (std::memcmp(s.type, "ASYM    ", 8) == 0) {
        asymSeen = true;
        for (int32_t j = 0; j < count && in; ++j)
          if (squarefinite(s.row[(size_t)j])) in->sdataAsym[(size_t)j] = s.row[(size_t)j];
        continue;
      }
    }
    if (s.filter && std::memcmp(s.type, s.want, 8) != 0) continue;
    const int32_t k = matchName(s.found, s.name, 32);
    if (k < 0) continue;
    // A second row for one equation leaves its values in doubt: neither is
    // taken.
    if (seen[(size_t)k]) {
      if (s.byVars.empty() || s.byKey[(size_t)k] == s.currentBy())
        qzMsgPut(kDomain, msg235::kSdataRowRepeated, {MsgArg::S(s.dsName.c_str()), MsgArg::S(s.found[(size_t)k].c_str())});
      else
        qzMsgPut(kDomain, msg235::kSdataMatrixPerByGroup,
                 {MsgArg::S(s.dsName.c_str()), MsgArg::S(s.found[(size_t)k].c_str()), MsgArg::S(s.byVars.c_str())});
      ps->stop = 1;
      repeated = true;
      break;
    }
    // Rows of several BY groups are not one matrix, though no equation
    // repeats.
    if (!s.byVars.empty()) {
      if (matched == 0) {
        firstBy = s.currentBy();
      } else if (s.currentBy() != firstBy) {
        qzMsgPut(kDomain, msg235::kSdataRowsOfSeveralByGroups,
                 {MsgArg::S(s.dsName.c_str()), MsgArg::S(s.found[(size_t)k].c_str()), MsgArg::S(s.byVars.c_str())});
        ps->stop = 1;
        repeated = true;
        break;
      }
    }
    ++matched;
    seen[(size_t)k] = 1;
    if (!s.byVars.empty()) s.byKey[(size_t)k] = s.currentBy();
    s.marks[(size_t)k] = 1;
    if (!diag[(size_t)k]) diag[(size_t)k] = 1;
    for (int32_t j = 0; j < count; ++j) {
      const double v = s.row[(size_t)j];
      if (squarefinite(v)) {
        given[(size_t)k * count + j] = v;
        m[(size_t)packed_index(k, j)] = v;
        stored = true;
        if (j == k) diag[(size_t)k] = 2;
      } else if (!ismissing(v) && bigRow < 0) {
        big = v;
        bigRow = k;
        bigCol = j;
      }
    }
  }
  if (in && s.asym) {
    McDraws* draws = run->ds->mcDraws;
    draws->skewValues = asymSeen ? in->sdataAsym.data() : nullptr;
    draws->skewRows = asymSeen ? count : 0;
  }
  if (in) {
    in->sdataNames = s.found;
    in->sdataDiag = std::move(diag);
    in->sdataBig = big;
    in->sdataBigRow = bigRow;
    in->sdataBigCol = bigCol;
  }
  if (!repeated) {
    for (int32_t k = 0; k < count && !repeated; ++k)
      for (int32_t j = k + 1; j < count && !repeated; ++j) {
        const double a = given[(size_t)k * count + j], b = given[(size_t)j * count + k];
        if (ismissing(a) || ismissing(b) || std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b))) continue;
        qzMsgPut(kDomain, msg235::kSdataMatrixNotSymmetric,
                 {MsgArg::S(s.dsName.c_str()), MsgArg::S(s.found[(size_t)k].c_str()), MsgArg::D(a),
                  MsgArg::S(s.found[(size_t)j].c_str()), MsgArg::D(b)});
        ps->stop = 1;
        repeated = true;
      }
  }
  if (repeated) {
    // Said above.
  } else if (!stored && !asymSeen) {
    qzMsgPut(kDomain, msg235::kDataSetGivesNoMatrix, {MsgArg::S(s.dsName.c_str())});
    if (s.filter) passnote_both(run, msg235::kMatrixDataNoRowOfRequestedType, {MsgArg::S(std::string(s.want, 8).c_str())});
    ps->stop = 1;
  } else if (matched < count && !ps->print.noPrint) {
    passnote_both(run, msg235::kDataSetGivesRowsEquations, {MsgArg::S(s.dsName.c_str()), MsgArg::I(matched), MsgArg::I(count - matched)});
    passnote_both(run, msg235::kEquationsWithoutRow, {});
    std::string list;
    for (int32_t k = 0; k < count; ++k)
      if (!s.marks[(size_t)k]) (list += s.found[(size_t)k]) += ' ';
    qzLogPrintf(MsgSeverity::Note, "%s", list.c_str());
  }
  // The matrix as read, labelled with the columns actually found.
  if (!ps->stop && !ps->print.noPrint && printFlag(run))
    printMatrix(run, "kym.model.SData", "SData", 196, m.data(), count, s.found, s.dsName.c_str());
}

// Pairs the set of `holder` with the BY groups of the input data set; a
// refusal says so (`refusedMsg`) and the set is then read whole.
bool pairGroups(RunContext* run, int holder, int refusedMsg) {
  DataSetState* ds = run->ds;
  HostTable* t = static_cast<HostTable*>(ds->holders[holder].table);
  HostTable* input = static_cast<HostTable*>(ds->inputTable);
  if (!t || !input || ds->byCount <= 0 || asciiUpper(ds->holders[holder].name) == "_NULL_") return false;
  // The task may read its inputs before it sets the BY groups of the BY
  // statement on DATA= (SOLVE does): set them now, as its reading will.
  if (ds->byVars.count > 0) {
    std::string by;
    for (int32_t i = 0; i < ds->byVars.count; ++i)
      if (ds->byVars.items[i]) (by += std::string(ds->byVars.items[i]->name, ds->byVars.items[i]->nameLen)) += ' ';
    if (qzTableBySet(input, by.c_str(), (int32_t)by.size()) == 0) ds->inputHasBy = 1;
  }
  if (qzTableCopyAttr(input, t) == 0) return true;
  qzMsgPut(kDomain, refusedMsg, {MsgArg::S(ds->holders[holder].name), MsgArg::S("DATA=")});
  return false;
}

// Before a group is read: the reader is still open (else `noRowsMsg`) and
// the set has rows for the input's current BY group (else `mismatchMsg`).
// False, with the stop flag set, when not.
bool groupReady(RunContext* run, int holder, const InReader* r, int noRowsMsg, int mismatchMsg) {
  const char* n = run->ds->holders[holder].name;
  if (!r || !r->table()) {
    qzMsgPut(kDomain, noRowsMsg, {MsgArg::S(n)});
    run->ps->stop = 1;
    return false;
  }
  HostTable* input = static_cast<HostTable*>(run->ds->inputTable);
  if (input && qzTableSameCheck(input, r->table()) != 0) {
    qzMsgPut(kDomain, mismatchMsg, {MsgArg::S(n), MsgArg::S("DATA=")});
    run->ps->stop = 1;
    return false;
  }
  return true;
}

}  // namespace

void modsdat_readfit(RunContext* run, const SymbolList& names) {
  InCells* in = incells(run);
  if (!in) return;
  in->sdata.clear();
  in->sdataIndex.clear();
  in->sdataSd.clear();
  if (!run->ds->holders[kHoldSData].table) return;
  SdataRead s(run);
  if (s.r.nullName()) {
    passnote_both(run, msg235::kDataSetNullNoMatrix, {MsgArg::S(s.dsName.c_str())});
    return;
  }
  if (!sdataBind(run, names, s)) return;
  std::vector<double> m = sdataIdentity(s.count());
  sdataRows(run, s, m);
  if (!run->ps->stop) {
    in->sdata = std::move(m);
    in->sdataIndex = s.index;
  }
  s.r.close();
}

bool modsdat_readcov(RunContext* run, const SymbolList& names) {
  InCells* in = incells(run);
  if (!in) return false;
  in->sdataGroups.reset();
  if (!pairGroups(run, kHoldSData, 728)) {
    modsdat_readfit(run, names);
    if (!run->ps->stop && !in->sdataIndex.empty()) modsdat_solveprep(run);
    return false;
  }
  in->sdata.clear();
  in->sdataIndex.clear();
  in->sdataSd.clear();
  auto s = std::make_unique<SdataRead>(run);
  if (!sdataBind(run, names, *s)) return false;
  in->sdataIndex = s->index;
  // Until a group is read the draws see the identity, already factored,
  // so that the task knows before its first group that it has errors to
  // draw.
  in->sdata = sdataIdentity(s->count());
  in->sdataSd.assign((size_t)s->count(), 1.0);
  in->sdataGroups = std::move(s);
  return true;
}

void modsdat_readsolve(RunContext* run) {
  if (!run->ds) return;
  InCells* in = run->ds->inCells;
  SdataRead* s = in ? in->sdataGroups.get() : nullptr;
  if (!groupReady(run, kHoldSData, s ? &s->r : nullptr, 26, 752)) return;
  // Every element the group does not give is the identity's, never what
  // an earlier group left.
  in->sdata = sdataIdentity(s->count());
  sdataRows(run, *s, in->sdata);
  if (!run->ps->stop) modsdat_solveprep(run);
}

void modsdat_solveprep(RunContext* run) {
  InCells* in = run->ds ? run->ds->inCells : nullptr;
  if (!in || in->sdataIndex.empty()) return;
  const int32_t n = (int32_t)in->sdataIndex.size();
  // Draws through a matrix the data set does not really give would be
  // wrong without a word: a value too large to use, a row without its
  // variance and a negative variance stop the task.
  if (in->sdataDiag.size() == (size_t)n && in->sdataNames.size() == (size_t)n) {
    const char* dsName = run->ds->holders[kHoldSData].name;
    bool bad = false;
    if (in->sdataBigRow >= 0 && in->sdataBigRow < n && in->sdataBigCol >= 0 && in->sdataBigCol < n) {
      qzMsgPut(kDomain, msg235::kSdataValueTooLarge,
               {MsgArg::D(in->sdataBig), MsgArg::S(in->sdataNames[(size_t)in->sdataBigRow].c_str()),
                MsgArg::S(in->sdataNames[(size_t)in->sdataBigCol].c_str()), MsgArg::S(dsName)});
      bad = true;
    }
    for (int32_t k = 0; k < n; ++k) {
      const char* eq = in->sdataNames[(size_t)k].c_str();
      if (in->sdataDiag[(size_t)k] == 1) {
        qzMsgPut(kDomain, msg235::kSdataVarianceMissing, {MsgArg::S(dsName), MsgArg::S(eq)});
        bad = true;
      } else if (in->sdataDiag[(size_t)k] == 2 && in->sdata[(size_t)packed_index(k, k)] < 0) {
        qzMsgPut(kDomain, msg235::kSdataVarianceNegative,
                 {MsgArg::S(dsName), MsgArg::D(in->sdata[(size_t)packed_index(k, k)]), MsgArg::S(eq)});
        bad = true;
      }
    }
    if (bad) {
      run->ps->stop = 1;
      return;
    }
  }
  in->sdataSd.assign((size_t)n, 0.0);
  modsdat_cov2corr(in->sdata.data(), n, in->sdataSd.data());
  const double tol = run->ps->print.singular > 0 ? run->ps->print.singular : 1e-12;
  if (modcov_cholrepair(in->sdata.data(), n, tol) < 0) run->ps->stop = 1;
}

void modsdat_cov2corr(double* a, int32_t n, double* sd) {
  for (int32_t i = 0; i < n; ++i) {
    const double v = a[packed_index(i, i)];
    sd[i] = v >= 0 ? std::sqrt(v) : 0.0;
    for (int32_t j = 0; j <= i; ++j) {
      const double p = sd[j] * sd[i];
      double& e = a[packed_index(i, j)];
      e = p > 1e-12 ? e / p : 0.0;
    }
  }
}

bool modsdat_loadedcov(RunContext* run, const SymbolList& names) {
  const LoadedModelTable* t = run->ps ? run->ps->loadedModels : nullptr;
  InCells* in = t ? incells(run) : nullptr;
  if (!in) return false;
  struct Row {
    const LoadedModel* m;
    int32_t eq;     // in the model's S matrix
    int32_t index;  // among the names
  };
  std::vector<Row> rows;
  std::string models, eqs;
  // One row per equation at most: the rows are bound into arrays sized for
  // the names (an equation that two models define keeps the first's row).
  std::vector<char> taken((size_t)std::max(names.count, 0), 0);
  for (int32_t k = 0; k < t->count; ++k) {
    const LoadedModel& m = t->models[k];
    if (!m.s || (int64_t)m.sCount != (int64_t)m.eqCount * (m.eqCount + 1) / 2) continue;
    const size_t before = rows.size();
    for (int32_t j = 0; j < m.eqCount; ++j)
      for (int32_t i = 0; i < names.count; ++i)
        if (names.items[i] && names.items[i] == m.equations[j]) {
          if (taken[(size_t)i]) break;
          taken[(size_t)i] = 1;
          rows.push_back({&m, j, i});
          (eqs += eqs.empty() ? "" : " ") += std::string(names.items[i]->name, names.items[i]->nameLen);
          break;
        }
    if (rows.size() > before) (models += models.empty() ? "" : " ") += m.name;
  }
  if (rows.empty()) return false;
  const int32_t n = (int32_t)rows.size();
  in->sdata.assign((size_t)n * (n + 1) / 2, 0.0);
  in->sdataIndex.clear();
  for (int32_t a = 0; a < n; ++a) {
    in->sdataIndex.push_back(rows[(size_t)a].index);
    for (int32_t b = 0; b <= a; ++b)
      if (rows[(size_t)a].m == rows[(size_t)b].m)
        in->sdata[(size_t)packed_index(a, b)] =
            rows[(size_t)a].m->s[packed_index(std::max(rows[(size_t)a].eq, rows[(size_t)b].eq),
                                              std::min(rows[(size_t)a].eq, rows[(size_t)b].eq))];
  }
  in->sdataNames.clear();
  in->sdataDiag.clear();
  in->sdataBigRow = in->sdataBigCol = -1;
  qzLogPrintf(MsgSeverity::Note,
              "The random errors of %s are drawn with the S matrix stored with the model %s (no SDATA= is given).",
              eqs.c_str(), models.c_str());
  modsdat_solveprep(run);
  return true;
}

const double* modsdat_solvematrix(RunContext* run, int32_t* n, const double** sd) {
  InCells* in = run->ds ? run->ds->inCells : nullptr;
  const bool have = in && !in->sdataIndex.empty() && !in->sdataSd.empty();
  if (n) *n = have ? (int32_t)in->sdataIndex.size() : 0;
  if (sd) *sd = have ? in->sdataSd.data() : nullptr;
  return have ? in->sdata.data() : nullptr;
}

const int32_t* modsdat_solveindex(RunContext* run, int32_t* n) {
  InCells* in = run->ds ? run->ds->inCells : nullptr;
  const bool have = in && !in->sdataIndex.empty();
  if (n) *n = have ? (int32_t)in->sdataIndex.size() : 0;
  return have ? in->sdataIndex.data() : nullptr;
}

std::vector<double> modsdat_matrix(RunContext* run, int32_t n) {
  InCells* in = run->ds ? run->ds->inCells : nullptr;
  if (!in || in->sdataIndex.empty() || n <= 0) return {};
  // Equations the data set does not give keep the identity.
  std::vector<double> full((size_t)n * n, 0.0);
  for (int32_t i = 0; i < n; ++i) full[(size_t)i * n + i] = 1.0;
  const int32_t m = (int32_t)in->sdataIndex.size();
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j < m; ++j) {
      const int32_t a = in->sdataIndex[(size_t)i], b = in->sdataIndex[(size_t)j];
      if (a < n && b < n) full[(size_t)a * n + b] = in->sdata[(size_t)packed_index(i, j)];
    }
  return full;
}

// ------------------------------------------------------------------ ESTDATA= and PARMSDATA=

namespace {

// The ParmReadIn factoid: one cell per parameter read, with its value.
void parmReadIn(RunContext* run, const std::vector<SymbolRecord*>& parms, const std::vector<double>& values) {
  void* mgr = run->ps->outputManager;
  if (!mgr) return;
  HostString* title = qzStringFromMsg(kDomain, msg235::kParameterValuesRead);
  ObjAttr a[8] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "factoid", 7), ObjAttr::Obj(kOaNewObject, nullptr),
                  ObjAttr::Int(kOaParentLevel, -1), ObjAttr::Text(kOaPath, "kym.model.ParmReadIn", 20), ObjAttr::Str(kOaLabel, title),
                  ObjAttr::Text(kOaName, "ParmReadIn", 10), ObjAttr::Str(kOaHeading, title)};
  const int32_t rc = objsend(mgr, nullptr, kMsgCreate, 8, a);
  void* fact = a[2].value.p;
  if (rc < 0 || !fact) {
    qzMsgPutRc((uint32_t)rc);
    run->ps->stop = 1;
    return;
  }
  for (size_t k = 0; k < parms.size(); ++k)
    wyraddfact(fact, qzStringFromC(std::string(parms[k]->name, parms[k]->nameLen).c_str()), &values[k], "n");
  objsend(fact, nullptr, kMsgClose, 0, nullptr);
}

// A parameter's stored result: the estimate v of type `type` (8
// characters or null for blanks), no standard error.
bool storeResult(RunContext* run, SymbolRecord* s, double v, const char* type) {
  if (!s->info) s->info = qzSymInfoAlloc(run->program);
  if (!s->result) s->result = qzSymValueAlloc(run->program);
  if (!s->result) {
    run->ps->stop = 1;
    return false;
  }
  char t[9] = "        ";
  if (type) std::memcpy(t, type, 8);
  modparmin_putresult(s, v, kMissing, kMissing, 0, t);
  return true;
}

}  // namespace

int32_t modcov_cholrepair(double* m, int32_t n, double tol) {
  if (!m || n < 1) return 0;
  const size_t size = (size_t)n * (n + 1) / 2;
  const std::vector<double> copy(m, m + size);
  for (int32_t k = 0; k < n; ++k) {
    if (chol_row_packed(k, m, tol) >= -tol) continue;
    // Not positive semi-definite: repair once, then factor again.
    std::copy(copy.begin(), copy.end(), m);
    qzMsgPut(kDomain, msg235::kCovarianceMatrixNotPositiveSemi);
    int32_t rank = n;
    double change = 0;
    if (modcoveig_analyse(n, &rank, m, 3, &change) != 0) {
      std::copy(copy.begin(), copy.end(), m);
      return -1;
    }
    for (int32_t j = 0; j < n; ++j) chol_row_packed(j, m, tol);
    return 1;
  }
  return 0;
}

SymbolRecord* const* modparmin_estparms(RunContext* run, int32_t* n) {
  InCells* in = run->ds ? run->ds->inCells : nullptr;
  const bool have = in && in->estCovCount > 0 && (int32_t)in->estParms.size() == in->estCovCount;
  if (n) *n = have ? in->estCovCount : 0;
  return have ? in->estParms.data() : nullptr;
}

const double* modparmin_estcov(RunContext* run, int32_t* n) {
  InCells* in = run->ds ? run->ds->inCells : nullptr;
  if (!in || in->estCovCount <= 0) {
    if (n) *n = 0;
    return nullptr;
  }
  if (n) *n = in->estCovCount;
  return in->estCov.data();
}

// One read of ESTDATA=: the bound parameters and buffers, kept while the
// reader is open (per BY group it stays open for the whole task). Not
// movable: the host's binding list holds the buffers' addresses.
struct EstRead {
  InReader r;
  std::string dsName;
  char type[8] = {};      // the request
  char typeBuf[9] = "        ";
  char name[33] = {};
  bool hasName = false;
  bool filter = false;
  bool wantCov = false;
  std::vector<SymbolRecord*> found;
  std::vector<std::string> own;  // the parameters' own names, dots kept
  std::vector<double> row;
  ParmStartFn onStart = nullptr;  // told of every start value applied
  EstRead(RunContext* run, const char* t, bool cov) : r(run, kHoldEstData), dsName(r.name()), wantCov(cov) {
    if (t) std::memcpy(type, t, 8);
    filter = typeGiven(type);
    std::memset(name, ' ', 32);
  }
  EstRead(const EstRead&) = delete;
  EstRead& operator=(const EstRead&) = delete;
  int32_t count() const { return (int32_t)found.size(); }
};

namespace {

// Binds _NAME_, _TYPE_ (with TYPE=) and one column per parameter found,
// and names the parameters found when some are not. False when nothing
// can be read.
bool estBind(RunContext* run, EstRead& e) {
  ProcState* ps = run->ps;
  const SymbolList& parm = ps->modelLists[kModelParms];
  InReader& r = e.r;
  const char* dsName = e.dsName.c_str();
  if (!r.open(parm.count + 2)) return false;
  uint8_t vt = 0;
  if (const int32_t nv = r.find("_NAME_", &vt)) {
    if (vt != kVarCharacter) {
      qzMsgPut(kDomain, msg235::kVariableDataSetNotCharacter, {MsgArg::S("_NAME_"), MsgArg::S("ESTDATA"), MsgArg::S(dsName)});
      if (e.wantCov) {
        ps->stop = 1;
        return false;
      }
    } else {
      r.bindText(nv, e.name, 32);
      e.hasName = true;
    }
  } else if (e.wantCov) {
    qzMsgPut(kDomain, msg235::kEstdataRequiredVariableMissing, {MsgArg::S(dsName), MsgArg::S("_NAME_")});
    ps->stop = 1;
    return false;
  }
  if (e.filter) {
    if (!r.bindRequired("_TYPE_", "ESTDATA", 14, e.typeBuf, 8)) {
      ps->stop = 1;
      return false;
    }
  }
  e.row.assign((size_t)std::max(parm.count, 1), kMissing);
  for (int32_t i = 0; i < parm.count; ++i) {
    SymbolRecord* s = parm.items[i];
    if (r.bindColumn(varName(s).substr(0, 255), "ESTDATA", &e.row[e.found.size()], true) > 0) e.found.push_back(s);
  }
  if (!r.ready()) return false;
  const int32_t count = e.count();
  if (count == 0) {
    qzMsgPut(kDomain, msg235::kNoParameterModelNumericVariableEstdata, {MsgArg::S(dsName)});
    ps->stop = 1;
    r.close();
    return false;
  }
  for (SymbolRecord* s : e.found) e.own.emplace_back(s->name, s->nameLen);
  if (count < parm.count && (!ps->print.noPrint || printFlag(run))) {
    passnote_both(run, msg235::kOnlyParametersEstdataDataSet, {MsgArg::I(count), MsgArg::I(parm.count), MsgArg::S(dsName)});
    passnote_both(run, msg235::kParametersRead, {});
    std::string list;
    for (const std::string& n : e.own) (list += n) += ' ';
    qzLogPrintf(MsgSeverity::Note, "%s", list.c_str());
  }
  return true;
}

// Values applied to the parameters found: value, start value and stored
// result (of type `type`, or blank when null).
void estApply(RunContext* run, EstRead& e, const std::vector<double>& values, const char* type) {
  for (int32_t k = 0; k < e.count(); ++k) {
    SymbolRecord* s = e.found[(size_t)k];
    const double v = values[(size_t)k];
    if (s->value) *s->value = v;
    if (!storeResult(run, s, v, type)) break;
    if (!modparmin_savestart(run, s, v)) break;
    if (e.onStart) e.onStart(run, s, v);
  }
}

// The covariance rows' ends: a parameter the fit held (by a bound or a
// restriction) has a row of zeros, or, as older fits wrote it, of missing
// values: its variance is 0 and every replicate keeps its value. A
// parameter without a row is drawn with variance 1, which the data set
// does not say: a WARNING.
void estHeldAndMissingRows(RunContext* run, const EstRead& e, std::vector<double>& cov, const std::vector<char>& covFound,
                           const std::vector<char>& valueGiven, std::vector<char>& varGiven) {
  ProcState* ps = run->ps;
  const int32_t count = e.count();
  const char* dsName = e.dsName.c_str();
  std::string heldList;
  for (int32_t k = 0; k < count; ++k) {
    if (!covFound[(size_t)k] || valueGiven[(size_t)k]) continue;
    varGiven[(size_t)k] = 1;
    cov[(size_t)packed_index(k, k)] = 0.0;
    (heldList += e.own[(size_t)k]) += ' ';
  }
  if (!heldList.empty() && !ps->print.noPrint) {
    passnote_both(run, msg235::kEstdataParametersHeld, {MsgArg::S(dsName)});
    qzLogPrintf(MsgSeverity::Note, "%s", heldList.c_str());
  }
  // Parameters counted once however many rows name them, so one
  // without a row is always reported: it is drawn with variance 1,
  // which the data set does not say.
  const int32_t matched = (int32_t)std::count(covFound.begin(), covFound.end(), 1);
  if (matched < count) {
    qzMsgPut(kDomain, msg235::kEstdataParametersWithoutRowDrawnUnit,
             {MsgArg::S(dsName), MsgArg::I(count - matched), MsgArg::I(count)});
    passnote_both(run, msg235::kParametersWithoutCovarianceRow, {});
    std::string list;
    for (int32_t k = 0; k < count; ++k)
      if (!covFound[(size_t)k]) (list += e.own[(size_t)k]) += ' ';
    qzLogPrintf(MsgSeverity::Note, "%s", list.c_str());
  }
}

// The rows the reader delivers (all of them, or those of the current BY
// group): the estimates row applied to the parameters and, when wanted,
// the covariance rows read into an identity start and factored.
void estPass(RunContext* run, EstRead& e, InCells* in) {
  ProcState* ps = run->ps;
  const int32_t count = e.count();
  const char* dsName = e.dsName.c_str();
  in->estCov.clear();
  in->estCovCount = 0;
  // The estimates row: with TYPE= the first that matches (unless the
  // covariance rows are wanted too), else the last.
  std::vector<double> values;
  std::vector<double> cov;
  std::vector<char> covFound((size_t)count, 0);
  bool covStored = false;
  // Of each parameter's covariance rows: whether one gave a usable
  // variance; and the first value too large to use (row -1 when none).
  std::vector<char> varGiven((size_t)count, 0);
  // Of each parameter's covariance rows: whether one gave a value other
  // than 0 (a row of zeros or missing values is a parameter the fit held).
  std::vector<char> valueGiven((size_t)count, 0);
  double big = 0;
  int32_t bigRow = -1, bigCol = -1;
  if (e.wantCov) {
    cov.assign((size_t)count * (count + 1) / 2, 0.0);
    for (int32_t k = 0; k < count; ++k) cov[(size_t)packed_index(k, k)] = 1.0;
  }
  for (;;) {
    std::memset(e.name, ' ', 32);
    std::memset(e.typeBuf, ' ', 8);
    std::fill(e.row.begin(), e.row.end(), kMissing);
    if (!e.r.next()) break;
    if (e.filter) {
      // The row's own type, upper-cased, is compared over its length: a
      // blank type matches every request.
      const int32_t len = strtrimlen(e.typeBuf, 8);
      for (int32_t k = 0; k < len; ++k) e.typeBuf[k] = (char)std::toupper((unsigned char)e.typeBuf[k]);
      if (len > 0 && std::memcmp(e.typeBuf, e.type, (size_t)len) != 0) continue;
    }
    if (e.hasName && e.name[0] != ' ') {
      // A covariance row: the row of the parameter it names.
      if (!e.wantCov) continue;
      const int32_t k = matchName(e.own, e.name, 32);
      if (k < 0) continue;
      covFound[(size_t)k] = 1;
      for (int32_t j = 0; j < count; ++j) {
        const double v = e.row[(size_t)j];
        if (squarefinite(v)) {
          cov[(size_t)packed_index(k, j)] = v;
          covStored = true;
          if (j == k) varGiven[(size_t)k] = 1;
          if (v != 0) valueGiven[(size_t)k] = 1;
        } else if (!ismissing(v) && bigRow < 0) {
          big = v;
          bigRow = k;
          bigCol = j;
        }
      }
      continue;
    }
    values.assign(e.row.begin(), e.row.begin() + count);
    if (e.filter && !e.wantCov) break;
  }
  if (values.empty() && !covStored) {
    qzMsgPut(kDomain, msg235::kDataSetGivesNoEstimates, {MsgArg::S(dsName)});
    if (e.filter) passnote_both(run, msg235::kEstdataNoRowOfRequestedType, {MsgArg::S(std::string(e.type, 8).c_str())});
    ps->stop = 1;
    return;
  }
  // Covariance rows without an estimates row: the draws centre on the
  // parameters' values as they stand, which become their stored results
  // (the values a replicate starts from and returns to).
  const bool estimatesRow = !values.empty();
  if (!estimatesRow && e.wantCov)
    for (SymbolRecord* s : e.found) values.push_back(s->value ? *s->value : kMissing);
  if (!values.empty()) estApply(run, e, values, e.filter ? e.type : nullptr);
  if (estimatesRow && !ps->print.noPrint) {
    passnote_both(run, msg235::kParameterValuesReadDataSet, {MsgArg::I(count), MsgArg::S(dsName)});
    if (count <= 30 || printFlag(run)) parmReadIn(run, e.found, values);
  }
  if (e.wantCov) {
    if (!covStored) {
      passnote_both(run, msg235::kDataSetGivesNoCovariance, {MsgArg::S(dsName)});
    } else {
      estHeldAndMissingRows(run, e, cov, covFound, valueGiven, varGiven);
      if (!ps->print.noPrint && printFlag(run))
        printMatrix(run, "kym.model.CovB", "CovB", 188, cov.data(), count, e.own, dsName);
      // Parameters drawn from a matrix the data set does not really give
      // would be wrong without a word: a value too large to use, a row
      // without its variance and a negative variance stop the task.
      bool bad = false;
      if (bigRow >= 0) {
        qzMsgPut(kDomain, msg235::kEstdataValueTooLarge,
                 {MsgArg::D(big), MsgArg::S(e.own[(size_t)bigRow].c_str()), MsgArg::S(e.own[(size_t)bigCol].c_str()),
                  MsgArg::S(dsName)});
        bad = true;
      }
      for (int32_t k = 0; k < count; ++k) {
        const double v = cov[(size_t)packed_index(k, k)];
        if (covFound[(size_t)k] && !varGiven[(size_t)k]) {
          qzMsgPut(kDomain, msg235::kEstdataVarianceMissing, {MsgArg::S(dsName), MsgArg::S(e.own[(size_t)k].c_str())});
          bad = true;
        } else if (v < 0) {
          qzMsgPut(kDomain, msg235::kEstdataVarianceNegative,
                   {MsgArg::S(dsName), MsgArg::D(v), MsgArg::S(e.own[(size_t)k].c_str())});
          bad = true;
        }
      }
      if (bad) {
        ps->stop = 1;
        return;
      }
      // An indefinite matrix is repaired before its factor feeds the draws.
      const double tol = ps->print.singular > 0 ? ps->print.singular : 1e-12;
      if (modcov_cholrepair(cov.data(), count, tol) < 0) {
        ps->stop = 1;
      } else {
        in->estCov = std::move(cov);
        in->estCovCount = count;
        in->estParms = e.found;
      }
    }
  }
}

}  // namespace

void modparmin_readestdata(RunContext* run, const char* type, bool wantCov, ParmStartFn onStart) {
  if (!run->ds || !run->ds->holders[kHoldEstData].table) return;
  InCells* in = incells(run);
  if (!in) return;
  in->estCov.clear();
  in->estCovCount = 0;
  EstRead e(run, type, wantCov);
  e.onStart = onStart;
  if (!estBind(run, e)) return;
  estPass(run, e, in);
  e.r.close();
}

bool modparmin_readestgroups(RunContext* run, const char* type, bool wantCov, ParmStartFn onStart) {
  InCells* in = incells(run);
  if (!in) return false;
  in->estGroups.reset();
  if (!pairGroups(run, kHoldEstData, 727)) {
    modparmin_readestdata(run, type, wantCov, onStart);
    return false;
  }
  in->estCov.clear();
  in->estCovCount = 0;
  auto e = std::make_unique<EstRead>(run, type, wantCov);
  e->onStart = onStart;
  if (!estBind(run, *e)) return false;
  // Until a group is read every parameter found starts from 0.001 and,
  // when the covariance is wanted, has the identity's factor, so that the
  // task knows before its first group which parameters it draws.
  estApply(run, *e, std::vector<double>((size_t)e->count(), 0.001), nullptr);
  if (wantCov) {
    const int32_t n = e->count();
    in->estCov.assign((size_t)n * (n + 1) / 2, 0.0);
    for (int32_t k = 0; k < n; ++k) in->estCov[(size_t)packed_index(k, k)] = 1.0;
    in->estCovCount = n;
    in->estParms = e->found;
  }
  in->estGroups = std::move(e);
  return true;
}

void modparmin_readestby(RunContext* run) {
  if (!run->ds) return;
  InCells* in = run->ds->inCells;
  EstRead* e = in ? in->estGroups.get() : nullptr;
  if (!groupReady(run, kHoldEstData, e ? &e->r : nullptr, 17, 753)) return;
  estPass(run, *e, in);
}

void modparmin_readparmsdata(RunContext* run) {
  if (!run->ds || !run->ds->holders[kHoldParmsData].table) return;
  ProcState* ps = run->ps;
  const SymbolList& parm = ps->modelLists[kModelParms];
  InReader r(run, kHoldParmsData);
  const std::string dsName = r.name();
  if (!r.open(parm.count)) return;
  std::vector<SymbolRecord*> found;
  std::vector<double> row((size_t)std::max(parm.count, 1), kMissing);
  for (int32_t i = 0; i < parm.count; ++i) {
    SymbolRecord* s = parm.items[i];
    char buf[64];
    int32_t len = s->nameLen;
    std::string v;
    if (qzSymOutputBind(s->name, 0, &len, buf, run->program, s) == 0 && len > 0)
      v.assign(buf, (size_t)std::min<int32_t>(len, 32));
    else
      v = varName(s);
    if (symFlagB(s) & kSymBNameAltered) ++ps->fitWarnings;
    if (r.bindColumn(v, "PARMSDATA", &row[found.size()], true) > 0) found.push_back(s);
  }
  if (!r.ready()) return;
  const int32_t count = (int32_t)found.size();
  if (count == 0) {
    qzMsgPut(kDomain, msg235::kNoParameterModelNumericVariableParmsdata, {MsgArg::S(dsName.c_str())});
    ps->stop = 1;
    r.close();
    run->ds->holders[kHoldParmsData] = DataSetHolder{};
    return;
  }
  // Every row is applied in turn: the last one stays.
  while (r.next())
    for (int32_t k = 0; k < count; ++k) storeResult(run, found[(size_t)k], row[(size_t)k], nullptr);
  if (!ps->print.noPrint) {
    if (count < parm.count)
      passnote_both(run, msg235::kOnlyParametersParmsdataDataSet, {MsgArg::I(count), MsgArg::I(parm.count), MsgArg::S(dsName.c_str())});
    else
      passnote_both(run, msg235::kParameterValuesReadParmsdataData, {MsgArg::I(count), MsgArg::S(dsName.c_str())});
    if (count <= 30 || printFlag(run)) {
      std::vector<double> est;
      for (SymbolRecord* s : found) est.push_back(s->result ? s->result->value[0] : kMissing);
      parmReadIn(run, found, est);
    }
  }
  r.close();
  run->ds->holders[kHoldParmsData] = DataSetHolder{};
}

const double* modvdat_matrix(RunContext* run, int32_t* n) {
  InCells* in = run->ds ? run->ds->inCells : nullptr;
  if (!in || in->vdataCount <= 0) {
    if (n) *n = 0;
    return nullptr;
  }
  if (n) *n = in->vdataCount;
  return in->vdata.data();
}

void modindata_reopen(RunContext* run) {
  if (!run->ds) return;
  for (int h : {kHoldEstData, kHoldSData, kHoldVData}) {
    DataSetHolder& d = run->ds->holders[h];
    if (d.table || d.state != kHolderSupplied || !d.name[0]) continue;
    const std::string full = d.name;
    const size_t dot = full.find('.');
    const std::string lib = dot == std::string::npos ? std::string() : full.substr(0, dot);
    const std::string mem = dot == std::string::npos ? full : full.substr(dot + 1);
    HostMemberRequest req;
    modmember_request(&req, lib, mem);
    HostTable* t = nullptr;
    if (qzTableOpenRead(&t, &req) != 0 || !t) {
      run->ps->stop = 1;
      return;
    }
    d.table = t;
    d.state = kHolderOpen;
    modtask_inputopened(run, t);
  }
}

void modindata_end(RunContext* run) {
  if (!run->ds || !run->ds->inCells) return;
  if (run->ds->inCells->sdataGroups) run->ds->inCells->sdataGroups->r.close();
  if (run->ds->inCells->estGroups) run->ds->inCells->estGroups->r.close();
  delete run->ds->inCells;
  run->ds->inCells = nullptr;
}
