// The model load (MODEL=): every named model is read from its model
// description data set and checked through into a LoadedDoc first; only
// when all of them were read does the load touch the run: the host
// compiles the stored programs ahead of the step's own statements, then
// the parameters take their stored estimates (0.001 where none is stored)
// and the step's instrument list takes the stored instruments. A model
// that cannot be loaded is one ERROR naming the model, the data set and,
// where a record is at fault, its Type and Sequence; the step then runs
// nothing and the run is left as it was.
#include <cstring>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/modvec.h"
#include "host/msg.h"
#include "host/program.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/modsubmit.h"
#include "tarvelix/store/mload.h"
#include "tarvelix/store/modstore.h"
#include "tarvelix/store/residload.h"
#include "msg_codes.h"

namespace {

// The storage form a load reads. The catalog form slots in here.
enum class LoadPath { Xml };

LoadPath loadPath() { return LoadPath::Xml; }

struct Requested {
  std::string given;  // as written
  StoreTarget target;
  LoadedDoc doc;
};

void notLoaded(RunContext* run, const std::string& model, const std::string& dataSet, const std::string& why) {
  qzMsgPut(msg235::kDomain, msg235::kStoredModelNotLoaded,
           {MsgArg::S(model.c_str()), MsgArg::S(dataSet.c_str()), MsgArg::S(why.c_str())});
  run->ps->stop = 1;
}

// Reads one model on the XML path; "" when read.
std::string readXml(Requested& r) {
  std::vector<DescRow> rows;
  std::vector<CompanionRow> comp;
  std::string why;
  const int st = modstore_readmodel(r.target, &rows, &comp, &why);
  if (st == 1) return "the data set does not exist";
  if (st < 0) return why;
  if (rows.empty()) return "the data set holds no model " + r.target.model;
  std::string bad = modstore_readdoc(rows, &comp, &r.doc);
  if (bad.find("companion") != std::string::npos) bad += " (the data set " + r.target.companionName() + ")";
  return bad;
}

SymbolRecord* find(RunContext* run, const std::string& name) {
  return qzSymFind(name.data(), (int32_t)name.size(), run->program);
}

void setParameters(RunContext* run, const LoadedDoc& doc) {
  for (const LoadedParm& p : doc.parms) {
    SymbolRecord* s = find(run, p.name);
    if (!s || !s->value) continue;
    const double v = p.hasEstimate && !ismissing(p.value) ? p.value : 0.001;
    *s->value = v;
    if (!s->result) s->result = qzSymValueAlloc(run->program);
    if (s->result) {
      s->result->value[0] = v;
      s->result->value[1] = p.hasEstimate ? p.std : kMissing;
      s->result->value[2] = kMissing;
    }
  }
}

void addInstruments(RunContext* run, const Requested& r) {
  const LoadedList* inst = r.doc.list("Instrument");
  if (!inst || inst->names.empty()) return;
  SymbolList& list = run->ps->modelLists[kModelInstruments];
  if (!list.items) qzSymListInit(&list, (int32_t)inst->names.size(), run->program);
  for (const std::string& n : inst->names) {
    SymbolRecord* s = find(run, n);
    if (!s) {
      qzMsgPut(msg235::kDomain, msg235::kStoredModelListNameMissing,
               {MsgArg::S("Instrument"), MsgArg::S(r.target.model.c_str()), MsgArg::S(n.c_str())});
      continue;
    }
    if (s->flags[kSymFlagA] & kSymAInstrument) continue;
    qzSymListAdd(&list, s, run->program);
    s->flags[kSymFlagA] |= kSymAInstrument;
  }
}

// The residual rebuild of every model (store/residload.h), through one
// submission context, after the programs were loaded. A failure here is
// one of the submission (the rows were checked): an ERROR, and the step
// runs nothing. False then.
bool rebuildResiduals(RunContext* run, const std::vector<Requested>& req, std::vector<LoadedResidual*>* out) {
  SubmitContext* submission = nullptr;
  bool ok = true;
  for (const Requested& r : req) {
    if (r.doc.nobs <= 0) continue;
    LoadedResidual* rec = nullptr;
    std::string why;
    if (!submission && !(submission = modsubmit_open(nullptr))) {
      why = "the generated code cannot be submitted";
    } else if (modstore_loadresiduals(run, r.target, r.doc, submission, &rec, &why) == 0) {
      if (rec) out->push_back(rec);
      continue;
    }
    qzLogPrintf(MsgSeverity::Error, "The residual series of the loaded model %s could not be rebuilt%s%s. The step runs nothing.",
                r.target.model.c_str(), why.empty() ? "" : ": ", why.c_str());
    run->ps->stop = 1;
    ok = false;
    break;
  }
  if (submission) modsubmit_close(submission);
  return ok;
}

}  // namespace

int32_t modstore_load(void* names, void* count, void* /*interval*/, RunContext* run, void* /*simulation*/) {
  if (!run || !run->ps) return 1;
  ProcState* ps = run->ps;
  auto* n = static_cast<int32_t*>(count);
  std::vector<Requested> req;
  if (names && n && *n > 0) {
    auto** list = static_cast<HostModelName**>(names);
    for (int32_t i = 0; i < *n; ++i)
      if (list[i] && list[i]->text && list[i]->length >= 0)
        req.push_back({std::string(list[i]->text, (size_t)list[i]->length), {}, {}});
  } else if (ps->modelToLoad) {
    req.push_back({ps->modelToLoad, {}, {}});
  }
  if (n) *n = 0;
  // MODEL= was given (the host calls only then) but no name reached the
  // load (RESET with several names): said, never dropped in silence.
  if (req.empty()) {
    notLoaded(run, "named by MODEL=", "named", "the names did not reach the load");
    return 1;
  }

  // Every model is read and checked before anything of the run changes.
  for (Requested& r : req) {
    if (const std::string why = modstore_target(r.given, "", &r.target); !why.empty()) {
      notLoaded(run, r.given, r.given, why);
      return 1;
    }
    std::string why;
    switch (loadPath()) {
      case LoadPath::Xml: why = readXml(r); break;
    }
    if (!why.empty()) {
      notLoaded(run, r.target.model, r.target.descName(), why);
      return 1;
    }
  }

  // The stored residual series are checked before the run changes: one
  // that cannot be rebuilt fails the load.
  for (const Requested& r : req) {
    std::string why;
    if (modstore_checkresiduals(r.target, r.doc, &why) != 0) {
      notLoaded(run, r.target.model, r.target.descName(), why);
      return 1;
    }
  }

  // The programs, in the order named, ahead of the step's statements.
  std::string text;
  for (const Requested& r : req) text += modstore_programtext(r.doc);
  char why[512] = {0};
  if (qzProgramLoadText(run->program, text.data(), (int64_t)text.size(), why, (int32_t)sizeof why) != 0) {
    const Requested& r = req.front();
    std::string models;
    for (const Requested& q : req) models += (models.empty() ? "" : " ") + q.target.model;
    notLoaded(run, models, r.target.descName(), why[0] ? why : "its model program could not be loaded");
    return 1;
  }

  // The residual series come back as work data sets. A rebuild that fails
  // now (its rows were checked) stops the step.
  std::vector<LoadedResidual*> resid;
  if (!rebuildResiduals(run, req, &resid)) return 1;

  for (const Requested& r : req) {
    setParameters(run, r.doc);
    addInstruments(run, r);
    // Sections the load does not take are said, never dropped in silence.
    std::string other;
    for (const std::string& s : r.doc.otherSections) other += (other.empty() ? "" : ", ") + s;
    if (!other.empty())
      qzMsgPut(msg235::kDomain, msg235::kStoredModelSectionsNotLoaded,
               {MsgArg::S(r.target.model.c_str()), MsgArg::S(other.c_str())});
    qzMsgPut(msg235::kDomain, msg235::kStoredModelLoaded,
             {MsgArg::S(r.target.model.c_str()), MsgArg::S(r.target.descName().c_str())});
  }
  // The rebuilt series, kept for a later store of the step.
  ps->loadedResid = nullptr;
  for (auto it = resid.rbegin(); it != resid.rend(); ++it) {
    (*it)->next = ps->loadedResid;
    ps->loadedResid = *it;
  }
  if (n) *n = (int32_t)req.size();
  return 0;
}
