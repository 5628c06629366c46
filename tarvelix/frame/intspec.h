// A parsed interval specification: one plain record that callers embed in
// their own records and copy whole. Its size is fixed at seven 8-byte words
// for every caller (the statement options, stored time IDs, stored models).
#pragma once
#include <cstdint>

struct IntervalSpec {
  char scale;           // 'u' none, 'o' observation numbers, 'd' dates, 's' datetimes or times
  uint8_t code;         // interval type code, or 'A' for a custom interval
  uint8_t pad0[2];
  int32_t mult;         // multiplier, 1 when the text gives none
  int32_t shift;        // text shift minus one; 0 when the text gives none
  uint8_t workdays;     // WEEKDAY only: days of the week that are not weekend days
  uint8_t weekend[7];   // WEEKDAY only: weekend[d-1] is 1 when day d (1 Sunday) is a weekend day
  char text[21];        // the text as the caller passed it, not terminated
  uint8_t pad1;
  int16_t textlen;      // bytes in text, 1 to 21
  uint8_t reserved[12];
};
static_assert(sizeof(IntervalSpec) == 56, "IntervalSpec is seven 8-byte words");

inline constexpr int kIntervalTextMax = 21;
inline constexpr uint8_t kIntervalCustom = 'A';
