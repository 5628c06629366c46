// The stand-in host's table-driven parser: an LL(1) driver over the
// procedure's prediction table (T4, T5, T3) that performs the actions of the
// productions where they stand.
//
// The host's own action classes (1..76: statement data slots, number
// ranges, data-set profiles, program flags, expression and statement
// building) are done here; every other class goes to the ActionSink, which
// in a real run calls the module's action callback (vector slot 1) and its
// run-statement test (slot 2). A step is read statement by statement; the
// host's own statements RUN; and QUIT; are handled here, not by the grammar.
// A step ends with QUIT;, at the end of the text, or where the procedure
// statement of the next step (MODEL or an alias) stands.
//
// Errors: a syntax error reports "syntax error at line L column C: expected
// one of ..., found ..." with the statement's text, skips to the next ";"
// and goes on; the step is then marked failed and must not run. No input
// makes the parser read outside its tables or its text.
//
// Ownership: every node, slot item, tree and text belongs to the ParsedStep
// and lives as long as it.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/parser.h"
#include "minihost/parse/ast.h"
#include "minihost/parse/lexer.h"
#include "minihost/parse/tables.h"

namespace minihost::parse {

// What a data-set option names; the host opens it when the step runs.
struct DataSetRef {
  std::string name;      // as written, upper case
  int16_t profile[7];    // the grammar's option profile
};

// An option as the recording sink shows it.
struct ShownOption {
  int code;
  int kind;
  std::string value;
};

// Per statement, host-side bookkeeping beside the C-layout node.
struct StatementInfo {
  StmtNode* node = nullptr;
  std::string keyword;          // the statement's first word, upper case
  int line = 0;
  bool failed = false;          // a syntax error inside it
  bool startsRun = false;       // what the run-statement test answered
  std::vector<ShownOption> options;     // filled by the recording sink
  std::vector<std::string> procActions; // other procedure actions, as text (recording sink)
  // Backing store of the slots, made with the first item: most statements
  // of a large program (its programming statements) have none.
  std::vector<std::vector<SlotItem>> items;
  std::vector<SlotItem>& slotItems(int k) {
    if (items.empty()) items.resize(kStmtSlots);
    return items[(size_t)k];
  }
  const std::vector<SlotItem>& slotItems(int k) const {
    static const std::vector<SlotItem> none;
    return (size_t)k < items.size() ? items[(size_t)k] : none;
  }
  std::vector<DataSetRef*> dataSets;
  // The statement exactly as written, from its first character to its
  // ";" (comments, blanks and line ends inside kept; the comments and
  // comment statements before it are not part of it). Kept in the step's
  // arena; read it through statementSource().
  const char* source = nullptr;
  size_t sourceLen = 0;
};

// The source text of a statement as the user wrote it (see
// StatementInfo::source): what a stored model keeps, and what a later
// re-read of the statement reads. Empty for a node the parser did not make.
std::string_view statementSource(const StmtNode& node);

struct ParsedStep {
  std::string procName;                 // the procedure statement's keyword
  std::deque<StmtNode> nodes;
  std::deque<StmtData> data;
  std::deque<StatementInfo> info;       // one per node, same order
  std::deque<DataSetRef> dataSets;
  std::vector<int> programFlags;        // class-60 flags, in order
  std::vector<size_t> runGroupEnds;     // node count at each RUN; and at the end
  Arena arena;
  int syntaxErrors = 0;
  bool endedByQuit = false;
  bool failed() const { return syntaxErrors > 0; }
};

class ActionSink {
 public:
  virtual ~ActionSink() = default;
  // A procedure action (classes 77..84 and any class the host does not do).
  virtual void action(ParserHandle* handle, const ParseAction& action) = 0;
  // After a statement: does it start a run?
  virtual int32_t isRunStmt(ParserHandle* handle, int32_t count) = 0;
};

// Interprets classes 78 and 79 itself so that a step can be shown without
// the module: the statement code and the options as (code, kind, value).
class RecordingSink : public ActionSink {
 public:
  void action(ParserHandle* handle, const ParseAction& action) override;
  int32_t isRunStmt(ParserHandle* handle, int32_t count) override;
};

struct ParseDiagnostic {
  int line;
  int column;
  std::string message;    // without the "ERROR: " prefix
};

class Parser {
 public:
  // The text is kept (moved in when the caller has no more use for it).
  Parser(const Tables& tables, std::string text, ActionSink& sink);

  // Reads the next step (from the procedure statement to QUIT; or the end of
  // the text). False when no step is left. Diagnostics go to `diagnostics`.
  bool nextStep(ParsedStep& step);
  // True when only blanks and comments are left.
  bool atEnd();
  void setSink(ActionSink& sink) { sink_ = &sink; }

  std::vector<ParseDiagnostic> diagnostics;
  // Called at each RUN; with the step so far (its runGroupEnds has the new end).
  std::function<void(ParsedStep&)> onRunGroup;

  // The host's parser services for the module (HostParser family).
  static const HostParser kServices;

 private:
  struct Look {
    bool valid = false;
    Lexeme lex;
    int pick = -1;   // index of the chosen candidate
  };

  int terminalOf(const Look& l) const;
  bool accepts(int term) const;
  void classify();
  void consume();
  bool runStep(ParsedStep& step);
  bool beginsStep(const std::string& word, size_t end) const;
  void beginStatement(ParsedStep& step);
  void endStatement(ParsedStep& step);
  void doAction(ParsedStep& step, int k);
  // The host's own action classes: hostAction finds the one function of a
  // class (by its grammar name) and calls it with the action's arguments.
  struct ActionArgs {
    int cls;
    const int16_t* a;
    int n;
    int operator()(int i) const { return i < n ? (int)a[i] : 0; }   // 0 past the last
  };
  void hostAction(ParsedStep& step, int cls, const int16_t* a, int n);
  void actSlotValue(ParsedStep& step, const ActionArgs& arg);
  void actCollect(ParsedStep& step, const ActionArgs& arg);
  void actEndCollect(ParsedStep& step, const ActionArgs& arg);
  void actDataSetProfile(ParsedStep& step, const ActionArgs& arg);
  void actRange(ParsedStep& step, const ActionArgs& arg);
  void actAppendConst(ParsedStep& step, const ActionArgs& arg);
  void actAppendPair(ParsedStep& step, const ActionArgs& arg);
  void actNegate(ParsedStep& step, const ActionArgs& arg);
  void actGeneratedName(ParsedStep& step, const ActionArgs& arg);
  void actSetSlot(ParsedStep& step, const ActionArgs& arg);
  void actLeaf(ParsedStep& step, const ActionArgs& arg);
  void actBinary(ParsedStep& step, const ActionArgs& arg);
  void actUnary(ParsedStep& step, const ActionArgs& arg);
  void actArgMark(ParsedStep& step, const ActionArgs& arg);
  void actCall(ParsedStep& step, const ActionArgs& arg);
  void actOfList(ParsedStep& step, const ActionArgs& arg);
  void actRole(ParsedStep& step, const ActionArgs& arg);
  void actBuildStmt(ParsedStep& step, const ActionArgs& arg);
  void actNest(ParsedStep& step, const ActionArgs& arg);
  void actTrees(ParsedStep& step, const ActionArgs& arg);
  void actNameRange(ParsedStep& step, const ActionArgs& arg);
  void actDropName(ParsedStep& step, const ActionArgs& arg);
  void actBeginNames(ParsedStep& step, const ActionArgs& arg);
  void actNameList(ParsedStep& step, const ActionArgs& arg);
  void actProgramFlag(ParsedStep& step, const ActionArgs& arg);
  void actStmtFlag(ParsedStep& step, const ActionArgs& arg);
  void actToFirst(ParsedStep& step, const ActionArgs& arg);
  bool slotOk(int k) const { return k >= 0 && k < kStmtSlots && cur_; }
  void onValue(ParsedStep& step, const Candidate& c, int term);
  void syntaxError(ParsedStep& step);
  bool recover(ParsedStep& step);
  std::string expectedText() const;
  // The expected keyword nearest to a misspelt word (empty when none is
  // near enough to be the word meant).
  std::string nearestKeyword(const std::string& word) const;
  std::string describe(int term) const;
  std::string statementText(size_t from, size_t to) const;
  std::vector<SlotItem>& slotItems(int k);
  void slotSync(int k);
  void slotAppend(int k, const SlotItem& it);
  Expr* pop();
  void deepen(Expr* e);           // sets e->depth; a tree too deep refuses the statement
  void checkLeaf(const Expr* e);  // a number beyond the range or a name too long refuses it
  void checkNameLength(std::string_view text, int line, int column);
  void report(int line, int column, const std::string& msg);

  const Tables& T_;
  Lexer lex_;
  ActionSink* sink_;
  std::vector<int> stack_;
  mutable std::vector<int> scratch_;   // accepts(): the symbols it expands
  Look look_;
  ParserHandle handle_{};
  ParsedStep* step_ = nullptr;
  StatementInfo* cur_ = nullptr;
  size_t stmtStart_ = 0;
  size_t stmtTextEnd_ = 0;   // where the text kept at the statement's start ends
  size_t stepFirst_ = 0;   // the first node of the step being read
  bool atStmtStart_ = false;   // a statement may begin at the lookahead
  std::string valueText_;

  // Semantic state of the statement being read.
  std::vector<Expr*> exprs_;
  std::vector<Stmt*> stmts_;
  bool collecting_ = false;
  std::vector<std::string> names_;
  int sinkSlot_ = -1, sinkMode_ = 0;       // classes 6 and 7: the next value
  bool sinkAppend_ = false;
  int collSlot_ = -1, collMode_ = 0;       // class 8 .. 9
  bool rangeSet_ = false, rangeHigh_ = false;
  double rangeLo_ = 0, rangeHi_ = 0;
  bool negateNext_ = false;
  bool profileSet_ = false;
  int16_t profile_[7] = {};
  int generated_ = 0;
  std::string refusal_;   // why the statement being read is refused, "" when it is not
};

// The DO and SELECT groups and routines of the step's program left open at
// its end, one message each. The compiler finds them when the program is
// compiled; a step only parsed is checked with this.
std::vector<ParseDiagnostic> unclosedGroups(const ParsedStep& step);

// Lines that show a parsed step (for --parse-only): one block per statement
// with its name, code, options as (code, kind, value) and slots, handed out
// one at a time as they are made (a large step's listing is never held
// whole).
void describeStep(const ParsedStep& step, const Tables& tables, const std::function<void(const std::string&)>& out);

}  // namespace minihost::parse
