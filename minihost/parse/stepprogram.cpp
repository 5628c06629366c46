#include "minihost/parse/stepprogram.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "minihost/core/host.h"
#include "minihost/program/insert.h"
#include "minihost/program/program.h"
#include "grammar_codes.h"

namespace minihost {

namespace {

using program::Decl;

// What a name list of a declaration statement declares: by the class and
// kind the grammar gives the list (ENDOGENOUS 10/3, EXOGENOUS 10/2, VAR
// 10/1, CONTROL 30, PARMS 20), or by the statement (ID).
bool declOf(const StmtNode& node, const StmtSlot& s, Decl& d) {
  if (s.symClass == kSymParameter) d = Decl::Parms;
  else if (s.symClass == kSymControl) d = Decl::Control;
  else if (s.symClass == kSymVariable && s.symKind == 3) d = Decl::Endogenous;
  else if (s.symClass == kSymVariable && s.symKind == 2) d = Decl::Exogenous;
  else if (s.symClass == kSymVariable) d = Decl::Var;
  else if (node.code == tvg::kStmtId) d = Decl::Id;
  else return false;
  return true;
}

// Operator precedence of the infix text of an expression.
int precedence(const parse::Expr* e) {
  using namespace parse;
  if (e->kind == ExprKind::Unary) return 7;
  if (e->kind != ExprKind::Binary) return 9;
  switch (e->op) {
    case kOpOr: return 1;
    case kOpAnd: return 2;
    case kOpEq: case kOpNe: case kOpLt: case kOpLe: case kOpGt: case kOpGe: return 3;
    case kOpConcat: return 4;
    case kOpAdd: case kOpSub: return 5;
    case kOpMul: case kOpDiv: return 6;
    case kOpPow: return 8;
    default: return 3;
  }
}

// The expression as it would be written (upper-case names, no redundant
// parentheses): the label of a restriction or an estimate.
std::string infix(const parse::Expr* e, int depth = 0) {
  using namespace parse;
  if (!e || depth > kMaxTreeDepth) return "...";
  switch (e->kind) {
    case ExprKind::Name: case ExprKind::Compound: case ExprKind::Missing: case ExprKind::Keyword:
      return e->text;
    case ExprKind::String: return "'" + e->text + "'";
    case ExprKind::Number: {
      char b[40];
      std::snprintf(b, sizeof b, "%.15g", e->number);
      return b;
    }
    case ExprKind::Unary: {
      const char* op = e->op == kOpNeg ? "-" : e->op == kOpPlus ? "+" : e->op == kOpNot ? "NOT " : "";
      const parse::Expr* k = e->kids.empty() ? nullptr : e->kids[0];
      const std::string t = infix(k, depth + 1);
      return std::string(op) + (k && precedence(k) < 7 ? "(" + t + ")" : t);
    }
    case ExprKind::Binary: {
      static const char* const ops[] = {"", " OR ", " AND ", " = ", " ^= ", " < ", " <= ", " > ", " >= ", " || ",
                                        " + ", " - ", " * ", " / ", " <> ", " >< ", " ** "};
      if (e->kids.size() != 2 || e->op < 1 || e->op > kOpPow) return "...";
      const int p = precedence(e);
      std::string l = infix(e->kids[0], depth + 1), r = infix(e->kids[1], depth + 1);
      const int pl = precedence(e->kids[0]), pr = precedence(e->kids[1]);
      if (pl < p || (p == 8 && pl == 8)) l = "(" + l + ")";
      if (pr < p || (pr == p && p != 8)) r = "(" + r + ")";
      return l + ops[e->op] + r;
    }
    case ExprKind::Call: {
      std::string t = e->text + (e->op ? "[" : "(");
      for (size_t i = 0; i < e->kids.size(); ++i) t += (i ? ", " : "") + infix(e->kids[i], depth + 1);
      return t + (e->op ? "]" : ")");
    }
    default: return "...";
  }
}

}  // namespace

StepProgram::StepProgram(ProgramHandle* program) : program_(program) {
  if (program::Program* p = program::programOf(program_)) {
    p->loadHook = [this](std::unique_ptr<parse::ParsedStep> s, const std::string& text, std::string* why) {
      return load(std::move(s), text, why);
    };
    p->feedHook = [this](const std::string& text, const parse::Tables& tables, std::string* why) {
      return feed(text, tables, why);
    };
    p->writtenKeysHook = [this] { return writtenKeys(); };
  }
}

std::vector<std::string> StepProgram::writtenKeys() const {
  std::vector<std::string> keys;
  keys.reserve(loadedWritten_.size() + written_.size());
  for (const parse::Stmt* st : loadedWritten_) keys.push_back(parse::treeKey(st));
  for (const parse::Stmt* st : written_) keys.push_back(parse::treeKey(st));
  return keys;
}

namespace {
// A statement's text as written; the parser's display text for a node it
// kept no source of.
std::string_view sourceText(const StmtNode& n) {
  const std::string_view s = parse::statementSource(n);
  if (!s.empty()) return s;
  return n.text ? std::string_view(n.text, (size_t)n.textLen) : std::string_view();
}
}  // namespace

StepProgram::~StepProgram() {
  if (program::Program* p = program::programOf(program_)) {
    p->loadHook = nullptr;
    p->feedHook = nullptr;
    p->writtenKeysHook = nullptr;
  }
}

namespace {

// Reads text for its checks only: nothing reaches the procedure; each
// statement takes its code as the procedure would give it, and the
// options, data sets and plot requests of every statement after the first
// are kept for the check of what a fed statement may carry.
struct Silent : parse::ActionSink {
  void action(ParserHandle* h, const ParseAction& a) override {
    if (!h || !h->stmt) return;
    if (a.cls == kActStatement && a.nargs >= 1) h->stmt->code = (uint8_t)(a.arg[0] & 0xFF);
    else if (h->stmt != h->first && (a.cls == kActOption || a.cls == kActDataSet || a.cls == kActPlot))
      options[h->stmt].push_back(a.cls == kActOption && a.nargs >= 1 ? a.arg[0] : -1);
  }
  int32_t isRunStmt(ParserHandle*, int32_t) override { return 0; }
  // Per statement: its option codes (-1 a data set or a plot request).
  std::map<const StmtNode*, std::vector<int32_t>> options;
};

// Hands the procedure the actions of the fed statements, not those of the
// procedure statement that heads the text (the step has its own).
struct FedActions : parse::ActionSink {
  explicit FedActions(parse::ActionSink& to) : to_(to) {}
  void action(ParserHandle* h, const ParseAction& a) override {
    if (h && h->stmt && h->stmt != h->first) to_.action(h, a);
  }
  int32_t isRunStmt(ParserHandle* h, int32_t count) override {
    return h && h->stmt && h->stmt != h->first ? to_.isRunStmt(h, count) : 0;
  }
  parse::ActionSink& to_;
};

bool fedKind(int32_t code) {
  return code == tvg::kStmtRestrict || code == tvg::kStmtBounds || code == tvg::kStmtTest ||
         code == tvg::kStmtEstimate;
}

// What a fed statement may carry besides its expressions and labels: a
// TEST its kinds of test, the others nothing (a stored statement never
// names a data set or asks for output).
bool fedOption(int32_t stmtCode, int32_t option) {
  return stmtCode == tvg::kStmtTest &&
         (option == tvg::kOptWald || option == tvg::kOptLr || option == tvg::kOptLm);
}

}  // namespace

int StepProgram::feed(const std::string& text, const parse::Tables& tables, std::string* why) {
  program::Program* p = program::programOf(program_);
  if (!p || !sink_) {
    *why = "the step takes no statements here";
    return 1;
  }
  if (failed_) {
    *why = "the step's own program did not compile";
    return 1;
  }
  const std::string all = "model;\n" + text + "\n";
  {
    Silent silent;
    parse::Parser check(tables, all, silent);
    parse::ParsedStep step;
    const bool read = check.nextStep(step);
    if (!read || step.failed() || !check.diagnostics.empty()) {
      *why = "the statements do not read" +
             (check.diagnostics.empty() ? std::string() : ": " + check.diagnostics.front().message);
      return 1;
    }
    if (step.endedByQuit || !check.atEnd()) {
      *why = "the statements hold more than one step";
      return 1;
    }
    for (size_t i = 1; i < step.nodes.size(); ++i) {
      const StmtNode& n = step.nodes[i];
      if (!fedKind(n.code)) {
        *why = "the text holds a statement other than RESTRICT, BOUNDS, TEST or ESTIMATE";
        return 1;
      }
      bool other = n.table != nullptr;
      if (auto o = silent.options.find(&n); o != silent.options.end())
        for (int32_t code : o->second) other = other || !fedOption(n.code, code);
      if (other) {
        *why = "a statement of the text carries an option (only a TEST's WALD, LR and LM may stand there)";
        return 1;
      }
    }
  }
  FedActions actions(*sink_);
  parse::Parser parser(tables, all, actions);
  auto step = std::make_unique<parse::ParsedStep>();
  if (!parser.nextStep(*step) || step->failed()) {
    *why = "the statements do not read";
    return 1;
  }
  bool more = false;
  for (size_t i = 1; i < step->nodes.size(); ++i) {
    StmtNode& n = step->nodes[i];
    n.next = nullptr;
    fedNodes_.push_back(&n);
    if (n.code != tvg::kStmtBounds) more |= hypothesis(n);
  }
  fed_.push_back(std::move(step));
  if (more && p->codeGen() != 0) {
    failed_ = true;
    fedNodes_.clear();
    *why = "its stored statements do not compile";
    return 1;
  }
  fresh_ = true;
  return 0;
}

std::vector<StmtNode*> StepProgram::takeFed() {
  std::vector<StmtNode*> out;
  out.swap(fedNodes_);
  return out;
}

std::vector<const parse::Stmt*> StepProgram::withLoaded() const {
  std::vector<const parse::Stmt*> all = loadedStmts_;
  all.insert(all.end(), loadedGenerated_.begin(), loadedGenerated_.end());
  all.insert(all.end(), stmts_.begin(), stmts_.end());
  return all;
}

int StepProgram::load(std::unique_ptr<parse::ParsedStep> loaded, const std::string& text, std::string* why) {
  program::Program* p = program::programOf(program_);
  if (!p || !loaded) {
    *why = "the step has no program";
    return 1;
  }
  if (failed_) {
    *why = "the step's own program did not compile";
    return 1;
  }
  std::unique_ptr<parse::ParsedStep> before = std::move(loaded_);
  std::vector<const parse::Stmt*> beforeStmts = std::move(loadedStmts_);
  std::vector<const parse::Stmt*> beforeGenerated = std::move(loadedGenerated_);
  std::string beforeText = std::move(loadedText_);
  std::vector<const parse::Stmt*> beforeWritten = std::move(loadedWritten_);
  loadedWritten_.clear();
  loadedStmts_.clear();
  loadedGenerated_.clear();
  // The statements the load generated wait in the code buffer.
  if (insertFlush(program_) != 0) {
    *why = "the statements generated for it do not read";
    loaded_ = std::move(before);
    loadedStmts_ = std::move(beforeStmts);
    loadedGenerated_ = std::move(beforeGenerated);
    loadedText_ = std::move(beforeText);
    loadedWritten_ = std::move(beforeWritten);
    return 1;
  }
  loadedGenerated_ = std::move(p->procInsert);
  p->procInsert.clear();
  // The statements' source, one a line, as the step's own is kept (the
  // declarations are kept apart, as declarations).
  loadedText_.clear();
  (void)text;
  for (StmtNode& n : loaded->nodes) {
    declare(n);
    if (n.code == 0 && n.tree) {
      loadedStmts_.push_back(static_cast<const parse::Stmt*>(n.tree));
      loadedWritten_.push_back(static_cast<const parse::Stmt*>(n.tree));
      loadedText_.append(sourceText(n)).push_back('\n');
    }
  }
  loaded_ = std::move(loaded);
  p->setSection(kSectionModel, withLoaded(), "", loadedText_ + text_);
  compiled_ = fresh_ = true;
  if (p->codeGen() == 0) return 0;
  *why = "its model program does not compile";
  loaded_ = std::move(before);
  loadedStmts_ = std::move(beforeStmts);
  loadedGenerated_ = std::move(beforeGenerated);
  loadedText_ = std::move(beforeText);
  loadedWritten_ = std::move(beforeWritten);
  p->setSection(kSectionModel, withLoaded(), "", loadedText_ + text_);
  if (p->codeGen() != 0) failed_ = true;
  return 1;
}

std::string StepProgram::freshName(const char* stem, int& counter) {
  program::Program* p = program::programOf(program_);
  for (;;) {
    std::string n = stem + std::to_string(counter++);
    if (!p->find(n)) return n;
  }
}

bool StepProgram::hypothesis(StmtNode& node) {
  using namespace parse;
  if (!node.data || (node.code != tvg::kStmtEstimate && node.code != tvg::kStmtTest && node.code != tvg::kStmtRestrict))
    return false;
  const StmtSlot& t = node.data->slot[3];
  if (!t.present || !t.items || t.value.count < 1 || t.items[0].kind != kItemTree || !t.items[0].tree) return false;
  const auto* list = static_cast<const Expr*>(t.items[0].tree);
  if (list->kind != ExprKind::List || list->kids.empty()) return false;
  program::Program* p = program::programOf(program_);
  const int section = node.code == tvg::kStmtEstimate ? kSectionEstimate
                      : node.code == tvg::kStmtTest   ? kSectionTest
                                                      : kSectionRestrict;
  // Slot 2 of ESTIMATE and TEST holds one item per expression: a label
  // (text) or a name the parser made up; the symbols are named here.
  const StmtSlot& given = node.data->slot[2];
  std::vector<SlotItem>& names = slotItems_.emplace_back();
  std::vector<const Stmt*> stmts;
  std::string text;
  for (size_t i = 0; i < list->kids.size(); ++i) {
    const Expr* e = list->kids[i];
    // A TEST's quoted text names the whole test (the parser keeps it with
    // the tree); each of its hypotheses reads as written.
    std::string label;
    if (node.code != tvg::kStmtTest && given.present && given.items && (int64_t)i < given.value.count &&
        given.items[i].kind == kItemText && given.items[i].text)
      label = given.items[i].text;
    // A restriction or a tested hypothesis "l = r" is the value l - r; the
    // inequalities of a restriction are kept as values that must not be
    // negative: l - r for > and >=, r - l for < and <=.
    const Expr* value = e;
    bool inequality = false;
    if (node.code != tvg::kStmtEstimate && e->kind == ExprKind::Binary && e->kids.size() == 2 &&
        (e->op == kOpEq ||
         (node.code == tvg::kStmtRestrict && (e->op == kOpLt || e->op == kOpLe || e->op == kOpGt || e->op == kOpGe)))) {
      const bool flip = e->op == kOpLt || e->op == kOpLe;
      inequality = e->op != kOpEq;
      Expr* d = arena_->expr();
      d->kind = ExprKind::Binary;
      d->op = (int16_t)kOpSub;
      d->kids = {e->kids[flip ? 1 : 0], e->kids[flip ? 0 : 1]};
      d->depth = Expr::depthOf(std::max<int>(d->kids[0]->depth, d->kids[1]->depth) + 1);
      d->line = e->line;
      value = d;
    }
    const std::string name = node.code == tvg::kStmtRestrict ? freshName("RESTRICT", restrictions_)
                             : node.code == tvg::kStmtTest   ? freshName("_TEST", tests_)
                                                             : freshName("_EST", estimates_);
    SymbolRecord* s = p->findOrCreate(name);
    if (inequality) s->cls = 'i';
    // What a store keeps of the term: text that reads back to this tree.
    p->writtenTerms[s] = {program::writtenText(e), parse::treeKey(e)};
    if (label.empty()) label = infix(e);
    if (!s->info) s->info = &p->infos.emplace_back();
    s->info->label = p->texts.emplace_back(label).c_str();
    s->info->labelLen = (int32_t)label.size();
    Expr* target = arena_->expr();
    target->kind = ExprKind::Name;
    target->text = arena_->keep(name);
    target->line = e->line;
    Stmt* st = arena_->stmt();
    st->kind = kStAssign;
    st->operands = {target, const_cast<Expr*>(value)};
    st->line = e->line;
    stmts.push_back(st);
    text += name + " = " + infix(value) + ";\n";
    SlotItem it{};
    it.kind = kItemName;
    it.index = -1;
    it.text = arena_->text(name);
    names.push_back(it);
  }
  StmtSlot& out = node.data->slot[2];
  out.present = 1;
  out.items = names.data();
  out.value.count = (int64_t)names.size();
  const char* kind = node.code == tvg::kStmtEstimate ? "ESTIMATE" : node.code == tvg::kStmtTest ? "TEST" : "RESTRICT";
  p->setSection(section, std::move(stmts), kind + std::string(" at line ") + std::to_string(node.line), text);
  return true;
}

void StepProgram::takeGenerated(StmtNode* node) {
  if (insertFlush(program_) != 0) {
    failed_ = true;
    return;
  }
  program::Program* p = program::programOf(program_);
  if (!p || p->procInsert.empty()) return;
  auto& mine = generated_[node];
  mine.insert(mine.end(), p->procInsert.begin(), p->procInsert.end());
  p->procInsert.clear();
}

void StepProgram::declare(const StmtNode& node) {
  if (!node.data || (node.code != 0 && node.code != tvg::kStmtId && node.code != tvg::kStmtParms)) return;
  const StmtSlot& names = node.data->slot[1];
  Decl d;
  if (!names.present || !names.items || names.value.count <= 0 || !declOf(node, names, d)) return;
  program::Program* p = program::programOf(program_);
  // Values follow their names (PARMS a 1, CONTROL c 3): slot 2, each with
  // the index of its name.
  const StmtSlot& values = node.data->slot[2];
  for (int64_t i = 0; i < names.value.count; ++i) {
    const SlotItem& it = names.items[i];
    if (it.kind != kItemName || !it.text) continue;
    bool has = false;
    double v = 0;
    for (int64_t k = 0; values.present && values.items && k < values.value.count; ++k)
      if (values.items[k].kind == kItemNumber && values.items[k].index == (int32_t)i) {
        has = true;
        v = values.items[k].number;
      }
    p->declare(d, it.text, v, has, "");
    SymbolRecord* s = p->find(upper(it.text));
    if (s && s->cls == kSymUnclassified && names.symClass == kSymVariable) {
      s->cls = kSymVariable;
      s->subclass = names.symKind;
    }
  }
}

bool StepProgram::compile(parse::ParsedStep& step, size_t end) {
  program::Program* p = program::programOf(program_);
  fresh_ = false;
  if (!p || failed_) return !failed_;
  bool grew = false;
  // ESTIMATE, TEST and RESTRICT are compiled after the model, whose
  // symbols their made-up names must not take.
  std::vector<StmtNode*> hypotheses;
  for (size_t i = done_; i < end && i < step.nodes.size(); ++i) {
    StmtNode& n = step.nodes[i];
    declare(n);
    if ((n.code == tvg::kStmtEstimate || n.code == tvg::kStmtTest || n.code == tvg::kStmtRestrict)) {
      hypotheses.push_back(&n);
      grew = true;
    }
    if (n.code == 0 && n.tree) {
      stmts_.push_back(static_cast<const parse::Stmt*>(n.tree));
      grew = true;
    } else if (auto g = generated_.find(&n); g != generated_.end()) {
      stmts_.insert(stmts_.end(), g->second.begin(), g->second.end());
      grew = true;
    }
    if (n.code == 0 && n.tree) {
      text_.append(sourceText(n)).push_back('\n');
      written_.push_back(static_cast<const parse::Stmt*>(n.tree));
    }
  }
  done_ = std::max(done_, end);
  if (compiled_ && !grew) return true;
  p->setSection(kSectionModel, withLoaded(), "", loadedText_ + text_);
  compiled_ = fresh_ = true;
  if (p->codeGen() != 0) failed_ = true;
  bool more = false;
  for (StmtNode* n : hypotheses)
    if (!failed_) more |= hypothesis(*n);
  if (more && p->codeGen() != 0) failed_ = true;
  return !failed_;
}

}  // namespace minihost
