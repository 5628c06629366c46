// Every row of the error-distribution table is reached by its own word and
// no row by a word it does not have: the ERRORMODEL statement, read by the
// real parse tables, gives the distribution (slot 4) and the CDF
// distribution (slot 10) of the row whose word was written.
#include <gtest/gtest.h>

#include <string>

#include "host/parser.h"
#include "tarvelix/frame/distkind.h"
#include "test/frame/distkind_seam.h"
#include "test/minihost/parse_support.h"

namespace {

// What one ERRORMODEL statement leaves in its slots: the distribution and
// the CDF distribution, -1 where the slot is empty; parsed false when the
// statement is not read (a syntax error).
struct Codes {
  bool parsed = false;
  int dist = -1, cdf = -1;
};

Codes errormodel(const std::string& rest) {
  Codes c;
  const auto r = parsetest::parseText("model; errormodel y ~ " + rest + ";");
  if (!r.diagnostics.empty()) return c;
  for (const auto& st : r.steps)
    for (const auto& info : st->info) {
      if (info.keyword != "ERRORMODEL" || !info.node || !info.node->data || info.failed) continue;
      const StmtData& d = *info.node->data;
      c.parsed = true;
      if (d.slot[4].present) c.dist = (int)d.slot[4].value.number;
      if (d.slot[10].present) c.cdf = (int)d.slot[10].value.number;
    }
  return c;
}

TEST(DistKindWords, EveryRowsWordGivesThatRowsCodeWhereItsSourceSays) {
  for (int32_t i = 0; i < distkind_count(); ++i) {
    const DistKindDef& d = distkind_row(i);
    if (d.source == DistSource::RecordOnly) continue;  // no word
    SCOPED_TRACE(d.word);
    const std::string word = d.word;
    // "~ word": the distribution of a statement's law; a CDF-only law is
    // the CDF distribution over a normal one; a stored-only law is no word
    // of the statement.
    const Codes tilde = errormodel(word + "(1)");
    switch (d.source) {
      case DistSource::Statement:
        ASSERT_TRUE(tilde.parsed);
        EXPECT_EQ(tilde.dist, d.code);
        EXPECT_EQ(tilde.cdf, -1);
        break;
      case DistSource::CdfOnly:
        ASSERT_TRUE(tilde.parsed);
        EXPECT_EQ(tilde.dist, -1);
        EXPECT_EQ(tilde.cdf, d.code);
        break;
      default:
        EXPECT_NE(tilde.dist, d.code);
        EXPECT_NE(tilde.cdf, d.code);
        break;
    }
    // "CDF= word": exactly the rows that say so.
    const Codes cdf = errormodel("normal(1) cdf=" + word + "(1)");
    if (d.cdfWord) {
      ASSERT_TRUE(cdf.parsed);
      EXPECT_EQ(cdf.dist, (int)kDistNormal);
      EXPECT_EQ(cdf.cdf, d.code);
    } else {
      EXPECT_NE(cdf.cdf, d.code) << "CDF= takes a word its row does not allow";
    }
  }
}

// The other words of the statement land on the rows their meaning names.
TEST(DistKindWords, AliasesLandOnTheirRows) {
  const struct {
    const char* rest;
    int dist, cdf;
  } cases[] = {
      {"gaussian(1)", kDistNormal, -1},
      {"n(1)", kDistNormal, -1},
      {"chi(3)", kDistChiSquared, -1},
      {"exp(2)", kDistExponential, -1},
      {"negbin(0.5, 2)", kDistNegBinomial, -1},
      {"u(0, 1)", kDistUniform, -1},
      {"normal(1) cdf=empirical", kDistNormal, kDistGeneral},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    const Codes got = errormodel(c.rest);
    ASSERT_TRUE(got.parsed);
    EXPECT_EQ(got.dist, c.dist);
    EXPECT_EQ(got.cdf, c.cdf);
  }
}

}  // namespace
