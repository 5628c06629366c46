#include "tarvelix/frame/bytes.h"

#include <cstring>

namespace {
using uchar = unsigned char;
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
    if (w != pattern) break;
    i += 8;
  }
  for (; i < n; ++i)
    if (U(buf)[i] != b) return (int64_t)i;
  return -1;
}

int32_t zstrstr(const char* hay, int32_t haylen, const char* needle, int32_t needlelen) {
  if (!needle || needlelen == 0) return 0;
  const int64_t m = needlelen < 0 ? (int64_t)std::strlen(needle) : needlelen;
  if (m == 0) return 0;
  if (!hay || haylen <= 0 || m > haylen) return -1;
  const uchar first = U(needle)[0];
  for (int64_t i = 0; i + m <= haylen; ++i)
    if (U(hay)[i] == first && std::memcmp(hay + i + 1, needle + 1, (size_t)(m - 1)) == 0) return (int32_t)i;
  return -1;
}

int32_t zmemalleq(int c, const char* buf, int32_t n) {
  return n < 1 ? 1 : zmemalleqn(c, buf, (uint64_t)n);
}

int32_t zmemalleqn(int c, const char* buf, uint64_t n) {
  if (n == 0) return 1;
  return zmemspnne(buf, n, c) < 0 ? 1 : 0;
}

int32_t zitoa(int32_t value, char* buf) {
  char tmp[12];
  int k = 0;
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
