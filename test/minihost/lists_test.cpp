// Typed name-value lists: items by name and position, kinds, trees, and the
// save and load of a tree through a catalog entry.
#include <cmath>
#include <limits>

#include "host/lists.h"
#include "minihost/lists/lists.h"
#include "tables_fixture.h"

using namespace tvxtest;

namespace {

// Fixture for the list tests. Each test gets an initialised list space, and one update-mode
// catalog that entry() opens on first need, so a test that stores nothing never opens it.
struct ListsTest : TablesTest {
  HostListSpace* space = nullptr;
  HostCatalog* cat = nullptr;

  void SetUp() override {
    TablesTest::SetUp();
    ASSERT_EQ(qzListSpaceGet(&space), 0);
    ASSERT_EQ(qzListSpaceInit(space), 0);
  }
  void TearDown() override {
    // The catalog is closed before the base class tears down what SetUp built first. A test that
    // stored nothing still has a null cat here.
    if (cat) qzCatalogClose(cat, 0);
    TablesTest::TearDown();
  }

  // The returned pointer serves calls that change or read the list, and the id serves to hang it
  // under another list. A caller that will not link the list leaves the id out.
  HostList* make(uint32_t* id = nullptr) {
    HostList* l = nullptr;
    const uint32_t i = qzListCreate(&l, space, 'T');
    EXPECT_NE(i, 0u);
    if (id) *id = i;
    return l;
  }

  // Opens a MODPARMS entry for reading or writing; the caller closes it with qzEntryClose. The
  // catalog handle stays in cat, so later calls in either mode reuse it. The checks are EXPECT
  // because a gtest ASSERT cannot leave a function that returns a value.
  HostEntry* entry(const char* name, uint32_t mode) {
    if (!cat) {
      HostCatalogRequest cr{};
      std::memcpy(cr.library, "DATA    ", 8);
      cr.catalogLen = 4;
      std::memcpy(cr.catalog, "lcat", 4);
      cr.mode = kCatalogUpdate;
      EXPECT_EQ(qzCatalogOpen(&cr, &cat), 0);
    }
    HostEntryRequest er{};
    er.catalog = cat;
    // The name travels as bytes and a length, without its terminator. The type field is
    // blank-padded to eight characters instead, which MODPARMS fills exactly.
    er.entryLen = (uint16_t)std::strlen(name);
    std::memcpy(er.entry, name, er.entryLen);
    std::memset(er.type, ' ', 8);
    std::memcpy(er.type, "MODPARMS", 8);
    er.mode = mode;
    er.reserved = -1;
    HostEntry* e = nullptr;
    EXPECT_EQ(qzMemberOpen(&er, &e), 0) << logText();
    return e;
  }

  // Stores raw bytes without going through qzListSaveEntry, so a test can plant text of its own
  // making. A failed ASSERT here returns from this helper, not from the test that called it.
  void putEntry(const char* name, const std::string& bytes) {
    HostEntry* e = entry(name, kEntryWrite);
    ASSERT_EQ(qzEntryWrite(e, bytes.data(), (int64_t)bytes.size()), 0);
    ASSERT_EQ(qzEntryClose(e, 0), 0);
  }
};

// A readable picture of a tree: kind, name and value of every item, sub-lists in brackets.
std::string dump(HostListSpace* space, uint32_t id) {
  const HostList* l = qzListFromId(id, space);
  if (!l) return "<none>";
  std::string s = "[";
  // Positions start at 1, so the count itself is the last valid one.
  for (int32_t p = 1; p <= qzListCount(l); ++p) {
    HostListItem it{};
    EXPECT_EQ(qzListItem(l, p, &it), 0);
    s += std::string(1, it.kind) + ":" + std::string(it.name, it.nameLen) + "=";
    switch (it.kind) {
      case 'T': s += "'" + std::string(it.text, it.textLen) + "'"; break;
      case 'I':
      case 'S': s += std::to_string(it.integer); break;
      case 'N': {
        char buf[40];
        // The bit pattern keeps apart values that a decimal could blur, such as 0.0 and -0.0 or
        // two missing codes. The number 1.5 shows as 3ff8000000000000.
        std::snprintf(buf, sizeof buf, "%016llx", (unsigned long long)bits(it.number));
        s += buf;
        break;
      }
      // A kind not handled above is taken as a sub-list and dumped in turn. The recursion ends
      // because a link that would close a cycle is refused when it is added.
      default: s += dump(space, it.listId);
    }
    s += ";";
  }
  return s + "]";
}

}  // namespace

TEST_F(ListsTest, NamesIgnoreCaseAndNumbersReadThroughAnyNumericGetter) {
  HostList* l = make();
  ASSERT_EQ(qzListAddDouble(l, 0.25, -1, "RMSE", 4), 0);
  ASSERT_EQ(qzListAddShort(l, 7, -1, "dist", 4), 0);
  ASSERT_EQ(qzListAddInt(l, 70000, -1, "Nobs", 4), 0);
  ASSERT_EQ(qzListAddDouble(l, 3.0, -1, "whole", 5), 0);
  ASSERT_EQ(qzListAddText(l, "y", 1, -1, "Flag", 4), 0);
  ASSERT_EQ(qzListAddDouble(l, 99.0, -1, "rmse", 4), 0);  // a second of the same name: the first wins

  double d = 0;
  EXPECT_EQ(qzListGetDouble(l, "rmse", 4, &d, nullptr), 0);
  EXPECT_EQ(d, 0.25);
  int32_t i = 0;
  EXPECT_EQ(qzListGetInt(l, "DIST", 4, &i, nullptr), 0);  // 16-bit read as 32-bit
  EXPECT_EQ(i, 7);
  EXPECT_EQ(qzListGetDouble(l, "nobs", 4, &d, nullptr), 0);
  EXPECT_EQ(d, 70000.0);
  // The item is stored as the double 3.0, which has no fraction to lose, so the integer getter
  // accepts it.
  EXPECT_EQ(qzListGetInt(l, "WHOLE", 5, &i, nullptr), 0);
  EXPECT_EQ(i, 3);
  // numbers that a reading would change are refused, the out value untouched
  int16_t s = 5;
  // 70000 is above 32767, the largest 16-bit value, so a short cannot hold it.
  EXPECT_EQ(qzListGetShort(l, "nobs", 4, &s, nullptr), kListWrongKind);
  i = -1;
  EXPECT_EQ(qzListGetInt(l, "rmse", 4, &i, nullptr), kListWrongKind);
  EXPECT_EQ(s, 5);
  EXPECT_EQ(i, -1);
  // kinds that are not numbers or not texts
  EXPECT_EQ(qzListGetDouble(l, "flag", 4, &d, nullptr), kListWrongKind);
  const char* t = nullptr;
  int32_t tn = 0;
  EXPECT_EQ(qzListGetText(l, "RMSE", 4, &t, &tn, nullptr), kListWrongKind);
  // The last argument is the default for an absent name. Flag exists, so its own text comes back;
  // for the absent name further down the same default gives a text of length 0.
  EXPECT_EQ(qzListGetText(l, "FLAG", 4, &t, &tn, ""), 0);
  EXPECT_EQ(std::string(t, tn), "y");
  // absent: the default, or a code with nothing touched
  EXPECT_EQ(qzListGetText(l, "other", 5, &t, &tn, ""), 0);
  EXPECT_EQ(tn, 0);
  const double dd = -2.5;
  // The default goes in by pointer, so that null can mean there is none and absence is reported as
  // kListNotFound.
  EXPECT_EQ(qzListGetDouble(l, "other", 5, &d, &dd), 0);
  EXPECT_EQ(d, -2.5);
  d = 11;
  EXPECT_EQ(qzListGetDouble(l, "other", 5, &d, nullptr), kListNotFound);
  EXPECT_EQ(d, 11);
  EXPECT_EQ(qzListGetDouble(l, "rms", 3, &d, nullptr), kListNotFound);  // no prefix match
}

TEST_F(ListsTest, PositionsKeepInsertionOrderAndRefuseWhatIsOutside) {
  uint32_t id = 0;
  HostList* l = make(&id);
  ASSERT_EQ(qzListAddText(l, "b", 1, -1, "B", 1), 0);
  ASSERT_EQ(qzListAddText(l, "d", 1, -1, "D", 1), 0);
  // The position given is the one the new item takes. Inserting at 1 moves B and D to 2 and 3, so
  // inserting at 3 next lands between them.
  ASSERT_EQ(qzListAddText(l, "a", 1, 1, "A", 1), 0);   // before the first
  ASSERT_EQ(qzListAddText(l, "c", 1, 3, "C", 1), 0);   // before D
  ASSERT_EQ(qzListAddText(l, "e", 1, 5, "E", 1), 0);   // count + 1: the end
  // With five items, 6 is the last position an insert may name; 7 would leave a gap, and 0 is
  // below the first. Appending is asked for with -1.
  EXPECT_EQ(qzListAddText(l, "x", 1, 7, "X", 1), kListBadPosition);
  EXPECT_EQ(qzListAddText(l, "x", 1, 0, "X", 1), kListBadPosition);
  EXPECT_EQ(dump(space, id), "[T:A='a';T:B='b';T:C='c';T:D='d';T:E='e';]");

  // A set replaces the kind along with the value and keeps the name: the text B becomes a double
  // and the text C an integer.
  ASSERT_EQ(qzListSetDouble(l, 2, 1.5), 0);
  ASSERT_EQ(qzListSetInt(l, 3, -4), 0);
  EXPECT_EQ(qzListSetDouble(l, 7, 1.0), kListBadPosition);
  EXPECT_EQ(qzListSetInt(l, 0, 1), kListBadPosition);
  double d = 0;
  EXPECT_EQ(qzListGetDouble(l, "b", 1, &d, nullptr), 0);
  EXPECT_EQ(d, 1.5);
  ASSERT_EQ(qzListSetInt(l, 6, 9), 0);  // count + 1: an unnamed item at the end
  EXPECT_EQ(qzListCount(l), 6);
  // Removal closes the gap. Once A is gone, B has moved to position 1, which is where the rename
  // below finds it.
  ASSERT_EQ(qzListRemove(l, 6), 0);
  ASSERT_EQ(qzListRemove(l, 1), 0);
  ASSERT_EQ(qzListRename(l, 1, "Bee", 3), 0);
  // Four items are left by now, so 5 is outside; a removal has no use for count + 1.
  EXPECT_EQ(qzListRemove(l, 5), kListBadPosition);
  // After the name come the kind wanted, with 0 for any, and the position to start from. Bee has
  // been a double since the set above, so a search for a text of that name finds nothing.
  EXPECT_EQ(qzListFind(l, "bee", 3, 0, 1), 1);
  EXPECT_EQ(qzListFind(l, "bee", 3, 'T', 1), 0);  // of another kind
  EXPECT_EQ(qzListFind(l, "e", 1, 0, 1), 4);
  EXPECT_EQ(qzListFind(l, "e", 1, 0, 5), 0);      // after it
  // put replaces the first item of the name or adds one
  ASSERT_EQ(qzListPutText(l, "dd", 2, "d", 1), 0);
  // The first put adds the item and the second replaces it, since names match in any case. The
  // count therefore rises by one, and the spelling first stored stays, as it does for D.
  ASSERT_EQ(qzListPutShort(l, 12, "NSEASONS", 8), 0);
  ASSERT_EQ(qzListPutShort(l, 4, "nseasons", 8), 0);
  EXPECT_EQ(qzListCount(l), 5);
  EXPECT_EQ(dump(space, id), "[N:Bee=3ff8000000000000;I:C=-4;T:D='dd';T:E='e';S:NSEASONS=4;]");
  // names and texts are counted; negative or oversized lengths are refused
  EXPECT_EQ(qzListAddText(l, "x", -1, -1, "X", 1), kListBadName);
  EXPECT_EQ(qzListAddInt(l, 1, -1, nullptr, 3), kListBadName);
  const std::string big(70000, 'x');
  EXPECT_EQ(qzListAddText(l, big.data(), (int32_t)big.size(), -1, "X", 1), kListBadName);
  EXPECT_EQ(qzListCount(l), 5);
}

TEST_F(ListsTest, TreesRefuseCyclesAndDeleteEverythingBelow) {
  // Later counts are taken relative to this one, so lists already in the space do not disturb the
  // test.
  const size_t before = minihost::listSpaceLists();
  uint32_t rootId = 0, aId = 0, bId = 0;
  HostList* root = make(&rootId);
  HostList* a = make(&aId);
  HostList* b = make(&bId);
  // The links run from root to a to b. A link from b back to root is thus a cycle that shows only
  // by following the chain through a.
  ASSERT_EQ(qzListAddList(root, aId, -1, "Estimates", 9), 0);
  ASSERT_EQ(qzListAddArray(a, bId, "RESE", 4), 0);
  ASSERT_EQ(qzListAddDouble(b, 1.0, -1, "SSE", 3), 0);
  EXPECT_EQ(qzListAddList(b, rootId, -1, "loop", 4), kListCycle);
  EXPECT_EQ(qzListAddList(a, aId, -1, "self", 4), kListCycle);
  EXPECT_EQ(qzListAddList(a, 987654u, -1, "none", 4), kListNoList);
  EXPECT_EQ(qzListFindName(root, "ESTIMATES", 9), aId);
  EXPECT_EQ(qzListFindName(root, "other", 5), 0u);
  uint32_t got = 0;
  EXPECT_EQ(qzListItemId(a, 1, &got), 0);
  EXPECT_EQ(got, bId);
  // The one item of b is a double, which has no list id to give.
  EXPECT_EQ(qzListItemId(b, 1, &got), kListWrongKind);
  ASSERT_EQ(qzListSelect(root, aId), 0);
  EXPECT_EQ(qzListSelected(root), aId);
  EXPECT_EQ(qzListSelect(root, 987654u), kListNoList);
  EXPECT_EQ(minihost::listSpaceLists(), before + 3);
  // The 1 asks for the lists below as well, so a and b go with root and the count falls by three.
  ASSERT_EQ(qzListDelete(root, 1, space), 0);
  EXPECT_EQ(minihost::listSpaceLists(), before);
  for (uint32_t id : {rootId, aId, bId}) EXPECT_EQ(qzListFromId(id, space), nullptr);
  // a deleted list's object is refused, never followed
  EXPECT_EQ(qzListAddInt(b, 1, -1, "x", 1), kListNoList);
  // This call returns a count and not a status, so a deleted list reads as empty.
  EXPECT_EQ(qzListCount(a), 0);
  EXPECT_EQ(qzListDelete(root, 1, space), kListNoList);
}

TEST_F(ListsTest, SavedTreeLoadsBackWithTheSameItemsKindsAndValues) {
  uint32_t rootId = 0, modelId = 0, parmId = 0, emptyId = 0;
  HostList* root = make(&rootId);
  HostList* model = make(&modelId);
  HostList* parm = make(&parmId);
  make(&emptyId);
  // The length of 8 is passed explicitly and covers the whole literal: four characters of the
  // word, a blank and three more bytes.
  const std::string high = std::string("caf\xe9 \x01\x7f\xff", 8);  // bytes that are not UTF-8
  ASSERT_EQ(qzListAddText(model, high.data(), (int32_t)high.size(), -1, "label", 5), 0);
  ASSERT_EQ(qzListAddText(model, "", 0, -1, "", 0), 0);
  ASSERT_EQ(qzListAddShort(model, -32768, -1, "dist", 4), 0);
  ASSERT_EQ(qzListAddInt(model, std::numeric_limits<int32_t>::max(), -1, "nobs", 4), 0);
  // Values that a careless text form would lose: a negative zero, a subnormal, the largest double,
  // two missing codes and infinity. They all go in under the name x, so the load must also keep
  // repeated names apart and in order.
  const double numbers[] = {0.1, -0.0, 1e-310, std::numeric_limits<double>::max(), missingCode('.'),
                            missingCode('Z'), std::numeric_limits<double>::infinity()};
  for (double x : numbers) ASSERT_EQ(qzListAddDouble(model, x, -1, "x", 1), 0);
  ASSERT_EQ(qzListAddText(parm, "a0", 2, -1, "", 0), 0);
  ASSERT_EQ(qzListAddArray(model, parmId, "parm", 4), 0);
  ASSERT_EQ(qzListAddList(model, emptyId, -1, "empty", 5), 0);
  ASSERT_EQ(qzListAddList(root, modelId, -1, "K1", 2), 0);
  // The picture is taken before the tree is deleted, as the ids in it resolve to nothing
  // afterwards.
  const std::string want = dump(space, rootId);

  HostEntry* w = entry("k1", kEntryWrite);
  ASSERT_EQ(qzListSaveEntry(space, "Model State", 11, rootId, w), 0);
  ASSERT_EQ(qzEntryClose(w, 0), 0);
  ASSERT_EQ(qzListDelete(root, 1, space), 0);

  // The entry was written as k1, so this also shows that entry names match in any case.
  HostEntry* r = entry("K1", kEntryRead);
  char name[40];
  // Holds the size of the buffer going in and the length of the name coming out.
  int32_t cap = 40;
  uint32_t back = 0;
  ASSERT_EQ(qzListSpaceLoad(space, r, name, &cap, &back), 0) << logText();
  ASSERT_EQ(qzEntryClose(r, 0), 0);
  EXPECT_EQ(std::string(name, cap), "Model State");
  EXPECT_NE(back, rootId);
  EXPECT_EQ(dump(space, back), want);
  EXPECT_EQ(errorLines(), 0);
  // the short name buffer gets what fits
  r = entry("K1", kEntryRead);
  // Set again because the first load left 11 here, the length of the full name. Five characters
  // come back, counted and not terminated.
  cap = 5;
  ASSERT_EQ(qzListSpaceLoad(space, r, name, &cap, &back), 0);
  EXPECT_EQ(std::string(name, cap), "Model");
  qzEntryClose(r, 0);
}

TEST_F(ListsTest, DamagedEntriesAreRefusedWithAnErrorAndLoadNothing) {
  std::string deep = R"({"format":"typed-lists","version":1,"name":"x","tree":)";
  // Each round opens one list inside the last, and the loop below closes as many. The text is
  // well-formed JSON, so depth is the one thing wrong with it.
  for (int i = 0; i < 200; ++i) deep += R"([{"n":"a","k":"L","v":)";
  deep += "[]";
  for (int i = 0; i < 200; ++i) deep += "}]";
  deep += "}";
  // The valid text from which the truncated case is cut. Dropping its last five characters removes
  // the colon, the 3 and the closing brackets, so the text stops after the key.
  std::string good = R"({"format":"typed-lists","version":1,"name":"x","tree":[{"n":"a","k":"S","v":3}]})";
  // Wraps one item in a valid envelope, so that a refusal can come from the item alone.
  auto with = [](const std::string& item) {
    return R"({"format":"typed-lists","version":1,"name":"x","tree":[)" + item + "]}";
  };
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"nested 200 lists deep", deep},
      {"truncated", good.substr(0, good.size() - 5)},
      {"empty", ""},
      {"not a tree", R"({"format":"other","version":1,"name":"x","tree":[]})"},
      {"a later version", R"({"format":"typed-lists","version":2,"name":"x","tree":[]})"},
      {"unknown kind", with(R"({"n":"a","k":"Q","v":1})")},
      {"short out of range", with(R"({"n":"a","k":"S","v":40000})")},
      {"int out of range", with(R"({"n":"a","k":"I","v":4294967296})")},
      {"int given as a fraction", with(R"({"n":"a","k":"I","v":1.5})")},
      {"text given as a number", with(R"({"n":"a","k":"T","v":1})")},
      {"number given as text", with(R"({"n":"a","k":"N","v":"1.5"})")},
      {"a number beyond the range of a double", with(R"({"n":"a","k":"N","v":1e400})")},
      {"finite bits in hex", with(R"({"n":"a","k":"N","v":"3ff0000000000000"})")},
      {"list given as a text", with(R"({"n":"a","k":"L","v":"x"})")},
      {"text beyond one byte a character", with(R"({"n":"a","k":"T","v":"\u20ac"})")},
      {"an extra field", with(R"({"n":"a","k":"T","v":"x","w":1})")},
      {"a bad item late in a sub-list", with(R"({"n":"a","k":"L","v":[{"n":"b","k":"T","v":"ok"},{"n":"c","k":"I"}]})")},
  };
  // the well-formed one loads
  putEntry("good", good);
  // The null buffer with a capacity of 0 loads the tree without asking for its name.
  HostEntry* g = entry("good", kEntryRead);
  uint32_t root = 0;
  int32_t cap = 0;
  ASSERT_EQ(qzListSpaceLoad(space, g, nullptr, &cap, &root), 0) << logText();
  qzEntryClose(g, 0);
  EXPECT_EQ(dump(space, root), "[S:a=3;]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    putEntry("bad", c.text);
    // Both counts are taken after the entry is stored and just before the load, so that any change
    // is due to the load.
    const size_t lists = minihost::listSpaceLists();
    const int errors = errorLines();
    HostEntry* e = entry("bad", kEntryRead);
    // A marker value: a refused load must leave the caller's id as it was.
    uint32_t id = 77;
    EXPECT_EQ(qzListSpaceLoad(space, e, nullptr, &cap, &id), kListBadEntry);
    qzEntryClose(e, 0);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(minihost::listSpaceLists(), lists);   // nothing half-built is left
    EXPECT_EQ(errorLines(), errors + 1);
    EXPECT_NE(logText().find("BAD.MODPARMS does not hold a valid list tree"), std::string::npos);
  }
}
