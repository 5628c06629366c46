// The derivative word of qzExec: with 0 the model runs alone and gives the
// same values bit for bit; derivative cells are left as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "minihost/program/deriv.h"
#include "test/minihost/program_support.h"

using minihost::program::Decl;
using progtest::LogCapture;
using progtest::Model;

namespace {

const HostProgram& svc() { return minihost::programService(); }

struct Switch {
  Model m;
  std::vector<std::string> parms, data;
  std::vector<std::vector<double>> rows;   // per observation, one value per data variable
  std::vector<SymbolRecord*> derivs;       // every derivative symbol of the requests
  std::vector<SymbolRecord*> modelSyms;

  Switch(const std::string& text, std::vector<std::string> p, std::vector<std::string> d, int nobs)
      : parms(std::move(p)), data(std::move(d)) {
    std::mt19937_64 g(7);
    std::uniform_real_distribution<double> u(0.5, 1.5);
    for (const std::string& n : parms) m.P().declare(Decl::Parms, n, u(g), true, "");
    m.P().bindData(data);
    for (int t = 0; t < nobs; ++t) {
      rows.emplace_back();
      for (size_t k = 0; k < data.size(); ++k) rows.back().push_back(u(g) + 0.1 * t);
    }
    EXPECT_EQ(m.compile(text), 0) << text;
  }
  SymbolList list(const std::vector<std::string>& names) {
    SymbolList l{};
    svc().listInit(&l, 4, &m.h);
    for (const std::string& n : names) {
      SymbolRecord* s = m.sym(n);
      EXPECT_NE(s, nullptr) << n;
      svc().listAdd(&l, s, &m.h);
    }
    return l;
  }
  void collect(const SparsePattern& pat) {
    for (int32_t i = 0; i < pat.cells.count; ++i) derivs.push_back(pat.cells.items[i]);
  }
  // The program's own variables (after the derivative code was generated).
  void collectModel() {
    for (SymbolRecord* s = svc().symFirst(&m.h); s; s = s->next)
      if (s->kind == 'v' && s->type == 'n' && !(symFlagB(s) & kSymBCompiler)) modelSyms.push_back(s);
  }
  // Every observation from a fresh start with one derivative word; the model
  // values of each observation, and the program errors counted.
  std::vector<std::vector<double>> run(int deriv, int32_t& errors) {
    std::vector<std::vector<double>> out;
    errors = 0;
    svc().execReset(1, 0, 1, &m.h);
    for (const auto& row : rows) {
      svc().execReset(0, 0, 0, &m.h);
      for (size_t k = 0; k < data.size(); ++k) m.set(data[k], row[k]);
      EXPECT_EQ(svc().exec(nullptr, nullptr, nullptr, 0, 0, deriv, 1, 1, &errors, 0, &m.h), 0);
      svc().execFinish(&m.h);
      out.emplace_back();
      for (SymbolRecord* s : modelSyms) out.back().push_back(*s->value);
    }
    return out;
  }
  std::vector<double> derivValues() {
    std::vector<double> v;
    for (SymbolRecord* s : derivs) v.push_back(*s->value);
    return v;
  }
};

bool sameBits(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].size() != b[i].size() || std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(double)) != 0)
      return false;
  return true;
}

struct SwitchCase {
  const char* name;
  const char* text;
  bool second;   // also the second level (derivatives of the first by X)
};

const SwitchCase kSwitchCases[] = {
    {"shared subexpressions", "t = exp(a * x) * b; y = t / (c + x) + a ** b + sqrt(t);", false},
    {"branches and a loop",
     "if x > 1.0 then y = a * x * b; else do; s = 0; do k = 1 to 3; s = s + c ** k * x; end; y = s + a; end;",
     false},
    {"lags and retained values", "s + a * x; z = a * x + b * b; y = z + c * lag(z) + dif(z) * a + s * b;", false},
    {"user function and array",
     "function f(u, v); return(u * exp(v)); endsub; array w[2] _temporary_; w[1] = a * x; w[2] = f(w[1], b);"
     " y = w[2] + c * w[1];",
     false},
    {"second level", "t = exp(a * x) * b; y = t * c + a ** b + log(b * c) * a * x;", true},
    {"subroutine and a function reading a parameter",
     "subroutine sw(p, q); outargs p, q; s = p; p = q * b; q = s * c + p; endsub; function f(u); return(u * a); endsub;"
     " u = a * x; v = b; call sw(u, v); y = f(u) + v;",
     true},
};

TEST(DerivSwitch, ModelValuesIdenticalAndDerivativeCellsUntouchedWithoutRequest) {
  for (const SwitchCase& c : kSwitchCases) {
    SCOPED_TRACE(c.name);
    Switch f(c.text, {"A", "B", "C"}, {"X", "Y"}, 4);
    SymbolList rows = f.list({"RESID.Y"}), cols = f.list({"A", "B", "C"}), xs = f.list({"X"});
    SparsePattern first{}, second{};
    ASSERT_EQ(svc().derivPattern(&first, &rows, &cols, 20, nullptr, nullptr, kSectionModel, 1, &f.m.h), 0);
    ASSERT_GT(first.cells.count, 0);
    f.collect(first);
    if (c.second) {
      ASSERT_EQ(svc().derivPattern(&second, &first.cells, &xs, 20, nullptr, &rows, kSectionModel, 2, &f.m.h), 0);
      ASSERT_GT(second.cells.count, 0);
      f.collect(second);
    }
    f.collectModel();
    int32_t errors = 0;
    const auto with = f.run(1, errors);
    const std::vector<double> d1 = f.derivValues();
    // The derivatives were computed (they start at 0).
    bool anyNonzero = false;
    for (size_t i = 0; i < d1.size(); ++i) anyNonzero = anyNonzero || (f.derivs[i]->kind == 'd' && d1[i] != 0);
    EXPECT_TRUE(anyNonzero);

    // Without the request: a marker in every computed derivative cell stays.
    const double mark = 12345.5;
    for (SymbolRecord* s : f.derivs)
      if (s->kind == 'd') *s->value = mark;
    const auto without = f.run(0, errors);
    EXPECT_TRUE(sameBits(with, without)) << "the model's values depend on the derivative word";
    for (size_t i = 0; i < f.derivs.size(); ++i) {
      SymbolRecord* s = f.derivs[i];
      if (s->kind == 'd') {
        EXPECT_EQ(*s->value, mark) << s->name << " was computed without a request";
      }
      else EXPECT_EQ(*s->value, d1[i]) << s->name << ": a literal derivative keeps its value";
    }

    // Requested again (any nonzero word): the same derivatives as before.
    const auto again = f.run(2, errors);
    EXPECT_TRUE(sameBits(with, again));
    const std::vector<double> d2 = f.derivValues();
    for (size_t i = 0; i < d1.size(); ++i) EXPECT_EQ(d2[i], d1[i]) << f.derivs[i]->name;
    // The compiler's own entry (no derivative word of its own) runs everything.
    for (SymbolRecord* s : f.derivs)
      if (s->kind == 'd') *s->value = mark;
    f.m.S.execReset(1, 0, 1, &f.m.h);
    for (const auto& row : f.rows) {
      for (size_t k = 0; k < f.data.size(); ++k) f.m.set(f.data[k], row[k]);
      ASSERT_EQ(f.m.obs(), 0);
    }
    const std::vector<double> d3 = f.derivValues();
    for (size_t i = 0; i < d1.size(); ++i) EXPECT_EQ(d3[i], d1[i]) << f.derivs[i]->name;
    svc().codeBlockFree(&first);
    if (c.second) svc().codeBlockFree(&second);
    svc().listFree(&rows);
    svc().listFree(&cols);
    svc().listFree(&xs);
  }
}

// A derivative that divides by zero where the model does not: its program
// error is counted only when derivatives are requested.
TEST(DerivSwitch, DerivativeErrorsOnlyWhenRequested) {
  Switch f("y = sqrt(a * x);", {"A"}, {"X", "Y"}, 1);
  f.rows = {{0.0, 1.0}};
  SymbolList rows = f.list({"RESID.Y"}), cols = f.list({"A"});
  SparsePattern pat{};
  ASSERT_EQ(svc().derivSetup(&pat, &rows, &cols, 1, 112, 1, nullptr, &f.m.h), 0);
  ASSERT_EQ(pat.cells.count, 1);
  f.collectModel();
  LogCapture log;
  int32_t errors = 0;
  f.run(0, errors);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(log.text().find("Division by zero"), std::string::npos) << log.text();
  f.run(1, errors);
  EXPECT_GT(errors, 0);
  EXPECT_NE(log.text().find("Division by zero"), std::string::npos) << log.text();
  svc().codeBlockFree(&pat);
  svc().listFree(&rows);
  svc().listFree(&cols);
}

}  // namespace

namespace {

// The label of TEST and ESTIMATE statements from the tree the procedure
// keeps of their expressions.
TEST(DerivCount, LabelsOfTestAndEstimateStatements) {
  auto parsed = progtest::parseProgram(
      "y = a * x;\ntest 'Wald one' a = 0, b;\ntest a = b;\nestimate 'ratio' a / b, c;\nestimate a * b;");
  ASSERT_EQ(parsed->syntaxErrors, 0);
  std::vector<std::pair<int, std::string>> got;   // (statement code, label or "-")
  for (const auto& step : parsed->steps)
    for (const StmtNode& n : step->nodes) {
      if (n.code != 23 && n.code != 24) continue;
      const StmtSlot& s3 = n.data->slot[3];
      ASSERT_TRUE(s3.present && s3.items && s3.items[0].kind == kItemTree);
      const char* text = "x";
      int32_t len = -1;
      ASSERT_EQ(svc().derivCount(s3.items[0].tree, &text, &len), 0);
      if (len == 0) {
        EXPECT_EQ(text, nullptr);
      }
      got.emplace_back(n.code, len ? std::string(text, (size_t)len) : "-");
    }
  const std::vector<std::pair<int, std::string>> want = {{24, "Wald one"}, {24, "-"}, {23, "ratio"}, {23, "-"}};
  EXPECT_EQ(got, want);
  const char* text = "x";
  int32_t len = 5;
  EXPECT_NE(svc().derivCount(nullptr, &text, &len), 0);
  EXPECT_EQ(len, 0);
}

// SEIDEL's order: the pattern's columns must be the solve variables in order.
TEST(DerivOrderSet, ChecksThePatternAgainstTheSolveVariables) {
  Switch f("y1 = a * x + y2 * b; y2 = exp(a * y1) + c;", {"A", "B", "C"}, {"X", "Y1", "Y2"}, 1);
  double seidel = 0;
  ASSERT_EQ(svc().symBindStorage("_#seidel", 8, 'n', 8, &seidel, &f.m.h, nullptr), 0);
  SymbolList rows = f.list({"RESID.Y1", "RESID.Y2"}), vars = f.list({"Y1", "Y2"}), back = f.list({"Y2", "Y1"}),
             one = f.list({"Y1"});
  SparsePattern pat{};
  ASSERT_EQ(svc().derivSetup(&pat, &rows, &vars, 1, 101, 0, nullptr, &f.m.h), 0);
  EXPECT_EQ(svc().derivOrderSet(&vars, 7, &pat, 0, &f.m.h), 0);
  EXPECT_EQ(svc().derivOrderSet(&vars, 7, &pat, 1, &f.m.h), 0);
  EXPECT_NE(svc().derivOrderSet(&back, 7, &pat, 0, &f.m.h), 0);
  EXPECT_NE(svc().derivOrderSet(&one, 7, &pat, 0, &f.m.h), 0);
  EXPECT_NE(svc().derivOrderSet(&vars, 7, nullptr, 0, &f.m.h), 0);
  // Nothing changed: the pattern is the one the setup made.
  EXPECT_EQ(pat.columns.count, 2);
  EXPECT_EQ(pat.columns.items[0], f.m.sym("Y1"));
  svc().codeBlockFree(&pat);
  for (SymbolList* l : {&rows, &vars, &back, &one}) svc().listFree(l);
}

// SEIDEL in one execution: with the order taken and _#seidel nonzero each
// equation statement assigns its variable its prediction, so later
// statements see the new value; with _#seidel 0 nothing is assigned.
TEST(DerivOrderSet, SweepAssignsEachVariableInStatementOrder) {
  Switch f("y1 = 0.5 * y2 + a; y2 = 0.25 * y1 + b;", {"A", "B"}, {"Y1", "Y2"}, 1);
  double seidel = 0;
  ASSERT_EQ(svc().symBindStorage("_#seidel", 8, 'n', 8, &seidel, &f.m.h, nullptr), 0);
  SymbolList rows = f.list({"RESID.Y1", "RESID.Y2"}), vars = f.list({"Y1", "Y2"});
  SparsePattern pat{};
  ASSERT_EQ(svc().derivSetup(&pat, &rows, &vars, 1, 101, 0, nullptr, &f.m.h), 0);
  ASSERT_EQ(svc().derivOrderSet(&vars, 0, &pat, 0, &f.m.h), 0);
  const double a = *f.m.sym("A")->value, b = *f.m.sym("B")->value;
  for (double sw : {0.0, 1.0}) {
    seidel = sw;
    svc().execReset(1, 0, 1, &f.m.h);
    svc().execReset(0, 0, 0, &f.m.h);
    f.m.set("Y1", 2.0);
    f.m.set("Y2", 4.0);
    int32_t errors = 0;
    ASSERT_EQ(svc().exec(nullptr, nullptr, nullptr, 0, 0, 0, 1, 1, &errors, 0, &f.m.h), 0);
    svc().execFinish(&f.m.h);
    const double y1 = sw != 0 ? 0.5 * 4.0 + a : 2.0;
    EXPECT_DOUBLE_EQ(*f.m.sym("Y1")->value, y1) << sw;
    EXPECT_DOUBLE_EQ(*f.m.sym("PRED.Y2")->value, 0.25 * y1 + b) << sw;
    EXPECT_DOUBLE_EQ(*f.m.sym("Y2")->value, sw != 0 ? 0.25 * y1 + b : 4.0) << sw;
  }
  svc().codeBlockFree(&pat);
  for (SymbolList* l : {&rows, &vars}) svc().listFree(l);
}

// The host declines the sweep (the solver then sweeps itself) when a
// solve variable's prediction reads the variable, or its equation is not
// its own statement.
TEST(DerivOrderSet, DeclinesEquationsItCannotSweep) {
  struct Case {
    const char* text;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"y1 = 0.5 * y1 + y2 * a; y2 = 0.25 * y1 + b;", {"RESID.Y1", "RESID.Y2"}},
      {"eq.y1 = y1 - 0.5 * y2 - a; y2 = 0.25 * y1 + b;", {"EQ.Y1", "RESID.Y2"}},
  };
  for (const Case& c : cases) {
    Switch f(c.text, {"A", "B"}, {"Y1", "Y2"}, 1);
    double seidel = 0;
    ASSERT_EQ(svc().symBindStorage("_#seidel", 8, 'n', 8, &seidel, &f.m.h, nullptr), 0);
    SymbolList rows = f.list(c.rows), vars = f.list({"Y1", "Y2"});
    SparsePattern pat{};
    ASSERT_EQ(svc().derivSetup(&pat, &rows, &vars, 1, 101, 0, nullptr, &f.m.h), 0) << c.text;
    EXPECT_NE(svc().derivOrderSet(&vars, 0, &pat, 0, &f.m.h), 0) << c.text;
    // Nothing is assigned with the switch on.
    seidel = 1;
    svc().execReset(1, 0, 1, &f.m.h);
    svc().execReset(0, 0, 0, &f.m.h);
    f.m.set("Y1", 2.0);
    f.m.set("Y2", 4.0);
    int32_t errors = 0;
    ASSERT_EQ(svc().exec(nullptr, nullptr, nullptr, 0, 0, 0, 1, 1, &errors, 0, &f.m.h), 0);
    svc().execFinish(&f.m.h);
    EXPECT_EQ(*f.m.sym("Y1")->value, 2.0) << c.text;
    EXPECT_EQ(*f.m.sym("Y2")->value, 4.0) << c.text;
    svc().codeBlockFree(&pat);
    for (SymbolList* l : {&rows, &vars}) svc().listFree(l);
  }
}

}  // namespace
