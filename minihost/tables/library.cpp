// The library registry: names to directories, WORK, and the safe mapping of
// member names to files inside a library directory.
#include "minihost/tables/library.h"
#include "minihost/tables/commit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "minihost/core/cleanup.h"
#include "minihost/core/host.h"
#include "minihost/tables/member.h"
#include "minihost/tables/tables.h"

namespace fs = std::filesystem;

struct HostLibraries {
  int unused;
};

namespace minihost {

namespace tables {

namespace {
// Process-wide state behind every function here. The libs vector holds canonical directories, and
// lookups hand out pointers and references into it, so adding or erasing an entry invalidates
// them. The two owned strings record what this process must delete, separately from libs, because
// a WORK directory the user named is listed in libs but must not be removed.
struct Registry {
  std::vector<Library> libs;   // WORK first when created
  std::string ownedWork;       // the temporary WORK directory this run made, "" for none
  std::string ownedTemp;       // the directory of the temporary library
};
// Built on first use, so a call made during static initialisation of another source file still
// finds a constructed registry.
Registry& reg() {
  static Registry r;
  return r;
}
// The handle carries no registry data. Its address is what callers get, while the functions here
// work on reg().
HostLibraries g_handle{0};

// Length is checked on the text as given, without trimming, so "AB " fails on its blank although
// nameEq would treat it as equal to "AB". The casts to unsigned char are required: the ctype
// functions are undefined for negative char values.
bool nameChars(std::string_view s, size_t maxLen) {
  if (s.empty() || s.size() > maxLen) return false;
  if (!(std::isalpha((unsigned char)s[0]) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum((unsigned char)c) || c == '_')) return false;
  return true;
}
}  // namespace

HostLibraries* librariesHandle() { return &g_handle; }

bool validLibName(std::string_view s) { return nameChars(s, 8); }
bool validMemberName(std::string_view s) { return nameChars(s, 32); }

// Returns a pointer into the registry vector, or null for an unknown name. It holds only until a
// library is added or removed; copy the directory (see libraryDir) to keep it longer.
const Library* findLibrary(std::string_view name) {
  for (const Library& l : reg().libs)
    if (nameEq(l.name, name)) return &l;
  return nullptr;
}

const std::vector<Library>& libraries() { return reg().libs; }

std::string memberFileBase(const Library& lib, std::string_view member) {
  // Names are case-insensitive: an existing file of any case is the member.
  const std::string want = upperName(member);
  std::error_code ec;
  std::string exact = (fs::path(lib.dir) / (std::string(member) + ".csv")).string();
  // The exact spelling is tried first, which avoids a directory scan and settles the choice when
  // files differ only in case. The result has no extension, so the caller can append the one it
  // needs.
  if (fs::exists(exact, ec)) return (fs::path(lib.dir) / std::string(member)).string();
  // If the directory cannot be opened, the error code form yields an empty range and the name as
  // given is returned. With member "sales" and a file Sales.csv, the loop returns dir/Sales; with
  // no such file, the result is dir/sales, the path for a new member.
  for (const auto& e : fs::directory_iterator(lib.dir, ec)) {
    const std::string fn = e.path().filename().string();
    // The size test keeps the subtraction from wrapping and rules out a file called just ".csv".
    // The extension must be lower case; only the part before it is compared without case.
    if (fn.size() > 4 && fn.compare(fn.size() - 4, 4, ".csv") == 0 && upperName(fn.substr(0, fn.size() - 4)) == want)
      return (fs::path(lib.dir) / fn.substr(0, fn.size() - 4)).string();
  }
  return (fs::path(lib.dir) / std::string(member)).string();
}

bool insideLibrary(const std::string& path) {
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist yet, so a file about to be
  // created can be tested.
  const fs::path p = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return false;
  for (const Library& l : reg().libs) {
    const fs::path d = fs::weakly_canonical(fs::path(l.dir), ec);
    // A library whose directory cannot be resolved is passed over, so it does not hide a match in
    // a later one.
    if (ec) continue;
    // Only the immediate parent counts. For a library at /data/a, /data/a/x.csv is inside, while
    // /data/a/sub/x.csv and /data/a/../b/x.csv are not.
    if (p.parent_path() == d) return true;
  }
  return false;
}

bool staysInLibrary(const std::string& file, const std::string& dir) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present and goes on to
  // the canonical call, which refuses it. Following the link here would report it as absent and
  // let it pass.
  if (!fs::exists(fs::symlink_status(file, ec))) return true;   // nothing there to read
  const fs::path real = fs::canonical(file, ec);
  if (ec) return false;   // a dangling or looping link
  // The comparison is by path text, hence the need for a canonical dir: a trailing slash or an
  // unresolved link in it would make every file look foreign.
  return real.parent_path() == fs::path(dir);
}

// The text is a phrase that callers put after the directory's name in a message, so it has no
// capital and no full stop.
std::string directoryProblem(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return "does not exist";
    return std::string("cannot be read (") + std::strerror(errno) + ")";
  }
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  // Read permission is needed to list the members and search permission to reach them by name.
  // Write permission is not asked for, so a read-only directory can still be assigned.
  if (::access(dir.c_str(), R_OK | X_OK) != 0) return std::string("cannot be read (") + std::strerror(errno) + ")";
  return "";
}

std::string commaList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// Each part of the report is tested on its own, so one recovery can log several messages and an
// empty report logs none.
void sayRecovery(const std::string& name, const RecoverReport& r) {
  if (r.restored > 0)
    logLine(MsgSeverity::Warning, "Library " + name + ": " + std::to_string(r.restored) + " group" +
                                      (r.restored == 1 ? "" : "s") + " of data sets that a run ended while putting in "
                                      "place " + (r.restored == 1 ? "was" : "were") + " put back as they were before.");
  for (const std::string& j : r.later)
    logLine(MsgSeverity::Note, "Library " + name + ": the commit journal " + j + " of a run that ended while putting "
                               "data sets in place was dropped: a later commit replaced files it names, and those "
                               "stand; the files the run had placed and no later commit replaced were put back.");
  if (r.keptRemoved > 0)
    logLine(MsgSeverity::Warning, "Library " + name + ": " + std::to_string(r.keptRemoved) + " cop" +
                                      (r.keptRemoved == 1 ? "y" : "ies") + " of earlier files that a run ended before "
                                      "removing " + (r.keptRemoved == 1 ? "was" : "were") + " removed; the data sets "
                                      "and catalog entries in place are whole.");
  for (const std::string& j : r.refused)
    logLine(MsgSeverity::Warning, "Library " + name + ": the commit journal " + j + " is not used; nothing it names "
                                  "was touched.");
  if (!r.damaged.empty())
    logLine(MsgSeverity::Warning, "Library " + name + " holds commit journals that cannot be used: " +
                                      commaList(r.damaged) + ". The data sets they name may be part old, part new.");
  // Members are qualified here because commaList adds no prefix: library SALES with members A and
  // B reads "SALES.A, SALES.B".
  if (!r.unresolvedMembers.empty()) {
    std::string members;
    for (const std::string& m : r.unresolvedMembers) members += (members.empty() ? "" : ", ") + name + "." + m;
    logLine(MsgSeverity::Warning, "Library " + name + ": " + members + " cannot be used until the commit journals "
                                  "that name them are resolved (" + commaList(r.unresolved) + "): put back from the "
                                  "copies a journal kept (<file>.kept<tag>.<n>) the files that should stand, then "
                                  "remove the journal.");
  }
}

}  // namespace tables

using namespace tables;

namespace {
// A run that was killed outright leaves the temporary files it was writing;
// they are removed when a later run opens the library. While this run
// lives, a signal that ends it removes its own.
void tidyLibrary(const std::string& name, const std::string& dir) {
  std::string stuck;
  const int removed = removeStaleTemps(dir, stuck);
  if (removed > 0)
    logLine(MsgSeverity::Note, "Removed " + std::to_string(removed) + " temporary file" + (removed == 1 ? "" : "s") +
                                   " left in library " + name + " by a run that ended before finishing.");
  if (!stuck.empty())
    logLine(MsgSeverity::Warning, "Library " + name + " holds temporary files of an ended run that cannot be removed: " +
                                      stuck + ".");
  // The outcome of recovery comes back in the report. Whatever it says goes to the log only; the
  // caller goes on to register the library.
  RecoverReport report;
  recoverLibrary(dir, report);
  sayRecovery(name, report);
  if (!report.stuck.empty()) {
    std::string members;
    for (const std::string& m : report.stuckMembers) members += (members.empty() ? "" : ", ") + name + "." + m;
    logLine(MsgSeverity::Warning, "Library " + name + ": data sets that a run ended while putting in place could not "
                                  "be put back (" + commaList(report.stuck) + "); " + members + " cannot be used until "
                                  "they can.");
  }
  // The same directory can come through here again, by a repeated assignment or under a second
  // library name, so its entry is taken out before it is added. The key is the canonical path, the
  // same string librariesClear later passes to cleanupRemove.
  cleanupRemove(dir);
  cleanupAdd(CleanupKind::OwnTemps, dir);
}
}  // namespace

// All checks come before the first change, so a refused call leaves the registry as it was.
// Returns 0 or a status whose message is already logged.
int libraryAssign(const std::string& name, const std::string& dir) {
  if (!validLibName(name)) {
    logLine(MsgSeverity::Error, "The library name " + name + " is not valid (1 to 8 letters, digits or underscores).");
    return kStatusBadName;
  }
  if (nameEq(name, kTempLibrary)) {
    logLine(MsgSeverity::Error, "The library name " + upperName(name) + " is reserved for the host's temporary members.");
    return kStatusBadName;
  }
  if (nameEq(name, "WORK")) {
    logLine(MsgSeverity::Error, "The library WORK cannot be assigned with a library name; use --work DIR.");
    return kStatusBadName;
  }
  std::error_code ec;
  if (const std::string why = directoryProblem(dir); !why.empty()) {
    logLine(MsgSeverity::Error, "The directory " + dir + " of library " + upperName(name) + " " + why + ".");
    return kStatusLibraryMissing;
  }
  // The resolved path is what gets stored; staysInLibrary compares real paths with it as text.
  const std::string canon = fs::canonical(dir, ec).string();
  if (ec) {
    logLine(MsgSeverity::Error, "The directory " + dir + " of library " + upperName(name) + " cannot be read (" +
                                    ec.message() + ").");
    return kStatusLibraryMissing;
  }
  tidyLibrary(upperName(name), canon);
  for (Library& l : reg().libs)
    if (nameEq(l.name, name)) {
      // A known name is redirected in place, keeping its position and flags. A pointer from
      // findLibrary stays valid but now shows the new directory.
      l.dir = canon;
      return 0;
    }
  reg().libs.push_back({upperName(name), canon, 0});
  return 0;
}

namespace {
std::string tempBase() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so the result is never empty. tempCreate relies on this: an
  // empty `swept` can then never equal the base.
  return base && *base ? base : "/tmp";
}

// The host's own scratch directories of ended runs go without a note: they
// never held anything but copies a run made for itself.

constexpr const char* kWorkPrefix = "tarvelix-work-";
// The prefix is used both to make the directory and to find those of ended runs, so the two uses
// must stay the same.
constexpr const char* kTempPrefix = "tarvelix-temp-";

// The temporary library: a fresh directory of its own, always removed at
// the end, whatever WORK is. `swept`: the base directory named, where the
// ended runs' directories of both kinds were just removed (by the WORK
// library's set-up), is not gone through again.
int tempCreate(const std::string& swept = "") {
  Registry& r = reg();
  if (!r.ownedTemp.empty()) dropOwnedTempDir(r.ownedTemp);
  r.ownedTemp.clear();
  // The old entry goes before the new directory is made, so a failure below leaves no library
  // pointing at a dropped directory.
  for (auto it = r.libs.begin(); it != r.libs.end(); ++it)
    if (nameEq(it->name, kTempLibrary)) {
      r.libs.erase(it);
      break;
    }
  const std::string base = tempBase();
  if (base != swept) removeEndedTempDirs(base, {kTempPrefix});
  r.ownedTemp = newOwnedTempDir(base, kTempPrefix);
  // errno is saved at once, since building the message could change it.
  const int made = errno;
  if (r.ownedTemp.empty()) {
    logLine(MsgSeverity::Error, "The temporary library cannot be created in " + base + " (" + std::strerror(made) + ").");
    return kStatusIo;
  }
  // Appended at the end, which leaves WORK in front.
  r.libs.push_back(Library{kTempLibrary, r.ownedTemp, 0});
  tables::scratchDirsSet({r.ownedWork, r.ownedTemp});
  return 0;
}
}  // namespace

// An empty `keep` makes a temporary WORK that this process removes; otherwise the named directory
// is used, created if needed, and left in place at the end. A failure before the registry is
// touched keeps the earlier WORK.
int workCreate(const std::string& keep) {
  std::error_code ec;
  std::string dir = keep;
  bool owned = false;
  std::string swept;
  if (dir.empty()) {
    const std::string base = tempBase();
    // One pass over the base for the ended runs' directories of both kinds.
    removeEndedTempDirs(base, {kWorkPrefix, kTempPrefix});
    swept = base;
    dir = newOwnedTempDir(base, kWorkPrefix);
    const int made = errno;
      if (dir.empty()) {
      logLine(MsgSeverity::Error, "The WORK library cannot be created in " + base + " (" + std::strerror(made) + ").");
      return kStatusIo;
    }
    owned = true;
  } else {
    // The error code is not examined here: directoryProblem looks at the result and supplies the
    // reason for the message.
    fs::create_directories(dir, ec);
    if (const std::string why = directoryProblem(dir); !why.empty()) {
      logLine(MsgSeverity::Error, "The WORK library directory " + keep + " " + why + ".");
      return kStatusLibraryMissing;
    }
    tidyLibrary("WORK", fs::canonical(dir, ec).string());
  }
  auto& libs = reg().libs;
  for (auto it = libs.begin(); it != libs.end(); ++it)
    if (it->name == "WORK") {
      libs.erase(it);
      break;
    }
  libs.insert(libs.begin(), Library{"WORK", fs::canonical(dir, ec).string(), 0});
  // The earlier directory is dropped only once the new WORK is registered, and not when both are
  // the same. If `keep` names the temporary WORK already in use, it survives, and the assignment
  // below gives up ownership so that it is not removed at the end either.
  if (!reg().ownedWork.empty() && reg().ownedWork != libs.front().dir) {
    dropOwnedTempDir(reg().ownedWork);  // an earlier temporary WORK of this process
  }
  reg().ownedWork = owned ? libs.front().dir : std::string();
  // Must follow the update of ownedWork, because tempCreate passes that value on in the list of
  // scratch directories.
  return tempCreate(swept);
}

void librariesClear() {
  Registry& r = reg();
  // only the directories this run created, whatever the libraries say now
  if (!r.ownedWork.empty()) dropOwnedTempDir(r.ownedWork);
  if (!r.ownedTemp.empty()) dropOwnedTempDir(r.ownedTemp);
  // Needs the entries still in libs, so it runs before the clear.
  for (const Library& l : r.libs) cleanupRemove(l.dir);
  r.libs.clear();
  r.ownedWork.clear();
  r.ownedTemp.clear();
  tables::scratchDirsSet({});
}

// Returns a copy, which outlasts later registry changes; an unknown name gives "".
std::string libraryDir(const std::string& name) {
  const Library* l = findLibrary(name);
  return l ? l->dir : std::string();
}

}  // namespace minihost
