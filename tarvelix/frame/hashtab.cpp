/*
 * A chained hash table over keys and values that the caller owns: the nodes hold only pointers, so
 * a key must stay in place and unchanged while it is in the table. htcreate takes the table, its
 * buckets and its node blocks from one pool and fixes the bucket count and the hash and compare
 * pair. Insert, find and remove hash the key to a bucket and walk its chain with the compare
 * function, so keys that compare equal must hash alike. The iterator functions walk the same
 * chains bucket by bucket, and the size and hash helpers also serve callers on their own.
 */
#include "tarvelix/frame/hashtab.h"

#include <cstdio>
#include <cstring>

#include "host/print.h"
#include "tarvelix/frame/names.h"

namespace {

// 2505 and 364001 are not prime; they stand in the tables as shipped.
constexpr uint32_t kSizes[] = {
    29,      37,      47,      59,       67,       79,       89,        97,        103,       127,
    137,     149,     157,     167,      179,      197,      211,       223,       251,       277,
    307,     331,     353,     373,      401,      449,      503,       557,       601,       653,
    701,     751,     809,     853,      907,      953,      1009,      1109,      1201,      1301,
    1409,    1511,    1753,    2003,     2251,     2505,     2753,      3001,      3511,      4001,
    4507,    5003,    5501,    6007,     6521,     7001,     7507,      8009,      12007,     16001,
    24001,   32003,   48017,   64007,    96001,    128021,   192007,    256019,    364001,    512009,
    768013,  1024021, 2048063, 4096129,  8192267,  16384541, 32769083,  65538167,  131076349, 262152701,
    524305421, 1048610851, 2097221723};
// smallTableSize uses only the first 72 sizes, so its result stops at 1024021; firstAbove uses all
// 83.
constexpr int kSmall = 72;
constexpr int kLarge = 83;
static_assert(sizeof kSizes / sizeof kSizes[0] == kLarge);

// Gives the first size not below n: 100 and 103 both give 103. Small n gives 23, which is not in
// the table, and an n above the last small size gets that size.
uint32_t smallTableSize(int64_t n) {
  if (n < 24) return 23;
  for (int i = 0; i < kSmall; ++i)
    if (kSizes[i] >= n) return kSizes[i];
  return kSizes[kSmall - 1];
}

// Strictly above n, unlike smallTableSize: 29 gives 37, and 0 gives 29. When no size is larger,
// none is set and the largest size is still returned, so the result can be used either way.
uint32_t firstAbove(int64_t n, bool* none) {
  *none = false;
  for (int i = 0; i < kLarge; ++i)
    if ((int64_t)kSizes[i] > n) return kSizes[i];
  *none = true;
  return kSizes[kLarge - 1];
}

// Folds the ASCII letters only; other bytes pass unchanged, whatever the locale.
inline unsigned char up(unsigned char c) { return (c >= 'a' && c <= 'z') ? (unsigned char)(c - 32) : c; }

// Packs four bytes at a time into a word, first byte highest, and XORs the words. "ABCDE" gives
// 0x41424344 ^ 0x45 = 0x41424301, then the remainder by size. Whole words can trade places without
// changing the result ("ABCDEFGH" and "EFGHABCD" collide), so the compare must tell such keys
// apart. size must not be 0 for a text that is not empty.
template <bool Fold>
uint32_t chunkHash(const char* text, uint32_t size, int64_t len) {
  if (len < 1 || !text) return 0;
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
  uint32_t h = 0;
  for (int64_t i = 0; i < len; i += 4) {
    uint32_t chunk = 0;
    for (int64_t k = i; k < i + 4 && k < len; ++k) chunk = (chunk << 8) | (Fold ? up(t[k]) : t[k]);
    h ^= chunk;
  }
  return h % size;
}

inline int32_t keyLen(const void* key, int32_t keylen) {
  return keylen > 0 ? keylen : (int32_t)zstrlen(static_cast<const char*>(key));
}

inline const TextBuf* rec(const void* key) { return static_cast<const TextBuf*>(key); }
// A length of 0 marks a terminated text, which is measured here.
inline int32_t recLen(const TextBuf* r) {
  return r->length > 0 ? (int32_t)r->length : (int32_t)zstrlen(r->text);
}

void linePrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void linePrintf(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have had, so a longer line is cut to the 255
  // characters that buf holds; a formatting error prints an empty line.
  qzPrintText(1, buf, n < 0 ? 0 : (n >= (int)sizeof buf ? sizeof buf - 1 : (size_t)n));
  qzPrintLineEnd();
}

HashNode* nodeAt(const HashTable* t, const void* key, uint32_t* bucketOut) {
  const uint32_t b = t->hash(key, t->bucketCount, t->keyLength);
  if (bucketOut) *bucketOut = b;
  for (HashNode* n = t->buckets[b]; n; n = n->next)
    if (t->compare(n->key, key, t->keyLength) == 0) return n;
  return nullptr;
}

// Goes on along the chain, then to the next bucket in use; a fresh iterator starts with bucket 0.
// Comparing visited with count ends the walk without scanning the empty buckets at the end. The
// table must not change during a walk, because htremove clears the node's next and lowers count,
// and both steer the walk here.
HashNode* iterNext(HashIter* it) {
  if (!it || !it->table || !it->table->buckets) return nullptr;
  const HashTable* t = it->table;
  HashNode* next = nullptr;
  if (it->node && it->node->next) {
    next = it->node->next;
  } else if (!it->node && it->visited == 0 && it->bucket == 0 && t->buckets[0]) {
    next = t->buckets[0];
  } else if (it->visited < t->count) {
    for (uint32_t b = it->bucket + 1; b < t->bucketCount; ++b)
      if (t->buckets[b]) {
        it->bucket = b;
        next = t->buckets[b];
        break;
      }
  }
  it->node = next;
  if (next) ++it->visited;
  return next;
}

// Resets the position but not the table pointer, which the caller must have set.
HashNode* iterFirst(HashIter* it) {
  if (!it) return nullptr;
  it->visited = 0;
  it->bucket = 0;
  it->node = nullptr;
  return iterNext(it);
}

}  // namespace

// Trailing blanks count here, unlike in htkeyhash.
uint32_t strhash(const char* text, uint32_t size, int32_t len) { return chunkHash<false>(text, size, len); }

uint32_t primesize(int64_t n) { return smallTableSize(n); }
uint32_t hashprimesize(int64_t n) { return smallTableSize(n); }

int32_t htprimesize(int64_t n, uint32_t* out) {
  bool none;
  *out = firstAbove(n, &none);
  return none ? 1 : 0;
}

uint32_t umod(uint32_t a, uint32_t b) { return a % b; }

// Trailing blanks do not take part: the compare pads with blanks.
uint32_t htkeyhash(const void* key, uint32_t size, int32_t keylen) {
  const char* k = static_cast<const char*>(key);
  return chunkHash<false>(k, size, strtrimlen(k, keyLen(key, keylen)));
}

int32_t htkeycmp(const void* key1, const void* key2, int32_t keylen) {
  const char* a = static_cast<const char*>(key1);
  const char* b = static_cast<const char*>(key2);
  if (keylen > 0) return blankcmp(a, keylen, b, keylen);
  return blankcmp(a, (int32_t)zstrlen(a), b, (int32_t)zstrlen(b));
}

uint32_t htkeyhash_ci(const void* key, uint32_t size, int32_t keylen) {
  const char* k = static_cast<const char*>(key);
  return chunkHash<true>(k, size, strtrimlen(k, keyLen(key, keylen)));
}

// Lengths are compared before the text, so the terminated keys "AB" and "AB " share a hash but are
// different keys, unlike under htkeycmp. With a positive keylen the lengths are always equal.
int32_t htkeycmp_ci(const void* key1, const void* key2, int32_t keylen) {
  const char* a = static_cast<const char*>(key1);
  const char* b = static_cast<const char*>(key2);
  const int32_t la = keyLen(a, keylen), lb = keyLen(b, keylen);
  if (la != lb) return la < lb ? -1 : 1;
  return zstrnicmp(a, b, la);
}

uint32_t htcountedhash(const void* key, uint32_t size, int32_t) {
  const TextBuf* r = rec(key);
  int32_t n = recLen(r);
  // a terminated text compares blank-padded: hash it without its trailing blanks
  if (r->length == 0) n = strtrimlen(r->text, n);
  return chunkHash<false>(r->text, size, n);
}

int32_t htcountedcmp(const void* key1, const void* key2, int32_t) {
  const TextBuf *a = rec(key1), *b = rec(key2);
  // A counted key therefore never equals a terminated one, whose length is 0, and counted keys
  // match only at the same length. That is why htcountedhash may leave a counted key's trailing
  // blanks in.
  if (a->length != b->length) return a->length > b->length ? 1 : -1;
  if (a->length > 0) return blankcmp(a->text, (int32_t)a->length, b->text, (int32_t)b->length);
  return blankcmp(a->text, recLen(a), b->text, recLen(b));
}

// Trailing blanks stay in the hash, which fits htcountedcmp_ci: it treats texts of different
// lengths as different keys.
uint32_t htcountedhash_ci(const void* key, uint32_t size, int32_t) {
  const TextBuf* r = rec(key);
  return chunkHash<true>(r->text, size, recLen(r));
}

int32_t htcountedcmp_ci(const void* key1, const void* key2, int32_t) {
  const TextBuf *a = rec(key1), *b = rec(key2);
  if (a->length != b->length) return a->length > b->length ? 1 : -1;
  if (a->length > 0) return zstrnicmp(a->text, b->text, (int32_t)a->length);
  const int32_t la = recLen(a), lb = recLen(b);
  if (la != lb) return la < lb ? -1 : 1;
  return zstrnicmp(a->text, b->text, la);
}

// Returns null when an allocation fails; what was already taken stays with the pool. The bucket
// count never changes later, so more keys only make the chains longer.
HashTable* htcreate(HashCreateReq* req) {
  auto* t = static_cast<HashTable*>(qzPoolAlloc(req->pool, sizeof(HashTable), kPoolZeroFill));
  if (!t) return nullptr;
  std::memset(t, 0, sizeof *t);
  htprimesize(req->size, &t->bucketCount);
  t->emptyBuckets = t->bucketCount;
  t->count = 0;
  t->pool = req->pool;
  t->keyLength = req->keyLength;
  t->caseFlag = req->caseFlag;
  // The caller's functions are used only when both are given; a single one is ignored, and
  // caseFlag picks a matching pair.
  if (req->hash && req->compare) {
    t->hash = req->hash;
    t->compare = req->compare;
  } else if (req->caseFlag) {
    t->hash = htkeyhash_ci;
    t->compare = htkeycmp_ci;
  } else {
    t->hash = htkeyhash;
    t->compare = htkeycmp;
  }
  const size_t bytes = (size_t)t->bucketCount * sizeof(HashNode*);
  t->buckets = static_cast<HashNode**>(qzPoolAlloc(req->pool, bytes, kPoolZeroFill));
  if (!t->buckets) return nullptr;
  std::memset(t->buckets, 0, bytes);
  // The raised value is written back to the caller's request.
  if (req->nodesPerBlock < 10) req->nodesPerBlock = 10;
  // The product is tested in 64 bits, so the 32-bit product is formed only when it is known to be
  // at most 100000.
  CmpmBlockRequest br{req->pool, (int32_t)((int64_t)req->nodesPerBlock * (int64_t)sizeof(HashNode) > 100000
                                               ? 100000
                                               : req->nodesPerBlock * (int32_t)sizeof(HashNode)),
                      1};
  t->nodes = cmpmblock_create(&br);
  if (!t->nodes) return nullptr;
  return t;
}

// caseFlag is 0, yet the keys ignore case, because the function pair passed here takes precedence.
HashTable* htcreate_counted(HostPool* pool, int32_t expected) {
  HashCreateReq req{pool, 0, expected / 20, expected > 10 ? expected : 10, htcountedhash_ci, htcountedcmp_ci, 0};
  return htcreate(&req);
}

HashTable* htcreate_ci(HostPool* pool, int32_t expected, int32_t keylen) {
  HashCreateReq req{pool, keylen > 0 ? keylen : 0, expected / 20, expected > 10 ? expected : 10, nullptr, nullptr, 1};
  return htcreate(&req);
}

// Returns 0 when the value is stored or replaced, 1 for a missing argument and 2 when no node can
// be had. Null values are refused so that a null from htfind means the key is absent.
int32_t htinsert(HashTable* t, const void* key, void* value) {
  if (!t || !t->buckets || !key || !value) return 1;
  // Taken before the chain is touched, so a failure leaves the table as it was.
  auto* node = static_cast<HashNode*>(cmpmblock_alloc(t->nodes, sizeof(HashNode)));
  if (!node) return 2;
  node->value = value;
  node->key = key;
  node->next = nullptr;
  const uint32_t b = t->hash(key, t->bucketCount, t->keyLength);
  HashNode* n = t->buckets[b];
  if (!n) {
    t->buckets[b] = node;
    ++t->count;
    --t->emptyBuckets;
    if (t->maxDepth < 1) t->maxDepth = 1;
    return 0;
  }
  uint32_t depth = 1;
  for (;; ++depth) {
    // After a replacement the first key pointer is still the one in use, so the caller must keep
    // that key alive, not the new one.
    if (t->compare(n->key, key, t->keyLength) == 0) {
      n->value = value;  // the node keeps its own key pointer
      return 0;
    }
    if (!n->next) break;
    n = n->next;
  }
  n->next = node;
  ++t->count;
  // At the tail, depth equals the old chain length: with two nodes it is 2, and the new node makes
  // 3.
  if (t->maxDepth < depth + 1) t->maxDepth = depth + 1;
  return 0;
}

void* htfind(const HashTable* t, const void* key) {
  if (!t || !t->buckets || !key) return nullptr;
  HashNode* n = nodeAt(t, key, nullptr);
  return n ? n->value : nullptr;
}

// Returns the removed value, or null when the key is absent; the value itself is left to the
// caller. maxDepth is not lowered, so it records the deepest chain there has been.
void* htremove(HashTable* t, const void* key) {
  if (!t || !t->buckets || !key) return nullptr;
  const uint32_t b = t->hash(key, t->bucketCount, t->keyLength);
  HashNode* prev = nullptr;
  for (HashNode* n = t->buckets[b]; n; prev = n, n = n->next) {
    if (t->compare(n->key, key, t->keyLength) != 0) continue;
    if (prev)
      prev->next = n->next;
    else
      t->buckets[b] = n->next;
    // True only when the removed node was alone in its bucket.
    if (!t->buckets[b]) ++t->emptyBuckets;
    void* v = n->value;
    n->value = nullptr;
    n->key = nullptr;
    n->next = nullptr;
    --t->count;
    return v;
  }
  return nullptr;
}

// Since htinsert refuses null values, a null here or from htnext marks the end of the walk.
void* htfirst(HashIter* c) {
  HashNode* n = iterFirst(c);
  return n ? n->value : nullptr;
}
void* htnext(HashIter* c) {
  HashNode* n = iterNext(c);
  return n ? n->value : nullptr;
}
// Key and value calls share one position: htfirst followed by htnextkey gives the second node's
// key, not the first's.
const void* htfirstkey(HashIter* c) {
  HashNode* n = iterFirst(c);
  return n ? n->key : nullptr;
}
const void* htnextkey(HashIter* c) {
  HashNode* n = iterNext(c);
  return n ? n->key : nullptr;
}

void htdiag(const HashTable* t) {
  if (!t) return;
  linePrintf("Printing hashtable diagnostics");
  linePrintf("No. of elements: %i", (int)t->count);
  linePrintf("No. of hash keys/buckets: %i", (int)t->bucketCount);
  linePrintf("Maximum depth of any bucket: %i", (int)t->maxDepth);
  linePrintf("No. of empty buckets: %i", (int)t->emptyBuckets);
  linePrintf("Bucket No.\tDepth");
  for (uint32_t b = 0; b < t->bucketCount; ++b) {
    int depth = 0;
    // Each depth is counted afresh from the chain, so after removals all of them may lie below the
    // stored maximum printed above.
    for (const HashNode* n = t->buckets ? t->buckets[b] : nullptr; n; n = n->next) ++depth;
    linePrintf("%i\t%i", (int)b, depth);
  }
}
