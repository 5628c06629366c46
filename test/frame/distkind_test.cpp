// The table of error distributions as its readers take it: each row is
// found by its own code and by nothing else, its names fit the record's
// name field and tell the laws apart, and the record's name is the
// statement's word blank-padded as stored models hold it. (The words are
// tested against the grammar in test/minihost/distkind_words_test.cpp,
// the host names against the host and the stored forms against the table
// in test/store/hosted/distkind_store_test.cpp.)
#include "tarvelix/frame/distkind.h"
#include "test/frame/distkind_seam.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "tarvelix/frame/modgen.h"

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

TEST(DistKindTable, EveryRowIsFoundByItsCodeAndNoOtherCodeFindsARow) {
  ASSERT_EQ(distkind_count(), kErrDistCodes);
  for (int32_t i = 0; i < distkind_count(); ++i) {
    const DistKindDef& d = distkind_row(i);
    SCOPED_TRACE(d.word);
    EXPECT_EQ(d.code, i);
    EXPECT_EQ(distkind_find(d.code), &d);
    EXPECT_STREQ(distkind_hostname(d.code), d.hostName);
  }
  for (int32_t code : {-1, kErrDistCodes, kErrDistCodes + 1, 255}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(distkind_find(code), nullptr);
    EXPECT_STREQ(distkind_hostname(code), "");
  }
  // The codes the readers name are the rows of those laws.
  const struct {
    int32_t code;
    const char* word;
    DistBuild build;
  } named[] = {
      {kDistNormal, "normal", DistBuild::Normal},      {kDistT, "t", DistBuild::T},
      {kDistGeneral, "general", DistBuild::Empirical}, {kDistPoisson, "poisson", DistBuild::Host},
      {kDistCauchy, "cauchy", DistBuild::Host},        {kDistChiSquared, "chisquared", DistBuild::Host},
      {kDistF, "f", DistBuild::Host},                  {kDistUniform, "uniform", DistBuild::Host},
      {kDistNormalMix, "normalmix", DistBuild::Host},  {kErrDistNoScale, "", DistBuild::Standard},
  };
  for (const auto& n : named) {
    SCOPED_TRACE(n.word);
    const DistKindDef* d = distkind_find(n.code);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->word, n.word);
    EXPECT_EQ(d->build, n.build);
  }
}

// Words and host names are distinct and fit the record's name field (the
// host name is written over the word there); a host law has a host name,
// an own formula none; the host's name is the word in upper case, so
// that the log names one law one way.
TEST(DistKindTable, NamesAreDistinctFitTheRecordAndMatchTheBuild) {
  std::set<std::string> words, hostNames;
  const size_t field = (size_t)kDistNameBytes - 1;
  for (int32_t i = 0; i < distkind_count(); ++i) {
    const DistKindDef& d = distkind_row(i);
    SCOPED_TRACE(std::to_string(d.code) + " " + d.word);
    ASSERT_TRUE(d.word && d.hostName);
    EXPECT_LE(std::strlen(d.word), field);
    EXPECT_LE(std::strlen(d.hostName), field);
    EXPECT_EQ(lower(d.word), d.word);
    EXPECT_EQ(std::string(d.word).find(' '), std::string::npos);
    if (d.source == DistSource::RecordOnly) {
      EXPECT_STREQ(d.word, "") << "no statement names it";
    } else {
      EXPECT_GT(std::strlen(d.word), 0u);
      EXPECT_TRUE(words.insert(d.word).second) << "two rows share the word";
    }
    if (d.hostBound()) {
      EXPECT_TRUE(hostNames.insert(d.hostName).second) << "two rows share the host name";
      EXPECT_EQ(lower(d.hostName), d.word);
    } else {
      EXPECT_STREQ(d.hostName, "");
      EXPECT_FALSE(d.meanKnown) << "moderrd_mean computes means of host laws only";
    }
  }
}

// The record's name field: the word blank-padded to 14 characters, then
// NUL, as the name stored models of every host law carry.
TEST(DistKindTable, TheRecordNameIsTheWordBlankPadded) {
  const struct {
    int32_t code;
    const char* field;
  } cases[] = {
      {kDistCauchy, "cauchy        "},
      {kDistF, "f             "},
      {kDistHypergeometric, "hypergeometric"},
      {kDistGeneral, "general       "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    char name[kDistNameBytes];
    std::memset(name, 'x', sizeof name);
    distkind_fillname(*distkind_find(c.code), name, kDistNameBytes);
    EXPECT_EQ(std::string(name, sizeof name), std::string(c.field) + '\0');
    EXPECT_EQ(distNameLength(name), (int32_t)std::strlen(distkind_find(c.code)->word));
  }
  // A field narrower than the word keeps its start and ends in NUL.
  char narrow[4];
  distkind_fillname(*distkind_find(kDistUniform), narrow, 4);
  EXPECT_EQ(std::string(narrow, 4), std::string("uni") + '\0');
}

}  // namespace
