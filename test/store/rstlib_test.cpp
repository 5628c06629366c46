// The restriction and bounds library driven as an embedding module drives
// it: token events 41..47 for relations and bounds, then the declaration of
// the parameters, the checks, the texts, the coefficient rows and the bound
// vectors.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "msg_codes.h"
#include "tarvelix/store/restrict/library.h"
#include "test/support/fakehost.h"

namespace {

// Plays the parser: one event at a time, or a statement from its text.
struct Driver {
  // A second nesting event moves st.context away from this context, so ctx is the outermost one
  // and cur() the one in use.
  RstContext ctx;
  RstStatement st;
  RstParserState ps;
  int32_t last = 0;  // the first non-zero result of a statement
  // True only while relation() or bound() runs. Tests that call ev() directly leave it false, so
  // an abort there does not silence the events that follow.
  bool inStatement = false;

  // st and ps hold addresses of this object's own members, so a Driver must stay where it was
  // built. The base shifts the codes on both sides: the context gets it here and ev() adds it to
  // each code, so with base 1000 event 41 is sent as 1041.
  explicit Driver(int32_t base = 0) {
    ctx.baseCode = base;
    st.context = &ctx;
    ps.statement = &st;
  }
  RstContext& cur() { return *st.context; }

  // After an abort the parser reads no further event of the statement.
  int32_t ev(int code, int sub, const std::string& text = "", int option = 0) {
    // A skipped event returns 0, so within a statement the abort is to be read from last and not
    // from later results.
    if (inStatement && last) return 0;
    RstItem item;
    item.text = text.c_str();
    // The length field is 16 bits wide, so the text must stay below 32768 characters. The item
    // only borrows the text, which lives until this call returns.
    item.length = (int16_t)text.size();
    RstEvent e;
    // The base comes from the outermost context, so the numbering stays the same after a nested
    // context has become current.
    e.code = (uint16_t)(code + ctx.baseCode);
    e.sub = (uint16_t)sub;
    e.option = (uint16_t)option;
    const int32_t rc = rstTokenEvent(&ps, &item, &e);
    if (rc && !last) last = rc;
    return rc;
  }

  static std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
  }
  static bool isNumber(const std::string& s) {
    // A minus counts as a sign only if something follows it: "-1" is tested at its second
    // character and is a number, while a lone "-" is tested at the minus itself and is not. Only
    // that one character is looked at.
    const size_t k = !s.empty() && s[0] == '-' && s.size() > 1 ? 1 : 0;
    return k < s.size() && (std::isdigit((unsigned char)s[k]) || s[k] == '.');
  }

  // A simple relation; tokens separated by blanks: "a - 2 * b <= 3".
  int32_t relation(const std::string& text) {
    // Clearing last lets a new statement run on the same context after an earlier one has aborted.
    last = 0;
    inStatement = true;
    ev(41, 1);
    ev(46, 0);
    for (const std::string& w : words(text)) {
      // The lone "-" is matched before isNumber, so "- 1" sends an operator and a number but "-1"
      // sends one literal. "*" sends nothing: the factors of a product simply arrive one after the
      // other. "a <= 2" becomes 41/1, 46/0, 43/1 "a", 45/4, 46/1, 44/4 "2", 42/1.
      if (w == "+") ev(45, 0);
      else if (w == "-") ev(45, 1);
      else if (w == "*") continue;
      else if (w == "=") ev(45, 3), ev(46, 1);
      else if (w == "<=") ev(45, 4), ev(46, 1);
      else if (w == ">=") ev(45, 5), ev(46, 1);
      else if (w == "<") ev(45, 6), ev(46, 1);
      else if (w == ">") ev(45, 7), ev(46, 1);
      else if (isNumber(w)) ev(44, 4, w);
      else ev(43, 1, w);
    }
    // inStatement is still set here, so the closing event is held back too once the statement has
    // aborted.
    ev(42, 1);
    inStatement = false;
    return last;
  }

  // A bound: "0 < a b < 1", "x1-x3 <= 5".
  int32_t bound(const std::string& text) {
    last = 0;
    inStatement = true;
    ev(41, 3);
    for (const std::string& w : words(text)) {
      // Bounds have their own operator subcodes, 8 to 11, and send numbers as 44/5, where a
      // relation uses 3 to 7 and 44/4.
      if (w == ">=") ev(45, 8);
      else if (w == "<=") ev(45, 9);
      else if (w == ">") ev(45, 10);
      else if (w == "<") ev(45, 11);
      else if (isNumber(w)) ev(44, 5, w);
      else if (auto dash = w.find('-'); dash != std::string::npos && dash > 0) {
        // "x1-x3" is cut at its first dash into 47/0 "x1" and 47/1 "x3". Numbers were sorted out
        // before this, so the dash of "-1" never gets here.
        ev(47, 0, w.substr(0, dash));
        ev(47, 1, w.substr(dash + 1));
      } else {
        ev(47, 0, w);
      }
    }
    ev(42, 3);
    inStatement = false;
    return last;
  }

  // The position in the list becomes the column index that the coefficient rows and bound vectors
  // use. Call it after the statements and before rstCheck, which reports names that are not
  // declared.
  void declare(const std::vector<std::string>& parms) {
    for (size_t j = 0; j < parms.size(); ++j)
      rstDeclareParm(parms[j].data(), (int32_t)parms[j].size(), (int32_t)j, &cur());
  }
};

// Numbers in a bound are held as names too, so a side such as "0" also comes out as a string.
std::vector<std::string> names(const std::vector<RstName*>& l) {
  std::vector<std::string> out;
  for (const RstName* n : l) out.push_back(n->name);
  return out;
}

std::string text(const RstRelation* r) {
  std::string s;
  rstFormat(s, r);
  return s;
}

// A chain is split so that neighbours share the middle operand, a statement without a relation is
// set equal to 0, and two leading minus signs cancel. No declaration or check is needed to read
// these texts. Blanks count: a text starts with a blank or with the minus that takes its place.
TEST(RestrictLibrary, RelationsFromStatements) {
  struct Case {
    const char* statement;
    std::vector<std::string> texts;  // of the simple relations, in order
  };
  const Case cases[] = {
      {"a = b = c", {" a  =  b ", " b  =  c "}},
      {"a + b", {" a + b  =  0 "}},
      {"- - a = 1", {" a  =  1 "}},
      {"- a + 2 * b >= c", {"- a + 2 * b  >=  c "}},
      {"a * 2 < 0.5", {" a * 2  <  0.5 "}},
      {"a = b = c = 4", {" a  =  b ", " b  =  c ", " c  =  4 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    FakeHost host;
    Driver d;
    ASSERT_EQ(d.relation(c.statement), 0);
    ASSERT_EQ(d.ctx.relationCount, (int32_t)c.texts.size());
    for (size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(text(d.ctx.relations[i].get()), c.texts[i]);
  }
}

TEST(RestrictLibrary, ChainedEqualitiesGiveNumberedRelations) {
  FakeHost host;
  Driver d;
  ASSERT_EQ(d.relation("a = b = c"), 0);
  ASSERT_EQ(d.relation("a <= 2"), 0);
  d.declare({"a", "b", "c"});
  ASSERT_EQ(rstCheck(&d.ctx), 0);
  // rstCheck sorts the relations by operator: the two links of the chain go to the equalities and
  // "a <= 2" to the inequalities, while the numbering of the names runs on across both lists.
  ASSERT_EQ(d.ctx.equalities.size(), 2u);
  ASSERT_EQ(d.ctx.inequalities.size(), 1u);
  EXPECT_EQ(d.ctx.total, 3);
  // Every relation has a name of its own.
  EXPECT_EQ(d.ctx.equalities[0].name, "Restrict1");
  EXPECT_EQ(d.ctx.equalities[1].name, "Restrict2");
  EXPECT_EQ(d.ctx.inequalities[0].name, "Restrict3");
  EXPECT_EQ(d.ctx.equalities[1].text, " b  =  c ");
  // a = b and b = c share b's side: one row each.
  std::vector<double> row(3, 0.0);
  double k = 0;
  rstAddTerm(row, &k, &d.ctx.equalities[1]);
  // The columns are a, b, c, so b = c reads as 1 * b - 1 * c = 0.
  EXPECT_EQ(row, (std::vector<double>{0, 1, -1}));
  EXPECT_EQ(k, 0.0);
}

TEST(RestrictLibrary, RowsAndConstants) {
  struct Case {
    const char* statement;
    // The row is the left side minus the right side, with the constants moved over; for < and <=
    // all signs are turned so that the relation reads > or >=. "a - 2 * b <= 3" gives -a + 2b >=
    // -3, and "2 * a + b * 3 = 4 - b" gathers both b terms into 2a + 4b = 4.
    std::vector<double> row;
    double constant;
  };
  // a, b are columns 0 and 1; the relation reads row . p (=, >=, >) constant.
  const Case cases[] = {
      {"a - 2 * b <= 3", {-1, 2}, -3},
      {"a - 2 * b >= 3", {1, -2}, 3},
      {"2 * a + b * 3 = 4 - b", {2, 4}, 4},
      {"a < 2 * 3", {-1, 0}, -6},
      {"- a > - 1", {-1, 0}, -1},
      {"a + b", {1, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    FakeHost host;
    Driver d;
    ASSERT_EQ(d.relation(c.statement), 0);
    d.declare({"a", "b"});
    ASSERT_EQ(rstCheck(&d.ctx), 0);
    std::vector<double> row(2, 0.0);
    double k = 0;
    rstAddTerm(row, &k, d.ctx.relations[0].get());
    // Vectors compare their elements with ==, so a zero that became -0.0 when the signs were
    // turned still matches 0.
    EXPECT_EQ(row, c.row);
    EXPECT_EQ(k, c.constant);
  }
}

TEST(RestrictLibrary, ChecksRefuseNonLinearAndUndeclaredNames) {
  {
    FakeHost host;
    Driver d;
    // The product of two parameters is refused by rstCheck, not while the statement is read, and
    // the message names its first factor.
    d.relation("a * b = 1");
    d.declare({"a", "b"});
    EXPECT_EQ(rstCheck(&d.ctx), 1);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].domain, 720);
    EXPECT_EQ(host.messages[0].number, msg720::kRestrictProductOfParameters);
    EXPECT_EQ(host.messages[0].args[0], "a");
  }
  {
    FakeHost host;
    Driver d;
    d.relation("2 * a = 1");
    d.declare({"a"});
    EXPECT_EQ(rstCheck(&d.ctx), 0);
    EXPECT_TRUE(host.messages.empty());
  }
  {
    FakeHost host;
    Driver d;
    d.relation("a + c = 0");
    d.declare({"a"});
    EXPECT_EQ(rstCheck(&d.ctx), 1);
    EXPECT_EQ(host.numbers(720), (std::vector<int>{msg720::kRestrictNameNotParameter}));
    // Emptied so that the last expectation speaks of rstCheckEx alone: with both flags off, the
    // same undeclared name passes without a message.
    host.messages.clear();
    EXPECT_EQ(rstCheckEx(&d.ctx, false, false), 0);
    EXPECT_TRUE(host.messages.empty());
  }
  {
    FakeHost host;
    Driver d;
    d.bound("0 <= a c");
    d.declare({"a"});
    EXPECT_EQ(rstCheck(&d.ctx), 1);
    ASSERT_EQ(host.numbers(720), (std::vector<int>{msg720::kBoundNameNotParameter}));
    EXPECT_EQ(host.messages[0].args[0], "c");
  }
}

TEST(RestrictLibrary, BoundsFromStatements) {
  FakeHost host;
  Driver d;
  ASSERT_EQ(d.bound("0 < a b < 1"), 0);
  // One statement gives two bounds that share the middle list: 0 < {a, b} and {a, b} < 1.
  ASSERT_EQ(d.ctx.boundCount, 2);
  EXPECT_EQ(names(d.ctx.bounds[0]->a), (std::vector<std::string>{"0"}));
  EXPECT_EQ(names(d.ctx.bounds[0]->b), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.ctx.bounds[0]->kind, kRstLt);
  EXPECT_EQ(names(d.ctx.bounds[1]->a), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names(d.ctx.bounds[1]->b), (std::vector<std::string>{"1"}));
  EXPECT_EQ(d.ctx.bounds[1]->kind, kRstLt);

  // Bounds pile up in the context from one statement to the next, so this one has index 2. The
  // range is filled in when it is read, which is why x2 must be declared below although no
  // statement writes it.
  ASSERT_EQ(d.bound("x1-x3 >= 5"), 0);
  EXPECT_EQ(names(d.ctx.bounds[2]->a), (std::vector<std::string>{"x1", "x2", "x3"}));
  EXPECT_EQ(d.ctx.bounds[2]->kind, kRstGe);
  EXPECT_TRUE(host.messages.empty());

  // Bounds that do not stay bounds become inequalities a_i op b_j.
  d.declare({"a", "b", "x1", "x2", "x3"});
  ASSERT_EQ(rstCheckByFlag(&d.ctx), 0);
  // Each bound gives one inequality for each pair of its two sides: 1 * 2, 2 * 1 and 3 * 1.
  // Entries 0 and 1 come from the first bound, 2 and 3 from the second, 4 to 6 from the third.
  ASSERT_EQ(d.ctx.inequalities.size(), 2u + 2u + 3u);
  EXPECT_EQ(d.ctx.inequalities[0].text, " 0  <  a ");
  EXPECT_EQ(d.ctx.inequalities[3].text, " b  <  1 ");
  EXPECT_EQ(d.ctx.inequalities[6].text, " x3  >=  5 ");
  // rstCheck keeps bounds as bounds.
  ASSERT_EQ(rstCheck(&d.ctx), 0);
  // The seven entries of the check before are gone: a check rebuilds the list and does not add to
  // it.
  EXPECT_TRUE(d.ctx.inequalities.empty());
}

TEST(RestrictLibrary, BadRangesAndBoundsAbort) {
  struct Case {
    const char* bound;
    int message;  // of domain 720
  };
  // The ranges fail in four ways: the start lies above the end, the stems differ, the start has no
  // number, and the end is too large although the order and the stem are right.
  const Case cases[] = {
      {"x3-x1 <= 1", msg720::kNameRangeInvalid},
      {"x1-y3 <= 1", msg720::kNameRangeInvalid},
      {"x-x3 <= 1", msg720::kNameRangeInvalid},
      {"x1-x999999999 <= 1", msg720::kNameRangeInvalid},
      {"a b", msg720::kBoundWithoutRelation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    FakeHost host;
    Driver d;
    EXPECT_EQ(d.bound(c.bound), kRstAbort);
    ASSERT_FALSE(host.messages.empty());
    EXPECT_EQ(host.messages[0].domain, 720);
    EXPECT_EQ(host.messages[0].number, c.message);
    if (c.message == msg720::kNameRangeInvalid) {
      EXPECT_EQ(host.messages[0].args.size(), 2u);
    }
    // An aborted statement leaves no bound behind in the context.
    EXPECT_EQ(d.ctx.boundCount, 0);
  }
}

// Upper and lower bound of parameter a (column 0) of b (column 1).
TEST(RestrictLibrary, BoundVectors) {
  const double inf = INFINITY;
  struct Case {
    // Each string is fed as a statement of its own, in this order.
    std::vector<const char*> bounds;
    // Two limits on the same side give kRstBoundsTightened, whichever comes first; limits on
    // different sides give 0 unless they touch (kRstBoundsMeet) or the lower one ends above the
    // upper one (kRstBoundsCross).
    int32_t result;
    // The vectors hold closed limits, so a strict one moves by one representable double: "a < 3"
    // is stored as the largest double below 3. Hence "1 < a < 1" crosses, with a lower limit just
    // above 1 and an upper one just below it. A side without a limit holds plus or minus DBL_MAX,
    // not infinity.
    double lowerA, upperA;
  };
  const Case cases[] = {
      {{}, 0, -DBL_MAX, DBL_MAX},
      {{"a <= 5"}, 0, -DBL_MAX, 5},
      {{"a < 5", "a < 3"}, kRstBoundsTightened, -DBL_MAX, std::nextafter(3.0, -inf)},
      {{"a < 3", "a < 5"}, kRstBoundsTightened, -DBL_MAX, std::nextafter(3.0, -inf)},
      {{"a < -3"}, 0, -DBL_MAX, std::nextafter(-3.0, -inf)},
      {{"a < 0"}, 0, -DBL_MAX, -std::numeric_limits<double>::denorm_min()},
      {{"2 < a"}, 0, std::nextafter(2.0, inf), DBL_MAX},
      {{"a > 2"}, 0, std::nextafter(2.0, inf), DBL_MAX},
      {{"10 > a"}, 0, -DBL_MAX, std::nextafter(10.0, -inf)},
      {{"a >= 2", "a > 1"}, kRstBoundsTightened, 2, DBL_MAX},
      {{"10 >= a", "-1 <= a"}, 0, -1, 10},
      {{"1 <= a", "a <= 1"}, kRstBoundsMeet, 1, 1},
      {{"2 <= a", "a <= 1"}, kRstBoundsCross, 2, 1},
      {{"1 < a < 1"}, kRstBoundsCross, std::nextafter(1.0, inf), std::nextafter(1.0, -inf)},
      {{"0 <= a b <= 1"}, 0, 0, 1},
  };
  for (const Case& c : cases) {
    // The first case has no bound to name, so bounds[0] must not be read there.
    SCOPED_TRACE(c.bounds.empty() ? "none" : c.bounds[0]);
    FakeHost host;
    Driver d;
    for (const char* b : c.bounds) ASSERT_EQ(d.bound(b), 0);
    d.declare({"a", "b"});
    ASSERT_EQ(rstCheck(&d.ctx), 0);
    // The zeros have to be overwritten even where no bound was given, as the empty case expects
    // plus and minus DBL_MAX.
    std::vector<double> upper(2, 0.0), lower(2, 0.0);
    // The upper vector is passed before the lower one; swapping them would still compile.
    EXPECT_EQ(rstBounds(&d.ctx, upper, lower), c.result);
    // The comparison must be exact, since one with a tolerance could not tell a strict limit from
    // a closed one.
    EXPECT_EQ(lower[0], c.lowerA);
    EXPECT_EQ(upper[0], c.upperA);
    EXPECT_TRUE(host.messages.empty());
  }
}

// These bounds pass both the statement and rstCheck; only rstBounds refuses them. In turn they
// have no number at all, two numbers, a name mixed with a number, and no name.
TEST(RestrictLibrary, BoundsWhoseValueSideIsNotOneNumberAreRefused) {
  for (const char* b : {"a < b", "a < 1 2", "0 < a 1", "1 < 2"}) {
    SCOPED_TRACE(b);
    FakeHost host;
    Driver d;
    ASSERT_EQ(d.bound(b), 0);
    d.declare({"a", "b"});
    ASSERT_EQ(rstCheck(&d.ctx), 0);
    std::vector<double> upper(2), lower(2);
    EXPECT_EQ(rstBounds(&d.ctx, upper, lower), kRstBoundsRefused);
    EXPECT_EQ(host.numbers(720), (std::vector<int>{msg720::kBoundSidesInvalid}));
  }
  FakeHost host;
  Driver d;
  d.bound("a < 1");
  d.declare({"a", "b"});
  // One element for two declared parameters: vectors too short for the parameters are refused, not
  // filled in part.
  std::vector<double> tooShort(1);
  EXPECT_EQ(rstBounds(&d.ctx, tooShort, tooShort), kRstBoundsRefused);
}

TEST(RestrictLibrary, NamesAndLiterals) {
  FakeHost host;
  Driver d;
  RstItem item;
  // Gives the name that a literal turns into: quotes and the n suffix are dropped, a doubled quote
  // becomes one, and trailing blanks are cut.
  auto lit = [&](const char* t) {
    item.text = t;
    item.length = (int16_t)std::strlen(t);
    RstName* n = rstNameLiteral(&item, &d.ctx);
    return n ? n->name : std::string("<none>");
  };
  EXPECT_EQ(lit("'my name'n"), "my name");
  EXPECT_EQ(lit("'it''s'n"), "it's");
  EXPECT_EQ(lit("\"x \"N"), "x");
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(lit("intercep"), "intercep");
  EXPECT_TRUE(host.messages.empty());
  // Only the upper case spelling is extended; the lower case one above stays as written and sends
  // no message.
  EXPECT_EQ(lit("INTERCEP"), "INTERCEPT");
  EXPECT_EQ(host.numbers(720), (std::vector<int>{msg720::kInterceptNameExtended}));

  // Interning twice gives one node; case does not matter.
  RstName* a = rstIntern("Alpha", 5, &d.ctx);
  // found tells whether the latest rstIntern call met an existing node, so it must be read before
  // the next call.
  EXPECT_FALSE(d.ctx.found);
  EXPECT_EQ(rstIntern("ALPHA", 5, &d.ctx), a);
  EXPECT_TRUE(d.ctx.found);
  EXPECT_EQ(rstLookup("alpha", 5, &d.ctx), a);
  // The whole length must match; the start of a stored name is not enough.
  EXPECT_EQ(rstLookup("alph", 4, &d.ctx), nullptr);

  // A name longer than 256 characters is cut, with a message.
  host.messages.clear();
  const std::string longName(300, 'q');
  item.text = longName.c_str();
  item.length = 300;
  // The position is handed on only as the text argument of the message.
  item.position = 17;
  RstName* cut = rstNameLiteral(&item, &d.ctx);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->name.size(), 256u);
  ASSERT_EQ(host.numbers(720), (std::vector<int>{msg720::kRestrictNameTooLong}));
  EXPECT_EQ(host.messages[0].args[0], "17");
}

TEST(RestrictLibrary, SubscriptedNames) {
  FakeHost host;
  Driver d;
  // A[1,2] + A[1,2][3] = 0
  d.ev(41, 1);
  d.ev(46, 0);
  d.ev(43, 1, "A");
  d.ev(45, 12);
  d.ev(44, 1, "1");
  // The fraction is dropped, so "2.4" and the plain "2" further down build the same name, A1_2.
  d.ev(44, 1, "2.4");
  EXPECT_EQ(d.ev(45, 13), 0);
  d.ev(45, 0);
  d.ev(43, 1, "A");
  d.ev(45, 12);
  d.ev(44, 1, "1");
  d.ev(44, 1, "2");
  d.ev(45, 13);
  // Subcodes 14 and 15 enclose further subscripts for an operand that already has some: A1_2 grows
  // to A1_2_3.
  d.ev(45, 14);
  d.ev(44, 1, "3");
  EXPECT_EQ(d.ev(45, 15), 0);
  d.ev(42, 1);
  ASSERT_EQ(d.ctx.relationCount, 1);
  EXPECT_EQ(text(d.ctx.relations[0].get()), " A1_2 + A1_2_3  =  0 ");
  // A itself was made only by the reference: it left the table.
  EXPECT_EQ(rstLookup("A", 1, &d.ctx), nullptr);
  ASSERT_NE(rstLookup("A1_2", 4, &d.ctx), nullptr);
  EXPECT_TRUE(rstLookup("A1_2", 4, &d.ctx)->subscripted);

  // A negative subscript and subscripts without an operand abort.
  Driver e;
  e.ev(41, 1);
  e.ev(46, 0);
  // No operand has been read in this relation yet, so there is nothing to subscript. The Driver
  // goes on after the abort because these events are sent outside relation().
  EXPECT_EQ(e.ev(45, 12), kRstAbort);
  e.ev(43, 1, "B");
  e.ev(45, 12);
  e.ev(44, 1, "-1");
  EXPECT_EQ(e.ev(45, 13), kRstAbort);
}

TEST(RestrictLibrary, ChainedRelationsOptionsAndNames) {
  FakeHost host;
  Driver d;
  // test1: a = b, c = 0  (two links)
  d.ev(41, 2);
  d.ev(46, 5, "test1");
  // 46/2 starts the left side of a link and 46/3 its right side; another 46/2 before the closing
  // event starts the next link of the same chain.
  d.ev(46, 2);
  d.ev(43, 1, "a");
  d.ev(45, 3);
  d.ev(46, 3);
  d.ev(43, 1, "b");
  d.ev(46, 2);
  d.ev(43, 1, "c");
  // No operator event was sent for this link, and its text below still reads c = 0: equality is
  // the default.
  d.ev(46, 3);
  d.ev(44, 4, "0");
  EXPECT_EQ(d.ev(42, 2), 0);
  // second: a >= 1 with option 2
  d.ev(41, 2);
  d.ev(46, 4, "", 2);
  d.ev(46, 2);
  d.ev(43, 1, "a");
  d.ev(45, 5);
  d.ev(46, 3);
  d.ev(44, 4, "1");
  d.ev(42, 2);
  ASSERT_EQ(d.ctx.chainCount, 2);
  d.declare({"a", "b", "c"});
  ASSERT_EQ(rstCheck(&d.ctx), 0);
  const RstRelation* first = d.ctx.chains[0].get();
  EXPECT_EQ(first->name, "test1");
  EXPECT_EQ(first->givenName, "test1");
  EXPECT_EQ(first->chainLength, 2);
  // Option 0 stands when no option event was sent; the second chain sends option 2 and so does not
  // have it.
  EXPECT_TRUE(first->option(0));
  EXPECT_EQ(first->text, " a  =  b ,  c  =  0 ");
  const RstRelation* second = d.ctx.chains[1].get();
  EXPECT_FALSE(second->option(0));
  EXPECT_TRUE(second->option(2));
  EXPECT_EQ(second->text, " a  >=  1 ");
  // Room for the longest chain is kept after the equalities.
  EXPECT_GE(d.ctx.equalities.capacity(), 2u);
}

TEST(RestrictLibrary, ParametersValuesLabelsAndDispatch) {
  FakeHost host;
  Driver d(1000);
  d.st.hasLabel = true;
  // Eight bytes padded with blanks and copied without a terminator, so the label has to be read by
  // its width; the blanks are gone in the relation's copy.
  std::memcpy(d.st.label, "R1      ", 8);
  d.st.labelText = "first restriction   ";
  ASSERT_EQ(d.relation("a = 1"), 0);
  EXPECT_EQ(d.ctx.relations[0]->label, "R1");
  EXPECT_EQ(d.ctx.relations[0]->labelText, "first restriction");

  // Named values: a value given to a name that is never declared is reported.
  d.ev(43, 2, "zeta");
  d.ev(44, 6, "0.5");
  d.ev(43, 2, "a");
  d.ev(44, 6, "2");
  d.declare({"a"});
  EXPECT_EQ(d.ctx.parmCount, 1);
  rstReportValues(&d.ctx);
  ASSERT_EQ(host.numbers(720), (std::vector<int>{msg720::kValueGivenToNonParameter}));
  EXPECT_EQ(host.messages[0].args[0], "zeta");
  rstResetParms(&d.ctx);
  EXPECT_EQ(d.ctx.parmCount, 0);
  // A reset takes the parameter role away but leaves the node in the table, so the lookup must
  // still find it.
  EXPECT_EQ(rstLookup("a", 1, &d.ctx)->state, kRstName);

  // Events outside 41..47 go to the fallback handler; an error stops all.
  static int calls = 0;
  // The lambda captures nothing and can still count because calls is static.
  d.ctx.fallback = [](RstParserState*, const RstItem*, const RstEvent* e) { calls += e->code; };
  EXPECT_EQ(d.ev(12, 0), 0);
  // The fallback sees the code as it was sent, 12 + 1000, with the base still in it.
  EXPECT_EQ(calls, 1012);
  d.st.error = 1;
  EXPECT_EQ(d.ev(41, 1), 0);
  // Still only the relation from the start of the test: with the error set, the opening event was
  // ignored.
  EXPECT_EQ(d.ctx.relations.size(), 1u);

  // Nesting: the first level raises the depth, the next makes a context.
  Driver n;
  n.ev(41, 4);
  EXPECT_EQ(n.ctx.depth, 1);
  n.ev(41, 4);
  ASSERT_NE(n.ctx.nested, nullptr);
  EXPECT_EQ(n.st.context, n.ctx.nested.get());
  EXPECT_EQ(n.st.context->depth, 2);
}

// Random event streams: nothing may crash or leave a record that the checks,
// texts, rows and bounds cannot read.
TEST(RestrictLibraryFuzz, RandomEventStreams) {
  FakeHost host;
  // The fixed seed keeps the random sequence the same from run to run.
  std::mt19937 rng(20261215);
  const char* texts[] = {"a", "b", "x1", "x3", "x10", "1", "2.5", "-3", "'q''r'n", "INTERCEP", "", "1e400",
                         "y2", "A", "0", "abc"};
  for (int round = 0; round < 400; ++round) {
    Driver d;
    const int n = (int)(rng() % 60);
    for (int i = 0; i < n; ++i) {
      // Codes 40 to 48 go one past the library's range at each end, so the way to the fallback is
      // taken too.
      const int code = 40 + (int)(rng() % 9);
      const int sub = (int)(rng() % 16);
      d.ev(code, sub, texts[rng() % std::size(texts)], (int)(rng() % 70));
    }
    d.declare({"a", "b", "x1", "x3", "A"});
    // Random 41/4 events may have moved the statement to a nested context, so the checks must look
    // at the current one, where declare() also put the parameters.
    RstContext& c = d.cur();
    (void)rstCheckEx(&c, true, false);
    for (auto& r : c.relations) {
      std::string s;
      EXPECT_LE(rstFormat(s, r.get()), 255);
      // One element for each column index, 0 to 4, that the declaration above hands out.
      std::vector<double> row(5);
      double k = 0;
      rstAddTerm(row, &k, r.get());
    }
    std::vector<double> up(5), lo(5);
    const int32_t rc = rstBounds(&c, up, lo);
    // The results of rstBounds are zero or negative, with kRstBoundsRefused the lowest.
    EXPECT_GE(rc, kRstBoundsRefused);
    EXPECT_LE(rc, 0);
  }
}

}  // namespace
