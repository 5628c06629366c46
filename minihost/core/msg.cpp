// Messages of the stand-in host: the compiled-in catalogue, log lines,
// the step status and the abort of a step.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include "host/shown.h"
#include "minihost/core/host.h"
#include "minihost/ext/threadext.h"
#include "minihost/output/document.h"
#include "minihost/msg/catalog_data.h"
#include "minihost/tables/tables.h"

namespace minihost {

namespace {

struct Entry {
  bool found;
  char severity;
  std::string text;
};

// The number a catalogue line starts with (as the line's parse reads it:
// blanks, a sign, digits), or none (also for a number too long for an
// int, which the parse refuses).
bool leadingNumber(std::string_view line, long& n) {
  size_t i = 0;
  while (i < line.size() && std::isspace((unsigned char)line[i])) ++i;
  const bool neg = i < line.size() && line[i] == '-';
  if (i < line.size() && (line[i] == '-' || line[i] == '+')) ++i;
  const size_t start = i;
  long v = 0;
  for (; i < line.size() && std::isdigit((unsigned char)line[i]); ++i) {
    if (i - start >= 10) return false;
    v = v * 10 + (line[i] - '0');
  }
  if (i == start) return false;
  n = neg ? -v : v;
  return true;
}

// A message of the compiled-in catalogue: the last line of its domain's
// files with its number. A domain's lines are indexed by their numbers the
// first time one of its messages is asked for, and only the lines with the
// number asked for are parsed; the answer is kept. (A run uses a few dozen
// of the catalogue's messages: parsing all of them at the first one cost
// more than the rest of a small run's start.)
Entry lookupEntry(int domain, int number) {
  static std::mutex lock;   // messages are also formatted on other threads
  static std::map<std::pair<int, int>, Entry> known;
  // Per domain: its numbered lines by number, those of one number in the
  // order of the files (one array, not a node per number).
  using Line = std::pair<long, std::string_view>;
  static std::map<int, std::vector<Line>> index;
  std::lock_guard<std::mutex> g(lock);
  if (auto it = known.find({domain, number}); it != known.end()) return it->second;
  auto at = index.find(domain);
  if (at == index.end()) {
    at = index.emplace(domain, std::vector<Line>()).first;
    std::vector<Line>& lines = at->second;
    for (const CatalogFile* f = kCatalogFiles; f->text; ++f) {
      if (f->domain != domain) continue;
      const std::string_view t(f->text);
      lines.reserve(lines.size() + (size_t)std::count(t.begin(), t.end(), '\n') + 1);
      for (size_t pos = 0; pos < t.size();) {
        size_t nl = t.find('\n', pos);
        if (nl == std::string_view::npos) nl = t.size();
        const std::string_view line = t.substr(pos, nl - pos);
        pos = nl + 1;
        long n = 0;
        if (leadingNumber(line, n)) lines.emplace_back(n, line);
      }
    }
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.first < b.first; });
  }
  Entry e{false, 0, {}};
  const std::vector<Line>& lines = at->second;
  auto from = std::lower_bound(lines.begin(), lines.end(), number, [](const Line& a, long n) { return a.first < n; });
  for (; from != lines.end() && from->first == number; ++from) {
    CatalogueLine c;
    if (parseCatalogueLine(std::string(from->second), c) && c.number == number)
      e = Entry{true, c.severity, std::move(c.text)};
  }
  known[{domain, number}] = e;
  return e;
}

std::string argText(const MsgArg& a) {
  char buf[64];
  switch (a.kind) {
    case 'i': return std::to_string(a.i);
    case 'd': std::snprintf(buf, sizeof buf, "%.15g", a.d); return buf;
    case 's': return a.s ? a.s : "";
    case 'n': return (a.s && a.len > 0) ? std::string(a.s, (size_t)a.len) : std::string();
    default: return "?";
  }
}

uint32_t g_status = 0;

void put(int domain, int number, MsgSeverity sev, const MsgArg* args, int nargs) {
  char catSev = 0;
  std::string text = formatMessage(domain, number, args, nargs, &catSev);
  MsgSeverity s = sev;
  if (s == MsgSeverity::Catalogue)
    s = catSev == 'E' ? MsgSeverity::Error : catSev == 'W' ? MsgSeverity::Warning : MsgSeverity::Note;
  logLine(s, text);
}

void putRc(uint32_t status) {
  // a data-set or catalog failure knows its own text (logged once)
  std::string detail;
  bool logged = false;
  if (statusDetail(status, detail, logged)) {
    if (!logged) logLine(MsgSeverity::Error, detail);
    return;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "Host service failed with status 0x%X (facility %u, number %u).", status,
                statusFacility(status), statusNumber(status));
  logLine(MsgSeverity::Error, buf);
}

int format(int domain, int number, const MsgArg* args, int nargs, char* buf, size_t cap) {
  char sev = 0;
  if (catalogueText(domain, number, &sev).empty() && !sev) return -1;
  const std::string t = formatMessage(domain, number, args, nargs, &sev);
  if (!buf || cap == 0) return (int)t.size();
  const size_t n = std::min(cap - 1, t.size());
  std::memcpy(buf, t.data(), n);
  buf[n] = 0;
  return (int)n;
}

void logv(MsgSeverity sev, const char* fmt, va_list ap) {
  char buf[4096];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  logLine(sev, buf);
}

void internalError(const char* text) {
  logLine(MsgSeverity::Error, std::string("Internal error: ") + (text ? text : ""));
}

uint32_t statusGet() { return g_status; }
void statusSet(uint32_t s) { g_status = s; }

[[noreturn]] void procAbort(int code, int flag) { throw StepAbort{code, flag}; }

}  // namespace

bool parseCatalogueLine(const std::string& line, CatalogueLine& out) {
  if (line.empty() || line[0] == '#') return false;
  std::istringstream ls(line);
  int number = 0;
  std::string sev;
  if (!(ls >> number >> sev)) return false;
  std::string rest;
  std::getline(ls, rest);
  size_t b = rest.find_first_not_of(' ');
  rest = b == std::string::npos ? "" : rest.substr(b);
  // The name column: an identifier in mixed case ending in a colon.
  std::string name;
  const size_t colon = rest.find(':');
  if (colon != std::string::npos && colon > 0 && std::isupper((unsigned char)rest[0])) {
    bool ident = true, lower = false;
    for (size_t i = 0; i < colon && ident; ++i) {
      ident = std::isalnum((unsigned char)rest[i]) != 0;
      lower = lower || std::islower((unsigned char)rest[i]);
    }
    if (ident && lower && (colon + 1 == rest.size() || rest[colon + 1] == ' ')) {
      name = rest.substr(0, colon);
      rest.erase(0, colon + 1);
      b = rest.find_first_not_of(' ');
      rest = b == std::string::npos ? "" : rest.substr(b);
    }
  }
  out.number = number;
  out.severity = sev[0];
  out.name = std::move(name);
  out.text = std::move(rest);
  return true;
}

std::string catalogueText(int domain, int number, char* severityOut) {
  Entry e = lookupEntry(domain, number);
  if (!e.found) {
    if (severityOut) *severityOut = 0;
    return {};
  }
  if (severityOut) *severityOut = e.severity;
  return std::move(e.text);
}

std::string formatMessage(int domain, int number, const MsgArg* args, int nargs, char* severityOut) {
  const std::string text = catalogueText(domain, number, severityOut);
  if (text.empty()) {
    // Unknown message: still show what was asked and with which arguments.
    std::string s = "Message " + std::to_string(domain) + "-" + std::to_string(number);
    for (int i = 0; i < nargs; ++i) s += (i ? ", " : ": ") + argText(args[i]);
    s += ".";
    return s;
  }
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      const char c = text[i + 1];
      if (c == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (c >= '1' && c <= '9') {
        const int k = c - '1';
        out += k < nargs ? argText(args[k]) : std::string();
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace minihost

// The lines a worker thread wrote while its capture was installed.
struct HostLogCapture {
  std::vector<std::pair<MsgSeverity, std::string>> lines;
};

namespace minihost {

namespace {
thread_local HostLogCapture* t_capture = nullptr;
}  // namespace

HostLogCapture* captureBegin() {
  auto* c = new HostLogCapture;
  t_capture = c;
  return c;
}
void captureEnd(HostLogCapture* c) {
  if (c && t_capture == c) t_capture = nullptr;
}
void captureReplay(HostLogCapture* c) {
  if (!c) return;
  std::vector<std::pair<MsgSeverity, std::string>> lines;
  lines.swap(c->lines);
  for (const auto& [sev, text] : lines) logLine(sev, text);
}
int64_t captureCount(const HostLogCapture* c) { return c ? (int64_t)c->lines.size() : 0; }
void captureFree(HostLogCapture* c) {
  if (!c) return;
  if (t_capture == c) t_capture = nullptr;
  delete c;
}

void logLine(MsgSeverity sev, const std::string& given) {
  if (HostLogCapture* c = t_capture) {
    c->lines.emplace_back(sev, given);
    return;
  }
  // One message is one line: a control character that came with a name
  // or a value is shown escaped, so no text can start a line of its own.
  const std::string text = qzEscapeControls(given);
  const char* prefix = "NOTE: ";
  switch (sev) {
    case MsgSeverity::Error: prefix = "ERROR: "; ++counters().errors; break;
    case MsgSeverity::Warning: prefix = "WARNING: "; ++counters().warnings; break;
    default: ++counters().notes; break;
  }
  // What the listing holds so far goes first, so that a listing and a log
  // sent to one stream keep their order and no log line splits a listing
  // line.
  if (config().listing && config().listing != config().log && std::fflush(config().listing) != 0)
    noteWriteFailure(config().listing);
  if (std::fprintf(config().log, "%s%s\n", prefix, text.c_str()) < 0 || std::fflush(config().log) != 0)
    noteWriteFailure(config().log);
  if (sev == MsgSeverity::Error || sev == MsgSeverity::Warning) outputLogged(sev == MsgSeverity::Error, text);
}

namespace {
struct WriteFailure {
  std::FILE* stream = nullptr;
  int error = 0;
  bool reported = false;
};
WriteFailure g_listingFailure, g_logFailure;

std::string reason(int e) { return e ? std::strerror(e) : "an unknown write error"; }
}  // namespace

void noteWriteFailure(std::FILE* stream) {
  const int e = errno ? errno : EIO;
  for (WriteFailure* w : {&g_listingFailure, &g_logFailure}) {
    const bool mine = w == &g_listingFailure ? stream == config().listing : stream == config().log;
    if (!mine || (w->stream == stream && w->error)) continue;
    w->stream = stream;
    w->error = e;
    w->reported = false;
  }
}

void checkOutputStreams() {
  std::FILE* const listing = config().listing;
  std::FILE* const log = config().log;
  errno = 0;
  if (listing && (std::fflush(listing) != 0 || std::ferror(listing)))
    if (!(g_listingFailure.stream == listing && g_listingFailure.error)) noteWriteFailure(listing);
  if (listing && g_listingFailure.stream == listing && g_listingFailure.error && !g_listingFailure.reported) {
    g_listingFailure.reported = true;
    logLine(MsgSeverity::Error, "The listing could not be written (" + reason(g_listingFailure.error) + ").");
  }
  errno = 0;
  if (log && (std::fflush(log) != 0 || std::ferror(log)))
    if (!(g_logFailure.stream == log && g_logFailure.error)) noteWriteFailure(log);
  if (log && g_logFailure.stream == log && g_logFailure.error && !g_logFailure.reported) {
    g_logFailure.reported = true;
    // The log takes no more lines: the error goes to standard error, and
    // counts for the exit status.
    const std::string text = "The log could not be written (" + reason(g_logFailure.error) + ").";
    ++counters().errors;
    if (log != stderr) std::fprintf(stderr, "ERROR: %s\n", text.c_str());
    outputLogged(true, text);
  }
}

// The output service fills in the rest when the session starts.
const HostMsg kMsg = {put,      putRc,     format,  logv,    internalError, statusGet,
                      statusSet, procAbort, nullptr, nullptr, nullptr,       nullptr};

}  // namespace minihost
