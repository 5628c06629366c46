// The summary of a SOLVE's BY group: the data sets in use, the factoid of
// the solution (variables, replicates, RANGE window, method and iteration
// counts), the observations processed and the names of the solved
// variables.
#include <cmath>
#include <cstring>
#include <string>

#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "tarvelix/obsloop/readers.h"
#include "tarvelix/integrate/dertrec.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/solvemethod.h"
#include "tarvelix/solve/solvestate.h"
#include "tarvelix/solve/stats.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;

HostString* msg(int n) { return qzStringFromMsg(kDomain, n); }

void close(void* f) { objsend(f, nullptr, kMsgClose, 0, nullptr); }
void factInt(void* f, int label, int32_t v) { wyraddfact(f, msg(label), &v, "d"); }
void factNum(void* f, int label, double v) { wyraddfact(f, msg(label), &v, "n"); }
void factText(void* f, int label, const std::string& t) { wyraddfact(f, msg(label), t.c_str(), "s"); }

void factRange(void* f, int label, double v) {
  ObjAttr a[] = {ObjAttr::Str(kOaLabel, msg(label)), ObjAttr::Dbl(kOaValue, v), ObjAttr::Int(kOaWidth, 9),
                 ObjAttr::Text(kOaFormat, "BEST9.", 6)};
  const int32_t rc = objsend(f, nullptr, kMsgAddFact, 4, a);
  if (rc < 0) qzMsgPutRc((uint32_t)rc);
}

// The data sets in use, one text fact each.
void datasets(RunContext* run) {
  const DataSetState* ds = run->ds;
  if (!ds || !ds->holders[kHoldData].table) return;
  void* f = wyrfactoid(run, "DatasetOptions", "kym.model.DatasetOptions", msg(msg235::kDataSets), nullptr);
  if (!f) return;
  ObjAttr layout[] = {ObjAttr::Text(kOaLayoutLetter, "l", 1)};
  objsend(f, nullptr, kMsgDynamic, 1, layout);
  const struct {
    int label, holder;
  } rows[] = {{594, kHoldData}, {595, kHoldSData}, {596, kHoldEstData}, {599, kHoldOut}};
  for (const auto& r : rows) {
    const DataSetHolder& h = ds->holders[r.holder];
    if (!h.table && !modindata_supplied(run, r.holder)) continue;
    factText(f, r.label, std::string(h.name, strnlen(h.name, sizeof h.name)));
  }
  close(f);
}

const char* methodName(const RunContext* run) {
  if (run->solve->oneEquationMethod) return solvemethod_def(SolveMethod::OnePass).summaryName;
  return solvemethod_of(run->sopts).summaryName;
}

// A finite value below 1e-8 shows as 0 under the GENERIC option.
double generic(double v, bool on) { return on && std::isfinite(v) && std::fabs(v) < 1e-8 ? 0.0 : v; }

// A list of names, each after one blank; a name that would take the text
// to 16383 characters or more is left out.
std::string nameList(const SymbolList& l) {
  std::string out;
  for (int32_t i = 0; i < l.count; ++i) {
    const char* name = l.items[i] ? l.items[i]->name : "";
    const size_t len = std::strlen(name);
    if (2 * (out.size() + len + 1) >= 32767) continue;
    out += ' ';
    out += name;
  }
  return out;
}

// The names of the solved variables, as nameList.
std::string nameList(const SolveState* s) {
  std::string out;
  for (int32_t i = 0; i < s->n; ++i) {
    const char* name = s->varNames && s->varNames[i] ? s->varNames[i]
                       : (i < s->solveVars.count && s->solveVars.items[i]) ? s->solveVars.items[i]->name
                                                                             : "";
    const size_t len = std::strlen(name);
    if (2 * (out.size() + len + 1) >= 32767) continue;
    out += ' ';
    out += name;
  }
  return out;
}

// Observations the solution was found for: those processed, less the
// failed ones and those the program ended.
int32_t solvedCount(const SolveState* s) { return s->obsProcessed - s->failures - s->obsEnded; }

// The names of the solve variables in (want 1) or out of (want 0) the
// simultaneous part, as nameList.
std::string partList(const SolveState* s, uint8_t want) {
  std::string out;
  for (int32_t i = 0; i < s->n && s->simultaneous; ++i) {
    if (s->simultaneous[i] != want) continue;
    const char* name = s->varNames && s->varNames[i] ? s->varNames[i] : s->solveVars.items[i]->name;
    const size_t len = std::strlen(name);
    if (2 * (out.size() + len + 1) >= 32767) continue;
    out += ' ';
    out += name;
  }
  return out;
}

void solutionFacts(RunContext* run, bool genericOn) {
  const SolveState* s = run->solve;
  const SolveOptions* o = run->sopts;
  void* f = wyrfactoid(run, "SimulationSummary", "kym.model.SimulationSummary", msg(msg235::kSimulationSummaryHeading),
                    msg(msg235::kSimulationSummaryTitle));
  if (!f) return;
  factInt(f, msg235::kSummaryVariablesSolved, s->n);
  // The simultaneous part of the system and the variables solved one by
  // one around it, when the model has such a part.
  if (s->simultaneousCount > 0) {
    factInt(f, msg235::kSummarySimultaneousVariables, s->simultaneousCount);
    if (s->simultaneousCount != s->n) factInt(f, msg235::kSummaryVariablesSolvedOneByOne, s->n - s->simultaneousCount);
  }
  if (o && o->random > 0) {
    factInt(f, msg235::kSummaryReplications, o->random);
    if (const char* name = randomsource_def(o->randomSource).summaryName) factText(f, msg235::kSummaryRandomSource, name);
    else factInt(f, msg235::kSummaryRandomSource, s->initialSeed);
  }
  // Where the solution starts: the START= observation, else the start-up
  // observations read for the lags before the first one solved.
  bool offset = true;
  if (o && o->start > 0) factInt(f, msg235::kSummaryDynamicStart, o->start);
  else if (s->startupObs > 0) factInt(f, msg235::kSummaryStartupObservations, s->startupObs);
  else offset = false;
  // With DETAILS, a note says where the lags up to that start came from,
  // when the pass did read observations before it.
  if (offset && run->ps->offsetNote > 0 && run->ps->print.printDetails) {
    ObjAttr a[] = {ObjAttr::Str(
        kOaText, qzStringFromMsgFmt(msg235::kDomain, msg235::kSummaryOffsetNote, {MsgArg::I(run->ps->offsetNote)}))};
    objsend(run->ps->outputManager, nullptr, kMsgNote, 1, a);
  }
  const DataSetState* ds = run->ds;
  if (ds && ds->range.var) {
    factText(f, msg235::kMinimisationRangeVariableLabel, ds->range.var->name);
    const double first = ds->pass.firstId, last = ds->pass.lastInRangeId;
    const double reqFirst = ds->range.first, reqLast = ds->range.last;
    if (std::isfinite(reqFirst) && std::isfinite(first) && reqFirst != first) {
      factRange(f, msg235::kFirstRequested, reqFirst);
      factRange(f, msg235::kFirstUsed, first);
    } else {
      factRange(f, msg235::kMinimisationRangeFirstLabel, std::isfinite(first) ? first : reqFirst);
    }
    if (std::isfinite(reqLast) && std::isfinite(last) && reqLast != last) {
      factRange(f, msg235::kLastRequested, reqLast);
      factRange(f, msg235::kLastUsed, last);
    } else {
      factRange(f, msg235::kMinimisationRangeLastLabel, std::isfinite(last) ? last : reqLast);
    }
  }
  // The Newton directions solved, on request.
  if (run->ps->print.printDetails && !s->oneEquationMethod && o && solvemethod_of(o).id == SolveMethod::Newton)
    factInt(f, msg235::kSummaryNewtonSteps, s->newtonSteps);
  factText(f, msg235::kSummarySolutionMethod, methodName(run));
  if (!s->oneEquationMethod) {
    if (s->totalIterations != 0) {
      factNum(f, msg235::kSummaryConvergenceCriterion, generic(o ? o->converge : kMissing, genericOn));
      if (solvedCount(s) > 0)
        factNum(f, msg235::kSummaryMaximumConvergenceValue, generic(s->maxCriterion, genericOn));
    }
    factInt(f, msg235::kSummaryMaximumIterations, s->maxIterations);
  }
  if (s->totalIterations != 0) {
    factInt(f, msg235::kSummaryTotalIterations, s->totalIterations);
    const int32_t solved = solvedCount(s);
    if (solved > 0) factNum(f, msg235::kSummaryAverageIterations, (double)s->totalIterations / solved);
  }
  close(f);
}

void observationFacts(RunContext* run) {
  const SolveState* s = run->solve;
  const DataSetState* ds = run->ds;
  void* f = wyrfactoid(run, "ObsUsed", "kym.model.ObsUsed", msg(msg235::kObservationsProcessed), nullptr);
  if (!f) return;
  const int32_t read = ds ? ds->pass.rowsRead - ds->pass.startupRows : s->obsProcessed;
  const int32_t solved = solvedCount(s);
  factInt(f, msg235::kRead, read);
  // The observations read only for the lags of the first one solved.
  if (s->startupObs > 0 && ds) factInt(f, msg235::kSkippedStartup, ds->pass.startupRows);
  factInt(f, msg235::kSolved, solved);
  // The first and last observation: of every BY group alike (each numbers
  // its own observations from 1), and without BY groups unless they are
  // plainly the data set's first and last.
  if (s->obsProcessed != 0 && s->firstObsNo >= 0 && ds && (ds->inputHasBy || s->firstObsNo != 1)) {
    factInt(f, msg235::kMinimisationFirstObservationLabel, s->firstObsNo);
    factInt(f, msg235::kMinimisationLastObservationLabel, s->lastObsNo);
  }
  if (s->obsEnded != 0) factInt(f, msg235::kEndedByProgram, s->obsEnded);
  if (s->failures != 0) factInt(f, msg235::kObservationsFailed, s->failures);
  close(f);
}

void variableFacts(RunContext* run) {
  const SolveState* s = run->solve;
  const bool details = run->ps->print.printDetails != 0;
  if (s->n >= 31 && s->simultaneousCount == 0 && !details) return;
  void* f = wyrfactoid(run, "SolutionVarList", "kym.model.SolutionVarList", qzStringFromC(""),
                    msg(msg235::kSolutionVariablesTitle));
  if (!f) return;
  ObjAttr layout[] = {ObjAttr::Text(kOaLayoutLetter, "l", 1)};
  objsend(f, nullptr, kMsgDynamic, 1, layout);
  const auto list = [&](int label, const std::string& names) {
    ObjAttr a[] = {ObjAttr::Str(kOaLabel, msg(label)), ObjAttr::Str(kOaValue, qzStringFromC(names.c_str())), ObjAttr::Int(kOaWidth, 25)};
    const int32_t rc = objsend(f, nullptr, kMsgAddFact, 3, a);
    if (rc < 0) qzMsgPutRc((uint32_t)rc);
  };
  list(msg235::kSolvedVariablesList, nameList(s));
  if (s->simultaneousCount > 0) list(msg235::kSimultaneousVariablesList, partList(s, 1));
  if (details && s->simultaneous && s->simultaneousCount < s->n) list(msg235::kOneByOneVariablesList, partList(s, 0));
  // Differential equations: their derivative symbols, and the variables
  // the program computes from the states.
  if (const DertRecord* d = s->dert) {
    list(msg235::kDifferentialEquations, nameList(d->dertSyms));
    if (d->algVars.count > 0) list(msg235::kVariablesComputedDifferentialVariables, nameList(d->algVars));
  }
  close(f);
}

}  // namespace

void modstats_simsumrpt(RunContext* run) {
  ProcState* ps = run->ps;
  SolveState* s = run->solve;
  void* mgr = ps->outputManager;
  if (!s) return;
  // Observations the program ended are no failure, but none was solved:
  // the log says how many, whatever is printed.
  if (s->obsEnded > 0) qzMsgPut(kDomain, msg235::kObservationsEndedByProgram, {MsgArg::I(s->obsEnded)});
  if (!mgr || ps->print.noPrint) return;
  const bool genericOn = false;  // the stand-in host has no GENERIC system option
  HostString* title = msg(msg235::kSimulationSummaryHeading);
  ObjAttr g[] = {ObjAttr::Obj(kOaNewObject, nullptr), ObjAttr::Str(kOaName, qzStringFromC("SimulationSummary")),
                 ObjAttr::Str(kOaLabel, title)};
  if (objsend(mgr, nullptr, kMsgOpenGroup, 3, g) < 0) return;
  void* group = g[0].value.p;
  datasets(run);
  if (!ps->stop) solutionFacts(run, genericOn);
  if (!ps->stop) observationFacts(run);
  if (!ps->stop) variableFacts(run);
  if (group) objsend(group, nullptr, kMsgCloseGroup, 0, nullptr);
}
