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
  // Catalogue text of a message without substitution (host-owned, not
  // terminated); returns 0, or nonzero when the message has no text.
  int (*textGet)(int domain, int number, const char** text, int32_t* len);
  // Prints a catalogued message into the printed output; lineEnd 0 leaves
  // the line open (the text form), 1 ends it.
  void (*print)(int domain, int number, const MsgArg* args, int nargs, int lineEnd);
  // The second message entry (the host's journal copy of a message).
  void (*putAlt)(int domain, int number, MsgSeverity sev, const MsgArg* args, int nargs);
  void (*logFlush)(void);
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
inline int qzMsgTextGet(int domain, int number, const char** text, int32_t* len) {
  const HostMsg* m = qzMsg();
  if (m && m->textGet) return m->textGet(domain, number, text, len);
  if (text) *text = "";
  if (len) *len = 0;
  return 1;
}
inline void qzMsgPrint(int domain, int number, std::initializer_list<MsgArg> args = {}) {
  const HostMsg* m = qzMsg();
  if (m && m->print) m->print(domain, number, args.begin(), (int)args.size(), 1);
}
inline void qzMsgPrintText(int domain, int number, std::initializer_list<MsgArg> args = {}) {
  const HostMsg* m = qzMsg();
  if (m && m->print) m->print(domain, number, args.begin(), (int)args.size(), 0);
}
inline void qzMsgPutAlt(int domain, int number, std::initializer_list<MsgArg> args = {},
                        MsgSeverity sev = MsgSeverity::Catalogue) {
  const HostMsg* m = qzMsg();
  if (m && m->putAlt) m->putAlt(domain, number, sev, args.begin(), (int)args.size());
}
inline void qzLogFlush() {
  const HostMsg* m = qzMsg();
  if (m && m->logFlush) m->logFlush();
}

// Message sinks: UTF-16 message writers of the kernel interface (the
// kernel supplies a default one). Levels: 4 error, 3 warning, 2 note,
// 0 plain. Slots not listed are the host's.
struct MsgSink;
struct MsgSinkOps {
  void* slot0to3[4];
  // slot 4: formats into buf (size units); *needed receives the units the
  // whole text needs. Returns 0 or a failing status.
  int32_t (*format)(MsgSink* sink, const char16_t* fmt, uint32_t flags, char16_t* buf, int64_t size,
                    int64_t* needed, va_list ap);
  // slot 5: puts a text (length units, -1 terminated) at a level, formatting it with ap.
  int32_t (*putf)(MsgSink* sink, int32_t level, const char16_t* fmt, int64_t length, va_list ap);
  void* slot6;
  // slot 7: reports a status code at a level.
  int32_t (*putCode)(MsgSink* sink, int32_t level, uint32_t code, va_list ap);
};
struct MsgSink {
  const MsgSinkOps* ops;
};

inline constexpr int32_t kSinkError = 4;
inline constexpr int32_t kSinkWarning = 3;
inline constexpr int32_t kSinkNote = 2;
inline constexpr int32_t kSinkPlain = 0;

// An event sink that an operation object writes its messages to (the host
// reads this layout). The two unnamed callbacks do nothing.
struct HostEventSink {
  char tag[4];                 // "nevo"
  int (*noop1)(...);
  int (*noop2)(...);
  int32_t (*flush)(HostEventSink* sink, const char* bytes, int64_t count);
  int32_t (*line)(HostEventSink* sink, const char16_t* text, int64_t n, int32_t level);
  void* destination;           // 0: the procedure's printed output
  void* transcoder;            // may be null
  uint32_t flags;
  uint32_t encoding;
};

// A host operation object whose messages can be captured: its function
// pointers are words of the object itself.
struct HostOperation {
  void* word0to2[3];
  void (*run)(HostOperation* self);                                        // word 3
  void* word4to9[6];
  uint8_t (*prepare)(HostOperation* self, HostOperation* obj, uint32_t flags, void* arg);  // word 10
  int32_t (*setSink)(HostOperation* self, uint32_t what, int32_t zero, HostEventSink* sink, void*, void*,
                     void*, void*, void*);                                 // word 11
};
static_assert(offsetof(HostOperation, run) == 24 && offsetof(HostOperation, prepare) == 80 &&
              offsetof(HostOperation, setSink) == 88);
