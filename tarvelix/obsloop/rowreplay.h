// The rows of DATA= kept in memory for passes that read the same rows again
// (the replicates of a BY group): each row is read through the host's
// cursor once, its bytes, its RANGE id and the values its unpacking put in
// the program's data cells are kept, and later passes replay them without
// stepping the host's cursor.
//
// A pass sees exactly what the cursor would give it: a row the memory does
// not hold (not read yet, past the memory bound, an id or an unpacking the
// host refused) is read through the host, whose cursor is first brought
// to where the pass stands by the same positioning and reads the pass
// would have made. Rows are kept per first row of a pass (an n-step-ahead
// pass starts one row later each time). Closing brings the host's cursor
// to where the last pass left it, so that nothing after the passes can
// tell the difference.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct RunContext;
struct HostTable;

class RowReplay {
 public:
  // Rows of `t` for the passes of `run`. Usable only when the program's
  // bound data cells are all numeric (see usable()).
  RowReplay(RunContext* run, HostTable* t, int64_t byteLimit = kDefaultLimit);
  ~RowReplay() = default;
  RowReplay(const RowReplay&) = delete;
  RowReplay& operator=(const RowReplay&) = delete;

  static constexpr int64_t kDefaultLimit = 32LL << 20;

  // Whether the passes of this run can replay rows at all: DATA= is bound,
  // and every bound data variable is numeric.
  bool usable() const { return usable_; }

  // The pass positions on its first row. true: the row comes from memory
  // (the caller's pass then has a row); false: the caller positions the
  // host's cursor itself and then calls afterRead with the outcome.
  bool begin();
  // The next row of the pass: 1 a row, 0 the end, -1 the caller reads it
  // through the host (its cursor is where the pass stands) and then calls
  // afterRead.
  int next();
  // The outcome of a read the caller made through the host (0, the end of
  // data, or a failure, which stops keeping rows).
  void afterRead(int rc);
  // The current row's RANGE id when it is kept (true); otherwise false, and
  // the caller asks the host (its cursor is where the pass stands) and
  // reports with noteId.
  bool id(double* v) {
    if (cur_ && pos_ < cur_->rows && (cur_->have[(size_t)pos_] & 1)) {
      *v = cur_->ids[(size_t)pos_];
      return true;
    }
    return idMissing();
  }
  void noteId(int rc, double v);
  // The current row's data cells filled when they are kept (true), with
  // *largest (when given) the largest magnitude among the finite values
  // put there (infinity when it cannot say); otherwise false, and the
  // caller unpacks through the host and reports with noteUnpack.
  bool unpack(double* largest = nullptr);
  void noteUnpack(int rc);
  // The host's cursor to where the last pass left it.
  void close();

  // The rows kept over all runs. The replay itself never asks: defined
  // beside the tests that do (test/obsloop/hosted/rowreplay_seam.cpp).
  int64_t rowsKept() const;
  int64_t bytesKept() const { return bytes_; }

 private:
  struct Seq {
    int64_t start = 0;                // the first row of its passes (0: the group's first)
    int64_t rows = 0;                 // rows kept
    bool ended = false;               // the read after the last kept row gave the end of data
    std::vector<char> bytes;          // rowLength bytes a row
    std::vector<int64_t> rowNumbers;  // the cursor's row number after each read
    std::vector<double> ids;
    std::vector<double> cells;        // nCells values a row
    std::vector<double> largest;      // the largest finite magnitude of each row's cells
    std::vector<uint8_t> have;        // bit 0: id kept; bit 1: cells kept
  };
  bool idMissing();
  void deliver(int64_t k);
  void sync(int64_t target);
  bool room() const;

  RunContext* run_;
  HostTable* table_;
  bool usable_ = false;
  bool off_ = false;         // a read failed: every pass goes to the host
  int32_t rowLen_ = 0;
  int32_t nCells_ = 0;
  int64_t limit_;
  int64_t bytes_ = 0;
  std::vector<Seq> seqs_;
  // The pass that runs now.
  Seq* cur_ = nullptr;
  int64_t pos_ = 0;          // the current row's index in the pass (rows read - 1)
  bool live_ = true;         // the host's cursor stands at pos_
};
