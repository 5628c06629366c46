// The statement text of a stored model's RESTRICT, BOUNDS, TEST and
// ESTIMATE records, read by the stand-in's parser with the procedure's
// tables, under stored pieces full of comment markers, quotes, statement
// ends and options: whatever the records hold, the text is refused or it
// reads as exactly the statements they describe, in order, each ESTIMATE
// term with its stored label and no statement with an option but a TEST's
// kinds of test. CI runs about a second; TVX_FUZZ_SECONDS runs longer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "grammar_codes.h"
#include "minihost/parse/ast.h"
#include "tarvelix/store/storedstatements.h"
#include "test/minihost/parse_support.h"

namespace {

using Hyp = LoadedStatements::Hypothesis;

// The statement codes and options of each statement as the procedure
// would be handed them (-1 stands for a data set or a plot request).
struct Seen : minihost::parse::ActionSink {
  void action(ParserHandle* h, const ParseAction& a) override {
    if (!h || !h->stmt || h->stmt == h->first) return;
    if (a.cls == kActStatement && a.nargs >= 1) h->stmt->code = (uint8_t)(a.arg[0] & 0xFF);
    else if (a.cls == kActOption || a.cls == kActDataSet || a.cls == kActPlot)
      options[h->stmt].insert(a.cls == kActOption && a.nargs >= 1 ? a.arg[0] : -1);
  }
  int32_t isRunStmt(ParserHandle*, int32_t) override { return 0; }
  std::map<const StmtNode*, std::set<int32_t>> options;
};

// The labels and expression count of an ESTIMATE statement (slot 2 holds a
// label's text or a made-up name per expression; slot 3 the list).
size_t expressions(const StmtNode& n) {
  const StmtSlot& t = n.data->slot[3];
  if (!t.present || !t.items || t.value.count < 1 || t.items[0].kind != kItemTree) return 0;
  return static_cast<const minihost::parse::Expr*>(t.items[0].tree)->kids.size();
}
std::vector<std::string> labels(const StmtNode& n) {
  std::vector<std::string> out;
  const StmtSlot& s = n.data->slot[2];
  for (int64_t i = 0; s.present && s.items && i < s.value.count; ++i)
    out.push_back(s.items[i].kind == kItemText && s.items[i].text ? s.items[i].text : "");
  return out;
}

TEST(StoredStatementParseFuzz, TextReadsAsTheStoredStatementsOnly) {
  const char* env = std::getenv("TVX_FUZZ_SECONDS");
  const double seconds = env ? std::atof(env) : 1.0;
  std::mt19937_64 rng(20261217);
  // Pieces of the tricks a hand-edited store tries: comments that swallow
  // the text between two records, quotes that open a label, statement ends,
  // options after a slash, and plain expression text.
  const std::vector<std::string> tricks = {
      "/*", "*/", "/", "*", "'", "''", "\"", ";", ",", "(", ")", " ", "A1", "a2", "P", "= 0", "+ 1", ".5", "e",
      "/ outest=work.gone", " out=work.gone", "estimate ", "test ", "wald", "lm", "\t", "*/ ;", "/* (", "'x'",
      "/**/", "*//*"};
  auto piece = [&](size_t most) {
    std::string t;
    const size_t n = 1 + rng() % most;
    for (size_t i = 0; i < n; ++i)
      t += rng() % 24 == 0 ? std::string(1, (char)(rng() % 256)) : tricks[rng() % tricks.size()];
    return t;
  };
  // A plain expression most of the time, so that whole texts get through.
  auto expression = [&] { return rng() % 3 ? std::string(rng() % 2 ? "A1 + a2" : "P = 0") : piece(8); };
  auto label = [&] { return rng() % 3 ? std::string(rng() % 2 ? "" : "lab") : piece(5); };
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int64_t runs = 0, taken = 0, read = 0;
  while (std::chrono::steady_clock::now() < until || runs < 1000) {
    ++runs;
    LoadedStatements s;
    for (size_t k = rng() % 3; k > 0; --k) s.restricts.push_back(expression());
    for (size_t k = rng() % 3; k > 0; --k)
      s.tests.push_back(Hyp{label(), expression(), rng() % 2 == 0, rng() % 2 == 0, rng() % 2 == 0});
    int32_t statement = 1;
    for (size_t k = rng() % 4; k > 0; --k) {
      Hyp h{label(), expression(), false, false, false};
      statement += (int32_t)(rng() % 2);
      h.statement = statement;
      s.estimates.push_back(h);
    }
    if (rng() % 4 == 0) s.bounds.push_back({{rng() % 2 ? "0" : piece(3)}, {"A1"}, {}, {}, {}});
    std::string why;
    const std::string text = modstore_statementtext(s, &why);
    if (text.empty()) {
      ASSERT_TRUE(s.empty() || !why.empty());
      continue;
    }
    ++taken;
    // What the records describe: the statements' kinds in order, and per
    // ESTIMATE statement its terms' labels.
    std::vector<int> kinds;
    for (size_t k = 0; k < s.restricts.size(); ++k) kinds.push_back(tvg::kStmtRestrict);
    for (size_t k = 0; k < s.bounds.size(); ++k) kinds.push_back(tvg::kStmtBounds);
    for (size_t k = 0; k < s.tests.size(); ++k) kinds.push_back(tvg::kStmtTest);
    std::vector<std::vector<std::string>> estimateLabels;
    for (size_t k = 0; k < s.estimates.size(); ++k) {
      if (k == 0 || s.estimates[k].statement != s.estimates[k - 1].statement) {
        kinds.push_back(tvg::kStmtEstimate);
        estimateLabels.emplace_back();
      }
      std::vector<std::pair<std::string, std::string>> terms;
      ASSERT_TRUE(modstore_hypterms(s.estimates[k].text, &terms)) << text;
      for (const auto& t : terms)
        estimateLabels.back().push_back(!s.estimates[k].label.empty() ? s.estimates[k].label : t.first);
    }

    Seen seen;
    minihost::parse::Parser parser(parsetest::tables(), "model;\n" + text, seen);
    minihost::parse::ParsedStep step;
    ASSERT_TRUE(parser.nextStep(step)) << text;
    // Text that does not read (an expression of no sense) is refused by
    // the feed as a whole; what it takes must be what was stored.
    if (step.failed() || !parser.diagnostics.empty()) continue;
    // So is text with a statement of another kind (an expression that
    // begins with "=" makes "restrict = 0" an assignment).
    bool otherKind = false;
    for (size_t i = 1; i < step.nodes.size(); ++i) {
      const int c = step.nodes[i].code;
      otherKind = otherKind || !(c == tvg::kStmtRestrict || c == tvg::kStmtBounds || c == tvg::kStmtTest ||
                                 c == tvg::kStmtEstimate);
    }
    if (otherKind) continue;
    ++read;
    ASSERT_TRUE(parser.atEnd()) << text;
    ASSERT_EQ(step.nodes.size(), kinds.size() + 1) << text;
    size_t test = 0, estimate = 0;
    for (size_t i = 1; i < step.nodes.size(); ++i) {
      const StmtNode& n = step.nodes[i];
      ASSERT_EQ(n.code, kinds[i - 1]) << text;
      ASSERT_EQ(n.table, nullptr) << text;
      std::set<int32_t> want;
      if (n.code == tvg::kStmtTest) {
        const Hyp& h = s.tests[test++];
        if (h.wald) want.insert(tvg::kOptWald);
        if (h.lr) want.insert(tvg::kOptLr);
        if (h.lm) want.insert(tvg::kOptLm);
      }
      const auto o = seen.options.find(&n);
      ASSERT_EQ(o == seen.options.end() ? std::set<int32_t>{} : o->second, want) << text;
      if (n.code == tvg::kStmtEstimate) {
        const std::vector<std::string>& want = estimateLabels[estimate++];
        ASSERT_EQ(expressions(n), want.size()) << text;
        std::vector<std::string> got = labels(n);
        got.resize(want.size());
        // A term without a label gets a made-up name there, never text.
        for (size_t k = 0; k < want.size(); ++k)
          if (want[k].empty()) got[k].clear();
        ASSERT_EQ(got, want) << text;
      }
    }
  }
  // The generator reaches the parser: texts read, and tricks are refused.
  EXPECT_GT(read, runs / 10);
  EXPECT_LT(taken, runs);
}

}  // namespace
