// Derivatives of model programs against central differences of the
// program itself, literal derivatives, exact patterns, second derivatives
// and the code-block services.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <random>

#include "minihost/ext/threadext.h"
#include "minihost/program/deriv.h"
#include "test/minihost/program_support.h"

using minihost::program::Decl;
using progtest::LogCapture;
using progtest::Model;

namespace {

const HostProgram& svc() { return minihost::programService(); }

struct Fixture {
  Model m;
  std::vector<std::string> parms, data;
  std::vector<std::vector<double>> obsData;   // per observation, one value per data variable
  std::map<std::string, double> point;

  Fixture(const std::string& text, std::vector<std::string> p, std::vector<std::string> d, int nobs, unsigned seed)
      : parms(std::move(p)), data(std::move(d)) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(0.5, 1.5);
    for (const std::string& n : parms) {
      point[n] = u(g);
      m.P().declare(Decl::Parms, n, point[n], true, "");
    }
    m.P().bindData(data);
    for (int t = 0; t < nobs; ++t) {
      obsData.emplace_back();
      for (size_t k = 0; k < data.size(); ++k) obsData.back().push_back(u(g) + (double)t * 0.1);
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
  // Every observation from a fresh start; `shift` moves one symbol's value
  // after the data are read (a parameter, or a variable at every observation).
  void runAll(const std::string& shift = "", double by = 0) {
    m.S.execReset(1, 0, 1, &m.h);
    for (const auto& row : obsData) {
      for (size_t k = 0; k < data.size(); ++k) m.set(data[k], row[k]);
      for (const auto& [n, v] : point) m.set(n, v);
      if (!shift.empty()) m.set(shift, m.get(shift) + by);
      ASSERT_EQ(m.obs(), 0);
    }
  }
  double centralDiff(const std::string& row, const std::string& col) {
    const double base = col.empty() ? 0 : (point.count(col) ? point[col] : 1.0);
    const double h = 1e-6 * std::max(1.0, std::fabs(base));
    runAll(col, h);
    const double up = m.get(row);
    runAll(col, -h);
    const double dn = m.get(row);
    return (up - dn) / (2 * h);
  }
};

void expectClose(double got, double want, const std::string& what) {
  EXPECT_NEAR(got, want, 2e-6 * std::max(1.0, std::fabs(want))) << what;
}

struct Case {
  const char* name;
  const char* text;
  std::vector<std::string> parms, data, rows;
  int nobs;
};

const Case kCases[] = {
    {"polynomial", "y = a + b * x + c * x ** 2 + a * b * c - b ** 3;", {"A", "B", "C"}, {"X", "Y"}, {"RESID.Y"}, 1},
    {"exp and log", "y = a * exp(b * x) + log(c + x) / b - log10(a) + log2(c);", {"A", "B", "C"}, {"X", "Y"},
     {"RESID.Y"}, 1},
    {"powers with parameter exponents", "y = a * x ** b + c ** 2.5 + x ** (a * c) + (a + x) ** (b - c);",
     {"A", "B", "C"}, {"X", "Y"}, {"RESID.Y"}, 1},
    {"intermediate variables", "t = a * x; u = t * t + b; y = u / (1 + c * t) + sqrt(u);", {"A", "B", "C"},
     {"X", "Y"}, {"RESID.Y"}, 1},
    {"reassigned variable", "s = a; s = s * b; s = s + c * s; y = s * x;", {"A", "B", "C"}, {"X", "Y"},
     {"RESID.Y"}, 1},
    {"if branches", "if x > 1.0 then y = a * x * b; else y = exp(a) - b * x + c;", {"A", "B", "C"}, {"X", "Y"},
     {"RESID.Y"}, 3},
    {"if then do", "if x > 0.2 then do; t = a * b; u = t * c; end; else t = 0; y = t + u * x;", {"A", "B", "C"},
     {"X", "Y"}, {"RESID.Y"}, 1},
    {"lags", "z = a * x + b * b; y = z + c * lag(z) + dif(z) * a + lag2(z * c);", {"A", "B", "C"}, {"X", "Y"},
     {"RESID.Y"}, 4},
    {"sum statement across observations", "s + a * x; retain r 1; r = r * b; y = s * c + r;", {"A", "B", "C"},
     {"X", "Y"}, {"RESID.Y"}, 3},
    {"do loop", "s = 0; do k = 1 to 4; s = s + a ** k * x; end; y = s * b + c;", {"A", "B", "C"}, {"X", "Y"},
     {"RESID.Y"}, 1},
    {"arrays", "array v[3] v1 v2 v3; do i = 1 to 3; v[i] = a * i + b * x; end; y = v[1] * v[3] + sum(of v[*]) * c;",
     {"A", "B", "C"}, {"X", "Y"}, {"RESID.Y"}, 1},
    {"temporary array", "array w[2] _temporary_; w[1] = a * x; w[2] = w[1] * b; y = w[2] + c * w[1];",
     {"A", "B", "C"}, {"X", "Y"}, {"RESID.Y"}, 1},
    {"parameter array", "array p[3] a b c; s = 0; do i = 1 to 3; s = s + p[i] * x ** i; end; y = s;",
     {"A", "B", "C"}, {"X", "Y"}, {"RESID.Y"}, 1},
    {"user function", "function f(u, v); return(u * exp(v)); endsub; y = f(a, b * x) + c;", {"A", "B", "C"},
     {"X", "Y"}, {"RESID.Y"}, 1},
    {"recursive user function",
     "function pw(u, k); if k <= 0 then return(1); return(u * pw(u, k - 1)); endsub;\n"
     "function g(u, v); t = u * v; return(t * t + log(v)); endsub;\n"
     "y = pw(a, 3) * b + g(c * x, a + b) + pw(g(a, b), 2);",
     {"A", "B", "C"}, {"X", "Y"}, {"RESID.Y"}, 1},
    {"function library",
     "y = sqrt(a) + sin(b) + cos(c * x) + tan(a / 3) + atan(a * b) + tanh(c) + sinh(a) + cosh(b) + abs(a - 2) + "
     "max(a, b * x) + min(a, b, c) + probnorm(a - b) + lgamma(a + c) + gamma(b + 1) + erf(b) + erfc(c) + "
     "atan2(a, b) + arsin(a / 3) + arcos(b / 3) + arsinh(c) + arcosh(a + 1) + artanh(b / 3) + digamma(c + 1) + "
     "mean(a, b, c) + sum(a, b * b) + mod(a * 7, b + 2);",
     {"A", "B", "C"}, {"X", "Y"}, {"RESID.Y"}, 1},
    {"functions without a rule", "y = probchi(x * 3, a + 2) + probt(b, c + 2) + beta(a, b) + c;",
     {"A", "B", "C"}, {"X", "Y"}, {"RESID.Y"}, 1},
    {"character code beside the arithmetic",
     "length k $ 6; k = put(a, 6.3); array w[2] $ 2 _temporary_ ('ab', 'cd');\n"
     "if substr(k, 1, 1) = '1' then s = a * b; else s = b * c;\n"
     "t = a * (w[1] < w[2]) + c * length(trim(k)); y = s * x + t;",
     {"A", "B", "C"}, {"X", "Y"}, {"RESID.Y"}, 1},
    {"two equations", "y1 = a * x + b; y2 = exp(c * y1) + a * b;", {"A", "B", "C"}, {"X", "Y1", "Y2"},
     {"RESID.Y1", "RESID.Y2"}, 1},
};

TEST(Deriv, FirstDerivativesMatchCentralDifferences) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (unsigned seed = 1; seed <= 3; ++seed) {
      Fixture f(c.text, c.parms, c.data, c.nobs, seed);
      SymbolList rows = f.list(c.rows), cols = f.list(c.parms);
      SparsePattern pat{};
      ASSERT_EQ(svc().derivSetup(&pat, &rows, &cols, 1, 112, 1, nullptr, &f.m.h), 0);
      f.runAll();
      std::map<std::pair<int, int>, double> got;
      for (int32_t k = 0; k < pat.cells.count; ++k)
        got[{pat.rowIndex[k], pat.colIndex[k]}] = *pat.cells.items[k]->value;
      for (size_t i = 0; i < c.rows.size(); ++i)
        for (size_t j = 0; j < c.parms.size(); ++j) {
          const double fd = f.centralDiff(c.rows[i], c.parms[j]);
          auto it = got.find({(int)i, (int)j});
          const double d = it == got.end() ? 0 : it->second;
          expectClose(d, fd, std::string(c.rows[i]) + " by " + c.parms[j]);
        }
      svc().codeBlockFree(&pat);
      svc().listFree(&rows);
      svc().listFree(&cols);
    }
  }
}

TEST(Deriv, LiteralDerivativesAndExactPattern) {
  Fixture f("t = a * x; y = t + 3 * b - 2; z = c * 2 + b * 0;", {"A", "B", "C"}, {"X", "Y", "Z"}, 1, 7);
  SymbolList rows = f.list({"RESID.Y", "RESID.Z"}), cols = f.list({"A", "B", "C"});
  SparsePattern pat{};
  ASSERT_EQ(svc().derivSetup(&pat, &rows, &cols, 1, 112, 1, nullptr, &f.m.h), 0);
  ASSERT_EQ(pat.cells.count, 3);   // y by a and b, z by c: b * 0 is not a nonzero
  const int32_t wantRow[] = {0, 0, 1}, wantCol[] = {0, 1, 2};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(pat.rowIndex[k], wantRow[k]);
    EXPECT_EQ(pat.colIndex[k], wantCol[k]);
  }
  EXPECT_EQ(pat.rowCounts[0], 2);
  EXPECT_EQ(pat.rowCounts[1], 1);
  EXPECT_EQ(pat.colCounts[0], 1);
  EXPECT_EQ(pat.colCounts[2], 1);
  SymbolRecord* dya = pat.cells.items[0];
  SymbolRecord* dyb = pat.cells.items[1];
  SymbolRecord* dzc = pat.cells.items[2];
  EXPECT_EQ(dya->kind, 'd');   // x: not a constant
  EXPECT_EQ(dyb->kind, 'l');
  EXPECT_DOUBLE_EQ(*dyb->value, 3);
  EXPECT_EQ(dzc->kind, 'l');
  EXPECT_DOUBLE_EQ(*dzc->value, 2);
  ASSERT_NE(dya->info, nullptr);
  EXPECT_EQ(dya->info->target, f.m.sym("RESID.Y"));
  EXPECT_STREQ(dya->name, "@RESID.Y/@A");
  f.runAll();
  EXPECT_DOUBLE_EQ(*dya->value, f.obsData[0][0]);
  EXPECT_DOUBLE_EQ(*dyb->value, 3);
  svc().codeBlockFree(&pat);
  for (SymbolList* l : {&rows, &cols}) svc().listFree(l);
  EXPECT_EQ(pat.rowIndex, nullptr);
}

// A derivative request makes a symbol for every derivative and every
// temporary it needs; none of them has a text or dependency lists, and
// none gets the record that holds those. The model's symbols keep theirs,
// and the dependency look-ups answer for both kinds.
TEST(Deriv, DerivativeSymbolsCarryNoTextsOrDependencyLists) {
  Fixture f("length s $ 4; s = 'ab'; t = exp(a * x); y = t / (1 + t) + b * x * x; z = log(t) - c / y;",
            {"A", "B", "C"}, {"X", "Y", "Z"}, 2, 11);
  SymbolList rows = f.list({"RESID.Y", "RESID.Z"}), cols = f.list({"A", "B", "C"});
  SparsePattern pat{};
  ASSERT_EQ(svc().derivSetup(&pat, &rows, &cols, 1, 112, 1, nullptr, &f.m.h), 0);
  ASSERT_GT(pat.cells.count, 0);
  minihost::program::Program& P = f.m.P();
  int derivs = 0;
  for (SymbolRecord* s = f.m.S.symFirst(&f.m.h); s; s = s->next) {
    if (s->name[0] != '@' && std::strncmp(s->name, "_DT", 3) != 0) continue;
    ++derivs;
    EXPECT_FALSE(P.extra(s).hasLinks()) << s->name;
    EXPECT_EQ(f.m.S.depListHas(f.m.h.deps, s, 0), 0) << s->name;
  }
  EXPECT_GE(derivs, pat.cells.count);
  const auto& t = P.extra(f.m.sym("T")).links().depsDirect;
  for (const char* n : {"A", "X"})
    EXPECT_NE(std::find(t.begin(), t.end(), f.m.sym(n)), t.end()) << n;
  f.runAll();
  expectClose(*pat.cells.items[0]->value, f.centralDiff("RESID.Y", "A"), "dy/da");
  EXPECT_EQ(std::string(f.m.sym("S")->text, 4), "ab  ");
  svc().codeBlockFree(&pat);
  for (SymbolList* l : {&rows, &cols}) svc().listFree(l);
}

// A node's text is its own: a copy (the derivative service clones the
// trees it differentiates) keeps it when the original changes or goes.
TEST(Deriv, NodeTextsAreCopiedWithTheirNodes) {
  using minihost::program::IrNode;
  IrNode a;
  EXPECT_TRUE(a.text.empty());
  EXPECT_EQ(a.text.str(), "");
  a.text = std::string("BEST12.");
  IrNode b = a;
  a.text = std::string("8.2");
  EXPECT_EQ(b.text.str(), "BEST12.");
  EXPECT_EQ(a.text.str(), "8.2");
  {
    IrNode c = b;
    b = c;
  }
  EXPECT_EQ(b.text.str(), "BEST12.");
  b.text = std::string();
  EXPECT_TRUE(b.text.empty());
  EXPECT_EQ(b.text.size(), 0u);
  EXPECT_EQ(a.text.size(), 3u);
}

// The second pass folds the derivatives the first found constant into the
// statements that read them (each residual reads its prediction's; z reads
// @T/@A = 3 and @W/@C = 5 in the first program, y reads @T/@A in the
// second) and keeps the first pass's statements for the rest, whose shared
// values (the quotient, the exponential, the logarithm) live in compiler
// temporaries; both kinds must come out right, side by side and in either
// order.
TEST(Deriv, ConstantsFoldedBesideStatementsKeptFromTheFirstPass) {
  struct ProgramCase {
    const char* text;
    std::vector<std::pair<std::string, double>> literals;   // row/col -> value, kind 'l'
  };
  const ProgramCase kPrograms[] = {
      {"t = 3 * a; u = exp(b * x) / c; y = 4 * a + u * log(c); w = 5 * c; z = w * t + u / b;",
       {{"@RESID.Y/@A", 4}}},
      {"u = exp(b * x) / c; t = 3 * a; w = 5 * c; z = u / b - 2 * a + w * x; y = t * 2 + u * log(c) + t * b;",
       {{"@RESID.Z/@A", -2}}},
  };
  for (const ProgramCase& pr : kPrograms) {
    SCOPED_TRACE(pr.text);
    Fixture f(pr.text, {"A", "B", "C"}, {"X", "Y", "Z"}, 2, 11);
    const std::vector<std::string> rowNames{"RESID.Y", "RESID.Z"}, colNames{"A", "B", "C"};
    SymbolList rows = f.list(rowNames), cols = f.list(colNames);
    SparsePattern pat{};
    ASSERT_EQ(svc().derivSetup(&pat, &rows, &cols, 1, 112, 1, nullptr, &f.m.h), 0);
    f.runAll();
    std::map<std::string, SymbolRecord*> cell;
    std::map<std::pair<int, int>, double> got;
    for (int32_t k = 0; k < pat.cells.count; ++k) {
      cell[pat.cells.items[k]->name] = pat.cells.items[k];
      got[{pat.rowIndex[k], pat.colIndex[k]}] = *pat.cells.items[k]->value;
    }
    for (const auto& [name, v] : pr.literals) {
      ASSERT_TRUE(cell.count(name)) << name;
      EXPECT_EQ(cell[name]->kind, 'l') << name;
      EXPECT_EQ(*cell[name]->value, v) << name;
    }
    for (size_t i = 0; i < rowNames.size(); ++i)
      for (size_t j = 0; j < colNames.size(); ++j) {
        auto it = got.find({(int)i, (int)j});
        const double d = it == got.end() ? 0 : it->second;
        expectClose(d, f.centralDiff(rowNames[i], colNames[j]), rowNames[i] + " by " + colNames[j]);
      }
    svc().codeBlockFree(&pat);
    svc().listFree(&rows);
    svc().listFree(&cols);
  }
}

TEST(Deriv, UserFunctionsAreDifferentiatedExactly) {
  // Through the function's own statements, not by differences: the values are exact.
  Fixture f("function cube(u); t = u * u; return(t * u); endsub; y = cube(a * b) + x;", {"A", "B"}, {"X", "Y"}, 1, 4);
  SymbolList rows = f.list({"RESID.Y"}), cols = f.list({"A", "B"});
  SparsePattern pat{};
  ASSERT_EQ(svc().derivSetup(&pat, &rows, &cols, 1, 112, 1, nullptr, &f.m.h), 0);
  ASSERT_EQ(pat.cells.count, 2);
  f.runAll();
  const double a = f.point["A"], b = f.point["B"], u = a * b;
  EXPECT_DOUBLE_EQ(*pat.cells.items[0]->value, (u * u + 2 * u * u) * b);
  EXPECT_DOUBLE_EQ(*pat.cells.items[1]->value, (u * u + 2 * u * u) * a);
  svc().codeBlockFree(&pat);
  for (SymbolList* l : {&rows, &cols}) svc().listFree(l);
}

TEST(Deriv, MissingValuesAndRefusedPrograms) {
  // A branch not taken leaves the variable missing, and its derivative too.
  Fixture f("if x > 100 then t = a * a; y = t + b;", {"A", "B"}, {"X", "Y"}, 1, 6);
  SymbolList rows = f.list({"RESID.Y"}), cols = f.list({"A", "B"});
  SparsePattern pat{};
  ASSERT_EQ(svc().derivSetup(&pat, &rows, &cols, 1, 112, 1, nullptr, &f.m.h), 0);
  f.runAll();
  SymbolRecord* dta = f.m.sym("@T/@A");
  ASSERT_NE(dta, nullptr);
  EXPECT_TRUE(progtest::isMissing(*dta->value));
  EXPECT_TRUE(progtest::isMissing(f.m.get("RESID.Y")));
  svc().codeBlockFree(&pat);
  for (SymbolList* l : {&rows, &cols}) svc().listFree(l);

  LogCapture log;
  Model bad;
  bad.P().declare(Decl::Parms, "a", 1, true, "");
  ASSERT_NE(bad.compile("y = a * undefinedfn(a);"), 0);
  SymbolList r{}, c{};
  svc().listInit(&r, 1, &bad.h);
  svc().listInit(&c, 1, &bad.h);
  svc().listAdd(&r, bad.sym("Y"), &bad.h);
  svc().listAdd(&c, bad.sym("A"), &bad.h);
  SparsePattern none{};
  EXPECT_NE(svc().derivSetup(&none, &r, &c, 1, 112, 1, nullptr, &bad.h), 0);
  svc().listFree(&r);
  svc().listFree(&c);
}

TEST(Deriv, EndogenousVariablesThroughTheirActualCopies) {
  // A simultaneous system: the Jacobian of the residuals by the variables.
  Fixture f("y1 = a * y2 + x; y2 = b * y1 * y1 + x;", {"A", "B"}, {"X", "Y1", "Y2"}, 1, 3);
  SymbolList rows = f.list({"RESID.Y1", "RESID.Y2"}), cols = f.list({"Y1", "Y2"});
  SparsePattern pat{};
  ASSERT_EQ(svc().derivSetup(&pat, &rows, &cols, 1, 101, 0, nullptr, &f.m.h), 0);
  ASSERT_EQ(pat.cells.count, 4);
  f.runAll();
  const double y1 = f.obsData[0][1];
  EXPECT_EQ(pat.cells.items[0]->kind, 'l');
  EXPECT_DOUBLE_EQ(*pat.cells.items[0]->value, -1);   // d RESID.Y1 / d Y1
  EXPECT_DOUBLE_EQ(*pat.cells.items[1]->value, f.point["A"]);
  EXPECT_DOUBLE_EQ(*pat.cells.items[2]->value, 2 * f.point["B"] * y1);
  EXPECT_DOUBLE_EQ(*pat.cells.items[3]->value, -1);
  for (int k = 0; k < 4; ++k) {
    const std::string row = pat.rowIndex[k] ? "RESID.Y2" : "RESID.Y1";
    const std::string col = pat.colIndex[k] ? "Y2" : "Y1";
    expectClose(*pat.cells.items[k]->value, f.centralDiff(row, col), row + " by " + col);
  }
  svc().codeBlockFree(&pat);
  for (SymbolList* l : {&rows, &cols}) svc().listFree(l);
}

// The central difference of `row` by `col` moved at the last observation
// only: the earlier observations, whose values the lags keep, stay as
// they are.
double lastObservationDiff(Fixture& f, const std::string& row, const std::string& col) {
  const double h = 1e-6 * std::max(1.0, std::fabs(f.obsData.back()[1]));
  auto at = [&](double by) {
    f.m.S.execReset(1, 0, 1, &f.m.h);
    for (size_t t = 0; t < f.obsData.size(); ++t) {
      for (size_t k = 0; k < f.data.size(); ++k) f.m.set(f.data[k], f.obsData[t][k]);
      for (const auto& [n, v] : f.point) f.m.set(n, v);
      if (t + 1 == f.obsData.size()) f.m.set(col, f.m.get(col) + by);
      EXPECT_EQ(f.m.obs(), 0);
    }
    return f.m.get(row);
  };
  return (at(h) - at(-h)) / (2 * h);
}

// A difference of a model variable (DIF, ZDIF, DIFn) moves one for one
// with the variable's current value; a lag moves with none. The Jacobian
// by the variables (SOLVE's Newton matrix) against central differences at
// the last observation, and the derivatives of the parameter derivatives
// by the variable (the Jacobian term of FIML's likelihood) against the
// change of that Jacobian with the parameter.
TEST(Deriv, DifferencesOfAModelVariableMoveWithItsCurrentValue) {
  struct DCase {
    const char* name;
    const char* text;
    int nobs;
    double jacobian;   // d RESID.Y / d Y at the last observation, as b and the data give it (NAN: not checked)
  };
  const DCase cases[] = {
      {"dif", "y = a + b * dif(y) + c * x;", 4, NAN},
      {"zdif", "y = a + b * zdif(y) + c * x;", 4, NAN},
      {"zdif before its history: 0 and constant", "y = a + b * zdif(y) + c * x;", 1, -1},
      {"dif2", "y = a + b * dif2(y) * y + c * x;", 4, NAN},
      {"zdif2 at its second observation", "y = a + b * zdif2(y) + c * x;", 2, -1},
      {"lag", "y = a + b * lag(y) + c * x;", 4, -1},
      {"differences of expressions", "y = a + b * dif(y * x) + c * zdif(exp(y / 4)) + lag(dif(y));", 5, NAN},
  };
  for (const DCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.text, {"A", "B", "C"}, {"X", "Y"}, c.nobs, 11);
    // The procedure's classification: X and Y are model variables (they
    // take a new value at every observation).
    for (const char* v : {"X", "Y"}) f.m.sym(v)->cls = kSymVariable;
    SymbolList rows = f.list({"RESID.Y"}), vars = f.list({"Y"}), parms = f.list({"A", "B", "C"});
    SparsePattern jac{}, byParm{}, jac2{};
    ASSERT_EQ(svc().derivSetup(&jac, &rows, &vars, 1, 101, 0, nullptr, &f.m.h), 0);
    ASSERT_EQ(svc().derivSetup(&byParm, &rows, &parms, 1, 112, 1, nullptr, &f.m.h), 0);
    ASSERT_EQ(svc().derivSetup(&jac2, &byParm.cells, &vars, 201, 101, 0, nullptr, &f.m.h), 0);
    SecondDerivTable work{};
    ASSERT_EQ(svc().derivCompile(&byParm, &jac2, &work, &f.m.h), 0);
    f.runAll();
    // Read before the differences below run the program again.
    const double d = jac.cells.count > 0 ? *jac.cells.items[0]->value : 0.0;
    // d2 RESID.Y / dB dY: how the Jacobian moves with B.
    double second = 0;
    for (int32_t k = 0; k < work.count; ++k)
      if (work.entries[k].var1 == 1) second = *work.entries[k].sym->value;
    expectClose(d, lastObservationDiff(f, "RESID.Y", "Y"), "d RESID.Y / d Y");
    if (!std::isnan(c.jacobian)) { EXPECT_DOUBLE_EQ(d, c.jacobian); }
    const double b = f.point["B"], hb = 1e-6;
    auto jacobianAt = [&](double bv) {
      f.point["B"] = bv;
      f.runAll();
      return jac.cells.count > 0 ? *jac.cells.items[0]->value : 0.0;
    };
    const double fd = (jacobianAt(b + hb) - jacobianAt(b - hb)) / (2 * hb);
    f.point["B"] = b;
    expectClose(second, fd, "d2 RESID.Y / dB dY");
    svc().derivTableFree(&work);
    for (SparsePattern* p : {&jac, &byParm, &jac2}) svc().codeBlockFree(p);
    for (SymbolList* l : {&rows, &vars, &parms}) svc().listFree(l);
  }
}

TEST(Deriv, SecondDerivativesAreSymmetricAndDifferencesOfFirst) {
  const char* texts[] = {
      "t = exp(a * x) * b; y = t * c + a ** b + log(b * c) * a;",
      "if x > 0.9 then y = a * b * c * x; else y = sin(a * b) + c ** 3; z = lag(a * b * x) + c;",
      "function g(u, v); w = u * exp(v); return(w * u); endsub; y = g(a, b * c) + lag(a * c) * x;",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Fixture f(text, {"A", "B", "C"}, {"X", "Y"}, 3, 5);
    SymbolList rows = f.list({"RESID.Y"}), cols = f.list({"A", "B", "C"});
    SymbolList others{};
    svc().listInit(&others, 4, &f.m.h);
    SparsePattern first{}, second{};
    ASSERT_EQ(svc().derivPattern(&first, &rows, &cols, 20, &others, nullptr, kSectionModel, 1, &f.m.h), 0);
    // The non-parameters the rows depend on.
    bool hasX = false;
    for (int32_t i = 0; i < others.count; ++i) hasX = hasX || others.items[i] == f.m.sym("X");
    EXPECT_TRUE(hasX);
    ASSERT_EQ(svc().derivPattern(&second, &first.cells, &cols, 20, &others, &rows, kSectionModel, 2, &f.m.h), 0);
    SecondDerivTable t{};
    ASSERT_EQ(svc().derivCompile(&first, &second, &t, &f.m.h), 0);
    ASSERT_EQ(t.nRows, first.cells.count);
    EXPECT_GT(t.count, 0);
    f.runAll();
    std::map<std::pair<int, int>, double> h;
    for (int32_t k = 0; k < t.count; ++k) {
      const SecondDerivEntry& e = t.entries[k];
      EXPECT_EQ(e.row, 0);
      h[{e.var1, e.var2}] = *e.sym->value;
    }
    for (auto& [ij, v] : h) {
      auto other = h.find({ij.second, ij.first});
      ASSERT_NE(other, h.end()) << "mixed derivative listed under one order only";
      EXPECT_NEAR(v, other->second, 1e-12 * std::max(1.0, std::fabs(v)));
    }
    // Each second derivative is the central difference of its first derivative.
    for (int32_t i = 0; i < first.cells.count; ++i) {
      const std::string dname = first.cells.items[i]->name;
      for (int j = 0; j < 3; ++j) {
        const double fd = f.centralDiff(dname, f.parms[(size_t)j]);
        auto it = h.find({first.colIndex[i], j});
        expectClose(it == h.end() ? 0 : it->second, fd, dname + " by " + f.parms[(size_t)j]);
      }
    }
    svc().derivTableFree(&t);
    svc().codeBlockFree(&first);
    svc().codeBlockFree(&second);
    svc().listFree(&others);
    for (SymbolList* l : {&rows, &cols}) svc().listFree(l);
  }
}

TEST(Deriv, JacobianDerivativesByParametersForFullInformation) {
  // The derivatives of the parameter derivatives by the endogenous variables:
  // entry = d J(row, column) / d parameter, with the parameter as var1.
  Fixture f("y1 = a * y2 + b * x; y2 = c * y1 ** 2;", {"A", "B", "C"}, {"X", "Y1", "Y2"}, 1, 8);
  SymbolList rows = f.list({"RESID.Y1", "RESID.Y2"}), parms = f.list({"A", "B", "C"}), vars = f.list({"Y1", "Y2"});
  SparsePattern byParm{}, jac2{};
  ASSERT_EQ(svc().derivSetup(&byParm, &rows, &parms, 1, 112, 1, nullptr, &f.m.h), 0);
  ASSERT_EQ(byParm.cells.count, 3);
  ASSERT_EQ(svc().derivSetup(&jac2, &byParm.cells, &vars, 201, 101, 0, nullptr, &f.m.h), 0);
  SecondDerivTable work{};
  ASSERT_EQ(svc().derivCompile(&byParm, &jac2, &work, &f.m.h), 0);
  EXPECT_EQ(work.nVar1, 3);
  EXPECT_EQ(work.nVar2, 2);
  EXPECT_EQ(work.var2[1], f.m.sym("Y2"));
  ASSERT_EQ(work.count, 2);
  f.runAll();
  // d2 RESID.Y1 / dA dY2 = 1 and d2 RESID.Y2 / dC dY1 = 2 Y1.
  EXPECT_EQ(work.entries[0].row, 0);
  EXPECT_EQ(work.entries[0].var1, 0);
  EXPECT_EQ(work.entries[0].var2, 1);
  EXPECT_EQ(work.entries[0].sym->kind, 'l');
  EXPECT_DOUBLE_EQ(*work.entries[0].sym->value, 1);
  EXPECT_EQ(work.entries[1].row, 1);
  EXPECT_EQ(work.entries[1].var1, 2);
  EXPECT_EQ(work.entries[1].var2, 0);
  EXPECT_DOUBLE_EQ(*work.entries[1].sym->value, 2 * f.obsData[0][1]);
  EXPECT_EQ(work.rowHas[0] + work.rowHas[1] + work.rowHas[2], 2);
  svc().derivTableFree(&work);
  svc().codeBlockFree(&byParm);
  svc().codeBlockFree(&jac2);
  for (SymbolList* l : {&rows, &parms, &vars}) svc().listFree(l);
}

TEST(Deriv, RestrictSectionDerivatives) {
  Fixture f("y = a * x + b;", {"A", "B", "C"}, {"X", "Y"}, 1, 9);
  ASSERT_TRUE(f.m.add("r1 = a * b - c ** 2; r2 = exp(c);", kSectionRestrict));
  ASSERT_EQ(f.m.S.codeGen(&f.m.h), 0);
  SymbolList rows = f.list({"R1", "R2"}), cols = f.list({"A", "B", "C"});
  SparsePattern pat{};
  ASSERT_EQ(svc().derivPattern(&pat, &rows, &cols, 20, nullptr, nullptr, kSectionRestrict, 1, &f.m.h), 0);
  ASSERT_EQ(pat.cells.count, 4);
  f.m.section = kSectionRestrict;
  ASSERT_EQ(f.m.run(), 0);
  const double a = f.point["A"], b = f.point["B"], c = f.point["C"];
  EXPECT_DOUBLE_EQ(*pat.cells.items[0]->value, b);
  EXPECT_DOUBLE_EQ(*pat.cells.items[1]->value, a);
  EXPECT_DOUBLE_EQ(*pat.cells.items[2]->value, -2 * c);
  EXPECT_DOUBLE_EQ(*pat.cells.items[3]->value, std::exp(c));
  // The model section has no derivative code of its own.
  f.m.section = kSectionModel;
  EXPECT_EQ(f.m.P().sections[0].ir.size(), 2u);
  svc().codeBlockFree(&pat);
  for (SymbolList* l : {&rows, &cols}) svc().listFree(l);
}

TEST(Deriv, CodeBlockServices) {
  Fixture f("y = a * lag2(x) + b; z = lag3(x) * a + lag(y); u = b;", {"A", "B"}, {"X", "Y", "Z"}, 1, 2);
  SymbolList eqs{};
  svc().listInit(&eqs, 4, &f.m.h);
  ASSERT_EQ(svc().codeBlockInit(&eqs, 0, &f.m.h), 0);
  ASSERT_EQ(eqs.count, 2);
  EXPECT_STREQ(eqs.items[0]->name, "RESID.Y");
  EXPECT_STREQ(eqs.items[1]->name, "RESID.Z");
  int32_t lag = -1, ops = -1;
  SymbolList one = f.list({"RESID.Y"});
  ASSERT_EQ(svc().codeBlockVars(&one, &lag, &ops, &f.m.h), 0);
  EXPECT_EQ(lag, 2);
  EXPECT_EQ(ops, 1);
  ASSERT_EQ(svc().codeBlockVars(&eqs, &lag, &ops, &f.m.h), 0);
  EXPECT_EQ(lag, 3);
  SymbolList cols = f.list({"A", "B"});
  SparsePattern pat{};
  ASSERT_EQ(svc().derivSetup(&pat, &eqs, &cols, 1, 112, 1, nullptr, &f.m.h), 0);
  SymbolList ds{};
  svc().listInit(&ds, 4, &f.m.h);
  ASSERT_EQ(svc().codeBlockInit(&ds, 19, &f.m.h), 0);
  EXPECT_EQ(ds.count, 0);   // no differential equations: the @ symbols are no time derivatives
  int32_t maxLag = -1;
  ASSERT_EQ(svc().codeBlockGen(nullptr, nullptr, &maxLag, &f.m.h), 0);
  EXPECT_EQ(maxLag, 3);
  {
    LogCapture log;
    ASSERT_EQ(svc().codeBlockList(&pat, "Derivatives of the model", &f.m.h), 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("Derivatives of the model"), std::string::npos);
    EXPECT_NE(text.find("@RESID.Y/@A"), std::string::npos) << text;
  }
  char name[11];
  EXPECT_EQ(svc().derivAttach(name, "Test", 4, 12, 0), 6);
  EXPECT_STREQ(name, "Test12");
  svc().codeBlockFree(&pat);
  for (SymbolList* l : {&eqs, &one, &cols, &ds}) svc().listFree(l);
}

// The Jacobian of a model by its variables, as SOLVE asks for it: a
// statement whose derivatives fold to numbers (constant multiples of the
// variables, negative coefficients as written, division by a constant,
// intermediate variables, a variable named twice) has them as numbers,
// with no derivative symbol and no code, when every statement of the
// section does; in a section that needs the differentiator, the entries
// that are numbers all the same are numbers and it places the others.
// Either way the values are
// the differentiator's own, bit for bit: the same program with its columns
// left unclassified (which keeps every derivative on the differentiator)
// gives the same pattern and the same numbers.
TEST(Deriv, NumberDerivativesOfLinearStatementsAreTheDifferentiatorsOwn) {
  struct ProgramCase {
    const char* text;
    int numberCells;     // cells given as numbers when the columns are model variables
    bool codeKept;       // no statement needs derivative code: the section's code is unchanged
  };
  const ProgramCase kPrograms[] = {
      {"y1 = 1.5 + -0.25 * y2 + 0.1 * y3 + x; y2 = 2 - 0.3 * y1 + x; y3 = 0.7 * y1 + -0.2 * y2 - x;", 8, true},
      {"t = 0.5 * y2 - y3 / 4; y1 = 3 * t + x; y2 = -(0.2 * y1) + 0.1 * y3 + 0.4 * y3; y3 = t / -8 + y1 / 3;", 9,
       true},
      // A coefficient and its negation as written: the negated number is a
      // number, so the sum is a zero known when the code is made, no entry.
      {"y1 = 0.3 * y2 + -0.3 * y2 + 0.5 * y3 + x; y2 = 0.25 * y1 + x * 2 + (y1 > 3); y3 = y1 - y2 + 1;", 7, true},
      // Negated twice, the coefficient is computed by the code: the zero is
      // a computed one, which is a nonzero of the pattern.
      {"y1 = 0.3 * y2 - (-(-0.3)) * y2 + 0.5 * y3 + x; y2 = 0.25 * y1 + x * 2 + (y1 > 3); y3 = y1 - y2 + 1;", 8,
       true},
      // Sections that need the differentiator: the entries that are numbers
      // all the same (a linear term's coefficient, directly or through t)
      // are numbers; @RESID.Y3/@Y2 reads @PRED.Y3/@Y2, a number only after
      // the second pass, as computed, so it stays a computed cell.
      {"t = 0.5 * y2 + x; y1 = exp(0.1 * t) + 0.2 * y3; y2 = 0.4 * y1 * y3 + 1; y3 = 0.3 * y1 + 2 * t;", 5, false},
      // t assigned in two branches: its derivative is computed, and so is
      // every entry that reads it.
      {"if x > 100 then t = 4 * y3; else t = 5 * y3; y1 = t + 0.5 * y2; y2 = 0.1 * y1 + x; y3 = y2 / 2 + x;", 6,
       false},
  };
  const std::vector<std::string> rowNames{"RESID.Y1", "RESID.Y2", "RESID.Y3"}, colNames{"Y1", "Y2", "Y3"};
  for (const ProgramCase& pr : kPrograms) {
    SCOPED_TRACE(pr.text);
    struct Side {
      std::vector<int32_t> ri, ci;
      std::vector<double> v;
      int numbers = 0;
      bool codeKept = false;
      std::string listing;
    } side[2];
    for (int classified = 0; classified < 2; ++classified) {
      Fixture f(pr.text, {}, {"X", "Y1", "Y2", "Y3"}, 3, 21);
      if (classified)
        for (const std::string& c : colNames) f.m.sym(c)->cls = kSymVariable;
      SymbolList rows = f.list(rowNames), cols = f.list(colNames);
      const size_t codeBefore = f.m.P().sections[0].code.size();
      SparsePattern pat{};
      ASSERT_EQ(svc().derivSetup(&pat, &rows, &cols, 1, 101, 0, nullptr, &f.m.h), 0);
      f.runAll();
      Side& s = side[classified];
      s.codeKept = f.m.P().sections[0].code.size() == codeBefore;
      for (int32_t k = 0; k < pat.cells.count; ++k) {
        const SymbolRecord* c = pat.cells.items[k];
        s.ri.push_back(pat.rowIndex[k]);
        s.ci.push_back(pat.colIndex[k]);
        s.v.push_back(*c->value);
        if (c->host) continue;
        ++s.numbers;
        EXPECT_EQ(c->kind, 'l');
        // No derivative symbol stands behind a number.
        const std::string name = "@" + rowNames[(size_t)pat.rowIndex[k]] + "/@" + colNames[(size_t)pat.colIndex[k]];
        EXPECT_EQ(f.m.sym(name), nullptr) << name;
      }
      s.listing = minihost::program::derivListing(f.m.P(), &pat, "Jacobian");
      svc().codeBlockFree(&pat);
      for (SymbolList* l : {&rows, &cols}) svc().listFree(l);
    }
    EXPECT_EQ(side[0].numbers, 0);
    EXPECT_EQ(side[1].numbers, pr.numberCells);
    EXPECT_EQ(side[1].codeKept, pr.codeKept);
    EXPECT_FALSE(side[0].codeKept);
    EXPECT_EQ(side[1].ri, side[0].ri);
    EXPECT_EQ(side[1].ci, side[0].ci);
    ASSERT_EQ(side[1].v.size(), side[0].v.size());
    for (size_t k = 0; k < side[0].v.size(); ++k)
      EXPECT_EQ(std::memcmp(&side[1].v[k], &side[0].v[k], sizeof(double)), 0)
          << "cell " << k << ": " << side[1].v[k] << " against " << side[0].v[k];
    // The listing names every entry, numbers included.
    for (size_t k = 0; k < side[1].ri.size(); ++k) {
      const std::string name = "@" + rowNames[(size_t)side[1].ri[k]] + "/@" + colNames[(size_t)side[1].ci[k]];
      EXPECT_NE(side[1].listing.find(name), std::string::npos) << name << "\n" << side[1].listing;
    }
  }
}

// Generated models of four equations mixing every form the number rows
// take (constant multiples written every way, quotients, negations,
// intermediate variables, repeated and cancelling terms) with forms that
// need the differentiator (products of variables, functions, branches,
// reassignments, a variable read before the statement assigning it,
// chains of intermediate variables): the pattern and every value must be
// those of the differentiator alone, bit for bit. Most statements mix
// linear terms with nonlinear ones, so the entries that are numbers in
// sections that need the differentiator are taken many times.
TEST(Deriv, GeneratedModelsGiveTheDifferentiatorsJacobianBitForBit) {
  std::mt19937_64 g(84);
  auto pick = [&](int n) { return (int)(g() % (uint64_t)n); };
  auto coef = [&]() {
    static const char* const c[] = {"0.3", "1.75", "0.1", "2", "0.5", "3.25", "0"};
    return std::string(c[pick(7)]);
  };
  const std::vector<std::string> vars{"Y1", "Y2", "Y3", "Y4"}, rowNames{"RESID.Y1", "RESID.Y2", "RESID.Y3", "RESID.Y4"};
  auto term = [&]() -> std::string {
    const std::string y = vars[(size_t)pick(4)], c = coef();
    switch (pick(48)) {   // mostly linear: a model of such terms alone takes the number rows
      case 0: return c + " * " + y;
      case 1: return "-" + c + " * " + y;
      case 2: return y + " * " + c;
      case 3: return y + " / " + (c == "0" ? "4" : c);
      case 4: return y + " / -" + (c == "0" ? "8" : c);
      case 5: return "-(" + c + " * " + y + ")";
      case 6: return "t * " + c;
      case 7: return c + " * " + y + " - " + c + " * " + y;
      case 8: return "x * " + y;
      case 9: return "exp(0.01 * " + y + ")";
      case 10: return "(" + y + " > 4)";
      case 11: return y + " * " + vars[(size_t)pick(4)] + " * " + c;
      case 12: return c + " * log(" + y + ")";
      case 13: return "u * " + c;
      case 14: return "v / " + (c == "0" ? "2" : c);
      case 15: return "v * " + y;
      case 16: return "-(-" + c + ") * " + y;
      case 17: return "sqrt(" + y + ") - " + c + " * t";
      case 18: return "z * " + c;
      case 19: return "(z + s * " + y + ") / 4";
      default: return c + " * (" + y + " + x)";
    }
  };
  int numbers = 0, mixedNumbers = 0;
  for (int trial = 0; trial < 300; ++trial) {
    std::string text;
    // t, u and v may read themselves, one another and later statements'
    // variables; u (and v, when it comes last) is read before it is assigned.
    const bool vLast = pick(2);
    const std::string vStmt = "v = " + coef() + " * " + vars[(size_t)pick(4)] + " - " + coef() + " * t; ";
    switch (pick(6)) {
      case 1: text = "if x > 1 then t = " + coef() + " * Y1 + 0.5 * Y2; else t = " + coef() + " * Y3; "; break;
      case 2: text = "t = 1; t = t + " + coef() + " * Y2; "; break;
      case 3: text = "t = 0.5 * Y1 + " + coef() + " * Y1 * Y2; "; break;
      default: text = "t = " + coef() + " * Y1 - " + coef() + " * Y4 + x; "; break;
    }
    // z's derivative by Y2 is zero only once the second pass has s's as a
    // number: a statement reading z computes that zero (a nonzero cell).
    text += "s = 0.5 * Y2 + x * Y3; z = 2 * s - Y2 + 0.25 * Y1; ";
    if (!vLast) text += vStmt;
    for (const std::string& y : vars) {
      std::string e = "1";
      for (int k = 1 + pick(5); k > 0; --k) e += (pick(2) ? " + " : " - ") + term();
      text += y + " = " + e + "; ";
    }
    text += "u = " + coef() + " * t + " + coef() + " * Y3; ";
    if (vLast) text += vStmt;
    SCOPED_TRACE(text);
    std::vector<int32_t> ri[2], ci[2];
    std::vector<double> v[2];
    for (int classified = 0; classified < 2; ++classified) {
      Fixture f(text, {}, {"X", "Y1", "Y2", "Y3", "Y4"}, 3, (unsigned)trial);
      if (classified)
        for (const std::string& c : vars) f.m.sym(c)->cls = kSymVariable;
      SymbolList rows = f.list(rowNames), cols = f.list(vars);
      const size_t codeBefore = f.m.P().sections[0].code.size();
      SparsePattern pat{};
      ASSERT_EQ(svc().derivSetup(&pat, &rows, &cols, 1, 101, 0, nullptr, &f.m.h), 0);
      const bool mixed = f.m.P().sections[0].code.size() != codeBefore;   // some entry needs code
      f.runAll();
      for (int32_t k = 0; k < pat.cells.count; ++k) {
        ri[classified].push_back(pat.rowIndex[k]);
        ci[classified].push_back(pat.colIndex[k]);
        v[classified].push_back(*pat.cells.items[k]->value);
        numbers += classified && !pat.cells.items[k]->host;
        mixedNumbers += classified && mixed && !pat.cells.items[k]->host;
      }
      svc().codeBlockFree(&pat);
      for (SymbolList* l : {&rows, &cols}) svc().listFree(l);
    }
    ASSERT_EQ(ri[1], ri[0]);
    ASSERT_EQ(ci[1], ci[0]);
    for (size_t k = 0; k < v[0].size(); ++k)
      EXPECT_EQ(std::memcmp(&v[1][k], &v[0][k], sizeof(double)), 0) << "cell " << k << ": " << v[1][k] << " against " << v[0][k];
  }
  EXPECT_GT(numbers, 400);        // the number rows were taken, not only the differentiator
  EXPECT_GT(mixedNumbers, 400);   // and numbers beside derivative code
}

}  // namespace

namespace {

// Sensitivities of a differential-equation system: the derivatives of the
// DERT. symbols by the states and the parameters drive the variational
// equations s' = (df/dy) s + df/dp, integrated with the states; the result
// must be the central difference of the solution itself.
TEST(Deriv, OdeSensitivitiesMatchDifferencesOfTheSolution) {
  Model m;
  const std::vector<std::string> parms = {"K1", "K2", "A"};
  std::map<std::string, double> p = {{"K1", 0.8}, {"K2", 0.3}, {"A", 0.5}};
  for (auto& [n, v] : p) m.P().declare(Decl::Parms, n, v, true, "");
  ASSERT_EQ(m.compile("dert.y1 = -k1 * y1 + a * y2; dert.y2 = k1 * y1 - k2 * y2 ** 2 + exp(-a * y1);"), 0);
  SymbolList rows{}, cols{};
  svc().listInit(&rows, 2, &m.h);
  svc().listInit(&cols, 5, &m.h);
  for (const char* n : {"DERT.Y1", "DERT.Y2"}) svc().listAdd(&rows, m.sym(n), &m.h);
  for (const char* n : {"Y1", "Y2", "K1", "K2", "A"}) svc().listAdd(&cols, m.sym(n), &m.h);
  SparsePattern pat{};
  ASSERT_EQ(svc().derivSetup(&pat, &rows, &cols, 1, 101, 0, nullptr, &m.h), 0);
  // DERT.Y1 reaches K2 only through the state Y2: that entry reads the
  // sensitivity @Y2/@K2, zero here, so every entry by a parameter is the
  // partial derivative the variational equations need.
  EXPECT_EQ(pat.cells.count, 10);
  // The category-19 symbols are the differential equations' derivative symbols.
  SymbolList d19{};
  svc().listInit(&d19, 4, &m.h);
  ASSERT_EQ(svc().codeBlockInit(&d19, 19, &m.h), 0);
  bool hasDert = false;
  for (int32_t i = 0; i < d19.count; ++i)
    if (std::string(d19.items[i]->name) == "DERT.Y1") {
      hasDert = true;
      ASSERT_NE(d19.items[i]->info, nullptr);
      EXPECT_EQ(d19.items[i]->info->target, m.sym("Y1"));
    }
  EXPECT_TRUE(hasDert);

  // State (2) and sensitivities (2 x 3), one right-hand side evaluation.
  using Vec = std::array<double, 8>;
  auto rhs = [&](const Vec& z, bool sens) {
    m.set("Y1", z[0]);
    m.set("Y2", z[1]);
    for (auto& [n, v] : p) m.set(n, v);
    EXPECT_EQ(m.run(), 0);
    Vec out{};
    out[0] = m.get("DERT.Y1");
    out[1] = m.get("DERT.Y2");
    if (!sens) return out;
    double J[2][5] = {};
    for (int32_t k = 0; k < pat.cells.count; ++k) J[pat.rowIndex[k]][pat.colIndex[k]] = *pat.cells.items[k]->value;
    for (int r = 0; r < 2; ++r)
      for (int j = 0; j < 3; ++j)
        out[2 + r * 3 + j] = J[r][0] * z[2 + j] + J[r][1] * z[5 + j] + J[r][2 + j];
    return out;
  };
  auto solve = [&](bool sens) {
    Vec z{};
    z[0] = 1.0;
    z[1] = 0.2;
    const double h = 0.02;
    for (int step = 0; step < 50; ++step) {
      auto axpy = [](const Vec& a, const Vec& b, double s) { Vec r; for (size_t i = 0; i < 8; ++i) r[i] = a[i] + s * b[i]; return r; };
      const Vec k1 = rhs(z, sens), k2 = rhs(axpy(z, k1, h / 2), sens), k3 = rhs(axpy(z, k2, h / 2), sens),
                k4 = rhs(axpy(z, k3, h), sens);
      for (size_t i = 0; i < 8; ++i) z[i] += h / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
    }
    return z;
  };
  const Vec z = solve(true);
  for (int j = 0; j < 3; ++j) {
    const double base = p[parms[(size_t)j]], h = 1e-6;
    p[parms[(size_t)j]] = base + h;
    const Vec up = solve(false);
    p[parms[(size_t)j]] = base - h;
    const Vec dn = solve(false);
    p[parms[(size_t)j]] = base;
    for (int r = 0; r < 2; ++r)
      expectClose(z[2 + r * 3 + j], (up[r] - dn[r]) / (2 * h), "Y" + std::to_string(r + 1) + " by " + parms[(size_t)j]);
  }
  svc().codeBlockFree(&pat);
  for (SymbolList* l : {&rows, &cols, &d19}) svc().listFree(l);
}

}  // namespace

// An execution copy made after the derivative code was added computes what
// its source computes, derivatives included, from every program of the
// table, with its own cells.
TEST(Deriv, ExecutionCopiesComputeWhatTheSourceComputes) {
  auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.text, c.parms, c.data, c.nobs + 2, 11);
    SymbolList rows = f.list(c.rows), cols = f.list(c.parms);
    SparsePattern pat{};
    ASSERT_EQ(svc().derivSetup(&pat, &rows, &cols, 1, 112, 1, nullptr, &f.m.h), 0);
    ProgramHandle copy{};
    ASSERT_EQ(minihost::threadExtension()->programClone(&f.m.h, &copy), 0);
    // The copy runs every observation first, then the source: neither
    // disturbs the other.
    svc().execReset(1, 0, 1, &copy);
    int32_t errors = 0;
    for (const auto& row : f.obsData) {
      for (size_t k = 0; k < f.data.size(); ++k) {
        SymbolRecord* s = minihost::threadExtension()->cloneSym(&copy, f.m.sym(f.data[k]));
        ASSERT_NE(s, nullptr);
        *s->value = row[k];
      }
      for (const auto& [n, v] : f.point) *minihost::threadExtension()->cloneSym(&copy, f.m.sym(n))->value = v;
      ASSERT_EQ(svc().exec(nullptr, nullptr, nullptr, 0, 0, 0, 1, 1, &errors, 0, &copy), 0);
      svc().execFinish(&copy);
    }
    f.runAll();
    int compared = 0;
    for (SymbolRecord* s = svc().symFirst(&f.m.h); s; s = s->next) {
      SymbolRecord* d = minihost::threadExtension()->cloneSym(&copy, s);
      ASSERT_NE(d, nullptr) << s->name;
      if (!s->value) continue;
      EXPECT_NE(s->value, d->value) << s->name;
      EXPECT_TRUE(same(*s->value, *d->value)) << s->name << ": " << *s->value << " against " << *d->value;
      ++compared;
    }
    for (int32_t k = 0; k < pat.cells.count; ++k)
      EXPECT_TRUE(same(*pat.cells.items[k]->value, *minihost::threadExtension()->cloneSym(&copy, pat.cells.items[k])->value)) << k;
    EXPECT_GT(compared, 0);
    EXPECT_GT(pat.cells.count, 0);
    svc().destroy(&copy);
    svc().codeBlockFree(&pat);
    svc().listFree(&rows);
    svc().listFree(&cols);
  }
}

// The cells of the derivatives a pattern hands out are one block in the
// pattern's order, which the code writes: a caller may read them as one
// array. A later request keeps the cells it finds moved where they are (a
// caller's pointers to them stay good) and moves only its new ones.
TEST(Deriv, APatternsCellsAreOneBlockInItsOrder) {
  Fixture f("y2 = log(a + x) * b - c / (1 + x); y1 = a * exp(b * x) + c * y2 * y2;", {"A", "B", "C"}, {"X"}, 3, 5);
  SymbolList rows = f.list({"Y1"}), cols = f.list({"A", "B", "C"});
  SparsePattern pat{};
  ASSERT_EQ(svc().derivSetup(&pat, &rows, &cols, 1, 112, 1, nullptr, &f.m.h), 0);
  ASSERT_EQ(pat.cells.count, 3);
  std::vector<double*> first;
  for (int32_t k = 0; k < pat.cells.count; ++k) {
    EXPECT_EQ(pat.cells.items[k]->value, pat.cells.items[0]->value + k) << k;
    first.push_back(pat.cells.items[k]->value);
  }
  // The run writes the block: the values are the derivatives (read before
  // the differences run the program again).
  auto check = [&](const SparsePattern& p, const SymbolList& r) {
    f.runAll();
    std::vector<double> got;
    for (int32_t k = 0; k < p.cells.count; ++k) got.push_back(*p.cells.items[k]->value);
    for (int32_t k = 0; k < p.cells.count; ++k) {
      const std::string row = r.items[p.rowIndex[k]]->name, col = cols.items[p.colIndex[k]]->name;
      expectClose(got[(size_t)k], f.centralDiff(row, col), row + " by " + col);
    }
  };
  check(pat, rows);
  // Y2's cells, new, are a block of their own; Y1's stay where they were.
  SymbolList rows2 = f.list({"Y2", "Y1"});
  SparsePattern pat2{};
  ASSERT_EQ(svc().derivSetup(&pat2, &rows2, &cols, 1, 112, 1, nullptr, &f.m.h), 0);
  ASSERT_EQ(pat2.cells.count, 6);
  for (int32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(pat2.rowIndex[k], 0);
    EXPECT_EQ(pat2.cells.items[k]->value, pat2.cells.items[0]->value + k) << k;
    EXPECT_EQ(pat2.cells.items[k + 3]->value, first[(size_t)k]) << k;
  }
  check(pat2, rows2);
  svc().codeBlockFree(&pat);
  svc().codeBlockFree(&pat2);
  for (SymbolList* l : {&rows, &rows2, &cols}) svc().listFree(l);
}
