// The RESTRICT, BOUNDS, TEST and ESTIMATE statements of a stored model,
// as both storage forms keep them, and the statement text the load hands
// the host (qzProgramTextFeed) so that they act in the loading step as if
// written there.
//
// The readers fill LoadedStatements from what they read; nothing here
// touches the run. modstore_statementtext checks every stored piece before
// it becomes statement text: an expression is a stored line of text that
// must not end a statement, open a string, hold a comment marker ("/*" or
// "*/": the lexer would skip the text between two stored pieces) or
// unbalance its parentheses (each TEST
// and ESTIMATE term is handed over in parentheses of its own, so no stored
// text can add options to the statement); a bounds operand is a name or a
// finite number. A piece that fails is why the model cannot be loaded.
#pragma once
#include <string>
#include <utility>
#include <vector>

struct LoadedStatements {
  // One RESTRICT statement each: its expressions as stored, in the order
  // the statements were written.
  std::vector<std::string> restricts;
  struct Hypothesis {
    std::string label;  // a TEST's name; an ESTIMATE term's label
    std::string text;   // TEST: its expressions; ESTIMATE: one term, or in
                        // the catalog form every term, each maybe with its
                        // quoted label
    bool wald = false, lr = false, lm = false;  // TEST only
    // ESTIMATE only: the statement of the term, from 1; the terms of one
    // statement stand together. 0 (a store that did not say) joins the
    // terms around it that say 0 too.
    int32_t statement = 0;
  };
  std::vector<Hypothesis> tests;      // in the order written
  std::vector<Hypothesis> estimates;  // in the order written
  struct Bounds {
    std::vector<std::string> lower, upper;              // lower[j] <= upper[j]
    std::vector<std::string> strictLower, strictUpper;  // strictLower[j] < strictUpper[j]
    std::vector<std::string> operands;                  // as stored; the load does not use them
  };
  std::vector<Bounds> bounds;  // in the order written
  bool empty() const { return restricts.empty() && tests.empty() && estimates.empty() && bounds.empty(); }
};

// The statements' text (one statement a line), or "" with *why set when a
// stored piece cannot be handed over. Empty statements give "" and no why.
std::string modstore_statementtext(const LoadedStatements& s, std::string* why);

// A BOUNDS record's relations as the statement writes them
// ("0.5 <= P, P <= 1.5"): the stored Expression of the record.
std::string modstore_boundstext(const std::vector<std::string>& lower, const std::vector<std::string>& upper,
                                const std::vector<std::string>& strictLower,
                                const std::vector<std::string>& strictUpper);

// The terms of a stored TEST or ESTIMATE text, each as its label ("" for
// none) and its expression, in order; false when the text is not a list of
// such terms (the checks of modstore_statementtext).
bool modstore_hypterms(const std::string& text, std::vector<std::pair<std::string, std::string>>* out);

// A BOUNDS operand as stored: a host name or a finite number (the whole
// text). Both the load's statement text and the embedded run's request
// list check their operands so.
bool modstore_boundoperand(const std::string& v);

// Whether a stored text holds a comment marker ("/*" or "*/"), which no
// stored expression or label may hold.
bool modstore_commentmarker(const std::string& text);

// A text as a quoted string of the statement language (quotes doubled).
std::string modstore_quoted(const std::string& text);

// The longest label a TEST or ESTIMATE statement keeps.
inline constexpr size_t kStoredLabelMax = 256;

// A stored label as the statements write one: a line of printable text
// (blanks, quotes and bytes above 127 included) of at most
// kStoredLabelMax bytes. Both storage forms' readers check labels so.
bool modstore_labeltext(const std::string& label);
