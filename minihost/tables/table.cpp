// The table service family of the stand-in host (host/tables.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <set>


#include "host/tablekeep.h"
#include "host/tablespace.h"
#include "minihost/core/host.h"
#include "minihost/core/text.h"
#include "minihost/tables/commit.h"
#include "minihost/tables/library.h"
#include "minihost/tables/member.h"
#include "minihost/tables/names.h"
#include "minihost/tables/tables.h"
#include "minihost/ext/threadext.h"
#include "minihost/tables/where.h"

namespace fs = std::filesystem;

struct HostMemberLock {
  int fd = -1;
  std::string display;
};
using namespace minihost::tables;

struct HostWhere {
  std::shared_ptr<WhereExpr> expr;
};

struct HostIndex {
  HostTable* table;
  std::string name;
};

namespace {
struct Def {
  int var;            // in the output member
  void* cell;         // value source, or null for a copied variable
  HostTable* src;     // copied variable: source table and its variable
  int srcVar;
};
struct Binding {
  int var;
  void* cell;
  int32_t len;
  int32_t conv;
};
struct BindImpl {
  std::vector<Binding> b;
  int32_t capacity;
  bool ended = false;
};
}  // namespace

struct HostWriter {
  HostTable* table;
  int32_t capacity;
  int32_t nameWidth;
  std::vector<Def> defs;
  bool done = false;
  bool ended = false;
  // Rows written through the writer are kept as their text (textRowsOpen)
  // with up to `textLimit` bytes in memory.
  bool textRows = false;
  int64_t textLimit = 0;
};

// Rows of an output table in the text of its data file, made on another
// thread (textBlockOpen, host/threadext.h): up to `limit` bytes in memory,
// the rest in an unnamed temporary file (scratchFile).
struct HostTextBlock {
  HostTable* table = nullptr;  // compared only
  // The writer of the text, made at the first row on the thread that
  // makes the rows (its table of remembered texts is its own), for the
  // variables' types and lengths in `vars`.
  std::vector<Var> vars;
  std::unique_ptr<RowTexts> texts;
  std::string beside;          // the data file's path
  // The text in memory: `used` of `room` bytes, allocated at the first row
  // as a column is (on huge pages where the system offers them: few page
  // faults). Each row is put together in `line`, which stays in the
  // thread's cache, and then copied to its place.
  char* mem = nullptr;
  size_t used = 0, room = 0;
  size_t limit = 0;
  std::vector<char> line;
  std::FILE* file = nullptr;
  int64_t rows = 0;
  bool failed = false;         // the temporary file could not be made or written
  int error = 0;               // errno of that failure (0: out of memory, or none)
  // A table's own rows (textRowsOpen): without a temporary file the text
  // stays in memory, as rows in columns do. `cells` are the writer's cells
  // in column order.
  bool own = false;
  bool fileRefused = false;
  std::vector<const void*> cells;
  HostTextBlock() = default;
  HostTextBlock(const HostTextBlock&) = delete;
  HostTextBlock& operator=(const HostTextBlock&) = delete;
  ~HostTextBlock() {
    if (file) std::fclose(file);
    if (mem) columnRelease(mem, room);
  }
};

struct HostTable {
  std::string lib, member, display, base;
  uint32_t mode = 0;
  Member m;
  bool output = false, isNew = false, failed = false, rewrite = false, bound = false;
  int failErrno = 0;                  // errno of the write that failed the table, 0 none known
  bool nullSink = false;              // WORK._NULL_: no rows to read, nothing kept of what is written
  bool view = false;                  // a read view (viewOpen): no member file of its own
  // BY groups
  std::vector<int> byVars;
  std::vector<int32_t> byDir;
  bool notSorted = false;
  bool groupsBuilt = false;
  std::vector<int64_t> groupStart;  // group g covers [groupStart[g], groupStart[g+1])
  int64_t group = -1;
  // pairing with another table's BY groups
  HostTable* pairedWith = nullptr;
  std::vector<int> pairVars;
  int64_t pairedGroup = -2;
  // reading
  int64_t cur = -1;
  int64_t lo = 0;
  int64_t hiFixed = -1;             // -1: up to the member's last row
  int64_t obsLo = 0, obsHi = INT64_MAX;  // first and last rows of the open request
  std::vector<WhereBound> wheres;
  std::vector<bool> whereAlso;
  int selIndex = -1;
  bool keyActive = false;
  std::string keyLow, keyHigh;
  std::vector<char> rowBuf;
  std::vector<std::unique_ptr<HostBindList>> lists;
  std::unique_ptr<HostWriter> writer;
  std::vector<std::unique_ptr<HostIndexEntry>> idxEntries;
  std::vector<std::vector<int32_t>> idxVarNums;
  std::vector<std::unique_ptr<HostIndex>> idxHandles;

  // Rows of a new output table that is only appended to are moved out of
  // memory in blocks of kSpillRows (spillRows): binary columns in an
  // unnamed temporary file (scratchFile), before the rows in m.
  // Text blocks appended (textBlockAppend) take their place in the same
  // order: the file holds an entry that names the block in `texts`. Every
  // other use of the table brings the rows back first (alive()); close
  // writes them through saveMember without holding them all, the text
  // blocks as they are.
  std::FILE* spill = nullptr;
  int64_t spilled = 0;               // rows in the spill file
  bool spillRefused = false;         // no temporary file could be made: the rows stay
  std::vector<std::unique_ptr<HostTextBlock>> texts;
  // The text of the rows a writer in text mode wrote (textRowsOpen), after
  // every other row: m holds no rows while it is open. Every other use of
  // the table puts it in its place first (sealTextRows).
  std::unique_ptr<HostTextBlock> textRows;

  bool dirty = false;                // something to write back at close
  int errorsAtOpen = 0;              // ERROR lines of the step before this table was opened

  // A member opened for reading is read without its values: every value
  // is checked, the types and the rows counted, and the file kept open in
  // `source`. The values come when the rows are first read: the columns
  // the reader's keep list names (all of them without one) and those its
  // BY groups, selections and bindings read; a column used later (a value
  // asked for, a sort) is read then.
  bool deferred = false;
  bool rowsLoaded = false;
  bool keepGiven = false;
  int32_t loadStatus = 0;            // the failure of a column load, reported once
  std::vector<uint8_t> want;         // one flag per variable: its values are wanted
  // The variables the reader's keep lists named, and whether the reader
  // closed them (kAttrKeepClosed): a binding or a value asked for outside
  // them is then an error, never a column read behind the reader's back.
  std::vector<uint8_t> kept;
  bool keepClosed = false;
  minihost::tables::MemberSource source;

  int64_t hi() const { return hiFixed >= 0 ? hiFixed : m.nrows; }
  ~HostTable();
};

namespace minihost {

namespace {
std::set<const void*>& liveHandles();
}

namespace {

std::set<HostTable*>& openTables() {
  static std::set<HostTable*> s;
  return s;
}
std::set<HostWhere*>& wheres() {
  static std::set<HostWhere*> s;
  return s;
}
// Handles that are alive: a stale pointer is compared, never followed.
std::set<const void*>& liveHandles() {
  static std::set<const void*> s;
  return s;
}

int g_stepErrors = -1;  // ERROR lines when the step began; -1: no step begun

struct Failure {
  int32_t status = 0;
  std::string text;
  bool logged = false;
} g_failure;

// Open, whatever its rows' place.
bool present(const HostTable* t) { return t && openTables().count(const_cast<HostTable*>(t)); }

constexpr int64_t kSpillRows = 8192;

// The rows of m to the end of the spill file, one block: the row count,
// then each variable's values of those rows. m keeps its variables and
// its columns' capacity, and no rows.
// The directory for rows held out of memory until the data file `csv`
// is written: its own, or the temporary directory (TMPDIR, else /tmp) when
// that is on another file system with more room free. Held beside the
// data set, rows take the room its text needs at the close (a spilled
// value takes 8 bytes, its text about as many): a data set that fits on
// its disk once would not fit there with its held rows beside it.
std::string scratchBase(const std::string& csv) {
  std::string dir = fs::path(csv).parent_path().string();
  if (dir.empty()) dir = ".";
  const char* env = std::getenv("TMPDIR");
  const std::string tmp = env && *env == '/' ? env : "/tmp";
  struct stat here, there;
  if (::stat(dir.c_str(), &here) != 0 || ::stat(tmp.c_str(), &there) != 0 || !S_ISDIR(there.st_mode) ||
      here.st_dev == there.st_dev)
    return csv;
  if (tables::freeBytesAt(tmp) <= tables::freeBytesAt(dir)) return csv;
  return (fs::path(tmp) / "tarvelix-rows").string();
}

// An unnamed temporary file for rows held until the data file `csv` is
// written (scratchBase), beside it when the other place refuses; null
// when none can be made (errno says why).
std::FILE* scratchFile(const std::string& csv) {
  std::string name;
  const std::string base = scratchBase(csv);
  std::FILE* f = createTempBeside(base, name, true);
  if (!f && base != csv) f = createTempBeside(csv, name, true);
  if (f) std::remove(name.c_str());
  return f;
}

// The spill file, made when there is none; false when none can be made
// (then the rows stay in memory).
bool spillFile(HostTable* t) {
  if (t->spill) return true;
  if (t->spillRefused) return false;
  t->spill = scratchFile(t->base + ".csv");
  if (!t->spill) {
    t->spillRefused = true;
    return false;
  }
  return true;
}

void spillRows(HostTable* t) {
  Member& m = t->m;
  if (!spillFile(t)) return;
  const int64_t n = m.nrows;
  bool ok = std::fwrite(&n, sizeof n, 1, t->spill) == 1;
  for (Var& v : m.vars) {
    if (!ok) break;
    if (v.type == kVarNumeric) {
      ok = std::fwrite(v.num.data(), sizeof(double), (size_t)n, t->spill) == (size_t)n;
      v.num.clear();
    } else {
      ok = std::fwrite(v.chr.data(), 1, v.chr.size(), t->spill) == v.chr.size();
      v.chr.clear();
    }
  }
  if (ok) ok = std::fflush(t->spill) == 0;
  m.nrows = 0;
  t->spilled += n;
  if (!ok && !t->failed) {
    t->failed = true;  // close says that the data set was not written, and why
    t->failErrno = errno;
  }
}

// One entry of the spill file: a block of rows into the columns of `b`
// (whose variables are the table's), or a text block (through `text`, `b`
// untouched): the rows, 0 at the end, -1 when the file cannot be read.
// A block of rows starts with its count, a text block's entry with -1 less
// its index in the table's texts.
int64_t readSpillBlock(HostTable* t, Member& b, HostTextBlock** text) {
  std::FILE* f = t->spill;
  *text = nullptr;
  int64_t n = 0;
  if (std::fread(&n, sizeof n, 1, f) != 1) return std::feof(f) ? 0 : -1;
  if (n < 0) {
    const int64_t k = -n - 1;
    if (k >= (int64_t)t->texts.size() || !t->texts[(size_t)k]) return -1;
    *text = t->texts[(size_t)k].get();
    return (*text)->rows;
  }
  if (n == 0) return -1;
  for (Var& v : b.vars) {
    if (v.type == kVarNumeric) {
      v.num.resize((size_t)n);
      if (std::fread(v.num.data(), sizeof(double), (size_t)n, f) != (size_t)n) return -1;
    } else {
      v.chr.resize((size_t)(n * v.length));
      if (std::fread(v.chr.data(), 1, v.chr.size(), f) != v.chr.size()) return -1;
    }
  }
  return n;
}

// Room for one more row (`longest` bytes) at the end of a block's memory:
// the memory is made at the first row (its pages are taken as the text
// fills them), and when it is full the text so far goes to the block's
// temporary file. A block of the table's own rows that cannot have a
// temporary file keeps its text in memory, which grows. False, with the
// block failed, when there is no room.
bool blockRoom(HostTextBlock* b, size_t longest) {
  const auto grow = [&](size_t want) {
    char* mem = static_cast<char*>(columnAllocate(want));
    if (b->mem) {
      std::memcpy(mem, b->mem, b->used);
      columnRelease(b->mem, b->room);
    }
    b->mem = mem;
    b->room = want;
  };
  try {
    if (!b->mem) {
      grow(std::max(b->limit, longest));
      return true;
    }
    if (b->used + longest <= b->room) return true;
    const size_t need = b->used + longest;
    if (b->own && b->fileRefused) {
      grow(std::max(b->room * 2, need));
      return true;
    }
    if (!b->file) {
      b->file = scratchFile(b->beside);
      if (!b->file) {
        if (!b->own) {
          b->failed = true;
          b->error = errno;
          return false;
        }
        b->fileRefused = true;
        grow(std::max(b->room * 2, need));
        return true;
      }
    }
    if (std::fwrite(b->mem, 1, b->used, b->file) != b->used || std::fflush(b->file) != 0) {
      b->failed = true;
      b->error = errno;
      return false;
    }
    b->used = 0;
    return true;
  } catch (const std::bad_alloc&) {
    b->failed = true;
    b->error = ENOMEM;
    return false;
  }
}

// The text of a block, whole; false when its temporary file cannot be read.
bool textBlockBytes(HostTextBlock& b, std::string& out) {
  out.clear();
  if (b.file) {
    if (std::fflush(b.file) != 0 || std::fseek(b.file, 0, SEEK_END) != 0) return false;
    const long size = std::ftell(b.file);
    if (size < 0 || std::fseek(b.file, 0, SEEK_SET) != 0) return false;
    out.resize((size_t)size);
    if (std::fread(out.data(), 1, out.size(), b.file) != out.size()) return false;
  }
  out.append(b.mem, b.used);
  return true;
}

// Brings the spilled rows back in front of the rows in memory.
void unspill(HostTable* t) {
  if (!t->spill) return;
  Member& m = t->m;
  Member rest;  // the rows in memory, after the spilled ones
  rest.nrows = m.nrows;
  for (Var& v : m.vars) {
    Var r;
    r.type = v.type;
    r.length = v.length;
    r.num.assign(v.num.begin(), v.num.end());
    r.chr.swap(v.chr);
    v.num.clear();
    rest.vars.push_back(std::move(r));
  }
  m.nrows = 0;
  std::fflush(t->spill);
  std::rewind(t->spill);
  Member block;
  for (const Var& v : m.vars) {
    Var b;
    b.type = v.type;
    b.length = v.length;
    block.vars.push_back(std::move(b));
  }
  bool ok = true;
  HostTextBlock* text = nullptr;
  for (int64_t n; (n = readSpillBlock(t, block, &text)) != 0;) {
    if (n < 0) {
      ok = false;
      break;
    }
    if (text) {
      std::string all;
      if (!textBlockBytes(*text, all) || readRowTexts(all.data(), all.size(), m) != n) {
        ok = false;
        break;
      }
      continue;
    }
    for (size_t i = 0; i < m.vars.size(); ++i) {
      m.vars[i].num.insert(m.vars[i].num.end(), block.vars[i].num.begin(), block.vars[i].num.end());
      m.vars[i].chr += block.vars[i].chr;
    }
    m.nrows += n;
  }
  for (size_t i = 0; i < m.vars.size(); ++i) {
    m.vars[i].num.insert(m.vars[i].num.end(), rest.vars[i].num.begin(), rest.vars[i].num.end());
    m.vars[i].chr += rest.vars[i].chr;
  }
  m.nrows += rest.nrows;
  std::fclose(t->spill);
  t->spill = nullptr;
  t->spilled = 0;
  t->texts.clear();
  if (!ok) t->failed = true;
}

// The rows of the table's own text block take their place after the
// others: an entry of the spill file, or, when no spill file can be made,
// back in the columns. A failure leaves the table failed (its close says
// so).
void sealTextRows(HostTable* t) {
  std::unique_ptr<HostTextBlock> b = std::move(t->textRows);
  if (!b || b->rows == 0) return;
  if (b->failed) {
    if (!t->failed) t->failErrno = b->error;
    t->failed = true;
    return;
  }
  if (spillFile(t)) {
    if (t->m.nrows > 0) spillRows(t);
    const int64_t entry = -(int64_t)t->texts.size() - 1;
    if (!t->failed && std::fwrite(&entry, sizeof entry, 1, t->spill) == 1) {
      t->spilled += b->rows;
      t->texts.push_back(std::move(b));
    } else {
      t->failed = true;
    }
    return;
  }
  std::string all;
  if (!textBlockBytes(*b, all) || readRowTexts(all.data(), all.size(), t->m) != b->rows) t->failed = true;
}

// Open, with all its rows in memory: the check of every use of a table
// but appending rows and closing.
bool alive(const HostTable* t) {
  if (!present(t)) return false;
  if (t->textRows) sealTextRows(const_cast<HostTable*>(t));
  if (t->spill) unspill(const_cast<HostTable*>(t));
  return true;
}

int fail(int32_t status, const std::string& text) {
  logLine(MsgSeverity::Error, text);
  noteFailure(status, text, true);
  return status;
}

// The wanted columns of a deferred table that are not held yet, read now
// (every column when the reader gave no keep list). 0, or the status of a
// failed read after its ERROR line; a failure stays the table's answer.
int holdWanted(HostTable* t) {
  if (!t->deferred) return 0;
  if (t->loadStatus) return t->loadStatus;
  if (!t->keepGiven) t->want.assign(t->m.vars.size(), 1);
  std::string err;
  if (const int rc = tables::loadMoreColumns(t->source, t->m, err, t->want)) {
    t->loadStatus = rc;
    return fail(rc, "Data set " + t->display + ": " + err + ".");
  }
  return 0;
}

// The rows are about to be read: the wanted columns come in.
int loadRows(HostTable* t) {
  if (!t->deferred || t->rowsLoaded) return t->loadStatus;
  t->rowsLoaded = true;
  return holdWanted(t);
}

// Variables (0-based) whose values a use of the table reads: held from
// the rows' first read, at once when the rows were read already.
int wantVars(HostTable* t, const std::vector<int>& vars) {
  if (!t->deferred) return 0;
  t->want.resize(t->m.vars.size(), 0);
  bool more = false;
  for (int v : vars)
    if (v >= 0 && (size_t)v < t->want.size() && !t->m.vars[(size_t)v].held) {
      t->want[(size_t)v] = 1;
      more = true;
    }
  return more && t->rowsLoaded ? holdWanted(t) : t->loadStatus;
}

// Every column held: the uses that read whole rows (sorting, indexes,
// keys, updates, copies of variables).
int holdAll(HostTable* t) {
  if (!t->deferred) return 0;
  t->keepGiven = false;
  t->rowsLoaded = true;
  return holdWanted(t);
}

std::string trimCopy(const char* p, size_t n) {
  std::string_view s(p, n);
  s = trimRight(s);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return std::string(s);
}

bool writing(uint32_t mode) { return (mode & (kModeNew | kModeUpdate | kModeUpdate2)) != 0; }
bool updating(uint32_t mode) { return (mode & (kModeUpdate | kModeUpdate2)) != 0; }

// ------------------------------------------------------------------ rows
bool keyMatches(const HostTable* t, int64_t r) {
  const IndexDef& d = t->m.indexes[(size_t)t->selIndex];
  std::string key;
  for (int v : d.vars) {
    const Var& var = t->m.vars[(size_t)v];
    if (var.type == kVarNumeric) {
      const double x = var.num[(size_t)r];
      key.append((const char*)&x, 8);
    } else {
      key.append(&var.chr[(size_t)(r * var.length)], (size_t)var.length);
    }
  }
  std::string_view k = trimRight(key);
  if (t->keyHigh.empty() || t->keyHigh == t->keyLow) return k == trimRight(t->keyLow);
  return k >= std::string_view(trimRight(t->keyLow)) && k <= std::string_view(trimRight(t->keyHigh));
}

bool eligible(const HostTable* t, int64_t r) {
  if (r < t->obsLo || r >= t->obsHi || t->m.isDeleted(r)) return false;
  for (const WhereBound& w : t->wheres)
    if (!w.eval(t->m, r)) return false;
  if (t->keyActive && t->selIndex >= 0 && !keyMatches(t, r)) return false;
  return true;
}

// Row r of the table, laid out (rowLength bytes) at `out`.
void packRow(const HostTable* t, int64_t r, char* out) {
  for (const Var& v : t->m.vars) {
    char* const at = out + v.offset;
    if (!v.held) {
      // a variable outside the reader's keep list: missing, or blanks
      if (v.type == kVarNumeric)
        std::memcpy(at, &kMissingBits, 8);
      else
        std::memset(at, ' ', (size_t)v.length);
    } else if (v.type == kVarNumeric) {
      std::memcpy(at, &v.num[(size_t)r], 8);
    } else {
      std::memcpy(at, &v.chr[(size_t)(r * v.length)], (size_t)v.length);
    }
  }
}

// The current row into the cursor's row: straight into the module's own
// buffer when it gave one, else into the table's copy, which the cursor
// then points at.
void deliver(HostCursor* c, HostTable* t) {
  if (c->row && c->row != (void*)t->rowBuf.data()) {
    packRow(t, t->cur, static_cast<char*>(c->row));
  } else {
    const size_t len = (size_t)t->m.rowLength();
    if (t->rowBuf.size() != len) t->rowBuf.assign(len, ' ');
    packRow(t, t->cur, t->rowBuf.data());
    c->row = t->rowBuf.data();
  }
  c->rowNumber = t->cur + 1;
}

int compareBy(const HostTable* a, int64_t ra, int va, const HostTable* b, int64_t rb, int vb) {
  const Var& x = a->m.vars[(size_t)va];
  const Var& y = b->m.vars[(size_t)vb];
  if (x.type == kVarNumeric) {
    const double p = x.num[(size_t)ra], q = y.num[(size_t)rb];
    const bool mp = isMissingBits(std::bit_cast<uint64_t>(p)), mq = isMissingBits(std::bit_cast<uint64_t>(q));
    if (mp || mq) {
      if (mp && mq) {
        const uint64_t u = std::bit_cast<uint64_t>(p), w = std::bit_cast<uint64_t>(q);
        return u < w ? -1 : u > w ? 1 : 0;
      }
      return mp ? -1 : 1;
    }
    return p < q ? -1 : p > q ? 1 : 0;
  }
  std::string_view s(&x.chr[(size_t)(ra * x.length)], (size_t)x.length);
  std::string_view u(&y.chr[(size_t)(rb * y.length)], (size_t)y.length);
  return compareBlankPadded(s, u);
}

std::string byValueText(const HostTable* t, int64_t r) {
  std::string s;
  for (size_t k = 0; k < t->byVars.size(); ++k) {
    const Var& v = t->m.vars[(size_t)t->byVars[k]];
    if (k) s += ", ";
    s += v.name + "=";
    if (v.type == kVarNumeric)
      s += formatNumber(v.num[(size_t)r]);
    else
      s += std::string(trimRight(std::string_view(&v.chr[(size_t)(r * v.length)], (size_t)v.length)));
  }
  return s;
}

// Builds the BY groups over the rows that reading lets through; false after
// an ERROR line when the rows are not in BY order.
bool buildGroups(HostTable* t) {
  t->groupStart.clear();
  int64_t prev = -1;
  for (int64_t r = 0; r < t->m.nrows; ++r) {
    if (!eligible(t, r)) continue;
    if (prev < 0) {
      t->groupStart.push_back(r);
    } else {
      int order = 0;
      for (size_t k = 0; k < t->byVars.size() && order == 0; ++k)
        order = compareBy(t, prev, t->byVars[k], t, r, t->byVars[k]) * t->byDir[k];
      if (order > 0 && !t->notSorted) {
        std::string names;
        for (size_t k = 0; k < t->byVars.size(); ++k)
          names += (k ? " " : "") + std::string(t->byDir[k] < 0 ? "DESCENDING " : "") + t->m.vars[(size_t)t->byVars[k]].name;
        fail(kStatusNotSorted, "Data set " + t->display + " is not sorted by " + names + ": row " + std::to_string(r + 1) +
                                   " (" + byValueText(t, r) + ") follows row " + std::to_string(prev + 1) + " (" +
                                   byValueText(t, prev) + ").");
        t->groupStart.clear();
        return false;
      }
      if (order != 0) t->groupStart.push_back(r);
    }
    prev = r;
  }
  t->groupStart.push_back(t->m.nrows);
  if (t->groupStart.size() == 1) t->groupStart.clear();
  t->groupsBuilt = true;
  return true;
}

// A paired table follows its partner's current BY group.
void syncPaired(HostTable* t) {
  HostTable* in = t->pairedWith;
  if (!in || !alive(in)) return;
  if (in->group == t->pairedGroup) return;
  if (loadRows(in) || loadRows(t)) return;
  t->pairedGroup = in->group;
  t->lo = 0;
  t->hiFixed = 0;
  t->cur = -1;
  if (in->group < 0 || in->group + 1 >= (int64_t)in->groupStart.size()) return;
  const int64_t ref = in->groupStart[(size_t)in->group];
  int64_t start = -1, end = -1;
  for (int64_t r = 0; r < t->m.nrows; ++r) {
    if (!eligible(t, r)) continue;
    bool eq = true;
    for (size_t k = 0; k < t->pairVars.size() && eq; ++k)
      eq = compareBy(t, r, t->pairVars[k], in, ref, in->byVars[k]) == 0;
    if (eq) {
      if (start < 0) start = r;
      end = r + 1;
    } else if (start >= 0) {
      break;
    }
  }
  if (start >= 0) {
    t->lo = start;
    t->hiFixed = end;
    t->cur = start - 1;
  }
}

int parseBy(HostTable* t, std::string_view list) {
  t->byVars.clear();
  t->byDir.clear();
  t->notSorted = false;
  t->groupsBuilt = false;
  t->group = -1;
  bool desc = false;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == ',' || list[i] == '\t')) ++i;
    size_t j = i;
    while (j < list.size() && !(list[j] == ' ' || list[j] == ',' || list[j] == '\t')) ++j;
    if (j == i) break;
    const std::string w = upperName(list.substr(i, j - i));
    i = j;
    if (w == "DESCENDING") {
      desc = true;
      continue;
    }
    if (w == "NOTSORTED") {
      t->notSorted = true;
      continue;
    }
    const int v = t->m.find(w);
    if (v < 0) {
      t->byVars.clear();
      t->byDir.clear();
      return fail(kStatusNoVariable, "The BY variable " + w + " is not in data set " + t->display + ".");
    }
    t->byVars.push_back(v);
    t->byDir.push_back(desc ? -1 : 1);
    desc = false;
  }
  t->lo = 0;
  t->hiFixed = -1;
  t->cur = -1;
  return wantVars(t, t->byVars);
}

// ------------------------------------------------------------------ libraries and members
int memberRequestInit(HostLibraries* libs, HostMemberRequest* req, int32_t flags, double arg, int32_t code) {
  (void)libs;
  (void)flags;
  (void)arg;
  if (!req) return quietFailure(kStatusBadArg);
  if (code == kMemberRequestRemove) {
    std::string lib = trimCopy(req->library, 8);
    if (lib.empty()) lib = "WORK";
    const std::string mem = trimCopy(req->member, std::min<size_t>(req->memberLen, 32));
    const Library* L = findLibrary(lib);
    if (!L) return fail(kStatusLibraryMissing, "The library " + upperName(lib) + " is not assigned.");
    if (!validMemberName(mem)) return fail(kStatusBadName, "The member name '" + mem + "' is not valid.");
    const std::string base = memberFileBase(*L, mem);
    // A read-only member is read-only to every operation: it is not
    // removed either.
    if (!fileWritableByCaller(base + ".csv") || !fileWritableByCaller(base + ".meta.json") ||
        !fileWritableByCaller(L->dir))
      return fail(kStatusIo, "Data set " + upperName(lib) + "." + upperName(mem) +
                                 " is read-only to this run and is not removed.");
    std::error_code ec;
    fs::remove(base + ".csv", ec);
    fs::remove(base + ".meta.json", ec);
    return 0;
  }
  if (std::all_of(req->kind, req->kind + 8, [](char c) { return c == 0; })) std::memcpy(req->kind, "DATA    ", 8);
  if (req->mode == 0) req->mode = kModeRead;
  if (req->firstRow == 0) req->firstRow = 1;
  if (req->lastRow == 0) req->lastRow = -1;
  return 0;
}

int openRead(HostTable** out, const HostMemberRequest* req) {
  if (!out || !req) return quietFailure(kStatusBadArg);
  *out = nullptr;
  std::string lib = trimCopy(req->library, 8);
  if (lib.empty() || lib[0] == '\0') lib = "WORK";
  const std::string mem = trimCopy(req->member, std::min<size_t>(req->memberLen, 32));
  if (req->memberLen > 32 || !validMemberName(mem))
    return fail(kStatusBadName, "The member name '" + std::string(req->member, std::min<size_t>(req->memberLen, 32)) +
                                    "' is not valid: a member name has 1 to 32 letters, digits or underscores.");
  if (!validLibName(lib)) return fail(kStatusBadName, "The library name '" + lib + "' is not valid.");
  const Library* L = findLibrary(lib);
  if (!L) return fail(kStatusLibraryMissing, "The library " + upperName(lib) + " is not assigned.");
  auto t = std::make_unique<HostTable>();
  t->lib = L->name;
  t->member = upperName(mem);
  t->display = t->lib + "." + t->member;
  t->base = memberFileBase(*L, mem);
  t->mode = req->mode;
  t->output = writing(req->mode);
  t->isNew = (req->mode & kModeNew) != 0;
  // _NULL_ in WORK is no member: read, it has no variables and no rows;
  // written, its rows go nowhere.
  t->nullSink = nameEq(lib, "WORK") && nameEq(mem, "_NULL_");
  if (t->output && !t->nullSink) {
    for (HostTable* o : openTables())
      if (o->output && o->base == t->base)
        return fail(kStatusMemberLocked, "Data set " + t->display + " is already open for output.");
  }
  if (!t->isNew && !t->nullSink) {
    for (const char* ext : {".csv", ".meta.json"})
      if (!staysInLibrary(t->base + ext, L->dir))
        return fail(kStatusBadName, "Data set " + t->display + " is not read: its file " +
                                        fs::path(t->base + ext).filename().string() +
                                        " is a link to a file outside the library " + L->name + ".");
    std::string err;
    // Read for reading only: the values wait for the reader's keep list,
    // the numeric ones parsed by this read and parked until then, so that
    // the text is read once.
    const bool defer = !t->output;
    static const std::vector<uint8_t> kNone{0};
    const int rc = defer ? loadMemberColumns(t->base + ".csv", t->base + ".meta.json", t->display, t->m, err, kNone,
                                             size_t(1) << 20, -1, &t->source, true)
                         : loadMember(t->base + ".csv", t->base + ".meta.json", t->display, t->m, err);
    t->deferred = defer && rc == 0;
    if (rc == kStatusMemberMissing) {
      noteFailure(rc, "Data set " + t->display + " does not exist.", false);
      return rc;
    }
    if (rc) return fail(rc, "Data set " + t->display + ": " + err + ".");
    if (std::string_view(req->kind, 8) != std::string_view("\0\0\0\0\0\0\0\0", 8) &&
        !nameEq(std::string_view(req->kind, 8), "DATA") && !nameEq(std::string_view(req->kind, 8), "VIEW")) {
      noteFailure(kStatusWrongType, "Data set " + t->display + " is not of kind " + trimCopy(req->kind, 8) + ".", false);
      return kStatusWrongType;
    }
  } else {
    const std::string type = trimCopy(req->dsType, 8);
    if (!type.empty()) t->m.dsType = upperName(type);
    if (req->labelLen) t->m.label = std::string(req->label, std::min<size_t>(req->labelLen, 256));
  }
  if (!t->output && req->firstRow > 1) t->obsLo = req->firstRow - 1;
  if (!t->output && req->lastRow > 0) t->obsHi = req->lastRow;
  t->cur = -1;
  t->errorsAtOpen = g_stepErrors >= 0 ? g_stepErrors : counters().errors;
  HostTable* raw = t.release();
  openTables().insert(raw);
  if (req->by && *req->by) {
    if (int rc = parseBy(raw, req->by)) {
      openTables().erase(raw);
      delete raw;
      return rc;
    }
  }
  if (req->where && !writing(req->mode)) {
    std::string err;
    WhereBound w;
    if (!wheres().count(req->where) || !w.bind(*req->where->expr, raw->m, err)) {
      openTables().erase(raw);
      delete raw;
      return fail(kStatusWhereSyntax, "WHERE selection on " + std::string("data set ") + upperName(lib) + "." +
                                          upperName(mem) + ": " + (err.empty() ? "not a compiled selection" : err) + ".");
    }
    raw->wheres.push_back(w);
    raw->whereAlso.push_back(true);
    std::vector<int> cols;
    w.columns(cols);
    wantVars(raw, cols);
  }
  *out = raw;
  return 0;
}

}  // namespace
}  // namespace minihost

HostTable::~HostTable() {
  if (spill) std::fclose(spill);
  for (auto& l : lists) {
    delete (BindImpl*)l->impl;
    minihost::liveHandles().erase(l.get());
  }
  if (writer) minihost::liveHandles().erase(writer.get());
}

namespace minihost {
namespace {

void destroy(HostTable* t) {
  for (HostTable* o : openTables())
    if (o->pairedWith == t) o->pairedWith = nullptr;
  openTables().erase(t);
  delete t;
}

// The reader of the rows an append-only output moved to its temporary
// file (rewound), or none. A text block comes as its text, a piece at a
// time: the part in its temporary file, then the part in memory.
tables::RowSource spillReader(HostTable* t) {
  if (!t->spill) return {};
  std::fflush(t->spill);
  std::rewind(t->spill);
  struct Place {
    HostTextBlock* text = nullptr;
    bool fileDone = false;
    size_t memAt = 0;  // the text in memory given so far
    std::vector<char> piece;
  };
  auto at = std::make_shared<Place>();
  return [t, at](Member& b, std::string_view& out) -> int64_t {
    constexpr size_t kPiece = 1 << 20;
    for (;;) {
      if (HostTextBlock* x = at->text) {
        if (!at->fileDone) {
          at->fileDone = true;
          if (x->file && (std::fflush(x->file) != 0 || std::fseek(x->file, 0, SEEK_SET) != 0)) return -1;
        }
        if (x->file) {
          at->piece.resize(kPiece);
          const size_t got = std::fread(at->piece.data(), 1, kPiece, x->file);
          if (got > 0) {
            out = std::string_view(at->piece.data(), got);
            return 1;
          }
          if (std::ferror(x->file)) return -1;
        }
        if (at->memAt < x->used && x->own) {
          // Made on this thread: written from where it is.
          out = std::string_view(x->mem + at->memAt, x->used - at->memAt);
          at->memAt = x->used;
          return 1;
        }
        if (at->memAt < x->used) {
          // Through a small buffer: the system writes from memory the
          // writer's cache holds much faster than from the block's
          // memory, which other threads filled.
          const size_t n = std::min(kPiece, x->used - at->memAt);
          at->piece.resize(kPiece);
          std::memcpy(at->piece.data(), x->mem + at->memAt, n);
          at->memAt += n;
          out = std::string_view(at->piece.data(), n);
          return 1;
        }
        at->text = nullptr;
        at->fileDone = false;
        at->memAt = 0;
      }
      HostTextBlock* text = nullptr;
      const int64_t n = readSpillBlock(t, b, &text);
      if (!text) return n;
      at->text = text;
    }
  };
}

// A table whose close must write its member (or report why it cannot).
bool needsWrite(const HostTable* t) {
  return t->failed || (t->output && (t->isNew || t->dirty)) || (!t->output && t->rewrite);
}

// Why the member of a table to be written is not replaced: a failed write,
// or a step that reported an error (it does not replace its output data
// sets). 0 when it may be written; `unchanged` ends the failed-write text.
// False when the member's data file exists and its mode does not let this
// process write it (its owner, group or others' write bit, as the caller
// is): the rename that replaces it would otherwise take over a file the
// caller was never given, one of another owner included. The mode holds
// for every caller, an administrator's too.
// The member's description file (.meta.json) is part of it: read-only
// either way, the member is not replaced.
bool memberWritable(const HostTable* t) {
  // its folder too: a read-only library's members are not replaced
  return fileWritableByCaller(t->base + ".csv") && fileWritableByCaller(t->base + ".meta.json") &&
         fileWritableByCaller(fs::path(t->base).parent_path().string());
}

// A close that ran out of memory: its ERROR, in the log as every other.
// Made after the memory the failed request held went back; a text that
// cannot be made either still leaves the status and a fixed line.
int outOfMemory(HostTable* t, const char* unchanged) {
  try {
    if (!t) return fail(kStatusIo, "Out of memory: the data sets could not be written.");
    return fail(kStatusIo, "Out of memory: data set " + t->display + " could not be written" + unchanged + ".");
  } catch (const std::bad_alloc&) {
    return fail(kStatusIo, "Out of memory: a data set could not be written.");
  }
}

// The rows of a table: held out of memory and in memory, deleted ones not.
int64_t tableRows(const HostTable* t) {
  int64_t n = t->spilled + t->m.nrows;
  for (uint8_t d : t->m.deleted) n -= d ? 1 : 0;
  return n;
}

// About how many bytes a row of the table's text takes: the text made so
// far (`bytes` for `rows`), else a few rows in memory made into text, else
// a row's values at 8 bytes a number.
double textPerRow(HostTable* t, int64_t bytes, int64_t rows) {
  if (rows > 0) return (double)bytes / (double)rows;
  const int64_t n = std::min<int64_t>(t->m.nrows, 64);
  if (n > 0) {
    RowTexts texts(t->m.vars);
    std::vector<char> line(texts.longest());
    double sum = 0;
    for (int64_t r = 0; r < n; ++r) sum += (double)(texts.memberRow(line.data(), t->m, r) - line.data());
    return sum / (double)n;
  }
  return (double)t->m.rowLength() + (double)t->m.vars.size();
}

// The bytes the table's held rows take on the file system of its data set
// (none when they are held elsewhere).
int64_t heldBesideBytes(const HostTable* t) {
  struct stat dir, st;
  const std::string d = fs::path(t->base).parent_path().string();
  if (::stat(d.empty() ? "." : d.c_str(), &dir) != 0) return 0;
  int64_t n = 0;
  const auto add = [&](std::FILE* f, int64_t least) {
    if (f && ::fstat(::fileno(f), &st) == 0 && st.st_dev == dir.st_dev) n += std::max((int64_t)st.st_size, least);
  };
  // A spill file that filled the disk holds fewer rows than were given it.
  add(t->spill, t->spilled * (int64_t)t->m.rowLength());
  for (const auto& b : t->texts)
    if (b) add(b->file, 0);
  return n;
}

// Why a write of the table's rows or data file failed, for its ERROR: the
// system's reason, and on a full disk the room the data set needs where it
// is written (its text, from the text made so far, and its rows held there
// until the close).
std::string writeCause(HostTable* t, int err, int64_t textBytes, int64_t textRows) {
  if (err == 0) return "";
  std::string why = std::strerror(err);
  if (err != ENOSPC && err != EDQUOT) return why;
  const double text = textPerRow(t, textBytes, textRows) * (double)tableRows(t);
  const double held = (double)heldBesideBytes(t);
  char room[160];
  std::snprintf(room, sizeof room, "; it needs about %.0f bytes free where it is written: %.0f for its text", text + held,
                text);
  why += room;
  if (held > 0) {
    std::snprintf(room, sizeof room, " and %.0f for its rows held there until it is written", held);
    why += room;
  }
  return why;
}

int replaceRefused(HostTable* t, const char* unchanged) {
  if (!t->nullSink && !memberWritable(t))
    return fail(kStatusIo, "Data set " + t->display + " is read-only to this run and is not replaced" + unchanged + ".");
  if (t->failed && t->failErrno == ENOMEM) return outOfMemory(t, unchanged);
  if (t->failed) {
    const std::string why = writeCause(t, t->failErrno, 0, 0);
    return fail(kStatusIo, "Data set " + t->display + " was not written because a write failed" +
                               (why.empty() ? "" : " (" + why + ")") + unchanged + ".");
  }
  if (t->output && counters().errors > t->errorsAtOpen) {
    const std::string text = "Data set " + t->display + " was not replaced because the step ended with errors.";
    logLine(MsgSeverity::Warning, text);
    noteFailure(kStatusNotReplaced, text, true);
    return kStatusNotReplaced;
  }
  return 0;
}

// The failure of a data file's write, with its cause (writeCause).
std::string writtenCause(HostTable* t, const tables::StagedMember& one, const std::string& err) {
  if (one.writeErrno != ENOSPC && one.writeErrno != EDQUOT) return err;
  return "cannot write " + t->base + ".csv (" + writeCause(t, one.writeErrno, one.textBytes, one.textRows) + ")";
}

// An output that never defined its variables leaves nothing behind.
bool leavesNothing(const HostTable* t) {
  return t->output && t->isNew && (!t->writer || !t->writer->done) && t->m.vars.empty() && t->m.nrows == 0 &&
         !t->rewrite;
}

int closeTable(HostTable* t, int flags) {
  if (!present(t)) return quietFailure(kStatusTableGone);
  int rc = 0;
  if (t->nullSink || t->view) {
    destroy(t);
    return 0;
  }
  if (flags == 1) {
    std::error_code ec;
    fs::remove(t->base + ".csv", ec);
    fs::remove(t->base + ".meta.json", ec);
  } else if (flags == 0 && needsWrite(t)) {
    // Nothing may leave this service as an exception: a close that runs
    // out of memory (the rows brought back, their text, the description)
    // fails like any other failed write.
    try {
      sealTextRows(t);
      rc = holdAll(t);
      if (rc == 0) rc = replaceRefused(t, "; the earlier data set is unchanged");
    } catch (const std::bad_alloc&) {
      rc = outOfMemory(t, "; the earlier data set is unchanged");
    }
    if (rc == 0 && !leavesNothing(t)) {
      // the table goes away below, and the writer passes over deleted rows:
      // no copy of the member to write
      std::string err;
      try {
        const tables::RowSource spilled = spillReader(t);
        tables::StagedMember one;
        int s = tables::prepareMember(t->m, t->base + ".csv", t->base + ".meta.json", one, err, spilled);
        if (s == 0) s = tables::installMember(one, err);
        if (s && one.outOfMemory) throw std::bad_alloc();
        if (s) rc = fail(s, "Data set " + t->display + " could not be written (" + writtenCause(t, one, err) +
                                "); the earlier data set is unchanged.");
      } catch (const std::bad_alloc&) {
        rc = outOfMemory(t, "; the earlier data set is unchanged");
      }
    }
  }
  destroy(t);
  return rc;
}

// Closes several tables as one: with flags 0 every output among them is
// written to temporary files first and put in place only when all were
// written, so they are replaced together or not at all; flags 2 discards
// them all.
int closeGroup(HostTable* const* group, int32_t count, int flags) {
  if (!group || count < 1 || (flags != 0 && flags != 2)) return quietFailure(kStatusBadArg);
  return closeGroupWith(group, count, flags, {}, "");
}

}  // namespace

int closeGroupWith(HostTable* const* group, int32_t count, int flags, const std::vector<tables::FileSwap>& extra,
                   const std::string& extraNames) {
  auto dropExtra = [&] {
    for (const tables::FileSwap& f : extra)
      if (!f.staged.empty()) ::unlink(f.staged.c_str());
  };
  if ((count > 0 && !group) || count < 0) {
    dropExtra();
    return quietFailure(kStatusBadArg);
  }
  std::set<HostTable*> distinct;
  for (int32_t i = 0; i < count; ++i)
    if (!present(group[i]) || !distinct.insert(group[i]).second) {
      dropExtra();
      return quietFailure(kStatusTableGone);
    }
  auto destroyAll = [&] {
    for (int32_t i = 0; i < count; ++i) destroy(group[i]);
  };
  if (flags == 2) {
    dropExtra();
    destroyAll();
    return 0;
  }
  std::string names;
  int32_t parts = extraNames.empty() ? 0 : 1;
  std::vector<tables::StagedMember> staged;
  int rc = 0;
  // The names for the messages and the room for every staged member come
  // first: past this point a member staged is never lost to a failed
  // allocation.
  try {
    for (int32_t i = 0; i < count; ++i)
      if (!group[i]->nullSink) {
        names += (names.empty() ? "" : ", ") + group[i]->display;
        ++parts;
      }
    if (!extraNames.empty()) names += (names.empty() ? "" : " and ") + extraNames;
    staged.reserve((size_t)count);
  } catch (const std::bad_alloc&) {
    rc = outOfMemory(count > 0 ? group[0] : nullptr, "");
  }
  for (int32_t i = 0; i < count && rc == 0; ++i) {
    HostTable* t = group[i];
    if (t->nullSink) continue;
    if (!needsWrite(t)) continue;
    try {
      sealTextRows(t);
      rc = holdAll(t);
      if (rc == 0) rc = replaceRefused(t, "");
    } catch (const std::bad_alloc&) {
      rc = outOfMemory(t, "");
    }
    if (rc == 0 && !leavesNothing(t)) {
      try {
        std::string err;
        const tables::RowSource spilled = spillReader(t);
        tables::StagedMember one;
        const int st = tables::prepareMember(t->m, t->base + ".csv", t->base + ".meta.json", one, err, spilled);
        if (st && one.outOfMemory) throw std::bad_alloc();
        if (st) rc = fail(st, "Data set " + t->display + " could not be written (" + writtenCause(t, one, err) + ").");
        else staged.push_back(std::move(one));
      } catch (const std::bad_alloc&) {
        rc = outOfMemory(t, "");
      }
    }
  }
  if (rc != 0) {
    for (const tables::StagedMember& m : staged) tables::dropStaged(m);
    dropExtra();
    try {
      if (parts > 1) logLine(MsgSeverity::Error, "The data sets " + names + " are replaced together or not at all: "
                                                 "each is unchanged.");
    } catch (const std::bad_alloc&) {
    }
    destroyAll();
    return rc;
  }
  // Every member is staged: they go in place under one journal, so that a
  // failed rename or an ended run puts back the ones already moved.
  try {
    std::string err;
    std::vector<tables::FileSwap> swaps = tables::memberSwaps(staged);
    swaps.insert(swaps.end(), extra.begin(), extra.end());
    if (const int st = tables::commitFiles(swaps, err))
      rc = fail(st, "The data sets " + names + " could not all be put in place (" + err + "); each is unchanged.");
  } catch (const std::bad_alloc&) {
    // What was not put in place goes (a journal, if one was begun, puts
    // back what was).
    for (const tables::StagedMember& m : staged) tables::dropStaged(m);
    dropExtra();
    rc = outOfMemory(count > 0 ? group[0] : nullptr, "");
  }
  destroyAll();
  return rc;
}

bool stepHasErrors() { return g_stepErrors >= 0 && counters().errors > g_stepErrors; }

namespace {

// Takes the lock op (LOCK_EX or LOCK_SH) on the lock file just opened as
// fd (negative: the open failed, errno says why), saying once that it
// waits for another run; the file is closed on a failure.
int lockMemberFile(int fd, const std::string& path, const std::string& display, int op, HostMemberLock** out) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::string why = fd < 0 ? std::strerror(errno) : "it is not a regular file";
    if (fd >= 0) ::close(fd);
    return fail(kStatusIo, "The data set " + display + " cannot be locked: the lock file " + path + " cannot be used (" +
                               why + ").");
  }
  if (::flock(fd, op | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      ::close(fd);
      return fail(kStatusIo, "The data set " + display + " cannot be locked (" + std::strerror(errno) + ").");
    }
    logLine(MsgSeverity::Note, "Waiting for another run to finish with the data set " + display + ".");
    int rc;
    while ((rc = ::flock(fd, op)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      ::close(fd);
      return fail(kStatusIo, "The data set " + display + " cannot be locked (" + std::strerror(errno) + ").");
    }
  }
  *out = new HostMemberLock{fd, display};
  return 0;
}

int memberUnlock(HostMemberLock* lock);

// Under the member's lock (or, in a library no run can write, without
// one), the commits of ended runs that name the member are put back
// before anything is read or kept of it. A group that cannot be put back
// refuses the member: nothing reads or replaces a group half in place.
int recoverUnderLock(const Library& L, const std::string& mem, const std::string& display, HostMemberLock** out) {
  RecoverReport report;
  const bool ok = recoverMember(L.dir, mem, report);
  RecoverReport said = report;   // the ERROR below says what holds the member back
  said.unresolvedMembers.clear();
  sayRecovery(L.name, said);
  if (ok) return 0;
  if (*out) {
    memberUnlock(*out);
    *out = nullptr;
  }
  if (!report.unresolved.empty())
    return fail(kStatusIo, "The data set " + display + " cannot be used: a run ended while putting it in place, and "
                           "its commit journal cannot be used (" + commaList(report.unresolved) + "), so its files "
                           "may be part old, part new. It is refused until the journal is resolved: put back from "
                           "the copies the journal kept (<file>.kept<tag>.<n> beside each file) the files that "
                           "should stand, then remove the journal.");
  return fail(kStatusIo, "The data set " + display + " cannot be used: a run ended while putting it in place, and "
                         "its earlier files could not be put back (" + commaList(report.stuck) + "). It is refused "
                         "until they can be.");
}

// The lock of a member is a file of its own beside it (".MEMBER.lock"),
// opened without following a link and locked with flock: the kernel drops
// the lock when the process ends, however it ends.
int memberLock(const HostMemberRequest* req, HostMemberLock** out) {
  if (!req || !out) return quietFailure(kStatusBadArg);
  *out = nullptr;
  std::string lib = trimCopy(req->library, 8);
  if (lib.empty() || lib[0] == '\0') lib = "WORK";
  const std::string mem = trimCopy(req->member, std::min<size_t>(req->memberLen, 32));
  if (req->memberLen > 32 || !validMemberName(mem) || !validLibName(lib))
    return fail(kStatusBadName, "The data set " + lib + "." + mem + " cannot be locked: its name is not valid.");
  const Library* L = findLibrary(lib);
  if (!L) return fail(kStatusLibraryMissing, "The library " + upperName(lib) + " is not assigned.");
  const std::string display = L->name + "." + upperName(mem);
  const std::string path = (fs::path(L->dir) / ("." + upperName(mem) + ".lock")).string();
  // The lock of a writer: a library that is read-only to this run (its
  // folder's mode, as a file's) gets no lock file, and nothing is written.
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec)) && !fileWritableByCaller(L->dir))
    return fail(kStatusIo, "The library " + L->name + " is read-only to this run: the data set " + display +
                               " is not written.");
  // Never blocks in the open: a pipe in the lock file's place is refused.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (const int rc = lockMemberFile(fd, path, display, LOCK_EX, out)) return rc;
  return recoverUnderLock(*L, mem, display, out);
}

// The shared lock of a reader. The lock file is made when the member (or
// a catalog of its name) exists and the library can be written; without a member, or in a
// library no run can write, nothing is locked (no store can be under way).
// Only a lock file that cannot be used is an ERROR.
int memberLockShared(const HostMemberRequest* req, HostMemberLock** out) {
  if (!req || !out) return quietFailure(kStatusBadArg);
  *out = nullptr;
  std::string lib = trimCopy(req->library, 8);
  if (lib.empty() || lib[0] == '\0') lib = "WORK";
  const std::string mem = trimCopy(req->member, std::min<size_t>(req->memberLen, 32));
  // A name that is not one, or a library not assigned: no member to wait
  // for (the read that follows says what is wrong).
  if (req->memberLen > 32 || !validMemberName(mem) || !validLibName(lib)) return 0;
  const Library* L = findLibrary(lib);
  if (!L) return 0;
  const std::string display = L->name + "." + upperName(mem);
  const std::string path = (fs::path(L->dir) / ("." + upperName(mem) + ".lock")).string();
  // Never blocks in the open: a pipe in the lock file's place is refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    // A data set, or a catalog of the same name (its models are locked
    // under the catalog's name).
    const std::string base = memberFileBase(*L, mem);
    if (!fs::exists(base + ".csv", ec) && !fs::is_directory(base + ".cat", ec))
      return recoverUnderLock(*L, mem, display, out);
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) return recoverUnderLock(*L, mem, display, out);
  }
  if (const int rc = lockMemberFile(fd, path, display, LOCK_SH, out)) return rc;
  return recoverUnderLock(*L, mem, display, out);
}

int memberUnlock(HostMemberLock* lock) {
  if (!lock) return quietFailure(kStatusBadArg);
  ::flock(lock->fd, LOCK_UN);
  ::close(lock->fd);
  delete lock;
  return 0;
}

int libMemberNext(HostLibraries* libs, int64_t* iter, HostLibInfo* info) {
  (void)libs;
  if (!iter || !info) return quietFailure(kStatusBadArg);
  const auto& L = libraries();
  // The host's temporary library is its own, not one of the assigned ones.
  while (*iter >= 0 && *iter < (int64_t)L.size() && nameEq(L[(size_t)*iter].name, kTempLibrary)) ++*iter;
  if (*iter < 0 || *iter >= (int64_t)L.size()) return kStatusEndOfData;
  const Library& l = L[(size_t)*iter];
  std::memset(info->name, ' ', 8);
  std::memcpy(info->name, l.name.data(), std::min<size_t>(8, l.name.size()));
  info->path = l.dir.c_str();
  info->pathLen = (int32_t)l.dir.size();
  ++*iter;
  return 0;
}

int libAttrGet(HostLibraries* libs, HostLibAttr* attr) {
  (void)libs;
  if (!attr) return quietFailure(kStatusBadArg);
  const Library* l = findLibrary(std::string_view(attr->name, 8));
  if (!l) return kStatusLibraryMissing;
  attr->flags = l->flags;
  return 0;
}

int memberPathBuild(char* out, size_t cap, const char* libPath, int32_t libPathLen, const char* member,
                    int32_t memberLen, const char* memberType) {
  if (!out || !libPath || !member || !memberType) return quietFailure(kStatusBadArg);
  const std::string dir = libPathLen < 0 ? std::string(libPath) : std::string(libPath, (size_t)libPathLen);
  const std::string mem = trimCopy(member, memberLen < 0 ? std::strlen(member) : (size_t)memberLen);
  if (!validMemberName(mem)) return fail(kStatusBadName, "The member name '" + mem + "' is not valid.");
  const std::string type = upperName(std::string_view(memberType, strnlen(memberType, 8)));
  const char* ext = type == "QOR7BDAT" ? ".csv" : type == "QOR7BNDX" ? ".index" : nullptr;
  if (!ext) return quietFailure(kStatusBadArg);
  std::string base;
  for (const Library& l : libraries())
    if (l.dir == dir || fs::path(l.dir) == fs::path(dir)) base = memberFileBase(l, mem);
  if (base.empty()) return fail(kStatusLibraryMissing, "The directory " + dir + " is not an assigned library.");
  const std::string p = base + ext;
  if (p.size() + 1 > cap) return quietFailure(kStatusBadArg);
  std::memcpy(out, p.c_str(), p.size() + 1);
  return 0;
}

bool endsWith(const std::string& s, const char* suf) {
  const size_t n = std::strlen(suf);
  return s.size() >= n && s.compare(s.size() - n, n, suf) == 0;
}

int fileRename(const char* from, const char* to) {
  if (!from || !to) return quietFailure(kStatusBadArg);
  const std::string f(from), t(to);
  if (!insideLibrary(f) || !insideLibrary(t))
    return fail(kStatusBadName, "A member file can only be renamed inside its library (" + f + " to " + t + ").");
  if (endsWith(f, ".index") && endsWith(t, ".index")) return 0;  // indexes live in the member's description
  if (!endsWith(f, ".csv") || !endsWith(t, ".csv")) return quietFailure(kStatusBadArg);
  std::error_code ec;
  if (!fs::exists(f, ec)) return kStatusMemberMissing;
  const std::string fm = f.substr(0, f.size() - 4) + ".meta.json", tm = t.substr(0, t.size() - 4) + ".meta.json";
  if (fs::exists(fm, ec)) {
    fs::rename(fm, tm, ec);
  } else {
    fs::remove(tm, ec);
  }
  if (ec) return fail(kStatusIo, "Cannot rename " + fm + " to " + tm + ".");
  fs::rename(f, t, ec);
  if (ec) return fail(kStatusIo, "Cannot rename " + f + " to " + t + ".");
  return 0;
}

// ------------------------------------------------------------------ attributes and variables
int attr(HostTable* t, int code, void* out) {
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (!out) return quietFailure(kStatusBadArg);
  const int64_t rows = t->m.nrows - t->m.ndeleted;
  switch (code) {
    case kAttrRecord: {
      HostTableAttrRecord r{};
      r.rows = rows;
      r.deletedRows = t->m.ndeleted;
      std::memset(r.dsType, ' ', 8);
      std::memcpy(r.dsType, t->m.dsType.data(), std::min<size_t>(8, t->m.dsType.size()));
      r.rowLength = t->m.rowLength();
      r.varCount = (int32_t)t->m.vars.size();
      r.flags = 0;
      r.timestamp = t->m.timestamp;
      *(HostTableAttrRecord*)out = r;
      return 0;
    }
    case kAttrObs:
    case kAttrRows: *(int64_t*)out = rows; return 0;
    case kAttrTimestamp: *(double*)out = t->m.timestamp; return 0;
    case kAttrRowLength: *(int32_t*)out = t->m.rowLength(); return 0;
    case kAttrHasBy: *(int32_t*)out = t->byVars.empty() ? 0 : 1; return 0;
    case kAttrDsType: {
      char* o = (char*)out;
      std::memset(o, ' ', 8);
      std::memcpy(o, t->m.dsType.data(), std::min<size_t>(8, t->m.dsType.size()));
      return 0;
    }
    case kAttrLabel: {
      const uint16_t n = (uint16_t)std::min<size_t>(256, t->m.label.size());
      std::memcpy(out, &n, 2);
      std::memcpy((char*)out + 2, t->m.label.data(), n);
      return 0;
    }
    case kAttrReady: *(int32_t*)out = (t->mode & kModeInput) || updating(t->mode) ? 1 : 0; return 0;
    case kAttrName: {
      const uint16_t n = (uint16_t)t->display.size();
      std::memcpy(out, &n, 2);
      std::memcpy((char*)out + 2, t->display.data(), n);
      ((char*)out)[2 + n] = 0;
      return 0;
    }
    case kAttrVarCount: *(int32_t*)out = (int32_t)t->m.vars.size(); return 0;
    case kAttrHeldBytes: *(int64_t*)out = tables::heldBytes(t->m); return 0;
    case kAttrFreeBytes: {
      // The free space of the member's directory, where its text goes
      // (its held rows go there too unless another file system has more
      // room: scratchFile).
      const int64_t bytes = tables::freeBytesAt(fs::path(t->base).parent_path().string());
      if (bytes < 0) return quietFailure(kStatusIo);
      *(int64_t*)out = bytes;
      return 0;
    }
    case kAttrMarking: *(int32_t*)out = 0; return 0;
    case kAttrExtended: {
      auto* b = (HostTextBuf*)out;
      b->len = (int64_t)t->m.extAttrs.size();
      if (b->text && b->cap > 0) {
        const size_t n = std::min<size_t>((size_t)b->cap - 1, t->m.extAttrs.size());
        std::memcpy(b->text, t->m.extAttrs.data(), n);
        b->text[n] = 0;
      }
      return 0;
    }
    default: return quietFailure(kStatusBadArg);
  }
}

int keepSet(HostTable* t, const int32_t* vars, int32_t count);

int attrSet(HostTable* t, int code, const void* value) {
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (code == kAttrKeepList && value) {
    const auto* list = static_cast<const HostKeepList*>(value);
    return keepSet(t, list->vars, list->count);
  }
  if (code == kAttrKeepClosed) {
    if (t->output) return quietFailure(kStatusBadArg);
    t->keepClosed = true;
    t->kept.resize(t->m.vars.size(), 0);
    return 0;
  }
  if (!value || !t->output) return quietFailure(kStatusBadArg);
  if (code == kAttrDsType) {
    const std::string s = trimCopy((const char*)value, 8);
    t->m.dsType = s.empty() ? "DATA" : upperName(s);
    t->dirty = true;
    return 0;
  }
  if (code == kAttrExtended) {
    const auto* b = (const HostTextBuf*)value;
    const std::string text = b->text && b->len > 0 ? std::string(b->text, (size_t)b->len) : std::string();
    if (!text.empty() && !validJsonObject(text))
      return fail(kStatusBadArg, "Data set " + t->display + ": extended attributes must be a JSON object.");
    t->m.extAttrs = text;
    t->dirty = true;
    return 0;
  }
  if (code == kAttrLabel) {
    uint16_t n;
    std::memcpy(&n, value, 2);
    t->m.label = std::string((const char*)value + 2, std::min<size_t>(n, 256));
    t->dirty = true;
    return 0;
  }
  return quietFailure(kStatusBadArg);
}

int nameGet(HostTable* t, int32_t* count) {
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (count) *count = (int32_t)t->m.vars.size();
  return 0;
}

int varFind(HostTable* t, const char* name, int32_t len, int32_t* number, int flags) {
  (void)flags;
  if (number) *number = 0;
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (!name) return quietFailure(kStatusBadArg);
  const std::string_view n(name, len < 0 ? std::strlen(name) : (size_t)len);
  const int k = t->m.find(n);
  if (k < 0) return kStatusNoVariable;
  if (number) *number = k + 1;
  return 0;
}

int varDesc(HostTable* t, int32_t number, HostVarDesc* out) {
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (!out || number < 1 || number > (int32_t)t->m.vars.size()) return quietFailure(kStatusBadArg);
  t->m.ensureLayout();   // once, not once per variable described
  const Var& v = t->m.vars[(size_t)number - 1];
  HostVarDesc d{};
  d.number = number;
  d.offset = v.offset;
  d.length = v.length;
  d.type = v.type;
  d.flags = v.flags;
  d.nameLen = (uint16_t)v.name.size();
  d.name = v.name.c_str();
  d.labelLen = (uint16_t)v.label.size();
  d.label = v.label.c_str();
  d.formatLen = (uint16_t)v.format.size();
  d.format = v.format.c_str();
  d.informatLen = (uint16_t)v.informat.size();
  d.informat = v.informat.c_str();
  // width and decimals of a format such as BEST12. or 10.4 or $8.
  size_t i = 0;
  const std::string& f = v.format;
  while (i < f.size() && !std::isdigit((unsigned char)f[i])) ++i;
  if (i < f.size()) {
    d.formatWidth = std::atoi(f.c_str() + i);
    const size_t dot = f.find('.', i);
    if (dot != std::string::npos && dot + 1 < f.size()) d.formatDecimals = std::atoi(f.c_str() + dot + 1);
  }
  *out = d;
  return 0;
}

void varDescInit(HostVarDesc* d) {
  if (!d) return;
  *d = HostVarDesc{};
  d->type = kVarNumeric;
  d->length = 8;
}

// ------------------------------------------------------------------ binding
int listUnpack(HostBindList* l, int flags);

int bindListOpen(HostTable* t, int32_t capacity, HostBindList** out) {
  if (out) *out = nullptr;
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (!out || capacity < 0) return quietFailure(kStatusBadArg);
  auto l = std::make_unique<HostBindList>();
  auto* impl = new BindImpl;
  impl->capacity = capacity;
  l->impl = impl;
  l->table = t;
  l->flags = 1;
  l->unpack = listUnpack;
  *out = l.get();
  liveHandles().insert(l.get());
  t->lists.push_back(std::move(l));
  return 0;
}

bool listAlive(HostBindList* l) {
  if (!l || !liveHandles().count(l) || !alive(l->table)) return false;
  for (auto& p : l->table->lists)
    if (p.get() == l) return true;
  return false;
}

// A closed keep list refuses a variable it does not name (0-based).
int outsideKeep(HostTable* t, int var) {
  if (!t->keepClosed || ((size_t)var < t->kept.size() && t->kept[(size_t)var])) return 0;
  return fail(kStatusBadArg, "Data set " + t->display + ": the variable " + t->m.vars[(size_t)var].name +
                                 " is read but is not among the variables its reader keeps.");
}

int varBind(HostBindList* l, int32_t number, int32_t flags, void* cell, int32_t len, int32_t conv, int32_t, int32_t) {
  (void)flags;
  if (!listAlive(l)) return quietFailure(kStatusTableGone);
  HostTable* t = l->table;
  auto* impl = (BindImpl*)l->impl;
  if (!cell || number < 1 || number > (int32_t)t->m.vars.size() || len < 1) return quietFailure(kStatusBadArg);
  if ((int32_t)impl->b.size() >= impl->capacity && impl->capacity > 0)
    return fail(kStatusBadArg, "Data set " + t->display + ": more variables bound than the binding list has room for.");
  const Var& v = t->m.vars[(size_t)number - 1];
  if (v.type == kVarNumeric && (conv == kBindText || len < 8))
    return fail(kStatusBadArg, "Data set " + t->display + ": the numeric variable " + v.name + " cannot be bound as text.");
  if (v.type == kVarCharacter && conv == kBindDouble)
    return fail(kStatusBadArg, "Data set " + t->display + ": the character variable " + v.name + " cannot be bound as a number.");
  if (const int rc = outsideKeep(t, number - 1)) return rc;
  impl->b.push_back({number - 1, cell, len, conv});
  return wantVars(t, {number - 1});
}

int bindListEnd(HostBindList* l) {
  if (!listAlive(l)) return quietFailure(kStatusTableGone);
  ((BindImpl*)l->impl)->ended = true;
  return 0;
}

int bindDone(HostTable* t) {
  if (!alive(t)) return quietFailure(kStatusTableGone);
  t->bound = true;
  return 0;
}

int listUnpack(HostBindList* l, int flags) {
  (void)flags;
  if (!listAlive(l)) return quietFailure(kStatusTableGone);
  HostTable* t = l->table;
  if (t->cur < 0 || t->cur >= t->m.nrows) return quietFailure(kStatusBadArg);
  const int64_t r = t->cur;
  for (const Binding& b : ((BindImpl*)l->impl)->b) {
    const Var& v = t->m.vars[(size_t)b.var];
    if (!v.held)
      if (const int rc = wantVars(t, {b.var}); rc || !v.held) return rc ? rc : quietFailure(kStatusBadArg);
    if (v.type == kVarNumeric) {
      std::memcpy(b.cell, &v.num[(size_t)r], 8);
    } else {
      const size_t n = std::min<size_t>((size_t)b.len, (size_t)v.length);
      std::memcpy(b.cell, &v.chr[(size_t)(r * v.length)], n);
      if ((size_t)b.len > n) std::memset((char*)b.cell + n, ' ', (size_t)b.len - n);
    }
  }
  return 0;
}

int valueGet(HostTable* t, int32_t number, double* out) {
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (!out) return quietFailure(kStatusBadArg);
  *out = std::bit_cast<double>(kMissingBits);
  if (number < 1 || number > (int32_t)t->m.vars.size()) return quietFailure(kStatusBadArg);
  if (t->cur < 0 || t->cur >= t->m.nrows) return quietFailure(kStatusBadArg);
  if (const int rc = outsideKeep(t, number - 1)) return rc;
  const Var& v = t->m.vars[(size_t)number - 1];
  if (!v.held)
    if (const int rc = wantVars(t, {number - 1}); rc || !v.held) return rc ? rc : quietFailure(kStatusBadArg);
  if (v.type == kVarNumeric) *out = v.num[(size_t)t->cur];
  return 0;
}

int readerEnd(HostBindList* l) {
  if (!listAlive(l)) return quietFailure(kStatusTableGone);
  auto& v = l->table->lists;
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it->get() == l) {
      delete (BindImpl*)l->impl;
      liveHandles().erase(l);
      v.erase(it);
      break;
    }
  return 0;
}

int modeSet(HostTable* t, uint32_t mode) {
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (updating(mode))
    if (const int rc = holdAll(t)) return rc;
  t->mode = mode;
  if (mode & kModeInput) {
    t->group = -1;
    if (!t->pairedWith) {
      t->lo = 0;
      t->hiFixed = -1;
    }
    t->cur = t->lo - 1;
  }
  return 0;
}

// ------------------------------------------------------------------ cursors
int cursorNextImpl(HostCursor* c);

// The cursor's table, its rows loaded; null when it is gone or its
// columns could not be read (`failed` then holds the status).
HostTable* cursorTable(HostCursor* c, int& failed) {
  failed = 0;
  if (!c) return nullptr;
  c->read = cursorNextImpl;
  if (!alive(c->table)) return nullptr;
  if ((failed = loadRows(c->table)) != 0) return nullptr;
  return c->table;
}

int stepForward(HostCursor* c, HostTable* t) {
  syncPaired(t);
  const int64_t hi = t->hi();
  int64_t r = std::max(t->cur + 1, t->lo);
  while (r < hi && !eligible(t, r)) ++r;
  if (r >= hi) {
    t->cur = hi;
    return c->status = kStatusEndOfData;
  }
  t->cur = r;
  deliver(c, t);
  return c->status = 0;
}

int stepBack(HostCursor* c, HostTable* t) {
  syncPaired(t);
  int64_t r = std::min(t->cur, t->hi()) - 1;
  while (r >= t->lo && !eligible(t, r)) --r;
  if (r < t->lo) {
    t->cur = t->lo - 1;
    return c->status = kStatusEndOfData;
  }
  t->cur = r;
  deliver(c, t);
  return c->status = 0;
}

int cursorNextImpl(HostCursor* c) {
  int failed = 0;
  HostTable* t = cursorTable(c, failed);
  if (!t) return c ? (c->status = failed ? failed : kStatusEndOfData) : kStatusBadArg;
  if (c->request == 5) return stepBack(c, t);
  return stepForward(c, t);
}

int cursorStart(HostCursor* c) {
  int failed = 0;
  HostTable* t = cursorTable(c, failed);
  if (!t) return c ? (c->status = failed ? failed : kStatusTableGone) : kStatusBadArg;
  syncPaired(t);
  switch (c->request) {
    case 3: {  // at the last row
      t->cur = t->hi();
      return stepBack(c, t);
    }
    case 4: {  // at a row number
      const int64_t r = c->rowNumber - 1;
      if (r < t->lo || r >= t->hi() || !eligible(t, r)) return c->status = kStatusEndOfData;
      t->cur = r;
      deliver(c, t);
      return c->status = 0;
    }
    default: t->cur = t->lo - 1; return c->status = 0;
  }
}

int cursorRowDone(HostCursor* c) {
  int failed = 0;
  HostTable* t = cursorTable(c, failed);
  if (!t) return c ? (c->status = failed ? failed : kStatusEndOfData) : kStatusBadArg;
  if (c->flags & kCursorReadAgain) {
    c->flags &= ~kCursorReadAgain;
    if (t->cur >= t->lo && t->cur < t->hi() && eligible(t, t->cur)) {
      deliver(c, t);
      return c->status = 0;
    }
  }
  return stepForward(c, t);
}

int cursorClose(HostCursor* c) {
  if (!c) return quietFailure(kStatusBadArg);
  // a row buffer pointed at after the read receives the current row now
  HostTable* t = alive(c->table) ? c->table : nullptr;
  if (t && c->row && t->cur >= 0 && t->cur < t->m.nrows && c->row != (void*)t->rowBuf.data()) deliver(c, t);
  c->status = 0;
  return 0;
}

int ioRcCheck(HostCursor* c, int32_t status, int mode) {
  if (status == 0) return 0;
  if (status == kStatusEndOfData) return kStatusEndOfData;
  const std::string name = c && alive(c->table) ? c->table->display : std::string("a data set");
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", (uint32_t)status);
  if (g_failure.status == status && g_failure.logged) return status;
  return fail(status, std::string(mode == 4 ? "Writing" : "Reading") + " " + name + " failed (status " + buf + ").");
}

// ------------------------------------------------------------------ BY groups
int groupNext(HostTable* t) {
  if (!alive(t) || loadRows(t) != 0) return 0;
  if (t->byVars.empty()) {
    if (t->group >= 0) return 0;
    t->group = 0;
    t->cur = t->lo - 1;
    return 1;
  }
  if (!t->groupsBuilt && !buildGroups(t)) return 0;
  if (t->group + 2 >= (int64_t)t->groupStart.size()) {
    t->group = (int64_t)t->groupStart.size();
    t->lo = t->hiFixed = t->m.nrows;
    t->cur = t->lo - 1;
    return 0;
  }
  ++t->group;
  t->lo = t->groupStart[(size_t)t->group];
  t->hiFixed = t->groupStart[(size_t)t->group + 1];
  t->cur = t->lo - 1;
  return 1;
}

int positionSet(HostTable* t, int where) {
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (where == 'F') {
    t->group = -1;
    t->lo = 0;
    t->hiFixed = -1;
    t->cur = -1;
    t->pairedGroup = -2;  // a paired table finds its rows again
    if (!t->byVars.empty()) t->groupsBuilt = false;
    return 0;
  }
  if (where == 'B') {
    t->cur = t->lo - 1;
    return 0;
  }
  return quietFailure(kStatusBadArg);
}

int countsGet(HostTable* t, int32_t* n, const int32_t** values, int32_t* notSorted) {
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (n) *n = (int32_t)t->byVars.size();
  if (values) *values = t->byDir.data();
  if (notSorted) *notSorted = t->notSorted ? 1 : 0;
  return 0;
}

int bySet(HostTable* t, const char* list, int32_t len) {
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (!list) return parseBy(t, "");
  return parseBy(t, std::string_view(list, len < 0 ? std::strlen(list) : (size_t)len));
}

int copyAttr(HostTable* in, HostTable* other) {
  if (!alive(in) || !alive(other)) return quietFailure(kStatusTableGone);
  if (in->byVars.empty() || in == other) return 1;
  std::vector<int> vars;
  for (int v : in->byVars) {
    const Var& iv = in->m.vars[(size_t)v];
    const int k = other->m.find(iv.name);
    if (k < 0 || other->m.vars[(size_t)k].type != iv.type) return 1;
    vars.push_back(k);
  }
  other->pairedWith = in;
  other->pairVars = vars;
  other->pairedGroup = -2;
  return wantVars(other, vars);
}

int sameCheck(HostTable* in, HostTable* other) {
  if (!alive(in) || !alive(other)) return 1;
  if (other->pairedWith != in) return 1;
  syncPaired(other);
  return other->hi() > other->lo ? 0 : 1;
}

// ------------------------------------------------------------------ writing
int writerOpen(HostTable* t, int32_t capacity, int32_t nameWidth, HostWriter** out) {
  if (out) *out = nullptr;
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (!out || !t->output) return fail(kStatusBadArg, "Data set " + t->display + " is not open for output.");
  if (t->writer && !t->writer->ended) return fail(kStatusBadArg, "Data set " + t->display + " already has a row writer.");
  if (t->writer) liveHandles().erase(t->writer.get());
  t->writer = std::make_unique<HostWriter>();
  liveHandles().insert(t->writer.get());
  t->writer->table = t;
  t->writer->capacity = capacity;
  t->writer->nameWidth = nameWidth > 0 ? nameWidth : 32;
  *out = t->writer.get();
  return 0;
}

bool writerAlive(HostWriter* w) {
  return w && liveHandles().count(w) && present(w->table) && w->table->writer.get() == w;
}

int defineVar(HostWriter* w, const HostVarDesc* d, void* cell, HostTable* src, int srcVar) {
  HostTable* t = w->table;
  if (w->done) return fail(kStatusBadArg, "Data set " + t->display + ": a variable was defined after the definitions ended.");
  const std::string name = d->name ? trimCopy(d->name, d->nameLen) : std::string();
  if (!validVarName(name) || (int32_t)name.size() > w->nameWidth) {
    t->failed = true;
    return fail(kStatusBadName, "Data set " + t->display + ": '" + name + "' is not a valid variable name.");
  }
  const uint8_t type = d->type == kVarCharacter ? kVarCharacter : kVarNumeric;
  const int32_t length = type == kVarNumeric ? 8 : d->length;
  if (type == kVarCharacter && (length < 1 || length > 32767)) {
    t->failed = true;
    return fail(kStatusBadArg, "Data set " + t->display + ": variable " + name + " has an invalid length.");
  }
  const int k = t->m.find(name);
  if (t->isNew) {
    // Every variable of a new member was defined by a writer: a name it
    // holds already is defined twice (one look-up, not a scan of the
    // definitions for each).
    if (k >= 0) return fail(kStatusBadArg, "Data set " + t->display + ": variable " + name + " is defined twice.");
    if (w->capacity > 0 && (int32_t)w->defs.size() >= w->capacity) {
      t->failed = true;
      return fail(kStatusBadArg, "Data set " + t->display + ": more variables defined than the writer has room for.");
    }
    Var v;
    v.name = name;
    v.type = type;
    v.length = length;
    if (d->label) v.label = std::string(d->label, std::min<size_t>(d->labelLen, 256));
    if (d->format) v.format = std::string(d->format, d->formatLen);
    if (d->informat) v.informat = std::string(d->informat, d->informatLen);
    // rows already in the member (none for a new one) get missing values
    if (type == kVarNumeric)
      v.num.assign((size_t)t->m.nrows, std::bit_cast<double>(kMissingBits));
    else
      v.chr.assign((size_t)(t->m.nrows * length), ' ');
    t->m.vars.push_back(std::move(v));
    w->defs.push_back({(int)t->m.vars.size() - 1, cell, src, srcVar});
    return 0;
  }
  // update: the variable must already be there with the same type and length
  if (k < 0) {
    t->failed = true;
    return fail(kStatusNoVariable, "Data set " + t->display + " has no variable " + name + ".");
  }
  const Var& v = t->m.vars[(size_t)k];
  if (v.type != type || v.length != length) {
    t->failed = true;
    return fail(kStatusBadArg, "Data set " + t->display + ": variable " + name + " has another type or length.");
  }
  w->defs.push_back({k, cell, src, srcVar});
  return 0;
}

int varDefine(HostWriter* w, const HostVarDesc* d, int32_t flags, void* cell) {
  (void)flags;
  if (!writerAlive(w)) return quietFailure(kStatusTableGone);
  if (!d || !cell) return quietFailure(kStatusBadArg);
  return defineVar(w, d, cell, nullptr, -1);
}

int varsMark(HostWriter* w, HostTable* src, const int32_t* vars, int32_t count, int32_t flags) {
  (void)flags;
  if (!writerAlive(w) || !alive(src)) return quietFailure(kStatusTableGone);
  if (const int rc = holdAll(src)) return rc;
  if (count < 0 || (count > 0 && !vars)) return quietFailure(kStatusBadArg);
  int32_t marking = 0;
  attr(src, kAttrMarking, &marking);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t n = std::abs(vars[i]);
    HostVarDesc d;
    if (varDesc(src, n, &d)) return quietFailure(kStatusBadArg);
    if (marking && !(d.flags & kVarMarked)) continue;
    if (int rc = defineVar(w, &d, nullptr, src, n - 1)) return rc;
  }
  return 0;
}

int varsDone(HostWriter* w) {
  if (!writerAlive(w)) return quietFailure(kStatusTableGone);
  w->done = true;
  w->table->m.layout();
  return 0;
}

// Tests of the module's failure paths set TARVELIX_TEST_FAIL_ROW_WRITE to
// "TYPE:N": the N-th row written in the run to a member of data-set type
// TYPE fails as a write to a full disk would.
bool injectedRowFailure(const HostTable* t) {
  static const char* spec = std::getenv("TARVELIX_TEST_FAIL_ROW_WRITE");
  static long count = 0;
  if (!spec || !*spec) return false;
  const char* colon = std::strchr(spec, ':');
  if (!colon || std::string(spec, (size_t)(colon - spec)) != t->m.dsType) return false;
  return ++count == std::atol(colon + 1);
}

// The table's own text block for a writer in text mode, started when the
// table can take one: a new output table only appended to, whose
// variables are the writer's cells in the order defined, and which holds
// no rows in columns (after another use read its rows back, the rows go
// to columns until they leave memory as a block).
HostTextBlock* textRowsBlock(HostTable* t, HostWriter* w) {
  if (t->textRows) return t->textRows.get();
  if (t->m.nrows > 0 || !t->output || !t->isNew || t->nullSink || t->failed || !t->m.deleted.empty() ||
      w->defs.size() != t->m.vars.size() || t->m.vars.empty())
    return nullptr;
  for (size_t i = 0; i < w->defs.size(); ++i)
    if (w->defs[i].var != (int)i || !w->defs[i].cell || w->defs[i].src) return nullptr;
  try {
    auto b = std::make_unique<HostTextBlock>();
    b->table = t;
    b->own = true;
    for (const Var& v : t->m.vars) {
      Var& c = b->vars.emplace_back();
      c.type = v.type;
      c.length = v.length;
    }
    for (const Def& d : w->defs) b->cells.push_back(d.cell);
    b->beside = t->base + ".csv";
    b->limit = (size_t)std::max<int64_t>(w->textLimit, 0);
    b->texts = std::make_unique<RowTexts>(b->vars);
    t->textRows = std::move(b);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return t->textRows.get();
}

// One row of a writer in text mode, from its cells straight to the text;
// false when the table takes its rows in columns.
bool textRow(HostTable* t, HostWriter* w) {
  HostTextBlock* b = textRowsBlock(t, w);
  if (!b || b->failed) return false;
  const size_t longest = b->texts->longest();
  if (blockRoom(b, longest)) {
    b->used += (size_t)(b->texts->cellsRow(b->mem + b->used, b->cells.data()) - (b->mem + b->used));
    ++b->rows;
  } else {
    // As a failed write of rows moved out of memory: the close says that
    // the data set was not written, and why.
    if (!t->failed) t->failErrno = b->error;
    t->failed = true;
  }
  t->dirty = true;
  t->m.sortedBy.clear();  // appended rows may break the order
  return true;
}

int rowWrite(HostWriter* w, int flags) {
  (void)flags;
  if (!writerAlive(w)) return quietFailure(kStatusTableGone);
  HostTable* t = w->table;
  if (injectedRowFailure(t)) {
    t->failed = true;
    return fail(kStatusIo, "Data set " + t->display + ": a row could not be written (no space left on the device).");
  }
  if (!w->done) {
    t->failed = true;
    return fail(kStatusBadArg, "Data set " + t->display + ": a row was written before the variables were defined.");
  }
  if (w->textRows && textRow(t, w)) return 0;
  // Rows in columns come after the text rows.
  if (t->textRows) sealTextRows(t);
  const int64_t r = t->m.nrows;
  t->m.appendBlankRow();
  t->dirty = true;
  t->m.sortedBy.clear();  // appended rows may break the order
  for (const Def& d : w->defs) {
    Var& v = t->m.vars[(size_t)d.var];
    if (d.src) {
      if (!alive(d.src) || d.src->cur < 0 || d.src->cur >= d.src->m.nrows) continue;
      const Var& s = d.src->m.vars[(size_t)d.srcVar];
      if (v.type == kVarNumeric)
        v.num[(size_t)r] = s.num[(size_t)d.src->cur];
      else
        std::memcpy(&v.chr[(size_t)(r * v.length)], &s.chr[(size_t)(d.src->cur * s.length)],
                    (size_t)std::min(v.length, s.length));
      continue;
    }
    if (v.type == kVarNumeric) {
      std::memcpy(&v.num[(size_t)r], d.cell, 8);
    } else {
      const char* c = (const char*)d.cell;
      // the cell holds `length` bytes; a NUL ends the value early
      const size_t n = strnlen(c, (size_t)v.length);
      std::memcpy(&v.chr[(size_t)(r * v.length)], c, n);
    }
  }
  // A new output table that is only appended to keeps a block of rows at
  // most in memory.
  if (t->m.nrows >= kSpillRows && t->output && t->isNew && !t->nullSink && t->m.deleted.empty() && !t->failed &&
      !t->spillRefused)
    spillRows(t);
  return 0;
}

int writerEnd(HostWriter* w) {
  if (!writerAlive(w)) return quietFailure(kStatusTableGone);
  w->ended = true;
  return 0;
}

int outputEnd(HostTable* t) {
  if (!present(t)) return quietFailure(kStatusTableGone);
  if (t->writer) t->writer->ended = true;
  return 0;
}

int rowDelete(HostTable* t) {
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (const int rc = holdAll(t)) return rc;
  if (!updating(t->mode) && !t->output) return fail(kStatusBadArg, "Data set " + t->display + " is not open for update.");
  if (t->cur < 0 || t->cur >= t->m.nrows || t->m.isDeleted(t->cur)) return quietFailure(kStatusBadArg);
  if (t->m.deleted.empty()) t->m.deleted.assign((size_t)t->m.nrows, 0);
  t->m.deleted[(size_t)t->cur] = 1;
  ++t->m.ndeleted;
  t->dirty = true;
  return 0;
}

// ------------------------------------------------------------------ sorting and indexes
int sortTable(HostSortRequest* req) {
  if (!req) return quietFailure(kStatusBadArg);
  HostTable* in = req->input;
  if (!alive(in)) return quietFailure(kStatusTableGone);
  if (const int rc = holdAll(in)) return rc;
  if (req->nvars < 1 || !req->varNums) return quietFailure(kStatusBadArg);
  std::vector<std::pair<int, int>> keys;
  for (int32_t i = 0; i < req->nvars; ++i) {
    const int n = std::abs(req->varNums[i]);
    if (n < 1 || n > (int)in->m.vars.size()) return quietFailure(kStatusBadArg);
    keys.push_back({n - 1, req->varNums[i] < 0 ? -1 : 1});
  }
  std::vector<int64_t> order;
  for (int64_t r = 0; r < in->m.nrows; ++r)
    if (!in->m.isDeleted(r)) order.push_back(r);
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    for (auto [v, dir] : keys) {
      const int c = compareBy(in, a, v, in, b, v) * dir;
      if (c) return c < 0;
    }
    return false;
  });
  Member sorted;
  sorted.dsType = in->m.dsType;
  sorted.label = in->m.label;
  sorted.extAttrs = in->m.extAttrs;
  sorted.indexes = in->m.indexes;
  sorted.timestamp = in->m.timestamp;
  for (const Var& v : in->m.vars) {
    Var c = v;
    c.num.clear();
    c.chr.clear();
    if (v.type == kVarNumeric) {
      c.num.reserve(order.size());
      for (int64_t r : order) c.num.push_back(v.num[(size_t)r]);
    } else {
      c.chr.reserve(order.size() * (size_t)v.length);
      for (int64_t r : order) c.chr.append(&v.chr[(size_t)(r * v.length)], (size_t)v.length);
    }
    sorted.vars.push_back(std::move(c));
  }
  sorted.nrows = (int64_t)order.size();
  for (auto [v, dir] : keys) sorted.sortedBy.push_back({in->m.vars[(size_t)v].name, dir < 0});
  sorted.layout();
  req->rowsWritten = sorted.nrows;
  if (req->output) {
    HostTable* out = req->output;
    if (!alive(out)) return quietFailure(kStatusTableGone);
    if (!out->output || !out->isNew || !out->m.vars.empty())
      return fail(kStatusBadArg, "Data set " + out->display + " cannot receive a sorted copy.");
    const std::string type = out->m.dsType, label = out->m.label;
    out->m = std::move(sorted);
    if (type != "DATA") out->m.dsType = type;
    out->cur = -1;
    if (out->writer) liveHandles().erase(out->writer.get());
    out->writer.reset();
    return 0;
  }
  in->m = std::move(sorted);
  in->rewrite = !in->output;
  in->dirty = true;
  in->groupsBuilt = false;
  in->group = -1;
  in->lo = 0;
  in->hiFixed = -1;
  in->cur = -1;
  return 0;
}

int findIndex(const HostTable* t, const HostIndex* idx) {
  if (!idx || std::none_of(t->idxHandles.begin(), t->idxHandles.end(), [&](const auto& h) { return h.get() == idx; }))
    return -1;
  for (size_t i = 0; i < t->m.indexes.size(); ++i)
    if (nameEq(t->m.indexes[i].name, idx->name)) return (int)i;
  return -1;
}

HostIndex* indexHandle(HostTable* t, const std::string& name) {
  for (auto& h : t->idxHandles)
    if (nameEq(h->name, name)) return h.get();
  t->idxHandles.push_back(std::make_unique<HostIndex>(HostIndex{t, name}));
  return t->idxHandles.back().get();
}

int indexCreate(HostTable* t, HostIndexDef* def, int flags) {
  (void)flags;
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (const int rc = holdAll(t)) return rc;
  if (!def || !def->name || def->nvars < 1 || !def->varNums) return quietFailure(kStatusBadArg);
  const std::string name = trimCopy(def->name, def->nameLen);
  if (!validVarName(name)) return fail(kStatusBadName, "Data set " + t->display + ": '" + name + "' is not a valid index name.");
  for (const IndexDef& d : t->m.indexes)
    if (nameEq(d.name, name)) {
      def->created = indexHandle(t, d.name);
      return kStatusIndexExists;
    }
  IndexDef d;
  d.name = name;
  d.options = def->options;
  for (int32_t i = 0; i < def->nvars; ++i) {
    if (def->varNums[i] < 1 || def->varNums[i] > (int32_t)t->m.vars.size()) return quietFailure(kStatusBadArg);
    d.vars.push_back(def->varNums[i] - 1);
  }
  t->m.indexes.push_back(d);
  t->rewrite = !t->output;
  t->dirty = true;
  def->created = indexHandle(t, name);
  return 0;
}

int indexNext(HostTable* t, HostIndexEntry** list) {
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (!list) return quietFailure(kStatusBadArg);
  t->idxEntries.clear();
  t->idxVarNums.clear();
  t->idxVarNums.reserve(t->m.indexes.size());
  HostIndexEntry* prev = nullptr;
  for (const IndexDef& d : t->m.indexes) {
    auto e = std::make_unique<HostIndexEntry>();
    std::memset(e->name, 0, sizeof e->name);
    std::memcpy(e->name, d.name.data(), std::min<size_t>(32, d.name.size()));
    e->nameLen = (uint16_t)d.name.size();
    e->options = d.options;
    e->nvars = (int32_t)d.vars.size();
    std::vector<int32_t> nums;
    for (int v : d.vars) nums.push_back(v + 1);
    t->idxVarNums.push_back(std::move(nums));
    e->varNums = t->idxVarNums.back().data();
    e->index = indexHandle(t, d.name);
    e->next = nullptr;
    if (prev) prev->next = e.get();
    prev = e.get();
    t->idxEntries.push_back(std::move(e));
  }
  *list = t->idxEntries.empty() ? nullptr : t->idxEntries.front().get();
  return 0;
}

int indexSelect(HostTable* t, HostIndex* idx) {
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (!idx) {
    t->selIndex = -1;
    t->keyActive = false;
    return 0;
  }
  const int k = findIndex(t, idx);
  if (k < 0) return quietFailure(kStatusBadArg);
  t->selIndex = k;
  return 0;
}

int keySet(HostTable* t, HostIndex* idx, const char* low, int lowOp, const char* high, int highOp) {
  (void)lowOp;
  (void)highOp;
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (const int rc = holdAll(t)) return rc;
  if (idx) {
    const int k = findIndex(t, idx);
    if (k < 0) return quietFailure(kStatusBadArg);
    t->selIndex = k;
  }
  if (!low) {
    t->keyActive = false;
    t->cur = t->lo - 1;
    return 0;
  }
  if (t->selIndex < 0) return quietFailure(kStatusBadArg);
  size_t keyLen = 0;
  for (int v : t->m.indexes[(size_t)t->selIndex].vars) keyLen += (size_t)t->m.vars[(size_t)v].length;
  keyLen = std::min<size_t>(keyLen, 256);  // callers pass keys in buffers of 256 bytes
  t->keyLow.assign(low, keyLen);
  t->keyHigh = high ? std::string(high, keyLen) : std::string();
  t->pairedGroup = -2;
  t->keyActive = true;
  t->cur = t->lo - 1;
  return 0;
}

int indexDrop(HostTable* t, HostIndex* idx) {
  if (!alive(t)) return quietFailure(kStatusTableGone);
  const int k = findIndex(t, idx);
  if (k < 0) return quietFailure(kStatusBadArg);
  if (t->selIndex == k) {
    t->selIndex = -1;
    t->keyActive = false;
  } else if (t->selIndex > k) {
    --t->selIndex;
  }
  t->m.indexes.erase(t->m.indexes.begin() + k);
  t->rewrite = !t->output;
  t->dirty = true;
  return 0;
}

// ------------------------------------------------------------------ WHERE
int whereCompile(const char* text, int32_t len, HostWhere** out) {
  if (out) *out = nullptr;
  if (!text || !out) return quietFailure(kStatusBadArg);
  const std::string s(text, len < 0 ? std::strlen(text) : (size_t)len);
  std::string err;
  auto e = whereParse(s, err);
  if (!e) {
    noteFailure(kStatusWhereSyntax, "The WHERE text \"" + s + "\" is not valid: " + err + ".", false);
    return kStatusWhereSyntax;
  }
  auto* w = new HostWhere{e};
  wheres().insert(w);
  *out = w;
  return 0;
}

int whereApply(HostTable* t, HostWhere* w, int mode) {
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (!w || !wheres().count(w)) return quietFailure(kStatusBadArg);
  WhereBound b;
  std::string err;
  if (!b.bind(*w->expr, t->m, err)) {
    noteFailure(kStatusWhereSyntax, "The WHERE selection \"" + w->expr->text + "\" on data set " + t->display + ": " + err + ".", false);
    return kStatusWhereSyntax;
  }
  if (mode == 1 && !w->expr->also) {
    t->wheres.clear();
    t->whereAlso.clear();
  }
  t->wheres.push_back(b);
  t->whereAlso.push_back(w->expr->also);
  t->pairedGroup = -2;
  t->groupsBuilt = false;
  t->cur = t->lo - 1;
  std::vector<int> cols;
  b.columns(cols);
  return wantVars(t, cols);
}

// The reader's keep list (attribute kAttrKeepList).
int keepSet(HostTable* t, const int32_t* vars, int32_t count) {
  if (count < 0 || (count > 0 && !vars)) return quietFailure(kStatusBadArg);
  for (int32_t i = 0; i < count; ++i)
    if (vars[i] < 1 || vars[i] > (int32_t)t->m.vars.size()) return quietFailure(kStatusBadArg);
  t->kept.resize(t->m.vars.size(), 0);
  for (int32_t i = 0; i < count; ++i) t->kept[(size_t)vars[i] - 1] = 1;
  if (!t->deferred) return 0;
  std::vector<int> cols;
  for (int32_t i = 0; i < count; ++i) cols.push_back(vars[i] - 1);
  if (!t->rowsLoaded) t->keepGiven = true;
  return wantVars(t, cols);
}

int whereRemove(HostTable* t, int mode) {
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (t->wheres.empty()) return 1;
  if (mode == 1) {
    t->wheres.clear();
    t->whereAlso.clear();
  } else {
    t->wheres.pop_back();
    t->whereAlso.pop_back();
  }
  t->pairedGroup = -2;
  t->groupsBuilt = false;
  t->cur = t->lo - 1;
  return 0;
}

}  // namespace

namespace tables {
void noteFailure(int32_t status, const std::string& text, bool logged) { g_failure = Failure{status, text, logged}; }

int quietFailure(int32_t status) {
  noteFailure(status,
              status == kStatusTableGone ? "A data-set, catalog or utility-file handle was used after it was closed."
                                         : "A data-set, catalog or utility-file service was called with an invalid "
                                           "argument or in the wrong state.",
              false);
  return status;
}
}  // namespace tables

// The text for the host's message of a failed status: the last failure of
// a table or catalog service with that status, once.
bool statusDetail(uint32_t status, std::string& text, bool& alreadyLogged) {
  if (g_failure.status == 0 || (uint32_t)g_failure.status != status) return false;
  text = g_failure.text;
  alreadyLogged = g_failure.logged;
  g_failure = Failure{};  // consumed: a later status gets its own text
  return true;
}

void tablesStepBegin() { g_stepErrors = counters().errors; }

int tablesOutputHeld() { return g_stepErrors >= 0 && counters().errors > g_stepErrors ? 1 : 0; }

int tablesEndStep() {
  g_stepErrors = -1;
  std::vector<HostTable*> open(openTables().begin(), openTables().end());
  for (HostTable* t : open) destroy(t);
  for (HostWhere* w : wheres()) delete w;
  wheres().clear();
  return (int)open.size();
}

int tablesOpenCount() { return (int)openTables().size(); }

int tableViewOpen(HostTable* t, HostTable** out) {
  if (out) *out = nullptr;
  if (!out) return quietFailure(kStatusBadArg);
  if (!alive(t)) return quietFailure(kStatusTableGone);
  if (t->output || t->nullSink || t->keyActive) return quietFailure(kStatusBadArg);
  if (const int rc = loadRows(t)) return rc;
  syncPaired(t);
  auto v = std::make_unique<HostTable>();
  v->lib = t->lib;
  v->member = t->member;
  v->display = t->display;
  v->base = t->base;
  v->mode = t->mode;
  v->m = t->m;
  v->byVars = t->byVars;
  v->byDir = t->byDir;
  v->notSorted = t->notSorted;
  v->groupsBuilt = t->groupsBuilt;
  v->groupStart = t->groupStart;
  v->group = t->group;
  v->cur = t->cur;
  v->lo = t->lo;
  v->hiFixed = t->hiFixed;
  v->obsLo = t->obsLo;
  v->obsHi = t->obsHi;
  v->wheres = t->wheres;
  v->whereAlso = t->whereAlso;
  v->view = true;
  v->errorsAtOpen = t->errorsAtOpen;
  HostTable* raw = v.release();
  openTables().insert(raw);
  *out = raw;
  return 0;
}

// ------------------------------------------------------------------ text blocks
int textBlockOpen(HostWriter* w, int64_t memoryBytes, int32_t* rowBytes, HostTextBlock** out) {
  if (out) *out = nullptr;
  if (!out || !rowBytes) return quietFailure(kStatusBadArg);
  if (!writerAlive(w)) return quietFailure(kStatusTableGone);
  HostTable* t = w->table;
  // A new output table only appended to, whose variables are its writer's
  // cells in the order defined.
  if (!w->done || w->ended || !t->output || !t->isNew || t->nullSink || t->failed || !t->m.deleted.empty() ||
      w->defs.size() != t->m.vars.size())
    return quietFailure(kStatusBadArg);
  for (size_t i = 0; i < w->defs.size(); ++i)
    if (w->defs[i].var != (int)i || !w->defs[i].cell || w->defs[i].src) return quietFailure(kStatusBadArg);
  auto b = std::make_unique<HostTextBlock>();
  b->table = t;
  int32_t bytes = 0;
  for (const Var& v : t->m.vars) {
    Var& c = b->vars.emplace_back();
    c.type = v.type;
    c.length = v.length;
    bytes += v.type == kVarNumeric ? 8 : v.length;
  }
  b->beside = t->base + ".csv";
  b->limit = (size_t)std::max<int64_t>(memoryBytes, 0);
  *rowBytes = bytes;
  *out = b.release();
  return 0;
}

// On the thread that makes the block's rows: touches nothing but the block.
int textBlockRow(HostTextBlock* b, const void* row) {
  if (!b || !row) return kStatusBadArg;
  if (b->failed) return kStatusIo;
  if (!b->texts) {
    try {
      b->texts = std::make_unique<RowTexts>(b->vars);
    } catch (const std::bad_alloc&) {
      b->failed = true;
      b->error = ENOMEM;
      return kStatusIo;
    }
  }
  const size_t longest = b->texts->longest();
  if (b->line.size() < longest) {
    try {
      b->line.resize(longest);
    } catch (const std::bad_alloc&) {
      b->failed = true;
      b->error = ENOMEM;
      return kStatusIo;
    }
  }
  if (!blockRoom(b, longest)) return kStatusIo;
  const size_t len = (size_t)(b->texts->packedRow(b->line.data(), static_cast<const char*>(row)) - b->line.data());
  std::memcpy(b->mem + b->used, b->line.data(), len);
  b->used += len;
  ++b->rows;
  return 0;
}

int textBlockAppend(HostWriter* w, HostTextBlock* block) {
  std::unique_ptr<HostTextBlock> b(block);
  if (!b) return quietFailure(kStatusBadArg);
  if (!writerAlive(w) || !present(w->table) || b->table != w->table) return quietFailure(kStatusTableGone);
  HostTable* t = w->table;
  if (b->failed) {
    t->failed = true;
    if (b->error == ENOMEM) return fail(kStatusIo, "Out of memory: rows of data set " + t->display + " were not made.");
    return fail(kStatusIo, "Data set " + t->display + ": rows could not be written (a temporary file for them could "
                           "not be made or written" + (b->error ? std::string(": ") + std::strerror(b->error) : "") +
                           ").");
  }
  if (b->rows == 0) return 0;
  t->dirty = true;
  t->m.sortedBy.clear();  // appended rows may break the order
  // After the rows written as text, and the rows in memory, which go to
  // the spill file first.
  sealTextRows(t);
  if (t->output && t->isNew && !t->nullSink && t->m.deleted.empty() && !t->failed && spillFile(t)) {
    if (t->m.nrows > 0) spillRows(t);
    const int64_t entry = -(int64_t)t->texts.size() - 1;
    if (!t->failed && std::fwrite(&entry, sizeof entry, 1, t->spill) == 1) {
      t->spilled += b->rows;
      t->texts.push_back(std::move(b));
      return 0;
    }
    t->failed = true;
  }
  // Otherwise the rows join the columns in memory.
  if (!alive(t)) return quietFailure(kStatusTableGone);
  std::string all;
  if (!textBlockBytes(*b, all) || readRowTexts(all.data(), all.size(), t->m) != b->rows) {
    t->failed = true;
    return fail(kStatusIo, "Data set " + t->display + ": rows made on another thread could not be read back.");
  }
  return 0;
}

void textBlockFree(HostTextBlock* b) { delete b; }

// Tests of the rows written one by one set TARVELIX_TEST_NO_TEXT_ROWS to a
// non-empty value: no writer keeps its rows as text.
bool textRowsRefused() {
  static const char* v = std::getenv("TARVELIX_TEST_NO_TEXT_ROWS");
  return v && *v;
}

int textRowsOpen(HostWriter* w, int64_t memoryBytes) {
  if (!writerAlive(w)) return quietFailure(kStatusTableGone);
  HostTable* t = w->table;
  // A refusal records no failure: the caller writes its rows in columns.
  if (textRowsRefused() || memoryBytes < 0 || !w->done || w->ended || !t->output || !t->isNew || t->nullSink ||
      t->failed || !t->m.deleted.empty() || w->defs.size() != t->m.vars.size() || t->m.vars.empty())
    return kStatusBadArg;
  for (size_t i = 0; i < w->defs.size(); ++i)
    if (w->defs[i].var != (int)i || !w->defs[i].cell || w->defs[i].src) return kStatusBadArg;
  w->textRows = true;
  w->textLimit = memoryBytes;
  return 0;
}

const HostTables kTables = {
    nullptr,  // libraries: set by the context
    memberRequestInit, openRead, closeTable, libMemberNext, libAttrGet, memberPathBuild, fileRename,
    tables::nameSplit, tables::nameNormalize, tables::nameSuffixFormat,
    attr, attrSet, nameGet, varFind, varDesc, varDescInit,
    bindListOpen, varBind, bindListEnd, bindDone, listUnpack, valueGet, readerEnd, modeSet,
    cursorStart, cursorNextImpl, cursorRowDone, cursorClose, ioRcCheck,
    groupNext, positionSet, countsGet, bySet, copyAttr, sameCheck,
    writerOpen, varDefine, varsMark, varsDone, rowWrite, writerEnd, outputEnd, rowDelete,
    sortTable, keySet, indexCreate, indexNext, indexSelect, indexDrop,
    whereCompile, whereApply, whereRemove,
    closeGroup,
    tablesOutputHeld,
    memberLock, memberUnlock, memberLockShared,
};

}  // namespace minihost

namespace minihost {

bool fileWritableByCaller(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return true;
  mode_t bit = S_IWOTH;
  if (st.st_uid == ::geteuid()) {
    bit = S_IWUSR;
  } else {
    std::vector<gid_t> groups((size_t)std::max(::getgroups(0, nullptr), 0));
    if (!groups.empty()) groups.resize((size_t)std::max(::getgroups((int)groups.size(), groups.data()), 0));
    if (st.st_gid == ::getegid() || std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) bit = S_IWGRP;
  }
  return (st.st_mode & bit) != 0;
}

}  // namespace minihost
