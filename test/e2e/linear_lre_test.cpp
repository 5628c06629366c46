// Linear least squares on ill-conditioned designs through the command: the
// NIST linear problems Norris, Longley and Wampler4, those NIST defines by a
// formula (Wampler1, Wampler2, NoInt1, NoInt2, written by the script), and
// two polynomial designs of our own (wide5, NIST's Wampler5 data: residuals
// as large as 2e8, far larger than the fit; sine6: a degree-6 polynomial on
// 0..30), fitted one at a time and two equations at once. The estimates
// must agree with the exact least-squares solutions (linear_lre_reference.txt,
// from 60-digit arithmetic by make_linear_lre_reference.py, which also
// checks NIST's certified values) to at least 9 significant digits; the
// standard errors, whose inverse of the cross-products is refined, to 9
// digits too, against NIST's certified ones and the exact ones of every
// case whose residuals are not all zero (linear_lre_se_reference.txt, by
// the same script).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

using e2e::readFile;

const std::string kData = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

// case -> parameter -> exact value.
std::map<std::string, std::map<std::string, double>> reference() {
  std::map<std::string, std::map<std::string, double>> m;
  std::istringstream in(readFile(kData + "/linear_lre_reference.txt"));
  std::string c, b;
  double v;
  while (in >> c >> b >> v) m[c][b] = v;
  return m;
}

// case -> parameter -> exact standard error.
std::map<std::string, std::map<std::string, double>> seReference() {
  std::map<std::string, std::map<std::string, double>> m;
  std::istringstream in(readFile(kData + "/linear_lre_se_reference.txt"));
  std::string c, b;
  double v;
  while (in >> c >> b >> v) m[c][b] = v;
  return m;
}

// A NIST linear problem as CSV ("y,x1,..." in the file's column order, the
// first column named y) with its certified standard deviations.
struct NistLls {
  std::string csv;
  std::vector<std::string> cols;
  std::map<std::string, double> sd;
};

NistLls readNistLls(const std::string& name) {
  NistLls p;
  std::istringstream in(readFile(std::string(TVX_DATA_DIR) + "/nist-lls/" + name + ".dat"));
  std::string line;
  bool data = false;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (data) {
      std::string v, row;
      while (ls >> v) row += (row.empty() ? "" : ",") + v;
      if (!row.empty()) p.csv += row + "\n";
      continue;
    }
    if (line.rfind("Data:", 0) == 0 && line.find("Response") == std::string::npos) {
      data = true;
      std::string word;
      ls >> word;
      while (ls >> word) p.cols.push_back(word);
      std::string head;
      for (const std::string& c : p.cols) head += (head.empty() ? "" : ",") + c;
      p.csv = head + "\n";
      continue;
    }
    std::string b;
    double est, sd;
    if ((ls >> b >> est >> sd) && b.size() >= 2 && b[0] == 'B' && std::isdigit((unsigned char)b[1]))
      p.sd["B" + b.substr(1)] = sd;
  }
  return p;
}

double lre(double got, double want) {
  if (!std::isfinite(got)) return 0;
  const double d = std::fabs(got - want) / std::fabs(want);
  return d == 0 ? 16.0 : -std::log10(d);
}

// "b0 + b1*x + ... + bd*x**d"
std::string polynomial(int degree, const std::string& x, const std::string& prefix = "b") {
  std::string t = prefix + "0";
  for (int k = 1; k <= degree; ++k)
    t += " + " + prefix + std::to_string(k) + "*" + x + (k > 1 ? "**" + std::to_string(k) : "");
  return t;
}

std::string parmList(int n, const std::string& prefix = "b") {
  std::string t;
  for (int k = 0; k < n; ++k) t += " " + prefix + std::to_string(k);
  return t;
}

TEST(LinearLre, IllConditionedDesignsReachNineDigits) {
  const auto ref = reference();
  const auto seRef = seReference();
  ASSERT_EQ(seRef.size(), 7u);
  const NistLls norris = readNistLls("Norris"), longley = readNistLls("Longley"), wampler4 = readNistLls("Wampler4");
  ASSERT_EQ(longley.cols.size(), 7u);
  const std::string dir = e2e::tempLib({{"norris", norris.csv},
                                        {"longley", longley.csv},
                                        {"wampler4", wampler4.csv},
                                        {"wide5", readFile(kData + "/wide5.csv")},
                                        {"sine6", readFile(kData + "/sine6.csv")},
                                        {"wampler1", readFile(kData + "/wampler1.csv")},
                                        {"wampler2", readFile(kData + "/wampler2.csv")},
                                        {"noint1", readFile(kData + "/noint1.csv")},
                                        {"noint2", readFile(kData + "/noint2.csv")},
                                        {"near5", readFile(kData + "/wide5.csv")}});
  const struct {
    const char* name;
    int nParms;
    std::string model;
    const NistLls* nist;
    double digits;
    int status = 0;  // an exact fit warns of its singular residual variance
  } cases[] = {
      {"norris", 2, "y = b0 + b1*x", &norris, 9},
      {"longley", 7, "y = b0 + b1*x1 + b2*x2 + b3*x3 + b4*x4 + b5*x5 + b6*x6", &longley, 9},
      {"wampler4", 6, "y = " + polynomial(5, "x"), &wampler4, 9},
      {"wide5", 6, "y = " + polynomial(5, "x"), nullptr, 9},
      {"sine6", 7, "y = " + polynomial(6, "x"), nullptr, 9},
      {"wampler1", 6, "y = " + polynomial(5, "x"), nullptr, 9, 1},
      {"wampler2", 6, "y = " + polynomial(5, "x"), nullptr, 9},
      {"noint1", 1, "y = b0*x", nullptr, 9},
      {"noint2", 1, "y = b0*x", nullptr, 9},
      // Not linear in b5 (near5 is wide5's data): refined from its
      // residuals in double, which hold 7 digits here; taken for linear,
      // its correction would put B5 at 1, 1e-6 (6 digits) from the solution.
      {"near5", 6, "y = " + polynomial(4, "x") + " + b5*x**5*(1 + 1e-6*b5)", nullptr, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Result r = e2e::runJson("model data=n." + std::string(c.name) + ";\n parms" + parmList(c.nParms) +
                                           ";\n " + c.model + ";\n fit y;\nrun;\n",
                                       "", "--lib n=" + dir);
    ASSERT_EQ(r.status, c.status) << r.out;
    const auto est = e2e::estimates(r.json, "OLS");
    const auto& want = ref.at(c.name);
    ASSERT_EQ(est.size(), want.size()) << r.out;
    for (const auto& [b, value] : want) {
      SCOPED_TRACE(b);
      const e2e::Estimate& got = est.at("B" + b.substr(1));
      EXPECT_GE(lre(got.est, value), c.digits) << got.est << " vs " << value;
      if (c.nist) {
        EXPECT_GE(lre(got.se, c.nist->sd.at("B" + b.substr(1))), 9.0) << got.se;
      }
      if (seRef.count(c.name)) {
        EXPECT_GE(lre(got.se, seRef.at(c.name).at(b)), 9.0) << got.se;
      }
    }
  }
}

// Two equations of different designs in one OLS fit: each is refined with
// its own rows, and neither disturbs the other.
TEST(LinearLre, TwoEquationsAtOnceKeepTheirDigits) {
  const auto ref = reference();
  std::istringstream w(readFile(kData + "/wide5.csv"));
  const NistLls wampler4 = readNistLls("Wampler4");
  std::istringstream a(wampler4.csv);
  std::string lw, la, csv = "x,y4,y5\n";
  std::getline(w, lw);
  std::getline(a, la);
  while (std::getline(w, lw) && std::getline(a, la)) {
    // wampler4 rows are "y,x"; wide5 rows are "x,y", on the same x.
    const std::string y4 = la.substr(0, la.find(',')), x = la.substr(la.find(',') + 1);
    ASSERT_EQ(x, lw.substr(0, lw.find(',')));
    csv += x + "," + y4 + "," + lw.substr(lw.find(',') + 1) + "\n";
  }
  const std::string dir = e2e::tempLib({{"both", csv}});
  const e2e::Result r = e2e::runJson("model data=n.both;\n parms" + parmList(6, "a") + parmList(6, "c") + ";\n y4 = " +
                                         polynomial(5, "x", "a") + ";\n y5 = " + polynomial(5, "x", "c") +
                                         ";\n fit y4 y5;\nrun;\n",
                                     "", "--lib n=" + dir);
  ASSERT_EQ(r.status, 0) << r.out;
  const auto est = e2e::estimates(r.json, "OLS");
  ASSERT_EQ(est.size(), 12u) << r.out;
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const std::string b = "b" + std::to_string(k);
    EXPECT_GE(lre(est.at("A" + std::to_string(k)).est, ref.at("wampler4").at(b)), 9.0);
    EXPECT_GE(lre(est.at("C" + std::to_string(k)).est, ref.at("wide5").at(b)), 9.0);
  }
}

}  // namespace
