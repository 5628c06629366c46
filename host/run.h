// The host's side of the run contract: exactly what the host reads and
// writes of a run (the RunContext it allocates, kRunContextBytes zeroed
// bytes, and the records the module hangs on it) and of the module's task
// list. The records are the module's; the host sees them only as bytes at
// these fixed offsets, which the module checks against its own layout with
// static_asserts (a record that moves a field fails to build until this
// contract is changed with it).
//
// Read and written by the host between vector slots:
//   the procedure state: the stop flag (cleared when a run group ends), the
//   mode letter and the current task (set before each task's slots), MODEL=
//   given (cleared when the host asks for the load);
//   the run: the statement list handed to the task build.
// Read only: the task list's head and tail, the model's variable list, the
// default print settings (NOPRINT, BLOCK, the listings), the OUTMODEL= name,
// the PARMSDATA= table, and of each task: next, kind, its equations (FIT)
// or variables (SOLVE) and its MEMORYUSE setting.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/modvec.h"
#include "host/program.h"

struct HostTask;   // a task record of the module's list (opaque)

namespace hostrun {

// RunContext
inline constexpr size_t kRunProc = 0;            // procedure state (pointer)
inline constexpr size_t kRunDataSets = 8;        // data-set state (pointer)
inline constexpr size_t kRunStmtList = 64;       // statement list (pointer)
// procedure state
inline constexpr size_t kProcModelVars = 32;     // SymbolList: the model's variables
inline constexpr size_t kProcTaskHead = 296;     // HostTask*
inline constexpr size_t kProcTaskTail = 304;     // HostTask*
inline constexpr size_t kProcMode = 316;         // char: 'f' FIT, 's' SOLVE
inline constexpr size_t kProcCurrentTask = 320;  // HostTask*
inline constexpr size_t kProcStop = 328;         // int32_t stop flag
inline constexpr size_t kProcDefaultPrint = 480; // print settings (below)
inline constexpr size_t kProcModelInput = 1032;  // int32_t: MODEL= given
inline constexpr size_t kProcOutModel = 1040;    // const char*: OUTMODEL= name or null
// print settings: one byte each, nonzero when set
inline constexpr size_t kPrintListProgram = 0;
inline constexpr size_t kPrintListXref = 1;
inline constexpr size_t kPrintListDep = 2;
inline constexpr size_t kPrintBlock = 3;
inline constexpr size_t kPrintListCode = 6;
inline constexpr size_t kPrintMemoryUse = 9;
inline constexpr size_t kPrintNoPrint = 45;
// data-set state: the PARMSDATA= holder's open table (pointer)
inline constexpr size_t kDataSetParmsTable = 288;
// task record
inline constexpr size_t kTaskNext = 0;           // HostTask*
inline constexpr size_t kTaskKind = 8;           // char: 'f' FIT, 's' SOLVE
inline constexpr size_t kTaskNames = 16;         // SymbolList: FIT equations or SOLVE variables
inline constexpr size_t kTaskSettings = 608;     // print settings when the task was made

// Access by offset (memcpy keeps it free of alignment and aliasing rules).
template <class T>
T get(const void* record, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const char*>(record) + offset, sizeof v);
  return v;
}
template <class T>
void put(void* record, size_t offset, T v) {
  std::memcpy(static_cast<char*>(record) + offset, &v, sizeof v);
}

inline void* proc(const RunContext* run) { return get<void*>(run, kRunProc); }
inline void* dataSets(const RunContext* run) { return get<void*>(run, kRunDataSets); }
inline void setStmtList(RunContext* run, void* first) { put(run, kRunStmtList, first); }

inline int32_t stop(const void* ps) { return get<int32_t>(ps, kProcStop); }
inline void setStop(void* ps, int32_t v) { put(ps, kProcStop, v); }
inline void setMode(void* ps, char mode) { put(ps, kProcMode, mode); }
inline void setCurrentTask(void* ps, HostTask* t) { put(ps, kProcCurrentTask, t); }
inline HostTask* taskHead(const void* ps) { return get<HostTask*>(ps, kProcTaskHead); }
inline HostTask* taskTail(const void* ps) { return get<HostTask*>(ps, kProcTaskTail); }
inline SymbolList modelVars(const void* ps) { return get<SymbolList>(ps, kProcModelVars); }
inline int32_t modelInputGiven(const void* ps) { return get<int32_t>(ps, kProcModelInput); }
inline void clearModelInput(void* ps) { put<int32_t>(ps, kProcModelInput, 0); }
inline const char* outModelName(const void* ps) { return get<const char*>(ps, kProcOutModel); }
inline bool defaultPrint(const void* ps, size_t setting) {
  return get<uint8_t>(ps, kProcDefaultPrint + setting) != 0;
}
inline void* parmsTable(const RunContext* run) {
  const void* ds = dataSets(run);
  return ds ? get<void*>(ds, kDataSetParmsTable) : nullptr;
}

inline HostTask* next(const HostTask* t) { return get<HostTask*>(t, kTaskNext); }
inline char kind(const HostTask* t) { return get<char>(t, kTaskKind); }
inline SymbolList names(const HostTask* t) { return get<SymbolList>(t, kTaskNames); }
inline bool setting(const HostTask* t, size_t s) { return get<uint8_t>(t, kTaskSettings + s) != 0; }

}  // namespace hostrun
