/*
 * Checks a chained hash table from its bucket arithmetic up to creation, lookup, removal,
 * iteration and printing. The fixture owns a fake host and one pool from which its tables are
 * made, so a test can make allocations fail until a limit of -1 lifts this. Tables hold bare
 * pointers, and the tests tell stored values apart by the address of a slot in an int array. The
 * hash and compare functions of a table have to agree on which keys are equal, because a lookup
 * searches just the bucket that the hash picks.
 */
#include "tarvelix/frame/hashtab.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "test/support/fakehost.h"

namespace {

TEST(HashSizes, StrhashAndPrimeTables) {
  EXPECT_EQ(strhash("", 29, 0), 0u);
  EXPECT_EQ(strhash("AB", 29, 2), 0x4142u % 29);
  EXPECT_EQ(strhash("AB", 29, 2), 2u);
  // Four bytes at a time form one big-endian word, and the words are XORed; a short last group is
  // right-aligned. "ABCDE" gives 0x41424344 ^ 0x45 = 0x41424301, which leaves 6 modulo 29.
  EXPECT_EQ(strhash("ABCDE", 29, 5), 6u);
  EXPECT_EQ(strhash("ABCDE", 0xFFFFFFFFu, 5), 0x41424344u ^ 0x45u);
  EXPECT_EQ(strhash("ABCDEFGH", 0xFFFFFFFFu, 8), 0x41424344u ^ 0x45464748u);
  EXPECT_EQ(strhash("\xFF\x01", 0xFFFFFFFFu, 2), 0xFF01u);  // bytes are unsigned
  EXPECT_EQ(strhash("ABC", 29, -1), 0u);

  // primesize gives the smallest listed size that is at least n, so 23 stays 23 and 24 becomes 29.
  // Zero and negative n give the smallest size, and 2000000 is held to 1024021.
  struct Case {
    int64_t n;
    uint32_t want;
  } cases[] = {{0, 23},     {-5, 23},         {23, 23},         {24, 29},        {29, 29},
               {30, 37},    {2504, 2505},     {2505, 2505},     {364000, 364001}, {1024021, 1024021},
               {2000000, 1024021}};
  for (const auto& c : cases) {
    EXPECT_EQ(primesize(c.n), c.want) << c.n;
    EXPECT_EQ(hashprimesize(c.n), c.want) << c.n;
  }
  uint32_t out = 0;
  // Unlike primesize, htprimesize looks for a size strictly above its argument: 28 gives 29, but
  // 29 gives 37.
  EXPECT_EQ(htprimesize(28, &out), 0);
  EXPECT_EQ(out, 29u);
  EXPECT_EQ(htprimesize(29, &out), 0);
  EXPECT_EQ(out, 37u);
  EXPECT_EQ(htprimesize(1024021, &out), 0);
  EXPECT_EQ(out, 2048063u);
  // At the end of the list there is no larger size, so the call returns 1 and hands back the
  // argument itself.
  EXPECT_EQ(htprimesize(2097221723, &out), 1);
  EXPECT_EQ(out, 2097221723u);
  EXPECT_EQ(umod(100, 7), 2u);
}

struct Tables : ::testing::Test {
  FakeHost host;
  HostPool* pool = host.newPool();
  // Stored values are addresses into this array, and its contents do not matter. Distinct slots
  // show which insert a lookup returns.
  int values[16] = {};
  HashTable* plain(int32_t keylen = 0, int32_t size = 0) {
    // A key length of 0 means terminated keys, and the two null functions ask for the default hash
    // and compare pair.
    HashCreateReq req{pool, keylen, size, 0, nullptr, nullptr, 0};
    HashTable* t = htcreate(&req);
    if (t) {
      EXPECT_EQ(req.nodesPerBlock, 10);  // raised and written back
    }
    return t;
  }
  // Counts the nodes by walking the chain, so the result does not rely on the table's own depth
  // bookkeeping.
  int depthOf(const HashTable* t, uint32_t b) {
    int d = 0;
    for (HashNode* n = t->buckets[b]; n; n = n->next) ++d;
    return d;
  }
};

TEST_F(Tables, CreationSizes) {
  HashTable* t = plain();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->bucketCount, 29u);
  EXPECT_EQ(t->emptyBuckets, 29u);
  EXPECT_EQ(t->hash, &htkeyhash);
  EXPECT_EQ(t->compare, &htkeycmp);
  EXPECT_EQ(plain(0, 29)->bucketCount, 37u);
  EXPECT_EQ(plain(0, -4)->bucketCount, 29u);
  // one named function alone is replaced by the defaults
  HashCreateReq req{pool, 0, 0, 50, htcountedhash, nullptr, 1};
  HashTable* ci = htcreate(&req);
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->hash, &htkeyhash_ci);
  EXPECT_EQ(ci->compare, &htkeycmp_ci);
  EXPECT_EQ(req.nodesPerBlock, 50);
  HashTable* counted = htcreate_counted(pool, 1000);
  EXPECT_EQ(counted->bucketCount, 59u);  // 1000 / 20 = 50
  EXPECT_EQ(counted->hash, &htcountedhash_ci);
  EXPECT_EQ(counted->caseFlag, 0);
  HashTable* c2 = htcreate_ci(pool, 100, -3);
  EXPECT_EQ(c2->keyLength, 0);
  EXPECT_EQ(c2->caseFlag, 1);
  EXPECT_EQ(htcreate_ci(pool, 100, 8)->keyLength, 8);
}

TEST_F(Tables, CreationFailuresGiveNull) {
  // Creation needs at least three allocations. Letting 0, 1 or 2 of them succeed makes a different
  // one fail in turn, and each must end in a null table.
  for (long okAllocs : {0L, 1L, 2L}) {
    host.failAllocationsAfter(okAllocs);
    EXPECT_EQ(plain(), nullptr) << okAllocs;
  }
  host.failAllocationsAfter(-1);
}

TEST_F(Tables, TrailingBlanksDoNotSplitAKey) {
  HashTable* t = plain();
  const char k1[] = "KEY", k2[] = "KEY  ";
  EXPECT_EQ(htinsert(t, k1, &values[0]), 0);
  EXPECT_EQ(htinsert(t, k2, &values[1]), 0);
  // one node, in the bucket of "KEY"; the second insert replaced the value
  EXPECT_EQ(t->count, 1u);
  // The bucket is computed from the three letters alone. If the hash took in the blanks of "KEY
  // ", the second insert could land in another bucket and leave two nodes for one key.
  EXPECT_EQ(depthOf(t, strhash("KEY", 29, 3)), 1);
  EXPECT_EQ(htfind(t, "KEY"), &values[1]);
  EXPECT_EQ(htfind(t, "KEY   "), &values[1]);
  EXPECT_EQ(htfind(t, " KEY"), nullptr);
  // fixed-length blank-padded keys behave alike
  HashTable* f = plain(8);
  EXPECT_EQ(htinsert(f, "ABC     ", &values[2]), 0);
  EXPECT_EQ(htfind(f, "ABC     "), &values[2]);
  EXPECT_EQ(htfind(f, "ABD     "), nullptr);
}

TEST_F(Tables, InsertReplaceAndNullArguments) {
  HashTable* t = plain();
  const char* key = "ALPHA";
  // A separate string gives equal text at another address, so the replacement is shown to go by
  // content and not by pointer.
  const std::string same = "ALPHA";
  EXPECT_EQ(htinsert(t, key, &values[0]), 0);
  EXPECT_EQ(htinsert(t, same.c_str(), &values[1]), 0);
  EXPECT_EQ(t->count, 1u);
  EXPECT_EQ(htfind(t, key), &values[1]);
  HashIter it{t, 0, 0, nullptr};
  EXPECT_EQ(htfirstkey(&it), key);  // the node keeps the key it was stored with
  // A null value is refused because htfind returns null for a missing key; a stored null could not
  // be told from an absent one.
  EXPECT_EQ(htinsert(t, "B", nullptr), 1);
  EXPECT_EQ(htinsert(t, nullptr, &values[0]), 1);
  EXPECT_EQ(htinsert(nullptr, "B", &values[0]), 1);
  EXPECT_EQ(t->count, 1u);
  EXPECT_EQ(htfind(t, "B"), nullptr);
  EXPECT_EQ(htfind(nullptr, "B"), nullptr);
  EXPECT_EQ(htfind(t, nullptr), nullptr);
}

TEST_F(Tables, NodePoolExhaustion) {
  HashTable* t = plain();
  ASSERT_NE(t, nullptr);
  host.failAllocationsAfter(0);
  std::vector<std::string> keys;
  // The list is complete before the first insert. The table keeps key pointers, and a growing
  // vector could move its strings and leave those pointers dangling.
  for (int i = 0; i < 400; ++i) keys.push_back("K" + std::to_string(i));
  int rc = 0, inserted = 0;
  for (const auto& k : keys) {
    rc = htinsert(t, k.c_str(), &values[0]);
    if (rc) break;
    ++inserted;
  }
  host.failAllocationsAfter(-1);
  // Nodes already obtained serve some inserts before a new block is needed. The insert that fails
  // returns 2 and must leave neither a count nor a half-linked key behind.
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(t->count, (uint32_t)inserted);
  EXPECT_EQ(htfind(t, keys[inserted].c_str()), nullptr);
}

TEST_F(Tables, CaseBlindKeys) {
  HashTable* t = htcreate_ci(pool, 10, 0);
  EXPECT_EQ(htinsert(t, "Name", &values[0]), 0);
  EXPECT_EQ(htinsert(t, "NAME", &values[1]), 0);
  EXPECT_EQ(t->count, 1u);
  EXPECT_EQ(htfind(t, "name"), &values[1]);
  EXPECT_EQ(htfind(t, "names"), nullptr);

  HashTable* c = htcreate_counted(pool, 10);
  TextBuf a{8, 4, (char*)"Gdp "}, b{8, 4, (char*)"GDP "}, d{8, 3, (char*)"GDP"}, z{8, 0, (char*)"gdp"};
  EXPECT_EQ(htinsert(c, &a, &values[2]), 0);
  EXPECT_EQ(htinsert(c, &b, &values[3]), 0);
  EXPECT_EQ(c->count, 1u);
  EXPECT_EQ(htfind(c, &d), nullptr);  // lengths differ
  // A length of 0 marks a terminated text, so this key is separate from the counted "GDP " and is
  // found again by another terminated text in other case.
  EXPECT_EQ(htinsert(c, &z, &values[4]), 0);
  TextBuf z2{8, 0, (char*)"GDP"};
  EXPECT_EQ(htfind(c, &z2), &values[4]);
}

TEST_F(Tables, CountedKeysCompareExactly) {
  HashCreateReq req{pool, 0, 0, 10, htcountedhash, htcountedcmp, 0};
  HashTable* t = htcreate(&req);
  TextBuf a{8, 3, (char*)"abc"}, b{8, 3, (char*)"ABC"}, t1{0, 0, (char*)"KEY"}, t2{0, 0, (char*)"KEY  "};
  EXPECT_EQ(htinsert(t, &a, &values[0]), 0);
  EXPECT_EQ(htinsert(t, &b, &values[1]), 0);
  EXPECT_EQ(t->count, 2u);
  // terminated texts compare blank-padded, so they must hash alike too
  EXPECT_EQ(htinsert(t, &t1, &values[2]), 0);
  EXPECT_EQ(htfind(t, &t2), &values[2]);
  EXPECT_EQ(htcountedcmp(&a, &t1, 0), 1);
  EXPECT_EQ(htcountedcmp(&t1, &a, 0), -1);
}

TEST_F(Tables, ChainsDepthRemovalAndIteration) {
  HashTable* t = plain();
  // keys that share a bucket of 29: "A" = 65 = 7 mod 29, "\x24" = 36 = 7, "\x5E" = 94 = 7
  const char *k1 = "A", *k2 = "\x24", *k3 = "\x5E", *k4 = "Q";
  // The hash of a one-character key is its byte modulo 29, which makes the collisions easy to
  // choose. "Q" is 81 = 23 mod 29, so it sits alone in a later bucket.
  ASSERT_EQ(strhash(k2, 29, 1), 7u);
  ASSERT_EQ(strhash(k3, 29, 1), 7u);
  EXPECT_EQ(htinsert(t, k1, &values[1]), 0);
  EXPECT_EQ(htinsert(t, k2, &values[2]), 0);
  EXPECT_EQ(htinsert(t, k3, &values[3]), 0);
  EXPECT_EQ(htinsert(t, k4, &values[4]), 0);
  EXPECT_EQ(t->maxDepth, 3u);
  EXPECT_EQ(t->count, 4u);
  EXPECT_EQ(t->emptyBuckets, 27u);

  // iteration: bucket order, then chain order; restarting gives the same
  HashIter it{t, 0, 0, nullptr};
  std::vector<void*> seen;
  for (void* v = htfirst(&it); v; v = htnext(&it)) seen.push_back(v);
  // New nodes go to the end of their chain, so bucket 7 yields its three values in insertion order
  // before bucket 23 yields the fourth.
  EXPECT_EQ(seen, (std::vector<void*>{&values[1], &values[2], &values[3], &values[4]}));
  EXPECT_EQ(htnext(&it), nullptr);  // stays at the end
  std::vector<void*> again;
  for (void* v = htfirst(&it); v; v = htnext(&it)) again.push_back(v);
  EXPECT_EQ(again, seen);
  std::vector<const void*> keys;
  for (const void* k = htfirstkey(&it); k; k = htnextkey(&it)) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<const void*>{k1, k2, k3, k4}));

  // removal: middle of a chain, head, then the last node of a bucket
  EXPECT_EQ(htremove(t, k2), &values[2]);
  EXPECT_EQ(htfind(t, k3), &values[3]);
  EXPECT_EQ(htremove(t, k1), &values[1]);
  EXPECT_EQ(htremove(t, k1), nullptr);
  // Bucket 7 still holds k3 here, so the empty count may not change yet; it rises to 28 once k3
  // goes.
  EXPECT_EQ(t->emptyBuckets, 27u);
  EXPECT_EQ(htremove(t, k3), &values[3]);
  EXPECT_EQ(t->emptyBuckets, 28u);
  EXPECT_EQ(t->count, 1u);
  EXPECT_EQ(t->maxDepth, 3u);  // a high-water mark
  EXPECT_EQ(htremove(t, nullptr), nullptr);
  seen.clear();
  for (void* v = htfirst(&it); v; v = htnext(&it)) seen.push_back(v);
  EXPECT_EQ(seen, std::vector<void*>{&values[4]});

  HashIter none{nullptr, 0, 0, nullptr};
  EXPECT_EQ(htfirst(&none), nullptr);
  EXPECT_EQ(htfirst(nullptr), nullptr);
}

TEST_F(Tables, IterationVisitsEveryElementOnce) {
  // With 200 keys and far fewer buckets, the iterator has to follow long chains as well as move
  // between buckets. The set finds repeats and the counter finds omissions.
  HashTable* t = plain(0, 3);
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) keys.push_back("VAR" + std::to_string(i));
  std::vector<int> vals(200);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(htinsert(t, keys[i].c_str(), &vals[i]), 0);
  EXPECT_EQ(t->count, 200u);
  HashIter it{t, 0, 0, nullptr};
  std::set<void*> seen;
  int n = 0;
  for (void* v = htfirst(&it); v; v = htnext(&it), ++n) seen.insert(v);
  EXPECT_EQ(n, 200);
  EXPECT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(htfind(t, keys[i].c_str()), &vals[i]);
}

TEST_F(Tables, Diagnostics) {
  HashTable* t = plain();
  htinsert(t, "A", &values[0]);
  htinsert(t, "\x24", &values[1]);
  htdiag(t);
  // Six heading lines are followed by one line per bucket, so bucket b is at index 6 + b.
  ASSERT_EQ(host.printed.size(), 6u + 29u);
  EXPECT_EQ(host.printed[0], "Printing hashtable diagnostics");
  EXPECT_EQ(host.printed[1], "No. of elements: 2");
  EXPECT_EQ(host.printed[2], "No. of hash keys/buckets: 29");
  EXPECT_EQ(host.printed[3], "Maximum depth of any bucket: 2");
  EXPECT_EQ(host.printed[4], "No. of empty buckets: 28");
  EXPECT_EQ(host.printed[5], "Bucket No.\tDepth");
  EXPECT_EQ(host.printed[6], "0\t0");
  EXPECT_EQ(host.printed[6 + 7], "7\t2");
}

}  // namespace
