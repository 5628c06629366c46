/*
 * Brings program text given as characters into a model program, as parsed statements. Generated
 * text gathers in one buffer per program handle; a submit parses what is pending and appends the
 * statements to the program's procInsert list, while the buffer goes on owning the trees. Stored
 * text takes another path: it is checked as a whole and given to the program's load hook, or
 * passed straight to its feed hook. The same parser also yields text keys of trees for comparison.
 * Parsing needs the grammar tables, so insertTablesSet has to come before any of this.
 */
#include "minihost/program/insert.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "host/tables.h"
#include "minihost/core/host.h"
#include "minihost/parse/parser.h"
#include "minihost/program/program.h"
#include "minihost/submit/jobs.h"
#include "grammar_codes.h"

namespace minihost {

namespace {

// Borrowed, not owned: the tables must outlive every parse made here. While this is null, submits
// of pending text, loads, feeds and key requests are refused.
const parse::Tables* g_tables = nullptr;
ProgramHandle* g_last = nullptr;

// `pending` is text not yet submitted and `all` is the text already submitted. `steps` owns the
// trees that the program's procInsert points into, so it must not be cleared while the program can
// still run.
struct Buffer {
  ProgramHandle* program = nullptr;
  std::string pending;
  std::string all;
  std::vector<std::unique_ptr<parse::ParsedStep>> steps;
};

// The buffers are held by pointer, so the address handed out as a HostCodeBuffer stays the same as
// other programs come and go.
std::map<ProgramHandle*, std::unique_ptr<Buffer>>& buffers() {
  static std::map<ProgramHandle*, std::unique_ptr<Buffer>> b;
  return b;
}

// A sink for generated text: it holds programming statements only.
struct NoActions : parse::ActionSink {
  void action(ParserHandle*, const ParseAction&) override {}
  int32_t isRunStmt(ParserHandle*, int32_t) override { return 0; }
};

// A second call for the same program returns the same buffer, and `pending` then tells the caller
// whether unsubmitted text is waiting in it.
HostCodeBuffer* create(ProgramHandle* program, int32_t* pending) {
  if (!program) return nullptr;
  auto& slot = buffers()[program];
  if (!slot) {
    slot = std::make_unique<Buffer>();
    slot->program = program;
  }
  if (pending) *pending = slot->pending.empty() ? 0 : 1;
  return reinterpret_cast<HostCodeBuffer*>(slot.get());
}

// The text is added byte for byte with no separator, so one statement may arrive in several
// pieces.
int append(HostCodeBuffer* b, const char* text, int32_t len) {
  if (!b || !text || len < 0) return (int)kStatusNoService;
  reinterpret_cast<Buffer*>(b)->pending.append(text, (size_t)len);
  return 0;
}

int submit(HostCodeBuffer* b) {
  auto* buf = reinterpret_cast<Buffer*>(b);
  if (!buf) return (int)kStatusNoService;
  if (buf->pending.empty()) return 0;
  // Recorded before the parse, so insertText also shows text that failed to read.
  buf->all += buf->pending + "\n";
  // Read as the program part of a step of the procedure.
  const std::string text = "model;\n" + buf->pending + "\n";
  // Cleared before anything can fail: text that is refused is not parsed again together with the
  // next submit.
  buf->pending.clear();
  if (!g_tables) return (int)kStatusNoService;
  NoActions sink;
  parse::Parser parser(*g_tables, text, sink);
  auto step = std::make_unique<parse::ParsedStep>();
  parser.nextStep(*step);
  for (const parse::ParseDiagnostic& d : parser.diagnostics)
    logLine(MsgSeverity::Error, "generated statement: " + d.message);
  // On this return the step is freed and nothing has reached the program, so a failing submit adds
  // none of its statements, not even those that read well.
  if (step->failed()) return (int)kStatusNoService;
  program::Program* p = program::programOf(buf->program);
  if (p)
    for (const StmtNode& n : step->nodes) {
      // Nodes without a tree are passed over, and insert markers are dropped so that inserted text
      // does not itself ask for an insert.
      const auto* s = static_cast<const parse::Stmt*>(n.tree);
      if (s && s->kind != parse::kStProcInsert) p->procInsert.push_back(s);
    }
  // Moving the pointer leaves the trees where they are, so the addresses just put in procInsert
  // stay valid.
  buf->steps.push_back(std::move(step));
  return 0;
}

}  // namespace

// The generated-code jobs run in minihost/submit/.
const HostSubmit kSubmit = {create,           append,             submit,           coderun::jobOpen,
                            coderun::jobSetNumber, coderun::jobSetText, coderun::jobWrite, coderun::jobWriteEnd,
                            coderun::jobRun,   coderun::jobClose};

void insertTablesSet(const parse::Tables* tables) { g_tables = tables; }

// A program without a buffer, or with nothing pending, counts as success.
int insertFlush(ProgramHandle* program) {
  auto it = buffers().find(program);
  return it == buffers().end() ? 0 : submit(reinterpret_cast<HostCodeBuffer*>(it->second.get()));
}

// Frees the parsed statements too, after which the pointers in the program's procInsert no longer
// hold. The last-created record is cleared so that it does not name a program that is gone.
void insertRelease(ProgramHandle* program) {
  buffers().erase(program);
  if (g_last == program) g_last = nullptr;
}

// Text still pending is included, after the submitted text.
std::string insertText(ProgramHandle* program) {
  auto it = buffers().find(program);
  return it == buffers().end() ? std::string() : it->second->all + it->second->pending;
}

// The columns are collected in full before bindColumns is called, so an error on a later variable
// leaves the program's binding as it was. Variables are numbered from 1.
int programDataBind(HostTable* table, ProgramHandle* h) {
  program::Program* p = program::programOf(h);
  const HostTables* tb = context()->tables;
  if (!p || !table || !tb || !tb->nameGet || !tb->varDesc) return (int)kStatusNoService;
  int32_t n = 0;
  if (const int rc = tb->nameGet(table, &n); rc != 0) return rc;
  std::vector<program::DataColumn> columns;
  for (int32_t i = 1; i <= n; ++i) {
    HostVarDesc d{};
    if (const int rc = tb->varDesc(table, i, &d); rc != 0) return rc;
    program::DataColumn c;
    c.name = d.name ? std::string(d.name, d.nameLen) : std::string();
    c.chr = d.type == kVarCharacter;
    // Only character columns take their length from the table; any other column gets 8.
    c.length = c.chr ? d.length : 8;
    columns.push_back(std::move(c));
  }
  p->bindColumns(columns);
  return 0;
}

namespace {

// Cuts the text to fit and always ends it with a zero: with whyLen 8, "the host cannot" becomes
// "the hos". A null or empty target is ignored.
void sayWhy(char* why, int32_t whyLen, const std::string& text) {
  if (!why || whyLen < 1) return;
  const size_t n = std::min(text.size(), (size_t)whyLen - 1);
  std::memcpy(why, text.data(), n);
  why[n] = 0;
}

// The statements of a stored program's text as the parser hands them
// over: a procedure statement in a model program would otherwise be read
// and dropped without a word.
struct StatementsSeen : parse::ActionSink {
  std::vector<int32_t> codes;
  void action(ParserHandle*, const ParseAction& a) override {
    if (a.cls == kActStatement && a.nargs > 0) codes.push_back(a.arg[0]);
  }
  int32_t isRunStmt(ParserHandle*, int32_t) override { return 0; }
};

// The statements a model program may hold besides its programming
// statements; the load adds ERRORMODEL statements of its own.
bool programStatement(int32_t code) {
  return code == tvg::kStmtModel || code == tvg::kStmtParms || code == tvg::kStmtId || code == tvg::kStmtErrorModel;
}

// A null result makes the caller fall back on a general wording.
const char* statementWord(int32_t code) {
  switch (code) {
    case tvg::kStmtFit: return "FIT";
    case tvg::kStmtSolve: return "SOLVE";
    case tvg::kStmtTest: return "TEST";
    case tvg::kStmtEstimate: return "ESTIMATE";
    case tvg::kStmtRestrict: return "RESTRICT";
    case tvg::kStmtBounds: return "BOUNDS";
    case tvg::kStmtConvert: return "CONVERT";
    case tvg::kStmtCopyModel: return "COPYMODEL";
    case tvg::kStmtDeleteModel: return "DELETEMODEL";
    case tvg::kStmtReset: return "RESET";
    default: return nullptr;
  }
}

// The program load of a stored model: the text is read as the program
// part of a step of the procedure; only declarations (ENDOGENOUS,
// EXOGENOUS, VAR, CONTROL, ID, PARMS) and programming statements may stand
// in it, and nothing may follow the step.
int programLoadText(ProgramHandle* h, const char* text, int64_t len, char* why, int32_t whyLen) {
  // Every check comes before the load hook, so text refused by them leaves the program untouched.
  program::Program* p = program::programOf(h);
  if (!p || !text || len < 0 || !g_tables || !p->loadHook) {
    sayWhy(why, whyLen, "the host cannot load a program here");
    return (int)kStatusNoService;
  }
  const std::string body(text, (size_t)len);
  const std::string all = "model;\n" + body + "\n";
  StatementsSeen sink;
  parse::Parser parser(*g_tables, all, sink);
  auto step = std::make_unique<parse::ParsedStep>();
  const bool read = parser.nextStep(*step);
  // Stricter than submit: a single diagnostic refuses the text even when the step itself did not
  // fail. Only the first one is reported.
  if (!read || step->failed() || !parser.diagnostics.empty()) {
    sayWhy(why, whyLen, "its model program does not read" +
                            (parser.diagnostics.empty() ? std::string() : ": " + parser.diagnostics.front().message));
    return (int)kStatusNoService;
  }
  if (step->endedByQuit || !parser.atEnd()) {
    sayWhy(why, whyLen, "its model program holds more than one step");
    return (int)kStatusNoService;
  }
  for (const int32_t code : sink.codes)
    if (!programStatement(code)) {
      const char* word = statementWord(code);
      sayWhy(why, whyLen,
             std::string("its model program holds ") + (word ? std::string("a ") + word + " statement" : "a statement of the procedure") +
                 ", which is not part of a model program (its options, output data sets among them, would be dropped)");
      return (int)kStatusNoService;
    }
  // Starts at 1 because node 0 is the "model;" statement put in front of the text.
  for (size_t i = 1; i < step->nodes.size(); ++i) {
    const StmtNode& n = step->nodes[i];
    const bool programming = n.code == 0;
    if (!programming && n.code != tvg::kStmtParms && n.code != tvg::kStmtId) {
      sayWhy(why, whyLen, "its model program holds a statement that is not part of a model program");
      return (int)kStatusNoService;
    }
    if (n.tree && static_cast<const parse::Stmt*>(n.tree)->kind == parse::kStProcInsert) {
      sayWhy(why, whyLen, "its model program holds a statement that is not part of a model program");
      return (int)kStatusNoService;
    }
  }
  std::string reason;
  // The hook takes over the step and its trees, and gets the body without the added "model;" line.
  // Its status is returned unchanged.
  if (const int rc = p->loadHook(std::move(step), body, &reason); rc != 0) {
    sayWhy(why, whyLen, reason);
    return rc;
  }
  return 0;
}

// The statement feed of a stored model: the step's program reads the text
// (see StepProgram::feed).
int programFeedText(ProgramHandle* h, const char* text, int64_t len, char* why, int32_t whyLen) {
  // No "model;" line is added and nothing is checked beforehand, as the reading is left to the
  // hook. Any failure of the hook comes back as kStatusNoService.
  program::Program* p = program::programOf(h);
  if (!p || !text || len < 0 || !g_tables || !p->feedHook) {
    sayWhy(why, whyLen, "the host cannot take statements here");
    return (int)kStatusNoService;
  }
  std::string reason;
  if (p->feedHook(std::string(text, (size_t)len), *g_tables, &reason) != 0) {
    sayWhy(why, whyLen, reason);
    return (int)kStatusNoService;
  }
  return 0;
}

// Reads text for the accounts of its trees only: each statement takes its
// code as the procedure would give it, nothing reaches the procedure.
struct CodesOnly : parse::ActionSink {
  void action(ParserHandle* h, const ParseAction& a) override {
    if (h && h->stmt && a.cls == kActStatement && a.nargs >= 1) h->stmt->code = (uint8_t)(a.arg[0] & 0xFF);
  }
  int32_t isRunStmt(ParserHandle*, int32_t) override { return 0; }
};

const char* termWord(int32_t code) {
  return code == tvg::kStmtRestrict ? "RESTRICT" : code == tvg::kStmtTest ? "TEST" : code == tvg::kStmtEstimate ? "ESTIMATE" : nullptr;
}

// The terms of a TEST, ESTIMATE or RESTRICT statement: the kids of the
// list its slot 3 holds.
const parse::Expr* termList(const StmtNode& n) {
  // A statement whose slot 3 is absent, is not a tree or does not hold a list gives null, and the
  // caller then writes no keys for it.
  if (!n.data) return nullptr;
  const StmtSlot& t = n.data->slot[3];
  if (!t.present || !t.items || t.value.count < 1 || t.items[0].kind != kItemTree || !t.items[0].tree) return nullptr;
  const auto* list = static_cast<const parse::Expr*>(t.items[0].tree);
  return list->kind == parse::ExprKind::List ? list : nullptr;
}

// Accounts of trees (see host/program.h, treeKeys), one a line.
int64_t programTreeKeys(ProgramHandle* h, int kind, const void* what, const char* text, int64_t len, char* out,
                        int64_t cap) {
  // Returns -1 for text that is absent or does not read as exactly one step, and -2 when the
  // program, the tables, the kind or the thing asked for is not there. Otherwise the result is a
  // length in bytes.
  program::Program* p = program::programOf(h);
  if (!p || !g_tables) return -2;
  std::vector<std::string> keys;
  switch (kind) {
    case 0: case 1: {
      if (!text || len < 0) return -1;
      CodesOnly sink;
      parse::Parser parser(*g_tables, "model;\n" + std::string(text, (size_t)len) + "\n", sink);
      parse::ParsedStep step;
      if (!parser.nextStep(step) || step.failed() || !parser.diagnostics.empty() || step.endedByQuit ||
          !parser.atEnd())
        return -1;
      for (size_t i = 1; i < step.nodes.size(); ++i) {
        const StmtNode& n = step.nodes[i];
        // Kind 0 gives the programming statements, which have code 0. Kind 1 gives the terms of
        // the TEST, ESTIMATE and RESTRICT statements, each led by its statement word.
        if (kind == 0) {
          if (n.code == 0 && n.tree) keys.push_back(parse::treeKey(static_cast<const parse::Stmt*>(n.tree)));
          continue;
        }
        const char* word = termWord(n.code);
        const parse::Expr* list = word ? termList(n) : nullptr;
        if (!list) continue;
        for (const parse::Expr* e : list->kids) keys.push_back(std::string(word) + " " + parse::treeKey(e));
      }
      break;
    }
    case 2:
      if (!p->writtenKeysHook) return -2;
      keys = p->writtenKeysHook();
      break;
    case 3: {
      auto it = p->writtenTerms.find(static_cast<const SymbolRecord*>(what));
      if (it == p->writtenTerms.end()) return -2;
      keys.push_back(it->second.key);
      break;
    }
    case 4: {
      const auto* e = static_cast<const parse::Expr*>(what);
      if (!e) return -2;
      // A list gives one key for each member, so its terms can be compared singly; any other
      // expression gives one key.
      if (e->kind == parse::ExprKind::List)
        for (const parse::Expr* k : e->kids) keys.push_back(parse::treeKey(k));
      else
        keys.push_back(parse::treeKey(e));
      break;
    }
    default: return -2;
  }
  std::string all;
  for (const std::string& k : keys) all.append(k).push_back('\n');
  // The full size is returned even if `cap` cut the copy, so a call with a null `out` measures
  // first. Keys "ab" and "c" make 5 bytes with their line ends; a cap of 3 copies "ab" and its
  // line end and still returns 5. No closing zero is written.
  if (out && cap > 0) std::memcpy(out, all.data(), (size_t)std::min<int64_t>(cap, (int64_t)all.size()));
  return (int64_t)all.size();
}

}  // namespace

const HostProgram& procedureProgramService() {
  // Starts from a copy of the general program service and replaces three entries, so the general
  // table itself is not changed. It is built once, on first use.
  static const HostProgram p = [] {
    HostProgram x = programService();
    x.dataBind = programDataBind;
    x.loadText = programLoadText;
    x.feedText = programFeedText;
    return x;
  }();
  return p;
}

const HostTreeKeys* treeKeysExtension() {
  static const HostTreeKeys x = {programTreeKeys};
  return &x;
}

void noteProgramCreated(ProgramHandle* program) { g_last = program; }
ProgramHandle* lastCreatedProgram() { return g_last; }

}  // namespace minihost
