#include "tarvelix/frame/hashtab.h"

#include <cstring>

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
constexpr int kSmall = 72;
constexpr int kLarge = 83;
static_assert(sizeof kSizes / sizeof kSizes[0] == kLarge);

uint32_t smallTableSize(int64_t n) {
  if (n < 24) return 23;
  for (int i = 0; i < kSmall; ++i)
    if (kSizes[i] >= n) return kSizes[i];
  return kSizes[kSmall - 1];
}

uint32_t firstAbove(int64_t n, bool* none) {
  *none = false;
  for (int i = 0; i < kLarge; ++i)
    if ((int64_t)kSizes[i] > n) return kSizes[i];
  *none = true;
  return kSizes[kLarge - 1];
}

inline unsigned char up(unsigned char c) { return (c >= 'a' && c <= 'z') ? (unsigned char)(c - 32) : c; }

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

HashNode* nodeAt(const HashTable* t, const void* key, uint32_t* bucketOut) {
  const uint32_t b = t->hash(key, t->bucketCount, t->keyLength);
  if (bucketOut) *bucketOut = b;
  for (HashNode* n = t->buckets[b]; n; n = n->next)
    if (t->compare(n->key, key, t->keyLength) == 0) return n;
  return nullptr;
}

}  // namespace

uint32_t strhash(const char* text, uint32_t size, int32_t len) { return chunkHash<false>(text, size, len); }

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

int32_t htkeycmp_ci(const void* key1, const void* key2, int32_t keylen) {
  const char* a = static_cast<const char*>(key1);
  const char* b = static_cast<const char*>(key2);
  const int32_t la = keyLen(a, keylen), lb = keyLen(b, keylen);
  if (la != lb) return la < lb ? -1 : 1;
  return zstrnicmp(a, b, la);
}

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
  if (req->nodesPerBlock < 10) req->nodesPerBlock = 10;
  CmpmBlockRequest br{req->pool, (int32_t)((int64_t)req->nodesPerBlock * (int64_t)sizeof(HashNode) > 100000
                                               ? 100000
                                               : req->nodesPerBlock * (int32_t)sizeof(HashNode)),
                      1};
  t->nodes = cmpmblock_create(&br);
  if (!t->nodes) return nullptr;
  return t;
}

int32_t htinsert(HashTable* t, const void* key, void* value) {
  if (!t || !t->buckets || !key || !value) return 1;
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
    if (t->compare(n->key, key, t->keyLength) == 0) {
      n->value = value;  // the node keeps its own key pointer
      return 0;
    }
    if (!n->next) break;
    n = n->next;
  }
  n->next = node;
  ++t->count;
  if (t->maxDepth < depth + 1) t->maxDepth = depth + 1;
  return 0;
}

void* htfind(const HashTable* t, const void* key) {
  if (!t || !t->buckets || !key) return nullptr;
  HashNode* n = nodeAt(t, key, nullptr);
  return n ? n->value : nullptr;
}
