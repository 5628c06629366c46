/*
 * Turns a node's raw link words into a signed balance and child pointers, so the tests can recurse
 * over real children without following threads.
 */
#include "test/structure/avllinks_seam.h"

#include <cstdint>

namespace {

constexpr uintptr_t kBal = 1, kThread = 2, kFlags = 3;

uintptr_t wordOf(const void* n, int side) { return static_cast<const uintptr_t*>(n)[side]; }

}  // namespace

int avl_balance(const void* n) { return (int)(wordOf(n, 1) & kBal) - (int)(wordOf(n, 0) & kBal); }

void* avl_child(const void* n, int side) {
  const uintptr_t w = wordOf(n, side);
  return (w & kThread) ? nullptr : reinterpret_cast<void*>(w & ~kFlags);
}
