// The missing-value report of a FIT through the command: with
// REPORTMISSINGS every estimation method ends with the tables of the
// observations, symbols and variables that made observations unusable,
// also when the method fails for want of observations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "test/e2e/json_support.h"
#include "test/e2e/run_support.h"

namespace {

namespace fs = std::filesystem;

struct Lib {
  fs::path dir;
  Lib(const std::string& name, const std::string& text) {
    dir = fs::temp_directory_path() / ("tvx_miss_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / (name + ".csv")) << text;
  }
  ~Lib() { fs::remove_all(dir); }
};

// Rows of the tables of `path` in the --json file, as cell texts.
using Rows = std::vector<std::vector<std::string>>;
std::map<std::string, Rows> missTables(const std::string& jsonPath) {
  std::ifstream in(jsonPath);
  std::stringstream s;
  s << in.rdbuf();
  std::map<std::string, Rows> out;
  if (s.str().empty()) return out;
  const auto j = e2e::Json::parse(s.str());
  for (const auto& o : j["objects"]) {
    const std::string path = o.value("path", "");
    if (path.rfind("kym.model.Missing", 0) != 0) continue;
    Rows rows;
    for (const auto& r : o["rows"]) {
      std::vector<std::string> cells;
      for (const auto& c : r) cells.push_back(c.value("text", ""));
      rows.push_back(cells);
    }
    out[path] = rows;
  }
  return out;
}

struct Outcome {
  e2e::Result r;
  std::map<std::string, Rows> tables;
};

Outcome fit(const Lib& lib, const std::string& program) {
  const std::string json = (lib.dir / "out.json").string();
  fs::remove(json);
  Outcome out;
  out.r = e2e::run(program, "", "--lib t=" + lib.dir.string() + " --json " + json);
  out.tables = missTables(json);
  return out;
}

const char* const kObs = "kym.model.MissingObservations";
const char* const kSym = "kym.model.MissingSymbols";
const char* const kDep = "kym.model.MissingDependencies";

TEST(MissingReport, AFitWithoutUsableObservationsSaysWhichValuesWereMissing) {
  // Every row lacks x, z or y: OLS has no observation to use and fails.
  const Lib lib("miss", "y,x,z\n1,.,2\n2,3,.\n3,.,.\n.,4,5\n");
  const std::string model = " parms a b c;\n y = a + b*x + c*z;\n fit y;\nrun;\n";
  const Outcome on = fit(lib, "model data=t.miss reportmissings;\n" + model);
  EXPECT_NE(on.r.out.find("used 0 observations; at least 3 are needed"), std::string::npos) << on.r.out;
  for (const char* title : {"Observations with missing or unusable values", "Symbols with missing or unusable values",
                            "Variables with missing values and what they made unusable"})
    EXPECT_NE(on.r.out.find(title), std::string::npos) << title << "\n" << on.r.out;
  ASSERT_EQ(on.tables.size(), 3u) << on.r.out;
  // One row per observation: the failing equation and the missing inputs.
  EXPECT_EQ(on.tables.at(kObs),
            (Rows{{"1", "Y", "X"}, {"2", "Y", "Z"}, {"3", "Y", "X Z"}, {"4", "Y", ""}}));
  // One row per symbol; the blank member is the observation whose inputs
  // were all present to the program (the missing y).
  EXPECT_EQ(on.tables.at(kSym), (Rows{{"Y", "Mean equation", "1 2 3 4", " X Z"}}));
  EXPECT_EQ(on.tables.at(kDep), (Rows{{"", "4", "Y"}, {"X", "1 3", "Y"}, {"Z", "2 3", "Y"}}));

  // The option off, and switched off again: the same failure, no report.
  for (const char* opt : {"", " noreportmissings"}) {
    const Outcome off = fit(lib, std::string("model data=t.miss") + opt + ";\n" + model);
    EXPECT_NE(off.r.out.find("used 0 observations"), std::string::npos) << off.r.out;
    EXPECT_TRUE(off.tables.empty()) << opt;
    EXPECT_EQ(off.r.out.find("Observations with missing or unusable values"), std::string::npos) << opt;
  }
}

TEST(MissingReport, ProgramErrorsMakeObservationsUnusableWithoutAMissingInput) {
  // log of a value that is not positive: no input is missing, yet every
  // residual is; the dependency column stays empty.
  const Lib lib("neg", "y,x\n1,-1\n2,0\n3,-2\n");
  const Outcome r = fit(lib, "model data=t.neg reportmissings;\n parms a b;\n y = a + b*log(x);\n fit y;\nrun;\n");
  EXPECT_NE(r.r.out.find("used 0 observations; at least 2 are needed"), std::string::npos) << r.r.out;
  ASSERT_EQ(r.tables.size(), 3u) << r.r.out;
  EXPECT_EQ(r.tables.at(kObs), (Rows{{"1", "Y", ""}, {"2", "Y", ""}, {"3", "Y", ""}}));
  EXPECT_EQ(r.tables.at(kSym), (Rows{{"Y", "Mean equation", "1 2 3", ""}}));
  EXPECT_EQ(r.tables.at(kDep), (Rows{{"", "1 2 3", "Y"}}));
}

TEST(MissingReport, EveryMethodThatEndsNormallyReportsItsUnusableObservations) {
  // Two of six rows lack a value; OLS and then SUR both converge, and each
  // ends with its own report naming just those two.
  const Lib lib("part", "y,x\n1,1\n2.1,2\n2.9,.\n4.2,4\n.,5\n5.8,6\n");
  const Outcome r = fit(lib, "model data=t.part reportmissings;\n parms a b;\n y = a + b*x;\n fit y / ols sur;\nrun;\n");
  EXPECT_EQ(r.r.out.find("observations; at least"), std::string::npos) << r.r.out;
  ASSERT_EQ(r.tables.size(), 3u) << r.r.out;
  EXPECT_EQ(r.tables.at(kObs), (Rows{{"3", "Y", "X"}, {"5", "Y", ""}}));
  EXPECT_EQ(r.tables.at(kDep), (Rows{{"", "5", "Y"}, {"X", "3", "Y"}}));
  size_t reports = 0;
  for (size_t at = 0; (at = r.r.out.find("Observations with missing or unusable values", at)) != std::string::npos; ++at)
    ++reports;
  EXPECT_EQ(reports, 2u) << r.r.out;
}

}  // namespace
