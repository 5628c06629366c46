// Covariance data sets of every shape handed to the reader that overrides
// the computed covariances of Monte Carlo error terms: random _NAME_ texts
// (terms, other names, empty, quoted commas, long), random columns (terms
// in any case, repeated, unknown, character), missing, huge, negative and
// malformed values, and truncated rows, with a _TYPE_ column whose ASYM
// rows give skew values. Every call ends with 0 or 1, leaves the matrix
// finite where it was, changes nothing on failure, never puts a negative
// variance on the diagonal, and sets only finite skew values, never from a
// table without an ASYM row.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tarvelix/entry/modentry.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/montecarlo/errdata.h"
#include "test/support/standin_tables.h"

namespace {

TEST(ErrorDataCovTableFuzz, AnyTableEndsAndKeepsTheMatrixSound) {
  FakeHost host;
  standin::Work work{host, "tvx-covfuzz-"};
  ASSERT_EQ(modentry_register(), 0);
  const std::vector<std::string> terms{"E1", "E2", "E3"};
  std::vector<CountedName> tn;
  for (const std::string& t : terms) tn.push_back({(int64_t)t.size(), (int64_t)t.size(), t.c_str()});
  std::mt19937_64 g(20261215);
  auto pick = [&](const std::vector<std::string>& v) { return v[g() % v.size()]; };
  const std::vector<std::string> names{"E1", "e2", "E3", "ZZ", "", "\"E1,E2\"", std::string(40, 'E'), "_NAME_", "E1 "};
  const std::vector<std::string> cols{"E1", "e2", "E3", "E1", "OTHER", "_TYPE_", "ID", ""};
  const std::vector<std::string> types{"ASYM", "asym", "Asym", " ASYM", "ASYMX", "COV", "", "1", "ASYM    x"};
  const std::vector<std::string> numbers{"1", "-1", "0", ".", "1e308", "-1e308", "2.5", "1e-300", "9e102", "6e102", "0.3"};
  const std::vector<std::string> garbage{"", "nan", "inf", "abc", "\"x\""};
  // Mostly numbers, so that most columns are numeric; now and then text.
  auto value = [&] { return g() % 12 == 0 ? pick(garbage) : pick(numbers); };
  const std::string member = "WORK.FZ";
  const CountedName ds{(int64_t)member.size(), (int64_t)member.size(), member.c_str()};
  int read = 0, overridden = 0, skewSet = 0;
  for (int it = 0; it < 1500; ++it) {
    std::ostringstream csv;
    const bool withName = g() % 8 != 0;
    std::vector<std::string> head;
    if (withName) head.push_back("_NAME_");
    const bool withType = g() % 2 == 0;
    if (withType) head.push_back("_TYPE_");
    const int nc = (int)(g() % 5);
    for (int c = 0; c < nc; ++c) head.push_back(pick(cols));
    for (size_t c = 0; c < head.size(); ++c) csv << (c ? "," : "") << head[c];
    csv << "\n";
    const int nr = (int)(g() % 6);
    bool asymWritten = false;  // some row's _TYPE_ cell reads as ASYM in 8 characters
    for (int r = 0; r < nr; ++r) {
      const size_t fields = g() % 7 == 0 ? g() % (head.size() + 2) : head.size();
      for (size_t c = 0; c < fields; ++c) {
        const bool typeCell = withType && c == (withName ? 1u : 0u);
        const std::string v = withName && c == 0 ? pick(names) : typeCell ? (g() % 3 == 0 ? pick(types) : "COV") : value();
        asymWritten |= typeCell && v.size() >= 4 && (v.compare(0, 4, "ASYM") == 0 || v.compare(0, 4, "asym") == 0 ||
                                                     v.compare(0, 4, "Asym") == 0);
        csv << (c ? "," : "") << v;
      }
      csv << "\n";
    }
    std::ofstream(work.root / "fz.csv", std::ios::trunc) << csv.str();
    std::vector<double> A{4, 1, 2, 0.5, 0.2, 3};
    const std::vector<double> before = A;
    int32_t used = -1, skewRows = -1;
    // Half the calls ask for skew values, starting from values of their own.
    const bool wantSkew = g() % 2 == 0;
    std::vector<double> skew{0.5, -0.5, 0.0};
    const std::vector<double> skewBefore = skew;
    const int32_t rc =
        modmc_readcovtable(&ds, tn.data(), 3, A.data(), &used, wantSkew ? skew.data() : nullptr, &skewRows);
    EXPECT_GE(skewRows, 0);
    if (!wantSkew || skewRows == 0) {
      EXPECT_EQ(skew, skewBefore) << csv.str();
    }
    for (double v : skew) EXPECT_TRUE(std::isfinite(v)) << csv.str();
    if (!asymWritten) {
      EXPECT_EQ(skewRows, 0) << csv.str();
    }
    skewSet += wantSkew && skew != skewBefore;
    ASSERT_TRUE(rc == 0 || rc == 1) << csv.str();
    if (rc == 1) {
      EXPECT_EQ(A, before) << csv.str();
      EXPECT_EQ(skew, skewBefore) << csv.str();
      EXPECT_EQ(used, 0);
      EXPECT_EQ(skewRows, 0);
      continue;
    }
    ++read;
    overridden += used > 0;
    EXPECT_GE(used, 0);
    EXPECT_LE(used, 6);
    for (double v : A) EXPECT_TRUE(std::isfinite(v)) << csv.str();
    for (int i = 0; i < 3; ++i) EXPECT_GE(A[packed_index(i, i)], 0) << csv.str();
  }
  // Enough tables are readable and set elements: the fuzz reaches the element rules.
  EXPECT_GT(read, 150);
  EXPECT_GT(overridden, 30);
  EXPECT_GT(skewSet, 3);  // and the skew rows
}

}  // namespace
