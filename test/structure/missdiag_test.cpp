// Missing-value diagnostics: the bounds of the collection in FIT and
// SOLVE, the records with their missing dependencies, the three indexes,
// the report tables with their continuation rows and footnotes, and the
// drivers.
#include "tarvelix/structure/missdiag.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/program.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "test/structure/dep_program.h"
#include "test/structure/missstore_seam.h"
#include "test/support/fakehost.h"

namespace {

// A plain NaN is used beside kMissing so that the bounds are tried with both. Infinity also serves
// as the direction for nextafter when a case needs the next double above a bound.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Owns a record store and the run context that the collectors write through. The context points at
// the ps and handle members of the same object, and the destructor destroys the store, so a
// fixture must not be copied or moved.
struct MissFixture {
  FakeHost host;
  DepProgram prog{host};
  ProcState ps{};
  ProgramHandle handle{};
  RunContext run{};
  MissStore* store = missstore_create();
  MissFixture() {
    run.ps = &ps;
    run.program = &handle;
  }
  ~MissFixture() { missstore_destroy(store); }
  // A data variable read by the program, with a value.
  SymbolRecord* var(const std::string& n, double* cell) {
    // Both flags are needed for a variable to be reported as a missing dependency; a symbol made
    // with prog.sym alone is passed over. The symbol keeps the pointer to the cell, so the cell
    // must outlive the collection, and changing it later changes the variable's value.
    SymbolRecord* s = prog.sym(n);
    symFlagA(s) |= kSymAData | kSymAReferenced;
    s->value = cell;
    return s;
  }
  std::vector<const MissObsRecord*> records() const {
    std::vector<const MissObsRecord*> v;
    // Follows the store's own links, which give the records in the order they were added. The
    // pointers belong to the store and are good only while the fixture lives.
    for (const MissObsRecord* r = missstore_first(store); r; r = r->next) v.push_back(r);
    return v;
  }
  // Kinds of the records, in order, as a string of digits.
  std::string kinds() const {
    std::string k;
    // One character per record, which works because the kinds used here run from 0 to 3. Two
    // records, a mean followed by a variance, read "01".
    for (const MissObsRecord* r : records()) k += (char)('0' + r->kind);
    return k;
  }
};

// One observation of a FIT with one instrument, one equation with a
// variance equation and a WEIGHT variable.
struct FitObs {
  // The defaults describe an observation with nothing to report, so a case sets just the fields it
  // is about and any digit in its result comes from those.
  double specW = 1, stmtW = 1, inst = 0, resid = 0, var = 1;
  bool stmtWeight = false;
};

// Runs a single observation through the FIT collector with a fresh store and returns the kinds
// recorded. The collector takes arrays of pointers to values, so the one-element arrays here point
// straight into the caller's FitObs, which has to stay alive for the call.
std::string fitKinds(const FitObs& in) {
  MissFixture f;
  SymbolRecord* w = f.prog.sym("_WEIGHT_");
  SymbolRecord* sw = f.prog.sym("W");
  SymbolRecord* z = f.prog.sym("Z");
  SymbolRecord* eq = f.prog.sym("Y");
  SymbolRecord* res = f.prog.sym("RESID.Y");
  SymbolRecord* h = f.prog.sym("H.Y");
  const double* instV[] = {&in.inst};
  const double* resV[] = {&in.resid};
  const double* varV[] = {&in.var};
  SymbolRecord* instS[] = {z};
  SymbolRecord* eqS[] = {eq};
  SymbolRecord* resS[] = {res};
  SymbolRecord* varS[] = {h};
  MissFitObs o;
  o.obs = 1;
  o.specWeight = in.specW;
  o.specWeightSym = w;
  // Without the WEIGHT variable both fields keep their MissFitObs defaults, and stmtW has no
  // effect. The comma puts the two assignments under the same if, so value and symbol are set
  // together or not at all.
  if (in.stmtWeight) o.stmtWeight = &in.stmtW, o.stmtWeightSym = sw;
  o.nInst = 1;
  o.instSyms = instS;
  o.instValues = instV;
  o.nEq = 1;
  o.eqSyms = eqS;
  o.residSyms = resS;
  o.residValues = resV;
  o.varSyms = varS;
  o.varValues = varV;
  missfit_collect(f.store, o, nullptr, &f.run);
  return f.kinds();
}

}  // namespace

TEST(MissingCollection, FitBounds) {
  const double T = kMissResidScale;
  struct Case {
    const char* what;
    FitObs in;
    std::string kinds;  // one digit per record: 0 mean, 1 variance, 2 instrument, 3 weight
  };
  // Neighbouring doubles from nextafter pin down which side of a bound counts as usable: a weight
  // equal to its bound passes, while a residual equal to T fails. The residual limit is T divided
  // by the square root of the product of the weights, so 4 and 1 give T/2, and 4 and 4 give T/4.
  // Past the cap a residual brings in a variance record too, although the variance of 1 is usable;
  // a NaN residual does not.
  const Case cases[] = {
      {"all usable", {}, ""},
      {"_WEIGHT_ zero", {.specW = 0}, "3"},
      {"_WEIGHT_ negative", {.specW = -2}, "3"},
      {"_WEIGHT_ above the bound", {.specW = std::nextafter(kMissWeightBound, kInf)}, "3"},
      {"_WEIGHT_ at the bound", {.specW = kMissWeightBound}, ""},
      {"_WEIGHT_ missing", {.specW = kMissing}, "3"},
      {"WEIGHT variable zero", {.stmtW = 0, .stmtWeight = true}, "3"},
      {"both weights unusable", {.specW = kNaN, .stmtW = -1, .stmtWeight = true}, "33"},
      {"residual at T", {.resid = -T}, "0"},
      {"residual just below T", {.resid = std::nextafter(T, 0.0)}, ""},
      {"residual missing", {.resid = kMissing}, "0"},
      {"instrument at T", {.inst = T}, "2"},
      {"instrument infinite", {.inst = -kInf}, "2"},
      // WEIGHT 4 and _WEIGHT_ 1: T halves.
      {"weight 4, residual at T/2", {.stmtW = 4, .resid = T / 2, .stmtWeight = true}, "0"},
      {"weight 4, residual below T/2", {.stmtW = 4, .resid = std::nextafter(T / 2, 0.0), .stmtWeight = true}, ""},
      {"weight 4 and _WEIGHT_ 4, residual at T/4", {.specW = 4, .stmtW = 4, .resid = T / 4, .stmtWeight = true}, "0"},
      // An unusable weight leaves W at 1 for the threshold.
      {"_WEIGHT_ zero keeps T", {.specW = 0, .resid = std::nextafter(T, 0.0)}, "3"},
      {"variance at its floor", {.var = kMissVarFloor}, ""},
      {"variance below its floor", {.var = std::nextafter(kMissVarFloor, 0.0)}, "1"},
      {"variance zero", {.var = 0}, "1"},
      {"variance missing", {.var = kMissing}, "1"},
      {"residual at the cap", {.resid = kMissResidCap}, "0"},
      {"residual above the cap", {.resid = std::nextafter(kMissResidCap, kInf)}, "01"},
      {"residual missing, variance usable", {.resid = kNaN}, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fitKinds(c.in), c.kinds);
  }
  // The threshold constant is the cube root of 1e-4 times the largest double.
  EXPECT_NEAR(kMissResidScale / std::cbrt(std::numeric_limits<double>::max() / 1e4), 1.0, 1e-13);
}

TEST(MissingCollection, RecordsNameEachMissingDependencyOrNone) {
  MissFixture f;
  double a = kMissing, b = 2, c = kNaN, d = kMissing;
  SymbolRecord* A = f.var("A", &a);
  SymbolRecord* B = f.var("B", &b);
  SymbolRecord* C = f.var("C", &c);
  SymbolRecord* D = f.prog.sym("D");  // missing, but not a reported variable
  D->value = &d;
  SymbolRecord* e1 = f.prog.sym("E1");
  SymbolRecord* e2 = f.prog.sym("E2");
  // E1 yields two records, for A and C: B has a value and D lacks the flags. E2 depends on B and
  // D, neither of which can be reported, so it still gets one record, with a null dependency and
  // sequence number 0.
  f.prog.deps[e1] = {A, B, C, D};
  f.prog.deps[e2] = {B, D};
  miss_addsymbol(f.store, 7, 3.5, kMissMean, e1, e1, nullptr, &f.run);
  miss_addsymbol(f.store, 7, 3.5, kMissInst, e2, e2, nullptr, &f.run);
  const auto r = f.records();
  // An assertion rather than an expectation, because the lines below index the three records.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]->dep, A);
  EXPECT_EQ(r[1]->dep, C);
  EXPECT_EQ(r[2]->dep, nullptr);
  EXPECT_EQ(r[2]->kind, kMissInst);
  EXPECT_EQ(r[2]->depSeq, 0);
  for (const MissObsRecord* x : r) {
    EXPECT_EQ(x->obs, 7);
    EXPECT_EQ(x->id, 3.5);
  }
  // Sequence numbers: one per symbol, in the order first met, never 0.
  EXPECT_EQ(r[0]->symbolSeq, r[1]->symbolSeq);
  EXPECT_NE(r[0]->depSeq, r[1]->depSeq);
  EXPECT_GT(r[0]->depSeq, 0);
  EXPECT_NE(r[2]->symbolSeq, r[0]->symbolSeq);
}

TEST(MissingCollection, SolveOnlyReplicateZeroAndItsBounds) {
  struct Case {
    const char* what;
    double eq, var;
    int32_t rep;
    std::string kinds;
    int32_t large;
  };
  // The two bounds differ in form: a variance of 0 is accepted and -1 is not, while an equation is
  // judged by its magnitude, as the negative case shows. Only the value above the bound raises the
  // large count; a missing one does not. The last case has both values bad and still records
  // nothing, because its replicate is 1.
  const Case cases[] = {
      {"usable", 1, 0, 0, "", 0},
      {"variance -1", 1, -1, 0, "1", 0},
      {"equation missing", kMissing, 2, 0, "0", 0},
      {"equation above the bound", -std::nextafter(kMissSolveBound, kInf), 2, 0, "0", 1},
      {"equation at the bound", kMissSolveBound, 2, 0, "", 0},
      {"second replicate", kMissing, -1, 1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MissFixture f;
    SymbolRecord* y = f.prog.sym("Y");
    SymbolRecord* ey = f.prog.sym("RESID.Y");
    SymbolRecord* h = f.prog.sym("H.Y");
    const double* ev[] = {&c.eq};
    const double* hv[] = {&c.var};
    SymbolRecord* named[] = {y};
    SymbolRecord* eqs[] = {ey};
    SymbolRecord* hs[] = {h};
    int32_t large = 0;
    MissSolveObs o;
    o.obs = 3;
    o.rep = c.rep;
    o.nEq = 1;
    o.named = named;
    o.eqSyms = eqs;
    o.values = ev;
    o.nVar = 1;
    o.varSyms = hs;
    o.varValues = hv;
    // The collector adds to a counter owned by the caller, so it must start at 0 and outlive the
    // call.
    o.largeCount = &large;
    missolve_collect(f.store, o, nullptr, &f.run);
    EXPECT_EQ(f.kinds(), c.kinds);
    EXPECT_EQ(large, c.large);
    if (!c.kinds.empty() && c.kinds[0] == '0') {
      // The record carries the solved variable Y from the named list, not the RESID.Y symbol whose
      // value failed. The guard above keeps this from indexing an empty list.
      EXPECT_EQ(f.records()[0]->symbol, y);
    }
  }
}

namespace {

// Cells of the table's rows as "a|b|c" lines.
std::vector<std::string> lines(const MissTable& t) {
  std::vector<std::string> v;
  for (const MissRow& r : t.rows) {
    // The row's observation number comes first even in tables that have no such column; there it
    // is 0, which is why the symbol and dependency lines begin with "0|".
    std::string l = std::to_string(r.obs);
    for (const std::string& c : r.cells) l += "|" + c;
    v.push_back(l);
  }
  return v;
}
std::vector<std::string> columns(const MissTable& t) {
  std::vector<std::string> v;
  for (const MissColumn& c : t.columns) v.push_back(c.name);
  return v;
}

}  // namespace

TEST(MissingReports, IndexesGroupByObservationSymbolAndDependency) {
  MissFixture f;
  double a = kMissing, b = kMissing;
  SymbolRecord* A = f.var("A", &a);
  SymbolRecord* B = f.var("B", &b);
  SymbolRecord* y1 = f.prog.sym("Y1");
  SymbolRecord* y2 = f.prog.sym("Y2");
  SymbolRecord* z = f.prog.sym("Z");
  f.prog.deps[y1] = {A};
  // B is listed before A on purpose. A was already met through Y1, so it holds the lower sequence
  // number and is shown first even under Y2.
  f.prog.deps[y2] = {B, A};
  // Observation 4: Y1 (through A) twice and Z without a missing input;
  // observation 2: Y2 (through B and A).
  miss_addsymbol(f.store, 4, 0, kMissMean, y1, y1, nullptr, &f.run);
  miss_addsymbol(f.store, 4, 0, kMissMean, y1, y1, nullptr, &f.run);
  miss_addsymbol(f.store, 4, 0, kMissInst, z, z, nullptr, &f.run);
  miss_addsymbol(f.store, 2, 0, kMissMean, y2, y2, nullptr, &f.run);

  MissIndex ix;
  misstree(f.store, ix, &f.run);
  // Four records make two nodes, one for observation 2 and one for observation 4.
  EXPECT_EQ(ix.nodes, 2);
  MissTable obs = missobs_table(ix, kMissRowLimit, "");
  EXPECT_EQ(columns(obs), (std::vector<std::string>{"ObsNo", "MeanEqs", "Insts", "Deps"}));
  // Dependencies in the order first met (A before B); the null member shows nothing.
  EXPECT_EQ(lines(obs), (std::vector<std::string>{"2|Y2 ||A B ", "4|Y1 |Z |A "}));

  // The same index object is refilled with a different grouping, so a table has to be built from
  // it before the next tree call.
  misssymtree(f.store, ix, &f.run);
  MissTable sym = misssym_table(ix, kMissRowLimit);
  EXPECT_EQ(columns(sym), (std::vector<std::string>{"Symbol", "Type", "ObsList", "Deps"}));
  // By kind, then name; Y1 twice in observation 4 is counted once; Z's
  // missing dependency is the lone blank.
  EXPECT_EQ(lines(sym), (std::vector<std::string>{"0|Y1|msg 235-875|4 |A ", "0|Y2|msg 235-875|2 |A B ",
                                                  "0|Z|msg 235-877|4 | "}));

  missdeptree(f.store, ix, &f.run);
  MissTable dep = missdep_table(ix, kMissRowLimit);
  EXPECT_EQ(columns(dep), (std::vector<std::string>{"Deps", "ObsList", "Symbols"}));
  // The records without a dependency first (key 0), with an empty name.
  EXPECT_EQ(lines(dep), (std::vector<std::string>{"0||4 |Z ", "0|A|2 4 |Y1 Y2 ", "0|B|2 |Y2 "}));
}

TEST(MissingReports, SymbolsWhoseAddressesShareTheLowWordStayApart) {
  // Two variables at addresses that differ by 2^32, the first with its low
  // 32 bits all zero: keyed by address they would be one key, and the same
  // key as "no dependency".
  const uintptr_t base = uintptr_t{0x5a} << 40;
  const size_t page = 4096;
  void* p1 = mmap(reinterpret_cast<void*>(base), page, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  void* p2 = mmap(reinterpret_cast<void*>(base + (uintptr_t{1} << 32)), page, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint and may map
  // elsewhere without failing. Comparing with the requested addresses catches that as well as
  // MAP_FAILED.
  if (p1 != reinterpret_cast<void*>(base) || p2 != reinterpret_cast<void*>(base + (uintptr_t{1} << 32))) {
    // Either mapping may have succeeded alone, and GTEST_SKIP returns from the test, so what was
    // mapped is released first.
    if (p1 != MAP_FAILED) munmap(p1, page);
    if (p2 != MAP_FAILED) munmap(p2, page);
    GTEST_SKIP() << "the fixed addresses are not available";
  }
  {
    // The fixture lives in an inner scope because its store and dependency lists point at symbols
    // inside the mapped pages. It must be destroyed before the pages are unmapped.
    MissFixture f;
    double a = kMissing, b = kMissing;
    SymbolRecord* A = new (p1) SymbolRecord{};
    SymbolRecord* B = new (p2) SymbolRecord{};
    A->name = "A";
    A->nameLen = 1;
    B->name = "B";
    B->nameLen = 1;
    for (SymbolRecord* s : {A, B}) symFlagA(s) |= kSymAData | kSymAReferenced;
    A->value = &a;
    B->value = &b;
    SymbolRecord* y = f.prog.sym("Y");
    SymbolRecord* z = f.prog.sym("Z");
    // B comes first although A has the lower address. The expected rows put B before A, which
    // shows that the order follows the sequence numbers and not the addresses.
    f.prog.deps[y] = {B, A};
    miss_addsymbol(f.store, 1, 0, kMissMean, y, y, nullptr, &f.run);
    miss_addsymbol(f.store, 1, 0, kMissMean, z, z, nullptr, &f.run);
    MissIndex ix;
    missdeptree(f.store, ix, &f.run);
    EXPECT_EQ(lines(missdep_table(ix, kMissRowLimit)),
              (std::vector<std::string>{"0||1 |Z ", "0|B|1 |Y ", "0|A|1 |Y "}));
    misstree(f.store, ix, &f.run);
    EXPECT_EQ(lines(missobs_table(ix, kMissRowLimit, "")), (std::vector<std::string>{"1|Y Z |B A "}));
  }
  munmap(p1, page);
  munmap(p2, page);
}

TEST(MissingReports, RowLimitAndFootnote) {
  struct Case {
    int32_t nodes;
    const char* printFoot;
    std::string footArg;
  };
  // The footnote argument is the number of nodes less the row limit of 50: 51 gives 1, 50 gives 0
  // and 3 gives -47. The message is sent even when PrintFoot is "no", so the negative value is
  // expected in the output.
  for (const Case& c : {Case{51, "yes", "1"}, Case{50, "no", "0"}, Case{3, "no", "-47"}}) {
    SCOPED_TRACE(c.nodes);
    MissFixture f;
    f.ps.outputManager = f.host.newOutputObject();
    SymbolRecord* y = f.prog.sym("Y");
    for (int32_t k = 1; k <= c.nodes; ++k) miss_addsymbol(f.store, k, 0, kMissMean, y, y, nullptr, &f.run);
    MissIndex ix;
    misstree(f.store, ix, &f.run);
    const MissTable t = missobs_table(ix, kMissRowLimit, "");
    EXPECT_EQ(t.rows.size(), (size_t)std::min(c.nodes, kMissRowLimit));
    misstable_publish(&f.run, t);
    std::vector<std::string> vars;
    int rows = 0;
    // Message 316 carries a name and its value in the first two texts, and message 329 is sent
    // once per table row, so one walk over the log checks both the footnote settings and the row
    // count.
    for (const auto& m : f.host.sent) {
      if (m.id == 316) vars.push_back(m.texts[0] + "=" + m.texts[1]);
      rows += m.id == 329;
    }
    EXPECT_EQ(vars, (std::vector<std::string>{std::string("PrintFoot=") + c.printFoot, "FootMsg=msg 235-869 " + c.footArg}));
    EXPECT_EQ(rows, (int)t.rows.size());
  }
}

TEST(MissingReports, LongListsContinueWithTheCountLeftOut) {
  MissFixture f;
  // Sized once at the start, because the variables keep pointers to its elements and a later
  // reallocation would leave them dangling.
  std::vector<double> cells(40, kMissing);
  std::vector<SymbolRecord*> deps;
  // A name here has 18 characters and a blank after it. Thirteen take 247 characters and fourteen
  // take 266, so a cell kept under 254 holds at most 13 of the 40, and the list must overflow.
  for (int k = 0; k < 40; ++k) deps.push_back(f.var("INPUT_VARIABLE_" + std::to_string(100 + k), &cells[(size_t)k]));
  SymbolRecord* y = f.prog.sym("Y");
  SymbolRecord* z = f.prog.sym("Z");
  SymbolRecord* w = f.prog.sym("W");
  f.prog.deps[y] = deps;
  std::vector<SymbolRecord*> eqs;
  for (int k = 0; k < 40; ++k) eqs.push_back(f.prog.sym("EQUATION_NUMBER_" + std::to_string(100 + k)));
  // Observation 1: Z without a missing input (the null dependency), then Y
  // through all 40 inputs, 40 mean equations without inputs and a weight.
  miss_addsymbol(f.store, 1, 0, kMissInst, z, z, nullptr, &f.run);
  miss_addsymbol(f.store, 1, 0, kMissMean, y, y, nullptr, &f.run);
  for (SymbolRecord* e : eqs) miss_addsymbol(f.store, 1, 0, kMissMean, e, e, nullptr, &f.run);
  for (int k = 0; k < 30; ++k) miss_addsymbol(f.store, 1, 0, kMissWeight, w, w, nullptr, &f.run);
  MissIndex ix;
  misstree(f.store, ix, &f.run);
  // The comparison of args below expects exactly the two messages formatted while this table is
  // built, so earlier entries are dropped.
  f.host.formatted.clear();
  const MissTable t = missobs_table(ix, kMissRowLimit, "");
  ASSERT_EQ(columns(t), (std::vector<std::string>{"ObsNo", "MeanEqs", "Insts", "Weights", "Deps"}));
  ASSERT_EQ(t.rows.size(), 2u);
  // A name in a list is followed by one blank, so counting blanks counts the names shown. This
  // holds only for names without blanks.
  auto words = [](const std::string& s) { return (int)std::count(s.begin(), s.end(), ' '); };
  const MissRow& first = t.rows[0];
  const MissRow& cont = t.rows[1];
  for (const std::string& c : first.cells) EXPECT_LT(c.size(), 254u);
  // Mean equations: 41 in the set; the continuation counts those not shown.
  EXPECT_EQ(cont.cells[0], "msg 235-866");
  EXPECT_EQ(cont.cells[1], "");  // Insts did not overflow
  EXPECT_EQ(cont.cells[2], "");  // Weights never continue
  EXPECT_EQ(cont.cells[3], "msg 235-879");
  std::vector<std::string> args;
  for (const auto& m : f.host.formatted) args.push_back(std::to_string(m.number) + ":" + m.args.at(0));
  // 40 named inputs plus the null member in the dependency set: only the
  // names are counted as left out.
  EXPECT_EQ(args, (std::vector<std::string>{"866:" + std::to_string(41 - words(first.cells[0])),
                                            "879:" + std::to_string(40 - words(first.cells[3]))}));
  // The counts above would also agree if the cell were empty or complete; these two limits make
  // sure that it is partly filled.
  EXPECT_GT(words(first.cells[3]), 5);
  EXPECT_LT(words(first.cells[3]), 40);
}

TEST(MissingReports, NamesLongerThanTheCellAreCut) {
  MissFixture f;
  // A name that heads a row and a name inside a list are treated differently when too long: the
  // first is cut to 255 characters, while the second is left out whole and moves the row into a
  // continuation.
  const std::string longName(300, 'Q');
  double a = kMissing;
  SymbolRecord* input = f.var(longName, &a);
  SymbolRecord* y = f.prog.sym(longName + "Y");
  f.prog.deps[y] = {input};
  miss_addsymbol(f.store, 1, 0, kMissMean, y, y, nullptr, &f.run);
  MissIndex ix;
  misssymtree(f.store, ix, &f.run);
  MissTable sym = misssym_table(ix, kMissRowLimit);
  ASSERT_EQ(sym.rows.size(), 2u);  // the long dependency does not fit its list cell
  EXPECT_EQ(sym.rows[0].cells[0], std::string(255, 'Q'));
  EXPECT_EQ(sym.rows[0].cells[3], "");
  missdeptree(f.store, ix, &f.run);
  MissTable dep = missdep_table(ix, kMissRowLimit);
  EXPECT_EQ(dep.rows.at(0).cells[0], std::string(255, 'Q'));
  // Sent through the 256-byte holders.
  f.ps.outputManager = f.host.newOutputObject();
  misstable_publish(&f.run, sym);
  misstable_publish(&f.run, dep);
  int rows = 0;
  for (const auto& m : f.host.sent) rows += m.id == 329;
  EXPECT_EQ(rows, (int)(sym.rows.size() + dep.rows.size()));
}

TEST(MissingReports, WeightOnlyFailuresAndTheIdColumn) {
  MissFixture f;
  f.ps.outputManager = f.host.newOutputObject();
  SymbolRecord* w = f.prog.sym("_WEIGHT_");
  miss_addsymbol(f.store, 5, 1.25, kMissWeight, w, w, nullptr, &f.run);
  MissIndex ix;
  misstree(f.store, ix, &f.run);
  const MissTable plain = missobs_table(ix, kMissRowLimit, "");
  // A column for a kind appears only when the index holds records of that kind, so MeanEqs and
  // Insts are absent here. Deps stays although its cell is empty.
  EXPECT_EQ(columns(plain), (std::vector<std::string>{"ObsNo", "Weights", "Deps"}));
  EXPECT_EQ(lines(plain), (std::vector<std::string>{"5|_WEIGHT_ |"}));
  const MissTable withId = missobs_table(ix, kMissRowLimit, "DATE");
  EXPECT_EQ(columns(withId), (std::vector<std::string>{"ObsNo", "ID", "Weights", "Deps"}));
  // The ID value stays a number in the row's own field and is not among the text cells.
  EXPECT_EQ(withId.rows.at(0).id, 1.25);
  misstable_publish(&f.run, withId);
  // The ID column: labelled by the variable, width 8 without a format.
  bool idColumn = false;
  for (const auto& m : f.host.sent)
    if (m.id == 338 && m.texts.at(0) == "ID") {
      idColumn = true;
      EXPECT_EQ(m.texts.at(1), "DATE");
      EXPECT_EQ(m.attrs.at(5).code, 272);
      EXPECT_EQ(m.attrs.at(5).value.i, 8);
    }
  EXPECT_TRUE(idColumn);
  // An empty index prints nothing.
  MissIndex empty;
  // The log already holds the table published above, so the empty tables are judged by its length
  // staying the same.
  const size_t before = f.host.sent.size();
  misstable_publish(&f.run, missobs_table(empty, kMissRowLimit, ""));
  misstable_publish(&f.run, misssym_table(empty, kMissRowLimit));
  misstable_publish(&f.run, missdep_table(empty, kMissRowLimit));
  EXPECT_EQ(f.host.sent.size(), before);
}

// Takes the SOLVE driver through its order of calls: set up, collect per observation and
// replicate, report. Setup has to follow the setting of the print flag, since it decides there
// whether a store is made.
TEST(MissingReports, SolveDriverCollectsReplicateZeroOnlyWhenAsked) {
  MissFixture f;
  f.ps.outputManager = f.host.newOutputObject();
  f.ps.mode = RunMode::Solve;
  SolveHead head{};
  double y = 1, z = 1;
  SymbolRecord* eqs[] = {f.prog.sym("Y"), f.prog.sym("Z")};
  eqs[0]->value = &y;
  eqs[1]->value = &z;
  head.lists[0] = SymbolList{2, eqs, nullptr};
  // The head stands in for the whole solve state through a cast. That works only while the driver
  // functions called here read and write nothing beyond SolveHead.
  f.run.solve = reinterpret_cast<SolveState*>(&head);
  // Changes y and z in place; the two symbols point at them, so each collect call sees the new
  // values. In one pass observations 1 and 3 fail through Y, 2 is usable and 4 fails through Z.
  auto pass = [&](int32_t rep) {
    head.rep = rep;
    for (int32_t k = 1; k <= 4; ++k) {
      head.obs = k;
      y = k % 2 ? kMissing : 1;  // odd observations fail
      z = k == 4 ? 1e155 : 1;    // the fourth exceeds the bound
      modmiss_collectsolve(&f.run);
    }
  };
  modmiss_initsolve(&f.run);  // flag clear: no store
  EXPECT_EQ(head.missStore, nullptr);
  f.ps.print.reportMissings = 1;
  modmiss_initsolve(&f.run);
  ASSERT_NE(head.missStore, nullptr);
  pass(0);
  pass(1);
  // Three records and a large count of 1 are what the first pass alone gives; the second pass,
  // with replicate 1, must add to neither. Both are read before the report, which sets the store
  // pointer to null.
  EXPECT_EQ(missstore_count(head.missStore), 3);
  EXPECT_EQ(head.largeCount, 1);
  modmiss_reportsolve(&f.run);
  EXPECT_EQ(head.missStore, nullptr);
  std::vector<std::string> tables;
  int rows = 0;
  for (const auto& m : f.host.sent) {
    // The fifth text of message 147 is the table's name, so the list fixes both which tables are
    // sent and their order.
    if (m.id == 147) tables.push_back(m.texts.at(4));
    rows += m.id == 329;
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"MissingObservations", "MissingSymbols", "MissingDependencies"}));
  EXPECT_EQ(rows, 3 + 2 + 1);  // observations 1, 3, 4; Y and Z; the null dependency
}
