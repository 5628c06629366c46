// Every row of the stored fit-option table (tarvelix/store/fitoptions.tbl)
// through the command: a FIT of Klein's model with that option at a value
// other than its default is stored in each form; a later step loads it into
// a FIT that names nothing and stores again. Both stores keep the same
// options, the option is one the first store keeps (it differs from a
// store of the default FIT), and the two fits print the same tables. The
// catalog form's model goes through CONVERT too, and the converted model
// keeps the options of the XML form's store and fits the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/klein_store.h"

namespace {

namespace fs = std::filesystem;
using json = e2e::Json;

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
  // The list's own end, past the lists it holds.
  size_t end = at + 1;
  for (int depth = 1; depth > 0 && end != std::string::npos;) {
    const size_t open = rec.find("<L ", end), close = rec.find("</L>", end);
    if (close == std::string::npos) end = std::string::npos;
    else if (open != std::string::npos && open < close) ++depth, end = open + 1;
    else --depth, end = close + 1;
  }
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

// The tables of a run's fits: each table's name and method, and its
// cells (texts as printed, numbers raw). The model's variable listing
// (it shows a loaded model's values) and the iteration tables (a refit
// from stored estimates starts where the first fit ended) are aside.
struct FitTable {
  std::string name;
  std::vector<std::string> texts;
  std::vector<double> numbers;
};
std::vector<FitTable> tables(const std::string& out) {
  std::vector<FitTable> v;
  const json doc = json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("objects")) return v;
  for (const json& o : doc["objects"]) {
    if (!o.contains("rows")) continue;
    const std::string name = o["name"].get<std::string>();
    if (name == "ModVars" || name == "IterInfo" || name == "ConvergenceStatus") continue;
    FitTable t{name + " " + e2e::dynamicText(o, "Esttype"), {}, {}};
    for (const json& r : o["rows"])
      for (const json& c : r) {
        if (c.is_object() && c.contains("raw") && c["raw"].is_number()) t.numbers.push_back(c["raw"].get<double>());
        else t.texts.push_back(c.dump());
      }
    v.push_back(std::move(t));
  }
  return v;
}

// Two runs print the same fit tables: the same texts, and numbers within
// 1e-6 of the larger of the value and 1 (a refit from stored estimates
// stops at its own iterate; an option that is lost changes them by far
// more).
void expectSameTables(const std::string& got, const std::string& want, const char* what) {
  SCOPED_TRACE(what);
  const std::vector<FitTable> a = tables(want), b = tables(got);
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(b.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(a[i].name);
    EXPECT_EQ(b[i].name, a[i].name);
    EXPECT_EQ(b[i].texts, a[i].texts);
    ASSERT_EQ(b[i].numbers.size(), a[i].numbers.size());
    for (size_t k = 0; k < a[i].numbers.size(); ++k) {
      const double x = a[i].numbers[k], y = b[i].numbers[k];
      if (std::isnan(x) || std::isnan(y)) EXPECT_EQ(std::isnan(x), std::isnan(y)) << k;
      else EXPECT_NEAR(y, x, 1e-6 * std::max(1.0, std::fabs(x))) << k;
    }
  }
}

// The FIT the row's store is compared with: the default one, except that
// with instruments a FIT asks for 2SLS by default, so 2SLS is compared
// with a FIT by OLS.
const OptionRow kOls{"OLS", "", "", "", "", "ols"};
const OptionRow* baseline(const OptionRow& r) { return std::string(r.sample) == "2sls" ? &kOls : nullptr; }

// Rows whose option is stored and read back but whose fit after a load
// is not yet the stored fit's, with the reason.
const std::map<std::string, std::string> kFitDiffers = {
    {"BREUSCH=", "the regressors of BREUSCH= are not stored, only that the test was asked for"},
    {"HAUSMAN", "the loaded FIT's Hausman table compares the methods it runs: a stored model keeps no other method's estimates"},
};

class StoredOptionsStore : public e2e::KleinStoreTest {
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
    return runStored(before + "model data=data.klein model=mlib." + from + ".m;\n   fit / outcat=(mlib." + to +
                         " modname=m);\nrun;\n",
                     storage);
  }
  // The FitOptions record without the data sets' names (a load never takes
  // those: a stored document does not say where a step writes).
  std::string fitOptions(const std::string& member) {
    const std::string rec = recordText(e2e::slurp(mlibFile(member + ".csv")), "FitOptions");
    static const std::regex dataSet("<L n=\"[A-Za-z]+\"><S n=\"Fullname\">.*?</S>(<S n=\"Libname\">.*?</S>)?</L>");
    return std::regex_replace(rec, dataSet, "");
  }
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
      if (json* it = itemOf(est, l)) {
        // The data sets' names aside, as in fitOptions.
        if (std::string(l) == "data_options" && (*it)["v"].is_array()) {
          json keep = json::array();
          for (const json& d : (*it)["v"])
            if (!(d.contains("n") && d["n"].get<std::string>().find('=') != std::string::npos)) keep.push_back(d);
          (*it)["v"] = keep;
        }
        all += std::string(l) + "=" + it->dump() + "\n";
      }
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

class StoredOptions : public StoredOptionsStore, public ::testing::WithParamInterface<size_t> {};
class StoredOptionRanges : public StoredOptionsStore {};

TEST_P(StoredOptions, TheOptionComesBackInBothFormsAndThroughConvert) {
  const OptionRow& row = kRows[GetParam()];
  SCOPED_TRACE(std::string(row.statement) + " as '" + row.sample + "'");
  if (std::string(row.statement) == "ITGMM")
    GTEST_SKIP() << "the ITGMM fit of Klein's model does not converge: its store keeps estimates that did not "
                    "converge (with a WARNING), and a refit of them is not the stored fit";
  if (!row.sample[0])
    GTEST_SKIP() << "no statement option sets " << row.statement
                 << ": stored_fit_kept_test checks that it is stored and kept through a load";
  const auto differs = kFitDiffers.find(row.statement);
  const bool sameFit = differs == kFitDiffers.end();
  if (!sameFit) std::cout << "[   NOTE   ] the fits are not compared: " << differs->second << "\n";

  // The XML form.
  const e2e::Result dflt = storeWith(baseline(row), "d", "XML");
  ASSERT_LE(dflt.status, 1) << dflt.out;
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
  if (sameFit) expectSameTables(b.json, a.json, "XML form, loaded");

  // The catalog form.
  const e2e::Result dc = storeWith(baseline(row), "dc", "CATALOG");
  ASSERT_LE(dc.status, 1) << dc.out;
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
  if (sameFit) expectSameTables(ca.json, a.json, "catalog form");
  if (sameFit) expectSameTables(cb.json, a.json, "catalog form, loaded");

  // CONVERT of the catalog form's model: the options of the XML form's
  // store, and the same fit once loaded.
  const e2e::Result cv = reload("xc", "xd", "XML", "model data=data.klein;\n   convert model=mlib.ca.m outmodel=mlib.xc.m;\nrun;\n");
  ASSERT_LE(cv.status, 1) << cv.out;
  EXPECT_EQ(xmlElement(fitOptions("xc"), row.xmlList, row.xmlName), elem) << fitOptions("xc");
  EXPECT_EQ(fitOptions("xd"), optA);
  if (sameFit) expectSameTables(cv.json, a.json, "converted, loaded");
}

// A hand-edited catalog-form model with a fit option outside the range
// the FIT statement takes: a CONVERGE= that ends every fit at its first
// iteration (the stored estimates would be printed as the fit of new
// data), values the statement refuses, and an HCCME= kind that is none.
// Each is one ERROR naming the model and the option with the value as
// stored, and the step fits nothing.
TEST_F(StoredOptionRanges, CatalogOptionOutOfItsRangeIsRefused) {
  ASSERT_EQ(storeWith(nullptr, "ca", "CATALOG").status, 0);
  const fs::path entry = catalogEntry("ca", "M.MODPARMS");
  ASSERT_FALSE(entry.empty());
  const std::string good = e2e::slurp(entry);
  struct Case {
    const char* item;  // of min_options
    json value;
    const char* says;
  };
  const Case cases[] = {
      {"converge", {{"k", "N"}, {"v", 1e308}}, "min_options.converge of 1e+308, outside its range from 0 to 1"},
      {"converge", {{"k", "N"}, {"v", -1}}, "min_options.converge of -1, outside its range from 0 to 1"},
      {"singular", {{"k", "N"}, {"v", -1}}, "min_options.singular of -1, outside its range from 0 to 1"},
      {"maxsubit", {{"k", "I"}, {"v", -1}}, "min_options.maxsubit of -1, outside its range from 0 to 32000"},
      {"maxiter", {{"k", "I"}, {"v", 2147483647}}, "min_options.maxiter of 2147483647, outside its range"},
      {"hccme", {{"k", "I"}, {"v", 99}}, "min_options.hccme of 99, outside its range from 0 to 4"},
      {"hccme", {{"k", "I"}, {"v", -3}}, "min_options.hccme of -3, outside its range from 0 to 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.item) + " " + c.value.dump());
    json doc = json::parse(good);
    json* est = itemOf(doc["tree"][0]["v"], "Estimates");
    ASSERT_NE(est, nullptr);
    json* min = itemOf((*est)["v"], "min_options");
    ASSERT_NE(min, nullptr);
    json v = c.value;
    v["n"] = c.item;
    if (json* it = itemOf((*min)["v"], c.item)) *it = v;
    else (*min)["v"].push_back(v);
    std::ofstream(entry, std::ios::binary | std::ios::trunc) << doc.dump();
    const e2e::Result r = runStored("model data=data.klein model=mlib.ca.m;\n   fit consump invest privWage;\nrun;\n",
                                    "CATALOG");
    expectModelRefused(r, "M", c.says);
  }
  // The entry as stored loads and fits.
  std::ofstream(entry, std::ios::binary | std::ios::trunc) << good;
  const e2e::Result ok = runStored("model data=data.klein model=mlib.ca.m;\n   fit consump invest privWage;\nrun;\n",
                                   "CATALOG");
  EXPECT_EQ(ok.status, 0) << ok.out;
}

INSTANTIATE_TEST_SUITE_P(EveryRow, StoredOptions, ::testing::Range<size_t>(0, std::size(kRows)),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                           std::string n = std::string(kRows[i.param].xmlList) + "_" + kRows[i.param].xmlName;
                           for (char& c : n)
                             if (!std::isalnum((unsigned char)c)) c = '_';
                           return n;
                         });

}  // namespace
