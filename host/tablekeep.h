// Two attributes of the table service beyond those of host/tables.h: the
// reader's keep list and the bytes of values a table holds.
//
// The keep list names the variables (1-based numbers) whose values a
// reader of the table uses; later lists add to it. A table opened for
// reading then holds only those in memory: the rows a cursor delivers
// carry missing values (numeric) or blanks (character) for every other
// variable. Binding a variable, asking its value, BY groups, WHERE
// selections and pairing read the variables they use whenever they come;
// sorting, indexes, keys and updates read them all. Without a list before
// the first row is read, every variable is held. Tables opened for output
// take no list and answer 0.
#pragma once
#include <cstdint>

#include "host/tables.h"

inline constexpr int kAttrHeldBytes = 201;  // [int64] bytes of column values the host holds for the table
inline constexpr int kAttrKeepList = 202;   // set only: [HostKeepList] the reader's keep list
inline constexpr int kAttrKeepClosed = 203; // set only: [any] the reader reads nothing outside its keep lists

struct HostKeepList {
  const int32_t* vars;   // 1-based variable numbers
  int32_t count;
};

// A reader that knows every variable it reads closes its keep list: from
// then on binding a variable or asking its value outside the variables its
// keep lists named (earlier and later ones) fails with an ERROR line and
// kStatusBadArg, in place of reading the column then. The table's own uses
// (BY groups, selections, sorting) still read what they need. Tables
// opened for output refuse it (kStatusBadArg).
inline int qzTableKeepClose(HostTable* t) {
  const int32_t on = 1;
  return qzTableAttrSet(t, kAttrKeepClosed, &on);
}

// Sets (adds to) the keep list: 0, or kStatusBadArg for a number out of
// range (the list is then ignored whole).
inline int qzTableKeepSet(HostTable* t, const int32_t* vars, int32_t count) {
  const HostKeepList list{vars, count};
  return qzTableAttrSet(t, kAttrKeepList, &list);
}
