// Periods of a custom interval read straight from its data set, for work
// records whose periods are not loaded: one row, or the composite period of
// a multiplied and shifted interval.
#include <algorithm>
#include <cstdint>

#include "tarvelix/intervals/custom_internal.h"
#include "tarvelix/intervals/intervals.h"
#include "tarvelix/intervals/offered.h"

namespace {

// Reads a custom interval's rows through a CintReader to give one row, or one period made of m
// rows starting after s shifted rows. Both entry points set the outputs to missing, refuse a null
// record or a missing position other than .L, and close a reader that they opened themselves.
// Where the data set has no END, an end is the begin of the following row minus 1, or .I when no
// row follows.
double miss() { return missingfromcode('.'); }

void put(double* p, double v) {
  if (p) *p = v;
}

bool isLast(double v) { return intismissing(v) && intmissingcode(v) == 'L'; }

double minusOne(double v) { return intismissing(v) ? miss() : v - 1; }

// The entry the work record names, opened for reading.
bool openFor(IntervalWork* work, CintReader* r, int32_t* m, int32_t* s) {
  // custintdef upper-cases the text it is given, so it works on a copy and the caller's record
  // keeps its spelling.
  IntervalSpec spec = work->spec;
  const IntervalDsEntry e = custintdef(&spec, m, s);
  return e.memberLength > 0 && cint_readeropen(e, r) == 0;
}

int32_t rowRead(double row, double* begin, double* end, double* season, CintReader* r) {
  // Mode 3 reads the last row and mode 4 the row of the given number. A missing value is a NaN
  // with no integer value, so .L passes 0 instead of a cast.
  if (cint_readerrow(r, isLast(row) ? 3 : 4, isLast(row) ? 0 : (int64_t)row) != 0) return -1;
  put(begin, r->begin);
  put(season, r->season);
  if (r->hasEnd) {
    put(end, r->end);
    return 0;
  }
  // Mode 11 moves to the following row and replaces the reader's fields, so begin and season have
  // to be stored before it. A next begin of 107 gives the end 106.
  const int32_t st = cint_readerrow(r, 11, 0);
  if (st == kStatusEndOfData) put(end, missingfromcode('I'));
  else if (st != 0) return -1;
  else put(end, minusOne(r->begin));
  return 0;
}

int64_t ceilDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) == (b < 0))) ++q;
  return q;
}

int32_t boundsRead(CintReader* r, double period, int64_t m, int64_t s, double* begin, double* end, double* season) {
  const bool last = isLast(period);
  int64_t k;
  if (last) {
    if (cint_readerrow(r, 3, 0) != 0) return -1;
    const int64_t n = r->cursor.rowNumber;
    k = m <= 1 ? n : ceilDiv(n - s, m);
  } else {
    k = (int64_t)period;
  }
  // Period k covers rows (k-1)*m+1+s to k*m+s: with m = 3 and s = 1, period 2 covers rows 5 to 7.
  // With 10 rows, .L gives k = ceil(9/3) = 3, rows 8 to 10.
  const int64_t first = m <= 1 ? k : (k - 1) * m + 1 + s;
  if (first <= s - m) return -1;
  if (first <= s) {
    // The period that begins before the data.
    const int64_t row = std::max<int64_t>(r->hasEnd ? s : s + 1, 1);
    if (cint_readerrow(r, 4, row) != 0) return -1;
    put(begin, missingfromcode('M'));
    put(end, r->hasEnd && row == s ? r->end : minusOne(r->begin));
    return 0;
  }
  if (first < 1) return 0;
  int32_t st = cint_readerrow(r, 4, first);
  if (st == kStatusEndOfData) {
    // Beyond the data: the open period the last row belongs to.
    if (cint_readerrow(r, 3, 0) != 0) return -1;
    const int64_t n = r->cursor.rowNumber;
    int64_t start;
    double b;
    if (r->hasEnd) {
      // The row after the last complete period: 10 rows, m = 3 and s = 1 give start 11, whose
      // begin is the END of row 10 plus 1.
      start = (n + 1) - ((n - s) % m);
      if (start - 1 != n && cint_readerrow(r, 4, start - 1) != 0) return -1;
      b = intismissing(r->end) ? miss() : r->end + 1;
    } else {
      start = n - ((n - s - 1) % m);
      if (start != n && cint_readerrow(r, 4, start) != 0) return -1;
      b = r->begin;
    }
    // Only the period directly after the data is open; a later one, such as first = 14 when start
    // is 11, fails.
    if (start < first && !last) return -1;
    put(begin, b);
    put(end, missingfromcode('I'));
    return 0;
  }
  if (st != 0) return -1;
  put(begin, r->begin);
  if (m <= 1) put(season, r->season);
  if (r->hasEnd) {
    const int64_t lastRow = first + std::max<int64_t>(m, 1) - 1;
    // When the period is a single row, st is still 0 from reading it, so the end below comes from
    // that same row.
    if (lastRow != first && (st = cint_readerrow(r, 4, lastRow)) != 0 && st != kStatusEndOfData) return -1;
    put(end, st == kStatusEndOfData ? missingfromcode('I') : r->end);
    return 0;
  }
  st = cint_readerrow(r, 4, first + std::max<int64_t>(m, 1));
  if (st == kStatusEndOfData) put(end, missingfromcode('I'));
  else if (st != 0) return -1;
  else put(end, minusOne(r->begin));
  return 0;
}

}  // namespace

int32_t custrowread(IntervalWork* work, double row, double* begin, double* end, double* season, CintReader* cache) {
  put(begin, miss());
  put(end, miss());
  put(season, miss());
  if (!work || (intismissing(row) && !isLast(row))) return -1;
  if (cache) return rowRead(row, begin, end, season, cache);
  CintReader r;
  int32_t m = 0, s = 0;
  if (!openFor(work, &r, &m, &s)) return -1;
  const int32_t rc = rowRead(row, begin, end, season, &r);
  cint_readerclose(&r);
  return rc;
}

int32_t custboundsrows(IntervalWork* work, double period, double* begin, double* end, double* season) {
  put(begin, miss());
  put(end, miss());
  put(season, miss());
  if (!work || (intismissing(period) && !isLast(period))) return -1;
  CintReader r;
  int32_t m = 0, s = 0;
  if (!openFor(work, &r, &m, &s)) return -1;
  // custintdef reports -1 when there is no entry, so both numbers are clamped to a plain
  // interval's 1 and 0.
  const int32_t rc = boundsRead(&r, period, std::max<int32_t>(m, 1), std::max<int32_t>(s, 0), begin, end, season);
  cint_readerclose(&r);
  return rc;
}
