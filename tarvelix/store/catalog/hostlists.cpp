// Host-list conversions and the time-ID items of a stored model.
#include "tarvelix/store/catalog/hostlists.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "host/missing.h"
#include "tarvelix/intervals/intervals.h"

namespace {

// Moves values between host lists, whose positions count from 1, and plain arrays, reads and
// writes the interval items of a stored model, and subtracts or renames list items by name. The
// list difference works on a deep copy, so neither input list changes, while the setters, the
// time-ID writer and the renaming change the list they are given. The array and time-ID routines
// stop at the first refusal and undo nothing, so after -1 the target may be partly filled.
bool isNumeric(char kind) { return kind == kListItemInt || kind == kListItemShort || kind == kListItemDouble; }

// Compares names without regard to the case of the letters a to z; other bytes must match exactly
// and nothing is trimmed. Two names of length zero are equal, so in modlisthelp_listminus one
// unnamed item in B removes the unnamed items of A.
bool sameName(const HostListItem& a, const HostListItem& b) {
  if (a.nameLen != b.nameLen) return false;
  for (uint16_t i = 0; i < a.nameLen; ++i) {
    char x = a.name[i], y = b.name[i];
    if (x >= 'a' && x <= 'z') x = (char)(x - 32);
    if (y >= 'a' && y <= 'z') y = (char)(y - 32);
    if (x != y) return false;
  }
  return true;
}

// A deep copy of a list: sub-lists are copied too, so that deleting either
// tree leaves the other whole. 0 on failure.
uint32_t copyList(HostListSpace* space, const HostList* from, int depth) {
  // The outermost list has depth 0, so 65 nested levels are copied and a deeper one fails the
  // whole copy. The limit also ends the recursion on a list that contains itself.
  if (depth > 64) return 0;
  HostList* to = nullptr;
  const uint32_t id = qzListCreate(&to, space, 'T');
  if (!id) return 0;
  for (int32_t p = 1; p <= qzListCount(from); ++p) {
    HostListItem it{};
    int rc = qzListItem(from, p, &it);
    if (rc == 0) {
      switch (it.kind) {
        case kListItemText: rc = qzListAddText(to, it.text, it.textLen, -1, it.name, it.nameLen); break;
        case kListItemInt: rc = qzListAddInt(to, it.integer, -1, it.name, it.nameLen); break;
        case kListItemShort: rc = qzListAddShort(to, (int16_t)it.integer, -1, it.name, it.nameLen); break;
        case kListItemDouble: rc = qzListAddDouble(to, it.number, -1, it.name, it.nameLen); break;
        default: {
          // Kinds not named above are taken as sub-lists. A failed inner copy returns 0, which
          // becomes a nonzero rc here, so the failure travels up through each level.
          const uint32_t sub = copyList(space, qzListFromId(it.listId, space), depth + 1);
          rc = sub ? (it.kind == kListItemArray ? qzListAddArray(to, sub, it.name, it.nameLen)
                                                : qzListAddList(to, sub, -1, it.name, it.nameLen))
                   : kListNoList;
          // A sub-list that could not be attached is not yet part of the new tree, so deleting
          // that tree below would not reach it.
          if (rc && sub) qzListDelete(qzListFromId(sub, space), 1, space);
        }
      }
    }
    if (rc) {
      qzListDelete(to, 1, space);
      return 0;
    }
  }
  return id;
}

}  // namespace

// The array is preset before the list is looked at, so a null list still gives n missing values;
// with n below 1 the array is untouched. For n = 4 and the items 1.5, a text, 2.5, the result is
// 1.5, 2.5, missing, missing, and 2 is returned.
int32_t modlisthelp_getnum(const HostList* list, int32_t n, double* out) {
  if (n < 1) return 0;
  for (int32_t i = 0; i < n; ++i) out[i] = kMissing;
  if (!list) return 0;
  int32_t got = 0;
  for (int32_t p = 1; p <= qzListCount(list) && got < n; ++p) {
    HostListItem it{};
    if (qzListItem(list, p, &it) != 0) break;
    if (isNumeric(it.kind)) out[got++] = it.number;
  }
  return got;
}

// Values go in by ascending position, so when first is one past the end each added item makes room
// for the next. Positions set before a refusal keep their new values.
int32_t modlisthelp_setnum(HostList* list, int32_t first, const double* values, int32_t n) {
  for (int32_t k = 0; k < n; ++k)
    if (qzListSetDouble(list, first + k, values[k]) != 0) return -1;
  return 0;
}

int32_t modlisthelp_setint(HostList* list, int32_t first, const int32_t* values, int32_t n) {
  for (int32_t k = 0; k < n; ++k)
    if (qzListSetInt(list, first + k, values[k]) != 0) return -1;
  return 0;
}

// A double is accepted only when it equals its own whole part: 3.0 is stored as 3, while 3.5 gives
// -1. Values read before the failing position are already in the array.
int32_t modlisthelp_getint(const HostList* list, int32_t first, int32_t* values, int32_t n) {
  for (int32_t k = 0; k < n; ++k) {
    HostListItem it{};
    if (qzListItem(list, first + k, &it) != 0) return -1;
    if (it.kind == kListItemInt || it.kind == kListItemShort) {
      values[k] = it.integer;
    } else if (it.kind == kListItemDouble && it.number == (double)(int32_t)it.number && it.number >= -2147483648.0 &&
               it.number <= 2147483647.0) {
      values[k] = (int32_t)it.number;
    } else {
      return -1;
    }
  }
  return 0;
}

// At least one of the two records must be given. The interval is parsed first because the ID
// format is derived from it at the end; with a seasonal record alone, the format fields keep what
// the caller had in them.
int32_t modlisthelp_readtimeid(const HostList* list, IntervalSpec* interval, SeasonalSpec* seasonal) {
  if (!list || (!interval && !seasonal)) return -1;
  const char* text = nullptr;
  int32_t len = 0;
  if (interval) {
    if (qzListGetText(list, "INTERVAL", 8, &text, &len, nullptr) != 0) return -1;
    if (intparse(text, len, interval) != 0) return -1;
    if (!seasonal) return 0;
  }
  if (qzListGetText(list, "SINTERVAL", 9, &text, &len, nullptr) != 0) return -1;
  IntervalSpec s{};
  // Parsing goes into a local record so that a failed parse cannot leave a half-changed seasonal
  // interval. Only a missing or unreadable SINTERVAL item is an error.
  if (intparse(text, len, &s) == 0) seasonal->interval = s;  // a seasonal interval that does not parse is left
  int16_t seasons = 0;
  if (qzListGetShort(list, "NSEASONS", 8, &seasons, nullptr) != 0) return -1;
  seasonal->seasons = seasons;
  if (interval) {
    char name[32];
    int16_t nameLen = 0, width = 0, width2 = 0;
    // The name must fit the fixed array, which has no terminator. If no usable format results, the
    // old format fields stay and the read still succeeds.
    if (intformat(interval, name, &nameLen, &width, &width2) == 0 && nameLen > 0 &&
        nameLen <= (int16_t)sizeof seasonal->formatName) {
      std::memcpy(seasonal->formatName, name, (size_t)nameLen);
      seasonal->formatNameLen = nameLen;
      seasonal->formatWidth = width;
    }
  }
  return 0;
}

int32_t modlisthelp_writetimeid(const IntervalSpec* interval, const SeasonalSpec* seasonal, HostList* list) {
  if (!list || (!interval && !seasonal)) return -1;
  // Keeps the stored length within 0 to kIntervalTextMax, so a bad length cannot make the list
  // call read outside the text.
  auto textLen = [](const IntervalSpec& s) {
    return (int32_t)(s.textlen < 0 ? 0 : s.textlen > kIntervalTextMax ? kIntervalTextMax : s.textlen);
  };
  if (interval) {
    if (qzListPutText(list, interval->text, textLen(*interval), "INTERVAL", 8) != 0) return -1;
    const char* unit = interval->scale == 'd' ? "D" : interval->scale == 's' ? "DT" : interval->scale == 'o' ? "N" : "UND";
    if (qzListPutText(list, unit, (int32_t)std::strlen(unit), "TIMEUNIT", 8) != 0) return -1;
    if (!seasonal) return 0;
  }
  if (qzListPutText(list, seasonal->interval.text, textLen(seasonal->interval), "SINTERVAL", 9) != 0) return -1;
  // A season count that cannot be stored does not stop the write.
  const int32_t seasons = seasonal->seasons;
  // The item is a short, so a count outside its range is left out rather than cut to 16 bits.
  if (seasons >= -32768 && seasons <= 32767) (void)qzListPutShort(list, (int16_t)seasons, "NSEASONS", 8);
  char fmt[21];
  const int nameLen = seasonal->formatNameLen < 0 ? 0
                      : seasonal->formatNameLen > (int)sizeof seasonal->formatName ? (int)sizeof seasonal->formatName
                                                                                   : seasonal->formatNameLen;
  // Name, width and a closing period: the name DATE with width 9 gives "DATE9.". The precision
  // bounds the read, as the name is not terminated.
  const int n = std::snprintf(fmt, sizeof fmt, "%.*s%d.", nameLen, seasonal->formatName, (int)seasonal->formatWidth);
  // snprintf returns the length it would have needed, so the result is limited to the 20
  // characters the buffer can hold.
  const int32_t len = n < 0 ? 0 : n >= (int)sizeof fmt ? (int)sizeof fmt - 1 : n;
  if (qzListPutText(list, fmt, len, "IDFORMAT", 8) != 0) return -1;
  return 0;
}

// On success the caller owns the copy and must delete it with its sub-lists. An empty or null B
// yields a full copy of A.
int32_t modlisthelp_listminus(HostListSpace* space, const HostList* a, const HostList* b, HostList** result) {
  *result = nullptr;
  if (!a || qzListCount(a) == 0) return 0;
  const uint32_t id = copyList(space, a, 0);
  if (!id) return -1;
  HostList* copy = qzListFromId(id, space);
  if (b && qzListCount(b) > 0) {
    // Walks from the end because a removal moves later items down; going backwards, the positions
    // still to be visited stay valid.
    for (int32_t p = qzListCount(copy); p >= 1; --p) {
      HostListItem it{};
      if (qzListItem(copy, p, &it) != 0) continue;
      bool inB = false;
      for (int32_t q = 1; q <= qzListCount(b) && !inB; ++q) {
        HostListItem jt{};
        inB = qzListItem(b, q, &jt) == 0 && sameName(it, jt);
      }
      if (!inB) continue;
      // The sub-list's id is kept before the item goes, since the copied sub-list must be deleted
      // separately after it is detached.
      uint32_t sub = 0;
      if ((it.kind == kListItemList || it.kind == kListItemArray)) sub = it.listId;
      qzListRemove(copy, p);
      if (sub) qzListDelete(qzListFromId(sub, space), 1, space);
    }
    if (qzListCount(copy) == 0) {
      qzListDelete(copy, 1, space);
      return 0;
    }
  }
  *result = copy;
  return qzListCount(copy);
}

// Pairs are applied one after another to the same list, so they chain: with A to B followed by B
// to C, an item A ends as C and counts as two renames. A pair that cannot be read or has an empty
// name is skipped.
int32_t modlisthelp_oldnew(HostListSpace* space, const HostList* renames, HostList* target) {
  if (!renames || !target || qzListCount(renames) == 0 || qzListCount(target) == 0) return 0;
  int32_t renamed = 0;
  for (int32_t p = 1; p <= qzListCount(renames); ++p) {
    uint32_t id = 0;
    if (qzListItemId(renames, p, &id) != 0) continue;
    const HostList* pair = qzListFromId(id, space);
    const char *oldName = nullptr, *newName = nullptr;
    int32_t oldLen = 0, newLen = 0;
    if (qzListGetText(pair, "OLD", 3, &oldName, &oldLen, nullptr) != 0 ||
        qzListGetText(pair, "NEW", 3, &newName, &newLen, nullptr) != 0)
      continue;
    if (oldLen == 0 || newLen == 0) continue;
    // The comparison is by exact bytes, so a pair that differs only in case is still carried out.
    if (oldLen == newLen && std::memcmp(oldName, newName, (size_t)oldLen) == 0) continue;
    // Copies: renaming may move the texts of the rename list's own items
    // only when the two lists are one, but a copy costs nothing here.
    const std::string from(oldName, (size_t)oldLen), to(newName, (size_t)newLen);
    // The search resumes one past the last hit, so duplicates are all visited and the loop ends
    // even when the new name still matches the old one or a rename is refused.
    for (int32_t at = qzListFind(target, from.data(), oldLen, 0, 1); at;
         at = qzListFind(target, from.data(), oldLen, 0, at + 1)) {
      if (qzListRename(target, at, to.data(), newLen) == 0) ++renamed;
    }
  }
  return renamed;
}
