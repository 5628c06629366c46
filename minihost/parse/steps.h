// Running the steps of a program file with the procedure's grammar: each
// step is read with the table-driven parser; its procedure actions go to
// the module's action callback (vector slot 1) and its run-statement test
// (slot 2). With parseOnly the module's actions are shown instead of
// performed: every statement is listed with its code, options and slots.
#pragma once
#include <string>
#include <vector>

#include "minihost/minihost.h"
#include "minihost/parse/parser.h"

namespace minihost {

// Returns the number of steps read; syntax errors are logged as errors.
int runProgramSteps(LoadedModule& mod, const std::string& file, std::string text, bool parseOnly);

// The module's parse tables (through the grammar-tables callback it
// registered), checked; null with `error` set when unusable.
const parse::Tables* moduleParseTables(LoadedModule& mod, std::string& error);

// Opens the member a data-set option of the statement names and puts the
// open table in the statement's table word; false, with the ERROR said, when it
// cannot be opened. `groupWrites` (when given) holds the members, as
// LIB.MEMBER, that earlier statements of the run group open for output: it
// gains this statement's output, and an input among them that does not
// exist yet is said as such (the group's data sets are all opened while it
// is read, before any of its statements runs).
bool openStatementDataSet(StmtNode* node, std::vector<std::string>* groupWrites = nullptr);

// A sink that calls the module's vector slots 1 and 2 for a step; a
// data-set option reaches the module with its table open.
class StepProgram;
class ModuleSink : public parse::ActionSink {
 public:
  ModuleSink(ModuleVector* vector, void* program) : vector_(vector), program_(program) {}
  // The step's program, which takes the statements the module generates.
  void setStepProgram(StepProgram* p) { stepProgram_ = p; }
  void action(ParserHandle* handle, const ParseAction& action) override;
  int32_t isRunStmt(ParserHandle* handle, int32_t count) override;
  bool aborted() const { return aborted_; }
  // Data sets of the step's statements that could not be opened.
  int dataSetErrors() const { return dataSetErrors_; }
  void setProgram(void* program) { program_ = program; }
  // A RUN; ended the group: its outputs are written before the next reads.
  void groupEnded() { groupWrites_.clear(); }

 private:
  ModuleVector* vector_;
  void* program_;
  StepProgram* stepProgram_ = nullptr;
  bool aborted_ = false;
  int dataSetErrors_ = 0;
  std::vector<std::string> groupWrites_;  // LIB.MEMBER opened for output in this group
};

}  // namespace minihost
