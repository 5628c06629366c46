// The model program's function library. Probability functions go through
// Boost.Math; an argument outside a function's domain gives a missing value
// and sets `bad` so that the executor notes it.
#include <boost/math/distributions.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <boost/math/special_functions/trigamma.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "minihost/program/dists.h"
#include "minihost/program/program.h"
#include "host/missing.h"

namespace minihost::program {

// The seed words of the random-number functions of every program of the run.
DrawWords& drawStream() {
  // Each thread gets its own table, so a word started or advanced on one thread has no effect on
  // another, and the returned reference holds for the life of the thread.
  static thread_local DrawWords w;
  return w;
}

// Advances the word by a multiplication modulo 2^31 - 1 and returns it scaled to between 0 and 1.
// The word must start in 1..2147483646, because a zero word would stay zero. From 1 the next word
// is 397204094 and the result about 0.18496.
double ranuniStep(uint32_t* x) {
  const uint64_t P = (uint64_t)*x * 397204094u;
  // 2^31 leaves remainder 1 modulo 2^31 - 1, so adding the high part of the product to its low 31
  // bits keeps the remainder. For a word in range the sum is below twice the modulus, and one
  // subtraction is enough.
  uint32_t r = (uint32_t)((P >> 31) + (P & 0x7FFFFFFFu));
  if (r >= 2147483647u) r -= 2147483647u;
  *x = r;
  return r / 2147483647.0;
}

namespace {

// The word of a seed argument, started on its first use.
uint32_t& seedWord(double seed) {
  auto& words = drawStream().words;
  // Positive seeds are cut to whole numbers, so 5.2 and 5.7 share one word, and 0.5 falls to key 0
  // and is started from the clock. Negative seeds are not cut, so -1 and -1.5 have separate words.
  const double key = seed > 0 ? std::floor(seed) : seed;
  auto it = words.find(key);
  // A known key goes on from where its last draw left it. The seed sets the start only once per
  // thread.
  if (it != words.end()) return it->second;
  uint32_t w;
  if (key >= 1) {
    // The remainder brings a large seed below the modulus. A seed of 2147483647 gives 0, at which
    // the generator would stick, so it starts at 1 instead.
    w = (uint32_t)std::fmod(key, 2147483647.0);
    if (w == 0) w = 1;
  } else {
    // From the clock: the fraction of a thousandth of the seconds, in 1..1e9.
    const double t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() * 0.001;
    w = (uint32_t)(std::floor((t - std::floor(t)) * 1000000000.0) + 1.0);
  }
  return words.emplace(key, w).first->second;
}

// The values are implicit, so a name put in the middle shifts the ids after it. All must stay
// below kDistBase, from which ids are read as distribution forms.
enum Fn : int {
  fAbs, fExp, fLog, fLog10, fLog2, fSqrt, fSin, fCos, fTan, fAsin, fAcos, fAtan, fAtan2, fSinh, fCosh, fTanh,
  fAsinh, fAcosh, fAtanh, fMin, fMax, fSum, fMean, fMod, fInt, fRound, fCeil, fFloor, fSign, fGamma, fLgamma,
  fDigamma, fTrigamma, fFact, fBeta, fErf, fErfc, fN, fNmiss, fRange, fStd, fVar, fMissing, fProbnorm, fProbt,
  fProbchi, fProbf, fProbgam, fProbbeta, fProbit, fTinv, fCinv, fFinv, fGaminv, fBetainv, fPoisson, fProbbnml,
  fRannor, fRanuni, fLogpdfNormal, fCount
};

// lo and hi bound the number of arguments, and a hi of -1 marks the functions that run over a
// list. callFunction does not check the count itself and reads a[0] to a[2] as the function needs.
struct FnInfo {
  const char* name;
  int id;
  int lo, hi;
};

// Two spellings may share an id, as ARSIN and ASIN do. functionName returns the first row that
// matches, so the row order decides which spelling is shown.
const FnInfo kFns[] = {
    {"ABS", fAbs, 1, 1}, {"EXP", fExp, 1, 1}, {"LOG", fLog, 1, 1}, {"LOG10", fLog10, 1, 1}, {"LOG2", fLog2, 1, 1},
    {"SQRT", fSqrt, 1, 1}, {"SIN", fSin, 1, 1}, {"COS", fCos, 1, 1}, {"TAN", fTan, 1, 1}, {"ARSIN", fAsin, 1, 1},
    {"ASIN", fAsin, 1, 1}, {"ARCOS", fAcos, 1, 1}, {"ACOS", fAcos, 1, 1}, {"ATAN", fAtan, 1, 1},
    {"ATAN2", fAtan2, 2, 2}, {"SINH", fSinh, 1, 1}, {"COSH", fCosh, 1, 1}, {"TANH", fTanh, 1, 1},
    {"ARSINH", fAsinh, 1, 1}, {"ASINH", fAsinh, 1, 1}, {"ARCOSH", fAcosh, 1, 1}, {"ACOSH", fAcosh, 1, 1},
    {"ARTANH", fAtanh, 1, 1}, {"ATANH", fAtanh, 1, 1}, {"MIN", fMin, 1, -1}, {"MAX", fMax, 1, -1},
    {"SUM", fSum, 1, -1}, {"MEAN", fMean, 1, -1}, {"MOD", fMod, 2, 2}, {"INT", fInt, 1, 1}, {"ROUND", fRound, 1, 2},
    {"CEIL", fCeil, 1, 1}, {"FLOOR", fFloor, 1, 1}, {"SIGN", fSign, 1, 1}, {"GAMMA", fGamma, 1, 1},
    {"LGAMMA", fLgamma, 1, 1}, {"DIGAMMA", fDigamma, 1, 1}, {"TRIGAMMA", fTrigamma, 1, 1}, {"FACT", fFact, 1, 1},
    {"BETA", fBeta, 2, 2}, {"ERF", fErf, 1, 1}, {"ERFC", fErfc, 1, 1}, {"N", fN, 1, -1}, {"NMISS", fNmiss, 1, -1},
    {"RANGE", fRange, 1, -1}, {"STD", fStd, 2, -1}, {"VAR", fVar, 2, -1}, {"MISSING", fMissing, 1, 1},
    {"PROBNORM", fProbnorm, 1, 1}, {"PROBT", fProbt, 2, 2}, {"PROBCHI", fProbchi, 2, 2}, {"PROBF", fProbf, 3, 3},
    {"PROBGAM", fProbgam, 2, 2}, {"PROBBETA", fProbbeta, 3, 3}, {"PROBIT", fProbit, 1, 1}, {"TINV", fTinv, 2, 2},
    {"CINV", fCinv, 2, 2}, {"FINV", fFinv, 3, 3}, {"GAMINV", fGaminv, 2, 2}, {"BETAINV", fBetainv, 3, 3},
    {"POISSON", fPoisson, 2, 2}, {"PROBBNML", fProbbnml, 3, 3}, {"RANNOR", fRannor, 1, 1}, {"RANUNI", fRanuni, 1, 1},
};

// Distributions of CDF('name', x, ...), PDF, LOGPDF and QUANTILE('name', p, ...):
// id = kDistBase + 4 * distribution + form (dists.h; new laws only ever go at
// the end, so the ids of stored programs keep their meaning).
constexpr int kDistBase = 100;
// The position is the form number within an id and is also what dists::eval receives, so the order
// is fixed.
const char* const kFormNames[] = {"CDF", "PDF", "LOGPDF", "QUANTILE"};

// Splits the id back into its parts: 106 gives k = 6, form 2 and distribution 1, hence "LOGPDF."
// followed by the second distribution name.
std::string formName(int id) {
  const int k = id - kDistBase;
  return std::string(kFormNames[k % 4]) + "." + dists::kNames[k / 4];
}

bool anyMissing(const double* a, int n) {
  for (int i = 0; i < n; ++i)
    if (std::isnan(a[i])) return true;
  return false;
}


// Guarded Boost call: a domain error becomes `bad`.
template <class F>
double guarded(bool& bad, F f) {
  try {
    double r = f();
    if (std::isnan(r)) {
      bad = true;
      return kMissing;
    }
    return r;
  } catch (const std::exception&) {
    bad = true;
    return kMissing;
  }
}

}  // namespace

// Answers false only when the evaluation blames the parameters. Ids that are not distributions,
// empty or missing arguments, and failures of another sort, such as one due to the first argument,
// count as valid.
bool distParamsValid(int id, const double* a, int n) {
  if (id < kDistBase || n < 1 || anyMissing(a, n)) return true;
  const int k = id - kDistBase;
  dists::Fail fail = dists::Fail::None;
  dists::eval(k / 4, k % 4, a, n, fail);
  return fail != dists::Fail::Parameters;
}

int functionId(const std::string& name) {
  for (const FnInfo& f : kFns)
    if (name == f.name) return f.id;
  // CDF.NORMAL, QUANTILE.T ...: the compiler folds the quoted name in.
  const size_t dot = name.find('.');
  // The name is split at its first dot. QUANTILE with distribution number 2 becomes 100 + 4 * 2 +
  // 3 = 111; an unknown form or distribution ends in -1.
  if (dot != std::string::npos) {
    const std::string form = name.substr(0, dot), dist = name.substr(dot + 1);
    for (int f = 0; f < 4; ++f) {
      if (form != kFormNames[f]) continue;
      const int d = dists::find(dist.c_str());
      if (d >= 0) return kDistBase + 4 * d + f;
    }
  }
  return -1;
}

void functionArity(int id, int& lo, int& hi) {
  if (id >= kDistBase) {
    const int d = (id - kDistBase) / 4;
    dists::arity(d, lo, hi);
    // The count from dists::arity covers the parameters alone; the added one is the leading point
    // or probability.
    lo += 1;
    hi += 1;
    return;
  }
  for (const FnInfo& f : kFns)
    if (f.id == id) {
      lo = f.lo;
      hi = f.hi;
      return;
    }
  lo = hi = 0;
}

// A distribution name lives in a buffer of the thread that the next such call overwrites, so copy
// it if it must last. Other names are constants, and an unknown id gives "?".
const char* functionName(int id) {
  static thread_local std::string buf;
  if (id >= kDistBase) {
    buf = formName(id);
    return buf.c_str();
  }
  for (const FnInfo& f : kFns)
    if (f.id == id) return f.name;
  return "?";
}

// These two advance a stored word on each successful call, so equal arguments do not give equal
// results.
bool functionUsesDraws(int id) { return id == fRannor || id == fRanuni; }

// Splits a lag name into kind and order: "LAG12" gives kind 0 and order 12, and a bare "ZDIF"
// gives kind 3 and order 1. Where it returns false, order and kind are left untouched.
bool lagName(const std::string& n, int& order, int& kind) {
  static const struct { const char* p; int kind; } forms[] = {{"ZLAG", 2}, {"ZDIF", 3}, {"LAG", 0}, {"DIF", 1}};
  for (const auto& f : forms) {
    const size_t L = std::char_traits<char>::length(f.p);
    if (n.compare(0, L, f.p) != 0) continue;
    const std::string rest = n.substr(L);
    if (rest.empty()) {
      order = 1;
      kind = f.kind;
      return true;
    }
    // The limit of four digits keeps std::stoi within range, and a name such as "LAGGED" is turned
    // down here because its rest is not a number.
    if (rest.size() > 4 || rest.find_first_not_of("0123456789") != std::string::npos) return false;
    order = std::stoi(rest);
    kind = f.kind;
    return true;
  }
  return false;
}

// Works in stages whose order matters: list functions, MISSING and the draws come first because
// they treat missing values in their own way. After them any missing argument gives a missing
// result without setting `bad`.
double callFunction(int id, const double* a, int n, bool& bad) {
  using namespace boost::math;
  bad = false;
  // Functions over lists skip missing values.
  switch (id) {
    case fMin: case fMax: case fSum: case fMean: case fN: case fNmiss: case fRange: case fStd: case fVar: {
      double s = 0, mn = 0, mx = 0, ss = 0;
      int k = 0, miss = 0;
      for (int i = 0; i < n; ++i) {
        if (std::isnan(a[i])) { ++miss; continue; }
        if (k == 0 || a[i] < mn) mn = a[i];
        if (k == 0 || a[i] > mx) mx = a[i];
        s += a[i];
        ++k;
      }
      // The counts are answered before the test for an empty list, so a list of missing values
      // gives N = 0 while SUM gives missing.
      if (id == fN) return k;
      if (id == fNmiss) return miss;
      if (k == 0) return kMissing;
      switch (id) {
        case fMin: return mn;
        case fMax: return mx;
        case fSum: return s;
        case fMean: return s / k;
        case fRange: return mx - mn;
        // STD and VAR need two values and divide by k - 1. For 1, missing, 3 the mean is 2, the
        // squares sum to 2 and the variance is 2 / 1 = 2.
        default: {
          if (k < 2) return kMissing;
          const double m = s / k;
          for (int i = 0; i < n; ++i)
            if (!std::isnan(a[i])) ss += (a[i] - m) * (a[i] - m);
          const double v = ss / (k - 1);
          return id == fVar ? v : std::sqrt(v);
        }
      }
    }
    case fMissing: return ismissing(a[0]) || std::isnan(a[0]) ? 1 : 0;
    case fRannor:
    case fRanuni: {
      if (!std::isfinite(a[0])) {   // a missing or infinite seed
        bad = true;
        return kMissing;
      }
      uint32_t& w = seedWord(a[0]);
      if (id == fRanuni) return ranuniStep(&w);
      // Each RANNOR call uses two uniforms from the same word that RANUNI would use for that seed.
      // The first goes into the logarithm, so swapping the draws would change the sequence.
      const double u1 = ranuniStep(&w);
      const double u2 = ranuniStep(&w);
      return std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(u1));
    }
    default: break;
  }
  if (anyMissing(a, n)) return kMissing;   // propagated, not an error
  const double x = a[0];
  // The value is computed before the check is applied, so Boost calls are wrapped in guarded even
  // where `ok` is false. An infinite value passes if `ok` holds, which is why EXP, SINH and COSH
  // carry explicit bounds.
  auto dom = [&](bool ok, double v) {
    if (!ok || std::isnan(v)) {
      bad = true;
      return kMissing;
    }
    return v;
  };
  if (id >= kDistBase) {
    const int k = id - kDistBase;
    dists::Fail fail = dists::Fail::None;
    const double r = dists::eval(k / 4, k % 4, a, n, fail);
    bad = fail != dists::Fail::None;
    return r;
  }
  switch (id) {
    case fAbs: return std::fabs(x);
    case fExp: return dom(x < 709.782712893384, std::exp(x));
    case fLog: return dom(x > 0, std::log(x));
    case fLog10: return dom(x > 0, std::log10(x));
    case fLog2: return dom(x > 0, std::log2(x));
    case fSqrt: return dom(x >= 0, std::sqrt(x));
    case fSin: return std::sin(x);
    case fCos: return std::cos(x);
    case fTan: return dom(true, std::tan(x));
    case fAsin: return dom(x >= -1 && x <= 1, std::asin(x));
    case fAcos: return dom(x >= -1 && x <= 1, std::acos(x));
    case fAtan: return std::atan(x);
    case fAtan2: return dom(!(x == 0 && a[1] == 0), std::atan2(x, a[1]));
    case fSinh: return dom(std::fabs(x) < 710.4, std::sinh(x));
    case fCosh: return dom(std::fabs(x) < 710.4, std::cosh(x));
    case fTanh: return std::tanh(x);
    case fAsinh: return std::asinh(x);
    case fAcosh: return dom(x >= 1, std::acosh(x));
    case fAtanh: return dom(x > -1 && x < 1, std::atanh(x));
    // The result takes the sign of x: MOD(-7, 3) is -1.
    case fMod: return dom(a[1] != 0, std::fmod(x, a[1]));
    case fInt: return std::trunc(x);
    // Halves go away from zero. With a unit, 17 and 5 give round(3.4) * 5 = 15; a unit of zero or
    // less is a domain error.
    case fRound: {
      if (n == 1) return std::round(x);
      const double u = a[1];
      if (!(u > 0)) return dom(false, 0);
      return std::round(x / u) * u;
    }
    case fCeil: return std::ceil(x);
    case fFloor: return std::floor(x);
    case fSign: return x > 0 ? 1 : x < 0 ? -1 : 0;
    // Zero and the negative integers are poles of the gamma family and are refused here and in the
    // next three cases.
    case fGamma: return dom(!(x <= 0 && x == std::floor(x)) && x < 171.6, guarded(bad, [&] { return tgamma(x); }));
    case fLgamma: return dom(!(x <= 0 && x == std::floor(x)), guarded(bad, [&] { return lgamma(x); }));
    case fDigamma: return dom(!(x <= 0 && x == std::floor(x)), guarded(bad, [&] { return digamma(x); }));
    case fTrigamma: return dom(!(x <= 0 && x == std::floor(x)), guarded(bad, [&] { return trigamma(x); }));
    // Uses the gamma function one step up: FACT(5) is tgamma(6) = 120. The largest argument
    // accepted is 170.
    case fFact: return dom(x >= 0 && x == std::floor(x) && x < 171, std::tgamma(x + 1));
    case fBeta: return dom(x > 0 && a[1] > 0, guarded(bad, [&] { return beta(x, a[1]); }));
    case fErf: return std::erf(x);
    case fErfc: return std::erfc(x);
    case fProbnorm: return guarded(bad, [&] { return cdf(normal_distribution<double>(), x); });
    case fProbt: return dom(a[1] > 0, guarded(bad, [&] { return cdf(students_t_distribution<double>(a[1]), x); }));
    // Below zero the probability is 0. Boost would throw for such a point, so it is not called;
    // PROBF and PROBGAM do the same.
    case fProbchi:
      return dom(a[1] > 0, x < 0 ? 0 : guarded(bad, [&] { return cdf(chi_squared_distribution<double>(a[1]), x); }));
    case fProbf:
      return dom(a[1] > 0 && a[2] > 0,
                 x < 0 ? 0 : guarded(bad, [&] { return cdf(fisher_f_distribution<double>(a[1], a[2]), x); }));
    case fProbgam: return dom(a[1] > 0, x < 0 ? 0 : guarded(bad, [&] { return gamma_p(a[1], x); }));
    case fProbbeta:
      return dom(x >= 0 && x <= 1 && a[1] > 0 && a[2] > 0, guarded(bad, [&] { return ibeta(a[1], a[2], x); }));
    case fProbit:
      return dom(x > 0 && x < 1, guarded(bad, [&] { return quantile(normal_distribution<double>(), x); }));
    case fTinv:
      return dom(x > 0 && x < 1 && a[1] > 0, guarded(bad, [&] { return quantile(students_t_distribution<double>(a[1]), x); }));
    case fCinv:
      return dom(x >= 0 && x < 1 && a[1] > 0, guarded(bad, [&] { return quantile(chi_squared_distribution<double>(a[1]), x); }));
    case fFinv:
      return dom(x >= 0 && x < 1 && a[1] > 0 && a[2] > 0,
                 guarded(bad, [&] { return quantile(fisher_f_distribution<double>(a[1], a[2]), x); }));
    case fGaminv: return dom(x >= 0 && x < 1 && a[1] > 0, guarded(bad, [&] { return gamma_p_inv(a[1], x); }));
    case fBetainv:
      return dom(x >= 0 && x <= 1 && a[1] > 0 && a[2] > 0, guarded(bad, [&] { return ibeta_inv(a[1], a[2], x); }));
    case fPoisson:
      // P(N <= n) for a Poisson mean m.
      return dom(x >= 0 && a[1] >= 0, x == 0 ? 1 : guarded(bad, [&] { return gamma_q(std::floor(a[1]) + 1, x); }));
    // The arguments are probability, trials and count, while Boost takes trials first.
    // PROBBNML(0.5, 2, 1) is 0.25 + 0.5 = 0.75.
    case fProbbnml:
      return dom(x >= 0 && x <= 1 && a[1] >= 1 && a[2] >= 0 && a[2] <= a[1],
                 guarded(bad, [&] { return cdf(binomial_distribution<double>(a[1], x), std::floor(a[2])); }));
    default: bad = true; return kMissing;
  }
}

}  // namespace minihost::program
