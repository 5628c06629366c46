/*
 * Covers the capture of a host operation's log, in which modlogcap_run installs an event sink,
 * runs the operation and removes the sink. FakeOp plays the operation: its body receives the
 * installed sink and calls line or flush on it as a host would. What the capture makes of those
 * calls ends up in the fake host as destination writes and page ejects. The flags passed to
 * modlogcap_run choose severity prefixes, the alternate destination and the page eject marker.
 */
#include "tarvelix/frame/logcap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test/support/fakehost.h"

namespace {

// A host operation whose run writes the lines a test gives it.
struct FakeOp : HostOperation {
  bool ready = true;
  int32_t installStatus = 0;
  bool ran = false;
  HostEventSink* sink = nullptr;
  // Holds a null entry for a removal, so the order of installing and removing can be checked.
  std::vector<HostEventSink*> installs;
  std::function<void(HostEventSink*)> body;

  FakeOp() {
    // Clears the host's part only, and must come before the callbacks are set or it would wipe
    // them. The members declared above keep their initial values.
    std::memset(static_cast<HostOperation*>(this), 0, sizeof(HostOperation));
    prepare = [](HostOperation* self, HostOperation* obj, uint32_t, void*) -> uint8_t {
      EXPECT_EQ(self, obj);
      return static_cast<FakeOp*>(self)->ready ? 1 : 0;
    };
    setSink = [](HostOperation* self, uint32_t what, int32_t, HostEventSink* s, void*, void*, void*, void*,
                 void*) -> int32_t {
      auto* op = static_cast<FakeOp*>(self);
      EXPECT_EQ(what, 0x20000u);
      // Recorded before the refusal below, so an attempt that fails is counted too.
      op->installs.push_back(s);
      if (op->installStatus) return op->installStatus;
      op->sink = s;
      return 0;
    };
    run = [](HostOperation* self) {
      auto* op = static_cast<FakeOp*>(self);
      op->ran = true;
      if (op->body) op->body(op->sink);
    };
  }
};

void line(HostEventSink* s, const std::u16string& t, int level) { s->line(s, t.data(), (int64_t)t.size(), level); }

TEST(LogCapture, LeveledMessagesBecomeSeverityPrefixes) {
  FakeHost host;
  FakeOp op;
  // Nine lines give seven writes. At levels 2 to 4 the word up to the colon, and a blank after it,
  // gives way to the prefix, so level 3 turns "WARNING: close" into "%2zclose". Levels 0 and 1
  // keep the text, and level 7 is treated like 4. An empty line, or one with nothing after its
  // colon, writes nothing.
  op.body = [](HostEventSink* s) {
    EXPECT_EQ(std::string(s->tag, 4), "nevo");
    EXPECT_EQ(s->noop1(s, 1, 2), 0);
    EXPECT_EQ(s->noop2(), 0);
    line(s, u"ERROR: the solver failed", 4);
    line(s, u"WARNING: close to a bound", 3);
    line(s, u"NOTE:converged", 2);
    line(s, u"no colon here", 4);
    line(s, u"Keep: as is", 1);
    line(s, u"Keep: as is", 0);
    line(s, u"OnlyAWord: ", 4);
    line(s, u"", 4);
    line(s, u"Odd: x", 7);
  };
  EXPECT_EQ(modlogcap_run(nullptr, &op, kLogcapLevels, nullptr), 0);
  EXPECT_TRUE(op.ran);
  EXPECT_EQ(host.destWrites, (std::vector<std::string>{"%1zthe solver failed", "%2zclose to a bound",
                                                       "%3zconverged", "no colon here", "Keep: as is",
                                                       "Keep: as is", "%1zx"}));
  ASSERT_EQ(op.installs.size(), 2u);
  EXPECT_NE(op.installs[0], nullptr);
  EXPECT_EQ(op.installs[1], nullptr);  // removed after the run
}

TEST(LogCapture, WithoutFlag8TheTextIsKept) {
  FakeHost host;
  FakeOp op;
  op.body = [](HostEventSink* s) { line(s, u"ERROR: kept", 4); };
  modlogcap_run(nullptr, &op, 0, nullptr);
  EXPECT_EQ(host.destWrites, (std::vector<std::string>{"ERROR: kept"}));
}

TEST(LogCapture, LongTextIsSlicedAt8180Units) {
  FakeHost host;
  FakeOp op;
  op.body = [](HostEventSink* s) {
    // 20000 units make slices of 8180, 8180 and 3640. The b and the c are placed on the first unit
    // of the second and third slices, so a boundary that is off by one shows up.
    std::u16string t(20000, u'a');
    t[8180] = u'b';
    t[16360] = u'c';
    line(s, t, 0);
  };
  modlogcap_run(nullptr, &op, kLogcapAlt, nullptr);
  ASSERT_EQ(host.destWrites.size(), 3u);
  EXPECT_EQ(host.destWrites[0].size(), 4u + 8180u);  // "alt:" + slice
  EXPECT_EQ(host.destWrites[1].size(), 4u + 8180u);
  EXPECT_EQ(host.destWrites[2].size(), 4u + 3640u);
  EXPECT_EQ(host.destWrites[1][4], 'b');
  EXPECT_EQ(host.destWrites[2][4], 'c');
  EXPECT_EQ(host.destWrites[0].substr(0, 4), "alt:");
}

TEST(LogCapture, NarrowsToLowBytes) {
  FakeHost host;
  FakeOp op;
  // With no transcoder in place a unit keeps its low byte: 0x0142 becomes 0x42, the letter B.
  op.body = [](HostEventSink* s) { line(s, std::u16string{u'A', (char16_t)0x0142, u'z'}, 0); };
  modlogcap_run(nullptr, &op, 0, nullptr);
  ASSERT_EQ(host.destWrites.size(), 1u);
  EXPECT_EQ(host.destWrites[0], std::string("A\x42z"));
}

TEST(LogCapture, PageEjectMarkerWithFlag1) {
  FakeHost host;
  FakeOp op;
  op.body = [](HostEventSink* s) {
    line(s, std::u16string(8, (char16_t)5), 0);
    // Eight units of value 5 at the start are enough for an eject, and the rest of the line is
    // dropped. Seven are ordinary text.
    line(s, std::u16string(8, (char16_t)5) + u"tail", 0);
    line(s, std::u16string(7, (char16_t)5), 0);
    line(s, u"text", 0);
  };
  modlogcap_run(nullptr, &op, kLogcapPrefix, nullptr);
  EXPECT_EQ(host.pageEjects, 2);
  ASSERT_EQ(host.destWrites.size(), 2u);
  EXPECT_EQ(host.destWrites[0], std::string(7, '\x05'));
  EXPECT_EQ(host.destWrites[1], "text");
  // Without flag 1 the marker is written as text.
  FakeOp op2;
  op2.body = [](HostEventSink* s) { line(s, std::u16string(8, (char16_t)5), 0); };
  modlogcap_run(nullptr, &op2, 0, nullptr);
  // The host is the same as before, so the counts run on: still two ejects, and one write more.
  EXPECT_EQ(host.pageEjects, 2);
  EXPECT_EQ(host.destWrites.size(), 3u);
}

TEST(LogCapture, NothingToRunOrNoSink) {
  FakeHost host;
  FakeOp idle;
  idle.ready = false;
  // An operation that is not ready counts as success, and the sink is never installed.
  EXPECT_EQ(modlogcap_run(nullptr, &idle, 0, nullptr), 0);
  EXPECT_FALSE(idle.ran);
  EXPECT_TRUE(idle.installs.empty());

  FakeOp refused;
  refused.installStatus = 5;
  // The caller gets the capture's own status, not the 5 that the host returned.
  EXPECT_EQ((uint32_t)modlogcap_run(nullptr, &refused, 0, nullptr), 0x80000805u);
  EXPECT_FALSE(refused.ran);
}

// The kernel hooks below are plain function pointers and cannot capture, so their counters live at
// namespace scope.
int g_transcoders = 0, g_freed = 0;
uint32_t g_encoding = 0;

TEST(LogCapture, SessionEncodingAndTranscoder) {
  FakeHost host;
  HostKernel& k = host.kernelTable();
  k.optionQuery = [](const char16_t* name, int32_t len, uint32_t* v) {
    EXPECT_EQ(std::u16string(name, (size_t)len), u"QZNLS.PLX_SESSION_CEI");
    *v = 20;
    return 0;
  };
  k.encodingDefault = [] { return 99u; };
  k.transcoderCreate = [](uint32_t enc) -> void* {
    g_encoding = enc;
    ++g_transcoders;
    return &g_transcoders;
  };
  // Doubles every unit, so that the transcoder's output is recognisable.
  k.transcode = [](void*, const char16_t* src, size_t n, char* dst, size_t cap) {
    size_t o = 0;
    // A unit is written only when both of its bytes fit within cap.
    for (size_t i = 0; i < n && o + 2 <= cap; ++i) {
      dst[o++] = (char)src[i];
      dst[o++] = (char)src[i];
    }
    return o;
  };
  k.transcoderFree = [](void*) { ++g_freed; };
  FakeOp op;
  static uint32_t seenEncoding;
  op.body = [](HostEventSink* s) {
    seenEncoding = s->encoding;
    line(s, u"ab", 0);
  };
  modlogcap_run(nullptr, &op, 0, nullptr);
  EXPECT_EQ(g_encoding, 20u);
  // The sink has to announce the same encoding that the transcoder was created with.
  EXPECT_EQ(seenEncoding, 20u);
  EXPECT_EQ(host.destWrites, (std::vector<std::string>{"aabb"}));
  EXPECT_EQ(g_freed, 1);

  // The option now fails without setting a value, so the encoding must come from encodingDefault.
  k.optionQuery = [](const char16_t*, int32_t, uint32_t*) { return 1; };
  modlogcap_run(nullptr, &op, 0, nullptr);
  EXPECT_EQ(g_encoding, 99u);  // the default when the option cannot be read
  EXPECT_EQ(seenEncoding, 99u);
  // One transcoder is freed for each run.
  EXPECT_EQ(g_freed, 2);
}

TEST(LogCapture, FlushWritesPiecesOf999) {
  FakeHost host;
  FakeOp op;
  op.body = [](HostEventSink* s) {
    // 2500 bytes split into 999, 999 and 502, and each piece carries the destination prefix again.
    std::string bytes(2500, 'x');
    s->flush(s, bytes.data(), (int64_t)bytes.size());
  };
  modlogcap_run(nullptr, &op, kLogcapAlt, nullptr);
  ASSERT_EQ(host.destWrites.size(), 3u);
  EXPECT_EQ(host.destWrites[0].size(), 4u + 999u);
  EXPECT_EQ(host.destWrites[2].size(), 4u + 502u);
}

}  // namespace
