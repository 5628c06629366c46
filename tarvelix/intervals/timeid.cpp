// Checks a series of time ID values against a custom interval: the index of
// each value's period, flags for values that cannot be placed, repeats and
// steps back, alignment to the period's begin, middle or end, and the
// extent of the series relative to the custom-interval table.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tarvelix/intervals/intervals.h"

namespace {

// Places each time ID value in a period of a custom interval, then derives relative indexes, lead
// and trail, and the first and last aligned values. One template serves the 64-bit and 32-bit
// forms. The main loop gathers the smallest and largest index along with the error counts, and the
// later steps and the final status depend on these. All lookups share a local copy of the work
// record, whose table handle is released at the end.
bool openEnd(double v) {
  const char c = intmissingcode(v);
  return intismissing(v) && (c == 'M' || c == 'I');
}

bool isCodeM(double v) { return intismissing(v) && intmissingcode(v) == 'M'; }
bool isCodeI(double v) { return intismissing(v) && intmissingcode(v) == 'I'; }

// Any align other than E or M gives the begin. The middle needs two real bounds, so a period open
// on either side gives the ordinary missing value.
double reduce(char align, double b, double e) {
  if (align == 'E') return e;
  if (align == 'M') return (!intismissing(b) && !intismissing(e)) ? (b + e) * 0.5 : missingfromcode('.');
  return b;
}

template <class I>
int32_t check(const TimeIdSeries* series, char align, I maxerr, I* index, I* rel, int32_t* order, int32_t* allflags,
              int32_t* flags, I* trail, I* lead, double* first, double* last) {
  if (order) *order = -1;
  if (allflags) *allflags = -1;
  if (trail) *trail = -1;
  if (lead) *lead = -1;
  if (!series || series->n < 1) return 32768;
  if (!series->values || series->work.spec.code != kIntervalCustom) return -1;
  IntervalWork work = series->work;
  // Starting without a table makes any handle found here at the end this function's own to
  // release; the caller's handle is never touched.
  work.table = nullptr;
  const int64_t n = series->n;
  double* values = series->values;
  // Without an index array, rel holds the raw indexes first and is overwritten by the relative
  // ones further down.
  if (!index) index = rel;
  if (index)
    for (int64_t i = 0; i < n; ++i) index[i] = -1;
  // Raw indexes of the placed values, for the relative indexes.
  double* scratch = nullptr;
  // Raw indexes are kept as doubles, so a difference can still be formed when an index itself does
  // not fit the integer type.
  std::vector<double> local;
  if (rel) {
    if (series->allocator && series->allocator->allocate)
      scratch = static_cast<double*>(series->allocator->allocate(series->allocator, sizeof(double) * (size_t)n,
                                                                 0x80000000u));
    if (!scratch) {
      local.assign((size_t)n, missingfromcode('.'));
      scratch = local.data();
    } else {
      for (int64_t i = 0; i < n; ++i) scratch[i] = missingfromcode('.');
    }
  }
  if (order) *order = 0;
  if (allflags) *allflags = 0;
  const double lo64 = -9223372036854775808.0, hi64 = 9223372036854775808.0;
  // The upper bound is the negated minimum, an exact power of two, because the largest 64-bit
  // integer has no exact double. It is therefore excluded: for 32 bits, 2147483648 is already
  // outside.
  const double lo = (double)std::numeric_limits<I>::min(), hi = -(double)std::numeric_limits<I>::min();
  int64_t errors = 0, missing = 0, failed = 0, over64 = 0, overNarrow = 0;
  double prev = -1, minIdx = 0, maxIdx = 0;
  bool any = false;
  // A maxerr of 0 means no limit.
  auto limitReached = [&] { return maxerr != 0 && errors >= (int64_t)maxerr; };
  auto outside = [&](double x) {
    if (x < lo64 || x >= hi64) return ++over64, true;
    if (x < lo || x >= hi) return ++overNarrow, true;
    return false;
  };
  bool stopped = false;
  for (int64_t i = 0; i < n && !stopped; ++i) {
    const double v = values[i];
    int32_t fl = 0;
    double idx, b, e;
    if (intismissing(v) && !openEnd(v)) {
      ++errors, ++missing, fl = 10;
    } else if (custfind(&work, v, &idx, &b, &e, nullptr) != 0 || intismissing(idx)) {
      ++errors, ++failed, fl = 10;
    } else {
      if (scratch) scratch[i] = idx;
      if (index) index[i] = outside(idx) ? (I)-1 : (I)idx;
      if (order) {
        // Compares with the last placed value, so indexes 5, missing, 5 still count as a repeat.
        if (idx == prev) *order |= 1;
        else if (idx < prev) *order |= 2;
      }
      prev = idx;
      if (!any || idx < minIdx) minIdx = idx;
      if (!any || idx > maxIdx) maxIdx = idx;
      any = true;
      if (isCodeM(b)) fl |= 1;
      else if (intismissing(b)) fl |= 2;
      if (isCodeI(e)) fl |= 4;
      else if (intismissing(e)) fl |= 8;
      if (align == 'B') values[i] = b;
      else if (align == 'E') values[i] = e;
      else if (align == 'M') values[i] = fl == 0 ? (b + e) * 0.5 : missingfromcode('.');
    }
    if (flags) flags[i] = fl;
    if (allflags) *allflags |= fl;
    // Stopping here leaves later values unflagged and unaligned, and the relative indexes are then
    // not computed.
    if (fl == 10 && limitReached()) stopped = true;
  }
  if (rel && !stopped) {
    double ref = series->ref;
    if (intismissing(ref) && !openEnd(ref)) {
      ref = missingfromcode('.');
      for (int64_t i = 0; i < n; ++i)
        if (!intismissing(values[i]) || openEnd(values[i])) {
          // The values may already be aligned at this point, so the reference is the rewritten
          // value. If none is usable, the call reports missing values.
          ref = values[i];
          break;
        }
    }
    double r;
    if (intismissing(ref) && !openEnd(ref)) {
      ++missing;
    } else if (custfind(&work, ref, &r, nullptr, nullptr, nullptr) != 0 || intismissing(r)) {
      ++failed;
    } else {
      for (int64_t i = 0; i < n; ++i) {
        if (intismissing(scratch[i])) continue;  // not placed: stays -1
        // With the reference in period 5, a value in period 7 gets 2.
        const double d = scratch[i] - r;
        if (outside(d)) {
          rel[i] = -1;
          ++errors;
          if (limitReached()) break;
        } else {
          rel[i] = (I)d;
        }
      }
    }
  }
  if (lead && any) {
    double b, idx;
    // Lead is the index of the first period after the shift minus the smallest index seen: 1 and 4
    // give -3, negative when the series starts later.
    if (custbounds(&work, (double)work.spec.shift + 1, &b, nullptr, nullptr) == 0 &&
        custfind(&work, b, &idx, nullptr, nullptr, nullptr) == 0)
      *lead = (I)(idx - minIdx);
  }
  if (trail && any) {
    double b, e, s, idx;
    // One step back from the open range after the data reaches the last period. A last index of 20
    // and a largest index of 15 give a trail of 5.
    custadvance(&work, missingfromcode('I'), -1, &b, &e, &s);
    if (!intismissing(b) && custfind(&work, b, &idx, nullptr, nullptr, nullptr) == 0) *trail = (I)(idx - maxIdx);
  }
  for (auto [out, at] : {std::pair{first, minIdx}, std::pair{last, maxIdx}}) {
    if (!out) continue;
    *out = missingfromcode('.');
    double b, e;
    if (any && custbounds(&work, at, &b, &e, nullptr) == 0) *out = reduce(align, b, e);
  }
  // n is at least 1, so an empty local vector means that the scratch array came from the
  // allocator.
  if (scratch && local.empty() && series->allocator->free) series->allocator->free(series->allocator, scratch);
  if (work.table) custinthandle_release(work.table);
  // The order sets the priority: a value that could not be placed outranks missing values, and
  // these outrank indexes out of range.
  if (failed) return -1;
  if (missing) return 128;
  if (over64) return -3;
  if (overNarrow) return -4;
  if (errors) return -1;
  return 0;
}

}  // namespace

int32_t TimeIdCheck(const TimeIdSeries* series, char align, int64_t maxerr, int64_t* index, int64_t* rel,
                    int32_t* order, int32_t* allflags, int32_t* flags, int64_t* trail, int64_t* lead, double* first,
                    double* last) {
  return check<int64_t>(series, align, maxerr, index, rel, order, allflags, flags, trail, lead, first, last);
}

int32_t TimeIdCheck32(const TimeIdSeries* series, char align, int32_t maxerr, int32_t* index, int32_t* rel,
                      int32_t* order, int32_t* allflags, int32_t* flags, int32_t* trail, int32_t* lead, double* first,
                      double* last) {
  return check<int32_t>(series, align, maxerr, index, rel, order, allflags, flags, trail, lead, first, last);
}
