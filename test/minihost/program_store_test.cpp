// The program store: the stored form of a compiled program written through
// the module's record sink, and a failing sink ending the store.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/program.h"
#include "test/minihost/program_support.h"

using progtest::Model;

namespace {

// A sink that writes every call as a line of text, so that a test reads
// the records as they were written; failAt makes the n-th call (from 1)
// return a status.
struct Recorder {
  std::vector<std::string> lines;
  int calls = 0;
  int failAt = 0;
  // Counts every sink call and returns 77 on the one numbered failAt. Counting starts at 1, so the
  // default 0 never matches and the sink keeps succeeding.
  int hit() { return ++calls == failAt ? 77 : 0; }

  // The sink table holds plain function pointers, so the callbacks are static and find their
  // Recorder through the writer pointer. Each one logs its line before hit(), so the failing call
  // is recorded too.
  static Recorder& of(void* w) { return *static_cast<Recorder*>(w); }
  static int begin(void* w, const char* o, const char* t, const char* s, const char* n) {
    of(w).lines.push_back(std::string("rec ") + o + "/" + t + "/" + (s ? s : "") + "/" + (n ? n : ""));
    return of(w).hit();
  }
  static int listBeg(void* w, const char* n) {
    of(w).lines.push_back(std::string("list ") + n);
    return of(w).hit();
  }
  static int listEnd(void* w) {
    of(w).lines.push_back("end");
    return of(w).hit();
  }
  static int str(void* w, const char* n, const char* t, int64_t len) {
    // A negative length means the text ends at its terminator; otherwise exactly len bytes are
    // taken.
    of(w).lines.push_back(std::string("S ") + n + "=" + (len < 0 ? std::string(t) : std::string(t, (size_t)len)));
    return of(w).hit();
  }
  static int num(void* w, const char* n, double v) {
    // A missing value is written as a period. Others get the six decimals of to_string, so 2.5
    // reads 2.500000.
    of(w).lines.push_back(std::string("N ") + n + "=" + (ismissing(v) ? std::string(".") : std::to_string(v)));
    return of(w).hit();
  }
  static int recEnd(void* w) {
    of(w).lines.push_back("write");
    return of(w).hit();
  }
  // The table carries this as its writer, so the Recorder must stay in place for as long as the
  // sink is used.
  ProgramRecordSink sink() { return ProgramRecordSink{this, begin, listBeg, listEnd, str, num, recEnd}; }
};

// Adds its line directly without hit(), so it does not count as a sink call.
int addFitData(void* arg, void* writer) {
  auto* r = static_cast<Recorder*>(writer);
  r->lines.push_back(std::string("S FitData=") + static_cast<const char*>(arg));
  return 0;
}

TEST(ProgramStore, WritesHeaderDeclarationsAndSourceInOrder) {
  Model m;
  const auto& S = m.S;
  ASSERT_EQ(S.declare('e', "y", 1, 0, 0, nullptr, &m.h), 0);
  ASSERT_EQ(S.declare('x', "x", 1, 0, 0, nullptr, &m.h), 0);
  // The number after the value tells whether there is one: a is declared with 1 and gets a Value
  // line, b with 0 and gets none.
  ASSERT_EQ(S.declare('p', "a", 1, 2.5, 1, nullptr, &m.h), 0);
  ASSERT_EQ(S.declare('p', "b", 1, 0, 0, nullptr, &m.h), 0);
  ASSERT_EQ(S.declare('l', "y", 1, 0, 0, "Output <& \"y\"", &m.h), 0);
  ASSERT_EQ(m.compile("y = a + b * x;"), 0);
  ASSERT_EQ(S.sectionAdd(kSectionTest, "t1", "t1 = a - b;", 11, &m.h), 0);

  Recorder r;
  const ProgramRecordSink sink = r.sink();
  const char label[] = "Klein C";
  char data[] = "WORK.KLEIN";
  // The callback runs while the Program list is still open, which puts FitData after Group and
  // before the end of the list.
  ASSERT_EQ(S.store(&m.h, &sink, "Model", label, 7, 0, "grp", 3, 1, data, addFitData), 0);
  const std::vector<std::string> want = {
      "rec MODEL/Program/Model/", "list Program", "S Kind=Model", "S Label=Klein C", "S Group=grp",
      "S FitData=WORK.KLEIN", "end", "write",
      "rec MODEL/ProgramDecl//", "list ProgramDecl",
      "list Decl", "S Kind=e", "S Name=y", "end",
      "list Decl", "S Kind=x", "S Name=x", "end",
      "list Decl", "S Kind=p", "S Name=a", "N Value=2.500000", "end",
      "list Decl", "S Kind=p", "S Name=b", "end",
      "list Decl", "S Kind=l", "S Name=y", "S Label=Output <& \"y\"", "end",
      "end", "write",
      "rec MODEL/ProgramSource/Model/", "list ProgramSource", "S Text=y = a + b * x;", "end", "write",
      "rec MODEL/ProgramSource/Test/", "list ProgramSource", "S Text=t1 = a - b;", "end", "write",
  };
  EXPECT_EQ(r.lines, want);
}

TEST(ProgramStore, SpecWithoutLabelOrGroupOrDeclarations) {
  Model m;
  ASSERT_EQ(m.compile("y = 2 * x;"), 0);
  Recorder r;
  const ProgramRecordSink sink = r.sink();
  // An empty label and a null group leave out their lines, and with nothing declared the whole
  // ProgramDecl record is absent.
  ASSERT_EQ(m.S.store(&m.h, &sink, "Spec", "", 0, 0, nullptr, 0, 1, nullptr, nullptr), 0);
  const std::vector<std::string> want = {
      "rec MODEL/Program/Spec/", "list Program", "S Kind=Spec", "end", "write",
      "rec MODEL/ProgramSource/Model/", "list ProgramSource", "S Text=y = 2 * x;", "end", "write",
  };
  EXPECT_EQ(r.lines, want);
}

// A failing sink or callback ends the store at once with its status: the
// module discards what was written.
TEST(ProgramStore, FirstFailureEndsTheStoreWithItsStatus) {
  Model m;
  ASSERT_EQ(m.S.declare('p', "a", 1, 1, 1, nullptr, &m.h), 0);
  ASSERT_EQ(m.compile("y = a * x;"), 0);
  // The full store takes 19 calls. The chosen ones fail in turn at the first record, the Kind
  // text, the start of a Decl list, its end, and the end of the source list.
  for (int failAt : {1, 3, 8, 12, 18}) {
    Recorder r;
    r.failAt = failAt;
    const ProgramRecordSink sink = r.sink();
    EXPECT_EQ(m.S.store(&m.h, &sink, "Model", nullptr, 0, 0, nullptr, 0, 1, nullptr, nullptr), 77) << failAt;
    EXPECT_EQ(r.calls, failAt) << "no call after the failing one";
  }
  Recorder r;
  const ProgramRecordSink sink = r.sink();
  // The callback's own status, 5, becomes the result, and neither the list end nor the write
  // follows the Kind line.
  auto failing = [](void*, void*) { return 5; };
  EXPECT_EQ(m.S.store(&m.h, &sink, "Model", nullptr, 0, 0, nullptr, 0, 1, nullptr, failing), 5);
  EXPECT_EQ(r.lines.back(), "S Kind=Model");
}

TEST(ProgramStore, RefusesAnIncompleteSinkOrNoProgram) {
  Model m;
  ASSERT_EQ(m.compile("y = x;"), 0);
  Recorder r;
  ProgramRecordSink sink = r.sink();
  // This program declares no values, so the missing callback would not be needed; the sink must be
  // checked as a whole before the first record is written.
  sink.number = nullptr;
  EXPECT_NE(m.S.store(&m.h, &sink, "Model", nullptr, 0, 0, nullptr, 0, 1, nullptr, nullptr), 0);
  EXPECT_TRUE(r.lines.empty());
  const ProgramRecordSink full = r.sink();
  ProgramHandle none{};
  EXPECT_NE(m.S.store(&none, &full, "Model", nullptr, 0, 0, nullptr, 0, 1, nullptr, nullptr), 0);
  EXPECT_NE(m.S.store(&m.h, nullptr, "Model", nullptr, 0, 0, nullptr, 0, 1, nullptr, nullptr), 0);
  EXPECT_TRUE(r.lines.empty());
}

}  // namespace
