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
struct HostSubmitJob;

struct HostSubmit {
  // The program's statement-insert buffer, made on first use; *pending is
  // set to 1 when it holds text not yet submitted. Null on failure.
  HostCodeBuffer* (*codeBufferCreate)(ProgramHandle* program, int32_t* pending);
  // Appends program text (len bytes, no terminator read); 0 or a status.
  int (*codeBufferAppend)(HostCodeBuffer* buffer, const char* text, int32_t len);
  // Hands the buffer's text to the compiler and empties it; 0 or a status
  // (after ERROR lines for text that does not parse).
  int (*codeBufferSubmit)(HostCodeBuffer* buffer);

  // Generated-code jobs: code that the host runs as its own steps (the
  // copy, transpose and append steps of stored models). A job is a
  // submission file under a file reference name; code is written to it in
  // pieces and run once. The host runs only the step shapes it knows and
  // touches no file outside the library members the code names.
  // Opens the job; *existed is set to 1 when the reference was already
  // present (close then leaves it). Null on failure with *status set.
  HostSubmitJob* (*jobOpen)(const char* ref, int32_t* existed, int32_t* status);
  // A setting the submitted code reads by name: a number (flag as the
  // caller gives it) or a text. 0 or a status.
  int (*jobSetNumber)(HostSubmitJob* job, const char* name, double value, int32_t flag);
  int (*jobSetText)(HostSubmitJob* job, const char* name, const char* text, int32_t len);
  // Appends code (len bytes); 0 or a status. jobWriteEnd ends one write.
  int (*jobWrite)(HostSubmitJob* job, const char* text, int32_t len);
  int (*jobWriteEnd)(HostSubmitJob* job);
  // Runs what was written; 0 or a status, *completion negative when the
  // code failed.
  int (*jobRun)(HostSubmitJob* job, int32_t* completion);
  // Closes the job, deleting its file unless keepFile is set.
  void (*jobClose)(HostSubmitJob* job, int32_t keepFile);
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

// The job wrappers: null or kStatusNoService when the host has no jobs.
inline HostSubmitJob* qzSubmitJobOpen(const char* ref, int32_t* existed, int32_t* status) {
  const HostSubmit* s = qzSubmit();
  if (existed) *existed = 0;
  if (s && s->jobOpen) return s->jobOpen(ref, existed, status);
  if (status) *status = (int32_t)kStatusNoService;
  return nullptr;
}
inline int qzSubmitSetNumber(HostSubmitJob* j, const char* name, double v, int32_t flag) {
  const HostSubmit* s = qzSubmit();
  return (s && s->jobSetNumber) ? s->jobSetNumber(j, name, v, flag) : (int)kStatusNoService;
}
inline int qzSubmitSetText(HostSubmitJob* j, const char* name, const char* text, int32_t len) {
  const HostSubmit* s = qzSubmit();
  return (s && s->jobSetText) ? s->jobSetText(j, name, text, len) : (int)kStatusNoService;
}
inline int qzSubmitWrite(HostSubmitJob* j, const char* text, int32_t len) {
  const HostSubmit* s = qzSubmit();
  return (s && s->jobWrite) ? s->jobWrite(j, text, len) : (int)kStatusNoService;
}
inline int qzSubmitWriteEnd(HostSubmitJob* j) {
  const HostSubmit* s = qzSubmit();
  return (s && s->jobWriteEnd) ? s->jobWriteEnd(j) : (int)kStatusNoService;
}
inline int qzSubmitRun(HostSubmitJob* j, int32_t* completion) {
  const HostSubmit* s = qzSubmit();
  if (completion) *completion = 0;
  return (s && s->jobRun) ? s->jobRun(j, completion) : (int)kStatusNoService;
}
inline void qzSubmitClose(HostSubmitJob* j, int32_t keepFile) {
  const HostSubmit* s = qzSubmit();
  if (s && s->jobClose) s->jobClose(j, keepFile);
}
