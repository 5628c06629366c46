/*
 * Turns numbers into right-aligned text and splits format specifications into name, width and
 * decimals. formatNumber chooses the notation by name and hands values that do not fit, or formats
 * it does not know, to bestText. That tries whole numbers, then fixed decimals, then E notation
 * with fewer and fewer digits. Missing values are sorted out before any arithmetic. No state is
 * kept between calls, and kFormat offers the same functions through the host's table.
 */
#include "minihost/output/numfmt.h"

#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/format.h"
#include "host/missing.h"
#include "minihost/core/host.h"
#include "minihost/output/service.h"

namespace minihost {

namespace {

std::string pad(const std::string& s, int w) {
  return (int)s.size() >= w ? s : std::string((size_t)(w - (int)s.size()), ' ') + s;
}

std::string fixed(double v, int d) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", d, v);
  std::string s = buf;
  // A negative value rounded to zero loses its sign: -0.004 with 2 decimals prints as -0.00 and
  // becomes 0.00.
  if (s == "-0" || (s.size() > 1 && s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos)) s.erase(0, 1);
  return s;
}

std::string sci(double v, int d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*E", d, v);
  return buf;
}

// The text of a missing value: ._ and .A to .Z for the special ones, .
// for every other.
std::string missingText(double v) {
  // Missing values are NaNs, which compare unequal even to themselves, so their bits are compared
  // instead.
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  if (!isMissingBits(bits)) return ".";
  if (bits == kMissingUnderscoreBits) return "._";
  const unsigned code = (unsigned)((bits >> 40) & 0xFF);
  if (code >= 0xD2 && code <= 0xEB && (bits & 0xFFFFFFFFFFull) == 0) return std::string(".") + (char)('A' + code - 0xD2);
  return ".";
}

}  // namespace

std::string bestText(double v, int w) {
  if (ismissing(v)) return pad(missingText(v), w);
  if (std::isnan(v)) return pad(".", w);
  if (std::isinf(v)) return pad(v > 0 ? "Inf" : "-Inf", w);
  if (w < 1) w = 12;
  // Integers that fit are shown whole.
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    // A whole number that is too long goes on to the notations below: 1234567 in width 5 ends as
    // 1.2E6.
    const std::string s = fixed(v, 0);
    if ((int)s.size() <= w) return pad(s, w);
  }
  // Fixed notation with as many decimals as fit, when it keeps enough digits.
  const double a = std::fabs(v);
  const int neg = v < 0 ? 1 : 0;
  auto trimmed = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (a >= 1 && a < 1e15) {
    const int intDigits = (int)std::floor(std::log10(a)) + 1;
    if (intDigits + neg <= w) {
      // Leaves room for the sign and the point and stops at 15 significant digits: 123.456789 in
      // width 8 gets 4 decimals, giving 123.4568.
      const int decimals = std::max(0, std::min(w - intDigits - neg - 1, 15 - intDigits));
      const std::string s = trimmed(fixed(v, decimals));
      // Rounding can add a digit: 999.7 in width 3 becomes 1000, fails this test and ends as 1E3.
      if ((int)s.size() <= w) return pad(s, w);
    }
  } else if (a >= 1e-4 && a < 1) {
    const int leadingZeros = -(int)std::floor(std::log10(a)) - 1;
    const int decimals = std::min(w - neg - 2, 15 + leadingZeros);
    // At least two decimals must remain after the leading zeros, otherwise E notation tells more.
    // 0.00123 in width 8 has 2 leading zeros and 6 decimals, so it stays fixed.
    if (decimals - leadingZeros >= 2) {
      const std::string s = trimmed(fixed(v, decimals));
      if ((int)s.size() <= w) return pad(s, w);
    }
  }
  for (int p = std::min(w, 15); p >= 0; --p) {
    std::string s = sci(v, p);
    // Drop zeros of the mantissa and a leading zero of the exponent.
    const size_t e = s.find('E');
    std::string mant = s.substr(0, e), ex = s.substr(e + 1);
    if (mant.find('.') != std::string::npos) {
      while (mant.back() == '0') mant.pop_back();
      if (mant.back() == '.') mant.pop_back();
    }
    const char sign = ex[0];
    std::string digits = ex.substr(1);
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    s = mant + "E" + (sign == '-' ? "-" : "") + digits;
    if ((int)s.size() <= w) return pad(s, w);
  }
  return sci(v, 0);
}

// Splits PVALUE6.4 into PVALUE, 6 and 4. out is reset first and may be partly filled when false is
// returned, so callers must not use it then.
bool parseFormatSpec(const std::string& text, FormatSpec& out) {
  out = FormatSpec{};
  size_t i = 0;
  std::string name;
  if (i < text.size() && text[i] == '$') name += text[i++];
  while (i < text.size() && (std::isalpha((unsigned char)text[i]) || text[i] == '_'))
    name += (char)std::toupper((unsigned char)text[i++]);
  // A name may end in digits only when a point follows them (BEST12.).
  size_t j = i;
  while (j < text.size() && std::isdigit((unsigned char)text[j])) ++j;
  if (j > i) out.width = std::stoi(text.substr(i, j - i));
  i = j;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t k = i;
    while (k < text.size() && std::isdigit((unsigned char)text[k])) ++k;
    if (k > i) out.decimals = std::stoi(text.substr(i, k - i));
    i = k;
  } else if (out.width >= 0 && name.empty()) {
    return false;  // a bare number is not a format
  }
  if (i != text.size() || (name.empty() && out.width < 0)) return false;
  out.name = name;
  return true;
}

std::string formatNumber(const FormatSpec& f, double v) {
  const std::string& n = f.name;
  // BEST comes before the missing test because bestText handles missing values itself.
  if (n == "BEST" || n == "BESTD") return bestText(v, f.width > 0 ? f.width : 12);
  if (ismissing(v) || std::isnan(v)) return pad(missingText(v), f.width > 0 ? f.width : 1);
  if (n == "E") {
    const int w = f.width > 0 ? f.width : 12;
    // The 7 places are the sign, the first digit, the point and a four-character exponent such as
    // E+03.
    const int d = std::max(1, w - 7);
    return pad(sci(v, d), w);
  }
  if (n == "PVALUE" || n == "PNAME") {
    const int w = f.width > 0 ? f.width : 6;
    const int d = f.decimals >= 0 ? f.decimals : (n == "PNAME" ? std::max(1, w - 2) : 4);
    // Values below the smallest one that can be shown are given as a bound: 0.00003 under
    // PVALUE6.4 prints as <.0001.
    if (v < std::pow(10.0, -d)) return pad("<." + std::string((size_t)(d - 1), '0') + "1", w);
    std::string s = fixed(v, d);
    if ((int)s.size() > w && s.rfind("0.", 0) == 0) s.erase(0, 1);
    return pad(s, w);
  }
  if (n.empty() || n == "F" || n == "COMMA") {
    const int w = f.width > 0 ? f.width : 12;
    const int d = f.decimals > 0 ? f.decimals : 0;
    const std::string s = fixed(v, d);
    // 123456.789 under 8.3 needs 10 places, so bestText shows 123456.8 instead.
    return (int)s.size() <= w ? pad(s, w) : bestText(v, w);
  }
  // Formats this host does not know show the value in its best form.
  return bestText(v, f.width > 0 ? f.width : 12);
}

std::string formatNumber(const std::string& spec, double v) {
  FormatSpec f;
  if (!parseFormatSpec(spec, f)) f = FormatSpec{"BEST", 12, -1};
  return formatNumber(f, v);
}

namespace {

int specParse(FormatSpecRequest* req, char* name, int16_t* width, int16_t* decimals) {
  const std::string text(req->text() ? req->text() : "", (size_t)std::max<int16_t>(req->textLength(), 0));
  FormatSpec f;
  if (!parseFormatSpec(text, f)) {
    *width = -1;
    *decimals = -1;
    return 1;
  }
  std::memcpy(name, f.name.data(), std::min<size_t>(f.name.size(), 256));
  *width = (int16_t)f.width;
  *decimals = (int16_t)f.decimals;
  return 0;
}

// Returns the full length even when buf receives less, so a result of cap or more tells the caller
// that the text was cut.
int formatNumberEntry(const char* name, int width, int decimals, double value, char* buf, size_t cap) {
  FormatSpec f{name ? std::string(name) : std::string(), width > 0 ? width : -1, decimals};
  for (char& c : f.name) c = (char)std::toupper((unsigned char)c);
  const std::string s = formatNumber(f, value);
  if (buf && cap) {
    const size_t n = std::min(cap - 1, s.size());
    std::memcpy(buf, s.data(), n);
    buf[n] = 0;
  }
  return (int)s.size();
}

}  // namespace

const HostFormat kFormat = {specParse, formatNumberEntry};

}  // namespace minihost
