// The Monte Carlo draws of a SOLVE pass: the errors of one observation
// (drawerrs) and the parameters of one replicate (modpass_drawcorrerrs).
// Both take their standard normal values from the source the draws name
// (frame/mcdraws.h), so one seed reproduces every draw of a run.
#include <cmath>

#include "host/program.h"
#include "tarvelix/obsloop/obsloop.h"
#include "tarvelix/frame/mcdraws.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/montecarlo/copula.h"
#include "tarvelix/montecarlo/rannor.h"
#include "tarvelix/montecarlo/variates.h"
#include "tarvelix/prob/normal.h"

namespace {

// k standard normal values into v. A quasi-random point that has no
// coordinate left stops the filling: the rest keep what they held.
void normals(McDraws& d, double* v, int32_t k) {
  switch (d.source) {
    case RandomSource::Faure:
    case RandomSource::Sobol:
      for (int32_t i = 0; i < k && d.pointIndex < d.pointCount; ++i) v[i] = probit(d.point[d.pointIndex++]);
      break;
    case RandomSource::Twister:
      for (int32_t i = 0; i < k; ++i) v[i] = normal_variate(d.stream);
      break;
    default: {
      uint32_t word = d.seed;
      for (int32_t i = 0; i < k; ++i) v[i] = rannor_boxmuller(&word);
      d.seed = word;
      break;
    }
  }
}

McDraws* drawsOf(RunContext* run) { return run && run->ds ? run->ds->mcDraws : nullptr; }

}  // namespace

void drawerrs(RunContext* run) {
  McDraws* d = drawsOf(run);
  if (!d) return;
  d->drawn = 0;
  d->mixing = 1.0;
  if (d->m <= 0 || d->replicate <= 0) return;
  if (!modcop_drawusual(run)) {
    normals(*d, d->z, d->m);
    modcop_draw(run);
  }
  d->drawn = 1;
}

void modpass_drawcorrerrs(RunContext* run) {
  McDraws* d = drawsOf(run);
  if (!d || d->q <= 0 || !d->parms) return;
  if (d->replicate == 0) {
    modpass_restoreparms(run);
    return;
  }
  normals(*d, d->parmDraw, d->q);
  for (int32_t i = d->q - 1; i >= 0; --i) {
    double s = 0;
    if (d->parmFactor)
      for (int32_t j = 0; j <= i; ++j) s += d->parmFactor[packed_index(i, j)] * d->parmDraw[j];
    d->parmDraw[i] = s;
  }
  for (int32_t i = 0; i < d->q; ++i) {
    SymbolRecord* s = d->parms[i];
    if (s && s->value && s->result) *s->value = s->result->value[0] + d->parmDraw[i];
  }
}

void modpass_restoreparms(RunContext* run) {
  McDraws* d = drawsOf(run);
  if (!d || d->q <= 0 || !d->parms) return;
  for (int32_t i = 0; i < d->q; ++i) {
    SymbolRecord* s = d->parms[i];
    if (s && s->value && s->result) *s->value = s->result->value[0];
  }
}
