/*
 * Tests format parsing into a variable definition, text buffer duplication, the system information
 * record and the variadic forwarders. In the format cases a test loads g_parse with an answer,
 * varfmt_set reaches the stub parser through the table given to the host, and the stub records the
 * text it received. The outcome is then read from raw bytes by offset. The forwarder test needs no
 * host: it fills operation tables with local functions and checks the arguments that arrive and
 * the status that returns.
 */
#include "tarvelix/frame/msgsink.h"
#include "tarvelix/frame/offered.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test/support/fakehost.h"

namespace {

// The parser's answer for the next call.
struct ParseAnswer {
  // Null makes the stub leave the caller's name buffer untouched.
  const char* name;
  int16_t width, decimals;
  std::string seen;
} g_parse;

int fakeParse(FormatSpecRequest* req, char* name, int16_t* w, int16_t* d) {
  // A null text becomes an empty literal but the length still applies, so the request must report
  // 0 for it.
  g_parse.seen.assign(req->text() ? req->text() : "", (size_t)req->textLength());
  // No terminator is copied, so the name's end must be found from what the buffer held before.
  if (g_parse.name) std::memcpy(name, g_parse.name, std::strlen(g_parse.name));
  *w = g_parse.width;
  *d = g_parse.decimals;
  return 0;
}
const HostFormat kFakeFormat = {fakeParse, nullptr};

// Fields are read at fixed byte offsets that must match what varfmt_set writes. memcpy avoids any
// alignment demand on the byte array.
struct VarDef {
  unsigned char b[160];
  int16_t width() const { int16_t v; std::memcpy(&v, b + 12, 2); return v; }
  int16_t decimals() const { int16_t v; std::memcpy(&v, b + 14, 2); return v; }
  const char* name() const { const char* p; std::memcpy(&p, b + 120, sizeof p); return p; }
  int16_t nameLen() const { int16_t v; std::memcpy(&v, b + 136, 2); return v; }
};

TEST(VarFmtSet, NameWidthAndDecimalsFromTheParser) {
  FakeHost host;
  host.setFormat(&kFakeFormat);
  struct Case {
    const char* spec;
    const char* name;
    int16_t w, d;
    int16_t wantLen, wantW, wantD;
  };
  // A parser answer of -1 is stored as 0, as DATE. shows, while 8.3 keeps 8 and 3. Without a name
  // the length is 1, not 0.
  const Case cases[] = {
      {"BEST12.", "BEST", 12, -1, 4, 12, 0},
      {"8.3", nullptr, 8, 3, 1, 8, 3},
      {"DATE.", "DATE", -1, -1, 4, 0, 0},
      {nullptr, nullptr, -1, -1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    VarDef def{};
    g_parse = {c.name, c.w, c.d, ""};
    EXPECT_EQ(varfmt_set(&def, c.spec), 0);
    EXPECT_EQ(g_parse.seen, c.spec ? c.spec : "");
    EXPECT_EQ(def.nameLen(), c.wantLen) << (c.spec ? c.spec : "null");
    EXPECT_EQ(def.width(), c.wantW);
    EXPECT_EQ(def.decimals(), c.wantD);
    ASSERT_NE(def.name(), nullptr);
    if (c.name) {
      EXPECT_EQ(std::string(def.name(), (size_t)def.nameLen()), c.name);
    }
    EXPECT_EQ(def.name()[256], ' ');  // the whole buffer was blanked
  }
}

TEST(VarFmtSet, LongestNameCounts257) {
  FakeHost host;
  host.setFormat(&kFakeFormat);
  // 257 characters reach index 256, leaving no trailing blank to mark the end. The string must
  // outlive the call because g_parse keeps only its pointer.
  std::string n(257, 'F');
  g_parse = {n.c_str(), 3, 1, ""};
  VarDef def{};
  varfmt_set(&def, "x");
  EXPECT_EQ(def.nameLen(), 257);
}

TEST(BufDup, FitsOrReplacesTheBlock) {
  FakeHost host;
  char src[] = "0123456789";
  TextBuf s{10, 10, src};
  char room[16];
  // The z fill proves that the six blanks expected after the ten digits come from bufdup.
  std::memset(room, 'z', sizeof room);
  TextBuf d{16, 3, room};
  ASSERT_EQ(bufdup(&s, &d), 0);
  EXPECT_EQ(d.capacity, 16);
  EXPECT_EQ(d.length, 10);
  EXPECT_EQ(d.text, room);
  EXPECT_EQ(std::string(room, 16), "0123456789      ");

  char tiny[4] = {'a', 'b', 'c', 'd'};
  TextBuf t{4, 4, tiny};
  ASSERT_EQ(bufdup(&s, &t), 0);
  EXPECT_NE(t.text, tiny);
  EXPECT_EQ(t.capacity, 10);
  EXPECT_EQ(t.length, 10);
  EXPECT_EQ(std::string(t.text, 10), "0123456789");
  EXPECT_EQ(std::string(tiny, 4), "abcd");  // the old block is left alone
  src[0] = 'X';
  EXPECT_EQ(t.text[0], '0');  // an independent copy
}

TEST(BufDup, KernelPoolFailureLeavesTheTargetUnchanged) {
  FakeHost host;
  char src[] = "0123456789";
  TextBuf s{10, 10, src};
  char tiny[4] = {'a', 'b', 'c', 'd'};
  // Four bytes cannot hold ten, so bufdup needs a new block. Length and capacity differ so that a
  // change to either shows.
  TextBuf t{4, 2, tiny};
  host.failAllocationsAfter(0);
  EXPECT_EQ(bufdup(&s, &t), 1);
  EXPECT_EQ(t.text, tiny);
  EXPECT_EQ(t.capacity, 4);
  EXPECT_EQ(t.length, 2);
}

TEST(SysInfo, LeavesTheFeatureBlockInTheLastWord) {
  FakeHost host;
  host.sysInfo.features = kCpuAvx | kCpuRdrand;
  SysInfoRecord rec{};
  EXPECT_EQ(sysinfo_read(&rec), 0);
  ASSERT_NE(rec.features, nullptr);
  EXPECT_EQ(rec.features->features, kCpuAvx | kCpuRdrand);
}

// Forwarders hand their argument lists to the right slot unchanged.
int64_t g_slot12Sum;
int64_t slot12(void*, va_list ap) {
  const int a = va_arg(ap, int);
  const int b = va_arg(ap, int);
  g_slot12Sum = a + b;
  return 77;
}

TEST(SinkForwarders, PassArgumentsAndStatusThrough) {
  HostSlotTable table{};
  // Only this slot is filled, so 77 and 42 can be obtained only through it.
  table.slot12 = slot12;
  HostSlotObject obj{&table};
  EXPECT_EQ(zpoolquery(&obj, 40, 2), 77);
  EXPECT_EQ(g_slot12Sum, 42);

  // Static, so the lambdas can use it without a capture.
  static std::string seen;
  MsgSinkOps ops{};
  // Reports the digit count plus one, however much fits: 13 digits give 14. Returning the flags
  // lets the status show that they arrived.
  ops.format = [](MsgSink*, const char16_t*, uint32_t flags, char16_t* buf, int64_t size, int64_t* needed,
                  va_list ap) -> int32_t {
    const long long v = va_arg(ap, long long);
    const std::string t = std::to_string(v);
    for (size_t i = 0; i < t.size() && (int64_t)i < size; ++i) buf[i] = (char16_t)t[i];
    *needed = (int64_t)t.size() + 1;
    return (int32_t)flags;
  };
  ops.putf = [](MsgSink*, int32_t level, const char16_t*, int64_t length, va_list ap) -> int32_t {
    seen = std::to_string(level) + ":" + std::to_string(length) + ":" + std::to_string(va_arg(ap, int));
    return -3;
  };
  ops.putCode = [](MsgSink*, int32_t level, uint32_t code, va_list ap) -> int32_t {
    seen = std::to_string(level) + ":" + std::to_string(code) + ":" + va_arg(ap, const char*);
    return 5;
  };
  MsgSink sink{&ops};
  char16_t buf[24] = {};
  int64_t needed = 0;
  // The LL suffix matters, because the receiver reads a long long with va_arg.
  EXPECT_EQ(zsinkformat(&sink, u"%lli", 0, buf, 24, &needed, 1234567890123LL), 0);
  EXPECT_EQ(needed, 14);
  EXPECT_EQ(buf[0], u'1');
  EXPECT_EQ(zsinkputf(&sink, 1, u"%%-3z%.*S", 9, 12), -3);
  EXPECT_EQ(seen, "1:9:12");
  EXPECT_EQ(zsinkputcode(&sink, 4, 99u, "arg"), 5);
  EXPECT_EQ(seen, "4:99:arg");
}

}  // namespace
