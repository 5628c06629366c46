// Private interface of the FIT setup: the steps that zeltset_build runs,
// shared between its files.
#pragma once
#include <cstdint>

#include "host/msg.h"
#include "host/program.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/estimate/zeltset.h"

namespace zeltset {

inline constexpr int kDomain = 235;

// A value is missing when its exponent bits are all ones.
bool isMissing(double v);
bool hasPrefix(const SymbolRecord* s, const char* prefix);
// The symbol prefix+name of another symbol's name, or null.
SymbolRecord* findPrefixed(RunContext* run, const char* prefix, const SymbolRecord* base);
bool dependsOn(RunContext* run, SymbolRecord* a, SymbolRecord* b);
void* alloc(RunContext* run, int64_t bytes);
// n zero-filled records of the FitState pool; null for n below 1.
template <typename T>
T* take(RunContext* run, int64_t n) {
  return n > 0 ? static_cast<T*>(alloc(run, n * (int64_t)sizeof(T))) : nullptr;
}
bool listInit(RunContext* run, SymbolList* l, int32_t cap);
void listRemoveAt(SymbolList* l, int32_t i);

void error(RunContext* run, int number, std::initializer_list<MsgArg> args = {});
void warning(RunContext* run, int number, std::initializer_list<MsgArg> args = {});
void note(RunContext* run, int number, std::initializer_list<MsgArg> args = {});
bool fimlRequested(const RunContext* run);
// The program's _WEIGHT_ when program statements compute it, else null.
SymbolRecord* programWeight(RunContext* run);

}  // namespace zeltset
