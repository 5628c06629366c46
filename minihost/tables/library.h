// Library registry internals shared by the table and catalog services.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/tables.h"
#include "minihost/tables/commit.h"

namespace minihost::tables {

struct Library {
  std::string name;   // upper case
  std::string dir;    // canonical directory
  uint32_t flags;
};

HostLibraries* librariesHandle();
const Library* findLibrary(std::string_view name);
const std::vector<Library>& libraries();
// Library names: 1-8, member names 1-32 letters, digits or underscores,
// not starting with a digit. Such a name cannot hold a separator or "..".
bool validLibName(std::string_view s);
bool validMemberName(std::string_view s);
// The path of a member's files without extension (an existing file of any
// case wins). `member` must be a valid member name.
std::string memberFileBase(const Library& lib, std::string_view member);
// True when `path` names a file directly inside an assigned library.
bool insideLibrary(const std::string& path);
// False when `file` exists and its real path (links resolved) is not directly
// inside `dir` (a canonical directory): a link that leads out of its library.
bool staysInLibrary(const std::string& file, const std::string& dir);
// Why a library directory cannot be used ("does not exist", "is not a
// directory", "cannot be read (reason)"); "" when it can.
std::string directoryProblem(const std::string& dir);

// Says in the log what a recovery of commits of ended runs in library
// `name` did (the groups put back, journals dropped or not used); a group
// that could not be put back is the caller's to say.
void sayRecovery(const std::string& name, const RecoverReport& report);
std::string commaList(const std::vector<std::string>& items);

// Failure texts for the host's message of a status (qzMsgPutRc): the last
// failure of a table or catalog service, logged at most once.
void noteFailure(int32_t status, const std::string& text, bool logged);
// Notes a failure that is the caller's (a stale handle, a wrong argument)
// without a log line, and returns the status.
int quietFailure(int32_t status);

}  // namespace minihost::tables
