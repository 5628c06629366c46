// A stored model keeps its program and its RESTRICT, TEST and ESTIMATE
// statements as they were written: every program found (the examples, the
// end-to-end tests' program files and the programs the end-to-end tests
// write out whole) is fitted, stored in each form, loaded and fitted again
// (and solved, where it solves), and must give the same tables; or the
// store refuses it, saying why, and keeps the model stored before. Then
// programs made to break a store that keeps anything but the text as
// written: long statements on one line and over many, comments of both
// kinds between all tokens, quoted strings with runs of blanks, tabs and
// bytes above 127, ESTIMATE terms of every shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "json_tables.h"
#include "klein_store.h"
#include "run_support.h"
#include "test/e2e/json_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;

// A program's statements as written (each with its ";"), split outside
// quotes and comments; the text between statements (blanks, comments) is
// left out.
std::vector<std::string> statementsOf(const std::string& t) {
  std::vector<std::string> out;
  size_t i = 0, from = std::string::npos;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      const size_t e = t.find("*/", i + 2);
      i = e == std::string::npos ? t.size() : e + 2;
      continue;
    }
    if (from == std::string::npos) {
      if (std::isspace((unsigned char)c)) {
        ++i;
        continue;
      }
      from = i;
    }
    if (c == '\'' || c == '"') {
      size_t k = i + 1;
      while (k < t.size() && !(t[k] == c && !(k + 1 < t.size() && t[k + 1] == c))) k += t[k] == c ? 2 : 1;
      i = k + 1;
      continue;
    }
    ++i;
    if (c == ';') {
      out.push_back(t.substr(from, i - from));
      from = std::string::npos;
    }
  }
  return out;
}

std::string firstWord(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && std::isspace((unsigned char)s[i])) ++i;
  size_t j = i;
  while (j < s.size() && (std::isalnum((unsigned char)s[j]) || s[j] == '_')) ++j;
  std::string w = s.substr(i, j - i);
  for (char& c : w) c = (char)std::tolower((unsigned char)c);
  // "fit = 1;" assigns a variable of that name
  size_t k = j;
  while (k < s.size() && std::isspace((unsigned char)s[k])) ++k;
  if (k < s.size() && (s[k] == '=' || s[k] == '(' || s[k] == '[')) return "";
  return w;
}

// The statements of the step's first run group that a loading step gives
// again (the load keeps the program, the lists and the statements; BY,
// RANGE and WEIGHT are the step's own).
bool stepStatement(const std::string& w) {
  static const std::set<std::string> kinds = {"fit", "solve", "range", "weight", "by"};
  return kinds.count(w) > 0;
}

// A whole program of one step whose first run group fits: its procedure
// statement, the statements of that run group, and the first FIT's place.
struct Case {
  std::string name;
  std::vector<std::string> stmts;  // up to the end of the first run group
  size_t fit = 0;
};

bool caseOf(const std::string& name, const std::string& text, Case* c) {
  const std::vector<std::string> all = statementsOf(text);
  if (all.empty() || firstWord(all[0]) != "model") return false;
  c->name = name;
  c->stmts.clear();
  bool fit = false;
  for (size_t k = 0; k < all.size(); ++k) {
    const std::string w = firstWord(all[k]);
    if (k > 0 && (w == "run" || w == "quit" || w == "model")) break;
    // Programs that name libraries of their own, or load a model, are the
    // subject of tests of their own.
    if (all[k].find("model=") != std::string::npos || all[k].find("outcat") != std::string::npos) return false;
    if (w == "fit" && !fit) {
      fit = true;
      c->fit = c->stmts.size();
    }
    c->stmts.push_back(all[k]);
  }
  return fit;
}

// Programs the end-to-end tests write out whole: a run of adjacent string
// literals (nothing else between them) that begins "model data=data.".
std::vector<std::string> harvested(const std::string& source) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = source.find("\"model data=data.", at)) != std::string::npos) {
    std::string text;
    size_t i = at;
    bool whole = true;
    for (;;) {
      if (i >= source.size() || source[i] != '"') break;
      size_t k = i + 1;
      std::string lit;
      for (; k < source.size() && source[k] != '"'; ++k) {
        if (source[k] == '\\' && k + 1 < source.size()) {
          const char e = source[++k];
          lit += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          lit += source[k];
        }
      }
      text += lit;
      i = k + 1;
      while (i < source.size() && std::isspace((unsigned char)source[i])) ++i;
      if (i < source.size() && source[i] != '"') {
        whole = source[i] == ')' || source[i] == ';' || source[i] == ',';
        break;
      }
    }
    if (whole && text.find("run;") != std::string::npos) out.push_back(text);
    at = i;
  }
  return out;
}

std::vector<Case> programs() {
  std::vector<Case> cases;
  std::set<std::string> seen;
  auto add = [&](const std::string& name, const std::string& text) {
    Case c;
    if (caseOf(name, text, &c) && seen.insert(text).second) cases.push_back(c);
  };
  const fs::path src = TVX_SOURCE_DIR;
  std::vector<fs::path> files;
  for (const fs::path& dir : {src / "examples", src / "test" / "e2e" / "data"})
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.path().extension() == ".tvx") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) add(fs::relative(f, src).string(), e2e::readFile(f.string()));
  std::vector<fs::path> tests;
  for (const auto& e : fs::directory_iterator(src / "test" / "e2e"))
    if (e.path().extension() == ".cpp" && e.path().filename() != "stored_source_test.cpp") tests.push_back(e.path());
  std::sort(tests.begin(), tests.end());
  for (const fs::path& f : tests) {
    int k = 0;
    for (const std::string& p : harvested(e2e::readFile(f.string())))
      add(f.filename().string() + "#" + std::to_string(++k), p);
  }
  return cases;
}

// The tables two runs are compared by: every parameter and ESTIMATE table,
// every SOLVE statistics table, every number of them, in order.
const std::set<std::string> kCompared = {"ParameterEstimates", "TermEstimates", "TestResults",   "ResidSummary",
                                         "FitStatistics",      "TheilStats",    "TheilRelStats", "DescriptiveStatistics"};

// Each table's numbers, its rows in the order of their texts (a stored
// statement may list its rows, the bounds' say, in another order).
std::vector<std::pair<std::string, std::vector<double>>> numbers(const std::string& json) {
  std::vector<std::pair<std::string, std::vector<double>>> out;
  const auto doc = Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("objects")) return out;
  for (const auto& o : doc["objects"]) {
    const std::string name = o.value("name", "");
    if (!kCompared.count(name) || !o.contains("rows")) continue;
    std::vector<std::pair<std::string, std::vector<double>>> rows;
    for (const auto& r : o["rows"]) {
      auto& row = rows.emplace_back();
      for (const auto& cell : r)
        if (cell.contains("raw") && cell["raw"].is_number()) row.second.push_back(cell["raw"].get<double>());
        else if (cell.contains("raw") && cell["raw"].is_string()) row.first += cell["raw"].get<std::string>() + "|";
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<double> v;
    for (const auto& r : rows) v.insert(v.end(), r.second.begin(), r.second.end());
    out.emplace_back(name, v);
  }
  return out;
}

class StoredSource : public e2e::KleinStoreTest {
 protected:
  // The program of the case with the first FIT storing its model in `store`.
  std::string storing(const Case& c, const std::string& store) const {
    std::string p;
    for (size_t k = 0; k < c.stmts.size(); ++k) {
      std::string s = c.stmts[k];
      if (k == c.fit) {
        s.pop_back();  // its ";"
        const bool options = std::regex_search(std::regex_replace(s, std::regex(R"(/\*[\s\S]*?\*/)"), ""),
                                               std::regex("/"));
        s += std::string(options ? " " : " / ") + "outcat=(mlib." + store + " modname=m);";
      }
      p += s + "\n";
    }
    return p + "run;\nquit;\n";
  }
  // The same step loading the stored model: the procedure statement with
  // MODEL=, then the FIT, SOLVE, RANGE and WEIGHT statements.
  std::string loading(const Case& c, const std::string& store) const {
    std::string head = c.stmts[0];
    head.pop_back();
    std::string p = head + " model=mlib." + store + ".m;\n";
    for (size_t k = 1; k < c.stmts.size(); ++k)
      if (stepStatement(firstWord(c.stmts[k]))) p += c.stmts[k] + "\n";
    return p + "run;\nquit;\n";
  }

  // Stores the case in one form, loads it, and compares.
  void roundTrip(const Case& c, const std::string& storage, const std::string& store) {
    SCOPED_TRACE(c.name + " in the " + storage + " form:\n" + storing(c, store));
    const e2e::Result stored = runStored(storing(c, store), storage, 120);
    // A fit that stopped without converging is stored where it stopped;
    // a refit from there goes on: no case for a comparison.
    if (stored.out.find("did not converge") != std::string::npos) {
      ++skipped_;
      return;
    }
    // A WARNING of the program's own (exit status 1) is no failure here.
    if (stored.status > 1 || !e2e::errorLines(stored.out).empty()) {
      // A store may refuse a model a load would not take: one ERROR says
      // so and nothing was stored.
      const auto errors = e2e::errorLines(stored.out);
      const bool refused = !errors.empty() && stored.out.find("a load would refuse it") != std::string::npos;
      if (refused) {
        ++refusals_;
        const e2e::Result load = runStored(loading(c, store), storage, 120);
        EXPECT_NE(load.status, 0) << "a refused model loaded: " << load.out;
        return;
      }
      // A program that does not run by itself is no case of this test.
      std::string plain;
      for (const std::string& st : c.stmts) plain += st + "\n";
      if (const e2e::Result p = runStored(plain + "run;\nquit;\n", storage, 120);
          p.status > 1 || !e2e::errorLines(p.out).empty()) {
        ++skipped_;
        return;
      }
      FAIL() << stored.out;
    }
    // A step that fitted nothing (every BY group skipped) stored nothing.
    if (numbers(stored.json).empty()) {
      ++skipped_;
      return;
    }
    const e2e::Result loaded = runStored(loading(c, store), storage, 120);
    ASSERT_LE(loaded.status, 1) << loading(c, store) << "\n" << loaded.out;
    ASSERT_TRUE(e2e::errorLines(loaded.out).empty()) << loaded.out;
    const auto a = numbers(stored.json), b = numbers(loaded.json);
    ASSERT_FALSE(a.empty()) << stored.out;
    ASSERT_EQ(a.size(), b.size()) << loaded.out;
    for (size_t t = 0; t < a.size(); ++t) {
      SCOPED_TRACE(a[t].first);
      ASSERT_EQ(a[t].first, b[t].first);
      ASSERT_EQ(a[t].second.size(), b[t].second.size());
      for (size_t k = 0; k < a[t].second.size(); ++k) {
        const double x = a[t].second[k], y = b[t].second[k];
        if (std::isnan(x) || std::isnan(y)) {
          EXPECT_EQ(std::isnan(x), std::isnan(y)) << k;
          continue;
        }
        // a refit starts from the stored estimates: an iterative method
        // may stop a step apart, within its convergence criterion
        EXPECT_NEAR(x, y, 2e-4 * std::max(1.0, std::fabs(x))) << "value " << k;
      }
    }
    ++compared_;
  }
  int compared_ = 0, refusals_ = 0, skipped_ = 0;
};

TEST_F(StoredSource, EveryProgramFoundReadsBackAsWrittenInBothForms) {
  const std::vector<Case> cases = programs();
  ASSERT_GE(cases.size(), 5u);
  int n = 0;
  for (const Case& c : cases) {
    const std::string tag = "p" + std::to_string(++n);
    roundTrip(c, "CATALOG", tag + "c");
    roundTrip(c, "XML", tag + "x");
  }
  // the examples at least are stored and loaded, not refused
  EXPECT_GE(compared_, 8) << "refused " << refusals_ << ", skipped " << skipped_;
  std::printf("programs %zu: compared %d, refused at the store %d, not fitting by themselves %d\n", cases.size(),
              compared_, refusals_, skipped_);
}

// Klein's model with its consumption equation replaced.
Case kleinWith(const std::string& name, const std::string& consump, const std::string& extra = "") {
  Case c;
  const std::string text = "model data=data.klein;\n"
                           "   exogenous govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
                           "   parms a0-a3 b0-b3 c0-c3;\n" +
                           consump +
                           "\n   invest   = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n"
                           "   privWage = c0 + c1*gnp + c2*gnpLag + c3*trend;\n"
                           "   instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n" +
                           extra + "   fit consump invest privWage / 3sls;\nrun;\n";
  EXPECT_TRUE(caseOf(name, text, &c)) << text;
  return c;
}

// Eleven terms and more, of 250 to 5,000 characters, on one line and over
// many, with comments of both kinds at every place between tokens.
TEST_F(StoredSource, LongStatementsAndCommentsEverywhereReadBack) {
  std::vector<Case> cases;
  for (int terms : {11, 40, 200}) {
    std::string eq = "   consump = a0 + a3*wages + a1*corpProf*0.5e-3";
    for (int k = 0; eq.size() < 250 || k < terms; ++k)
      eq += " + a1*corpProf*0.5e-3 + a2*corpProfLag*" + std::to_string(k % 7 + 1) + ".0e-1";
    eq += ";";
    ASSERT_GE(eq.size(), 250u);
    ASSERT_LE(eq.size(), 12000u);
    cases.push_back(kleinWith("one line of " + std::to_string(eq.size()), eq));
    std::string lines = eq;
    for (size_t at = 0; (at = lines.find(" + ", at)) != std::string::npos; at += 4) lines.replace(at, 1, "\n\t");
    cases.push_back(kleinWith("many lines of " + std::to_string(eq.size()), lines));
  }
  // A comment between every two tokens of the equation, and a comment
  // statement before it.
  const std::vector<std::string> tokens = {"consump", "=", "a0", "+", "a1", "*", "corpProf", "+", "a2", "*",
                                           "corpProfLag", "+", "a3", "*", "wages", ";"};
  std::string commented = "   * a comment statement;\n  ";
  for (size_t k = 0; k < tokens.size(); ++k)
    commented += "/* c" + std::to_string(k) + " ; ' */ " + tokens[k] + (k + 1 < tokens.size() ? " " : "");
  commented += " /* after */";
  cases.push_back(kleinWith("comments everywhere", commented));
  // A comment that a cut at 240 characters would have split.
  cases.push_back(kleinWith("a long comment",
                            "   consump = a0 + a1*corpProf /* " + std::string(260, 'x') +
                                " */ + a2*corpProfLag + a3*wages;"));
  int n = 0;
  for (const Case& c : cases) {
    const std::string tag = "l" + std::to_string(++n);
    roundTrip(c, "CATALOG", tag + "c");
    roundTrip(c, "XML", tag + "x");
  }
  EXPECT_EQ(compared_, 2 * (int)cases.size()) << "refused " << refusals_ << ", skipped " << skipped_;
}

// Texts whose blanks, tabs and bytes above 127 decide the fit: a store that
// changed any of them fits another model after the load.
TEST_F(StoredSource, QuotedTextsKeepTheirBlanksTabsAndBytes) {
  std::vector<Case> cases;
  for (const std::string& text : {std::string("A  B"), std::string("A\tB  "), std::string("\xc3\x84  \xc3\x9f"),
                                  std::string(300, ' ') + "x"}) {
    std::string quoted;
    for (char ch : text) quoted += ch == '\'' ? "''" : std::string(1, ch);
    cases.push_back(kleinWith("text of " + std::to_string(text.size()) + " bytes",
                              "   k = length('" + quoted + "') / " + std::to_string(text.size()) +
                                  ";\n   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages*k;"));
  }
  cases.push_back(kleinWith("a long label", "   label consump = '" + std::string(300, 'L') +
                                                "';\n   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;"));
  int n = 0;
  for (const Case& c : cases) {
    const std::string tag = "q" + std::to_string(++n);
    roundTrip(c, "CATALOG", tag + "c");
    roundTrip(c, "XML", tag + "x");
  }
  EXPECT_EQ(compared_, 2 * (int)cases.size()) << "refused " << refusals_ << ", skipped " << skipped_;
}

// ESTIMATE and TEST statements of every common shape come back with their
// values: the loaded step computes each term again from its stored text.
TEST_F(StoredSource, EstimateAndTestTermsOfEveryShapeComeBack) {
  std::string sum = "   estimate 'sum'";
  for (int k = 0; k < 250; ++k) sum += std::string(k ? " +" : "") + " a1*0.5 + a3*0.25";
  sum += ";\n";
  const std::vector<Case> cases = {
      kleinWith("shapes", "   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;",
                "   estimate 'long run' a1 / (1 - a2), (-a1) ** 2, -a1 ** 2, a1 / a2 / a3, a1 / (a2 / a3),\n"
                "            abs(a1 - 0.3), 0.123456789012345678 * a1, a1 - (a2 - a3), 2 ** 3 ** a1 /* c */;\n"
                "   estimate a1 + a2, 'it''s' a3 * 1e-3;\n"
                "   test 'two' a1 = 0.123456789012345678, a2 + a3 = 1 / lr wald;\n"
                "   restrict c3 = 0.0123456789012345678;\n"),
      kleinWith("array terms", "   array c[3] a1-a3;\n   consump = a0 + c[1]*corpProf + c[2]*corpProfLag + c[3]*wages;",
                "   estimate 'e' c[1] + c[3], c[2] * 2;\n"),
      kleinWith("a sum of 500 terms", "   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;", sum),
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string tag = "e" + std::to_string(++n);
    roundTrip(c, "CATALOG", tag + "c");
    roundTrip(c, "XML", tag + "x");
  }
  EXPECT_EQ(compared_, 2 * (int)cases.size()) << "refused " << refusals_ << ", skipped " << skipped_;
}

// A program neither form can keep as written (a byte of Latin-1 in a
// quoted text: both forms keep text as UTF-8; a vertical tab or a form feed
// in a label, which neither keeps) is refused at the store by one rule in
// both forms, with one ERROR that names the statement; the model stored
// before under the name stays and loads as it was.
TEST_F(StoredSource, AProgramThatWouldReadBackOtherwiseIsRefusedAndTheOldModelStays) {
  const std::string head = "model data=data.klein;\n   parms a0-a3;\n";
  const std::string fit = "   fit consump / ols outcat=(mlib.lat modname=m);\nrun;\n";
  const std::string eq = "   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages";
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"k = length(", "   k = length('\xc4x');\n" + eq + "*k;\n"},
      {"label consump", "   label consump = 'a\vb';\n" + eq + ";\n"},
      {"label consump", "   label consump = 'a\fb';\n" + eq + ";\n"},
  };
  for (const auto& [shown, text] : texts)
    for (const char* storage : {"CATALOG", "XML"}) {
      SCOPED_TRACE(std::string(storage) + " " + text);
      fs::remove_all(root_ / "mlib");
      fs::create_directories(root_ / "mlib");
      const e2e::Result first = runStored(head + eq + ";\n" + fit, storage);
      ASSERT_TRUE(e2e::errorLines(first.out).empty()) << first.out;
      const auto before = snapshot();
      const e2e::Result refused = runStored(head + text + fit, storage);
      const auto errors = e2e::errorLines(refused.out);
      ASSERT_EQ(errors.size(), 1u) << refused.out;
      EXPECT_NE(errors[0].find("a load would refuse it: its stored program reads back as another program (statement 1, "
                               "stored as '" + shown),
                std::string::npos)
          << errors[0];
      EXPECT_EQ(snapshot(), before);
      const e2e::Result loaded =
          runStored("model data=data.klein model=mlib.lat.m;\n   fit consump / ols;\nrun;\n", storage);
      ASSERT_TRUE(e2e::errorLines(loaded.out).empty()) << loaded.out;
      const auto a = e2e::estimates(first.json, "OLS"), b = e2e::estimates(loaded.json, "OLS");
      ASSERT_EQ(a.size(), 4u);
      for (const auto& [name, e] : a)
        EXPECT_NEAR(b.at(name).est, e.est, 1e-9 * std::max(1.0, std::fabs(e.est))) << name;
    }
}

}  // namespace
