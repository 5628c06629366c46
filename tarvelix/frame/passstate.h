// Counters and per-observation state of an observation pass, kept with the
// data sets of the run (DataSetState::pass). The FIT and SOLVE executors
// share them: the pass loop clears them at the times noted below and its
// callers read them after the pass.
#pragma once
#include <cstdint>

#include "host/tables.h"

// What a pass is for. The letter is kept in ProcState::passLetter while the
// pass runs: the accumulation callback, the special variables and the notes
// of the pass read it there (modpass_letter).
enum class PassLetter : char {
  Cross = 'c',       // the augmented cross-products of the rows (crossMat)
  Objective = 'u',   // the objective only (instrumental methods: instrument columns)
  Statistics = 's',  // the statistics of the finished estimation; the missing-value report
  Residuals = 'e',   // the residuals collected for the error distributions
  Scores = 'n',      // the scores of the error distributions
};

struct PassState {
  // Cleared by every pass.
  uint8_t endOfData;
  uint8_t pad0[3];
  int32_t rowsRead;         // rows read in the pass, start-up rows included
  int32_t startupRows;      // start-up observations processed
  int32_t programStops;     // observations ended by a non-zero execution status
  int32_t used;             // observations accepted by the accumulation
  int32_t rejected;         // DELETEs and rejected observations
  int32_t obsNumber;        // number of the current observation in the data set
  int32_t obsBase;          // added to the observation counter to form obsNumber
  double lastInRangeId;     // id of the last observation inside the RANGE window
  double firstId;           // id of the first row of the pass
  double currentId;         // id of the current row
  // Never cleared by the loop.
  int32_t refUsed;          // largest used count of the current estimation
  int32_t rejectLimit;      // largest rejected count an objective-only pass tolerates
  double outOfRangeLimit;   // input values beyond it become missing
  // Cleared by the first pass of a run only.
  int32_t errorTotal;       // program errors summed over the observations
  int32_t obsWithErrors;    // observations whose execution reported errors
  int32_t obsReported;      // of those, the observations whose errors were reported
  int32_t startupErrors;
  int32_t outOfRange;       // input values set to missing
  int32_t outOfRangePass;   // of those, the ones of the current pass (cleared by every pass)
  // Per observation.
  int32_t obsCounter;       // _OBS_
  int32_t startupPhase;
  int32_t status;           // execution status: 0 clean, 2 DELETE, 3 STOP, 4 ABORT, 5 failure
  int32_t errorCount;       // program errors of the observation
  int32_t obsOk;
  int32_t stopAfter;        // end the pass after this observation
  int32_t okCount;
  int32_t failCount;
  int32_t failReported;     // 10 or more: the per-observation solver reported the failure
  int32_t dynamicFlag;
  int32_t dynamicCount;     // _LAG_ in SOLVE
  int32_t replication;      // _REP_
  int32_t firstObs;         // first-observation number (0: all)
  int32_t obsNotes;         // notes per observation
  int32_t solveReport;
  // Program properties and positioning, set by the executors.
  int32_t startupCount;     // observations run before the first one estimated
  int32_t lagDepth;
  int32_t lagFlag;          // positive: every observation is finished explicitly
  int32_t startupExec;      // start-up observations run the program
  int32_t derivRequest;
  int32_t methodFailed;     // the work of the BY group was abandoned
  int32_t byGroup;          // 1 for the first BY group
  int32_t lastObsPrevGroup; // last observation number of the previous BY group
  int64_t passStartRow;     // table row (1-based) where a pass starts; 0: the group's first
  int32_t rowLength;
  int32_t pad1;
  void* obsBuffer;          // one row of DATA=
  HostBindList* binding;    // the program's data variables bound to their cells
  double** dataCells;       // their value cells
  int32_t nDataCells;
  int32_t nTextCells;       // character data variables bound to their text cells
  HostCursor cursor;
};
