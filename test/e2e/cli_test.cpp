// Runs the built command as a user would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test/e2e/run_support.h"

namespace {

using e2e::Result;

Result run(const std::string& args) {
  return e2e::shell(std::string("TARVELIX_MODULE=") + TVX_MODULE + " " + TVX_BIN + " " + args + " 2>&1");
}

}  // namespace

TEST(Cli, VersionLoadsTheModule) {
  Result r = run("--version");
  EXPECT_EQ(r.status, 0) << r.out;
  // the build's version, in the module's release text and its id
  EXPECT_NE(r.out.find("tarvelix " TVX_VERSION "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("release TVX" TVX_VERSION ", built "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("module tarvelix (image level 001), product line kym"), std::string::npos) << r.out;
}

TEST(Cli, BadArgumentsGiveOneErrorLineAndStatus2) {
  const std::pair<const char*, const char*> cases[] = {
      {"--bogus", "ERROR:"},
      {"--lib nodir", "--lib takes NAME=DIR"},
      {"--lib waytoolongname=/tmp x.tvx", "must be 1 to 8"},
      {"--lib data=/nonexistent/dir x.tvx", "does not exist"},
      {"/nonexistent/file.tvx", "program file '/nonexistent/file.tvx' does not exist"},
      {"--option NOSUCHOPT=1 x.tvx", "unknown system option NOSUCHOPT"},
      {"--option LINESIZE=abc x.tvx", "takes a number"},
      {"", "no program file given"},
  };
  for (auto [args, expect] : cases) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.out;
    EXPECT_NE(r.out.find(expect), std::string::npos) << args << "\n" << r.out;
    EXPECT_EQ(r.out.find("terminate"), std::string::npos) << r.out;
  }
}

TEST(Cli, MissingModuleIsAClearError) {
  const Result r = e2e::shell(std::string("TARVELIX_MODULE=/nonexistent/libtarvelix.so ") + TVX_BIN + " --version 2>&1");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("ERROR: cannot load the module"), std::string::npos) << r.out;
}

TEST(Cli, LibrariesAndOptionsComeBeforeTheProgramFile) {
  const std::string prog = std::string(TVX_SOURCE_DIR) + "/examples/klein/fit3sls.tvx";
  Result r = run(std::string("--lib data=") + TVX_DATA_DIR + " --option LINESIZE=100 " + prog);
  EXPECT_EQ(r.out.find("ERROR: --lib"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ERROR: --option"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fit3sls.tvx"), std::string::npos) << r.out;
}

// The command loads the math-programming solver (and the interior-point
// library behind it) only for a run that asks for a bounded solution, and
// the BLAS library only with the module: the dynamic loader's own trace of
// the files it opens shows which.
TEST(Cli, TheBoundedSolverIsLoadedOnlyWhenARunAsksForIt) {
  const std::string lib = e2e::tempLib({{"bnd", "obs,x,y1,y2\n1,0,.,.\n2,1,.,.\n"}});
  const auto traced = [&](const std::string& solveOptions) {
    const std::string program = "model data=d.bnd;\n  endogenous y1 y2;\n  exogenous x;\n  y1 = 2 + 0.5*y2 + x;\n"
                                "  y2 = 1 + 0.3*y1 - x;\n  bounds y1 <= 3;\n  solve y1 y2 / " + solveOptions +
                                ";\nrun;\nquit;\n";
    char path[] = "/tmp/tvx_cli_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, program.data(), program.size()), (ssize_t)program.size());
    close(fd);
    Result r = e2e::shell(std::string("LD_DEBUG=files TARVELIX_MODULE=") + TVX_MODULE + " " + TVX_BIN +
                          " --lib d=" + lib + " " + path + " 2>&1");
    unlink(path);
    return r;
  };
  const Result plain = traced("newton");
  EXPECT_EQ(plain.status, 0) << plain.out;
  EXPECT_EQ(plain.out.find("libtvx_orsolver"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("libipopt"), std::string::npos) << plain.out;
  const Result bounded = traced("optimize");
  EXPECT_EQ(bounded.status, 0) << bounded.out;
  EXPECT_NE(bounded.out.find("libtvx_orsolver"), std::string::npos) << bounded.out;
  EXPECT_NE(bounded.out.find("libipopt"), std::string::npos) << bounded.out;
}

// Where the kernel offers huge pages on request, the command starts itself
// once more with its heap on them (the dynamic loader's trace shows the
// program started twice), unless the user's own setting for the heap says
// otherwise or the address space is limited; the new start keeps the arguments (a path with a space, an
// option) and the run's listing and solutions are the same either way.
TEST(Cli, TheHeapOnHugePagesKeepsTheRunAndTheUsersSetting) {
  std::ifstream thpFile("/sys/kernel/mm/transparent_hugepage/enabled");
  std::stringstream thp;
  thp << thpFile.rdbuf();
  const bool onRequest = thp.str().find("[madvise]") != std::string::npos;
  const std::string dir = e2e::tempLib({{"sys", "obs,x\n1,0\n2,1\n3,2\n"}});
  const std::string model = "model data=d.sys;\n  endogenous y1 y2;\n  exogenous x;\n  y1 = 2 + 0.5*y2 + x;\n"
                            "  y2 = 1 + 0.3*y1 - x;\n  solve y1 y2 / out=d.sol;\nrun;\nquit;\n";
  // Only a large program (here the model after a comment of 1 MB) is
  // worth the second start.
  const std::string prog = dir + "/a program.tvx", small = dir + "/small.tvx";
  std::ofstream(prog) << "/* " << std::string(1 << 20, 'x') << " */\n" << model;
  std::ofstream(small) << model;
  struct Case {
    const char* what;
    std::string env;
    int starts;
    std::string program;
  } cases[] = {
      {"the command's own setting", "", onRequest ? 2 : 1, prog},
      {"the user's other settings", "GLIBC_TUNABLES=glibc.malloc.arena_max=2", onRequest ? 2 : 1, prog},
      {"the user's setting for the heap", "GLIBC_TUNABLES=glibc.malloc.hugetlb=0", 1, prog},
      {"an address-space limit", "ulimit -v 8000000; ", 1, prog},
      {"a small program", "", 1, small},
  };
  std::string firstListing, firstSolutions;
  for (const Case& c : cases) {
    // The sanitizers' shadow memory needs an unlimited address space.
    if (e2e::sanitizedBuild() && c.env.rfind("ulimit", 0) == 0) continue;
    std::filesystem::remove(dir + "/SOL.csv");
    const std::string trace = dir + "/trace.txt";
    const Result r = e2e::shell(c.env + " LD_DEBUG=files LD_DEBUG_OUTPUT=" + trace + " TARVELIX_MODULE=" + TVX_MODULE +
                                " " + TVX_BIN + " --lib d=" + dir + " --option LINESIZE=100 '" + c.program + "' 2>&1");
    // The loader writes its trace to trace.txt.<pid>, one file a process
    // image; both images of a new start share the process id.
    int starts = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
      if (f.path().filename().string().rfind("trace.txt.", 0) != 0) continue;
      const std::string text = e2e::readFile(f.path().string());
      for (size_t at = text.find("initialize program:"); at != std::string::npos;
           at = text.find("initialize program:", at + 1))
        ++starts;
      std::filesystem::remove(f.path());
    }
    EXPECT_EQ(starts, c.starts) << c.what;
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find("Solution Variables         Y1 Y2"), std::string::npos) << c.what << "\n" << r.out;
    const std::string solutions = e2e::readFile(dir + "/SOL.csv");
    EXPECT_NE(solutions.find("PREDICT,SIMULATE,0,2.941176470588235,1.8823529411764703,1"), std::string::npos)
        << c.what << "\n" << solutions;
    if (firstListing.empty()) {
      firstListing = r.out;
      firstSolutions = solutions;
    }
    // The listing names the program file and its size.
    if (c.program == prog) {
      EXPECT_EQ(r.out, firstListing) << c.what;
    }
    EXPECT_EQ(solutions, firstSolutions) << c.what;
  }
}

// The new start with the heap on huge pages, seen from inside the process
// by a preloaded probe (each program image it runs, and at exit the name
// the system shows for it and its heap setting, which a program it started
// would inherit): the process keeps the command's name whether started by
// its path or found on PATH, ends with the environment the user gave it
// (the user's own GLIBC_TUNABLES, or none), is not started again when the
// dynamic loader was asked to run it (its arguments would be lost), and
// the decision rests on the program file alone, not on a large file that
// another argument names.
TEST(Cli, TheHugePageRestartKeepsTheNameTheEnvironmentAndTheLoadersRun) {
  if (e2e::sanitizedBuild()) GTEST_SKIP() << "a preloaded library must follow the sanitizers' runtime";
  std::ifstream thpFile("/sys/kernel/mm/transparent_hugepage/enabled");
  std::stringstream thp;
  thp << thpFile.rdbuf();
  const int restarts = thp.str().find("[madvise]") != std::string::npos ? 2 : 1;
  const std::string dir = e2e::tempLib({{"sys", "obs,x\n1,0\n2,1\n3,2\n"}});
  const std::string model = "model data=d.sys;\n  endogenous y1 y2;\n  exogenous x;\n  y1 = 2 + 0.5*y2 + x;\n"
                            "  y2 = 1 + 0.3*y1 - x;\n  solve y1 y2 / out=d.sol;\nrun;\nquit;\n";
  const std::string large = dir + "/large.tvx", small = dir + "/small.tvx", big = dir + "/big.lst";
  std::ofstream(large) << "/* " << std::string(1 << 20, 'x') << " */\n" << model;
  std::ofstream(small) << model;
  std::ofstream(big) << std::string(2 << 20, 'l');
  const std::filesystem::path bin(TVX_BIN);
  const std::string name = bin.filename().string().substr(0, 15);
  const char* loader = "/lib64/ld-linux-x86-64.so.2";
  const bool haveLoader = std::filesystem::exists(loader);
  struct Case {
    const char* what;
    std::string env, command, args;
    int starts;
    const char* tunables;
  } cases[] = {
      {"by its path", "", TVX_BIN, large, restarts, "(unset)"},
      {"the user's settings", "GLIBC_TUNABLES=glibc.malloc.arena_max=2", TVX_BIN, large, restarts,
       "glibc.malloc.arena_max=2"},
      {"found on PATH", "PATH=" + bin.parent_path().string() + ":$PATH", bin.filename().string(), large, restarts,
       "(unset)"},
      {"by the dynamic loader", "", haveLoader ? std::string(loader) + " " + TVX_BIN : "", large, 1, "(unset)"},
      {"a large listing file", "", TVX_BIN, "--listing " + big + " " + small, 1, "(unset)"},
      {"the module named", "", TVX_BIN, std::string("--module ") + TVX_MODULE + " " + small, 1, "(unset)"},
  };
  for (const Case& c : cases) {
    if (c.command.empty()) continue;
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir + "/SOL.csv");
    const std::string probe = dir + "/probe.txt";
    std::filesystem::remove(probe);
    const Result r = e2e::shell(c.env + " LD_PRELOAD=" + TVX_ENVPROBE + " TVX_ENVPROBE_OUT=" + probe +
                                " TARVELIX_MODULE=" + TVX_MODULE + " " + c.command + " --lib d=" + dir + " " +
                                c.args + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(e2e::readFile(dir + "/SOL.csv").find("PREDICT,SIMULATE,0,2.941176470588235,1.8823529411764703,1"),
              std::string::npos)
        << r.out;
    const std::string seen = e2e::readFile(probe);
    EXPECT_EQ(e2e::lines(seen, "start").size(), (size_t)c.starts) << seen;
    // (Under the loader the process bears the loader's name from its start.)
    if (c.command.rfind(loader, 0) != 0) {
      EXPECT_NE(seen.find("name " + name + "\n"), std::string::npos) << seen;
    }
    EXPECT_NE(seen.find(std::string("tunables ") + c.tunables + "\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("marks 0\n"), std::string::npos) << seen;
  }
}
