// The stand-in host's data sets: the library registry and the table service
// family (host/tables.h). Libraries are directories; WORK is created per run
// and removed at its end unless it was given.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/tables.h"

namespace minihost {

extern const HostTables kTables;

// Assigns library `name` (at most 8 characters) to directory `dir`, which
// must exist. Returns 0 or a status (kStatusBadName, kStatusLibraryMissing).
int libraryAssign(const std::string& name, const std::string& dir);
// Creates WORK: `keep` when not empty (the directory is kept), else a fresh
// temporary directory. Returns 0 or a status.
int workCreate(const std::string& keep);
// Removes WORK unless it was given, and forgets every library.
void librariesClear();
// Directory of a library, "" when it is not assigned.
std::string libraryDir(const std::string& name);

// Marks the start of a step: an output data set is not replaced at its
// close when an ERROR line was logged since then (without a step begun:
// since the table was opened).
void tablesStepBegin();
// Nonzero when an ERROR line was logged since the step began: an output
// data set closed now would not replace its member.
int tablesOutputHeld();
// Ends the step's tables: every table still open is closed without
// committing its output (the earlier member stays as it was); returns how
// many were open.
int tablesEndStep();
int tablesOpenCount();
// True when an ERROR line was logged since the step began.
bool stepHasErrors();

// The group close of host/tables.h with more files in the same commit
// (`extra`, staged by another service: catalog entries), named in the
// messages by `extraNames`. The staged extra files are removed when the
// group is not put in place.
namespace tables {
struct FileSwap;
}
int closeGroupWith(HostTable* const* group, int32_t count, int flags, const std::vector<tables::FileSwap>& extra,
                   const std::string& extraNames);

// False when the file at `path` exists and its mode does not let this
// process write it (its owner, group or others' write bit, as the caller
// is): a file so kept is not replaced, neither a data set's nor a catalog
// entry's.
bool fileWritableByCaller(const std::string& path);

// The text of the last failure of a table or catalog service with this
// status, for the host's message of a status; `alreadyLogged` tells whether
// the ERROR line was written already. False when the status is not that one.
bool statusDetail(uint32_t status, std::string& text, bool& alreadyLogged);

}  // namespace minihost
