// Labels of stored statements and models: what a store of either form
// writes, its load reads. A TEST label, an ESTIMATE term's label and the
// model's own label, each of every sort (blanks, quotes of both kinds,
// bytes above 127 as UTF-8 and as Latin-1, 256 characters), go through a
// store, a load into a FIT that names none of them, a second store and
// its load, and for the catalog form CONVERT and the load of the converted
// model; each load shows the labels the first fit showed. A specification
// of the catalog form (OUTSPEC=, a step without FIT) keeps its TEST label.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_tables.h"
#include "klein_store.h"
#include "run_support.h"

namespace {

struct LabelCase {
  const char* what;
  std::string label;  // as the statement gives it (quotes not doubled)
};

std::vector<LabelCase> labelCases() {
  return {
      {"blanks", "my test  two blanks"},
      {"single quote", "it's a test"},
      {"double quotes", "say \"hi\" twice"},
      {"UTF-8", "caf\xc3\xa9 \xe2\x82\xac"},
      {"Latin-1", "caf\xe9 na\xefve"},
      {"256 characters", std::string(250, 'x') + " end56"},
  };
}

// A text as a quoted string of the statement language.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    q += c;
    if (c == '\'') q += '\'';
  }
  return q + "'";
}

// The TEST and ESTIMATE rows' label cells of a run, in order.
std::vector<std::string> labelsShown(const std::string& json) {
  std::vector<std::string> out;
  for (const e2e::TableRow& r : e2e::table(json, "TestResults").rows) out.push_back("test:" + r.text.at("Test"));
  for (const e2e::TableRow& r : e2e::table(json, "TermEstimates").rows) out.push_back("term:" + r.text.at("Label"));
  return out;
}

class StoredLabelsE2E : public e2e::KleinStoreTest, public ::testing::WithParamInterface<const char*> {
 protected:
  e2e::Result run(const std::string& program, const char* storage) { return runStored(program, storage, 120); }
};

TEST_P(StoredLabelsE2E, EveryLabelComesBackThroughStoreLoadAndStoreAgain) {
  const char* storage = GetParam();
  const bool catalog = std::string(storage) == "CATALOG";
  for (const LabelCase& c : labelCases()) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_ / "mlib");
    std::filesystem::create_directories(root_ / "mlib");
    const std::string statements = "   test " + quoted(c.label) + " a1 = 0 / wald;\n   estimate " + quoted(c.label) +
                                   " a1 + a3, 'plain' a2;\n";
    const e2e::Result written =
        run("model data=data.klein;\n   parms a0-a3;\n   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n" +
                statements + "   fit consump / ols outcat=(mlib.s modname=a modlabel=" + quoted(c.label.substr(0, 40)) + ");\nrun;\n",
            storage);
    ASSERT_EQ(written.status, 0) << written.out;
    const std::vector<std::string> shown = labelsShown(written.json);
    ASSERT_EQ(shown.size(), 3u) << written.out;
    // Loaded into a bare FIT and stored again; that store loaded again.
    const e2e::Result loaded =
        run("model data=data.klein model=mlib.s.a;\n   fit consump / ols outcat=(mlib.s modname=b);\nrun;\n", storage);
    ASSERT_EQ(loaded.status, 0) << loaded.out;
    EXPECT_EQ(labelsShown(loaded.json), shown);
    const e2e::Result again = run("model data=data.klein model=mlib.s.b;\n   fit consump / ols;\nrun;\n", storage);
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(labelsShown(again.json), shown);
    // The stored model's summary reads it too.
    const e2e::Result described =
        e2e::shell(std::string("TARVELIX_MODULE=") + TVX_MODULE + " timeout -s KILL 60 " + TVX_BIN + " " +
                   libArgs(storage) + " --describe-model mlib.s.a 2>&1");
    EXPECT_EQ(described.status, 0) << described.out;
    EXPECT_TRUE(e2e::errorLines(described.out).empty()) << described.out;
    if (!catalog) continue;
    // CONVERT writes it in the XML form; the converted model loads with
    // its labels.
    const e2e::Result converted = run(
        "model data=data.klein;\n   convert model=mlib.s.a outmodel=mlib.x.a;\nrun;\n"
        "model data=data.klein model=mlib.x.a;\n   fit consump / ols outcat=(mlib.x modname=c);\nrun;\n",
        "");
    ASSERT_EQ(converted.status, 0) << converted.out;
    EXPECT_EQ(labelsShown(converted.json), shown);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, StoredLabelsE2E, ::testing::Values("XML", "CATALOG"),
                         [](const auto& info) { return std::string(info.param); });

// A specification of the catalog form keeps its TEST labels: the load of
// it into a FIT names the tests as they were written, not by position.
TEST_F(StoredLabelsE2E, CatalogSpecificationKeepsItsTestLabels) {
  const e2e::Result spec =
      runStored("model data=data.klein outspec=(mlib.sp modname=sp);\n   parms a0-a3;\n"
                "   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
                "   test 't1' a1 = 0 / wald;\n   test 'it''s two' a2 = 0, a3 = 0 / wald;\nrun;\n",
                "CATALOG");
  ASSERT_EQ(spec.status, 0) << spec.out;
  const e2e::Result loaded =
      runStored("model data=data.klein model=mlib.sp.sp;\n   fit consump / ols;\nrun;\n", "CATALOG");
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  const e2e::Table t = e2e::table(loaded.json, "TestResults");
  ASSERT_EQ(t.rows.size(), 2u) << loaded.out;
  EXPECT_EQ(t.rows[0].text.at("Test"), "t1");
  EXPECT_EQ(t.rows[1].text.at("Test"), "it's two");
}

}  // namespace
