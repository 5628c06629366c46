// The FIT setup: turns the compiled model program and the task's options
// into the FitState (problems, equation and parameter records, row layouts,
// instruments, work areas) that the method loop estimates, and shows the
// Equations tree. Every failure sets the stop flag of the ProcState.
#pragma once
#include <cstdint>
#include "tarvelix/estimate/estimate.h"

struct RunContext;
struct FitProblem;
struct SymbolRecord;
struct SparsePattern;
struct RestrDerivBlock;

void zeltset_build(RunContext* run);
// Parses the task's INTERVAL= text into its interval; false (stop set, the
// reason logged) when it is not one.
bool zeltset_interval(RunContext* run);
// zeltset_release, the release of what the last setup built: estimate.h.

// Parameter and equation selection.
int zeltset_markparm(RunContext* run, SymbolRecord* parm);
void zeltset_selparms(RunContext* run);
void zeltset_addeq(RunContext* run, SymbolRecord* name, int32_t* parmRefs, int32_t* noParm);

// Equation and parameter records of one problem from its pattern.
void zeltset_eqrecords(RunContext* run, FitProblem* p, const SparsePattern* pat, int mainFlag, int printFlag,
                       int32_t* maxSingle, double* maxDf);
// The variance problem of the alternating estimation: its parameters,
// one record per H. equation (the rows of the pattern after the main
// problem's equations) and each equation's variance cell.
void zeltset_varproblem(RunContext* run, const SparsePattern* pat);
// Missing values of parameters not estimated (class 20) and control variables (class 30).
void zeltset_chkparms(RunContext* run, int cls, int labelMsg);
void zeltset_chkclass30(RunContext* run, int cls, int labelMsg);
// Instruments of the task.
void zeltset_instruments(RunContext* run);
// Instrument rows of every equation when equations have lists of their own.
void zeltset_instrows(RunContext* run);
// Rows of a problem's augmented cross-products matrix.
void zeltset_rows(RunContext* run, FitProblem* p, int32_t* newRows);
// Work areas of the estimation, every size computed in 64 bits.
void zeltset_workspace(RunContext* run, int32_t eqCapacity);
// Largest byte count of one work area; beyond it (235, 125) stops the step.
inline constexpr int64_t kMaxAreaBytes = 2147483647;
// The least a saved program state of one simulated-moments draw is counted
// at (its record and bookkeeping, before any retained values).
inline constexpr int64_t kDrawStateBytes = 88;
// Largest order of a packed cross-products matrix, and the GMM bound.
inline constexpr int64_t kMaxCrossOrder = 23168;
inline constexpr int64_t kGmmOrderLimit = 23170;
// Checks one work-area size: 0 when it may be allocated, else (235, 125),
// the stop and out-of-memory flags, and 1.
int zeltset_checksize(RunContext* run, int64_t bytes);
// The number of START= values the task gives a parameter (0 for none).
int32_t zeltset_startcount(RunContext* run, const SymbolRecord* parm);
// The TEST, ESTIMATE, RESTRICT and BOUNDS statements compiled against the
// model: the RESTRICT restrictions become the FitState's RestrDerivBlock
// (equalities first); BOUNDS may name parameters and constants only.
void attachtests(RunContext* run);
// Releases the host storage of a compiled block (not the block itself).
void zeltset_restrfree(RestrDerivBlock* b);
// The optimiser context (FitState::opt) with its constraints: the RESTRICT
// restrictions, then one inequality per BOUNDS pair named Bound0, Bound1,
// ... (their values in BoundsStmtRecord::values, non-strict pairs first).
// Returns the equality capacity that the work areas are sized for.
int32_t zeltset_optcontext(RunContext* run);
// The task's iteration settings, modoptim_setup and the iteration history.
void zeltset_optsettings(RunContext* run);
// The Equations tree and the setup factoids.
void fitrpt_eqtree(RunContext* run, const SparsePattern* full, int32_t newRows);
