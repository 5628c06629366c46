// The observation loop: one pass over the rows of the current BY group,
// the compiled program executed once per observation, every clean
// observation handed to the caller's callback. What the loop reads besides
// the pass state is in its PassContext.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "host/program.h"
#include "host/tables.h"
#include "tarvelix/obsloop/obsloop.h"
#include "tarvelix/obsloop/notes.h"
#include "tarvelix/obsloop/rowreplay.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/integrate/dert.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"

namespace {

// The DATA= table of the run (modpass_datatable, inlined into the loop).
inline HostTable* dataTable(const RunContext* run) {
  return run->ds ? static_cast<HostTable*>(run->ds->holders[kHoldData].table) : nullptr;
}
// The context of the pass that runs now: modpass_obsstart, modpass_obsend
// and modpass_obsreset, which the host may call too, read SOLVE's cells
// from it.
thread_local const PassContext* gCurrent = nullptr;

// Reads the next row of the group through the host's cursor into the
// observation buffer: 0, the end of data, or the host's failure.
int hostRead(RunContext* run) {
  HostCursor& c = run->ds->pass.cursor;
  int rc;
  if (c.flags & kCursorReadAgain) {
    rc = qzCursorRowDone(&c);
  } else {
    c.request = 2;
    rc = qzCursorNext(&c);
    if (rc != 0 && rc != kStatusEndOfData && (c.flags & kCursorCheckStatus)) qzIoRcCheck(&c, rc, 1);
  }
  return rc;
}

// Reads the next row of the group into the observation buffer (from the
// kept rows when the pass replays them); false at the end.
bool readRow(RunContext* run, const PassContext& ctx) {
  PassState& p = run->ds->pass;
  if (!ctx.table || !p.cursor.table) return false;
  if (ctx.replay) {
    const int kept = ctx.replay->next();
    if (kept >= 0) return kept == 1;
  }
  const int rc = hostRead(run);
  if (ctx.replay) ctx.replay->afterRead(rc);
  return rc == 0;
}

// The next row of the pass: end of data, or one more row read.
void nextRow(RunContext* run, const PassContext& ctx) {
  PassState& p = run->ds->pass;
  if (readRow(run, ctx)) ++p.rowsRead;
  else p.endOfData = 1;
}

// The RANGE id of the current row (missing when the window has none).
double currentId(RunContext* run, const PassContext& ctx) {
  const RangeWindow& w = run->ds->range;
  double v = kMissing;
  if (!w.set || !w.var || !ctx.table) return v;
  if (ctx.replay && ctx.replay->id(&v)) return v;
  const int rc = qzTableValueGet(ctx.table, w.varNumber, &v);
  if (ctx.replay) ctx.replay->noteId(rc, v);
  return v;
}

bool rangeOn(RunContext* run, const PassContext& ctx) {
  return run->ds->range.set && run->ds->range.var && ctx.table;
}

int execOnce(RunContext* run, int a4, int a5) {
  PassState& p = run->ds->pass;
  p.errorCount = 0;
  return qzExec(nullptr, nullptr, nullptr, a4, a5, p.derivRequest, 1, 1, &p.errorCount, 0, run->program);
}

[[gnu::noinline]] void countErrorsOf(RunContext* run, const PassContext& ctx) {
  PassState& p = run->ds->pass;
  // Which observation failed, the program's state at it and the notes on
  // the limit of reported observations (MAXERRORS=); past the limit
  // nothing is written.
  if (p.obsNotes && !run->ps->print.noPrint) {
    if (ctx.obsNotes) {
      ctx.obsNotes(run);
    } else if (passnote_errorsdue(run)) {
      if (ctx.reportErrors) ctx.reportErrors(run);
      if (!passnote_elsewhere()) qzExecErrorDump(0, run->program);
      passnote_errorlimit(run);
    }
  }
  ++p.obsWithErrors;
  p.errorTotal += p.errorCount;
}

// The errors of the observation's execution counted (nothing to do for a
// clean one, the usual case).
inline void countErrors(RunContext* run, const PassContext& ctx) {
  if (run->ds->pass.errorCount != 0) countErrorsOf(run, ctx);
}

// Simulated moments: with NDRAW= the program runs once per draw at every
// observation of a FIT pass (_SIMITER_ the draw number), and the residual
// and derivative cells of the estimated equations take their means over
// the draws. Each draw keeps its own program state (lags, retained values)
// when the program draws random numbers.
struct Draws {
  const PassContext::Replicates* r = nullptr;
  int32_t n = 0;
  std::vector<double> sums;
  std::vector<char> bad;
};

bool drawsOn(const PassContext& ctx) { return ctx.draws.count > 0; }

void drawCells(const PassContext& ctx, Draws& d) {
  d.r = &ctx.draws;
  d.n = ctx.draws.count;
  d.sums.assign(ctx.draws.cells.size(), 0.0);
  d.bad.assign(ctx.draws.cells.size(), 0);
}

void saveDraw(RunContext* run, const PassContext& ctx, int32_t r) {
  void** st = ctx.draws.states;
  if (st) st[r] = qzExecStateSave(st[r], run->program);
}

void restoreDraw(RunContext* run, const PassContext& ctx, int32_t r) {
  void** st = ctx.draws.states;
  if (st && st[r]) qzExecStateRestore(st[r], run->program);
}

// Every draw begins the pass from a freshly reset program, and the random
// stream from where it stood when the task was set up.
void drawsPassStart(RunContext* run, const PassContext& ctx) {
  qzExecOptionSet(kExecOptRewindDraws, nullptr, run->program);
  if (!ctx.draws.states) return;
  saveDraw(run, ctx, 0);
  for (int32_t r = 1; r < ctx.draws.count; ++r) {
    qzExecReset(1, 0, 1, run->program);
    saveDraw(run, ctx, r);
  }
  restoreDraw(run, ctx, 0);
}

// The warm-up executions of each draw before the first observation.
void drawsWarmUp(RunContext* run, const PassContext& ctx) {
  const int32_t pre = ctx.draws.warmUp;
  if (pre <= 0 || !ctx.draws.states) return;
  for (int32_t r = 0; r < ctx.draws.count; ++r) {
    run->ps->spec.simiter = r + 1;
    if (r > 0) restoreDraw(run, ctx, r);
    for (int32_t k = 0; k < pre; ++k) {
      execOnce(run, 0, 0);
      qzExecFinish(run->program);
    }
    saveDraw(run, ctx, r);
  }
  restoreDraw(run, ctx, 0);
}

// One observation over the draws; the status of the last draw. A value
// that is not finite or beyond 1.7976931348623155e304 in any draw makes
// that cell missing for the observation.
// With the variance adjustment the residuals' products over the draws
// go into the packed matrix; a product too large to form counts as the
// largest finite value of its sign.
void drawProducts(const Draws& d, double* m) {
  const std::vector<double*>& cells = d.r->cells;
  const std::vector<int32_t>& res = d.r->resid;
  const int32_t k = (int32_t)res.size();
  for (int32_t i = 0; i < k; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      if (res[(size_t)i] < 0 || res[(size_t)j] < 0) continue;
      const double a = *cells[(size_t)res[(size_t)i]], b = *cells[(size_t)res[(size_t)j]];
      if (notfinite(a) || notfinite(b)) continue;
      const double la = std::log(std::fabs(a) + kSqrtMinNormal), lb = std::log(std::fabs(b) + kSqrtMinNormal);
      double& e = m[packed_index(i, j)];
      if (la + lb >= 699.782712893384) e += std::copysign(1.0, a) * std::copysign(1.0, b) * 1.7976931348623155e304;
      else e += a * b;
    }
}

// The products about the draws' means, divided by n - 1: the covariance of
// the residuals across the draws.
void drawCovariance(const Draws& d, double* m) {
  const std::vector<double*>& cells = d.r->cells;
  const std::vector<int32_t>& res = d.r->resid;
  const int32_t k = (int32_t)res.size();
  const double n = d.n;
  for (int32_t i = 0; i < k; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      if (res[(size_t)i] < 0 || res[(size_t)j] < 0) continue;
      const double a = *cells[(size_t)res[(size_t)i]], b = *cells[(size_t)res[(size_t)j]];
      double& e = m[packed_index(i, j)];
      if (notfinite(a)) continue;
      if (std::fabs(a) <= kSqrtMaxDouble / n) e = (e - n * a * b) / (n - 1);
      else e = (e - 1.7976931348623157e308) / (n - 1);
    }
}

int drawExec(RunContext* run, const PassContext& ctx, Draws& d, int startup = 0) {
  const std::vector<double*>& cells = d.r->cells;
  std::fill(d.sums.begin(), d.sums.end(), 0.0);
  std::fill(d.bad.begin(), d.bad.end(), 0);
  double* cov = ctx.draws.residCov && d.n > 1 ? ctx.draws.residCov : nullptr;
  if (cov) std::fill(cov, cov + d.r->resid.size() * (d.r->resid.size() + 1) / 2, 0.0);
  int status = 0;
  for (int32_t r = 1; r <= d.n; ++r) {
    if (r > 1) {
      restoreDraw(run, ctx, r - 1);
      modpass_obsstart(run);
    }
    run->ps->spec.simiter = r;
    status = execOnce(run, 0, startup);
    for (size_t j = 0; j < cells.size(); ++j) {
      if (d.bad[j]) continue;
      const double v = *cells[j];
      if (notfinite(v) || std::fabs(v) > 1.7976931348623155e304) d.bad[j] = 1;
      else d.sums[j] += v;
    }
    if (cov) drawProducts(d, cov);
    if (r > 1 && ctx.draws.states) qzExecFinish(run->program);
    saveDraw(run, ctx, r - 1);
  }
  for (size_t j = 0; j < cells.size(); ++j) *cells[j] = d.bad[j] ? kMissing : d.sums[j] / d.n;
  if (cov) drawCovariance(d, cov);
  return status;
}

// The counters of a new pass; the run counters only on the first pass of
// a run.
void resetCounters(RunContext* run, const PassContext& ctx) {
  ProcState* ps = run->ps;
  PassState& p = run->ds->pass;
  const double miss = kMissing;
  if (p.firstObs == 0 && p.replication == 0) {
    p.errorTotal = p.obsWithErrors = p.obsReported = p.startupErrors = p.outOfRange = 0;
    p.okCount = p.failCount = 0;
  }
  p.endOfData = 0;
  p.outOfRangePass = 0;
  p.rowsRead = p.startupRows = p.programStops = p.used = p.rejected = 0;
  p.obsNumber = p.obsBase = 0;
  p.currentId = p.lastInRangeId = p.firstId = miss;
  if (ctx.sumWeights) *ctx.sumWeights = 0;
  ps->spec.seidel = 0;
  // The status of the previous pass goes: a STOP there must not end every
  // later pass before its first observation.
  p.obsCounter = p.firstObs;
  p.dynamicCount = 0;
  p.obsOk = 0;
  p.stopAfter = 0;
  p.status = 0;
}

// Which notes the observations of this pass write.
void chooseNotes(RunContext* run, PassLetter l, bool fit) {
  ProcState* ps = run->ps;
  PassState& p = run->ds->pass;
  const StmtOptions* o = run->opts;
  if (l == PassLetter::Statistics) p.obsNotes = ps->print.printDetails || (o && o->itPrint);
  else if (l == PassLetter::Cross) p.obsNotes = o && o->itDetails;
  else p.obsNotes = o && o->printAll;
  p.solveReport = fit ? ((o && o->printAll) || (l == PassLetter::Statistics && o && o->itDetails)) : ps->print.printDetails;
  p.failReported = 0;
}

// The cursor at the pass's first row: the row where the positioning read
// left the group (RANGE start less the start-up rows), else the group's
// first row.
void positionCursor(RunContext* run, const PassContext& ctx) {
  PassState& p = run->ds->pass;
  HostCursor& c = p.cursor;
  if (ctx.table && ctx.replay && ctx.replay->begin()) {
    p.endOfData = 0;
  } else if (HostTable* t = ctx.table) {
    std::memset(&c, 0, sizeof c);
    c.table = t;
    c.row = p.obsBuffer;
    if (p.passStartRow > 0) {
      c.request = 4;
      c.rowNumber = p.passStartRow;
      const int rc = qzCursorStart(&c);
      if (rc != 0) p.endOfData = 1;
      if (ctx.replay) ctx.replay->afterRead(rc);
    } else {
      qzTablePositionSet(t, 'B');
      c.request = 1;
      qzCursorStart(&c);
      const int rc = hostRead(run);
      if (rc != 0) p.endOfData = 1;
      if (ctx.replay) ctx.replay->afterRead(rc);
    }
  } else {
    // Without an input data set a SOLVE solves one observation from the
    // values the program gives; a FIT has nothing to read.
    p.endOfData = run->ps->mode == RunMode::Solve ? 0 : 1;
  }
  p.rowsRead = p.endOfData ? 0 : 1;
}

// The state of a new pass: counters, program, notes, sums and cursor.
void beginPass(RunContext* run, const PassContext& ctx) {
  ProcState* ps = run->ps;
  PassState& p = run->ds->pass;
  resetCounters(run, ctx);
  const bool fit = ps->mode != RunMode::Solve;
  const PassLetter l = modpass_letter(run);
  // Pairwise: each equation's lost observations and their weight.
  if (fit && ctx.pairwise.lost && ps->print.missingPairwise) {
    std::memset(ctx.pairwise.lost, 0, sizeof(int32_t) * (size_t)ctx.pairwise.neq);
    std::memset(ctx.pairwise.lostWeight, 0, sizeof(double) * (size_t)ctx.pairwise.neq);
  }
  if (fit) p.derivRequest = (l != PassLetter::Objective || ctx.derivativesInObjective) ? 1 : 0;
  if (!fit) {
    // SOLVE: the replicate, dynamic or static, and the derivatives its
    // solver needs, as the context says.
    const PassContext::SolvePass& sp = ctx.solvePass;
    p.replication = sp.replicate > 0 ? 1 : 0;
    p.dynamicFlag = sp.dynamic;
    p.derivRequest = sp.derivRequest;
    if (ctx.solvePassStart) ctx.solvePassStart(run);
  }
  qzExecReset(1, 0, 1, run->program);
  if (drawsOn(ctx)) drawsPassStart(run, ctx);
  modrun_setspecvars(run);
  chooseNotes(run, l, fit);
  if (fit && ctx.dert) moddert_passinit(ctx.dert);
  if (fit && ctx.clearSums) ctx.clearSums(run, l);
  positionCursor(run, ctx);
}

}  // namespace

void stopnote(RunContext* run, int32_t status) {
  ProcState* ps = run->ps;
  PassState& p = run->ds->pass;
  const char* what = ps->mode == RunMode::Solve ? "simulation" : "parameter estimation";
  const int32_t obs = (int32_t)ps->spec.obs;
  switch (status) {
    case kExecDelete:
      if (p.obsNotes && ps->print.printDetails) passnote_out(run, msg235::kStatementExecutedObservation, {MsgArg::S("A DELETE"), MsgArg::I(obs)});
      break;
    case kExecStop:
      if (p.obsNotes) passnote_out(run, msg235::kStatementExecutedObservation, {MsgArg::S("A STOP"), MsgArg::I(obs)});
      break;
    case kExecAbort:
      passnote_out(run, msg235::kStatementExecutedObservation, {MsgArg::S("An ABORT"), MsgArg::I(obs)});
      passnote_out(run, msg235::kStoppedModelProgram, {MsgArg::S(what)});
      qzMsgPut(kPassDomain, msg235::kStoppedModelProgram, {MsgArg::S(what)}, MsgSeverity::Error);
      ps->stop = 1;
      break;
    case kExecFailure:
      passnote_out(run, msg235::kProgramFailedObservationStops, {MsgArg::I(obs), MsgArg::S(what)});
      ps->stop = 1;
      break;
    default: break;
  }
}

namespace {

// The start-up rows in front of the first observation: the program runs
// at each of them (once per draw with replicates) so that the first
// observation has its lags.
void startpass(RunContext* run, const PassContext& ctx) {
  ProcState* ps = run->ps;
  PassState& p = run->ds->pass;
  p.startupPhase = 1;
  p.obsCounter = p.firstObs - p.startupCount;
  // Every draw runs the start-up rows too, so that each one enters the
  // first observation with a lag history of its own.
  Draws draws;
  const bool simulated = p.startupExec && drawsOn(ctx);
  if (simulated) drawCells(ctx, draws);
  for (int32_t k = 1; k <= p.startupCount && !p.endOfData; ++k) {
    if (rangeOn(run, ctx)) p.currentId = currentId(run, ctx);
    modpass_obsstart(run);
    ps->spec.lag = kMissing;
    ++p.startupRows;
    // A solution records the rows read for its lags.
    if (ps->mode == RunMode::Solve && ps->offsetNote < k) ps->offsetNote = k;
    bool finish = true;
    if (p.startupExec) {
      ps->spec.obs = p.obsCounter;
      if (simulated) {
        p.status = drawExec(run, ctx, draws, 1);
        restoreDraw(run, ctx, 0);
      } else {
        p.status = execOnce(run, p.replication > 0, 1);
      }
      if (ps->print.printDetails && p.errorCount) countErrors(run, ctx);
      if (p.status != 0) {
        stopnote(run, p.status);
        if (p.status >= kExecStop && p.status <= kExecFailure) return;
        if (p.status == kExecDelete) finish = false;
      }
    }
    // SOLVE with OUTLAGS: the start-up row goes to OUT= too (the values the
    // first observation takes its lags from).
    if (finish && ps->mode == RunMode::Solve && ctx.putObs && ps->print.outLags && p.firstObs == 0) {
      p.startupErrors = p.errorCount;
      ctx.putObs(run);
    }
    if (finish && ps->mode == RunMode::Solve && ctx.startupRow) ctx.startupRow(run);
    if (finish) qzExecFinish(run->program);
    nextRow(run, ctx);
    ++p.obsCounter;
  }
  if (p.endOfData) {
    const char* name = run->ds->holders[kHoldData].name;
    passnote_both(run, msg235::kDataSetEndedDuringStart, {MsgArg::S(name), MsgArg::I(p.startupCount), MsgArg::I(p.rowsRead)});
    p.methodFailed = 1;
  }
}

// One SOLVE observation that the solver could not solve: said in the log
// and as a note (unless the solver said it itself). The pass stops when
// the next observations depend on this one (dynamic with lags, an
// n-step-ahead pass, the base run of replicates) or when nothing has
// solved and the program reported errors; otherwise the variables of the
// observation become missing and the pass goes on.
bool solveFailure(RunContext* run, const PassContext& ctx) {
  PassState& p = run->ds->pass;
  const PassContext::SolveCells& sc = ctx.solveCells;
  ++p.failCount;
  const bool reported = p.failReported >= 10;
  if (!reported) {
    if (sc.replicates > 0) passnote_both(run, msg235::kSolutionFailedObservationReplicate, {MsgArg::I(p.obsCounter), MsgArg::I(p.replication)},
                                       MsgSeverity::Warning);
    else passnote_both(run, msg235::kSolutionFailedObservation, {MsgArg::I(p.obsCounter)}, MsgSeverity::Warning);
  }
  const bool chained = p.dynamicFlag && p.lagFlag;
  const bool stop = chained || p.firstObs != 0 || (sc.replicates > 0 && p.replication == 0) || (p.okCount == 0 && p.errorCount > 0);
  if (stop) {
    if (sc.failureCause && *sc.failureCause && p.errorCount > 0) {
      passnote_both(run, msg235::kSolutionFailedProgramErrors, {});
      if (p.okCount == 0 && p.failCount == 1) passnote_both(run, msg235::kFirstObservationLagsMissing, {});
    }
    if (sc.replicates > 0 || p.firstObs > 0 || chained) p.stopAfter = 1;
    passnote_both(run, msg235::kSimulationStopsObservation, {}, MsgSeverity::Warning);
    return true;
  }
  const double miss = kMissing;
  for (int32_t i = 0; i < sc.n; ++i) {
    if (sc.var && sc.var[i]) *sc.var[i] = miss;
    if (sc.pred && sc.pred[i]) *sc.pred[i] = miss;
    if (sc.resid && sc.resid[i]) *sc.resid[i] = miss;
  }
  return false;
}

// The OUT= rows of a SOLVE observation: every observation of an ordinary
// pass, the last one of an n-step-ahead pass.
void solveOutRows(RunContext* run, const PassContext& ctx) {
  PassState& p = run->ds->pass;
  if (!ctx.putObs) return;
  const int32_t single = ctx.solvePass.singleObs;
  if (p.firstObs == 0 || (single > 0 && p.rowsRead - p.startupCount == single)) ctx.putObs(run);
}

// SOLVEPRINT: the printout of a solved observation, for the observations
// whose OUT= rows are written (every one, or the last of an n-step-ahead
// pass).
void solveReport(RunContext* run, const PassContext& ctx) {
  const PassState& p = run->ds->pass;
  if (!ctx.solveReport || !ctx.solvePass.print || run->ps->print.noPrint) return;
  const int32_t single = ctx.solvePass.singleObs;
  if (p.firstObs == 0 || (single > 0 && p.rowsRead - p.startupCount == single)) ctx.solveReport(run);
}

// The observation numbering of the pass and the first id of its RANGE
// window.
void beginObservations(RunContext* run, const PassContext& ctx) {
  PassState& p = run->ds->pass;
  const RangeWindow& w = run->ds->range;
  p.obsCounter = p.firstObs;
  p.startupPhase = 0;
  p.obsNumber = 0;
  p.lastInRangeId = kMissing;
  if (!ctx.table) return;
  const int32_t base = p.lastObsPrevGroup < 0 ? 0 : p.lastObsPrevGroup;
  // The counter starts at the pass's first observation (an n-step-ahead
  // pass k starts at k): the base does not count it again.
  p.obsBase = p.lagDepth + 1 + base;
  if (!rangeOn(run, ctx)) return;
  p.currentId = currentId(run, ctx);
  if (!std::isfinite(w.last) || !(p.currentId > w.last)) {
    p.firstId = p.currentId;
  } else {
    p.firstId = kMissing;
    p.obsBase = 0;
  }
}

// Where the current row stands against the RANGE window: inside it, a row
// without an id (skipped), or past its end.
enum class RowPlace { Inside, NoId, Past };

RowPlace placeRow(RunContext* run, const PassContext& ctx, bool ranged) {
  PassState& p = run->ds->pass;
  const RangeWindow& w = run->ds->range;
  if (!ranged) return RowPlace::Inside;
  p.currentId = currentId(run, ctx);
  if (notfinite(p.currentId)) return RowPlace::NoId;
  if (std::isfinite(w.last) && p.currentId > w.last) return RowPlace::Past;
  p.lastInRangeId = p.currentId;
  return RowPlace::Inside;
}

// The program at the observation: FIT integrates the differential
// equations or runs the program (once per draw with replicates); SOLVE
// solves the observation.
void execute(RunContext* run, const PassContext& ctx, Draws& draws, bool simulated, bool fit) {
  ProcState* ps = run->ps;
  PassState& p = run->ds->pass;
  if (fit) {
    ps->spec.weight = 1;
    if (ctx.dert) {
      // The states are integrated to this observation's time; a failed
      // integration leaves them missing, so the observation drops out.
      const int32_t rc = moddert_integrate(ctx.dert);
      p.status = ctx.dert->execStatus;
      if (rc != 0) ++p.errorCount;
    } else {
      p.status = simulated ? drawExec(run, ctx, draws) : execOnce(run, 0, 0);
    }
    p.obsOk = p.status == 0;
  } else if (ctx.solve) {
    // A replicate's errors are drawn before its observation is solved.
    if (p.replication > 0) drawerrs(run);
    if (ps->stop) return;
    ctx.solve(run);
  } else {
    p.status = execOnce(run, p.replication > 0, 0);
    p.obsOk = p.status == 0;
  }
}

// After an observation that executed cleanly: whether the pass ends here
// (a stop, the RANGE end, too many rejections in an objective pass), else
// the program's lags move on.
bool endsAfter(RunContext* run, const PassContext& ctx, PassLetter letter, bool ranged) {
  ProcState* ps = run->ps;
  PassState& p = run->ds->pass;
  const RangeWindow& w = run->ds->range;
  if (p.stopAfter || ps->stop || p.methodFailed) return true;
  if (ranged && std::isfinite(w.last) && p.currentId == w.last) {
    nextRow(run, ctx);
    return true;
  }
  if (letter == PassLetter::Objective && p.rejected > p.rejectLimit) return true;
  // An n-step-ahead pass ends with its last step.
  if (ps->mode == RunMode::Solve && ctx.solvePass.singleObs > 0 && p.rowsRead - p.startupCount == ctx.solvePass.singleObs) {
    nextRow(run, ctx);
    return true;
  }
  if (p.lagFlag > 0) modpass_obsend(run);
  if (p.dynamicFlag) ++p.dynamicCount;
  return false;
}

// One observation: executed, its errors counted, handed to the callback
// when clean. True when the pass ends with it.
bool observe(RunContext* run, const PassContext& ctx, PassLetter letter, PassCallback callback, Draws& draws,
             bool simulated, bool ranged) {
  ProcState* ps = run->ps;
  PassState& p = run->ds->pass;
  const bool fit = ps->mode != RunMode::Solve;
  // An interrupt ends the pass between observations.
  if (!fit && ctx.interrupted && ctx.interrupted(run)) return true;
  p.obsNumber = p.obsCounter + p.obsBase;
  ++p.obsCounter;
  modpass_obsstart(run);
  if (p.dynamicFlag == 0 && !fit && ctx.solvePass.start > 0 && ctx.solvePass.start <= p.obsCounter) {
    p.dynamicFlag = 1;
    // The observations before the dynamic solution's start.
    ps->offsetNote = p.obsCounter - 1;
  }
  execute(run, ctx, draws, simulated, fit);
  countErrors(run, ctx);
  // The missing-value report's pass records what failed here.
  if (ps->print.reportMissings && letter == PassLetter::Statistics && ctx.collectMissing) ctx.collectMissing(run);
  if (p.status != 0) {
    ++p.programStops;
    stopnote(run, p.status);
    if (p.status != kExecDelete) return true;
    ++p.rejected;
    return false;
  }
  if (p.obsOk && callback) callback(run);
  // The program goes on with the first draw's state.
  if (simulated) restoreDraw(run, ctx, 0);
  if (!fit && p.obsOk) solveReport(run, ctx);
  if (!p.obsOk) {
    if (solveFailure(run, ctx)) return true;
  } else {
    ++p.okCount;
  }
  if (!fit) solveOutRows(run, ctx);
  return endsAfter(run, ctx, letter, ranged);
}

void passnotes(RunContext* run, const PassContext& ctx);

// Where the data of the pass stopped short of the RANGE end, and how many
// input values were set to missing for their magnitude.
void dataNotes(RunContext* run, int32_t outOfRange) {
  PassState& p = run->ds->pass;
  const RangeWindow& w = run->ds->range;
  const char* name = run->ds->holders[kHoldData].name;
  const char* within = run->ds->inputHasBy ? "BY group within" : "data set";
  if (w.set && w.var && modpass_datatable(run) && std::isfinite(w.last) && p.lastInRangeId != w.last) {
    const char* v = w.var->name;
    if (p.endOfData)
      passnote_out(run, msg235::kEndedBeforeRangeEnd, {MsgArg::S(within), MsgArg::S(name), MsgArg::S(v), MsgArg::D(p.currentId), MsgArg::S(v),
                             MsgArg::D(w.last)});
    else if (notfinite(p.currentId) || p.currentId > w.last)
      passnote_out(run, msg235::kRangeEndPassed, {MsgArg::S(v), MsgArg::D(w.last), MsgArg::S(within), MsgArg::S(name), MsgArg::S(v),
                             MsgArg::D(p.currentId)});
    if (p.obsNumber > 0) passnote_out(run, msg235::kObservationLastOneProcessed, {MsgArg::I(p.obsNumber), MsgArg::S(v), MsgArg::D(p.lastInRangeId)});
  }
  if (outOfRange > 0) passnote_out(run, msg235::kInputValuesSetMissingBecause, {MsgArg::I(outOfRange), MsgArg::D(p.outOfRangeLimit)});
}

// The notes of the pass; pairwise, the rejected count counts
// equation-observations.
void finishPass(RunContext* run, const PassContext& ctx, bool endedAtData) {
  ProcState* ps = run->ps;
  PassState& p = run->ds->pass;
  // The row read ahead is not part of the pass.
  if (!endedAtData && !p.endOfData && p.obsOk && p.status == 0) --p.rowsRead;
  if (!ps->print.noPrint) passnotes(run, ctx);
  if (ps->mode != RunMode::Solve && ps->print.missingPairwise && ctx.pairwise.lost) {
    const int32_t neq = ctx.pairwise.neq;
    int64_t sum = 0;
    for (int32_t e = 0; e < neq; ++e) sum += ctx.pairwise.lost[e];
    p.rejected = (int32_t)(sum + (int64_t)neq * p.rejected);
  }
}

}  // namespace

PassLetter modpass_letter(const RunContext* run) { return run->ps->passLetter; }

HostTable* modpass_datatable(RunContext* run) { return dataTable(run); }

PassContext modpass_basecontext(RunContext* run) {
  PassContext ctx;
  ctx.table = modpass_datatable(run);
  ctx.solve = run->obsSolve;
  return ctx;
}

void modpass_obsstart(RunContext* run) {
  ProcState* ps = run->ps;
  PassState& p = run->ds->pass;
  const PassContext* const cur = gCurrent;
  qzExecReset(0, 0, 0, run->program);
  const bool row = p.binding && dataTable(run) && !p.endOfData;
  // The largest finite magnitude in the data cells, when the kept row
  // tells it: a row within the limit needs no look at its cells.
  double largest = std::numeric_limits<double>::infinity();
  if (row) {
    RowReplay* kept = cur ? cur->replay : nullptr;
    if (!kept || !kept->unpack(&largest)) {
      const int rc = qzTableRowUnpack(p.binding, 0);
      if (kept) kept->noteUnpack(rc);
    }
  }
  // Values beyond the limit become missing; they are counted.
  const double lim = p.outOfRangeLimit > 0 ? p.outOfRangeLimit : kSqrtMaxDoubleOver100;
  if (!(largest <= lim)) {
    const double miss = kMissing;
    for (int32_t i = 0; i < p.nDataCells; ++i) {
      const double v = *p.dataCells[i];
      if (std::fabs(v) > lim && std::isfinite(v)) {
        *p.dataCells[i] = miss;
        ++p.outOfRange;
        ++p.outOfRangePass;
      }
    }
  }
  // A start-up row k rows before the first observation takes the k-th
  // saved value of a data variable that has one instead of the row's.
  if (p.startupPhase && p.obsCounter < 0)
    if (const int64_t k = -(int64_t)p.obsCounter; k >= 1)
      for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next)
        if (s->column > 0 && s->value && s->nSaved >= k && s->info && s->info->saved) *s->value = s->info->saved[k - 1];
  // SOLVE: what DATA= holds for each solve variable, before the solve
  // overwrites the variable's cell.
  if (ps->mode == RunMode::Solve && cur && cur->solveCells.data) {
    const PassContext::SolveCells& sc = cur->solveCells;
    double* const data = sc.data;
    const int32_t n = sc.n;
    const int32_t* const from = sc.fromData;
    double* const* const var = sc.var;
    if (dataTable(run) && !p.endOfData && from) {
      for (int32_t i = 0; i < n; ++i) data[i] = from[i] && var[i] ? *var[i] : kMissing;
    } else {
      for (int32_t i = 0; i < n; ++i) data[i] = kMissing;
    }
  }
  ps->spec.obs = p.obsCounter;
  ps->spec.lag = ps->mode == RunMode::Solve ? p.dynamicCount : 0;
}

void modpass_begin(RunContext* run, const PassContext& given) {
  if (!given.solveSettings) {
    beginPass(run, given);
    return;
  }
  PassContext ctx = given;
  ctx.solvePass = given.solveSettings(run);
  beginPass(run, ctx);
}

void modpass_obsend(RunContext* run) {
  ProcState* ps = run->ps;
  PassState& p = run->ds->pass;
  if (ps->mode == RunMode::Solve && gCurrent && gCurrent->solveCells.n > 0) {
    const PassContext::SolveCells& sc = gCurrent->solveCells;
    // Static: the lags of the next observation are the data, so the
    // program runs once more on the data values before it is finished.
    const bool rerun = p.startupExec && (p.dynamicFlag ? sc.onePass != 0 : sc.onePass == 0);
    if (!p.dynamicFlag)
      for (int32_t i = 0; i < sc.n; ++i)
        if (sc.var[i]) *sc.var[i] = sc.data ? sc.data[i] : kMissing;
    if (rerun) {
      ps->spec.seidel = 0;
      p.errorCount = 0;
      p.status = qzExec(nullptr, nullptr, nullptr, p.replication > 0, 0, 0, 1, 1, &p.errorCount, 0, run->program);
      if (p.errorCount && ps->print.debugProgram && !ps->print.noPrint && !passnote_elsewhere())
        qzExecErrorDump(0, run->program);
    }
  }
  qzExecFinish(run->program);
}

const PassContext* currentPassContext() { return gCurrent; }

namespace {

void runPass(RunContext* run, const PassContext& ctx, PassLetter letter, PassCallback callback) {
  ProcState* ps = run->ps;
  PassState& p = run->ds->pass;
  ps->passLetter = letter;
  struct Current {
    const PassContext* saved;
    explicit Current(const PassContext* c) : saved(gCurrent) { gCurrent = c; }
    ~Current() { gCurrent = saved; }
  } current(&ctx);
  beginPass(run, ctx);
  Draws draws;
  const bool simulated = drawsOn(ctx);
  if (simulated) {
    drawCells(ctx, draws);
    drawsWarmUp(run, ctx);
  }
  if (p.startupCount > 0) {
    startpass(run, ctx);
    if (ps->stop || p.methodFailed) return;
    if (p.status > kExecDelete) {
      if (!ps->print.noPrint) passnotes(run, ctx);
      return;
    }
  }
  beginObservations(run, ctx);
  bool endedAtData = true;
  // Whether the rows are placed against a RANGE window: the same for every
  // row of the pass.
  const bool ranged = rangeOn(run, ctx);
  while (!p.endOfData) {
    if (ps->stop || p.methodFailed) {
      endedAtData = false;
      break;
    }
    const RowPlace place = placeRow(run, ctx, ranged);
    if (place == RowPlace::Past) {
      endedAtData = false;
      break;
    }
    if (place == RowPlace::Inside && observe(run, ctx, letter, callback, draws, simulated, ranged)) {
      endedAtData = false;
      break;
    }
    nextRow(run, ctx);
  }
  finishPass(run, ctx, endedAtData);
}

}  // namespace

void modpass_runwith(RunContext* run, const PassContext& given, PassLetter letter, PassCallback callback) {
  if (!given.solveSettings) {
    runPass(run, given, letter, callback);
    return;
  }
  // The pass reads the caller's settings as they stand when it starts.
  PassContext ctx = given;
  ctx.solvePass = given.solveSettings(run);
  runPass(run, ctx, letter, callback);
}

namespace {

// The notes at the end of a pass.
void passnotes(RunContext* run, const PassContext& ctx) {
  ProcState* ps = run->ps;
  PassState& p = run->ds->pass;
  const PassLetter l = modpass_letter(run);
  if (l == PassLetter::Statistics) dataNotes(run, p.outOfRange);
  if (ps->mode == RunMode::Solve) return;
  const StmtOptions* o = run->opts;
  const bool top = o && o->printAll;
  if (p.errorTotal != 0 && (!p.obsNotes || p.obsWithErrors > 1) && (top || l == PassLetter::Statistics || (l == PassLetter::Cross && o && o->itDetails))) {
    const int32_t iter = run->fit ? fitHead(run->fit)->iteration : 0;
    const int32_t sub = ctx.subIteration ? *ctx.subIteration : 0;
    if (l == PassLetter::Objective)
      passnote_out(run, msg235::kIterationStepProgramReportedErrors, {MsgArg::I(iter), MsgArg::I(sub), MsgArg::I(p.errorTotal),
                             MsgArg::I(p.obsWithErrors)});
    else
      passnote_out(run, msg235::kIterationProgramReportedErrorsObservations, {MsgArg::I(iter), MsgArg::I(p.errorTotal), MsgArg::I(p.obsWithErrors)});
  }
  if (p.rejected > p.rejectLimit && top)
    passnote_out(run, msg235::kIterationStepMoreObservationsRejected, {MsgArg::I(run->fit ? fitHead(run->fit)->iteration : 0), MsgArg::I(ctx.subIteration ? *ctx.subIteration : 0)});
  if (o && o->itPrint) modpass_dertnote(ctx.dert);
}

}  // namespace

void modpass_datanotes(RunContext* run) {
  if (!run->ds || run->ps->print.noPrint) return;
  dataNotes(run, run->ds->pass.outOfRangePass);
}

void modpass_dertnote(const DertRecord* d) {
  if (!d) return;
  switch (d->lastStatus) {
    case 1: qzMsgPut(msg235::kDomain, msg235::kIntegrationDifferentialEquationsFailedTimeIteration, {MsgArg::D(d->ode.t)}, MsgSeverity::Warning); break;
    case 3: qzMsgPut(msg235::kDomain, msg235::kIntegrationDifferentialEquationsFailedTimeStep, {MsgArg::D(d->ode.t), MsgArg::D(d->ode.hMin)}, MsgSeverity::Warning); break;
    case 4: qzMsgPut(msg235::kDomain, msg235::kIntegrationDifferentialEquationsFailedTimeDerivative, {MsgArg::D(d->ode.t)}, MsgSeverity::Warning); break;
    // The algebraic variables could not be made consistent with the states.
    case 6: qzMsgPut(msg235::kDomain, msg235::kAlgebraicVariablesNotConsistent, {MsgArg::D(d->ode.t)}, MsgSeverity::Warning); break;
    // The integrator's cycle limit for one interval.
    case 7: qzMsgPut(msg235::kDomain, msg235::kIntegrationDifferentialEquationsFailedStepLimit, {MsgArg::D(d->ode.t), MsgArg::I((int32_t)kOdeMaxCycles)}, MsgSeverity::Warning); break;
    default: break;
  }
}
