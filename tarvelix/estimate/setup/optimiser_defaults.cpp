/*
 * Replaces options that were not given by their defaults and carries the iteration settings into
 * the optimiser state. Both functions read the same default table, so the limits and criterion
 * agree whether or not the options were filled in beforehand.
 */
#include "tarvelix/estimate/setup/optimiser.h"

#include "tarvelix/frame/optdefaults.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/optim/optstate.h"

void fitopt_defaults(StmtOptions* o, PrintSettings* p) {
  o->maxIter = optionOr(optionDefault(tvg::kOptMaxIter), o->maxIter);
  o->maxSubIter = optionOr(optionDefault(tvg::kOptMaxSubIter), o->maxSubIter);
  o->converge = optionOr(optionDefault(tvg::kOptConverge), o->converge);
  p->singular = optionOr(optionDefault(tvg::kOptSingular), p->singular);
  p->maxErrors = optionOr(optionDefault(tvg::kOptMaxErrors), p->maxErrors);
}

void fitopt_optstate(const StmtOptions* o, OptState* s) {
  s->method = modoptim_methodof(o->method);
  s->maxIter = optionOr(optionDefault(tvg::kOptMaxIter), o->maxIter);
  s->maxSubIter = optionOr(optionDefault(tvg::kOptMaxSubIter), o->maxSubIter);
  s->converge = optionOr(optionDefault(tvg::kOptConverge), o->converge);
}
