// Execution copies of a compiled program and the per-thread log capture:
// a copy continues from its source's state, owns every cell it writes, and
// runs on another thread beside its source with the same results as a
// program run alone; the log lines of a worker thread are kept in order
// and written when the owner replays them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "host/threadext.h"
#include "minihost/ext/threadext.h"
#include "minihost/program/program.h"
#include "test/minihost/program_support.h"

using progtest::LogCapture;
using progtest::Model;

namespace {

const HostThreadExt& X() { return *minihost::threadExtension(); }

// Lags, a retained sum, a temporary array, a user function, a character
// variable and a program error (1 / x at x = 0).
const char* const kText =
    "retain c 0;\n"
    "array w[3] _temporary_ (2 3 4);\n"
    "function f(v); return(v * 2); endsub;\n"
    "length s $ 6;\n"
    "c = c + x;\n"
    "l = lag2(x);\n"
    "w[1] = w[1] + 1;\n"
    "y = f(x) + w[2] * c + l + w[1];\n"
    "r = 1 / x;\n"
    "if x > 2 then s = 'big'; else s = 'small';\n";

struct Copy {
  const HostProgram& S = minihost::kProgram;
  ProgramHandle h{};
  int32_t errors = 0;
  ~Copy() { S.destroy(&h); }
  SymbolRecord* sym(const char* n) { return S.symFind(n, (int32_t)std::strlen(n), &h); }
  int obs() {
    const int rc = S.exec(nullptr, nullptr, nullptr, 0, 0, 0, 1, 1, &errors, 0, &h);
    S.execFinish(&h);
    return rc;
  }
};

// One observation's results: y, l, r and the text of s.
struct Row {
  double y, l, r;
  std::string s;
  bool operator==(const Row& o) const {
    auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    return same(y, o.y) && same(l, o.l) && same(r, o.r) && s == o.s;
  }
};

template <class Runner>
Row step(Runner& m, SymbolRecord* x, double xv) {
  *x->value = xv;
  m.obs();
  auto text = [&](const char* n) {
    SymbolRecord* s = m.sym(n);
    std::string t(s->text, (size_t)s->length);
    return t.substr(0, t.find_last_not_of(' ') + 1);
  };
  return {*m.sym("Y")->value, *m.sym("L")->value, *m.sym("R")->value, text("S")};
}

double input(int i, int salt) { return (double)((i * 7 + salt) % 5); }

// The rows of a program run alone on n inputs.
std::vector<Row> alone(int n, int salt) {
  Model m;
  EXPECT_EQ(m.compile(kText), 0);
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) rows.push_back(step(m, m.sym("X"), input(i, salt)));
  return rows;
}

}  // namespace

TEST(ProgramClone, ContinuesFromTheSourceAndOwnsItsCells) {
  LogCapture log;
  Model m;
  ASSERT_EQ(m.compile(kText), 0);
  const std::vector<Row> ref = alone(8, 1);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(step(m, m.sym("X"), input(i, 1)), ref[(size_t)i]) << i;
  Copy c;
  ASSERT_EQ(X().programClone(&m.h, &c.h), 0);
  // The same symbols in the same order, each with a cell of its own.
  SymbolRecord* a = m.S.symFirst(&m.h);
  SymbolRecord* b = c.S.symFirst(&c.h);
  for (; a && b; a = a->next, b = b->next) {
    EXPECT_STREQ(a->name, b->name);
    EXPECT_EQ(X().cloneSym(&c.h, a), b) << a->name;
    if (a->value) {
      EXPECT_NE(a->value, b->value) << a->name;
      EXPECT_TRUE(*a->value == *b->value || (std::isnan(*a->value) && std::isnan(*b->value))) << a->name;
    }
    if (a->text) {
      EXPECT_NE(a->text, b->text) << a->name;
    }
  }
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  // The copy goes on where the source stood (lags, retained sum, array);
  // the source, run meanwhile on other inputs, does not disturb it.
  for (int i = 4; i < 8; ++i) {
    step(m, m.sym("X"), 100.0 + i);
    EXPECT_EQ(step(c, c.sym("X"), input(i, 1)), ref[(size_t)i]) << i;
  }
  // A pointer that is not one of the source's symbols has no copy.
  EXPECT_EQ(X().cloneSym(&c.h, c.sym("Y")), nullptr);
  EXPECT_EQ(X().cloneSym(&m.h, m.sym("Y")), nullptr);
}

TEST(ProgramClone, ModuleCellsStayBoundUntilRebound) {
  Model m;
  ASSERT_EQ(m.compile("y = a * x;"), 0);
  double shared = 3, mine = 5;
  ASSERT_EQ(m.S.symStorageBind(m.sym("A"), &shared, 1, &m.h), 0);
  Copy c;
  ASSERT_EQ(X().programClone(&m.h, &c.h), 0);
  EXPECT_EQ(c.sym("A")->value, &shared);
  *c.sym("X")->value = 2;
  c.obs();
  EXPECT_EQ(*c.sym("Y")->value, 6);
  ASSERT_EQ(c.S.symStorageBind(c.sym("A"), &mine, 1, &c.h), 0);
  c.obs();
  EXPECT_EQ(*c.sym("Y")->value, 10);
  m.set("X", 2);
  m.obs();
  EXPECT_EQ(m.get("Y"), 6);
}

TEST(ProgramClone, RefusesWhatACopyCannotDo) {
  Model m;
  Copy none;
  // Nothing compiled yet.
  EXPECT_NE(X().programClone(&m.h, &none.h), 0);
  EXPECT_EQ(none.h.host, nullptr);
  Model bad;
  {
    LogCapture log;
    ASSERT_NE(bad.compile("y = ;"), 0);
  }
  EXPECT_NE(X().programClone(&bad.h, &none.h), 0);
  ASSERT_EQ(m.compile("y = a * x;"), 0);
  EXPECT_NE(X().programClone(&m.h, &m.h), 0);
  Copy c;
  ASSERT_EQ(X().programClone(&m.h, &c.h), 0);
  // The handle is in use now.
  EXPECT_NE(X().programClone(&m.h, &c.h), 0);
  EXPECT_NE(c.S.codeGen(&c.h), 0);
  EXPECT_NE(c.S.sectionAdd(kSectionModel, "", "z = 1;", 6, &c.h), 0);
  EXPECT_NE(c.S.declare('p', "A", 1, 1.0, 1, nullptr, &c.h), 0);
  const HostProgram& full = minihost::programService();
  SymbolList rows{}, cols{};
  SparsePattern pat{};
  EXPECT_NE(full.derivSetup(&pat, &rows, &cols, 0, 0, 0, nullptr, &c.h), 0);
  // It still runs.
  *c.sym("A")->value = 4;
  *c.sym("X")->value = 2;
  EXPECT_EQ(c.obs(), kExecClean);
  EXPECT_EQ(*c.sym("Y")->value, 8);
}

// The source on this thread and three copies on three others, each on its
// own inputs, give what a program run alone gives; the copies' program
// notes are kept by their captures and written, in order, on replay.
TEST(ProgramClone, CopiesRunOnThreadsBesideTheSource) {
  LogCapture log;
  constexpr int kObs = 4000;
  constexpr int kCopies = 3;
  std::vector<std::vector<Row>> ref;
  for (int k = 0; k <= kCopies; ++k) ref.push_back(alone(kObs, k));
  Model m;
  ASSERT_EQ(m.compile(kText), 0);
  std::vector<Copy> copies(kCopies);
  for (Copy& c : copies) ASSERT_EQ(X().programClone(&m.h, &c.h), 0);
  const std::string before = log.text();
  std::vector<std::vector<Row>> got(kCopies + 1);
  std::vector<HostLogCapture*> captures(kCopies, nullptr);
  std::vector<std::thread> threads;
  for (int k = 0; k < kCopies; ++k)
    threads.emplace_back([&, k] {
      captures[(size_t)k] = X().captureBegin();
      Copy& c = copies[(size_t)k];
      SymbolRecord* x = c.sym("X");
      for (int i = 0; i < kObs; ++i) got[(size_t)k + 1].push_back(step(c, x, input(i, k + 1)));
      X().captureEnd(captures[(size_t)k]);
    });
  SymbolRecord* x = m.sym("X");
  HostLogCapture* mine = X().captureBegin();
  for (int i = 0; i < kObs; ++i) got[0].push_back(step(m, x, input(i, 0)));
  X().captureEnd(mine);
  for (std::thread& t : threads) t.join();
  for (int k = 0; k <= kCopies; ++k) EXPECT_TRUE(got[(size_t)k] == ref[(size_t)k]) << k;
  // Nothing reached the log while the captures held the lines.
  EXPECT_EQ(log.text(), before);
  int64_t total = X().captureCount(mine);
  for (HostLogCapture* c : captures) total += X().captureCount(c);
  EXPECT_GT(total, 0);
  X().captureReplay(mine);
  for (HostLogCapture* c : captures) X().captureReplay(c);
  const std::string after = log.text().substr(before.size());
  size_t lines = 0;
  for (char ch : after) lines += ch == '\n';
  EXPECT_EQ((int64_t)lines, total);
  EXPECT_NE(after.find("Division by zero"), std::string::npos) << after;
  X().captureFree(mine);
  for (HostLogCapture* c : captures) X().captureFree(c);
}

TEST(LogCapture, KeepsTheThreadsLinesInOrderUntilReplayed) {
  LogCapture log;
  const int64_t warningsBefore = minihost::counters().warnings;
  HostLogCapture* cap = nullptr;
  std::thread worker([&] {
    cap = X().captureBegin();
    minihost::logLine(MsgSeverity::Note, "first");
    minihost::logLine(MsgSeverity::Warning, "second");
    minihost::logLine(MsgSeverity::Note, "third");
    X().captureEnd(cap);
    // After the end the thread writes to the log again.
    minihost::logLine(MsgSeverity::Note, "direct");
  });
  worker.join();
  // Lines of this thread were never captured.
  minihost::logLine(MsgSeverity::Note, "owner");
  EXPECT_EQ(log.text(), "NOTE: direct\nNOTE: owner\n");
  EXPECT_EQ(minihost::counters().warnings, warningsBefore);
  EXPECT_EQ(X().captureCount(cap), 3);
  X().captureReplay(cap);
  EXPECT_EQ(log.text(), "NOTE: direct\nNOTE: owner\nNOTE: first\nWARNING: second\nNOTE: third\n");
  EXPECT_EQ(minihost::counters().warnings, warningsBefore + 1);
  // Replaying empties the capture; ending it twice or freeing null is harmless.
  EXPECT_EQ(X().captureCount(cap), 0);
  X().captureReplay(cap);
  X().captureEnd(cap);
  EXPECT_EQ(log.text(), "NOTE: direct\nNOTE: owner\nNOTE: first\nWARNING: second\nNOTE: third\n");
  X().captureFree(cap);
  X().captureFree(nullptr);
}

TEST(ThreadExtension, IsLoadedByName) {
  EXPECT_EQ(minihost::kExt.load(u"qzethrd", 7, 0), minihost::threadExtension());
  EXPECT_EQ(minihost::kExt.load(u"QZETHRD", 7, 0), minihost::threadExtension());
  const HostThreadExt& x = X();
  for (const void* f : {(const void*)x.programClone, (const void*)x.cloneSym, (const void*)x.tableViewOpen,
                        (const void*)x.captureBegin, (const void*)x.captureEnd, (const void*)x.captureReplay,
                        (const void*)x.captureCount, (const void*)x.captureFree})
    EXPECT_NE(f, nullptr);
}
