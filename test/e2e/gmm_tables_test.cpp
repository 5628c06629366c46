// The matrices ITALL prints, through the command, against R
// (make_auggmm_reference.R): the augmented GMM matrix before each inversion
// of the GMM weight (the moment covariance, the moments' derivatives by
// parameter and the moment sums at the estimates the weight is formed at),
// and the cross-products of a heteroscedasticity test's auxiliary
// regression before its sweep.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "test/e2e/json_support.h"
#include "test/e2e/run_support.h"
#include "test/support/reffile.h"

namespace {

double refv(const std::string& key) {
  static const std::map<std::string, double> m =
      testsupport::readReference(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/auggmm_reference.txt");
  return testsupport::refValue(m, key);
}

std::vector<e2e::Json> objectsNamed(const std::string& json, const std::string& name) {
  std::vector<e2e::Json> v;
  const auto doc = e2e::Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("objects")) return v;
  for (const auto& o : doc["objects"])
    if (o["name"] == name) v.push_back(o);
  return v;
}

const char* kProgram =
    "model data=data.klein;\n parms c0 c1 c2;\n consump = c0 + c1*wages + c2*corpProf;\n"
    " instruments govExp taxes trend;\n fit consump / %s;\nrun;\nquit;\n";

std::string program(const std::string& options) {
  char buf[512];
  std::snprintf(buf, sizeof buf, kProgram, options.c_str());
  return buf;
}

TEST(GmmTables, AugmentedMatrixBeforeTheWeightIsInverted) {
  const e2e::Result r = e2e::runJson(program("gmm itall"));
  ASSERT_EQ(r.status, 0) << r.out;
  const auto tables = objectsNamed(r.json, "AugGMMCovariance");
  ASSERT_EQ(tables.size(), 1u) << r.out;
  const auto& t = tables[0];
  const std::vector<std::string> labels = t["rowLabels"].get<std::vector<std::string>>();
  EXPECT_EQ(labels, (std::vector<std::string>{"CONSUMP,1", "CONSUMP,GOVEXP", "CONSUMP,TAXES", "CONSUMP,TREND", "C0",
                                              "C1", "C2", "Residual"}));
  EXPECT_EQ(t["path"], "kym.model.SSCP");
  const auto& v = t["values"];
  ASSERT_EQ(v.size(), 8u);
  const double n = refv("n"), scale = n / (n - 3);  // VARDEF=DF
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      const double want = scale * refv("V_" + std::to_string(i + 1) + "_" + std::to_string(j + 1));
      EXPECT_NEAR(v[i][j].get<double>(), want, 1e-9 * std::fabs(want) + 1e-9) << i << "," << j;
    }
    // The parameter rows hold the moments' derivatives Z'X.
    for (int b = 0; b < 3; ++b) {
      const double want = refv("G_" + std::to_string(i + 1) + "_" + std::to_string(b + 1));
      EXPECT_NEAR(v[4 + b][i].get<double>(), want, 1e-9 * std::fabs(want)) << b << "," << i;
    }
    // The residual row: the moment sums, the engine's residual being
    // predicted less actual.
    EXPECT_NEAR(v[7][i].get<double>(), -refv("m_" + std::to_string(i + 1)), 1e-8) << i;
  }
  EXPECT_NE(r.out.find("Augmented GMM Covariance Matrix at iteration 0"), std::string::npos);
}

TEST(GmmTables, OnlyWithItallAndOncePerWeightOfAnIteratedFit) {
  EXPECT_TRUE(objectsNamed(e2e::runJson(program("gmm")).json, "AugGMMCovariance").empty());
  EXPECT_TRUE(objectsNamed(e2e::runJson(program("gmm itall noprint")).json, "AugGMMCovariance").empty());
  const e2e::Result it = e2e::runJson(program("itgmm itall"));
  ASSERT_LE(it.status, 1) << it.out;
  // The first weight, then one per iteration that forms a new weight.
  EXPECT_GE(objectsNamed(it.json, "AugGMMCovariance").size(), 2u) << it.out;
}

TEST(GmmTables, SweptMatrixOfTheAuxiliaryRegression) {
  const std::string lib = "--lib d=" + std::string(TVX_SOURCE_DIR) + "/test/e2e/data";
  const std::string head = "model data=d.line;\n parms a b;\n y = a + b*x;\n fit y / breusch=(x)";
  const e2e::Result r = e2e::runJson(head + " itall;\nrun;\nquit;\n", "", lib);
  ASSERT_EQ(r.status, 0) << r.out;
  const auto tables = objectsNamed(r.json, "SweptMat");
  ASSERT_EQ(tables.size(), 1u) << r.out;
  const auto& t = tables[0];
  EXPECT_EQ(t["rowLabels"].get<std::vector<std::string>>(), (std::vector<std::string>{"X", "1", "Residual"}));
  const auto& v = t["values"];
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0][0].get<double>(), 385.0);
  EXPECT_EQ(v[0][1].get<double>(), 55.0);
  EXPECT_EQ(v[1][1].get<double>(), 10.0);
  EXPECT_NEAR(v[2][0].get<double>(), refv("bp_xu"), 1e-12);
  EXPECT_NEAR(v[2][1].get<double>(), 0.0, 1e-14);
  EXPECT_NEAR(v[2][2].get<double>(), refv("bp_uu"), 1e-14);
  EXPECT_TRUE(objectsNamed(e2e::runJson(head + ";\nrun;\nquit;\n", "", lib).json, "SweptMat").empty());
}

}  // namespace
