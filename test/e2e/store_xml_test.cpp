// Stored models in the XML form through the command: FIT with OUTCAT=
// writes the model description data set (member type KYMMODEL) and its
// companion data set (KYMMDATA). The records are put together from their
// rows and parsed with an XML parser, as a reader of the next release would.
#include <gtest/gtest.h>
#include <expat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "csv_support.h"
#include "test/e2e/json_support.h"
#include "json_tables.h"
#include "run_support.h"
#include "tempdir_fixture.h"

namespace {

namespace fs = std::filesystem;

// A member's rows with quoted fields (commas, quotes and line breaks in
// texts), as name -> text per row.
struct Member {
  std::vector<std::string> head;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> lines;  // each row's raw text
  std::string get(size_t r, const std::string& name) const {
    for (size_t c = 0; c < head.size(); ++c)
      if (head[c] == name) return c < rows[r].size() ? rows[r][c] : "";
    return "?";
  }
};

Member readMember(const fs::path& p) {
  const std::string s = e2e::slurp(p);
  Member m;
  std::vector<std::string> rec;
  std::string cell;
  bool quoted = false, first = true;
  size_t start = 0;
  auto endRecord = [&](size_t at) {
    rec.push_back(cell);
    cell.clear();
    if (first) m.head = rec;
    else {
      m.rows.push_back(rec);
      m.lines.push_back(s.substr(start, at - start));
    }
    first = false;
    rec.clear();
    start = at + 1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') cell += '"', ++i;
      else if (c == '"') quoted = false;
      else cell += c;
    } else if (c == '"') quoted = true;
    else if (c == ',') rec.push_back(cell), cell.clear();
    else if (c == '\n') endRecord(i);
    else if (c != '\r') cell += c;
  }
  if (!cell.empty() || !rec.empty()) endRecord(s.size());
  return m;
}

// One record of a model put together from its rows.
struct Record {
  std::string owner, type, subtype, name, text;
  int rows = 0;
};

std::vector<Record> records(const Member& m, const std::string& key) {
  std::vector<Record> out;
  bool open = false;
  for (size_t r = 0; r < m.rows.size(); ++r) {
    if (m.get(r, "_Key_") != key) continue;
    const std::string cont = m.get(r, "Continue");
    if (!open) out.push_back({m.get(r, "Owner"), m.get(r, "Type"), m.get(r, "Subtype"), m.get(r, "Name"), "", 0});
    std::string v = m.get(r, "Value");
    // A row that continues holds 1024 bytes (the member keeps texts
    // without their trailing blanks).
    if (cont == "1") v.resize(1024, ' ');
    out.back().text += v;
    ++out.back().rows;
    open = cont == "1";
  }
  return out;
}

// The XML tree of a fragment: every element with its name attribute, its
// text and its children.
struct Node {
  std::string tag, n, text;
  std::vector<Node> kids;
  const Node* child(const std::string& name) const {
    for (const Node& k : kids)
      if (k.n == name) return &k;
    return nullptr;
  }
  std::string str(const std::string& name) const {
    const Node* k = child(name);
    return k ? k->text : "?";
  }
};

struct Parse {
  std::vector<Node> roots;
  std::vector<Node*> stack;
  bool ok = false;
};

Parse parseXml(const std::string& text) {
  Parse p;
  XML_Parser x = XML_ParserCreate("UTF-8");
  XML_SetUserData(x, &p);
  XML_SetElementHandler(
      x,
      [](void* u, const XML_Char* tag, const XML_Char** attrs) {
        auto* p = static_cast<Parse*>(u);
        Node n;
        n.tag = tag;
        for (int i = 0; attrs[i]; i += 2)
          if (std::string(attrs[i]) == "n") n.n = attrs[i + 1];
        std::vector<Node>& into = p->stack.empty() ? p->roots : p->stack.back()->kids;
        into.push_back(n);
        p->stack.push_back(&into.back());
      },
      [](void* u, const XML_Char*) { static_cast<Parse*>(u)->stack.pop_back(); });
  XML_SetCharacterDataHandler(x, [](void* u, const XML_Char* s, int len) {
    auto* p = static_cast<Parse*>(u);
    if (!p->stack.empty()) p->stack.back()->text.append(s, (size_t)len);
  });
  // A fragment is one element: wrap nothing, parse it as the document.
  p.ok = XML_Parse(x, text.data(), (int)text.size(), 1) == XML_STATUS_OK;
  XML_ParserFree(x);
  return p;
}

double num(const std::string& s) { return s == "." ? NAN : std::strtod(s.c_str(), nullptr); }

std::string upper(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class StoreXmlE2E : public e2e::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "mlib");
  }
  e2e::Result run(const std::string& program, const std::string& env = "") {
    std::ofstream(root_ / "p.tvx") << program;
    if (!env.empty()) setenv("TARVELIX_TEST_FAIL_ROW_WRITE", env.c_str(), 1);
    e2e::Result r = e2e::runJson("", (root_ / "p.tvx").string(),
                                 "--lib mlib=" + (root_ / "mlib").string() + " --work " + (root_ / "work").string());
    if (!env.empty()) unsetenv("TARVELIX_TEST_FAIL_ROW_WRITE");
    return r;
  }
  static std::string klein(const std::string& fitOptions, const std::string& extra = "") {
    return "model data=data.klein;\n  parms a0-a3;\n"
           "  consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n" +
           extra + "  fit consump / ols " + fitOptions + ";\nrun;\n";
  }
  fs::path member(const std::string& name) { return root_ / "mlib" / (name + ".csv"); }
};

// The records of the stored model: key, sequence, record order, one XML
// element per record, the label, the estimates against the printed table
// and an independent reference, and the companion rows against the COVB
// table and the OUT= rows of the same fit.
TEST_F(StoreXmlE2E, KleinConsumptionStoredAndParsed) {
  const e2e::Result r =
      run(klein("covb out=mlib.o outactual outpredict outresid outcat=(mlib.kstore modname=k1 modlabel='Klein C')"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(count(r.out, "NOTE: The model K1 was stored in the model description data set MLIB.KSTORE."), 1) << r.out;
  EXPECT_EQ(count(r.out, "NOTE: The covariance matrices and observations of the model K1 were stored in the data set "
                         "MLIB.KSTORE_MDATA."),
            1)
      << r.out;
  ASSERT_TRUE(fs::exists(member("KSTORE"))) << r.out;
  // The member's type is kept with it.
  bool typed = false;
  for (const auto& f : fs::directory_iterator(root_ / "mlib"))
    if (f.path().filename().string().rfind("KSTORE.", 0) == 0 && f.path().extension() != ".csv")
      typed = typed || e2e::slurp(f.path()).find("\"KYMMODEL\"") != std::string::npos;
  EXPECT_TRUE(typed);

  const Member m = readMember(member("KSTORE"));
  ASSERT_FALSE(m.rows.empty());
  for (size_t i = 0; i < m.rows.size(); ++i) {
    EXPECT_EQ(m.get(i, "_Key_"), "M.K1");
    EXPECT_EQ(m.get(i, "Sequence"), std::to_string(i));
  }
  const std::vector<Record> recs = records(m, "M.K1");
  std::vector<std::string> types;
  for (const Record& rec : recs)
    if (types.empty() || types.back() != rec.type + "/" + rec.subtype) types.push_back(rec.type + "/" + rec.subtype);
  const std::vector<std::string> want{"Program/Model",           "ProgramDecl/",           "ProgramSource/Model",
                                      "Variable/Parameter",      "ModelHeader/Model",      "VariableList/Endogenous",
                                      "VariableList/Parameters", "VariableList/FitEqs",    "FitOptions/",
                                      "VariableList/Residuals",  "Residual/",              "NumberList/EqDegreesFreedom",
                                      "VariableList/Equations",  "Restrictions/"};
  EXPECT_EQ(types, want);

  std::map<std::string, Node> byType;
  std::map<std::string, Node> parms;
  for (const Record& rec : recs) {
    SCOPED_TRACE(rec.type + " " + rec.text);
    const Parse p = parseXml(rec.text);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.roots.size(), 1u);
    EXPECT_EQ(p.roots[0].tag, "L");
    if (rec.type == "Variable") parms[rec.name] = p.roots[0];
    else byType[rec.type + "/" + rec.subtype] = p.roots[0];
  }
  const Record* headerRec = nullptr;
  for (const Record& rec : recs)
    if (rec.type == "ModelHeader") headerRec = &rec;
  ASSERT_NE(headerRec, nullptr);
  const Record& header = *headerRec;
  EXPECT_NE(header.text.find("<S n=\"Label\"><![CDATA[Klein C]]></S>"), std::string::npos) << header.text;
  EXPECT_EQ(byType["VariableList/Equations"].str("VarNames"), "CONSUMP");
  EXPECT_EQ(byType["Program/Model"].str("Label"), "Klein C");
  EXPECT_EQ(byType["Program/Model"].str("FitData"), "DATA.KLEIN");
  EXPECT_NE(upper(byType["ProgramSource/Model"].str("Text")).find("CORPPROFLAG"), std::string::npos)
      << byType["ProgramSource/Model"].str("Text");

  // The estimates equal the printed table's columns, and the probability
  // the reference's two-sided t probability.
  const e2e::Table pe = e2e::table(r.json, "ParameterEstimates");
  ASSERT_TRUE(pe.found);
  ASSERT_EQ(parms.size(), 4u);
  std::ifstream ref(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/store_reference.txt");
  std::map<std::string, std::vector<double>> want_;
  std::string name;
  double a, b, c, d, e;
  while (ref >> name >> a >> b >> c >> d >> e) want_[name] = {a, b, c, d, e};
  for (const e2e::TableRow& row : pe.rows) {
    const std::string pn = row.text.at("Parameter");
    SCOPED_TRACE(pn);
    ASSERT_TRUE(parms.count(pn));
    const Node* est = parms[pn].child("Estimate");
    ASSERT_NE(est, nullptr);
    const double v = num(est->str("Value")), se = num(est->str("Std")), t = num(est->str("T")),
                 p = num(est->str("Prob")), n = num(est->str("N"));
    EXPECT_DOUBLE_EQ(v, row.num.at("Estimate"));
    EXPECT_DOUBLE_EQ(se, row.num.at("StdErr"));
    EXPECT_DOUBLE_EQ(t, row.num.at("tValue"));
    EXPECT_DOUBLE_EQ(p, row.num.at("Probt"));
    ASSERT_TRUE(want_.count(pn));
    EXPECT_NEAR(v, want_[pn][0], 1e-9 * std::fabs(want_[pn][0]));
    EXPECT_NEAR(p, want_[pn][3], 1e-12);
    EXPECT_EQ(n, want_[pn][4]);
    EXPECT_EQ(est->str("Type"), "OLS     ");
  }

  // Companion: the COVB rows are the COVB table, packed by rows.
  const Member comp = readMember(member("KSTORE_MDATA"));
  ASSERT_FALSE(comp.rows.empty()) << r.out;
  std::vector<double> covb, covs;
  std::map<std::string, std::vector<std::pair<double, double>>> obs;  // type/var -> (index, value)
  for (size_t i = 0; i < comp.rows.size(); ++i) {
    EXPECT_EQ(comp.get(i, "_Key_"), "M.K1");
    const std::string type = comp.get(i, "_Type_");
    if (type == "COVB") covb.push_back(num(comp.get(i, "_Value_")));
    else if (type == "COVS") covs.push_back(num(comp.get(i, "_Value_")));
    else obs[type + "/" + comp.get(i, "_VarId_")].push_back({num(comp.get(i, "_Index_")), num(comp.get(i, "_Value_"))});
  }
  // The printed matrix: its values by rows.
  std::vector<std::vector<double>> cb;
  const e2e::Json doc = e2e::Json::parse(r.json);
  for (const auto& o : doc["objects"])
    if (o["name"] == "CovB") cb = o["values"].get<std::vector<std::vector<double>>>();
  ASSERT_EQ(cb.size(), 4u);
  ASSERT_EQ(covb.size(), 10u);
  for (size_t i = 0, k = 0; i < 4; ++i)
    for (size_t j = 0; j <= i; ++j, ++k) EXPECT_NEAR(covb[k], cb[i][j], 1e-15 * std::fabs(cb[i][j])) << i << "," << j;
  ASSERT_EQ(covs.size(), 1u);
  // The OUT= rows of the same fit, observation by observation.
  const e2e::Csv out = e2e::readCsv(root_ / "mlib" / "O.csv");
  std::map<std::string, std::vector<double>> outRows;
  for (size_t i = 0; i < out.rows.size(); ++i) outRows[out.text(i, "_TYPE_")].push_back(out.num(i, "CONSUMP"));
  struct Kind {
    const char* out;
    const char* comp;
  };
  for (const Kind& k : {Kind{"ACTUAL", "ACTUAL/CONSUMP"}, Kind{"PREDICT", "PRED/CONSUMP"},
                        Kind{"RESIDUAL", "RESID/CONSUMP"}}) {
    SCOPED_TRACE(k.comp);
    const auto& want2 = outRows[k.out];
    const auto& got = obs[k.comp];
    ASSERT_EQ(got.size(), want2.size());
    ASSERT_FALSE(got.empty());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, (double)i);
      if (std::isnan(want2[i])) EXPECT_TRUE(std::isnan(got[i].second));
      else EXPECT_EQ(got[i].second, want2[i]);
    }
  }
  // No scratch member is left in the libraries (the step's program, kept
  // as _MODEL_ in WORK by the default store, is no scratch member).
  for (const auto& f : fs::directory_iterator(root_ / "work"))
    if (f.path().filename().string().rfind("_MODEL_", 0) != 0) ADD_FAILURE() << f.path();
}

// The statistics of a small regression: y = (1, 3, 2, 5, 4) on x = 1..5.
TEST_F(StoreXmlE2E, ResidualStatisticsOfASmallFit) {
  std::ofstream(root_ / "mlib" / "small.csv") << "x,y\n1,1\n2,3\n3,2\n4,5\n5,4\n";
  const e2e::Result r = run("model data=mlib.small;\n  parms a b;\n  y = a + b*x;\n"
                            "  fit y / outcat=(mlib.s modname=m);\nrun;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<Record> recs = records(readMember(member("S")), "M.M");
  const Record* res = nullptr;
  for (const Record& rec : recs)
    if (rec.type == "Residual") res = &rec;
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->name, "Y");
  const Parse p = parseXml(res->text);
  ASSERT_TRUE(p.ok);
  const Node& n = p.roots[0];
  EXPECT_EQ(n.str("Name"), "Y");
  EXPECT_NEAR(num(n.str("SSE")), 3.6, 1e-12);
  EXPECT_EQ(num(n.str("DFE")), 3);
  EXPECT_NEAR(num(n.str("MSE")), 1.2, 1e-12);
  EXPECT_NEAR(num(n.str("RMSE")), 1.0954451150103321, 1e-12);
  EXPECT_NEAR(num(n.str("RSQUARE")), 0.64, 1e-12);
  EXPECT_NEAR(num(n.str("ARSQUARE")), 0.52, 1e-12);
  EXPECT_EQ(num(n.str("DF")), 2);
}

// The stored residual statistics are those of the fit, whatever refits
// follow it: the TEST statements' likelihood-ratio and Lagrange-multiplier
// refits and the profile-likelihood limits refit the model under other
// restrictions, and the store comes after them. Each case is checked
// against the printed table of the same run and against R (lm and
// lmtest's dwtest: data/make_fitstats_store_reference.R).
TEST_F(StoreXmlE2E, StoredStatisticsAreThoseOfTheFitNotOfItsRefits) {
  std::map<std::string, double> ref;
  {
    std::istringstream in(e2e::slurp(fs::path(TVX_SOURCE_DIR) / "test/e2e/data/fitstats_store_reference.txt"));
    std::string n;
    double v;
    while (in >> n >> v) ref[n] = v;
  }
  ASSERT_EQ(ref.size(), 7u);
  struct Case {
    const char* options;
    const char* statements;
  } cases[] = {
      {"", ""},
      {"prl=lr", ""},
      {"prl=both", ""},
      {"clparms", ""},
      {"", "  test a1 = 0 / lr;\n"},
      {"", "  test a1 = 0 / lm;\n"},
      {"prl=both", "  test a1 = 0, a2 = 0.5 / all;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.statements);
    fs::remove(member("KR"));
    fs::remove(member("KR_MDATA"));
    const e2e::Result r = run(klein(std::string("dw ") + c.options + " outcat=(mlib.kr modname=k)", c.statements));
    ASSERT_EQ(r.status, 0) << r.out;
    const e2e::Table rs = e2e::table(r.json, "ResidSummary", "OLS");
    ASSERT_TRUE(rs.found && rs.rows.size() == 1u) << r.out;
    const e2e::TableRow& printed = rs.rows[0];
    const Record* res = nullptr;
    const std::vector<Record> recs = records(readMember(member("KR")), "M.K");
    for (const Record& rec : recs)
      if (rec.type == "Residual") res = &rec;
    ASSERT_NE(res, nullptr) << r.out;
    const Parse p = parseXml(res->text);
    ASSERT_TRUE(p.ok);
    const Node& n = p.roots[0];
    const struct {
      const char* stored;
      const char* column;
      const char* reference;
    } stats[] = {{"SSE", "SS", "SSE"},          {"MSE", "MS", "MSE"},           {"RMSE", "RMSE", "RMSE"},
                 {"RSQUARE", "RSquare", "RSQUARE"}, {"ARSQUARE", "AdjRSq", "ARSQUARE"}, {"DurbinWatson", "Durbin", "DW"}};
    for (const auto& st : stats) {
      const double v = num(n.str(st.stored)), want = ref.at(st.reference);
      EXPECT_NEAR(v, want, 1e-11 * std::fabs(want)) << st.stored;
      EXPECT_NEAR(v, printed.num.at(st.column), 1e-12 * std::fabs(want)) << st.stored;
    }
    EXPECT_EQ(num(n.str("DFE")), ref.at("DFE"));
  }
}

// Models side by side: storing one leaves the other's rows as they were,
// byte for byte, and storing a model again replaces only its own rows.
TEST_F(StoreXmlE2E, ModelsInOneDataSetKeepEachOthersRows) {
  auto rowsOf = [&](const std::string& m, const std::string& key) {
    const Member x = readMember(member(m));
    std::vector<std::string> v;
    for (size_t i = 0; i < x.rows.size(); ++i)
      if (x.get(i, "_Key_") == key) v.push_back(x.lines[i]);
    return v;
  };
  ASSERT_EQ(run(klein("outcat=(mlib.kstore modname=k1)")).status, 0);
  const std::vector<std::string> k1 = rowsOf("KSTORE", "M.K1"), k1c = rowsOf("KSTORE_MDATA", "M.K1");
  ASSERT_FALSE(k1.empty());
  ASSERT_FALSE(k1c.empty());
  const e2e::Result r2 = run(klein("outcat=(mlib.kstore modname=k2 modlabel='second')"));
  ASSERT_EQ(r2.status, 0) << r2.out;
  EXPECT_EQ(rowsOf("KSTORE", "M.K1"), k1);
  EXPECT_EQ(rowsOf("KSTORE_MDATA", "M.K1"), k1c);
  const std::vector<std::string> k2 = rowsOf("KSTORE", "M.K2"), k2c = rowsOf("KSTORE_MDATA", "M.K2");
  ASSERT_FALSE(k2.empty());
  // k1 again, with a label: its rows change, k2's do not.
  const e2e::Result r3 = run(klein("outcat=(mlib.kstore modname=k1 modlabel='again')"));
  ASSERT_EQ(r3.status, 0) << r3.out;
  EXPECT_EQ(rowsOf("KSTORE", "M.K2"), k2);
  EXPECT_EQ(rowsOf("KSTORE_MDATA", "M.K2"), k2c);
  const std::vector<std::string> k1again = rowsOf("KSTORE", "M.K1");
  EXPECT_NE(k1again, k1);
  bool labelled = false;
  for (const std::string& l : k1again) labelled = labelled || l.find("again") != std::string::npos;
  EXPECT_TRUE(labelled);
  // Each model's rows are numbered from 0 without gaps.
  const Member all = readMember(member("KSTORE"));
  std::map<std::string, int> next;
  for (size_t i = 0; i < all.rows.size(); ++i)
    EXPECT_EQ(all.get(i, "Sequence"), std::to_string(next[all.get(i, "_Key_")]++));
  EXPECT_EQ(next.size(), 2u);
}

// OUTSPEC= alone (no FIT in the step) writes a specification document at
// the end of the step: the program and the model's own records, but no fit
// options, no residual records and no companion rows.
TEST_F(StoreXmlE2E, OutspecAloneWritesASpecification) {
  const e2e::Result r = run("model data=data.klein outspec=(mlib.kstore modname=s1);\n  parms a0-a3;\n"
                            "  consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\nrun;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(count(r.out, "NOTE: The model S1 was stored in the model description data set MLIB.KSTORE."), 1) << r.out;
  ASSERT_TRUE(fs::exists(member("KSTORE"))) << r.out;
  const std::vector<Record> recs = records(readMember(member("KSTORE")), "M.S1");
  ASSERT_FALSE(recs.empty());
  std::set<std::string> types;
  bool specHeader = false;
  for (const Record& x : recs) {
    types.insert(x.type);
    specHeader = specHeader || (x.type == "ModelHeader" && x.subtype == "Spec");
  }
  EXPECT_TRUE(specHeader) << r.out;
  EXPECT_TRUE(types.count("ProgramSource")) << r.out;
  for (const char* absent : {"FitOptions", "Residuals", "Residual"}) EXPECT_EQ(types.count(absent), 0u) << absent;
  if (fs::exists(member("KSTORE_MDATA"))) {
    const Member c = readMember(member("KSTORE_MDATA"));
    for (size_t i = 0; i < c.rows.size(); ++i) EXPECT_NE(c.get(i, "_Key_"), "M.S1");
  }
}

// Texts come back byte for byte: a label with the CDATA end marker and a
// double quote, and an ESTIMATE expression with "<".
TEST_F(StoreXmlE2E, TextsRoundTripThroughTheParser) {
  const e2e::Result r = run(klein("outcat=(mlib.kstore modname=k1 modlabel='a]]>b\"c')",
                                  "  estimate 'cmp' a1 + (a2 < a3);\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<Record> recs = records(readMember(member("KSTORE")), "M.K1");
  bool sawHeader = false, sawEstimate = false;
  for (const Record& rec : recs) {
    const Parse p = parseXml(rec.text);
    ASSERT_TRUE(p.ok) << rec.text;
    if (rec.type == "ModelHeader") {
      sawHeader = true;
      EXPECT_EQ(p.roots[0].str("Label"), "a]]>b\"c");
    }
    if (rec.type == "Estimate") {
      sawEstimate = true;
      EXPECT_EQ(p.roots[0].str("Label"), "cmp");
      const std::string ex = p.roots[0].str("Expression");
      EXPECT_NE(ex.find('<'), std::string::npos) << ex;
      EXPECT_NE(ex.find("A1"), std::string::npos) << ex;
    }
  }
  EXPECT_TRUE(sawHeader);
  EXPECT_TRUE(sawEstimate);
}

// A row that cannot be written ends the store with an ERROR naming the
// data set; both members stay as they were and nothing else is left.
TEST_F(StoreXmlE2E, FailedRowWriteLeavesEarlierModelsAlone) {
  ASSERT_EQ(run(klein("outcat=(mlib.kstore modname=k1)")).status, 0);
  const std::string desc = e2e::slurp(member("KSTORE")), comp = e2e::slurp(member("KSTORE_MDATA"));
  std::vector<std::string> before;
  for (const auto& f : fs::directory_iterator(root_ / "mlib")) before.push_back(f.path().filename().string());
  for (const char* model : {"k1", "k2"}) {
    SCOPED_TRACE(model);
    const e2e::Result r = run(klein(std::string("outcat=(mlib.kstore modname=") + model + ")"), "KYMMODEL:5");
    // The failed write is the host's ERROR; a step with errors stores
    // nothing, so the catalog form does not stand in: an ERROR says the
    // model was not stored, and the description members stay as they were.
    EXPECT_EQ(r.status, 2) << r.out;
    const std::string name = model == std::string("k1") ? "K1" : "K2";
    EXPECT_EQ(count(r.out, "ERROR: The model " + name + " was not stored in the data set MLIB.KSTORE: a row of the "
                                                        "data set MLIB.KSTORE could not be written."),
              1)
        << r.out;
    EXPECT_EQ(count(r.out, "was stored in"), 0) << r.out;
    EXPECT_EQ(count(r.out, "it is stored in the catalog form instead"), 0) << r.out;
    EXPECT_EQ(e2e::slurp(member("KSTORE")), desc);
    EXPECT_EQ(e2e::slurp(member("KSTORE_MDATA")), comp);
    std::vector<std::string> after;
    for (const auto& f : fs::directory_iterator(root_ / "mlib"))
      if (f.path().filename() != "KSTORE.cat") after.push_back(f.path().filename().string());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
  }
}

// Names that are not host names are refused before any member is opened.
TEST_F(StoreXmlE2E, NamesThatAreNotHostNamesAreRefused) {
  const std::string m33(33, 'm');
  for (const std::string& outcat : std::vector<std::string>{"mlib.kstore modname=" + m33, "ninechars.kstore modname=k1"}) {
    SCOPED_TRACE(outcat);
    const e2e::Result r = run(klein("outcat=(" + outcat + ")"));
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_GE(count(r.out, "ERROR"), 1) << r.out;
    EXPECT_EQ(count(r.out, "was stored in"), 0) << r.out;
    EXPECT_TRUE(fs::is_empty(root_ / "mlib")) << r.out;
  }
}

// A member of the description's name that is not a model description data
// set, or that cannot be read, is reported and left as it is: never
// replaced or made anew; the model goes to the catalog form instead.
TEST_F(StoreXmlE2E, UnusableMembersAreReportedNotReplaced) {
  struct Case {
    const char* what;
    const char* csv;
    const char* reason;
    int status;  // 2: the host's own ERROR on reading the damaged member
  };
  // A damaged member is the host's ERROR: the step stores nothing then.
  for (const Case& c : {Case{"plain data", "a,b\n1,2\n", "exists and is not of type KYMMODEL", 1},
                        Case{"damaged", "_Key_,Owner\n\"M.K1,x\n", "cannot be read", 2}}) {
    SCOPED_TRACE(c.what);
    std::ofstream(member("KSTORE")) << c.csv;
    const e2e::Result r = run(klein("outcat=(mlib.kstore modname=k1)"));
    EXPECT_EQ(r.status, c.status) << r.out;
    const bool fallback = c.status == 1;
    EXPECT_EQ(count(r.out, "WARNING: The model K1 could not be stored in the model description data set MLIB.KSTORE"),
              fallback ? 1 : 0)
        << r.out;
    EXPECT_GE(count(r.out, c.reason), 1) << r.out;
    EXPECT_EQ(count(r.out, "NOTE: The model K1 was stored in the catalog MLIB.KSTORE"), fallback ? 1 : 0) << r.out;
    EXPECT_EQ(e2e::slurp(member("KSTORE")), c.csv);
    EXPECT_FALSE(fs::exists(member("KSTORE_MDATA")));
  }
}

// A record longer than one row's 1024 bytes is cut into rows (Continue 1
// on all but the last, 2 on the last) that join back into the record.
TEST_F(StoreXmlE2E, LongRecordsSpanRows) {
  // Forty statements: a model source of about 1600 bytes.
  std::string statements;
  for (int i = 0; i < 40; ++i) statements += "  extra_variable_" + std::to_string(10 + i) + " = wages + corpProf;\n";
  const e2e::Result r = run("model data=data.klein;\n  parms a0-a3;\n" + statements +
                            "  consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
                            "  fit consump / outcat=(mlib.kstore modname=k1);\nrun;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const Member m = readMember(member("KSTORE"));
  std::vector<std::string> conts;
  for (size_t i = 0; i < m.rows.size(); ++i)
    if (m.get(i, "Type") == "ProgramSource") conts.push_back(m.get(i, "Continue"));
  ASSERT_GE(conts.size(), 2u);
  for (size_t i = 0; i + 1 < conts.size(); ++i) EXPECT_EQ(conts[i], "1");
  EXPECT_EQ(conts.back(), "2");
  for (const Record& rec : records(m, "M.K1"))
    if (rec.type == "ProgramSource") {
      EXPECT_GT(rec.text.size(), 1024u);
      const Parse p = parseXml(rec.text);
      ASSERT_TRUE(p.ok) << rec.text;
      EXPECT_EQ(count(upper(p.roots[0].str("Text")), "EXTRA_VARIABLE_"), 40) << p.roots[0].str("Text");
    }
}

}  // namespace
