// The commit of several files as one: every file of a group is staged
// beside its place first, then the group is put in place under a journal
// so that a failure, or the end of the process, part-way through never
// leaves some files new and others old.
//
// The journal lives in the directory of the group's first file. Before any
// file moves, each file to be replaced is kept under a second name (a hard
// link), and the journal, listing every file with its kept name and what
// the kept and the staged file are (device, inode, size, time), is written
// whole under a name of its own, locked (flock) and only then renamed to
// its journal name: a journal under that name is always whole, and it is
// live exactly while its writer holds that lock. The staged files are then
// renamed into place; the journal goes when the last is in place, and the
// kept files after it. A rename that fails puts back what was done.
//
// A run that ends between the renames leaves its journal, unlocked. Whoever
// next takes the lock of a member that journal names recovers it under
// that lock before it reads (recoverMember), as does the next run that
// assigns the library (recoverLibrary): a file is put back only while it
// is still the one the ended run placed, a journal committed over
// another's files is taken before it (else newest first), and a journal
// naming anything but a member file, catalog entry or kept copy of its own
// inside the library is not used at all. The journal names its files
// relative to its own directory (a library moved after a kill is still
// recovered) and ends with the count and checksum of its lines. A journal
// that cannot be used but names a member, by a line or a kept copy of its
// tag, holds that member back until someone resolves it by hand.
#pragma once
#include <string>
#include <vector>

namespace minihost::tables {

struct FileSwap {
  std::string target;   // the file put in place (or removed)
  std::string staged;   // the new file beside it; "" removes the target
};

// Puts every staged file in place, or none of them. 0 done; kStatusIo with
// `error` saying which file failed (every target is then as it was, and the
// staged files are removed).
int commitFiles(const std::vector<FileSwap>& swaps, std::string& error);

// What a recovery found and did, for the caller to say.
struct RecoverReport {
  int restored = 0;                  // groups put back as they were before
  std::vector<std::string> later;    // journals dropped because a later commit replaced files they name
  std::vector<std::string> refused;  // journals not used (a path outside the library, a name no commit
                                     // writes): "journal (why)"; nothing they name was touched
  std::vector<std::string> damaged;  // journals that cannot be read as one
  std::vector<std::string> stuck;    // groups that could not be put back: "journal (why)"; the journal stays
  std::vector<std::string> stuckMembers;  // the members those name (upper case), refused until they can be
  int keptRemoved = 0;               // kept copies no journal names, removed (recoverLibrary)
  // Journals that name a member (by a line or a kept copy) and cannot be
  // used, or whose lock cannot be taken: "journal (why)", every time they
  // are met. The members they name (upper case) may be part old, part new
  // and are refused until the journal is resolved.
  std::vector<std::string> unresolved;
  std::vector<std::string> unresolvedMembers;
};

// Recovers the commits of ended runs in library `dir` (a canonical
// directory) and its catalog directories, newest first (a commit made over
// another's files before the other); a journal whose
// writer still holds it is left. Copies an ended run's commit kept that no
// journal names any longer (it ended after its journal went, or before it
// was written) are removed, counted in keptRemoved.
void recoverLibrary(const std::string& dir, RecoverReport& report);

// Recovers, newest first, the journals of library `dir` that name member
// `member` (a file of the member, or an entry of its catalog), waiting for
// one whose writer still holds it. The caller holds the member's lock.
// False when one of them could not be put back (report.stuck says why) or
// cannot be used at all (report.unresolved): the member is then not to be
// used.
bool recoverMember(const std::string& dir, const std::string& member, RecoverReport& report);

// The directories this process made for itself and removes at its end (a
// temporary WORK, the temporary library). Their files die with the
// process, so their writes and commits skip the flushes to the disk, which
// buy nothing there: a run that ends part-way leaves a directory the next
// run removes whole. Set by the library registry whenever they change.
void scratchDirsSet(const std::vector<std::string>& dirs);
// True when `path` names a file directly inside one of those directories.
bool inScratchDir(const std::string& path);
// fsync of `fd` unless `path` lies in a scratch directory; true when done
// or not needed.
bool syncUnlessScratch(int fd, const std::string& path);

}  // namespace minihost::tables
