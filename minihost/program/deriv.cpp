// Derivatives of the model program: forward differentiation of the
// intermediate form. For every assignment t = e whose value depends on a
// variable w being differentiated by, the statement @t/@w = de/dw is placed
// just before it (so both read the old values and t = t*w works), inside
// the same branch, loop or block; the extended form is then turned into
// bytecode by the compiler and run by the same executor. Second
// derivatives are the same transformation applied to the extended form.
//
// Derivative expressions are simplified as they are built (constants
// folded, zero and unit factors dropped); subexpressions whose values the
// derivative needs are computed once into compiler temporaries that the
// model statement then reads. A user routine's partial derivative by an
// argument, or by a variable it reads from outside, is a routine of its own
// made from the routine's statements (so recursion works); a CALL's OUTARGS
// targets get theirs through the same partial routines. Library functions
// without a rule here are differentiated by central differences of the
// function itself.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <type_traits>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "minihost/core/host.h"
#include "minihost/program/deriv.h"
#include "host/missing.h"

namespace minihost::program {

namespace {

// Whether the value of f depends on q, directly or through other symbols.
bool dependsOn(Program& P, SymbolRecord* f, SymbolRecord* q) {
  const SymExtra& x = P.extra(f);
  const SymLinks& l = x.links();
  return std::find(l.depsDirect.begin(), l.depsDirect.end(), q) != l.depsDirect.end() ||
         std::find(l.depsIndirect.begin(), l.depsIndirect.end(), q) != l.depsIndirect.end();
}

}  // namespace

// The variables held on implicit equations beside the differential
// equations: each has an equation (so an implicit form LHS.z), is read by a
// derivative and has an implicit form that reads a state or another such
// variable. The integration moves them with the states.
std::vector<SymbolRecord*> implicitAlgebraic(Program& P) {
  std::vector<SymbolRecord*> out;
  if (P.dertStates.empty()) return out;
  auto uses = [&](SymbolRecord* f, SymbolRecord* q) { return dependsOn(P, f, q); };
  auto isState = [&](SymbolRecord* v) {
    for (const auto& dy : P.dertStates)
      if (dy.second == v) return true;
    return false;
  };
  std::vector<std::pair<SymbolRecord*, SymbolRecord*>> cands;   // (z, LHS.z)
  // The equations' variables, then the variables a plain assignment gave
  // the implicit form.
  std::vector<SymbolRecord*> vars = P.eqVars;
  for (SymbolRecord& s : P.syms)
    if (P.extra(&s).implicitForm && !P.extra(&s).retained && std::find(vars.begin(), vars.end(), &s) == vars.end())
      vars.push_back(&s);
  for (SymbolRecord* z : vars) {
    if (isState(z)) continue;
    SymbolRecord* lhs = P.find("LHS." + std::string(z->name));
    if (!lhs) continue;
    bool read = false;
    for (const auto& dy : P.dertStates) read = read || uses(dy.first, z);
    if (read) cands.emplace_back(z, lhs);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [z, lhs] : cands) {
      if (std::find(out.begin(), out.end(), z) != out.end()) continue;
      bool from = false;
      for (const auto& dy : P.dertStates) from = from || uses(lhs, dy.second);
      for (SymbolRecord* a : out) from = from || (a != z && uses(lhs, a));
      if (!from) continue;
      out.push_back(z);
      grew = true;
    }
  }
  return out;
}

namespace {

// The variables derivatives were asked with respect to, per level (1 for
// rows that are themselves derivatives), in the order first asked. The
// extended code differentiates by these columns; which rows asked matters
// only to the pattern of the request, not to the code.
struct ReqCols {
  std::vector<SymbolRecord*> cols[2];
  std::unordered_set<const SymbolRecord*> listed[2];
};

// A pair of symbols as one hash key.
struct SymPairHash {
  size_t operator()(const std::pair<SymbolRecord*, SymbolRecord*>& k) const {
    const size_t a = std::hash<const void*>()(k.first), b = std::hash<const void*>()(k.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// Values of derivative symbols known to be constants, by symbol.
using Known = std::unordered_map<SymbolRecord*, double>;

struct DerivData {
  bool saved[5] = {};
  // The compilation of each section its extended form was last built
  // from: a section compiled since holds its new statements, not that
  // form (its statement array may well sit at the same address).
  uint64_t builtCompile[5] = {};
  std::vector<IrStmt> orig[5];
  ReqCols reqs[5];
  // Hashed, not ordered: a large model has one of each per nonzero, and
  // they are looked up for every statement of every pass.
  std::unordered_map<std::pair<SymbolRecord*, SymbolRecord*>, SymbolRecord*, SymPairHash> dsyms;
  std::unordered_map<SymbolRecord*, std::pair<SymbolRecord*, SymbolRecord*>> baseOf;   // derivative -> (f, w)
  // By f, its derivative symbols: (w, @f/@w), in the order made.
  std::unordered_map<const SymbolRecord*, std::vector<std::pair<SymbolRecord*, SymbolRecord*>>> dsymsOf;
  std::map<std::pair<int, SymbolRecord*>, int> lagSlots;
  std::map<std::pair<int, SymbolRecord*>, int> darrays;
  std::map<SymbolRecord*, std::vector<SymbolRecord*>> seeds;                  // w -> symbols read as w
  std::set<SymbolRecord*> retainedD;
  // Partial derivatives of user routines: (routine, argument of the routine
  // or variable it reads from outside, OUTARGS argument or -1 for the
  // function's value) -> routine, and the statements of each such routine
  // (appended to its section).
  std::map<std::tuple<int, SymbolRecord*, int>, int> partials;
  std::map<int, std::vector<IrStmt>> routineIr;
  int nextLabel[5] = {-1, -1, -1, -1, -1};
  // 1 while derivatives are requested (qzExec's derivative word), else 0.
  SymbolRecord* flag = nullptr;
  // Why the derivatives asked for cannot be formed ("Line N: ..."), if so.
  std::string refusal;
  // What each section's extended form was last built from (see inputsOf):
  // building it again from the same is the same form, and is skipped.
  std::array<uint64_t, 8> builtFrom[5] = {};
  // The derivative symbols the statements being built read (symD), in the
  // order read, repeats and all.
  std::vector<SymbolRecord*> readD;
  // Builds of any section's extended form begun: a build changes what
  // derivative symbols are (a literal or assigned), which every section's
  // code may stand on.
  uint64_t builds = 0;
  // Per section, what its code was last emitted from (inputsOf, the count
  // of builds then and the length of the code): a request that changes
  // none of it finds the code standing and emits none, so that many small
  // requests on one large section (one per ESTIMATE or TEST statement)
  // cost their own size, not the section's each.
  struct Emitted {
    std::array<uint64_t, 8> from{};
    uint64_t builds = 0;
    size_t codeSize = 0;
    bool valid = false;
  } emitted[5];
  // Per section, the symbols its statements assign (assignedTargets),
  // with what they were gathered from.
  struct Assigned {
    std::unordered_set<const SymbolRecord*> targets;
    std::array<uint64_t, 4> from{};
    const IrStmt* at = nullptr;
    bool valid = false;
  } assigned[5];
  // Per section, the first derivatives that are numbers (see
  // constantGradients): a statement assigned once whose derivatives by the
  // columns fold to constants has its row of them here, with no derivative
  // symbol, statement or code. Entries of row r are [start[r], start[r+1]);
  // col indexes reqs[k].cols[0].
  struct ConstRows {
    std::unordered_map<const SymbolRecord*, uint32_t> row;   // target -> its row
    std::vector<uint32_t> start{0};
    std::vector<uint32_t> col;
    std::vector<double> val;
    std::vector<uint8_t> lit;          // 1, 2: a constant after that pass of the differentiator; 3 computed
    std::vector<SymbolRecord*> cell;   // the pattern's cell of an entry, made when first handed out
    // Whether entry e is a nonzero of the pattern: a computed zero is one.
    bool nonzero(uint32_t e) const { return val[e] != 0 || lit[e] > 2; }
    // Whether some statement of the section needs the differentiator
    // beside the rows.
    bool general = true;
    void clear() {
      row.clear();
      start.assign(1, 0);
      col.clear();
      val.clear();
      lit.clear();
      cell.clear();
      general = true;
    }
  } consts[5];
  // The cells of constant entries handed out in patterns: anonymous literal
  // records (no name, no table entry, no code) that live as long as the
  // program, since a caller may keep a pattern across later requests. A
  // large model has one per coefficient of its Jacobian: they are carved
  // from blocks of thousands, not allocated a few at a time.
  parse::Slab<SymbolRecord> constCells;
  parse::Slab<double> constValues;
  // Per section, while its extended form is built: the first derivatives
  // of statements that need the differentiator which are numbers all the
  // same (the coefficients of a statement's linear terms). Such an entry has
  // no derivative symbol, statement or code: it is kept here as the number
  // the differentiator's two passes would have made the symbol's literal
  // value, and handed to the pattern as a number cell (consts[k] after the
  // build). The passes' rule is kept entry by entry: an entry that folds to
  // a number in the first pass (stage 1) is read by the statements placed
  // after it as computed in the first pass and as that number in the
  // second, each such reader being placed again; an entry that folds only
  // in the second pass (stage 2) is taken as a number only when no
  // statement reads its target (a reader would read it as computed).
  struct Numbers {
    bool on = false;
    // Targets assigned by exactly one statement (numeric, not retained),
    // and the symbols some statement reads.
    std::unordered_set<const SymbolRecord*> once, read;
    struct Rows {
      uint32_t b1 = 0, e1 = 0;   // stage-1 entries, by ascending column
      uint32_t b2 = 0, e2 = 0;   // stage-2 entries
    };
    std::unordered_map<const SymbolRecord*, Rows> rows;
    std::vector<uint32_t> col;                // index in reqs[k].cols[0]
    std::vector<double> val;
    // The stage-1 entry of (s, column index c), or -1.
    long find(const SymbolRecord* s, uint32_t c) const {
      auto r = rows.find(s);
      if (r == rows.end() || r->second.b1 == r->second.e1) return -1;
      auto b = col.begin() + r->second.b1, e = col.begin() + r->second.e1;
      auto at = std::lower_bound(b, e, c);
      return at != e && *at == c ? (long)(at - col.begin()) : -1;
    }
    void clear() {
      on = false;
      once.clear();
      read.clear();
      rows.clear();
      col.clear();
      val.clear();
    }
  } numbers;
  // A request came with seeds of its own (derivative triples): its
  // callers read the cells as derivative symbols, so no section builds
  // constant rows from then on.
  bool seeded = false;
  // Whether a section's statements were extended beyond the compiled ones
  // by its last build (its code then is the extended form's).
  bool extended[5] = {};
};

// The states of the differential equations whose paths depend on w, and
// the variables held on implicit equations with them: a state whose
// equation depends on w or on a state or variable that does, or whose start
// value is w; a variable whose implicit form does. A state or such a
// variable is not moved by itself or by another one (a column of the
// system's Jacobian).
std::vector<SymbolRecord*> statesMovedBy(Program& P, SymbolRecord* w) {
  std::vector<SymbolRecord*> out;
  if (P.dertStates.empty()) return out;
  auto uses = [&](SymbolRecord* f, SymbolRecord* q) { return dependsOn(P, f, q); };
  for (const auto& [dert, y] : P.dertStates)
    if (y == w) return out;
  const std::vector<SymbolRecord*> alg = implicitAlgebraic(P);
  if (std::find(alg.begin(), alg.end(), w) != alg.end()) return out;
  std::set<SymbolRecord*> moved;
  for (const auto& [dert, y] : P.dertStates) {
    if (uses(dert, w)) moved.insert(y);
    for (const auto& [d, v] : P.initPairs)
      if (v == w && (d == dert || d == y)) moved.insert(y);
  }
  auto lhsOf = [&](SymbolRecord* z) { return P.find("LHS." + std::string(z->name)); };
  for (SymbolRecord* z : alg)
    if (uses(lhsOf(z), w)) moved.insert(z);
  for (bool changed = true; changed;) {
    changed = false;
    auto movedBy = [&](SymbolRecord* f, SymbolRecord* self) {
      for (SymbolRecord* m : moved)
        if (m != self && uses(f, m)) return true;
      return false;
    };
    for (const auto& [dert, y] : P.dertStates)
      if (!moved.count(y) && movedBy(dert, y)) {
        moved.insert(y);
        changed = true;
      }
    for (SymbolRecord* z : alg)
      if (!moved.count(z) && movedBy(lhsOf(z), z)) {
        moved.insert(z);
        changed = true;
      }
  }
  for (const auto& [dert, y] : P.dertStates)
    if (moved.count(y) && std::find(out.begin(), out.end(), y) == out.end()) out.push_back(y);
  for (SymbolRecord* z : alg)
    if (moved.count(z)) out.push_back(z);
  return out;
}

DerivData& data(Program& P) {
  if (!P.deriv) {
    P.deriv = std::make_shared<DerivData>();
    P.derivFlag = nullptr;
  }
  return *static_cast<DerivData*>(P.deriv.get());
}

int fid(const char* n) { return functionId(n); }

bool constOf(const IrNode* n, double& v) {
  if (!n) { v = 0; return true; }
  if (n->op == IrOp::Const && !std::isnan(n->value)) { v = n->value; return true; }
  if (n->op == IrOp::Sym && n->sym->kind == 'l' && n->sym->type == 'n' && !std::isnan(*n->sym->value)) {
    v = *n->sym->value;
    return true;
  }
  return false;
}

// A DIF or ZDIF node: the current value less an earlier one, so that it
// moves one for one with the current value of what it differences (a model
// variable too), where a LAG or ZLAG moves with none.
bool differenced(const Program& P, const IrNode* n) {
  if (!n || n->op != IrOp::Lag || n->fn < 0 || (size_t)n->fn >= P.lags.size()) return false;
  const int kind = P.lags[(size_t)n->fn].kind;
  return kind == 1 || kind == 3;
}

// What a user routine, with every routine it calls, reads and assigns
// outside its own locals.
struct RoutineUse {
  std::vector<SymbolRecord*> globals;   // numeric variables read (array elements too)
  std::set<int> tempArrays;             // temporary arrays read
  std::set<SymbolRecord*> writes;       // variables assigned
  std::set<int> arrayWrites;            // arrays whose elements are assigned
};

// What one level's run placed for each statement of its input, kept by the
// first pass for the second: a statement whose derivatives read none of the
// derivatives the first pass found constant is placed the same again, so
// the second pass takes its statements as they are.
struct PassRecord {
  struct Item {
    bool placed = false;            // by place() alone (not in a group)
    size_t outBegin = 0, outEnd = 0;
    size_t readBegin = 0, readEnd = 0;   // its reads in DerivData::readD
    int temps = 0;                  // compiler temporaries it took
    bool stale = false;             // it read a derivative found constant
    bool readsNumber = false;       // it read an entry kept as a number (placed again)
    std::vector<SymbolRecord*> now; // the columns its derivative is placed for
  };
  std::vector<Item> items;
  std::vector<IrStmt> out;
};

class Differ {
 public:
  Differ(Program& p, DerivData& d, int section, int level, int scope = -1)
      : P(p), D(d), sec_(section), level_(level), scope_(scope) {}

  // One level: the statements of `in` with the derivatives by every w of W.
  // `done`, aligned with `in`, names the columns a statement's derivative is
  // already placed for (by the level before): an update such as t = t*w
  // must change @t/@w once per run of the statement, not once per level.
  // done() then tells the same of the statements returned.
  std::vector<IrStmt> run(const std::vector<IrStmt>& in, const std::vector<SymbolRecord*>& W,
                          const Known& known,
                          const std::vector<std::vector<SymbolRecord*>>* done = nullptr) {
    W_ = W;
    known_ = &known;
    analyse(in);
    if (scope_ < 0) checkCalls(in);
    std::vector<IrStmt> out;
    // What the sparse pattern needs: each statement, and one derivative
    // statement for each column it is active in (a jump around them and
    // the values they share come on top, and the vector grows for those).
    size_t need = in.size();
    for (const auto& [target, cols] : act_) need += cols.size();
    out.reserve(need);
    // Room for a derivative symbol per derivative statement at once, not
    // by doubling as they come; with a number table most entries take
    // none, and the maps grow as symbols come.
    if (!nums_ && D.dsyms.size() < need) {
      D.dsyms.reserve(need);
      D.baseOf.reserve(need);
    }
    done_.clear();
    if (record_) record_->items.assign(in.size(), PassRecord::Item{});
    for (size_t i = 0; i < in.size(); ++i) {
      const IrStmt& st = in[i];
      const std::vector<SymbolRecord*>* before = done && i < done->size() ? &(*done)[i] : nullptr;
      size_t end = i;
      if (st.kind == IrKind::JumpFalse && scope_ < 0 && D.flag && st.value && st.value->op == IrOp::Sym &&
          st.value->sym == D.flag)
        while (end + 1 < in.size() && !(in[end + 1].kind == IrKind::Label && in[end + 1].label == st.label)) ++end;
      if (end == i || end + 1 >= in.size()) {
        if (reuse_ && i < reuse_->items.size() && reuse_->items[i].placed && !reuse_->items[i].stale) {
          const PassRecord::Item& it = reuse_->items[i];
          // Each item is taken once, and the record is dropped after
          // the pass: its statements are moved, not copied.
          out.insert(out.end(), std::make_move_iterator(reuse_->out.begin() + (std::ptrdiff_t)it.outBegin),
                     std::make_move_iterator(reuse_->out.begin() + (std::ptrdiff_t)it.outEnd));
          temps_ += it.temps;
          if (!it.now.empty()) done_[out.size() - 1] = it.now;
          continue;
        }
        const size_t outBegin = out.size(), readBegin = D.readD.size();
        const int tempsBefore = temps_;
        std::vector<SymbolRecord*> now = place(st, before, out);
        if (record_) {
          PassRecord::Item& it = record_->items[i];
          it.placed = true;
          it.readsNumber = readNum_;
          it.outBegin = outBegin;
          it.outEnd = out.size() + 1;
          it.readBegin = readBegin;
          it.readEnd = D.readD.size();
          it.temps = temps_ - tempsBefore;
          it.now = now;
        }
        if (!now.empty()) done_[out.size()] = std::move(now);
        out.push_back(placed_);
        continue;
      }
      // The derivative statements placed for one statement by the level
      // before: each reads the derivatives its neighbours assign (the
      // derivative of t = t*w by v reads @t/@v), so their own derivatives
      // all run first, on the old values, and then the group.
      out.push_back(st);
      std::vector<IrStmt> group;
      for (size_t k = i + 1; k <= end; ++k) {
        place(in[k], nullptr, out);
        group.push_back(placed_);
      }
      out.insert(out.end(), group.begin(), group.end());
      out.push_back(in[end + 1]);
      i = end + 1;
    }
    return out;
  }

  // Places the derivatives of statement `st` in `out` (the values they share
  // with it first) and leaves in placed_ the statement to follow them; the
  // columns its derivative is placed for are returned.
  std::vector<SymbolRecord*> place(const IrStmt& st, const std::vector<SymbolRecord*>* before,
                                   std::vector<IrStmt>& out) {
    placed_ = st;
    readNum_ = false;
    const bool call = st.kind == IrKind::CallSub && st.routine >= 0;
    if (st.scope != scope_ || !(call || (st.kind == IrKind::Assign && !(st.target && st.target->type == 'c'))))
      return {};
    const std::vector<size_t> outs = call ? outTargets(st) : std::vector<size_t>{};
    auto derived = [&](SymbolRecord* w) {
      if (st.elem) return arrActive(st.elem->fn, w);
      if (!call) return active(st.target, w) && !isSeed(st.target, w);
      for (size_t j : outs)
        if (active(st.items[j]->sym, w) && !isSeed(st.items[j]->sym, w)) return true;
      return false;
    };
    std::vector<SymbolRecord*> act;
    auto take = [&](SymbolRecord* w) {
      if (!before || std::find(before->begin(), before->end(), w) == before->end()) act.push_back(w);
    };
    if (!call && W_.size() == wIndex_.size()) {
      // The columns in W_'s order are the set's indices in ascending order.
      const Bits* on = nullptr;
      if (st.elem) {
        auto it = arr_.find(st.elem->fn);
        if (it != arr_.end()) on = &it->second;
      } else if (auto it = act_.find(st.target); it != act_.end()) {
        on = &it->second;
      }
      if (on) {
        auto seed = st.elem ? seedOf_.end() : seedOf_.find(st.target);
        for (uint32_t i : *on)
          if (seed == seedOf_.end() || !bit(seed->second, i)) take(W_[i]);
      }
    } else {
      for (SymbolRecord* w : W_)
        if (derived(w)) take(w);
    }
    if (act.empty()) return before ? *before : std::vector<SymbolRecord*>{};
    IrStmt model = st;
    out_ = &out;
    at_ = &st;
    shared_.clear();
    started_.clear();
    MaskScope masks(*this, act);
    if (!call) model.value = prep(st.value, act, true);
    // The derivative statements run only when derivatives are requested;
    // the values they share with the model statement are computed above.
    if (nums_ && !call && !st.elem && nums_->once.count(st.target)) {
      placeNumbered(st, act, model, out);
      placed_ = model;
      std::vector<SymbolRecord*> now = before ? *before : std::vector<SymbolRecord*>{};
      now.insert(now.end(), act.begin(), act.end());
      return now;
    }
    int skip = -1;
    if (scope_ < 0 && D.flag) {
      skip = newLabel();
      out.push_back(flagStmt(st, IrKind::JumpFalse, skip));
    }
    for (SymbolRecord* w : act) {
      if (call) {
        callDerivs(st, outs, w, out);
        continue;
      }
      IrStmt ds = st;
      ds.value = d(model.value, w, nullptr);
      if (!ds.value) ds.value = cnst(0);
      if (st.elem) {
        IrNode* e = node(IrOp::Elem);
        e->fn = darray(st.elem->fn, w);
        e->kids = st.elem->kids;
        e->value = st.elem->value;
        ds.elem = e;
        ds.target = nullptr;
      } else {
        ds.target = dsym(st.target, w);
      }
      out.push_back(ds);
    }
    if (skip >= 0) {
      out.push_back(flagStmt(st, IrKind::Label, skip));
    }
    placed_ = model;
    std::vector<SymbolRecord*> now = before ? *before : std::vector<SymbolRecord*>{};
    now.insert(now.end(), act.begin(), act.end());
    return now;
  }

  // The derivatives of statement st (assigned once) by the columns act:
  // the entries that are numbers go to the number table (no symbol,
  // statement or code), the others are placed as derivative statements.
  // In the first pass an entry that folds to a number is a stage-1 entry;
  // a statement that read one is placed again by the second pass, so its
  // other entries are not placed in the first. In the second pass an entry
  // that folds to a number only now is a stage-2 entry when nothing reads
  // the target (else the symbol it would have been is read, as computed).
  // An entry whose derivative symbol was made already (read before the
  // statement, or by an earlier build) stays a symbol.
  void placeNumbered(const IrStmt& st, const std::vector<SymbolRecord*>& act, const IrStmt& model,
                     std::vector<IrStmt>& out) {
    DerivData::Numbers& N = *nums_;
    std::vector<IrNode*> vals;
    vals.reserve(act.size());
    for (SymbolRecord* w : act) vals.push_back(d(model.value, w, nullptr));
    const bool again = pass_ == 0 && readNum_;   // the second pass places it again
    SymbolRecord* t = st.target;
    const bool unread = !N.read.count(t);
    std::vector<IrStmt> code;
    const uint32_t from = (uint32_t)N.col.size();
    for (size_t a = 0; a < act.size(); ++a) {
      SymbolRecord* w = act[a];
      IrNode* v = vals[a];
      double c = 0;
      const bool number = !v || constOf(v, c);
      const uint32_t ci = (uint32_t)columnIndex(w);
      if (pass_ == 1 && N.find(t, ci) >= 0) continue;   // a stage-1 entry, the same number again
      if (number && (pass_ == 0 || unread) && !D.dsyms.count({t, w})) {
        N.col.push_back(ci);
        N.val.push_back(c);
        continue;
      }
      if (!number && again) continue;
      IrStmt ds = st;
      ds.value = v ? v : cnst(0);
      ds.target = dsym(t, w);
      code.push_back(ds);
    }
    if (N.col.size() > from) {
      DerivData::Numbers::Rows& r = N.rows[t];
      if (pass_ == 0) {
        r.b1 = from;
        r.e1 = (uint32_t)N.col.size();
      } else {
        r.b2 = from;
        r.e2 = (uint32_t)N.col.size();
      }
    }
    if (code.empty()) return;
    // The derivative statements run only when derivatives are requested.
    const int skip = newLabel();
    out.push_back(flagStmt(st, IrKind::JumpFalse, skip));
    for (IrStmt& ds : code) out.push_back(std::move(ds));
    out.push_back(flagStmt(st, IrKind::Label, skip));
  }

  // The number table this level's statements use (the first level of a
  // section's build, when it has one), and which pass this is.
  void numbersFrom(DerivData::Numbers* n, int pass) {
    nums_ = n;
    pass_ = pass;
  }

  // The first pass records what it placed for each statement; the second
  // takes the statements of those that read no derivative found constant.
  void recordInto(PassRecord* r) { record_ = r; }
  void reuseFrom(PassRecord* r) { reuse_ = r; }

  // Per statement of the last run's result: the columns its derivative is placed for.
  std::vector<std::vector<SymbolRecord*>> done(size_t n) const {
    std::vector<std::vector<SymbolRecord*>> v(n);
    for (const auto& [i, ws] : done_) v[i] = ws;
    return v;
  }

  SymbolRecord* dsym(SymbolRecord* s, SymbolRecord* w) {
    auto key = std::make_pair(s, w);
    auto it = D.dsyms.find(key);
    if (it != D.dsyms.end()) return it->second;
    const std::string name = "@" + std::string(s->name) + "/@" + w->name;
    SymbolRecord* r = P.find(name);
    if (!r) r = P.create(name, 'd', 'n');
    symFlagB(r) |= kSymBCompiler;
    *r->value = 0;
    if (!r->info) r->info = &P.infos.emplace_back();
    r->info->target = s;
    D.dsyms[key] = r;
    D.baseOf[r] = key;
    D.dsymsOf[s].emplace_back(w, r);
    if (P.extra(s).retained && D.retainedD.insert(r).second) {
      SymExtra& x = P.extra(r);
      x.retained = x.hasInit = true;
      x.init = 0;
      P.retainedSyms.push_back(r);
    }
    return r;
  }

 private:
  Program& P;
  DerivData& D;
  int sec_, level_, scope_;
  std::vector<SymbolRecord*> W_;
  const Known* known_ = nullptr;   // the caller's, which outlives the run
  // Activity by column: a symbol's (an array's) set holds index i, in
  // ascending order, when it depends on the column of index i in W_ (the
  // first place it is listed). Sets, not bit masks: a model's statements
  // each depend on a few of its columns, and a mask per symbol would cost
  // the number of columns for every statement.
  using Bits = std::vector<uint32_t>;
  std::unordered_map<const SymbolRecord*, size_t> wIndex_;
  std::unordered_map<const SymbolRecord*, Bits> act_;    // symbol -> columns it depends on
  std::unordered_map<int, Bits> arr_;                    // array -> columns its elements depend on
  std::unordered_map<const SymbolRecord*, Bits> seedOf_; // symbol -> columns it is read as
  std::vector<char> observation_;                        // by column: a model variable
  std::unordered_map<SymbolRecord*, IrNode*> hoisted_;
  // A ZDIF node of the statement being differentiated -> the temporary
  // that holds ZLAGn(1) beside the model statement (differenceD).
  std::unordered_map<const IrNode*, IrNode*> started_;
  std::map<int, RoutineUse> uses_;
  std::map<std::string, SymbolRecord*> shared_;   // this statement's computed subexpressions
  std::vector<IrStmt>* out_ = nullptr;
  std::map<size_t, std::vector<SymbolRecord*>> done_;   // out index -> columns derived
  IrStmt placed_;   // what place() leaves to follow the derivatives
  const IrStmt* at_ = nullptr;
  int temps_ = 0;
  PassRecord* record_ = nullptr;
  PassRecord* reuse_ = nullptr;
  DerivData::Numbers* nums_ = nullptr;
  int pass_ = 0;
  bool readNum_ = false;   // the statement being placed read a number entry
  IrNode* one_ = nullptr;          // one(), for the statement at oneAt_
  const IrStmt* oneAt_ = nullptr;

  // The derivative of DIFn(a) or ZDIFn(a) by a model variable w: the
  // earlier value does not move with w, so it is d a / d w where the
  // difference is a - LAGn(a). ZDIFn is 0 until n earlier values are
  // kept: its derivative is then ZLAGn(1) * d a / d w (0, then 1, with a
  // history of its own that fills as the difference's does).
  IrNode* differenceD(const IrNode* n, SymbolRecord* w) {
    IrNode* da = d(n->kids[0], w, nullptr);
    if (!da) return nullptr;
    const LagSlot& from = P.lags[(size_t)n->fn];
    if (from.kind != 3) return da;
    const auto s = started_.find(n);
    return mul(s != started_.end() ? s->second : startedNode(from.order), da);
  }
  // ZLAGn(1): 0 until n earlier observations were kept, then 1. Its ring
  // must advance at every observation the model statement runs (not only
  // where derivatives are asked for): prep computes it beside the model
  // statement (started_).
  IrNode* startedNode(int order) {
    auto key = std::make_pair(-1 - order, static_cast<SymbolRecord*>(nullptr));
    auto it = D.lagSlots.find(key);
    if (it == D.lagSlots.end()) {
      LagSlot s;
      s.order = order;
      s.kind = 2;   // ZLAG
      s.ring.assign((size_t)s.order, kMissing);
      it = D.lagSlots.emplace(key, (int)P.lags.size()).first;
      P.lags.push_back(s);
    }
    IrNode* started = node(IrOp::Lag);
    started->fn = it->second;
    started->kids = {cnst(1)};
    return started;
  }

  IrNode* node(IrOp op) {
    IrNode* n = &P.irNodes.emplace_back();
    n->op = op;
    n->line = at_ ? at_->line : 0;
    // The derivatives of the compiler's own statements are its own too.
    if (at_ && at_->value && at_->value->column == kGeneratedColumn) n->column = kGeneratedColumn;
    return n;
  }
  IrNode* cnst(double v) {
    IrNode* n = node(IrOp::Const);
    n->value = v;
    return n;
  }
  // The derivative of a column by itself: one node per statement placed,
  // shared by its derivatives (no node is changed once made), not one per
  // column and term (a model's every linear term reads a column).
  IrNode* one() {
    if (!one_ || oneAt_ != at_) {
      one_ = cnst(1);
      oneAt_ = at_;
    }
    return one_;
  }
  IrNode* sym(SymbolRecord* s) {
    IrNode* n = node(IrOp::Sym);
    n->sym = s;
    return n;
  }

  static bool bit(const Bits& b, size_t i) { return std::binary_search(b.begin(), b.end(), (uint32_t)i); }
  static void setBit(Bits& b, size_t i) {
    auto at = std::lower_bound(b.begin(), b.end(), (uint32_t)i);
    if (at == b.end() || *at != (uint32_t)i) b.insert(at, (uint32_t)i);
  }
  // A gathered list made a set (ascending, no repeats).
  static void settle(Bits& b) {
    std::sort(b.begin(), b.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
  }
  // b |= c for sets b and c; whether b changed.
  bool orInto(Bits& b, const Bits& c) {
    if (c.empty() || std::includes(b.begin(), b.end(), c.begin(), c.end())) return false;
    merged_.clear();
    std::set_union(b.begin(), b.end(), c.begin(), c.end(), std::back_inserter(merged_));
    b.swap(merged_);
    return true;
  }
  // Gathers the set c into the list out (settled by the caller).
  static void gather(Bits& out, const Bits& c) { out.insert(out.end(), c.begin(), c.end()); }
  long columnIndex(const SymbolRecord* w) const {
    auto it = wIndex_.find(w);
    return it == wIndex_.end() ? -1 : (long)it->second;
  }
  Bits merged_;   // orInto's scratch
  Bits& actBits(const SymbolRecord* s) { return act_[s]; }
  Bits& arrBits(int a) { return arr_[a]; }

  bool isSeed(SymbolRecord* s, SymbolRecord* w) const {
    if (s == w) return true;
    const long i = columnIndex(w);
    if (i >= 0) {
      auto it = seedOf_.find(s);
      return it != seedOf_.end() && bit(it->second, (size_t)i);
    }
    auto it = D.seeds.find(w);
    return it != D.seeds.end() && std::find(it->second.begin(), it->second.end(), s) != it->second.end();
  }
  bool active(SymbolRecord* s, SymbolRecord* w) {
    const long i = columnIndex(w);
    if (i < 0) return false;
    auto it = act_.find(s);
    return it != act_.end() && bit(it->second, (size_t)i);
  }
  bool arrActive(int a, SymbolRecord* w) {
    const long i = columnIndex(w);
    if (i < 0) return false;
    auto it = arr_.find(a);
    return it != arr_.end() && bit(it->second, (size_t)i);
  }

  static bool zeroDerivative(int fn) {
    static const std::set<int> z = {fid("INT"),  fid("ROUND"), fid("CEIL"),   fid("FLOOR"), fid("SIGN"),
                                    fid("N"),    fid("NMISS"), fid("MISSING"), fid("RANNOR"), fid("RANUNI"),
                                    fid("FACT")};
    return z.count(fn) > 0;
  }

  // A column that is a model variable takes a new value at every
  // observation: a lag of it (or of anything) is a value of an earlier
  // observation and does not move with the current one; a difference
  // (DIF, ZDIF) moves with the current value it differences alone. A
  // parameter keeps its value, so the lag of a derivative by it is the
  // derivative at the earlier observation.
  static bool observationColumn(const SymbolRecord* w) { return w && w->cls == kSymVariable; }

  bool exprActive(const IrNode* n, SymbolRecord* w) {
    if (!n) return false;
    if (n->op == IrOp::Lag && observationColumn(w) && !differenced(P, n)) return false;
    switch (n->op) {
      case IrOp::Const: case IrOp::Str: case IrOp::Eq: case IrOp::Ne: case IrOp::Lt: case IrOp::Le:
      case IrOp::Gt: case IrOp::Ge: case IrOp::And: case IrOp::Or: case IrOp::Not: case IrOp::CFunc:
        return false;
      case IrOp::Sym:
        if (auto h = hoisted_.find(n->sym); h != hoisted_.end()) return exprActive(h->second, w);
        return isSeed(n->sym, w) || active(n->sym, w);
      case IrOp::Elem: {
        if (arrActive(n->fn, w)) return true;
        for (SymbolRecord* e : P.arrays[(size_t)n->fn].elems)
          if (isSeed(e, w) || active(e, w)) return true;
        return false;
      }
      case IrOp::Call: return callActive(n->fn, n->kids, w);
      case IrOp::Func:
        if (zeroDerivative(n->fn)) return false;
        [[fallthrough]];
      default:
        for (const IrNode* k : n->kids)
          if (exprActive(k, w)) return true;
        return false;
    }
  }

  const std::vector<IrStmt>& bodyOf(int r) {
    auto it = D.routineIr.find(r);
    if (it != D.routineIr.end()) return it->second;
    const int home = P.routines[(size_t)r].section;
    return home == sec_ || D.saved[home] ? D.orig[home] : P.sections[home].ir;
  }
  const RoutineUse& use(int r) {
    auto it = uses_.find(r);
    if (it != uses_.end()) return it->second;
    RoutineUse u;
    std::set<SymbolRecord*> seen;
    std::set<int> done{r};
    std::vector<int> todo{r};
    auto read = [&](SymbolRecord* g) {
      if (g->kind != 'l' && g->type == 'n' && g != D.flag && !P.extra(g).local && seen.insert(g).second)
        u.globals.push_back(g);
    };
    auto call = [&](int q) {
      if (done.insert(q).second) todo.push_back(q);
    };
    std::function<void(const IrNode*)> walk = [&](const IrNode* n) {
      if (!n) return;
      if (n->op == IrOp::Sym && n->sym) read(n->sym);
      if (n->op == IrOp::Elem) {
        const ArrayInfo& a = P.arrays[(size_t)n->fn];
        if (a.temporary) u.tempArrays.insert(n->fn);
        for (SymbolRecord* e : a.elems) read(e);
      }
      if (n->op == IrOp::Call) call(n->fn);
      for (const IrNode* k : n->kids) walk(k);
    };
    while (!todo.empty()) {
      const int q = todo.back();
      todo.pop_back();
      for (const IrStmt& st : bodyOf(q)) {
        if (st.scope != q) continue;
        walk(st.value);
        for (const IrNode* k : st.items) walk(k);
        if (st.kind == IrKind::Assign && st.elem) {
          for (const IrNode* k : st.elem->kids) walk(k);
          u.arrayWrites.insert(st.elem->fn);
        } else if (st.kind == IrKind::Assign && st.target && !P.extra(st.target).local) {
          u.writes.insert(st.target);
        }
        if (st.kind == IrKind::CallSub && st.routine >= 0) {
          call(st.routine);
          const Routine& C = P.routines[(size_t)st.routine];
          for (size_t j = 0; j < st.items.size() && j < C.outArg.size(); ++j)
            if (C.outArg[j] && st.items[j] && st.items[j]->op == IrOp::Sym && !P.extra(st.items[j]->sym).local)
              u.writes.insert(st.items[j]->sym);
        }
      }
    }
    return uses_[r] = std::move(u);
  }
  // Whether a call of routine r with these arguments depends on w.
  bool callActive(int r, std::span<IrNode* const> args, SymbolRecord* w) {
    for (const IrNode* k : args)
      if (exprActive(k, w)) return true;
    const RoutineUse& u = use(r);
    for (SymbolRecord* g : u.globals)
      if (isSeed(g, w) || active(g, w)) return true;
    for (int a : u.tempArrays)
      if (arrActive(a, w)) return true;
    return false;
  }
  // The OUTARGS arguments of a CALL statement that receive numeric values.
  std::vector<size_t> outTargets(const IrStmt& st) {
    std::vector<size_t> out;
    const Routine& R = P.routines[(size_t)st.routine];
    for (size_t j = 0; j < st.items.size() && j < R.outArg.size(); ++j)
      if (R.outArg[j] && st.items[j] && st.items[j]->op == IrOp::Sym && st.items[j]->sym->type == 'n')
        out.push_back(j);
    return out;
  }
  void refuse(int line, const std::string& why) {
    if (D.refusal.empty()) D.refusal = "Line " + std::to_string(line) + ": " + why;
  }
  // Calls whose derivatives cannot be formed: a routine that assigns
  // variables or array elements outside itself, or reads a temporary array
  // whose values depend on a column.
  void checkCalls(const std::vector<IrStmt>& in) {
    std::function<void(const IrNode*, int)> walk = [&](const IrNode* n, int line) {
      if (!n) return;
      if (n->op == IrOp::Call) checkCall(n->fn, n->kids, line);
      for (const IrNode* k : n->kids) walk(k, line);
    };
    for (const IrStmt& st : in) {
      if (st.scope != scope_) continue;
      walk(st.value, st.line);
      for (const IrNode* k : st.items) walk(k, st.line);
      if (st.kind == IrKind::CallSub && st.routine >= 0) checkCall(st.routine, st.items, st.line);
    }
  }
  void checkCall(int r, std::span<IrNode* const> args, int line) {
    const RoutineUse& u = use(r);
    const std::string name = P.routines[(size_t)r].name;
    for (SymbolRecord* w : W_) {
      bool touched = false;
      for (SymbolRecord* g : u.writes) touched = touched || active(g, w);
      for (int a : u.arrayWrites) touched = touched || arrActive(a, w);
      const bool depends = callActive(r, args, w);
      if ((depends || touched) && (!u.writes.empty() || !u.arrayWrites.empty()))
        refuse(line, "Derivatives through the routine " + name +
                         " cannot be formed: it assigns a variable or an array element outside itself.");
      for (int a : u.tempArrays)
        if (arrActive(a, w))
          refuse(line, "Derivatives through the routine " + name +
                           " cannot be formed: it reads the temporary array " + P.arrays[(size_t)a].sym->name +
                           ", whose values depend on " + w->name + ".");
    }
  }

  // Which symbols and arrays carry derivatives: a fixed point over the
  // statements, since loops and retained values carry them backwards. Every
  // column is analysed at once, a symbol's activity being a set of columns.
  void analyse(const std::vector<IrStmt>& in) {
    wIndex_.clear();
    for (SymbolRecord* w : W_) wIndex_.emplace(w, wIndex_.size());
    act_.clear();
    arr_.clear();
    seedOf_.clear();
    observation_.assign(wIndex_.size(), 0);
    for (const auto& [w, i] : wIndex_) {
      seedOf_[w].push_back((uint32_t)i);
      if (observationColumn(w)) observation_[i] = 1;
      auto sd = D.seeds.find(const_cast<SymbolRecord*>(w));
      if (sd == D.seeds.end()) continue;
      for (SymbolRecord* s : sd->second) seedOf_[s].push_back((uint32_t)i);
    }
    for (auto& [sym, b] : seedOf_) settle(b);
    // The states of differential equations move with what their
    // equations or start values depend on; their derivatives (the
    // sensitivities) are filled by the integration, not by statements.
    if (sec_ == 0)
      for (const auto& [w, i] : wIndex_)
        for (SymbolRecord* y : statesMovedBy(P, const_cast<SymbolRecord*>(w))) setBit(actBits(y), i);
    Bits v, any;
    for (bool changed = true; changed;) {
      changed = false;
      for (const IrStmt& st : in) {
        if (st.kind == IrKind::CallSub && st.scope == scope_ && st.routine >= 0) {
          v.clear();
          callBits(st.routine, st.items, v);
          settle(v);
          for (size_t j : outTargets(st))
            if (orInto(actBits(st.items[j]->sym), v)) changed = true;
          continue;
        }
        if (st.kind != IrKind::Assign || st.scope != scope_ || !st.value) continue;
        v.clear();
        exprBits(st.value, v);
        if (v.empty()) continue;
        settle(v);
        if (st.elem) {
          if (orInto(arrBits(st.elem->fn), v)) changed = true;
        } else if (st.target->type == 'n' && orInto(actBits(st.target), v)) {
          changed = true;
        }
      }
      // An array moves as a whole: an element's activity is every element's.
      for (size_t a = 0; a < P.arrays.size(); ++a) {
        any.clear();
        if (auto r = arr_.find((int)a); r != arr_.end()) gather(any, r->second);
        for (SymbolRecord* e : P.arrays[a].elems) {
          if (auto x = act_.find(e); x != act_.end()) gather(any, x->second);
          if (auto x = seedOf_.find(e); x != seedOf_.end()) gather(any, x->second);
        }
        if (any.empty()) continue;
        settle(any);
        if (orInto(arrBits((int)a), any)) changed = true;
        for (SymbolRecord* e : P.arrays[a].elems) {
          v.clear();
          if (auto x = seedOf_.find(e); x != seedOf_.end())
            std::set_difference(any.begin(), any.end(), x->second.begin(), x->second.end(), std::back_inserter(v));
          else
            v = any;
          if (orInto(actBits(e), v)) changed = true;
        }
      }
    }
  }

  // The columns expression n depends on, gathered into out, repeats and
  // all, for the caller to settle (exprActive for every column at once).
  void exprBits(const IrNode* n, Bits& out) {
    if (!n) return;
    if (n->op == IrOp::Lag && !differenced(P, n)) {
      // A lag does not move with a model variable, only with parameters.
      const size_t from = out.size();
      for (const IrNode* c : n->kids) exprBits(c, out);
      out.erase(std::remove_if(out.begin() + (std::ptrdiff_t)from, out.end(),
                               [&](uint32_t i) { return observation_[i] != 0; }),
                out.end());
      return;
    }
    switch (n->op) {
      case IrOp::Const: case IrOp::Str: case IrOp::Eq: case IrOp::Ne: case IrOp::Lt: case IrOp::Le:
      case IrOp::Gt: case IrOp::Ge: case IrOp::And: case IrOp::Or: case IrOp::Not: case IrOp::CFunc:
        return;
      case IrOp::Sym: {
        if (auto h = hoisted_.find(n->sym); h != hoisted_.end()) return exprBits(h->second, out);
        symBits(n->sym, out);
        return;
      }
      case IrOp::Elem: {
        if (auto r = arr_.find(n->fn); r != arr_.end()) gather(out, r->second);
        for (SymbolRecord* e : P.arrays[(size_t)n->fn].elems) symBits(e, out);
        return;
      }
      case IrOp::Call: callBits(n->fn, n->kids, out); return;
      case IrOp::Func:
        if (zeroDerivative(n->fn)) return;
        [[fallthrough]];
      default:
        for (const IrNode* k : n->kids) exprBits(k, out);
        return;
    }
  }
  void symBits(const SymbolRecord* s, Bits& out) {
    if (auto x = seedOf_.find(s); x != seedOf_.end()) gather(out, x->second);
    if (auto x = act_.find(s); x != act_.end()) gather(out, x->second);
  }
  void callBits(int r, std::span<IrNode* const> args, Bits& out) {
    for (const IrNode* k : args) exprBits(k, out);
    const RoutineUse& u = use(r);
    for (SymbolRecord* g : u.globals) symBits(g, out);
    for (int a : u.tempArrays)
      if (auto x = arr_.find(a); x != arr_.end()) gather(out, x->second);
  }

  // Which of the statement's derived columns each node of its expression
  // depends on, as a bit mask over their positions in the statement's list
  // (exprBits, kept for every node once computed). Without it, the
  // preparation asks each node about each column by walking its whole
  // subtree, and each column's derivative walks every branch: quadratic in
  // the size of the expression, and times the columns.
  struct MaskScope {
    Differ& D;
    MaskScope(Differ& d, const std::vector<SymbolRecord*>& cols) : D(d) { D.masksBegin(cols); }
    ~MaskScope() { D.masksEnd(); }
    MaskScope(const MaskScope&) = delete;
    MaskScope& operator=(const MaskScope&) = delete;
  };
  void masksBegin(const std::vector<SymbolRecord*>& cols) {
    masksEnd();
    maskCols_ = &cols;
    maskWords_ = (cols.size() + 63) / 64;
    if (localPos_.size() < W_.size()) localPos_.assign(W_.size(), -1);
    obsMask_.assign(maskWords_, 0);
    for (size_t j = 0; j < cols.size(); ++j) {
      const long i = columnIndex(cols[j]);
      if (i < 0) {   // not a column of this level: no masks
        masksEnd();
        return;
      }
      if (localPos_[(size_t)i] < 0) localPos_[(size_t)i] = (int)j;
      if (observation_[(size_t)i]) obsMask_[j / 64] |= uint64_t{1} << (j % 64);
    }
    masksOn_ = true;
  }
  void masksEnd() {
    if (maskCols_)
      for (SymbolRecord* w : *maskCols_)
        if (const long i = columnIndex(w); i >= 0) localPos_[(size_t)i] = -1;
    maskCols_ = nullptr;
    masksOn_ = false;
    maskOf_.clear();
    maskPool_.clear();
    lastW_ = nullptr;
  }
  // The offset in maskPool_ of node n's mask.
  size_t maskAt(const IrNode* n) {
    if (auto it = maskOf_.find(n); it != maskOf_.end()) return it->second;
    const size_t at = maskPool_.size();
    maskPool_.resize(at + maskWords_, 0);
    auto orIn = [&](const IrNode* k) {
      const size_t p = maskAt(k);   // may move the pool: offsets only
      for (size_t w = 0; w < maskWords_; ++w) maskPool_[at + w] |= maskPool_[p + w];
    };
    bool leaf = false;
    switch (n->op) {
      case IrOp::Const: case IrOp::Str: case IrOp::Eq: case IrOp::Ne: case IrOp::Lt: case IrOp::Le:
      case IrOp::Gt: case IrOp::Ge: case IrOp::And: case IrOp::Or: case IrOp::Not: case IrOp::CFunc:
        break;
      case IrOp::Sym:
        if (auto h = hoisted_.find(n->sym); h != hoisted_.end()) orIn(h->second);
        else leaf = true;
        break;
      case IrOp::Elem: case IrOp::Call: leaf = true; break;
      case IrOp::Func:
        if (zeroDerivative(n->fn)) break;
        [[fallthrough]];
      default:
        for (const IrNode* k : n->kids) orIn(k);
        if (n->op == IrOp::Lag && !differenced(P, n))   // a lag does not move with a model variable
          for (size_t w = 0; w < maskWords_; ++w) maskPool_[at + w] &= ~obsMask_[w];
        break;
    }
    if (leaf) {
      maskScratch_.clear();
      exprBits(n, maskScratch_);
      for (uint32_t i : maskScratch_)
        if (const int j = localPos_[i]; j >= 0) maskPool_[at + (size_t)j / 64] |= uint64_t{1} << (j % 64);
    }
    maskOf_.emplace(n, at);
    return at;
  }
  bool maskAny(const IrNode* n) {
    const size_t at = maskAt(n);
    for (size_t k = 0; k < maskWords_; ++k)
      if (maskPool_[at + k]) return true;
    return false;
  }
  // Whether node n may depend on column w: false only when it cannot.
  bool maybeActive(const IrNode* n, SymbolRecord* w) {
    if (!masksOn_) return true;
    if (w != lastW_) {
      lastW_ = w;
      const long i = columnIndex(w);
      lastJ_ = i < 0 ? -1 : localPos_[(size_t)i];
    }
    if (lastJ_ < 0) return true;
    const size_t at = maskAt(n);
    return (maskPool_[at + (size_t)lastJ_ / 64] >> (lastJ_ % 64)) & 1;
  }
  bool masksOn_ = false;
  const std::vector<SymbolRecord*>* maskCols_ = nullptr;
  size_t maskWords_ = 0;
  std::vector<int> localPos_;          // by column index: position in maskCols_, or -1
  std::vector<uint64_t> obsMask_;      // the positions that are model variables
  std::vector<uint64_t> maskPool_;
  std::unordered_map<const IrNode*, size_t> maskOf_;
  Bits maskScratch_;
  SymbolRecord* lastW_ = nullptr;
  long lastJ_ = -1;

  bool anyActive(const IrNode* n, const std::vector<SymbolRecord*>& ws) {
    if (masksOn_ && &ws == maskCols_) return maskAny(n);
    for (SymbolRecord* w : ws)
      if (exprActive(n, w)) return true;
    return false;
  }
  static bool trivial(const IrNode* n) { return n->op == IrOp::Sym || n->op == IrOp::Const || n->op == IrOp::Str; }

  IrNode* hoist(IrNode* n) {
    if (trivial(n)) return n;
    // A negated number (the coefficient of "- 0.5*x" or "+ -0.5*x") is a
    // number: no temporary computes it at each run, and the derivatives
    // that are that coefficient are numbers, not copies of the temporary.
    // The negation is exact, so the values are the same bit for bit.
    double x;
    if (n->op == IrOp::Neg && n->kids.size() == 1 && constOf(n->kids[0], x) && x != 0 && std::isfinite(x))
      return cnst(-x);
    // The same subexpression twice in a statement is computed once.
    const std::string key = irText(n);
    const bool shareable = key.find("lag(") == std::string::npos && key.find("call") == std::string::npos &&
                           key.find("element") == std::string::npos && key.find("RAN") == std::string::npos;
    if (shareable) {
      auto it = shared_.find(key);
      if (it != shared_.end()) return sym(it->second);
    }
    SymbolRecord* t = temp();
    IrStmt s = *at_;
    s.elem = nullptr;
    s.target = t;
    s.value = n;
    out_->push_back(s);
    hoisted_[t] = n;
    if (shareable) shared_[key] = t;
    return sym(t);
  }

  bool needsSelf(const IrNode* n) const {
    if (n->op == IrOp::Div || n->op == IrOp::Pow) return true;
    if (n->op != IrOp::Func) return false;
    static const std::set<int> s = {fid("EXP"), fid("SQRT"), fid("TAN"), fid("TANH"), fid("GAMMA"), fid("MIN"),
                                    fid("MAX")};
    return s.count(n->fn) > 0;
  }

  // Values the derivatives read are computed once, in model order. The
  // statement's own nodes are left as they are (the section's compiled
  // form, which a later pass or build reads again): a node whose operands
  // change is copied, and only such a node, so that the many operands a
  // model statement keeps (its linear terms) are not copied at all.
  IrNode* prep(IrNode* n, const std::vector<SymbolRecord*>& ws, bool root) {
    if (trivial(n) || !anyActive(n, ws)) return n;
    if (n->op == IrOp::Lag) {
      // A ZDIF that moves with a model variable: whether it has started,
      // computed wherever the statement runs.
      if (P.lags[(size_t)n->fn].kind == 3 && !started_.count(n))
        for (SymbolRecord* w : ws)
          if (observationColumn(w)) {
            started_[n] = hoist(startedNode(P.lags[(size_t)n->fn].order));
            break;
          }
      return root ? n : hoist(n);
    }
    IrNode* c = n;
    auto set = [&](size_t i, IrNode* k) {
      if (k == c->kids[i]) return;
      if (c == n) c = &P.irNodes.emplace_back(*n);
      c->kids[i] = k;
    };
    for (size_t i = 0; i < n->kids.size(); ++i) set(i, prep(n->kids[i], ws, false));
    const bool kidsNeeded = n->op == IrOp::Mul || n->op == IrOp::Div || n->op == IrOp::Pow || n->op == IrOp::Min ||
                            n->op == IrOp::Max || n->op == IrOp::Func || n->op == IrOp::Call;
    if (kidsNeeded)
      for (size_t i = 0; i < c->kids.size(); ++i) set(i, hoist(c->kids[i]));
    if (!root && needsSelf(c)) return hoist(c);
    return c;
  }

  // ------------------------------------------------ simplifying builders
  IrNode* add(IrNode* a, IrNode* b) {
    if (!a) return b;
    if (!b) return a;
    double x, y;
    if (constOf(a, x) && constOf(b, y)) return cnst(x + y);
    if (constOf(a, x) && x == 0) return b;
    if (constOf(b, y) && y == 0) return a;
    IrNode* n = node(IrOp::Add);
    n->kids = {a, b};
    return n;
  }
  IrNode* neg(IrNode* a) {
    if (!a) return nullptr;
    double x;
    if (constOf(a, x)) return x == 0 ? nullptr : cnst(-x);
    if (a->op == IrOp::Neg) return a->kids[0];
    IrNode* n = node(IrOp::Neg);
    n->kids = {a};
    return n;
  }
  IrNode* sub(IrNode* a, IrNode* b) {
    if (!b) return a;
    if (!a) return neg(b);
    double x, y;
    if (constOf(a, x) && constOf(b, y)) return cnst(x - y);
    if (constOf(b, y) && y == 0) return a;
    if (constOf(a, x) && x == 0) return neg(b);
    IrNode* n = node(IrOp::Sub);
    n->kids = {a, b};
    return n;
  }
  IrNode* mul(IrNode* a, IrNode* b) {
    if (!a || !b) return nullptr;
    double x, y;
    const bool ca = constOf(a, x), cb = constOf(b, y);
    if ((ca && x == 0) || (cb && y == 0)) return nullptr;
    if (ca && cb) return cnst(x * y);
    if (ca && x == 1) return b;
    if (cb && y == 1) return a;
    if (ca && x == -1) return neg(b);
    if (cb && y == -1) return neg(a);
    IrNode* n = node(IrOp::Mul);
    n->kids = {a, b};
    return n;
  }
  IrNode* div(IrNode* a, IrNode* b) {
    if (!a) return nullptr;
    double x, y;
    if (constOf(b, y) && y == 1) return a;
    if (constOf(a, x) && constOf(b, y) && y != 0) return cnst(x / y);
    IrNode* n = node(IrOp::Div);
    n->kids = {a, b ? b : cnst(0)};
    return n;
  }
  IrNode* op2(IrOp op, IrNode* a, IrNode* b) {
    IrNode* n = node(op);
    n->kids = {a, b};
    return n;
  }
  IrNode* pow(IrNode* a, IrNode* b) {
    double y;
    if (constOf(b, y)) {
      if (y == 0) return cnst(1);
      if (y == 1) return a;
    }
    return op2(IrOp::Pow, a, b);
  }
  IrNode* fn(const char* name, IrNode* a, IrNode* b = nullptr) {
    IrNode* n = node(IrOp::Func);
    n->fn = fid(name);
    n->kids = {a};
    if (b) n->kids.push_back(b);
    return n;
  }
  // 1 where the condition holds, else 0.
  IrNode* ind(IrOp cmp, IrNode* a, IrNode* b) { return op2(cmp, a, b); }

  // ------------------------------------------------ the derivative rules
  IrNode* symD(SymbolRecord* s, SymbolRecord* w) {
    if (isSeed(s, w)) return one();
    if (!active(s, w)) return nullptr;
    if (nums_) {
      // A stage-1 number: computed in the first pass (the reader is placed
      // again), the number in the second, as its literal symbol would be.
      const long i = columnIndex(w);
      if (const long e = i < 0 ? -1 : nums_->find(s, (uint32_t)i); e >= 0) {
        readNum_ = true;
        if (pass_ == 0) return sym(D.flag);
        const double v = nums_->val[(size_t)e];
        return v == 0 ? nullptr : cnst(v);
      }
    }
    SymbolRecord* ds = dsym(s, w);
    auto k = known_->find(ds);
    if (k != known_->end()) return k->second == 0 ? nullptr : cnst(k->second);
    D.readD.push_back(ds);
    return sym(ds);
  }

  int darray(int a, SymbolRecord* w) {
    auto key = std::make_pair(a, w);
    auto it = D.darrays.find(key);
    if (it != D.darrays.end()) return it->second;
    ArrayInfo da;
    const ArrayInfo& src = P.arrays[(size_t)a];
    da.sym = src.sym;
    da.lo = src.lo;
    da.hi = src.hi;
    da.size = src.size;
    da.temporary = src.temporary;
    if (src.temporary) {
      da.temp.assign((size_t)src.size, 0.0);
      da.init.assign((size_t)src.size, 0.0);
    } else {
      for (SymbolRecord* e : src.elems) da.elems.push_back(isSeed(e, w) ? P.constant(1, "1") : dsym(e, w));
    }
    const int id = (int)P.arrays.size();
    P.arrays.push_back(std::move(da));
    D.darrays[key] = id;
    return id;
  }

  // Central difference of a function or user function in argument i.
  IrNode* numeric(IrNode* n, size_t i) {
    IrNode* a = n->kids[i];
    IrNode* h = mul(cnst(1e-6), add(fn("ABS", a), cnst(1)));
    IrNode* up = node(n->op);
    IrNode* dn = node(n->op);
    up->fn = dn->fn = n->fn;
    up->kids = dn->kids = n->kids;
    up->kids[i] = add(a, h);
    dn->kids[i] = sub(a, h);
    return div(sub(up, dn), mul(cnst(2), h));
  }

  IrNode* funcD(IrNode* n, SymbolRecord* w, IrNode* self) {
    const auto& k = n->kids;
    std::vector<IrNode*> dk;
    for (IrNode* x : k) dk.push_back(d(x, w, nullptr));
    const int f = n->fn;
    IrNode* u = k.empty() ? nullptr : k[0];
    IrNode* du = dk.empty() ? nullptr : dk[0];
    auto is = [&](const char* name) { return f == fid(name); };
    if (k.size() == 1) {
      if (!du) return nullptr;
      if (is("EXP")) return mul(self, du);
      if (is("LOG")) return div(du, u);
      if (is("LOG10")) return div(du, mul(u, cnst(std::log(10.0))));
      if (is("LOG2")) return div(du, mul(u, cnst(std::log(2.0))));
      if (is("SQRT")) return div(du, mul(cnst(2), self));
      if (is("ABS")) return mul(du, sub(cnst(1), mul(cnst(2), ind(IrOp::Lt, u, cnst(0)))));   // 1 at zero
      if (is("SIN")) return mul(fn("COS", u), du);
      if (is("COS")) return neg(mul(fn("SIN", u), du));
      if (is("TAN")) return mul(add(cnst(1), mul(self, self)), du);
      if (is("ARSIN")) return div(du, fn("SQRT", sub(cnst(1), mul(u, u))));
      if (is("ARCOS")) return neg(div(du, fn("SQRT", sub(cnst(1), mul(u, u)))));
      if (is("ATAN")) return div(du, add(cnst(1), mul(u, u)));
      if (is("SINH")) return mul(fn("COSH", u), du);
      if (is("COSH")) return mul(fn("SINH", u), du);
      if (is("TANH")) return mul(sub(cnst(1), mul(self, self)), du);
      if (is("ARSINH")) return div(du, fn("SQRT", add(mul(u, u), cnst(1))));
      if (is("ARCOSH")) return div(du, fn("SQRT", sub(mul(u, u), cnst(1))));
      if (is("ARTANH")) return div(du, sub(cnst(1), mul(u, u)));
      if (is("ERF")) return mul(mul(cnst(2 / std::sqrt(M_PI)), fn("EXP", neg(mul(u, u)))), du);
      if (is("ERFC")) return neg(mul(mul(cnst(2 / std::sqrt(M_PI)), fn("EXP", neg(mul(u, u)))), du));
      if (is("PROBNORM"))
        return mul(mul(cnst(1 / std::sqrt(2 * M_PI)), fn("EXP", neg(div(mul(u, u), cnst(2))))), du);
      if (is("LGAMMA")) return mul(fn("DIGAMMA", u), du);
      if (is("GAMMA")) return mul(mul(self, fn("DIGAMMA", u)), du);
      if (is("DIGAMMA")) return mul(fn("TRIGAMMA", u), du);
      if (is("SUM") || is("MIN") || is("MAX") || is("MEAN")) return du;
    }
    if (is("SUM") || is("MEAN")) {
      IrNode* s = nullptr;
      for (IrNode* x : dk) s = add(s, x);
      return is("MEAN") ? div(s, cnst((double)k.size())) : s;
    }
    if (is("MIN") || is("MAX")) {
      // The first argument equal to the result carries the derivative.
      IrNode* s = nullptr;
      IrNode* open = cnst(1);
      for (size_t i = 0; i < k.size(); ++i) {
        IrNode* hit = ind(IrOp::Eq, k[i], self);
        IrNode* take = mul(open, hit);
        s = add(s, mul(take, dk[i]));
        open = mul(open, sub(cnst(1), hit));
      }
      return s;
    }
    if (is("ATAN2") && k.size() == 2) {
      IrNode* y = k[0];
      IrNode* x = k[1];
      return div(sub(mul(x, dk[0]), mul(y, dk[1])), add(mul(x, x), mul(y, y)));
    }
    if (is("MOD") && k.size() == 2) return sub(dk[0], mul(fn("INT", div(k[0], k[1])), dk[1]));
    IrNode* s = nullptr;
    for (size_t i = 0; i < k.size(); ++i)
      if (dk[i]) s = add(s, mul(numeric(n, i), dk[i]));
    return s;
  }

  // A statement at st's place that skips the derivative statements when
  // no derivatives are asked for (a jump on the request flag), or the label
  // it jumps to.
  IrStmt flagStmt(const IrStmt& st, IrKind kind, int label) {
    IrStmt s = st;
    s.kind = kind;
    s.target = nullptr;
    s.elem = nullptr;
    s.value = kind == IrKind::JumpFalse ? sym(D.flag) : nullptr;
    s.label = label;
    s.items.clear();
    return s;
  }

  int newLabel() {
    int& nl = D.nextLabel[sec_];
    if (nl < 0) {
      for (const IrStmt& st : D.orig[sec_]) nl = std::max(nl, st.label);
      ++nl;
    }
    return nl++;
  }

  // The derivatives by w of the OUTARGS arguments of a CALL statement: the
  // chain rule over the subroutine's partial derivatives, by each argument
  // and by each variable it reads from outside. They are computed into
  // temporaries first when there are several, since an argument may be read
  // and assigned by the call.
  void callDerivs(const IrStmt& st, const std::vector<size_t>& outs, SymbolRecord* w, std::vector<IrStmt>& out) {
    const int r = st.routine;
    const std::vector<SymbolRecord*> args = P.routines[(size_t)r].args;
    const std::vector<SymbolRecord*> globals = use(r).globals;
    std::vector<std::pair<SymbolRecord*, IrNode*>> set;
    for (size_t j : outs) {
      SymbolRecord* t = st.items[j]->sym;
      if (!active(t, w) || isSeed(t, w)) continue;
      IrNode* e = chain(r, args, globals, st.items, (int)j, w);
      set.emplace_back(dsym(t, w), e ? e : cnst(0));
    }
    auto assign = [&](SymbolRecord* target, IrNode* value) {
      IrStmt a = st;
      a.kind = IrKind::Assign;
      a.target = target;
      a.elem = nullptr;
      a.value = value;
      a.items.clear();
      a.routine = -1;
      out.push_back(a);
    };
    if (set.size() > 1)
      for (auto& [ds, e] : set) {
        SymbolRecord* tmp = temp();
        assign(tmp, e);
        e = sym(tmp);
      }
    for (auto& [ds, e] : set) assign(ds, e);
  }

  // d/dw of routine r's value (out < 0) or of its OUTARGS argument `out`,
  // called with `kids`; null is zero.
  IrNode* chain(int r, const std::vector<SymbolRecord*>& args, const std::vector<SymbolRecord*>& globals,
                std::span<IrNode* const> kids, int out, SymbolRecord* w) {
    IrNode* s = nullptr;
    auto term = [&](SymbolRecord* source, IrNode* dk) {
      IrNode* c = node(IrOp::Call);
      c->fn = partial(r, source, out);
      c->kids = kids;
      s = add(s, mul(c, dk));
    };
    for (size_t i = 0; i < kids.size() && i < args.size(); ++i)
      if (IrNode* dk = d(kids[i], w, nullptr)) term(args[i], dk);
    for (SymbolRecord* g : globals)
      if (IrNode* dg = symD(g, w)) term(g, dg);
    return s;
  }

  SymbolRecord* temp() {
    SymbolRecord* t = P.findOrCreate("_DT" + std::to_string(sec_) + "_" + std::to_string(level_) + "_" + std::to_string(temps_++));
    symFlagB(t) |= kSymBCompiler;
    symFlagA(t) |= kSymAAssigned;
    return t;
  }

  // The routine that returns the derivative of user routine r's value (out
  // < 0) or of its OUTARGS argument `out` by `source`: an argument of r, or
  // a variable r reads from outside. It is a copy of r's statements on
  // locals of its own, differentiated by the source; an argument's value
  // arrives in a seed of its own and is copied into the argument, so the
  // routine may assign the argument. Each RETURN hands back the derivative.
  int partial(int r, SymbolRecord* source, int out) {
    auto key = std::make_tuple(r, source, out);
    auto it = D.partials.find(key);
    if (it != D.partials.end()) return it->second;
    const int id = (int)P.routines.size();
    D.partials[key] = id;
    Routine R = P.routines[(size_t)r];   // copy: the vector grows below
    const auto argAt = std::find(R.args.begin(), R.args.end(), source);
    const int argIndex = argAt == R.args.end() ? -1 : (int)(argAt - R.args.begin());
    Routine N;
    N.name = R.name + ".D" + (argIndex >= 0 ? std::to_string(argIndex) : "@" + std::string(source->name)) +
             (out >= 0 ? ".O" + std::to_string(out) : "");
    N.function = true;
    N.line = R.line;
    // The partial lives in the section being differentiated, which may call
    // a routine of the model program.
    N.section = sec_;
    std::map<SymbolRecord*, SymbolRecord*> sub;
    auto fresh = [&](const std::string& rest) {
      SymbolRecord* c = P.findOrCreate(N.name + "." + rest);
      P.extra(c).local = true;
      symFlagB(c) |= kSymBCompiler;
      N.locals.push_back(c);
      return c;
    };
    auto local = [&](SymbolRecord* s) {
      SymbolRecord* c = fresh(std::string(s->name).substr(std::min(R.name.size() + 1, (size_t)s->nameLen)));
      sub[s] = c;
      return c;
    };
    for (SymbolRecord* a : R.args) {
      N.args.push_back(local(a));
      N.outArg.push_back(false);
    }
    for (SymbolRecord* l : R.locals)
      if (!sub.count(l)) local(l);
    SymbolRecord* seed = source;
    if (argIndex >= 0) {
      seed = fresh("@SEED" + std::to_string(id));   // no copied local has this name
      N.args[(size_t)argIndex] = seed;
    }
    SymbolRecord* of = out >= 0 ? sub[R.args[(size_t)out]] : R.result ? sub[R.result] : nullptr;
    N.result = R.function && R.result ? sub[R.result] : fresh("@RESULT" + std::to_string(id));
    if (!of) of = N.result;
    P.routines.push_back(N);
    // The routine's statements: in the section as compiled, or a partial made earlier.
    std::vector<IrStmt> body;
    for (const IrStmt& st : bodyOf(r))
      if (st.scope == r) body.push_back(st);
    std::map<int, int> labels;
    auto relabel = [&](int l) {
      if (l < 0) return l;
      auto f = labels.find(l);
      if (f != labels.end()) return f->second;
      return labels[l] = newLabel();
    };
    std::function<IrNode*(IrNode*)> copy = [&](IrNode* n) -> IrNode* {
      if (!n) return n;
      IrNode* c = &P.irNodes.emplace_back(*n);
      if (c->sym && sub.count(c->sym)) c->sym = sub[c->sym];
      for (IrNode*& k : c->kids) k = copy(k);
      return c;
    };
    for (IrStmt& st : body) {
      st.scope = id;
      if (st.target && sub.count(st.target)) st.target = sub[st.target];
      st.value = copy(st.value);
      st.elem = copy(st.elem);
      for (IrNode*& k : st.items) k = copy(k);
      st.label = relabel(st.label);
      if (st.kind == IrKind::Return) st.routine = id;
    }
    if (argIndex >= 0) {
      IrStmt in;
      in.kind = IrKind::Assign;
      in.target = sub[R.args[(size_t)argIndex]];
      in.value = &P.irNodes.emplace_back();
      in.value->op = IrOp::Sym;
      in.value->sym = seed;
      in.line = R.line;
      in.scope = id;
      body.insert(body.begin(), in);
    }
    Differ inner(P, D, sec_, 100 + id, id);
    inner.out_ = nullptr;
    std::vector<IrStmt> dbody = inner.run(body, {seed}, *known_);
    // The arguments do not depend on the seed when the routine starts (the
    // caller's chain rule carries their own derivatives), and every return
    // hands back the derivative.
    std::vector<IrStmt> outBody;
    for (SymbolRecord* a : P.routines[(size_t)id].args) {
      auto da = D.dsyms.find({a, seed});
      if (da == D.dsyms.end()) continue;
      IrStmt z;
      z.kind = IrKind::Assign;
      z.target = da->second;
      z.value = &P.irNodes.emplace_back();
      z.value->op = IrOp::Const;
      z.value->value = 0;
      z.line = R.line;
      z.scope = id;
      outBody.push_back(z);
    }
    SymbolRecord* res = P.routines[(size_t)id].result;
    auto dres = D.dsyms.find({of, seed});
    for (const IrStmt& st : dbody) {
      if (st.kind == IrKind::Return) {
        IrStmt a = st;
        a.kind = IrKind::Assign;
        a.target = res;
        IrNode* v = &P.irNodes.emplace_back();
        if (dres != D.dsyms.end()) {
          v->op = IrOp::Sym;
          v->sym = dres->second;
        } else {
          v->op = IrOp::Const;
          v->value = 0;
        }
        a.value = v;
        a.label = -1;
        outBody.push_back(a);
      }
      outBody.push_back(st);
    }
    // Derivative symbols and temporaries of the routine are saved around its calls like its locals.
    Routine& NR = P.routines[(size_t)id];
    std::set<SymbolRecord*> mine(NR.locals.begin(), NR.locals.end());
    for (const IrStmt& st : outBody)
      if (st.target && !mine.count(st.target)) {
        mine.insert(st.target);
        NR.locals.push_back(st.target);
        P.extra(st.target).local = true;
      }
    const int entry = newLabel(), skip = newLabel();
    std::vector<IrStmt> full;
    IrStmt j;
    j.kind = IrKind::Jump;
    j.label = skip;
    j.line = R.line;
    full.push_back(j);
    IrStmt top = j;
    top.kind = IrKind::Label;
    top.label = entry;
    full.push_back(top);
    full.insert(full.end(), outBody.begin(), outBody.end());
    IrStmt end = j;
    end.kind = IrKind::Label;
    full.push_back(end);
    NR.entry = entry;
    D.routineIr[id] = std::move(full);
    return id;
  }

  // d n / d w; null is zero. `self` is n's value when it was computed once.
  IrNode* d(IrNode* n, SymbolRecord* w, IrNode* self) {
    if (!n) return nullptr;
    // A subtree that does not depend on w has no derivative by it.
    if (!maybeActive(n, w)) return nullptr;
    if (!self) self = n;
    switch (n->op) {
      case IrOp::Const: case IrOp::Str: return nullptr;
      case IrOp::Sym: {
        auto h = hoisted_.find(n->sym);
        if (h != hoisted_.end()) return d(h->second, w, n);
        return symD(n->sym, w);
      }
      case IrOp::Neg: return neg(d(n->kids[0], w, nullptr));
      case IrOp::Add: return add(d(n->kids[0], w, nullptr), d(n->kids[1], w, nullptr));
      case IrOp::Sub: return sub(d(n->kids[0], w, nullptr), d(n->kids[1], w, nullptr));
      case IrOp::Mul: {
        IrNode* a = n->kids[0];
        IrNode* b = n->kids[1];
        return add(mul(d(a, w, nullptr), b), mul(a, d(b, w, nullptr)));
      }
      case IrOp::Div: {
        IrNode* da = d(n->kids[0], w, nullptr);
        IrNode* db = d(n->kids[1], w, nullptr);
        if (!da && !db) return nullptr;
        return div(sub(da, mul(self, db)), n->kids[1]);
      }
      case IrOp::Pow: {
        IrNode* u = n->kids[0];
        IrNode* v = n->kids[1];
        IrNode* du = d(u, w, nullptr);
        IrNode* dv = d(v, w, nullptr);
        if (!du && !dv) return nullptr;
        if (!dv) {
          double c;
          if (constOf(v, c)) return mul(mul(cnst(c), pow(u, cnst(c - 1))), du);
          return mul(mul(v, pow(u, sub(v, cnst(1)))), du);
        }
        if (!du) return mul(mul(self, fn("LOG", u)), dv);
        return mul(self, add(div(mul(v, du), u), mul(fn("LOG", u), dv)));
      }
      case IrOp::Min: case IrOp::Max: {
        IrNode* a = n->kids[0];
        IrNode* b = n->kids[1];
        IrNode* da = d(a, w, nullptr);
        IrNode* db = d(b, w, nullptr);
        if (!da && !db) return nullptr;
        // The first operand wins a tie.
        IrNode* takeA = ind(n->op == IrOp::Min ? IrOp::Le : IrOp::Ge, a, b);
        return add(mul(takeA, da), mul(sub(cnst(1), takeA), db));
      }
      case IrOp::Func: return zeroDerivative(n->fn) ? nullptr : funcD(n, w, self);
      case IrOp::Call: {
        // The chain rule over the function's partial derivatives, each a
        // routine of its own that returns d f / d argument i, or d f / d g
        // for a variable g it reads from outside.
        const std::vector<SymbolRecord*> args = P.routines[(size_t)n->fn].args;
        const std::vector<SymbolRecord*> globals = use(n->fn).globals;
        return chain(n->fn, args, globals, n->kids, -1, w);
      }
      case IrOp::Lag: {
        if (observationColumn(w)) return differenced(P, n) ? differenceD(n, w) : nullptr;
        IrNode* da = d(n->kids[0], w, nullptr);
        if (!da) return nullptr;
        IrNode* l = node(IrOp::Lag);
        auto key = std::make_pair(n->fn, w);
        auto it = D.lagSlots.find(key);
        if (it == D.lagSlots.end()) {
          LagSlot s = P.lags[(size_t)n->fn];
          s.ring.assign((size_t)s.order, kMissing);
          s.head = s.count = 0;
          s.touched = false;
          it = D.lagSlots.emplace(key, (int)P.lags.size()).first;
          P.lags.push_back(s);
        }
        l->fn = it->second;
        l->kids = {da};
        return l;
      }
      case IrOp::Elem: {
        bool any = arrActive(n->fn, w);
        if (!any) return nullptr;
        IrNode* e = node(IrOp::Elem);
        e->fn = darray(n->fn, w);
        e->kids = n->kids;
        e->value = n->value;
        return e;
      }
      default: return nullptr;
    }
  }
};

int sectionIndexOf(int section) {
  return section == kSectionTest ? 1 : section == kSectionRestrict ? 3 : section == kSectionEstimate ? 4 : 0;
}

// Values of derivative symbols assigned exactly once with a constant.
Known constants(DerivData& D, const std::vector<IrStmt>& ir) {
  struct Assigned {
    int count = 0;
    bool constant = false;   // the last assignment's value is a constant
    double value = 0;
  };
  std::unordered_map<SymbolRecord*, Assigned> seen;
  seen.reserve(D.baseOf.size());   // at most one entry per derivative symbol
  for (const IrStmt& st : ir) {
    if (st.kind != IrKind::Assign || !st.target || !D.baseOf.count(st.target)) continue;
    Assigned& a = seen[st.target];
    ++a.count;
    double v;
    a.constant = constOf(st.value, v);
    if (a.constant) a.value = v;
  }
  Known out;
  out.reserve(seen.size());
  for (const auto& [s, a] : seen)
    if (a.count == 1 && a.constant) out.emplace(s, a.value);
  return out;
}


// The first derivatives of a section's statements that are numbers, found
// without the differentiator: for a statement assigned once whose value is
// a sum of constant multiples of the columns (and of symbols with such
// rows), each derivative folds to a constant exactly as the differentiator
// folds it (the same operations on the same operands, in the same order:
// the same numbers bit for bit), and is kept as a number in the section's
// rows. A section with any other statement is left to the differentiator
// as a whole (its two passes alone decide which derivatives are constants).
// Built only when every column
// is a model variable (a lag then moves with none), no second level is
// asked and the section has no routines, arrays, differential equations or
// seeds of a caller's own.
class ConstGradients {
 public:
  ConstGradients(Program& p, DerivData& d, int k) : P(p), D(d), R(d.consts[k]), k_(k) {}

  void build() {
    R.clear();
    const std::vector<SymbolRecord*>& W = D.reqs[k_].cols[0];
    if (W.empty() && D.reqs[k_].cols[1].empty()) {   // nothing asked: no derivative at all
      R.general = false;
      return;
    }
    if (W.empty() || !D.reqs[k_].cols[1].empty() || D.seeded || !P.routines.empty() || !P.arrays.empty() ||
        !P.dertStates.empty())
      return;
    colOf_.assign(P.syms.size(), kNoCol);
    count_.assign(P.syms.size(), 0);
    for (size_t i = 0; i < W.size(); ++i) {
      if (W[i]->cls != kSymVariable || !setCol(W[i], (uint32_t)i)) return;
      if (auto sd = D.seeds.find(W[i]); sd != D.seeds.end())
        for (SymbolRecord* s : sd->second)
          if (!setCol(s, (uint32_t)i)) return;
    }
    const std::vector<IrStmt>& in = D.orig[k_];
    for (const IrStmt& st : in) {
      if (st.scope != -1 || st.kind == IrKind::CallSub || (st.kind == IrKind::Assign && (st.elem || !st.target)))
        return;
      if (st.kind == IrKind::Assign) ++at(count_, st.target);
    }
    bool general = false;
    R.row.reserve(in.size());
    for (const IrStmt& st : in) {
      if (st.kind != IrKind::Assign || st.target->type != 'n' || st.target == D.flag) continue;
      Grad g;
      if (at(count_, st.target) == 1 && at(colOf_, st.target) == kNoCol && grad(st.value, g)) {
        R.row.emplace(st.target, (uint32_t)(R.start.size() - 1));
        for (const Entry& e : g) {
          R.col.push_back(e.col);
          R.val.push_back(e.p[1].v);
          // 1: constant after the first pass (known to the second), 2: after
          // the second, 3: computed by code.
          R.lit.push_back(e.p[0].st != kCode ? 1 : e.p[1].st != kCode ? 2 : 3);
        }
        R.start.push_back((uint32_t)R.col.size());
      } else {
        // The rows are then not used (below): the rest need not be made.
        general = true;
        break;
      }
    }
    R.cell.assign(R.col.size(), nullptr);
    R.general = general;
    // Beside statements of the differentiator the rows are not used: its
    // two passes decide alone which derivatives are constants.
    if (general) R.clear();
  }

 private:
  // The derivative by a column in one pass of the differentiator: none
  // (its null), a constant node, or a node its code computes (a negative
  // coefficient stays a negation node), with the value.
  enum : uint8_t { kNone, kConst, kCode };
  struct Val {
    uint8_t st = kNone;
    double v = 0;
  };
  // A derivative by each column the expression moves with, ascending by
  // column, in the differentiator's first and second pass (the second reads
  // as numbers the derivatives the first found constant; the first reads
  // every derivative as computed).
  struct Entry {
    uint32_t col;
    Val p[2];
  };
  using Grad = std::vector<Entry>;
  Program& P;
  DerivData& D;
  DerivData::ConstRows& R;
  int k_;
  // By symbol position (depIndex): the column a symbol is read as
  // (kNoCol: none), and how many statements assign it.
  static constexpr uint32_t kNoCol = UINT32_MAX;
  std::vector<uint32_t> colOf_;
  std::vector<int> count_;
  template <class T>
  static T& at(std::vector<T>& v, const SymbolRecord* s) {
    const size_t i = (size_t)s->depIndex;
    if (i >= v.size()) v.resize(i + 1, std::is_same_v<T, uint32_t> ? (T)kNoCol : T{});
    return v[i];
  }
  // False when s has a column already.
  bool setCol(const SymbolRecord* s, uint32_t c) {
    uint32_t& k = at(colOf_, s);
    if (k != kNoCol) return false;
    k = c;
    return true;
  }

  static bool leafOp(IrOp op) {
    switch (op) {
      case IrOp::Const: case IrOp::Str: case IrOp::Eq: case IrOp::Ne: case IrOp::Lt: case IrOp::Le:
      case IrOp::Gt: case IrOp::Ge: case IrOp::And: case IrOp::Or: case IrOp::Not: case IrOp::CFunc:
      case IrOp::Lag:   // moves with no model variable (a difference is taken first)
        return true;
      default: return false;
    }
  }
  // The derivatives a statement reads of symbol s: 1 by its column, a row's
  // nonzero entries (a derivative found zero reads as none); false when s
  // has derivatives that are not all numbers.
  bool symGrad(const SymbolRecord* s, Grad& g) {
    g.clear();
    if (const uint32_t c = at(colOf_, s); c != kNoCol) {
      if (at(count_, s)) return false;
      g.push_back({c, {Val{kConst, 1.0}, Val{kConst, 1.0}}});
      return true;
    }
    if (!at(count_, s)) return true;   // not assigned here: moves with no column
    auto r = R.row.find(s);
    if (r == R.row.end()) return false;
    // The first pass reads the derivative symbol (computed); the second
    // reads a derivative the first found constant as that number (a zero as
    // none), any other as computed.
    for (uint32_t e = R.start[r->second]; e < R.start[r->second + 1]; ++e) {
      Entry x{R.col[e], {Val{kCode, R.val[e]}, Val{kCode, R.val[e]}}};
      if (R.lit[e] == 1) x.p[1] = R.val[e] == 0 ? Val{} : Val{kConst, R.val[e]};
      g.push_back(x);
    }
    return true;
  }
  // Whether expression n moves with no column.
  bool still(const IrNode* n) {
    if (differenced(P, n)) return still(n->kids[0]);
    if (!n || leafOp(n->op)) return true;
    if (n->op == IrOp::Func && zeroDerivative(n->fn)) return true;
    if (n->op == IrOp::Elem || n->op == IrOp::Call) return false;
    if (n->op == IrOp::Sym) {
      Grad g;
      return symGrad(n->sym, g) && g.empty();
    }
    for (const IrNode* k : n->kids)
      if (!still(k)) return false;
    return true;
  }
  static bool zeroDerivative(int fn) {
    static const int z[] = {functionId("INT"), functionId("ROUND"), functionId("CEIL"), functionId("FLOOR"),
                            functionId("SIGN"), functionId("N"), functionId("NMISS"), functionId("MISSING"),
                            functionId("RANNOR"), functionId("RANUNI"), functionId("FACT")};
    return std::find(std::begin(z), std::end(z), fn) != std::end(z);
  }
  static bool bad(double v) { return !std::isfinite(v); }
  // A factor that is a number: a constant node (lit), or the negation of
  // one (a negative coefficient as written). The differentiator takes the
  // negation of a nonzero finite constant as a number (Differ::hoist: lit);
  // any other negation stays a node that its code negates, giving the same
  // number.
  static bool factor(const IrNode* n, double& y, bool& lit) {
    lit = true;
    if (constOf(n, y)) return true;
    if (n && n->op == IrOp::Neg && n->kids.size() == 1 && factor(n->kids[0], y, lit)) {
      double k;
      lit = lit && constOf(n->kids[0], k) && y != 0 && std::isfinite(y);
      y = -y;
      return true;
    }
    return false;
  }
  // The differentiator's builders (neg, add, sub, mul, div), folding as
  // they fold.
  static Val neg(Val a) {
    if (a.st == kNone || (a.st == kConst && a.v == 0)) return {};
    return {a.st, -a.v};
  }
  static Val add(Val a, Val b, bool sub) {
    if (b.st == kNone) return a;
    if (a.st == kNone) return sub ? neg(b) : b;
    if (a.st == kConst && b.st == kConst) return {kConst, sub ? a.v - b.v : a.v + b.v};
    if (!sub && a.st == kConst && a.v == 0) return b;
    if (b.st == kConst && b.v == 0) return a;
    if (sub && a.st == kConst && a.v == 0) return neg(b);
    return {kCode, sub ? a.v - b.v : a.v + b.v};
  }
  static Val mul(Val a, double y, bool lit) {
    if (a.st == kNone || (a.st == kConst && a.v == 0) || (lit && y == 0)) return {};
    return {a.st == kConst && lit ? kConst : kCode, a.v * y};
  }
  static Val div(Val a, double y, bool lit) {
    if (a.st == kNone) return {};
    if (lit && y == 1) return a;
    return {a.st == kConst && lit ? kConst : kCode, a.v / y};
  }
  static bool finite(const Entry& e) { return !bad(e.p[0].v) && !bad(e.p[1].v); }

  // The derivatives of expression n; false when some is not a number.
  bool grad(const IrNode* n, Grad& g) {
    g.clear();
    // A difference of what moves with a column: left to the differentiator.
    if (differenced(P, n)) return still(n->kids[0]);
    if (!n || leafOp(n->op)) return true;
    switch (n->op) {
      case IrOp::Sym: return symGrad(n->sym, g);
      case IrOp::Neg: {
        if (!grad(n->kids[0], g)) return false;
        for (Entry& e : g)
          for (Val& v : e.p) v = neg(v);
        return true;
      }
      case IrOp::Add: case IrOp::Sub: {
        // The left operand's derivatives are gathered in g itself and the
        // right's merged into them: a long sum of terms (a linear
        // equation) grows one vector instead of making two at each sum.
        Grad b;
        if (!grad(n->kids[0], g) || !grad(n->kids[1], b)) return false;
        const bool sub = n->op == IrOp::Sub;
        auto right = [&](Entry e) {
          for (Val& v : e.p) v = add(Val{}, v, sub);
          return e;
        };
        if (b.size() == 1) {
          const auto at = std::lower_bound(g.begin(), g.end(), b[0].col,
                                           [](const Entry& e, uint32_t c) { return e.col < c; });
          if (at != g.end() && at->col == b[0].col)
            for (int q = 0; q < 2; ++q) at->p[q] = add(at->p[q], b[0].p[q], sub);
          else
            g.insert(at, right(b[0]));
        } else if (!b.empty()) {
          Grad a;
          a.swap(g);
          g.reserve(a.size() + b.size());
          size_t i = 0, j = 0;
          while (i < a.size() || j < b.size()) {
            if (j == b.size() || (i < a.size() && a[i].col < b[j].col)) {
              g.push_back(a[i++]);
            } else if (i == a.size() || b[j].col < a[i].col) {
              g.push_back(right(b[j++]));
            } else {
              Entry e = a[i];
              for (int q = 0; q < 2; ++q) e.p[q] = add(a[i].p[q], b[j].p[q], sub);
              ++i, ++j;
              g.push_back(e);
            }
          }
        }
        for (const Entry& e : g)
          if (!finite(e)) return false;
        return true;
      }
      case IrOp::Mul: {
        // d(a b) = d(a) b + a d(b): linear only when one factor is a
        // number that moves with nothing.
        Grad a, b;
        if (!grad(n->kids[0], a) || !grad(n->kids[1], b)) return false;
        if (a.empty() && b.empty()) return true;
        double y;
        bool lit;
        if (!(a.empty() ? factor(n->kids[0], y, lit) : b.empty() && factor(n->kids[1], y, lit))) return false;
        g = a.empty() ? std::move(b) : std::move(a);
        for (Entry& e : g) {
          for (Val& v : e.p) v = mul(v, y, lit);
          if (!finite(e)) return false;
        }
        return true;
      }
      case IrOp::Div: {
        Grad a, b;
        if (!grad(n->kids[0], a) || !grad(n->kids[1], b)) return false;
        if (a.empty() && b.empty()) return true;
        double y;
        bool lit;
        if (!b.empty() || !factor(n->kids[1], y, lit) || y == 0) return false;
        g = std::move(a);
        for (Entry& e : g) {
          for (Val& v : e.p) v = div(v, y, lit);
          if (!finite(e)) return false;
        }
        return true;
      }
      default: return still(n);
    }
  }
};
}  // namespace


namespace {
std::unordered_set<const SymbolRecord*> assignedTargets(const std::vector<IrStmt>& ir);
}  // namespace

namespace {
// What a section's extended form is built from: its compiled statements
// (which compile they came from), the columns asked for it, the symbols read
// for each column, the routines, the values reset each observation.
std::array<uint64_t, 8> inputsOf(const Program& P, const DerivData& D, int k) {
  size_t seeds = D.seeds.size();
  for (const auto& [w, v] : D.seeds) seeds += v.size();
  const Section& S = P.sections[k];
  return {S.compiles, S.ir.size(), P.codeGens, D.reqs[k].cols[0].size(),
          D.reqs[k].cols[1].size(), seeds, P.routines.size(), P.resetSyms.size()};
}
}  // namespace

namespace {
// The section's code emitted again from its statements, and what it was
// emitted from recorded.
void emitSection(Program& P, DerivData& D, int k) {
  P.reemit(k);
  DerivData::Emitted& e = D.emitted[k];
  e.from = inputsOf(P, D, k);
  e.builds = D.builds;
  e.codeSize = P.sections[k].code.size();
  e.valid = true;
}
}  // namespace

namespace {
// Whether the differentiator's build of section k may keep entries as
// numbers (DerivData::Numbers), and if so the targets that may have them
// and the symbols the statements read. The same conditions as the number
// rows of a wholly linear section: every column a model variable (a lag
// then moves with none), one level, no routines, arrays, differential
// equations or a caller's own seeds.
void numbersFor(Program& P, DerivData& D, int k) {
  DerivData::Numbers& N = D.numbers;
  N.clear();
  const std::vector<SymbolRecord*>& W = D.reqs[k].cols[0];
  if (W.empty() || !D.reqs[k].cols[1].empty() || D.seeded || !P.routines.empty() || !P.arrays.empty() ||
      !P.dertStates.empty())
    return;
  for (const SymbolRecord* w : W)
    if (w->cls != kSymVariable) return;
  const std::vector<IrStmt>& in = D.orig[k];
  std::unordered_map<const SymbolRecord*, int> count;
  count.reserve(in.size());
  std::vector<const IrNode*> todo;
  for (const IrStmt& st : in) {
    if (st.scope != -1 || st.kind == IrKind::CallSub || (st.kind == IrKind::Assign && (st.elem || !st.target))) {
      N.clear();
      return;
    }
    if (st.kind == IrKind::Assign) ++count[st.target];
    todo.push_back(st.value);
    for (const IrNode* k2 : st.items) todo.push_back(k2);
    while (!todo.empty()) {
      const IrNode* n = todo.back();
      todo.pop_back();
      if (!n) continue;
      if (n->sym) N.read.insert(n->sym);
      for (const IrNode* c : n->kids) todo.push_back(c);
    }
  }
  N.once.reserve(count.size());
  for (const auto& [t, c] : count)
    if (c == 1 && t->type == 'n' && t != D.flag && !P.extra(const_cast<SymbolRecord*>(t)).retained) N.once.insert(t);
  N.on = true;
}

// The number entries of a build as the section's constant rows, beside its
// derivative statements (general stays set).
void numbersToRows(DerivData& D, int k) {
  DerivData::Numbers& N = D.numbers;
  DerivData::ConstRows& R = D.consts[k];
  R.clear();
  R.row.reserve(N.rows.size());
  R.col.reserve(N.col.size());
  R.val.reserve(N.col.size());
  R.lit.reserve(N.col.size());
  for (const auto& [t, r] : N.rows) {
    R.row.emplace(t, (uint32_t)(R.start.size() - 1));
    for (uint32_t e = r.b1; e < r.e1; ++e) {
      R.col.push_back(N.col[e]);
      R.val.push_back(N.val[e]);
      R.lit.push_back(1);
    }
    for (uint32_t e = r.b2; e < r.e2; ++e) {
      R.col.push_back(N.col[e]);
      R.val.push_back(N.val[e]);
      R.lit.push_back(2);
    }
    R.start.push_back((uint32_t)R.col.size());
  }
  R.cell.assign(R.col.size(), nullptr);
  R.general = true;
  N.clear();
  N.once = {};
  N.read = {};
  N.rows = {};
  N.col = {};
  N.val = {};
}
}  // namespace

// Rebuilds a section's extended form from its compiled statements and every
// request made for it, and its code.
int derivRebuild(Program& P, int k) {
  DerivData& D = data(P);
  Section& S = P.sections[k];
  if (!S.compiled) return 0;
  const bool builtForm = D.saved[k] && S.compiles == D.builtCompile[k];
  if (builtForm && D.builtFrom[k] == inputsOf(P, D, k)) {
    // Nothing it is built from changed since: the form stands; its code is
    // emitted again unless it was emitted from this same form with no build
    // of any section since.
    const DerivData::Emitted& e = D.emitted[k];
    if (D.extended[k] && !(e.valid && e.from == D.builtFrom[k] && e.builds == D.builds && e.codeSize == S.code.size()))
      emitSection(P, D, k);
    return 0;
  }
  P.needIr();
  ++D.builds;
  D.emitted[k].valid = false;
  D.refusal.clear();
  if (!builtForm) {
    D.orig[k] = S.ir;
    D.saved[k] = true;
  }
  std::vector<SymbolRecord*> literals;
  for (auto& [s, base] : D.baseOf)
    if (s->kind == 'l') {
      s->kind = 'd';
      literals.push_back(s);
    }
  if (!D.flag) {
    // A name the language cannot write, so no program variable collides.
    static const std::string kFlag = "@DERIV.REQUEST";
    D.flag = P.find(kFlag);
    if (!D.flag) D.flag = P.create(kFlag, 'v', 'n');
    symFlagB(D.flag) |= kSymBCompiler;
    *D.flag->value = 1;
  }
  P.derivFlag = D.flag;
  ConstGradients(P, D, k).build();
  if (!D.consts[k].general) {
    // Every derivative of the section is a number in its constant rows: the
    // compiled statements stand as they are, with no derivative code.
    for (SymbolRecord* s : literals) s->kind = 'l';
    const bool reemit = D.extended[k];
    if (reemit) S.ir = D.orig[k];
    D.extended[k] = false;
    D.builtCompile[k] = S.compiles;
    D.builtFrom[k] = inputsOf(P, D, k);
    if (reemit) {
      emitSection(P, D, k);
    } else {
      DerivData::Emitted& e = D.emitted[k];
      e.from = D.builtFrom[k];
      e.builds = D.builds;
      e.codeSize = S.code.size();
      e.valid = true;
    }
    return 0;
  }
  const std::vector<SymbolRecord*>* W = D.reqs[k].cols;
  std::vector<IrStmt> ir = D.orig[k];
  numbersFor(P, D, k);
  Known known;
  // Twice: the second pass folds derivatives found constant by the first.
  // When the first read none of them, the second would build the same
  // statements again, and is left out.
  // The first level of the first pass is recorded, and the second pass
  // takes from it what it would place the same again.
  PassRecord first;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1)
      for (PassRecord::Item& it : first.items)
        it.stale = it.readsNumber ||
                   std::any_of(D.readD.begin() + (std::ptrdiff_t)it.readBegin,
                               D.readD.begin() + (std::ptrdiff_t)it.readEnd,
                               [&](SymbolRecord* r) { return known.count(r) > 0; });
    D.readD.clear();
    ir = D.orig[k];
    std::vector<std::vector<SymbolRecord*>> done;
    for (int lv = 0; lv < 2; ++lv) {
      if (W[lv].empty()) continue;
      Differ df(P, D, k, lv);
      if (lv == 0) {
        if (pass == 0) df.recordInto(&first);
        else df.reuseFrom(&first);
        if (D.numbers.on) df.numbersFrom(&D.numbers, pass);
      }
      ir = df.run(ir, W[lv], known, &done);
      done = df.done(ir.size());
      // Without a second level the first's statements are the pass's own
      // (routine bodies only follow them): they are kept, not copied, when
      // a second pass comes.
      if (lv == 0 && pass == 0 && !W[1].empty()) first.out = ir;
    }
    for (auto& [id, body] : D.routineIr)
      if (P.routines[(size_t)id].section == k) ir.insert(ir.end(), body.begin(), body.end());
    known = constants(D, ir);
    // A statement that read a number entry is placed again by the second pass.
    if (pass == 0 && std::none_of(first.items.begin(), first.items.end(), [](const PassRecord::Item& it) { return it.readsNumber; }) &&
        std::none_of(D.readD.begin(), D.readD.end(), [&](SymbolRecord* r) { return known.count(r) > 0; }))
      break;
    if (pass == 0 && W[1].empty()) first.out = std::move(ir);
  }
  D.readD = std::vector<SymbolRecord*>();
  first = PassRecord();   // the first pass's copy of its statements, not needed from here
  // Derivatives that cannot be formed are refused, not left wrong; the
  // section keeps the code it had.
  if (D.numbers.on) numbersToRows(D, k);
  if (!D.refusal.empty()) {
    logLine(MsgSeverity::Error, D.refusal);
    for (SymbolRecord* s : literals) s->kind = 'l';
    return (int)(0x1F800u | 2u);
  }
  // The derivative of a value that starts each observation missing starts
  // missing too; set at the top of the section, and like every derivative
  // statement only when derivatives are requested (literal derivatives keep
  // their value).
  std::erase_if(P.resetSyms, [&](SymbolRecord* s) { return D.baseOf.count(s) > 0; });
  const std::unordered_set<SymbolRecord*> reset(P.resetSyms.begin(), P.resetSyms.end());
  std::vector<IrStmt> top;
  const auto assigned = assignedTargets(ir);
  // In the order of the symbols' addresses, as the statements have always
  // come (the map of derivatives is hashed).
  std::vector<SymbolRecord*> missingAtTop;
  for (auto& [ds, base] : D.baseOf)
    if (!known.count(ds) && reset.count(base.first) && !P.extra(ds).local && assigned.count(ds))
      missingAtTop.push_back(ds);
  std::sort(missingAtTop.begin(), missingAtTop.end(), std::less<SymbolRecord*>());
  for (SymbolRecord* ds : missingAtTop) {
    IrStmt st;
    st.kind = IrKind::Assign;
    st.target = ds;
    st.value = &P.irNodes.emplace_back();
    st.value->op = IrOp::Const;
    st.value->value = kMissing;
    top.push_back(st);
  }
  if (!top.empty()) {
    int& nl = D.nextLabel[k];
    if (nl < 0) {
      for (const IrStmt& st : D.orig[k]) nl = std::max(nl, st.label);
      ++nl;
    }
    IrStmt j;
    j.kind = IrKind::JumpFalse;
    j.value = &P.irNodes.emplace_back();
    j.value->op = IrOp::Sym;
    j.value->sym = D.flag;
    j.label = nl++;
    IrStmt l;
    l.kind = IrKind::Label;
    l.label = j.label;
    top.insert(top.begin(), j);
    top.push_back(l);
    ir.insert(ir.begin(), top.begin(), top.end());
  }
  S.ir = std::move(ir);
  S.ir.shrink_to_fit();
  D.extended[k] = true;
  D.builtCompile[k] = S.compiles;
  D.builtFrom[k] = inputsOf(P, D, k);
  emitSection(P, D, k);
  // Literal derivatives: kind 'l' with the value in the cell.
  for (auto& [s, v] : known) {
    s->kind = 'l';
    *s->value = v;
  }
  return 0;
}

namespace {

// The symbols that some statement of `ir` assigns, gathered once: asking the
// statements again for each derivative would cost their number times the
// number of derivatives.
std::unordered_set<const SymbolRecord*> assignedTargets(const std::vector<IrStmt>& ir) {
  std::unordered_set<const SymbolRecord*> t;
  t.reserve(ir.size());   // sized once: most statements assign
  for (const IrStmt& st : ir)
    if (st.kind == IrKind::Assign) t.insert(st.target);
  return t;
}

bool grow(int32_t*& p, size_t n) {
  p = static_cast<int32_t*>(std::calloc(std::max<size_t>(n, 1), sizeof(int32_t)));
  return p != nullptr;
}

}  // namespace

namespace {

// The cells of constant entries carry no name and belong to no program
// table (no host record): kind 'l', type 'n', the value in a cell of their
// own.
bool constantCell(const SymbolRecord* s) { return s && !s->host && s->kind == 'l'; }

SymbolRecord* constantCellMake(DerivData& D, double v) {
  SymbolRecord& c = D.constCells.emplace_back();
  c.name = "";
  c.kind = 'l';
  c.type = 'n';
  c.length = 8;
  symFlagB(&c) |= kSymBCompiler;
  c.value = &D.constValues.emplace_back(v);
  return &c;
}

// The value cells of the derivatives a pattern hands out, moved into one
// block in the pattern's order: the program's run writes them, and the
// caller reads them, one after the other rather than each in its symbol's
// record (at 10,000 equations the records are far apart in memory and the
// cells would each cost a cache line). A cell moved for an earlier pattern,
// or bound by the module, stays where it is.
void moveCells(Program& P, const DerivData& D, const std::vector<SymbolRecord*>& cells) {
  auto movable = [&](SymbolRecord* s) {
    return s && s->host && s->type == 'n' && D.baseOf.count(s) && s->value == &P.extra(s).own && !P.extra(s).bound;
  };
  size_t n = 0;
  for (SymbolRecord* s : cells) n += movable(s) ? 1 : 0;
  if (n == 0) return;
  auto block = std::make_unique<double[]>(n);
  size_t i = 0;
  for (SymbolRecord* s : cells) {
    if (!movable(s)) continue;   // a symbol at two places of the pattern moves once
    double* c = &block[i++];
    *c = *s->value;
    s->value = c;
    P.extra(s).derivCell = true;
  }
  P.cellBlocks.push_back(std::move(block));
  P.linked = false;   // the code reads and writes the cells where they are now
}

}  // namespace

namespace {

// The positions of the symbols of a pattern's rows or columns (a symbol may
// be listed twice): each symbol's first position, and for each position the
// next one of the same symbol (-1 after the last).
struct Places {
  std::unordered_map<const SymbolRecord*, int32_t> first;
  std::vector<int32_t> next, last;
  void reserve(size_t n) {
    first.reserve(n);
    next.assign(n, -1);
    last.assign(n, -1);
  }
  void add(const SymbolRecord* s, int32_t at) {
    auto [it, fresh] = first.try_emplace(s, at);
    if (!fresh) next[(size_t)last[(size_t)it->second]] = at;
    last[(size_t)(fresh ? at : it->second)] = at;
  }
  int32_t at(const SymbolRecord* s) const {
    auto it = first.find(s);
    return it == first.end() ? -1 : it->second;
  }
};

int patternFill(Program& P, SparsePattern* out, const SymbolList* rows, const SymbolList* cols, int section,
                const DerivTriples* triples) {
  if (!out || !rows || !cols) return (int)kStatusNoService;
  const int k = sectionIndexOf(section);
  DerivData& D = data(P);
  if (!P.sections[k].compiled) {
    if (P.codeGen() != 0 || !P.sections[k].compiled) return (int)(0x1F800u | 2u);
  }
  if (!P.ready) return (int)(0x1F800u | 2u);   // a program with errors has no code to extend
  // Endogenous variables are also read through their ACTUAL. copies. The
  // ACTUAL. cell of a differential state is no copy: the procedure stores
  // the state's observed value there, which the state does not move.
  for (int32_t j = 0; j < cols->count; ++j) {
    SymbolRecord* w = cols->items[j];
    bool state = false;
    for (const auto& dy : P.dertStates) state = state || dy.second == w;
    if (state) continue;
    auto& sd = D.seeds[w];
    if (SymbolRecord* a = P.find("ACTUAL." + std::string(w->name)))
      if (std::find(sd.begin(), sd.end(), a) == sd.end()) sd.push_back(a);
  }
  if (triples && triples->vars.count > 0 && triples->actual.count > 0) D.seeded = true;
  if (triples)
    for (int32_t t = 0; t < triples->vars.count && t < triples->actual.count; ++t) {
      auto& sd = D.seeds[triples->vars.items[t]];
      SymbolRecord* a = triples->actual.items[t];
      if (a && std::find(sd.begin(), sd.end(), a) == sd.end()) sd.push_back(a);
    }
  // The positions of the rows and columns asked for (a symbol may be listed
  // twice).
  // A constant cell handed out earlier (constantCell) has no derivatives: as
  // a row it has no entries.
  // Each symbol's first position, the others chained after it in order.
  Places rowAt, colAt;
  rowAt.reserve((size_t)rows->count);
  for (int32_t i = 0; i < rows->count; ++i)
    if (!constantCell(rows->items[i])) rowAt.add(rows->items[i], i);
  colAt.reserve((size_t)cols->count);
  for (int32_t j = 0; j < cols->count; ++j) colAt.add(cols->items[j], j);
  // A request adds the columns not yet asked at the level of its rows: one
  // entry per column, not per pair.
  ReqCols& R = D.reqs[k];
  const size_t before[2] = {R.cols[0].size(), R.cols[1].size()};
  bool atLevel[2] = {false, false};
  for (int32_t i = 0; i < rows->count; ++i)
    if (!constantCell(rows->items[i])) atLevel[D.baseOf.count(rows->items[i]) ? 1 : 0] = true;
  for (int lv = 0; lv < 2; ++lv)
    if (atLevel[lv])
      for (int32_t j = 0; j < cols->count; ++j)
        if (R.listed[lv].insert(cols->items[j]).second) R.cols[lv].push_back(cols->items[j]);
  if (int rc = derivRebuild(P, k)) {
    // a refused request is forgotten
    for (int lv = 0; lv < 2; ++lv) {
      for (size_t n = before[lv]; n < R.cols[lv].size(); ++n) R.listed[lv].erase(R.cols[lv][n]);
      R.cols[lv].resize(before[lv]);
    }
    return rc;
  }
  const Section& sec = P.sections[k];
  // The symbols the section assigns: gathered again only when its
  // statements changed since they were last gathered.
  DerivData::Assigned& A = D.assigned[k];
  const std::array<uint64_t, 4> assignedFrom = {D.builds, sec.compiles, P.codeGens, sec.ir.size()};
  if (!A.valid || A.from != assignedFrom || A.at != sec.ir.data()) {
    A.targets = assignedTargets(sec.ir);
    A.from = assignedFrom;
    A.at = sec.ir.data();
    A.valid = true;
  }
  const auto& assigned = A.targets;
  // The rest reads no statement: a large form goes before the pattern's
  // cells are made.
  P.releaseIr();
  // The cells in row-major order: the derivatives formed, placed at every
  // position of their row and column. The derivatives of each row asked
  // are found from where that row's begin, not by a walk over every
  // derivative formed.
  std::vector<std::tuple<int32_t, int32_t, SymbolRecord*>> found;
  DerivData::ConstRows& CR = D.consts[k];
  const std::vector<SymbolRecord*>& W0 = R.cols[0];
  auto place = [&](int32_t i0, int32_t j0, SymbolRecord* cell) {
    for (int32_t i = i0; i >= 0; i = rowAt.next[(size_t)i])
      for (int32_t j = j0; j >= 0; j = colAt.next[(size_t)j]) found.emplace_back(i, j, cell);
  };
  for (const auto& [row, first] : rowAt.first) {
    if (auto r = CR.row.find(row); r != CR.row.end()) {
      // Derivatives that are numbers: a literal cell per entry, made once.
      for (uint32_t e = CR.start[r->second]; e < CR.start[r->second + 1]; ++e) {
        if (!CR.nonzero(e)) continue;   // identically zero
        const int32_t c = colAt.at(W0[CR.col[e]]);
        if (c < 0) continue;
        if (!CR.cell[e]) CR.cell[e] = constantCellMake(D, CR.val[e]);
        place(first, c, CR.cell[e]);
      }
      // Beside the differentiator, the row's other entries are its symbols.
      if (!CR.general) continue;
    }
    auto of = D.dsymsOf.find(row);
    if (of == D.dsymsOf.end()) continue;
    // Each (i, j) comes once, so the order taken here does not matter to
    // the sorted cells.
    for (const auto& [w, ds] : of->second) {
      if (!assigned.count(ds)) continue;
      if (ds->kind == 'l' && *ds->value == 0) continue;   // identically zero
      const int32_t c = colAt.at(w);
      if (c < 0) continue;
      place(first, c, ds);
    }
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b)); });
  std::vector<int32_t> ri, ci;
  std::vector<SymbolRecord*> cells;
  ri.reserve(found.size());
  ci.reserve(found.size());
  cells.reserve(found.size());
  for (const auto& [i, j, ds] : found) {
    ri.push_back(i);
    ci.push_back(j);
    cells.push_back(ds);
  }
  std::vector<std::tuple<int32_t, int32_t, SymbolRecord*>>().swap(found);
  moveCells(P, D, cells);
  const HostProgram& S = programService();
  std::memset(out, 0, sizeof *out);
  if (S.listInit(&out->rows, rows->count, P.handle) || S.listAddArray(&out->rows, rows->count, rows->items, P.handle) ||
      S.listInit(&out->columns, cols->count, P.handle) ||
      S.listAddArray(&out->columns, cols->count, cols->items, P.handle) ||
      S.listInit(&out->cells, (int32_t)cells.size(), P.handle) ||
      S.listAddArray(&out->cells, (int32_t)cells.size(), cells.data(), P.handle))
    return (int)kStatusNoService;
  if (!grow(out->rowIndex, cells.size()) || !grow(out->colIndex, cells.size()) ||
      !grow(out->rowCounts, (size_t)rows->count) || !grow(out->colCounts, (size_t)cols->count))
    return (int)kStatusNoService;
  for (size_t n = 0; n < cells.size(); ++n) {
    out->rowIndex[n] = ri[n];
    out->colIndex[n] = ci[n];
    ++out->rowCounts[ri[n]];
    ++out->colCounts[ci[n]];
  }
  return 0;
}

}  // namespace

// The request's code and pattern are made from the intermediate form, which
// a large program then lets go until it is needed again.
int derivPatternFill(Program& P, SparsePattern* out, const SymbolList* rows, const SymbolList* cols, int section,
                     const DerivTriples* triples) {
  P.needIr();
  const int rc = patternFill(P, out, rows, cols, section, triples);
  P.releaseIr();
  return rc;
}

void patternFree(SparsePattern* p) {
  if (!p) return;
  const HostProgram& S = programService();
  S.listFree(&p->rows);
  S.listFree(&p->columns);
  S.listFree(&p->cells);
  for (int32_t** a : {&p->rowIndex, &p->colIndex, &p->rowCounts, &p->colCounts}) {
    std::free(*a);
    *a = nullptr;
  }
}

int derivTableFill(const SparsePattern* first, const SparsePattern* second, SecondDerivTable* t) {
  if (!first || !second || !t) return (int)kStatusNoService;
  std::memset(t, 0, sizeof *t);
  t->nRows = first->cells.count;
  t->rows = static_cast<SymbolRecord**>(std::calloc((size_t)std::max(t->nRows, 1), sizeof(SymbolRecord*)));
  t->rowHas = static_cast<int32_t*>(std::calloc((size_t)std::max(t->nRows, 1), sizeof(int32_t)));
  t->nVar1 = first->columns.count;
  t->var1 = first->columns.items;
  t->nVar2 = second->columns.count;
  t->var2 = second->columns.items;
  t->count = second->cells.count;
  t->entries = static_cast<SecondDerivEntry*>(std::calloc((size_t)std::max(t->count, 1), sizeof(SecondDerivEntry)));
  if (!t->rows || !t->rowHas || !t->entries) return (int)kStatusNoService;
  for (int32_t i = 0; i < t->nRows; ++i) t->rows[i] = first->cells.items[i];
  for (int32_t n = 0; n < t->count; ++n) {
    // The second pattern's rows are the first pattern's cells, in any order.
    SymbolRecord* r = second->rows.items[second->rowIndex[n]];
    int32_t fi = -1;
    for (int32_t i = 0; i < t->nRows && fi < 0; ++i)
      if (t->rows[i] == r) fi = i;
    SecondDerivEntry& e = t->entries[n];
    e.sym = second->cells.items[n];
    e.row = fi >= 0 ? first->rowIndex[fi] : -1;
    e.var1 = fi >= 0 ? first->colIndex[fi] : -1;
    e.var2 = second->colIndex[n];
    if (fi >= 0) t->rowHas[fi] = 1;
  }
  return 0;
}

void derivTableRelease(SecondDerivTable* t) {
  if (!t) return;
  std::free(t->rows);
  std::free(t->rowHas);
  std::free(t->entries);
  std::memset(t, 0, sizeof *t);
}

// Symbols the rows depend on whose class is not `cls`.
void derivOthers(Program& P, const SymbolList* rows, int cls, SymbolList* others) {
  if (!others) return;
  const HostProgram& S = programService();
  for (int32_t i = 0; i < rows->count; ++i) {
    SymExtra& x = P.extra(rows->items[i]);
    for (const auto* v : {&x.links().depsDirect, &x.links().depsIndirect})
      for (SymbolRecord* s : *v)
        if (s->kind == 'v' && s->cls != cls && !(symFlagB(s) & kSymBCompiler)) S.listAddUnique(others, s, P.handle);
  }
}

int derivLagLength(Program& P, const SymbolList* list, int32_t* count, int32_t* second) {
  P.needIr();
  int maxLag = 0, n = 0;
  DerivData& D = data(P);
  const std::vector<IrStmt>& ir = D.saved[0] ? D.orig[0] : P.sections[0].ir;
  // The statements the listed symbols come from, and those their values come from.
  std::set<SymbolRecord*> want;
  for (int32_t i = 0; list && i < list->count; ++i) want.insert(list->items[i]);
  // How far back an expression's lags read: a lag of order n over one
  // that reads m back reads n + m back (DIF(LAG(y)) reads y two back).
  std::function<int(const IrNode*)> reach = [&](const IrNode* e) {
    if (!e) return 0;
    int most = 0;
    for (const IrNode* k : e->kids) most = std::max(most, reach(k));
    if (e->op == IrOp::Lag && (size_t)e->fn < P.lags.size()) most += P.lags[(size_t)e->fn].order;
    return most;
  };
  std::function<void(const IrNode*, bool)> walk = [&](const IrNode* e, bool count) {
    if (!e) return;
    if (e->op == IrOp::Sym) want.insert(e->sym);
    if (e->op == IrOp::Elem)
      for (SymbolRecord* s : P.arrays[(size_t)e->fn].elems) want.insert(s);
    if (count && e->op == IrOp::Lag) {
      maxLag = std::max(maxLag, reach(e));
      ++n;
    }
    for (const IrNode* k : e->kids) walk(k, count);
  };
  for (size_t before = 0; before != want.size();) {
    before = want.size();
    for (const IrStmt& st : ir)
      if (st.kind == IrKind::Assign && st.target && want.count(st.target)) walk(st.value, false);
  }
  for (const IrStmt& st : ir)
    if (st.kind == IrKind::Assign && st.target && want.count(st.target)) walk(st.value, true);
  if (count) *count = maxLag;
  if (second) *second = n;
  return 0;
}

std::string derivListing(Program& P, const SparsePattern* pat, const char* title) {
  P.needIr();
  std::string out = std::string(title ? title : "Derivatives") + "\n";
  std::set<SymbolRecord*> want;
  for (int32_t i = 0; pat && i < pat->cells.count; ++i) want.insert(pat->cells.items[i]);
  // Derivatives that are numbers have no statement: listed from the pattern.
  for (int32_t i = 0; pat && i < pat->cells.count; ++i) {
    const SymbolRecord* c = pat->cells.items[i];
    if (!constantCell(c) || !pat->rowIndex || !pat->colIndex) continue;
    const SymbolRecord* r = pat->rows.items[pat->rowIndex[i]];
    const SymbolRecord* w = pat->columns.items[pat->colIndex[i]];
    IrNode v;
    v.value = *c->value;
    out += "  @" + std::string(r->name) + "/@" + w->name + " = " + irText(&v) + "\n";
  }
  for (int k = 0; k < 5; ++k)
    for (const IrStmt& st : P.sections[k].ir) {
      if (st.kind != IrKind::Assign || !st.target) continue;
      if (!data(P).baseOf.count(st.target)) continue;   // intermediate derivatives are listed too
      out += "  " + std::string(st.target->name) + " = " + irText(st.value) + "\n";
    }
  return out;
}

void derivIrLists(Program& P, const std::function<void(std::vector<IrStmt>&)>& f) {
  if (!P.deriv) return;
  DerivData& D = *static_cast<DerivData*>(P.deriv.get());
  for (std::vector<IrStmt>& list : D.orig) f(list);
  for (auto& [r, list] : D.routineIr) f(list);
}

size_t derivBytes(const Program& P) {
  if (!P.deriv) return 0;
  const auto& D = *static_cast<const DerivData*>(P.deriv.get());
  constexpr size_t node = 4 * sizeof(void*);   // a tree node's links and colour
  size_t n = sizeof(DerivData);
  for (int k = 0; k < 5; ++k) n += D.orig[k].capacity() * sizeof(IrStmt) + (D.reqs[k].cols[0].capacity() + D.reqs[k].cols[1].capacity()) * sizeof(void*) +
                               (D.reqs[k].listed[0].size() + D.reqs[k].listed[1].size()) * 3 * sizeof(void*);
  constexpr size_t hashNode = 2 * sizeof(void*);   // a hashed entry's link and its cached hash
  n += D.dsyms.size() * (hashNode + 3 * sizeof(void*)) + D.dsyms.bucket_count() * sizeof(void*);
  n += D.baseOf.size() * (hashNode + 3 * sizeof(void*)) + D.baseOf.bucket_count() * sizeof(void*);
  n += D.dsymsOf.size() * (hashNode + 4 * sizeof(void*)) + D.dsymsOf.bucket_count() * sizeof(void*) +
       D.dsyms.size() * 2 * sizeof(void*);
  n += (D.lagSlots.size() + D.darrays.size() + D.partials.size()) * (node + 2 * sizeof(void*));
  for (const auto& [w, v] : D.seeds) n += node + 2 * sizeof(void*) + v.capacity() * sizeof(void*);
  for (const auto& [r, v] : D.routineIr) n += node + 2 * sizeof(void*) + v.capacity() * sizeof(IrStmt);
  n += D.retainedD.size() * (node + sizeof(void*));
  for (const auto& R : D.consts)
    n += R.row.size() * 4 * sizeof(void*) + R.start.capacity() * sizeof(uint32_t) +
         R.col.capacity() * (sizeof(uint32_t) + sizeof(double) + sizeof(uint8_t) + sizeof(void*));
  n += D.constCells.size() * (sizeof(SymbolRecord) + sizeof(double));
  return n;
}

}  // namespace minihost::program
