// ESTIMATE, TEST and RESTRICT statements compiled with the step's program:
// each expression becomes a symbol of its part of the program, named in
// slot 2, with the expression as written for its label.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "minihost/parse/stepprogram.h"
#include "test/minihost/parse_support.h"
#include "test/minihost/program_support.h"

namespace {

struct Compiled {
  progtest::Model m;
  minihost::parse::RecordingSink sink;
  minihost::parse::ParsedStep step;
  std::unique_ptr<minihost::parse::Parser> parser;
  explicit Compiled(const std::string& text) {
    parser = std::make_unique<minihost::parse::Parser>(parsetest::tables(), text, sink);
    EXPECT_TRUE(parser->nextStep(step));
    minihost::StepProgram sp(&m.h);
    EXPECT_TRUE(sp.compile(step, step.nodes.size()));
    slotNames = collect();
  }
  // Slot 2 of every statement of `code`, in order.
  std::vector<std::vector<std::string>> slotNames;
  std::vector<std::vector<std::string>> collect() {
    std::vector<std::vector<std::string>> v;
    for (const StmtNode& n : step.nodes) {
      if (n.code < 23 || n.code > 25) continue;
      std::vector<std::string> names;
      const StmtSlot& s = n.data->slot[2];
      for (int64_t i = 0; s.present && s.items && i < s.value.count; ++i)
        names.emplace_back(s.items[i].kind == kItemName ? s.items[i].text : "?");
      v.push_back(names);
    }
    return v;
  }
  std::string label(const std::string& name) {
    const SymbolRecord* s = m.sym(name);
    return s && s->info && s->info->label ? std::string(s->info->label, (size_t)s->info->labelLen) : "";
  }
  double value(int section, const std::string& name) {
    m.section = section;
    EXPECT_EQ(m.run(), kExecClean);
    m.section = 0;
    return m.get(name);
  }
};

TEST(HypothesisStatements, EveryExpressionIsASymbolOfItsPart) {
  Compiled c(
      "model;\n parms a 2 b 0.3 c 0.5;\n y = a + b * x;\n"
      " restrict b + c = 1, a > 0, 2 <= c;\n"
      " test b = 0, c;\n"
      " estimate 'sum' b + c, a * (b - 2);\n"
      " fit y;\nrun;\n");
  ASSERT_EQ(c.slotNames.size(), 3u);
  EXPECT_EQ(c.slotNames[0], (std::vector<std::string>{"RESTRICT0", "RESTRICT1", "RESTRICT2"}));
  EXPECT_EQ(c.slotNames[1], (std::vector<std::string>{"_TEST0", "_TEST1"}));
  EXPECT_EQ(c.slotNames[2], (std::vector<std::string>{"_EST0", "_EST1"}));
  struct Case {
    const char* name;
    int section;
    double value;       // at a = 2, b = 0.3, c = 0.5
    uint8_t cls;        // 'i' marks an inequality (value >= 0)
    const char* label;
  } cases[] = {
      {"RESTRICT0", kSectionRestrict, 0.3 + 0.5 - 1, 0, "B + C = 1"},
      {"RESTRICT1", kSectionRestrict, 2, 'i', "A > 0"},
      {"RESTRICT2", kSectionRestrict, 0.5 - 2, 'i', "2 <= C"},
      {"_TEST0", kSectionTest, 0.3, 0, "B = 0"},
      {"_TEST1", kSectionTest, 0.5, 0, "C"},
      {"_EST0", kSectionEstimate, 0.8, 0, "sum"},
      {"_EST1", kSectionEstimate, 2 * (0.3 - 2), 0, "A * (B - 2)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NE(c.m.sym(k.name), nullptr);
    EXPECT_NEAR(c.value(k.section, k.name), k.value, 1e-12);
    EXPECT_EQ(c.m.sym(k.name)->cls, k.cls);
    EXPECT_EQ(c.label(k.name), k.label);
  }
}

TEST(HypothesisStatements, NamesTakenByTheProgramArePassedOver) {
  Compiled c("model;\n parms a b;\n restrict0 = 1;\n y = a + b * x + restrict0;\n restrict a = b;\n fit y;\nrun;\n");
  ASSERT_EQ(c.slotNames.size(), 1u);
  EXPECT_EQ(c.slotNames[0], std::vector<std::string>{"RESTRICT1"});
  EXPECT_EQ(c.label("RESTRICT1"), "A = B");
}

// The statement feed of a stored model: the text is read and checked
// before any of it reaches the procedure. A fed statement carries its
// expressions and labels, and a TEST its kinds of test; any other option
// (a data set to write above all) refuses the whole text, and the
// procedure sees none of its actions.
TEST(StatementFeed, FedStatementsCarryNoOptionButATestsKinds) {
  struct Counting : minihost::parse::ActionSink {
    int actions = 0;
    void action(ParserHandle*, const ParseAction&) override { ++actions; }
    int32_t isRunStmt(ParserHandle*, int32_t) override { return 0; }
  };
  struct Case {
    const char* text;
    bool taken;
  };
  const Case cases[] = {
      {"restrict A = B;\nbounds 0 <= A, B <= 10;\n", true},
      {"test 'both' (A = 0), (B = 1) / wald lr lm;\n", true},
      {"test (A = 0) / all;\n", true},
      {"estimate 'e' (A), 'f' (A * B);\nestimate (B);\n", true},
      {"estimate (A) / outest=work.gone;\n", false},
      {"test (A = 0) / out=work.gone;\n", false},
      {"test (A = 0) / wald outest=work.gone lm;\n", false},
      {"estimate (A) / outcov;\n", false},
      {"estimate (A) / wald;\n", false},
      {"test (A = 0) / covb;\n", false},
      {"test (A = 0) / type=3sls;\n", false},
      {"estimate (A);\nestimate (B) / corrb;\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    progtest::Model m;
    minihost::parse::RecordingSink own;
    minihost::parse::ParsedStep step;
    minihost::parse::Parser parser(parsetest::tables(), "model;\n parms a 1 b 2;\n y = a + b * x;\n fit y;\nrun;\n", own);
    ASSERT_TRUE(parser.nextStep(step));
    minihost::StepProgram sp(&m.h);
    ASSERT_TRUE(sp.compile(step, step.nodes.size()));
    Counting procedure;
    sp.setSink(&procedure);
    std::string why;
    const int rc = sp.feed(c.text, parsetest::tables(), &why);
    const std::vector<StmtNode*> fed = sp.takeFed();
    if (c.taken) {
      EXPECT_EQ(rc, 0) << why;
      EXPECT_FALSE(fed.empty());
      EXPECT_GT(procedure.actions, 0);
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_NE(why.find("option"), std::string::npos) << why;
      EXPECT_TRUE(fed.empty());
      EXPECT_EQ(procedure.actions, 0) << "an action of a refused text reached the procedure";
    }
  }
}

}  // namespace
