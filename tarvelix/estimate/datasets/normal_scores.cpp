// Distributions of the equations' residuals (see errdist.h).
#include "tarvelix/estimate/datasets/normal_scores.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "host/missing.h"
#include "host/msg.h"
#include "tarvelix/estimate/datasets/outputs.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/prob/nct.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;

// The interval [a[k], a[k + 1]] of an ascending array of m >= 2 entries
// for v: bisection down to five entries, then a scan. Values outside the
// array take the end intervals.
int32_t interval(const std::vector<double>& a, double v) {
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
double interpolate(const std::vector<double>& a, const std::vector<double>& b, double v) {
  const size_t k = (size_t)interval(a, v);
  const double d = a[k + 1] - a[k];
  if (!(d != 0)) return b[k];
  return ((v - a[k]) * b[k + 1] + (a[k + 1] - v) * b[k]) / d;
}

double clamp01(double p) { return std::min(1.0, std::max(0.0, p)); }

// A parameter of the record that cannot be used: at most ten warnings a
// record, then one closing note.
void warn(ErrDist& d, int32_t number, const SymbolRecord* s, double v) {
  if (d.warnings >= 10) return;
  const std::string name = s && s->name ? std::string(s->name, s->nameLen) : std::string("?");
  qzMsgPut(kDomain, number, {MsgArg::S(name.c_str()), MsgArg::D(v)}, MsgSeverity::Warning);
  if (++d.warnings == 10) qzMsgPut(kDomain, msg235::kFurtherWarningsAboutParametersError, {}, MsgSeverity::Warning);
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

}  // namespace

int32_t moderrd_table(std::vector<double> values, bool plain, double tailPercent, double tailDf, EmpiricalTable* t) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }), values.end());
  const size_t n = values.size();
  if (n < 3) return 790;
  std::sort(values.begin(), values.end());
  *t = EmpiricalTable{};
  t->plain = plain;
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
  t->x = std::vector<double>(t->x.begin() + (std::ptrdiff_t)lo, t->x.begin() + (std::ptrdiff_t)hi + 2);
  t->p = std::vector<double>(t->p.begin() + (std::ptrdiff_t)lo, t->p.begin() + (std::ptrdiff_t)hi + 2);
  return 0;
}

double moderrd_cdf(ErrDist& d, double x) {
  if (!std::isfinite(x)) return kMissing;
  switch (d.code) {
    case kErrDistNoScale:
      return x;
    case kDistNormal: {
      const double sigma = valueOf(d.scale);
      if (!std::isfinite(sigma) || !(sigma > 0)) {
        warn(d, 792, d.scale, sigma);
        return 1.0;
      }
      const double z = x / sigma / 1.4142135623730951;
      return z < 0 ? std::ldexp(erfc_cody(-z), -1) : std::ldexp(erf_cody(z) + 1, -1);
    }
    case kDistT: {
      const double df = valueOf(d.df);
      if (!std::isfinite(df) || !(df > 0)) {
        warn(d, 791, d.df, df);
        return 1.0;
      }
      if (d.scale) {
        const double h = valueOf(d.scale);
        if (!std::isfinite(h) || !(h > 0)) {
          warn(d, 792, d.scale, h);
          return 1.0;
        }
        x /= std::sqrt(h);
      }
      double p = kMissing;
      return nct_cdf(x, df, 0.0, &p) == 0 ? p : kMissing;
    }
    case kDistGeneral:
      return d.table.plain ? plainCdf(d.table, x) : tailedCdf(d.table, x);
    default:
      return kMissing;
  }
}

bool moderrd_setdist(RunContext* run, const ErrorModelRecord* em, int32_t neq, const SymbolList& eqNames,
                     const ResidualSource& residuals, std::vector<ErrDist>* out) {
  (void)run;
  out->assign((size_t)std::max(neq, 0), ErrDist{});
  if (!em) return false;
  const SymbolList& ps = em->cdfParams;
  for (int32_t e = 0; e < neq; ++e) {
    ErrDist& d = (*out)[(size_t)e];
    d.code = em->cdfKind;
    // The equation's term of the statement, whose scale it takes.
    int32_t term = -1;
    for (int32_t k = 0; k < em->eqCount && term < 0; ++k)
      if (em->equations[k] == eqNames.items[e]) term = k;
    switch (d.code) {
      case kDistNormal:
        d.scale = term >= 0 && term < ps.count ? ps.items[term] : nullptr;
        if (!d.scale) d.code = kErrDistNoScale;
        break;
      case kDistT:
        d.df = ps.count > 0 ? ps.items[ps.count - 1] : nullptr;
        d.scale = term >= 0 && term < ps.count - 1 ? ps.items[term] : nullptr;
        break;
      case kDistGeneral: {
        const double tailDf = em->tailDf > 0 ? em->tailDf : 300.0;
        const int32_t rc = moderrd_table(residuals(e), em->discrete != 0, em->tailPercent, tailDf, &d.table);
        if (rc == 790) {
          const SymbolRecord* s = eqNames.items[e];
          qzMsgPut(kDomain, msg235::kFewer3ResidualsEquationEmpirical, {MsgArg::N(s->name, s->nameLen)}, MsgSeverity::Warning);
        } else if (rc != 0) {
          qzMsgPut(kDomain, msg235::kTQuantileTailSharePercent, {MsgArg::D(em->tailPercent)}, MsgSeverity::Warning);
        }
        if (rc != 0) return false;
        break;
      }
      default:
        qzMsgPut(kDomain, msg235::kErrorDistributionNotSupported, {MsgArg::S(em->distName)}, MsgSeverity::Warning);
        return false;
    }
  }
  return true;
}

void moderrd_correlation(double* m, int32_t q) {
  std::vector<double> s((size_t)std::max(q, 0));
  for (int32_t i = 0; i < q; ++i) {
    const double v = m[(size_t)i * q + i];
    s[(size_t)i] = notfinite(v) ? kMissing : std::sqrt(std::max(0.0, v));
  }
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < q; ++j) {
      double& v = m[(size_t)i * q + j];
      const double a = s[(size_t)i], b = s[(size_t)j];
      if (notfinite(a) || notfinite(b)) v = kMissing;
      else if (a > 0 && b > 0) v /= a * b;
      else v = 0;
    }
}

// ---------------------------------------------------------------- OUTSN=
namespace {

// Normal scores of the residuals for OUTSN= under the likelihood method:
// each equation's residual goes through its distribution and the probit,
// and the scores' cross-products become a correlation matrix.
struct ScorePass {
  RunContext* run = nullptr;
  const char* method = nullptr;
  const FitProblem* p = nullptr;
  int32_t neq = 0;
  std::vector<ErrDist>* dists = nullptr;
  std::vector<std::vector<double>> resids;  // each equation's residuals, for the empirical distributions
  std::vector<double> scores, xpx;
  int32_t nobs = 0;
  static ScorePass* current;
};

ScorePass* ScorePass::current = nullptr;

void residualRow(RunContext*) {
  ScorePass* sp = ScorePass::current;
  if (!sp) return;
  for (int32_t e = 0; e < sp->neq; ++e)
    if (const double v = *sp->p->eqs[e].residValue; !notfinite(v)) sp->resids[(size_t)e].push_back(v);
}

void scoreRow(RunContext* run) {
  ScorePass* sp = ScorePass::current;
  if (!sp) return;
  // Writes nothing while OUT= waits: its rows come from a pass of their own.
  modoutd_putobs(run, sp->method, false);
  const double w = zeltobs_weight(run);
  if (!(w > 0)) return;
  const int32_t q = sp->neq;
  for (int32_t e = 0; e < q; ++e) {
    ErrDist& d = (*sp->dists)[(size_t)e];
    const double x = *sp->p->eqs[e].residValue;
    if (d.code == kErrDistNoScale) {
      if (notfinite(x)) return;
      sp->scores[(size_t)e] = x;
      continue;
    }
    const double pr = moderrd_cdf(d, x);
    if (notfinite(pr)) return;
    sp->scores[(size_t)e] = probit(pr);
  }
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < q; ++j) sp->xpx[(size_t)i * q + j] += w * sp->scores[(size_t)i] * sp->scores[(size_t)j];
  ++sp->nobs;
}

// OUT= rows wait while another pass runs over the observations; the
// writer is back on every way out.
class OutPause {
 public:
  explicit OutPause(RunContext* run) : run_(run), paused_(modoutd_suspend(run)) {}
  ~OutPause() {
    if (paused_) modoutd_resume(run_);
  }
  OutPause(const OutPause&) = delete;
  OutPause& operator=(const OutPause&) = delete;

 private:
  RunContext* run_;
  bool paused_;
};

}  // namespace

void moderrd_scoresout(RunContext* run, const char* method, const FitProblem& p, int32_t q) {
  const OutPause pause(run);
  ScorePass sp;
  sp.run = run;
  sp.method = method;
  sp.p = &p;
  sp.neq = q;
  ScorePass::current = &sp;
  auto residuals = [&](int32_t e) {
    if (sp.resids.empty()) {
      sp.resids.assign((size_t)q, {});
      modpass_run(run, PassLetter::Residuals, residualRow);
    }
    return sp.resids[(size_t)e];
  };
  std::vector<ErrDist> dists;
  const bool built = moderrd_setdist(run, run->ps->errorModels, q, p.nameSyms, residuals, &dists);
  if (built && !run->ps->stop) {
    sp.dists = &dists;
    sp.scores.assign((size_t)q, 0.0);
    sp.xpx.assign((size_t)q * q, 0.0);
    modpass_run(run, PassLetter::Scores, scoreRow);
  }
  ScorePass::current = nullptr;
  if (!built || run->ps->stop) return;
  // The likelihood divides by the observation count.
  for (double& v : sp.xpx) v = sp.nobs > 0 ? v / sp.nobs : kMissing;
  moderrd_correlation(sp.xpx.data(), q);
  zeltest_putmatds(run, kHoldOutSN, method, sp.nobs, sp.xpx.data(), p.nameSyms);
}
