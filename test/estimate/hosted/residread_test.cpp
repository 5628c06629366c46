// The residual tests when their scratch file of gathered observations
// cannot be read back: the module runs a FIT on the stand-in host, whose
// utility-file reads are made to fail after a number of successful ones.
// Every failed read must be said in the log and make the step's status an
// error; statistics from part of the residuals must never be printed as if
// whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "minihost/minihost.h"
#include "tarvelix/entry/modentry.h"
#include "tarvelix/frame/hostlink.h"

namespace {

namespace fs = std::filesystem;

struct ReadRun {
  int status = 0;
  std::string log;
  long refused = 0;  // reads the host refused
};

// Runs the program on the stand-in host with the reads after the first
// `readsBefore` refused (-1: none refused).
ReadRun runWithReadFailure(const std::string& program, long readsBefore) {
  const fs::path dir = fs::temp_directory_path() / ("tvx_residread_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "work");
  const fs::path file = dir / "p.tvx";
  std::ofstream(file) << program;
  std::FILE* log = std::tmpfile();
  std::FILE* listing = std::tmpfile();
  std::FILE* oldLog = minihost::config().log;
  std::FILE* oldListing = minihost::config().listing;
  minihost::config().log = log;
  minihost::config().listing = listing;
  minihost::resetCounters();
  static char arg[] = "t";
  zur_main(minihost::context(), arg);
  EXPECT_EQ(modentry_register(), 0);
  minihost::LoadedModule mod;
  mod.vector = const_cast<ModuleVector*>(modentry_vector());
  minihost::SessionConfig cfg;
  cfg.work = (dir / "work").string();
  cfg.libs.push_back({"d", std::string(TVX_SOURCE_DIR) + "/test/e2e/data"});
  ReadRun r;
  minihost::utilReadFailAfter(readsBefore);
  r.status = minihost::runPrograms(mod, cfg, {file.string()});
  r.refused = minihost::utilReadsRefused();
  minihost::utilReadFailAfter(-1);
  std::fflush(log);
  std::rewind(log);
  char buf[512];
  while (std::fgets(buf, sizeof buf, log)) r.log += buf;
  minihost::config().log = oldLog;
  minihost::config().listing = oldListing;
  std::fclose(log);
  std::fclose(listing);
  modentry_deregister();
  hostlink_sethost(nullptr, nullptr);
  fs::remove_all(dir);
  return r;
}

std::string lineFit(const std::string& options) {
  return "model data=d.line;\n parms a b;\n y = a + b*x;\n fit y / ols " + options + ";\nrun;\nquit;\n";
}

}  // namespace

// Each case fails the reads after 0, 1, 2, ... successful ones until a run
// refuses none; every run that had a read refused must end with the error
// status and say so in the log: the lost statistics, or (for the files the
// exact probabilities re-read themselves) the failed host service. The
// message of the lost statistics must be met at least once.
TEST(ResidualTestsReadFailure, EveryFailedReadIsSaidAndIsAnError) {
  struct Case {
    const char* options;
    const char* said;   // the log line of the lost statistics
    const char* other;  // another error line that says the failure, or null
  } const cases[] = {
      {"dw=2", "ERROR: The Durbin-Watson statistics are not computed: the scratch file of the residuals could not be read.",
       nullptr},
      {"dw=2 dwprob", "ERROR: The Durbin-Watson statistics are not computed: the scratch file of the residuals could not be read.",
       "ERROR: Host service failed with status"},
      {"chow=6 pchow=8", "ERROR: The Chow test statistics are not computed: the scratch file of the residuals could not be read.",
       nullptr},
  };
  for (const Case& c : cases) {
    const ReadRun clean = runWithReadFailure(lineFit(c.options), -1);
    ASSERT_EQ(clean.status, 0) << c.options << "\n" << clean.log;
    EXPECT_EQ(clean.log.find("scratch file"), std::string::npos) << c.options;
    int failingRuns = 0, saidRuns = 0;
    for (long n = 0; n < 100; ++n) {
      const ReadRun r = runWithReadFailure(lineFit(c.options), n);
      if (r.refused == 0) break;
      ++failingRuns;
      EXPECT_EQ(r.status, 2) << c.options << ", reads refused after " << n << "\n" << r.log;
      const bool said = r.log.find(c.said) != std::string::npos;
      saidRuns += said;
      EXPECT_TRUE(said || (c.other && r.log.find(c.other) != std::string::npos))
          << c.options << ", reads refused after " << n << "\n" << r.log;
      // Not read is not an exact fit.
      EXPECT_EQ(r.log.find("the fit is exact"), std::string::npos) << c.options << "\n" << r.log;
    }
    EXPECT_GT(saidRuns, 0) << c.options << ": " << failingRuns << " runs with reads refused, none of the residual tests'";
  }
}
