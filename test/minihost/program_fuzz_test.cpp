// Mutated model programs: valid programs with tokens deleted, duplicated,
// swapped or replaced by keywords and odd numbers, compiled into the model
// and the other sections and executed, over a numeric and a character
// data column. Whatever the text, every service
// returns and an observation ends with a status.
//
// TVX_PROGRAM_MUTATE=seed,count runs a longer search by hand (best in a
// build with -DTVX_SANITIZE=ON).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "minihost/program/deriv.h"
#include "minihost/program/program.h"
#include "test/minihost/program_support.h"

using minihost::program::Decl;
using progtest::LogCapture;
using progtest::Model;

namespace {

// Programs that compile, covering the statements and the functions.
const char* const kCorpus[] = {
    "tot = 0; do k = 1, 3, 7; if k = 3 then leave; tot = tot + k; end;",
    "tot = 0; do k = 1 to 3, 10 while(tot < 50); if k = 2 then continue; tot = tot + k; end;",
    "array a[2:4] a2-a4; do i = lbound(a) to hbound(a); a[i] = i * x; end; y = sum(of a[*]) + dim(a);",
    "array m[0:2, 1:3] _temporary_; do r = 0 to 2; do c = 1 to 3; m[r, c] = r * c; end; end; y = m[2, 3] + hbound2(m);",
    "array t{-1:1} _temporary_ (5 6 7); t[0] = t[-1] + t[1]; y = t[0] * x;",
    "function f(u, v); if u > v then return(u); return(v * f(u + 1, v)); endsub; y = f(x, 3);",
    "subroutine s(p, q); outargs q; q = p * 2; endsub; call s(x, z); y = z + 1;",
    "retain r 1; r = r + x; y = lag2(r) + dif(x) + zlag(x) + zdif3(x);",
    "select(x); when(1, 2) y = 1; when(3) do; y = 3; end; otherwise y = 0; end;",
    "n = 0; again: n = n + 1; if n < 5 then goto again; link sub; y = n; return; sub: n = n * 2; return;",
    "if x > 1 then do; y = log(x); end; else y = exp(x) ** 2 / (x - 1);",
    "y = probnorm(x) + cdf('NORMAL', x, 0, 1) + quantile('T', 0.9, 5) + min(x, 2, .) <> 3;",
    "length c $ 4; c = 'abcdef'; put c= x=; if x = . then delete; if x > 100 then stop; y = x;",
    "do while(x < 3); x = x + 1; end; do until(x > 5); x = x + 2; end; y = x in (1, 7, 9);",
    "n = 0; do i = 1 to 4 by 2; do j = 3 to 1 by -1; n = n + i * j; if j = 2 then leave; end; end; y = n;",
    "y = a * x + b; _t = a ** 2; w = abs(b) + sqrt(abs(a)) + mod(x, 3) + round(x, 0.1);",
    "function lg(u); return(log(u)); endsub; function f(u); do k = 1, 2, 3; if u < k then leave; end;"
    " return(u * k + lg(k)); endsub; y = f(x) * a + lg(b);",
    // The character data column S.
    "length u $ 2; u = s; t = s || 'z'; if s = 'ab' then y = x; else y = (u = 'cd') + a * x;",
    "v = s; if v = ' ' then delete; y = x * (v in ('ab', 'cd')) + b;",
};

const char* const kInserts[] = {
    "do", "end", ";", "leave", "continue", "if", "then", "else", "select", "when", "otherwise", "array", "_temporary_",
    "retain", "goto", "link", "return", "function", "subroutine", "endsub", "outargs", "call", "stop", "abort",
    "delete", "put", "length", "$", "(", ")", "[", "]", "{", "}", ",", ":", "*", "-", "=", "**", "to", "by",
    "while", "until", "of", "lag", "dim", "hbound", "lbound", "1e308", "-1e308", "0", "-1", "99999999999", ".",
    "'s'", "x1-x99999999999999999999", "a[*]", "in", "not", "<>", "__PROCINSERT__", "label", "fit", "run", "quit",
};

std::vector<std::string> tokens(const std::string& t) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < t.size()) {
    const unsigned char c = (unsigned char)t[i];
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (std::isalpha(c) || c == '_') {
      while (j < t.size() && (std::isalnum((unsigned char)t[j]) || t[j] == '_' || t[j] == '.')) ++j;
    } else if (std::isdigit(c)) {
      while (j < t.size() && (std::isdigit((unsigned char)t[j]) || t[j] == '.')) ++j;
    } else if (c == '\'') {
      while (j < t.size() && t[j] != '\'') ++j;
      if (j < t.size()) ++j;
    } else if ((c == '*' || c == '<' || c == '>') && j < t.size() && (t[j] == '*' || t[j] == '>' || t[j] == '=')) {
      ++j;
    }
    out.push_back(t.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string mutate(std::mt19937& rng, const std::string& text) {
  std::vector<std::string> t = tokens(text);
  const int edits = rng() % 5 < 3 ? 1 : 2 + (int)(rng() % 3);
  for (int e = 0; e < edits && !t.empty(); ++e) {
    const size_t at = rng() % t.size();
    if (rng() % 4 == 0) {
      // A number replaced by an extreme one keeps the program readable.
      static const char* const odd[] = {"0", "-1", "1e308", "-1e308", "1e-320", "0.5", "2147483648", ".", "1e9"};
      for (size_t k = 0; k < t.size(); ++k) {
        std::string& w = t[(at + k) % t.size()];
        if (!w.empty() && std::isdigit((unsigned char)w[0])) {
          w = odd[rng() % (sizeof odd / sizeof *odd)];
          break;
        }
      }
      continue;
    }
    switch (rng() % 5) {
      case 0: t.erase(t.begin() + (long)at); break;
      case 1: t.insert(t.begin() + (long)at, t[at]); break;
      case 2: std::swap(t[at], t[rng() % t.size()]); break;
      case 3: t.insert(t.begin() + (long)at, kInserts[rng() % (sizeof kInserts / sizeof *kInserts)]); break;
      default: t[at] = kInserts[rng() % (sizeof kInserts / sizeof *kInserts)]; break;
    }
  }
  std::string out;
  for (const std::string& s : t) out += s + " ";
  return out;
}

// One program: the model, a TEST statement given as text and an ESTIMATE section,
// several observations in each, state save and restore, the listings, and
// a section cleared and compiled again.
// True when the model compiled.
bool exercise(const std::string& model, const std::string& test, const std::string& estimate) {
  const HostProgram& S = minihost::programService();
  Model m;
  m.P().loopLimit = 2000;
  m.P().declare(Decl::Parms, "a", 1.5, true, "");
  m.P().declare(Decl::Parms, "b", 0.5, true, "");
  m.P().declare(Decl::Endogenous, "y", 0, false, "");
  m.P().bindColumns(std::vector<minihost::program::DataColumn>{{"x", false, 8}, {"s", true, 4}});
  m.add(model);
  S.sectionAdd(kSectionTest, "t", test.data(), (int32_t)test.size(), &m.h);
  m.add(estimate, kSectionEstimate);
  const int rc = S.codeGen(&m.h);
  auto status = [&](int got) {
    EXPECT_TRUE(got == kExecClean || got == kExecDelete || got == kExecStop || got == kExecAbort ||
                got == kExecFailure)
        << got << "\n" << model << "\n" << test << "\n" << estimate;
  };
  if (rc == 0 && m.sym("Y") && m.sym("A")) {
    // Derivatives when the program takes them; a refusal is an answer too.
    SymbolList rows{}, cols{};
    S.listInit(&rows, 4, &m.h);
    S.listInit(&cols, 4, &m.h);
    if (SymbolRecord* r = m.sym("RESID.Y")) S.listAdd(&rows, r, &m.h);
    S.listAdd(&cols, m.sym("A"), &m.h);
    SparsePattern pat{};
    if (rows.count > 0) S.derivSetup(&pat, &rows, &cols, 1, 112, 1, nullptr, &m.h);
    S.codeBlockFree(&pat);
    S.listFree(&rows);
    S.listFree(&cols);
  }
  void* state = nullptr;
  for (int32_t sec : {kSectionModel, kSectionTest, kSectionEstimate}) {
    m.section = sec;
    for (int o = 0; o < 3; ++o) {
      m.set("X", o == 1 ? kMissing : o + 0.5);
      if (SymbolRecord* sc = m.sym("S"); sc && sc->type == 'c' && sc->text && sc->length == 4)
        std::memcpy(sc->text, o == 0 ? "ab  " : o == 1 ? "    " : "cdxy", 4);
      if (o == 1) state = S.execStateSave(state, &m.h);
      int32_t errors = 0;
      status(S.exec(nullptr, nullptr, nullptr, 0, 0, o == 2, 1, 1, &errors, 0, &m.h));
      S.execFinish(&m.h);
    }
    if (state) S.execStateRestore(state, &m.h);
  }
  for (int k = 0; k < 3; ++k) S.listing(k, &m.h);
  S.execErrorDump(1, &m.h);
  // The TEST part again, then the whole program cleared and the model again.
  S.partClear(1, &m.h);
  S.sectionAdd(kSectionTest, "t", test.data(), (int32_t)test.size(), &m.h);
  S.codeGen(&m.h);
  m.section = kSectionTest;
  status(m.obs());
  S.clear(&m.h);
  m.add(model);
  S.codeGen(&m.h);
  m.section = kSectionModel;
  status(m.obs());
  return rc == 0;
}

}  // namespace

TEST(ProgramFuzz, MutatedProgramsNeverCrash) {
  unsigned seed = 11, rounds = 300;
  const char* byHand = std::getenv("TVX_PROGRAM_MUTATE");
  if (byHand) std::sscanf(byHand, "%u,%u", &seed, &rounds);
  std::mt19937 rng(seed);
  const size_t n = sizeof kCorpus / sizeof *kCorpus;
  const char* const tests[] = {"_t1 = f(a) - 3", "_t1 = a ** 2 + lg(b)", "_t1 = dim(a) + a", "_t1 = y"};
  LogCapture log;
  // The corpus as it stands compiles.
  for (size_t i = 0; i < n; ++i) {
    Model m;
    m.P().bindColumns(std::vector<minihost::program::DataColumn>{{"x", false, 8}, {"s", true, 4}});
    m.add(kCorpus[i]);
    EXPECT_EQ(m.S.codeGen(&m.h), 0) << kCorpus[i];
  }
  unsigned compiled = 0;
  for (unsigned r = 0; r < rounds; ++r) {
    std::string model = kCorpus[rng() % n];
    if (rng() % 2) model += std::string(" ") + kCorpus[rng() % n];
    model = mutate(rng, model);
    const std::string test = rng() % 3 ? tests[rng() % 4] : mutate(rng, tests[rng() % 4]);
    const std::string estimate = mutate(rng, kCorpus[rng() % n]);
    compiled += exercise(model, test, estimate);
    if (::testing::Test::HasFailure()) break;
  }
  if (byHand) std::printf("%u mutated programs, %u compiled without errors\n", rounds, compiled);
}

// Found by the search above: parameters that a distribution refuses when it
// is made (not only when it is evaluated) give a note and a missing value.
TEST(ProgramFuzz, RefusedDistributionParametersAreProgramErrors) {
  for (const char* e : {"quantile('T', 0.9, 0)", "cdf('F', 1, 0, 2)", "pdf('GAMMA', 1, -1)", "cdf('CHISQ', 1, -2)",
                        "quantile('BINOMIAL', 0.5, 2, 10)", "cdf('WEIBULL', 1, 0)", "pdf('NORMAL', 0, 0, -1)"}) {
    LogCapture log;
    Model m;
    ASSERT_EQ(m.compile(std::string("r = ") + e + ";"), 0) << e;
    m.errors = 0;
    EXPECT_EQ(m.obs(), 0) << e;
    EXPECT_EQ(m.errors, 1) << e;
    EXPECT_TRUE(progtest::isMissing(m.get("R"))) << e;
    EXPECT_NE(log.text().find("NOTE: Invalid argument to function"), std::string::npos) << e << log.text();
  }
}

// Found by the search: a statement in error keeps a node short of operands
// in the intermediate form, which the listing and the text of a definition read.
TEST(ProgramFuzz, ListingsOfProgramsInError) {
  for (const char* t : {"y = lag(of a[*]);", "array a[2] p q; y = -(of a[*]) + 1;", "y = not of a[*];"}) {
    LogCapture log;
    Model m;
    EXPECT_NE(m.compile(t), 0) << t;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(m.S.listing(k, &m.h), 0) << t;
    EXPECT_NE(log.text().find("Listing of Compiled Program Code"), std::string::npos) << t;
    char buf[64];
    if (SymbolRecord* y = m.sym("Y")) {
      EXPECT_GE(m.S.exprToText(y, buf, sizeof buf, &m.h), 1) << t;
    }
  }
}

// Found by hand: the parser refuses deep nesting, but a long chain such as
// a*x + a*x + ... is a tree as deep as it is long, and an IN list or a WHEN
// list was one too. Chains up to the bound compile, run and differentiate;
// longer ones are a compile error; lists of any length are balanced.
TEST(ProgramFuzz, LongChainsAndLists) {
  const HostProgram& S = minihost::programService();
  {
    LogCapture log;
    Model m;
    m.P().declare(Decl::Parms, "a", 2, true, "");
    m.P().declare(Decl::Endogenous, "y", 0, false, "");
    m.P().bindData({"x", "y"});
    std::string t = "y = a * x";
    for (int i = 1; i < 990; ++i) t += " + a * x";
    ASSERT_EQ(m.compile(t + ";"), 0) << log.text();
    SymbolList rows{}, cols{};
    S.listInit(&rows, 4, &m.h);
    S.listInit(&cols, 4, &m.h);
    S.listAdd(&rows, m.sym("RESID.Y"), &m.h);
    S.listAdd(&cols, m.sym("A"), &m.h);
    SparsePattern pat{};
    ASSERT_EQ(S.derivSetup(&pat, &rows, &cols, 1, 112, 1, nullptr, &m.h), 0) << log.text();
    m.set("X", 0.5);
    m.set("Y", 1);
    int32_t errors = 0;
    ASSERT_EQ(S.exec(nullptr, nullptr, nullptr, 0, 0, 1, 1, 1, &errors, 0, &m.h), 0);
    EXPECT_DOUBLE_EQ(m.get("PRED.Y"), 990.0);
    ASSERT_EQ(pat.cells.count, 1);
    EXPECT_DOUBLE_EQ(*pat.cells.items[0]->value, 990 * 0.5);
    S.codeBlockFree(&pat);
    S.listFree(&rows);
    S.listFree(&cols);
  }
  {
    LogCapture log;
    Model m;
    std::string t = "z = 1;\ny = x";
    for (int i = 0; i < 30000; ++i) t += " + x";
    // refused where it is read, before any pass walks it
    EXPECT_NE(m.compile(t + ";"), 0);
    EXPECT_EQ(m.texts.back()->diagnostics,
              std::vector<std::string>{"expression nested more than 1000 operations deep at line 2"});
  }
  std::string in = "r = x in (", when = "select(x); when(";
  for (int i = 0; i < 30000; ++i) {
    in += (i ? ", " : "") + std::to_string(3 * i);
    when += (i ? ", " : "") + std::to_string(3 * i);
  }
  LogCapture log;
  Model m;
  m.P().bindData({"x"});
  ASSERT_EQ(m.compile(in + ");\n" + when + ") s = 1; otherwise s = 0; end;"), 0) << log.text().substr(0, 500);
  struct Row { double x, want; } rows[] = {{0, 1}, {89997, 1}, {45000, 1}, {1, 0}, {90000, 0}};
  for (const Row& r : rows) {
    m.set("X", r.x);
    ASSERT_EQ(m.obs(), 0);
    EXPECT_DOUBLE_EQ(m.get("R"), r.want) << r.x;
    EXPECT_DOUBLE_EQ(m.get("S"), r.want) << r.x;
  }
}
