// Catalogs and utility files of the host.
//
// Utility files are scratch files of records for one step: created empty,
// written and read at a byte position that qzUtilFileSeek sets and every
// read or write advances, closed (flag 1: and deleted). They live in memory
// up to a size and spill to a temporary file beyond it; the caller cannot
// tell the difference. A utility file that is never closed is removed at
// the end of the step.
//
// Catalogs are named collections of entries inside a library (the entries of
// stored models). An entry is named ENTRY.TYPE (type at most 8 characters)
// and holds bytes; an entry opened for writing replaces the old entry only
// when it is closed without error (qzEntryClose flag 0), so a failing step
// leaves the earlier entry intact. Catalog, entry and library names follow
// the member-name rules of host/tables.h and never leave their library.
//
// Statuses: 0 success, negative host statuses (host/tables.h), and for
// reads and directory walks kStatusEndOfData at the end.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/context.h"
#include "host/tables.h"

struct HostUtilFile;
inline constexpr int32_t kStatusUtilEnd = (int32_t)0x80003812u;
struct HostCatalog;
struct HostEntry;
struct HostCatDir;

// Attributes of a new utility file (null: the defaults).
struct HostUtilFileAttr {
  int32_t recordLength;    // informational; 0 for none
  int64_t memoryLimit;     // bytes kept in memory before spilling; 0: the host's default (1 MiB)
};

// Catalog request (qzCatalogOpen) and entry request (qzMemberOpen, qzEntryDelete).
struct HostCatalogRequest {
  char library[8];         // blank-padded; blank: WORK
  uint16_t catalogLen;
  char catalog[32];
  uint32_t mode;           // 1 read, 8 update (entries may be written and deleted); kCatalogCreate creates it
};
inline constexpr uint32_t kCatalogRead = 1;
inline constexpr uint32_t kCatalogUpdate = 8;
inline constexpr uint32_t kCatalogCreate = 0x2;
// With kCatalogUpdate: the entries closed with flag 0 wait, and go in place
// together when the catalog is closed with flag 0 (or by catalogCommit,
// with data sets); closed with flag 1, or at the end of the step, nothing
// of them is kept. A step that logged an ERROR puts none of them in place.
inline constexpr uint32_t kCatalogGrouped = 0x10;

struct HostEntryRequest {
  HostCatalog* catalog;
  uint16_t entryLen;
  char entry[32];
  char type[8];            // blank-padded ("MODEL   ")
  uint32_t mode;           // 1 read, 2 write anew
  int32_t reserved;        // -1
  uint16_t labelLen;
  char label[256];
};
inline constexpr uint32_t kEntryRead = 1;
inline constexpr uint32_t kEntryWrite = 2;

// Entry information (qzMemberInfoGet item 2; qzCatDirNext).
struct HostEntryInfo {
  uint32_t size;           // bytes of the entry
  uint16_t nameLen;
  char name[32];
  char type[8];
  uint16_t labelLen;
  char label[256];
  double modified;         // seconds since 1970
};

struct HostCatalogs {
  // Utility files.
  int (*utilCreate)(HostUtilFile** out, const HostUtilFileAttr* attr);
  int (*utilWrite)(HostUtilFile* f, const void* src, int64_t bytes);
  int (*utilRead)(HostUtilFile* f, void* dst, int64_t bytes);
  int (*utilSeek)(HostUtilFile* f, int64_t position);
  int (*utilTell)(HostUtilFile* f, int64_t* position);
  int (*utilClose)(HostUtilFile* f, int flags);
  // Catalogs and entries.
  int (*catalogOpen)(const HostCatalogRequest* req, HostCatalog** out);
  int (*catalogClose)(HostCatalog* c, int flags);
  int (*memberOpen)(const HostEntryRequest* req, HostEntry** out);
  int (*memberInfoGet)(int flags, HostEntry* e, int item, HostEntryInfo* out);
  int (*entryRead)(HostEntry* e, void* dst, int64_t bytes, int64_t* got);
  int (*entryWrite)(HostEntry* e, const void* src, int64_t bytes);
  int (*entryClose)(HostEntry* e, int flags);
  int (*entryDelete)(const HostEntryRequest* req, int flags);
  int (*catDirOpen)(HostCatalog* c, const char* type, int flags, HostCatDir** out);
  int (*catDirNext)(HostCatDir* d, int flags, HostEntryInfo* out);
  int (*catDirClose)(HostCatDir* d);
  // Closes a catalog opened with kCatalogGrouped, putting its waiting
  // entries and the members of the output tables in place as one: all of
  // them or none. The catalog and table handles are gone afterwards.
  int (*catalogCommit)(HostCatalog* c, HostTable* const* tables, int32_t count);
};

inline const HostCatalogs* qzCatalogs() {
  const HostContext* c = qzContext();
  return c ? c->catalogs : nullptr;
}

#define QZ_CATALOGS_CALL(fn, ...)                                 \
  const HostCatalogs* cs_ = qzCatalogs();                         \
  if (!cs_ || !cs_->fn) return kStatusNoTableService;             \
  return cs_->fn(__VA_ARGS__)

// Creates an empty utility file positioned at 0.
inline int qzUtilFileCreate(HostUtilFile** out, const HostUtilFileAttr* attr) { QZ_CATALOGS_CALL(utilCreate, out, attr); }
// Writes `bytes` at the current position (over earlier bytes or appending).
inline int qzUtilFileWrite(HostUtilFile* f, const void* src, int64_t bytes) { QZ_CATALOGS_CALL(utilWrite, f, src, bytes); }
// Reads exactly `bytes` from the current position; kStatusUtilEnd when fewer
// are left (nothing is read then).
inline int qzUtilFileRead(HostUtilFile* f, void* dst, int64_t bytes) { QZ_CATALOGS_CALL(utilRead, f, dst, bytes); }
// Sets the position. Beyond the end a read fails; a write there fills the
// gap with zero bytes.
inline int qzUtilFileSeek(HostUtilFile* f, int64_t position) { QZ_CATALOGS_CALL(utilSeek, f, position); }
inline int qzUtilFileTell(HostUtilFile* f, int64_t* position) { QZ_CATALOGS_CALL(utilTell, f, position); }
// Closes the file; flag 1 deletes it (scratch files are always deleted).
inline int qzUtilFileClose(HostUtilFile* f, int flags) { QZ_CATALOGS_CALL(utilClose, f, flags); }

// Opens a catalog; kStatusMemberMissing when it does not exist and the mode
// does not create it.
inline int qzCatalogOpen(const HostCatalogRequest* req, HostCatalog** out) { QZ_CATALOGS_CALL(catalogOpen, req, out); }
inline int qzCatalogClose(HostCatalog* c, int flags) { QZ_CATALOGS_CALL(catalogClose, c, flags); }
// Opens an entry for reading or for writing anew.
inline int qzMemberOpen(const HostEntryRequest* req, HostEntry** out) { QZ_CATALOGS_CALL(memberOpen, req, out); }
// Item 2: the entry's information (size first).
inline int qzMemberInfoGet(int flags, HostEntry* e, int item, HostEntryInfo* out) {
  QZ_CATALOGS_CALL(memberInfoGet, flags, e, item, out);
}
// Reads up to `bytes`; *got the number read; kStatusEndOfData when none is left.
inline int qzEntryRead(HostEntry* e, void* dst, int64_t bytes, int64_t* got) { QZ_CATALOGS_CALL(entryRead, e, dst, bytes, got); }
inline int qzEntryWrite(HostEntry* e, const void* src, int64_t bytes) { QZ_CATALOGS_CALL(entryWrite, e, src, bytes); }
// Flag 0 keeps what was written; 1 drops it (the old entry stays).
inline int qzEntryClose(HostEntry* e, int flags) { QZ_CATALOGS_CALL(entryClose, e, flags); }
// kStatusMemberMissing when there is no such entry.
inline int qzEntryDelete(const HostEntryRequest* req, int flags) { QZ_CATALOGS_CALL(entryDelete, req, flags); }
// Lists the entries of a type (blank or null: all), in name order.
inline int qzCatDirOpen(HostCatalog* c, const char* type, int flags, HostCatDir** out) {
  QZ_CATALOGS_CALL(catDirOpen, c, type, flags, out);
}
inline int qzCatDirNext(HostCatDir* d, int flags, HostEntryInfo* out) { QZ_CATALOGS_CALL(catDirNext, d, flags, out); }
inline int qzCatDirClose(HostCatDir* d) { QZ_CATALOGS_CALL(catDirClose, d); }

inline int qzCatalogCommit(HostCatalog* c, HostTable* const* tables, int32_t count) {
  QZ_CATALOGS_CALL(catalogCommit, c, tables, count);
}

#undef QZ_CATALOGS_CALL
