// A member held in memory: variables and columns. Members are read once per
// open from MEMBER.csv (and MEMBER.meta.json when present) and written back
// to a temporary file that is renamed into place.
//
// Numeric columns are doubles (missing values as the host's codes);
// character columns are one contiguous block of `length` bytes per row,
// blank-padded. Deleted rows are flagged and dropped when the member is
// written.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/tables.h"
#include "minihost/tables/commit.h"

namespace minihost::tables {

// Columns of many rows are placed on huge pages where the system offers
// them: filling a large column then takes a few hundred page faults instead
// of tens of thousands. Small columns come from the ordinary heap.
void* columnAllocate(size_t bytes);
void columnRelease(void* p, size_t bytes);

// One huge-page region that the numeric columns of a member read from a
// file share, so that many mid-size columns also cost few page faults. A
// column that outgrows its share moves to the heap; the region is freed
// with the last column that holds it.
//
// A region may also be a private mapping of values a file holds already:
// the one column made in it (while keepsValues()) keeps those values as
// its own, and its pages are the file's until the column writes to them.
class ColumnArena {
 public:
  explicit ColumnArena(size_t bytes);
  // The region of `bytes` at `base`, a mapping of a file (mmap), unmapped
  // with the region.
  ColumnArena(void* base, size_t bytes);
  ~ColumnArena();
  ColumnArena(const ColumnArena&) = delete;
  ColumnArena& operator=(const ColumnArena&) = delete;
  void* take(size_t bytes);          // null when the region has no room left
  bool holds(const void* p) const;
  // Until valuesTaken(), elements made here without a value keep the
  // value the mapping gives them.
  bool keepsValues() const { return keeps_; }
  void valuesTaken() { keeps_ = false; }

 private:
  char* base_ = nullptr;
  size_t size_ = 0, used_ = 0;
  bool mapped_ = false, keeps_ = false;
};

template <class T>
struct ColumnAllocator {
  using value_type = T;
  // The allocator goes with the memory it gave out.
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  ColumnAllocator() = default;
  explicit ColumnAllocator(std::shared_ptr<ColumnArena> a) : arena(std::move(a)) {}
  template <class U>
  ColumnAllocator(const ColumnAllocator<U>& o) : arena(o.arena) {}
  // A copy of a column takes its memory from the heap.
  ColumnAllocator select_on_container_copy_construction() const { return {}; }

  T* allocate(size_t n) {
    if (arena)
      if (void* p = arena->take(n * sizeof(T))) return static_cast<T*>(p);
    return static_cast<T*>(columnAllocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (arena && arena->holds(p)) return;  // freed with the region
    columnRelease(p, n * sizeof(T));
  }
  // An element made without a value is zero, except in a mapped region
  // that keeps its values, where it is the value the file gave.
  template <class U>
  void construct(U* p) {
    if (arena && arena->keepsValues())
      ::new ((void*)p) U;
    else
      ::new ((void*)p) U();
  }
  template <class U, class A0, class... A>
  void construct(U* p, A0&& a0, A&&... a) {
    ::new ((void*)p) U(std::forward<A0>(a0), std::forward<A>(a)...);
  }
  template <class U>
  bool operator==(const ColumnAllocator<U>& o) const { return arena == o.arena; }

  std::shared_ptr<ColumnArena> arena;
};
using NumColumn = std::vector<double, ColumnAllocator<double>>;

struct Var {
  std::string name;
  uint8_t type = kVarNumeric;
  int32_t length = 8;
  std::string label, format, informat;
  uint16_t flags = 0;
  int32_t offset = 0;          // in the packed row
  NumColumn num;               // numeric values
  std::string chr;             // character values, length bytes per row
  // False while the values are not in memory (a column a reader left out,
  // loaded when first used: see loadMemberColumns); num and chr are then
  // empty.
  bool held = true;
};

struct IndexDef {
  std::string name;
  std::vector<int32_t> vars;   // 0-based variable positions
  uint16_t options = 0;
};

struct SortKey {
  std::string name;
  bool descending = false;
};

struct Member {
  std::vector<Var> vars;
  int64_t nrows = 0;
  std::vector<uint8_t> deleted;     // empty, or one flag per row
  int64_t ndeleted = 0;
  std::string dsType = "DATA";
  std::string label;
  std::vector<SortKey> sortedBy;
  std::vector<IndexDef> indexes;
  std::string extAttrs;             // JSON object text, "" for none
  double timestamp = 0;

  int32_t rowLength() const;
  void layout();                    // sets offsets
  void ensureLayout();              // layout() unless the variables are laid out already
  // -1 when absent. Looked up through an index of the upper-case names that
  // grows with the variables, so that N lookups cost O(N); a variable keeps
  // its name once it is placed.
  int find(std::string_view name) const;
  bool isDeleted(int64_t r) const { return !deleted.empty() && deleted[(size_t)r]; }
  void appendBlankRow();
  bool needsSidecar() const;
  void compact();                   // drops deleted rows

 private:
  size_t laidOut_ = 0;              // variables that layout() saw
  mutable std::unordered_map<std::string, int> byName_;
  mutable size_t indexed_ = 0;      // variables in byName_
};

// Case-insensitive comparison of names, trailing blanks ignored.
bool nameEq(std::string_view a, std::string_view b);
std::string upperName(std::string_view s);
std::string_view trimRight(std::string_view s);
bool validVarName(std::string_view s);
bool validJsonObject(const std::string& text);

// Numbers as text: shortest form that reads back to the same double; the
// missing codes as ".", ".A" .. ".Z", "._".
std::string formatNumber(double v);
// Parses a finite number or a missing code (blank or "." is ordinary
// missing). NaN, infinity and numbers beyond the double range are refused.
bool parseNumber(std::string_view s, double& out);

// What a text in a numeric place is: a value (a finite number or a missing
// code), a number that is not finite ("nan", "inf", "1e999"), or a text.
enum class NumberForm { Value, NotFinite, Text };
NumberForm readNumber(std::string_view s, double& out);

// Creates a new file beside `path` under a name no one can foresee, without
// following a link (O_CREAT|O_EXCL): the temporary file of an atomic write.
// Safe to call from several threads at once.
// Null (with errno set) when none could be made. `readable`: open for
// reading too, for the owner only.
std::FILE* createTempBeside(const std::string& path, std::string& tmpName, bool readable = false);

// Reads a member from its files. On failure returns a status and sets
// `error` to a text naming the line and column ("" for a missing file).
// The data file is read in blocks of `blockBytes` (a block grows to hold a
// record longer than it).
int loadMember(const std::string& csvPath, const std::string& metaPath, const std::string& display, Member& m,
               std::string& error, size_t blockBytes = size_t(1) << 20);
// The file of a member read with some columns left out, kept open so
// that they are read later from the same file even when the member is
// replaced meanwhile; its size and time of change at the open.
struct ParkedColumns;
struct MemberSource {
  int fd = -1;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  // The numeric values of the columns left out, as the read parsed them
  // (see loadMemberColumns' `park`); null when none were parked.
  std::unique_ptr<ParkedColumns> parked;
  // The bytes of disk the parked values take now (0 when none are parked).
  int64_t parkedDiskBytes() const;
  MemberSource();
  MemberSource(const MemberSource&) = delete;
  MemberSource& operator=(const MemberSource&) = delete;
  ~MemberSource();
};

// loadMember holding only the columns whose `keep` flag is set (one flag
// per variable of the file, in its order; an empty list keeps them all).
// Every value of every column is still checked as loadMember checks it,
// and the types and lengths come out the same; a column left out has
// held = false and no values. `rowsHint` (when not negative) is the number
// of rows the file is known to hold, so that the kept columns are sized
// exactly. With `keepOpen` the file stays open there for loadMoreColumns.
// With `park` as well, the numeric columns left out are parsed by this
// same read and their values put in a temporary file beside the data file
// (not in memory: they do not count as held), so that loadMoreColumns
// takes them from there and no byte of the text is read twice. Where that
// file cannot be made or written, nothing is parked and loadMoreColumns
// reads the text again. The parked values take at most a quarter of the
// space free beside the data file when the read starts: a file whose
// estimate is more parks nothing, and one that outgrows that room stops
// parking and gives its space back at once, so that the step's own output
// still finds the disk's room.
int loadMemberColumns(const std::string& csvPath, const std::string& metaPath, const std::string& display, Member& m,
                      std::string& error, const std::vector<uint8_t>& keep, size_t blockBytes = size_t(1) << 20,
                      int64_t rowsHint = -1, MemberSource* keepOpen = nullptr, bool park = false);
// Loads the values of the variables of `m` flagged in `want` that are not
// held yet: those `source` parked come from there (whatever became of the
// file since), the others from the file `source` kept open when `m` was
// read. A file
// whose size or time of change is no longer that of the open, or whose
// rows, types or lengths are no longer those of `m`, is refused
// (kStatusIo, "the file changed after it was opened"); `m` then stays as
// it was.
int loadMoreColumns(const MemberSource& source, Member& m, std::string& error, const std::vector<uint8_t>& want,
                    size_t blockBytes = size_t(1) << 20);
// The bytes of the column values that `m` holds in memory.
int64_t heldBytes(const Member& m);
// The bytes free to this process on the file system that holds `dir`; -1
// when that cannot be told. Tests of the paths that depend on it set the
// environment variable TARVELIX_TEST_FREE_BYTES to the bytes to report.
int64_t freeBytesAt(const std::string& dir);

// The text of rows as the data file holds them: one line a row, the values
// separated by commas, a number in its shortest form that reads back to the
// same double (the missing codes as ".", ".A" .. ".Z", "._"; a value that is
// neither finite nor missing as "."), a character value without its
// trailing blanks, in quotes when it is empty, begins with a blank, holds a
// comma, quote or line end, or reads as a number. Each writer has its own
// state (remembered texts), so writers on different threads give the same
// bytes for the same rows.
class RowTexts {
 public:
  // For rows of these variables (their types and lengths are copied).
  explicit RowTexts(const std::vector<Var>& vars);
  ~RowTexts();
  RowTexts(const RowTexts&) = delete;
  RowTexts& operator=(const RowTexts&) = delete;
  // The room one row may need, its line end included.
  size_t longest() const { return longest_; }
  // Writes row r of `m` (a member of the same variables) at p, which has
  // room for longest(); returns the end.
  char* memberRow(char* p, const Member& m, int64_t r);
  // Writes a packed row at p, which has room for longest(); returns the end.
  // A packed row holds each variable in order: 8 bytes of a double, or
  // `length` bytes of text (a NUL ends the value early).
  char* packedRow(char* p, const char* row);
  // Writes a row whose values are at cells[0..] (one per variable, in
  // order; each cell as in a packed row) at p, which has room for
  // longest(); returns the end.
  char* cellsRow(char* p, const void* const* cells);

 private:
  struct Col {
    uint8_t type;
    int32_t length;
    int32_t offset;  // in the packed row
  };
  struct State;
  std::vector<Col> cols_;
  size_t longest_ = 1;
  int32_t packed_ = 0;
  std::unique_ptr<State> state_;
};

// Reads rows that RowTexts wrote (`n` bytes of whole lines at `text`) into
// the columns of `block`, a member of the same variables, after the rows it
// holds; returns the rows read, or -1 when the text is not such rows (then
// `block` holds the rows read before the fault). A number reads back as the
// same double; a value written as "." reads as the ordinary missing value.
int64_t readRowTexts(const char* text, size_t n, Member& block);

// Rows that come before a member's, for saveMember and prepareMember. Each
// call fills the columns of `block` (a member of the member's variables)
// and returns the number of rows it put there, or points `text` (empty at
// the call) at the next piece of a text of rows as RowTexts writes them
// (the pieces in turn make whole rows), which the source holds until its
// next call, and returns a number above 0; it
// returns 0 when there are no more and below 0 when it failed (then the
// data set is not written).
using RowSource = std::function<int64_t(Member& block, std::string_view& text)>;

// Writes the member's files to temporary names and renames them into place.
// `before`, when given, supplies rows that come before m's.
int saveMember(const Member& m, const std::string& csvPath, const std::string& metaPath, std::string& error,
               const RowSource& before = {});

// saveMember in two halves, so that several members are replaced together
// or not at all: prepareMember writes the files to temporary names beside
// their places (nothing is replaced yet), installMember renames them into
// place, dropStaged removes what prepareMember left.
struct StagedMember {
  std::string csvPath, metaPath;
  std::string tmpCsv, tmpMeta;   // "" for none
  bool side = false;             // a description file goes with the data
  // How far the data file's text got (also after a failure), the errno of
  // the write that failed (0 none), and whether memory ran out (then
  // `error` may be empty).
  int64_t textBytes = 0, textRows = 0;
  int writeErrno = 0;
  bool outOfMemory = false;
};
int prepareMember(const Member& m, const std::string& csvPath, const std::string& metaPath, StagedMember& staged,
                  std::string& error, const RowSource& before = {});
int installMember(const StagedMember& staged, std::string& error);
void dropStaged(const StagedMember& staged);
// The files of staged members as one group commit (commit.h): a member's
// description file, or the removal of an old one, before its data file.
std::vector<FileSwap> memberSwaps(const std::vector<StagedMember>& staged);

}  // namespace minihost::tables
