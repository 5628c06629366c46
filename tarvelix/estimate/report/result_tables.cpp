// The result tables of one estimation method.
#include "tarvelix/estimate/report/result_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <bit>
#include <cstring>

#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "tarvelix/estimate/report/goodness_of_fit.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/prob/tdist.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;
// Missing values with a letter, so a table can say why a number is absent. The first goes where a
// statistic has no meaning for the row, such as the R-squares of an equation in general form; the
// second replaces t value and probability of a row that was not estimated.
const double kNotApplicable = std::bit_cast<double>(missingLetterBits('A'));
const double kNotEstimated = std::bit_cast<double>(missingLetterBits('B'));



// Gives a missing value unless both sums are positive, so no division by zero can happen; a NaN in
// either sum fails the comparison and ends as missing too.
double durbin(double num, double den) { return num > 0 && den > 0 ? num / den : kMissing; }

// ---------------------------------------------------------------- objects

void checked(int32_t rc) {
  // Reports a negative host return code as a message and lets the caller go on. Callers that
  // depend on the result, such as createTable, must test the code again themselves.
  if (rc < 0) qzMsgPutRc((uint32_t)rc);
}

// Creates an output object and returns it, or null after reporting the failure. The order of the
// attributes matters: the host's answer is read back from a[2], and the heading stands last so
// that a count of 6 leaves it out.
void* createTable(void* mgr, const char* kind, HostString* title, const char* name, bool emptyHeading) {
  ObjAttr a[] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, kind, (int64_t)std::strlen(kind)),
                 ObjAttr::Obj(kOaNewObject, nullptr), ObjAttr::Int(kOaParentLevel, -1), ObjAttr::Str(kOaLabel, title),
                 ObjAttr::Text(kOaName, name, (int64_t)std::strlen(name)), ObjAttr::Text(kOaHeading, "", 0)};
  const int32_t rc = objsend(mgr, nullptr, kMsgCreate, emptyHeading ? 7 : 6, a);
  checked(rc);
  return rc < 0 ? nullptr : a[2].value.p;
}

// Sets a text the template refers to by name. In this file the dynamic values are set after the
// columns are defined and before publish ends the template.
void dynText(void* t, const char* name, HostString* value) {
  ObjAttr a[] = {ObjAttr::Text(kOaDynamicName, name, (int64_t)std::strlen(name)), ObjAttr::Str(kOaValue, value)};
  checked(objsend(t, nullptr, kMsgDynamic, 2, a));
}

void dynInt(void* t, const char* name, int32_t value) {
  ObjAttr a[] = {ObjAttr::Text(kOaDynamicName, name, (int64_t)std::strlen(name)), ObjAttr::Int(kOaValue, value)};
  checked(objsend(t, nullptr, kMsgDynamic, 2, a));
}

// Ends the template and publishes the table; returns the published object.
void* publish(void* mgr, void* t, const char* path) {
  // The template is ended before the publish request, so columns and dynamic values must be
  // complete by now. Rows are added afterwards, between publish and deliver.
  checked(objsend(t, nullptr, kMsgEndTemplate, 0, nullptr));
  ObjAttr pub[] = {ObjAttr::Obj(kOaUncoded, nullptr), ObjAttr::Obj(kOaUncoded, t),
                   ObjAttr::Text(kOaPath, path, (int64_t)std::strlen(path))};
  // The published object comes back in pub[0], which goes in as null.
  const int32_t rc = objsend(mgr, nullptr, kMsgPublish, 3, pub);
  checked(rc);
  return rc < 0 ? nullptr : pub[0].value.p;
}

// Closes the table even when publishing failed, so that a table once created does not stay open;
// without a published object there is nothing to deliver. A null footnote is dropped by passing a
// count of 1.
void deliver(void* mgr, void* t, void* pub, HostString* footnote) {
  checked(objsend(t, nullptr, kMsgClose, 0, nullptr));
  if (!pub) return;
  ObjAttr d[] = {ObjAttr::Obj(kOaUncoded, pub), ObjAttr::Str(kOaFootnote, footnote)};
  checked(objsend(mgr, nullptr, kMsgDeliver, footnote ? 2 : 1, d));
}

// Width 11 holds every int32_t, since the longest, -2147483648, has 11 characters with its sign.
void factInt(void* f, int32_t column, HostString* label, int32_t v) {
  ObjAttr a[] = {ObjAttr::Int(kOaFactColumn, column), ObjAttr::Str(kOaLabel, label), ObjAttr::Int(kOaValue, v), ObjAttr::Int(kOaWidth, 11),
                 ObjAttr::Int(kOaDecimals, 0)};
  checked(objsend(f, nullptr, kMsgAddFact, 5, a));
}

// The stand-in reads a decimals code as a count of decimals, so doubles
// carry the best format of their width instead.
void factDbl(void* f, int32_t column, HostString* label, double v, const char* format = "BEST9.") {
  ObjAttr a[] = {ObjAttr::Int(kOaFactColumn, column), ObjAttr::Str(kOaLabel, label), ObjAttr::Dbl(kOaValue, v), ObjAttr::Int(kOaWidth, 9),
                 ObjAttr::Text(kOaFormat, format, (int64_t)std::strlen(format))};
  checked(objsend(f, nullptr, kMsgAddFact, 5, a));
}

HostString* msg(int n) { return qzStringFromMsg(kDomain, n); }
// Singularity criterion for the matrix routines: the user's value when it is positive, otherwise
// 1e-12.
double singular(RunContext* run) { return run->ps->print.singular > 0 ? run->ps->print.singular : 1e-12; }
HostString* msgFor(int n, const std::string& method) {
  return qzStringFromMsgFmt(kDomain, n, {MsgArg::S(method.c_str())});
}

// Copies into a fixed buffer in place, cutting the text to cap - 1 characters and ending it with a
// NUL. The columns were defined with the buffer's address, so the text has to land there and not
// in a new string.
void copyText(char* dst, size_t cap, const std::string& s) { std::snprintf(dst, cap, "%s", s.c_str()); }

// ---------------------------------------------------------------- tables

void residSummary(RunContext* run, const MethodReport& r) {
  void* mgr = run->ps->outputManager;
  const bool dw = run->opts->dw > 0;
  // A first pass over the equations decides whether the Label column exists at all and how wide
  // the names are; both must be known before the columns are defined.
  bool labels = false;
  size_t longest = 0;
  for (const ResidEqSums& q : r.eqs) {
    labels = labels || !q.label.empty();
    longest = std::max(longest, q.name.size());
  }
  void* t = createTable(mgr, "data", msgFor(r.converged ? 252 : 253, r.method), "ResidSummary", false);
  if (!t) return;
  // Cells of the table: each column is defined with the address of one of these locals. A row is
  // made by assigning the locals and then sending kMsgAddRow, so they must live until the last row
  // is added, and a value not reassigned would carry over from the row before.
  char eq[64] = "", label[257] = "";
  double modelDf = 0, errorDf = 0, ss = 0, ms = 0, rmse = 0, rsq = 0, adj = 0, dwv = 0;
  wyrdefcol(t, msg(msg235::kFitSummaryEquationColumnLabel), "Equation", "l", eq);
  wyrdefcol(t, msg(msg235::kDfModel), "ModelDF", "s", &modelDf);
  wyrdefcol(t, msg(msg235::kDfError), "ErrorDF", "s", &errorDf);
  wyrdefcol(t, msg(msg235::kSse), "SS", "g", &ss);
  wyrdefcol(t, msg(msg235::kMse), "MS", "g", &ms);
  wyrdefcol(t, msg(msg235::kRootMse), "RMSE", "g", &rmse);
  wyrdefcol(t, msg(msg235::kRSquare), "RSquare", "p", &rsq);
  wyrdefcol(t, msg(msg235::kAdjRSq), "AdjRSq", "p", &adj);
  if (dw) wyrdefcol(t, msg(msg235::kDurbinWatson), "Durbin", "s", &dwv);
  if (labels) wyrdefcol(t, msg(msg235::kResultTableLabelColumnLabel), "Label", "l", label);
  dynText(t, "Esttype", qzStringFromC(r.method.c_str()));
  if (!r.converged) dynText(t, "Converge", msg(msg235::kResultTableNotConvergedNote));
  // Room for the variance equations' names beside the equations'.
  dynInt(t, "maxnaml", fitrpt_maxnaml((int32_t)longest, r.varEqs ? 6 : 0));
  void* pub = publish(mgr, t, "kym.model.ResidSummary");
  // Tolerance for calling a fit exact. The user's criterion can tighten it but not loosen it: 1e-8
  // leaves 1e-14, while 1e-16 is taken as it is.
  const double tol = std::min(1e-14, run->ps->print.singular > 0 ? run->ps->print.singular : 1e-14);
  for (const ResidEqSums& q : r.eqs) {
    double mean = 0;
    // An equation yields one row, or two when its predicted and its estimation residuals have
    // different sums of squares.
    for (const ResidRow& row : fitrpt_residrows(q, run->opts->varDivisor, tol, dw, &mean)) {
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
      checked(objsend(t, nullptr, kMsgAddRow, 0, nullptr));
    }
  }
  // An equation in general form shows .A for its R-squares: say why.
  const bool generalForm = std::any_of(r.eqs.begin(), r.eqs.end(), [](const ResidEqSums& q) { return !q.hasActual; });
  deliver(mgr, t, pub, generalForm ? msg(msg235::kGeneralFormRSquareFootnote) : nullptr);
}

// The parameter table of a method, or in term mode the TermEstimates of
// an ESTIMATE statement. The rows' values go to the table as they are;
// rows that are not estimated show .B in tValue and Probt with a footnote.
void parmTable(RunContext* run, const MethodReport& r, const std::vector<ParmRow>& rows, bool termMode) {
  void* mgr = run->ps->outputManager;
  bool labels = false;
  size_t longest = 0;
  for (const ParmRow& p : rows) {
    labels = labels || !p.label.empty();
    longest = std::max(longest, p.name.size());
  }
  const int title = termMode ? (r.converged ? 610 : 611) : (r.converged ? 254 : 255);
  void* t = createTable(mgr, "data", msgFor(title, r.method), termMode ? "TermEstimates" : "ParameterEstimates",
                        false);
  if (!t) return;
  char name[64] = "", label[257] = "";
  // These cells work as in residSummary: the columns hold their addresses, and every row
  // overwrites them before it is added.
  double est = 0, se = 0, tv = 0, pv = 0, df = 0, fs = 0;
  // ESTIMATE terms have no first-stage regression value, so the column is left out in term mode
  // even if the method computed such R-squares.
  const bool fsCol = r.fsrsq && !termMode;
  wyrdefcol(t, msg(termMode ? 488 : 516), "Parameter", "c", name);
  wyrdefcol(t, msg(msg235::kEstimate), "Estimate", "g", &est);
  wyrdefcol(t, msg(msg235::kApproxStdErr), "StdErr", "g", &se);
  wyrdefcol(t, msg(msg235::kTValue), "tValue", "s", &tv);
  wyrdefcol(t, msg(msg235::kApproxPrT), "Probt", "p", &pv);
  if (fsCol) wyrdefcol(t, msg(msg235::kFirstStageRSquare), "FsRSq", "p", &fs);
  if (labels) wyrdefcol(t, msg(msg235::kResultTableLabelColumnLabel), "Label", "l", label);
  wyrdefcol(t, msg(msg235::kParameterTableDfColumnLabel), "DF", "s", &df);
  dynText(t, "Esttype", qzStringFromC(r.method.c_str()));
  dynInt(t, "maxnaml", fitrpt_maxnaml((int32_t)longest, 0));
  if (!r.converged) dynText(t, "Converge", msg(msg235::kResultTableNotConvergedNote));
  if (!termMode) dynText(t, "Parms", msg(msg235::kParameterColumnLabel));
  void* pub = publish(mgr, t, "kym.model.ParameterEstimates");
  bool footnote = false, dependent = false;
  for (const ParmRow& p : rows) {
    copyText(name, sizeof name, p.name);
    copyText(label, sizeof label, p.label);
    est = p.estimate;
    se = p.stdErr;
    df = p.df;
    fs = p.fsrsq;
    // Rows of terms carry isParm false just as restriction rows do, so termMode is what gives them
    // the same probability function as parameters. Restriction rows in the parameter table take
    // the other one.
    fitrpt_tprob(p.tValue, p.df, p.status, p.isParm || termMode, &tv, &pv);
    // Two reasons for a missing test are tracked apart, because each has its own footnote: linear
    // dependence, and any other status than '1'.
    footnote = footnote || (p.status != '1' && p.status != kParmDependent);
    dependent = dependent || p.status == kParmDependent;
    checked(objsend(t, nullptr, kMsgAddRow, 0, nullptr));
  }
  HostString* note = nullptr;
  // When both reasons occur, the two messages are joined with a line break into one footnote.
  // Should either fail to format, note stays null and the table is delivered without a footnote.
  if (footnote && dependent) {
    char held[256], dep[256];
    if (qzMsgFormat(kDomain, msg235::kParameterNotEstimatedHeldActive, {}, held, sizeof held) >= 0 && qzMsgFormat(kDomain, msg235::kParameterLinearlyDependentOtherParameters, {}, dep, sizeof dep) >= 0)
      note = qzStringFormat("%s\n%s", held, dep);
  } else if (footnote || dependent) {
    note = msg(footnote ? 251 : 1272);
  }
  deliver(mgr, t, pub, note);
}

// A packed symmetric matrix with the same names for rows and columns.
void namedMatrix(RunContext* run, const char* path, const char* name, HostString* title, std::vector<double> packed,
                 const std::vector<std::string>& names, bool corr) {
  // The matrix is the lower triangle by rows, n(n+1)/2 values, in the order of names. It is taken
  // by value, so whatever wyrmatrix does with the buffer it gets cannot reach the caller's matrix.
  const int32_t n = (int32_t)names.size();
  if (n == 0) return;
  // These pointers refer to the strings in names, which the caller keeps alive for the duration of
  // the call.
  std::vector<const char*> labels((size_t)n);
  for (int32_t i = 0; i < n; ++i) labels[(size_t)i] = names[(size_t)i].c_str();
  std::vector<HostString*> work((size_t)n);
  wyrmatrix(run->ps->outputManager, qzStringFromC(path), work.data(), packed.data(), n, labels.data(),
            corr ? 7 : 12, corr ? 4 : 0, title, qzStringFromC(""), qzStringFromC(name));
}

// The results of the ESTIMATE statements: each statement's table, or the
// message that says why it has none, and the covariance or correlation
// of its terms on request.
void termTables(RunContext* run, const MethodReport& r) {
  for (const TermTable& tt : r.terms) {
    // A statement that failed gets its message in place of all its output; the statements after it
    // are still reported.
    if (tt.failMsg) {
      qzMsgPut(kDomain, tt.failMsg);
      continue;
    }
    parmTable(run, r, tt.rows, true);
    std::vector<std::string> names;
    for (const ParmRow& p : tt.rows) names.push_back(p.name);
    if (tt.covb)
      namedMatrix(run, "kym.model.CovB", "CovB", msgFor(1206, r.method), tt.cov, names, false);
    if (tt.corrb) {
      // fitrpt_corrpacked overwrites its input, and the stored covariance belongs to the const
      // report, so the scaling is done on a copy.
      std::vector<double> c = tt.cov;
      fitrpt_corrpacked(c.data(), (int32_t)names.size(), singular(run));
      namedMatrix(run, "kym.model.CorrB", "CorrB", msgFor(1207, r.method), c, names, true);
    }
  }
}

// A factoid published under its path; null when it cannot be created.
void* factoid(void* mgr, HostString* title, const char* name, const char* path) {
  // Returns the factoid itself, not the published reference. A publish failure is reported but the
  // object is still returned, so the caller adds its facts and must send kMsgClose in either case.
  void* f = createTable(mgr, "factoid", title, name, true);
  if (!f) return nullptr;
  ObjAttr pub[] = {ObjAttr::Obj(kOaUncoded, nullptr), ObjAttr::Obj(kOaUncoded, f), ObjAttr::Text(kOaPath, path, (int64_t)std::strlen(path))};
  checked(objsend(mgr, nullptr, kMsgPublish, 3, pub));
  return f;
}

void estSummary(RunContext* run, const MethodReport& r) {
  void* mgr = run->ps->outputManager;
  const bool pairwise = run->ps->print.missingPairwise;
  void* f = pairwise ? factoid(mgr, msgFor(230, r.method), "EstSummaryMiss", "kym.model.EstSummaryMiss")
                     : factoid(mgr, msgFor(230, r.method), "EstSummaryStats", "kym.model.EstSummaryStats");
  if (!f) return;
  // Largest finite double. Comparing the objective with big / n before multiplying keeps objective
  // times n from overflowing; a product that would not fit is shown as missing.
  const double big = 1.7976931348623157e308;
  const double n = r.nused;
  if (pairwise) {
    // With pairwise deletion the equations use different numbers of observations, so their average
    // stands in for n.
    const double m = fitrpt_pairwiseobs(r.nused, r.eqMissing);
    factDbl(f, 1, msg(msg235::kAverageObservationsUsed), m);
    factDbl(f, 1, msg(msg235::kObjectiveAverageN), m > 0 && r.objective < big / m ? m * r.objective : kMissing);
  } else {
    factInt(f, 1, msg(msg235::kFitObservationsUsedLabel), r.nused);
    factInt(f, 1, msg(msg235::kObservationsMissingValues), r.nmiss);
    factDbl(f, 2, msg(msg235::kObjective), r.objective);
    factDbl(f, 2, msg(msg235::kObjectiveN), n > 0 && r.objective < big / n ? r.objective * n : kMissing);
  }
  // Shown when the weights change something: unit weights add up to exactly the number of
  // observations, and then the line would repeat that count.
  if (r.sumW != n) factDbl(f, 1, msg(msg235::kSumWeights), r.sumW);
  checked(objsend(f, nullptr, kMsgClose, 0, nullptr));
}

// The RANGE variable and its first and last values used.
void rangeInfo(RunContext* run, const MethodReport& r) {
  if (r.rangeVar.empty()) return;
  void* f = factoid(run->ps->outputManager, msg(msg235::kRangeInformation), "RangeInfo", "kym.model.RangeInfo");
  if (!f) return;
  // Built by hand because the value is text, while factInt and factDbl take numbers.
  ObjAttr a[] = {ObjAttr::Int(kOaFactColumn, 1), ObjAttr::Str(kOaLabel, msg(msg235::kRangeInfoVariableLabel)),
                 ObjAttr::Text(kOaValue, r.rangeVar.c_str(), (int64_t)r.rangeVar.size())};
  checked(objsend(f, nullptr, kMsgAddFact, 3, a));
  factDbl(f, 2, msg(msg235::kRangeInfoFirstLabel), r.rangeFirst);
  factDbl(f, 3, msg(msg235::kRangeInfoLastLabel), r.rangeLast);
  checked(objsend(f, nullptr, kMsgClose, 0, nullptr));
}

// The residual covariance of the method, or its correlations.
void residCov(RunContext* run, const MethodReport& r, bool corr) {
  const int32_t n = (int32_t)r.eqs.size();
  // The covariance must be a full n by n matrix for the equations of this report; with any other
  // size nothing is printed and no message is given.
  if (n == 0 || r.s.size() != (size_t)n * n) return;
  std::vector<double> packed((size_t)n * (n + 1) / 2);
  // Packs the lower triangle by rows, (0,0), (1,0), (1,1), (2,0) and so on, the layout
  // fitrpt_corrpacked and namedMatrix expect. For 3 equations that is 6 values.
  for (int32_t i = 0, k = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) packed[(size_t)k++] = r.s[(size_t)i * n + j];
  if (corr) fitrpt_corrpacked(packed.data(), n, singular(run));
  std::vector<std::string> names;
  for (const ResidEqSums& q : r.eqs) names.push_back(q.name);
  namedMatrix(run, corr ? "kym.model.CorrResiduals" : "kym.model.CovResiduals", corr ? "CorrResiduals" : "CovResiduals",
              msgFor(corr ? 1242 : 1241, r.method), packed, names, corr);
}

// With COVS and PRINTALL: the determinant of the residual covariance and,
// when it is not singular, its inverse (the weight a system method takes).
void residCovInverse(RunContext* run, const MethodReport& r) {
  const int32_t n = (int32_t)r.eqs.size();
  if (n == 0 || r.s.size() != (size_t)n * n) return;
  std::vector<double> inv;
  // For a singular matrix the determinant is 0 and inv is empty: the factoid with the 0 is still
  // published, and the matrix below is skipped.
  const double det = fitrpt_detinverse(r.s, n, singular(run), &inv);
  if (void* f = factoid(run->ps->outputManager, msgFor(212, r.method), "DetResidCov", "kym.model.DetResidCov")) {
    factDbl(f, 1, msgFor(212, r.method), det);
    checked(objsend(f, nullptr, kMsgClose, 0, nullptr));
  }
  if (inv.empty()) return;
  std::vector<double> packed((size_t)n * (n + 1) / 2);
  for (int32_t i = 0, k = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) packed[(size_t)k++] = inv[(size_t)i * n + j];
  std::vector<std::string> names;
  for (const ResidEqSums& q : r.eqs) names.push_back(q.name);
  namedMatrix(run, "kym.model.InvCovResiduals", "InvCovResiduals", msgFor(213, r.method), packed, names, false);
}

}  // namespace

// Gauss-Jordan elimination with row exchanges: x starts as the identity and gets every row
// operation that turns m into the identity, so it ends as the inverse. The determinant is the
// product of the pivots. For {4, 2, 2, 3} the pivots are 4 and 2, the determinant is 8 and the
// inverse is {0.375, -0.25, -0.25, 0.5}.
double fitrpt_detinverse(const std::vector<double>& a, int32_t n, double tol, std::vector<double>* inv) {
  inv->clear();
  std::vector<double> m(a), x((size_t)n * n, 0.0);
  for (int32_t i = 0; i < n; ++i) x[(size_t)i * n + i] = 1.0;
  double scale = 0, det = 1;
  // The largest diagonal value in size sets the scale for the pivot test, which makes the test
  // independent of the units of the data. A scale of 0, as for n = 0, or an infinite one counts as
  // singular before any elimination.
  for (int32_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(m[(size_t)i * n + i]));
  bool singularFound = !(scale > 0) || !std::isfinite(scale);
  for (int32_t c = 0; c < n && !singularFound; ++c) {
    // Takes the largest remaining entry of the column as pivot, which limits the growth of
    // rounding errors.
    int32_t p = c;
    for (int32_t r = c + 1; r < n; ++r)
      if (std::fabs(m[(size_t)r * n + c]) > std::fabs(m[(size_t)p * n + c])) p = r;
    const double d = m[(size_t)p * n + c];
    // Written as a negated comparison so that a NaN pivot counts as singular as well.
    if (!(std::fabs(d) > tol * scale)) {
      singularFound = true;
      break;
    }
    if (p != c) {
      for (int32_t k = 0; k < n; ++k) {
        std::swap(m[(size_t)p * n + k], m[(size_t)c * n + k]);
        std::swap(x[(size_t)p * n + k], x[(size_t)c * n + k]);
      }
      // Exchanging two rows changes the sign of the determinant.
      det = -det;
    }
    det *= d;
    for (int32_t k = 0; k < n; ++k) {
      m[(size_t)c * n + k] /= d;
      x[(size_t)c * n + k] /= d;
    }
    for (int32_t r = 0; r < n; ++r) {
      if (r == c) continue;
      // The factor is copied first, because the loop below overwrites the entry it comes from.
      const double f = m[(size_t)r * n + c];
      if (f == 0) continue;
      for (int32_t k = 0; k < n; ++k) {
        m[(size_t)r * n + k] -= f * m[(size_t)c * n + k];
        x[(size_t)r * n + k] -= f * x[(size_t)c * n + k];
      }
    }
  }
  // The output was cleared on entry, so an empty inverse together with 0 tells the caller the
  // matrix is singular. The half-reduced x is never handed out.
  if (singularFound) return 0.0;
  *inv = std::move(x);
  return det;
}

// Turns a packed covariance matrix into correlations in place, in a single pass. Row i needs the
// deviations of columns 0 to i, and those are known by then. For {4, 2, 9} the deviations are 2
// and 3, and the result is {1, 0.333, 1}.
void fitrpt_corrpacked(double* m, int32_t n, double tol) {
  std::vector<double> sd((size_t)n);
  for (int32_t i = 0; i < n; ++i) {
    // The variance has to be read before the inner loop, which overwrites the diagonal entry at j
    // = i.
    const double v = m[(size_t)i * (i + 1) / 2 + i];
    sd[(size_t)i] = v > 0 ? std::sqrt(v) : 0.0;
    for (int32_t j = 0; j <= i; ++j) {
      double& c = m[(size_t)i * (i + 1) / 2 + j];
      const double d = sd[(size_t)j] * sd[(size_t)i];
      // A product of deviations not above tol gives 0 instead of a quotient, so a variable without
      // variance has 0 in its whole row, the diagonal included.
      c = d > tol ? c / d : 0.0;
    }
  }
}

std::vector<ResidRow> fitrpt_residrows(const ResidEqSums& q, VarDivisor vardef, double tol, bool dw, double* mean) {
  std::vector<ResidRow> rows;
  // A negative nUsed means no separate count was given, and nobs is used.
  const double nE = q.nUsed >= 0 ? q.nUsed : q.nobs;
  const double V = vardef_divisor(vardef, nE, q.modelDf, q.sumW);
  // The statistics start as missing and are filled in only where their conditions hold, so a test
  // that fails below needs no else branch.
  ResidRow a{q.name, q.label, q.modelDf, 0, 0, kMissing, kMissing, kMissing, kMissing, kMissing};
  double dfe;
  bool split = false;
  if (!q.hasActual) {
    a.ss = q.sse;
    dfe = nE - q.modelDf;
  } else {
    a.ss = q.ssePred;
    dfe = q.nobs - q.modelDf;
    // The equation is split when the two sums of squares differ in relation to their size: 10 and
    // 12 give 2 / 22 = 0.09, far over the limit. The 1e-8 keeps the divisor from being 0 when both
    // sums are 0.
    split = std::fabs(a.ss - q.sse) / (q.sse + 1e-8 + a.ss) > 1.110223024625157e-12;
  }
  // A mean square needs at least one error degree of freedom and a divisor that is not practically
  // 0; otherwise it stays missing, and the root with it.
  if (dfe >= 1 && V > kSqrtMinNormal) a.ms = a.ss / V;
  if (std::isfinite(a.ms)) a.rmse = std::sqrt(a.ms);
  if (q.hasActual) {
    if (dfe >= 1 && q.sumW > kSqrtMinNormal) {
      // Weighted mean and corrected total sum of squares from the accumulated sums. With sumActual
      // 10, sumActual2 30 and sumW 5 the mean is 2 and the total is 30 - 5 * 4 = 10. A residual
      // sum of 2 then gives R-square 0.8 and, with 5 observations and 2 model degrees of freedom,
      // adjusted 1 - 4 * 0.2 / 3 = 0.733.
      const double m = q.sumActual / q.sumW;
      if (mean) *mean = m;
      const double sst = q.sumActual2 - q.sumW * m * m;
      // Constant actual values leave no variation to explain, so both R-squares stay missing.
      if (sst > kSqrtMinNormal) {
        a.rsq = 1 - a.ss / sst;
        a.adjRsq = 1 - (q.nobs - 1) * (1 - a.rsq) / dfe;
      }
    }
  } else {
    a.rsq = a.adjRsq = kNotApplicable;
  }
  // The Durbin-Watson sums go with the second row when the equation is split, so the first shows
  // .A.
  if (dw) a.durbin = split ? kNotApplicable : durbin(q.dwNum, q.dwDen);
  // A sum of squares at the rounding level of the actual values (residuals
  // at most tol times their size: the sum at most tol^2 times theirs) is an
  // exact fit and shows as 0; the test is relative, so data in small units
  // keep their sums however small they are.
  if (q.hasActual && std::isfinite(a.ss) && a.ss <= tol * tol * q.sumActual2) {
    a.ss = 0;
    // A mean square that is missing for lack of degrees of freedom stays missing; an exact fit
    // does not turn it into 0.
    if (std::isfinite(a.ms)) a.ms = 0;
    if (std::isfinite(a.rmse)) a.rmse = 0;
  }
  a.errorDf = std::max(dfe, 0.0);
  rows.push_back(a);
  if (split) {
    // The second row goes under eqName and reports q.sse, with .A for what is stated on the first
    // row: the model degrees of freedom and the R-squares.
    ResidRow b{q.eqName, q.label, kNotApplicable, a.errorDf, q.sse, kMissing, kMissing,
               kNotApplicable, kNotApplicable, kMissing};
    if (nE - q.modelDf >= 1 && V > kSqrtMinNormal) b.ms = q.sse / V;
    if (std::isfinite(b.ms)) b.rmse = std::sqrt(b.ms);
    if (dw) b.durbin = durbin(q.dwNum, q.dwDen);
    rows.push_back(b);
  }
  return rows;
}

// Rounds to the nearest integer with halves going down, and never below 1: 7.6 gives 8, 7.5 gives
// 7 and 0.2 gives 1.
int32_t fitrpt_tdf(double df) { return std::max<int32_t>(1, (int32_t)std::trunc(df + 0.4999999999999)); }

// The order of the tests decides which kind of missing is shown: a dependent parameter is plain
// missing, any other status than '1' is .B, and only then is the t value itself looked at.
void fitrpt_tprob(double tValue, double df, char status, bool isParm, double* t, double* p) {
  if (status == kParmDependent) {
    *t = *p = kMissing;
    return;
  }
  if (status != '1') {
    *t = *p = kNotEstimated;
    return;
  }
  *t = tValue;
  if (!std::isfinite(*t)) {
    *t = *p = kMissing;
    return;
  }
  // The probability uses the rounded degrees of freedom. Parameters and terms pass the squared t
  // value to prob_t2; restrictions pass t itself to tbeta_tail.
  const int32_t v = fitrpt_tdf(df);
  *p = isParm ? prob_t2(*t * *t, v) : tbeta_tail(*t, v);
}

ParmRow fitrpt_parmrow(const std::string& name, const std::string& label, double est, double se, double df,
                       char status) {
  // A standard error of 0 or a missing one gives a missing t value, never a division by zero.
  const double t = std::isfinite(se) && se > 0 && std::isfinite(est) ? est / se : kMissing;
  return {name, label, est, se, t, df, status, true, kMissing};
}

// The running sum is truncated after every addition and the division is in integers, so the mean
// leans downward: 7.6 and 8.6 give 7, then 15, then 15 / 2 = 7. An empty list gives 0, on which
// the callers leave the t value missing.
int32_t fitrpt_meandf(const std::vector<double>& dfs) {
  if (dfs.empty()) return 0;
  int64_t sum = 0;
  for (double d : dfs) sum = (int64_t)std::trunc((double)sum + d);
  return (int32_t)(sum / (int64_t)dfs.size());
}

// Delta method: the covariance of the terms is D V D', with D the derivatives of the terms by the
// parameters and V the parameters' packed covariance. Each entry of derivs pairs a derivative with
// a parameter index, which must be below np and have an entry in parmDf.
TermResult fitrpt_terms(const std::vector<TermInput>& terms, const double* V, const char* states, int32_t np,
                        const std::vector<double>& parmDf) {
  const int32_t k = (int32_t)terms.size();
  TermResult out;
  out.cov.assign((size_t)k * (k + 1) / 2, 0.0);
  std::string flags((size_t)k, '1');
  std::vector<double> w((size_t)np);
  for (int32_t i = 0; i < k; ++i) {
    // w becomes row i of D V. For the term p0 + 2 p1 and V = {4, 1, 9} it is {6, 19}, and the
    // variance is 6 + 2 * 19 = 44.
    std::fill(w.begin(), w.end(), 0.0);
    for (const auto& [d, p] : terms[(size_t)i].derivs) {
      if (!std::isfinite(d) || ismissing(d)) {
        flags[(size_t)i] = '0';
        continue;
      }
      // Tested before the parameter's state, so a parameter that has no effect on the term here
      // cannot mark the term as not estimated.
      if (d == 0) continue;
      if (states[p] == '0') {
        flags[(size_t)i] = '0';
        continue;
      }
      // Unlike state '0', this state marks the term but its parameter still contributes to the
      // variance.
      if (states[p] == '*') flags[(size_t)i] = '*';
      // V stores one triangle, so the larger index picks the row and the smaller the column.
      for (int32_t l = 0; l < np; ++l)
        if (states[l] != '0') w[(size_t)l] += d * V[(size_t)std::max(l, p) * (std::max(l, p) + 1) / 2 + std::min(l, p)];
    }
    // Starting at i fills each pair of terms once, in the cell for row m and column i of the
    // packed triangle. Products with a very large factor are skipped so that they cannot overflow.
    for (int32_t m = i; m < k; ++m)
      for (const auto& [d, p] : terms[(size_t)m].derivs)
        if (std::isfinite(d) && std::fabs(d) < kSqrtMaxDouble && std::fabs(w[(size_t)p]) < kSqrtMaxDouble)
          out.cov[(size_t)m * (m + 1) / 2 + i] += d * w[(size_t)p];
  }
  for (int32_t i = 0; i < k; ++i) {
    const TermInput& in = terms[(size_t)i];
    const double est = in.value;
    const double g = out.cov[(size_t)i * (i + 1) / 2 + i];
    // A negative or non-finite variance, or an estimate that is not finite, gives a standard error
    // of 0, which makes the t value below missing.
    const double se = std::isfinite(est) && std::isfinite(g) && g >= 0 ? std::sqrt(g) : 0.0;
    std::vector<double> dfs;
    // Every parameter listed for the term counts in the mean degrees of freedom, also one whose
    // derivative is 0.
    for (const auto& dp : in.derivs) dfs.push_back(parmDf[(size_t)dp.second]);
    const double df = fitrpt_meandf(dfs);
    const double t = df > 0 && se > kSqrtMinNormal ? est / se : kMissing;
    out.rows.push_back({in.name, in.label, est, se, t, df, flags[(size_t)i], false, kMissing});
  }
  return out;
}

// Makes rows for the restrictions, with the Lagrange multiplier as estimate. negVar is set on a
// negative variance but never cleared, so the caller must start it as false.
std::vector<ParmRow> fitrpt_restrrows(const std::vector<RestrInput>& restr, const std::vector<double>& parmDf,
                                      bool* negVar) {
  std::vector<ParmRow> rows;
  for (const RestrInput& c : restr) {
    // Stays 0 when the variance is missing or the restriction has status '0'; the t value is then
    // missing, as the test below asks for a positive standard error.
    double se = 0;
    if (std::isfinite(c.var) && !ismissing(c.var)) {
      if (c.var < 0) {
        se = kMissing;
        *negVar = true;
      } else if (c.status != '0') {
        se = std::sqrt(c.var);
      }
    }
    std::vector<double> dfs;
    for (int32_t p : c.parms) dfs.push_back(parmDf[(size_t)p]);
    const double df = fitrpt_meandf(dfs);
    const double t = df >= 1 && std::isfinite(se) && se > kSqrtMinNormal ? c.lambda / se : kMissing;
    rows.push_back({c.name, c.label, c.lambda, se, t, df, c.status, false, kMissing});
  }
  return rows;
}

// The name column is at least 12 wide: a longest name of 8 with 6 extra gives 14, one of 5 without
// extra gives 12.
int32_t fitrpt_maxnaml(int32_t longest, int32_t extra) { return std::max(12, longest + extra); }

void fitrpt_tables(RunContext* run, const MethodReport& r) {
  if (!run->ps->outputManager || run->ps->print.noPrint) return;
  // Sent once ahead of the tables of the method.
  checked(objsend(run->ps->outputManager, nullptr, kMsgSeries, 0, nullptr));
  residSummary(run, r);
  // Restrictions follow the parameters in one table. They are joined in a copy because the report
  // is const.
  std::vector<ParmRow> rows = r.parms;
  rows.insert(rows.end(), r.restrRows.begin(), r.restrRows.end());
  parmTable(run, r, rows, false);
  if (r.restrNegVar) qzMsgPut(kDomain, msg235::kLagrangeMultiplierNegativeVarianceStandard);
  termTables(run, r);
  estSummary(run, r);
  rangeInfo(run, r);
  gof_table(run, r.method, r.eqs, r.varEqs);
}

// Observations used less the mean number missing per equation: 100 with {4, 6} gives 95. The lower
// bound of 1 on the divisor makes an empty list return nused unchanged.
double fitrpt_pairwiseobs(int32_t nused, const std::vector<int32_t>& eqMissing) {
  double sum = 0;
  for (int32_t m : eqMissing) sum += m;
  return nused - sum / (double)std::max<size_t>(1, eqMissing.size());
}

void fitrpt_matrices(RunContext* run, const MethodReport& r) {
  if (!run->ps->outputManager || run->ps->print.noPrint) return;
  if (run->opts->covs) residCov(run, r, false);
  // The inverse takes both options; COVS alone prints just the covariance matrix.
  if (run->opts->covs && run->opts->printAll) residCovInverse(run, r);
  if (run->opts->corrs) residCov(run, r, true);
}

// Test of the overidentifying restrictions: 8 moments and 5 parameters leave 3 degrees of freedom.
// With as many moments as parameters the statistic is still shown, but its probability stays
// missing.
GmmTestRow fitrpt_gmmrow(int32_t moments, int32_t nparm, double objectiveSum, int32_t nobs) {
  GmmTestRow r{moments - nparm, kMissing, kMissing};
  // objectiveSum is taken as the statistic without a further factor, so it must come in already
  // scaled by the number of observations; nobs only tells whether there were any.
  if (nobs > 0 && std::isfinite(objectiveSum)) r.statistic = objectiveSum;
  if (r.df >= 1 && std::isfinite(r.statistic)) r.prob = chisq_upper(r.statistic, r.df);
  return r;
}

void fitrpt_gmmtest(RunContext* run, int32_t moments, int32_t nparm, double objectiveSum, int32_t nobs) {
  void* mgr = run->ps->outputManager;
  if (!mgr) return;
  void* t = createTable(mgr, "data", msg(msg235::kGmmTestStatistics), "GMMTestStats", false);
  if (!t) return;
  // As in the other tables, the columns are bound to these locals, which are filled after
  // publishing and just before the single row is added.
  char test[257] = "";
  int32_t df = 0;
  double stat = 0, prob = 0;
  wyrdefcol(t, msg(msg235::kGmmTestTestColumnLabel), "Test", "l", test);
  wyrdefcol(t, msg(msg235::kGmmTestDfColumnLabel), "DofF", "L", &df);
  wyrdefcol(t, msg(msg235::kGmmTestStatisticColumnLabel), "Statistic", "s", &stat);
  wyrdefcol(t, msg(msg235::kGmmTestPrChiSqColumnLabel), "Prob", "p", &prob);
  dynText(t, "tabletitle", msg(msg235::kGmmTestStatistics));
  dynText(t, "statlbl", msg(msg235::kGmmTestStatisticColumnLabel));
  void* pub = publish(mgr, t, "kym.model.GMMTestStats");
  const GmmTestRow row = fitrpt_gmmrow(moments, nparm, objectiveSum, nobs);
  qzMsgFormat(kDomain, msg235::kTestMomentConditionsObjectiveN, {}, test, sizeof test);
  df = row.df;
  stat = row.statistic;
  prob = row.prob;
  checked(objsend(t, nullptr, kMsgAddRow, 0, nullptr));
  deliver(mgr, t, pub, nullptr);
}
