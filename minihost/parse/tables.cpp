/*
 * Gives a procedure's raw table block typed pointers and proves its stored counts, offsets and
 * symbols consistent, so that the inline readers can index it without tests of their own. The
 * checks go from the outside in: header and entry counts first, then the contents those counts
 * bound, and production 0 last. Once load() has returned true, lookup(), symbols() and
 * actionArgs() may be used; after false the members may be half filled.
 */
#include "minihost/parse/tables.h"

#include <cstring>

namespace minihost::parse {

bool Tables::load(const ParseTableBlock* b, std::string& error) {
  auto fail = [&](const std::string& why) {
    error = "the procedure's parse tables are unusable: " + why;
    return false;
  };
  if (!b) return fail("no table block");
  if (std::memcmp(b->header, kParseBlockHeader, 8) != 0) return fail("unknown header");
  if (b->tokenClasses != kParseTokenClasses) return fail("unexpected token classes");
  for (int i = 0; i < kParseTableCount; ++i) {
    if (!b->table[i]) return fail("table T" + std::to_string(i + 1) + " missing");
    n[i] = parseTableEntries(b->table[i]);
  }
  t1 = static_cast<const int16_t*>(b->table[0]);
  t2 = static_cast<const uint16_t*>(b->table[1]);
  t3 = static_cast<const uint16_t*>(b->table[2]);
  t4 = static_cast<const int16_t*>(b->table[3]);
  t5 = static_cast<const int16_t*>(b->table[4]);
  t6 = static_cast<const uint16_t*>(b->table[5]);
  t7 = static_cast<const int16_t*>(b->table[6]);
  t8 = static_cast<const int16_t*>(b->table[7]);
  t9 = static_cast<const uint8_t*>(b->table[8]);
  t10 = static_cast<const uint16_t*>(b->table[9]);
  productions = (int)n[1];
  nonterminals = (int)n[4];
  actions = (int)n[5];
  if (n[2] != n[1] || n[6] != n[5] || n[9] != (uint64_t)kParseTerminals || productions < 1 || nonterminals < 1)
    return fail("inconsistent counts");
  if (n[12] != (uint64_t)(kParseTerminals + nonterminals) || n[13] != (uint64_t)nonterminals)
    return fail("inconsistent counts");
  const int maxSym = kParseFirstNonterminal + nonterminals - 1;
  for (int p = 0; p < productions; ++p) {
    if (t2[p] >= n[0] || t3[p] >= nonterminals) return fail("bad production " + std::to_string(p));
    const int c = t1[t2[p]];
    // A production is its symbol count followed by the symbols: a count of 2 at offset 10 needs
    // entries 10 to 12, so 12 must be below n[0].
    if (c < 0 || t2[p] + (uint64_t)c >= n[0]) return fail("bad production " + std::to_string(p));
    for (int i = 1; i <= c; ++i) {
      const int s = t1[t2[p] + i];
      // Zero is no symbol; a negative one stands for an action and may go down to -actions.
      if (s == 0 || s > maxSym || (s < 0 && -s > actions)) return fail("bad symbol in production " + std::to_string(p));
    }
  }
  for (int k = 0; k < actions; ++k) {
    const int off = t7[k];
    if (off >= 0 && ((uint64_t)off >= n[7] || t8[off] < 0 || off + (uint64_t)t8[off] >= n[7]))
      return fail("bad action " + std::to_string(k));
  }
  for (uint64_t i = 0; i < n[3]; ++i) {
    // An entry is a production number plus one, with either sign; 0 is an empty cell.
    const int v = t4[i] < 0 ? -t4[i] : t4[i];
    if (v > productions) return fail("bad prediction entry");
  }
  keywords.clear();
  for (int k = 0; k < kParseTerminals; ++k) {
    const uint64_t off = t10[k];
    if (off >= n[8] || off + 1 + t9[off] > n[8]) return fail("bad keyword offset");
    keywords.emplace_back(reinterpret_cast<const char*>(t9 + off + 1), t9[off]);
  }
  // Production 0: the augmented start derives the statement sequence and "$$$".
  int c0;
  // Symbols are stored right to left, so s0[0] is the end mark and s0[1] the sequence.
  const int16_t* s0 = symbols(0, c0);
  if (t3[0] != 0 || c0 != 2 || s0[0] != kParseTerminals || s0[1] < kParseFirstNonterminal)
    return fail("production 0 is not the augmented start");
  sequence = s0[1];
  return true;
}

int Tables::actionArgs(int k, int16_t* out, int cap) const {
  const int off = t7[k];
  if (off < 0) return 0;
  const int c = t8[off];
  for (int i = 0; i < c && i < cap; ++i) out[i] = t8[off + 1 + i];
  return c < cap ? c : cap;
}

}  // namespace minihost::parse
