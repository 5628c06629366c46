// Generated-code submission: code that the host runs as its own steps,
// written in pieces and run once, with settings the code reads by name.
//
// Lines of submitted code hold at most kSubmitLineMax characters. Longer
// lines are broken at a blank outside quoted literals, on a copy (the
// caller's text is never edited); a line that has no such blank within
// its first kSubmitLineMax characters is refused, and nothing is written.
//
// Values taken from stored models never go into code unchecked: names are
// tested with isHostName/isHostNamePath and quoted with nrstrquote
// (tarvelix/frame/strquote.h), or passed as settings.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

struct HostSubmitJob;

inline constexpr int32_t kSubmitLineMax = 256;

struct SubmitContext {
  uint8_t state;    // 0 after open, 1 after a write-only call, 2 after a run
  int32_t existed;  // the file reference was present at open: never deleted
  HostSubmitJob* job;
  void* tag;        // the caller's
};

// Kinds of a setting: 0 a number passed with flag 4, 1 a number passed with
// flag 0, 2 a text.
struct SubmitSetting {
  const char* name;
  int32_t number;
  const char* text;
  uint8_t kind;
};

// Breaks text into lines of at most kSubmitLineMax characters at blanks
// outside quoted literals. Returns false when a line cannot be broken;
// *badLength then holds the length of that line (up to its newline).
bool modsubmit_wrap(std::string_view text, std::string* out, int64_t* badLength);

SubmitContext* modsubmit_open(void* tag);
// Writes text (length -1: NUL-terminated; 0: nothing, returns 0) and, with
// runFlag set, passes the settings (and LINESIZE and PAGESIZE when any
// settings are given) and runs everything written. trace 0 echoes
// nothing, -1 echoes to the log, other values to the printed output.
// Returns 0, 1 when the text cannot be wrapped (message 2708), or the
// failing status (or the negative completion status of the run).
int32_t modsubmit_run(const char* text, int64_t length, SubmitContext* ctx, int32_t runFlag, int32_t nSettings,
                      const SubmitSetting* settings, int32_t trace);
void modsubmit_close(SubmitContext* ctx);
