// The minimisation summary of one estimation method.
#include "tarvelix/estimate/report/min_summary.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "tarvelix/obsloop/readers.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;

// Prints the summary of one estimation method as a group of factoids sent to the output manager.
// minsum_rpt opens the group and a section, then runs four builders in turn: data sets,
// minimisation facts, convergence measures and observation counts. A builder makes its factoid,
// adds label and value pairs through the small fact helpers and closes it. The values come ready
// in MinSumReport, so little is computed here. The builders share the stop flag in ProcState: a
// refused RANGE fact sets it, and the convergence and observation builders then print nothing.
HostString* msg(int n) { return qzStringFromMsg(kDomain, n); }

// A factoid with its heading (null when it cannot be made: see wyrfactoid).
void* factoid(RunContext* run, const char* name, const char* path, int heading) {
  return wyrfactoid(run, name, path, msg(heading));
}

void close(void* f) { objsend(f, nullptr, kMsgClose, 0, nullptr); }

// The type letter has to match what the pointer addresses: characters for s, an int32_t for d, a
// double for n.
void factText(void* f, HostString* label, const std::string& text) { wyraddfact(f, label, text.c_str(), "s"); }
void factInt(void* f, HostString* label, int32_t v) { wyraddfact(f, label, &v, "d"); }
void factNum(void* f, HostString* label, double v) { wyraddfact(f, label, &v, "n"); }

// A RANGE value, width 9 in the variable's format.
bool factRange(RunContext* run, void* f, int label, double v) {
  // The bound goes out as four attributes, with a fixed width and format; the count in the send
  // below must match this array.
  ObjAttr a[] = {ObjAttr::Str(kOaLabel, msg(label)), ObjAttr::Dbl(kOaValue, v), ObjAttr::Int(kOaWidth, 9),
                 ObjAttr::Text(kOaFormat, "BEST9.", 6)};
  const int32_t rc = objsend(f, nullptr, kMsgAddFact, 4, a);
  if (rc >= 0) return true;
  // A negative code is a failure: its message is issued and the stop flag keeps the later factoids
  // from being made.
  qzMsgPutRc((uint32_t)rc);
  run->ps->stop = 1;
  return false;
}

// The data sets of the run, one text fact each.
void datasets(RunContext* run) {
  const DataSetState* ds = run->ds;
  if (!ds || !ds->holders[kHoldData].table) return;
  void* f = factoid(run, "DatasetOptions", "kym.model.DatasetOptions", 593);
  if (!f) return;
  ObjAttr layout[] = {ObjAttr::Text(kOaLayoutLetter, "l", 1)};
  objsend(f, nullptr, kMsgDynamic, 1, layout);
  // Pairs the message number of a label with a holder index; the order here is the order of the
  // printed facts.
  const struct {
    int label, holder;
  } rows[] = {{594, kHoldData},     {595, kHoldSData}, {596, kHoldEstData}, {597, kHoldAssume},
              {598, kHoldAdjust},   {599, kHoldOut},   {600, kHoldOutEst},  {601, kHoldOutS},
              {602, kHoldOutSUsed}, {603, kHoldVData}};
  for (const auto& r : rows) {
    const DataSetHolder& h = ds->holders[r.holder];
    // An input read whole is closed but still supplied.
    if (!h.table && !modindata_supplied(run, r.holder)) continue;
    // strnlen stops at the array's size, so a name that fills it without a terminating zero is
    // still read correctly.
    factText(f, msg(r.label), std::string(h.name, strnlen(h.name, sizeof h.name)));
  }
  close(f);
}

}  // namespace

std::string minsum_steptext(OptMethod step) {
  size_t width = 0;
  // Measures the words from enumerator 0 up to Marquardt, so a method numbered after Marquardt
  // would not count towards the width.
  for (int32_t k = 0; k <= static_cast<int32_t>(OptMethod::Marquardt); ++k)
    width = std::max(width, std::strlen(modoptim_methoddef(static_cast<OptMethod>(k)).word));
  std::string word = modoptim_methoddef(step).word;
  // The cast matters: tolower is undefined for a negative char.
  for (size_t i = 1; i < word.size(); ++i) word[i] = (char)std::tolower((unsigned char)word[i]);
  // With a widest word of 9 letters, a word of 5 gets 4 blanks in front. The min keeps the
  // unsigned subtraction from wrapping if the word is longer than those measured.
  return std::string(width - std::min(width, word.size()), ' ') + word;
}

// Kinds outside 1 to 4 give an empty string and not null, so minSummaryFacts can test the first
// character.
const char* minsum_hccmetext(int32_t kind) {
  switch (kind) {
    case 1: return "e**2";
    case 2: return "e**2 * nobs / ( nobs - df )";
    case 3: return "e**2 / (1 - h)";
    case 4: return "e**2 / (1 - h)**2";
    default: return "";
  }
}

int minsum_measurelabel(double value, const std::string& name, int plain, int named) {
  // A measure of 0.002 with a 5 letter name takes the named label; with a 15 letter name it takes
  // the plain one. A NaN fails the comparison and also gets the plain label.
  return value > 1e-8 && !name.empty() && name.size() < 15 ? named : plain;
}

namespace {

// The MinSummary factoid: what was estimated, and how.
void minSummaryFacts(RunContext* run, const MinSumReport& m) {
  const ProcState* ps = run->ps;
  if (void* f = ps->stop ? nullptr : factoid(run, "MinSummary", "kym.model.MinSummary", 258)) {
    if (m.converged) factNum(f, msg(msg235::kParametersEstimated), m.parmDfSum);
    else factInt(f, msg(msg235::kParametersEstimated), m.nParms);
    if (ps->print.printDetails && m.kind == MethodKind::Instrumental) factInt(f, msg(msg235::kMinimisationInstrumentsLabel), m.nInst);
    // GMM comes first: its bandwidth, and its kernel if there is one, take the place of the HCCME
    // fact. That fact also needs a kind with a text, so kind 5 would print none.
    if (m.gmm) {
      if (!m.kernel.empty()) factText(f, msg(msg235::kKernelUsed), m.kernel);
      factNum(f, msg(msg235::kBandwidth), m.bandwidth);
    } else if ((m.kind == MethodKind::LeastSquares || m.kind == MethodKind::Instrumental) && m.hccme > 0 && *minsum_hccmetext(m.hccme)) {
      factText(f, msg(msg235::kHccmeResidualForm), minsum_hccmetext(m.hccme));
    }
    // Turns false at the first RANGE fact that is refused. The facts after it are then left out,
    // but the factoid is still closed.
    bool ok = true;
    if (!m.rangeVar.empty()) {
      factText(f, msg(msg235::kMinimisationRangeVariableLabel), m.rangeVar);
      // Two facts appear when a usable requested bound differs from the one used: 1960 asked and
      // 1962 used give labels 414 and 415. Equal bounds, or no usable request, give 413 alone.
      if (std::isfinite(m.reqFirst) && !ismissing(m.reqFirst) && m.reqFirst != m.usedFirst)
        ok = factRange(run, f, 414, m.reqFirst) && factRange(run, f, 415, m.usedFirst);
      else
        ok = factRange(run, f, 413, m.usedFirst);
      // Both arms test ok, so a failure at the first bound is not overwritten by the result for
      // the last one.
      if (ok && std::isfinite(m.reqLast) && !ismissing(m.reqLast) && m.reqLast != m.usedLast)
        ok = factRange(run, f, 417, m.reqLast) && factRange(run, f, 418, m.usedLast);
      else if (ok)
        ok = factRange(run, f, 416, m.usedLast);
    }
    if (ok) {
      factText(f, msg(msg235::kMethod), minsum_steptext(m.step));
      if (m.fiml) {
        factText(f, msg(msg235::kHessian), m.fimlHessian);
        for (const std::string& c : m.fimlCov) factText(f, msg(msg235::kCovarianceEstimator), c);
      }
      factInt(f, msg(msg235::kIterations), m.iters);
      if (m.subIters != 0) {
        factInt(f, msg(msg235::kMinimisationSubiterationsLabel), m.subIters);
        // The cast gives a real division: 7 subiterations in 2 iterations print 3.5. With one
        // iteration the average would only repeat the total.
        if (m.iters > 1) factNum(f, msg(msg235::kAverageSubiterations), (double)m.subIters / m.iters);
      }
    }
    close(f);
  }
}

// The ConvCrit factoid: the convergence measures at the end.
void convergenceFacts(RunContext* run, const MinSumReport& m) {
  const ProcState* ps = run->ps;
  if (void* f = ps->stop ? nullptr : factoid(run, "ConvCrit", "kym.model.ConvCrit", 423)) {
    factNum(f, msg(msg235::kRLabel), m.r);
    // 426 and 576 serve only to ask which form minsum_measurelabel picks; the text itself comes
    // from the named message constants.
    factNum(f, m.ppcName.empty() || minsum_measurelabel(m.ppc, m.ppcName, 426, 576) == 426
                   ? msg(msg235::kMinimisationPpcLabel)
                   : qzStringFromMsgFmt(kDomain, msg235::kMinimisationNamedPpcLabel, {MsgArg::S(m.ppcName.c_str())}),
            m.ppc);
    factNum(f, m.rpcName.empty() || minsum_measurelabel(m.rpc, m.rpcName, 427, 577) == 427
                   ? msg(msg235::kMinimisationRpcLabel)
                   : qzStringFromMsgFmt(kDomain, msg235::kMinimisationNamedRpcLabel, {MsgArg::S(m.rpcName.c_str())}),
            m.rpc);
    factNum(f, msg(msg235::kObject), m.objChange);
    factNum(f, msg(msg235::kMinimisationTraceSLabel), m.traceS);
    if (m.fiml) {
      factNum(f, msg(msg235::kMinimisationFimlObjectiveLabel), m.objective);
      factNum(f, msg(msg235::kMinimisationFimlLogLikelihoodLabel), m.logLik);
    } else {
      factNum(f, msg(msg235::kMinimisationObjectiveLabel), m.objective);
    }
    // Lambda is printed only for a step whose method definition is marked as damped.
    if (modoptim_methoddef(m.step).damped) factNum(f, msg(msg235::kMinimisationLambdaLabel), m.lambda);
    close(f);
  }
}

// The ObsUsed factoid: observations read, solved, used and missing.
void observationFacts(RunContext* run, const MinSumReport& m) {
  const ProcState* ps = run->ps;
  if (void* f = ps->stop ? nullptr : factoid(run, "ObsUsed", "kym.model.ObsUsed", 259)) {
    factInt(f, msg(msg235::kRead), m.read);
    factInt(f, msg(msg235::kSolved), m.solved);
    // Left out for a first group that starts at observation 1; a group 2 starting at 51 prints
    // both numbers.
    if (m.solved > 0 && !(m.byGroup < 2 && m.firstObs == 1)) {
      factInt(f, msg(msg235::kMinimisationFirstObservationLabel), m.firstObs);
      factInt(f, msg(msg235::kMinimisationLastObservationLabel), m.lastObs);
    }
    if (!ps->print.missingPairwise) {
      if (m.solved > m.used) {
        factInt(f, msg(msg235::kUsed), m.used);
        factInt(f, msg(msg235::kMissing), m.missing);
      }
    } else if (!m.eqNames.empty()) {
      int64_t sum = 0;
      for (int32_t c : m.eqMissing) sum += c;
      // Missing observations not charged to one equation are shared out evenly. With 10 missing
      // and own counts of 3 and 1, extra is (10 - 4) / 2 = 3, so the first equation prints 6
      // missing.
      const int32_t extra = (int32_t)((m.missing - sum) / (int64_t)m.eqNames.size());
      for (size_t e = 0; e < m.eqNames.size(); ++e) {
        // An equation without an entry in eqMissing counts as having none of its own.
        const int32_t own = e < m.eqMissing.size() ? m.eqMissing[e] : 0;
        factText(f, qzStringFromC(m.eqNames[e].c_str()), "");
        factInt(f, msg(msg235::kUsed), m.used - own);
        factInt(f, msg(msg235::kMissing), own + extra);
      }
    }
    close(f);
  }
}

}  // namespace

void minsum_rpt(RunContext* run, const MinSumReport& m) {
  ProcState* ps = run->ps;
  void* mgr = ps->outputManager;
  if (!mgr || ps->print.noPrint) return;
  HostString* title = qzStringFromMsgFmt(kDomain, m.converged ? msg235::kNonlinearEstimationSummary : msg235::kNonlinearEstimationSummaryNotConverged, {MsgArg::S(m.method.c_str())});
  ObjAttr g[] = {ObjAttr::Obj(kOaNewObject, nullptr), ObjAttr::Str(kOaName, qzStringFromC("EstSum")), ObjAttr::Str(kOaLabel, title)};
  // The send fills slot 0 with the new group, which is read back below. If the group is refused,
  // nothing has been opened and nothing needs closing.
  if (objsend(mgr, nullptr, kMsgOpenGroup, 3, g) < 0) return;
  void* group = g[0].value.p;
  ObjAttr sec[] = {ObjAttr::Int(kOaLevel, 2), ObjAttr::Int(kOaParentLevel, -1), ObjAttr::Str(kOaText, title)};
  objsend(mgr, nullptr, kMsgSection, 3, sec);
  objsend(mgr, nullptr, kMsgSeries, 0, nullptr);
  datasets(run);

  minSummaryFacts(run, m);
  convergenceFacts(run, m);
  observationFacts(run, m);
  ObjAttr end[] = {ObjAttr::Int(kOaCloseLevel, 2)};
  objsend(mgr, nullptr, kMsgSection, 1, end);
  if (group) objsend(group, nullptr, kMsgCloseGroup, 0, nullptr);
}
