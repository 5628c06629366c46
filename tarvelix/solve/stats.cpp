// The statistics tables of SOLVE: the sums per observation and the
// descriptive, fit and Theil tables at the end of a BY group.
#include "tarvelix/solve/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/solve/simthreads.h"
#include "tarvelix/solve/solvestate.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;

constexpr double kTiny = 1.491668147e-154;     // smallest divisor of a relative value
constexpr double kZeroVar = 1.1368683772161608e-13;  // variances at or below it are 0

// Sum indexes (SolveStatSums::sum).
enum : int { kA, kAA, kP, kPP, kAP, kRel, kAbs, kAbsRel, kSq, kRelSq, kCa, kCaCa, kCp, kCpCp, kCpCa };

// The strings behind titles, labels and footnotes come from the message catalogue, so a table's
// texts are chosen by message number.
HostString* msg(int n) { return qzStringFromMsg(kDomain, n); }

// Reports a negative return code of the output manager and carries on. Zero and positive codes
// pass silently, and a caller that depends on the result has to test rc itself.
void checked(int32_t rc) {
  if (rc < 0) qzMsgPutRc((uint32_t)rc);
}

double tolerance(const RunContext* run) {
  // The singularity criterion of the print options doubles as the threshold below which a fit
  // statistic or mean squared error is taken as 0. Without a positive setting it is 1e-12.
  return run->ps && run->ps->print.singular > 0 ? run->ps->print.singular : 1e-12;
}

// The step h whose observations the statistics compare (0: every one).
int32_t comparedStep(const RunContext* run) {
  const SolveOptions* o = run->sopts;
  if (!o) return 0;
  // A positive nAhead wins over stepNumber. A negative stepNumber becomes 0, which
  // modstats_obsstats reads as no restriction to one step.
  return o->nAhead > 0 ? o->nAhead : std::max(o->stepNumber, 0);
}

// The step of the current observation within its pass: the observations
// read in the pass less its start-up rows.
int32_t currentStep(const RunContext* run) {
  if (!run->ds) return 0;
  const PassState& p = run->ds->pass;
  // With 7 rows read and 2 of them start-up rows, the current observation is step 5.
  return p.rowsRead - p.startupRows;
}

// Marks a variable once however many of its relative sums fail, so undefinedCount is a number of
// variables, not of observations. The mark stays until clearSums.
void markUndefined(SolveStats* st, int32_t i) {
  if (st->undefined[i]) return;
  st->undefined[i] = 1;
  ++st->undefinedCount;
}

}  // namespace

// Fills out with the indexes of the solve variables that have actual values and returns their
// count. The caller provides room for n entries. Both sources give ascending indexes, which fixes
// the order of the table rows and of the a and p arrays passed to modstats_addobs.
int32_t solvestats_compare(const SolveState* s, int32_t* out) {
  int32_t k = 0;
  if (s->dataVar) {
    for (int32_t i = 0; i < s->n; ++i)
      if (s->dataVar[i]) out[k++] = i;
  } else if (s->actualVar) {
    for (int32_t j = 0; j < s->actualCount; ++j)
      if (s->actualVar[j] >= 0 && s->actualVar[j] < s->n) out[k++] = s->actualVar[j];
    // The first source is ascending by construction. The list in actualVar need not be, so it is
    // sorted to match.
    std::sort(out, out + k);
  }
  return k;
}

namespace {

const char* varName(const SolveState* s, int32_t i) {
  if (s->varNames && s->varNames[i]) return s->varNames[i];
  if (i < s->solveVars.count && s->solveVars.items && s->solveVars.items[i]) return s->solveVars.items[i]->name;
  return "";
}

std::string varLabel(const SolveState* s, int32_t i) {
  if (i >= s->solveVars.count || !s->solveVars.items) return "";
  const SymbolRecord* v = s->solveVars.items[i];
  if (!v || !v->info || !v->info->label || v->info->labelLen <= 0) return "";
  // The text is cut by its stored length, not by a terminator. At most 256 characters are taken,
  // which together with the final null fits Cells::label.
  return std::string(v->info->label, (size_t)std::min(v->info->labelLen, 256));
}

// Adds one pair to the sums of variable i.
void addPair(SolveStats* st, int32_t i, double a, double p) {
  // A missing value in a relative sum is a sticky flag: once an actual value is too small to
  // divide by, that sum stays missing for the rest of the BY group, and later pairs skip it. The
  // level sums go on regardless. For a = 2 and p = 3, e is 1, kRel and kAbsRel grow by 0.5 and
  // kRelSq by 0.25.
  SolveStatSums& S = st->sums[i];
  double* s = S.sum;
  const double e = p - a;
  s[kA] += a;
  s[kAA] += a * a;
  s[kP] += p;
  s[kPP] += p * p;
  s[kAP] += a * p;
  s[kAbs] += std::fabs(a - p);
  s[kSq] += (a - p) * (a - p);
  const bool small = std::fabs(a) < kTiny;
  if (small) {
    if (!ismissing(s[kRel])) markUndefined(st, i);
    s[kRel] = s[kAbsRel] = kMissing;
  } else if (!ismissing(s[kRel])) {
    s[kRel] += e / a;
    s[kAbsRel] += std::fabs(e / a);
  }
  // The square is tested on its own because it gets tiny much sooner than the value. With a =
  // 1e-80 the plain relative sums are still kept, but a * a is about 1e-160, below kTiny, so the
  // squared one becomes missing.
  if (a * a < kTiny) {
    if (!ismissing(s[kRelSq])) markUndefined(st, i);
    s[kRelSq] = kMissing;
  } else if (!ismissing(s[kRelSq])) {
    s[kRelSq] += (e / a) * (e / a);
  }
}

// The relative changes of variable i against the previous actual value.
void addChange(SolveStats* st, int32_t i, double a, double p) {
  SolveStatSums& S = st->sums[i];
  double* s = S.sum;
  // The new actual value is stored before any return, so the next observation has its reference
  // even when this one yields no change. Both changes are measured from the previous actual value:
  // for prev = 100, a = 110 and p = 105, ca is 0.1 and cp is 0.05.
  const double prev = S.prevActual;
  S.prevActual = a;
  if (ismissing(prev) || !std::isfinite(prev)) return;
  ++S.relCount;
  // The five change sums turn missing together, so testing kCp answers for the whole set. relCount
  // has already been raised and still shows how many changes were met.
  if (ismissing(s[kCp])) return;
  if (std::fabs(prev) >= kTiny) {
    const double ca = (a - prev) / prev, cp = (p - prev) / prev;
    s[kCa] += ca;
    s[kCaCa] += ca * ca;
    s[kCp] += cp;
    s[kCpCp] += cp * cp;
    s[kCpCa] += cp * ca;
  } else {
    markUndefined(st, i);
    for (int k = kCa; k <= kCpCa; ++k) s[k] = kMissing;
  }
}

// Returns the sums to the state before the first observation of a BY group. compare, the option
// flags and the name widths are left alone, since they hold for the whole task.
void clearSums(SolveStats* st) {
  for (int32_t i = 0; i < st->n; ++i) {
    SolveStatSums& S = st->sums[i];
    std::memset(&S, 0, sizeof S);
    // The zero left by memset would pass for a real previous value of 0 and mark the variable's
    // changes undefined at the first pair. Missing means there is no previous value.
    S.prevActual = kMissing;
    st->counts[i] = SolveStatCounts{};
    st->undefined[i] = 0;
  }
  st->pairsUsed = st->undefinedCount = st->tooLarge = 0;
  st->draws = 0;
  // No replicate has the number -1, so the first observation always enters modstats_addobs as the
  // start of a new replicate.
  st->lastReplicate = -1;
  st->lastObs = -1;
}

void resetPrevious(SolveStats* st) {
  for (int32_t k = 0; k < st->nCompare; ++k) st->sums[st->compare[k]].prevActual = kMissing;
}

// Rounding can leave the variance of a constant series slightly negative or barely above 0. Such
// results give 0 instead of a square root of noise.
double sd(double var) { return var <= kZeroVar ? 0.0 : std::sqrt(var); }

// One Theil table's columns from the five sums over n observations and the
// mean squared error.
void theilColumns(double* r, double n, double Sa, double Saa, double Sp, double Spp, double Sap, double mse,
                  double tol, bool relative) {
  // The caller has set r[0] to the count and the other columns to missing, so a column that is not
  // assigned here prints as missing. With a mean squared error below tol the fit is taken as
  // exact: the error and both U columns are 0, and the shares, which divide by mse, stay missing.
  r[1] = mse;
  if (mse < tol) {
    r[1] = r[8] = r[9] = 0;
    return;
  }
  // Variances divide by n, not n - 1, so that the shares add up: r[3] + r[4] + r[5] = 1 and r[3] +
  // r[6] + r[7] = 1. For actuals 1, 3 and predictions 2, 6, mse is 5, va 1, vp 4 and cov 2. This
  // gives a bias share of 0.8, r[4] = 0.2, r[5] = 0, r[6] = 0.2 and r[7] = 0.
  const double va = (Saa - Sa * Sa / n) / n, vp = (Spp - Sp * Sp / n) / n;
  const double sa = sd(va), sp = sd(vp);
  // A constant actual or predicted series has no correlation, so r[2] to r[7] stay missing.
  if (sa * sp > tol) {
    const double cov = (Sap - Sa * Sp / n) / n;
    const double rho = cov / (sa * sp);
    const double bias = (Sp - Sa) / n;
    r[2] = rho;
    r[3] = bias * bias / mse;
    r[4] = (sp - rho * sa) * (sp - rho * sa) / mse;
    r[5] = sa * sa * (1 - rho * rho) / mse;
    r[6] = (sp - sa) * (sp - sa) / mse;
    r[7] = 2 * (sa * sp - cov) / mse;
  }
  // The U columns use root mean squares about 0, not about the mean, so a constant nonzero series
  // still has them. In the example above ra is the root of 5 and rp the root of 20, so r[8] is 1
  // and r[9] is 1/3.
  const double ra = std::sqrt(Saa / n), rp = std::sqrt(Spp / n);
  if (relative) {
    if (ra >= kTiny) r[8] = std::sqrt(mse) / ra;
    if (ra + rp >= kZeroVar) r[9] = std::sqrt(mse) / (ra + rp);
  } else {
    if (ra > 0) r[8] = std::sqrt(mse) / ra;
    if (ra + rp > 0) r[9] = std::sqrt(mse) / (rp + ra);
  }
}

double zeroIfTiny(double x, double tol) { return std::isfinite(x) && std::fabs(x) < tol ? 0.0 : x; }

}  // namespace

// Turns the sums of variable i into the values of the tables without changing the sums. What
// cannot be computed stays missing, as with no usable pair or a single one for a variance.
SolveStatValues solvestats_values(const SolveStats* st, int32_t i, double tol) {
  SolveStatValues v;
  const double miss = kMissing;
  double* all = &v.nobs;
  // The record is filled as one run of doubles starting at nobs, so nobs has to stay its first
  // member and every member a double.
  for (size_t k = 0; k < sizeof v / sizeof(double); ++k) all[k] = miss;
  const SolveStatSums& S = st->sums[i];
  const SolveStatCounts& c = st->counts[i];
  const double* s = S.sum;
  const int32_t n = c.used;
  const double dn = n;
  const int32_t R = st->draws;  // the replicates, each seeing the same actual values
  // Descriptive statistics.
  v.nobs = R > 1 ? (double)c.seen / R : c.seen;
  v.n = n;
  if (n > 0) {
    v.mean = s[kA] / dn;
    v.meanPred = s[kP] / dn;
  }
  // Replicates repeat the same actual values, which would shrink their variance if they counted as
  // new data. For actuals 1, 3 in 2 replicates the corrected sum of squares is 4 and m is 2, so 4
  // / 1 / 2 = 2, the sample variance of 1, 3.
  const double m = R > 1 ? dn / R : dn;
  if (m > 1) {
    double var = (s[kAA] - s[kA] * s[kA] / dn) / (m - 1);
    if (R > 1) var /= R;
    v.stdDev = sd(var);
  }
  // Predictions can differ from replicate to replicate, so each one counts as an observation of
  // its own here.
  if (n > 1) v.stdDevPred = sd((s[kPP] - s[kP] * s[kP] / dn) / (dn - 1));
  // An observation with both values missing adds one to total but one to each of the two missing
  // counts. One dropped for its size adds to total alone. The two counts therefore need not sum to
  // total.
  v.total = c.seen - c.used;
  v.missActual = c.missingActual;
  v.missPredict = c.missingPredicted;
  // Statistics of fit.
  if (n >= 1) {
    v.meanError = zeroIfTiny((s[kP] - s[kA]) / dn, tol);
    if (!ismissing(s[kRel])) v.meanPctError = zeroIfTiny(100 * s[kRel] / dn, tol);
    v.meanAbsError = zeroIfTiny(s[kAbs] / dn, tol);
    if (!ismissing(s[kAbsRel])) v.meanAbsPctError = zeroIfTiny(100 * s[kAbsRel] / dn, tol);
    v.rmsError = zeroIfTiny(std::sqrt(s[kSq] / dn), tol);
    if (!ismissing(s[kRelSq])) v.rmsPctError = zeroIfTiny(100 * std::sqrt(s[kRelSq] / dn), tol);
    const double ssa = s[kAA] - s[kA] * s[kA] / dn;
    // A nearly constant actual series leaves no variation to explain, and the statistic stays
    // missing. It is negative when the predictions fit worse than the mean of the actual values.
    if (n > 1 && ssa >= kZeroVar) v.rSquare = 1 - s[kSq] / ssa;
  }
  // Theil's statistics of the levels and of the relative changes.
  v.theil[0] = n;
  if (n > 0) theilColumns(v.theil, dn, s[kA], s[kAA], s[kP], s[kPP], s[kAP], s[kSq] / dn, tol, false);
  const int32_t nr = S.relCount;
  v.rel[0] = nr;
  if (nr >= 1 && !ismissing(s[kCp])) {
    const double dr = nr;
    // The mean squared error of the changes comes from expanding (cp - ca)² over the stored sums.
    // For ca = 0.1 and cp = 0.05 that is 0.0025 - 0.01 + 0.01 = 0.0025.
    theilColumns(v.rel, dr, s[kCa], s[kCaCa], s[kCp], s[kCpCp], s[kCpCa], (s[kCpCp] - 2 * s[kCpCa] + s[kCaCa]) / dr,
                 tol, true);
  }
  return v;
}

// Allocates and prepares the sums when STATS or THEIL is asked for. The variable list, names and
// data flags of the solve state must be in place before the call, since the comparison list and
// column widths are taken from them.
void modstats_statdefs(RunContext* run) {
  SolveState* s = run->solve;
  const SolveOptions* o = run->sopts;
  if (!s || !o || !(o->stats || o->theil)) return;
  HostPool* pool = s->head.pool;
  const int32_t n = std::max(s->n, 0);
  auto* st = static_cast<SolveStats*>(modmem_poolalloc(pool, sizeof(SolveStats), run));
  if (!st) return;
  // Sized for at least one entry, so a model without solve variables does not ask the pool for
  // zero bytes.
  const int64_t m = std::max(n, 1);
  st->compare = static_cast<int32_t*>(modmem_poolalloc(pool, m * (int64_t)sizeof(int32_t), run));
  st->sums = static_cast<SolveStatSums*>(modmem_poolalloc(pool, m * (int64_t)sizeof(SolveStatSums), run));
  st->counts = static_cast<SolveStatCounts*>(modmem_poolalloc(pool, m * (int64_t)sizeof(SolveStatCounts), run));
  st->undefined = static_cast<uint8_t*>(modmem_poolalloc(pool, m, run));
  if (!st->compare || !st->sums || !st->counts || !st->undefined) {
    run->ps->stop = 1;
    return;
  }
  st->n = n;
  st->nCompare = solvestats_compare(s, st->compare);
  st->stats = o->stats ? 1 : 0;
  st->theil = o->theil ? 1 : 0;
  st->magLimit = kSolveStatsMagLimit;
  st->maxName = 12;
  for (int32_t i = 0; i < n; ++i) {
    st->maxName = std::max(st->maxName, (int32_t)std::strlen(varName(s, i)));
    st->maxLabel = std::max(st->maxLabel, (int32_t)varLabel(s, i).size());
  }
  clearSums(st);
  // Attached last, after the arrays exist and are cleared. The other entry points take a null
  // stats pointer as no statistics wanted, so an early return above turns them into no-ops.
  s->stats = st;
}

void modstats_groupstart(RunContext* run) {
  if (run->solve && run->solve->stats) clearSums(run->solve->stats);
}

void modstats_obsstats(RunContext* run) {
  SolveState* s = run->solve;
  SolveStats* st = s ? s->stats : nullptr;
  if (!st || !s->varValue) return;
  const SolveOptions* o = run->sopts;
  const int32_t replicates = o ? o->random : 0;
  // When replicates are drawn, the base solution stays out of the statistics; they describe
  // replicates 1 and up.
  if (replicates > 0 && s->replicate == 0) return;
  const int32_t obs = run->ds ? run->ds->pass.obsNumber : -1;
  const int32_t h = comparedStep(run);
  // An earlier step of the horizon only hands its actual value on.
  const bool compared = !(h != 0 && h != currentStep(run));
  const int32_t nc = st->nCompare;
  // Up to 16 variables need no allocation. Beyond that one block serves both arrays: for 20
  // variables it holds 40 doubles and p starts at the 21st.
  double stackA[16], stackP[16];
  std::vector<double> heap;
  double* a = stackA;
  double* p = stackP;
  if (nc > 16) {
    heap.resize((size_t)nc * 2);
    a = heap.data();
    p = a + nc;
  }
  for (int32_t k = 0; k < nc; ++k) {
    const int32_t i = st->compare[k];
    // The actual value is the one recorded before the solve, because the variable's own storage
    // now holds the solution. The arrays are indexed by position k in the comparison list, not by
    // variable i.
    a[k] = s->dataValue ? s->dataValue[i] : kMissing;
    p[k] = s->varValue[i] ? *s->varValue[i] : kMissing;
  }
  // The sums belong to the whole BY group and depend on the order of replicates, so a chunk on its
  // own thread hands the pair to its sink instead of adding it here.
  if (s->chunkSink) modsim_chunkstats(run, s->replicate, obs, compared, a, p, nc);
  else modstats_addobs(st, s->replicate, obs, compared, a, p);
}

// Adds one observation to the sums. It works from its arguments and st alone, with no look at the
// current solve state, so observations kept earlier can be added later. They must come in
// replicate order with each replicate's observations together.
void modstats_addobs(SolveStats* st, int32_t replicate, int32_t obs, bool compared, const double* a, const double* p) {
  // A new replicate starts its changes afresh; so does an observation that
  // does not follow the previous one in the same pass (one that failed or
  // was skipped lies between them).
  if (replicate != st->lastReplicate) {
    resetPrevious(st);
    // Counts changes of replicate number, not distinct numbers: the order 1, 2, 1 would count 3
    // and spoil the division by draws in solvestats_values.
    if (replicate > 0) ++st->draws;
  } else if (obs >= 0 && st->lastObs >= 0 && obs != st->lastObs + 1 && obs > st->lastObs) {
    // Only a gap forward gets here. After observation 5, number 7 clears the previous values,
    // while 6 follows on and a number of 5 or less keeps them.
    resetPrevious(st);
  }
  st->lastReplicate = replicate;
  st->lastObs = obs;
  if (!compared) {
    if (st->theil)
      for (int32_t k = 0; k < st->nCompare; ++k) st->sums[st->compare[k]].prevActual = a[k];
    return;
  }
  for (int32_t k = 0; k < st->nCompare; ++k) {
    const int32_t i = st->compare[k];
    SolveStatCounts& c = st->counts[i];
    ++c.seen;
    // Both values are checked before the pair is judged, so a pair with two oversized values adds
    // both to tooLarge. That field counts values, while seen and used count observations.
    const int32_t ca = magcheck(a[k], st->magLimit, &st->tooLarge);
    const int32_t cp = magcheck(p[k], st->magLimit, &st->tooLarge);
    if (ca == 0 && cp == 0) {
      ++c.used;
      ++st->pairsUsed;
      addPair(st, i, a[k], p[k]);
      if (st->theil) addChange(st, i, a[k], p[k]);
    } else {
      // Values beyond the limit are counted in tooLarge, not as missing.
      if (ca == 1) ++c.missingActual;
      if (cp == 1) ++c.missingPredicted;
      // Without a usable pair here, the next observation must not form a change across the gap.
      if (st->theil) st->sums[i].prevActual = kMissing;
    }
  }
}

namespace {

// A table template with the Variable column first; null when it cannot be
// created (the host's message given).
void* createTable(RunContext* run, const char* name, int title) {
  void* mgr = run->ps->outputManager;
  ObjAttr a[] = {ObjAttr::Text(kOaSystem, "wyr", 3),   ObjAttr::Text(kOaObjectKind, "data", 4), ObjAttr::Obj(kOaNewObject, nullptr),
                 ObjAttr::Int(kOaParentLevel, -1),          ObjAttr::Str(kOaLabel, msg(title)),
                 ObjAttr::Text(kOaName, name, (int64_t)std::strlen(name))};
  const int32_t rc = objsend(mgr, nullptr, kMsgCreate, 6, a);
  checked(rc);
  // The new object comes back in the third attribute, so the index 2 is tied to the order of the
  // list above.
  return rc < 0 ? nullptr : a[2].value.p;
}

// The row buffer of a table. The columns are bound to the addresses of these members, so the
// record must stay in place until the table is closed. v has room for the widest table, the ten
// Theil columns.
struct Cells {
  char name[33];
  char label[257];
  double v[10];
};

// Defines the columns (numeric ones reading v[0..]), sets maxnaml, ends
// the template and publishes it under path; returns the published object.
void* defineTable(RunContext* run, void* t, Cells& cells, const char* const* names, const int* labels, int count,
                  bool withLabel, const char* path, int32_t maxName) {
  wyrdefcol(t, msg(msg235::kDependencyVariableColumnLabel), "Variable", "c", cells.name);
  // Column k reads v[k], so names, labels and the caller's fill function have to agree on one
  // order.
  for (int k = 0; k < count; ++k) wyrdefcol(t, msg(labels[k]), names[k], "n", &cells.v[k]);
  if (withLabel) wyrdefcol(t, msg(msg235::kSolveStatsLabelColumnLabel), "Label", "l", cells.label);
  ObjAttr d[] = {ObjAttr::Text(kOaDynamicName, "maxnaml", 7), ObjAttr::Int(kOaValue, maxName)};
  checked(objsend(t, nullptr, kMsgDynamic, 2, d));
  checked(objsend(t, nullptr, kMsgEndTemplate, 0, nullptr));
  void* mgr = run->ps->outputManager;
  ObjAttr pub[] = {ObjAttr::Obj(kOaUncoded, nullptr), ObjAttr::Obj(kOaUncoded, t), ObjAttr::Text(kOaPath, path, (int64_t)std::strlen(path))};
  const int32_t rc = objsend(mgr, nullptr, kMsgPublish, 3, pub);
  checked(rc);
  // The published object is returned in the first attribute. If publishing fails the template
  // remains open, and deliverTable closes it.
  return rc < 0 ? nullptr : pub[0].value.p;
}

// Closes the table even when it was not published, then delivers what was. The attribute count
// follows the footnotes: 1 with none, 2 with the first, 3 when the second is given.
void deliverTable(RunContext* run, void* t, void* pub, HostString* foot1, HostString* foot2) {
  checked(objsend(t, nullptr, kMsgClose, 0, nullptr));
  if (!pub) return;
  void* mgr = run->ps->outputManager;
  ObjAttr d[] = {ObjAttr::Obj(kOaUncoded, pub), ObjAttr::Str(kOaFootnote, foot1), ObjAttr::Str(kOaFootnote, foot2)};
  checked(objsend(mgr, nullptr, kMsgDeliver, foot2 ? 3 : foot1 ? 2 : 1, d));
}

// One table over the comparison variables; fill copies a variable's
// values into the cells.
template <class Fill>
void printTable(RunContext* run, const char* name, int title, const char* path, const char* const* names,
                const int* labels, int count, HostString* foot1, HostString* foot2, Fill fill) {
  const SolveState* s = run->solve;
  const SolveStats* st = s->stats;
  void* t = createTable(run, name, title);
  if (!t) return;
  Cells cells{};
  void* pub = defineTable(run, t, cells, names, labels, count, st->maxLabel > 0, path, st->maxName);
  const double tol = tolerance(run);
  for (int32_t k = 0; k < st->nCompare; ++k) {
    const int32_t i = st->compare[k];
    std::snprintf(cells.name, sizeof cells.name, "%s", varName(s, i));
    std::snprintf(cells.label, sizeof cells.label, "%s", varLabel(s, i).c_str());
    // The add-row message carries no values: the host picks them up from the bound cells, so name,
    // label and numbers must be filled before it is sent.
    fill(solvestats_values(st, i, tol), cells.v);
    checked(objsend(t, nullptr, kMsgAddRow, 0, nullptr));
  }
  deliverTable(run, t, pub, foot1, foot2);
}

// The log notes of what the statistics left out.
void reportLeftOut(RunContext* run) {
  const SolveState* s = run->solve;
  const SolveStats* st = s->stats;
  for (int32_t k = 0; k < st->nCompare; ++k) {
    const int32_t i = st->compare[k];
    const SolveStatCounts& c = st->counts[i];
    // seen and used differ exactly when a pair was dropped, whether for a missing value or for its
    // size.
    if (c.seen == c.used) continue;
    qzMsgPut(kDomain, msg235::kSolveStatisticsLeaveOut,
             {MsgArg::S(varName(s, i)), MsgArg::I(c.seen - c.used), MsgArg::I(c.seen), MsgArg::I(c.missingActual),
              MsgArg::I(c.missingPredicted)},
             MsgSeverity::Note);
  }
  if (st->tooLarge > 0)
    qzMsgPut(kDomain, msg235::kSolveStatisticsTooLarge, {MsgArg::I(st->tooLarge), MsgArg::D(st->magLimit)},
             MsgSeverity::Warning);
  if (st->undefinedCount > 0)
    qzMsgPut(kDomain, msg235::kRelativeStatisticsUndefined, {MsgArg::I(st->undefinedCount)}, MsgSeverity::Note);
}

}  // namespace

void modstats_statrpt(RunContext* run) {
  SolveState* s = run->solve;
  SolveStats* st = s ? s->stats : nullptr;
  ProcState* ps = run->ps;
  if (!st) return;
  // Nothing was solved: nothing to compare and nothing to say here (the
  // pass has reported the failures).
  bool seen = s->obsProcessed > 0;
  // obsProcessed is reset for each pass, so the counts are asked as well: earlier passes or
  // replicates may have contributed although the last one processed nothing.
  for (int32_t k = 0; k < st->nCompare; ++k) seen = seen || st->counts[st->compare[k]].seen > 0;
  if (!seen) return;
  if (st->nCompare == 0 || st->pairsUsed == 0) {
    qzMsgPut(kDomain, msg235::kNoSolveStatisticsComparisonPairs, {}, MsgSeverity::Warning);
    return;
  }
  // The log notes come before the test of noPrint, so they appear even when the tables are
  // suppressed.
  reportLeftOut(run);
  void* mgr = ps->outputManager;
  if (!mgr || ps->print.noPrint) return;
  const RangeWindow* w = run->ds ? &run->ds->range : nullptr;
  if (w && w->var) {
    char first[40], last[40];
    std::snprintf(first, sizeof first, "%.12g", w->first);
    std::snprintf(last, sizeof last, "%.12g", w->last);
    HostString* title = qzStringFromMsgFmt(kDomain, msg235::kSolveStatisticsRangeTitle,
                                           {MsgArg::S(w->var->name), MsgArg::S(first), MsgArg::S(last)});
    ObjAttr sec[] = {ObjAttr::Int(kOaLevel, 4), ObjAttr::Int(kOaParentLevel, -1), ObjAttr::Str(kOaText, title)};
    objsend(mgr, nullptr, kMsgSection, 3, sec);
  }
  objsend(mgr, nullptr, kMsgSeries, 0, nullptr);
  const bool detail = ps->print.printDetails;
  if (st->stats) {
    bool dropped = false;
    for (int32_t k = 0; k < st->nCompare; ++k) {
      const SolveStatCounts& c = st->counts[st->compare[k]];
      dropped = dropped || c.seen != c.used;
    }
    // These names follow the members of SolveStatValues from nobs on, because the fill function
    // copies nine doubles in one go. Reordering the members means reordering both lists.
    static const char* const dn[] = {"Nobs", "N", "Mean", "StdDev", "MeanPred", "StdDevPred", "Total", "Actual", "Predict"};
    static const int dl[] = {msg235::kSolveStatsNobsLabel,          msg235::kSolveStatsNLabel,
                             msg235::kSolveStatsActualMeanLabel,     msg235::kSolveStatsActualStdDevLabel,
                             msg235::kSolveStatsPredictedMeanLabel,  msg235::kSolveStatsPredictedStdDevLabel,
                             msg235::kSolveStatsMissingTotalLabel,   msg235::kSolveStatsMissingActualLabel,
                             msg235::kSolveStatsMissingPredictedLabel};
    // Whether any pair was dropped decides the template path alone. The same nine columns are
    // defined either way.
    printTable(run, "DescriptiveStatistics", msg235::kDescriptiveStatisticsTitle,
               dropped ? "kym.model.DescStats" : "kym.model.DescStats2", dn, dl, 9, nullptr, nullptr,
               [](const SolveStatValues& v, double* c) { std::memcpy(c, &v.nobs, 9 * sizeof(double)); });
    static const char* const fn[] = {"N", "MeanError", "MeanPctError", "MeanAbsError", "MeanAbsPctError", "RMSError",
                                     "RMSPctError", "RSquare"};
    static const int fl[] = {msg235::kSolveStatsNLabel,           msg235::kSolveStatsMeanErrorLabel,
                             msg235::kSolveStatsMeanPctErrorLabel, msg235::kSolveStatsMeanAbsErrorLabel,
                             msg235::kSolveStatsMeanAbsPctErrorLabel, msg235::kSolveStatsRmsErrorLabel,
                             msg235::kSolveStatsRmsPctErrorLabel,  msg235::kSolveStatsRSquareLabel};
    printTable(run, "FitStatistics", msg235::kFitStatisticsTitle, "kym.model.FitStatistics", fn, fl, 8,
               detail ? msg(msg235::kFitStatisticsFootnote) : nullptr, nullptr,
               [](const SolveStatValues& v, double* c) {
                 // N is not next to the fit statistics in the record, so it is copied by itself.
                 // The seven doubles from meanError to rSquare must stay adjacent and in the order
                 // of the names.
                 c[0] = v.n;
                 std::memcpy(c + 1, &v.meanError, 7 * sizeof(double));
               });
  }
  if (st->theil) {
    // Both Theil tables share these lists, whose order is the index order of theilColumns: the
    // count at 0, the error at 1, the correlation at 2, the shares at 3 to 7 and the two U values
    // at 8 and 9.
    static const char* const tn[] = {"N", "MSE", "CorrR", "BiasUM", "RegUR", "DistUD", "VarUS", "CovarUC", "U1", "U"};
    static const int tl[] = {msg235::kSolveStatsNLabel, msg235::kTheilMseLabel,   msg235::kTheilCorrLabel,
                             msg235::kTheilBiasLabel,   msg235::kTheilRegLabel,   msg235::kTheilDistLabel,
                             msg235::kTheilVarLabel,    msg235::kTheilCovarLabel, msg235::kTheilUOneLabel,
                             msg235::kTheilULabel};
    printTable(run, "TheilStats", msg235::kTheilStatisticsTitle, "kym.model.TheilStats", tn, tl, 10, nullptr, nullptr,
               [](const SolveStatValues& v, double* c) { std::memcpy(c, v.theil, sizeof v.theil); });
    printTable(run, "TheilRelStats", msg235::kTheilRelativeStatisticsTitle, "kym.model.TheilRelStats", tn, tl, 10,
               detail ? msg(msg235::kTheilRelativeChangeFootnote) : nullptr,
               detail ? msg(msg235::kTheilDecompositionFootnote) : nullptr,
               [](const SolveStatValues& v, double* c) { std::memcpy(c, v.rel, sizeof v.rel); });
  }
  // reportLeftOut has put this count in the log; here it goes beside the tables as well, to
  // explain their missing relative statistics.
  if (st->undefinedCount > 0) {
    ObjAttr a[] = {ObjAttr::Str(kOaText, qzStringFromMsgFmt(kDomain, msg235::kRelativeStatisticsUndefined,
                                                        {MsgArg::I(st->undefinedCount)}))};
    objsend(mgr, nullptr, kMsgNote, 1, a);
  }
  ObjAttr end[] = {ObjAttr::Int(kOaCloseLevel, 4)};
  objsend(mgr, nullptr, kMsgSection, 1, end);
}
