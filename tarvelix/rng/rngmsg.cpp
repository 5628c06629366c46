/*
 * Decides whether a generator message reaches the kernel's default sink, and reads the name/value
 * settings that control this. rng_message gets severity and threshold from qznrlook, then lets
 * qznrlimit count the message before it is passed on. Settings are read anew on each call and the
 * remaining counts are written back to the same store, which is how a limit holds from one call to
 * the next. Notices raised by the lookups themselves bypass these filters. Without a default sink,
 * messages are dropped.
 */
#include "tarvelix/rng/offered.h"
#include "tarvelix/rng/rngmsg.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/kernel.h"
#include "host/msg.h"
#include "tarvelix/frame/msgsink.h"
#include "tarvelix/rng/rng.h"

// The words have to be upper case, because qznrlook converts the setting before comparing. The
// null word ends the table.
const RngKeyword kRngSeverityKeywords[] = {
    {"ERROR", 4}, {"ERRORS", 4}, {"WARN", 3}, {"WARNING", 3}, {"WARNINGS", 3}, {"NOTE", 2},
    {"NOTES", 2}, {"YES", 2},    {"INFO", 1}, {"ALL", 0},     {nullptr, 0}};
// These values are thresholds: 9 lies above every severity in the table before, so NO and NONE
// silence rng_message, while 0 filters nothing.
const RngKeyword kRngMessageKeywords[] = {
    {"NO", 9},   {"NONE", 9},  {"ERROR", 4}, {"ERRORS", 4}, {"WARN", 3}, {"WARNING", 3}, {"WARNINGS", 3},
    {"NOTE", 2}, {"NOTES", 2}, {"YES", 2},   {"INFO", 1},   {"ALL", 0},  {nullptr, 0}};

namespace {

constexpr const char* kSeveritySetting = "OSENV.QOR_RNG_SEVERITY";
constexpr const char* kMessagesSetting = "OSENV.QOR_RNG_MESSAGES";
constexpr const char* kNoteLimit = "OSENV.QOR_RNG_NOTE_LIMIT";
constexpr const char* kErrorLimit = "OSENV.QOR_RNG_ERROR_LIMIT";
constexpr const char* kDebugSetting = "OSENV.QOR_QZNR_DEBUG";
// Passed as the default to parseSetting so that qznrlimit can recognise unusable text.
constexpr int64_t kLimitSentinel = -666;
constexpr double kTwo53 = 9007199254740992.0;

MsgSink* defaultSink() {
  const HostKernel* k = qzKernel();
  return k ? k->defaultSink : nullptr;
}

// A length below 1 means that the name is null-terminated.
std::string nameOf(const char* name, int64_t len) {
  return len < 1 ? std::string(name) : std::string(name, (size_t)len);
}

// Reads a setting as 8-bit text; false when it is not set.
bool readText(const std::string& name, std::string& out) {
  size_t len = 0;
  char small[256];
  if (qzNameValueGet(name.c_str(), small, sizeof small, &len) != 0) return false;
  if (len < sizeof small) {
    out.assign(small, len);
    return true;
  }
  // The text did not fit the small buffer, so it is read again with the length just reported. The
  // min below covers a value that changed between the two reads.
  std::string big(len + 1, '\0');
  if (qzNameValueGet(name.c_str(), big.data(), big.size(), &len) != 0) return false;
  big.resize(std::min(len, big.size() - 1));
  out = big;
  return true;
}

bool tracing() {
  size_t len = 0;
  // Only the presence of the setting counts; its text is not fetched.
  return qzNameValueGet(kDebugSetting, nullptr, 0, &len) == 0;
}

template <typename... A>
void trace(bool on, const char16_t* fmt, A... args) {
  MsgSink* sink = defaultSink();
  if (on && sink) zsinkputf(sink, 1, fmt, -1, args...);
}

void reportFailedStore(const std::string& name, const char* label) {
  MsgSink* sink = defaultSink();
  if (sink) zsinkputf(sink, 4, u"%s failed for %.*s in %hs", -1, "qzNameValueSet", (int)name.size(), name.c_str(), label);
}

bool store(const std::string& name, const std::string& value, const char* label) {
  if (qzNameValueSet(name.c_str(), value.data(), value.size()) == 0) return true;
  reportFailedStore(name, label);
  return false;
}

// Changes ASCII letters only and so does not depend on the locale.
std::string upperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  return s;
}

size_t trimmedLength(const std::string& s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return n;
}

// Sends a code straight to the sink, past the filters.
void putDirect(int32_t level, uint32_t code, ...) {
  MsgSink* sink = defaultSink();
  if (!sink) return;
  va_list ap;
  va_start(ap, code);
  sink->ops->putCode(sink, level, code, ap);
  va_end(ap);
}

// The counted integer of a setting's text; reports text that is no whole number.
int64_t parseSetting(const std::string& name, const std::string& text, int64_t def, bool* valid) {
  const int64_t v = rng_parse_integer(text.c_str());
  *valid = v != kRngInvalidInteger;
  if (*valid) return v;
  putDirect(4, kRngMsgNotInteger, (int)text.size(), text.c_str(), (int)name.size(), name.c_str(),
            (long long)kRngInvalidInteger, (long long)9007199254740992LL);
  return def;
}

}  // namespace

// Returns 0 when the message was sent or suppressed, otherwise the sink's error code.
uint32_t rng_message(int severity, uint32_t code, ...) {
  MsgSink* sink = defaultSink();
  if (!sink) return 0;
  int s = severity;
  // Only severities below 2 can be changed by the setting; warnings and errors keep the caller's
  // level.
  if (s < 2) s = qznrlook(kSeveritySetting, 0, s, kRngSeverityKeywords);
  // Without a setting the threshold is 4, so notes and warnings are dropped. This test comes
  // before the limits so that filtered messages do not use up the count.
  const int threshold = qznrlook(kMessagesSetting, 0, 4, kRngMessageKeywords);
  if (s < threshold) return 0;
  if (s < 3) {
    if (qznrlimit(kNoteLimit, 0, 100) < 0) return 0;
    s = 2;
  } else if (qznrlimit(kErrorLimit, 0, 100) < 0) {
    return 0;
  }
  va_list ap;
  va_start(ap, code);
  const int32_t rc = sink->ops->putCode(sink, s, code, ap);
  va_end(ap);
  // A failure to deliver is itself reported as an error, directly to the sink.
  if (rc != 0) zsinkputcode(sink, 4, (uint32_t)rc);
  return (uint32_t)rc;
}

// Returns the number of units written without the terminator. capacity includes it, so at most
// capacity - 1 units are copied; a null name, unset setting or missing buffer gives 0.
int64_t qznrtget(const char* name, int64_t nameLen, uint16_t* buf, int64_t capacity) {
  const bool tr = tracing();
  if (buf && capacity > 0) buf[0] = 0;
  if (!name) {
    trace(tr, u"%hs(%.*s)='%s'", "qznrtget", 0, "", "");
    return 0;
  }
  const std::string n = nameOf(name, nameLen);
  std::string text;
  if (!readText(n, text) || !buf || capacity < 1) return 0;
  const int64_t units = std::min<int64_t>((int64_t)text.size(), capacity - 1);
  // The cast keeps bytes from 0x80 up from being sign-extended when they are widened.
  for (int64_t i = 0; i < units; ++i) buf[i] = (unsigned char)text[(size_t)i];
  buf[units] = 0;
  trace(tr, u"%hs(%.*s)='%s'", "qznrtget", (int)n.size(), n.c_str(), text.substr(0, (size_t)units).c_str());
  return units;
}

int64_t qznrlget(const char* name, int64_t nameLen, int64_t def) {
  const bool tr = tracing();
  if (!name) {
    trace(tr, u"%hs(%.*s)=%lli", "qznrlget", 0, "", (long long)def);
    return def;
  }
  const std::string n = nameOf(name, nameLen);
  std::string text;
  if (!readText(n, text)) return def;
  bool valid = false;
  const int64_t v = parseSetting(n, text, def, &valid);
  trace(tr, u"%hs(%.*s)=%lli", "qznrlget", (int)n.size(), n.c_str(), (long long)v);
  return v;
}

double qznrdget(const char* name, int64_t nameLen, double def) {
  const bool tr = tracing();
  if (!name) {
    trace(tr, u"%hs(%.*s)=%20g", "qznrdget", 0, "", def);
    return def;
  }
  const std::string n = nameOf(name, nameLen);
  std::string text;
  if (!readText(n, text)) return def;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  while (end && *end == ' ') ++end;
  // Trailing blanks are accepted, any other rest rejects the whole text: "1.5 " gives 1.5, "1.5x"
  // gives def.
  if (end == text.c_str() || (end && *end)) v = def;  // not a number: as not set
  trace(tr, u"%hs(%.*s)=%20g", "qznrdget", (int)n.size(), n.c_str(), v);
  return v;
}

// Counts one use and returns what is left; a negative result tells the caller to suppress. A user
// limit of 3 yields 2, 1, 0 and then -1, so three messages pass.
int64_t qznrlimit(const char* name, int64_t nameLen, int64_t def) {
  const bool tr = tracing();
  if (!name) {
    trace(tr, u"%hs(%.*s)=%lli", "qznrlimit", 0, "", (long long)def);
    return def;
  }
  const std::string n = nameOf(name, nameLen);
  const std::string counter = std::string(kRngCountPrefix) + n;
  std::string text;
  int64_t v = def;
  bool valid = true;
  // Once the counter exists it takes precedence, so a later change of the user's setting has no
  // effect on it.
  if (readText(counter, text)) {
    int64_t value = rng_parse_integer(text.c_str());
    if (value == kRngInvalidInteger) value = 100;  // an unusable count restarts
    v = value - 1;
  } else if (readText(n, text)) {
    // First use: the user's limit gives the count, which is kept in the
    // engine's own key from now on.
    int64_t value = parseSetting(n, text, kLimitSentinel, &valid);
    if (value == kLimitSentinel) {
      value = 100;
      trace(tr, u"qzNameValueGet failed for %.*s in %hs. The existing value may not be a QZChar string or QORLONG.",
            (int)n.size(), n.c_str(), "qznrlimit");
    }
    v = value - 1;
  }
  // Reached just once on the way down, together with the last message allowed. It has to precede
  // the clamp and the store only in so far as v is still the new count.
  if (v == 0) putDirect(2, kRngMsgLimitReached, (int)n.size(), n.c_str());
  // Holds an exhausted count at -1 instead of letting it fall further with each call.
  if (v < -1) v = -1;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lli", (long long)v);
  if (store(counter, buf, "qznrlset")) trace(tr, u"%hs(%.*s)=%lli", "qznrlset", (int)counter.size(), counter.c_str(), (long long)v);
  trace(tr, u"%hs(%.*s)=%lli", "qznrlimit", (int)n.size(), n.c_str(), (long long)v);
  return v;
}

// Translates a keyword setting into its number, ignoring case and trailing blanks. An unset or
// blank setting gives def without a notice.
int qznrlook(const char* name, int64_t nameLen, int def, const RngKeyword* pairs) {
  const bool tr = tracing();
  if (!name) {
    trace(tr, u"%hs(%.*s)=%i '%.*s'", "qznrlook", 0, "", def, 0, "");
    return def;
  }
  const std::string n = nameOf(name, nameLen);
  std::string text;
  if (!readText(n, text)) text.clear();
  if (text.size() > 99) text.resize(99);  // at most 198 bytes of UTF-16
  const size_t len = trimmedLength(text);
  if (len == 0) {
    trace(tr, u"%hs(%.*s)=%i '%.*s'", "qznrlook", (int)n.size(), n.c_str(), def, 0, "");
    return def;
  }
  const std::string value = upperAscii(text.substr(0, len));
  for (const RngKeyword* p = pairs; p && p->word; ++p) {
    if (value == p->word) {
      trace(tr, u"%hs(%.*s) '%.*s' == '%.*s' %i", "qznrlook", (int)n.size(), n.c_str(), (int)value.size(),
            value.c_str(), (int)std::strlen(p->word), p->word, p->value);
      trace(tr, u"%hs(%.*s)=%i '%.*s'", "qznrlook", (int)n.size(), n.c_str(), p->value, (int)value.size(),
            value.c_str());
      return p->value;
    }
    trace(tr, u"%hs(%.*s) '%.*s' != '%.*s' %i", "qznrlook", (int)n.size(), n.c_str(), (int)value.size(),
          value.c_str(), (int)std::strlen(p->word), p->word, p->value);
  }
  // Unknown keyword: reported once for this value, then the default applies
  // silently; the user's setting is left as it is.
  const std::string rejectKey = std::string(kRngRejectPrefix) + n;
  std::string rejected;
  // The rejected text is stored in upper case, so the same word in another case is not reported
  // again, but a different unknown word is.
  if (!readText(rejectKey, rejected) || rejected != value) {
    putDirect(4, kRngMsgNotKeyword, (int)value.size(), value.c_str(), (int)n.size(), n.c_str());
    store(rejectKey, value, "qznrtset");
  }
  trace(tr, u"%hs(%.*s)=%i '%.*s'", "qznrlook", (int)n.size(), n.c_str(), def, (int)value.size(), value.c_str());
  return def;
}

// Accepts blanks, a sign, digits and a fraction made of zeros: " 12.00 " gives 12, while "12.5",
// "12x" and an empty text give kRngInvalidInteger.
int64_t rng_parse_integer(const char* text) {
  if (!text) return kRngInvalidInteger;
  const char* p = text;
  while (*p == ' ') ++p;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  } else if (*p == '+') {
    ++p;
  }
  if (*p < '0' || *p > '9') return kRngInvalidInteger;
  double value = 0.0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10.0 + (*p++ - '0');
    // Up to 2^53 a double holds every integer exactly. A larger positive number becomes 2^53 at
    // once, without a look at the remaining text; a larger negative one is invalid.
    if (value > kTwo53) return negative ? kRngInvalidInteger : (int64_t)kTwo53;
  }
  if (*p == '.') {
    ++p;
    while (*p == '0') ++p;
  }
  while (*p == ' ') ++p;
  if (*p) return kRngInvalidInteger;
  const int64_t v = (int64_t)value;
  return negative ? -v : v;
}

// Gives the length without trailing blanks; a null text or a negative n counts as empty.
int64_t wideTrimLength(const uint16_t* text, int64_t n) {
  if (!text) return 0;
  while (n > 0 && text[n - 1] == u' ') --n;
  return n < 0 ? 0 : n;
}
