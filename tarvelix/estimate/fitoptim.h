// The FIT's options as its set-up and the optimiser read them: the one place
// where a FIT option that was not given takes its default (kOptionDefaults),
// and where the options meet the optimiser's state.
//
// The optimiser reads its iteration limit its own way: OptState::maxIter 0
// means its own default of 100 and a negative limit means no iterations.
// MAXITER=0 therefore reaches it as -1, and every other limit as written.
#pragma once
#include <cstdint>

struct StmtOptions;
struct PrintSettings;
struct OptState;

// Replaces every option of `o` and `p` that was not given by its default.
void fitopt_defaults(StmtOptions* o, PrintSettings* p);

// The optimiser's iteration limit for a FIT limit (after fitopt_defaults).
int32_t fitopt_optimmaxiter(int32_t fitMaxIter);

// Writes the FIT's method, iteration limits and parameter criterion into
// the optimiser's state; `o` has had its defaults.
void fitopt_optstate(const StmtOptions* o, OptState* s);
