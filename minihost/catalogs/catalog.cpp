// Catalogs: directories CATALOG.cat inside a library, entries ENTRY.TYPE.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "minihost/catalogs/catalogs.h"
#include "minihost/core/host.h"
#include "minihost/tables/commit.h"
#include "minihost/tables/library.h"
#include "minihost/tables/member.h"
#include "minihost/tables/tables.h"

namespace fs = std::filesystem;
using namespace minihost::tables;

// Keeps catalogs as directories of a library and their entries as files in them, and hands the
// functions that work on them to callers through one table, kCatalogs. A catalog is opened first,
// then entries or a listing are opened on it, and the open handles live in three sets against
// which later calls check a pointer before using it. An entry read is loaded whole at open, while
// an entry written goes to a temporary file that takes the entry's name only at close. In a
// grouped catalog the closed entries wait in the catalog until a commit puts them in place
// together with a list of tables. At the end of a step, whatever is still open is discarded.
struct HostCatalog {
  std::string display;   // LIB.CATALOG
  std::string dir;
  // The mode bits of the open request. memberOpen looks here before it lets an entry be written,
  // and entryClose looks here to choose between replacing at once and waiting for the commit.
  uint32_t mode;
  // Grouped: the entries closed and waiting to go in place, and their names.
  std::vector<minihost::tables::FileSwap> pending;
  // Joined with commas for the messages, as in "LIB.CAT.A.SRC, LIB.CAT.B.SRC". When it is empty,
  // commitGrouped uses the catalog's display name instead.
  std::string pendingNames;
};

// One entry opened for reading or for writing. Which of the two it is shows in `out`: set for a
// writer until entryClose closes it, null for a reader, whose bytes are in `data`.
struct HostEntry {
  // Not owned. The catalog must outlive the entry, so catalogClose and catalogCommit drop the
  // entries still open on it before they delete it.
  HostCatalog* catalog;
  // `name` and `type` are in upper case and serve messages and entry information. `path` keeps the
  // case found on disk, and `tmp` is the file being written beside it.
  std::string name, type, path, tmp, label;
  uint32_t mode;
  std::string data;      // read: the whole entry
  int64_t pos = 0;
  std::FILE* out = nullptr;
  // Set by a write that fell short and not cleared again, so that entryClose keeps the earlier
  // entry even if later writes succeed.
  bool failed = false;
};

// A listing taken whole when it is opened: entries added or removed afterwards do not change what
// catDirNext gives.
struct HostCatDir {
  std::vector<HostEntryInfo> items;
  size_t next = 0;
};

namespace minihost {

// Called last by catalogsEndStep, whose result is the status this returns.
int utilFilesEndStep();

namespace catalogs {
// These six are declared here so that kCatalogs can hold their addresses next to the catalog
// functions.
int utilCreate(HostUtilFile** out, const HostUtilFileAttr* attr);
int utilWrite(HostUtilFile* f, const void* src, int64_t bytes);
int utilRead(HostUtilFile* f, void* dst, int64_t bytes);
int utilSeek(HostUtilFile* f, int64_t position);
int utilTell(HostUtilFile* f, int64_t* position);
int utilClose(HostUtilFile* f, int flags);

namespace {

// The handles now open. A caller's pointer is looked up here by address before it is dereferenced,
// so a handle already closed gives a status instead of a read of freed memory. Whoever deletes a
// catalog must erase it here as well; the sets of entries and listings below follow the same rule.
std::set<HostCatalog*>& openCatalogs() {
  static std::set<HostCatalog*> s;
  return s;
}
std::set<HostEntry*>& openEntries() {
  static std::set<HostEntry*> s;
  return s;
}
std::set<HostCatDir*>& openDirs() {
  static std::set<HostCatDir*> s;
  return s;
}

// Logs the text as an error, notes it as the failure and returns the status, so that a caller can
// report and leave in one statement. An object that is merely missing goes through noteFailure
// alone, without an error line from here.
int fail(int32_t status, const std::string& text) {
  logLine(MsgSeverity::Error, text);
  noteFailure(status, text, true);
  return status;
}

// Takes a fixed field of n bytes that needs no ending NUL; all n bytes must be readable. A field
// of blanks comes back empty, which catalogOpen reads as the library WORK.
std::string trimmed(const char* p, size_t n) {
  std::string_view s(p, n);
  s = trimRight(s);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return std::string(s);
}

// Finds a file or directory in `dir` whose name equals `want` without regard to case.
std::string findCaseless(const std::string& dir, const std::string& want) {
  // The exact name wins over one that differs in case. With no match the result is the path with
  // the name as given, so that the caller can create it; a path returned here therefore need not
  // exist.
  std::error_code ec;
  if (fs::exists(fs::path(dir) / want, ec)) return (fs::path(dir) / want).string();
  const std::string up = upperName(want);
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (upperName(e.path().filename().string()) == up) return e.path().string();
  return (fs::path(dir) / want).string();
}

// The most bytes an entry may hold: a larger one is refused before it is
// read.
constexpr int64_t kEntryMaxBytes = int64_t(64) << 20;

// Reads a regular file of a catalog whole, without following a link and
// without waiting on a special file; at most `limit` bytes. 0 read; else
// kStatusMemberMissing (no such file) or a status with `why` set.
int readRegular(const std::string& path, int64_t limit, std::string& out, std::string& why) {
  // O_NOFOLLOW makes the open fail with ELOOP when the last part of the path is a link, and
  // O_NONBLOCK keeps the open of a pipe without a writer from hanging.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return kStatusMemberMissing;
    why = errno == ELOOP ? "it is a link" : std::strerror(errno);
    return kStatusBadName;
  }
  struct stat st;
  // The check is made on the open descriptor, not on the path, so the file examined is the one
  // read below even if the name is given to another file meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = "it is not a regular file";
    return kStatusBadName;
  }
  if (st.st_size > limit) {
    ::close(fd);
    why = "it holds " + std::to_string((long long)st.st_size) + " bytes, more than the " +
          std::to_string((long long)limit) + " an entry may hold";
    return kStatusBadData;
  }
  out.assign((size_t)st.st_size, '\0');
  size_t got = 0;
  // One read may return fewer bytes than asked for, or be interrupted by a signal, so the loop
  // goes on until the size found above is reached. A file that shrank meanwhile ends the loop
  // early and is reported as an error, not returned in part.
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  ::close(fd);
  if (got != out.size()) {
    why = "it could not be read to its end";
    return kStatusIo;
  }
  return 0;
}

// A label beside an entry: a regular file, at most the field's 256 bytes;
// anything else is no label.
std::string readLabel(const std::string& path) {
  std::string text, why;
  // The limit here is wider than the field: a file of 300 bytes gives its first 256 as the label,
  // while one of 5000 bytes is refused by readRegular and gives none.
  if (readRegular(path, 4096, text, why) != 0) return "";
  if (text.size() > 256) text.resize(256);
  return text;
}

// One to eight characters, the width of the type field, under the same rules as a member name.
bool validType(const std::string& t) {
  if (t.empty() || t.size() > 8) return false;
  return validMemberName(t);
}

int catalogOpen(const HostCatalogRequest* req, HostCatalog** out) {
  if (!req || !out) return quietFailure(kStatusBadArg);
  *out = nullptr;
  std::string lib = trimmed(req->library, 8);
  if (lib.empty()) lib = "WORK";
  // The length is held to 32 before the field is read, and the check below still refuses a longer
  // one, so a name of 40 characters is an error and is not cut to another catalog's name.
  const std::string cat = trimmed(req->catalog, std::min<size_t>(req->catalogLen, 32));
  if (!validLibName(lib)) return fail(kStatusBadName, "The library name '" + lib + "' is not valid.");
  if (req->catalogLen > 32 || !validMemberName(cat))
    return fail(kStatusBadName, "The catalog name '" + cat + "' is not valid: 1 to 32 letters, digits or underscores.");
  const Library* L = findLibrary(lib);
  if (!L) return fail(kStatusLibraryMissing, "The library " + upperName(lib) + " is not assigned.");
  const std::string dir = findCaseless(L->dir, cat + ".cat");
  std::error_code ec;
  // A catalog is a directory of the library itself: a link (to a folder
  // anywhere) or another kind of file is refused, never followed.
  const fs::file_status ls = fs::symlink_status(dir, ec);
  if (fs::exists(ls) && !fs::is_directory(ls))
    return fail(kStatusBadName, "Catalog " + L->name + "." + upperName(cat) + " is not used: " +
                                    fs::path(dir).filename().string() +
                                    (fs::is_symlink(ls) ? " is a link" : " is not a directory") + " in the library " +
                                    L->name + ".");
  // A folder's mode holds as a file's does (for every caller): a catalog
  // of a read-only library is not made, a read-only catalog not written.
  if ((req->mode & (kCatalogUpdate | kCatalogCreate)) &&
      !fileWritableByCaller(fs::is_directory(ls) ? dir : L->dir))
    return fail(kStatusIo, fs::is_directory(ls)
                               ? "Catalog " + L->name + "." + upperName(cat) + " is read-only to this run and is not written."
                               : "The library " + L->name + " is read-only to this run: the catalog " + L->name + "." +
                                     upperName(cat) + " is not created.");
  // Opening for update creates a missing catalog just as opening for creation does. For reading,
  // its absence is an ordinary answer: a status and a noted failure, with no error line logged
  // from here.
  if (!fs::is_directory(ls)) {
    if (!(req->mode & (kCatalogUpdate | kCatalogCreate))) {
      noteFailure(kStatusMemberMissing, "Catalog " + L->name + "." + upperName(cat) + " does not exist.", false);
      return kStatusMemberMissing;
    }
    fs::create_directory(dir, ec);
    if (ec) return fail(kStatusIo, "Catalog " + L->name + "." + upperName(cat) + " cannot be created.");
  }
  auto* c = new HostCatalog{L->name + "." + upperName(cat), dir, req->mode, {}, {}};
  // From here on the handle is known to the other calls. It ends in catalogClose, catalogCommit or
  // catalogsEndStep.
  openCatalogs().insert(c);
  *out = c;
  return 0;
}

// Removes the temporary files of the waiting entries; the entries they were to replace stay as
// they are. A swap with an empty `staged` stands for an entry without a label and has no file to
// remove.
void dropPending(HostCatalog* c) {
  for (const tables::FileSwap& f : c->pending)
    if (!f.staged.empty()) ::unlink(f.staged.c_str());
  c->pending.clear();
  c->pendingNames.clear();
}

// Discards an entry without putting it in place: a writer's temporary file is closed and removed,
// and the file at `path` is not touched. It erases from the open set, so it must not be called
// while that set is being iterated.
void dropEntry(HostEntry* e) {
  if (e->out) {
    std::fclose(e->out);
    std::remove(e->tmp.c_str());
  }
  openEntries().erase(e);
  delete e;
}

// Puts the waiting entries of a grouped catalog in place with the tables'
// members, or drops them all; the catalog is gone afterwards.
int commitGrouped(HostCatalog* c, HostTable* const* tables, int32_t count) {
  int rc = 0;
  // Errors in the step hold back entries and tables alike. With nothing waiting and no tables
  // neither branch runs, and the catalog is just released with status 0.
  if (stepHasErrors() && (!c->pending.empty() || count > 0)) {
    const std::string text = "The catalog entries " + (c->pendingNames.empty() ? c->display : c->pendingNames) +
                             " were not replaced because the step ended with errors.";
    logLine(MsgSeverity::Warning, text);
    noteFailure(kStatusNotReplaced, text, true);
    dropPending(c);
    closeGroupWith(tables, count, 2, {}, "");
    rc = kStatusNotReplaced;
  } else if (count > 0 || !c->pending.empty()) {
    // The staged files are handed to closeGroupWith from here on. Emptying the catalog's own list
    // keeps them from being handled a second time through the catalog.
    std::vector<tables::FileSwap> extra = std::move(c->pending);
    c->pending.clear();
    rc = closeGroupWith(tables, count, 0, extra, c->pendingNames.empty() ? c->display : c->pendingNames);
  }
  // Reached on success and failure alike, so the caller must not use the handle again whatever
  // status comes back.
  openCatalogs().erase(c);
  delete c;
  return rc;
}

int catalogClose(HostCatalog* c, int flags) {
  if (!c || !openCatalogs().count(c)) return quietFailure(kStatusTableGone);
  // The entries are gathered first and dropped in a second loop, because dropEntry erases from the
  // very set this loop walks.
  std::vector<HostEntry*> left;
  for (HostEntry* e : openEntries())
    if (e->catalog == c) left.push_back(e);
  for (HostEntry* e : left) dropEntry(e);  // an entry not closed is not kept
  if (c->mode & kCatalogGrouped) {
    // With a nonzero flag the waiting entries are dropped first, so commitGrouped finds nothing to
    // do and only releases the catalog. With flag 0 a grouped catalog is committed here without
    // tables.
    if (flags != 0) dropPending(c);
    return commitGrouped(c, nullptr, 0);
  }
  openCatalogs().erase(c);
  delete c;
  return 0;
}

int catalogCommit(HostCatalog* c, HostTable* const* tables, int32_t count) {
  if (!c || !openCatalogs().count(c) || !(c->mode & kCatalogGrouped)) {
    // A catalog that is gone or not grouped cannot commit, but the tables are still passed on,
    // with the same flag 2 that commitGrouped uses when the step has errors, so that they are not
    // put in place without their entries.
    if (count > 0 && tables) closeGroupWith(tables, count, 2, {}, "");
    return quietFailure(kStatusTableGone);
  }
  std::vector<HostEntry*> left;
  for (HostEntry* e : openEntries())
    if (e->catalog == c) left.push_back(e);
  for (HostEntry* e : left) dropEntry(e);
  return commitGrouped(c, tables, count);
}

// Gives name and type in the caller's case. The callers put them in upper case for messages but
// look up the file with the case as given, which is also the case a new file gets.
int entryNames(const HostEntryRequest* req, std::string& name, std::string& type) {
  name = trimmed(req->entry, std::min<size_t>(req->entryLen, 32));
  type = trimmed(req->type, 8);
  if (req->entryLen > 32 || !validMemberName(name))
    return fail(kStatusBadName, "The catalog entry name '" + name + "' is not valid.");
  if (!validType(type)) return fail(kStatusBadName, "The catalog entry type '" + type + "' is not valid.");
  return 0;
}

int memberOpen(const HostEntryRequest* req, HostEntry** out) {
  if (!req || !out) return quietFailure(kStatusBadArg);
  *out = nullptr;
  HostCatalog* c = req->catalog;
  if (!c || !openCatalogs().count(c)) return quietFailure(kStatusTableGone);
  std::string name, type;
  if (int rc = entryNames(req, name, type)) return rc;
  // Held by a unique_ptr until the entry is registered at the end, so that each early return below
  // frees it.
  auto e = std::make_unique<HostEntry>();
  e->catalog = c;
  e->name = upperName(name);
  e->type = upperName(type);
  e->mode = req->mode;
  // An existing file that differs only in case is taken over: asked for abc.src where ABC.SRC
  // exists, the path is that of ABC.SRC, and a write replaces it instead of adding a second file.
  e->path = findCaseless(c->dir, name + "." + type);
  const std::string display = c->display + "." + e->name + "." + e->type;
  if (req->mode & kEntryWrite) {
    if (!(c->mode & (kCatalogUpdate | kCatalogCreate)))
      return fail(kStatusBadArg, "Catalog " + c->display + " is not open for update.");
    // A read-only entry is kept as it is, as a read-only data set is.
    if (!fileWritableByCaller(e->path))
      return fail(kStatusIo, "Catalog entry " + display + " is read-only to this run and is not replaced.");
    // Written beside the entry, in the same directory, so that a rename can later put it in place
    // in one step and readers find the earlier entry until then.
    e->out = createTempBeside(e->path, e->tmp);
    if (!e->out) return fail(kStatusIo, "Catalog entry " + display + " cannot be written.");
    // The label stays in memory until entryClose, which writes it to a file of its own.
    if (req->labelLen) e->label = std::string(req->label, std::min<size_t>(req->labelLen, 256));
  } else {
    // Only a regular file of the catalog is read, and only up to the limit:
    // a link (to a device, to a file outside the library) or a pipe is not.
    std::string why;
    const int rc = readRegular(e->path, kEntryMaxBytes, e->data, why);
    if (rc == kStatusMemberMissing) {
      noteFailure(kStatusMemberMissing, "Catalog entry " + display + " does not exist.", false);
      return kStatusMemberMissing;
    }
    if (rc != 0) return fail(rc, "Catalog entry " + display + " is not read: " + why + ".");
    e->label = readLabel(e->path + ".label");
  }
  *out = e.get();
  // Ownership passes to the open set and the caller's handle; entryClose or dropEntry deletes the
  // entry.
  openEntries().insert(e.release());
  return 0;
}

void fillInfo(HostEntryInfo* out, const std::string& name, const std::string& type, uint64_t size,
              const std::string& label, double modified) {
  *out = HostEntryInfo{};
  // The field has 32 bits, so a larger size is given as 4294967295 and does not wrap round to a
  // small number.
  out->size = (uint32_t)std::min<uint64_t>(size, 0xFFFFFFFFu);
  out->nameLen = (uint16_t)std::min<size_t>(32, name.size());
  // Name and type are padded with blanks to their full width, which lets catDirOpen compare whole
  // fields; `nameLen` tells the length without the padding.
  std::memset(out->name, ' ', 32);
  std::memcpy(out->name, name.data(), out->nameLen);
  std::memset(out->type, ' ', 8);
  std::memcpy(out->type, type.data(), std::min<size_t>(8, type.size()));
  out->labelLen = (uint16_t)std::min<size_t>(256, label.size());
  std::memcpy(out->label, label.data(), out->labelLen);
  out->modified = modified;
}

int memberInfoGet(int flags, HostEntry* e, int item, HostEntryInfo* out) {
  (void)flags;
  if (!e || !openEntries().count(e)) return quietFailure(kStatusTableGone);
  if (!out || item != 2) return quietFailure(kStatusBadArg);
  // For an entry being written, the size is the position in its temporary file, that is, the bytes
  // written so far; for one being read, it is the size loaded at open.
  fillInfo(out, e->name, e->type, e->out ? (uint64_t)std::ftell(e->out) : e->data.size(), e->label, 0);
  return 0;
}

// Reads on from where the last call stopped. An entry of 10 bytes read 4 at a time gives 4, 4 and
// 2 bytes, then kStatusEndOfData with `got` 0; an empty entry gives that status at once.
int entryRead(HostEntry* e, void* dst, int64_t bytes, int64_t* got) {
  if (got) *got = 0;
  if (!e || !openEntries().count(e)) return quietFailure(kStatusTableGone);
  if (e->out || bytes < 0 || (bytes && !dst)) return quietFailure(kStatusBadArg);
  if (e->pos >= (int64_t)e->data.size()) return kStatusEndOfData;
  const int64_t n = std::min<int64_t>(bytes, (int64_t)e->data.size() - e->pos);
  std::memcpy(dst, e->data.data() + e->pos, (size_t)n);
  e->pos += n;
  if (got) *got = n;
  return 0;
}

int entryWrite(HostEntry* e, const void* src, int64_t bytes) {
  if (!e || !openEntries().count(e)) return quietFailure(kStatusTableGone);
  if (!e->out || bytes < 0 || (bytes && !src)) return quietFailure(kStatusBadArg);
  // A short write is remembered in the entry as well as reported, since the caller may ignore this
  // status and still close with flag 0.
  if (std::fwrite(src, 1, (size_t)bytes, e->out) != (size_t)bytes) {
    e->failed = true;
    return fail(kStatusIo, "Catalog entry " + e->catalog->display + "." + e->name + "." + e->type + " could not be written.");
  }
  return 0;
}

// Ends in one of three ways: flag 0 replaces the earlier entry, or queues the new one in a grouped
// catalog; a nonzero flag discards what was written; a reader is just released. The handle is gone
// afterwards, also when a failure status is returned.
int entryClose(HostEntry* e, int flags) {
  if (!e || !openEntries().count(e)) return quietFailure(kStatusTableGone);
  int rc = 0;
  if (e->out) {
    // The bytes are forced to disk before the file takes the entry's name; otherwise a crash could
    // leave the name on a file whose contents never arrived.
    const bool ok = std::fflush(e->out) == 0 && ::fsync(fileno(e->out)) == 0;
    std::fclose(e->out);
    e->out = nullptr;
    if (flags == 0 && ok && !e->failed && (e->catalog->mode & kCatalogGrouped)) {
      // The entry waits for the catalog's commit, its label with it.
      HostCatalog* c = e->catalog;
      std::string labelTmp;
      if (!e->label.empty()) {
        std::FILE* lf = createTempBeside(e->path + ".label", labelTmp);
        const bool written = lf && std::fwrite(e->label.data(), 1, e->label.size(), lf) == e->label.size() &&
                             std::fflush(lf) == 0 && ::fsync(fileno(lf)) == 0;
        if (lf) std::fclose(lf);
        // An entry and its label wait together or not at all: if the label cannot be staged, both
        // temporary files are removed and nothing is queued.
        if (!written) {
          if (!labelTmp.empty()) std::remove(labelTmp.c_str());
          std::remove(e->tmp.c_str());
          rc = fail(kStatusIo, "Catalog entry " + c->display + "." + e->name + "." + e->type +
                                   " could not be written; the earlier entry is unchanged.");
          openEntries().erase(e);
          delete e;
          return rc;
        }
      }
      // The label's swap is queued even when there is no label; its `staged` name is then empty,
      // and dropPending skips it.
      c->pending.push_back({e->path + ".label", labelTmp});
      c->pending.push_back({e->path, e->tmp});
      c->pendingNames += (c->pendingNames.empty() ? "" : ", ") + c->display + "." + e->name + "." + e->type;
      // Only the handle goes. The temporary files stay on disk and now belong to the catalog's
      // waiting list.
      openEntries().erase(e);
      delete e;
      return 0;
    }
    if (flags == 0 && ok && !e->failed) {
      std::error_code ec;
      if (!e->label.empty()) {
        // Written beside and renamed: a link planted in its place is
        // replaced, never written through.
        std::string labelTmp;
        if (std::FILE* lf = createTempBeside(e->path + ".label", labelTmp)) {
          const bool written = std::fwrite(e->label.data(), 1, e->label.size(), lf) == e->label.size();
          const bool closed = std::fclose(lf) == 0;
          if (written && closed) fs::rename(labelTmp, e->path + ".label", ec);
          if (!written || !closed || ec) std::remove(labelTmp.c_str());
          ec.clear();
        }
      } else {
        // An entry replaced without a label must not keep the label of the earlier one. It is no
        // error if there was none.
        fs::remove(e->path + ".label", ec);
      }
      fs::rename(e->tmp, e->path, ec);
      if (ec) rc = fail(kStatusIo, "Catalog entry " + e->catalog->display + "." + e->name + "." + e->type +
                                       " could not be put in place.");
    } else if (flags == 0) {
      rc = fail(kStatusIo, "Catalog entry " + e->catalog->display + "." + e->name + "." + e->type +
                               " was not written; the earlier entry is unchanged.");
    }
    // After a successful rename nothing is left under this name and the call has no effect; when
    // the entry was discarded or could not be replaced, it clears the temporary file away.
    std::remove(e->tmp.c_str());
  }
  openEntries().erase(e);
  delete e;
  return rc;
}

// Works on the directory at once, in a grouped catalog too: a deletion does not wait for the
// commit.
int entryDelete(const HostEntryRequest* req, int flags) {
  (void)flags;
  if (!req) return quietFailure(kStatusBadArg);
  HostCatalog* c = req->catalog;
  if (!c || !openCatalogs().count(c)) return quietFailure(kStatusTableGone);
  std::string name, type;
  if (int rc = entryNames(req, name, type)) return rc;
  const std::string p = findCaseless(c->dir, name + "." + type);
  std::error_code ec;
  // A missing entry is answered with a status alone, without a message, so a caller can delete
  // without asking first.
  if (!fs::exists(p, ec)) return kStatusMemberMissing;
  // A read-only entry is kept, as a store keeps it.
  if (!fileWritableByCaller(p))
    return fail(kStatusIo, "Catalog entry " + c->display + "." + upperName(name) + "." + upperName(type) +
                               " is read-only to this run and is not removed.");
  fs::remove(p, ec);
  fs::remove(p + ".label", ec);
  return ec ? kStatusIo : 0;
}

int catDirOpen(HostCatalog* c, const char* type, int flags, HostCatDir** out) {
  (void)flags;
  if (!out) return quietFailure(kStatusBadArg);
  *out = nullptr;
  if (!c || !openCatalogs().count(c)) return quietFailure(kStatusTableGone);
  // At most 8 bytes are looked at, so a type that fills the field needs no ending NUL. A null type
  // lists entries of all types.
  const std::string want = type ? upperName(std::string_view(type, strnlen(type, 8))) : std::string();
  auto* d = new HostCatDir;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(c->dir, ec)) {
    std::error_code sec;
    if (!fs::is_regular_file(e.symlink_status(sec))) continue;   // links and special files are no entries
    const std::string fn = e.path().filename().string();
    // An entry has exactly one dot in its file name: A.SRC is listed, while its label A.SRC.label
    // has two and is passed over here, then read for the entry it belongs to.
    const size_t dot = fn.find('.');
    if (dot == std::string::npos || fn.find('.', dot + 1) != std::string::npos) continue;  // labels, temporaries
    const std::string n = upperName(fn.substr(0, dot)), t = upperName(fn.substr(dot + 1));
    if (!validMemberName(n) || !validType(t) || (!want.empty() && t != want)) continue;
    const std::string label = readLabel(e.path().string() + ".label");
    HostEntryInfo info;
    fillInfo(&info, n, t, e.file_size(ec), label, 0);
    d->items.push_back(info);
  }
  // Directory order is arbitrary, so the list is sorted by name, then by type. The blank padding
  // puts a short name before a longer one that begins with it: A comes before AB.
  std::sort(d->items.begin(), d->items.end(), [](const HostEntryInfo& a, const HostEntryInfo& b) {
    const int c1 = std::memcmp(a.name, b.name, 32);
    return c1 ? c1 < 0 : std::memcmp(a.type, b.type, 8) < 0;
  });
  openDirs().insert(d);
  *out = d;
  return 0;
}

int catDirNext(HostCatDir* d, int flags, HostEntryInfo* out) {
  (void)flags;
  if (!d || !openDirs().count(d)) return quietFailure(kStatusTableGone);
  if (!out) return quietFailure(kStatusBadArg);
  // The position does not move at the end, so further calls go on returning kStatusEndOfData until
  // the listing is closed.
  if (d->next >= d->items.size()) return kStatusEndOfData;
  *out = d->items[d->next++];
  return 0;
}

int catDirClose(HostCatDir* d) {
  if (!d || !openDirs().count(d)) return quietFailure(kStatusTableGone);
  openDirs().erase(d);
  delete d;
  return 0;
}

}  // namespace
}  // namespace catalogs

// Works on copies of the sets, because the calls below erase from the sets themselves. Entries go
// before catalogs since they point to them, and none of this puts a file in place.
int catalogsEndStep() {
  using namespace catalogs;
  std::vector<HostEntry*> es(openEntries().begin(), openEntries().end());
  for (HostEntry* e : es) dropEntry(e);
  std::vector<HostCatalog*> cs(openCatalogs().begin(), openCatalogs().end());
  for (HostCatalog* c : cs) catalogClose(c, 1);   // a grouped catalog not committed keeps nothing
  std::vector<HostCatDir*> ds(openDirs().begin(), openDirs().end());
  for (HostCatDir* d : ds) catDirClose(d);
  return utilFilesEndStep();
}

// Filled by position, so the order must follow the members of HostCatalogs; a function added there
// needs its place here.
const HostCatalogs kCatalogs = {
    catalogs::utilCreate, catalogs::utilWrite, catalogs::utilRead, catalogs::utilSeek, catalogs::utilTell,
    catalogs::utilClose, catalogs::catalogOpen, catalogs::catalogClose, catalogs::memberOpen,
    catalogs::memberInfoGet, catalogs::entryRead, catalogs::entryWrite, catalogs::entryClose,
    catalogs::entryDelete, catalogs::catDirOpen, catalogs::catDirNext, catalogs::catDirClose,
    catalogs::catalogCommit,
};

}  // namespace minihost
