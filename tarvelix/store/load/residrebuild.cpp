// The residual data of a loaded model, rebuilt from its companion rows (see
// residrebuild.h).
#include "tarvelix/store/load/residrebuild.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "host/msg.h"
#include "host/tables.h"
#include "host/textcase.h"
#include "tarvelix/frame/member.h"
#include "tarvelix/frame/modsubmit.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/strquote.h"

namespace {

// A refusal: into *why when the caller takes it, else an ERROR in the log.
void error(std::string* why, const std::string& text) {
  if (why) *why = text;
  else qzLogPrintf(MsgSeverity::Error, "%s", text.c_str());
}

// A stored text as the log shows it: at most 40 characters, control
// characters as '?', so that a stored text cannot split or forge a log line.
std::string shown(const std::string& s) {
  std::string out = s.substr(0, 40);
  for (char& c : out)
    if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
  return out;
}

// The stored rows the rebuild reads must be what the writer writes: a
// host name in _VarId_ and a whole, nonnegative observation number in
// _Index_, each (type, variable, observation) once. Anything else means a
// damaged or forged companion: it is refused before code is built.
bool checkRows(const StoreTarget& t, const std::vector<CompanionRow>& rows, std::string* why) {
  std::set<std::pair<std::string, double>> seen;
  double selected = 0;
  for (const CompanionRow& r : rows) selected += (r.type == "RESID" || r.type == "ID") ? 1 : 0;
  for (const CompanionRow& r : rows) {
    if (r.type != "RESID" && r.type != "ID") continue;
    const std::string where = "the companion data set " + t.companionName() + " of the model " + t.model;
    if (!isHostName(r.varId)) {
      error(why, "A row of type " + r.type + " of " + where + " names a variable that is not a host name (" +
            shown(r.varId) + "); the residuals of the model are not rebuilt.");
      return false;
    }
    // Every observation has a row, so an observation number is below the
    // number of rows.
    if (!std::isfinite(r.index) || r.index < 0 || r.index != std::floor(r.index) || r.index >= selected) {
      error(why, "A row of type " + r.type + " of " + where + " for " + shown(r.varId) +
            " has an observation number that is not a whole number from 0 below the number of rows; the residuals "
            "of the model are not rebuilt.");
      return false;
    }
    if (!seen.insert({r.type + " " + asciiUpper(r.varId), r.index}).second) {
      char num[32];
      std::snprintf(num, sizeof num, "%.0f", r.index);
      error(why, "The " + r.type + " value of " + r.varId + " for observation " + num + " is stored twice in " + where +
            "; the residuals of the model are not rebuilt.");
      return false;
    }
  }
  return true;
}

}  // namespace

int32_t modstore_residcheck(const ResidExtractRequest& req, std::string* refusal) {
  const StoreTarget& t = req.store;
  // Every name that goes into code is a host name.
  if (!isHostName(t.library, 8) || !isHostName(t.member) || !isHostName(t.companionMember()) ||
      !isHostName(t.model) || t.model.size() > 31) {
    error(refusal, "The stored model name " + shown(t.library + "." + t.member + "." + t.model) +
          " is not a host name; its residuals are not rebuilt.");
    return 1;
  }
  std::set<std::string> names;
  for (const auto* list : {&req.idVars, &req.equations})
    for (const std::string& n : *list) {
      if (!isHostName(n)) {
        error(refusal, "The variable name '" + shown(n) + "' of the stored model " + t.model +
              " is not a host name; its residuals are not rebuilt.");
        return 1;
      }
      if (!names.insert(asciiUpper(n)).second) {
        error(refusal, "The variable " + n + " is named twice among the ID variables and equations of the stored model " +
              t.model + "; its residuals are not rebuilt.");
        return 1;
      }
    }
  if (names.empty()) {
    error(refusal, "The stored model " + t.model + " has no equations; its residuals are not rebuilt.");
    return 1;
  }
  std::vector<CompanionRow> rows;
  std::string why;
  const int rc = modstore_readcompanion(t, &rows, &why);
  if (rc < 0) {
    error(refusal, "The residuals of the model " + t.model + " cannot be rebuilt: " + why + ".");
    return 1;
  }
  if (rc == 1) {
    error(refusal, "The companion data set " + t.companionName() + " of the model " + t.model +
          " does not exist; its residuals are not rebuilt.");
    return 1;
  }
  if (!checkRows(t, rows, refusal)) return 1;
  return 0;
}

int32_t modstore_residextract(RunContext* run, const ResidExtractRequest& req, SubmitContext* submission,
                              std::string* residName, std::string* refusal) {
  const StoreTarget& t = req.store;
  if (modstore_residcheck(req, refusal) != 0) return 1;

  // The step: one observation per stored observation number. The key goes
  // as a setting, so no stored text becomes code.
  const std::string out = "_" + t.model;
  std::string code = "transpose data=" + t.library + "." + t.companionMember() + " out=WORK." + out +
                     " by=_Index_ id=_VarId_ value=_Value_ every=1;\n"
                     "  where _Key_ = &KEY and _Type_ in ('RESID' 'ID');\n  columns";
  for (const auto* list : {&req.idVars, &req.equations})
    for (const std::string& n : *list) code += " " + nrstrquoted(n, 3);
  code += ";\nrun;\n";

  SubmitContext* ctx = submission ? submission : modsubmit_open(nullptr);
  if (!ctx) return 1;
  const std::string key = t.key();
  const SubmitSetting settings[] = {{"NOTES", 0, nullptr, 0}, {"KEY", 0, key.c_str(), 2}};
  const int32_t st = modsubmit_run(code.c_str(), (int64_t)code.size(), ctx, 1, 2, settings, 0);
  if (!submission) modsubmit_close(ctx);
  if (st != 0) {
    error(refusal, "The residuals of the stored model " + t.model + " could not be rebuilt from " + t.companionName() + ".");
    return 1;
  }
  *residName = "WORK." + out;
  if (run && run->ds) {
    // The series is the residual data of the run unless the step names
    // one of its own (RESIDDATA=). Holder names are NUL-terminated.
    DataSetHolder& h = run->ds->holders[kHoldResidData];
    if (!h.table && !h.name[0]) std::snprintf(h.name, sizeof h.name, "%s", residName->c_str());
  }
  return 0;
}

int32_t modstore_residrows(const std::string& residName, const std::vector<std::string>& idVars,
                           const std::vector<std::string>& equations, std::vector<CompanionRow>* rows) {
  rows->clear();
  const size_t dot = residName.find('.');
  const std::string lib = dot == std::string::npos ? "WORK" : residName.substr(0, dot);
  const std::string mem = dot == std::string::npos ? residName : residName.substr(dot + 1);
  if (!isHostName(lib, 8) || !isHostName(mem)) {
    error(nullptr, "The residual data set name " + shown(residName) + " of the model is not a host name.");
    return 1;
  }
  HostMemberRequest req;
  modmember_request(&req, lib, mem);
  req.mode = kModeRead;
  HostTable* t = nullptr;
  if (qzTableOpenRead(&t, &req) != 0 || !t) {
    error(nullptr, "The residual data set " + residName + " of the model cannot be read.");
    return 1;
  }
  struct Col {
    const std::string* name;
    const char* type;
    int32_t number;
  };
  std::vector<Col> cols;
  for (const auto& [list, type] : {std::pair{&idVars, "ID"}, std::pair{&equations, "RESID"}})
    for (const std::string& n : *list) {
      int32_t num = 0;
      HostVarDesc d{};
      if (qzTableVarFind(t, n.c_str(), (int32_t)n.size(), &num, 0) != 0 || num < 1 ||
          qzTableVarDesc(t, num, &d) < 0 || d.type != kVarNumeric) {
        qzTableClose(t, 0);
        error(nullptr, "The residual data set " + residName + " has no numeric variable " + n + ".");
        return 1;
      }
      cols.push_back({&n, type, num});
    }
  int32_t rowLen = 0;
  qzTableAttr(t, kAttrRowLength, &rowLen);
  std::vector<char> row((size_t)std::max(rowLen, 1), ' ');
  HostCursor c{};
  c.table = t;
  c.row = row.data();
  int rc = 0;
  double obs = 0;
  while ((c.request = 2, rc = qzCursorNext(&c)) == 0) {
    for (const Col& k : cols) {
      double v = 0;
      qzTableValueGet(t, k.number, &v);
      rows->push_back({k.type, obs, *k.name, v});
    }
    obs += 1;
  }
  qzTableClose(t, 0);
  if (rc != kStatusEndOfData) {
    error(nullptr, "The residual data set " + residName + " cannot be read to its end.");
    rows->clear();
    return 1;
  }
  return 0;
}
