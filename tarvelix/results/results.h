// The printed summaries as the rest of the module reaches them: the
// operations that the function vector places in its slots.
#pragma once
#include <cstdint>

struct RunContext;
struct SymbolList;
struct ProgramHandle;

void modsumry_rpt(RunContext* run);

// Slot 38: the model summary (the factoid ModSummary and the tree ModVars)
// from lists handed in, created under the output manager `output`. Any
// list may be null or empty. Without stored the counts of the endogenous
// and exogenous lists print as the run's summary prints them (after the
// variable count, only with variables) and the exogenous symbols come from
// the program's marks; with stored (a model read from where it is kept:
// names only, no program, no values) the endogenous and exogenous counts
// print whenever nonzero and both lists are listed in the tree. list6 and
// further are not used. 0, or the failing status of an output object.
int32_t modsumry_treerpt(const SymbolList* vars, const SymbolList* endo, const SymbolList* exo,
                         const SymbolList* parms, const SymbolList* control, const SymbolList* list6,
                         const SymbolList* ids, const SymbolList* eqs, const void* further, ProgramHandle* program,
                         int32_t detail, int32_t stored, void* output);
