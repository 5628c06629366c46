// The records of one FIT run wired together over a compiled test program,
// as the run driver wires them: the common base of the module tests that
// drive the set-up, the passes or a method on a stand-in table.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/tables.h"
#include "minihost/core/host.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/solve/solvestate.h"
#include "test/minihost/program_support.h"
#include "test/support/fakehost.h"

struct FitRunRecords {
  // What the records take of the stand-in ends with them, as at a step's
  // end: the derivative pattern a SOLVE set-up asked for, the symbol lists
  // made while they live (the model lists, the solve and equation lists)
  // and the step's record of the data columns its FITs read.
  uint64_t listMark = minihost::listsMark();
  FitRunRecords() = default;
  FitRunRecords(const FitRunRecords&) = delete;
  FitRunRecords& operator=(const FitRunRecords&) = delete;
  ~FitRunRecords() {
    const SparsePattern& pat = solve.pattern;
    if (pat.rowIndex || pat.colIndex || pat.rowCounts || pat.colCounts || pat.rows.items || pat.columns.items ||
        pat.cells.items)
      minihost::programService().codeBlockFree(&solve.pattern);
    minihost::listsReleaseSince(listMark);
    modrun_columnsdrop(&run);
  }

  ProcState ps{};
  DataSetState ds{};
  StmtOptions opts{}, defOpts{};
  FitState fit{};
  SolveState solve{};
  RunContext run{};

  // Points the run at its records, a pool of the host and the program: FIT
  // mode, the default iteration limits, nothing printed.
  void wire(FakeHost& host, progtest::Model& m) {
    run.ps = &ps;
    run.ds = &ds;
    run.opts = &opts;
    run.defOpts = &defOpts;
    run.fit = &fit;
    run.solve = &solve;
    run.solveBytes = (int32_t)sizeof(SolveState);
    run.pool = host.newPool();
    run.program = &m.h;
    ps.mode = RunMode::Fit;
    opts.maxIter = opts.maxSubIter = opts.startIter = -1;
    ps.print.noPrint = 1;
  }
  // The table as the run's DATA= input, named D, with an output manager.
  void useTable(FakeHost& host, HostTable* table) {
    ps.outputManager = host.newOutputObject();
    ds.holders[kHoldData].table = table;
    std::strcpy(ds.holders[kHoldData].name, "D");
    ds.inputTable = table;
  }
  // The pass limits the executor sets before a BY group's passes.
  void passLimits() {
    PassState& p = ds.pass;
    p.outOfRangeLimit = kSqrtMaxDoubleOver100;
    p.rejectLimit = 2147483647;
    p.lastObsPrevGroup = -1;
    p.startupExec = 1;
  }
};

// The names of a table's variables, in order.
inline std::vector<std::string> tableColumns(HostTable* table) {
  int32_t nv = 0;
  qzTableNameGet(table, &nv);
  std::vector<std::string> cols;
  for (int32_t i = 1; i <= nv; ++i) {
    HostVarDesc d{};
    qzTableVarDesc(table, i, &d);
    cols.emplace_back(d.name, d.nameLen);
  }
  return cols;
}
