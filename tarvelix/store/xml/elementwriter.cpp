// The XML element writer of stored models (see elementwriter.h).
#include "tarvelix/store/xml/elementwriter.h"

#include <bit>
#include <charconv>
#include <cmath>

#include "host/missing.h"

// Finite values go through std::to_chars, and the host's missing values are told apart by one byte
// of their bit pattern. XmlFragment::num writes the result as it stands, so the text must need no
// escaping.
std::string modstore_numtext(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  // This test must come before the NaN test, which would flatten every special missing value to a
  // plain ".".
  if (isMissingBits(bits)) {
    const unsigned code = (unsigned)((bits >> 40) & 0xFF);
    if (code == 0xD0) return "._";
    // The byte counts up from 0xD2 for A, so 0xD4 gives 'A' + 2 and the text ".C". A byte outside
    // both cases falls through to ".".
    if (code >= 0xD2 && code <= 0xD2 + 25) return std::string(".") + (char)('A' + (code - 0xD2));
    return ".";
  }
  // A NaN that is not a host missing value loses its bits here: modml_readnumber turns the "."
  // into the ordinary missing value.
  if (std::isnan(v)) return ".";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  char buf[40];
  // Without a precision argument std::to_chars picks the shortest digits that read back to the
  // same double. It writes no terminator, so the length comes from r.ptr.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string modstore_xmltext(std::string_view s) {
  // U+FFFD for a byte that does not begin or continue a well-formed UTF-8
  // sequence (overlong forms, surrogates and code points past U+10FFFF
  // included) and for a control character XML does not allow.
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') out += kReplacement;
      else out += (char)c;
      ++i;
      continue;
    }
    size_t len = 0;
    // The range allowed for the second byte; a few lead bytes narrow it below, and later bytes use
    // the full 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
      // surrogate.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // len is still 0 for a byte that cannot lead a sequence. The bound also stops a sequence cut
    // off by the end of s, so the loop below does not read past it.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char d = p[i + k];
      ok = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
    }
    // U+FFFE and U+FFFF are no XML characters either.
    if (ok && len == 3 && c == 0xEF && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF)) ok = false;
    if (!ok) {
      out += kReplacement;
      // Only one byte is passed, and the rest is examined afresh: E2 41 gives U+FFFD and then "A",
      // while the surrogate ED A0 80 gives three U+FFFD.
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string modstore_escattr(std::string_view raw) {
  const std::string s = modstore_xmltext(raw);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string modstore_cdata(std::string_view raw) {
  const std::string text = modstore_xmltext(raw);
  const std::string_view s = text;
  // "]]>" cannot stand inside a section: end the section after "]]" and
  // begin the next one with ">".
  std::string out = "<![CDATA[";
  size_t from = 0;
  // For "a]]>b" the match is at 1: "a]]" closes the first section and ">b" opens the next, giving
  // <![CDATA[a]]]]><![CDATA[>b]]>.
  for (size_t at = s.find("]]>"); at != std::string_view::npos; at = s.find("]]>", at + 1)) {
    out.append(s.substr(from, at + 2 - from));
    out += "]]><![CDATA[";
    from = at + 2;
  }
  out.append(s.substr(from));
  out += "]]>";
  return out;
}


// Writes only the opening tag; the caller must close it with listEnd, since nothing here tracks
// open lists.
void XmlFragment::listBeg(std::string_view name) {
  text_ += "<L n=\"";
  text_ += modstore_escattr(name);
  text_ += "\">";
}

void XmlFragment::listEnd() { text_ += "</L>"; }

void XmlFragment::str(std::string_view name, std::string_view text) {
  text_ += "<S n=\"";
  text_ += modstore_escattr(name);
  text_ += "\">";
  text_ += modstore_cdata(text);
  text_ += "</S>";
}

void XmlFragment::num(std::string_view name, double v) {
  text_ += "<N n=\"";
  text_ += modstore_escattr(name);
  text_ += "\">";
  text_ += modstore_numtext(v);
  text_ += "</N>";
}

void XmlFragment::integer(std::string_view name, int64_t v) {
  text_ += "<N n=\"";
  text_ += modstore_escattr(name);
  text_ += "\">";
  text_ += std::to_string(v);
  text_ += "</N>";
}

void XmlFragment::flag(std::string_view name, bool on) {
  if (on) integer(name, 1);
}

void XmlFragment::numList(std::string_view name, const std::vector<double>& values) {
  if (values.empty()) return;
  listBeg(name);
  // The elements share one name, so their order alone tells the values apart.
  for (double v : values) num("Value", v);
  listEnd();
}

bool XmlFragment::nameList(std::string_view name, const std::vector<std::string>& names) {
  if (names.empty()) return false;
  std::string joined;
  for (const std::string& n : names) {
    // The comma is the only separator, so a name must not contain one; NumVars lets the reader
    // check the count.
    if (!joined.empty()) joined += ',';
    joined += n;
  }
  listBeg(name);
  str("VarNames", joined);
  integer("NumVars", (int64_t)names.size());
  listEnd();
  return true;
}

void XmlFragment::libRef(std::string_view name, std::string_view fullName) {
  // A leading blank counts as no reference at all, so not even an empty list is written.
  if (fullName.empty() || fullName[0] == ' ') return;
  listBeg(name);
  str("Fullname", fullName);
  const size_t dot = fullName.find('.');
  // "WORK.FIT" has its dot at 4 and gives the Libname "WORK"; with no dot, a leading dot or more
  // than 8 characters before it, only Fullname is written.
  if (dot != std::string_view::npos && dot > 0 && dot <= 8) str("Libname", fullName.substr(0, dot));
  listEnd();
}
