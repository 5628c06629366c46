// The procedure's reaction to failures it does not handle itself.
//
// hostrc_check: called after a host service returned a failing status. The
// host reports the status; the one tolerated status (facility field
// 0x1F800, number 53) comes back as its facility bits and the caller
// carries on; any other status ends the step with abort code 120 (does not
// return).
//
// bug_report: writes an internal-error report to a message sink (null: the
// kernel's default sink): a fixed banner at error level, then the
// formatted text at the level its prefix names ("%1z" error, "%2z"
// warning, "%3z" note; no prefix: plain). Texts longer than 100 units are
// formatted again into a scratch sub-pool that is released before return.
// Its own failures are reported through the sink; it returns 0 or the
// status of the last failing put.
#pragma once
#include <cstdint>

#include "host/msg.h"

inline constexpr uint32_t kTolerableFacility = 0x1F800;
inline constexpr uint32_t kTolerableNumber = 53;
inline constexpr int kAbortHostFailure = 120;

extern const char16_t kBugBanner[];

uint32_t hostrc_check(uint32_t status);
int32_t bug_report(MsgSink* sink, const char16_t* format, ...);
