#include "minihost/tables/member.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "minihost/core/jsondepth.h"
#include "minihost/tables/commit.h"
#include "minihost/tables/numread.h"
#include "minihost/tables/numtext.h"
#include <random>
#include <unordered_set>
#include <utility>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;  // keeps the order of keys as written

namespace minihost::tables {

// ------------------------------------------------------------------ names
bool nameEq(std::string_view a, std::string_view b) {
  a = trimRight(a);
  b = trimRight(b);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper((unsigned char)a[i]) != std::toupper((unsigned char)b[i])) return false;
  return true;
}

std::string upperName(std::string_view s) {
  s = trimRight(s);
  std::string r(s);
  for (char& c : r) c = (char)std::toupper((unsigned char)c);
  return r;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

bool validVarName(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  if (!(std::isalpha((unsigned char)s[0]) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum((unsigned char)c) || c == '_')) return false;
  return true;
}

namespace {
// A description is a few levels deep. Deeper nesting is refused before a
// document is built, so no file can exhaust the stack of a reader or writer
// of the document.
constexpr int kMaxJsonDepth = 64;


// False with the reason when the text is not JSON or is nested too deeply.
bool shallowJson(const std::string& text, std::string& why) {
  JsonDepthCheck check(kMaxJsonDepth);
  if (check.check(text)) return true;
  why = check.tooDeep ? "nested more than " + std::to_string(kMaxJsonDepth) + " levels deep"
                      : "not valid JSON (" + check.syntax + ")";
  return false;
}

}  // namespace

bool validJsonObject(const std::string& text) {
  std::string why;
  if (!shallowJson(text, why)) return false;
  const json j = json::parse(text, nullptr, false);
  return !j.is_discarded() && j.is_object();
}

// ------------------------------------------------------------------ numbers
std::string formatNumber(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  if (isMissingBits(bits)) {
    const unsigned code = (unsigned)((bits >> 40) & 0xFF);
    if (bits == kMissingUnderscoreBits) return "._";
    if (code >= 0xD2 && code <= 0xEB && (bits & 0xFFFFFFFFFFull) == 0) return std::string(".") + (char)('A' + code - 0xD2);
    return ".";
  }
  char buf[kNumberTextRoom];
  return std::string(buf, writeNumberText(buf, v));
}

NumberForm readNumber(std::string_view s, double& out) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty() || (s.size() == 1 && s[0] == '.')) {
    out = std::bit_cast<double>(kMissingBits);
    return NumberForm::Value;
  }
  if (s.size() == 2 && s[0] == '.') {
    const char c = (char)std::toupper((unsigned char)s[1]);
    if (c == '_') {
      out = std::bit_cast<double>(kMissingUnderscoreBits);
      return NumberForm::Value;
    }
    if (c >= 'A' && c <= 'Z') {
      out = std::bit_cast<double>(missingLetterBits(c));
      return NumberForm::Value;
    }
  }
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return NumberForm::Text;
  // The words of NaN and infinity are numbers that are not finite.
  std::string_view w = s[0] == '-' ? s.substr(1) : s;
  const std::string word = upperName(w);
  if (word == "NAN" || word == "INF" || word == "INFINITY" || (word.rfind("NAN(", 0) == 0 && word.back() == ')'))
    return NumberForm::NotFinite;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ptr != s.data() + s.size()) return NumberForm::Text;
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the range: an overflow is not finite; an underflow reads as
    // the nearest double (zero or a subnormal).
    const std::string text(s);
    const double near = std::strtod(text.c_str(), nullptr);
    if (std::isinf(near)) return NumberForm::NotFinite;
    out = near;
    return NumberForm::Value;
  }
  if (r.ec != std::errc()) return NumberForm::Text;
  if (!std::isfinite(v)) return NumberForm::NotFinite;
  out = v;
  return NumberForm::Value;
}

bool parseNumber(std::string_view s, double& out) { return readNumber(s, out) == NumberForm::Value; }

// ------------------------------------------------------------------ files
std::FILE* createTempBeside(const std::string& path, std::string& tmpName, bool readable) {
  // O_EXCL refuses any existing name, a planted link included, so the file
  // made is always new; the random part keeps the name from being foreseen.
  static std::mutex lock;
  static std::random_device seed;
  static std::mt19937_64 gen(((uint64_t)seed() << 32) ^ seed() ^ (uint64_t)::getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t r;
    {
      std::lock_guard<std::mutex> g(lock);
      r = gen();
    }
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".tmp%d.%016llx", (int)::getpid(), (unsigned long long)r);
    std::string name = path + suffix;
    const int fd = ::open(name.c_str(), (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          readable ? 0600 : 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    std::FILE* f = ::fdopen(fd, readable ? "w+b" : "wb");
    if (!f) {
      ::close(fd);
      ::unlink(name.c_str());
      return nullptr;
    }
    tmpName = std::move(name);  // no allocation once the file is made
    return f;
  }
  errno = EEXIST;
  return nullptr;
}

// ------------------------------------------------------------------ columns
namespace {
constexpr size_t kHugePage = size_t(2) << 20;
}

void* columnAllocate(size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes);
  const size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, size);
  if (!p) throw std::bad_alloc();
  ::madvise(p, size, MADV_HUGEPAGE);   // advice only: without huge pages nothing changes
  return p;
}

void columnRelease(void* p, size_t bytes) {
  if (bytes < kHugePage)
    ::operator delete(p);
  else
    std::free(p);
}

ColumnArena::ColumnArena(size_t bytes) {
  size_ = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  base_ = static_cast<char*>(std::aligned_alloc(kHugePage, size_));
  if (!base_) throw std::bad_alloc();
  ::madvise(base_, size_, MADV_HUGEPAGE);
}

ColumnArena::ColumnArena(void* base, size_t bytes)
    : base_(static_cast<char*>(base)), size_(bytes), mapped_(true), keeps_(true) {}

ColumnArena::~ColumnArena() {
  if (mapped_)
    ::munmap(base_, size_);
  else
    std::free(base_);
}

void* ColumnArena::take(size_t bytes) {
  const size_t n = (bytes + 63) / 64 * 64;   // each share on its own cache lines
  if (n > size_ - used_) return nullptr;
  void* p = base_ + used_;
  used_ += n;
  return p;
}

bool ColumnArena::holds(const void* p) const {
  const auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base_);
  return a >= b && a < b + size_;
}

// ------------------------------------------------------------------ member
int32_t Member::rowLength() const {
  int32_t n = 0;
  for (const Var& v : vars) n += v.length;
  return n;
}

void Member::layout() {
  int32_t off = 0;
  for (Var& v : vars) {
    v.offset = off;
    off += v.length;
  }
  laidOut_ = vars.size();
}

void Member::ensureLayout() {
  if (laidOut_ != vars.size()) layout();
}

int Member::find(std::string_view name) const {
  const auto index = [this] {
    for (; indexed_ < vars.size(); ++indexed_) byName_.emplace(upperName(vars[indexed_].name), (int)indexed_);
  };
  if (indexed_ > vars.size()) {   // variables were dropped: start again
    byName_.clear();
    indexed_ = 0;
  }
  index();
  auto it = byName_.find(upperName(name));
  if (it == byName_.end()) return -1;
  if (!nameEq(vars[(size_t)it->second].name, name)) {   // the variables were replaced meanwhile
    byName_.clear();
    indexed_ = 0;
    index();
    it = byName_.find(upperName(name));
    if (it == byName_.end()) return -1;
  }
  return it->second;
}

void Member::appendBlankRow() {
  for (Var& v : vars) {
    if (v.type == kVarNumeric)
      v.num.push_back(std::bit_cast<double>(kMissingBits));
    else
      v.chr.append((size_t)v.length, ' ');
  }
  if (!deleted.empty()) deleted.push_back(0);
  ++nrows;
}

bool Member::needsSidecar() const {
  if (dsType != "DATA" || !label.empty() || !sortedBy.empty() || !indexes.empty() || !extAttrs.empty()) return true;
  for (const Var& v : vars)
    if (v.type != kVarNumeric || !v.label.empty() || !v.format.empty() || !v.informat.empty()) return true;
  return false;
}

void Member::compact() {
  if (ndeleted == 0 || deleted.empty()) {
    deleted.clear();
    ndeleted = 0;
    return;
  }
  for (Var& v : vars) {
    int64_t w = 0;
    for (int64_t r = 0; r < nrows; ++r) {
      if (deleted[(size_t)r]) continue;
      if (v.type == kVarNumeric)
        v.num[(size_t)w] = v.num[(size_t)r];
      else if (w != r)
        std::memcpy(&v.chr[(size_t)(w * v.length)], &v.chr[(size_t)(r * v.length)], (size_t)v.length);
      ++w;
    }
    if (v.type == kVarNumeric)
      v.num.resize((size_t)w);
    else
      v.chr.resize((size_t)(w * v.length));
  }
  nrows -= ndeleted;
  deleted.clear();
  ndeleted = 0;
}

// ------------------------------------------------------------------ CSV reading
namespace {

struct Field {
  const char* p;
  size_t n;
  bool quoted;
  int32_t col;
};

// What a scan of one record found: the record, the end of the block before
// the end of the record (read more and scan it again), or no record (an
// error; for the fast form, a record that needs the general scan).
enum class Scan { Record, More, No };

// Reads a finite number at p; null when there is none (or it is not
// finite): the value from_chars gives (numread.h).
inline const char* readPlainNumber(const char* p, const char* e, double& out) { return readDecimal(p, e, out); }

// The end of the number readPlainNumber reads at p, without its value: a
// plain number whose magnitude is far from the largest double is finite
// whatever its digits; anything else is read by readPlainNumber. Null
// where readPlainNumber gives null.
const char* skipPlainNumber(const char* p, const char* e) {
  const char* const s = p;
  if (p < e && *p == '-') ++p;
  while (p < e && *p == '0') ++p;
  const char* d = p;
  while (p < e && (unsigned)(*p - '0') < 10) ++p;
  const int64_t intDigits = p - d;
  int64_t fracDigits = 0;
  bool plain = p > s && (unsigned)(p[-1] - '0') < 10;
  if (plain && p < e && *p == '.') {
    d = ++p;
    while (p < e && (unsigned)(*p - '0') < 10) ++p;
    fracDigits = p - d;
    plain = p > d;
  }
  int64_t x = 0;
  if (plain && p < e && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    const bool eneg = q < e && *q == '-';
    if (q < e && (*q == '-' || *q == '+')) ++q;
    plain = q < e && (unsigned)(*q - '0') < 10;
    for (; q < e && (unsigned)(*q - '0') < 10; ++q)
      if (x < 100000) x = x * 10 + (*q - '0');
    if (eneg) x = -x;
    p = q;
  }
  // Between about 1e-300 and 1e300 (or zero) every such text is a finite
  // double; the rest, underflow included, goes the full way.
  if (plain && intDigits < 10000 && fracDigits < 50 && x >= -250 && intDigits + x <= 300) return p;
  double ignored = 0;
  return readPlainNumber(s, e, ignored);
}

// Splits the file into records of fields, reading it in blocks. Quoted
// fields keep their surrounding quotes stripped and "" pairs left for
// unquote(). The fields of a record point into the block: they hold until
// the next read.
class CsvScanner {
 public:
  explicit CsvScanner(size_t block) : cap_(std::max<size_t>(block, 4)) {}
  CsvScanner(const CsvScanner&) = delete;
  CsvScanner& operator=(const CsvScanner&) = delete;
  ~CsvScanner() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Opens the file and reads its first block, past a byte-order mark.
  bool open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return start();
  }
  // The file open as `fd`, read again from its start through a
  // descriptor of its own.
  bool openFd(int fd) {
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) != 0) return false;
    return start();
  }
  int fd() const { return fd_; }

 private:
  bool start() {
    if (fd_ < 0) return false;
    // A file smaller than the block is read in a block just past its size:
    // a large block of its own would be a fresh mapping of the process,
    // each of its pages taken anew, and given back when the read ends.
    struct stat st;
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 && (size_t)st.st_size < cap_)
      cap_ = std::max<size_t>((size_t)st.st_size + 1, 4);
    buf_.reset(new char[cap_]);
    p_ = e_ = buf_.get();
    while (!final_ && e_ - p_ < 3)
      if (!more()) return false;
    if (e_ - p_ >= 3 && (unsigned char)p_[0] == 0xEF && (unsigned char)p_[1] == 0xBB && (unsigned char)p_[2] == 0xBF)
      p_ += 3;
    return true;
  }

 public:
  // About how many records the file holds (at least as many, when the
  // first block is the whole file), from the lines of the first block.
  size_t recordsEstimate() const {
    const size_t lines = (size_t)std::count(p_, e_, '\n') + 1;
    if (final_) return lines;
    struct stat st;
    const double size = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? (double)st.st_size : 0.0;
    return (size_t)(1.05 * size / (double)(e_ - buf_.get()) * (double)lines) + 64;
  }
  // Keeps the unread part, moved to the front of the block, and reads after
  // it; the block doubles when that part fills it. False on a read error.
  bool more() {
    const size_t keep = e_ > p_ ? (size_t)(e_ - p_) : 0;
    if (keep == cap_) {
      std::unique_ptr<char[]> b(new char[cap_ * 2]);
      std::memcpy(b.get(), p_, keep);
      buf_ = std::move(b);
      cap_ *= 2;
    } else if (keep && p_ != buf_.get()) {
      std::memmove(buf_.get(), p_, keep);
    }
    p_ = buf_.get();
    e_ = p_ + keep;
    char* const end = buf_.get() + cap_;
    while (!final_ && e_ < end) {
      const ssize_t n = ::read(fd_, buf_.get() + (e_ - p_), (size_t)(end - e_));
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) final_ = true;
      e_ += n;
    }
    return true;
  }
  // Nothing is left to read. Reads the next block when the current one is
  // used up; false with `failed` set when that read fails.
  bool done(bool& failed) {
    if (p_ < e_ || final_) return p_ >= e_;
    failed = !more();
    return failed || p_ >= e_;
  }
  bool atEnd() const { return p_ >= e_ && final_; }

  // Scans one record; No with `err` on a malformed one.
  Scan next(std::vector<Field>& out, std::string& err) {
    out.clear();
    const char* const start = p_;
    recLine_ = line_;
    int32_t col = 1;
    for (;;) {
      Field f{p_, 0, false, col};
      if (p_ < e_ && *p_ == '"') {
        const int64_t startLine = line_;
        ++p_;
        f.p = p_;
        f.quoted = true;
        for (;;) {
          const char* q = (const char*)std::memchr(p_, '"', (size_t)(e_ - p_));
          if (!q) {
            if (!final_) return again(start);
            err = "line " + std::to_string(startLine) + ", column " + std::to_string(col) +
                  ": a quoted value is not terminated";
            return Scan::No;
          }
          line_ += std::count(p_, q, '\n');
          if (q + 1 >= e_ && !final_) return again(start);
          if (q + 1 < e_ && q[1] == '"') {
            p_ = q + 2;
            continue;
          }
          f.n = (size_t)(q - f.p);
          p_ = q + 1;
          break;
        }
        // only blanks may follow a closing quote
        while (p_ < e_ && *p_ == ' ') ++p_;
        if (p_ >= e_ && !final_) return again(start);
        if (p_ < e_ && *p_ != ',' && *p_ != '\n' && *p_ != '\r') {
          err = "line " + std::to_string(line_) + ", column " + std::to_string(col) +
                ": text follows the closing quote of a value";
          return Scan::No;
        }
      } else {
        const char* s = p_;
        while (p_ < e_ && *p_ != ',' && *p_ != '\n' && *p_ != '\r') ++p_;
        if (p_ >= e_ && !final_) return again(start);
        f.n = (size_t)(p_ - s);
      }
      out.push_back(f);
      if (p_ < e_ && *p_ == ',') {
        ++p_;
        ++col;
        continue;
      }
      if (p_ < e_ && *p_ == '\r' && ++p_ >= e_ && !final_) return again(start);
      if (p_ < e_ && *p_ == '\n') ++p_;
      ++line_;
      return Scan::Record;
    }
  }
  int64_t recordLine() const { return recLine_; }

  // The common record: nc plain numbers. Parses it into `out`; No leaves
  // the position alone for the general scan.
  // Only the fields whose `convert` flag is set (all when null) are
  // converted; the others are checked alone.
  Scan fastNumbers(size_t nc, double* out, const uint8_t* convert = nullptr) {
    const char* p = p_;
    for (size_t i = 0; i < nc; ++i) {
      if (p >= e_) return final_ ? Scan::No : Scan::More;
      const char c = *p;
      if (!((c >= '0' && c <= '9') || c == '-')) return Scan::No;  // '.', quotes, blanks, '+': the general path
      p = !convert || convert[i] ? readPlainNumber(p, e_, out[i]) : skipPlainNumber(p, e_);
      if (!p) return Scan::No;  // "-inf", "-nan", out of range: the general path
      if (i + 1 < nc) {
        if (p >= e_) return final_ ? Scan::No : Scan::More;
        if (*p != ',') return Scan::No;
        ++p;
      }
    }
    if (p < e_ && *p == '\r') ++p;
    if (p >= e_ && !final_) return Scan::More;
    if (p < e_) {
      if (*p != '\n') return Scan::No;
      ++p;
    }
    p_ = p;
    recLine_ = line_;
    ++line_;
    return Scan::Record;
  }

 private:
  Scan again(const char* start) {
    p_ = start;
    line_ = recLine_;
    return Scan::More;
  }

  int fd_ = -1;
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  const char* p_ = nullptr;
  const char* e_ = nullptr;
  bool final_ = false;
  int64_t line_ = 1;
  int64_t recLine_ = 1;
};

std::string unquote(const Field& f) {
  std::string s(f.p, f.n);
  if (!f.quoted) return s;
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    r += s[i];
    if (s[i] == '"' && i + 1 < s.size() && s[i + 1] == '"') ++i;
  }
  return r;
}

bool readFile(const std::string& path, std::string& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::fseek(f, 0, SEEK_END);
  const long n = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  out.resize(n > 0 ? (size_t)n : 0);
  const size_t got = n > 0 ? std::fread(out.data(), 1, (size_t)n, f) : 0;
  std::fclose(f);
  return got == out.size();
}

int parseSidecar(const std::string& text, Member& m, std::string& err) {
  std::string why;
  if (!shallowJson(text, why)) {
    err = "the description file is " + why;
    return kStatusBadData;
  }
  json j;
  try {
    j = json::parse(text);
  } catch (const std::exception& e) {
    err = std::string("the description file is not valid JSON (") + e.what() + ")";
    return kStatusBadData;
  }
  try {
    if (!j.is_object() || !j.contains("variables") || !j["variables"].is_array()) {
      err = "the description file has no variable list";
      return kStatusBadData;
    }
    m.dsType = j.value("memtype", std::string("DATA"));
    m.label = j.value("label", std::string());
    for (const json& v : j["variables"]) {
      Var var;
      var.name = v.at("name").get<std::string>();
      const std::string type = v.value("type", std::string("num"));
      if (type == "num") {
        var.type = kVarNumeric;
        var.length = 8;
      } else if (type == "char") {
        var.type = kVarCharacter;
        // The length is read whole and checked before it is narrowed: a
        // value past the range of an int must not wrap into a small one.
        var.length = 8;
        if (v.contains("length")) {
          const json& len = v["length"];
          const bool whole = len.is_number_integer();
          const bool inRange = whole && (len.is_number_unsigned() ? len.get<uint64_t>() <= 32767
                                                                  : len.get<int64_t>() >= 1 && len.get<int64_t>() <= 32767);
          if (!inRange) {
            err = "variable " + var.name + " has the length " + len.dump(-1, ' ', false, json::error_handler_t::replace) +
                  "; a character length is a whole number from 1 to 32767";
            return kStatusBadData;
          }
          var.length = (int32_t)len.get<int64_t>();
          if (var.length < 1) {
            err = "variable " + var.name + " has the length 0; a character length is a whole number from 1 to 32767";
            return kStatusBadData;
          }
        }
      } else {
        err = "variable " + var.name + " has an unknown type '" + type + "'";
        return kStatusBadData;
      }
      var.label = v.value("label", std::string());
      var.format = v.value("format", std::string());
      var.informat = v.value("informat", std::string());
      m.vars.push_back(std::move(var));
    }
    if (j.contains("sortedby"))
      for (const json& s : j["sortedby"]) m.sortedBy.push_back({s.at("name").get<std::string>(), s.value("descending", false)});
    if (j.contains("indexes"))
      for (const json& x : j["indexes"]) {
        IndexDef d;
        d.name = x.at("name").get<std::string>();
        d.options = x.value("unique", false) ? 1 : 0;
        for (const json& n : x.at("vars")) {
          const int k = m.find(n.get<std::string>());
          if (k < 0) {
            err = "index " + d.name + " names an unknown variable";
            return kStatusBadData;
          }
          d.vars.push_back(k);
        }
        m.indexes.push_back(std::move(d));
      }
    if (j.contains("attributes") && !j["attributes"].is_null()) m.extAttrs = j["attributes"].dump();
  } catch (const std::exception& e) {
    err = std::string("the description file is malformed (") + e.what() + ")";
    return kStatusBadData;
  }
  return 0;
}

}  // namespace

// The numeric values of the columns a read left out, parsed by that read,
// in a temporary file that no name reaches. Two layouts:
// - by column (span > 0): the rows of parked column s from byte s * span
//   on, a multiple of the page size, so that a column comes back as one
//   mapping of the file's pages (map) or one read; the rows of a file
//   longer than its estimate foretold, past the room each column has,
//   follow by block after the columns;
// - by block (span 0), for files so wide that a block holds few rows of
//   each column: blocks of rows, each holding the values of every parked
//   column in turn (the rows of one column together, so that one column
//   is read back with one read a block).
struct ParkedColumns {
  static constexpr size_t kMapPages = 16;   // smaller columns are read, not mapped
  struct Block {
    int64_t offset, firstRow, rows;
  };
  std::FILE* file = nullptr;
  std::vector<int32_t> slot;   // per variable: its place in the file, -1 when not parked
  int32_t width = 0;           // the parked columns
  int64_t span = 0;            // by column: the bytes each column has
  int64_t rows = 0;            // by column: the rows written
  std::vector<Block> blocks;   // by block (by column: the rows past `rows`)
  ParkedColumns() = default;
  ParkedColumns(const ParkedColumns&) = delete;
  ParkedColumns& operator=(const ParkedColumns&) = delete;
  ~ParkedColumns() {
    if (file) std::fclose(file);
  }
  bool has(size_t var) const { return var < slot.size() && slot[var] >= 0; }
  // The values of variable `var` over `n` rows into `out`; false when
  // the file does not give them all.
  bool read(size_t var, int64_t n, double* out) const {
    const auto readAt = [&](char* to, size_t bytes, off_t at) {
      size_t done = 0;
      while (done < bytes) {
        const ssize_t k = ::pread(::fileno(file), to + done, bytes - done, at + (off_t)done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += (size_t)k;
      }
      return true;
    };
    int64_t got = 0;
    if (span > 0) {
      if (rows > n || (rows > 0 && !readAt((char*)out, (size_t)rows * sizeof(double), (off_t)(slot[var] * span))))
        return false;
      got = rows;
    }
    for (const Block& b : blocks) {
      if (b.firstRow != got || got + b.rows > n) return false;
      const size_t bytes = (size_t)b.rows * sizeof(double);
      if (!readAt((char*)(out + got), bytes, (off_t)(b.offset + (int64_t)slot[var] * b.rows * (int64_t)sizeof(double))))
        return false;
      got += b.rows;
    }
    return got == n;
  }
  // By column: variable `var` over `n` rows as a private mapping of the
  // file's pages (no new memory until the column writes to them); empty
  // when the layout is by block, the mapping cannot be made or the column
  // is small: a read of a few pages costs less than a mapping of its own
  // (its calls, page tables and, when it goes, the flush of every thread's
  // view of it), and a column of a few rows would take a whole page.
  NumColumn map(size_t var, int64_t n) const {
    if (span == 0 || rows != n || n == 0) return {};
    const size_t page = (size_t)::sysconf(_SC_PAGESIZE);
    if ((size_t)n * sizeof(double) < kMapPages * page) return {};
    const size_t len = ((size_t)n * sizeof(double) + page - 1) / page * page;
    // mapped readable with its pages in, then writable: a private mapping
    // filled while writable would copy every page
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, ::fileno(file), (off_t)(slot[var] * span));
    if (p == MAP_FAILED) return {};
    if (::mprotect(p, len, PROT_READ | PROT_WRITE) != 0) {
      ::munmap(p, len);
      return {};
    }
    auto arena = std::make_shared<ColumnArena>(p, len);
    NumColumn col((size_t)n, ColumnAllocator<double>(arena));
    arena->valuesTaken();
    return col;
  }
};

MemberSource::MemberSource() = default;

int64_t MemberSource::parkedDiskBytes() const {
  struct stat st;
  if (!parked || !parked->file || ::fstat(::fileno(parked->file), &st) != 0) return 0;
  return (int64_t)st.st_blocks * 512;
}

int64_t freeBytesAt(const std::string& dir) {
  if (const char* e = std::getenv("TARVELIX_TEST_FREE_BYTES"); e && *e) {
    char* end = nullptr;
    const long long v = std::strtoll(e, &end, 10);
    if (end && *end == 0 && v >= 0) return v;
  }
  struct statvfs fsInfo;
  if (dir.empty() || ::statvfs(dir.c_str(), &fsInfo) != 0) return -1;
  const double bytes = (double)fsInfo.f_bavail * (double)fsInfo.f_frsize;
  return bytes >= 9.2e18 ? INT64_MAX : (int64_t)bytes;
}

MemberSource::~MemberSource() {
  if (fd >= 0) ::close(fd);
}

namespace {

// Writes the values of parked columns as a read parses them: a row's
// values go to set(), endRow() closes the row, and a full block of rows
// is written out. The block is staged as it is written, column after
// column (a column's rows `cap_` apart). By column, each column of a
// block goes to its place; by block, a full block goes out as it stands
// and a short last one after its columns are moved together. A failed
// write stops the parking (ok() false): the columns are then read from
// the text when wanted; so does a file whose values would take more than
// `limit` bytes of disk. Parking that stops gives the file's space back
// at once. A file read by column that holds more rows than the room its
// estimate gave parks the rows past that room by block, after the
// columns' room.
class Parker {
 public:
  // `rows`: about how many rows the file holds; a block holds at most 4 MB.
  Parker(ParkedColumns& p, size_t rows, int64_t limit) : p_(p), limit_(limit) {
    cap_ = std::max<int64_t>(1, std::min<int64_t>((int64_t)rows + 1, (int64_t(1) << 19) / std::max<int32_t>(p.width, 1)));
    stage_.resize((size_t)(cap_ * p.width));
    // By column when a block holds the whole file or at least 1,024 rows
    // of each column (up to 512 columns): a column wanted later is then
    // one run of the file, mapped or read whole, instead of a fresh column
    // cleared and filled by a read a block; each write is still 8 KB or
    // more. Twice the estimate's room, which costs nothing until written
    // (the file is sparse).
    if (cap_ > (int64_t)rows || cap_ >= 1024) {
      const int64_t page = (int64_t)::sysconf(_SC_PAGESIZE);
      p.span = ((2 * (int64_t)rows + 1024) * (int64_t)sizeof(double) + page - 1) / page * page;
    }
  }
  bool ok() const { return ok_; }
  // The value of the parked column in place `slot` of the current row.
  void set(int32_t slot, double v) { stage_[(size_t)(slot * cap_ + n_)] = v; }
  void endRow() {
    if (++n_ == cap_) flush();
  }
  // Writes the rows staged; true when every write went through. Once the
  // parking stopped, the rows staged are dropped.
  bool flush() {
    if (!ok_) n_ = 0;
    if (!ok_ || n_ == 0) return ok_;
    const int32_t w = p_.width;
    // the rows staged fit the room the free space gave, or parking stops
    ok_ = (first_ + n_) * (int64_t)w * (int64_t)sizeof(double) <= limit_;
    if (ok_ && p_.span > 0 && (first_ + n_) * (int64_t)sizeof(double) <= p_.span) {
      for (int32_t c = 0; ok_ && c < w; ++c)
        ok_ = writeAt(&stage_[(size_t)(c * cap_)], (size_t)n_ * sizeof(double),
                      c * p_.span + first_ * (int64_t)sizeof(double));
      first_ += n_;
      if (ok_) p_.rows = first_;
    } else if (ok_) {
      // by block, or by block after the columns' room, which the rows
      // outgrew
      if (end_ == 0) end_ = (int64_t)w * p_.span;
      if (n_ < cap_)
        for (int32_t c = 1; c < w; ++c)
          std::memmove(&stage_[(size_t)(c * n_)], &stage_[(size_t)(c * cap_)], (size_t)n_ * sizeof(double));
      const size_t bytes = (size_t)(n_ * w) * sizeof(double);
      ok_ = writeAt(stage_.data(), bytes, end_);
      if (ok_) p_.blocks.push_back({end_, first_, n_});
      end_ += (int64_t)bytes;
      first_ += n_;
    }
    n_ = 0;
    if (!ok_) release();
    return ok_;
  }

 private:
  // Parking stopped: the values written so far leave the disk now, not
  // when the read ends. (The staging room stays: the rows still read are
  // staged and dropped.)
  void release() {
    if (p_.file && ::ftruncate(::fileno(p_.file), 0) != 0) {
      // the file still goes when the read ends
    }
    p_.rows = 0;
    p_.blocks.clear();
  }

  bool writeAt(const double* from, size_t bytes, int64_t at) {
    size_t done = 0;
    while (done < bytes) {
      const ssize_t k = ::pwrite(::fileno(p_.file), (const char*)from + done, bytes - done, (off_t)(at + (int64_t)done));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      done += (size_t)k;
    }
    return true;
  }

  ParkedColumns& p_;
  int64_t limit_;
  std::vector<double> stage_;
  int64_t cap_ = 1, n_ = 0, first_ = 0, end_ = 0;
  bool ok_ = true;
};

// What the stages of loadColumns share: the member being read, the last
// record and why a read stopped, and the flags of the header's columns.
struct ColumnLoad {
  Member& m;
  std::string& error;
  // The file of an earlier read, unchanged since (the caller checked its
  // size and time of change): its columns left out are not checked again.
  bool trusted = false;
  bool typed = false;  // the variables come with their types
  std::vector<Field> fields;
  int32_t status = kStatusBadData;  // after nextRecord gave No
  size_t nc = 0;                    // the header's variables
  std::vector<uint8_t> keep, isChar;
  // Pass 1: the columns parsed (kept or parked), those that turned
  // character, and the first value of each column that is not finite.
  std::vector<uint8_t> parse, turned;
  std::vector<std::string> notFinite;
  std::vector<int64_t> notFiniteLine;
  bool anyChar = false;
  int64_t rows = 0;
  std::unique_ptr<ParkedColumns> parked;
  std::unique_ptr<Parker> parker;

  ColumnLoad(Member& member, std::string& err) : m(member), error(err) {}
  int unreadable() {
    error = "the file cannot be read";
    return kStatusIo;
  }
  // The next record of the file, reading on as needed: Record, or No with
  // `error` and `status` set.
  Scan nextRecord(CsvScanner& s) {
    for (;;) {
      const Scan r = s.next(fields, error);
      if (r != Scan::More) return r;
      if (!s.more()) {
        status = unreadable();
        return Scan::No;
      }
    }
  }
  // A record of one empty unquoted field: a blank line, not a row.
  bool blankRecord() const { return fields.size() == 1 && fields[0].n == 0 && !fields[0].quoted; }
};

// Something of the member's name that is not a file is said as what it
// is, not as a member that does not exist.
int notAFile(const std::string& csvPath, std::string& error) {
  std::error_code ec;
  const fs::file_status st = fs::status(csvPath, ec);
  if (!ec && fs::exists(st)) {
    error = "its file " + fs::path(csvPath).filename().string() +
            (fs::is_directory(st) ? " is a directory" : " is not a regular file") + ", not a data set";
    return kStatusIo;
  }
  error.clear();
  return kStatusMemberMissing;
}

// The variables with their types: those of `preset`, else those of the
// description file when there is one (then L.typed).
int readVariables(ColumnLoad& L, const Member* preset, const std::string& metaPath) {
  std::error_code ec;
  if (preset) {
    for (const Var& v : preset->vars) {
      Var var;
      var.name = v.name;
      var.type = v.type;
      var.length = v.length;
      L.m.vars.push_back(std::move(var));
    }
    L.typed = true;
  } else if (fs::is_regular_file(metaPath, ec)) {
    std::string meta;
    if (!readFile(metaPath, meta)) {
      L.error = "the description file cannot be read";
      return kStatusIo;
    }
    if (int rc = parseSidecar(meta, L.m, L.error)) return rc;
    L.typed = true;
  }
  return 0;
}

// The names of the header record (L.fields), trimmed, each valid and once.
int readHeader(ColumnLoad& L, std::vector<std::string>& names) {
  std::unordered_set<std::string> seen;   // upper-case names: a wide header stays linear
  seen.reserve(L.fields.size());
  for (const Field& f : L.fields) {
    std::string n = unquote(f);
    while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.pop_back();
    size_t lead = 0;
    while (lead < n.size() && (n[lead] == ' ' || n[lead] == '\t')) ++lead;
    n = n.substr(lead);
    if (!validVarName(n)) {
      L.error = "line 1, column " + std::to_string(f.col) + ": '" + n + "' is not a valid variable name";
      return kStatusBadData;
    }
    if (!seen.insert(upperName(n)).second) {
      L.error = "line 1, column " + std::to_string(f.col) + ": the variable name " + n + " appears twice";
      return kStatusBadData;
    }
    names.push_back(n);
  }
  return 0;
}

// The header against the described variables, or the variables the header
// names when none are described.
int matchHeader(ColumnLoad& L, const std::vector<std::string>& names) {
  const size_t nc = names.size();
  Member& m = L.m;
  if (!L.typed) {
    m.vars.resize(nc);
    for (size_t i = 0; i < nc; ++i) m.vars[i].name = names[i];
    return 0;
  }
  if (m.vars.size() != nc) {
    L.error = "the description lists " + std::to_string(m.vars.size()) + " variables but the header has " +
              std::to_string(nc);
    return kStatusBadData;
  }
  for (size_t i = 0; i < nc; ++i)
    if (!nameEq(m.vars[i].name, names[i])) {
      L.error = "line 1, column " + std::to_string(i + 1) + ": the header names " + names[i] +
                " where the description has " + m.vars[i].name;
      return kStatusBadData;
    }
  return 0;
}

// The kept numeric columns share one region sized for the estimated rows
// (the known rows, when the caller knows them).
void reserveNumeric(ColumnLoad& L, size_t reserveRows) {
  size_t numeric = 0;
  for (size_t i = 0; i < L.nc; ++i) numeric += !L.isChar[i] && L.keep[i];
  std::shared_ptr<ColumnArena> arena;
  const size_t share = (reserveRows * sizeof(double) + 63) / 64 * 64;
  if (numeric && numeric * share >= kHugePage) arena = std::make_shared<ColumnArena>(numeric * share);
  for (size_t i = 0; i < L.nc; ++i)
    if (!L.isChar[i] && L.keep[i]) {
      L.m.vars[i].num = NumColumn(ColumnAllocator<double>(arena));
      L.m.vars[i].num.reserve(reserveRows);
    }
}

// The directory of a file's path ("." for a bare name).
std::string parentDir(const std::string& path) {
  const std::string d = fs::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

// The numeric columns left out, parsed all the same and parked (see
// ParkedColumns) in a temporary file beside the member; none when there
// are none, the file cannot be made, or their estimated values would take
// more than a quarter of the space free there (the rest stays for what
// the step writes; the values are then read from the text when wanted).
void startParking(ColumnLoad& L, const std::string& csvPath, size_t reserveRows) {
  L.parked = std::make_unique<ParkedColumns>();
  L.parked->slot.assign(L.nc, -1);
  for (size_t i = 0; i < L.nc; ++i)
    if (!L.isChar[i] && !L.keep[i]) L.parked->slot[i] = L.parked->width++;
  const int64_t freeBytes = L.parked->width > 0 ? freeBytesAt(parentDir(csvPath)) : -1;
  const int64_t limit = freeBytes > 0 ? freeBytes / 4 : 0;
  const double estimate = (double)L.parked->width * ((double)reserveRows + 1.0) * (double)sizeof(double);
  std::string tmpName;
  if (L.parked->width > 0 && estimate <= (double)limit &&
      (L.parked->file = createTempBeside(csvPath, tmpName, true)) != nullptr) {
    std::remove(tmpName.c_str());
    L.parker = std::make_unique<Parker>(*L.parked, reserveRows, limit);
  } else {
    L.parked.reset();
  }
}

// The numbers of a record read field by field (L.fields, from line `ln`).
// An untyped column that meets a value that is not a number turns
// character, and then allNumeric is off.
int numberRecord(ColumnLoad& L, int64_t ln, bool& allNumeric) {
  Member& m = L.m;
  for (size_t i = 0; i < L.nc; ++i) {
    if (L.isChar[i]) continue;
    const Field& f = L.fields[i];
    if (!L.parse[i]) {
      // A column left out: a file read again was checked at its first
      // read; otherwise a plain number needs no value.
      if (L.trusted) continue;
      const char* const e = f.p + f.n;
      if (!f.quoted && f.n && ((unsigned)(f.p[0] - '0') < 10 || f.p[0] == '-') && skipPlainNumber(f.p, e) == e)
        continue;
    }
    // A plain number is read as the fast form reads it (the same double);
    // anything else (blanks, missing codes, words, underflow) the long way.
    double v = 0;
    const char* const fe = f.p + f.n;
    const bool plain = !f.quoted && f.n && ((unsigned)(f.p[0] - '0') < 10 || f.p[0] == '-') &&
                       readPlainNumber(f.p, fe, v) == fe;
    const NumberForm form =
        plain ? NumberForm::Value : f.quoted ? NumberForm::Text : readNumber(std::string_view(f.p, f.n), v);
    if (form == NumberForm::Value) {
      if (L.keep[i]) m.vars[i].num.push_back(v);
      if (L.parker && L.parked->slot[i] >= 0) L.parker->set(L.parked->slot[i], v);
      continue;
    }
    if (L.typed) {
      L.error = "line " + std::to_string(ln) + ", column " + std::to_string(i + 1) + ": '" + unquote(f) +
                "' is not " + (form == NumberForm::NotFinite ? "a finite number" : "a number") + ", but " +
                m.vars[i].name + " is numeric";
      return kStatusBadData;
    }
    if (form == NumberForm::NotFinite) {
      // An error only if the column stays numeric: a later text makes it
      // a character column, where "inf" is a text like any other.
      if (L.notFinite[i].empty()) {
        L.notFinite[i] = unquote(f);
        L.notFiniteLine[i] = ln;
      }
      if (L.keep[i]) m.vars[i].num.push_back(std::bit_cast<double>(kMissingBits));
      if (L.parker && L.parked->slot[i] >= 0) L.parker->set(L.parked->slot[i], std::bit_cast<double>(kMissingBits));
      continue;
    }
    // a column that turns character is parked no more
    if (L.parked) L.parked->slot[i] = -1;
    L.isChar[i] = 1;
    L.turned[i] = 1;
    L.anyChar = true;
    allNumeric = false;
    m.vars[i].num.clear();
    m.vars[i].num.shrink_to_fit();
  }
  return 0;
}

// Pass 1: numbers into numeric columns, all-numeric records the fast way,
// the others field by field (numberRecord); L.rows counts the rows.
int readNumbers(ColumnLoad& L, CsvScanner& sc) {
  const size_t nc = L.nc;
  Member& m = L.m;
  const std::vector<uint8_t>& keep = L.keep;
  bool allParsed = true;
  for (size_t i = 0; i < nc; ++i) allParsed &= L.parse[i] != 0;
  std::vector<double> fast(nc);
  bool allNumeric = !L.anyChar;
  for (;;) {
    bool failed = false;
    if (sc.done(failed)) {
      if (failed) return L.unreadable();
      break;
    }
    if (allNumeric) {
      const Scan r = sc.fastNumbers(nc, fast.data(), allParsed ? nullptr : L.parse.data());
      if (r == Scan::Record) {
        for (size_t i = 0; i < nc; ++i)
          if (keep[i]) m.vars[i].num.push_back(fast[i]);
        if (L.parker) {
          for (size_t i = 0; i < nc; ++i)
            if (L.parked->slot[i] >= 0) L.parker->set(L.parked->slot[i], fast[i]);
          L.parker->endRow();
        }
        ++L.rows;
        continue;
      }
      if (r == Scan::More) {
        if (!sc.more()) return L.unreadable();
        continue;
      }
    }
    if (L.nextRecord(sc) != Scan::Record) return L.status;
    const int64_t ln = sc.recordLine();
    if (L.blankRecord()) continue;
    if (L.fields.size() != nc) {
      L.error = "line " + std::to_string(ln) + ": " + std::to_string(L.fields.size()) +
                " values where the header has " + std::to_string(nc) + " variables";
      return kStatusBadData;
    }
    if (int rc = numberRecord(L, ln, allNumeric)) return rc;
    if (L.parker) L.parker->endRow();
    ++L.rows;
  }
  return 0;
}

// A value that is not finite in a column that stayed numeric.
int checkFinite(ColumnLoad& L) {
  for (size_t i = 0; i < L.nc; ++i)
    if (!L.isChar[i] && !L.notFinite[i].empty()) {
      L.error = "line " + std::to_string(L.notFiniteLine[i]) + ", column " + std::to_string(i + 1) + ": '" +
                L.notFinite[i] + "' in the numeric column " + L.m.vars[i].name +
                " is not a finite number (numeric values are finite numbers or missing values)";
      return kStatusBadData;
    }
  return 0;
}

// The character columns from the texts of pass 2: a column that turned
// character takes its longest text as its length, and a text longer than
// its column allows is refused at the line of the first such.
int fillTextColumns(ColumnLoad& L, std::vector<std::vector<std::string>>& texts, const std::vector<size_t>& longest,
                    const std::vector<int64_t>& tooLongLine) {
  const int64_t rows = L.rows;
  for (size_t i = 0; i < L.nc; ++i) {
    if (!L.isChar[i]) continue;
    Var& v = L.m.vars[i];
    if (L.turned[i]) {
      v.type = kVarCharacter;
      v.length = (int32_t)std::min<size_t>(longest[i], 32767);
    }
    if (tooLongLine[i] >= 0) {
      L.error = "line " + std::to_string(tooLongLine[i]) + ", column " + std::to_string(i + 1) + ": the value of " +
                v.name + " is longer than its length " + std::to_string(v.length);
      return kStatusBadData;
    }
    if (!L.keep[i]) continue;
    v.chr.assign((size_t)(rows * v.length), ' ');
    for (int64_t r = 0; r < rows; ++r) {
      const std::string_view t = trimRight(texts[i][(size_t)r]);
      std::memcpy(&v.chr[(size_t)(r * v.length)], t.data(), t.size());
    }
  }
  return 0;
}

// Pass 2: the texts of the character columns, from a second reading of the
// file (its descriptor in `sc`); a file that changed meanwhile is refused.
// Each column is checked as it is read: its longest text and the line of
// its first value longer than the column allows.
int readTexts(ColumnLoad& L, const CsvScanner& sc, size_t blockBytes) {
  const size_t nc = L.nc;
  const int64_t rows = L.rows;
  std::vector<std::vector<std::string>> texts(nc);
  std::vector<size_t> longest(nc, 1);
  std::vector<int64_t> tooLongLine(nc, -1);
  int64_t seen = 0;   // rows read (blank lines are not rows)
  CsvScanner sc2(blockBytes);
  const auto changed = [&] {
    L.error = "the file changed while it was read";
    return kStatusIo;
  };
  if (!sc2.openFd(sc.fd())) return L.unreadable();
  if (L.nextRecord(sc2) != Scan::Record || L.fields.size() != nc) return changed();
  for (;;) {
    bool failed = false;
    if (sc2.done(failed)) {
      if (failed) return L.unreadable();
      break;
    }
    if (L.nextRecord(sc2) != Scan::Record) return changed();
    if (L.blankRecord()) continue;
    if (L.fields.size() != nc || seen == rows) return changed();
    ++seen;
    for (size_t i = 0; i < nc; ++i) {
      if (!L.isChar[i] || (L.trusted && !L.keep[i])) continue;
      std::string t = unquote(L.fields[i]);
      const size_t len = trimRight(t).size();
      longest[i] = std::max(longest[i], len);
      const size_t limit = L.turned[i] ? 32767 : (size_t)L.m.vars[i].length;
      if (len > limit && tooLongLine[i] < 0) tooLongLine[i] = sc2.recordLine();
      if (L.keep[i]) texts[i].push_back(std::move(t));
    }
  }
  if (seen != rows) return changed();
  return fillTextColumns(L, texts, longest, tooLongLine);
}

// Hands the file's descriptor (a copy of the scanner's), its size and time
// of change, and the parked columns to the caller's source.
int keepFileOpen(ColumnLoad& L, const CsvScanner& sc, MemberSource* keepOpen) {
  keepOpen->parked.reset();
  if (L.parker && L.parker->flush()) keepOpen->parked = std::move(L.parked);
  if (keepOpen->fd >= 0) ::close(keepOpen->fd);
  keepOpen->fd = ::fcntl(sc.fd(), F_DUPFD_CLOEXEC, 0);
  struct stat st;
  if (keepOpen->fd < 0 || ::fstat(keepOpen->fd, &st) != 0) return L.unreadable();
  keepOpen->size = (int64_t)st.st_size;
  keepOpen->mtimeNs = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
  return 0;
}

// The loader of loadMember and loadMemberColumns. With `source` open the
// file is read through its descriptor and `preset` (the member an earlier
// read of it made) gives the variables, so no description file is read;
// otherwise the file is opened by path and, with `keepOpen`, its
// descriptor handed there, with the columns left out parked when `park`
// is set.
int loadColumns(const std::string& csvPath, const std::string& metaPath, Member& m, std::string& error,
                const std::vector<uint8_t>& keepIn, size_t blockBytes, int64_t rowsHint, const MemberSource* source,
                const Member* preset, MemberSource* keepOpen, bool park = false) {
  std::error_code ec;
  if (!source && !fs::is_regular_file(csvPath, ec)) return notAFile(csvPath, error);
  CsvScanner sc(blockBytes);
  ColumnLoad L(m, error);
  if (source ? !sc.openFd(source->fd) : !sc.open(csvPath)) return L.unreadable();
  L.trusted = source != nullptr;
  m = Member{};
  if (int rc = readVariables(L, preset, metaPath)) return rc;
  {
    struct stat st;
    if (::stat(csvPath.c_str(), &st) == 0) m.timestamp = (double)st.st_mtim.tv_sec + 1e-9 * (double)st.st_mtim.tv_nsec;
  }
  if (sc.atEnd()) {
    if (L.typed) {
      error = "the file is empty but the description lists variables";
      return kStatusBadData;
    }
    return 0;  // a member without variables
  }
  if (L.nextRecord(sc) != Scan::Record) return L.status;
  std::vector<std::string> names;
  if (int rc = readHeader(L, names)) return rc;
  const size_t nc = L.nc = names.size();
  L.keep.assign(nc, 1);
  if (!keepIn.empty())
    for (size_t i = 0; i < nc; ++i) L.keep[i] = i < keepIn.size() && keepIn[i];
  if (int rc = matchHeader(L, names)) return rc;

  // Pass 1: numbers into numeric columns; an untyped column that meets a
  // value that is not a number becomes character (its texts come in pass 2).
  L.isChar.assign(nc, 0);
  for (size_t i = 0; i < nc; ++i) L.isChar[i] = m.vars[i].type == kVarCharacter;
  const size_t reserveRows = rowsHint >= 0 ? (size_t)rowsHint : sc.recordsEstimate();
  reserveNumeric(L, reserveRows);
  if (park && keepOpen && !L.trusted) startParking(L, csvPath, reserveRows);
  L.parse = L.keep;
  if (L.parked)
    for (size_t i = 0; i < nc; ++i) L.parse[i] |= L.parked->has(i);
  L.turned.assign(nc, 0);
  L.notFinite.assign(nc, std::string());
  L.notFiniteLine.assign(nc, 0);
  for (size_t i = 0; i < nc; ++i) L.anyChar |= L.isChar[i] != 0;
  if (int rc = readNumbers(L, sc)) return rc;
  if (int rc = checkFinite(L)) return rc;
  m.nrows = L.rows;

  // A file read again needs its texts only for the character columns kept.
  bool textsWanted = !L.trusted;
  for (size_t i = 0; i < nc; ++i) textsWanted |= L.isChar[i] && L.keep[i];
  if (L.anyChar && textsWanted)
    if (int rc = readTexts(L, sc, blockBytes)) return rc;
  for (size_t i = 0; i < nc; ++i) m.vars[i].held = L.keep[i] != 0;
  m.layout();
  if (keepOpen) return keepFileOpen(L, sc, keepOpen);
  return 0;
}

}  // namespace

int loadMember(const std::string& csvPath, const std::string& metaPath, const std::string& display, Member& m,
               std::string& error, size_t blockBytes) {
  (void)display;
  return loadColumns(csvPath, metaPath, m, error, {}, blockBytes, -1, nullptr, nullptr, nullptr);
}

int loadMemberColumns(const std::string& csvPath, const std::string& metaPath, const std::string& display, Member& m,
                      std::string& error, const std::vector<uint8_t>& keep, size_t blockBytes, int64_t rowsHint,
                      MemberSource* keepOpen, bool park) {
  (void)display;
  return loadColumns(csvPath, metaPath, m, error, keep, blockBytes, rowsHint, nullptr, nullptr, keepOpen, park);
}

int loadMoreColumns(const MemberSource& source, Member& m, std::string& error, const std::vector<uint8_t>& want,
                    size_t blockBytes) {
  std::vector<uint8_t> need(m.vars.size(), 0);
  bool any = false;
  for (size_t i = 0; i < m.vars.size(); ++i) {
    need[i] = i < want.size() && want[i] && !m.vars[i].held;
    any |= need[i] != 0;
  }
  // The parked columns: as the first read parsed them. They join `m` with
  // the others, so that a failed read of those leaves `m` as it was.
  std::vector<std::pair<size_t, NumColumn>> parked;
  if (source.parked) {
    for (size_t i = 0; i < need.size(); ++i) {
      if (!need[i] || m.vars[i].type != kVarNumeric || !source.parked->has(i)) continue;
      NumColumn col = source.parked->map(i, m.nrows);
      if (col.size() != (size_t)m.nrows) {
        col = NumColumn((size_t)m.nrows);
        if (!source.parked->read(i, m.nrows, col.data())) continue;   // read from the text below
      }
      parked.emplace_back(i, std::move(col));
      need[i] = 0;
    }
    any = std::find(need.begin(), need.end(), uint8_t(1)) != need.end();
  }
  const auto takeParked = [&] {
    for (auto& [i, col] : parked) {
      m.vars[i].num = std::move(col);
      m.vars[i].held = true;
    }
    return 0;
  };
  if (!any) return takeParked();
  const auto changed = [&] {
    error = "the file changed after it was opened";
    return kStatusIo;
  };
  struct stat st;
  if (source.fd < 0 || ::fstat(source.fd, &st) != 0) {
    error = "the file cannot be read";
    return kStatusIo;
  }
  if ((int64_t)st.st_size != source.size ||
      (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec != source.mtimeNs)
    return changed();
  Member fresh;
  if (const int rc = loadColumns("", "", fresh, error, need, blockBytes, m.nrows, &source, &m, nullptr)) {
    if (rc == kStatusBadData) return changed();
    return rc;
  }
  if (fresh.nrows != m.nrows || fresh.vars.size() != m.vars.size()) return changed();
  for (size_t i = 0; i < m.vars.size(); ++i)
    if (fresh.vars[i].type != m.vars[i].type || fresh.vars[i].length != m.vars[i].length) return changed();
  for (size_t i = 0; i < m.vars.size(); ++i)
    if (need[i]) {
      m.vars[i].num = std::move(fresh.vars[i].num);
      m.vars[i].chr = std::move(fresh.vars[i].chr);
      m.vars[i].held = true;
    }
  return takeParked();
}

int64_t heldBytes(const Member& m) {
  int64_t n = 0;
  for (const Var& v : m.vars)
    if (v.held) n += v.type == kVarNumeric ? (int64_t)v.num.size() * 8 : (int64_t)v.chr.size();
  return n;
}

// ------------------------------------------------------------------ writing
namespace {

bool needsQuotes(std::string_view s) {
  if (s.empty()) return true;  // an empty character value is not a missing number
  if (s.front() == ' ' || s.front() == '\t') return true;
  for (char c : s)
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  double d;
  return parseNumber(s, d);  // keep texts that look like numbers texts
}

// The shortest round-trip texts of numbers, remembered by their bit
// patterns in a direct-mapped table: the numeric columns of a large data
// set repeat their values (identifiers, counters, data carried along from
// row to row), and formatting is most of the cost of writing them. A value
// met again is copied; any other is formatted and takes its slot. The text
// is the same either way.
class NumberTexts {
 public:
  // Writes the text of x at p (room for 32 characters, all of which may be
  // overwritten); returns its end.
  char* put(char* p, double x) {
    if (++puts_ > growAt_) [[unlikely]]
      grow();
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    Slot& s = slots_[(size_t)((bits * 0x9E3779B97F4A7C15ull) >> (64 - bits_))];
    if (s.len == 0 || s.bits != bits) {
      static_assert(sizeof s.text >= kNumberTextRoom);
      s.len = (uint8_t)(writeNumberText(s.text, x) - s.text);
      s.bits = bits;
    }
    // A fixed-size copy (no call): the room at p is larger than any text.
    static_assert(sizeof s.text >= kLongest);
    std::memcpy(p, s.text, kLongest);
    return p + s.len;
  }

 private:
  // The table starts at 2^kFirstBits slots and grows eightfold, up to
  // 2^kBits, each time the numbers written reach four times its size: a
  // table of a few rows does not clear the full table's 400 KB.
  static constexpr int kFirstBits = 7, kBits = 13;
  static constexpr size_t kLongest = kNumberTextMax;
  struct Slot {
    uint64_t bits = 0;
    uint8_t len = 0;  // 0: empty
    char text[39];    // the longest shortest form of a double is 24 characters
  };

  [[gnu::noinline]] void grow() {
    bits_ = std::min(bits_ + 3, kBits);
    slots_.assign((size_t)1 << bits_, Slot{});  // a cache: what it held is written again when met
    growAt_ = bits_ == kBits ? UINT64_MAX : puts_ + ((uint64_t)4 << bits_);
  }

  int bits_ = kFirstBits;
  uint64_t puts_ = 0, growAt_ = (uint64_t)4 << kFirstBits;
  std::vector<Slot> slots_ = std::vector<Slot>((size_t)1 << kFirstBits);
};

// Whether character values need quotes, remembered for the last value of
// each column: a column often repeats one text from row to row.
class QuoteAnswers {
 public:
  explicit QuoteAnswers(size_t columns) : last_(columns), answer_(columns, -1) {}
  bool needs(size_t column, std::string_view s) {
    if (answer_[column] < 0 || last_[column] != s) {
      last_[column].assign(s);
      answer_[column] = needsQuotes(s) ? 1 : 0;
    }
    return answer_[column] != 0;
  }

 private:
  std::vector<std::string> last_;
  std::vector<signed char> answer_;
};

// Writes `text` to a new temporary file beside `path`; its name goes to `tmp`.
int writeTemp(const std::string& path, const std::string& text, std::string& tmp, std::string& err) {
  std::FILE* f = createTempBeside(path, tmp);
  if (!f) {
    err = "cannot create a temporary file beside " + path + " (" + std::strerror(errno) + ")";
    return kStatusIo;
  }
  // The first cause the system gave (a full disk, a quota) is said.
  int cause = 0;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (!ok) cause = errno;
  const bool flushed = std::fflush(f) == 0 && tables::syncUnlessScratch(fileno(f), path);
  if (!flushed && !cause) cause = errno;
  const bool closed = std::fclose(f) == 0;
  if (!closed && !cause) cause = errno;
  if (!ok || !flushed || !closed) {
    std::remove(tmp.c_str());
    err = "cannot write " + path + (cause ? std::string(" (") + std::strerror(cause) + ")" : "");
    return kStatusIo;
  }
  return 0;
}

}  // namespace

struct RowTexts::State {
  explicit State(size_t columns) : quotes(columns), lastCell(columns), lastText(columns), packedCells(columns) {}
  NumberTexts numbers;
  QuoteAnswers quotes;
  // The last bytes of each character cell and their text (cellsRow): a
  // cell often holds the same value row after row.
  std::vector<std::string> lastCell, lastText;
  // packedRow's cell addresses.
  std::vector<const void*> packedCells;
};

RowTexts::RowTexts(const std::vector<Var>& vars) : state_(std::make_unique<State>(vars.size())) {
  // A number takes at most 24 characters; a character value twice its
  // length and two quotes; a comma or the line end each.
  for (const Var& v : vars) {
    const int32_t length = v.type == kVarNumeric ? 8 : std::max(v.length, 0);
    cols_.push_back({v.type, length, packed_});
    packed_ += length;
    longest_ += 1 + (v.type == kVarNumeric ? 32 : 2 * (size_t)length + 2);
  }
}

RowTexts::~RowTexts() = default;

namespace {

// A number's text: the common case (finite) from the remembered texts,
// in line; missing and non-finite values out of line.
[[gnu::noinline]] char* rareNumber(char* p, double x) {
  if (isMissingBits(std::bit_cast<uint64_t>(x))) {
    const std::string t = formatNumber(x);
    return std::copy(t.begin(), t.end(), p);
  }
  *p++ = '.';  // a numeric column holds finite numbers and missing values
  return p;
}

inline char* putNumber(char* p, double x, NumberTexts& numbers) {
  if (!isMissingBits(std::bit_cast<uint64_t>(x)) && std::isfinite(x)) [[likely]]
    return numbers.put(p, x);
  return rareNumber(p, x);
}

inline char* putText(char* p, size_t col, std::string_view s, QuoteAnswers& quotes) {
  if (!quotes.needs(col, s)) return std::copy(s.begin(), s.end(), p);
  *p++ = '"';
  for (char c : s) {
    if (c == '"') *p++ = '"';
    *p++ = c;
  }
  *p++ = '"';
  return p;
}

}  // namespace

char* RowTexts::memberRow(char* p, const Member& m, int64_t r) {
  State& st = *state_;
  for (size_t i = 0; i < cols_.size(); ++i) {
    if (i) *p++ = ',';
    const Var& v = m.vars[i];
    if (v.type == kVarNumeric)
      p = putNumber(p, v.num[(size_t)r], st.numbers);
    else
      p = putText(p, i, trimRight(std::string_view(&v.chr[(size_t)(r * v.length)], (size_t)v.length)), st.quotes);
  }
  *p++ = '\n';
  return p;
}

char* RowTexts::packedRow(char* p, const char* row) {
  // The cells of a packed row are at their offsets.
  std::vector<const void*>& cells = state_->packedCells;
  for (size_t i = 0; i < cols_.size(); ++i) cells[i] = row + cols_[i].offset;
  return cellsRow(p, cells.data());
}

char* RowTexts::cellsRow(char* p, const void* const* cells) {
  State& st = *state_;
  const Col* c = cols_.data();
  const size_t n = cols_.size();
  for (size_t i = 0; i < n; ++i) {
    if (i) *p++ = ',';
    const char* cell = static_cast<const char*>(cells[i]);
    if (c[i].type == kVarNumeric) {
      double x;
      std::memcpy(&x, cell, 8);
      p = putNumber(p, x, st.numbers);
      continue;
    }
    const size_t length = (size_t)c[i].length;
    std::string& last = st.lastCell[i];
    std::string& text = st.lastText[i];
    // A cell's text is never empty (an empty value is written as ""), so an
    // empty text marks a column not written yet.
    if (text.empty() || last.size() != length || std::memcmp(last.data(), cell, length) != 0) {
      last.assign(cell, length);
      char* from = p;
      p = putText(p, i, trimRight(std::string_view(cell, strnlen(cell, length))), st.quotes);
      text.assign(from, (size_t)(p - from));
    } else {
      p = std::copy(text.begin(), text.end(), p);
    }
  }
  *p++ = '\n';
  return p;
}

namespace {

// readRowTexts without undoing a row that failed.
int64_t readRows(const char* text, size_t n, Member& m) {
  const char* p = text;
  const char* const e = text + n;
  int64_t rows = 0;
  std::string value;
  while (p < e) {
    for (size_t i = 0; i < m.vars.size(); ++i) {
      value.clear();
      if (p < e && *p == '"') {
        for (++p;;) {
          const char* q = static_cast<const char*>(std::memchr(p, '"', (size_t)(e - p)));
          if (!q) return -1;
          value.append(p, (size_t)(q - p));
          p = q + 1;
          if (p < e && *p == '"') {
            value += '"';
            ++p;
            continue;
          }
          break;
        }
      } else {
        const char* s = p;
        while (p < e && *p != ',' && *p != '\n') ++p;
        value.assign(s, (size_t)(p - s));
      }
      const char end = i + 1 < m.vars.size() ? ',' : '\n';
      if (p >= e || *p != end) return -1;
      ++p;
      Var& v = m.vars[i];
      if (v.type == kVarNumeric) {
        double x;
        if (!parseNumber(value, x)) return -1;
        v.num.push_back(x);
      } else {
        if (value.size() > (size_t)v.length) return -1;
        value.resize((size_t)v.length, ' ');
        v.chr += value;
      }
    }
    if (m.vars.empty()) return -1;
    if (!m.deleted.empty()) m.deleted.push_back(0);
    ++m.nrows;
    ++rows;
  }
  return rows;
}

}  // namespace

int64_t readRowTexts(const char* text, size_t n, Member& m) {
  const int64_t rows = readRows(text, n, m);
  if (rows < 0)
    for (Var& v : m.vars) {
      // The values of the row that failed go again.
      if (v.type == kVarNumeric) v.num.resize((size_t)m.nrows);
      else v.chr.resize((size_t)(m.nrows * v.length));
    }
  return rows;
}

int saveMember(const Member& m, const std::string& csvPath, const std::string& metaPath, std::string& error,
               const RowSource& before) {
  StagedMember staged;
  if (int rc = prepareMember(m, csvPath, metaPath, staged, error, before)) return rc;
  return installMember(staged, error);
}

void dropStaged(const StagedMember& s) {
  if (!s.tmpCsv.empty()) std::remove(s.tmpCsv.c_str());
  if (!s.tmpMeta.empty()) std::remove(s.tmpMeta.c_str());
}

namespace {

// A JSON string of `v`: escaped as the JSON library writes it, the bytes
// that are not UTF-8 written as the replacement character.
void jsonString(std::string& out, std::string_view v) {
  out += '"';
  for (size_t i = 0; i < v.size();) {
    const auto c = (unsigned char)v[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
          } else {
            out += (char)c;
          }
      }
      ++i;
      continue;
    }
    // The length of a well-formed sequence starting here, 0 for none.
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n && i + n <= v.size()) {
      const auto b1 = (unsigned char)v[i + 1];
      bool ok = (c == 0xE0 ? b1 >= 0xA0 : c == 0xED ? b1 <= 0x9F : c == 0xF0 ? b1 >= 0x90 : c == 0xF4 ? b1 <= 0x8F : true) &&
                (b1 & 0xC0) == 0x80;
      for (size_t k = 2; ok && k < n; ++k) ok = ((unsigned char)v[i + k] & 0xC0) == 0x80;
      if (!ok) n = 0;
    } else {
      n = 0;
    }
    if (n) out.append(v.data() + i, n);
    else out += "\xEF\xBF\xBD";
    i += n ? n : 1;
  }
  out += '"';
}

// The member's description, as the file beside its data file holds it
// (an object of one-space indents). Made as text, with no tree of values:
// a close that runs out of memory here fails with the allocation that
// failed, never while a tree is taken down.
std::string describe(const Member& m) {
  std::string out = "{\n \"memtype\": ";
  jsonString(out, m.dsType);
  const auto item = [&](const char* indent, const char* key, std::string_view value, bool first = false) {
    out += first ? "\n" : ",\n";
    out += indent;
    out += '"';
    out += key;
    out += "\": ";
    jsonString(out, value);
  };
  if (!m.label.empty()) item(" ", "label", m.label);
  out += ",\n \"variables\": [";
  for (size_t i = 0; i < m.vars.size(); ++i) {
    const Var& v = m.vars[i];
    out += i ? ",\n  {" : "\n  {";
    item("   ", "name", v.name, true);
    item("   ", "type", v.type == kVarNumeric ? "num" : "char");
    out += ",\n   \"length\": " + std::to_string(v.length);
    if (!v.label.empty()) item("   ", "label", v.label);
    if (!v.format.empty()) item("   ", "format", v.format);
    if (!v.informat.empty()) item("   ", "informat", v.informat);
    out += "\n  }";
  }
  out += m.vars.empty() ? "]" : "\n ]";
  if (!m.sortedBy.empty()) {
    out += ",\n \"sortedby\": [";
    for (size_t i = 0; i < m.sortedBy.size(); ++i) {
      out += i ? ",\n  {" : "\n  {";
      item("   ", "name", m.sortedBy[i].name, true);
      out += std::string(",\n   \"descending\": ") + (m.sortedBy[i].descending ? "true" : "false") + "\n  }";
    }
    out += "\n ]";
  }
  if (!m.indexes.empty()) {
    out += ",\n \"indexes\": [";
    for (size_t i = 0; i < m.indexes.size(); ++i) {
      const IndexDef& d = m.indexes[i];
      out += i ? ",\n  {" : "\n  {";
      item("   ", "name", d.name, true);
      out += ",\n   \"vars\": [";
      for (size_t k = 0; k < d.vars.size(); ++k) {
        out += k ? ",\n    " : "\n    ";
        jsonString(out, m.vars[(size_t)d.vars[k]].name);
      }
      out += d.vars.empty() ? "]" : "\n   ]";
      out += std::string(",\n   \"unique\": ") + ((d.options & 1) != 0 ? "true" : "false") + "\n  }";
    }
    out += "\n ]";
  }
  // The extended attributes are the text the attribute service keeps (a
  // JSON object), checked without building its values.
  if (!m.extAttrs.empty() && json::accept(m.extAttrs)) {
    out += ",\n \"attributes\": ";
    out += m.extAttrs;
  }
  out += "\n}\n";
  return out;
}

// prepareMember's work; the temporary files' names are in `staged` from
// the moment they exist, so that a failure anywhere (out of memory
// included) can remove them.
int prepareFiles(const Member& m, const std::string& csvPath, const std::string& metaPath, StagedMember& staged,
                 std::string& error, const RowSource& before) {
  // The rows go to the temporary file in blocks: a large member is not held
  // a second time as one text.
  constexpr size_t kBlock = 1 << 20;
  std::FILE* f = createTempBeside(csvPath, staged.tmpCsv);
  if (!f) {
    staged.writeErrno = errno;
    error = "cannot create a temporary file beside " + csvPath;
    return kStatusIo;
  }
  // Closed however this ends.
  struct Closer {
    std::FILE*& f;
    ~Closer() {
      if (f) std::fclose(f);
    }
  } closer{f};
  bool ok = true;
  std::string out;
  auto flush = [&] {
    if (ok && !out.empty()) {
      ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
      staged.textBytes += (int64_t)out.size();
      if (!ok) staged.writeErrno = errno;
    }
    out.clear();
  };
  // Grown as the rows come up to a block: a small member never takes a
  // block's room (a mapping of its own, given back at the end).
  out.reserve(std::min<size_t>(kBlock + 4096, 64 * 1024));
  for (size_t i = 0; i < m.vars.size(); ++i) {
    if (i) out += ',';
    out += m.vars[i].name;
  }
  if (!m.vars.empty()) out += '\n';
  RowTexts texts(m.vars);
  // A row is put together in `line`, long enough for the longest row the
  // variables allow, then goes to the block.
  std::vector<char> line(texts.longest());
  auto rows = [&](const Member& src) {
    for (int64_t r = 0; r < src.nrows && ok; ++r) {
      if (src.isDeleted(r)) continue;
      char* p = texts.memberRow(line.data(), src, r);
      out.append(line.data(), (size_t)(p - line.data()));
      ++staged.textRows;
      if (out.size() >= kBlock) flush();
    }
  };
  if (before) {
    // The rows kept elsewhere come first, a block at a time, in a member
    // of the same variables, or as their text.
    Member block;
    for (const Var& v : m.vars) {
      Var b;
      b.name = v.name;
      b.type = v.type;
      b.length = v.length;
      block.vars.push_back(std::move(b));
    }
    std::string_view text;
    for (int64_t n; ok && (text = {}, n = before(block, text)) != 0;) {
      if (n < 0) {
        ok = false;
        break;
      }
      if (!text.empty()) {
        flush();
        if (ok) {
          ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
          staged.textBytes += (int64_t)text.size();
          if (!ok) staged.writeErrno = errno;
          staged.textRows += (int64_t)std::count(text.begin(), text.end(), '\n');
        }
        continue;
      }
      block.nrows = n;
      rows(block);
    }
  }
  rows(m);
  flush();
  const bool flushed = ok && std::fflush(f) == 0 && tables::syncUnlessScratch(fileno(f), csvPath);
  if (ok && !flushed) staged.writeErrno = errno;
  const bool closed = std::fclose(f) == 0;
  if (flushed && !closed) staged.writeErrno = errno;
  f = nullptr;
  if (!ok || !flushed || !closed) {
    error = "cannot write " + csvPath;
    if (staged.writeErrno) error += std::string(" (") + std::strerror(staged.writeErrno) + ")";
    return kStatusIo;
  }
  staged.side = m.needsSidecar();
  if (staged.side)
    if (int rc = writeTemp(metaPath, describe(m), staged.tmpMeta, error)) return rc;
  return 0;
}

}  // namespace

int prepareMember(const Member& m, const std::string& csvPath, const std::string& metaPath, StagedMember& staged,
                  std::string& error, const RowSource& before) {
  staged = StagedMember{};
  try {
    staged.csvPath = csvPath;
    staged.metaPath = metaPath;
    const int rc = prepareFiles(m, csvPath, metaPath, staged, error, before);
    if (rc) {
      dropStaged(staged);
      staged.tmpCsv.clear();
      staged.tmpMeta.clear();
    }
    return rc;
  } catch (const std::bad_alloc&) {
    // Anywhere in the rows' text or the description: what was made goes,
    // and the caller says it (an error text of its own needs no memory).
    dropStaged(staged);
    staged.tmpCsv.clear();
    staged.tmpMeta.clear();
    staged.outOfMemory = true;
    return kStatusIo;
  }
}

std::vector<FileSwap> memberSwaps(const std::vector<StagedMember>& staged) {
  std::vector<FileSwap> out;
  for (const StagedMember& s : staged) {
    if (s.side) out.push_back({s.metaPath, s.tmpMeta});
    else out.push_back({s.metaPath, ""});
    out.push_back({s.csvPath, s.tmpCsv});
  }
  return out;
}

int installMember(const StagedMember& s, std::string& error) {
  // The data file goes in place last: a reader that meets the new data file
  // finds its description beside it.
  std::error_code ec;
  if (s.side) {
    fs::rename(s.tmpMeta, s.metaPath, ec);
  } else if (fs::exists(s.metaPath, ec)) {
    fs::remove(s.metaPath, ec);
  }
  if (ec) {
    dropStaged(s);
    error = "cannot put " + s.metaPath + " in place";
    return kStatusIo;
  }
  fs::rename(s.tmpCsv, s.csvPath, ec);
  if (ec) {
    std::remove(s.tmpCsv.c_str());
    error = "cannot put " + s.csvPath + " in place";
    return kStatusIo;
  }
  return 0;
}

}  // namespace minihost::tables
