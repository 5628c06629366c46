#include "minihost/tables/numread.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "minihost/tables/pow5_read_table.h"

namespace minihost::tables {

namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

static_assert(std::size(pow5read::kPow5) == pow5read::kLast - pow5read::kFirst + 1);

constexpr uint64_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The value of eight digit bytes (digit values, the first digit the lowest
// byte), combined in pairs, fours, then all eight.
inline uint64_t eightDigits(uint64_t v) {
  v = v * 10 + (v >> 8);
  return ((v & 0x000000FF000000FFu) * (100 + (1000000ull << 32)) +
          ((v >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32))) >> 32;
}

// Adds the run of digits at p to m (m * 10^digits + their value, modulo
// 2^64), eight at a time where eight bytes remain, the last few of the run
// from the same eight bytes; returns its end.
inline const char* digitRun(const char* p, const char* e, uint64_t& m) {
  while (e - p >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    // a byte '0'..'9' has high nibble 3, and adding 6 leaves it 3: the
    // bytes of `bad` are zero up to the first other byte (a carry out of a
    // byte 0xFA..0xFF only reaches the bytes after that one)
    const uint64_t bad =
        ((v & 0xF0F0F0F0F0F0F0F0u) | (((v + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) ^ 0x3333333333333333u;
    v -= 0x3030303030303030u;
    if (bad == 0) {
      m = m * 100000000u + eightDigits(v);
      p += 8;
      continue;
    }
    // k < 8 digits, then the end of the run: shifted up, they are the last
    // digits of eight whose first 8 - k are zeros
    const int k = std::countr_zero(bad) >> 3;
    if (k) m = m * kPow10Int[k] + eightDigits(v << (8 * (8 - k)));
    return p + k;
  }
  for (; p < e && (unsigned)(*p - '0') < 10; ++p) m = m * 10 + (uint64_t)(*p - '0');
  return p;
}

const char* libraryRead(const char* s, const char* e, double& out) {
  const auto r = std::from_chars(s, e, out);
  if (r.ec != std::errc() || !std::isfinite(out)) return nullptr;
  return r.ptr;
}

// w * 10^q (w nonzero, q in the table's range) as a double when the
// product with the table's power of five decides the rounding; false when
// it does not, or the result is not a normal double.
//
// With w shifted up to its top bit (wn = w * 2^lz) and T = floor(5^q * 2^s)
// of 128 bits, the true value wn * 5^q * 2^s lies in [P, P + wn) where
// P = wn * T (exactly P when T is exact). P has 191 or 192 bits; its top 54
// are the 53 bits of the double and the rounding bit. When P and
// P + wn - 1 share those 54 bits, the rounding is decided, except for a
// rounding bit with nothing below it in P: a tie when T is exact (to even),
// undecided otherwise.
bool productRead(uint64_t w, int q, double& out) {
  const pow5read::Pow128& t = pow5read::kPow5[q - pow5read::kFirst];
  const int lz = std::countl_zero(w);
  const uint64_t wn = w << lz;
  const unsigned __int128 a = (unsigned __int128)wn * t.lo, b = (unsigned __int128)wn * t.hi;
  const uint64_t p0 = (uint64_t)a;
  const unsigned __int128 mid = (b & ~uint64_t(0)) + (a >> 64);
  const uint64_t p1 = (uint64_t)mid;
  const uint64_t p2 = (uint64_t)(b >> 64) + (uint64_t)(mid >> 64);
  // the upper end, P + wn - 1
  const uint64_t u0 = p0 + (wn - 1);
  const uint64_t c0 = u0 < p0;
  const uint64_t u1 = p1 + c0;
  const uint64_t c1 = c0 && u1 == 0;
  const uint64_t u2 = p2 + c1;
  if (u2 < p2) return false;   // past 192 bits
  const int top = (int)(p2 >> 63);   // 1: P has 192 bits
  const int cut = 9 + top;           // bits of p2 below the 54
  if ((p2 >> cut) != (u2 >> cut)) return false;
  const uint64_t lead = p2 >> cut;   // 54 bits
  uint64_t mant = lead >> 1;
  const bool below = (p2 & ((uint64_t(1) << cut) - 1)) != 0 || p1 != 0 || p0 != 0;
  if (lead & 1) {
    if (below) {
      ++mant;
    } else {
      const bool exact = q >= 0 && q <= 55;
      if (!exact) return false;
      mant += mant & 1;
    }
  }
  // P ~ lead * 2^(137 + top); the value is P * 2^(q - s - lz).
  int e2 = 138 + top + q - t.shift - lz;
  if (mant == (uint64_t(1) << 53)) {
    mant >>= 1;
    ++e2;
  }
  const int biased = e2 + 52 + 1023;
  if (biased < 1 || biased > 2046) return false;
  const uint64_t bits = ((uint64_t)biased << 52) | (mant & ((uint64_t(1) << 52) - 1));
  out = std::bit_cast<double>(bits);
  return true;
}

}  // namespace

const char* readDecimal(const char* p, const char* e, double& out) {
  const char* const s = p;
  const bool neg = p < e && *p == '-';
  if (neg) ++p;
  // m: the significant digits (leading zeros skipped), exact while there
  // are at most 19 of them; sig: how many.
  uint64_t m = 0;
  int exp10 = 0;
  const char* d = p;
  while (p < e && *p == '0') ++p;
  const char* nz = p;
  p = digitRun(p, e, m);
  int sig = (int)(p - nz);
  bool plain = p > d;
  if (plain && p < e && *p == '.') {
    const char* f = ++p;
    if (sig == 0)
      while (p < e && *p == '0') ++p;
    const char* fs = p;
    p = digitRun(p, e, m);
    sig += (int)(p - fs);
    exp10 = -(int)(p - f);
    plain = p > f;
  }
  if (plain && p < e && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    const bool eneg = q < e && *q == '-';
    if (q < e && (*q == '-' || *q == '+')) ++q;
    plain = q < e && (unsigned)(*q - '0') < 10;
    int x = 0;
    for (; q < e && (unsigned)(*q - '0') < 10; ++q)
      if (x < 100000) x = x * 10 + (*q - '0');
    exp10 += eneg ? -x : x;
    p = q;
  }
  if (!plain || sig > 19) return libraryRead(s, e, out);
  if (m == 0) {
    out = neg ? -0.0 : 0.0;
    return p;
  }
  // Few digits and a small power: m and 10^k are exact doubles, and one
  // multiplication or division rounds correctly.
  if (m <= (uint64_t(1) << 53) && exp10 >= -22 && exp10 <= 22) {
    const double v = exp10 < 0 ? (double)m / kPow10[-exp10] : (double)m * kPow10[exp10];
    out = neg ? -v : v;
    return p;
  }
  double v = 0;
  if (exp10 >= pow5read::kFirst && exp10 <= pow5read::kLast && productRead(m, exp10, v)) {
    out = neg ? -v : v;
    return p;
  }
  return libraryRead(s, e, out);
}

}  // namespace minihost::tables
