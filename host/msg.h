// Messages and diagnostics of the host: catalogued messages by (domain,
// number) with typed arguments, the message of a failed status, catalogue
// texts, formatted log lines, internal-error reports, the step status and
// the abort of a step.
//
// Message arguments are typed so that the host can show a message whose
// text it does not know: domain, number and every argument are printed.
// A counted name is a length and a pointer (kind 'n').
//
// qzProcAbort does not return: the host unwinds to the vector slot that it
// called and ends the step cleanly. Module code must not hold resources
// outside its pools across a call that may abort.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include "host/context.h"

struct MsgArg {
  char kind;          // 'i' integer, 'd' double, 's' C text, 'n' counted text
  int32_t len;        // length of a counted text
  union {
    int64_t i;
    double d;
    const char* s;
  };
  static MsgArg I(int64_t v) { MsgArg a{}; a.kind = 'i'; a.i = v; return a; }
  static MsgArg D(double v) { MsgArg a{}; a.kind = 'd'; a.d = v; return a; }
  static MsgArg S(const char* v) { MsgArg a{}; a.kind = 's'; a.s = v; return a; }
  static MsgArg N(const char* v, int32_t n) { MsgArg a{}; a.kind = 'n'; a.s = v; a.len = n; return a; }
};

// Severity of a message line.
enum class MsgSeverity : int { Catalogue = 0, Error = 1, Warning = 2, Note = 3 };

// Status codes: bits 11-21 facility, bits 0-10 number; 0 is success.
inline constexpr uint32_t statusFacility(uint32_t rc) { return (rc >> 11) & 0x7FF; }
inline constexpr uint32_t statusNumber(uint32_t rc) { return rc & 0x7FF; }
inline constexpr uint32_t makeStatus(uint32_t facility, uint32_t number) {
  return ((facility & 0x7FF) << 11) | (number & 0x7FF);
}

struct HostMsg {
  void (*put)(int domain, int number, MsgSeverity sev, const MsgArg* args, int nargs);
  void (*putRc)(uint32_t status);
  // Catalogue text of a message with its arguments substituted; returns the
  // length written (at most cap - 1, NUL-terminated), or -1 when unknown.
  int (*format)(int domain, int number, const MsgArg* args, int nargs, char* buf, size_t cap);
  void (*logv)(MsgSeverity sev, const char* fmt, va_list ap);
  void (*internalError)(const char* text);
  uint32_t (*statusGet)(void);
  void (*statusSet)(uint32_t status);
  [[noreturn]] void (*procAbort)(int code, int flag);
};

inline const HostMsg* qzMsg() {
  const HostContext* c = qzContext();
  return c ? c->msg : nullptr;
}
inline void qzMsgPut(int domain, int number, std::initializer_list<MsgArg> args = {},
                     MsgSeverity sev = MsgSeverity::Catalogue) {
  if (const HostMsg* m = qzMsg()) m->put(domain, number, sev, args.begin(), (int)args.size());
}
inline void qzMsgPutRc(uint32_t status) {
  if (const HostMsg* m = qzMsg()) m->putRc(status);
}
inline int qzMsgFormat(int domain, int number, std::initializer_list<MsgArg> args, char* buf, size_t cap) {
  const HostMsg* m = qzMsg();
  return m ? m->format(domain, number, args.begin(), (int)args.size(), buf, cap) : -1;
}
inline void qzLogPrintf(MsgSeverity sev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline void qzLogPrintf(MsgSeverity sev, const char* fmt, ...) {
  const HostMsg* m = qzMsg();
  if (!m) return;
  va_list ap;
  va_start(ap, fmt);
  m->logv(sev, fmt, ap);
  va_end(ap);
}
inline void qzInternalError(const char* text) {
  if (const HostMsg* m = qzMsg()) m->internalError(text);
}
inline uint32_t qzStatusGet() {
  const HostMsg* m = qzMsg();
  return m ? m->statusGet() : 0;
}
inline void qzStatusSet(uint32_t s) {
  if (const HostMsg* m = qzMsg()) m->statusSet(s);
}
[[noreturn]] inline void qzProcAbort(int code, int flag) {
  const HostMsg* m = qzMsg();
  if (m) m->procAbort(code, flag);
  __builtin_trap();
}
