// The BLAS library through the command: under an address-space limit that
// leaves no room for the work buffer the library maps at its first
// matrix-matrix call (where it would wait for ever), the step ends with an
// error; a library that cannot be used ends its step with an error and
// keeps the reports of the steps before it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <expat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

const char* kBufferError = "ERROR: Out of memory: the BLAS library maps a work buffer";

// A seemingly unrelated regression of 30 equations on 200 rows: its SUR
// stage makes the stacked cross products with matrix-matrix calls.
std::string surData() {
  std::string s;
  for (int i = 1; i <= 30; ++i) s += (i > 1 ? "," : "") + std::string("y") + std::to_string(i) + ",x" + std::to_string(i);
  s += "\n";
  for (int r = 0; r < 200; ++r) {
    for (int i = 1; i <= 30; ++i) {
      const double x = std::sin(0.37 * r + i), e = std::cos(1.3 * r * i + 0.5);
      s += (i > 1 ? "," : "") + std::to_string(1 + 0.5 * x + e) + "," + std::to_string(x);
    }
    s += "\n";
  }
  return s;
}

std::string surProgram() {
  std::string s = "model data=d.sur30;\n";
  for (int i = 1; i <= 30; ++i) {
    const std::string k = std::to_string(i);
    s += " parms a" + k + " b" + k + ";\n y" + k + " = a" + k + " + b" + k + "*x" + k + ";\n";
  }
  return s + " fit y1-y30 / sur;\nrun;\nquit;\n";
}

const char* kBoundedProgram =
    "model data=d.bnd;\n  endogenous y1 y2;\n  exogenous x;\n  y1 = 2 + 0.5*y2 + x;\n  y2 = 1 + 0.3*y1 - x;\n"
    "  bounds 0 <= y1 <= 3;\n  solve y1 y2 / optimize out=d.osim;\nrun;\nquit;\n";

// The command on `program` with the library d=`lib`, under `ulimit -v
// limitKb` (none when 0) and `env` in front, killed after 120 seconds.
e2e::Result runLimited(const std::string& program, const std::string& lib, long limitKb, const std::string& env = "",
                       const std::string& args = "", int seconds = 120) {
  char path[] = "/tmp/tvx_blas_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, program.data(), program.size()) != (ssize_t)program.size()) return {-1, "no program file", {}};
  close(fd);
  const std::string limit = limitKb > 0 ? "ulimit -v " + std::to_string(limitKb) + " && " : "";
  e2e::Result r = e2e::shell("(" + limit + env + " TARVELIX_MODULE=" + TVX_MODULE + " timeout -s KILL " + std::to_string(seconds) + " " + TVX_BIN +
                             " --lib d=" + lib + " " + args + " " + path + ") 2>&1");
  unlink(path);
  return r;
}

TEST(BlasLimits, NoRoomForTheWorkBufferEndsTheStepInsteadOfWaiting) {
  if (e2e::sanitizedBuild()) GTEST_SKIP() << "the sanitizers' shadow memory needs an unlimited address space";
  const std::string lib = e2e::tempLib({{"sur30", surData()}, {"bnd", "x\n1\n2\n"}});
  struct Case {
    const char* what;
    std::string program;
    long limitKb;
  } cases[] = {
      {"SUR, 80 MB", surProgram(), 80000},
      {"SUR, 150 MB", surProgram(), 150000},
      {"OPTIMIZE, 150 MB", kBoundedProgram, 150000},
      {"OPTIMIZE, 190 MB", kBoundedProgram, 190000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::Result r = runLimited(c.program, lib, c.limitKb);
    // Killed (137) or still waiting would be the library's endless retry.
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(kBufferError), std::string::npos) << r.out;
  }
  // With room under a limit the same runs finish as without one.
  for (const std::string& program : {surProgram(), std::string(kBoundedProgram)}) {
    const e2e::Result free = runLimited(program, lib, 0);
    const e2e::Result roomy = runLimited(program, lib, 4000000);
    EXPECT_EQ(free.status, 0) << free.out;
    EXPECT_EQ(roomy.status, 0) << roomy.out;
    EXPECT_EQ(roomy.out.find("ERROR"), std::string::npos) << roomy.out;
    EXPECT_EQ(e2e::lines(roomy.out, "NOTE: At").size(), e2e::lines(free.out, "NOTE: At").size());
  }
}

// The interior-point solver's own linear solver makes the matrix-matrix
// calls of a bounded SOLVE: under a limit that leaves room for the work
// buffer when the solver is set up but not once its own work took memory,
// the library's allocation of the buffer there once spun for ever (a SOLVE
// with two error models and 64 replicates, limits of 196 to 256 MB). The
// buffer is now made when the solver is set up, so across the window each
// run ends: solved, with the out-of-memory error, or with the solver's own
// warning that it had no memory to start.
TEST(BlasLimits, TheInteriorPointSolverNeverWaitsForTheWorkBuffer) {
  if (e2e::sanitizedBuild()) GTEST_SKIP() << "the sanitizers' shadow memory needs an unlimited address space";
  const std::string lib = e2e::tempLib({{"bnd", "x\n1\n2\n3\n4\n"}});
  const std::string model =
      "model data=d.bnd;\n  endogenous y1 y2;\n  exogenous x;\n  y1 = 2 + 0.5*y2 + x;\n  y2 = 1 + 0.3*y1 - x;\n"
      "  errormodel y1 ~ normal(0.3);\n  errormodel y2 ~ normal(0.2);\n  bounds 0 <= y1 <= 3;\n"
      "  solve y1 y2 / optimize random=64 seed=3 out=d.osim;\nrun;\nquit;\n";
  // Which of the solver library's allocations fails first under a limit
  // depends on a few KB of heap: a long comment before the program moves
  // it (some of its allocations fail as its own "not enough memory"
  // exception, once said as a library that failed to start).
  for (const std::string& program : {model, "/* " + std::string(4000, 'x') + " */\n" + model})
  for (long mb = 190; mb <= 262; mb += 6) {
    SCOPED_TRACE(std::to_string(mb) + " MB, a program of " + std::to_string(program.size()) + " bytes");
    const e2e::Result r = runLimited(program, lib, mb * 1000, "", "", 60);
    ASSERT_NE(r.status, 137) << "still waiting after 60 s\n" << r.out.substr(0, 3000);
    if (r.status == 0) {
      EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out.substr(0, 3000);
    } else if (r.status == 1) {
      // The solver itself found no room, to start or in its iterations
      // (where the limit falls depends a little on the process's layout):
      // the bounded solve says memory ran out, and the simulation stops there.
      const bool atStart = r.out.find("could not be initialised: memory ran out") != std::string::npos;
      const bool inIterations = r.out.find("interior-point method stopped: memory ran out") != std::string::npos;
      EXPECT_TRUE(atStart || inIterations) << r.out.substr(0, 3000);
      EXPECT_NE(r.out.find("WARNING: The simulation stops at this observation."), std::string::npos)
          << r.out.substr(0, 3000);
    } else {
      EXPECT_EQ(r.status, 2) << r.out.substr(0, 3000);
      EXPECT_NE(r.out.find("ERROR: Out of memory"), std::string::npos) << r.out.substr(0, 3000);
    }
  }
}

// The pad the interior-point solver keeps at the top of the heap lasts
// for its step alone: a SUR after an OPTIMIZE step in the same run fits
// under a limit that leaves no room for the 64 MB pad beside what the two
// steps map (the solver's libraries, the BLAS work buffer). Kept for the
// rest of the run, the pad made the same run need about 396 MB; without
// it, 335 MB.
TEST(BlasLimits, AnOptimizeStepKeepsItsHeapPadToItself) {
  if (e2e::sanitizedBuild()) GTEST_SKIP() << "the sanitizers' shadow memory needs an unlimited address space";
  const std::string lib = e2e::tempLib({{"sur30", surData()}, {"bnd", "x\n1\n2\n"}});
  const std::string program = std::string(kBoundedProgram).substr(0, std::string(kBoundedProgram).find("quit;")) +
                              surProgram();
  const e2e::Result r = runLimited(program, lib, 365000);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("B30"), std::string::npos) << "the SUR's estimates are listed\n" << r.out;
}

// A SUR of 40 two-parameter equations on 10,000 rows, large enough for its
// passes' sums to go to worker threads; the errors share a common factor.
std::string sur40Data() {
  std::string s;
  for (int i = 1; i <= 40; ++i) s += (i > 1 ? ",y" : "y") + std::to_string(i) + ",x" + std::to_string(i);
  s += "\n";
  char buf[64];
  for (int r = 0; r < 10000; ++r) {
    const double common = std::sin(0.7 * r);
    for (int i = 1; i <= 40; ++i) {
      const double x = std::sin(0.37 * r + i), e = std::cos(1.3 * r * i + 0.5);
      std::snprintf(buf, sizeof buf, "%s%.9g,%.9g", i > 1 ? "," : "", 1 + 0.5 * x + common + e, x);
      s += buf;
    }
    s += "\n";
  }
  return s;
}

// The worker threads of a FIT's sums under address-space limits: a worker
// whose matrix-matrix call found no room for the library's work buffer
// once threw out of its thread and aborted the process (status 134, the
// log left under its temporary name), even where the FIT's thread alone
// had room. Now at every limit the run with four processors ends as the
// run with one does: the same status and the same listing and log, the
// out-of-memory error where even one thread has no room, and the log file
// in its place; with room for both buffers the worker sums under the limit.
TEST(BlasLimits, FitWorkersUnderALimitEndAsTheFitThreadAlone) {
  if (e2e::sanitizedBuild()) GTEST_SKIP() << "the sanitizers' shadow memory needs an unlimited address space";
  const std::string lib = e2e::tempLib({{"sur40", sur40Data()}});
  std::string program = "model data=d.sur40;\n";
  for (int i = 1; i <= 40; ++i) {
    const std::string k = std::to_string(i);
    program += " parms a" + k + " b" + k + ";\n y" + k + " = a" + k + " + b" + k + "*x" + k + ";\n";
  }
  program += " fit y1-y40 / sur;\nrun;\nquit;\n";
  // The listing and the log, less the lines that name the temporary program file.
  const auto own = [](const std::string& text) {
    std::string kept;
    for (const std::string& line : e2e::lines(text, ""))
      if (line.find("tvx_blas_") == std::string::npos) kept += line + "\n";
    return kept;
  };
  const auto logged = [&](long limitKb, int cpus, e2e::Result& r) {
    const std::string log = lib + "/run.log";
    std::filesystem::remove(log);
    r = runLimited(program, lib, limitKb, "", "--option host.cpucount=" + std::to_string(cpus) + " --log " + log);
    r.out = own(r.out);
    std::string text = own(e2e::readFile(log));
    // Nothing left under a temporary name beside the log.
    for (const auto& f : std::filesystem::directory_iterator(lib))
      EXPECT_EQ(f.path().filename().string().find("run.log.tmp"), std::string::npos) << f.path();
    return text;
  };
  bool oneFinished = false, oneFailed = false;
  // No room for one buffer, room for the FIT thread's alone (twice), room
  // for the worker's too (its buffer taken before the pass).
  for (long limitKb : {163840L, 204800L, 245760L, 600000L}) {
    SCOPED_TRACE(std::to_string(limitKb) + " KB");
    e2e::Result one, four;
    const std::string oneLog = logged(limitKb, 1, one), fourLog = logged(limitKb, 4, four);
    EXPECT_EQ(four.out.find("terminate called"), std::string::npos) << four.out.substr(0, 3000);
    EXPECT_EQ(four.status, one.status) << four.out.substr(0, 3000) << "\n" << fourLog;
    EXPECT_EQ(four.out, one.out);
    EXPECT_EQ(fourLog, oneLog);
    if (one.status == 0) {
      oneFinished = true;
      EXPECT_NE(one.out.find("B40"), std::string::npos) << one.out.substr(0, 3000);
    } else {
      oneFailed = true;
      EXPECT_EQ(one.status, 2) << oneLog;
      EXPECT_NE(oneLog.find("ERROR: Out of memory"), std::string::npos) << oneLog;
    }
  }
  // The limits take in both outcomes of the thread alone.
  EXPECT_TRUE(oneFinished);
  EXPECT_TRUE(oneFailed);
}

// The BLAS library of the build, replaced (by the library path) with a file
// that is not a library, or with a library that has none of its routines:
// the step that first needs it ends with the error (status 2, not an abort),
// and the listing and JSON of the step before it are written.
TEST(BlasLibrary, AnUnusableLibraryEndsItsStepAndKeepsTheReportsBefore) {
  const std::string soname = TVX_BLAS_SONAME;
  if (soname.find('/') != std::string::npos) GTEST_SKIP() << "the build names its BLAS library by path";
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&XML_ParserCreate), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  const std::string lib = e2e::tempLib({{"sur30", surData()}, {"bnd", "x\n1\n2\n"}});
  // The first step solves a small model and needs no BLAS routine.
  const std::string program = std::string("model data=d.bnd;\n  endogenous y1 y2;\n  exogenous x;\n") +
                              "  y1 = 2 + 0.5*y2 + x;\n  y2 = 1 + 0.3*y1 - x;\n  solve y1 y2 / out=d.first;\nrun;\nquit;\n" +
                              surProgram();
  for (const bool garbage : {true, false}) {
    SCOPED_TRACE(garbage ? "not a library" : "a library without the routines");
    const std::string dir = e2e::tempLib({});
    if (garbage) std::ofstream(dir + "/" + soname) << "not a shared object\n";
    else std::filesystem::copy_file(info.dli_fname, dir + "/" + soname);
    char json[] = "/tmp/tvx_blas_json_XXXXXX";
    const int fd = mkstemp(json);
    ASSERT_GE(fd, 0);
    close(fd);
    const e2e::Result r = runLimited(program, lib, 0, "LD_LIBRARY_PATH=" + dir, std::string("--json ") + json);
    const std::string out = e2e::readFile(json);
    unlink(json);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("ERROR: The BLAS library " + soname + " cannot be used"), std::string::npos) << r.out;
    // The first step's summary is in the listing and in the JSON.
    EXPECT_NE(r.out.find("Simulation"), std::string::npos) << r.out;
    EXPECT_FALSE(e2e::facts(out, "ObsUsed").empty()) << out.substr(0, 2000);
    EXPECT_TRUE(std::filesystem::exists(lib + "/FIRST.csv"));
    // The fit never finished: no estimates of it.
    EXPECT_TRUE(e2e::estimates(out, "SUR").empty());
  }
}

}  // namespace
