/*
 * Runs a host operation while a sink on the stack catches its messages and writes them on as
 * printed lines. modlogcap_run prepares the operation, installs the sink, runs the operation and
 * takes the sink out again. In between, the host reaches modlogcap_line and modlogcap_flush
 * through the sink's function pointers, and both cut their input into pieces and write them
 * through emit. The sink carries the flags, destination and transcoder they share.
 */
#include "tarvelix/frame/logcap.h"

#include <cstring>
#include <algorithm>

#include "host/kernel.h"
#include "host/print.h"
#include "tarvelix/frame/retzero.h"

namespace {

// Writes one terminated text with an optional severity prefix; the prefix
// is a directive of the host's writer, so the format is built here.
void emit(const HostEventSink* sink, const char* prefix, const char* text) {
  // The longest format, such as "%3z%s" with its terminator, takes 6 of the 8 bytes.
  char fmt[8] = "%s";
  if (prefix) {
    std::memcpy(fmt, prefix, 3);
    std::memcpy(fmt + 3, "%s", 3);
  }
  if (sink->flags & kLogcapAlt) qzDestPrintfAlt(sink->destination, fmt, text);
  else qzDestPrintf(sink->destination, fmt, text);
}

}  // namespace

int32_t modlogcap_line(HostEventSink* sink, const char16_t* text, int64_t n, int32_t level) {
  if (n < 1) return 0;
  const char* prefix = nullptr;
  if ((sink->flags & kLogcapLevels) && level != 0 && level != 1) {
    int64_t colon = -1;
    for (int64_t i = 0; i < n; ++i)
      if (text[i] == u':') {
        colon = i;
        break;
      }
    if (colon >= 0) {
      int64_t start = colon + 1;
      if (start < n && text[start] == u' ') ++start;
      // At level 3, "WARNING: Low memory" has its colon at 7, so start is 9 and "Low memory" goes
      // out behind "%2z". A text without a colon keeps its wording and gets no prefix.
      prefix = level == 2 ? "%3z" : level == 3 ? "%2z" : "%1z";
      text += start;
      n -= start;
      if (n < 1) return 0;
    }
  }

  const HostKernel* k = qzKernel();
  char bytes[3 + kLogcapBytes + 1];
  for (int64_t at = 0; at < n; at += kLogcapSlice) {
    const int64_t m = std::min<int64_t>(kLogcapSlice, n - at);
    // Room for a prefix in front, so that flag 1 can test the whole text.
    char* out = bytes + 3;
    size_t len = 0;
    if (sink->transcoder && k && k->transcode) {
      len = k->transcode(sink->transcoder, text + at, (size_t)m, out, kLogcapBytes);
    } else {
      // Without a transcoder each unit keeps just its low byte: U+00E9 becomes E9, and U+20AC
      // becomes AC.
      for (int64_t i = 0; i < m; ++i) out[i] = (char)(text[at + i] & 0xFF);
      len = (size_t)m;
    }
    out[len] = 0;
    if (!(sink->flags & kLogcapPrefix)) {
      emit(sink, prefix, out);
      continue;
    }
    char* whole = out;
    if (prefix) {
      // The prefix is joined on for the comparison alone, as emit takes it separately. A prefixed
      // text starts with a percent sign and so cannot match the eject marker.
      whole = bytes;
      std::memcpy(whole, prefix, 3);
      len += 3;
    }
    static const char kEject[8] = {5, 5, 5, 5, 5, 5, 5, 5};
    if (len >= 8 && std::memcmp(whole, kEject, 8) == 0) qzPrintPageNew();
    else emit(sink, prefix, out);
  }
  return 0;
}

int32_t modlogcap_flush(HostEventSink* sink, const char* bytes, int64_t count) {
  // One byte is kept for the terminator: 2500 bytes go out as 999, 999 and 502.
  char piece[1000];
  for (int64_t at = 0; at < count; at += 999) {
    const size_t m = (size_t)std::min<int64_t>(999, count - at);
    std::memcpy(piece, bytes + at, m);
    piece[m] = 0;
    emit(sink, nullptr, piece);
  }
  return 0;
}

int32_t modlogcap_run(void* destination, HostOperation* op, uint32_t flags, void* arg) {
  if (!op->prepare(op, op, flags, arg)) return 0;

  const HostKernel* k = qzKernel();
  static const char16_t kEncodingOption[] = u"QZNLS.PLX_SESSION_CEI";
  static_assert(sizeof kEncodingOption / sizeof(char16_t) - 1 == 21);
  uint32_t encoding = 0;
  if (!k || !k->optionQuery || k->optionQuery(kEncodingOption, 21, &encoding) != 0)
    encoding = (k && k->encodingDefault) ? k->encodingDefault() : 0;

  HostEventSink sink{};
  std::memcpy(sink.tag, "nevo", 4);
  sink.noop1 = retzero;
  sink.noop2 = retzero;
  sink.flush = modlogcap_flush;
  sink.line = modlogcap_line;
  sink.destination = destination;
  sink.flags = flags;
  sink.encoding = encoding;
  sink.transcoder = (k && k->transcoderCreate) ? k->transcoderCreate(encoding) : nullptr;

  if (op->setSink(op, 0x20000, 0, &sink, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
    if (sink.transcoder && k->transcoderFree) k->transcoderFree(sink.transcoder);
    return (int32_t)kLogcapNoSink;
  }
  op->run(op);
  // The sink lives in this frame and its line function uses the transcoder, so it is removed
  // before the transcoder is freed and before the return.
  op->setSink(op, 0x20000, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (sink.transcoder && k->transcoderFree) k->transcoderFree(sink.transcoder);
  return 0;
}
