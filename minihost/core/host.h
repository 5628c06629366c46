// The stand-in host's process-wide state and its service tables. There is
// one host per process: the service tables are plain functions, so their
// state lives here.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/context.h"
#include "host/ext.h"
#include "host/kernel.h"
#include "host/modvec.h"
#include "host/msg.h"
#include "host/options.h"
#include "host/pool.h"
#include "host/print.h"
#include "host/program.h"
#include "host/session.h"
#include "host/cint.h"
#include "minihost/core/text.h"

namespace minihost {

// qzProcAbort unwinds to the vector slot the host called: it throws this.
struct StepAbort {
  int code;
  int flag;
};

// A raise outside program execution ends the step: it throws this.
struct FaultRaised {
  uint32_t code;
};

struct Counters {
  int notes = 0;
  int warnings = 0;
  int errors = 0;
};

struct HostConfig {
  std::FILE* listing = stdout;
  std::FILE* log = stderr;
};

// Builds (once) and returns the host context with every family this host
// offers.
const HostContext* context();

// Output streams and counters.
HostConfig& config();
Counters& counters();
void resetCounters();

// Vector registry: what the module registered under an identifier.
ModuleVector* registeredVector(uint32_t id);

// Session variables the module set (SYSRANDOM, ...); false when unset.
bool sessionVar(const std::string& name, std::string& value);
void installSessionVars(HostKernel& k);

// Handler for kernel raises during program execution; when set, a raise
// calls it instead of ending the step.
using RaiseHandler = void (*)(uint32_t code, void* data);
void setRaiseHandler(RaiseHandler h, void* data);

// System options.
void optionSet(const std::string& name, const std::string& value);   // from --option NAME=VALUE
bool optionKnown(const std::string& name);

// Messages.
// One line of a catalogue file, "NUMBER SEVERITY NAME: TEXT". The NAME column
// is read when present (a mixed-case identifier and a colon); a line without
// it still gives its number, severity and text.
struct CatalogueLine {
  int number = 0;
  char severity = 'N';
  std::string name;
  std::string text;
};
// False for a blank line, a comment (#) and a line without a number and a
// severity.
bool parseCatalogueLine(const std::string& line, CatalogueLine& out);
std::string catalogueText(int domain, int number, char* severityOut);
std::string formatMessage(int domain, int number, const MsgArg* args, int nargs, char* severityOut);
void logLine(MsgSeverity sev, const std::string& text);

// Pools (failure injection for tests: the next `n` allocations succeed, then all fail; -1 never fail).
void poolFailAfter(long n);
// Utility-file reads (failure injection for tests: the next `n` reads
// succeed, then all fail with kStatusIo; -1 never fail). The failure is
// quiet: the host logs nothing, so the log holds only what the module says.
void utilReadFailAfter(long n);
// Reads refused by the injection so far.
long utilReadsRefused();
size_t poolBytesTotal();
// Pools made and not yet destroyed. At the end of a step the host destroys
// every pool made since the step began that the procedure instance left
// (its run pool among them).
size_t poolsAlive();
uint64_t poolsMark();
void poolsReleaseSince(uint64_t mark);
// The item arrays of symbol lists, likewise: a step's lists end with it.
size_t listsAlive();
uint64_t listsMark();
void listsReleaseSince(uint64_t mark);

// Print
void printFlush();
// Notes the first failed write of a stream (its errno) for the end of the run.
void noteWriteFailure(std::FILE* stream);
// At the end of a run: a listing or log that could not be written (a full
// device, a closed pipe) is an ERROR, in the log when it still takes lines
// and on standard error when not.
void checkOutputStreams();

// Families (defined in their own files).
extern const HostKernel kKernel;
extern const HostPoolFamily kPools;
extern const HostMsg kMsg;
extern const HostOptions kOptions;
extern const HostPrint kPrint;
extern const HostProgram kProgram;
const HostProgram& programService();   // kProgram with the derivative entries (program/deriv_service.cpp)
extern const HostExt kExt;
// Session anchors and slots; sessionEnd runs the destructors of the slots
// still alive, the newest first, and forgets every anchor and key.
extern const HostSession kSession;
// The custom-interval registry (the extension "qzecintc").
extern const CintExtension kCint;
void sessionEnd();
extern HostPool* kernelPool();


}  // namespace minihost
