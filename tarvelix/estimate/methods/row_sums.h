// The sums of a least-squares or instrumental pass taken on worker threads
// from blocks of observations.
//
// The observation loop stays on the FIT's thread: the host hands over each
// row, the model program runs, the observation is checked, and whatever
// depends on the order of the observations (the counts, the equations'
// statistics, the Durbin-Watson and normality sums, the notes) is added
// there as before. What each used observation adds to the method's sums
// (the residual cross-products, the objective, the gradient and the
// cross-products of the derivatives, or the instruments' cross-products
// with themselves, the residuals and the derivatives) is copied into a
// block of up to kBlockRows observations. A full block goes to the
// workers while the FIT's thread fills the other block.
//
// Every accumulator element belongs to exactly one task (a range of rows
// of the residual cross-products, a range of parameters of the gradient
// and the cross-products, a range of instruments, the objective, the
// blocked cross-products), and a task walks every observation of a block
// in order, blocks in order. So each element gets the same products added
// in the same order as in the row-by-row loop of one thread: the sums are
// the same bits whatever the number of workers, and the same as without
// them. The per-observation u = S^-1 r of the least-squares sums is made
// first, the block's observations shared among the workers, before the
// tasks that read it start.
//
// Contract: begin() sizes the blocks and starts the workers (0 workers:
// each block is summed on the caller's thread when it is full);
// next() hands out one observation's slots to fill before the next call;
// finish() sums what is left, waits and ends the workers, after which the
// targets hold the pass's sums. One pass at a time, all calls on one thread.
//
// A worker never lets an exception out of its thread: it keeps the first
// one, stops summing, and next() or finish() on the FIT's thread ends the
// workers and throws it there (the sums are then incomplete and the step
// ends). Under an address-space limit the worker that makes the blocked
// cross-products has the BLAS library map its work buffer before begin()
// returns; when there is no room for it, no worker starts and the FIT's
// thread sums every block, as it does with one processor.
#pragma once
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fitmethod {

class StackedCross;

// The layout of one observation: equation e's derivative values are slots
// eqSlot[e] .. eqSlot[e + 1] - 1 in the order of its derivatives, slot s
// the derivative by parameter slotParm[s]; derivBase[e] is the first
// parameter when the equation's parameters are consecutive (else -1).
struct RowSumsShape {
  int32_t neq = 0, np = 0, k = 0;
  std::vector<int32_t> eqSlot, slotParm, derivBase;
};

// The accumulators (all owned by the caller; null where the pass sums none).
struct RowSumsTargets {
  bool instruments = false;  // instrumental sums; otherwise least squares
  bool full = false;         // a full pass: the derivatives' sums too
  bool lowerOnly = false;    // least squares, S^-1 = I and unit weights: H's lower triangle only
  double* rr = nullptr;      // neq x neq, lower triangle by rows
  // Least squares: S^-1 (row-major), its columns, each row's nonzero
  // columns (sInvNz[sInvNzAt[e] .. sInvNzAt[e + 1] - 1]).
  const double* sInv = nullptr;
  const double* const* sInvCols = nullptr;
  const int32_t* sInvNzAt = nullptr;
  const int32_t* sInvNz = nullptr;
  double* obj = nullptr;
  double* g = nullptr;                // np
  double* H = nullptr;                // np x np, row-major (when stacked is null)
  StackedCross* stacked = nullptr;    // the blocked cross-products, begun by the caller
  // Instruments: zz (k x k lower), zr (neq x k), zj (neq x k x np), jj (neq x np, may be null).
  double* zz = nullptr;
  double* zr = nullptr;
  double* zj = nullptr;
  double* jj = nullptr;
};

class RowSums {
 public:
  static constexpr int32_t kBlockRows = 1024;
  // Products an observation's sums must take for one worker to pay.
  static constexpr int64_t kMinWorkPerWorker = 3000;
  // Products a pass's sums must take in all (observations x products per
  // observation) for a worker's start, hand-overs and end to pay.
  static constexpr int64_t kMinPassWork = 4000000;
  // Products an observation's sums take for each worker after the first:
  // below it the FIT's own thread (the observation loop, the model
  // program, the derivatives) is the longer side, which more workers do
  // not shorten.
  static constexpr int64_t kWorkPerExtraWorker = 40000;
  static constexpr int32_t kMaxWorkers = 4;

  // The products per observation of the sums a pass of these targets adds.
  static int64_t workPerRow(const RowSumsShape& shape, const RowSumsTargets& t);
  // Workers for `cpus` processors (the FIT's thread keeps one), that work
  // per observation and `rows` observations in the pass (those of the pass
  // before it; 0 when unknown): 0 when the sums stay on the FIT's thread.
  static int32_t workersFor(double cpus, int64_t workPerRow, int64_t rows);

  // Between passes the object holds nothing: a copy (of a method's state
  // saved and restored around a refit) is a new idle object, and
  // assigning to one leaves it idle.
  RowSums() = default;
  RowSums(const RowSums&) {}
  RowSums& operator=(const RowSums&) {
    stop();
    return *this;
  }
  ~RowSums();

  void begin(const RowSumsShape& shape, const RowSumsTargets& targets, int32_t workers);
  bool on() const { return on_; }
  // The workers started (none when a thread could not start).
  int32_t workers() const { return (int32_t)threads_.size(); }

  struct Row {
    double* r;  // neq residuals
    double* z;  // k instruments
    double* x;  // the derivative slots
  };
  Row next(double w);
  void finish();

 private:
  struct Block {
    int32_t rows = 0;
    std::vector<double> w, r, u, z, x;
  };
  struct Task {
    char kind;          // 'o' objective, 'r' rr rows, 'g' gradient/H parameters, 's' stacked, 'i' instruments, 'j' jj
    int32_t lo, hi;
    int64_t cost;
  };
  void planTasks(int32_t parts);
  void post();
  void waitIdle();
  void sumBlock(const Block& b, const std::vector<Task>& tasks) const;
  void makeU(Block& b, int32_t lo, int32_t hi) const;
  void runTask(const Task& t, const Block& b) const;
  void rrRows(const Block& b, int32_t lo, int32_t hi) const;
  void parmRange(const Block& b, int32_t lo, int32_t hi) const;
  void instRange(const Block& b, int32_t lo, int32_t hi) const;
  void stackedRows(const Block& b) const;
  void jjRows(const Block& b) const;
  void work(int32_t id);
  void stop();
  void fail();
  void rethrow();

  RowSumsShape s_;
  RowSumsTargets t_;
  int32_t d_ = 0;
  bool on_ = false;
  Block blocks_[2];
  int32_t fill_ = 0;  // the block being filled
  std::vector<Task> tasks_;
  std::vector<std::vector<Task>> mine_;  // per worker
  std::vector<std::thread> threads_;
  std::unique_ptr<std::barrier<>> uDone_;
  std::mutex mu_;
  std::condition_variable go_, idle_;
  // gen_ counts the blocks handed out, pending_ the workers still on the
  // last one; both are read by spinning before a wait on the mutex.
  std::atomic<uint64_t> gen_{0};
  std::atomic<int32_t> pending_{0};
  int32_t job_ = 0, nWorkers_ = 0;
  std::atomic<bool> quit_{false};
  unsigned csr_ = 0;
  // A worker's exception (the first; under mu_) and whether there is one.
  std::exception_ptr error_;
  std::atomic<bool> failed_{false};
  // The start-up hand-over when a worker reserves its BLAS buffer: the
  // workers started and whether a reservation found no room (under mu_).
  bool reserve_ = false, reserveFailed_ = false;
  int32_t started_ = 0;
};

}  // namespace fitmethod
