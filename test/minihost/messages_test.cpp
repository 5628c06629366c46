/*
 * Checks the path of a message from the catalogue to where it is read: the raw catalogue lines,
 * the formatting of numbered texts with arguments, and the writing to log or listing, directly or
 * through the kernel's default sink. Tests that produce output hold an OutputCapture for their
 * whole length and compare what it collected, so the order of calls in a test is the order of
 * lines expected. The UTF-16 formatter and the session transcoder, which have no output of their
 * own, are checked on their results alone.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <map>
#include <set>
#include <sstream>

#include "host/kernel.h"
#include "host/msg.h"
#include "host/output.h"
#include "host/print.h"
#include "minihost/msg/catalog_data.h"
#include "tarvelix/frame/msgsink.h"
#include "test/minihost/output_fixture.h"

namespace {

// Turns its arguments into the va_list that u16vformat takes, so that a test can call the
// formatter like printf.
std::u16string fmt16(const char16_t* f, ...) {
  va_list ap;
  va_start(ap, f);
  std::u16string s = minihost::u16vformat(f, ap);
  va_end(ap);
  return s;
}

// Copies the text by its reported length, so nothing here depends on a terminator.
std::string hs(HostString* s) {
  const char* t = nullptr;
  const size_t n = qzStringText(s, &t);
  return std::string(t, n);
}

TEST(MessageCatalogue, EveryLineIsWellFormedAndNumbersAreUnique) {
  int entries = 0;
  // The table ends at the entry whose text is null.
  for (const CatalogFile* f = kCatalogFiles; f->text; ++f) {
    std::istringstream in(f->text);
    std::string line;
    // Begun afresh for each file, so a number may recur in another domain but not within its own.
    std::set<int> seen;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      int number = -1;
      std::string sev, text;
      ASSERT_TRUE(bool(ls >> number >> sev)) << f->domain << ": " << line;
      std::getline(ls, text);
      EXPECT_TRUE(sev == "E" || sev == "W" || sev == "N") << f->domain << ": " << line;
      // The rest of the line still begins with its separator, which has to be a blank; a tab there
      // would give position 0 and fail. A rest that is all blanks gives npos, which passes here
      // and is caught by the next check.
      EXPECT_GT(text.find_first_not_of(' '), 0u) << line;
      EXPECT_NE(text.find_first_not_of(' '), std::string::npos) << "no text: " << line;
      EXPECT_TRUE(seen.insert(number).second) << "domain " << f->domain << " repeats " << number;
      for (size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == '%') {
          const char c = text[i + 1];
          EXPECT_TRUE((c >= '1' && c <= '9') || c == '%') << "conversion %" << c << " in " << line;
          // Steps over the character just judged, so that in "%%1" the second percent sign is not
          // taken as the start of %1.
          ++i;
        }
      ++entries;
    }
  }
  // A floor on the total, because an empty table would pass every check above without running one.
  EXPECT_GT(entries, 60);
}

TEST(Messages, CataloguedAndUncataloguedTexts) {
  OutputCapture cap;
  char sev = 0;
  // The N form takes a counted text: 9 characters of it are WORK.DATA, and the rest must not show.
  const MsgArg a1[] = {MsgArg::S("X"), MsgArg::N("WORK.DATAXYZ", 9)};
  EXPECT_EQ(minihost::formatMessage(235, 122, a1, 2, &sev),
            "The RANGE variable X is not in the data set WORK.DATA.");
  EXPECT_EQ(sev, 'E');
  // Without a text: domain, number and every argument.
  const MsgArg a2[] = {MsgArg::I(7), MsgArg::D(0.5), MsgArg::S("s")};
  EXPECT_EQ(minihost::formatMessage(235, 99999, a2, 3, &sev),
            "Message 235-99999: 7, 0.5, s.");

  const char* text = nullptr;
  int32_t len = 0;
  // The catalogue text comes back raw, with its %1 not yet filled in.
  ASSERT_EQ(qzMsgTextGet(235, 10, &text, &len), 0);
  EXPECT_EQ(std::string(text, (size_t)len), "A %1 statement must follow a FIT statement.");
  EXPECT_NE(qzMsgTextGet(235, 99999, &text, &len), 0);
  // The length still held that of the previous text, so a failed lookup must have cleared it.
  EXPECT_EQ(len, 0);

  // With no severity given, the catalogue decides it; these three messages come out as an error, a
  // warning and a note.
  qzMsgPut(235, 10, {MsgArg::S("WEIGHT")});
  qzMsgPut(235, 8, {MsgArg::S("NOEST")});
  qzMsgPut(235, 616);
  qzMsgPut(235, 10, {MsgArg::S("WEIGHT")}, MsgSeverity::Note);  // an explicit severity wins
  EXPECT_EQ(cap.log(),
            "ERROR: A WEIGHT statement must follow a FIT statement.\n"
            "WARNING: The NOEST option is obsolete and is ignored.\n"
            "NOTE: Endogenous\n"
            "NOTE: A WEIGHT statement must follow a FIT statement.\n");
}

TEST(Messages, StatusesOfTheOutputServiceHaveTheirOwnText) {
  OutputCapture cap;
  qzMsgPutRc(0x80008001u);
  qzMsgPutRc(makeStatus(0x3F, 52) | 0x80000000u);
  const std::string log = cap.log();
  EXPECT_EQ(log.find("ERROR: The output object has no handler for the message (status 0x80008001).\n"), 0u) << log;
  // Searching from offset 10 passes over the "ERROR: " at the very start, so a match belongs to
  // the second status.
  EXPECT_NE(log.find("ERROR: ", 10), std::string::npos) << log;  // the general report of any other status
}

TEST(Messages, PrintedMessagesGoToTheListing) {
  OutputCapture cap;
  // Leaves the line open, so the text printed next continues it until qzPrintLineEnd. The
  // qzMsgPrint call further down ends its line by itself.
  qzMsgPrintText(235, 10, {MsgArg::S("TEST")});
  qzPrintText(0, " and more", 9);
  qzPrintLineEnd();
  qzMsgPrint(235, 114);
  EXPECT_EQ(cap.listing(), "A TEST statement must follow a FIT statement. and more\nThe model program contains no statements.\n");
  EXPECT_EQ(cap.log(), "");
}

TEST(Messages, HostStringsFromTextsMessagesAndFormats) {
  OutputCapture cap;
  EXPECT_EQ(hs(qzStringFromC("abc")), "abc");
  EXPECT_EQ(hs(qzStringFromC("abcdef", 2)), "ab");
  // A null pointer is accepted with a length of 0 and gives an empty string.
  EXPECT_EQ(hs(qzStringFromC(nullptr, 0)), "");
  EXPECT_EQ(hs(qzStringFromMsg(235, 628)), "Memory Usage Summary (in bytes)");
  EXPECT_EQ(hs(qzStringFromMsgFmt(235, 1002, {MsgArg::I(5)})), "NORMALMIX needs 5 values; fewer were given.");
  EXPECT_EQ(hs(qzStringFormat("estiter%i", 3)), "estiter3");
  EXPECT_EQ(hs(qzStringFromMsg(235, 99999)), "Message 235-99999.");
}

TEST(Messages, DestinationWritesWithSeverityDirectives) {
  OutputCapture cap;
  // The digit before z picks the severity, 1 for an error and 3 for a note, and the directive
  // itself is not printed. Text without one gets no prefix.
  char f1[] = "%1z%s";
  qzDestPrintf(nullptr, f1, "the solver failed");
  qzDestPrintf(nullptr, "%s", "plain\nsecond line");
  char f3[] = "%3z%s";
  qzDestPrintfAlt(nullptr, f3, "to the log");
  EXPECT_EQ(cap.listing(), "ERROR: the solver failed\nplain\nsecond line\n");
  EXPECT_EQ(cap.log(), "NOTE: to the log\n");
}

TEST(DefaultSink, FormatsUtf16AndPutsAtLevels) {
  OutputCapture cap;
  MsgSink* sink = qzKernel()->defaultSink;
  ASSERT_NE(sink, nullptr);
  char16_t buf[24];
  int64_t needed = 0;
  // The sink's operations take a va_list, so these wrappers collect the variable arguments and end
  // the list after the call.
  struct Caller {
    static int32_t format(MsgSink* s, const char16_t* f, char16_t* b, int64_t size, int64_t* need, ...) {
      va_list ap;
      va_start(ap, need);
      const int32_t rc = s->ops->format(s, f, 0, b, size, need, ap);
      va_end(ap);
      return rc;
    }
    static int32_t put(MsgSink* s, int32_t level, const char16_t* f, int64_t n, ...) {
      va_list ap;
      va_start(ap, n);
      const int32_t rc = s->ops->putf(s, level, f, n, ap);
      va_end(ap);
      return rc;
    }
  };
  ASSERT_EQ(Caller::format(sink, u"%lli", buf, 24, &needed, 1234567890123LL), 0);
  EXPECT_EQ(std::u16string(buf), u"1234567890123");
  // The size needed counts the terminator: 13 digits and one more.
  EXPECT_EQ(needed, 14);
  // The room is stated as 8, so 7 characters and the terminator fit. The call still returns 0, and
  // the size needed is that of the whole text, 15 characters and the terminator.
  ASSERT_EQ(Caller::format(sink, u"%s and %S", buf, 8, &needed, "narrow", u"wide"), 0);
  EXPECT_EQ(std::u16string(buf), u"narrow ");  // cut to the buffer, terminated
  EXPECT_EQ(needed, 16);
  // Levels here run the other way from the z directives: 4 is an error and 3 a warning. The first
  // number after the format is the format's own length, with -1 for a terminated one; the 5 is the
  // precision and cuts the text to "banne".
  Caller::put(sink, 4, u"%.*S", 4, 5, u"bannerXX");
  Caller::put(sink, 3, u"careful", -1);
  // Level 0 leaves the severity to the directive in the text, here written with a doubled percent
  // sign.
  Caller::put(sink, 0, u"%%-3z%.*S", 9, 3, u"abc");
  Caller::put(sink, 0, u"%1zfrom a directive", -1);
  EXPECT_EQ(cap.log(), "ERROR: banne\nWARNING: careful\nNOTE: abc\nERROR: from a directive\n");
}

TEST(DefaultSink, Utf16Formatting) {
  EXPECT_EQ(fmt16(u"%d|%5d|%-4d|%05.1f|%x", -3, 42, 7, 3.14159, 255u), u"-3|   42|7   |003.1|ff");
  // The formatter copies a z directive through unchanged, leaving it for the code that writes the
  // message.
  EXPECT_EQ(fmt16(u"%3z%S %c%%", u"text", 'Q'), u"%3ztext Q%");
  EXPECT_EQ(fmt16(u"[%6s][%-6S]", "ab", u"cd"), u"[    ab][cd    ]");
  EXPECT_EQ(fmt16(u"%.2s|%lu|%g", "abcdef", 123456789012UL, 0.5), u"ab|123456789012|0.5");
}

TEST(Encodings, SessionEncodingIsUtf8WithATranscoder) {
  const HostKernel* k = qzKernel();
  uint32_t enc = 0;
  ASSERT_EQ(k->optionQuery(u"QZNLS.PLX_SESSION_CEI", 21, &enc), 0);
  EXPECT_EQ(enc, k->encodingDefault());
  EXPECT_NE(k->optionQuery(u"QZNLS.OTHER", 11, &enc), 0);
  void* t = k->transcoderCreate(enc);
  ASSERT_NE(t, nullptr);
  // Five UTF-16 units but four characters, as the last two are a surrogate pair. In UTF-8 they
  // take 1, 2, 3 and 4 bytes, 10 in all.
  const char16_t text[] = {u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00};
  char out[16];
  const size_t n = k->transcode(t, text, 5, out, sizeof out);
  EXPECT_EQ(std::string(out, n), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // A character is never cut in two at the end of the room.
  EXPECT_EQ(k->transcode(t, text, 5, out, 2), 1u);
  k->transcoderFree(t);
}

}  // namespace

namespace {

TEST(DefaultSink, EngineCodesWithTheirTexts) {
  OutputCapture cap;
  MsgSink* sink = qzKernel()->defaultSink;
  ASSERT_NE(sink, nullptr);
  // The arguments pass through a variable list, so their types must suit the text of the code: the
  // seed is a double here and 64-bit integers below.
  EXPECT_EQ(zsinkputcode(sink, 3, 0x8C7FE817u, 12.0, u"RDRAND"), 0);
  EXPECT_EQ(zsinkputcode(sink, 4, 0x8C7FE81Cu, 1024ull, 1023ull, u"SUBKEY32"), 0);
  EXPECT_EQ(zsinkputcode(sink, 2, 0x8C7FE829u, "64-bit XORSHIFT64*", 26ull, 26ull), 0);
  // The fallback text splits the status into its facility and number, 0 and 1 here.
  EXPECT_EQ(zsinkputcode(sink, 4, 0x80000001u), 0);   // a code the engine does not know
  EXPECT_EQ(cap.log(),
            "WARNING: The seed 12 is ignored: the random-number method RDRAND takes no seed.\n"
            "ERROR: The substream 1024 is above the limit 1023 of the random-number method SUBKEY32.\n"
            "NOTE: The random-number method 64-bit XORSHIFT64* is used with the seed 26 (0x1A).\n"
            "ERROR: Status 0x80000001 (facility 0, number 1).\n");
}

}  // namespace
