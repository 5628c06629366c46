// Messages and settings of the random-number engine.
//
// rng_message issues a numbered message through the kernel's default sink,
// filtered by OSENV.QOR_RNG_MESSAGES (lowest severity shown, default 4),
// OSENV.QOR_RNG_SEVERITY (severity given to infos) and two rate limits. The
// limits start from OSENV.QOR_RNG_NOTE_LIMIT and OSENV.QOR_RNG_ERROR_LIMIT
// (default 100; 101 messages of a class are shown by default) and are
// counted down in the engine's own keys of the host's name-value store
// (kRngCountPrefix + the setting's name): the user's settings are only read,
// never rewritten. An unknown keyword is reported once per value (the value
// is remembered under kRngRejectPrefix + the setting's name).
//
// The readers qznr* read settings as text through the host's name-value
// service; a name length below 1 means NUL-terminated, a null name gives
// the default. When OSENV.QOR_QZNR_DEBUG is present they write trace lines
// at level 1 on the default sink.
#pragma once
#include <cstdint>

inline constexpr const char* kRngCountPrefix = "RNGCOUNT.";
inline constexpr const char* kRngRejectPrefix = "RNGREJECT.";
inline constexpr int64_t kRngInvalidInteger = -9007199254740992LL;  // -2^53

// severity 1 info, 2 note, 3 warning, 4 error. Returns 0, or the sink's
// failing status (then also reported).
uint32_t rng_message(int severity, uint32_t code, ...);

struct RngKeyword {
  const char* word;   // upper case; null ends a list
  int value;
};
extern const RngKeyword kRngSeverityKeywords[];
extern const RngKeyword kRngMessageKeywords[];

// Text setting widened to UTF-16: at most capacity - 1 units, terminated;
// returns the units read, 0 when not set.
int64_t qznrtget(const char* name, int64_t nameLen, uint16_t* buf, int64_t capacity);
int64_t qznrlget(const char* name, int64_t nameLen, int64_t def);
double qznrdget(const char* name, int64_t nameLen, double def);
int64_t qznrlimit(const char* name, int64_t nameLen, int64_t def);
int qznrlook(const char* name, int64_t nameLen, int def, const RngKeyword* pairs);

// Decimal whole number: blanks, optional sign, digits, optionally '.' and
// zeros, blanks. Returns kRngInvalidInteger for anything else; 2^53 for a
// positive number above it.
int64_t rng_parse_integer(const char* text);
