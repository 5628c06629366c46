// The catalog-entry reader of typed list trees: randomized damage to a real
// stored tree (bytes changed, cut, repeated, nested ever deeper). Every text
// is either refused with kListBadEntry leaving no list behind, or loads a
// tree that saves to a text which loads back to the same text. CI runs
// about a second; TVX_FUZZ_SECONDS runs longer.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include "host/lists.h"
#include "minihost/lists/lists.h"

namespace {

HostListSpace* space() {
  HostListSpace* s = nullptr;
  minihost::kLists.spaceGet(&s);
  return s;
}

// A tree with every kind, a few levels deep.
std::string seedText() {
  const HostLists& L = minihost::kLists;
  HostList *root = nullptr, *model = nullptr, *names = nullptr;
  const uint32_t rootId = L.create(&root, space(), 'T');
  const uint32_t modelId = L.create(&model, space(), 'T');
  const uint32_t namesId = L.create(&names, space(), 'T');
  L.addText(names, "a0", 2, -1, "", 0);
  L.addText(names, "b\xe9", 2, -1, "", 0);
  L.addText(model, "Klein model", 11, -1, "label", 5);
  L.addInt(model, 3, -1, "nparms", 6);
  L.addShort(model, -2, -1, "dist", 4);
  L.addDouble(model, 0.1, -1, "rmse", 4);
  L.addDouble(model, std::bit_cast<double>(0xFFFFD10000000000ull), -1, "missing", 7);
  L.addArray(model, namesId, -1, "parm", 4);
  L.addList(root, modelId, -1, "K1", 2);
  std::string text;
  EXPECT_EQ(minihost::listTreeToText(space(), "Model State", rootId, text), 0);
  L.deleteList(root, 1, space());
  return text;
}

void check(const std::string& text) {
  const size_t before = minihost::listSpaceLists();
  std::string name, why;
  uint32_t root = 0;
  const int rc = minihost::listTreeFromText(space(), text, name, root, why);
  if (rc != 0) {
    ASSERT_EQ(rc, kListBadEntry) << text;
    ASSERT_FALSE(why.empty());
    ASSERT_EQ(minihost::listSpaceLists(), before) << text;
    return;
  }
  ASSERT_NE(root, 0u);
  std::string again, again2, name2;
  ASSERT_EQ(minihost::listTreeToText(space(), name, root, again), 0);
  uint32_t root2 = 0;
  ASSERT_EQ(minihost::listTreeFromText(space(), again, name2, root2, why), 0) << again;
  ASSERT_EQ(name2, name);
  ASSERT_EQ(minihost::listTreeToText(space(), name2, root2, again2), 0);
  ASSERT_EQ(again2, again);
  minihost::kLists.deleteList(minihost::kLists.fromId(root, space()), 1, space());
  minihost::kLists.deleteList(minihost::kLists.fromId(root2, space()), 1, space());
  ASSERT_EQ(minihost::listSpaceLists(), before);
}

}  // namespace

TEST(ListEntryFuzz, DamagedTreesAreRefusedOrReadConsistently) {
  const std::string seed = seedText();
  check(seed);
  double seconds = 1.0;
  if (const char* e = std::getenv("TVX_FUZZ_SECONDS")) seconds = std::atof(e);
  std::mt19937_64 rng(20261215);
  const char alphabet[] = "{}[]\",:0123456789.-eE\\ntruefalsnul kTINSLA\xc3\xa9\x80";
  const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long runs = 0;
  while (std::chrono::steady_clock::now() < stop || runs < 2000) {
    std::string t = seed;
    const int edits = 1 + (int)(rng() % 4);
    for (int k = 0; k < edits && !t.empty(); ++k) {
      const size_t at = rng() % t.size();
      switch (rng() % 6) {
        case 0: t[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: t.erase(at, 1 + rng() % 8); break;
        case 2: t.resize(at); break;
        case 3: t.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 4: {  // a piece repeated
          const size_t len = 1 + rng() % std::min<size_t>(40, t.size() - at);
          t.insert(at, t.substr(at, len));
          break;
        }
        default: {  // a list nested deeply around a valid item
          const size_t p = t.find("\"v\":[");
          if (p == std::string::npos) break;
          const int depth = (int)(rng() % 200);
          std::string open, close;
          for (int d = 0; d < depth; ++d) {
            open += R"({"n":"d","k":"L","v":[)";
            close += "]}";
          }
          t.insert(p + 5, open + close + (t[p + 5] == ']' ? "" : ","));
        }
      }
    }
    SCOPED_TRACE(t);
    check(t);
    if (::testing::Test::HasFatalFailure()) return;
    ++runs;
  }
}
