// The SOLVE setup (setup.cpp) and the binding of its equations
// (errterms.cpp): the solve state of one SOLVE task, built once before the
// first BY group from the compiled program and the task's options.
#pragma once
#include <cstdint>

struct RunContext;
struct SymbolList;
struct SymbolRecord;

void modsolvset_build(RunContext* run);

// Binds the equations of the listed variables (SATISFY=), or of the solve
// variables, searching the program for more when there are fewer equations
// than solve variables. Failures set the stop flag.
void errtermset(RunContext* run);
// Binds the equation (ERROR., EQ. or RESID.) of one variable; *eqPos and
// *varPos advance when it is bound. `listed`: the variable was named on
// SATISFY= (a missing equation is then an error).
void errterm_bind(RunContext* run, SymbolRecord* var, int32_t* eqPos, int32_t* varPos, SymbolList* hList, bool listed);
// Parameters (class 20) or control symbols (class 30) without a value that
// a bound equation uses: message (235, 395) for each of the first ten.
void modsolvset_misscheck20(RunContext* run);
void modsolvset_misscheck30(RunContext* run);
// The model's symbols other than parameters, control symbols, solve
// variables and bound equations (cleared first).
void modsolvset_othervars(RunContext* run, SymbolList* out);

// The message number of the problem description: a the lag kind (0
// static, 1 dynamic, 2 dynamic from a start observation, 3 no lags), b the
// system kind (0 one equation, 1 a system, 2 one pass), c the solution
// kind (0 forecast, 1 simulation, 2 n steps ahead); 0 outside those ranges.
int32_t modsolvset_descnumber(int32_t a, int32_t b, int32_t c);

// At most this many findings of one kind are listed; one more message
// counts the rest.
inline constexpr int32_t kSolveListedFindings = 10;

// The setup's marks on the program's symbols (flag byte 5 of the
// SymbolRecord, cleared on every symbol when a setup starts).
inline constexpr int kSymFlagSolve = 5;
inline constexpr uint8_t kSolveMarkVar = 0x01;    // a solve variable
inline constexpr uint8_t kSolveMarkBound = 0x02;  // the variable's equation is bound
inline constexpr uint8_t kSolveMarkEq = 0x04;     // a bound equation symbol

// The symbol named prefix + v's name (PRED., RESID., H., ...), or null.
SymbolRecord* solveset_prefixed(RunContext* run, const char* prefix, const SymbolRecord* v);
// Whether s is one of the list's symbols.
bool solveset_inlist(const SymbolList& l, const SymbolRecord* s);
