// A model program whose compiled form is used again after its first
// compilation: LISTCODE and LISTDER listings, a FIT then a SOLVE then a FIT
// in one run group, a second run group adding a statement and solving
// again, the program stored (OUTMODEL=) and loaded by a later step that adds
// statements of its own and solves, with program-error notes that name the
// line and column of the failing operation. The whole output (listing and
// log), the exit status and every data set written must be those recorded in
// data/program_seams_expected.txt (made by
// data/make_program_seams_expected.sh with the release build before the
// compiler's records were made smaller).
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "test/e2e/run_support.h"

namespace {

const std::string kData = std::string(TVX_SOURCE_DIR) + "/test/e2e/data/";

// The first line where a and b differ, for the failure message.
std::string firstDifference(const std::string& a, const std::string& b) {
  std::istringstream ia(a), ib(b);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool ha = (bool)std::getline(ia, la), hb = (bool)std::getline(ib, lb);
    if (!ha && !hb) return "none";
    if (!ha || !hb || la != lb)
      return "line " + std::to_string(line) + ":\n  got:      " + (ha ? la : "<end>") + "\n  expected: " + (hb ? lb : "<end>");
  }
}

}  // namespace

TEST(ProgramSeams, ListingsLaterTasksRunGroupsAndStoredModelsGiveTheRecordedOutput) {
  const std::string file = kData + "program_seams.tvx";
  const std::string expected = e2e::readFile(kData + "program_seams_expected.txt");
  ASSERT_FALSE(expected.empty());
  const std::string work = e2e::tempLib({});
  const e2e::Result r = e2e::run("", file, "--work " + work, 300);
  std::string got = r.out;
  for (size_t at; (at = got.find(file)) != std::string::npos;) got.replace(at, file.size(), "PROGRAM");
  got += "--- status " + std::to_string(r.status) + "\n";
  for (const char* m : {"E1", "E2", "S1", "S2", "S3"}) {
    const std::string set = e2e::readFile(work + "/" + m + ".csv");
    EXPECT_FALSE(set.empty()) << m;
    got += std::string("--- ") + m + ".csv\n" + set;
  }
  // The parts the test is about are there (so that the recorded output
  // cannot have lost them unnoticed).
  for (const char* part : {"Code Listing", "Derivatives of the equations by the solve variables",
                           "Derivatives of the equations by the parameters", "Run group 2 has 1 new task",
                           "was loaded from", "Invalid argument to function LOG at line"})
    EXPECT_NE(expected.find(part), std::string::npos) << part;
  EXPECT_EQ(got, expected) << "first difference: " << firstDifference(got, expected);
}
