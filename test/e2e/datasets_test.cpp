// Input data sets through the command: a malformed or unsafe member named by
// DATA= gives one ERROR line naming the data set (and, for its data, the line
// and column), status 2, and no crash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test/e2e/run_support.h"
#include "test/e2e/tempdir_fixture.h"

namespace fs = std::filesystem;

namespace {

// Runs the command on small CSV and metadata members written under a temporary root, then checks
// its exit status and log text. The fixture's run() saves the program as p.tvx and maps library D
// to root_/lib, so a test must write its members before calling it. file() creates no directories,
// so lib has to exist already.
class DataSetsE2E : public e2e::TempDirTest {
 protected:
  void file(const std::string& name, const std::string& text) { std::ofstream(root_ / name, std::ios::binary) << text; }

  e2e::Result run(const std::string& program) {
    file("p.tvx", program);
    return e2e::run("", (root_ / "p.tvx").string(), "--lib d=" + (root_ / "lib").string());
  }
};

}  // namespace

TEST_F(DataSetsE2E, BadMembersAreOneErrorNamingTheDataSetLineAndColumn) {
  // The brackets balance, so only the nesting depth is at fault.
  const std::string deep = "{\"variables\":[{\"name\":\"x\"}],\"attributes\":" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  // Expected line numbers count the header and blank lines: in the last case the header is 1, ab
  // is 3 and abcdef, six characters against a length of 4, is 5. An empty meta means no metadata
  // file.
  const struct {
    const char* csv;
    std::string meta;
    std::vector<std::string> mentions;
  } cases[] = {
      {"x,y\n1,2\nnan,3\n", "", {"D.M", "line 3", "column 1", "'nan'", "not a finite number"}},
      {"x,y\n1,2\n3,inf\n", "", {"D.M", "line 3", "column 2", "'inf'", "not a finite number"}},
      {"x,y\n1,2\n\n3,1e999\n", "", {"D.M", "line 4", "column 2", "'1e999'", "not a finite number"}},
      {"x\n1\n", deep, {"D.M", "nested more than 64 levels"}},
      {"k,x\n\nab,1\n\nabcdef,2\n",
       "{\"variables\":[{\"name\":\"k\",\"type\":\"char\",\"length\":4},{\"name\":\"x\"}]}",
       {"D.M", "line 5", "column 1", "length 4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csv);
    // Metadata left by an earlier case would otherwise describe this case's CSV; removing an
    // absent file is not an error.
    fs::remove(root_ / "lib" / "m.meta.json");
    file("lib/m.csv", c.csv);
    if (!c.meta.empty()) file("lib/m.meta.json", c.meta);
    const e2e::Result r = run("model data=d.m;\n  y = a + b*x;\nquit;\n");
    EXPECT_EQ(r.status, 2) << r.out;
    const size_t at = r.out.find("ERROR: Data set D.M");
    ASSERT_NE(at, std::string::npos) << r.out;
    // Cutting out the single line makes every mention have to appear in the same message.
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    for (const std::string& m : c.mentions) EXPECT_NE(line.find(m), std::string::npos) << m << " in " << line;
  }
}

TEST_F(DataSetsE2E, AMemberThatLinksOutOfItsLibraryIsNotRead) {
  file("secret.csv", "x\n1\n");
  fs::create_symlink(root_ / "secret.csv", root_ / "lib" / "m.csv");
  const e2e::Result r = run("model data=d.m;\nquit;\n");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("ERROR: Data set D.M is not read: its file m.csv is a link to a file outside the library D."),
            std::string::npos)
      << r.out;
  // a genuinely character column stays character, "inf" among its texts
  fs::remove(root_ / "lib" / "m.csv");
  // The link must be gone by now, since writing through it would overwrite secret.csv.
  file("lib/m.csv", "name,x\ninf,1\nAnn,2\n");
  const e2e::Result ok = run("model data=d.m;\nquit;\n");
  EXPECT_EQ(ok.out.find("ERROR"), std::string::npos) << ok.out;
}
