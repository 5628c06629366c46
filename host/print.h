// Printed output of the host (the listing): text placed at a column of the
// current line, line ends, page ejects and the print state (line size and
// lines left on the page). Columns count from 1.
#pragma once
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
