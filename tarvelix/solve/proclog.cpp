// The handler through which the math-programming solver writes its log
// into the procedure's log (host/optsolver.h's OrLogHandler). Lines reach
// one of two streams: a kind-1 line that begins with an output directive
// goes to the directive stream (written with its directive, so the log
// shows it as the solver wrote it), everything else to the log stream.
// Messages the handler formats itself (kinds 100 and 101) are escaped
// behind the directive "%-3z". Merged logs are serialised by a lock.
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "host/msg.h"
#include "host/optsolver.h"
#include "tarvelix/solve/orsolve.h"

namespace {

constexpr size_t kLineUnits = 1024;

struct ProcLogHandler {
  OrLogHandler base;          // first: the methods table
  std::mutex lock;            // merges
  std::string journal;        // the lines written so far (what getJournal returns)
};

bool directiveLetter(char c) { return std::strchr("ahkmtwz", c) != nullptr && c != 0; }

void emit(ProcLogHandler* h, int32_t kind, const char* text, int32_t len) {
  std::string out;
  proclogroute(kind, std::string(text, text + std::max(len, 0)), out);
  h->journal.append(out).push_back('\n');
  qzLogPrintf(MsgSeverity::Note, "%.*s", (int)out.size(), out.data());
}

int32_t putFormatted(OrLogHandler* base, int32_t kind, const char* text, int32_t len) {
  auto* h = reinterpret_cast<ProcLogHandler*>(base);
  if (!text || len < 0) return 1;
  if (kind == 100 || kind == 101) {
    const std::string line = "%-3z" + proclogescape(std::string(text, (size_t)len));
    emit(h, 1, line.data(), (int32_t)line.size());
    return 0;
  }
  emit(h, kind, text, len);
  return 0;
}

int32_t putMessage(OrLogHandler* base, int32_t kind, int32_t number, const char* text, int32_t len) {
  (void)number;
  return putFormatted(base, kind, text, len);
}

int32_t absorb(OrLogHandler* base, int32_t count, const int32_t* kinds, const char* const* lines, const int32_t* lens) {
  auto* h = reinterpret_cast<ProcLogHandler*>(base);
  if (count <= 0) return 0;
  if (!kinds || !lines || !lens) return 1;
  std::lock_guard<std::mutex> g(h->lock);
  for (int32_t i = 0; i < count; ++i) {
    const std::string text = lines[i] ? std::string(lines[i], (size_t)std::max(lens[i], 0)) : std::string();
    // A merged log's plain lines are marked as plain text, its kind-1
    // lines kept as they are, the others lose their prefix.
    if (kinds[i] == 0) {
      const std::string line = "%-3z" + proclogescape(text);
      emit(h, 1, line.data(), (int32_t)line.size());
    } else {
      emit(h, kinds[i], text.data(), (int32_t)text.size());
    }
  }
  return 0;
}

void* getJournal(OrLogHandler* base) { return &reinterpret_cast<ProcLogHandler*>(base)->journal; }

void destroy(OrLogHandler* base) { delete reinterpret_cast<ProcLogHandler*>(base); }

const OrLogMethods kMethods = {putMessage, putFormatted, absorb, getJournal, destroy};

}  // namespace

OrLogHandler* proclogcreate() {
  auto* h = new (std::nothrow) ProcLogHandler;
  if (!h) return nullptr;
  h->base.methods = &kMethods;
  return &h->base;
}

int32_t proclogroute(int32_t kind, const std::string& text, std::string& out) {
  if (kind == 1) {
    const size_t at = text.find_first_not_of(' ');
    if (at != std::string::npos && text[at] == '%') {
      size_t p = at + 1;
      if (p < text.size() && (text[p] == '+' || text[p] == '-')) ++p;
      while (p < text.size() && text[p] >= '0' && text[p] <= '9') ++p;
      if (p < text.size() && directiveLetter(text[p])) {
        out = text.substr(at);
        return 1;
      }
    }
    out = text;
    return 0;
  }
  if (kind == 0) {
    out = text;
    return 0;
  }
  const size_t colon = text.find(": ");
  out = colon == std::string::npos ? text : text.substr(colon + 2);
  return 0;
}

std::string proclogescape(const std::string& text) {
  std::string out;
  size_t units = 0;
  for (char c : text) {
    const size_t need = c == '%' ? 2 : 1;
    if (units + need > kLineUnits) break;
    if (c == '%') out += "%%";
    else out.push_back(c);
    units += need;
  }
  return out;
}
