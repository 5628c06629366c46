// The derivative service of the stand-in host (deriv.cpp): requests of
// derivatives of symbols by symbols per program section, the extended
// intermediate form and the patterns and tables handed to the module.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "host/program.h"
#include "minihost/program/program.h"

namespace minihost {
// The program family with the derivative entries (what the context installs).
const HostProgram& programService();
}  // namespace minihost

namespace minihost::program {

std::string irText(const IrNode* n);

// Rebuilds section k (0..4) with the derivatives requested so far; 0, or a
// status after an ERROR line when they cannot be formed (the section keeps
// its code).
int derivRebuild(Program& P, int k);
// The cell of the switch that runs the derivative code: nonzero runs it, 0
// skips it (the model's values are the same either way; derivative cells
// keep their values when off). Null while the program has no derivative
// code.
inline double* derivSwitch(Program& P) { return P.deriv && P.derivFlag ? P.derivFlag->value : nullptr; }
// Requests the derivatives of rows by columns in a section (execution-section
// code) and fills `out` with the structural nonzeros; 0 or a status.
int derivPatternFill(Program& P, SparsePattern* out, const SymbolList* rows, const SymbolList* cols, int section,
                     const DerivTriples* triples);
void patternFree(SparsePattern* p);
int derivTableFill(const SparsePattern* first, const SparsePattern* second, SecondDerivTable* t);
void derivTableRelease(SecondDerivTable* t);
void derivOthers(Program& P, const SymbolList* rows, int cls, SymbolList* others);
int derivLagLength(Program& P, const SymbolList* list, int32_t* count, int32_t* second);
std::string derivListing(Program& P, const SparsePattern* pat, const char* title);
// Calls f on each list of statements the derivative service keeps (the
// sections' forms before extension, the routines' derivative statements).
void derivIrLists(Program& P, const std::function<void(std::vector<IrStmt>&)>& f);
// Bytes held by the derivative service's records of the program.
size_t derivBytes(const Program& P);
// The derivative patterns the service handed out that were not given back
// yet (the session's end reports them under TARVELIX_TEST_PATTERN_CHECK=1).
size_t derivPatternsHeld();

}  // namespace minihost::program
