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
//
// Text blocks: rows of an output table made on other threads, already in
// the text the table's data file holds, so that the owner's thread only
// appends them. textBlockOpen (owner's thread) opens a block for the rows
// of `writer`, whose variables are defined, all from cells, for a new
// output table that is only appended to; `rowBytes` receives the length of
// a packed row (each variable in the order defined: 8 bytes of a double,
// or the variable's length of text, a NUL ending it early). The block
// keeps up to `memoryBytes` of text in memory and the rest in a temporary
// file beside the data set. A status (nothing opened) when the table cannot
// take blocks: the caller then writes its rows as usual. textBlockRow puts
// one packed row (one thread at a time per block; it touches nothing but
// the block); a failed write of the temporary file is kept in the block
// and reported when it is appended. textBlockAppend (owner's thread) puts
// the block's rows after the table's rows, in order, and releases the
// block: every use of the table sees them as rows written one by one (a
// value neither finite nor missing reads as missing, as from the data
// file); 0, or the status of the table's failed write after its ERROR
// line. textBlockFree (owner's thread) discards a block (null is allowed).
//
// Text rows: textRowsOpen puts `writer` (variables defined, all from
// cells, of a new output table that is only appended to) in text mode:
// from then on each row it writes (qzTableRowWrite) goes from its cells
// straight to the text the table's data file holds, in a block of the
// table's own after its other rows, with up to `memoryBytes` of text in
// memory and the rest in a temporary file beside the data set. Every use
// of the table sees the rows as rows written in columns (a value neither
// finite nor missing reads as missing, as from the data file), and a
// failed row write is reported as before. 0, or a status (the writer stays
// as it was) when the table cannot take its rows as text.
#pragma once
#include <cstdint>

#include "host/ext.h"
#include "host/program.h"
#include "host/tables.h"

struct HostLogCapture;
struct HostTextBlock;

struct HostThreadExt {
  int (*programClone)(ProgramHandle* source, ProgramHandle* copy);
  SymbolRecord* (*cloneSym)(ProgramHandle* copy, const SymbolRecord* sourceSym);
  int (*tableViewOpen)(HostTable* source, HostTable** view);
  HostLogCapture* (*captureBegin)(void);
  void (*captureEnd)(HostLogCapture* capture);
  void (*captureReplay)(HostLogCapture* capture);
  int64_t (*captureCount)(const HostLogCapture* capture);
  void (*captureFree)(HostLogCapture* capture);
  int (*textBlockOpen)(HostWriter* writer, int64_t memoryBytes, int32_t* rowBytes, HostTextBlock** block);
  int (*textBlockRow)(HostTextBlock* block, const void* row);
  int (*textBlockAppend)(HostWriter* writer, HostTextBlock* block);
  void (*textBlockFree)(HostTextBlock* block);
  int (*textRowsOpen)(HostWriter* writer, int64_t memoryBytes);
};

// The extension, or null when the host has none.
inline const HostThreadExt* qzThreadExt() {
  return static_cast<const HostThreadExt*>(qzExtensionLoad(u"qzethrd", 7, 0));
}
