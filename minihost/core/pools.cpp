// Pools of the stand-in host: every block is zero-filled, every pool keeps
// its blocks so that destroy releases them all at once. A pool is used by
// one thread at a time; the step's counters are shared by all threads.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "minihost/core/host.h"

namespace minihost {

namespace {

std::atomic<long> g_failAfter{-1};
std::atomic<size_t> g_total{0};

struct Pool : HostPool {
  std::string name;
  std::unordered_map<void*, size_t> blocks;
  size_t bytes = 0;
  uint64_t serial = 0;   // order of creation
};

uint64_t g_serial = 0;

// Every pool made through the family and not yet destroyed (the kernel pool
// is not among them).
std::unordered_set<Pool*>& livePools() {
  static std::unordered_set<Pool*> s;
  return s;
}

bool allowed() {
  long left = g_failAfter.load();
  for (;;) {
    if (left < 0) return true;
    if (left == 0) return false;
    if (g_failAfter.compare_exchange_weak(left, left - 1)) return true;
  }
}

void* poolAlloc(HostPool* hp, size_t n, uint32_t) {
  auto* p = static_cast<Pool*>(hp);
  if (!allowed()) return nullptr;
  void* b = std::calloc(1, n ? n : 1);
  if (!b) return nullptr;
  p->blocks.emplace(b, n);
  p->bytes += n;
  g_total += n;
  return b;
}

void* poolRealloc(HostPool* hp, void* block, size_t n) {
  auto* p = static_cast<Pool*>(hp);
  if (!block) return poolAlloc(hp, n, 0);
  auto it = p->blocks.find(block);
  if (it == p->blocks.end() || !allowed()) return nullptr;
  void* b = std::realloc(block, n ? n : 1);
  if (!b) return nullptr;
  const size_t old = it->second;
  if (n > old) std::memset(static_cast<char*>(b) + old, 0, n - old);
  p->blocks.erase(it);
  p->blocks.emplace(b, n);
  p->bytes += n;
  p->bytes -= old;
  return b;
}

void poolFree(HostPool* hp, void* block) {
  auto* p = static_cast<Pool*>(hp);
  auto it = p->blocks.find(block);
  if (it == p->blocks.end()) return;  // not ours: ignore rather than corrupt
  p->bytes -= it->second;
  std::free(block);
  p->blocks.erase(it);
}

void poolDestroy(HostPool* hp) {
  auto* p = static_cast<Pool*>(hp);
  livePools().erase(p);
  for (auto& [b, n] : p->blocks) std::free(b);
  delete p;
}

const HostPoolOps kOps = {poolAlloc, poolRealloc, poolFree, poolDestroy};

HostPool* create(const char* name, size_t, size_t) {
  if (!allowed()) return nullptr;
  auto* p = new (std::nothrow) Pool;
  if (!p) return nullptr;
  p->ops = &kOps;
  p->name = name ? name : "";
  p->serial = ++g_serial;
  livePools().insert(p);
  return p;
}

size_t bytesInUse(const HostPool* hp) { return static_cast<const Pool*>(hp)->bytes; }

}  // namespace

void poolFailAfter(long n) { g_failAfter = n; }
size_t poolBytesTotal() { return g_total; }
size_t poolsAlive() { return livePools().size(); }

uint64_t poolsMark() { return g_serial; }

void poolsReleaseSince(uint64_t mark) {
  std::vector<Pool*> later;
  for (Pool* p : livePools())
    if (p->serial > mark) later.push_back(p);
  for (Pool* p : later) poolDestroy(p);
}

HostPool* kernelPool() {
  static HostPool* p = [] {
    auto* k = new Pool;
    k->ops = &kOps;
    k->name = "KERNEL";
    return static_cast<HostPool*>(k);
  }();
  return p;
}

const HostPoolFamily kPools = {create, bytesInUse};

}  // namespace minihost
