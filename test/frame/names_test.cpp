/*
 * Tests trimming, blank-padded and case-blind comparison, collation, fixed-width field copies,
 * case conversion and quote removal on counted texts. Fixed answers cover the edge cases, and two
 * pairs of functions are also checked against each other over generated texts. Only the collating
 * tests build a FakeHost, since those comparisons depend on the host's service or weight table.
 */
#include "tarvelix/frame/names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "test/support/fakehost.h"

namespace {

// The expected value is the one-based position of the first difference, negative when the first
// text sorts lower: ABD against ABC gives 3, and the reverse gives -3.
struct CmpCase {
  const char* a;
  int32_t alen;
  const char* b;
  int32_t blen;
  int32_t want;
};

TEST(Names, TrimLengths) {
  EXPECT_EQ(strtrimlen("AB  ", 4), 2);
  EXPECT_EQ(strtrimlen("    ", 4), 0);
  // A length of zero or less comes back unchanged.
  EXPECT_EQ(strtrimlen("AB", -3), -3);
  EXPECT_EQ(strtrimlen("AB", 0), 0);
  EXPECT_EQ(trimlen(nullptr, 5), 0u);
  // 17 bytes make two 8-byte words and one byte left over.
  const std::string blanks17(17, ' ');
  EXPECT_EQ(trimlen(blanks17.data(), 17), 0u);
  EXPECT_EQ(trimlen(("X" + std::string(16, ' ')).data(), 17), 1u);
  // word-wise and byte-wise forms agree around the 8-byte boundaries
  for (int n = 0; n < 26; ++n)
    for (int k = 0; k <= n; ++k) {
      std::string s = std::string(k, 'x') + std::string(n - k, ' ');
      // With k of 1 the text becomes all blanks and its trimmed length 0, which is why the two
      // functions are compared with each other and not with k.
      if (k > 0) s[0] = ' ';  // a leading blank must not be trimmed
      EXPECT_EQ(trimlen(s.data(), s.size()), (uint64_t)strtrimlen(s.data(), n)) << n << " " << k;
    }
}

TEST(Names, BlankcmpPositions) {
  const char tab[] = {'A', 'B', '\t'};
  // The shorter text counts as padded with blanks, so AB against AB! compares a blank with '!' at
  // position 3. A null text counts as empty whatever its length.
  const CmpCase cases[] = {
      {"ABC", 3, "ABC   ", 6, 0},
      {"ABD", 3, "ABC", 3, 3},
      {"ABC", 3, "ABD", 3, -3},
      {"AB", 2, "AB!", 3, -3},   // '!' is above the blank
      {"AB", 2, tab, 3, 3},      // tab is below the blank
      {"AB!", 3, "AB", 2, 3},
      {tab, 3, "AB", 2, -3},
      {nullptr, 5, "  ", 2, 0},
      {"", 0, "", 0, 0},
      {"abc", -1, "abc  ", 5, 0},   // -1: terminated
      {"abd", -1, "abc", 3, 3},
      {"\xE9", 1, "e", 1, 1},       // bytes are unsigned
      {"A  B", 4, "A", 1, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blankcmp(c.a, c.alen, c.b, c.blen), c.want) << (c.a ? c.a : "null") << " vs " << c.b;
    if (c.alen >= 0 && c.a) {
      EXPECT_EQ(blankpadcmp(c.a, c.alen, c.b, c.blen), c.want) << c.a << " vs " << c.b;
    }
  }
  EXPECT_EQ(blankpadcmp(nullptr, 5, "  ", 2), 0);
}

TEST(Names, BlankpadcmpAgreesWithBlankcmpOnRandomTexts) {
  std::mt19937 gen(7);
  // The characters lie on both sides of the blank; 0xF0 sorts above it only if bytes are read as
  // unsigned.
  const char alphabet[] = {' ', ' ', ' ', 'a', 'b', '\t', '!', (char)0xF0};
  for (int trial = 0; trial < 3000; ++trial) {
    const int alen = gen() % 21, blen = gen() % 21;
    std::string a(alen, ' '), b(blen, ' ');
    for (auto& c : a) c = alphabet[gen() % 8];
    // The texts start out alike, and up to two random changes follow. Independent texts would
    // usually differ near the start and rarely test the later positions or the padding.
    b = a.substr(0, std::min(alen, blen)) + std::string(std::max(0, blen - alen), ' ');
    for (int k = gen() % 3; k > 0 && blen > 0; --k) b[gen() % blen] = alphabet[gen() % 8];
    EXPECT_EQ(blankpadcmp(a.data(), alen, b.data(), blen), blankcmp(a.data(), alen, b.data(), blen))
        << "'" << a << "' '" << b << "'";
  }
}

// Within the common length blankicmp returns the difference of the upper-cased bytes; in the tail
// it returns a signed position. The x in "ABC x" is thus -5, and the tab after abc is -4.
TEST(Names, CaseBlindCompares) {
  EXPECT_EQ(blankicmp("abc", 3, "ABD", 3), 'C' - 'D');
  EXPECT_EQ(blankicmp("abc", 3, "ABC  ", 5), 0);
  EXPECT_EQ(blankicmp("abc", 3, "ABC x", 5), -5);
  EXPECT_EQ(blankicmp("abc\t", 4, "ABC", 3), -4);
  // These two differ by 32, like a letter's two cases, but must not be folded together.
  EXPECT_EQ(blankicmp("a[", 2, "A{", 2), '[' - '{');
  EXPECT_EQ(zstrnicmp("Key", "KEY", 3), 0);
  EXPECT_EQ(zstrnicmp("Kez", "KEY", 3), 'Z' - 'Y');
  EXPECT_EQ(zstrnicmp("abc", "xyz", 0), 0);
  EXPECT_EQ(zstrnicmp("abc", "xyz", -4), 0);
}

TEST(Names, CollatingCompareWithoutTheHostService) {
  FakeHost host;
  host.setCollatingService(false);
  // identity weights: the same as blankcmp
  const CmpCase cases[] = {{"ABD", 3, "ABC", 3, 3}, {"AB", 2, "AB!", 3, -3}, {"abc", 3, "ABC ", 4, 1},
                           {"ABC", 3, "ABC  ", 5, 0}};
  for (const auto& c : cases) EXPECT_EQ(collcmp(c.a, c.alen, c.b, c.blen, 0), c.want) << c.a;
  // Unlike collcmp, collequal does not pad, so lengths 1 and 2 are unequal. Two zero lengths are
  // equal whatever the pointers hold.
  EXPECT_EQ(collequal("A", 1, "A ", 2), 0);
  EXPECT_EQ(collequal("x", 0, "y", 0), 1);
  EXPECT_EQ(collequal("ab", 2, "AB", 2), 0);

  unsigned char folded[256];
  // Both cases of a letter share one weight, so abc equals ABC, and abd against ABC differs at
  // position 3.
  for (int i = 0; i < 256; ++i) folded[i] = (unsigned char)((i >= 'a' && i <= 'z') ? i - 32 : i);
  host.setCollateTable(folded);
  EXPECT_EQ(collcmp("abc", 3, "ABC ", 4, 0), 0);
  EXPECT_EQ(collcmp("abd", 3, "ABC", 3, 0), 3);
  EXPECT_EQ(collequal("ab", 2, "AB", 2), 1);
  EXPECT_EQ(collequal("ab", 2, "AC", 2), 0);
}

TEST(Names, CollatingCompareThroughTheHostService) {
  FakeHost host;
  unsigned char folded[256];
  // Identity weights keep the cases apart, so a match between abc and ABC below can only come from
  // the service.
  for (int i = 0; i < 256; ++i) folded[i] = (unsigned char)i;
  host.setCollateTable(folded);  // must not be used while the service is in force
  // The service answers only -1, 0 or 1, yet collcmp must still return a position, such as 3 for
  // abd against ABC.
  host.collate = [](const unsigned char* a, const unsigned char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const int x = std::toupper(a[i]), y = std::toupper(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    return 0;
  };
  EXPECT_EQ(collcmp("abc", 3, "ABC ", 4, 0), 0);
  EXPECT_EQ(collcmp("abd", 3, "ABC", 3, 0), 3);
  EXPECT_EQ(collcmp("ab", 2, "AB!", 3, 0), -3);
  EXPECT_EQ(collequal("ab", 2, "AB", 2), 1);
  EXPECT_EQ(collequal("ab", 2, "AB ", 3), 0);
}

TEST(Names, FieldCopies) {
  char dst[16];
  // The # fill reveals any write past the field.
  std::memset(dst, '#', sizeof dst);
  EXPECT_EQ(zfldcopyn("HELLO", 5, dst, 8), 5);
  EXPECT_EQ(std::string(dst, 9), "HELLO   #");
  std::memset(dst, '#', sizeof dst);
  // A negative size asks for a terminated field: -4 leaves three characters and the terminator.
  // The return value counts the characters copied, not the padding.
  EXPECT_EQ(zfldcopyn("HELLO", 5, dst, -4), 3);
  EXPECT_EQ(std::string(dst, 5), std::string("HEL\0#", 5));
  std::memset(dst, '#', sizeof dst);
  EXPECT_EQ(zfldcopyn(nullptr, 0, dst, 3), 0);
  EXPECT_EQ(std::string(dst, 4), "   #");
  std::memset(dst, '#', sizeof dst);
  EXPECT_EQ(zfldcopyn(nullptr, 4, dst, -3), 0);
  EXPECT_EQ(dst[0], '\0');

  std::memset(dst, '#', sizeof dst);
  zfldcopy("ABCDEFGH", 8, dst, 4);
  EXPECT_EQ(std::string(dst, 5), "ABCD#");
  zfldcopy("X", 0, dst, 4);
  EXPECT_EQ(std::string(dst, 5), "    #");

  // overlapping source and field, both directions
  char buf[] = "ABCDEFGHIJ";
  // The field covers indexes 0 to 5 and the source 2 to 6, so padding index 5 before copying would
  // destroy the F.
  zfldcopy(buf + 2, 5, buf, 6);
  EXPECT_EQ(std::string(buf), "CDEFG GHIJ");
  char buf2[] = "ABCDEFGHIJ";
  // Here the field starts inside the source; a forward byte copy would overwrite D and E before
  // reading them.
  EXPECT_EQ(zfldcopyn(buf2, 5, buf2 + 3, 7), 5);
  EXPECT_EQ(std::string(buf2), "ABCABCDE  ");
}

TEST(Names, CaseConversionTouchesOnlyAsciiLetters) {
  // Byte 0 comes first, so a conversion that stopped at a terminator would change no letters.
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[i] = (char)i;
  std::string u = all, l = all;
  zupcase(u.data(), 256);
  zlowcase(l.data(), 256);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ((unsigned char)u[i], (i >= 0x61 && i <= 0x7A) ? i - 32 : i) << i;
    EXPECT_EQ((unsigned char)l[i], (i >= 0x41 && i <= 0x5A) ? i + 32 : i) << i;
  }
  std::string s = "abc";
  zupcase(s.data(), 2);
  EXPECT_EQ(s, "ABc");
}

TEST(Names, Dequote) {
  // Blanks are dropped outside the quotes and again inside them. An opening quote goes even
  // without a partner, while a closing one of another kind stays.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  \"Hello \"  ", "Hello"}, {"'x'", "x"},   {"abc", "abc"},     {"\"", ""},
      {"    ", ""},                {"\"   ", ""}, {"'abc\"", "abc\""}, {"  ' a b '", "a b"},
      {"\"abc", "abc"},            {"", ""},
  };
  for (const auto& c : cases) {
    // Carries the input length in and the result length out.
    int64_t n = (int64_t)c.in.size();
    const char* p = zdequote(c.in.data(), &n);
    EXPECT_EQ(std::string(p, (size_t)n), c.out) << "[" << c.in << "]";
    if (n > 0) {
      EXPECT_GE(p, c.in.data());
    }
  }
  int64_t n = -3;
  zdequote("abc", &n);
  EXPECT_EQ(n, 0);
}

TEST(Names, SmallHelpers) {
  EXPECT_EQ(zstrlen(nullptr), 0);
  EXPECT_EQ(zstrlen("abc"), 3);
  // The lowest int is a case where a maximum found by subtraction would overflow.
  EXPECT_EQ(imax(-2147483647 - 1, 5), 5);
  EXPECT_EQ(imin(3, 3), 3);
  EXPECT_EQ(imin(-1, 3), -1);
}

}  // namespace
