// The residual series of loaded models (see residseries.h).
#include "tarvelix/store/load/residseries.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "host/msg.h"
#include "host/textcase.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/store/xml/readrecords.h"

namespace {

// A copy of text in the run pool, NUL-terminated; null when it cannot be had.
char* poolText(RunContext* run, const std::string& text) {
  auto* p = static_cast<char*>(modmem_alloc((int64_t)text.size() + 1, run));
  if (p) std::memcpy(p, text.data(), text.size());
  return p;
}

}  // namespace

ResidExtractRequest modstore_residrequest(const StoreTarget& target, const LoadedDoc& doc) {
  ResidExtractRequest r;
  r.store = target;
  if (const LoadedList* ids = doc.list("IdVars")) r.idVars = ids->names;
  for (const char* subtype : {"Residuals", "Equations", "Endogenous"})
    if (const LoadedList* l = doc.list(subtype); l && !l->names.empty()) {
      r.equations = l->names;
      break;
    }
  return r;
}

namespace {

// Nothing to rebuild: no observations, no equations, or no residual rows
// stored (a converted model keeps none); a model name too long for the
// work data set.
bool nothingToRebuild(const StoreTarget& target, const LoadedDoc& doc, const ResidExtractRequest& req) {
  return doc.nobs <= 0 || doc.residObs <= 0 || req.equations.empty() || target.model.size() > 31;
}

void trimStop(std::string* why) {
  while (!why->empty() && why->back() == '.') why->pop_back();
}

}  // namespace

int32_t modstore_checkresiduals(const StoreTarget& target, const LoadedDoc& doc, std::string* why) {
  why->clear();
  const ResidExtractRequest req = modstore_residrequest(target, doc);
  if (nothingToRebuild(target, doc, req)) return 0;
  if (modstore_residcheck(req, why) == 0) return 0;
  trimStop(why);
  return 1;
}

int32_t modstore_loadresiduals(RunContext* run, const StoreTarget& target, const LoadedDoc& doc,
                               SubmitContext* submission, LoadedResidual** out, std::string* why) {
  *out = nullptr;
  why->clear();
  const ResidExtractRequest req = modstore_residrequest(target, doc);
  if (doc.nobs <= 0 || doc.residObs <= 0 || req.equations.empty()) return 0;
  // The work data set is named _ followed by the model's name: a name of
  // 32 characters leaves no room for it.
  if (target.model.size() > 31) {
    qzLogPrintf(MsgSeverity::Warning,
                "The residual series of the model %s are not rebuilt: the work data set _%s would have a name "
                "longer than 32 characters.",
                target.model.c_str(), target.model.c_str());
    return 0;
  }
  std::string residName;
  if (modstore_residextract(run, req, submission, &residName, why) != 0) {
    trimStop(why);
    return 1;
  }
  auto* rec = static_cast<LoadedResidual*>(modmem_alloc((int64_t)sizeof(LoadedResidual), run));
  const size_t n = req.idVars.size() + req.equations.size();
  auto** names = static_cast<char**>(modmem_alloc((int64_t)(n * sizeof(char*)), run));
  if (!rec || !names) {
    *why = "its residual series could not be kept";
    return 1;
  }
  size_t k = 0;
  for (const auto* list : {&req.idVars, &req.equations})
    for (const std::string& name : *list)
      if (!(names[k++] = poolText(run, name))) {
        *why = "its residual series could not be kept";
        return 1;
      }
  std::snprintf(rec->model, sizeof rec->model, "%s", target.model.c_str());
  std::snprintf(rec->residName, sizeof rec->residName, "%s", residName.c_str());
  rec->idCount = (int32_t)req.idVars.size();
  rec->eqCount = (int32_t)req.equations.size();
  rec->names = names;
  *out = rec;
  qzLogPrintf(MsgSeverity::Note, "The residual series of the model %s were rebuilt as %s.", target.model.c_str(),
              residName.c_str());
  return 0;
}

bool modstore_residmove(RunContext* run, const std::vector<std::string>& residualNames,
                        std::vector<CompanionRow>* rows, std::string* from, int* failed) {
  *failed = 0;
  if (!run || !run->ps || residualNames.empty()) return false;
  // The fit's observations: its rows are numbered 0 .. count-1.
  double count = 0;
  for (const CompanionRow& r : *rows) count = std::max(count, r.index + 1);
  for (const LoadedResidual* rec = run->ps->loadedResid; rec; rec = rec->next) {
    std::map<std::string, std::string> eqs;  // upper case -> as the series names it
    for (int32_t i = 0; i < rec->eqCount; ++i) eqs[asciiUpper(rec->names[rec->idCount + i])] = rec->names[rec->idCount + i];
    std::vector<std::string> wanted;
    for (const std::string& e : residualNames) {
      const auto it = eqs.find(asciiUpper(e));
      if (it == eqs.end()) break;
      wanted.push_back(it->second);
    }
    if (wanted.size() != residualNames.size()) continue;
    const std::vector<std::string> ids(rec->names, rec->names + rec->idCount);
    std::vector<CompanionRow> moved;
    if (modstore_residrows(rec->residName, ids, wanted, &moved) != 0) {
      *failed = 1;
      return false;
    }
    double movedCount = 0;
    for (const CompanionRow& r : moved) movedCount = std::max(movedCount, r.index + 1);
    if (movedCount != count) continue;
    // Observation by observation: the moved ID and RESID rows, then the
    // fit's rows of other kinds. The RESID rows carry the fit's names.
    for (CompanionRow& r : moved)
      if (r.type == "RESID")
        for (size_t i = 0; i < wanted.size(); ++i)
          if (r.varId == wanted[i]) r.varId = residualNames[i];
    std::vector<CompanionRow> out;
    out.reserve(moved.size() + rows->size());
    size_t m = 0;
    for (size_t i = 0; i < rows->size();) {
      const double obs = (*rows)[i].index;
      while (m < moved.size() && moved[m].index <= obs) out.push_back(moved[m++]);
      for (; i < rows->size() && (*rows)[i].index == obs; ++i)
        if ((*rows)[i].type != "RESID" && (*rows)[i].type != "ID") out.push_back((*rows)[i]);
    }
    while (m < moved.size()) out.push_back(moved[m++]);
    *rows = std::move(out);
    *from = rec->residName;
    return true;
  }
  return false;
}
