// Name services: splitting dotted names, normalising variable names and
// generated name suffixes.
#include <cctype>
#include <cstring>

#include "minihost/tables/names.h"

namespace minihost::tables {

int nameSplit(int kind, const char* text, int32_t len, int32_t* count, int32_t maxParts, HostNamePart* parts) {
  (void)kind;
  if (count) *count = 0;
  if (!text || !parts || maxParts < 1) return kStatusBadArg;
  if (len < 0) len = (int32_t)std::strlen(text);
  // trim blanks around the whole name
  int32_t b = 0, e = len;
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\0')) --e;
  for (int32_t i = 0; i < maxParts; ++i) {
    parts[i].len = 0;
    std::memset(parts[i].text, ' ', sizeof parts[i].text);
    parts[i].src = nullptr;
  }
  if (b == e) return kStatusBadName;
  struct Span {
    int32_t b, e;
  };
  Span spans[16];
  int32_t n = 0;
  int32_t s = b;
  for (int32_t i = b; i <= e; ++i) {
    if (i == e || text[i] == '.') {
      if (n == 16) return kStatusBadName;
      spans[n++] = {s, i};
      s = i + 1;
    }
  }
  if (n > maxParts) return kStatusBadName;
  // part 0 is the library: a name with a single part starts in part 1
  const int32_t first = (n == 1 && maxParts > 1) ? 1 : 0;
  // Every part is a name (a letter or underscore, then letters, digits and
  // underscores) that fits its field whole: a library at most 8
  // characters, any other part at most 32. A longer part is refused, never
  // cut: a cut name can address another member or model.
  for (int32_t i = 0; i < n; ++i) {
    const int32_t l = spans[i].e - spans[i].b;
    const bool library = first + i == 0 && maxParts > 1;
    if (l < 1 || l > (library ? kNameLibraryMax : kNamePartMax)) return kStatusBadName;
    const char* t = text + spans[i].b;
    for (int32_t k = 0; k < l; ++k) {
      const unsigned char c = (unsigned char)t[k];
      if (!(std::isalpha(c) || c == '_' || (k > 0 && std::isdigit(c)))) return kStatusBadName;
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    HostNamePart& p = parts[first + i];
    const int32_t l = spans[i].e - spans[i].b;
    p.len = (uint16_t)l;
    p.src = text + spans[i].b;
    std::memcpy(p.text, p.src, (size_t)l);
  }
  if (count) *count = n;
  return 0;
}

int32_t nameNormalize(int flags, char* text, int32_t len) {
  (void)flags;
  if (!text) return 0;
  if (len < 0) len = (int32_t)std::strlen(text);
  int32_t n = len;
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\0')) --n;
  for (int32_t i = 0; i < n; ++i) {
    const unsigned char c = (unsigned char)text[i];
    if (!(std::isalnum(c) || c == '_') || (i == 0 && std::isdigit(c))) text[i] = '_';
  }
  return n;
}

int nameSuffixFormat(uint64_t value, int32_t width, char* scratch, char* at) {
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  if (!at || width < 1) return kStatusBadArg;
  // mix the bits so that nearby values give different suffixes
  uint64_t x = value * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  for (int32_t i = width - 1; i >= 0; --i) {
    at[i] = digits[x % 36];
    x /= 36;
  }
  if (scratch) std::memcpy(scratch, at, (size_t)width);
  return 0;
}

}  // namespace minihost::tables
