// The start values of the parameters and their result records: the saved
// start a FIT task begins every BY group from, the value a method starts
// from, and the estimate, standard error, t, df and method name that a
// finished FIT publishes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/missing.h"
#include "host/program.h"
#include "tarvelix/obsloop/obsloop.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/runctx.h"

void modparmin_putresult(SymbolRecord* parm, double est, double se, double t, int32_t df, const char* method) {
  if (!parm || !parm->result) return;
  SymbolValue* r = parm->result;
  r->value[0] = est;
  r->value[1] = se;
  r->value[2] = t;
  // extra[1]: df and the observation count (two int32); extra[2]: the method.
  std::memcpy(&r->extra[1], &df, sizeof df);
  if (method) {
    char name[8];
    std::memset(name, ' ', sizeof name);
    std::memcpy(name, method, std::min<size_t>(std::strlen(method), sizeof name));
    std::memcpy(&r->extra[2], name, sizeof name);
  }
}

bool modparmin_savestart(RunContext* run, SymbolRecord* parm, double value) {
  if (!parm->info) parm->info = qzSymInfoAlloc(run->program);
  if (parm->info && !parm->info->saved)
    parm->info->saved = static_cast<double*>(modmem_poolalloc(run->pool, sizeof(double), run));
  if (!parm->info || !parm->info->saved) {
    run->ps->stop = 1;
    return false;
  }
  parm->nSaved = 1;
  parm->info->saved[0] = value;
  return true;
}

double modparmin_ownstart(const SymbolRecord* parm) {
  double v = kMissing;
  if (parm->nSaved > 0 && parm->info && parm->info->saved) v = parm->info->saved[0];
  else if (parm->result) v = parm->result->value[0];
  return std::isfinite(v) ? v : kMissing;
}

double modparmin_startvalue(const SymbolRecord* parm) {
  const double v = modparmin_ownstart(parm);
  return std::isfinite(v) ? v : 0.0001;
}

int32_t modparmin_resultdf(const SymbolRecord* parm) {
  int32_t df = 0;
  if (parm && parm->result) std::memcpy(&df, &parm->result->extra[1], sizeof df);
  return df;
}
