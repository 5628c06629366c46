// Estimation inputs read from data sets: the moment-condition covariance
// of VDATA=, the residual covariance of SDATA=, the start values of
// ESTDATA= and the stored estimates of PARMSDATA=.
//
// Each reader reads its data set once per FIT task, before the BY-group
// loop, and closes it; the holder then stays "supplied" (its name kept, no
// open table) so later code knows the option was given, and the next task
// of the step opens the data set again by name. What a reader produces
// lives in the DataSetState until modindata_end at the end of the task.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct RunContext;
struct SymbolList;

// True when the holder's option was given in this task: its table is open
// or it was read and closed.
bool modindata_supplied(RunContext* run, int holder);

// Reads VDATA= (when its holder holds a data set) against `labels`, the
// labels of the GMM moment conditions in the order of the GMM weight
// matrix, "EQUATION,INSTRUMENT" each (estimate's zeltest_vdatlabels). Rows
// are (_TYPE_, EQ_ROW, EQ_COL, INST_ROW, INST_COL, VALUE); with TYPE= only rows of that type (any case) count; an element
// given twice keeps the later row; missing or huge values are skipped.
// Failures set the stop flag.
void modvdat_read(RunContext* run, const std::vector<std::string>& labels);

// The VDATA= matrix of the current task: *n moment conditions (the count
// of the labels), packed lower triangle by rows, element (r, c) at
// packed_index(r, c). Null (and *n = 0) when no VDATA= was read.
const double* modvdat_matrix(RunContext* run, int32_t* n);

// Reads SDATA= for the equations `names` (the main problem's equation
// names): rows named by _NAME_ (with TYPE=, only rows whose _TYPE_ is
// exactly that type), one numeric variable per equation ('.' read as '_').
// Missing and huge values are skipped; a pair given twice keeps the later
// row. A data set named _NULL_ gives a note and no matrix. Failures set the
// stop flag.
void modsdat_readfit(RunContext* run, const SymbolList& names);

// The SDATA= matrix over all `n` equations of the main problem (n x n,
// full, row-major): the identity where the data set gave nothing. Empty
// when no SDATA= matrix was read in this task.
std::vector<double> modsdat_matrix(RunContext* run, int32_t n);

// The SDATA= read of a SOLVE over `names` (its equations). With BY groups
// whose variables SDATA= also has, the data set is paired with the input's
// BY groups and only bound now (the identity stands as the factor until
// the first group is read): true, and modsdat_readsolve reads each
// group. Otherwise (pairing impossible: message 728) it is read whole like
// modsdat_readfit and prepared for the draws at once: false. Its caller is
// the SOLVE task's set-up, not built yet; only tests call it today.
bool modsdat_readcov(RunContext* run, const SymbolList& names);

// Reads the SDATA= rows of the input's current BY group: the matrix starts
// from the identity for every group, so an element the group does not give
// is never an earlier group's. A group without rows is message 752; then
// prepares the matrix for the draws (modsdat_solveprep). Its caller is the
// SOLVE task's loop over BY groups, not built yet; only tests call it today.
void modsdat_readsolve(RunContext* run);

// Turns the SDATA= matrix read into correlations, keeping the standard
// deviations apart, and replaces it by its Cholesky factor (repaired once
// when indefinite, modcov_cholrepair). A value too large to use, a row
// without a usable variance or a negative variance stops the task with
// its message first.
void modsdat_solveprep(RunContext* run);

// In place: the packed covariance `a` of order n becomes correlations and
// sd[i] the square root of each variance (0 when negative); a pair whose
// product of deviations is not above 1e-12 gives 0.
void modsdat_cov2corr(double* a, int32_t n, double* sd);

// Without SDATA=: the S matrices stored with the models of the last
// MODEL= load (frame/loadedmodel.h) over those of the names (a SOLVE's
// equation variables) that their models fitted, prepared as an SDATA=
// read is (modsdat_solveprep), with a NOTE. Equations of different models
// are uncorrelated. False when no loaded model gives one.
bool modsdat_loadedcov(RunContext* run, const SymbolList& names);

// The factor modsdat_solveprep made: *n found equations (in the order of
// the names), packed, with their standard deviations in *sd. Null when
// none. Its caller is the SOLVE task's random draws, not built yet; only
// tests call it today.
const double* modsdat_solvematrix(RunContext* run, int32_t* n, const double** sd);

// The equation index (among the names read for) of each row of the
// SDATA= matrix of a SOLVE, *n rows; null when none was read. The rows of
// modsdat_solvematrix and its standard deviations are in this order.
const int32_t* modsdat_solveindex(RunContext* run, int32_t* n);

// The Cholesky factor, in place, of the packed covariance `m` (order n,
// lower triangle by rows), row by row. The first pivot below -tol puts the
// matrix back as it was, says so (message 796), replaces it by the nearby
// positive semi-definite matrix of the eigen truncation and factors that
// one; later pivots not above tol give zero rows. Returns 0, 1 when the
// matrix was repaired, -1 when the repair failed (m then holds the matrix
// as given).
int32_t modcov_cholrepair(double* m, int32_t n, double tol);

// Reads ESTDATA= and applies its estimates row to the parameters as start
// values and stored results. `type` is the TYPE= value (8 characters,
// upper case, first byte NUL for none): then the first estimates row whose
// own _TYPE_ (upper-cased) is a prefix of it wins, a blank _TYPE_ matching
// every request; without it the last estimates row wins.
//
// With `wantCov` (the simulation's random draws) the rows with a _NAME_
// give the covariance of the estimates: row of the parameter named (its
// own name, dots kept), starting from the identity; a parameter without a
// row is named in a note; a value too large to use, a row without a
// usable variance or a negative variance stops the task with its message;
// the matrix read is replaced by its Cholesky factor through
// modcov_cholrepair, and modparmin_estcov hands it out. Covariance rows
// without an estimates row centre the draws on the parameters' values as
// they stand, which are stored as their results.
// onStart (may be null) is told of every parameter given a start value,
// after its value, stored result and saved start are set: a FIT keeps it as
// the start of its task.
using ParmStartFn = void (*)(RunContext* run, struct SymbolRecord* parm, double value);
void modparmin_readestdata(RunContext* run, const char* type, bool wantCov = false, ParmStartFn onStart = nullptr);

// The ESTDATA= read of a SOLVE: with BY groups whose variables ESTDATA=
// also has, the data set is paired with the input's BY groups and only
// bound now, every parameter found starting from 0.001 (with `wantCov`,
// the identity stands as the factor until the first group is read): true,
// and modparmin_readestby reads each group. Otherwise (pairing impossible:
// message 727) it is read whole by modparmin_readestdata: false. The BY
// groups of the BY statement are set on DATA= for the pairing when the
// task has not set them yet. onStart as for modparmin_readestdata, kept
// for the reads of the groups.
bool modparmin_readestgroups(RunContext* run, const char* type, bool wantCov, ParmStartFn onStart = nullptr);

// Reads the ESTDATA= rows of the input's current BY group as
// modparmin_readestdata reads the whole set: the group's estimates and,
// when wanted, its covariance from an identity start, factored. A group
// without rows is message 753.
void modparmin_readestby(RunContext* run);

// The factor of the ESTDATA= covariance of the current task: *n
// parameters (those found, in the program's order), packed. Null when
// none was read. Its caller is the SOLVE task's random draws of the
// parameters, not built yet; only tests call it today.
const double* modparmin_estcov(RunContext* run, int32_t* n);
// The parameters of that factor, in its order (*n of them); null when no
// covariance was read.
struct SymbolRecord* const* modparmin_estparms(RunContext* run, int32_t* n);

// Opens again, by name, the input data sets an earlier task of the step
// read and closed, so this task reads them as well.
void modindata_reopen(RunContext* run);

// Releases what the readers kept for the task.
void modindata_end(RunContext* run);

// The stored estimates of PARMSDATA= (its function-vector slot).
void modparmin_readparmsdata(RunContext* run);
