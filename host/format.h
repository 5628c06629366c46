// Formats of the host: parsing of a format specification text ('BEST12.',
// '8.3', 'PVALUE6.4') and the text of a number under a named format.
//
// The parse request is the host's 176-byte record; the caller zero-fills it
// and sets only the text pointer and length. The parser writes the format
// name into the caller's buffer without a terminator (at most 256
// characters) and the width and decimals into the two 16-bit fields, -1
// when a part is not given.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/context.h"

struct FormatSpecRequest {
  unsigned char bytes[176];
  void setText(const char* text, int16_t len) {
    std::memcpy(bytes + 42, &len, sizeof len);
    std::memcpy(bytes + 48, &text, sizeof text);
  }
  int16_t textLength() const {
    int16_t n;
    std::memcpy(&n, bytes + 42, sizeof n);
    return n;
  }
  const char* text() const {
    const char* t;
    std::memcpy(&t, bytes + 48, sizeof t);
    return t;
  }
};
static_assert(sizeof(FormatSpecRequest) == 176);

struct HostFormat {
  // Returns 0, or nonzero when the text is not a format specification.
  int (*specParse)(FormatSpecRequest* req, char* name, int16_t* width, int16_t* decimals);
  // The text of a number under a format (name without width, e.g. "BEST",
  // "" for w.d, "E", "PVALUE", "PNAME"); width 0 and decimals -1 take the
  // format's defaults. Writes at most cap - 1 bytes and a NUL; returns the
  // length of the whole text, right-aligned in the width.
  int (*formatNumber)(const char* name, int width, int decimals, double value, char* buf, size_t cap);
};

inline int qzFormatSpecParse(FormatSpecRequest* req, char* name, int16_t* width, int16_t* decimals) {
  const HostContext* c = qzContext();
  return (c && c->format) ? c->format->specParse(req, name, width, decimals) : 1;
}
inline int qzFormatNumber(const char* name, int width, int decimals, double value, char* buf, size_t cap) {
  const HostContext* c = qzContext();
  return (c && c->format) ? c->format->formatNumber(name, width, decimals, value, buf, cap) : -1;
}
