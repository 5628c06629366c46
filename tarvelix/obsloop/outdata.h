// Output data sets of an estimation: OUTEST= (estimates and covariance
// rows), the residual-covariance layout (OUTS=, OUTSUSED=, OUTSN=) and OUT=
// (actual, predicted and residual rows per observation), and the OUT=
// layouts of a simulation (outlayout). The FIT's own rows (what they take
// from its estimation state) are estimate/datasets/fitdata.h.
//
// Each layout is defined once per task on the table of its holder, with
// variables bound to cells kept here; the rows follow as each method (or
// the output pass) finishes. The tables are committed by modoutdata_end at
// the end of the task, so a step that fails leaves the earlier member as it
// was (the host only replaces a member at a clean close).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/program.h"
#include "host/tables.h"

struct RunContext;

// OUTEST= layout on `holder`: BY variables, _NAME_, _TYPE_, _STATUS_,
// _NUSED_, then one variable per parameter. False when nothing was defined.
bool modoutes_defoutest(RunContext* run, int holder, const SymbolList& parms);

// Writes the estimates row of one method for the n parameters `names` (in
// the layout's order) and, with `writeCov`, one row per parameter holding
// its row of `cov` (n x n, full); elements whose state is not '1' (in
// `state`, n characters) are missing. A layout of another size is said
// and nothing is written.
void modoutes_putestrows(RunContext* run, int holder, SymbolRecord* const* names, int32_t n, const char* method,
                         bool converged, int32_t nused, const double* est, bool writeCov, const double* cov,
                         const char* state);

// The OUT= data set of a TEST statement: the OUTEST= layout with one
// numeric variable named after the statement.
bool modoutes_deftest(RunContext* run, struct HypStmtRecord* h);
// The OUTEST= data set of an ESTIMATE statement: the OUTEST= layout with
// one variable per term symbol (`terms`, k of them).
bool modoutes_defestimate(RunContext* run, struct HypStmtRecord* h, SymbolRecord* const* terms, int32_t k);
// Its rows for one method: the terms' values and, with `writeCov` (the
// statement's OUTCOV), one row per term holding its row of `cov` (k x k,
// full); elements of terms whose state is not '1' are missing.
void modoutes_putterms(RunContext* run, const struct HypStmtRecord* h, SymbolRecord* const* terms, const char* method,
                      bool converged, int32_t nused, const double* est, bool writeCov, const double* cov,
                      const char* state);
// One row of a TEST statement's data set: `name` in _NAME_ (WALD, L.R. or L.M.), the method, its
// convergence and the statistic.
void modoutes_puttest(RunContext* run, struct HypStmtRecord* h, const char* name, const char* method,
                     bool converged, int32_t nused, double value);

// Residual-covariance layout on `holder`: BY variables, _NAME_, _TYPE_,
// _NUSED_, then one variable per equation name.
bool modoutes_defouts(RunContext* run, int holder, const SymbolList& eqs);

// One row per name of `names`, holding row i of the q x q matrix `m`.
void zeltest_putmatds(RunContext* run, int holder, const char* method, int32_t nused, const double* m,
                      const SymbolList& names);

// OUTV= layout: BY variables, _TYPE_, EQ_ROW, EQ_COL, INST_ROW, INST_COL
// (`nameWidth` characters: the longest equation or instrument name) and
// VALUE.
bool modoutes_defoutv(RunContext* run, int32_t nameWidth);

// The OUTV= rows of one method: the lower triangle of the n x n moment
// covariance `m` (packed by rows), element (r, c) labelled by labels[r]
// and labels[c], each "EQUATION,INSTRUMENT" (zeltest_vdatlabels). Nothing
// without an OUTV= layout.
void modoutes_putoutvrows(RunContext* run, const char* method, const double* m, int32_t n,
                          const std::vector<std::string>& labels);

// Defines OUTPARMS= (one variable per parameter of the program), writes
// its one row of the parameters' stored estimates and closes it.
void modoutes_putoutparms(RunContext* run);

// One equation of the OUT= rows of an estimation: its name symbol, whether
// it has an actual/predicted pair, whether it is a likelihood equation, and
// its cells (the ACTUAL. cell, the predicted value, the residual, the
// variance (null: none) and the dependent variable).
struct OutEquation {
  SymbolRecord* name = nullptr;
  bool hasActual = false;
  bool likeMode = false;
  const double* actualSym = nullptr;
  const double* pred = nullptr;
  const double* resid = nullptr;
  const double* var = nullptr;
  const double* actual = nullptr;
};

// Defines OUT= for the neq equations of an estimation problem with nparms
// parameters.
bool modoutd_defoutwith(RunContext* run, const OutEquation* eqs, int32_t neq, int32_t nparms);

// Writes the rows of the current observation (after the model program ran
// at the final estimates of `method`) for the equations `eqs` (those the
// layout was defined for), the observation's weight being `weight`;
// `failed` marks an observation the program could not evaluate.
void modoutd_putobswith(RunContext* run, const char* method, bool failed, const OutEquation* eqs, int32_t neq,
                        double weight);
// OUT= rows are not written from modoutd_suspend to modoutd_resume, while
// a pass of another purpose runs over the observations. Suspending returns
// false when there is no OUT= writer or it was already suspended (then the
// caller leaves it to whoever suspended it).
bool modoutd_suspend(RunContext* run);
void modoutd_resume(RunContext* run);

namespace outlayout {

// The pieces of an OUT= layout, for a caller that binds cells of its own
// (the OUT= rows of a SOLVE). Every variable name is defined once: a later
// variable whose name OUT= already has is skipped (and counts as done).
// open labels the OUT= data set and opens its writer with room
// for `room` variables; false when there is no OUT= table, the layout is
// already defined, or the writer could not be opened (then with the stop
// flag). The adders return false when the host refused a definition.
bool open(RunContext* run, int32_t room);
// The input's BY variables, and one variable of DATA= (by the symbol's
// name; left out when DATA= does not hold it); each written row takes
// their values from the last row the observation pass read.
bool addByVars(RunContext* run);
bool addInputVar(RunContext* run, SymbolRecord* s);
// A special variable of length 8 (type kVarNumeric or kVarCharacter)
// labelled by the text of message `labelMsg`; '.' in the name becomes '_'.
bool addSpecial(RunContext* run, const char* name, int labelMsg, uint8_t type, void* cell);
// A program variable bound to `cell`, or to its own storage when `cell` is
// null. With `check` (ID and OUTVARS variables): a variable without
// storage is reported and left out, one without any source of values is
// reported and written.
bool addSymbol(RunContext* run, SymbolRecord* s, void* cell, bool check);
// Ends the definition (false, with the stop flag, when `ok` is false).
bool endDefinition(RunContext* run, bool ok);
// Writes one row of the bound cells (nothing while suspended).
void writeRow(RunContext* run);

// The cells of the layout in the order of its variables, for a caller that
// makes rows elsewhere and writes them later: a cell the caller bound
// (`cell`, `length` bytes, `type` kVarNumeric or kVarCharacter), or an
// input variable filled from the last row read (`byIndex` >= 0, `cell`
// null). Null without a layout.
struct RowCell {
  void* cell;
  int32_t length;
  int32_t byIndex;
  uint8_t type;
};
const std::vector<RowCell>* rowCells(RunContext* run);
// The bytes of one row: the sum of the cells' lengths.
int32_t rowBytes(RunContext* run);
// The value input variable `byIndex` takes from a row of DATA= (obsBuffer,
// rowLength bytes) into out; a numeric one outside the row is missing, a
// character one outside it leaves out as it was.
void byValue(RunContext* run, int32_t byIndex, const void* obsBuffer, int32_t rowLength, char* out);
// Writes one row from the bytes of every cell in order (rowBytes bytes);
// nothing while suspended.
void writeBytes(RunContext* run, const char* bytes);
// The row writer of the layout, for a caller that hands the host rows made
// elsewhere; null without a layout and while suspended.
HostWriter* writer(RunContext* run);

}  // namespace outlayout

// True while the holder has a layout defined by this module.
bool modoutdata_defined(RunContext* run, int holder);

// Ends the writers and closes the tables of the task's output data sets
// (those of TEST statements too); frees the cells.
void modoutdata_end(RunContext* run);

// A holder set aside whole (its table, writer, name and layout) while
// another data set takes its place.
struct HeldOutput;
// Sets the holder aside and leaves it empty.
HeldOutput* modoutdata_setaside(RunContext* run, int holder);
// Ends the writer and the output of the table the holder holds now and
// closes it, drops its layout, and puts the set-aside holder back.
void modoutdata_putback(RunContext* run, int holder, HeldOutput* kept);
