// The custom-interval extension "qzecintc" (qzExtensionLoad): an in-memory
// registry of the session's custom intervals. A set holds the registered
// names (each with the library and member of its data set) and the period
// tables built from those data sets; the set owns the tables, and
// releasing the set ends them.
//
// Names, libraries and members are session text; names compare without
// regard to case. find takes a specification's text with its multiplier
// and shift (the name alone, the name followed by the multiplier, or by
// multiplier, '.' and shift + 1) and answers the registered name as the
// key, with keyLength 0 when no registered name fits. tableBuild reads a
// data set's rows through the module's row routine into arrays of the
// stated row count and keeps the table under the key; tableGet gives it
// back (null until built). Operations answer 0 or a negative status.
#pragma once
#include <cstdint>

struct HostCursor;

// The loaded periods of one custom interval, the set's. `release` is the
// handle's own operation: it gives back one reference (the table itself
// lives as long as its set).
struct CustomIntervalTable {
  void (*release)(CustomIntervalTable*);
  int32_t n;
  double* begin;
  double* end;     // null without END
  double* season;  // null without SEASON
  int32_t refs;
};

struct CintSet;

struct CintDefinition {
  int32_t keyLength;  // 0: not a registered name
  char key[32];
  int32_t libraryLength;
  char library[8];
  int32_t memberLength;
  char member[32];
};

inline constexpr uint32_t kCintHasEnd = 1;
inline constexpr uint32_t kCintHasSeason = 2;

// What the module tells the extension of the data set it opened.
struct CintTableDesc {
  uint32_t flags;  // kCintHasEnd, kCintHasSeason
  int64_t rows;
  int32_t keyLength;
  const char* key;
  int32_t libraryLength;
  const char* library;
  int32_t memberLength;
  const char* member;
  int32_t formatLength;  // BEGIN's format name, 0 without one
  const char* format;
  int32_t width;  // -1 without a width
  int32_t width2;
};

struct CintRowsRequest {
  uint32_t flags;    // kCintHasEnd, kCintHasSeason
  int64_t capacity;  // rows the arrays hold
};
struct CintRowsOut {
  int64_t stored;
  double* begin;
  double* end;
  double* season;
};
// The module's row routine: fills `out` from the open cursor; 0 or a
// negative status.
using CintRowRoutine = int32_t (*)(HostCursor* cursor, const CintRowsRequest* request, CintRowsOut* out);

struct CintExtension {
  int32_t (*setCreate)(CintSet** out);
  void (*setRelease)(CintSet* set);
  int32_t (*registerName)(CintSet* set, const char* name, int32_t nameLen, const char* library, int32_t libraryLen,
                          const char* member, int32_t memberLen);
  // 1 when the name is registered, 0 when not.
  int32_t (*exists)(CintSet* set, const char* name, int32_t len);
  int32_t (*find)(CintSet* set, const char* text, int32_t len, int32_t mult, int32_t shift, CintDefinition* out);
  int32_t (*tableBuild)(CintSet* set, const CintTableDesc* desc, CintRowRoutine rows, HostCursor* cursor);
  int32_t (*tableGet)(CintSet* set, const char* key, int32_t keyLength, CustomIntervalTable** out);
};
