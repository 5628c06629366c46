// Stored-model requests through the command: the store at the end of every
// step answers each request (none is dropped in silence), and a model name
// that is not a valid name is refused before anything runs.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "test/e2e/run_support.h"

namespace {

const std::string kProgram = "model data=data.klein;\n  parms a 0.5;\n  consump = a*gnp;\n";

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A step that asks for a removal or a copy of stored models answers it
// (here: with the reason it cannot be done), a conversion says that it is
// not available (once), each with an error status; a step that asks for
// none of them says nothing about stored models.
TEST(ModelRequests, EveryStepAnswersItsStoreRequests) {
  struct Case {
    std::string program;
    std::string error;   // empty: no error at all
  } cases[] = {
      {kProgram + "  deletemodel mlib.kstore.k1;\nrun;\n",
       "ERROR: DELETEMODEL MLIB.KSTORE.K1: the library MLIB is not assigned; nothing was deleted."},
      {kProgram + "  deletemodel k1;\nrun;\n",
       "ERROR: DELETEMODEL K1 names no model: give library.member.model or MODNAME=; nothing was deleted."},
      {kProgram + "  copymodel model=a.b.c outmodel=d.e.f;\nrun;\n",
       "ERROR: Cannot copy MODEL 'A.B.C' to 'D.E.F' because the library A is not assigned."},
      {kProgram + "  copymodel model=a.b.c;\nrun;\n",
       "ERROR: The COPYMODEL statement needs a source and a destination (MODEL= and OUTMODEL=, or SPEC= and "
       "OUTSPEC=); nothing was copied."},
      {kProgram + "  convert model=a.b.c outmodel=d.e.f;\nrun;\n",
       "ERROR: Cannot convert MODEL 'A.B.C' to 'D.E.F' because the library A is not assigned."},
      {kProgram + "run;\n", ""},
      {kProgram + "  solve consump / out=work.s noprint;\nrun;\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const e2e::Result r = e2e::run(c.program);
    const std::vector<std::string> errors = e2e::lines(r.out, "ERROR:");
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty()) << r.out;
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(count(r.out, "not available"), 0) << r.out;
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{c.error}) << r.out;
      EXPECT_NE(r.status, 0) << r.out;
    }
  }
}

std::string upper(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

// A name with a level that is not a name, or longer than its field (a
// library of 9 characters, a member or model of 33), is refused whole with
// an error naming it, before any task runs; 8 and 32 characters are taken.
TEST(ModelRequests, InvalidModelNamesAreRefusedBeforeAnythingRuns) {
  const std::string m32(32, 'm'), m33(33, 'm');
  struct Case {
    std::string statement;
    std::string bad;   // the option and name the error gives (names of statements in upper case); empty: taken
  } cases[] = {
      {"fit consump / outcat=(mlib.kstore modname=" + m33 + ");", "MODNAME= name " + m33},
      {"fit consump / outcat=(mlib9char.kstore modname=k1);", "OUTCAT= name mlib9char.kstore"},
      {"fit consump / outcat=(_1.kstore modname=k_1);", ""},
      {"deletemodel mlib." + m33 + ".k1;", "DELETEMODEL name MLIB." + upper(m33) + ".K1"},
      {"copymodel model=mlib9char.a.b outmodel=c.d.e;", "COPYMODEL name MLIB9CHAR.A.B"},
      {"fit consump / outcat=(mlib8chr.kstore modname=" + m32 + ");", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const e2e::Result r = e2e::run(kProgram + "  " + c.statement + "\nrun;\n");
    const std::vector<std::string> errors = e2e::lines(r.out, "ERROR:");
    if (c.bad.empty()) {
      // Taken: the FIT runs and only the store says it is not there yet.
      EXPECT_EQ(count(r.out, "not a valid model name"), 0) << r.out;
      EXPECT_FALSE(e2e::lines(r.out, "NOTE: Run group").empty()) << r.out;
      continue;
    }
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_EQ(errors[0].rfind("ERROR: The " + c.bad + " is not a valid model name", 0), 0u) << r.out;
    EXPECT_TRUE(e2e::lines(r.out, "NOTE: Run group").empty()) << r.out;
    EXPECT_NE(r.status, 0) << r.out;
  }
}

// OUTMODEL= on the procedure statement: a level of 33 characters is
// refused before anything runs, and the store then has nothing to answer.
TEST(ModelRequests, OutModelNameIsCheckedWhole) {
  const std::string m33(33, 'm');
  const e2e::Result r =
      e2e::run("model data=data.klein outmodel=mlib.kstore." + m33 + ";\n  parms a 0.5;\n  consump = a*gnp;\n"
               "  fit consump;\nrun;\n");
  EXPECT_EQ(e2e::lines(r.out, "ERROR:").size(), 1u) << r.out;
  EXPECT_EQ(count(r.out, "ERROR: The OUTMODEL= name MLIB.KSTORE." + upper(m33) + " is not a valid model name"), 1)
      << r.out;
  EXPECT_NE(r.status, 0) << r.out;
}

// Through the command a model may be named with three levels wherever a
// stored model's name stands; the request then reaches the store, which
// stores it (OUTCAT= after a FIT, OUTSPEC= alone at the end of the step).
TEST(ModelRequests, ThreeLevelNamesReachTheStore) {
  const std::string mlib = e2e::tempLib({});
  ASSERT_FALSE(mlib.empty());
  const e2e::Result fit =
      e2e::run(kProgram + "  fit consump / outcat=(mlib.kstore.k1 modname=k1);\nrun;\n", "", "--lib mlib=" + mlib);
  EXPECT_EQ(fit.status, 0) << fit.out;
  EXPECT_EQ(count(fit.out, "NOTE: The model K1 was stored in the model description data set MLIB.KSTORE."), 1)
      << fit.out;
  EXPECT_EQ(count(fit.out, "Syntax"), 0) << fit.out;
  const e2e::Result spec = e2e::run(
      "model data=data.klein outspec=(mlib.kstore.s1 modname=s1);\n  parms a 0.5;\n  consump = a*gnp;\nrun;\n", "",
      "--lib mlib=" + mlib);
  EXPECT_EQ(spec.status, 0) << spec.out;
  EXPECT_EQ(count(spec.out, "NOTE: The model S1 was stored in the model description data set MLIB.KSTORE."), 1)
      << spec.out;
  EXPECT_EQ(count(spec.out, "not available"), 0) << spec.out;
}

}  // namespace
