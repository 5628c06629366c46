// Data sets of the host: libraries, members, tables, variable look-up and
// binding, read cursors, BY groups, WHERE selections, keyed access, row
// writers, sorting, indexes and member names.
//
// A library is a directory assigned by name (at most 8 characters); WORK is
// the library of one-level names. A member (at most 32 characters) is a
// table of rows; names of libraries, members and variables are compared
// without regard to case, the shorter padded with blanks.
//
// Handles. HostTable, HostWriter, HostWhere and HostIndex are the host's and
// opaque. HostBindList and HostCursor are open records: the module may read
// their fields and call their own methods; a cursor block is the module's
// own storage (zero it, set `table` and `request`). Every handle lives until
// the call that ends it (qzTableClose, qzTableWriterEnd, qzTableReaderEnd);
// closing a table ends its writer, binding lists and selections with it.
//
// Rows. Each variable is numeric (type 1: an 8-byte double, missing values
// are the codes below) or character (type 2: `length` blank-padded bytes).
// A table's row is laid out variable after variable at the offsets that
// qzTableVarDesc reports (attribute 9 is the row length). Binding connects
// a variable to a module cell; qzTableRowUnpack copies the current row into
// the bound cells, and a writer takes the values from its cells at every
// qzTableRowWrite.
//
// Reading. A table has one reading position. A cursor request moves it:
// qzCursorNext reads the next row (request 11, or 2) or steps back one row
// (request 5), answering 0 while a row is there and kStatusEndOfData at the
// end of the rows that the BY group and the WHERE selections let through.
// With BY variables set (in the open request) the rows come one BY group
// at a time: qzTableGroupNext advances to the next group (the first one
// on its first call) and answers 0 when there is none; reads end at the
// group's end. A table that is not sorted by its BY list (unless the list
// says NOTSORTED) gives an ERROR line naming the rows out of order at the
// first qzTableGroupNext, which then reports no group.
//
// Writing. A member opened for output (mode bit 2: new; update bits: append
// to and delete from an existing member) is written to a temporary file
// and put in place only by qzTableClose(table, 0) when no write failed and
// the step has logged no ERROR line (kStatusNotReplaced and a WARNING
// otherwise); a table closed with flag 2, or never closed, leaves the
// earlier member as it was. A reader of a member sees the member as it was when it was
// opened, whatever a writer of the same member does meanwhile.
//
// Statuses: 0 success; kStatusEndOfData (2049) at the end of rows or lists;
// otherwise a negative host status (bits 11-21 facility, 0-10 number,
// tested by callers under kStatusMask). Failures that are the user's (a
// missing member, a malformed CSV line, a name that leaves its library)
// are also reported once on the log as an ERROR line naming the member,
// and for data errors the line and column.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/context.h"
#include "host/missing.h"

// ---------------------------------------------------------------- statuses
inline constexpr uint32_t kStatusMask = 0x803fffffu;
inline constexpr int32_t kStatusEndOfData = 2049;
inline constexpr int32_t kStatusMemberMissing = (int32_t)0x80003809u;   // no such member
inline constexpr int32_t kStatusMemberDamaged = (int32_t)0x80003828u;   // member unreadable as a table
inline constexpr int32_t kStatusTableGone = (int32_t)0x80003818u;       // handle no longer valid
inline constexpr int32_t kStatusMemberLocked = (int32_t)0x8001f82du;    // member open for output elsewhere
inline constexpr int32_t kStatusWrongType = (int32_t)0x8001d005u;       // member type does not fit the request
inline constexpr int32_t kStatusIndexExists = (int32_t)0x8001f808u;     // an index of that name exists
inline constexpr int32_t kStatusLibraryMissing = (int32_t)0x8000380Au;  // no such library
inline constexpr int32_t kStatusBadName = (int32_t)0x8000380Bu;         // invalid or unsafe name
inline constexpr int32_t kStatusBadData = (int32_t)0x8000380Cu;         // malformed member file
inline constexpr int32_t kStatusIo = (int32_t)0x8000380Du;              // the file system failed
inline constexpr int32_t kStatusNotSorted = (int32_t)0x8000380Eu;       // not sorted by the BY list
inline constexpr int32_t kStatusBadArg = (int32_t)0x8000380Fu;          // wrong argument or state
inline constexpr int32_t kStatusNoVariable = (int32_t)0x80003810u;      // no such variable
inline constexpr int32_t kStatusWhereSyntax = (int32_t)0x80003811u;     // the WHERE text does not parse
inline constexpr int32_t kStatusNotReplaced = (int32_t)0x80003813u;    // output dropped: the step had errors
inline constexpr int32_t kStatusNoTableService = (int32_t)0x8001f801u;  // host offers no table service

// ---------------------------------------------------------------- access modes
inline constexpr uint32_t kModeInput = 0x1;        // read
inline constexpr uint32_t kModeNew = 0x2;          // create the member anew (replacing it at close)
inline constexpr uint32_t kModeUpdate = 0x8;       // update an existing member
inline constexpr uint32_t kModeUpdate2 = 0x10000000;
inline constexpr uint32_t kModeRead = 0x800001;    // the readers' usual mode
inline constexpr uint32_t kModeIndexWork = 0x18000008;
// qzMemberRequestInit codes.
inline constexpr int32_t kMemberRequestDefaults = 0;
inline constexpr int32_t kMemberRequestRemove = -1000;
// The host's library of temporary members: made for each session, removed
// at its end, and never assigned by a user, so a member there cannot
// overwrite or remove a user's data set.
inline constexpr char kTempLibrary[] = "_TEMP";

// ---------------------------------------------------------------- records
struct HostTable;
struct HostWriter;
struct HostWhere;
struct HostIndex;
struct HostLibraries;
struct HostMemberLock;

// One part of a split name: the full length, the first 32 characters
// blank-padded, and where the part starts in the text that was split.
struct HostNamePart {
  uint16_t len;
  char text[32];
  const char* src;
};

// Open request of a member. qzMemberRequestInit(.., kMemberRequestDefaults)
// fills the defaults (mode kModeRead, first row 1, last row -1, kind "DATA").
struct HostMemberRequest {
  char library[8];          // blank-padded; blank means WORK
  uint16_t memberLen;
  char member[32];
  char kind[8];             // "DATA    "
  uint32_t mode;            // access mode bits above
  int64_t lastRow;          // -1 or 0: all rows
  int32_t firstRow;         // 1-based
  uint32_t accessOption;    // 0x1000000 for update modes (informational)
  char outputOption[8];     // "YES     " (informational)
  uint32_t hostOptions[9];  // passed through
  char dsType[8];           // member type a new member gets ("KYMMODEL"); blanks: DATA
  uint16_t labelLen;
  char label[256];
  HostWhere* where;         // selection applied at open (reading modes), or null
  const char* by;           // BY list ("a descending b notsorted"), or null
};

// Variable description (qzTableVarDesc) and definition (qzTableVarDescInit,
// then filled, then qzTableVarDefine). Texts point into host storage that
// lives as long as the table, or, for a definition, into the caller's.
struct HostVarDesc {
  int32_t number;           // 1-based variable number (descriptions)
  int32_t offset;           // offset in the row
  int32_t length;           // bytes: 8 for numerics, 1..32767 for character
  uint8_t type;             // 1 numeric, 2 character
  uint16_t flags;           // bit 0x0400: marked for output copying
  uint16_t nameLen;
  const char* name;
  uint16_t labelLen;        // at most 256
  const char* label;
  uint16_t formatLen;       // format name with width and decimals ("BEST12.", "$8.")
  const char* format;
  uint16_t informatLen;
  const char* informat;
  int32_t formatWidth;      // width of the format, 0 when none
  int32_t formatDecimals;
};
inline constexpr uint8_t kVarNumeric = 1;
inline constexpr uint8_t kVarCharacter = 2;
inline constexpr uint16_t kVarMarked = 0x0400;

// Table attribute record (qzTableAttr code 1).
struct HostTableAttrRecord {
  int64_t rows;             // rows of the member, deleted ones not counted
  int64_t deletedRows;      // rows deleted since the member was opened
  char dsType[8];           // member type, blank-padded ("DATA    ", "KYMMODEL")
  int32_t rowLength;        // bytes of a row
  int32_t varCount;
  uint32_t flags;           // kAttrRebuild: the member should be rebuilt
  double timestamp;         // last change, seconds since 1970
};
inline constexpr uint32_t kAttrRebuild = 0x800;

// Attribute codes of qzTableAttr (result cell type in brackets).
inline constexpr int kAttrRecord = 1;       // [HostTableAttrRecord]
inline constexpr int kAttrObs = 2;          // [int64] observations (rows not deleted)
inline constexpr int kAttrRows = 3;         // [int64] rows
inline constexpr int kAttrTimestamp = 7;    // [double]
inline constexpr int kAttrRowLength = 9;    // [int32]
inline constexpr int kAttrHasBy = 17;       // [int32] 1 when BY variables are set
inline constexpr int kAttrDsType = 21;      // [char[8]] (also settable)
inline constexpr int kAttrLabel = 22;       // [uint16 length + 256 chars] (also settable)
inline constexpr int kAttrReady = 23;       // [int32] 1 when bound and ready for reading
inline constexpr int kAttrName = 81;        // [258 bytes: uint16 length, "LIB.MEMBER", NUL]
inline constexpr int kAttrVarCount = 95;    // [int32]
inline constexpr int kAttrMarking = 128;    // [int32] 1: qzTableVarsMark honours kVarMarked
inline constexpr int kAttrExtended = 200;   // [HostTextBuf] extended attributes as a JSON object (also settable)

// A text handed in or out: on output `len` is the full length and at most
// cap - 1 bytes are copied, NUL-terminated.
struct HostTextBuf {
  char* text;
  int64_t cap;
  int64_t len;
};

// Binding list: variables bound to module cells. `unpack` is the list's own
// fast method (flags bit 0); it does what qzTableRowUnpack does.
struct HostBindList {
  uint32_t flags;
  int (*unpack)(HostBindList* list, int flags);
  HostTable* table;
  void* impl;
};
// Bind conversions of qzTableVarBind.
inline constexpr int32_t kBindNative = 8;    // as stored: a double or blank-padded text
inline constexpr int32_t kBindDouble = 102;  // 'f': a double
inline constexpr int32_t kBindText = 99;     // 'c': blank-padded text of the bound length

// Read cursor block: the module's storage. Requests:
//   1 restart before the first row (of the current BY group when there are BY
//     variables); 2 and 11 read the next row; 3 at the last row; 4 at row
//     `rowNumber` (1-based, of the whole table); 5 step back one row.
// After a read the current row (rowLength bytes) is copied into `row` when
// the module pointed it at a buffer of its own; a null `row` is pointed at
// the host's copy of the row.
struct HostCursor {
  HostTable* table;
  int32_t request;
  uint32_t flags;             // kCursorReadAgain, kCursorCheckStatus
  void* row;                  // the current row (see above)
  int64_t rowNumber;          // in: row for request 4; out: current row (1-based)
  int32_t status;             // status of the last operation
  int (*read)(HostCursor* c); // the read method, as qzCursorNext; set by the first qzCursorStart or qzCursorNext
};
inline constexpr uint32_t kCursorReadAgain = 0x1;   // qzCursorRowDone delivers the current row again
inline constexpr uint32_t kCursorCheckStatus = 0x2;

// Index list entry (qzTableIndexNext) and index definition (qzTableIndexCreate).
struct HostIndexEntry {
  HostIndexEntry* next;
  HostIndex* index;
  char name[33];
  uint16_t nameLen;
  uint16_t options;          // kept with the index as given (uniqueness is not enforced)
  int32_t nvars;
  const int32_t* varNums;    // 1-based
};
struct HostIndexDef {
  const char* name;
  HostIndex* created;        // out
  const int32_t* varNums;    // 1-based
  uint16_t options;
  int32_t nvars;
  uint16_t nameLen;
};

// Sort request (qzTableSort): sort `input` by `varNums` (negative: descending)
// into `output` (a table opened with mode 2) or, with `output` null, in place
// (the member is rewritten when the table is closed). `output` gives back the
// sorted table; `rowsWritten` the number of rows.
struct HostSortRequest {
  HostTable* input;
  HostTable* output;
  int32_t nvars;
  const int32_t* varNums;
  int64_t rowsWritten;
  uint8_t dropDeleted;
};

// Library entry (qzLibMemberNext) and library attributes (qzLibAttrGet).
struct HostLibInfo {
  char name[8];              // blank-padded
  int32_t pathLen;           // -1: NUL-terminated
  const char* path;
};
struct HostLibAttr {
  char name[8];
  uint32_t flags;            // kLibNoCreate: members are not created anew on an update open
};
inline constexpr uint32_t kLibNoCreate = 0x1000;

struct HostTables {
  // Libraries and members.
  HostLibraries* libraries;                  // the host's library list
  int (*memberRequestInit)(HostLibraries* libs, HostMemberRequest* req, int32_t flags, double arg, int32_t code);
  int (*openRead)(HostTable** out, const HostMemberRequest* req);
  int (*close)(HostTable* t, int flags);     // 0 keep (commit output), 1 remove, 2 discard output
  int (*libMemberNext)(HostLibraries* libs, int64_t* iter, HostLibInfo* info);
  int (*libAttrGet)(HostLibraries* libs, HostLibAttr* attr);
  int (*memberPathBuild)(char* out, size_t cap, const char* libPath, int32_t libPathLen, const char* member,
                         int32_t memberLen, const char* memberType);
  int (*fileRename)(const char* from, const char* to);
  // Names.
  int (*nameSplit)(int kind, const char* text, int32_t len, int32_t* count, int32_t maxParts, HostNamePart* parts);
  int32_t (*nameNormalize)(int flags, char* text, int32_t len);
  int (*nameSuffixFormat)(uint64_t value, int32_t width, char* scratch, char* at);
  // Attributes and variables.
  int (*attr)(HostTable* t, int code, void* out);
  int (*attrSet)(HostTable* t, int code, const void* value);
  int (*nameGet)(HostTable* t, int32_t* varCount);
  int (*varFind)(HostTable* t, const char* name, int32_t len, int32_t* number, int flags);
  int (*varDesc)(HostTable* t, int32_t number, HostVarDesc* out);
  void (*varDescInit)(HostVarDesc* d);
  // Binding and reading.
  int (*bindListOpen)(HostTable* t, int32_t capacity, HostBindList** out);
  int (*varBind)(HostBindList* l, int32_t number, int32_t flags, void* cell, int32_t len, int32_t conv,
                 int32_t a7, int32_t a8);
  int (*bindListEnd)(HostBindList* l);
  int (*bindDone)(HostTable* t);
  int (*rowUnpack)(HostBindList* l, int flags);
  int (*valueGet)(HostTable* t, int32_t number, double* out);
  int (*readerEnd)(HostBindList* l);
  int (*modeSet)(HostTable* t, uint32_t mode);
  int (*cursorStart)(HostCursor* c);
  int (*cursorNext)(HostCursor* c);
  int (*cursorRowDone)(HostCursor* c);
  int (*cursorClose)(HostCursor* c);
  int (*ioRcCheck)(HostCursor* c, int32_t status, int mode);
  // BY groups and positioning.
  int (*groupNext)(HostTable* t);
  int (*positionSet)(HostTable* t, int where);
  int (*countsGet)(HostTable* t, int32_t* n, const int32_t** values, int32_t* notSorted);
  int (*bySet)(HostTable* t, const char* byList, int32_t len);
  int (*copyAttr)(HostTable* input, HostTable* other);
  int (*sameCheck)(HostTable* input, HostTable* other);
  // Writing.
  int (*writerOpen)(HostTable* t, int32_t capacity, int32_t nameWidth, HostWriter** out);
  int (*varDefine)(HostWriter* w, const HostVarDesc* d, int32_t flags, void* cell);
  int (*varsMark)(HostWriter* w, HostTable* src, const int32_t* vars, int32_t count, int32_t flags);
  int (*varsDone)(HostWriter* w);
  int (*rowWrite)(HostWriter* w, int flags);
  int (*writerEnd)(HostWriter* w);
  int (*outputEnd)(HostTable* t);
  int (*rowDelete)(HostTable* t);
  // Sorting, keys and indexes.
  int (*sort)(HostSortRequest* req);
  int (*keySet)(HostTable* t, HostIndex* index, const char* low, int lowOp, const char* high, int highOp);
  int (*indexCreate)(HostTable* t, HostIndexDef* def, int flags);
  int (*indexNext)(HostTable* t, HostIndexEntry** list);
  int (*indexSelect)(HostTable* t, HostIndex* index);
  int (*indexDrop)(HostTable* t, HostIndex* index);
  // WHERE.
  int (*whereCompile)(const char* text, int32_t len, HostWhere** out);
  int (*whereApply)(HostTable* t, HostWhere* w, int mode);
  int (*whereRemove)(HostTable* t, int mode);
  // Stored models: closes several tables as one. flags 0: every output
  // among them is written first and put in place only when all were
  // written (replaced together or not at all; a table of a step with
  // errors, or whose write failed, leaves every member unchanged); flags 2
  // discards them all. The handles are gone afterwards whatever the
  // result. 0 or the first failure's status.
  int (*closeGroup)(HostTable* const* tables, int32_t count, int flags);
  // Nonzero when an output data set closed now would not replace its
  // member: the step has logged an ERROR.
  int (*outputHeld)(void);
  // Stored models: an advisory lock on the member the request names, held
  // by this process from a read of the member to the commit of its new
  // rows, so that two runs replacing it one after the other never lose the
  // other's rows. Waits while another run holds it; the lock goes with
  // memberUnlock, or when the process ends in any way.
  int (*memberLock)(const HostMemberRequest* req, HostMemberLock** out);
  int (*memberUnlock)(HostMemberLock* lock);
  // The same lock taken shared, by a run that reads a member another run
  // may be replacing: readers hold it together, and each waits for a
  // replacing run to commit (and a replacing run for them). *out is null
  // (and the status 0) when there is nothing to wait for: the member does
  // not exist, or its library cannot be written, so no run replaces it.
  int (*memberLockShared)(const HostMemberRequest* req, HostMemberLock** out);
};

inline const HostTables* qzTables() {
  const HostContext* c = qzContext();
  return c ? c->tables : nullptr;
}

#define QZ_TABLES_CALL(fn, ...)                                   \
  const HostTables* tb_ = qzTables();                             \
  if (!tb_ || !tb_->fn) return kStatusNoTableService;             \
  return tb_->fn(__VA_ARGS__)

// The host's library list, for qzLibMemberNext and qzMemberRequestInit.
inline HostLibraries* qzLibraries() {
  const HostTables* t = qzTables();
  return t ? t->libraries : nullptr;
}

// Fills a request with defaults (code 0) or removes the member it names
// (code kMemberRequestRemove; a missing member is not an error there).
inline int qzMemberRequestInit(HostLibraries* libs, HostMemberRequest* req, int32_t flags, double arg, int32_t code) {
  QZ_TABLES_CALL(memberRequestInit, libs, req, flags, arg, code);
}
// Opens the member of the request in its access mode (the member is read
// into memory now, except for mode kModeNew). Statuses:
// kStatusMemberMissing (reading or updating a member that does not exist:
// no log line; qzMsgPutRc reports it), kStatusWrongType (the request's kind
// is not DATA: no log line); with an ERROR line: kStatusLibraryMissing,
// kStatusBadName (a library or member name that is not 1-8 or 1-32 letters,
// digits and underscores), kStatusBadData (a malformed CSV or description
// file: member, line and column named), kStatusMemberLocked (already open
// for output), kStatusNoVariable (a BY variable the member lacks),
// kStatusWhereSyntax (the request's selection does not fit the member).
inline int qzTableOpenRead(HostTable** out, const HostMemberRequest* req) { QZ_TABLES_CALL(openRead, out, req); }
// Ends the table: flag 0 keeps it (an output member is put in place now),
// 1 removes the member, 2 drops what was written since the open.
inline int qzTableClose(HostTable* t, int flags) { QZ_TABLES_CALL(close, t, flags); }
// Walks the assigned libraries: 0 per library (WORK first), kStatusEndOfData
// after the last. Start with *iter = 0.
inline int qzLibMemberNext(HostLibraries* libs, int64_t* iter, HostLibInfo* info) {
  QZ_TABLES_CALL(libMemberNext, libs, iter, info);
}
// Attributes of the library named in attr->name.
inline int qzLibAttrGet(HostLibraries* libs, HostLibAttr* attr) { QZ_TABLES_CALL(libAttrGet, libs, attr); }
// Physical path of a member's file of the given member type ("QOR7BDAT" the
// data file, "QOR7BNDX" its index file) inside a library's directory.
// Refuses a member name that would leave the directory (kStatusBadName).
inline int qzMemberPathBuild(char* out, size_t cap, const char* libPath, int32_t libPathLen, const char* member,
                             int32_t memberLen, const char* memberType) {
  QZ_TABLES_CALL(memberPathBuild, out, cap, libPath, libPathLen, member, memberLen, memberType);
}
// Renames a member's physical file (and its description) over another.
inline int qzFileRename(const char* from, const char* to) { QZ_TABLES_CALL(fileRename, from, to); }

// Splits "a.b.c" into at most maxParts parts. Part 0 is always the library:
// a name with fewer parts than a full name leaves part 0 empty (len 0) and
// starts in part 1. Kind 0 and 3: library.member[.model]; kind 4:
// library.catalog.entry.type. A name with more than maxParts parts, with an
// empty part, with a part that is not a name ([A-Za-z_][A-Za-z0-9_]*), or
// with a part longer than its field (the library kNameLibraryMax, any other
// part kNamePartMax characters) gives kStatusBadName: a part is never cut.
inline constexpr int32_t kNameLibraryMax = 8;
inline constexpr int32_t kNamePartMax = 32;
inline int qzTableCloseGroup(HostTable* const* tables, int32_t count, int flags) {
  QZ_TABLES_CALL(closeGroup, tables, count, flags);
}
// Nonzero when the step's output data sets will not replace their members
// (0 when the host does not say).
inline int qzTablesOutputHeld() {
  const HostTables* t = qzTables();
  return t && t->outputHeld ? t->outputHeld() : 0;
}
// Takes the lock on the member of the request (library and member names);
// 0 with *out held, else a status with an ERROR line saying why.
inline int qzMemberLock(const HostMemberRequest* req, HostMemberLock** out) { QZ_TABLES_CALL(memberLock, req, out); }
inline int qzMemberUnlock(HostMemberLock* lock) { QZ_TABLES_CALL(memberUnlock, lock); }
inline int qzMemberLockShared(const HostMemberRequest* req, HostMemberLock** out) {
  QZ_TABLES_CALL(memberLockShared, req, out);
}
inline int qzNameSplit(int kind, const char* text, int32_t len, int32_t* count, int32_t maxParts, HostNamePart* parts) {
  QZ_TABLES_CALL(nameSplit, kind, text, len, count, maxParts, parts);
}
// Turns a text into a valid variable name in place (every character that is
// not a letter, digit or underscore becomes '_', a leading digit too);
// returns the length without trailing blanks.
inline int32_t qzNameNormalize(int flags, char* text, int32_t len) {
  const HostTables* t = qzTables();
  return (t && t->nameNormalize) ? t->nameNormalize(flags, text, len) : len;
}
// Writes `width` name characters (letters and digits) made from `value` at `at`.
inline int qzNameSuffixFormat(uint64_t value, int32_t width, char* scratch, char* at) {
  QZ_TABLES_CALL(nameSuffixFormat, value, width, scratch, at);
}

// Reads attribute `code` into `out` (see the codes above for each cell's type).
inline int qzTableAttr(HostTable* t, int code, void* out) { QZ_TABLES_CALL(attr, t, code, out); }
// Sets attribute 21 (type), 22 (label) or 200 (extended attributes: a JSON
// object, "" for none; anything else is refused) of a table opened for output.
inline int qzTableAttrSet(HostTable* t, int code, const void* value) { QZ_TABLES_CALL(attrSet, t, code, value); }
// The number of variables of the table.
inline int qzTableNameGet(HostTable* t, int32_t* varCount) { QZ_TABLES_CALL(nameGet, t, varCount); }
// Looks a variable up by name (trailing blanks and case ignored). 0 and its
// number when it exists; kStatusNoVariable and number 0 when not.
inline int qzTableVarFind(HostTable* t, const char* name, int32_t len, int32_t* number, int flags) {
  QZ_TABLES_CALL(varFind, t, name, len, number, flags);
}
// Description of variable `number` (1-based); negative when out of range.
inline int qzTableVarDesc(HostTable* t, int32_t number, HostVarDesc* out) { QZ_TABLES_CALL(varDesc, t, number, out); }
// Sets a definition to its defaults: numeric, length 8, no name, label or format.
inline void qzTableVarDescInit(HostVarDesc* d) {
  const HostTables* t = qzTables();
  if (t && t->varDescInit) t->varDescInit(d);
}

// Opens a binding list for up to `capacity` variables.
inline int qzTableBindListOpen(HostTable* t, int32_t capacity, HostBindList** out) {
  QZ_TABLES_CALL(bindListOpen, t, capacity, out);
}
// Binds variable `number` to `cell` of `len` bytes with conversion `conv`
// (kBindNative, kBindDouble, kBindText). A numeric variable bound as text is
// refused, and so is a character variable bound as a double.
inline int qzTableVarBind(HostBindList* l, int32_t number, int32_t flags, void* cell, int32_t len, int32_t conv,
                          int32_t a7, int32_t a8) {
  QZ_TABLES_CALL(varBind, l, number, flags, cell, len, conv, a7, a8);
}
inline int qzTableBindListEnd(HostBindList* l) { QZ_TABLES_CALL(bindListEnd, l); }
// Finishes the binding of a table: it is ready for reading (attribute 23 = 1).
inline int qzTableBindDone(HostTable* t) { QZ_TABLES_CALL(bindDone, t); }
// Copies the current row into the bound cells.
inline int qzTableRowUnpack(HostBindList* l, int flags) { QZ_TABLES_CALL(rowUnpack, l, flags); }
// The value of a numeric variable in the current row (a missing code for a
// character variable or when there is no current row).
inline int qzTableValueGet(HostTable* t, int32_t number, double* out) { QZ_TABLES_CALL(valueGet, t, number, out); }
// Ends a binding list; the table stays open.
inline int qzTableReaderEnd(HostBindList* l) { QZ_TABLES_CALL(readerEnd, l); }
// Changes the access mode of an open table (1 read, kModeIndexWork, update).
inline int qzTableModeSet(HostTable* t, uint32_t mode) { QZ_TABLES_CALL(modeSet, t, mode); }

inline int qzCursorStart(HostCursor* c) { QZ_TABLES_CALL(cursorStart, c); }
inline int qzCursorNext(HostCursor* c) { QZ_TABLES_CALL(cursorNext, c); }
// Delivers the current row again when the cursor's kCursorReadAgain flag is
// set (clearing it); otherwise reads the next row.
inline int qzCursorRowDone(HostCursor* c) { QZ_TABLES_CALL(cursorRowDone, c); }
// Ends a positioning read: the current row stays (and is copied into `row`
// when the module pointed it at its own buffer since the read); the next
// read goes on after it.
inline int qzCursorClose(HostCursor* c) { QZ_TABLES_CALL(cursorClose, c); }
// Checks a read (mode 1) or write (mode 4) status: 0 go on, kStatusEndOfData
// for the end of the rows, otherwise the status after an ERROR line.
inline int qzIoRcCheck(HostCursor* c, int32_t status, int mode) { QZ_TABLES_CALL(ioRcCheck, c, status, mode); }

// Advances to the next BY group (the first on the first call): 1 when there
// is one, 0 at the end, for a closed table, or when the table is not in BY
// order (after an ERROR line). Without BY variables the whole table is one
// group.
inline int qzTableGroupNext(HostTable* t) {
  const HostTables* tb = qzTables();
  return (tb && tb->groupNext) ? tb->groupNext(t) : 0;
}
// 'B': back to the start of the current BY group; 'F': back before the first group.
inline int qzTablePositionSet(HostTable* t, int where) { QZ_TABLES_CALL(positionSet, t, where); }
// The BY list of a table: n values (1 ascending, -1 descending) and whether
// the list says NOTSORTED.
inline int qzTableCountsGet(HostTable* t, int32_t* n, const int32_t** values, int32_t* notSorted) {
  QZ_TABLES_CALL(countsGet, t, n, values, notSorted);
}
// Sets (or with an empty list clears) the BY list of a table opened for
// reading, as the `by` field of the open request does: variable names, each
// optionally preceded by DESCENDING, and NOTSORTED anywhere in the list.
// kStatusNoVariable (with an ERROR line) for a name the table lacks.
inline int qzTableBySet(HostTable* t, const char* byList, int32_t len) { QZ_TABLES_CALL(bySet, t, byList, len); }
// Pairs `other` with the BY groups of `input`: 0 when `other` has every BY
// variable of input (with the same type); its reads then deliver the rows
// whose BY values equal those of input's current group.
inline int qzTableCopyAttr(HostTable* input, HostTable* other) { QZ_TABLES_CALL(copyAttr, input, other); }
// Nonzero when a paired table has no rows for input's current BY group.
inline int qzTableSameCheck(HostTable* input, HostTable* other) { QZ_TABLES_CALL(sameCheck, input, other); }

// Opens the row writer of a table opened for output (room for `capacity`
// variables; names up to nameWidth characters).
inline int qzTableWriterOpen(HostTable* t, int32_t capacity, int32_t nameWidth, HostWriter** out) {
  QZ_TABLES_CALL(writerOpen, t, capacity, nameWidth, out);
}
// Defines a variable whose value the writer takes from `cell` at every write.
// In update mode the variable must exist with the same type and length.
inline int qzTableVarDefine(HostWriter* w, const HostVarDesc* d, int32_t flags, void* cell) {
  QZ_TABLES_CALL(varDefine, w, d, flags, cell);
}
// Defines copies of variables of `src` (numbers; negative ones as their
// absolute value), whose values are taken from src's current row at every
// write. With src's attribute 128 set, only variables flagged kVarMarked.
inline int qzTableVarsMark(HostWriter* w, HostTable* src, const int32_t* vars, int32_t count, int32_t flags) {
  QZ_TABLES_CALL(varsMark, w, src, vars, count, flags);
}
// Ends the definitions: the layout of the member is fixed.
inline int qzTableVarsDone(HostWriter* w) { QZ_TABLES_CALL(varsDone, w); }
// Appends one row made of the writer's cells.
inline int qzTableRowWrite(HostWriter* w, int flags) { QZ_TABLES_CALL(rowWrite, w, flags); }
inline int qzTableWriterEnd(HostWriter* w) { QZ_TABLES_CALL(writerEnd, w); }
// No more rows for this table.
inline int qzTableOutputEnd(HostTable* t) { QZ_TABLES_CALL(outputEnd, t); }
// Deletes the current row of a table opened for update.
inline int qzTableRowDelete(HostTable* t) { QZ_TABLES_CALL(rowDelete, t); }

inline int qzTableSort(HostSortRequest* req) { QZ_TABLES_CALL(sort, req); }
// Restricts reading to the rows whose index key lies in [low, high]
// (ops 'E' equal; low null clears the range). Keys compare as the index's
// variables' blank-padded texts (character) or values (numeric).
inline int qzTableKeySet(HostTable* t, HostIndex* index, const char* low, int lowOp, const char* high, int highOp) {
  QZ_TABLES_CALL(keySet, t, index, low, lowOp, high, highOp);
}
inline int qzTableIndexCreate(HostTable* t, HostIndexDef* def, int flags) { QZ_TABLES_CALL(indexCreate, t, def, flags); }
// The table's index list (null when none); entries live until the next call.
inline int qzTableIndexNext(HostTable* t, HostIndexEntry** list) { QZ_TABLES_CALL(indexNext, t, list); }
inline int qzTableIndexSelect(HostTable* t, HostIndex* index) { QZ_TABLES_CALL(indexSelect, t, index); }
inline int qzTableIndexDrop(HostTable* t, HostIndex* index) { QZ_TABLES_CALL(indexDrop, t, index); }

// Compiles a WHERE text (see minihost/tables/where.h for the language); the
// compiled object lives until the end of the step.
inline int qzWhereCompile(const char* text, int32_t len, HostWhere** out) { QZ_TABLES_CALL(whereCompile, text, len, out); }
// Mode 2 adds a selection on top of those in force; mode 1 replaces them
// unless the text began with ALSO. Variables are looked up now:
// kStatusNoVariable when one is missing.
inline int qzWhereApply(HostTable* t, HostWhere* w, int mode) { QZ_TABLES_CALL(whereApply, t, w, mode); }
// Removes the most recent selection (mode 2) or all (mode 1); positive 1
// when none is in force.
inline int qzWhereRemove(HostTable* t, int mode) { QZ_TABLES_CALL(whereRemove, t, mode); }

#undef QZ_TABLES_CALL
