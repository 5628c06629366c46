/*
 * Builds a host in memory: tables of function pointers that record what module code asks for and
 * answer from maps, counters and flags a test can set. The entries are plain functions or
 * captureless lambdas with no object of their own, so they reach the fake through g_current, which
 * the constructor sets first. The constructor then fills the tables and hands the context to
 * hostlink_sethost; the destructor frees the pools and withdraws the context. With one shared
 * pointer, the fake built last receives the records.
 */
#include "test/support/fakehost.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <unordered_map>
#include <vector>

#include "host/parser.h"
#include "tarvelix/frame/hostlink.h"

namespace {

// Null while no FakeHost lives. fpAlloc and fpRealloc allow for that and then allocate without a
// budget; callbacks that record something need it set.
FakeHost* g_current = nullptr;

struct FakePool : HostPool {
  std::unordered_map<void*, size_t> blocks;
};

void* fpAlloc(HostPool* hp, size_t n, uint32_t) {
  if (g_current && !g_current->allocationAllowed()) return nullptr;
  // A request for 0 bytes still allocates one, so that the caller gets a real pointer, while the
  // map records 0 and bytesInUse stays unchanged.
  void* b = std::calloc(1, n ? n : 1);
  static_cast<FakePool*>(hp)->blocks.emplace(b, n);
  return b;
}
void* fpRealloc(HostPool* hp, void* b, size_t n) {
  auto* p = static_cast<FakePool*>(hp);
  // The refusal comes before the map is touched, so the old block stays valid and recorded, as
  // after a failed realloc.
  if (g_current && !g_current->allocationAllowed()) return nullptr;
  p->blocks.erase(b);
  void* r = std::realloc(b, n);
  p->blocks.emplace(r, n);
  return r;
}
void fpFree(HostPool* hp, void* b) {
  auto* p = static_cast<FakePool*>(hp);
  if (p->blocks.erase(b)) std::free(b);
}
// Frees the blocks but keeps the pool object, which ~FakeHost deletes. Clearing the map lets the
// destructor run this again on a pool the module has already destroyed.
void fpDestroy(HostPool* hp) {
  auto* p = static_cast<FakePool*>(hp);
  for (auto& [b, n] : p->blocks) std::free(b);
  p->blocks.clear();
}
const HostPoolOps kFakeOps = {fpAlloc, fpRealloc, fpFree, fpDestroy};

HostPool* makePool() {
  auto* p = new FakePool;
  p->ops = &kFakeOps;
  return p;
}

// The text is made at once because the arguments may not outlive the call. Seventeen significant
// digits let a double be read back exactly: 0.1 becomes 0.10000000000000001. Kind 'n' is a counted
// string that needs no terminator, and an unknown kind gives "?".
std::string argText(const MsgArg& a) {
  char buf[64];
  switch (a.kind) {
    case 'i': return std::to_string(a.i);
    case 'd': std::snprintf(buf, sizeof buf, "%.17g", a.d); return buf;
    case 's': return a.s ? a.s : "";
    case 'n': return (a.s && a.len > 0) ? std::string(a.s, (size_t)a.len) : std::string();
    default: return "?";
  }
}

std::string sevPrefix(MsgSeverity s) {
  return s == MsgSeverity::Error ? "ERROR: " : s == MsgSeverity::Warning ? "WARNING: " : "NOTE: ";
}

struct FakeUtilFile {
  std::vector<char> bytes;
  int64_t pos = 0;
};

int fuCreate(HostUtilFile** out, const HostUtilFileAttr*) {
  *out = reinterpret_cast<HostUtilFile*>(new FakeUtilFile);
  ++g_current->utilFilesOpen;
  return 0;
}
// With a budget of 2, two writes succeed and bring it to 0; the third and later ones return the
// set status and leave the file as it was. A negative budget never runs out.
int fuWrite(HostUtilFile* h, const void* src, int64_t n) {
  if (g_current->failWritesAfter_ == 0) return g_current->utilWriteStatus_;
  if (g_current->failWritesAfter_ > 0) --g_current->failWritesAfter_;
  auto* f = reinterpret_cast<FakeUtilFile*>(h);
  // Grows only past the end: in a 10-byte file, 3 bytes at position 4 overwrite in place, while 8
  // bytes there extend it to 12.
  if ((int64_t)f->bytes.size() < f->pos + n) f->bytes.resize((size_t)(f->pos + n));
  std::memcpy(f->bytes.data() + f->pos, src, (size_t)n);
  f->pos += n;
  return 0;
}
int fuRead(HostUtilFile* h, void* dst, int64_t n) {
  auto* f = reinterpret_cast<FakeUtilFile*>(h);
  // No partial reads: with 10 bytes and position 8, asking for 4 copies nothing and leaves the
  // position at 8.
  if (f->pos + n > (int64_t)f->bytes.size()) return kStatusUtilEnd;
  std::memcpy(dst, f->bytes.data() + f->pos, (size_t)n);
  f->pos += n;
  return 0;
}
int fuSeek(HostUtilFile* h, int64_t p) {
  auto* f = reinterpret_cast<FakeUtilFile*>(h);
  if (p < 0 || p > (int64_t)f->bytes.size()) return -1;
  f->pos = p;
  return 0;
}
int fuTell(HostUtilFile* h, int64_t* p) {
  *p = reinterpret_cast<FakeUtilFile*>(h)->pos;
  return 0;
}
int fuClose(HostUtilFile* h, int) {
  delete reinterpret_cast<FakeUtilFile*>(h);
  --g_current->utilFilesOpen;
  return 0;
}

}  // namespace

// Size in bytes of an open utility file of the fake host.
int64_t fakeUtilFileSize(HostUtilFile* h) { return (int64_t)reinterpret_cast<FakeUtilFile*>(h)->bytes.size(); }

FakeHost* FakeHost::current() { return g_current; }

namespace {

int32_t recordOutput(void* object, void*, int32_t id, int32_t n, ObjAttr* a) {
  // Copied before the loop fills any slot, so the record holds the attributes as the caller sent
  // them; texts gets one entry per attribute, keeping the same index.
  FakeHost::SentMessage m{object, (uint32_t)id, std::vector<ObjAttr>(a, a + n), {}};
  bool firstSlot = true;
  for (int32_t i = 0; i < n; ++i) {
    m.texts.push_back(a[i].kind == kAttrString ? FakeHost::text(a[i].value.s)
                      : a[i].kind == kAttrText && a[i].text ? std::string(a[i].text, (size_t)a[i].length)
                                                            : std::string());
    // Code 0 counts only in message 422 and only for its first object attribute with that code. If
    // a 422 carries two, the first receives a new object and the second is kept as the caller's
    // value.
    const bool outSlot = a[i].kind == kAttrObject && (a[i].code == 144 || a[i].code == 321 || a[i].code == 784 ||
                                                      (a[i].code == 0 && id == 422 && firstSlot));
    if (a[i].kind == kAttrObject && a[i].code == 0) firstSlot = false;
    if (outSlot) a[i].value.p = g_current->newOutputObject();
  }
  g_current->sent.push_back(std::move(m));
  return g_current->outputStatus;
}

// One class serves all recording objects and is built on first use. Its single bucket chains every
// listed id to recordOutput, each new entry going in front, so the chain runs from 2826 back to 4.
// To accept a further id, add it to the list; entries has room for 32.
const ObjClass* recordingClass() {
  static ObjMsgEntry entries[32];
  static ObjMsgEntry* buckets[1] = {};
  static const ObjClass cls = [] {
    const uint32_t ids[] = {4, 147, 164, 175, 298, 299, 300, 316, 318, 323, 329, 338,
                            346, 358, 388, 422, 428, 435, 438, 439, 446, 447, 708, 2826};
    int k = 0;
    for (uint32_t id : ids) {
      entries[k] = ObjMsgEntry{buckets[0], nullptr, ObjMethod{recordOutput, (int32_t)id}, id};
      buckets[0] = &entries[k++];
    }
    return ObjClass{0, buckets, nullptr};
  }();
  return &cls;
}

}  // namespace

void* FakeHost::newOutputObject() {
  // A deque keeps its elements' addresses when it grows at the end, so objects handed out earlier
  // stay valid.
  outputObjects.push_back(ObjHeader{recordingClass()});
  return &outputObjects.back();
}

std::string FakeHost::text(const HostString* s) {
  return s ? *reinterpret_cast<const std::string*>(s) : std::string("(null)");
}

// Uses up the budget set by failAllocationsAfter: with 2, two calls return true, then the counter
// stays at 0 and every later call is refused. A negative value means no limit.
bool FakeHost::allocationAllowed() {
  if (failAfter_ < 0) return true;
  if (failAfter_ == 0) return false;
  --failAfter_;
  return true;
}

// Entries made by putRc carry domain -1, so numbers(-1) lists the return codes.
std::vector<int> FakeHost::numbers(int domain) const {
  std::vector<int> v;
  for (const auto& m : messages)
    if (m.domain == domain) v.push_back(m.number);
  return v;
}

void FakeHost::enableCaseMapper() {
  kernel_.caseMap = [](uint16_t u, int up) {
    const wint_t r = up ? std::towupper(u) : std::towlower(u);
    return r > 0xFFFF ? u : (uint16_t)r;
  };
}

void FakeHost::setCollatingService(bool inForce) {
  if (!inForce) {
    kernel_.collateCompare = nullptr;
    return;
  }
  kernel_.collateCompare = [](const unsigned char* a, const unsigned char* b, size_t n) {
    return g_current->collate ? g_current->collate(a, b, n) : std::memcmp(a, b, n);
  };
}

void FakeHost::reinstall() {
  static char hostArg[] = "fakehost";
  hostlink_sethost(&ctx_, hostArg);
}

HostPool* FakeHost::newPool() {
  HostPool* p = makePool();
  ownedPools_.push_back(p);
  return p;
}

FakeHost::FakeHost() {
  g_current = this;
  kernel_.vectorRegister = [](uint32_t id, void* v, void*) {
    g_current->vectors[id] = v;
    return 0;
  };
  kernel_.vectorDeregister = [](uint32_t id) { return g_current->vectors.erase(id) ? 0 : 1; };
  kernel_.raise = [](uint32_t code) { g_current->raises.push_back(code); };
  kernel_.caseMap = nullptr;
  kernel_.subPoolCreate = [](const char*, const void*) { return g_current->newPool(); };
  kernel_.kernelPool = newPool();
  kernel_.clockSeconds = [] { return 1000.0; };
  kernel_.nameValueGet = [](const char* name, char* buf, size_t cap, size_t* len) {
    auto it = g_current->nameValues.find(name);
    if (it == g_current->nameValues.end()) return 1;
    // The full length is reported even when the copy is cut: "abcdef" with cap 4 gives "abc" and a
    // terminator, but length 6.
    if (len) *len = it->second.size();
    if (buf && cap) {
      const size_t n = std::min(cap - 1, it->second.size());
      std::memcpy(buf, it->second.data(), n);
      buf[n] = 0;
    }
    return 0;
  };
  kernel_.nameValueSet = [](const char* name, const char* v, size_t n) {
    g_current->nameValues[name] = std::string(v, n);
    return 0;
  };
  kernel_.sysInfo = [] { return (const HostSysInfo*)&g_current->sysInfo; };
  kernel_.sessionVarSetText = [](const char* name, size_t n, const char* text, size_t len) {
    g_current->sessionVars[std::string(name, n)] = std::string(text, len);
    return 0;
  };
  kernel_.sessionVarSetNumber = [](const char* name, size_t n, double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    g_current->sessionVars[std::string(name, n)] = buf;
    return 0;
  };
  setCollatingService(true);

  pools_.create = [](const char*, size_t, size_t) {
    // Creating a pool here costs one unit of the allocation budget, unlike subPoolCreate, which
    // goes straight to newPool.
    if (!g_current->allocationAllowed()) return (HostPool*)nullptr;
    return g_current->newPool();
  };
  pools_.bytesInUse = [](const HostPool* p) {
    size_t n = 0;
    for (auto& [b, s] : static_cast<const FakePool*>(p)->blocks) n += s;
    return n;
  };

  msg_.put = [](int d, int n, MsgSeverity s, const MsgArg* a, int na) {
    RecordedMessage m{d, n, s, {}};
    for (int i = 0; i < na; ++i) m.args.push_back(argText(a[i]));
    g_current->messages.push_back(m);
  };
  msg_.putRc = [](uint32_t rc) { g_current->messages.push_back({-1, (int)rc, MsgSeverity::Error, {}}); };
  // The text holds only domain and number, such as "msg 235-12"; the arguments are found in
  // formatted. The return value is the full length, 10 here, even if cap cuts the text.
  msg_.format = [](int d, int n, const MsgArg* a, int na, char* buf, size_t cap) {
    RecordedMessage m{d, n, MsgSeverity::Catalogue, {}};
    for (int i = 0; i < na; ++i) m.args.push_back(argText(a[i]));
    g_current->formatted.push_back(m);
    const std::string t = "msg " + std::to_string(d) + "-" + std::to_string(n);
    if (buf && cap) std::snprintf(buf, cap, "%s", t.c_str());
    return (int)t.size();
  };
  msg_.logv = [](MsgSeverity s, const char* fmt, va_list ap) {
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    g_current->logLines.push_back(sevPrefix(s) + buf);
  };
  msg_.internalError = [](const char* t) { g_current->internalErrors.push_back(t ? t : ""); };
  msg_.statusGet = [] { return g_current->status; };
  msg_.statusSet = [](uint32_t s) { g_current->status = s; };
  msg_.procAbort = [](int code, int flag) -> void {
    g_current->aborts.push_back(code);
    throw FakeAbort{code, flag};
  };

  // An unset option returns 1 and leaves *v alone. Values are stored as text, so one that does not
  // start with a number reads as 0.
  options_.getFlag = [](const char* n, int* v) {
    auto it = g_current->options.find(n);
    if (it == g_current->options.end()) return 1;
    *v = std::atoi(it->second.c_str());
    return 0;
  };
  options_.getNumber = [](const char* n, double* v) {
    auto it = g_current->options.find(n);
    if (it == g_current->options.end()) return 1;
    *v = std::atof(it->second.c_str());
    return 0;
  };
  options_.getText = [](const char* n, char* buf, size_t cap, size_t* len) {
    auto it = g_current->options.find(n);
    if (it == g_current->options.end()) return 1;
    if (len) *len = it->second.size();
    if (buf && cap) std::snprintf(buf, cap, "%s", it->second.c_str());
    return 0;
  };
  options_.setFlag = [](const char* n, int v) {
    g_current->options[n] = std::to_string(v);
    return 0;
  };
  options_.setNumber = [](const char* n, double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.17g", v);
    g_current->options[n] = b;
    return 0;
  };
  options_.setText = [](const char* n, const char* v, size_t l) {
    g_current->options[n] = std::string(v, l);
    return 0;
  };

  print_.text = [](int column, const char* t, size_t n) {
    std::string& line = g_current->printLine;
    // Columns count from 1: with "ab" in the line, column 5 adds two blanks and the text starts at
    // the fifth place. A line already past the column is not overwritten; the text is appended.
    if (column > 0 && line.size() < (size_t)column - 1) line.resize((size_t)column - 1, ' ');
    line.append(t, n);
  };
  print_.lineEnd = [] {
    g_current->printed.push_back(g_current->printLine);
    g_current->printLine.clear();
  };
  print_.newPage = [] { ++g_current->pageEjects; };
  print_.destPrintv = [](void*, int alt, const char* fmt, va_list ap) {
    // A leading severity directive belongs to the host's writer: keep it visible.
    std::string f = fmt ? fmt : "", prefix;
    // For "%2zBad %d" the first three characters are set aside and only "Bad %d" is formatted,
    // since vsnprintf would take them for part of a conversion.
    if (f.size() >= 3 && f[0] == '%' && f[2] == 'z') {
      prefix = f.substr(0, 3);
      f = f.substr(3);
    }
    va_list aq;
    // Formatting consumes a va_list, so the measuring pass gets a copy and ap remains for the real
    // one.
    va_copy(aq, ap);
    const int n = std::vsnprintf(nullptr, 0, f.c_str(), aq);
    va_end(aq);
    // One extra byte for the terminator, cut off again below; a formatting error (negative n)
    // gives an empty text.
    std::string out((size_t)std::max(n, 0) + 1, 0);
    std::vsnprintf(out.data(), out.size(), f.c_str(), ap);
    out.resize((size_t)std::max(n, 0));
    g_current->destWrites.push_back((alt ? "alt:" : "") + prefix + out);
  };
  msg_.textGet = [](int d, int n, const char** t, int32_t* len) {
    auto it = g_current->catalogue.find({d, n});
    const bool found = it != g_current->catalogue.end();
    if (t) *t = found ? it->second.data() : "";
    if (len) *len = found ? (int32_t)it->second.size() : 0;
    return found ? 0 : 1;
  };
  msg_.print = [](int d, int n, const MsgArg* a, int na, int) {
    std::string line = "msg " + std::to_string(d) + "-" + std::to_string(n);
    for (int i = 0; i < na; ++i) line += " " + argText(a[i]);
    g_current->printed.push_back(line);
  };
  msg_.putAlt = [](int d, int n, MsgSeverity s, const MsgArg* a, int na) {
    RecordedMessage m{d, n, s, {}};
    for (int i = 0; i < na; ++i) m.args.push_back(argText(a[i]));
    m.alt = true;
    g_current->messages.push_back(m);
  };
  msg_.logFlush = [] {};
  output_.rootCreate = [](void** root, void*, int32_t) {
    *root = g_current->newOutputObject();
    return 0;
  };
  output_.stringFromC = [](const char* t, size_t n) {
    g_current->hostStrings.emplace_back(t ? (n == kNulTerminated ? std::string(t) : std::string(t, n)) : "");
    return reinterpret_cast<HostString*>(&g_current->hostStrings.back());
  };
  output_.stringFromMsg = [](int d, int n) {
    auto it = g_current->catalogue.find({d, n});
    g_current->hostStrings.emplace_back(it != g_current->catalogue.end()
                                            ? it->second
                                            : "msg " + std::to_string(d) + "-" + std::to_string(n));
    return reinterpret_cast<HostString*>(&g_current->hostStrings.back());
  };
  output_.stringFromMsgFmt = [](int d, int n, const MsgArg* a, int na) {
    std::string t = "msg " + std::to_string(d) + "-" + std::to_string(n);
    for (int i = 0; i < na; ++i) t += " " + argText(a[i]);
    g_current->hostStrings.emplace_back(t);
    return reinterpret_cast<HostString*>(&g_current->hostStrings.back());
  };
  output_.stringFormatv = [](const char* fmt, va_list ap) {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    g_current->hostStrings.emplace_back(buf);
    return reinterpret_cast<HostString*>(&g_current->hostStrings.back());
  };
  output_.stringText = [](const HostString* s, const char** t) {
    const auto* str = reinterpret_cast<const std::string*>(s);
    *t = str->data();
    return str->size();
  };
  ctx_.output = &output_;
  print_.state = [](HostPrintState* st) { *st = HostPrintState{80, 60, 60}; };

  ctx_.abiVersion = kHostAbiVersion;
  ctx_.kernel = &kernel_;
  ctx_.pools = &pools_;
  ctx_.msg = &msg_;
  ctx_.options = &options_;
  catalogs_.utilCreate = fuCreate;
  catalogs_.utilWrite = fuWrite;
  catalogs_.utilRead = fuRead;
  catalogs_.utilSeek = fuSeek;
  catalogs_.utilTell = fuTell;
  catalogs_.utilClose = fuClose;
  ctx_.catalogs = &catalogs_;
  ctx_.print = &print_;
  // Parser access: a test hands the module a ParserHandle it filled itself.
  static const HostParser parser = {
      [](void* arg) { return arg ? static_cast<ParserHandle*>(arg)->stmt : nullptr; },
      [](void* arg, char* buf, int32_t cap) -> int32_t {
        if (!arg) return 0;
        const auto* h = static_cast<ParserHandle*>(arg);
        // Copies at most cap bytes without a terminator; the full length is returned, so a caller
        // can see that the text was cut.
        if (buf && cap > 0 && h->valueText) std::memcpy(buf, h->valueText, (size_t)std::min(cap, h->valueLen));
        return h->valueLen;
      },
      [](void* arg, double* v) -> int {
        if (!arg || !v) return 1;
        *v = static_cast<ParserHandle*>(arg)->valueNumber;
        return 0;
      }};
  ctx_.parser = &parser;
  ctx_.flagsWord = &flags;
  static char hostArg[] = "fakehost";
  hostlink_sethost(&ctx_, hostArg);
}

FakeHost::~FakeHost() {
  for (HostPool* p : ownedPools_) {
    fpDestroy(p);
    delete static_cast<FakePool*>(p);
  }
  hostlink_sethost(nullptr, nullptr);
  // A fake built later has replaced the pointer, and it must stay in place for that one.
  if (g_current == this) g_current = nullptr;
}
