// Memory of the procedure. Everything comes from host pools and goes back
// when its pool is destroyed; nothing here frees single blocks.
//
// modmem_alloc: zero-filled bytes from the run pool. Failure issues (235, 125)
//   (only while the stop flag is clear) and aborts the step with 1016.
// modmem_poolalloc: zero-filled bytes from the caller's pool. Failure issues
//   (235, 125) (only while the stop flag is clear), sets the stop flag and the
//   memoryUse byte of the current PrintSettings, and returns null.
// modmem_suballoc: small long-lived blocks packed into 2048-byte chunks of
//   the host's kernel pool. A request larger than a chunk is refused with
//   (235, 125) and the stop flag.
// Requests of less than one byte return null and count nothing.
//
// CmpmBlockPool hands out 8-byte-aligned blocks carved from large blocks of
// 1000..100000 bytes (hash-table nodes); reset rewinds it for reuse.
#pragma once
#include <cstdint>
#include "host/pool.h"

struct RunContext;

inline constexpr int32_t kChunkBytes = 2048;

void* modmem_alloc(int64_t n, RunContext* run);
void* modmem_poolalloc(HostPool* pool, int64_t n, RunContext* run);
void* modmem_suballoc(RunContext* run, int64_t n);

struct CmpmBlockPool {
  HostPool* parent;
  uint32_t blockSize;
  int32_t capacity;
  int32_t zeroFill;
  unsigned char** blocks;
  int32_t current;
  unsigned char* next;
  uint32_t left;
  uint8_t ownsSubPool;
};

struct CmpmBlockRequest {
  HostPool* parent;      // may be null: a named sub-pool "CMPMBLOCK" is made; holds the pool used on return
  int32_t blockSize;
  int32_t zeroFill;
};

CmpmBlockPool* cmpmblock_create(CmpmBlockRequest* request);
void* cmpmblock_alloc(CmpmBlockPool* pool, int64_t n);
