/*
 * Puts failing host statuses and internal errors where the user can see them. hostrc_check reports
 * a status and then either hands back its facility bits or aborts the step. bug_report formats its
 * text into a stack buffer, formats it again in a scratch sub-pool if it did not fit, then strips
 * the level prefix and puts what is left. Trouble on the way is put as a code to the same sink,
 * and the report goes on with the text it has.
 */
#include "tarvelix/frame/hostrc.h"

#include <cstring>

#include "host/kernel.h"
#include "host/pool.h"
#include "tarvelix/frame/msgsink.h"

const char16_t kBugBanner[] =
    u"A bug in QOR was encountered. Please include the following information if you contact Technical Support.";

uint32_t hostrc_check(uint32_t status) {
  qzMsgPutRc(status);
  // Bits above the facility field are ignored. Status 0x1F835 has facility 0x1F800 and number
  // 0x35, which is 53, so 0x1F800 is returned; 0x1F836 would abort.
  if ((status & 0x3FF800u) == kTolerableFacility && (status & 0x7FFu) == kTolerableNumber)
    return status & 0x3FF800u;
  qzProcAbort(kAbortHostFailure, 0);
}

namespace {

constexpr int64_t kShortUnits = 100;
constexpr uint32_t kNoScratchPool = 0x82FFC80Cu;
constexpr uint32_t kNoScratchBlock = 0x803FC002u;

int64_t u16len(const char16_t* s) {
  int64_t n = 0;
  while (s[n]) ++n;
  return n;
}

int32_t putCode(MsgSink* sink, int32_t level, uint32_t code) { return zsinkputcode(sink, level, code); }

// Puts a ready text without reading it as a format again.
int32_t putText(MsgSink* sink, int32_t level, const char16_t* text, int64_t n) {
  static const char16_t kFmt[] = u"%.*S";
  return zsinkputf(sink, level, kFmt, 4, (int)n, text);
}

}  // namespace

int32_t bug_report(MsgSink* sink, const char16_t* format, ...) {
  if (!sink) {
    const HostKernel* k = qzKernel();
    sink = k ? k->defaultSink : nullptr;
  }
  if (!sink) return 0;

  int32_t rc = putText(sink, kSinkError, kBugBanner, u16len(kBugBanner));
  if (rc) putCode(sink, kSinkError, (uint32_t)rc);
  if (!format || !format[0]) return 0;

  char16_t shortBuf[kShortUnits] = {};
  char16_t* text = shortBuf;
  int64_t needed = 0;
  va_list ap;
  va_start(ap, format);
  va_list again;
  // The first format call uses up ap, so the second pass over a long text needs its own copy of
  // the arguments.
  va_copy(again, ap);
  int32_t frc = sink->ops->format(sink, format, 0, shortBuf, kShortUnits, &needed, ap);
  va_end(ap);
  int64_t len = 0;
  HostPool* scratch = nullptr;
  if (frc) {
    putCode(sink, kSinkWarning, (uint32_t)frc);
  } else if (needed > kShortUnits) {
    const HostKernel* k = qzKernel();
    static const unsigned char kDescriptor[16] = {};
    scratch = (k && k->subPoolCreate) ? k->subPoolCreate("bug_report", kDescriptor) : nullptr;
    if (!scratch) {
      putCode(sink, kSinkError, kNoScratchPool);
      putCode(sink, kSinkWarning, kNoScratchBlock);
    } else {
      auto* big = static_cast<char16_t*>(qzPoolAlloc(scratch, (size_t)(2 * needed), kPoolScratch));
      if (!big) {
        putCode(sink, kSinkWarning, kNoScratchBlock);
      } else {
        int64_t needed2 = 0;
        frc = sink->ops->format(sink, format, 0, big, needed, &needed2, again);
        if (frc) putCode(sink, kSinkWarning, (uint32_t)frc);
        else text = big;
      }
    }
  }
  va_end(again);
  // Whatever came out is terminated within its buffer.
  const int64_t cap = text == shortBuf ? kShortUnits : needed;
  while (len < cap && text[len]) ++len;

  int32_t level = kSinkPlain;
  // With "%2zDisk full" the level becomes warning, and the text put is "Disk full", 9 units long.
  if (len >= 3 && text[0] == u'%' && text[2] == u'z' && text[1] >= u'1' && text[1] <= u'3') {
    level = text[1] == u'1' ? kSinkError : text[1] == u'2' ? kSinkWarning : kSinkNote;
    text += 3;
    len -= 3;
  }
  rc = putText(sink, level, text, len);
  if (rc) putCode(sink, kSinkError, (uint32_t)rc);
  // The pool must outlive the put above, since text may point into it.
  if (scratch) qzPoolDestroy(scratch);
  return rc;
}
