/*
 * Turns a selection text into a tree of operations and tests that tree against the rows of a
 * table. The text is first cut into tokens, then a recursive-descent parser with one method per
 * precedence level builds the nodes. Binding copies the tree, resolves its variable names to
 * positions in one member and checks the operand types. Evaluation relies on those positions and
 * types without checking them again, so the order is parse, bind, evaluate. Every number, text or
 * truth value passes between nodes as a Val, and a selection's final value is reduced to true or
 * false.
 */
#include "minihost/tables/where.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>

#include "minihost/core/text.h"

namespace minihost::tables {

// The operation of a node, which decides the fields in use: Num reads num; Str, Var, Cmp and Call
// read str; the operators and calls work on kids. IS NOT MISSING has no entry, as it is built as
// Not over IsMissing.
enum class Op {
  Num, Str, Var, Neg, Add, Sub, Mul, Div, Concat, Cmp, In, NotIn, IsMissing, Between, And, Or, Not, Call
};

// One operation of the tree. The parser fills everything but var and isChar, which hold nothing
// usable until bindNode has run over the node.
struct WhereNode {
  Op op;
  double num = 0;
  std::string str;            // text literal, variable name, function name, comparison
  // Operands in source order. For In and NotIn the first is the tested value and the rest are the
  // constants; for Between they are value, low bound, high bound.
  std::vector<std::shared_ptr<WhereNode>> kids;
  // bound
  int var = -1;
  // Type of the node's result: text when true, number otherwise. A parent's type check reads it
  // from its kids.
  bool isChar = false;
  int height = 1;             // levels below and including this node
};

namespace {

// A piece of the text. kind has no default, so each branch of the tokenizer must set it; pos
// counts from 0, and messages add 1 to give a column.
struct Tok {
  enum Kind { End, Num, Str, Ident, Sym } kind;
  std::string text;
  double num = 0;
  size_t pos = 0;
};

// Holds the token list and a read position. tokenize must run once, and succeed, before parse,
// because parse reads the current token without a bounds check and relies on the End token placed
// last.
class Parser {
 public:
  explicit Parser(const std::string& t) : s_(t) {}

  bool tokenize(std::string& err) {
    size_t i = 0;
    while (i < s_.size()) {
      const char c = s_[i];
      if (std::isspace((unsigned char)c)) {
        ++i;
        continue;
      }
      Tok t;
      t.pos = i;
      if (c == '\'' || c == '"') {
        std::string v;
        size_t j = i + 1;
        for (;;) {
          if (j >= s_.size()) {
            err = "unterminated text at column " + std::to_string(i + 1);
            return false;
          }
          // A doubled quote stands for one quote inside the text: 'it''s' gives it's. The other
          // kind of quote needs no doubling.
          if (s_[j] == c) {
            if (j + 1 < s_.size() && s_[j + 1] == c) {
              v += c;
              j += 2;
              continue;
            }
            break;
          }
          v += s_[j++];
        }
        t.kind = Tok::Str;
        t.text = v;
        i = j + 1;
      } else if (c == '.' && (i + 1 >= s_.size() || !std::isdigit((unsigned char)s_[i + 1]))) {
        // missing literals: . ._ .A-.Z
        t.kind = Tok::Num;
        // The letter counts as part of the literal only when no further name character follows. In
        // ".A" both characters are taken; in ".AB" just the period is, and AB becomes a name of
        // its own, which the parser then refuses.
        size_t j = i + 1;
        uint64_t bits = kMissingBits;
        if (j < s_.size() && (s_[j] == '_' || std::isalpha((unsigned char)s_[j])) &&
            (j + 1 >= s_.size() || !(std::isalnum((unsigned char)s_[j + 1]) || s_[j + 1] == '_'))) {
          const char l = (char)std::toupper((unsigned char)s_[j]);
          bits = l == '_' ? kMissingUnderscoreBits : missingLetterBits(l);
          ++j;
        }
        t.num = std::bit_cast<double>(bits);
        t.text = s_.substr(i, j - i);
        i = j;
      } else if (std::isdigit((unsigned char)c) || c == '.') {
        // Takes the whole run of digits and periods, leaving it to parseNumber to accept or refuse
        // it, so that a message shows the full run.
        size_t j = i;
        while (j < s_.size() && (std::isdigit((unsigned char)s_[j]) || s_[j] == '.')) ++j;
        if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
          // The exponent is taken only when a digit follows the e and its optional sign. "2e3" is
          // one number; "2e" gives the number 2 and then the name e.
          size_t k = j + 1;
          if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
          if (k < s_.size() && std::isdigit((unsigned char)s_[k])) {
            j = k;
            while (j < s_.size() && std::isdigit((unsigned char)s_[j])) ++j;
          }
        }
        if (!parseNumber(s_.substr(i, j - i), t.num)) {
          err = "'" + s_.substr(i, j - i) + "' is not a number (column " + std::to_string(i + 1) + ")";
          return false;
        }
        t.kind = Tok::Num;
        t.text = s_.substr(i, j - i);
        i = j;
      } else if (std::isalpha((unsigned char)c) || c == '_') {
        size_t j = i;
        while (j < s_.size() && (std::isalnum((unsigned char)s_[j]) || s_[j] == '_')) ++j;
        t.kind = Tok::Ident;
        t.text = s_.substr(i, j - i);
        i = j;
      } else {
        static const char* two[] = {"^=", "~=", "!=", "<>", "<=", ">=", "||"};
        t.kind = Tok::Sym;
        t.text = std::string(1, c);
        // Two-character operators replace the single character, so "||" arrives as one token and
        // is not read as two ORs. At the last character compare sees a shorter piece and matches
        // none of them.
        for (const char* w : two)
          if (s_.compare(i, 2, w) == 0) t.text = w;
        if (std::string("()=<>^~!,+-*/|&").find(c) == std::string::npos) {
          err = "unexpected character '" + std::string(1, c) + "' at column " + std::to_string(i + 1);
          return false;
        }
        i += t.text.size();
      }
      toks_.push_back(t);
    }
    // The closing token lets the parser look at the current token at all times: the position moves
    // only past tokens that were recognised, and End is not one of them.
    Tok e;
    e.kind = Tok::End;
    e.pos = s_.size();
    toks_.push_back(e);
    return true;
  }

  // Reads the whole text as one selection. Tokens left over are an error too: "a = 1 2" stops at
  // the 2 and reports column 7.
  std::shared_ptr<WhereExpr> parse(std::string& err) {
    auto w = std::make_shared<WhereExpr>();
    w->text = s_;
    // ALSO is a keyword only as the first token. It is recorded as a flag and has no part in the
    // tree or its evaluation.
    if (peekKw("ALSO")) {
      ++k_;
      w->also = true;
    }
    w->root = expr();
    if (!err_.empty() || cur().kind != Tok::End) {
      if (err_.empty()) err_ = "unexpected '" + cur().text + "' at column " + std::to_string(cur().pos + 1);
      err = err_;
      return nullptr;
    }
    return w;
  }

 private:
  using N = std::shared_ptr<WhereNode>;
  const Tok& cur() const { return toks_[k_]; }
  bool peekKw(const char* kw) const { return cur().kind == Tok::Ident && upper(cur().text) == kw; }
  bool peekSym(const char* s) const { return cur().kind == Tok::Sym && cur().text == s; }
  // Binding, evaluating and freeing a selection walk its tree recursively:
  // a chain longer or a nesting deeper than these is refused as it is read.
  static constexpr int kMaxHeight = 1000;
  // Counts expr, NOT and sign levels together. The outermost expr uses one, so 199 nested
  // parentheses pass and the 200th is refused.
  static constexpr int kMaxNesting = 200;
  // Raises the depth for the length of a scope and lowers it on each way out, early returns
  // included.
  struct Nest {
    int& d;
    explicit Nest(int& x) : d(++x) {}
    ~Nest() { --d; }
  };
  bool tooDeep() { return depth_ > kMaxNesting; }
  // Builds a node and derives its height from the tallest kid. Chains grow to the left, one level
  // per operator: a comparison has height 2, so 998 ORs over 999 comparisons reach 1000 and one
  // more OR is refused. An IN list stays flat, however many constants it has.
  N mk(Op op, std::vector<N> kids = {}, std::string s = {}) {
    int h = 0;
    for (const N& k : kids)
      if (k) h = std::max(h, k->height);
    if (h + 1 > kMaxHeight) return fail("the selection is nested more than " + std::to_string(kMaxHeight) + " operations deep");
    auto n = std::make_shared<WhereNode>();
    n->height = h + 1;
    n->op = op;
    n->kids = std::move(kids);
    n->str = std::move(s);
    return n;
  }
  N fail(const std::string& m) {
    // Keeps just the first error, as later ones tend to follow from it. The column is that of the
    // current token, so callers must fail before they move on.
    if (err_.empty()) err_ = m + " at column " + std::to_string(cur().pos + 1);
    // A harmless node is returned in place of null, so callers can go on building without a check;
    // parse throws the tree away once an error is set. It has no kids, so this call cannot run
    // into the height limit and come back here.
    return mk(Op::Num);
  }

  // Lowest precedence, and the entry for parentheses and function arguments. AND binds tighter: "a
  // | b & c" becomes a | (b & c).
  N expr() {
    Nest nest(depth_);
    if (tooDeep()) return fail("the selection is nested more than " + std::to_string(kMaxNesting) + " levels deep");
    N l = andE();
    while (peekKw("OR") || peekSym("|")) {
      ++k_;
      l = mk(Op::Or, {l, andE()});
    }
    return l;
  }
  N andE() {
    N l = notE();
    while (peekKw("AND") || peekSym("&")) {
      ++k_;
      l = mk(Op::And, {l, notE()});
    }
    return l;
  }
  // NOT binds looser than a comparison, so "not a = 1" negates the whole of a = 1. Each NOT
  // recurses and therefore counts towards the nesting limit.
  N notE() {
    if (peekKw("NOT") || peekSym("^") || peekSym("~") || peekSym("!")) {
      ++k_;
      Nest nest(depth_);
      if (tooDeep()) return fail("the selection is nested more than " + std::to_string(kMaxNesting) + " levels deep");
      return mk(Op::Not, {notE()});
    }
    return cmp();
  }
  // Maps each spelling of a comparison to its two-letter name, or an empty string when the token
  // is none. Evaluation knows these six names only.
  static std::string cmpOp(const Tok& t) {
    if (t.kind == Tok::Ident) {
      const std::string u = upper(t.text);
      if (u == "EQ" || u == "NE" || u == "LT" || u == "LE" || u == "GT" || u == "GE") return u;
      return {};
    }
    if (t.kind != Tok::Sym) return {};
    if (t.text == "=") return "EQ";
    if (t.text == "^=" || t.text == "~=" || t.text == "!=" || t.text == "<>") return "NE";
    if (t.text == "<") return "LT";
    if (t.text == "<=") return "LE";
    if (t.text == ">") return "GT";
    if (t.text == ">=") return "GE";
    return {};
  }
  // Takes at most one comparison: in "a < b < c" the second operator is left over and refused by
  // parse.
  N cmp() {
    N l = sum();
    const std::string op = cmpOp(cur());
    if (!op.empty()) {
      ++k_;
      return mk(Op::Cmp, {l, sum()}, op);
    }
    bool negate = false;
    // Looks one token ahead for IN; a NOT followed by anything else is reported below. A leading
    // NOT never arrives here, because notE has taken it.
    if (peekKw("NOT") && k_ + 1 < toks_.size() && toks_[k_ + 1].kind == Tok::Ident && upper(toks_[k_ + 1].text) == "IN") {
      negate = true;
      ++k_;
    }
    if (peekKw("IN")) {
      ++k_;
      if (!peekSym("(")) return fail("'(' expected after IN");
      ++k_;
      std::vector<N> kids{l};
      for (;;) {
        // The list holds constants, not expressions, so a minus sign is handled here and is
        // allowed before a number only. An empty list is refused, since a constant must come
        // first.
        bool neg = false;
        if (peekSym("-")) {
          neg = true;
          ++k_;
        }
        if (cur().kind == Tok::Num) {
          N n = mk(Op::Num);
          n->num = neg ? -cur().num : cur().num;
          kids.push_back(n);
        } else if (cur().kind == Tok::Str && !neg) {
          kids.push_back(mk(Op::Str, {}, cur().text));
        } else {
          return fail("a constant expected in the IN list");
        }
        ++k_;
        if (peekSym(",")) {
          ++k_;
          continue;
        }
        if (peekSym(")")) {
          ++k_;
          break;
        }
        return fail("',' or ')' expected in the IN list");
      }
      return mk(negate ? Op::NotIn : Op::In, kids);
    }
    if (negate) return fail("IN expected after NOT");
    if (peekKw("IS")) {
      ++k_;
      bool neg = false;
      if (peekKw("NOT")) {
        neg = true;
        ++k_;
      }
      if (!peekKw("MISSING") && !peekKw("NULL")) return fail("MISSING expected after IS");
      ++k_;
      N n = mk(Op::IsMissing, {l});
      return neg ? mk(Op::Not, {n}) : n;
    }
    if (peekKw("BETWEEN")) {
      ++k_;
      // sum does not consume AND, so the first AND separates the bounds. In "x between 1 and 3 and
      // y = 2" the second one is left for andE.
      N lo = sum();
      if (!peekKw("AND")) return fail("AND expected in BETWEEN");
      ++k_;
      return mk(Op::Between, {l, lo, sum()});
    }
    return l;
  }
  // Adding, subtracting and joining share one level and group from the left: 10 - 4 - 3 is (10 -
  // 4) - 3 = 3.
  N sum() {
    N l = prod();
    for (;;) {
      if (peekSym("+")) {
        ++k_;
        l = mk(Op::Add, {l, prod()});
      } else if (peekSym("-")) {
        ++k_;
        l = mk(Op::Sub, {l, prod()});
      } else if (peekSym("||")) {
        ++k_;
        l = mk(Op::Concat, {l, prod()});
      } else {
        return l;
      }
    }
  }
  N prod() {
    N l = unary();
    for (;;) {
      if (peekSym("*")) {
        ++k_;
        l = mk(Op::Mul, {l, unary()});
      } else if (peekSym("/")) {
        ++k_;
        l = mk(Op::Div, {l, unary()});
      } else {
        return l;
      }
    }
  }
  // A plus sign leaves no node, so it brings no type check of its own; a minus becomes Neg, which
  // binding allows on numbers only.
  N unary() {
    if (peekSym("-") || peekSym("+")) {
      const bool neg = peekSym("-");
      ++k_;
      Nest nest(depth_);
      if (tooDeep()) return fail("the selection is nested more than " + std::to_string(kMaxNesting) + " levels deep");
      return neg ? mk(Op::Neg, {unary()}) : unary();
    }
    return primary();
  }
  N primary() {
    const Tok t = cur();
    if (t.kind == Tok::Num) {
      ++k_;
      N n = mk(Op::Num);
      n->num = t.num;
      return n;
    }
    if (t.kind == Tok::Str) {
      ++k_;
      return mk(Op::Str, {}, t.text);
    }
    if (t.kind == Tok::Sym && t.text == "(") {
      ++k_;
      N e = expr();
      if (!peekSym(")")) return fail("')' expected");
      ++k_;
      return e;
    }
    if (t.kind == Tok::Ident) {
      ++k_;
      // A name directly before a parenthesis is a function, even if a variable has that name. The
      // name is checked here, the number and types of its arguments at binding.
      if (peekSym("(")) {
        ++k_;
        static const char* fns[] = {"UPCASE", "LOWCASE", "TRIM", "STRIP", "LEFT", "SUBSTR", "LENGTH",
                                    "ABS", "INT", "ROUND", "MISSING", "MIN", "MAX"};
        const std::string f = upper(t.text);
        if (std::find_if(std::begin(fns), std::end(fns), [&](const char* x) { return f == x; }) == std::end(fns))
          return fail("unknown function " + t.text);
        std::vector<N> args;
        if (!peekSym(")")) {
          for (;;) {
            args.push_back(expr());
            if (peekSym(",")) {
              ++k_;
              continue;
            }
            break;
          }
        }
        if (!peekSym(")")) return fail("')' expected after the arguments of " + t.text);
        ++k_;
        return mk(Op::Call, std::move(args), f);
      }
      const std::string u = upper(t.text);
      // These words cannot name a variable. IS, BETWEEN, MISSING and NULL are not listed and can
      // still do so where a value is expected.
      if (u == "AND" || u == "OR" || u == "NOT" || u == "IN" || u == "EQ" || u == "NE" || u == "LT" || u == "LE" ||
          u == "GT" || u == "GE")
        return fail("a value expected before " + t.text);
      return mk(Op::Var, {}, t.text);
    }
    if (t.kind == Tok::End) return fail("the expression ends too early");
    return fail("unexpected '" + t.text + "'");
  }

  std::string s_;
  std::vector<Tok> toks_;
  size_t k_ = 0;
  std::string err_;
  int depth_ = 0;
};

// --------------------------------------------------------------- evaluation
struct Val {
  bool isChar = false;
  double num = 0;
  std::string str;
};

// Missing values are told by their bit pattern, so the test works on the bits and not on the
// number.
bool missingNum(double x) { return isMissingBits(std::bit_cast<uint64_t>(x)); }

// Order of numbers with missing values below all numbers, by their codes.
int cmpNum(double a, double b) {
  // As missing sorts below every number, "age < 18" also selects rows whose age is missing. Two
  // missing values are equal only when their codes are the same.
  const bool ma = missingNum(a), mb = missingNum(b);
  if (ma || mb) {
    if (ma && mb) {
      const uint64_t x = std::bit_cast<uint64_t>(a), y = std::bit_cast<uint64_t>(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    return ma ? -1 : 1;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

int cmpStr(std::string_view a, std::string_view b) { return compareBlankPadded(a, b); }

// Looks at the type of the first value only; binding has made sure that both sides have the same
// one.
int cmpVal(const Val& a, const Val& b) { return a.isChar ? cmpStr(a.str, b.str) : cmpNum(a.num, b.num); }

Val numv(double x) {
  Val v;
  v.num = x;
  return v;
}
Val strv(std::string s) {
  Val v;
  v.isChar = true;
  v.str = std::move(s);
  return v;
}
// The plain missing value, result of arithmetic that has none. The letter of an operand is not
// carried on: .A + 1 gives the plain one.
const double kMiss = std::bit_cast<double>(kMissingBits);
// Lets any value serve as a condition: a text is true when it is not blank, a number when it is
// neither missing nor 0.
bool truth(const Val& v) { return v.isChar ? !trimRight(v.str).empty() : (!missingNum(v.num) && v.num != 0); }

// Computes a node for one row, counted from 0. The node must be bound to a member laid out like m,
// and row must lie within it, as neither is checked.
Val eval(const WhereNode& n, const Member& m, int64_t row) {
  switch (n.op) {
    case Op::Num: return numv(n.num);
    case Op::Str: return strv(n.str);
    case Op::Var: {
      const Var& v = m.vars[(size_t)n.var];
      if (v.type == kVarNumeric) return numv(v.num[(size_t)row]);
      // Text values lie end to end, each v.length bytes wide. Trailing blanks are cut, so joining
      // 'x' to a stored "AB   " gives "ABx".
      return strv(std::string(trimRight(std::string_view(&v.chr[(size_t)(row * v.length)], (size_t)v.length))));
    }
    case Op::Neg: {
      const Val a = eval(*n.kids[0], m, row);
      return missingNum(a.num) ? numv(kMiss) : numv(-a.num);
    }
    case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: {
      const Val a = eval(*n.kids[0], m, row), b = eval(*n.kids[1], m, row);
      if (missingNum(a.num) || missingNum(b.num)) return numv(kMiss);
      switch (n.op) {
        case Op::Add: return numv(a.num + b.num);
        case Op::Sub: return numv(a.num - b.num);
        case Op::Mul: return numv(a.num * b.num);
        // Division by zero yields missing and not an infinity, so later comparisons treat it like
        // other missing values.
        default: return b.num == 0 ? numv(kMiss) : numv(a.num / b.num);
      }
    }
    case Op::Concat: {
      const Val a = eval(*n.kids[0], m, row), b = eval(*n.kids[1], m, row);
      return strv(a.str + b.str);
    }
    case Op::Cmp: {
      const int c = cmpVal(eval(*n.kids[0], m, row), eval(*n.kids[1], m, row));
      const std::string& o = n.str;
      // The last case needs no test: cmpOp gives six names, and GE is the one left.
      bool r = o == "EQ" ? c == 0 : o == "NE" ? c != 0 : o == "LT" ? c < 0 : o == "LE" ? c <= 0 : o == "GT" ? c > 0 : c >= 0;
      return numv(r ? 1 : 0);
    }
    case Op::In: case Op::NotIn: {
      const Val a = eval(*n.kids[0], m, row);
      bool found = false;
      for (size_t i = 1; i < n.kids.size() && !found; ++i) found = cmpVal(a, eval(*n.kids[i], m, row)) == 0;
      // NotIn turns the result of the search round: a match gives 1 for In and 0 for NotIn.
      return numv((found != (n.op == Op::NotIn)) ? 1 : 0);
    }
    case Op::IsMissing: {
      const Val a = eval(*n.kids[0], m, row);
      return numv((a.isChar ? trimRight(a.str).empty() : missingNum(a.num)) ? 1 : 0);
    }
    case Op::Between: {
      const Val a = eval(*n.kids[0], m, row);
      // Both bounds are included; bounds given in the wrong order select nothing.
      return numv(cmpVal(a, eval(*n.kids[1], m, row)) >= 0 && cmpVal(a, eval(*n.kids[2], m, row)) <= 0 ? 1 : 0);
    }
    case Op::And: return numv(truth(eval(*n.kids[0], m, row)) && truth(eval(*n.kids[1], m, row)) ? 1 : 0);
    case Op::Or: return numv(truth(eval(*n.kids[0], m, row)) || truth(eval(*n.kids[1], m, row)) ? 1 : 0);
    case Op::Not: return numv(truth(eval(*n.kids[0], m, row)) ? 0 : 1);
    case Op::Call: {
      std::vector<Val> a;
      for (const auto& k : n.kids) a.push_back(eval(*k, m, row));
      const std::string& f = n.str;
      if (f == "UPCASE" || f == "LOWCASE") {
        std::string s = a[0].str;
        for (char& c : s) c = (char)(f == "UPCASE" ? std::toupper((unsigned char)c) : std::tolower((unsigned char)c));
        return strv(s);
      }
      if (f == "TRIM") return strv(std::string(trimRight(a[0].str)));
      if (f == "STRIP" || f == "LEFT") {
        // A view into the argument, which lives until the return copies it. LEFT drops leading
        // blanks only and does not pad; STRIP drops them at both ends.
        std::string_view s = a[0].str;
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        return strv(std::string(f == "STRIP" ? trimRight(s) : s));
      }
      if (f == "SUBSTR") {
        const std::string& s = a[0].str;
        // Positions count from 1, and a missing start counts as 1. SUBSTR('ABCDE', 2, 3) has 4
        // characters from position 2 on, is limited to 3 and gives BCD. A start outside the text,
        // or a length of 0 or less, gives an empty text.
        const long p = missingNum(a[1].num) ? 1 : (long)a[1].num;
        if (p < 1 || (size_t)p > s.size()) return strv("");
        size_t len = s.size() - (size_t)(p - 1);
        if (a.size() > 2 && !missingNum(a[2].num)) len = std::min(len, (size_t)std::max(0L, (long)a[2].num));
        return strv(s.substr((size_t)(p - 1), len));
      }
      if (f == "LENGTH") {
        // Trailing blanks do not count, and a blank text has length 1, not 0.
        const size_t l = trimRight(a[0].str).size();
        return numv((double)(l ? l : 1));
      }
      if (f == "MISSING") return numv((a[0].isChar ? trimRight(a[0].str).empty() : missingNum(a[0].num)) ? 1 : 0);
      if (f == "MIN" || f == "MAX") {
        // Starts as missing so that the first number found replaces it. Missing arguments are
        // passed over, and the result is missing only when all are.
        double r = kMiss;
        for (const Val& v : a) {
          if (missingNum(v.num)) continue;
          if (missingNum(r) || (f == "MIN" ? v.num < r : v.num > r)) r = v.num;
        }
        return numv(r);
      }
      // Must come after MISSING, MIN and MAX, which deal with missing arguments themselves; for
      // the functions below a missing first argument settles the result.
      if (missingNum(a[0].num)) return numv(kMiss);
      if (f == "ABS") return numv(std::fabs(a[0].num));
      if (f == "INT") return numv(std::trunc(a[0].num));
      if (f == "ROUND") {
        // A unit that is absent, missing or not positive counts as 1, which also keeps the
        // division from meeting a zero. ROUND(7.3, 0.5) is 14.6 units, rounded to 15, and gives
        // 7.5; halves go away from zero.
        const double unit = a.size() > 1 && !missingNum(a[1].num) && a[1].num > 0 ? a[1].num : 1.0;
        return numv(std::round(a[0].num / unit) * unit);
      }
      return numv(kMiss);
    }
  }
  return numv(kMiss);
}

// Resolves variables and checks types; returns false with `err`.
bool bindNode(WhereNode& n, const Member& m, std::string& err) {
  // Kids come first, because the checks below read their isChar. The first error ends the walk and
  // leaves the tree partly bound.
  for (auto& k : n.kids)
    if (!bindNode(*k, m, err)) return false;
  auto needNum = [&](const WhereNode& k, const char* what) {
    if (k.isChar) {
      err = std::string(what) + " needs a number, not a text";
      return false;
    }
    return true;
  };
  auto needChar = [&](const WhereNode& k, const char* what) {
    if (!k.isChar) {
      err = std::string(what) + " needs a text, not a number";
      return false;
    }
    return true;
  };
  switch (n.op) {
    case Op::Num: n.isChar = false; return true;
    case Op::Str: n.isChar = true; return true;
    case Op::Var:
      // The position is stored so that evaluation needs no search by name for each row.
      n.var = m.find(n.str);
      if (n.var < 0) {
        err = "the variable " + n.str + " is not in the data set";
        return false;
      }
      n.isChar = m.vars[(size_t)n.var].type == kVarCharacter;
      return true;
    case Op::Neg: case Op::Add: case Op::Sub: case Op::Mul: case Op::Div:
      for (auto& k : n.kids)
        if (!needNum(*k, "arithmetic")) return false;
      n.isChar = false;
      return true;
    case Op::Concat:
      for (auto& k : n.kids)
        if (!needChar(*k, "||")) return false;
      n.isChar = true;
      return true;
    case Op::Cmp: case Op::In: case Op::NotIn: case Op::Between:
      // Compares each operand with the first, so one text among the numbers of an IN list refuses
      // the whole selection.
      for (size_t i = 1; i < n.kids.size(); ++i)
        if (n.kids[i]->isChar != n.kids[0]->isChar) {
          err = "a comparison of a " + std::string(n.kids[0]->isChar ? "text" : "number") + " with a " +
                (n.kids[i]->isChar ? "text" : "number");
          return false;
        }
      n.isChar = false;
      return true;
    // These accept either type: a text can be tested for missing, and truth can judge it as a
    // condition.
    case Op::IsMissing: case Op::And: case Op::Or: case Op::Not: n.isChar = false; return true;
    case Op::Call: {
      const std::string& f = n.str;
      const size_t na = n.kids.size();
      // Runs before the argument types are looked at, and thereby guarantees the arguments that
      // evaluation reads by index.
      auto arity = [&](size_t lo, size_t hi) {
        if (na < lo || na > hi) {
          err = "wrong number of arguments to " + f;
          return false;
        }
        return true;
      };
      if (f == "UPCASE" || f == "LOWCASE" || f == "TRIM" || f == "STRIP" || f == "LEFT") {
        if (!arity(1, 1) || !needChar(*n.kids[0], f.c_str())) return false;
        n.isChar = true;
      } else if (f == "SUBSTR") {
        if (!arity(2, 3) || !needChar(*n.kids[0], "SUBSTR")) return false;
        for (size_t i = 1; i < na; ++i)
          if (!needNum(*n.kids[i], "SUBSTR")) return false;
        n.isChar = true;
      } else if (f == "LENGTH") {
        if (!arity(1, 1) || !needChar(*n.kids[0], "LENGTH")) return false;
        n.isChar = false;
      } else if (f == "MISSING") {
        if (!arity(1, 1)) return false;
        n.isChar = false;
      } else if (f == "MIN" || f == "MAX") {
        if (!arity(1, 1000)) return false;
        for (auto& k : n.kids)
          if (!needNum(*k, f.c_str())) return false;
        n.isChar = false;
      } else {
        // ABS, INT and ROUND end here; ROUND alone may have a second argument, its unit. A
        // function added to the parser's list needs a branch here and in eval, or it is treated as
        // one of these.
        if (!arity(1, f == "ROUND" ? 2 : 1)) return false;
        for (auto& k : n.kids)
          if (!needNum(*k, f.c_str())) return false;
        n.isChar = false;
      }
      return true;
    }
  }
  return true;
}

std::shared_ptr<WhereNode> cloneTree(const WhereNode& n) {
  // The copy still shares its kids with the source until the loop replaces each by a copy of its
  // own.
  auto c = std::make_shared<WhereNode>(n);
  for (auto& k : c->kids) k = cloneTree(*k);
  return c;
}

}  // namespace

// Returns null with error set when either the tokens or the grammar fail. Variable names and types
// are not looked at yet, so a parsed selection can still fail at binding.
std::shared_ptr<WhereExpr> whereParse(const std::string& text, std::string& error) {
  Parser p(text);
  if (!p.tokenize(error)) return nullptr;
  auto w = p.parse(error);
  if (w && w->also && !w->root) error = "ALSO needs an expression";
  return w;
}

// Keeps the tree's type out of the header. Copies of a WhereBound share one Impl, which is not
// changed once bound.
struct WhereBound::Impl {
  std::shared_ptr<WhereNode> root;
};

bool WhereBound::bind(const WhereExpr& e, const Member& m, std::string& error) {
  auto impl = std::make_shared<Impl>();
  // Binding writes into the nodes, so it works on a copy; the parsed expression stays unbound and
  // can be bound to other members. Its root must not be null.
  impl->root = cloneTree(*e.root);
  if (!bindNode(*impl->root, m, error)) return false;
  // Set only on success: after a failed bind an earlier binding remains in force.
  impl_ = impl;
  return true;
}

void WhereBound::columns(std::vector<int>& out) const {
  if (!impl_ || !impl_->root) return;
  // Walks the tree with a list of its own instead of recursion. A variable used twice is reported
  // twice, and an unbound selection adds nothing to out.
  std::vector<const WhereNode*> todo{impl_->root.get()};
  while (!todo.empty()) {
    const WhereNode* n = todo.back();
    todo.pop_back();
    if (n->op == Op::Var && n->var >= 0) out.push_back(n->var);
    for (const auto& k : n->kids)
      if (k) todo.push_back(k.get());
  }
}

bool WhereBound::eval(const Member& m, int64_t row) const {
  // An unbound selection selects no row. The qualified name is needed, as a plain eval would find
  // this method and not the function that walks the tree.
  return impl_ && truth(tables::eval(*impl_->root, m, row));
}

}  // namespace minihost::tables
