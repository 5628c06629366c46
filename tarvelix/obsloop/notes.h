// Notes of the observation passes: a catalogued message put into the output
// as a note (unless NOPRINT), and optionally written to the log as well.
#pragma once
#include <initializer_list>

#include "host/msg.h"
#include "msg_codes.h"

struct RunContext;

inline constexpr int kPassDomain = msg235::kDomain;

void passnote_out(RunContext* run, int number, std::initializer_list<MsgArg> args);
void passnote_outv(RunContext* run, int number, const MsgArg* args, int nargs);
// A thread whose output manager belongs to another thread hands its output
// notes to `sink` (number and arguments, valid only during the call) until
// the sink is set to null; the owner writes them later.
using PassNoteSink = void (*)(void* arg, int number, const MsgArg* args, int nargs);
void passnote_setsink(PassNoteSink sink, void* arg);
// True on a thread whose notes go to a sink: it prints nothing itself (the
// program's state after an error is the owner's to print).
bool passnote_elsewhere();
// The output note and the same message on the log.
void passnote_both(RunContext* run, int number, std::initializer_list<MsgArg> args,
                   MsgSeverity severity = MsgSeverity::Note);

// An observation whose program had errors: whether it is still reported
// under the limit of reported observations (MAXERRORS=), and, after its
// summary, the notes on that limit (the observation is then counted as
// reported).
bool passnote_errorsdue(const RunContext* run);
void passnote_errorlimit(RunContext* run);
