#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host/format.h"
#include "host/msg.h"
#include "host/options.h"
#include "minihost/core/text.h"
#include "minihost/output/codes.h"
#include "minihost/output/numfmt.h"
#include "test/minihost/golden.h"
#include "test/minihost/output_fixture.h"

namespace {

using A = ObjAttr;

double kMissingForTest() {
  const uint64_t bits = 0xFFFFD10000000000ull;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

using goldentest::compareGolden;

void* newManager() {
  void* root = nullptr;
  EXPECT_EQ(qzObjectRootCreate(&root, nullptr, -1), 0);
  return sendFor(root, 147, {A::Text(143, "wyr", 3), A::Text(146, "manager", 7), A::Obj(144, nullptr)});
}

struct EstRow {
  char name[32];
  int32_t df;
  double est, se, p;
};

// The messages the module's builders send for a small run: a section, a
// group with a parameter table and a factoid, a matrix, a vector, a tree
// and a note.
void buildRun(void* mgr) {
  send(mgr, 439, {A::Int(0, 0), A::Int13(2558, 1), A::Int(440, 1), A::Int(148, -1),
                  A::Str(577, qzStringFromC("The Equation Fitting Procedure"))});
  send(mgr, 435);
  void* group = sendFor(mgr, 300, {A::Obj(144, nullptr), A::Str(138, qzStringFromC("OLS")),
                                   A::Str(296, qzStringFromC("Nonlinear OLS Summary"))});
  ASSERT_NE(group, nullptr);

  EstRow row{};
  void* t = sendFor(mgr, 147, {A::Text(143, "wyr", 3), A::Text(146, "data", 4), A::Obj(144, nullptr),
                               A::Int(148, -1), A::Str(296, qzStringFromC("Nonlinear OLS Parameter Estimates")),
                               A::Str(138, qzStringFromC("ParameterEstimates"))});
  ASSERT_NE(t, nullptr);
  send(t, 338, {A::Int(272, 9), A::Int(270, 0), A::Str(138, qzStringFromC("Parameter")),
                A::Str(296, qzStringFromC("Parameter")), A::Cell(285, row.name), A::Int(289, -32), A::Int(103, 6)});
  send(t, 338, {A::Int(272, 3), A::Int(270, 0), A::Str(138, qzStringFromC("DF")), A::Str(296, qzStringFromC("DF")),
                A::Cell(285, &row.df), A::Int(289, -32), A::Int(103, 3)});
  send(t, 338, {A::Int(272, 12), A::Int(270, 'Y'), A::Str(138, qzStringFromC("Estimate")),
                A::Str(296, qzStringFromC("Estimate")), A::Cell(285, &row.est), A::Int(289, -32), A::Int(103, 5)});
  send(t, 338, {A::Int(272, 8), A::Int(270, 4), A::Str(138, qzStringFromC("StdErr")),
                A::Str(296, qzStringFromC("Approx Std Err")), A::Cell(285, &row.se), A::Int(103, 5)});
  send(t, 338, {A::Str(340, qzStringFromC("PVALUE")), A::Str(138, qzStringFromC("Probt")),
                A::Str(296, qzStringFromC("Approx Pr > |t|")), A::Cell(285, &row.p), A::Int(289, -32),
                A::Int(103, 5)});
  send(t, 346, {A::Int(347, 5), A::Str(340, qzStringFromC("PVALUE6.4"))});
  send(t, 316, {A::Str(311, qzStringFromC("maxnaml")), A::Int(287, 12)});
  send(t, 298);
  void* pub = sendFor(mgr, 422, {A::Obj(0, nullptr), A::Obj(0, t),
                                 A::Str(339, qzStringFromC("kym.model.ParameterEstimates"))});
  ASSERT_NE(pub, nullptr);
  const EstRow rows[] = {{"a", 1, 1.23456789, 0.0123, 2.5e-9},
                         {"b_long_name", 1, -1234.5, 12.75, 0.0456},
                         {"c", 1, kMissingForTest(), 0.5, 0.999}};
  for (const EstRow& r : rows) {
    row = r;
    send(t, 329);
  }
  send(t, 299);
  send(mgr, 428, {A::Obj(0, pub)});

  void* f = sendFor(mgr, 147, {A::Text(143, "wyr", 3), A::Text(146, "factoid", 7), A::Obj(144, nullptr),
                               A::Int(148, -1), A::Str(339, qzStringFromC("kym.model.MemUsage")),
                               A::Str(138, qzStringFromC("MemUsage")), A::Str(267, qzStringFromC("Memory Usage")),
                               A::Str(296, qzStringFromC("Memory Usage")), A::Int(1864, 0)});
  ASSERT_NE(f, nullptr);
  send(f, 164, {A::Str(296, qzStringFromC("Memory Used")), A::Int4(287, 1024)});
  send(f, 164, {A::Str(296, qzStringFromC("Data Set")), A::Str(287, qzStringFromC("WORK.KLEIN")), A::Int(272, 10)});
  send(f, 164, {A::Str(296, qzStringFromC("Seconds")), A::Dbl(287, 0.0625), A::Str(340, qzStringFromC("BEST8."))});
  send(f, 299);
  send(group, 4);

  const double packed[] = {1.0, 0.5, 2.0, -0.25, 0.125, 3.0};
  HostString* labels[3] = {qzStringFromC("a"), qzStringFromC("b"), qzStringFromC("c")};
  send(mgr, 388, {A::Str(339, qzStringFromC("kym.model.CovB")), A::Str(138, qzStringFromC("CovB")),
                  A::Str(296, qzStringFromC("Covariance of Estimates")), A::Doubles(389, packed), A::Int(390, 3),
                  A::Int(391, 3), A::Text(105, "sc", 2), A::Int(278, 10), A::CStrings(409, labels),
                  A::CStrings(399, labels), A::Int(371, 2), A::Str(267, qzStringFromC("Covariance of Estimates")),
                  A::Int(280, 1), A::Int(366, 1), A::Char(396, 0), A::Char(397, 0),
                  A::Str(394, qzStringFromC("Covariance of Estimates"))});
  const double vec[] = {0.5, 1.5};
  send(mgr, 388, {A::Str(339, qzStringFromC("kym.model.vec")), A::Str(138, qzStringFromC("Gradient")),
                  A::Str(296, qzStringFromC("Gradient")), A::Doubles(389, vec), A::Int(390, 1), A::Int(391, 2),
                  A::Int(278, 8), A::CStrings(399, labels), A::Int(280, 0), A::Str(267, qzStringFromC("Gradient")),
                  A::Int(280, 1), A::Int(366, 1)});

  void* tree = sendFor(mgr, 147, {A::Text(143, "wyr", 3), A::Text(146, "datatree", 8), A::Obj(144, nullptr),
                                  A::Int(148, -1), A::Str(296, qzStringFromC("Model Equations")),
                                  A::Str(138, qzStringFromC("Equations"))});
  send(tree, 298, {A::Int(327, 25)});
  send(tree, 329, {A::Str(287, qzStringFromC("Model Equations")), A::Int(440, 1)});
  send(tree, 329, {A::Str(287, qzStringFromC("y =")), A::Int(440, 2)});
  send(tree, 329, {A::Str(287, qzStringFromC("a")), A::Int(440, 4)});
  void* tp = sendFor(mgr, 422, {A::Obj(0, nullptr), A::Obj(0, tree), A::Str(339, qzStringFromC("kym.model.Equations"))});
  send(tree, 299);
  send(mgr, 428, {A::Obj(0, tp)});

  send(mgr, 358, {A::Str(577, qzStringFromC("NOTE: At OLS Iteration 3 convergence criteria met.")), A::Char(273, 'c')});
  send(mgr, 439, {A::Int(0, 0), A::Int(442, 2)});
}

}  // namespace


TEST(OutputService, RecordedRunRendersTheGoldenListingAndJson) {
  OutputCapture cap;
  minihost::optionSet("LINESIZE", "80");
  minihost::optionSet("PAGESIZE", "200");
  void* mgr = newManager();
  ASSERT_NE(mgr, nullptr);
  buildRun(mgr);
  compareGolden("run_listing.txt", cap.listing());
  compareGolden("run_output.json", minihost::outputJson());
  minihost::optionSet("LINESIZE", "132");
  minihost::optionSet("PAGESIZE", "60");
}

TEST(OutputService, JsonCarriesRawValuesAndFormattedTexts) {
  OutputCapture cap;
  void* mgr = newManager();
  buildRun(mgr);
  const auto j = nlohmann::json::parse(minihost::outputJson());
  const auto& objs = j["objects"];
  ASSERT_TRUE(objs.is_array());
  const nlohmann::json* est = nullptr;
  for (const auto& o : objs)
    if (o["name"] == "ParameterEstimates") est = &o;
  ASSERT_NE(est, nullptr);
  EXPECT_EQ((*est)["kind"], "table");
  EXPECT_EQ((*est)["path"], "kym.model.ParameterEstimates");
  EXPECT_EQ((*est)["groups"], nlohmann::json::array({"OLS"}));
  const auto& rows = (*est)["rows"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0]["raw"], "a");
  EXPECT_EQ(rows[0][1]["raw"], 1);
  EXPECT_DOUBLE_EQ(rows[0][2]["raw"].get<double>(), 1.23456789);
  EXPECT_EQ(rows[0][4]["text"], "<.0001");
  EXPECT_EQ(rows[1][4]["text"], "0.0456");
  EXPECT_TRUE(rows[2][2]["raw"].is_null());  // missing
  EXPECT_EQ(rows[2][2]["text"], ".");
  EXPECT_EQ((*est)["columns"][4]["format"], "PVALUE6.4");
  // The matrix came packed: the upper triangle mirrors the lower one.
  const nlohmann::json* cov = nullptr;
  for (const auto& o : objs)
    if (o["name"] == "CovB") cov = &o;
  ASSERT_NE(cov, nullptr);
  EXPECT_EQ((*cov)["values"][0][2], -0.25);
  EXPECT_EQ((*cov)["values"][2][0], -0.25);
  EXPECT_EQ((*cov)["values"][1][1], 2.0);
  EXPECT_EQ((*cov)["rowLabels"], nlohmann::json::array({"a", "b", "c"}));
}

TEST(OutputService, UnknownAttributesAreKeptAndShown) {
  OutputCapture cap;
  void* mgr = newManager();
  void* f = sendFor(mgr, 147, {A::Text(143, "wyr", 3), A::Text(146, "factoid", 7), A::Obj(144, nullptr),
                               A::Int(4321, 7), A::Int(1864, 0)});
  ASSERT_NE(f, nullptr);
  send(f, 164, {A::Str(296, qzStringFromC("x")), A::Int(287, 1), A::Str(9999, qzStringFromC("odd"))});
  send(f, 299);
  const auto j = nlohmann::json::parse(minihost::outputJson());
  const auto& attrs = j["objects"][0]["attributes"];
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0]["code"], 4321);
  EXPECT_EQ(attrs[0]["codeName"], "unknown");
  EXPECT_EQ(attrs[0]["value"], "7");
  EXPECT_EQ(attrs[1]["codeName"], "anchor");
  EXPECT_EQ(attrs[2]["code"], 9999);
  EXPECT_EQ(attrs[2]["message"], 164);
  EXPECT_EQ(attrs[2]["value"], "odd");
}

TEST(OutputService, UnknownMessageIdHasNoHandler) {
  OutputCapture cap;
  void* mgr = newManager();
  EXPECT_EQ((uint32_t)send(mgr, 12345), 0x80008001u);
  // Every id of the protocol table is accepted by every object.
  int n = 0;
  const minihost::OutputCode* all = minihost::outputMessages(&n);
  EXPECT_GE(n, 20);
  for (int i = 0; i < n; ++i) {
    if (all[i].code == 4 || all[i].code == 175 || all[i].code == 147 || all[i].code == 300 || all[i].code == 446 || all[i].code == 422 ||
        all[i].code == 428 || all[i].code == 388 || all[i].code == 708)
      continue;  // need object slots or data
    EXPECT_GE(send(mgr, all[i].code), 0) << all[i].code;
  }
}

TEST(OutputService, DynamicVariablesAnswerAttributeQueries) {
  OutputCapture cap;
  void* mgr = newManager();
  void* t = sendFor(mgr, 147, {A::Text(146, "data", 4), A::Obj(144, nullptr)});
  send(t, 316, {A::Str(311, qzStringFromC("Esttype")), A::Str(287, qzStringFromC("OLS"))});
  std::vector<ObjAttr> q = {A::Str(0, qzStringFromC("Esttype")), A::make(0, kAttrAnswer)};
  ASSERT_EQ(send(t, 175, q), 0);
  const char* text = nullptr;
  const size_t n = qzStringText(q[1].value.s, &text);
  EXPECT_EQ(std::string(text, n), "OLS");
  std::vector<ObjAttr> q2 = {A::Str(0, qzStringFromC("Nope")), A::make(0, kAttrAnswer)};
  EXPECT_EQ((uint32_t)send(t, 175, q2), 0x80008026u);
}

TEST(OutputService, WideTablesSplitIntoPanelsRepeatingTheRowLabel) {
  OutputCapture cap;
  minihost::optionSet("LINESIZE", "64");   // the narrowest line
  void* mgr = newManager();
  char name[8] = "alpha";
  double v[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  void* t = sendFor(mgr, 147, {A::Text(146, "data", 4), A::Obj(144, nullptr), A::Str(296, qzStringFromC("Wide"))});
  send(t, 338, {A::Str(138, qzStringFromC("Name")), A::Str(296, qzStringFromC("Name")), A::Cell(285, name),
                A::Int(289, -32), A::Int(103, 6)});
  for (int i = 0; i < 12; ++i) {
    const std::string label = "Column" + std::to_string(i + 1);
    send(t, 338, {A::Int(272, 10), A::Int(270, 2), A::Str(138, qzStringFromC(label.c_str())),
                  A::Str(296, qzStringFromC(label.c_str())), A::Cell(285, &v[i]), A::Int(103, 5)});
  }
  send(t, 329);
  send(t, 299);
  minihost::optionSet("LINESIZE", "132");
  const std::string out = cap.listing();
  std::istringstream in(out);
  std::string line;
  int headers = 0;
  while (std::getline(in, line)) {
    EXPECT_LE(line.size(), 64u) << line;
    if (line.find("Name") != std::string::npos) ++headers;
  }
  EXPECT_GE(headers, 2);
  EXPECT_NE(out.find("6.00"), std::string::npos);
  EXPECT_NE(out.find("12.00"), std::string::npos);
}

TEST(OutputService, AnObjectThatDoesNotFitStartsANewPage) {
  OutputCapture cap;
  minihost::optionSet("PAGESIZE", "15");   // the shortest page
  minihost::kPrint.newPage();
  cap.skip = cap.listing().size() + cap.skip;
  void* mgr = newManager();
  for (int k = 0; k < 2; ++k) {
    void* f = sendFor(mgr, 147, {A::Text(146, "factoid", 7), A::Obj(144, nullptr), A::Str(296, qzStringFromC("F"))});
    for (int i = 0; i < 7; ++i) send(f, 164, {A::Str(296, qzStringFromC("label")), A::Int(287, i)});
    send(f, 299);
  }
  minihost::optionSet("PAGESIZE", "60");
  const std::string out = cap.listing();
  // The first factoid (10 lines) fits the new page; the second does not fit the 5 lines left.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\f'), 1);
  EXPECT_LT(out.find('\f'), out.rfind("label"));
  EXPECT_GT(out.find('\f'), out.find("label"));
}

TEST(NumberFormats, Table) {
  const double missing = kMissingForTest();
  struct Case {
    const char* fmt;
    double v;
    const char* want;
  };
  const Case cases[] = {
      {"BEST12.", 1.23456789, "  1.23456789"},
      {"BEST12.", 1234567, "     1234567"},
      {"BEST8.", 0.0625, "  0.0625"},
      {"BEST8.", 123456789012.0, "1.235E11"},
      {"BEST12.", 0.1 + 0.2, "         0.3"},
      {"BEST4.", 999.96, "1000"},
      {"BEST6.", -0.000012345, " -1E-5"},
      {"BEST12.", missing, "           ."},
      {"8.3", 3.14159, "   3.142"},
      {"8.3", -0.0001, "   0.000"},
      {"5.2", 123.456, "123.5"},
      {"6.", 42, "    42"},
      {"E10.", 12345.678, " 1.235E+04"},
      {"PVALUE6.4", 0.00001, "<.0001"},
      {"PVALUE6.4", 0.04567, "0.0457"},
      {"PVALUE6.4", 1, "1.0000"},
      {"PVALUE6.4", missing, "     ."},
      {"PNAME6.", 0.5, "0.5000"},
      {"PNAME6.", 0.00001, "<.0001"},
  };
  for (const Case& c : cases) EXPECT_EQ(minihost::formatNumber(c.fmt, c.v), c.want) << c.fmt << " " << c.v;
}

TEST(NumberFormats, SpecificationParsing) {
  struct Case {
    const char* text;
    bool ok;
    const char* name;
    int w, d;
  };
  const Case cases[] = {{"BEST12.", true, "BEST", 12, -1}, {"8.3", true, "", 8, 3},     {"pvalue6.4", true, "PVALUE", 6, 4},
                        {"$20.", true, "$", 20, -1},       {"PVALUE", true, "PVALUE", -1, -1}, {"12", false, "", 0, 0},
                        {"", false, "", 0, 0},             {"BEST12.x", false, "", 0, 0}};
  for (const Case& c : cases) {
    minihost::FormatSpec f;
    EXPECT_EQ(minihost::parseFormatSpec(c.text, f), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(f.name, c.name) << c.text;
    EXPECT_EQ(f.width, c.w) << c.text;
    EXPECT_EQ(f.decimals, c.d) << c.text;
  }
  // Through the host's parser: the name without a terminator, -1 for parts not given.
  FormatSpecRequest req{};
  req.setText("BEST12.", 7);
  char name[257];
  std::memset(name, ' ', sizeof name);
  int16_t w = 0, d = 0;
  EXPECT_EQ(qzFormatSpecParse(&req, name, &w, &d), 0);
  EXPECT_EQ(std::string(name, 5), "BEST ");
  EXPECT_EQ(w, 12);
  EXPECT_EQ(d, -1);
}

TEST(OutputService, RowPartsAreListedAsTheyComeInTheSameColumns) {
  OutputCapture cap;
  void* mgr = newManager();
  int32_t iter = 0;
  double obj = 0;
  void* t = sendFor(mgr, 147, {A::Text(146, "data", 4), A::Obj(144, nullptr), A::Str(296, qzStringFromC("Iterations")),
                               A::Int(332, 1)});
  send(t, 338, {A::Int(272, 3), A::Int(270, 0), A::Str(138, qzStringFromC("Iter")), A::Str(296, qzStringFromC("Iter")),
                A::Cell(285, &iter), A::Int(103, 3)});
  send(t, 338, {A::Int(272, 12), A::Int(270, 'Y'), A::Str(138, qzStringFromC("Objective")),
                A::Str(296, qzStringFromC("Objective")), A::Cell(285, &obj), A::Int(103, 5)});
  send(t, 298);
  std::vector<size_t> afterPart;
  for (int i = 0; i < 3; ++i) {
    void* part = sendFor(mgr, 422, {A::Obj(0, nullptr), A::Obj(0, t), A::Str(339, qzStringFromC("kym.model.IterHistory"))});
    iter = i;
    obj = i == 2 ? 123456.789 : 1.0 / (i + 1);
    send(t, 329);
    send(t, 299, {A::Int(300, 1)});
    send(mgr, 428, {A::Obj(0, part)});
    afterPart.push_back(cap.listing().size());
  }
  send(t, 299, {A::Int(291, 1)});
  const std::string out = cap.listing();
  // Every part reached the listing when it was complete, the header once.
  EXPECT_LT(afterPart[0], afterPart[1]);
  EXPECT_LT(afterPart[1], afterPart[2]);
  EXPECT_EQ(out.size(), afterPart[2]);
  EXPECT_EQ(out.find("Objective"), out.rfind("Objective"));
  std::vector<std::string> rows;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find_first_of("0123456789") != std::string::npos) rows.push_back(line);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].size(), rows[2].size());  // right-aligned in the same column
  const auto j = nlohmann::json::parse(minihost::outputJson());
  EXPECT_EQ(j["objects"][0]["rows"].size(), 3u);
  EXPECT_EQ(j["objects"][0]["path"], "kym.model.IterHistory");
}

TEST(OutputService, HiddenPublicationsAndDataObjectsStayOutOfTheListing) {
  OutputCapture cap;
  void* mgr = newManager();
  double v = 1;
  void* t = sendFor(mgr, 147, {A::Text(146, "data", 4), A::Obj(144, nullptr), A::Str(296, qzStringFromC("Hidden"))});
  send(t, 338, {A::Str(138, qzStringFromC("V")), A::Cell(285, &v), A::Int(103, 5)});
  send(t, 298);
  void* p = sendFor(mgr, 422, {A::Obj(0, nullptr), A::Obj(0, t), A::Str(339, qzStringFromC("base.template.table")),
                               A::Int13(2640, 1), A::Obj(784, nullptr)});
  send(t, 329);
  send(t, 299);
  send(mgr, 428, {A::Obj(0, p)});
  void* d = sendFor(mgr, 147, {A::Text(146, "data", 4), A::Obj(144, nullptr)});
  send(d, 318, {A::Text(319, "WORK", 4), A::Text(320, "_PLOTDATA", 9)});
  send(d, 346, {A::Str(348, qzStringFromC("DATE")), A::Str(340, qzStringFromC("DATE9.")),
                A::Str(296, qzStringFromC("Date")), A::Str(138, qzStringFromC("Id"))});
  send(d, 323);
  send(d, 299);
  EXPECT_EQ(cap.listing(), "");
  const auto j = nlohmann::json::parse(minihost::outputJson());
  EXPECT_EQ(j["objects"][0]["hidden"], true);
  EXPECT_EQ(j["objects"][0]["rows"].size(), 1u);
  EXPECT_EQ(j["objects"][1]["kind"], "data");
  EXPECT_EQ(j["objects"][1]["dataSet"], "WORK._PLOTDATA");
  EXPECT_EQ(j["objects"][1]["columns"][0]["format"], "DATE9.");
}

TEST(OutputListing, ASectionWithNothingUnderItLeavesNoTitle) {
  OutputCapture cap;
  minihost::OutItem first, second, note;
  first.kind = "section";
  first.title = "First Title";
  second.kind = "section";
  second.title = "Second Title";
  note.kind = "note";
  note.text = "Something under the second section.";
  minihost::listObject(first);
  minihost::listObject(second);
  minihost::listObject(note);
  const std::string l = cap.listing();
  EXPECT_EQ(l.find("First Title"), std::string::npos) << l;
  ASSERT_NE(l.find("Second Title"), std::string::npos) << l;
  EXPECT_LT(l.find("Second Title"), l.find("Something under"));
}

// A cell longer than the line goes on in continuation lines: every word
// of it is in the listing and no line passes LINESIZE.
TEST(OutputListing, AValueLongerThanTheLineWraps) {
  OutputCapture cap;
  minihost::optionSet("LINESIZE", "64");
  std::string text;
  for (int i = 0; i < 40; ++i) text += "dep" + std::to_string(i) + " ";
  text += "last";
  std::vector<char> cell(text.begin(), text.end());
  void* mgr = newManager();
  void* t = sendFor(mgr, 147, {A::Text(146, "data", 4), A::Obj(144, nullptr), A::Str(296, qzStringFromC("Deps"))});
  send(t, 338, {A::Str(138, qzStringFromC("Depends on")), A::Str(296, qzStringFromC("Depends on")),
                A::Cell(285, cell.data()), A::Int(289, -(int)cell.size()), A::Int(103, 6)});
  send(t, 329);
  send(t, 299);
  minihost::optionSet("LINESIZE", "132");
  const std::string out = cap.listing();
  std::istringstream in(out);
  std::string line, joined;
  while (std::getline(in, line)) {
    EXPECT_LE(line.size(), 64u) << line;
    joined += line + " ";
  }
  for (int i = 0; i < 40; ++i)
    EXPECT_NE(joined.find(" dep" + std::to_string(i) + " "), std::string::npos) << i << "\n" << out;
  EXPECT_NE(joined.find(" last "), std::string::npos) << out;
}

// Random bytes, most of them not UTF-8, as titles, labels and cell texts:
// the JSON text is always well-formed, and the cleaned text keeps every
// well-formed sequence.
TEST(OutputFuzz, TextsThatAreNotUtf8GiveWellFormedJson) {
  uint64_t state = 45;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (unsigned)(state >> 33);
  };
  const char* pieces[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3", "\xe2\x82", "\xf0\x9f", "\x80",
                          "\xbf", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "\xfe", "a", "\"", "\\", "<"};
  for (int round = 0; round < 200; ++round) {
    std::string s;
    const unsigned n = 1 + next() % 12;
    for (unsigned k = 0; k < n; ++k) {
      if (next() % 3 == 0) s += (char)(1 + next() % 255);
      else s += pieces[next() % std::size(pieces)];
    }
    const std::string clean = minihost::utf8Clean(s);
    EXPECT_EQ(minihost::utf8Clean(clean), clean);
    EXPECT_NO_THROW((void)nlohmann::json(clean).dump()) << round;
    OutputCapture cap;
    std::vector<char> cell(s.begin(), s.end());
    void* mgr = newManager();
    void* t = sendFor(mgr, 147, {A::Text(146, "data", 4), A::Obj(144, nullptr), A::Str(296, qzStringFromC(s.c_str()))});
    send(t, 338, {A::Str(138, qzStringFromC(s.c_str())), A::Str(296, qzStringFromC("x")), A::Cell(285, cell.data()),
                  A::Int(289, -(int)cell.size()), A::Int(103, 6)});
    send(t, 329);
    send(t, 299);
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(minihost::outputJson())) << round;
    EXPECT_FALSE(j["objects"].empty());
  }
  // Well-formed texts pass unchanged; each bad byte becomes one U+FFFD.
  EXPECT_EQ(minihost::utf8Clean("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
  EXPECT_EQ(minihost::utf8Clean("caf\xe9"), "caf\xef\xbf\xbd");
  EXPECT_EQ(minihost::utf8Clean("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(minihost::utf8Clean("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
}
