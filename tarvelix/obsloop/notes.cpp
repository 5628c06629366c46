// Notes of the observation passes: the output note and, for passnote_both,
// the same catalogued message on the log.
#include "tarvelix/obsloop/notes.h"

#include <algorithm>

#include "host/output.h"
#include "host/program.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"

namespace {
// The keeper of this thread's output notes, when the output manager is
// another thread's.
thread_local PassNoteSink gNoteSink = nullptr;
thread_local void* gNoteSinkArg = nullptr;
}  // namespace

void passnote_setsink(PassNoteSink sink, void* arg) {
  gNoteSink = sink;
  gNoteSinkArg = arg;
}

void passnote_out(RunContext* run, int number, std::initializer_list<MsgArg> args) {
  passnote_outv(run, number, args.begin(), (int)args.size());
}

bool passnote_elsewhere() { return gNoteSink != nullptr; }

void passnote_outv(RunContext* run, int number, const MsgArg* args, int nargs) {
  ProcState* ps = run->ps;
  if (ps->print.noPrint) return;
  if (gNoteSink) {
    gNoteSink(gNoteSinkArg, number, args, nargs);
    return;
  }
  const HostOutput* o = qzOutput();
  if (!ps->outputManager || !o) return;
  ObjAttr a[] = {ObjAttr::Str(kOaText, o->stringFromMsgFmt(kPassDomain, number, args, nargs))};
  objsend(ps->outputManager, nullptr, kMsgNote, 1, a);
}

void passnote_both(RunContext* run, int number, std::initializer_list<MsgArg> args, MsgSeverity severity) {
  qzMsgPut(kPassDomain, number, args, severity);
  passnote_out(run, number, args);
}

namespace {

// The limit of reported observations with program errors (MAXERRORS=).
int32_t errorLimit(const RunContext* run) {
  const int32_t L = run->ps->print.maxErrors;
  return L < 1 ? 50 : L;
}

}  // namespace

bool passnote_errorsdue(const RunContext* run) {
  const PassState& p = run->ds->pass;
  return std::min(p.obsReported, p.obsWithErrors) <= errorLimit(run);
}

void passnote_errorlimit(RunContext* run) {
  PassState& p = run->ds->pass;
  // E: the earlier observations with errors of the pass, D: those of them
  // reported, L: the limit.
  const int32_t E = p.obsWithErrors, D = p.obsReported, L = errorLimit(run);
  const int32_t count = p.errorCount;
  if (E <= L) {
    passnote_out(run, msg235::kObservationExecutionErrors, {MsgArg::I(count)});
    // The program's own notes of its errors follow the same limit.
    qzExecErrorLimitSet(L, run->program);
  } else if (L >= D) {
    passnote_out(run, msg235::kExecutionErrorsNotReportedAfter, {MsgArg::I(L)});
  }
  if (!((E + count <= L && L > D) || (E > L && L != D)))
    passnote_out(run, msg235::kFurtherExecutionErrorsNotReported, {});
  ++p.obsReported;
}
