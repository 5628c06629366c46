// A SOLVE whose OUT= data set has 4,003 columns, under address-space
// limits in 64 KB steps just below the least that lets it run: wherever
// memory runs out (the rows, the close that makes the data set's text and
// its description, the commit) the run ends with the out-of-memory ERROR
// in its log and status 2, never an abort; the listing and log are put in
// place, the earlier member is left whole or replaced whole, and no
// temporary file is left. The close once aborted ("terminate called ...
// std::bad_alloc", status 134) leaving the reports and OUT= as temporary
// files, and an ERROR that went only to standard error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kColumns = 4000;

// The temporary files a run leaves (".tmpPID." in the name) under `dir`.
std::string leftovers(const std::string& dir) {
  std::string found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().find(".tmp") != std::string::npos) found += e.path().filename().string() + " ";
  return found;
}

TEST(CloseMemory, AnOutDataSetThatRunsOutOfMemoryEndsWithItsErrorInTheLog) {
  if (e2e::sanitizedBuild()) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  // 4,000 solved variables: OUT= has them and _TYPE_, _MODE_, _ERRORS_.
  std::ostringstream p;
  p << "model data=d.wide;\n  exogenous x;\n  endogenous y1-y" << kColumns << ";\n";
  for (int i = 1; i <= kColumns; ++i) p << "  y" << i << " = " << i << "*x + 0.5;\n";
  p << "  solve y1-y" << kColumns << " / out=o.wout;\nrun;\n";
  const std::string lib = e2e::tempLib({{"wide", "x\n1\n2\n3\n"}});
  const std::string work = e2e::tempLib({});
  const std::string program = work + "/p.tvx";
  {
    std::ofstream f(program);
    f << p.str();
  }
  const std::string before = "_TYPE_,Y1\nPREDICT,1\n";
  // One run under `limitKb` (0: none), with the OUT= library holding the
  // earlier member; the listing and log in `reports`.
  struct Run {
    e2e::Result r;
    std::string out, reports;
  };
  const auto runAt = [&](long limitKb) {
    Run x;
    x.out = e2e::tempLib({{"WOUT", before}});
    x.reports = e2e::tempLib({});
    const std::string limit = limitKb > 0 ? "ulimit -v " + std::to_string(limitKb) + "; " : "";
    x.r = e2e::shell("(" + limit + "TARVELIX_MODULE=" + std::string(TVX_MODULE) + " timeout -s KILL 60 " + TVX_BIN +
                     " --lib d=" + lib + " --lib o=" + x.out + " --listing " + x.reports + "/p.lst --log " +
                     x.reports + "/p.log " + program + ") 2>&1");
    return x;
  };
  const Run free = runAt(0);
  ASSERT_EQ(free.r.status, 0) << free.r.out << e2e::readFile(free.reports + "/p.log");
  const e2e::Csv full = e2e::readCsv(free.out + "/WOUT.csv");
  ASSERT_EQ(full.head.size(), (size_t)kColumns + 3);
  // The least limit (to 64 KB) that lets the run finish.
  long lo = 16 * 1024, hi = 1024 * 1024;
  ASSERT_NE(runAt(lo).r.status, 0);
  ASSERT_EQ(runAt(hi).r.status, 0);
  while (hi - lo > 64) {
    const long mid = (lo + hi) / 2;
    (runAt(mid).r.status == 0 ? hi : lo) = mid;
  }
  int refused = 0;
  for (long kb = hi - 64 * 48; kb <= hi + 64 * 4; kb += 64) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kb));
    const Run x = runAt(kb);
    const std::string log = e2e::readFile(x.reports + "/p.log");
    ASSERT_TRUE(x.r.status == 0 || x.r.status == 2) << x.r.out << log;
    EXPECT_EQ(leftovers(x.out), "");
    EXPECT_EQ(leftovers(x.reports), "");
    EXPECT_TRUE(fs::exists(x.reports + "/p.lst"));
    const std::string member = e2e::readFile(x.out + "/WOUT.csv");
    if (x.r.status == 0) {
      EXPECT_EQ(member, e2e::readFile(free.out + "/WOUT.csv"));
      continue;
    }
    ++refused;
    EXPECT_NE(log.find("ERROR: Out of memory"), std::string::npos) << x.r.out << log;
    // the earlier member, or the new one whole (a failure after the commit)
    EXPECT_TRUE(member == before || member == e2e::readFile(free.out + "/WOUT.csv")) << member.substr(0, 200);
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
