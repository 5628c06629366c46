// Host message capture: runs a host operation object with its UTF-16
// messages captured by a sink in the caller's frame and re-emitted as lines
// of the procedure's printed output (or another destination).
//
// Flags: 1 prefix the text and recognise the page-eject marker (eight
// bytes of value 5); 4 write through the alternative destination writer;
// 8 turn leveled messages (level 2 and up) into severity prefixes from the
// text before the first colon. Texts are emitted in slices of at most 8180
// units, narrowed to their low bytes or transcoded to the session encoding.
//
// modlogcap_run returns 0 (also when the operation has nothing to run), or
// kLogcapNoSink when the sink cannot be installed; the operation is then
// not run. The sink is removed and the transcoder released before return.
#pragma once
#include <cstdint>

#include "host/msg.h"

inline constexpr uint32_t kLogcapPrefix = 1;
inline constexpr uint32_t kLogcapAlt = 4;
inline constexpr uint32_t kLogcapLevels = 8;
inline constexpr uint32_t kLogcapNoSink = 0x80000805u;
inline constexpr int64_t kLogcapSlice = 8180;
inline constexpr size_t kLogcapBytes = 16380;

int32_t modlogcap_run(void* destination, HostOperation* op, uint32_t flags, void* arg);
int32_t modlogcap_line(HostEventSink* sink, const char16_t* text, int64_t n, int32_t level);
int32_t modlogcap_flush(HostEventSink* sink, const char* bytes, int64_t count);
