// Running a parsed step through the module's vector, one run group at a
// time.
//
// Each run group (the statements up to a RUN; the last group ends the step)
// runs as soon as it is read, before the next group is parsed: the option
// records of a group live only until its task build. The host hands the
// module a statement list that holds the procedure statement followed by
// that group's statements only. It compiles the step's model program as it
// stands (StepProgram; after a compile error the step runs no group), then
// calls: the task build (slot 3), classify (slot 5; when the group has
// tasks and the program was compiled anew since the last classification),
// PARMSDATA= (slot 6)
// when that data set is open, the model summary (slot 7) unless NOPRINT,
// the BLOCK analysis (slot 8) when asked, the program listings asked for,
// and then each task the build added: the mode letter and the current task
// are set, FIT (slot 9, then slot 35 whether or not it ended cleanly) or
// SOLVE (slot 10, then slot 16). With MEMORYUSE the memory-usage table
// (slot 11) follows each task. The build comes before the printouts because
// the procedure statement's NOPRINT, BLOCK and listing options are decoded
// by it. Only the tasks after the tail seen before the build are run:
// earlier tasks stay linked. A stop flag ends the group; when the group
// ends the flag is cleared (its errors were reported), before the next
// group's statements reach the module. At the end of the step: slot 4,
// then slot 14 (the store; the module decides what the step asked for),
// with the stop flag set again when a group of the step ended on it.
//
// Every slot is called through callSlot, so an abort ends only the step.
// Each group's new tasks are logged in one NOTE, in list order, each with
// its kind and its equations or variables.
#pragma once
#include <string>

#include "host/modvec.h"
#include "host/program.h"
#include "minihost/parse/parser.h"

namespace minihost {

class StepProgram;
class RunGroups {
 public:
  RunGroups(ModuleVector* vector, RunContext* run, StepProgram* program)
      : v_(vector), run_(run), program_(program) {}
  // Runs the statements the step gained since the last group (called at
  // each RUN; and once more when the step ends). Returns the number of
  // tasks run.
  int run(parse::ParsedStep& step);
  // A group has ended: the next one starts with the stop flag clear.
  void groupEnded();
  // The end of the step: slot 4, then slot 14 when asked.
  void endStep();
  // The end of a step that did not run to its end (errors, a failed model
  // program, an abort): slot 4 alone, unless the step has ended already.
  void endRun();

 private:
  ModuleVector* v_;
  RunContext* run_;
  StepProgram* program_;
  size_t start_ = 0;
  int group_ = 0;
  bool classify_ = false;   // compiled anew and not yet classified
  bool ended_ = false;      // slot 4 has been called
  bool stopped_ = false;    // a group of the step ended on the stop flag
};

}  // namespace minihost
