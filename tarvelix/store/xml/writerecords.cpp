// The records of the XML model document (see writerecords.h).
#include "tarvelix/store/xml/writerecords.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "host/missing.h"
#include "host/msg.h"
#include "host/program.h"
#include "host/tables.h"
#include "tarvelix/frame/loadedmodel.h"
#include "tarvelix/frame/modaction.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/store/fitoptions.h"
#include "tarvelix/store/xml/elementwriter.h"
#include "tarvelix/store/xml/readrecords.h"
#include "tarvelix/store/storedstatements.h"
#include "tarvelix/store/storedsets.h"
#include "tarvelix/store/storetext.h"
#include "msg_codes.h"

namespace {

using storetext::nameOf;
using storetext::names;
using storetext::trimText;

// Builds the records one after the other.
struct Doc {
  // Records in the order they will be stored; modstore_document moves the whole vector out at the
  // end, so a section's place in the model is the place of its call there.
  std::vector<DescRecord> recs;
  // The one fragment under construction. Sections share it, so each must close every list it opens
  // and end with add before the next section starts.
  XmlFragment x;
  // Turns what stands in x into a record and empties x. Without the clear, the next record would
  // begin with the text of this one.
  void add(const char* owner, const char* type, const char* subtype = "", const std::string& name = "") {
    recs.push_back({owner, type, subtype, name, x.text()});
    x.clear();
  }
};

void header(Doc& d, const char* kind, const std::string& label, const std::string& group, int32_t maxLag) {
  d.x.listBeg("ModelHeader");
  d.x.str("Type", kind);
  if (!label.empty()) d.x.str("Label", label);
  if (!group.empty()) d.x.str("Group", group);
  d.x.integer("MaxLag", maxLag);
  d.x.listEnd();
  d.add("MODEL", "ModelHeader", kind);
}

void range(Doc& d, RunContext* run) {
  const DataSetState* ds = run->ds;
  // A step without a RANGE variable stores no Range record at all, rather than an empty one.
  if (!ds || !ds->range.var) return;
  d.x.listBeg("Range");
  d.x.str("VarName", nameOf(ds->range.var));
  // When the variable is given but its limits are not set, both limits are written as missing
  // values, so first and last are never read while they hold nothing meaningful.
  d.x.num("Start", ds->range.set ? ds->range.first : kMissing);
  d.x.num("Stop", ds->range.set ? ds->range.last : kMissing);
  d.x.listEnd();
  d.add("MODEL", "Range");
}

// Gathers every name list first and then writes them in one loop, a VariableList record per list
// with the list's name as Subtype. Several lists have a fallback, so their source depends on
// whether there is a fit and on what the model declared.
void varLists(Doc& d, RunContext* run, const StoredFit* fit) {
  const ProcState* ps = run->ps;
  const SymbolList* inst = &ps->modelLists[kModelInstruments];
  // The model's own instrument list wins; the list among the step's options is used only when the
  // model's is empty.
  if (inst->count == 0 && run->opts) inst = &run->opts->instList;
  std::vector<std::string> parms = names(ps->modelLists[kModelParms], true);
  // The fitted parameters replace the declared ones, so the Parameters list has the same names in
  // the same order as the Variable records from parmRecords. A fit without parameters leaves the
  // declared list standing.
  if (fit && !fit->parms.empty()) {
    parms.clear();
    for (const StoredParm& p : fit->parms) parms.push_back(p.name);
  }
  struct Section {
    const char* name;
    std::vector<std::string> list;
  };
  // Without a declared endogenous list, the fitted equations' variables.
  std::vector<std::string> endo = names(ps->modelLists[kModelSub3]);
  if (endo.empty() && fit) endo = fit->equations;
  // A specification: the variables of the model's equations.
  if (endo.empty() && !fit) endo = names(ps->modelLists[kModelEqs]);
  std::vector<Section> sections{
      {"Endogenous", endo},
      {"Exogenous", names(ps->modelLists[kModelSub2])},
      {"Instrument", names(*inst, true)},
      {"Parameters", parms},
  };
  // Identifier variables go only into a fitted model; a specification gets no IdVars list.
  if (fit) sections.push_back({"IdVars", names(ps->modelLists[kModelIds])});
  sections.push_back({"Control", names(ps->modelLists[kModelClass30])});
  // run->ds and run->opts may be null here, because this function also runs for a specification;
  // an empty list then stands in.
  sections.push_back({"OutVars", run->ds ? names(run->ds->outVars) : std::vector<std::string>{}});
  sections.push_back({"FitEqs", run->opts ? names(run->opts->eqList) : std::vector<std::string>{}});
  for (const Section& s : sections)
    if (d.x.nameList(s.name, s.list)) d.add("MODEL", "VariableList", s.name);
}

// The equations' own instrument lists, a VariableList record each (Subtype
// EqInstruments, Name the equation), in the order written.
void eqInstruments(Doc& d, RunContext* run) {
  std::vector<const InstrumentRecord*> recs;
  // The chain holds the last statement first, so each record is inserted at the front: a chain of
  // C, B, A gives A, B, C. Records without an equation are passed over, as they are not an
  // equation's own list.
  for (auto* r = static_cast<const InstrumentRecord*>(run->ps->instrumentChain); r; r = r->next)
    if (r->equation) recs.insert(recs.begin(), r);
  for (const InstrumentRecord* r : recs)
    if (d.x.nameList("EqInstruments", names(r->instruments))) d.add("MODEL", "VariableList", "EqInstruments", nameOf(r->equation));
}

void byVariables(Doc& d, RunContext* run) {
  const DataSetState* ds = run->ds;
  if (!ds || ds->byVars.count < 1) return;
  d.x.listBeg("ByVariables");
  // Each variable gives a VarName followed by its SortOrder. The two are tied together by position
  // alone, so they must be written in this alternation.
  for (int32_t i = 0; i < ds->byVars.count; ++i) {
    d.x.str("VarName", nameOf(ds->byVars.items[i]));
    // Without a bySort array every variable counts as ascending. With one, 0 means not sorted, -1
    // descending, and other values ascending.
    const int32_t o = ds->bySort ? ds->bySort[i] : 1;
    d.x.str("SortOrder", o == 0 ? "notsorted" : o == -1 ? "descending" : "ascending");
  }
  d.x.listEnd();
  d.add("MODEL", "ByVariables");
}

void fitOptions(Doc& d, RunContext* run, const StoredFit& fit) {
  const StmtOptions* o = run->opts;
  const ProcState* ps = run->ps;
  XmlFragment& x = d.x;
  // sDim is the order of the S matrix; modstore_companion uses the same number, so the count
  // written here and the COVS rows agree.
  const int64_t n = fit.sDim;
  const int64_t p = (int64_t)fit.parms.size();
  x.listBeg("FitOptions");
  x.flag("UseSMatrix", modstore_usesmatrix(run));
  // Size of a packed lower triangle with its diagonal: for n = 3 this is 3 * 4 / 2 = 6 values.
  x.integer("SMatData", n * (n + 1) / 2);
  // The count is worked out from the number of parameters, while modstore_companion writes one
  // COVB row per element of fit.covb. They agree only if covb is either empty or the full
  // triangle, such as 10 values for 4 parameters.
  x.integer("CovBData", fit.covb.empty() ? 0 : p * (p + 1) / 2);
  x.integer("NObs", fit.nobs);
  // Must come before the modstore_components call on the next line, which overwrites catDim. With
  // a request of 0 and 3 equations, Dim is stored as 0 and PrincipleComps as 3; the other way
  // round both would be 3.
  x.integer("Dim", ps->catDim);
  x.integer("PrincipleComps", modstore_components(run, (int32_t)fit.equations.size()));
  if (!fit.method.empty()) x.str("FinalEstType", fit.method);
  // Written only for a fit that did not converge; a reader takes the missing element as status 0.
  if (fit.convergeStatus != 0) x.integer("ConvergeStatus", fit.convergeStatus);
  // The options of the table, list by list; the break points and the data
  // sets follow the rows of their lists.
  for (const char* list : {"InstOptions", "MinOptions", "EstimationOptions", "PrintOptions"}) {
    x.listBeg(list);
    modstore_xmlfitoptions(x, run, list);
    // The break points belong inside PrintOptions, so they are added before the listEnd that
    // closes it. The count is written even when it is 0, the list of points only when there are
    // points to read.
    if (std::strcmp(list, "PrintOptions") == 0) {
      x.integer("chow", o->chow);
      if (o->chow > 0 && o->chowPoints) {
        x.listBeg("ChowPoints");
        for (int32_t i = 0; i < o->chow; ++i) x.integer("Value", o->chowPoints[i]);
        x.listEnd();
      }
      x.integer("pchow", o->pchow);
      if (o->pchow > 0 && o->pchowPoints) {
        x.listBeg("PChowPoints");
        for (int32_t i = 0; i < o->pchow; ++i) x.integer("Value", o->pchowPoints[i]);
        x.listEnd();
      }
    }
    x.listEnd();
  }
  x.listBeg("DataOptions");
  if (const DataSetState* ds = run->ds) {
    for (const StoredDataSet& r : kStoredDataSets) x.libRef(r.xmlName, ds->holders[r.holder].name);
    // The input data sets' timestamps, when they are open (0 when the host
    // keeps none).
    const std::pair<int, const char*> stamps[] = {{kHoldData, "DataTimestamp"}, {kHoldSData, "SDataTimestamp"}};
    // A data set that is not open gets no timestamp element, which is different from an element
    // holding 0.
    for (const auto& [holder, name] : stamps)
      if (auto* t = static_cast<HostTable*>(ds->holders[holder].table)) {
        double when = 0;
        // A failed read of the attribute or a value that is not finite becomes 0, so the stored
        // number is always finite.
        if (qzTableAttr(t, kAttrTimestamp, &when) != 0 || !std::isfinite(when)) when = 0;
        x.num(name, when);
      }
  }
  modstore_xmlfitoptions(x, run, "DataOptions");
  x.listEnd();
  x.listEnd();
  d.add("MODEL", "FitOptions");
}

void interval(Doc& d, RunContext* run) {
  const IntervalSpec& iv = run->opts->interval;
  // Code 0 means that no interval was given; headerExt and modstore_usesmatrix use the same test.
  if (iv.code == 0) return;
  d.x.listBeg("Interval");
  d.x.str("Name", trimText(iv.text, sizeof iv.text));
  // A scale other than the three known letters is stored as "undetermined" and does not stop the
  // store.
  d.x.str("Timeunit", iv.scale == 'd' ? "days" : iv.scale == 's' ? "seconds" : iv.scale == 'o' ? "observed"
                                                                                             : "undetermined");
  d.x.listEnd();
  d.add("MODEL", "Interval");
}

void weight(Doc& d, RunContext* run) {
  if (!run->opts->weightVar) return;
  d.x.listBeg("Weight");
  d.x.str("VarName", nameOf(run->opts->weightVar));
  d.x.listEnd();
  d.add("MODEL", "Weight");
}

// The operands of an error model as written: a name, or a number for a
// constant.
void operandList(XmlFragment& x, const char* name, const SymbolList& l) {
  // An empty operand list leaves no element behind, so callers can pass optional lists without
  // testing them first.
  if (l.count < 1) return;
  x.listBeg(name);
  for (int32_t i = 0; i < l.count; ++i) {
    const SymbolRecord* s = l.items[i];
    // Kind 'l' marks a constant: its value is stored under Value, or a missing value when it has
    // none. Everything else is stored by name, and the element's own name is what tells the two
    // apart on reading.
    if (s && s->kind == 'l') x.num("Value", s->value ? *s->value : kMissing);
    else x.str("Name", nameOf(s));
  }
  x.listEnd();
}

// One record per ERRORMODEL statement of the step, in the order written:
// the equations, the distribution with its operands as the statement gave
// them, the CDF= distribution when one was given, the tail options and
// the frequency operands. The h. and like. statements the load generates
// again come from these.
void errorModels(Doc& d, RunContext* run) {
  // This chain also runs from the last statement to the first, so inserting at the front restores
  // the written order. Records without equations are left out.
  std::vector<const ErrorModelRecord*> recs;
  for (const ErrorModelRecord* r = run->ps->errorModels; r; r = r->next)
    if (r->eqCount > 0 && r->equations) recs.insert(recs.begin(), r);
  for (const ErrorModelRecord* r : recs) {
    XmlFragment& x = d.x;
    std::vector<std::string> eqs;
    for (int32_t i = 0; i < r->eqCount; ++i) eqs.push_back(nameOf(r->equations[i]));
    x.listBeg("ErrorModel");
    x.nameList("Equations", eqs);
    x.integer("Distribution", r->distKind);
    // The name sits in a fixed-size field that it may fill completely, so strnlen bounds the
    // length instead of relying on a terminator.
    const std::string dist(r->distName, strnlen(r->distName, sizeof r->distName));
    if (!dist.empty()) x.str("DistName", dist);
    // The operands as the statement gave them are preferred; the params list serves only when that
    // list is empty.
    operandList(x, "Operands", r->operands.count > 0 ? r->operands : r->params);
    // Without CDF= neither element is written, which matches the reader's default of -1 for
    // cdfDistribution.
    if (r->cdfGiven) {
      x.integer("CdfDistribution", r->cdfKind);
      operandList(x, "CdfOperands", r->cdfParams);
    }
    x.integer("Tails", r->tailKind);
    x.num("DegreesFreedom", r->tailDf);
    x.num("Percent", r->tailPercent);
    x.flag("Discrete", r->discrete != 0);
    x.flag("SymmetricTails", r->symmetricTails != 0);
    operandList(x, "LambdaOperands", r->freqParams);
    x.listEnd();
    d.add("MODEL", "ErrorModel");
  }
}

// The MOMENT statements of the step, a Moment record each in the order
// written: the statement as its text (modgen_momenttext). A load
// generates their moment equations again from it.
void moments(Doc& d, RunContext* run) {
  // Unlike the error model and instrument chains, this one is walked as it stands, without
  // reversal.
  for (const MomentRecord* m = run->ps->moments; m; m = m->next) {
    d.x.listBeg("Moment");
    d.x.str("Expression", m->text);
    d.x.listEnd();
    d.add("MODEL", "Moment");
  }
}

void residuals(Doc& d, const StoredFit& fit) {
  if (d.x.nameList("Residuals", fit.residualNames)) d.add("MODEL", "VariableList", "Residuals");
  // These records come ready-made from modstore_residrecord, which builds its own fragment. They
  // are pushed directly, so d.x stays empty for the list that follows.
  for (const StoredEq& e : fit.eqs) d.recs.push_back({"MODEL", "Residual", "", e.name, modstore_residrecord(e, fit.method)});
  // One value per fitted equation; modstore_checkeqdf holds the stored list against the Equations
  // list when the model is read back.
  if (!fit.eqDf.empty()) {
    d.x.numList("EqDegreesFreedom", fit.eqDf);
    d.add("MODEL", "NumberList", "EqDegreesFreedom");
  }
}

void equations(Doc& d, RunContext* run, const StoredFit* fit) {
  std::vector<std::string> eqs;
  // The fitted equations come first. A specification, or a fit that names none, falls back to the
  // equations of the model.
  if (fit) eqs = fit->equations;
  if (eqs.empty()) eqs = names(run->ps->modelLists[kModelEqs]);
  if (d.x.nameList("Equations", eqs)) d.add("MODEL", "VariableList", "Equations");
}

using storetext::codeText;
using storetext::exprText;
using storetext::hypText;

std::string labelOf(const SymbolRecord* s) {
  // The label is taken by its stored length, not up to a terminator. A missing symbol, info block
  // or label gives an empty string, which the record writer then leaves out.
  return s && s->info && s->info->label && s->info->labelLen > 0 ? std::string(s->info->label, (size_t)s->info->labelLen)
                                                                 : std::string();
}

// The step's RESTRICT, TEST, ESTIMATE and BOUNDS statements with what the
// fit computed of them.
StoredStatements statementsOf(RunContext* run) {
  StoredStatements s;
  const ProcState* ps = run->ps;
  // A restriction whose code gives no text is dropped, so no empty Expression reaches the record.
  for (auto* r = static_cast<const RestrictStmtRecord*>(ps->restricts.head); r; r = r->next)
    if (std::string t = codeText(run, r->code); !t.empty()) s.restricts.push_back(std::move(t));
  for (auto* h = static_cast<const HypStmtRecord*>(ps->tests.head); h; h = h->next) {
    StoredStatements::Test t;
    t.text = hypText(run, h);
    t.label = storetext::testName(h);
    // The bit in kinds says whether this kind of test was asked for. The statistics are copied
    // either way, and modstore_statementrecords writes only the kinds asked for.
    t.wald = {(h->kinds & kTestWald) != 0, h->waldStat, h->waldProb, h->waldDf};
    t.lr = {(h->kinds & kTestLr) != 0, h->lrStat, h->lrProb, h->lrDf};
    t.lm = {(h->kinds & kTestLm) != 0, h->lmStat, h->lmProb, h->lmDf};
    s.tests.push_back(std::move(t));
  }
  int32_t statement = 0;
  for (auto* h = static_cast<const HypStmtRecord*>(ps->estimates.head); h; h = h->next) {
    // Counted per statement and not per term, starting at 1: a statement with two terms followed
    // by one with a single term gives 1, 1, 2. A statement without results still uses up its
    // number.
    ++statement;
    for (int32_t i = 0; i < h->results.count; ++i) {
      SymbolRecord* r = h->results.items[i];
      s.estimates.push_back({h->covb, h->corrb, h->outCov, exprText(run, r), labelOf(r),
                             r && r->value ? *r->value : kMissing, statement});
    }
  }
  for (auto* b = static_cast<const BoundsStmtRecord*>(ps->bounds.head); b; b = b->next)
    s.bounds.push_back({names(b->lower), names(b->upper), names(b->strictLower), names(b->strictUpper),
                        names(b->operands)});
  return s;
}

// The parameters' variable records with their estimates.
void parmRecords(Doc& d, const StoredFit& fit) {
  for (const StoredParm& p : fit.parms) d.recs.push_back({"CMP", "Variable", "Parameter", p.name, modstore_parmrecord(p, fit.method)});
}

// The host writes the compiled program's own records through this sink,
// into the same document.
struct ProgramSink {
  Doc* d;
  RunContext* run;
  // Copies of the names given to sinkBegin, kept until sinkEnd builds the record from them.
  std::string owner, type, subtype, name;
  // True between sinkBegin and sinkEnd; it lets sinkEnd refuse an end that has no beginning.
  bool open = false;
};

// A std::string must not be built from a null pointer, so names from the host pass through here
// first.
const char* orEmpty(const char* s) { return s ? s : ""; }

int sinkBegin(void* w, const char* owner, const char* type, const char* subtype, const char* name) {
  auto* s = static_cast<ProgramSink*>(w);
  s->owner = orEmpty(owner);
  s->type = orEmpty(type);
  s->subtype = orEmpty(subtype);
  s->name = orEmpty(name);
  // Drops anything left from a record that was begun but never ended, so it cannot leak into this
  // one.
  s->d->x.clear();
  s->open = true;
  return 0;
}
int sinkListBegin(void* w, const char* name) {
  static_cast<ProgramSink*>(w)->d->x.listBeg(orEmpty(name));
  return 0;
}
int sinkListEnd(void* w) {
  static_cast<ProgramSink*>(w)->d->x.listEnd();
  return 0;
}
int sinkString(void* w, const char* name, const char* text, int64_t len) {
  // A negative length means the text ends at its terminator; otherwise exactly len characters are
  // taken. Null text counts as empty whatever the length.
  const std::string_view t = !text ? std::string_view() : len < 0 ? std::string_view(text) : std::string_view(text, (size_t)len);
  static_cast<ProgramSink*>(w)->d->x.str(orEmpty(name), t);
  return 0;
}
int sinkNumber(void* w, const char* name, double v) {
  static_cast<ProgramSink*>(w)->d->x.num(orEmpty(name), v);
  return 0;
}
int sinkEnd(void* w) {
  auto* s = static_cast<ProgramSink*>(w);
  // Returns 1 without pushing anything when no record is open, so a stray or repeated end cannot
  // add an empty record.
  if (!s->open) return 1;
  s->d->recs.push_back({s->owner, s->type, s->subtype, s->name, s->d->x.text()});
  s->d->x.clear();
  s->open = false;
  return 0;
}

// Appended to the program's header record: the interval of the FIT and
// the data set it read.
int headerExt(void* arg, void* w) {
  RunContext* run = static_cast<RunContext*>(arg);
  // w is the same ProgramSink the callbacks receive, so these elements go straight into the
  // fragment of the header record while it is still open.
  XmlFragment& x = static_cast<ProgramSink*>(w)->d->x;
  if (run->opts && run->opts->interval.code != 0)
    x.str("IntervalName", trimText(run->opts->interval.text, sizeof run->opts->interval.text));
  // The name counts as absent when its first character is a terminator or a blank.
  if (run->ds && run->ds->holders[kHoldData].name[0] && run->ds->holders[kHoldData].name[0] != ' ')
    x.str("FitData", run->ds->holders[kHoldData].name);
  return 0;
}

}  // namespace

std::string modstore_residrecord(const StoredEq& e, const std::string& method) {
  XmlFragment x;
  x.listBeg("Residual");
  x.str("Name", e.name);
  if (!method.empty()) x.str("EstType", method);
  x.num("DF", e.df);
  x.num("DFE", e.dfe);
  x.num("SSE", e.sse);
  x.num("MSE", e.mse);
  x.num("RMSE", e.rmse);
  x.num("RSQUARE", e.rsq);
  x.num("ARSQUARE", e.arsq);
  // The element is left out when the statistic was not computed, so a reader can tell that from a
  // computed value that is missing.
  if (e.hasDw) x.num("DurbinWatson", e.dw);
  if (e.reassigned) {
    x.listBeg("Reassignment");
    x.str("Name", e.reName);
    x.num("DFE", e.reDfe);
    x.num("SSE", e.reSse);
    x.num("MSE", e.reMse);
    x.num("RMSE", e.reRmse);
    x.listEnd();
  }
  x.listEnd();
  return x.text();
}

std::string modstore_parmrecord(const StoredParm& p, const std::string& method) {
  XmlFragment x;
  x.listBeg("Variable");
  x.str("Name", p.name);
  x.str("Kind", "v");
  x.str("Type", "n");
  x.listBeg("Estimate");
  x.num("Value", p.value);
  x.num("Std", p.std);
  x.num("T", p.t);
  x.num("Prob", p.prob);
  x.integer("N", p.n);
  // The date of the estimate is always stored as missing.
  x.num("Date", kMissing);
  // The type is exactly eight characters: longer methods are cut and shorter ones padded, so "OLS"
  // is followed by five blanks and an empty method gives eight blanks.
  std::string type = method.substr(0, 8);
  type.resize(8, ' ');
  x.str("Type", type);
  x.listEnd();
  x.listEnd();
  return x.text();
}

void modstore_statementrecords(const StoredStatements& s, bool fit, std::vector<DescRecord>* out) {
  XmlFragment x;
  auto add = [&](const char* type) {
    out->push_back({"MODEL", type, "", "", x.text()});
    x.clear();
  };
  // This record is written even without restrictions, as an empty list. Test, Estimate and Bounds
  // records appear only when there is something to put in them.
  x.listBeg("Restrictions");
  for (const std::string& t : s.restricts) x.str("Expression", t);
  x.listEnd();
  add("Restrictions");
  (void)fit;
  {
    // A specification keeps its TEST and ESTIMATE statements too (their
    // values missing when nothing computed them).
    for (const StoredStatements::Test& t : s.tests) {
      x.listBeg("Test");
      for (const auto& [name, k] : {std::pair<const char*, const StoredStatements::TestKind*>{"Wald", &t.wald},
                                    {"LR", &t.lr},
                                    {"LM", &t.lm}})
        if (k->asked) {
          x.listBeg(name);
          x.num("Statistic", k->stat);
          x.num("ChiPercent", k->prob);
          x.num("DegreesFreedom", k->df);
          x.listEnd();
        }
      x.str("Expression", t.text);
      x.str("Label", t.label);
      x.listEnd();
      add("Test");
    }
    // One record per term of every ESTIMATE statement: the term's
    // expression, its label, its value at the estimates, and the number
    // of its statement (a load gives each statement back as its own).
    for (const StoredStatements::Estimate& e : s.estimates) {
      x.listBeg("Estimate");
      x.integer("CovB", e.covb);
      x.integer("CorrB", e.corrb);
      x.integer("OutCov", e.outCov);
      x.str("Expression", e.expr);
      if (!e.label.empty()) x.str("Label", e.label);
      x.num("Value", e.value);
      // Numbers from statementsOf start at 1; 0 means the statement is not known, and the element
      // is then omitted.
      if (e.statement > 0) x.integer("Statement", e.statement);
      x.listEnd();
      add("Estimate");
    }
  }
  for (const StoredStatements::Bounds& b : s.bounds) {
    x.listBeg("Bounds");
    // A BOUNDS statement has no label: no Label element.
    x.str("Expression", modstore_boundstext(b.lower, b.upper, b.strictLower, b.strictUpper));
    // The four limit lists are the ones the Expression text was made from, so both describe the
    // same bounds; the last list holds the operands.
    x.nameList("EqBounds1", b.lower);
    x.nameList("EqBounds2", b.upper);
    x.nameList("StartBounds1", b.strictLower);
    x.nameList("StartBounds2", b.strictUpper);
    x.nameList("Bounds", b.operands);
    x.listEnd();
    add("Bounds");
  }
}

// Builds all records in memory in their stored order. *out is assigned only on success; a nonzero
// status from the host's program store is returned with *out untouched. When the label is borrowed
// from a single loaded model, the function calls itself once: the label is then no longer empty,
// so the second pass goes straight through.
int32_t modstore_document(RunContext* run, const StoredFit* fit, const std::string& label, const std::string& group,
                          std::vector<DescRecord>* out) {
  Doc d;
  const int32_t maxLag = run->ps->maxLag;
  // A model loaded alone keeps its label when it is stored again without
  // one of its own.
  if (label.empty() && run->ps->loadedModels && run->ps->loadedModels->count == 1 &&
      run->ps->loadedModels->models[0].label && run->ps->loadedModels->models[0].label[0])
    return modstore_document(run, fit, run->ps->loadedModels->models[0].label, group, out);
  // The compiled program's records come first.
  ProgramSink ps{&d, run, {}, {}, {}, {}, false};
  // The sink points at ps and through it at d, both local, so the host may use it only during the
  // qzProgramStore call below.
  const ProgramRecordSink sink{&ps, sinkBegin, sinkListBegin, sinkListEnd, sinkString, sinkNumber, sinkEnd};
  if (const int st = qzProgramStore(run->program, &sink, fit ? "Model" : "Spec", label.data(), (int64_t)label.size(), 0,
                                    group.data(), (int64_t)group.size(), 1, run, headerExt))
    return st;
  if (fit) parmRecords(d, *fit);
  header(d, fit ? "Model" : "Spec", label, group, maxLag);
  range(d, run);
  varLists(d, run, fit);
  eqInstruments(d, run);
  // For a fit run->opts must be set: fitOptions, interval and weight read it without a test.
  if (fit) {
    byVariables(d, run);
    fitOptions(d, run, *fit);
    interval(d, run);
    weight(d, run);
    errorModels(d, run);
    moments(d, run);
    residuals(d, *fit);
  }
  equations(d, run, fit);
  modstore_statementrecords(statementsOf(run), fit != nullptr, &d.recs);
  *out = std::move(d.recs);
  return 0;
}

// Writes the S matrix, then the parameter covariance, then the observation rows. Each matrix is a
// packed lower triangle taken row by row, with the running index restarting at 0, because the
// reader wants every index from 0 to n-1 exactly once.
std::vector<CompanionRow> modstore_companion(const StoredFit& fit) {
  std::vector<CompanionRow> rows;
  const int64_t n = fit.sDim;
  const int64_t m = n * (n + 1) / 2;
  // Element (i, j) lands at k = i * (i + 1) / 2 + j, so (2, 1) is row 4. If fit.s does not have
  // the full m values, an identity matrix is written instead: for n = 2 the rows are 1, 0, 1. The
  // number of COVS rows is therefore always m.
  for (int64_t k = 0, i = 0; i < n; ++i)
    for (int64_t j = 0; j <= i; ++j, ++k) {
      const double v = (size_t)m == fit.s.size() ? fit.s[(size_t)k] : (i == j ? 1.0 : 0.0);
      rows.push_back({"COVS", (double)k, "", v});
    }
  for (size_t k = 0; k < fit.covb.size(); ++k) rows.push_back({"COVB", (double)k, "", fit.covb[k]});
  rows.insert(rows.end(), fit.obsRows.begin(), fit.obsRows.end());
  return rows;
}

// Fills *target and returns true, or reports the refusal, sets the step's stop flag and returns
// false. A null modelName counts as empty; storeName must not be null.
bool modstore_namecheck(RunContext* run, const char* storeName, const char* modelName, StoreTarget* target) {
  const std::string why = modstore_target(storeName, modelName ? modelName : "", target);
  if (why.empty()) return true;
  const std::string shown = std::string(storeName) + (modelName && *modelName ? std::string(" ") + modelName : "");
  qzMsgPut(msg235::kDomain, msg235::kStoredModelNameRefused, {MsgArg::S(shown.c_str()), MsgArg::S(why.c_str())});
  run->ps->stop = 1;
  return false;
}

int32_t modstore_writedocument(RunContext* run, const StoreTarget& target, const std::string& label,
                               const std::string& group, const StoredFit* fit, std::string* why) {
  using msg235::kDomain;
  // Has to be a named object that lives until modstore_writemodel returns, since the checks made
  // before the commit compare the staged model with this step only while the scope exists.
  const StoreCheckScope checked(run);
  std::vector<DescRecord> recs;
  if (const int32_t st = modstore_document(run, fit, label, group, &recs)) {
    *why = "the compiled program could not be stored (status " + std::to_string(st) + ")";
    return 1;
  }
  std::vector<CompanionRow> comp;
  // A specification passes a null companion further down and not an empty one, so that no
  // companion is asked for.
  if (fit) comp = modstore_companion(*fit);
  // Handed over by address, so the message below names the companion as modstore_writemodel left
  // it.
  std::string companionName = target.companionName();
  if (const int rc = modstore_writemodel(target, recs, fit ? &comp : nullptr, why, &companionName))
    return rc == 2 || rc == kStoreLoadRefused ? rc : 1;
  // Reached only after the model was written; on every failure path the flag stays as it was.
  run->ps->descSaved = 1;
  if (fit)
    qzMsgPut(kDomain, msg235::kStoredModelCompanionWritten,
             {MsgArg::S(target.model.c_str()), MsgArg::S(companionName.c_str())});
  qzMsgPut(kDomain, msg235::kStoredModelDescriptionWritten,
           {MsgArg::S(target.model.c_str()), MsgArg::S(target.descName().c_str())});
  return 0;
}

// Returns string literals, which the caller must not free. A code outside 0 to 5 gives "unknown".
const char* modstore_convergetext(int32_t status) {
  switch (status) {
    case 0: return "converged";
    case 1: return "the objective could not be evaluated at the start values";
    case 2: return "no step improved the objective";
    case 3: return "the first step could not be used";
    case 4: return "the iteration limit was reached";
    case 5: return "the first evaluation failed";
    default: return "unknown";
  }
}

// Settles the number of components and keeps it in catDim. With 3 equations a request of 0 becomes
// 3, 2 stays 2, and 5 is reported and cut to 3.
int32_t modstore_components(RunContext* run, int32_t endogenous) {
  int32_t r = run->ps->catDim;
  if (r == 0) r = endogenous;
  if (r > endogenous) {
    qzMsgPut(msg235::kDomain, msg235::kComponentRequestAboveEndogenous, {MsgArg::I(r), MsgArg::I(endogenous)});
    r = endogenous;
  }
  // Because the result is kept, a second call with the same count returns the same number and does
  // not repeat the message. Code that needs the original request must read catDim before the first
  // call.
  run->ps->catDim = r;
  return r;
}

bool modstore_usesmatrix(const RunContext* run) {
  // SDATA= given: open, or read whole and closed before the store (kept
  // by name until a later task opens it again).
  const DataSetHolder* h = run->ds ? &run->ds->holders[kHoldSData] : nullptr;
  // An open table is enough. A closed one counts only if the holder is marked as supplied and
  // still has a name.
  const bool sdata = h && (h->table || (h->state == kHolderSupplied && h->name[0]));
  // Without SDATA= the answer is true only for a step in Fit mode with no interval; missing
  // options or state give false.
  return sdata || (run->opts && run->opts->interval.code == 0 && run->ps && run->ps->mode == RunMode::Fit);
}
