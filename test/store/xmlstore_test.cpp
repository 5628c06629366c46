// The pieces of a stored model's XML form that need no host: element
// bytes, escaping, number and missing-value texts, cutting a record into
// rows, the checks of a store name and the companion's matrix rows.
#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host/missing.h"
#include "tarvelix/store/xml/descsets.h"
#include "tarvelix/store/xml/writerecords.h"
#include "tarvelix/store/modstore.h"
#include "tarvelix/store/xml/elementwriter.h"

namespace {

TEST(XmlFragment, ElementBytes) {
  XmlFragment x;
  x.listBeg("ModelHeader");
  x.str("Type", "Model");
  x.integer("MaxLag", -2);
  x.flag("Off", false);
  x.flag("On", true);
  x.num("V", 0.5);
  x.listEnd();
  EXPECT_EQ(x.text(),
            "<L n=\"ModelHeader\"><S n=\"Type\"><![CDATA[Model]]></S><N n=\"MaxLag\">-2</N>"
            "<N n=\"On\">1</N><N n=\"V\">0.5</N></L>");
}

// A text is kept byte for byte: "]]>" is split over two sections, and the
// reader joins them; names are escaped as attribute values.
TEST(XmlFragment, EscapesNamesAndCdataEnd) {
  struct Case {
    std::string text, cdata;
  };
  for (const Case& c : {Case{"a]]>b", "<![CDATA[a]]]]><![CDATA[>b]]>"},
                        Case{"]]>]]>", "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>"},
                        Case{"x < y & \"z\"\nnext", "<![CDATA[x < y & \"z\"\nnext]]>"},
                        Case{"", "<![CDATA[]]>"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(modstore_cdata(c.text), c.cdata);
    // What a reader gives back: the contents of the sections joined.
    std::string back;
    for (size_t at = 0; (at = c.cdata.find("<![CDATA[", at)) != std::string::npos;) {
      at += 9;
      const size_t end = c.cdata.find("]]>", at);
      back += c.cdata.substr(at, end - at);
      at = end + 3;
    }
    EXPECT_EQ(back, c.text);
  }
  EXPECT_EQ(modstore_escattr("a\"b<c>&d"), "a&quot;b&lt;c&gt;&amp;d");
}

// Numbers read back to the same double; missing values have forms that no
// number has.
TEST(XmlFragment, NumberAndMissingTexts) {
  for (double v : {0.3, -1.0 / 3.0, 1e-300, 6.02214076e23, 2.228138852, 0.0, -0.0, 1.0954451150103321}) {
    const std::string t = modstore_numtext(v);
    EXPECT_LE(t.size(), 32u);
    EXPECT_EQ(std::bit_cast<uint64_t>(std::strtod(t.c_str(), nullptr)), std::bit_cast<uint64_t>(v)) << t;
  }
  EXPECT_EQ(modstore_numtext(kMissing), ".");
  EXPECT_EQ(modstore_numtext(std::bit_cast<double>(kMissingUnderscoreBits)), "._");
  EXPECT_EQ(modstore_numtext(std::bit_cast<double>(missingLetterBits('A'))), ".A");
  EXPECT_EQ(modstore_numtext(std::bit_cast<double>(missingLetterBits('Z'))), ".Z");
  // Distinct from the numbers the old forms collided with.
  EXPECT_NE(modstore_numtext(std::bit_cast<double>(missingLetterBits('A'))), modstore_numtext(0.3));
  EXPECT_NE(modstore_numtext(std::bit_cast<double>(kMissingUnderscoreBits)), modstore_numtext(0.1));
  EXPECT_NE(modstore_numtext(std::bit_cast<double>(missingLetterBits('Z'))), modstore_numtext(0.28));
}

TEST(XmlFragment, ListsWriteNothingWhenEmpty) {
  XmlFragment x;
  EXPECT_FALSE(x.nameList("Endogenous", {}));
  x.numList("EqDegreesFreedom", {});
  EXPECT_EQ(x.text(), "");
  EXPECT_TRUE(x.nameList("Endogenous", {"Y1", "Y2", "C"}));
  x.numList("Df", {2, 3});
  EXPECT_EQ(x.text(),
            "<L n=\"Endogenous\"><S n=\"VarNames\"><![CDATA[Y1,Y2,C]]></S><N n=\"NumVars\">3</N></L>"
            "<L n=\"Df\"><N n=\"Value\">2</N><N n=\"Value\">3</N></L>");
}

TEST(XmlFragment, StrlenOfNull) {
  EXPECT_EQ(modstore_strlen(nullptr), 0);
  EXPECT_EQ(modstore_strlen(""), 0);
  EXPECT_EQ(modstore_strlen("abc"), 3);
}

// Rows of 1024 bytes; an empty fragment still has its row.
TEST(DescRows, CutIntoRowsOf1024Bytes) {
  struct Case {
    size_t bytes;
    std::vector<size_t> rows;
  };
  for (const Case& c : {Case{0, {0}}, Case{1, {1}}, Case{1024, {1024}}, Case{1025, {1024, 1}},
                        Case{2048, {1024, 1024}}, Case{3000, {1024, 1024, 952}}}) {
    SCOPED_TRACE(c.bytes);
    std::string text(c.bytes, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = (char)('a' + i % 26);
    const std::vector<std::string> rows = modstore_cutrows(text);
    ASSERT_EQ(rows.size(), c.rows.size());
    std::string joined;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].size(), c.rows[i]);
      joined += rows[i];
    }
    EXPECT_EQ(joined, text);
  }
}

TEST(StoreName, PartsAndKey) {
  struct Case {
    const char* name;
    const char* model;
    const char* lib;
    const char* member;
    const char* key;
  };
  for (const Case& c : {Case{"mlib.kstore", "k1", "MLIB", "KSTORE", "M.K1"},
                        Case{"kstore", "", "WORK", "KSTORE", "M.MODEL"},
                        Case{"lib.a.m1", "other", "LIB", "A", "M.M1"},
                        Case{"_l.b_2", "_x", "_L", "B_2", "M._X"}}) {
    SCOPED_TRACE(c.name);
    StoreTarget t;
    ASSERT_EQ(modstore_target(c.name, c.model, &t), "");
    EXPECT_EQ(t.library, c.lib);
    EXPECT_EQ(t.member, c.member);
    EXPECT_EQ(t.key(), c.key);
  }
}

// A name that is not a host name is refused whole: never cut, never
// changed into another name.
TEST(StoreName, RefusesWhatIsNotAHostName) {
  const std::string m33(33, 'm'), m32(32, 'm');
  struct Case {
    std::string name, model;
    bool ok;
  };
  for (const Case& c : {Case{"mlib.kstore", "k\"1", false}, Case{"mlib.kstore", "k 1", false},
                        Case{"mlib.kstore", m33, false}, Case{"mlib.kstore", m32, true},
                        Case{"ninechars.kstore", "k1", false}, Case{"eightchr.kstore", "k1", true},
                        Case{"mlib." + m33, "k1", false}, Case{"mlib.1store", "k1", false},
                        Case{"mlib..k", "", false}, Case{"a.b.c.d", "", false}, Case{"", "k", false},
                        Case{"mlib.ks'x", "k1", false}}) {
    SCOPED_TRACE(c.name + " / " + c.model);
    StoreTarget t;
    EXPECT_EQ(modstore_target(c.name, c.model, &t).empty(), c.ok);
  }
}

// The companion member is named after the first 26 characters of the
// description member.
TEST(StoreName, CompanionMember) {
  StoreTarget t;
  ASSERT_EQ(modstore_target("lib." + std::string(26, 'A'), "", &t), "");
  EXPECT_EQ(t.companionMember(), std::string(26, 'A') + "_MDATA");
  EXPECT_EQ(t.companionMember().size(), 32u);
  ASSERT_EQ(modstore_target("lib." + std::string(30, 'B'), "", &t), "");
  EXPECT_EQ(t.companionMember(), std::string(26, 'B') + "_MDATA");
  ASSERT_EQ(modstore_target("lib.kstore", "", &t), "");
  EXPECT_EQ(t.companionName(), "LIB.KSTORE_MDATA");
}

// Without a residual covariance the S rows are the identity's.
TEST(Companion, IdentitySWithoutAnEstimate) {
  StoredFit fit;
  fit.sDim = 3;
  fit.covb = {4, 1, 9};
  const std::vector<CompanionRow> rows = modstore_companion(fit);
  ASSERT_EQ(rows.size(), 9u);
  const double s[] = {1, 0, 1, 0, 0, 1};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(rows[(size_t)k].type, "COVS");
    EXPECT_EQ(rows[(size_t)k].index, k);
    EXPECT_EQ(rows[(size_t)k].value, s[k]);
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(rows[(size_t)(6 + k)].type, "COVB");
    EXPECT_EQ(rows[(size_t)(6 + k)].index, k);
    EXPECT_EQ(rows[(size_t)(6 + k)].value, fit.covb[(size_t)k]);
  }
  fit.s = {2, 0.5, 3, 0.1, 0.2, 4};
  const std::vector<CompanionRow> est = modstore_companion(fit);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(est[(size_t)k].value, fit.s[(size_t)k]);
}

}  // namespace

namespace {

// Seeded random names and texts: a name is refused or gives parts that are
// host names of their field's length; a text comes back from its CDATA
// sections byte for byte, but for bytes that are not UTF-8; rows join back into the fragment.
TEST(StoreFuzz, RandomNamesAndTexts) {
  std::mt19937 g(97);
  const std::string alphabet = "abZ_09.\" '<>&]]\n\xff";
  auto hostName = [](const std::string& s, size_t max) {
    if (s.empty() || s.size() > max || std::isdigit((unsigned char)s[0])) return false;
    for (char c : s)
      if (!(std::isalnum((unsigned char)c) || c == '_')) return false;
    return true;
  };
  for (int i = 0; i < 2000; ++i) {
    std::string name, model, text;
    for (size_t n = g() % 45; n > 0; --n) name += alphabet[g() % alphabet.size()];
    for (size_t n = g() % 40; n > 0; --n) model += alphabet[g() % alphabet.size()];
    for (size_t n = g() % 3000; n > 0; --n) text += alphabet[g() % alphabet.size()];
    StoreTarget t;
    if (modstore_target(name, model, &t).empty()) {
      EXPECT_TRUE(hostName(t.library, 8)) << name;
      EXPECT_TRUE(hostName(t.member, 32)) << name;
      EXPECT_TRUE(hostName(t.model, 32)) << name << " " << model;
      EXPECT_LE(t.key().size(), 65u);
    }
    const std::string c = modstore_cdata(text);
    std::string back;
    for (size_t at = 0; (at = c.find("<![CDATA[", at)) != std::string::npos;) {
      at += 9;
      const size_t end = c.find("]]>", at);
      ASSERT_NE(end, std::string::npos);
      back += c.substr(at, end - at);
      at = end + 3;
    }
    // A byte that is not UTF-8 (here 0xff) comes back as U+FFFD: the
    // stored document is always well-formed.
    std::string utf8;
    for (char ch : text) utf8 += ch == '\xff' ? std::string("\xEF\xBF\xBD") : std::string(1, ch);
    EXPECT_EQ(back, utf8);
    std::string joined;
    for (const std::string& r : modstore_cutrows(text)) {
      EXPECT_LE(r.size(), 1024u);
      joined += r;
    }
    EXPECT_EQ(joined, text);
  }
}

}  // namespace
