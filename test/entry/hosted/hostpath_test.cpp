// The module running on the stand-in host (not the fake one): the abort of
// a step travels from module code to the host's slot boundary.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "minihost/minihost.h"
#include "tarvelix/entry/modentry.h"
#include "tarvelix/frame/hostlink.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/runctx.h"

TEST(HostPath, RunPoolExhaustionAbortsTheStepCleanly) {
  std::FILE* log = std::tmpfile();
  std::FILE* old = minihost::config().log;
  minihost::config().log = log;
  minihost::resetCounters();
  static char arg[] = "t";
  zur_main(minihost::context(), arg);
  ProcState ps{};
  RunContext run{};
  run.ps = &ps;
  run.pool = qzPoolCreate("RUN", 1024, 8192);
  ASSERT_NE(run.pool, nullptr);
  auto slot40 = reinterpret_cast<SlotRunAlloc>(modentry_vector()->slot[kSlotRunAlloc]);
  void* got = reinterpret_cast<void*>(1);
  minihost::poolFailAfter(0);
  const int rc = minihost::callSlot([&] { got = slot40(64, &run); });
  minihost::poolFailAfter(-1);
  EXPECT_EQ(rc, 1016);
  EXPECT_EQ(got, reinterpret_cast<void*>(1));  // never returned
  std::fflush(log);
  std::rewind(log);
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, log)) text += buf;
  EXPECT_NE(text.find("ERROR: Out of memory"), std::string::npos) << text;
  EXPECT_NE(text.find("abort code 1016"), std::string::npos) << text;
  qzPoolDestroy(run.pool);
  minihost::config().log = old;
  std::fclose(log);
  hostlink_sethost(nullptr, nullptr);
}
