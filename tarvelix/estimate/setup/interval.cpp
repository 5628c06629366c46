// The INTERVAL= specification of a fit: the task builder keeps the text as
// written; here it becomes a parsed interval, or the fit stops with the
// reason it cannot be one.
#include <cstring>

#include "host/msg.h"
#include "tarvelix/estimate/setup/setup.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/intervals/intervals.h"

namespace {

const char* reason(int32_t rc) {
  switch (rc) {
    case 1: return "the multiplier must be a whole number from 1 to 2147483647";
    case 2: return "the shift must be a whole number from 1 up to the multiplier times the periods of the interval";
    case 101: return "an interval has 1 to 21 characters";
    case 102: return "a character does not belong where it stands";
    case 103: return "no interval and no INTERVALDS custom interval has that name";
    default: return "the data set of the custom interval could not be read";
  }
}

}  // namespace

bool zeltset_interval(RunContext* run) {
  StmtOptions* o = run->opts;
  if (!o || o->interval.textlen <= 0) return true;
  const int32_t len = o->interval.textlen;
  const int32_t shown = len < kIntervalTextMax ? len : kIntervalTextMax;
  // Longer texts are kept cut short; their length says what was written.
  IntervalSpec spec{};
  const int32_t rc = len > kIntervalTextMax ? 101 : intparse(o->interval.text, len, &spec);
  if (rc == 0) {
    o->interval = spec;
    return true;
  }
  qzLogPrintf(MsgSeverity::Error, "The INTERVAL= value %.*s%s is not a valid interval: %s.", (int)shown,
              o->interval.text, len > shown ? "..." : "", reason(rc));
  run->ps->stop = 1;
  return false;
}
