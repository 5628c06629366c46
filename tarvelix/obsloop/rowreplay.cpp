// Rows of DATA= replayed from memory (see rowreplay.h).
#include "tarvelix/obsloop/rowreplay.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "host/tables.h"
#include "tarvelix/frame/runctx.h"

RowReplay::RowReplay(RunContext* run, HostTable* t, int64_t byteLimit) : run_(run), table_(t), limit_(byteLimit) {
  if (!run || !run->ds || !t) return;
  const PassState& p = run->ds->pass;
  // A character data variable is unpacked into its own text cell, which
  // the kept values do not cover: such programs read through the host.
  if (!p.binding || !p.obsBuffer || p.rowLength <= 0 || p.nDataCells < 0 || p.nTextCells != 0) return;
  rowLen_ = p.rowLength;
  nCells_ = p.nDataCells;
  usable_ = true;
}

bool RowReplay::room() const {
  return bytes_ + rowLen_ + 8LL * nCells_ + 2 * 8 + 1 <= limit_;
}

bool RowReplay::begin() {
  cur_ = nullptr;
  pos_ = 0;
  live_ = true;
  if (!usable_ || off_) return false;
  const int64_t start = run_->ds->pass.passStartRow;
  for (Seq& s : seqs_)
    if (s.start == start) cur_ = &s;
  if (!cur_) {
    if (!room()) return false;
    seqs_.emplace_back();
    cur_ = &seqs_.back();
    cur_->start = start;
  }
  if (cur_->rows < 1) return false;
  live_ = false;
  HostCursor& c = run_->ds->pass.cursor;
  c.table = table_;
  c.row = run_->ds->pass.obsBuffer;
  c.flags = 0;
  deliver(0);
  return true;
}

void RowReplay::deliver(int64_t k) {
  PassState& p = run_->ds->pass;
  HostCursor& c = p.cursor;
  std::memcpy(p.obsBuffer, cur_->bytes.data() + k * rowLen_, (size_t)rowLen_);
  c.request = k == 0 && p.passStartRow > 0 ? 4 : 2;
  c.rowNumber = cur_->rowNumbers[(size_t)k];
  c.status = 0;
}

// The host's cursor repositioned for the pass and moved forward `target`
// reads, as the pass itself would have moved it.
void RowReplay::sync(int64_t target) {
  PassState& p = run_->ds->pass;
  HostCursor& c = p.cursor;
  std::memset(&c, 0, sizeof c);
  c.table = table_;
  c.row = p.obsBuffer;
  int rc;
  if (p.passStartRow > 0) {
    c.request = 4;
    c.rowNumber = p.passStartRow;
    rc = qzCursorStart(&c);
  } else {
    qzTablePositionSet(table_, 'B');
    c.request = 1;
    qzCursorStart(&c);
    c.request = 2;
    rc = qzCursorNext(&c);
  }
  for (int64_t k = 1; k <= target && rc == 0; ++k) {
    c.request = 2;
    rc = qzCursorNext(&c);
  }
  live_ = true;
  // The host gives what it gave before, or the kept rows are not to be
  // trusted any more.
  const bool atEnd = cur_ && cur_->ended && target == cur_->rows;
  if (rc != (atEnd ? kStatusEndOfData : 0)) {
    off_ = true;
    cur_ = nullptr;
  }
}

int RowReplay::next() {
  if (!cur_) return -1;
  if (run_->ds->pass.cursor.flags & kCursorReadAgain) {
    // The host delivers its current row again: the pass reads through it.
    if (!live_) sync(pos_);
    cur_ = nullptr;
    return -1;
  }
  ++pos_;
  if (live_) return -1;
  if (pos_ < cur_->rows) {
    deliver(pos_);
    return 1;
  }
  if (cur_->ended && pos_ == cur_->rows) {
    PassState& p = run_->ds->pass;
    p.cursor.request = 2;
    p.cursor.status = kStatusEndOfData;
    return 0;
  }
  sync(pos_ - 1);
  return -1;
}

void RowReplay::afterRead(int rc) {
  if (!cur_) return;
  if (rc == kStatusEndOfData) {
    if (pos_ == cur_->rows) cur_->ended = true;
    return;
  }
  if (rc != 0) {
    off_ = true;
    cur_ = nullptr;
    return;
  }
  if (pos_ != cur_->rows || !room()) return;
  const PassState& p = run_->ds->pass;
  const char* b = static_cast<const char*>(p.obsBuffer);
  cur_->bytes.insert(cur_->bytes.end(), b, b + rowLen_);
  cur_->rowNumbers.push_back(p.cursor.rowNumber);
  cur_->ids.push_back(0);
  cur_->cells.resize(cur_->cells.size() + (size_t)nCells_);
  cur_->largest.push_back(0);
  cur_->have.push_back(0);
  ++cur_->rows;
  bytes_ += rowLen_ + 8LL * nCells_ + 2 * 8 + 1;
}

// The current row's id is not kept: the host's cursor is brought to the
// row for the caller to ask.
bool RowReplay::idMissing() {
  if (!cur_) return false;
  if (!live_) sync(pos_);
  return false;
}

void RowReplay::noteId(int rc, double v) {
  if (!cur_ || !live_ || rc != 0 || pos_ >= cur_->rows) return;
  cur_->ids[(size_t)pos_] = v;
  cur_->have[(size_t)pos_] |= 1;
}

bool RowReplay::unpack(double* largest) {
  if (!cur_) return false;
  if (pos_ < cur_->rows && (cur_->have[(size_t)pos_] & 2)) {
    const PassState& p = run_->ds->pass;
    double* const* cells = p.dataCells;
    const double* kept = cur_->cells.data() + pos_ * nCells_;
    const int32_t n = nCells_;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
      *cells[i] = kept[i];
      *cells[i + 1] = kept[i + 1];
      *cells[i + 2] = kept[i + 2];
      *cells[i + 3] = kept[i + 3];
    }
    for (; i < n; ++i) *cells[i] = kept[i];
    if (largest)
      *largest = p.nDataCells == nCells_ ? cur_->largest[(size_t)pos_] : std::numeric_limits<double>::infinity();
    return true;
  }
  if (!live_) sync(pos_);
  return false;
}

void RowReplay::noteUnpack(int rc) {
  if (!cur_ || !live_ || rc != 0 || pos_ >= cur_->rows) return;
  double* const* cells = run_->ds->pass.dataCells;
  double* kept = cur_->cells.data() + pos_ * nCells_;
  double top = 0;
  for (int32_t i = 0; i < nCells_; ++i) {
    const double v = *cells[i];
    kept[i] = v;
    if (std::isfinite(v) && std::fabs(v) > top) top = std::fabs(v);
  }
  cur_->largest[(size_t)pos_] = top;
  cur_->have[(size_t)pos_] |= 2;
}

void RowReplay::close() {
  if (cur_ && !live_) sync(pos_);
  cur_ = nullptr;
}
