// Shortest round-trip digits by a 128-bit product with a power of ten.
//
// A finite nonzero double is m * 2^e2. Every real in the rounding interval
// around it (half the gap to each neighbour, the ends included when m is
// even, as round-to-nearest-even reads them) reads back as the same double.
// With the bounds and the value scaled by 4 (so that the half gaps are
// integers) and then by 10^-q, the floors of the three give integers vm <=
// vr <= vp; dropping the last decimal digit of all three while a multiple
// of ten stays inside the interval leaves the fewest digits that read back,
// and rounding the value's own digits there (to nearest, ties to even; up
// when the floor falls below the interval) picks the closest of them.
//
// The scaling by 10^-q is a multiply by a power of five and a shift: exact
// in 128-bit integers for the powers up to 5^27, a product with a 128-bit
// power from pow10_table.h beyond. Those products are short of the exact
// value by less than 2^-69 of a unit (or over by as little), so the floor
// and the comparison with a half unit are exact unless the fraction's first
// 64 bits sit on the edge; that case (which no double is known to reach)
// takes the library's formatter, as do infinities and NaNs.
#include "minihost/tables/numtext.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "minihost/tables/pow10_table.h"

namespace minihost::tables {
namespace {

using u128 = unsigned __int128;

constexpr int kExactPow5 = 27;  // 5^27 < 2^63

constexpr auto kPow5 = [] {
  struct {
    uint64_t v[kExactPow5 + 1];
  } t{};
  t.v[0] = 1;
  for (int i = 1; i <= kExactPow5; ++i) t.v[i] = t.v[i - 1] * 5;
  return t;
}();

constexpr auto kPow10 = [] {
  struct {
    uint64_t v[20];
  } t{};
  t.v[0] = 1;
  for (int i = 1; i < 20; ++i) t.v[i] = t.v[i - 1] * 10;
  return t;
}();

static_assert(pow10::kPow5BigFirst == kExactPow5 + 1 && pow10::kPow5InvFirst == kExactPow5 + 1);
static_assert(std::size(pow10::kPow5Big) == pow10::kPow5BigLast - pow10::kPow5BigFirst + 1);
static_assert(std::size(pow10::kPow5InvBig) == pow10::kPow5InvLast - pow10::kPow5InvFirst + 1);

constexpr char kTwoDigits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The fraction of the scaled value against a half.
enum Rest : uint8_t { kNothing, kBelowHalf, kHalf, kAboveHalf };

// x * (hi:lo) >> shift, for shift >= 64, as 64 integer bits and the first
// 64 bits of the fraction.
struct Fixed64 {
  uint64_t whole;
  uint64_t frac;
};
inline Fixed64 mulShift(uint64_t x, const pow10::Pow128& m, int shift) {
  const u128 lo = (u128)x * m.lo;
  const u128 hi = (u128)x * m.hi;
  const u128 mid = (lo >> 64) + (uint64_t)hi;  // no overflow: both < 2^64
  const uint64_t w0 = (uint64_t)lo;
  const uint64_t w1 = (uint64_t)mid;
  const uint64_t w2 = (uint64_t)(hi >> 64) + (uint64_t)(mid >> 64);
  const u128 top = ((u128)w2 << 64) | w1;
  const int r = shift - 64;
  const u128 z = r >= 64 ? top >> (r - 64) : (top << (64 - r)) | (w0 >> r);
  return {(uint64_t)(z >> 64), (uint64_t)z};
}

struct Decimal {
  uint64_t digits;
  int exp10;
};

// The scaled bounds and value: floors, whether the bounds are integers,
// and the value's fraction.
struct Scaled {
  uint64_t vm, vr, vp;
  bool vmExact, vpExact;
  Rest rest;
};

// The scaling for the magnitudes outside 10^-27 .. 2^58 or so (out of
// line: data rarely has them); false when the approximate product cannot
// decide.
[[gnu::noinline]] bool scaleFar(uint64_t mm, uint64_t mv, uint64_t mp, int e, int q, Scaled& r) {
  r.vmExact = r.vpExact = false;
  if (q > 0 && q <= kExactPow5) {
    // mv * 2^e / 10^q = (mv * 2^(e-q)) / 5^q, e - q at most 66
    const int s = e - q;
    const uint64_t d = kPow5.v[q];
    const u128 nm = (u128)mm << s, nr = (u128)mv << s, np = (u128)mp << s;
    r.vm = (uint64_t)(nm / d);
    r.vr = (uint64_t)(nr / d);
    r.vp = (uint64_t)(np / d);
    r.vmExact = nm - (u128)r.vm * d == 0;
    r.vpExact = np - (u128)r.vp * d == 0;
    const uint64_t rr = (uint64_t)(nr - (u128)r.vr * d);
    r.rest = rr == 0 ? kNothing : rr < d - rr ? kBelowHalf : kAboveHalf;  // d is odd: never a half
  } else if (q < 0) {
    // 5^-q = M * 2^t + (less than 2^t): the product falls short. None of
    // the three is an integer or a half here (the shift exceeds the bits
    // of the mantissa), so only the edge of the fraction is in doubt.
    const pow10::Pow128& p = pow10::kPow5Big[-q - pow10::kPow5BigFirst];
    const int shift = q - e - p.shift;
    const Fixed64 a = mulShift(mm, p, shift), c = mulShift(mv, p, shift), b = mulShift(mp, p, shift);
    constexpr uint64_t kEdge = ~uint64_t{0};
    if (a.frac == kEdge || c.frac == kEdge || b.frac == kEdge || c.frac == kEdge >> 1) return false;
    r.vm = a.whole;
    r.vr = c.whole;
    r.vp = b.whole;
    r.rest = c.frac > kEdge >> 1 ? kAboveHalf : kBelowHalf;
  } else {
    // 2^t / 5^q rounded up: the product is over. 5^q divides none of the
    // three (5^q > 2^57), so none is an integer or a half.
    const pow10::Pow128& p = pow10::kPow5InvBig[q - pow10::kPow5InvFirst];
    const int shift = p.shift - (e - q);
    const Fixed64 a = mulShift(mm, p, shift), c = mulShift(mv, p, shift), b = mulShift(mp, p, shift);
    constexpr uint64_t kHalfFrac = uint64_t{1} << 63;
    if (a.frac == 0 || c.frac == 0 || b.frac == 0 || c.frac == kHalfFrac) return false;
    r.vm = a.whole;
    r.vr = c.whole;
    r.vp = b.whole;
    r.rest = c.frac > kHalfFrac ? kAboveHalf : kBelowHalf;
  }
  return true;
}

// The shortest digits of m * 2^e2 (m > 0); false when the approximate
// product cannot decide (the caller then formats another way).
bool shortestDigits(uint64_t m, int e2, bool lowerGapHalved, Decimal& out) {
  const bool even = (m & 1) == 0;
  const uint64_t mv = 4 * m, mp = mv + 2, mm = mv - (lowerGapHalved ? 1 : 2);
  const int e = e2 - 2;
  const int q = (e * 78913) >> 18;  // floor(e * log10(2)) for |e| < 1700
  uint64_t vm, vr, vp;
  bool vmExact, vpExact;
  Rest rest;
  if (q <= 0 && -q <= kExactPow5) [[likely]] {
    const int s = q - e;  // mv * 2^e * 10^-q = mv * 5^-q / 2^s
    const uint64_t p5 = kPow5.v[-q];
    if (s <= 0) {  // an integer already (the scaled value stays below 2^64)
      vm = (mm * p5) << -s;
      vr = (mv * p5) << -s;
      vp = (mp * p5) << -s;
      vmExact = vpExact = true;
      rest = kNothing;
    } else {
      const u128 pm = (u128)mm * p5, pr = (u128)mv * p5, pp = (u128)mp * p5;
      vm = (uint64_t)(pm >> s);
      vr = (uint64_t)(pr >> s);
      vp = (uint64_t)(pp >> s);
      // The fractions, their first bit at the top of a 64-bit word (s is
      // at most 62 for the powers up to 5^27).
      const uint64_t fr = (uint64_t)pr << (64 - s);
      vmExact = ((uint64_t)pm << (64 - s)) == 0;
      vpExact = ((uint64_t)pp << (64 - s)) == 0;
      constexpr uint64_t half = uint64_t{1} << 63;
      rest = (Rest)((fr != 0) + (fr >= half) + (fr > half));  // no branch: the fraction is random
    }
  } else {
    Scaled r;
    if (!scaleFar(mm, mv, mp, e, q, r)) return false;
    vm = r.vm;
    vr = r.vr;
    vp = r.vp;
    vmExact = r.vmExact;
    vpExact = r.vpExact;
    rest = r.rest;
  }

  vp -= (uint64_t)(!even & vpExact);  // the upper end itself reads back only when m is even
  const uint64_t vr0 = vr, vm0 = vm;
  int removed = 0;
  while (vp / 100 > vm / 100) {
    vr /= 100;
    vp /= 100;
    vm /= 100;
    removed += 2;
  }
  if (vp / 10 > vm / 10) {  // at most once after the pairs
    vr /= 10;
    vp /= 10;
    vm /= 10;
    ++removed;
  }
  // Whether the lower end is a candidate: it reads back (m even) and is a
  // multiple of the unit; then its trailing zeros go too.
  bool vmTrailingZeros = even && vmExact && vm0 == vm * kPow10.v[removed];
  if (vmTrailingZeros) {
    while (vm != 0 && vm % 10 == 0) {
      vr /= 10;
      vp /= 10;
      vm /= 10;
      ++removed;
    }
  }
  // The value's dropped part (the dropped digits, then the fraction)
  // against half the unit: up when above, to even when exactly half.
  const uint64_t unit = kPow10.v[removed];
  const uint64_t dropped2 = 2 * (vr0 - vr * unit);
  const bool odd = (vr & 1) != 0;
  // (bitwise operators: no branches on the random digits)
  bool up;
  if (removed == 0)
    up = (rest == kAboveHalf) | ((rest == kHalf) & odd);
  else
    up = (dropped2 > unit) | ((dropped2 == unit) & ((rest != kNothing) | odd));
  up = up | ((vr == vm) & !vmTrailingZeros);
  out.digits = vr + (up ? 1 : 0);
  out.exp10 = q + removed;
  return true;
}

inline int decimalLength(uint64_t v) {
  const int t = (std::bit_width(v | 1) * 1233) >> 12;  // floor or one short of it
  return t + (t < 20 && v >= kPow10.v[t] ? 1 : 0);
}

// The eight digits of v < 10^8 at p (leading zeros written): v / 10^6 in
// fixed point with 48 fraction bits (the factor rounded up), a pair of
// digits from the integer part, then the fraction times 100 for each next
// pair. The error of the rounded factor stays below what would change a
// digit for every v < 10^8 (checked for all of them).
inline void put8(char* p, uint32_t v) {
  constexpr uint64_t kMask = (uint64_t{1} << 48) - 1;
  uint64_t y = (uint64_t)v * 281474977u;  // ceil(2^48 / 10^6)
  std::memcpy(p, kTwoDigits + 2 * (y >> 48), 2);
  y = (y & kMask) * 100;
  std::memcpy(p + 2, kTwoDigits + 2 * (y >> 48), 2);
  y = (y & kMask) * 100;
  std::memcpy(p + 4, kTwoDigits + 2 * (y >> 48), 2);
  y = (y & kMask) * 100;
  std::memcpy(p + 6, kTwoDigits + 2 * (y >> 48), 2);
}

// The decimal digits of v (< 10^17: a shortest form has at most 17) at p,
// padded with zeros to 17.
inline void put17(char* p, uint64_t v) {
  const uint64_t h = v / 100000000, hh = h / 100000000;
  p[0] = (char)('0' + hh);
  put8(p + 1, (uint32_t)(h - hh * 100000000));
  put8(p + 9, (uint32_t)(v - h * 100000000));
}

// The decimal digits of v, without leading zeros, ending at end.
inline void putDigits(char* end, uint64_t v) {
  while (v >= 100000000) {
    const uint64_t h = v / 100000000;
    end -= 8;
    put8(end, (uint32_t)(v - h * 100000000));
    v = h;
  }
  uint32_t w = (uint32_t)v;
  while (w >= 100) {
    const uint32_t h = w / 100;
    end -= 2;
    std::memcpy(end, kTwoDigits + 2 * (w - 100 * h), 2);
    w = h;
  }
  if (w >= 10) {
    end -= 2;
    std::memcpy(end, kTwoDigits + 2 * w, 2);
  } else {
    *--end = (char)('0' + w);
  }
}

// The decimal digits of v (< 10^38) at p; returns their end.
char* putInteger(char* p, u128 v) {
  constexpr uint64_t k19 = 10000000000000000000ull;
  if (v <= ~uint64_t{0}) {
    const uint64_t w = (uint64_t)v;
    const int n = decimalLength(w);
    putDigits(p + n, w);
    return p + n;
  }
  const u128 hi = v / k19;
  const uint64_t lo = (uint64_t)(v - hi * k19);
  p = putInteger(p, hi);
  std::memset(p, '0', 19);
  putDigits(p + 19, lo);
  return p + 19;
}

// The layout: fixed when not longer than scientific. A fixed form with no
// fraction shows the double's exact integer value.
char* layout(char* p, const Decimal& d, uint64_t m, int e2) {
  const int n = decimalLength(d.digits);
  const int x = d.exp10 + n - 1;  // the scientific exponent
  const int ax = x < 0 ? -x : x;
  const int sciLen = n + (n > 1 ? 1 : 0) + 2 + (ax >= 100 ? 3 : 2);
  const int fixedLen = x >= 0 ? (n <= x + 1 ? x + 1 : n + 1) : n + 1 - x;
  if (fixedLen <= sciLen && x >= n - 1) {
    const u128 whole = e2 >= 0 ? (u128)m << e2 : (u128)(m >> -e2);
    return putInteger(p, whole);
  }
  // The digits padded to 17, then placed with fixed-size copies (no calls,
  // no branches on the count): each part is at most 16 digits and the
  // copies stay within the buffer and the room.
  char dig[41];
  put17(dig, d.digits);
  std::memset(dig + 17, '0', sizeof dig - 17);
  const char* first = dig + 17 - n;
  if (fixedLen <= sciLen) {
    if (x >= 0) {  // ddd.ddd
      std::memcpy(p, first, 16);
      p[x + 1] = '.';
      std::memcpy(p + x + 2, first + x + 1, 16);
      return p + n + 1;
    }
    // 0.000ddd: at most three zeros after the point (four would make the
    // scientific form shorter); the digits overwrite the spare ones.
    std::memcpy(p, "0.0000", 6);
    std::memcpy(p + 1 - x, first, 24);
    return p + fixedLen;
  }
  // d.ddde+xx
  p[0] = first[0];
  char* q = p + 1;
  if (n > 1) {
    *q = '.';
    std::memcpy(q + 1, first + 1, 16);
    q += n;
  }
  *q++ = 'e';
  *q++ = x < 0 ? '-' : '+';
  if (ax >= 100) {
    *q++ = (char)('0' + ax / 100);
    std::memcpy(q, kTwoDigits + 2 * (ax % 100), 2);
  } else {
    std::memcpy(q, kTwoDigits + 2 * ax, 2);
  }
  return q + 2;
}

char* libraryText(char* p, double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const size_t n = (size_t)(r.ptr - buf);
  std::memcpy(p, buf, n);
  return p + n;
}

}  // namespace

char* writeNumberText(char* p, double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  const int biased = (int)((bits >> 52) & 0x7FF);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  if (biased == 0x7FF) return libraryText(p, v);
  char* const start = p;
  if (bits >> 63) *p++ = '-';
  if (biased == 0 && fraction == 0) {
    *p++ = '0';
    return p;
  }
  const uint64_t m = biased == 0 ? fraction : fraction | (uint64_t{1} << 52);
  const int e2 = (biased == 0 ? 1 : biased) - 1075;
  Decimal d;
  if (e2 <= 0 && e2 >= -52 && (m & ((uint64_t{1} << -e2) - 1)) == 0) {
    // An integer below 2^53: its own digits are the shortest.
    d.digits = m >> -e2;
    d.exp10 = 0;
    while (d.digits % 10 == 0) {
      d.digits /= 10;
      ++d.exp10;
    }
  } else if (!shortestDigits(m, e2, fraction == 0 && biased > 1, d)) {
    return libraryText(start, v);
  }
  return layout(p, d, m, e2);
}

}  // namespace minihost::tables
