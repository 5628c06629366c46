// The command's heap on transparent huge pages. Setting up a large model
// touches hundreds of megabytes once (the compiled statements, the code,
// the derivatives' pattern); with the kernel's huge pages offered only on
// request, each 4 KB page of that costs a fault, and the faults were a
// third of the set-up's time. The C library asks for huge pages for its
// heap when its `glibc.malloc.hugetlb` setting is 1, a setting it reads
// only when a process starts: so the command starts itself once more with
// it, before anything else is done.
#pragma once
#include <string>
#include <vector>

namespace minihost {

// The GLIBC_TUNABLES value to start again with, from the current value
// (null when unset) and the kernel's transparent huge page setting (the
// text of /sys/kernel/mm/transparent_hugepage/enabled); empty when the
// process should go on as it is: huge pages not offered on request (the
// setting is not "[madvise]"), the user's value already says how the
// heap uses them (a user's glibc.malloc.hugetlb stands, 0 included), or the
// process runs under an instrumenting tool that preloads its library
// (`preload`, the LD_PRELOAD value: a new start would run outside it), or
// its address space is limited (`addressLimited`: huge pages take it by
// the 2 MB, and a run under a limit keeps the tight form).
std::string hugeHeapTunables(const char* current, const std::string& thpEnabled, const char* preload,
                             bool addressLimited);

// The program size from which the new start pays: about 1,800 equations
// of a generated model; below it the few milliseconds of a second start
// are more than the faults they save.
inline constexpr long kHugeHeapProgramBytes = 1L << 20;

// Starts the process again (same path, arguments and descriptors) with the
// heap on huge pages when one of `programs` (the command's program files)
// is a file of at least kHugeHeapProgramBytes and hugeHeapTunables says
// so; returns when it does not, or when the new start fails (the run then
// goes on as it is). The new start runs the path the command was started
// by, with its argv[0], so the process keeps its name; a command the
// dynamic loader was asked to run (/proc/self/exe is then the loader) is
// not started again.
void hugeHeapRestart(char** argv, const std::vector<std::string>& programs);

// In the new start, first of all: gives GLIBC_TUNABLES back the value it
// had before the restart (or unsets it), so that nothing the command runs
// inherits the heap setting; true in a new start (which then does not
// start again).
bool hugeHeapRestored();

}  // namespace minihost
