// ERRORMODEL and MOMENT statements turned into model-program statements.
//
// Both read the statement data of the parsed statement (slots filled by the
// host's list actions) and append program text to the program's
// statement-insert buffer (host/submit.h), "__PROCINSERT__;" first and
// last. A buffer that cannot be had, submitted or appended to stops the
// step with message (235, 2352); nothing more is generated then.
//
// modgen_errormodel checks the equations and operands, records the
// statement in an ErrorModelRecord (run pool) at the head of the
// error-model list of the ProcState, replacing at most one older record for
// the same equations in the same order, and generates "h.<eq> = <v>;" for
// normal and t variances and "like.<eq> = <expr>;" for the general
// likelihood. Its errors are messages with the stop flag.
//
// modgen_moment generates "eq._moment_<n> = ...;" for every power of every
// item and every variable, counting n in the ProcState's moment counter. An
// unknown word or a bad lag skips its item with (235, 974); a variable that
// is no equation generates nothing with (235, 972). The step goes on.
//
// Symbol arrays of the record come from the run pool; the symbols are the
// program's.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/program.h"
#include "tarvelix/frame/distkind.h"

struct RunContext;
struct StmtNode;

// The distribution's name field of a record: the statement's word of a
// host law, blank-padded (distkind_fillname), or the host's name once the
// record is bound.
inline constexpr int kDistNameBytes = 15;
// The length of a distribution's name without the blanks that pad it to
// its field, as messages show it.
inline int32_t distNameLength(const char* name) {
  int32_t n = 0;
  while (n < kDistNameBytes && name[n]) ++n;
  while (n > 0 && name[n - 1] == ' ') --n;
  return n;
}

struct ErrorModelRecord {
  ErrorModelRecord* next;
  int32_t eqCount;
  SymbolRecord** equations;
  int32_t distKind;  // the code of its row (frame/distkind.h)
  SymbolList params;
  int32_t cdfKind;   // the same for the CDF distribution
  char distName[kDistNameBytes];
  SymbolList cdfParams;
  int32_t discrete;
  int32_t symmetricTails;
  int32_t tailKind;
  double tailDf;
  double tailPercent;
  SymbolList freqParams;
  // The statement's operands as written (the variances of normal and t
  // errors before their h. symbols replace them in `params`), and whether
  // CDF= gave the distribution of `cdfKind` and `cdfParams`.
  SymbolList operands;
  uint8_t cdfGiven;
};

// True when a record of the list names an equation: an ERRORMODEL
// statement. The default record a FIT keeps for its likelihood names none
// and gives a later SOLVE no errors to draw.
inline bool errormodel_named(const ErrorModelRecord* list) {
  for (const ErrorModelRecord* r = list; r; r = r->next)
    if (r->eqCount > 0 && r->equations) return true;
  return false;
}

void modgen_errormodel(StmtNode* node, RunContext* run);
void modgen_moment(StmtNode* node, RunContext* run);

// A MOMENT statement as a stored model keeps it: its equations and the
// items that generate statements (an item skipped with (235, 974) or
// without powers is left out).
struct MomentItem {
  enum Form : int32_t { kPlain = 0, kAbs, kLag, kAbsLag };
  int32_t form = kPlain;
  int32_t lag = 0;  // LAGn, ABS_LAGn: n >= 1
  std::vector<double> powers;
};
struct MomentStatement {
  std::vector<std::string> equations;
  std::vector<MomentItem> items;
};

// The step's MOMENT statements, in the order written (run pool), each as
// its stored text and the number of moment equations it generated. A
// loaded model's statements join the list, so a later store keeps them.
struct MomentRecord {
  MomentRecord* next;
  const char* text;  // modgen_momenttext, NUL-terminated
  int32_t count;
};

// The statement's stored text, in the statement's own words:
// "Y1 Y2 = (2 3) ABS(1) LAG2(2)" (the powers to 17 digits).
std::string modgen_momenttext(const MomentStatement& m);
// A stored text read back (the inverse of modgen_momenttext): names of
// the program (dotted ones too), the words ABS, LAGn and ABS_LAGn, finite
// powers, every item with at least one. False with *why when the text is
// not of that form.
bool modgen_momentparse(const std::string& text, MomentStatement* out, std::string* why);
// The statements "eq._moment_<n> = ...;" of a MOMENT statement, n counted
// on from *counter, in the order the statement generates them.
std::vector<std::string> modgen_momentequations(const MomentStatement& m, int32_t* counter);
// Keeps a MOMENT statement at the end of the ProcState's list.
void modgen_keepmoment(RunContext* run, const std::string& text, int32_t count);
