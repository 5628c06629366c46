// The program's name table: names entered once and found by their text,
// whatever their length, case as the program folds it, and names whose
// hashes are the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "minihost/program/names.h"
#include "minihost/program/program.h"
#include "test/minihost/program_support.h"

using minihost::program::NameStore;
using minihost::program::NameTable;
using progtest::Model;

namespace {

// Every name hashes alike: each look-up walks one run of the table.
uint64_t sameHash(std::string_view) { return 7; }
// Only the length counts: names of one length collide.
uint64_t lengthHash(std::string_view s) { return s.size(); }

struct Names {
  NameStore store;
  NameTable table;
  std::deque<SymbolRecord> recs;
  explicit Names(NameTable::HashFn fn) : table(fn) {}
  SymbolRecord* add(std::string_view n) {
    SymbolRecord& r = recs.emplace_back();
    r.name = store.add(n);
    return table.insert(&r, n.size()) ? &r : nullptr;
  }
};

std::vector<std::string> someNames() {
  std::vector<std::string> v = {"X", "Y", "X1", "1X", "AB", "BA", "A", "RESID.Y", "PRED.Y", "Y.", "_METHOD_", ""};
  v.push_back(std::string("A\0B", 3));
  v.push_back(std::string("A\0C", 3));   // differs from "A\0B" after the NUL
  v.push_back(std::string(40, 'Q'));
  v.push_back(std::string(39, 'Q'));
  v.push_back(std::string(41, 'Q'));
  v.push_back(std::string(70000, 'L'));           // longer than the record's length field
  v.push_back(std::string(70000, 'L') + "M");     // same first 65535 characters and more
  for (int i = 0; i < 300; ++i) v.push_back("Y" + std::to_string(i));
  return v;
}

TEST(ProgramNames, EachNameFindsItsOwnSymbolUnderEveryHash) {
  for (NameTable::HashFn fn : {NameTable::HashFn{&minihost::program::nameHash}, NameTable::HashFn{&sameHash},
                               NameTable::HashFn{&lengthHash}}) {
    Names t(fn);
    const std::vector<std::string> names = someNames();
    std::vector<SymbolRecord*> made;
    for (const std::string& n : names) {
      made.push_back(t.add(n));
      ASSERT_NE(made.back(), nullptr) << n.size();
    }
    EXPECT_EQ(t.table.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(t.table.find(names[i]), made[i]) << i;
      EXPECT_EQ(std::memcmp(made[i]->name, names[i].data(), names[i].size()), 0);
      EXPECT_EQ(made[i]->name[names[i].size()], '\0');   // also read as a C string
    }
    // Near misses: a prefix, one more character, another case.
    for (std::string_view miss : {"Y300", "RESID.", "RESID.YY", "x", "y1", "resid.y", "Q"}) EXPECT_EQ(t.table.find(miss), nullptr) << miss;
    EXPECT_EQ(t.table.find(std::string(70000, 'L') + "N"), nullptr);
    EXPECT_EQ(t.table.find(std::string(69999, 'L')), nullptr);
    // A name entered again keeps the symbol it has.
    EXPECT_EQ(t.add("Y7"), nullptr);
    EXPECT_EQ(t.table.find("Y7"), made[std::find(names.begin(), names.end(), "Y7") - names.begin()]);
  }
}

TEST(ProgramNames, RemovingANameLeavesTheOthersFindable) {
  for (NameTable::HashFn fn : {NameTable::HashFn{&minihost::program::nameHash}, NameTable::HashFn{&sameHash},
                               NameTable::HashFn{&lengthHash}}) {
    Names t(fn);
    std::vector<std::string> names;
    std::vector<SymbolRecord*> made;
    for (int i = 0; i < 200; ++i) {
      names.push_back("V" + std::to_string(i));
      made.push_back(t.add(names.back()));
    }
    // Only the entry's own symbol removes it.
    SymbolRecord other{};
    EXPECT_FALSE(t.table.erase("V5", &other));
    EXPECT_FALSE(t.table.erase("NOPE", made[5]));
    for (size_t i = 0; i < names.size(); i += 3) EXPECT_TRUE(t.table.erase(names[i], made[i])) << i;
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(t.table.find(names[i]), i % 3 == 0 ? nullptr : made[i]) << names[i];
    // A removed name may be entered again, for a new symbol.
    SymbolRecord* again = t.add("V0");
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, made[0]);
    EXPECT_EQ(t.table.find("V0"), again);
    EXPECT_EQ(t.table.size(), 200u - 67u + 1u);
  }
}

TEST(ProgramNames, TheProgramFoldsCaseBeforeItLooksNamesUp) {
  Model m;
  ASSERT_EQ(m.compile("Total = price * Qty; total2 = TOTAL + 1;"), 0);
  const HostProgram& S = m.S;
  SymbolRecord* total = S.symFindEx("total", 5, 'v', &m.h);
  ASSERT_NE(total, nullptr);
  EXPECT_STREQ(total->name, "TOTAL");
  for (const char* n : {"TOTAL", "Total", "tOtAl"}) EXPECT_EQ(S.symFindEx(n, (int32_t)std::strlen(n), 'v', &m.h), total) << n;
  EXPECT_EQ(S.symLookupAt("qty", &m.h), S.symLookupAt("QTY", &m.h));
  EXPECT_NE(S.symLookupAt("qty", &m.h), nullptr);
  // One symbol for the name however it is written; creating it again in
  // another case finds it.
  EXPECT_EQ(S.symCreate("total", 5, 'v', 'n', &m.h), total);
  EXPECT_EQ(S.symCreateEx("ToTaL", 5, 'v', 'n', 0, &m.h), nullptr);   // the name is taken
  // Character constants keep their case: "ab" and "AB" are two symbols.
  SymbolRecord* lo = S.symFindAt("ab", 2, &m.h);
  SymbolRecord* hi = S.symFindAt("AB", 2, &m.h);
  ASSERT_NE(lo, nullptr);
  ASSERT_NE(hi, nullptr);
  EXPECT_NE(lo, hi);
  EXPECT_EQ(S.symFindAt("ab", 2, &m.h), lo);
  EXPECT_EQ(std::string(lo->text, (size_t)lo->length), "ab");
}

TEST(ProgramNames, ManyNamesAndLongNamesThroughTheProgram) {
  Model m;
  std::string src;
  // The longest name the language takes, and one that differs from it
  // only in its last character.
  const std::string longName = "V" + std::string(31, 'x');
  const std::string twin = "V" + std::string(30, 'x') + "y";
  src += longName + " = 2; " + twin + " = 5;";
  for (int i = 0; i < 3000; ++i) src += " y" + std::to_string(i) + " = x + " + std::to_string(i) + ";";
  src += " z = y2999 + " + longName + "; w = " + twin + " - " + longName + ";";
  ASSERT_EQ(m.compile(src), 0);
  m.set("x", 1);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("y0"), 1);
  EXPECT_DOUBLE_EQ(m.get("y1234"), 1235);
  EXPECT_DOUBLE_EQ(m.get("z"), 3000 + 2);
  EXPECT_DOUBLE_EQ(m.get("w"), 5 - 2);
  SymbolRecord* l = m.S.symLookupAt(longName.c_str(), &m.h);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(std::strlen(l->name), longName.size());
  EXPECT_EQ(l->nameLen, longName.size());
  std::string upperLong = longName;
  for (char& c : upperLong) c = (char)std::toupper((unsigned char)c);
  EXPECT_STREQ(l->name, upperLong.c_str());
}

}  // namespace

// Names picked so that the table's hash under a known seed puts them all in
// one home slot are spread under the seed of the process: the table's hash
// is seeded per run, so a program text cannot choose names that share
// their slots.
TEST(ProgramNames, NamesCollidingUnderAKnownSeedSpreadUnderTheRunsSeed) {
  using minihost::program::nameHash;
  using minihost::program::nameHashSeeded;
  ASSERT_NE(minihost::program::nameHashSeed(), 0u);
  std::vector<std::string> colliding;
  for (uint64_t i = 0; colliding.size() < 256; ++i) {
    std::string n = "V" + std::to_string(i);
    if ((nameHashSeeded(n, 0) & 0x3FF) == 0) colliding.push_back(std::move(n));
  }
  std::set<uint64_t> homes;
  for (const std::string& n : colliding) homes.insert(nameHash(n) & 0x3FF);
  EXPECT_GT(homes.size(), 150u);   // 256 names over 1024 slots at random: about 227 distinct
  // And a table holding them finds each.
  Names t(&nameHash);
  for (const std::string& n : colliding) ASSERT_NE(t.add(n), nullptr);
  for (const std::string& n : colliding) EXPECT_NE(t.table.find(n), nullptr) << n;
}
