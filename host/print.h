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

  // Line printer. The current line starts at the indent (a 1-based
  // column); the position counts columns from there (0-based).
  void (*stateEx)(struct HostPrintStateEx* st);
  void (*setPosition)(int position);
  void (*setIndent)(int indent);
  void (*setLineKind)(char kind);     // 'h' heading, 'd' data
  void (*setTarget)(int target);      // 1 body, 2 keep with the previous lines
  // Text at the current position after `skip` blank columns (|skip|);
  // the position advances past it.
  void (*textAt)(const char* text, size_t len, int skip);
  // printf-style text at the current position.
  void (*printv)(const char* fmt, va_list ap);
  // Number formatting, exactly `width` characters, right-aligned. Codes:
  // 0..31 fixed with that many decimals, 98 and 99 the best fit, -99
  // exponential, -s exponential with s significant digits.
  void (*valueFormat)(double value, int width, int code, char* out);
  // The code that shows numbers up to `maxAbs` best in `width` columns.
  int (*panelCode)(double maxAbs, int width);
  void (*fixedFormat)(double value, int width, int decimals, char* out);
  void (*missingFormat)(double value, int width, char* out);
};

struct HostPrintStateEx {
  int lineSize;
  int pageSize;
  int linesLeft;
  int centre;        // centring of tables is on
  int singleLine;    // every row on one line
  int position;
  int indent;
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

inline const HostPrint* qzPrintFamily() {
  const HostContext* c = qzContext();
  return (c && c->print && c->print->stateEx) ? c->print : nullptr;
}
inline HostPrintStateEx qzPrintStateGet() {
  HostPrintStateEx s{80, 60, 60, 1, 0, 0, 1};
  if (const HostPrint* p = qzPrintFamily()) p->stateEx(&s);
  return s;
}
inline void qzPrintPositionSet(int pos) {
  if (const HostPrint* p = qzPrintFamily()) p->setPosition(pos);
}
inline void qzPrintIndentSet(int indent) {
  if (const HostPrint* p = qzPrintFamily()) p->setIndent(indent);
}
inline void qzPrintLineKind(char kind) {
  if (const HostPrint* p = qzPrintFamily()) p->setLineKind(kind);
}
inline void qzPrintTargetSet(int target) {
  if (const HostPrint* p = qzPrintFamily()) p->setTarget(target);
}
inline void qzPrintTextAt(const char* text, size_t len, int skip) {
  if (const HostPrint* p = qzPrintFamily()) p->textAt(text, len, skip);
}
inline void qzPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void qzPrintf(const char* fmt, ...) {
  const HostPrint* p = qzPrintFamily();
  if (!p) return;
  va_list ap;
  va_start(ap, fmt);
  p->printv(fmt, ap);
  va_end(ap);
}
inline void qzLinePrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void qzLinePrintf(const char* fmt, ...) {
  const HostPrint* p = qzPrintFamily();
  if (!p) return;
  va_list ap;
  va_start(ap, fmt);
  p->printv(fmt, ap);
  va_end(ap);
  p->lineEnd();
}
inline void qzValueFormat(double v, int width, int code, char* out) {
  if (const HostPrint* p = qzPrintFamily()) p->valueFormat(v, width, code, out);
}
inline int qzPrintPanelInfo(double maxAbs, int width) {
  const HostPrint* p = qzPrintFamily();
  return p ? p->panelCode(maxAbs, width) : 99;
}
inline void qzFixedFormat(double v, int width, int decimals, char* out) {
  if (const HostPrint* p = qzPrintFamily()) p->fixedFormat(v, width, decimals, out);
}
inline void qzMissingFormat(double v, int width, char* out) {
  if (const HostPrint* p = qzPrintFamily()) p->missingFormat(v, width, out);
}
