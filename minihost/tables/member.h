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
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "host/tables.h"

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
class ColumnArena {
 public:
  explicit ColumnArena(size_t bytes);
  ~ColumnArena();
  ColumnArena(const ColumnArena&) = delete;
  ColumnArena& operator=(const ColumnArena&) = delete;
  void* take(size_t bytes);          // null when the region has no room left
  bool holds(const void* p) const;

 private:
  char* base_ = nullptr;
  size_t size_ = 0, used_ = 0;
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
// Null (with errno set) when none could be made. `readable`: open for
// reading too, for the owner only.
std::FILE* createTempBeside(const std::string& path, std::string& tmpName, bool readable = false);

// Reads a member from its files. On failure returns a status and sets
// `error` to a text naming the line and column ("" for a missing file).
// The data file is read in blocks of `blockBytes` (a block grows to hold a
// record longer than it).
int loadMember(const std::string& csvPath, const std::string& metaPath, const std::string& display, Member& m,
               std::string& error, size_t blockBytes = size_t(1) << 20);
// Writes the member's files to temporary names and renames them into place.
// `before`, when given, supplies rows that come before m's: it fills the
// columns of a member of m's variables and returns the number of rows it
// put there, 0 when there are no more, below 0 when it failed (then the
// data set is not written).
int saveMember(const Member& m, const std::string& csvPath, const std::string& metaPath, std::string& error,
               const std::function<int64_t(Member&)>& before = {});

// saveMember in two halves, so that several members are replaced together
// or not at all: prepareMember writes the files to temporary names beside
// their places (nothing is replaced yet), installMember renames them into
// place, dropStaged removes what prepareMember left.
struct StagedMember {
  std::string csvPath, metaPath;
  std::string tmpCsv, tmpMeta;   // "" for none
  bool side = false;             // a description file goes with the data
};
int prepareMember(const Member& m, const std::string& csvPath, const std::string& metaPath, StagedMember& staged,
                  std::string& error, const std::function<int64_t(Member&)>& before = {});
int installMember(const StagedMember& staged, std::string& error);
void dropStaged(const StagedMember& staged);

}  // namespace minihost::tables
