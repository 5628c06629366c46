// Interval-library routines offered to callers outside the module that
// nothing here calls: reading a custom interval's rows straight from its
// data set, and its largest season. Declared apart from intervals.h, which
// most of the library includes.
#pragma once
#include <cstdint>

struct IntervalWork;
struct CintReader;

// A row (a number, or .L for the last row) with its begin, end (the next
// row's begin - 1 without END, .I after the last row) and season; the
// reader cache, when given, is an open reader that is neither opened nor
// closed here. 0, or -1 with the outputs missing.
int32_t custrowread(IntervalWork* work, double row, double* begin, double* end, double* season, CintReader* cache);
// The bounds of period k (or .L) of a multiplied and shifted custom
// interval from the rows of its data set: 0, or -1.
int32_t custboundsrows(IntervalWork* work, double period, double* begin, double* end, double* season);
// The largest season of the custom interval's periods.
double custmaxseason(IntervalWork* work);
