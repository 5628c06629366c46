/*
 * Checks the byte searches, compares, copies and integer conversions on fixed inputs, with no
 * state shared between the tests. The searches give a 0-based position or -1, and lengths are
 * passed explicitly, so null and empty buffers are tried as well. The tests of fixed-width fields
 * first fill the buffer with '#', so a byte written outside the field shows.
 */
#include "tarvelix/frame/bytes.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

TEST(Bytes, SingleByteSearches) {
  EXPECT_EQ(zmemidx("ABCA", 4, 'A'), 0);
  EXPECT_EQ(zmemidx(nullptr, 0, 'A'), -1);  // n < 1: buf not touched
  EXPECT_EQ(zmemidxn(nullptr, 4, 'A'), -1);
  EXPECT_EQ(zmemidxn("ABC\xFF", 4, 0xFF), 3);
  EXPECT_EQ(zstrrchr("ABCA", 4, 'A'), 3);
  EXPECT_EQ(zstrrchr("ABCA", 4, 'Z'), -1);
  EXPECT_EQ(zstrrchr("AAAA", 4, 'A'), 3);
  EXPECT_EQ(zstrchr("ABC", 0, 'A'), -1);
  EXPECT_EQ(zstrchr(nullptr, 3, 'A'), -1);
  EXPECT_EQ(zstrchr("ABC", -1, 'A'), -1);
  EXPECT_EQ(zstrchr("ABC", 3, 'C'), 2);
  EXPECT_EQ(zmemchr(nullptr, 3, 'A'), -1);
  // a long buffer: the hit sits past several 16-byte steps
  std::string big(100, 'x');
  // 77 = 4 * 16 + 13, so the hit lies inside the fifth 16-byte step and its offset there must be
  // added back.
  big[77] = 'y';
  EXPECT_EQ(zmemchr(big.data(), big.size(), 'y'), 77);
  EXPECT_EQ(zmemspnne(big.data(), big.size(), 'x'), 77);
  EXPECT_EQ(zstrrchr(big.data(), 100, 'x'), 99);
}

// An empty set has opposite results: zmempbrk finds nothing, while zmemnotin stops at byte 0,
// which is already outside the set. An empty buffer gives -1 in both.
TEST(Bytes, SetSearches) {
  EXPECT_EQ(zmempbrk("HELLO", 5, "LO", 2), 2);
  EXPECT_EQ(zmempbrk("HELLO", 5, "Z", 1), -1);
  EXPECT_EQ(zmempbrk("HELLO", 5, "LO", 0), -1);
  EXPECT_EQ(zmempbrk(nullptr, 5, "LO", 2), -1);
  EXPECT_EQ(zmemnotin("  X", 3, " ", 1), 2);
  EXPECT_EQ(zmemnotin("   ", 3, " ", 1), -1);
  EXPECT_EQ(zmemnotin("   ", 3, " ", 0), 0);
  EXPECT_EQ(zmemnotin("   ", 0, " ", 1), -1);
  EXPECT_EQ(zmemspnne("        ", 8, ' '), -1);
  EXPECT_EQ(zmemspnne("", 0, ' '), -1);
  EXPECT_EQ(zmemspnne(nullptr, 3, ' '), -1);
  EXPECT_EQ(zmemspnne("   \x80", 4, ' '), 3);
}

// A needle length of -1 means the needle ends at its terminator. An empty or null needle matches
// at 0, and a failed partial match, as in "aab" for "ab", must not skip the start at 1.
TEST(Bytes, SubstringSearches) {
  EXPECT_EQ(zstrstr("ABCABD", 6, "ABD", 3), 3);
  EXPECT_EQ(zstrstr("AB", 2, "ABC", 3), -1);
  EXPECT_EQ(zstrstr("abcd", 4, "", -1), 0);
  EXPECT_EQ(zstrstr("abcd", 4, nullptr, 3), 0);
  EXPECT_EQ(zstrstr("abcd", 4, "cd", -1), 2);
  EXPECT_EQ(zstrstr("abcd", 0, "a", 1), -1);
  EXPECT_EQ(zstrstr("aab", 3, "ab", 2), 1);
  EXPECT_EQ(zmemmem("xyz", 3, "z", 1), 2);
  EXPECT_EQ(zmemmem("xyz", 3, "", 0), 0);
  EXPECT_EQ(zmemmem("xy", 2, "xyz", 3), -1);
  EXPECT_EQ(zmemmem("x\0z", 3, "\0z", 2), 1);  // counted, not terminated
}

TEST(Bytes, WholeBufferTestsAndCompares) {
  EXPECT_EQ(zmemalleq(' ', "abc", 0), 1);
  EXPECT_EQ(zmemalleq(' ', "   ", 3), 1);
  EXPECT_EQ(zmemalleq(' ', "  a", 3), 0);
  EXPECT_EQ(zmemalleqn('x', "", 0), 1);
  EXPECT_EQ(zmemcmp3("ab", "ac", 2), -1);
  EXPECT_EQ(zmemcmp3("ac", "ab", 2), 1);
  EXPECT_EQ(zmemcmp3("ab", "ab", 2), 0);
  // As a signed char 0xFF would be -1 and sort below 'a'; as an unsigned byte it is 255.
  EXPECT_EQ(zmemcmp3("\xFF", "a", 1), 1);  // unsigned
  char buf[40];
  zmemset(buf, '#', 37);
  buf[37] = 0;
  EXPECT_EQ(std::string(buf), std::string(37, '#'));
}

TEST(Bytes, CopiesAndMoves) {
  // every overlap of zmemmove, on a buffer larger than the bulk threshold
  for (int shift = -150; shift <= 150; shift += 7) {
    char area[600];
    for (int i = 0; i < 600; ++i) area[i] = (char)(i * 7 + 1);
    std::string ref(area, 600);
    // Source comes first and destination second, the reverse of memmove. The destination starts
    // between 50 and 344 and ends by 514, inside the 600 bytes, and every shift is shorter than
    // the 170 bytes moved, so the ranges always overlap.
    const int src = 200, dst = 200 + shift, n = 170;
    zmemmove(area + src, area + dst, n);
    std::memmove(ref.data() + dst, ref.data() + src, n);
    EXPECT_EQ(std::string(area, 600), ref) << shift;
  }
  char fwd[] = "ABCDEFGH";
  // The destination lies below the source, so a copy in ascending order reads each byte before it
  // is overwritten.
  zmemcopy(fwd + 2, fwd, 5);
  EXPECT_EQ(std::string(fwd), "CDEFGFGH");
  char s[8] = "xxxxxxx";
  zstrcpy("abc", s);
  EXPECT_EQ(std::string(s), "abc");
  zstrcpy(nullptr, s);
  EXPECT_EQ(s[0], '\0');
  zstrcpy("abc", nullptr);  // nothing happens
}

// zitoa returns the number of characters, and the text is read by that count, not up to a
// terminator. INT_MIN matters because its magnitude does not fit an int.
TEST(Bytes, IntegerToText) {
  char buf[16];
  EXPECT_EQ(zitoa(0, buf), 1);
  EXPECT_EQ(std::string(buf, 1), "0");
  EXPECT_EQ(zitoa(INT_MIN, buf), 11);
  EXPECT_EQ(std::string(buf, 11), "-2147483648");
  EXPECT_EQ(zitoa(INT_MAX, buf), 10);
  EXPECT_EQ(std::string(buf, 10), "2147483647");

  struct Case {
    int32_t value;
    int32_t width;
    const char* text;
    int32_t rc;
  } cases[] = {
      {42, 5, "   42", 0},   {-42, 3, "-42", 0},  {-42, 2, "**", -1},
      {123, 3, "123", 0},    {1234, 3, "***", -1}, {0, 1, "0", 0},
      {-1, 1, "*", -1},      {INT_MIN, 11, "-2147483648", 0},
      {INT_MIN, 10, "**********", -1},            {INT_MAX, 12, "  2147483647", 0},
  };
  for (const auto& c : cases) {
    char out[16];
    std::memset(out, '#', sizeof out);
    // A number too wide for its field fills it with stars and returns -1: -42 needs three places,
    // so width 2 gives "**".
    EXPECT_EQ(zitoright(c.value, out, c.width), c.rc) << c.value << "/" << c.width;
    EXPECT_EQ(std::string(out, (size_t)c.width), std::string(c.text).substr(0, (size_t)c.width));
    EXPECT_EQ(out[c.width], '#');
  }
}

// A negative width aligns left within its absolute value.
TEST(Bytes, IntegerFields) {
  struct Case {
    int32_t value;
    int32_t width;
    const char* text;
  } cases[] = {
      {7, -3, "7  "}, {7, 3, "  7"}, {-12, -5, "-12  "}, {12345, 4, "****"}, {12345, -4, "****"},
      {INT_MIN, -15, "-2147483648    "},
  };
  for (const auto& c : cases) {
    char out[20];
    std::memset(out, '#', sizeof out);
    zitofield(c.value, c.width, out);
    const size_t w = (size_t)std::abs(c.width);
    EXPECT_EQ(std::string(out, w + 1), std::string(c.text) + "#") << c.value << "/" << c.width;
  }
  char out[20];
  std::memset(out, '#', sizeof out);
  // Widths 0 and 16 write nothing, whereas -15 above is still accepted.
  zitofield(5, 0, out);
  zitofield(5, 16, out);
  EXPECT_EQ(std::string(out, 20), std::string(20, '#'));
}

// Results: 0 for a number, -1 for no digits, -3 for a sign that is not allowed or has no digits
// after it, -4 for overflow. These failures set the value to 0, and consumed tells where reading
// stopped.
TEST(Bytes, TextToInteger) {
  struct Case {
    const char* text;
    int32_t n;
    int32_t allowsign;
    int32_t rc;
    int32_t value;
    int32_t consumed;
  } cases[] = {
      {"  -17x", 6, 1, 0, -17, 5},
      {"  -17x", 6, 0, -3, 0, 2},
      {"2147483648", 10, 0, -4, 0, 10},
      {"2147483647", 10, 0, 0, INT_MAX, 10},
      {"-2147483648", 11, 1, 0, INT_MIN, 11},
      {"-2147483649", 11, 1, -4, 0, 11},
      {"+2147483648", 11, 1, -4, 0, 11},
      {"99999999999x1", 13, 0, -4, 0, 11},  // the rest of the digit run is consumed
      {"   ", 3, 0, -1, 0, 3},
      {"", 0, 0, -1, 0, 0},
      {"x1", 2, 0, -1, 0, 0},
      {" - 5", 4, 1, 0, -5, 4},   // blanks after the sign are skipped
      {"-", 1, 1, -3, 0, 1},
      {"- x", 3, 1, -3, 0, 2},
      {"+12 ", 4, 1, 0, 12, 3},
      {"0042", 4, 0, 0, 42, 4},
      {"123", 2, 0, 0, 12, 2},   // the length bounds the text
  };
  for (const auto& c : cases) {
    int32_t value = 1234, consumed = 1234;
    EXPECT_EQ(zatoi(c.text, c.n, c.allowsign, &consumed, &value), c.rc) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(consumed, c.consumed) << c.text;
  }
  int32_t value = 1234, consumed = 4321;
  // A negative length returns -2 and leaves both outputs as they were.
  EXPECT_EQ(zatoi("12", -1, 1, &consumed, &value), -2);
  EXPECT_EQ(value, 1234);
  EXPECT_EQ(consumed, 4321);
}

}  // namespace
