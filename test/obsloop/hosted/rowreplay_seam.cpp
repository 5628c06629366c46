// The replay's count of kept rows, which only the tests read: the sum of
// its runs.
#include "tarvelix/obsloop/rowreplay.h"

int64_t RowReplay::rowsKept() const {
  int64_t n = 0;
  for (const Seq& s : seqs_) n += s.rows;
  return n;
}
