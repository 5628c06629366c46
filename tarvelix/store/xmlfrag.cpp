/*
 * Builds the XML text of a stored fragment piece by piece. Elements are appended to the one string
 * text_ in call order, so the calls alone decide the nesting, and a list opened with listBeg stays
 * open until listEnd. Names pass through attribute escaping, texts through CDATA sections and
 * doubles through modstore_numtext, so callers hand over raw values.
 */
#include "tarvelix/store/xmlfrag.h"

#include <bit>
#include <charconv>
#include <cmath>

#include "host/missing.h"

std::string modstore_numtext(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  if (isMissingBits(bits)) {
    // Bits 40 to 47 hold the missing value's code: 0xD2 gives .A, 0xD4 gives .C and 0xEB gives .Z;
    // codes outside that range, except 0xD0, become a plain dot.
    const unsigned code = (unsigned)((bits >> 40) & 0xFF);
    if (code == 0xD0) return "._";
    if (code >= 0xD2 && code <= 0xD2 + 25) return std::string(".") + (char)('A' + (code - 0xD2));
    return ".";
  }
  if (std::isnan(v)) return ".";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  char buf[40];
  // Writes the shortest text that reads back as the same double, at most 24 characters, so buf
  // cannot run out.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string modstore_escattr(std::string_view s) {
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

std::string modstore_cdata(std::string_view s) {
  // "]]>" cannot stand inside a section: end the section after "]]" and
  // begin the next one with ">".
  std::string out = "<![CDATA[";
  size_t from = 0;
  // For a]]>b the first section holds a]] and the second >b, which a parser joins again.
  for (size_t at = s.find("]]>"); at != std::string_view::npos; at = s.find("]]>", at + 1)) {
    out.append(s.substr(from, at + 2 - from));
    out += "]]><![CDATA[";
    from = at + 2;
  }
  out.append(s.substr(from));
  out += "]]>";
  return out;
}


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
  // Formatted as an integer, so values above 2^53 keep all their digits.
  text_ += std::to_string(v);
  text_ += "</N>";
}

void XmlFragment::flag(std::string_view name, bool on) {
  // An absent element means off.
  if (on) integer(name, 1);
}

void XmlFragment::numList(std::string_view name, const std::vector<double>& values) {
  if (values.empty()) return;
  listBeg(name);
  for (double v : values) num("Value", v);
  listEnd();
}

bool XmlFragment::nameList(std::string_view name, const std::vector<std::string>& names) {
  if (names.empty()) return false;
  std::string joined;
  for (const std::string& n : names) {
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
  if (fullName.empty() || fullName[0] == ' ') return;
  listBeg(name);
  str("Fullname", fullName);
  const size_t dot = fullName.find('.');
  // WORK.FIT gives WORK; a prefix that is empty or longer than 8 characters leaves only Fullname.
  if (dot != std::string_view::npos && dot > 0 && dot <= 8) str("Libname", fullName.substr(0, dot));
  listEnd();
}
