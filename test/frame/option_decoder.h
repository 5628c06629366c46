// A statement's option records decoded as the procedure decodes them, on
// records wired as a step wires them: the common fixture of the tests of
// the option decoder and of the tables it reads.
#pragma once
#include <algorithm>
#include <cstring>

#include "host/parser.h"
#include "tarvelix/frame/modopts.h"
#include "tarvelix/frame/runctx.h"
#include "test/support/fakehost.h"
#include "test/support/fakeprogram.h"

namespace tvxtest {

// The records of one statement and its step, with a fake host and program;
// apply() hands one option record to the decoder.
struct OptionDecoder {
  FakeHost host;
  FakeProgram prog{host};
  ProcState ps{};
  DataSetState ds{};
  StmtOptions opts{}, defOpts{};
  SolveOptions sopts{}, defSopts{};
  ProgramHandle handle{};
  RunContext run{};
  StmtData data{};
  StmtNode node{};
  OptionDecoder() {
    run.ps = &ps;
    run.ds = &ds;
    run.opts = &opts;
    run.defOpts = &defOpts;
    run.sopts = &sopts;
    run.defSopts = &defSopts;
    run.pool = host.newPool();
    run.program = &handle;
    node.data = &data;
    host.catalogue[{235, 616}] = "Endogenous";
    host.catalogue[{235, 617}] = "Dependent";
  }
  // A keyword option (a constant), a number or a name.
  void flag(int code, int v) { apply(code, kOptConst, v); }
  void apply(int code, int kind, double v, const char* name = nullptr) {
    OptionRecord o{};
    o.code = code;
    o.kind = kind;
    if (kind == kOptConst) o.value.constant = (int32_t)v;
    else if (kind == kOptName) {
      std::memset(o.value.name, ' ', 40);
      const size_t n = std::strlen(name);
      std::memcpy(o.value.name, name, std::min<size_t>(n, 40));
      if (n > 40) {
        o.text = name;
        o.textLen = (int32_t)n;
      }
    } else o.value.number = v;
    modopts_apply(&run, &o, &node);
  }
  void name(int code, const char* text) { apply(code, kOptName, 0, text); }
};

}  // namespace tvxtest
