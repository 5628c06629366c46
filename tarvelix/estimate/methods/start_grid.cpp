// The START= grid: the objective at each point of the grid, with a few
// iterations on the parameters without a grid, and the best point.
#include "tarvelix/estimate/methods/engine.h"

#include <cstdio>
#include "tarvelix/estimate/setup/optimiser.h"
#include "tarvelix/obsloop/notes.h"
#include "tarvelix/linalg/packed.h"
#include "msg_codes.h"

namespace fitmethod {

// STARTITER= iterations at a grid point: an optimiser over the parameters
// that are not held, whose callbacks complete the parameter vector with
// the held values and take their rows of the full cross-products.
struct GridIter {
  MethodRun* E = nullptr;
  std::vector<int32_t> free;
  std::vector<double> full;
  static GridIter* current;

  bool at(const double* sub) {
    for (size_t i = 0; i < free.size(); ++i) full[(size_t)free[i]] = sub[i];
    return E->fullAt(full.data());
  }
  static int32_t objFn(OptState* o) {
    GridIter* g = current;
    const bool ok = g->at(o->parms);
    o->nobs = g->E->cacheNobs;
    if (!ok || notfinite(g->E->cacheObj)) return 1;
    o->objective = g->E->cacheObj / g->E->cacheNobs;
    return 0;
  }
  static int32_t hessFn(OptState* o) {
    GridIter* g = current;
    if (!g->at(o->parms)) {
      o->nobs = 0;
      return 1;
    }
    const MethodRun& E = *g->E;
    const int32_t nf = (int32_t)g->free.size();
    const double sc = 1.0 / E.cacheNobs;
    for (int32_t a = 0; a < nf; ++a) {
      const size_t fa = (size_t)g->free[(size_t)a];
      for (int32_t c = 0; c <= a; ++c) o->xpx[packed_index(a, c)] = E.cacheH[fa * E.np + (size_t)g->free[(size_t)c]] * sc;
      o->xpx[packed_index(nf, a)] = E.cacheG[fa] * sc;
    }
    o->xpx[packed_index(nf, nf)] = E.cacheObj * sc;
    o->nobs = E.cacheNobs;
    return 0;
  }
  static int32_t gradFn(OptState* o) {
    GridIter* g = current;
    if (!g->at(o->parms)) {
      o->nobs = 0;
      return 1;
    }
    const MethodRun& E = *g->E;
    const int32_t nf = (int32_t)g->free.size();
    const double sc = 1.0 / E.cacheNobs;
    for (int32_t a = 0; a < nf; ++a) o->grad[a] = E.cacheG[(size_t)g->free[(size_t)a]] * sc;
    o->grad[nf] = E.cacheObj * sc;
    o->nobs = E.cacheNobs;
    return 0;
  }
};

GridIter* GridIter::current = nullptr;

// Runs `iters` iterations of the free parameters from b (the held ones at
// their grid values); b receives where they stop (a value that is not
// finite keeps its start). The objective there, or missing.
double gridIterate(MethodRun& E, const std::vector<int32_t>& freeParms, int32_t iters, std::vector<double>& b) {
  const int32_t nf = (int32_t)freeParms.size();
  auto* o = static_cast<OptState*>(qzPoolAlloc(E.f->pool, sizeof(OptState), 0));
  auto** labels = static_cast<const char**>(qzPoolAlloc(E.f->pool, sizeof(char*) * (size_t)nf, 0));
  if (!o || !labels) {
    qzMsgPut(kDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage);
    E.run->ps->stop = 1;
    return kMissing;
  }
  std::memset(o, 0, sizeof *o);
  for (int32_t i = 0; i < nf; ++i) labels[i] = E.p->parms.items[freeParms[(size_t)i]]->name;
  o->pool = E.f->pool;
  o->nParm = nf;
  o->callerCtx = E.run;
  o->parmLabels = labels;
  o->singularTol = 1e-12;
  std::memcpy(o->estType, "GRID    ", 8);
  if (modoptim_allocconstr(0, 0, o) != 0 || modoptim_setup(o) != 0) {
    qzMsgPut(kDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage);
    E.run->ps->stop = 1;
    return kMissing;
  }
  fitopt_optstate(E.run->opts, o);
  o->lineSearch.limit = o->maxSubIter;
  o->maxIter = iters;
  o->printLevel = 0;
  o->printDetail = 0;
  o->printXpx = o->printInvXpx = 0;
  o->historyFn = nullptr;
  o->objFn = GridIter::objFn;
  o->gradFn = GridIter::gradFn;
  o->hessFn = GridIter::hessFn;
  GridIter g;
  g.E = &E;
  g.free = freeParms;
  g.full = b;
  GridIter::current = &g;
  for (int32_t i = 0; i < nf; ++i) o->parms[i] = o->prevParms[i] = b[(size_t)freeParms[(size_t)i]];
  o->iter = 0;
  modoptim_iterate(o);  // the objective where it stops decides, converged or not
  for (int32_t i = 0; i < nf; ++i)
    if (!notfinite(o->parms[i])) b[(size_t)freeParms[(size_t)i]] = o->parms[i];
  GridIter::current = nullptr;
  E.cacheValid = false;
  g.full = b;
  if (!E.fullAt(b.data()) || notfinite(E.cacheObj)) return kMissing;
  return E.cacheObj / E.cacheNobs;
}

// Evaluates the START= grid and leaves the best point in the parameter cells.
void startGrid(MethodRun& E) {
  std::vector<std::vector<double>> values((size_t)E.np);
  bool any = false;
  for (int32_t j = 0; j < E.np; ++j) {
    const SymbolInfo* info = E.p->parms.items[j]->info;
    if (info && info->nStart > 1 && info->start) {
      values[(size_t)j].assign(info->start, info->start + info->nStart);
      any = true;
    }
  }
  // The START= list of the statement: each name followed by its values.
  const SymbolList& sl = E.run->opts->startList;
  int32_t cur = -1;
  for (int32_t i = 0; i < sl.count; ++i) {
    SymbolRecord* s = sl.items[i];
    if (!s) continue;
    if (s->kind != 'l') {
      cur = -1;
      for (int32_t j = 0; j < E.np; ++j)
        if (E.p->parms.items[j] == s) cur = j;
      if (cur >= 0) values[(size_t)cur].clear();
      continue;
    }
    if (cur >= 0 && s->value) values[(size_t)cur].push_back(*s->value);
  }
  // Parameters with START= values are held during STARTITER= iterations.
  std::vector<char> held((size_t)E.np, 0);
  for (int32_t j = 0; j < E.np; ++j) held[(size_t)j] = !values[(size_t)j].empty();
  for (int32_t j = 0; j < E.np; ++j) {
    auto& v = values[(size_t)j];
    if (v.size() == 1) {
      // A single value is the parameter's start, not a grid.
      *E.p->parmRecs[j].value = v[0];
      v.clear();
    }
    any = any || !v.empty();
  }
  if (!any) return;
  const int64_t n = zeltstart_gridsize(values);
  if (n <= 1) return;
  std::vector<double> b((size_t)E.np), objs;
  for (int32_t j = 0; j < E.np; ++j) b[(size_t)j] = *E.p->parmRecs[j].value;
  // STARTITER=: at each point a few iterations of the other parameters
  // (none when every parameter is held); the point's parameters are kept.
  std::vector<int32_t> freeParms;
  for (int32_t j = 0; j < E.np; ++j)
    if (!held[(size_t)j]) freeParms.push_back(j);
  const int32_t iters = freeParms.empty() ? 0 : std::max<int32_t>(E.run->opts->startIter, 0);
  std::vector<std::vector<double>> points;
  RunContext* run = E.run;
  const bool shown = !run->ps->print.noPrint && run->ps->outputManager;
  // ITDETAILS lists every point of the grid under a title of its own; the
  // details print says how the grid is searched.
  const bool listed = shown && run->opts->itDetails;
  const std::string& method = E.name;
  if (listed) passnote_out(run, msg235::kStartGridTitle, {});
  if (shown && run->ps->print.printDetails)
    passnote_out(run, msg235::kStartGridSearch, {MsgArg::I(E.np), MsgArg::I(E.m->single ? 1 : 0), MsgArg::I(iters)});
  for (int64_t kpt = 0; kpt < n; ++kpt) {
    zeltstart_gridpoint(values, kpt, b.data());
    E.setParms(b.data());
    if (listed) {
      std::string at;
      char buf[96];
      for (int32_t j = 0; j < E.np; ++j)
        if (!values[(size_t)j].empty()) {
          std::snprintf(buf, sizeof buf, " %s: %g", E.p->parms.items[j]->name, b[(size_t)j]);
          at += buf;
        }
      passnote_out(run, msg235::kStartGridPointListed, {MsgArg::S(method.c_str()), MsgArg::I(kpt + 1), MsgArg::S(at.c_str())});
    }
    if (iters > 0) {
      objs.push_back(gridIterate(E, freeParms, iters, b));
      points.push_back(b);
      if (E.run->ps->stop) return;
      continue;
    }
    E.runPass(PassKind::Objective);
    objs.push_back(E.nobs > 0 ? E.obj / E.nobs : kMissing);
  }
  E.cacheValid = false;
  note(E.run, 207, {MsgArg::I(n)});
  const int64_t best = zeltstart_best(objs);
  if (best < 0) {
    note(E.run, 63, {});
    E.run->ps->stop = 1;
    return;
  }
  if (iters > 0) b = points[(size_t)best];
  else zeltstart_gridpoint(values, best, b.data());
  E.setParms(b.data());
  std::string at;
  char buf[64];
  for (int32_t j = 0; j < E.np; ++j)
    if (!values[(size_t)j].empty()) {
      std::snprintf(buf, sizeof buf, " %s=%.10g", E.p->parms.items[j]->name, b[(size_t)j]);
      at += buf;
    }
  note(E.run, 1204, {MsgArg::I(best + 1), MsgArg::D(objs[(size_t)best]), MsgArg::S(at.c_str())});
}

}  // namespace fitmethod
