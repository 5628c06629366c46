// Data-set services of Monte Carlo error data: reading named variables,
// merges by ID, the covariance reader, rank correlations, normal scores and
// the principal components of a data set (see errdata.h).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/msg.h"
#include "host/tables.h"
#include "msg_codes.h"
#include "tarvelix/frame/member.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/montecarlo/errdata.h"
#include "tarvelix/montecarlo/errdist.h"
#include "tarvelix/prob/normal.h"

namespace {

// Reads numeric columns of host data sets into memory, one vector per variable, and derives merged
// sets, covariances, component scores, normal scores and component loadings from them. Reading
// goes through readColumns, which opens the table, lets readTable fill a Columns value and closes
// the table on return. Results go either to storage of the caller, with symmetric matrices as
// packed lower triangles, or to a new member through writeTable. A status of 0 means success and 1
// failure, and some failures put out no message. The one variable shared between calls is the
// serial counter behind errdata_tempname.
constexpr int kDomain = 235;

// The length decides where the name ends, not a terminating zero. A null pointer, a length below 1
// and a null text all become the empty string, which callers use as "not given".
std::string text(const CountedName* n) {
  if (!n || n->length < 1 || !n->text) return {};
  return std::string(n->text, (size_t)n->length);
}

// The values of some numeric variables of a data set, column by column,
// with its ID variable; rows in data-set order.
struct Columns {
  std::string dataSet;
  // Runs parallel to each v[j]: id[r] and v[j][r] belong to the same row, so code that drops a row
  // must drop it from both.
  std::vector<double> id;
  std::vector<std::string> names;
  std::vector<std::vector<double>> v;
  // Set by readTable and not adjusted when keyCheck drops rows, so it can differ from id.size().
  int64_t nobs = 0;  // rows the host reports
};

// An open table, closed when it goes.
struct OpenTable {
  HostTable* t = nullptr;
  // Closes on each way out of the scope, early error returns included. A holder whose open failed
  // must have t null, or the destructor would close a table that was never opened.
  ~OpenTable() {
    if (t) qzTableClose(t, 0);
  }
};

// Opens an existing data set for reading; out->t is set only on success, so a failed open leaves
// the holder with nothing to close.
int32_t openTable(const std::string& name, OpenTable* out) {
  if (name.empty()) return 1;
  const CountedName n{(int64_t)name.size(), (int64_t)name.size(), name.c_str()};
  DataSetHolder h{};
  if (modmc_dsopen(&n, &h, 1) != 0) return 1;
  out->t = static_cast<HostTable*>(h.table);
  return 0;
}

void reportMissingVar(const std::string& var, const std::string& ds) {
  qzMsgPut(kDomain, msg235::kErrorDataVariableNotInDataSet, {MsgArg::S(var.c_str()), MsgArg::S(ds.c_str())},
           MsgSeverity::Error);
}

// The number of numeric variable `name` (looked up as given, then
// normalised); 0 after a message when there is none.
int32_t numericVar(HostTable* t, const std::string& name, const std::string& ds) {
  int32_t number = 0;
  if (qzTableVarFind(t, name.data(), (int32_t)name.size(), &number, 0) != 0 || number < 1) {
    // The second lookup works on a copy, so the message below still shows the name as the caller
    // wrote it.
    std::string copy = name;
    const int32_t len = qzNameNormalize(0, copy.data(), (int32_t)copy.size());
    number = 0;
    if (len < 1 || qzTableVarFind(t, copy.data(), len, &number, 0) != 0) number = 0;
  }
  // A variable that exists but is not numeric ends in the same message and the same 0 as one that
  // is absent.
  HostVarDesc d{};
  if (number < 1 || qzTableVarDesc(t, number, &d) != 0 || d.type != kVarNumeric) {
    reportMissingVar(name, ds);
    return 0;
  }
  return number;
}

// Reads the ID variable and the named variables of an open table. An empty
// `names` takes every numeric variable but the ID and _WEIGHT_. 0, or 1
// after a message.
int32_t readTable(HostTable* t, const std::string& ds, const std::string& idName, std::vector<std::string> names,
                  bool allNumeric, Columns* out) {
  out->dataSet = ds;
  const int32_t idNum = numericVar(t, idName, ds);
  if (idNum < 1) return 1;
  std::vector<int32_t> nums;
  // The flag makes the choice. In this mode names found in the table are appended to `names`, so
  // the caller passes an empty list to keep names and nums in step.
  if (allNumeric) {
    int32_t count = 0;
    qzTableNameGet(t, &count);
    for (int32_t k = 1; k <= count; ++k) {
      HostVarDesc d{};
      // The ID stays out of the value columns because writeTable puts it in front as a column of
      // its own; taking it here too would repeat it.
      if (k == idNum || qzTableVarDesc(t, k, &d) != 0 || d.type != kVarNumeric) continue;
      const std::string nm(d.name, d.nameLen);
      if (nm == "_WEIGHT_") continue;
      names.push_back(nm);
      nums.push_back(k);
    }
  } else {
    // One absent or non-numeric name fails the whole read, so on success v has exactly one column
    // for each name asked for, in the order asked.
    for (const std::string& nm : names) {
      const int32_t k = numericVar(t, nm, ds);
      if (k < 1) return 1;
      nums.push_back(k);
    }
  }
  out->names = names;
  out->v.assign(nums.size(), {});
  // modmc_readcov and modmc_pca take this count as the starting exponent of their decay weights.
  qzTableAttr(t, kAttrObs, &out->nobs);
  qzTableBindDone(t);
  HostCursor c{};
  c.table = t;
  c.request = 11;
  for (;;) {
    int32_t st = qzCursorNext(&c);
    if (st != 0) {
      // A nonzero status ends the loop either way. End of data, or a status the check turns into
      // 0, keeps the rows read so far; anything else fails the read.
      st = qzIoRcCheck(&c, st, 1);
      if (st != 0 && st != kStatusEndOfData) return 1;
      break;
    }
    // Starting from kMissing means a cell that the fetch does not fill counts as missing instead
    // of repeating the value of the row before.
    double idv = kMissing;
    qzTableValueGet(t, idNum, &idv);
    out->id.push_back(idv);
    for (size_t j = 0; j < nums.size(); ++j) {
      double x = kMissing;
      qzTableValueGet(t, nums[j], &x);
      out->v[j].push_back(x);
    }
  }
  return 0;
}

// The local OpenTable closes the table when this returns, so the Columns value does not depend on
// an open table.
int32_t readColumns(const CountedName* ds, const CountedName* id, const std::vector<std::string>& names,
                    bool allNumeric, Columns* out) {
  const std::string name = text(ds);
  OpenTable t;
  if (openTable(name, &t) != 0) return 1;
  return readTable(t.t, name, text(id), names, allNumeric, out);
}

std::vector<std::string> nameList(const CountedName* vars, int32_t n) {
  std::vector<std::string> v;
  for (int32_t j = 0; j < n; ++j) v.push_back(text(&vars[j]));
  return v;
}

// Writes columns (ID first) to a new member. 0, or 1 (the member is then
// left as it was).
int32_t writeTable(const std::string& name, const std::string& idName, const std::vector<double>& id,
                   const std::vector<std::string>& names, const std::vector<std::vector<double>>& cols) {
  const CountedName n{(int64_t)name.size(), (int64_t)name.size(), name.c_str()};
  DataSetHolder h{};
  if (modmc_dsopen(&n, &h, 0) != 0) return 1;
  HostTable* t = static_cast<HostTable*>(h.table);
  HostWriter* w = nullptr;
  const int32_t nv = (int32_t)names.size() + 1;
  // From here on each error path closes with 2 and only the completed write closes with 0; that is
  // why this function does not use OpenTable, whose destructor closes with 0.
  if (qzTableWriterOpen(t, nv, 32, &w) != 0 || !w) {
    qzTableClose(t, 2);
    return 1;
  }
  // Each variable is defined with the address of its slot here, and a row is written by filling
  // the slots. The vector must therefore keep its size and place until the writer ends.
  std::vector<double> cell((size_t)nv, kMissing);
  for (int32_t k = 0; k < nv; ++k) {
    const std::string& nm = k == 0 ? idName : names[(size_t)k - 1];
    HostVarDesc d;
    qzTableVarDescInit(&d);
    d.name = nm.c_str();
    d.nameLen = (uint16_t)nm.size();
    d.type = kVarNumeric;
    d.length = 8;
    if (qzTableVarDefine(w, &d, 0, &cell[(size_t)k]) != 0) {
      qzTableClose(t, 2);
      return 1;
    }
  }
  qzTableVarsDone(w);
  for (size_t r = 0; r < id.size(); ++r) {
    cell[0] = id[r];
    // The column count comes from names and the row count from id, so cols needs at least
    // names.size() columns of id.size() values each.
    for (size_t k = 0; k < names.size(); ++k) cell[k + 1] = cols[k][r];
    if (const int rc = qzTableRowWrite(w, 0); rc != 0) {
      qzIoRcCheck(nullptr, rc, 4);
      qzTableClose(t, 2);
      return 1;
    }
  }
  qzTableWriterEnd(w);
  // The final close can fail too, and its status decides whether the member counts as written.
  return qzTableClose(t, 0) == 0 ? 0 : 1;
}

// Drops the rows with a missing ID and checks that the IDs ascend
// strictly. 0, or 1 after a message naming the data set and the value.
int32_t keyCheck(Columns* c, const std::string& idName) {
  // The kept rows are collected aside and moved in at the end, so after a failure c still holds
  // what was read. Names and data-set name stay in c throughout.
  Columns k;
  k.v.assign(c->v.size(), {});
  for (size_t r = 0; r < c->id.size(); ++r) {
    const double idv = c->id[r];
    if (!std::isfinite(idv)) continue;
    // Written as a negated "greater", the test refuses equal IDs as well: 1, 2, 2 stops at the
    // second 2. The comparison is with the last ID kept, so a dropped row between two others does
    // not matter.
    if (!k.id.empty() && !(idv > k.id.back())) {
      qzMsgPut(kDomain, msg235::kErrorDataIdNotAscending,
               {MsgArg::S(idName.c_str()), MsgArg::S(c->dataSet.c_str()), MsgArg::D(idv)}, MsgSeverity::Error);
      return 1;
    }
    k.id.push_back(idv);
    for (size_t j = 0; j < c->v.size(); ++j) k.v[j].push_back(c->v[j][r]);
  }
  c->id = std::move(k.id);
  c->v = std::move(k.v);
  return 0;
}

// The full outer merge of checked inputs into one set of columns.
int32_t mergeColumns(std::vector<Columns>& in, std::vector<double>* id, std::vector<std::string>* names,
                     std::vector<std::vector<double>>* cols) {
  // Maps the upper-cased variable name to the input that brought it. Names that differ only in
  // case collide: "Err" in the first set and "ERR" in the second end the merge with a message.
  std::map<std::string, size_t> owner;
  for (size_t s = 0; s < in.size(); ++s)
    for (const std::string& nm : in[s].names) {
      std::string up = nm;
      for (char& ch : up) ch = (char)std::toupper((unsigned char)ch);
      auto [it, fresh] = owner.emplace(up, s);
      if (!fresh) {
        qzMsgPut(kDomain, msg235::kErrorDataVariableInTwoDataSets,
                 {MsgArg::S(nm.c_str()), MsgArg::S(in[it->second].dataSet.c_str()),
                  MsgArg::S(in[s].dataSet.c_str())},
                 MsgSeverity::Error);
        return 1;
      }
    }
  // The output IDs are the sorted union of all inputs. IDs 1, 3 and 2, 3 give 1, 2, 3, so the
  // first input has a gap at 2 and the second at 1.
  for (const Columns& c : in) id->insert(id->end(), c.id.begin(), c.id.end());
  std::sort(id->begin(), id->end());
  id->erase(std::unique(id->begin(), id->end()), id->end());
  for (const Columns& c : in) {
    size_t r = 0;
    for (size_t j = 0; j < c.names.size(); ++j) {
      names->push_back(c.names[j]);
      // Columns start out entirely missing, so an ID that this input lacks needs no further step.
      cols->emplace_back(id->size(), kMissing);
    }
    const size_t base = cols->size() - c.names.size();
    // One forward pass is enough because both ID lists ascend strictly, which keyCheck has
    // ensured. With an unsorted input r would stay on an ID already passed and the remaining rows
    // would be left missing.
    for (size_t o = 0; o < id->size() && r < c.id.size(); ++o) {
      if ((*id)[o] != c.id[r]) continue;
      for (size_t j = 0; j < c.names.size(); ++j) (*cols)[base + j][o] = c.v[j][r];
      ++r;
    }
  }
  return 0;
}

int32_t mergeSets(const std::vector<std::string>& sets, const std::vector<std::string>& ids, const std::string& out,
                  const std::string& outId) {
  std::vector<Columns> in(sets.size());
  for (size_t s = 0; s < sets.size(); ++s) {
    // An input without an ID name of its own uses the ID name of the output.
    const std::string idn = ids[s].empty() ? outId : ids[s];
    const CountedName dn{(int64_t)sets[s].size(), (int64_t)sets[s].size(), sets[s].c_str()};
    const CountedName in_{(int64_t)idn.size(), (int64_t)idn.size(), idn.c_str()};
    // Each input is held in memory and its table closed before writeTable opens the output.
    if (readColumns(&dn, &in_, {}, true, &in[s]) != 0 || keyCheck(&in[s], idn) != 0) return 1;
  }
  std::vector<double> id;
  std::vector<std::string> names;
  std::vector<std::vector<double>> cols;
  if (mergeColumns(in, &id, &names, &cols) != 0) return 1;
  return writeTable(out, outId, id, names, cols);
}

// Atomic, so that concurrent calls draw different numbers.
std::atomic<uint64_t> g_tempSerial{0};

}  // namespace

// ---------------------------------------------------------------- merges
int32_t setbufr(const CountedName* x, const CountedName* xid, const CountedName* y, const CountedName* yid,
                const CountedName* z, const CountedName* zid) {
  const std::string xs = text(x), ys = text(y), zs = text(z), zi = text(zid);
  if (xs.empty() || ys.empty() || zs.empty() || zi.empty()) return 1;
  if (mergeSets({xs, ys}, {text(xid), text(yid)}, zs, zi) != 0) {
    qzMsgPut(kDomain, msg235::kErrorDataMergeFailed, {MsgArg::S(xs.c_str()), MsgArg::S(ys.c_str())},
             MsgSeverity::Error);
    return 1;
  }
  return 0;
}

// The same merge for two or more sets. Variables appear in the output in the order of the inputs,
// and names and ids must both have count entries.
int32_t modmc_merge(const CountedName* const* names, const CountedName* const* ids, int32_t count,
                    const CountedName* out, const CountedName* outId) {
  if (count < 2 || !names || !ids) {
    qzMsgPut(kDomain, msg235::kErrorDataTooFewToMerge, {MsgArg::I(count)}, MsgSeverity::Error);
    return 1;
  }
  std::vector<std::string> sets, idv;
  for (int32_t s = 0; s < count; ++s) {
    sets.push_back(text(names[s]));
    idv.push_back(text(ids[s]));
    if (sets.back().empty()) return 1;
  }
  const std::string os = text(out), oi = text(outId);
  if (os.empty() || oi.empty()) return 1;
  if (mergeSets(sets, idv, os, oi) != 0) {
    // Only the first two sets are named, however many were merged; both exist because count is at
    // least 2 here.
    qzMsgPut(kDomain, msg235::kErrorDataMergeFailed, {MsgArg::S(sets[0].c_str()), MsgArg::S(sets[1].c_str())},
             MsgSeverity::Error);
    return 1;
  }
  return 0;
}

// Returns quietly when the name is empty or cannot be turned into a member request, and reports no
// status for the removal.
void modmc_dsdelete(const CountedName* name) {
  const std::string full = text(name);
  HostMemberRequest req{};
  if (full.empty() || !modmc_memberrequest(full, &req)) return;
  qzMemberRequestInit(qzLibraries(), &req, 0, 0.0, kMemberRequestRemove);
}

std::string errdata_tempname(const char* stem) {
  for (;;) {
    char buf[64];
    // The stem is cut to 12 characters. With the stem NSCORE and serial 7 the member is called
    // NSCORE7 in the temporary library.
    std::snprintf(buf, sizeof buf, "%s.%.12s%llu", kTempLibrary, stem,
                  (unsigned long long)g_tempSerial.fetch_add(1));
    // A member of that name left by anyone else in the session is skipped.
    OpenTable probe;
    HostMemberRequest req;
    modmember_request(&req, kTempLibrary, std::strchr(buf, '.') + 1);
    // A successful open means the name is taken: the loop goes round with the next serial, and the
    // probe closes that table as it leaves scope. After a failed open the handle is cleared so
    // that nothing is closed.
    if (qzTableOpenRead(&probe.t, &req) != 0) {
      probe.t = nullptr;
      return buf;
    }
  }
}

// ---------------------------------------------------------------- covariance reader
int32_t modmc_readcov(const CountedName* ds, const CountedName* id, const CountedName* vars, int32_t n, double* A,
                      const double* df, double decay) {
  // With n of 0, null vars and A are accepted.
  if (n < 0 || (n > 0 && (!vars || !A))) return 1;
  Columns c;
  if (readColumns(ds, id, nameList(vars, n), false, &c) != 0) return 1;
  // A decay of 1 or more is treated as 0, which gives every row the weight 1.
  if (decay >= 1) decay = 0;
  std::vector<double> count((size_t)n * (n + 1) / 2, 0.0), x((size_t)n);
  std::vector<uint8_t> flag((size_t)n);
  int64_t r = 0;
  const double N = (double)c.nobs;
  for (size_t row = 0; row < c.id.size(); ++row) {
    int32_t present = 0;
    for (int32_t j = 0; j < n; ++j) {
      const double v = c.v[(size_t)j][row];
      flag[(size_t)j] = errdata_missing(v);
      x[(size_t)j] = flag[(size_t)j] ? 0.0 : v;
      present += !flag[(size_t)j];
    }
    // A row with no value present is passed over before r moves, so it uses up no step of the
    // decay.
    if (present == 0) continue;
    // r falls by one per row used, so the exponent starts at N and later rows weigh more. With
    // decay 0.9 and N = 3 the weights are 0.0729, 0.081 and 0.09.
    const double w = decay <= 0 ? 1.0 : (1 - decay) * std::pow(decay, N + (double)r);
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j <= i; ++j)
        if (!flag[(size_t)i] && !flag[(size_t)j]) {
          count[(size_t)packed_index(i, j)] += w;
          // Products are of the raw values; no mean is taken off. They are added to what A holds
          // on entry, whereas count starts at zero, so earlier contents of A would be divided
          // along with the new sums.
          A[packed_index(i, j)] += w * x[(size_t)i] * x[(size_t)j];
        }
    --r;
  }
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      // Unweighted, the divisor loses the average of the two variables' df, or 1 without df: five
      // common rows and no df divide by 4. With decay the sum of the weights is the divisor,
      // unreduced.
      double d = df ? 0.5 * (df[i] + df[j]) : 1.0;
      if (decay > 0) d = 0;
      const double cnt = count[(size_t)packed_index(i, j)] - d;
      double& a = A[packed_index(i, j)];
      // Each pair has its own divisor, since it uses the rows where both values are present. A
      // pair with no usable divisor, such as a single common row less 1, gets 0 instead of a
      // division by zero or by a negative number.
      a = cnt > 1.053671212772351e-08 ? a / cnt : 0.0;
    }
  return 0;
}

// Missing values are left out, so positions in the result do not correspond to rows or IDs. On
// failure *values is untouched.
int32_t modmc_readcolumn(const CountedName* ds, const CountedName* id, const CountedName* var,
                         std::vector<double>* values) {
  Columns c;
  if (readColumns(ds, id, {text(var)}, false, &c) != 0) return 1;
  values->clear();
  for (double v : c.v[0])
    if (!errdata_missing(v)) values->push_back(v);
  return 0;
}

int32_t modmc_writescores(const CountedName* ds, const CountedName* id, const CountedName* members, int32_t m,
                          const double* Z, int32_t c, const std::vector<std::string>& names, std::string* out) {
  Columns in;
  if (readColumns(ds, id, nameList(members, m), false, &in) != 0) return 1;
  std::vector<double> ids;
  std::vector<std::vector<double>> cols((size_t)c);
  for (size_t r = 0; r < in.id.size(); ++r) {
    bool any = false;
    for (int32_t j = 0; j < m; ++j) any |= errdata_missing(in.v[(size_t)j][r]);
    // A score needs every member, so a row lacking one is left out along with its ID, and the
    // output can have fewer rows than the input.
    if (any) continue;
    ids.push_back(in.id[r]);
    for (int32_t t = 0; t < c; ++t) {
      double sc = 0;
      // Z holds m weights per component, one component after another. With weights 0.6 and 0.8 and
      // a row of 1 and 2 the score is 0.6 + 1.6 = 2.2.
      for (int32_t j = 0; j < m; ++j) sc += Z[(size_t)t * m + j] * in.v[(size_t)j][r];
      cols[(size_t)t].push_back(sc);
    }
  }
  *out = errdata_tempname("PRCM");
  // *out already holds the name when the write fails, so callers must go by the status. names
  // needs c entries, since writeTable takes its column count from there.
  return writeTable(*out, text(id), ids, names, cols);
}

// ---------------------------------------------------------------- rank correlations
int32_t modmc_rankcorr(const CountedName* ds, const CountedName* id, const CountedName* vars, int32_t n, double* A,
                       char method) {
  if (n < 0 || (n > 0 && (!vars || !A))) return 1;
  // Any letter other than K or k selects Spearman.
  const bool kendall = method == 'K' || method == 'k';
  Columns c;
  if (readColumns(ds, id, nameList(vars, n), false, &c) != 0) return 1;
  // Standard deviations over each variable's present values.
  std::vector<double> sd((size_t)n, 0.0);
  for (int32_t j = 0; j < n; ++j) {
    double s = 0, ss = 0;
    int64_t k = 0;
    for (double v : c.v[(size_t)j])
      if (!errdata_missing(v)) {
        s += v;
        ++k;
      }
    // With fewer than two values the deviation stays 0, which makes the variance and all
    // covariances of that variable 0.
    if (k < 2) continue;
    const double mean = s / (double)k;
    for (double v : c.v[(size_t)j])
      if (!errdata_missing(v)) ss += (v - mean) * (v - mean);
    sd[(size_t)j] = std::sqrt(ss / (double)(k - 1));
  }
  std::vector<double> x, y;
  for (int32_t i = 0; i < n; ++i) {
    // Entries are assigned here, not added, so A needs no clearing beforehand. Variances use all
    // values of a variable while correlations use only rows common to the pair, so the matrix need
    // not be positive semidefinite.
    A[packed_index(i, i)] = sd[(size_t)i] * sd[(size_t)i];
    for (int32_t j = 0; j < i; ++j) {
      x.clear();
      y.clear();
      for (size_t r = 0; r < c.id.size(); ++r) {
        const double a = c.v[(size_t)i][r], b = c.v[(size_t)j][r];
        if (errdata_missing(a) || errdata_missing(b)) continue;
        x.push_back(a);
        y.push_back(b);
      }
      bool undefined = false;
      double rho = 0;
      // Too few common rows, like a constant variable below, leads to a warning and a covariance
      // of 0; the call still returns 0.
      if (x.size() < 2) {
        qzMsgPut(kDomain, msg235::kErrorDataTooFewCommonObs,
                 {MsgArg::S(c.names[(size_t)i].c_str()), MsgArg::S(c.names[(size_t)j].c_str()),
                  MsgArg::S(c.dataSet.c_str())},
                 MsgSeverity::Warning);
      } else {
        rho = kendall ? kendall_taub(x.data(), y.data(), (int64_t)x.size(), &undefined)
                      : spearman_rho(x.data(), y.data(), (int64_t)x.size(), &undefined);
        if (undefined) {
          // Name the constant one of the two.
          const bool xConst = std::all_of(x.begin(), x.end(), [&](double v) { return v == x[0]; });
          const std::string& nm = xConst ? c.names[(size_t)i] : c.names[(size_t)j];
          qzMsgPut(kDomain, msg235::kErrorDataConstantVariable, {MsgArg::S(nm.c_str()), MsgArg::S(c.dataSet.c_str())},
                   MsgSeverity::Warning);
        }
      }
      // Converts a rank correlation to the Pearson correlation it implies under a bivariate normal
      // distribution. For 0.5, Kendall gives sin(π/4) = 0.707 and Spearman gives 2 sin(π/12) =
      // 0.518.
      const double pearson = kendall ? std::sin(M_PI / 2 * rho) : 2 * std::sin(M_PI / 6 * rho);
      A[packed_index(i, j)] = sd[(size_t)i] * sd[(size_t)j] * pearson;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- normal scores
int32_t modmrg(const CountedName* ds, const CountedName* id, std::string* substitute, ErrDist* d,
               const CountedName* members, int32_t m) {
  // An empty substitute together with status 0 tells the caller that no replacement set was
  // written; the next line returns that way when there is no distribution to apply.
  if (substitute) substitute->clear();
  if (!d || d->code == kErrDistNoScale) return 0;
  if (m < 1 || !members || !substitute) return 1;
  // One record per member: a shorter chain would leave some members as raw
  // errors among normal scores.
  int32_t records = 0;
  for (const ErrDist* r = d; r && records < m; r = r->next) ++records;
  if (records < m) {
    qzInternalError("Normal scores: the error terms have fewer distributions than members.");
    return 1;
  }
  Columns c;
  if (readColumns(ds, id, nameList(members, m), false, &c) != 0) return 1;
  ErrDist* rec = d;
  for (int32_t j = 0; j < m && rec; ++j, rec = rec->next) {
    // A member whose record has no cdf is copied to the output unchanged.
    if (!rec->cdf) continue;
    int64_t present = 0;
    // Counted before any score is formed, because errdata_normalscore derives its limits on the
    // probability from this number.
    for (double v : c.v[(size_t)j]) present += !errdata_missing(v);
    rec->unitScale = 1;
    for (double& v : c.v[(size_t)j]) {
      if (errdata_missing(v)) {
        // Huge and infinite values count as missing too, and are written as kMissing instead of
        // being carried over.
        v = kMissing;
        continue;
      }
      v = errdata_normalscore(rec->cdf(v, rec), present);
    }
  }
  const std::string out = errdata_tempname("NSCORE");
  // All rows and IDs are kept, including rows with missing scores. The substitute name is handed
  // out only after the write has succeeded.
  if (writeTable(out, text(id), c.id, c.names, c.v) != 0) return 1;
  *substitute = out;
  return 0;
}

// ---------------------------------------------------------------- principal components
int32_t modmc_pca(const CountedName* ds, const CountedName* id, const CountedName* vars, int32_t n, double threshold,
                  double decay, PcaLoadings* out) {
  if (n < 1 || !vars || !out) return 1;
  Columns c;
  if (readColumns(ds, id, nameList(vars, n), false, &c) != 0) return 1;
  const int64_t N = std::max<int64_t>(c.nobs, (int64_t)c.id.size());
  const bool weighted = decay > 0 && decay < 1;
  std::vector<double> X, wt;
  double S = 0;
  for (size_t r = 0; r < c.id.size(); ++r) {
    // The exponent follows the row's position in the data set, so rows passed over below still use
    // up a step, unlike in modmc_readcov.
    const double w = weighted ? (1 - decay) * std::pow(decay, (double)(N - (int64_t)r)) : 1.0;
    // Added before the row is tested for values, so a row with nothing present still counts in the
    // divisor.
    S += w;
    bool any = false;
    std::vector<double> row((size_t)n);
    for (int32_t j = 0; j < n; ++j) {
      const double v = c.v[(size_t)j][r];
      // A missing cell becomes 0 and so adds nothing to the sums of squares and products.
      row[(size_t)j] = errdata_missing(v) ? 0.0 : v;
      any |= !errdata_missing(v);
    }
    if (!any) continue;
    X.insert(X.end(), row.begin(), row.end());
    wt.push_back(w);
  }
  if (decay <= 0 || decay > 1) S -= 1;
  const int32_t T = (int32_t)wt.size();
  // A divisor that is not positive (one row, unweighted) cannot scale.
  if (T < 1 || !(S > 0)) {
    qzMsgPut(kDomain, msg235::kErrorDataTooFewRows, {MsgArg::S(c.dataSet.c_str())}, MsgSeverity::Error);
    return 1;
  }
  std::vector<double> q((size_t)n, 0.0);
  for (int32_t t = 0; t < T; ++t)
    for (int32_t j = 0; j < n; ++j) {
      double& v = X[(size_t)t * n + j];
      // Scaling by the root of weight over divisor makes the plain cross product of the rows equal
      // to the weighted, uncentred covariance.
      v *= std::sqrt(wt[(size_t)t] / S);
      q[(size_t)j] += v * v;
    }
  for (int32_t j = 0; j < n; ++j) {
    // q becomes the root mean square of each variable, and dividing by it gives each column length
    // 1. For a single variable with values 3 and 4, unweighted, S is 1, q is 5 and the column
    // becomes 0.6, 0.8.
    q[(size_t)j] = std::sqrt(q[(size_t)j]);
    // A variable that is 0 wherever it is present keeps the scale 1.
    if (!(q[(size_t)j] > 0)) q[(size_t)j] = 1.0;
  }
  for (int32_t t = 0; t < T; ++t)
    for (int32_t j = 0; j < n; ++j) X[(size_t)t * n + j] /= q[(size_t)j];
  PcaRequest req;
  // Only the address is passed, so X must stay alive and unresized until pca_compute returns.
  req.data = X.data();
  req.rows = T;
  req.nvars = n;
  req.threshold = threshold;
  req.kind = 1;
  int32_t status = 0;
  PcaResult* r = pca_compute(req, &status);
  if (!r) {
    qzMsgPut(kDomain, msg235::kErrorDataComponentsFailed, {MsgArg::S(c.dataSet.c_str()), MsgArg::I(status)},
             MsgSeverity::Error);
    return 1;
  }
  out->ncomp = r->ncomp;
  out->nvars = r->nvars;
  out->loadings.assign((size_t)r->ncomp * r->nvars, 0.0);
  pca_loadings(r, out->loadings.data());
  // The loadings refer to the scaled variables; multiplying by these scales brings them back to
  // the original units.
  out->scales = q;
  // The result belongs to this function, so everything needed is copied out before the release.
  pca_release(r);
  return 0;
}
