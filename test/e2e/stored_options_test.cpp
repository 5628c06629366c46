// Every row of the stored fit-option table (tarvelix/store/fitoptions.tbl)
// through the command: a FIT of Klein's model with that option at a value
// other than its default is stored in each form; a later step loads it into
// a FIT that names nothing and stores again. Both stores keep the same
// options, the option is one the first store keeps (it differs from a
// store of the default FIT), and the two fits print the same tables. The
// catalog form's model goes through CONVERT too, and the converted model
// keeps the options of the XML form's store and fits the same.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "test/e2e/json_tables.h"
#include "test/e2e/klein_store.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct OptionRow {
  const char* statement;
  const char* xmlList;
  const char* xmlName;
  const char* catList;
  const char* catItem;
  const char* sample;
};

const OptionRow kRows[] = {
#define FITOPT(st, xl, xn, cl, ci, ca, k, lo, hi, let, off, sample, access) {st, xl, xn, cl, ci, sample},
#include "tarvelix/store/fitoptions.tbl"
#undef FITOPT
};

// The program of Klein's model with the row's sample: the procedure
// statement's options, the model with its INSTRUMENTS statement, and the
// FIT statement's options.
struct Program {
  std::string proc, model, fit;
};
Program withSample(const OptionRow* r) {
  const std::string s = r ? r->sample : "";
  const std::string inst = "   instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag";
  Program p{"", e2e::kKleinEquations + inst + ";\n", ""};
  if (s.rfind("model:", 0) == 0) p.proc = s.substr(6);
  else if (s.rfind("inst:", 0) == 0) p.model = e2e::kKleinEquations + inst + " " + s.substr(5) + ";\n";
  else p.fit = s;
  return p;
}

// The text of every record of Type `type` of a description data set's
// member (the rows' Value cells joined), in order. Cells are quoted CSV.
std::string recordText(const std::string& csv, const std::string& type) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> rec;
  std::string cell;
  bool quoted = false;
  for (size_t i = 0; i < csv.size(); ++i) {
    const char c = csv[i];
    if (quoted) {
      if (c == '"' && i + 1 < csv.size() && csv[i + 1] == '"') cell += '"', ++i;
      else if (c == '"') quoted = false;
      else cell += c;
    } else if (c == '"') quoted = true;
    else if (c == ',') rec.push_back(cell), cell.clear();
    else if (c == '\n') rec.push_back(cell), cell.clear(), rows.push_back(rec), rec.clear();
    else if (c != '\r') cell += c;
  }
  if (rows.empty()) return "";
  size_t typeCol = 0, valueCol = 0, contCol = 0;
  for (size_t c = 0; c < rows[0].size(); ++c) {
    if (rows[0][c] == "Type") typeCol = c;
    if (rows[0][c] == "Value") valueCol = c;
    if (rows[0][c] == "Continue") contCol = c;
  }
  std::string out;
  for (size_t r = 1; r < rows.size(); ++r) {
    if (rows[r].size() <= std::max({typeCol, valueCol, contCol}) || rows[r][typeCol] != type) continue;
    std::string v = rows[r][valueCol];
    if (rows[r][contCol] == "1") v.resize(1024, ' ');
    out += v;
  }
  return out;
}

// The element `name` of the list `list` of a FitOptions record, as
// written ("" when absent).
std::string xmlElement(const std::string& rec, const std::string& list, const std::string& name) {
  const size_t at = rec.find("<L n=\"" + list + "\">");
  if (at == std::string::npos) return "";
  const size_t end = rec.find("</L>", at);
  const std::string body = rec.substr(at, end == std::string::npos ? std::string::npos : end - at);
  for (const char* tag : {"N", "S"}) {
    const std::string open = std::string("<") + tag + " n=\"" + name + "\">";
    const size_t p = body.find(open);
    if (p == std::string::npos) continue;
    const size_t q = body.find(std::string("</") + tag + ">", p);
    return body.substr(p, q - p);
  }
  return "";
}

json* itemOf(json& list, const std::string& name) {
  for (json& it : list)
    if (it.contains("n") && e2e::upperText(it["n"].get<std::string>()) == e2e::upperText(name)) return &it;
  return nullptr;
}

// The tables of a run's output: each table's name, method and raw rows.
std::vector<std::string> tables(const std::string& out) {
  std::vector<std::string> v;
  const json doc = json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("objects")) return v;
  for (const json& o : doc["objects"])
    if (o.contains("rows")) v.push_back(o["name"].get<std::string>() + " " + e2e::dynamicText(o, "Esttype") + " " +
                                        o["rows"].dump());
  return v;
}

class StoredOptions : public e2e::KleinStoreTest, public ::testing::WithParamInterface<size_t> {
 protected:
  // Klein's model fitted with the row's option (or none) and stored as
  // MLIB.<store>.M.
  e2e::Result storeWith(const OptionRow* r, const std::string& store, const std::string& storage) {
    const Program p = withSample(r);
    return runStored("model data=data.klein " + p.proc + ";\n" + p.model + "   fit consump invest privWage / " + p.fit +
                         " outcat=(mlib." + store + " modname=m);\nrun;\n",
                     storage);
  }
  // The stored model MLIB.<from>.M loaded into a FIT that names nothing,
  // stored again as MLIB.<to>.M.
  e2e::Result reload(const std::string& from, const std::string& to, const std::string& storage,
                     const std::string& before = "") {
    return runStored(before + "model data=data.klein model=mlib." + from + ".m;\n   fit outcat=(mlib." + to +
                         " modname=m);\nrun;\n",
                     storage);
  }
  std::string fitOptions(const std::string& member) { return recordText(e2e::slurp(mlibFile(member + ".csv")), "FitOptions"); }
  // The Estimates list of a catalog form's MODPARMS entry.
  json estimates(const std::string& cat) {
    const fs::path p = catalogEntry(cat, "M.MODPARMS");
    if (p.empty()) return json();
    json entry = json::parse(e2e::slurp(p), nullptr, false);
    if (entry.is_discarded()) return json();
    json* est = itemOf(entry["tree"][0]["v"], "Estimates");
    return est ? (*est)["v"] : json();
  }
  // The stored options of a catalog form: the option sub-lists and VARDEF=.
  std::string catalogOptions(const std::string& cat) {
    json est = estimates(cat);
    std::string all;
    for (const char* l : {"est_method", "inst_options", "vardef", "min_options", "print_options", "data_options"})
      if (json* it = itemOf(est, l)) all += std::string(l) + "=" + it->dump() + "\n";
    return all;
  }
  std::string catalogItem(const std::string& cat, const OptionRow& r) {
    json est = estimates(cat);
    json* l = r.catList[0] ? itemOf(est, r.catList) : &est;
    if (!l) return "";
    json* it = itemOf(r.catList[0] ? (*l)["v"] : *l, r.catItem);
    return it ? it->dump() : "";
  }
};

TEST_P(StoredOptions, TheOptionComesBackInBothFormsAndThroughConvert) {
  const OptionRow& row = kRows[GetParam()];
  SCOPED_TRACE(std::string(row.statement) + " as '" + row.sample + "'");

  // The XML form.
  const e2e::Result dflt = storeWith(nullptr, "d", "XML");
  ASSERT_EQ(dflt.status, 0) << dflt.out;
  const e2e::Result a = storeWith(&row, "a", "XML");
  ASSERT_LE(a.status, 1) << a.out;
  ASSERT_TRUE(e2e::errorLines(a.out).empty()) << a.out;
  const e2e::Result b = reload("a", "b", "XML");
  ASSERT_LE(b.status, 1) << b.out;
  const std::string optA = fitOptions("a"), optB = fitOptions("b");
  ASSERT_FALSE(optA.empty());
  EXPECT_EQ(optB, optA);
  const std::string elem = xmlElement(optA, row.xmlList, row.xmlName);
  EXPECT_FALSE(elem.empty()) << optA;
  EXPECT_NE(elem, xmlElement(fitOptions("d"), row.xmlList, row.xmlName));
  EXPECT_EQ(tables(b.json), tables(a.json));

  // The catalog form.
  const e2e::Result dc = storeWith(nullptr, "dc", "CATALOG");
  ASSERT_EQ(dc.status, 0) << dc.out;
  const e2e::Result ca = storeWith(&row, "ca", "CATALOG");
  ASSERT_LE(ca.status, 1) << ca.out;
  const e2e::Result cb = reload("ca", "cb", "CATALOG");
  ASSERT_LE(cb.status, 1) << cb.out;
  const std::string catA = catalogOptions("ca");
  ASSERT_FALSE(catA.empty());
  EXPECT_EQ(catalogOptions("cb"), catA);
  const std::string item = catalogItem("ca", row);
  EXPECT_FALSE(item.empty()) << catA;
  EXPECT_NE(item, catalogItem("dc", row));
  EXPECT_EQ(tables(ca.json), tables(a.json));
  EXPECT_EQ(tables(cb.json), tables(a.json));

  // CONVERT of the catalog form's model: the options of the XML form's
  // store, and the same fit once loaded.
  const e2e::Result cv = reload("xc", "xd", "XML", "model data=data.klein;\n   convert model=mlib.ca.m outmodel=mlib.xc.m;\nrun;\n");
  ASSERT_LE(cv.status, 1) << cv.out;
  EXPECT_EQ(xmlElement(fitOptions("xc"), row.xmlList, row.xmlName), elem) << fitOptions("xc");
  EXPECT_EQ(fitOptions("xd"), optA);
  EXPECT_EQ(tables(cv.json), tables(a.json));
}

INSTANTIATE_TEST_SUITE_P(EveryRow, StoredOptions, ::testing::Range<size_t>(0, std::size(kRows)),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                           std::string n = std::string(kRows[i.param].xmlList) + "_" + kRows[i.param].xmlName;
                           for (char& c : n)
                             if (!std::isalnum((unsigned char)c)) c = '_';
                           return n;
                         });

}  // namespace
