// The ordered-set trees: the edge cases of insert, find with neighbours and
// delete, the three key orders, the lock discipline, and random sequences
// checked against a plain ordered set with the AVL and thread invariants.
#include "tarvelix/structure/avl.h"

#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/program.h"
#include "test/structure/avllinks_seam.h"

namespace {

struct IntNode {
  uintptr_t link[2];
  int32_t key;
  int32_t payload;
};
struct BlockNode {
  uintptr_t link[2];
  int32_t key[4];
};
struct NameNode {
  uintptr_t link[2];
  AvlNameKey key;
};
// Each node type puts its key straight after the two 8-byte link words, so the offset 16 handed to
// the tree holds for all three. A field added before the key would make the tree compare the wrong
// bytes.
static_assert(offsetof(IntNode, key) == 16 && offsetof(BlockNode, key) == 16 && offsetof(NameNode, key) == 16);

// An empty root, keys at byte 16 of the node, and no lock, so a tree made here is for the unlocked
// slots.
AvlTreeHeader tree() { return AvlTreeHeader{nullptr, 16, nullptr}; }
int32_t keyOf(const void* n) { return static_cast<const IntNode*>(n)->key; }

// Height of the subtree at n; fails the test when a balance disagrees.
int checkedHeight(const void* n) {
  if (!n) return 0;
  // avl_child gives null for a thread, so the recursion ends there instead of climbing back to an
  // ancestor.
  const int l = checkedHeight(avl_child(n, 0)), r = checkedHeight(avl_child(n, 1));
  EXPECT_EQ(avl_balance(n), r - l) << "key " << keyOf(n);
  return 1 + (l > r ? l : r);
}

// Keys in order through first/next, and the thread of every node checked
// against its neighbours in that order.
std::vector<int32_t> walk(const AvlTreeHeader& t) {
  // The nodes are gathered before any check because a right thread is compared with the node that
  // comes after it.
  std::vector<const void*> nodes;
  for (const void* n = avl_first(&t); n; n = avl_next(n)) nodes.push_back(n);
  std::vector<int32_t> keys;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const uintptr_t* w = static_cast<const uintptr_t*>(nodes[i]);
    for (int side = 0; side < 2; ++side) {
      // The two low bits exclude each other: the balance bit marks the higher side, while a thread
      // means there is no child on that side at all.
      EXPECT_NE(w[side] & 3, 3u);
      if (w[side] & 2) {
        // The first node's left thread and the last node's right thread have no neighbour to name
        // and must be null.
        const void* want = side == 0 ? (i ? nodes[i - 1] : nullptr) : (i + 1 < nodes.size() ? nodes[i + 1] : nullptr);
        EXPECT_EQ(reinterpret_cast<const void*>(w[side] & ~uintptr_t{3}), want) << "thread of " << keyOf(nodes[i]);
      }
    }
    keys.push_back(keyOf(nodes[i]));
  }
  // Reports its keys through keyOf, so walk suits trees of IntNode only.
  checkedHeight(t.root);
  return keys;
}

}  // namespace

TEST(OrderedSet, InsertOfAPresentKeyReturnsTheExistingNodeUntouched) {
  AvlTreeHeader t = tree();
  // The links of b start with recognisable values, so a write to the refused node would show
  // below.
  IntNode a{{0, 0}, 7, 1}, b{{0x55, 0xAA}, 7, 2};
  EXPECT_EQ(AvlIntMethods.insert(&t, &a), &a);
  EXPECT_EQ(a.link[0], 2u);  // alone: thread, null, balanced
  EXPECT_EQ(a.link[1], 2u);
  EXPECT_EQ(AvlIntMethods.insert(&t, &b), &a);
  EXPECT_EQ(b.link[0], 0x55u);
  EXPECT_EQ(b.link[1], 0xAAu);
  EXPECT_EQ(walk(t), std::vector<int32_t>{7});
}

TEST(OrderedSet, FindWithNeighbours) {
  AvlTreeHeader t = tree();
  int32_t probe = 5;
  // Both start out non-null, so the null results below prove that the call stores them even for an
  // empty tree.
  void* lo = &t;
  void* hi = &t;
  EXPECT_EQ(AvlIntMethods.findNear(&t, &probe, &lo, &hi), nullptr);  // empty
  EXPECT_EQ(lo, nullptr);
  EXPECT_EQ(hi, nullptr);
  IntNode one{{0, 0}, 5, 0};
  AvlIntMethods.insert(&t, &one);
  struct Case {
    int32_t probe;
    bool found;
    const void* lo;
    const void* hi;
  };
  // A key that is found is not its own neighbour: probing 5 in a tree of just 5 leaves both sides
  // null.
  const Case oneNode[] = {{5, true, nullptr, nullptr}, {4, false, nullptr, &one}, {6, false, &one, nullptr}};
  for (const Case& c : oneNode) {
    SCOPED_TRACE(c.probe);
    EXPECT_EQ(AvlIntMethods.findNear(&t, &c.probe, &lo, &hi), c.found ? &one : nullptr);
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
    // Either neighbour pointer may be null when the caller does not want it.
    EXPECT_EQ(AvlIntMethods.findNear(&t, &c.probe, nullptr, nullptr), c.found ? &one : nullptr);
  }
  // Keys 10, 20, .., 150: neighbours inside the tree, through threads and
  // through subtrees.
  std::deque<IntNode> nodes;
  AvlTreeHeader u = tree();
  // The tree links the nodes themselves, so they must not move; a deque keeps its elements in
  // place as it grows, where a vector would not.
  for (int32_t k = 10; k <= 150; k += 10) AvlIntMethods.insert(&u, &nodes.emplace_back(IntNode{{0, 0}, k, 0}));
  for (int32_t p = 5; p <= 155; p += 5) {
    SCOPED_TRACE(p);
    void* f = AvlIntMethods.findNear(&u, &p, &lo, &hi);
    EXPECT_EQ(f != nullptr, p % 10 == 0);
    // For p = 25 the neighbours are 20 and 30; for the present key p = 20 they are 10 and 30.
    const int32_t below = p % 10 == 0 ? p - 10 : p - p % 10;
    const int32_t above = p % 10 == 0 ? p + 10 : p - p % 10 + 10;
    // Zero stands for no neighbour, which works because no key is 0. At p = 5 below comes out as
    // 0, and at p = 155 above is 160, so that side must be null.
    EXPECT_EQ(lo ? keyOf(lo) : 0, below >= 10 ? below : 0);
    EXPECT_EQ(hi ? keyOf(hi) : 0, above <= 150 ? above : 0);
  }
}

TEST(OrderedSet, DeleteEdgeCases) {
  AvlTreeHeader t = tree();
  IntNode only{{0, 0}, 3, 0};
  AvlIntMethods.insert(&t, &only);
  int32_t absent = 4, three = 3;
  EXPECT_EQ(AvlIntMethods.del(&t, &absent), nullptr);
  EXPECT_EQ(t.root, &only);
  EXPECT_EQ(AvlIntMethods.del(&t, &three), &only);
  EXPECT_EQ(t.root, nullptr);
  // A deleted node comes back with both link words cleared; as the lone node it held the thread
  // flag in each.
  EXPECT_EQ(only.link[0], 0u);
  EXPECT_EQ(only.link[1], 0u);
  EXPECT_EQ(AvlIntMethods.del(&t, &three), nullptr);

  // A node with two children takes its predecessor when balanced and its
  // successor when it leans right.
  struct Case {
    const char* what;
    std::vector<int32_t> keys;  // inserted in this order; the root is deleted
    int32_t newRoot;
  };
  // None of these insertion orders causes a rotation, so the first key is still the root when it
  // is deleted. In the last case the predecessor of 40 lies left to 20, then right through 30 to
  // 35, so it has to be lifted from two levels below 20.
  const Case cases[] = {
      {"balanced", {20, 10, 30}, 10},
      {"leaning right", {20, 10, 30, 40}, 30},
      {"leaning left", {20, 10, 30, 5}, 10},
      {"predecessor deeper down", {40, 20, 60, 10, 30, 50, 70, 35}, 35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<IntNode> nodes;
    AvlTreeHeader u = tree();
    for (int32_t k : c.keys) AvlIntMethods.insert(&u, &nodes.emplace_back(IntNode{{0, 0}, k, 0}));
    const int32_t rootKey = keyOf(u.root);
    void* gone = AvlIntMethods.del(&u, &rootKey);
    // Stops the test here, since keyOf would read through a null pointer.
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(keyOf(gone), rootKey);
    EXPECT_EQ(keyOf(u.root), c.newRoot);
    std::set<int32_t> want(c.keys.begin(), c.keys.end());
    want.erase(rootKey);
    EXPECT_EQ(walk(u), std::vector<int32_t>(want.begin(), want.end()));
  }
}

TEST(OrderedSet, KeyOrders) {
  // Integers keep their signed order at the extremes.
  {
    AvlTreeHeader t = tree();
    std::deque<IntNode> nodes;
    // A comparison by subtraction could fail on these keys: 0 - INT32_MIN does not fit in 32 bits.
    for (int32_t k : {0, INT32_MAX, -1, INT32_MIN, 1})
      AvlIntMethods.insert(&t, &nodes.emplace_back(IntNode{{0, 0}, k, 0}));
    EXPECT_EQ(walk(t), (std::vector<int32_t>{INT32_MIN, -1, 0, 1, INT32_MAX}));
  }
  // Block keys: lexicographic, the fourth integer decides last.
  {
    AvlTreeHeader t = tree();
    std::deque<BlockNode> nodes;
    // The second {0, 1, 0, 2} is a duplicate and is refused, so five inserts leave four nodes.
    const int32_t keys[][4] = {{0, 1, 0, 2}, {0, 1, 0, -3}, {-1, 5, 5, 5}, {0, 1, 0, 2}, {0, 0, 9, 9}};
    for (const auto& k : keys) AvlBlockMethods.insert(&t, &nodes.emplace_back(BlockNode{{0, 0}, {k[0], k[1], k[2], k[3]}}));
    std::vector<std::vector<int32_t>> order;
    for (void* n = avl_first(&t); n; n = avl_next(n)) {
      const int32_t* k = static_cast<BlockNode*>(n)->key;
      order.push_back({k[0], k[1], k[2], k[3]});
    }
    EXPECT_EQ(order, (std::vector<std::vector<int32_t>>{{-1, 5, 5, 5}, {0, 0, 9, 9}, {0, 1, 0, -3}, {0, 1, 0, 2}}));
  }
  // Names: type first, a prefix before its extensions, bytes unsigned.
  {
    std::deque<SymbolRecord> syms;
    std::deque<std::string> texts;
    // Each record points into its string in texts, and short strings keep their bytes inside the
    // object, so both containers must be ones that do not move their elements.
    auto sym = [&](const std::string& n) {
      texts.push_back(n);
      SymbolRecord& s = syms.emplace_back();
      s.name = texts.back().c_str();
      s.nameLen = (uint16_t)n.size();
      return &s;
    };
    AvlTreeHeader t = tree();
    std::deque<NameNode> nodes;
    // The byte 0x80 is 128 and sorts after 'z' at 122; read as a signed char it would be -128 and
    // come first.
    const std::pair<std::string, int32_t> keys[] = {{"ZED", 0}, {"AB", 1}, {"ABC", 0}, {"AB", 0},
                                                    {"\x80X", 0}, {"zz", 0}, {"A", 1}};
    for (const auto& [n, type] : keys) AvlNameMethods.insert(&t, &nodes.emplace_back(NameNode{{0, 0}, {sym(n), type}}));
    std::vector<std::string> order;
    for (void* n = avl_first(&t); n; n = avl_next(n)) {
      const AvlNameKey& k = static_cast<NameNode*>(n)->key;
      order.push_back(std::to_string(k.type) + ":" + std::string(k.rec->name, k.rec->nameLen));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"0:AB", "0:ABC", "0:ZED", "0:zz", "0:\x80X", "1:A", "1:AB"}));
    // Probes are keys: another record with the same name finds the node.
    const AvlNameKey probe{sym("ABC"), 0}, other{sym("ABC"), 1};
    ASSERT_NE(AvlNameMethods.find(&t, &probe), nullptr);
    EXPECT_EQ(AvlNameMethods.find(&t, &other), nullptr);
  }
}

TEST(OrderedSet, LockedSlotsHoldTheLockForEachOperation) {
  // Deriving from AvlLock lets the callbacks, which capture nothing, cast the lock they are given
  // back to the recorder and its log.
  struct Recorder : AvlLock {
    std::string log;
    int held = 0;
  } lock;
  lock.acquire = [](AvlLock* l, int mode, int wait) {
    auto* r = static_cast<Recorder*>(l);
    r->log += "a" + std::to_string(mode) + std::to_string(wait) + " ";
    ++r->held;
  };
  lock.release = [](AvlLock* l) {
    auto* r = static_cast<Recorder*>(l);
    r->log += "r ";
    --r->held;
  };
  AvlTreeHeader t{nullptr, 16, &lock};
  IntNode a{{0, 0}, 1, 0}, b{{0, 0}, 2, 0};
  const int32_t one = 1, nine = 9;
  EXPECT_EQ(AvlIntMethods.lockInsert(&t, &a), &a);
  EXPECT_EQ(AvlIntMethods.lockInsert(&t, &b), &b);
  EXPECT_EQ(AvlIntMethods.lockFind(&t, &one), &a);
  void* lo = nullptr;
  EXPECT_EQ(AvlIntMethods.lockFindNear(&t, &nine, &lo, nullptr), nullptr);
  EXPECT_EQ(lo, &b);
  EXPECT_EQ(AvlIntMethods.lockDel(&t, &nine), nullptr);
  EXPECT_EQ(AvlIntMethods.lockDel(&t, &one), &a);
  avl_empty(&t);
  EXPECT_EQ(t.root, nullptr);
  EXPECT_EQ(lock.held, 0);
  // Seven pairs in call order: two inserts, two finds, two deletes and avl_empty, which takes the
  // lock by itself. Finds ask for mode 0 and changes for mode 1; the delete of the absent key 9
  // still locks and releases.
  EXPECT_EQ(lock.log, "a11 r a11 r a01 r a01 r a11 r a11 r a11 r ");
}

TEST(OrderedSet, RandomSequencesKeepOrderBalanceAndThreads) {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // The narrow range makes keys repeat, so duplicate inserts and successful deletes are
    // frequent; the wide one lets the tree grow larger.
    const int32_t range = round < 20 ? 40 : 4000;
    std::deque<IntNode> nodes;
    std::set<int32_t> want;
    AvlTreeHeader t = tree();
    for (int step = 0; step < 600; ++step) {
      // The remainder is taken unsigned and then shifted, so a range of 40 gives keys from -20 to
      // 19.
      const int32_t k = (int32_t)(rng() % (uint32_t)range) - range / 2;
      if (rng() % 3 != 0) {
        IntNode& n = nodes.emplace_back(IntNode{{0, 0}, k, step});
        void* got = AvlIntMethods.insert(&t, &n);
        // insert returns its own argument only when the key was new, which is when the set's
        // insert reports true.
        EXPECT_EQ(got == &n, want.insert(k).second);
        EXPECT_EQ(keyOf(got), k);
      } else {
        void* got = AvlIntMethods.del(&t, &k);
        EXPECT_EQ(got != nullptr, want.erase(k) == 1);
        if (got) {
          EXPECT_EQ(keyOf(got), k);
        }
      }
      // A full walk after every step is kept to the first three rounds; later rounds walk at every
      // fiftieth step.
      if (step % 50 == 49 || round < 3) { ASSERT_EQ(walk(t), std::vector<int32_t>(want.begin(), want.end())); }
    }
    ASSERT_EQ(walk(t), std::vector<int32_t>(want.begin(), want.end()));
  }
}

TEST(OrderedSet, SubTreesInsideNodes) {
  // The inner set is a bare root pointer without a header, so the key offset is passed with each
  // insert.
  struct Owner {
    uintptr_t link[2];
    int32_t key;
    void* set;
  } owner{{0, 0}, 1, nullptr};
  std::deque<IntNode> members;
  for (int32_t k : {5, 3, 5, 9, 3, 1}) {
    IntNode& m = members.emplace_back(IntNode{{0, 0}, k, 0});
    avl_subinsert(AvlIntMethods, &owner.set, 16, &m);
  }
  std::vector<int32_t> keys;
  for (void* n = avl_subfirst(&owner.set); n; n = avl_next(n)) keys.push_back(keyOf(n));
  EXPECT_EQ(keys, (std::vector<int32_t>{1, 3, 5, 9}));
  void* empty = nullptr;
  EXPECT_EQ(avl_subfirst(&empty), nullptr);
}
