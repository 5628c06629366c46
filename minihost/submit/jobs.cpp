/*
 * Gathers text and named settings in a heap-allocated job behind an opaque handle and passes both
 * to runCode. Text moves from the write in progress to the job's code when that write is ended,
 * and a run takes only ended code. The references in use, the open count and the text run so far
 * are shared by all jobs of the process.
 */
#include "minihost/submit/jobs.h"

#include <cmath>
#include <set>
#include <string>

#include "host/tables.h"
#include "minihost/core/host.h"
#include "minihost/submit/runner.h"
#include "minihost/tables/member.h"

namespace minihost::coderun {

namespace {

struct Job {
  std::string ref;
  std::string code;     // ended writes
  std::string pending;  // the write in progress
  Settings settings;
  bool made = false;    // this job made the reference
};

// File references in use: a second open of one finds it present.
std::set<std::string>& refs() {
  static std::set<std::string> r;
  return r;
}
int g_open = 0;
std::string& runText() {
  static std::string t;
  return t;
}

Job* job(HostSubmitJob* j) { return reinterpret_cast<Job*>(j); }

bool settingName(const char* name) { return name && tables::validVarName(name); }

}  // namespace

HostSubmitJob* jobOpen(const char* ref, int32_t* existed, int32_t* status) {
  if (existed) *existed = 0;
  if (!ref || !tables::validVarName(ref) || std::string(ref).size() > 8) {
    if (status) *status = (int32_t)kStatusNoService;
    return nullptr;
  }
  const std::string name = tables::upperName(ref);
  auto* j = new Job;
  j->ref = name;
  // insert tells whether the name was new. Names are upper-cased first, so opening abc while ABC
  // is in use finds it present.
  j->made = refs().insert(name).second;
  if (existed) *existed = j->made ? 0 : 1;
  ++g_open;
  if (status) *status = 0;
  return reinterpret_cast<HostSubmitJob*>(j);
}

// Flag 4 marks a whole number: it is rounded; flag 0 passes the value as
// it is.
int jobSetNumber(HostSubmitJob* jh, const char* name, double value, int32_t flag) {
  Job* j = job(jh);
  if (!j || !settingName(name) || (flag != 0 && flag != 4)) return (int)kStatusNoService;
  Setting s;
  // nearbyint follows the current rounding mode, by default ties to even: 2.5 becomes 2 and 3.5
  // becomes 4. Non-finite values are left as they are.
  s.number = flag == 4 && std::isfinite(value) ? std::nearbyint(value) : value;
  j->settings[tables::upperName(name)] = s;
  return 0;
}

int jobSetText(HostSubmitJob* jh, const char* name, const char* text, int32_t len) {
  Job* j = job(jh);
  if (!j || !settingName(name) || len < 0 || (len > 0 && !text)) return (int)kStatusNoService;
  Setting s;
  s.isText = true;
  s.text.assign(text ? text : "", (size_t)len);
  j->settings[tables::upperName(name)] = s;
  return 0;
}

int jobWrite(HostSubmitJob* jh, const char* text, int32_t len) {
  Job* j = job(jh);
  if (!j || len < 0 || (len > 0 && !text)) return (int)kStatusNoService;
  j->pending.append(text ? text : "", (size_t)len);
  return 0;
}

int jobWriteEnd(HostSubmitJob* jh) {
  Job* j = job(jh);
  if (!j) return (int)kStatusNoService;
  j->code += j->pending;
  j->code += '\n';
  j->pending.clear();
  return 0;
}

int jobRun(HostSubmitJob* jh, int32_t* completion) {
  Job* j = job(jh);
  if (completion) *completion = 0;
  if (!j) return (int)kStatusNoService;
  // Recorded before the run, so code that fails is in the text too.
  runText() += j->code;
  const int rc = runCode(j->code, j->settings);
  j->code.clear();
  // A failed run shows only here; the return value is 0 for any non-null handle. The settings stay
  // for the next run, the code does not.
  if (completion) *completion = rc < 0 ? -1 : 0;
  return 0;
}

void jobClose(HostSubmitJob* jh, int32_t keepFile) {
  Job* j = job(jh);
  if (!j) return;
  // A reference this job made goes with it unless the caller keeps it.
  if (!keepFile && j->made) refs().erase(j->ref);
  --g_open;
  delete j;
}

int jobsOpen() { return g_open; }
const char* jobsRunText() { return runText().c_str(); }

}  // namespace minihost::coderun
