// The commit of several files as one: every file of a group is staged
// beside its place first, then the group is put in place under a journal
// so that a failure, or the end of the process, part-way through never
// leaves some files new and others old.
//
// The journal lives in the directory of the group's first file. Before any
// file moves, each file to be replaced is kept under a second name (a hard
// link) and the journal, listing every file with its kept name, is written
// and synced. The staged files are then renamed into place; the journal
// goes when the last is in place, and the kept files after it. A rename that
// fails puts back what was done; a run that ends between the renames leaves
// the journal behind, and the next run that assigns the library puts the
// kept files back (rollRecover). A journal is held under an advisory lock
// while its commit runs, so a live commit is never rolled back by another
// run.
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

// Rolls back the commits in `dir` (and its catalog directories) that a run
// ended before finishing. Returns how many were rolled back; `problem` names
// a journal that could not be (it is left for a later run). A journal an
// ended run left before writing it goes; the copies an ended run's commit
// kept that no journal names any longer (it ended after its journal went,
// or before it was written) are removed, counted in *keptRemoved.
int rollRecover(const std::string& dir, std::string& problem, int* keptRemoved = nullptr);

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
