/*
 * Gets zero-filled memory from host pools and keeps the bookkeeping around it: bytes asked for,
 * the stop flag and the memory message. The modmem functions share the ProcState, which holds the
 * byte counters and the cursor into the current chunk. The cmpmblock functions work on a pool
 * object of their own: create makes the first block, alloc moves a cursor through the blocks,
 * reset puts it back to the start, destroy gives everything back. Pointers from a block pool
 * therefore hold only until its next reset or destroy.
 */
#include "tarvelix/frame/modmem.h"

#include <cstring>

#include "host/kernel.h"
#include "host/msg.h"
#include "tarvelix/frame/offered.h"
#include "tarvelix/frame/runctx.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;
constexpr int kMsgNoMemory = 125;

// Must run before markOutOfMemory: that sets the stop flag, and with the flag set this stays
// silent.
void noteNoMemory(RunContext* run) {
  if (run->ps->stop == 0) qzMsgPut(kDomain, kMsgNoMemory);
}

void markOutOfMemory(RunContext* run) {
  run->ps->stop = 1;
  run->ps->print.memoryUse = 1;
}

}  // namespace

void* modmem_alloc(int64_t n, RunContext* run) {
  if (n < 1) return nullptr;
  void* p = qzPoolAlloc(run->pool, (size_t)n, kPoolRun);
  // Counted before the result is tested, so a failed request is in the total too.
  run->ps->bytesRequested += (uint32_t)n;
  if (!p) {
    noteNoMemory(run);
    // The memset below relies on this call not returning.
    qzProcAbort(1016, 0);
  }
  std::memset(p, 0, (size_t)n);
  return p;
}

void* modmem_poolalloc(HostPool* pool, int64_t n, RunContext* run) {
  if (n < 1) return nullptr;
  void* p = qzPoolAlloc(pool, (size_t)n, kPoolPlain);
  run->ps->bytesRequested += (uint32_t)n;
  if (!p) {
    noteNoMemory(run);
    markOutOfMemory(run);
    return nullptr;
  }
  std::memset(p, 0, (size_t)n);
  return p;
}

void* modmem_suballoc(RunContext* run, int64_t n) {
  ProcState* ps = run->ps;
  if (n < 1) return nullptr;
  if (n > kChunkBytes) {
    // A chunk could never hold it: refuse rather than write past the chunk.
    noteNoMemory(run);
    markOutOfMemory(run);
    return nullptr;
  }
  // Packs requests back to back without rounding. With 48 bytes left, a request of 100 gives those
  // 48 up and starts a new chunk, leaving 1948.
  if (n <= ps->chunkLeft && ps->chunkNext) {
    unsigned char* p = ps->chunkNext;
    ps->chunkLeft -= (int32_t)n;
    ps->chunkNext += n;
    return p;
  }
  const HostKernel* k = qzKernel();
  auto* chunk = static_cast<unsigned char*>(k ? qzPoolAlloc(k->kernelPool, kChunkBytes, kPoolKernel) : nullptr);
  if (!chunk) {
    ps->chunkNext = nullptr;
    ps->chunkLeft = 0;
    markOutOfMemory(run);
    return nullptr;
  }
  // Cleared once here, since the pieces cut from the chunk later are handed out without a memset.
  std::memset(chunk, 0, kChunkBytes);
  ps->chunkLeft = kChunkBytes - (int32_t)n;
  ps->chunkBytes += kChunkBytes;
  ps->chunkNext = chunk + n;
  return chunk;
}

namespace {

unsigned char* newBlock(CmpmBlockPool* bp) {
  return static_cast<unsigned char*>(qzPoolAlloc(bp->parent, bp->blockSize, bp->zeroFill ? kPoolZeroFill : 0));
}

}  // namespace

CmpmBlockPool* cmpmblock_create(CmpmBlockRequest* req) {
  bool owns = false;
  if (!req->parent) {
    unsigned char desc[16] = {};
    const uint32_t w = 0x80000000u;
    std::memcpy(desc, &w, 4);
    const HostKernel* k = qzKernel();
    req->parent = (k && k->subPoolCreate) ? k->subPoolCreate("CMPMBLOCK", desc) : nullptr;
    if (!req->parent) return nullptr;
    owns = true;
  }
  auto* bp = static_cast<CmpmBlockPool*>(qzPoolAlloc(req->parent, sizeof(CmpmBlockPool), 0));
  if (!bp) return nullptr;
  std::memset(bp, 0, sizeof *bp);
  bp->parent = req->parent;
  bp->ownsSubPool = owns;
  // Rounds up to a multiple of 8, then clamps: 1001 becomes 1008, 0 becomes 1000, 100001 becomes
  // 100000. Both limits are multiples of 8, which cmpmblock_alloc needs so that a rounded request
  // never exceeds a block.
  int64_t size = ((int64_t)req->blockSize + 7) / 8 * 8;
  if (size >= 100001) size = 100000;
  if (size < 1000) size = 1000;
  bp->blockSize = (uint32_t)size;
  bp->capacity = 100;
  bp->zeroFill = req->zeroFill;
  bp->blocks = static_cast<unsigned char**>(qzPoolAlloc(bp->parent, sizeof(unsigned char*) * 100, kPoolZeroFill));
  if (!bp->blocks) return nullptr;
  std::memset(bp->blocks, 0, sizeof(unsigned char*) * 100);
  bp->blocks[0] = newBlock(bp);
  if (!bp->blocks[0]) return nullptr;
  if (bp->zeroFill) std::memset(bp->blocks[0], 0, bp->blockSize);
  bp->current = 0;
  bp->next = bp->blocks[0];
  bp->left = bp->blockSize;
  return bp;
}

void* cmpmblock_alloc(CmpmBlockPool* bp, int64_t n) {
  if (!bp || n > (int64_t)bp->blockSize) return nullptr;
  if (n < 0) n = 0;
  const uint32_t m = (uint32_t)((n + 7) / 8 * 8);
  // The pointer table doubles before index current + 1 could pass its end, at 100 blocks when
  // block 99 is full. The new table is cleared, because a null entry means a block not yet made.
  if (bp->current + 1 >= bp->capacity && bp->left < m) {
    const int32_t cap2 = bp->capacity * 2;
    auto* t = static_cast<unsigned char**>(qzPoolAlloc(bp->parent, sizeof(unsigned char*) * cap2, kPoolZeroFill));
    if (!t) return nullptr;
    std::memset(t, 0, sizeof(unsigned char*) * cap2);
    std::memcpy(t, bp->blocks, sizeof(unsigned char*) * bp->capacity);
    qzPoolFree(bp->parent, bp->blocks);
    bp->blocks = t;
    bp->capacity = cap2;
  }
  unsigned char* result;
  if (bp->left < m) {
    const int32_t idx = bp->current + 1;
    // After a reset the later blocks still exist and are used again instead of being allocated.
    if (!bp->blocks[idx]) {
      bp->blocks[idx] = newBlock(bp);
      if (!bp->blocks[idx]) return nullptr;
      if (bp->zeroFill) std::memset(bp->blocks[idx], 0, bp->blockSize);
    }
    bp->current = idx;
    result = bp->blocks[idx];
    bp->left = bp->blockSize;
  } else {
    result = bp->next;
  }
  bp->left -= m;
  bp->next = result + m;
  return result;
}

void cmpmblock_reset(CmpmBlockPool* bp) {
  if (!bp) return;
  if (bp->zeroFill) {
    // Blocks are filled in index order, so the first null entry ends the used part of the table.
    for (int32_t i = 0; i < bp->capacity && bp->blocks[i]; ++i) std::memset(bp->blocks[i], 0, bp->blockSize);
  }
  bp->current = 0;
  bp->next = bp->blocks[0];
  bp->left = bp->blockSize;
}

void cmpmblock_destroy(CmpmBlockPool* bp) {
  if (!bp || !bp->parent) return;
  HostPool* parent = bp->parent;
  if (bp->ownsSubPool) {
    // The sub-pool holds the blocks, the table and the pool object itself, so one call releases
    // them all.
    qzPoolDestroy(parent);
    return;
  }
  for (int32_t i = 0; i < bp->capacity; ++i)
    if (bp->blocks[i]) qzPoolFree(parent, bp->blocks[i]);
  qzPoolFree(parent, bp->blocks);
  qzPoolFree(parent, bp);
}
