// Every derivative the compiler emits, first and second level, checked at
// every observation against central differences of the program itself, over
// a corpus of programs whose variables are reassigned, carried across
// observations or loops, branched on, lagged, held in arrays and passed
// through routines. Each program is differentiated under several request
// sets: the first level alone, both levels by the same columns, and second
// levels by columns the first level has or lacks.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "minihost/program/deriv.h"
#include "test/minihost/program_support.h"

using minihost::program::Decl;
using progtest::Model;

namespace {

const HostProgram& svc() { return minihost::programService(); }

// The point at which the derivatives are taken. The constructor declares the parameters with these
// values, Corpus::run sets them again at each observation, and the restriction test puts them into
// its hand-derived formulas.
const std::map<std::string, double> kPoint = {{"A", 0.7}, {"B", 1.3}, {"C", 0.9}};

// A program with parameters A, B, C and data X, Y; the row is RESID.Y.
struct Program {
  const char* name;
  const char* text;
  // Observations to run, with X = 0.8, 0.95, 1.1, 1.25 at most. A program needs enough of them to
  // reach what it tests: those that branch on x > 1.0 or x > 0.9 have 4, so both branches are
  // taken and no step of the differences moves X across the limit.
  int nobs;
};

const Program kCorpus[] = {
    {"reassignment", "s = a; s = s * b; y = s;", 1},
    {"reassignment with the data", "s = a; s = s * b; s = s + c * s * x; y = s;", 2},
    {"reassigned quotients and powers", "s = a / b; s = s ** c; s = s / (1 + s); s = exp(s * x) - s; y = s;", 2},
    {"do loop", "t = a; do k = 1 to 3; t = t * b + c; end; y = t * x;", 1},
    {"do while loop", "s = 0; k = 0; do while(k < 3); k = k + 1; s = s * b + a ** k; end; y = s + c * x;", 1},
    {"sum statement", "s + a * x; y = s * b + c;", 3},
    {"sum statement reassigned", "s + a * x; s = s * b; y = s + c;", 3},
    {"retain", "retain r 1; r = r * b; y = r * x + a * c;", 3},
    {"retain with an update from the data", "retain r 0.5; r = r * b + a * x; r = r * c; y = r;", 3},
    {"lags", "z = a * x + b * b; y = z + c * lag(z) + dif(z) * a + lag2(z * c);", 4},
    {"lag of a reassigned variable", "z = a * x; z = z * b; y = lag(z) * c + z;", 3},
    {"if branches", "if x > 1.0 then s = a * b; else s = b * c; s = s * s + a; y = s * x;", 4},
    {"if then do with reassignment", "s = a; if x > 0.9 then do; s = s * b; s = s * c; end; else s = s + c; y = s * x;",
     4},
    {"arrays", "array v[3] v1 v2 v3; do i = 1 to 3; v[i] = a * i + b * x; end;"
               " do i = 2 to 3; v[i] = v[i] * v[i - 1]; end; y = v[3] + c * v[1];", 1},
    {"temporary array", "array w[2] _temporary_; w[1] = a * x; w[1] = w[1] * b; w[2] = w[1] * c; y = w[2] + w[1];", 1},
    {"parameter array", "array p[3] a b c; s = 0; do i = 1 to 3; s = s * p[i] + p[i] * x ** i; end; y = s;", 1},
    {"user function", "function f(u, v); t = u * v; t = t * u; return(t + exp(v)); endsub; y = f(a, b * x) * c;", 1},
    {"recursive user function",
     "function pw(u, k); if k <= 0 then return(1); return(u * pw(u, k - 1)); endsub; s = pw(a, 3); s = s * pw(b, 2);"
     " y = s + c * x;", 1},
    {"function reading a parameter", "function f(u); return(u * a + b ** 2); endsub; y = f(x) * c;", 1},
    {"function reading a program variable", "t = a * b; function g(u); return(u * t + exp(t)); endsub; y = g(x) + c;", 1},
    {"function reading a parameter through another",
     "function h(u); return(u * b); endsub; function f(u); return(h(u) * a + h(c)); endsub; y = f(x) * f(a);", 1},
    {"function assigning its argument", "function f(u); u = u * u; u = u + b; return(u * b); endsub; y = f(a * x) + c;",
     1},
    {"recursive function reading a parameter",
     "function pw(u, k); if k <= 0 then return(c); return(u * pw(u, k - 1)); endsub; y = pw(a * x, 2) + b;", 1},
    {"parameter array read in a function",
     "array p[3] a b c; function f(i); return(p[i] * p[i]); endsub; y = f(1) + f(2) * x + f(3);", 1},
    {"program array and the data read in a function",
     "array v[3] v1 v2 v3; do i = 1 to 3; v[i] = a * i + b * x; end;"
     " function g(i); return(v[i] * v[i] * c + x * a); endsub; y = g(1) + g(3);", 1},
    {"subroutine with an OUTARGS argument", "subroutine sq(u, v); outargs v; v = u * u; endsub; t = 0; call sq(a, t); y = t;",
     1},
    {"subroutine updating two arguments it reads",
     "subroutine sw(p, q); outargs p, q; s = p; p = q * b; q = s * c + p; endsub; u = a * x; v = b;"
     " call sw(u, v); call sw(u, v); y = u + v * a;", 2},
    {"function calling a subroutine",
     "subroutine sq(u, v); outargs v; v = u * u * a; endsub; function f(u); t = 0; call sq(u, t); return(t + u); endsub;"
     " y = f(b * x) * c;", 1},
    {"routine assigning outside itself, off the derivative path",
     "array v[2] v1 v2; function f(u); v[1] = u; return(u); endsub; y = a * x + f(2) * c + v1;", 1},
    {"library functions", "s = exp(a * x); s = log(s + b) * c; s = sqrt(s) + sin(s * a); y = s ** 2 + max(a, b);", 1},
    {"everything at once",
     "retain r 1; s + a * x; t = b; do k = 1 to 2; t = t * c + s; end; if x > 1 then r = r * a; else r = r + b;"
     " z = t * r; z = z + lag(z) * a; y = z;", 4},
};

struct Request {
  const char* name;
  // The position of a name in these vectors is the column index that the pattern tables report, so
  // the checks index them with colIndex directly.
  std::vector<std::string> first, second;   // columns of each level (no second level when empty)
};

// The pairs differ in how the second columns relate to the first. With {"A"} and {"B", "C"} the
// mixed derivatives are by columns that have no first-level cell, and with X among the columns the
// program is also differentiated by an input that changes from one observation to the next.
const Request kRequests[] = {
    {"first level alone", {"A", "B", "C"}, {}},
    {"both levels by the same columns", {"A", "B", "C"}, {"A", "B", "C"}},
    {"second level by some first-level columns", {"A", "B", "C"}, {"B"}},
    {"second level by columns the first lacks", {"A"}, {"B", "C"}},
    {"second level by a data variable", {"A", "B", "C", "X"}, {"X", "C"}},
};

bool missing(double v) { return progtest::isMissing(v); }

// One compiled program with the lists and patterns of one request. Build it, check compiled, then
// fill rows and c1 and ask for the first pattern; c2 and second are used only when there is a
// second level. The destructor frees whatever was put into these members, so a test must not free
// them itself.
class Corpus {
 public:
  // Parameters and data are declared before the compile, so A, B, C, X and Y are known when the
  // program text is read. The result goes into compiled because a gtest ASSERT cannot be used in a
  // constructor; the tests assert on it.
  Corpus(const Program& p) : prog_(p) {
    for (const auto& [n, v] : kPoint) m.P().declare(Decl::Parms, n, v, true, "");
    m.P().bindData({"X", "Y"});
    for (int t = 0; t < p.nobs; ++t) data_.push_back({0.8 + 0.15 * t, 1.1 - 0.2 * t});
    compiled = m.compile(p.text) == 0;
  }
  // This also runs when a test leaves early on a failed ASSERT or the request has no second level,
  // so some of these members may still be in their zeroed state. The body runs before m is
  // destroyed, so the model is still alive while they are freed.
  ~Corpus() {
    for (SparsePattern* pat : {&first, &second}) svc().codeBlockFree(pat);
    for (SymbolList* l : {&rows, &c1, &c2}) svc().listFree(l);
  }
  // The symbols must exist already: a name such as RESID.Y or R1 can be listed only once the code
  // that creates it has been compiled. The caller frees the list, unless it is stored in rows, c1
  // or c2.
  SymbolList list(const std::vector<std::string>& names) {
    SymbolList l{};
    svc().listInit(&l, 4, &m.h);
    for (const std::string& n : names) svc().listAdd(&l, m.sym(n), &m.h);
    return l;
  }
  // Runs every observation from a fresh start, with columns moved by the
  // given amounts, and records `what` after each observation.
  std::vector<std::vector<double>> run(const std::map<std::string, double>& shift,
                                       const std::vector<SymbolRecord*>& what) {
    std::vector<std::vector<double>> out;
    // Done once per run and not in the loop, since lags, retained variables and sums must carry
    // over from one observation to the next, but not from the previous run.
    m.S.execReset(1, 0, 1, &m.h);
    for (const auto& row : data_) {
      m.set("X", row[0]);
      m.set("Y", row[1]);
      // The base values go in before the shifts because a shift is added to the current value.
      // Without this a step h on A would grow to 0.7 + 2h at the second observation. X and Y are
      // set first for the same reason, so a data column can be shifted too. The same shift applies
      // at each observation, so differences include the effect carried through lags and retained
      // values.
      for (const auto& [n, v] : kPoint) m.set(n, v);
      for (const auto& [n, by] : shift) m.set(n, m.get(n) + by);
      EXPECT_EQ(m.obs(), 0);
      // One row per observation, in the order of `what`. With an empty `what` the rows are empty
      // but still counted, which the refusal test uses to see that the program ran.
      out.emplace_back();
      for (SymbolRecord* s : what) out.back().push_back(*s->value);
    }
    return out;
  }
  // Factor for the difference step: the size of the column's value, but at least 1. B gives 1.3,
  // while A (0.7) and C (0.9) give 1, as does X, which is not in kPoint.
  double scale(const std::string& col) {
    auto it = kPoint.find(col);
    return it == kPoint.end() ? 1.0 : std::max(1.0, std::fabs(it->second));
  }

  Model m;
  bool compiled = false;
  SymbolList rows{}, c1{}, c2{};
  SparsePattern first{}, second{};

 private:
  const Program& prog_;
  std::vector<std::array<double, 2>> data_;
};

// Where the program's value is missing (a lag before its history) the
// derivative is not compared: the fit drops such observations.
int compared = 0;
// The tolerance is relative for expected values above 1 in size and absolute below: with tol 2e-6,
// an expected 50 allows 1e-4 and an expected 0.01 allows 2e-6. Only a missing `want` skips the
// comparison; `got` is compared whatever it holds. The count lets the caller notice a program for
// which nothing was compared.
void expectNear(double got, double want, double tol, const std::string& what) {
  if (missing(want)) return;
  ++compared;
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
}

// Every derivative of a program variable the compiler made, the
// intermediate ones included, against differences of that variable's value
// at the end of each observation.
void checkEveryEmitted(Corpus& c, const Request& rq) {
  // Columns of both levels, because a second-level request can make derivatives by columns that
  // the first level did not have.
  std::set<std::string> cols(rq.first.begin(), rq.first.end());
  cols.insert(rq.second.begin(), rq.second.end());
  auto local = [&](SymbolRecord* s) { return c.m.P().extra(s).local; };
  // The column is what follows the last "/@" of the name, so a name ending in "/@A/@B" gives B.
  // For a second-level derivative this is the second column; the first is read from the name of
  // its target.
  auto column = [](SymbolRecord* d) {
    const std::string n = d->name;
    return n.substr(n.rfind("/@") + 2);
  };
  struct Emitted {
    SymbolRecord* d;
    SymbolRecord* f;
    std::string w, v;   // v empty at the first level
  };
  std::vector<Emitted> emitted;
  for (SymbolRecord* s = svc().symFirst(&c.m.h); s; s = s->next) {
    // The cheap tests come first, and they protect the later ones: info is checked before its
    // target is read, and the name is split only for symbols that start with '@' and have a
    // target.
    if (s->name[0] != '@' || !s->info || !s->info->target || local(s) || !cols.count(column(s))) continue;
    SymbolRecord* t = s->info->target;
    if (local(t)) continue;
    // A target that is not itself a derivative makes this a first-level one, and the target is the
    // variable to difference.
    if (t->name[0] != '@') {
      emitted.push_back({s, t, column(s), ""});
      continue;
    }
    // Here the target is a first-level derivative, so the variable to difference is the target's
    // own target. If that is again a derivative, the symbol is of a higher level and is left out.
    if (!t->info || !t->info->target || t->info->target->name[0] == '@' || local(t->info->target)) continue;
    emitted.push_back({s, t->info->target, column(t), column(s)});
  }
  // An empty list would let the loops below pass without checking anything. The ASSERT leaves only
  // this function; the calling test goes on.
  ASSERT_FALSE(emitted.empty());
  // ds, fs and emitted share one index. A variable with several derivatives therefore appears
  // several times in fs.
  std::vector<SymbolRecord*> ds, fs;
  for (const Emitted& e : emitted) {
    ds.push_back(e.d);
    fs.push_back(e.f);
  }
  const auto got = c.run({}, ds);
  // Each run records all of fs, so one run per distinct shift serves all derivatives by that
  // column. The keys compare exact doubles, which works because the steps come from the same
  // expression each time.
  std::map<std::map<std::string, double>, std::vector<std::vector<double>>> runs;   // shifts -> values of fs
  auto values = [&](const std::map<std::string, double>& shift) {
    auto it = runs.find(shift);
    if (it == runs.end()) it = runs.emplace(shift, c.run(shift, fs)).first;
    return it->second;
  };
  for (size_t i = 0; i < emitted.size(); ++i) {
    const Emitted& e = emitted[i];
    const std::string what = std::string(e.d->name) + " at observation ";
    if (e.v.empty()) {
      const double h = 1e-6 * c.scale(e.w);
      const auto up = values({{e.w, h}}), dn = values({{e.w, -h}});
      for (size_t t = 0; t < got.size(); ++t) {
        // If the variable is missing on either side there is no difference to form, and passing
        // kMissing makes expectNear skip the observation.
        const bool miss = missing(up[t][i]) || missing(dn[t][i]);
        expectNear(got[t][i], miss ? kMissing : (up[t][i] - dn[t][i]) / (2 * h), 2e-6, what + std::to_string(t + 1));
      }
      continue;
    }
    // The step is larger than at the first level because the difference is divided by 4 * hw * hv.
    // Rounding of about 2e-16 in a value near 1 becomes about 5e-9 with steps of 1e-4, but would
    // be about 5e-5 with steps of 1e-6, beyond the tolerance of 2e-5.
    const double hw = 1e-4 * c.scale(e.w), hv = 1e-4 * c.scale(e.v);
    auto at = [&](double sw, double sv) {
      std::map<std::string, double> s{{e.w, sw * hw}};
      // Added and not assigned, because both columns may be the same and then share one entry. The
      // four points then become +2h, 0, 0 and -2h, and the formula below turns into (f(2h) - 2f(0)
      // + f(-2h)) / (4h * h), the plain second derivative. For different columns the entry starts
      // at 0.
      s[e.v] += sv * hv;
      return values(s);
    };
    const auto pp = at(1, 1), pm = at(1, -1), mp = at(-1, 1), mm = at(-1, -1);
    for (size_t t = 0; t < got.size(); ++t) {
      const bool miss = missing(pp[t][i]) || missing(pm[t][i]) || missing(mp[t][i]) || missing(mm[t][i]);
      const double want = miss ? kMissing : (pp[t][i] - pm[t][i] - mp[t][i] + mm[t][i]) / (4 * hw * hv);
      expectNear(got[t][i], want, 2e-5, what + std::to_string(t + 1));
    }
  }
}

TEST(DerivCorpus, EveryDerivativeMatchesCentralDifferences) {
  for (const Program& p : kCorpus)
    for (const Request& rq : kRequests) {
      SCOPED_TRACE(std::string(p.name) + ", " + rq.name);
      // The counter runs on over the whole test, so the value at the start of this combination is
      // kept to see at the end whether it grew.
      const int comparedBefore = compared;
      Corpus c(p);
      ASSERT_TRUE(c.compiled) << p.text;
      c.rows = c.list({"RESID.Y"});
      c.c1 = c.list(rq.first);
      ASSERT_EQ(svc().derivPattern(&c.first, &c.rows, &c.c1, 20, nullptr, nullptr, kSectionModel, 1, &c.m.h), 0);
      if (!rq.second.empty()) {
        c.c2 = c.list(rq.second);
        // The rows of the second level are the cells of the first, so the first pattern must be
        // complete before this call.
        ASSERT_EQ(svc().derivPattern(&c.second, &c.first.cells, &c.c2, 20, nullptr, &c.rows, kSectionModel, 2, &c.m.h),
                  0);
      }
      // The derivative values at every observation, then the row's differences.
      std::vector<SymbolRecord*> cells;
      // First-level cells come first, so cell k of the second pattern is at first.cells.count + k
      // in each row of got. The map of second-level cells below relies on this order.
      for (int32_t k = 0; k < c.first.cells.count; ++k) cells.push_back(c.first.cells.items[k]);
      for (int32_t k = 0; k < c.second.cells.count; ++k) cells.push_back(c.second.cells.items[k]);
      const auto got = c.run({}, cells);
      SymbolRecord* row = c.m.sym("RESID.Y");
      // The row's value at each observation for one set of shifts, flattened because only one
      // symbol is recorded.
      auto value = [&](const std::map<std::string, double>& shift) {
        std::vector<double> v;
        for (const auto& o : c.run(shift, {row})) v.push_back(o[0]);
        return v;
      };
      // First level: d RESID.Y / d column.
      std::map<size_t, size_t> cellOf;   // first-level column -> index into cells
      // There is only one row, so the column alone identifies a cell.
      for (int32_t k = 0; k < c.first.cells.count; ++k) cellOf[(size_t)c.first.colIndex[k]] = (size_t)k;
      for (size_t j = 0; j < rq.first.size(); ++j) {
        const std::string& w = rq.first[j];
        const double h = 1e-6 * c.scale(w);
        const auto up = value({{w, h}}), dn = value({{w, -h}});
        for (size_t t = 0; t < got.size(); ++t) {
          const double want = missing(up[t]) || missing(dn[t]) ? kMissing : (up[t] - dn[t]) / (2 * h);
          // A column without a cell counts as derivative 0 and is still compared, so a dependence
          // that the pattern left out shows up as a nonzero difference.
          const double d = cellOf.count(j) ? got[t][cellOf[j]] : 0;
          expectNear(d, want, 2e-6, "d RESID.Y / d " + w + " at observation " + std::to_string(t + 1));
        }
      }
      // Second level: d2 RESID.Y / d first column d second column, for
      // every pair; a pair the table does not list must be zero.
      std::map<std::pair<int32_t, int32_t>, size_t> second;   // (first cell, second column) -> index into cells
      for (int32_t k = 0; k < c.second.cells.count; ++k) {
        // The row of a second-level cell is found by comparing symbol pointers with the
        // first-level cells, so nothing is assumed about the two tables listing them in the same
        // order.
        SymbolRecord* r = c.second.rows.items[c.second.rowIndex[k]];
        for (int32_t i = 0; i < c.first.cells.count; ++i)
          if (c.first.cells.items[i] == r) second[{i, c.second.colIndex[k]}] = (size_t)(c.first.cells.count + k);
      }
      // A second-level cell whose row matches no first-level cell adds no entry, and two cells for
      // the same pair share one, so either case leaves the map smaller than the table.
      EXPECT_EQ(second.size(), (size_t)c.second.cells.count) << "a second derivative of no first-level cell";
      for (int32_t i = 0; i < c.first.cells.count; ++i)
        for (size_t jv = 0; jv < rq.second.size(); ++jv) {
          const std::string& w = rq.first[(size_t)c.first.colIndex[i]];
          const std::string& v = rq.second[jv];
          const double hw = 1e-4 * c.scale(w), hv = 1e-4 * c.scale(v);
          auto at = [&](double sw, double sv) {
            std::map<std::string, double> s{{w, sw * hw}};
            // As in checkEveryEmitted, the steps are added so that a column paired with itself
            // gets the sum of both.
            s[v] += sv * hv;
            return value(s);
          };
          const auto pp = at(1, 1), pm = at(1, -1), mp = at(-1, 1), mm = at(-1, -1);
          auto it = second.find({i, (int32_t)jv});
          const std::string what = std::string("d2 RESID.Y / d ") + w + " d " + v;
          for (size_t t = 0; t < got.size(); ++t) {
            const bool miss = missing(pp[t]) || missing(pm[t]) || missing(mp[t]) || missing(mm[t]);
            const double want = miss ? kMissing : (pp[t] - pm[t] - mp[t] + mm[t]) / (4 * hw * hv);
            // A pair that is not in the table is compared as 0, so a mixed derivative that was
            // wrongly dropped fails here.
            expectNear(it == second.end() ? 0 : got[t][it->second], want, 2e-5,
                       what + " at observation " + std::to_string(t + 1));
          }
        }
      // The checks above see only the derivatives of RESID.Y. This one covers the intermediate
      // variables, where an error could cancel out or not reach the row.
      checkEveryEmitted(c, rq);
      EXPECT_GT(compared, comparedBefore) << "every value of the program was missing";
    }
}

}  // namespace

namespace {

// Derivatives through a routine that assigns outside itself, or reads a
// temporary array whose values depend on a column, cannot be formed: the
// request fails with an ERROR naming the line of the call, and the program
// keeps running without them.
TEST(DerivCorpus, CallsWhoseDerivativesCannotBeFormedAreRefused) {
  struct Refused {
    const char* text;
    const char* message;
  };
  const Refused cases[] = {
      {"array v[2] v1 v2;\nfunction f(u); v[1] = u * 2; return(u); endsub;\ny = f(a) + v1;",
       "Line 3: Derivatives through the routine F cannot be formed: it assigns a variable or an array element outside "
       "itself."},
      {"subroutine s(u, w); outargs w; w = u * 2; endsub;\nfunction f(u); call s(u, g); return(u); endsub;\n"
       "y = f(a) + g;",
       "Line 3: Derivatives through the routine F cannot be formed"},
      {"array w[1] _temporary_;\nfunction f(u); return(u * w[1]); endsub;\nw[1] = a;\ny = f(x);",
       "Line 4: Derivatives through the routine F cannot be formed: it reads the temporary array W, whose values "
       "depend on A."},
  };
  for (const Refused& r : cases) {
    SCOPED_TRACE(r.text);
    // Created anew for each case and before the request, so the search below cannot match a
    // message from an earlier case.
    progtest::LogCapture log;
    Program p{"refused", r.text, 1};
    Corpus c(p);
    ASSERT_TRUE(c.compiled);
    c.rows = c.list({"RESID.Y"});
    c.c1 = c.list({"A", "B"});
    EXPECT_NE(svc().derivPattern(&c.first, &c.rows, &c.c1, 20, nullptr, nullptr, kSectionModel, 1, &c.m.h), 0);
    EXPECT_NE(log.text().find("ERROR: " + std::string(r.message)), std::string::npos) << log.text();
    // The model runs as before, and a request the routine does not touch is served.
    EXPECT_EQ(c.run({}, {}).size(), 1u);
    // B occurs in none of the three programs, so this request does not need derivatives through
    // the routine. The lists and the pattern are local and not members of Corpus, so they are
    // freed by hand.
    SymbolList rows = c.list({"RESID.Y"}), cols = c.list({"B"});
    SparsePattern pat{};
    EXPECT_EQ(svc().derivPattern(&pat, &rows, &cols, 20, nullptr, nullptr, kSectionModel, 1, &c.m.h), 0);
    svc().codeBlockFree(&pat);
    svc().listFree(&rows);
    svc().listFree(&cols);
  }
}

}  // namespace

namespace {

// A RESTRICT piece is differentiated like the model: its Hessian (read by
// restricted fits) through a reassigned variable.
TEST(DerivCorpus, RestrictionSecondDerivativesThroughReassignment) {
  Program p{"model", "y = a * x + b;", 1};
  Corpus c(p);
  ASSERT_TRUE(c.compiled);
  // R1 exists only once this piece has been added, and the code is generated again before
  // derivatives are requested from it.
  ASSERT_TRUE(c.m.add("r1 = a; r1 = r1 * b; r1 = r1 * r1 + c;", kSectionRestrict));
  ASSERT_EQ(c.m.S.codeGen(&c.m.h), 0);
  c.rows = c.list({"R1"});
  c.c1 = c.list({"A", "B", "C"});
  ASSERT_EQ(svc().derivPattern(&c.first, &c.rows, &c.c1, 20, nullptr, nullptr, kSectionRestrict, 1, &c.m.h), 0);
  // The same column list serves both levels, which gives the full 3 by 3 Hessian; c2 stays unused.
  ASSERT_EQ(svc().derivPattern(&c.second, &c.first.cells, &c.c1, 20, nullptr, &c.rows, kSectionRestrict, 2, &c.m.h), 0);
  // Selects the RESTRICT piece for the run, since the cells read below belong to it and not to the
  // model. Corpus::run is not used here, so A, B and C keep the values they were declared with.
  c.m.section = kSectionRestrict;
  ASSERT_EQ(c.m.run(), 0);
  const double a = kPoint.at("A"), b = kPoint.at("B");
  // Worked out by hand from r1 = (a * b) ** 2 + c. At a = 0.7 and b = 1.3 the first derivatives
  // are 2.366, 1.274 and 1, and the mixed one by A and B is 3.64. As no differences are involved,
  // the tolerance can be 1e-12.
  const double d1[3] = {2 * a * b * b, 2 * a * a * b, 1};
  const double d2[3][3] = {{2 * b * b, 4 * a * b, 0}, {4 * a * b, 2 * a * a, 0}, {0, 0, 0}};
  // Zeroed first, because a derivative that is identically zero, such as the second ones by C, may
  // have no cell to fill it.
  double got1[3] = {}, got2[3][3] = {};
  for (int32_t k = 0; k < c.first.cells.count; ++k) got1[c.first.colIndex[k]] = *c.first.cells.items[k]->value;
  for (int32_t k = 0; k < c.second.cells.count; ++k) {
    SymbolRecord* r = c.second.rows.items[c.second.rowIndex[k]];
    for (int32_t i = 0; i < c.first.cells.count; ++i)
      if (c.first.cells.items[i] == r) got2[c.first.colIndex[i]][c.second.colIndex[k]] = *c.second.cells.items[k]->value;
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(got1[i], d1[i], 1e-12) << "d R1 / d " << "ABC"[i];
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(got2[i][j], d2[i][j], 1e-12) << "d2 R1 / d " << "ABC"[i] << " d " << "ABC"[j];
  }
}

}  // namespace
