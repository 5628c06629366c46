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
#include <string>
#include <vector>

#include "host/lists.h"
#include "minihost/lists/lists.h"
#include "tarvelix/frame/strquote.h"
#include "tarvelix/store/catload.h"
#include "test/module/standin_tables.h"

namespace {

using json = nlohmann::json;

// The model is stored through the host's own list and catalog calls, so the damage starts from
// entries in the form the reader meets in use.
struct CatLoadFuzz : ::testing::Test {
  FakeHost host;
  HostListSpace* space = nullptr;
  std::unique_ptr<standin::Work> work;
  void SetUp() override {
    work = std::make_unique<standin::Work>(host, "tvx-catfuzz-");
    // The context is handed out as const, hence the cast. The list services go in before
    // qzListSpaceGet, the first list call made here.
    const_cast<HostContext*>(host.context())->lists = &minihost::kLists;
    ASSERT_EQ(qzListSpaceGet(&space), 0);
  }
  void TearDown() override { work.reset(); }

  // Returns the new list for filling, so calls nest: sub(sub(m, "test"), "test1") builds two
  // levels. The name may be empty.
  HostList* sub(HostList* parent, const char* name) {
    HostList* l = nullptr;
    const uint32_t id = qzListCreate(&l, space, 'T');
    EXPECT_EQ(qzListAddList(parent, id, -1, name, (int32_t)std::strlen(name)), 0);
    return l;
  }
  void text(HostList* l, const char* name, const std::string& v) {
    qzListAddText(l, v.data(), (int32_t)v.size(), -1, name, (int32_t)std::strlen(name));
  }
  // Items are numbered from 1: {20, 21} sets items 1 and 2 of a list that sub has just made.
  void numbers(HostList* l, const std::vector<double>& v) {
    for (size_t i = 0; i < v.size(); ++i) qzListSetDouble(l, (int32_t)i + 1, v[i]);
  }
  // Takes over the tree: it is deleted once written, so the caller must not use `root` or any list
  // under it afterwards.
  void save(HostCatalog* cat, const char* type, const char* treeName, uint32_t root) {
    HostEntryRequest er{};
    er.catalog = cat;
    er.entryLen = 2;
    std::memcpy(er.entry, "K1", 2);
    // The type is a field of 8 characters padded with blanks, without a closing NUL: "MODEL" is
    // followed by three blanks, "MODPARMS" fills it.
    std::memset(er.type, ' ', 8);
    std::memcpy(er.type, type, std::strlen(type));
    er.mode = kEntryWrite;
    er.reserved = -1;
    HostEntry* e = nullptr;
    ASSERT_EQ(qzMemberOpen(&er, &e), 0);
    ASSERT_EQ(qzListSaveEntry(space, treeName, (int32_t)std::strlen(treeName), root, e), 0);
    ASSERT_EQ(qzEntryClose(e, 0), 0);
    qzListDelete(qzListFromId(root, space), 1, space);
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
    HostList* endo = sub(m, "endo");
    for (const char* n : {"Y1", "Y2"}) text(endo, "", n);
    text(sub(m, "exog"), "", "X");
    HostList* eq = sub(m, "equation");
    text(eq, "", "Y1");
    text(eq, "", "Y2");
    numbers(sub(m, "eqdf"), {20, 21});
    HostList* t1 = sub(sub(m, "test"), "test1");
    text(t1, "name", "t1");
    HostList* est = sub(m, "Estimates");
    HostList* parm = sub(est, "parm");
    for (const char* n : {"A", "B", "C"}) text(parm, "", n);
    numbers(sub(est, "parmest"), {1, 2, 3});
    // A symmetric matrix is stored as its lower triangle, row by row: three parameters need 3 * 4
    // / 2 = 6 values, here the identity. SMatrix holds 3 values for the two equations in the same
    // way.
    numbers(sub(est, "parmcov"), {1, 0, 1, 0, 0, 1});
    numbers(sub(est, "SMatrix"), {1, 0.5, 2});
    qzListAddInt(est, 24, -1, "nobs", 4);
    text(sub(est, "interval"), "INTERVAL", "YEAR");
    text(sub(est, "est_method"), "method", "3SLS");
    save(cat, "MODPARMS", "Model State", rootId);

    HostList* prog = nullptr;
    const uint32_t progId = qzListCreate(&prog, space, 'T');
    // Each record carries the same four texts and then a "value" list, which is returned so that
    // the caller can hang the record's content there.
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
    // The same three names as in "parm" above; the test counts both lists before it does any
    // damage.
    for (const char* n : {"A", "B", "C"}) {
      HostList* d = sub(decls, "Decl");
      text(d, "Kind", "p");
      text(d, "Name", n);
      qzListAddDouble(d, 0.5, -1, "Value", 5);
    }
    text(sub(record("ProgramSource", "Model"), "ProgramSource"), "Text", "y1 = a + b*x;\ny2 = c*x;\n");
    save(cat, "MODEL", "Model Program", progId);
    ASSERT_EQ(qzCatalogClose(cat, 0), 0);
  }
};

// Every item object ({n, k, v}) of a stored tree.
void items(json& list, std::vector<std::pair<json*, size_t>>& out) {
  // Ends the descent: a text or a number in "v" has no items below it.
  if (!list.is_array()) return;
  for (size_t i = 0; i < list.size(); ++i) {
    // An item is noted as its list and its place there, not as a pointer to itself, because
    // removing or doubling it has to go through the list.
    out.emplace_back(&list, i);
    json& it = list[i];
    if (it.is_object() && it.contains("v") && it["v"].is_array()) items(it["v"], out);
  }
}

// The name "x" only fills the place; the caller puts the damaged item's own name there. The values
// sit at edges: the largest 32-bit integer, negative counts, a huge double, an empty list, and a
// text of 300 characters where names are held to 32.
json randomValue(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0: return {{"n", "x"}, {"k", "T"}, {"v", "a\"; y"}};
    case 1: return {{"n", "x"}, {"k", "I"}, {"v", 2147483647}};
    case 2: return {{"n", "x"}, {"k", "I"}, {"v", -5}};
    case 3: return {{"n", "x"}, {"k", "N"}, {"v", 1e308}};
    case 4: return {{"n", "x"}, {"k", "S"}, {"v", -32768}};
    case 5: return {{"n", "x"}, {"k", "L"}, {"v", json::array()}};
    case 6: return {{"n", "x"}, {"k", "T"}, {"v", std::string(300, 'Q')}};
    default: return {{"n", "x"}, {"k", "N"}, {"v", -0.5}};
  }
}

// All of these occur in the stored entries, so a renamed item can turn up where the reader looks
// for a different one.
const char* const kNames[] = {"parm", "parmest", "parmcov", "SMatrix", "endo", "equation", "eqdf", "Estimates",
                              "K1",   "nobs",    "maxlag",  "label",   "Name", "Kind",     "Text", "type",
                              "value", "INTERVAL", "",      "test",    "name"};

TEST_F(CatLoadFuzz, DamagedModelsAreRefusedOrReadWhole) {
  store();
  const std::filesystem::path dir = work->root / "MCAT.cat";
  const std::filesystem::path files[] = {dir / "K1.MODPARMS", dir / "K1.MODEL"};
  std::string original[2];
  for (int f = 0; f < 2; ++f) {
    std::ifstream in(files[f], std::ios::binary);
    original[f].assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(original[f].empty());
  }
  const StoreTarget target{"WORK", "MCAT", "K1"};
  LoadedDoc doc;
  std::string why;
  // The undamaged model must load first; otherwise a later refusal would say nothing about the
  // damage.
  ASSERT_EQ(modstore_readcatalogdoc(target, &doc, &why), 0) << why;
  ASSERT_EQ(doc.parms.size(), 3u);
  ASSERT_EQ(doc.decls.size(), 3u);

  const char* env = std::getenv("TVX_FUZZ_SECONDS");
  const double seconds = env ? std::atof(env) : 1.0;
  // The seed is fixed, so the sequence of damage repeats from run to run; only how far it gets
  // depends on the time.
  std::mt19937 rng(20261216);
  const auto start = std::chrono::steady_clock::now();
  int runs = 0, refused = 0;
  // At least 50 runs are made however slow the machine, also when the variable gives 0 or no
  // number.
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds || runs < 50) {
    ++runs;
    // One run in four damages K1.MODEL, the others K1.MODPARMS.
    const int f = (int)(rng() % 4 == 0);
    // Parsed afresh from the original, so damage does not pile up over the runs.
    json j = json::parse(original[f]);
    for (int k = 1 + (int)(rng() % 3); k > 0; --k) {
      // Collected again for each damage, since erasing or appending can move items and leave the
      // noted pointers dangling.
      std::vector<std::pair<json*, size_t>> all;
      items(j["tree"], all);
      if (all.empty()) break;
      auto [list, i] = all[rng() % all.size()];
      switch (rng() % 5) {
        case 0: list->erase(i); break;
        case 1: list->push_back((*list)[i]); break;
        case 2: (*list)[i]["n"] = kNames[rng() % std::size(kNames)]; break;
        // Two cases in five land here. Keeping the item's name lets the reader still find it and
        // meet the wrong kind or value.
        default: {
          json v = randomValue(rng);
          v["n"] = (*list)[i]["n"];
          (*list)[i] = v;
        }
      }
    }
    // The stream is a temporary, closed at the end of the statement, so the whole text is in the
    // file before the read.
    std::ofstream(files[f], std::ios::binary | std::ios::trunc) << j.dump();
    // The reader must free every list it makes, whether it refuses the model or takes it, so the
    // count has to be the same after the call.
    const size_t lists = minihost::listSpaceLists();
    // Cleared so that a reason from an earlier run cannot pass for this one's. `doc` is reused as
    // it stands.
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
      // The triangle must fit the parameters actually read: with one of three lost, 3 values are
      // right and the stored 6 are not.
      ASSERT_TRUE(doc.covb.empty() || doc.covb.size() == p * (p + 1) / 2) << j.dump();
      for (const LoadedParm& parm : doc.parms) ASSERT_TRUE(isHostNamePath(parm.name, 32)) << parm.name;
      for (const LoadedDecl& d : doc.decls) ASSERT_TRUE(isHostName(d.name, 32)) << d.name;
      for (const LoadedList& l : doc.lists)
        for (const std::string& n : l.names) ASSERT_TRUE(isHostNamePath(n, 32)) << n;
      ASSERT_GE(doc.maxLag, 0);
    }
    // The next run may damage the other file, and must then find this one whole.
    std::ofstream(files[f], std::ios::binary | std::ios::trunc) << original[f];
  }
  // Both outcomes have to occur: a reader that refused everything, or took everything, would pass
  // the checks in the loop.
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, runs);
}

}  // namespace
