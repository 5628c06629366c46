// Host-list conversions and time-ID items, over the stand-in's typed lists.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>

#include "host/lists.h"
#include "host/missing.h"
#include "minihost/lists/lists.h"
#include "tarvelix/intervals/intervals.h"
#include "tarvelix/store/catalog/hostlists.h"
#include "test/support/fakehost.h"

namespace {

// Checks the conversions between host lists and plain arrays or structs: numbers by position,
// intervals and seasons as named items, and the subtraction and renaming of items. Each test fills
// lists from make(), calls a modlisthelp function and reads the outcome back through the list
// service or the opposite conversion. SetUp puts the list service into the host context before it
// asks for the space in which these lists are created. Lists recorded in made are deleted in
// TearDown, so they stay valid for the whole test.
struct ListHelpTest : ::testing::Test {
  FakeHost host;
  HostListSpace* space = nullptr;
  // Holds top-level lists only. A sublist goes with the tree it was added to, so recording it here
  // as well would delete it twice.
  std::vector<HostList*> made;
  void SetUp() override {
    // The fake host offers no lists; the stand-in's service stands in.
    const_cast<HostContext*>(host.context())->lists = &minihost::kLists;
    ASSERT_EQ(qzListSpaceGet(&space), 0);
  }
  void TearDown() override {
    for (HostList* l : made) qzListDelete(l, 1, space);
  }
  HostList* make() {
    HostList* l = nullptr;
    EXPECT_NE(qzListCreate(&l, space, 'T'), 0u);
    made.push_back(l);
    return l;
  }
  // Any nonzero return becomes "<absent>", so an item that cannot be read as text looks the same
  // as one that is not there. The string is built from the returned length, not from a terminator.
  std::string text(const HostList* l, const char* name) {
    const char* t = nullptr;
    int32_t n = 0;
    if (qzListGetText(l, name, (int32_t)std::strlen(name), &t, &n, nullptr) != 0) return "<absent>";
    return std::string(t, (size_t)n);
  }
};

// A failed parse is reported with the text but does not stop the test; the spec comes back in
// whatever state the parse left it.
IntervalSpec interval(const char* s) {
  IntervalSpec spec{};
  EXPECT_EQ(intparse(s, -1, &spec), 0) << s;
  return spec;
}

}  // namespace

TEST_F(ListHelpTest, GetnumReadsTheNumericItemsInOrderAndMissingForTheRest) {
  HostList* l = make();
  ASSERT_EQ(qzListAddShort(l, 3, -1, "a", 1), 0);
  ASSERT_EQ(qzListAddText(l, "x", 1, -1, "t", 1), 0);
  ASSERT_EQ(qzListAddDouble(l, 2.5, -1, "b", 1), 0);
  // Seeded with 9 so that a slot the call leaves untouched cannot pass for a missing value.
  double v[4] = {9, 9, 9, 9};
  // The text t takes no slot: 3 goes to v[0], 2.5 to v[1], and the count is 2 although the list
  // has three items.
  EXPECT_EQ(modlisthelp_getnum(l, 4, v), 2);
  EXPECT_EQ(v[0], 3.0);
  EXPECT_EQ(v[1], 2.5);
  // Compared as bits because a NaN never equals itself, and so that only the exact missing pattern
  // passes.
  EXPECT_EQ(std::bit_cast<uint64_t>(v[2]), kMissingBits);
  EXPECT_EQ(std::bit_cast<uint64_t>(v[3]), kMissingBits);
  // n smaller than the numbers: stops at n; a null list: all missing, 0
  double one[1] = {0};
  EXPECT_EQ(modlisthelp_getnum(l, 1, one), 1);
  EXPECT_EQ(one[0], 3.0);
  EXPECT_EQ(modlisthelp_getnum(nullptr, 2, v), 0);
  EXPECT_EQ(std::bit_cast<uint64_t>(v[0]), kMissingBits);
  EXPECT_EQ(modlisthelp_getnum(l, 0, v), 0);
}

TEST_F(ListHelpTest, NumberListsAreSetAndReadByPosition) {
  HostList* l = make();
  const double d[3] = {1.0, 0.0, 1.0};
  ASSERT_EQ(modlisthelp_setnum(l, 1, d, 3), 0);  // a fresh list grows
  EXPECT_EQ(qzListCount(l), 3);
  const double d2[2] = {7.0, 8.0};
  // Positions count from 1, so 7 and 8 replace the second and third items and the list keeps its
  // length of 3.
  ASSERT_EQ(modlisthelp_setnum(l, 2, d2, 2), 0);  // overwrites in place
  double back[3];
  EXPECT_EQ(modlisthelp_getnum(l, 3, back), 3);
  EXPECT_EQ(back[0], 1.0);
  EXPECT_EQ(back[1], 7.0);
  EXPECT_EQ(back[2], 8.0);
  // With three items, position 4 is the next that can be added; starting at 5 would leave 4
  // unfilled.
  EXPECT_EQ(modlisthelp_setnum(l, 5, d, 1), -1);  // a gap is refused
  EXPECT_EQ(modlisthelp_setnum(l, 1, d, 0), 0);
  const int32_t ints[2] = {-3, 40000};
  // One call does both: -3 overwrites position 3 and 40000 is appended as position 4. 40000 also
  // does not fit in 16 bits, so a narrowed value would show.
  ASSERT_EQ(modlisthelp_setint(l, 3, ints, 2), 0);
  int32_t got[4] = {0, 0, 0, 0};
  ASSERT_EQ(modlisthelp_getint(l, 1, got, 4), 0);  // whole doubles read as integers
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1], 7);
  EXPECT_EQ(got[2], -3);
  EXPECT_EQ(got[3], 40000);
  ASSERT_EQ(qzListSetDouble(l, 2, 7.5), 0);
  EXPECT_EQ(modlisthelp_getint(l, 1, got, 2), -1);  // 7.5 is not an integer
  // Position 4 exists, but two values from there would need a fifth item, so the whole read fails.
  EXPECT_EQ(modlisthelp_getint(l, 4, got, 2), -1);  // past the end
}

TEST_F(ListHelpTest, TimeIdItemsWriteTheUnitOfTheScaleAndReadBack) {
  const struct {
    const char* interval;
    char scale;
    const char* unit;
  } cases[] = {
      {"QTR", 'd', "D"},
      {"HOUR", 's', "DT"},
      {"MONTH", 'd', "D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    HostList* l = make();
    IntervalSpec spec = interval(c.interval);
    // Guards the table itself: the expected unit follows from the scale the parser gives the
    // interval.
    ASSERT_EQ(spec.scale, c.scale);
    ASSERT_EQ(modlisthelp_writetimeid(&spec, nullptr, l), 0);
    EXPECT_EQ(text(l, "INTERVAL"), c.interval);
    // Read in lower case here and in upper case below, so the lookup of item names must ignore
    // case.
    EXPECT_EQ(text(l, "timeunit"), c.unit);
    // No seasonal spec was passed, so no seasonal item may be written.
    EXPECT_EQ(text(l, "SINTERVAL"), "<absent>");
    IntervalSpec back{};
    ASSERT_EQ(modlisthelp_readtimeid(l, &back, nullptr), 0);
    EXPECT_EQ(back.scale, spec.scale);
    EXPECT_EQ(back.code, spec.code);
    EXPECT_EQ(back.mult, spec.mult);
  }
  // the scales without a calendar unit; rewriting replaces, never doubles
  HostList* l = make();
  IntervalSpec none{};
  none.scale = 'u';
  ASSERT_EQ(modlisthelp_writetimeid(&none, nullptr, l), 0);
  EXPECT_EQ(text(l, "TIMEUNIT"), "UND");
  none.scale = 'o';
  ASSERT_EQ(modlisthelp_writetimeid(&none, nullptr, l), 0);
  EXPECT_EQ(text(l, "TIMEUNIT"), "N");
  EXPECT_EQ(qzListCount(l), 2);
  EXPECT_EQ(modlisthelp_writetimeid(nullptr, nullptr, l), -1);
  EXPECT_EQ(modlisthelp_writetimeid(&none, nullptr, nullptr), -1);
}

TEST_F(ListHelpTest, SeasonalItemsCarryTheSeasonsAndTheIdFormat) {
  HostList* l = make();
  IntervalSpec spec = interval("MONTH");
  SeasonalSpec seas{};
  seas.interval = interval("YEAR");
  seas.seasons = 12;
  char name[32];
  int16_t nameLen = 0, width = 0, width2 = 0;
  // The ID format comes from the interval's own default format, so the expected text below is
  // built from these outputs and not fixed in the test.
  ASSERT_EQ(intformat(&spec, name, &nameLen, &width, &width2), 0);
  std::memcpy(seas.formatName, name, (size_t)nameLen);
  seas.formatNameLen = nameLen;
  seas.formatWidth = width;
  ASSERT_EQ(modlisthelp_writetimeid(&spec, &seas, l), 0);
  EXPECT_EQ(text(l, "SINTERVAL"), "YEAR");
  // Name, width and a dot are joined: a name ABC with width 7 would be stored as ABC7. and split
  // again by the read below.
  EXPECT_EQ(text(l, "IDFORMAT"), std::string(name, (size_t)nameLen) + std::to_string(width) + ".");
  int16_t n = 0;
  ASSERT_EQ(qzListGetShort(l, "NSEASONS", 8, &n, nullptr), 0);
  EXPECT_EQ(n, 12);

  IntervalSpec back{};
  SeasonalSpec sback{};
  ASSERT_EQ(modlisthelp_readtimeid(l, &back, &sback), 0);
  EXPECT_EQ(sback.seasons, 12);
  EXPECT_EQ(sback.interval.code, seas.interval.code);
  EXPECT_EQ(std::string(sback.formatName, (size_t)sback.formatNameLen), std::string(name, (size_t)nameLen));
  EXPECT_EQ(sback.formatWidth, width);
  // missing or unreadable items
  HostList* bad = make();
  ASSERT_EQ(qzListAddText(bad, "NOTANINTERVAL", 13, -1, "INTERVAL", 8), 0);
  EXPECT_EQ(modlisthelp_readtimeid(bad, &back, nullptr), -1);
  HostList* noSeasons = make();
  ASSERT_EQ(qzListAddText(noSeasons, "QTR", 3, -1, "INTERVAL", 8), 0);
  ASSERT_EQ(qzListAddText(noSeasons, "YEAR", 4, -1, "SINTERVAL", 9), 0);
  // Without a seasonal output the SINTERVAL item does not matter, so the same list that fails in
  // the next call succeeds here.
  EXPECT_EQ(modlisthelp_readtimeid(noSeasons, &back, nullptr), 0);
  EXPECT_EQ(modlisthelp_readtimeid(noSeasons, &back, &sback), -1);  // NSEASONS absent
  EXPECT_EQ(modlisthelp_readtimeid(nullptr, &back, nullptr), -1);
  EXPECT_EQ(modlisthelp_readtimeid(noSeasons, nullptr, nullptr), -1);
}

TEST_F(ListHelpTest, ListMinusAndRenames) {
  HostList* a = make();
  HostList* b = make();
  HostList* sub = nullptr;
  const uint32_t subId = qzListCreate(&sub, space, 'T');
  ASSERT_EQ(qzListAddText(sub, "in", 2, -1, "v", 1), 0);
  ASSERT_EQ(qzListAddText(a, "1", 1, -1, "x", 1), 0);
  ASSERT_EQ(qzListAddText(a, "2", 1, -1, "Y", 1), 0);
  ASSERT_EQ(qzListAddList(a, subId, -1, "z", 1), 0);
  ASSERT_EQ(qzListAddDouble(b, 0, -1, "y", 1), 0);
  HostList* r = nullptr;
  // Items are matched by name without regard to case or type: the number y in B removes the text Y
  // from A, which leaves x and z.
  ASSERT_EQ(modlisthelp_listminus(space, a, b, &r), 2);
  // The result is a new list that the caller must delete.
  made.push_back(r);
  HostListItem it{};
  ASSERT_EQ(qzListItem(r, 2, &it), 0);
  EXPECT_EQ(std::string(it.name, it.nameLen), "z");
  // A and the result are both deleted in TearDown, so a shared sublist would be deleted twice.
  EXPECT_NE(it.listId, subId);  // a copy of its own
  EXPECT_EQ(qzListCount(a), 3);  // A unchanged
  // everything removed: null and 0; no B: a copy of A
  HostList* all = make();
  ASSERT_EQ(qzListAddInt(all, 1, -1, "X", 1), 0);
  ASSERT_EQ(qzListAddInt(all, 1, -1, "y", 1), 0);
  ASSERT_EQ(qzListAddInt(all, 1, -1, "Z", 1), 0);
  EXPECT_EQ(modlisthelp_listminus(space, a, all, &r), 0);
  // r still pointed to the earlier result, so the call itself must have set it to null.
  EXPECT_EQ(r, nullptr);
  ASSERT_EQ(modlisthelp_listminus(space, a, nullptr, &r), 3);
  made.push_back(r);
  EXPECT_EQ(modlisthelp_listminus(space, nullptr, b, &r), 0);

  // renames: OLD -> NEW for every item of that name; empty or equal pairs do nothing
  HostList* target = make();
  for (const char* n : {"a", "b", "A", "c"}) ASSERT_EQ(qzListAddInt(target, 1, -1, n, 1), 0);
  HostList* renames = make();
  // Builds one rename as an unnamed sublist with the texts OLD and NEW and appends it to renames,
  // which then holds it.
  auto pair = [&](const char* o, const char* n) {
    HostList* p = nullptr;
    const uint32_t id = qzListCreate(&p, space, 'T');
    ASSERT_EQ(qzListAddText(p, o, (int32_t)std::strlen(o), -1, "OLD", 3), 0);
    ASSERT_EQ(qzListAddText(p, n, (int32_t)std::strlen(n), -1, "NEW", 3), 0);
    ASSERT_EQ(qzListAddList(renames, id, -1, "", 0), 0);
  };
  pair("a", "alpha");
  pair("c", "c");
  pair("b", "");
  // The count is of items renamed, not of pairs: a matches both a and A, which gives 2, while c to
  // c and b to an empty name add nothing.
  EXPECT_EQ(modlisthelp_oldnew(space, renames, target), 2);
  std::string names;
  // Walks by position from 1, which also shows that renaming keeps the order of the items.
  for (int32_t p = 1; p <= qzListCount(target); ++p) {
    ASSERT_EQ(qzListItem(target, p, &it), 0);
    names += std::string(it.name, it.nameLen) + ",";
  }
  EXPECT_EQ(names, "alpha,b,alpha,c,");
}
