// The result tables of one estimation method.
#include "tarvelix/estimate/fitreport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <bit>
#include <cstring>

#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/prob/tdist.h"

namespace {

// Turns the figures of one estimation method into printed tables and fact sheets. The fitrpt_
// functions that return rows or single values do the arithmetic and need no output manager, while
// the helpers in the anonymous namespace build the output objects by numbered messages. A data
// table is created, gets its columns bound to local variables, and is published; then the locals
// are filled and a row message is sent for each row, and the table is closed and delivered. A
// figure that cannot be computed travels as a missing value instead of stopping the table.
constexpr int kDomain = 235;
constexpr double kTiny = 1.491668147e-154;
// Marks a cell that has no meaning in its row, such as R-square for an equation without an actual
// value. kNotEstimated carries another letter, so a parameter with no usable estimate can be told
// from it.
const double kNotApplicable = std::bit_cast<double>(missingLetterBits('A'));
const double kNotEstimated = std::bit_cast<double>(missingLetterBits('B'));

bool usable(double x) { return std::isfinite(x) && !ismissing(x); }

// Missing values pass through unchanged. A usable value below tol becomes 0, and that includes
// negative ones, since the comparison is signed.
double zeroed(double x, double tol) { return usable(x) && x < tol ? 0.0 : x; }

// Both sums must be positive, so a zero numerator gives a missing statistic and not 0.
double durbin(double num, double den) { return num > 0 && den > 0 ? num / den : kMissing; }

// ---------------------------------------------------------------- objects

void checked(int32_t rc) {
  // Only negative codes are failures. They are reported and control returns to the caller, so one
  // failed request does not stop the rest of a table.
  if (rc < 0) qzMsgPutRc((uint32_t)rc);
}

void* createTable(void* mgr, const char* kind, HostString* title, const char* name, bool emptyHeading) {
  // The order of the attributes matters: entry 2 is the slot in which the new object comes back,
  // and the empty heading stands last so that it can be left off by sending a count of 6 instead
  // of 7.
  ObjAttr a[] = {ObjAttr::Text(143, "wyr", 3), ObjAttr::Text(146, kind, (int64_t)std::strlen(kind)),
                 ObjAttr::Obj(144, nullptr), ObjAttr::Int(148, -1), ObjAttr::Str(296, title),
                 ObjAttr::Text(138, name, (int64_t)std::strlen(name)), ObjAttr::Text(267, "", 0)};
  const int32_t rc = objsend(mgr, nullptr, kMsgCreate, emptyHeading ? 7 : 6, a);
  checked(rc);
  return rc < 0 ? nullptr : a[2].value.p;
}

void dynText(void* t, const char* name, HostString* value) {
  ObjAttr a[] = {ObjAttr::Text(311, name, (int64_t)std::strlen(name)), ObjAttr::Str(287, value)};
  checked(objsend(t, nullptr, 316, 2, a));
}

void dynInt(void* t, const char* name, int32_t value) {
  ObjAttr a[] = {ObjAttr::Text(311, name, (int64_t)std::strlen(name)), ObjAttr::Int(287, value)};
  checked(objsend(t, nullptr, 316, 2, a));
}

// Ends the template and publishes the table; returns the published object.
void* publish(void* mgr, void* t, const char* path) {
  checked(objsend(t, nullptr, kMsgEndTemplate, 0, nullptr));
  // The first entry is filled by the request with the published object, the second names the table
  // being published.
  ObjAttr pub[] = {ObjAttr::Obj(0, nullptr), ObjAttr::Obj(0, t),
                   ObjAttr::Text(339, path, (int64_t)std::strlen(path))};
  const int32_t rc = objsend(mgr, nullptr, 422, 3, pub);
  checked(rc);
  return rc < 0 ? nullptr : pub[0].value.p;
}

void deliver(void* mgr, void* t, void* pub, HostString* footnote) {
  // The table is closed even when publishing failed; only the delivery needs the published object.
  checked(objsend(t, nullptr, kMsgClose, 0, nullptr));
  if (!pub) return;
  ObjAttr d[] = {ObjAttr::Obj(0, pub), ObjAttr::Str(378, footnote)};
  // The footnote is the last attribute, so a count of 1 leaves it out when there is none.
  checked(objsend(mgr, nullptr, 428, footnote ? 2 : 1, d));
}

void factInt(void* f, int32_t column, HostString* label, int32_t v) {
  ObjAttr a[] = {ObjAttr::Int(376, column), ObjAttr::Str(296, label), ObjAttr::Int(287, v), ObjAttr::Int(272, 11),
                 ObjAttr::Int(270, 0)};
  checked(objsend(f, nullptr, kMsgAddFact, 5, a));
}

// The stand-in reads a decimals code as a count of decimals, so doubles
// carry the best format of their width instead.
void factDbl(void* f, int32_t column, HostString* label, double v, const char* format = "BEST9.") {
  ObjAttr a[] = {ObjAttr::Int(376, column), ObjAttr::Str(296, label), ObjAttr::Dbl(287, v), ObjAttr::Int(272, 9),
                 ObjAttr::Text(340, format, (int64_t)std::strlen(format))};
  checked(objsend(f, nullptr, kMsgAddFact, 5, a));
}

HostString* msg(int n) { return qzStringFromMsg(kDomain, n); }
HostString* msgFor(int n, const std::string& method) {
  return qzStringFromMsgFmt(kDomain, n, {MsgArg::S(method.c_str())});
}

// Cuts text that is too long to cap - 1 characters and still ends it with a null: a 64-byte name
// buffer keeps 63 characters.
void copyText(char* dst, size_t cap, const std::string& s) { std::snprintf(dst, cap, "%s", s.c_str()); }

// ---------------------------------------------------------------- tables

void residSummary(RunContext* run, const MethodReport& r) {
  void* mgr = run->ps->outputManager;
  const bool dw = run->opts->dw > 0;
  // The Label column is defined only if at least one equation has a label, and columns must be
  // known before the first row, hence this pass over the equations ahead of the table.
  bool labels = false;
  size_t longest = 0;
  for (const ResidEqSums& q : r.eqs) {
    labels = labels || !q.label.empty();
    longest = std::max(longest, q.name.size());
  }
  void* t = createTable(mgr, "data", msgFor(r.converged ? 252 : 253, r.method), "ResidSummary", false);
  if (!t) return;
  // The columns are bound to these variables by address. The row message further down carries no
  // values of its own, so each variable must be set before it is sent and must live until the
  // table is closed.
  char eq[64] = "", label[257] = "";
  double modelDf = 0, errorDf = 0, ss = 0, ms = 0, rmse = 0, rsq = 0, adj = 0, dwv = 0;
  wyrdefcol(t, msg(503), "Equation", "l", eq);
  wyrdefcol(t, msg(501), "ModelDF", "s", &modelDf);
  wyrdefcol(t, msg(504), "ErrorDF", "s", &errorDf);
  wyrdefcol(t, msg(505), "SS", "g", &ss);
  wyrdefcol(t, msg(506), "MS", "g", &ms);
  wyrdefcol(t, msg(507), "RMSE", "g", &rmse);
  wyrdefcol(t, msg(508), "RSquare", "p", &rsq);
  wyrdefcol(t, msg(509), "AdjRSq", "p", &adj);
  if (dw) wyrdefcol(t, msg(510), "Durbin", "s", &dwv);
  if (labels) wyrdefcol(t, msg(522), "Label", "l", label);
  dynText(t, "Esttype", qzStringFromC(r.method.c_str()));
  if (!r.converged) dynText(t, "Converge", msg(578));
  dynInt(t, "maxnaml", fitrpt_maxnaml((int32_t)longest, 0));
  void* pub = publish(mgr, t, "kym.model.ResidSummary");
  // The SINGULAR setting can only lower this limit: 1e-8 still gives 1e-14, while 1e-16 is taken
  // as it is.
  const double tol = std::min(1e-14, run->ps->print.singular > 0 ? run->ps->print.singular : 1e-14);
  for (const ResidEqSums& q : r.eqs) {
    double mean = 0;
    // One equation gives one or two rows. The mean is computed on the way but not printed here.
    for (const ResidRow& row : fitrpt_residrows(q, run->opts->varDef, tol, dw, &mean)) {
      copyText(eq, sizeof eq, row.equation);
      copyText(label, sizeof label, row.label);
      modelDf = row.modelDf;
      errorDf = row.errorDf;
      ss = row.ss;
      ms = row.ms;
      rmse = row.rmse;
      rsq = row.rsq;
      adj = row.adjRsq;
      dwv = row.durbin;
      checked(objsend(t, nullptr, 329, 0, nullptr));
    }
  }
  deliver(mgr, t, pub, nullptr);
}

void parmTable(RunContext* run, const MethodReport& r) {
  void* mgr = run->ps->outputManager;
  bool labels = false;
  size_t longest = 0;
  for (const ParmRow& p : r.parms) {
    labels = labels || !p.label.empty();
    longest = std::max(longest, p.name.size());
  }
  void* t = createTable(mgr, "data", msgFor(r.converged ? 254 : 255, r.method), "ParameterEstimates", false);
  if (!t) return;
  char name[64] = "", label[257] = "";
  double est = 0, se = 0, tv = 0, pv = 0, df = 0;
  wyrdefcol(t, msg(516), "Parameter", "c", name);
  wyrdefcol(t, msg(517), "Estimate", "g", &est);
  wyrdefcol(t, msg(512), "StdErr", "g", &se);
  wyrdefcol(t, msg(514), "tValue", "s", &tv);
  wyrdefcol(t, msg(513), "Probt", "p", &pv);
  if (labels) wyrdefcol(t, msg(522), "Label", "l", label);
  wyrdefcol(t, msg(1240), "DF", "s", &df);
  dynText(t, "Esttype", qzStringFromC(r.method.c_str()));
  dynInt(t, "maxnaml", fitrpt_maxnaml((int32_t)longest, 0));
  if (!r.converged) dynText(t, "Converge", msg(578));
  dynText(t, "Parms", msg(516));
  void* pub = publish(mgr, t, "kym.model.ParameterEstimates");
  bool footnote = false;
  for (const ParmRow& p : r.parms) {
    copyText(name, sizeof name, p.name);
    copyText(label, sizeof label, p.label);
    est = p.estimate;
    se = p.stdErr;
    df = p.df;
    // Sets both tv and pv in every case, so no value is left over from the previous parameter's
    // row.
    fitrpt_ttest(p.estimate, p.stdErr, p.df, p.status, p.isParm, &tv, &pv);
    // A single parameter with a status other than '1' is enough to put the footnote under the
    // table.
    footnote = footnote || p.status != '1';
    checked(objsend(t, nullptr, 329, 0, nullptr));
  }
  deliver(mgr, t, pub, footnote ? msg(251) : nullptr);
}

void estSummary(RunContext* run, const MethodReport& r) {
  void* mgr = run->ps->outputManager;
  const bool pairwise = run->ps->print.missingPairwise;
  void* f = createTable(mgr, "factoid", msgFor(230, r.method), pairwise ? "EstSummaryMiss" : "EstSummaryStats", true);
  if (!f) return;
  {
    const char* path = pairwise ? "kym.model.EstSummaryMiss" : "kym.model.EstSummaryStats";
    ObjAttr pub[] = {ObjAttr::Obj(0, nullptr), ObjAttr::Obj(0, f),
                     ObjAttr::Text(339, path, (int64_t)std::strlen(path))};
    checked(objsend(mgr, nullptr, 422, 3, pub));
  }
  const double big = 1.7976931348623157e308;
  factInt(f, 1, msg(486), r.nused);
  factInt(f, 1, msg(574), r.nmiss);
  factDbl(f, 2, msg(729), r.objective);
  const double n = r.nused;
  // Testing against big / n before multiplying keeps the product from overflowing, and n > 0 is
  // tested first so that the division is defined. With no observations the fact is missing.
  factDbl(f, 2, msg(730), n > 0 && r.objective < big / n ? r.objective * n : kMissing);
  // The sum of weights is shown only when it differs from the observation count.
  if (r.sumW != n) factDbl(f, 1, msg(487), r.sumW);
  checked(objsend(f, nullptr, kMsgClose, 0, nullptr));
}

// The residual covariance of the method, or its correlations.
void residCov(RunContext* run, const MethodReport& r, bool corr) {
  const int32_t n = (int32_t)r.eqs.size();
  // The matrix must be full n by n; without equations or with another size no table is made.
  if (n == 0 || r.s.size() != (size_t)n * n) return;
  // Holds the lower triangle row by row, element (i, j) with j <= i at i(i+1)/2 + j. Three
  // equations take 6 values, and element (2, 1) is at index 4.
  std::vector<double> packed((size_t)n * (n + 1) / 2);
  for (int32_t i = 0, k = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) packed[(size_t)k++] = r.s[(size_t)i * n + j];
  const double tol = run->ps->print.singular > 0 ? run->ps->print.singular : 1e-12;
  if (corr) fitrpt_corrpacked(packed.data(), n, tol);
  std::vector<const char*> names((size_t)n);
  for (int32_t i = 0; i < n; ++i) names[(size_t)i] = r.eqs[(size_t)i].name.c_str();
  std::vector<HostString*> work((size_t)n);
  wyrmatrix(run->ps->outputManager, qzStringFromC(corr ? "kym.model.CorrResiduals" : "kym.model.CovResiduals"),
            work.data(), packed.data(), n, names.data(), corr ? 7 : 12, corr ? 4 : 0,
            msgFor(corr ? 1242 : 1241, r.method), qzStringFromC(""),
            qzStringFromC(corr ? "CorrResiduals" : "CovResiduals"));
}

}  // namespace

// Scales a packed covariance matrix to correlations in place. For the packed values 4, 3, 9 the
// deviations are 2 and 3, and the result is 1, 0.5, 1.
void fitrpt_corrpacked(double* m, int32_t n, double tol) {
  std::vector<double> sd((size_t)n);
  for (int32_t i = 0; i < n; ++i) {
    // The variance must be read before the inner loop, whose last step replaces this diagonal
    // element. The deviations of earlier rows are already in sd, so one pass is enough.
    const double v = m[(size_t)i * (i + 1) / 2 + i];
    sd[(size_t)i] = v > 0 ? std::sqrt(v) : 0.0;
    for (int32_t j = 0; j <= i; ++j) {
      double& c = m[(size_t)i * (i + 1) / 2 + j];
      const double d = sd[(size_t)j] * sd[(size_t)i];
      // The tolerance applies to the product of the two deviations. An equation with no positive
      // variance gets zeros in its row and column, its diagonal included, for any tolerance of
      // zero or more.
      c = d > tol ? c / d : 0.0;
    }
  }
}

// Builds the summary rows of one equation. The first row uses the sum of squares of the predicted
// values when there is an actual value; a second row for the equation's own residual follows if
// that sum differs. Statistics start as missing and are filled only where their divisors allow.
// `mean` may be null and is left untouched when no mean can be formed.
std::vector<ResidRow> fitrpt_residrows(const ResidEqSums& q, const char* vardef, double tol, bool dw, double* mean) {
  std::vector<ResidRow> rows;
  const double nE = q.nobs;
  const double V = vardef_divisor(vardef, nE, q.modelDf, q.sumW);
  ResidRow a{q.name, q.label, q.modelDf, 0, 0, kMissing, kMissing, kMissing, kMissing, kMissing};
  double dfe;
  bool split = false;
  if (!q.hasActual) {
    a.ss = q.sse;
    dfe = nE - q.modelDf;
  } else {
    a.ss = q.ssePred;
    dfe = q.nobs - q.modelDf;
    // A relative comparison, so rounding differences do not produce a second row. Sums of 50 and
    // 40 give 10 / 90 and split; the 1e-8 keeps the divisor above zero when both sums are 0.
    split = std::fabs(a.ss - q.sse) / (q.sse + 1e-8 + a.ss) > 1.110223024625157e-12;
  }
  if (dfe >= 1 && V > kTiny) a.ms = a.ss / V;
  if (usable(a.ms)) a.rmse = std::sqrt(a.ms);
  if (q.hasActual) {
    if (dfe >= 1 && q.sumW > kTiny) {
      const double m = q.sumActual / q.sumW;
      if (mean) *mean = m;
      // Corrected total sum of squares. Actual values 1, 2, 3 with unit weights give 14 - 3 * 2 *
      // 2 = 2.
      const double sst = q.sumActual2 - q.sumW * m * m;
      if (sst > kTiny) {
        a.rsq = 1 - a.ss / sst;
        // With 3 observations, 2 model parameters and an R-square of 0.75 there is 1 error degree
        // of freedom, and the result is 1 - 2 * 0.25 / 1 = 0.5.
        a.adjRsq = 1 - (q.nobs - 1) * (1 - a.rsq) / dfe;
      }
    }
  } else {
    a.rsq = a.adjRsq = kNotApplicable;
  }
  // When the equation splits, the Durbin-Watson value belongs to the residual row below, so this
  // row is marked as not applicable.
  if (dw) a.durbin = split ? kNotApplicable : durbin(q.dwNum, q.dwDen);
  // Done after RMSE is taken from the unrounded mean square: a mean square of 1e-16 becomes 0
  // while its root of 1e-8 stays.
  a.ss = zeroed(a.ss, tol);
  a.ms = zeroed(a.ms, tol);
  a.rmse = zeroed(a.rmse, tol);
  a.errorDf = std::max(dfe, 0.0);
  rows.push_back(a);
  if (split) {
    ResidRow b{q.eqName, q.label, kNotApplicable, a.errorDf, q.sse, kMissing, kMissing,
               kNotApplicable, kNotApplicable, kMissing};
    if (nE - q.modelDf >= 1 && V > kTiny) b.ms = q.sse / V;
    if (usable(b.ms)) b.rmse = std::sqrt(b.ms);
    if (dw) b.durbin = durbin(q.dwNum, q.dwDen);
    rows.push_back(b);
  }
  return rows;
}

// Rounds to the nearest whole number with exact halves going down, and never below 1: 10.5 gives
// 10, 10.6 gives 11 and 0.2 gives 1.
int32_t fitrpt_tdf(double df) { return std::max<int32_t>(1, (int32_t)std::trunc(df + 0.4999999999999)); }

// Writes both t and p on every path. A status other than '1' marks both as not estimated; a
// standard error that is missing or not positive makes both missing.
void fitrpt_ttest(double est, double se, double df, char status, bool isParm, double* t, double* p) {
  if (status != '1') {
    *t = *p = kNotEstimated;
    return;
  }
  *t = usable(se) && se > 0 && usable(est) ? est / se : kMissing;
  if (!usable(*t)) {
    *p = kMissing;
    return;
  }
  const int32_t v = fitrpt_tdf(df);
  *p = isParm ? prob_t2(*t * *t, v) : tbeta_tail(*t, v);
}

// Names shorter than 12 characters still get a width of 12.
int32_t fitrpt_maxnaml(int32_t longest, int32_t extra) { return std::max(12, longest + extra); }

void fitrpt_tables(RunContext* run, const MethodReport& r) {
  // Nothing is sent, not even the opening message, without an output manager or with printing
  // turned off.
  if (!run->ps->outputManager || run->ps->print.noPrint) return;
  checked(objsend(run->ps->outputManager, nullptr, 435, 0, nullptr));
  residSummary(run, r);
  parmTable(run, r);
  estSummary(run, r);
  if (run->opts->covs) residCov(run, r, false);
  if (run->opts->corrs) residCov(run, r, true);
}

// The degrees of freedom are the moments in excess of the parameters: 8 moments and 5 parameters
// leave 3. With none left the statistic is still reported but its probability stays missing. nobs
// only decides whether there is a statistic; it does not scale it.
GmmTestRow fitrpt_gmmrow(int32_t moments, int32_t nparm, double objectiveSum, int32_t nobs) {
  GmmTestRow r{moments - nparm, kMissing, kMissing};
  if (nobs > 0 && usable(objectiveSum)) r.statistic = objectiveSum;
  if (r.df >= 1 && usable(r.statistic)) r.prob = chisq_upper(r.statistic, r.df);
  return r;
}

void fitrpt_gmmtest(RunContext* run, int32_t moments, int32_t nparm, double objectiveSum, int32_t nobs) {
  void* mgr = run->ps->outputManager;
  if (!mgr) return;
  void* t = createTable(mgr, "data", msg(66), "GMMTestStats", false);
  if (!t) return;
  char test[257] = "";
  int32_t df = 0;
  double stat = 0, prob = 0;
  wyrdefcol(t, msg(99), "Test", "l", test);
  wyrdefcol(t, msg(121), "DofF", "L", &df);
  wyrdefcol(t, msg(276), "Statistic", "s", &stat);
  wyrdefcol(t, msg(636), "Prob", "p", &prob);
  dynText(t, "tabletitle", msg(66));
  dynText(t, "statlbl", msg(276));
  void* pub = publish(mgr, t, "kym.model.GMMTestStats");
  const GmmTestRow row = fitrpt_gmmrow(moments, nparm, objectiveSum, nobs);
  // Fills the buffer bound to the Test column, so it has to come before the row message.
  qzMsgFormat(kDomain, 825, {}, test, sizeof test);
  df = row.df;
  stat = row.statistic;
  prob = row.prob;
  checked(objsend(t, nullptr, 329, 0, nullptr));
  deliver(mgr, t, pub, nullptr);
}
