// Session anchors, keys and slots of the stand-in host: anchors find their
// slots, deleting a slot runs its key's destructor once and forgets its
// anchors, and the session's end runs every destructor still due, the
// newest slot first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/session.h"
#include "minihost/core/host.h"

namespace {

// Destructors are plain function pointers that receive just the anchors and the slot, so record
// reaches the running test's log through this global.
std::vector<std::string>* g_log = nullptr;

// The value is read back through slotGet rather than passed in, so a host that cleared the slot
// before calling its destructor would fail here.
void record(HostAnchors* a, int32_t slot) {
  void* v = nullptr;
  ASSERT_EQ(minihost::kSession.slotGet(a, slot, &v), 0);  // the value is still there for the destructor
  g_log->push_back(static_cast<const char*>(v));
}

class SessionAnchors : public ::testing::Test {
 protected:
  // Slots left from earlier are ended before the log is attached, so each test starts with an
  // empty log.
  void SetUp() override {
    minihost::sessionEnd();
    g_log = &log;
  }
  void TearDown() override {
    // Slots still live run record here, which writes through g_log, so the pointer may be cleared
    // only afterwards.
    minihost::sessionEnd();
    g_log = nullptr;
  }
  const HostSession& s = minihost::kSession;
  HostAnchors* a = minihost::kSession.anchors;
  std::vector<std::string> log;
};

TEST_F(SessionAnchors, AnchorFindsItsSlotWithoutRegardToCase) {
  // The -7 can never equal a valid slot, so a match below proves that anchorGet wrote the result.
  int32_t key = 0, slot = 0, found = -7, second = -7;
  ASSERT_EQ(s.keyCreate(record, &key, a, nullptr), 0);
  char value[] = "first";
  ASSERT_EQ(s.slotCreate(a, &slot, value, key), 0);
  EXPECT_NE(slot, 0);
  EXPECT_GE(slot >> 16, 1) << "the page number stands in the upper 16 bits";
  EXPECT_EQ(s.anchorGet(a, 2, "_MY_ANCHOR_", 11, &found, &second), kSessionNoAnchor);
  ASSERT_EQ(s.anchorSet(a, 1, "_MY_ANCHOR_", 11, slot), 0);
  ASSERT_EQ(s.anchorGet(a, 2, "_my_anchor_", 11, &found, &second), 0);
  EXPECT_EQ(found, slot);
  void* v = nullptr;
  char other[] = "second";
  // The anchor names the slot, not its value: after the replacement, the slot found earlier yields
  // the new pointer.
  ASSERT_EQ(s.slotSet(a, slot, other), 0);
  ASSERT_EQ(s.slotGet(a, found, &v), 0);
  EXPECT_EQ(v, other);
  // An anchor can only name a live slot.
  EXPECT_LT(s.anchorSet(a, 1, "_ELSEWHERE_", 11, slot + 1), 0);
  EXPECT_LT(s.slotCreate(a, &slot, value, key + 1), 0) << "no such key";
}

TEST_F(SessionAnchors, DeleteRunsTheDestructorOnceAndForgetsTheAnchor) {
  int32_t key = 0, slot = 0, found = 0, second = 0;
  char value[] = "gone";
  ASSERT_EQ(s.keyCreate(record, &key, a, nullptr), 0);
  ASSERT_EQ(s.slotCreate(a, &slot, value, key), 0);
  ASSERT_EQ(s.anchorSet(a, 1, "ANCHOR", 6, slot), 0);
  ASSERT_EQ(s.slotDelete(a, slot), 0);
  // The destructor has already run inside slotDelete, before any session end.
  EXPECT_EQ(log, std::vector<std::string>{"gone"});
  EXPECT_EQ(s.anchorGet(a, 2, "ANCHOR", 6, &found, &second), kSessionNoAnchor);
  EXPECT_LT(s.slotDelete(a, slot), 0);
  void* v = nullptr;
  EXPECT_LT(s.slotGet(a, slot, &v), 0);
  minihost::sessionEnd();
  EXPECT_EQ(log.size(), 1u) << "a deleted slot is not ended again";
}

TEST_F(SessionAnchors, SessionEndRunsTheDestructorsNewestFirst) {
  int32_t key = 0, quiet = 0;
  ASSERT_EQ(s.keyCreate(record, &key, a, nullptr), 0);
  ASSERT_EQ(s.keyCreate(nullptr, &quiet, a, nullptr), 0);
  char one[] = "one", two[] = "two", three[] = "three", silent[] = "silent";
  int32_t s1, s2, s3, s4;
  ASSERT_EQ(s.slotCreate(a, &s1, one, key), 0);
  ASSERT_EQ(s.slotCreate(a, &s2, two, key), 0);
  // The slot without a destructor sits between "two" and "three", so the walk back must pass over
  // it without stopping or logging.
  ASSERT_EQ(s.slotCreate(a, &s4, silent, quiet), 0);
  ASSERT_EQ(s.slotCreate(a, &s3, three, key), 0);
  ASSERT_EQ(s.anchorSet(a, 1, "TWO", 3, s2), 0);
  minihost::sessionEnd();
  EXPECT_EQ(log, (std::vector<std::string>{"three", "two", "one"}));
  int32_t found = 0, second = 0;
  EXPECT_EQ(s.anchorGet(a, 2, "TWO", 3, &found, &second), kSessionNoAnchor);
}

}  // namespace
