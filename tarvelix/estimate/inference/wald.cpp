// Tests of TEST statements after each estimation method: the restriction
// values and derivatives from the compiled TEST code, R V R' with the
// method's covariance, the Wald statistic from its generalised inverse,
// and the TestResults table.
#include "tarvelix/estimate/inference/wald.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/obsloop/outdata.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/optim/sweep.h"
#include "tarvelix/prob/tdist.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;
// Marks a refit statistic that is not valid until the checks turn it missing.
constexpr double kInvalid = -99.0;


// Only one triangle is stored, so the larger index is taken as the row: (1,3) and (3,1) reach the
// same element, and a write through either order is seen by both.
double& at(std::vector<double>& G, int64_t i, int64_t j) { return G[(size_t)packed_index(std::max(i, j), std::min(i, j))]; }

// An unbound symbol reads as missing rather than as zero, which a restriction value of zero would
// make look like a restriction that holds exactly.
double symbolValue(const SymbolRecord* s) { return s && s->value ? *s->value : kMissing; }

}  // namespace

std::vector<std::vector<double>> hyptest_basis(const std::vector<std::vector<double>>& rows) {
  std::vector<std::vector<double>> basis;
  // Each row is copied, because the projection below changes it in place and the remainder is then
  // moved into the basis.
  for (std::vector<double> v : rows) {
    double len = 0;
    for (double x : v) len += x * x;
    // The negated comparison also drops a NaN length; a squared length that overflows to infinity
    // is dropped by the second half.
    if (!(len > 0) || !std::isfinite(len)) continue;
    // The second pass removes what rounding in the first leaves along the basis vectors, so that
    // nearly parallel rows do not pass as independent ones.
    for (int pass = 0; pass < 2; ++pass)
      for (const std::vector<double>& u : basis) {
        double d = 0;
        for (size_t j = 0; j < v.size(); ++j) d += v[j] * u[j];
        for (size_t j = 0; j < v.size(); ++j) v[j] -= d * u[j];
      }
    double rest = 0;
    for (double x : v) rest += x * x;
    // Both sides are squared lengths, so 1e-20 here means 1e-10 in length. After (1, 0), the row
    // (1, 1e-11) leaves rest = 1e-22 against len of about 1 and adds nothing.
    if (!(rest > 1e-20 * len)) continue;
    const double norm = std::sqrt(rest);
    for (double& x : v) x /= norm;
    basis.push_back(std::move(v));
  }
  return basis;
}

int32_t hyptest_rank(const std::vector<std::vector<double>>& rows) { return (int32_t)hyptest_basis(rows).size(); }

std::vector<char> hyptest_inforce(const std::vector<WaldRow>& rows, const std::vector<std::vector<double>>& force,
                                  int32_t np) {
  std::vector<char> out(rows.size(), 0);
  if (force.empty()) return out;
  // The rank of the constraints alone is the yardstick: a TEST row lies in their span exactly when
  // appending it leaves this number unchanged.
  const int32_t base = hyptest_rank(force);
  for (size_t i = 0; i < rows.size(); ++i) {
    const WaldRow& r = rows[i];
    std::vector<double> d((size_t)np, 0.0);
    double size = 0;
    bool ok = !notfinite(r.value);
    for (const auto& [v, p] : r.derivs) {
      if (notfinite(v) || p < 0 || p >= np) {
        ok = false;
        break;
      }
      // Several entries may name the same parameter, so they add up. The scale takes their
      // absolute values, and entries that cancel still give a positive size.
      d[(size_t)p] += v;
      size += std::fabs(v);
    }
    // The value counts as zero relative to the derivatives: with entries 3 and -1, size is 4 and a
    // value up to 4e-8 passes. A row with no nonzero derivative is never reported as held.
    if (!ok || !(size > 0) || !(std::fabs(r.value) <= 1e-8 * size)) continue;
    std::vector<std::vector<double>> with = force;
    with.push_back(std::move(d));
    out[i] = hyptest_rank(with) == base;
  }
  return out;
}

WaldResult hyptest_wald(const std::vector<WaldRow>& rows, const double* V, const char* states, int32_t np,
                        HostPool* pool) {
  // The early exits return this result. Its rc of 1 makes modhtst_run leave the record as
  // modhtst_clear set it.
  WaldResult out{1, kMissing, kMissing, kMissing};
  const int32_t k = (int32_t)rows.size();
  if (k == 0) return out;
  auto state = [&](int32_t p) { return states ? states[p] : '1'; };
  auto v = [&](int32_t a, int32_t b) { return V[packed_index(std::max(a, b), std::min(a, b))]; };
  // G is the packed triangle of order k + 1: the first k rows take R V R', the last row takes the
  // restriction values, and the corner starts at zero. For k = 2 that is 6 elements.
  std::vector<double> G((size_t)(k + 1) * (k + 2) / 2, 0.0), w((size_t)np);
  std::vector<char> flag((size_t)k, '1');
  // R V R', restriction by restriction through one work vector.
  for (int32_t i = 0; i < k; ++i) {
    std::fill(w.begin(), w.end(), 0.0);
    for (const auto& [d, p] : rows[(size_t)i].derivs) {
      if (notfinite(d) || p < 0 || p >= np) {
        flag[(size_t)i] = '0';
        continue;
      }
      if (d == 0) continue;
      // Entries in block order: the last special state met stands.
      if (state(p) == '0') {
        flag[(size_t)i] = '0';
        continue;
      }
      if (state(p) == '*') flag[(size_t)i] = '*';
      // After the entries of restriction i, w holds V times its derivative row; parameters that
      // are not estimated stay at zero in it.
      for (int32_t l = 0; l < np; ++l)
        if (state(l) != '0') w[(size_t)l] += d * v(l, p);
    }
    // Starting at m = i forms each pair once, as at() maps both orders to one element; a full loop
    // would add the off-diagonal terms twice. A product is taken only when both factors are below
    // the square root of the largest double, so it cannot overflow.
    for (int32_t m = i; m < k; ++m)
      for (const auto& [d, p] : rows[(size_t)m].derivs)
        if (!notfinite(d) && p >= 0 && p < np && std::fabs(d) < kSqrtMaxDouble && std::fabs(w[(size_t)p]) < kSqrtMaxDouble)
          at(G, i, m) += d * w[(size_t)p];
  }
  // One restriction left in state '0' makes the whole statement impossible to compute; the other
  // rows are not tested without it.
  for (char c : flag)
    if (c == '0') return out;
  // Zero test against the scale of the involved covariance and derivatives.
  double a = 0, b = 0, c = 0;
  for (int32_t i = 0; i < k; ++i)
    for (int32_t j = 0; j <= i; ++j) a += std::fabs(at(G, i, j));
  std::vector<char> involved((size_t)np, 0);
  for (const WaldRow& r : rows)
    for (const auto& [d, p] : r.derivs)
      if (p >= 0 && p < np) involved[(size_t)p] = 1;
  for (int32_t i = 0; i < np; ++i)
    for (int32_t j = 0; j <= i; ++j)
      if (involved[(size_t)i] && involved[(size_t)j]) b += std::fabs(v(i, j));
  for (const WaldRow& r : rows) {
    for (const auto& [d, p] : r.derivs) {
      // The sum of squares is capped so that it cannot overflow. This break leaves only the inner
      // loop; the check after it ends the outer one.
      if (std::fabs(d) > kCbrtMaxDouble) {
        c = kCbrtMaxDouble;
        break;
      }
      c += d * d;
    }
    if (c >= kCbrtMaxDouble) break;
  }
  // R V R' is taken as zero when it is no more than rounding noise. Entries 1 and -1 on one
  // parameter with variance 4 give a = 0, b = 4, c = 2. The zero df then makes finishRecords set
  // the statistic to missing when any row is left to test.
  if (a < b * kUnitRoundoff * c) return {0, 0.0, 0.0, 0.0};
  double s = 0;
  for (int32_t i = 0; i < k; ++i) {
    const double g = rows[(size_t)i].value;
    if (notfinite(g)) return out;
    // The values border the matrix, so that the sweep over the first k pivots also works out the
    // quadratic form in the corner.
    at(G, k, i) = g;
    s += std::fabs(g);
  }
  if (a < s * kSqrtMinNormal) return {0, 0.0, 0.0, 0.0};
  SweepWork* sw = sweep_worknew(pool, k + 1, nullptr, nullptr, 0);
  if (!sw) return out;
  // The guard gives the workspace back on each return below, including the one for zero df.
  struct Free {
    HostPool* pool;
    SweepWork* sw;
    ~Free() { sweep_workfree(pool, sw); }
  } release{pool, sw};
  std::string sel((size_t)k, '1');
  sweep_ginv(G.data(), sel.c_str(), k, k + 1, sw);
  int32_t df = 0;
  for (int32_t i = 0; i < k; ++i) df += sw->row_state[i] == '1';
  if (df == 0) return out;
  // Sweeping the k pivots turns the zero corner into -g' G^- g, hence the sign. With k = 1, G = 4
  // and g = 6 the corner becomes -36/4 = -9, so W = 9 with one degree of freedom.
  const double W = -at(G, k, k);
  return {0, W, W != 0 ? chisq_upper(W, df) : 1.0, (double)df};
}

ChiResult hyptest_lr(const RestrictedFit& r, const TestMethod& m) {
  const double df = r.df;
  const double n = r.nobs, u = r.uObjective, v = r.rObjective;
  bool failed = r.rc != 0;
  // A least-squares fit is refused here only when both objectives lie below the floor; hyptest_lm
  // looks at the restricted one alone.
  if (!m.likelihood && m.floor > v && m.floor > u) failed = true;
  if (!m.likelihood && !(v < kSqrtMaxDouble)) failed = true;
  if (failed || notfinite(v)) return {kInvalid, kMissing, df};
  // F: half the least-squares objective, or the negative log likelihood.
  const double half = m.likelihood ? 1.0 : 0.5;
  // The objectives are per observation, so n brings them back to sums. With n = 100, u = 2, v =
  // 2.2 and half = 0.5, fu = 100 and fr = 110: the plain ratio is 20, and the scaled one with np =
  // 5 and held = 0 is 10 * 95 / 100 = 9.5.
  const double fu = n * half * u, fr = n * half * v;
  // The scaled form divides by the fit's own error variance, whose
  // degrees of freedom the constraints in force at the fit give back.
  const double lr = m.lsScaled ? (fr - fu) * (n - m.np + m.held) / fu : 2 * (fr - fu);
  // A restricted objective that comes out slightly below the unrestricted one would give a
  // negative ratio; it is reported as 0 with probability 1.
  if (!(lr > 0)) return {0.0, 1.0, df};
  // With no degree of freedom the statistic is kept but its probability is missing.
  return {lr, df >= 1 ? chisq_upper(lr, (int32_t)df) : kMissing, df};
}

ChiResult hyptest_lm(const RestrictedFit& r, const TestMethod& m) {
  const double df = r.df;
  // A fit over other observations is refused as the likelihood ratio is.
  if (r.rc != 0 || (!m.likelihood && m.floor > r.rObjective) || notfinite(r.score)) return {kInvalid, kMissing, df};
  double lm = std::fabs(r.score);
  // The scaled methods divide by the restricted objective: a score of 12 with an objective of 2
  // gives 6.
  if (m.lsScaled) lm /= r.rObjective;
  if (lm == 0) return {0.0, 1.0, df};
  return {lm, lm > 0 && df >= 1 ? chisq_upper(lm, (int32_t)df) : kMissing, df};
}

bool hyptest_secondstage(const HypStmtRecord* h, const TestMethod& m) {
  if (!m.secondStage || !m.parms || m.secondStage->count <= 0 || !h->block) return false;
  const RestrDerivBlock* b = h->block;
  for (int32_t j = 0; j < m.parms->count; ++j) {
    // parmCount runs parallel to m.parms, so the same j serves both; a parameter with no count in
    // the block is not involved in the statement.
    if (!b->parmCount || b->parmCount[j] <= 0) continue;
    for (int32_t k = 0; k < m.secondStage->count; ++k)
      if (m.secondStage->items[k] == m.parms->items[j]) return true;
  }
  return false;
}

void modhtst_clear(RunContext* run) {
  ProcState* ps = run->ps;
  if (!ps) return;
  for (auto* h = static_cast<HypStmtRecord*>(ps->tests.head); h; h = h->next) {
    h->waldStat = h->waldProb = h->lrStat = h->lrProb = h->lmStat = h->lmProb = kMissing;
    h->waldDf = h->lrDf = h->lmDf = kMissing;
  }
}

namespace {

// The length comes from the record, not from a terminator; a null name gives an empty string.
std::string nameOf(const HypStmtRecord* h) { return std::string(h->name ? h->name : "", h->name ? (size_t)h->nameLen : 0); }

void putChi(double& stat, double& prob, double& df, const ChiResult& c) {
  stat = c.stat;
  prob = c.prob;
  df = c.df;
}

// The statistics that need a refit: one fit serves both.
void refitTests(HypStmtRecord* h, const TestMethod& m) {
  const bool lr = h->kinds & kTestLr, lm = h->kinds & kTestLm;
  if (!(lr || lm)) return;
  // The likelihood ratio needs a converged unrestricted fit, but the score test does not: without
  // convergence the code goes on for the Lagrange multiplier alone. Zero lrDf makes the OUT= row
  // missing.
  if (!m.refit || !m.converged) {
    h->lrStat = h->lrProb = kMissing;
    h->lrDf = 0;
    if (!m.refit) return;
  }
  const bool runLr = lr && m.converged;
  if (!runLr && !lm) return;
  const RestrictedFit r = m.refit(h, !runLr);
  // A negative rc only reports the two observation counts here. The code then goes on, and
  // hyptest_lr and hyptest_lm return the invalid marker for any nonzero rc.
  if (r.rc < 0) qzMsgPut(kDomain, msg235::kRestrictedFitTestUsedObservations, {MsgArg::S(nameOf(h).c_str()), MsgArg::I(-r.rc), MsgArg::I(r.nobs)});
  if (r.rc > 0) {
    // A fit that failed leaves no statistic: missing, never a 0 that
    // would read as a result.
    if (runLr) {
      h->lrStat = h->lrProb = kMissing;
      h->lrDf = 0;
    }
    // lmDf is made missing, not 0 as for the likelihood ratio, because modhtst_run reads a missing
    // lmDf as a score test that gave no result.
    if (lm) h->lmStat = h->lmProb = h->lmDf = kMissing;
    return;
  }
  if (runLr) putChi(h->lrStat, h->lrProb, h->lrDf, hyptest_lr(r, m));
  if (lm) putChi(h->lmStat, h->lmProb, h->lmDf, hyptest_lm(r, m));
}

// The OUT= rows of a statement: one per statistic asked for; a statistic
// without degrees of freedom or marked not valid is written missing.
void modhtst_putout(RunContext* run, HypStmtRecord* h, const TestMethod& m) {
  if (!h->outData) return;
  const int kinds[3] = {kTestWald, kTestLr, kTestLm};
  const char* names[3] = {"WALD", "L.R.", "L.M."};
  const double stats[3] = {h->waldStat, h->lrStat, h->lmStat};
  const double dfs[3] = {h->waldDf, h->lrDf, h->lmDf};
  for (int i = 0; i < 3; ++i) {
    if (!(h->kinds & kinds[i])) continue;
    // These rows are written before finishRecords replaces the marker, so it has to be caught here
    // as well. The Wald statistic never carries it.
    const bool invalid = !(dfs[i] > 0) || (i > 0 && stats[i] == kInvalid);
    modoutes_puttest(run, h, names[i], m.name, m.converged, m.nused, invalid ? kMissing : stats[i]);
  }
}

// The checks of the printed rows, applied to the records whether or not
// they are printed, so that nothing reads a marker or an incomplete test
// as a statistic: messages only when printing.
void finishRecords(RunContext* run, bool print, const std::map<const HypStmtRecord*, int32_t>& inForce) {
  for (auto* h = static_cast<HypStmtRecord*>(run->ps->tests.head); h; h = h->next) {
    const std::string nm = nameOf(h);
    // Rows the fit's constraints already hold take no degree of freedom.
    const auto held = inForce.find(h);
    // This is the df a complete test must reach: a block of 3 rows with 1 already held needs 2.
    // Fewer pivots mean that some restrictions were redundant, and the statistic is withdrawn.
    const int32_t k = (h->block ? h->block->nRestr : (int32_t)h->results.count) - (held == inForce.end() ? 0 : held->second);
    auto say = [&](int number) {
      if (print) qzMsgPut(kDomain, number, {MsgArg::S(nm.c_str())});
    };
    if (h->kinds & kTestWald) {
      if (notfinite(h->waldStat)) say(606);
      else if (!(h->waldDf >= k)) {
        say(659);
        h->waldStat = h->waldProb = kMissing;
      }
    }
    if ((h->kinds & kTestLr) && h->lrStat == kInvalid) {
      say(702);
      h->lrStat = h->lrProb = kMissing;
    }
    if (h->kinds & kTestLm) {
      if (h->lmStat == kInvalid) {
        say(723);
        h->lmStat = h->lmProb = kMissing;
      }
      // This check follows the marker check on purpose: a score marked invalid has by now been set
      // to missing and is tested here in that form.
      if (notfinite(h->lmStat)) say(681);
      else if (!(h->lmDf >= k)) {
        say(659);
        h->lmStat = h->lmProb = kMissing;
      }
    }
  }
}

}  // namespace

void modhtst_run(RunContext* run, const double* V, const TestMethod& m, bool print,
                 const std::function<int(void)>& exec) {
  ProcState* ps = run->ps;
  FitState* f = run->fit;
  if (!ps || !f || !ps->tests.head) return;
  modhtst_clear(run);
  const int32_t np = m.np;
  // Parameters the covariance does not cover (not estimated) are in state '0'.
  std::vector<char> states((size_t)np, '1');
  for (int32_t j = 0; j < np; ++j) {
    // The negated comparison puts a zero, negative or NaN variance in state '0', so a Wald test
    // with a nonzero derivative for that parameter is not computed.
    const double d = V[packed_index(j, j)];
    if (notfinite(d) || !(d > 0)) states[(size_t)j] = '0';
  }
  // The compiled code has to run before the loop, which reads restriction values and derivatives
  // through its symbols. If it fails, each record keeps its missing results, and the checks and
  // the table still follow.
  const bool ok = exec() == 0;
  std::map<const HypStmtRecord*, int32_t> inForce;
  for (auto* h = static_cast<HypStmtRecord*>(ps->tests.head); h; h = h->next) {
    const RestrDerivBlock* b = h->block;
    if (!b || !ok) continue;
    if (hyptest_secondstage(h, m)) {
      qzMsgPut(kDomain, msg235::kTestInvolvesParametersVarianceEquations, {MsgArg::S(nameOf(h).c_str()), MsgArg::S(m.name)});
      h->waldStat = h->waldProb = h->lrStat = h->lrProb = kMissing;
      h->lrDf = 0;
      h->lmStat = h->lmProb = h->lmDf = kMissing;
      continue;
    }
    std::vector<WaldRow> rows((size_t)b->nRestr);
    // e is not reset per row, because the coefficients of all rows lie one after another: with
    // counts 2 and 1, row 0 takes entries 0 and 1 and row 1 takes entry 2.
    int32_t e = 0;
    for (int32_t r = 0; r < b->nRestr; ++r) {
      rows[(size_t)r].value = symbolValue(b->restrSyms[r]);
      for (int32_t t = 0; t < b->coefCount[r]; ++t, ++e)
        rows[(size_t)r].derivs.push_back({symbolValue(b->coefSyms[e]), b->coefParm[e]});
    }
    // Rows the fit's constraints already hold leave the statistics.
    const std::vector<char> held = hyptest_inforce(rows, m.inForce, np);
    const int32_t nHeld = (int32_t)std::count(held.begin(), held.end(), 1);
    // The count is kept for finishRecords, which would otherwise expect a degree of freedom from
    // the rows removed below.
    inForce[h] = nHeld;
    if (nHeld > 0) {
      std::vector<WaldRow> left;
      for (size_t r = 0; r < rows.size(); ++r)
        if (!held[r]) left.push_back(rows[r]);
      rows = std::move(left);
    }
    if (h->kinds & kTestWald) {
      const WaldResult w = hyptest_wald(rows, V, states.data(), np, f->pool);
      if (w.rc == 0) {
        h->waldStat = w.stat;
        h->waldProb = w.prob;
        h->waldDf = w.df;
      }
    }
    refitTests(h, m);
    // The refit ran the TEST code at the restricted estimates: the values
    // of later statements come from the unrestricted ones again.
    if ((h->kinds & (kTestLr | kTestLm)) && m.refit && h->next) exec();
    const bool lmAloneFailed = !(h->kinds & kTestLr) && (h->kinds & kTestLm) && notfinite(h->lmDf);
    if (!lmAloneFailed) modhtst_putout(run, h, m);
  }
  finishRecords(run, print && !ps->print.noPrint, inForce);
  if (!print || ps->print.noPrint || !ps->outputManager) return;
  // Each buffer has room for a terminator: 40 characters of name and 256 of label, cleared before
  // each statement so that no longer text from the one before shows through.
  char name[41], type[64], label[257];
  double stat = 0, prob = 0;
  const int kinds[3] = {kTestWald, kTestLr, kTestLm};
  const int typeMsg[3] = {msg235::kWald, msg235::kLikelihoodRatioLabel, msg235::kLagrangeMultiplierLabel};
  HostString* labels[] = {qzStringFromMsg(kDomain, msg235::kTestResultsTestColumnLabel), qzStringFromMsg(kDomain, msg235::kTestType), qzStringFromMsg(kDomain, msg235::kTestResultsStatisticColumnLabel),
                          qzStringFromMsg(kDomain, msg235::kTestResultsPrChiSqColumnLabel), qzStringFromMsg(kDomain, msg235::kTestResultsLabelColumnLabel)};
  const char* names[] = {"Test", "Type", "Statistic", "ProbChiSq", "Label"};
  // The cells are the addresses of these locals, so each row is given to the table by overwriting
  // them before the add-row message.
  void* cells[] = {name, type, &stat, &prob, label};
  TableTemplate t{qzStringFromMsg(kDomain, msg235::kTestResults), "TestResults", labels, names, "ctspl", cells, 5};
  void* tbl = wyrtable(&t, ps->outputManager);
  if (!tbl) return;
  ObjAttr pub[] = {ObjAttr::Obj(kOaUncoded, nullptr), ObjAttr::Obj(kOaUncoded, tbl),
                   ObjAttr::Str(kOaPath, qzStringFromC("kym.model.TestResults"))};
  objsend(ps->outputManager, nullptr, kMsgPublish, 3, pub);
  for (auto* h = static_cast<HypStmtRecord*>(ps->tests.head); h; h = h->next) {
    const std::string nm(h->name ? h->name : "", h->name ? (size_t)h->nameLen : 0);
    const std::string tx(h->text ? h->text : "", h->text ? (size_t)h->textLen : 0);
    std::memset(name, 0, sizeof name);
    std::memset(label, 0, sizeof label);
    std::memcpy(name, nm.data(), std::min<size_t>(nm.size(), 40));
    if (tx.size() > 256) qzMsgPut(kDomain, msg235::kTestRestrictionTextCut, {MsgArg::S(nm.c_str())});
    std::memcpy(label, tx.data(), std::min<size_t>(tx.size(), 256));
    for (int i = 0; i < 3; ++i) {
      if (!(h->kinds & kinds[i])) continue;
      std::memset(type, 0, sizeof type);
      qzMsgFormat(kDomain, typeMsg[i], {}, type, sizeof type);
      const double stats[3] = {h->waldStat, h->lrStat, h->lmStat};
      const double probs[3] = {h->waldProb, h->lrProb, h->lmProb};
      stat = stats[i];
      prob = probs[i];
      objsend(tbl, nullptr, kMsgAddRow, 0, nullptr);
      // Blanking the name after the first row shows it once per statement: a statement with Wald
      // and likelihood-ratio tests gives two rows, the second without a name. The label is left in
      // place and repeats.
      std::memset(name, 0, sizeof name);
    }
  }
  objsend(tbl, nullptr, kMsgClose, 0, nullptr);
}
