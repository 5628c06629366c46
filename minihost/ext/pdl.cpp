// The thread-pool extension "qzepdl" and kernel events, on std::thread.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/ext.h"
#include "minihost/core/host.h"

struct HostEvent {
  std::mutex m;
  std::condition_variable cv;
  bool posted = false;
  void post() {
    std::lock_guard<std::mutex> g(m);
    posted = true;
    cv.notify_all();
  }
};

struct PdlPool {
  PdlWorker worker = nullptr;
  std::vector<std::thread> threads;
  std::mutex m;
  std::condition_variable cv;
  std::deque<void*> queue;
  int running = 0;
  bool stopping = false;
  std::vector<HostEvent*> idleWaiters;

  void notifyIfIdle() {  // with m held
    if (queue.empty() && running == 0) {
      for (HostEvent* e : idleWaiters) e->post();
      idleWaiters.clear();
    }
  }

  void loop() {
    for (;;) {
      void* task;
      {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        task = queue.front();
        queue.pop_front();
        ++running;
      }
      worker(this, task);
      std::lock_guard<std::mutex> g(m);
      --running;
      notifyIfIdle();
    }
  }
};

namespace minihost {

namespace {

PdlPool* pdlCreate(const PdlExtension*, const PdlCreateRecord* rec, void*, void*) {
  if (!rec || rec->w[0] < 1 || !rec->w[3]) return nullptr;
  auto* p = new PdlPool;
  p->worker = reinterpret_cast<PdlWorker>(rec->w[3]);
  const uint64_t n = std::min<uint64_t>(rec->w[0], 256);
  for (uint64_t i = 0; i < n; ++i) p->threads.emplace_back([p] { p->loop(); });
  return p;
}

int pdlEnqueue(PdlPool* p, void* task, void*, void*, void*) {
  std::lock_guard<std::mutex> g(p->m);
  if (p->stopping) return 1;
  p->queue.push_back(task);
  p->cv.notify_one();
  return 0;
}

int pdlNotifyIdle(PdlPool* p, HostEvent* ev) {
  if (!ev) return 1;
  std::lock_guard<std::mutex> g(p->m);
  p->idleWaiters.push_back(ev);
  p->notifyIfIdle();
  return 0;
}

void pdlEndBatch(PdlPool*) {}

void pdlStop(PdlPool* p, void*, void*, void*) {
  {
    std::lock_guard<std::mutex> g(p->m);
    p->stopping = true;
    p->cv.notify_all();
  }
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
  return nullptr;
}

void release(const void*) {}

HostEvent* eventCreate() { return new HostEvent; }

int eventWait(HostEvent* ev) {
  if (!ev) return 1;
  std::unique_lock<std::mutex> g(ev->m);
  ev->cv.wait(g, [&] { return ev->posted; });
  return 0;
}

void eventRelease(HostEvent* ev) { delete ev; }

int poll() { return 0; }

}  // namespace

const HostExt kExt = {load, release, eventCreate, eventWait, eventRelease, poll};

}  // namespace minihost
