// Covariance data sets of Monte Carlo error data: the table of covariances
// that overrides computed elements, and the MONTE rows that receive the
// covariance matrix of the error terms (see errdata.h).
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/msg.h"
#include "host/tables.h"
#include "host/textcase.h"
#include "msg_codes.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/montecarlo/errdata.h"

namespace {

constexpr int kDomain = 235;
constexpr int32_t kNameLen = 32;
constexpr int32_t kTypeLen = 8;

std::string text(const CountedName* n) {
  if (!n || n->length < 1 || !n->text) return {};
  return std::string(n->text, (size_t)n->length);
}
std::string trimmed(const char* buf, size_t n) {
  size_t k = n;
  while (k > 0 && (buf[k - 1] == ' ' || buf[k - 1] == '\0')) --k;
  size_t b = 0;
  while (b < k && buf[b] == ' ') ++b;
  return std::string(buf + b, k - b);
}

void unreadable(const std::string& ds, const char* why) {
  qzMsgPut(kDomain, msg235::kErrorDataCovTableUnread, {MsgArg::S(ds.c_str()), MsgArg::S(why)}, MsgSeverity::Warning);
}

struct Closer {
  HostTable* t = nullptr;
  int flag = 0;
  ~Closer() {
    if (t) qzTableClose(t, flag);
  }
};

// The columns of a covariance table that the read uses: _NAME_, a
// character _TYPE_ (it marks the rows of skew values; a numeric one marks
// none) and the numeric columns named for a term.
struct CovColumns {
  int32_t nameVar = 0, typeVar = 0;
  std::vector<std::pair<int32_t, int32_t>> cols;  // (variable number, term position)
};

// Finds the columns of t; false, said, when _NAME_ is not character or
// missing.
bool covColumns(HostTable* t, const std::map<std::string, int32_t>& pos, const std::string& dsName, CovColumns* c) {
  int32_t count = 0;
  qzTableNameGet(t, &count);
  for (int32_t k = 1; k <= count; ++k) {
    HostVarDesc d{};
    if (qzTableVarDesc(t, k, &d) != 0) continue;
    const std::string nm = asciiUpper(std::string(d.name, d.nameLen));
    if (nm == "_NAME_") {
      if (d.type != kVarCharacter) {
        unreadable(dsName, "its _NAME_ variable is not character");
        return false;
      }
      c->nameVar = k;
      continue;
    }
    if (nm == "_TYPE_") {
      if (d.type == kVarCharacter) c->typeVar = k;
      continue;
    }
    if (d.type != kVarNumeric) continue;
    if (const auto it = pos.find(nm); it != pos.end()) c->cols.emplace_back(k, it->second);
  }
  if (!c->nameVar) {
    unreadable(dsName, "it has no _NAME_ variable");
    return false;
  }
  return true;
}

// What the rows of the table hold: each term's row (the later row of a
// term replaces an earlier one), the read order of each term's row, the
// skew values and the count of the rows of skew values.
struct CovRows {
  std::vector<std::vector<double>> row;
  std::vector<int64_t> order;
  std::vector<double> skewRead;
  int32_t asymRows = 0;
};

// Binds the columns and reads every row of t into *out; false, said, when
// the columns cannot be bound or a row cannot be read. Skew values start
// from skew (when given), so that a table that fails half way changes
// nothing.
bool covRows(HostTable* t, const CovColumns& c, const std::map<std::string, int32_t>& pos, int32_t n,
             const double* skew, const std::string& dsName, CovRows* out) {
  const auto& cols = c.cols;
  HostBindList* list = nullptr;
  if (qzTableBindListOpen(t, (int32_t)cols.size() + 2, &list) != 0 || !list) {
    unreadable(dsName, "its variables cannot be bound");
    return false;
  }
  char name[kNameLen + 1] = {};
  char type[kTypeLen + 1] = {};
  std::vector<double> cell(cols.size(), kMissing);
  bool bound = qzTableVarBind(list, c.nameVar, 0, name, kNameLen, kBindText, 0, 0) == 0;
  if (bound && c.typeVar) bound = qzTableVarBind(list, c.typeVar, 0, type, kTypeLen, kBindText, 0, 0) == 0;
  for (size_t k = 0; bound && k < cols.size(); ++k)
    bound = qzTableVarBind(list, cols[k].first, 0, &cell[k], 8, kBindNative, 0, 0) == 0;
  qzTableBindDone(t);
  qzTableBindListEnd(list);
  if (!bound) {
    unreadable(dsName, "its variables cannot be bound");
    return false;
  }
  out->row.assign((size_t)n, {});
  out->order.assign((size_t)n, -1);
  out->skewRead = skew ? std::vector<double>(skew, skew + n) : std::vector<double>();
  HostCursor cur{};
  cur.table = t;
  cur.request = 11;
  for (int64_t r = 0;; ++r) {
    std::memset(name, ' ', kNameLen);
    std::memset(type, ' ', kTypeLen);
    std::fill(cell.begin(), cell.end(), kMissing);
    const int st = qzCursorNext(&cur);
    if (st != 0) {
      if (st != kStatusEndOfData) {
        qzIoRcCheck(&cur, st, 1);
        unreadable(dsName, "a row cannot be read");
        qzTableReaderEnd(list);
        return false;
      }
      break;
    }
    qzTableRowUnpack(list, 0);
    if (asciiUpper(trimmed(type, kTypeLen)) == "ASYM" && type[0] != ' ') {
      ++out->asymRows;
      for (size_t k = 0; skew && k < cols.size(); ++k)
        if (!errdata_missing(cell[k])) out->skewRead[(size_t)cols[k].second] = cell[k];
      continue;
    }
    const std::string rn = trimmed(name, kNameLen);
    const auto it = pos.find(asciiUpper(rn));
    if (it == pos.end()) {
      qzMsgPut(kDomain, msg235::kErrorDataCovTableRowUnknown, {MsgArg::S(rn.c_str()), MsgArg::S(dsName.c_str())},
               MsgSeverity::Warning);
      continue;
    }
    std::vector<double>& v = out->row[(size_t)it->second];
    v.assign((size_t)n, kMissing);
    for (size_t k = 0; k < cols.size(); ++k) v[(size_t)cols[k].second] = cell[k];
    out->order[(size_t)it->second] = r;
  }
  qzTableReaderEnd(list);
  return true;
}

// The elements of A both of whose terms have a row: the value of the later
// row when present, else the earlier one's; missing in both changes
// nothing, and a negative variance is said and left out. Returns the count
// of elements set.
int32_t covMerge(const CovRows& rows, const CountedName* terms, int32_t n, const std::string& dsName, double* A) {
  const auto& row = rows.row;
  const auto& order = rows.order;
  int32_t changed = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (order[(size_t)i] < 0) continue;
    for (int32_t j = 0; j <= i; ++j) {
      if (order[(size_t)j] < 0) continue;
      const bool iLater = order[(size_t)i] >= order[(size_t)j];
      const double first = iLater ? row[(size_t)i][(size_t)j] : row[(size_t)j][(size_t)i];
      const double second = iLater ? row[(size_t)j][(size_t)i] : row[(size_t)i][(size_t)j];
      const double v = !errdata_missing(first) ? first : second;
      if (errdata_missing(v)) continue;
      if (i == j && v < 0) {
        qzMsgPut(kDomain, msg235::kErrorDataCovTableNegativeVariance,
                 {MsgArg::S(text(&terms[i]).c_str()), MsgArg::S(dsName.c_str()), MsgArg::D(v)},
                 MsgSeverity::Warning);
        continue;
      }
      A[packed_index(i, j)] = v;
      ++changed;
    }
  }
  return changed;
}

}  // namespace

int32_t modmc_readcovtable(const CountedName* ds, const CountedName* terms, int32_t n, double* A, int32_t* used,
                           double* skew, int32_t* skewRows) {
  if (used) *used = 0;
  if (skewRows) *skewRows = 0;
  const std::string dsName = text(ds);
  if (dsName.empty() || n < 1 || !terms || !A) return 0;
  DataSetHolder h{};
  if (modmc_dsopen(ds, &h, 1) != 0) {
    unreadable(dsName, "it cannot be opened");
    return 1;
  }
  Closer close{static_cast<HostTable*>(h.table), 0};
  // Term positions by upper-case name.
  std::map<std::string, int32_t> pos;
  for (int32_t i = 0; i < n; ++i) pos.emplace(asciiUpper(text(&terms[i])), i);
  CovColumns columns;
  if (!covColumns(close.t, pos, dsName, &columns)) return 1;
  CovRows rows;
  if (!covRows(close.t, columns, pos, n, skew, dsName, &rows)) return 1;
  if (skew) std::copy(rows.skewRead.begin(), rows.skewRead.end(), skew);
  if (skewRows) *skewRows = rows.asymRows;
  const int32_t changed = covMerge(rows, terms, n, dsName, A);
  if (used) *used = changed;
  return 0;
}

int32_t modmc_writecov(const CountedName* ds, const CountedName* terms, int32_t n, const double* A) {
  const std::string dsName = text(ds);
  if (dsName.empty() || n < 0 || (n > 0 && (!terms || !A))) return 1;
  DataSetHolder h{};
  if (modmc_dsopen(ds, &h, 0) != 0) return 1;
  Closer close{static_cast<HostTable*>(h.table), 2};
  HostWriter* w = nullptr;
  if (qzTableWriterOpen(close.t, n + 3, 32, &w) != 0 || !w) return 1;
  char name[kNameLen] = {}, type[8] = {};
  double nused = kMissing;
  std::vector<double> cell((size_t)n, kMissing);
  auto define = [&](const std::string& nm, uint8_t vtype, int32_t len, void* c) {
    HostVarDesc d;
    qzTableVarDescInit(&d);
    d.name = nm.c_str();
    d.nameLen = (uint16_t)nm.size();
    d.type = vtype;
    d.length = len;
    return qzTableVarDefine(w, &d, 0, c) == 0;
  };
  bool ok = define("_NAME_", kVarCharacter, kNameLen, name) && define("_TYPE_", kVarCharacter, 8, type) &&
            define("_NUSED_", kVarNumeric, 8, &nused);
  std::vector<std::string> names;
  for (int32_t j = 0; j < n; ++j) names.push_back(text(&terms[j]));
  for (int32_t j = 0; ok && j < n; ++j) ok = define(names[(size_t)j], kVarNumeric, 8, &cell[(size_t)j]);
  if (!ok) return 1;
  qzTableVarsDone(w);
  std::memset(type, ' ', sizeof type);
  std::memcpy(type, "MONTE", 5);
  for (int32_t i = 0; i < n; ++i) {
    std::memset(name, ' ', sizeof name);
    std::memcpy(name, names[(size_t)i].data(), std::min<size_t>(names[(size_t)i].size(), sizeof name));
    for (int32_t j = 0; j < n; ++j) cell[(size_t)j] = A[packed_index(std::max(i, j), std::min(i, j))];
    if (const int rc = qzTableRowWrite(w, 0); rc != 0) {
      qzIoRcCheck(nullptr, rc, 4);
      return 1;
    }
  }
  qzTableWriterEnd(w);
  close.t = nullptr;
  return qzTableClose(static_cast<HostTable*>(h.table), 0) == 0 ? 0 : 1;
}
