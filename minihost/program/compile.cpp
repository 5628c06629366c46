// The model-program compiler: parser statements -> intermediate form ->
// bytecode, and the listings.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>

#include "minihost/core/host.h"
#include "minihost/program/program.h"
#include "host/missing.h"

namespace minihost::program {

namespace {

using parse::Expr;
using parse::ExprKind;
using parse::Stmt;

std::string numText(double v);
// True for names such as _ITER_; two underscores alone are too short to count.
bool isSpecialName(const std::string& n) { return n.size() > 2 && n.front() == '_' && n.back() == '_'; }

// x1-x3 in a list of names: the names it stands for, appended to `out`;
// false when the two names do not form a range.
bool nameRange(const Expr* e, std::vector<std::string>& out) {
  if (e->kids.size() != 2 || e->kids[0]->kind != ExprKind::Name || e->kids[1]->kind != ExprKind::Name) return false;
  const std::string a = e->kids[0]->text, b = e->kids[1]->text;
  // i and j are where the trailing digits begin: for x1-x3 both are 1, the stems are "x", and the
  // names run from 1 to 3. A name that is all letters has no digits after i and forms no range.
  const size_t i = a.find_last_not_of("0123456789") + 1, j = b.find_last_not_of("0123456789") + 1;
  if (i >= a.size() || j >= b.size() || a.substr(0, i) != b.substr(0, j) || a.size() - i > 9 || b.size() - j > 9)
    return false;
  const long lo = std::stol(a.substr(i)), hi = std::stol(b.substr(j));
  // Nine digits at most keep stol within a long, and this bound keeps a mistyped range from
  // creating symbols without end.
  if (hi < lo || hi - lo >= 100000) return false;
  for (long k = lo; k <= hi; ++k) out.push_back(a.substr(0, i) + std::to_string(k));
  return true;
}

// An array bound as written (a number or a negated number), kept within
// a range where extents cannot overflow.
long boundOf(const Expr* e) {
  // An operand that is neither a number nor a negated one counts as 0. NaN is replaced before the
  // clamp, because converting it to long would be undefined.
  double v = e->kind == ExprKind::Number ? e->number
             : e->kind == ExprKind::Unary && !e->kids.empty() ? -e->kids[0]->number : 0;
  v = std::isnan(v) ? 0 : std::clamp(v, -1e9, 1e9);
  return (long)v;
}

// Words other than the three listed mean the model program, section 0.
int sectionIndex(int32_t word) {
  switch (word) {
    case kSectionTest: return 1;
    case kSectionRestrict: return 3;
    case kSectionEstimate: return 4;
    default: return 0;
  }
}

}  // namespace
// Declared outside the unnamed namespace because the definition at the end of the file stands
// outside it too; a declaration inside would name a different function.
std::string irText(const IrNode* n);
namespace {
// The text of "%.15g" (to_chars gives printf's text in the C locale, faster).
std::string numText(double v) {
  char b[40];
  const auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::general, 15);
  // to_chars writes no terminator, so the end comes from r.ptr.
  return std::string(b, r.ptr);
}

// How many observations back the lags inside an expression read: a lag of
// order n over an expression that reaches back m reads n + m back.
int lagReach(const Program& P, const IrNode* e) {
  if (!e) return 0;
  // Operands side by side do not add up, only nested lags do: for LAG2(x) + LAG5(y) the reach is
  // 5, for LAG2(LAG5(y)) it is 7.
  int most = 0;
  for (const IrNode* k : e->kids) most = std::max(most, lagReach(P, k));
  if (e->op == IrOp::Lag && (size_t)e->fn < P.lags.size()) most += P.lags[(size_t)e->fn].order;
  return most;
}

// How the code listing names a number: as a constant symbol would be named
// (a missing value by its bits).
std::string literalText(double v) {
  return std::isnan(v) ? std::string(".") + std::to_string(std::bit_cast<uint64_t>(v)) : numText(v);
}

// An open DO, SELECT or routine. Its opening statement pushes it with the labels the rest of the
// group will need, and closeBlock() or stEndsub() pops it and emits what belongs at the end. Label
// fields are -1 when unused; a DO with top at -1 is a plain group that does not loop.
struct Block {
  enum Kind { Do, DoList, Select, Routine } kind = Do;
  int top = -1, cont = -1, end = -1;   // labels
  // iterative DO with one specification
  SymbolRecord* var = nullptr;
  // The TO and BY values are held in variables of the loop, so they are evaluated once, before the
  // first pass.
  SymbolRecord* toSym = nullptr;
  SymbolRecord* bySym = nullptr;
  // Read when the DO statement is compiled but tested at the END, after the body.
  IrNode* until = nullptr;
  bool once = false;                   // DO i = x; runs its body once
  // SELECT
  SymbolRecord* selector = nullptr;
  // Where control goes when a test fails: the next WHEN of a SELECT, or the way out of an
  // iterative DO.
  int next = -1;
  bool otherwise = false;
  int line = 0;
  int routine = -1;
  int afterIfSkip = -1;            // an IF whose THEN opened this block
  std::vector<int> afterLabels;    // placed after the block's END
  int afterJump = -1;              // a WHEN whose body opened this block
  SymbolRecord* leaveFlag = nullptr;   // DO over a value list: set by LEAVE
};

// Compiles one section in two passes. The first walks the parsed statements and appends IrStmt
// records to S.ir, with jumps naming label numbers; the second, emitAll(), turns S.ir into
// instructions and replaces the labels by code positions. Operands stay symbolic until
// Program::link() gives them cells. Errors are counted and compilation goes on, so that one run
// reports as many as it can, but a section with errors never reaches the second pass.
class Compiler {
 public:
  Compiler(Program& p, Section& s, int sectionNo) : P(p), S(s), sectionNo_(sectionNo) {}

  bool run();
  // Code again from an intermediate form extended after compiling (derivatives).
  void reemit();

 private:
  Program& P;
  Section& S;
  int sectionNo_;
  bool hasDert_ = false;                             // the section assigns a DERT. variable
  // With differential equations: the variables read by the section's
  // assignments so far (a variable assigned after one of them read it gets
  // its implicit form too, so that the integration holds it on it).
  std::set<const SymbolRecord*> readSoFar_;
  // The program's equation variables as a set (beside its list, which keeps
  // their order): one look-up per equation instead of a scan of the list.
  std::unordered_set<const SymbolRecord*> eqVarSet_;
  // Adds y to the equation variables unless there; true when added.
  bool addEqVar(SymbolRecord* y) {
    // The set starts empty in each Compiler, while P.eqVars lives on in the program across
    // sections and recompilations. A difference in size shows that the set must be filled again.
    if (eqVarSet_.size() != P.eqVars.size()) eqVarSet_ = {P.eqVars.begin(), P.eqVars.end()};
    if (!eqVarSet_.insert(y).second) return false;
    P.eqVars.push_back(y);
    return true;
  }
  int labels_ = 0;
  int errors_ = 0;
  // A label gets its number at its first mention, be that the label itself or a GOTO or LINK ahead
  // of it. labelLine_ keeps the line of the first jump for the message about a label that is not
  // defined.
  std::map<std::string, int> userLabels_;
  std::set<std::string> definedLabels_;
  std::map<std::string, int> labelLine_;
  std::vector<Block> blocks_;
  int routine_ = -1;                                 // routine being compiled
  // The names known inside the routine being compiled, without the routine's prefix; emptied when
  // it starts and when it ends.
  std::map<std::string, SymbolRecord*> locals_;
  std::vector<std::pair<int, int>> labelAt_;         // label -> code position (filled at emit)
  // tempTop_ is the next free numeric temporary and tempMax_ the highest count reached. Code
  // releases temporaries by setting tempTop_ back to a saved value, so they must be given up in
  // reverse order of their taking.
  int tempTop_ = 0, tempMax_ = 0;
  std::vector<int> tempBaseOfRoutine_;

  // Raising errors_ is what makes run() return false; the caller still has to return something
  // usable, because compilation continues after the message.
  void error(int line, const std::string& msg) {
    logLine(MsgSeverity::Error, "Line " + std::to_string(line) + ": " + msg);
    ++errors_;
  }
  int newLabel() { return labels_++; }
  // Nodes belong to the program, not to the Compiler, so the form outlives it and reemit() can
  // work from it. A node may be shared by several parents.
  IrNode* node(IrOp op, int line, int col = 0) {
    IrNode* n = &P.irNodes.emplace_back();
    n->op = op;
    n->line = line;
    n->column = col;
    return n;
  }

  // Stamps the statement with the current routine, -1 outside one; emitAll() chooses the set of
  // temporaries by this scope. Callers fill in the returned record before they add the next one.
  IrStmt& add(IrKind k, int line) {
    IrStmt& s = S.ir.emplace_back();
    s.kind = k;
    s.line = line;
    s.stmtNo = stmtNo_;
    s.scope = routine_;
    return s;
  }
  // Counts source statements, including those nested as the body of a THEN, ELSE or WHEN; several
  // IrStmt records of one statement share the number.
  int stmtNo_ = 0;

  SymbolRecord* symbolFor(const std::string& name, bool assign);
  int findRoutine(const std::string& name) const;
  void registerRoutines();
  // The mark also closes the door on a change of type: freshVar() and LENGTH refuse a variable
  // that has been read.
  void markRef(SymbolRecord* s) { symFlagA(s) |= kSymAReferenced; }
  IrNode* expr(const Expr* e, bool wantChar = false);
  IrNode* exprNode(const Expr* e, bool wantChar);
  IrNode* anyOf(std::vector<IrNode*> terms, int line);
  // Current nesting of expr() calls, held below kMaxExprDepth.
  int depth_ = 0;
  bool tooDeep_ = false;      // reported for the statement
  IrNode* call(const Expr* e);
  IrNode* arrayBound(const Expr* e, int kind, int dimension);
  // Character values.
  IrNode* charCall(const Expr* e, int id);
  IrNode* charCompare(IrOp op, IrNode* l, IrNode* r, int line, int col);
  int charLen(const IrNode* n) const;
  int charCap(const IrNode* n) const;
  void makeChar(SymbolRecord* s, int len);
  bool freshVar(SymbolRecord* s) const;
  CharRef emitChar(const IrNode* n);
  Ref emitCharNum(const IrNode* n, Ref dest);
  void pushChar(CharIns&& in, Ref d, const IrNode* at);
  void emitCharStore(CharRef v, CharRef dest, const IrNode* at);
  void collectArgs(const Expr* e, IrKids& out, bool wantChar = false);
  IrNode* elem(int array, const Expr* e);
  IrNode* truth(IrNode* n) { return n; }
  // The statement a THEN, ELSE, WHEN or OTHERWISE governs; END there would
  // close the enclosing group from inside a branch, so it is refused.
  void branchBody(const Stmt* body, int line);
  void stmt(const Stmt* s);
  // One per statement kind that takes more than a call.
  void stSum(const Stmt* s);
  void stLabel(const Stmt* s);
  void stIf(const Stmt* s);
  void stDo(const Stmt* s);
  void stDoWhile(const Stmt* s);
  void stSelect(const Stmt* s);
  void stWhen(const Stmt* s);
  void stArray(const Stmt* s);
  void stRetain(const Stmt* s);
  void stLabelStmt(const Stmt* s);
  void stLength(const Stmt* s);
  void stGoto(const Stmt* s);
  void stReturn(const Stmt* s);
  void stCall(const Stmt* s);
  void stPut(const Stmt* s);
  void stOutargs(const Stmt* s);
  void stEndsub(const Stmt* s);
  void stLeave(const Stmt* s);
  void assign(const Stmt* s);
  void varianceForms();
  void assignTo(SymbolRecord* t, IrNode* v, int line);
  void doIter(const Stmt* s);
  void closeBlock(int line);
  void elseOf(int skip);
  // The statement list of the section and the position in it. They are members because elseOf()
  // looks ahead for an ELSE and moves idx_ past it.
  const std::vector<const Stmt*>* list_ = nullptr;
  size_t idx_ = 0;
  void routineStart(const Stmt* s);
  void depsOf(const IrNode* n, std::vector<SymbolRecord*>& out);
  // The symbols read through lag functions (under Lag nodes).
  void lagsOf(const IrNode* n, std::vector<SymbolRecord*>& out, bool lagged = false);
  // Whether a node yields text. The comparisons and the functions with a numeric result are CFunc
  // nodes too, so the operator alone does not tell.
  bool isChar(const IrNode* n) const {
    switch (n->op) {
      case IrOp::Str: return true;
      case IrOp::Sym: return n->sym->type == 'c';
      case IrOp::Elem: return P.arrays[(size_t)n->fn].chr;
      case IrOp::CFunc: return !charFnNumeric(n->fn);
      default: return false;
    }
  }
  void emitAll();
  void reserveCode();   // room for the code of S.ir at once
  Ref emit(const IrNode* n);
  Ref emitTo(const IrNode* n, Ref dest);
  Ref elemIndex(const IrNode* n);
  // Whose temporaries are being used: 0 for the main program, r + 1 for routine r. link() turns
  // the pair of region and number into an address.
  int region_ = 0;
  int temp() {
    int t = tempTop_++;
    tempMax_ = std::max(tempMax_, tempTop_);
    return t;
  }
  void push(uint8_t op, Ref d, Ref a, Ref b, int j, const IrNode* at, int line, uint8_t fn = 0, uint16_t n = 0);
  // labelPos_ maps a label number to its code position, -1 until placed. fixups_ lists the
  // instructions that jump, with their labels; they are patched at the end because a label may
  // come after its jump.
  std::vector<int> labelPos_;
  std::vector<std::pair<size_t, int>> fixups_;
  int curLine_ = 0;
  bool equationVar(SymbolRecord* s);
  void dertEquation(const std::string& stateName, SymbolRecord* dert, int line);
  // Index variables of iterative DO statements; an assignment to one inside the program does not
  // define an equation.
  std::set<SymbolRecord*> doIndex_;
};

// Decides whether an assignment to s defines an equation instead of setting a variable. That needs
// the model section, code outside routines and a plain numeric variable: not retained, not local,
// not a loop index, and without a period in its name. A declaration settles the matter, since then
// only an endogenous variable qualifies.
bool Compiler::equationVar(SymbolRecord* s) {
  if (sectionNo_ != 0 || routine_ >= 0 || s->kind != 'v' || s->type != 'n') return false;
  const std::string n = s->name;
  if (n.find('.') != std::string::npos || isSpecialName(n)) return false;
  SymExtra& x = P.extra(s);
  if (x.retained || x.local || doIndex_.count(s) || (symFlagB(s) & kSymBCompiler)) return false;
  auto d = P.decls.find(n);
  if (d != P.decls.end())
    return d->second == Decl::Endogenous;
  // Otherwise an assignment to a variable of the input data defines its equation.
  return s->column > 0;
}

// Inside a routine the locals are looked up first. An assignment to an unknown name makes a local
// called routine.name, so that T assigned in F becomes F.T, whereas a read of an unknown name
// refers to the program's variable. The caller must therefore say truly whether it assigns.
SymbolRecord* Compiler::symbolFor(const std::string& name, bool assign) {
  if (routine_ >= 0) {
    auto it = locals_.find(name);
    if (it != locals_.end()) return it->second;
    if (assign) {
      // A variable assigned inside a routine is local to it.
      Routine& r = P.routines[(size_t)routine_];
      SymbolRecord* l = P.findOrCreate(r.name + "." + name, 'v', 'n');
      P.extra(l).local = true;
      symFlagB(l) |= kSymBCompiler;
      r.locals.push_back(l);
      locals_[name] = l;
      return l;
    }
  }
  SymbolRecord* s = P.findOrCreate(name);
  return s;
}

// Appends to `out` the symbols whose current values n reads, without repeating one already there.
// Constants are left out.
void Compiler::depsOf(const IrNode* n, std::vector<SymbolRecord*>& out) {
  if (!n) return;
  // Lagged values are not this observation's dependencies; a difference
  // (DIF, ZDIF) is: it is the current value less a lagged one.
  if (n->op == IrOp::Lag && !(P.lags[(size_t)n->fn].kind == 1 || P.lags[(size_t)n->fn].kind == 3)) return;
  if (n->op == IrOp::Sym && n->sym->kind != 'l') {
    if (std::find(out.begin(), out.end(), n->sym) == out.end()) out.push_back(n->sym);
  }
  if (n->op == IrOp::Elem) {
    // The subscript is not known until the program runs, so an element reference depends on the
    // whole array.
    for (SymbolRecord* e : P.arrays[(size_t)n->fn].elems)
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  for (const IrNode* k : n->kids) depsOf(k, out);
}

void Compiler::lagsOf(const IrNode* n, std::vector<SymbolRecord*>& out, bool lagged) {
  if (!n) return;
  // Once below a lag, everything further down is read from earlier observations; the flag is
  // passed on and is not reset on the way down.
  if (n->op == IrOp::Lag) lagged = true;
  if (lagged && n->op == IrOp::Sym && n->sym->kind != 'l') {
    if (std::find(out.begin(), out.end(), n->sym) == out.end()) out.push_back(n->sym);
  }
  if (lagged && n->op == IrOp::Elem) {
    for (SymbolRecord* e : P.arrays[(size_t)n->fn].elems)
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  for (const IrNode* k : n->kids) lagsOf(k, out, lagged);
}

// Turns one written argument into one or more operands: x1-x3 adds three and a[*] one for each
// element. Argument counts have to be checked against `out`, not against the written list. Errors
// add nothing to it.
void Compiler::collectArgs(const Expr* e, IrKids& out, bool wantChar) {
  // OF lists: name ranges x1-x3 and a[*].
  if (e->kind == ExprKind::Binary && e->op == parse::kOpNameRange && e->kids.size() == 2 &&
      e->kids[0]->kind == ExprKind::Name && e->kids[1]->kind == ExprKind::Name) {
    const std::string a = e->kids[0]->text, b = e->kids[1]->text;
    std::vector<std::string> names;
    if (nameRange(e, names)) {
      for (const std::string& nm : names) {
        IrNode* n = node(IrOp::Sym, e->line, e->column);
        n->sym = symbolFor(nm, false);
        markRef(n->sym);
        out.push_back(n);
      }
      return;
    }
    error(e->line, "The variable range " + a + "-" + b + " is not valid.");
    return;
  }
  if (e->kind == ExprKind::Unary && e->op == parse::kOpAllElements && !e->kids.empty()) {
    const Expr* a = e->kids[0];
    std::string name = a->kind == ExprKind::Call ? a->text : a->text;
    SymbolRecord* s = P.find(name);
    if (!s || s->kind != 'a') {
      error(e->line, "Undefined array " + name + ".");
      return;
    }
    // The elements are numbered straight through, whatever the dimensions are; the value 1 set on
    // the node below tells elemIndex() to take the number as it stands, without bounds or strides.
    ArrayInfo& ar = P.arrays[(size_t)P.extra(s).arrayId];
    for (int k = 0; k < ar.size; ++k) {
      IrNode* n = node(IrOp::Elem, e->line, e->column);
      n->fn = P.extra(s).arrayId;
      IrNode* c = node(IrOp::Const, e->line);
      c->value = k;
      c->sym = nullptr;
      n->kids.push_back(c);
      n->value = 1;   // linear index already
      out.push_back(n);
    }
    return;
  }
  out.push_back(expr(e, wantChar));
}

IrNode* Compiler::elem(int array, const Expr* e) {
  ArrayInfo& ar = P.arrays[(size_t)array];
  IrNode* n = node(IrOp::Elem, e->line, e->column);
  n->fn = array;
  // With the wrong number of subscripts the node is returned without operands. That does no harm
  // to code generation, because the error keeps the section from getting that far.
  if (e->kids.size() != ar.lo.size()) {
    error(e->line, "The array " + std::string(ar.sym->name) + " has " + std::to_string(ar.lo.size()) +
                       " dimension(s) but is used with " + std::to_string(e->kids.size()) + " subscript(s).");
    return n;
  }
  for (const Expr* k : e->kids) n->kids.push_back(expr(k));
  return n;
}

// Resolves a name with parentheses in a fixed order: array, routine, array bound function, lag
// function, character function, numeric function. The first match wins, so moving one of these
// blocks changes the meaning of programs that use the same name twice.
IrNode* Compiler::call(const Expr* e) {
  const std::string& name = e->text;
  // Arrays first: a parenthesised reference to an array is an element.
  if (SymbolRecord* s = P.find(name); s && s->kind == 'a' && !e->ofList) {
    markRef(s);
    return elem(P.extra(s).arrayId, e);
  }
  if (const int fr = findRoutine(name); fr >= 0) {
    const size_t r = (size_t)fr;
    if (!P.routines[r].function) {
      error(e->line, "The subroutine " + name + " is used as a function.");
      return node(IrOp::Const, e->line);
    }
    IrNode* n = node(IrOp::Call, e->line, e->column);
    n->fn = (int)r;
    // OF lists are expanded here, so the count compared with the routine's arguments below is that
    // of the single values.
    for (const Expr* k : e->kids) collectArgs(k, n->kids);
    for (IrNode* k : n->kids)
      if (isChar(k)) error(e->line, "Type mismatch: the function " + name + " takes numeric arguments.");
    if (n->kids.size() != P.routines[r].args.size())
      error(e->line, "The function " + name + " takes " + std::to_string(P.routines[r].args.size()) +
                         " argument(s), not " + std::to_string(n->kids.size()) + ".");
    return n;
  }
  for (int k = 0; k < 3; ++k) {
    static const char* const boundNames[] = {"DIM", "LBOUND", "HBOUND"};
    const size_t n = std::strlen(boundNames[k]);
    if (name.compare(0, n, boundNames[k]) != 0) continue;
    if (name.size() == n) return arrayBound(e, k, 0);
    // The dimension may be part of the name: for DIM2 the rest after "DIM" is "2". One or two
    // digits without a leading zero are accepted; other spellings go on to the lookups below.
    if (name.size() - n <= 2 && name[n] != '0' && name.find_first_not_of("0123456789", n) == std::string::npos)
      return arrayBound(e, k, std::stoi(name.substr(n)));
  }
  int order = 0, kind = 0;
  if (lagName(name, order, kind)) {
    if (e->kids.size() != 1) {
      error(e->line, "The function " + name + " takes 1 argument, not " + std::to_string(e->kids.size()) + ".");
      return node(IrOp::Const, e->line);
    }
    IrNode* n = node(IrOp::Lag, e->line, e->column);
    IrNode* arg = expr(e->kids[0]);
    // Order 0 looks back at nothing: the lag is the argument itself, and the difference is the
    // constant 0. No slot is made.
    if (order == 0) return kind == 1 || kind == 3 ? [&] { IrNode* z = node(IrOp::Const, e->line); z->sym = P.constant(0, "0"); return z; }() : arg;
    n->kids.push_back(arg);
    LagSlot slot;
    slot.order = order;
    slot.kind = kind;
    // Each written lag has a ring of its own with one place per observation of its order, missing
    // until values have passed through. n->fn is the number of that slot, not of a function.
    slot.ring.assign((size_t)order, kMissing);
    n->fn = (int)P.lags.size();
    P.lags.push_back(slot);
    // A lag of an expression that itself holds lags reaches back by their
    // sum: DIF2(LAG3(y)) reads y five observations back.
    P.maxLag = std::max(P.maxLag, order + lagReach(P, arg));
    // The symbol records the largest order applied to it directly; lags of longer expressions show
    // up in P.maxLag only.
    if (arg->op == IrOp::Sym) arg->sym->lag = std::max(arg->sym->lag, order);
    return n;
  }
  if (const int cid = charFunctionId(name); cid >= 0 && (cid != cMissing || e->kids.size() == 1))
    return charCall(e, cid);
  int id = functionId(name);
  size_t skip = 0;
  if ((name == "CDF" || name == "PDF" || name == "LOGPDF" || name == "QUANTILE") && !e->kids.empty()) {
    // The distribution is named by a literal: CDF('NORMAL', x, ...).
    if (e->kids[0]->kind != ExprKind::String) {
      error(e->line, "The first argument of " + name + " must be a quoted distribution name.");
      return node(IrOp::Const, e->line);
    }
    const std::string& d = e->kids[0]->text;
    // The distribution becomes part of the function's name, as in CDF.NORMAL, and is then skipped
    // as an argument.
    id = functionId(name + "." + upper(d));
    if (id < 0) {
      error(e->line, "Unknown distribution '" + d + "' in " + name + ".");
      return node(IrOp::Const, e->line);
    }
    skip = 1;
  }
  if (id < 0) {
    // A lag of an order beyond the largest one is a lag all the same: say
    // the limit rather than that no such function exists.
    for (const char* lag : {"ZLAG", "ZDIF", "LAG", "DIF"}) {
      const size_t n = std::strlen(lag);
      // Five digits or more: LAG10000 has 8 characters, above 3 + 4, while LAG9999 has 7.
      if (name.size() > n + 4 && name.compare(0, n, lag) == 0 &&
          name.find_first_not_of("0123456789", n) == std::string::npos) {
        error(e->line, "The order of " + name + " is larger than 9999, the largest order of the LAG, DIF, ZLAG and "
                       "ZDIF functions.");
        return node(IrOp::Const, e->line);
      }
    }
    error(e->line, "Undefined function or array " + name + ".");
    return node(IrOp::Const, e->line);
  }
  IrNode* n = node(IrOp::Func, e->line, e->column);
  n->fn = id;
  for (size_t i = skip; i < e->kids.size(); ++i) collectArgs(e->kids[i], n->kids);
  int lo = 0, hi = 0;
  functionArity(id, lo, hi);
  // Counted after OF lists are expanded: SUM(OF x1-x3) has three arguments.
  const int got = (int)n->kids.size();
  if (got < lo || (hi >= 0 && got > hi)) {
    std::string want = hi < 0 ? "at least " + std::to_string(lo) : lo == hi ? std::to_string(lo)
                                                                              : std::to_string(lo) + " to " + std::to_string(hi);
    error(e->line, "The function " + name + " takes " + want + " argument(s), not " + std::to_string(got) + ".");
  }
  for (IrNode* k : n->kids)
    if (isChar(k)) error(e->line, "Type mismatch: the function " + name + " takes numeric arguments.");
  // Noted for the whole program, not for the section.
  if (functionUsesDraws(id)) P.usesDraws = true;
  return n;
}

// DIM, LBOUND and HBOUND of an array, known when compiling: DIMn(a) or
// DIM(a, n) for dimension n (0 in `dimension`: not in the name).
IrNode* Compiler::arrayBound(const Expr* e, int kind, int dimension) {
  const std::string& name = e->text;
  IrNode* n = node(IrOp::Sym, e->line, e->column);
  // A constant 0 stands in for the result until the arguments have passed, so each error path can
  // return n as it is.
  n->sym = P.constant(0, "0");
  // With the dimension in the name the array is the sole argument; otherwise a second one may give
  // the dimension, and 1 is assumed without it.
  const size_t want = dimension ? 1 : 2;
  if (e->kids.empty() || e->kids.size() > want) {
    error(e->line, "The function " + name + " takes " + (want == 1 ? std::string("1") : std::string("1 or 2")) +
                       " argument(s), not " + std::to_string(e->kids.size()) + ".");
    return n;
  }
  SymbolRecord* a = e->kids[0]->kind == ExprKind::Name ? P.find(e->kids[0]->text) : nullptr;
  if (!a || a->kind != 'a') {
    error(e->line, "The first argument of " + name + " must be an array.");
    return n;
  }
  markRef(a);
  if (e->kids.size() == 2) {
    const Expr* d = e->kids[1];
    if (d->kind != ExprKind::Number || d->number != std::floor(d->number) || std::fabs(d->number) > 1e6) {
      error(e->line, "The dimension in " + name + " must be a whole number.");
      return n;
    }
    dimension = (int)d->number;
  }
  if (dimension == 0) dimension = 1;
  const ArrayInfo& ar = P.arrays[(size_t)P.extra(a).arrayId];
  if (dimension < 1 || dimension > (int)ar.lo.size()) {
    error(e->line, "The array " + std::string(a->name) + " has no dimension " + std::to_string(dimension) + ".");
    return n;
  }
  // For an array declared 0:4 the stored bounds are 0 and 4, which gives DIM 5, LBOUND 0 and
  // HBOUND 4.
  const int lo = ar.lo[(size_t)dimension - 1], hi = ar.hi[(size_t)dimension - 1];
  const double v = kind == 0 ? hi - lo + 1 : kind == 1 ? lo : hi;
  n->sym = P.constant(v, numText(v));
  return n;
}

// Expressions deeper than this are refused (trees the parser builds are
// never deeper): every pass over the intermediate form walks it recursively.
constexpr int kMaxExprDepth = parse::kMaxTreeDepth;

IrNode* Compiler::expr(const Expr* e, bool wantChar) {
  // Guards the recursion of this function and of the later passes. tooDeep_ limits the message to
  // one per statement; stmt() clears it. The constant returned in place of the operand lets the
  // callers finish.
  if (depth_ >= kMaxExprDepth) {
    if (!tooDeep_)
      error(e ? e->line : curLine_, "The expression is nested more than " + std::to_string(kMaxExprDepth) +
                                        " operations deep.");
    tooDeep_ = true;
    return node(IrOp::Const, e ? e->line : curLine_);
  }
  ++depth_;
  // wantChar says that the caller accepts text. When it does not, names and literals are reported
  // inside exprNode() and the remaining character results just below, so that one mistake gives
  // one message.
  IrNode* n = exprNode(e, wantChar);
  --depth_;
  // Names and literals report a mismatch themselves.
  if (!wantChar && isChar(n) && n->op != IrOp::Str && n->op != IrOp::Sym)
    error(e->line, n->op == IrOp::CFunc && n->fn == cConcat
                       ? "Type mismatch: concatenation gives a character value in a numeric expression."
                       : n->op == IrOp::Elem
                           ? "Type mismatch: an element of the character array " + std::string(P.arrays[(size_t)n->fn].sym->name) +
                                 " is used as a number."
                           : "Type mismatch: the character value " + irText(n) + " is used as a number.");
  return n;
}

// One OR over every term, as a balanced tree.
IrNode* Compiler::anyOf(std::vector<IrNode*> terms, int line) {
  if (terms.empty()) return node(IrOp::Const, line);
  while (terms.size() > 1) {
    std::vector<IrNode*> next;
    // Pairs neighbours and carries an odd one over. A list of 1000 values becomes a tree 10 levels
    // deep; a chain would be 999 deep and far beyond what the recursive passes should meet.
    for (size_t i = 0; i + 1 < terms.size(); i += 2) {
      IrNode* o = node(IrOp::Or, line);
      o->kids = {terms[i], terms[i + 1]};
      next.push_back(o);
    }
    if (terms.size() % 2) next.push_back(terms.back());
    terms = std::move(next);
  }
  return terms[0];
}

// Translates one parser node and its operands. Whatever happens, a node comes back and not null,
// an error giving a constant; the callers use the result without a test.
IrNode* Compiler::exprNode(const Expr* e, bool wantChar) {
  if (!e) return node(IrOp::Const, 0);
  switch (e->kind) {
    case ExprKind::Name: {
      SymbolRecord* s = symbolFor(e->text, false);
      if (s->kind == 'a') {
        error(e->line, "The array " + e->text + " is used without a subscript.");
        return node(IrOp::Const, e->line);
      }
      markRef(s);
      IrNode* n = node(IrOp::Sym, e->line, e->column);
      n->sym = s;
      if (s->type == 'c' && !wantChar) error(e->line, "Type mismatch: the character variable " + e->text + " is used as a number.");
      return n;
    }
    case ExprKind::Compound: {
      // Looked up among the program's symbols directly, so a routine's locals do not hide it.
      SymbolRecord* s = P.findOrCreate(e->text);
      markRef(s);
      IrNode* n = node(IrOp::Sym, e->line, e->column);
      n->sym = s;
      return n;
    }
    case ExprKind::Number: {
      IrNode* n = node(IrOp::Const, e->line, e->column);
      n->value = e->number;
      return n;
    }
    case ExprKind::Date: case ExprKind::Time: case ExprKind::DateTime: {
      IrNode* n = node(IrOp::Const, e->line, e->column);
      n->value = e->number;
      return n;
    }
    case ExprKind::Missing: {
      IrNode* n = node(IrOp::Const, e->line, e->column);
      // The kinds of missing value differ in their bits: "._" and ".A" to ".Z" have patterns of
      // their own, and other spellings get the ordinary one.
      uint64_t bits = kMissingBits;
      if (e->text.size() == 2 && e->text[1] == '_') bits = kMissingUnderscoreBits;
      else if (e->text.size() == 2 && e->text[1] >= 'A' && e->text[1] <= 'Z') bits = missingLetterBits(e->text[1]);
      n->value = std::bit_cast<double>(bits);
      return n;
    }
    case ExprKind::String: {
      IrNode* n = node(IrOp::Str, e->line, e->column);
      n->text = e->text;
      if (!wantChar) error(e->line, "Type mismatch: the text '" + e->text + "' is used as a number.");
      return n;
    }
    case ExprKind::Unary: {
      if (e->kids.empty()) break;
      // A unary plus leaves no node behind; its operand is simply read as a number.
      if (e->op == parse::kOpPlus) return expr(e->kids[0]);
      IrNode* n = node(e->op == parse::kOpNeg ? IrOp::Neg : IrOp::Not, e->line, e->column);
      if (e->op != parse::kOpNeg && e->op != parse::kOpNot) {
        error(e->line, "This operator cannot be used in an expression.");
        return node(IrOp::Const, e->line);
      }
      n->kids.push_back(expr(e->kids[0]));
      return n;
    }
    case ExprKind::Binary: {
      if (e->kids.size() != 2) break;
      // Indexed by the parser's operator code. The two Const entries are holes: code 0 is refused
      // by the range test, and concatenation is dealt with before the table is used.
      static const IrOp ops[] = {IrOp::Const, IrOp::Or, IrOp::And, IrOp::Eq, IrOp::Ne, IrOp::Lt, IrOp::Le,
                                 IrOp::Gt, IrOp::Ge, IrOp::Const, IrOp::Add, IrOp::Sub, IrOp::Mul, IrOp::Div,
                                 IrOp::Max, IrOp::Min, IrOp::Pow};
      if (e->op < 1 || e->op > 16) {
        error(e->line, "This operator cannot be used in an expression.");
        return node(IrOp::Const, e->line);
      }
      if (e->op == parse::kOpConcat) {
        IrNode* n = node(IrOp::CFunc, e->line, e->column);
        n->fn = cConcat;
        n->kids = {expr(e->kids[0], true), expr(e->kids[1], true)};
        if (!isChar(n->kids[0]) || !isChar(n->kids[1]))
          error(e->line, "Type mismatch: the operator || takes character values.");
        return n;
      }
      // Comparisons are the operators here that take numbers or text, so their operands are read
      // with text allowed and charCompare() checks that both sides agree.
      const bool cmp = e->op >= parse::kOpEq && e->op <= parse::kOpGe;
      IrNode* l = expr(e->kids[0], cmp);
      IrNode* r = expr(e->kids[1], cmp);
      if (cmp) return charCompare(ops[e->op], l, r, e->line, e->column);
      IrNode* n = node(ops[e->op], e->line, e->column);
      n->kids = {l, r};
      return n;
    }
    case ExprKind::Call: return call(e);
    case ExprKind::In: {
      if (e->kids.empty()) break;
      IrNode* x = expr(e->kids[0], true);
      std::vector<IrNode*> terms;
      for (size_t i = 1; i < e->kids.size(); ++i) {
        // The same node x serves as the left side of every comparison, so the form is a graph here
        // and not a strict tree. A pass that changes nodes in place would change x for all the
        // terms.
        terms.push_back(charCompare(IrOp::Eq, x, expr(e->kids[i], true), e->line, e->column));
      }
      IrNode* acc = anyOf(std::move(terms), e->line);
      // A nonzero operator marks NOT IN.
      if (e->op) {
        IrNode* nn = node(IrOp::Not, e->line);
        nn->kids = {acc};
        return nn;
      }
      return acc;
    }
    default: break;
  }
  error(e->line, "This operand cannot be used in an expression.");
  return node(IrOp::Const, e->line);
}

// ---------------------------------------------------------- character values
bool Compiler::freshVar(SymbolRecord* s) const {
  // A variable that is still nothing but a name: numeric by default, not read, assigned, declared,
  // bound or taken from the data. Its type can change, since no compiled code depends on it yet.
  const SymExtra& x = P.extra(s);
  const std::string n = s->name;
  return s->kind == 'v' && s->type == 'n' && s->column < 1 &&
         !(symFlagA(s) & (kSymAAssigned | kSymAReferenced | kSymAData | kSymACreated)) &&
         !(symFlagB(s) & kSymBCompiler) && !x.bound && !x.hasInit && !x.local && !x.equation && !P.decls.count(n) &&
         n.find('.') == std::string::npos && !isSpecialName(n);
}

void Compiler::makeChar(SymbolRecord* s, int len) {
  len = std::clamp(len, 1, 32767);
  SymExtra& x = P.extra(s);
  s->type = 'c';
  // s->text points into the symbol's own string, so it has to be taken again whenever that string
  // is assigned a new length.
  x.more().textValue.assign((size_t)len, ' ');
  s->text = x.more().textValue.data();
  s->length = len;
}

// The length a new variable takes from a value: a literal's or a
// variable's own, the sum for ||, the first argument's for the functions
// that keep it, the format's width for PUT, 200 otherwise.
int Compiler::charLen(const IrNode* n) const {
  switch (n->op) {
    case IrOp::Str: return std::max<int>(1, (int)n->text.size());
    case IrOp::Sym: return std::max(1, n->sym->length);
    case IrOp::Elem: return P.arrays[(size_t)n->fn].length;
    case IrOp::CFunc: break;
    default: return 200;
  }
  switch (n->fn) {
    // The sum is held to 32767, the longest value a character variable can have here.
    case cConcat: return std::min(32767, charLen(n->kids[0]) + charLen(n->kids[1]));
    case cSubstr: case cTrim: case cTrimn: case cLeft: case cRight: case cStrip: case cUpcase: case cLowcase:
    case cCompress:
      return n->kids.empty() || !isChar(n->kids[0]) ? 200 : charLen(n->kids[0]);
    case cPut: {
      char kind;
      int w = 0, d = 0;
      // PUT(x, 8.2) gives 8, the width of the format.
      return charFormat(n->text, kind, w, d) ? w : 200;
    }
    default: return 200;
  }
}

// Room for the longest value an operation can give.
int Compiler::charCap(const IrNode* n) const {
  if (n->op == IrOp::CFunc && (n->fn == cCat || n->fn == cCats || n->fn == cCatt || n->fn == cCatx)) {
    long sum = 0;
    // A number among the items of a CAT function is counted as 32 characters; its text has at most
    // 12 significant digits. CATX adds a separator per operand: with a one-character separator and
    // two items of 8 the room is 1 + 8 + 8 + 3 = 20.
    for (const IrNode* k : n->kids) sum += isChar(k) ? charCap(k) : 32;
    if (n->fn == cCatx && !n->kids.empty()) sum += (long)charCap(n->kids[0]) * (long)n->kids.size();
    // This sizes a reservation, not a limit: the temporary may still grow, and the bound keeps a
    // long list from claiming memory it may not need.
    return (int)std::min<long>(sum, 1 << 20);
  }
  if (n->op == IrOp::CFunc && n->fn == cConcat) return charCap(n->kids[0]) + charCap(n->kids[1]);
  if (n->op == IrOp::Str) return (int)n->text.size();
  return charLen(n);
}

IrNode* Compiler::charCompare(IrOp op, IrNode* l, IrNode* r, int line, int col) {
  IrNode* n;
  if (isChar(l) || isChar(r)) {
    if (!(isChar(l) && isChar(r))) error(line, "Type mismatch: a character value is compared with a number.");
    n = node(IrOp::CFunc, line, col);
    // Moves from one enumeration to the other by distance, which holds as long as both list =, ^=,
    // <, <=, > and >= in that order.
    n->fn = cEq + ((int)op - (int)IrOp::Eq);
  } else {
    n = node(op, line, col);
  }
  n->kids = {l, r};
  return n;
}

IrNode* Compiler::charCall(const Expr* e, int id) {
  const std::string& name = e->text;
  IrNode* n = node(IrOp::CFunc, e->line, e->column);
  n->fn = id;
  if (id == cMissing) {
    // MISSING of a number stays the numeric function.
    n->kids = {expr(e->kids[0], true)};
    // Whether the argument is text is known only after it has been compiled, so the node starts as
    // the character function and is changed here when the argument turns out numeric.
    if (!isChar(n->kids[0])) {
      n->op = IrOp::Func;
      n->fn = functionId("MISSING");
    }
    return n;
  }
  bool haveFormat = false;
  for (size_t k = 0; k < e->kids.size(); ++k) {
    const Expr* a = e->kids[k];
    const char kind = charFunctionArg(id, (int)k);
    if (kind != 'f') {
      // Arguments that are not formats become operands. Text is let in except where a number is
      // required; whether text was required is checked after the count.
      collectArgs(a, n->kids, kind != 'n');
      continue;
    }
    // A format: 8.2, 8., or quoted ('BEST12.', '$5.', 'Z6.2').
    std::string text = a->kind == ExprKind::String ? a->text : a->kind == ExprKind::Number ? a->text : std::string();
    // A number without its spelling is written back as a format: 8 becomes "8." and 8.2 stays
    // "8.2".
    if (a->kind == ExprKind::Number && text.empty()) text = numText(a->number) + (a->number == std::floor(a->number) ? "." : "");
    char fk;
    int w, d;
    if (!charFormat(text, fk, w, d)) {
      error(e->line, "The format of " + name + " must be w.d, BESTw., Zw.d or $w. (a name quoted), not " +
                         (text.empty() ? std::string("this operand") : text) + ".");
      return n;
    }
    // The format is kept as text in the node rather than as an operand; the emitter parses it
    // again for the width and decimals.
    n->text = text;
    haveFormat = true;
  }
  int lo = 0, hi = 0;
  charFunctionArity(id, lo, hi);
  // The format is not among the operands, so it is added to the count: PUT(x, 8.2) has one operand
  // and counts as two arguments.
  const int got = (int)n->kids.size() + (haveFormat ? 1 : 0);
  if (got < lo || (hi >= 0 && got > hi)) {
    std::string want = hi < 0 ? "at least " + std::to_string(lo) : lo == hi ? std::to_string(lo)
                                                                              : std::to_string(lo) + " to " + std::to_string(hi);
    error(e->line, "The function " + name + " takes " + want + " argument(s), not " + std::to_string(got) + ".");
    return n;
  }
  for (size_t k = 0; k < n->kids.size(); ++k)
    if (charFunctionArg(id, (int)k) == 'c' && !isChar(n->kids[k]))
      error(e->line, "Type mismatch: argument " + std::to_string(k + 1) + " of the function " + name +
                         " must be a character value.");
  if (id == cPut || id == cInput) {
    char fk;
    int w, d;
    charFormat(n->text, fk, w, d);
    if (id == cInput && fk == '$')
      error(e->line, "Type mismatch: INPUT reads a number here; the $ informat gives a character value.");
    else if (id == cPut && (fk == '$') != isChar(n->kids[0]))
      error(e->line, std::string("Type mismatch: PUT of a ") + (isChar(n->kids[0]) ? "character value needs a $ format."
                                                                                   : "number needs a numeric format."));
  }
  return n;
}

// The common end of assignments to a symbol, whether written or generated: it checks target and
// type, marks the target assigned, adds to its dependencies and appends the statement. On an error
// nothing is recorded and no statement is added.
void Compiler::assignTo(SymbolRecord* t, IrNode* v, int line) {
  if (t->kind == 'l') {
    error(line, "A constant cannot be assigned.");
    return;
  }
  if (t->kind == 'a') {
    error(line, "The array " + std::string(t->name) + " is assigned without a subscript.");
    return;
  }
  if ((t->type == 'c') != isChar(v)) {
    error(line, "Type mismatch in the assignment to " + std::string(t->name) + ".");
    return;
  }
  symFlagA(t) |= kSymAAssigned;
  SymExtra& x = P.extra(t);
  std::vector<SymbolRecord*> deps;
  depsOf(v, deps);
  // Dependencies gather over all assignments to t: with one in THEN and another in ELSE, t depends
  // on what both of them read.
  for (SymbolRecord* d : deps)
    if (std::find(x.links().depsDirect.begin(), x.links().depsDirect.end(), d) == x.links().depsDirect.end())
      x.more().depsDirect.push_back(d);
  std::vector<SymbolRecord*> lags;
  lagsOf(v, lags);
  for (SymbolRecord* d : lags)
    if (std::find(x.links().lagsDirect.begin(), x.links().lagsDirect.end(), d) == x.links().lagsDirect.end())
      x.more().lagsDirect.push_back(d);
  IrStmt& s = add(IrKind::Assign, line);
  s.target = t;
  s.value = v;
}

void Compiler::assign(const Stmt* s) {
  if (s->operands.size() < 2) return;
  const Expr* t = s->operands[0];
  // A target with parentheses is an array element; names that are not arrays are refused here.
  if (t->kind == ExprKind::Call) {
    SymbolRecord* a = P.find(t->text);
    if (!a || a->kind != 'a') {
      error(s->line, "Undefined array " + t->text + ".");
      return;
    }
    IrNode* el = elem(P.extra(a).arrayId, t);
    const bool chr = P.arrays[(size_t)P.extra(a).arrayId].chr;
    IrNode* v = expr(s->operands[1], chr);
    if (isChar(v) != chr) {
      error(s->line, "Type mismatch in the assignment to an element of " + t->text + ".");
      return;
    }
    ArrayInfo& ar = P.arrays[(size_t)P.extra(a).arrayId];
    std::vector<SymbolRecord*> deps;
    depsOf(v, deps);
    std::vector<SymbolRecord*> lags;
    lagsOf(v, lags);
    // Which element is set is known only when the program runs, so each variable of the array is
    // marked assigned and takes on the dependencies. A temporary array has no element symbols and
    // passes through this loop without effect.
    for (SymbolRecord* e : ar.elems) {
      symFlagA(e) |= kSymAAssigned;
      for (SymbolRecord* d : deps) P.extra(e).more().depsDirect.push_back(d);
      for (SymbolRecord* d : lags) P.extra(e).more().lagsDirect.push_back(d);
    }
    IrStmt& st = add(IrKind::Assign, s->line);
    st.elem = el;
    st.value = v;
    return;
  }
  std::string name = t->text;
  SymbolRecord* target = t->kind == ExprKind::Compound ? P.findOrCreate(name) : symbolFor(name, true);
  // A new variable first assigned a character value is a character variable.
  const bool fresh = t->kind == ExprKind::Name && routine_ < 0 && freshVar(target);
  IrNode* v = expr(s->operands[1], target->type == 'c' || fresh);
  // Unless the value reads the variable itself: it is a number there.
  if (fresh && isChar(v) && !(symFlagA(target) & kSymAReferenced)) makeChar(target, charLen(v));
  // For an equation variable the statement does not store into y. PRED.y takes the value, and
  // further generated statements follow in the order in which they need each other's results.
  if (equationVar(target)) {
    // y = expr: PRED.y gets the value, RESID.y = PRED.y - ACTUAL.y.
    P.extra(target).equation = true;
    symFlagA(target) |= kSymAAssigned;
    SymbolRecord* pred = P.findOrCreate("PRED." + name);
    SymbolRecord* resid = P.findOrCreate("RESID." + name);
    SymbolRecord* actual = P.findOrCreate("ACTUAL." + name);
    for (SymbolRecord* q : {pred, resid, actual}) symFlagB(q) |= kSymBCompiler;
    assignTo(pred, v, s->line);
    IrNode* a = node(IrOp::Sym, s->line);
    a->sym = actual;
    IrNode* p = node(IrOp::Sym, s->line);
    p->sym = pred;
    IrNode* r = node(IrOp::Sub, s->line);
    r->kids = {p, a};
    assignTo(resid, r, s->line);
    // The residual depends on what the prediction does and on y itself.
    SymLinks& rx = P.extra(resid).more();
    // assignTo() recorded PRED.y and ACTUAL.y as what the residual reads. These are replaced by
    // the prediction's own dependencies plus y, so that the list leads to the variables of the
    // model.
    rx.depsDirect.clear();
    for (SymbolRecord* d : P.extra(pred).links().depsDirect) rx.depsDirect.push_back(d);
    rx.lagsDirect = P.extra(pred).links().lagsDirect;
    if (std::find(rx.depsDirect.begin(), rx.depsDirect.end(), target) == rx.depsDirect.end())
      rx.depsDirect.push_back(target);
    if (hasDert_ && sectionNo_ == 0 && routine_ < 0) {
      // The implicit form reads y itself, not its ACTUAL. copy: the
      // integration moves y inside one run of the program's caller.
      SymbolRecord* lhs = P.findOrCreate("LHS." + name);
      symFlagB(lhs) |= kSymBCompiler;
      IrNode* lp = node(IrOp::Sym, s->line);
      lp->sym = pred;
      IrNode* ly = node(IrOp::Sym, s->line);
      ly->sym = target;
      IrNode* l = node(IrOp::Sub, s->line);
      l->kids = {lp, ly};
      assignTo(lhs, l, s->line);
      SymLinks& lx = P.extra(lhs).more();
      lx.depsDirect = rx.depsDirect;
      lx.lagsDirect = rx.lagsDirect;
    }
    // The Seidel sweep's assignment of y follows the statement (emitted
    // with it); a statement inside a routine, or a prediction reading y
    // itself, keeps y out of it.
    SymExtra& yx = P.extra(target);
    const auto& pd = P.extra(pred).links().depsDirect;
    if (sectionNo_ != 0 || routine_ >= 0 || std::find(pd.begin(), pd.end(), target) != pd.end()) {
      yx.seidelUnfit = true;
    } else {
      // A slot is handed out once and kept when the section is compiled again, so P.seidelSlots
      // grows with new variables and not with recompilation.
      if (yx.seidelSlot < 0) yx.seidelSlot = P.seidelSlots++;
      SymExtra& sx = P.extra(resid);
      // The marks sit on RESID.y because its assignment is the last of the pair; emitAll() finds
      // them there and adds the sweep's instruction after it.
      sx.seidelVar = target;
      sx.seidelPred = pred;
    }
    // ACTUAL.y is filled from y at the start of the model's code. Tying the pair to the first
    // registration keeps the copy from being emitted twice for a variable with two assignments.
    if (addEqVar(target)) P.actualCopies.emplace_back(actual, target);
    return;
  }
  if (hasDert_ && sectionNo_ == 0 && routine_ < 0) {
    // A plain numeric variable assigned after a statement read it: that
    // statement saw the value the integration supplies, so the variable
    // gets the implicit form LHS.y = value - y (made before the
    // assignment, from the incoming y) like an equation's variable.
    const bool plain = t->kind == ExprKind::Name && target->kind == 'v' && target->type == 'n' &&
                       name.find('.') == std::string::npos && name.rfind("_", 0) != 0;
    // A retained variable read first means its value of the previous run.
    if (plain && readSoFar_.count(target) && !P.extra(target).retained) {
      SymbolRecord* lhs = P.findOrCreate("LHS." + name);
      symFlagB(lhs) |= kSymBCompiler;
      IrNode* ly = node(IrOp::Sym, s->line);
      ly->sym = target;
      IrNode* l = node(IrOp::Sub, s->line);
      l->kids = {v, ly};
      assignTo(lhs, l, s->line);
      SymLinks& lx = P.extra(lhs).more();
      if (std::find(lx.depsDirect.begin(), lx.depsDirect.end(), target) == lx.depsDirect.end())
        lx.depsDirect.push_back(target);
      P.extra(target).implicitForm = true;
    }
    // What this statement reads joins the set only after the test above, so x = x + 1 does not by
    // itself give x an implicit form; a later assignment to x does.
    std::vector<SymbolRecord*> read;
    depsOf(v, read);
    readSoFar_.insert(read.begin(), read.end());
  }
  assignTo(target, v, s->line);
  // A prefix test; the name after the five characters of "DERT." is the state.
  if (name.rfind("DERT.", 0) == 0) dertEquation(name.substr(5), target, s->line);
}

// dert.y = expr: y is the state the integration carries. Its equation
// compares the integrated state with the observed value, which the
// procedure stores in ACTUAL.y itself (the program runs many times per
// observation with y set to the state, so it cannot copy it).
void Compiler::dertEquation(const std::string& stateName, SymbolRecord* dert, int line) {
  if (sectionNo_ != 0 || routine_ >= 0 || stateName.empty() || stateName.find('.') != std::string::npos) return;
  // The state may not have been mentioned yet, so it is created when the lookup finds nothing.
  SymbolRecord* y = P.find(stateName);
  if (!y) y = symbolFor(stateName, false);
  if (!y || y->kind != 'v' || y->type != 'n') return;
  // The integration assigns the state; its value follows its equation.
  P.extra(y).equation = true;
  symFlagA(y) |= kSymAAssigned;
  // Gives the state its derivative as a dependency, through which it reaches whatever the
  // derivative reads.
  auto& yd = P.extra(y).more().depsDirect;
  if (std::find(yd.begin(), yd.end(), dert) == yd.end()) yd.push_back(dert);
  SymbolRecord* resid = P.findOrCreate("RESID." + stateName);
  SymbolRecord* actual = P.findOrCreate("ACTUAL." + stateName);
  for (SymbolRecord* q : {resid, actual}) symFlagB(q) |= kSymBCompiler;
  IrNode* a = node(IrOp::Sym, line);
  a->sym = actual;
  IrNode* p = node(IrOp::Sym, line);
  p->sym = y;
  IrNode* r = node(IrOp::Sub, line);
  r->kids = {p, a};
  assignTo(resid, r, line);
  // The state depends on everything its derivative does.
  SymLinks& rx = P.extra(resid).more();
  rx.depsDirect.clear();
  rx.depsDirect.push_back(y);
  rx.depsDirect.push_back(dert);
  addEqVar(y);
  // DERT.y may be assigned in several branches; the pair of derivative and state is listed once.
  if (std::find(P.dertStates.begin(), P.dertStates.end(), std::make_pair(dert, y)) == P.dertStates.end())
    P.dertStates.emplace_back(dert, y);
}

// Compiles the head of DO i = ...; the end of the loop is left to closeBlock(). With one
// specification the body stands in line between the test and the increment. With several, such as
// DO i = 1 TO 3, 7, each gets a small driver that calls the shared body with LINK, and the body
// follows the last driver.
void Compiler::doIter(const Stmt* s) {
  const auto& ops = s->operands;
  if (ops.empty() || ops[0]->kind != ExprKind::Name) {
    error(s->line, "The DO statement needs an index variable.");
    return;
  }
  SymbolRecord* var = symbolFor(ops[0]->text, true);
  // Entered before the body is compiled, so an assignment to the index in there is an ordinary
  // one.
  doIndex_.insert(var);
  symFlagA(var) |= kSymAAssigned;
  struct Spec { const Expr* start = nullptr; const Expr* to = nullptr; const Expr* by = nullptr;
                const Expr* whileC = nullptr; const Expr* untilC = nullptr; };
  std::vector<Spec> specs;
  // The operands arrive as a flat list: one without a role starts a new specification, and TO, BY,
  // WHILE and UNTIL belong to the latest one.
  for (size_t i = 1; i < ops.size(); ++i) {
    const Expr* e = ops[i];
    switch (e->role) {
      case parse::kRoleTo: if (!specs.empty()) specs.back().to = e; break;
      case parse::kRoleBy: if (!specs.empty()) specs.back().by = e; break;
      case parse::kRoleWhile: if (!specs.empty()) specs.back().whileC = e; break;
      case parse::kRoleUntil: if (!specs.empty()) specs.back().untilC = e; break;
      default: specs.emplace_back().start = e; break;
    }
  }
  if (specs.empty()) {
    error(s->line, "The DO statement needs a start value.");
    return;
  }
  Block b;
  b.line = s->line;
  b.var = var;
  b.end = newLabel();
  b.cont = newLabel();
  auto varNode = [&] { IrNode* n = node(IrOp::Sym, s->line); n->sym = var; return n; };
  // Each specification runs the body through an internal LINK when there are
  // several; one specification runs it in line.
  const bool list = specs.size() > 1;
  const int body = newLabel();
  // LEAVE in the body sets the flag and returns to the driver, which stops.
  IrNode* notLeft = nullptr;
  if (list) {
    // The symbol count in the name tells the flags of different loops apart; the same scheme names
    // the TO and BY variables.
    b.leaveFlag = P.create("_DOLV" + std::to_string(P.syms.size()), 'v', 'n');
    symFlagB(b.leaveFlag) |= kSymBCompiler;
    IrNode* zero = node(IrOp::Sym, s->line);
    zero->sym = P.constant(0, "0");
    assignTo(b.leaveFlag, zero, s->line);
    IrNode* flag = node(IrOp::Sym, s->line);
    flag->sym = b.leaveFlag;
    // One node, used again in the test after each driver's LINK.
    notLeft = node(IrOp::Not, s->line);
    notLeft->kids = {flag};
  }
  for (size_t k = 0; k < specs.size(); ++k) {
    const Spec& sp = specs[k];
    // The index is set before TO and BY are evaluated, so an index named in those expressions has
    // its start value there.
    assignTo(var, expr(sp.start), s->line);
    const int top = newLabel(), next = newLabel();
    SymbolRecord* toSym = nullptr;
    SymbolRecord* bySym = nullptr;
    // Without TO and BY a specification runs the body once; BY without TO
    // steps until WHILE or UNTIL (or LEAVE) ends the loop.
    if (sp.to || sp.by) {
      bySym = P.create("_DOBY" + std::to_string(P.syms.size()), 'v', 'n');
      symFlagB(bySym) |= kSymBCompiler;
    }
    if (sp.to) {
      toSym = P.create("_DOTO" + std::to_string(P.syms.size()), 'v', 'n');
      symFlagB(toSym) |= kSymBCompiler;
      // Copied into a variable of the loop: changes the body makes to what TO was computed from do
      // not move the limit.
      assignTo(toSym, expr(sp.to), s->line);
    }
    if (bySym) {
      // A literal 0 is refused while compiling; the check emitted below catches a computed one
      // when the loop starts. The default step of 1 needs neither.
      if (sp.by && sp.by->kind == ExprKind::Number && sp.by->number == 0)
        error(s->line, "The BY value of the DO loop is 0: the loop would never end.");
      IrNode* byv;
      if (sp.by) byv = expr(sp.by);
      else { byv = node(IrOp::Sym, s->line); byv->sym = P.constant(1, "1"); }
      assignTo(bySym, byv, s->line);
      if (sp.by) {
        // A BY that is 0 when the loop starts is a failure, not a silent loop.
        const int ok = newLabel();
        IrNode* by = node(IrOp::Sym, s->line);
        by->sym = bySym;
        IrNode* zero = node(IrOp::Sym, s->line);
        zero->sym = P.constant(0, "0");
        IrNode* isZero = node(IrOp::Eq, s->line);
        isZero->kids = {by, zero};
        IrStmt& j = add(IrKind::JumpFalse, s->line);
        j.value = isZero;
        j.label = ok;
        add(IrKind::Fail, s->line).texts.push_back("The BY value of the DO loop is 0: the loop would never end.");
        add(IrKind::Label, s->line).label = ok;
      }
    }
    add(IrKind::Label, s->line).label = top;
    if (toSym) {
      // (by > 0 and var > to) or (by <= 0 and var < to) ends the loop.
      auto sym = [&](SymbolRecord* q) { IrNode* n = node(IrOp::Sym, s->line); n->sym = q; return n; };
      IrNode* zero = node(IrOp::Sym, s->line);
      zero->sym = P.constant(0, "0");
      // With DO i = 1 TO 3 the step is positive and the loop ends when i reaches 4, the value i
      // keeps afterwards. With a step of -1 the second half applies and i must fall below the
      // limit. The node `pos` is shared by both halves.
      IrNode* pos = node(IrOp::Gt, s->line); pos->kids = {sym(bySym), zero};
      IrNode* gt = node(IrOp::Gt, s->line); gt->kids = {varNode(), sym(toSym)};
      IrNode* a1 = node(IrOp::And, s->line); a1->kids = {pos, gt};
      IrNode* npos = node(IrOp::Not, s->line); npos->kids = {pos};
      IrNode* lt = node(IrOp::Lt, s->line); lt->kids = {varNode(), sym(toSym)};
      IrNode* a2 = node(IrOp::And, s->line); a2->kids = {npos, lt};
      IrNode* o = node(IrOp::Or, s->line); o->kids = {a1, a2};
      IrNode* inside = node(IrOp::Not, s->line); inside->kids = {o};
      IrStmt& j = add(IrKind::JumpFalse, s->line);
      j.value = inside;
      j.label = next;
    }
    if (sp.whileC) {
      // WHILE comes after the limit and before the body, so a condition that is false at the start
      // means no pass at all.
      IrStmt& j = add(IrKind::JumpFalse, s->line);
      j.value = expr(sp.whileC);
      j.label = next;
    }
    if (list) {
      // The body returns here. The flag is tested first, since after LEAVE neither UNTIL nor the
      // remaining specifications may run.
      add(IrKind::Link, s->line).label = body;
      IrStmt& j = add(IrKind::JumpFalse, s->line);
      j.value = notLeft;
      j.label = b.end;
    } else {
      // The single specification hands its labels and variables to the block and returns from
      // within the loop over specs; closeBlock() emits the UNTIL test, the increment and the jump
      // back.
      b.top = top;
      b.once = !bySym && !sp.whileC && !sp.untilC;
      b.toSym = toSym;
      b.bySym = bySym;
      b.until = sp.untilC ? expr(sp.untilC) : nullptr;
      b.next = next;
      b.kind = Block::Do;
      blocks_.push_back(b);
      return;
    }
    if (sp.untilC) {
      IrNode* u = node(IrOp::Not, s->line);
      u->kids = {expr(sp.untilC)};
      IrStmt& j = add(IrKind::JumpFalse, s->line);
      j.value = u;
      j.label = next;
    }
    if (bySym) {
      // The increment comes after the UNTIL test, in the same order as in closeBlock() for the
      // single form.
      IrNode* inc = node(IrOp::Add, s->line);
      IrNode* by = node(IrOp::Sym, s->line);
      by->sym = bySym;
      inc->kids = {varNode(), by};
      assignTo(var, inc, s->line);
      add(IrKind::LoopGuard, s->line);
      add(IrKind::Jump, s->line).label = top;
    }
    add(IrKind::Label, s->line).label = next;
  }
  // Control that has gone through the last driver must jump over the body, which is entered by
  // LINK alone and ends with a return.
  add(IrKind::Jump, s->line).label = b.end;
  add(IrKind::Label, s->line).label = body;
  b.kind = Block::DoList;
  blocks_.push_back(b);
}

void Compiler::closeBlock(int line) {
  if (blocks_.empty() || blocks_.back().kind == Block::Routine) {
    error(line, "END without a matching DO or SELECT.");
    return;
  }
  // Copied and popped first, because elseOf() at the end compiles further statements that may open
  // groups of their own.
  Block b = blocks_.back();
  blocks_.pop_back();
  switch (b.kind) {
    case Block::Do:
      // CONTINUE lands here, so it still passes the UNTIL test, the increment and the iteration
      // guard.
      add(IrKind::Label, line).label = b.cont;
      // UNTIL is tested before the index moves: DO i = 1 TO 9 UNTIL(i = 3) leaves with i equal to
      // 3, not 4.
      if (b.until) {
        IrStmt& j = add(IrKind::JumpFalse, line);
        IrNode* u = node(IrOp::Not, line);
        u->kids = {b.until};
        j.value = u;
        j.label = b.end;
      }
      if (b.var && b.bySym) {
        IrNode* inc = node(IrOp::Add, line);
        IrNode* v = node(IrOp::Sym, line);
        v->sym = b.var;
        IrNode* by = node(IrOp::Sym, line);
        by->sym = b.bySym;
        inc->kids = {v, by};
        assignTo(b.var, inc, line);
      }
      // A plain DO group has no top and a single start value needs one pass; neither gets a jump
      // back.
      if (b.top >= 0 && !b.once) {
        add(IrKind::LoopGuard, line);
        add(IrKind::Jump, line).label = b.top;
      }
      if (b.next >= 0) add(IrKind::Label, line).label = b.next;
      add(IrKind::Label, line).label = b.end;
      break;
    case Block::DoList:
      // The end of the shared body is a return to the driver that linked to it. CONTINUE and LEAVE
      // both come here, the latter after it has set the flag.
      add(IrKind::Label, line).label = b.cont;
      add(IrKind::Return, line);
      add(IrKind::Label, line).label = b.end;
      if (b.leaveFlag) {
        // Cleared on the way out: a recursive call runs this loop inside itself.
        IrNode* zero = node(IrOp::Sym, line);
        zero->sym = P.constant(0, "0");
        assignTo(b.leaveFlag, zero, line);
      }
      break;
    case Block::Select:
      // Reached when the last WHEN has failed, since a matching clause jumps to b.end. Without
      // OTHERWISE that is a failure at run time, not a silent pass.
      if (b.next >= 0) add(IrKind::Label, line).label = b.next;
      if (!b.otherwise) {
        IrStmt& f = add(IrKind::Fail, line);
        f.texts.push_back("No WHEN clause of the SELECT statement at line " + std::to_string(b.line) +
                          " matches and there is no OTHERWISE.");
      }
      add(IrKind::Label, line).label = b.end;
      break;
    default: break;
  }
  // Finishes the statements whose body this group was. Ends of enclosing ELSE branches come first:
  // in IF a THEN x = 1; ELSE IF b THEN DO; ... END; ELSE ..., the branch of a lands here and then
  // takes the jump that elseOf() puts before the last ELSE.
  for (int l : b.afterLabels) add(IrKind::Label, line).label = l;
  if (b.afterJump >= 0) add(IrKind::Jump, line).label = b.afterJump;
  if (b.afterIfSkip >= 0) elseOf(b.afterIfSkip);
}

void Compiler::branchBody(const Stmt* body, int line) {
  if (body && body->kind == parse::kStEnd) {
    error(body->line ? body->line : line, "END cannot be the statement of THEN, ELSE, WHEN or OTHERWISE.");
    return;
  }
  stmt(body);
}

// After the THEN branch: an ELSE that follows takes the skip label.
void Compiler::elseOf(int skip) {
  // The parser gives ELSE as a statement of its own, so the one after the current position decides
  // the layout. Without it the skip label ends the IF. With it the order is: jump to end, skip
  // label, ELSE body, end label.
  const Stmt* next = list_ && idx_ + 1 < list_->size() ? (*list_)[idx_ + 1] : nullptr;
  if (!next || next->kind != parse::kStElse) {
    add(IrKind::Label, curLine_).label = skip;
    return;
  }
  // Takes the ELSE out of the main loop; run() reports one that it meets itself as unmatched.
  ++idx_;
  const int end = newLabel();
  add(IrKind::Jump, next->line).label = end;
  add(IrKind::Label, next->line).label = skip;
  const size_t depth = blocks_.size();
  branchBody(next->body, next->line);
  // ELSE DO leaves a group open, and the end label then has to wait for its END.
  if (blocks_.size() > depth) blocks_.back().afterLabels.push_back(end);
  else add(IrKind::Label, next->line).label = end;
}

void Compiler::routineStart(const Stmt* s) {
  if (routine_ >= 0) {
    error(s->line, "A FUNCTION or SUBROUTINE cannot be defined inside another.");
    return;
  }
  if (s->operands.empty()) return;
  std::string name = s->operands[0]->text;
  int r = -1;
  for (size_t i = 0; i < P.routines.size() && r < 0; ++i)
    if (P.routines[i].name == name && P.routines[i].section == sectionNo_) r = (int)i;
  // A definition that registerRoutines() refused has had its message already.
  if (r < 0) return;
  Routine& R = P.routines[(size_t)r];
  Block b;
  b.kind = Block::Routine;
  b.end = newLabel();
  b.top = newLabel();
  b.routine = r;
  b.line = s->line;
  blocks_.push_back(b);
  // The main flow must not run into the routine's code, so it jumps over it. The jump and the
  // entry label are added before routine_ is set and carry the main scope; reemit() depends on
  // that when it looks for the entry as the label just ahead of the routine's first statement.
  add(IrKind::Jump, s->line).label = b.end;
  add(IrKind::Label, s->line).label = b.top;
  R.entry = b.top;   // a label until the code is placed
  routine_ = r;
  locals_.clear();
  // The arguments are stored as F.X; the prefix and its period are cut off so that the body finds
  // them as X.
  for (SymbolRecord* a : R.args) locals_[std::string(a->name).substr(R.name.size() + 1)] = a;
  if (R.result) locals_["_RESULT_"] = R.result;
}

// Compiles one statement, nested bodies included. A kind with no case is an error, so a new
// statement of the parser has to be entered here before programs can use it.
void Compiler::stmt(const Stmt* s) {
  if (!s) return;
  curLine_ = s->line;
  tooDeep_ = false;
  ++stmtNo_;
  switch (s->kind) {
    case parse::kStAssign: assign(s); break;
    case parse::kStSum: stSum(s); break;
    case parse::kStLabel: stLabel(s); break;
    case parse::kStIf: case parse::kStSubsetIf: stIf(s); break;
    // The ELSE of an IF is taken by elseOf(), so one that arrives here has no IF.
    case parse::kStElse: error(s->line, "ELSE without a matching IF."); break;
    case parse::kStDo: stDo(s); break;
    case parse::kStDoIter: doIter(s); break;
    case parse::kStDoWhile: case parse::kStDoUntil: stDoWhile(s); break;
    case parse::kStEnd: closeBlock(s->line); break;
    case parse::kStSelect: stSelect(s); break;
    case parse::kStWhen: case parse::kStOtherwise: stWhen(s); break;
    case parse::kStArray: stArray(s); break;
    case parse::kStRetain: stRetain(s); break;
    case parse::kStLabelStmt: stLabelStmt(s); break;
    case parse::kStLength: stLength(s); break;
    // Accepted without producing code.
    case parse::kStFormat: case parse::kStAttrib: case parse::kStDrop: case parse::kStKeep:
    case parse::kStNull: case parse::kStComment:
      break;
    case parse::kStFile:
      // PUT has one destination here, the log: a FILE statement that would
      // send it elsewhere is said, never passed over.
      logLine(MsgSeverity::Note, "Line " + std::to_string(s->line) +
                                     ": The FILE statement is not supported; the output of PUT statements goes to the log.");
      break;
    case parse::kStGoto: case parse::kStLink: stGoto(s); break;
    case parse::kStReturn: stReturn(s); break;
    case parse::kStCall: stCall(s); break;
    case parse::kStStop: add(IrKind::Stop, s->line); break;
    case parse::kStAbort: add(IrKind::Abort, s->line); break;
    case parse::kStDelete: add(IrKind::Delete, s->line); break;
    case parse::kStPut: stPut(s); break;
    case parse::kStFunction: case parse::kStSubroutine: routineStart(s); break;
    case parse::kStOutargs: stOutargs(s); break;
    case parse::kStEndsub: stEndsub(s); break;
    case parse::kStLeave: case parse::kStContinue: stLeave(s); break;
    case parse::kStProcInsert: break;   // replaced before compiling
    default:
      error(s->line, "This statement cannot be used in a model program.");
      break;
  }
}

void Compiler::stSum(const Stmt* s) {
  const auto& ops = s->operands;
  if (ops.size() < 2 || ops[0]->kind != ExprKind::Name) return;
  SymbolRecord* t = symbolFor(ops[0]->text, true);
  SymExtra& x = P.extra(t);
  // The starting value 0 is given only where the variable is not yet retained, so an earlier
  // RETAIN with another value stands.
  if (!x.retained) {
    x.retained = true;
    x.hasInit = true;
    x.init = 0;
    P.retainedSyms.push_back(t);
  }
  // t + x; is compiled as t = SUM(t, x), a function call and not an addition.
  IrNode* f = node(IrOp::Func, s->line);
  f->fn = functionId("SUM");
  IrNode* cur = node(IrOp::Sym, s->line);
  cur->sym = t;
  f->kids = {cur, expr(ops[1])};
  assignTo(t, f, s->line);
}

void Compiler::stLabel(const Stmt* s) {
  const auto& ops = s->operands;
  if (ops.empty()) return;
  const std::string n = ops[0]->text;
  if (definedLabels_.count(n)) error(s->line, "The label " + n + " is defined twice.");
  definedLabels_.insert(n);
  // A GOTO or LINK further up may have numbered the label already; that number has to be kept for
  // its jump to arrive here.
  if (!userLabels_.count(n)) userLabels_[n] = newLabel();
  add(IrKind::Label, s->line).label = userLabels_[n];
}

void Compiler::stIf(const Stmt* s) {
  const auto& ops = s->operands;
  if (ops.empty()) return;
  const int skip = newLabel();
  IrStmt& j = add(IrKind::JumpFalse, s->line);
  j.value = expr(ops[0]);
  j.label = skip;
  if (s->kind == parse::kStSubsetIf) {
    // Failing a subsetting IF drops the observation.
    const int keep = newLabel();
    add(IrKind::Jump, s->line).label = keep;
    // With the condition true the jump to `keep` is taken; the skip label, and with it the delete,
    // is reached only when it is false.
    add(IrKind::Label, s->line).label = skip;
    add(IrKind::Delete, s->line);
    add(IrKind::Label, s->line).label = keep;
    return;
  }
  // A deeper stack afterwards means that the body was a DO or SELECT still waiting for its END.
  // The skip label is then left with that block, and closeBlock() goes on with the ELSE.
  const size_t depth = blocks_.size();
  branchBody(s->body, s->line);
  if (blocks_.size() > depth) blocks_.back().afterIfSkip = skip;   // IF ... THEN DO; ... END; ELSE ...
  else elseOf(skip);
}

// Leaves top at -1, by which closeBlock() emits no jump back and LEAVE and CONTINUE look further
// out for a loop.
void Compiler::stDo(const Stmt* s) {
  Block b;
  b.kind = Block::Do;
  b.end = newLabel();
  b.cont = newLabel();
  b.line = s->line;
  blocks_.push_back(b);
}

void Compiler::stDoWhile(const Stmt* s) {
  const auto& ops = s->operands;
  if (ops.empty()) return;
  Block b;
  b.kind = Block::Do;
  b.line = s->line;
  b.top = newLabel();
  b.end = newLabel();
  b.cont = newLabel();
  add(IrKind::Label, s->line).label = b.top;
  // WHILE is tested at the top and may skip the body altogether; UNTIL is kept for the END, so the
  // body runs at least once.
  if (s->kind == parse::kStDoWhile) {
    IrStmt& j = add(IrKind::JumpFalse, s->line);
    j.value = expr(ops[0]);
    j.label = b.end;
  } else {
    b.until = expr(ops[0]);
  }
  blocks_.push_back(b);
}

void Compiler::stSelect(const Stmt* s) {
  const auto& ops = s->operands;
  Block b;
  b.kind = Block::Select;
  b.line = s->line;
  b.end = newLabel();
  // The selector is evaluated once into a variable of its own, and the WHEN clauses compare
  // against that. Without a selector each WHEN holds conditions instead of values.
  if (!ops.empty()) {
    IrNode* v = expr(ops[0], true);
    b.selector = P.create("_SEL" + std::to_string(P.syms.size()), 'v', 'n');
    symFlagB(b.selector) |= kSymBCompiler;
    // The variable is created numeric and must become text before the assignment, which checks the
    // types.
    if (isChar(v)) makeChar(b.selector, charLen(v));
    assignTo(b.selector, v, s->line);
  }
  blocks_.push_back(b);
}

void Compiler::stWhen(const Stmt* s) {
  const auto& ops = s->operands;
  if (blocks_.empty() || blocks_.back().kind != Block::Select) {
    error(s->line, "WHEN or OTHERWISE outside a SELECT group.");
    return;
  }
  Block& b = blocks_.back();
  // The previous WHEN jumps here when it does not match.
  if (b.next >= 0) add(IrKind::Label, s->line).label = b.next;
  b.next = -1;
  if (s->kind == parse::kStOtherwise) {
    if (b.otherwise) error(s->line, "A SELECT group has one OTHERWISE.");
    b.otherwise = true;
  } else {
    std::vector<IrNode*> terms;
    for (const Expr* v : ops) {
      IrNode* c;
      // WHEN(1, 2) becomes one test: selector = 1 or selector = 2.
      if (b.selector) {
        IrNode* sel = node(IrOp::Sym, s->line);
        sel->sym = b.selector;
        c = charCompare(IrOp::Eq, sel, expr(v, true), s->line, 0);
      } else {
        c = expr(v);
      }
      terms.push_back(c);
    }
    IrNode* acc = terms.empty() ? nullptr : anyOf(std::move(terms), s->line);
    const int next = newLabel();
    IrStmt& j = add(IrKind::JumpFalse, s->line);
    j.value = acc;
    j.label = next;
    blocks_.back().next = next;
  }
  // Read before the body is compiled: a DO in it pushes onto blocks_, which can move the elements
  // and leave the reference b dangling.
  const int end = blocks_.back().end;
  const size_t depth = blocks_.size();
  branchBody(s->body, s->line);
  // A matching clause must end with a jump past the remaining ones; when its body is an open
  // group, that jump waits for the END.
  if (blocks_.size() > depth) blocks_.back().afterJump = end;
  else add(IrKind::Jump, s->line).label = end;
}

// Reads the operands by role, checks the whole declaration and creates the array's symbol only
// after that, so a refused declaration leaves no half-made array behind. Bounds are kept per
// dimension, elements in one linear list.
void Compiler::stArray(const Stmt* s) {
  const auto& ops = s->operands;
  if (ops.empty()) return;
  const std::string name = ops[0]->text;
  if (SymbolRecord* old = P.find(name); old && old->kind == 'a') {
    error(s->line, "The array " + name + " is defined twice.");
    return;
  }
  if (P.find(name) && routine_ < 0) {
    error(s->line, "The array name " + name + " is already a variable.");
    return;
  }
  ArrayInfo ar;
  bool star = false, isChar = false, temporary = false, numInit = false;
  int length = 8;
  std::vector<int> dims, lows;
  std::vector<std::string> elems;
  bool haveLow = false;
  for (size_t i = 1; i < ops.size(); ++i) {
    const Expr* e = ops[i];
    if (e->role == parse::kRoleLowBound) {
      lows.push_back(boundOf(e));
      haveLow = true;
    } else if (e->role == parse::kRoleDim) {
      if (e->kind == ExprKind::Keyword) star = true;
      else {
        // lo:hi is kept as its extent; a bare bound has the lower bound 1.
        if (!haveLow) lows.push_back(1);
        haveLow = false;
        const long hi = boundOf(e), lo = lows.back();
        // For 0:4 the low bound is 0 and the extent 4 - 0 + 1 = 5. The clamp keeps the extent
        // within an int; one of zero or less is reported further down.
        dims.push_back((int)std::clamp(hi - lo + 1, -1L, 100000000L));
      }
    } else if (e->role == parse::kRoleCharType) isChar = true;
    else if (e->role == parse::kRoleInit) {
      if (e->kind == ExprKind::String) {
        // A text as initial value makes the array a character one even without $.
        isChar = true;
        ar.initText.push_back(e->text);
      } else {
        numInit = true;
      }
      ar.init.push_back(e->kind == ExprKind::Number ? e->number
                        : e->kind == ExprKind::Unary && !e->kids.empty() ? -e->kids[0]->number : kMissing);
    } else if (e->role == parse::kRoleLength) {
      length = (int)e->number;
    } else if (e->kind == ExprKind::Binary && e->op == parse::kOpNameRange) {
      if (!nameRange(e, elems)) error(s->line, "The variable range in the array " + name + " is not valid.");
    } else if (e->kind == ExprKind::Name || e->kind == ExprKind::Keyword) {
      if (e->text == "_TEMPORARY_") temporary = true;
      else elems.push_back(e->text);
    }
  }
  if (isChar && numInit) {
    error(s->line, "The character array " + name + " has numeric initial values.");
    return;
  }
  if (isChar && (length < 1 || length > 32767)) {
    error(s->line, "The length " + std::to_string(length) + " is not valid.");
    return;
  }
  if (star) {
    if (elems.empty()) {
      error(s->line, "The array " + name + " has an implicit bound and no elements.");
      return;
    }
    dims = {(int)elems.size()};
  }
  // Without bounds the number of named variables is the size: ARRAY a x y z has three elements.
  if (dims.empty()) dims = {(int)elems.size()};
  lows.resize(dims.size(), 1);
  long size = 1;
  for (size_t k = 0; k < dims.size(); ++k) {
    const int d = dims[k];
    if (d <= 0) {
      error(s->line, lows[k] != 1 ? "The array " + name + " has the bounds " + std::to_string(lows[k]) + ":" +
                                        std::to_string(lows[k] + d - 1) + ", which hold no element."
                                  : "The array " + name + " has a dimension of size " + std::to_string(d) + ".");
      size = 0;
      break;
    }
    size *= d;
    // Stops multiplying once the size is over the limit; the message comes after the loop.
    if (size > 10000000) break;
  }
  if (size <= 0) return;
  if (size > 10000000) {
    error(s->line, "The array " + name + " is too large.");
    return;
  }
  // Each element of an array of variables is a symbol of its own.
  if (!temporary && size > 100000) {
    error(s->line, "The array " + name + " has " + std::to_string(size) +
                       " elements; an array of variables holds at most 100000 (_TEMPORARY_ holds more).");
    return;
  }
  if (!elems.empty() && (long)elems.size() != size) {
    error(s->line, "The array " + name + " has " + std::to_string(size) + " elements but " +
                       std::to_string(elems.size()) + " variables are named.");
    return;
  }
  if ((long)ar.init.size() > size) {
    error(s->line, "Too many initial values for the array " + name + ".");
    return;
  }
  // Named elements must agree with the array's type; new names take it.
  bool clash = false;
  for (const std::string& en : elems) {
    SymbolRecord* es = P.find(en);
    if (!es || (es->type == 'c') == isChar) continue;
    // A variable that nothing has used yet may still become text, so it does not clash with a
    // character array.
    if (isChar && freshVar(es)) continue;
    error(s->line, "The " + std::string(isChar ? "numeric" : "character") + " variable " + en +
                       " cannot be an element of the " + (isChar ? "character" : "numeric") + " array " + name + ".");
    clash = true;
  }
  if (clash) return;
  SymbolRecord* a = P.create(name, 'a', isChar ? 'c' : 'n');
  symFlagB(a) |= kSymBCompiler;
  ar.sym = a;
  ar.size = (int)size;
  ar.temporary = temporary;
  ar.chr = isChar;
  ar.length = isChar ? length : 8;
  if (isChar) {
    a->length = length;
    // The texts of a temporary array lie end to end in one string, element k starting at k times
    // the length.
    if (temporary) ar.text.assign((size_t)size * (size_t)length, ' ');
  }
  for (size_t k = 0; k < dims.size(); ++k) {
    ar.lo.push_back(lows[k]);
    ar.hi.push_back(lows[k] + dims[k] - 1);
  }
  if (temporary) {
    ar.temp.assign((size_t)size, kMissing);
  } else {
    for (long k = 0; k < size; ++k) {
      // Without named elements the variables are called after the array: a1, a2 and so on.
      std::string en = elems.empty() ? name + std::to_string(k + 1) : elems[(size_t)k];
      SymbolRecord* es = symbolFor(en, false);
      if (isChar && es->type != 'c') makeChar(es, length);
      ar.elems.push_back(es);
      if (k < (long)ar.init.size()) {
        SymExtra& x = P.extra(es);
        // An element with an initial value becomes retained. It is tested before the flag is set,
        // so that the list of retained variables holds it once.
        if (!x.retained) P.retainedSyms.push_back(es);
        x.retained = true;
        x.hasInit = true;
        x.init = ar.init[(size_t)k];
        // For a character array numeric initial values were refused above, so initText has an
        // entry for each one in init and the same index serves both.
        if (isChar) x.more().textInit = ar.initText[(size_t)k];
      }
    }
  }
  // The array's number is its position in P.arrays, so it is taken before the push.
  P.extra(a).arrayId = (int)P.arrays.size();
  P.arrays.push_back(std::move(ar));
  // From here on the stored record is used, since `ar` has been moved from and the symbol's
  // element pointer must lead into the list that stays.
  ArrayInfo& st = P.arrays.back();
  a->nElements = st.size;
  a->elements = st.elems.empty() ? nullptr : st.elems.data();
}

// Names are collected until a value follows, which then goes to all of them: in RETAIN a b 0 c;
// both a and b start at 0, and c is retained without an initial value.
void Compiler::stRetain(const Stmt* s) {
  const auto& ops = s->operands;
  std::vector<SymbolRecord*> pending;
  auto retain = [&](SymbolRecord* t) {
    SymExtra& x = P.extra(t);
    if (!x.retained) P.retainedSyms.push_back(t);
    x.retained = true;
    pending.push_back(t);
  };
  for (const Expr* e : ops) {
    if (e->kind == ExprKind::Name) retain(symbolFor(e->text, false));
    else if (e->kind == ExprKind::String) {
      for (SymbolRecord* t : pending) {
        // A variable not used so far takes type and length from the text; a numeric one already in
        // use is an error.
        if (t->type != 'c' && freshVar(t)) makeChar(t, std::max<int>(1, (int)e->text.size()));
        if (t->type != 'c') {
          error(s->line, "Type mismatch: the numeric variable " + std::string(t->name) + " is retained with a text.");
          continue;
        }
        P.extra(t).hasInit = true;
        P.extra(t).more().textInit = e->text;
        P.charFill(t, e->text);
      }
      pending.clear();
    } else if (e->kind == ExprKind::Number || e->kind == ExprKind::Missing || e->kind == ExprKind::Unary) {
      double v = e->kind == ExprKind::Number ? e->number
                 : e->kind == ExprKind::Unary && !e->kids.empty() ? -e->kids[0]->number : kMissing;
      for (SymbolRecord* t : pending) {
        if (t->type == 'c') {
          error(s->line, "Type mismatch: the character variable " + std::string(t->name) + " is retained with a number.");
          continue;
        }
        P.extra(t).hasInit = true;
        P.extra(t).init = v;
        *t->value = v;
      }
      pending.clear();
    }
  }
}

void Compiler::stLabelStmt(const Stmt* s) {
  const auto& ops = s->operands;
  for (size_t i = 0; i + 1 < ops.size(); i += 2) {
    SymbolRecord* t = P.findOrCreate(ops[i]->text);
    if (!t->info) t->info = &P.infos.emplace_back();
    // The symbol's record holds a bare pointer, so the text has to be kept in P.texts for the life
    // of the program.
    const std::string& txt = P.texts.emplace_back(ops[i + 1]->text);
    t->info->label = txt.c_str();
    t->info->labelLen = (int32_t)txt.size();
  }
}

// In LENGTH a b $ 8 c 4; the names wait in `pending` for the next number. $ applies to that number
// alone: a and b become text of 8 characters, while c is handled without it.
void Compiler::stLength(const Stmt* s) {
  const auto& ops = s->operands;
  std::vector<SymbolRecord*> pending;
  bool chr = false;
  for (const Expr* e : ops) {
    if (e->role == parse::kRoleCharType) chr = true;
    else if (e->role == parse::kRoleLength) {
      // Clamped before the conversion so that a huge value is reported as invalid instead of
      // overflowing the int.
      const int len = (int)std::clamp(e->number, -1.0, 99999.0);
      if (len < 1 || len > 32767) {
        error(s->line, "The length " + numText(e->number) + " is not valid.");
        pending.clear();
        chr = false;
        continue;
      }
      for (SymbolRecord* t : pending) {
        if (!chr && t->type == 'c') {
          // LENGTH without "$" for a character variable: its storage follows.
          if (t->text != P.extra(t).links().textValue.data()) {
            error(s->line, "The length of the character variable " + std::string(t->name) +
                               " is fixed by its storage.");
            continue;
          }
          P.extra(t).more().textValue.assign((size_t)len, ' ');
          t->text = P.extra(t).more().textValue.data();
        }
        if (chr) {
          // Statements compiled before this one have fixed the variable's type and length, so a
          // later declaration is refused.
          if (symFlagA(t) & (kSymAAssigned | kSymAReferenced)) {
            error(s->line, "The variable " + std::string(t->name) + " is used " +
                               (t->type == 'c' ? "before its LENGTH." : "as a number before its LENGTH."));
            continue;
          }
          t->type = 'c';
          P.extra(t).more().textValue.assign((size_t)std::max(len, 1), ' ');
          t->text = P.extra(t).more().textValue.data();
        }
        t->length = std::max(1, len);
      }
      pending.clear();
      chr = false;
    } else if (e->kind == ExprKind::Name) {
      pending.push_back(symbolFor(e->text, false));
    }
  }
}

void Compiler::stGoto(const Stmt* s) {
  const auto& ops = s->operands;
  if (ops.empty()) return;
  const std::string n = ops[0]->text;
  if (!userLabels_.count(n)) userLabels_[n] = newLabel();
  if (!labelLine_.count(n)) labelLine_[n] = s->line;
  // A GOTO back to a label already passed may close a cycle: it counts
  // against the bound on iterations.
  if (s->kind == parse::kStGoto && definedLabels_.count(n)) add(IrKind::LoopGuard, s->line).label = 1;
  add(s->kind == parse::kStGoto ? IrKind::Jump : IrKind::Link, s->line).label = userLabels_[n];
}

void Compiler::stReturn(const Stmt* s) {
  const auto& ops = s->operands;
  if (routine_ >= 0) {
    Routine& R = P.routines[(size_t)routine_];
    // The value goes through the routine's result variable; the return that follows carries the
    // routine's number, which makes it a return from a call and not from a LINK.
    if (!ops.empty()) {
      if (!R.result) error(s->line, "RETURN with a value in the subroutine " + R.name + ".");
      else assignTo(R.result, expr(ops[0]), s->line);
    }
    IrStmt& r = add(IrKind::Return, s->line);
    r.routine = routine_;
  } else {
    add(IrKind::Return, s->line);
  }
}

void Compiler::stCall(const Stmt* s) {
  const auto& ops = s->operands;
  if (ops.empty() || ops[0]->kind != ExprKind::Call) return;
  const Expr* c = ops[0];
  const int r = findRoutine(c->text);
  // CALL takes subroutines alone; a function of that name is reported as undefined.
  if (r < 0 || P.routines[(size_t)r].function) {
    error(s->line, "Undefined subroutine " + c->text + ".");
    return;
  }
  Routine& R = P.routines[(size_t)r];
  IrStmt& cs = add(IrKind::CallSub, s->line);
  cs.routine = r;
  IrKids args;
  for (const Expr* k : c->kids) collectArgs(k, args);
  // Collected separately first, since an OF list can yield more operands than were written.
  cs.items.assign(args.begin(), args.end());
  for (IrNode* k : cs.items)
    if (isChar(k)) error(s->line, "Type mismatch: the subroutine " + R.name + " takes numeric arguments.");
  if (cs.items.size() != R.args.size()) {
    error(s->line, "The subroutine " + R.name + " takes " + std::to_string(R.args.size()) + " argument(s), not " +
                       std::to_string(cs.items.size()) + ".");
    return;
  }
  // An argument the routine writes to must be a variable, and it counts as assigned in the caller.
  for (size_t i = 0; i < R.args.size(); ++i) {
    if (!R.outArg[i]) continue;
    IrNode* a = cs.items[i];
    if (a->op != IrOp::Sym || a->sym->kind == 'l') error(s->line, "An OUTARGS argument of " + R.name + " must be a variable.");
    else symFlagA(a->sym) |= kSymAAssigned;
  }
}

void Compiler::stPut(const Stmt* s) {
  const auto& ops = s->operands;
  // texts and items run in parallel: a null item is plain text, and x= has the text "x=" together
  // with the value.
  IrStmt& p = add(IrKind::Put, s->line);
  for (const Expr* e : ops) {
    if (e->kind == ExprKind::String) {
      p.texts.push_back(e->text);
      p.items.push_back(nullptr);
    } else if (e->kind == ExprKind::Unary && e->op == parse::kOpNamed && !e->kids.empty()) {
      p.texts.push_back(e->kids[0]->text + "=");
      p.items.push_back(expr(e->kids[0], true));
    } else if (e->kind == ExprKind::Name) {
      p.texts.push_back("");
      p.items.push_back(expr(e, true));
    } else if (e->kind == ExprKind::Binary && e->op == parse::kOpFormatted && !e->kids.empty()) {
      p.texts.push_back("");
      p.items.push_back(expr(e->kids[0], true));
    }
  }
}

void Compiler::stOutargs(const Stmt* s) {
  const auto& ops = s->operands;
  if (routine_ < 0) {
    error(s->line, "OUTARGS outside a SUBROUTINE.");
    return;
  }
  Routine& R = P.routines[(size_t)routine_];
  for (const Expr* e : ops) {
    bool found = false;
    for (size_t i = 0; i < R.args.size(); ++i)
      if (std::string(R.args[i]->name) == R.name + "." + e->text) R.outArg[i] = found = true;
    if (!found) error(s->line, "OUTARGS names " + e->text + ", which is not an argument of " + R.name + ".");
  }
}

void Compiler::stEndsub(const Stmt* s) {
  if (blocks_.empty() || blocks_.back().kind != Block::Routine) {
    error(s->line, "ENDSUB without a FUNCTION or SUBROUTINE.");
    return;
  }
  Block b = blocks_.back();
  blocks_.pop_back();
  // Covers a routine that runs off its end without RETURN. It also guarantees that the routine has
  // at least one statement in its own scope, which reemit() needs to find the entry label.
  IrStmt& r = add(IrKind::Return, s->line);
  r.routine = b.routine;
  add(IrKind::Label, s->line).label = b.end;
  routine_ = -1;
  locals_.clear();
}

void Compiler::stLeave(const Stmt* s) {
  // The innermost loop: SELECT groups and plain DO groups are passed over.
  int k = (int)blocks_.size() - 1;
  while (k >= 0 && (blocks_[(size_t)k].kind == Block::Select ||
                    (blocks_[(size_t)k].kind == Block::Do && blocks_[(size_t)k].top < 0)))
    --k;
  if (k < 0 || blocks_[(size_t)k].kind == Block::Routine) {
    error(s->line, std::string(s->kind == parse::kStLeave ? "LEAVE" : "CONTINUE") + " outside a DO loop.");
    return;
  }
  const Block& b = blocks_[(size_t)k];
  // The body of a list loop runs under a LINK, so it cannot jump straight out: it sets the flag
  // and returns, and the driver sees the flag and leaves. This also sets the flag from a group
  // nested inside the body.
  if (b.kind == Block::DoList && s->kind == parse::kStLeave) {
    IrNode* one = node(IrOp::Sym, s->line);
    one->sym = P.constant(1, "1");
    assignTo(b.leaveFlag, one, s->line);
    add(IrKind::Jump, s->line).label = b.cont;
    return;
  }
  add(IrKind::Jump, s->line).label = s->kind == parse::kStLeave ? b.end : b.cont;
}

// The routines of the model program are seen from every section; those
// of another section only there.
int Compiler::findRoutine(const std::string& name) const {
  for (size_t r = 0; r < P.routines.size(); ++r)
    if (P.routines[r].name == name && (P.routines[r].section == 0 || P.routines[r].section == sectionNo_))
      return (int)r;
  return -1;
}

// Routines are known before their first call. A section compiled again
// defines its routines again in their old places, which calls compiled
// in other sections keep; one it no longer defines has no entry.
void Compiler::registerRoutines() {
  // The places filled during this pass. A routine found in its old place reuses it once; meeting
  // it again in the same pass means that the name is defined twice.
  std::set<size_t> again;
  for (Routine& r : P.routines)
    if (r.section == sectionNo_) r.entry = -1;
  for (const Stmt* s : S.stmts) {
    if (!s || (s->kind != parse::kStFunction && s->kind != parse::kStSubroutine) || s->operands.empty()) continue;
    const std::string name = s->operands[0]->text;
    // The names of built-in functions are refused, as a routine of the same name would hide them
    // in call().
    bool dup = functionId(name) >= 0 || charFunctionId(name) >= 0;
    size_t slot = P.routines.size();
    for (size_t i = 0; i < P.routines.size(); ++i) {
      if (P.routines[i].name != name) continue;
      if (P.routines[i].section == sectionNo_ && again.insert(i).second) slot = i;
      else dup = true;
    }
    if (dup) {
      error(s->line, "The routine name " + name + " is already defined.");
      continue;
    }
    Routine r;
    r.name = name;
    r.function = s->kind == parse::kStFunction;
    r.line = s->line;
    r.section = sectionNo_;
    for (size_t i = 1; i < s->operands.size(); ++i) {
      const Expr* a = s->operands[i];
      if (a->kind == ExprKind::Keyword) {
        error(s->line, "Character and array arguments of " + name + " are not supported.");
        continue;
      }
      // Arguments are symbols of their own, named after the routine, so X of F and X of the
      // program do not mix.
      SymbolRecord* l = P.findOrCreate(name + "." + a->text, 'v', 'n');
      P.extra(l).local = true;
      symFlagB(l) |= kSymBCompiler;
      r.args.push_back(l);
      // Parallel to args; OUTARGS sets the entries when the body is compiled.
      r.outArg.push_back(false);
      r.locals.push_back(l);
    }
    if (r.function) {
      r.result = P.findOrCreate(name + "._RESULT_", 'v', 'n');
      P.extra(r.result).local = true;
      symFlagB(r.result) |= kSymBCompiler;
      r.locals.push_back(r.result);
    }
    again.insert(slot);   // a second definition of the name in this section is a duplicate
    if (slot < P.routines.size()) P.routines[slot] = std::move(r);
    else P.routines.push_back(std::move(r));
  }
}

// Translates the statements, then emits the code if no error was found. Routines are registered
// first so that calls may precede the definition, and the search for DERT. assignments comes
// before the first statement because assign() depends on its result from the start.
bool Compiler::run() {
  const int errorsBefore = errors_;
  registerRoutines();
  list_ = &S.stmts;
  // A program with differential equations gives every equation y = expr its
  // implicit form LHS.y = PRED.y - y as well: an algebraic variable of the
  // integration is held on that equation.
  for (const Stmt* top : S.stmts)
    for (const Stmt* s = top; s && !hasDert_; s = s->body)
      if (s->kind == parse::kStAssign && !s->operands.empty() && s->operands[0] &&
          s->operands[0]->text.rfind("DERT.", 0) == 0)
        hasDert_ = true;
  // idx_ moves inside the loop as well: elseOf() advances it past the ELSE branches it has
  // compiled.
  for (idx_ = 0; idx_ < S.stmts.size(); ++idx_) {
    const Stmt* s = S.stmts[idx_];
    if (s && s->kind == parse::kStElse) {
      error(s->line, "ELSE without a matching IF.");
      continue;
    }
    stmt(s);
    if (s && s->kind != parse::kStNull && s->kind != parse::kStComment) ++S.statements;
  }
  // What is still open at the end is reported with the line that opened it.
  for (const Block& b : blocks_)
    error(b.line, b.kind == Block::Routine ? "The routine has no ENDSUB." : "The DO or SELECT group has no END.");
  for (const auto& [name, label] : userLabels_)
    if (!definedLabels_.count(name))
      error(labelLine_.count(name) ? labelLine_[name] : 0, "GOTO or LINK to the unknown label " + name + ".");
  if (errors_ > errorsBefore) return false;
  // Runs after the user's statements, so RESID.y and H.y have their final values when the
  // generated ones read them.
  if (sectionNo_ == 0) varianceForms();
  reserveCode();
  emitAll();
  return true;
}

// Each variance equation H.y of an equation of y gets, after the program's
// own statements, the normalised residual NRESID.y = r / sqrt(H.y) and the
// moment condition GMM_H.y = r * r - H.y, r being RESID.y (or EQ.y).
void Compiler::varianceForms() {
  // The names are gathered before anything is created, because the loop below adds symbols to the
  // same chain.
  std::vector<SymbolRecord*> hs;
  for (SymbolRecord* s = P.first; s; s = s->next)
    if (s->kind == 'v' && s->type == 'n' && s->nameLen > 2 && std::strncmp(s->name, "H.", 2) == 0 &&
        (symFlagA(s) & kSymAAssigned))
      hs.push_back(s);
  // The statements are the compiler's, not the user's: their nodes carry
  // no column of the program (kGeneratedColumn), and the executor makes a
  // value it cannot compute there (the square root of a variance that is
  // not positive) missing without a note naming a line that has no such
  // expression.
  const int line = S.ir.empty() ? 0 : S.ir.back().line;
  // Hides the member function of the same name so that each node made here gets the generated
  // column.
  auto node = [&](IrOp op, int at) { return Compiler::node(op, at, kGeneratedColumn); };
  auto sym = [&](SymbolRecord* s) {
    IrNode* n = node(IrOp::Sym, line);
    n->sym = s;
    return n;
  };
  for (SymbolRecord* h : hs) {
    const std::string base(h->name + 2, h->nameLen - 2);
    SymbolRecord* r = P.find("RESID." + base);
    // RESID.y is preferred; EQ.y serves when no assigned residual exists, and without either the
    // variance equation gets no forms.
    if (!r || !(symFlagA(r) & kSymAAssigned)) r = P.find("EQ." + base);
    if (!r || !(symFlagA(r) & kSymAAssigned)) continue;
    SymbolRecord* nr = P.findOrCreate("NRESID." + base);
    SymbolRecord* gh = P.findOrCreate("GMM_H." + base);
    for (SymbolRecord* q : {nr, gh}) symFlagB(q) |= kSymBCompiler;
    IrNode* root = node(IrOp::Func, line);
    root->fn = functionId("SQRT");
    root->kids = {sym(h)};
    IrNode* div = node(IrOp::Div, line);
    div->kids = {sym(r), root};
    assignTo(nr, div, line);
    IrNode* sq = node(IrOp::Mul, line);
    sq->kids = {sym(r), sym(r)};
    IrNode* diff = node(IrOp::Sub, line);
    diff->kids = {sq, sym(h)};
    assignTo(gh, diff, line);
  }
}

// Appends one instruction to S.code and its symbolic operands to S.src. The two must stay of equal
// length, because link() pairs them by index to fill in the addresses. The position in the source
// comes from the node when there is one, otherwise from `line`.
void Compiler::push(uint8_t op, Ref d, Ref a, Ref b, int j, const IrNode* at, int line, uint8_t fn, uint16_t n) {
  Ins in;
  in.op = op;
  in.fn = fn;
  in.n = n;
  in.j = j;
  S.code.push_back(in);
  InsSrc src;
  src.d = d;
  src.a = a;
  src.b = b;
  src.line = at ? at->line : line;
  src.column = at ? at->column : 0;
  S.src.push_back(src);
}

Ref Compiler::emit(const IrNode* n) { return emitTo(n, Ref{}); }

// Emits the code for a numeric expression and returns where its value is. With a valid dest the
// value is put there; without one, a symbol or literal is returned where it stands, with no
// instruction, and an operation gets a new temporary.
Ref Compiler::emitTo(const IrNode* n, Ref dest) {
  auto out = [&]() -> Ref {
    if (dest.valid()) return dest;
    Ref r;
    r.temp = temp();
    r.region = region_;
    return r;
  };
  auto mov = [&](Ref from) -> Ref {
    if (!dest.valid()) return from;
    push(kMov, dest, from, Ref{}, 0, n, curLine_);
    return dest;
  };
  switch (n->op) {
    case IrOp::Sym: { Ref r; r.sym = n->sym; return mov(r); }
    case IrOp::Const: {
      Ref r;
      if (n->sym) r.sym = n->sym;
      else r = Ref::ofLiteral(P.literal(n->value));
      return mov(r);
    }
    case IrOp::Str: return mov(Ref{});
    case IrOp::CFunc: return charFnNumeric(n->fn) ? emitCharNum(n, dest) : out();
    case IrOp::Neg: case IrOp::Not: {
      Ref a = emit(n->kids[0]);
      Ref d = out();
      push(n->op == IrOp::Neg ? kNeg : kNot, d, a, Ref{}, 0, n, curLine_);
      return d;
    }
    case IrOp::Add: case IrOp::Sub: case IrOp::Mul: case IrOp::Div: case IrOp::Pow: case IrOp::Min:
    case IrOp::Max: case IrOp::Eq: case IrOp::Ne: case IrOp::Lt: case IrOp::Le: case IrOp::Gt: case IrOp::Ge:
    case IrOp::And: case IrOp::Or: {
      // Indexed by IrOp; the zeros at the front stand for operators that do not come this way.
      static const uint8_t map[] = {0, 0, 0, 0, kAdd, kSub, kMul, kDiv, kPow, kMin, kMax, kEq, kNe, kLt, kLe, kGt, kGe, kAnd, kOr};
      const int saved = tempTop_;
      Ref a = emit(n->kids[0]);
      Ref b = emit(n->kids[1]);
      // The operands' temporaries are given back before the result takes one, so the result can
      // reuse the first: (a+b)*(c+d) computes t0 and t1 and then leaves the product in t0.
      tempTop_ = saved;
      Ref d = out();
      push(map[(int)n->op], d, a, b, 0, n, curLine_);
      return d;
    }
    case IrOp::Func: {
      const int nk = (int)n->kids.size();
      const int saved = tempTop_;
      // One or two operands are used where they are. Other counts go through a block of
      // temporaries.
      if (nk == 1 || nk == 2) {
        Ref a = emit(n->kids[0]);
        Ref b = nk == 2 ? emit(n->kids[1]) : Ref{};
        tempTop_ = saved;
        Ref d = out();
        uint8_t op = nk == 1 ? kF1 : kF2;
        if (nk == 1) {
          // EXP, LOG and SQRT have instructions of their own; the ids are looked up once per
          // process.
          static const int fExp = functionId("EXP"), fLog = functionId("LOG"), fSqrt = functionId("SQRT");
          op = n->fn == fExp ? (uint8_t)kExp : n->fn == fLog ? (uint8_t)kLog : n->fn == fSqrt ? (uint8_t)kSqrt : op;
        }
        push(op, d, a, b, 0, n, curLine_, (uint8_t)n->fn, (uint16_t)nk);
        return d;
      }
      // Arguments in consecutive temporaries.
      const int base = tempTop_;
      // The whole block is reserved before the first argument is computed, so temporaries used
      // inside an argument lie above it and cannot overwrite its neighbours.
      for (int i = 0; i < nk; ++i) temp();
      for (int i = 0; i < nk; ++i) {
        Ref t;
        t.temp = base + i;
        t.region = region_;
        emitTo(n->kids[(size_t)i], t);
      }
      tempTop_ = saved;
      Ref d = out();
      Ref a;
      a.temp = base;
      a.region = region_;
      if (nk == 0) a = Ref{};
      push(kFn, d, a, Ref{}, 0, n, curLine_, (uint8_t)n->fn, (uint16_t)nk);
      return d;
    }
    case IrOp::Lag: {
      const int saved = tempTop_;
      Ref a = emit(n->kids[0]);
      tempTop_ = saved;
      Ref d = out();
      // The instruction carries the number of the lag slot, which link() turns into a pointer.
      push(kLag, d, a, Ref{}, n->fn, n, curLine_);
      return d;
    }
    case IrOp::Elem: {
      const int saved = tempTop_;
      Ref idx = elemIndex(n);
      tempTop_ = saved;
      Ref d = out();
      push(kLoadE, d, idx, Ref{}, n->fn, n, curLine_);
      return d;
    }
    case IrOp::Call: {
      const int saved = tempTop_;
      CallSite cs;
      cs.routine = n->fn;
      // The arguments may lie anywhere, so the call site keeps a reference to each; the
      // instruction holds the number of the site.
      for (const IrNode* k : n->kids) {
        // Each argument keeps its own temporary until the call.
        Ref r = emit(k);
        cs.args.push_back(r);
      }
      tempTop_ = saved;
      Ref d = out();
      cs.dest = d;
      P.callSites.push_back(cs);
      push(kCall, d, Ref{}, Ref{}, (int)P.callSites.size() - 1, n, curLine_);
      return d;
    }
  }
  return out();
}

// The linear element index of a subscripted reference; each subscript is
// checked against its bounds first.
Ref Compiler::elemIndex(const IrNode* n) {
  const ArrayInfo& ar = P.arrays[(size_t)n->fn];
  if (n->value == 1) {   // already linear (a[*] expansion)
    Ref r;
    r.sym = P.constant(n->kids[0]->value, numText(n->kids[0]->value));
    return r;
  }
  Ref acc;
  long stride = 1;
  // The last subscript moves fastest. For bounds 1:2 and 1:3 the strides are 3 and 1, so a[2,1] is
  // element (2-1)*3 + (1-1) = 3, counted from 0.
  std::vector<long> strides(ar.lo.size());
  for (size_t k = ar.lo.size(); k-- > 0;) {
    strides[k] = stride;
    stride *= (ar.hi[k] - ar.lo[k] + 1);
  }
  for (size_t k = 0; k < n->kids.size(); ++k) {
    Ref sub = emit(n->kids[k]);
    // The check stands ahead of the arithmetic on the same subscript; j names the array and n the
    // dimension.
    push(kChk, Ref{}, sub, Ref{}, n->fn, n, curLine_, 0, (uint16_t)k);
    Ref lo;
    lo.sym = P.constant(ar.lo[k], numText(ar.lo[k]));
    Ref off;
    off.temp = temp();
    off.region = region_;
    push(kSub, off, sub, lo, 0, n, curLine_);
    if (strides[k] != 1) {
      Ref st;
      st.sym = P.constant((double)strides[k], numText((double)strides[k]));
      push(kMul, off, off, st, 0, n, curLine_);
    }
    // The first offset serves as the sum, and the later ones are added into it.
    if (!acc.valid()) acc = off;
    else push(kAdd, acc, acc, off, 0, n, curLine_);
  }
  return acc;
}

void Compiler::pushChar(CharIns&& in, Ref d, const IrNode* at) {
  const uint8_t fn = in.fn;
  // The operands of a character operation do not fit an instruction, so they go into P.charIns and
  // the instruction carries their position in j.
  P.charIns.push_back(std::move(in));
  push(kChar, d, Ref{}, Ref{}, (int)P.charIns.size() - 1, at, curLine_, fn);
}

// Operands of a character operation: character ones as references,
// numeric ones in cells. Their temporaries stay reserved until the caller's
// instruction has run.
static void charOperands(CharIns& in, const IrNode* n, const std::function<bool(const IrNode*)>& isChr,
                         const std::function<CharRef(const IrNode*)>& chr, const std::function<Ref(const IrNode*)>& num) {
  // Both lists grow by one entry for each operand, the one that does not apply being empty, so an
  // argument's number finds it in either.
  for (const IrNode* k : n->kids) {
    if (isChr(k)) {
      in.c.push_back(chr(k));
      in.nums.emplace_back();
    } else {
      in.c.emplace_back();
      in.nums.push_back(num(k));
    }
  }
}

// Gives a reference to a text. Literals, variables and elements are used in place; an operation is
// emitted and leaves its result in a character temporary. A node that yields no text gives a
// reference of kind None.
CharRef Compiler::emitChar(const IrNode* n) {
  CharRef r;
  switch (n->op) {
    case IrOp::Str:
      r.kind = CharRef::Literal;
      r.index = (int)P.charLits.size();
      P.charLits.push_back(n->text);
      return r;
    case IrOp::Sym:
      r.kind = CharRef::Symbol;
      r.sym = n->sym;
      return r;
    case IrOp::Elem:
      r.kind = CharRef::Element;
      r.index = n->fn;
      r.idx = elemIndex(n);
      return r;
    case IrOp::CFunc: {
      if (charFnNumeric(n->fn)) break;
      const int saved = tempTop_;
      CharIns in;
      in.fn = (uint8_t)n->fn;
      charOperands(in, n, [&](const IrNode* k) { return isChar(k); }, [&](const IrNode* k) { return emitChar(k); },
                   [&](const IrNode* k) { return emit(k); });
      if (n->fn == cPut) charFormat(n->text, in.fmt, in.width, in.decimals);
      in.d.kind = CharRef::Temp;
      // Character temporaries are not reused between operations, unlike the numeric ones. That is
      // what lets charOp() clear its output before it reads the operands. The reservation lets it
      // run without allocating in the usual case.
      in.d.index = (int)P.charTemps.size();
      P.charTemps.emplace_back().reserve((size_t)charCap(n));
      r = in.d;
      pushChar(std::move(in), Ref{}, n);
      // The numeric temporaries hold the operands and subscripts of this operation, so they are
      // released after its instruction has been added.
      tempTop_ = saved;
      return r;
    }
    default: break;
  }
  return r;
}

// The counterpart of emitChar() for comparisons, LENGTH, INDEX and INPUT: text goes in and a
// number comes out, into dest or a new temporary.
Ref Compiler::emitCharNum(const IrNode* n, Ref dest) {
  const int saved = tempTop_;
  CharIns in;
  in.fn = (uint8_t)n->fn;
  charOperands(in, n, [&](const IrNode* k) { return isChar(k); }, [&](const IrNode* k) { return emitChar(k); },
               [&](const IrNode* k) { return emit(k); });
  if (n->fn == cInput) charFormat(n->text, in.fmt, in.width, in.decimals);
  tempTop_ = saved;
  Ref d = dest;
  if (!d.valid()) {
    d.temp = temp();
    d.region = region_;
  }
  pushChar(std::move(in), d, n);
  return d;
}

void Compiler::emitCharStore(CharRef v, CharRef dest, const IrNode* at) {
  CharIns in;
  in.fn = cStore;
  in.c = {v};
  // An empty entry keeps nums as long as c.
  in.nums.emplace_back();
  in.d = dest;
  pushChar(std::move(in), Ref{}, at);
}

// The second pass: turns S.ir into instructions in order, notes where labels fall, then patches
// the jumps and the routines' entries. Temporary counts are collected per region as it goes, for
// link() to lay out the storage.
void Compiler::emitAll() {
  labelPos_.assign((size_t)labels_, -1);
  region_ = 0;
  if (sectionNo_ == 0)
    for (auto& [actual, y] : P.actualCopies) {
      // Puts y into ACTUAL.y before the program's first statement runs.
      Ref d, a;
      d.sym = actual;
      a.sym = y;
      push(kMov, d, a, Ref{}, 0, nullptr, 0);
    }
  std::vector<int> routineTemps(P.routines.size(), 0);
  for (const IrStmt& st : S.ir) {
    // No temporary carries a value from one statement to the next, so numbering starts again each
    // time and the largest statement sets the need.
    tempTop_ = 0;
    tempMax_ = 0;
    region_ = st.scope + 1;
    curLine_ = st.line;
    switch (st.kind) {
      case IrKind::Assign:
        if (st.elem && P.arrays[(size_t)st.elem->fn].chr) {
          const CharRef v = emitChar(st.value);
          CharRef d;
          d.kind = CharRef::Element;
          d.index = st.elem->fn;
          d.idx = elemIndex(st.elem);
          emitCharStore(v, d, st.elem);
        } else if (st.elem) {
          // The value is computed before the subscripts, and its temporary stays reserved while
          // they are emitted.
          Ref v = emit(st.value);
          Ref idx = elemIndex(st.elem);
          push(kStoreE, Ref{}, v, idx, st.elem->fn, st.elem, st.line);
        } else if (st.target->type == 'c') {
          CharRef d;
          d.kind = CharRef::Symbol;
          d.sym = st.target;
          emitCharStore(emitChar(st.value), d, st.value);
        } else {
          Ref d;
          d.sym = st.target;
          emitTo(st.value, d);
          const SymExtra& x = P.extra(st.target);
          // The residual of an equation is followed by the sweep's instruction with y, its
          // prediction and the slot; code inside a routine does not get it.
          if (x.seidelVar && sectionNo_ == 0 && st.scope < 0) {
            Ref y, p;
            y.sym = x.seidelVar;
            p.sym = x.seidelPred;
            push(kSeid, y, p, Ref{}, P.extra(x.seidelVar).seidelSlot, nullptr, st.line);
          }
        }
        break;
      case IrKind::Jump: fixups_.emplace_back(S.code.size(), st.label); push(kJmp, {}, {}, {}, 0, nullptr, st.line); break;
      case IrKind::JumpFalse: {
        Ref c = emit(st.value);
        // The fixup records the index of the instruction about to be pushed, so nothing may be
        // emitted between these two lines.
        fixups_.emplace_back(S.code.size(), st.label);
        push(kJz, {}, c, {}, 0, nullptr, st.line);
        break;
      }
      // A label takes no instruction; it stands for the next one to be emitted.
      case IrKind::Label: labelPos_[(size_t)st.label] = (int)S.code.size(); break;
      case IrKind::Stop: push(kStop, {}, {}, {}, 0, nullptr, st.line); break;
      case IrKind::Abort: push(kAbort, {}, {}, {}, 0, nullptr, st.line); break;
      case IrKind::Delete: push(kDelete, {}, {}, {}, 0, nullptr, st.line); break;
      case IrKind::Link: fixups_.emplace_back(S.code.size(), st.label); push(kLink, {}, {}, {}, 0, nullptr, st.line); break;
      case IrKind::Return: push(st.routine >= 0 ? kCallRet : kRet, {}, {}, {}, st.routine, nullptr, st.line); break;
      case IrKind::LoopGuard: push(kLoop, {}, {}, {}, st.label > 0 ? 1 : 0, nullptr, st.line); break;
      case IrKind::Fail:
        P.failTexts.push_back(st.texts.empty() ? std::string("failure") : st.texts[0]);
        push(kFail, {}, {}, {}, (int)P.failTexts.size() - 1, nullptr, st.line);
        break;
      case IrKind::Put: {
        std::vector<PutItem> items;
        for (size_t i = 0; i < st.items.size(); ++i) {
          PutItem it;
          it.text = st.texts[i];
          if (st.items[i]) {
            it.hasValue = true;
            if (isChar(st.items[i])) it.chars = emitChar(st.items[i]);
            else it.ref = emit(st.items[i]);
          }
          items.push_back(it);
        }
        P.putStmts.push_back(std::move(items));
        push(kPut, {}, {}, {}, (int)P.putStmts.size() - 1, nullptr, st.line);
        break;
      }
      case IrKind::CallSub: {
        CallSite cs;
        cs.routine = st.routine;
        // A CALL has no result cell. Temporaries of the arguments are not released until the
        // statement ends.
        for (const IrNode* k : st.items) cs.args.push_back(emit(k));
        P.callSites.push_back(cs);
        push(kCall, {}, {}, {}, (int)P.callSites.size() - 1, nullptr, st.line);
        break;
      }
    }
    // The sections share the main region, so its size is the largest need found in any section
    // compiled so far.
    if (st.scope < 0) P.mainTemps = std::max(P.mainTemps, tempMax_);
    else routineTemps[(size_t)st.scope] = std::max(routineTemps[(size_t)st.scope], tempMax_);
  }
  // Ends the code and also gives a label at the very end an instruction to point to.
  push(kEnd, {}, {}, {}, 0, nullptr, curLine_);
  for (auto& [at, label] : fixups_) S.code[at].j = labelPos_[(size_t)label];
  for (size_t r = 0; r < P.routines.size(); ++r) {
    Routine& R = P.routines[r];
    if (R.section != sectionNo_) continue;
    R.tempCount = std::max(R.tempCount, routineTemps[r]);
    // Turns the entry from a label number into a code position. Routines of other sections were
    // skipped above, since theirs is a position already.
    if (R.entry >= 0 && R.entry < (int)labelPos_.size()) R.entry = labelPos_[(size_t)R.entry];
  }
}

void Compiler::reserveCode() {
  // Room for the code at once: an extended form is large, and growing by
  // doubling would hold the old and the new arrays together at each step.
  // At most one instruction per operation node and one per statement, less
  // the leaves; a little more than it takes.
  size_t room = P.actualCopies.size() + 1;
  // Walks with a stack of its own instead of recursion. Leaves are not counted, because they are
  // used in place.
  std::vector<const IrNode*> stack;
  for (const IrStmt& st : S.ir) {
    ++room;
    for (const IrNode* r : {st.value, st.elem})
      if (r) stack.push_back(r);
    for (const IrNode* r : st.items)
      if (r) stack.push_back(r);
    while (!stack.empty()) {
      const IrNode* n = stack.back();
      stack.pop_back();
      if (n->kids.empty()) continue;
      ++room;
      stack.insert(stack.end(), n->kids.begin(), n->kids.end());
    }
  }
  S.code.reserve(S.code.size() + room);
  S.src.reserve(S.src.size() + room);
}

void Compiler::reemit() {
  int top = -1;
  // A new Compiler knows no labels, so their number is recovered from the highest one in the form.
  for (const IrStmt& st : S.ir) top = std::max(top, st.label);
  labels_ = top + 1;
  // Routine entries became code positions; the label before a routine's first statement is its entry.
  for (size_t r = 0; r < P.routines.size(); ++r) {
    Routine& R = P.routines[r];
    if (R.section != sectionNo_) continue;
    for (size_t i = 1; i < S.ir.size(); ++i)
      if (S.ir[i].scope == (int)r) {
        // Finds the entry label again by its place: routineStart() adds it directly before the
        // routine's first statement.
        if (S.ir[i - 1].kind == IrKind::Label) R.entry = S.ir[i - 1].label;
        break;
      }
  }
  S.code.clear();
  S.src.clear();
  reserveCode();
  emitAll();
}

}  // namespace

void Program::reemit(int k) {
  // The intermediate form has to be there before code can be made from it again. Clearing `linked`
  // matters as much: the new instructions have no addresses until link() has run.
  needIr();
  Section& sec = sections[k];
  if (!sec.compiled) return;
  Compiler c(*this, sec, k);
  c.reemit();
  linked = false;
}

namespace {

// The role a declaration gives a name: a parameter, a control variable, or
// a variable (endogenous, exogenous or either); 0 for LABEL and INSTRUMENTS.
int roleOf(Decl d) {
  switch (d) {
    case Decl::Parms: return 1;
    case Decl::Control: return 2;
    case Decl::Endogenous: return 3;
    case Decl::Exogenous: return 4;
    case Decl::Var: case Decl::Id: return 5;
    default: return 0;
  }
}

bool conflicting(Decl a, Decl b) {
  const int x = roleOf(a), y = roleOf(b);
  if (!x || !y || x == y) return false;
  // Role 5 says no more than that the name is a variable, so it agrees with endogenous and
  // exogenous. A parameter that is also a control variable, or either of them declared as a
  // variable, is a conflict.
  return !((x == 5 && y >= 3) || (y == 5 && x >= 3));
}

}  // namespace

void Program::declare(Decl d, const std::string& name, double value, bool hasValue, const std::string& text) {
  // Logged before the conflict test, so the log holds refused declarations too.
  declLog.push_back(DeclRecord{d, name, value, hasValue, text});
  const std::string n = upper(name);
  SymbolRecord* s = findOrCreate(n);
  // A name declared in two roles that exclude each other (a parameter and
  // a variable, an endogenous and an exogenous variable) keeps its first.
  if (auto was = decls.find(n); was != decls.end() && conflicting(was->second, d)) {
    symFlagB(s) |= kSymBDuplicate;
    return;
  }
  switch (d) {
    case Decl::Parms:
      s->cls = kSymParameter;
      s->flags[kSymFlagE] |= kSymEParmDecl;
      if (hasValue) {
        // Both the symbol's own cell and the cell in use are set, since the value pointer may lead
        // to bound storage.
        extra(s).own = value;
        *s->value = value;
        if (!s->info) s->info = &infos.emplace_back();
      }
      break;
    case Decl::Exogenous:
      symFlagB(s) |= kSymBExogenous;
      s->flags[kSymFlagE] |= kSymEDeclared;
      break;
    case Decl::Control:
      s->cls = kSymControl;
      s->flags[kSymFlagE] |= kSymEDeclared;
      if (hasValue) *s->value = value;
      break;
    case Decl::Label: {
      if (!s->info) s->info = &infos.emplace_back();
      // Kept in `texts` because the symbol's record stores a pointer. The return below leaves
      // `decls` alone: a label gives the name no role.
      const std::string& t = texts.emplace_back(text);
      s->info->label = t.c_str();
      s->info->labelLen = (int32_t)t.size();
      return;
    }
    case Decl::Instruments:
      symFlagA(s) |= kSymAInstrument;
      return;
    default:
      s->flags[kSymFlagE] |= kSymEDeclared;
      break;
  }
  // VAR and ID say less than ENDOGENOUS or EXOGENOUS: they keep that role.
  if (auto was = decls.find(n); !(was != decls.end() && roleOf(d) == 5 && roleOf(was->second) >= 3)) decls[n] = d;
  hasDecls = true;
  if (d == Decl::Endogenous || d == Decl::Exogenous || d == Decl::Parms) {
    const auto key = std::make_pair(d, s);
    // Repeating a declaration does not list the name twice.
    if (std::find(declOrder.begin(), declOrder.end(), key) == declOrder.end()) declOrder.push_back(key);
  }
}

void Program::setSection(int section, std::vector<const parse::Stmt*> stmts, const std::string& label,
                         const std::string& text) {
  Section& s = sections[sectionIndex(section)];
  // The model program comes whole; the TEST, RESTRICT and ESTIMATE parts
  // gather one piece per statement, all run by one execution of the part.
  if (section == kSectionModel) {
    s.stmts.clear();
    s.labels.clear();
    s.text.clear();
  } else if (!s.text.empty()) {
    s.text += '\n';
  }
  s.stmts.insert(s.stmts.end(), stmts.begin(), stmts.end());
  if (!label.empty()) s.labels.push_back(label);
  s.text += text;
  s.sourceLen = (int32_t)s.text.size();
  // Marks this section alone for compilation; codeGen() leaves the others as they are.
  s.compiled = false;
  ready = false;
}

void Program::bindData(const std::vector<std::string>& names) {
  std::vector<DataColumn> columns;
  columns.reserve(names.size());
  // Names without further information are taken as numeric columns of length 8.
  for (const std::string& n : names) columns.push_back(DataColumn{n, false, 8});
  bindColumns(columns);
}

void Program::bindColumns(const std::vector<DataColumn>& columns) {
  // A new input replaces the columns of the one before.
  for (SymbolRecord& s : syms)
    if (s.column > 0) {
      s.column = 0;
      symFlagA(&s) &= (uint8_t)~kSymAData;
    }
  for (size_t i = 0; i < columns.size(); ++i) {
    const DataColumn& c = columns[i];
    SymbolRecord* s = findOrCreate(upper(c.name));
    // Columns count from 1; 0 means that the variable is not in the data.
    s->column = (int32_t)i + 1;
    symFlagA(s) |= kSymAData;
    // The type follows the column while no compiled statement and no
    // bound storage depends on the variable's cell.
    SymExtra& x = extra(s);
    const bool fixed = (symFlagA(s) & (kSymAAssigned | kSymAReferenced)) || x.bound || x.local || s->kind != 'v';
    if (fixed) continue;
    if (c.chr) {
      const int32_t len = std::clamp<int32_t>(c.length, 1, 32767);
      // A column of unchanged type, length and storage keeps its cell, which spares a new link.
      if (s->type != 'c' || s->length != len || s->text != x.links().textValue.data()) {
        s->type = 'c';
        x.more().textValue.assign((size_t)len, ' ');
        s->text = x.more().textValue.data();
        s->length = len;
        // The variable's storage has moved or changed its type, so addresses taken earlier may no
        // longer hold.
        linked = false;
      }
    } else if (s->type == 'c') {
      s->type = 'n';
      s->text = nullptr;
      s->length = 8;
      if (x.hasLinks()) x.more().textValue.clear();
      linked = false;
    }
  }
  haveData = !columns.empty();
}

// Compiles the sections that have changed, then works out which variables are reset for each
// observation and what depends on what. Returns 0 when all went well and a nonzero word otherwise.
int Program::codeGen() {
  // An execution copy has no statements of its own to compile.
  if (clone) return (int)(0x1F800u | 1u);
  needIr(true);
  ++codeGens;
  static const char* const specials[] = {"_ITER_", "_OBS_", "_NUSED_", "_NMISS_", "_WEIGHT_", "_REP_",
                                         "_LAG_", "_SIMITER_", "_SITER_", "_FITER_"};
  for (const char* n : specials) symFlagB(findOrCreate(n)) |= kSymBCompiler;
  for (const char* n : {"_METHOD_", "_MODE_"}) symFlagB(findOrCreate(n, 'v', 'c')) |= kSymBCompiler;
  // The constants 0 and 1 exist in each program, whether or not it writes them.
  constant(1, "1");
  constant(0, "0");
  int errors = 0;
  for (int k = 0; k < 5; ++k) {
    Section& sec = sections[k];
    if (sec.compiled) continue;
    sec.ir.clear();
    sec.code.clear();
    sec.src.clear();
    sec.statements = 0;
    // The procedure's generated statements go where __PROCINSERT__; stands.
    std::vector<const parse::Stmt*> all;
    for (const parse::Stmt* s : sec.stmts) {
      if (s && s->kind == parse::kStProcInsert) all.insert(all.end(), procInsert.begin(), procInsert.end());
      else all.push_back(s);
    }
    sec.stmts = std::move(all);
    // The model section is compiled even when it has no statements; the others are passed over
    // until they have some.
    if (sec.stmts.empty() && k != 0) continue;
    irWanted = false;
    Compiler c(*this, sec, k);
    if (!c.run()) {
      // A failed section is left without code, and the remaining ones are still compiled so that
      // their errors appear in the same run.
      ++errors;
      sec.code.clear();
    }
    sec.compiled = true;
    ++sec.compiles;
  }
  compileErrors += errors;
  // An equation assigned as EQ.name is the equation of the variable name,
  // which exists from then on.
  std::vector<std::string> named;
  // The names are copied out first, because creating symbols while walking `syms` would change the
  // list under the loop.
  for (SymbolRecord& s : syms)
    if (s.kind == 'v' && (symFlagA(&s) & kSymAAssigned) && s.nameLen > 3 && std::strncmp(s.name, "EQ.", 3) == 0)
      named.emplace_back(s.name + 3);
  for (const std::string& n : named) findOrCreate(n);
  // Per-observation reset: assigned program variables that nothing else
  // keeps, except those that the model section assigns in its straight
  // opening part before anything reads them (they are always set).
  // Marks by symbol position (depIndex): read so far, always set.
  enum : uint8_t { kRead = 1, kAlways = 2 };
  std::vector<uint8_t> seen(syms.size(), 0);
  auto mark = [&](const SymbolRecord* s) -> uint8_t& {
    const size_t i = (size_t)s->depIndex;
    if (i >= seen.size()) seen.resize(i + 1, 0);
    return seen[i];
  };
  std::vector<const IrNode*> work;
  for (const IrStmt& st : sections[0].ir) {
    // The scan ends at the first statement that is not a plain assignment of the main program,
    // since from there on an assignment may be skipped.
    if (st.kind != IrKind::Assign || st.scope >= 0) break;
    // The value is scanned before the target is judged: x = x + 1 marks x as read, so x still has
    // to be reset, whereas t = a * b as an opening statement needs no reset for t.
    work.assign(1, st.value);
    while (!work.empty()) {
      const IrNode* n = work.back();
      work.pop_back();
      if (!n) continue;
      if (n->sym) mark(n->sym) |= kRead;
      if (n->op == IrOp::Elem) {
        for (SymbolRecord* e : arrays[(size_t)n->fn].elems) mark(e) |= kRead;
      }
      for (const IrNode* k : n->kids) work.push_back(k);
    }
    if (st.elem) break;
    if (st.target && !(mark(st.target) & kRead)) mark(st.target) |= kAlways;
  }
  resetSyms.clear();
  // The two lists keep text apart from numbers, as text is set to blanks.
  charResetSyms.clear();
  for (SymbolRecord& s : syms) {
    SymExtra& x = extra(&s);
    // Character variables of the program's own start each observation blank.
    if (s.kind == 'v' && s.type == 'c' && (symFlagA(&s) & kSymAAssigned) && !x.retained && !x.local &&
        s.text == x.links().textValue.data() && s.name[0] != '_')
      charResetSyms.push_back(&s);
    if (s.kind == 'v' && s.type == 'n' && (symFlagA(&s) & kSymAAssigned) && !x.retained && !x.bound &&
        s.column < 1 && s.cls != kSymParameter && !x.local && !x.equation && !x.implicitForm && s.name[0] != '_' &&
        !(mark(&s) & kAlways))
      resetSyms.push_back(&s);
  }
  // Runs after the sections are compiled, since it needs the direct dependencies of all of them.
  buildDeps();
  // A variable held on its implicit equation beside differential equations
  // is moved by the integration with the states: it depends on what its
  // equation reads, as a state depends on what its derivative reads.
  if (!dertStates.empty()) {
    bool added = false;
    for (SymbolRecord* z : implicitAlgebraic(*this)) {
      SymbolRecord* lhs = find("LHS." + std::string(z->name));
      auto& deps = extra(z).more().depsDirect;
      for (SymbolRecord* e : extra(lhs).links().depsDirect)
        if (e != z && std::find(deps.begin(), deps.end(), e) == deps.end()) {
          deps.push_back(e);
          added = true;
        }
    }
    if (added) buildDeps();
  }
  // Addresses from an earlier link refer to code that has been replaced.
  linked = false;
  ready = errors == 0;
  if (ready) reset(true);
  return errors ? (int)(0x1F800u | 2u) : 0;
}

// Gives symbolic operands their addresses. The temporaries are allocated first, because the
// instructions, call sites and character operations all receive pointers into them. Those pointers
// hold until a cell moves, so code that resizes such storage has to clear `linked`.
void Program::link() {
  // The main program's temporaries come first and each routine's block follows: with 4 for the
  // main program and routines needing 2 and 3, the bases are 4 and 6 and the total is 9.
  int base = mainTemps;
  for (Routine& r : routines) {
    r.tempBase = base;
    base += r.tempCount;
  }
  temps.assign((size_t)std::max(base, 1), 0.0);
  // A symbol comes before a literal and a literal before a temporary; a reference that is none of
  // them gives null, as with the unused operands of an instruction.
  auto cell = [&](const Ref& r) -> double* {
    if (r.sym) return r.sym->value;
    if (r.literal()) return &literals[(size_t)r.temp];
    if (r.temp < 0) return nullptr;
    const int b = r.region == 0 ? 0 : routines[(size_t)r.region - 1].tempBase;
    return &temps[(size_t)(b + r.temp)];
  };
  for (Section& s : sections)
    for (size_t i = 0; i < s.code.size(); ++i) {
      s.code[i].d = cell(s.src[i].d);
      s.code[i].a = cell(s.src[i].a);
      s.code[i].b = cell(s.src[i].b);
      // A lag instruction gets a pointer to its slot, so adding lags later makes a new link
      // necessary.
      if (s.code[i].op == kLag) s.code[i].lag = (size_t)s.code[i].j < lags.size() ? &lags[(size_t)s.code[i].j] : nullptr;
    }
  for (ArrayInfo& a : arrays) {
    // One address per element, so an access to a numeric array is the same whether its storage is
    // the array's own or that of separate variables. Character arrays have no numeric cells and
    // keep nulls.
    a.cells.resize((size_t)a.size);
    for (int k = 0; k < a.size; ++k)
      a.cells[(size_t)k] = a.chr ? nullptr : a.temporary ? &a.temp[(size_t)k] : a.elems[(size_t)k]->value;
  }
  for (CallSite& c : callSites) {
    // Cleared first, since link() may run more than once on the same sites.
    c.cells.clear();
    for (const Ref& r : c.args) c.cells.push_back(cell(r));
    c.destCell = cell(c.dest);
  }
  for (CharIns& in : charIns) {
    in.cells.clear();
    for (const Ref& r : in.nums) in.cells.push_back(cell(r));
    for (CharRef& c : in.c) c.idxCell = cell(c.idx);
    in.d.idxCell = cell(in.d.idx);
  }
  for (auto& items : putStmts)
    for (PutItem& it : items) {
      it.cell = cell(it.ref);
      it.chars.idxCell = cell(it.chars.idx);
    }
  // Comes after the addresses have been filled in for all the sections.
  for (Section& s : sections) fuseSection(s);
  size_t depth = 64;
  frames.reserve(depth * 4);
  threaded = false;
  // Remembers where the lag slots were when the pointers to them were taken.
  linkedLags = lags.data();
  linked = true;
}

// Kind 0 shows the intermediate form, 1 the dependencies, 3 the cross reference and other values
// the instructions. The first needs the form itself, hence the call before anything is written.
std::string Program::listing(int kind) {
  needIr();
  std::string out;
  auto line = [&](const std::string& s) { out += s + "\n"; };
  if (kind == 0) {
    line("Listing of Compiled Program Code");
    for (int k = 0; k < 5; ++k) {
      const Section& sec = sections[k];
      // A section without statements is left out rather than shown empty.
      if (sec.ir.empty()) continue;
      if (!sec.labels.empty()) line("Section " + sec.labelText());
      for (const IrStmt& st : sec.ir) {
        std::string t = "  line " + std::to_string(st.line) + ": ";
        switch (st.kind) {
          // An assignment to an array element has no target symbol and is shown as "element".
          case IrKind::Assign: t += (st.target ? std::string(st.target->name) : "element") + " = " + irText(st.value); break;
          case IrKind::Jump: t += "goto L" + std::to_string(st.label); break;
          case IrKind::JumpFalse: t += "if not " + irText(st.value) + " goto L" + std::to_string(st.label); break;
          case IrKind::Label: t += "L" + std::to_string(st.label) + ":"; break;
          case IrKind::Stop: t += "stop"; break;
          case IrKind::Abort: t += "abort"; break;
          case IrKind::Delete: t += "delete"; break;
          case IrKind::Link: t += "link L" + std::to_string(st.label); break;
          case IrKind::Return: t += "return"; break;
          case IrKind::Put: t += "put"; break;
          case IrKind::CallSub: t += "call " + routines[(size_t)st.routine].name; break;
          case IrKind::LoopGuard: t += "loop"; break;
          case IrKind::Fail: t += "fail"; break;
        }
        line(t);
      }
    }
  } else if (kind == 1) {
    line("Dependency Listing");
    for (SymbolRecord* s = first; s; s = s->next) {
      const SymLinks& x = extra(s).links();
      if (x.depsDirect.empty()) continue;
      std::string t = std::string("  ") + s->name + " depends on";
      for (SymbolRecord* d : x.depsDirect) t += std::string(" ") + d->name;
      // The direct dependencies are followed by those reached through them; variables that depend
      // on nothing do not appear at all.
      if (!x.depsIndirect.empty()) {
        t += "; through them on";
        for (SymbolRecord* d : x.depsIndirect) t += std::string(" ") + d->name;
      }
      line(t);
    }
  } else if (kind == 3) {
    // What the program and the procedure made of each name: its class and
    // role, the largest lag taken of it and how the program uses it.
    line("Cross Reference Listing");
    for (SymbolRecord* s = first; s; s = s->next) {
      // Leaves out the compiler's own variables and names that start with two underscores, which a
      // user would not recognise.
      if (s->kind != 'v' || (symFlagB(s) & kSymBCompiler) || (s->name[0] == '_' && s->name[1] == '_')) continue;
      const SymExtra& x = extra(s);
      std::string t = std::string("  ") + s->name + ": ";
      switch (s->cls) {
        case kSymParameter: t += "parameter"; break;
        case kSymControl: t += "control"; break;
        case kSymVariable:
          t += s->subclass == 3 ? "endogenous variable" : s->subclass == 2 ? "exogenous variable" : "variable";
          break;
        default: t += "unclassified"; break;
      }
      if (x.equation) t += ", equation";
      if (symFlagA(s) & kSymAModelList) t += ", in a model list";
      if (s->lag) t += ", lag " + std::to_string(s->lag);
      if (symFlagA(s) & kSymAAssigned) t += ", assigned";
      if (symFlagA(s) & kSymAReferenced) t += ", read";
      if (s->column > 0) t += ", data column " + std::to_string(s->column);
      line(t);
    }
  } else {
    line("Code Listing");
    // Indexed by the instruction code, so the list has to follow the order of the codes; a code
    // past its end prints as "?".
    static const char* const names[] = {"mov", "add", "sub", "mul", "div", "pow", "neg", "not", "min", "max", "eq",
                                        "ne", "lt", "le", "gt", "ge", "and", "or", "f1", "f2", "fn", "lag", "loade",
                                        "storee", "jmp", "jz", "loop", "link", "ret", "stop", "abort", "delete",
                                        "put", "call", "callret", "fail", "end", "chk", "char", "exp", "log", "sqrt"};
    // Temporaries appear as region and number: t0.2 is the third one of the main program, t1.0 the
    // first one of the first routine.
    auto ref = [&](const Ref& r) -> std::string {
      if (r.sym) return r.sym->name;
      if (r.literal()) return literalText(literals[(size_t)r.temp]);
      if (r.temp >= 0) return "t" + std::to_string(r.region) + "." + std::to_string(r.temp);
      return "-";
    };
    for (int k = 0; k < 5; ++k) {
      const Section& sec = sections[k];
      if (sec.code.empty()) continue;
      line("Section " + std::to_string(k) + (sec.labels.empty() ? "" : " " + sec.labelText()));
      for (size_t i = 0; i < sec.code.size(); ++i) {
        const Ins& in = sec.code[i];
        const InsSrc& s = sec.src[i];
        char b[64];
        std::snprintf(b, sizeof b, "  %4zu %-8s", i, in.op < sizeof names / sizeof *names ? names[in.op] : "?");
        std::string t = b;
        // Taken from the symbolic operands and not from the addresses, so the listing works on
        // code that has not been linked.
        t += ref(s.d) + " " + ref(s.a) + " " + ref(s.b);
        if (in.op == kF1 || in.op == kF2 || in.op == kFn) t += std::string(" ") + functionName(in.fn);
        if (in.op == kChar && in.j >= 0 && (size_t)in.j < charIns.size()) {
          // The character operands: c<n> a temporary, A[] an array element.
          auto cref = [&](const CharRef& c) -> std::string {
            switch (c.kind) {
              case CharRef::Literal: return "'" + charLits[(size_t)c.index] + "'";
              case CharRef::Symbol: return c.sym->name;
              case CharRef::Temp: return "c" + std::to_string(c.index);
              case CharRef::Element: return std::string(arrays[(size_t)c.index].sym->name) + "[" + ref(c.idx) + "]";
              default: return "#";
            }
          };
          const CharIns& ci = charIns[(size_t)in.j];
          t += std::string(" ") + charFunctionName(in.fn);
          if (ci.d.kind != CharRef::None) t += " -> " + cref(ci.d);
          t += " (";
          // An operand is either text or a number; a kind of None in c points to the entry at the
          // same place in nums.
          for (size_t k = 0; k < ci.c.size(); ++k) t += (k ? " " : "") + (ci.c[k].kind ? cref(ci.c[k]) : ref(ci.nums[k]));
          t += ")";
        }
        if (in.op == kJmp || in.op == kJz || in.op == kLink || in.op == kLag || in.op == kCall) t += " " + std::to_string(in.j);
        t += "  ; line " + std::to_string(s.line);
        line(t);
      }
    }
  }
  return out;
}

std::string irText(const IrNode* n) {
  if (!n) return "";
  // A statement in error may hold a node short of operands.
  const size_t need = n->op == IrOp::Lag || n->op == IrOp::Neg || n->op == IrOp::Not ? 1
                      : n->op >= IrOp::Add && n->op <= IrOp::Or                       ? 2
                                                                                      : 0;
  if (n->kids.size() < need) return "?";
  switch (n->op) {
    case IrOp::Const: return n->sym ? n->sym->name : numText(n->value);
    case IrOp::Sym: return n->sym->name;
    case IrOp::Str: return "'" + n->text.str() + "'";
    case IrOp::Func: {
      std::string s = std::string(functionName(n->fn)) + "(";
      for (size_t i = 0; i < n->kids.size(); ++i) s += (i ? ", " : "") + irText(n->kids[i]);
      return s + ")";
    }
    case IrOp::Lag: return "lag(" + irText(n->kids[0]) + ")";
    case IrOp::Elem: return "element(" + std::to_string(n->fn) + ")";
    case IrOp::Call: return "call";
    case IrOp::CFunc: {
      // || and the comparisons print between their operands and the other functions with
      // parentheses; cmp is indexed by the distance from cEq.
      if (n->fn == cConcat || (n->fn >= cEq && n->fn <= cGe)) {
        static const char* const cmp[] = {"=", "^=", "<", "<=", ">", ">="};
        const char* op = n->fn == cConcat ? "||" : cmp[n->fn - cEq];
        return "(" + irText(n->kids[0]) + " " + op + " " + irText(n->kids[1]) + ")";
      }
      std::string s = std::string(charFunctionName(n->fn)) + "(";
      for (size_t i = 0; i < n->kids.size(); ++i) s += (i ? ", " : "") + irText(n->kids[i]);
      // The format of PUT or INPUT lives in the node's text and is put back as the last argument.
      if (!n->text.empty()) s += ", " + n->text.str();
      return s + ")";
    }
    case IrOp::Neg: return "-" + irText(n->kids[0]);
    case IrOp::Not: return "not " + irText(n->kids[0]);
    default: break;
  }
  // In the order of IrOp, like the table in emitTo(); the empty entries belong to operators
  // handled above, and a new operator has to be added in both places.
  static const char* const ops[] = {"", "", "", "", "+", "-", "*", "/", "**", "<>", "><", "=", "^=", "<", "<=", ">", ">=", "&", "|"};
  return "(" + irText(n->kids[0]) + " " + ops[(int)n->op] + " " + irText(n->kids[1]) + ")";
}

}  // namespace minihost::program
