// Degrees of freedom: of each equation, of the parameters after active
// restrictions, and the parameters found linearly dependent on others.
#include "tarvelix/estimate/methods/engine.h"

#include <cmath>
#include "tarvelix/linalg/packed.h"
#include "tarvelix/optim/sweep.h"
#include "msg_codes.h"

namespace fitmethod {

std::vector<RowDependency> sweepDependencies(const std::vector<double>& a, int32_t n, HostPool* pool, bool* failed) {
  std::vector<RowDependency> out;
  *failed = false;
  if (n == 0) return out;
  std::vector<double> pk((size_t)n * (n + 1) / 2);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) pk[(size_t)packed_index(i, j)] = a[(size_t)i * n + j];
  int64_t used = 0;
  SweepWork* w = sweep_worknew(pool, n, nullptr, &used, 0);
  if (!w || sweep_ginv(pk.data(), nullptr, n, n, w) != 0) {
    if (w) sweep_workfree(pool, w);
    *failed = true;
    return out;
  }
  for (int32_t i = 0; i < n; ++i) {
    if (w->row_state[i] == '1') continue;
    RowDependency d;
    d.row = i;
    const double dii = a[(size_t)i * n + i];
    for (int32_t j = 0; j < n && dii > 0; ++j) {
      if (w->row_state[j] != '1') continue;
      const double djj = a[(size_t)j * n + j];
      const double coef = pk[(size_t)packed_index(std::max(i, j), std::min(i, j))];
      if (djj > 0 && std::fabs(coef) * std::sqrt(djj / dii) > 1e-8) d.on.push_back(j);
    }
    out.push_back(std::move(d));
  }
  sweep_workfree(pool, w);
  return out;
}

double MethodRun::eqDf(int32_t e) const {
  const EqRecord& q = p->eqs[e];
  double d = q.parmDf;
  for (int32_t t = 0; t < q.nDerivs; ++t) {
    const int32_t j = q.derivs[t].parmIndex;
    const int32_t u = std::max(p->parmRecs[j].useCount, 1);
    d -= dfShare[(size_t)j] / u;
    if (!dep.empty() && dep[(size_t)j]) d -= 1.0 / u;
  }
  return d;
}

void MethodRun::markDependent(const std::vector<double>& Hm, const OptState* o, bool counted) {
  if (depMethod != methodId) {
    dep.assign((size_t)np, 0);
    depMethod = methodId;
  }
  if (o && o->step && o->step->nEq + o->step->nActive > 0) return;
  bool failed = false;
  const std::vector<RowDependency> found = sweepDependencies(Hm, np, f->pool, &failed);
  if (failed) return;
  for (const RowDependency& d : found) {
    // A parameter that no equation uses (one of a likelihood or of the
    // variance equations only) is not the equations' to estimate.
    // A row that is zero depends on no other parameter: it is not marked
    // (its column may be zero only because its equation has no weight,
    // as when S is zero at an exact fit).
    if (dep[(size_t)d.row] || p->parmRecs[d.row].useCount <= 0 || d.on.empty()) continue;
    dep[(size_t)d.row] = 1;
    const SymbolRecord* s = p->parms.items[d.row];
    const double value = o ? o->parms[d.row] : *p->parmRecs[d.row].value;
    std::string on;
    for (size_t i = 0; i < d.on.size(); ++i) {
      if (i > 0) on += i + 1 == d.on.size() ? " and " : ", ";
      on += p->parms.items[d.on[i]]->name;
    }
    // With BY groups the warning names the group it is about.
    const DataSetState* ds = run->ds;
    if (ds && ds->byCount > 0)
      qzMsgPut(kDomain, msg235::kLinearlyDependentParameterByGroup,
               {MsgArg::S(s->name), MsgArg::S(on.c_str()), MsgArg::S(name.c_str()), MsgArg::D(value), MsgArg::I(ds->pass.byGroup)});
    else
      qzMsgPut(kDomain, msg235::kLinearlyDependentParameterNotEstimated, {MsgArg::S(s->name), MsgArg::S(on.c_str()), MsgArg::S(name.c_str()), MsgArg::D(value)});
    if (counted) ++run->ps->fitWarnings;
  }
}

std::vector<std::vector<double>> MethodRun::activeRows(const OptState* o) {
  std::vector<std::vector<double>> rows;
  std::fill(dfShare.begin(), dfShare.end(), 0.0);
  const OptStep* s = o->step;
  if (!s || !s->workMatrix) return rows;
  const int32_t m = s->nEq + s->nActive;
  std::vector<std::vector<int32_t>> involved;
  for (int32_t k = 0; k < m; ++k) {
    if (s->constrState && s->constrState[k] != '1') continue;
    const double* a = s->workMatrix[k];
    std::vector<int32_t> parms;
    for (int32_t j = 0; j < np; ++j)
      if (a[j] != 0) parms.push_back(j);
    if (parms.empty()) continue;
    involved.push_back(std::move(parms));
    rows.emplace_back(a, a + np);
  }
  const std::vector<double> left = zeltdf_parmshares(np, involved);
  for (int32_t j = 0; j < np; ++j) dfShare[(size_t)j] = 1.0 - left[(size_t)j];
  return rows;
}

}  // namespace fitmethod

std::vector<double> zeltdf_parmshares(int32_t nParm, const std::vector<std::vector<int32_t>>& restrParms) {
  std::vector<double> share((size_t)(nParm > 0 ? nParm : 0), 1.0);
  for (const auto& r : restrParms) {
    if (r.empty()) continue;
    const double part = 1.0 / (double)r.size();
    for (int32_t j : r)
      if (j >= 0 && j < nParm) share[(size_t)j] -= part;
  }
  return share;
}
