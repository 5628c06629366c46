// The tree-account extension "qzetree", loaded by name (qzExtensionLoad):
// exact accounts of parse trees, one a line, so that a store of a model can
// tell whether what it keeps reads back as what was run.
//
// keys(program, kind, what, text, len, out, cap):
//   kind 0: `text` read as the program load reads a model program
//           (qzProgramLoadText), one account per programming statement;
//   kind 1: `text` read as the statement feed reads statements
//           (qzProgramTextFeed), one per term of each RESTRICT, TEST and
//           ESTIMATE statement, led by the statement's word and a blank;
//   kind 2: the programming statements of the step's program as the user
//           wrote them, loaded ones first (generated ones left out);
//   kind 3: `what` is the symbol the step made for a term of a TEST,
//           ESTIMATE or RESTRICT statement: that term as written;
//   kind 4: `what` is the compiled operand qzStmtBind takes: one per
//           term.
// Writes at most cap bytes to out and returns the length of the whole
// account; -1 when the text does not read, -2 when the host cannot tell
// (no such symbol, no step, no extension).
#pragma once
#include <cstdint>

#include "host/ext.h"

struct ProgramHandle;

struct HostTreeKeys {
  int64_t (*keys)(ProgramHandle* program, int kind, const void* what, const char* text, int64_t len, char* out,
                  int64_t cap);
};

inline int64_t qzProgramTreeKeys(ProgramHandle* h, int kind, const void* what, const char* text, int64_t len,
                                 char* out, int64_t cap) {
  const auto* x = static_cast<const HostTreeKeys*>(qzExtensionLoad(u"qzetree", 7, 0));
  return x && x->keys ? x->keys(h, kind, what, text, len, out, cap) : -2;
}
