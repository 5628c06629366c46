// The WHITE and BREUSCH= tests after a FIT through the command: the
// HeteroTest table's statistics, degrees of freedom and probabilities
// against independently computed values, and its row layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "test/e2e/run_support.h"

namespace {

using e2e::readFile;

// Values in the file are ordered statistic, degrees of freedom, probability, which is not the
// order of these fields.
struct Ref {
  double stat, p;
  int df;
};
// "case equation test" -> reference values.
std::map<std::string, Ref> reference() {
  std::map<std::string, Ref> m;
  // Reading stops at the first record that does not parse, so the records after it are absent and
  // a test's ref.at() on one of them throws.
  std::istringstream in(readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/hetero_reference.txt"));
  std::string c, e, t;
  Ref r{};
  while (in >> c >> e >> t >> r.stat >> r.df >> r.p) m[c + " " + e + " " + t] = r;
  return m;
}

// The defaults cannot pass for results: a NaN fails every EXPECT_NEAR in expectRef, and no test
// has -1 degrees of freedom.
struct Row {
  std::string eq, test, vars;
  double stat = NAN, p = NAN;
  int df = -1;
};

// The rows of the HeteroTest tables in the JSON output, in order. The file
// is read with a small scan: the raw value of every cell in row order.
std::vector<Row> heteroRows(const std::string& json) {
  std::vector<Row> rows;
  size_t at = 0;
  while ((at = json.find("\"path\": \"kym.model.HeteroTest\"", at)) != std::string::npos) {
    size_t r = json.find("\"rows\":", at);
    if (r == std::string::npos) break;
    // The closing brace at two spaces of indent bounds this table, so the cell scan below does not
    // run into the next one. The scan depends on that layout of the JSON.
    const size_t end = json.find("\n  }", r);
    std::vector<std::string> raws;
    size_t q = r;
    while ((q = json.find("\"raw\": ", q)) != std::string::npos && q < end) {
      // Skips the 7 characters of the key, its colon and the space, to stand on the value itself.
      q += 7;
      // A quoted value runs through its closing quote, and escaped quotes are not recognised; a
      // bare one ends before the comma or brace.
      size_t e = json[q] == '"' ? json.find('"', q + 1) + 1 : json.find_first_of(",}", q);
      raws.push_back(json.substr(q, e - q));
      q = e;
    }
    auto text = [](const std::string& s) { return s.size() >= 2 && s[0] == '"' ? s.substr(1, s.size() - 2) : s; };
    auto num = [](const std::string& s) { return s == "null" || s[0] == '"' ? NAN : std::strtod(s.c_str(), nullptr); };
    // Six consecutive cells make one row, in the order equation, test, statistic, degrees of
    // freedom, probability, variables. A trailing group of fewer than six is dropped.
    for (size_t i = 0; i + 6 <= raws.size(); i += 6) {
      Row w;
      w.eq = text(raws[i]);
      w.test = text(raws[i + 1]);
      w.stat = num(raws[i + 2]);
      w.df = (int)std::lround(num(raws[i + 3]));
      w.p = num(raws[i + 4]);
      w.vars = text(raws[i + 5]);
      rows.push_back(w);
    }
    // Resuming at the end of this table lets the rows of several tables collect in one vector. If
    // no end was found, this is npos and the next search ends the loop.
    at = end;
  }
  return rows;
}

// Runs the program with its JSON sent to a temporary file and returns the parsed rows; the listing
// goes to *out. If the temporary file cannot be made, the result is empty and *out is left as it
// was.
std::vector<Row> runHetero(const std::string& program, const std::string& lib, std::string* out) {
  char path[] = "/tmp/tvx_hetero_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  // Only the unique name is needed, since the command is given the path and not the descriptor.
  close(fd);
  std::string args = "--json " + std::string(path);
  if (!lib.empty()) args += " --lib " + lib;
  const e2e::Result r = e2e::run(program, "", args);
  *out = r.out;
  const std::vector<Row> rows = heteroRows(readFile(path));
  std::remove(path);
  return rows;
}

void expectRef(const Row& got, const Ref& want, const std::string& what) {
  EXPECT_NEAR(got.stat, want.stat, 1e-9 * std::fabs(want.stat)) << what;
  EXPECT_EQ(got.df, want.df) << what;
  // The absolute term keeps tiny probabilities comparable: at p = 1e-6 the relative part is 1e-15,
  // so 1e-13 decides.
  EXPECT_NEAR(got.p, want.p, 1e-9 * std::fabs(want.p) + 1e-13) << what;
}

// Makes the library directory on the first call and returns the same one afterwards, so the tests
// share a single line.csv.
std::string lineLib() {
  static std::string dir;
  if (!dir.empty()) return dir;
  char tmpl[] = "/tmp/tvx_hetlib_XXXXXX";
  if (!mkdtemp(tmpl)) return "";
  dir = tmpl;
  std::ofstream out(dir + "/line.csv");
  out << "x,y\n1,2.1\n2,3.9\n3,6.2\n4,7.8\n5,10.1\n6,12.2\n7,13.8\n8,16.1\n9,18.3\n10,19.7\n";
  out.close();
  // The lambda needs no capture because dir is static. It is registered after dir is constructed,
  // so at exit it runs before dir is destroyed.
  std::atexit([] { std::system(("rm -rf '" + dir + "'").c_str()); });
  return dir;
}

TEST(HeteroCommand, StraightLineMatchesTheReference) {
  const auto ref = reference();
  std::string out;
  const std::vector<Row> rows = runHetero(
      "model data=line.line;\n parms a b;\n y = a + b*x;\n fit y / ols white breusch=(x);\nrun;\nquit;\n",
      "line=" + lineLib(), &out);
  ASSERT_EQ(rows.size(), 2u) << out;
  expectRef(rows[0], ref.at("line Y products"), "products");
  expectRef(rows[1], ref.at("line Y listed"), "listed");
  EXPECT_EQ(rows[0].eq, "Y");
  // The equation's name stands only on its first row; the second row's cell is blank.
  EXPECT_EQ(rows[1].eq, "");
  EXPECT_EQ(rows[0].test, "All products");
  EXPECT_EQ(rows[1].test, "Listed variables");
  EXPECT_EQ(rows[0].vars, "Products of the regressors");
  EXPECT_EQ(rows[1].vars, "X, 1");
}

TEST(HeteroCommand, TwoRequestsOnTwoEquationsGiveFourRowsByEquation) {
  const auto ref = reference();
  std::string out;
  const std::vector<Row> rows = runHetero(
      "model data=data.klein;\n parms a0-a3 b0-b3;\n"
      " consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
      " invest = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n"
      " fit consump invest / ols white breusch=(govExp taxes);\nrun;\nquit;\n",
      "", &out);
  ASSERT_EQ(rows.size(), 4u) << out;
  const std::tuple<size_t, const char*, const char*> want[] = {
      {0, "CONSUMP", "products"}, {1, "", "listed"}, {2, "INVEST", "products"}, {3, "", "listed"}};
  for (const auto& [i, eq, test] : want) {
    // The key takes the equation from the row's position, as the blank cells of rows 1 and 3
    // cannot supply it: i = 3 gives "klein INVEST listed".
    const std::string key = std::string("klein ") + (i < 2 ? "CONSUMP " : "INVEST ") + test;
    expectRef(rows[i], ref.at(key), key);
    EXPECT_EQ(rows[i].eq, eq) << key;
  }
  EXPECT_EQ(rows[1].vars, "GOVEXP, TAXES, 1");
}

TEST(HeteroCommand, AFitWithoutRequestAfterOneWithPrintsNoTable) {
  std::string out;
  const std::vector<Row> rows = runHetero(
      "model data=line.line;\n parms a b;\n y = a + b*x;\n fit y / ols white;\n fit y / ols;\nrun;\nquit;\n",
      "line=" + lineLib(), &out);
  // Two fits but one row: the WHITE request of the first does not carry over to the second.
  ASSERT_EQ(rows.size(), 1u) << out;
  EXPECT_EQ(rows[0].test, "All products");
}

TEST(HeteroCommand, NoRequestNoTable) {
  std::string out;
  const std::vector<Row> rows = runHetero(
      "model data=line.line;\n parms a b;\n y = a + b*x;\n fit y / ols;\nrun;\nquit;\n", "line=" + lineLib(), &out);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(out.find("Heteroscedasticity Test"), std::string::npos);
  // The estimates in the listing show that the fit did run, so the missing table is not just the
  // result of a failed program.
  EXPECT_NE(out.find("Nonlinear OLS Parameter Estimates"), std::string::npos) << out;
}

}  // namespace
