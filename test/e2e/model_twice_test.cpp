// MODEL= naming one stored model twice, or two models over the same
// equations: the first is loaded once (a NOTE says so), the second refused
// with one ERROR naming both. SOLVE with RANDOM= and no SDATA= then draws
// with the one stored S matrix: the same replicates as a single MODEL=.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "klein_store.h"

namespace {

namespace fs = std::filesystem;

class ModelTwiceE2E : public e2e::KleinStoreTest {};

const char* const kSolve = "   range year = 1921 to 1941;\n   solve consump invest privWage / random=3 seed=5 ";

TEST_F(ModelTwiceE2E, SameModelNamedTwiceIsLoadedOnce) {
  ASSERT_EQ(storeKleinIn("kstore").status, 0);
  const e2e::Result once = runStored("model data=data.klein model=mlib.kstore.k3;\n" + std::string(kSolve) +
                                     "out=work.a;\nrun;\n");
  ASSERT_EQ(once.status, 0) << once.out;
  const e2e::Result twice = runStored("model data=data.klein model=(mlib.kstore.k3 mlib.kstore.k3);\n" +
                                      std::string(kSolve) + "out=work.b;\nrun;\n");
  ASSERT_EQ(twice.status, 0) << twice.out;
  EXPECT_EQ(e2e::countOf(twice.out, "NOTE: The model K3 of MLIB.KSTORE is named more than once in MODEL=; it is "
                                    "loaded once."),
            1)
      << twice.out;
  EXPECT_EQ(e2e::countOf(twice.out, "are drawn with the S matrix stored with the model K3 (no SDATA= is given)."), 1)
      << twice.out;
  const std::string a = e2e::slurp(root_ / "work" / "A.csv"), b = e2e::slurp(root_ / "work" / "B.csv");
  ASSERT_GT(std::count(a.begin(), a.end(), '\n'), 60);
  EXPECT_EQ(b, a);
}

TEST_F(ModelTwiceE2E, TwoModelsOverTheSameEquationsAreRefused) {
  ASSERT_EQ(storeKleinIn("kstore").status, 0);
  ASSERT_EQ(runStored("model;\n  copymodel model=mlib.kstore.k3 outmodel=mlib.kstore.k4;\nrun;\n").status, 0);
  const e2e::Result r = runStored("model data=data.klein model=(mlib.kstore.k3 mlib.kstore.k4);\n" +
                                  std::string(kSolve) + "out=work.b;\nrun;\n");
  EXPECT_EQ(r.status, 2) << r.out;
  const auto errors = e2e::errorLines(r.out);
  ASSERT_EQ(errors.size(), 1u) << r.out;
  EXPECT_NE(errors[0].find("The models K3 and K4 both define the equations CONSUMP INVEST PRIVWAGE"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(root_ / "work" / "B.csv"));
}

}  // namespace
