// Typed getters over a stored list tree (see listreader.h).
#include "tarvelix/store/catalog/listreader.h"

#include "host/textcase.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <strings.h>

#include "tarvelix/frame/strquote.h"
#include "tarvelix/store/catalog/hostlists.h"

namespace {

// Reads named items of a stored list tree as checked C++ values. A getter that meets a bad item
// records a message through fail and returns a default or an empty result, so only the recorded
// message tells a failure from an absent item. A null list gives the default with no message,
// which lets a caller pass on the result of a failed sub-list lookup without adding errors. The
// vector getters find their list through sub and then check its size before reading items.
bool isNumber(const HostListItem& it) {
  return it.kind == kListItemDouble || it.kind == kListItemInt || it.kind == kListItemShort;
}

// Most operands one list of an error model may hold.
constexpr int32_t kMaxOperands = 10000;

}  // namespace

// Only the first message is kept, so the reported cause is the earliest fault and not one that
// follows from it.
bool ListReader::fail(const std::string& w) {
  if (why.empty()) why = w;
  return false;
}

// Names match without regard to case, and only while resultsReplaced is set.
bool ListReader::replacedItem(const char* name) const {
  if (!resultsReplaced) return false;
  for (const char* r : {"idvars", "fiteqs", "Estimates", "parm", "SMatrix", "ParmCov"})
    if (strcasecmp(r, name) == 0) return true;
  return false;
}

const HostList* ListReader::sub(const HostList* l, const char* name, bool required) {
  if (!l) return nullptr;
  uint32_t id = 0;
  // There are three outcomes besides success: an absent optional item is quietly null, an item of
  // the wrong type is quietly null when it is a replaced one, and anything else fails. A required
  // item that is absent fails even if it is a replaced one.
  const int rc = qzListGetList(l, name, (int32_t)std::strlen(name), &id);
  if (rc == kListNotFound && !required) return nullptr;
  if (rc && rc != kListNotFound && replacedItem(name)) return nullptr;
  if (rc) {
    fail(std::string("the item ") + name + (rc == kListNotFound ? " is missing" : " is not a list"));
    return nullptr;
  }
  const HostList* s = qzListFromId(id, space);
  // An id that leads to no list is a failure for optional items too, since the item itself was
  // present.
  if (!s) fail(std::string("the list ") + name + " does not resolve");
  return s;
}

std::string ListReader::text(const HostList* l, const char* name, bool required, size_t maxLen) {
  if (!l) return "";
  const char* t = nullptr;
  int32_t n = 0;
  // Only an optional item hands over a default, so absence reaches the error branch just for a
  // required one.
  const int rc = qzListGetText(l, name, (int32_t)std::strlen(name), &t, &n, required ? nullptr : "");
  if (rc) {
    fail(std::string("the item ") + name + (rc == kListNotFound ? " is missing" : " is not a text"));
    return "";
  }
  // An overlong text is refused, not cut; a length equal to maxLen passes.
  if (n < 0 || (size_t)n > maxLen) {
    fail(std::string("the item ") + name + " holds " + std::to_string(n) + " characters, more than " +
         std::to_string(maxLen));
    return "";
  }
  return std::string(t ? t : "", t ? (size_t)n : 0);
}

int32_t ListReader::integer(const HostList* l, const char* name, int32_t dflt, int32_t lo, int32_t hi) {
  if (!l) return dflt;
  int32_t v = dflt;
  const int rc = qzListGetInt(l, name, (int32_t)std::strlen(name), &v, &dflt);
  if (rc) {
    fail(std::string("the item ") + name + " is not a whole number");
    return dflt;
  }
  // The bounds are inclusive and apply to the default as well, so an absent item fails when dflt
  // itself lies outside lo to hi.
  if (v < lo || v > hi) {
    fail(std::string("the item ") + name + " holds " + std::to_string(v) + ", outside " + std::to_string(lo) + " to " +
         std::to_string(hi));
    return dflt;
  }
  return v;
}

double ListReader::number(const HostList* l, const char* name, double dflt, bool anyValue) {
  if (!l) return dflt;
  double v = dflt;
  const int rc = qzListGetDouble(l, name, (int32_t)std::strlen(name), &v, &dflt);
  if (rc) {
    fail(std::string("the item ") + name + " is not a number");
    return dflt;
  }
  // Unless anyValue is set, a NaN or infinite default is also refused when the item is absent.
  if (!anyValue && !std::isfinite(v)) {
    fail(std::string("the item ") + name + " is not a finite number");
    return dflt;
  }
  return v;
}

// Tests presence only; the item may be of any type, and nothing is recorded when it is absent.
bool ListReader::has(const HostList* l, const char* name) const {
  return l && qzListFind(l, name, (int32_t)std::strlen(name), 0, 1) > 0;
}

// A text longer than 8 characters records a failure and reads as not set.
bool ListReader::flag(const HostList* l, const char* name) { return !text(l, name, false, 8).empty(); }

// An absent list gives an empty result without a failure. One bad name discards those already
// read, so a caller never gets a partial list.
std::vector<std::string> ListReader::names(const HostList* l, const char* name, bool path) {
  std::vector<std::string> out;
  const HostList* s = sub(l, name, false);
  const int32_t n = s ? qzListCount(s) : 0;
  if (n > kLoadMaxNames) {
    fail(std::string("the list ") + name + " holds more than " + std::to_string(kLoadMaxNames) + " names");
    return out;
  }
  for (int32_t p = 1; p <= n; ++p) {
    HostListItem it{};
    if (qzListItem(s, p, &it) || it.kind != kListItemText) {
      fail(std::string("the list ") + name + " holds an item that is not a name");
      return {};
    }
    std::string v(it.text ? it.text : "", it.text ? it.textLen : 0);
    // With path set, the check is the one for name paths instead of single names. It runs on the
    // text as stored; the upper-casing follows only for accepted names.
    if (!(path ? isHostNamePath(v, 32) : isHostName(v, 32))) {
      fail(std::string("the list ") + name + " holds '" + v.substr(0, 40) + "', which is not a name");
      return {};
    }
    out.push_back(asciiUpper(std::move(v)));
  }
  return out;
}

// Values are not tested for being finite, so missing values come through, unlike in operands.
// Exactly kLoadMaxMatrix values are still accepted.
std::vector<double> ListReader::numbers(const HostList* l, const char* name, bool required) {
  std::vector<double> v;
  const HostList* s = sub(l, name, required);
  if (!s) return v;
  const int32_t n = qzListCount(s);
  if (n > kLoadMaxMatrix) {
    fail(std::string("the list ") + name + " holds more than " + std::to_string(kLoadMaxMatrix) + " values");
    return v;
  }
  for (int32_t p = 1; p <= n; ++p) {
    HostListItem it{};
    if (qzListItem(s, p, &it) || !isNumber(it)) {
      fail(std::string("the list ") + name + " holds an item that is not a number");
      return {};
    }
    v.push_back(it.number);
  }
  return v;
}

std::vector<int32_t> ListReader::integers(const HostList* l, const char* name) {
  const HostList* s = sub(l, name, false);
  const int32_t n = s ? qzListCount(s) : 0;
  if (n > kLoadMaxMatrix) {
    fail(std::string("the list ") + name + " holds more than " + std::to_string(kLoadMaxMatrix) + " values");
    return {};
  }
  std::vector<int32_t> v((size_t)n);
  // The vector is sized beforehand because the helper fills it by position from 1. Whole doubles
  // such as 3.0 are accepted, and a failure clears the values already stored.
  if (n > 0 && modlisthelp_getint(s, 1, v.data(), n) != 0) {
    fail(std::string("the list ") + name + " holds an item that is not a whole number");
    v.clear();
  }
  return v;
}

// Operands keep their list order, and each is either a number or a name. Names keep their stored
// case here, while names() returns them in upper case.
std::vector<LoadedOperand> ListReader::operands(const HostList* l, const char* name) {
  std::vector<LoadedOperand> out;
  const HostList* s = sub(l, name, false);
  const int32_t n = s ? qzListCount(s) : 0;
  if (n > kMaxOperands) {
    fail(std::string("the list ") + name + " holds more than " + std::to_string(kMaxOperands) + " operands");
    return out;
  }
  for (int32_t p = 1; p <= n; ++p) {
    HostListItem it{};
    LoadedOperand o;
    if (qzListItem(s, p, &it) != 0) {
      fail(std::string("the list ") + name + " cannot be read");
      return {};
    }
    if (isNumber(it)) {
      // A missing or infinite number is refused, and the whole result with it.
      if (!std::isfinite(it.number)) {
        fail(std::string("the list ") + name + " holds a number that is not finite");
        return {};
      }
      o.value = it.number;
    } else if (it.kind == kListItemText) {
      o.name.assign(it.text ? it.text : "", it.text ? it.textLen : 0);
      if (!isHostNamePath(o.name, 32)) {
        fail(std::string("the list ") + name + " holds '" + o.name.substr(0, 40) + "', which is not a name");
        return {};
      }
    } else {
      fail(std::string("the list ") + name + " holds an item that is neither a name nor a number");
      return {};
    }
    out.push_back(std::move(o));
  }
  return out;
}
