// The stand-in host's statement-insert buffers (host/submit.h) and the
// record of which program the procedure created last.
//
// Each program has one buffer. Submitting it parses the text with the
// procedure's grammar (the tables the step runner set) and hands the
// programming statements, without the __PROCINSERT__ markers, to the
// program: they stand where the step's program holds __PROCINSERT__. The
// parsed statements live as long as the buffer, which lives until the
// program is destroyed (insertRelease). Text that does not parse gives
// ERROR lines and a failing status.
#pragma once
#include <string>

#include "host/program.h"
#include "host/submit.h"
#include "host/treekeys.h"

namespace minihost {
namespace parse {
struct Tables;
}

extern const HostSubmit kSubmit;

// The tree-account extension "qzetree" (host/treekeys.h).
const HostTreeKeys* treeKeysExtension();

// The grammar tables used to read submitted text.
void insertTablesSet(const parse::Tables* tables);
// Submits what the program's buffer still holds; 0 or a status.
int insertFlush(ProgramHandle* program);
// Forgets the program's buffer and statements (before it is destroyed).
void insertRelease(ProgramHandle* program);
// Every text submitted for the program so far (for listings and tests).
std::string insertText(ProgramHandle* program);

// The program family the host offers the procedure: the program service
// with the input binding (qzProgramDataBind: the table's variables, in
// order, become the program's data columns).
const HostProgram& procedureProgramService();

// The program handle the procedure's qzProgramCreate filled last.
void noteProgramCreated(ProgramHandle* program);
ProgramHandle* lastCreatedProgram();

}  // namespace minihost
