/*
 * Tests a sort that reaches its data through compare and swap callbacks taking two indices, and a
 * second one that works on raw records of a given byte size. Counted supplies the callbacks and
 * tallies the calls, so the tests can check cost as well as order. The last test runs both sorts
 * on the same keys and requires the same final permutation, ties included.
 */
#include "tarvelix/linalg/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

// A vector of keys sorted through the callbacks, counting the calls.
struct Counted {
  std::vector<int> keys;
  long compares = 0;
  long swaps = 0;
  static int32_t cmp(void* c1, void* c2, uint64_t i, uint64_t j) {
    auto* s = static_cast<Counted*>(c1);
    EXPECT_EQ(c2, &s->keys);  // the second context is passed through untouched
    ++s->compares;
    // at() throws on an index outside the keys, so a sort that strays out of range fails the test.
    const int a = s->keys.at(i), b = s->keys.at(j);
    return a < b ? -1 : a > b ? 1 : 0;
  }
  static void swp(void* c1, void*, uint64_t i, uint64_t j) {
    auto* s = static_cast<Counted*>(c1);
    ++s->swaps;
    std::swap(s->keys.at(i), s->keys.at(j));
  }
  void sort() { sort_indexed(this, &keys, keys.size(), cmp, swp); }
};

TEST(Sort, EmptyAndSingleCallNothing) {
  for (size_t n : {0u, 1u}) {
    Counted c{std::vector<int>(n, 5)};
    c.sort();
    EXPECT_EQ(c.compares, 0);
    EXPECT_EQ(c.swaps, 0);
  }
}

TEST(Sort, PresortedInputsFinishInTheFirstPass) {
  struct Case {
    std::vector<int> keys;
    long compares, swaps;
  };
  std::vector<int> sorted(100), equal(1000, 7), reverse7 = {7, 6, 5, 4, 3, 2, 1};
  for (int i = 0; i < 100; ++i) sorted[i] = i;
  // Sorted or equal keys need one comparison per neighbouring pair, n - 1 in all. Seven reversed
  // keys have 7 * 6 / 2 = 21 pairs out of order.
  const Case cases[] = {
      {sorted, 99, 0},
      {equal, 999, 0},
      {reverse7, 21, 21},  // insertion sort alone: every pair exchanged once
      {{2, 1}, 1, 1},
  };
  for (const auto& c : cases) {
    Counted s{c.keys};
    s.sort();
    EXPECT_EQ(s.compares, c.compares) << c.keys.size();
    EXPECT_EQ(s.swaps, c.swaps) << c.keys.size();
    EXPECT_TRUE(std::is_sorted(s.keys.begin(), s.keys.end()));
  }
}

TEST(Sort, SortsAssortedShapes) {
  std::mt19937 gen(5);
  for (size_t n : {2u, 7u, 8u, 9u, 40u, 41u, 100u, 1000u, 20000u}) {
    std::vector<std::vector<int>> inputs;
    std::vector<int> v(n);
    for (auto& x : v) x = (int)(gen() % 1000000);
    inputs.push_back(v);                                  // random
    for (auto& x : v) x = (int)(gen() % 3);
    inputs.push_back(v);                                  // few distinct keys
    for (size_t i = 0; i < n; ++i) v[i] = (int)(n - i);
    inputs.push_back(v);                                  // reverse
    // For n = 8 this gives 0 1 2 3 4 3 2 1.
    for (size_t i = 0; i < n; ++i) v[i] = (int)std::min(i, n - i);
    inputs.push_back(v);                                  // organ pipe
    for (size_t i = 0; i < n; ++i) v[i] = (int)i;
    // With n = 2 the swap would reverse the whole input, so it is left sorted.
    if (n > 2) std::swap(v[n / 3], v[n / 2]);
    inputs.push_back(v);                                  // nearly sorted
    for (size_t i = 0; i < n; ++i) v[i] = (int)(i % 17);
    inputs.push_back(v);                                  // saw tooth
    for (auto& in : inputs) {
      Counted s{in};
      s.sort();
      // Equal ints cannot be told apart, so the sorted vector is unique and std::sort can serve as
      // the reference even if ties move.
      std::vector<int> want = in;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(s.keys, want) << n;
    }
  }
}

TEST(Sort, ManyEqualKeysStayCheap) {
  std::mt19937 gen(9);
  Counted s;
  for (int i = 0; i < 100000; ++i) s.keys.push_back((int)(gen() % 4));
  s.sort();
  EXPECT_TRUE(std::is_sorted(s.keys.begin(), s.keys.end()));
  // The bound is 8 comparisons per key; n log2 n would be about 1.66 million here, twice the
  // limit.
  EXPECT_LT(s.compares, 100000L * 8);  // equal keys never enter a sub-range again
}

TEST(Sort, InconsistentCompareStillEnds) {
  Counted s;
  for (int i = 0; i < 500; ++i) s.keys.push_back(i);
  std::mt19937 gen(1);
  std::shuffle(s.keys.begin(), s.keys.end(), gen);
  // Static, because a lambda that captures nothing, as conversion to a function pointer requires,
  // can still use it.
  static std::mt19937 coin(2);
  // The answers are random -1, 0 or 1, so no order is expected, only that the call returns and no
  // key is lost or duplicated.
  sort_indexed(
      &s, &s.keys, s.keys.size(), [](void*, void*, uint64_t, uint64_t) { return (int32_t)(coin() % 3) - 1; },
      Counted::swp);
  std::vector<int> got = s.keys;
  std::sort(got.begin(), got.end());
  for (int i = 0; i < 500; ++i) ASSERT_EQ(got[i], i);  // still a permutation
}

struct Rec12 {
  int32_t key;
  // The starting position, which shows where each of several equal keys ended up.
  int32_t id;
  int32_t pad;
};

int32_t byKey12(const void* a, const void* b) {
  const int32_t x = static_cast<const Rec12*>(a)->key, y = static_cast<const Rec12*>(b)->key;
  return x < y ? -1 : x > y ? 1 : 0;
}

int32_t byKey6(const void* a, const void* b) {
  int16_t x, y;  // key in the first two bytes, id in the next four
  // Copied bytewise because the records start at an odd address, where a direct int16_t load would
  // be misaligned.
  std::memcpy(&x, a, 2);
  std::memcpy(&y, b, 2);
  return x < y ? -1 : x > y ? 1 : 0;
}

TEST(Sort, RecordsFollowTheIndexedSort) {
  std::mt19937 gen(4);
  for (size_t n : {5u, 60u, 3000u}) {
    std::vector<int> keys(n);
    // Keys lie in -25..24, so they fit the 16-bit field used below and repeat often in the larger
    // inputs.
    for (auto& k : keys) k = (int)(gen() % 50) - 25;

    // Sorts a copy; keys itself stays in its first order, so the record arrays below are built
    // from the same input.
    Counted idx{keys};
    struct Both {
      Counted* c;
      std::vector<int> ids;
    } both{&idx, {}};
    for (size_t i = 0; i < n; ++i) both.ids.push_back((int)i);
    sort_indexed(
        &both, nullptr, n,
        [](void* c1, void*, uint64_t i, uint64_t j) {
          auto* b = static_cast<Both*>(c1);
          const int x = b->c->keys[i], y = b->c->keys[j];
          return (int32_t)(x < y ? -1 : x > y ? 1 : 0);
        },
        [](void* c1, void*, uint64_t i, uint64_t j) {
          auto* b = static_cast<Both*>(c1);
          // Key and id must move together, or ids would no longer describe the permutation.
          std::swap(b->c->keys[i], b->c->keys[j]);
          std::swap(b->ids[i], b->ids[j]);
        });

    std::vector<Rec12> r12(n);
    for (size_t i = 0; i < n; ++i) r12[i] = Rec12{keys[i], (int32_t)i, -1};
    sort_records(r12.data(), n, sizeof(Rec12), byKey12);

    // 6-byte records at an odd address
    std::vector<unsigned char> raw(6 * n + 1);
    // One byte past the start of the allocation, which is why raw has a spare byte.
    unsigned char* base = raw.data() + 1;
    for (size_t i = 0; i < n; ++i) {
      const int16_t k = (int16_t)keys[i];
      const int32_t id = (int32_t)i;
      std::memcpy(base + 6 * i, &k, 2);
      std::memcpy(base + 6 * i + 2, &id, 4);
    }
    sort_records(base, n, 6, byKey6);

    for (size_t i = 0; i < n; ++i) {
      int32_t id6;
      std::memcpy(&id6, base + 6 * i + 2, 4);
      // Equal keys make this stricter than a sortedness check: the ids agree only if both sorts
      // place ties identically.
      EXPECT_EQ(r12[i].id, both.ids[i]) << n << " " << i;
      EXPECT_EQ(id6, both.ids[i]) << n << " " << i;
      // An intact pad shows that the last four bytes of the record were carried along.
      EXPECT_EQ(r12[i].pad, -1);
    }
    EXPECT_TRUE(std::is_sorted(idx.keys.begin(), idx.keys.end()));
  }
}

}  // namespace
