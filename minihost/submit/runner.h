// The stand-in host's runner of generated code: the small step language in
// which the procedure asks the host to copy, reshape and append data sets.
//
// The runner knows exactly the step shapes the procedure generates and
// nothing else: it has no text substitution (no macro facility), reads and
// writes only members of assigned libraries through the table layer, and
// touches no other file. Settings handed to a job are values: a reference
// &NAME is replaced by the setting's value as one literal, never read again
// as code.
//
// Tokens: names ([A-Za-z_][A-Za-z0-9_]*), name literals ('my var'n),
// quoted literals ('it''s' or "a ""b"""), numbers, setting references
// (&NAME), and ; = ( ) . $ ,. A line holds at most kRunnerLineMax
// characters. Any other character ends the run with an ERROR.
//
// Steps, each ended by "run;":
//
//   data OUT [(keep=V ...)] [(drop=V ...)];
//     set IN [IN ...];            the rows of the members in turn
//     where C [and C ...];        C: V = VALUE or V in (VALUE ...)
//     length V $ N;  length V 8;  a new character or numeric variable
//     retain V ...;               values kept from row to row
//     V = VALUE;                  VALUE: literal, number, &SETTING or variable
//     byname NAMEVAR VALUEVAR;    VALUEVAR into the variable NAMEVAR names
//     output;                     writes a row (then no row is written
//                                 at the end of a pass without it)
//   run;
//
//   transpose data=IN out=OUT by=V id=V value=V [every=1];
//     where C [and C ...];
//     columns V ...;              the output variables, in order
//   run;
//   One row per distinct value of the BY variable, ascending; the value of
//   each row goes to the column its ID names (without regard to case); a
//   column without a value is missing; two values for one column of one
//   group fail the step. With EVERY=1 the BY values are whole numbers
//   from 0 and row i holds group i: a group without rows gives a row of
//   missing values (the largest BY value must lie below the number of
//   rows selected, so a forged value cannot make a huge output).
//
//   append base=OUT data=IN;
//   run;
//   Adds the rows of IN to OUT (made when missing) under OUT's variables.
//
// Steps run in order, each reading what the earlier ones wrote; the
// members written are put in place only when every step succeeded, so the
// first failing step ends the run and no member changes.
#pragma once
#include <map>
#include <string>

namespace minihost::coderun {

inline constexpr size_t kRunnerLineMax = 1024;

struct Setting {
  bool isText = false;
  double number = 0;
  std::string text;
};
// Settings by upper-case name.
using Settings = std::map<std::string, Setting>;

// Runs every step of code. 0 when all ran; -1 after an ERROR in the log.
// A setting NOTES with the value 0 silences the notes of the steps.
int runCode(const std::string& code, const Settings& settings);

}  // namespace minihost::coderun
