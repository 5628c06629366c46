// The shared fixture of the stored-model tests: Klein's model I, a WORK
// and an MLIB library in a fresh directory, a run of a program there with
// a chosen CMPMODEL, and the model fitted by 3SLS and stored with OUTCAT=.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "csv_support.h"
#include "json_tables.h"
#include "run_support.h"
#include "tempdir_fixture.h"

namespace e2e {

// Klein's model I: its exogenous variables, parameters and three equations.
inline const std::string kKleinEquations =
    "   exogenous govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
    "   parms a0-a3 b0-b3 c0-c3;\n"
    "   consump  = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
    "   invest   = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n"
    "   privWage = c0 + c1*gnp + c2*gnpLag + c3*trend;\n";
// The same with its instruments, as the 3SLS fits take it.
inline const std::string kKleinProgram =
    kKleinEquations + "   instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n";

inline std::string upperText(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

// The lines of the log that begin with ERROR.
inline std::vector<std::string> errorLines(const std::string& out) {
  std::vector<std::string> e;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("ERROR", 0) == 0) e.push_back(l);
  return e;
}

class KleinStoreTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(root_ / "work");
    std::filesystem::create_directories(root_ / "mlib");
  }
  // The library options, with CMPMODEL set when storage is not empty.
  std::string libArgs(const std::string& storage = "") const {
    std::string args = "--lib mlib=" + (root_ / "mlib").string() + " --work " + (root_ / "work").string();
    if (!storage.empty()) args += " --option CMPMODEL=" + storage;
    return args;
  }
  // The run refused the stored model `model` with one ERROR holding `what`,
  // and loaded and fitted nothing.
  void expectModelRefused(const Result& r, const std::string& model, const std::string& what) {
    EXPECT_EQ(r.status, 2) << r.out;
    const auto errors = errorLines(r.out);
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_NE(errors[0].find(model), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(what), std::string::npos) << errors[0];
    EXPECT_EQ(r.out.find("NOTE: The model " + model + " was loaded"), std::string::npos) << r.out;
    EXPECT_FALSE(table(r.json, "ParameterEstimates").found) << r.out;
  }
  Result runStored(const std::string& program, const std::string& storage = "", int limitSeconds = 60) {
    std::ofstream(root_ / "p.tvx") << program;
    return runJson("", (root_ / "p.tvx").string(), libArgs(storage), limitSeconds);
  }
  // Klein's model I fitted by 3SLS and stored as MLIB.<store>.K3 (store:
  // a description data set or a catalog, as storage selects).
  Result storeKleinIn(const std::string& store, const std::string& storage = "") {
    return runStored("model data=data.klein;\n" + kKleinProgram +
                         "   fit consump invest privWage / 3sls outcat=(mlib." + store + " modname=k3);\nrun;\n",
                     storage);
  }
  // The file of the entry `name` (e.g. K3.MODPARMS) of the catalog MLIB.<cat>,
  // any letter case, or an empty path.
  std::filesystem::path catalogEntry(const std::string& cat, const std::string& name) const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(mlibFile(cat + ".CAT"), ec))
      if (upperText(e.path().filename().string()) == upperText(name)) return e.path();
    return {};
  }
  // Every file below mlib with its bytes, to show that nothing changed.
  std::vector<std::pair<std::string, std::string>> snapshot() const {
    std::vector<std::pair<std::string, std::string>> all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_ / "mlib"))
      if (e.is_regular_file()) all.emplace_back(e.path().string(), slurp(e.path()));
    std::sort(all.begin(), all.end());
    return all;
  }
  // The member of MLIB of that name (any letter case) with the extension,
  // or an empty path.
  std::filesystem::path mlibFile(const std::string& name) const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "mlib", ec))
      if (upperText(e.path().filename().string()) == upperText(name)) return e.path();
    return {};
  }
};

// Two runs' fits of Klein's model by `method` agree: the same twelve
// parameters, estimates and standard errors within 1e-12 of the larger of
// the value and 1 (a refit from stored estimates may differ in the last
// bits of one Gauss step).
inline void expectSameEstimates(const std::string& a, const std::string& b, const char* method = "3SLS") {
  const auto ea = estimates(a, method), eb = estimates(b, method);
  ASSERT_EQ(ea.size(), 12u);
  ASSERT_EQ(eb.size(), ea.size());
  for (const auto& [name, e] : ea) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(eb.count(name));
    EXPECT_NEAR(eb.at(name).est, e.est, 1e-12 * std::max(1.0, std::fabs(e.est)));
    EXPECT_NEAR(eb.at(name).se, e.se, 1e-12 * std::max(1.0, std::fabs(e.se)));
  }
}

}  // namespace e2e
