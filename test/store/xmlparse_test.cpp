// Reading stored-model XML into the ML tree: the element rules, texts that
// arrive in pieces, and the refusal of hostile documents, each with its
// reason, quickly and in bounded memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <ctime>
#include <cmath>
#include <cstring>
#include <string>

#include "host/missing.h"
#include "tarvelix/store/xml/parser.h"
#include "test/store/doctree_seam.h"
#include "test/store/parsestatus_seam.h"

namespace {

// Parses in the constructor and frees the parser in the destructor. The tree lives in the parser's
// node pool, so root and any text pointer read from it are good only while this object lives. A
// refused text leaves root null and its reason in error().
struct Parsed {
  MlParser* p;
  MlList* root;
  // The parser is made in the initializer list because the body needs it to fill root. A counted
  // value of 1 makes strings come back as kMlCString nodes, as CountedTexts shows.
  explicit Parsed(const std::string& text, int counted = 0) : p(modml_parsernew2(counted)) {
    root = modml_parse(text.data(), static_cast<int64_t>(text.size()), nullptr, p);
  }
  ~Parsed() { modml_parserfree(p); }
  std::string error() const { return modml_parseerror(p); }
};

}  // namespace

TEST(XmlParse, BuildsListsNumbersAndStrings) {
  Parsed d(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<L n=\"Header\">\n  <S n=\"Version\">1.1</S>\n  <N n=\"Datetime\">2.0313e9</N>\n"
      "  <N n=\"Missing\">.</N><N n=\"Empty\"/><S n=\"NoText\"></S>\n"
      "  <L n=\"Inner\"><N n=\"x\">-1.5E-3</N></L><L n=\"Void\"/>\n"
      "  <S name=\"ByName\">v</S><Label n=\"Lab\"/>\n"
      "</L>\n<L n=\"Second\"/>");
  ASSERT_NE(d.root, nullptr) << d.error();
  // The text has two top-level lists, and both become children of the one root that modml_parse
  // returns.
  ASSERT_EQ(modml_count(d.root), 2);
  MlList* h = modml_getlist(d.root, "Header");
  ASSERT_NE(h, nullptr);
  const char* t = nullptr;
  EXPECT_EQ(modml_gettext(h, "Version", &t, ""), kMlGot);
  EXPECT_STREQ(t, "1.1");
  double v = 0;
  EXPECT_EQ(modml_getdouble(h, "Datetime", &v, 0), kMlGot);
  EXPECT_EQ(v, 2.0313e9);
  EXPECT_EQ(int0get(modml_find(h, "Missing")), kMlNumber);
  EXPECT_TRUE(ismissing(modml_find(h, "Missing")->value.num));
  // An empty number element reads as missing, just like the "." above it.
  EXPECT_TRUE(ismissing(modml_find(h, "Empty")->value.num));
  EXPECT_EQ(int0get(modml_find(h, "NoText")), kMlString);
  // An empty string element still makes a node, but its text pointer is null, not "", so code that
  // reads value.str directly has to check it first.
  EXPECT_EQ(modml_find(h, "NoText")->value.str, nullptr);
  MlList* inner = modml_getlist(h, "Inner");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(modml_getdouble(inner, "x", &v, 0), kMlGot);
  EXPECT_EQ(v, -1.5e-3);
  // an empty list element closes itself: what follows is still in Header
  EXPECT_EQ(modml_count(modml_getlist(h, "Void")), 0);
  EXPECT_EQ(modml_gettext(h, "ByName", &t, ""), kMlGot);
  EXPECT_EQ(int0get(modml_find(h, "Lab")), kMlList);  // a tag beginning with L
  // Only direct children count: x belongs to Inner, while Void, ByName and Lab still land in
  // Header, which gives nine.
  EXPECT_EQ(modml_count(h), 9);
  EXPECT_NE(modml_getlist(d.root, "Second"), nullptr);
}

TEST(XmlParse, SchemaAttributeAndOtherTagsAreTransparent) {
  // Neither the list with the xmlns:xsi attribute nor Other makes a node, so a and b become
  // children of Outer. Their closing tags must not close Outer either, or c would end up outside
  // it and the count of 3 would fail.
  Parsed d(
      "<L n=\"Outer\"><L xmlns:xsi=\"urn:schema-instance\" n=\"Skip\">"
      "<N n=\"a\">1</N></L><Other><N n=\"b\">2</N></Other><N n=\"c\">3</N></L>");
  ASSERT_NE(d.root, nullptr) << d.error();
  MlList* o = modml_getlist(d.root, "Outer");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(modml_count(o), 3);
  double v = 0;
  EXPECT_EQ(modml_getdouble(o, "a", &v, 0), kMlGot);
  EXPECT_EQ(modml_getdouble(o, "b", &v, 0), kMlGot);
  EXPECT_EQ(modml_getdouble(o, "c", &v, 0), kMlGot);
  EXPECT_EQ(v, 3.0);
  EXPECT_EQ(int0get(modml_find(o, "Skip")), kMlEmpty);
}

TEST(XmlParse, TextsComeBackWhole) {
  // texts the parser library hands over in several pieces: entities, lines,
  // CDATA, a long text
  std::string longText(200000, 'q');
  // In the cdata case the first section holds a]] and the second holds >b"c, so joining them gives
  // a]]>b"c. A reader that kept only the last piece of a text would return the tail alone.
  Parsed d("<S n=\"amp\">a&amp;b&lt;c&gt;d&quot;e&apos;f</S>"
           "<S n=\"lines\">line1\nline2\r\nline3</S>"
           "<S n=\"cdata\"><![CDATA[a]]]]><![CDATA[>b\"c]]></S>"
           "<S n=\"expr\">x &lt; y</S>"
           "<S n=\"utf8\">\xc3\xa9t\xc3\xa9</S>"
           "<S n=\"long\">" + longText + "</S>");
  ASSERT_NE(d.root, nullptr) << d.error();
  const char* t = nullptr;
  modml_gettext(d.root, "amp", &t, "");
  EXPECT_STREQ(t, "a&b<c>d\"e'f");
  modml_gettext(d.root, "lines", &t, "");
  EXPECT_STREQ(t, "line1\nline2\nline3");  // XML normalizes line ends
  modml_gettext(d.root, "cdata", &t, "");
  EXPECT_STREQ(t, "a]]>b\"c");
  modml_gettext(d.root, "expr", &t, "");
  EXPECT_STREQ(t, "x < y");
  modml_gettext(d.root, "utf8", &t, "");
  EXPECT_STREQ(t, "\xc3\xa9t\xc3\xa9");
  modml_gettext(d.root, "long", &t, "");
  EXPECT_EQ(std::string(t), longText);
}

TEST(XmlParse, CountedTexts) {
  Parsed d("<S n=\"c\">abc</S>", 1);
  ASSERT_NE(d.root, nullptr) << d.error();
  MlNode* n = modml_find(d.root, "c");
  ASSERT_EQ(int0get(n), kMlCString);
  EXPECT_EQ(n->value.cstr.length, 3);
  // The size is one more than the length, as it takes in the terminating NUL: three letters make
  // 4.
  EXPECT_EQ(n->value.cstr.size, 4);
  EXPECT_STREQ(n->value.cstr.ptr, "abc");
}

TEST(XmlParse, ReadsNumbersAsWritten) {
  struct Case {
    const char* text;
    bool ok;
    double v;
  };
  // The accepted 1.7976931348623157E308 is the largest finite double, while 1e999 overflows and is
  // refused instead of becoming infinity. Words that strtod would take, nan and inf, are refused
  // too. Empty text is refused here, although an empty N element gives a missing value in the
  // tree.
  const Case cases[] = {
      {"1", true, 1.0},          {" -2.5 ", true, -2.5},  {"1e-300", true, 1e-300},
      {"+3", true, 3.0},         {"0.1", true, 0.1},      {"1.7976931348623157E308", true, 1.7976931348623157e308},
      {"abc", false, 0},         {"1x", false, 0},        {"nan", false, 0},
      {"inf", false, 0},         {"", false, 0},          {"--1", false, 0},
      {"1e999", false, 0},       {"+-1", false, 0},
  };
  for (const Case& c : cases) {
    double v = 0;
    EXPECT_EQ(modml_readnumber(c.text, std::strlen(c.text), &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.text;
    }
  }
  double v = 0;
  ASSERT_TRUE(modml_readnumber(".", 1, &v));
  EXPECT_TRUE(ismissing(v));
  ASSERT_TRUE(modml_readnumber(".B", 2, &v));
  // Comparing the bits shows which missing value came back, not merely that one did.
  EXPECT_EQ(std::bit_cast<uint64_t>(v), missingLetterBits('B'));
}

namespace {

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

// The peak resident size of the whole process, in kilobytes on Linux. It never falls, so the
// difference of two calls tells how far the work between them raised the peak.
long peakKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Each entity is ten references to the one before: lol1 is ten times lol, lol2 is ten times lol1,
// and so on. Fully expanded, lol9 would be 10^9 copies of three bytes, about 3 GB from a text of
// under a kilobyte.
std::string billionLaughs() {
  std::string s = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    s += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) s += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    s += "\">\n";
  }
  s += "]>\n<S n=\"x\">&lol9;</S>";
  return s;
}

}  // namespace

TEST(XmlParse, RefusesHostileDocumentsQuicklyInBoundedMemory) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<L n=\"a\">";
  // The closing tags balance the opening ones, so depth is the only thing wrong with this
  // document.
  for (int i = 0; i < 100000; ++i) deep += "</L>";
  std::string hugeText = "<S n=\"big\">" + std::string(10u << 20, 'x') + "</S>";
  std::string hugeAttr = "<S n=\"" + std::string(10u << 20, 'y') + "\">v</S>";
  struct Case {
    const char* what;
    std::string text;
    const char* reason;
  };
  // Each reason is a part of the expected error text, so a document refused by the wrong rule
  // fails too. A DOCTYPE after the first element is a plain syntax error, unlike one in the
  // prolog. The bytes c0 af are a two-byte spelling of 2f, the slash, which UTF-8 forbids. The
  // lone byte e9 is refused in spite of the declared encoding.
  const Case cases[] = {
      {"billion laughs", billionLaughs(), "document type declaration"},
      {"doctype after a comment", "<!-- c --><!DOCTYPE x []><S n=\"a\">b</S>", "document type declaration"},
      {"doctype inside the body", "<S n=\"a\">b</S><!DOCTYPE x>", "not well-formed"},
      {"external entity", "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><S n=\"a\">&e;</S>",
       "document type declaration"},
      {"undeclared entity", "<S n=\"a\">&e;</S>", "not well-formed"},
      {"100,000 nested lists", deep, "nested deeper"},
      {"10 MiB text", hugeText, "text is longer"},
      {"10 MiB attribute", hugeAttr, "attribute value"},
      {"invalid UTF-8", "<S n=\"a\">\xff\xfe bad</S>", "not well-formed"},
      {"overlong UTF-8", "<S n=\"a\">\xc0\xaf</S>", "not well-formed"},
      {"declared other encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><S n=\"a\">\xe9</S>",
       "not well-formed"},
      {"unclosed list", "<L n=\"a\"><N n=\"b\">1</N>", "not well-formed"},
      {"element inside a number", "<N n=\"a\">1<L n=\"b\"/></N>", "inside a number or string"},
      {"unreadable number", "<N n=\"a\">1;2</N>", "cannot be read"},
      {"number too large", "<N n=\"a\">1e400</N>", "cannot be read"},
      {"closing the wrapper", "</_mlfragment_><S n=\"a\">b</S>", "not well-formed"},
  };
  for (const Case& c : cases) {
    // The documents are already built at this point, so their own memory is part of the baseline
    // and only what parsing adds is measured.
    long before = peakKb();
    // Processor time of this thread, not wall time: a hostile document must
    // be refused quickly whatever else the machine is doing.
    const double t0 = threadCpuSeconds();
    Parsed d(c.text);
    double secs = threadCpuSeconds() - t0;
    EXPECT_EQ(d.root, nullptr) << c.what;
    EXPECT_NE(d.error().find(c.reason), std::string::npos) << c.what << ": " << d.error();
    EXPECT_LT(secs, 1.0) << c.what;
    // The peak is in kilobytes, so the bound is 100 MiB.
    EXPECT_LT(peakKb() - before, 100 * 1024) << c.what;
  }
}

TEST(XmlParse, RefusesWhatOutgrowsTheNodeMemory) {
  MlLimits lim;
  // 256 KiB shared by 20000 nodes leaves about 13 bytes each, too little for a kind, a position, a
  // name and a value, so the pool must run out before the text ends.
  lim.maxPoolBytes = 256 * 1024;
  MlParser* p = modml_parsernew(0, lim);
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "<N n=\"v\">1</N>";
  EXPECT_EQ(modml_parse(many.data(), static_cast<int64_t>(many.size()), nullptr, p), nullptr);
  EXPECT_EQ(modml_parsestatus(p), kMlStatusNoMemory);
  EXPECT_NE(modml_parseerror(p).find("node memory"), std::string::npos);
  // after a reset the same parser reads the next text
  modml_parserreset(p);
  EXPECT_TRUE(modml_parseerror(p).empty());
  // A length of -1 stands for a NUL-terminated text, whose end the parser finds itself.
  MlList* r = modml_parse("<N n=\"v\">4</N>", -1, nullptr, p);
  ASSERT_NE(r, nullptr);
  double v = 0;
  EXPECT_EQ(modml_getdouble(r, "v", &v, 0), kMlGot);
  EXPECT_EQ(v, 4.0);
  modml_parserfree(p);
}

TEST(XmlParse, NumberWhereTextIsExpectedIsSeenAtTheTreeLevel) {
  Parsed d("<L n=\"Dist\"><N n=\"Name\">3</N><S n=\"Count\">x</S></L>");
  ASSERT_NE(d.root, nullptr) << d.error();
  MlList* l = modml_getlist(d.root, "Dist");
  const char* t = nullptr;
  // The name is found but its node is of another kind, which is reported as kMlWrongKind, and the
  // output gets the caller's fallback. Below, n starts at 0 and ends at -9, so the fallback really
  // is written.
  EXPECT_EQ(modml_gettext(l, "Name", &t, nullptr), kMlWrongKind);
  EXPECT_EQ(t, nullptr);
  int32_t n = 0;
  EXPECT_EQ(modml_geti32(l, "Count", &n, -9), kMlWrongKind);
  EXPECT_EQ(n, -9);
}

// The parser's node pool: the one its parsed tree comes from, so that a
// caller's own nodes added to the tree go when the parser's pool goes.
TEST(XmlParse, NodePoolIsTheParsedTreesPool) {
  Parsed d("<L n=\"Root\"><N n=\"A\">1</N></L>");
  ASSERT_NE(d.root, nullptr) << d.error();
  MlPool* pool = modml_nodepool(d.p);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(modml_nodepool(d.p), pool);
  EXPECT_EQ(modml_nodepool(nullptr), nullptr);
  MlList* root = modml_getlist(d.root, "Root");
  ASSERT_NE(root, nullptr);
  // The added list must come from this same pool: nothing here frees it by itself, and it has to
  // live as long as the tree it joins.
  MlList* extra = modml_newlist(pool);
  ASSERT_NE(extra, nullptr);
  ASSERT_NE(modml_addnum(extra, "B", 2.0), nullptr);
  ASSERT_NE(modml_addlist(root, "Extra", extra), nullptr);
  double b = 0;
  EXPECT_EQ(modml_getdouble(modml_getlist(root, "Extra"), "B", &b, 0), kMlGot);
  EXPECT_EQ(b, 2.0);
}
