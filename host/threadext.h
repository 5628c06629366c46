// The thread-support extension "qzethrd": what work run on other threads
// needs of the host, loaded by name (qzExtensionLoad) like the thread pool.
//
// programClone makes `copy` (a zero-filled handle) an execution copy of the
// compiled program `source`: the same symbols in the same order, each with
// its own value cell and text holding the source's current value, and the
// same code over the copy's own temporaries, lag slots (their current
// contents), arrays and routine stacks; its error counts start at the
// source's. A cell the module bound to a symbol stays bound in the copy,
// and so does the execution area word: the module binds cells of its own to
// the copy before running it on another thread. A copy runs (run
// initialisation, execution, reset, finish, state save and restore, symbol
// look-ups and bindings) but cannot be compiled, given statements or
// declarations, or differentiated: those program services return a status.
// It is destroyed with the program service's destroy, before its source.
// 0, or a status when the source is not a program compiled without errors
// or `copy` is in use. cloneSym: the copy's symbol for one of its source's
// symbols, null for any other pointer or when `copy` is not a copy.
//
// tableViewOpen gives a read view of an input table: a table of its own
// holding a copy of the rows the source holds now (the columns its readers
// asked for), with the source's BY groups, current group, WHERE selections,
// observation window and reading position. Reading, binding and
// positioning the view never touch the source. A column the source does
// not hold yet is not in the view (binding it fails): bind every column on
// the source first. Views, their binding lists and any other table are
// opened and closed on the owner's thread while no other thread reads: the
// threads only read (cursor requests, row unpacks, values, BY groups and
// positions of their own views). A view is closed like any table (every
// close flag only discards it). Refused for an output table and for a table
// under keyed access. 0, or a status.
//
// Log capture: captureBegin installs a new capture on the calling thread;
// from then on every log line that thread writes (messages, log printf,
// internal errors, program notes) is kept in the capture, in order, instead
// of going to the log. captureEnd removes it from the thread (a thread
// holds one capture at a time; a capture ended on another thread, or twice,
// is left alone). captureReplay writes the kept lines to the log in their
// order, on the calling thread, as if they were written now (they count for
// the step's errors and warnings then), and empties the capture;
// captureCount tells how many lines are kept; captureFree releases it (null
// is allowed). Only log lines are captured: the printed output and the
// output objects stay on the thread that owns them.
#pragma once
#include <cstdint>

#include "host/ext.h"
#include "host/program.h"
#include "host/tables.h"

struct HostLogCapture;

struct HostThreadExt {
  int (*programClone)(ProgramHandle* source, ProgramHandle* copy);
  SymbolRecord* (*cloneSym)(ProgramHandle* copy, const SymbolRecord* sourceSym);
  int (*tableViewOpen)(HostTable* source, HostTable** view);
  HostLogCapture* (*captureBegin)(void);
  void (*captureEnd)(HostLogCapture* capture);
  void (*captureReplay)(HostLogCapture* capture);
  int64_t (*captureCount)(const HostLogCapture* capture);
  void (*captureFree)(HostLogCapture* capture);
};

// The extension, or null when the host has none.
inline const HostThreadExt* qzThreadExt() {
  return static_cast<const HostThreadExt*>(qzExtensionLoad(u"qzethrd", 7, 0));
}
