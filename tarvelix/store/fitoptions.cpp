// The rows of the stored fit options with their accessors.
#include "tarvelix/store/fitoptions.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/initialstep.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/store/xml/readrecords.h"
#include "tarvelix/store/xml/elementwriter.h"

namespace {

// A member of the FIT statement's options: read from the current options,
// set in the step's defaults.
template <auto M>
double fieldGet(const RunContext* run) {
  return (double)(run->opts->*M);
}
template <auto M>
void fieldSet(RunContext* run, double v) {
  using T = std::remove_reference_t<decltype(run->defOpts->*M)>;
  run->defOpts->*M = (T)v;
}

// A member of the print settings: the current and the step's default.
template <auto M>
double printGet(const RunContext* run) {
  return (double)(run->ps->print.*M);
}
template <auto M>
void printSet(RunContext* run, double v) {
  using T = std::remove_reference_t<decltype(run->ps->print.*M)>;
  run->ps->defaultPrint.*M = (T)v;
  run->ps->print.*M = (T)v;
}

// A letter option; `D` stands for one not set. Without a `D` an option
// not set is not stored, so that a load leaves it not set: HESSIAN= not
// given is not HESSIAN=GLS (FIML iterates with the GLS form either way,
// but its covariance comes from the cross products unless GLS is asked
// for).
template <auto M, char D>
std::string letterGet(const RunContext* run) {
  const char c = run->opts->*M;
  if (!c && !D) return "";
  return std::string(1, c ? c : D);
}
template <auto M, char D>
void letterSet(RunContext* run, const std::string& v) {
  if (!v.empty()) run->defOpts->*M = v[0];
}

// HCCME= is held as its kind plus one (0 none); stored as the kind.
double hccmeGet(const RunContext* run) { return run->opts->hccme - 1.0; }
void hccmeSet(RunContext* run, double v) { run->defOpts->hccme = v + 1.0; }

// The second criterion is in use when it is given; a load brings it back
// with its value (SConverge), so the flag itself sets nothing.
double conv2Get(const RunContext* run) { return run->opts->converge2 > 0 ? 1.0 : 0.0; }

// VARDEF= is held blank-padded; stored trimmed.
std::string vardefGet(const RunContext* run) {
  const char* v = run->opts->varDef;
  size_t n = strnlen(v, sizeof run->opts->varDef);
  while (n > 0 && v[n - 1] == ' ') --n;
  return std::string(v, n);
}
void vardefSet(RunContext* run, const std::string& v) {
  StmtOptions& o = *run->defOpts;
  std::memset(o.varDef, ' ', sizeof o.varDef);
  std::memcpy(o.varDef, v.data(), std::min(v.size(), sizeof o.varDef));
  o.varDivisor = vardef_kind(o.varDef);
}

// The step length the line searches of the iterations start from: no
// option sets it, so it is stored as the run's and a load sets nothing.
double stepLengthGet(const RunContext*) { return kOptInitialStep; }

#define FLD(m) &fieldGet<&StmtOptions::m>, &fieldSet<&StmtOptions::m>, nullptr, nullptr
#define PRT(m) &printGet<&PrintSettings::m>, &printSet<&PrintSettings::m>, nullptr, nullptr
#define LETTER(m, d) nullptr, nullptr, &letterGet<&StmtOptions::m, d>, &letterSet<&StmtOptions::m, d>
#define HCCME &hccmeGet, &hccmeSet, nullptr, nullptr
#define CONV2 &conv2Get, nullptr, nullptr, nullptr
#define VARDEF nullptr, nullptr, &vardefGet, &vardefSet
#define STEPLEN &stepLengthGet, nullptr, nullptr, nullptr

}  // namespace

namespace {
constexpr StoredFitOption kStoredFitOptions[] = {
#define FITOPT(st, xl, xn, cl, ci, ca, k, lo, hi, let, off, sample, access) \
  {st, xl, xn, cl, ci, ca, k, lo, hi, let, off, sample, access},
#include "tarvelix/store/fitoptions.tbl"
#undef FITOPT
};

// Every number a store keeps has the range a reader holds it to.
consteval bool everyNumberHasItsRange() {
  for (const StoredFitOption& o : kStoredFitOptions)
    if ((o.kind == 'n' || o.kind == 'o' || o.kind == 'i') && !(o.lo < o.hi)) return false;
  return true;
}
static_assert(everyNumberHasItsRange(), "a number row of fitoptions.tbl gives no range (lo < hi)");
}  // namespace

std::span<const StoredFitOption> modstore_fitoptions() { return kStoredFitOptions; }

const StoredFitOption* modstore_fitoption(const std::string& key) {
  for (const StoredFitOption& o : kStoredFitOptions)
    if (key == o.key()) return &o;
  return nullptr;
}

void modstore_xmlfitoptions(XmlFragment& x, const RunContext* run, const char* xmlList) {
  for (const StoredFitOption& o : kStoredFitOptions) {
    if (std::strcmp(o.xmlList, xmlList) != 0) continue;
    if (o.isText()) {
      if (const std::string t = o.getText(run); !t.empty()) x.str(o.xmlName, t);
      continue;
    }
    const double v = o.get(run);
    if (o.kind == 'f') x.flag(o.xmlName, v != 0);
    else if (o.kind == 'i') x.integer(o.xmlName, (int64_t)v);
    else if (std::isfinite(v)) x.num(o.xmlName, v);
  }
}

void modstore_xmlfitoptionsfrom(XmlFragment& x, const LoadedFitOptions& f, const char* xmlList) {
  for (const StoredFitOption& o : kStoredFitOptions) {
    if (std::strcmp(o.xmlList, xmlList) != 0) continue;
    const std::string key = o.key();
    if (o.isText()) {
      if (auto it = f.texts.find(key); it != f.texts.end() && !it->second.empty()) x.str(o.xmlName, it->second);
    } else if (o.kind == 'f') {
      x.flag(o.xmlName, f.flags.count(key) != 0);
    } else if (auto it = f.numbers.find(key); it != f.numbers.end()) {
      if (o.kind == 'i') x.integer(o.xmlName, (int64_t)it->second);
      else if (std::isfinite(it->second)) x.num(o.xmlName, it->second);
    }
  }
}
