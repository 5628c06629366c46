/*
 * These routines work on byte buffers whose length the caller gives, and on decimal text. The
 * searches return an index or -1; zstrchr and zstrrchr both go through zmemchr, and the all-equal
 * tests rest on zmemspnne, the search for the first differing byte. Number output makes its digits
 * from the low end, and zitofield formats through zitoright before it shifts the text left.
 */
#include "tarvelix/frame/bytes.h"

#include <cstring>

namespace {
using uchar = unsigned char;
// A plain char may be signed. Through this view the byte 0xE9 reads as 233, which the tests
// against (uchar)c and the order in zmemcmp3 need.
inline const uchar* U(const char* p) { return reinterpret_cast<const uchar*>(p); }
}  // namespace

int32_t zmemidx(const char* buf, int32_t n, int c) {
  for (int32_t i = 0; i < n; ++i)
    if (U(buf)[i] == (uchar)c) return i;
  return -1;
}

int32_t zmemidxn(const char* buf, int32_t n, int c) { return buf ? zmemidx(buf, n, c) : -1; }

int64_t zmemchr(const char* buf, uint64_t n, int c) {
  if (!buf || n == 0) return -1;
  const void* p = std::memchr(buf, (uchar)c, n);
  return p ? (int64_t)(static_cast<const char*>(p) - buf) : -1;
}

int32_t zstrchr(const char* buf, int32_t n, int c) {
  if (!buf || n < 0) return -1;
  return (int32_t)zmemchr(buf, (uint64_t)n, c);
}

// Searches forward again from one past each hit: for 'a' in "abca" the hits are 0 and 3, then from
// is 4, equal to n, and 3 is returned.
int32_t zstrrchr(const char* buf, int32_t n, int c) {
  if (!buf || n < 1) return -1;
  int64_t last = -1, from = 0;
  for (;;) {
    const int64_t k = zmemchr(buf + from, (uint64_t)(n - from), c);
    if (k < 0) break;
    last = from + k;
    from = last + 1;
    if (from >= n) break;
  }
  return (int32_t)last;
}

int32_t zmempbrk(const char* buf, int32_t n, const char* set, int32_t setn) {
  if (!buf || !set || n < 1 || setn < 1) return -1;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t k = 0; k < setn; ++k)
      if (U(buf)[i] == U(set)[k]) return i;
  return -1;
}

int32_t zmemnotin(const char* buf, int32_t n, const char* set, int32_t setn) {
  // Tested before the empty set, so an empty buffer gives -1 even when the set is empty too.
  if (n < 1) return -1;
  if (setn < 1 || !set) return 0;
  for (int32_t i = 0; i < n; ++i) {
    bool found = false;
    for (int32_t k = 0; k < setn && !found; ++k) found = U(buf)[i] == U(set)[k];
    if (!found) return i;
  }
  return -1;
}

int64_t zmemspnne(const char* buf, uint64_t n, int c) {
  if (!buf || n == 0) return -1;
  const uchar b = (uchar)c;
  uint64_t i = 0;
  // eight bytes per step, then byte by byte inside the differing word
  uint64_t pattern;
  std::memset(&pattern, b, 8);
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, buf + i, 8);
    // i still stands at the start of the differing word, so the byte loop finds the exact index
    // whatever the machine's byte order.
    if (w != pattern) break;
    i += 8;
  }
  for (; i < n; ++i)
    if (U(buf)[i] != b) return (int64_t)i;
  return -1;
}

int32_t zstrstr(const char* hay, int32_t haylen, const char* needle, int32_t needlelen) {
  // The needle is tested before hay, so an empty needle is found at 0 even in a null hay.
  if (!needle || needlelen == 0) return 0;
  const int64_t m = needlelen < 0 ? (int64_t)std::strlen(needle) : needlelen;
  if (m == 0) return 0;
  if (!hay || haylen <= 0 || m > haylen) return -1;
  const uchar first = U(needle)[0];
  for (int64_t i = 0; i + m <= haylen; ++i)
    if (U(hay)[i] == first && std::memcmp(hay + i + 1, needle + 1, (size_t)(m - 1)) == 0) return (int32_t)i;
  return -1;
}

int32_t zmemmem(const char* hay, int32_t haylen, const char* needle, int32_t needlelen) {
  if (needlelen <= 0) return 0;
  if (haylen < needlelen) return -1;
  for (int32_t i = 0; i <= haylen - needlelen; ++i)
    if (std::memcmp(hay + i, needle, (size_t)needlelen) == 0) return i;
  return -1;
}

int32_t zmemalleq(int c, const char* buf, int32_t n) {
  return n < 1 ? 1 : zmemalleqn(c, buf, (uint64_t)n);
}

int32_t zmemalleqn(int c, const char* buf, uint64_t n) {
  if (n == 0) return 1;
  return zmemspnne(buf, n, c) < 0 ? 1 : 0;
}

void zmemset(char* buf, int c, int64_t n) {
  if (n > 0) std::memset(buf, (uchar)c, (size_t)n);
}

int32_t zmemcmp3(const char* a, const char* b, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    if (U(a)[i] != U(b)[i]) return U(a)[i] < U(b)[i] ? -1 : 1;
  return 0;
}

void zmemcopy(const char* src, char* dst, int64_t n) {
  // memmove gives the forward copy's result in every overlap it allows
  if (n > 0) std::memmove(dst, src, (size_t)n);
}

void zmemmove(const char* src, char* dst, int64_t n) {
  if (n > 0) std::memmove(dst, src, (size_t)n);
}

void zstrcpy(const char* src, char* dst) {
  if (!dst) return;
  if (!src) {
    dst[0] = 0;
    return;
  }
  std::memmove(dst, src, std::strlen(src) + 1);
}

int32_t zitoa(int32_t value, char* buf) {
  char tmp[12];
  int k = 0;
  // Negating as unsigned keeps -2147483648 defined: its magnitude 2147483648 fits uint32_t but not
  // int32_t.
  uint32_t mag = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
  do {
    tmp[k++] = (char)('0' + mag % 10);
    mag /= 10;
  } while (mag);
  int32_t n = 0;
  if (value < 0) buf[n++] = '-';
  while (k > 0) buf[n++] = tmp[--k];
  return n;
}

int32_t zitoright(int32_t value, char* buf, int32_t width) {
  if (width < 1) return -1;
  const bool neg = value < 0;
  uint32_t mag = neg ? 0u - (uint32_t)value : (uint32_t)value;
  int32_t pos = width;  // next position to fill, leftwards
  do {
    buf[--pos] = (char)('0' + mag % 10);
    mag /= 10;
  } while (mag && pos > 0);
  // Either digits are left over or no column remains for the sign: -123 in width 3 fills all three
  // columns with digits, so the field becomes "***".
  if (mag || (neg && pos == 0)) {
    std::memset(buf, '*', (size_t)width);
    return -1;
  }
  if (neg) buf[--pos] = '-';
  if (pos > 0) std::memset(buf, ' ', (size_t)pos);
  return 0;
}

void zitofield(int32_t value, int32_t width, char* buf) {
  if (width == 0 || width > 15 || width < -15) return;
  const int32_t w = width < 0 ? -width : width;
  char field[16];
  zitoright(value, field, w);
  if (width > 0) {
    std::memcpy(buf, field, (size_t)w);
    return;
  }
  // A value of 42 with width -5 gives the field "   42", lead 3, and "42   " in buf. A field of
  // asterisks has no leading blanks and is copied as it is.
  int32_t lead = 0;
  while (lead < w && field[lead] == ' ') ++lead;
  std::memset(buf, ' ', (size_t)w);
  std::memcpy(buf, field + lead, (size_t)(w - lead));
}

int32_t zatoi(const char* text, int32_t n, int32_t allowsign, int32_t* consumed, int32_t* value) {
  if (n < 0) return -2;
  const uchar* t = U(text);
  int32_t i = 0;
  while (i < n && t[i] == ' ') ++i;
  if (i == n) {
    *value = 0;
    *consumed = n;
    return -1;
  }
  bool neg = false;
  if (t[i] == '+' || t[i] == '-') {
    if (!allowsign) {
      *value = 0;
      *consumed = i;
      return -3;
    }
    neg = t[i] == '-';
    ++i;
    while (i < n && t[i] == ' ') ++i;
    // Blanks between sign and digits are accepted, so "- 5" gives -5. This test also keeps t[i]
    // below from being read at i == n.
    if (i == n || t[i] < '0' || t[i] > '9') {
      *value = 0;
      *consumed = i;
      return -3;
    }
  }
  if (t[i] < '0' || t[i] > '9') {
    *value = 0;
    *consumed = i;
    return -1;
  }
  // Accumulate the magnitude as a positive value; the limits keep it
  // inside 32 bits, with -2147483648 produced by negating at the end.
  uint32_t v = 0;
  while (i < n && t[i] >= '0' && t[i] <= '9') {
    const uint32_t d = (uint32_t)(t[i] - '0');
    // Tested before the multiplication, so v cannot wrap. After 214748364 a final 7 is the highest
    // digit for a positive value (2147483647), and 8 is allowed only after a minus sign.
    if (v > 214748364u || (v == 214748364u && (d == 9 || (d == 8 && !neg)))) {
      while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
      *value = 0;
      *consumed = i;
      return -4;
    }
    v = v * 10 + d;
    ++i;
  }
  *value = neg ? (int32_t)(0u - v) : (int32_t)v;
  *consumed = i;
  return 0;
}
