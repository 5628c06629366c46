#include "tarvelix/frame/zmath.h"

#include <bit>
#include <cmath>
#include <limits>

#include "host/kernel.h"
#include "tarvelix/frame/machine.h"
#include "host/missing.h"
#include "tarvelix/frame/numkern.h"
#include "tarvelix/frame/zpow.h"

namespace {

constexpr double kExpMax = 709.78271289339;
constexpr double kExpMin = -708.3964185;
constexpr double kIntMax = 2147483647.0;

// High and low 32-bit words of a double, as the pow algorithm works on them.
inline int32_t hi(double x) { return (int32_t)(std::bit_cast<uint64_t>(x) >> 32); }
inline uint32_t lo(double x) { return (uint32_t)std::bit_cast<uint64_t>(x); }
inline double withHi(double x, int32_t h) {
  return std::bit_cast<double>(((uint64_t)(uint32_t)h << 32) | lo(x));
}
inline double clearLo(double x) { return std::bit_cast<double>(std::bit_cast<uint64_t>(x) & 0xFFFFFFFF00000000ull); }

double squaring(double x, int64_t n) {
  double r = 1.0;
  while (n > 0) {
    if (n & 1) r = r * x;
    n /= 2;
    if (n > 0) x = x * x;
  }
  return r;
}

// What fdpow gives for a result beyond the range of a double, and for one
// below the smallest subnormal.
constexpr double kPowOverflowed = kMissing;
constexpr double kPowUnderflowed = 0.0;

// 1/ln 2 in full and as a 32-bit head and a tail.
constexpr double kIvln2 = 1.44269504088896338700e+00, kIvln2H = 1.44269502162933349609e+00,
                 kIvln2L = 1.92596299112661746887e-08;

// The words of the arguments of fdpow, as its cases read them.
struct PowWords {
  int32_t hx, hy;  // high words, with the sign
  uint32_t lx, ly;  // low words
  int32_t ix, iy;  // high words without the sign
};

PowWords powWords(double x, double y) {
  PowWords w;
  w.hx = hi(x);
  w.hy = hi(y);
  w.lx = lo(x);
  w.ly = lo(y);
  w.ix = w.hx & 0x7fffffff;
  w.iy = w.hy & 0x7fffffff;
  return w;
}

// Whether y is an integer, for a negative base: 0 not an integer, 1 odd,
// 2 even (0 for x >= 0, where it does not matter).
int yIntegerKind(const PowWords& w) {
  if (w.hx >= 0) return 0;
  if (w.iy >= 0x43400000) return 2;  // |y| >= 2^53
  if (w.iy < 0x3ff00000) return 0;   // |y| < 1
  const int k = (w.iy >> 20) - 0x3ff;
  if (k > 20) {
    const uint32_t j = w.ly >> (52 - k);
    if ((j << (52 - k)) == w.ly) return 2 - (int)(j & 1);
  } else if (w.ly == 0) {
    const int32_t j = w.iy >> (20 - k);
    if ((j << (20 - k)) == w.iy) return 2 - (int)(j & 1);
  }
  return 0;
}

// The exponents with a result of their own: y = +-inf, +-1, 2 and (for
// x >= 0) 1/2. True with the result in *r.
bool specialExponent(double x, double y, const PowWords& w, double* r) {
  if (w.ly != 0) return false;
  if (w.iy == 0x7ff00000) {  // y = +-inf
    if (((w.ix - 0x3ff00000) | (int32_t)w.lx) == 0) *r = 1.0;
    else if (w.ix >= 0x3ff00000) *r = w.hy >= 0 ? y : 0.0;
    else *r = w.hy < 0 ? -y : 0.0;
    return true;
  }
  if (w.iy == 0x3ff00000) {
    *r = w.hy < 0 ? 1.0 / x : x;
    return true;
  }
  if (w.hy == 0x40000000) {
    *r = x * x;
    return true;
  }
  if (w.hy == 0x3fe00000 && w.hx >= 0) {
    *r = std::sqrt(x);
    return true;
  }
  return false;
}

// The bases with a result of their own: x = +-0, +-inf and +-1 (a negative
// one to a non-integral power is NaN). True with the result in *r.
bool specialBase(double ax, const PowWords& w, int yisint, double* r) {
  if (!(w.lx == 0 && (w.ix == 0x7ff00000 || w.ix == 0 || w.ix == 0x3ff00000))) return false;
  double z = ax;
  if (w.hy < 0) z = 1.0 / z;
  if (w.hx < 0) {
    if (((w.ix - 0x3ff00000) | yisint) == 0)
      z = std::numeric_limits<double>::quiet_NaN();
    else if (yisint == 1)
      z = -z;
  }
  *r = z;
  return true;
}

// |y| > 2^31: the result overflows or underflows unless |1 - x| <= 2^-20,
// where log2(x) = t1 + t2 comes from the series of log(x). True with the
// overflowed or underflowed result in *r.
bool hugeExponentLimit(double ax, const PowWords& w, double* t1, double* t2, double* r) {
  const int32_t ix = w.ix, hy = w.hy;
  if (w.iy > 0x43f00000) {  // |y| > 2^64
    if (ix <= 0x3fefffff) return *r = hy < 0 ? kPowOverflowed : kPowUnderflowed, true;
    if (ix >= 0x3ff00000) return *r = hy > 0 ? kPowOverflowed : kPowUnderflowed, true;
  }
  if (ix < 0x3fefffff) return *r = hy < 0 ? kPowOverflowed : kPowUnderflowed, true;
  if (ix > 0x3ff00000) return *r = hy > 0 ? kPowOverflowed : kPowUnderflowed, true;
  const double t = ax - 1.0;
  const double v0 = (t * t) * (0.5 - t * (0.3333333333333333333333 - t * 0.25));
  const double u = kIvln2H * t;
  const double v = t * kIvln2L - v0 * kIvln2;
  *t1 = clearLo(u + v);
  *t2 = v - (*t1 - u);
  return false;
}

// log2(ax) = t1 + t2 in extra precision, for |y| <= 2^31: ax = 2^n m with m
// about 1 or 1.5, and log2(m) from the series in s = (m - b)/(m + b).
void log2Split(double ax, int32_t ix, double* t1, double* t2) {
  static const double bp[] = {1.0, 1.5};
  static const double dp_h[] = {0.0, 5.84962487220764160156e-01};
  static const double dp_l[] = {0.0, 1.35003920212974897128e-08};
  const double two53 = 9007199254740992.0;
  const double L1 = 5.99999999999994648725e-01, L2 = 4.28571428578550184252e-01,
               L3 = 3.33333329818377432918e-01, L4 = 2.72728123808534006489e-01,
               L5 = 2.30660745775561754067e-01, L6 = 2.06975017800338417784e-01;
  const double cp = 9.61796693925975554329e-01, cp_h = 9.61796700954437255859e-01,
               cp_l = -7.02846165095275826516e-09;
  int32_t n = 0;
  if (ix < 0x00100000) {  // subnormal x
    ax *= two53;
    n -= 53;
    ix = hi(ax);
  }
  n += (ix >> 20) - 0x3ff;
  const int32_t j = ix & 0x000fffff;
  int k;
  ix = j | 0x3ff00000;
  if (j <= 0x3988E) {
    k = 0;
  } else if (j < 0xBB67A) {
    k = 1;
  } else {
    k = 0;
    n += 1;
    ix -= 0x00100000;
  }
  ax = withHi(ax, ix);

  // ss = s_h + s_l = (x - 1)/(x + 1) or (x - 1.5)/(x + 1.5)
  double u = ax - bp[k];
  double v = 1.0 / (ax + bp[k]);
  const double ss = u * v;
  const double s_h = clearLo(ss);
  double t_h = std::bit_cast<double>((uint64_t)(uint32_t)(((ix >> 1) | 0x20000000) + 0x00080000 + (k << 18)) << 32);
  double t_l = ax - (t_h - bp[k]);
  const double s_l = v * ((u - s_h * t_h) - s_h * t_l);
  double s2 = ss * ss;
  double r = s2 * s2 * (L1 + s2 * (L2 + s2 * (L3 + s2 * (L4 + s2 * (L5 + s2 * L6)))));
  r += s_l * (s_h + ss);
  s2 = s_h * s_h;
  t_h = clearLo(3.0 + s2 + r);
  t_l = r - ((t_h - 3.0) - s2);
  u = s_h * t_h;
  v = s_l * t_h + t_l * ss;
  const double p_h = clearLo(u + v);
  const double p_l = v - (p_h - u);
  const double z_h = cp_h * p_h;
  const double z_l = cp_l * p_h + p_l * cp + dp_l[k];
  const double t = (double)n;
  *t1 = clearLo(((z_h + z_l) + dp_h[k]) + t);
  *t2 = z_l - (((*t1 - t) - dp_h[k]) - z_h);
}

// The limits of z = p_h + p_l = y log2(x): at or above 1024 the result
// overflows, at or below -1075 it underflows. True with that result in *r.
bool productLimit(double p_h, double p_l, double z, double* r) {
  const double ovt = 8.0085662595372944372e-17;
  const int32_t j = hi(z);
  const int32_t i = (int32_t)lo(z);
  if (j >= 0x40900000) {  // z >= 1024
    if (((j - 0x40900000) | i) != 0) return *r = kPowOverflowed, true;
    if (p_l + ovt > z - p_h) return *r = kPowOverflowed, true;
  } else if ((j & 0x7fffffff) >= 0x4090cc00) {  // z <= -1075
    if ((int32_t)(((uint32_t)j - 0xc090cc00u) | (uint32_t)i) != 0) return *r = kPowUnderflowed, true;
    if (p_l <= z - p_h) return *r = kPowUnderflowed, true;
  }
  return false;
}

// 2^(p_h + p_l), where z = p_h + p_l lies inside the limits; a subnormal
// result is scaled down at the end.
double exp2Split(double p_h, double p_l, double z) {
  const double P1 = 1.66666666666666019037e-01, P2 = -2.77777777770155933842e-03,
               P3 = 6.61375632143793436117e-05, P4 = -1.65339022054652515390e-06,
               P5 = 4.13813679705723846039e-08;
  const double lg2 = 6.93147180559945286227e-01, lg2_h = 6.93147182464599609375e-01,
               lg2_l = -1.90465429995776804525e-09;
  int32_t j = hi(z);
  const int32_t i = j & 0x7fffffff;
  int k = (i >> 20) - 0x3ff;
  int32_t n = 0;
  if (i > 0x3fe00000) {  // |z| > 0.5: n = [z + 0.5]
    n = j + (0x00100000 >> (k + 1));
    k = ((n & 0x7fffffff) >> 20) - 0x3ff;
    const double t = std::bit_cast<double>((uint64_t)(uint32_t)(n & ~(0x000fffff >> k)) << 32);
    n = ((n & 0x000fffff) | 0x00100000) >> (20 - k);
    if (j < 0) n = -n;
    p_h -= t;
  }
  double t = clearLo(p_l + p_h);
  const double u = t * lg2_h;
  const double v = (p_l - (t - p_h)) * lg2 + t * lg2_l;
  z = u + v;
  const double w = v - (z - u);
  t = z * z;
  const double t1 = z - t * (P1 + t * (P2 + t * (P3 + t * (P4 + t * P5))));
  const double r = (z * t1) / (t1 - 2.0) - (w + z * w);
  z = 1.0 - (r - z);
  j = hi(z) + (int32_t)((uint32_t)n << 20);
  if ((j >> 20) <= 0) return std::scalbn(z, n);  // subnormal result
  return withHi(z, hi(z) + (int32_t)((uint32_t)n << 20));
}

}  // namespace

// x to the power y in the classic table-free manner: log2(x) in extra
// precision, times y split in two halves, then 2^z. Overflow gives the host
// missing value and underflow 0 instead of an infinity or a subnormal.
double fdpow(double x, double y) {
  const PowWords w = powWords(x, y);
  if ((w.iy | (int32_t)w.ly) == 0) return 1.0;
  if (w.ix > 0x7ff00000 || (w.ix == 0x7ff00000 && w.lx != 0) || w.iy > 0x7ff00000 ||
      (w.iy == 0x7ff00000 && w.ly != 0))
    return x + y;  // a NaN argument

  const int yisint = yIntegerKind(w);
  double r;
  if (specialExponent(x, y, w, &r)) return r;
  const double ax = std::fabs(x);
  if (specialBase(ax, w, yisint, &r)) return r;

  // A negative base: NaN to a non-integral power, negative to an odd one.
  const int32_t neg = (w.hx >> 31) + 1;  // 0 for x < 0
  if ((neg | yisint) == 0) return std::numeric_limits<double>::quiet_NaN();
  double s = 1.0;
  if ((neg | (yisint - 1)) == 0) s = -1.0;

  double t1, t2;
  if (w.iy > 0x41e00000) {  // |y| > 2^31
    if (hugeExponentLimit(ax, w, &t1, &t2, &r)) return r;
  } else {
    log2Split(ax, w.ix, &t1, &t2);
  }

  // (y1 + y2) * (t1 + t2)
  const double y1 = clearLo(y);
  const double p_l = (y - y1) * t1 + y * t2;
  const double p_h = y1 * t1;
  const double z = p_l + p_h;
  if (productLimit(p_h, p_l, z, &r)) return r;
  return s * exp2Split(p_h, p_l, z);
}

double expchk(double x) {
  if (std::isnan(x)) return x;
  if (x > kExpMax) {
    qzRaise(kFaultOverflow);
    // continued by the handler: the final scaling would give +infinity
    return std::numeric_limits<double>::infinity();
  }
  if (x < kExpMin) return 0.0;
  if (std::fabs(x) < 2.710505e-20) return 1.0;
  int32_t n = (int32_t)(std::fabs(x) * 1.4426950408889634 + 0.5);
  if (x < 0) n = -n;
  const double g = (double)n * -0.6931471805599453 + x;
  const double z = g * g;
  const double p = g * ((1.6520330026827912e-5 * z + 0.006943600015117929) * z + 0.25);
  const double q = (0.0004958628849054413 * z + 0.05555386669690012) * z + 0.5;
  return zldexp(0.5 + p / (q - p), n + 1);
}

double powchk(double x, double y) {
  if (x == 0.0) {
    if (y == 0.0) return 1.0;
    if (y < 0.0) {
      // 1/0: the same fault as any other division by zero
      qzRaise(kFaultDivZero);
      return kMaxDouble;
    }
    return 0.0;
  }
  if (std::fabs(y) > kIntMax) {
    if (x < 0) {
      qzRaise(kFaultDomain);
      return kMaxDouble;
    }
    const double t = std::log(x) * y;
    if (t > kLogMaxDouble) {
      qzRaise(kFaultOverflow);
      return kMaxDouble;
    }
    if (t < kExpMin) return 0.0;
    return expchk(t);
  }
  if (!std::isnan(y)) {
    int64_t n = (int64_t)(int32_t)y;
    if ((double)n == y) {
      if (n < 0) {
        x = 1.0 / x;
        n = -n;
      }
      return squaring(x, n);
    }
    if (x < 0) {
      qzRaise(kFaultDomain);
      return kMaxDouble;
    }
  }
  return fdpow(x, y);
}

double safepow(double x, double y, int32_t* status) {
  *status = 0;
  if (y > 0) {
    if (x == 0.0) return 0.0;
    if (y == 1.0) return x;
  } else {
    if (x == 0.0) {
      *status = 3;
      return kMissing;
    }
    if (y == 0.0) return 1.0;
  }
  const double a = std::fabs(x);
  const bool neg = x < 0;
  const double m = std::fabs(y);
  bool integral = false, odd = false;
  int64_t n = 0;
  if (m < kIntMax) {
    n = (int64_t)m;
    integral = (double)n == m;
  }
  if (integral) {
    odd = (n & 1) != 0;
    if (a == 1.0) return (neg && odd) ? -1.0 : 1.0;
  } else {
    if (neg) {
      *status = 2;
      return kMissing;
    }
    if (a == 1.0) return 1.0;
  }
  if (m >= kSqrtMaxDoubleRoundedUp) {
    if ((a > 1.0) == (y > 0)) {
      *status = 1;
      return kMissing;
    }
    return 0.0;
  }
  const double t = 1.0000000000000007 * y * std::log(a);
  if (t >= kLogMaxDouble) {
    *status = 1;
    return kMissing;
  }
  if (t <= kExpMin) return 0.0;
  double r;
  if (integral && std::fabs(t) < 72.0873067782343) {
    r = squaring(a, n);
    if (y < 0) r = 1.0 / r;
  } else {
    r = powchk(a, y);
  }
  return (neg && odd) ? -r : r;
}

double tanhcw(double x) {
  const double a = std::fabs(x);
  double r;
  if (a > 25.3) {
    r = 1.0;
  } else if (a > 0.5493061443340549) {
    const double s = 1.0 / (expchk(a + a) + 1.0);
    r = (0.5 - s) + (0.5 - s);
  } else if (a >= 2.3e-10) {
    const double g = a * a;
    r = a + ((((-0.9643749277722548 * g - 9.922592967223608e1) * g - 1613.4119023996227) * g) /
             (((g + 112.74474380534949) * g + 2233.7720718962314) * g + 4840.235707198869)) *
                a;
  } else {
    r = a;
  }
  return x < 0 ? -r : r;
}

double acoschk(double x) {
  static const double b[] = {1.5707963267948966, 0.7853981633974483};
  static const double a[] = {0.0, 0.7853981633974483};
  double y = std::fabs(x);
  int i = 1;
  if (y >= 2.3e-10) {
    double g;
    if (y > 0.5) {
      i = 0;
      if (y > 1.0) return matherr_report(1, "acos", x, 0.0, 0.0);
      g = zldexp(1.0 - y, -1);
      y = -(std::sqrt(g) + std::sqrt(g));
    } else {
      g = y * y;
    }
    const double p =
        ((((-0.6967457344735065 * g + 10.152522233806463) * g - 39.68886299750488) * g + 57.20822787789173) * g -
         27.368494524164255) *
        g;
    const double q =
        ((((g - 23.823859153670238) * g + 150.95270841030606) * g - 381.8630336175015) * g + 417.14430248260413) *
            g -
        164.2109671449856;
    y = y + (p / q) * y;
  }
  if (x < 0) return (y + b[i]) + b[i];
  return a[i] + (a[i] - y);
}

double asinchk(double x) {
  if (x >= -1.0 && x <= 1.0) return std::asin(x);
  // the overflow reaches the floating-point unit as well as the host
  volatile double big = kSqrtMaxDoubleRoundedUp;
  volatile double over = big * 0.1 * big * big;
  (void)over;
  qzRaise(kFaultOverflow);
  return kMissing;
}

double matherr_report(int32_t kind, const char* name, double arg1, double arg2, double result) {
  const MathErrRecord rec{kind, name, arg1, arg2, result};
  matherr_raise(&rec);
  return rec.result;
}

int matherr_raise(const MathErrRecord* record) {
  if (record->kind == 2)
    qzRaise(kFaultOverflow);
  else if (record->kind != 3)
    qzRaise(kFaultInvalid);
  return 0;
}
