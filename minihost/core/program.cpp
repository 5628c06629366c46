// Compiled-program services. The model-program compiler is not part of this
// build yet: binding refuses with a status, which callers treat as "the
// program has no such variable".
#include "minihost/core/host.h"

namespace minihost {

namespace {

int symBindStorage(const char*, int32_t, char, int32_t, void*, ProgramHandle* program, SymbolRecord**) {
  return program ? (int)kStatusNoService : (int)kStatusNoService;
}

int symStorageBind(SymbolRecord*, const void*, ProgramHandle*) { return (int)kStatusNoService; }

}  // namespace

const HostProgram kProgram = {symBindStorage, symStorageBind};

}  // namespace minihost
