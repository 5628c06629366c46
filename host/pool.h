// Memory pools of the host. A pool hands out blocks that live until the
// whole pool is destroyed; single blocks may be freed early. Allocation flags
// are the host's: any flag with bit 0x2 or bit 0x80000000 set asks for
// zero-filled memory; the stand-in host zero-fills every block anyway.
// A failed allocation returns null and leaves the pool usable.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/context.h"

struct HostPool;

struct HostPoolOps {
  void* (*alloc)(HostPool* pool, size_t size, uint32_t flags);
  void* (*realloc)(HostPool* pool, void* block, size_t size);
  void (*free)(HostPool* pool, void* block);
  void (*destroy)(HostPool* pool);     // releases the pool and every block in it
};

// Every pool object starts with its operations table.
struct HostPool {
  const HostPoolOps* ops;
};

inline constexpr uint32_t kPoolPlain = 0x2000;
inline constexpr uint32_t kPoolZero = 0x2002;
inline constexpr uint32_t kPoolRun = 0x2004;
inline constexpr uint32_t kPoolScratch = 0x2006;
inline constexpr uint32_t kPoolKernel = 0x3006;
inline constexpr uint32_t kPoolZeroFill = 0x80000000u;

struct HostPoolFamily {
  // Creates a pool with an initial and an extent size (both hints); null on failure.
  HostPool* (*create)(const char* name, size_t initial, size_t extent);
  // Bytes currently allocated from a pool (for the memory-usage report).
  size_t (*bytesInUse)(const HostPool* pool);
};

inline HostPool* qzPoolCreate(const char* name, size_t initial, size_t extent) {
  const HostContext* c = qzContext();
  return (c && c->pools) ? c->pools->create(name, initial, extent) : nullptr;
}
inline void* qzPoolAlloc(HostPool* p, size_t n, uint32_t flags) { return p ? p->ops->alloc(p, n, flags) : nullptr; }
inline void qzPoolFree(HostPool* p, void* b) { if (p && b) p->ops->free(p, b); }
inline void qzPoolDestroy(HostPool* p) { if (p) p->ops->destroy(p); }
