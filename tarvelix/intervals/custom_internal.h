// Shared inside the interval library: an open reader of a custom interval's
// data set (BEGIN, END and SEASON bound to three doubles) and the first and
// last boundary of the loaded periods.
#pragma once
#include "host/tables.h"
#include "tarvelix/intervals/intervals.h"

// The session anchor under which the session's custom-interval set is
// kept in a session slot until the session ends.
inline constexpr char kCintSessionAnchor[] = "_ZQZECINTC_";
inline constexpr int32_t kCintSessionAnchorLength = 11;

struct CintReader {
  HostCursor cursor;  // first: the row routine finds the reader from its cursor
  HostTable* table;
  HostBindList* list;
  int32_t beginVar;
  bool hasEnd;
  bool hasSeason;
  double begin, end, season;
};

// Opens the entry's data set and binds its columns: 0; the open's own
// status (nothing reported); kCintFailure without a numeric BEGIN (the table
// is closed then).
int32_t cint_readeropen(const IntervalDsEntry& e, CintReader* r);
// Reads a row into the bound values, which start missing: request 11 the
// next row, 4 row `row`, 3 the last row. 0, kStatusEndOfData, or negative.
int32_t cint_readerrow(CintReader* r, int32_t request, int64_t row);
void cint_readerclose(CintReader* r);
// A boundary of the periods: its value, its row and whether it is the
// row's begin ('B') or end ('E'); missing, -1 and blank when there is none.
struct CintBoundary {
  double value;
  int64_t row;
  uint16_t marker;
};
// First and last usable boundary of periods at hand (null: -1), as
// custfirstlast gives them.
int32_t cint_tablefirstlast(const CustomIntervalTable* t, int32_t which, CintBoundary* first, CintBoundary* last);
// Their two values only.
int32_t cint_tableends(const CustomIntervalTable* t, double* first, double* last);
