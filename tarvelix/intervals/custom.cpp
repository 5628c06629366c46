// Custom intervals: the INTERVALDS option, the session's set of registered
// names and loaded period tables, and the default format of a custom
// interval from its data set.
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/msg.h"
#include "host/options.h"
#include "host/tables.h"
#include "tarvelix/intervals/custom_internal.h"
#include "tarvelix/intervals/intervals.h"

namespace {

constexpr int kNameField = 32;

bool isDelim(char c) { return c == ' ' || c == '(' || c == ')' || c == ',' || c == '='; }

void padCopy(char* field, std::string_view s) {
  std::memset(field, ' ', kNameField);
  std::memcpy(field, s.data(), std::min<size_t>(s.size(), kNameField));
}

int16_t trimmedLength(const char* field) {
  int n = kNameField;
  while (n > 0 && field[n - 1] == ' ') --n;
  return (int16_t)n;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

std::string optionText(const char* name) {
  char buf[4096];
  size_t len = 0;
  if (qzOptionText(name, buf, sizeof buf, &len) != 0) return {};
  return std::string(buf, std::min(len, sizeof buf));
}

// The INTERVALDS pairs, upper case, in order.
std::vector<IntervalDsEntry> optionEntries() {
  const std::string text = upper(optionText("INTERVALDS"));
  std::vector<IntervalDsEntry> out;
  const char* pos = nullptr;
  IntervalDsEntry e;
  while (intdstoken(text.c_str(), &e, &pos) == 0) out.push_back(e);
  return out;
}

std::string entryName(const IntervalDsEntry& e) {
  return std::string(e.name, (size_t)std::min<int>(e.nameLength, kNameField));
}

// Which entry a specification text names: the whole text, or the name
// followed by the multiplier, or by multiplier, '.' and shift + 1.
int matchEntry(const std::vector<IntervalDsEntry>& entries, std::string_view text, int32_t mult, int32_t shift,
               int32_t* outMult, int32_t* outShift) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].nameLength <= kNameField && entryName(entries[i]) == text) {
      *outMult = 1;
      *outShift = 0;
      return (int)i;
    }
  if (mult <= 0) return -1;
  const std::string M = std::to_string(mult);
  const std::string S = M + "." + std::to_string((int64_t)shift + 1);
  for (size_t i = 0; i < entries.size(); ++i) {
    const IntervalDsEntry& e = entries[i];
    if (e.nameLength > kNameField || (size_t)e.nameLength > text.size()) continue;
    if (text.substr(0, (size_t)e.nameLength) != entryName(e)) continue;
    const std::string_view rest = text.substr((size_t)e.nameLength);
    if (rest == M) {
      *outMult = mult;
      *outShift = 0;
      return (int)i;
    }
    if (rest == S) {
      *outMult = mult;
      *outShift = shift;
      return (int)i;
    }
    if (mult == 1 && shift == 0 && rest == ".1") {
      *outMult = 1;
      *outShift = 0;
      return (int)i;
    }
  }
  return -1;
}

// The session's custom-interval set: the names registered from INTERVALDS
// when the set was made, and the period tables loaded so far.
struct CintSet {
  std::vector<IntervalDsEntry> entries;
  std::map<std::string, CustomIntervalTable*> tables;  // by interval name
};
CintSet* gSet = nullptr;

void tableFree(CustomIntervalTable* t) {
  if (!t) return;
  delete[] t->begin;
  delete[] t->end;
  delete[] t->season;
  delete t;
}

// Tables belong to the set; a handle's release only drops its reference.
void tableRelease(CustomIntervalTable* t) {
  if (t && t->refs > 0) --t->refs;
}

int32_t setLoad(CintSet** out) {
  if (!gSet) {
    auto* s = new (std::nothrow) CintSet;
    if (!s) return kCintNoMemory;
    for (const IntervalDsEntry& e : optionEntries()) {
      if (e.nameLength > kNameField) {
        qzLogPrintf(MsgSeverity::Error,
                    "The interval name %.*s... in INTERVALDS is longer than 32 characters and is ignored.",
                    kNameField, e.name);
        continue;
      }
      if (e.memberLength == 0) {
        qzMsgPutRc((uint32_t)kCintFailure);
        delete s;
        return kCintFailure;
      }
      s->entries.push_back(e);
    }
    gSet = s;
  }
  *out = gSet;
  return 0;
}

}  // namespace

int32_t intdstoken(const char* text, IntervalDsEntry* entry, const char** position) {
  const char* p = *position ? *position : text;
  auto end = [&] {
    *position = nullptr;
    return 1;
  };
  if (!p || !*p) return end();
  while (*p && isDelim(*p)) ++p;
  if (!*p) return end();
  const char* n0 = p;
  while (*p && !isDelim(*p)) ++p;
  const std::string_view name(n0, (size_t)(p - n0));
  if (!*p) return end();
  while (*p && isDelim(*p)) ++p;
  if (!*p) return end();
  const char* d0 = p;
  while (*p && !isDelim(*p)) ++p;
  const std::string_view ds(d0, (size_t)(p - d0));
  std::memset(entry, 0, sizeof *entry);
  padCopy(entry->name, name);
  entry->nameLength = (int16_t)std::min<size_t>(name.size(), 32767);
  const size_t dot = ds.find('.');
  if (dot == std::string_view::npos) {
    padCopy(entry->library, {});
    entry->libraryLength = 0;
    padCopy(entry->member, ds);
  } else {
    padCopy(entry->library, ds.substr(0, dot));
    entry->libraryLength = trimmedLength(entry->library);
    padCopy(entry->member, ds.substr(dot + 1));
  }
  entry->memberLength = trimmedLength(entry->member);
  *position = p;
  return 0;
}

IntervalDsEntry custintdef(IntervalSpec* work, int32_t* multiplier, int32_t* shift) {
  *multiplier = *shift = -1;
  // Every pair of the option takes part, however many there are.
  const std::vector<IntervalDsEntry> entries = optionEntries();
  for (int i = 0; i < work->textlen; ++i)
    if (work->text[i] >= 'a' && work->text[i] <= 'z') work->text[i] = char(work->text[i] - 'a' + 'A');
  const std::string_view text(work->text, (size_t)work->textlen);
  IntervalDsEntry none;
  std::memset(&none, 0, sizeof none);
  padCopy(none.name, {});
  padCopy(none.library, {});
  padCopy(none.member, {});
  int32_t m = -1, s = -1;
  const int i = matchEntry(entries, text, work->mult, work->shift, &m, &s);
  if (i < 0) return none;
  *multiplier = m;
  *shift = s;
  return entries[(size_t)i];
}

int32_t custintfind(const char* name, int32_t length) {
  CintSet* set = nullptr;
  const int32_t st = setLoad(&set);
  if (st < 0) return st;
  if (!name || length <= 0) return 0;
  const std::string n = upper(std::string(name, (size_t)length));
  for (const IntervalDsEntry& e : set->entries)
    if (entryName(e) == n) return kIntervalCustom;
  return 0;
}

int32_t cint_openmember(const IntervalDsEntry& e, HostTable** table) {
  HostMemberRequest req{};
  qzMemberRequestInit(qzLibraries(), &req, 0, 0, kMemberRequestDefaults);
  std::memset(req.library, ' ', sizeof req.library);
  std::memcpy(req.library, e.library, (size_t)std::min<int>(e.libraryLength, 8));
  std::memcpy(req.member, e.member, sizeof req.member);
  req.memberLen = (uint16_t)e.memberLength;
  return qzTableOpenRead(table, &req);
}

int32_t custintread(const IntervalSpec* spec, CustomIntervalTable** out) {
  *out = nullptr;
  CintSet* set = nullptr;
  int32_t st = setLoad(&set);
  if (st < 0) return st;
  IntervalSpec up = *spec;
  for (int i = 0; i < up.textlen; ++i)
    if (up.text[i] >= 'a' && up.text[i] <= 'z') up.text[i] = char(up.text[i] - 'a' + 'A');
  int32_t m = 0, s = 0;
  const int i = matchEntry(set->entries, std::string_view(up.text, (size_t)up.textlen), up.mult, up.shift, &m, &s);
  if (i < 0) return 0;
  const IntervalDsEntry& e = set->entries[(size_t)i];
  const std::string key = entryName(e);
  if (auto it = set->tables.find(key); it != set->tables.end()) {
    ++it->second->refs;
    *out = it->second;
    return 0;
  }
  HostTable* table = nullptr;
  st = cint_openmember(e, &table);
  if (st != 0) return st < 0 ? st : kCintFailure;
  auto* t = new CustomIntervalTable{};
  t->release = tableRelease;
  int64_t rows = 0;
  if (qzTableAttr(table, kAttrRows, &rows) != 0 || rows <= 0) {
    rows = 0;
    qzTableAttr(table, kAttrObs, &rows);
  }
  int32_t vb = 0, ve = 0, vs = 0;
  if (rows <= 0) {
    st = kCintNoRows;
  } else if (qzTableVarFind(table, "BEGIN", 5, &vb, 0) != 0) {
    st = kCintFailure;
  } else {
    const bool hasEnd = qzTableVarFind(table, "END", 3, &ve, 0) == 0;
    const bool hasSeason = qzTableVarFind(table, "SEASON", 6, &vs, 0) == 0;
    t->begin = new double[(size_t)rows];
    if (hasEnd) t->end = new double[(size_t)rows];
    if (hasSeason) t->season = new double[(size_t)rows];
    HostCursor c{};
    c.table = table;
    c.request = 11;
    int32_t n = 0;
    int rc;
    while (n < rows && (rc = qzCursorNext(&c)) == 0) {
      const double miss = missingfromcode('.');
      double b = miss, en = miss, se = miss;
      qzTableValueGet(table, vb, &b);
      if (hasEnd) qzTableValueGet(table, ve, &en);
      if (hasSeason) qzTableValueGet(table, vs, &se);
      t->begin[n] = b;
      if (hasEnd) t->end[n] = en;
      if (hasSeason) t->season[n] = se;
      ++n;
    }
    if (n < rows && rc != kStatusEndOfData && rc < 0) st = kCintRowRead;
    t->n = n;
  }
  qzTableClose(table, 0);
  if (st != 0) {
    qzMsgPutRc((uint32_t)st);
    tableFree(t);
    return st;
  }
  t->refs = 1;
  set->tables[key] = t;
  *out = t;
  return 0;
}

void custinthandle_release(CustomIntervalTable* table) {
  if (table && table->release) table->release(table);
}

void custintset_reset() {
  if (!gSet) return;
  for (auto& [k, t] : gSet->tables) tableFree(t);
  delete gSet;
  gSet = nullptr;
}

void intdslist(IntervalDsEntry* entries, int32_t* count) {
  const std::string text = upper(optionText("INTERVALDS"));
  const int32_t cap = *count;
  int32_t n = 0;
  const char* pos = nullptr;
  if (!text.empty()) {
    do {
      if (intdstoken(text.c_str(), &entries[n], &pos) != 0) break;
      ++n;
    } while (n < cap);
  }
  *count = n;
}

int32_t custintformat(IntervalWork* work, char* name, int16_t* nameLength, int16_t* width, int16_t* width2) {
  if (nameLength) *nameLength = 0;
  if (width) *width = 0;
  if (width2) *width2 = 0;
  IntervalSpec spec = work->spec;
  int32_t m, s;
  const IntervalDsEntry e = custintdef(&spec, &m, &s);
  if (e.memberLength == 0) return -1;
  HostTable* table = nullptr;
  if (cint_openmember(e, &table) != 0) return -1;
  int32_t vb = 0;
  int32_t result = -1;
  HostVarDesc desc{};
  if (qzTableVarFind(table, "BEGIN", 5, &vb, 0) == 0 && qzTableVarDesc(table, vb, &desc) == 0) {
    if (desc.formatLen > 0 && desc.format) {
      // The format text carries its width and decimals: keep the name.
      std::string_view f(desc.format, desc.formatLen);
      size_t k = f.size();
      while (k > 0 && ((f[k - 1] >= '0' && f[k - 1] <= '9') || f[k - 1] == '.')) --k;
      f = f.substr(0, k);
      if (name) std::memcpy(name, f.data(), f.size());
      if (nameLength) *nameLength = (int16_t)f.size();
      if (width) *width = (int16_t)desc.formatWidth;
      if (width2) *width2 = (int16_t)desc.formatWidth;
      result = 0;
    } else {
      double first, last;
      if (cint_ends(work, &first, &last) == 0 && !intismissing(first) &&
          !(std::fabs(first) < 86400 && intismissing(last))) {
        const bool dates = std::fabs(first) < 86400 && std::fabs(last) < 86400;
        const char* f = dates ? "DATE" : "DATETIME";
        if (name) std::memcpy(name, f, std::strlen(f));
        if (nameLength) *nameLength = (int16_t)std::strlen(f);
        if (width) *width = dates ? 9 : 16;
        if (width2) *width2 = dates ? 7 : 16;
        result = 0;
      }
    }
  }
  qzTableClose(table, 0);
  return result;
}
