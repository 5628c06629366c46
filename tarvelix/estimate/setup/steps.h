// Private interface of the FIT setup: the helpers and steps that the
// set-up's files share (the report's Equations tree and goodness-of-fit
// set-up use the helpers too). setup.h stays the face that the rest of the
// engine includes.
#pragma once
#include <cstdint>

#include "host/msg.h"
#include "host/program.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/estimate/setup/setup.h"
#include "msg_codes.h"

namespace zeltset {

using msg235::kDomain;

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
// Whether the task names its equations (the FIT statement lists them).
bool namesEquations(const RunContext* run);
// Whether the list holds the symbol.
bool listHas(const SymbolList& l, const SymbolRecord* s);
// A variable that can be the endogenous variable of an equation of the
// system: a declared endogenous variable, or, when the program declares
// none, a model variable that is not declared exogenous.
bool endogenousCandidate(RunContext* run, const SymbolRecord* s);
// Adds to cols the endogenous variables of equation e of M, as FIML's
// system finds them: the variable the equation predicts, or the candidates
// a general-form equation depends on. Returns how many it names.
int32_t equationColumns(RunContext* run, const FitProblem& M, int32_t e, SymbolList& cols);
// The program's _WEIGHT_ when program statements compute it, else null.
SymbolRecord* programWeight(RunContext* run);
// The derivative pattern (derivatives.cpp): the variance equations' GMM
// lists, the derivative request, and the drop of equations without
// parameters (counted in *dropped). full gets the whole pattern, mainPat
// the main problem's; the set-up stops on failure.
void derivatives(RunContext* run, SparsePattern* full, SparsePattern* mainPat, int32_t* dropped);

}  // namespace zeltset
