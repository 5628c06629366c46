// The stand-in host's model-program service: symbol table, compiler and
// executor behind the HostProgram family of host/program.h.
//
// Statements arrive as the parser's intermediate form (parse/ast.h), one
// vector per section. codeGen turns them into an intermediate tree (IrNode,
// IrStmt: what derivatives will differentiate) and that into three-address
// bytecode over value cells (Ins). At run time nothing is allocated and no
// tree is walked: operands are direct pointers, relinked whenever the
// module binds a cell of its own to a symbol; each instruction carries its
// handler's address, and linking joins adjacent instructions into pair
// steps and runs of arithmetic into blocks checked at their end (RunOp,
// exec.cpp).
//
// Compile errors are ERROR lines naming the statement's line; a program
// with errors has no code and qzExec fails with status 5. Every record is
// owned by the Program and dies with it.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <random>
#include <span>
#include <vector>

#include "host/program.h"
#include "minihost/parse/ast.h"
#include "minihost/program/names.h"

namespace minihost::parse {
struct ParsedStep;
struct Tables;
}

namespace minihost::program {

struct Program;

// ---------------------------------------------------------------- symbols
// A column of the input data set as the program sees it.
struct DataColumn {
  std::string name;
  bool chr = false;
  int32_t length = 8;  // bytes of a character column
};

// What few symbols need beside their value: the text of a character
// variable and the dependency lists (variables the program assigns). The
// compiler's temporaries and the derivative service's symbols, most of a
// large program's, have none of it; SymExtra::more() makes it when first
// written.
struct SymLinks {
  std::string textValue;      // character variables' storage
  std::string textInit;       // RETAIN initial text of a character variable
  std::vector<SymbolRecord*> depsDirect, depsIndirect;
  // The reverse of depsDirect and depsIndirect: the symbols that use this
  // one directly, and those that use it only through others (program order).
  std::vector<SymbolRecord*> usersDirect, usersIndirect;
  std::vector<SymbolRecord*> lagsDirect;  // used through lag functions by the symbol's own statements
  std::vector<SymbolRecord*> depsLagged;  // lagsDirect of the symbol and of its same-observation dependencies
};
// What links() gives for a symbol without any: empty texts and lists.
inline const SymLinks kNoLinks{};

struct SymExtra {
  double own = 0;             // the program's own value cell
  double init = 0;            // RETAIN initial value
  bool bound = false;         // the module bound a cell of its own
  bool retained = false;
  bool hasInit = false;
  bool local = false;         // argument or local of a user routine
  bool equation = false;      // dependent variable of a normal-form equation
  // The value cell is one of a derivative pattern's cells, moved out of
  // `own` into the program's cellBlocks (deriv.cpp); a copy of the program
  // gives it back its own cell.
  bool derivCell = false;
  // A plain assignment of the variable follows a statement that reads it,
  // beside differential equations: it has the implicit form LHS.y too and
  // keeps its value from one run of the program to the next.
  bool implicitForm = false;
  bool seidelUnfit = false;
  int arrayId = -1;           // 'a' symbols
  SymArrayInfo* arrayInfo = nullptr;   // qzSymArrayCreate, qzSymArrayCreate2
  // Seidel: on RESID.y of an equation statement of y, y and PRED.y (the
  // statement assigns y its prediction while the sweep is on); on y, its
  // gate slot, and whether some statement of y cannot take part (inside a
  // routine, or a prediction that reads y itself).
  SymbolRecord* seidelVar = nullptr;
  SymbolRecord* seidelPred = nullptr;
  int seidelSlot = -1;

  // The texts and lists to write (made on first use), or to read.
  SymLinks& more() {
    if (!more_) more_ = std::make_unique<SymLinks>();
    return *more_;
  }
  const SymLinks& links() const { return more_ ? *more_ : kNoLinks; }
  bool hasLinks() const { return more_ != nullptr; }

 private:
  std::unique_ptr<SymLinks> more_;
};

// ------------------------------------------------------ intermediate form
enum class IrOp : uint8_t {
  Const, Sym, Neg, Not, Add, Sub, Mul, Div, Pow, Min, Max, Eq, Ne, Lt, Le, Gt, Ge, And, Or,
  Func,       // fn, kids
  Lag,        // lag slot; kids[0] the argument
  Elem,       // arrayId; kids: subscripts
  Call,       // user function: fn = routine index; kids: arguments
  Str,        // character literal (text)
  CFunc,      // character operation (CharFn in fn; kids; PUT/INPUT format in text)
};

// The text of a node (a character literal, a PUT/INPUT format): held
// apart, since nearly every node has none and a derivative request makes
// hundreds of thousands of nodes. Reads as a std::string (empty when none).
class NodeText {
 public:
  NodeText() = default;
  NodeText(const NodeText& o) : p_(o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr) {}
  NodeText(NodeText&&) noexcept = default;
  NodeText& operator=(const NodeText& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr;
    return *this;
  }
  NodeText& operator=(NodeText&&) noexcept = default;
  NodeText& operator=(std::string t) {
    if (t.empty()) p_.reset();
    else p_ = std::make_unique<std::string>(std::move(t));
    return *this;
  }
  const std::string& str() const { return p_ ? *p_ : empty_(); }
  operator const std::string&() const { return str(); }
  bool empty() const { return !p_ || p_->empty(); }
  size_t size() const { return p_ ? p_->size() : 0; }

 private:
  static const std::string& empty_() {
    static const std::string e;
    return e;
  }
  std::unique_ptr<std::string> p_;
};

struct IrNode;

// The operands of a node (see parse::PtrList).
using IrKids = parse::PtrList<IrNode>;

struct IrNode {
  IrOp op = IrOp::Const;
  int fn = 0;                 // Func: function id; Lag: slot; Elem: array; Call: routine
  double value = 0;           // Const
  SymbolRecord* sym = nullptr;
  NodeText text;              // Str
  IrKids kids;
  int line = 0, column = 0;
};

enum class IrKind : uint8_t {
  Assign,      // target sym (or Elem node) = value
  Jump,        // to label
  JumpFalse,   // value false or missing -> label
  Label,
  Stop, Abort, Delete,
  Link,        // push the return point, jump to label
  Return,      // pop a LINK point, or end the observation / routine
  Put,         // items
  CallSub,     // user routine with argument nodes
  LoopGuard,   // counts one DO iteration
  Fail,        // run-time failure with a text (subscript, ...)
};

struct IrStmt {
  IrKind kind = IrKind::Assign;
  SymbolRecord* target = nullptr;
  IrNode* elem = nullptr;     // array element target
  IrNode* value = nullptr;
  int label = -1;
  int routine = -1;
  std::vector<IrNode*> items;
  std::vector<std::string> texts;
  int line = 0;
  int stmtNo = 0;
  int scope = -1;             // routine, -1 the program
};

// The nodes of the intermediate form: carved from chunks that grow to
// 32,768 nodes (2 MB), each node staying where it is made until the whole
// form is let go at once (Program::releaseIr). A large model makes about
// eighty nodes an equation.
class IrArena {
 public:
  struct Chunk {
    IrNode* at;
    size_t used, room;
  };
  IrArena() = default;
  IrArena(const IrArena&) = delete;
  IrArena& operator=(const IrArena&) = delete;
  ~IrArena() { clear(); }
  IrNode& emplace_back() {
    if (chunks_.empty() || chunks_.back().used == chunks_.back().room) addChunk();
    Chunk& c = chunks_.back();
    IrNode* n = ::new (static_cast<void*>(c.at + c.used)) IrNode();
    ++c.used;
    ++size_;
    return *n;
  }
  IrNode& emplace_back(const IrNode& o) {
    IrNode& n = emplace_back();
    n = o;
    return n;
  }
  size_t size() const { return size_; }
  const std::vector<Chunk>& chunks() const { return chunks_; }
  template <class F>
  void forEach(F&& f) const {
    for (const Chunk& c : chunks_)
      for (size_t i = 0; i < c.used; ++i) f(static_cast<const IrNode&>(c.at[i]));
  }
  // Calls f on each node in order, letting each chunk go once its nodes
  // are done: f may read the node, not the nodes it points to.
  template <class F>
  void drain(F&& f) {
    for (Chunk& c : chunks_) {
      for (size_t i = 0; i < c.used; ++i) f(static_cast<const IrNode&>(c.at[i]));
      for (size_t i = 0; i < c.used; ++i) c.at[i].~IrNode();
      giveBack(c);
      c.used = 0;
      c.at = nullptr;
    }
    chunks_.clear();
    size_ = 0;
  }
  void clear() {
    for (Chunk& c : chunks_) {
      for (size_t i = 0; i < c.used; ++i) c.at[i].~IrNode();
      giveBack(c);
    }
    chunks_.clear();
    size_ = 0;
  }

 private:
  static constexpr size_t kFirst = 256, kMost = 32768;
  // A full chunk is mapped from the system on its own (irpack.cpp), so that
  // letting the form go gives its pages back rather than leaving holes in
  // the heap; the smaller first ones come from the heap.
  static void* mapChunk(size_t bytes);
  static void unmapChunk(void* at, size_t bytes);
  void addChunk() {
    const size_t room = chunks_.empty() ? kFirst : std::min(chunks_.back().room * 2, kMost);
    void* at = room == kMost ? mapChunk(room * sizeof(IrNode)) : ::operator new(room * sizeof(IrNode));
    chunks_.push_back({static_cast<IrNode*>(at), 0, room});
  }
  static void giveBack(Chunk& c) {
    if (c.room == kMost) unmapChunk(c.at, c.room * sizeof(IrNode));
    else ::operator delete(static_cast<void*>(c.at));
  }
  std::vector<Chunk> chunks_;
  size_t size_ = 0;
};

// The intermediate form packed while it is let go (irpack.cpp).
struct PackedIr;

// -------------------------------------------------------------- bytecode
enum Opc : uint8_t {
  kMov, kAdd, kSub, kMul, kDiv, kPow, kNeg, kNot, kMin, kMax, kEq, kNe, kLt, kLe, kGt, kGe,
  kAnd, kOr, kF1, kF2, kFn, kLag, kLoadE, kStoreE, kJmp, kJz, kLoop, kLink, kRet,
  kStop, kAbort, kDelete, kPut, kCall, kCallRet, kFail, kEnd, kChk, kChar, kExp, kLog, kSqrt,
  kSeid,      // Seidel: d = a when the sweep is on and gate j is set
};

// Operand reference before linking: a symbol's cell, a temporary or a
// number of the program (cell `temp` of Program::literals, region
// kLiteralRegion).
struct Ref {
  static constexpr int kLiteralRegion = -1;
  SymbolRecord* sym = nullptr;
  int temp = -1;
  int region = 0;             // 0 the program, r + 1 routine r
  bool valid() const { return sym || temp >= 0; }
  bool literal() const { return !sym && region == kLiteralRegion; }
  static Ref ofLiteral(int32_t index) {
    Ref r;
    r.temp = index;
    r.region = kLiteralRegion;
    return r;
  }
};

// Run forms beyond the compiler's operations, chosen by linking (see
// fuseSection). A form that does several instructions is carried by the
// first; the others keep their own fields (read by the handler) and their
// own forms, so a jump to one of them runs it alone.
//
// An arithmetic block is a run of additions, subtractions, products and
// lags without a jump target inside, in which every sum, difference or
// product feeds a later one up to the block's last; the last is checked
// for a result that is not a finite number (the operations keep one
// there), the others are not. On such a result the block runs again from
// its start one instruction at a time with every check and note; no
// instruction of a block reads a cell that the block writes later, so the
// second run reads what the first read.
enum RunOp : uint8_t {
  kMovMov = kSeid + 1,        // two copies
  kPairBase,                  // arithmetic op1 then op2 reading op1's result:
                              // kPairBase + (op1 * 3 + op2) * 2 + (result is op2's b)
                              // over op1, op2 in add, sub, mul
  kJzMov1 = kPairBase + 18,   // a conditional jump, then 1 to 3 copies when it falls through
  kJzMov2,
  kJzMov3,
  kAddU, kSubU, kMulU,        // inside a block, unchecked
  kAddT, kSubT, kMulT,        // a block's last, checked
  kPairUBase,                 // pairs inside a block (unchecked), numbered as kPairBase's
  kPairTBase = kPairUBase + 18,   // pairs that end a block
  kLag0 = kPairTBase + 18,    // LAG (not DIF, ZLAG, ZDIF)
  kSubSeid,                   // a difference, then a Seidel assignment
  kRunOpCount,
};

struct LagSlot;

struct Ins {
  uint8_t op = kEnd;
  uint8_t fn = 0;
  uint8_t run = kEnd;         // the form the executor runs (op, or a pair form)
  uint16_t n = 0;
  uint16_t back = 0;          // a block's last (or its last pair): how far back the block starts
  int32_t j = 0;              // jump target, lag slot, array, put item, routine
  const void* h = nullptr;    // the handler of `run`, set by the executor before the first run
  double* d = nullptr;
  double* a = nullptr;
  union {
    double* b = nullptr;
    LagSlot* lag;             // kLag: its slot (set by link)
  };
};

// A Ref as an instruction's source record keeps it (8 bytes against 16): a
// symbol's record address, or, with the low bit set, the region (plus one)
// in bits 1 to 31 and the temporary or literal index in the high 32 bits.
class CodeRef {
 public:
  CodeRef() = default;
  CodeRef(const Ref& r) { *this = r; }
  CodeRef& operator=(const Ref& r) {
    bits_ = r.sym ? reinterpret_cast<uintptr_t>(r.sym)
                  : uint64_t{1} | (uint64_t)((uint32_t)(r.region + 1) & 0x7FFFFFFFu) << 1 |
                        (uint64_t)(uint32_t)r.temp << 32;
    return *this;
  }
  operator Ref() const {
    Ref r;
    if (!(bits_ & 1)) {
      r.sym = reinterpret_cast<SymbolRecord*>((uintptr_t)bits_);
      return r;
    }
    r.region = (int)((bits_ >> 1) & 0x7FFFFFFFu) - 1;
    r.temp = (int32_t)(uint32_t)(bits_ >> 32);
    return r;
  }

 private:
  static_assert(sizeof(uintptr_t) <= sizeof(uint64_t) && alignof(SymbolRecord) >= 2);
  uint64_t bits_ = CodeRef::none();
  static constexpr uint64_t none() { return uint64_t{1} | uint64_t{1} << 1 | uint64_t{0xFFFFFFFFu} << 32; }
};

// Where an instruction came from: its operands before linking (relinked
// whenever a cell moves) and the statement's place for messages.
// The column of the nodes and instructions of statements the compiler
// writes itself (no column of the program text).
constexpr int kGeneratedColumn = -1;

struct InsSrc {
  CodeRef d, a, b;
  int line = 0, column = 0;
};

struct LagSlot {
  int order = 1;
  int kind = 0;               // 0 LAG, 1 DIF, 2 ZLAG, 3 ZDIF
  std::vector<double> ring;   // order values, oldest at head
  int head = 0, count = 0;
  double pending = 0;
  bool touched = false;
};

struct ArrayInfo {
  SymbolRecord* sym = nullptr;
  std::vector<int> lo, hi;    // bounds per dimension
  int size = 0;
  bool temporary = false;
  std::vector<SymbolRecord*> elems;   // element variables (not temporary)
  std::vector<double> temp;           // temporary storage
  std::vector<double> init;           // initial values of a temporary array
  std::vector<double*> cells;         // linked element cells
  bool chr = false;                   // character array
  int32_t length = 8;                 // bytes of a character element
  std::vector<char> text;             // temporary character storage (stays put when the array moves)
  std::vector<std::string> initText;  // initial texts of a temporary character array
};

// ------------------------------------------------------ character values
// Character values are fixed-length texts padded with blanks (a blank is
// the missing character value). Operations run out of line through kChar
// over preallocated buffers: a temporary per operation, the symbol's own
// text, or an array's element.
enum CharFn : uint8_t {
  cConcat, cSubstr, cTrim, cTrimn, cLeft, cRight, cStrip, cUpcase, cLowcase, cCompress, cCat, cCats, cCatt,
  cCatx, cPut,
  cLength, cIndex, cInput, cMissing,   // numeric results from here on
  cEq, cNe, cLt, cLe, cGt, cGe,        // comparisons, shorter operand padded with blanks
  cStore,                              // assignment: truncated or padded to the target's length
  cCharFnCount
};
inline bool charFnNumeric(int fn) { return fn >= cLength && fn <= cGe; }

struct CharRef {
  enum Kind : uint8_t { None, Literal, Symbol, Temp, Element };
  uint8_t kind = None;
  int index = -1;             // literal, temporary or array
  SymbolRecord* sym = nullptr;
  Ref idx;                    // element: 0-based linear index, checked before use
  double* idxCell = nullptr;
};

struct CharIns {
  uint8_t fn = 0;
  CharRef d;                  // character result
  std::vector<CharRef> c;     // operands; kind None where the operand is numeric
  std::vector<Ref> nums;      // numeric operands, aligned with c
  std::vector<double*> cells;
  char fmt = 0;               // PUT/INPUT: 'w' w.d, 'b' BESTw., 'z' Zw.d, '$' $w.
  int width = 0, decimals = 0;
};

struct PutItem {
  std::string text;           // written first ("NAME=" or a literal)
  bool hasValue = false;
  Ref ref;
  double* cell = nullptr;
  CharRef chars;              // a character value
};

struct CallSite {
  int routine = -1;
  std::vector<Ref> args;
  std::vector<double*> cells;
  Ref dest;
  double* destCell = nullptr;
};

struct Routine {
  std::string name;
  bool function = true;
  std::vector<SymbolRecord*> args;   // locals holding the arguments
  std::vector<bool> outArg;
  std::vector<SymbolRecord*> locals; // every local (saved around a call)
  SymbolRecord* result = nullptr;
  int entry = -1;             // label, then code position
  int line = 0;
  int section = 0;
  int tempCount = 0;
  int tempBase = 0;
};

struct Section {
  std::vector<std::string> labels;   // of the statement pieces, in order
  std::string text;                  // the pieces' source, one a line
  std::string labelText() const {
    std::string t;
    for (const std::string& l : labels) t += (t.empty() ? "" : ", ") + l;
    return t;
  }
  int32_t sourceLen = 0;
  std::vector<const parse::Stmt*> stmts;
  std::vector<IrStmt> ir;
  std::vector<Ins> code;
  std::vector<InsSrc> src;
  int statements = 0;
  bool compiled = false;
  // Counts the compilations of the section: its statements compiled anew
  // (a later run group's) replace whatever form was built from the old ones.
  uint64_t compiles = 0;
};

struct ExecState {
  std::vector<double> retained;
  std::string texts;          // retained character values, end to end
  std::vector<LagSlot> lags;
};

// What a declaration statement of the procedure makes of a name.
enum class Decl { Endogenous, Exogenous, Parms, Control, Instruments, Var, Id, Label };

// The state of the random-number functions RANUNI(seed) and RANNOR(seed):
// one 32-bit seed word for each seed argument met. The first call with a
// given argument starts its word (a positive argument: its integer part,
// reduced modulo 2^31 - 1; zero or negative: a word from the clock), later
// calls continue it. RANUNI is one step of the multiplicative congruential
// generator on the word, RANNOR the Box-Muller cosine deviate of two steps.
struct DrawWords {
  std::map<double, uint32_t> words;
};

// The blocks of the program's record deques (symbols, their extras, names):
// a derivative request makes hundreds of thousands of them, each deque
// block a separate allocation otherwise. The
// pool carves them from large slabs, keeps blocks given back on a list by
// size for reuse, and frees every slab at once with the program.
class BlockPool {
 public:
  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  void* take(size_t bytes) {
    const size_t k = sizeClass(bytes);
    if (k >= kClasses) return ::operator new(bytes);
    if (void* p = free_[k]) {
      free_[k] = *static_cast<void**>(p);
      return p;
    }
    const size_t size = (k + 1) * kGrain;
    if (left_ < size) {
      const size_t slab = std::max<size_t>(kSlab, size);
      slabs_.push_back(std::make_unique_for_overwrite<std::byte[]>(slab));
      at_ = slabs_.back().get();
      left_ = slab;
    }
    void* p = at_;
    at_ += size;
    left_ -= size;
    return p;
  }
  void give(void* p, size_t bytes) noexcept {
    const size_t k = sizeClass(bytes);
    if (k >= kClasses) {
      ::operator delete(p);
      return;
    }
    *static_cast<void**>(p) = free_[k];
    free_[k] = p;
  }
  size_t slabBytes() const { return slabs_.size() * kSlab; }

 private:
  static constexpr size_t kGrain = 16, kClasses = 64, kSlab = size_t{1} << 20;
  static size_t sizeClass(size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kGrain; }
  std::vector<std::unique_ptr<std::byte[]>> slabs_;
  std::byte* at_ = nullptr;
  size_t left_ = 0;
  void* free_[kClasses] = {};
};

template <class T>
struct PoolAlloc {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  BlockPool* pool;
  explicit PoolAlloc(BlockPool* p) noexcept : pool(p) {}
  template <class U>
  PoolAlloc(const PoolAlloc<U>& o) noexcept : pool(o.pool) {}
  T* allocate(size_t n) { return static_cast<T*>(pool->take(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { pool->give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PoolAlloc<U>& o) const noexcept { return pool == o.pool; }
};

template <class T>
using PoolDeque = std::deque<T, PoolAlloc<T>>;

struct Program {
  ProgramHandle* handle = nullptr;
  // Before the deques that take their blocks from it: it outlives them.
  std::unique_ptr<BlockPool> pool = std::make_unique<BlockPool>();
  PoolDeque<SymbolRecord> syms{PoolAlloc<SymbolRecord>(pool.get())};
  PoolDeque<SymExtra> extras{PoolAlloc<SymExtra>(pool.get())};
  PoolDeque<SymbolInfo> infos{PoolAlloc<SymbolInfo>(pool.get())};
  PoolDeque<SymbolValue> values{PoolAlloc<SymbolValue>(pool.get())};
  // One copy of each name's characters (blocks that never move), and the
  // table from a name to its symbol keyed by those characters.
  NameStore names;
  NameTable byName;
  SymbolRecord* first = nullptr;
  SymbolRecord* last = nullptr;

  Section sections[5];
  IrArena irNodes;   // every section's intermediate form
  // The intermediate form is needed again only when code is made from it
  // (a later compilation, a derivative request, a listing of it). A large
  // one is packed to a fraction of its size once a derivative request is
  // done (releaseIr) and unpacked, node for node as it was, by needIr,
  // which whatever reads it calls first.
  std::shared_ptr<PackedIr> packedIr;
  int64_t irReleaseFrom = -1;   // nodes from which the form is packed; -1 the default (irpack.cpp)
  // A request had to unpack the form since the statements were last
  // compiled: requests follow one another (a FIT's ESTIMATE and TEST
  // statements), and the form stays until the next compilation rather than
  // being packed and unpacked for each.
  bool irWanted = false;
  void releaseIr();
  void needIr(bool compiling = false);
  bool irReleased() const { return packedIr != nullptr; }
  std::vector<ArrayInfo> arrays;
  std::vector<LagSlot> lags;
  std::vector<Routine> routines;
  std::vector<std::vector<PutItem>> putStmts;
  std::vector<CallSite> callSites;
  std::vector<std::string> failTexts;
  std::vector<CharIns> charIns;
  std::deque<std::string> charLits;
  std::vector<std::string> charTemps;       // reserved at compile time, reused every observation
  std::vector<SymbolRecord*> charResetSyms; // set blank when an observation starts
  std::vector<const parse::Stmt*> procInsert;   // the procedure's statements for __PROCINSERT__;
  int mainTemps = 0;
  struct Frame { int retPc; int site; size_t stackBase; int section; };   // section: the caller's
  std::vector<Frame> frames;
  std::vector<SymbolRecord*> retainedSyms;
  std::vector<SymbolRecord*> resetSyms;       // set missing when an observation starts
  std::vector<std::pair<SymbolRecord*, SymbolRecord*>> actualCopies;  // ACTUAL.y <- y
  std::vector<double> temps;
  // Value cells of derivative symbols kept in a pattern's order, one block
  // per pattern handed out (SymExtra::derivCell); they live as long as the
  // symbols, past a reset of the derivative service.
  std::vector<std::unique_ptr<double[]>> cellBlocks;
  // The numbers the code reads: a cell per number written in the program
  // (or folded by the compiler), made where the code is emitted; no symbol,
  // name or table entry. Cells stay put: linked code points at them.
  std::deque<double> literals;
  int32_t literal(double v) {
    literals.push_back(v);
    return (int32_t)literals.size() - 1;
  }
  std::vector<double> callStack;
  std::vector<int> linkStack;
  std::deque<std::string> texts;

  int32_t* sectionWord = nullptr;
  // The Seidel sweep: while seidelSym's value is nonzero, each equation
  // statement of a variable whose gate is set assigns it its prediction.
  SymbolRecord* seidelSym = nullptr;
  std::vector<uint8_t> seidelGates;   // by slot
  int seidelSlots = 0;
  int32_t defaultSection = 0;
  bool linked = false;
  bool threaded = false;   // every instruction's handler is set (cleared by link)
  bool pairs = true;       // linking may join adjacent instructions into pairs
  const LagSlot* linkedLags = nullptr;   // the lag slots the code was linked to
  bool ready = false;
  uint64_t codeGens = 0;   // runs of codeGen: a section compiled again is new code
  int compileErrors = 0;
  int maxLag = 0;
  bool usesDraws = false;
  int64_t loopLimit = 10000000;
  int32_t errorLimit = 20;
  int32_t errorsReported = 0;
  // Notes of program errors (errorLimit of them) and run-time ERROR lines
  // (at most kMaxFailLines) are counted for the program's life, its step,
  // not per pass over the data; how many more there were is noted when it
  // ends.
  int64_t notesLeftOut = 0;
  static constexpr int32_t kMaxFailLines = 20;
  int32_t failLines = 0;
  int64_t failsLeftOut = 0;
  int64_t execErrors = 0;           // program errors since the last fresh reset
  bool details = false;
  bool hasDecls = false;
  bool haveData = false;
  std::unordered_map<std::string, Decl> decls;
  std::vector<std::pair<Decl, SymbolRecord*>> declOrder;   // ENDOGENOUS, EXOGENOUS, PARMS
  std::vector<std::pair<SymbolRecord*, SymbolRecord*>> initPairs;   // differential equations' start values
  std::vector<SymbolRecord*> eqVars;
  // (DERT. symbol, state variable) of every differential equation.
  std::vector<std::pair<SymbolRecord*, SymbolRecord*>> dertStates;
  std::vector<std::unique_ptr<ExecState>> states;
  std::vector<std::unique_ptr<parse::Arena>> arenas;   // statements read from text
  std::vector<int32_t> execOptions;
  // The position of the random stream marked by the execution option
  // kExecOptMarkDraws, to which kExecOptRewindDraws returns.
  DrawWords drawMark;
  bool drawMarked = false;
  std::shared_ptr<void> deriv;   // the derivative service's records (deriv.cpp)
  SymbolRecord* derivFlag = nullptr;   // their switch of the derivative statements, while they live
  std::deque<SymArrayInfo> arrayInfos;
  std::vector<std::unique_ptr<unsigned char[]>> blocks;   // qzProgramMemAlloc
  size_t blockBytes = 0;

  // Dependency lists: ProgramDeps is this program.
  bool depsBuilt = false;

  // Stored models (the program store): every declaration as it was given,
  // in order, so that a stored program can be compiled again from its text.
  struct DeclRecord {
    Decl decl;
    std::string name;
    double value = 0;
    bool hasValue = false;
    std::string text;
  };
  std::vector<DeclRecord> declLog;

  // symbols.cpp
  SymbolRecord* find(std::string_view upperName) const;
  SymbolRecord* create(std::string_view name, char kind, char type);
  SymbolRecord* findOrCreate(std::string_view name, char kind = 'v', char type = 'n');
  SymbolRecord* constant(double v, const std::string& text);
  SymExtra& extra(SymbolRecord* s) { return *static_cast<SymExtra*>(s->host); }
  void buildDeps();

  // compile.cpp
  void declare(Decl d, const std::string& name, double value, bool hasValue, const std::string& text);
  void setSection(int section, std::vector<const parse::Stmt*> stmts, const std::string& label,
                  const std::string& text);
  int codeGen();
  void link();
  void reemit(int section);   // code again from an extended intermediate form
  std::string listing(int kind);
  // memstats.cpp: bytes held, by the areas of qzProgramMemStats.
  void memStats(uint32_t* counters) const;

  // exprtext.cpp: statement pieces and stored expressions given as text.
  bool addSectionText(int section, const std::string& label, const std::string& text);
  SymbolRecord* exprFromText(const std::string& text);
  std::string exprToText(SymbolRecord* s);

  // exec.cpp
  int exec(int32_t* errorCount);
  // Chooses each instruction's run form from the linked cells (unless
  // `pairs` is off): arithmetic blocks, adjacent copies, an arithmetic
  // operation followed by one that reads its result, a conditional jump
  // followed by copies.
  void fuseSection(Section& s);
  void reset(bool fresh);
  void finish();
  ExecState* saveState(ExecState* into);
  void restoreState(const ExecState* s);
  // The input's columns in order; a character column makes its variable
  // character with the column's length, unless the compiled program already
  // uses the variable as the other type.
  void bindColumns(const std::vector<DataColumn>& columns);
  void bindData(const std::vector<std::string>& names);

  // chars.cpp: character operations at run time. `bad` reports an invalid
  // argument; the result is then defined (blank or missing).
  double charOp(const CharIns& in, bool& bad);
  std::string_view charView(const CharRef& r) const;
  void charFill(SymbolRecord* s, std::string_view v);   // padded or truncated to its length

  // lifecycle.cpp: clearing statements and code, execution reports.
  void clearSection(int index);   // index into sections (0 model ... 4)
  void clearAll();                // every section, the procedure's inserts, the code tables
  std::string errorDump(int level);

  // Stored models: the program load (qzProgramLoadText) hands the step's
  // program the statements it read; the step's program declares them and
  // compiles them ahead of its own. 0, or nonzero with *why said (the
  // program is then as it was before). Set while a step's program lives.
  std::function<int(std::unique_ptr<parse::ParsedStep>, const std::string& text, std::string* why)> loadHook;
  // The statement feed (qzProgramTextFeed): the step's program takes
  // RESTRICT, BOUNDS, TEST and ESTIMATE statements as its own. Set while a
  // step's program lives.
  std::function<int(const std::string& text, const parse::Tables& tables, std::string* why)> feedHook;
  // The exact accounts (parse::treeKey) of the programming statements the
  // user wrote, loaded ones first, the generated ones left out: what a
  // stored model's program must read back as. Set while a step's program
  // lives.
  std::function<std::vector<std::string>()> writtenKeysHook;
  // The terms of the step's TEST, ESTIMATE and RESTRICT statements, by the
  // symbol made for each: the term rendered so that it reads back to the
  // tree written (see writtenText), and the exact account of that tree.
  struct WrittenTerm {
    std::string text, key;
  };
  std::unordered_map<const SymbolRecord*, WrittenTerm> writtenTerms;

  // clone.cpp: an execution copy of a compiled program (the thread-support
  // extension, host/threadext.h).
  // A copy cannot be compiled or differentiated; cloneMap takes each of
  // the source's symbols to the copy's.
  bool clone = false;
  std::unordered_map<const SymbolRecord*, SymbolRecord*> cloneMap;
  std::vector<std::unique_ptr<SymbolRecord*[]>> cloneElems;
};

// The variables held on implicit equations beside the differential
// equations (deriv.cpp): each has an equation, is read by a DERT.
// equation and has an implicit form LHS. that reads a state or another
// such variable.
std::vector<SymbolRecord*> implicitAlgebraic(Program& P);

// Makes C (a new, empty Program owned by `handle`) an execution copy of the
// compiled program P; 0, or 1 when P is not compiled without errors.
int cloneProgram(const Program& P, Program& C, ProgramHandle* handle);

// Bytes of the packed intermediate form while it is let go (irpack.cpp).
size_t packedIrBytes(const Program& P);

// Readable text of an intermediate-form expression.
std::string irText(const IrNode* n);
// An expression as statement text that the parser reads back to the same
// tree: operators parenthesised only where their binding needs it (a
// chain of one operator stays flat), numbers and dates as written, texts
// quoted with their quotes doubled.
std::string writtenText(const parse::Expr* e);
inline Program* programOf(ProgramHandle* h) { return h ? static_cast<Program*>(h->host) : nullptr; }

// Function library (funcs.cpp): id by name (-1 unknown), its arity (min,
// max; max -1 for any number), and evaluation. Invalid arguments give a
// missing value and set `bad`.
int functionId(const std::string& upperName);
// The seed words that RANUNI and RANNOR draw from (see DrawWords).
DrawWords& drawStream();
// The multiplicative congruential step x <- 397204094 x mod (2^31 - 1) on a
// seed word; returns the new x / 2147483647.
double ranuniStep(uint32_t* x);
void functionArity(int id, int& minArgs, int& maxArgs);
const char* functionName(int id);
double callFunction(int id, const double* args, int n, bool& bad);
// For a distribution function (CDF.x, PDF.x, LOGPDF.x, QUANTILE.x): false
// when its parameters (args[1..n-1]) define no distribution.
bool distParamsValid(int id, const double* args, int n);
bool functionUsesDraws(int id);
// Lag form of a name: "LAG2" -> order 2 kind 0; false when not a lag name.
bool lagName(const std::string& upperName, int& order, int& kind);
// Character functions (chars.cpp): id by name (-1 unknown), arity, name.
int charFunctionId(const std::string& upperName);
void charFunctionArity(int id, int& minArgs, int& maxArgs);
// The kind of argument k: 'c' character, 'n' numeric, 'a' either, 'f' a format.
char charFunctionArg(int id, int k);
const char* charFunctionName(int id);
// Reads a PUT/INPUT format ("8.2", "8.", "BEST12.", "Z6.2", "$5."); false when not one.
bool charFormat(const std::string& text, char& kind, int& width, int& decimals);

}  // namespace minihost::program
