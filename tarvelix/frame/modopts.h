// The option decoder: turns the OptionRecords of one statement into the
// procedure state, the current PrintSettings, the current StmtOptions and
// SolveOptions of the run, the data-set holders and the compiled program's
// options.
//
// modopts_applylist applies a statement's options in the order written, so
// a later option overrides an earlier one; the caller resets the current
// blocks from their defaults first. modopts_apply decodes one option; an
// unknown code is ignored. Its only failures are messages: values below a
// floor (235, 446), obsolete options (235, 8), a label cut to its field
// (235, 2351). Option 527 allocates an AnalysisRequest from the run pool
// (failure: (235, 125), stop flag and memoryUse, nothing appended).
//
// modopts_checkmin returns the value when it is at least the floor, else
// issues (235, 446) and returns the floor; NaN counts as below.
#pragma once
#include <cstdint>
#include "tarvelix/frame/machine.h"

struct RunContext;
struct OptionRecord;
struct StmtNode;

void modopts_applylist(RunContext* run, StmtNode* node);
void modopts_apply(RunContext* run, const OptionRecord* option, StmtNode* node);
double modopts_checkmin(const char* name, double value, double floor);

// The data-set holder (kHold...) of a data-set option code, or -1.
int modopts_holder(int code);

// Copies a label without its enclosing quotes into a field of `capacity`
// bytes (text and NUL); the rest of the field keeps what it held. Returns
// the characters copied. A text longer than capacity - 1 is cut with
// message (235, 2351).
int32_t modopts_copylabel(const char* optionName, const char* text, int32_t len, char* field, int32_t capacity);

// A stored model's name as a statement gives it, of at most maxParts
// levels: true when the host's name splitter takes it whole (every part a
// name, a library of at most 8 characters, any other part at most 32);
// otherwise an ERROR naming the option and the name, the step stops, and
// false. A name is never cut: a cut name can address another model.
bool modopts_modelname(RunContext* run, const char* optionName, const char* text, int32_t len, int32_t maxParts);
