// The statement-insert buffer: generated text becomes the program's
// __PROCINSERT__ statements.
#include "minihost/program/insert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "minihost/core/host.h"
#include "minihost/program/program.h"
#include "test/minihost/parse_support.h"

namespace {

// Holds a program handle in its own storage: the service builds the program in `mem` and the
// destructor takes it down before that storage goes. Since `h` points into `mem`, a Prog has to
// stay where it was made and not be copied.
struct Prog {
  alignas(16) unsigned char mem[kProgramHandleBytes] = {};
  ProgramHandle* h = reinterpret_cast<ProgramHandle*>(mem);
  Prog() {
    minihost::insertTablesSet(&parsetest::tables());
    EXPECT_EQ(minihost::procedureProgramService().create(h), 0);
  }
  ~Prog() { minihost::procedureProgramService().destroy(h); }
  minihost::program::Program* p() { return minihost::program::programOf(h); }
};

// The length passed leaves out the terminating null.
int append(HostCodeBuffer* b, const char* t) { return minihost::kSubmit.codeBufferAppend(b, t, (int32_t)std::strlen(t)); }

}  // namespace

TEST(InsertBuffer, SubmittedTextBecomesProcInsertStatements) {
  Prog pr;
  EXPECT_EQ(minihost::lastCreatedProgram(), pr.h);
  // Starts at -1 so that the 0 expected below can only have been written by codeBufferCreate.
  int32_t pending = -1;
  HostCodeBuffer* b = minihost::kSubmit.codeBufferCreate(pr.h, &pending);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(pending, 0);
  append(b, "__PROCINSERT__;");
  append(b, "h.y = s2;");
  append(b, "eq._moment_1 = (y * lag2(y))**1 - (pred.y * lag2(pred.y))**1;");
  append(b, "__PROCINSERT__;");
  // Asking again while text waits says so; the caller submits first.
  EXPECT_EQ(minihost::kSubmit.codeBufferCreate(pr.h, &pending), b);
  EXPECT_EQ(pending, 1);
  EXPECT_EQ(minihost::kSubmit.codeBufferSubmit(b), 0);
  // Four pieces were appended, two of them markers, which leaves the two assignments.
  ASSERT_EQ(pr.p()->procInsert.size(), 2u);   // the markers are not statements of their own
  EXPECT_EQ(pr.p()->procInsert[0]->kind, minihost::parse::kStAssign);
  EXPECT_EQ(minihost::insertFlush(pr.h), 0);  // nothing left
  // The text can still be read back after the submit has turned it into statements.
  EXPECT_NE(minihost::insertText(pr.h).find("h.y = s2;"), std::string::npos);
}

TEST(InsertBuffer, TextThatDoesNotParseFails) {
  Prog pr;
  int32_t pending = 0;
  HostCodeBuffer* b = minihost::kSubmit.codeBufferCreate(pr.h, &pending);
  append(b, "h.y = = ;");
  // Taken just before the submit, so the test needs only a rise and not a count starting at zero.
  const int errors = minihost::counters().errors;
  EXPECT_NE(minihost::kSubmit.codeBufferSubmit(b), 0);
  EXPECT_GT(minihost::counters().errors, errors);
  EXPECT_TRUE(pr.p()->procInsert.empty());
}
