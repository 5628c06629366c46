// The tables and messages of a method: convergence, the summary, the
// parameter estimates, the covariances, ESTIMATE results.
#include "tarvelix/estimate/methods/engine.h"
#include "tarvelix/estimate/methods/gmm.h"
#include "tarvelix/estimate/methods/fiml.h"

#include <cmath>
#include <cstdio>
#include "tarvelix/obsloop/outdata.h"
#include "tarvelix/obsloop/notes.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/estimate/report/min_summary.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/linalg/packed.h"
#include "msg_codes.h"

namespace fitmethod {

// ------------------------------------------------------------------ reports

void convStatus(RunContext* run, const char* reason, int32_t status) {
  // The table takes three messages in order: publish to the manager, then add the row, then close,
  // both sent to the table itself. The cells are addresses of the locals below, so the row has to
  // be added before this function returns.
  void* mgr = run->ps->outputManager;
  // Without an output manager there is nowhere to publish, so the status is dropped quietly; the
  // log notes come from the callers and do not depend on it.
  if (!mgr) return;
  int32_t st = status;
  char text[256];
  // Cuts the reason to 255 characters and a terminator. convReport formats into a 512-byte buffer,
  // so a long message can be shorter in the table than in the log.
  std::snprintf(text, sizeof text, "%s", reason);
  // Labels, names and cells are parallel arrays: status first, reason second. A new column needs
  // an entry in each, a type letter and a higher count in the template.
  HostString* labels[] = {qzStringFromC("Status"), qzStringFromC("Reason")};
  const char* names[] = {"Status", "Reason"};
  void* cells[] = {&st, text};
  TableTemplate t{qzStringFromMsg(kDomain, msg235::kConvergenceStatus), "ConvergenceStatus", labels, names, "il", cells, 2};
  void* tbl = wyrtable(&t, mgr);
  if (!tbl) return;
  ObjAttr pub[] = {ObjAttr::Obj(kOaUncoded, nullptr), ObjAttr::Obj(kOaUncoded, tbl),
                   ObjAttr::Str(kOaPath, qzStringFromC("kym.model.ConvergenceStatus"))};
  objsend(mgr, nullptr, kMsgPublish, 3, pub);
  objsend(tbl, nullptr, kMsgAddRow, 0, nullptr);
  objsend(tbl, nullptr, kMsgClose, 0, nullptr);
}

// The convergence report of a method: messages, then the ConvergenceStatus
// table. A fit that did not converge is a warning, whatever stopped it.
void convReport(MethodRun& E, const OptState* o, const MethodEnd& end) {
  RunContext* run = E.run;
  const StmtOptions* so = run->opts;
  // A criterion that is zero or negative counts as not given and becomes 0.001; without a second
  // criterion c2 repeats c1.
  const double c1 = so->converge > 0 ? so->converge : 0.001;
  const bool twoCriteria = so->converge2 > 0;
  const double c2 = twoCriteria ? so->converge2 : c1;
  char label[64];
  std::snprintf(label, sizeof label, "%s Iteration %d", E.name.c_str(), end.iters);
  char reason[512];
  // A method that was evaluated rather than iterated to convergence reports its own ending below,
  // so the limit is not announced for it.
  if (end.limitHit && !end.evaluated) note(run, msg235::kReachedIterationLimitBeforeConverged, {MsgArg::S(E.name.c_str())});
  // An evaluated method takes this branch even when end.converged is false, and so never reaches
  // the warning for a failed fit.
  if (end.converged || end.evaluated) {
    const int32_t warnA = run->ps->fitWarnings;
    // Status codes: 0 plain convergence, 1 an ending that needs explaining, 2 warnings were issued
    // earlier, 3 not converged (set at the end of the function).
    int32_t status = warnA ? 2 : 0;
    char extra[128] = "";
    if (warnA) qzMsgFormat(kDomain, msg235::kWarningsIssuedBeforeConvergence, {}, extra, sizeof extra);
    // The leading space lets the text follow straight on from a message's last word; without
    // warnings the tail is empty and the message ends as it stands.
    std::string tail = warnA ? std::string(" ") + extra : std::string();
    const char* shown = warnA ? extra : ".";
    // Converged although the measure missed the criterion, because the objective is smaller in
    // size than its floor. With convR 0.01, converge 0.001, objective 1e-20 and floor 1e-16, both
    // 0.01 >= 0.001 and 1e-16 > 1e-20 hold, so the floor is given as the reason.
    const bool belowFloor = end.converged && !o->roundStop && !notfinite(o->convR) && o->convR >= o->converge &&
                            o->objFloor > std::fabs(o->objective);
    // The reason names how the method ended when it is not the plain criterion.
    auto say = [&](int number, std::initializer_list<MsgArg> list, bool plain) {
      // The note goes to the log in either case. A plain ending keeps the default reason and
      // status; another one puts the same message in the table and raises the status to at least
      // 1, so a 2 from earlier warnings stays 2.
      note(run, number, list);
      if (plain) return;
      qzMsgFormat(kDomain, number, list, reason, sizeof reason);
      shown = reason;
      status = std::max(status, 1);
    };
    // The order of the tests decides which reason is given when several apply: evaluation first,
    // then a rounding stop, then the objective floor, then the ordinary criteria.
    if (end.evaluated) {
      say(1209, {MsgArg::S(E.name.c_str()), MsgArg::D(o->convR)}, false);
    } else if (o->roundStop) {
      // A roundStop of 2 has a message of its own; other nonzero values share 1208.
      say(o->roundStop == 2 ? 1210 : 1208, {MsgArg::S(label), MsgArg::D(o->convR), MsgArg::D(c1)}, false);
    } else if (belowFloor) {
      char what[64] = "";
      qzMsgFormat(kDomain, msg235::kObjectiveValuePhrase, {}, what, sizeof what);
      say(59, {MsgArg::S(label), MsgArg::S(what), MsgArg::D(o->objective), MsgArg::D(o->objFloor),
               MsgArg::S(tail.c_str())}, false);
    } else if (twoCriteria) {
      // With two criteria the message quotes the second one, c2, not c1.
      say(60, {MsgArg::S(label), MsgArg::D(c2), MsgArg::S(tail.c_str())}, true);
    } else {
      say(394, {MsgArg::S(label), MsgArg::S(tail.c_str())}, true);
    }
    // Turning printing off drops the table but not the notes, which say() has already written.
    if (!run->ps->print.noPrint) convStatus(run, shown, status);
    return;
  }
  if (twoCriteria) {
    // The named list keeps its arguments alive for both calls, so the table's reason and the log
    // note are formatted from the same values.
    const std::initializer_list<MsgArg> a = {MsgArg::S(E.name.c_str()), MsgArg::I(end.iters), MsgArg::D(c1),
                                             MsgArg::D(c2)};
    qzMsgFormat(kDomain, msg235::kDidNotConvergeAfterIterationsConvergeS, a, reason, sizeof reason);
    note(run, msg235::kDidNotConvergeAfterIterationsConvergeS, a);
  } else {
    const std::initializer_list<MsgArg> a = {MsgArg::S(E.name.c_str()), MsgArg::I(end.iters), MsgArg::D(c1)};
    qzMsgFormat(kDomain, msg235::kDidNotConvergeAfterIterationsConverge, a, reason, sizeof reason);
    note(run, msg235::kDidNotConvergeAfterIterationsConverge, a);
  }
  if (!run->ps->print.noPrint) {
    convStatus(run, reason, 3);
    dertfailnote(run);
  }
}

// Why the iterations of a method that did not converge stopped.
void stopReason(MethodRun& E, const OptState* o, int32_t iters) {
  RunContext* run = E.run;
  char label[64];
  std::snprintf(label, sizeof label, "%s Iteration %d", E.name.c_str(), iters);
  // A damped method is described by its lambda, the others by their line-search step; this flag
  // picks the wording in each of the step-failure cases below.
  const bool marq = modoptim_methoddef(o->method).damped;
  // Three statuses lead to a note here; with another status the function says nothing.
  if (o->status == kOptStatusUnusableStep) {
    note(run, msg235::kStepNotImproveObjective, {MsgArg::S(label)});
    note(run, msg235::kEstimatesUnreliable, {});
  } else if (o->status == kOptStatusStartNotEvaluable) {
    qzMsgPut(kDomain, msg235::kStartValuesNotEvaluated);
  } else if (o->status == kOptStatusStepFailed) {
    // Lost observations are tested before the objective, since objectives over different rows do
    // not compare: a trial with 97 usable rows against 100 before is reported as such. The
    // line-search note prints twice the stored step, so 0.125 appears as 0.25.
    if (o->trialNobs < o->prevNobs) {
      if (marq)
        note(run, msg235::kStepHalvedLambdaObservationsUsable, {MsgArg::D(o->step->lambda), MsgArg::I(o->trialNobs), MsgArg::I(o->prevNobs)});
      else
        note(run, msg235::kStepCutObservationsUsableWhere, {MsgArg::D(2.0 * o->lineSearch.step), MsgArg::I(o->trialNobs), MsgArg::I(o->prevNobs)});
    } else if (E.m->family->stepNoteLikelihood) {
      // The objective is the negative log likelihood per observation.
      if (marq)
        note(run, msg235::kFimlMarquardtStepLikelihood, {MsgArg::D(o->step->lambda), MsgArg::D(o->trialObjective), MsgArg::D(o->prevObjective)});
      else
        note(run, msg235::kFimlLineSearchStepLikelihood, {MsgArg::D(o->lineSearch.step), MsgArg::D(o->trialObjective), MsgArg::D(o->prevObjective)});
    } else if (marq) {
      note(run, msg235::kMarquardtStepFailedAfterSubiterations, {MsgArg::I(o->subIter), MsgArg::D(o->step->lambda)});
    } else {
      note(run, msg235::kLineSearchTookStepObjective, {MsgArg::D(o->lineSearch.step), MsgArg::D(o->trialObjective), MsgArg::D(o->prevObjective)});
    }
  }
}

// A null symbol, or one without a value cell, reads as missing, so callers can pass entries on
// without testing them.
double cellOf(const SymbolRecord* s) { return s && s->value ? *s->value : kMissing; }

// The label is copied by its stored length, not up to a terminator, and is cut at 256 characters.
// An absent or zero-length label gives an empty string.
std::string labelOf(const SymbolRecord* s) {
  return s && s->info && s->info->label && s->info->labelLen > 0
             ? std::string(s->info->label, (size_t)std::min(s->info->labelLen, 256))
             : std::string();
}

// Per parameter: '0' when the covariance does not cover it (not estimated).
std::string parmStates(const double* V, int32_t np) {
  // Starts from estimated and turns to '0' where the packed diagonal is missing, zero or negative.
  // Diagonals 0.04, 0 and missing give "100"; a null V gives '0' throughout.
  std::string states((size_t)np, '1');
  for (int32_t j = 0; j < np; ++j) {
    const double d = V ? V[packed_index(j, j)] : kMissing;
    if (notfinite(d) || !(d > 0)) states[(size_t)j] = '0';
  }
  return states;
}

// The OUTEST= rows of an ESTIMATE statement: the terms' values and, with
// its OUTCOV, their covariance.
void termRows(MethodRun& E, const HypStmtRecord* h, const TermResult& res, bool converged) {
  const int32_t k = (int32_t)res.rows.size();
  // The packed covariance is unfolded into a full k x k square. The loop passes packed_index both
  // orders of i and j, so it relies on the two orders naming one element.
  std::vector<double> est((size_t)k), cov((size_t)k * k);
  std::string state((size_t)k, '1');
  for (int32_t i = 0; i < k; ++i) {
    est[(size_t)i] = res.rows[(size_t)i].estimate;
    state[(size_t)i] = res.rows[(size_t)i].status;
    for (int32_t j = 0; j < k; ++j) cov[(size_t)i * k + j] = res.cov[(size_t)packed_index(i, j)];
  }
  // The observation count depends on the outcome: nobsUsed after convergence, otherwise the nobs
  // of the last pass.
  modoutes_putterms(E.run, h, h->block->restrSyms, E.name.c_str(), converged, converged ? E.nobsUsed : E.nobs,
                   est.data(), h->outCov == 1, cov.data(), state.c_str());
}

// The ESTIMATE statements at the estimates: each term's value, the
// covariance of the terms and their rows; a statement with an OUTEST=
// data set also gets its rows there.
std::vector<TermTable> termResults(MethodRun& E, const double* V, const std::vector<double>& df, bool converged) {
  std::vector<TermTable> out;
  ProcState* ps = E.run->ps;
  // Leaves before the program section is run when there is no ESTIMATE statement.
  if (!ps->estimates.head) return out;
  // The section runs once, ahead of the loop, and leaves the term values and derivatives in the
  // symbol cells that cellOf reads. If it fails, each statement that has a block still gets a
  // table, holding the failure message in place of rows.
  const bool ok = execSection(E, kSectionEstimate) == 0;
  const std::string states = parmStates(V, E.np);
  for (auto* h = static_cast<HypStmtRecord*>(ps->estimates.head); h; h = h->next) {
    const RestrDerivBlock* b = h->block;
    // A statement without a block adds no table, so the result can be shorter than the statement
    // list and positions in the two need not match.
    if (!b) continue;
    TermTable tt;
    tt.covb = h->covb == 1;
    tt.corrb = h->corrb == 1;
    if (!ok) {
      tt.failMsg = msg235::kProgramFailedWhileEvaluatingEstimate;
      out.push_back(std::move(tt));
      continue;
    }
    std::vector<TermInput> terms((size_t)b->nRestr);
    // The coefficients of the terms lie end to end, so e runs on across terms and must not
    // restart. With coefCount 2 and 1, the first term takes entries 0 and 1, the second entry 2.
    for (int32_t r = 0, e = 0; r < b->nRestr; ++r) {
      const SymbolRecord* sym = b->restrSyms[r];
      terms[(size_t)r].name = sym->name;
      terms[(size_t)r].label = labelOf(sym);
      terms[(size_t)r].value = cellOf(sym);
      for (int32_t t = 0; t < b->coefCount[r]; ++t, ++e)
        terms[(size_t)r].derivs.push_back({cellOf(b->coefSyms[e]), b->coefParm[e]});
    }
    TermResult res = fitrpt_terms(terms, V, states.c_str(), E.np, df);
    // Has to come before the moves below, which take the rows and covariance out of res.
    if (h->outData) termRows(E, h, res, converged);
    tt.rows = std::move(res.rows);
    tt.cov = std::move(res.cov);
    out.push_back(std::move(tt));
  }
  return out;
}

// The minimisation summary of a method that has finished its iterations.
void minSummary(MethodRun& E, const OptState* o, bool converged, int32_t iters) {
  RunContext* run = E.run;
  // With printing off nothing further runs, so the log line about unused observations is not
  // written either.
  if (run->ps->print.noPrint) return;
  MinSumReport m;
  m.method = E.name;
  m.converged = converged;
  m.kind = E.m->family->kind;
  // Sums the equations' shares of the parameters, which can be fractional when equations have
  // parameters in common.
  for (int32_t e = 0; e < E.neq; ++e) m.parmDfSum += E.eqDf(e);
  // A likelihood's parameters that no equation uses count whole.
  if (E.m->family->unusedParmsWhole)
    for (int32_t j = 0; j < E.np; ++j)
      if (E.p->parmRecs[j].useCount == 0) m.parmDfSum += 1.0 - E.dfShare[(size_t)j];
  m.nParms = E.np;
  m.nInst = E.k;
  m.hccme = (int32_t)run->opts->hccme;  // the kind plus 1; 0 when not given
  m.gmm = E.m->family->momentWeight;
  const StmtOptions* so = run->opts;
  // If more than one kernel flag is set, the first in this order is named; with none set the name
  // is empty.
  m.kernel = so->kernelBartlett ? "BARTLETT" : so->kernelQs ? "QS" : so->kernelParzen ? "PARZEN" : "";
  m.bandwidth = gmmState(E).bandwidth;
  const DataSetState* ds = run->ds;
  // The range fields are filled when the data set has a range variable: first what was requested,
  // then what the rows really spanned.
  if (ds && ds->range.var) {
    m.rangeVar.assign(ds->range.var->name, (size_t)ds->range.var->nameLen);
    m.reqFirst = ds->range.first;
    m.reqLast = ds->range.last;
    m.usedFirst = E.rangeFirst;
    m.usedLast = E.rangeLast;
  }
  m.step = o->method;
  // The family's hook sees only what has been filled in so far. Fields assigned below, such as the
  // iteration counts, objective and lambda, overwrite anything it puts there.
  if (E.m->family->summaryLines) E.m->family->summaryLines(E, o, m);
  m.iters = iters;
  m.subIters = o->totalSubIter;
  // An index outside 0 to np - 1, such as -1, gives an empty name instead of reading past the
  // list.
  auto parmName = [&](int32_t j) { return j >= 0 && j < E.np ? std::string(E.p->parms.items[j]->name) : std::string(); };
  m.r = o->convR;
  m.ppc = o->ppc;
  m.ppcName = parmName(o->ppcIndex);
  m.rpc = o->rpc;
  m.rpcName = parmName(o->rpcIndex);
  m.objChange = o->relObjChange;
  // Adds the diagonal of the neq x neq matrix: for three equations, elements 0, 4 and 8.
  for (int32_t e = 0; e < E.neq; ++e) m.traceS += E.sMat[(size_t)e * E.neq + e];
  m.objective = o->objective;
  m.lambda = o->step ? o->step->lambda : kMissing;
  // Start-up rows were read but are not part of the estimation, so they come off the count.
  // Without a data set, the rows the method saw stand in for the rows read.
  m.read = ds ? ds->pass.rowsRead - ds->pass.startupRows : E.rowsSeen;
  m.solved = E.rowsSeen;
  m.used = E.nobs;
  m.missing = std::max(0, E.rowsSeen - E.nobs);
  if (ds) {
    m.byGroup = ds->pass.byGroup;
    m.firstObs = E.firstObsNo;
    m.lastObs = E.lastObsNo;
  }
  if (run->ps->print.missingPairwise) {
    // Pairwise the missing count counts equation-observations: each
    // equation's own exclusions and every observation rejected whole.
    int64_t lost = (int64_t)E.neq * m.missing;
    // With two equations, 5 observations rejected whole and own exclusions of 3 and 1, the count
    // is 2 * 5 + 3 + 1 = 14.
    for (int32_t e = 0; e < E.neq; ++e) {
      // The list of display names may be shorter than the list of equations; the rest go by their
      // equation symbols.
      const SymbolRecord* nm = e < E.p->nameSyms.count ? E.p->nameSyms.items[e] : E.p->eqSyms.items[e];
      m.eqNames.push_back(nm->name);
      m.eqMissing.push_back(E.f->eqMissing ? E.f->eqMissing[e] : 0);
      lost += m.eqMissing.back();
    }
    m.missing = (int32_t)lost;
  }
  // The observations the estimates leave out are said in the log as well.
  if (m.missing > 0) {
    if (run->ps->print.missingPairwise)
      qzLogPrintf(MsgSeverity::Note,
                  "%s left %d equation-observations out (MISSING=PAIRWISE): they have missing or unusable values.",
                  E.name.c_str(), m.missing);
    else
      qzLogPrintf(MsgSeverity::Note, "%s did not use %d of the %d observations: they have missing or unusable values.",
                  E.name.c_str(), m.missing, m.solved);
  }
  minsum_rpt(run, m);
}

// The rows of the result tables of a method, without the ESTIMATE terms.
MethodReport methodReportOf(MethodRun& E, const OptState* o, bool converged, const MethodStats& st) {
  const std::vector<double>& est = st.est;
  const std::vector<double>& se = st.se;
  const std::vector<double>& df = st.df;
  MethodReport r;
  r.method = E.name;
  r.converged = converged;
  r.nused = E.nobs;
  r.nmiss = std::max(0, E.rowsSeen - E.nobs);
  r.objective = o->objective;
  r.sumW = E.sumw;
  r.s = E.sMat;
  if (const SymbolRecord* rv = E.run->ds ? E.run->ds->range.var : nullptr) {
    r.rangeVar.assign(rv->name, (size_t)rv->nameLen);
    r.rangeFirst = E.rangeFirst;
    r.rangeLast = E.rangeLast;
  }
  // Needs both the option and the per-equation counts; otherwise nUsed keeps its default and
  // eqMissing stays empty.
  const bool pairwise = E.run->ps->print.missingPairwise && E.f->eqMissing;
  for (int32_t e = 0; e < E.neq; ++e) {
    ResidEqSums s;
    if (pairwise) {
      r.eqMissing.push_back(E.f->eqMissing[e]);
      // An equation's own exclusions come off the observations the method used: 100 used with 4
      // excluded leaves 96.
      s.nUsed = E.nobs - E.f->eqMissing[e];
    }
    const SymbolRecord* nm = e < E.p->nameSyms.count ? E.p->nameSyms.items[e] : E.p->eqSyms.items[e];
    s.name = nm->name;
    s.eqName = E.p->eqSyms.items[e]->name;
    s.label = labelOf(nm);
    s.modelDf = E.eqDf(e);
    // The sums of the statistics pass at the estimates.
    const EqRecord& q = E.p->eqs[e];
    // These are copied from the equation records, not computed here, so the statistics pass must
    // have run at the final estimates before the report is built.
    s.nobs = q.nobs;
    s.sumW = q.sumW;
    s.sse = q.sse;
    s.hasActual = q.hasActual && q.actualSymValue && q.predValue;
    s.ssePred = q.ssePred;
    s.sumActual = q.sumActual;
    s.sumActual2 = q.sumActual2;
    // Takes the first element of the dwNum array, or 0 when no array was allocated.
    s.dwNum = q.dwNum ? q.dwNum[0] : 0;
    s.dwDen = q.dwDen;
    r.eqs.push_back(std::move(s));
  }
  std::vector<char> status((size_t)E.np, '1');
  // Held parameters are marked first and dependent ones after, so a parameter that is both ends up
  // as dependent.
  for (int32_t j : heldAlone(st.active, E.np)) status[(size_t)j] = '0';
  for (int32_t j = 0; j < E.np; ++j)
    if (!E.dep.empty() && E.dep[(size_t)j]) status[(size_t)j] = kParmDependent;
  for (int32_t j = 0; j < E.np; ++j) {
    const SymbolRecord* s = E.p->parms.items[j];
    r.parms.push_back(fitrpt_parmrow(s->name, labelOf(s), est[(size_t)j], se[(size_t)j], df[(size_t)j],
                                     status[(size_t)j]));
    // Applies to the row just pushed; st.fsrsq is either empty or indexed like the parameters.
    if (!st.fsrsq.empty()) r.parms.back().fsrsq = st.fsrsq[(size_t)j];
  }
  // The variance stage's parameters follow the equations'.
  for (int32_t j = 0; j < (int32_t)E.vEst.size(); ++j) {
    const SymbolRecord* s = E.vp->parms.items[j];
    // Diagonal of the nv x nv covariance. A variance of 0.09 gives a standard error of 0.3; one
    // that is zero, negative or not a number gives a missing standard error.
    const double v = E.vCov[(size_t)j * E.nv + j];
    r.parms.push_back(fitrpt_parmrow(s->name, labelOf(s), E.vEst[(size_t)j], v > 0 ? std::sqrt(v) : kMissing,
                                     E.vDf[(size_t)j], '1'));
  }
  r.fsrsq = !st.fsrsq.empty();
  r.restrRows = fitrpt_restrrows(st.restr, df, &r.restrNegVar);
  r.varEqs = E.f->varEqs.count > 0 || E.f->prob[kProbVar].eqSyms.count > 0;
  return r;
}

// The result tables of a method: a parameter that an active constraint
// holds alone is reported as not estimated; the restrictions in force
// follow the parameters with their multipliers, then the ESTIMATE terms.
void methodTables(MethodRun& E, const OptState* o, bool converged, const MethodStats& st, bool withTerms) {
  const std::vector<double>& df = st.df;
  // A missing covariance is passed on as null, which parmStates turns into "not estimated" for
  // each parameter.
  const double* V = st.covMissing ? nullptr : st.packedCov.data();
  if (E.run->ps->print.noPrint) {
    if (!withTerms) return;
    // The ESTIMATE data sets are written without the tables.
    bool outputs = false;
    for (auto* h = static_cast<const HypStmtRecord*>(E.run->ps->estimates.head); h; h = h->next)
      outputs |= h->outData != nullptr;
    // Called for what it writes to the data sets; the tables it returns are dropped. Without an
    // OUTEST= data set the section is not run at all.
    if (outputs) termResults(E, V, df, converged);
    return;
  }
  MethodReport r = methodReportOf(E, o, converged, st);
  // The terms must be in the report before it is handed to the table writers below.
  if (withTerms) r.terms = termResults(E, V, df, converged);
  fitrpt_tables(E.run, r);
  fitrpt_matrices(E.run, r);
}

// The covariance (CovB) and correlation (CorrB) of the estimates, when
// asked for, as labelled matrices.
void covTables(MethodRun& E, const std::vector<double>& cov) {
  RunContext* run = E.run;
  void* mgr = run->ps->outputManager;
  const StmtOptions* so = run->opts;
  if (!mgr || run->ps->print.noPrint || !(so->covb || so->corrb)) return;
  const int32_t n = E.np;
  std::vector<const char*> labels((size_t)n);
  for (int32_t j = 0; j < n; ++j) labels[(size_t)j] = E.p->parms.items[j]->name;
  std::vector<HostString*> work((size_t)n);
  std::vector<double> packed((size_t)n * (n + 1) / 2);
  if (so->covb) {
    // Only the lower triangle is read, so cov has to be symmetric for the table to stand for the
    // whole matrix.
    for (int32_t a = 0; a < n; ++a)
      for (int32_t b = 0; b <= a; ++b) packed[(size_t)packed_index(a, b)] = cov[(size_t)a * n + b];
    wyrmatrix(mgr, qzStringFromC("kym.model.CovB"), work.data(), packed.data(), n, labels.data(), 12, 0,
              qzStringFromMsgFmt(kDomain, msg235::kCovarianceEstimates, {MsgArg::S(E.name.c_str())}), qzStringFromC(""),
              qzStringFromC("CovB"));
    if (E.anyDependent()) passnote_out(run, msg235::kCovarianceEstimatesNoRowColumn, {});
  }
  if (so->corrb) {
    for (int32_t a = 0; a < n; ++a)
      for (int32_t b = 0; b <= a; ++b) {
        // Covariance over the root of the product of the variances: 0.02 with variances 0.04 and
        // 0.25 gives 0.02 / sqrt(0.01) = 0.2. A parameter with zero variance gets missing values
        // across its row, the diagonal included.
        const double d = cov[(size_t)a * n + a] * cov[(size_t)b * n + b];
        packed[(size_t)packed_index(a, b)] = d > 0 ? cov[(size_t)a * n + b] / std::sqrt(d) : kMissing;
      }
    wyrmatrix(mgr, qzStringFromC("kym.model.CorrB"), work.data(), packed.data(), n, labels.data(), 12, 0,
              qzStringFromMsgFmt(kDomain, msg235::kCorrelationEstimates, {MsgArg::S(E.name.c_str())}), qzStringFromC(""),
              qzStringFromC("CorrB"));
    if (E.anyDependent()) passnote_out(run, msg235::kCorrelationEstimatesNoRowColumn, {});
  }
}

// The collinearity diagnostics of the n x n cross-products of the derivatives.
void collinTable(MethodRun& E, const std::vector<double>& H) {
  // H is full and row by row, while the diagnostics take the packed lower triangle: np (np + 1) /
  // 2 values, 6 for three parameters.
  std::vector<double> xpx((size_t)E.np * (E.np + 1) / 2);
  std::vector<std::string> names;
  for (int32_t a = 0; a < E.np; ++a) {
    names.emplace_back(E.p->parms.items[a]->name);
    for (int32_t b = 0; b <= a; ++b) xpx[(size_t)packed_index(a, b)] = H[(size_t)a * E.np + b];
  }
  esttests_collinprint(E.run, xpx, E.np, names);
}

// The last change of the parameters of a method that did not converge.
void parmChange(MethodRun& E, const OptState* o) {
  void* mgr = E.run->ps->outputManager;
  // A method that stopped before a step was set up has no delta, and then no table is made.
  if (!mgr || E.run->ps->print.noPrint || !o->step || !o->step->delta || E.np <= 0) return;
  std::vector<const char*> labels((size_t)E.np);
  for (int32_t j = 0; j < E.np; ++j) labels[(size_t)j] = E.p->parms.items[j]->name;
  std::vector<HostString*> work((size_t)E.np);
  wyrvector(mgr, qzStringFromC("kym.model.pvec"), work.data(), o->step->delta, E.np, labels.data(), 12, 0,
            qzStringFromMsg(kDomain, msg235::kChangeParametersLastIteration), qzStringFromC("ParmChange"));
}

// The cross-products of the derivatives where a method that did not
// converge stopped, and their inverse, with ITPRINT or PRINTALL.
void failXpx(MethodRun& E, const OptState* o) {
  RunContext* run = E.run;
  void* mgr = run->ps->outputManager;
  const StmtOptions* so = run->opts;
  // Quasi-Newton families are left out because their matrix is not a cross-product of derivatives.
  // fullAt is asked last, and cacheH is read only once it has confirmed the matrix for the
  // parameters where the method stopped.
  if (!mgr || run->ps->print.noPrint || !(so->itPrint || so->printAll) || E.np <= 0 || E.m->family->quasiNewton ||
      !E.fullAt(o->parms))
    return;
  const int32_t n = E.np;
  // Inverted in a copy, since cacheH itself is still to be printed as the first table.
  std::vector<double> inv(E.cacheH);
  invertSym(inv, n, E.f->pool);
  std::vector<const char*> labels((size_t)n);
  for (int32_t j = 0; j < n; ++j) labels[(size_t)j] = E.p->parms.items[j]->name;
  std::vector<HostString*> work((size_t)n);
  std::vector<double> packed((size_t)n * (n + 1) / 2);
  const struct {
    const std::vector<double>* m;
    const char* path;
    int title;
    const char* name;
  } shown[] = {{&E.cacheH, "kym.model.XPXMatrix", msg235::kCrossProductsLastIteration, "XPXMat"},
               {&inv, "kym.model.InvXPX", msg235::kInverseCrossProductsLastIteration, "InvXPXMat"}};
  // Both tables share the packed buffer and labels, so each matrix is packed and written before
  // the next overwrites it.
  for (const auto& x : shown) {
    for (int32_t a = 0; a < n; ++a)
      for (int32_t b = 0; b <= a; ++b) packed[(size_t)packed_index(a, b)] = (*x.m)[(size_t)a * n + b];
    wyrmatrix(mgr, qzStringFromC(x.path), work.data(), packed.data(), n, labels.data(), 12, 0,
              qzStringFromMsg(kDomain, x.title), qzStringFromC(""), qzStringFromC(x.name));
  }
}

// The augmented cross-products of the instruments with every row at the
// estimates, before and after the instrument block is swept (XPX, ITALL),
// from an accumulation pass of their own.
void sscpTables(MethodRun& E) {
  RunContext* run = E.run;
  FitState* f = E.f;
  const StmtOptions* so = run->opts;
  // Applies to instrumental methods on request, and needs the pass areas already set up, since the
  // accumulation pass below works in them.
  if (!E.iv() || !(so->xpx || so->itAll) || run->ps->print.noPrint || !f->passAreasReady) return;
  // The pass is given just the run and the row function, so the problem, method kind and
  // single-equation flag have to be in the fit state before it starts.
  f->current = E.p;
  f->methodKind = 1;
  f->singleEq = E.m->single;
  modpass_run(run, PassLetter::Cross, obsaccum);
  // A pass that was stopped leaves incomplete sums, so nothing is printed from them.
  if (run->ps->stop) return;
  std::vector<double> w((size_t)E.neq * (E.neq + 1) / 2);
  for (int32_t e = 0; e < E.neq; ++e)
    for (int32_t d = 0; d <= e; ++d) w[(size_t)packed_index(e, d)] = E.sW[(size_t)e * E.neq + d];
  // The packed weight has to be in place before modsscp_invcross, the last step, works on the
  // accumulated cross-products.
  modsscp_setweight(run, w.data());
  // Dependent instruments were noted with the method's statistics.
  f->reportSingular = 0;
  modsscp_invcross(run);
}

}  // namespace fitmethod
