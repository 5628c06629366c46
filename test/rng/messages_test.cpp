// The engine's messages: severity filter, rate limits, keyword and integer
// settings, tracing; the user's settings are only read.
#include "tarvelix/rng/offered.h"
#include "tarvelix/rng/rngmsg.h"
#include "test/rng/rng_support.h"

using namespace rngtest;

namespace {

// The running counts live under names of their own, apart from the OSENV settings, which is how a
// user's limit can be counted down without being rewritten.
constexpr const char* kErrorCount = "RNGCOUNT.OSENV.QOR_RNG_ERROR_LIMIT";
constexpr const char* kNoteCount = "RNGCOUNT.OSENV.QOR_RNG_NOTE_LIMIT";

uint32_t warn() { return rng_message(3, kRngMsgSubstreamIgnored, 2.0, u"XOR64"); }
uint32_t error() { return rng_message(4, kRngMsgSubstreamLimit, 5ull, 3ull, u"PCG32I"); }
// Raised at level 1, yet it arrives in the sink as level 2 when no severity setting changes it.
uint32_t info() { return rng_message(1, kRngMsgRegistered, "64-bit XORSHIFT64*"); }

TEST(RngMessages, DefaultsShowErrorsOnly) {
  RngHost h;
  warn();
  EXPECT_TRUE(h.sink.lines.empty());
  EXPECT_EQ(h.host.nameValues.count(kErrorCount), 0u);  // not counted either
  error();
  ASSERT_EQ(h.sink.lines.size(), 1u);
  EXPECT_EQ(h.sink.lines[0].level, 4);
  EXPECT_EQ(h.sink.lines[0].text, "The substream 5 is above the limit 3 of the random-number method PCG32I.");
  // With no limit set, the first message stores the default 100 itself, not 99; this is why 101
  // messages get through before the count runs out.
  EXPECT_EQ(h.host.nameValues[kErrorCount], "100");
}

TEST(RngMessages, SeverityAndThresholdSettings) {
  struct Case {
    const char* messages;   // null: not set
    const char* severity;
    int shownLevel;         // -1: not shown
    const char* counter;
  } cases[] = {
      {"ALL", nullptr, 2, kNoteCount},       {"all  ", nullptr, 2, kNoteCount},
      {nullptr, "ERROR", 4, kErrorCount},    {nullptr, "warning", -1, nullptr},
      {"WARN", "warnings", 3, kErrorCount},  {"none  ", "ERROR", -1, nullptr},
      {"INFO", nullptr, 2, kNoteCount},      {"NOTES", nullptr, -1, nullptr},
  };
  // The severity setting replaces the level before the threshold is applied: ERROR alone lifts
  // this note over the default threshold, while warning alone does not. A threshold of NONE still
  // hides a message lifted to ERROR. Case and trailing blanks do not matter.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.messages ? c.messages : "-") + "/" + (c.severity ? c.severity : "-"));
    RngHost h;
    if (c.messages) h.set("OSENV.QOR_RNG_MESSAGES", c.messages);
    if (c.severity) h.set("OSENV.QOR_RNG_SEVERITY", c.severity);
    info();
    if (c.shownLevel < 0) {
      EXPECT_TRUE(h.sink.lines.empty());
    } else {
      ASSERT_EQ(h.sink.lines.size(), 1u);
      EXPECT_EQ(h.sink.lines[0].level, c.shownLevel);
      EXPECT_EQ(h.sink.lines[0].code, kRngMsgRegistered);
      EXPECT_EQ(h.host.nameValues[c.counter], "100");
    }
  }
}

TEST(RngMessages, UnknownKeywordIsReportedOnceAndLeftInPlace) {
  RngHost h;
  h.set("OSENV.QOR_RNG_MESSAGES", "loud");
  for (int i = 0; i < 3; ++i) error();
  EXPECT_EQ(h.sink.count(kRngMsgNotKeyword), 1);
  EXPECT_EQ(h.sink.count(kRngMsgSubstreamLimit), 3);  // the default threshold applies
  EXPECT_EQ(h.host.nameValues["OSENV.QOR_RNG_MESSAGES"], "loud");
  // The complaint about the keyword comes ahead of the error that led to the lookup, and it quotes
  // the value in upper case while the stored setting keeps its spelling.
  const SinkLine& l = h.sink.lines[0];
  EXPECT_EQ(l.text, "The value 'LOUD' of the setting OSENV.QOR_RNG_MESSAGES is not a known keyword; it is ignored.");
  // Another wrong value is reported again.
  h.set("OSENV.QOR_RNG_MESSAGES", "QUIET");
  error();
  EXPECT_EQ(h.sink.count(kRngMsgNotKeyword), 2);
}

TEST(RngMessages, ErrorLimitCountsDown) {
  RngHost h;
  // Two calls more than can be shown, so the last ones run against a used-up count.
  for (int i = 0; i < 103; ++i) error();
  EXPECT_EQ(h.sink.count(kRngMsgSubstreamLimit), 101);
  ASSERT_EQ(h.sink.count(kRngMsgLimitReached), 1);
  // The note comes right after the 101st message.
  size_t at = 0;
  for (size_t i = 0; i < h.sink.lines.size(); ++i)
    if (h.sink.lines[i].code == kRngMsgLimitReached) at = i;
  // The index counts from 0, so 100 lines stand ahead of the note.
  EXPECT_EQ(at, 100u);
  EXPECT_EQ(h.sink.lines[at].level, 2);
  EXPECT_EQ(h.host.nameValues[kErrorCount], "-1");
  // The default limit must not appear as if the user had set it.
  EXPECT_EQ(h.host.nameValues.count("OSENV.QOR_RNG_ERROR_LIMIT"), 0u);
}

TEST(RngMessages, UserLimitIsReadNotRewritten) {
  {
    RngHost h;
    h.set("OSENV.QOR_RNG_ERROR_LIMIT", "5");
    for (int i = 0; i < 8; ++i) error();
    // A limit the user sets is exact: 5 allows five messages, whereas the unset default of 100
    // allows 101.
    EXPECT_EQ(h.sink.count(kRngMsgSubstreamLimit), 5);
    EXPECT_EQ(h.host.nameValues["OSENV.QOR_RNG_ERROR_LIMIT"], "5");
    EXPECT_EQ(h.host.nameValues[kErrorCount], "-1");
  }
  {
    RngHost h;
    h.set("OSENV.QOR_RNG_ERROR_LIMIT", "5.5");
    error();
    EXPECT_EQ(h.sink.count(kRngMsgNotInteger), 1);
    // 5.5 is refused and 100 used instead, but here the first message is already counted, leaving
    // 99.
    EXPECT_EQ(h.host.nameValues[kErrorCount], "99");
    EXPECT_EQ(h.host.nameValues["OSENV.QOR_RNG_ERROR_LIMIT"], "5.5");
    error();
    // The second error continues from the stored count and does not complain about the same bad
    // value again.
    EXPECT_EQ(h.sink.count(kRngMsgNotInteger), 1);
    EXPECT_EQ(h.host.nameValues[kErrorCount], "98");
  }
}

TEST(RngMessages, RefusingSinkAndMissingSink) {
  RngHost h;
  h.sink.refuseWith = 0x1234;
  EXPECT_EQ(error(), 0x1234u);
  // The refused message is followed by a second line that carries the sink's own code at level 4,
  // and that code is also what the caller gets back.
  ASSERT_EQ(h.sink.lines.size(), 2u);
  EXPECT_EQ(h.sink.lines[1].code, 0x1234u);
  EXPECT_EQ(h.sink.lines[1].level, 4);

  h.host.setDefaultSink(nullptr);
  // With no sink there is nobody to refuse, so the call reports success.
  EXPECT_EQ(error(), 0u);
  EXPECT_EQ(h.host.nameValues.count(kErrorCount), 1u);
}

TEST(RngMessages, Readers) {
  RngHost h;
  EXPECT_EQ(qznrlget(nullptr, 0, 17), 17);
  EXPECT_EQ(qznrdget(nullptr, 0, 2.5), 2.5);
  EXPECT_EQ(qznrlimit(nullptr, 0, 100), 100);
  EXPECT_EQ(qznrlook(nullptr, 0, 4, kRngMessageKeywords), 4);
  EXPECT_EQ(qznrlget("K.INT", 0, 17), 17);
  h.set("K.INT", " 42 ");
  // A nonzero length cuts the name: the first 5 characters of K.INTXYZ are K.INT. A length of 0
  // takes the name up to its terminator.
  EXPECT_EQ(qznrlget("K.INTXYZ", 5, 17), 42);
  h.set("K.INT", "many");
  EXPECT_EQ(qznrlget("K.INT", 0, 17), 17);
  EXPECT_EQ(h.sink.count(kRngMsgNotInteger), 1);
  h.set("K.DBL", "1.5e3");
  EXPECT_EQ(qznrdget("K.DBL", 0, 0.0), 1500.0);
  h.set("K.DBL", "x");
  EXPECT_EQ(qznrdget("K.DBL", 0, 3.0), 3.0);
  h.set("K.TXT", "abcdefghij");
  uint16_t buf[5];
  // Five units of room hold four characters and the terminator; the rest of the text is cut off
  // and the length returned is that of the copy.
  EXPECT_EQ(qznrtget("K.TXT", 0, buf, 5), 4);
  EXPECT_EQ(std::u16string((const char16_t*)buf), u"abcd");
  EXPECT_EQ(qznrtget("K.NONE", 0, buf, 5), 0);
  // An unset name still terminates the buffer, so the caller never reads stale text.
  EXPECT_EQ(buf[0], 0);
  EXPECT_TRUE(h.sink.plain().empty());  // no tracing without the setting
}

TEST(RngMessages, Tracing) {
  RngHost h;
  // An empty value is enough to switch tracing on; it is the presence of the setting that counts.
  h.set("OSENV.QOR_QZNR_DEBUG", "");
  h.set("OSENV.QOR_RNG_MESSAGES", "notes");
  error();
  std::vector<std::string> lines;
  for (const SinkLine& l : h.sink.lines)
    if (!l.code) {
      EXPECT_EQ(l.level, 1);
      lines.push_back(l.text);
    }
  auto has = [&](const std::string& t) { return std::find(lines.begin(), lines.end(), t) != lines.end(); };
  // NO is a prefix of NOTES and must not match: keywords are compared over their full length.
  EXPECT_TRUE(has("qznrlook(OSENV.QOR_RNG_MESSAGES) 'NOTES' != 'NO' 9"));
  EXPECT_TRUE(has("qznrlook(OSENV.QOR_RNG_MESSAGES) 'NOTES' == 'NOTES' 2"));
  EXPECT_TRUE(has("qznrlook(OSENV.QOR_RNG_MESSAGES)=2 'NOTES'"));
  EXPECT_TRUE(has("qznrlimit(OSENV.QOR_RNG_ERROR_LIMIT)=100"));
}

TEST(RngMessages, ParseInteger) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"  12  ", 12},        {"12.000", 12},   {"-7", -7},           {"+3", 3},
      {"12.5", kRngInvalidInteger},            {"", kRngInvalidInteger},
      {"abc", kRngInvalidInteger},             {"12 13", kRngInvalidInteger},
      {"12345678901234567890", 9007199254740992LL},
      {"-12345678901234567890", kRngInvalidInteger},
      {"9007199254740992", 9007199254740992LL}, {"- 4", kRngInvalidInteger}, {"0.", 0},
  };
  // A fraction is accepted only if it is zero, as in 12.000. The two overflows differ: a value too
  // large is held at 2^53, while one too far below zero is invalid.
  for (const Case& c : cases) EXPECT_EQ(rng_parse_integer(c.text), c.value) << c.text;
  const uint16_t t[] = {u'a', u' ', u' '};
  EXPECT_EQ(wideTrimLength(t, 3), 1);
  // Text made of blanks alone trims to length 0.
  EXPECT_EQ(wideTrimLength(t + 1, 2), 0);
}

}  // namespace
