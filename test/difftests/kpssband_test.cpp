// The KPSS bandwidth as a routine of its own: the automatic bandwidth of
// the request's complete records, the same as the statistic's own choice
// over those values; records with a missing value are left out.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/missing.h"
#include "tarvelix/difftests/internal.h"
#include "tarvelix/difftests/offered.h"
#include "test/difftests/diagfixture.h"

TEST(KpssBandwidth, CompleteRecordsGiveTheStatisticsOwnChoice) {
  diagfix::Host host;
  std::vector<double> y, complete;
  double level = 0;
  for (int t = 0; t < 80; ++t) {
    level = 0.6 * level + std::sin(1.3 * t * t + 0.2);
    y.push_back(t == 17 || t == 50 ? kMissing : level);
    if (t != 17 && t != 50) complete.push_back(level);
  }
  std::vector<double> recs;
  for (double v : y) recs.insert(recs.end(), {1.0, v});
  DiagTestRequest q = diagfix::request(kDiagKpss, recs, 1);
  std::vector<double> work(y.size());
  q.work = work.data();
  for (int32_t kernel : {0, 1}) {
    int32_t got = -1, want = -1;
    ASSERT_EQ(difftests::kpssbandwidth(&q, kernel, &got), 0) << kernel;
    ASSERT_EQ(difftests::kpssAutoBandwidth(complete.data(), (int32_t)complete.size(), kernel, &want), 0);
    EXPECT_EQ(got, want) << kernel;
    EXPECT_GT(got, 0) << kernel;
  }
  // A constant series has no autocovariance to scale by: no bandwidth.
  std::vector<double> flat;
  for (int t = 0; t < 30; ++t) flat.insert(flat.end(), {1.0, 0.0});
  DiagTestRequest f = diagfix::request(kDiagKpss, flat, 1);
  f.work = work.data();
  int32_t bw = -1;
  EXPECT_EQ(difftests::kpssbandwidth(&f, 0, &bw), 1);
  EXPECT_EQ(bw, 0);
}
