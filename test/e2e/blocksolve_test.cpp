// SOLVE of a block-structured model through the command: 300 linear
// equations in a recursive chain of small simultaneous blocks (dense inside,
// two links to earlier blocks each), shuffled in the program, over four
// observations; solved in one run group and again in a later one. The
// solution of every observation must match SciPy's sparse direct solve of
// the same system (data/blockchain_reference.csv, made with the model and
// its data by data/make_blockchain_reference.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

const std::string kData = std::string(TVX_SOURCE_DIR) + "/test/e2e/data/";

}  // namespace

TEST(BlockSolve, ChainOfSimultaneousBlocksMatchesTheSparseDirectSolve) {
  const std::string model = e2e::readFile(kData + "blockchain_model.txt");
  ASSERT_FALSE(model.empty());
  const e2e::Csv ref = e2e::readCsv(kData + "blockchain_reference.csv");
  ASSERT_EQ(ref.rows.size(), 4u);
  const int n = (int)ref.head.size() - 1;
  ASSERT_EQ(n, 300);
  const std::string lib = e2e::tempLib({{"blockchain", e2e::readFile(kData + "blockchain.csv")}});
  const std::string work = e2e::tempLib({});
  const std::string solve = " solve y1-y" + std::to_string(n) + " / newton converge=1e-12 noprint out=work.";
  const std::string program = "model data=d.blockchain;\n" + model + solve + "s1;\nrun;\n" + solve + "s2;\nrun;\nquit;\n";
  const e2e::Result r = e2e::run(program, "", "--lib d=" + lib + " --work " + work, 300);
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 4000);
  EXPECT_TRUE(e2e::lines(r.out, "ERROR").empty()) << r.out.substr(0, 4000);
  EXPECT_TRUE(e2e::lines(r.out, "WARNING").empty()) << r.out.substr(0, 4000);
  for (const std::string set : {"S1", "S2"}) {
    const e2e::Csv out = e2e::readCsv(work + "/" + set + ".csv");
    ASSERT_EQ(out.rows.size(), ref.rows.size()) << set;
    double worst = 0;
    std::string where;
    for (size_t t = 0; t < ref.rows.size(); ++t)
      for (int i = 1; i <= n; ++i) {
        const std::string name = "y" + std::to_string(i);
        const double want = ref.num(t, name);
        std::string upper = name;
        upper[0] = 'Y';
        const double got = out.num(t, upper);
        const double d = std::fabs(got - want) / std::fabs(want);
        if (!(d <= worst)) {
          worst = std::isnan(d) ? INFINITY : d;
          where = set + " row " + std::to_string(t + 1) + " " + upper;
        }
      }
    EXPECT_LE(worst, 1e-11) << where;
  }
}
