// The time-interval library: interval specifications and their text,
// default display formats, informat specifications, calendars (week dates,
// retail calendars, actual/actual day counts), interval counting and custom
// intervals listed in the data sets named by the INTERVALDS option.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/cint.h"
#include "tarvelix/frame/intspec.h"

// ------------------------------------------------------------ specifications
// Interval code of an upper-case name (at least 2 characters), or -1.
int32_t intnamematch(const char* name, int32_t length);
// Parses an interval specification; a negative length means NUL-terminated.
// 0 parsed; 1 bad multiplier; 2 bad shift; 101 bad length; 102 bad
// character or placement; 103 unknown name; 1001 no text or record; -1 the
// custom interval's data set could not be read (already reported).
int32_t intparse(const char* text, int32_t length, IntervalSpec* spec);
// Largest shift per unit of multiplier of a code (1 for codes without a row).
int32_t intshiftbound(int code);
// Canonical name of a code ("NONE" for a code without a row).
const char* intcodename(int code);

// ------------------------------------------------------------ text and formats
// Canonical text into buffer; capacity in, text length out. 0, 101 no room
// (the NUL needs room too), 1001 no buffer or record.
int32_t intname(char* buffer, int32_t* capacity, const IntervalSpec* spec);
// Default display format: the name (no NUL) and two widths. 1 when there is
// no interval, else 0.
int32_t intformat(const IntervalSpec* spec, char* name, int16_t* nameLength, int16_t* width,
                  int16_t* width2);
// 'o', 'd' or 's' for a format name of the numeric, date or time categories,
// else 0.
char formatscale(const char* name, int32_t length);
// 4 numeric, 8 date, 9 time, 10 datetime, 0 another category, -1 unknown.
int32_t formatcategory(const char* name, int32_t length);
// Splits an informat specification; stores the width and the informat's
// routine id plus the decimals (0 when the informat is unknown).
void fmtspecparse(const char* text, int32_t* informat, uint16_t* width);

// ------------------------------------------------------------ calendars
// Days between two dates and the actual/actual year fraction; the first date
// is counted, the second is not.
void actact_days(int32_t m1, int32_t d1, int32_t y1, int32_t m2, int32_t d2, int32_t y2, int32_t* days,
                 double* fraction);
// Week date of a date: mode 'V' ISO year, week, weekday (1 Monday); 'U' and
// 'W' calendar year, the fractional week of Sunday and Monday weeks. 0; 1
// for a date that is not finite or out of range, 2 for another mode, and
// then all three are the missing value.
int32_t weekdate(double date, char mode, double* year, double* week, double* weekday);
// Month, day of month and year on the ordinary calendar (pattern 0) or a
// retail calendar (445, 454, 544). 0; -2 for another pattern, 1 for a date
// that is not finite or out of range, and then all three are 0.
int32_t retail_period(int32_t* month, int32_t* day, int32_t* year, double date, int32_t pattern);
// Calendar parts of a date (days from 1 January 1960): 0, or nonzero when
// the date is not finite or out of range.
int32_t intdatesplit(int32_t* month, int32_t* day, int32_t* year, double date);
double intdatefromparts(int32_t month, int32_t day, int32_t year);
// 1 Sunday to 7 Saturday; 0 for a date that is not finite or out of range.
int32_t intweekday(double date);

// Number of interval boundaries from `from` to `to`, or the missing value.
double zintck2(const IntervalSpec* spec, double from, double to);

// ------------------------------------------------------------ missing values
// Special missing values: top 16 bits all ones, byte 5 the complement of the
// code character ('.' ordinary, '-' for ._, 'A'..'Z').
double missingfromcode(uint16_t code);
bool intismissing(double v);
// The code character of a missing value ('.', '-', 'A'..'Z'), 0 for a number.
char intmissingcode(double v);

// ------------------------------------------------------------ custom intervals
// One interval=data set pair of INTERVALDS.
struct IntervalDsEntry {
  int16_t nameLength;
  char name[32];
  int16_t libraryLength;
  char library[32];
  int16_t memberLength;
  char member[32];
};

// A specification and the handle of its loaded periods (null until loaded).
struct IntervalWork {
  IntervalSpec spec;
  CustomIntervalTable* table;
};

// Next pair of an INTERVALDS text; position null means the start. 0 an
// entry, 1 no further entry.
int32_t intdstoken(const char* text, IntervalDsEntry* entry, const char** position);
// The pairs of an INTERVALDS text read strictly: each NAME=LIB.MEMBER or
// NAME=MEMBER, in parentheses or bare, parted by blanks or commas. A pair
// that is not so (no name, no data set, a name that is no name or too
// long) is left out with one message naming the option and the pair.
void intdsread(std::string_view text, std::vector<IntervalDsEntry>* entries, std::vector<std::string>* errors);
// The INTERVALDS entry that `work` names, with its multiplier and shift (-1
// when there is none). Upper-cases work->text in place.
IntervalDsEntry custintdef(IntervalSpec* work, int32_t* multiplier, int32_t* shift);
// 'A' when the name is a custom interval of the session, 0 when not, a
// negative status when the set cannot be made.
int32_t custintfind(const char* name, int32_t length);
// Makes sure the periods of `spec` are loaded; 0 with *table set (or null
// when the interval is unknown), a negative status on failure.
int32_t custintread(const IntervalSpec* spec, CustomIntervalTable** table);
void custinthandle_release(CustomIntervalTable* table);
// The destructor of the session slot that holds the custom-interval set.
struct HostAnchors;
void custintset_free(HostAnchors* anchors, int32_t slot);
// Default format of a custom interval from its data set: 0 or -1.
int32_t custintformat(IntervalWork* work, char* name, int16_t* nameLength, int16_t* width,
                      int16_t* width2);
// Lists the INTERVALDS pairs; count is the capacity in, entries filled out.
void intdslist(IntervalDsEntry* entries, int32_t* count);

// The first and last boundary of the periods (loaded when they are not
// yet): the first row, from row 1 on, with a usable begin (marker 'B') or
// else a usable end ('E'); the last row, from the last on, with a usable
// end ('E') or else a usable begin ('B'). which < 0 asks for the first
// only, 0 for both, > 0 for the last only. 0, or -1 when there are no
// periods or none has a usable boundary; values left unasked or not found
// are missing, rows -1 and markers blank. Any output may be null.
int32_t custfirstlast(IntervalWork* work, int32_t which, double* firstValue, int64_t* firstRow, uint16_t* firstMarker,
                      double* lastValue, int64_t* lastRow, uint16_t* lastMarker);
// The same, the two values only.
int32_t custends(IntervalWork* work, int32_t which, double* first, double* last);
// The row whose period holds `value` (a number, .M for the open range
// before the first period or .I for the one after the last), with that
// period's index and bounds: the row number; .B before the first period
// (index the first row - 1, begin .M); .A after the last (index the last
// row + 1, end .I); .H in a gap between two periods (index the row before
// the gap, bounds the gap's); the ordinary missing value when nothing
// applies. Each output may be null and is missing unless set.
double custlocate(IntervalWork* work, double value, double* index, double* begin, double* end);

int32_t custfind(IntervalWork* work, double date, double* index, double* begin, double* end,
                 double* season);
double custcount(IntervalWork* work, double from, double to);
int32_t custbounds(IntervalWork* work, double index, double* begin, double* end, double* season);
void custadvance(IntervalWork* work, double date, double n, double* begin, double* end, double* season);

// ------------------------------------------------------------ time ID check
// Supplies the scratch array of the relative indexes.
struct TimeIdAllocator {
  void* (*allocate)(TimeIdAllocator* self, size_t bytes, uint32_t flags);
  void (*free)(TimeIdAllocator* self, void* block);
};

// A series of time ID values checked against a custom interval.
struct TimeIdSeries {
  double ref;              // reference of the relative indexes; missing: the first usable value
  IntervalWork work;       // the custom interval
  double* values;          // rewritten in place when alignment is asked for
  int64_t n;
  TimeIdAllocator* allocator;  // optional
};

// Per value flags: 1 begin .M, 2 begin missing otherwise, 4 end .I, 8 end
// missing otherwise, 10 missing or not placed. Order flags: 1 repeat, 2 step
// back. Status: 0, 32768 empty, -1 failure, 128 missing values, -3 (-4 in the
// 32-bit form) indexes outside the integer range.
int32_t TimeIdCheck(const TimeIdSeries* series, char align, int64_t maxerr, int64_t* index, int64_t* rel,
                    int32_t* order, int32_t* allflags, int32_t* flags, int64_t* trail, int64_t* lead, double* first,
                    double* last);
int32_t TimeIdCheck32(const TimeIdSeries* series, char align, int32_t maxerr, int32_t* index, int32_t* rel,
                      int32_t* order, int32_t* allflags, int32_t* flags, int32_t* trail, int32_t* lead, double* first,
                      double* last);

// Status codes of the custom intervals.
inline constexpr int32_t kCintNoMemory = (int32_t)0x80000803u;
inline constexpr int32_t kCintNoLastError = (int32_t)0x80000805u;
inline constexpr int32_t kCintFailure = (int32_t)0x8001c80bu;
inline constexpr int32_t kCintNoRows = (int32_t)0x8000080bu;
inline constexpr int32_t kCintRowRead = (int32_t)0x803fc009u;
inline constexpr int32_t kCintNameTooLong = (int32_t)0x8001c80cu;
