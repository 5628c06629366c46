/*
 * Reads a step by a table-driven predictive parse. runStep() works a stack of grammar symbols: a
 * negative one is an action, one up to kParseTerminals must match the next token, and a higher one
 * is replaced by the production the table gives for that token. onValue() puts a matched token
 * where earlier actions asked for it, and later actions build trees, slots and names from what it
 * left. The open statement lasts from beginStatement() to endStatement(), and recover() drops
 * half-built state after an error. The other functions turn the results into text, comparison keys
 * and diagnostics.
 */
#include "minihost/parse/parser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "grammar_codes.h"
#include "host/shown.h"
#include "minihost/core/text.h"

// The procedure's classes that the host passes on are the grammar's.
static_assert(int(tvg::kActPlot) == kActPlot && int(tvg::kActStatement) == kActStatement &&
              int(tvg::kActOption) == kActOption && int(tvg::kActDataSet) == kActDataSet &&
              int(tvg::kActReset) == kActReset && int(tvg::kActUnused82) == kActUnused82 &&
              int(tvg::kActByData) == kActByData && int(tvg::kActShow) == kActShow);

namespace minihost::parse {

namespace {

constexpr size_t kMaxStack = 4000;        // deeper nesting is refused (the trees stay shallow enough to walk)
constexpr int kMaxExpansions = 1000000;   // per token: a damaged table cannot loop forever

std::string numberText(double v) {
  if (std::isnan(v)) return ".";
  // What a stream of precision 15 writes (printf's "%.15g"), without
  // making a stream or reading a format.
  char b[40];
  // to_chars writes no terminating zero, so the string ends at r.ptr. Fifteen digits hide the
  // rounding noise of a double: 0.1 + 0.2 comes out as "0.3". treeKey() needs exact values and
  // therefore prints numbers its own way.
  const auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::general, 15);
  return std::string(b, r.ptr);
}

// The "C" locale's white space, without a library call per character.
inline bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The terminals that carry a value. The first test covers 2 to 11 in the order of the enum, so a
// terminal moved in that list changes the answer here; the data set name and the multi-level name
// lie outside that range and are named singly. The statement end and the keywords are not values.
bool isValueTerm(int t) {
  return (t >= kTermNamex && t <= kTermMissing) || t == kTermQords || t == kTermCatname;
}

ParserHandle* handleOf(void* arg) { return static_cast<ParserHandle*>(arg); }

StmtNode* svcStmtGet(void* arg) { return arg ? handleOf(arg)->stmt : nullptr; }
// Returns the full length whatever cap is, so a caller can pass a null buffer to learn the size
// and then ask again. No terminating zero is written, and a short buffer gets the first cap
// characters.
int32_t svcValueText(void* arg, char* buf, int32_t cap) {
  if (!arg) return 0;
  const ParserHandle* h = handleOf(arg);
  if (buf && cap > 0) std::memcpy(buf, h->valueText, (size_t)std::min(cap, h->valueLen));
  return h->valueLen;
}
// Returns 0 when the last token was a number, a missing value or a date or time literal, and 1
// otherwise. The value is stored before the kind is tested, so after a name the caller gets 1 and
// a NaN.
int svcItemTake(void* arg, double* value) {
  if (!arg || !value) return 1;
  const ParserHandle* h = handleOf(arg);
  *value = h->valueNumber;
  return (h->valueKind == kTermInt || h->valueKind == kTermNbr || h->valueKind == kTermMissing ||
          (h->valueKind >= kTermDate && h->valueKind <= kTermDatetime)) ? 0 : 1;
}

// beginStatement() stores the StatementInfo in pair[0]; the cast holds only while nothing else is
// put there.
StatementInfo* infoOf(StmtNode* n) { return n ? static_cast<StatementInfo*>(n->pair[0]) : nullptr; }

}  // namespace

// Filled by position, so the functions must stand in the order of HostParser's members.
const HostParser Parser::kServices = {svcStmtGet, svcValueText, svcItemTake};

// Depth of a tree, with 0 for none and 1 for a leaf. It walks with its own list instead of
// recursion, so a very deep tree cannot exhaust the call stack. The walk stops at the first node
// past the limit: a result above the limit means "too deep", not the exact depth.
int treeDepth(const Expr* e, int limit) {
  if (!e) return 0;
  std::vector<std::pair<const Expr*, int>> todo{{e, 1}};
  int deepest = 0;
  while (!todo.empty()) {
    // Copied, not referenced: pop_back() destroys the element on the next line.
    const auto [x, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    if (deepest > limit) return deepest;
    for (const Expr* k : x->kids)
      if (k) todo.push_back({k, d + 1});
  }
  return deepest;
}

// ---------------------------------------------------------------- rendering
namespace {
// Declared ahead because render() outside the unnamed namespace calls it before its definition.
std::string renderAt(const Expr* e, int depth);
}

// Prefix form with the operator first: a sum of A and the product of 2 and B gives "(+ A (* 2
// B))".
std::string render(const Expr* e) { return renderAt(e, 1); }

namespace {
std::string renderAt(const Expr* e, int depth) {
  if (!e) return "?";
  // Bounds the recursion even for a tree that did not pass through deepen().
  if (depth > kMaxTreeDepth) return "...";
  switch (e->kind) {
    case ExprKind::Name: case ExprKind::Compound: case ExprKind::Format: case ExprKind::Keyword:
    case ExprKind::Missing:
      return e->text;
    case ExprKind::Number: return numberText(e->number);
    case ExprKind::String: return "'" + e->text + "'";
    case ExprKind::Date: return numberText(e->number) + "d";
    case ExprKind::Time: return numberText(e->number) + "t";
    case ExprKind::DateTime: return numberText(e->number) + "dt";
    case ExprKind::Mark: return "<mark>";
    default: break;
  }
  // Indexed by the node's op, with a filler at 0 because operators count from 1. A new operator
  // needs its word here and a higher bound than 18 in the test below, or it renders as "?".
  static const char* bin[] = {"", "or", "and", "=", "^=", "<", "<=", ">", ">=", "||", "+", "-", "*", "/",
                              "<>", "><", "**", "-range-", "fmt"};
  // The same scheme for unary operators, whose codes run from 1 to 5.
  static const char* un[] = {"", "neg", "plus", "not", "[*]", "named"};
  std::string r = "(";
  if (e->kind == ExprKind::Binary) r += (e->op > 0 && e->op <= 18) ? bin[e->op] : "?";
  else if (e->kind == ExprKind::Unary) r += (e->op > 0 && e->op <= 5) ? un[e->op] : "?";
  else if (e->kind == ExprKind::Call) r += std::string(e->op ? "ref " : "call ") + e->text + (e->ofList ? " of" : "");
  else if (e->kind == ExprKind::In) r += e->op ? "notin" : "in";
  else if (e->kind == ExprKind::List) r += "list";
  for (const Expr* k : e->kids) r += " " + renderAt(k, depth + 1);
  r += ")";
  // Leaves have returned above, so the role shown here belongs to a node written in parentheses.
  if (e->role) r += "#" + std::to_string(e->role);
  return r;
}
}  // namespace

namespace {
// Builds a text that is equal for equal trees, so trees can be compared as strings. Names ignore
// case, and the kind number in front keeps a name and a keyword of the same spelling apart. Line
// and column are left out: where an expression stands does not change its key.
std::string keyAt(const Expr* e, int depth) {
  if (!e) return "?";
  if (depth > kMaxTreeDepth) return "...";
  char b[48];
  switch (e->kind) {
    case ExprKind::Name: case ExprKind::Compound: case ExprKind::Format: case ExprKind::Keyword:
    case ExprKind::Missing:
      return std::to_string((int)e->kind) + ":" + upper(e->text.str());
    case ExprKind::Number: case ExprKind::Date: case ExprKind::Time: case ExprKind::DateTime:
      // Seventeen digits tell any two different finite doubles apart: 0.1 + 0.2 gives
      // 0.30000000000000004 and 0.3 gives 0.29999999999999999, which numberText() would both write
      // as 0.3.
      std::snprintf(b, sizeof b, "%d#%.17g", (int)e->kind, e->number);
      return b;
    case ExprKind::String:
      // The length in front keeps blanks and brackets inside a string from being taken for the
      // key's own structure. The case of the contents counts, unlike that of a name.
      return "s" + std::to_string(e->text.size()) + ":" + e->text.str();
    default: break;
  }
  std::string r = "(" + std::to_string((int)e->kind) + "." + std::to_string(e->op);
  if (e->kind == ExprKind::Call) r += " " + upper(e->text.str()) + (e->ofList ? " of" : "");
  for (const Expr* k : e->kids) r += " " + keyAt(k, depth + 1);
  r += ")";
  if (e->role) r += "#" + std::to_string(e->role);
  return r;
}
}  // namespace

std::string treeKey(const Expr* e) { return keyAt(e, 1); }

// Writes a role for each operand, 0 included, and "?#0" for an absent one, so an operand's place
// is not lost. The nested statement follows "=>".
std::string treeKey(const Stmt* s) {
  if (!s) return "?";
  std::string r = "[" + std::to_string(s->kind);
  for (const Expr* e : s->operands) r += " " + treeKey(e) + "#" + std::to_string(e ? e->role : 0);
  if (s->body) r += " => " + treeKey(s->body);
  return r + "]";
}

// The text as written, with its line breaks, unlike node.text. The result is empty until
// endStatement() has stored the source, and also for a copied node, because the info still points
// back at the original. The view is valid as long as the step's arena.
std::string_view statementSource(const StmtNode& node) {
  const auto* info = static_cast<const StatementInfo*>(node.pair[0]);
  if (!info || info->node != &node || !info->source) return {};
  return {info->source, info->sourceLen};
}

std::string render(const Stmt* s) {
  if (!s) return "?";
  std::string r = "[" + std::to_string(s->kind);
  for (const Expr* e : s->operands) r += " " + render(e) + (e->role && e->kind != ExprKind::Binary &&
                                                                e->kind != ExprKind::Unary && e->kind != ExprKind::Call &&
                                                                e->kind != ExprKind::In ? "#" + std::to_string(e->role) : "");
  if (s->body) r += " => " + render(s->body);
  return r + "]";
}

// ---------------------------------------------------------------- recording sink
void RecordingSink::action(ParserHandle* h, const ParseAction& a) {
  // A statement action sets the node's code, an option action is recorded with its value as text,
  // and the others are listed as class and arguments, such as "80(1,2)". Without an open statement
  // nothing is recorded.
  StmtNode* node = h ? h->stmt : nullptr;
  StatementInfo* info = infoOf(node);
  if (!node || !info) return;
  if (a.cls == kActStatement && a.nargs >= 1) {
    node->code = (uint8_t)(a.arg[0] & 0xFF);
    return;
  }
  if (a.cls == kActOption && a.nargs >= 2) {
    ShownOption o{a.arg[0], a.arg[1], ""};
    // Copied now, because the handle points into the parser's own text of the last value, which
    // the next token replaces.
    const std::string value(h->valueText ? h->valueText : "", (size_t)std::max(0, h->valueLen));
    switch (a.arg[1]) {
      case kOptConst: o.value = std::to_string(a.nargs > 2 ? a.arg[2] : 0); break;
      case kOptNumber: o.value = numberText(h->valueNumber); break;
      case kOptName: o.value = value; break;
      case kOptDouble: o.value = numberText(a.nargs > 2 ? a.arg[2] : 0); break;
      // The data set was hung on the node by Parser::onValue(). Showing it also takes it off, so a
      // later option of the same statement does not show it again.
      case kOptDataSet:
        o.value = node->table ? static_cast<DataSetRef*>(node->table)->name : "(none)";
        node->table = nullptr;
        break;
      case kOptProcKind: o.value = "procedure kind " + std::to_string(a.nargs > 2 ? a.arg[2] : 0); break;
      // Without a data set name the option stands for the current input, shown with the number the
      // action carries.
      case kOptData:
        if (node->table) {
          o.value = static_cast<DataSetRef*>(node->table)->name;
          node->table = nullptr;
        } else {
          o.value = "the current input (" + std::to_string(a.nargs > 2 ? a.arg[2] : 0) + ")";
        }
        break;
      case kOptOldModel: o.value = "older model form: " + value; break;
      default: o.value = value; break;
    }
    info->options.push_back(o);
    return;
  }
  std::string t = std::to_string(a.cls) + "(";
  for (int i = 0; i < a.nargs; ++i) t += (i ? "," : "") + std::to_string(a.arg[i]);
  info->procActions.push_back(t + ")");
}

int32_t RecordingSink::isRunStmt(ParserHandle* h, int32_t count) {
  StatementInfo* info = h ? infoOf(h->stmt) : nullptr;
  if (!info || h->stmt->code == 0) return 0;   // a programming statement ("fit = 1;") starts nothing
  const std::string& k = info->keyword;
  // endStatement() asks with count 0 and looks only for a nonzero answer: FIT and SOLVE give 1,
  // RESET gives 0 + 1. With a higher count FIT and SOLVE give 0 while RESET goes on counting.
  if (k == "FIT" || k == "SOLVE") return count == 0 ? 1 : 0;
  if (k == "RESET") return count + 1;
  return 0;
}

// ---------------------------------------------------------------- parser
Parser::Parser(const Tables& tables, std::string text, ActionSink& sink)
    : T_(tables), lex_(tables, std::move(text)), sink_(&sink) {}

// Comment statements are passed for good, but the lexeme read to test for the end is given back,
// so the next scan() reads it again.
bool Parser::atEnd() {
  lex_.skipCommentStatements();
  const size_t at = lex_.offset();
  const bool eof = lex_.scan().eof;
  lex_.setOffset(at);
  return eof;
}

void Parser::report(int line, int column, const std::string& msg) { diagnostics.push_back({line, column, msg}); }

// Gives 0 when no reading is picked. Terminals count from 1, so 0 matches nothing and runStep()
// takes it as a syntax error.
int Parser::terminalOf(const Look& l) const {
  if (l.lex.eof) return kTermEnd;
  if (l.pick < 0 || l.pick >= (int)l.lex.candidates.size()) return 0;
  return l.lex.candidates[l.pick].term;
}

// Tells whether the grammar takes the terminal next, by playing the parse forward without touching
// stack_. Expanded symbols go to a scratch list that lies on top of the real stack, and i walks
// down the real stack once that list is empty. The first terminal reached decides. A production
// with no symbols adds nothing, so the symbol below it is tried next.
bool Parser::accepts(int term) const {
  std::vector<int>& over = scratch_;
  over.clear();
  size_t i = stack_.size();
  for (int guard = 0; guard < kMaxExpansions; ++guard) {
    int s;
    if (!over.empty()) { s = over.back(); over.pop_back(); }
    else if (i > 0) s = stack_[--i];
    else return false;
    // Actions consume no token, so the trial steps over them and runs none.
    if (s < 0) continue;
    if (s <= kParseTerminals) return s == term;
    const int p = T_.lookup(s - kParseFirstNonterminal, term);
    if (p < 0) return false;
    int c;
    const int16_t* syms = T_.symbols(p, c);
    // Pushed in the table's order, just as runStep() does; a different order here would make the
    // trial disagree with the parse.
    for (int k = 0; k < c; ++k)
      if (syms[k] > 0) over.push_back(syms[k]);
    if (over.size() > kMaxStack) return false;
  }
  return false;
}

// Reads the lookahead once and picks one of its readings. The pick depends on stack_, so it must
// be made with the symbol to be matched still on the stack. It stands until look_.valid is
// cleared, and whoever moves the lexer or resets the stack has to clear it.
void Parser::classify() {
  if (look_.valid) return;
  look_.lex = lex_.scan();
  look_.valid = true;
  look_.pick = -1;
  // Where a statement may begin, a word followed by "=", "[", "{" or ":" is
  // the variable of an assignment (or a label), even when it is also a
  // statement keyword: "weight = 2;" assigns WEIGHT.
  if (atStmtStart_) {
    for (size_t i = 0; i < look_.lex.candidates.size(); ++i) {
      const Candidate& c = look_.lex.candidates[i];
      if (c.term != kTermNamex) continue;
      const std::string& t = lex_.text();
      size_t j = c.end;
      while (j < t.size() && (t[j] == ' ' || t[j] == '\t' || t[j] == '\r' || t[j] == '\n')) ++j;
      // The grammar must also take a name here; otherwise the word goes through the ordinary
      // choice below.
      if (j < t.size() && (t[j] == '=' || t[j] == '[' || t[j] == '{' || t[j] == ':') && accepts(kTermNamex)) {
        look_.pick = (int)i;
        return;
      }
    }
  }
  // A lexeme of one reading is read so whatever the grammar expects (a
  // reading it refuses is its syntax error).
  if (look_.lex.candidates.size() == 1) {
    look_.pick = 0;
    return;
  }
  // The lexer lists its readings in order of preference, so the first one accepted wins.
  for (size_t i = 0; i < look_.lex.candidates.size(); ++i)
    if (accepts(look_.lex.candidates[i].term)) {
      look_.pick = (int)i;
      return;
    }
  // No reading fits. The first one is picked all the same, so that syntaxError() has text to
  // quote; with no readings the pick stays -1.
  if (!look_.lex.candidates.empty()) look_.pick = 0;
}

// At the end of the text nothing is consumed and the lookahead stays valid, so the end can be
// matched again.
void Parser::consume() {
  if (look_.lex.eof) return;
  atStmtStart_ = false;
  if (look_.pick >= 0) {
    const Candidate& c = look_.lex.candidates[look_.pick];
    // A nested statement follows THEN, ELSE and OTHERWISE.
    if (c.term > kParseTokenClasses) {
      const std::string& k = T_.keywords[(size_t)c.term - 1];
      atStmtStart_ = k == "THEN" || k == "ELSE" || k == "OTHERWISE";
    }
    // Moves past the picked reading alone: "TYPE =" read as a name leaves the "=" for the next
    // token, while the reading "TYPE=" takes it along.
    lex_.advance(c.end);
  }
  // Only the flag is cleared. look_.lex keeps the consumed token until the next classify(), and
  // actions that run in between take their position from it.
  look_.valid = false;
}

// The items live in the statement's info, and the node's slot holds a bare pointer to them. A push
// that moves the vector must therefore be followed by slotSync(): until then the two differ, which
// looks like items taken by the module, and the next call here would drop the list. Needs an open
// statement.
std::vector<SlotItem>& Parser::slotItems(int k) {
  // The module may have taken a slot's items (it clears the slot then).
  std::vector<SlotItem>& v = cur_->slotItems(k);
  const StmtSlot& s = cur_->node->data->slot[k];
  if (!v.empty() && (!s.present || s.items != v.data())) v.clear();
  return v;
}

// Points the slot at the vector again after a change. It fetches the vector from cur_ directly,
// because the member slotItems() compares the two first and would clear what was just pushed.
void Parser::slotSync(int k) {
  StmtSlot& s = cur_->node->data->slot[k];
  std::vector<SlotItem>& v = cur_->slotItems(k);
  s.present = 1;
  s.items = v.empty() ? nullptr : v.data();
  s.value.count = (int64_t)v.size();
}

// Ignores a slot number outside 0 to kStmtSlots - 1, and does nothing when no statement is open.
void Parser::slotAppend(int k, const SlotItem& it) {
  if (k < 0 || k >= kStmtSlots || !cur_) return;
  slotItems(k).push_back(it);
  slotSync(k);
}

Expr* Parser::pop() {
  if (exprs_.empty()) return nullptr;
  Expr* e = exprs_.back();
  exprs_.pop_back();
  return e;
}

// Handles a matched token before it is consumed. Its value goes into the handle, where later
// actions and the module's services find it, and then to whatever earlier actions have asked for:
// a range check, one slot value, a running collection, the name list or a data set. A token that
// is not a value changes the handle and nothing more.
void Parser::onValue(ParsedStep& step, const Candidate& cand, int term) {
  valueText_ = cand.text;
  double v = cand.isNumber ? cand.number : std::nan("");
  // A minus sign is a token of its own: after it, 5 becomes -5 and its text "-5". The request
  // outlives tokens that are neither a number nor a value, and the next value ends it.
  if (negateNext_ && cand.isNumber) {
    v = -v;
    valueText_ = "-" + valueText_;
  }
  if (cand.isNumber || isValueTerm(term)) negateNext_ = false;
  // Set after the text has its final form, since adding the sign can move its buffer. The pointer
  // holds until the next token.
  handle_.valueText = valueText_.c_str();
  handle_.valueLen = (int32_t)valueText_.size();
  handle_.valueKind = term;
  handle_.valueNumber = v;
  if (!isValueTerm(term) || !cur_) return;
  // The check waits for the next number and applies once. With limits 0 and 1 the value 2 is
  // refused, and so is a missing value, which is a NaN. The statement is marked as failed, but the
  // parse goes on in it.
  if (rangeSet_ && cand.isNumber) {
    rangeSet_ = false;
    if (std::isnan(v) || v < rangeLo_ || (rangeHigh_ && v > rangeHi_)) {
      int line, col;
      lex_.position(look_.lex.start, line, col);
      std::string range = numberText(rangeLo_) + (rangeHigh_ ? " to " + numberText(rangeHi_) : " or more");
      report(line, col, "value " + valueText_ + " at line " + std::to_string(line) + " column " + std::to_string(col) +
                            " is out of range (" + range + ")");
      cur_->failed = true;
      ++step.syntaxErrors;
    }
  }
  const bool isName = term == kTermNamex || term == kTermCompound || term == kTermCatname;
  // A name that goes into a statement's list; option values keep their own rules.
  if ((term == kTermNamex || term == kTermCompound) && !cand.isNumber && (sinkSlot_ >= 0 || collSlot_ >= 0 || collecting_)) {
    int line, col;
    lex_.position(look_.lex.start, line, col);
    checkNameLength(upper(cand.text), line, col);
  }
  SlotItem item{};
  if (cand.isNumber) {
    item.kind = kItemNumber;
    item.number = v;
  } else {
    item.kind = isName ? kItemName : kItemText;
    item.text = isName ? step.arena.text(upper(cand.text)) : step.arena.text(cand.text);
  }
  // -1 means the item belongs to no name; a number collected among names gets the index of its
  // name below.
  item.index = -1;
  // A value of the other sort leaves the request open, so a keyword's text or a name in between
  // does not use up a slot that waits for a number. One fitting value closes it.
  if (sinkSlot_ >= 0) {
    const bool wantNumber = sinkMode_ == 1;
    if (wantNumber == (bool)cand.isNumber) {
      if (!sinkAppend_) {
        slotItems(sinkSlot_).clear();
        slotAppend(sinkSlot_, item);
        if (cand.isNumber) cur_->node->data->slot[sinkSlot_].value.number = v;
      } else {
        slotAppend(sinkSlot_, item);
      }
      sinkSlot_ = -1;
    }
  }
  if (collSlot_ >= 0) {
    // Mode 4 takes numbers, mode 3 takes names, and other modes take both. Unlike the single slot
    // above, the collection runs on until actEndCollect() or the end of the statement.
    const bool take = collMode_ == 4 ? cand.isNumber : collMode_ == 3 ? isName : (cand.isNumber || isName);
    if (take) {
      // Ties the number to the last name read: after the names A and B the index is 1. With no
      // name yet it stays -1.
      if (cand.isNumber && collecting_) item.index = (int32_t)names_.size() - 1;
      slotAppend(collSlot_, item);
    }
  }
  if (collecting_ && isName) names_.push_back(upper(cand.text));
  if (term == kTermQords && profileSet_) {
    profileSet_ = false;
    // The statement and its node keep this element's address, so step.dataSets must not move its
    // elements as it grows.
    DataSetRef& d = step.dataSets.emplace_back();
    d.name = upper(cand.text);
    std::memcpy(d.profile, profile_, sizeof profile_);
    cur_->dataSets.push_back(&d);
    cur_->node->table = &d;
  }
}

// Takes the depth from the children's stored depths, so it costs one pass over the children and
// must run after they are in place. Past the limit it leaves a message in refusal_, which
// runStep() looks at after each action; the statement is then skipped before the tree grows
// further.
void Parser::deepen(Expr* e) {
  int d = 0;
  for (const Expr* k : e->kids)
    if (k) d = std::max<int>(d, k->depth);
  e->depth = Expr::depthOf(d + 1);
  if (e->depth > kMaxTreeDepth && refusal_.empty())
    refusal_ = "expression nested more than " + std::to_string(kMaxTreeDepth) + " operations deep at line " +
               std::to_string(cur_ ? cur_->line : e->line);
}

void Parser::checkLeaf(const Expr* e) {
  // The first refusal stands until runStep() has reported it.
  if (!refusal_.empty()) return;
  // A literal such as 1e999 is read as infinity and refused here. A missing value has its own kind
  // and passes, although its number is a NaN.
  if (e->kind == ExprKind::Number && !std::isfinite(e->number)) {
    const std::string where = " at line " + std::to_string(e->line) + " column " + std::to_string(e->column);
    refusal_ = "the number " + e->text + where + " is beyond the range of numbers";
  } else if (e->kind == ExprKind::Name || e->kind == ExprKind::Compound) {
    checkNameLength(e->text, e->line, e->column);
  }
}

// Every part of a name, wherever it stands (an expression, a list of a
// statement, an option), has at most kMaxNameLength characters.
void Parser::checkNameLength(std::string_view text, int line, int column) {
  if (!refusal_.empty()) return;
  // Measures the parts between dots one by one: "WORK.ABC" has parts of 4 and 3 characters. A name
  // without a dot is one part.
  size_t from = 0;
  for (;;) {
    const size_t dot = text.find('.', from);
    const size_t len = (dot == std::string_view::npos ? text.size() : dot) - from;
    if (len > kMaxNameLength) {
      refusal_ = "the name " + qzShownText(text) + " at line " + std::to_string(line) + " column " +
                 std::to_string(column) + " is longer than " + std::to_string(kMaxNameLength) + " characters";
      return;
    }
    if (dot == std::string_view::npos) return;
    from = dot + 1;
  }
}

// Finds the function for a class in a table. Some functions serve two classes and tell them apart
// by arg.cls, for example a slot value that replaces and one that is appended. A new action needs
// a row below and a class that doAction() sends here.
void Parser::hostAction(ParsedStep& step, int cls, const int16_t* a, int n) {
  // The host's classes by the grammar's names; a class without one does nothing.
  static constexpr struct {
    int cls;
    void (Parser::*fn)(ParsedStep&, const ActionArgs&);
  } kHostActions[] = {
    {tvg::kActSlotValue, &Parser::actSlotValue},
    {tvg::kActSlotAppend, &Parser::actSlotValue},
    {tvg::kActCollect, &Parser::actCollect},
    {tvg::kActEndCollect, &Parser::actEndCollect},
    {tvg::kActDataSetProfile, &Parser::actDataSetProfile},
    {tvg::kActRange, &Parser::actRange},
    {tvg::kActAppendConst, &Parser::actAppendConst},
    {tvg::kActAppendCount, &Parser::actAppendConst},
    {tvg::kActAppendPair, &Parser::actAppendPair},
    {tvg::kActNegate, &Parser::actNegate},
    {tvg::kActGeneratedName, &Parser::actGeneratedName},
    {tvg::kActSetSlot, &Parser::actSetSlot},
    {tvg::kActLeaf, &Parser::actLeaf},
    {tvg::kActBinary, &Parser::actBinary},
    {tvg::kActUnary, &Parser::actUnary},
    {tvg::kActArgMark, &Parser::actArgMark},
    {tvg::kActCall, &Parser::actCall},
    {tvg::kActInList, &Parser::actCall},
    {tvg::kActOfList, &Parser::actOfList},
    {tvg::kActRole, &Parser::actRole},
    {tvg::kActBuildStmt, &Parser::actBuildStmt},
    {tvg::kActNest, &Parser::actNest},
    {tvg::kActTrees, &Parser::actTrees},
    {tvg::kActNameRange, &Parser::actNameRange},
    {tvg::kActDropName, &Parser::actDropName},
    {tvg::kActBeginNames, &Parser::actBeginNames},
    {tvg::kActNameList, &Parser::actNameList},
    {tvg::kActProgramFlag, &Parser::actProgramFlag},
    {tvg::kActStmtFlag, &Parser::actStmtFlag},
    {tvg::kActToFirst, &Parser::actToFirst},
  };
  // By class, made once: the parser does an action for nearly every symbol.
  // The table reaches the largest class the host has an action for.
  using Fn = void (Parser::*)(ParsedStep&, const ActionArgs&);
  static constexpr size_t kClasses = [] {
    int most = -1;
    for (const auto& h : kHostActions) most = std::max(most, h.cls);
    return (size_t)(most + 1);
  }();
  static const auto byClass = [] {
    std::array<Fn, kClasses> t{};
    // The first row for a class wins, so a repeated one would have no effect.
    for (const auto& h : kHostActions)
      if (h.cls >= 0 && h.cls < (int)t.size() && !t[(size_t)h.cls]) t[(size_t)h.cls] = h.fn;
    return t;
  }();
  if (cls < 0 || cls >= (int)byClass.size() || !byClass[(size_t)cls]) return;
  (this->*byClass[(size_t)cls])(step, ActionArgs{cls, a, n});
}

// Stores nothing yet: it arms onValue() to put the next fitting value into the slot. Mode 1 waits
// for a number and mode 3 for a name or text; 5 is treated as 3, and any other mode as 1.
void Parser::actSlotValue(ParsedStep&, const ActionArgs& arg) {
  if (!slotOk(arg(0))) return;
  sinkSlot_ = arg(0);
  sinkMode_ = arg.n > 1 ? arg(1) : 1;
  if (sinkMode_ != 1 && sinkMode_ != 3 && sinkMode_ != 5) sinkMode_ = 1;
  if (sinkMode_ == 5) sinkMode_ = 3;
  sinkAppend_ = arg.cls == tvg::kActSlotAppend;
}

void Parser::actCollect(ParsedStep&, const ActionArgs& arg) {
  if (!slotOk(arg(0))) return;
  collSlot_ = arg(0);
  collMode_ = arg(1);
}

void Parser::actEndCollect(ParsedStep&, const ActionArgs&) {
  collSlot_ = -1;
}

// The seven numbers wait for the next data set name, and onValue() copies them into its
// DataSetRef.
void Parser::actDataSetProfile(ParsedStep&, const ActionArgs& arg) {
  profileSet_ = true;
  for (int i = 0; i < 7; ++i) profile_[i] = (int16_t)arg(i);
}

// One argument sets a lower limit alone, reported as "or more"; two set both ends, and both limits
// are allowed values.
void Parser::actRange(ParsedStep&, const ActionArgs& arg) {
  rangeSet_ = true;
  rangeLo_ = arg(0);
  rangeHigh_ = arg.n > 1;
  rangeHi_ = arg(1);
}

// Appends either the constant itself or the number of items another slot holds now: with three
// items there, it appends 3. The count is taken before the append, so a slot that counts itself
// does not include the new item.
void Parser::actAppendConst(ParsedStep&, const ActionArgs& arg) {
  if (!slotOk(arg(0))) return;
  SlotItem it{};
  it.kind = kItemNumber;
  it.index = -1;
  it.number = arg.cls == tvg::kActAppendConst ? arg(1) : (slotOk(arg(1)) ? (double)slotItems(arg(1)).size() : 0.0);
  slotAppend(arg(0), it);
}

// The index is the number of items in slot 1 at this moment. With two items there and an argument
// of 5, the pair is (2,5).
void Parser::actAppendPair(ParsedStep&, const ActionArgs& arg) {
  if (!slotOk(arg(0))) return;
  SlotItem it{};
  it.kind = kItemPair;
  it.index = (int32_t)slotItems(1).size();
  it.number = arg(1);
  slotAppend(arg(0), it);
}

void Parser::actNegate(ParsedStep&, const ActionArgs&) {
  negateNext_ = true;
}

// The names run _EST0, _EST1 and so on within a statement; beginStatement() starts the count
// again.
void Parser::actGeneratedName(ParsedStep& step, const ActionArgs& arg) {
  if (!slotOk(arg(0))) return;
  SlotItem it{};
  it.kind = kItemName;
  it.index = -1;
  it.text = step.arena.text("_EST" + std::to_string(generated_++));
  slotAppend(arg(0), it);
}

void Parser::actSetSlot(ParsedStep&, const ActionArgs& arg) {
  if (!slotOk(arg(0))) return;
  cur_->node->data->slot[arg(0)].present = 1;
  cur_->node->data->slot[arg(0)].value.number = arg(1);
}

// Makes a leaf from the last matched token, as onValue() left it in the handle, so it must come
// before another token is matched.
void Parser::actLeaf(ParsedStep& step, const ActionArgs&) {
  Expr* e = step.arena.expr();
  const int term = handle_.valueKind;
  e->number = handle_.valueNumber;
  // look_.lex still holds the consumed token, because runStep() runs an action before it reads the
  // next lookahead.
  lex_.position(look_.lex.start, e->line, e->column);
  bool asWritten = false;
  switch (term) {
    case kTermNamex: e->kind = ExprKind::Name; break;
    case kTermCompound: e->kind = ExprKind::Compound; break;
    case kTermInt: case kTermNbr: e->kind = ExprKind::Number; asWritten = true; break;
    case kTermQs: e->kind = ExprKind::String; asWritten = true; break;
    case kTermMissing: e->kind = ExprKind::Missing; break;
    case kTermDate: e->kind = ExprKind::Date; asWritten = true; break;
    case kTermTime: e->kind = ExprKind::Time; asWritten = true; break;
    case kTermDatetime: e->kind = ExprKind::DateTime; asWritten = true; break;
    case kTermFmt: e->kind = ExprKind::Format; break;
    // Tokens without a kind of their own, data set names and multi-level names among them, become
    // keyword leaves.
    default: e->kind = ExprKind::Keyword; break;
  }
  e->text = step.arena.keep(valueText_, !asWritten);
  checkLeaf(e);
  exprs_.push_back(e);
}

// The right operand was pushed last and so comes off first: for A - B the stack holds A, B and the
// children become A, B. The node takes the position of its left operand, where the expression
// starts.
void Parser::actBinary(ParsedStep& step, const ActionArgs& arg) {
  if (exprs_.size() < 2) return;
  Expr* r = pop();
  Expr* l = pop();
  Expr* e = step.arena.expr();
  e->kind = ExprKind::Binary;
  e->op = (int16_t)arg(0);
  e->kids = {l, r};
  deepen(e);
  e->line = l->line;
  e->column = l->column;
  exprs_.push_back(e);
}

void Parser::actUnary(ParsedStep& step, const ActionArgs& arg) {
  if (exprs_.empty()) return;
  Expr* x = pop();
  Expr* e = step.arena.expr();
  e->kind = ExprKind::Unary;
  e->op = (int16_t)arg(0);
  e->kids = {x};
  deepen(e);
  e->line = x->line;
  e->column = x->column;
  exprs_.push_back(e);
}

// The mark separates a call's arguments from what lies below them. For F(A, G(B)) the stack grows
// to F, mark, A, G, mark, B, so the inner call closes at its own mark.
void Parser::actArgMark(ParsedStep& step, const ActionArgs&) {
  Expr* m = step.arena.expr();
  m->kind = ExprKind::Mark;
  exprs_.push_back(m);
}

// Builds a call or an IN test from the arguments down to the nearest mark and the expression under
// it. They come off last first and are turned round: F, mark, A, B yields the children A, B.
void Parser::actCall(ParsedStep& step, const ActionArgs& arg) {
  std::vector<Expr*> kids;
  while (!exprs_.empty() && exprs_.back()->kind != ExprKind::Mark) kids.push_back(pop());
  if (exprs_.empty()) return;
  Expr* mark = pop();
  std::reverse(kids.begin(), kids.end());
  Expr* head = pop();
  if (!head) return;
  Expr* e = step.arena.expr();
  e->line = head->line;
  e->column = head->column;
  // A call keeps its head as the node's text, while IN keeps the tested expression as the first
  // child, in front of the list.
  if (arg.cls == tvg::kActCall) {
    e->kind = ExprKind::Call;
    e->text = head->text;
    e->op = (int16_t)arg(0);
    e->ofList = mark->ofList;
    e->kids = kids;
  } else {
    e->kind = ExprKind::In;
    e->op = (int16_t)arg(0);
    e->kids.push_back(head);
    e->kids.insert(e->kids.end(), kids.begin(), kids.end());
  }
  deepen(e);
  exprs_.push_back(e);
}

void Parser::actOfList(ParsedStep&, const ActionArgs&) {
  // The nearest mark belongs to the innermost open call; actCall() copies the flag from it into
  // the node.
  for (auto it = exprs_.rbegin(); it != exprs_.rend(); ++it)
    if ((*it)->kind == ExprKind::Mark) { (*it)->ofList = true; break; }
}

void Parser::actRole(ParsedStep&, const ActionArgs& arg) {
  if (!exprs_.empty()) exprs_.back()->role = arg(0);
}

// Takes all expressions on the stack as operands, so those of an outer statement must be built
// into it before the inner one begins.
void Parser::actBuildStmt(ParsedStep& step, const ActionArgs& arg) {
  Stmt* s = step.arena.stmt();
  s->kind = arg(0);
  s->operands = exprs_;
  exprs_.clear();
  s->line = cur_ ? cur_->line : 0;
  stmts_.push_back(s);
}

// Hangs the last statement under the one before it. For IF inside IF with an assignment, two calls
// in a row work from the inside out and leave the outer IF alone on the list, where endStatement()
// takes it as the tree.
void Parser::actNest(ParsedStep&, const ActionArgs&) {
  if (stmts_.size() >= 2) {
    Stmt* child = stmts_.back();
    stmts_.pop_back();
    stmts_.back()->body = child;
  }
}

// Gathers the expressions on the stack, marks left out, under one list node, which becomes the
// slot's single item and replaces earlier ones.
void Parser::actTrees(ParsedStep& step, const ActionArgs& arg) {
  if (!slotOk(arg(0))) return;
  Expr* list = step.arena.expr();
  list->kind = ExprKind::List;
  for (Expr* e : exprs_)
    if (e->kind != ExprKind::Mark) list->kids.push_back(e);
  deepen(list);
  exprs_.clear();
  SlotItem it{};
  it.kind = kItemTree;
  it.index = -1;
  it.tree = list;
  // The label of a TEST or ESTIMATE (quoted text first in slot 2) stays
  // with the statement's tree, where qzDerivCount finds it.
  if (arg(0) == 3 && cur_) {
    const std::vector<SlotItem>& s2 = slotItems(2);
    if (!s2.empty() && s2.front().kind == kItemText && s2.front().text) list->text = step.arena.keep(s2.front().text);
  }
  slotItems(arg(0)).clear();
  slotAppend(arg(0), it);
}

void Parser::actNameRange(ParsedStep& step, const ActionArgs& arg) {
  // c0-c3: the last two names (collected, or of slot k) become c0 c1 c2 c3.
  const bool inSlot = arg.n > 0 && slotOk(arg(0));
  std::vector<std::string> tail;
  if (inSlot) {
    const std::vector<SlotItem>& v = slotItems(arg(0));
    if (v.size() < 2 || v.back().kind != kItemName || v[v.size() - 2].kind != kItemName) return;
    tail = {v[v.size() - 2].text, v.back().text};
  } else {
    if (names_.size() < 2) return;
    tail = {names_[names_.size() - 2], names_.back()};
  }
  const std::string hi = tail[1];
  const std::string lo = tail[0];
  // Splits X10 into X and 10. A name without trailing digits, or of digits alone, is refused, and
  // so are more than nine digits, which keeps the number within a long.
  auto split = [](const std::string& s, std::string& stem, long& num) {
    size_t i = s.size();
    while (i > 0 && std::isdigit((unsigned char)s[i - 1])) --i;
    if (i == s.size() || i == 0 || s.size() - i > 9) return false;
    stem = s.substr(0, i);
    num = std::stol(s.substr(i));
    return true;
  };
  std::string s1, s2;
  long n1, n2;
  // The stems must agree and the range must not run backwards. The cap of 100000 keeps a short
  // text from growing into a huge list.
  if (!split(lo, s1, n1) || !split(hi, s2, n2) || s1 != s2 || n2 < n1 || n2 - n1 > 100000) {
    int line, col;
    lex_.position(look_.lex.start, line, col);
    report(line, col, "invalid name range " + lo + "-" + hi + " at line " + std::to_string(line));
    if (cur_) cur_->failed = true;
    ++step.syntaxErrors;
    return;
  }
  if (!inSlot) {
    // The lower bound stays and the upper one is made anew by the loop: for C0-C3, C3 is dropped
    // and C1, C2, C3 are added. For X1-X1 the loop adds nothing and one name is left.
    names_.pop_back();
    for (long k = n1 + 1; k <= n2; ++k) names_.push_back(s1 + std::to_string(k));
  }
  // Slot lists that took the bound names take the range too.
  const int rangeSlot = inSlot ? arg(0) : (collSlot_ >= 0 && collMode_ != 4 ? collSlot_ : -1);
  if (rangeSlot >= 0) {
    std::vector<SlotItem>& v = slotItems(rangeSlot);
    if (!v.empty() && v.back().kind == kItemName) v.pop_back();
    for (long k = n1 + 1; k <= n2; ++k) {
      SlotItem it{};
      it.kind = kItemName;
      it.index = -1;
      it.text = step.arena.text(s1 + std::to_string(k));
      v.push_back(it);
    }
    // The pushes may have moved the vector, so the slot's pointer and count are set again.
    slotSync(rangeSlot);
  }
}

void Parser::actDropName(ParsedStep&, const ActionArgs& arg) {
  if (arg.n > 0 && slotOk(arg(0))) {
    std::vector<SlotItem>& v = slotItems(arg(0));
    if (!v.empty()) v.pop_back();
    slotSync(arg(0));
  } else if (!names_.empty()) {
    names_.pop_back();
  }
}

void Parser::actBeginNames(ParsedStep&, const ActionArgs&) {
  collecting_ = true;
  names_.clear();
}

// Ends the collecting that actBeginNames() started and moves the names into the slot, with the
// class and kind they are to have as symbols.
void Parser::actNameList(ParsedStep& step, const ActionArgs& arg) {
  collecting_ = false;
  if (!slotOk(arg(0))) return;
  std::vector<SlotItem>& v = slotItems(arg(0));
  for (const std::string& nm : names_) {
    SlotItem it{};
    it.kind = kItemName;
    it.index = -1;
    it.text = step.arena.text(nm);
    v.push_back(it);
  }
  if (names_.empty()) return;   // no names: the slot stays as it was
  names_.clear();
  slotSync(arg(0));
  StmtSlot& s = cur_->node->data->slot[arg(0)];
  s.symClass = (uint16_t)arg(1);
  s.symKind = (uint8_t)arg(2);
}

void Parser::actProgramFlag(ParsedStep& step, const ActionArgs& arg) {
  step.programFlags.push_back(arg(0));
}

void Parser::actStmtFlag(ParsedStep&, const ActionArgs& arg) {
  if (!cur_) return;
  // Arguments count bits from the high end over two bytes: 8 sets 0x80 and 15 sets 0x01 of
  // flags[0], while 16 and 23 do the same in flags[1]. Other numbers set nothing.
  if (arg(0) >= 8 && arg(0) <= 15) cur_->node->flags[0] |= (uint8_t)(1u << (15 - arg(0)));
  else if (arg(0) >= 16 && arg(0) <= 23) cur_->node->flags[1] |= (uint8_t)(1u << (23 - arg(0)));
}

void Parser::actToFirst(ParsedStep& step, const ActionArgs& arg) {
  // The BY variables belong to the step's first statement.
  if (!slotOk(arg(0)) || step.info.empty() || &step.info.front() == cur_) return;
  StatementInfo& first = step.info.front();
  std::vector<SlotItem>& to = first.slotItems(arg(0));
  // Copied while the current slot is still intact: once that slot is zeroed, slotItems() would
  // find the two out of step and clear the list.
  to = slotItems(arg(0));
  StmtSlot& dst = first.node->data->slot[arg(0)];
  dst = cur_->node->data->slot[arg(0)];
  // The copied slot still points at the current statement's vector, which is emptied below, so it
  // is turned to the first statement's own.
  dst.items = to.empty() ? nullptr : to.data();
  cur_->node->data->slot[arg(0)] = StmtSlot{};
  slotItems(arg(0)).clear();
}


// Classes 1 to 76 are carried out by the parser itself; the others go to the sink, unless actions
// are suppressed or no statement is open.
void Parser::doAction(ParsedStep& step, int k) {
  if (k < 0 || k >= T_.actions) return;
  int16_t a[kParseActionMaxArgs];
  const int n = T_.actionArgs(k, a, kParseActionMaxArgs);
  const int cls = T_.actionClass(k);
  if (cls >= 1 && cls <= 76) {
    hostAction(step, cls, a, n);
    return;
  }
  if (handle_.suppress || !cur_) return;
  ParseAction rec{};
  rec.cls = (int16_t)cls;
  rec.nargs = (int16_t)n;
  std::memcpy(rec.arg, a, sizeof(int16_t) * (size_t)n);
  sink_->action(&handle_, rec);
}

std::string Parser::describe(int t) const {
  switch (t) {
    case kTermEndjb: return "\";\"";
    case kTermNamex: return "a name";
    case kTermQs: return "a quoted string";
    case kTermInt: return "an integer";
    case kTermNbr: return "a number";
    case kTermCompound: return "a two-level name";
    case kTermCatname: return "a three- or four-level name";
    case kTermFmt: return "a format";
    case kTermDate: return "a date literal";
    case kTermTime: return "a time literal";
    case kTermDatetime: return "a datetime literal";
    case kTermMissing: return "a missing value";
    case kTermQords: return "a data set name";
    case kTermEnd: return "the end of the step";
    default: break;
  }
  if (t < 1 || t > kParseTerminals) return "?";
  std::string k = T_.keywords[(size_t)t - 1];
  // The "$" may be left off when typed, so it is left off in messages too. A keyword that is just
  // "$" keeps it.
  if (k.size() > 1 && k.back() == '$') k.pop_back();
  return "\"" + k + "\"";
}

// Tries each terminal against the stack as it is, so it has to run before recover() resets that.
// Different terminals can read the same in a message, and each text is listed once. Twelve are
// shown: of 15, the last three become "(3 more)".
std::string Parser::expectedText() const {
  std::vector<std::string> out;
  for (int t = 1; t <= kParseTerminals; ++t) {
    if (!accepts(t)) continue;
    const std::string d = describe(t);
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  }
  std::string r;
  const size_t shown = std::min<size_t>(out.size(), 12);
  for (size_t i = 0; i < shown; ++i) r += (i ? ", " : "") + out[i];
  if (out.size() > shown) r += ", ... (" + std::to_string(out.size() - shown) + " more)";
  return r.empty() ? "nothing" : r;
}

namespace {

// The edit distance of two words, a swap of neighbours one edit, letters
// compared without case.
size_t editDistance(const std::string& a, const std::string& b) {
  auto up = [](char c) { return (char)std::toupper((unsigned char)c); };
  // d[i][j] is the distance between the first i letters of a and the first j of b. MODLE and MODEL
  // differ by one swap, distance 1; without the swap rule it would be 2.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = up(a[i - 1]) == up(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && up(a[i - 1]) == up(b[j - 2]) && up(a[i - 2]) == up(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

std::string Parser::nearestKeyword(const std::string& word) const {
  if (word.empty() || !std::isalpha((unsigned char)word[0])) return std::string();
  for (char c : word)
    if (!std::isalnum((unsigned char)c) && c != '_') return std::string();
  // One edit in a word of up to five letters, two in a longer one.
  size_t best = word.size() > 5 ? 3 : 2;
  std::string nearest;
  for (int t = 1; t <= kParseTerminals; ++t) {
    if (!accepts(t)) continue;
    const std::string shown = describe(t);  // a keyword in quotes, or a kind of token
    // Keywords come from describe() in quotes. This leaves out token kinds such as "a name" and
    // keywords made of punctuation.
    if (shown.size() < 3 || shown[0] != '"' || !std::isalpha((unsigned char)shown[1])) continue;
    const std::string k = shown.substr(1, shown.size() - 2);
    const size_t d = editDistance(word, k);
    // On a tie the earlier keyword stays. A distance as large as the keyword itself means that
    // nothing of it need match: A is one edit from B, and B is not offered.
    if (d < best && d < k.size()) {
      best = d;
      nearest = k;
    }
  }
  return nearest;
}

// Squeezes each run of blanks and line breaks to one space, inside quotes too, so the result is
// for display and not for reading again.
std::string Parser::statementText(size_t from, size_t to) const {
  const std::string& t = lex_.text();
  from = std::min(from, t.size());
  to = std::min(std::max(to, from), t.size());
  // Written through a pointer: the text is never longer than its span.
  std::string s(to - from, '\0');
  char* const out = s.data();
  size_t n = 0;
  bool space = false;
  for (size_t i = from; i < to; ++i) {
    const char c = t[i];
    // A blank is only noted and is written before the next character. Leading ones are dropped
    // because n is still 0, and trailing ones because no character follows: "  a =   1 ;" gives "a
    // = 1 ;".
    if (isBlank(c)) { space = n > 0; continue; }
    if (space) out[n++] = ' ';
    space = false;
    out[n++] = c;
  }
  s.resize(n);
  // 237 characters and three dots make 240 at most.
  if (s.size() > 240) s = s.substr(0, 237) + "...";
  return s;
}

// Reports two lines, the error and the statement it stands in, but counts one error. It leaves the
// stack and the lexer's offset alone, so the caller must go on with recover().
void Parser::syntaxError(ParsedStep& step) {
  classify();
  std::string found;
  if (look_.lex.eof) found = "the end of the file";
  else if (look_.lex.bad) found = look_.lex.error;
  else if (look_.pick >= 0) {
    const Candidate& c = look_.lex.candidates[look_.pick];
    // Taken from the program text, not from the reading, so a quoted string shows its quotes and a
    // word keeps its case.
    found = "\"" + lex_.text().substr(look_.lex.start, c.end - look_.lex.start) + "\"";
  }
  std::string nearest;
  if (!look_.lex.eof && !look_.lex.bad && found.size() > 2) nearest = nearestKeyword(found.substr(1, found.size() - 2));
  const std::string msg = "syntax error at line " + std::to_string(look_.lex.line) + " column " +
                          std::to_string(look_.lex.column) + ": expected one of " + expectedText() + ", found " + found +
                          (nearest.empty() ? "" : " (the nearest expected word is \"" + nearest + "\")");
  report(look_.lex.line, look_.lex.column, msg);
  // The statement as written, up to its ";".
  const size_t saved = lex_.offset();
  lex_.setOffset(look_.lex.start);
  lex_.skipPastSemicolon();
  const size_t stmtEnd = lex_.offset();
  lex_.setOffset(saved);
  report(look_.lex.line, look_.lex.column, "  in the statement: " + statementText(stmtStart_, stmtEnd));
  ++step.syntaxErrors;
  if (cur_) cur_->failed = true;
}

bool Parser::recover(ParsedStep& step) {
  // Skip to just past the next ";" and read on from the statement sequence.
  handle_.suppress = 1;
  // Starts at the refused token, not after it: if that token is the ";" itself, the next statement
  // must not be skipped as well.
  lex_.setOffset(look_.valid ? look_.lex.start : lex_.offset());
  const bool more = lex_.skipPastSemicolon();
  look_.valid = false;
  // The end marker lies at the bottom with the statement sequence on top, so runStep() next sees a
  // statement boundary. cur_ is kept, since endStatement() there still has to finish the failed
  // statement.
  stack_.assign({kParseTerminals, T_.sequence});
  exprs_.clear();
  stmts_.clear();
  collecting_ = false;
  names_.clear();
  sinkSlot_ = collSlot_ = -1;
  rangeSet_ = negateNext_ = profileSet_ = false;
  handle_.suppress = 0;
  (void)step;
  return more;
}

// Opens a statement at the lexer's offset, which must be past any comment statements. The node,
// its data and its info point at one another and the handle at the node, so the step's containers
// must not move their elements when they grow.
void Parser::beginStatement(ParsedStep& step) {
  StmtNode& node = step.nodes.emplace_back();
  std::memset(&node, 0, sizeof node);
  StmtData& data = step.data.emplace_back();
  std::memset(&data, 0, sizeof data);
  StatementInfo& info = step.info.emplace_back();
  info.node = &node;
  node.data = &data;
  node.pair[0] = &info;
  stmtStart_ = lex_.offset();
  int col;
  lex_.position(stmtStart_, info.line, col);
  node.line = info.line;
  // The first word names the statement.
  Lexeme first = lex_.scan();
  // The word is only looked at; the parse reads it again as its first token.
  lex_.setOffset(stmtStart_);
  std::string word;
  if (!first.eof && !first.candidates.empty()) {
    const Candidate& c = first.candidates.front();
    word = upper(lex_.text().substr(first.start, c.end - first.start));
    // The first reading may be a keyword written with its "=", so "WORD =" is cut back to "WORD".
    if (!word.empty() && word.back() == '=') word.pop_back();
    while (!word.empty() && std::isspace((unsigned char)word.back())) word.pop_back();
  }
  info.keyword = word;
  // The statement's text is there from its start: the module saves the
  // text of some statements while they are read.
  {
    lex_.skipPastSemicolon();
    stmtTextEnd_ = lex_.offset();
    const std::string text = statementText(stmtStart_, stmtTextEnd_);
    lex_.setOffset(stmtStart_);
    node.text = step.arena.text(text);
    node.textLen = (int32_t)text.size();
  }
  // Padded with blanks and not zero-terminated; a longer word is cut to the field.
  std::memset(node.name, ' ', sizeof node.name);
  std::memcpy(node.name, word.data(), std::min(word.size(), sizeof node.name));
  if (step.nodes.size() > 1) step.nodes[step.nodes.size() - 2].next = &node;
  cur_ = &info;
  atStmtStart_ = true;
  handle_.stmt = &node;
  handle_.first = &step.nodes.front();
  generated_ = 0;
}

// Does nothing without an open statement, as at the first boundary of a step.
void Parser::endStatement(ParsedStep& step) {
  if (!cur_) return;
  StmtNode* node = cur_->node;
  // Nearly always the text kept when the statement began: the same span.
  if (!node->text || lex_.offset() != stmtTextEnd_) {
    const std::string text = statementText(stmtStart_, lex_.offset());
    if (!node->text || std::string_view(node->text, (size_t)node->textLen) != text) {
      node->text = step.arena.text(text);
      node->textLen = (int32_t)text.size();
    }
  }
  {
    const std::string& t = lex_.text();
    const size_t from = std::min(stmtStart_, t.size());
    const size_t to = std::min(std::max(lex_.offset(), from), t.size());
    // The exact span, line breaks included, for statementSource(); node->text is the squeezed form
    // and may be shortened.
    cur_->source = step.arena.text(std::string_view(t).substr(from, to - from));
    cur_->sourceLen = to - from;
  }
  // The first statement built is the outermost one, since nested ones hang below it.
  if (!stmts_.empty()) node->tree = stmts_.front();
  exprs_.clear();
  stmts_.clear();
  collecting_ = false;
  names_.clear();
  sinkSlot_ = collSlot_ = -1;
  rangeSet_ = negateNext_ = profileSet_ = false;
  // A failed statement starts no run. The sink is asked while handle_.stmt still refers to this
  // statement.
  if (!cur_->failed && !handle_.suppress) cur_->startsRun = sink_->isRunStmt(&handle_, 0) != 0;
  cur_ = nullptr;
}

// The procedure statement under its name or an alias; a variable of that
// name being assigned ("model = 1;") is not one.
bool Parser::beginsStep(const std::string& word, size_t end) const {
  std::string k = word;
  if (!k.empty() && k.back() == '$') k.pop_back();
  if (k != "MODEL" && k != "ZELTRAM" && k != "PRANVEX") return false;
  const std::string& t = lex_.text();
  while (end < t.size() && std::isspace((unsigned char)t[end])) ++end;
  // "MODEL Y" begins a step, while "model = 1", "model(1)" and "model[1]" use a variable. The word
  // at the very end of the text counts as a step.
  return end >= t.size() || (t[end] != '=' && t[end] != '(' && t[end] != '[' && t[end] != '{');
}

// Reads one step and returns false only at the end of the text. Errors do not change the result:
// they are counted in the step and listed in diagnostics. Statements already in the step stay,
// since the counts below start from its present size.
bool Parser::nextStep(ParsedStep& step) {
  if (atEnd()) return false;
  step_ = &step;
  stepFirst_ = step.nodes.size();
  handle_ = ParserHandle{};
  handle_.hostData = this;
  stack_.assign({kParseFirstNonterminal});
  look_.valid = false;
  cur_ = nullptr;
  const size_t firstStmt = step.nodes.size();
  const bool ok = runStep(step);
  // Closes the last run group unless a RUN or QUIT already closed it at the same statement.
  if (step.runGroupEnds.empty() || step.runGroupEnds.back() != step.nodes.size())
    step.runGroupEnds.push_back(step.nodes.size());
  if (step.nodes.size() > firstStmt) {
    step.procName = step.info[firstStmt].keyword;
    // A step begins with the procedure statement, under its name or an alias.
    std::string k = step.procName;
    if (!k.empty() && k.back() == '$') k.pop_back();
    if (k != "MODEL" && k != "ZELTRAM" && k != "PRANVEX") {
      const StatementInfo& first = step.info[firstStmt];
      report(first.line, 1, "the step at line " + std::to_string(first.line) +
                                " does not begin with the procedure statement (MODEL); it begins with " +
                                (k.empty() ? std::string("nothing") : "\"" + k + "\""));
      ++step.syntaxErrors;
    }
  }
  (void)ok;
  return true;
}

std::vector<ParseDiagnostic> unclosedGroups(const ParsedStep& step) {
  // A DO or SELECT group or a routine still open when the step ends: the
  // program stops short of its end, which must not pass without a word.
  std::vector<ParseDiagnostic> out;
  struct Open {
    int kind;
    int line;
  };
  std::vector<Open> open;
  // Relies on the DO kinds having consecutive numbers from kStDo to kStDoUntil.
  auto isGroup = [](int k) { return (k >= kStDo && k <= kStDoUntil) || k == kStSelect; };
  auto isRoutine = [](int k) { return k == kStFunction || k == kStSubroutine; };
  for (const StatementInfo& info : step.info) {
    // Failed statements have no dependable tree, and a nonzero code marks a procedure statement,
    // which opens no group.
    if (info.failed || info.node->code != 0) continue;
    const Stmt* st = static_cast<const Stmt*>(info.node->tree);
    while (st && st->body) st = st->body;   // IF ... THEN DO; opens a group too
    if (!st) continue;
    if (isGroup(st->kind) || isRoutine(st->kind)) {
      open.push_back({st->kind, st->line});
    } else if (st->kind == kStEnd) {
      // END closes the innermost opener, and only if that is a group: with a routine innermost, it
      // closes nothing.
      if (!open.empty() && isGroup(open.back().kind)) open.pop_back();
    } else if (st->kind == kStEndsub) {
      while (!open.empty() && !isRoutine(open.back().kind)) open.pop_back();
      if (!open.empty()) open.pop_back();
    }
  }
  for (const Open& o : open) {
    const std::string what = o.kind == kStSelect ? "SELECT group" : o.kind == kStFunction ? "FUNCTION"
                             : o.kind == kStSubroutine                   ? "SUBROUTINE"
                                                                         : "DO group";
    out.push_back({o.line, 1, "the " + what + " at line " + std::to_string(o.line) + " has no " +
                                  (isRoutine(o.kind) ? "ENDSUB" : "END") + " before the end of the step"});
  }
  return out;
}

bool Parser::runStep(ParsedStep& step) {
  bool ending = false;    // the step ends: the lookahead is the end marker
  // Each pass deals with the top symbol. Actions come before the lookahead is read, so an action
  // sees the token just matched, and what it sets up is in place for the next one.
  while (!stack_.empty()) {
    if (stack_.size() > kMaxStack) {
      classify();
      report(look_.lex.line, look_.lex.column, "statement nested too deeply at line " + std::to_string(look_.lex.line));
      ++step.syntaxErrors;
      if (cur_) cur_->failed = true;
      recover(step);
      continue;
    }
    const int top = stack_.back();
    // The sequence symbol on top means that the last statement is complete. That one is closed,
    // RUN and QUIT are taken out of the text here, and then either the next statement opens or the
    // step ends. The ending flag keeps this from happening twice.
    if (top == T_.sequence && !ending) {
      // A statement boundary: the host's own statements are read here.
      endStatement(step);
      for (;;) {
        lex_.skipCommentStatements();
        size_t end;
        const std::string w = lex_.peekWord(&end);
        // The word counts only when ";" or the end of the text follows it, so "run = 1;" remains
        // an ordinary assignment.
        if (w == "RUN" || w == "QUIT") {
          const size_t at = lex_.offset();
          lex_.setOffset(end);
          const Lexeme semi = lex_.scan();
          lex_.setOffset(at);
          // RUN and QUIT end with ";" (or with the end of the file).
          if (semi.eof || (!semi.candidates.empty() && semi.candidates.front().term == kTermEndjb)) {
            lex_.setOffset(semi.eof ? lex_.text().size() : semi.candidates.front().end);
            // Holds the number of statements so far, that is, the index of the first statement
            // after the group.
            step.runGroupEnds.push_back(step.nodes.size());
            if (w == "RUN") {
              // The callback sees a finished group, since endStatement() has already run for its
              // last statement.
              if (onRunGroup) onRunGroup(step);
              continue;
            }
            step.endedByQuit = true;
            ending = true;
            break;
          }
        }
        // Left unread, so the next nextStep() starts at it. The count keeps the step's own first
        // statement from being taken for the next step.
        if (step.nodes.size() > stepFirst_ && beginsStep(w, end)) {   // the next step begins
          ending = true;
          break;
        }
        break;
      }
      if (!ending) {
        const size_t at = lex_.offset();
        const bool eof = lex_.scan().eof;
        lex_.setOffset(at);
        if (eof) ending = true;
      }
      look_.valid = false;
      if (ending) {
        // A made-up end of text: the text may go on after QUIT or before another step, but the
        // grammar must see the end marker to finish the sequence.
        look_.valid = true;
        look_.lex = Lexeme{};
        look_.lex.eof = true;
        look_.lex.start = lex_.offset();
        lex_.position(look_.lex.start, look_.lex.line, look_.lex.column);
      } else {
        beginStatement(step);
      }
    }
    if (top < 0) {
      stack_.pop_back();
      // Action symbols are negative and count from -1, so -1 is action 0 and -5 is action 4.
      doAction(step, -top - 1);
      if (!refusal_.empty()) {
        // The statement is skipped (before its tree grows any deeper).
        classify();
        report(cur_ ? cur_->line : look_.lex.line, look_.lex.column, refusal_);
        refusal_.clear();
        ++step.syntaxErrors;
        if (cur_) cur_->failed = true;
        recover(step);
      }
      continue;
    }
    if (top == kTermEnd) return true;   // the end marker: the step is complete
    // The lookahead is read with the whole stack in view, this symbol included.
    classify();
    if (top <= kParseTerminals) {
      if (terminalOf(look_) == top && !look_.lex.bad) {
        stack_.pop_back();
        const Candidate& c = look_.lex.candidates[look_.pick];
        // Before consume(), because c refers into the lookahead and messages take their position
        // from it.
        onValue(step, c, top);
        consume();
        continue;
      }
      syntaxError(step);
      recover(step);
      continue;
    }
    // A bad lexeme becomes terminal 0, which skips the table and goes straight to the syntax
    // error.
    const int t = look_.lex.bad ? 0 : terminalOf(look_);
    const int p = t ? T_.lookup(top - kParseFirstNonterminal, t) : -1;
    if (p < 0) {
      syntaxError(step);
      recover(step);
      continue;
    }
    stack_.pop_back();
    int c;
    const int16_t* syms = T_.symbols(p, c);
    // The table holds a production with its last symbol first, so pushing in that order leaves the
    // first one on top.
    for (int i = 0; i < c; ++i) stack_.push_back(syms[i]);
  }
  return true;
}

// ---------------------------------------------------------------- display
namespace {

// An option's name in the grammar (kOptConverge: "Converge"), or "?" for a
// code the grammar does not name.
std::string optionName(int code) {
  for (const tvg::CodeName& c : tvg::kOptionCodeNames)
    if (c.value == code) {
      const std::string name = c.name;
      return name.rfind("kOpt", 0) == 0 ? name.substr(4) : name;
    }
  return "?";
}

}  // namespace

// Hands the description to out line by line: a heading, then each statement with its options,
// actions, slots and tree.
void describeStep(const ParsedStep& step, const Tables& tables, const std::function<void(const std::string&)>& out) {
  (void)tables;
  out("step " + step.procName + ": " + std::to_string(step.nodes.size()) + " statements" +
                (step.failed() ? ", " + std::to_string(step.syntaxErrors) + " error(s): the step does not run" : ""));
  size_t group = 0;
  for (size_t i = 0; i < step.info.size(); ++i) {
    // With a group end of 2 the marker stands before the third statement, index 2. Two RUNs in a
    // row give two markers.
    while (group < step.runGroupEnds.size() && step.runGroupEnds[group] <= i) {
      out("  -- run group ends");
      ++group;
    }
    const StatementInfo& info = step.info[i];
    const StmtNode* n = info.node;
    std::string head = "  " + std::to_string(i + 1) + " " + info.keyword + " (code " + std::to_string(n->code) +
                       ", line " + std::to_string(info.line) + ")";
    if (n->flags[0] || n->flags[1]) {
      char b[32];
      std::snprintf(b, sizeof b, " flags %02X %02X", n->flags[0], n->flags[1]);
      head += b;
    }
    if (info.startsRun) head += " starts a run";
    if (info.failed) head += " [error]";
    out(head);
    for (const ShownOption& o : info.options)
      out("      option " + optionName(o.code) + " (" + std::to_string(o.code) + ", " + std::to_string(o.kind) + ", " + o.value + ")");
    for (const std::string& a : info.procActions) out("      action " + a);
    for (int k = 0; k < kStmtSlots; ++k) {
      const StmtSlot& s = n->data->slot[k];
      if (!s.present) continue;
      std::string line = "      slot " + std::to_string(k) + ":";
      const std::vector<SlotItem>& items = info.slotItems(k);
      // A slot without items was set to a plain number, and that is what is shown.
      if (items.empty()) line += " value " + numberText(s.value.number);
      for (const SlotItem& it : items) {
        switch (it.kind) {
          case kItemName: case kItemText: line += " " + std::string(it.text ? it.text : ""); break;
          case kItemNumber: line += " " + numberText(it.number); break;
          case kItemPair: line += " (" + std::to_string(it.index) + "," + numberText(it.number) + ")"; break;
          case kItemTree: line += " " + render(static_cast<const Expr*>(it.tree)); break;
          default: break;
        }
      }
      if (s.symClass) line += " [class " + std::to_string(s.symClass) + (s.symKind ? " kind " + std::to_string(s.symKind) : "") + "]";
      out(line);
    }
    if (n->tree) out("      tree " + render(static_cast<const Stmt*>(n->tree)));
  }
  if (step.endedByQuit) out("  -- quit");
}

}  // namespace minihost::parse
