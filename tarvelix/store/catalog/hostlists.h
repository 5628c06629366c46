// Conversions between the host's typed lists and the procedure's arrays,
// and the time-ID items of a stored model (its ID interval, seasonal
// interval, season count and ID format).
//
// Every operation reports failure as -1 and leaves messages to its caller;
// modlisthelp_getnum cannot fail (missing values stand for what the list
// does not hold).
#pragma once
#include <cstdint>

#include "host/lists.h"
#include "tarvelix/frame/intspec.h"

// The seasonal interval of a model with its season count and ID format.
struct SeasonalSpec {
  IntervalSpec interval;   // the SINTERVAL value
  int32_t seasons;         // NSEASONS
  int16_t formatWidth;     // width of the ID format for four-digit years
  int16_t formatNameLen;
  char formatName[32];     // the ID format's name, not terminated
};

// Copies the numeric items of `list` in order into `out` (n values, preset
// to the ordinary missing value) until n are stored or the list ends;
// returns how many were stored. Texts and sub-lists are skipped.
int32_t modlisthelp_getnum(const HostList* list, int32_t n, double* out);
// Sets positions first .. first+n-1 (one past the end adds an item); 0, or
// -1 at the first position the list refuses. n below 1 does nothing.
int32_t modlisthelp_setnum(HostList* list, int32_t first, const double* values, int32_t n);
int32_t modlisthelp_setint(HostList* list, int32_t first, const int32_t* values, int32_t n);
// Reads the whole numbers at positions first .. first+n-1; -1 at the first
// position that holds none.
int32_t modlisthelp_getint(const HostList* list, int32_t first, int32_t* values, int32_t n);

// Reads INTERVAL into `interval` and, with a seasonal record, SINTERVAL,
// NSEASONS and the ID format derived from the interval; 0 or -1.
int32_t modlisthelp_readtimeid(const HostList* list, IntervalSpec* interval, SeasonalSpec* seasonal);
// Writes INTERVAL and TIMEUNIT ('d' "D", 's' "DT", 'o' "N", else "UND") and,
// with a seasonal record, SINTERVAL, NSEASONS and IDFORMAT; 0 or -1.
int32_t modlisthelp_writetimeid(const IntervalSpec* interval, const SeasonalSpec* seasonal, HostList* list);

// A copy of A without the items whose names B holds: the copy's count with
// the copy in *result, or 0 with a null result when nothing is left or A is
// empty; -1 when the copy cannot be made.
int32_t modlisthelp_listminus(HostListSpace* space, const HostList* a, const HostList* b, HostList** result);
// Renames the items of `target` as the sub-lists of `renames` say (texts
// OLD and NEW); returns the number of renames.
int32_t modlisthelp_oldnew(HostListSpace* space, const HostList* renames, HostList* target);
