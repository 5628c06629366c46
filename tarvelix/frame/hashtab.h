// Chained hash tables keyed by texts, with prime bucket counts.
//
// A table maps keys to non-null values. It keeps the key pointers it is
// given (it never copies key texts); nodes come from a block pool and are
// never freed one by one: all memory goes back with the pool the table was
// created from. Keys are texts of a fixed length (blank-padded), terminated
// texts (key length 0) or counted-text records (TextBuf), hashed and
// compared by the functions chosen at creation. The default functions treat
// keys as blank-padded: the compare ignores trailing blanks and so does
// the hash, so that equal keys always meet in one bucket.
//
// Creation returns null on failure and leaves what it allocated in the
// pool; htinsert returns 1 for null arguments and 2 when no node can be
// had, and the table is then unchanged.
#pragma once
#include <cstdint>

#include "host/pool.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/msgsink.h"

using HashFn = uint32_t (*)(const void* key, uint32_t size, int32_t keylen);
using HashCmpFn = int32_t (*)(const void* key1, const void* key2, int32_t keylen);

struct HashNode {
  void* value;
  const void* key;
  HashNode* next;
};

struct HashTable {
  HashNode** buckets;
  uint32_t bucketCount;
  uint32_t maxDepth;        // longest chain an insertion produced (high-water mark)
  int32_t caseFlag;         // nonzero: the case-blind default functions
  uint32_t emptyBuckets;
  HostPool* pool;
  int32_t keyLength;        // 0: terminated keys
  uint32_t count;
  HashFn hash;
  HashCmpFn compare;
  CmpmBlockPool* nodes;
};

struct HashCreateReq {
  HostPool* pool;
  int32_t keyLength;
  int32_t size;             // requested size; the bucket count is the next larger prime
  int32_t nodesPerBlock;    // raised to at least 10 (written back)
  HashFn hash;              // both or neither; otherwise the defaults
  HashCmpFn compare;
  int32_t caseFlag;
};

struct HashIter {
  HashTable* table;         // set by the caller
  uint32_t visited;
  uint32_t bucket;
  HashNode* node;
};

// XOR of the big-endian 4-byte chunks of the first len bytes, mod size.
uint32_t strhash(const char* text, uint32_t size, int32_t len);
// Bucket sizes: 23 below 24, else the smallest table value not below n,
// at most 1024021.
uint32_t primesize(int64_t n);
uint32_t hashprimesize(int64_t n);
// *out = the first value of the large table above n: 0; none: 2097221723, 1.
int32_t htprimesize(int64_t n, uint32_t* out);
uint32_t umod(uint32_t a, uint32_t b);

HashTable* htcreate(HashCreateReq* request);
// Case-blind table of TextBuf keys, about 20 nodes per bucket.
HashTable* htcreate_counted(HostPool* pool, int32_t expected);
// Case-blind table of texts of length keylen (< 1: terminated keys).
HashTable* htcreate_ci(HostPool* pool, int32_t expected, int32_t keylen);

int32_t htinsert(HashTable* table, const void* key, void* value);
void* htfind(const HashTable* table, const void* key);
void* htremove(HashTable* table, const void* key);
void* htfirst(HashIter* cursor);
void* htnext(HashIter* cursor);
const void* htfirstkey(HashIter* cursor);
const void* htnextkey(HashIter* cursor);
// Prints the counts and the depth of every bucket to the listing.
void htdiag(const HashTable* table);

// Default functions (key length 0: terminated keys).
uint32_t htkeyhash(const void* key, uint32_t size, int32_t keylen);
int32_t htkeycmp(const void* key1, const void* key2, int32_t keylen);
uint32_t htkeyhash_ci(const void* key, uint32_t size, int32_t keylen);
int32_t htkeycmp_ci(const void* key1, const void* key2, int32_t keylen);
// Functions for TextBuf keys (length 0: a terminated text).
uint32_t htcountedhash(const void* key, uint32_t size, int32_t keylen);
int32_t htcountedcmp(const void* key1, const void* key2, int32_t keylen);
uint32_t htcountedhash_ci(const void* key, uint32_t size, int32_t keylen);
int32_t htcountedcmp_ci(const void* key1, const void* key2, int32_t keylen);
