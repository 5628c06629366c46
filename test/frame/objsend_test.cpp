/*
 * Drives message dispatch and the table builders against class tables built by hand, whose entries
 * all lead to the record function. A test sets g_reply, calls objsend or a builder, and then reads
 * from g_sent which messages arrived, in what order and with which attributes. The fixture resets
 * both globals before each of its tests, since they are shared by the whole program. The last test
 * takes another path: it creates its objects through FakeHost and reads host.sent instead.
 */
#include "tarvelix/frame/objsend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/support/fakehost.h"

namespace {

// id and value both come from the number registered with the method, not from the id given to
// objsend; they agree with it because the tables register each method under its own id. The
// attributes are copied, but pointers inside them still lead to the caller's data.
struct Sent {
  void* object;
  uint32_t id;
  void* context;
  int32_t value;
  std::vector<ObjAttr> attrs;
};
std::vector<Sent> g_sent;
int32_t g_reply = 0;
// Stands in for whatever object a creation message asks for. Recorder gives it a class, so
// messages sent to it afterwards find a handler.
ObjHeader g_createdObject;

int32_t record(void* object, void* context, int32_t value, int32_t count, ObjAttr* attrs) {
  // The copy is taken before the loop below fills in the new object, so the recorded attribute 144
  // shows what the sender passed. A null attrs with count 0 gives an empty vector.
  g_sent.push_back({object, (uint32_t)value, context, value, std::vector<ObjAttr>(attrs, attrs + count)});
  for (int32_t i = 0; i < count; ++i)
    if (attrs[i].kind == kAttrObject && attrs[i].code == 144) attrs[i].value.p = &g_createdObject;
  // The created object has been handed out by now even if the reply is negative, so a builder has
  // to go by the status and not by the pointer.
  return g_reply;
}

// A two-level class chain: the child handles some ids, its parent others.
struct Chain {
  // The array sizes limit the constructor to three parent ids and two child ids. Each bucket array
  // has mask + 1 slots: 4 for mask 3, 2 for mask 1. The classes, buckets and entries point into
  // this object, so a Chain must not be copied.
  ObjMsgEntry parentEntries[3];
  ObjMsgEntry* parentBuckets[4] = {};
  ObjMsgEntry childEntries[2];
  ObjMsgEntry* childBuckets[2] = {};
  ObjClass parent{3, parentBuckets, nullptr};
  ObjClass child{1, childBuckets, &parent};
  ObjHeader object{&child};
  char ctx = 'x';

  // Links the entry in at the head of its bucket, so a bucket holds its ids in reverse order of
  // adding: 0, 4 and 8 all have id & 3 == 0 and end up as 8, 4, 0.
  void add(ObjClass& cls, ObjMsgEntry& e, uint32_t id) {
    e = ObjMsgEntry{nullptr, &ctx, ObjMethod{record, (int32_t)id}, id};
    ObjMsgEntry** b = &cls.buckets[id & cls.mask];
    e.next = *b;
    *b = &e;
  }
  explicit Chain(std::initializer_list<uint32_t> parentIds, std::initializer_list<uint32_t> childIds) {
    int i = 0;
    for (uint32_t id : parentIds) add(parent, parentEntries[i++], id);
    i = 0;
    for (uint32_t id : childIds) add(child, childEntries[i++], id);
  }
};

struct Fixture : ::testing::Test {
  FakeHost host;
  void SetUp() override {
    g_sent.clear();
    g_reply = 0;
  }
  // Fits only attributes whose value is a host string; those that carry text with a length are
  // read through text and length instead.
  std::string str(const ObjAttr& a) { return FakeHost::text(a.value.s); }
};

using ObjSend = Fixture;

TEST_F(ObjSend, NoHandlerInTheChainReturnsTheStatusAndCallsNothing) {
  // 4 and 8 share bucket 0 of the parent with 0; 3 and 1 share the child's bucket 1.
  Chain c({0, 4, 8}, {3, 1});
  ObjAttr a = ObjAttr::Int(OutAttr(1), 1);
  // Id 12 meets an empty bucket 0 in the child, then passes 8, 4 and 0 in the parent without a
  // match. Id 5 passes 1 and 3 in the child's bucket 1, then meets the parent's empty bucket 1.
  EXPECT_EQ((uint32_t)objsend(&c.object, nullptr, 12, 1, &a), 0x80008001u);
  EXPECT_EQ((uint32_t)objsend(&c.object, nullptr, 5, 1, &a), 0x80008001u);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ((uint32_t)objsend(nullptr, nullptr, 12, 0, nullptr), 0x80008001u);
}

TEST_F(ObjSend, FindsTheIdAlongBucketChainsAndParents) {
  Chain c({0, 4, 8}, {3, 1});
  g_reply = -7;
  ObjAttr a[2] = {ObjAttr::Int(OutAttr(1), 1), ObjAttr::Int(OutAttr(2), 2)};
  EXPECT_EQ(objsend(&c.object, nullptr, 4, 2, a), -7);  // parent, middle of a bucket chain
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].value, 4);
  // The handler was found in the parent class but still gets the object the message was sent to.
  // The context comes from the table entry, as the caller supplies none.
  EXPECT_EQ(g_sent[0].object, &c.object);
  EXPECT_EQ(g_sent[0].context, &c.ctx);
  EXPECT_EQ(g_sent[0].attrs.size(), 2u);
  objsend(&c.object, nullptr, 1, 0, nullptr);  // child
  EXPECT_EQ(g_sent.back().value, 1);
  // Starting at the parent skips the child's handlers.
  EXPECT_EQ((uint32_t)objsend(&c.object, &c.parent, 1, 0, nullptr), 0x80008001u);
  EXPECT_EQ(g_sent.size(), 2u);
}

struct Recorder : Fixture {
  // One object whose class handles every id the builders send.
  ObjMsgEntry entries[8];
  ObjMsgEntry* buckets[1] = {};
  // Mask 0 maps each id to the single bucket, so all entries form one chain. An id missing from
  // the list in SetUp would get the no-handler status.
  ObjClass cls{0, buckets, nullptr};
  ObjHeader object{&cls};
  void SetUp() override {
    // This override replaces the base version, so without the call g_sent and g_reply would carry
    // over from the test before.
    Fixture::SetUp();
    // The global outlives each fixture while cls does not, so the pointer has to be set again for
    // every test.
    g_createdObject.cls = &cls;
    const uint32_t ids[] = {147, 164, 298, 299, 338, 346, 388};
    int i = 0;
    for (uint32_t id : ids) {
      entries[i] = ObjMsgEntry{buckets[0], nullptr, ObjMethod{record, (int32_t)id}, id};
      buckets[0] = &entries[i++];
    }
  }
  static std::vector<int> codes(const Sent& s) {
    std::vector<int> v;
    for (const ObjAttr& a : s.attrs) v.push_back(a.code);
    return v;
  }
};

using Builders = Recorder;

TEST_F(Builders, DefColumnShapesEveryLetter) {
  // The letters fall into three shapes: c, l and t send a text length (289) but no width or
  // justification, the number letters send 272 and 270 but no 289, and p sends a text length with
  // 340 in front.
  struct Case {
    const char* letter;
    std::vector<int> codes;
    std::vector<int> kinds;
    int width, justify, type, textLen;  // -1: not sent
  };
  const std::vector<Case> cases = {
      {"c", {138, 296, 285, 289, 103}, {'B', 'B', 17, 3, 3}, -1, -1, 6, -32},
      {"l", {138, 296, 285, 289, 103}, {'B', 'B', 17, 3, 3}, -1, -1, 6, -256},
      {"t", {138, 296, 285, 289, 103}, {'B', 'B', 17, 3, 3}, -1, -1, 6, -32},
      {"d", {272, 270, 138, 296, 285, 103}, {3, 3, 'B', 'B', 17, 3}, 3, 0, 3, -1},
      {"i", {272, 270, 138, 296, 285, 103}, {3, 3, 'B', 'B', 17, 3}, 6, 0, 3, -1},
      {"L", {272, 270, 138, 296, 285, 103}, {3, 3, 'B', 'B', 17, 3}, 6, 0, 4, -1},
      {"g", {272, 270, 138, 296, 285, 103}, {3, 3, 'B', 'B', 17, 3}, 12, 'Y', 5, -1},
      {"n", {272, 270, 138, 296, 285, 103}, {3, 3, 'B', 'B', 17, 3}, 8, 'Y', 5, -1},
      {"s", {272, 270, 138, 296, 285, 103}, {3, 3, 'B', 'B', 17, 3}, 5, 2, 5, -1},
      {"p", {340, 138, 296, 285, 289, 103}, {'B', 'B', 'B', 17, 3, 3}, -1, -1, 5, -32},
  };
  double cell = 0;
  HostString* label = qzStringFromC("Estimate");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letter);
    g_sent.clear();
    ASSERT_EQ(wyrdefcol(&object, label, "Est", c.letter, &cell), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    const Sent& s = g_sent[0];
    EXPECT_EQ(s.id, 338u);
    EXPECT_EQ(codes(s), c.codes);
    for (size_t i = 0; i < s.attrs.size(); ++i) {
      const ObjAttr& a = s.attrs[i];
      EXPECT_EQ(a.kind, c.kinds[i]) << "attribute " << a.code;
      // These checks run only for attributes that were sent; one that is missing is caught by the
      // comparison of codes above.
      if (a.code == 272) {
        EXPECT_EQ(a.i32(), c.width);
      }
      if (a.code == 270) {
        EXPECT_EQ(a.i32(), c.justify);
      }
      if (a.code == 103) {
        EXPECT_EQ(a.i32(), c.type);
      }
      if (a.code == 289) {
        EXPECT_EQ(a.i32(), c.textLen);
      }
      if (a.code == 285) {
        // The attribute carries the address of the cell, not its content. The label is likewise
        // passed on as the same pointer, whereas the name arrives as a host string made from the C
        // text.
        EXPECT_EQ(a.value.cp, &cell);
      }
      if (a.code == 138) {
        EXPECT_EQ(str(a), "Est");
      }
      if (a.code == 296) {
        EXPECT_EQ(a.value.s, label);
      }
      if (a.code == 340) {
        EXPECT_EQ(str(a), "PVALUE");
      }
    }
  }
}

TEST_F(Builders, FailedSendIsReportedAndGivesOne) {
  g_reply = -5;
  double cell = 0;
  EXPECT_EQ(wyrdefcol(&object, nullptr, "x", "g", &cell), 1);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].domain, -1);  // the host's message for the status
  EXPECT_EQ(host.messages[0].number, -5);
  const int32_t v = 3;
  EXPECT_EQ(wyraddfact(&object, nullptr, &v, "d"), 1);
  EXPECT_EQ(host.messages.size(), 2u);
  // objsend hands back the raw status, where the builders above turned the same -5 into 1.
  EXPECT_EQ(objsend(&object, nullptr, 299, 0, nullptr), -5);
  // A positive status is not a failure.
  g_reply = 4;
  EXPECT_EQ(wyrdefcol(&object, nullptr, "x", "g", &cell), 0);
}

TEST_F(Builders, AddFactKinds) {
  const int32_t iv = 42;
  const double dv = 0.5;
  // Longer than 256 characters, to tell the letters apart: s cuts the text and sends 256 as its
  // length, l sends all 300.
  const std::string long300(300, 'a');
  ASSERT_EQ(wyraddfact(&object, nullptr, &iv, "d"), 0);
  ASSERT_EQ(wyraddfact(&object, nullptr, &iv, "i"), 0);
  ASSERT_EQ(wyraddfact(&object, nullptr, "abc", "l"), 0);
  ASSERT_EQ(wyraddfact(&object, nullptr, long300.c_str(), "s"), 0);
  ASSERT_EQ(wyraddfact(&object, nullptr, long300.c_str(), "l"), 0);
  ASSERT_EQ(wyraddfact(&object, nullptr, nullptr, "l"), 0);
  ASSERT_EQ(wyraddfact(&object, nullptr, &dv, "n"), 0);
  ASSERT_EQ(wyraddfact(&object, nullptr, &dv, "p"), 0);
  ASSERT_EQ(g_sent.size(), 8u);
  for (const Sent& s : g_sent) EXPECT_EQ(s.id, 164u);
  // The value sits at index 1, after the label. Both d and i read an int32_t but send it under
  // different attribute kinds.
  EXPECT_EQ(g_sent[0].attrs[1].kind, kAttrInt32);
  EXPECT_EQ(g_sent[0].attrs[1].i32(), 42);
  EXPECT_EQ(g_sent[1].attrs[1].kind, kAttrInt);
  EXPECT_EQ(codes(g_sent[2]), (std::vector<int>{296, 287, 272}));
  EXPECT_EQ(str(g_sent[2].attrs[1]), "abc");
  EXPECT_EQ(g_sent[2].attrs[2].i32(), 3);
  EXPECT_EQ(str(g_sent[3].attrs[1]), std::string(256, 'a'));
  EXPECT_EQ(g_sent[3].attrs[2].i32(), 256);
  EXPECT_EQ(str(g_sent[4].attrs[1]).size(), 300u);  // l is not cut
  EXPECT_EQ(g_sent[4].attrs[2].i32(), 300);
  EXPECT_EQ(str(g_sent[5].attrs[1]), "");
  EXPECT_EQ(g_sent[5].attrs[2].i32(), 0);
  EXPECT_EQ(g_sent[6].attrs[1].kind, kAttrDouble);
  EXPECT_EQ(g_sent[6].attrs[1].value.d, 0.5);
  EXPECT_EQ(str(g_sent[6].attrs[2]), "BEST8.");
  EXPECT_EQ(str(g_sent[7].attrs[2]), "PNAME6.");
}

TEST_F(Builders, AddFactUnknownLetterIsAnInternalErrorWithoutSending) {
  const int32_t v = 1;
  // The result is the same 1 as for a failed send; the empty g_sent and the internal error tell
  // the two apart.
  EXPECT_EQ(wyraddfact(&object, nullptr, &v, "x"), 1);
  EXPECT_TRUE(g_sent.empty());
  ASSERT_EQ(host.internalErrors.size(), 1u);
  EXPECT_EQ(host.internalErrors[0], "wyraddfact: unknown format x");
}

TEST_F(Builders, VectorSends280TwiceFirstZeroThenOne) {
  const double data[3] = {1, 2, 3};
  const char* labels[3] = {"a", "b", "c"};
  // Caller-owned space, one slot per label: the builder puts the converted labels here and sends
  // the address of this array, not a copy.
  HostString* work[3] = {};
  ASSERT_EQ(wyrvector(&object, qzStringFromC("kym.model.vec"), work, data, 3, labels, 12, 99, qzStringFromC("L"),
                      qzStringFromC("N")),
            0);
  ASSERT_EQ(g_sent.size(), 1u);
  const Sent& s = g_sent[0];
  EXPECT_EQ(s.id, 388u);
  EXPECT_EQ(codes(s), (std::vector<int>{339, 138, 296, 389, 390, 391, 278, 399, 280, 267, 280, 366}));
  // Code 280 stands at positions 8 and 10, so the values are checked by index; a search by code
  // would find only the first.
  EXPECT_EQ(s.attrs[8].i32(), 0);
  EXPECT_EQ(s.attrs[10].i32(), 1);
  EXPECT_EQ(s.attrs[4].i32(), 1);
  EXPECT_EQ(s.attrs[5].i32(), 3);
  EXPECT_EQ(s.attrs[3].value.cp, data);
  EXPECT_EQ(s.attrs[7].kind, kAttrCStrings);
  EXPECT_EQ(s.attrs[7].value.p, work);
  EXPECT_EQ(FakeHost::text(work[2]), "c");
}

TEST_F(Builders, MatrixAttributesInOrder) {
  // Three values for dimension 2 are n(n+1)/2, the size of a packed triangle rather than of a full
  // 2x2 matrix.
  const double data[3] = {1, 2, 3};
  const char* labels[2] = {"x", "y"};
  HostString* work[2] = {};
  ASSERT_EQ(wyrmatrix(&object, qzStringFromC("kym.model.CovB"), work, data, 2, labels, 10, 0, qzStringFromC("T"),
                      qzStringFromC("L"), qzStringFromC("N")),
            0);
  // Takes the host strings that wyrmatrix left in work, so it has to run second; before that the
  // slots are null.
  ASSERT_EQ(wyrmatrixattr(&object, qzStringFromC("kym.model.CovB"), data, 2, work, 10, 0, qzStringFromC("T"),
                          qzStringFromC("L"), qzStringFromC("N")),
            0);
  ASSERT_EQ(g_sent.size(), 2u);
  const std::vector<int> expect = {339, 138, 296, 389, 390, 391, 105, 278, 409, 399, 371, 267, 280, 366, 396, 397, 394};
  EXPECT_EQ(codes(g_sent[0]), expect);
  std::vector<int> expectAttr = expect;
  expectAttr[8] = 408;
  expectAttr[9] = 398;
  EXPECT_EQ(codes(g_sent[1]), expectAttr);
  const Sent& m = g_sent[0];
  EXPECT_EQ(std::string(m.attrs[6].text, (size_t)m.attrs[6].length), "sc");
  // One label array is sent under two codes, 409 and 399.
  EXPECT_EQ(m.attrs[8].value.p, m.attrs[9].value.p);
  EXPECT_EQ(str(m.attrs[16]), "T");
  EXPECT_EQ(str(m.attrs[11]), "L");
  EXPECT_EQ(FakeHost::text(work[1]), "y");
  EXPECT_EQ(g_sent[1].attrs[8].kind, kAttrStrArray);
  EXPECT_EQ(m.attrs[14].kind, kAttrChar);
}

TEST_F(Builders, WholeTableBuilder) {
  double est = 0, p = 0;
  char name[32] = "";
  int32_t df = 0;
  // Cells, labels, names and the letters in "cdgp" run in parallel, one per column, and the count
  // 4 must fit them all.
  void* cells[4] = {name, &df, &est, &p};
  HostString* labels[4] = {qzStringFromC("Parameter"), qzStringFromC("DF"), qzStringFromC("Estimate"),
                           qzStringFromC("Pr > |t|")};
  const char* names[4] = {"Parameter", "DF", "Estimate", "Probt"};
  TableTemplate t{qzStringFromC("Estimates"), "ParameterEstimates", labels, names, "cdgp", cells, 4};
  EXPECT_EQ(wyrtable(&t, &object), &g_createdObject);
  std::vector<uint32_t> ids;
  for (const Sent& s : g_sent) ids.push_back(s.id);
  // One creation, one 338 per column, then 346 for the p column and 298 to finish.
  EXPECT_EQ(ids, (std::vector<uint32_t>{147, 338, 338, 338, 338, 346, 298}));
  EXPECT_EQ(codes(g_sent[0]), (std::vector<int>{143, 146, 144, 148, 296, 138}));
  EXPECT_EQ(std::string(g_sent[0].attrs[1].text, 4), "data");
  struct Col {
    int width, justify, textLen, type;
  };
  // Unlike wyrdefcol, the whole-table path sends width, justification and text length for all four
  // columns, so even the number columns carry -32.
  const Col want[4] = {{9, 0, -32, 6}, {3, 0, -32, 3}, {12, 'Y', -32, 5}, {6, 0, -32, 5}};
  for (int i = 0; i < 4; ++i) {
    const Sent& s = g_sent[1 + i];
    ASSERT_EQ(codes(s), (std::vector<int>{272, 270, 138, 296, 285, 289, 103}));
    EXPECT_EQ(s.object, &g_createdObject);
    EXPECT_EQ(s.attrs[0].i32(), want[i].width) << i;
    EXPECT_EQ(s.attrs[1].i32(), want[i].justify) << i;
    EXPECT_EQ(s.attrs[5].i32(), want[i].textLen) << i;
    EXPECT_EQ(s.attrs[6].i32(), want[i].type) << i;
    EXPECT_EQ(s.attrs[4].value.cp, cells[i]);
  }
  EXPECT_EQ(g_sent[5].attrs[0].i32(), 4);  // 1-based column number of the p column
  EXPECT_EQ(str(g_sent[5].attrs[1]), "PVALUE");

  g_sent.clear();
  // record still fills in the new object with this reply, so the null result shows that wyrtable
  // goes by the status.
  g_reply = -1;
  EXPECT_EQ(wyrtable(&t, &object), nullptr);
  EXPECT_EQ(g_sent.size(), 1u);  // stops at the failed creation
  EXPECT_FALSE(host.messages.empty());
}

}  // namespace

namespace {

TEST(FakeOutput, RecordsWhatTheBuildersSend) {
  FakeHost host;
  void* root = nullptr;
  ASSERT_EQ(qzObjectRootCreate(&root, nullptr, -1), 0);
  // The third attribute starts out null and receives the new manager, which is read back from it
  // after the send.
  ObjAttr mk[] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "manager", 7), ObjAttr::Obj(kOaNewObject, nullptr)};
  ASSERT_EQ(objsend(root, nullptr, kMsgCreate, 3, mk), 0);
  void* mgr = mk[2].value.p;
  ASSERT_NE(mgr, nullptr);
  double v = 0;
  void* cells[] = {&v};
  HostString* labels[] = {qzStringFromC("Value")};
  const char* names[] = {"V"};
  TableTemplate t{qzStringFromC("T"), "Tbl", labels, names, "g", cells, 1};
  void* table = wyrtable(&t, mgr);
  ASSERT_NE(table, nullptr);
  // The manager's creation, the table's creation, one column and the closing 298. There is no 346,
  // since the only column has letter g.
  ASSERT_EQ(host.sent.size(), 4u);
  EXPECT_EQ(host.sent[1].id, 147u);
  EXPECT_EQ(host.sent[1].object, mgr);
  EXPECT_EQ(host.sent[1].texts[1], "data");
  EXPECT_EQ(host.sent[1].texts[5], "Tbl");
  EXPECT_EQ(host.sent[2].object, table);
  EXPECT_EQ(host.sent[3].id, 298u);
  // Makes the table's creation fail, so wyrtable gives null and the status -4 appears as the
  // number of the last message.
  host.outputStatus = -4;
  EXPECT_EQ(wyrtable(&t, mgr), nullptr);
  EXPECT_EQ(host.messages.back().number, -4);
}

}  // namespace
