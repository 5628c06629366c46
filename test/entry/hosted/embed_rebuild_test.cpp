// The embedded run rebuilds its model from the request list before it runs:
// a submission without declarations, given a request list that carries the
// variable lists, the parameters with their start values, the FIT
// equations, instruments, ID variables, fit options and BOUNDS relations,
// must fit as the same program with those declarations and statements
// does. A list that cannot be rebuilt runs nothing.
#include <algorithm>
#include <functional>

#include "tarvelix/frame/modtask.h"
#include "test/entry/hosted/embed_session.h"

namespace {

using embedtest::Session;

// Builds the items of a request list.
struct Items {
  // The list space is read from the session at each call, so the items go into the same space that
  // fitThrough and the tests use to turn list ids into pointers.
  Session& s;
  // Adds an empty list under the name and returns it, so calls nest: list(list(root, "bounds"),
  // "bound1") makes both levels. The child is attached by id first and filled afterwards through
  // the returned pointer.
  HostList* list(HostList* parent, const char* name) {
    HostList* l = nullptr;
    const uint32_t id = qzListCreate(&l, s.space, 'T');
    qzListAddList(parent, id, -1, name, (int32_t)std::strlen(name));
    return l;
  }
  // Adds a list of unnamed texts whose order counts, because "parm" is matched with "parmest" by
  // position. An empty vector still creates the list, and BOUNDS relations need that: an empty
  // "strtbnds1" is accepted, a missing one is refused.
  void names(HostList* parent, const char* name, const std::vector<std::string>& v) {
    HostList* l = list(parent, name);
    for (const std::string& t : v) qzListAddText(l, t.data(), (int32_t)t.size(), -1, nullptr, 0);
  }
  void numbers(HostList* parent, const char* name, const std::vector<double>& v) {
    HostList* l = list(parent, name);
    for (double x : v) qzListAddDouble(l, x, -1, nullptr, 0);
  }
  // Puts one named text straight into the parent, without a list of its own: text(method, "2sls",
  // "y") stores "y" under "2sls".
  void text(HostList* parent, const char* name, const std::string& v) {
    qzListAddText(parent, v.data(), (int32_t)v.size(), -1, name, (int32_t)std::strlen(name));
  }
};

// The equations alone, with no PARMS, variable lists or FIT, so that each test can supply those
// either as statements before them or as items of the request list.
const char* kTwoEquations =
    "   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
    "   invest = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n";

// Paired by position with kStarts, so both need the same length: A3 starts at 0.7, B0 at -1, C9 at
// 7. The values repeat the PARMS statement of the declared program in the first test and must
// change together with it.
const std::vector<std::string> kParms = {"A0", "A1", "A2", "A3", "B0", "B1", "B2", "B3", "C9"};
const std::vector<double> kStarts = {1, 0.5, 0.1, 0.7, -1, 0.3, 0.2, -0.1, 7};

// Sorted so that two runs compare equal whatever order their symbols were declared in. The names
// are taken by their stored length, not up to a terminating zero.
std::vector<std::string> sortedNames(const SymbolList& l) {
  std::vector<std::string> v;
  for (int32_t i = 0; i < l.count; ++i) v.emplace_back(l.items[i]->name, l.items[i]->nameLen);
  std::sort(v.begin(), v.end());
  return v;
}

// What one embedded FIT leaves: the declared roles of the run, the results
// written into the request list, and the value of the parameter that no
// equation uses (it keeps its start value).
struct Outcome {
  // Stays -1 when the submission itself fails, so a caller's check for 0 fails too instead of
  // taking an empty outcome for a fit.
  int32_t rc = -1;
  std::vector<std::string> endogenous, exogenous, parms, fiteqs, resultParms, idvars;
  std::vector<double> sse, parmcov;
  // NaN means that the program has no C9 or that C9 has no value; the run without a list is
  // checked for this.
  double c9 = NAN;
  std::string log;
};

// Runs one submission from creation to close on an instance of its own and copies what the tests
// compare into the outcome. Without a fill function the request list stays as the session made it,
// which is how the reference fits from plain statements are run.
Outcome fitThrough(Session& s, const std::string& program, const std::function<void(Items&, HostList*, HostList*)>& fill) {
  Outcome o;
  minihost::EmbeddedSession host(s.cfg);
  CompilerInstance ci{};
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns an Outcome.
  EXPECT_EQ(s.create(&ci), 0);
  if (!host.submit(&ci, program)) {
    ADD_FAILURE() << s.log();
    s.close(&ci);
    return o;
  }
  const uint32_t id = s.request();
  Items items{s};
  // The callback gets the root, for variable lists, FIT equations, instruments and bounds, and the
  // "Estimates" list, for parameters, start values and method. It must fill them before the run,
  // which rebuilds the model from them.
  if (fill) fill(items, qzListFromId(id, s.space), s.sub(id, {"Estimates"}));
  o.rc = s.run(&ci, id);
  o.log = s.log();
  // The roles come from the state of the run, the FIT equations and results from the request list.
  // Everything is copied before the instance is closed.
  const ProcState* ps = ci.run->ps;
  o.endogenous = sortedNames(ps->modelLists[kModelSub3]);
  o.exogenous = sortedNames(ps->modelLists[kModelSub2]);
  o.parms = sortedNames(ps->modelLists[kModelParms]);
  o.fiteqs = s.texts(s.sub(id, {"fiteqs"}));
  o.idvars = s.texts(s.sub(id, {"idvars"}));
  o.resultParms = s.texts(s.sub(id, {"Estimates", "parm"}));
  // One SSE for each FIT equation, found under "RESE" by the equation's name, so sse[i] belongs to
  // fiteqs[i].
  for (const std::string& eq : o.fiteqs) o.sse.push_back(s.number(s.sub(id, {"RESE", eq.c_str()}), "SSE"));
  o.parmcov = s.numbers(s.sub(id, {"Estimates", "ParmCov"}));
  // No estimate is involved: C9 is in no equation, so its symbol still holds the start value and
  // shows whether that value reached the program.
  if (SymbolRecord* c = qzSymFind("C9", 2, ci.program); c && c->value) o.c9 = *c->value;
  s.close(&ci);
  return o;
}

// The tolerance is absolute up to a reference of size 1 and relative above it: 1e-9 for b = 0.01,
// 2e-7 for b = 200. A NaN on either side is never near.
bool near(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); }

// Compares names and numbers of two fits, not their return codes, roles or C9, which the callers
// check. The size assertions guard the indexing below; when one fails it leaves this helper only,
// and the calling test goes on.
void expectSameFit(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.fiteqs, b.fiteqs);
  EXPECT_EQ(a.resultParms, b.resultParms);
  ASSERT_EQ(a.sse.size(), b.sse.size());
  for (size_t i = 0; i < a.sse.size(); ++i) EXPECT_TRUE(near(a.sse[i], b.sse[i])) << a.sse[i] << " " << b.sse[i];
  ASSERT_EQ(a.parmcov.size(), b.parmcov.size());
  for (size_t i = 0; i < a.parmcov.size(); ++i) EXPECT_TRUE(near(a.parmcov[i], b.parmcov[i])) << i;
}

// The same model is fitted from statements, from the list and from neither. The equations are
// linear in the parameters, so their least-squares fit would hardly show a lost start value; C9 is
// there to show it.
TEST(EmbeddedRebuild, ListsAndStartValuesActAsTheProgramsDeclarations) {
  Session s;
  const Outcome declared =
      fitThrough(s,
                 "model data=d.klein;\n endogenous consump invest;\n exogenous wages capitalLag;\n"
                 " parms a0 1 a1 0.5 a2 0.1 a3 0.7 b0 -1 b1 0.3 b2 0.2 b3 -0.1 c9 7;\n" +
                     std::string(kTwoEquations),
                 nullptr);
  ASSERT_EQ(declared.rc, 0) << declared.log;
  const Outcome fromList = fitThrough(s, "model data=d.klein;\n" + std::string(kTwoEquations),
                                      [](Items& it, HostList* root, HostList* est) {
                                        it.names(root, "endo", {"CONSUMP", "INVEST"});
                                        it.names(root, "exog", {"wages", "capitalLag"});
                                        it.names(est, "parm", kParms);
                                        it.numbers(est, "parmest", kStarts);
                                      });
  ASSERT_EQ(fromList.rc, 0) << fromList.log;
  // Without the list the same program declares nothing: the roles come
  // from the list alone.
  const Outcome bare = fitThrough(s, "model data=d.klein;\n" + std::string(kTwoEquations), nullptr);
  EXPECT_TRUE(bare.endogenous.empty());
  EXPECT_TRUE(bare.exogenous.empty());
  EXPECT_TRUE(std::isnan(bare.c9));

  EXPECT_EQ(fromList.endogenous, (std::vector<std::string>{"CONSUMP", "INVEST"}));
  // The names were given in mixed case with wages first; they come back in upper case, and
  // sortedNames puts CAPITALLAG ahead.
  EXPECT_EQ(fromList.exogenous, (std::vector<std::string>{"CAPITALLAG", "WAGES"}));
  EXPECT_EQ(fromList.endogenous, declared.endogenous);
  EXPECT_EQ(fromList.exogenous, declared.exogenous);
  EXPECT_EQ(fromList.parms, declared.parms);
  EXPECT_EQ(declared.c9, 7.0);
  EXPECT_EQ(fromList.c9, 7.0);
  expectSameFit(fromList, declared);
}

// The list names parameters but carries no "parmest". A0 and A1 are estimated, so only C9 can show
// the default; it is assigned and not computed, hence the exact comparison with 0.001.
TEST(EmbeddedRebuild, ParametersWithoutStartValuesEnterAtTheDefault) {
  Session s;
  const Outcome o = fitThrough(s, "model data=d.klein;\n consump = a0 + a1*wages;\n",
                               [](Items& it, HostList*, HostList* est) { it.names(est, "parm", {"A0", "A1", "C9"}); });
  ASSERT_EQ(o.rc, 0) << o.log;
  EXPECT_EQ(o.parms, (std::vector<std::string>{"A0", "A1", "C9"}));
  EXPECT_EQ(o.c9, 0.001);
}

// The FIT equations, the ID variables, the instruments with the method
// request and a BOUNDS relation of the list against the statements that
// say the same through the command and through a submission.
TEST(EmbeddedRebuild, FitEquationsChooseWhatIsFitted) {
  Session s;
  // The reference is the command's own FIT INVEST. The submission below has no FIT statement, so
  // only the list's "fiteqs" can keep CONSUMP out; if it were ignored, both equations would be
  // fitted.
  const std::string json = s.command("model data=d.klein;\n parms a0-a3 b0-b3;\n" + std::string(kTwoEquations) +
                                     " fit invest;\nrun;\nquit;\n");
  ASSERT_EQ(s.status, 0) << s.log();
  const e2e::Table rs = e2e::table(json, "ResidSummary", "OLS");
  ASSERT_TRUE(rs.found);
  ASSERT_EQ(rs.rows.size(), 1u);
  const Outcome o = fitThrough(s, "model data=d.klein;\n parms a0-a3 b0-b3;\n" + std::string(kTwoEquations),
                               [](Items& it, HostList* root, HostList*) {
                                 it.names(root, "fiteqs", {"INVEST"});
                                 it.names(root, "idvars", {"YEAR"});
                               });
  ASSERT_EQ(o.rc, 0) << o.log;
  EXPECT_EQ(o.fiteqs, (std::vector<std::string>{"INVEST"}));
  EXPECT_EQ(o.idvars, (std::vector<std::string>{"YEAR"}));
  ASSERT_EQ(o.sse.size(), 1u);
  EXPECT_TRUE(near(o.sse[0], rs.rows[0].num.at("SS"))) << o.sse[0];
}

TEST(EmbeddedRebuild, InstrumentsAndMethodOfTheListGiveTheSameTwoStageFit) {
  Session s;
  const std::string model = "model data=d.klein;\n parms a0-a3;\n consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n";
  const Outcome statements =
      fitThrough(s, model + " instruments corpProfLag capitalLag gnpLag govWage govExp taxes trend;\n fit consump / 2sls;\n",
                 nullptr);
  ASSERT_EQ(statements.rc, 0) << statements.log;
  // The least-squares fit is a control: without it, a run that ignored the instruments and the
  // method would differ from the statements with no hint of the cause.
  const Outcome ols = fitThrough(s, model, nullptr);
  ASSERT_EQ(ols.rc, 0) << ols.log;
  const Outcome fromList = fitThrough(s, model, [](Items& it, HostList* root, HostList* est) {
    it.names(root, "instr", {"corpProfLag", "capitalLag", "gnpLag", "govWage", "govExp", "taxes", "trend"});
    HostList* method = it.list(est, "est_method");
    it.text(method, "2sls", "y");
  });
  ASSERT_EQ(fromList.rc, 0) << fromList.log;
  ASSERT_EQ(fromList.sse.size(), 1u);
  // The two-stage fit, not the least-squares one.
  EXPECT_FALSE(near(fromList.sse[0], ols.sse[0])) << fromList.sse[0];
  expectSameFit(fromList, statements);
}

TEST(EmbeddedRebuild, BoundsOfTheListHoldTheEstimate) {
  Session s;
  const std::string model = "model data=d.klein;\n parms a0-a3;\n consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n";
  const Outcome statement = fitThrough(s, model + " bounds 0.5 <= a1;\n", nullptr);
  ASSERT_EQ(statement.rc, 0) << statement.log;
  // The unbounded fit is the control. A constrained least-squares fit cannot have a smaller SSE
  // than the free one, and an equal SSE would mean that the bound was slack and the comparison
  // showed nothing about it.
  const Outcome free = fitThrough(s, model, nullptr);
  ASSERT_EQ(free.rc, 0) << free.log;
  const Outcome fromList = fitThrough(s, model, [](Items& it, HostList* root, HostList*) {
    HostList* b = it.list(root, "bounds");
    HostList* one = it.list(b, "bound1");
    // The relation 0.5 <= a1 is split into its sides, left in "eqbnds1" and right in "eqbnds2",
    // matched by position. A numeric operand is passed as text too.
    it.names(one, "eqbnds1", {"0.5"});
    it.names(one, "eqbnds2", {"A1"});
    it.names(one, "strtbnds1", {});
    it.names(one, "strtbnds2", {});
    it.names(one, "bounds", {"0.5", "A1"});
  });
  ASSERT_EQ(fromList.rc, 0) << fromList.log;
  ASSERT_EQ(fromList.sse.size(), 1u);
  // The free estimate lies below the bound: the bound binds.
  EXPECT_GT(fromList.sse[0], free.sse[0]);
  expectSameFit(fromList, statement);
}

// Data sets a request list names are not opened (the submission says where
// it reads and writes), and that is said; the OUT= content flags are taken,
// each of the three own items over "outall".
TEST(EmbeddedRebuild, DataSetNamesAreSaidAndNotTakenOutputFlagsAre) {
  Session s;
  minihost::EmbeddedSession host(s.cfg);
  CompilerInstance ci{};
  ASSERT_EQ(s.create(&ci), 0);
  ASSERT_TRUE(host.submit(&ci, "model data=d.klein;\n parms a0 a1;\n consump = a0 + a1*wages;\n")) << s.log();
  const uint32_t id = s.request();
  Items it{s};
  HostList* dop = it.list(s.sub(id, {"Estimates"}), "data_options");
  it.text(dop, "data=", "t.elsewhere");
  it.text(dop, "outest=", "t.written");
  it.text(dop, "outall", "y");
  it.text(dop, "outresid", "");
  it.text(dop, "outlags", "y");
  // The run must succeed: a data set name in the list is passed over with a message and does not
  // refuse the list.
  ASSERT_EQ(s.run(&ci, id), 0) << s.log();
  const std::string log = s.log();
  EXPECT_NE(log.find("data=t.elsewhere of the request list is not taken"), std::string::npos) << log;
  EXPECT_NE(log.find("outest=t.written of the request list is not taken"), std::string::npos) << log;
  // outActual and outPredict have no item of their own in this list and follow "outall"; outResid
  // differs from it through its own item, and outCov shows that "outall" does not reach the
  // covariances.
  const PrintSettings& pr = ci.run->ps->print;
  EXPECT_EQ(pr.outActual, 1);
  EXPECT_EQ(pr.outPredict, 1);
  EXPECT_EQ(pr.outResid, 0);
  EXPECT_EQ(pr.outLags, 1);
  EXPECT_EQ(pr.outCov, 0);
  s.close(&ci);
  // Looked at after the close, so that a file written while closing would count as well. Each
  // entry found in the directory is a failure.
  for (const auto& e : std::filesystem::directory_iterator(s.cfg.libs[1].dir)) ADD_FAILURE() << "written: " << e.path();
}

// Lists that cannot be rebuilt: the run is refused before anything runs,
// with the reason, and a reset readies the instance for the next one.
TEST(EmbeddedRebuild, ListsThatCannotBeRebuiltRunNothing) {
  struct Case {
    const char* what;
    // A piece of the message expected in the log, so that a case passes only when it is refused
    // for its own fault and not for some other one.
    const char* reason;
    std::function<void(Items&, HostList*, HostList*)> fill;
  };
  const Case cases[] = {
      {"a name that is not one", "is not a name",
       [](Items& it, HostList* root, HostList*) { it.names(root, "endo", {"CONSUMP", "1x"}); }},
      {"a number in a name list", "not a name",
       [](Items& it, HostList* root, HostList*) { it.numbers(root, "exog", {3}); }},
      {"start values that do not match", "3 estimates for 2 parameters",
       [](Items& it, HostList*, HostList* est) {
         it.names(est, "parm", {"A0", "A1"});
         // Three values against two names; both counts appear in the expected message.
         it.numbers(est, "parmest", {1, 2, 3});
       }},
      {"a covariance that does not fit", "does not fit 2 parameters",
       [](Items& it, HostList*, HostList* est) {
         it.names(est, "parm", {"A0", "A1"});
         // Two values are too few: a covariance matrix of two parameters has three distinct
         // elements.
         it.numbers(est, "parmcov", {1, 0});
       }},
      {"restrictions", "RESTRICT statements",
       [](Items& it, HostList* root, HostList*) {
         HostList* r = it.list(it.list(root, "Restrict"), "restrict1");
         it.names(r, "equations", {"a1 = 0"});
       }},
      {"error models", "ERRORMODEL statements",
       [](Items& it, HostList*, HostList* est) { it.list(it.list(est, "cdf"), "errormodel0"); }},
      {"bounds with sides of different lengths", "different lengths",
       [](Items& it, HostList* root, HostList*) {
         HostList* one = it.list(it.list(root, "bounds"), "bound1");
         // Two left operands against one right operand, so the second has no partner.
         it.names(one, "eqbnds1", {"0", "1"});
         it.names(one, "eqbnds2", {"A1"});
         it.names(one, "strtbnds1", {});
         it.names(one, "strtbnds2", {});
         it.names(one, "bounds", {"A1"});
       }},
      {"a bounds operand that is an expression", "neither a name nor a number",
       [](Items& it, HostList* root, HostList*) {
         HostList* one = it.list(it.list(root, "bounds"), "bound1");
         it.names(one, "eqbnds1", {"a1+1"});
         it.names(one, "eqbnds2", {"A0"});
         it.names(one, "strtbnds1", {});
         it.names(one, "strtbnds2", {});
         it.names(one, "bounds", {"A0"});
       }},
      {"a bounds relation without its lists", "strtbnds1 is missing",
       [](Items& it, HostList* root, HostList*) {
         HostList* one = it.list(it.list(root, "bounds"), "bound1");
         it.names(one, "eqbnds1", {"0"});
         it.names(one, "eqbnds2", {"A0"});
       }},
      {"an interval that is not one", "interval",
       [](Items& it, HostList*, HostList* est) { it.text(it.list(est, "interval"), "INTERVAL", "fortnightly"); }},
  };
  // All cases share one instance, so anything a refused list left behind after the reset would
  // disturb the next case or the good submission at the end.
  Session s;
  minihost::EmbeddedSession host(s.cfg);
  CompilerInstance ci{};
  ASSERT_EQ(s.create(&ci), 0);
  const std::string program = "model data=d.klein;\n parms a0 a1;\n consump = a0 + a1*wages;\n";
  // The session's log keeps growing, so each case searches only the text added since the previous
  // one; otherwise an earlier refusal could satisfy the check.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(host.submit(&ci, program)) << s.log();
    // A fresh list for each case, so that the defect of one case is not carried into the next.
    const uint32_t id = s.request();
    Items it{s};
    c.fill(it, qzListFromId(id, s.space), s.sub(id, {"Estimates"}));
    EXPECT_EQ(s.run(&ci, id), 1);
    const std::string log = s.log().substr(seen);
    seen += log.size();
    EXPECT_NE(log.find("cannot be read or the model cannot be rebuilt"), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    // Nothing ran: no results, and nothing was written into the list.
    EXPECT_EQ(modembed_lastresults(&ci), nullptr);
    EXPECT_EQ(s.sub(id, {"RESE"}), nullptr);
    EXPECT_EQ(s.sub(id, {"fiteqs"}), nullptr);
    ASSERT_EQ(s.reset(&ci), 0);
  }
  // The instance fits the next good submission.
  ASSERT_TRUE(host.submit(&ci, program)) << s.log();
  EXPECT_EQ(s.run(&ci, s.request()), 0) << s.log();
  s.close(&ci);
}

}  // namespace

namespace {

// A request list that a FIT filled (parm, ParmCov, SMatrix, fiteqs, idvars,
// RESE) serves the next submission: the results it holds rebuild as the
// model's items and the same fit comes out.
TEST(EmbeddedRebuild, AListAFitFilledServesTheNextSubmission) {
  Session s;
  minihost::EmbeddedSession host(s.cfg);
  CompilerInstance ci{};
  ASSERT_EQ(s.create(&ci), 0);
  const std::string program = "model data=d.klein;\n parms a0-a3 b0-b3;\n" + std::string(kTwoEquations);
  ASSERT_TRUE(host.submit(&ci, program)) << s.log();
  const uint32_t id = s.request();
  Items it{s};
  it.names(qzListFromId(id, s.space), "idvars", {"YEAR"});
  ASSERT_EQ(s.run(&ci, id), 0) << s.log();
  // Taken before the second run, which writes its results into the same list.
  const double sse = s.number(s.sub(id, {"RESE", "INVEST"}), "SSE");
  // The eight are A0 to A3 and B0 to B3. They are now in the list, so the next run has to accept
  // its own kind of output as input.
  ASSERT_EQ(s.texts(s.sub(id, {"Estimates", "parm"})).size(), 8u);
  ASSERT_EQ(s.reset(&ci), 0);
  ASSERT_TRUE(host.submit(&ci, program)) << s.log();
  // The same list id is used again after the reset, with its results left in place.
  ASSERT_EQ(s.run(&ci, id), 0) << s.log();
  EXPECT_TRUE(near(s.number(s.sub(id, {"RESE", "INVEST"}), "SSE"), sse));
  EXPECT_EQ(s.texts(s.sub(id, {"idvars"})), (std::vector<std::string>{"YEAR"}));
  EXPECT_EQ(s.texts(s.sub(id, {"fiteqs"})), (std::vector<std::string>{"CONSUMP", "INVEST"}));
  // The FIT equations a list names are its submission's alone.
  ASSERT_EQ(s.reset(&ci), 0);
  ASSERT_TRUE(host.submit(&ci, program)) << s.log();
  const uint32_t one = s.request();
  it.names(qzListFromId(one, s.space), "fiteqs", {"INVEST"});
  ASSERT_EQ(s.run(&ci, one), 0) << s.log();
  EXPECT_EQ(s.texts(s.sub(one, {"fiteqs"})), (std::vector<std::string>{"INVEST"}));
  ASSERT_EQ(s.reset(&ci), 0);
  ASSERT_TRUE(host.submit(&ci, program)) << s.log();
  // This list names no equations. Both must be fitted again, which fails if the choice of INVEST
  // from the run before outlives the reset.
  const uint32_t plain = s.request();
  ASSERT_EQ(s.run(&ci, plain), 0) << s.log();
  EXPECT_EQ(s.texts(s.sub(plain, {"fiteqs"})), (std::vector<std::string>{"CONSUMP", "INVEST"}));
  s.close(&ci);
}

}  // namespace
