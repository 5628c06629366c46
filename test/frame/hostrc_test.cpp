/*
 * Exercises the check of host status codes and the reporting of internal errors. hostrc_check
 * either returns a facility or aborts, which the fake host turns into a thrown FakeAbort.
 * bug_report runs against TestSink, whose function table stands in for the host's message sink:
 * format renders text into a buffer, putf records a level and a text, and putCode records a
 * status. The tests then read those records to see the banner, the text and any failures in the
 * order they were put.
 */
#include "tarvelix/frame/hostrc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/support/fakehost.h"

namespace {

// Widens unit by unit and narrow() cuts the same way, so a round trip holds for ASCII text only.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// A recording message sink with a small UTF-16 formatter (%d, %s, %S, %.*S, %%);
// severity directives such as %1z are left in the text.
struct TestSink : MsgSink {
  std::vector<std::pair<int, std::string>> puts;
  std::vector<std::pair<int, uint32_t>> codes;
  int32_t formatFails = 0;     // status of every format call
  // The banner is spared so that a test can tell a failure of the message text from one of the
  // banner.
  int32_t putFails = 0;        // status of every put after the banner
  int formats = 0;
  MsgSinkOps table{};

  static std::u16string render(const char16_t* f, va_list ap) {
    std::u16string out;
    for (; *f; ++f) {
      if (*f != u'%') {
        out += *f;
        continue;
      }
      ++f;
      // The digit and the z are copied and no argument is taken, so the arguments after a
      // directive stay in step.
      if (f[0] >= u'0' && f[0] <= u'9' && f[1] == u'z') {  // severity directives pass through
        out += u'%';
        out += f[0];
        out += u'z';
        ++f;
        continue;
      }
      int prec = -1;
      if (f[0] == u'.' && f[1] == u'*') {
        // The precision precedes its pointer in the argument list, so it has to be taken first.
        prec = va_arg(ap, int);
        f += 2;
      }
      switch (*f) {
        case u'd': out += u16(std::to_string(va_arg(ap, int))); break;
        case u's': out += u16(va_arg(ap, const char*)); break;
        case u'S': {
          const char16_t* t = va_arg(ap, const char16_t*);
          // With a precision exactly that many units are read, and the text needs no terminator.
          std::u16string v = prec >= 0 ? std::u16string(t, (size_t)prec) : std::u16string(t);
          out += v;
          break;
        }
        case u'%': out += u'%'; break;
        default: out += u'?';
      }
    }
    return out;
  }

  TestSink() {
    // ops points into this same object, so a copied sink would still call through the table of the
    // one it was copied from.
    ops = &table;
    table.format = [](MsgSink* s, const char16_t* fmt, uint32_t, char16_t* buf, int64_t size, int64_t* needed,
                      va_list ap) -> int32_t {
      auto* self = static_cast<TestSink*>(s);
      ++self->formats;
      if (self->formatFails) return self->formatFails;
      // render() uses up the argument list, so a caller that formats a second time must start a
      // new one.
      const std::u16string t = render(fmt, ap);
      *needed = (int64_t)t.size() + 1;
      // One unit of the buffer is kept for the terminator. A longer text is cut here, while needed
      // still reports the full length plus one, which tells the caller that it was cut.
      const size_t n = std::min(t.size(), (size_t)size - 1);
      std::copy(t.begin(), t.begin() + (long)n, buf);
      buf[n] = 0;
      return 0;
    };
    table.putf = [](MsgSink* s, int32_t level, const char16_t* fmt, int64_t, va_list ap) -> int32_t {
      auto* self = static_cast<TestSink*>(s);
      self->puts.push_back({level, narrow(render(fmt, ap))});
      // The put is recorded before its status is chosen: the size is 1 for the banner, which
      // succeeds, and 2 or more for what follows.
      return self->puts.size() > 1 ? self->putFails : 0;
    };
    table.putCode = [](MsgSink* s, int32_t level, uint32_t code, va_list) -> int32_t {
      static_cast<TestSink*>(s)->codes.push_back({level, code});
      return 0;
    };
  }
};

const std::string kBanner =
    "A bug in QOR was encountered. Please include the following information if you contact Technical Support.";

TEST(HostRc, ToleratedStatusReturnsItsFacility) {
  FakeHost host;
  const uint32_t st = makeStatus(0x3F, 53);
  // The facility sits above the low 11 bits: 0x3F shifted left by 11 is 0x1F800. The check below
  // returns just this part, without the top bit or the code.
  ASSERT_EQ(st & 0x3FF800u, 0x1F800u);
  EXPECT_EQ(hostrc_check(st | 0x80000000u), 0x1F800u);
  EXPECT_TRUE(host.aborts.empty());
  ASSERT_EQ(host.messages.size(), 1u);  // the host still reports it
  EXPECT_EQ(host.messages[0].domain, -1);
}

TEST(HostRc, AnyOtherStatusAbortsWith120) {
  // Each value misses the tolerated one in its own way: another code, another facility, a code
  // with the same low byte as 53, and an unrelated status. Comparing the low byte alone would let
  // the third through.
  for (uint32_t st : {makeStatus(0x3F, 52), makeStatus(0x3E, 53), makeStatus(0x3F, 53 + 0x100), 0x80000001u}) {
    FakeHost host;
    try {
      hostrc_check(st);
      ADD_FAILURE() << "returned for " << std::hex << st;
    } catch (const FakeAbort& a) {
      EXPECT_EQ(a.code, 120);
      EXPECT_EQ(a.flag, 0);
    }
    EXPECT_EQ(host.messages.size(), 1u);
  }
}

TEST(BugReport, BannerThenTextAtTheLevelOfItsPrefix) {
  FakeHost host;
  struct Case {
    std::string fmt;
    int level;
    std::string text;
  };
  // Digits 1, 2 and 3 give levels 4, 3 and 2 and are stripped from the text. The digit 4 is no
  // known prefix, so it stays in the text at level 0, and "ab" is shorter than a prefix.
  const std::vector<Case> cases = {{"%1zsweep: invalid k: %d", 4, "sweep: invalid k: 7"},
                                   {"%2zcareful %d", 3, "careful 7"},
                                   {"%3znote %d", 2, "note 7"},
                                   {"plain %d", 0, "plain 7"},
                                   {"ab", 0, "ab"},
                                   {"%4zx", 0, "%4zx"}};
  for (const Case& c : cases) {
    TestSink sink;
    const std::u16string f = u16(c.fmt);
    EXPECT_EQ(bug_report(&sink, f.c_str(), 7), 0);
    ASSERT_EQ(sink.puts.size(), 2u) << c.fmt;
    EXPECT_EQ(sink.puts[0], std::make_pair(4, kBanner));
    EXPECT_EQ(sink.puts[1], std::make_pair(c.level, c.text)) << c.fmt;
    EXPECT_TRUE(sink.codes.empty());
  }
}

TEST(BugReport, EmptyFormatPutsOnlyTheBanner) {
  FakeHost host;
  TestSink sink;
  EXPECT_EQ(bug_report(&sink, u""), 0);
  EXPECT_EQ(sink.puts.size(), 1u);
  EXPECT_EQ(sink.formats, 0);
}

TEST(BugReport, LongTextIsFormattedAgainAndPutWhole) {
  FakeHost host;
  TestSink sink;
  const std::string arg(140, 'q');
  EXPECT_EQ(bug_report(&sink, u"%3zlong: %s", arg.c_str()), 0);
  ASSERT_EQ(sink.puts.size(), 2u);
  // The rendered text is 3 units of prefix, 6 of "long: " and 140 of the argument, which overflows
  // the first buffer. The second call formats into a larger block, and the prefix is removed after
  // that.
  EXPECT_EQ(sink.formats, 2);
  EXPECT_EQ(sink.puts[1].first, 2);
  EXPECT_EQ(sink.puts[1].second, "long: " + arg);
}

TEST(BugReport, NoScratchBlockKeepsTheFirstUnits) {
  FakeHost host;
  TestSink sink;
  const std::string arg(140, 'q');
  host.failAllocationsAfter(0);  // the scratch block cannot be allocated
  EXPECT_EQ(bug_report(&sink, u"%s", arg.c_str()), 0);
  ASSERT_EQ(sink.codes.size(), 1u);
  EXPECT_EQ(sink.codes[0], std::make_pair(3, 0x803FC002u));
  ASSERT_EQ(sink.puts.size(), 2u);
  // The first buffer's 99 units are still put, after the allocation failure has been reported as a
  // code at level 3.
  EXPECT_EQ(sink.puts[1].second, std::string(99, 'q'));
}

TEST(BugReport, FailuresAreReportedThroughTheSink) {
  FakeHost host;
  TestSink sink;
  sink.formatFails = 0x12345;
  sink.putFails = -9;
  // A failed format does not end the report, since a second put is still tried. The result is the
  // status of that put, and the format status shows up only among the codes.
  EXPECT_EQ(bug_report(&sink, u"x"), -9);
  ASSERT_EQ(sink.codes.size(), 2u);
  EXPECT_EQ(sink.codes[0], std::make_pair(3, 0x12345u));
  EXPECT_EQ(sink.codes[1], std::make_pair(4, (uint32_t)-9));
}

TEST(BugReport, NullSinkWithoutADefaultDoesNothing) {
  FakeHost host;
  EXPECT_EQ(bug_report(nullptr, u"%1zboom"), 0);
}

}  // namespace
