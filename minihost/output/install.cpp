// Wires the output, format and message-text services of the stand-in host
// into its context: the output-delivery service, number formats, catalogue
// texts and printed messages, the kernel's default message sink (UTF-16
// texts to the log), the session encoding with its UTF-8 transcoder, and
// formatted writes to the listing or the log.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/rngtext.h"
#include "minihost/core/host.h"
#include "minihost/output/service.h"

namespace minihost {

namespace {

// ---------------------------------------------------------------- messages

int textGet(int domain, int number, const char** text, int32_t* len) {
  // Holds the texts handed out, since callers get a pointer and not a copy. Map nodes do not move
  // when others are added, so a pointer lasts until the same message is asked for again and its
  // string is assigned anew.
  static std::map<std::pair<int, int>, std::string> cache;
  char sev = 0;
  const std::string t = catalogueText(domain, number, &sev);
  // An empty text alone is not a failure: a message that has a severity but no text is found and
  // returns 0. Without either, the caller gets an empty text, length 0 and status 1.
  if (t.empty() && !sev) {
    if (text) *text = "";
    if (len) *len = 0;
    return 1;
  }
  const std::string& kept = cache[{domain, number}] = t;
  if (text) *text = kept.data();
  if (len) *len = (int32_t)kept.size();
  return 0;
}

// Writes the formatted message to the listing through kPrint. The line is left open when `lineEnd`
// is 0, so that the caller can go on with it.
void msgPrint(int domain, int number, const MsgArg* args, int nargs, int lineEnd) {
  char sev = 0;
  const std::string t = formatMessage(domain, number, args, nargs, &sev);
  kPrint.text(0, t.data(), t.size());
  if (lineEnd) kPrint.lineEnd();
}

// The alternative route ends in the same place as the ordinary one, kMsg.put.
void putAlt(int domain, int number, MsgSeverity sev, const MsgArg* args, int nargs) {
  kMsg.put(domain, number, sev, args, nargs);
}

void logFlush() { std::fflush(config().log); }

// Statuses of this host's output and message services get their own text;
// every other status goes to the general report.
void (*g_basePutRc)(uint32_t) = nullptr;

void putRc(uint32_t status) {
  struct Known {
    uint32_t status;
    const char* text;
  };
  static const Known kKnown[] = {
      {0x80008001u, "The output object has no handler for the message"},
      {0x80008002u, "The output service received a message with missing or invalid attributes"},
      {0x80008026u, "The output object does not answer the attribute query"},
      {0x80000805u, "The message capture could not be installed on the operation"},
      {0x82FFC80Cu, "A scratch pool for a message could not be created"},
      {0x803FC002u, "Storage for a long message could not be allocated"},
  };
  // The first match is logged as an error and ends the call, so a status in the table does not
  // reach the general report as well.
  for (const Known& k : kKnown)
    if (k.status == status) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "%s (status 0x%08X).", k.text, status);
      logLine(MsgSeverity::Error, buf);
      return;
    }
  // The handler that was in the context before installOutputServices replaced it.
  if (g_basePutRc) g_basePutRc(status);
}

// ---------------------------------------------------------------- severities

// A leading "%1z", "%2z" or "%3z" (or its "%-1z" form) is a severity
// directive of the writers.
MsgSeverity directive(std::string& text, bool* had) {
  *had = false;
  // `at` is the index of the digit: 1 in "%2z", 2 in "%-2z". The size tests come before the
  // character tests, so short texts are not read past their end.
  const size_t at = text.size() >= 4 && text[1] == '-' ? 2 : 1;
  if (text.size() >= at + 2 && text[0] == '%' && text[at + 1] == 'z' && text[at] >= '1' && text[at] <= '3') {
    const char d = text[at];
    // The directive is cut from the caller's string. "%2zLow memory" becomes "Low memory" with
    // severity Warning; a text without a directive stays whole and gives Note with `had` false,
    // which lets callers tell it from an explicit "%3z".
    text.erase(0, at + 2);
    *had = true;
    return d == '1' ? MsgSeverity::Error : d == '2' ? MsgSeverity::Warning : MsgSeverity::Note;
  }
  return MsgSeverity::Note;
}

const char* prefix(MsgSeverity s) {
  return s == MsgSeverity::Error ? "ERROR: " : s == MsgSeverity::Warning ? "WARNING: " : "NOTE: ";
}

std::string vformat(const char* fmt, va_list ap) {
  va_list aq;
  // vsnprintf uses up the list it is given, so the measuring pass runs on a copy and leaves `ap`
  // for the pass that writes.
  va_copy(aq, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, aq);
  va_end(aq);
  if (n <= 0) return std::string();
  // One byte more than the text, because vsnprintf also writes a terminating zero; the resize then
  // takes it off. An empty result or a format error has already returned an empty string.
  std::string s((size_t)n + 1, 0);
  std::vsnprintf(s.data(), s.size(), fmt, ap);
  s.resize((size_t)n);
  return s;
}

void destPrintv(void*, int alt, const char* fmt, va_list ap) {
  std::string f = fmt ? fmt : "";
  bool had = false;
  // Taken off before formatting, because "%1z" is no printf conversion, and so that an argument's
  // value is not read as a directive.
  const MsgSeverity sev = directive(f, &had);
  const std::string text = vformat(f.c_str(), ap);
  std::vector<std::string> lines;
  // Splits at line feeds. A final line feed adds no empty line, so "a\nb\n" gives "a" and "b", but
  // an empty text still gives one empty line.
  for (size_t at = 0;;) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      if (at < text.size() || lines.empty()) lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  for (const std::string& line : lines) {
    if (alt) {
      logLine(sev, line);
    } else {
      // logLine is given the severity itself, while the listing needs it as words. The prefix
      // appears only if the format had a directive, and then on every line of the text.
      const std::string shown = had ? prefix(sev) + line : line;
      kPrint.text(0, shown.data(), shown.size());
      kPrint.lineEnd();
    }
  }
}

// ---------------------------------------------------------------- UTF-16

std::string toUtf8(const char16_t* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = s[i];
    // Joins a surrogate pair into one code point and steps over its second half: D83D DE00 becomes
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80. The test of i + 1 keeps a
    // high half at the end from reading beyond the text.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) {
      out += (char)c;
    } else if (c < 0x800) {
      out += (char)(0xC0 | (c >> 6));
      out += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += (char)(0xE0 | (c >> 12));
      out += (char)(0x80 | ((c >> 6) & 0x3F));
      out += (char)(0x80 | (c & 0x3F));
    } else {
      out += (char)(0xF0 | (c >> 18));
      out += (char)(0x80 | ((c >> 12) & 0x3F));
      out += (char)(0x80 | ((c >> 6) & 0x3F));
      out += (char)(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string fromNarrow(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Counts the units before the terminating zero; a null pointer counts as length 0.
size_t u16len(const char16_t* s) {
  size_t n = 0;
  while (s && s[n]) ++n;
  return n;
}

}  // namespace

// printf over UTF-16: %s takes a narrow text, %S a UTF-16 text; severity
// directives (%1z ...) are kept in the text.
std::u16string u16vformat(const char16_t* f, va_list ap) {
  std::u16string out;
  while (f && *f) {
    if (*f != u'%') {
      out += *f++;
      continue;
    }
    ++f;
    // Must come before the parsing of widths, which would take the digit as a width and the "z" as
    // a length modifier. sinkPutf reads the directive from the finished text.
    if (f[0] >= u'0' && f[0] <= u'9' && f[1] == u'z') {
      out += u'%';
      out += f[0];
      out += u'z';
      f += 2;
      continue;
    }
    std::string spec = "%";
    while (*f && std::strchr("-+ #0", (char)*f)) spec += (char)*f++;
    // -1 means not given. That differs from 0 for the precision: "%.s" has precision 0 and prints
    // nothing, "%s" prints the whole text.
    int width = -1, prec = -1;
    bool left = spec.find('-') != std::string::npos;
    if (*f == u'*') {
      width = va_arg(ap, int);
      // As in printf, a negative width from an argument means left alignment in the width without
      // its sign: -8 pads on the right to 8.
      if (width < 0) {
        left = true;
        width = -width;
      }
      ++f;
    } else {
      while (*f >= u'0' && *f <= u'9') width = (width < 0 ? 0 : width * 10) + (*f++ - u'0');
    }
    if (*f == u'.') {
      ++f;
      prec = 0;
      if (*f == u'*') {
        // A negative precision from an argument counts as none, since every later use tests for
        // prec >= 0.
        prec = va_arg(ap, int);
        ++f;
      } else {
        while (*f >= u'0' && *f <= u'9') prec = prec * 10 + (*f++ - u'0');
      }
    }
    std::string len;
    while (*f && std::strchr("hlLqjzt", (char)*f)) len += (char)*f++;
    const char conv = (char)*f;
    // The format ended inside a conversion; what was read of it is dropped and the text so far is
    // returned.
    if (!conv) break;
    ++f;
    std::u16string piece;
    char buf[512];
    // Rebuilds the conversion for snprintf with the numbers in place of any "*", because those
    // arguments have already been taken from the list.
    std::string full = spec;
    if (width >= 0) full += std::to_string(width);
    if (prec >= 0) full += "." + std::to_string(prec);
    switch (conv) {
      case '%': piece = u"%"; break;
      case 'd':
      case 'i': {
        // The type given to va_arg must be the one passed, or the arguments after it are misread.
        // "h" and "hh" take int, as such values are promoted in a variadic call. All are then
        // widened, so one "lld" format serves them.
        long long v = len == "ll" || len == "q" || len == "j" ? va_arg(ap, long long)
                      : len == "l" || len == "z" || len == "t" ? (long long)va_arg(ap, long)
                                                                : (long long)va_arg(ap, int);
        std::snprintf(buf, sizeof buf, (full + "lld").c_str(), v);
        piece = fromNarrow(buf);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        unsigned long long v = len == "ll" || len == "q" || len == "j" ? va_arg(ap, unsigned long long)
                               : len == "l" || len == "z" || len == "t" ? (unsigned long long)va_arg(ap, unsigned long)
                                                                         : (unsigned long long)va_arg(ap, unsigned);
        std::snprintf(buf, sizeof buf, (full + "ll" + conv).c_str(), v);
        piece = fromNarrow(buf);
        break;
      }
      case 'c': piece = std::u16string(1, (char16_t)va_arg(ap, int)); break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        const double v = len == "L" ? (double)va_arg(ap, long double) : va_arg(ap, double);
        std::snprintf(buf, sizeof buf, (full + conv).c_str(), v);
        piece = fromNarrow(buf);
        break;
      }
      case 'p': std::snprintf(buf, sizeof buf, "%p", va_arg(ap, void*)); piece = fromNarrow(buf); break;
      case 's': {
        const char* s = va_arg(ap, const char*);
        std::string t = s ? s : "(null)";
        if (prec >= 0 && (size_t)prec < t.size()) t.resize((size_t)prec);
        piece = fromNarrow(t);
        break;
      }
      case 'S': {
        const char16_t* s = va_arg(ap, const char16_t*);
        std::u16string t = s ? std::u16string(s, prec >= 0 ? (size_t)prec : u16len(s)) : u"(null)";
        piece = t;
        break;
      }
      // An unknown conversion is copied as "%" and its letter and takes no argument.
      default: piece = u"%" + std::u16string(1, (char16_t)conv);
    }
    // Only the characters and texts are padded here. Numbers got their width from snprintf, which
    // also knows the "0" and "+" flags. With width 5, "abc" becomes two blanks and "abc", or the
    // reverse order if left-aligned.
    if (conv == 'c' || conv == 's' || conv == 'S') {
      if (width > 0 && (int)piece.size() < width) {
        const std::u16string padding((size_t)(width - (int)piece.size()), u' ');
        piece = left ? piece + padding : padding + piece;
      }
    }
    out += piece;
  }
  return out;
}

namespace {

int32_t sinkFormat(MsgSink*, const char16_t* fmt, uint32_t, char16_t* buf, int64_t size, int64_t* needed,
                   va_list ap) {
  const std::u16string t = u16vformat(fmt, ap);
  // The count includes the terminating zero and is set even without a buffer, so a caller can ask
  // for the size first. With a text of 10 units and a size of 4, the buffer gets 3 units and a
  // zero, and `needed` is 11.
  if (needed) *needed = (int64_t)t.size() + 1;
  if (buf && size > 0) {
    const size_t n = std::min(t.size(), (size_t)size - 1);
    std::memcpy(buf, t.data(), n * sizeof(char16_t));
    buf[n] = 0;
  }
  return 0;
}

MsgSeverity levelSeverity(int32_t level) {
  return level >= 4 ? MsgSeverity::Error : level == 3 ? MsgSeverity::Warning : MsgSeverity::Note;
}

int32_t sinkPutf(MsgSink*, int32_t level, const char16_t* fmt, int64_t length, va_list ap) {
  // A negative length marks a zero-terminated format; otherwise exactly `length` units are taken,
  // which need no terminator.
  const std::u16string f = length < 0 ? std::u16string(fmt) : std::u16string(fmt, (size_t)length);
  const std::u16string t = u16vformat(f.c_str(), ap);
  std::string text = toUtf8(t.data(), t.size());
  bool had = false;
  // u16vformat leaves directives in the text, so they are read after formatting here. One that is
  // present outranks the level passed by the caller.
  const MsgSeverity s = directive(text, &had);
  logLine(had ? s : levelSeverity(level), text);
  return 0;
}

int32_t sinkPutCode(MsgSink*, int32_t level, uint32_t code, va_list ap) {
  // A code with a text of its own is formatted with the arguments. Any other is reported by its
  // number, facility and number part, and the arguments stay unread.
  if (const char16_t* text = rngCodeText(code)) {
    const std::u16string t = u16vformat(text, ap);
    logLine(levelSeverity(level), toUtf8(t.data(), t.size()));
    return 0;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "Status 0x%08X (facility %u, number %u).", code, statusFacility(code),
                statusNumber(code));
  logLine(levelSeverity(level), buf);
  return 0;
}

// Filled by position, so the order must follow the members of MsgSinkOps; the slot between
// sinkPutf and sinkPutCode stays null.
const MsgSinkOps kSinkOps = {{}, sinkFormat, sinkPutf, nullptr, sinkPutCode};
MsgSink g_sink{&kSinkOps};

// ---------------------------------------------------------------- encodings

constexpr uint32_t kEncodingUtf8 = 20;
constexpr uint32_t kEncodingLatin1 = 1;
// Only its address matters: it is the non-null handle that transcoderCreate hands out. Its value
// is not read.
int g_utf8Transcoder;

// Answers a single option, the session encoding. For any other name it returns 1 and leaves
// `value` as it was.
int optionQuery(const char16_t* name, int32_t len, uint32_t* value) {
  const std::u16string n(name, (size_t)std::max(len, 0));
  if (n == u"QZNLS.PLX_SESSION_CEI") {
    *value = kEncodingUtf8;
    return 0;
  }
  return 1;
}
uint32_t encodingDefault() { return kEncodingUtf8; }
// Latin-1 gets null; every other encoding gets the one shared handle, whatever its number.
void* transcoderCreate(uint32_t enc) { return enc == kEncodingLatin1 ? nullptr : &g_utf8Transcoder; }
// Returns the bytes written and adds no terminating zero. If the cut at `cap` falls on a
// continuation byte, it moves back to the start of that character: a two-byte character with room
// for one byte gives 0.
size_t transcode(void*, const char16_t* src, size_t n, char* dst, size_t cap) {
  const std::string t = toUtf8(src, n);
  // Never cut a character in two.
  size_t m = std::min(cap, t.size());
  while (m < t.size() && m > 0 && ((unsigned char)t[m] & 0xC0) == 0x80) --m;
  std::memcpy(dst, t.data(), m);
  return m;
}
// The handle is the address of a static variable, so nothing is to be released.
void transcoderFree(void*) {}

}  // namespace

void installOutputServices(HostContext& c, HostKernel& k) {
  // A copy of the host's table, so that entries not replaced below keep working. It is static
  // because the context keeps a pointer to it after this function returns. The context must
  // already hold its message and print tables.
  static HostMsg msg = *c.msg;
  // Has to come before the next line; otherwise putRc would store itself as the fallback and call
  // itself without end.
  g_basePutRc = msg.putRc;
  msg.putRc = putRc;
  msg.textGet = textGet;
  msg.print = msgPrint;
  msg.putAlt = putAlt;
  msg.logFlush = logFlush;
  c.msg = &msg;
  static HostPrint print = *c.print;
  print.destPrintv = destPrintv;
  c.print = &print;
  c.output = &kOutput;
  c.format = &kFormat;
  k.defaultSink = &g_sink;
  k.optionQuery = optionQuery;
  k.encodingDefault = encodingDefault;
  k.transcoderCreate = transcoderCreate;
  k.transcode = transcode;
  k.transcoderFree = transcoderFree;
}

}  // namespace minihost
