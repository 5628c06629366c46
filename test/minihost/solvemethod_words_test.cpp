// Every row of the SOLVE method table is reached by its own word: the
// statement's method group, read by the real parse tables, gives the code
// of the row whose keyword was written (the option decoder's part is in
// test/frame/solvemethod_test.cpp).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tarvelix/frame/solvemethod.h"
#include "test/minihost/parse_support.h"
#include "grammar_codes.h"

namespace {

// The codes the SOLVE statement's method options carry, in order.
std::vector<std::string> methodCodes(const std::string& program) {
  std::vector<std::string> codes;
  const auto r = parsetest::parseText(program);
  EXPECT_TRUE(r.diagnostics.empty()) << program << ": " << r.diagnostics.front().message;
  for (const auto& st : r.steps)
    for (const auto& info : st->info)
      if (info.keyword == "SOLVE")
        for (const auto& o : info.options)
          if (o.code == tvg::kOptSolveMethod) codes.push_back(o.value);
  return codes;
}

TEST(SolveMethodWords, EveryRowsKeywordParsesToThatRowsCode) {
  ASSERT_GT(solvemethod_count(), 0);
  std::set<std::string> keywords;
  for (int32_t i = 0; i < solvemethod_count(); ++i) {
    const SolveMethodDef& d = solvemethod_row(i);
    SCOPED_TRACE(d.keyword);
    EXPECT_TRUE(keywords.insert(d.keyword).second) << "two rows share the keyword";
    const auto codes = methodCodes(std::string("model; solve y / ") + d.keyword + ";");
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0], std::to_string((int)d.id));
    // The row the code finds is this row.
    EXPECT_EQ(solvemethod_find(std::stoi(codes[0])), &d);
  }
}

// The other words of the method group land on the rows their meaning
// names; the last word written wins.
TEST(SolveMethodWords, AliasesAndNegationsLandOnTheirRows) {
  const struct {
    const char* words;
    SolveMethod method;
  } cases[] = {
      {"single", SolveMethod::OnePass},      {"interiorpoint", SolveMethod::Interior},
      {"nonewton", SolveMethod::Seidel},     {"noseidel", SolveMethod::Newton},
      {"nojacobi", SolveMethod::Newton},     {"noonepass", SolveMethod::Newton},
      {"jacobi newton", SolveMethod::Newton}, {"newton activeset", SolveMethod::ActiveSet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    const auto codes = methodCodes(std::string("model; solve y / ") + c.words + ";");
    ASSERT_FALSE(codes.empty());
    const SolveMethodDef* d = solvemethod_find(std::stoi(codes.back()));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id, c.method);
  }
}

}  // namespace
