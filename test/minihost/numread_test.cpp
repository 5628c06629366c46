// The decimal reader (readDecimal) against the C library's strtod, bit for
// bit, wherever strtod reads a normal double (elsewhere against from_chars,
// whose range errors the reader keeps): a table of hard texts (ties between two doubles at 17 to 19 digits,
// the largest and smallest normal doubles and their neighbours, powers of
// ten at both ends of the table of powers, exponents written with many
// digits, zeros of both signs, the texts it must refuse), then random
// texts of every kind the data files hold: the shortest round-trip texts
// of random doubles and of random bit patterns, texts of 17 to 19 random
// digits with a random exponent, and the midpoints between neighbouring
// doubles written out to 19 digits, which sit next to a rounding boundary.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "minihost/tables/numread.h"

namespace {

using minihost::tables::readDecimal;

// The reading the reader must give: strtod's value and end where that is a
// normal double; where it is not (underflow, overflow, no number), the
// reader answers as from_chars does, which reports the range errors: null
// for them, else its value and end.
bool libraryValue(const std::string& t, double& v, size_t& used) {
  char* end = nullptr;
  errno = 0;
  v = std::strtod(t.c_str(), &end);
  used = (size_t)(end - t.c_str());
  if (used > 0 && errno == 0 && std::isnormal(v) && t[0] != '+' && t[0] != '.' && t[0] != ' ') return true;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  used = (size_t)(r.ptr - t.data());
  return r.ec == std::errc() && std::isfinite(v);
}

// Counts the texts whose value (bits) or end differ from strtod's.
int mismatches(const std::vector<std::string>& texts, std::string* first) {
  int bad = 0;
  for (const std::string& t : texts) {
    double want = 0, got = 0;
    size_t used = 0;
    const bool ok = libraryValue(t, want, used);
    const char* end = readDecimal(t.data(), t.data() + t.size(), got);
    const bool same = ok ? end == t.data() + used && std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(want)
                         : end == nullptr;
    if (!same && bad++ == 0 && first) *first = t;
  }
  return bad;
}

std::string shortest(double v) {
  char buf[64];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

TEST(DecimalReader, HardTextsReadAsTheCLibraryReadsThem) {
  const std::vector<std::string> texts = {
      // ties between neighbouring doubles, exactly halfway, both ways of even
      "9007199254740993", "9007199254740995", "9007199254740993e0", "18014398509481986",
      "18014398509481990", "1.8014398509481986e16", "9223372036854775807", "9223372036854775808",
      "1152921504606846977", "4.9406564584124654e-324", "2.4703282292062327e-324",
      // just off the ties
      "9007199254740992.9999", "9007199254740993.0001", "1.0000000000000002", "1.00000000000000011",
      "1.00000000000000011102230246251565404236316680908203125", "0.1", "0.2", "0.3", "0.30000000000000004",
      "1e23", "8.988465674311579e307", "9.999999999999999e22", "1.7976931348623157e308",
      "1.7976931348623158e308", "1.7976931348623159e308", "179769313486231570000000000000000000000e270",
      "2.2250738585072014e-308", "2.2250738585072011e-308", "2.2250738585072009e-308", "4.9e-324",
      "1e-342", "1e-343", "1e-400", "1e308", "1e309", "1e-307", "1e-308", "1e-22", "1e22", "1e-23", "123456789e-330",
      "1234567890123456789e-342", "1234567890123456789e289", "9999999999999999999e288",
      "0.000000000000000000000000000001", "1000000000000000000000000000000", "7.2057594037927933e16",
      "3.4028234663852886e38", "6.103515625e-05", "4.35679388e-322", "123.456e-000000000000001",
      "1e0000000000000000000022", "5e-1", "-5e-1", "0", "-0", "0.0", "-0.000", "0e999999", "00000.5",
      "-1.5e+10", "1.5E-10", "12345678901234567890", "123456789012345678901234567890e-10",
      // what the reader must refuse or stop early in, as strtod does
      "", "-", "e5", "1e", "1e+", "1.", "1.e5", "inf", "nan", "-inf", "1.5x", "1e5.5", "--1", "+1", ".5",
  };
  std::string first;
  EXPECT_EQ(mismatches(texts, &first), 0) << "first: \"" << first << "\"";
}

TEST(DecimalReader, RandomTextsOfEveryKindReadAsTheCLibraryReadsThem) {
  std::mt19937_64 g(20261216);
  std::normal_distribution<double> n(0, 1);
  std::vector<std::string> texts;
  char buf[64];
  for (int i = 0; i < 200000; ++i) {
    // shortest texts of data-like values and of any double
    texts.push_back(shortest(std::ldexp(n(g), (int)(g() % 40) - 20)));
    double any = std::bit_cast<double>(g());
    if (std::isfinite(any)) texts.push_back(shortest(any));
    // 17 to 19 random digits with an exponent anywhere in the table's range
    std::string d = std::to_string(1 + g() % 9);
    const int nd = 17 + (int)(g() % 3);
    while ((int)d.size() < nd) d += (char)('0' + g() % 10);
    const int x = (int)(g() % 660) - 350;
    texts.push_back(d.substr(0, 1) + "." + d.substr(1) + "e" + std::to_string(x));
    // the midpoint of two neighbouring doubles to 19 digits: on a boundary
    // (exact in the 64-bit significand of long double)
    const double a = std::bit_cast<double>(g() >> 2 | (uint64_t(1) << 60));
    const long double mid = (long double)a + ((long double)std::nextafter(a, INFINITY) - (long double)a) / 2;
    std::snprintf(buf, sizeof buf, "%.18Le", mid);
    texts.push_back(buf);
    std::snprintf(buf, sizeof buf, "%.18e", a);
    texts.push_back(buf);
  }
  std::string first;
  EXPECT_EQ(mismatches(texts, &first), 0) << "first: \"" << first << "\"";
}

// Numbers inside a longer text, as a record of a data file holds them: the
// reader sees the bytes after the number (a run of digits ends inside the
// eight bytes it looks at), so every length of the integer and fraction
// runs is read with each byte that can end a run after it: separators,
// the bytes next to the digits ('/' and ':'), and bytes whose sum with 6
// carries out (0xFA..0xFF). Value and end as from_chars gives them.
TEST(DecimalReader, DigitRunsEndedByEveryKindOfByteInsideARecord) {
  std::mt19937_64 g(20261217);
  const std::string enders[] = {",", "\n", "\r\n", "/", ":", " ", "\"", "\xFA", "\xFF", "e", "e7,", "E-3\n", "x"};
  const auto digits = [&](int n) {
    std::string d;
    for (int k = 0; k < n; ++k) d += (char)('0' + g() % 10);
    return d;
  };
  int checked = 0, bad = 0;
  std::string first;
  for (int whole = 1; whole <= 20; ++whole)
    for (int frac = 0; frac <= 20; ++frac)
      for (const std::string& end : enders)
        for (int sign = 0; sign < 2; ++sign) {
          std::string number = (sign ? "-" : "") + digits(whole);
          if (frac) number += "." + digits(frac);
          // the record's next fields follow, so at least eight bytes remain
          const std::string text = number + end + "12345678,9.25\n";
          double want = 0, got = 0;
          const auto r = std::from_chars(text.data(), text.data() + text.size(), want);
          const char* e = readDecimal(text.data(), text.data() + text.size(), got);
          ++checked;
          const bool same = r.ec == std::errc() ? e == r.ptr && std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(want)
                                                : e == nullptr;
          if (!same && bad++ == 0) first = text;
        }
  EXPECT_EQ(checked, 20 * 21 * 13 * 2);
  EXPECT_EQ(bad, 0) << "first: \"" << first << "\"";
}
