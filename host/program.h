// Compiled-program services of the host: the model program's lifetime,
// its symbol table, symbol and dependency lists, derivatives and the
// per-observation executor. The module binds its own storage to special
// program variables with qzSymBindStorage and tells the program a new value
// of such a cell with qzSymStorageBind.
//
// Operations return 0 on success and a host status otherwise.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/context.h"

struct SymbolRecord;

// The handle of a compiled program: a block of kProgramHandleBytes that the
// module allocates and the host's program service fills. Its first word is
// the module's: the run context that owns the program, so that code handed
// only the program (action callbacks, linear solvers) finds its run.
inline constexpr size_t kProgramHandleBytes = 3296;
struct ProgramHandle {
  void* run;
};

struct HostProgram {
  // Binds a module-owned cell of `size` bytes to the program variable `name`
  // (type 'n' numeric, 'c' character), creating the symbol when needed.
  int (*symBindStorage)(const char* name, int32_t nameLen, char type, int32_t size,
                        void* storage, ProgramHandle* program, SymbolRecord** symOut);
  // Tells the program that the value of a bound cell changed.
  int (*symStorageBind)(SymbolRecord* sym, const void* storage, ProgramHandle* program);
};

inline const HostProgram* qzProgram() {
  const HostContext* c = qzContext();
  return c ? c->program : nullptr;
}
// Status returned when the host offers no program service.
inline constexpr uint32_t kStatusNoService = 0x1F800u | 1u;

inline int qzSymBindStorage(const char* name, int32_t len, char type, int32_t size, void* storage,
                            ProgramHandle* program, SymbolRecord** symOut) {
  const HostProgram* p = qzProgram();
  if (!p || !p->symBindStorage) return (int)kStatusNoService;
  return p->symBindStorage(name, len, type, size, storage, program, symOut);
}
inline int qzSymStorageBind(SymbolRecord* sym, const void* storage, ProgramHandle* program) {
  const HostProgram* p = qzProgram();
  if (!p || !p->symStorageBind) return (int)kStatusNoService;
  return p->symStorageBind(sym, storage, program);
}
