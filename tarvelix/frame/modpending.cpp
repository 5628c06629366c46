#include "host/msg.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"

void modpending_report(RunContext* run, const char* what) {
  qzLogPrintf(MsgSeverity::Error, "%s is not available yet in this build of tarvelix.", what);
  if (run && run->ps) run->ps->stop = 1;
}

void modpending_note(RunContext*, const char* what) {
  qzLogPrintf(MsgSeverity::Note, "%s is not available yet in this build of tarvelix; the step goes on without it.", what);
}
