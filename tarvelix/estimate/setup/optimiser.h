// The FIT's options as its set-up and the optimiser read them: the one place
// where a FIT option that was not given takes its default (kOptionDefaults),
// and where the options meet the optimiser's state.
//
// The optimiser reads its iteration limit its own way: its set-up
// (modoptim_setup) turns a limit of 0 into its default of 100, and the
// constrained start takes a negative limit as "skip the restoration". A FIT
// limit therefore reaches the optimiser only after its set-up, as written:
// MAXITER=0 stays 0 (no iteration), and a limit not given is the FIT's 100.
#pragma once

struct StmtOptions;
struct PrintSettings;
struct OptState;

// Replaces every option of `o` and `p` that was not given by its default.
void fitopt_defaults(StmtOptions* o, PrintSettings* p);

// Writes the FIT's method, iteration limits and parameter criterion into
// the optimiser's state. Call it after modoptim_setup.
void fitopt_optstate(const StmtOptions* o, OptState* s);
