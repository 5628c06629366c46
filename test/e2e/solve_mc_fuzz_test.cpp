// The outside inputs of SOLVE replicates through the command: seeded
// mutations of small SDATA= and ESTDATA= data sets (unknown names, repeated
// and missing rows, missing, non-numeric, non-finite and extreme cells,
// negative variances, indefinite and singular matrices, empty and
// header-only files, extra and missing columns, _TYPE_ values, BY groups
// that do not pair) and of ERRORMODEL statements (unknown distributions,
// wrong operand counts, zero or negative scales and degrees of freedom,
// names that are no equation) and of COPULA= options (parameters out of
// range, ASYM, with SDATA= rows of skew values), each solved with RANDOM=3 SEED=1 on a
// two-equation model. Whatever the input, every run ends within its time
// limit, and its exit status says what its log says: an ERROR never exits
// 0 or 1, a WARNING never exits 0, and a clean run has finite replicate
// values in OUT=. A table of targeted cases checks the messages a user
// meets.
//
// TVX_MC_MUTATE=seed,count runs a longer search by hand; TVX_MC_FUZZ_BIN
// and TVX_MC_FUZZ_MODULE (both) run the command and module of another
// build, such as one with -DTVX_SANITIZE=ON.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <random>
#include <unistd.h>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace fs = std::filesystem;

namespace {

using e2e::Csv;

// Every run is killed after this many seconds: a run that takes longer
// hangs (the model has four observations and three replicates).
constexpr int kLimitSeconds = 60;

// y1 = 1 + 0.5*y2 + x; y2 = 2 - 0.25*y1 + 0.5*x over four observations,
// and the same data in two BY groups of g.
const char* const kData = "obs,x,y1,y2\n1,0,3.1,1.9\n2,1,4.8,2.2\n3,2,6.7,2.4\n4,3,8.2,2.9\n";
const char* const kDataBy = "g,obs,x,y1,y2\n1,1,0,3.1,1.9\n1,2,1,4.8,2.2\n2,3,2,6.7,2.4\n2,4,3,8.2,2.9\n";

// The inputs of one run: SDATA= and ESTDATA= members ("" when not given)
// and ERRORMODEL statements.
struct Inputs {
  std::string sdata;
  std::string estdata;
  std::string errormodel;
  bool by = false;
  std::string options;  // more SOLVE options
};

std::string program(const Inputs& in) {
  std::string p = std::string("model data=d.") + (in.by ? "mcby" : "mc") +
                  ";\n   parms a 1 b 0.5 c 2 d -0.25 e 0.5 v1 4 v2 1;\n"
                  "   y1 = a + b*y2 + x;\n   y2 = c + d*y1 + e*x;\n";
  if (!in.errormodel.empty()) p += "   " + in.errormodel + "\n";
  if (in.by) p += "   by g;\n";
  p += "   solve y1 y2 / random=3 seed=1";
  if (!in.sdata.empty()) p += " sdata=d.s";
  if (!in.estdata.empty()) p += " estdata=d.e";
  if (!in.options.empty()) p += " " + in.options;
  p += " out=d.o;\nrun;\nquit;\n";
  return p;
}

// The command and the module the runs use: this build's, or the pair
// that TVX_MC_FUZZ_BIN and TVX_MC_FUZZ_MODULE name.
std::pair<std::string, std::string> command() {
  const char* bin = std::getenv("TVX_MC_FUZZ_BIN");
  const char* mod = std::getenv("TVX_MC_FUZZ_MODULE");
  if (bin && *bin && mod && *mod) return {bin, mod};
  return {TVX_BIN, TVX_MODULE};
}

// Runs `program` with the library d=`lib`, killed after kLimitSeconds
// (status 137); the listing and the log together in Result::out.
e2e::Result runProgram(const std::string& program, const std::string& lib) {
  const std::string path = lib + "/program.tvx";
  std::ofstream(path) << program;
  const auto [bin, mod] = command();
  const std::string cmd = "TARVELIX_MODULE=" + mod + " timeout -s KILL " + std::to_string(kLimitSeconds) + " " +
                          bin + " --lib d=" + lib + " " + path + " 2>&1";
  return e2e::shell(cmd);
}

// What one run gave: the command's result and its OUT= rows (no rows when
// it wrote none).
struct Outcome {
  e2e::Result r;
  Csv out;
  bool wroteOut = false;
  std::string text;  // the program, for failure messages
};

Outcome solve(const Inputs& in) {
  std::vector<std::pair<std::string, std::string>> members = {{"mc", kData}, {"mcby", kDataBy}};
  if (!in.sdata.empty()) members.emplace_back("s", in.sdata == "<empty>" ? "" : in.sdata);
  if (!in.estdata.empty()) members.emplace_back("e", in.estdata == "<empty>" ? "" : in.estdata);
  const std::string lib = e2e::tempLib(members);
  Outcome o;
  o.text = program(in) + "--- SDATA=\n" + in.sdata + "--- ESTDATA=\n" + in.estdata;
  if (lib.empty()) {
    ADD_FAILURE() << "no temporary library";
    return o;
  }
  o.r = runProgram(program(in), lib);
  for (const auto& f : fs::directory_iterator(lib)) {
    std::string n = f.path().filename().string();
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    if (n == "o.csv") {
      o.out = e2e::readCsv(f.path().string());
      o.wroteOut = true;
    }
  }
  fs::remove_all(lib);
  return o;
}

bool hasLine(const std::string& out, const char* prefix) { return !e2e::lines(out, prefix).empty(); }

// The OUT= values of y1 and y2 in the rows of replicates 1 and up.
std::vector<double> replicateValues(const Csv& out) {
  std::vector<double> v;
  for (size_t r = 0; r < out.rows.size(); ++r) {
    if (out.num(r, "_REP_") < 1) continue;
    v.push_back(out.num(r, "Y1"));
    v.push_back(out.num(r, "Y2"));
  }
  return v;
}

// The exit status agrees with the log, and a clean run gave replicates
// whose values are finite (or its log says in a NOTE why some are not).
void checkOutcome(const Outcome& o) {
  const e2e::Result& r = o.r;
  SCOPED_TRACE(o.text + "\n--- log\n" + r.out);
  ASSERT_NE(r.status, 137) << "the run did not end within " << kLimitSeconds << " seconds";
  ASSERT_GE(r.status, 0);
  ASSERT_LE(r.status, 2) << "the command ended abnormally (a crash or a signal)";
  const bool error = hasLine(r.out, "ERROR"), warning = hasLine(r.out, "WARNING");
  EXPECT_TRUE(!error || r.status == 2) << "the log has an ERROR, the status is " << r.status;
  EXPECT_TRUE(r.status != 2 || error) << "a failed run says why in an ERROR";
  EXPECT_TRUE(!warning || error || r.status == 1) << "the log has a WARNING, the status is " << r.status;
  EXPECT_TRUE(r.status != 1 || warning) << "a run that warns says so";
  if (r.status != 0) return;
  ASSERT_TRUE(o.wroteOut) << "a clean run writes OUT=";
  std::set<double> reps;
  for (size_t k = 0; k < o.out.rows.size(); ++k) reps.insert(o.out.num(k, "_REP_"));
  EXPECT_EQ(reps, (std::set<double>{0, 1, 2, 3})) << "a clean run solves replicates 1 to 3";
  const std::vector<double> v = replicateValues(o.out);
  const bool finite = !v.empty() && std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
  EXPECT_TRUE(finite || hasLine(r.out, "NOTE")) << "replicate values are missing without a word in the log";
}

// ------------------------------------------------------------------ mutations

using Grid = std::vector<std::vector<std::string>>;

Grid parse(const std::string& text) {
  Grid g;
  for (const std::string& l : e2e::lines(text, "")) g.push_back(e2e::splitCsvLine(l));
  return g;
}

std::string write(const Grid& g) {
  std::string s;
  for (const auto& row : g) {
    for (size_t c = 0; c < row.size(); ++c) s += (c ? "," : "") + row[c];
    s += "\n";
  }
  return s;
}

// Cells that a data set should not have, or should have with care.
const char* const kOddCells[] = {"",     ".",      "abc",   "nan",   "inf",  "-inf", "1e308", "-1e308",
                                 "1e-320", "0",    "-1",    "-4",    "1e154", "1e200", "100",  "0.999999",
                                 "y1",   "Y2",     "zz",    "a",     "e",    "COV",  "PARMS", "x"};
// Names a header cell can become.
const char* const kOddNames[] = {"y1", "y2", "Y1", "zz", "_NAME_", "_TYPE_", "_NUSED_", "x", "a", "b", "v1", "g", "junk"};

template <size_t N>
const char* pick(std::mt19937& rng, const char* const (&a)[N]) {
  return a[rng() % N];
}

// One to three edits of a CSV: cells replaced, rows repeated, deleted or
// cut short, columns deleted, added or renamed, cells swapped, a
// correlation pushed past 1, a row copied over another (a singular
// matrix), the file cut to its header or to nothing.
std::string mutateCsv(std::mt19937& rng, const std::string& text) {
  Grid g = parse(text);
  const int edits = 1 + (int)(rng() % 3);
  for (int e = 0; e < edits && !g.empty(); ++e) {
    const size_t rows = g.size(), cols = g[0].size();
    const size_t r = 1 + (rows > 1 ? rng() % (rows - 1) : 0), c = rng() % std::max<size_t>(cols, 1);
    switch (rng() % 12) {
      case 0:
      case 1:
        if (r < rows && c < g[r].size()) g[r][c] = pick(rng, kOddCells);
        break;
      case 2:
        if (r < rows) g.insert(g.begin() + (long)r, g[r]);
        break;
      case 3:
        if (r < rows) g.erase(g.begin() + (long)r);
        break;
      case 4:
        for (auto& row : g)
          if (c < row.size()) row.erase(row.begin() + (long)c);
        break;
      case 5: {
        const char* name = pick(rng, kOddNames);
        for (size_t k = 0; k < g.size(); ++k) g[k].push_back(k == 0 ? name : pick(rng, kOddCells));
        break;
      }
      case 6:
        if (c < g[0].size()) g[0][c] = pick(rng, kOddNames);
        break;
      case 7:
        if (r < rows && c < g[r].size()) {
          const size_t r2 = 1 + (rows > 1 ? rng() % (rows - 1) : 0), c2 = rng() % cols;
          if (r2 < rows && c2 < g[r2].size()) std::swap(g[r][c], g[r2][c2]);
        }
        break;
      case 8:
        // A covariance far above the product of the deviations.
        if (r < rows && c < g[r].size() && g[r][c] != "" && std::isdigit((unsigned char)g[r][c].back()))
          g[r][c] = "50";
        break;
      case 9:
        if (rows > 2) g[rows - 1] = g[rows - 2];
        break;
      case 10:
        if (r < rows && !g[r].empty()) g[r].pop_back();  // a short row
        break;
      default:
        if (rng() % 2) g.resize(1);
        else g.clear();
        break;
    }
  }
  const std::string s = write(g);
  return s.empty() ? "<empty>" : s;
}

// The words of an ERRORMODEL statement: names, numbers and punctuation.
std::vector<std::string> words(const std::string& t) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < t.size()) {
    const unsigned char ch = (unsigned char)t[i];
    if (std::isspace(ch)) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (std::isalnum(ch) || ch == '_' || ch == '.' || ch == '-')
      while (j < t.size() && (std::isalnum((unsigned char)t[j]) || t[j] == '_' || t[j] == '.')) ++j;
    out.push_back(t.substr(i, j - i));
    i = j;
  }
  return out;
}

const char* const kErrorModels[] = {
    "errormodel y1 ~ normal(v1);",
    "errormodel y1 y2 ~ normal(v1, v2);",
    "errormodel y1 ~ t(v1, 5);",
    "errormodel y1 y2 ~ t(v1, v2, 6);",
    "errormodel y2 ~ uniform(-1, 1);",
    "errormodel y1 ~ normal(v1); errormodel y2 ~ t(v2, 4);",
    "errormodel y2 ~ cauchy(0, 1);",
    "errormodel y1 ~ normal(v1) cdf=t(5);",
};
const char* const kErrorWords[] = {"normal", "t",  "uniform", "cauchy", "gamma", "beta",  "poisson", "general",
                                   "weibull", "foo", "empirical", "normalmix", "discrete", "y1", "y2", "x",
                                   "zz", "v1", "v2", "a", "0", "-1", "-5", ".", "1e308", "1e-320", ",", "(",
                                   ")", "~", "cdf", "=", ";"};

// One or two word edits of a statement: a word removed, doubled, or
// replaced by or preceded with a word of `vocabulary`.
template <size_t N>
std::string mutateWords(std::mt19937& rng, const std::string& text, const char* const (&vocabulary)[N]) {
  std::vector<std::string> w = words(text);
  const int edits = 1 + (int)(rng() % 2);
  for (int e = 0; e < edits && !w.empty(); ++e) {
    const size_t at = rng() % w.size();
    switch (rng() % 4) {
      case 0: w.erase(w.begin() + (long)at); break;
      case 1: w.insert(w.begin() + (long)at, w[at]); break;
      case 2: w.insert(w.begin() + (long)at, pick(rng, vocabulary)); break;
      default: w[at] = pick(rng, vocabulary); break;
    }
  }
  std::string s;
  for (const std::string& x : w) s += x + " ";
  return s;
}

std::string mutateErrorModel(std::mt19937& rng, const std::string& text) {
  // The statement always ends, so that a mutation cannot swallow SOLVE.
  return mutateWords(rng, text, kErrorWords) + ";";
}

const char* const kSdata[] = {
    "_NAME_,y1,y2\ny1,4,1.2\ny2,1.2,1\n",
    "_NAME_,_TYPE_,y1,y2\ny1,COV,1,0\ny2,COV,0,4\n",
    "_NAME_,y2,y1\nY2,1,0.6\nY1,0.6,1\n",
};
const char* const kEstdata[] = {
    "_NAME_,_TYPE_,a,b,c,d,e\n,PARMS,1,0.5,2,-0.25,0.5\na,COV,0.01,0,0,0,0\nb,COV,0,0.0025,0,0,0\n"
    "c,COV,0,0,0.04,0,0\nd,COV,0,0,0,0.0001,0\ne,COV,0,0,0,0,0.0004\n",
    "_NAME_,a,c\n,1,2\na,0.04,0.01\nc,0.01,0.09\n",
};
// The same, with a BY variable whose groups pair with the data's.
const char* const kSdataBy = "g,_NAME_,y1,y2\n1,y1,4,1.2\n1,y2,1.2,1\n2,y1,1,0\n2,y2,0,1\n";
const char* const kEstdataBy = "g,_NAME_,a,c\n1,,1,2\n1,a,0.04,0\n1,c,0,0.09\n2,,1.1,2.1\n2,a,0.01,0\n2,c,0,0.01\n";

// COPULA= options (the copula's parameters, ASYM) and an SDATA= data set
// with a row of skew values for them.
const char* const kCopulas[] = {"t(5)", "normalmix(2 0.5 0.5 1 4) asym", "clayton(2)", "gumbel(1.5)", "frank(-3)",
                                "frank(4)", "t(4) asym", "normal"};
const char* const kCopulaWords[] = {"t", "clayton", "gumbel", "frank", "normalmix", "normal", "asym", "(", ")", "0",
                                    "-1", "1", "2", "0.5", "1e308", "-1e308", ".", "1e-320", "100", "101", ","};
const char* const kSdataAsym = "_NAME_,_TYPE_,y1,y2\ny1,COV,1,0.5\ny2,COV,0.5,1\n,ASYM,1,-0.5\n";

std::string mutateCopula(std::mt19937& rng, const std::string& text) { return mutateWords(rng, text, kCopulaWords); }

void fuzzRounds(const char* family, unsigned seed, unsigned rounds, Inputs (*make)(std::mt19937&)) {
  const char* byHand = std::getenv("TVX_MC_MUTATE");
  if (byHand) std::sscanf(byHand, "%u,%u", &seed, &rounds);
  std::mt19937 rng(seed);
  unsigned clean = 0, failed = 0;
  std::map<std::string, int> seen;  // the diagnostics met, for a search by hand
  for (unsigned k = 0; k < rounds; ++k) {
    const Outcome o = solve(make(rng));
    SCOPED_TRACE(std::string(family) + " round " + std::to_string(k));
    checkOutcome(o);
    if (o.r.status == 0) ++clean;
    if (o.r.status == 2) ++failed;
    if (byHand)
      for (const char* kind : {"ERROR", "WARNING"})
        for (const std::string& l : e2e::lines(o.r.out, kind)) ++seen[l.substr(0, 90)];
    if (testing::Test::HasFatalFailure()) return;
  }
  if (byHand) {
    std::printf("%s: %u clean, %u failed of %u runs\n", family, clean, failed, rounds);
    for (const auto& [line, n] : seen) std::printf("%5d %s\n", n, line.c_str());
  }
  // The mutations reach both sides: some runs still solve, some fail.
  if (!byHand) {
    EXPECT_GT(clean, 0u) << family;
    EXPECT_GT(failed, 0u) << family;
  }
}

}  // namespace

TEST(SolveMcFuzz, CorpusSolvesCleanly) {
  // Every unmutated input is accepted and gives finite replicates; without
  // this the mutations below prove little.
  std::vector<Inputs> corpus;
  for (const char* s : kSdata) corpus.push_back({s, "", "", false, ""});
  for (const char* e : kEstdata) corpus.push_back({"", e, "", false, ""});
  for (const char* m : kErrorModels) corpus.push_back({"", "", m, false, ""});
  corpus.push_back({kSdataBy, kEstdataBy, "", true, ""});
  for (const Inputs& in : corpus) {
    const Outcome o = solve(in);
    SCOPED_TRACE(o.text + "\n--- log\n" + o.r.out);
    EXPECT_EQ(o.r.status, 0);
    checkOutcome(o);
  }
}

TEST(SolveMcFuzz, MutatedSdataRunsEndAndSayWhatWentWrong) {
  fuzzRounds("SDATA=", 5, 40, [](std::mt19937& rng) {
    const bool by = rng() % 4 == 0;
    const std::string base = by ? kSdataBy : pick(rng, kSdata);
    return Inputs{mutateCsv(rng, base), "", "", by, ""};
  });
}

TEST(SolveMcFuzz, MutatedEstdataRunsEndAndSayWhatWentWrong) {
  fuzzRounds("ESTDATA=", 7, 40, [](std::mt19937& rng) {
    const bool by = rng() % 4 == 0;
    const std::string base = by ? kEstdataBy : pick(rng, kEstdata);
    // Half the runs also draw errors from SDATA=.
    const std::string s = rng() % 2 ? std::string(by ? kSdataBy : kSdata[0]) : std::string();
    return Inputs{s, mutateCsv(rng, base), "", by, ""};
  });
}

TEST(SolveMcFuzz, MutatedErrorModelsRunEndAndSayWhatWentWrong) {
  fuzzRounds("ERRORMODEL", 13, 40, [](std::mt19937& rng) {
    return Inputs{"", "", mutateErrorModel(rng, pick(rng, kErrorModels)), false, ""};
  });
}

TEST(SolveMcFuzz, MutatedCopulasRunEndAndSayWhatWentWrong) {
  // Every unmutated copula solves, with and without skew values.
  for (const char* c : kCopulas) {
    const Outcome o = solve(Inputs{kSdataAsym, "", "", false, std::string("copula=(") + c + ")"});
    SCOPED_TRACE(o.text + "\n--- log\n" + o.r.out);
    EXPECT_EQ(o.r.status, 0);
    checkOutcome(o);
  }
  fuzzRounds("COPULA=", 17, 40, [](std::mt19937& rng) {
    const unsigned k = rng() % 3;
    std::string sdata = k == 0 ? std::string() : k == 1 ? std::string(kSdataAsym) : mutateCsv(rng, kSdataAsym);
    return Inputs{sdata, "", "", false, "copula=(" + mutateCopula(rng, pick(rng, kCopulas)) + ")"};
  });
}

TEST(SolveMcFuzz, TargetedInputsGiveTheirMessages) {
  // The inputs a user meets, with the exit status and the lines the log
  // must hold; `finite` asks for OUT= replicates with finite values.
  const std::string est = "_NAME_,a,c\n,1,2\n";
  const struct Case {
    const char* what;
    Inputs in;
    int status;
    std::vector<std::string> lines;
    bool finite;
  } cases[] = {
      {"an indefinite covariance is repaired and said so",
       {"_NAME_,y1,y2\ny1,1,50\ny2,50,1\n", "", "", false, ""},
       1,
       {"WARNING: The covariance matrix is not positive semi-definite; a nearby matrix that is replaces it."},
       true},
      {"a row whose name matches no equation",
       {"_NAME_,y1,y2\ny1,4,1.2\nzz,1,0\n", "", "", false, ""},
       0,
       {"NOTE: The data set D.S gives rows for 1 equations; 1 have none.", "NOTE: The equations without a row are:",
        "NOTE: Y2 "},
       true},
      {"no row names an equation",
       {"_NAME_,y1,y2\nzz,1,0\nqq,0,1\n", "", "", false, ""},
       2,
       {"ERROR: The data set D.S gives no matrix values."},
       false},
      {"no column is an equation",
       {"_NAME_,zz,qq\nzz,1,0\nqq,0,1\n", "", "", false, ""},
       2,
       {"ERROR: No equation of the model is a numeric variable of the SDATA= data set D.S."},
       false},
      {"one equation has no column",
       {"_NAME_,y1\ny1,4\n", "", "", false, ""},
       1,
       {"WARNING: Only 1 of the 2 equations are in the SDATA= data set D.S."},
       true},
      {"a missing variance",
       {"_NAME_,y1,y2\ny1,.,1.2\ny2,1.2,1\n", "", "", false, ""},
       2,
       {"ERROR: The SDATA= data set D.S has a row for equation Y1 but no usable variance for it."},
       false},
      {"a negative variance",
       {"_NAME_,y1,y2\ny1,4,0\ny2,0,-1\n", "", "", false, ""},
       2,
       {"ERROR: The SDATA= data set D.S gives the negative variance -1 for equation Y2."},
       false},
      {"a value too large to use",
       {"_NAME_,y1,y2\ny1,4,1e200\ny2,1.2,1\n", "", "", false, ""},
       2,
       {"ERROR: The value 1e+200 in the row of equation Y1, column Y2, of the SDATA= data set D.S is too large to use."},
       false},
      {"an SDATA= BY group the data do not have",
       {"g,_NAME_,y1,y2\n1,y1,4,0\n1,y2,0,1\n3,y1,1,0\n3,y2,0,1\n", "", "", true, ""},
       2,
       {"ERROR: The BY groups of the data set D.S do not match those of DATA=."},
       false},
      {"a parameter covariance row with covariances but no variance",
       {"", est + "a,.,0.01\nc,0.01,0.09\n", "", false, ""},
       2,
       {"ERROR: The ESTDATA= data set D.E has a covariance row for parameter A but no usable variance for it."},
       false},
      {"a negative parameter variance",
       {"", est + "a,0.04,0\nc,0,-0.09\n", "", false, ""},
       2,
       {"ERROR: The ESTDATA= data set D.E gives the negative variance -0.09 for parameter C."},
       false},
      {"covariance rows without an estimates row centre on the program's values",
       {"", "_NAME_,a,c\na,0.04,0\nc,0,0.09\n", "", false, ""},
       0,
       {"NOTE: Only 2 of the 7 parameters are in the ESTDATA= data set D.E."},
       true},
      {"no column of ESTDATA= is a parameter",
       {"", "_NAME_,zz\nzz,1\n", "", false, ""},
       2,
       {"ERROR: No parameter of the model is a numeric variable of the ESTDATA= data set D.E."},
       false},
      {"ERRORMODEL for a name that is no equation",
       {"", "", "errormodel zz ~ normal(v1);", false, ""},
       2,
       {"ERROR: ERRORMODEL: ZZ is not an equation of the model."},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = solve(c.in);
    checkOutcome(o);
    EXPECT_EQ(o.r.status, c.status) << o.r.out;
    for (const std::string& l : c.lines)
      EXPECT_FALSE(e2e::lines(o.r.out, l).empty()) << "no line \"" << l << "\" in\n" << o.r.out;
    if (c.finite) {
      const std::vector<double> v = replicateValues(o.out);
      EXPECT_EQ(v.size(), 24u);  // 3 replicates of 4 observations, 2 variables
      for (double x : v) EXPECT_TRUE(std::isfinite(x));
    }
  }
}

TEST(SolveMcFuzz, ByGroupCovariancesFollowTheGroups) {
  // Group 1 draws errors of variances 4 and 1; group 2's SDATA= rows give
  // zero variances, so its replicates are its base solution. Read whole
  // (the groups not followed) the later rows would hold for both groups.
  const Outcome o = solve({"g,_NAME_,y1,y2\n1,y1,4,1.2\n1,y2,1.2,1\n2,y1,0,0\n2,y2,0,0\n", "", "", true, ""});
  SCOPED_TRACE(o.text + "\n--- log\n" + o.r.out);
  checkOutcome(o);
  ASSERT_EQ(o.r.status, 0);
  std::map<double, std::pair<double, double>> base;  // OBS -> (Y1, Y2) of replicate 0
  for (size_t r = 0; r < o.out.rows.size(); ++r)
    if (o.out.num(r, "_REP_") == 0) base[o.out.num(r, "OBS")] = {o.out.num(r, "Y1"), o.out.num(r, "Y2")};
  ASSERT_EQ(base.size(), 4u);
  int moved = 0, kept = 0;
  for (size_t r = 0; r < o.out.rows.size(); ++r) {
    if (o.out.num(r, "_REP_") < 1) continue;
    const double obs = o.out.num(r, "OBS");
    const auto b = base[obs];
    const bool same = o.out.num(r, "Y1") == b.first && o.out.num(r, "Y2") == b.second;
    if (obs >= 3) {
      EXPECT_TRUE(same) << "observation " << obs << " of group 2 drew an error";
      kept += same;
    } else {
      EXPECT_FALSE(same) << "observation " << obs << " of group 1 drew no error";
      moved += !same;
    }
  }
  EXPECT_EQ(moved, 6);
  EXPECT_EQ(kept, 6);
}
