/*
 * Checks a set of helpers for strings of 16-bit units: length, copy, fill, comparison, searches,
 * case mapping and blank-padded ordering. Text is built by U and handed over through P as a plain
 * unit pointer, mostly with an explicit length, so a test can also pass a length shorter than the
 * text. Case mapping is checked unit by unit, then over whole strings in place, before and after
 * the fake host offers its own mapper. Expected values are written out by hand, except where the
 * host's mapper supplies them.
 */
#include "tarvelix/frame/wstr.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "test/support/fakehost.h"

namespace {

// Widens each byte to one unit. The step through unsigned char keeps bytes above 127 at 0x80 to
// 0xFF; a signed char would extend to 0xFFxx. It stops at the first zero byte.
std::u16string U(const char* s) {
  std::u16string r;
  while (*s) r.push_back((char16_t)(unsigned char)*s++);
  return r;
}
// Borrows the string's storage, so the string must outlive the pointer. P(U("a")) inside a call
// works because the temporary lives until the full expression ends.
const uint16_t* P(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.data()); }

TEST(Wstr, LengthCopyFillCompare) {
  const std::u16string t = U("abc");
  EXPECT_EQ(zwcslen(P(t)), 3u);
  EXPECT_EQ(zwcslen(nullptr), 0u);
  // The nines show what was written: three letters and a terminator fill dst[0] to dst[3], and
  // dst[4] must keep its 9.
  uint16_t dst[5] = {9, 9, 9, 9, 9};
  zwcscpy(P(t), dst);
  EXPECT_EQ(dst[2], 'c');
  EXPECT_EQ(dst[3], 0);
  EXPECT_EQ(dst[4], 9);
  // A null source counts as an empty string and still writes the terminator; a null destination
  // only has to return.
  zwcscpy(nullptr, dst);
  EXPECT_EQ(dst[0], 0);
  zwcscpy(P(t), nullptr);

  // Counts are in units, not bytes: 20 of the 21 are filled, so the last 7 makes the comparison
  // over 21 fail.
  std::vector<uint16_t> buf(21, 7);
  zwmemset(buf.data(), 0x2020, 20);
  EXPECT_EQ(zwmemalleq(0x2020, buf.data(), 20), 1);
  EXPECT_EQ(zwmemalleq(0x2020, buf.data(), 21), 0);
  // A count of 0 holds for any value, even though buf[0] is not 1.
  EXPECT_EQ(zwmemalleq(1, buf.data(), 0), 1);

  const uint16_t a[] = {1, 0xFFFF, 3}, b[] = {1, 2, 3};
  EXPECT_EQ(zwmemcmp3(a, b, 3), 1);  // units are unsigned
  EXPECT_EQ(zwmemcmp3(b, a, 3), -1);
  EXPECT_EQ(zwmemcmp3(a, a, 3), 0);
  EXPECT_EQ(zwmemcmp3(a, b, 1), 0);
}

TEST(Wstr, Searches) {
  const std::u16string t = U("   x");
  // Both forms return the index of the first unit that differs from the given one, or -1. The x at
  // index 3 is found with length 4 and is out of reach with length 3.
  for (auto f : {wcsspnne, zwmemspnne}) {
    EXPECT_EQ(f(P(t), 0, ' '), -1);
    EXPECT_EQ(f(nullptr, 5, ' '), -1);
    EXPECT_EQ(f(P(t), 4, ' '), 3);
    EXPECT_EQ(f(P(t), 3, ' '), -1);
  }
  // the eight-unit steps of the vector form agree with the plain loop
  std::vector<uint16_t> v(40, ' ');
  // One differing unit visits all 40 positions, so it falls on every offset within an eight-unit
  // step.
  for (size_t k = 0; k < v.size(); ++k) {
    // 0x0120 has the same low byte as a blank, so comparing low bytes alone would miss it.
    v[k] = 0x0100 + ' ';
    EXPECT_EQ(zwmemspnne(v.data(), v.size(), ' '), (int64_t)k);
    EXPECT_EQ(wcsspnne(v.data(), v.size(), ' '), (int64_t)k);
    v[k] = ' ';
  }

  const std::u16string h = U(": a"), n = U(": ");
  EXPECT_EQ(wcsstr16(P(h), 3, P(n), 2), 0);
  EXPECT_EQ(wcsstr16(P(h), 3, P(U("a")), 1), 2);
  // A needle longer than the text is not found, while an empty needle matches at 0.
  EXPECT_EQ(wcsstr16(P(h), 3, P(U(": a ")), 4), -1);
  EXPECT_EQ(wcsstr16(P(h), 0, P(n), 2), -1);
  EXPECT_EQ(wcsstr16(P(h), 3, P(n), 0), 0);

  const std::u16string hello = U("HELLO"), lo = U("LO");
  // The second string is a set: the L at index 2 is the first unit of HELLO that belongs to it.
  EXPECT_EQ(wcspbrk16(P(hello), 5, P(lo), 2), 2);
  EXPECT_EQ(wcspbrk16(P(hello), 5, P(lo), 0), -1);
  EXPECT_EQ(wcspbrk16(nullptr, 5, P(lo), 2), -1);
  EXPECT_EQ(wcspbrk16(P(hello), 5, P(U("Z")), 1), -1);
}

// How many units each direction changes, and on how many pages: these pin
// the tables to the edition they were made from.
TEST(Wstr, CompactTablesHaveTheShippedShape) {
  int upper = 0, lower = 0;
  std::set<int> pages;
  // The counter is 32 bits wide because a 16-bit one would wrap to 0 and never reach 0x10000.
  for (uint32_t u = 0; u < 0x10000; ++u) {
    // A page is 128 units, hence the shift by 7: U+10A0 falls on page 0x21. Either direction puts
    // a page in the set.
    if (wcharupper((uint16_t)u) != u) ++upper, pages.insert(u >> 7);
    if (wcharlower((uint16_t)u) != u) ++lower, pages.insert(u >> 7);
  }
  EXPECT_EQ(upper, 671);
  EXPECT_EQ(lower, 706);
  const std::set<int> want = {0x0000 >> 7, 0x0080 >> 7, 0x0100 >> 7, 0x0180 >> 7, 0x0200 >> 7,
                              0x0280 >> 7, 0x0380 >> 7, 0x0400 >> 7, 0x0480 >> 7, 0x0500 >> 7,
                              0x0580 >> 7, 0x1080 >> 7, 0x1E00 >> 7, 0x1E80 >> 7, 0x1F00 >> 7,
                              0x1F80 >> 7, 0x2100 >> 7, 0x2480 >> 7, 0xFF00 >> 7};
  EXPECT_EQ(pages, want);
}

TEST(Wstr, SingleUnitMappings) {
  // The two directions need not undo each other: U+017F goes up to S, yet is its own lower case.
  struct Case {
    uint16_t in, up, low;
  } cases[] = {
      {'a', 'A', 'a'},       {'Z', 'Z', 'z'},       {0x00FF, 0x0178, 0x00FF}, {0x0178, 0x0178, 0x00FF},
      {0x017F, 'S', 0x017F}, {0x00B5, 0x00B5, 0x00B5}, {0x0131, 0x0131, 0x0131}, {0x03C2, 0x03C2, 0x03C2},
      {0x10A0, 0x10A0, 0x10D0}, {0x10D0, 0x10D0, 0x10D0}, {0x018E, 0x018E, 0x0258}, {0x0258, 0x018E, 0x0258},
      {0x01C4, 0x01C4, 0x01C6}, {0x01C5, 0x01C4, 0x01C6}, {0x01C6, 0x01C4, 0x01C6}, {0x0220, 0x0220, 0x0220},
      {0x0253, 0x0181, 0x0253}, {0x0181, 0x0181, 0x0253}, {0x1F78, 0x1FF8, 0x1F78}, {0x1FF9, 0x1FF9, 0x1F79},
      {0x1FBC, 0x1FBC, 0x1FB3}, {0x2170, 0x2160, 0x2170}, {0x24D0, 0x24B6, 0x24D0}, {0xFF41, 0xFF21, 0xFF41},
      {0x0292, 0x01B7, 0x0292}, {0x0130, 0x0130, 0x0130}, {0xD800, 0xD800, 0xD800},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wcharupper(c.in), c.up) << std::hex << c.in;
    EXPECT_EQ(wcharlower(c.in), c.low) << std::hex << c.in;
  }
}

TEST(Wstr, CaseMappingInPlaceWithAndWithoutKernelMapper) {
  FakeHost host;
  std::u16string t = u"a\u00FF\u017F\u01C5\u10A0z";
  std::u16string up = t, low = t;
  // These two calls come before enableCaseMapper, so they show the answers of the tables alone.
  wcsupcase(reinterpret_cast<uint16_t*>(up.data()), (int64_t)up.size());
  wcslowcase(reinterpret_cast<uint16_t*>(low.data()), (int64_t)low.size());
  EXPECT_EQ(up, u"A\u0178S\u01C4\u10A0Z");
  EXPECT_EQ(low, u"a\u00FF\u017F\u01C6\u10D0z");

  // With the kernel's mapper, units above 127 follow the host: U+10A0 then
  // lowercases as the host's own database says (never U+10D0, our tables'
  // older answer); ASCII still goes through the tables.
  host.enableCaseMapper();
  // The mapper's second argument is 0 for lower case and 1 for upper case in the checks below.
  const auto hostMap = host.context()->kernel->caseMap;
  std::u16string k = u"A\u10A0\u00C0";
  wcslowcase(reinterpret_cast<uint16_t*>(k.data()), (int64_t)k.size());
  EXPECT_EQ(k[0], u'a');
  EXPECT_EQ((uint16_t)k[1], hostMap(0x10A0, 0));
  EXPECT_NE((uint16_t)k[1], 0x10D0);
  EXPECT_EQ((uint16_t)k[2], hostMap(0x00C0, 0));
  std::u16string u = u"a\u017F";
  wcsupcase(reinterpret_cast<uint16_t*>(u.data()), (int64_t)u.size());
  EXPECT_EQ(u[0], u'A');
  EXPECT_EQ((uint16_t)u[1], hostMap(0x017F, 1));
}

TEST(Wstr, CaseClassMinMax) {
  std::u16string t = u"kK\u212Asſσς\u0130i";
  std::u16string lo = t, hi = t;
  // Each unit becomes the smallest or largest member of its case class: k, K and U+212A all give K
  // (0x004B) as minimum and U+212A as maximum.
  wcscasemin(reinterpret_cast<uint16_t*>(lo.data()), (int64_t)lo.size());
  wcscasemax(reinterpret_cast<uint16_t*>(hi.data()), (int64_t)hi.size());
  EXPECT_EQ(lo, u"KKKSSΣΣII");
  EXPECT_EQ(hi, u"\u212A\u212A\u212Aſſσσ\u0131\u0131");
  // Georgian small letters stay apart from the newer capital forms
  std::u16string g = u"\u10D0";
  wcscasemax(reinterpret_cast<uint16_t*>(g.data()), 1);
  EXPECT_LT((uint16_t)g[0], 0x1C90);
}

TEST(Wstr, CaseBlindEquality) {
  EXPECT_EQ(wcsieq(P(U("Mersenne")), 8, P(U("MERSENNE")), 8), 1);
  // Trailing blanks count here, unlike in wcsblankicmp: different lengths are never equal in this
  // check.
  EXPECT_EQ(wcsieq(P(U("MT")), 2, P(U("MT ")), 3), 0);
  EXPECT_EQ(wcsieq(nullptr, 0, nullptr, 0), 1);
  EXPECT_EQ(wcsieq(P(U("ab")), 2, P(U("ac")), 2), 0);
}

TEST(Wstr, BlankPaddedThreeLevelCompare) {
  // The sign gives the order and the size gives the level: 2 for different letters, 1 for case
  // only, 0 for equal after blank padding. A letter difference outranks an earlier case
  // difference: "ab" against "ABc" is -2, although a against A alone would give 1.
  struct Case {
    const char* a;
    const char* b;
    int32_t want;
  } cases[] = {
      {"abc", "ABC", 1},  {"ABC", "abd", -2}, {"ab", "AB  ", 1}, {"ab", "ab  ", 0}, {"ab", "abc", -2},
      {"abc", "ab", 2},   {"", "", 0},        {"", "  ", 0},     {"", " x", -2},    {"x", "", 2},
      {"AB", "ab", -1},   {"aB", "Ab", 1},    {"ab ", "AB", 1},  {"ab", "ABc", -2},
  };
  for (const auto& c : cases) {
    const std::u16string a = U(c.a), b = U(c.b);
    EXPECT_EQ(wcsblankicmp(P(a), (int64_t)a.size(), P(b), (int64_t)b.size()), c.want) << c.a << "|" << c.b;
  }
}

}  // namespace
