// The small intrusive AVL trees (rotations, duplicates, byte keys, balance
// kept over many inserts) and the answer-attribute look-up with walk-up.
#include "tarvelix/frame/smalltree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <random>
#include <vector>

#include "test/support/fakehost.h"

namespace {

struct Rec {
  // The node must stay the first member: the tree hands back node addresses, and rec() turns them
  // into records by a plain cast.
  SmallTreeNode node;
  uint32_t key;
  char name[8];
};
constexpr int32_t kKeyOff = offsetof(Rec, key);
constexpr int32_t kNameOff = offsetof(Rec, name);

Rec* rec(SmallTreeNode* n) { return reinterpret_cast<Rec*>(n); }

// Height of a subtree; checks order and every balance on the way.
int check(SmallTreeNode* n, uint32_t lo, uint32_t hi, bool* ok) {
  if (!n) return 0;
  uint32_t k = rec(n)->key;
  if (k < lo || k > hi) *ok = false;
  // Each side gets the range its keys may lie in: below a root key of 7 the left side is held to
  // 0..6 and the right side starts at 8, so a duplicate fails too. For key 0 the guard stops k - 1
  // from wrapping to UINT32_MAX.
  int l = check(n->left, lo, k == 0 ? 0 : k - 1, ok);
  int r = check(n->right, k + 1, hi, ok);
  // The stored balance is right height minus left height and may only be -1, 0 or 1.
  if (n->balance != r - l || std::abs(r - l) > 1) *ok = false;
  return 1 + std::max(l, r);
}

}  // namespace

TEST(SmallTree, SingleAndDoubleRotationsGiveTheSameTree) {
  // The straight orders need a single rotation and the bent ones a double. With 3, 1, 2 the 2
  // lands to the right of 1 under 3, and must rise two levels to become the root.
  for (auto order : {std::vector<uint32_t>{1, 2, 3}, std::vector<uint32_t>{3, 1, 2}, std::vector<uint32_t>{3, 2, 1},
                     std::vector<uint32_t>{1, 3, 2}}) {
    Rec r[3] = {};
    void* root = nullptr;
    for (int i = 0; i < 3; ++i) {
      r[i].key = order[i];
      // Getting the passed record back means it was inserted. Length 0 goes with the uint32_t key;
      // the byte-key test passes 8.
      ASSERT_EQ(ztrebld(&root, &r[i], 0, kKeyOff), &r[i]);
    }
    auto* top = static_cast<SmallTreeNode*>(root);
    EXPECT_EQ(rec(top)->key, 2u);
    EXPECT_EQ(top->balance, 0);
    ASSERT_NE(top->left, nullptr);
    ASSERT_NE(top->right, nullptr);
    EXPECT_EQ(rec(top->left)->key, 1u);
    EXPECT_EQ(rec(top->right)->key, 3u);
    EXPECT_EQ(top->left->balance, 0);
    EXPECT_EQ(top->right->balance, 0);
  }
}

TEST(SmallTree, DuplicateReturnsTheNodeInTheTree) {
  Rec a{}, b{};
  a.key = b.key = 7;
  void* root = nullptr;
  ztrebld(&root, &a, 0, kKeyOff);
  // The return value is how a caller learns of a duplicate: it is the record already in the tree,
  // and the new one is not linked.
  EXPECT_EQ(ztrebld(&root, &b, 0, kKeyOff), &a);
  EXPECT_EQ(root, &a);
  EXPECT_EQ(a.node.left, nullptr);
  EXPECT_EQ(a.node.right, nullptr);
}

TEST(SmallTree, StaysBalancedAndFindsEveryKey) {
  std::mt19937 rng(7);
  // Sized once before any insert, since the tree's links point into the vector and a reallocation
  // would leave them dangling.
  std::vector<Rec> recs(2000);
  std::vector<uint32_t> keys(recs.size());
  // Keys run 1, 4, 7 up to 5998, so a key plus one always falls in a gap and serves as a miss.
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<uint32_t>(i * 3 + 1);
  std::shuffle(keys.begin(), keys.end(), rng);
  void* root = nullptr;
  for (size_t i = 0; i < recs.size(); ++i) {
    recs[i].key = keys[i];
    ASSERT_EQ(ztrebld(&root, &recs[i], 0, kKeyOff), &recs[i]);
  }
  bool ok = true;
  int h = check(static_cast<SmallTreeNode*>(root), 0, UINT32_MAX, &ok);
  EXPECT_TRUE(ok);
  EXPECT_LE(h, 16);  // 1.44 log2(2000) is about 15.8
  for (size_t i = 0; i < recs.size(); ++i) {
    Rec probe{};
    probe.key = keys[i];
    EXPECT_EQ(treefind(&root, &probe, 0, kKeyOff), &recs[i]);
    probe.key = keys[i] + 1;  // never a key
    EXPECT_EQ(treefind(&root, &probe, 0, kKeyOff), nullptr);
  }
}

TEST(SmallTree, ByteKeys) {
  const char* names[] = {"delta", "alpha", "echo", "bravo", "charlie"};
  Rec r[5] = {};
  void* root = nullptr;
  for (int i = 0; i < 5; ++i) {
    // strncpy fills the rest of the field with zeros, so all 8 bytes are defined when keys are
    // compared.
    std::strncpy(r[i].name, names[i], sizeof r[i].name);
    ASSERT_EQ(ztrebld(&root, &r[i], 8, kNameOff), &r[i]);
  }
  Rec probe{};
  std::strncpy(probe.name, "bravo", sizeof probe.name);
  EXPECT_EQ(treefind(&root, &probe, 8, kNameOff), &r[3]);
  std::strncpy(probe.name, "brave", sizeof probe.name);
  EXPECT_EQ(treefind(&root, &probe, 8, kNameOff), nullptr);
  void* empty = nullptr;
  EXPECT_EQ(treefind(&empty, &probe, 8, kNameOff), nullptr);
}

namespace {

// Objects that answer attribute queries: "own" answers directly, "deep"
// answers through a pointed-to attribute, others pass to their parent.
struct AttrObj {
  ObjHeader head;
  AttrObj* parent;
  bool answers;
  bool pointed;
  ObjAttr stored;
};

int32_t onGetAttr(void* o, void*, int32_t, int32_t n, ObjAttr* a) {
  auto* self = static_cast<AttrObj*>(o);
  if (n != 2) return -1;
  // Tested before the answers flag, so that an object without an answer can still name its parent;
  // otherwise the walk-up would stop at it.
  if (a[0].kind == kAttrText) {  // who to ask next
    a[1].value.p = self->parent;
    return 0;
  }
  if (!self->answers) return static_cast<int32_t>(kObjNoAnswer);
  if (self->pointed)
    a[1].value.p = &self->stored;  // kind stays 28: the answer is pointed to
  else
    a[1] = self->stored;
  return 0;
}

struct AttrClass {
  ObjMsgEntry entry{nullptr, nullptr, ObjMethod{onGetAttr, 0}, kMsgGetAttr};
  // The array and the class hold addresses inside this same object, so a copy would still point
  // into the original.
  ObjMsgEntry* buckets[1] = {&entry};
  ObjClass cls{0, buckets, nullptr};
};

}  // namespace

TEST(SmallTree, GetAttrAnswersDirectlyThroughAPointerOrByWalkingUp) {
  FakeHost host;
  AttrClass k;
  // Parents are declared first because each child stores its parent's address.
  AttrObj top{{&k.cls}, nullptr, true, true, ObjAttr::Int(kOaValue, 42)};
  AttrObj mid{{&k.cls}, &top, false, false, {}};
  AttrObj leaf{{&k.cls}, &mid, true, false, ObjAttr::Dbl(kOaValue, 2.5)};
  ObjAttr out;
  modobj_getattr(&out, &leaf, nullptr, 0);
  EXPECT_EQ(out.kind, kAttrDouble);
  EXPECT_EQ(out.value.d, 2.5);
  modobj_getattr(&out, &mid, nullptr, 1);  // mid passes to top, which points
  EXPECT_EQ(out.kind, kAttrInt);
  EXPECT_EQ(out.i32(), 42);
  modobj_getattr(&out, &mid, nullptr, 0);  // without walk-up: zeros
  EXPECT_EQ(out.kind, 0);
  EXPECT_EQ(out.value.i, 0);
  // a cycle of objects that never answer ends with zeros
  AttrObj a{{&k.cls}, nullptr, false, false, {}};
  AttrObj b{{&k.cls}, &a, false, false, {}};
  // Closed only after both objects exist. A walk-up without a limit or cycle check would never
  // return from the call below.
  a.parent = &b;
  modobj_getattr(&out, &a, nullptr, 1);
  EXPECT_EQ(out.kind, 0);
}
