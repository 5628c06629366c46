// Decoded statement options. PrintSettings holds the print, listing,
// output-variable and integration settings of a statement; StmtOptions the
// fitting options of a FIT; SolveOptions the simulation options of a SOLVE.
// The procedure statement and RESET set the defaults; every FIT and SOLVE
// starts from them and keeps its own copy in its TaskRecord.
//
// Fields that no option sets yet keep the zero of a fresh run context unless
// the run-context creation gives them another default.
#pragma once
#include <cstdint>

struct PrintSettings {
  uint8_t listProgram;
  uint8_t listXref;
  uint8_t listDep;
  uint8_t blockAnalysis;
  uint8_t listCode;
  uint8_t noStore;
  uint8_t memoryUse;        // MEMORYUSE; also set after a failed allocation
  uint8_t roleIsDependent;
  uint8_t missingPairwise;
  uint8_t noPrint;
  uint8_t debugProgram;
  uint8_t debugDeriv;
  uint8_t debugParse;
  uint8_t pad[3];
  double singular;
};

struct StmtOptions {
  int32_t method;
  int32_t reserved;
};

struct SolveOptions {
  int32_t solveMethod;      // 1 NEWTON, 2 SEIDEL, 3 JACOBI, 5 INTERIOR, 6 ACTIVE, other ONEPASS
  int32_t reserved;
};
