// Generated statements: the procedure's model-program text that the host
// compiles with the statements of the step.
//
// Each compiled program has one statement-insert buffer. The procedure
// appends program text to it ("__PROCINSERT__;" first and last); the host
// reads the buffer when it compiles the program and puts the statements
// where the step's program holds the statement __PROCINSERT__. A buffer that
// still holds text of an earlier request is submitted (handed to the
// compiler) before new text is appended. The buffer belongs to the program
// and lives as long as it.
//
// When the host offers no service the wrappers fail: qzCodeBufferCreate
// returns null and the others kStatusNoService.
#pragma once
#include <cstdint>

#include "host/context.h"
#include "host/program.h"

struct HostCodeBuffer;

struct HostSubmit {
  // The program's statement-insert buffer, made on first use; *pending is
  // set to 1 when it holds text not yet submitted. Null on failure.
  HostCodeBuffer* (*codeBufferCreate)(ProgramHandle* program, int32_t* pending);
  // Appends program text (len bytes, no terminator read); 0 or a status.
  int (*codeBufferAppend)(HostCodeBuffer* buffer, const char* text, int32_t len);
  // Hands the buffer's text to the compiler and empties it; 0 or a status
  // (after ERROR lines for text that does not parse).
  int (*codeBufferSubmit)(HostCodeBuffer* buffer);
};

inline const HostSubmit* qzSubmit() {
  const HostContext* c = qzContext();
  return c ? c->submit : nullptr;
}
inline HostCodeBuffer* qzCodeBufferCreate(ProgramHandle* program, int32_t* pending) {
  const HostSubmit* s = qzSubmit();
  if (pending) *pending = 0;
  return (s && s->codeBufferCreate) ? s->codeBufferCreate(program, pending) : nullptr;
}
inline int qzCodeBufferAppend(HostCodeBuffer* b, const char* text, int32_t len) {
  const HostSubmit* s = qzSubmit();
  return (s && s->codeBufferAppend) ? s->codeBufferAppend(b, text, len) : (int)kStatusNoService;
}
inline int qzCodeBufferSubmit(HostCodeBuffer* b) {
  const HostSubmit* s = qzSubmit();
  return (s && s->codeBufferSubmit) ? s->codeBufferSubmit(b) : (int)kStatusNoService;
}
