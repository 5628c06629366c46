// The stored-model XML reader on randomized documents: mutations of a real
// document (bytes flipped, cut, spliced, repeated) and random element soups.
// Nothing may crash, read outside the text or leave the tree inconsistent:
// a refused text has a reason, an accepted one gives a tree whose every
// vector keeps position == index and whose text getters return texts. CI
// runs about a second; TVX_FUZZ_SECONDS runs longer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tarvelix/store/xml/parser.h"

namespace {

const char* kSeed =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<L n=\"Header\"><S n=\"Version\">1.1</S><N n=\"Datetime\">2.03e9</N>"
    "<S n=\"Label\">a]]&gt;b&quot;c</S><S n=\"Expr\">x &lt; y</S></L>\n"
    "<L n=\"VariableList\"><L n=\"Var\"><S n=\"Name\">consump</S><N n=\"Type\">1</N>"
    "<S n=\"Label\"><![CDATA[two\nlines]]></S></L><L n=\"Var\"/></L>\n"
    "<L n=\"ErrorModel\"><S n=\"Dist\">normal</S><N n=\"NumVars\">2</N><N n=\"x\">.</N></L>";

const char* kPieces[] = {"<L n=\"a\">", "</L>", "<N n=\"n\">", "</N>", "<S n=\"s\">", "</S>", "<L/>", "<N/>",
                         "<S/>", "1.5", "-3e7", ".", "&amp;", "&lt;", "&#x41;", "&#0;", "&bogus;", "<![CDATA[",
                         "]]>", "<!-- c -->", "<?pi x?>", "<!DOCTYPE d>", "\xc3\xa9", "\xff", " ", "\n",
                         "<X>", "</X>", "<L xmlns:xsi=\"u\">", "n=\"", "\"", ">", "<", "/"};

// Every vector keeps each item's position equal to its index; walks the
// whole tree and reads every leaf.
void checkTree(MlList* l, int depth) {
  ASSERT_NE(l, nullptr);
  ASSERT_LE(depth, 300);
  int32_t n = modml_count(l);
  ASSERT_GE(n, 0);
  for (int32_t i = 0; i < n; ++i) {
    MlNode* c = modml_child(l, i);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->position, i);
    ASSERT_NE(c->name.ptr, nullptr);
    if (c->kind == kMlList) {
      checkTree(c->value.list, depth + 1);
    } else if (c->kind == kMlString) {
      // a string's text is null or NUL-terminated within the pool; the
      // getter through the name index answers by the indexed node's kind
      if (c->value.str) {
        ASSERT_LT(std::strlen(c->value.str), size_t(1) << 20);
      }
      const char* t = nullptr;
      int st = modml_gettext(l, c->name.ptr, &t, "");
      if (st == kMlGot) {
        ASSERT_GT(std::strlen(t), 0u);
      } else {
        ASSERT_STREQ(t, "");
      }
    } else {
      ASSERT_EQ(c->kind, kMlNumber);
    }
  }
}

std::string mutate(std::mt19937& rng, std::string s) {
  std::uniform_int_distribution<int> op(0, 5);
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds && !s.empty(); ++r) {
    size_t at = rng() % s.size();
    switch (op(rng)) {
      case 0:
        s[at] = static_cast<char>(rng());
        break;
      case 1:
        s.erase(at, rng() % 20);
        break;
      case 2:
        s.insert(at, kPieces[rng() % (sizeof kPieces / sizeof *kPieces)]);
        break;
      case 3:
        s.resize(at);
        break;
      case 4: {
        size_t from = rng() % s.size();
        s.insert(at, s.substr(from, rng() % 40));
        break;
      }
      default:
        s.insert(at, std::string(rng() % 8, s[rng() % s.size()]));
        break;
    }
  }
  return s;
}

std::string soup(std::mt19937& rng) {
  std::string s;
  int n = 1 + static_cast<int>(rng() % 60);
  for (int i = 0; i < n; ++i) s += kPieces[rng() % (sizeof kPieces / sizeof *kPieces)];
  return s;
}

}  // namespace

TEST(XmlParseFuzz, MutatedAndRandomDocumentsAreReadOrRefusedCleanly) {
  double seconds = 1.0;
  if (const char* e = std::getenv("TVX_FUZZ_SECONDS")) seconds = std::atof(e);
  std::mt19937 rng(20261215);
  MlLimits lim;
  lim.maxDepth = 64;
  lim.maxText = 4096;
  lim.maxPoolBytes = 4u << 20;
  MlParser* p = modml_parsernew(0, lim);
  ASSERT_NE(p, nullptr);
  // the seed itself reads
  MlList* seedRoot = modml_parse(kSeed, -1, nullptr, p);
  ASSERT_NE(seedRoot, nullptr) << modml_parseerror(p);
  checkTree(seedRoot, 0);
  int accepted = 0, refused = 0;
  auto start = std::chrono::steady_clock::now();
  for (int runs = 0; runs < 500 || std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds;
       ++runs) {
    std::string doc = (rng() % 3 == 0) ? soup(rng) : mutate(rng, kSeed);
    modml_parserreset(p);
    MlList* root = modml_parse(doc.data(), static_cast<int64_t>(doc.size()), nullptr, p);
    if (root) {
      ++accepted;
      EXPECT_TRUE(modml_parseerror(p).empty());
      checkTree(root, 0);
    } else {
      ++refused;
      EXPECT_FALSE(modml_parseerror(p).empty()) << doc;
    }
    if (::testing::Test::HasFailure()) break;
  }
  modml_parserfree(p);
  // both outcomes are exercised, or the mutations say nothing
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}
