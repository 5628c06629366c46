// Kernel core and kernel interface of the host: registration of the
// module's function vector, the raise entry for the module's own
// floating-point faults, case mapping of UTF-16 units, named sub-pools,
// the long-lived kernel pool, clock, name-value settings (the "OSENV."
// prefix reads the process environment), processor information (kCpuRdrand
// tells the RDRAND instruction), session variables and the
// collating-sequence services.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/context.h"
#include "host/pool.h"

// Codes of the module's own continuable faults.
inline constexpr uint32_t kFaultDomain = 0xE0000001u;     // guarded power: domain
inline constexpr uint32_t kFaultOverflow = 0xC0000091u;
inline constexpr uint32_t kFaultDivZero = 0xC000008Eu;
inline constexpr uint32_t kFaultInvalid = 0xC0000090u;

// Processor-feature block reported by the information service.
struct HostSysInfo {
  uint32_t features;        // kCpuAvx, kCpuAvx2, kCpuRdrand, ...
  uint32_t cpuCount;        // logical processors granted to the step
  char machine[32];
};
inline constexpr uint32_t kCpuAvx = 0x1;
inline constexpr uint32_t kCpuAvx2 = 0x2;
inline constexpr uint32_t kCpuRdrand = 0x4;
inline constexpr uint32_t kCpuFma = 0x8;

struct HostKernel {
  int (*vectorRegister)(uint32_t id, void* vector, void* hostArg);
  int (*vectorDeregister)(uint32_t id);
  // Raises a continuable fault with the given code. During program execution
  // the host turns it into an execution error of the observation; elsewhere
  // it ends the step. It returns when the host chooses to continue.
  void (*raise)(uint32_t code);
  // Case mapping of one UTF-16 unit; null when the host has no mapper.
  uint16_t (*caseMap)(uint16_t unit, int toUpper);
  HostPool* (*subPoolCreate)(const char* name, const void* descriptor16);
  HostPool* kernelPool;                       // long-lived pool of the host task
  double (*clockSeconds)(void);               // wall clock, seconds as a double
  // Name-value settings. Returns 0 and the value, or nonzero when unknown.
  int (*nameValueGet)(const char* name, char* buf, size_t cap, size_t* len);
  int (*nameValueSet)(const char* name, const char* value, size_t len);
  const HostSysInfo* (*sysInfo)(void);
  // Collating compare in force (null when none): like memcmp over the
  // host's collating sequence.
  int (*collateCompare)(const unsigned char* a, const unsigned char* b, size_t n);
  // Collating weights of the session's sequence, one per byte value, used
  // when no collating compare is in force (null: the byte values themselves).
  const unsigned char* collateTable;
  // The default message sink (null when the host has none).
  struct MsgSink* defaultSink;
  // Kernel option query by UTF-16 name; returns 0 and the 32-bit value.
  int (*optionQuery)(const char16_t* name, int32_t len, uint32_t* value);
  // Encodings: the session's default encoding id, and transcoders from
  // UTF-16 into an encoding (create may return null: no transcoder needed).
  uint32_t (*encodingDefault)(void);
  void* (*transcoderCreate)(uint32_t encoding);
  // Transcodes n units into at most cap bytes; returns the bytes written.
  size_t (*transcode)(void* transcoder, const char16_t* src, size_t n, char* dst, size_t cap);
  void (*transcoderFree)(void* transcoder);
  // Session variables (the host's macro variables such as SYSRANDOM): set
  // one as text or as a number; 0 on success, nonzero when the host keeps
  // none.
  int (*sessionVarSetText)(const char* name, size_t nameLen, const char* text, size_t len);
  int (*sessionVarSetNumber)(const char* name, size_t nameLen, double value);
  // Bytes of memory the process may still take (its address-space limit
  // less what it holds, or the machine's memory when it has no limit); 0
  // when the host cannot tell.
  uint64_t (*memoryAvailable)(void);
};

inline const HostKernel* qzKernel() {
  const HostContext* c = qzContext();
  return c ? c->kernel : nullptr;
}
// 0 when the host cannot tell (see HostKernel::memoryAvailable).
inline uint64_t qzMemoryAvailable() {
  const HostKernel* k = qzKernel();
  return k && k->memoryAvailable ? k->memoryAvailable() : 0;
}
inline int qzModuleVectorRegister(uint32_t id, void* v, void* arg) {
  const HostKernel* k = qzKernel();
  return k ? k->vectorRegister(id, v, arg) : -1;
}
inline int qzModuleVectorDeregister(uint32_t id) {
  const HostKernel* k = qzKernel();
  return k ? k->vectorDeregister(id) : -1;
}
inline void qzRaise(uint32_t code) {
  const HostKernel* k = qzKernel();
  if (k && k->raise) k->raise(code);
}
inline double qzClockSeconds() {
  const HostKernel* k = qzKernel();
  return (k && k->clockSeconds) ? k->clockSeconds() : 0.0;
}
inline int qzNameValueGet(const char* name, char* buf, size_t cap, size_t* len) {
  const HostKernel* k = qzKernel();
  return (k && k->nameValueGet) ? k->nameValueGet(name, buf, cap, len) : 1;
}
inline int qzSessionVarSetText(const char* name, size_t nameLen, const char* text, size_t len) {
  const HostKernel* k = qzKernel();
  return (k && k->sessionVarSetText) ? k->sessionVarSetText(name, nameLen, text, len) : 1;
}
inline int qzSessionVarSetNumber(const char* name, size_t nameLen, double value) {
  const HostKernel* k = qzKernel();
  return (k && k->sessionVarSetNumber) ? k->sessionVarSetNumber(name, nameLen, value) : 1;
}
inline int qzNameValueSet(const char* name, const char* value, size_t len) {
  const HostKernel* k = qzKernel();
  return (k && k->nameValueSet) ? k->nameValueSet(name, value, len) : 1;
}
