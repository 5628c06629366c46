// The stored-model load of the Monte Carlo error-data services: the named
// models are loaded into the caller's run (the load argument), as a load
// for the simulation, and each loaded model becomes one entry: its
// equations as the error terms, its stored S matrix as the covariance of
// the terms, its number of principal components, the degrees of freedom
// of its equations, its parameter and observation counts, and its
// residual series with their first ID variable when the load brought them
// back. The distributions of the terms are those of the model's
// ERRORMODEL statements.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host/modvec.h"
#include "host/msg.h"
#include "msg_codes.h"
#include "tarvelix/entry/modentry.h"
#include "tarvelix/frame/loadedmodel.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/montecarlo/errdata.h"
#include "tarvelix/montecarlo/errdist.h"
#include "tarvelix/store/modstore.h"

namespace {

CountedName nameOf(const SymbolRecord* s) {
  if (!s || !s->name) return {0, 0, ""};
  return {(int64_t)s->nameLen, (int64_t)s->nameLen, s->name};
}

// The distributions of a model's error terms in member order: each of its
// ERRORMODEL statements builds its records (one per term, one for a
// distribution of the host), and a member no statement names gets a
// normal record without a scale. False after the builder's message.
bool memberDists(RunContext* run, const LoadedModel& m, ErrDist** out) {
  *out = nullptr;
  if (m.errorModelCount < 1 || m.eqCount < 1) return true;
  std::vector<ErrDist*> byEq((size_t)m.eqCount, nullptr);
  for (int32_t k = 0; k < m.errorModelCount; ++k) {
    ErrorModelRecord* em = m.errorModels[k];
    ErrDist* head = nullptr;
    if (!em || moderrd_setdist(run, em, &head) != 0) return false;
    std::vector<ErrDist*> recs;
    for (ErrDist* d = head; d && (int32_t)recs.size() < em->eqCount; d = d->next) recs.push_back(d);
    for (size_t i = 0; i < recs.size(); ++i)
      for (int32_t j = 0; j < m.eqCount; ++j)
        if (m.equations[j] == em->equations[i]) byEq[(size_t)j] = recs[i];
  }
  for (ErrDist*& d : byEq)
    if (!d) {
      void* at = modmem_alloc(sizeof(ErrDist), run);
      if (!at) return false;
      d = new (at) ErrDist{};
      d->code = kErrDistNoScale;
      d->cdf = moderrd_normalcdf;
      d->quantile = moderrd_normalquantile;
    }
  for (size_t j = 0; j < byEq.size(); ++j) byEq[j]->next = j + 1 < byEq.size() ? byEq[j + 1] : nullptr;
  *out = byEq[0];
  return true;
}

}  // namespace

int32_t modentry_errdataload(const CountedName* names, int32_t count, void* loadArg,
                             std::vector<ErrModelEntry>* models) {
  auto* run = static_cast<RunContext*>(loadArg);
  if (!run || !run->ps || !run->program || !models || count < 1 || !names) {
    qzMsgPut(msg235::kDomain, msg235::kErrorDataModelLoadMissing, {}, MsgSeverity::Error);
    return 1;
  }
  std::vector<HostModelName> given((size_t)count);
  std::vector<HostModelName*> ptrs((size_t)count);
  for (int32_t i = 0; i < count; ++i) {
    given[(size_t)i] = {names[i].length, names[i].length, names[i].text};
    ptrs[(size_t)i] = &given[(size_t)i];
  }
  int32_t loaded = count;
  int32_t simulation = 1;
  if (modstore_load(ptrs.data(), &loaded, nullptr, run, &simulation) != 0) return 1;
  const LoadedModelTable* t = run->ps->loadedModels;
  if (!t || t->count != count || loaded != count) return 1;
  models->clear();
  for (int32_t i = 0; i < t->count; ++i) {
    const LoadedModel& m = t->models[i];
    ErrModelEntry e{};
    auto* members = static_cast<CountedName*>(modmem_alloc((int64_t)sizeof(CountedName) * (m.eqCount + 1), run));
    if (!members) return 1;
    for (int32_t j = 0; j < m.eqCount; ++j) members[j] = nameOf(m.equations[j]);
    e.members = members;
    e.memberCount = m.eqCount;
    e.componentCount = m.principalComps;
    e.paramCounts = m.eqDf;
    e.paramTotal = m.parmCount;
    e.obsCount = m.nobs;
    if ((int64_t)m.sCount == (int64_t)m.eqCount * (m.eqCount + 1) / 2) e.storedCov = m.s;
    if (m.residualData[0]) {
      const int64_t n = (int64_t)std::strlen(m.residualData);
      e.errorData = {n, n, m.residualData};
      e.idVar = nameOf(m.firstId);
    }
    if (!memberDists(run, m, &e.dists)) return 1;
    models->push_back(e);
  }
  return 0;
}
