// The intermediate form of the model program that the stand-in parser
// builds with its expression and statement actions, and that the host's
// program compiler reads.
//
// One Stmt per programming statement (ended by ";"), in the order written;
// IF ... THEN, ELSE, WHEN and OTHERWISE carry their single nested statement
// as `body`. Block structure (DO ... END, SELECT ... END, FUNCTION ...
// ENDSUB) is not nested here: the compiler matches the statements, as it
// also resolves a parenthesised reference to an array or a function.
//
// Every node lives in the Arena of its parsed step and dies with it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <initializer_list>
#include <cstring>
#include <memory>
#include <string_view>
#include <new>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#include <span>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include "grammar_codes.h"

namespace minihost::parse {

enum class ExprKind : uint8_t {
  Name,       // text: upper-case name
  Compound,   // text: "RESID.Y", "EQ.ONE" ...
  Number,     // number
  String,     // text: the contents without quotes
  Missing,    // text: "." or ".A" ...
  Date,       // number: days since 1960-01-01
  Time,       // number: seconds since midnight
  DateTime,   // number: seconds since 1960-01-01 00:00
  Format,     // text: "BEST12." ...
  Keyword,    // text: a keyword used as an operand ("*", "$", "_ALL_", "<=", ...)
  Binary,     // op (BinOp), kids[0] op kids[1]
  Unary,      // op (UnOp), kids[0]
  Call,       // text: the name; kids: the arguments; op 0 "( )", 1 "[ ]" or "{ }"; ofList
  In,         // kids[0] IN (kids[1..]); op 1 for NOTIN
  List,       // kids: the expressions of a statement (ESTIMATE, TEST, RESTRICT, BOUNDS)
  Mark,       // argument mark on the builder's stack; never in a finished tree
};

enum BinOp : int {
  kOpOr = 1, kOpAnd, kOpEq, kOpNe, kOpLt, kOpLe, kOpGt, kOpGe, kOpConcat,
  kOpAdd, kOpSub, kOpMul, kOpDiv, kOpMax, kOpMin, kOpPow,
  kOpNameRange,   // x1-x3 in a list
  kOpFormatted,   // PUT x fmt.
};
enum UnOp : int { kOpNeg = 1, kOpPlus, kOpNot, kOpAllElements, kOpNamed };

// Roles that tag operands of statements.
enum Role : int {
  kRoleNone = 0, kRoleTo, kRoleBy, kRoleWhile, kRoleUntil, kRoleDim, kRoleLength,
  kRoleInit, kRoleFileOption, kRoleLabel, kRoleFormat, kRoleCharType, kRoleLowBound,
};

// Trees deeper than this are refused where they are built: a long chain
// such as x1 + x2 + ... is a tree as deep as it is long, and every pass over
// it (code, derivatives, listings, statement texts) walks it recursively.
inline constexpr int kMaxTreeDepth = 1000;
// A name of the program (each part of a two-level name) has at most this
// many characters.
inline constexpr size_t kMaxNameLength = 32;

// A list of node pointers (a node's operands): up to two in place, which
// is nearly every node's, more on the heap. Reads and grows as a vector.
template <class T>
class PtrList {
 public:
  using value_type = T*;
  PtrList() = default;
  PtrList(std::initializer_list<T*> l) { assign(l.begin(), l.size()); }
  PtrList(const PtrList& o) { assign(o.data(), o.n_); }
  PtrList(PtrList&& o) noexcept { take(o); }
  ~PtrList() { release(); }
  PtrList& operator=(const PtrList& o) {
    if (this != &o) assign(o.data(), o.n_);
    return *this;
  }
  PtrList& operator=(PtrList&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  PtrList& operator=(std::initializer_list<T*> l) {
    assign(l.begin(), l.size());
    return *this;
  }
  PtrList& operator=(std::span<T* const> v) {
    assign(v.data(), v.size());
    return *this;
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  size_t capacity() const { return cap_; }
  T*& operator[](size_t i) { return data()[i]; }
  T* operator[](size_t i) const { return data()[i]; }
  T* at(size_t i) const {
    if (i >= n_) throw std::out_of_range("PtrList::at");
    return data()[i];
  }
  T*& front() { return data()[0]; }
  T*& back() { return data()[n_ - 1]; }
  T** begin() { return data(); }
  T** end() { return data() + n_; }
  T* const* begin() const { return data(); }
  T* const* end() const { return data() + n_; }
  void push_back(T* k) {
    if (n_ == cap_) grow(cap_ * 2);
    data()[n_++] = k;
  }
  // Appends [first, last) (`at` must be end(): the only place lists grow).
  template <class It>
  void insert(T* const* at, It first, It last) {
    (void)at;
    for (; first != last; ++first) push_back(*first);
  }
  void clear() { n_ = 0; }

 private:
  static constexpr uint32_t kInPlace = 2;
  T** data() { return cap_ > kInPlace ? u_.heap : u_.in; }
  T* const* data() const { return cap_ > kInPlace ? u_.heap : u_.in; }
  void grow(size_t cap) {
    T** h = new T*[cap];
    std::copy(data(), data() + n_, h);
    release();
    u_.heap = h;
    cap_ = (uint32_t)cap;
  }
  void assign(T* const* from, size_t n) {
    if (n > cap_) {
      // `from` is another list's (a longer one than this list holds)
      release();
      n_ = 0;
      grow(n);
    }
    std::copy(from, from + n, data());
    n_ = (uint32_t)n;
  }
  void release() {
    if (cap_ > kInPlace) delete[] u_.heap;
    cap_ = kInPlace;
  }
  void take(PtrList& o) {
    u_ = o.u_;
    n_ = o.n_;
    cap_ = o.cap_;
    o.cap_ = kInPlace;
    o.n_ = 0;
  }
  union {
    T* in[kInPlace];
    T** heap;
  } u_ = {};
  uint32_t n_ = 0, cap_ = kInPlace;
};

// The text of a parsed node (a name, a number as written, a string's
// contents): characters kept by the Arena of its step, NUL-terminated, with
// their length just before them. One pointer; reads as a string.
class ExprText {
 public:
  ExprText() = default;
  size_t size() const {
    if (!p_) return 0;
    uint32_t n;
    std::memcpy(&n, p_ - sizeof n, sizeof n);
    return n;
  }
  bool empty() const { return size() == 0; }
  const char* c_str() const { return p_ ? p_ : ""; }
  const char* data() const { return c_str(); }
  std::string_view view() const { return {c_str(), size()}; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }
  operator std::string() const { return str(); }
  char operator[](size_t i) const { return p_[i]; }
  char back() const { return p_[size() - 1]; }
  const char* begin() const { return c_str(); }
  const char* end() const { return c_str() + size(); }
  size_t find(std::string_view s, size_t at = 0) const { return view().find(s, at); }
  size_t find(char c, size_t at = 0) const { return view().find(c, at); }
  size_t rfind(std::string_view s, size_t at = std::string_view::npos) const { return view().rfind(s, at); }
  size_t rfind(char c, size_t at = std::string_view::npos) const { return view().rfind(c, at); }
  std::string substr(size_t at, size_t n = std::string::npos) const { return std::string(view().substr(at, n)); }
  friend bool operator==(const ExprText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const ExprText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const ExprText& a, const char* b) { return a.view() == b; }
  friend bool operator==(const ExprText& a, const ExprText& b) { return a.view() == b.view(); }
  friend std::string operator+(const ExprText& a, std::string_view b) { return a.str().append(b); }
  friend std::string operator+(const ExprText& a, const char* b) { return a.str().append(b); }
  friend std::string operator+(const ExprText& a, char b) { return a.str() + b; }
  friend std::string operator+(std::string a, const ExprText& b) { return a.append(b.view()); }
  friend std::string operator+(const char* a, const ExprText& b) { return std::string(a).append(b.view()); }

 private:
  friend struct Arena;
  explicit ExprText(const char* p) : p_(p) {}
  const char* p_ = nullptr;
};

// 56 bytes: a large program makes about as many of these as it has
// operators and operands.
struct Expr {
  ExprKind kind = ExprKind::Name;
  bool ofList = false;
  uint8_t role = kRoleNone;
  int16_t op = 0;         // BinOp or UnOp (the grammar's action arguments are 16-bit)
  // Levels of the tree below and including this node, held at kDepthCap
  // (a tree deeper than kMaxTreeDepth is refused before that).
  uint16_t depth = 1;
  static constexpr int kDepthCap = 0xFFFF;
  static uint16_t depthOf(int levels) { return (uint16_t)std::min(levels, kDepthCap); }
  ExprText text;
  double number = 0;
  PtrList<Expr> kids;
  int line = 0;
  int column = 0;
};
static_assert(kMaxTreeDepth < Expr::kDepthCap);

// The depth of a tree built by other means than the parser, counted without
// recursion; counting stops above `limit`.
int treeDepth(const Expr* e, int limit = kMaxTreeDepth);

// The programming statement kinds are the grammar's (its @50 codes).
using StmtKind = tvg::StmtKind;
using enum tvg::StmtKind;

// Operands by kind:
//   assignment, sum: target (Name, Compound or Call), value
//   label: the label name; IF, WHEN: the condition(s); ELSE, OTHERWISE: none
//   iterative DO: the variable, then per specification the start value and
//     the TO/BY/WHILE/UNTIL values tagged with their roles
//   DO WHILE/UNTIL, SELECT: the condition or selector
//   ARRAY: the name, dimensions (kRoleDim, each after its lower bound
//     kRoleLowBound when written lo:hi), "$" (kRoleCharType), length,
//     the element names, initial values (kRoleInit)
//   declarations (RETAIN, LABEL, FORMAT, LENGTH, ATTRIB, DROP, KEEP, ...): the
//     operands in order, tagged with their roles
//   GOTO, LINK: the label; RETURN: the value if any; CALL: a Call
//   FUNCTION, SUBROUTINE: the name, then the arguments (with "$" or [*])
struct Stmt {
  int kind = 0;
  PtrList<Expr> operands;
  Stmt* body = nullptr;
  int line = 0;
};

// Records that stay where they are made until the whole store dies: blocks
// that grow to a few thousand records each, so that a program of many
// statements costs a few allocations, not one per handful of nodes.
template <class T>
class Slab {
 public:
  using value_type = T;
  Slab() = default;
  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;
  ~Slab() {
    for (Block& b : blocks_) {
      for (size_t i = 0; i < b.used; ++i) b.at[i].~T();
      ::operator delete(static_cast<void*>(b.at), std::align_val_t{alignOf(b.room)});
    }
  }
  T& emplace_back() {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().room) {
      const size_t room = blocks_.empty() ? kFirst : std::min(blocks_.back().room * 2, kMost);
      void* at = ::operator new(room * sizeof(T), std::align_val_t{alignOf(room)});
#ifdef MADV_HUGEPAGE
      // a full block is one large page where the system gives them on request
      if (room == kMost) ::madvise(at, room * sizeof(T), MADV_HUGEPAGE);
#endif
      blocks_.push_back({static_cast<T*>(at), 0, room});
    }
    Block& b = blocks_.back();
    T* t = ::new (static_cast<void*>(b.at + b.used)) T();
    ++b.used;
    ++size_;
    return *t;
  }
  template <class A>
  T& emplace_back(A&& a) {
    T& t = emplace_back();
    t = std::forward<A>(a);
    return t;
  }
  size_t size() const { return size_; }

 private:
  // Blocks grow to 2 MB, a large page: a large program's records then
  // cost a page fault per block rather than per 4 KB.
  static constexpr size_t kLarge = size_t(2) << 20;
  static constexpr size_t kFirst = 32, kMost = kLarge / sizeof(T);
  static constexpr size_t alignOf(size_t room) { return room == kMost ? kLarge : alignof(T); }
  struct Block {
    T* at;
    size_t used, room;
  };
  std::vector<Block> blocks_;
  size_t size_ = 0;
};

// Characters that stay where they are put until the store dies, in blocks
// of up to 64 KB (a longer text has a block of its own); not cleared before
// they are written.
class CharPool {
 public:
  CharPool() = default;
  CharPool(const CharPool&) = delete;
  CharPool& operator=(const CharPool&) = delete;
  char* take(size_t n) {
    if (n > room_) {
      const size_t size = std::max(n, std::min(last_ * 2, kMost));
      if (size == n && n >= kMost) return blocks_.emplace_back(new char[n]).get();
      last_ = size;
      at_ = blocks_.emplace_back(new char[size]).get();
      room_ = size;
    }
    char* p = at_;
    at_ += n;
    room_ -= n;
    used_ += n;
    return p;
  }
  size_t size() const { return used_; }

 private:
  static constexpr size_t kMost = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* at_ = nullptr;
  size_t room_ = 0, last_ = 2048, used_ = 0;
};

struct Arena {
  Slab<Expr> exprs;
  Slab<Stmt> stmts;
  CharPool chars;
  Expr* expr() { return &exprs.emplace_back(); }
  Stmt* stmt() { return &stmts.emplace_back(); }
  // A node's text; the empty text takes no room.
  // (`upperCase`: in upper case, as names and keywords are kept)
  ExprText keep(std::string_view s, bool upperCase = false) {
    if (s.empty()) return {};
    if (s.size() > UINT32_MAX) throw std::length_error("text too long");
    const uint32_t n = (uint32_t)s.size();
    // the length is read unaligned (memcpy): no padding before it
    char* at = chars.take(sizeof n + s.size() + 1);
    std::memcpy(at, &n, sizeof n);
    std::memcpy(at + sizeof n, s.data(), s.size());
    at[sizeof n + s.size()] = '\0';
    if (upperCase)
      for (char* c = at + sizeof n; c != at + sizeof n + n; ++c)
        if (*c >= 'a' && *c <= 'z') *c = (char)(*c - 'a' + 'A');
    return ExprText(at + sizeof n);
  }
  // NUL-terminated names and texts handed out as const char*.
  const char* text(std::string_view s) {
    char* at = chars.take(s.size() + 1);
    std::memcpy(at, s.data(), s.size());
    at[s.size()] = '\0';
    return at;
  }
};

// A readable rendering, for listings and tests: "(+ A (* B 2))".
std::string render(const Expr* e);
std::string render(const Stmt* s);
// An exact account of a tree, for telling whether two readings are the
// same: every number at full precision, every text with its length.
std::string treeKey(const Expr* e);
std::string treeKey(const Stmt* s);

}  // namespace minihost::parse
