/*
 * Tells the user about features that are not ready: modpending_report and its plural form log an
 * error and raise the stop flag, while modpending_note logs a note and lets the step go on.
 */
#include "host/msg.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"

namespace {

void report(RunContext* run, const char* what, const char* verb) {
  qzLogPrintf(MsgSeverity::Error, "%s %s not available yet in this build of tarvelix.", what, verb);
  if (run && run->ps) run->ps->stop = 1;
}

}  // namespace

void modpending_report(RunContext* run, const char* what) { report(run, what, "is"); }

void modpending_reportplural(RunContext* run, const char* what) { report(run, what, "are"); }

void modpending_note(RunContext*, const char* what) {
  qzLogPrintf(MsgSeverity::Note, "%s is not available yet in this build of tarvelix; the step goes on without it.", what);
}
