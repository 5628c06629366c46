// Program text that the procedure hands over as plain text (statement
// pieces of TEST, RESTRICT and ESTIMATE, stored expressions): a small
// reader of assignments and expressions into the parser's intermediate
// form, and the rendering of a symbol's definition back to text.
#include <array>
#include <cctype>
#include <cstdint>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <cstdlib>
#include <cstring>

#include "minihost/core/host.h"
#include "minihost/program/program.h"

namespace minihost::program {

namespace {

using parse::Expr;
using parse::ExprKind;

// Recursive-descent parser over one string, with at_ as the single read position shared by all
// methods. Each level reads its operands through the next tighter one: orExpr, andExpr, cmpExpr,
// addExpr, mulExpr, unary, powExpr, primary, and primary goes back to orExpr for parentheses and
// call arguments. A failing level returns nullptr, the levels above pass it on, and the reason is
// left in error.
class Reader {
 public:
  // Only a reference to the text is held, so the string must outlive the reader; both callers pass
  // their own parameter.
  Reader(parse::Arena& arena, const std::string& text) : A(arena), t_(text) {}

  // name = expr; ... ; nullptr list and `error` set on a fault.
  bool statements(std::vector<const parse::Stmt*>& out) {
    for (;;) {
      skip();
      if (at_ >= t_.size()) return true;
      if (peek(';')) {
        ++at_;
        continue;
      }
      const size_t start = at_;
      // The target is read with primary, not expr, because cmpExpr would take the "=" as a
      // comparison. Only the first "=" assigns: "x = a = b" stores in x the result of comparing a
      // with b.
      Expr* target = primary();
      if (!target || (target->kind != ExprKind::Name && target->kind != ExprKind::Compound &&
                      target->kind != ExprKind::Call)) {
        fault(start, "an assignment must start with a variable");
        return false;
      }
      skip();
      if (!peek('=')) {
        fault(at_, "\"=\" expected");
        return false;
      }
      ++at_;
      Expr* value = expr();
      if (!value) return false;
      skip();
      // The semicolon is only checked here; the next round consumes it as an empty statement.
      if (at_ < t_.size() && !peek(';')) {
        fault(at_, "\";\" expected");
        return false;
      }
      parse::Stmt* s = A.stmt();
      s->kind = parse::kStAssign;
      s->operands = {target, value};
      s->line = 1;
      out.push_back(s);
    }
  }

  // Reads exactly one expression. Without the test for leftover text, "a b" would pass as plain
  // "a".
  Expr* whole() {
    Expr* e = expr();
    skip();
    if (e && at_ < t_.size()) {
      fault(at_, "unexpected text");
      return nullptr;
    }
    return e;
  }

  std::string error;

 private:
  parse::Arena& A;
  const std::string& t_;
  size_t at_ = 0;

  void fault(size_t at, const std::string& what) {
    // The first fault wins, since it is nearest to the cause; outer levels may then report their
    // own without harm. Offsets count from 0 and columns from 1, so a fault at offset 4 reads
    // "column 5".
    if (error.empty()) error = what + " at column " + std::to_string(at + 1);
  }
  void skip() {
    while (at_ < t_.size() && std::isspace((unsigned char)t_[at_])) ++at_;
  }
  bool peek(char c) const { return at_ < t_.size() && t_[at_] == c; }
  // Consumes w if it comes next, ignoring case in the text, so w itself must be in upper case. On
  // a mismatch only blanks have been passed, which lets callers try several words in turn.
  bool word(const char* w) {
    skip();
    const size_t n = std::strlen(w);
    if (t_.size() - at_ < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::toupper((unsigned char)t_[at_ + i]) != w[i]) return false;
    // A word operator must not be the start of a longer name: in "ORDER" the D after OR rejects
    // the match. Symbols such as "<" need no such boundary.
    if (std::isalpha((unsigned char)w[0]) && at_ + n < t_.size() &&
        (std::isalnum((unsigned char)t_[at_ + n]) || t_[at_ + n] == '_'))
      return false;
    at_ += n;
    return true;
  }
  Expr* bin(int op, Expr* l, Expr* r) {
    // Lets callers pass an operand that failed straight in; the null ends their loops.
    if (!l || !r) return nullptr;
    Expr* e = A.expr();
    e->kind = ExprKind::Binary;
    e->op = (int16_t)op;
    e->kids = {l, r};
    e->line = 1;
    return e;
  }

  Expr* expr() { return orExpr(0); }
  Expr* orExpr(int depth) {
    // Each parenthesis or argument list enters here one deeper, which bounds the recursion: 200
    // nested parentheses pass, the 201st arrives with depth 201 and faults.
    if (depth > 200) {
      fault(at_, "expression nested too deeply");
      return nullptr;
    }
    Expr* l = andExpr(depth);
    while (l && (word("|") || word("OR"))) l = bin(parse::kOpOr, l, andExpr(depth));
    return l;
  }
  Expr* andExpr(int depth) {
    Expr* l = cmpExpr(depth);
    while (l && (word("&") || word("AND"))) l = bin(parse::kOpAnd, l, cmpExpr(depth));
    return l;
  }
  Expr* cmpExpr(int depth) {
    Expr* l = addExpr(depth);
    // Order matters, because the first match is taken. Were "<" tried before "<=", "a<=b" would
    // leave "=b" as the right operand and fault.
    static const struct { const char* w; int op; } ops[] = {
        {"<=", parse::kOpLe}, {">=", parse::kOpGe}, {"^=", parse::kOpNe}, {"~=", parse::kOpNe}, {"<>", parse::kOpMax},
        {"><", parse::kOpMin}, {"=", parse::kOpEq}, {"<", parse::kOpLt}, {">", parse::kOpGt}, {"EQ", parse::kOpEq},
        {"NE", parse::kOpNe}, {"LT", parse::kOpLt}, {"LE", parse::kOpLe}, {"GT", parse::kOpGt}, {"GE", parse::kOpGe}};
    // Comparisons chain to the left at one level, so "a<b<c" becomes (a<b)<c, and the maximum and
    // minimum operators bind no tighter than "=".
    for (bool again = true; l && again;) {
      again = false;
      for (const auto& o : ops)
        if (word(o.w)) {
          l = bin(o.op, l, addExpr(depth));
          again = true;
          break;
        }
    }
    return l;
  }
  Expr* addExpr(int depth) {
    // Looping rather than recursing on the right groups to the left: 10-4-3 is (10-4)-3, which is
    // 3.
    Expr* l = mulExpr(depth);
    for (;;) {
      if (!l) return l;
      if (word("+")) l = bin(parse::kOpAdd, l, mulExpr(depth));
      else if (word("-")) l = bin(parse::kOpSub, l, mulExpr(depth));
      else return l;
    }
  }
  Expr* mulExpr(int depth) {
    Expr* l = unary(depth);
    for (;;) {
      if (!l) return l;
      skip();
      if (t_.compare(at_, 2, "**") == 0) return l;   // taken by powExpr
      if (word("*")) l = bin(parse::kOpMul, l, unary(depth));
      else if (word("/")) l = bin(parse::kOpDiv, l, unary(depth));
      else return l;
    }
  }
  Expr* unary(int depth) {
    if (word("-") || word("+") || word("NOT") || word("^") || word("~")) {
      // The last character consumed tells the operators apart: "-" and "+" are themselves, while
      // "^", "~" and the T of NOT all fall through to kOpNot.
      const char c = t_[at_ - 1];
      const int op = c == '-' ? parse::kOpNeg : c == '+' ? parse::kOpPlus : parse::kOpNot;
      Expr* k = unary(depth + 1);
      if (!k) return nullptr;
      Expr* e = A.expr();
      e->kind = ExprKind::Unary;
      e->op = (int16_t)op;
      e->kids = {k};
      e->line = 1;
      return e;
    }
    return powExpr(depth);
  }
  Expr* powExpr(int depth) {
    Expr* l = primary(depth);
    skip();
    // At the end of the text compare sees an empty piece, which is legal because at_ never passes
    // t_.size().
    if (l && t_.compare(at_, 2, "**") == 0) {
      at_ += 2;
      // The right side goes back to unary, so powers group to the right and may carry a sign:
      // 2**3**2 is 2**9, and 2**-1 is accepted. A sign in front stays outside, so -2**2 is
      // -(2**2), or -4.
      return bin(parse::kOpPow, l, unary(depth + 1));
    }
    return l;
  }
  Expr* primary(int depth = 0) {
    skip();
    if (at_ >= t_.size()) {
      fault(at_, "an operand expected");
      return nullptr;
    }
    Expr* e = A.expr();
    e->line = 1;
    e->column = (int)at_ + 1;
    const char c = t_[at_];
    if (c == '(') {
      ++at_;
      Expr* in = orExpr(depth + 1);
      skip();
      if (!in || !peek(')')) {
        fault(at_, "\")\" expected");
        return nullptr;
      }
      ++at_;
      // The inner node is returned as it is; grouping lives only in the shape of the tree, and
      // "(x)" reads the same as "x".
      return in;
    }
    if (c == '\'' || c == '"') {
      const size_t end = t_.find(c, at_ + 1);
      if (end == std::string::npos) {
        fault(at_, "unterminated text");
        return nullptr;
      }
      e->kind = ExprKind::String;
      e->text = A.keep(std::string_view(t_).substr(at_ + 1, end - at_ - 1));
      at_ = end + 1;
      return e;
    }
    // Tested before the lone period below, so ".5" is a number. The digit check also ensures that
    // strtod consumes something and at_ moves on.
    if (std::isdigit((unsigned char)c) || (c == '.' && at_ + 1 < t_.size() && std::isdigit((unsigned char)t_[at_ + 1]))) {
      char* end = nullptr;
      e->kind = ExprKind::Number;
      e->number = std::strtod(t_.c_str() + at_, &end);
      at_ = (size_t)(end - t_.c_str());
      return e;
    }
    if (c == '.') {
      e->kind = ExprKind::Missing;
      std::string m = ".";
      ++at_;
      // At most one letter or underscore joins the period, in upper case: ".a" gives ".A", while
      // ".abc" leaves "bc" unread.
      if (at_ < t_.size() && (std::isalpha((unsigned char)t_[at_]) || t_[at_] == '_')) m += (char)std::toupper(t_[at_++]);
      e->text = A.keep(m);
      return e;
    }
    if (std::isalpha((unsigned char)c) || c == '_') {
      size_t end = at_;
      bool compound = false;
      // A period belongs to the name only when a letter or underscore follows, so "a.b" is one
      // compound name but "a.1" stops after "a".
      while (end < t_.size() && (std::isalnum((unsigned char)t_[end]) || t_[end] == '_' ||
                                 (t_[end] == '.' && end + 1 < t_.size() &&
                                  (std::isalpha((unsigned char)t_[end + 1]) || t_[end + 1] == '_')))) {
        compound |= t_[end] == '.';
        ++end;
      }
      e->text = A.keep(std::string_view(t_.data() + at_, end - at_), true);
      e->kind = compound ? ExprKind::Compound : ExprKind::Name;
      at_ = end;
      skip();
      if (!compound && (peek('(') || peek('['))) {
        const char close = peek('(') ? ')' : ']';
        ++at_;
        e->kind = ExprKind::Call;
        // op records which bracket was used, 0 for parentheses and 1 for square ones; the closing
        // one must match.
        e->op = close == ')' ? 0 : 1;
        skip();
        if (!peek(close)) {
          for (;;) {
            Expr* a = orExpr(depth + 1);
            if (!a) return nullptr;
            e->kids.push_back(a);
            skip();
            if (peek(',')) {
              ++at_;
              continue;
            }
            break;
          }
        }
        skip();
        if (!peek(close)) {
          fault(at_, std::string("\"") + close + "\" expected");
          return nullptr;
        }
        ++at_;
      }
      return e;
    }
    fault(at_, std::string("unexpected character \"") + c + "\"");
    return nullptr;
  }
};

}  // namespace

bool Program::addSectionText(int section, const std::string& label, const std::string& text) {
  // The parsed nodes live in this arena, so the program keeps it along with the statements that
  // point into it. Holding it by pointer keeps its address fixed when the vector grows.
  arenas.push_back(std::make_unique<parse::Arena>());
  Reader r(*arenas.back(), text);
  std::vector<const parse::Stmt*> stmts;
  // On a fault the section is left untouched: the error is logged and counted, and setSection is
  // reached only after the whole text has parsed.
  if (!r.statements(stmts)) {
    logLine(MsgSeverity::Error, "Line 1: " + r.error + " in \"" + text + "\".");
    ++compileErrors;
    return false;
  }
  setSection(section, std::move(stmts), label, text);
  return true;
}

SymbolRecord* Program::exprFromText(const std::string& text) {
  arenas.push_back(std::make_unique<parse::Arena>());
  Reader r(*arenas.back(), text);
  const Expr* e = r.whole();
  // Only a bare name or compound name maps to a symbol. A call, a constant, a formula or text that
  // fails to parse gives nullptr, and the reader's error is not logged.
  if (!e || (e->kind != ExprKind::Name && e->kind != ExprKind::Compound)) return nullptr;
  return findOrCreate(e->text);
}

namespace {

// Where each symbol is last assigned (the first section that assigns it,
// its last statement there that does), gathered once for the statements
// as they stand: asking the statements again for each symbol would cost
// their number times the symbols asked (a store of thousands of ESTIMATE
// statements asks for every term). A place is checked again when used.
struct AssignedAt {
  const void* program = nullptr;
  // One entry for each of the five sections, compared as a whole to tell whether the map still
  // fits. The pointers serve for identity only and are not followed.
  std::array<std::tuple<const IrStmt*, size_t, uint64_t, const void*, const void*>, 5> from{};
  // Section number and index of the statement within that section.
  std::unordered_map<const SymbolRecord*, std::pair<int, size_t>> at;
};

}  // namespace

// The text of the expression that last assigns the symbol, or its name.
std::string Program::exprToText(SymbolRecord* s) {
  // A term of a TEST, ESTIMATE or RESTRICT statement reads as written.
  if (auto w = writtenTerms.find(s); w != writtenTerms.end() && !w->second.text.empty()) return w->second.text;
  needIr();
  // One map per thread, holding one program at a time; asking about another program rebuilds it.
  thread_local AssignedAt cache;
  // the statements as they stand: where they are, how many, which compile,
  // and the nodes of the last (each build of a section makes new ones)
  std::array<std::tuple<const IrStmt*, size_t, uint64_t, const void*, const void*>, 5> from;
  for (int k = 0; k < 5; ++k) {
    const std::vector<IrStmt>& ir = sections[k].ir;
    from[(size_t)k] = {ir.data(), ir.size(), sections[k].compiles, ir.empty() ? nullptr : (const void*)ir.back().value,
                       ir.empty() ? nullptr : (const void*)ir.back().target};
  }
  if (cache.program != this || cache.from != from) {
    cache.program = this;
    cache.from = from;
    cache.at.clear();
    for (int k = 0; k < 5; ++k)
      for (size_t i = 0; i < sections[k].ir.size(); ++i) {
        const IrStmt& st = sections[k].ir[i];
        if (st.kind != IrKind::Assign || !st.target || !st.value) continue;
        auto [it, fresh] = cache.at.try_emplace(st.target, k, i);
        // A later statement replaces an earlier one only within the same section. With assignments
        // at 2 and 5 in section 0 and at 0 in section 1, the entry ends as section 0, index 5.
        if (!fresh && it->second.first == k) it->second.second = i;
      }
  }
  const auto it = cache.at.find(s);
  // Null targets are not entered in the map, so a null symbol also ends here and gives an empty
  // string.
  if (it == cache.at.end()) return s ? std::string(s->name) : std::string();
  const auto [k, i] = it->second;
  // The index is in range because a changed statement count would have rebuilt the map; the
  // statement itself is still checked before its value is used.
  if (const IrStmt& st = sections[k].ir[i]; st.kind == IrKind::Assign && st.target == s && st.value)
    return irText(st.value);
  // Reached only when the remembered place no longer assigns the symbol. Sections forward and
  // statements backward give the same choice as the map.
  for (int k = 0; k < 5; ++k)
    for (auto it = sections[k].ir.rbegin(); it != sections[k].ir.rend(); ++it)
      if (it->kind == IrKind::Assign && it->target == s && it->value) return irText(it->value);
  return s ? std::string(s->name) : std::string();
}

}  // namespace minihost::program
