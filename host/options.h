// System options of the host, read and set by name (case-insensitive):
// flags, numbers and texts. Each getter returns 0 and the value, or nonzero
// when the option is unknown or has another type.
#pragma once
#include <cstddef>
#include "host/context.h"

struct HostOptions {
  int (*getFlag)(const char* name, int* value);
  int (*getNumber)(const char* name, double* value);
  int (*getText)(const char* name, char* buf, size_t cap, size_t* len);
  int (*setFlag)(const char* name, int value);
  int (*setNumber)(const char* name, double value);
  int (*setText)(const char* name, const char* value, size_t len);
};

inline int qzOptionFlag(const char* name, int* v) {
  const HostContext* c = qzContext();
  return (c && c->options) ? c->options->getFlag(name, v) : 1;
}
inline int qzOptionNumber(const char* name, double* v) {
  const HostContext* c = qzContext();
  return (c && c->options) ? c->options->getNumber(name, v) : 1;
}
inline int qzOptionText(const char* name, char* buf, size_t cap, size_t* len) {
  const HostContext* c = qzContext();
  return (c && c->options) ? c->options->getText(name, buf, cap, len) : 1;
}
inline int qzOptionSetFlag(const char* name, int v) {
  const HostContext* c = qzContext();
  return (c && c->options) ? c->options->setFlag(name, v) : 1;
}
inline int qzOptionSetNumber(const char* name, double v) {
  const HostContext* c = qzContext();
  return (c && c->options) ? c->options->setNumber(name, v) : 1;
}
