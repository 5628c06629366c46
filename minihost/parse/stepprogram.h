// The model program of a step, as the host compiles it.
//
// Before each run group is handed to the procedure, the host compiles what
// the step holds so far: the declarations of its variable statements
// (ENDOGENOUS, EXOGENOUS, VAR, CONTROL, ID, PARMS) and its programming
// statements, with the statements the procedure generated for a MOMENT or
// ERRORMODEL statement standing where that statement stood. A group that
// adds no statement compiles nothing again. Compile errors are logged with
// their lines; after one the step runs no further group.
#pragma once
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/program.h"
#include "minihost/parse/parser.h"

namespace minihost {

class StepProgram {
 public:
  explicit StepProgram(ProgramHandle* program);
  ~StepProgram();
  StepProgram(const StepProgram&) = delete;
  StepProgram& operator=(const StepProgram&) = delete;
  // The program load of a stored model: its declarations are made and its
  // statements stand ahead of the step's own, compiled together. 0, or
  // nonzero with *why set and the program compiled as it was before.
  int load(std::unique_ptr<parse::ParsedStep> loaded, const std::string& text, std::string* why);
  // The statement feed of a stored model (RESTRICT, BOUNDS, TEST and
  // ESTIMATE only): the text is read once without actions to check it,
  // then again with its actions handed to the procedure through `sink`;
  // its hypotheses are compiled. The statements wait for the next task
  // build (takeFed). 0, or nonzero with *why set and nothing taken.
  int feed(const std::string& text, const parse::Tables& tables, std::string* why);
  // The fed statements not yet handed to a task build, in the order fed.
  std::vector<StmtNode*> takeFed();
  // Where the actions of fed statements go (the step's module sink).
  void setSink(parse::ActionSink* sink) { sink_ = sink; }
  // Takes the statements the procedure generated for `node` (submitted from
  // the program's insert buffer); a generated text that does not read
  // fails the step.
  void takeGenerated(StmtNode* node);
  // Compiles the step's statements up to node `end`; false when the step
  // must not run (compile errors, logged).
  bool compile(parse::ParsedStep& step, size_t end);
  bool failed() const { return failed_; }
  // Whether the last compile() compiled anew (the symbols are to be
  // classified again).
  bool fresh() const { return fresh_; }
  ProgramHandle* handle() const { return program_; }

 private:
  void declare(const StmtNode& node);
  // ESTIMATE, TEST and RESTRICT: every expression of the statement becomes
  // the assignment of a symbol of its own in the statement's part of the
  // program; slot 2 then names those symbols, in order. False when the
  // node is no such statement.
  bool hypothesis(StmtNode& node);
  std::string freshName(const char* stem, int& counter);

  ProgramHandle* program_;
  std::map<const StmtNode*, std::vector<const parse::Stmt*>> generated_;
  std::vector<const parse::Stmt*> stmts_;
  std::string text_;
  std::unique_ptr<parse::Arena> arena_ = std::make_unique<parse::Arena>();
  std::deque<std::vector<SlotItem>> slotItems_;
  int restrictions_ = 0, tests_ = 0, estimates_ = 0;
  size_t done_ = 0;
  bool compiled_ = false;
  bool failed_ = false;
  bool fresh_ = false;
  // Stored models: the loaded statements, compiled ahead of the step's.
  std::unique_ptr<parse::ParsedStep> loaded_;
  std::vector<const parse::Stmt*> loadedStmts_;
  // What the load generated (the code buffer's statements): compiled after
  // the loaded statements, never part of the stored program text.
  std::vector<const parse::Stmt*> loadedGenerated_;
  std::string loadedText_;
  // The programming statements written by the user (the generated ones
  // left out): the loaded ones and the step's own.
  std::vector<const parse::Stmt*> loadedWritten_, written_;
  std::vector<std::string> writtenKeys() const;
  std::vector<const parse::Stmt*> withLoaded() const;
  // Stored statements fed in: their parsed text lives with the step.
  parse::ActionSink* sink_ = nullptr;
  std::vector<std::unique_ptr<parse::ParsedStep>> fed_;
  std::vector<StmtNode*> fedNodes_;
};

}  // namespace minihost
