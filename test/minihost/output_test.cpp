/*
 * Sends numbered messages with attribute lists to objects of the output service and checks the two
 * results: the text listing read from OutputCapture and the JSON from outputJson. Tests of the
 * service start from a manager object, which makes tables, factoids and trees through message 147.
 * A table is given columns bound to addresses of the test's own variables, so a row is sent by
 * filling those variables and then sending message 329; message 299 ends the rows. LINESIZE and
 * PAGESIZE outlive a test, so a test that changes them sets them back to 132 and 60. The number
 * format, section title and text cleaning checks call the service's functions directly.
 */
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

// Builds the missing value from its bits, because no numeric literal can express it. With all
// exponent bits set and a fraction that is not zero it is a NaN, so it can't be compared with ==;
// the tests check what it turns into, "." as text and null in JSON.
double kMissingForTest() {
  const uint64_t bits = 0xFFFFD10000000000ull;
  double d;
  // Copying the bytes keeps the pattern exactly and avoids the undefined behaviour of reading an
  // integer through a double pointer.
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

using goldentest::compareGolden;

// Two steps: the host creates a root object, then message 147 sent to the root makes the manager,
// which comes back through the kOaNewObject slot. The check is an EXPECT because the ASSERT macros
// of googletest work only in functions that return void.
void* newManager() {
  void* root = nullptr;
  EXPECT_EQ(qzObjectRootCreate(&root, nullptr, -1), 0);
  return sendFor(root, 147, {A::Text(kOaSystem, "wyr", 3), A::Text(kOaObjectKind, "manager", 7), A::Obj(kOaNewObject, nullptr)});
}

// Buffer for one row of the parameter table. The columns are bound to the addresses of its
// members, so one instance serves all rows.
struct EstRow {
  char name[32];
  int32_t df;
  double est, se, p;
};

// The messages the module's builders send for a small run: a section, a
// group with a parameter table and a factoid, a matrix, a vector, a tree
// and a note.
void buildRun(void* mgr) {
  // Opens the section at level 1. The last message of this function has the same id but carries
  // kOaCloseLevel and no title.
  send(mgr, 439, {A::Int(kOaUncoded, 0), A::Int13(kOaSectionFlag, 1), A::Int(kOaLevel, 1), A::Int(kOaParentLevel, -1),
                  A::Str(kOaText, qzStringFromC("The Equation Fitting Procedure"))});
  send(mgr, 435);
  // The table and the factoid below are sent while this group is open, and the JSON test expects
  // the table to list exactly this name, OLS, in its groups.
  void* group = sendFor(mgr, 300, {A::Obj(kOaNewObject, nullptr), A::Str(kOaName, qzStringFromC("OLS")),
                                   A::Str(kOaLabel, qzStringFromC("Nonlinear OLS Summary"))});
  ASSERT_NE(group, nullptr);

  // Must stay alive and in place until the table has been sent message 299, since the columns hold
  // pointers into it.
  EstRow row{};
  void* t = sendFor(mgr, 147, {A::Text(kOaSystem, "wyr", 3), A::Text(kOaObjectKind, "data", 4), A::Obj(kOaNewObject, nullptr),
                               A::Int(kOaParentLevel, -1), A::Str(kOaLabel, qzStringFromC("Nonlinear OLS Parameter Estimates")),
                               A::Str(kOaName, qzStringFromC("ParameterEstimates"))});
  ASSERT_NE(t, nullptr);
  // The column type has to agree with the C type behind the cell: here 6 goes with characters, 3
  // with int32_t and 5 with double. The text length is given as a negative byte count, -32 for the
  // 32 bytes of name.
  send(t, 338, {A::Int(kOaWidth, 9), A::Int(kOaDecimals, 0), A::Str(kOaName, qzStringFromC("Parameter")),
                A::Str(kOaLabel, qzStringFromC("Parameter")), A::Cell(kOaCell, row.name), A::Int(kOaTextLength, -32), A::Int(kOaColumnType, 6)});
  send(t, 338, {A::Int(kOaWidth, 3), A::Int(kOaDecimals, 0), A::Str(kOaName, qzStringFromC("DF")), A::Str(kOaLabel, qzStringFromC("DF")),
                A::Cell(kOaCell, &row.df), A::Int(kOaTextLength, -32), A::Int(kOaColumnType, 3)});
  // The decimals attribute carries the character 'Y' here instead of a digit count.
  send(t, 338, {A::Int(kOaWidth, 12), A::Int(kOaDecimals, 'Y'), A::Str(kOaName, qzStringFromC("Estimate")),
                A::Str(kOaLabel, qzStringFromC("Estimate")), A::Cell(kOaCell, &row.est), A::Int(kOaTextLength, -32), A::Int(kOaColumnType, 5)});
  send(t, 338, {A::Int(kOaWidth, 8), A::Int(kOaDecimals, 4), A::Str(kOaName, qzStringFromC("StdErr")),
                A::Str(kOaLabel, qzStringFromC("Approx Std Err")), A::Cell(kOaCell, &row.se), A::Int(kOaColumnType, 5)});
  send(t, 338, {A::Str(kOaFormat, qzStringFromC("PVALUE")), A::Str(kOaName, qzStringFromC("Probt")),
                A::Str(kOaLabel, qzStringFromC("Approx Pr > |t|")), A::Cell(kOaCell, &row.p), A::Int(kOaTextLength, -32),
                A::Int(kOaColumnType, 5)});
  // Changes a column that is already defined. Column numbers count from 1, so 5 is Probt, and its
  // format goes from PVALUE to PVALUE6.4; the JSON test reads this back from columns[4], which
  // counts from 0.
  send(t, 346, {A::Int(kOaColumnNumber, 5), A::Str(kOaFormat, qzStringFromC("PVALUE6.4"))});
  send(t, 316, {A::Str(kOaDynamicName, qzStringFromC("maxnaml")), A::Int(kOaValue, 12)});
  send(t, 298);
  // Publishes the table under a path. The table was made without one, so the path that the JSON
  // test finds on it comes from here. The returned object is handed back in message 428 once the
  // rows are finished.
  void* pub = sendFor(mgr, 422, {A::Obj(kOaUncoded, nullptr), A::Obj(kOaUncoded, t),
                                 A::Str(kOaPath, qzStringFromC("kym.model.ParameterEstimates"))});
  ASSERT_NE(pub, nullptr);
  // The values are picked for their texts: 2.5e-9 lies below the smallest p-value that four
  // decimals can show and becomes "<.0001", 0.0456 prints as it is, and the missing estimate
  // becomes ".".
  const EstRow rows[] = {{"a", 1, 1.23456789, 0.0123, 2.5e-9},
                         {"b_long_name", 1, -1234.5, 12.75, 0.0456},
                         {"c", 1, kMissingForTest(), 0.5, 0.999}};
  for (const EstRow& r : rows) {
    // Copies into the bound buffer instead of sending r itself: the columns know only the address
    // of row, so without this copy each message 329 would send the old values again.
    row = r;
    send(t, 329);
  }
  send(t, 299);
  send(mgr, 428, {A::Obj(kOaUncoded, pub)});

  // Unlike the table, the factoid gets its path when it is made and needs no publication messages.
  void* f = sendFor(mgr, 147, {A::Text(kOaSystem, "wyr", 3), A::Text(kOaObjectKind, "factoid", 7), A::Obj(kOaNewObject, nullptr),
                               A::Int(kOaParentLevel, -1), A::Str(kOaPath, qzStringFromC("kym.model.MemUsage")),
                               A::Str(kOaName, qzStringFromC("MemUsage")), A::Str(kOaHeading, qzStringFromC("Memory Usage")),
                               A::Str(kOaLabel, qzStringFromC("Memory Usage")), A::Int(kOaAnchor, 0)});
  ASSERT_NE(f, nullptr);
  // The three entries cover an integer, a string and a double with a format. BEST8. is eight wide,
  // so 0.0625 becomes "  0.0625".
  send(f, 164, {A::Str(kOaLabel, qzStringFromC("Memory Used")), A::Int4(kOaValue, 1024)});
  send(f, 164, {A::Str(kOaLabel, qzStringFromC("Data Set")), A::Str(kOaValue, qzStringFromC("WORK.KLEIN")), A::Int(kOaWidth, 10)});
  send(f, 164, {A::Str(kOaLabel, qzStringFromC("Seconds")), A::Dbl(kOaValue, 0.0625), A::Str(kOaFormat, qzStringFromC("BEST8."))});
  send(f, 299);
  send(group, 4);

  // Lower triangle of a symmetric 3 by 3 matrix, row by row: 1.0, then 0.5 2.0, then -0.25 0.125
  // 3.0. That is 3 * 4 / 2 = 6 numbers instead of 9, so the row and column counts alone do not
  // give the length of this array.
  const double packed[] = {1.0, 0.5, 2.0, -0.25, 0.125, 3.0};
  // The same three strings label the rows and the columns of the matrix, and the columns of the
  // vector after it.
  HostString* labels[3] = {qzStringFromC("a"), qzStringFromC("b"), qzStringFromC("c")};
  send(mgr, 388, {A::Str(kOaPath, qzStringFromC("kym.model.CovB")), A::Str(kOaName, qzStringFromC("CovB")),
                  A::Str(kOaLabel, qzStringFromC("Covariance of Estimates")), A::Doubles(kOaData, packed), A::Int(kOaRows, 3),
                  A::Int(kOaColumns, 3), A::Text(kOaLayout, "sc", 2), A::Int(kOaCellWidth, 10), A::CStrings(kOaRowLabelTexts, labels),
                  A::CStrings(kOaColumnLabelTexts, labels), A::Int(kOaMatrixKind, 2), A::Str(kOaHeading, qzStringFromC("Covariance of Estimates")),
                  A::Int(kOaShowLabels, 1), A::Int(kOaShowValues, 1), A::Char(kOaRowHeader, 0), A::Char(kOaColumnHeader, 0),
                  A::Str(kOaTitle, qzStringFromC("Covariance of Estimates"))});
  // Sent without a layout attribute, so the data is full, not packed: 1 row by 2 columns takes
  // exactly these two numbers.
  const double vec[] = {0.5, 1.5};
  send(mgr, 388, {A::Str(kOaPath, qzStringFromC("kym.model.vec")), A::Str(kOaName, qzStringFromC("Gradient")),
                  A::Str(kOaLabel, qzStringFromC("Gradient")), A::Doubles(kOaData, vec), A::Int(kOaRows, 1), A::Int(kOaColumns, 2),
                  A::Int(kOaCellWidth, 8), A::CStrings(kOaColumnLabelTexts, labels), A::Int(kOaShowLabels, 0), A::Str(kOaHeading, qzStringFromC("Gradient")),
                  A::Int(kOaShowLabels, 1), A::Int(kOaShowValues, 1)});

  // A tree has no columns. Its nodes arrive through message 329, as table rows do, but each
  // carries its own text and level.
  void* tree = sendFor(mgr, 147, {A::Text(kOaSystem, "wyr", 3), A::Text(kOaObjectKind, "datatree", 8), A::Obj(kOaNewObject, nullptr),
                                  A::Int(kOaParentLevel, -1), A::Str(kOaLabel, qzStringFromC("Model Equations")),
                                  A::Str(kOaName, qzStringFromC("Equations"))});
  send(tree, 298, {A::Int(kOaTreeWidth, 25)});
  send(tree, 329, {A::Str(kOaValue, qzStringFromC("Model Equations")), A::Int(kOaLevel, 1)});
  send(tree, 329, {A::Str(kOaValue, qzStringFromC("y =")), A::Int(kOaLevel, 2)});
  // The level goes from 2 straight to 4, so the run also covers a node whose depth grows by more
  // than one step.
  send(tree, 329, {A::Str(kOaValue, qzStringFromC("a")), A::Int(kOaLevel, 4)});
  // Here the publication starts after the nodes were sent but before message 299, while the table
  // was published before its first row. The golden run thus covers both orders.
  void* tp = sendFor(mgr, 422, {A::Obj(kOaUncoded, nullptr), A::Obj(kOaUncoded, tree), A::Str(kOaPath, qzStringFromC("kym.model.Equations"))});
  send(tree, 299);
  send(mgr, 428, {A::Obj(kOaUncoded, tp)});

  send(mgr, 358, {A::Str(kOaText, qzStringFromC("NOTE: At OLS Iteration 3 convergence criteria met.")), A::Char(kOaFootnoteStyle, 'c')});
  send(mgr, 439, {A::Int(kOaUncoded, 0), A::Int(kOaCloseLevel, 2)});
}

}  // namespace


// Compares complete outputs with stored files, so a change in spacing or in the order of JSON
// fields may show up here before any other test. The line and page size are fixed first because
// the layout of the listing depends on them.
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

// Sends the same run as the golden test but picks out single values, so a failure names the field
// that changed. In a row, "raw" keeps the value as a number, a string or null, while "text" is
// what the format made of it.
TEST(OutputService, JsonCarriesRawValuesAndFormattedTexts) {
  OutputCapture cap;
  void* mgr = newManager();
  buildRun(mgr);
  const auto j = nlohmann::json::parse(minihost::outputJson());
  const auto& objs = j["objects"];
  ASSERT_TRUE(objs.is_array());
  // Points into j, so j must outlive it. It stays null when no object has the name, which the
  // assertion below turns into a clean stop instead of a null access.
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
  // Raw keeps the full precision of the double, whatever the column's format would show.
  EXPECT_DOUBLE_EQ(rows[0][2]["raw"].get<double>(), 1.23456789);
  EXPECT_EQ(rows[0][4]["text"], "<.0001");
  EXPECT_EQ(rows[1][4]["text"], "0.0456");
  // JSON has no way to write a NaN, so the value arrives as null and only the text still shows the
  // point.
  EXPECT_TRUE(rows[2][2]["raw"].is_null());  // missing
  EXPECT_EQ(rows[2][2]["text"], ".");
  EXPECT_EQ((*est)["columns"][4]["format"], "PVALUE6.4");
  // The matrix came packed: the upper triangle mirrors the lower one.
  const nlohmann::json* cov = nullptr;
  for (const auto& o : objs)
    if (o["name"] == "CovB") cov = &o;
  ASSERT_NE(cov, nullptr);
  // Packed element 3, -0.25, belongs to row 2, column 0, and must also appear at row 0, column 2.
  // Element 2 is the diagonal value 2.0, which shows that the rows were unpacked with growing
  // lengths.
  EXPECT_EQ((*cov)["values"][0][2], -0.25);
  EXPECT_EQ((*cov)["values"][2][0], -0.25);
  EXPECT_EQ((*cov)["values"][1][1], 2.0);
  EXPECT_EQ((*cov)["rowLabels"], nlohmann::json::array({"a", "b", "c"}));
}

// Attribute codes that the service does not know must not get lost. They are listed in the order
// in which they came, with the id of the message that brought them.
TEST(OutputService, UnknownAttributesAreKeptAndShown) {
  OutputCapture cap;
  void* mgr = newManager();
  void* f = sendFor(mgr, 147, {A::Text(kOaSystem, "wyr", 3), A::Text(kOaObjectKind, "factoid", 7), A::Obj(kOaNewObject, nullptr),
                               A::Int(OutAttr(4321), 7), A::Int(kOaAnchor, 0)});
  ASSERT_NE(f, nullptr);
  send(f, 164, {A::Str(kOaLabel, qzStringFromC("x")), A::Int(kOaValue, 1), A::Str(OutAttr(9999), qzStringFromC("odd"))});
  send(f, 299);
  const auto j = nlohmann::json::parse(minihost::outputJson());
  const auto& attrs = j["objects"][0]["attributes"];
  // Three are listed: 4321, the anchor and 9999. The kind, the new object slot, the label and the
  // value are not among them.
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0]["code"], 4321);
  EXPECT_EQ(attrs[0]["codeName"], "unknown");
  // The number 7 was sent as an integer, but the list holds values as text.
  EXPECT_EQ(attrs[0]["value"], "7");
  EXPECT_EQ(attrs[1]["codeName"], "anchor");
  EXPECT_EQ(attrs[2]["code"], 9999);
  EXPECT_EQ(attrs[2]["message"], 164);
  EXPECT_EQ(attrs[2]["value"], "odd");
}

TEST(OutputService, UnknownMessageIdHasNoHandler) {
  OutputCapture cap;
  void* mgr = newManager();
  // The cast is needed for the comparison: the code has its top bit set, so as a signed 32-bit
  // result it is negative.
  EXPECT_EQ((uint32_t)send(mgr, 12345), 0x80008001u);
  // Every id of the protocol table is accepted by every object.
  int n = 0;
  const minihost::OutputCode* all = minihost::outputMessages(&n);
  // Guards the loop below, which would pass without checking anything if the table were empty.
  EXPECT_GE(n, 20);
  for (int i = 0; i < n; ++i) {
    if (all[i].code == 4 || all[i].code == 175 || all[i].code == 147 || all[i].code == 300 || all[i].code == 446 || all[i].code == 422 ||
        all[i].code == 428 || all[i].code == 388 || all[i].code == 708)
      continue;  // need object slots or data
    // Sent without attributes, so this also checks that a handler copes with an empty list.
    // Failures are negative, hence the test for zero or more; the id is printed to show which
    // message failed.
    EXPECT_GE(send(mgr, all[i].code), 0) << all[i].code;
  }
}

// A name and value set with message 316 can be read back with message 175, and a name that was not
// set gives an error code of its own, different from the one for an unknown message.
TEST(OutputService, DynamicVariablesAnswerAttributeQueries) {
  OutputCapture cap;
  void* mgr = newManager();
  void* t = sendFor(mgr, 147, {A::Text(kOaObjectKind, "data", 4), A::Obj(kOaNewObject, nullptr)});
  send(t, 316, {A::Str(kOaDynamicName, qzStringFromC("Esttype")), A::Str(kOaValue, qzStringFromC("OLS"))});
  // The first attribute names the variable and the second, marked kAttrAnswer, is filled in by the
  // call. The list is a named vector because the answer has to be read from it afterwards.
  std::vector<ObjAttr> q = {A::Str(kOaUncoded, qzStringFromC("Esttype")), A::make(kOaUncoded, kAttrAnswer)};
  ASSERT_EQ(send(t, 175, q), 0);
  const char* text = nullptr;
  // The text comes back as a pointer and a length, so the string is built from both and needs no
  // terminator.
  const size_t n = qzStringText(q[1].value.s, &text);
  EXPECT_EQ(std::string(text, n), "OLS");
  std::vector<ObjAttr> q2 = {A::Str(kOaUncoded, qzStringFromC("Nope")), A::make(kOaUncoded, kAttrAnswer)};
  EXPECT_EQ((uint32_t)send(t, 175, q2), 0x80008026u);
}

// Twelve columns of width 10 need at least 120 characters, and the line has 64, so the table can't
// fit in one panel. The label column has to come again in each panel, or the later numbers could
// not be matched to their row.
TEST(OutputService, WideTablesSplitIntoPanelsRepeatingTheRowLabel) {
  OutputCapture cap;
  minihost::optionSet("LINESIZE", "64");   // the narrowest line
  void* mgr = newManager();
  char name[8] = "alpha";
  double v[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  void* t = sendFor(mgr, 147, {A::Text(kOaObjectKind, "data", 4), A::Obj(kOaNewObject, nullptr), A::Str(kOaLabel, qzStringFromC("Wide"))});
  send(t, 338, {A::Str(kOaName, qzStringFromC("Name")), A::Str(kOaLabel, qzStringFromC("Name")), A::Cell(kOaCell, name),
                A::Int(kOaTextLength, -32), A::Int(kOaColumnType, 6)});
  // Each column is bound to its own element of v, so a single message 329 sends all twelve values
  // as one row.
  for (int i = 0; i < 12; ++i) {
    const std::string label = "Column" + std::to_string(i + 1);
    send(t, 338, {A::Int(kOaWidth, 10), A::Int(kOaDecimals, 2), A::Str(kOaName, qzStringFromC(label.c_str())),
                  A::Str(kOaLabel, qzStringFromC(label.c_str())), A::Cell(kOaCell, &v[i]), A::Int(kOaColumnType, 5)});
  }
  send(t, 329);
  // The table is laid out by the time this call returns: the line size goes back to 132 right
  // after it, and the lines are still expected to keep within 64.
  send(t, 299);
  minihost::optionSet("LINESIZE", "132");
  const std::string out = cap.listing();
  std::istringstream in(out);
  std::string line;
  int headers = 0;
  while (std::getline(in, line)) {
    EXPECT_LE(line.size(), 64u) << line;
    // Only header lines contain "Name", since the other labels start with "Column" and the row
    // label is "alpha". The count of headers is therefore the count of panels.
    if (line.find("Name") != std::string::npos) ++headers;
  }
  EXPECT_GE(headers, 2);
  // One value from the middle and the last one show that no panel was dropped. Neither text can
  // come from another column: "2.00", for example, would also be found inside "12.00".
  EXPECT_NE(out.find("6.00"), std::string::npos);
  EXPECT_NE(out.find("12.00"), std::string::npos);
}

TEST(OutputService, AnObjectThatDoesNotFitStartsANewPage) {
  OutputCapture cap;
  minihost::optionSet("PAGESIZE", "15");   // the shortest page
  // Starts from the top of a page, because the lines left on the current one depend on what was
  // printed before this test.
  minihost::kPrint.newPage();
  // Moves the start of the captured text past everything written so far, including the output of
  // newPage, so that a form feed counted below can come only from the factoids.
  cap.skip = cap.listing().size() + cap.skip;
  void* mgr = newManager();
  for (int k = 0; k < 2; ++k) {
    void* f = sendFor(mgr, 147, {A::Text(kOaObjectKind, "factoid", 7), A::Obj(kOaNewObject, nullptr), A::Str(kOaLabel, qzStringFromC("F"))});
    // Seven entries make a factoid of ten lines. Two of them need 20 lines, more than the 15 of
    // the page, while one alone fits.
    for (int i = 0; i < 7; ++i) send(f, 164, {A::Str(kOaLabel, qzStringFromC("label")), A::Int(kOaValue, i)});
    send(f, 299);
  }
  minihost::optionSet("PAGESIZE", "60");
  const std::string out = cap.listing();
  // The first factoid (10 lines) fits the new page; the second does not fit the 5 lines left.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\f'), 1);
  // The single page break has to lie between the first and the last label, so it neither precedes
  // the first factoid nor trails the second.
  EXPECT_LT(out.find('\f'), out.rfind("label"));
  EXPECT_GT(out.find('\f'), out.find("label"));
}

// Checks number texts including their leading blanks, since columns line up only if the width is
// filled.
TEST(NumberFormats, Table) {
  const double missing = kMissingForTest();
  struct Case {
    const char* fmt;
    double v;
    const char* want;
  };
  // The harder rows: 123456789012 has 12 digits and turns to exponent form in 8 places; 999.96
  // rounds up to 1000 in 4; -0.0001 with three decimals loses its minus sign; 123.456 as 5.2 would
  // need six places for 123.46, so one decimal is given up and 123.5 remains; PNAME6. has no
  // decimals given and still prints four.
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

// A width needs its point: "8.3" and "BEST12." parse, "12" does not, and neither does text after
// the end of the specification. A bare name is accepted. Names come back in upper case, and -1
// marks a width or decimals that were not given.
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
    // After a rejected text the fields of f are not compared, so the zeros in those cases are only
    // fillers.
    if (!c.ok) continue;
    EXPECT_EQ(f.name, c.name) << c.text;
    EXPECT_EQ(f.width, c.w) << c.text;
    EXPECT_EQ(f.decimals, c.d) << c.text;
  }
  // Through the host's parser: the name without a terminator, -1 for parts not given.
  FormatSpecRequest req{};
  req.setText("BEST12.", 7);
  // Filled with blanks so that the fifth character shows whether the parser wrote anything behind
  // "BEST": a terminator there would break the comparison with "BEST ".
  char name[257];
  std::memset(name, ' ', sizeof name);
  // Starts at 0 so that the -1 expected in d must have been written by the call.
  int16_t w = 0, d = 0;
  EXPECT_EQ(qzFormatSpecParse(&req, name, &w, &d), 0);
  EXPECT_EQ(std::string(name, 5), "BEST ");
  EXPECT_EQ(w, 12);
  EXPECT_EQ(d, -1);
}

// Rows that come in several parts, as from an iteration, have to reach the listing part by part
// and still look like one table. All parts belong to the same table object.
TEST(OutputService, RowPartsAreListedAsTheyComeInTheSameColumns) {
  OutputCapture cap;
  void* mgr = newManager();
  int32_t iter = 0;
  double obj = 0;
  void* t = sendFor(mgr, 147, {A::Text(kOaObjectKind, "data", 4), A::Obj(kOaNewObject, nullptr), A::Str(kOaLabel, qzStringFromC("Iterations")),
                               A::Int(kOaQuiet, 1)});
  send(t, 338, {A::Int(kOaWidth, 3), A::Int(kOaDecimals, 0), A::Str(kOaName, qzStringFromC("Iter")), A::Str(kOaLabel, qzStringFromC("Iter")),
                A::Cell(kOaCell, &iter), A::Int(kOaColumnType, 3)});
  send(t, 338, {A::Int(kOaWidth, 12), A::Int(kOaDecimals, 'Y'), A::Str(kOaName, qzStringFromC("Objective")),
                A::Str(kOaLabel, qzStringFromC("Objective")), A::Cell(kOaCell, &obj), A::Int(kOaColumnType, 5)});
  send(t, 298);
  std::vector<size_t> afterPart;
  for (int i = 0; i < 3; ++i) {
    // Each part has a publication of its own, opened before its row and closed after it, with the
    // same table and path.
    void* part = sendFor(mgr, 422, {A::Obj(kOaUncoded, nullptr), A::Obj(kOaUncoded, t), A::Str(kOaPath, qzStringFromC("kym.model.IterHistory"))});
    iter = i;
    // The values 1, 0.5 and 123456.789 differ in length on purpose, so that the lines end in the
    // same column only if the width is kept from one part to the next.
    obj = i == 2 ? 123456.789 : 1.0 / (i + 1);
    send(t, 329);
    // With kOaRowPart the message ends only this part and the table stays open. The message with
    // kOaCloseRows after the loop ends the table.
    send(t, 299, {A::Int(kOaRowPart, 1)});
    send(mgr, 428, {A::Obj(kOaUncoded, part)});
    afterPart.push_back(cap.listing().size());
  }
  send(t, 299, {A::Int(kOaCloseRows, 1)});
  const std::string out = cap.listing();
  // Every part reached the listing when it was complete, the header once.
  EXPECT_LT(afterPart[0], afterPart[1]);
  EXPECT_LT(afterPart[1], afterPart[2]);
  // The closing message adds nothing to the listing: all text was there after the third part.
  EXPECT_EQ(out.size(), afterPart[2]);
  EXPECT_EQ(out.find("Objective"), out.rfind("Objective"));
  std::vector<std::string> rows;
  std::istringstream in(out);
  // The title and the header hold no digits, so lines with a digit are the data rows.
  for (std::string line; std::getline(in, line);)
    if (line.find_first_of("0123456789") != std::string::npos) rows.push_back(line);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].size(), rows[2].size());  // right-aligned in the same column
  const auto j = nlohmann::json::parse(minihost::outputJson());
  // The three parts are merged into one JSON object with three rows, not three objects.
  EXPECT_EQ(j["objects"][0]["rows"].size(), 3u);
  EXPECT_EQ(j["objects"][0]["path"], "kym.model.IterHistory");
}

// Two kinds of object that are not meant for the reader: a table published as hidden and a data
// object that names a data set. Both have to be missing from the listing but present in the JSON.
TEST(OutputService, HiddenPublicationsAndDataObjectsStayOutOfTheListing) {
  OutputCapture cap;
  void* mgr = newManager();
  double v = 1;
  void* t = sendFor(mgr, 147, {A::Text(kOaObjectKind, "data", 4), A::Obj(kOaNewObject, nullptr), A::Str(kOaLabel, qzStringFromC("Hidden"))});
  send(t, 338, {A::Str(kOaName, qzStringFromC("V")), A::Cell(kOaCell, &v), A::Int(kOaColumnType, 5)});
  send(t, 298);
  void* p = sendFor(mgr, 422, {A::Obj(kOaUncoded, nullptr), A::Obj(kOaUncoded, t), A::Str(kOaPath, qzStringFromC("base.template.table")),
                               A::Int13(kOaHidden, 1), A::Obj(kOaDataReference, nullptr)});
  send(t, 329);
  send(t, 299);
  send(mgr, 428, {A::Obj(kOaUncoded, p)});
  void* d = sendFor(mgr, 147, {A::Text(kOaObjectKind, "data", 4), A::Obj(kOaNewObject, nullptr)});
  // Both objects are made with kind "data". Naming a library and member sets this one apart: the
  // JSON calls it "data" and joins the two names to WORK._PLOTDATA, whereas a table with columns
  // is called "table".
  send(d, 318, {A::Text(kOaLibrary, "WORK", 4), A::Text(kOaMember, "_PLOTDATA", 9)});
  // Describes a column by variable name instead of by number; no column was defined before it, and
  // the JSON lists this as column 0.
  send(d, 346, {A::Str(kOaVariable, qzStringFromC("DATE")), A::Str(kOaFormat, qzStringFromC("DATE9.")),
                A::Str(kOaLabel, qzStringFromC("Date")), A::Str(kOaName, qzStringFromC("Id"))});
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

// Passes items straight to listObject, without a manager. A section's title can't be printed on
// arrival, because the next item decides whether it is needed: the first title is dropped when the
// second section follows at once, and the second appears once the note comes.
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
  // Gives 10 words of 4 letters and 30 of 5, each with a blank, plus "last": 50 + 180 + 4 = 234
  // characters, which need at least four lines of 64.
  for (int i = 0; i < 40; ++i) text += "dep" + std::to_string(i) + " ";
  text += "last";
  std::vector<char> cell(text.begin(), text.end());
  void* mgr = newManager();
  void* t = sendFor(mgr, 147, {A::Text(kOaObjectKind, "data", 4), A::Obj(kOaNewObject, nullptr), A::Str(kOaLabel, qzStringFromC("Deps"))});
  // The cell has no terminator, so its size must be passed, as a negative byte count.
  send(t, 338, {A::Str(kOaName, qzStringFromC("Depends on")), A::Str(kOaLabel, qzStringFromC("Depends on")),
                A::Cell(kOaCell, cell.data()), A::Int(kOaTextLength, -(int)cell.size()), A::Int(kOaColumnType, 6)});
  send(t, 329);
  send(t, 299);
  minihost::optionSet("LINESIZE", "132");
  const std::string out = cap.listing();
  std::istringstream in(out);
  std::string line, joined;
  while (std::getline(in, line)) {
    EXPECT_LE(line.size(), 64u) << line;
    // Joining the lines with a blank lets a word at the end of a line still be found with blanks
    // around it. Those blanks keep "dep1" from matching "dep10" and make a word cut in two fail
    // the search.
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
  // A small generator with a fixed start, so the same 200 texts are made in each run and a failing
  // round can be repeated. The upper bits are used because the low bits of such a generator repeat
  // after short periods.
  uint64_t state = 45;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (unsigned)(state >> 33);
  };
  // Complete sequences are mixed with broken ones, and the quote and backslash are there because
  // JSON has to escape them.
  const char* pieces[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3", "\xe2\x82", "\xf0\x9f", "\x80",
                          "\xbf", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "\xfe", "a", "\"", "\\", "<"};
  for (int round = 0; round < 200; ++round) {
    std::string s;
    const unsigned n = 1 + next() % 12;
    for (unsigned k = 0; k < n; ++k) {
      // Starts at 1 because s is passed on through c_str(), where a zero byte would end the text
      // early.
      if (next() % 3 == 0) s += (char)(1 + next() % 255);
      else s += pieces[next() % std::size(pieces)];
    }
    const std::string clean = minihost::utf8Clean(s);
    // Cleaning a second time must change nothing, which shows that the replacement itself counts
    // as well-formed.
    EXPECT_EQ(minihost::utf8Clean(clean), clean);
    // By default nlohmann's dump throws on text that is not valid UTF-8, so it serves here as an
    // independent check.
    EXPECT_NO_THROW((void)nlohmann::json(clean).dump()) << round;
    OutputCapture cap;
    std::vector<char> cell(s.begin(), s.end());
    void* mgr = newManager();
    // The uncleaned bytes go in by three ways, as the table's label, the column's name and the
    // cell, so the service itself has to clean each of them.
    void* t = sendFor(mgr, 147, {A::Text(kOaObjectKind, "data", 4), A::Obj(kOaNewObject, nullptr), A::Str(kOaLabel, qzStringFromC(s.c_str()))});
    send(t, 338, {A::Str(kOaName, qzStringFromC(s.c_str())), A::Str(kOaLabel, qzStringFromC("x")), A::Cell(kOaCell, cell.data()),
                  A::Int(kOaTextLength, -(int)cell.size()), A::Int(kOaColumnType, 6)});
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
  // A character cut short is replaced byte by byte, not as a whole: two bytes of a three-byte
  // sequence give two replacements.
  EXPECT_EQ(minihost::utf8Clean("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
}
