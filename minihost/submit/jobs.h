// The stand-in host's generated-code jobs (host/submit.h): a job collects
// code and settings under a file reference and runs them with the runner
// of minihost/submit/runner.h.
#pragma once
#include <cstdint>

#include "host/submit.h"

namespace minihost::coderun {

HostSubmitJob* jobOpen(const char* ref, int32_t* existed, int32_t* status);
int jobSetNumber(HostSubmitJob* job, const char* name, double value, int32_t flag);
int jobSetText(HostSubmitJob* job, const char* name, const char* text, int32_t len);
int jobWrite(HostSubmitJob* job, const char* text, int32_t len);
int jobWriteEnd(HostSubmitJob* job);
int jobRun(HostSubmitJob* job, int32_t* completion);
void jobClose(HostSubmitJob* job, int32_t keepFile);

// The number of jobs open (for tests: every open is closed).
int jobsOpen();
// Every code text run so far in this process, in order (for tests).
const char* jobsRunText();

}  // namespace minihost::coderun
