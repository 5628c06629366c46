// One FIT step set up over a CSV member of the stand-in host, as the
// executor sets it up before a BY group's passes: the common fixture of the
// module tests that drive the observation passes or a method family's
// passes on a real table.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/program.h"
#include "host/tables.h"
#include "tarvelix/estimate/estimate.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/estimate/setup/setup.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/runctx.h"
#include "test/minihost/program_support.h"
#include "test/estimate/hosted/fit_run.h"
#include "test/support/standin_tables.h"
#include "test/support/fakehost.h"

// One FIT step over a CSV member WORK.D: the table opened (with a BY list
// when given), the program compiled against its columns, the setup run,
// the work areas of the passes made and the first BY group begun.
struct PassRun : FitRunRecords {
  using Parms = std::vector<std::pair<std::string, double>>;
  using Options = std::function<void(PassRun&)>;

  FakeHost host;
  progtest::Model m;
  standin::Work work;
  HostTable* table = nullptr;

  // The run of the pass tests: VARDEF=DF, its directory named tvx-passes-.
  PassRun(const std::string& csv, const std::string& text, const Parms& parms, const char* by = nullptr,
          Options options = nullptr)
      : PassRun("tvx-passes-", "DF", csv, text, parms, by, std::move(options)) {}

  // `options` sets the statement's options after the variables are
  // classified and before the setup reads them.
  PassRun(const std::string& workPrefix, const char* varDef, const std::string& csv, const std::string& text,
          const Parms& parms, const char* by, Options options)
      : work(host, workPrefix) {
    std::ofstream(work.root / "d.csv") << csv;
    table = standin::openMember('D', by);
    const std::vector<std::string> cols = tableColumns(table);
    for (const auto& [n, v] : parms) m.P().declare(minihost::program::Decl::Parms, n, v, true, "");
    m.P().bindData(cols);
    EXPECT_EQ(m.compile(text), 0) << text;
    wire(host, m);
    std::memset(opts.varDef, ' ', 8);
    std::memcpy(opts.varDef, varDef, std::min<size_t>(std::strlen(varDef), 8));
    useTable(host, table);
    modrun_declspecvars(&run);
    modlist_classify(&run);
    if (options) options(*this);
    zeltset_build(&run);
    EXPECT_EQ(ps.stop, 0);
    fit.current = &fit.prob[kProbMain];
    passLimits();
    PassState& p = ds.pass;
    p.lagDepth = ps.maxLag;
    p.lagFlag = ps.maxLag > 0;
    EXPECT_EQ(zeltobs_workareas(&run), 0);
    EXPECT_EQ(qzTableGroupNext(table), 1);
  }
  ~PassRun() {
    modfit_finish(&run);
    zeltset_release(&run);
    for (SymbolList& l : ps.modelLists) qzSymListFree(&l);
    for (SymbolList* l : {&opts.eqList, &opts.parmList, &opts.instList, &opts.excludeList}) qzSymListFree(l);
  }
  FitProblem& P() { return *fit.current; }
  PassState& pass() { return ds.pass; }
  void setParm(const std::string& n, double v) { *m.sym(n)->value = v; }
  // The texts of the notes the step wrote with that message number.
  std::vector<std::string> noteTexts(int number) {
    std::vector<std::string> v;
    for (const auto& s : host.sent)
      if (s.id == 358)
        for (const auto& t : s.texts)
          if (t.find("(235, " + std::to_string(number) + ")") != std::string::npos || t.rfind(std::to_string(number) + ":", 0) == 0)
            v.push_back(t);
    return v;
  }
};
