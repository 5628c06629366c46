// The WHERE language of the stand-in host: a small expression language that
// is parsed into a tree and evaluated per row. The text is never handed to
// anything else.
//
//   where   := [ALSO] expr
//   expr    := and { (OR | '|') and }
//   and     := not { (AND | '&') not }
//   not     := (NOT | '^' | '~') not | cmp
//   cmp     := sum [ op sum | [NOT] IN '(' const {',' const} ')'
//                  | IS [NOT] MISSING | IS [NOT] NULL | BETWEEN sum AND sum ]
//   op      := EQ NE LT LE GT GE = ^= ~= != <> < <= > >=
//   sum     := prod { ('+' | '-' | '||') prod }
//   prod    := unary { ('*' | '/') unary }
//   unary   := '-' unary | primary
//   primary := number | 'text' | "text" | . | .A-.Z | ._ | variable
//            | function '(' expr {',' expr} ')' | '(' expr ')'
//   functions: upcase lowcase trim strip left substr length abs int
//              round missing min max
//
// Keywords and variable names are case-insensitive. Character values
// compare with the shorter padded by blanks; a missing number is smaller
// than every number (._ < . < .A < ... < .Z). A comparison of a number with
// a text is refused when the selection is applied to a table.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "minihost/tables/member.h"

namespace minihost::tables {

struct WhereNode;

struct WhereExpr {
  bool also = false;
  std::string text;
  std::shared_ptr<WhereNode> root;
};

// Parses `text`; on failure returns null and sets `error` (with the column).
std::shared_ptr<WhereExpr> whereParse(const std::string& text, std::string& error);

// A selection bound to a member's variables.
class WhereBound {
 public:
  // Resolves names and types against `m`; false with `error` when a name is
  // unknown or types do not fit.
  bool bind(const WhereExpr& e, const Member& m, std::string& error);
  bool eval(const Member& m, int64_t row) const;
  // The variables the selection reads (0-based positions, in tree order,
  // possibly repeated).
  void columns(std::vector<int>& out) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace minihost::tables
