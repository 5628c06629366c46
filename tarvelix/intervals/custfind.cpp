// Lookup, counting, bounds and advance over the periods of a custom
// interval. Period k of a multiplied and shifted interval covers rows
// s + m (k - 1) + 1 to s + m k; .M and .I are the open far ends before the
// first and after the last period.
#include <cmath>
#include <cstdint>

#include "host/msg.h"
#include "tarvelix/intervals/custom_internal.h"
#include "tarvelix/intervals/intervals.h"
#include "tarvelix/intervals/offered.h"

namespace {

double miss() { return missingfromcode('.'); }
double mM() { return missingfromcode('M'); }
double mI() { return missingfromcode('I'); }

// Loads the table on first use and keeps it in work, so later calls reuse it. A negative load
// status is reported as a message; callers check for null.
CustomIntervalTable* tableOf(IntervalWork* work) {
  if (!work) return nullptr;
  if (!work->table) {
    const int32_t st = custintread(&work->spec, &work->table);
    if (st < 0) qzMsgPutRc((uint32_t)st);
  }
  return work->table;
}

// Rows are numbered from 1.
struct Rows {
  const CustomIntervalTable* t;
  int64_t n() const { return t->n; }
  bool hasEnd() const { return t->end != nullptr; }
  // Out-of-range rows read as missing, so callers may probe rows 0 and n + 1.
  double begin(int64_t k) const { return (k >= 1 && k <= n()) ? t->begin[k - 1] : miss(); }
  // Without an end column a row ends the day before the next one begins: begins 10 and 20 make row
  // 1 end at 19. The last row then stays open, ending at .I.
  double end(int64_t k) const {
    if (k < 1 || k > n()) return miss();
    if (hasEnd()) return t->end[k - 1];
    if (k == n()) return mI();
    const double b = t->begin[k];
    return intismissing(b) ? miss() : b - 1;
  }
  double season(int64_t k) const { return (t->season && k >= 1 && k <= n()) ? t->season[k - 1] : miss(); }
};

int64_t multOf(const IntervalWork* w) { return w->spec.mult > 0 ? w->spec.mult : 1; }

// Rounds up for either sign, so rows at or before the shift land in period 0: ceilDiv(-1, 3) is 0
// and ceilDiv(4, 3) is 2.
int64_t ceilDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) == (b < 0))) ++q;
  return q;
}

void put(double* p, double v) {
  if (p) *p = v;
}

}  // namespace

// The first boundary from row 1 on (begin before end), the last from row n
// down (end before begin); which < 0 the first only, > 0 the last only.
int32_t cint_tablefirstlast(const CustomIntervalTable* t, int32_t which, CintBoundary* first, CintBoundary* last) {
  *first = *last = CintBoundary{miss(), -1, ' '};
  if (!t) return -1;
  const Rows r{t};
  if (which < 1) {
    bool found = false;
    for (int64_t k = 1; k <= r.n() && !found; ++k) {
      // A row's begin comes before its end, so the end counts as the first boundary only when the
      // begin is missing.
      if (!intismissing(r.begin(k))) *first = {r.begin(k), k, 'B'}, found = true;
      else if (!intismissing(r.end(k))) *first = {r.end(k), k, 'E'}, found = true;
    }
    if (!found) return -1;
    if (which < 0) return 0;
  }
  for (int64_t k = r.n(); k >= 1; --k) {
    // In a table without an end column the last row's end is .I, which is itself missing, so the
    // search falls through to a begin and the marker is 'B'.
    if (!intismissing(r.end(k))) {
      *last = {r.end(k), k, 'E'};
      return 0;
    }
    if (!intismissing(r.begin(k))) {
      *last = {r.begin(k), k, 'B'};
      return 0;
    }
  }
  return -1;
}

int32_t cint_tableends(const CustomIntervalTable* t, double* first, double* last) {
  CintBoundary f, l;
  const int32_t st = cint_tablefirstlast(t, 0, &f, &l);
  *first = f.value;
  *last = l.value;
  return st;
}

// Every output may be null. Without a table or a boundary, values stay missing and rows stay -1.
int32_t custfirstlast(IntervalWork* work, int32_t which, double* firstValue, int64_t* firstRow, uint16_t* firstMarker,
                      double* lastValue, int64_t* lastRow, uint16_t* lastMarker) {
  CintBoundary f{miss(), -1, ' '}, l{miss(), -1, ' '};
  const int32_t st = work ? cint_tablefirstlast(tableOf(work), which, &f, &l) : -1;
  if (firstValue) *firstValue = f.value;
  if (firstRow) *firstRow = f.row;
  if (firstMarker) *firstMarker = f.marker;
  if (lastValue) *lastValue = l.value;
  if (lastRow) *lastRow = l.row;
  if (lastMarker) *lastMarker = l.marker;
  return st;
}

int32_t custends(IntervalWork* work, int32_t which, double* first, double* last) {
  return custfirstlast(work, which, first, nullptr, nullptr, last, nullptr, nullptr);
}

namespace {

// A period found by custlocate: its index, bounds and the value returned.
struct Located {
  // result repeats the index for a real period; otherwise it is a lettered missing value: .B
  // before the first, .A after the last, .H in a gap.
  double index, begin, end, result;
};

// Before the first period, or the first period when its first boundary
// is an end.
Located beforeFirst(const CintBoundary& f) {
  // A first begin of 100 on row 1 gives index 0, running from .M to 99. If the first boundary is
  // an end, its row is a real period with an open start.
  if (f.marker == 'B') return {(double)(f.row - 1), mM(), f.value - 1, missingfromcode('B')};
  return {(double)f.row, mM(), f.value, (double)f.row};
}

// After the last period, or the last period when its last boundary is a
// begin.
Located afterLast(const CintBoundary& l) {
  if (l.marker == 'B') return {(double)l.row, l.value, mI(), (double)l.row};
  // A last end of 200 on row 5 gives index 6, running from 201 to .I.
  return {(double)(l.row + 1), l.value + 1, mI(), missingfromcode('A')};
}

Located period(const Rows& r, int64_t k) { return {(double)k, r.begin(k), r.end(k), (double)k}; }

// The period between the first and the last boundary that holds x, a gap
// between two periods (.H), or nothing (the ordinary missing value).
Located scan(const Rows& r, const CintBoundary& f, const CintBoundary& l, double x) {
  const Located none{miss(), miss(), miss(), miss()};
  if (!r.hasEnd()) {
    // Each row ends where the next begins; a row after a missing begin
    // has no usable end.
    for (int64_t k = f.row; k < l.row; ++k) {
      // The last row needs no test here: locate has already sent dates from its begin onward to
      // afterLast.
      const double b = r.begin(k), e = r.end(k);
      if (!intismissing(b) && !intismissing(e) && b <= x && x <= e) return period(r, k);
    }
    return none;
  }
  // A row on the outer edge matches on its known boundary even if its other bound is missing,
  // which the loop below would pass over.
  if (x == f.value) return period(r, f.row);
  if (x == l.value) return period(r, l.row);
  double prevEnd = miss();
  for (int64_t k = f.row; k <= l.row; ++k) {
    const double b = r.begin(k), e = r.end(k);
    if (intismissing(b)) {
      // This row cannot be tested without its begin, but its end can still open a gap before the
      // next row.
      prevEnd = e;
      continue;
    }
    // Strictly between two rows: an end of 19 and a next begin of 25 put 22 in the gap 20 to 24,
    // reported with the index of the row before it.
    if (!intismissing(prevEnd) && prevEnd < x && x < b) return {(double)(k - 1), prevEnd + 1, b - 1, missingfromcode('H')};
    if (!intismissing(e) && b <= x && x <= e) return period(r, k);
    prevEnd = e;
  }
  return none;
}

Located locate(const CustomIntervalTable* t, double x) {
  const Located none{miss(), miss(), miss(), miss()};
  if (!t || t->n < 1) return none;
  CintBoundary f, l;
  if (intismissing(x)) {
    const char c = intmissingcode(x);
    // .M needs just the first boundary and .I just the last, so a single search is enough.
    if (c == 'M') return cint_tablefirstlast(t, -1, &f, &l) == 0 ? beforeFirst(f) : none;
    if (c == 'I') return cint_tablefirstlast(t, 1, &f, &l) == 0 ? afterLast(l) : none;
    return none;
  }
  if (cint_tablefirstlast(t, 0, &f, &l) != 0) return none;
  // When the first boundary is an end, a date equal to it still lies in the open first period. The
  // next line mirrors this for a last boundary that is a begin. After both, scan sees dates inside
  // the table.
  if (x < f.value || (x == f.value && f.marker == 'E')) return beforeFirst(f);
  if (x > l.value || (x == l.value && l.marker == 'B')) return afterLast(l);
  return scan(Rows{t}, f, l, x);
}

}  // namespace

double custlocate(IntervalWork* work, double value, double* index, double* begin, double* end) {
  const Located at = locate(work ? tableOf(work) : nullptr, value);
  put(index, at.index);
  put(begin, at.begin);
  put(end, at.end);
  return at.result;
}

// Finds the bounds of period index, or of the last period for .L. Period 0, open at the start, and
// the final period, open at the end, are treated apart from ordinary ones. On -1 the outputs are
// missing.
int32_t custbounds(IntervalWork* work, double index, double* begin, double* end, double* season) {
  put(begin, miss());
  put(end, miss());
  put(season, miss());
  const CustomIntervalTable* t = tableOf(work);
  if (!t) return -1;
  const Rows r{t};
  const int64_t m = multOf(work), s = work->spec.shift, n = r.n();
  if (s >= m) return -1;
  int64_t k;
  if (intismissing(index)) {
    if (intmissingcode(index) != 'L') return -1;
    k = m == 1 ? n : ceilDiv(n - s, m);
  } else {
    k = (int64_t)index;
  }
  // With m = 3 and s = 1, period 1 covers rows 2 to 4 and period 0 rows -1 to 1.
  int64_t first = (k - 1) * m + s + 1, last = k * m + s;
  // A table with ends gains a notional row n + 1 for the time after its last end; without ends row
  // n is already open. lastStart is the first row of the period holding that row: with n = 10, m =
  // 3 and s = 1 it is 11 with ends and 8 without.
  const int64_t cap = r.hasEnd() ? n + 1 : n;
  const int64_t lastStart = cap - ((cap - s - 1) % m);
  if (first <= s) {
    const int64_t lowest = m > 1 ? s - m + 1 : s;
    // Equals the first row of period 0, so lower indexes are refused.
    if (first < lowest) return -1;
    double e;
    if (last <= 0) last = s;
    // No row is left over before period 1, so period 0 ends the day before row 1 begins. With a
    // positive shift it ends where row s ends.
    if (last <= 0) {
      if (n <= 0) return -1;
      e = intismissing(r.begin(1)) ? miss() : r.begin(1) - 1;
    } else if (last > n) {
      return -1;
    } else if (last == n) {
      if (n < 1) return -1;
      e = r.hasEnd() ? r.end(n) : mI();
    } else {
      e = r.end(last);
    }
    put(begin, mM());
    put(end, e);
    return 0;
  }
  if (first >= lastStart) {
    if (first > (m > 1 ? m + lastStart - 1 : lastStart)) return -1;
    double b, se = miss();
    // The period starts past the real rows, so it begins the day after the last end.
    if (first > n) first = lastStart;
    if (first > n) {
      if (n <= 0) return -1;
      if (r.hasEnd()) b = intismissing(r.end(n)) ? miss() : r.end(n) + 1;
      else b = r.begin(n);
    } else if (first < 0) {
      return -1;
    } else if (first == 0) {
      if (n < 1) return -1;
      b = mM();
    } else {
      b = r.begin(first);
      // A season is given just when the open period is the single real row n; merged rows have no
      // one season.
      if (m == 1 && first == n && t->season) se = r.season(n);
    }
    put(begin, b);
    put(end, mI());
    put(season, se);
    return 0;
  }
  if (last > n || n <= 0) return -1;
  put(begin, r.begin(first));
  put(end, r.end(last));
  put(season, (m == 1 && t->season) ? r.season(first) : miss());
  return 0;
}

int32_t custfind(IntervalWork* work, double date, double* index, double* begin, double* end, double* season) {
  put(index, miss());
  put(begin, miss());
  put(end, miss());
  put(season, miss());
  const CustomIntervalTable* t = tableOf(work);
  if (!t) return -1;
  const Rows r{t};
  const int64_t m = multOf(work), s = work->spec.shift, n = r.n();
  if (intismissing(date)) {
    const char c = intmissingcode(date);
    // .F asks for period 1 and .M for the open period 0, both without a date search.
    if (c == 'F' || c == 'M') {
      const int32_t st = custbounds(work, c == 'F' ? 1 : 0, begin, end, season);
      if (st == 0) put(index, c == 'F' ? 1 : 0);
      return st;
    }
    if (c != 'L' || n < 1) return -1;
    // .L is looked up through the begin of the last row, so that begin must be present.
    date = r.begin(n);
    if (intismissing(date)) return -1;
  }
  if (s >= m) return -1;
  // Without an end column the last row is open, so it is left to the after-last branch below.
  const int64_t limit = r.hasEnd() ? n : n - 1;
  int64_t f = -1, l = -1, k = -1;
  double fb = 0, le = 0, b = miss(), e = miss(), se = miss();
  for (int64_t i = 1; i <= limit; ++i) {
    const double bi = r.begin(i), ei = r.end(i);
    // The first begin and last end are gathered during the search; if no row holds the date, the
    // loop has seen every row and they place it outside the table.
    if (f < 0 && !intismissing(bi)) f = i, fb = bi;
    if (!intismissing(ei)) l = i, le = ei;
    if (!intismissing(bi) && !intismissing(ei) && bi <= date && date <= ei) {
      k = i, b = bi, e = ei, se = r.season(i);
      break;
    }
  }
  if (k < 0) {
    // With begins 10, 20 and 30 and no ends, date 35 gives l = 2 and le = 29, so k = 3 from 30 to
    // .I. That is a real row, so its season is read.
    if (l >= 0 && date > le) {
      k = l + 1, b = le + 1, e = mI();
      se = r.hasEnd() ? miss() : r.season(l + 1);
    } else if (f >= 0 && date < fb) {
      k = f - 1, b = mM(), e = fb - 1;
      se = f > 1 ? r.season(f - 1) : miss();
    } else {
      // The date lies in a gap or the table has no usable bounds. Unlike custlocate, this lookup
      // does not report gaps.
      return -1;
    }
  }
  if (m == 1) {
    put(index, (double)k);
    put(begin, b);
    put(end, e);
    put(season, se);
    return 0;
  }
  // Turns a row into its merged period: with m = 3 and s = 1, row 5 gives ceil(4 / 3) = 2,
  // covering rows 5 to 7. custbounds then supplies the bounds of the whole period.
  const int64_t idx = ceilDiv(k - s, m);
  put(index, (double)idx);
  return custbounds(work, (double)idx, begin, end, season);
}

// The signed difference of period numbers, so dates in periods 3 and 7 give 4. If either lookup
// fails, for instance in a gap, the count is missing.
double custcount(IntervalWork* work, double from, double to) {
  double i1, i2;
  if (custfind(work, from, &i1, nullptr, nullptr, nullptr) != 0) return miss();
  if (custfind(work, to, &i2, nullptr, nullptr, nullptr) != 0) return miss();
  if (intismissing(i1) || intismissing(i2)) return miss();
  return (double)((int64_t)i2 - (int64_t)i1);
}

// Missing unless single rows are the periods and the table has seasons; missing entries are passed
// over.
double custmaxseason(IntervalWork* work) {
  const CustomIntervalTable* t = tableOf(work);
  if (!t || multOf(work) != 1 || !t->season) return miss();
  double best = miss();
  for (int32_t i = 0; i < t->n; ++i) {
    const double v = t->season[i];
    if (intismissing(best)) best = v;
    else if (!intismissing(v) && v > best) best = v;
  }
  return best;
}

// Steps n periods, truncated toward zero, from the period holding date and gives the bounds of the
// target. Outputs stay missing when the start or the target cannot be found.
void custadvance(IntervalWork* work, double date, double n, double* begin, double* end, double* season) {
  put(begin, miss());
  put(end, miss());
  put(season, miss());
  const bool nMissing = intismissing(n);
  double k = 0;
  double b0, e0, s0;
  if (!intismissing(date)) {
    if (custfind(work, date, &k, &b0, &e0, &s0) != 0) return;
  } else {
    const char c = intmissingcode(date);
    if (c == 'F' || c == 'M') {
      if (nMissing) return;
      k = c == 'F' ? 1 : 0;
      if (custbounds(work, k + std::trunc(n), begin, end, season) != 0) {
        put(begin, miss());
        put(end, miss());
        put(season, miss());
      }
      return;
    }
    if (c == 'L') {
      if (custfind(work, date, &k, &b0, &e0, &s0) != 0) return;
    } else if (c == 'I') {
      const CustomIntervalTable* t = tableOf(work);
      if (!t || t->n < 1) return;
      const Rows r{t};
      const double le = r.end(r.n());
      // .I starts just after the last end or, when the last row is open, from that row's begin,
      // which custfind resolves to the open final period.
      const double from = intismissing(le) ? r.begin(r.n()) : le + 1;
      if (custfind(work, from, &k, &b0, &e0, &s0) != 0) return;
      // Nothing follows the end of time, so a positive step leaves the outputs missing; zero and
      // backward steps go on.
      if (!nMissing && n > 0) return;
    } else {
      return;
    }
  }
  // A zero or missing step returns the starting period, whose bounds the lookup has already found.
  if (nMissing || std::trunc(n) == 0) {
    put(begin, b0);
    put(end, e0);
    put(season, s0);
    return;
  }
  if (custbounds(work, k + std::trunc(n), begin, end, season) != 0) {
    put(begin, miss());
    put(end, miss());
    put(season, miss());
  }
}
