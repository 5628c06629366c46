// A dependency analysis run over a DepProgram: the run context with its
// procedure and solve options, and small systems of equations EQk over
// variables Xj.
#pragma once
#include <string>
#include <vector>

#include "host/program.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "test/structure/dep_program.h"
#include "test/support/fakehost.h"

struct Lists {
  std::vector<SymbolRecord*> e, v;
  SymbolList E() { return SymbolList{(int32_t)e.size(), e.data(), nullptr}; }
  SymbolList V() { return SymbolList{(int32_t)v.size(), v.data(), nullptr}; }
};

struct DepRun {
  FakeHost host;
  DepProgram prog{host};
  ProcState ps{};
  SolveOptions sopts{};
  ProgramHandle handle{};
  RunContext run{};
  DepRun() {
    run.ps = &ps;
    run.sopts = &sopts;
    run.program = &handle;
  }
  // Equation k is named "EQk" and uses the listed variables.
  Lists system(int nVar, const std::vector<std::vector<int>>& uses) {
    Lists l;
    for (int j = 0; j < nVar; ++j) l.v.push_back(prog.sym("X" + std::to_string(j)));
    for (size_t k = 0; k < uses.size(); ++k) {
      SymbolRecord* e = prog.sym("EQ" + std::to_string(k));
      for (int j : uses[k]) prog.deps[e].push_back(j >= 0 ? l.v[(size_t)j] : prog.sym("OTHER"));
      l.e.push_back(e);
    }
    return l;
  }
};
