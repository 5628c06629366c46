/*
 * Compares, trims, copies and changes the case of counted texts, treating trailing blanks as
 * padding in most comparisons. The ordering functions return a negative, zero or positive value,
 * often the 1-based position of the first difference with its sign. Lengths pass through
 * effectiveLength where null and -1 are allowed; elsewhere the caller must give the true length.
 * Collating functions prefer the host's compare routine, then its weight table, then plain byte
 * order.
 */
#include "tarvelix/frame/names.h"

#include <cstring>

#include "host/kernel.h"

namespace {

using uchar = unsigned char;

// Changes ASCII a to z only; other bytes, including those above 127, stay as they are.
inline uchar up(uchar c) { return (c >= 'a' && c <= 'z') ? (uchar)(c - 32) : c; }

// The copy through memcpy allows loads from unaligned addresses.
inline uint64_t load8(const uchar* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
constexpr uint64_t kBlanks8 = 0x2020202020202020ull;

// blankcmp on weights w(byte); the tail of the longer text is compared
// with the untranslated blank value.
template <class Weight>
int64_t paddedCompare(const uchar* a, int64_t alen, const uchar* b, int64_t blen, Weight w) {
  // "abc" against "abd" differs at index 2 and gives -3. "ab" against "ab!" gives -3 too, because
  // the missing byte counts as a blank and '!' sorts above it.
  const int64_t m = alen < blen ? alen : blen;
  for (int64_t i = 0; i < m; ++i) {
    const uchar x = w(a[i]), y = w(b[i]);
    if (x != y) return x < y ? -(i + 1) : i + 1;
  }
  if (alen == blen) return 0;
  if (alen > blen) {
    for (int64_t i = m; i < alen; ++i) {
      const uchar x = w(a[i]);
      if (x != ' ') return x < ' ' ? -(i + 1) : i + 1;
    }
  } else {
    for (int64_t i = m; i < blen; ++i) {
      const uchar y = w(b[i]);
      if (y != ' ') return y < ' ' ? i + 1 : -(i + 1);
    }
  }
  return 0;
}

// The null and -1 rules shared by blankcmp, blankicmp and collcmp.
inline int32_t effectiveLength(const char* t, int32_t n) {
  if (!t) return 0;
  if (n == -1) return (int32_t)zstrlen(t);
  return n;
}

const uchar* collateWeights() {
  // Built once, on the first call, and used when the host has no table of its own.
  static const uchar* identity = [] {
    static uchar t[256];
    for (int i = 0; i < 256; ++i) t[i] = (uchar)i;
    return t;
  }();
  const HostKernel* k = qzKernel();
  return (k && k->collateTable) ? k->collateTable : identity;
}

}  // namespace

int32_t strtrimlen(const char* text, int32_t n) {
  // A length of 0 or below is returned unchanged; an all-blank text gives 0.
  if (n < 1) return n;
  const uchar* t = reinterpret_cast<const uchar*>(text);
  while (n > 0 && t[n - 1] == ' ') --n;
  return n;
}

uint64_t trimlen(const char* text, uint64_t n) {
  if (!text || n == 0) return 0;
  // Drops eight blanks at a time from the end, then finishes byte by byte.
  const uchar* t = reinterpret_cast<const uchar*>(text);
  while (n >= 8 && load8(t + n - 8) == kBlanks8) n -= 8;
  while (n > 0 && t[n - 1] == ' ') --n;
  return n;
}

int32_t blankcmp(const char* a, int32_t alen, const char* b, int32_t blen) {
  alen = effectiveLength(a, alen);
  blen = effectiveLength(b, blen);
  return (int32_t)paddedCompare(reinterpret_cast<const uchar*>(a), alen, reinterpret_cast<const uchar*>(b),
                                blen, [](uchar c) { return c; });
}

int64_t blankpadcmp(const char* a, int64_t alen, const char* b, int64_t blen) {
  if (!a) alen = 0;
  if (!b) blen = 0;
  const uchar* x = reinterpret_cast<const uchar*>(a);
  const uchar* y = reinterpret_cast<const uchar*>(b);
  const int64_t m = alen < blen ? alen : blen;
  int64_t i = 0;
  // Whole words first; a differing word is finished byte by byte.
  while (i + 8 <= m && load8(x + i) == load8(y + i)) i += 8;
  for (; i < m; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -(i + 1) : i + 1;
  if (alen == blen) return 0;
  const uchar* t = alen > blen ? x : y;
  const int64_t n = alen > blen ? alen : blen;
  // The tail is judged as if the longer text were a; the factor turns the result round when it is
  // b.
  const int64_t sign = alen > blen ? 1 : -1;
  i = m;
  while (i + 8 <= n && load8(t + i) == kBlanks8) i += 8;
  for (; i < n; ++i)
    if (t[i] != ' ') return (t[i] < ' ' ? -(i + 1) : i + 1) * sign;
  return 0;
}

int32_t blankicmp(const char* a, int32_t alen, const char* b, int32_t blen) {
  alen = effectiveLength(a, alen);
  blen = effectiveLength(b, blen);
  const uchar* x = reinterpret_cast<const uchar*>(a);
  const uchar* y = reinterpret_cast<const uchar*>(b);
  const int32_t m = alen < blen ? alen : blen;
  for (int32_t i = 0; i < m; ++i) {
    if (x[i] == y[i]) continue;
    const uchar p = up(x[i]), q = up(y[i]);
    // Differences in the common part return the byte difference, "a" against "C" giving 65 - 67 =
    // -2, while the tail returns a position. Only the sign is comparable between the two.
    if (p != q) return (int32_t)p - (int32_t)q;
  }
  if (alen == blen) return 0;
  if (alen > blen) {
    for (int32_t i = m; i < alen; ++i) {
      const uchar c = up(x[i]);
      if (c != ' ') return c < ' ' ? -(i + 1) : i + 1;
    }
  } else {
    for (int32_t i = m; i < blen; ++i) {
      const uchar c = up(y[i]);
      if (c != ' ') return c < ' ' ? i + 1 : -(i + 1);
    }
  }
  return 0;
}

// Does not stop at a NUL, so both texts must have n readable bytes.
int32_t zstrnicmp(const char* a, const char* b, int32_t n) {
  const uchar* x = reinterpret_cast<const uchar*>(a);
  const uchar* y = reinterpret_cast<const uchar*>(b);
  for (int32_t i = 0; i < n; ++i) {
    const uchar p = up(x[i]), q = up(y[i]);
    if (p != q) return (int32_t)p - (int32_t)q;
  }
  return 0;
}

int32_t collcmp(const char* a, int32_t alen, const char* b, int32_t blen, int32_t flags) {
  (void)flags;
  alen = effectiveLength(a, alen);
  blen = effectiveLength(b, blen);
  const uchar* x = reinterpret_cast<const uchar*>(a);
  const uchar* y = reinterpret_cast<const uchar*>(b);
  const HostKernel* k = qzKernel();
  if (k && k->collateCompare) {
    // The host's compare orders byte runs; ask it one position at a time so
    // that the result still names the first differing position.
    static const uchar blank = ' ';
    const int32_t m = alen < blen ? alen : blen;
    for (int32_t i = 0; i < m; ++i) {
      if (x[i] == y[i]) continue;
      const int r = k->collateCompare(x + i, y + i, 1);
      // Bytes that differ but collate as equal give 0 here, and the scan goes on.
      if (r != 0) return r < 0 ? -(i + 1) : i + 1;
    }
    for (int32_t i = m; i < alen; ++i) {
      const int r = k->collateCompare(x + i, &blank, 1);
      if (r != 0) return r < 0 ? -(i + 1) : i + 1;
    }
    for (int32_t i = m; i < blen; ++i) {
      const int r = k->collateCompare(&blank, y + i, 1);
      if (r != 0) return r < 0 ? -(i + 1) : i + 1;
    }
    return 0;
  }
  const uchar* t = collateWeights();
  return (int32_t)paddedCompare(x, alen, y, blen, [t](uchar c) { return t[c]; });
}

int32_t collequal(const char* a, int32_t alen, const char* b, int32_t blen) {
  // No blank padding here, unlike collcmp: texts of different length are unequal even if only
  // blanks separate them.
  if (alen != blen) return 0;
  const uchar* x = reinterpret_cast<const uchar*>(a);
  const uchar* y = reinterpret_cast<const uchar*>(b);
  const HostKernel* k = qzKernel();
  if (k && k->collateCompare) return k->collateCompare(x, y, alen > 0 ? (size_t)alen : 0) == 0;
  if (alen <= 0) return 1;
  const uchar* t = collateWeights();
  for (int32_t i = 0; i < alen; ++i)
    if (t[x[i]] != t[y[i]]) return 0;
  return 1;
}

// The sign of width picks the form. "abcdef" with width 4 gives "abcd", blank-padded if shorter;
// with width -4 it gives "abc" and a NUL in four bytes. The return value counts the bytes copied,
// without padding or terminator.
int32_t zfldcopyn(const char* src, int32_t srclen, char* dst, int32_t width) {
  if (width >= 0) {
    if (!src) {
      std::memset(dst, ' ', (size_t)width);
      return 0;
    }
    int32_t n = srclen < width ? srclen : width;
    if (n < 0) n = 0;
    std::memmove(dst, src, (size_t)n);
    std::memset(dst + n, ' ', (size_t)(width - n));
    return n;
  }
  // Widened before negation, so even the smallest int32_t does not overflow.
  const int64_t cap = -(int64_t)width - 1;
  if (!src) {
    dst[0] = 0;
    return 0;
  }
  int32_t n = (int32_t)(srclen < cap ? srclen : cap);
  if (n < 0) n = 0;
  std::memmove(dst, src, (size_t)n);
  dst[n] = 0;
  return n;
}

void zfldcopy(const char* src, int32_t srclen, char* dst, int32_t width) {
  if (width <= 0) return;
  // A null source or a negative length leaves a field of blanks only.
  int32_t n = srclen < width ? srclen : width;
  if (!src || n < 0) n = 0;
  if (n > 0) std::memmove(dst, src, (size_t)n);
  std::memset(dst + n, ' ', (size_t)(width - n));
}

// Plain loops with no branches in the body: the compiler turns them into
// sixteen-byte steps.
void zupcase(char* buf, int64_t n) {
  uchar* p = reinterpret_cast<uchar*>(buf);
  // The unsigned wrap makes one test do for both ends of the range: 'b' gives 1 and is changed,
  // 'A' gives 224 and is not.
  for (int64_t i = 0; i < n; ++i) p[i] = (uchar)(p[i] - ((uchar)(p[i] - 'a') < 26 ? 32 : 0));
}

void zlowcase(char* buf, int64_t n) {
  uchar* p = reinterpret_cast<uchar*>(buf);
  for (int64_t i = 0; i < n; ++i) p[i] = (uchar)(p[i] + ((uchar)(p[i] - 'A') < 26 ? 32 : 0));
}

// Returns a pointer into text, so the result is not terminated and is valid only with *len. For
// two blanks, 'ab ' in quotes and one more blank (8 bytes), the result starts at index 3 with
// length 2.
const char* zdequote(const char* text, int64_t* len) {
  int64_t n = *len;
  if (n <= 0) {
    *len = 0;
    return text;
  }
  const uchar* t = reinterpret_cast<const uchar*>(text);
  int64_t first = 0;
  while (first < n && t[first] == ' ') ++first;
  if (first == n) {
    *len = 0;
    return text + first;
  }
  uchar quote = 0;
  if (t[first] == '"' || t[first] == '\'') {
    quote = t[first];
    ++first;
    while (first < n && t[first] == ' ') ++first;
  }
  int64_t end = n;  // one past the last kept byte
  while (end > first && t[end - 1] == ' ') --end;
  // An opening quote is dropped even without a matching close; a closing one goes only if it is
  // the same character. Blanks just inside the quotes are trimmed too.
  if (quote && end > first && t[end - 1] == quote) {
    --end;
    while (end > first && t[end - 1] == ' ') --end;
  }
  *len = end - first;
  return text + first;
}

int64_t zstrlen(const char* text) { return text ? (int64_t)std::strlen(text) : 0; }
