#include "tarvelix/estimate/methods/row_sums.h"

#include <algorithm>
#include <cstring>
#include <xmmintrin.h>

#include "tarvelix/estimate/methods/engine.h"
#include "tarvelix/estimate/methods/stacked_cross.h"
#include "tarvelix/linalg/rowkern.h"
#include "tarvelix/linalg/vecblas.h"

namespace fitmethod {

namespace {

// Products of the derivatives' cross-products per observation, parameter
// by parameter (the row a of H each product lands in), and the gradient's.
std::vector<int64_t> parmCosts(const RowSumsShape& s, const RowSumsTargets& t) {
  std::vector<int64_t> cost((size_t)s.np, 0);
  for (int32_t e = 0; e < s.neq; ++e)
    for (int32_t i = s.eqSlot[(size_t)e]; i < s.eqSlot[(size_t)e + 1]; ++i) {
      const int32_t a = s.slotParm[(size_t)i];
      ++cost[(size_t)a];
      if (!t.full || t.stacked) continue;
      if (t.lowerOnly) {
        cost[(size_t)a] += i - s.eqSlot[(size_t)e] + 1;
        continue;
      }
      for (int32_t n = t.sInvNzAt[e]; n < t.sInvNzAt[e + 1]; ++n) {
        const int32_t c = t.sInvNz[n];
        cost[(size_t)a] += s.eqSlot[(size_t)c + 1] - s.eqSlot[(size_t)c];
      }
    }
  return cost;
}

int64_t stackedCost(int64_t d) { return d + d * d / 4; }

}  // namespace

int64_t RowSums::workPerRow(const RowSumsShape& s, const RowSumsTargets& t) {
  const int64_t neq = s.neq, k = s.k, d = s.eqSlot.empty() ? 0 : s.eqSlot.back();
  int64_t work = neq * (neq + 1) / 2;
  if (t.instruments) {
    work += k * (k + 1) / 2 + neq * k;
    if (t.full) work += k * d + (t.jj ? d : 0);
    return work;
  }
  work += neq * neq + neq;
  if (!t.full) return work;
  if (t.stacked) work += stackedCost(d);
  for (int64_t c : parmCosts(s, t)) work += c;
  return work;
}

int32_t RowSums::workersFor(double cpus, int64_t workPerRow, int64_t rows) {
  if (!(cpus >= 2) || workPerRow < kMinWorkPerWorker || rows <= 0) return 0;
  if (rows < kMinPassWork / workPerRow + (kMinPassWork % workPerRow != 0)) return 0;
  const int64_t spare = cpus > 1e6 ? 1000000 : (int64_t)cpus - 1;
  const int64_t n = std::min<int64_t>({spare, kMaxWorkers, 1 + workPerRow / kWorkPerExtraWorker});
  return (int32_t)std::max<int64_t>(n, 0);
}

RowSums::~RowSums() { stop(); }

void RowSums::begin(const RowSumsShape& shape, const RowSumsTargets& targets, int32_t workers) {
  stop();
  s_ = shape;
  t_ = targets;
  d_ = s_.eqSlot.empty() ? 0 : s_.eqSlot.back();
  for (Block& b : blocks_) {
    b.rows = 0;
    b.w.assign((size_t)kBlockRows, 0.0);
    b.r.assign((size_t)kBlockRows * s_.neq, 0.0);
    b.u.assign(t_.instruments ? 0 : (size_t)kBlockRows * s_.neq, 0.0);
    b.z.assign(t_.instruments ? (size_t)kBlockRows * s_.k : 0, 0.0);
    b.x.assign(t_.full || t_.instruments ? (size_t)kBlockRows * d_ : 0, 0.0);
  }
  fill_ = 0;
  planTasks(std::max(workers, 1));
  on_ = true;
  gen_.store(0);
  pending_.store(0);
  quit_.store(false);
  csr_ = _mm_getcsr();
  error_ = nullptr;
  failed_.store(false);
  if (workers <= 0) return;
  nWorkers_ = workers;
  // The blocked cross-products make level-3 calls, for which the library
  // maps a work buffer per thread: under an address-space limit that
  // buffer is taken before the pass relies on the worker.
  // The FIT's thread takes its own first, as its first call would: the
  // workers then start only where there is room for one more.
  reserve_ = !t_.instruments && t_.full && t_.stacked && vdLevel3Limited();
  if (reserve_ && !vdLevel3Reserve()) {
    planTasks(1);
    return;
  }
  reserveFailed_ = false;
  started_ = 0;
  if (!t_.instruments) uDone_ = std::make_unique<std::barrier<>>((std::ptrdiff_t)workers);
  threads_.reserve((size_t)workers);
  bool alone = false;
  try {
    for (int32_t i = 0; i < workers; ++i) threads_.emplace_back(&RowSums::work, this, i);
  } catch (...) {
    alone = true;  // a thread that cannot start
  }
  if (!alone && reserve_) {
    std::unique_lock<std::mutex> lk(mu_);
    idle_.wait(lk, [&] { return started_ == workers; });
    alone = reserveFailed_;
  }
  if (alone) {
    // The caller's thread sums every block.
    stop();
    on_ = true;
    planTasks(1);
  }
}

void RowSums::planTasks(int32_t parts) {
  tasks_.clear();
  std::vector<int64_t> rrCost((size_t)s_.neq);
  int64_t total = 0;
  for (int32_t e = 0; e < s_.neq; ++e) total += (rrCost[(size_t)e] = e + 1);
  std::vector<int64_t> per;
  if (t_.instruments) {
    per.resize((size_t)s_.k);
    for (int32_t i = 0; i < s_.k; ++i) per[(size_t)i] = i + 1 + s_.neq + (t_.full ? d_ : 0);
  } else if (t_.full) {
    per = parmCosts(s_, t_);
  }
  for (int64_t c : per) total += c;
  // Pieces of about a third of a worker's share, so that the greedy
  // assignment below can even the workers out.
  const int64_t target = std::max<int64_t>(1, total / ((int64_t)parts * 3));
  auto split = [&](char kind, const std::vector<int64_t>& cost) {
    int32_t lo = 0;
    int64_t sum = 0;
    for (int32_t i = 0; i < (int32_t)cost.size(); ++i) {
      sum += cost[(size_t)i];
      if (sum >= target || i + 1 == (int32_t)cost.size()) {
        tasks_.push_back({kind, lo, i + 1, sum});
        lo = i + 1;
        sum = 0;
      }
    }
  };
  split('r', rrCost);
  split(t_.instruments ? 'i' : 'g', per);
  if (!t_.instruments) tasks_.push_back({'o', 0, 0, (int64_t)s_.neq});
  if (!t_.instruments && t_.full && t_.stacked) tasks_.push_back({'s', 0, 0, stackedCost(d_)});
  if (t_.instruments && t_.full && t_.jj) tasks_.push_back({'j', 0, 0, (int64_t)d_});
  // The largest first, each to the least loaded worker.
  std::vector<Task> order = tasks_;
  std::stable_sort(order.begin(), order.end(), [](const Task& a, const Task& b) { return a.cost > b.cost; });
  mine_.assign((size_t)parts, {});
  std::vector<int64_t> load((size_t)parts, 0);
  for (const Task& t : order) {
    const size_t w = (size_t)(std::min_element(load.begin(), load.end()) - load.begin());
    mine_[w].push_back(t);
    load[w] += t.cost;
  }
}

RowSums::Row RowSums::next(double w) {
  Block* b = &blocks_[fill_];
  if (b->rows == kBlockRows) {
    post();
    b = &blocks_[fill_];
  }
  const size_t i = (size_t)b->rows++;
  b->w[i] = w;
  return {b->r.data() + i * s_.neq, t_.instruments ? b->z.data() + i * s_.k : nullptr,
          b->x.empty() ? nullptr : b->x.data() + i * d_};
}

namespace {
// Polls of a flag before the wait on the mutex (about 20 microseconds):
// a block's hand-over mostly ends within it, and a sleeping thread's
// wake-up costs more than that on a loaded machine.
constexpr int kSpins = 4000;

template <class Ready>
bool spinFor(Ready ready) {
  for (int i = 0; i < kSpins; ++i) {
    if (ready()) return true;
    _mm_pause();
  }
  return false;
}
}  // namespace

void RowSums::waitIdle() {
  if (spinFor([this] { return pending_.load(std::memory_order_acquire) == 0; })) return;
  std::unique_lock<std::mutex> lk(mu_);
  idle_.wait(lk, [this] { return pending_.load(std::memory_order_acquire) == 0; });
}

void RowSums::post() {
  Block& b = blocks_[fill_];
  if (b.rows == 0) return;
  if (threads_.empty()) {
    makeU(b, 0, b.rows);
    sumBlock(b, tasks_);
    b.rows = 0;
    return;
  }
  // The workers finish the block before this one first: every element's
  // additions stay in the order of the observations.
  waitIdle();
  if (failed_.load(std::memory_order_acquire)) rethrow();
  blocks_[fill_ ^ 1].rows = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    job_ = fill_;
    pending_.store((int32_t)threads_.size(), std::memory_order_relaxed);
    gen_.fetch_add(1, std::memory_order_release);
  }
  go_.notify_all();
  fill_ ^= 1;
}

void RowSums::finish() {
  if (!on_) return;
  post();
  stop();
  if (error_) rethrow();
}

void RowSums::fail() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!error_) error_ = std::current_exception();
  failed_.store(true, std::memory_order_release);
}

void RowSums::rethrow() {
  stop();
  std::exception_ptr e;
  {
    std::lock_guard<std::mutex> lk(mu_);
    std::swap(e, error_);
    failed_.store(false);
  }
  if (e) std::rethrow_exception(e);
}

void RowSums::stop() {
  if (!threads_.empty()) {
    waitIdle();
    {
      std::lock_guard<std::mutex> lk(mu_);
      quit_.store(true);
    }
    go_.notify_all();
    for (std::thread& th : threads_) th.join();
    threads_.clear();
  }
  uDone_.reset();
  on_ = false;
  for (Block& b : blocks_) b.rows = 0;
}

void RowSums::work(int32_t id) {
  // The rounding and the flush-to-zero modes of the FIT's thread, with
  // every exception masked: a sum that overflows is found by the checks
  // on the FIT's thread, never by a trap on a worker's.
  _mm_setcsr(csr_ | 0x1f80u);
  // What a level-3 call would say on this thread, the FIT's thread says.
  vdLevel3Quiet(true);
  if (reserve_) {
    bool room = true;
    for (const Task& t : mine_[(size_t)id])
      if (t.kind == 's') {
        try {
          room = vdLevel3ReserveFresh();
        } catch (...) {
          room = false;
        }
      }
    std::lock_guard<std::mutex> lk(mu_);
    ++started_;
    reserveFailed_ = reserveFailed_ || !room;
    idle_.notify_all();
  }
  uint64_t seen = 0;
  const int32_t n = nWorkers_;
  for (;;) {
    auto ready = [&] { return quit_.load(std::memory_order_acquire) || gen_.load(std::memory_order_acquire) != seen; };
    int32_t job;
    if (!spinFor(ready)) {
      std::unique_lock<std::mutex> lk(mu_);
      go_.wait(lk, ready);
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (quit_.load(std::memory_order_relaxed)) return;
      seen = gen_.load(std::memory_order_relaxed);
      job = job_;
    }
    Block& b = blocks_[job];
    // After a failure (this worker's or another's) the block is passed
    // over: the FIT's thread ends the pass at its next hand-over.
    if (!t_.instruments) {
      if (!failed_.load(std::memory_order_acquire)) try {
          makeU(b, (int32_t)((int64_t)b.rows * id / n), (int32_t)((int64_t)b.rows * (id + 1) / n));
        } catch (...) {
          fail();
        }
      uDone_->arrive_and_wait();
    }
    if (!failed_.load(std::memory_order_acquire)) try {
        sumBlock(b, mine_[(size_t)id]);
      } catch (...) {
        fail();
      }
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // Under the mutex: the FIT's thread tests the count under it before it sleeps.
      std::lock_guard<std::mutex> lk(mu_);
      idle_.notify_one();
    }
  }
}

void RowSums::makeU(Block& b, int32_t lo, int32_t hi) const {
  if (t_.instruments) return;
  const int32_t neq = s_.neq;
  for (int32_t i = lo; i < hi; ++i) {
    // u = S^-1 r: u[e] = ((0 + s^e0 r0) + s^e1 r1) + ..., every u[e] at once.
    double* u = b.u.data() + (size_t)i * neq;
    std::fill(u, u + neq, 0.0);
    rowAxpyMany(u, t_.sInvCols, b.r.data() + (size_t)i * neq, neq, neq);
  }
}

void RowSums::sumBlock(const Block& b, const std::vector<Task>& tasks) const {
  for (const Task& t : tasks) runTask(t, b);
}

void RowSums::runTask(const Task& t, const Block& b) const {
  switch (t.kind) {
    case 'r': rrRows(b, t.lo, t.hi); break;
    case 'g': parmRange(b, t.lo, t.hi); break;
    case 'i': instRange(b, t.lo, t.hi); break;
    case 's': stackedRows(b); break;
    case 'j': jjRows(b); break;
    case 'o': {
      const int32_t neq = s_.neq;
      double obj = *t_.obj;
      for (int32_t i = 0; i < b.rows; ++i) {
        const double w = b.w[(size_t)i];
        const double* r = b.r.data() + (size_t)i * neq;
        const double* u = b.u.data() + (size_t)i * neq;
        for (int32_t e = 0; e < neq; ++e) obj += w * r[e] * u[e];
      }
      *t_.obj = obj;
      break;
    }
    default: break;
  }
}

void RowSums::rrRows(const Block& b, int32_t lo, int32_t hi) const {
  const int32_t neq = s_.neq;
  for (int32_t i = 0; i < b.rows; ++i) {
    const double w = b.w[(size_t)i];
    const double* r = b.r.data() + (size_t)i * neq;
    // rr[e][c] += (w r[e]) r[c] for c <= e.
    for (int32_t e = lo; e < hi; ++e) rowAxpy(t_.rr + (size_t)e * neq, r, w * r[e], e + 1);
  }
}

// The gradient and the rows lo .. hi-1 of H, in the order of the row loop.
void RowSums::parmRange(const Block& b, int32_t lo, int32_t hi) const {
  const int32_t neq = s_.neq, np = s_.np;
  const int32_t* at = s_.eqSlot.data();
  const int32_t* parm = s_.slotParm.data();
  const bool rowsH = t_.full && !t_.stacked;
  for (int32_t i = 0; i < b.rows; ++i) {
    const double w = b.w[(size_t)i];
    const double* u = b.u.data() + (size_t)i * neq;
    const double* x = b.x.data() + (size_t)i * d_;
    if (!t_.full) continue;
    for (int32_t e = 0; e < neq; ++e) {
      const int32_t e0 = at[e], e1 = at[e + 1];
      for (int32_t sl = e0; sl < e1; ++sl) {
        const int32_t a = parm[sl];
        if (a >= lo && a < hi) t_.g[a] += w * x[sl] * u[e];
      }
      if (!rowsH) continue;
      if (t_.lowerOnly) {
        const double s = t_.sInv[(size_t)e * neq + e];
        const int32_t base = s_.derivBase[(size_t)e];
        for (int32_t sl = e0; sl < e1; ++sl) {
          const int32_t a = parm[sl];
          if (a < lo || a >= hi) continue;
          const double v = w * s * x[sl];
          if (base >= 0) {
            addScaled(t_.H + (size_t)a * np + base, x + e0, v, sl - e0 + 1);
            continue;
          }
          for (int32_t s2 = e0; s2 < e1; ++s2)
            if (parm[s2] <= a) t_.H[(size_t)a * np + parm[s2]] += v * x[s2];
        }
        continue;
      }
      for (int32_t n = t_.sInvNzAt[e]; n < t_.sInvNzAt[e + 1]; ++n) {
        const int32_t c = t_.sInvNz[n];
        const double s = t_.sInv[(size_t)e * neq + c];
        const int32_t c0 = at[c], c1 = at[c + 1], base2 = s_.derivBase[(size_t)c];
        for (int32_t sl = e0; sl < e1; ++sl) {
          const int32_t a = parm[sl];
          if (a < lo || a >= hi) continue;
          const double v = w * s * x[sl];
          if (base2 >= 0) {
            addScaled(t_.H + (size_t)a * np + base2, x + c0, v, c1 - c0);
            continue;
          }
          for (int32_t s2 = c0; s2 < c1; ++s2) t_.H[(size_t)a * np + parm[s2]] += v * x[s2];
        }
      }
    }
  }
}

// The instruments lo .. hi-1: their rows of Z'Z, their Z'r and Z'J.
void RowSums::instRange(const Block& b, int32_t lo, int32_t hi) const {
  const int32_t neq = s_.neq, np = s_.np, k = s_.k;
  const int32_t* at = s_.eqSlot.data();
  const int32_t* parm = s_.slotParm.data();
  for (int32_t row = 0; row < b.rows; ++row) {
    const double w = b.w[(size_t)row];
    const double* z = b.z.data() + (size_t)row * k;
    const double* r = b.r.data() + (size_t)row * neq;
    const double* x = t_.full ? b.x.data() + (size_t)row * d_ : nullptr;
    for (int32_t i = lo; i < hi; ++i) {
      const double wz = w * z[i];
      double* zzi = t_.zz + (size_t)i * k;
      for (int32_t j = 0; j <= i; ++j) zzi[j] += wz * z[j];
      for (int32_t e = 0; e < neq; ++e) {
        t_.zr[(size_t)e * k + i] += wz * r[e];
        if (!t_.full) continue;
        double* out = t_.zj + ((size_t)e * k + i) * np;
        const int32_t e0 = at[e], e1 = at[e + 1];
        if (const int32_t base = s_.derivBase[(size_t)e]; base >= 0) {
          addScaled(out + base, x + e0, wz, e1 - e0);
          continue;
        }
        for (int32_t sl = e0; sl < e1; ++sl) out[parm[sl]] += wz * x[sl];
      }
    }
  }
}

void RowSums::stackedRows(const Block& b) const {
  for (int32_t i = 0; i < b.rows; ++i)
    std::memcpy(t_.stacked->next(b.w[(size_t)i]), b.x.data() + (size_t)i * d_, sizeof(double) * (size_t)d_);
}

void RowSums::jjRows(const Block& b) const {
  const int32_t neq = s_.neq, np = s_.np;
  for (int32_t i = 0; i < b.rows; ++i) {
    const double w = b.w[(size_t)i];
    const double* x = b.x.data() + (size_t)i * d_;
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t sl = s_.eqSlot[(size_t)e]; sl < s_.eqSlot[(size_t)e + 1]; ++sl) {
        const double v = x[sl];
        t_.jj[(size_t)e * np + s_.slotParm[(size_t)sl]] += w * v * v;
      }
  }
}

}  // namespace fitmethod
