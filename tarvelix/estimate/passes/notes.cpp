// Notes of the observation passes: the output note and, for passnote_both,
// the same catalogued message on the log.
#include "tarvelix/estimate/passes/notes.h"

#include "host/output.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"

void passnote_out(RunContext* run, int number, std::initializer_list<MsgArg> args) {
  ProcState* ps = run->ps;
  if (ps->print.noPrint || !ps->outputManager) return;
  ObjAttr a[] = {ObjAttr::Str(577, qzStringFromMsgFmt(kPassDomain, number, args))};
  objsend(ps->outputManager, nullptr, kMsgNote, 1, a);
}

void passnote_both(RunContext* run, int number, std::initializer_list<MsgArg> args, MsgSeverity severity) {
  qzMsgPut(kPassDomain, number, args, severity);
  passnote_out(run, number, args);
}
