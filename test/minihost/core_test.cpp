#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "minihost/minihost.h"

namespace {

// Captures the log into a temporary file for one test.
struct LogCapture {
  std::FILE* f = std::tmpfile();
  // Member initializers run before the constructor body, so this keeps the previous log before the
  // body replaces it.
  std::FILE* old = minihost::config().log;
  LogCapture() {
    minihost::config().log = f;
    minihost::resetCounters();
  }
  ~LogCapture() {
    // The old log goes back before the file is closed, so the host is never left with a closed
    // stream.
    minihost::config().log = old;
    std::fclose(f);
  }
  std::string text() {
    // The stream is both written and read, so it must be flushed and repositioned between the two.
    // Reading then runs to end of file, which leaves later messages to be appended.
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) s += buf;
    return s;
  }
};

const HostContext* ctx() { return minihost::context(); }

}  // namespace

TEST(MiniHostCore, AbortIsCaughtAtTheSlotBoundary) {
  LogCapture log;
  bool after = false;
  // procAbort must not return to its caller: callSlot gives back the abort code, and the
  // assignment after the call is never reached.
  const int rc = minihost::callSlot([&] {
    ctx()->msg->procAbort(1016, 0);
    after = true;
  });
  EXPECT_EQ(rc, 1016);
  EXPECT_FALSE(after);
  EXPECT_NE(log.text().find("ERROR: The step was ended by the procedure (abort code 1016)."), std::string::npos);
  EXPECT_EQ(minihost::counters().errors, 1);
}

TEST(MiniHostCore, RaiseOutsideExecutionEndsTheStepAndHandlerContinues) {
  LogCapture log;
  EXPECT_EQ(minihost::callSlot([] { ctx()->kernel->raise(kFaultOverflow); }), -1);
  EXPECT_NE(log.text().find("floating-point overflow (code 0xC0000091)"), std::string::npos);
  // Static, so that the lambda below can set it without a capture.
  static uint32_t seen = 0;
  minihost::setRaiseHandler([](uint32_t code, void*) { seen = code; }, nullptr);
  // With a handler installed, raise returns to the slot, which then ends normally with 0 instead
  // of -1.
  EXPECT_EQ(minihost::callSlot([] { ctx()->kernel->raise(kFaultDivZero); }), 0);
  EXPECT_EQ(seen, kFaultDivZero);
  minihost::setRaiseHandler(nullptr, nullptr);
}

TEST(MiniHostCore, MessagesUseCatalogueTextOrShowDomainNumberAndArguments) {
  LogCapture log;
  // The text argument carries its own length: 4 of the 6 characters count, so the message shows
  // NAME.
  const MsgArg args[] = {MsgArg::I(7), MsgArg::N("NAMEXX", 4), MsgArg::D(1.5)};
  ctx()->msg->put(235, 125, MsgSeverity::Catalogue, nullptr, 0);
  ctx()->msg->put(999, 42, MsgSeverity::Warning, args, 3);
  const std::string t = log.text();
  EXPECT_NE(t.find("ERROR: Out of memory"), std::string::npos) << t;
  EXPECT_NE(t.find("WARNING: Message 999-42: 7, NAME, 1.5."), std::string::npos) << t;
}

TEST(MiniHostCore, SystemOptionsHaveDefaultsAndCanBeSet) {
  const HostOptions* o = ctx()->options;
  double ls = 0;
  ASSERT_EQ(o->getNumber("linesize", &ls), 0);
  EXPECT_EQ(ls, 132);
  int notes = 0;
  ASSERT_EQ(o->getFlag("NOTES", &notes), 0);
  EXPECT_EQ(notes, 1);
  char buf[32];
  size_t len = 0;
  ASSERT_EQ(o->getText("CMPMODEL", buf, sizeof buf, &len), 0);
  EXPECT_STREQ(buf, "BOTH");
  // Option names match in any case: set as LineSize, read as LINESIZE.
  minihost::optionSet("LineSize", "100");
  ASSERT_EQ(o->getNumber("LINESIZE", &ls), 0);
  EXPECT_EQ(ls, 100);
  minihost::optionSet("notes", "no");
  ASSERT_EQ(o->getFlag("NOTES", &notes), 0);
  EXPECT_EQ(notes, 0);
  EXPECT_THROW(minihost::optionSet("NOSUCH", "1"), std::invalid_argument);
  EXPECT_THROW(minihost::optionSet("PAGESIZE", "x"), std::invalid_argument);
  EXPECT_NE(o->getFlag("NOSUCH", &notes), 0);
  // Puts back the values this test expects at its start, since options last beyond the test.
  minihost::optionSet("LINESIZE", "132");
  minihost::optionSet("NOTES", "yes");
}

TEST(MiniHostCore, OsenvSettingsReadTheEnvironment) {
  ::setenv("QOR_RNG_METHOD", "MT64", 1);
  char buf[16];
  size_t len = 0;
  ASSERT_EQ(ctx()->kernel->nameValueGet("OSENV.QOR_RNG_METHOD", buf, sizeof buf, &len), 0);
  EXPECT_STREQ(buf, "MT64");
  EXPECT_EQ(len, 4u);
  ::unsetenv("QOR_RNG_METHOD");
  // The variable is looked up at each call, so once unset it is no longer found, although the same
  // name was read just before.
  EXPECT_NE(ctx()->kernel->nameValueGet("OSENV.QOR_RNG_METHOD", buf, sizeof buf, &len), 0);
  ASSERT_EQ(ctx()->kernel->nameValueSet("qzbug.RNGSEED", "12", 2), 0);
  ASSERT_EQ(ctx()->kernel->nameValueGet("QZBUG.RNGSEED", buf, sizeof buf, &len), 0);
  EXPECT_STREQ(buf, "12");
}

TEST(MiniHostCore, SessionVariablesAndProcessorRecord) {
  const HostKernel* k = ctx()->kernel;
  // Both name and value are passed with their lengths: 9 for the name, 20 for 15 blanks and 5
  // digits. The leading blanks must survive.
  ASSERT_EQ(k->sessionVarSetText("SYSRANDOM", 9, "               15495", 20), 0);
  std::string v;
  ASSERT_TRUE(minihost::sessionVar("sysrandom", v));
  EXPECT_EQ(v, "               15495");
  ASSERT_EQ(k->sessionVarSetNumber("SYSRANDOMX", 9, 12345.0), 0);   // the name is counted
  ASSERT_TRUE(minihost::sessionVar("SYSRANDOM", v));
  EXPECT_EQ(v, "12345");
  ASSERT_EQ(k->sessionVarSetNumber("SYSRANEND", 9, 0.1), 0);
  ASSERT_TRUE(minihost::sessionVar("SYSRANEND", v));
  // The number is kept as text, which needs enough digits for 0.1 to read back as exactly the same
  // double.
  EXPECT_EQ(std::strtod(v.c_str(), nullptr), 0.1);
  EXPECT_FALSE(minihost::sessionVar("NOSUCH", v));
  const bool rdrand = __builtin_cpu_supports("rdrnd");
  EXPECT_EQ((k->sysInfo()->features & kCpuRdrand) != 0, rdrand);
}

TEST(MiniHostCore, PoolsZeroFillFreeAndFailOnRequest) {
  HostPool* p = ctx()->pools->create("T", 1024, 8192);
  ASSERT_NE(p, nullptr);
  auto* a = static_cast<unsigned char*>(p->ops->alloc(p, 100, kPoolPlain));
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a[i], 0);
  EXPECT_EQ(ctx()->pools->bytesInUse(p), 100u);
  // Growing from 100 to 200 bytes must clear the added half as well, and the count becomes 200,
  // not 300, because the old block is no longer counted.
  auto* b = static_cast<unsigned char*>(p->ops->realloc(p, a, 200));
  ASSERT_NE(b, nullptr);
  for (int i = 100; i < 200; ++i) ASSERT_EQ(b[i], 0);
  EXPECT_EQ(ctx()->pools->bytesInUse(p), 200u);
  p->ops->free(p, b);
  EXPECT_EQ(ctx()->pools->bytesInUse(p), 0u);
  // One more allocation succeeds and the one after it fails.
  minihost::poolFailAfter(1);
  EXPECT_NE(p->ops->alloc(p, 8, 0), nullptr);
  EXPECT_EQ(p->ops->alloc(p, 8, 0), nullptr);
  minihost::poolFailAfter(-1);
  p->ops->destroy(p);
}

TEST(MiniHostCore, StatusGetAndSet) {
  ctx()->msg->statusSet(makeStatus(0x3F, 53));
  EXPECT_EQ(statusFacility(ctx()->msg->statusGet()), 0x3Fu);
  EXPECT_EQ(statusNumber(ctx()->msg->statusGet()), 53u);
  ctx()->msg->statusSet(0);
}

// The memory the process may still take is what the system's memory
// summary gives as available (its MemAvailable line), not the machine's
// whole memory. Random summaries (TARVELIX_TEST_MEMINFO) of good lines,
// lines that only look like it (another unit, a sign, a trailing word, a
// key inside a line, an empty number, a carriage return, a byte 0) and
// other keys: the first good MemAvailable line gives the answer, in bytes;
// a summary without one gives what a summary of no lines gives.
TEST(MiniHostCore, MemoryAvailableReadsTheSummarysAvailableLine) {
  const HostKernel* k = ctx()->kernel;
  ASSERT_NE(k->memoryAvailable, nullptr);
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &lim), 0);
  // A limit on the address space can lower the answer, so exact values are compared only without
  // one; otherwise the summary's figure is an upper bound.
  const bool unlimited = lim.rlim_cur == RLIM_INFINITY;
  char tmpl[] = "/tmp/tvx_meminfo_XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string path = tmpl;
  const auto withSummary = [&](const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, so the text is in the file
    // before memoryAvailable reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    setenv("TARVELIX_TEST_MEMINFO", path.c_str(), 1);
    const uint64_t v = k->memoryAvailable();
    unsetenv("TARVELIX_TEST_MEMINFO");
    return v;
  };
  // The baseline: the answer when the summary has no MemAvailable line.
  const uint64_t none = withSummary("MemTotal:       1000 kB\n");
  EXPECT_GT(none, 0u);
  // None of these may count as a good line. The one with a byte 0 is built with its length, 21,
  // because a plain literal would stop at that byte.
  const std::vector<std::string> others = {
      "MemTotal:       16384000 kB", "MemFree:  123 kB", "Cached: 5 kB", "", "MemAvailable:", "MemAvailable:    kB",
      "MemAvailable:   -5 kB", "MemAvailable:   5 MB", "MemAvailable:   5 kB extra", "MemAvailable:   5",
      " MemAvailable:   5 kB", "XMemAvailable:   5 kB", "MemAvailable:   5 kB\r", "MemAvailable: 5.5 kB",
      std::string("MemAvailable:   5\0 kB", 21), "MemAvailable   5 kB", std::string(5000, 'M') + " 5 kB"};
  std::mt19937_64 g(20261217);
  for (int trial = 0; trial < 400; ++trial) {
    std::string text;
    uint64_t want = 0;
    bool found = false;
    const int lines = (int)(g() % 8);
    for (int l = 0; l < lines; ++l) {
      if (g() % 3 == 0) {
        // A quarter of the good lines draw from the full 64-bit range, so that the conversion to
        // bytes often overflows.
        const uint64_t kb = g() % 4 == 0 ? g() : g() % 100000000;
        std::string sp(1 + g() % 6, g() % 2 ? ' ' : '\t');
        // Zero to two blanks come before the unit, so a number directly followed by kB is good
        // too.
        text += "MemAvailable:" + sp + std::to_string(kb) + std::string(g() % 3, ' ') + "kB";
        // Only the first good line sets the expectation. 3 kB gives 3072; a count above UINT64_MAX
        // / 1024 would wrap when multiplied, so the largest value is expected instead.
        if (!found) want = kb > UINT64_MAX / 1024 ? UINT64_MAX : kb * 1024;
        found = true;
      } else {
        text += others[g() % others.size()];
      }
      // The last line goes without its newline about half the time and must still be read.
      if (l + 1 < lines || g() % 2) text += "\n";
    }
    SCOPED_TRACE(text.substr(0, 300));
    const uint64_t got = withSummary(text);
    if (!found) EXPECT_EQ(got, none);
    else if (want == 0) EXPECT_EQ(got, none);   // nothing available reads as not told
    else if (unlimited) EXPECT_EQ(got, want);
    else EXPECT_LE(got, want);
  }
  unlink(path.c_str());
}
