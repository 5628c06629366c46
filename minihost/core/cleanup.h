// Temporary files and directories of a run, and their removal when the run
// is ended by a signal (SIGTERM, SIGINT, SIGHUP) or, after a run that was
// killed outright, by the next run that meets them.
#pragma once
#include <string>
#include <vector>

namespace minihost {

// What the signal handler removes: a file, a directory with everything in
// it, or, in a library directory (and its catalog directories), the
// temporary files this process is writing there. Paths longer than
// PATH_MAX are not kept. False when every place is taken.
enum class CleanupKind { File, Tree, OwnTemps };
bool cleanupAdd(CleanupKind kind, const std::string& path);
void cleanupRemove(const std::string& path);

// Installs the handlers (once). A handled signal removes the registered
// places and then ends the process by the same signal.
void cleanupInstallSignals();

// True when `name` is a temporary file name of createTempBeside
// ("<target>.tmp<pid>.<16 hex digits>"); sets `pid`.
bool tempFileOwner(const std::string& name, long& pid);

// True when no process of that id runs (as far as this process can see).
bool processGone(long pid);

// Removes, in `dir` and its catalog directories, the temporary files left
// by processes that no longer run. Returns how many were removed; the
// names of the ones that could not be removed go to `stuck`.
int removeStaleTemps(const std::string& dir, std::string& stuck);

// Removes the directories "<base>/<prefix><pid>-XXXXXX" of any of these
// prefixes that processes no longer running left (and whose lock nobody
// holds), in one pass over `base`; returns how many went.
int removeEndedTempDirs(const std::string& base, const std::vector<std::string>& prefixes);
// Makes a new private directory "<base>/<prefix><pid>-XXXXXX" and holds a
// lock on it for the life of the process; "" on failure. Removes nothing.
std::string newOwnedTempDir(const std::string& base, const std::string& prefix);
// Removes such a directory and lets go of its lock.
void dropOwnedTempDir(const std::string& dir);

}  // namespace minihost
