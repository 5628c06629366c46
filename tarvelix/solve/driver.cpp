// The SOLVE driver: one SOLVE task. It checks the input, has the setup
// build the solve state, prepares OUT= and the statistics, and solves the
// BY groups of DATA= one after the other: one observation pass per group,
// or with NAHEAD=n a pass for every starting observation. The interrupt
// poll ends a BY group's passes between observations; the group's
// reports follow and the next group is solved.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "host/ext.h"
#include "host/missing.h"
#include "host/msg.h"
#include "host/options.h"
#include "host/program.h"
#include "host/tables.h"
#include "host/tablespace.h"
#include "tarvelix/obsloop/notes.h"
#include "tarvelix/obsloop/obsloop.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/solvemethod.h"
#include "tarvelix/linalg/linsolver.h"
#include "tarvelix/obsloop/readers.h"
#include "tarvelix/rng/rng.h"
#include "tarvelix/integrate/dert.h"
#include "tarvelix/solve/dert_solve.h"
#include "tarvelix/solve/outrows.h"
#include "tarvelix/solve/replicates.h"
#include "tarvelix/solve/setup.h"
#include "tarvelix/solve/simthreads.h"
#include "tarvelix/obsloop/rowreplay.h"
#include "tarvelix/solve/solve.h"
#include "tarvelix/solve/solvestate.h"
#include "tarvelix/solve/stats.h"
#include "tarvelix/structure/missdiag.h"
#include "msg_codes.h"

namespace {

constexpr int kDomain = msg235::kDomain;
// Values beyond it count as too large for the solver and the statistics.
constexpr double kSolveValueLimit = 1.3407807929942597e+152;
// The seed partitions of THREADSIM= a task may ask for (a table entry each).
constexpr int64_t kMaxSeedPartitions = 1 << 20;
// RANDOM= counts the replicates after the base solution in 32 bits.
constexpr int32_t kMaxReplicates = 2147483646;

void installTask(RunContext* run) {
  ProcState* ps = run->ps;
  if (const TaskRecord* task = ps->currentTask; task && task->kind == RunMode::Solve) {
    *run->sopts = task->options.solve;
    ps->print = task->settings;
    modtask_installoutputs(run, task);
    modtask_installinputs(run, task);
  }
}

// DATA= must be readable; without it a model with lags (or NAHEAD=) cannot
// be solved at all, and any other model has no observations.
bool checkInput(RunContext* run, HostTable*& t) {
  ProcState* ps = run->ps;
  t = modpass_datatable(run);
  if (!t) {
    if (qzProgramInfoGet('l', run->program) > 0 || run->sopts->nAhead != 0) {
      qzMsgPut(kDomain, msg235::kNoInputDataSetOpen, {}, MsgSeverity::Error);
      ps->stop = 1;
      return false;
    }
    qzMsgPut(kDomain, msg235::kNoInputDataSetSolveOnce, {}, MsgSeverity::Warning);
    return true;
  }
  int32_t ready = 0;
  if (qzTableAttr(t, kAttrReady, &ready) != 0 || ready != 1) {
    qzMsgPut(kDomain, msg235::kSolveInputNotReady, {MsgArg::S(run->ds->holders[kHoldData].name)}, MsgSeverity::Error);
    ps->stop = 1;
    return false;
  }
  return true;
}

// TEST statements belong to FIT: SOLVE lists them and leaves them out.
void listTests(RunContext* run) {
  auto* h = static_cast<HypStmtRecord*>(run->ps->tests.head);
  if (!h) return;
  qzMsgPut(kDomain, msg235::kTestStatementsNotCarriedOutSolve);
  for (; h; h = h->next) {
    if (h->text && h->textLen > 0) {
      qzLogPrintf(MsgSeverity::Note, "%.*s", (int)h->textLen, h->text);
      continue;
    }
    static char text[16384];
    const int32_t len = qzStmtBind(run->program, h->code, text, (int32_t)sizeof text);
    if (len > 0) qzLogPrintf(MsgSeverity::Note, "%.*s", (int)(len < (int32_t)sizeof text ? len : (int32_t)sizeof text), text);
  }
}

void openRowBuffer(RunContext* run, HostTable* t) {
  PassState& p = run->ds->pass;
  p.outOfRangeLimit = kSqrtMaxDoubleOver100;
  p.lastObsPrevGroup = -1;
  p.rejectLimit = 2147483647;
  p.binding = nullptr;
  p.firstObs = 0;
  p.replication = 0;
  if (!t) return;
  int32_t rowLength = 0;
  qzTableAttr(t, kAttrRowLength, &rowLength);
  p.obsBuffer = modmem_alloc(rowLength > 8 ? rowLength : 8, run);
  p.rowLength = rowLength;
}

void setByGroups(RunContext* run, HostTable* t) {
  DataSetState* ds = run->ds;
  if (!t || ds->byVars.count == 0) return;
  std::string by;
  for (int32_t i = 0; i < ds->byVars.count; ++i) (by += ds->byVars.items[i]->name) += ' ';
  if (qzTableBySet(t, by.c_str(), (int32_t)by.size()) == 0) ds->inputHasBy = 1;
}

// ------------------------------------------------------------------ hooks

void solveObservation(RunContext* run) { modsolvobs_solve(run, 0); }

// A start-up row of an n-step-ahead pass starts the differential
// equations' series, as it gives the first observation its lags.
void startupRow(RunContext* run) {
  SolveState* S = run->solve;
  if (S && S->dert && run->sopts->nAhead > 0) dertsolve_startuprow(S->dert);
}

// The per-pass fields of the solve state.
void passStart(RunContext* run) {
  SolveState* S = run->solve;
  const PassState& p = run->ds->pass;
  solveHead(S)->forecast = run->sopts->forecast;
  S->dynamicMode = p.dynamicFlag;
  S->forecastMode = run->sopts->forecast;
  if (S->passNumber == 0 && S->replicate == 0) {
    S->startupObs = p.startupCount;
    run->ps->offsetNote = 0;
  }
  S->totalIterations = S->maxIterations = 0;
  S->newtonSteps = 0;
  S->maxCriterion = 0;
  S->obsProcessed = S->failures = S->obsUsed = S->obsEnded = 0;
  S->converged = 1;
  S->solveFailed = 0;
  S->criterion = -1;
  S->iteration = 0;
  S->failureCode = S->failureCount = S->failuresCounted = 0;
  S->missingResiduals = 0;
  S->worstEquation = -1;
  S->execStatus = 0;
  S->largestStep = -1;
  // Each pass of a replicate takes its errors from the coordinates of the
  // replicate's quasi-random point after the parameters' ones.
  S->draws.pointIndex = S->draws.q > 0 && S->draws.parms ? S->draws.q : 0;
  // Differential equations start a new series with every pass.
  if (S->dert) moddert_passinit(S->dert);
}

// Between observations: an interrupt ends the BY group's passes; it is
// said in the log and as a note.
bool pollInterrupt(RunContext* run) {
  if (!qzPoll()) return false;
  SolveState* S = run->solve;
  ProcState* ps = run->ps;
  const PassState& p = run->ds->pass;
  const std::string method(ps->spec.method.value, 8);
  const std::string trimmed = method.substr(0, method.find_last_not_of(' ') + 1);
  passnote_both(run, msg235::kSimulationInterrupted,
                {MsgArg::I(p.obsCounter + 1), MsgArg::S(trimmed.c_str()), MsgArg::I(S->iteration), MsgArg::I(S->replicate)},
                MsgSeverity::Warning);
  const int64_t errors = qzProgramInfoGet('v', run->program);
  if (errors > ps->print.maxErrors) passnote_out(run, msg235::kExecutionErrorsBeforeInterrupt, {MsgArg::I((int32_t)errors)});
  S->interrupted = 1;
  return true;
}

// SOLVE's settings of a pass, as its options and state stand when the pass
// starts: dynamic unless STATIC or START= (which turns it on later);
// NEWTON and the bounded methods need the derivatives.
PassContext::SolvePass passSettings(const RunContext* run) {
  const SolveOptions* so = run->sopts;
  PassContext::SolvePass sp;
  // The methods that solve through the Jacobian need the derivatives.
  const SolveMethodDef* method = solvemethod_find(so->solveMethod);
  sp.derivRequest = method && method->jacobian ? 2 : 0;
  sp.dynamic = !so->staticMode && so->start <= 0 ? 1 : 0;
  sp.start = so->start;
  sp.singleObs = so->singleObs;
  sp.print = so->solvePrint != 0;
  sp.replicate = run->solve ? solveHead(run->solve)->rep : 0;
  return sp;
}

PassContext solveContext(RunContext* run) {
  SolveState* S = run->solve;
  PassContext ctx = modpass_basecontext(run);
  // The run's own solver when it has one, else the per-observation solver
  // of this subsystem.
  if (!ctx.solve) ctx.solve = solveObservation;
  PassContext::SolveCells& sc = ctx.solveCells;
  sc.n = S->n;
  sc.var = S->varValue;
  sc.pred = S->predValue;
  sc.resid = S->residValue;
  sc.data = S->dataValue;
  sc.fromData = S->dataVar;
  sc.failureCause = &S->failureCode;
  sc.onePass = S->oneEquationMethod;
  sc.replicates = run->sopts->random > 0 ? run->sopts->random : 0;
  ctx.solveSettings = passSettings;
  ctx.collectMissing = modmiss_collectsolve;
  ctx.solvePassStart = passStart;
  if (run->ds->holders[kHoldOut].table) ctx.putObs = modout_solveputobs;
  ctx.interrupted = pollInterrupt;
  ctx.solveReport = modout_solvecrpt;
  ctx.obsNotes = modout_obsnotes;
  ctx.startupRow = startupRow;
  return ctx;
}

// ------------------------------------------------------------------ passes

// The table row of the first observation of the BY group's first pass.
int64_t firstObservationRow(RunContext* run, HostTable* t) {
  PassState& p = run->ds->pass;
  if (p.passStartRow > 0) return p.passStartRow + p.startupCount;
  HostCursor c{};
  c.table = t;
  c.row = p.obsBuffer;
  qzTablePositionSet(t, 'B');
  c.request = 1;
  qzCursorStart(&c);
  c.request = 2;
  if (qzCursorNext(&c) != 0) return 0;
  return c.rowNumber;
}

// What the summary reports of a series of NAHEAD= passes: the rows read
// (each once, however many passes read it), the rows solved summed over
// every pass, the iterations summed, their largest count and measure over
// every pass, and as the first observation the last one of the first
// pass, the first with a complete n-step prediction (its number and its
// identifier value; those the first pass left when it ended early).
struct AheadTotals {
  int32_t rowsRead = 0, startupRows = 0, reach = 0;
  bool counted = false;
  int32_t obsProcessed = 0, failures = 0, obsUsed = 0, obsEnded = 0;
  int32_t totalIterations = 0, maxIterations = 0, newtonSteps = 0;
  double maxCriterion = 0;
  double firstId = kMissing;
  int32_t firstObsNo = -1;
  bool any = false;

  void add(const RunContext* run) {
    const PassState& p = run->ds->pass;
    const SolveState* S = run->solve;
    if (!any) {
      firstId = std::isfinite(p.lastInRangeId) ? p.lastInRangeId : p.firstId;
      // (the observation numbers are kept from replicate 0 only)
      if (S->replicate == 0) firstObsNo = S->lastObsNo;
    }
    any = true;
    // Pass k's first observation is the k-th after the first pass's: the
    // observations read are those the passes reach, each counted once,
    // and those read for the lags the first pass's.
    if (!counted) startupRows = p.startupRows;
    reach = std::max(reach, S->passNumber + (p.rowsRead - p.startupRows));
    rowsRead = startupRows + reach;
    counted = true;
    obsProcessed += S->obsProcessed;
    failures += S->failures;
    obsEnded += S->obsEnded;
    obsUsed += S->obsUsed;
    totalIterations += S->totalIterations;
    newtonSteps += S->newtonSteps;
    maxIterations = std::max(maxIterations, S->maxIterations);
    maxCriterion = std::max(maxCriterion, S->maxCriterion);
  }

  void store(RunContext* run) const {
    if (!any) return;
    PassState& p = run->ds->pass;
    SolveState* S = run->solve;
    p.rowsRead = rowsRead;
    p.startupRows = startupRows;
    p.firstId = firstId;
    if (firstObsNo >= 0) S->firstObsNo = firstObsNo;
    S->obsProcessed = obsProcessed;
    S->failures = failures;
    S->obsEnded = obsEnded;
    S->obsUsed = obsUsed;
    S->totalIterations = totalIterations;
    S->newtonSteps = newtonSteps;
    S->maxIterations = maxIterations;
    S->maxCriterion = maxCriterion;
  }
};

// NAHEAD=n: pass k starts k observations later, takes the lags of its
// first observation from the data (start-up rows in front of it), solves
// n observations dynamically and writes the last of them; the first pass
// writes all of its observations. A pass that fails stops there (its
// warning said so) and the next pass starts from its own observed lags;
// the passes end with the data, the RANGE end, an interrupt or a stop,
// and with a replicate's failed pass (the replicates end there). The
// counters the summary reads cover every pass.
void aheadPasses(RunContext* run, const PassContext& ctx, HostTable* t) {
  ProcState* ps = run->ps;
  PassState& p = run->ds->pass;
  SolveState* S = run->solve;
  SolveOptions* o = run->sopts;
  const RangeWindow& w = run->ds->range;
  const int64_t first = firstObservationRow(run, t);
  const int32_t startup0 = p.startupCount;
  // The states of differential equations carry each observation into the
  // next as a lag does: a pass after the first reads the row before its
  // first observation, where their series starts (startupRow).
  const int32_t lags = S->dert && ps->maxLag < 1 ? 1 : ps->maxLag;
  o->singleObs = o->nAhead;
  AheadTotals totals;
  bool anyFailed = false;
  for (int32_t k = 0; first > 0; ++k) {
    S->passNumber = k;
    p.firstObs = k;
    if (k > 0) {
      const int32_t su = lags < startup0 + k ? lags : startup0 + k;
      p.startupCount = su;
      p.passStartRow = first + k - su;
    }
    modpass_runwith(run, ctx, PassLetter::Statistics, modstats_obsstats);
    totals.add(run);
    const bool failed = !S->converged || S->solveFailed;
    anyFailed = anyFailed || failed;
    const bool ended = ps->stop || S->interrupted || (failed && o->random > 0) || p.methodFailed ||
                       p.endOfData || (!failed && p.rowsRead - p.startupCount < o->nAhead) ||
                       (w.set && w.var && std::isfinite(w.last) && p.lastInRangeId == w.last);
    if (ended) break;
  }
  totals.store(run);
  // A failed pass is the group's failure even when later passes solved.
  if (anyFailed) {
    S->converged = 0;
    S->solveFailed = 1;
  }
  o->singleObs = 0;
  p.firstObs = 0;
}

// The seed partitions (THREADSIM=): a table of rows x cols seed words, a
// row per class of BY groups and a column per chunk of consecutive
// replicates; entry i starts at the resolved seed + i.
void partitionSeeds(RunContext* run, HostTable* t) {
  SolveState* S = run->solve;
  const SolveOptions* o = run->sopts;
  const int32_t parts = o->threadSim;
  S->partRows = S->partCols = 0;
  if (o->random <= 0 || parts <= 1) return;
  int32_t groups = 1;
  if (t && run->ds->inputHasBy) {
    groups = 0;
    qzTablePositionSet(t, 'F');
    while (qzTableGroupNext(t)) ++groups;
    qzTablePositionSet(t, 'F');
    if (groups < 1) groups = 1;
  }
  double w[2];
  if (groups == 1) w[0] = 0, w[1] = 1;
  else if (groups < parts) w[0] = 0.5, w[1] = 0.5;
  else w[0] = 1, w[1] = 0;
  S->partRows = modsim_partcount(parts, 2, w, 1, w[0]);
  S->partCols = modsim_partcount(parts, 2, w, 1, w[1]);
  const int64_t size = (int64_t)S->partRows * S->partCols;
  // The table is made before any replicate runs: a request for more
  // partitions than it may hold is refused with its size.
  if (size > kMaxSeedPartitions) {
    qzMsgPut(kDomain, msg235::kThreadsimSeedTableTooLarge,
             {MsgArg::I(parts), MsgArg::D((double)size), MsgArg::D((double)size * (double)sizeof(int32_t)),
              MsgArg::D((double)kMaxSeedPartitions)},
             MsgSeverity::Error);
    run->ps->stop = 1;
    S->partRows = S->partCols = 0;
    return;
  }
  S->partSeeds = static_cast<int32_t*>(modmem_poolalloc(S->head.pool, size * (int64_t)sizeof(int32_t), run));
  if (!S->partSeeds) {
    run->ps->stop = 1;
    return;
  }
  for (int64_t i = 0; i < size; ++i) S->partSeeds[i] = modsim_partseed(S->initialSeed, i);
}

// The kinds of row (ACTUAL, PREDICT, RESIDUAL, UNWGTRES, ERROR, VIOL) the
// SOLVE's OUT= gets for each observation.
double replicateRowKinds(RunContext* run) {
  const PrintSettings& pr = run->ps->print;
  const SolveOut* o = run->solve ? run->solve->out : nullptr;
  const bool predict = pr.outPredict || !(pr.outActual || pr.outResid || pr.outUnwgtResid || pr.outErrors);
  return (double)((pr.outActual ? 1 : 0) + (predict ? 1 : 0) + (pr.outResid ? 1 : 0) + (pr.outUnwgtResid ? 1 : 0) +
                  (pr.outErrors ? 1 : 0) + (pr.outViolations && (!o || o->bounded) ? 1 : 0));
}

// What the replicates will cost, before the first of them runs: RANDOM=
// must leave room to count them, and with OUT= the member's text they
// write must stay within the option solve.outbytes (unless it is 0) and
// within the space free where the data set is written less a margin (a
// sixteenth of it, at most 64 MiB), so that no request fills the disk.
// What is counted is the member's text: a row of every kind the SOLVE
// writes (ACTUAL, PREDICT, RESIDUAL, UNWGTRES, ERROR, VIOL) per
// observation and replicate. The rows held while the replicates run go to
// the host's scratch space (a temporary file where it has the room), not
// to the member, and are not counted. A row's text: a character value's
// length, quotes and a separator; a count the SOLVE writes (_REP_ and the
// other numeric columns named _..._) its digits, a sign and a separator;
// any other number the shortest text that reads back to it, at most 24
// characters, of which a solution value takes 19 (17 digits, a sign and a
// point) unless its exponent is written: 20 with its separator. false:
// refused with an ERROR naming the option and the size (the stop flag is
// set).
bool replicateCost(RunContext* run, HostTable* data) {
  ProcState* ps = run->ps;
  const int32_t R = run->sopts->random;
  if (R > kMaxReplicates) {
    qzMsgPut(kDomain, msg235::kRandomTooManyReplicates, {MsgArg::I(R), MsgArg::I(kMaxReplicates)}, MsgSeverity::Error);
    ps->stop = 1;
    return false;
  }
  const DataSetHolder& out = run->ds->holders[kHoldOut];
  auto* o = static_cast<HostTable*>(out.table);
  if (!o) return true;
  int64_t obs = 1;
  if (data && (qzTableAttr(data, kAttrObs, &obs) != 0 || obs < 1)) obs = 1;
  int32_t columns = 0;
  if (qzTableAttr(o, kAttrVarCount, &columns) != 0 || columns < 1) columns = 1;
  const auto digits = [](double v) { return std::floor(std::log10(std::max(v, 1.0))) + 1.0; };
  double rowText = 1;  // the line's end
  for (int32_t k = 1; k <= columns; ++k) {
    HostVarDesc v;
    qzTableVarDescInit(&v);
    const bool known = qzTableVarDesc(o, k, &v) == 0;
    if (known && v.type != kVarNumeric && v.length > 0) {
      rowText += (double)v.length + 3.0;
      continue;
    }
    const bool counter = known && v.name && v.nameLen > 2 && v.name[0] == '_' && v.name[v.nameLen - 1] == '_';
    const bool rep = counter && v.nameLen == 5 && std::strncmp(v.name, "_REP_", 5) == 0;
    rowText += counter ? (rep ? digits((double)R) : digits((double)obs) + 1.0) + 1.0 : 20.0;
  }
  const double rows = ((double)R + 1.0) * (double)obs * replicateRowKinds(run);
  const double need = rows * rowText;
  double allowed = 0;
  if (qzOptionNumber("solve.outbytes", &allowed) != 0 || !(allowed >= 0)) allowed = 1073741824.0;
  if (allowed > 0 && need > allowed) {
    qzMsgPut(kDomain, msg235::kRandomOutDataSetOverOption,
             {MsgArg::I(R), MsgArg::S(out.name), MsgArg::D(need), MsgArg::D(allowed)}, MsgSeverity::Error);
    ps->stop = 1;
    return false;
  }
  int64_t freeBytes = -1;
  if (qzTableAttr(o, kAttrFreeBytes, &freeBytes) != 0 || freeBytes < 0) return true;
  const double room = std::floor((double)freeBytes - std::min((double)freeBytes / 16.0, 67108864.0));
  if (need <= room) return true;
  qzMsgPut(kDomain, msg235::kRandomOutDataSetTooLarge,
           {MsgArg::I(R), MsgArg::S(out.name), MsgArg::D(need), MsgArg::D(room), MsgArg::D((double)freeBytes)},
           MsgSeverity::Error);
  ps->stop = 1;
  return false;
}

// The source of replicate r's normal values. false: the quasi-random
// generator failed (said in the log; the stop flag is set).
bool replicateSource(RunContext* run, bool& firstOfGroup) {
  SolveState* S = run->solve;
  McDraws& d = S->draws;
  ProcState* ps = run->ps;
  const RandomSource source = run->sopts->randomSource;
  const RandomSourceDef& def = randomsource_def(source);
  if (def.quasi) {
    if (firstOfGroup) S->quasiGen = modsolvmc_quasinew(run, source, S->quasiDim);
    if (!S->quasiGen || modsolvmc_quasinext(run, source, S->quasiGen, d.point) != 0) {
      const int32_t obs = S->baseObs;
      qzMsgPut(kDomain, msg235::kQuasiGeneratorFailed,
               {MsgArg::S(def.word), MsgArg::I(S->quasiDim), MsgArg::I(obs),
                MsgArg::I(d.m)},
               MsgSeverity::Error);
      ps->stop = 1;
      return false;
    }
    d.pointCount = S->quasiDim;
  } else if (def.stream && firstOfGroup) {
    S->twisterStream = rng_proc_setup(S->seed);
    d.stream = S->twisterStream;
    if (!d.stream) {
      qzMsgPut(kDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage, {}, MsgSeverity::Error);
      ps->stop = 1;
      return false;
    }
  }
  firstOfGroup = false;
  return true;
}

// After replicate 0: the coordinates of one replicate's quasi-random point,
// every value a replicate draws: each observation's error terms (on every
// pass of NAHEAD=) and the parameters drawn once.
bool quasiDimension(RunContext* run) {
  SolveState* S = run->solve;
  McDraws& d = S->draws;
  const SolveOptions* o = run->sopts;
  const RandomSourceDef& def = randomsource_def(o->randomSource);
  if (!def.quasi) return true;
  // Every NAHEAD= pass takes its errors from the same coordinates.
  int64_t obs = o->nAhead > 0 ? (int64_t)o->nAhead + 1 : S->baseObs;
  if (obs < 0) obs = 0;
  const int64_t dim = obs * d.m + d.q;
  if (dim > 2147483647 / 8) {
    qzMsgPut(kDomain, msg235::kQuasiGeneratorFailed,
             {MsgArg::S(def.word), MsgArg::I((int32_t)std::min<int64_t>(dim, 2147483647)),
              MsgArg::I((int32_t)obs), MsgArg::I(d.m)},
             MsgSeverity::Error);
    run->ps->stop = 1;
    return false;
  }
  S->quasiDim = (int32_t)std::max<int64_t>(dim, 1);
  if (S->quasiCapacity < S->quasiDim) {
    d.point = static_cast<double*>(modmem_poolalloc(S->head.pool, (int64_t)S->quasiDim * 8, run));
    if (!d.point) {
      run->ps->stop = 1;
      return false;
    }
    S->quasiCapacity = S->quasiDim;
  }
  return true;
}

// The passes of one replicate.
void replicatePasses(RunContext* run, const PassContext& ctx, HostTable* t) {
  const SolveOptions* o = run->sopts;
  if (o->nAhead > 0 && t) aheadPasses(run, ctx, t);
  else modpass_runwith(run, ctx, PassLetter::Statistics, modstats_obsstats);
}

// Replicate r of the BY group: its seed (the chunk's table entry at the
// first replicate of a chunk), its source of draws, its parameters and its
// passes. true when the replicates end here (a failed solution, a stop or
// an interrupt). `row` is the BY group's row of the seed partitions,
// startup and passStart the group's start-up count and first pass row.
bool oneReplicate(RunContext* run, const PassContext& ctx, HostTable* t, int32_t r, int32_t row, int32_t startup,
                  int64_t passStart) {
  ProcState* ps = run->ps;
  PassState& p = run->ds->pass;
  SolveState* S = run->solve;
  McDraws& d = S->draws;
  const SolveOptions* o = run->sopts;
  const int32_t R = o->random > 0 ? o->random : 0;
  S->replicate = r;
  S->head.rep = r;
  d.replicate = r;
  p.startupCount = startup;
  p.passStartRow = passStart;
  int32_t chunk = -1;
  if (S->partSeeds) {
    bool first = false;
    chunk = modsim_partchunk(r, R + 1, S->partCols, &first);
    if (first) S->seed = S->partSeeds[(int64_t)row * S->partCols + chunk];
    d.seed = (uint32_t)S->seed;
    // Every chunk, and the replicates after the base solution, start with
    // a linear solver that keeps nothing of earlier replicates: a chunk
    // solves the same whether it runs after another or on a thread of its
    // own.
    if (first || r == 1) {
      S->factorsHeld = 0;
      modlinsol_forgetorder(S->linSolver);
    }
  }
  if (r > 0) {
    bool firstOfGroup = r == 1;
    if (!replicateSource(run, firstOfGroup)) return true;
    d.pointIndex = 0;
  }
  // The base solution runs with the stored estimates; every later
  // replicate with its own draw of the parameters.
  modpass_drawcorrerrs(run);
  replicatePasses(run, ctx, t);
  S->seed = (int32_t)d.seed;
  if (S->partSeeds && chunk >= 0) S->partSeeds[(int64_t)row * S->partCols + chunk] = S->seed;
  if (r == 0 && R > 0) {
    S->baseObs = S->obsProcessed;
    if (!ps->stop && !quasiDimension(run)) return true;
  }
  if (ps->stop || S->interrupted) return true;
  if (!S->converged || S->solveFailed || p.methodFailed) {
    if (R > 0 && r < R)
      qzMsgPut(kDomain, msg235::kReplicatesEndedFailedSolution, {MsgArg::I(p.byGroup), MsgArg::I(r)},
               MsgSeverity::Warning);
    return true;
  }
  return false;
}

// The replicates of one BY group: replicate 0 is the base solution, each
// later one draws its errors (and parameters). A failed solution, a stop
// or an interrupt ends them. With seed partitions the chunks after the
// base solution run on threads when the task allows it. true when they
// ended early.
bool runReplicates(RunContext* run, const PassContext& ctx, HostTable* t) {
  PassState& p = run->ds->pass;
  SolveState* S = run->solve;
  McDraws& d = S->draws;
  const SolveOptions* o = run->sopts;
  const int32_t R = o->random > 0 ? o->random : 0;
  const int32_t startup = p.startupCount;
  const int64_t passStart = p.passStartRow;
  const int32_t row = S->partRows > 0 ? (p.byGroup - 1) % S->partRows : 0;
  const int32_t threads = S->partSeeds && R > 0 ? modsim_chunkthreads(run) : 1;
  // Every replicate reads the group's rows again: after the first read
  // they come from memory (the chunks on threads read their own views).
  RowReplay rows(run, t);
  PassContext kept = ctx;
  if (R > 0 && t && rows.usable()) kept.replay = &rows;
  bool ended = false;
  for (int32_t r = 0; r <= R; ++r) {
    if (r == 1 && threads > 1) {
      std::string why = modsim_chunkblocker(run, t);
      if (why.empty()) {
        static constexpr SimReplicateFns fns{solveContext, oneReplicate};
        const int32_t rc = modsim_runchunks(run, t, row, startup, passStart, fns, threads);
        if (rc >= 0) {
          ended = rc == 1;
          break;
        }
        why = "the copies of the chunks could not be made";
      }
      if (!S->chunksNoted) {
        S->chunksNoted = 1;
        qzMsgPut(kDomain, msg235::kSeedPartitionsOneAfterAnother, {MsgArg::I(o->threadSim), MsgArg::S(why.c_str())},
                 MsgSeverity::Note);
      }
    }
    if (oneReplicate(run, kept, t, r, row, startup, passStart)) {
      ended = true;
      break;
    }
  }
  rows.close();
  d.replicate = 0;
  // The next BY group, and whatever follows the task, sees the estimates.
  modpass_restoreparms(run);
  return ended;
}

// The BY groups of DATA= (one group without BY variables, and one empty
// group without DATA=).
void runGroups(RunContext* run, HostTable* t) {
  ProcState* ps = run->ps;
  PassState& p = run->ds->pass;
  SolveState* S = run->solve;
  const SolveOptions* o = run->sopts;
  const RangeWindow& w = run->ds->range;
  const bool rangeStart = w.set && w.var && std::isfinite(w.first);
  const PassContext ctx = solveContext(run);
  int more = 1;
  if (t) {
    qzTablePositionSet(t, 'F');
    more = qzTableGroupNext(t);
  }
  p.byGroup = 1;
  while (more && !ps->stop) {
    S->noteBudget = ps->print.maxErrors;
    S->failuresSilenced = 0;
    S->interrupted = 0;
    S->replicate = 0;
    S->head.rep = 0;
    S->draws.replicate = 0;
    S->passNumber = 0;
    S->firstObsNo = S->lastObsNo = -1;
    p.methodFailed = 0;
    p.startupCount = rangeStart ? ps->maxLag : 0;
    p.lagDepth = ps->maxLag;
    // The covariances of this BY group.
    if (S->sdataByGroup) modsdat_readsolve(run);
    if (!ps->stop && S->estByGroup) modparmin_readestby(run);
    if (ps->stop) break;
    modsolvmc_bind(run);
    if (ps->stop) break;
    // Replicates need something random to draw.
    if (o->random > 0 && !modsolvmc_hassource(run)) {
      qzMsgPut(kDomain, msg235::kRandomWithoutErrorSource, {MsgArg::I(o->random)}, MsgSeverity::Error);
      ps->stop = 1;
      break;
    }
    modfit_readbygroup(run);
    if (ps->stop) break;
    if (!p.methodFailed) {
      if (ps->print.reportMissings) modmiss_initsolve(run);
      modstats_groupstart(run);
      if (ps->stop) break;
      // A failed solve ends the group's work: its statistics would
      // describe a solution that is not there.
      const bool ended = runReplicates(run, ctx, t);
      if (ps->print.reportMissings) modmiss_reportsolve(run);
      if (ps->stop) break;
      if (!ps->print.noPrint) modstats_simsumrpt(run);
      if (!ended && (o->stats || o->theil)) modstats_statrpt(run);
      if (ps->stop) break;
    }
    p.lastObsPrevGroup = p.obsNumber;
    if (!t) break;
    more = qzTableGroupNext(t);
    ++p.byGroup;
  }
}

}  // namespace

void modsim_run(RunContext* run) {
  if (!run || !run->ps || !run->ds || !run->sopts || !run->solve) return;
  ProcState* ps = run->ps;
  PassState& p = run->ds->pass;
  installTask(run);
  if (!run->program) return;
  HostTable* t = nullptr;
  if (!checkInput(run, t)) return;
  if (ps->modelLists[kModelVars].count == 0) {
    qzMsgPut(kDomain, msg235::kModelHasNoVariablesToSolve, {}, MsgSeverity::Error);
    ps->stop = 1;
    return;
  }
  listTests(run);
  openRowBuffer(run, t);
  if (ps->stop) return;
  p.outOfRangeLimit = kSolveValueLimit;
  // The BY groups of DATA= first: the setup pairs SDATA= and ESTDATA= with
  // them.
  setByGroups(run, t);
  modsolvset_build(run);
  if (ps->stop) return;
  if (int rc = qzProgramRunInit(run->program); rc != 0 && rc != (int)kStatusNoService) {
    qzMsgPutRc((uint32_t)rc);
    ps->stop = 1;
    return;
  }
  // The data cells of the binding come from the run's pool; every column
  // of DATA= is kept.
  if (modpass_binddata(run, run->pool, nullptr)) return;
  p.lagDepth = ps->maxLag;
  p.lagFlag = ps->maxLag > 0 ? 1 : 0;
  p.startupExec = 1;
  if (run->ds->holders[kHoldOut].table) modout_solvedefout(run);
  if (!ps->stop && (run->sopts->stats || run->sopts->theil)) modstats_statdefs(run);
  if (ps->stop) return;
  SolveState* S = run->solve;
  S->passNumber = 0;
  S->solveFailed = 0;
  if (notfinite(ps->spec.nused) && ps->nusedSym && ps->nusedSym->value) ps->spec.nused = *ps->nusedSym->value;
  if (run->sopts->random > 0) {
    if (!replicateCost(run, t)) return;
    partitionSeeds(run, t);
    if (ps->stop) return;
  }
  runGroups(run, t);
  // The seed where the replicates ended (SYSRANEND).
  if (run->sopts->random > 0) rng_seed_resolve(&S->seed, 2);
  run->ds->mcDraws = nullptr;
  // The host's notification (kSlotNotify) follows every SOLVE task and
  // releases the solver and the solve pool.
}
