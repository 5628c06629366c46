/*
 * Checks the parse tables in two ways: against fixed facts such as keyword costs and statement
 * codes, and against a second derivation made here from the productions. The short accessors give
 * typed views of the one shared table set, and the small helpers above the rebuild decode them
 * into strings, symbol lists and argument lists. The rebuild goes from productions to FIRST and
 * FOLLOW sets, then to prediction rows, packed rows and cheapest terminal strings, each stage
 * needing the one before it. Symbols share one number line: terminals are 1 to 770, nonterminals
 * start at 771, and actions are negative.
 */
#include "tarvelix/frame/parsetab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "test/support/fakehost.h"

namespace {

// The set holds untyped pointers, so each accessor must name the element type its table was stored
// with; a wrong width or sign would misread each entry after the first.
const int16_t* T1() { return static_cast<const int16_t*>(kParseTableSet.table[kTabProductions]); }
const uint16_t* T2() { return static_cast<const uint16_t*>(kParseTableSet.table[kTabProdOffsets]); }
const uint16_t* T3() { return static_cast<const uint16_t*>(kParseTableSet.table[kTabProdLhs]); }
const int16_t* T4() { return static_cast<const int16_t*>(kParseTableSet.table[kTabPredict]); }
const int16_t* T5() { return static_cast<const int16_t*>(kParseTableSet.table[kTabRowBase]); }
const uint16_t* T6() { return static_cast<const uint16_t*>(kParseTableSet.table[kTabActionClass]); }
const int16_t* T7() { return static_cast<const int16_t*>(kParseTableSet.table[kTabActionArgs]); }
const int16_t* T8() { return static_cast<const int16_t*>(kParseTableSet.table[kTabArgLists]); }
const uint8_t* T9() { return static_cast<const uint8_t*>(kParseTableSet.table[kTabKeywordText]); }
const uint16_t* T10() { return static_cast<const uint16_t*>(kParseTableSet.table[kTabKeywordOffsets]); }
const uint16_t* T11() { return static_cast<const uint16_t*>(kParseTableSet.table[kTabKeywordTokens]); }
const uint8_t* T12() { return static_cast<const uint8_t*>(kParseTableSet.table[kTabDeleteCost]); }
const uint8_t* T13() { return static_cast<const uint8_t*>(kParseTableSet.table[kTabInsertCost]); }
const uint16_t* T14() { return static_cast<const uint16_t*>(kParseTableSet.table[kTabSampleOffsets]); }
const uint16_t* T15() { return static_cast<const uint16_t*>(kParseTableSet.table[kTabSamples]); }
uint32_t count(int t) { return kParseTableSet.count[t]; }

int nProds() { return (int)count(kTabProdOffsets); }
int nNts() { return (int)count(kTabRowBase); }

std::string keyword(int entry) {
  // The offset leads to a length byte and the text follows it without a terminator, so the length
  // has to be passed to the string.
  const uint8_t* p = T9() + T10()[entry];
  return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}
// Keyword entries first: "QS", "TIME", ... are both classes and keywords.
int terminal(const std::string& k) {
  // Symbol numbers are the entry index plus one: "INT" is entry 3 and symbol 4. A word found in
  // neither range gives -1, which no positive symbol can equal.
  for (int i = kParseTokenClasses; i < kParseTerminals; ++i)
    if (keyword(i) == k) return i + 1;
  for (int i = 0; i < kParseTokenClasses; ++i)
    if (keyword(i) == k) return i + 1;
  return -1;
}

// Production p's symbols left to right (actions as -(index+1)).
std::vector<int> rhs(int p) {
  // A production is stored as a count followed by its symbols from right to left, so the copy is
  // reversed into reading order. Production 0 is stored as 2, 770, then the statement sequence,
  // and comes back with the sequence first.
  const int16_t* w = T1() + T2()[p];
  std::vector<int> r(w + 1, w + 1 + w[0]);
  std::reverse(r.begin(), r.end());
  return r;
}
std::vector<int> args(int action) {
  // A negative offset means the action has no arguments; otherwise the offset leads to a count and
  // that many values.
  const int off = T7()[action];
  if (off < 0) return {};
  const int16_t* l = T8() + off;
  return std::vector<int>(l + 1, l + 1 + l[0]);
}

// Returns the production that nonterminal a predicts on terminal t, or -1. The rows are laid over
// each other in one array, so a cell inside the array may belong to another row.
int lookup(int a, int t) {
  const int pos = T5()[a] + t;
  if (pos < 0 || pos >= (int)count(kTabPredict)) return -1;
  const int v = T4()[pos];
  if (v == 0) return -1;
  // The sign only marks a prediction made through an empty derivation, so it is dropped: 5 and -5
  // both mean production 4.
  const int p = std::abs(v) - 1;
  // The left side of the production tells whose cell this is; without this test a lookup would
  // return predictions of rows that overlap this one.
  return T3()[p] == a ? p : -1;
}

// The statement nonterminal's production that starts (ignoring actions) with keyword k.
int statementProduction(const std::string& k) {
  // Only the first symbol that is not an action is compared, hence the break. An unknown keyword
  // gives t = -1, which matches nothing because negative symbols are skipped first.
  const int t = terminal(k);
  for (int p = 0; p < nProds(); ++p) {
    for (int s : rhs(p)) {
      if (s < 0) continue;
      if (s == t) return p;
      break;
    }
  }
  return -1;
}
// Gives the arguments of the first action of class cls in the production itself, not in
// nonterminals below it. An empty result means either no such action or one without arguments.
std::vector<int> classArgs(int p, int cls) {
  for (int s : rhs(p))
    if (s < 0 && T6()[-s - 1] == cls) return args(-s - 1);
  return {};
}

// ---------------------------------------------------------------- an independent rebuild
struct Rebuilt {
  // The fields carry the numbers of the stored tables they are compared with, T4, T5 and T13 to
  // T15.
  std::vector<int16_t> t4, t5;
  std::vector<uint8_t> t13;
  std::vector<uint16_t> t14, t15;
};

Rebuilt rebuild() {
  const int np = nProds(), nts = nNts();
  using Set = std::bitset<kParseTerminals + 1>;
  // Actions consume no input, so they are left out here; kept in, their negative numbers would be
  // taken for terminals below.
  std::vector<std::vector<int>> R(np);
  for (int p = 0; p < np; ++p)
    for (int s : rhs(p))
      if (s > 0) R[p].push_back(s);
  std::vector<Set> first(nts), follow(nts);
  std::vector<bool> eps(nts, false);
  // Adds to out the terminals that can begin v from index from onward, and returns true only if
  // all of that tail can be empty. An empty tail gives true. Earlier contents of out are kept,
  // which the callers rely on.
  auto firstOf = [&](const std::vector<int>& v, size_t from, Set& out) {
    for (size_t i = from; i < v.size(); ++i) {
      if (v[i] <= kParseTerminals) { out.set(v[i]); return false; }
      out |= first[v[i] - 771];
      if (!eps[v[i] - 771]) return false;
    }
    return true;
  };
  // FIRST sets and the empty flags depend on each other through recursion, so passes repeat until
  // one changes nothing. Each set starts from its old value and can only grow, so the loop ends.
  for (bool ch = true; ch;) {
    ch = false;
    for (int p = 0; p < np; ++p) {
      const int a = T3()[p];
      Set f = first[a];
      const bool e = firstOf(R[p], 0, f);
      if (f != first[a] || (e && !eps[a])) { first[a] = f; eps[a] = eps[a] || e; ch = true; }
    }
  }
  // FOLLOW needs the finished FIRST sets. No end marker has to be seeded, because production 0
  // spells out "$$$" after the statement sequence and passes it on from there.
  for (bool ch = true; ch;) {
    ch = false;
    for (int p = 0; p < np; ++p)
      for (size_t i = 0; i < R[p].size(); ++i) {
        if (R[p][i] <= kParseTerminals) continue;
        Set f = follow[R[p][i] - 771];
        // When the rest of the production can be empty, whatever may follow the left side may also
        // follow this symbol.
        if (firstOf(R[p], i + 1, f)) f |= follow[T3()[p]];
        if (f != follow[R[p][i] - 771]) { follow[R[p][i] - 771] = f; ch = true; }
      }
  }
  // An ordered map, because the packing below takes the smallest terminal of a row from begin().
  std::vector<std::map<int, int>> rows(nts);
  for (int p = 0; p < np; ++p) {
    Set f;
    const bool e = firstOf(R[p], 0, f);
    const int a = T3()[p];
    for (int t = 1; t <= kParseTerminals; ++t) {
      // A terminal that can begin the production is stored as p + 1; one that is only reached
      // because the production can be empty is stored as -(p + 1). Zero stays free to mean an
      // empty cell.
      if (f.test(t)) rows[a][t] = p + 1;
      else if (e && follow[a].test(t)) rows[a][t] = -(p + 1);
    }
  }
  Rebuilt out;
  std::vector<int> order(nts);
  for (int i = 0; i < nts; ++i) order[i] = i;
  // Fuller rows are placed first, and rows of equal size keep their nonterminal order. The order
  // decides where each row lands, so an unstable sort could give a layout that differs from the
  // stored words.
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return rows[x].size() > rows[y].size(); });
  out.t5.assign(nts, 0);
  std::vector<bool> used;
  for (int a : order) {
    if (rows[a].empty()) continue;
    // Tries the lowest base that puts the row's smallest terminal at index 0, then moves up one at
    // a time. A row whose smallest terminal is 4 starts at base -4, so bases can be negative.
    for (int b = -rows[a].begin()->first;; ++b) {
      // The first base at which no cell of the row is taken wins; cells beyond the present end
      // count as free.
      bool free = true;
      for (auto& [t, v] : rows[a])
        if (b + t < (int)used.size() && used[b + t]) { free = false; break; }
      if (!free) continue;
      for (auto& [t, v] : rows[a]) {
        // The array grows only as far as the cell being written, and resize fills the gap with
        // zeros, the mark of an empty cell.
        if (b + t >= (int)used.size()) { used.resize(b + t + 1); out.t4.resize(b + t + 1); }
        used[b + t] = true;
        out.t4[b + t] = (int16_t)v;
      }
      out.t5[a] = (int16_t)b;
      break;
    }
  }
  // Cheapest strings from the stored terminal costs.
  const long inf = 1L << 40;
  // A nonterminal's cost is that of its cheapest production, summed over the symbols. Costs start
  // at infinity and passes repeat until none falls, so recursive rules settle once one alternative
  // has a finite cost.
  std::vector<long> cost(nts, inf);
  std::vector<int> pick(nts, -1);
  for (bool ch = true; ch;) {
    ch = false;
    for (int p = 0; p < np; ++p) {
      long c = 0;
      for (int s : R[p]) {
        if (s <= kParseTerminals) c += T13()[s - 1];
        else if (cost[s - 771] >= inf) { c = inf; break; }
        else c += cost[s - 771];
      }
      // The strict comparison keeps the production found first when a later one costs the same,
      // and the sample strings depend on that choice.
      if (c < cost[T3()[p]]) { cost[T3()[p]] = c; pick[T3()[p]] = p; ch = true; }
    }
  }
  // Terminal costs are an input here, copied from the stored table; the rebuild derives only the
  // nonterminal costs that follow them.
  out.t13.assign(T13(), T13() + kParseTerminals);
  // Costs are capped at 127, so a sum of 200 is stored as 127. The augmented start is fixed at 127
  // whatever its own sum.
  for (int a = 0; a < nts; ++a) out.t13.push_back((uint8_t)(a == 0 ? 127 : std::min(cost[a], 127L)));
  std::vector<std::vector<int>> str(nts);
  std::vector<int> stack;
  // Expands each nonterminal through its chosen productions into terminals. Nonterminal 0 is
  // skipped and keeps an empty string. Each nonterminal reached must have a pick, since -1 would
  // index before the productions.
  for (int a = 1; a < nts; ++a) {
    stack.assign(1, a + 771);
    while (!stack.empty()) {
      const int s = stack.back();
      stack.pop_back();
      if (s <= kParseTerminals) { str[a].push_back(s); continue; }
      const auto& r = R[pick[s - 771]];
      // Pushed from the right end, so the leftmost symbol is on top and the terminals come out in
      // reading order.
      for (auto it = r.rbegin(); it != r.rend(); ++it) stack.push_back(*it);
    }
  }
  out.t14.assign(nts, 0);
  for (int a = 0; a < nts; ++a) {
    std::vector<uint16_t> w{(uint16_t)str[a].size()};
    for (int s : str[a]) w.push_back((uint16_t)s);
    // A counted string is appended only if the same run of words does not occur yet, even across
    // the border of two strings. Nonterminal 0 writes a lone count of 0 at offset 0, and later
    // empty strings share it.
    auto it = std::search(out.t15.begin(), out.t15.end(), w.begin(), w.end());
    if (it == out.t15.end()) {
      out.t14[a] = (uint16_t)out.t15.size();
      out.t15.insert(out.t15.end(), w.begin(), w.end());
    } else {
      out.t14[a] = (uint16_t)(it - out.t15.begin());
    }
  }
  return out;
}

}  // namespace

TEST(ParseTables, BlockIsFreshOnEveryCallWithTheSameTables) {
  FakeHost host;
  ParseTableBlock* a = modparsetab_build();
  ParseTableBlock* b = modparsetab_build();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(std::memcmp(a, b, sizeof *a), 0);
  const uint8_t header[8] = {0x01, 0x00, 0x03, 0x03, 0x02, 0x03, 0x5A, 0x7A};
  EXPECT_EQ(std::memcmp(a->header, header, 8), 0);
  for (int i = 0; i < kParseTableCount; ++i) {
    EXPECT_EQ(a->table[i], kParseTableSet.table[i]) << i;
    EXPECT_EQ(parseTableEntries(a->table[i]), kParseTableSet.count[i]) << i;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(a);
  // Raw byte offsets check the layout itself. The two 16-bit values are put together low byte
  // first, and the 32-bit ones are copied with memcpy, which needs no alignment.
  EXPECT_EQ(bytes[128] | bytes[129] << 8, 127);
  EXPECT_EQ(bytes[130] | bytes[131] << 8, 63);
  uint32_t words, classes;
  std::memcpy(&words, bytes + 132, 4);
  std::memcpy(&classes, bytes + 192, 4);
  EXPECT_EQ(words, count(kTabSamples));
  EXPECT_EQ(classes, 19u);
  for (int i = 136; i < 192; ++i) EXPECT_EQ(bytes[i], 0) << i;
  for (int i = 196; i < 328; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

TEST(ParseTables, FailedAllocationAbortsTheStepWith1016) {
  FakeHost host;
  host.failAllocationsAfter(0);
  EXPECT_THROW(modparsetab_build(), FakeAbort);
  ASSERT_EQ(host.aborts.size(), 1u);
  EXPECT_EQ(host.aborts[0], 1016);
}

TEST(KeywordTable, EntriesOffsetsTokensAndOrder) {
  ASSERT_EQ(count(kTabKeywordOffsets), 770u);
  ASSERT_EQ(count(kTabKeywordText), 5872u);
  size_t total = 0;
  for (int k = 0; k < 770; ++k) {
    EXPECT_EQ(T11()[k], k + 1);
    // Entries are packed without gaps, so each offset is the sum of the earlier lengths plus their
    // length bytes. "ENDJB" takes 6 bytes, so entry 1 starts at 6.
    EXPECT_EQ(T10()[k], total) << k;
    total += 1 + T9()[T10()[k]];
  }
  EXPECT_EQ(total, 5872u);
  const char* classes[] = {"ENDJB", "NAMEX", "QS", "INT", "NBR", "COMPOUND", "FMT", "DATE", "TIME", "DATETIME",
                           "MISSING", "VLITERAL", "CATNAME", "QORDS", "RESERVED1", "RESERVED2", "RESERVED3",
                           "RESERVED4", "RESERVED5"};
  for (int k = 0; k < 19; ++k) EXPECT_EQ(keyword(k), classes[k]);
  // Only entries 19 to 768 are sorted; the classes before them and "$$$" after them stand outside
  // the order.
  for (int k = 20; k < 769; ++k) EXPECT_LT(keyword(k - 1), keyword(k)) << k;   // byte order
  EXPECT_EQ(keyword(19), "!");
  EXPECT_EQ(keyword(768), "~>");
  EXPECT_EQ(keyword(769), "$$$");
  // Single tokens that end in "=", and words that are also token classes.
  for (const char* k : {"BLKSIZE=", "N=", "TYPE=", "PS=", "LINESLEFT=", "TYPE", "QS", "TIME", "MISSING",
                        "CATNAME", "2SLS$", "$notdoneyet$", "__PROCINSERT__"})
    EXPECT_GT(terminal(k), 19) << k;
  EXPECT_EQ(terminal("ADD"), -1);
}

TEST(KeywordTable, DeletionAndInsertionCosts) {
  struct { const char* k; int del; int ins; } cases[] = {
      {"ENDJB", 10, 10}, {"NAMEX", 50, 1}, {"QS", 50, 2}, {"INT", 50, 2}, {"NBR", 50, 4},
      {"COMPOUND", 50, 5}, {"FMT", 50, 3}, {"DATE", 50, 50}, {"TIME", 50, 50}, {"DATETIME", 50, 50},
      {"MISSING", 50, 50}, {"VLITERAL", 10, 10}, {"CATNAME", 10, 10}, {"QORDS", 10, 10},
      {"RESERVED1", 10, 10}, {"RESERVED5", 10, 10}, {"$$$", 127, 127}};
  for (const auto& c : cases) {
    int e = -1;
    // The search is held to the classes and "$$$", because words such as "QS" occur twice with
    // different costs: 50 and 2 as a class, 10 and 10 as a keyword.
    for (int k = 0; k < 770; ++k)
      if (keyword(k) == c.k && (k < 19 || k == 769)) e = k;
    ASSERT_GE(e, 0) << c.k;
    EXPECT_EQ(T12()[e], c.del) << c.k;
    EXPECT_EQ(T13()[e], c.ins) << c.k;
  }
  for (int k = 19; k < 769; ++k) {   // keywords and punctuation
    EXPECT_EQ(T12()[k], 10) << keyword(k);
    EXPECT_EQ(T13()[k], 10) << keyword(k);
  }
  // One cost for each terminal, then one for each nonterminal, so index 770 belongs to symbol 771,
  // nonterminal 0.
  ASSERT_EQ(count(kTabInsertCost), 770u + nNts());
  EXPECT_EQ(T13()[770], 127);   // the augmented start
}

TEST(ParseTables, DerivedTablesFollowFromTheProductionsWordForWord) {
  const Rebuilt r = rebuild();
  // Each size is asserted before its comparison, because std::equal reads as many stored words as
  // the rebuilt table has.
  ASSERT_EQ(r.t4.size(), count(kTabPredict));
  EXPECT_TRUE(std::equal(r.t4.begin(), r.t4.end(), T4()));
  ASSERT_EQ(r.t5.size(), count(kTabRowBase));
  EXPECT_TRUE(std::equal(r.t5.begin(), r.t5.end(), T5()));
  ASSERT_EQ(r.t13.size(), count(kTabInsertCost));
  EXPECT_TRUE(std::equal(r.t13.begin(), r.t13.end(), T13()));
  ASSERT_EQ(r.t14.size(), count(kTabSampleOffsets));
  EXPECT_TRUE(std::equal(r.t14.begin(), r.t14.end(), T14()));
  ASSERT_EQ(r.t15.size(), count(kTabSamples));
  EXPECT_TRUE(std::equal(r.t15.begin(), r.t15.end(), T15()));
}

TEST(ParseTables, ProductionsAreGroupedByLeftSideAndStartWithTheAugmentedStart) {
  EXPECT_EQ(T2()[0], 0);
  EXPECT_EQ(T3()[0], 0);
  const std::vector<int> p0 = rhs(0);
  ASSERT_EQ(p0.size(), 2u);
  EXPECT_EQ(p0[0], 771 + nNts() - 1);   // the statement sequence is the last nonterminal
  EXPECT_EQ(p0[1], 770);                // "$$$"
  for (int p = 1; p < nProds(); ++p) EXPECT_LE(T3()[p - 1], T3()[p]);
  for (int i = 0; i < (int)count(kTabActionClass); ++i) {
    EXPECT_GE(T6()[i], 1);
    EXPECT_LE(T6()[i], 84);
  }
}

TEST(ParseTables, EveryPredictionEntryIsFoundByExactlyOneLookup) {
  std::vector<int> found(count(kTabPredict), 0);
  for (int a = 0; a < nNts(); ++a)
    for (int t = 1; t <= kParseTerminals; ++t)
      if (lookup(a, t) >= 0) ++found[T5()[a] + t];
  uint32_t nonzero = 0;
  for (uint32_t i = 0; i < count(kTabPredict); ++i) {
    if (T4()[i] == 0) continue;
    ++nonzero;
    EXPECT_EQ(found[i], 1) << i;
  }
  EXPECT_EQ(nonzero, kParseTableSet.predictionEntries);
}

TEST(ParseTables, MomentPowersPredictTheirEmptyAlternativeOnCloseParen) {
  // The powers list: the nonterminal of the production that appends a number to slot 4 and reads INT.
  int powers = -1;
  for (int p = 0; p < nProds() && powers < 0; ++p) {
    const auto r = rhs(p);
    // Looks for a class-7 action with arguments 4 and 1 directly before symbol 4, which is INT.
    for (size_t i = 0; i + 1 < r.size(); ++i)
      if (r[i] < 0 && T6()[-r[i] - 1] == 7 && args(-r[i] - 1) == std::vector<int>{4, 1} && r[i + 1] == 4)
        powers = T3()[p];
  }
  ASSERT_GE(powers, 0);
  const int close = terminal(")");
  const int p = lookup(powers, close);
  ASSERT_GE(p, 0);
  EXPECT_TRUE(rhs(p).empty());
  EXPECT_LT(T4()[T5()[powers] + close], 0);   // an empty alternative is stored negative
  EXPECT_GT(T4()[T5()[powers] + 4], 0);        // INT starts the other
}

TEST(ParseTables, StatementCodesOfTheStatementKeywords) {
  struct { const char* k; int code; } cases[] = {
      {"ERRORMODEL", 19}, {"MOMENT", 18}, {"MOMENTS$", 18}, {"FIT", 20}, {"SOLVE", 30}, {"RESET", 101},
      {"MODEL", 1}, {"ZELTRAM$", 2}, {"PRANVEX$", 3}, {"ID", 11}, {"RANGE", 12}, {"OUTVARS", 13},
      {"OUTVAR$", 13}, {"DELETEMODEL", 15}, {"DELETEM", 15}, {"CONVERT", 16}, {"INSTRUMENTS", 21},
      {"INSTS$", 21}, {"WEIGHT", 22}, {"ESTIMATE", 23}, {"EST$", 23}, {"TEST", 24}, {"RESTRICT", 25},
      {"BOUNDS", 26}, {"BOUND$", 26}, {"COPYMODEL", 28}, {"PARMS", 29}, {"PARAMETER$", 29},
      {"$SENSITIVITY$", 31}, {"EQGROUP", 32}, {"VARGROUP", 33}, {"$PRINT$", 41}};
  for (const auto& c : cases) {
    const int p = statementProduction(c.k);
    ASSERT_GE(p, 0) << c.k;
    // The first argument of a class-78 action is the statement code, and aliases such as "EST$"
    // must carry the code of the full word.
    const auto a = classArgs(p, 78);
    ASSERT_FALSE(a.empty()) << c.k;
    EXPECT_EQ(a[0], c.code) << c.k;
  }
  for (const char* k : {"ENDOGENOUS", "EXOGENOUS", "VAR", "CONTROL", "BY", "IF", "DO", "ARRAY"}) {
    const int p = statementProduction(k);
    ASSERT_GE(p, 0) << k;
    EXPECT_TRUE(classArgs(p, 78).empty()) << k;
  }
  // The action table keeps the unused statement action 27 and class 82.
  bool has27 = false, has82 = false;
  for (int i = 0; i < (int)count(kTabActionClass); ++i) {
    has27 |= T6()[i] == 78 && args(i) == std::vector<int>{27};
    has82 |= T6()[i] == 82;
  }
  EXPECT_TRUE(has27);
  EXPECT_TRUE(has82);
}

TEST(ParseTables, StatementActionsStandWhereTheyArePerformed) {
  // The index counts actions and grammar symbols together, so results can be compared with
  // symbolPos to show what comes first. A missing one gives -1.
  auto position = [](int p, int cls) {
    const auto r = rhs(p);
    for (size_t i = 0; i < r.size(); ++i)
      if (r[i] < 0 && T6()[-r[i] - 1] == cls) return (int)i;
    return -1;
  };
  auto symbolPos = [](int p, int sym) {
    const auto r = rhs(p);
    for (size_t i = 0; i < r.size(); ++i)
      if (r[i] == sym) return (int)i;
    return -1;
  };
  // MODEL: the statement action comes before the keyword.
  int model = -1;
  for (int p = 0; p < nProds(); ++p) {
    const auto r = rhs(p);
    if (r.size() > 1 && r[0] < 0 && T6()[-r[0] - 1] == 78 && args(-r[0] - 1) == std::vector<int>{1}) model = p;
  }
  ASSERT_GE(model, 0);
  EXPECT_EQ(position(model, 78), 0);
  EXPECT_EQ(symbolPos(model, terminal("MODEL")), 1);
  // Option 1 (kind 5, procedure kind 1) and option 2 (the statement's name) follow.
  const auto r = rhs(model);
  // An action symbol s names action -s - 1, so -5 is action 4.
  EXPECT_EQ(args(-r[2] - 1), (std::vector<int>{1, 5, 1}));
  EXPECT_EQ(args(-r[3] - 1), (std::vector<int>{2, 2}));
  // VARGROUP: after the variable list (the class-58 action that stores it).
  const int vg = statementProduction("VARGROUP");
  EXPECT_GT(position(vg, 78), position(vg, 58));
  EXPECT_GT(position(vg, 58), symbolPos(vg, terminal("=")));
  // FIT, SOLVE and the aliases end with the implicit DATA option (201, kind 6, constant 1).
  for (const char* k : {"FIT", "SOLVE", "ZELTRAM$", "PRANVEX$"}) {
    const auto s = rhs(statementProduction(k));
    ASSERT_GE(s.size(), 2u);
    const int last = s[s.size() - 2];
    ASSERT_LT(last, 0) << k;
    EXPECT_EQ(T6()[-last - 1], 79) << k;
    EXPECT_EQ(args(-last - 1), (std::vector<int>{201, 6, 1})) << k;
    EXPECT_EQ(s.back(), 1) << k;   // ENDJB ends the statement
  }
}

// Statements without a statement code never set slots 4 and 11, which the
// task builder would read as MODEL= and INTERVAL=.
TEST(ParseTables, StatementsWithoutACodeNeverSetSlots4And11) {
  const int seqNt = nNts() - 1;
  // The statement nonterminals: what the sequence's first production starts with.
  std::vector<int> stmtAlts;
  // Walks from the sequence to the statement, to its kinds, and then to their productions. A first
  // symbol that is not a nonterminal would match no left side and add nothing.
  for (int p = 0; p < nProds(); ++p) {
    if (T3()[p] != seqNt || rhs(p).empty()) continue;
    const int stmt = rhs(p)[0] - 771;
    for (int q = 0; q < nProds(); ++q)
      if (T3()[q] == stmt) {
        const int inner = rhs(q)[0] - 771;   // programming or procedure statements
        for (int r = 0; r < nProds(); ++r)
          if (T3()[r] == inner) stmtAlts.push_back(r);
      }
  }
  ASSERT_GT(stmtAlts.size(), 80u);
  const std::vector<int> slotClasses = {6, 7, 8, 24, 31, 33, 58};
  int uncoded = 0;
  for (int p : stmtAlts) {
    // Every action reachable from this statement's production.
    std::vector<bool> seen(nNts(), false);
    // The walk starts from the one production, not its left side, so actions of sibling statements
    // stay out unless the grammar reaches them. Marking nonterminals as seen ends recursive lists.
    std::vector<int> todo{p};
    std::vector<int> actions;
    while (!todo.empty()) {
      const int q = todo.back();
      todo.pop_back();
      for (int s : rhs(q)) {
        if (s < 0) actions.push_back(-s - 1);
        else if (s > 770 && !seen[s - 771]) {
          seen[s - 771] = true;
          for (int r = 0; r < nProds(); ++r)
            if (T3()[r] == s - 771) todo.push_back(r);
        }
      }
    }
    bool coded = false;
    // One class-78 action anywhere below the production makes the statement coded, and coded
    // statements are exempt from the slot rule.
    for (int a : actions) coded |= T6()[a] == 78;
    if (coded) continue;
    ++uncoded;
    for (int a : actions)
      if (std::find(slotClasses.begin(), slotClasses.end(), T6()[a]) != slotClasses.end()) {
        const auto ar = args(a);
        ASSERT_FALSE(ar.empty());
        EXPECT_NE(ar[0], 4) << "production " << p << " action " << a;
        EXPECT_NE(ar[0], 11) << "production " << p << " action " << a;
      }
  }
  // Keeps the test from passing merely because the walk found hardly any uncoded statements.
  EXPECT_GT(uncoded, 40);   // the programming statements, ENDOGENOUS, BY, ...
}
