// The thread-pool extension "qzepdl" and kernel events, on std::thread.
//
// Batches are short (one pass of a sweep's bands takes milliseconds),
// so workers and waiters spin briefly on atomics before they block: the
// hand-off then costs microseconds instead of a sleep and a wake-up.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/ext.h"
#include "minihost/core/host.h"
#include "minihost/ext/dists.h"
#include "minihost/ext/optsolver.h"
#include "minihost/ext/copsim.h"
#include "minihost/ext/threadext.h"
#include "minihost/program/insert.h"

namespace {

// Runs queued tasks on a fixed set of threads and lets callers block until the pool has drained.
// Enqueued tasks pass through one mutex-guarded deque to worker loops, which count each task off
// when it returns; the count reaching zero posts the events registered for idleness. The tables at
// the end hand these functions to the host, along with name lookup and an interrupt poll for
// tests. Workers and waiters share this spin limit before they sleep.
constexpr auto kSpin = std::chrono::microseconds(200);

inline void relax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

struct HostEvent {
  std::atomic<bool> posted{false};
  std::mutex m;
  std::condition_variable cv;
  // The flag is set under the mutex so a waiter that has just tested it cannot go to sleep and
  // miss the notify. Nothing here clears it again, so a posted event stays posted.
  void post() {
    {
      std::lock_guard<std::mutex> g(m);
      posted.store(true, std::memory_order_release);
    }
    cv.notify_all();
  }
};

struct PdlPool {
  PdlWorker worker = nullptr;
  std::vector<std::thread> threads;
  std::mutex m;
  std::condition_variable cv;
  std::deque<void*> queue;
  std::atomic<int> queued{0};     // tasks in the queue
  std::atomic<int> unfinished{0}; // queued or running
  bool stopping = false;
  std::vector<HostEvent*> idleWaiters;

  void finishedOne() {
    if (unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> g(m);
      // The count fell outside the lock, so a new task may have arrived since; the waiters then
      // stay listed until a later drop to zero.
      if (unfinished.load(std::memory_order_acquire) == 0) {
        for (HostEvent* e : idleWaiters) e->post();
        idleWaiters.clear();
      }
    }
  }

  bool take(void** task) {
    std::lock_guard<std::mutex> g(m);
    if (queue.empty()) return false;
    *task = queue.front();
    queue.pop_front();
    queued.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  void loop() {
    for (;;) {
      void* task = nullptr;
      const auto until = std::chrono::steady_clock::now() + kSpin;
      bool got = false;
      while (!got) {
        // The atomic count is tested first so that spinning workers leave the mutex alone while
        // the queue is empty. Another worker may still win the task, and then take() fails and the
        // spin goes on.
        if (queued.load(std::memory_order_acquire) > 0 && take(&task)) {
          got = true;
          break;
        }
        if (std::chrono::steady_clock::now() > until) break;
        relax();
      }
      if (!got) {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return stopping || !queue.empty(); });
        // Waking with an empty queue means stopping is set. Tasks still queued at the stop are run
        // before the threads leave.
        if (queue.empty()) return;
        task = queue.front();
        queue.pop_front();
        queued.fetch_sub(1, std::memory_order_relaxed);
      }
      worker(this, task);
      finishedOne();
    }
  }
};

namespace minihost {

namespace {

PdlPool* pdlCreate(const PdlExtension*, const PdlCreateRecord* rec, void*, void*) {
  // w[0] is the thread count, capped at 256 (1000 gives 256), and w[3] the address of the task
  // function; zero in either yields no pool.
  if (!rec || rec->w[0] < 1 || !rec->w[3]) return nullptr;
  auto* p = new PdlPool;
  p->worker = reinterpret_cast<PdlWorker>(rec->w[3]);
  const uint64_t n = std::min<uint64_t>(rec->w[0], 256);
  for (uint64_t i = 0; i < n; ++i) p->threads.emplace_back([p] { p->loop(); });
  return p;
}

int pdlEnqueue(PdlPool* p, void* task, void*, void*, void*) {
  {
    std::lock_guard<std::mutex> g(p->m);
    if (p->stopping) return 1;
    // Counted before the lock is released, so no worker can finish the task before it is counted.
    p->unfinished.fetch_add(1, std::memory_order_acq_rel);
    p->queue.push_back(task);
    p->queued.fetch_add(1, std::memory_order_release);
  }
  p->cv.notify_one();
  return 0;
}

int pdlNotifyIdle(PdlPool* p, HostEvent* ev) {
  if (!ev) return 1;
  std::lock_guard<std::mutex> g(p->m);
  // Tested under the same mutex finishedOne() takes, so the last task either is seen as done here
  // or finds the event in the list.
  if (p->unfinished.load(std::memory_order_acquire) == 0)
    ev->posted.store(true, std::memory_order_release);
  else
    p->idleWaiters.push_back(ev);
  return 0;
}

void pdlEndBatch(PdlPool*) {}

// Must not run on a pool thread, which cannot join itself. A repeated call finds nothing joinable,
// so pdlDestroy() may follow an earlier stop.
void pdlStop(PdlPool* p, void*, void*, void*) {
  {
    std::lock_guard<std::mutex> g(p->m);
    p->stopping = true;
  }
  p->cv.notify_all();
  for (std::thread& t : p->threads)
    if (t.joinable()) t.join();
}

void pdlDestroy(PdlPool* p) {
  pdlStop(p, nullptr, nullptr, nullptr);
  delete p;
}

const PdlExtension kPdl = {pdlCreate, pdlEnqueue, pdlNotifyIdle, pdlEndBatch, pdlStop, pdlDestroy};

const void* load(const char16_t* name, int32_t len, int32_t) {
  std::string n;
  for (int32_t i = 0; i < len && name && name[i]; ++i) n += (char)name[i];
  if (upper(n) == "QZEPDL") return &kPdl;
  if (upper(n) == "QZECINTC") return &kCint;
  if (upper(n) == "QZEORMP") return orSolverExtension();
  if (upper(n) == "QZCOPSIM") return copsimExtension();
  if (upper(n) == "QZETHRD") return threadExtension();
  if (upper(n) == "QZETREE") return treeKeysExtension();
  return distExtension(upper(n));
}

void release(const void*) {}

HostEvent* eventCreate() { return new HostEvent; }

int eventWait(HostEvent* ev) {
  if (!ev) return 1;
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (!ev->posted.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() > until) {
      std::unique_lock<std::mutex> g(ev->m);
      ev->cv.wait(g, [&] { return ev->posted.load(std::memory_order_acquire); });
      break;
    }
    relax();
  }
  return 0;
}

void eventRelease(HostEvent* ev) { delete ev; }

// Interrupts, for tests: after `pollsLeft` more polls one interrupt is
// reported (then none). The variable TARVELIX_TEST_INTERRUPT_AFTER_POLLS
// sets the count for a whole command run.
std::atomic<long> pollsLeft{-2};   // -2: not read from the environment yet; -1: never

// With a count of 2, two polls return 0, the third returns 1 and later ones return 0. Text that is
// not a number parses as 0 and interrupts the first poll.
int poll() {
  long left = pollsLeft.load();
  if (left == -2) {
    const char* e = std::getenv("TARVELIX_TEST_INTERRUPT_AFTER_POLLS");
    left = e && *e ? std::strtol(e, nullptr, 10) : -1;
    if (left < 0) left = -1;
    pollsLeft.store(left);
  }
  if (left < 0) return 0;
  if (left == 0) {
    pollsLeft.store(-1);
    return 1;
  }
  pollsLeft.store(left - 1);
  return 0;
}

}  // namespace

// Negative values become -1, so -2 cannot bring back the environment lookup; a call before the
// first poll overrides the variable.
void interruptAfterPolls(long n) { pollsLeft.store(n < 0 ? -1 : n); }

const HostExt kExt = {load, release, eventCreate, eventWait, eventRelease, poll};

}  // namespace minihost
