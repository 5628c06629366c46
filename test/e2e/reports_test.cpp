// The files a run writes and leaves: reports written beside their targets
// and renamed at the end, refused targets, failed writes, texts that are not
// UTF-8, temporary files after signals, bounded listing options, library
// and description-file checks.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/json_support.h"
#include "test/e2e/run_support.h"
#include "test/e2e/tempdir_fixture.h"

namespace fs = std::filesystem;

namespace {

const char* const kFit = "model data=d.dd;\n  parms a b;\n  y = a + b*x;\n  fit y;\nrun;\nquit;\n";
const char* const kData = "y,x\n1,1\n2,2\n3,4\n4,3\n5,6\n";

class Reports : public e2e::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    put("lib/dd.csv", kData);
    put("p.tvx", kFit);
  }
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }
  void put(const std::string& rel, const std::string& text) const { std::ofstream(root_ / rel, std::ios::binary) << text; }
  std::string get(const std::string& rel) const { return e2e::readFile(path(rel)); }
  // Runs the command in the test's directory: `--lib d=lib` and the arguments.
  e2e::Result cmd(const std::string& args, const std::string& env = "") const {
    const std::string c = "cd '" + root_.string() + "' && " + env + " TARVELIX_MODULE=" + TVX_MODULE + " " + TVX_BIN +
                          " --lib d=lib 2>&1 " + args;
    return e2e::shell(c);
  }
  // Names in a directory that hold `part`.
  std::vector<std::string> namesWith(const fs::path& dir, const std::string& part) const {
    std::vector<std::string> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().filename().string().find(part) != std::string::npos) v.push_back(e.path().filename().string());
    return v;
  }
};

}  // namespace

// A report that would replace a program or a member, two reports of one
// file, or a program that cannot be read: the run stops before it writes
// anything, and every file stays as it was.
TEST_F(Reports, ARefusedRunTouchesNoFile) {
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {"--html p.tvx p.tvx", "the HTML file 'p.tvx' is the program file 'p.tvx'"},
      {"--listing ./p.tvx p.tvx", "the listing './p.tvx' is the program file 'p.tvx'"},
      {"--json lib/dd.csv p.tvx", "the JSON file 'lib/dd.csv' is a member of the library in 'lib'"},
      {"--log lib/new.csv p.tvx", "the log file 'lib/new.csv' is a member of the library in 'lib'"},
      {"--log lib/x.meta.json p.tvx", "the log file 'lib/x.meta.json' is a member of the library in 'lib'"},
      {"--html lib/c.cat/e.txt p.tvx", "the HTML file 'lib/c.cat/e.txt' is a member of the library in 'lib'"},
      {"--json nodir/out.json p.tvx", "cannot write the JSON file 'nodir/out.json' (No such file or directory)"},
      {"--json old.txt --html old.txt p.tvx", "the JSON file and the HTML file name the same file 'old.txt'"},
      {"--listing old.txt --log old2.txt --json old3.txt --html old4.txt missing.tvx",
       "program file 'missing.tvx' does not exist"},
      {"--listing old.txt lib p.tvx", "program file 'lib' is not a regular file"},
  };
  fs::create_directories(root_ / "lib/c.cat");
  for (const Case& c : cases) {
    for (const char* f : {"old.txt", "old2.txt", "old3.txt", "old4.txt"}) put(f, "old\n");
    const e2e::Result r = cmd(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find("ERROR: " + c.error), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_EQ(get("p.tvx"), kFit) << c.args;
    EXPECT_EQ(get("lib/dd.csv"), kData) << c.args;
    EXPECT_FALSE(fs::exists(root_ / "lib/new.csv")) << c.args;
    EXPECT_FALSE(fs::exists(root_ / "lib/x.meta.json")) << c.args;
    for (const char* f : {"old.txt", "old2.txt", "old3.txt", "old4.txt"}) EXPECT_EQ(get(f), "old\n") << c.args << " " << f;
    EXPECT_TRUE(namesWith(root_, ".tmp").empty()) << c.args;
  }
}

// A report replaces its old file whole at the end, keeps the old file's
// permissions, and leaves no temporary file; the listing and the log may
// share one file.
TEST_F(Reports, AReportReplacesItsFileAtTheEnd) {
  std::string old;
  for (int i = 0; i < 10000; ++i) old += "OLD LINE\n";
  put("out.txt", old);
  ::chmod(path("out.txt").c_str(), 0640);
  put("out.json", "old");
  const e2e::Result r = cmd("--listing out.txt --log out.txt --json out.json p.tvx");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.empty()) << r.out;   // nothing on the terminal
  const std::string both = get("out.txt");
  EXPECT_EQ(both.find("OLD LINE"), std::string::npos);
  EXPECT_NE(both.find("NOTE: Read the program file p.tvx"), std::string::npos) << both;
  EXPECT_NE(both.find("Nonlinear OLS Parameter Estimates"), std::string::npos) << both;
  EXPECT_LT(both.find("NOTE: Read the program file"), both.find("Nonlinear OLS Parameter Estimates"));
  struct stat st;
  ASSERT_EQ(::stat(path("out.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(e2e::Json::parse(get("out.json")).contains("objects"));
  EXPECT_TRUE(namesWith(root_, ".tmp").empty());
}

// A listing or log that cannot be written is an ERROR with status 2; the
// old report stays when its new one cannot be finished.
TEST_F(Reports, AFailedWriteIsAnError) {
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {"p.tvx >/dev/full", "ERROR: The listing could not be written (No space left on device)."},
      {"--log /dev/full p.tvx >/dev/null", "ERROR: The log could not be written (No space left on device)."},
      {"--listing /dev/full p.tvx", "ERROR: The listing could not be written (No space left on device)."},
  };
  for (const Case& c : cases) {
    const e2e::Result r = cmd(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << c.args << "\n" << r.out;
  }
}

// Labels of parameters, estimates and tests that are not UTF-8 (a Latin-1
// byte, a cut sequence) reach the JSON file, the HTML report and an output
// member's description as the replacement character; the run goes on.
TEST_F(Reports, TextThatIsNotUtf8IsWrittenWithTheReplacementCharacter) {
  const std::string bad[] = {"caf\xe9", "cut \xc3", "\xff\xfe", "over \xc0\xaf", "surrogate \xed\xa0\x80"};
  for (const std::string& b : bad) {
    put("u.tvx", "model data=d.dd;\n  parms a b;\n  label b = \"" + b + "\";\n  y = a + b*x;\n"
                 "  fit y / outest=d.est out=d.o;\n  estimate 'e" + b + "' a + b;\n  test 't" + b +
                     "' b = 0;\nrun;\nquit;\n");
    const e2e::Result r = cmd("--json u.json --html u.html u.tvx");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string json = get("u.json");
    e2e::Json doc;
    ASSERT_NO_THROW(doc = e2e::Json::parse(json)) << json.substr(0, 300);
    EXPECT_NE(json.find("\xef\xbf\xbd"), std::string::npos);
    const std::string html = get("u.html");
    EXPECT_NE(html.find("\xef\xbf\xbd"), std::string::npos);
    EXPECT_EQ(html.find(b), std::string::npos);
    const std::string meta = get("lib/EST.meta.json");
    e2e::Json desc;
    ASSERT_NO_THROW(desc = e2e::Json::parse(meta)) << meta.substr(0, 300);
    EXPECT_TRUE(desc.contains("variables"));
    EXPECT_NE(meta.find("\xef\xbf\xbd"), std::string::npos) << meta.substr(0, 300);
    EXPECT_TRUE(namesWith(root_ / "lib", ".tmp").empty());
  }
}

namespace {

// Starts the command with its standard output a pipe nobody reads, so that
// it stops in the middle of a long listing; standard error to a file.
pid_t startBlocked(const fs::path& dir, const std::string& program, const std::string& tmpdir, int& readEnd,
                   const std::string& errFile) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);   // a background shell ignores some
    ::dup2(fds[1], 1);
    const int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(e, 2);
    ::close(fds[0]);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    ::setenv("TARVELIX_MODULE", TVX_MODULE, 1);
    ::execl(TVX_BIN, TVX_BIN, "--lib", "d=lib", program.c_str(), (char*)nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  readEnd = fds[0];
  return pid;
}

// Waits until the process has made its temporary directories and stopped
// on the full pipe (its listing is far larger than a pipe holds).
bool waitBlocked(pid_t pid, const fs::path& tmpdir) {
  for (int i = 0; i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmpdir, ec)) n += e.path().filename().string().rfind("tarvelix-", 0) == 0;
    const std::string wchan = e2e::readFile("/proc/" + std::to_string(pid) + "/wchan");
    if (n == 2 && wchan.find("pipe") != std::string::npos) return true;
  }
  return false;
}

std::string longProgram() {
  std::string p;
  for (int i = 0; i < 40; ++i) p += "model data=d.dd;\n  parms a b;\n  y = a + b*x;\n  fit y / covb corrb;\nrun;\n";
  return p + "quit;\n";
}

}  // namespace

// SIGTERM, SIGINT and SIGHUP remove the run's temporary directories and the
// temporary files it was writing, and the run ends by the signal.
TEST_F(Reports, ASignalRemovesTheTemporaryFiles) {
  put("long.tvx", longProgram());
  fs::create_directories(root_ / "tmp");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    int rd = -1;
    const pid_t pid = startBlocked(root_, "long.tvx", path("tmp"), rd, path("err.txt"));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitBlocked(pid, root_ / "tmp")) << sig;
    // A temporary member being written, as a step that writes OUT= has one.
    const std::string planted = "lib/O.csv.tmp" + std::to_string(pid) + ".0123456789abcdef";
    put(planted, "partial");
    ::kill(pid, sig);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(rd);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << sig;
    EXPECT_FALSE(fs::exists(root_ / planted)) << sig;
    EXPECT_NE(get("err.txt").find("its temporary files were removed"), std::string::npos) << get("err.txt");
  }
}

// After a run that was killed outright, the next run removes its temporary
// directories and the temporary members it left in a library (with a
// note); a temporary member of a running process stays.
TEST_F(Reports, TheNextRunRemovesWhatAKilledRunLeft) {
  put("long.tvx", longProgram());
  fs::create_directories(root_ / "tmp");
  int rd = -1;
  const pid_t pid = startBlocked(root_, "long.tvx", path("tmp"), rd, path("err.txt"));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitBlocked(pid, root_ / "tmp"));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(rd);
  ASSERT_EQ(namesWith(root_ / "tmp", "tarvelix-").size(), 2u);   // what kill -9 leaves
  const std::string dead = "lib/O.csv.tmp" + std::to_string(pid) + ".0123456789abcdef";
  const std::string live = "lib/P.csv.tmp" + std::to_string(::getpid()) + ".fedcba9876543210";
  put(dead, "partial");
  put(live, "partial");
  const e2e::Result r = cmd("p.tvx", "TMPDIR='" + path("tmp") + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  EXPECT_FALSE(fs::exists(root_ / dead));
  EXPECT_TRUE(fs::exists(root_ / live));
  EXPECT_NE(r.out.find("NOTE: Removed 1 temporary file left in library D by a run that ended before finishing."),
            std::string::npos)
      << r.out;
}

// LINESIZE and PAGESIZE take whole numbers in their ranges; anything else
// is refused before the run.
TEST_F(Reports, ListingOptionsAreBounded) {
  struct Case {
    const char* option;
    bool ok;
  } cases[] = {
      {"LINESIZE=64", true},    {"LINESIZE=256", true},    {"LINESIZE=63", false},  {"LINESIZE=257", false},
      {"LINESIZE=0", false},    {"LINESIZE=-1", false},    {"LINESIZE=1e9", false}, {"LINESIZE=80.5", false},
      {"LINESIZE=nan", false},  {"PAGESIZE=15", true},     {"PAGESIZE=32767", true}, {"PAGESIZE=14", false},
      {"PAGESIZE=32768", false}, {"PAGESIZE=-1", false},
  };
  for (const Case& c : cases) {
    const e2e::Result r = cmd(std::string("--option ") + c.option + " p.tvx");
    if (c.ok) {
      EXPECT_EQ(r.status, 0) << c.option << r.out;
      EXPECT_NE(r.out.find("Nonlinear OLS Parameter Estimates"), std::string::npos) << c.option;
    } else {
      EXPECT_EQ(r.status, 2) << c.option << r.out;
      const std::string name = std::string(c.option).substr(0, 8);
      const std::string range = name == "LINESIZE" ? "from 64 to 256" : "from 15 to 32767";
      EXPECT_NE(r.out.find("ERROR: option " + name + " takes a whole number " + range), std::string::npos)
          << c.option << r.out;
    }
  }
}

// A library that cannot be read says why; it is not reported missing.
TEST_F(Reports, AnUnusableLibrarySaysWhy) {
  fs::create_symlink("loop", root_ / "loop");
  put("plain", "x");
  struct Case {
    std::string lib;
    std::string error;
  } cases[] = {
      {"loop", "directory 'loop' cannot be read (Too many levels of symbolic links)"},
      {"plain", "directory 'plain' is not a directory"},
      {"nothere", "directory 'nothere' does not exist"},
  };
  for (const Case& c : cases) {
    const e2e::Result r = cmd("--lib e=" + c.lib + " p.tvx");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("ERROR: library e: " + c.error), std::string::npos) << r.out;
  }
  if (::geteuid() != 0) {   // permissions do not hold back the superuser
    fs::create_directories(root_ / "shut");
    ::chmod(path("shut").c_str(), 0);
    const e2e::Result r = cmd("--lib e=shut p.tvx");
    ::chmod(path("shut").c_str(), 0755);
    EXPECT_NE(r.out.find("ERROR: library e: directory 'shut' cannot be read (Permission denied)"), std::string::npos)
        << r.out;
  }
}

// A character length in a description file is a whole number from 1 to
// 32767; one past the range of an int is refused, not wrapped.
TEST_F(Reports, ADescriptionFileLengthIsCheckedWhole) {
  put("lib/cc.csv", "k,y,x\nab,1,1\ncd,2,2\nef,3,4\n");
  put("c.tvx", "model data=d.cc;\n  parms a b;\n  y = a + b*x;\n  fit y;\nrun;\nquit;\n");
  struct Case {
    const char* length;
    bool ok;
  } cases[] = {{"2", true},     {"32767", true}, {"4294967298", false}, {"0", false},
               {"-1", false},   {"2.5", false},  {"32768", false},      {"\"2\"", false},
               {"18446744073709551615", false}};
  for (const Case& c : cases) {
    put("lib/cc.meta.json", std::string("{\"variables\":[{\"name\":\"k\",\"type\":\"char\",\"length\":") + c.length +
                                "},{\"name\":\"y\"},{\"name\":\"x\"}]}");
    const e2e::Result r = cmd("c.tvx");
    if (c.ok) {
      EXPECT_EQ(r.status, 0) << c.length << r.out;
    } else {
      EXPECT_EQ(r.status, 2) << c.length << r.out;
      EXPECT_NE(r.out.find(std::string("variable k has the length ") + c.length +
                           "; a character length is a whole number from 1 to 32767"),
                std::string::npos)
          << c.length << r.out;
    }
  }
}

// Notes of program errors are limited for the step, not for each pass over
// the data; the ones left out are counted.
TEST_F(Reports, ProgramErrorNotesAreLimitedPerStep) {
  std::string data = "y,x\n";
  for (int i = 0; i < 30; ++i) data += std::to_string(i) + "," + std::to_string(i % 10) + "\n";
  put("lib/ww.csv", data);
  put("n.tvx", "model data=d.ww;\n  parms a b;\n  y = a + b*x + log(x - 3);\n  fit y;\nrun;\nquit;\n");
  const e2e::Result r = cmd("n.tvx");
  EXPECT_EQ(e2e::lines(r.out, "NOTE: Invalid argument to function LOG").size(), 20u) << r.out;
  EXPECT_EQ(e2e::lines(r.out, "NOTE: Further notes of program errors are not printed.").size(), 1u) << r.out;
  const auto more = e2e::lines(r.out, "NOTE: ");
  bool counted = false;
  for (const std::string& l : more)
    counted |= l.find("more notes of program errors were left out (at most 20 are printed in a step).") !=
               std::string::npos;
  EXPECT_TRUE(counted) << r.out;
}
