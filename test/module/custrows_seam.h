// Periods of a custom interval read straight from its data set, for work
// records whose periods are not loaded. Nothing in the module reads them
// this way, so the routines live here, with the cases that pin them, rather
// than in the interval library.
#pragma once
#include <cstdint>

#include "tarvelix/intervals/intervals.h"

// Reading a custom interval's data set without loading its periods. A row
// (a number, or .L for the last row) with its begin, end (the next row's
// begin - 1 without END, .I after the last row) and season; the reader
// cache, when given, is an open reader that is neither opened nor closed
// here. 0, or -1 with the outputs missing.
struct CintReader;
int32_t custrowread(IntervalWork* work, double row, double* begin, double* end, double* season, CintReader* cache);
// The bounds of period k (or .L) of a multiplied and shifted custom
// interval from the rows of its data set: 0, or -1.
int32_t custboundsrows(IntervalWork* work, double period, double* begin, double* end, double* season);
