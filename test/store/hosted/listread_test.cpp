// The typed getters every catalog reader shares: numbers of any numeric
// kind, defaults for what is absent, the first failure kept with its
// reason, names checked and upper-cased, operands as names and constants.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host/lists.h"
#include "minihost/lists/lists.h"
#include "tarvelix/store/catalog/listreader.h"
#include "test/store/hosted/list_tree_fixture.h"

namespace {

// Checks the reader that fetches typed items from a list by name, hands back the caller's default
// for an absent one, and records a failure as text in why instead of returning a code. Each test
// builds a tree under root with the helpers of the base fixture, runs getters on it, then compares
// the values and why. The root is created in the space that the base SetUp obtains, so that must
// run first, and it is deleted before the base TearDown.
struct ListReadTest : listtree::ListTreeTest {
  HostList* root = nullptr;
  uint32_t rootId = 0;
  ListReadTest() : ListTreeTest("tvx-listread-") {}
  void SetUp() override {
    ListTreeTest::SetUp();
    rootId = qzListCreate(&root, space, 'T');
    ASSERT_NE(rootId, 0u);
  }
  void TearDown() override {
    qzListDelete(root, 1, space);
    ListTreeTest::TearDown();
  }
};

TEST_F(ListReadTest, NumbersOfAnyKindAndDefaultsForWhatIsAbsent) {
  qzListAddShort(root, 7, -1, "s", 1);
  qzListAddDouble(root, 2.0, -1, "d", 1);
  qzListAddInt(root, 40, -1, "i", 1);
  ListReader rd{space, {}};
  // The last three arguments are the default and the lowest and highest value accepted.
  EXPECT_EQ(rd.integer(root, "S", 0, 0, 10), 7);      // a short by an int getter, any letter case
  EXPECT_EQ(rd.integer(root, "d", 0, 0, 10), 2);      // a whole double
  EXPECT_EQ(rd.number(root, "i", 0), 40.0);           // an int by the double getter
  EXPECT_EQ(rd.integer(root, "absent", -1, -1, 5), -1);
  EXPECT_EQ(rd.number(root, "absent", 10), 10.0);
  EXPECT_EQ(rd.text(root, "absent", false, 8), "");
  EXPECT_FALSE(rd.flag(root, "absent"));
  EXPECT_EQ(rd.sub(root, "absent", false), nullptr);
  // Optional items that are absent are no failure, so why stays empty after all these reads.
  EXPECT_TRUE(rd.why.empty()) << rd.why;
}

TEST_F(ListReadTest, TheFirstFailureIsKept) {
  // The cases share one tree, and each why is a part of the message to be found, not always the
  // whole of it.
  const struct {
    const char* what;
    std::function<void(ListReader&, HostList*)> read;
    const char* why;
  } cases[] = {
      {"out of range", [](ListReader& r, HostList* l) { r.integer(l, "i", 0, 0, 10); }, "the item i holds 40, outside 0 to 10"},
      {"a text for a number", [](ListReader& r, HostList* l) { r.integer(l, "t", 0, 0, 10); }, "the item t is not a whole number"},
      {"a number for a text", [](ListReader& r, HostList* l) { r.text(l, "i", true, 8); }, "the item i is not a text"},
      {"a text too long", [](ListReader& r, HostList* l) { r.text(l, "t", true, 2); }, "the item t holds 5 characters, more than 2"},
      {"a required list missing", [](ListReader& r, HostList* l) { r.sub(l, "none", true); }, "the item none is missing"},
      {"a number that is not finite", [](ListReader& r, HostList* l) { r.number(l, "inf", 0); }, "the item inf is not a finite number"},
      {"a name list with a number", [](ListReader& r, HostList* l) { r.names(l, "mixed"); }, "the list mixed holds an item that is not a name"},
      {"a name that is code", [](ListReader& r, HostList* l) { r.names(l, "bad"); }, "holds 'a;b', which is not a name"},
      {"an operand that is a list", [](ListReader& r, HostList* l) { r.operands(l, "nested"); }, "neither a name nor a number"},
  };
  qzListAddInt(root, 40, -1, "i", 1);
  // Five characters, which serves both the case with a limit of 2 and the one that wants a number.
  text(root, "t", "hello");
  qzListAddDouble(root, std::numeric_limits<double>::infinity(), -1, "inf", 3);
  // The first item is a good name, so the failure must come from the number after it.
  HostList* mixed = sub(root, "mixed");
  text(mixed, "", "A");
  qzListAddDouble(mixed, 1, -1, "", 0);
  text(sub(root, "bad"), "", "a;b");
  sub(sub(root, "nested"), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new reader for each case, because a used one would still hold the reason of the case
    // before.
    ListReader rd{space, {}};
    c.read(rd, root);
    EXPECT_NE(rd.why.find(c.why), std::string::npos) << rd.why;
    // A later failure does not replace the first.
    const std::string first = rd.why;
    // A required list that is missing is a failure in its own right, as the case "none" shows, so
    // it would overwrite why if the first were not kept.
    rd.sub(root, "other", true);
    EXPECT_EQ(rd.why, first);
  }
}

TEST_F(ListReadTest, NamesAndOperands) {
  HostList* n = sub(root, "names");
  for (const char* s : {"a0", "lib.ds", "x_1"}) text(n, "", s);
  HostList* ops = sub(root, "ops");
  text(ops, "", "s1");
  qzListAddShort(ops, 5, -1, "", 0);
  qzListAddDouble(ops, -0.5, -1, "", 0);
  ListReader rd{space, {}};
  EXPECT_EQ(rd.names(root, "names"), (std::vector<std::string>{"A0", "LIB.DS", "X_1"}));
  // One refused name empties the whole result, even though a0 before it is valid.
  EXPECT_TRUE(rd.names(root, "names", false).empty());  // a dotted name is no plain name
  // The message quotes the name as stored, in lower case, not in the upper case that names()
  // returns.
  EXPECT_NE(rd.why.find("'lib.ds', which is not a name"), std::string::npos) << rd.why;
  // rd now holds a failure, so the operands need a reader whose why can still be empty at the end.
  ListReader r2{space, {}};
  const std::vector<LoadedOperand> o = r2.operands(root, "ops");
  ASSERT_EQ(o.size(), 3u);
  // Operand names keep their stored case, unlike the results of names().
  EXPECT_EQ(o[0].name, "s1");
  // An empty name marks a constant, whose number is in value: the short 5 arrives as 5.0.
  EXPECT_TRUE(o[1].name.empty());
  EXPECT_EQ(o[1].value, 5.0);
  EXPECT_EQ(o[2].value, -0.5);
  EXPECT_TRUE(r2.why.empty()) << r2.why;
}

}  // namespace
