// Ordered sets as threaded AVL trees with the keyed operations supplied per
// key kind: names (a named record and a type), 32-bit integers and keys of
// four 32-bit integers.
//
// A node begins with two 64-bit link words, left then right. Bit 0 of each
// is the node's balance bit on that side (balance = right bit - left bit),
// bit 1 marks a thread (an empty child slot pointing to the in-order
// predecessor on the left, the successor on the right; null at either end)
// and the rest is the pointer. A lone node has both words equal to 2. The
// key lies at the header's key offset; the rest of the node is the user's.
//
// Every operation is iterative, allocates nothing and records the path of
// an insert or delete on a fixed stack of kAvlMaxHeight entries.
#pragma once
#include <cstdint>

struct SymbolRecord;

inline constexpr int kAvlMaxHeight = 90;

// A tree's lock: acquire(lock, mode, wait), mode 1 exclusive, 0 shared.
struct AvlLock {
  void (*acquire)(AvlLock* lock, int mode, int wait);
  void (*release)(AvlLock* lock);
};

struct AvlTreeHeader {
  void* root;         // null for an empty tree
  int32_t keyOffset;  // byte offset of the key in every node
  AvlLock* lock;      // null when the tree has none
};

// Name keys: the record (its name and length are compared) and a type;
// ordered by type, then by the name's bytes as unsigned values, then the
// shorter name first. Probes have the same layout.
struct AvlNameKey {
  const SymbolRecord* rec;
  int32_t type;
};

// The eight keyed operations of one key kind. insert returns the node that
// holds the new node's key (the new node, or the one already present, the
// new node then untouched); find and findNear take a probe (a key, not a
// node); findNear stores the in-order neighbours of the probe's place
// (either address may be null); del returns the removed node with both link
// words zeroed, or null. Slots 4-7 do the same under the tree's lock.
struct AvlMethodTable {
  void* (*insert)(AvlTreeHeader* tree, void* node);
  void* (*find)(AvlTreeHeader* tree, const void* probe);
  void* (*findNear)(AvlTreeHeader* tree, const void* probe, void** lower, void** upper);
  void* (*del)(AvlTreeHeader* tree, const void* probe);
  void* (*lockInsert)(AvlTreeHeader* tree, void* node);
  void* (*lockFind)(AvlTreeHeader* tree, const void* probe);
  void* (*lockFindNear)(AvlTreeHeader* tree, const void* probe, void** lower, void** upper);
  void* (*lockDel)(AvlTreeHeader* tree, const void* probe);
};

extern const AvlMethodTable AvlNameMethods;   // key: AvlNameKey
extern const AvlMethodTable AvlIntMethods;    // key: int32_t
extern const AvlMethodTable AvlBlockMethods;  // key: int32_t[4]

// Iteration in key order through the threads: first of a tree (null when
// empty) and the in-order successor of a node (null after the last).
void* avl_first(const AvlTreeHeader* tree);
void* avl_next(const void* node);

// A set kept inside another structure: a tree rooted in the word `*root`,
// ordered by `methods` with the key at `keyOffset`. Returns what insert
// returns; the word is updated.
void* avl_subinsert(const AvlMethodTable& methods, void** root, int32_t keyOffset, void* node);
void* avl_subfirst(void* const* root);

// Empties a tree (its nodes belong to the caller's memory), under the
// exclusive lock when the tree has one.
void avl_empty(AvlTreeHeader* tree);
