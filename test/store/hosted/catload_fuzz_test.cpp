// The catalog form's model reader under randomized damage to a stored
// model: items removed, doubled, renamed, given another kind or a value out
// of range, in the "Model State" entry and in the program entry. Every
// damaged model is either refused (nothing left loaded, a reason given) or
// read into a model whose counts agree. CI runs about a second;
// TVX_FUZZ_SECONDS runs longer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/lists.h"
#include "host/missing.h"
#include "minihost/lists/lists.h"
#include "tarvelix/frame/distkind.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/strquote.h"
#include "tarvelix/store/catalog/read.h"
#include "tarvelix/store/fitoptions.h"
#include "tarvelix/store/storedstatements.h"
#include "test/store/hosted/list_tree_fixture.h"

namespace {

using json = nlohmann::json;

// Both tests start from the entries store() writes, then rewrite the entry files as JSON and read
// them back through modstore_readcatalogdoc. The damage is thus done to the stored bytes and not
// through the list calls, which lets a test store items that those calls might not produce.
struct CatLoadFuzz : listtree::ListTreeTest {
  CatLoadFuzz() : ListTreeTest("tvx-catfuzz-") {}
  // Sets the values at list positions 1 to v.size(); list positions count from 1, vector indexes
  // from 0.
  void numbers(HostList* l, const std::vector<double>& v) {
    for (size_t i = 0; i < v.size(); ++i) qzListSetDouble(l, (int32_t)i + 1, v[i]);
  }
  // WORK.MCAT: K1.MODPARMS and K1.MODEL of a two-equation model.
  void store() {
    HostCatalogRequest cr{};
    std::memcpy(cr.library, "WORK    ", 8);
    cr.catalogLen = 4;
    std::memcpy(cr.catalog, "MCAT", 4);
    cr.mode = kCatalogUpdate | kCatalogCreate;
    HostCatalog* cat = nullptr;
    ASSERT_EQ(qzCatalogOpen(&cr, &cat), 0);
    HostList* root = nullptr;
    const uint32_t rootId = qzListCreate(&root, space, 'T');
    HostList* m = sub(root, "K1");
    text(m, "label", "a model");
    qzListAddInt(m, 1, -1, "maxlag", 6);
    text(m, "obsdata", "WORK.K1_MCAT");
    qzListAddInt(m, 3, -1, "nparms", 6);
    HostList* endo = sub(m, "endo");
    for (const char* n : {"Y1", "Y2"}) text(endo, "", n);
    text(sub(m, "exog"), "", "X");
    HostList* eq = sub(m, "equation");
    text(eq, "", "Y1");
    text(eq, "", "Y2");
    // One value per equation, in the order of the "equation" list: 20 for Y1, 21 for Y2.
    numbers(sub(m, "eqdf"), {20, 21});
    HostList* t1 = sub(sub(m, "test"), "test1");
    text(t1, "name", "t1");
    text(sub(t1, "equations"), "equation1", "A = 0");
    HostList* est = sub(m, "Estimates");
    HostList* parm = sub(est, "parm");
    for (const char* n : {"A", "B", "C"}) text(parm, "", n);
    numbers(sub(est, "parmest"), {1, 2, 3});
    // The lower triangle by rows, 3 * 4 / 2 = 6 values for A, B and C. The diagonal sits at
    // indexes 0, 2 and 5, so this is the identity matrix.
    numbers(sub(est, "parmcov"), {1, 0, 1, 0, 0, 1});
    // The same packing for two equations: 1 and 2 on the diagonal, 0.5 between them.
    numbers(sub(est, "SMatrix"), {1, 0.5, 2});
    qzListAddInt(est, 24, -1, "nobs", 4);
    text(sub(est, "interval"), "INTERVAL", "YEAR");
    HostList* em = sub(est, "est_method");
    text(em, "method", "3SLS");
    text(em, "3sls", "y");
    // Padded with blanks to eight characters; the test expects the reader to give back a bare "N".
    text(est, "vardef", "N       ");
    HostList* mo = sub(est, "min_options");
    qzListAddDouble(mo, 1e-7, -1, "converge", 8);
    qzListAddShort(mo, 40, -1, "maxiter", 7);
    // Stored one higher than the kind it stands for: the 2 here is expected back as 1.
    qzListAddDouble(mo, 2, -1, "hccme", 5);
    text(mo, "direction", "g");
    text(mo, "method", "M");
    HostList* po = sub(est, "print_options");
    text(po, "covb", "y");
    qzListAddShort(po, 1, -1, "chow", 4);
    numbers(sub(po, "chowpnts"), {10});
    text(sub(est, "data_options"), "out=", "WORK.O");
    // Two error models: t errors of both equations with a constant operand,
    // and a normal one with a CDF= and frequency operands.
    HostList* cdf = sub(est, "cdf");
    HostList* e0 = sub(cdf, "errormodel0");
    HostList* eq0 = sub(e0, "eq");
    for (const char* n : {"Y1", "Y2"}) text(eq0, "", n);
    qzListAddShort(e0, 1, -1, "dist", 4);
    HostList* p0 = sub(e0, "parms");
    text(p0, "", "A");
    text(p0, "", "B");
    // An operand without a name is a constant. With A and B it makes three operands for two
    // equations, the one more that distribution 1 needs.
    qzListAddDouble(p0, 5, -1, "", 0);
    qzListAddShort(e0, 0, -1, "tails", 5);
    qzListAddDouble(e0, 0, -1, "df", 2);
    qzListAddDouble(e0, 10, -1, "percent", 7);
    // "tails", "df" and "percent" are left out here, unlike in errormodel0, so that the test can
    // check what the reader puts in for an absent item.
    HostList* e1 = sub(cdf, "errormodel1");
    text(sub(e1, "eq"), "", "Y1");
    qzListAddShort(e1, 0, -1, "dist", 4);
    text(sub(e1, "parms"), "", "C");
    qzListAddShort(e1, 1, -1, "cdfdist", 7);
    qzListAddDouble(sub(e1, "cdfparms"), 4, -1, "", 0);
    text(e1, "discrete", "y");
    HostList* lam = sub(e1, "lambda");
    text(lam, "", "C");
    qzListAddDouble(lam, 0.5, -1, "", 0);
    // Two MOMENT statements.
    HostList* mom = sub(est, "moment");
    text(mom, "moment0", "Y1 = (2 3) ABS(1)");
    text(mom, "moment1", "Y1 Y2 = LAG2(1)");
    saveEntry(cat, "MODPARMS", "Model State", rootId);

    HostList* prog = nullptr;
    const uint32_t progId = qzListCreate(&prog, space, 'T');
    // Appends one record with its four describing texts and returns its "value" list. The caller
    // adds below that a list named after the record's type, which holds the content.
    auto record = [&](const char* type, const char* subtype) {
      HostList* rec = sub(prog, "record");
      text(rec, "owner", "MODEL");
      text(rec, "type", type);
      text(rec, "subtype", subtype);
      text(rec, "name", "");
      return sub(rec, "value");
    };
    HostList* hdr = sub(record("Program", "Model"), "Program");
    text(hdr, "Kind", "Model");
    HostList* decls = sub(record("ProgramDecl", ""), "ProgramDecl");
    for (const char* n : {"A", "B", "C"}) {
      HostList* d = sub(decls, "Decl");
      text(d, "Kind", "p");
      text(d, "Name", n);
      qzListAddDouble(d, 0.5, -1, "Value", 5);
    }
    text(sub(record("ProgramSource", "Model"), "ProgramSource"), "Text", "y1 = a + b*x;\ny2 = c*x;\n");
    saveEntry(cat, "MODEL", "Model Program", progId);
    ASSERT_EQ(qzCatalogClose(cat, 0), 0);
  }
};

// Every item object ({n, k, v}) of a stored tree.
void items(json& list, std::vector<std::pair<json*, size_t>>& out) {
  if (!list.is_array()) return;
  for (size_t i = 0; i < list.size(); ++i) {
    out.emplace_back(&list, i);
    json& it = list[i];
    if (it.is_object() && it.contains("v") && it["v"].is_array()) items(it["v"], out);
  }
}

// Picks one of 14 replacement items, each with its own number; 7 is the one that falls to the
// default. The name "x" is a placeholder that the caller overwrites with the name of the item
// being replaced.
json randomValue(std::mt19937& rng) {
  switch (rng() % 14) {
    // Texts kept in pieces (a long program text): pieces of text, and a
    // piece that is not one.
    case 12:
      return {{"n", "x"}, {"k", "A"}, {"v", json::array({{{"n", ""}, {"k", "T"}, {"v", "y = a"}}, {{"n", ""}, {"k", "T"}, {"v", "*x;"}}})}};
    case 13: return {{"n", "x"}, {"k", "A"}, {"v", json::array({{{"n", ""}, {"k", "N"}, {"v", 1.5}}})}};
    // Numbers kept by their bits: a NaN that is no missing value, and infinities.
    case 8: return {{"n", "x"}, {"k", "N"}, {"v", "7ff8000000000000"}};
    case 9: return {{"n", "x"}, {"k", "N"}, {"v", "7ff0000000000000"}};
    case 10: return {{"n", "x"}, {"k", "N"}, {"v", "fff0000000000000"}};
    case 11: return {{"n", "x"}, {"k", "I"}, {"v", -1}};
    case 0: return {{"n", "x"}, {"k", "T"}, {"v", "a\"; y"}};
    case 1: return {{"n", "x"}, {"k", "I"}, {"v", 2147483647}};
    case 2: return {{"n", "x"}, {"k", "I"}, {"v", -5}};
    // Finite, so a check for infinities and NaN lets it pass and only a range check can catch it.
    case 3: return {{"n", "x"}, {"k", "N"}, {"v", 1e308}};
    // The lowest value a 16-bit integer holds.
    case 4: return {{"n", "x"}, {"k", "S"}, {"v", -32768}};
    case 5: return {{"n", "x"}, {"k", "L"}, {"v", json::array()}};
    case 6: return {{"n", "x"}, {"k", "T"}, {"v", std::string(300, 'Q')}};
    default: return {{"n", "x"}, {"k", "N"}, {"v", -0.5}};
  }
}

// Names for the renaming damage. Most of them are names the stored entries use, so a rename can
// make a second item of a name or put a list where a value belongs. Others, such as "Restrict",
// "errormodel2" and "moment2", do not occur in what store() writes, and bring in parts the model
// did not have.
const char* const kNames[] = {"parm", "parmest", "parmcov", "SMatrix", "endo", "equation", "eqdf", "Estimates",
                              "K1",   "nobs",    "maxlag",  "label",   "Name", "Kind",     "Text", "type",
                              "value", "INTERVAL", "",      "test",    "name", "min_options", "maxiter",
                              "hccme", "direction", "print_options", "chowpnts", "3sls", "vardef", "data=",
                              "est_method", "cdf", "errormodel0", "errormodel1", "errormodel2", "eq",
                              "dist", "parms", "cdfdist", "cdfparms", "distname", "tails", "df", "percent",
                              "discrete", "lambda", "nparms", "Restrict", "estimate", "equations", "equation1",
                              "restrict1", "test1", "moment", "moment0", "moment1", "moment2", "obsdata"};

TEST_F(CatLoadFuzz, DamagedModelsAreRefusedOrReadWhole) {
  store();
  const std::filesystem::path dir = work->root / "MCAT.cat";
  // Index 0 is the parameter entry and 1 the program entry; original[] and the f of the loop below
  // use the same numbering.
  const std::filesystem::path files[] = {dir / "K1.MODPARMS", dir / "K1.MODEL"};
  std::string original[2];
  for (int f = 0; f < 2; ++f) {
    std::ifstream in(files[f], std::ios::binary);
    original[f].assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(original[f].empty());
  }
  const StoreTarget target{"WORK", "MCAT", "K1", ""};
  LoadedDoc doc;
  std::string why;
  // The undamaged model has to read first. Otherwise the refusals counted below could come from
  // the model itself and not from the damage.
  ASSERT_EQ(modstore_readcatalogdoc(target, &doc, &why), 0) << why;
  ASSERT_EQ(doc.parms.size(), 3u);
  ASSERT_EQ(doc.decls.size(), 3u);
  // The fit options under the XML form's keys, HCCME= as its kind.
  const LoadedFitOptions& f = doc.fitOptions;
  EXPECT_EQ(f.numbers.at("MinOptions.Converge"), 1e-7);
  EXPECT_EQ(f.numbers.at("MinOptions.MaxIter"), 40);
  EXPECT_EQ(f.numbers.at("MinOptions.HCCME"), 1);
  EXPECT_EQ(f.texts.at("MinOptions.Method"), "M");
  // The blanks that padded the stored value are gone.
  EXPECT_EQ(f.texts.at("EstimationOptions.VarDef"), "N");
  EXPECT_EQ(f.flags, (std::set<std::string>{"EstimationOptions.3sls", "PrintOptions.covb"}));
  EXPECT_EQ(f.chowPoints, std::vector<int32_t>{10});
  EXPECT_EQ(f.dataSets.at("Out"), "WORK.O");
  EXPECT_EQ(doc.moments, (std::vector<std::string>{"Y1 = (2 3) ABS(1)", "Y1 Y2 = LAG2(1)"}));
  EXPECT_EQ(doc.obsData, "WORK.K1_MCAT");
  // The error models, operands as stored: names and constants.
  ASSERT_EQ(doc.errorModels.size(), 2u);
  const LoadedErrorModel& t = doc.errorModels[0];
  EXPECT_EQ(t.equations, (std::vector<std::string>{"Y1", "Y2"}));
  EXPECT_EQ(t.distribution, 1);
  ASSERT_EQ(t.operands.size(), 3u);
  EXPECT_EQ(t.operands[1].name, "B");
  EXPECT_TRUE(t.operands[2].name.empty());
  EXPECT_EQ(t.operands[2].value, 5);
  // -1 stands for no CDF distribution: errormodel0 has no "cdfdist" item.
  EXPECT_EQ(t.cdfDistribution, -1);
  const LoadedErrorModel& n = doc.errorModels[1];
  EXPECT_EQ(n.cdfDistribution, 1);
  ASSERT_EQ(n.cdfOperands.size(), 1u);
  EXPECT_EQ(n.cdfOperands[0].value, 4);
  EXPECT_TRUE(n.discrete);
  EXPECT_FALSE(n.symmetricTails);
  EXPECT_EQ(n.percent, 10);  // absent: the statement's default
  ASSERT_EQ(n.lambda.size(), 2u);
  EXPECT_EQ(n.lambda[0].name, "C");
  EXPECT_EQ(n.lambda[1].value, 0.5);

  // A value that is no number gives 0 seconds, and then the minimum of 50 runs below decides the
  // length.
  const char* env = std::getenv("TVX_FUZZ_SECONDS");
  const double seconds = env ? std::atof(env) : 1.0;
  // The fixed seed makes the damages come in the same order each time; the clock settles only how
  // far along that order a run gets.
  std::mt19937 rng(20261216);
  const auto start = std::chrono::steady_clock::now();
  int runs = 0, refused = 0;
  // Runs until the time is up, but at least 50 times, so that a slow machine still sees enough
  // models for the two counts checked at the end.
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds || runs < 50) {
    ++runs;
    // One run in four damages the program entry, the other three the parameter entry.
    const int f = (int)(rng() % 4 == 0);
    // Parsed afresh from the original, so damage does not build up from run to run. One to three
    // damages are put on this copy.
    json j = json::parse(original[f]);
    for (int k = 1 + (int)(rng() % 3); k > 0; --k) {
      // Collected again for each damage, since the one before may have moved or removed items that
      // the old pointers and indexes refer to.
      std::vector<std::pair<json*, size_t>> all;
      items(j["tree"], all);
      if (all.empty()) break;
      auto [list, i] = all[rng() % all.size()];
      // Erase, double and rename have one chance in five each; the remaining two go to a new
      // value.
      switch (rng() % 5) {
        case 0: list->erase(i); break;
        // The copy goes to the end of the same list, so it keeps its name but is not next to the
        // item it doubles.
        case 1: list->push_back((*list)[i]); break;
        case 2: (*list)[i]["n"] = kNames[rng() % std::size(kNames)]; break;
        default: {
          // The old name is kept, so the reader still finds the item where it looks for it but
          // meets another kind or value there.
          json v = randomValue(rng);
          v["n"] = (*list)[i]["n"];
          (*list)[i] = v;
        }
      }
    }
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before the reader opens it.
    std::ofstream(files[f], std::ios::binary | std::ios::trunc) << j.dump();
    // Counted before the read and compared after it: the reader must give back each list it made,
    // whether it took the model or refused it.
    const size_t lists = minihost::listSpaceLists();
    // Emptied so that a reason found after a refusal is from this read and not left over from an
    // earlier run.
    why.clear();
    const int32_t rc = modstore_readcatalogdoc(target, &doc, &why);
    ASSERT_EQ(minihost::listSpaceLists(), lists) << j.dump();
    ASSERT_TRUE(rc == 0 || rc == -1 || rc == 1) << rc;
    if (rc != 0) {
      ++refused;
      ASSERT_FALSE(why.empty());
    } else {
      // What was read hangs together.
      const size_t p = doc.parms.size();
      // Either no covariances or a full packed triangle for the parameters read: 3 parameters need
      // 6 values, and a "parmcov" with one item erased must not come through with 5.
      ASSERT_TRUE(doc.covb.empty() || doc.covb.size() == p * (p + 1) / 2) << j.dump();
      for (const LoadedParm& parm : doc.parms) ASSERT_TRUE(isHostNamePath(parm.name, 32)) << parm.name;
      // Each parameter once, none an endogenous variable, each name once in
      // its list; numbers finite or missing and no negative variance.
      std::set<std::string> names, endo;
      if (const LoadedList* e = doc.list("Endogenous")) endo.insert(e->names.begin(), e->names.end());
      for (const LoadedParm& parm : doc.parms) {
        // insert() reports false in second when the name was there already, which is how a doubled
        // parameter shows.
        ASSERT_TRUE(names.insert(parm.name).second) << j.dump();
        ASSERT_EQ(endo.count(parm.name), 0u) << j.dump();
        ASSERT_TRUE(ismissing(parm.value) || std::isfinite(parm.value)) << j.dump();
      }
      for (const LoadedList& l : doc.lists)
        if (l.subtype == "Endogenous" || l.subtype == "Equations" || l.subtype == "Parameters") {
          ASSERT_EQ(std::set<std::string>(l.names.begin(), l.names.end()).size(), l.names.size()) << j.dump();
        }
      for (const std::vector<double>* mat : {&doc.s, &doc.covb})
        for (size_t i = 0; i < mat->size(); ++i) {
          ASSERT_TRUE(ismissing((*mat)[i]) || std::isfinite((*mat)[i])) << j.dump();
          // i * (i + 3) / 2 is the index of diagonal element i in the packed triangle: 0, 2, 5, 9
          // and so on. It soon passes the end as i runs over the whole vector, hence the bound.
          // The test is written as "not below zero" and not as "at least zero" because a
          // comparison with a NaN is false, so a missing value kept as a NaN passes.
          if (i * (i + 3) / 2 < mat->size()) {
            ASSERT_FALSE((*mat)[i * (i + 3) / 2] < 0) << j.dump();
          }
        }
      for (const LoadedDecl& d : doc.decls) ASSERT_TRUE(isHostName(d.name, 32)) << d.name;
      for (const LoadedList& l : doc.lists)
        for (const std::string& n : l.names) ASSERT_TRUE(isHostNamePath(n, 32)) << n;
      ASSERT_GE(doc.maxLag, 0);
      // The options kept are of their kind and range.
      const LoadedFitOptions& o = doc.fitOptions;
      for (const auto& [key, v] : o.numbers) {
        ASSERT_TRUE(std::isfinite(v)) << key;
        // Within the range of its row of the stored-option table (or -1,
        // an option not given, where the row keeps that).
        const StoredFitOption* row = modstore_fitoption(key);
        // Must stop here on a null row, as the next checks read through it. It also means that a
        // number kept under a key the table does not know is a failure.
        ASSERT_NE(row, nullptr) << key;
        ASSERT_TRUE((v >= row->lo && v <= row->hi) || (row->kind == 'o' && v == -1)) << key << " " << v;
        if (row->kind == 'i') {
          ASSERT_EQ(v, std::floor(v)) << key;
        }
      }
      if (o.numbers.count("MinOptions.MaxIter")) {
        // Whole numbers from -1 to 32000, spelled out here and so not dependent on the table's own
        // row.
        const double v = o.numbers.at("MinOptions.MaxIter");
        ASSERT_TRUE(v >= -1 && v <= 32000 && v == std::floor(v)) << v;
      }
      if (o.numbers.count("MinOptions.HCCME")) {
        const double v = o.numbers.at("MinOptions.HCCME");
        // The range of the kind as loaded, after the shift from the stored value: a stored 2 is 1
        // here.
        ASSERT_TRUE(v >= -1 && v <= 3 && v == std::floor(v)) << v;
      }
      for (const auto& [key, t] : o.texts) {
        // The conditional covers the whole line: VarDef must be one of the five words, and a text
        // under another key must be a single character.
        ASSERT_TRUE(key == "EstimationOptions.VarDef" ? t == "N" || t == "DF" || t == "WDF" || t == "WEIGHT" || t == "WGT"
                                                      : t.size() == 1)
            << key << " " << t;
      }
      for (int32_t pt : o.chowPoints) ASSERT_GE(pt, 1);
      // Every stored statement kept holds its text.
      for (const std::string& r : doc.statements.restricts) ASSERT_FALSE(r.empty()) << j.dump();
      for (const auto* hs : {&doc.statements.tests, &doc.statements.estimates})
        for (const LoadedStatements::Hypothesis& h : *hs) ASSERT_FALSE(h.text.empty()) << j.dump();
      for (const auto& [opt, name] : o.dataSets) ASSERT_TRUE(isHostNamePath(name, 32)) << name;
      // The observations' data set kept is a data set name.
      if (!doc.obsData.empty()) {
        // Split at the first dot, "WORK.K1_MCAT" gives "WORK", held to the 8 characters of a
        // library name, and "K1_MCAT", held to 32.
        const size_t dot = doc.obsData.find('.');
        ASSERT_NE(dot, std::string::npos) << doc.obsData;
        ASSERT_TRUE(isHostName(doc.obsData.substr(0, dot), 8) && isHostName(doc.obsData.substr(dot + 1), 32))
            << doc.obsData;
      }
      // A MOMENT statement kept reads as one.
      for (const std::string& m : doc.moments) {
        MomentStatement ms;
        std::string w;
        ASSERT_TRUE(modgen_momentparse(m, &ms, &w)) << m << ": " << w;
      }
      // The error models kept are ones the ERRORMODEL statement could give.
      for (const LoadedErrorModel& em : doc.errorModels) {
        ASSERT_FALSE(em.equations.empty()) << j.dump();
        for (const std::string& e : em.equations) ASSERT_TRUE(isHostNamePath(e, 32)) << e;
        ASSERT_TRUE(em.distribution >= 0 && em.distribution <= 23) << em.distribution;
        // Unlike the distribution, this may be -1 for none given, and it goes one code further, to
        // 24.
        ASSERT_TRUE(em.cdfDistribution >= -1 && em.cdfDistribution <= 24) << em.cdfDistribution;
        ASSERT_TRUE(em.percent >= 0 && em.percent <= 100) << em.percent;
        ASSERT_TRUE(std::isfinite(em.tailDf));
        ASSERT_LE(em.distName.size(), 14u);
        for (const auto* ops : {&em.operands, &em.cdfOperands, &em.lambda})
          for (const LoadedOperand& op : *ops) {
            // An empty name marks a constant, whose value must then be finite; with a name, the
            // name is what has to be valid and the value is not looked at.
            ASSERT_TRUE(op.name.empty() ? std::isfinite(op.value) : isHostNamePath(op.name, 32)) << op.name;
          }
        // A law the host draws is of one equation.
        if (const DistKindDef* dk = distkind_find(em.distribution); dk && dk->hostBound()) {
          ASSERT_EQ(em.equations.size(), 1u) << j.dump();
        }
        if (em.distribution == 1) {
          // Distribution 1 takes one operand per equation and one more: errormodel0 has 2
          // equations and 3 operands. Erasing or doubling one of either must refuse the model
          // unless another damage evens the counts out.
          ASSERT_EQ(em.operands.size(), em.equations.size() + 1) << j.dump();
        }
      }
    }
    // Puts the entry back before the next run, which may pick the other file. Each read thus meets
    // damage in one entry only.
    std::ofstream(files[f], std::ios::binary | std::ios::trunc) << original[f];
  }
  // Both outcomes must have occurred; a reader that refused every model, or took every one, would
  // otherwise pass the checks above.
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, runs);
}

// Labels of every sort in the catalog form's "test" and "estimate" lists:
// the writer stores any label a statement gives, so the reader reads every
// line of text of at most 256 bytes back as it was (blanks, quotes, bytes
// above 127 as UTF-8 and as Latin-1) and the load hands it over quoted;
// a label with a control byte or of more than 256 bytes refuses the model.
// Random labels follow that rule.

// A stored text of bytes: each byte one code point, as the entries keep it.
std::string storedBytes(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back((char)c);
    } else {
      out.push_back((char)(0xC0 | (c >> 6)));
      out.push_back((char)(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Gives the first item of that name, or null. The calls below use the result unchecked, which
// holds because store() wrote the items they ask for.
json* itemNamed(json& list, const std::string& name) {
  for (json& it : list)
    if (it.is_object() && it.value("n", "") == name) return &it;
  return nullptr;
}

// What the reader is expected to do, stated independently of it. The length is that of the label's
// own bytes, not of the longer stored form, so 256 bytes above 127 still pass although they are
// stored as 512. An empty label passes.
bool labelRule(const std::string& l) {
  if (l.size() > 256) return false;
  for (unsigned char c : l)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

TEST_F(CatLoadFuzz, LabelsOfEverySortAreReadBackOrRefused) {
  store();
  const std::filesystem::path file = work->root / "MCAT.cat" / "K1.MODPARMS";
  std::string original;
  {
    std::ifstream in(file, std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  const StoreTarget target{"WORK", "MCAT", "K1", ""};
  // The entry with one TEST and one ESTIMATE statement of that label.
  auto labelled = [&](const std::string& label) {
    json j = json::parse(original);
    json& m = j["tree"][0]["v"];  // the list of K1
    json& tests = (*itemNamed(m, "test"))["v"];
    json& t1 = (*itemNamed(tests, "test1"))["v"];
    (*itemNamed(t1, "name"))["v"] = storedBytes(label);
    t1.push_back({{"n", "equations"}, {"k", "L"}, {"v", json::array({{{"n", "equation1"}, {"k", "T"}, {"v", "A = 0"}}})}});
    // The item behind the "/ wald" that the statement text is checked for.
    t1.push_back({{"n", "WALD"}, {"k", "S"}, {"v", 1}});
    json est = json::array({{{"n", "name"}, {"k", "T"}, {"v", storedBytes(label)}},
                            {{"n", "equations"},
                             {"k", "L"},
                             {"v", json::array({{{"n", "equation1"}, {"k", "T"}, {"v", "B * 2"}}})}}});
    m.push_back({{"n", "estimate"}, {"k", "L"}, {"v", json::array({{{"n", "estimate1"}, {"k", "L"}, {"v", est}}})}});
    std::ofstream(file, std::ios::binary | std::ios::trunc) << j.dump();
  };
  // Includes the same accented letter as UTF-8 and as a single byte, which the reader must not
  // confuse, and a label of exactly 256 bytes, the longest allowed.
  const std::string labels[] = {"my test", "it's", "say \"hi\"", "caf\xc3\xa9", "caf\xe9 na\xefve",
                                std::string(256, 'L'), "a, b = (c", "Test0"};
  for (const std::string& l : labels) {
    SCOPED_TRACE(l);
    labelled(l);
    LoadedDoc doc;
    std::string why;
    ASSERT_EQ(modstore_readcatalogdoc(target, &doc, &why), 0) << why;
    ASSERT_EQ(doc.statements.tests.size(), 1u);
    EXPECT_EQ(doc.statements.tests[0].label, l);
    std::string feedWhy;
    const std::string text = modstore_statementtext(doc.statements, &feedWhy);
    EXPECT_EQ(feedWhy, "");
    // The label must appear in its quoted form, so that a quote or a parenthesis within it cannot
    // end the name early in the statement.
    EXPECT_NE(text.find("test " + modstore_quoted(l) + " (A = 0) / wald;"), std::string::npos) << text;
  }
  // One byte over the limit, and two control bytes, both below 0x20.
  for (const std::string& l : {std::string(257, 'L'), std::string("line\nbreak"), std::string("bell\a")}) {
    // Cut to 20 characters so that a failure does not print the 257 letters.
    SCOPED_TRACE(l.substr(0, 20));
    labelled(l);
    LoadedDoc doc;
    std::string why;
    EXPECT_NE(modstore_readcatalogdoc(target, &doc, &why), 0);
    EXPECT_NE(why, "");
  }
  const char* env = std::getenv("TVX_FUZZ_SECONDS");
  const double seconds = env ? std::atof(env) : 0.5;
  std::mt19937 rng(20261217);
  const auto start = std::chrono::steady_clock::now();
  int runs = 0, taken = 0;
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds || runs < 40) {
    ++runs;
    // Lengths 0 to 299, so that some labels are empty and some are over the limit of 256.
    std::string l((size_t)(rng() % 300), ' ');
    for (char& c : l) {
      const unsigned r = rng() % 10;
      // Out of ten draws six are letters, and one each is an apostrophe, a byte from 0x80 up, a
      // double quote and a control byte from 1 to 31. With a tenth of the bytes being control
      // bytes, a label of 10 is free of them about one time in three (0.9 to the tenth is 0.35),
      // so those taken are mostly short.
      c = r < 6 ? (char)('a' + rng() % 26) : r < 7 ? '\'' : r < 8 ? (char)(0x80 + rng() % 0x80) : r < 9 ? '"' : (char)(1 + rng() % 0x1f);
    }
    labelled(l);
    LoadedDoc doc;
    std::string why;
    const size_t lists = minihost::listSpaceLists();
    const int32_t rc = modstore_readcatalogdoc(target, &doc, &why);
    ASSERT_EQ(minihost::listSpaceLists(), lists);
    // Compares both ways: refusing a label the rule allows fails as surely as taking one it
    // forbids.
    ASSERT_EQ(rc == 0, labelRule(l)) << why;
    if (rc != 0) continue;
    ++taken;
    ASSERT_EQ(doc.statements.tests[0].label, l);
    std::string feedWhy;
    modstore_statementtext(doc.statements, &feedWhy);
    ASSERT_EQ(feedWhy, "") << l;
  }
  // As in the test above, both outcomes must have come up for the comparison with the rule to mean
  // anything.
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, runs);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << original;
}

}  // namespace
