// System options of the stand-in host, with the defaults a session starts
// with; --option NAME=VALUE changes them.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "minihost/core/host.h"

namespace minihost {

namespace {

// Flags and numbers share the number field, a flag holding 1 or 0; text options use only the text
// field.
struct Option {
  char type;  // 'f' flag, 'n' number, 't' text
  std::string text;
  double number = 0;
};

// Built on the first call, so it is ready whenever another file's start-up code asks for it. Keys
// are in capitals because find looks them up that way.
std::map<std::string, Option>& table() {
  static std::map<std::string, Option> t = [] {
    std::map<std::string, Option> m;
    auto num = [&](const char* n, double v) { m[n] = Option{'n', "", v}; };
    auto flag = [&](const char* n, bool v) { m[n] = Option{'f', "", v ? 1.0 : 0.0}; };
    auto text = [&](const char* n, const char* v) { m[n] = Option{'t', v, 0}; };
    num("LINESIZE", 132);
    num("PAGESIZE", 60);
    flag("NOTES", true);
    flag("STIMER", false);
    flag("GRAPHICS", false);   // statistical graphics of the procedures (PLOTS=)
    text("CMPMODEL", "BOTH");
    text("INTERVALDS", "");
    text("VALIDVARNAME", "V7");
    text("FORMCHAR", "|----|+|---+=|-/\\<>*");
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    num("HOST.CPUCOUNT", std::max(1u, std::thread::hardware_concurrency()));
    // The most bytes a SOLVE with RANDOM= may ask its OUT= data set to
    // take (1 GiB; 0: no limit but the free space)
    num("SOLVE.OUTBYTES", 1073741824.0);
    return m;
  }();
  return t;
}

// The numeric options whose values are bounded: a line of the listing is
// 64 to 256 columns, a page 15 to 32767 lines, a size in bytes whole and
// not negative.
struct Range {
  const char* name;
  long lo, hi;
};
// Both bounds are inclusive. An option missing here takes any number.
constexpr Range kRanges[] = {
    {"LINESIZE", 64, 256}, {"PAGESIZE", 15, 32767}, {"SOLVE.OUTBYTES", 0, 4503599627370496L}};

const Range* rangeOf(const std::string& upperName) {
  for (const Range& r : kRanges)
    if (upperName == r.name) return &r;
  return nullptr;
}

// The floor test refuses fractions, so 64.5 fails for LINESIZE although it lies between 64 and
// 256.
bool inRange(const Range& r, double v) { return v == std::floor(v) && v >= (double)r.lo && v <= (double)r.hi; }

// The pointer stays good for the whole run, since map entries do not move and none is erased.
Option* find(const char* name) {
  if (!name) return nullptr;
  auto it = table().find(upper(name));
  return it == table().end() ? nullptr : &it->second;
}

// Like the other accessors, returns 0 on success and 1 for an unknown name or wrong type, leaving
// the output untouched.
int getFlag(const char* name, int* v) {
  Option* o = find(name);
  if (!o || o->type != 'f') return 1;
  *v = o->number != 0;
  return 0;
}
// Flags can be read as numbers too, giving 0 or 1; setNumber does not accept them.
int getNumber(const char* name, double* v) {
  Option* o = find(name);
  if (!o || o->type == 't') return 1;
  *v = o->number;
  return 0;
}
// Reads an option of any type as text. The length reported is the full one even when the copy is
// cut: BOTH with a cap of 3 stores "BO" and reports 4.
int getText(const char* name, char* buf, size_t cap, size_t* len) {
  Option* o = find(name);
  if (!o) return 1;
  std::string v = o->type == 't' ? o->text : o->type == 'f' ? (o->number != 0 ? "1" : "0")
                                                            : std::to_string((long long)o->number);
  if (len) *len = v.size();
  if (buf && cap) {
    const size_t n = std::min(cap - 1, v.size());
    std::memcpy(buf, v.data(), n);
    buf[n] = 0;
  }
  return 0;
}
int setFlag(const char* name, int v) {
  Option* o = find(name);
  if (!o || o->type != 'f') return 1;
  o->number = v != 0;
  return 0;
}
int setNumber(const char* name, double v) {
  Option* o = find(name);
  if (!o || o->type != 'n') return 1;
  if (const Range* r = rangeOf(upper(name)); r && !inRange(*r, v)) return 1;
  o->number = v;
  return 0;
}
// The text need not be null-ended, as the length is given; a null pointer stores an empty text.
int setText(const char* name, const char* v, size_t len) {
  Option* o = find(name);
  if (!o || o->type != 't') return 1;
  o->text.assign(v ? v : "", v ? len : 0);
  return 0;
}

}  // namespace

bool optionKnown(const std::string& name) { return find(name.c_str()) != nullptr; }

// Unlike the setters above, failure is an exception that says what was wrong. The stored value
// changes only after the checks pass.
void optionSet(const std::string& name, const std::string& value) {
  Option* o = find(name.c_str());
  if (!o) throw std::invalid_argument("unknown system option " + upper(name));
  if (o->type == 't') {
    o->text = value;
    return;
  }
  if (o->type == 'f') {
    const std::string u = upper(value);
    // The option's own name also counts as a value: NOTES=NOTES turns it on and NOTES=NONOTES
    // turns it off.
    if (u == "1" || u == "YES" || u == "ON" || u == upper(name)) o->number = 1;
    else if (u == "0" || u == "NO" || u == "OFF" || u == "NO" + upper(name)) o->number = 0;
    else throw std::invalid_argument("option " + upper(name) + " takes YES or NO, not '" + value + "'");
    return;
  }
  char* end = nullptr;
  const double d = std::strtod(value.c_str(), &end);
  // The whole value must be used up, so "60x" is refused. Empty text needs its own test because
  // strtod then stops at the terminator as well.
  if (value.empty() || *end != 0) throw std::invalid_argument("option " + upper(name) + " takes a number, not '" + value + "'");
  if (const Range* r = rangeOf(upper(name)); r && !inRange(*r, d))
    throw std::invalid_argument("option " + upper(name) + " takes a whole number from " + std::to_string(r->lo) +
                                " to " + std::to_string(r->hi) + ", not '" + value + "'");
  o->number = d;
}

const HostOptions kOptions = {getFlag, getNumber, getText, setFlag, setNumber, setText};

}  // namespace minihost
