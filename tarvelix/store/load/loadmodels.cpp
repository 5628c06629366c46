// The model load (MODEL=): every named model is read from its model
// description data set and checked through into a LoadedDoc first; only
// when all of them were read does the load touch the run: the host
// compiles the stored programs ahead of the step's own statements, then
// the parameters take their stored estimates (0.001 where none is stored)
// and the step's instrument list takes the stored instruments. The host
// loads before the step's statements are read into tasks, so the stored
// fit options, interval and FIT equation list become the step's defaults,
// under what the procedure statement and each FIT statement give; the
// stored ID and OUTVARS variables join the step's lists, and each model's
// S matrix and parameter covariance are kept in the run's table of loaded
// models (loadedmodel.h). Models loaded together share an interval kind:
// one of another kind is left out with a WARNING. A model
// that cannot be loaded is one ERROR naming the model, the data set and,
// where a record is at fault, its Type and Sequence; the step then runs
// nothing and the run is left as it was.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/modvec.h"
#include "host/msg.h"
#include "host/program.h"
#include "host/submit.h"
#include "host/textcase.h"
#include "tarvelix/frame/distkind.h"
#include "tarvelix/frame/loadedmodel.h"
#include "tarvelix/frame/modaction.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/initialstep.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/intervals/intervals.h"
#include "tarvelix/store/catalog/read.h"
#include "tarvelix/frame/modsubmit.h"
#include "tarvelix/store/fitoptions.h"
#include "tarvelix/store/xml/readrecords.h"
#include "tarvelix/store/xml/writerecords.h"
#include "tarvelix/store/modstore.h"
#include "tarvelix/store/load/residseries.h"
#include "tarvelix/store/storedstatements.h"
#include "msg_codes.h"

namespace {

// The storage form a load reads, as CMPMODEL selects it: the XML form,
// the catalog form (catalog/read.h), or both, the catalog form for a model the
// XML form does not hold.
enum class LoadPath { Xml, Catalog, Both };

LoadPath loadPath() {
  switch (modstoreio_storagekind()) {
    case kStoreCatalog: return LoadPath::Catalog;
    case kStoreXml: return LoadPath::Xml;
    case kStoreBoth: break;
  }
  return LoadPath::Both;
}

struct Requested {
  std::string given;  // as written
  StoreTarget target;
  LoadedDoc doc;
  bool missing = false;  // the XML form does not hold the model
  bool catalog = false;  // read from the catalog form
  int64_t unknownRows = 0;  // rows of record types no store writes, left out
  // The moment counter before the model's MOMENT statements generated
  // their equations again (-1: they did not); its stored FIT equations
  // _MOMENT_n are counted on from there.
  int32_t momentBase = -1;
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
  int64_t unknown = 0;
  std::string companion;
  const int st = modstore_readmodel(r.target, &rows, &comp, &why, &unknown, kLoadMaxUnknownRows, &companion);
  // The residual rebuild reads the companion the description records.
  if (st == 0 && companion != r.target.companionMember()) r.target.companion = companion;
  r.unknownRows = unknown;
  if (st == 2)
    return "the model is damaged: it holds " + std::to_string(unknown) +
           " rows of record types that no store writes, more than " + std::to_string(kLoadMaxUnknownRows);
  // Not there: no data set, no rows of the model, or a data set of another
  // type under the name (a named store then went to the catalog form).
  r.missing = st == 1 || (st == 0 && rows.empty()) ||
              (st < 0 && modstore_memberkind(r.target.library, r.target.member) == 2);
  if (st == 1) return "the data set does not exist";
  if (st < 0) return why;
  if (rows.empty()) return "the data set holds no model " + r.target.model;
  std::string bad = modstore_readdoc(rows, &comp, &r.doc);
  if (bad.find("companion") != std::string::npos) bad += " (the data set " + r.target.companionName() + ")";
  return bad;
}

// Reads one model on the catalog path (catalog/read.h); "" when read.
std::string readCatalog(Requested& r) {
  std::string why;
  const int32_t st = modstore_readcatalogdoc(r.target, &r.doc, &why);
  r.missing = st == 1;
  r.catalog = st != 1;
  // The data set of its observations is its own, not another model's of
  // the same name (A of the catalog S_B and A_S of B).
  if (st == 0 && !r.doc.obsData.empty()) return modstore_obscheck(r.target, r.doc.obsData);
  return st == 0 ? "" : why;
}

// The type code of an interval text; 0 for none and for a text that is
// no interval (such a model is never skipped).
int32_t intervalCode(const char* text, size_t length) {
  if (!text || length == 0 || length > 32767) return 0;
  IntervalSpec spec{};
  return intparse(text, (int32_t)length, &spec) == 0 ? spec.code : 0;
}

// The caller's interval as text: the one handed over, else the step's
// default (the statement that gives INTERVAL= is a FIT statement, built
// after the load; the default holds the interval of a model loaded
// before, by an earlier MODEL=). "" for none.
std::string callerInterval(const void* given, const RunContext* run) {
  const IntervalSpec* iv = given ? static_cast<const IntervalSpec*>(given) : run->defOpts ? &run->defOpts->interval : nullptr;
  if (!iv || iv->textlen <= 0) return "";
  return std::string(iv->text, std::min<size_t>((size_t)iv->textlen, sizeof iv->text));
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

// Every parameter of the loaded programs that neither a stored estimate
// nor its program gives a value starts at 0.001, as the comment at the
// top says; the log names them, and says of a model stored as a program
// alone (OUTMODEL=) that it holds no estimates.
void startUnsetParameters(RunContext* run, const std::vector<Requested>& req) {
  std::string names;
  int32_t count = 0;
  for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next) {
    if (s->cls != kSymParameter || !s->value || std::isfinite(*s->value)) continue;
    *s->value = 0.001;
    if (!s->result) s->result = qzSymValueAlloc(run->program);
    if (s->result) {
      s->result->value[0] = 0.001;
      s->result->value[1] = s->result->value[2] = kMissing;
    }
    if (count++ < 5) names += (names.empty() ? "" : " ") + std::string(s->name, s->nameLen);
  }
  if (count == 0) return;
  if (count > 5) names += " and " + std::to_string(count - 5) + " more";
  bool fitted = false;
  for (const Requested& r : req) {
    if (r.doc.kind == "Spec") qzMsgPut(msg235::kDomain, msg235::kStoredProgramWithoutEstimates, {MsgArg::S(r.target.model.c_str())});
    else fitted = true;
  }
  if (fitted) qzMsgPut(msg235::kDomain, msg235::kStoredParametersStartDefault, {MsgArg::S(names.c_str())});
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

// The equations' own instrument lists join the step's, as INSTRUMENTS
// (eq, ...) statements would: an equation the step lists already keeps its
// list and takes the stored names it lacks.
void addEqInstruments(RunContext* run, const Requested& r) {
  ProcState* ps = run->ps;
  for (const auto& [eq, names] : r.doc.eqInstruments) {
    SymbolRecord* key = find(run, eq);
    if (!key) {
      qzMsgPut(msg235::kDomain, msg235::kStoredModelListNameMissing,
               {MsgArg::S("EqInstruments"), MsgArg::S(r.target.model.c_str()), MsgArg::S(eq.c_str())});
      continue;
    }
    auto* rec = static_cast<InstrumentRecord*>(ps->instrumentChain);
    while (rec && rec->equation != key) rec = rec->next;
    if (!rec) {
      rec = static_cast<InstrumentRecord*>(modmem_poolalloc(run->pool, sizeof(InstrumentRecord), run));
      if (!rec) return;
      std::memset(rec, 0, sizeof *rec);
      rec->equation = key;
      rec->next = static_cast<InstrumentRecord*>(ps->instrumentChain);
      ps->instrumentChain = rec;
    }
    for (const std::string& n : names) {
      SymbolRecord* s = find(run, n);
      if (!s) {
        qzMsgPut(msg235::kDomain, msg235::kStoredModelListNameMissing,
                 {MsgArg::S("EqInstruments"), MsgArg::S(r.target.model.c_str()), MsgArg::S(n.c_str())});
        continue;
      }
      bool there = false;
      for (int32_t i = 0; i < rec->instruments.count && !there; ++i) there = rec->instruments.items[i] == s;
      if (there) continue;
      if (rec->instruments.count == rec->capacity) {
        const int32_t cap = rec->capacity ? rec->capacity * 2 : 8;
        auto** items = static_cast<SymbolRecord**>(modmem_alloc((int64_t)cap * (int64_t)sizeof(SymbolRecord*), run));
        if (!items) return;
        if (rec->instruments.count)
          std::memcpy(items, rec->instruments.items, sizeof(SymbolRecord*) * (size_t)rec->instruments.count);
        rec->instruments.items = items;
        rec->capacity = cap;
      }
      rec->instruments.items[rec->instruments.count++] = s;
    }
  }
}

// Adds the named symbols to a list (once each); a name the program does
// not hold is said and left out.
void addNames(RunContext* run, SymbolList* list, const std::vector<std::string>& names, const char* what,
              const std::string& model) {
  for (const std::string& n : names) {
    SymbolRecord* s = find(run, n);
    if (!s) {
      qzMsgPut(msg235::kDomain, msg235::kStoredModelListNameMissing,
               {MsgArg::S(what), MsgArg::S(model.c_str()), MsgArg::S(n.c_str())});
      continue;
    }
    bool there = false;
    for (int32_t i = 0; i < list->count && !there; ++i) there = list->items[i] == s;
    if (there) continue;
    if (!list->items) qzSymListInit(list, (int32_t)names.size(), run->program);
    qzSymListAdd(list, s, run->program);
  }
}

// The stored ID and OUTVARS variables join the step's lists.
void addIdAndOutVars(RunContext* run, const Requested& r) {
  if (const LoadedList* ids = r.doc.list("IdVars"))
    addNames(run, &run->ps->modelLists[kModelIds], ids->names, "IdVars", r.target.model);
  if (const LoadedList* out = r.doc.list("OutVars"); out && run->ds)
    addNames(run, &run->ds->outVars, out->names, "OutVars", r.target.model);
}

// The stored names with the moment equations _MOMENT_n of the model's own
// MOMENT statements counted on from where the load generated them (a
// model loaded after another with MOMENT statements).
std::vector<std::string> momentNames(const Requested& r, const std::vector<std::string>& names) {
  if (r.momentBase <= 0) return names;
  int32_t own = 0;
  for (const std::string& text : r.doc.moments) {
    MomentStatement m;
    std::string why;
    if (modgen_momentparse(text, &m, &why)) modgen_momentequations(m, &own);
  }
  std::vector<std::string> out;
  for (const std::string& n : names) {
    const std::string up = asciiUpper(n);
    char* end = nullptr;
    const long k = up.rfind("_MOMENT_", 0) == 0 ? std::strtol(up.c_str() + 8, &end, 10) : 0;
    if (k >= 1 && k <= own && end && *end == 0) out.push_back("_MOMENT_" + std::to_string(k + r.momentBase));
    else out.push_back(n);
  }
  return out;
}

// The stored FIT equations: the equations of a FIT statement that names
// none, unless the step's defaults already name some.
void setFitEquations(RunContext* run, const Requested& r) {
  const LoadedList* eqs = r.doc.list("FitEqs");
  if (!eqs || eqs->names.empty()) return;
  SymbolList& def = run->defOpts->eqList;
  addNames(run, &def, momentNames(r, eqs->names), "FitEqs", r.target.model);
  run->opts->eqList = def;
}

// The stored interval, unless the step's defaults hold one.
void setInterval(RunContext* run, const LoadedDoc& doc) {
  if (doc.interval.empty() || run->defOpts->interval.textlen > 0) return;
  modstore_applyinterval(run, doc.interval);
}

}  // namespace

void modstore_applyinterval(RunContext* run, const std::string& interval) {
  IntervalSpec& iv = run->defOpts->interval;
  std::memset(&iv, 0, sizeof iv);
  const size_t n = std::min(interval.size(), sizeof iv.text);
  std::memcpy(iv.text, interval.data(), n);
  iv.textlen = (int16_t)n;
  run->opts->interval = iv;
}

// The stored fit options become the step's defaults (the options the
// procedure statement and the FIT statements give are applied over
// them). The stored data-set names are not taken: where a step reads and
// writes is said by the step itself, never by a stored document.
void modstore_applyfitoptions(RunContext* run, const LoadedFitOptions& f) {
  if (!f.present) return;
  StmtOptions& o = *run->defOpts;
  for (const StoredFitOption& row : modstore_fitoptions()) {
    const std::string key = row.key();
    if (row.isText()) {
      if (auto it = f.texts.find(key); it != f.texts.end()) row.setText(run, it->second);
    } else if (!row.set) {
      continue;
    } else if (row.kind == 'f') {
      if (f.flags.count(key)) row.set(run, 1);
    } else if (auto it = f.numbers.find(key); it != f.numbers.end()) {
      row.set(run, it->second);
    }
  }
  // CHOW= and PCHOW= with their break points.
  auto points = [&](const std::vector<int32_t>& from, int32_t* count, int32_t** into) {
    if (from.empty()) return;
    auto* p = static_cast<int32_t*>(modmem_alloc((int64_t)from.size() * 4, run));
    if (!p) return;
    std::copy(from.begin(), from.end(), p);
    *count = (int32_t)from.size();
    *into = p;
  };
  points(f.chowPoints, &o.chow, &o.chowPoints);
  points(f.pchowPoints, &o.pchow, &o.pchowPoints);
  // The current options are the defaults until the procedure statement's
  // own are applied; the lists of the current block stay its own.
  StmtOptions& cur = *run->opts;
  const StmtOptions keep = cur;
  cur = o;
  cur.eqList = keep.eqList;
  cur.instList = keep.instList;
}

namespace {

// ------------------------------------------------------------ error models

bool sameName(const std::string& a, const char* b, int32_t len) {
  if ((int32_t)a.size() != len) return false;
  for (int32_t i = 0; i < len; ++i)
    if (std::toupper((unsigned char)a[(size_t)i]) != std::toupper((unsigned char)b[i])) return false;
  return true;
}

// True when an ERRORMODEL statement of the step names the same equations:
// the step's own stands, the stored one is not taken.
bool stepHasErrorModel(RunContext* run, const LoadedErrorModel& em) {
  for (const ErrorModelRecord* r = run->ps->errorModels; r; r = r->next) {
    if (r->eqCount != (int32_t)em.equations.size() || !r->equations) continue;
    bool same = true;
    for (int32_t i = 0; i < r->eqCount && same; ++i)
      same = r->equations[i] && sameName(em.equations[(size_t)i], r->equations[i]->name, r->equations[i]->nameLen);
    if (same) return true;
  }
  return false;
}

std::string operandText(const LoadedOperand& o) {
  if (!o.name.empty()) return o.name;
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", o.value);
  return b;
}

// The statements an ERRORMODEL statement generates (the variances of
// normal and t errors, the likelihood of the general one), again.
std::string errorModelText(RunContext* run, const LoadedDoc& doc) {
  std::string t;
  for (const LoadedErrorModel& em : doc.errorModels) {
    if (stepHasErrorModel(run, em)) continue;
    if (em.distribution == kDistNormal || em.distribution == kDistT) {
      for (size_t k = 0; k < em.equations.size() && k < em.operands.size(); ++k) {
        // The equation's own variance equation (the operand H.Y of the
        // equation Y) is the program's: the statement generates nothing
        // for it.
        if (asciiUpper(em.operands[k].name) == "H." + asciiUpper(em.equations[k])) continue;
        t += "h." + em.equations[k] + " = " + operandText(em.operands[k]) + ";\n";
      }
    } else if (em.distribution == kDistGeneral) {
      t += "like." + em.equations[0] + " = " + operandText(em.operands[0]) + ";\n";
    }
  }
  return t;
}

SymbolRecord* operandSymbol(RunContext* run, const LoadedOperand& o) {
  if (o.name.empty()) {
    const std::string text = operandText(o);
    return qzSymConstant(o.value, text.data(), (int32_t)text.size(), run->program);
  }
  if (SymbolRecord* s = find(run, o.name)) return s;
  return qzSymCreate(o.name.data(), (int32_t)o.name.size(), 'v', 'n', run->program);
}

SymbolList operandList(RunContext* run, const std::vector<LoadedOperand>& ops) {
  SymbolList l{};
  if (ops.empty()) return l;
  l.items = static_cast<SymbolRecord**>(modmem_alloc((int64_t)(ops.size() * sizeof(SymbolRecord*)), run));
  for (size_t i = 0; l.items && i < ops.size(); ++i)
    if (SymbolRecord* s = operandSymbol(run, ops[i])) l.items[l.count++] = s;
  return l;
}

SymbolList copyOf(RunContext* run, const SymbolList& src) {
  SymbolList l{};
  if (src.count < 1) return l;
  l.items = static_cast<SymbolRecord**>(modmem_alloc((int64_t)src.count * (int64_t)sizeof(SymbolRecord*), run));
  if (!l.items) return l;
  std::memcpy(l.items, src.items, sizeof(SymbolRecord*) * (size_t)src.count);
  l.count = src.count;
  return l;
}

// The record of one stored ERRORMODEL statement, as the statement makes it
// (frame/modgen.cpp), over the symbols of the loaded program.
ErrorModelRecord* errorModelRecord(RunContext* run, const LoadedErrorModel& em) {
  auto* rec = static_cast<ErrorModelRecord*>(modmem_alloc(sizeof(ErrorModelRecord), run));
  const int32_t n = (int32_t)em.equations.size();
  auto** eqs = static_cast<SymbolRecord**>(modmem_alloc((int64_t)n * 8, run));
  if (!rec || !eqs) return nullptr;
  for (int32_t i = 0; i < n; ++i) {
    const std::string& e = em.equations[(size_t)i];
    SymbolRecord* s = find(run, e);
    eqs[i] = s ? s : qzSymCreate(e.data(), (int32_t)e.size(), 'v', 'n', run->program);
    if (!eqs[i]) return nullptr;
  }
  rec->eqCount = n;
  rec->equations = eqs;
  rec->distKind = em.distribution;
  rec->operands = operandList(run, em.operands);
  rec->params = copyOf(run, rec->operands);
  const int32_t p = rec->params.count;
  if (rec->distKind == kDistNormal || rec->distKind == kDistT) {
    for (int32_t k = 0; k < n && k < p; ++k) {
      SymbolRecord* v = rec->params.items[k];
      SymbolRecord* h = qzSymFindPrefixed("H.", 2, eqs[k]->name, eqs[k]->nameLen, run->program);
      if (v->kind != 'l' && !(v->flags[kSymFlagE] & kSymEDeclared) && h != v) v->cls = kSymParameter;
      if (h) rec->params.items[k] = h;
    }
  }
  if (rec->distKind == kDistT && p > 0) {
    SymbolRecord* df = rec->params.items[p - 1];
    if (df->kind != 'l') df->cls = kSymParameter;
  }
  rec->discrete = em.discrete ? 1 : 0;
  rec->symmetricTails = em.symmetricTails ? 1 : 0;
  rec->tailKind = em.tails;
  rec->tailDf = em.tailDf;
  rec->tailPercent = em.percent;
  if (em.cdfDistribution >= 0) {
    rec->cdfKind = em.cdfDistribution;
    rec->cdfParams = operandList(run, em.cdfOperands);
    rec->cdfGiven = 1;
  } else {
    rec->cdfKind = rec->distKind;
    rec->cdfParams = copyOf(run, rec->params);
  }
  // The name of the law: the statement's word of every law the statement
  // names but the normal and the t (the general one's included, which the
  // statement itself leaves unnamed).
  if (const DistKindDef* d = distkind_find(rec->distKind);
      d && d->source == DistSource::Statement && d->build != DistBuild::Normal && d->build != DistBuild::T)
    distkind_fillname(*d, rec->distName, kDistNameBytes);
  rec->freqParams = operandList(run, em.lambda);
  return rec;
}

// The stored ERRORMODEL statements the step does not give again join the
// step's, older than its own (the newest statement is the one in force).
void addErrorModels(RunContext* run, const Requested& r, LoadedModel* m) {
  const LoadedDoc& d = r.doc;
  if (d.errorModels.empty()) return;
  m->errorModels = static_cast<ErrorModelRecord**>(modmem_alloc((int64_t)(d.errorModels.size() * 8), run));
  if (!m->errorModels) return;
  ErrorModelRecord* head = nullptr;
  for (const LoadedErrorModel& em : d.errorModels) {
    const bool own = stepHasErrorModel(run, em);
    ErrorModelRecord* rec = errorModelRecord(run, em);
    if (!rec) return;
    m->errorModels[m->errorModelCount++] = rec;
    if (own) continue;
    rec->next = head;
    head = rec;
  }
  if (!head) return;
  ErrorModelRecord** tail = &run->ps->errorModels;
  while (*tail) tail = &(*tail)->next;
  *tail = head;
}

char* runText(RunContext* run, const std::string& t) {
  auto* p = static_cast<char*>(modmem_alloc((int64_t)t.size() + 1, run));
  if (p) std::memcpy(p, t.data(), t.size());
  return p;
}

template <typename T>
T* runArray(RunContext* run, size_t n) {
  return n == 0 ? nullptr : static_cast<T*>(modmem_alloc((int64_t)(n * sizeof(T)), run));
}

// The model's record in the run's table of loaded models.
void recordModel(RunContext* run, const Requested& r, LoadedModel* m) {
  const LoadedDoc& d = r.doc;
  m->name = runText(run, r.target.model);
  m->descName = runText(run, r.target.descName());
  m->label = runText(run, d.label);
  const LoadedList* eqs = d.list("Equations");
  if (!eqs || eqs->names.empty()) eqs = d.list("Endogenous");
  const size_t n = eqs ? eqs->names.size() : 0;
  m->equations = runArray<SymbolRecord*>(run, n);
  for (size_t i = 0; i < n && m->equations; ++i)
    if (SymbolRecord* s = find(run, eqs->names[i])) m->equations[m->eqCount++] = s;
  if (d.eqDf.size() == n && n > 0 && (m->eqDf = runArray<double>(run, n)))
    std::copy(d.eqDf.begin(), d.eqDf.end(), m->eqDf);
  m->principalComps = d.fitOptions.principalComps > 0 ? d.fitOptions.principalComps : m->eqCount;
  m->parms = runArray<SymbolRecord*>(run, d.parms.size());
  for (size_t i = 0; i < d.parms.size() && m->parms; ++i)
    if (SymbolRecord* s = find(run, d.parms[i].name)) m->parms[m->parmCount++] = s;
  if (!d.covb.empty() && (m->covb = runArray<double>(run, d.covb.size()))) {
    std::copy(d.covb.begin(), d.covb.end(), m->covb);
    m->covbCount = (int32_t)d.covb.size();
  }
  if (!d.s.empty() && (m->s = runArray<double>(run, d.s.size()))) {
    std::copy(d.s.begin(), d.s.end(), m->s);
    m->sCount = (int32_t)d.s.size();
  }
  m->nobs = d.nobs;
  m->useSMatrix = d.fitOptions.useSMatrix ? 1 : 0;
  if (const LoadedList* ids = d.list("IdVars"); ids && !ids->names.empty()) m->firstId = find(run, ids->names[0]);
}

// The residual rebuild of every model (store/load/residseries.h), through one
// submission context, after the programs were loaded. A failure here is
// one of the submission (the rows were checked): an ERROR, and the step
// runs nothing. False then.
bool rebuildResiduals(RunContext* run, const std::vector<Requested>& req, std::vector<LoadedResidual*>* out) {
  SubmitContext* submission = nullptr;
  bool ok = true;
  for (const Requested& r : req) {
    // A model of the catalog form keeps its observations elsewhere.
    if (r.catalog || r.doc.nobs <= 0) continue;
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

namespace {

// The equations a model defines: its Equations list, else its endogenous
// variables.
const LoadedList* equationsOf(const LoadedDoc& d) {
  const LoadedList* eqs = d.list("Equations");
  return eqs && !eqs->names.empty() ? eqs : d.list("Endogenous");
}

// The same in upper case, as equations are compared between models.
std::vector<std::string> upperEquations(const LoadedDoc& d) {
  std::vector<std::string> out;
  if (const LoadedList* eqs = equationsOf(d))
    for (const std::string& e : eqs->names) {
      std::string u = e;
      for (char& c : u) c = (char)std::toupper((unsigned char)c);
      out.push_back(u);
    }
  return out;
}

// A model that is not loaded, said in the form it was read from.
void refused(RunContext* run, const Requested& r, const std::string& why) {
  if (r.catalog) modstore_catalognotloaded(run, r.target, why);
  else notLoaded(run, r.target.model, r.target.descName(), why);
}

// The models the caller names, else the one of MODEL= in the step.
std::vector<Requested> requestedModels(void* names, const int32_t* n, const ProcState* ps) {
  std::vector<Requested> req;
  if (names && n && *n > 0) {
    auto** list = static_cast<HostModelName**>(names);
    for (int32_t i = 0; i < *n; ++i)
      if (list[i] && list[i]->text && list[i]->length >= 0)
        req.push_back({std::string(list[i]->text, (size_t)list[i]->length), {}, {}});
  } else if (ps->modelToLoad) {
    req.push_back({ps->modelToLoad, {}, {}});
  }
  return req;
}

// Every model is read and checked before anything of the run changes.
bool readModels(RunContext* run, std::vector<Requested>& req) {
  for (Requested& r : req) {
    if (const std::string why = modstore_target(r.given, "", &r.target); !why.empty()) {
      notLoaded(run, r.given, r.given, why);
      return false;
    }
    std::string why;
    switch (loadPath()) {
      case LoadPath::Xml: why = readXml(r); break;
      case LoadPath::Catalog:
        why = readCatalog(r);
        r.catalog = true;
        break;
      case LoadPath::Both:
        why = readXml(r);
        if (r.missing) {
          const std::string cat = readCatalog(r);
          why = r.catalog ? cat : why + ", and " + cat;
        }
        break;
    }
    if (!why.empty()) {
      refused(run, r, why);
      return false;
    }
  }
  return true;
}

// A model fitted at an interval of another kind than the caller's is
// not loaded: the caller's interval is the one handed over or the
// step's, else that of the first model named that has one (the loaded
// models set the step's interval). Each skip is said, and an error ends
// the step when none is left.
bool skipOtherIntervals(RunContext* run, void* interval, std::vector<Requested>& req) {
  std::string caller = callerInterval(interval, run);
  std::vector<Requested> kept;
  for (Requested& r : req) {
    const int32_t have = intervalCode(r.doc.interval.data(), r.doc.interval.size());
    const int32_t want = intervalCode(caller.data(), caller.size());
    if (want == 0 && have != 0) caller = r.doc.interval;
    if (want != 0 && have != 0 && have != want) {
      qzMsgPut(msg235::kDomain, msg235::kStoredModelIntervalSkipped,
               {MsgArg::S(r.target.model.c_str()), MsgArg::S(r.doc.interval.c_str()), MsgArg::S(caller.c_str())});
      continue;
    }
    kept.push_back(std::move(r));
  }
  if (kept.empty()) {
    qzMsgPut(msg235::kDomain, msg235::kNoStoredModelForInterval,
             {MsgArg::S(std::to_string(req.size()).c_str()), MsgArg::S(caller.c_str())});
    run->ps->stop = 1;
    return false;
  }
  req = std::move(kept);
  return true;
}

// A model named twice is loaded once; two models that define one
// equation cannot both be loaded (their programs and their S matrices
// would both claim it).
bool dropRepeatsAndCheckEquations(RunContext* run, std::vector<Requested>& req) {
  std::vector<Requested> unique;
  for (Requested& r : req) {
    bool seen = false;
    for (const Requested& u : unique)
      seen = seen || (u.catalog == r.catalog && u.target.library == r.target.library &&
                      u.target.member == r.target.member && u.target.model == r.target.model);
    if (seen) {
      qzMsgPut(msg235::kDomain, msg235::kStoredModelNamedTwice,
               {MsgArg::S(r.target.model.c_str()), MsgArg::S((r.target.library + "." + r.target.member).c_str())});
      continue;
    }
    unique.push_back(std::move(r));
  }
  req = std::move(unique);
  // Every fitted model has endogenous variables (its fitted equations'
  // when it declared none): a fitted model without them is damaged.
  for (const Requested& r : req) {
    const LoadedList* endo = r.doc.list("Endogenous");
    if (r.doc.kind == "Model" && (!endo || endo->names.empty())) {
      qzMsgPut(msg235::kDomain, msg235::kStoredModelNoEndogenous,
               {MsgArg::S(r.target.model.c_str()),
                MsgArg::S((r.catalog ? r.target.library + "." + r.target.member + "." + r.target.model
                                     : r.target.descName())
                              .c_str())});
      run->ps->stop = 1;
      return false;
    }
  }
  for (size_t i = 0; i < req.size(); ++i)
    for (size_t j = i + 1; j < req.size(); ++j) {
      const std::vector<std::string> a = upperEquations(req[i].doc), b = upperEquations(req[j].doc);
      std::string shared;
      for (const std::string& e : a)
        if (std::find(b.begin(), b.end(), e) != b.end()) shared += (shared.empty() ? "" : " ") + e;
      if (shared.empty()) continue;
      qzMsgPut(msg235::kDomain, msg235::kStoredModelsShareEquations,
               {MsgArg::S(req[i].target.model.c_str()), MsgArg::S(req[j].target.model.c_str()),
                MsgArg::S(shared.c_str())});
      run->ps->stop = 1;
      return false;
    }
  return true;
}

// The stored RESTRICT, BOUNDS, TEST and ESTIMATE statements, as the
// statements the step takes (checked before the run changes). A load for a
// simulation takes the restrictions only.
bool statementTexts(RunContext* run, const std::vector<Requested>& req, bool simulating,
                    std::vector<std::string>* statements) {
  for (const Requested& r : req) {
    std::string why;
    LoadedStatements taken = r.doc.statements;
    if (simulating) taken = LoadedStatements{taken.restricts, {}, {}, {}};
    statements->push_back(modstore_statementtext(taken, &why));
    if (!why.empty()) {
      refused(run, r, why);
      return false;
    }
  }
  return true;
}

// The stored residual series are checked before the run changes: one
// that cannot be rebuilt fails the load.
bool checkResiduals(RunContext* run, const std::vector<Requested>& req) {
  for (const Requested& r : req) {
    std::string why;
    if (!r.catalog && modstore_checkresiduals(r.target, r.doc, &why) != 0) {
      notLoaded(run, r.target.model, r.target.descName(), why);
      return false;
    }
  }
  return true;
}

// Models loaded together that define the same equations or parameters:
// the later one's stand, and the log says so.
void noteSameNames(const std::vector<Requested>& req) {
  for (size_t j = 1; j < req.size(); ++j)
    for (size_t i = 0; i < j; ++i) {
      std::set<std::string> defined;
      if (const LoadedList* eqs = equationsOf(req[i].doc)) defined.insert(eqs->names.begin(), eqs->names.end());
      for (const LoadedParm& p : req[i].doc.parms) defined.insert(p.name);
      std::vector<std::string> both;
      if (const LoadedList* eqs = equationsOf(req[j].doc))
        for (const std::string& n : eqs->names)
          if (defined.count(n)) both.push_back(n);
      for (const LoadedParm& p : req[j].doc.parms)
        if (defined.count(p.name)) both.push_back(p.name);
      if (both.empty()) continue;
      std::string shown;
      for (size_t k = 0; k < both.size() && k < 5; ++k) shown += (k ? " " : "") + both[k];
      if (both.size() > 5) shown += " and " + std::to_string(both.size() - 5) + " more";
      qzMsgPut(msg235::kDomain, msg235::kStoredModelsDefineSameNames,
               {MsgArg::S(req[i].target.model.c_str()), MsgArg::S(req[j].target.model.c_str()), MsgArg::S(shown.c_str())});
    }
}

// The moment equations of the model's MOMENT statements, generated again
// as the statement generates them, counted on in the step's moment counter.
std::string momentText(RunContext* run, Requested* r) {
  if (r->doc.moments.empty()) return "";
  r->momentBase = run->ps->momentCount;
  std::string t;
  for (const std::string& text : r->doc.moments) {
    MomentStatement m;
    std::string why;
    if (!modgen_momentparse(text, &m, &why)) continue;  // the reader refused such a text
    for (const std::string& line : modgen_momentequations(m, &run->ps->momentCount)) t += line + "\n";
  }
  return t;
}

// The programs, in the order named, ahead of the step's statements. The
// statements the stored ERRORMODEL statements generate go through the
// code buffer, as the statement's own do: the host compiles them with the
// program and never stores them as part of it (a model stored again keeps
// the program it was loaded with).
bool loadPrograms(RunContext* run, std::vector<Requested>& req, bool simulating) {
  std::string text, generated;
  for (Requested& r : req) {
    text += modstore_programtext(r.doc);
    generated += errorModelText(run, r.doc);
    if (!simulating) generated += momentText(run, &r);
  }
  char why[512] = {0};
  bool queued = generated.empty();
  if (!queued) {
    int32_t pending = 0;
    HostCodeBuffer* buffer = qzCodeBufferCreate(run->program, &pending);
    if (buffer && pending) buffer = qzCodeBufferSubmit(buffer) == 0 ? buffer : nullptr;
    static constexpr char kMarker[] = "__PROCINSERT__;";
    queued = buffer && qzCodeBufferAppend(buffer, kMarker, (int32_t)sizeof kMarker - 1) == 0 &&
             qzCodeBufferAppend(buffer, generated.data(), (int32_t)generated.size()) == 0;
    if (!queued) std::snprintf(why, sizeof why, "%s", "the statements its ERRORMODEL and MOMENT statements generate could not be added");
  }
  if (queued && qzProgramLoadText(run->program, text.data(), (int64_t)text.size(), why, (int32_t)sizeof why) == 0)
    return true;
  const Requested& r = req.front();
  std::string models;
  for (const Requested& q : req) models += (models.empty() ? "" : " ") + q.target.model;
  const std::string reason = why[0] ? why : "its model program could not be loaded";
  // A catalog-form model is said as one of its catalog.
  bool allCatalog = true;
  for (const Requested& q : req) allCatalog = allCatalog && q.catalog;
  if (allCatalog && req.size() == 1) modstore_catalognotloaded(run, r.target, reason);
  else notLoaded(run, models, r.target.descName(), reason);
  return false;
}

// The stored statements join the step's, ahead of its own: text that
// does not read (a damaged store) fails the load, naming the model.
bool feedStatements(RunContext* run, const std::vector<Requested>& req, const std::vector<std::string>& statements) {
  for (size_t i = 0; i < req.size(); ++i) {
    if (statements[i].empty()) continue;
    char whyFeed[512] = {0};
    if (qzProgramTextFeed(run->program, statements[i].data(), (int64_t)statements[i].size(), whyFeed,
                          (int32_t)sizeof whyFeed) != 0) {
      refused(run, req[i],
              std::string("its stored RESTRICT, BOUNDS, TEST or ESTIMATE statements cannot be taken") +
                  (whyFeed[0] ? std::string(": ") + whyFeed : std::string()));
      return false;
    }
  }
  return true;
}

// What the stored model had that the load does not apply, as one text
// ("" for nothing), besides the WEIGHT and RANGE variables of its fit and
// the regressors of its BREUSCH= test (only the request is stored), which
// are said unless the step gives its own (modtask_saynotapplied): the
// COVB, CORRB and OUTCOV options of its ESTIMATE statements and a step
// length other than the one the iterations start from.
std::string notApplied(const LoadedDoc& d) {
  std::vector<std::string> parts;
  if (d.estimateOptions) parts.push_back("the COVB, CORRB or OUTCOV options of its ESTIMATE statements");
  if (auto it = d.fitOptions.numbers.find("MinOptions.StepLength");
      it != d.fitOptions.numbers.end() && it->second != kOptInitialStep) {
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", it->second);
    parts.push_back(std::string("the step length ") + b);
  }
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i)
    text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return text;
}

// One model's parts join the run, and the log says what was loaded and
// what was not taken.
void applyModel(RunContext* run, const Requested& r, LoadedModel* m, bool simulating) {
  setParameters(run, r.doc);
  addInstruments(run, r);
  addEqInstruments(run, r);
  modstore_applyfitoptions(run, r.doc.fitOptions);
  setInterval(run, r.doc);
  addIdAndOutVars(run, r);
  setFitEquations(run, r);
  recordModel(run, r, m);
  if (simulating) m->label = nullptr;
  addErrorModels(run, r, m);
  // The stored MOMENT statements join the step's, so that a later store
  // keeps them.
  if (r.momentBase >= 0) {
    int32_t counter = r.momentBase;
    for (const std::string& text : r.doc.moments) {
      MomentStatement ms;
      std::string why;
      if (!modgen_momentparse(text, &ms, &why)) continue;
      const int32_t before = counter;
      modgen_momentequations(ms, &counter);
      modgen_keepmoment(run, text, counter - before);
    }
  }
  // Sections the load does not take are said, never dropped in silence.
  std::string other;
  for (const std::string& s : r.doc.otherSections) other += (other.empty() ? "" : ", ") + s;
  if (!other.empty())
    qzMsgPut(msg235::kDomain, msg235::kStoredModelSectionsNotLoaded,
             {MsgArg::S(r.target.model.c_str()), MsgArg::S(other.c_str())});
  // What the load does not apply is said once the step's statements are
  // known: a WEIGHT, RANGE or BREUSCH= of the step's own is applied.
  if (!simulating) {
    m->notWeight = runText(run, r.doc.weightVar);
    m->notRange = runText(run, r.doc.rangeVar);
    m->notBreusch = r.doc.fitOptions.flags.count("PrintOptions.breusch") ? 1 : 0;
    m->notOther = runText(run, notApplied(r.doc));
  }
  if (r.doc.convergeStatus != 0 && !simulating) {
    const std::string status =
        std::to_string(r.doc.convergeStatus) + " (" + modstore_convergetext(r.doc.convergeStatus) + ")";
    qzMsgPut(msg235::kDomain, msg235::kLoadedEstimatesNotConverged,
             {MsgArg::S(r.target.model.c_str()), MsgArg::S(status.c_str())});
  }
  if (r.unknownRows > 0 && !r.catalog)
    qzMsgPut(msg235::kDomain, msg235::kStoredModelUnknownRecords,
             {MsgArg::S(r.target.model.c_str()), MsgArg::S(r.target.descName().c_str()),
              MsgArg::S(std::to_string(r.unknownRows).c_str())});
  if (r.catalog) modstore_catalogloaded(r.target);
  else
    qzMsgPut(msg235::kDomain, msg235::kStoredModelLoaded,
             {MsgArg::S(r.target.model.c_str()), MsgArg::S(r.target.descName().c_str())});
}

}  // namespace

int32_t modstore_load(void* names, void* count, void* interval, RunContext* run, void* simulation) {
  if (!run || !run->ps) return 1;
  // A load for a simulation (the Monte Carlo error data of another module)
  // takes the stored restrictions only: tests, estimates and bounds belong
  // to a fit, and the label stays the caller's; it skips no interval.
  const bool simulating = simulation && *static_cast<const int32_t*>(simulation) != 0;
  ProcState* ps = run->ps;
  auto* n = static_cast<int32_t*>(count);
  std::vector<Requested> req = requestedModels(names, n, ps);
  if (n) *n = 0;
  // MODEL= was given (the host calls only then) but no name reached the
  // load (RESET with several names): said, never dropped in silence.
  if (req.empty()) {
    notLoaded(run, "named by MODEL=", "named", "the names did not reach the load");
    return 1;
  }
  if (!readModels(run, req)) return 1;
  if (!simulating && !skipOtherIntervals(run, interval, req)) return 1;
  if (!dropRepeatsAndCheckEquations(run, req)) return 1;
  std::vector<std::string> statements;
  if (!statementTexts(run, req, simulating, &statements)) return 1;
  if (!checkResiduals(run, req)) return 1;
  noteSameNames(req);
  if (!loadPrograms(run, req, simulating) || !feedStatements(run, req, statements)) return 1;

  auto* table = static_cast<LoadedModelTable*>(modmem_alloc(sizeof(LoadedModelTable), run));
  if (table) table->models = runArray<LoadedModel>(run, req.size());
  if (!table || !table->models) {
    ps->stop = 1;
    return 6;
  }
  ps->loadedModels = table;
  // The residual series come back as work data sets. A rebuild that fails
  // now (its rows were checked) stops the step.
  std::vector<LoadedResidual*> resid;
  if (!rebuildResiduals(run, req, &resid)) return 1;
  for (const Requested& r : req) applyModel(run, r, &table->models[table->count++], simulating);
  startUnsetParameters(run, req);
  // The rebuilt series, kept for a later store of the step.
  ps->loadedResid = nullptr;
  for (auto it = resid.rbegin(); it != resid.rend(); ++it) {
    (*it)->next = ps->loadedResid;
    ps->loadedResid = *it;
  }
  if (n) *n = (int32_t)req.size();
  return 0;
}
