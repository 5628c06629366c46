// Printed output of the host (the listing): text placed at a column of the
// current line, line ends, page ejects and the print state (line size and
// lines left on the page). Columns count from 1.
#pragma once
#include <cstdarg>
#include <cstddef>
#include "host/context.h"

struct HostPrintState {
  int lineSize;
  int pageSize;
  int linesLeft;
};

struct HostPrint {
  void (*text)(int column, const char* text, size_t len);
  void (*lineEnd)(void);
  void (*newPage)(void);
  void (*state)(HostPrintState* st);
  // Formatted text to a destination (null: the printed output); alt 1
  // writes through the alternative destination writer.
  void (*destPrintv)(void* dest, int alt, const char* fmt, va_list ap);
};

inline void qzPrintText(int column, const char* text, size_t len) {
  const HostContext* c = qzContext();
  if (c && c->print) c->print->text(column, text, len);
}
inline void qzPrintLineEnd() {
  const HostContext* c = qzContext();
  if (c && c->print) c->print->lineEnd();
}
inline void qzPrintNewPage() {
  const HostContext* c = qzContext();
  if (c && c->print) c->print->newPage();
}
inline HostPrintState qzPrintState() {
  HostPrintState s{80, 60, 60};
  const HostContext* c = qzContext();
  if (c && c->print) c->print->state(&s);
  return s;
}
inline void qzPrintPageNew() { qzPrintNewPage(); }
inline void qzDestPrintf(void* dest, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline void qzDestPrintf(void* dest, const char* fmt, ...) {
  const HostContext* c = qzContext();
  if (!c || !c->print || !c->print->destPrintv) return;
  va_list ap;
  va_start(ap, fmt);
  c->print->destPrintv(dest, 0, fmt, ap);
  va_end(ap);
}
inline void qzDestPrintfAlt(void* dest, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline void qzDestPrintfAlt(void* dest, const char* fmt, ...) {
  const HostContext* c = qzContext();
  if (!c || !c->print || !c->print->destPrintv) return;
  va_list ap;
  va_start(ap, fmt);
  c->print->destPrintv(dest, 1, fmt, ap);
  va_end(ap);
}
