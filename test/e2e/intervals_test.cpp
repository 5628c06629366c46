// Time intervals through the command: the FIT's INTERVAL= option parsed and
// refused with its reason, custom intervals read from CSV data sets named
// by the INTERVALDS option, and ID and RANGE on date values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

namespace fs = std::filesystem;

// Runs the command on one small regression over quarterly sales data and checks how it treats the
// interval, the custom interval list and the date range it is given. SetUp gives each test its own
// library of CSV files, and fit() builds a program from its arguments and runs it with that
// library assigned as cal. The tests then read the printed text for error lines and for two marker
// phrases, kInvalid for a refusal and kSetUp for a fit that got under way. Estimates come from the
// JSON through olsRow() and are held against reference().
class IntervalCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories; clearing it first removes what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("tvx-e2e-int-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Quarters of 1960 and 1961 as day numbers (day 0 is 1 January 1960).
    fs::copy_file(fs::path(TVX_SOURCE_DIR) / "test/e2e/data/quarterly.csv", dir_ / "sales.csv");
    // The periods join without gaps, each begin one past the end before it. 1960 is a leap year,
    // so its four seasons fill days 0 to 365; the list stops at day 546, 30 June 1961, before the
    // sales data does.
    write("fiscal", "begin,end,season\n0,90,1\n91,181,2\n182,273,3\n274,365,4\n366,455,1\n456,546,2\n");
    // Two data sets that cannot serve: this one has START where BEGIN is looked for, the next has
    // the right header but no rows.
    write("nobegin", "start,end\n0,90\n");
    write("empty", "begin,end\n");
  }
  // Also runs after a failed ASSERT in the test body, so a failing test leaves no directory
  // behind.
  void TearDown() override { fs::remove_all(dir_); }
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the command reads it.
  void write(const std::string& member, const std::string& text) { std::ofstream(dir_ / (member + ".csv")) << text; }

  // An empty intervalds leaves the option out of the command line, and an empty range leaves the
  // RANGE statement out of the program. The default range runs from day 0 to day 730, both years
  // in full.
  e2e::Result fit(const std::string& interval, const std::string& intervalds,
                  const std::string& range = "range date = '1jan1960'd to '31dec1961'd;") {
    // The interval goes in unquoted, so the command's own parser meets malformed values just as a
    // user would write them.
    const std::string program = "model data=cal.sales;\n   parms a b;\n   y = a + b * x;\n   id date;\n   " + range +
                                "\n   fit y / interval=" + interval + ";\nrun;\nquit;\n";
    // The single quotes keep the blanks and parentheses of an INTERVALDS list together as one
    // argument.
    std::string args = "--lib cal=" + dir_.string();
    if (!intervalds.empty()) args += " --option 'INTERVALDS=" + intervalds + "'";
    return e2e::runJson(program, "", args);
  }
  fs::path dir_;
};

// Estimate and standard error of a parameter in the OLS estimates table.
std::pair<double, double> olsRow(const std::string& json, const std::string& parm) {
  for (const e2e::TableRow& r : e2e::table(json, "ParameterEstimates", "OLS").rows)
    if (r.text.at("Parameter") == parm) return {r.num.at("Estimate"), r.num.at("StdErr")};
  // NAN fails every EXPECT_NEAR, so a missing table or parameter cannot pass as a match.
  return {NAN, NAN};
}

// "case parameter estimate stderr" lines computed by make_interval_reference.R.
std::map<std::string, std::pair<double, double>> reference() {
  // A file that does not open yields an empty map; the size check in
  // FitWithIdAndAnIntervalEstimates and the at() lookups then fail.
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/interval_reference.txt");
  std::map<std::string, std::pair<double, double>> m;
  std::string c, p;
  double e, se;
  while (in >> c >> p >> e >> se) m[c + " " + p] = {e, se};
  return m;
}

// One good custom interval and three bad ones. No file is written for CAL.NOSUCH, which makes GONE
// the missing data set.
const std::string kCustom = "(FISCAL=CAL.FISCAL NOBEGIN=CAL.NOBEGIN EMPTY=CAL.EMPTY GONE=CAL.NOSUCH)";
// Serves as the sign that a fit passed its option checks and reached its set-up.
const std::string kSetUp = "The Equation to Estimate is";
const std::string kInvalid = " is not a valid interval: ";

// The shift limit is the multiplier times the periods of the interval: MONTH2 allows shifts 1 and
// 2, so MONTH2.3 is refused while QTR2.2 passes. The last value has 22 characters, one over the
// limit, and the message shows its first 21 followed by dots.
TEST_F(IntervalCommand, FitAcceptsIntervalsAndRefusesOthersWithTheReason) {
  const struct {
    const char* interval;
    const char* error;  // null: accepted
  } cases[] = {
      {"MONTH", nullptr},
      {"QTR2.2", nullptr},
      {"WEEKDAY17W", nullptr},
      {"DTHOUR", nullptr},
      {"3", nullptr},
      {"FISCAL", nullptr},
      {"FISCAL2.2", nullptr},
      {"MONTH2.3",
       "ERROR: The INTERVAL= value MONTH2.3 is not a valid interval: the shift must be a whole number from 1 up to the "
       "multiplier times the periods of the interval."},
      {"FISCAL2.3",
       "ERROR: The INTERVAL= value FISCAL2.3 is not a valid interval: the shift must be a whole number from 1 up to "
       "the multiplier times the periods of the interval."},
      {"MONTH0",
       "ERROR: The INTERVAL= value MONTH0 is not a valid interval: the multiplier must be a whole number from 1 to "
       "2147483647."},
      {"WEEKDAY8W",
       "ERROR: The INTERVAL= value WEEKDAY8W is not a valid interval: a character does not belong where it stands."},
      {"NOSUCH",
       "ERROR: The INTERVAL= value NOSUCH is not a valid interval: no interval and no INTERVALDS custom interval has "
       "that name."},
      {"ABCDEFGHIJKLMNOPQRSTUV",
       "ERROR: The INTERVAL= value ABCDEFGHIJKLMNOPQRSTU... is not a valid interval: an interval has 1 to 21 "
       "characters."},
  };
  for (const auto& c : cases) {
    const e2e::Result r = fit(c.interval, kCustom);
    if (!c.error) {
      // Acceptance is judged by the text alone; the exit status is not checked for these cases.
      EXPECT_EQ(r.out.find(kInvalid), std::string::npos) << c.interval << "\n" << r.out;
      EXPECT_NE(r.out.find(kSetUp), std::string::npos) << c.interval << "\n" << r.out;
      continue;
    }
    // Comparing the whole list also demands that the refusal is the one ERROR line, with no
    // follow-on errors.
    EXPECT_EQ(e2e::lines(r.out, "ERROR:"), std::vector<std::string>{c.error}) << c.interval << "\n" << r.out;
    EXPECT_EQ(r.out.find(kSetUp), std::string::npos) << c.interval << ": the fit stops before its set-up";
    EXPECT_EQ(r.status, 2) << c.interval;
  }
}

// The cause is reported first and the refusal of the INTERVAL= value last. In the host status the
// low eleven bits are the number and the bits above them the facility: 0x80B is 1 * 2048 + 11.
TEST_F(IntervalCommand, CustomIntervalDataSetsThatCannotServe) {
  const std::string unread = "the data set of the custom interval could not be read.";
  const struct {
    const char* interval;
    std::vector<std::string> errors;
  } cases[] = {
      {"NOBEGIN",
       {"ERROR: The data set CAL.NOBEGIN of the custom interval NOBEGIN has no numeric BEGIN variable.",
        "ERROR: Host service failed with status 0x8001C80B (facility 57, number 11).",
        "ERROR: The INTERVAL= value NOBEGIN is not a valid interval: " + unread}},
      {"EMPTY",
       {"ERROR: The data set CAL.EMPTY of the custom interval EMPTY has no rows.",
        "ERROR: Host service failed with status 0x8000080B (facility 1, number 11).",
        "ERROR: The INTERVAL= value EMPTY is not a valid interval: " + unread}},
      {"GONE",
       {"ERROR: Data set CAL.NOSUCH does not exist.", "ERROR: The INTERVAL= value GONE is not a valid interval: " + unread}},
  };
  for (const auto& c : cases) {
    // The full list is passed each time, so the exact comparison also shows that the bad data sets
    // of the other pairs raise no errors.
    const e2e::Result r = fit(c.interval, kCustom);
    EXPECT_EQ(e2e::lines(r.out, "ERROR:"), c.errors) << c.interval << "\n" << r.out;
    EXPECT_EQ(r.status, 2);
  }
}

// C23 stands near the end of 25 pairs, so it resolves only if reading neither stops early nor is
// upset by the overlong last pair.
TEST_F(IntervalCommand, EveryIntervaldsPairCountsAndOverlongNamesAreRefused) {
  std::string many = "(";
  for (int i = 1; i <= 24; ++i) many += "C" + std::to_string(i) + "=CAL.FISCAL ";
  const std::string longName(33, 'L');
  many += longName + "=CAL.FISCAL)";
  const e2e::Result late = fit("C23", many);
  EXPECT_EQ(late.out.find(kInvalid), std::string::npos) << late.out;
  EXPECT_NE(late.out.find(kSetUp), std::string::npos) << late.out;
  const std::string refused = "ERROR: The INTERVALDS option's pair '" + longName +
                              "=CAL.FISCAL' cannot be read: the interval name is longer than 32 characters; the pair "
                              "is ignored.";
  EXPECT_NE(late.out.find(refused), std::string::npos) << late.out;
  // Neither the long name nor its first 32 characters name an interval.
  const e2e::Result cut = fit(longName.substr(0, 21), many);
  // 21 characters is the longest INTERVAL= value allowed, so the refusal comes from the name
  // lookup and not from the length check.
  EXPECT_NE(cut.out.find(kInvalid + std::string("no interval and no INTERVALDS")), std::string::npos) << cut.out;
}

// A pair of INTERVALDS that cannot be read is one error naming the option
// and the pair, said once; the pairs around it still count, and nothing is
// cut to fit.
TEST_F(IntervalCommand, IntervaldsPairsThatCannotBeRead) {
  const std::string member40(40, 'M');
  const struct {
    std::string option;
    std::string error;  // "" when every pair reads
    bool fiscalServes;  // FISCAL names CAL.FISCAL after the bad pair is left out
  } cases[] = {
      {"(FX=CAL. FISCAL=CAL.FISCAL)", "'FX=CAL.' cannot be read: no member name follows the library", true},
      {"(=CAL.X FISCAL=CAL.FISCAL)", "'=CAL.X' cannot be read: no interval name stands before '='", true},
      {"(FISCAL=CAL.FISCAL FX=)", "'FX=' cannot be read: no data set follows '='", true},
      {"(FX FISCAL=CAL.FISCAL)", "'FX' cannot be read: no '=' and data set follow the interval name", true},
      {"(FISCAL=CAL." + member40 + ")",
       "'FISCAL=CAL." + member40 + "' cannot be read: the member name is longer than 32 characters", false},
      {"(FISCAL=CALENDARS9.FISCAL)",
       "'FISCAL=CALENDARS9.FISCAL' cannot be read: the library name is not 1 to 8 letters, digits or underscores "
       "starting with a letter",
       false},
      {"(9F=CAL.FISCAL, FISCAL=CAL.FISCAL)",
       "'9F=CAL.FISCAL' cannot be read: the interval name is not a name (letters, digits and underscores, not "
       "beginning with a digit)",
       true},
      {"FISCAL = CAL.FISCAL", "", true},
  };
  // The interval asked for is FISCAL throughout; whether it resolves depends on whether its own
  // pair is the bad one. The last case shows that the parentheses may be left out and blanks may
  // surround the equals sign.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const e2e::Result r = fit("FISCAL", c.option);
    const std::vector<std::string> errors = e2e::lines(r.out, "ERROR:");
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty()) << r.out;
    } else {
      ASSERT_FALSE(errors.empty()) << r.out;
      // Only the first error is compared in full, because a second one, the refusal of FISCAL,
      // follows when its own pair was dropped.
      EXPECT_EQ(errors[0], "ERROR: The INTERVALDS option's pair " + c.error + "; the pair is ignored.") << r.out;
      size_t said = 0;
      // Counts over the whole output, not just ERROR lines, so a repeat in a note would be caught
      // too. Searching from at + 1 steps past the hit just counted.
      for (size_t at = r.out.find("INTERVALDS option's pair"); at != std::string::npos;
           at = r.out.find("INTERVALDS option's pair", at + 1))
        ++said;
      EXPECT_EQ(said, 1u) << r.out;
      EXPECT_EQ(r.out.find("Host service failed"), std::string::npos) << r.out;
      // A bad pair sets the exit status even when FISCAL still serves and the fit goes ahead.
      EXPECT_EQ(r.status, 2) << r.out;
    }
    EXPECT_EQ(r.out.find(kInvalid) == std::string::npos, c.fiscalServes) << r.out;
    EXPECT_EQ(r.out.find(kSetUp) != std::string::npos, c.fiscalServes) << r.out;
  }
}

// January to March 1960 have 31 + 29 + 31 = 91 days, which makes 1 April day 91; the leap year has
// 366 days, which makes 1 January 1961 day 366.
TEST_F(IntervalCommand, IdAndRangeOnDates) {
  // The RANGE dates are day numbers of the ID variable's values.
  const std::string program =
      "model data=cal.sales;\n   parms a b;\n   y = a + b * x;\n   id date;\n"
      "   range date = '1apr1960'd to '1jan1961'd;\n   fit y / interval=QTR;\nrun;\nquit;\n";
  const e2e::Result p = e2e::runJson(program, "", "--parse-only --lib cal=" + dir_.string());
  EXPECT_NE(p.out.find("  5 RANGE (code 12, line 5)\n      slot 1: DATE\n      slot 2: 91\n      slot 3: 366\n"),
            std::string::npos)
      << p.out;
  EXPECT_NE(p.out.find("      slot 11: QTR\n"), std::string::npos) << p.out;
  // The fit uses the rows of the RANGE only.
  const auto ref = reference();
  // Both intervals are held to the same reference values: the interval must not change which rows
  // are used or what is estimated.
  for (const char* interval : {"QTR", "FISCAL"}) {
    const e2e::Result ok = fit(interval, kCustom, "range date = '1apr1960'd to '1jan1961'd;");
    EXPECT_TRUE(e2e::lines(ok.out, "ERROR:").empty()) << ok.out;
    for (const char* parm : {"A", "B"}) {
      const auto [est, se] = olsRow(ok.json, parm);
      const auto& want = ref.at(std::string("RANGE ") + parm);
      EXPECT_NEAR(est, want.first, 1e-8 * std::fabs(want.first)) << interval << " " << parm << "\n" << ok.out;
      EXPECT_NEAR(se, want.second, 1e-8 * std::fabs(want.second)) << interval << " " << parm;
    }
  }
  // With the bounds swapped the range is an error of its own, not silently put in order.
  const e2e::Result reversed = fit("QTR", "", "range date = '1jan1961'd to '1apr1960'd;");
  EXPECT_EQ(e2e::lines(reversed.out, "ERROR:"),
            std::vector<std::string>{"ERROR: The RANGE of DATE is empty: the first value 366 is greater than the last value 91."})
      << reversed.out;
}

TEST_F(IntervalCommand, FitWithIdAndAnIntervalEstimates) {
  const auto ref = reference();
  // Two samples, ALL and RANGE, with parameters A and B each.
  ASSERT_EQ(ref.size(), 4u);
  for (const char* interval : {"QTR", "FISCAL"}) {
    // No RANGE here, so FISCAL is also tried on rows dated after its last period, and the
    // estimates must still be those of the full sample.
    const e2e::Result r = fit(interval, kCustom, "");
    EXPECT_EQ(r.status, 0) << interval << "\n" << r.out;
    for (const char* p : {"A", "B"}) {
      const auto [est, se] = olsRow(r.json, p);
      const auto& want = ref.at(std::string("ALL ") + p);
      EXPECT_NEAR(est, want.first, 1e-8 * std::fabs(want.first)) << interval << " " << p;
      EXPECT_NEAR(se, want.second, 1e-8 * std::fabs(want.second)) << interval << " " << p;
    }
  }
}

}  // namespace
