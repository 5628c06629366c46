// A library on a small file system of its own (a tmpfs mounted in a user
// and mount namespace of the test's own, so no privilege is needed where
// such namespaces are allowed; elsewhere the test skips and says why).
// The numeric columns a FIT does not read wait beside the member until
// they are wanted; they once took whatever the disk had (8 bytes a value:
// 7.5 MB for a 2 MB file of one-digit values), and the step's own OUT=
// then found the disk full. They now take at most a quarter of the space
// free, and the step writes its OUT= data set.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

namespace fs = std::filesystem;

// Whether this machine lets an unprivileged process mount a tmpfs in a
// namespace of its own.
bool canMountTmpfs(const std::string& dir) {
  const e2e::Result r = e2e::shell("unshare -rm sh -c 'mount -t tmpfs -o size=1m tmpfs " + dir + "' 2>&1");
  return r.status == 0;
}

// 25,000 rows of 40 columns of one-digit values (2 MB of text).
std::string wideText() {
  std::string t = "y,x";
  for (int c = 0; c < 38; ++c) t += ",c" + std::to_string(c);
  t += "\n";
  uint64_t s = 20261217;
  for (int r = 0; r < 25000; ++r) {
    for (int c = 0; c < 40; ++c) {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      t += (c ? "," : "") + std::to_string((s >> 33) % 10);
    }
    t += "\n";
  }
  return t;
}

TEST(SmallDisk, AFitWritesItsOutOnADiskTooSmallToParkEveryColumn) {
  const std::string root = e2e::tempLib({});
  const std::string mnt = root + "/mnt", keep = root + "/keep";
  fs::create_directories(mnt);
  fs::create_directories(keep);
  if (!canMountTmpfs(mnt)) GTEST_SKIP() << "this machine does not let the test mount a tmpfs of its own (unshare -rm)";
  std::ofstream(root + "/wide.csv", std::ios::binary) << wideText();
  std::ofstream(root + "/fit.tvx") << "model data=d.wide;\n   parms a b;\n   y = a + b*x;\n   fit y / out=d.res;\nrun;\n";
  // A 16 MB disk: the data set (2 MB) and what the FIT's OUT= takes (its
  // rows spilled at 8 bytes a value, 8.6 MB, then its 2.8 MB member) fit;
  // with every column the FIT does not read parked as well (7.5 MB), they
  // do not. The results leave the namespace by a copy to `keep`.
  const std::string script = "mount -t tmpfs -o size=16m tmpfs " + mnt + " && cp " + root + "/wide.csv " + mnt +
                             "/ && TARVELIX_MODULE=" + TVX_MODULE + " timeout -s KILL 120 " + TVX_BIN + " --lib d=" +
                             mnt + " " + root + "/fit.tvx > " + keep + "/out.txt 2>&1; echo $? > " + keep +
                             "/status; cp " + mnt + "/* " + keep + "/ 2>/dev/null; ls -a " + mnt + " > " + keep +
                             "/files; true";
  const e2e::Result r = e2e::shell("unshare -rm sh -c '" + script + "' 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string out = e2e::readFile(keep + "/out.txt");
  EXPECT_EQ(e2e::readFile(keep + "/status"), "0\n") << out.substr(0, 3000);
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out.substr(0, 3000);
  // the OUT= data set: a residual row per observation, every column
  const e2e::Csv res = e2e::readCsv(keep + "/RES.csv");
  ASSERT_EQ(res.rows.size(), 25000u) << out.substr(0, 3000);
  EXPECT_EQ(res.head.size(), 43u);
  const e2e::Csv in = e2e::readCsv(keep + "/wide.csv");
  ASSERT_EQ(in.rows.size(), 25000u);
  for (size_t row : {size_t(0), size_t(12345), size_t(24999)})
    for (const auto& [out, inName] : {std::pair{"X", "x"}, std::pair{"C0", "c0"}, std::pair{"C37", "c37"}})
      EXPECT_EQ(res.num(row, out), in.num(row, inName)) << row << " " << out;
  // nothing left on the disk but the members
  EXPECT_EQ(e2e::readFile(keep + "/files"), ".\n..\nRES.csv\nRES.meta.json\nwide.csv\n");
}

}  // namespace
