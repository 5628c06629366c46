// Character values of the model program: the function table, formats, and
// the operations the executor runs through kChar. Results go to buffers
// reserved when the program was compiled, so an observation allocates
// nothing once every buffer has held its longest value.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "minihost/core/text.h"
#include "minihost/program/program.h"
#include "host/missing.h"

namespace minihost::program {

namespace {

// One function callable by name. A hi of -1 sets no upper limit on the arguments. The kinds in
// `args` are c for a character value, n for a number, a for either and f for a format; with "ca",
// CATX has a character separator and then items of either type.
struct CharFnInfo {
  const char* name;
  int id;
  int lo, hi;
  const char* args;   // kinds of the arguments; the last one repeats
};

const CharFnInfo kCharFns[] = {
    {"SUBSTR", cSubstr, 2, 3, "cnn"},  {"TRIM", cTrim, 1, 1, "c"},       {"TRIMN", cTrimn, 1, 1, "c"},
    {"LEFT", cLeft, 1, 1, "c"},        {"RIGHT", cRight, 1, 1, "c"},     {"STRIP", cStrip, 1, 1, "c"},
    {"UPCASE", cUpcase, 1, 1, "c"},    {"LOWCASE", cLowcase, 1, 1, "c"}, {"COMPRESS", cCompress, 1, 2, "cc"},
    {"CAT", cCat, 1, -1, "a"},         {"CATS", cCats, 1, -1, "a"},      {"CATT", cCatt, 1, -1, "a"},
    {"CATX", cCatx, 2, -1, "ca"},      {"PUT", cPut, 2, 2, "af"},        {"LENGTH", cLength, 1, 1, "c"},
    {"INDEX", cIndex, 2, 2, "cc"},     {"INPUT", cInput, 2, 2, "cf"},    {"MISSING", cMissing, 1, 1, "c"},
};

// Null for the comparisons, || and the store: they have ids but no row in the table, so each
// caller needs an answer of its own for them.
const CharFnInfo* infoOf(int id) {
  for (const CharFnInfo& f : kCharFns)
    if (f.id == id) return &f;
  return nullptr;
}

inline std::string_view stripped(std::string_view v) {
  // An all-blank text gives an empty view; otherwise the view points into the argument's storage
  // and is valid no longer than that.
  const size_t b = v.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  return v.substr(b, v.find_last_not_of(' ') - b + 1);
}

inline std::string_view trimmed(std::string_view v) {
  const size_t e = v.find_last_not_of(' ');
  return e == std::string_view::npos ? std::string_view() : v.substr(0, e + 1);
}

// Blank-padded comparison: the shorter operand counts as padded with blanks.
int compareText(std::string_view a, std::string_view b) { return compareBlankPadded(a, b); }

// The shortest text of v with at most 12 significant digits ("." missing).
void appendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += '.';
    return;
  }
  char b[40];
  std::snprintf(b, sizeof b, "%.12G", v == 0 ? 0.0 : v);
  out += b;
}

// v in `width` columns with as many significant digits as fit.
bool bestText(char* b, size_t cap, double v, int width) {
  // Gives up one significant digit at a time until the text fits: 1234.5678 in 6 columns is
  // "1234.57" with 6 digits, one column too wide, and "1234.6" with 5. As printf pads to the
  // width, a text that fits is exactly `width` long, which putNumber relies on. False means that
  // even one digit is too wide.
  for (int p = std::min(width, 16); p >= 1; --p) {
    const int n = std::snprintf(b, cap, "%*.*G", width, p, v == 0 ? 0.0 : v);
    if (n <= width) return true;
  }
  return false;
}

void putNumber(std::string& out, double v, char kind, int w, int d) {
  char b[400];
  int n = -1;
  if (std::isnan(v)) {
    out.append((size_t)(w - 1), ' ');
    out += '.';
    return;
  }
  if (kind == 'b') {
    if (bestText(b, sizeof b, v, w)) n = w;
  } else {
    // Halves round away from zero, as a reader of a report expects (the C
    // library would round 2.5 to 2).
    const double scale = std::pow(10.0, d), scaled = v * scale;
    // Beyond 1e15 a double has no decimals left that are worth rounding at this scale, so the
    // value is left as it is.
    if (std::fabs(scaled) < 1e15) v = std::round(scaled) / scale;
    if (v == 0) v = 0.0;   // no "-0.0"
    if (d == 0 && std::fabs(v) < 1e15)   // whole numbers: the C library's integer path is quicker
      n = std::snprintf(b, sizeof b, kind == 'z' ? "%0*lld" : "%*lld", w, (long long)v);
    else
      n = std::snprintf(b, sizeof b, kind == 'z' ? "%0*.*f" : "%*.*f", w, d, v);
    // Too wide for w.d: fewer digits, as a best format would show it.
    if (n > w && kind == 'w') n = bestText(b, sizeof b, v, w) ? w : -1;
  }
  // What still does not fit fills the field with asterisks. A w.d value has had its second try by
  // now: 1234.56 with 6.2 comes out as "1234.6", while 12345 with Z3. gives "***".
  if (n < 0 || n > w) out.append((size_t)w, '*');
  else out.append(b, (size_t)n);
}

// A number read from text; blank or "." is missing without complaint.
double inputNumber(std::string_view s, int w, int d, bool& bad) {
  // Only the first w characters belong to the field; blanks around the number are dropped after
  // the cut, not before it.
  if (w > 0 && (size_t)w < s.size()) s = s.substr(0, (size_t)w);
  s = stripped(s);
  if (s.empty() || s == ".") return kMissing;
  char b[64];
  // strtod needs a terminated copy, and the buffer holds 63 characters and the terminator. A
  // longer text counts as unreadable rather than being cut to a different number.
  if (s.size() >= sizeof b) {
    bad = true;
    return kMissing;
  }
  std::memcpy(b, s.data(), s.size());
  b[s.size()] = 0;
  char* end = nullptr;
  double v = std::strtod(b, &end);
  // The whole text must be the number: "12x" stops strtod early and is bad, as are the infinities
  // and NaN that strtod accepts by name.
  if (end != b + s.size() || !std::isfinite(v)) {
    bad = true;
    return kMissing;
  }
  // An implied decimal point: "1234" read with 6.2 is 12.34.
  if (d > 0 && s.find_first_of(".eE") == std::string_view::npos) v /= std::pow(10.0, d);
  return v;
}

}  // namespace

int charFunctionId(const std::string& name) {
  for (const CharFnInfo& f : kCharFns)
    if (name == f.name) return f.id;
  return -1;
}

void charFunctionArity(int id, int& lo, int& hi) {
  const CharFnInfo* f = infoOf(id);
  lo = f ? f->lo : 0;
  hi = f ? f->hi : 0;
}

const char* charFunctionName(int id) {
  if (const CharFnInfo* f = infoOf(id)) return f->name;
  // Indexed by distance from cEq, so this list must keep the order of the ids from cEq to cStore.
  static const char* const ops[] = {"=", "^=", "<", "<=", ">", ">=", "store"};
  if (id >= cEq && id <= cStore) return ops[id - cEq];
  return id == cConcat ? "||" : "?";
}

char charFunctionArg(int id, int k) {
  const CharFnInfo* f = infoOf(id);
  if (!f) return 'c';
  const size_t n = std::strlen(f->args);
  // Positions past the end of the list take its last kind, which is how CAT and its relatives
  // accept an open number of items.
  return f->args[std::min((size_t)k, n - 1)];
}

// Splits a format into kind, width and decimals: "Z6.2" gives z, 6 and 2, and "8." gives w, 8 and
// 0. The period is required, $ and BEST take no decimals, and decimals must be fewer than the
// width. The output arguments may already have been changed when the result is false.
bool charFormat(const std::string& text, char& kind, int& width, int& decimals) {
  std::string t;
  for (char c : text) t += (char)std::toupper((unsigned char)c);
  size_t i = 0;
  kind = 'w';
  if (t.compare(0, 1, "$") == 0) kind = '$', i = 1;
  else if (t.compare(0, 4, "BEST") == 0) kind = 'b', i = 4;
  else if (t.compare(0, 1, "Z") == 0) kind = 'z', i = 1;
  const size_t dot = t.find('.', i);
  if (dot == std::string::npos) return false;
  auto digits = [&](size_t a, size_t b, int& out) {
    if (a == b) return false;
    out = 0;
    for (size_t k = a; k < b; ++k) {
      // The size test comes before the next digit is added, which keeps a long run of digits from
      // overflowing the int.
      if (!std::isdigit((unsigned char)t[k]) || out > 100000) return false;
      out = out * 10 + (t[k] - '0');
    }
    return true;
  };
  decimals = 0;
  if (!digits(i, dot, width)) {
    if (kind != 'b' || dot != i) return false;
    width = 12;   // "BEST." is BEST12.
  }
  if (dot + 1 < t.size() && (kind == '$' || kind == 'b' || !digits(dot + 1, t.size(), decimals))) return false;
  const int most = kind == '$' ? 32767 : 32;
  return width >= 1 && width <= most && (decimals == 0 || decimals < width);
}

// The view points into the program's own storage, so it must be used before that storage is
// written or resized. Element references read their zero-based linear index through idxCell, which
// link() sets.
std::string_view Program::charView(const CharRef& r) const {
  switch (r.kind) {
    case CharRef::Literal: return charLits[(size_t)r.index];
    case CharRef::Temp: return charTemps[(size_t)r.index];
    case CharRef::Symbol:
      return r.sym->text && r.sym->length > 0 ? std::string_view(r.sym->text, (size_t)r.sym->length)
                                              : std::string_view();
    case CharRef::Element: {
      const ArrayInfo& a = arrays[(size_t)r.index];
      const size_t k = (size_t)*r.idxCell;
      if (a.temporary) return std::string_view(a.text.data() + k * (size_t)a.length, (size_t)a.length);
      const SymbolRecord* e = a.elems[k];
      return e->text && e->length > 0 ? std::string_view(e->text, (size_t)e->length) : std::string_view();
    }
    default: return {};
  }
}

void Program::charFill(SymbolRecord* s, std::string_view v) {
  if (!s->text || s->length <= 0) return;
  const size_t len = (size_t)s->length, n = std::min(v.size(), len);
  std::memmove(s->text, v.data(), n);   // the value may be the variable itself
  std::memset(s->text + n, ' ', len - n);
}

// Numeric operations return their result; those that make text write it to the temporary named by
// in.d and return 0. `c` and `cells` run in parallel by argument position, and a kind of None in
// `c` means that the argument is the number in `cells`. `bad` is set on trouble but not cleared
// here.
double Program::charOp(const CharIns& in, bool& bad) {
  auto arg = [&](size_t k) { return charView(in.c[k]); };
  auto num = [&](size_t k) { return *in.cells[k]; };
  switch (in.fn) {
    case cEq: return compareText(arg(0), arg(1)) == 0;
    case cNe: return compareText(arg(0), arg(1)) != 0;
    case cLt: return compareText(arg(0), arg(1)) < 0;
    case cLe: return compareText(arg(0), arg(1)) <= 0;
    case cGt: return compareText(arg(0), arg(1)) > 0;
    case cGe: return compareText(arg(0), arg(1)) >= 0;
    case cLength: {
      const size_t n = trimmed(arg(0)).size();
      // A blank text has length 1, not 0.
      return n ? (double)n : 1.0;
    }
    case cIndex: {
      const std::string_view s = arg(0), t = arg(1);
      // Positions count from 1 and 0 means not found; an empty search text is not found either,
      // though find() would report position 0 for it.
      const size_t at = t.empty() ? std::string_view::npos : s.find(t);
      return at == std::string_view::npos ? 0.0 : (double)(at + 1);
    }
    case cMissing: return stripped(arg(0)).empty();
    case cInput: return inputNumber(arg(0), in.width, in.decimals, bad);
    case cStore: {
      const std::string_view v = arg(0);
      if (in.d.kind == CharRef::Symbol) {
        charFill(in.d.sym, v);
      } else if (in.d.kind == CharRef::Element) {
        ArrayInfo& a = arrays[(size_t)in.d.index];
        const size_t k = (size_t)*in.d.idxCell;
        if (!a.temporary) {
          charFill(a.elems[k], v);
        } else {
          char* p = a.text.data() + k * (size_t)a.length;
          const size_t n = std::min(v.size(), (size_t)a.length);
          std::memmove(p, v.data(), n);
          std::memset(p + n, ' ', (size_t)a.length - n);
        }
      }
      return 0;
    }
    default: break;
  }
  std::string& out = charTemps[(size_t)in.d.index];
  // Clearing before the operands are read is possible because the compiler gives each operation a
  // temporary of its own, so no operand is the output itself.
  out.clear();
  switch (in.fn) {
    case cConcat: out.append(arg(0)).append(arg(1)); break;
    case cSubstr: {
      const std::string_view s = arg(0);
      const double p = num(1);
      // Written as a negated range so that a NaN position fails too. With 5 characters, position 3
      // sets `from` to 2 and leaves n at 3; a length of 2 then takes two characters, a length of 9
      // takes all three and sets `bad`.
      if (!(p >= 1 && p < (double)s.size() + 1)) {   // also a missing position
        bad = true;
        break;
      }
      const size_t from = (size_t)p - 1;
      size_t n = s.size() - from;
      if (in.c.size() > 2) {
        const double l = num(2);
        if (!(l >= 1)) {
          bad = true;
          break;
        }
        // A length past the end gives the rest of the text and a note.
        if (l > (double)n) bad = true;
        else n = (size_t)l;
      }
      out.append(s.substr(from, n));
      break;
    }
    case cTrim: {
      const std::string_view t = trimmed(arg(0));
      // TRIM keeps one blank of an all-blank text; TRIMN gives an empty one.
      if (t.empty()) out += ' ';
      else out.append(t);
      break;
    }
    case cTrimn: out.append(trimmed(arg(0))); break;
    case cStrip: out.append(stripped(arg(0))); break;
    case cLeft: {
      const std::string_view s = arg(0);
      // For an all-blank text the search gives npos, which min() turns into the full size, so the
      // result is the same number of blanks. LEFT and RIGHT keep the length of their argument.
      const size_t b = std::min(s.find_first_not_of(' '), s.size());
      out.append(s.substr(b)).append(b, ' ');
      break;
    }
    case cRight: {
      const std::string_view s = arg(0), t = trimmed(s);
      out.append(s.size() - t.size(), ' ').append(t);
      break;
    }
    case cUpcase: case cLowcase:
      out.append(arg(0));
      for (char& c : out) c = (char)(in.fn == cUpcase ? std::toupper((unsigned char)c) : std::tolower((unsigned char)c));
      break;
    case cCompress: {
      const std::string_view s = arg(0), drop = in.c.size() > 1 ? arg(1) : std::string_view(" ");
      for (char c : s)
        if (drop.find(c) == std::string_view::npos) out += c;
      break;
    }
    case cCat: case cCats: case cCatt: case cCatx: {
      // The first argument of CATX is the separator. CATX('-', 'a', ' ', 3) gives "a-3": the blank
      // item is passed over, and the separator is written before an item only once something has
      // been written.
      const size_t first = in.fn == cCatx ? 1 : 0;
      bool any = false;
      for (size_t k = first; k < in.c.size(); ++k) {
        const size_t at = out.size();
        if (in.c[k].kind == CharRef::None) {
          if (in.fn == cCatx && std::isnan(num(k))) continue;   // missing, like a blank item
          if (in.fn == cCatx && any) out.append(arg(0));
          appendNumber(out, num(k));
          any = true;
          continue;
        }
        std::string_view v = arg(k);
        if (in.fn == cCats || in.fn == cCatx) v = stripped(v);
        else if (in.fn == cCatt) v = trimmed(v);
        if (in.fn == cCatx) {
          if (v.empty()) continue;   // a blank item takes no separator
          if (any) out.append(arg(0));
        }
        out.append(v);
        any = any || out.size() > at;
      }
      break;
    }
    case cPut:
      if (in.fmt == '$') {
        const std::string_view s = arg(0);
        // Cuts or pads to exactly the width: "abc" with $5. gets two blanks, with $2. it is "ab".
        out.append(s.substr(0, std::min(s.size(), (size_t)in.width)));
        out.append((size_t)in.width - std::min(s.size(), (size_t)in.width), ' ');
      } else {
        putNumber(out, num(0), in.fmt, in.width, in.decimals);
      }
      break;
    default: break;
  }
  return 0;
}

}  // namespace minihost::program
