// The catalog form of a stored model (CMPMODEL=CATALOG): the entries
// <MODNAME=>.MODPARMS (the "Model State" list tree) and <MODNAME=>.MODEL
// (the compiled program's records) in the catalog of the OUTCAT= name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "csv_support.h"
#include "run_support.h"
#include "tempdir_fixture.h"
#include "test/e2e/json_support.h"

namespace {

using json = e2e::Json;
namespace fs = std::filesystem;

std::string upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char above 0x7F can hold.
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

// The file of `name` in `dir`, found without regard to case; empty when none.
fs::path findCaseless(const fs::path& dir, const std::string& name) {
  // With an error_code the iterator does not throw on a missing directory but equals the end, so a
  // catalog that was never created gives the empty path. Directory order is unspecified: if two
  // names differed only in case, either could be returned.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (upper(e.path().filename().string()) == upper(name)) return e.path();
  return {};
}

// The item of a stored list (an array of {n, k, v}) by name, without regard to case.
const json* item(const json& list, const std::string& name) {
  // The result points into the caller's list, so the parsed document must outlive it. If a name
  // occurs twice, the first item wins.
  for (const json& it : list)
    if (upper(it["n"].get<std::string>()) == upper(name)) return &it;
  return nullptr;
}

// The stored text of a byte string (each byte one code point).
std::string bytes(const json& v) {
  std::string out;
  const std::string s = v.get<std::string>();
  // Undoes UTF-8 for code points up to U+00FF. ASCII passes through; otherwise the low two bits of
  // the lead byte and the low six of the next make one byte. For example C3 A9 gives (3 << 6) |
  // 0x29 = 0xE9. The ++i consumes the second byte, so the text must hold no longer sequences.
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = (unsigned char)s[i];
    if (c < 0x80) out.push_back((char)c);
    else out.push_back((char)(((c & 3) << 6) | ((unsigned char)s[++i] & 0x3F)));
  }
  return out;
}

std::vector<std::string> texts(const json& list) {
  std::vector<std::string> out;
  for (const json& it : list) out.push_back(bytes(it["v"]));
  return out;
}

std::vector<double> numbers(const json& list) {
  std::vector<double> out;
  for (const json& it : list) out.push_back(it["v"].get<double>());
  return out;
}

// y = 1 + 0.5 x + noise, 24 rows.
std::string data() {
  std::string t = "x,y\n";
  // A fixed seed makes the data the same in every run; the unsigned arithmetic wraps by
  // definition. The shift by 8 drops the low bits, which repeat quickly in such a generator. x
  // falls in 0.00 to 9.99 and the noise u in -1.25 to 1.2475.
  unsigned s = 4242;
  for (int i = 0; i < 24; ++i) {
    s = s * 1103515245u + 12345u;
    const double x = (s >> 8) % 1000 / 100.0;
    s = s * 1103515245u + 12345u;
    const double u = ((int)((s >> 8) % 1000) - 500) / 400.0;
    char line[64];
    std::snprintf(line, sizeof line, "%.2f,%.3f\n", x, 1 + 0.5 * x + u);
    t += line;
  }
  return t;
}

class CatalogStoreE2E : public e2e::TempDirTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first: the paths below hang on root_, and an ofstream creates no
    // directories, so lib must exist before d.csv is written.
    TempDirTest::SetUp();
    fs::create_directories(root_ / "work");
    std::ofstream(root_ / "lib" / "d.csv") << data();
  }
  e2e::Result run(const std::string& fitOptions, const std::string& storage = "CATALOG") {
    // The options land after the slash of the FIT statement, so a caller can pass OUTCAT= and
    // print options in one string. RESTRICT ties b to a, which gives the tests a relation to check
    // in the stored estimates. Each call overwrites p.tvx.
    const std::string prog = "model data=d.d;\n  parms a b;\n  label a = 'Intercept';\n  y = a + b*x;\n"
                             "  restrict b = 0.5 * a;\n  fit y / " +
                             fitOptions + ";\nrun;\n";
    std::ofstream(root_ / "p.tvx") << prog;
    return e2e::run("", (root_ / "p.tvx").string(),
                    "--lib d=" + (root_ / "lib").string() + " --work " + (root_ / "work").string() +
                        " --option CMPMODEL=" + storage);
  }
  json entry(const std::string& catalog, const std::string& name) {
    const fs::path cat = findCaseless(root_ / "lib", catalog + ".cat");
    // A missing catalog or entry gives a null value, and text that does not parse gives a
    // discarded one, since exceptions are switched off below. Both fail is_object(), so callers
    // assert that before they index.
    if (cat.empty()) return json();
    const fs::path p = findCaseless(cat, name);
    if (p.empty()) return json();
    std::ifstream in(p, std::ios::binary);
    return json::parse(in, nullptr, false);
  }
};

TEST_F(CatalogStoreE2E, FittedModelIsStoredAsAListTreeWithItsProgram) {
  const e2e::Result r = run("ols outest=d.e outcat=(d.mcat modname=k1 modlabel='first model') hccme=1 "
                            "chow=(8 12) pchow=(10) noprint");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("NOTE: The model K1 was stored in the catalog D.MCAT as the entries K1.MODPARMS and "
                       "K1.MODEL."),
            std::string::npos)
      << r.out;

  const json state = entry("mcat", "K1.MODPARMS");
  ASSERT_TRUE(state.is_object()) << r.out;
  EXPECT_EQ(state["name"], "Model State");
  ASSERT_EQ(state["tree"].size(), 1u);
  const json& k1 = state["tree"][0];
  EXPECT_EQ(k1["n"], "K1");
  const json& m = k1["v"];
  EXPECT_EQ(bytes((*item(m, "label"))["v"]), "first model");
  EXPECT_EQ((*item(m, "modelfile"))["v"], "K1.MODEL");
  // Both declared parameters count, although the restriction leaves only one of them free.
  EXPECT_EQ((*item(m, "nparms"))["v"], 2);
  EXPECT_EQ(texts((*item(m, "equation"))["v"]), std::vector<std::string>{"Y"});
  // the RESTRICT statement's text, in pieces
  const json* restricts = item(m, "Restrict");
  ASSERT_NE(restricts, nullptr);
  ASSERT_EQ((*restricts)["v"].size(), 1u);
  EXPECT_EQ((*restricts)["v"][0]["n"], "restrict1");

  const json* est = item(m, "Estimates");
  ASSERT_NE(est, nullptr);
  const json& e = (*est)["v"];
  EXPECT_EQ(texts((*item(e, "parm"))["v"]), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ((*item(e, "nobs"))["v"], 24);
  EXPECT_EQ(bytes((*item((*item(e, "est_method"))["v"], "method"))["v"]), "OLS");
  // One triangle of the symmetric matrix is kept, n(n+1)/2 values: 2 * 3 / 2 = 3.
  EXPECT_EQ((*item(e, "parmcov"))["v"].size(), 3u);  // packed 2 x 2
  EXPECT_EQ(numbers((*item(e, "SMatrix"))["v"]).size(), 1u);
  // the estimates agree with OUTEST=
  const e2e::Csv outest = e2e::readCsv(root_ / "lib" / "E.csv");
  ASSERT_EQ(outest.rows.size(), 1u);
  const std::vector<double> parmest = numbers((*item(e, "parmest"))["v"]);
  ASSERT_EQ(parmest.size(), 2u);
  // The tolerance grows with the estimate: about 1e-9 near zero, and 1.01e-7 for an estimate of
  // 100.
  EXPECT_NEAR(parmest[0], outest.num(0, "A"), 1e-9 * (1 + std::fabs(parmest[0])));
  EXPECT_NEAR(parmest[1], outest.num(0, "B"), 1e-9 * (1 + std::fabs(parmest[1])));
  EXPECT_NEAR(parmest[1], 0.5 * parmest[0], 1e-9);  // the restriction held
  // options kept in full: HCCME=, SINGULAR=, the CHOW= and PCHOW= points
  const json& mo = (*item(e, "min_options"))["v"];
  EXPECT_EQ((*item(mo, "hccme"))["v"], 2.0);  // HCCME= kind plus 1
  ASSERT_NE(item(mo, "singular"), nullptr);
  EXPECT_EQ((*item(mo, "singular"))["k"], "N");
  const json& po = (*item(e, "print_options"))["v"];
  EXPECT_EQ(numbers((*item(po, "chowpnts"))["v"]), (std::vector<double>{8, 12}));
  EXPECT_EQ(numbers((*item(po, "pchowpnts"))["v"]), (std::vector<double>{10}));
  EXPECT_EQ(bytes((*item((*item(e, "data_options"))["v"], "data="))["v"]), "D.D");

  // The program entry: the program's records, the model source among them.
  const json prog = entry("mcat", "K1.MODEL");
  ASSERT_TRUE(prog.is_object());
  EXPECT_EQ(prog["name"], "Model Program");
  // The source records are joined as dumped JSON and searched as one string, so the test does not
  // depend on which record holds the equation. None of the characters in a + b*x is escaped in
  // JSON, so the text is found as written.
  std::string source;
  bool header = false;
  for (const json& rec : prog["tree"]) {
    const std::string type = bytes((*item(rec["v"], "type"))["v"]);
    header = header || type == "Program";
    if (type == "ProgramSource") source += rec.dump();
  }
  EXPECT_TRUE(header);
  EXPECT_NE(source.find("a + b*x"), std::string::npos) << source;
}

// OUTSPEC= and OUTCAT= into one catalog under one name: the specification,
// the fitted model and the program, three entries.
TEST_F(CatalogStoreE2E, SpecificationAndFitGiveThreeEntries) {
  // This test writes its own program because run() has no place for OUTSPEC= on the MODEL
  // statement. Both requests use the name K3, so they share the entry K3.MODEL, which is why three
  // entries result and not four.
  const std::string prog = "model data=d.d outspec=(d.mcat modname=k3);\n  parms a b;\n  y = a + b*x;\n"
                           "  fit y / ols outcat=(d.mcat modname=k3) noprint;\nrun;\n";
  std::ofstream(root_ / "p.tvx") << prog;
  const e2e::Result r = e2e::run("", (root_ / "p.tvx").string(),
                                 "--lib d=" + (root_ / "lib").string() + " --work " + (root_ / "work").string() +
                                     " --option CMPMODEL=CATALOG");
  ASSERT_EQ(r.status, 0) << r.out;
  const fs::path cat = findCaseless(root_ / "lib", "mcat.cat");
  ASSERT_FALSE(cat.empty()) << r.out;
  std::vector<std::string> entries;
  // Files ending in .label are left out of the count. The names are upper-cased and then sorted,
  // because neither their case on disk nor the directory order is fixed.
  for (const auto& e : fs::directory_iterator(cat))
    if (e.path().extension() != ".label") entries.push_back(upper(e.path().filename().string()));
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"K3.MODEL", "K3.MODPARMS", "K3.MODSPEC"})) << r.out;
  // the specification holds the model's lists and no fit
  const json spec = entry("mcat", "K3.MODSPEC");
  ASSERT_TRUE(spec.is_object());
  const json& m = spec["tree"][0]["v"];
  EXPECT_EQ(texts((*item(m, "parm"))["v"]), (std::vector<std::string>{"A", "B"}));
  // A null pointer is the expected result here: the specification is stored without the items that
  // the fitted model's entry carries.
  EXPECT_EQ(item(m, "Estimates"), nullptr);
  EXPECT_EQ(item(m, "nparms"), nullptr);
  EXPECT_NE(r.out.find("as the entries K3.MODSPEC and K3.MODEL."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("as the entries K3.MODPARMS and K3.MODEL."), std::string::npos) << r.out;
}

TEST_F(CatalogStoreE2E, RefusedNamesStoreNothing) {
  // The name 9k begins with a digit. Besides the error, the test checks that not even the catalog
  // directory is left behind.
  const e2e::Result r = run("ols outcat=(d.mcat modname=9k) noprint");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("ERROR"), std::string::npos) << r.out;
  EXPECT_TRUE(findCaseless(root_ / "lib", "mcat.cat").empty()) << r.out;
}

TEST_F(CatalogStoreE2E, OtherStorageKindsWriteNoCatalog) {
  // Status 0 matters as much as the absent catalog: a store that falls back to the catalog form
  // warns and ends with status 1, as StoreFallsBackToTheCatalogForm expects. Both passes use the
  // same lib directory, so the second runs on top of what the first stored.
  for (const char* storage : {"XML", "BOTH"}) {
    SCOPED_TRACE(storage);
    const e2e::Result r = run("ols outcat=(d.mcat modname=k1) noprint", storage);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(findCaseless(root_ / "lib", "mcat.cat").empty()) << r.out;
  }
}

}  // namespace
