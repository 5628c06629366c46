// Threaded AVL trees: one algorithm for the three key kinds, which differ
// only in the comparison.
#include "tarvelix/structure/avl.h"

#include <cstring>

#include "host/program.h"

namespace {

// The flags use the two low bits of a pointer, so nodes must lie at addresses divisible by 4.
constexpr uintptr_t kBal = 1, kThread = 2, kFlags = 3;

uintptr_t& word(void* n, int side) { return static_cast<uintptr_t*>(n)[side]; }
uintptr_t wordOf(const void* n, int side) { return static_cast<const uintptr_t*>(n)[side]; }
bool isThread(const void* n, int side) { return (wordOf(n, side) & kThread) != 0; }
// Returns child and thread pointers alike; test isThread first where the difference matters.
void* target(const void* n, int side) { return reinterpret_cast<void*>(wordOf(n, side) & ~kFlags); }
void* childOf(const void* n, int side) { return isThread(n, side) ? nullptr : target(n, side); }
int sgn(int side) { return side ? 1 : -1; }

// Sets a link word's pointer and thread flag, keeping its balance bit.
void setLink(void* n, int side, void* p, bool thread) {
  // Keeping the balance bit lets links and balances be changed independently, in either order.
  uintptr_t& w = word(n, side);
  w = reinterpret_cast<uintptr_t>(p) | (thread ? kThread : 0) | (w & kBal);
}
// Copies a link (pointer and thread flag) from another word.
void copyLink(void* n, int side, uintptr_t from) {
  uintptr_t& w = word(n, side);
  w = (from & ~kBal) | (w & kBal);
}
int balanceOf(const void* n) { return (int)(wordOf(n, 1) & kBal) - (int)(wordOf(n, 0) & kBal); }
void setBalance(void* n, int b) {
  word(n, 0) = (word(n, 0) & ~kBal) | (b < 0 ? kBal : 0);
  word(n, 1) = (word(n, 1) & ~kBal) | (b > 0 ? kBal : 0);
}

// Single rotation of n toward its heavy side o: the child on that side
// becomes the subtree's root, which is returned. Balances are the caller's.
void* rotate1(void* n, int o) {
  void* s = childOf(n, o);
  // The inner subtree of s lies between n and s in key order, so it moves under n. When s has
  // none, n's empty slot must thread to s, its neighbour. Other threads stay valid because a
  // rotation keeps the key order.
  if (isThread(s, 1 - o))
    setLink(n, o, s, true);
  else
    setLink(n, o, childOf(s, 1 - o), false);
  setLink(s, 1 - o, n, false);
  return s;
}

// Double rotation of n (heavy side o) through the inner grandchild, which
// becomes the subtree's root, balanced; the others by its old balance.
void* rotate2(void* n, int o) {
  // Needs c to lean away from o, so that the inner grandchild g exists.
  void* c = childOf(n, o);
  void* g = childOf(c, 1 - o);
  const int bg = balanceOf(g);
  if (isThread(g, o))
    setLink(c, 1 - o, g, true);
  else
    setLink(c, 1 - o, childOf(g, o), false);
  if (isThread(g, 1 - o))
    setLink(n, o, g, true);
  else
    setLink(n, o, childOf(g, 1 - o), false);
  setLink(g, 1 - o, n, false);
  setLink(g, o, c, false);
  // With o = 1 and g leaning right (bg = 1), n receives g's shorter left subtree and ends at -1,
  // while c ends at 0. With bg = 0 both end at 0.
  setBalance(n, bg == sgn(o) ? -sgn(o) : 0);
  setBalance(c, bg == -sgn(o) ? sgn(o) : 0);
  setBalance(g, 0);
  return g;
}

// One ancestor on the way down and the side taken from it; the retracing loops walk these
// backwards.
struct Step {
  void* node;
  int side;
};

// Hangs sub where the rotated or replaced node was; i is the index of its parent, -1 when it was
// the root.
void relink(AvlTreeHeader* t, Step* path, int i, void* sub) {
  if (i < 0)
    t->root = sub;
  else
    setLink(path[i].node, path[i].side, sub, false);
}

// The comparisons: negative when key a sorts before key b.
int cmpInt(const void* a, const void* b) {
  const int32_t x = *static_cast<const int32_t*>(a), y = *static_cast<const int32_t*>(b);
  // Compares rather than subtracts, since a difference of two 32-bit values can overflow.
  return x < y ? -1 : x > y ? 1 : 0;
}
int cmpBlock(const void* a, const void* b) {
  const int32_t* x = static_cast<const int32_t*>(a);
  const int32_t* y = static_cast<const int32_t*>(b);
  for (int k = 0; k < 4; ++k)
    if (x[k] != y[k]) return x[k] < y[k] ? -1 : 1;
  return 0;
}
int cmpName(const void* a, const void* b) {
  const AvlNameKey* x = static_cast<const AvlNameKey*>(a);
  const AvlNameKey* y = static_cast<const AvlNameKey*>(b);
  if (x->type != y->type) return x->type < y->type ? -1 : 1;
  const size_t lx = x->rec->nameLen, ly = y->rec->nameLen;
  // Only the common length is compared, so AB and ABC tie here and the lengths then put AB first.
  const int c = std::memcmp(x->rec->name, y->rec->name, lx < ly ? lx : ly);  // unsigned bytes
  if (c != 0) return c;
  return lx < ly ? -1 : lx > ly ? 1 : 0;
}

using Cmp = int (*)(const void*, const void*);

const void* keyOf(const AvlTreeHeader* t, const void* n) { return static_cast<const char*>(n) + t->keyOffset; }

template <Cmp cmp>
void* find(AvlTreeHeader* t, const void* probe) {
  void* n = t->root;
  while (n) {
    const int c = cmp(probe, keyOf(t, n));
    if (c == 0) return n;
    const int side = c > 0;
    // A thread on the wanted side means there is no child there, so the key is absent.
    if (isThread(n, side)) return nullptr;
    n = target(n, side);
  }
  return nullptr;
}

// Needs a non-null n; returns the first node in key order for side 0, the last for side 1.
void* extreme(void* n, int side) {
  while (!isThread(n, side)) n = target(n, side);
  return n;
}

template <Cmp cmp>
void* findNear(AvlTreeHeader* t, const void* probe, void** lower, void** upper) {
  void* lo = nullptr;
  void* hi = nullptr;
  void* found = nullptr;
  void* n = t->root;
  while (n) {
    const int c = cmp(probe, keyOf(t, n));
    if (c == 0) {
      found = n;
      // A thread already names the neighbour; otherwise it is the nearest node inside the child's
      // subtree.
      lo = isThread(n, 0) ? target(n, 0) : extreme(target(n, 0), 1);
      hi = isThread(n, 1) ? target(n, 1) : extreme(target(n, 1), 0);
      break;
    }
    const int side = c > 0;
    if (isThread(n, side)) {
      // The probe falls between n and the node that n threads to. With 20 at the root over 10 and
      // 30, probing 25 stops at 30's left thread, giving lower 20 and upper 30.
      lo = side ? n : target(n, 0);
      hi = side ? target(n, 1) : n;
      break;
    }
    n = target(n, side);
  }
  if (lower) *lower = lo;
  if (upper) *upper = hi;
  return found;
}

template <Cmp cmp>
void* insert(AvlTreeHeader* t, void* node) {
  if (!t->root) {
    word(node, 0) = word(node, 1) = kThread;
    t->root = node;
    return node;
  }
  // An AVL tree 90 levels high needs more nodes than a 64-bit address space can hold, so the path
  // cannot overflow.
  Step path[kAvlMaxHeight];
  int top = 0;
  const void* key = keyOf(t, node);
  void* p = t->root;
  for (;;) {
    const int c = cmp(key, keyOf(t, p));
    // Leaves before any link is written, so a duplicate changes nothing.
    if (c == 0) return p;
    const int side = c > 0;
    path[top++] = {p, side};
    if (isThread(p, side)) break;
    p = target(p, side);
  }
  // The new node must copy p's thread before setLink overwrites it below.
  const int side = path[top - 1].side;
  // The new node inherits p's thread on that side and threads back to p.
  word(node, side) = (wordOf(p, side) & ~kBal);
  word(node, 1 - side) = reinterpret_cast<uintptr_t>(p) | kThread;
  setLink(p, side, node, false);
  // Walks up while subtrees keep growing: a balanced ancestor starts to lean and passes the growth
  // on, one leaning the other way absorbs it, and one already leaning this way is rotated back to
  // its old height, which ends the walk. Inserting 10, 20, 30 rotates at 10 and makes 20 the root.
  for (int i = top - 1; i >= 0; --i) {
    void* n = path[i].node;
    const int d = path[i].side;
    const int b = balanceOf(n);
    if (b == 0) {
      setBalance(n, sgn(d));
      continue;
    }
    if (b == -sgn(d)) {
      setBalance(n, 0);
      break;
    }
    void* c = childOf(n, d);
    void* sub;
    // The child has just grown and so is never balanced here; its lean selects the single or
    // double rotation.
    if (balanceOf(c) == sgn(d)) {
      sub = rotate1(n, d);
      setBalance(n, 0);
      setBalance(c, 0);
    } else {
      sub = rotate2(n, d);
    }
    relink(t, path, i - 1, sub);
    break;
  }
  return node;
}

template <Cmp cmp>
void* remove(AvlTreeHeader* t, const void* probe) {
  if (!t->root) return nullptr;
  Step path[kAvlMaxHeight];
  int top = 0;
  void* x = t->root;
  for (;;) {
    const int c = cmp(probe, keyOf(t, x));
    if (c == 0) break;
    const int side = c > 0;
    if (isThread(x, side)) return nullptr;
    path[top++] = {x, side};
    x = target(x, side);
  }
  const bool hasL = !isThread(x, 0), hasR = !isThread(x, 1);
  if (hasL && hasR) {
    // Replace x by its in-order neighbour on the side it leans to (the
    // predecessor when balanced).
    const int s = balanceOf(x) == 1 ? 1 : 0;
    // Remembers x's slot in the path, because the replacement y takes it over before the retrace.
    const int xAt = top;
    path[top++] = {x, s};
    void* y = target(x, s);
    while (!isThread(y, 1 - s)) {
      path[top++] = {y, 1 - s};
      y = target(y, 1 - s);
    }
    // The neighbour on the other side threads to x: redirect it to y.
    void* z = extreme(target(x, 1 - s), s);
    setLink(z, s, y, true);
    if (path[top - 1].node == x) {
      // y is x's direct child: x takes y's outer link first, so that y keeps its own subtree when
      // it copies x's words.
      copyLink(x, s, wordOf(y, s));
    } else {
      void* pp = path[top - 1].node;
      // Unhooks y from its parent. Without a child to hand over, the parent's slot threads to y,
      // which remains its neighbour from x's place.
      if (isThread(y, s))
        setLink(pp, 1 - s, y, true);
      else
        setLink(pp, 1 - s, target(y, s), false);
    }
    // y takes over x's links and balance together, so x's words must be patched before this.
    word(y, 0) = wordOf(x, 0);
    word(y, 1) = wordOf(x, 1);
    relink(t, path, xAt - 1, y);
    // The retrace must adjust y, not the node that has left the tree.
    path[xAt].node = y;
  } else if (hasL || hasR) {
    const int s = hasL ? 0 : 1;  // the side of the only child
    void* c = target(x, s);
    // An only child in an AVL tree is a leaf, and its far thread pointed to x; it now takes x's
    // own thread on that side.
    copyLink(c, 1 - s, wordOf(x, 1 - s) & ~kBal);
    relink(t, path, top - 1, c);
  } else if (top == 0) {
    t->root = nullptr;
  } else {
    const Step& p = path[top - 1];
    // The parent's slot becomes empty and inherits x's thread to the neighbour beyond.
    copyLink(p.node, p.side, wordOf(x, p.side) & ~kBal);
  }
  // Retrace: the subtree on path[i].side of path[i].node lost one level.
  for (int i = top - 1; i >= 0; --i) {
    void* n = path[i].node;
    const int d = path[i].side;
    const int b = balanceOf(n);
    if (b == 0) {
      setBalance(n, -sgn(d));
      break;
    }
    if (b == sgn(d)) {
      setBalance(n, 0);
      continue;
    }
    const int o = 1 - d;
    void* s = childOf(n, o);
    const int bs = balanceOf(s);
    void* sub;
    // A balanced sibling occurs only on removal: the single rotation keeps the subtree's height,
    // leaving n leaning toward o and s leaning back.
    if (bs == 0) {
      sub = rotate1(n, o);
      setBalance(n, sgn(o));
      setBalance(s, -sgn(o));
      relink(t, path, i - 1, sub);
      break;
    }
    if (bs == sgn(o)) {
      sub = rotate1(n, o);
      setBalance(n, 0);
      setBalance(s, 0);
    } else {
      sub = rotate2(n, o);
    }
    relink(t, path, i - 1, sub);
  }
  word(x, 0) = word(x, 1) = 0;
  return x;
}

// Locked forms: the work of the plain slot under the tree's lock.
struct Held {
  AvlLock* lock;
  Held(AvlLock* l, int mode) : lock(l) {
    // Without a lock the locked forms behave like the plain ones. The destructor releases it on
    // every return, duplicates and misses included.
    if (lock) lock->acquire(lock, mode, 1);
  }
  ~Held() {
    if (lock) lock->release(lock);
  }
};
template <Cmp cmp>
void* lockInsert(AvlTreeHeader* t, void* node) {
  Held h(t->lock, 1);
  return insert<cmp>(t, node);
}
template <Cmp cmp>
void* lockFind(AvlTreeHeader* t, const void* probe) {
  // Searches write nothing to the tree, so shared mode is enough; insert and remove take it
  // exclusively.
  Held h(t->lock, 0);
  return find<cmp>(t, probe);
}
template <Cmp cmp>
void* lockFindNear(AvlTreeHeader* t, const void* probe, void** lower, void** upper) {
  Held h(t->lock, 0);
  return findNear<cmp>(t, probe, lower, upper);
}
template <Cmp cmp>
void* lockRemove(AvlTreeHeader* t, const void* probe) {
  Held h(t->lock, 1);
  return remove<cmp>(t, probe);
}

template <Cmp cmp>
constexpr AvlMethodTable table() {
  // Filled by position: the order must match the members of AvlMethodTable.
  return {insert<cmp>, find<cmp>, findNear<cmp>, remove<cmp>,
          lockInsert<cmp>, lockFind<cmp>, lockFindNear<cmp>, lockRemove<cmp>};
}

}  // namespace

const AvlMethodTable AvlNameMethods = table<cmpName>();
const AvlMethodTable AvlIntMethods = table<cmpInt>();
const AvlMethodTable AvlBlockMethods = table<cmpBlock>();

void* avl_first(const AvlTreeHeader* t) { return t && t->root ? extreme(t->root, 0) : nullptr; }

void* avl_next(const void* n) {
  if (!n) return nullptr;
  // Reads n's links, so when deleting during a walk, fetch the successor before removing n, whose
  // words are then zero.
  return isThread(n, 1) ? target(n, 1) : extreme(target(n, 1), 0);
}

void* avl_subinsert(const AvlMethodTable& m, void** root, int32_t keyOffset, void* node) {
  // A temporary header without a lock lets the ordinary insert work on a bare root word, which is
  // written back because a first node or a rotation changes the root.
  AvlTreeHeader h{*root, keyOffset, nullptr};
  void* r = m.insert(&h, node);
  *root = h.root;
  return r;
}

void* avl_subfirst(void* const* root) { return *root ? extreme(*root, 0) : nullptr; }

void avl_empty(AvlTreeHeader* t) {
  Held h(t->lock, 1);
  // The nodes keep their old link words; insert overwrites both, so they can be added again as
  // they are.
  t->root = nullptr;
}

