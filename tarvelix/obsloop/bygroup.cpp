// The positioning of the observation passes of a BY group inside the
// RANGE window: the pass starts at the window's first row less the
// start-up rows its lags need.
#include <cstring>

#include "host/missing.h"
#include "host/tablekeep.h"
#include "host/tables.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/obsloop/notes.h"
#include "tarvelix/obsloop/obsloop.h"
#include "msg_codes.h"

void modfit_readbygroup(RunContext* run) {
  ProcState* ps = run->ps;
  DataSetState* ds = run->ds;
  PassState& p = ds->pass;
  p.obsCounter = 0;
  p.obsBase = 0;
  p.rowsRead = 0;
  p.passStartRow = 0;
  HostTable* t = modpass_datatable(run);
  if (!t) return;
  int32_t keep = p.startupCount;
  HostCursor& c = p.cursor;
  std::memset(&c, 0, sizeof c);
  c.table = t;
  c.row = p.obsBuffer;
  const RangeWindow& w = ds->range;
  const char* name = ds->holders[kHoldData].name;
  // The passes read the RANGE variable's value row by row: it joins the
  // columns the reader keeps (a refusal shows at the first read).
  if (w.set && w.var && w.varNumber > 0) (void)qzTableKeepSet(t, &w.varNumber, 1);
  // Without a RANGE start the pass begins at the group's first row.
  if (!w.set || !w.var || notfinite(w.first)) return;
  const char* idName = w.var->name;
  int32_t count = 0;
  double id = kMissing;
  double lastId = id;
  for (;;) {
    c.request = 2;
    if (qzCursorNext(&c) != 0) {
      passnote_both(run, msg235::kDataSetEndedBeforeReached, {MsgArg::S(name), MsgArg::S(idName), MsgArg::D(w.first), MsgArg::S(idName),
                             MsgArg::D(lastId), MsgArg::I(count)});
      p.methodFailed = 1;
      return;
    }
    ++count;
    id = kMissing;
    qzTableValueGet(t, w.varNumber, &id);
    if (notfinite(id)) {
      passnote_both(run, msg235::kValueMissingRowGroupSkipped, {MsgArg::S(idName), MsgArg::I(count), MsgArg::S(name)});
      p.methodFailed = 1;
      return;
    }
    lastId = id;
    if (id >= w.first) break;
  }
  const int64_t startRow = c.rowNumber;
  if (id != w.first)
    passnote_both(run, msg235::kNoRowRangeStartsRow, {MsgArg::S(name), MsgArg::S(idName), MsgArg::D(w.first), MsgArg::S(idName), MsgArg::D(id),
                           MsgArg::I(count)});
  const int32_t earlier = count - 1;
  if (keep > earlier) {
    // Fewer rows before the window than the lags need.
    passnote_both(run, msg235::kLagsNeedObservationsBeforeRange, {MsgArg::S(name), MsgArg::I(keep), MsgArg::I(earlier), MsgArg::S(idName), MsgArg::D(id)});
    keep = earlier;
  }
  // Step back over the start-up rows: the pass starts at the first of them.
  c.request = 5;
  int32_t back = 0;
  for (; back < keep; ++back)
    if (qzCursorNext(&c) != 0) break;
  p.passStartRow = startRow - back;
  p.startupCount = back;
  (void)ps;
}
