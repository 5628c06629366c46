// Typed name-value lists of the host.
//
// A list is an ordered sequence of named items; each item has a kind:
//   'T' text, 'I' 32-bit integer, 'S' 16-bit integer, 'N' double,
//   'L' a sub-list, 'A' a sub-list attached as an array.
// Lists live in a list space and are known by a 32-bit id (0 = none); the
// operations work on the list object that qzListFromId gives for an id.
// Items keep their insertion order. Names match without regard to letter
// case ("RMSE" is found as "rmse"); a numeric item can be read by any numeric
// getter (a 16-bit item through qzListGetInt, an integer through
// qzListGetDouble; a double through an integer getter only when it is a
// whole number in range). Sub-lists form a tree: a list cannot be added
// below itself, and qzListDelete deletes a list with everything below it.
//
// A tree can be saved into an open catalog entry (host/catalogs.h) under a
// name and loaded back into a space: the entry holds the tree with every
// item's kind, name and value, exactly (doubles bit for bit). A damaged
// entry is refused with an ERROR in the log and a code; nothing is loaded.
//
// Every failure code is a message number of domain 293 (kListMsgDomain):
// the caller puts message (293, code). Getters by name: found: 0; absent
// with a default: 0 and the default delivered; absent without one: code
// kListNotFound with the out values untouched.
#pragma once
#include <cstdint>

#include "host/catalogs.h"
#include "host/context.h"

struct HostListSpace;
struct HostList;

inline constexpr int32_t kListMsgDomain = 293;

// Item kinds.
inline constexpr char kListItemText = 'T';
inline constexpr char kListItemInt = 'I';
inline constexpr char kListItemShort = 'S';
inline constexpr char kListItemDouble = 'N';
inline constexpr char kListItemList = 'L';
inline constexpr char kListItemArray = 'A';

// Failure codes (message numbers of domain 293).
enum : int32_t {
  kListNoList = 1,        // null list, or an id that names no list
  kListNotFound = 2,      // no item of that name (and no default)
  kListWrongKind = 3,     // the item has another kind (or the number does not fit)
  kListBadPosition = 4,   // position outside 1..count (or -1 for the end where allowed)
  kListBadName = 5,       // name or text longer than 65535 bytes, or a negative length
  kListCycle = 6,         // the sub-list is the list itself or holds it
  kListBadEntry = 7,      // a catalog entry that does not hold a valid list tree
  kListEntryIo = 8,       // the catalog entry could not be read or written
  kListNoSpace = 9,       // null list space
  kListNoService = 10,    // the host offers no list service
};

// One item as a walk sees it (valid until the list changes).
struct HostListItem {
  char kind;               // one of the kinds above
  const char* name;
  uint16_t nameLen;
  const char* text;        // 'T'
  uint16_t textLen;
  double number;           // 'I', 'S', 'N': the value as a double
  int32_t integer;         // 'I', 'S': the value
  uint32_t listId;         // 'L', 'A': the sub-list's id
};

struct HostLists {
  // The list space (one per run; the stand-in's model-file instance).
  int (*spaceGet)(HostListSpace** out);
  int (*spaceInit)(HostListSpace* space);
  // Lists.
  uint32_t (*create)(HostList** out, HostListSpace* space, char kind);
  HostList* (*fromId)(uint32_t id, HostListSpace* space);
  uint32_t (*idOf)(const HostList* list);
  int32_t (*count)(const HostList* list);
  int (*deleteList)(HostList* list, int flags, HostListSpace* space);
  // Adding at `position` (from 1; -1 the end).
  int (*addList)(HostList* list, uint32_t childId, int32_t position, const char* name, int32_t nameLen);
  int (*addArray)(HostList* list, uint32_t childId, int32_t position, const char* name, int32_t nameLen);
  int (*addText)(HostList* list, const char* text, int32_t textLen, int32_t position, const char* name, int32_t nameLen);
  int (*addInt)(HostList* list, int32_t value, int32_t position, const char* name, int32_t nameLen);
  int (*addShort)(HostList* list, int16_t value, int32_t position, const char* name, int32_t nameLen);
  int (*addDouble)(HostList* list, double value, int32_t position, const char* name, int32_t nameLen);
  // By position (from 1): the item keeps its name and becomes a number;
  // position count + 1 adds an unnamed number at the end.
  int (*setDouble)(HostList* list, int32_t position, double value);
  int (*setInt)(HostList* list, int32_t position, int32_t value);
  int (*item)(const HostList* list, int32_t position, HostListItem* out);
  int (*remove)(HostList* list, int32_t position);
  int (*rename)(HostList* list, int32_t position, const char* name, int32_t nameLen);
  // By name (the first item of that name). Kind 0 in `find` finds any kind;
  // returns the position, 0 when absent.
  int32_t (*find)(const HostList* list, const char* name, int32_t nameLen, char kind, int32_t from);
  int (*getList)(const HostList* list, const char* name, int32_t nameLen, uint32_t* id);
  int (*getText)(const HostList* list, const char* name, int32_t nameLen, const char** text, int32_t* textLen,
                 const char* dflt);
  int (*getInt)(const HostList* list, const char* name, int32_t nameLen, int32_t* value, const int32_t* dflt);
  int (*getShort)(const HostList* list, const char* name, int32_t nameLen, int16_t* value, const int16_t* dflt);
  int (*getDouble)(const HostList* list, const char* name, int32_t nameLen, double* value, const double* dflt);
  // Replaces the first item of that name (any kind) or adds one at the end.
  int (*putText)(HostList* list, const char* text, int32_t textLen, const char* name, int32_t nameLen);
  int (*putShort)(HostList* list, int16_t value, const char* name, int32_t nameLen);
  // The selected sub-list of a list (0 none).
  int (*select)(HostList* list, uint32_t id);
  uint32_t (*selected)(const HostList* list);
  // Catalog entries.
  int (*saveEntry)(HostListSpace* space, const char* name, int32_t nameLen, uint32_t rootId, HostEntry* entry);
  int (*loadEntry)(HostListSpace* space, HostEntry* entry, char* nameBuf, int32_t* capacity, uint32_t* rootId);
};

inline const HostLists* qzLists() {
  const HostContext* c = qzContext();
  return c ? c->lists : nullptr;
}

#define QZ_LISTS_CALL(fn, fail, ...)                              \
  const HostLists* ls_ = qzLists();                               \
  if (!ls_ || !ls_->fn) return fail;                              \
  return ls_->fn(__VA_ARGS__)

// The run's list space, made on first use.
inline int qzListSpaceGet(HostListSpace** out) { QZ_LISTS_CALL(spaceGet, kListNoService, out); }
// Prepares a space for use (idempotent).
inline int qzListSpaceInit(HostListSpace* space) { QZ_LISTS_CALL(spaceInit, kListNoService, space); }

// A new empty list ('T' for a tree list); its id, 0 on failure.
inline uint32_t qzListCreate(HostList** out, HostListSpace* space, char kind) { QZ_LISTS_CALL(create, 0u, out, space, kind); }
// The list of an id; null when the id names no list.
inline HostList* qzListFromId(uint32_t id, HostListSpace* space) { QZ_LISTS_CALL(fromId, nullptr, id, space); }
inline uint32_t qzListId(const HostList* list) { QZ_LISTS_CALL(idOf, 0u, list); }
// Number of items (0 for a null list).
inline int32_t qzListCount(const HostList* list) { QZ_LISTS_CALL(count, 0, list); }
// Deletes the list and every list below it (flags: 1 recursive, the only form).
inline int qzListDelete(HostList* list, int flags, HostListSpace* space) { QZ_LISTS_CALL(deleteList, kListNoService, list, flags, space); }

inline int qzListAddList(HostList* list, uint32_t childId, int32_t position, const char* name, int32_t nameLen) {
  QZ_LISTS_CALL(addList, kListNoService, list, childId, position, name, nameLen);
}
inline int qzListAddArray(HostList* list, uint32_t childId, const char* name, int32_t nameLen) {
  QZ_LISTS_CALL(addArray, kListNoService, list, childId, -1, name, nameLen);
}
inline int qzListAddText(HostList* list, const char* text, int32_t textLen, int32_t position, const char* name, int32_t nameLen) {
  QZ_LISTS_CALL(addText, kListNoService, list, text, textLen, position, name, nameLen);
}
inline int qzListAddInt(HostList* list, int32_t value, int32_t position, const char* name, int32_t nameLen) {
  QZ_LISTS_CALL(addInt, kListNoService, list, value, position, name, nameLen);
}
inline int qzListAddShort(HostList* list, int16_t value, int32_t position, const char* name, int32_t nameLen) {
  QZ_LISTS_CALL(addShort, kListNoService, list, value, position, name, nameLen);
}
inline int qzListAddDouble(HostList* list, double value, int32_t position, const char* name, int32_t nameLen) {
  QZ_LISTS_CALL(addDouble, kListNoService, list, value, position, name, nameLen);
}
inline int qzListSetDouble(HostList* list, int32_t position, double value) { QZ_LISTS_CALL(setDouble, kListNoService, list, position, value); }
inline int qzListSetInt(HostList* list, int32_t position, int32_t value) { QZ_LISTS_CALL(setInt, kListNoService, list, position, value); }
// Item `position` (from 1) for a walk.
inline int qzListItem(const HostList* list, int32_t position, HostListItem* out) { QZ_LISTS_CALL(item, kListNoService, list, position, out); }
// The sub-list id of item `position`; kListWrongKind for an item that holds none.
inline int qzListItemId(const HostList* list, int32_t position, uint32_t* id) {
  HostListItem it{};
  const int st = qzListItem(list, position, &it);
  if (st) return st;
  if (it.kind != kListItemList && it.kind != kListItemArray) return kListWrongKind;
  *id = it.listId;
  return 0;
}
inline int qzListRemove(HostList* list, int32_t position) { QZ_LISTS_CALL(remove, kListNoService, list, position); }
inline int qzListRename(HostList* list, int32_t position, const char* name, int32_t nameLen) {
  QZ_LISTS_CALL(rename, kListNoService, list, position, name, nameLen);
}
// Position of the first item named `name` at or after `from` (kind 0: any), 0 when none.
inline int32_t qzListFind(const HostList* list, const char* name, int32_t nameLen, char kind, int32_t from) {
  QZ_LISTS_CALL(find, 0, list, name, nameLen, kind, from);
}
// Id of the named sub-list, 0 when none.
inline uint32_t qzListFindName(const HostList* list, const char* name, int32_t nameLen) {
  const HostLists* ls = qzLists();
  if (!ls || !ls->getList) return 0;
  uint32_t id = 0;
  return ls->getList(list, name, nameLen, &id) == 0 ? id : 0u;
}
inline int qzListSelect(HostList* list, uint32_t id) { QZ_LISTS_CALL(select, kListNoService, list, id); }
inline uint32_t qzListSelected(const HostList* list) { QZ_LISTS_CALL(selected, 0u, list); }

inline int qzListGetList(const HostList* list, const char* name, int32_t nameLen, uint32_t* id) {
  QZ_LISTS_CALL(getList, kListNoService, list, name, nameLen, id);
}
// The text stays valid until the list changes.
inline int qzListGetText(const HostList* list, const char* name, int32_t nameLen, const char** text, int32_t* textLen,
                         const char* dflt) {
  QZ_LISTS_CALL(getText, kListNoService, list, name, nameLen, text, textLen, dflt);
}
inline int qzListGetInt(const HostList* list, const char* name, int32_t nameLen, int32_t* value, const int32_t* dflt) {
  QZ_LISTS_CALL(getInt, kListNoService, list, name, nameLen, value, dflt);
}
inline int qzListGetShort(const HostList* list, const char* name, int32_t nameLen, int16_t* value, const int16_t* dflt) {
  QZ_LISTS_CALL(getShort, kListNoService, list, name, nameLen, value, dflt);
}
inline int qzListGetDouble(const HostList* list, const char* name, int32_t nameLen, double* value, const double* dflt) {
  QZ_LISTS_CALL(getDouble, kListNoService, list, name, nameLen, value, dflt);
}
inline int qzListPutText(HostList* list, const char* text, int32_t textLen, const char* name, int32_t nameLen) {
  QZ_LISTS_CALL(putText, kListNoService, list, text, textLen, name, nameLen);
}
inline int qzListPutShort(HostList* list, int16_t value, const char* name, int32_t nameLen) {
  QZ_LISTS_CALL(putShort, kListNoService, list, value, name, nameLen);
}

// Writes the tree of `rootId` under `name` into an entry opened for writing;
// the entry's close (qzEntryClose flag 0) puts it in place.
inline int qzListSaveEntry(HostListSpace* space, const char* name, int32_t nameLen, uint32_t rootId, HostEntry* entry) {
  QZ_LISTS_CALL(saveEntry, kListNoService, space, name, nameLen, rootId, entry);
}
// Reads the tree of an entry opened for reading into the space: its root's
// id and its name (at most *capacity bytes; *capacity gets the length).
inline int qzListSpaceLoad(HostListSpace* space, HostEntry* entry, char* nameBuf, int32_t* capacity, uint32_t* rootId) {
  QZ_LISTS_CALL(loadEntry, kListNoService, space, entry, nameBuf, capacity, rootId);
}

#undef QZ_LISTS_CALL
