// Host extensions loaded by name, kernel events and polling.
//
// qzExtensionLoad returns the extension's own table of operations (its type
// depends on the name) or null when the host has no such extension;
// qzExtensionRelease gives it back. Events: a waitable object that another
// thread posts once; qzEventWait blocks until it is posted. qzPoll lets the
// host look at interrupts between long computations.
//
// The thread-pool extension "qzepdl": a pool of worker threads that run one
// worker function on queued task pointers. create receives a 13-word record
// (word 0 and 1 the thread count, word 2 = 1, word 3 the worker, word 6 =
// 0x80000000); notifyIdle asks the pool to post an event once every task
// queued so far has finished; endBatch closes that batch.
#pragma once
#include <cstdint>
#include "host/context.h"

struct HostEvent;

struct HostExt {
  const void* (*load)(const char16_t* name, int32_t len, int32_t flags);
  void (*release)(const void* extension);
  HostEvent* (*eventCreate)(void);
  int (*eventWait)(HostEvent* ev);      // 0 once posted
  void (*eventRelease)(HostEvent* ev);
  int (*poll)(void);                    // nonzero when an interrupt is pending
};

struct PdlPool;
using PdlWorker = void (*)(void* poolArg, void* task);

struct PdlCreateRecord {
  uint64_t w[13];
};

struct PdlExtension {
  PdlPool* (*create)(const PdlExtension* ext, const PdlCreateRecord* rec, void*, void*);
  int (*enqueue)(PdlPool* pool, void* task, void*, void*, void*);
  int (*notifyIdle)(PdlPool* pool, HostEvent* ev);
  void (*endBatch)(PdlPool* pool);
  void (*stop)(PdlPool* pool, void*, void*, void*);
  void (*destroy)(PdlPool* pool);
};

inline const HostExt* qzExt() {
  const HostContext* c = qzContext();
  return c ? c->ext : nullptr;
}
inline const void* qzExtensionLoad(const char16_t* name, int32_t len, int32_t flags) {
  const HostExt* e = qzExt();
  return e ? e->load(name, len, flags) : nullptr;
}
inline void qzExtensionRelease(const void* ext) {
  if (const HostExt* e = qzExt()) e->release(ext);
}
inline HostEvent* qzEventCreate() {
  const HostExt* e = qzExt();
  return e ? e->eventCreate() : nullptr;
}
inline int qzEventWait(HostEvent* ev) {
  const HostExt* e = qzExt();
  return e ? e->eventWait(ev) : 1;
}
inline void qzEventRelease(HostEvent* ev) {
  if (const HostExt* e = qzExt()) e->eventRelease(ev);
}
inline int qzPoll() {
  const HostExt* e = qzExt();
  return e ? e->poll() : 0;
}
