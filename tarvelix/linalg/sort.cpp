/*
 * Sorts in place through callbacks, with one quicksort that sees the data just as numbered
 * positions to compare and swap. Two small access types supply those operations, one forwarding to
 * the caller's functions and one exchanging raw bytes of records. The sort first tries an
 * insertion pass that gives up at the first exchange, then splits ranges around a pivot and keeps
 * the pending ones on a fixed stack. Each split reports whether it looked presorted, which decides
 * whether its parts get another insertion attempt.
 */
#include "tarvelix/linalg/sort.h"

#include <cstring>

namespace {

constexpr uint64_t kShort = 8;       // shorter ranges go to insertion sort
constexpr uint64_t kNinther = 41;    // from this length on, ninther pivots
// Enough for any 64-bit length: the larger part is stacked and work continues on the smaller,
// which is less than half of the range, so each pending entry halves the current length.
constexpr int kStack = 64;

// Positions lo to lo + len - 1; len may be 0 when a partition leaves one side empty.
struct Range {
  uint64_t lo, len;
  int flag;  // 2: the partition that made it exchanged no out-of-place pair
};

template <class Access>
class QuickSort {
 public:
  explicit QuickSort(Access& a) : a_(a) {}

  void run(uint64_t n) {
    if (n < 2) return;
    // Seven elements need at most 21 exchanges, so a budget of 64 cannot run out.
    if (n < kShort) {
      insertion(0, n, 64);
      return;
    }
    // A budget of one ends the pass at the first exchange; sorted input is finished here.
    if (insertion(0, n, 1)) return;
    Range stack[kStack];
    int top = 0;
    Range cur{0, n, 0};
    bool partitionNow = true;  // the failed first pass goes straight to a partition
    for (;;) {
      bool done;
      if (partitionNow) {
        done = false;
      } else if (cur.len < kShort) {
        insertion(cur.lo, cur.len, 64);
        done = true;
      } else if (cur.flag == 2) {
        // The budget equals the length; if it runs out, the partly ordered range is partitioned
        // instead.
        done = insertion(cur.lo, cur.len, cur.len);
      } else {
        done = false;
      }
      partitionNow = false;
      if (!done) {
        Range left, right;
        partition(cur, &left, &right);
        // the larger part waits on the stack; the smaller goes on at once
        if (left.len < right.len || left.len == right.len) {
          stack[top++] = right;
          cur = left;
        } else {
          stack[top++] = left;
          cur = right;
        }
        continue;
      }
      if (top == 0) return;
      cur = stack[--top];
    }
  }

 private:
  Access& a_;

  int32_t cmp(uint64_t i, uint64_t j) { return a_.compare(i, j); }
  void exch(uint64_t i, uint64_t j) {
    if (i != j) a_.swap(i, j);
  }

  // Returns false when the budget ran out (right after an exchange).
  bool insertion(uint64_t lo, uint64_t len, uint64_t budget) {
    for (uint64_t i = lo + 1; i < lo + len; ++i)
      for (uint64_t j = i; j > lo && cmp(j - 1, j) > 0; --j) {
        a_.swap(j - 1, j);
        if (--budget == 0) return false;
      }
    return true;
  }

  // Returns the position of the middle key. For keys 5, 2, 9 the larger of the first two is 5, and
  // 5 <= 9 makes it the median. When the first two are equal, the second is returned without
  // looking at z.
  uint64_t med3(uint64_t x, uint64_t y, uint64_t z) {
    const int32_t r = cmp(x, y);
    if (r == 0) return y;
    const uint64_t small = r < 0 ? x : y, large = r < 0 ? y : x;
    if (cmp(large, z) <= 0) return large;
    if (cmp(small, z) <= 0) return z;
    return small;
  }

  void vecswap(uint64_t i, uint64_t j, uint64_t s) {
    for (uint64_t k = 0; k < s; ++k) exch(i + k, j + k);
  }

  void partition(const Range& r, Range* left, Range* right) {
    const uint64_t lo = r.lo, hi = r.lo + r.len - 1, mid = r.lo + r.len / 2;
    uint64_t pivot;
    if (r.len < kNinther) {
      pivot = med3(lo, mid, hi);
    } else {
      // At the smallest length, 41, d is 5 and the nine samples sit at offsets 0, 5, 10 up to 40,
      // all distinct.
      const uint64_t d = r.len / 8;
      pivot = med3(med3(lo, lo + d, lo + 2 * d), med3(mid - d, mid, mid + d), med3(hi - 2 * d, hi - d, hi));
    }
    // The pivot waits at lo, which the scans do not move, so comparing against position lo is
    // comparing against the pivot.
    exch(lo, pivot);
    // During the scans, lo..pa-1 equal the pivot, pa..pb-1 are smaller, pc+1..pd are larger and
    // pd+1..hi are equal again; pb..pc is still unread.
    uint64_t pa = lo + 1, pb = lo + 1, pc = hi, pd = hi;
    int flag = 2;
    for (;;) {
      int32_t c;
      while (pb <= pc && (c = cmp(pb, lo)) <= 0) {
        if (c == 0) exch(pa++, pb);
        ++pb;
      }
      while (pb <= pc && (c = cmp(pc, lo)) >= 0) {
        if (c == 0) exch(pc, pd--);
        --pc;
      }
      if (pb > pc) break;
      exch(pb++, pc--);
      flag = 0;
    }
    // Swapping the shorter of the two blocks is enough to bring the equal keys to the middle. With
    // 3 equal and 5 smaller keys, 3 exchanges leave the smaller ones in the first 5 positions.
    uint64_t s = pa - lo < pb - pa ? pa - lo : pb - pa;
    vecswap(lo, pb - s, s);
    s = pd - pc < hi - pd ? pd - pc : hi - pd;
    vecswap(pb, hi - s + 1, s);
    *left = Range{lo, pb - pa, flag};
    *right = Range{hi + 1 - (pd - pc), pd - pc, flag};
  }
};

struct IndexedAccess {
  void* c1;
  void* c2;
  SortCompare cmpFn;
  SortSwap swapFn;
  int32_t compare(uint64_t i, uint64_t j) { return cmpFn(c1, c2, i, j); }
  void swap(uint64_t i, uint64_t j) { swapFn(c1, c2, i, j); }
};

// Exchanges records one Unit at a time, so size must be a multiple of sizeof(Unit); otherwise the
// last step would run past the record.
template <class Unit>
struct RecordAccess {
  unsigned char* base;
  uint64_t size;
  RecordCompare cmpFn;
  int32_t compare(uint64_t i, uint64_t j) { return cmpFn(base + i * size, base + j * size); }
  void swap(uint64_t i, uint64_t j) {
    unsigned char* a = base + i * size;
    unsigned char* b = base + j * size;
    for (uint64_t k = 0; k < size; k += sizeof(Unit)) {
      Unit x, y;
      std::memcpy(&x, a + k, sizeof x);
      std::memcpy(&y, b + k, sizeof y);
      std::memcpy(a + k, &y, sizeof y);
      std::memcpy(b + k, &x, sizeof x);
    }
  }
};

template <class Unit>
void sortRecordsBy(void* base, uint64_t n, uint64_t size, RecordCompare compare) {
  RecordAccess<Unit> a{static_cast<unsigned char*>(base), size, compare};
  QuickSort<RecordAccess<Unit>>(a).run(n);
}

}  // namespace

void sort_indexed(void* ctx1, void* ctx2, uint64_t n, SortCompare compare, SortSwap swap) {
  IndexedAccess a{ctx1, ctx2, compare, swap};
  QuickSort<IndexedAccess>(a).run(n);
}

void sort_records(void* base, uint64_t n, uint64_t size, RecordCompare compare) {
  // Records of size 0 hold no bytes, so there is nothing to exchange.
  if (n < 2 || size == 0) return;
  // the exchange unit is chosen once: words where address and size allow
  const bool words = ((uintptr_t)base % 4 == 0) && size % 4 == 0;
  // Records of 16 bytes at an address divisible by 8 take two 8-byte exchanges; records of 12
  // bytes fall to the next case and take three of 4 bytes.
  if (words && size % 8 == 0 && (uintptr_t)base % 8 == 0)
    sortRecordsBy<uint64_t>(base, n, size, compare);
  else if (words)
    sortRecordsBy<uint32_t>(base, n, size, compare);
  else
    sortRecordsBy<unsigned char>(base, n, size, compare);
}
