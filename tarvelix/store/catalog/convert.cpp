// CONVERT (see convert.h).
#include "tarvelix/store/catalog/convert.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/catalogs.h"
#include "host/lists.h"
#include "host/missing.h"
#include "host/msg.h"
#include "host/textcase.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/strquote.h"
#include "tarvelix/store/catalog/read.h"
#include "tarvelix/store/fitoptions.h"
#include "tarvelix/store/catalog/listreader.h"
#include "tarvelix/store/xml/descsets.h"
#include "tarvelix/store/xml/readrecords.h"
#include "tarvelix/store/xml/writerecords.h"
#include "tarvelix/store/storedstatements.h"
#include "tarvelix/store/xml/elementwriter.h"
#include "tarvelix/store/storedlists.h"
#include "tarvelix/store/storedsets.h"
#include "tarvelix/store/storetext.h"

namespace {

using storetext::libraryAssigned;
using storetext::splitDots;

std::string counted(const CountedName& n) {
  return n.text && n.length > 0 ? std::string(n.text, (size_t)n.length) : std::string();
}

void errorLine(RunContext* run, const std::string& text) {
  qzLogPrintf(MsgSeverity::Error, "%s", text.c_str());
  run->ps->stop = 1;
}

// The stored items that the XML form keeps beside the load's: the fit
// options, the equations' statistics and the RESTRICT, TEST, ESTIMATE and
// BOUNDS statements, read from the model's list.
struct Extras {
  std::string fitOptions;       // the FitOptions record's fragment
  std::string timeUnit;         // of the interval
  std::vector<std::string> residuals;  // Residual records' fragments, with their names
  std::vector<std::string> residualNames;
  StoredStatements statements;
};

// The statements as the XML form's records keep them. The catalog keeps
// no test statistics, no estimate values and no ESTIMATE options: those
// are missing (zero for the options), as a load recomputes them. A
// statement that the load of either form would refuse refuses the
// conversion.
std::string toRecords(const LoadedStatements& in, StoredStatements* out) {
  std::string why;
  modstore_statementtext(in, &why);
  if (!why.empty()) return why;
  out->restricts.assign(in.restricts.rbegin(), in.restricts.rend());
  for (const LoadedStatements::Hypothesis& h : in.tests) {
    StoredStatements::Test t;
    t.label = h.label;
    t.text = h.text;
    t.wald.asked = h.wald;
    t.lr.asked = h.lr;
    t.lm.asked = h.lm;
    out->tests.push_back(std::move(t));
  }
  // The catalog keeps an ESTIMATE statement's terms in one text, each
  // after its quoted label; the XML form has a record per term.
  int32_t statement = 0;
  for (const LoadedStatements::Hypothesis& h : in.estimates) {
    ++statement;
    std::vector<std::pair<std::string, std::string>> terms;
    if (!modstore_hypterms(h.text, &terms)) return "a stored ESTIMATE statement is not a list of terms";
    for (auto& [label, expr] : terms) {
      StoredStatements::Estimate e;
      e.label = terms.size() == 1 && !h.label.empty() ? h.label : label;
      e.expr = expr;
      e.statement = statement;
      out->estimates.push_back(std::move(e));
    }
  }
  for (auto b = in.bounds.rbegin(); b != in.bounds.rend(); ++b)
    out->bounds.push_back({b->lower, b->upper, b->strictLower, b->strictUpper, b->operands});
  return "";
}

std::string readExtras(HostListSpace* space, const HostList* m, const LoadedDoc& doc, Extras* out) {
  // The load has read and checked the model before; an item only this
  // reads that is not of its kind refuses the conversion with its reason.
  ListReader rd{space, {}};
  auto sub = [&](const HostList* l, const char* name) { return rd.sub(l, name, false); };
  auto num = [&](const HostList* l, const char* name, double dflt) { return rd.number(l, name, dflt, true); };
  auto whole = [&](const HostList* l, const char* name) { return rd.integer(l, name, 0, INT32_MIN, INT32_MAX); };
  auto text = [&](const HostList* l, const char* name, size_t maxLen) { return rd.text(l, name, false, maxLen); };
  {
    LoadedStatements st;
    if (std::string w = modstore_catalogstatements(space, m, &st); !w.empty()) return w;
    if (std::string w = toRecords(st, &out->statements); !w.empty()) return w;
  }
  if (doc.kind != "Model") return rd.why;
  const HostList* est = sub(m, "Estimates");
  // The equations' statistics.
  if (const HostList* rese = sub(m, "RESE")) {
    for (int32_t p = 1; p <= qzListCount(rese); ++p) {
      HostListItem it{};
      if (qzListItem(rese, p, &it) != 0 || it.kind != kListItemList) return "the list RESE holds an item that is not a list";
      const std::string name(it.name ? it.name : "", it.name ? it.nameLen : 0);
      if (!isHostNamePath(name, 32)) return "the list RESE holds '" + name.substr(0, 40) + "', which is not a name";
      const HostList* q = qzListFromId(it.listId, space);
      StoredEq e;
      e.name = asciiUpper(name);
      const std::pair<const char*, double*> stats[] = {{"DF", &e.df},     {"DFE", &e.dfe},     {"SSE", &e.sse},
                                                       {"MSE", &e.mse},   {"RMSE", &e.rmse},   {"RSQUARE", &e.rsq},
                                                       {"ARSQUARE", &e.arsq}};
      for (const auto& [item, into] : stats) *into = num(q, item, kMissing);
      e.hasDw = rd.has(q, "Durbin");
      if (e.hasDw) e.dw = num(q, "Durbin", kMissing);
      out->residuals.push_back(modstore_residrecord(e, doc.finalMethod));
      out->residualNames.push_back(e.name);
    }
  }
  if (const HostList* iv = sub(est, "interval")) {
    const std::string u = text(iv, "TIMEUNIT", 8);
    out->timeUnit = u == "D" ? "days" : u == "DT" ? "seconds" : u == "N" ? "observed" : "undetermined";
  }
  // The options as the load read them (the stored-option table), so that
  // the converted model keeps every option the catalog form held.
  const LoadedFitOptions& f = doc.fitOptions;
  const int64_t p = (int64_t)doc.parms.size();
  XmlFragment x;
  x.listBeg("FitOptions");
  x.flag("UseSMatrix", f.useSMatrix);
  x.integer("SMatData", doc.smatData);
  x.integer("CovBData", doc.covb.empty() ? 0 : p * (p + 1) / 2);
  x.integer("NObs", doc.nobs);
  const int32_t comps = whole(est, "prncmp");
  // The break points are carried over: the catalog form writes them as
  // whole numbers, and one that is not refuses the conversion (the load
  // truncates it, as the XML form's reader does).
  if (const HostList* po = sub(est, "print_options")) {
    rd.integers(po, "chowpnts");
    if (rd.why.empty()) rd.integers(po, "pchowpnts");
    if (!rd.why.empty()) return rd.why;
  }
  x.integer("Dim", comps);
  x.integer("PrincipleComps", comps);
  if (!doc.finalMethod.empty()) x.str("FinalEstType", doc.finalMethod);
  if (doc.convergeStatus != 0) x.integer("ConvergeStatus", doc.convergeStatus);
  for (const char* list : {"InstOptions", "MinOptions", "EstimationOptions", "PrintOptions"}) {
    x.listBeg(list);
    modstore_xmlfitoptionsfrom(x, f, list);
    if (std::strcmp(list, "PrintOptions") == 0) {
      for (const auto& [name, points] : {std::pair<const char*, const std::vector<int32_t>*>{"chow", &f.chowPoints},
                                         {"pchow", &f.pchowPoints}}) {
        x.integer(name, (int64_t)points->size());
        if (points->empty()) continue;
        x.listBeg(std::strcmp(name, "chow") == 0 ? "ChowPoints" : "PChowPoints");
        for (int32_t v : *points) x.integer("Value", v);
        x.listEnd();
      }
    }
    x.listEnd();
  }
  x.listBeg("DataOptions");
  for (const StoredDataSet& r : kStoredDataSets)
    if (auto it = f.dataSets.find(r.xmlName); it != f.dataSets.end()) x.libRef(r.xmlName, it->second);
  modstore_xmlfitoptionsfrom(x, f, "DataOptions");
  x.listEnd();
  x.listEnd();
  out->fitOptions = x.text();
  return rd.why;
}

// The records of the XML form for a model read from the catalog.
std::vector<DescRecord> xmlRecords(const LoadedDoc& doc, std::vector<DescRecord> program, const Extras& ex) {
  std::vector<DescRecord> recs = std::move(program);
  const bool fit = doc.kind == "Model";
  XmlFragment x;
  auto add = [&](const char* type, const std::string& subtype = "", const std::string& name = "") {
    recs.push_back({"MODEL", type, subtype, name, x.text()});
    x.clear();
  };
  // The catalog keeps each estimate and its standard error only: the t
  // value follows from them, the probability and the degrees of freedom
  // are not known.
  if (fit)
    for (const LoadedParm& p : doc.parms) {
      const double t = !ismissing(p.std) && p.std > 0 && !ismissing(p.value) ? p.value / p.std : kMissing;
      const StoredParm sp{p.name, p.value, p.std, t, kMissing, 0};
      recs.push_back({"CMP", "Variable", "Parameter", p.name, modstore_parmrecord(sp, doc.finalMethod)});
    }
  x.listBeg("ModelHeader");
  x.str("Type", doc.kind);
  if (!doc.label.empty()) x.str("Label", doc.label);
  x.integer("MaxLag", doc.maxLag);
  x.listEnd();
  add("ModelHeader", doc.kind);
  auto list = [&](const char* subtype) {
    const LoadedList* l = doc.list(subtype);
    if (l && x.nameList(subtype, l->names)) add("VariableList", subtype);
  };
  for (const StoredNameList& n : kStoredNameLists)
    if (fit || !n.fitOnly) list(n.xmlName);
  for (const auto& [eq, instruments] : doc.eqInstruments)
    if (x.nameList("EqInstruments", instruments)) {
      recs.push_back({"MODEL", "VariableList", "EqInstruments", eq, x.text()});
      x.clear();
    }
  if (fit) {
    recs.push_back({"MODEL", "FitOptions", "", "", ex.fitOptions});
    if (!doc.interval.empty()) {
      x.listBeg("Interval");
      x.str("Name", doc.interval);
      x.str("Timeunit", ex.timeUnit.empty() ? "undetermined" : ex.timeUnit);
      x.listEnd();
      add("Interval");
    }
    // The error models, laid out as the XML form's store writes them.
    auto operands = [&](const char* name, const std::vector<LoadedOperand>& ops) {
      if (ops.empty()) return;
      x.listBeg(name);
      for (const LoadedOperand& o : ops) {
        if (o.name.empty()) x.num("Value", o.value);
        else x.str("Name", o.name);
      }
      x.listEnd();
    };
    for (const LoadedErrorModel& em : doc.errorModels) {
      x.listBeg("ErrorModel");
      x.nameList("Equations", em.equations);
      x.integer("Distribution", em.distribution);
      if (!em.distName.empty()) x.str("DistName", em.distName);
      operands("Operands", em.operands);
      if (em.cdfDistribution >= 0) {
        x.integer("CdfDistribution", em.cdfDistribution);
        operands("CdfOperands", em.cdfOperands);
      }
      x.integer("Tails", em.tails);
      x.num("DegreesFreedom", em.tailDf);
      x.num("Percent", em.percent);
      x.flag("Discrete", em.discrete);
      x.flag("SymmetricTails", em.symmetricTails);
      operands("LambdaOperands", em.lambda);
      x.listEnd();
      add("ErrorModel");
    }
    for (const std::string& m : doc.moments) {
      x.listBeg("Moment");
      x.str("Expression", m);
      x.listEnd();
      add("Moment");
    }
    std::vector<std::string> resid = doc.list("Residuals") ? doc.list("Residuals")->names : std::vector<std::string>{};
    if (x.nameList("Residuals", resid)) add("VariableList", "Residuals");
    for (size_t i = 0; i < ex.residuals.size(); ++i)
      recs.push_back({"MODEL", "Residual", "", ex.residualNames[i], ex.residuals[i]});
    if (!doc.eqDf.empty()) {
      x.numList("EqDegreesFreedom", doc.eqDf);
      add("NumberList", "EqDegreesFreedom");
    }
  }
  list("Equations");
  modstore_statementrecords(ex.statements, fit, &recs);
  return recs;
}

// The companion rows: the S matrix and the parameter covariance.
std::vector<CompanionRow> companionRows(const LoadedDoc& doc) {
  std::vector<CompanionRow> rows;
  for (size_t k = 0; k < doc.s.size(); ++k) rows.push_back({"COVS", (double)k, "", doc.s[k]});
  for (size_t k = 0; k < doc.covb.size(); ++k) rows.push_back({"COVB", (double)k, "", doc.covb[k]});
  return rows;
}

// The ERROR of a model that is not converted, with why.
void cannotConvert(RunContext* run, bool fitted, const std::string& shownFrom, const std::string& shownTo,
                   const std::string& why) {
  errorLine(run, std::string("Cannot convert ") + (fitted ? "MODEL" : "SPEC") + " '" + shownFrom + "' to '" + shownTo +
                     "': " + why + ".");
}

// The source and the destination of one conversion from their names; false
// after the ERROR when either is not a stored model's name.
bool targetsOf(RunContext* run, bool fitted, const std::string& shownFrom, const std::string& shownTo,
               StoreTarget* from, StoreTarget* to) {
  std::string why = modstore_target(shownFrom, "", from);
  if (why.empty()) why = modstore_target(shownTo, "", to);
  if (why.empty()) return true;
  cannotConvert(run, fitted, shownFrom, shownTo, why);
  return false;
}

// Converts one model; true when converted (the note said so), false after
// the ERROR that says why not.
bool convertOne(RunContext* run, const StoreTarget& from, const StoreTarget& to, bool fitted, const std::string& shownFrom,
                const std::string& shownTo) {
  auto failed = [&](const std::string& why) {
    cannotConvert(run, fitted, shownFrom, shownTo, why);
    return false;
  };
  LoadedDoc doc;
  bool wasFitted = false;
  std::vector<DescRecord> program;
  Extras ex;
  std::string why;
  const int32_t st = modstore_readcatalogfull(
      from, fitted ? "MODPARMS" : "MODSPEC", &doc, &wasFitted, &program,
      [&](HostListSpace* space, const HostList* m) { return readExtras(space, m, doc, &ex); }, &why);
  if (st == 1)
    return failed("the catalog " + from.library + "." + from.member + " holds no " +
                  (fitted ? "fitted model" : "model specification") + " " + from.model);
  if (st != 0) return failed(why);
  const std::vector<DescRecord> recs = xmlRecords(doc, std::move(program), ex);
  const std::vector<CompanionRow> comp = companionRows(doc);
  // A model of the destination's name is replaced: said in a NOTE.
  bool replaces = false;
  if (modstore_memberkind(to.library, to.member) == 1) {
    std::vector<DescRow> rows;
    std::string ignored;
    replaces = modstore_readmodel(to, &rows, nullptr, &ignored) == 0 && !rows.empty();
  }
  if (modstore_writemodel(to, recs, fitted ? &comp : nullptr, &why) != 0) return failed(why);
  if (replaces)
    qzLogPrintf(MsgSeverity::Note, "The model %s of %s.%s was replaced by the converted model.", to.model.c_str(),
                to.library.c_str(), to.member.c_str());
  qzLogPrintf(MsgSeverity::Note, "%s %s successfully converted to %s.", fitted ? "Fitted Model" : "Model Specification",
              shownFrom.c_str(), shownTo.c_str());
  return true;
}

// The names of a catalog's entries of one type, in name order.
int32_t entriesOf(HostCatalog* cat, const char* type, std::vector<std::string>* out) {
  HostCatDir* dir = nullptr;
  if (const int st = qzCatDirOpen(cat, type, 0, &dir); st != 0 || !dir) return st ? st : 1;
  HostEntryInfo info{};
  int st = 0;
  while ((st = qzCatDirNext(dir, 0, &info)) == 0) {
    std::string t(info.type, sizeof info.type);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (asciiUpper(t) != type) continue;
    out->push_back(asciiUpper(std::string(info.name, std::min<size_t>(info.nameLen, sizeof info.name))));
  }
  qzCatDirClose(dir);
  return st == kStatusEndOfData ? 0 : st;
}

void convertCatalog(RunContext* run, const std::string& input, const std::string& output) {
  const std::vector<std::string> in = splitDots(input), out = splitDots(output);
  const std::string library = in.size() == 2 ? asciiUpper(in[0]) : "WORK", catalog = asciiUpper(in.back());
  const std::string outLib = out.size() == 2 ? asciiUpper(out[0]) : "WORK", outSet = asciiUpper(out.back());
  const std::string shownCat = library + "." + catalog;
  for (const std::string& lib : {library, outLib})
    if (!libraryAssigned(lib)) {
      errorLine(run, "The models of the catalog " + shownCat + " cannot be converted because the library " + lib +
                         " is not assigned.");
      return;
    }
  OpenEntry open;
  std::string why;
  if (modstore_openentry(shownCat, "", kCatalogRead, &open, &why) != 0) {
    errorLine(run, "The catalog " + shownCat + " cannot be opened to convert its models: " + why + ".");
    return;
  }
  std::vector<std::string> fitted, specs;
  if (entriesOf(open.cat, "MODPARMS", &fitted) != 0 || entriesOf(open.cat, "MODSPEC", &specs) != 0) {
    errorLine(run, "The entries of the catalog " + shownCat + " cannot be listed; nothing was converted.");
    return;
  }
  open.close();
  // Each converts under its entry name; a name that is not a model name is
  // said and skipped.
  auto one = [&](const std::string& name, bool fit) {
    const std::string shownFrom = shownCat + "." + name, shownTo = outLib + "." + outSet + "." + name;
    StoreTarget from, to;
    if (targetsOf(run, fit, shownFrom, shownTo, &from, &to)) convertOne(run, from, to, fit, shownFrom, shownTo);
  };
  for (const std::string& name : fitted) one(name, true);
  for (const std::string& name : specs) {
    if (std::find(fitted.begin(), fitted.end(), name) != fitted.end()) {
      qzLogPrintf(MsgSeverity::Warning,
                  "The model specification %s.%s was not converted: the fitted model of that name was converted to "
                  "%s.%s.%s, and a model name holds one model.",
                  shownCat.c_str(), name.c_str(), outLib.c_str(), outSet.c_str(), name.c_str());
      continue;
    }
    one(name, false);
  }
}

}  // namespace

void modstore_convertstmt(RunContext* run) {
  if (!run || !run->ps || !run->ps->convertModel) return;
  ProcState* ps = run->ps;
  const ModelRequest req = *ps->convertModel;
  ps->convertModel = nullptr;
  const std::string type = req.type ? std::string(req.type, 8) : std::string("MODPARMS");
  const std::string input = asciiUpper(counted(req.source)), output = asciiUpper(counted(req.target));
  if (input.empty() || output.empty()) {
    errorLine(run, "The CONVERT statement needs an input and an output (MODEL= and OUTMODEL=, SPEC= and OUTSPEC=, or "
                   "CATALOG= and OUTLIB=); nothing was converted.");
    return;
  }
  const size_t inParts = splitDots(input).size(), outParts = splitDots(output).size();
  if (type == "CATALOG ") {
    if (outParts > 2) errorLine(run, "The OUTLIB option of the CONVERT statement must be a 2-part name: libname.dataset.");
    if (inParts > 2) errorLine(run, "The CATALOG option of the CONVERT statement must be a 2-part name: libname.catalog.");
  } else {
    const bool spec = type == "MODSPEC ";
    if (outParts != 3)
      errorLine(run, std::string("The ") + (spec ? "OUTSPEC" : "OUTMODEL") +
                         " option of the CONVERT statement must be a 3-part name: libname.dataset.model.");
    else if (inParts != 3)
      errorLine(run, std::string("The ") + (spec ? "SPEC" : "MODEL") +
                         " option of the CONVERT statement must be a 3-part name: libname.catalog.model.");
  }
  if (ps->stop) return;
  if (type == "CATALOG ") {
    convertCatalog(run, input, output);
    return;
  }
  const bool fitted = type != "MODSPEC ";
  StoreTarget from, to;
  if (!targetsOf(run, fitted, input, output, &from, &to)) return;
  for (const std::string& lib : {from.library, to.library})
    if (!libraryAssigned(lib)) {
      errorLine(run, std::string("Cannot convert ") + (fitted ? "MODEL" : "SPEC") + " '" + input + "' to '" + output +
                         "' because the library " + lib + " is not assigned.");
      return;
    }
  convertOne(run, from, to, fitted, input, output);
}
