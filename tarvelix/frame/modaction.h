// The parser's action callback (vector slot 1), the run-statement test
// (slot 2) and the data-set holders.
//
// modaction_callback finds the run through the compiled program (the
// ProgramHandle's first word) and handles action classes 78 to 83 except
// 82: statement codes, options (chained as OptionRecords on slot 0 of the
// statement, in parse order), data-set options opening and closing the
// holders, resets and the choice of the data set that holds a variable.
// Every other action goes to the run's statement-option handler. The
// option-record pool is made on first use (and again after the task
// builder released it). No memory for a record: (235, 183) once, the stop
// flag, the action dropped. Host table services report their own failures.
//
// modaction_savetext keeps an EQGROUP or VARGROUP statement: its text (cut
// to 255 characters) and its names, moved out of the statement.
// modaction_closeds ends the reader or writer of a holder, closes its table
// and clears the holder.
#pragma once
#include <cstdint>

#include "host/program.h"

struct RunContext;
struct StmtNode;

inline constexpr int kSavedTextChars = 255;

struct SavedText {
  char text[kSavedTextChars + 1];
  SymbolList symbols;
  SavedText* next;
};

struct InstrumentRecord {
  InstrumentRecord* next;
  SymbolRecord* equation;     // the key
  SymbolList instruments;
  int32_t capacity;
};

void modaction_callback(void* parser, void* parserArg, void* action, void* program);
int32_t modaction_isrunstmt(void* parser, void* parserArg, int32_t count);
SavedText* modaction_savetext(SavedText** chain, StmtNode* node, RunContext* run);
void modaction_closeds(RunContext* run, int holder, void* parserArg, int input);
