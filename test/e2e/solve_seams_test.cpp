// What a later statement, task or run group of a step sees after a SOLVE,
// and the requests of SOLVE and FIT whose size is checked before the work
// starts, through the command. Reference numbers:
// data/bounded_reference.txt (make_bounded_reference.py),
// data/errormodel_groups_reference.txt (make_errormodel_groups_reference.R)
// and data/solve_seams_reference.txt (make_solve_seams_reference.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

constexpr int kLimit = 120;  // seconds; the killed command reports status 137

const char* kTwo = "obs,x,y1,y2\n1,0,.,.\n2,1,.,.\n3,2,.,.\n";
const char* kLine = "x,y\n1,3.1\n2,4.8\n3,7.2\n4,9.1\n5,10.7\n6,13.4\n";
const char* kModel =
    "  endogenous y1 y2;\n  exogenous x;\n  y1 = 2 + 0.5*y2 + x;\n  y2 = 1 + 0.3*y1 - x;\n";

bool has(const e2e::Result& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

std::vector<std::string> diagnostics(const std::string& out) {
  std::vector<std::string> v;
  for (const std::string& l : e2e::lines(out, ""))
    if (l.rfind("ERROR:", 0) == 0 || l.rfind("WARNING:", 0) == 0) v.push_back(l);
  return v;
}

// The rows of one _TYPE_, in order.
std::vector<size_t> rowsOf(const e2e::Csv& c, const std::string& type) {
  std::vector<size_t> v;
  for (size_t r = 0; r < c.rows.size(); ++r)
    if (c.text(r, "_TYPE_") == type) v.push_back(r);
  return v;
}

std::ifstream reference(const std::string& name) {
  return std::ifstream(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/" + name);
}

// bounded_reference.txt: case -> y1, y2 at x = 0, 1, 2.
std::map<int, std::vector<std::pair<double, double>>> bounded() {
  std::ifstream in = reference("bounded_reference.txt");
  std::map<int, std::vector<std::pair<double, double>>> m;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    int c;
    double x, y1, y2;
    s >> c >> x >> y1 >> y2;
    m[c].push_back({y1, y2});
  }
  return m;
}

// solve_seams_reference.txt: "case name" -> value.
std::map<std::string, double> seams() {
  std::ifstream in = reference("solve_seams_reference.txt");
  std::map<std::string, double> m;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string c, name;
    double v;
    s >> c >> name >> v;
    m[c + " " + name] = v;
  }
  return m;
}

struct Step {
  e2e::Result r;
  std::string out;  // the output library
};

Step runWith(const std::string& program, const std::vector<std::pair<std::string, std::string>>& members,
            int limit = kLimit) {
  Step x;
  const std::string lib = e2e::tempLib(members);
  x.out = e2e::tempLib({});
  x.r = e2e::run(program, "", "--lib d=" + lib + " --lib o=" + x.out, limit);
  return x;
}

// The PREDICT rows of a SOLVE's OUT= against the bounded reference case.
void expectBounded(const std::string& dir, const std::string& member, const std::vector<std::pair<double, double>>& ref) {
  const e2e::Csv c = e2e::readCsv(dir + "/" + member + ".csv");
  const std::vector<size_t> pred = rowsOf(c, "PREDICT");
  ASSERT_EQ(pred.size(), ref.size()) << member;
  for (size_t i = 0; i < pred.size(); ++i) {
    EXPECT_NEAR(c.num(pred[i], "Y1"), ref[i].first, 1e-6) << member << " x=" << i;
    EXPECT_NEAR(c.num(pred[i], "Y2"), ref[i].second, 1e-6) << member << " x=" << i;
  }
}

}  // namespace

// BOUNDS and RESTRICT hold for every later task of the step, of the same
// run group or a later one: once they were dropped after the first SOLVE,
// and the second solution broke the bound without a word in the log.
TEST(SolveSeams, BoundsAndRestrictHoldForEveryLaterSolve) {
  const auto ref = bounded();
  ASSERT_EQ(ref.count(0), 1u);
  ASSERT_EQ(ref.count(1), 1u);
  struct Case {
    const char* statements;
    const char* between;  // after the first SOLVE
    int refCase;
  } cases[] = {
      {"bounds y1 <= 3;", "", 0},
      {"bounds y1 <= 3;", "run;\n", 0},
      {"bounds y1 <= 3;\n  restrict y2 >= 1.2;", "", 1},
      {"bounds y1 <= 3;\n  restrict y2 >= 1.2;", "run;\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.statements) + " / " + c.between);
    const Step x = runWith(std::string("model data=d.bnd;\n") + kModel + "  " + c.statements +
                              "\n  solve y1 y2 / optimize out=o.first;\n" + c.between +
                              "  solve y1 y2 / activeset out=o.second;\n  solve y1 y2 / optimize out=o.third;\nrun;\n",
                          {{"bnd", kTwo}});
    EXPECT_EQ(x.r.status, 0) << x.r.out;
    for (const char* m : {"FIRST", "SECOND", "THIRD"}) expectBounded(x.out, m, ref.at(c.refCase));
  }
}

TEST(SolveSeams, RestrictHoldsForTheFitAfterASolve) {
  const auto ref = seams();
  const Step x = runWith("model data=d.line;\n  parms a b;\n  y = a + b*x;\n  restrict b = 2;\n"
                        "  fit y / outest=o.e1;\n  solve y / out=o.s;\n  fit y / outest=o.e2;\nrun;\n",
                        {{"line", kLine}});
  EXPECT_EQ(x.r.status, 0) << x.r.out;
  for (const char* m : {"E1", "E2"}) {
    const e2e::Csv c = e2e::readCsv(x.out + "/" + m + ".csv");
    ASSERT_EQ(c.rows.size(), 1u) << m << x.r.out;
    EXPECT_NEAR(c.num(0, "A"), ref.at("fit A"), 1e-10) << m;
    EXPECT_EQ(c.num(0, "B"), ref.at("fit B")) << m;
  }
}

// Two ERRORMODEL statements naming one equation: the later one takes it out
// of the earlier statement's group, in the same run group or a later one.
// Each group once wrote its error over the uniform that the next group
// then read as a uniform (y1 was -969.107 in every replicate).
TEST(SolveSeams, ALaterErrorModelStatementTakesItsEquation) {
  struct Ref {
    double y1, y2, e1, e2;
  };
  std::map<std::pair<int, int>, Ref> ref;
  {
    std::ifstream in = reference("errormodel_groups_reference.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream s(line);
      int r, t;
      Ref v{};
      s >> r >> t >> v.y1 >> v.y2 >> v.e1 >> v.e2;
      ref[{r, t}] = v;
    }
  }
  ASSERT_EQ(ref.size(), 15u);
  const std::string head = std::string("model data=d.bnd;\n  parms v 1 df 5;\n") + kModel +
                           "  errormodel y1 y2 ~ t(v, v, df);\n";
  const std::string solve = "  solve y1 y2 / random=5 seed=7 out=o.mc outpredict outerrors;\nrun;\n";
  const std::string programs[] = {
      head + "  errormodel y1 ~ uniform(-2, -1);\n" + solve,
      head + "  solve y1 y2 / random=2 seed=3 out=o.before;\nrun;\n  errormodel y1 ~ uniform(-2, -1);\n" + solve,
  };
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    const Step x = runWith(program, {{"bnd", kTwo}});
    EXPECT_EQ(x.r.status, 0) << x.r.out;
    EXPECT_EQ(e2e::lines(x.r.out, "NOTE: Equation Y1 is named by a later ERRORMODEL statement").size(), 1u) << x.r.out;
    const e2e::Csv c = e2e::readCsv(x.out + "/MC.csv");
    const std::vector<size_t> pred = rowsOf(c, "PREDICT"), err = rowsOf(c, "ERROR");
    ASSERT_EQ(pred.size(), 18u) << x.r.out;
    ASSERT_EQ(err.size(), 18u);
    int compared = 0;
    for (size_t k = 0; k < pred.size(); ++k) {
      const int rep = (int)c.num(pred[k], "_REP_"), obs = (int)c.num(pred[k], "OBS");
      if (rep == 0) continue;
      const Ref& want = ref.at({rep, obs});
      EXPECT_NEAR(c.num(pred[k], "Y1"), want.y1, 1e-9) << rep << " " << obs;
      EXPECT_NEAR(c.num(pred[k], "Y2"), want.y2, 1e-9) << rep << " " << obs;
      EXPECT_NEAR(c.num(err[k], "Y1"), want.e1, 1e-9) << rep << " " << obs;
      EXPECT_NEAR(c.num(err[k], "Y2"), want.e2, 1e-9) << rep << " " << obs;
      ++compared;
    }
    EXPECT_EQ(compared, 15);
  }
}

// Requests whose size sets the work are refused before it starts, with an
// ERROR naming the option and the size: each once ran for hours, filled
// the disk or asked for gigabytes.
TEST(SolveSeams, RequestsAreCheckedAgainstTheirCostFirst) {
  std::string many = "x\n";
  for (int i = 0; i < 1000; ++i) many += std::to_string(i % 7) + "\n";
  const std::string mc = std::string("model data=d.bnd;\n") + kModel + "  errormodel y1 ~ uniform(-2, -1);\n";
  struct Case {
    std::string program;
    std::string text;
  } cases[] = {
      {mc + "  solve y1 y2 / random=3 threadsim=2147483647 out=o.th;\nrun;\n",
       "ERROR: THREADSIM=2147483647 asks for 2147483647 seed partitions"},
      {mc + "  solve y1 y2 / random=2147483647;\nrun;\n",
       "ERROR: RANDOM=2147483647 asks for more replicates than a SOLVE can count: at most 2147483646."},
      {"model data=d.many;\n  exogenous x;\n  endogenous y;\n  y = 2*x + 1;\n  errormodel y ~ uniform(0, 1);\n"
       "  solve y / random=2000000000 out=o.huge outall;\nrun;\n",
       "ERROR: RANDOM=2000000000 may take up to"},
      {"model data=d.line;\n  parms a b;\n  y = a + b*x;\n  instruments x;\n  fit y / ndraw=1000000000;\nrun;\n",
       "ERROR: NDRAW=1000000000 runs the program 6000000000 times in every pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Step x = runWith(c.program, {{"bnd", kTwo}, {"line", kLine}, {"many", many}}, 60);
    ASSERT_NE(x.r.status, 137) << "killed after 60 s";
    EXPECT_EQ(x.r.status, 2) << x.r.out.substr(0, 3000);
    EXPECT_TRUE(has(x.r, c.text)) << x.r.out.substr(0, 3000);
  }
  // Modest requests of the same kinds run.
  const Step ok = runWith(mc + "  solve y1 y2 / random=3 threadsim=8 out=o.th;\nrun;\n", {{"bnd", kTwo}});
  EXPECT_EQ(ok.r.status, 0) << ok.r.out;
  EXPECT_EQ(rowsOf(e2e::readCsv(ok.out + "/TH.csv"), "PREDICT").size(), 12u);
}

// The OUT= data set of a SOLVE with RANDOM= is bounded before any
// replicate runs: by the option SOLVE.OUTBYTES (1 GiB unless set; 0 sets
// no bound of its own), and by the space free where it is written less a
// sixteenth of it (the free space told through TARVELIX_TEST_FREE_BYTES).
// A request past either is one ERROR naming the bound and the sizes, with
// no member written; it once ran until the disk was full, bounded only by
// the free space.
TEST(SolveSeams, RandomOutIsBoundedByItsOptionAndTheFreeSpace) {
  std::string many = "x\n";
  for (int i = 0; i < 1000; ++i) many += std::to_string(i % 7) + "\n";
  const std::string lib = e2e::tempLib({{"bnd", kTwo}, {"many", many}});
  const std::string mc = std::string("model data=d.bnd;\n") + kModel + "  errormodel y1 ~ uniform(-2, -1);\n";
  const std::string small = mc + "  solve y1 y2 / random=50 seed=5 out=o.mc;\nrun;\n";
  struct Run {
    e2e::Result r;
    std::string out;
  };
  const auto runOut = [&](const std::string& program, const std::string& args, const std::string& freeBytes) {
    Run x;
    x.out = e2e::tempLib({});
    if (!freeBytes.empty()) setenv("TARVELIX_TEST_FREE_BYTES", freeBytes.c_str(), 1);
    x.r = e2e::run(program, "", "--lib d=" + lib + " --lib o=" + x.out + " " + args, 60);
    unsetenv("TARVELIX_TEST_FREE_BYTES");
    return x;
  };
  // The bytes the small request is counted at, from its refusal under a
  // bound of one byte.
  const Run probe = runOut(small, "--option SOLVE.OUTBYTES=1", "");
  const std::string head = "ERROR: RANDOM=50 may take up to ";
  const std::vector<std::string> d = e2e::lines(probe.r.out, "ERROR:");
  ASSERT_EQ(d.size(), 1u) << probe.r.out;
  ASSERT_EQ(d[0].rfind(head, 0), 0u) << d[0];
  const double need = std::atof(d[0].c_str() + head.size());
  ASSERT_GT(need, 1000.0) << d[0];
  const auto bytes = [](double v) { return std::to_string((long long)std::llround(v)); };
  struct Case {
    const char* what;
    std::string program, args, freeBytes;
    int status;
    std::string says;   // the diagnostic's start; "" none
    std::string also;   // and a part of it further on
  } cases[] = {
      {"past the option's default", "model data=d.many;\n  exogenous x;\n  endogenous y;\n  y = 2*x + 1;\n"
       "  errormodel y ~ uniform(0, 1);\n  solve y / random=100000 out=o.mc;\nrun;\n", "", "", 2,
       "ERROR: RANDOM=100000 may take up to ", " bytes the option SOLVE.OUTBYTES allows"},
      {"past the option", small, "--option SOLVE.OUTBYTES=" + bytes(need - 1), "", 2,
       head + bytes(need) + " bytes for the text of the OUT= data set O.MC, more than the " + bytes(need - 1) +
           " bytes the option SOLVE.OUTBYTES allows: nothing was solved.",
       "--option SOLVE.OUTBYTES="},
      {"at the option", small, "--option SOLVE.OUTBYTES=" + bytes(need), "", 0, "", ""},
      {"no bound of the option's own", small, "--option SOLVE.OUTBYTES=0", "", 0, "", ""},
      {"within the free space, not within its margin", small, "", bytes(need * 1.03), 2,
       head + bytes(need) + " bytes for the text of the OUT= data set O.MC, more than the ",
       " bytes it may take of the " + bytes(need * 1.03) + " bytes free where it is written"},
      {"within the free space less its margin", small, "", bytes(need * 1.1), 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Run x = runOut(c.program, c.args, c.freeBytes);
    ASSERT_NE(x.r.status, 137) << "killed after 60 s";
    EXPECT_EQ(x.r.status, c.status) << x.r.out.substr(0, 3000);
    const std::vector<std::string> said = e2e::lines(x.r.out, "ERROR:");
    if (c.says.empty()) {
      EXPECT_TRUE(diagnostics(x.r.out).empty()) << x.r.out.substr(0, 3000);
      EXPECT_EQ(rowsOf(e2e::readCsv(x.out + "/MC.csv"), "PREDICT").size(), 51u * 3u);
    } else {
      ASSERT_EQ(said.size(), 1u) << x.r.out.substr(0, 3000);
      EXPECT_EQ(said[0].rfind(c.says, 0), 0u) << said[0];
      EXPECT_NE(said[0].find(c.also), std::string::npos) << said[0];
      EXPECT_FALSE(std::filesystem::exists(x.out + "/MC.csv"));
    }
  }
}

// The bytes a RANDOM= OUT= is counted at are the bytes its member takes: a
// row of every kind asked for (ACTUAL, PREDICT, RESIDUAL, ERROR) per
// observation and replicate, at the length of the values' text (the rows
// held while the replicates run go to the scratch space, not the
// member's disk). The count was once four bytes a value of one row kind, a
// seventh of what was written, so a request the option or the free space
// allowed filled the disk; and later twice the longest text of every
// value, so that requests that fitted were refused. With the bound set at
// the count the member fits in it, and the count is within a small factor
// of what is written.
TEST(SolveSeams, RandomOutIsCountedAtWhatItWrites) {
  std::string many = "x\n";
  for (int i = 0; i < 400; ++i) many += std::to_string(0.37 * (i % 11)) + "\n";
  const std::string lib = e2e::tempLib({{"many", many}});
  const std::string program =
      "model data=d.many;\n  exogenous x;\n  endogenous y z;\n  y = 2*x + 1 + 0.1*z;\n  z = x - 0.3*y;\n"
      "  errormodel y ~ normal(0.5);\n  solve y z / random=30 seed=11 out=o.mc outactual outresid outerrors"
      " outpredict;\nrun;\n";
  const std::string out = e2e::tempLib({});
  const std::string args = "--lib d=" + lib + " --lib o=" + out;
  const e2e::Result probe = e2e::run(program, "", args + " --option SOLVE.OUTBYTES=1", 60);
  const std::string head = "ERROR: RANDOM=30 may take up to ";
  const std::vector<std::string> d = e2e::lines(probe.out, "ERROR:");
  ASSERT_EQ(d.size(), 1u) << probe.out;
  ASSERT_EQ(d[0].rfind(head, 0), 0u) << d[0];
  const double need = std::atof(d[0].c_str() + head.size());
  const e2e::Result r =
      e2e::run(program, "", args + " --option SOLVE.OUTBYTES=" + std::to_string((long long)std::llround(need)), 60);
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 3000);
  const e2e::Csv c = e2e::readCsv(out + "/MC.csv");
  for (const char* kind : {"ACTUAL", "PREDICT", "RESIDUAL", "ERROR"}) EXPECT_EQ(rowsOf(c, kind).size(), 31u * 400u) << kind;
  const double written = (double)std::filesystem::file_size(out + "/MC.csv");
  EXPECT_LE(written, need);
  EXPECT_LE(need, 2.0 * written);
  // A disk with a little over twice the member's text free takes the run
  // (the count was once four times the text and more, and refused it).
  const std::string again = e2e::tempLib({});
  setenv("TARVELIX_TEST_FREE_BYTES", std::to_string((long long)(2.2 * written)).c_str(), 1);
  const e2e::Result fits = e2e::run(program, "", "--lib d=" + lib + " --lib o=" + again, 60);
  unsetenv("TARVELIX_TEST_FREE_BYTES");
  ASSERT_EQ(fits.status, 0) << fits.out.substr(0, 3000);
  EXPECT_EQ((double)std::filesystem::file_size(again + "/MC.csv"), written);
}

// A disk that fills while OUT= is written: an ERROR, and the member that
// was there before is left whole (a file-size limit plays the full disk).
TEST(SolveSeams, AFullDiskLeavesTheEarlierMemberWhole) {
  const std::string lib = e2e::tempLib({{"bnd", kTwo}});
  const std::string before = "_TYPE_,Y1\nPREDICT,1\n";
  const std::string out = e2e::tempLib({{"MC", before}});
  const std::string program = std::string("model data=d.bnd;\n") + kModel +
                              "  errormodel y1 ~ uniform(-2, -1);\n  solve y1 y2 / random=200000 seed=1 out=o.mc;\nrun;\n";
  char path[] = "/tmp/tvx_e2e_full_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, program.data(), program.size()), (ssize_t)program.size());
  close(fd);
  const e2e::Result r = e2e::shell("trap '' XFSZ; ulimit -f 2048; TARVELIX_MODULE=" + std::string(TVX_MODULE) +
                                   " timeout -s KILL 120 " + TVX_BIN + " --lib d=" + lib + " --lib o=" + out + " " +
                                   path + " 2>&1");
  unlink(path);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_TRUE(r.out.find("ERROR: Data set O.MC was not written because a write failed") != std::string::npos) << r.out;
  EXPECT_EQ(e2e::slurp(out + "/MC.csv"), before);
}

// A derivative the integrator cannot follow: the integration of each
// interval gives up after its cycle limit with the reason, the observation
// fails, and the run ends (it once took minimum steps for ever).
TEST(SolveSeams, AnIntegrationThatCannotFollowItsDerivativeGivesUp) {
  const Step x = runWith("model data=d.tm;\n  endogenous y;\n  dert.y = sin(1e300*time);\n  solve y / out=o.dt;\nrun;\n",
                        {{"tm", "time,y\n0,0\n1,.\n2,.\n"}}, 90);
  ASSERT_NE(x.r.status, 137) << "killed after 90 s";
  EXPECT_EQ(x.r.status, 1) << x.r.out;
  EXPECT_EQ(e2e::lines(x.r.out, "WARNING: The integration of the differential equations failed at time").size(), 2u)
      << x.r.out;
  EXPECT_TRUE(has(x.r, "it took more than 200000 steps between two observations")) << x.r.out;
}

// A SOLVE of 20,000 equations (a sparse chain) under a memory limit: the
// derivative compiler once reserved room for every statement times every
// column and the command aborted on the uncaught allocation failure.
TEST(SolveSeams, TwentyThousandEquationsSolveUnderAMemoryLimit) {
  if (e2e::sanitizedBuild()) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  const auto ref = seams();
  const int n = 20000;
  std::ostringstream p;
  p << "model data=d.bnd;\n parms a 0.5;\n exogenous x;\n endogenous";
  for (int i = 0; i < n; ++i) p << " y" << i;
  p << ";\n";
  for (int i = 0; i < n; ++i) p << " y" << i << " = a*" << (i + 1 < n ? "y" + std::to_string(i + 1) : "x") << " + 1;\n";
  p << " solve / out=o.big;\nrun;\n";
  char path[] = "/tmp/tvx_e2e_big_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = p.str();
  ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
  close(fd);
  const std::string lib = e2e::tempLib({{"bnd", kTwo}});
  const std::string out = e2e::tempLib({});
  auto limited = [&](int kilobytes) {
    return e2e::shell("ulimit -v " + std::to_string(kilobytes) + "; TARVELIX_MODULE=" + std::string(TVX_MODULE) +
                      " timeout -s KILL 240 " + TVX_BIN + " --lib d=" + lib + " --lib o=" + out + " " + path + " 2>&1");
  };
  const e2e::Result r = limited(3000000);
  ASSERT_NE(r.status, 137) << "killed after 240 s";
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 3000);
  const e2e::Csv c = e2e::readCsv(out + "/BIG.csv");
  ASSERT_EQ(c.rows.size(), 3u) << r.out.substr(0, 3000);
  for (int x = 0; x < 3; ++x)
    for (const char* v : {"Y0", "Y19990", "Y19999"})
      EXPECT_NEAR(c.num((size_t)x, v), ref.at("chain" + std::to_string(x) + " " + v), 1e-9) << x << " " << v;
  // Too little memory for the same step: an ERROR and status 2, never an
  // abort, and the member written above stays. (The step takes a little
  // under 300 MB now: at 300 MB it runs out while writing its output.)
  const e2e::Result small = limited(200000);
  unlink(path);
  EXPECT_EQ(small.status, 2) << small.out.substr(0, 3000);
  EXPECT_NE(small.out.find("Out of memory"), std::string::npos) << small.out.substr(0, 3000);
  EXPECT_EQ(small.out.find("terminate called"), std::string::npos) << small.out.substr(0, 3000);
  EXPECT_EQ(e2e::readCsv(out + "/BIG.csv").rows.size(), 3u);
}

// A FIT of 10,000 two-parameter equations under a memory limit: its dense
// matrices (cross products over 20,000 parameters) cannot fit, and the
// request is refused with its size before any of them is made; it once ran
// out of memory part-way. A FIT of the same shape that fits runs (two
// equations: the system needs an observation per parameter). The room is
// the memory the system has available (its memory summary's MemAvailable,
// here a summary of the test's own) when that is less than the limit
// leaves: the check once compared with the machine's whole memory, and a
// FIT that no free memory could hold started and grew until it was killed.
TEST(SolveSeams, AFitWhoseDenseMatricesCannotFitIsRefusedWithItsSize) {
  if (e2e::sanitizedBuild()) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  auto wide = [](int n, std::string& lib, std::string& path) {
    std::ostringstream d;
    d << "x";
    for (int i = 0; i < n; ++i) d << ",y" << i;
    d << "\n";
    for (int r = 1; r <= 4; ++r) {
      d << r;
      for (int i = 0; i < n; ++i) d << "," << (0.5 * r + i % 7 + (r * r) % 3);
      d << "\n";
    }
    lib = e2e::tempLib({{"wide", d.str()}});
    std::ostringstream p;
    p << "model data=d.wide;\n parms";
    for (int i = 0; i < n; ++i) p << " a" << i << " b" << i;
    p << ";\n";
    for (int i = 0; i < n; ++i) p << " y" << i << " = a" << i << " + b" << i << "*x;\n";
    p << " fit / outest=o.est;\nrun;\n";
    char tmpl[] = "/tmp/tvx_e2e_wide_XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return false;
    const std::string text = p.str();
    const bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    path = tmpl;
    return ok;
  };
  // A memory summary that leaves 4,000,000 kB available on a machine of
  // 1 TB.
  const std::string summary = e2e::tempLib({}) + "/meminfo";
  std::ofstream(summary) << "MemTotal:       1073741824 kB\nMemFree:         2000000 kB\n"
                            "MemAvailable:    4000000 kB\nBuffers:          100000 kB\n";
  struct Case {
    int equations;
    long limitKb;        // ulimit -v
    bool summary;        // the test's memory summary in place of the system's
    int status;
    double room;         // the room the refusal names: at most this
    bool exactly;        // and exactly this
  } cases[] = {
      {10000, 3000000, false, 2, 3000000.0 * 1024, false},
      {2, 3000000, false, 0, 0, false},
      // the limit (12 GB) holds the dense matrices (8.6 GB), the memory
      // available does not
      {10000, 12000000, true, 2, 4000000.0 * 1024, true},
      // the limit is less than the memory available
      {10000, 3000000, true, 2, 3000000.0 * 1024, false},
      {2, 12000000, true, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.equations) + " equations, ulimit -v " + std::to_string(c.limitKb) +
                 (c.summary ? ", 4,000,000 kB available" : ""));
    std::string lib, path;
    ASSERT_TRUE(wide(c.equations, lib, path));
    const std::string out = e2e::tempLib({});
    const e2e::Result r = e2e::shell("ulimit -v " + std::to_string(c.limitKb) + "; " +
                                     (c.summary ? "TARVELIX_TEST_MEMINFO=" + summary + " " : std::string()) +
                                     "TARVELIX_MODULE=" + std::string(TVX_MODULE) + " timeout -s KILL 240 " + TVX_BIN +
                                     " --lib d=" + lib + " --lib o=" + out + " " + path + " 2>&1");
    unlink(path.c_str());
    ASSERT_NE(r.status, 137) << "killed after 240 s";
    EXPECT_EQ(r.status, c.status) << r.out.substr(0, 3000);
    EXPECT_EQ(r.out.find("terminate called"), std::string::npos);
    const std::vector<std::string> d = diagnostics(r.out);
    if (c.status == 2) {
      ASSERT_EQ(d.size(), 1u) << r.out.substr(0, 3000);
      const std::string head = "ERROR: The FIT of 10000 equations and 20000 parameters needs ";
      ASSERT_EQ(d[0].rfind(head, 0), 0u) << d[0];
      double need = 0, avail = 0;
      ASSERT_EQ(std::sscanf(d[0].c_str() + head.size(), "%lf bytes for its dense matrices, more than the %lf", &need,
                            &avail),
                2)
          << d[0];
      // At least the packed cross products, the weighted products and the
      // covariance over 20,000 parameters (8 bytes a cell); the limit less
      // what the process holds.
      EXPECT_GE(need, 3 * 8 * (20000.0 * 20001 / 2)) << d[0];
      EXPECT_GT(need, avail);
      if (c.exactly) EXPECT_EQ(avail, c.room) << d[0];
      else EXPECT_LT(avail, c.room) << d[0];
      EXPECT_FALSE(std::filesystem::exists(out + "/EST.csv"));
    } else {
      EXPECT_TRUE(d.empty()) << r.out.substr(0, 3000);
      EXPECT_EQ(e2e::readCsv(out + "/EST.csv").rows.size(), 1u);
    }
  }
}

// Without DATA= a SOLVE solves one observation from the values the program
// gives (it once solved nothing).
TEST(SolveSeams, WithoutDataTheSolveRunsOnce) {
  const auto ref = seams();
  const Step x = runWith("model;\n  parms a 0.5 b 0.25;\n  endogenous y1 y2;\n  y1 = a*y2 + 1;\n  y2 = exp(-y1) + b;\n"
                        "  solve y1 y2 / out=o.once;\nrun;\n",
                        {});
  EXPECT_EQ(x.r.status, 1) << x.r.out;
  EXPECT_EQ(diagnostics(x.r.out),
            std::vector<std::string>{
                "WARNING: No input data set is open: SOLVE solves one observation from the values the program gives."})
      << x.r.out;
  const e2e::Csv c = e2e::readCsv(x.out + "/ONCE.csv");
  ASSERT_EQ(c.rows.size(), 1u) << x.r.out;
  EXPECT_NEAR(c.num(0, "Y1"), ref.at("once Y1"), 1e-9);
  EXPECT_NEAR(c.num(0, "Y2"), ref.at("once Y2"), 1e-9);
}

// A step stopped by an ERRORMODEL statement says that, and only that: the
// OUT= of the SOLVE that follows is closed unused, not read again as a
// data set named by its library.
TEST(SolveSeams, AStoppedStepLeavesTheFollowingOutDataSetAlone) {
  for (const char* target : {"o.x", "work.x"}) {
    SCOPED_TRACE(target);
    const Step x = runWith(std::string("model data=d.bnd;\n") + kModel + "  errormodel y1 y2 ~ normal(v);\n" +
                              "  solve y1 y2 / random=5 seed=7 out=" + target + ";\nrun;\n",
                          {{"bnd", kTwo}});
    EXPECT_EQ(x.r.status, 2) << x.r.out;
    EXPECT_EQ(diagnostics(x.r.out),
              std::vector<std::string>{
                  "ERROR: ERRORMODEL: the distribution needs as many operands as equations (2 equations, 1 operands)."})
        << x.r.out;
    EXPECT_FALSE(std::ifstream(x.out + "/X.csv").good());
  }
}

const char* kFitTestsSolve =
    "model data=d.line;\n  parms a b;\n  y = a + b*x;\n  fit y;\n  test b = 2, a = 1;\n  estimate 'ab' a + b, "
    "'a2' 2*a;\n  solve y / out=o.s;\nrun;\n";

// The same FIT with TEST and ESTIMATE followed by a SOLVE under the
// system's leak checker: no block lost (where the checker is installed
// and the build is not under the sanitizers, which check leaks themselves).
TEST(SolveSeams, AFitsTestsThenASolveLoseNoMemory) {
  if (e2e::sanitizedBuild()) GTEST_SKIP() << "the sanitizers check leaks of their own";
  if (e2e::shell("command -v valgrind >/dev/null 2>&1").status != 0) GTEST_SKIP() << "valgrind is not installed";
  const std::string lib = e2e::tempLib({{"line", kLine}});
  const std::string out = e2e::tempLib({});
  const std::string program = out + "/p.tvx";
  std::ofstream(program) << kFitTestsSolve;
  const e2e::Result r = e2e::shell("TARVELIX_MODULE=" + std::string(TVX_MODULE) +
                                   " timeout -s KILL 300 valgrind -q --leak-check=full --errors-for-leak-kinds=definite"
                                   " --error-exitcode=99 " + TVX_BIN + " --lib d=" + lib + " --lib o=" + out + " " +
                                   program + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 6000);
  EXPECT_EQ(r.out.find("definitely lost"), std::string::npos) << r.out.substr(0, 6000);
}

// Every derivative pattern a step asks the host for is given back by the
// end of the run: a SOLVE of differential equations once kept the one its
// Newton set-up asked for (the host's test hook says what is left).
TEST(SolveSeams, DerivativePatternsAreReleased) {
  const std::string programs[] = {
      "model data=d.tm;\n  parms k 0.5;\n  endogenous y;\n  dert.y = -k*y;\n  solve y / out=o.dt;\nrun;\n",
      "model data=d.tm;\n  parms k 0.5;\n  endogenous y;\n  dert.y = -k*y;\n  solve y / out=o.dt;\n"
      "  solve y / out=o.dt2;\nrun;\n",
      "model data=d.bnd;\n  endogenous y1 y2;\n  exogenous x;\n  y1 = 2 + 0.5*y2 + x;\n  y2 = 1 + 0.3*y1 - x;\n"
      "  solve y1 y2 / out=o.plain;\nrun;\n",
      // A FIT's TEST and ESTIMATE blocks, then a SOLVE in the same step
      // (their lists end with the FIT task), in two steps; and each alone.
      kFitTestsSolve, std::string(kFitTestsSolve) + kFitTestsSolve,
      "model data=d.line;\n  parms a b;\n  y = a + b*x;\n  fit y;\n  estimate 'ab' a + b;\n  solve y / out=o.s;\n"
      "run;\n",
      "model data=d.line;\n  parms a b;\n  y = a + b*x;\n  fit y;\n  test b = 2;\n  solve y / out=o.s;\nrun;\n",
      "model data=d.line;\n  parms a b;\n  y = a + b*x;\n  fit y;\n  test b = 2;\n  estimate 'ab' a + b;\nrun;\n"
      "  fit y;\n  test a = 1;\nrun;\n",
  };
  setenv("TARVELIX_TEST_PATTERN_CHECK", "1", 1);
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    const Step x = runWith(program, {{"tm", "time,y\n0,1\n1,.\n2,.\n"}, {"bnd", kTwo}, {"line", kLine}});
    EXPECT_EQ(x.r.status, 0) << x.r.out;
    EXPECT_EQ(x.r.out.find("not released by the module"), std::string::npos) << x.r.out;
  }
  unsetenv("TARVELIX_TEST_PATTERN_CHECK");
}
