// Start-up and small fits of the whole command against the econometrics
// command a user would otherwise reach for (the command TVX_ECON_REF names,
// its program and arguments, run on the script written here), each
// process timed from its start to its end, the two sides in turns: an
// empty program against an empty script, and Klein's model I from
// examples/klein/ (fit3sls.tvx: OLS, 2SLS and 3SLS; fitfiml.tvx: FIML with
// the three identities) against scripts doing the same fits and printing
// them. Before the timing, the command's 3SLS and FIML estimates are
// checked against the reference's (3SLS to 1e-6 relative; FIML, stopped by
// two different convergence tests, to 1e-3), or the case fails.
//
// Rows (RATIO lines): each case's median seconds over the reference's
// (aim 0.5), and the empty program against a process that only loads the
// module (startup_floor: it reads the program file, maps the same module
// file as the command, bound at once, and ends), started the same way in
// the same turns (aim 1.5: the command's own start, its session and
// catalogues, costs at most half of loading the module). Without
// TVX_ECON_REF the reference command's rows say "reference not available".
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/process_pairs.h"
#include "bench/ratio_line.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPairs = 21;
constexpr double kFloorAim = 1.5;

const fs::path& dir() { return procpairs::scratchDir("tvx-startup-bench"); }
using procpairs::slurp;
using procpairs::writeFile;

const std::string kData = std::string(TVX_SOURCE_DIR) + "/examples/data";
const std::string kKlein = std::string(TVX_SOURCE_DIR) + "/examples/klein/";

std::string refHead() { return "open \"" + kData + "/klein.csv\" --quiet\nsmpl 1921 1941\n"; }

const char* kRefEquations =
    "equation consump const corpProf corpProfLag wages\n"
    "equation invest const corpProf corpProfLag capitalLag\n"
    "equation privWage const gnp gnpLag trend\n";
const char* kRefInstruments = "instr const govExp taxes govWage trend capitalLag corpProfLag gnpLag\n";

// The same fits as fit3sls.tvx: OLS, 2SLS and 3SLS of the three equations.
std::string ref3sls(const std::string& mat) {
  std::string s = refHead();
  for (const char* m : {"ols", "tsls", "3sls"})
    s += std::string("system method=") + m + "\n" + kRefEquations + kRefInstruments + "end system\n";
  if (!mat.empty()) s += "mwrite($coeff, \"" + mat + "\")\n";
  return s;
}

// FIML with the identities of fitfiml.tvx (output, profits, total wages).
std::string refFiml(const std::string& mat) {
  std::string s = refHead() + "system method=fiml\n" + kRefEquations +
                  "identity gnp = consump + invest + govExp\n"
                  "identity corpProf = gnp - taxes - privWage\n"
                  "identity wages = privWage + govWage\n"
                  "endog consump invest privWage gnp corpProf wages\n" +
                  kRefInstruments + "end system\n";
  if (!mat.empty()) s += "mwrite($coeff, \"" + mat + "\")\n";
  return s;
}

// The values of a matrix file of the reference ("rows cols" then values).
std::vector<double> readMat(const fs::path& p) {
  std::istringstream in(slurp(p));
  int r = 0, c = 0;
  std::vector<double> v;
  if (!(in >> r >> c)) return v;
  for (double x; (int)v.size() < r * c && in >> x;) v.push_back(x);
  return v;
}

// The estimates of the OUTEST= row whose _TYPE_ is `type`, in the
// program's parameter order (the columns after _NUSED_).
std::vector<double> outestRow(const fs::path& p, const std::string& type) {
  std::istringstream in(slurp(p));
  std::string line;
  std::vector<double> v;
  std::getline(in, line);   // the header
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream s(line);
    for (std::string c; std::getline(s, c, ',');) cells.push_back(c);
    if (cells.size() < 5 || cells[1] != type) continue;
    for (size_t i = 4; i < cells.size(); ++i) {
      double x = NAN;
      std::from_chars(cells[i].data(), cells[i].data() + cells[i].size(), x);
      v.push_back(x);
    }
    break;
  }
  return v;
}

std::vector<std::string> command(const std::string& program) {
  return {TVX_BIN, "--lib", "data=" + kData, "--lib", "o=" + dir().string(), program};
}
const std::vector<std::pair<std::string, std::string>> kEnv = {{"TARVELIX_MODULE", TVX_MODULE}};

// The command's estimates of `type` from `example` with OUTEST= added to
// its FIT, against the reference script's; empty when they agree.
std::string check(const std::string& example, const std::string& type, const std::string& refScript,
                  const std::vector<std::string>& refCmd, double tol) {
  std::string prog = slurp(kKlein + example);
  const size_t fit = prog.find("fit ");
  const size_t semi = prog.find(';', fit);
  if (fit == std::string::npos || semi == std::string::npos) return "no FIT statement in " + example;
  prog.insert(semi, " outest=o.est");
  const fs::path p = dir() / ("check_" + example);
  writeFile(p, prog);
  double s = 0;
  if (!procpairs::run(command(p.string()), dir().string(), &s, "", 0, kEnv)) return "the command failed on " + example;
  const fs::path mat = dir() / "check.mat";
  writeFile(dir() / "check.inp", refScript);
  if (!procpairs::run(procpairs::withArg(refCmd, (dir() / "check.inp").string()), dir().string(), &s))
    return "the reference failed on the script of " + example;
  const auto want = readMat(mat), got = outestRow(dir() / "EST.csv", type);
  if (want.empty() || want.size() != got.size()) return "the estimates of " + example + " are missing";
  for (size_t i = 0; i < want.size(); ++i)
    if (!(std::fabs(got[i] - want[i]) <= tol * std::max(1.0, std::fabs(want[i]))))
      return "estimate " + std::to_string(i + 1) + " of " + example + " differs from the reference";
  return "";
}

struct Case {
  std::string name, program, script;
};

}  // namespace

int main() {
  std::printf("load average at start: %s\n", procpairs::load().c_str());
  const std::vector<std::string> refCmd = procpairs::referenceWords("TVX_ECON_REF");
  const bool haveRef = !refCmd.empty() && procpairs::available(refCmd[0]);
  writeFile(dir() / "empty.tvx", "");
  writeFile(dir() / "empty.inp", "");
  writeFile(dir() / "k3sls.inp", ref3sls(""));
  writeFile(dir() / "kfiml.inp", refFiml(""));
  const std::vector<Case> cases = {
      {"empty program / empty script", (dir() / "empty.tvx").string(), (dir() / "empty.inp").string()},
      {"Klein OLS+2SLS+3SLS / the same fits", kKlein + "fit3sls.tvx", (dir() / "k3sls.inp").string()},
      {"Klein FIML / the same fit", kKlein + "fitfiml.tvx", (dir() / "kfiml.inp").string()},
  };
  std::string bad;
  if (haveRef) {
    const std::string mat = (dir() / "check.mat").string();
    bad = check("fit3sls.tvx", "3SLS", ref3sls(mat), refCmd, 1e-6);
    if (bad.empty()) bad = check("fitfiml.tvx", "FIML", refFiml(mat), refCmd, 1e-3);
  }
  std::printf("%-40s %10s %10s %10s\n", "case", "command_s", "reference_s", "floor_s");
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    std::vector<double> ours, ref, floor;
    bool ok = true, floorOk = true;
    for (int i = 0; i < kPairs; ++i) {
      double s = 0;
      // the fits end with status 1 (notes of unused observations are not
      // warnings, but the lagged variables' first year is dropped)
      ok = procpairs::run(command(k.program), dir().string(), &s, "", 1, kEnv) && ok;
      ours.push_back(s);
      if (c == 0) {
        floorOk = procpairs::run({TVX_STARTUP_FLOOR, TVX_MODULE, k.program}, dir().string(), &s, "", 0, kEnv) &&
                  floorOk;
        floor.push_back(s);
      }
      if (haveRef) {
        ok = procpairs::run(procpairs::withArg(refCmd, k.script), dir().string(), &s) && ok;
        ref.push_back(s);
      }
    }
    const double o = procpairs::median(ours), r = procpairs::median(ref);
    const double f = floor.empty() ? 0 : procpairs::median(floor);
    std::printf("%-40s %10.4f %10.4f %10.4f\n", k.name.c_str(), o, r, f);
    if (c == 0) {
      const std::string row = "empty program / a process loading the module alone";
      if (floorOk && f > 0) benchratio::report(row, o / f, kFloorAim);
      else benchratio::failed(row, "the command or the reference process failed");
    }
    if (!haveRef)
      benchratio::failed(k.name, refCmd.empty() ? "reference not available: TVX_ECON_REF is not set" : "reference not available: " + refCmd[0] + " not found");
    else if (!ok)
      benchratio::failed(k.name, "the command or the reference failed");
    else if (!bad.empty() && c > 0)
      benchratio::failed(k.name, bad);
    else
      benchratio::report(k.name, o / r, 0.5);
  }
  std::error_code ec;
  fs::remove_all(dir(), ec);
  return 0;
}
