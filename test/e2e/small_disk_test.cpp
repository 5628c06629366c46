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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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

// The OUT= data set of a FIT on a disk of its own with room for its text
// (2.8 MB) but not for the rows held until the close as well (8.6 MB at 8
// bytes a value): they are held in the temporary directory, which has the
// room, and the data set is written. With the temporary directory on the
// same small disk there is room nowhere: the ERROR says that the disk is
// full and how much room the data set needs, the earlier member stays and
// no temporary file is left.
TEST(SmallDisk, AnOutDataSetIsWrittenWhenItsHeldRowsFitElsewhere) {
  const std::string root = e2e::tempLib({});
  const std::string mnt = root + "/mnt", keep = root + "/keep";
  fs::create_directories(mnt);
  fs::create_directories(keep);
  if (!canMountTmpfs(mnt)) GTEST_SKIP() << "this machine does not let the test mount a tmpfs of its own (unshare -rm)";
  std::ofstream(root + "/wide.csv", std::ios::binary) << wideText();
  std::ofstream(root + "/fit.tvx") << "model data=i.wide;\n   parms a b;\n   y = a + b*x;\n   fit y / out=d.res;\nrun;\n";
  for (const bool tmpThere : {false, true}) {
    SCOPED_TRACE(tmpThere ? "the temporary directory on the small disk" : "the temporary directory elsewhere");
    fs::remove_all(keep);
    fs::create_directories(keep);
    const std::string tmp = tmpThere ? "TMPDIR=" + mnt + "/tmp " : "";
    const std::string script = "mount -t tmpfs -o size=6m tmpfs " + mnt + " && mkdir " + mnt + "/tmp && printf \"Y\\n1\\n\" > " +
                               mnt + "/RES.csv && " + tmp + "TARVELIX_MODULE=" + TVX_MODULE + " timeout -s KILL 120 " +
                               TVX_BIN + " --lib d=" + mnt + " --lib i=" + root + " " + root + "/fit.tvx > " + keep +
                               "/out.txt 2>&1; echo $? > " + keep + "/status; cp " + mnt + "/* " + keep +
                               "/ 2>/dev/null; ls -a " + mnt + " " + mnt + "/tmp > " + keep + "/files; true";
    const e2e::Result r = e2e::shell("unshare -rm sh -c '" + script + "' 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string out = e2e::readFile(keep + "/out.txt");
    // nothing left on the disk but the members
    EXPECT_EQ(e2e::readFile(keep + "/files"), mnt + ":\n.\n..\nRES.csv\n" + (tmpThere ? "" : "RES.meta.json\n") +
                                                  "tmp\n\n" + mnt + "/tmp:\n.\n..\n");
    if (!tmpThere) {
      EXPECT_EQ(e2e::readFile(keep + "/status"), "0\n") << out.substr(0, 3000);
      EXPECT_EQ(out.find("ERROR"), std::string::npos) << out.substr(0, 3000);
      const e2e::Csv res = e2e::readCsv(keep + "/RES.csv");
      ASSERT_EQ(res.rows.size(), 25000u) << out.substr(0, 3000);
      EXPECT_EQ(res.head.size(), 43u);
      continue;
    }
    EXPECT_EQ(e2e::readFile(keep + "/status"), "2\n") << out.substr(0, 3000);
    EXPECT_EQ(e2e::readFile(keep + "/RES.csv"), "Y\n1\n");
    const std::vector<std::string> errors = e2e::lines(out, "ERROR:");
    ASSERT_FALSE(errors.empty()) << out.substr(0, 3000);
    const std::string& e = errors[0];
    EXPECT_EQ(e.rfind("ERROR: Data set D.RES was not written because a write failed (No space left on device; it "
                      "needs about ", 0), 0u) << e;
    EXPECT_NE(e.find(" bytes free where it is written: "), std::string::npos) << e;
    const size_t at = e.find("needs about ");
    ASSERT_NE(at, std::string::npos) << e;
    // its text (2.8 MB) and the rows held beside it (8.6 MB)
    const double need = std::atof(e.c_str() + at + 12);
    EXPECT_GT(need, 10.0e6) << e;
    EXPECT_LT(need, 13.0e6) << e;
  }
}

}  // namespace
