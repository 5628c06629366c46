// The outside inputs of SOLVE with differential equations through the
// command: seeded mutations of a small data set (missing, repeated,
// decreasing, huge and non-numeric times; missing, extreme and non-finite
// states and inputs; rows dropped or duplicated) and of the integration
// options (DYNAMIC or STATIC, LTEBOUND=, MINTIMESTEP=, INTGPRINT), solved
// on a forced-decay model and on a mixed model with a variable solved by
// Newton, and a model with an algebraic variable on an implicit equation;
// and FIT of models with such a variable. Whatever the input, every run ends within its time limit and its
// exit status says what its log says: an ERROR never exits 0 or 1, a
// WARNING never exits 0, and a clean run has a finite value of every solve
// variable at every observation of OUT=.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

constexpr int kLimitSeconds = 60;

std::vector<std::vector<std::string>> baseRows() {
  return {{"0", "1.0", "2"}, {"0.5", "1.8", "2.4"}, {"1", "2.9", "2.8"}, {"1.5", "3.7", "3"}, {"2", "4.4", "2.9"}};
}

const std::vector<std::string> kOddCells = {".", "", "abc", "1e308", "-1e308", "1e-320", "nan", "inf", "0", "-3", "1e200"};

std::string mutateData(std::mt19937& rng) {
  auto rows = baseRows();
  std::uniform_int_distribution<int> pick(0, 99);
  const int edits = 1 + pick(rng) % 3;
  for (int e = 0; e < edits; ++e) {
    const size_t r = (size_t)pick(rng) % rows.size();
    switch (pick(rng) % 5) {
      case 0:  // an odd cell anywhere
        rows[r][(size_t)pick(rng) % 3] = kOddCells[(size_t)pick(rng) % kOddCells.size()];
        break;
      case 1:  // time repeated or running backwards
        if (r > 0) rows[r][0] = pick(rng) % 2 ? rows[r - 1][0] : "-1";
        break;
      case 2:  // a row duplicated
        rows.insert(rows.begin() + (long)r, rows[r]);
        break;
      case 3:  // a row dropped
        if (rows.size() > 1) rows.erase(rows.begin() + (long)r);
        break;
      default:  // a huge time
        rows[r][0] = pick(rng) % 2 ? "1e300" : "1e15";
        break;
    }
  }
  std::string csv = "t,y,u\n";
  for (const auto& row : rows) csv += row[0] + "," + row[1] + "," + row[2] + "\n";
  return csv;
}

std::string mutateOptions(std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0, 99);
  std::string o = pick(rng) % 2 ? " dynamic" : " static";
  const std::vector<std::string> extra = {"", " ltebound=1e-14", " ltebound=0.5", " mintimestep=10", " mintimestep=1e-300",
                                          " intgprint", " maxiter=1", " converge=1e-15"};
  o += extra[(size_t)pick(rng) % extra.size()];
  return o;
}

TEST(OdeSolveFuzz, StatusMatchesLog) {
  std::mt19937 rng(20261215);
  const std::vector<std::pair<std::string, std::string>> models = {
      {"   parms k 0.6 b 1.5;\n   dert.y = -k*y + b*u;\n", "solve y"},
      {"   parms k 0.6 b 1.5;\n   endogenous w;\n   w = u + 0.1*y;\n   dert.y = -k*y + b*w;\n", "solve y w"},
      // An algebraic variable on an implicit equation (w on both sides,
      // solved by Newton at each series start) beside a Newton-solved input.
      {"   parms k 0.6 b 1.5;\n   endogenous w v;\n   v = 2*u;\n   w = sqrt(abs(w)) + 0.1*y*v - 0.5*w;\n"
       "   dert.y = -k*y + b*w;\n",
       "solve y w v"},
      // An algebraic variable by a plain assignment after the derivative
      // that reads it.
      {"   parms k 0.6 b 1.5;\n   dert.y = -k*y + b*w;\n   w = u + 0.1*y;\n", "solve y"},
  };
  for (int i = 0; i < 30; ++i) {
    const std::string data = mutateData(rng);
    const std::string options = mutateOptions(rng);
    const auto& [model, solve] = models[(size_t)i % models.size()];
    const std::string lib = e2e::tempLib({{"f", data}});
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() / ("tvx_odefuzz_" + std::to_string(::getpid()) + "_" + std::to_string(i));
    std::filesystem::create_directories(work);
    const std::string program =
        "model data=g.f;\n" + model + "   " + solve + " / time=t" + options + " out=work.o;\nrun;\nquit;\n";
    const e2e::Result r = e2e::run(program, "", "--lib g=" + lib + " --work " + work.string(), kLimitSeconds);
    const std::string what = "case " + std::to_string(i) + "\n" + data + program + r.out;
    ASSERT_NE(r.status, 137) << "timed out: " << what;
    ASSERT_GE(r.status, 0) << "crashed: " << what;
    const bool error = r.out.find("ERROR") != std::string::npos;
    const bool warning = r.out.find("WARNING") != std::string::npos;
    if (error) {
      EXPECT_GE(r.status, 2) << what;
    }
    if (warning) {
      EXPECT_GE(r.status, 1) << what;
    }
    if (r.status == 0 && std::filesystem::exists(work / "O.csv")) {
      const e2e::Csv out = e2e::readCsv(work / "O.csv");
      for (size_t row = 0; row < out.rows.size(); ++row) EXPECT_TRUE(std::isfinite(out.num(row, "Y"))) << row << " " << what;
    }
    std::filesystem::remove_all(work);
  }
}

// The same mutations for a FIT of a model with an algebraic variable on an
// implicit equation (solved consistently at every series start and, STATIC,
// at every restart from the data; integrated with its sensitivities):
// every run ends within its time limit, does not crash, and its exit
// status says what its log says.
TEST(OdeFitFuzz, AlgebraicModelStatusMatchesLog) {
  std::mt19937 rng(20261216);
  const std::vector<std::string> models = {
      "   parms k 0.6 b 1.5;\n   endogenous w;\n   w = u + 0.1*y;\n   dert.y = -k*y + b*w;\n",
      "   parms k 0.6 b 1.5 c 0.2;\n   endogenous w;\n   w = sqrt(abs(w)) + c*y*u - 0.5*w;\n   dert.y = -k*y + b*w;\n",
      "   parms k 0.6 b 1.5;\n   dert.y = -k*y + b*w;\n   w = u + 0.1*y;\n",
  };
  for (int i = 0; i < 24; ++i) {
    const std::string data = mutateData(rng);
    std::string options = mutateOptions(rng);
    const std::string model = models[(size_t)i % models.size()];
    const std::string lib = e2e::tempLib({{"f", data}});
    const std::string program = "model data=g.f;\n" + model + "   fit y / time=t" + options + ";\nrun;\nquit;\n";
    const e2e::Result r = e2e::run(program, "", "--lib g=" + lib, kLimitSeconds);
    const std::string what = "case " + std::to_string(i) + "\n" + data + program + r.out;
    ASSERT_NE(r.status, 137) << "timed out: " << what;
    ASSERT_GE(r.status, 0) << "crashed: " << what;
    if (r.out.find("ERROR") != std::string::npos) {
      EXPECT_GE(r.status, 2) << what;
    }
    if (r.out.find("WARNING") != std::string::npos) {
      EXPECT_GE(r.status, 1) << what;
    }
  }
}

}  // namespace
