// Degrees of freedom: of each equation, of the parameters after active
// restrictions, and the parameters found linearly dependent on others.
#include "tarvelix/estimate/methods/engine.h"

#include <algorithm>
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

namespace {

// Hm with the constraint rows in force added: each row a as a a' / (sum of
// a_j^2 / d_j), d_j the diagonal of Hm (the mean positive one where it is
// zero), so that a row weighs as much as the parameters it involves. The
// null space of the sum is the directions that both leave the objective
// unchanged to second order and keep the constraints: the parameters the
// constrained problem cannot identify.
std::vector<double> withConstraints(const std::vector<double>& Hm, int32_t np, const OptState* o) {
  std::vector<double> a = Hm;
  const OptStep* s = o ? o->step : nullptr;
  if (!s || !s->workMatrix || s->nEq + s->nActive == 0) return a;
  double mean = 0;
  int32_t positive = 0;
  for (int32_t j = 0; j < np; ++j)
    if (Hm[(size_t)j * np + j] > 0) {
      mean += Hm[(size_t)j * np + j];
      ++positive;
    }
  mean = positive > 0 ? mean / positive : 1.0;
  for (int32_t k = 0; k < s->nEq + s->nActive; ++k) {
    if (s->constrState && s->constrState[k] != '1') continue;
    const double* row = s->workMatrix[k];
    double scale = 0;
    for (int32_t j = 0; j < np; ++j) {
      const double d = Hm[(size_t)j * np + j];
      scale += row[j] * row[j] / (d > 0 ? d : mean);
    }
    if (!(scale > 0) || !std::isfinite(scale)) continue;
    for (int32_t i = 0; i < np; ++i)
      for (int32_t j = 0; j < np; ++j) a[(size_t)i * np + j] += row[i] * row[j] / scale;
  }
  return a;
}

}  // namespace

void MethodRun::markDependent(const std::vector<double>& Hm, const OptState* o, bool counted) {
  if (depMethod != methodId) {
    dep.assign((size_t)np, 0);
    depMethod = methodId;
  }
  bool failed = false;
  const std::vector<RowDependency> found = sweepDependencies(withConstraints(Hm, np, o), np, f->pool, &failed);
  if (failed) return;
  const PassState& pass = run->ds->pass;
  const bool byGroups = run->ds->byVars.count > 0;
  for (const RowDependency& d : found) {
    // A parameter that no equation uses (one of a likelihood or of the
    // variance equations only) is not the equations' to estimate.
    if (dep[(size_t)d.row] || p->parmRecs[d.row].useCount <= 0) continue;
    const SymbolRecord* s = p->parms.items[d.row];
    const double value = o ? o->parms[d.row] : *p->parmRecs[d.row].value;
    // The parameter's column may be zero only because its equations have
    // no weight (S singular at an exact fit, or a divisor of S that is not
    // positive); that is said where S is inverted and is not the
    // parameter's fault. Nor is a dependence that only the constraint rows
    // make then (a restriction ties it to another): no warning, no mark.
    bool weighted = false;
    for (int32_t e = 0; e < neq && !weighted; ++e) {
      const EqRecord& q = p->eqs[e];
      for (int32_t t = 0; t < q.nDerivs && !weighted; ++t)
        if (q.derivs[t].parmIndex == d.row)
          weighted = sInv.size() < (size_t)neq * neq || sInv[(size_t)e * neq + e] != 0;
    }
    if (!weighted) continue;
    if (d.on.empty()) {
      // A row that is zero: nothing in the observations used depends on
      // the parameter.
      dep[(size_t)d.row] = 1;
      if (byGroups)
        qzMsgPut(kDomain, msg235::kParameterNotIdentifiedByGroup,
                 {MsgArg::S(s->name), MsgArg::S(name.c_str()), MsgArg::I(pass.byGroup), MsgArg::D(value)});
      else
        qzMsgPut(kDomain, msg235::kParameterNotIdentified, {MsgArg::S(s->name), MsgArg::S(name.c_str()), MsgArg::D(value)});
      if (counted) ++run->ps->fitWarnings;
      continue;
    }
    dep[(size_t)d.row] = 1;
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

namespace {

// The rows of the working set in force at o (equality restrictions and
// active bounds) that involve a parameter.
std::vector<const double*> rowsInForceAt(const OptState* o, int32_t np) {
  std::vector<const double*> rows;
  const OptStep* s = o ? o->step : nullptr;
  if (!s || !s->workMatrix) return rows;
  const int32_t m = s->nEq + s->nActive;
  for (int32_t k = 0; k < m; ++k) {
    if (s->constrState && s->constrState[k] != '1') continue;
    const double* a = s->workMatrix[k];
    if (std::any_of(a, a + np, [](double v) { return v != 0; })) rows.push_back(a);
  }
  return rows;
}

}  // namespace

void MethodRun::renewCount(const OptState* o) {
  const std::vector<const double*> rows = rowsInForceAt(o, np);
  std::vector<std::vector<int32_t>> involved;
  for (const double* a : rows) {
    std::vector<int32_t> parms;
    for (int32_t j = 0; j < np; ++j)
      if (a[j] != 0) parms.push_back(j);
    involved.push_back(std::move(parms));
  }
  const std::vector<double> left = zeltdf_parmshares(np, involved);
  dfShare.assign((size_t)np, 0.0);
  for (int32_t j = 0; j < np; ++j) dfShare[(size_t)j] = 1.0 - left[(size_t)j];
  rowsInForce = (int32_t)rows.size();
}

double MethodRun::freeParms() const {
  double d = 0;
  for (int32_t e = 0; e < neq; ++e) d += eqDf(e);
  return d;
}

std::vector<std::vector<double>> MethodRun::activeRows(const OptState* o) {
  renewCount(o);
  std::vector<std::vector<double>> rows;
  for (const double* a : rowsInForceAt(o, np)) rows.emplace_back(a, a + np);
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
