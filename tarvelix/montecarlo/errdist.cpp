// Error distributions (see errdist.h).
#include "tarvelix/montecarlo/errdist.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "host/missing.h"
#include "host/msg.h"
#include "host/tables.h"
#include "msg_codes.h"
#include "tarvelix/frame/distkind.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/member.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/montecarlo/variates.h"
#include "tarvelix/prob/nct.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/rng/rng.h"

namespace {

using msg235::kDomain;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The record goes through the host (its row's build).
bool hostBound(int32_t code) {
  const DistKindDef* d = distkind_find(code);
  return d && d->hostBound();
}

// The law's name as messages show it: the record's name field (a host law
// the statement named), else the word of the code's row (the law CDF=
// names under another distribution, such as POISSON under GENERAL).
std::string lawName(const ErrorModelRecord* em, int32_t code) {
  const int32_t n = distNameLength(em->distName);
  if (n > 0) return std::string(em->distName, (size_t)n);
  const DistKindDef* d = distkind_find(code);
  return d ? d->word : "";
}

// The interval [a[k], a[k + 1]] of an ascending array of m >= 2 entries
// for v: bisection down to five entries, then a scan. Values outside the
// array take the end intervals.
int32_t interval(const ErrVec& a, double v) {
  const int32_t m = (int32_t)a.size();
  int32_t lo = 0, index = 0, length = m;
  while (length > 5) {
    const int32_t half = (length + 1) / 2;
    if (a[(size_t)(lo + half - 1)] > v) {
      length = half;
    } else {
      lo += half;
      index += half;
      length -= half;
    }
  }
  for (int32_t j = 1; v > a[(size_t)lo] && j < length; ++j) {
    ++lo;
    ++index;
  }
  if (index > 0) --index;
  return std::min(index, m - 2);
}

// b over a at v, linear within the interval of v.
double interpolate(const ErrVec& a, const ErrVec& b, double v) {
  const size_t k = (size_t)interval(a, v);
  const double d = a[k + 1] - a[k];
  if (!(d != 0)) return b[k];
  return ((v - a[k]) * b[k + 1] + (a[k + 1] - v) * b[k]) / d;
}

double clamp01(double p) { return std::min(1.0, std::max(0.0, p)); }

// At most ten warnings a record, then one closing note.
bool countWarning(ErrDist& d) {
  if (d.warnings >= 10) return false;
  if (++d.warnings == 10) qzMsgPut(kDomain, msg235::kFurtherWarningsAboutParametersError, {}, MsgSeverity::Warning);
  return true;
}

// A scale or degrees of freedom that defines no distribution: an ERROR
// (counted with the record's other reports); the caller returns missing.
void invalidParameter(ErrDist& d, int32_t number, const SymbolRecord* s, double v) {
  if (d.warnings >= 10) return;
  const std::string name = s && s->name ? std::string(s->name, s->nameLen) : std::string("?");
  qzMsgPut(kDomain, number, {MsgArg::S(name.c_str()), MsgArg::D(v)}, MsgSeverity::Error);
  countWarning(d);
}

double valueOf(const SymbolRecord* s) { return s && s->value ? *s->value : kMissing; }

double tailedCdf(const EmpiricalTable& t, double x) {
  if (x < t.lowerEdge || x > t.upperEdge) {
    const double z = (x - t.median) / (x < t.lowerEdge ? t.lowerScale : t.upperScale);
    double p = kMissing;
    return nct_cdf(z, t.tailDf, 0.0, &p) == 0 ? p : kMissing;
  }
  return clamp01(interpolate(t.x, t.p, x));
}

double plainCdf(const EmpiricalTable& t, double x) {
  const size_t k = (size_t)interval(t.x, x);
  return clamp01((t.x[k] + t.x[k + 1]) / 2 > x ? t.p[k] : t.p[k + 1]);
}

double normalCdf(ErrDist& d, double x) {
  if (!d.scale) return x;
  const double sigma = d.unitScale ? 1.0 : valueOf(d.scale);
  if (!std::isfinite(sigma) || !(sigma > 0)) {
    invalidParameter(d, msg235::kScaleErrorDistributionNotPositive, d.scale, sigma);
    return kMissing;
  }
  const double z = x / sigma / 1.4142135623730951;
  return z < 0 ? std::ldexp(erfc_cody(-z), -1) : std::ldexp(erf_cody(z) + 1, -1);
}

// The degrees of freedom of a t record, or NaN (reported) when unusable.
double tDf(ErrDist& d) {
  const double df = valueOf(d.df);
  if (!std::isfinite(df) || !(df > 0)) {
    invalidParameter(d, msg235::kTDistributionDegreesNotPositive, d.df, df);
    return std::nan("");
  }
  return df;
}

// The t CDF of a residual at its record's scale h (a variance, as the
// normal's): F(x / sqrt(h)), so that the normal scores of residuals do not
// depend on their units. The unit-scale flag, set for data already
// standardised, drops the scale as it does for the normal.
double tCdf(ErrDist& d, double x) {
  const double df = tDf(d);
  if (std::isnan(df)) return kMissing;
  if (d.scale && !d.unitScale) {
    const double h = valueOf(d.scale);
    if (!std::isfinite(h) || !(h > 0)) {
      invalidParameter(d, msg235::kScaleErrorDistributionNotPositive, d.scale, h);
      return kMissing;
    }
    x /= std::sqrt(h);
  }
  double p = kMissing;
  return nct_cdf(x, df, 0.0, &p) == 0 ? p : kMissing;
}

// ------------------------------------------------------------ host calls
HostCallFrame* frameOf(ErrDist* d) { return d && d->host ? d->host->frame : nullptr; }

std::string hostName(HostCallFrame* f) {
  const auto* desc = static_cast<const HostTextDesc*>(hostCallArg(f, 0)->ptr);
  return desc && desc->text ? std::string(desc->text, (size_t)desc->length) : std::string();
}

bool frameParm(const ErrDist* d, int k, double* v);

// The parameters of a host-bound distribution that define no distribution:
// an ERROR naming the distribution and the values (counted with the other
// warnings of the record).
void invalidParameters(ErrDist* d, const std::string& name) {
  HostCallFrame* f = frameOf(d);
  std::string values;
  double v = 0;
  for (int k = 0; f && 2 + k < f->argCount && frameParm(d, k, &v); ++k) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%.15g", k ? ", " : "", v);
    values += buf;
  }
  qzMsgPut(kDomain, msg235::kDistributionParametersInvalid, {MsgArg::S(name.c_str()), MsgArg::S(values.c_str())},
           MsgSeverity::Error);
  countWarning(*d);
}

// A failed host call: the host's message for the status, then which
// distribution (and value) it concerned; at most ten a record.
void hostFailure(ErrDist* d, int32_t status, double v) {
  if (d->warnings >= 10) return;
  HostCallFrame* f = frameOf(d);
  std::string name = hostName(f);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (status == (int32_t)kStatusInvalidDistributionParameters) {
    invalidParameters(d, name);
    return;
  }
  qzMsgPutRc((uint32_t)status);
  qzMsgPut(kDomain, msg235::kHostDistributionCallFailed, {MsgArg::S(name.c_str())}, MsgSeverity::Warning);
  if (hostCallArg(f, 1)->flag == 1) {
    qzMsgPut(kDomain, msg235::kHostDistributionArgumentBlamed, {MsgArg::D(v)}, MsgSeverity::Warning);
    hostCallArg(f, 1)->flag = 0;
  }
  if (!countWarning(*d) || d->warnings >= 10) return;
  for (int j = 2; j < f->argCount; ++j)
    if (hostCallArg(f, j)->flag == 1) {
      qzMsgPut(kDomain, msg235::kHostDistributionCallFailed, {MsgArg::S(name.c_str())}, MsgSeverity::Warning);
      hostCallArg(f, j)->flag = 0;
    }
}

double hostCall(ErrDist* d, HostRoutineEntry entry, double v, bool integer) {
  HostCallFrame* f = frameOf(d);
  if (!f || !entry) return kMissing;
  if (integer) {
    const auto* desc = static_cast<const HostTextDesc*>(hostCallArg(f, 0)->ptr);
    if (desc && desc->length == 7 && desc->text && desc->text[0] == 'P') v = std::ceil(v);
  }
  double arg = v, result = kMissing;
  hostCallArg(f, 1)->ptr = &arg;
  const int32_t status = entry(f, &result);
  hostCallArg(f, 1)->ptr = nullptr;
  if (status == 0) return result;
  hostFailure(d, status, v);
  return kMissing;
}

// A parameter of the frame (argument 2 + k), or NaN when the frame lacks it
// or its value cannot be read.
bool frameParm(const ErrDist* d, int k, double* v) {
  HostCallFrame* f = d && d->host ? d->host->frame : nullptr;
  if (!f || 2 + k >= f->argCount) return false;
  const HostCallArg* a = hostCallArg(f, 2 + k);
  if (!a->ptr) return false;
  if (a->flag == 2) {
    const auto* s = static_cast<const SymbolRecord*>(a->ptr);
    *v = s->value ? *s->value : kMissing;
  } else {
    *v = *static_cast<const double*>(a->ptr);
  }
  return true;
}

// ------------------------------------------------------------ building
template <class T>
T* runNew(RunContext* run) {
  void* b = modmem_alloc((int64_t)sizeof(T), run);
  return b ? new (b) T() : nullptr;
}

// The residual data set of a SOLVE: the values of the term's variable.
// 0, or 1 after its message.
int32_t readResiduals(RunContext* run, const SymbolRecord* term, std::vector<double>* out) {
  DataSetHolder& h = run->ds->holders[kHoldResidData];
  HostTable* table = static_cast<HostTable*>(h.table);
  bool opened = false;
  if (!table) {
    if (!h.name[0]) {
      qzMsgPut(kDomain, msg235::kNoResidualDataSetEmpirical, {}, MsgSeverity::Error);
      qzMsgPut(kDomain, msg235::kEmpiricalDistributionNotBuilt, {}, MsgSeverity::Error);
      return 1;
    }
    DataSetHolder tmp{};
    const CountedName name{(int64_t)sizeof h.name, (int64_t)std::strlen(h.name), h.name};
    if (modmc_dsopen(&name, &tmp, 1) != 0) {
      qzMsgPut(kDomain, msg235::kEmpiricalDistributionNotBuilt, {}, MsgSeverity::Error);
      return 1;
    }
    table = static_cast<HostTable*>(tmp.table);
    opened = true;
  }
  auto fail = [&](bool msg) {
    if (opened) qzTableClose(table, 0);
    if (msg) qzMsgPut(kDomain, msg235::kEmpiricalDistributionNotBuilt, {}, MsgSeverity::Error);
    return 1;
  };
  HostBindList* list = nullptr;
  if (qzTableBindListOpen(table, 1, &list) != 0 || !list) return fail(true);
  int32_t number = 0;
  if (qzTableVarFind(table, term->name, term->nameLen, &number, 0) != 0 || number < 1) {
    qzMsgPut(kDomain, msg235::kResidualVariableNotInDataSet,
             {MsgArg::N(term->name, term->nameLen), MsgArg::S(h.name[0] ? h.name : "the residual data set")},
             MsgSeverity::Error);
    qzTableReaderEnd(list);
    return fail(true);
  }
  double cell = kMissing;
  qzTableVarBind(list, number, 0, &cell, 8, kBindNative, 0, 0);
  qzTableBindListEnd(list);
  qzTableBindDone(table);
  HostCursor c{};
  c.table = table;
  c.request = 11;
  for (;;) {
    int32_t st = qzCursorNext(&c);
    st = qzIoRcCheck(&c, st, 1);
    if (st != 0) break;
    cell = kMissing;
    if (qzTableRowUnpack(list, 0) != 0) continue;
    if (std::isfinite(cell)) out->push_back(cell);
  }
  c.request = 1;
  qzCursorStart(&c);
  qzTableReaderEnd(list);
  if (opened) qzTableClose(table, 0);
  return 0;
}

// The empirical record of one term; 0 or 1 after its message.
int32_t buildEmpirical(ErrorModelRecord* em, const SymbolRecord* term, std::vector<double> values, ErrDist* d) {
  if (!(em->tailDf > 0)) em->tailDf = 300.0;
  const int32_t rc = moderrd_table(std::move(values), em->discrete != 0, em->tailPercent, em->tailDf, &d->table);
  if (rc == 790) {
    const std::string name = term ? std::string(term->name, term->nameLen) : std::string("?");
    qzMsgPut(kDomain, msg235::kFewer3ResidualsEquationEmpirical, {MsgArg::S(name.c_str())}, MsgSeverity::Warning);
  } else if (rc != 0) {
    qzMsgPut(kDomain, msg235::kTQuantileTailSharePercent, {MsgArg::D(em->tailPercent)}, MsgSeverity::Warning);
  }
  if (rc != 0) return 1;
  d->cdf = d->table.plain ? moderrd_ecdf : moderrd_tailcdf;
  d->quantile = d->table.plain ? moderrd_equantile : moderrd_tailquantile;
  return 0;
}

// The host-bound record of a statement: the frame over the name, the value
// and the parameters, and the bound CDF and QUANTILE. 0, or 1 after its
// message.
int32_t buildHost(RunContext* run, ErrorModelRecord* em, ErrDist* d) {
  const SymbolList& ps = em->cdfParams;
  const int32_t p = ps.count;
  auto* fns = static_cast<HostDistFns*>(modmem_alloc((int64_t)sizeof(HostDistFns), run));
  auto* f = static_cast<HostCallFrame*>(modmem_alloc(72 + 16 * (int64_t)p, run));
  auto* desc = static_cast<HostTextDesc*>(modmem_alloc((int64_t)sizeof(HostTextDesc), run));
  if (!fns || !f || !desc || run->ps->stop) return 1;
  void* lib = qzRoutineLibrary();
  f->library = lib;
  f->kind = 1;
  f->one = 1;
  f->argCount = p + 2;
  // The host name over the statement's name buffer; its trailing blanks
  // stay and go to the host with it.
  const char* host = distkind_hostname(d->code);
  const size_t hl = std::strlen(host);
  if (!em->distName[0]) std::memset(em->distName, 0, sizeof em->distName);
  std::memcpy(em->distName, host, std::min(hl, sizeof em->distName - 1));
  em->distName[sizeof em->distName - 1] = 0;
  desc->length = std::strlen(em->distName);
  desc->text = em->distName;
  hostCallArg(f, 0)->kind = 6;
  hostCallArg(f, 0)->ptr = desc;
  hostCallArg(f, 1)->kind = 1;
  for (int32_t k = 0; k < p; ++k) {
    HostCallArg* a = hostCallArg(f, 2 + k);
    SymbolRecord* s = ps.items[k];
    a->kind = 1;
    if (s && s->value) {
      a->ptr = s->value;
      a->flag = 0;
    } else {
      a->ptr = s;
      a->flag = 2;
    }
  }
  const struct {
    const char* name;
    HostRoutineEntry* entry;
  } bind[] = {{"CDF", &fns->cdf}, {"QUANTILE", &fns->quantile}};
  for (const auto& b : bind) {
    void* info = nullptr;
    int32_t id = 0;
    if (!lib || qzRoutineFind(lib, b.name, (int32_t)std::strlen(b.name), 'U', &info, &id) != 0) {
      qzInternalError(b.entry == &fns->cdf ? "Can't find CDF function" : "Can't find QUANTILE function");
      return 1;
    }
    if (qzFunctionLoad(lib, id, b.entry) != 0 || !*b.entry) {
      qzInternalError(b.entry == &fns->cdf ? "Can't load CDF function" : "Can't load QUANTILE function");
      return 1;
    }
  }
  fns->frame = f;
  d->host = fns;
  d->cdf = moderrd_hostcdf;
  d->quantile = moderrd_hostquantile;
  // A name the host does not know can only fail at every call: the build
  // says so now and fails.
  double probe = 0.5, result = kMissing;
  hostCallArg(f, 1)->ptr = &probe;
  const int32_t status = fns->quantile(f, &result);
  hostCallArg(f, 1)->ptr = nullptr;
  for (int j = 1; j < f->argCount; ++j)
    if (hostCallArg(f, j)->flag == 1) hostCallArg(f, j)->flag = 0;
  if (status == (int32_t)kStatusUnknownDistribution) {
    std::string name = em->distName;
    while (!name.empty() && name.back() == ' ') name.pop_back();
    qzMsgPut(kDomain, msg235::kHostDistributionUnknown, {MsgArg::S(name.c_str())}, MsgSeverity::Error);
    run->ps->stop = 1;
    return 1;
  }
  // Parameters written as numbers cannot become valid later: stop now.
  bool constant = true;
  for (int32_t k = 0; k < ps.count; ++k) constant = constant && ps.items[k] && ps.items[k]->kind == 'l';
  if (status == (int32_t)kStatusInvalidDistributionParameters && constant) {
    std::string name = em->distName;
    while (!name.empty() && name.back() == ' ') name.pop_back();
    invalidParameters(d, name);
    run->ps->stop = 1;
    return 1;
  }
  return 0;
}

// The record of one term (index `term` of the statement, -1 when the
// statement does not name the equation): code, functions and data. The
// empirical data come from `values`. 0 or 1.
int32_t fillRecord(ErrorModelRecord* em, int32_t term, int32_t terms, ErrDist* d) {
  const SymbolList& ps = em->cdfParams;
  d->code = em->cdfKind;
  switch (d->code) {
    case kDistNormal:
      d->scale = term >= 0 && term < ps.count ? ps.items[term] : nullptr;
      if (!d->scale) d->code = kErrDistNoScale;
      d->cdf = moderrd_normalcdf;
      d->quantile = moderrd_normalquantile;
      return 0;
    case kDistT:
      // The scales of the terms, then the degrees of freedom.
      d->df = ps.count > 0 ? ps.items[std::min(ps.count - 1, terms)] : nullptr;
      d->scale = term >= 0 && term < ps.count - 1 ? ps.items[term] : nullptr;
      d->cdf = moderrd_tcdf;
      d->quantile = moderrd_tquantile;
      return 0;
    default:
      return 0;
  }
}

}  // namespace

int32_t moderrd_table(std::vector<double> values, bool plain, double tailPercent, double tailDf, EmpiricalTable* t) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }), values.end());
  const size_t n = values.size();
  if (n < 3) return 790;
  // Shell's sort with halving gaps: the order ties keep does not matter,
  // the values are equal.
  std::sort(values.begin(), values.end());
  const EmpiricalTable fresh(t->x.get_allocator().pool);
  t->x.clear();
  t->p.clear();
  t->plain = plain;
  t->alpha = fresh.alpha;
  t->upperStart = fresh.upperStart;
  t->lowerEdge = t->upperEdge = t->median = 0;
  t->tailDf = fresh.tailDf;
  t->lowerScale = t->upperScale = 0;
  if (plain) {
    // (x_min, 0), (x_i, (i + 0.5) / n), (x_max, 1): a step function.
    t->x.push_back(values.front());
    t->p.push_back(0.0);
    for (size_t i = 0; i < n; ++i) {
      t->x.push_back(values[i]);
      t->p.push_back(((double)i + 0.5) / (double)n);
    }
    t->x.push_back(values.back());
    t->p.push_back(1.0);
    t->median = t->x[(size_t)interval(t->p, 0.5)];
    return 0;
  }
  // Ties become a steep step 1e-12 wide.
  const double top = values.back(), last = (double)(n - 1);
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && std::fabs(values[j] - values[i]) < 1e-12) ++j;
    t->x.push_back(values[i]);
    t->p.push_back((double)i / last);
    if (j - i > 1) {
      t->x.push_back(values[j - 1] + 1e-12);
      t->p.push_back((double)(j - 1) / last);
    }
    i = j;
  }
  for (size_t k = t->x.size() - 1; k >= 1; --k) {
    t->x[k] = std::min(t->x[k], top);
    if (t->x[k] > t->x[k - 1]) break;
    t->x[k - 1] -= 1e-12;
  }
  t->alpha = tailPercent / 100;
  t->upperStart = 1 - t->alpha;
  t->median = interpolate(t->p, t->x, 0.5);
  t->tailDf = tailDf;
  double q = kSqrtMaxDouble;
  if (!(tailPercent < kSqrtMinNormal) && nct_quantile(t->alpha, tailDf, 0.0, &q) != 0) return 793;
  t->lowerEdge = interpolate(t->p, t->x, t->alpha);
  t->upperEdge = interpolate(t->p, t->x, t->upperStart);
  t->lowerScale = (t->lowerEdge - t->median) / q;
  t->upperScale = -(t->upperEdge - t->median) / q;
  // Only the centre between the edges is kept.
  const size_t lo = (size_t)interval(t->x, t->lowerEdge), hi = (size_t)interval(t->x, t->upperEdge);
  t->x.erase(t->x.begin() + (std::ptrdiff_t)hi + 2, t->x.end());
  t->x.erase(t->x.begin(), t->x.begin() + (std::ptrdiff_t)lo);
  t->p.erase(t->p.begin() + (std::ptrdiff_t)hi + 2, t->p.end());
  t->p.erase(t->p.begin(), t->p.begin() + (std::ptrdiff_t)lo);
  return 0;
}

double moderrd_cdf(ErrDist& d, double x) {
  switch (d.code) {
    case kErrDistNoScale:
    case kDistNormal: return moderrd_normalcdf(x, &d);
    case kDistT: return moderrd_tcdf(x, &d);
    case kDistGeneral: return d.table.plain ? moderrd_ecdf(x, &d) : moderrd_tailcdf(x, &d);
    default: return hostBound(d.code) && d.host ? moderrd_hostcdf(x, &d) : kMissing;
  }
}

double moderrd_normalcdf(double x, ErrDist* d) {
  if (!std::isfinite(x)) return kMissing;
  if (d->code == kErrDistNoScale) return x;
  return normalCdf(*d, x);
}

double moderrd_normalquantile(double u, ErrDist*) {
  if (std::isnan(u)) return kMissing;
  if (u <= 0) return -kInf;
  if (u >= 1) return kInf;
  return probit(u);
}

double moderrd_tcdf(double x, ErrDist* d) {
  if (!std::isfinite(x)) return kMissing;
  return tCdf(*d, x);
}

double moderrd_tquantile(double u, ErrDist* d) {
  if (!std::isfinite(u)) return kMissing;
  const double df = tDf(*d);
  if (std::isnan(df)) return kMissing;
  if (u <= 0) return -kInf;
  if (u >= 1) return kInf;
  double q = kMissing;
  return nct_quantile(u, df, 0.0, &q) == 0 ? q : kMissing;
}

double moderrd_ecdf(double x, ErrDist* d) {
  if (!std::isfinite(x)) return kMissing;
  return plainCdf(d->table, x);
}

double moderrd_equantile(double u, ErrDist* d) {
  if (!std::isfinite(u)) return kMissing;
  const EmpiricalTable& t = d->table;
  const size_t k = (size_t)interval(t.p, u);
  return (t.p[k] + t.p[k + 1]) / 2 > u ? t.x[k] : t.x[k + 1];
}

double moderrd_tailcdf(double x, ErrDist* d) {
  if (!std::isfinite(x)) return kMissing;
  return tailedCdf(d->table, x);
}

double moderrd_tailquantile(double u, ErrDist* d) {
  if (!std::isfinite(u)) return kMissing;
  const EmpiricalTable& t = d->table;
  if (u < t.alpha || u > t.upperStart) {
    // The t tails reach to the infinities.
    if (u <= 0) return -kInf;
    if (u >= 1) return kInf;
    double q = kMissing;
    if (nct_quantile(u, t.tailDf, 0.0, &q) != 0) return kMissing;
    return u < t.alpha ? q * t.lowerScale + t.median : q * t.upperScale + t.median;
  }
  return interpolate(t.p, t.x, u);
}

double moderrd_hostcdf(double x, ErrDist* d) { return hostCall(d, d->host ? d->host->cdf : nullptr, x, true); }

double moderrd_hostquantile(double u, ErrDist* d) {
  if (!d->host) return kMissing;
  if (!std::isnan(u) && (u <= 0 || u >= 1)) {
    // The bound of the support: the host's value where it has one, an
    // infinity where the support is unbounded (no warning: nothing failed).
    const double b = u <= 0 ? 0.0 : 1.0;
    HostCallFrame* f = d->host->frame;
    double arg = b, result = kMissing;
    hostCallArg(f, 1)->ptr = &arg;
    const int32_t status = d->host->quantile(f, &result);
    hostCallArg(f, 1)->ptr = nullptr;
    for (int j = 1; j < f->argCount; ++j)
      if (hostCallArg(f, j)->flag == 1) hostCallArg(f, j)->flag = 0;
    if (status == 0 && !std::isnan(result) && !ismissing(result)) return result;
    return u <= 0 ? -kInf : kInf;
  }
  return hostCall(d, d->host->quantile, u, false);
}

double moderrd_compound(double u, ErrDist* d) {
  CompoundSpec* c = d->compound;
  if (!c || !c->quantile || !c->stream) return kMissing;
  const double lambda = valueOf(c->mean);
  if (!std::isfinite(lambda) || !(lambda > 0)) return kMissing;
  const double count = poisson_variate(lambda, c->stream);
  if (!std::isfinite(count)) return kMissing;
  const int64_t n = (int64_t)count;
  double sum = 0, uk = u;
  for (int64_t k = 0; k < n; ++k) {
    const double v = c->quantile(uk, d);
    if (std::isfinite(v)) sum += v;
    uk = uniform_variate(c->stream);
  }
  return sum;
}

double moderrd_mean(const ErrDist* d) {
  if (!d) return kMissing;
  double a = 0, b = 0, c = 0;
  switch (d->code) {
    case kDistPoisson:
      return frameParm(d, 0, &a) && a > 0 ? a : kMissing;
    case kDistCauchy:  // the location
      return frameParm(d, 0, &a) ? a : 0.0;
    case kDistChiSquared: {
      if (!frameParm(d, 0, &a)) return kMissing;
      if (!frameParm(d, 1, &c)) c = 0;
      if (!(a > 1e-11) || c < 0 || !std::isfinite(a) || !std::isfinite(c)) return kMissing;
      return a + c;
    }
    case kDistF: {
      if (!frameParm(d, 0, &a) || !frameParm(d, 1, &b)) return kMissing;
      if (!frameParm(d, 2, &c)) c = 0;
      if (!(a > 0) || !(b > 0) || c < 0 || !std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c)) return kMissing;
      // (nc + m) d / (d - 2) / m, in an order that cannot overflow for large
      // degrees of freedom.
      return b > 2 ? (b / (b - 2)) * ((c + a) / a) : kMissing;
    }
    case kDistUniform: {
      if (!frameParm(d, 0, &a)) a = 0;
      if (!frameParm(d, 1, &b)) b = 1;
      if (!std::isfinite(a) || !std::isfinite(b) || ismissing(a) || ismissing(b)) return kMissing;
      return a < 0.99999999999 * b ? (a + b) / 2 : kMissing;
    }
    default:
      return kMissing;
  }
}

void moderrd_rebindparms(ErrDist* d) {
  if (!d || !hostBound(d->code) || !d->host || !d->host->frame) return;
  HostCallFrame* f = d->host->frame;
  for (int j = 2; j < f->argCount; ++j) {
    HostCallArg* a = hostCallArg(f, j);
    if (a->flag != 2 || !a->ptr) continue;
    auto* s = static_cast<SymbolRecord*>(a->ptr);
    if (!s->value) continue;
    a->ptr = s->value;
    a->flag = 0;
  }
}

RngStream* moderrd_compoundstream(RunContext* run) {
  if (!run || !run->ps) return nullptr;
  if (!run->ps->compoundStream) run->ps->compoundStream = rng_proc_setup(15495);
  return static_cast<RngStream*>(run->ps->compoundStream);
}

int32_t moderrd_setdist(RunContext* run, ErrorModelRecord* em, ErrDist** out, const ResidualSource& residuals) {
  if (out) *out = nullptr;
  if (!run || !em || !out) return 1;
  HostPool* pool = run->pool;
  const int32_t terms = em->eqCount;
  const int32_t code = em->cdfKind;
  const int32_t records = hostBound(code) ? 1 : std::max(terms, 1);
  ErrDist* prev = nullptr;
  for (int32_t i = 0; i < records; ++i) {
    ErrDist* d = runNew<ErrDist>(run);
    if (!d || run->ps->stop) return 1;
    d->table = EmpiricalTable(pool);
    if (prev) prev->next = d;
    else *out = d;
    prev = d;
    d->code = code;
    if (code == kDistNormal || code == kDistT) {
      fillRecord(em, i, terms, d);
      // Degrees of freedom or a scale written as a number that defines no
      // distribution cannot become valid later: stop now.
      for (const SymbolRecord* s : {d->df, d->scale}) {
        if (i > 0 || !s || s->kind != 'l' || !s->value) continue;
        const double v = *s->value;
        if (std::isfinite(v) && v > 0) continue;
        invalidParameter(*d, s == d->df ? msg235::kTDistributionDegreesNotPositive
                                        : msg235::kScaleErrorDistributionNotPositive, s, v);
        run->ps->stop = 1;
        return 1;
      }
    } else if (code == kDistGeneral) {
      const SymbolRecord* term = i < terms ? em->equations[i] : nullptr;
      std::vector<double> values;
      if (residuals) values = residuals(i);
      else if (term && readResiduals(run, term, &values) != 0) return 1;
      if (buildEmpirical(em, term, std::move(values), d) != 0) return 1;
    } else if (hostBound(code)) {
      if (buildHost(run, em, d) != 0) return 1;
    } else {
      qzMsgPut(kDomain, msg235::kErrorDistributionNotSupported, {MsgArg::S(lawName(em, code).c_str())}, MsgSeverity::Error);
      return 1;
    }
    if (run->ps->stop) return 1;
  }
  // The compound Poisson wrapper of the first record.
  if (em->freqParams.count > 0 && *out) {
    CompoundSpec* c = runNew<CompoundSpec>(run);
    if (!c || run->ps->stop) return 1;
    ErrDist* first = *out;
    c->quantile = first->quantile;
    c->mean = em->freqParams.items[0];
    c->stream = moderrd_compoundstream(run);
    if (!c->stream) {
      qzProcAbort(1016, 0);
      return 1;
    }
    first->compound = c;
    first->quantile = moderrd_compound;
  }
  return 0;
}

bool moderrd_setdist(RunContext* run, const ErrorModelRecord* em, int32_t neq, const SymbolList& eqNames,
                     const ResidualSource& residuals, std::vector<ErrDist>* out) {
  (void)run;
  out->assign((size_t)std::max(neq, 0), ErrDist{});
  if (!em) return false;
  // The statement record takes the defaults the build writes (tail df).
  auto* rec = const_cast<ErrorModelRecord*>(em);
  for (int32_t e = 0; e < neq; ++e) {
    ErrDist& d = (*out)[(size_t)e];
    // The equation's term of the statement, whose scale it takes.
    int32_t term = -1;
    for (int32_t k = 0; k < em->eqCount && term < 0; ++k)
      if (em->equations[k] == eqNames.items[e]) term = k;
    d.code = em->cdfKind;
    if (d.code == kDistNormal || d.code == kDistT) {
      fillRecord(rec, term, em->eqCount, &d);
      // FIT reads the degrees of freedom from the last operand.
      if (d.code == kDistT) d.df = em->cdfParams.count > 0 ? em->cdfParams.items[em->cdfParams.count - 1] : nullptr;
    } else if (d.code == kDistGeneral) {
      if (buildEmpirical(rec, eqNames.items[e], residuals(e), &d) != 0) return false;
    } else {
      qzMsgPut(kDomain, msg235::kErrorDistributionNotSupported, {MsgArg::S(lawName(em, d.code).c_str())}, MsgSeverity::Warning);
      return false;
    }
  }
  return true;
}

bool modmc_memberrequest(const std::string& full, HostMemberRequest* req) {
  const size_t dot = full.find('.');
  const std::string lib = dot == std::string::npos ? std::string() : full.substr(0, dot);
  const std::string mem = dot == std::string::npos ? full : full.substr(dot + 1);
  if (mem.empty() || mem.size() > 32 || lib.size() > 8) return false;
  modmember_request(req, lib, mem);
  return true;
}

int32_t modmc_dsopen(const CountedName* name, DataSetHolder* holder, int32_t input) {
  if (!holder) return 1;
  holder->table = nullptr;
  if (!name || name->length < 1 || !name->text) return 1;
  const std::string full(name->text, (size_t)name->length);
  HostMemberRequest req{};
  if (!modmc_memberrequest(full, &req)) {
    qzMsgPutRc((uint32_t)kStatusBadName);
    return 1;
  }
  req.mode = input ? kModeRead : kModeNew;
  HostTable* t = nullptr;
  const int st = qzTableOpenRead(&t, &req);
  if (st != 0 || !t) {
    qzMsgPutRc((uint32_t)(st != 0 ? st : kStatusBadArg));
    holder->table = nullptr;
    return 1;
  }
  holder->table = t;
  std::memcpy(holder->name, full.data(), std::min(full.size(), sizeof holder->name - 1));
  holder->name[std::min(full.size(), sizeof holder->name - 1)] = 0;
  return 0;
}
