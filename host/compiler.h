// A compiler instance of the host: another module's handle of a compiled
// model program with its statement list, which it hands to this module's
// embedded fitting interface (vector slots 30 to 34).
//
// The embedding module owns the record. Slot 30 (create) or slot 34 (init)
// binds a run context of this module to it and installs the three callbacks
// the host parser calls while it reads a submission into the instance; the
// host then compiles the submission into `program` and leaves the parsed
// statements in `stmts`; slot 33 runs it, slot 31 resets the instance for
// the next submission and slot 32 closes it.
#pragma once
#include <cstdint>

#include "host/parser.h"
#include "host/program.h"

struct RunContext;

struct CompilerInstance {
  ProgramHandle* program;     // the compiled program (the bound run's)
  // Title buffer: capacity, length and text (not terminated).
  int64_t titleCap;
  int64_t titleLen;
  char* title;
  char procName[8];           // blank-padded
  int32_t flag;               // set to 1 before the model is rebuilt; the rebuild clears it
  StmtNode* stmts;            // the submission's statement list
  RunContext* run;            // the bound run context
  // What the host parser calls while it reads a submission.
  ParseTableBlock* (*getTables)(void* a, void* b, void* c, void* d);
  SlotIsRunStmt isRunStmt;
  SlotAction action;
};

// Flags of slot 33.
inline constexpr int32_t kEmbedRunFit = 0x80;  // FIT; without it SOLVE

// Typed forms of the slots.
using SlotEmbedCreate = int32_t (*)(CompilerInstance* ci);
using SlotEmbedReset = int32_t (*)(CompilerInstance* ci);
using SlotEmbedClose = void (*)(CompilerInstance* ci);
using SlotEmbedRun = int32_t (*)(int32_t listId, void* listSpace, CompilerInstance* ci, void* diag, int32_t flags);
using SlotEmbedInit = int32_t (*)(RunContext* run, CompilerInstance* ci);
