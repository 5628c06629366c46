#include "tarvelix/frame/modgen.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/msg.h"
#include "host/parser.h"
#include "host/submit.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/strquote.h"
#include "grammar_codes.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;
constexpr char kMarker[] = "__PROCINSERT__;";
constexpr int32_t kMarkerLen = 15;

// ------------------------------------------------------------ statement data
const StmtSlot* slotOf(StmtNode* node, int k) {
  if (!node || !node->data || k < 0 || k >= kStmtSlots) return nullptr;
  const StmtSlot* s = &node->data->slot[k];
  return s->present ? s : nullptr;
}

int32_t slotCount(StmtNode* node, int k) {
  const StmtSlot* s = slotOf(node, k);
  return (s && s->items) ? (int32_t)s->value.count : 0;
}

const SlotItem* slotItem(StmtNode* node, int k, int32_t i) {
  const StmtSlot* s = slotOf(node, k);
  return (s && s->items && i >= 0 && i < s->value.count) ? &s->items[i] : nullptr;
}

// A slot set to one number (class 33, or a single number read into it).
bool slotNumber(StmtNode* node, int k, double* out) {
  const StmtSlot* s = slotOf(node, k);
  if (!s) return false;
  *out = s->value.number;
  return true;
}

// Statement flag n (16..23) of the host's flag actions.
bool stmtFlag(const StmtNode* node, int n) {
  if (n >= 8 && n <= 15) return (node->flags[0] >> (15 - n)) & 1;
  if (n >= 16 && n <= 23) return (node->flags[1] >> (23 - n)) & 1;
  return false;
}

// ------------------------------------------------------------ symbols
SymbolRecord* symbolOf(RunContext* run, const SlotItem& it) {
  ProgramHandle* prog = run->program;
  if (it.kind == kItemNumber) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%.15g", it.number);
    return qzSymConstant(it.number, text, n, prog);
  }
  if (!it.text) return nullptr;
  const int32_t len = (int32_t)std::strlen(it.text);
  SymbolRecord* s = qzSymFind(it.text, len, prog);
  return s ? s : qzSymCreate(it.text, len, 'v', 'n', prog);
}

// The symbols of a slot's items, in a run-pool array.
SymbolList listOf(RunContext* run, StmtNode* node, int k) {
  SymbolList l{};
  const int32_t n = slotCount(node, k);
  if (n < 1) return l;
  l.items = static_cast<SymbolRecord**>(modmem_alloc((int64_t)n * (int64_t)sizeof(SymbolRecord*), run));
  for (int32_t i = 0; i < n; ++i)
    if (SymbolRecord* s = symbolOf(run, *slotItem(node, k, i))) l.items[l.count++] = s;
  return l;
}

SymbolList copyList(RunContext* run, const SymbolList& src) {
  SymbolList l{};
  if (src.count < 1) return l;
  l.items = static_cast<SymbolRecord**>(modmem_alloc((int64_t)src.count * (int64_t)sizeof(SymbolRecord*), run));
  std::memcpy(l.items, src.items, sizeof(SymbolRecord*) * (size_t)src.count);
  l.count = src.count;
  return l;
}

bool isEquation(RunContext* run, SymbolRecord* s, const char* name, int32_t len, bool eqLookup) {
  if (s && ((symFlagA(s) & kSymAAssigned) || s->subclass == 3)) return true;
  return eqLookup && qzSymFindPrefixed("EQ.", 3, name, len, run->program) != nullptr;
}

bool startsWith(const char* name, int32_t len, const char* prefix) {
  const int32_t p = (int32_t)std::strlen(prefix);
  if (len <= p) return false;
  for (int32_t k = 0; k < p; ++k)
    if (std::toupper((unsigned char)name[k]) != prefix[k]) return false;
  return true;
}

// Whether *name is an equation's label (EQ., RESID., ERROR. or DERT.
// followed by a name) that the program assigns; *name and *len then hold
// the name after the label.
bool labelledEquation(RunContext* run, const char** name, int32_t* len) {
  for (const char* prefix : {"EQ.", "RESID.", "ERROR.", "DERT."}) {
    if (!startsWith(*name, *len, prefix)) continue;
    SymbolRecord* label = qzSymFind(*name, *len, run->program);
    if (!label || !(symFlagA(label) & kSymAAssigned)) return false;
    const int32_t p = (int32_t)std::strlen(prefix);
    *name += p;
    *len -= p;
    return true;
  }
  return false;
}

// Whether the step loads a model by MODEL=: one loaded already, or the
// names the procedure statement gives (slot 4 of the step's first
// statement until the run group is built).
bool modelLoadNamed(RunContext* run) {
  if (run->ps->modelToLoad || run->ps->loadedModels) return true;
  for (auto* node = static_cast<StmtNode*>(run->stmtList); node; node = node->next)
    if (node->code == tvg::kStmtModel || node->code == tvg::kStmtFitProc || node->code == tvg::kStmtSolveProc)
      return node->data && node->data->slot[4].present && node->data->slot[4].items && node->data->slot[4].value.count > 0;
  return false;
}

// ------------------------------------------------------------ the insert buffer
struct Inserter {
  RunContext* run;
  const char* statement;
  HostCodeBuffer* buffer = nullptr;
  bool failed = false;

  void fail() {
    if (!failed) qzMsgPut(kDomain, msg235::kGeneratedModelStatementsNotAdded, {MsgArg::S(statement)});
    failed = true;
    run->ps->stop = 1;
  }
  bool open() {
    int32_t pending = 0;
    buffer = qzCodeBufferCreate(run->program, &pending);
    if (buffer && pending && qzCodeBufferSubmit(buffer) != 0) buffer = nullptr;
    if (!buffer) fail();
    return buffer != nullptr;
  }
  void put(const char* text, int32_t len) {
    if (failed) return;
    if (qzCodeBufferAppend(buffer, text, len) != 0) fail();
  }
  void marker() { put(kMarker, kMarkerLen); }
};

// Formats into a buffer of `cap` bytes; a text that does not fit is cut at
// the buffer (the generated names are far shorter).
template <typename... A>
int32_t format(char* buf, size_t cap, const char* fmt, A... args) {
  const int n = std::snprintf(buf, cap, fmt, args...);
  if (n < 0) return 0;
  return (int32_t)((size_t)n < cap ? (size_t)n : cap - 1);
}

const char* nameOf(const SymbolRecord* s) { return s && s->name ? s->name : ""; }
int nameLen(const SymbolRecord* s) { return s && s->name ? (int)s->nameLen : 0; }

bool sameEquations(const ErrorModelRecord* a, const ErrorModelRecord* b) {
  if (a->eqCount != b->eqCount) return false;
  for (int32_t i = 0; i < a->eqCount; ++i)
    if (a->equations[i] != b->equations[i]) return false;
  return true;
}

// The n equations that slot 1 of an ERRORMODEL or MOMENT statement names,
// into out. ERRORMODEL also takes a name known only by its EQ. label and
// creates a variable the program does not have yet; MOMENT takes the
// model's equations as they are. False after the message `refused` named
// the first name that is not an equation.
bool namedEquations(StmtNode* node, RunContext* run, bool errorModel, int32_t refused, SymbolRecord** out,
                    int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const SlotItem* it = slotItem(node, 1, i);
    const char* name = it && it->text ? it->text : "";
    int32_t len = (int32_t)std::strlen(name);
    if (errorModel) {
      // A law belongs to an equation by its variable's name: its label
      // (EQ.y, RESID.y, ERROR.y, a differential equation's DERT.y) and a
      // differential state's own name name the same equation, which SOLVE
      // and FIT know by y.
      const char* bare = name;
      int32_t bareLen = len;
      const bool labelled = labelledEquation(run, &bare, &bareLen);
      if (labelled || qzSymFindPrefixed("DERT.", 5, name, len, run->program)) {
        SymbolRecord* s = qzSymFind(bare, bareLen, run->program);
        out[i] = s ? s : qzSymCreate(bare, bareLen, 'v', 'n', run->program);
        continue;
      }
    }
    SymbolRecord* s = qzSymFind(name, len, run->program);
    if (!isEquation(run, s, name, len, errorModel)) {
      qzMsgPut(kDomain, refused, {MsgArg::N(name, len)});
      return false;
    }
    out[i] = s || !errorModel ? s : qzSymCreate(name, len, 'v', 'n', run->program);
  }
  return true;
}

// Whether a host law is given as many parameters as its host functions
// take; an ERROR naming the law and the count otherwise. NORMALMIX takes
// its component count k first, then k weights, k means and k standard
// deviations.
bool paramCountFits(const DistKindDef& d, const SymbolList& params) {
  if (!d.hostBound()) return true;
  const int32_t count = params.count;
  if (d.code == kDistNormalMix) {
    const SymbolRecord* first = count > 0 ? params.items[0] : nullptr;
    if (!first || first->kind != 'l' || !first->value) return true;  // the count is known only at the draw
    const double k = *first->value;
    if (k >= 1 && k == std::floor(k) && k < 1e6 && count == 1 + 3 * (int32_t)k) {
      // Weights written as numbers must make a distribution: nonnegative
      // and summing to 1 (the law's own functions refuse any others at
      // every draw). Weights held in parameters are known only there.
      double total = 0;
      for (int32_t j = 1; j <= (int32_t)k; ++j) {
        const SymbolRecord* w = params.items[j];
        if (!w || w->kind != 'l' || !w->value) return true;
        if (!(*w->value >= 0)) {
          qzLogPrintf(MsgSeverity::Error,
                      "The normalmix distribution's weights must not be negative or missing; weight %d is %g.", (int)j,
                      *w->value);
          return false;
        }
        total += *w->value;
      }
      if (std::fabs(total - 1) <= 1e-9) return true;
      qzLogPrintf(MsgSeverity::Error,
                  "The normalmix distribution's %d weights must sum to 1 (they are the components' probabilities); "
                  "they sum to %.15g.", (int)k, total);
      return false;
    }
    qzLogPrintf(MsgSeverity::Error,
                "The normalmix distribution takes its component count k and then 3k parameters (weights, means, "
                "standard deviations); %d parameters were given with k = %g.", (int)count, k);
    return false;
  }
  if (distkind_paramsfit(d, count)) return true;
  if (d.paramsMin == d.paramsMax)
    qzLogPrintf(MsgSeverity::Error, "The %s distribution takes %d parameter%s; %d %s given.", d.word, (int)d.paramsMin,
                d.paramsMin == 1 ? "" : "s", (int)count, count == 1 ? "was" : "were");
  else
    qzLogPrintf(MsgSeverity::Error, "The %s distribution takes %d %s %d parameters; %d %s given.", d.word,
                (int)d.paramsMin, d.paramsMax - d.paramsMin == 1 ? "or" : "to", (int)d.paramsMax, (int)count,
                count == 1 ? "was" : "were");
  return false;
}

}  // namespace

void modgen_errormodel(StmtNode* node, RunContext* run) {
  ProcState* ps = run->ps;
  // 1-2: the equations.
  const int32_t n = slotCount(node, 1);
  SymbolRecord** eqs = n > 0 ? static_cast<SymbolRecord**>(modmem_alloc((int64_t)n * 8, run)) : nullptr;
  if (!namedEquations(node, run, true, msg235::kErrormodelNotEquationModel, eqs, n)) {
    // The equations of a model MODEL= loads are not the program's: their
    // laws come with the model.
    if (modelLoadNamed(run))
      qzLogPrintf(MsgSeverity::Error,
                  "The equations of a model that MODEL= loads take their error laws only from the error model "
                  "stored with it; ERRORMODEL names equations of the model program.");
    ps->stop = 1;
    return;
  }
  // 3-4: the record.
  auto* rec = static_cast<ErrorModelRecord*>(modmem_alloc(sizeof(ErrorModelRecord), run));
  double num = 0;
  rec->distKind = slotNumber(node, 4, &num) ? (int32_t)std::trunc(num) : 0;
  rec->params = listOf(run, node, 2);
  rec->operands = copyList(run, rec->params);
  rec->eqCount = n;
  rec->equations = eqs;
  if (slotOf(node, 14)) rec->freqParams = listOf(run, node, 14);
  const int32_t p = rec->params.count;
  const int32_t kind = rec->distKind;
  const DistKindDef* def = distkind_find(kind);
  // The likelihood and the laws whose parameters have defaults may be
  // given fewer operands than equations.
  const bool fewerOperands = def && (def->operands == DistOperands::Likelihood || def->operands == DistOperands::Any);

  // The buffer.
  Inserter ins{run, "ERRORMODEL"};
  if (!ins.open()) return;
  // Enough operands.
  if (p < n && !fewerOperands) {
    qzMsgPut(kDomain, msg235::kErrormodelDistributionNeedsManyOperands, {MsgArg::I(n), MsgArg::I(p)});
    ps->stop = 1;
    return;
  }
  ins.marker();
  // A law only a CDF names, given as "~ word(...)": the statement's
  // operands are that law's (the CDF= list is empty), not a normal
  // variance, and they are the CDF law's parameters.
  double cdfCode = 0;
  const DistKindDef* cdfWordDef = slotNumber(node, 10, &cdfCode) ? distkind_find((int32_t)std::trunc(cdfCode)) : nullptr;
  const bool cdfOnlyWord = cdfWordDef && cdfWordDef->source == DistSource::CdfOnly && slotCount(node, 3) == 0;
  // Variances of normal and t.
  if ((kind == kDistNormal || kind == kDistT) && !cdfOnlyWord) {
    char text[256];
    for (int32_t k = 0; k < n && k < p; ++k) {
      SymbolRecord* v = rec->params.items[k];
      SymbolRecord* e = eqs[k];
      if (!(v->flags[kSymFlagE] & kSymEDeclared)) {
        // The equation's own variance equation stays a variable: making it
        // a parameter would refuse the fit.
        if (qzSymFindPrefixed("H.", 2, nameOf(e), nameLen(e), run->program) == v) continue;
        v->cls = kSymParameter;
      }
      const int32_t len = format(text, sizeof text, "h.%.*s = %.*s;", nameLen(e), nameOf(e), nameLen(v), nameOf(v));
      const int32_t hlen = nameLen(e) + 2 < len ? nameLen(e) + 2 : len;
      if (SymbolRecord* h = qzSymCreate(text, hlen, 'v', 'n', run->program)) rec->params.items[k] = h;
      ins.put(text, len);
    }
  }
  // Tails.
  rec->discrete = stmtFlag(node, 16) && !stmtFlag(node, 17);
  rec->symmetricTails = stmtFlag(node, 18) && !stmtFlag(node, 19);
  if (slotNumber(node, 7, &num)) rec->tailKind = (int32_t)std::trunc(num);
  if (slotNumber(node, 5, &num)) rec->tailDf = num;
  rec->tailPercent = slotNumber(node, 6, &num) ? num : 10.0;
  // CDF=.
  bool usable = false;
  if (slotNumber(node, 10, &num)) {
    const int32_t cdf = (int32_t)std::trunc(num);
    if (n == 1 || cdf == kDistGeneral) {
      rec->cdfKind = cdf;
      rec->cdfParams = cdfOnlyWord ? copyList(run, rec->params) : listOf(run, node, 3);
      rec->cdfGiven = 1;
      usable = true;
    } else {
      qzMsgPut(kDomain, msg235::kErrormodelSeveralEquationsOnlyCdf);
    }
  }
  if (!usable) {
    rec->cdfKind = kind;
    rec->cdfParams = copyList(run, rec->params);
  }
  // By kind.
  if (kind == kDistT) {
    if (p != n + 1) {
      qzMsgPut(kDomain, msg235::kErrormodelDistributionNeedsManyOperands, {MsgArg::I(n), MsgArg::I(p - 1)});
      ps->stop = 1;
      return;
    }
    SymbolRecord* df = rec->params.items[p - 1];
    if (df->kind != 'l') df->cls = kSymParameter;
  } else if (kind == kDistGeneral) {
    if (n > 0 && p > 0) {
      char text[256];
      SymbolRecord* e = eqs[0];
      SymbolRecord* v = rec->params.items[0];
      const int32_t len = format(text, sizeof text, "like.%.*s = %.*s;", nameLen(e), nameOf(e), nameLen(v), nameOf(v));
      ins.put(text, len);
    }
  } else if (def && def->namedHostLaw()) {
    distkind_fillname(*def, rec->distName, kDistNameBytes);
    if (n >= 2) {
      qzLogPrintf(MsgSeverity::Error, "The multivariate form of the %.*s distribution is not supported.",
                  (int)distNameLength(rec->distName), rec->distName);
      ps->stop = 1;
    }
  }
  // The parameter counts of host laws, the statement's and CDF='s.
  if (!ps->stop && def && !paramCountFits(*def, rec->params)) ps->stop = 1;
  if (!ps->stop && usable) {
    const DistKindDef* cdef = distkind_find(rec->cdfKind);
    if (cdef && !paramCountFits(*cdef, rec->cdfParams)) ps->stop = 1;
  }
  // 12-13.
  ins.marker();
  rec->next = ps->errorModels;
  ps->errorModels = rec;
  for (ErrorModelRecord* prev = rec; prev->next; prev = prev->next)
    if (sameEquations(prev->next, rec)) {
      prev->next = prev->next->next;
      break;
    }
}

void modgen_moment(StmtNode* node, RunContext* run) {
  ProcState* ps = run->ps;
  // The variables must be equations.
  const int32_t nv = slotCount(node, 1);
  SymbolRecord** vars = nv > 0 ? static_cast<SymbolRecord**>(modmem_alloc((int64_t)nv * 8, run)) : nullptr;
  if (!namedEquations(node, run, false, msg235::kMomentNameNotAnEquation, vars, nv)) return;
  // 2.
  Inserter ins{run, "MOMENT"};
  if (!ins.open()) return;
  ins.marker();
  MomentStatement m;
  for (int32_t j = 0; j < nv; ++j) m.equations.emplace_back(nameOf(vars[j]), (size_t)nameLen(vars[j]));
  // The items.
  const int32_t items = slotCount(node, 5);
  int32_t word = 0;       // next word of slot 3
  int32_t first = 0;      // first power of the item in slot 4
  for (int32_t i = 0; i < items; ++i) {
    const int32_t total = (int32_t)slotItem(node, 5, i)->number;
    const SlotItem* has = slotItem(node, 2, i);
    MomentItem item;
    bool skip = false;
    if (has && has->number != 0) {
      const SlotItem* w = slotItem(node, 3, word++);
      std::string up = w && w->text ? w->text : "";
      for (char& c : up) c = (char)std::toupper((unsigned char)c);
      auto lagOf = [&](size_t from) {
        if (up.size() == from) return 1.0;
        const std::string rest = up.substr(from);
        char* end = nullptr;
        const double d = std::strtod(rest.c_str(), &end);
        return (end && *end == 0) ? d : std::nan("");
      };
      double l = 0;
      if (up == "ABS") {
        item.form = MomentItem::kAbs;
      } else if (up.rfind("ABS_LAG", 0) == 0) {
        item.form = MomentItem::kAbsLag;
        l = lagOf(7);
      } else if (up.rfind("LAG", 0) == 0) {
        item.form = MomentItem::kLag;
        l = lagOf(3);
      } else if (up == "EMM") {
        skip = true;
      } else {
        qzMsgPut(kDomain, msg235::kMomentNotRecognisedSkipped, {MsgArg::N(up.data(), (int32_t)up.size())});
        skip = true;
      }
      if (!skip && (item.form == MomentItem::kLag || item.form == MomentItem::kAbsLag)) {
        if (!std::isfinite(l) || std::trunc(l) < 1 || std::trunc(l) > 2147483647.0) {
          qzMsgPut(kDomain, msg235::kMomentNotRecognisedSkipped, {MsgArg::N(up.data(), (int32_t)up.size())});
          skip = true;
        } else {
          item.lag = (int32_t)std::trunc(l);
        }
      }
    }
    for (int32_t k = first; !skip && k < total && k < slotCount(node, 4); ++k)
      item.powers.push_back(slotItem(node, 4, k)->number);
    if (!skip && !item.powers.empty()) m.items.push_back(std::move(item));
    first = total;
  }
  const int32_t before = ps->momentCount;
  for (const std::string& text : modgen_momentequations(m, &ps->momentCount))
    ins.put(text.data(), (int32_t)text.size());
  // 4.
  ins.marker();
  if (!ins.failed && ps->momentCount > before && !m.equations.empty())
    modgen_keepmoment(run, modgen_momenttext(m), ps->momentCount - before);
}

namespace {

const char* momentWord(int32_t form) {
  switch (form) {
    case MomentItem::kAbs: return "ABS";
    case MomentItem::kLag: return "LAG";
    case MomentItem::kAbsLag: return "ABS_LAG";
    default: return "";
  }
}

std::string powerText(double q) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", q);
  return b;
}

}  // namespace

std::string modgen_momenttext(const MomentStatement& m) {
  std::string s;
  for (const std::string& e : m.equations) s += (s.empty() ? "" : " ") + e;
  s += " =";
  for (const MomentItem& it : m.items) {
    s += " ";
    s += momentWord(it.form);
    if (it.form == MomentItem::kLag || it.form == MomentItem::kAbsLag) s += std::to_string(it.lag);
    s += "(";
    for (size_t k = 0; k < it.powers.size(); ++k) s += (k ? " " : "") + powerText(it.powers[k]);
    s += ")";
  }
  return s;
}

bool modgen_momentparse(const std::string& text, MomentStatement* out, std::string* why) {
  *out = MomentStatement{};
  auto fail = [&](const std::string& w) {
    *why = w;
    return false;
  };
  if (text.size() > 65536) return fail("the MOMENT statement is too long");
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return fail("the MOMENT statement has no '='");
  // The equations: names of the program, separated by blanks.
  for (size_t i = 0; i < eq;) {
    while (i < eq && text[i] == ' ') ++i;
    size_t j = i;
    while (j < eq && text[j] != ' ') ++j;
    if (j > i) {
      const std::string name = text.substr(i, j - i);
      if (!isHostNamePath(name, 32)) return fail("the MOMENT statement names '" + name.substr(0, 40) + "', which is not a name");
      out->equations.push_back(name);
    }
    i = j;
  }
  if (out->equations.empty()) return fail("the MOMENT statement names no equation");
  // The items: an optional word, then powers in parentheses.
  size_t i = eq + 1;
  const size_t n = text.size();
  for (;;) {
    while (i < n && text[i] == ' ') ++i;
    if (i >= n) break;
    const size_t open = text.find('(', i);
    if (open == std::string::npos) return fail("a MOMENT item has no powers");
    std::string word = text.substr(i, open - i);
    MomentItem it;
    auto lagFrom = [&](size_t from) {
      const std::string digits = word.substr(from);
      if (digits.empty() || digits.size() > 10 || digits[0] == '0') return false;
      for (char c : digits)
        if (c < '0' || c > '9') return false;
      const long long v = std::stoll(digits);
      if (v > 2147483647LL) return false;
      it.lag = (int32_t)v;
      return true;
    };
    if (word.empty()) it.form = MomentItem::kPlain;
    else if (word == "ABS") it.form = MomentItem::kAbs;
    else if (word.rfind("ABS_LAG", 0) == 0 && lagFrom(7)) it.form = MomentItem::kAbsLag;
    else if (word.rfind("LAG", 0) == 0 && lagFrom(3)) it.form = MomentItem::kLag;
    else return fail("a MOMENT item has the unknown word '" + word.substr(0, 40) + "'");
    const size_t close = text.find(')', open);
    if (close == std::string::npos) return fail("a MOMENT item's powers are not closed");
    const std::string list = text.substr(open + 1, close - open - 1);
    for (size_t a = 0; a < list.size();) {
      while (a < list.size() && list[a] == ' ') ++a;
      if (a >= list.size()) break;
      size_t b = a;
      while (b < list.size() && list[b] != ' ') ++b;
      const std::string num = list.substr(a, b - a);
      char* end = nullptr;
      const double q = std::strtod(num.c_str(), &end);
      if (end != num.c_str() + num.size() || !std::isfinite(q))
        return fail("a MOMENT item has the power '" + num.substr(0, 40) + "', which is not a finite number");
      it.powers.push_back(q);
      a = b;
    }
    if (it.powers.empty()) return fail("a MOMENT item has no powers");
    out->items.push_back(std::move(it));
    i = close + 1;
  }
  if (out->items.empty()) return fail("the MOMENT statement has no item");
  return true;
}

std::vector<std::string> modgen_momentequations(const MomentStatement& m, int32_t* counter) {
  std::vector<std::string> out;
  char text[1024];
  for (const MomentItem& it : m.items)
    for (double q : it.powers)
      for (const std::string& name : m.equations) {
        const int n = ++*counter;
        const int yl = (int)name.size();
        const char* y = name.c_str();
        const int lag = it.lag;
        int32_t len = 0;
        switch (it.form) {
          case MomentItem::kPlain:
            len = format(text, sizeof text, "eq._moment_%i = (%.*s)**%g - (pred.%.*s)**%g;", n, yl, y, q, yl, y, q);
            break;
          case MomentItem::kAbs:
            len = format(text, sizeof text, "eq._moment_%i = (abs(%.*s))**%g - (abs(pred.%.*s))**%g;", n, yl, y, q, yl,
                         y, q);
            break;
          case MomentItem::kLag:
            len = format(text, sizeof text,
                         "eq._moment_%i = (%.*s * lag%i(%.*s))**%g - (pred.%.*s * lag%i(pred.%.*s))**%g;", n, yl, y,
                         lag, yl, y, q, yl, y, lag, yl, y, q);
            break;
          default:
            len = format(text, sizeof text,
                         "eq._moment_%i = (abs(%.*s * lag%i(%.*s)))**%g - (abs(pred.%.*s * lag%i(pred.%.*s)))**%g;", n,
                         yl, y, lag, yl, y, q, yl, y, lag, yl, y, q);
            break;
        }
        out.emplace_back(text, (size_t)len);
      }
  return out;
}

void modgen_keepmoment(RunContext* run, const std::string& text, int32_t count) {
  auto* rec = static_cast<MomentRecord*>(modmem_alloc(sizeof(MomentRecord), run));
  char* t = static_cast<char*>(modmem_alloc((int64_t)text.size() + 1, run));
  if (!rec || !t) return;
  std::memcpy(t, text.c_str(), text.size() + 1);
  rec->next = nullptr;
  rec->text = t;
  rec->count = count;
  MomentRecord** tail = &run->ps->moments;
  while (*tail) tail = &(*tail)->next;
  *tail = rec;
}
