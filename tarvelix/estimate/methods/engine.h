// The state of one estimation method on one BY group and what the files of
// the method engine share. Internal to the estimation engine.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/msg.h"
#include "host/program.h"
#include "tarvelix/estimate/datasets/results.h"
#include "tarvelix/estimate/diagnostics/residual_tests.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/estimate/inference/profile.h"
#include "tarvelix/estimate/inference/wald.h"
#include "tarvelix/estimate/methods/family.h"
#include "tarvelix/estimate/methods/methods.h"
#include "tarvelix/estimate/methods/row_sums.h"
#include "tarvelix/estimate/methods/stacked_cross.h"
#include "tarvelix/estimate/report/goodness_of_fit.h"
#include "tarvelix/estimate/report/result_tables.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/passstate.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/optim/optstate.h"
#include "msg_codes.h"

struct StoredFit;

namespace fitmethod {


using msg235::kDomain;


inline std::string trimmed(const char* name8) {
  std::string s(name8, strnlen(name8, 8));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Generalised inverse of a dense symmetric n x n matrix in place through
// the sweep; rows that cannot be swept come back zero. Returns the rank.
int32_t invertSym(std::vector<double>& a, int32_t n, HostPool* pool);

// Lower Cholesky factor of a small dense symmetric matrix; a row that is
// not positive is left zero.
std::vector<double> cholLower(const std::vector<double>& a, int32_t n);

// dst[i] += x * src[i], two elements at a time: each element gets the same
// product and sum as in the indexed loops.
inline void addScaled(double* __restrict dst, const double* __restrict src, double x, int32_t n) {
  using Pair = double __attribute__((vector_size(16)));
  const Pair xx = {x, x};
  int32_t i = 0;
  for (; i + 2 <= n; i += 2) {
    Pair d, v;
    std::memcpy(&d, dst + i, sizeof d);
    std::memcpy(&v, src + i, sizeof v);
    d += xx * v;
    std::memcpy(dst + i, &d, sizeof d);
  }
  if (i < n) dst[i] += x * src[i];
}

// One method on one BY group: the drive every family shares and that the
// sequence, the covariance and the inference stages read (the parameters,
// the pass drive with its sums and caches, S and the weight, the
// instrument lists the instrumental and GMM passes share, the variance
// equations' results). What a family keeps of its own is a record in the
// family's header (fiml.h, gmm.h, likelihood.h, least_squares.h; the
// variance stage's in variance_stage.h), held in `states` and made through
// the family table (family.h). Member functions are defined in the file of
// the part they belong to.
struct MethodRun {
  RunContext* run = nullptr;
  FitState* f = nullptr;
  FitProblem* p = nullptr;
  int32_t neq = 0, np = 0, k = 0;
  const EstMethodDef* m = nullptr;
  int32_t methodId = 0;
  std::string name;               // trimmed method name
  std::vector<double> sInv;       // neq x neq weight across equations
  std::vector<double> sW;         // the S whose inverse sInv is (diagonal for single-equation methods)
  // Equations with instruments of their own: per equation the positions
  // of its instruments among z, and the first of its moments.
  bool ownLists = false;
  std::vector<std::vector<int32_t>> inst;
  std::vector<int32_t> instOff;
  int32_t nMom = 0;
  std::vector<double> K;          // own lists: G' Q^-1 (np x moments), the scores of the robust pass
  std::vector<std::vector<double>> Aown;  // own lists: per equation (Z_e'Z_e)^-1
  std::vector<double> sMat, sOls, s2sls;
  bool haveSOls = false, haveS2sls = false;
  std::vector<MethodFit> fits;      // the requested methods' results, for HAUSMAN
  // per observation
  std::vector<double> r, J, z;
  double w = 1;
  // per pass
  PassKind pass = PassKind::Full;
  int32_t nobs = 0, errors = 0, rowsSeen = 0;
  int32_t lastPassRows = 0;  // the rows the pass before this one saw (for its workers)
  double rangeFirst = 0, rangeLast = 0;
  int32_t firstObsNo = 0, lastObsNo = 0;   // data set numbers of the first and last rows of the pass
  double sumw = 0, obj = 0;
  std::vector<double> H, g, zz, zj, zr, rr;
  // per equation: the first parameter index when its derivatives are those
  // of consecutive parameters in order (their products then run as dense
  // loops), else -1
  std::vector<int32_t> derivBase;
  // The pass accumulates only the lower triangle of H: with unit weights
  // and S^-1 = I each product is the same on both sides of the diagonal.
  bool lowerOnly = false;
  std::vector<double> jj;         // FSRSQ: per equation, weighted squares of each derivative
  // after finishing an instrumental pass: (Z'Z)^-1 and (Z'Z)^-1 Z'J_e
  std::vector<double> A, B;
  // robust pass
  int32_t hcCode = 0;
  bool hcBad = false;
  int32_t nobsUsed = 0;           // observations of the converged estimates
  std::vector<double> Hinv, M, Lt;
  std::vector<double> u;           // S^-1 r of the current observation
  // cache of the last full pass
  std::vector<double> cacheParms;
  bool cacheValid = false;
  double cacheObj = 0;
  int32_t cacheNobs = 0;
  std::vector<double> cacheH, cacheG;
  bool stateIsCache = false;      // the sums of the last pass are those of the cached full pass
  bool objFull = true;            // the objective callback runs full passes
  int32_t objCalls = 0;           // objective calls since the last cross-products request
  bool firstMethod = true;
  double converge2 = 0.001;
  bool floorDue = false;           // the objective floor is set at the method's first full pass
  std::vector<double> dfShare;    // per parameter: degrees of freedom taken by active restrictions
  std::vector<double> sUsed;      // the S the current method weighted with
  // Model degrees of freedom of an equation: its parameters (shared ones
  // split among their equations) less the restrictions' shares.
  // A parameter found linearly dependent on others takes none.
  double eqDf(int32_t e) const;

  // Parameters of the current method found linearly dependent on others
  // (1 each), and the method they were found for.
  std::vector<char> dep;
  int32_t depMethod = -1;

  // Marks the parameters whose columns of the cross-products matrix Hm
  // depend linearly on those of the parameters before them, and those
  // whose column is zero (nothing in the observations used depends on
  // them): they are not estimated (the sweep leaves them at their values)
  // and take no degree of freedom. The constraints in force at o count as
  // information: a parameter that a restriction or an active bound pins
  // down is identified where Hm alone is singular. Each one found for the
  // first time in this method gets a warning; counted ones also make the
  // method's convergence status one with warnings.
  void markDependent(const std::vector<double>& Hm, const OptState* o, bool counted);
  bool anyDependent() const { return std::find(dep.begin(), dep.end(), 1) != dep.end(); }

  // The free-parameter count of the fit, one value that every stage
  // reads: the constraint rows in force in the optimiser's working set at
  // o (equality restrictions and active bounds) each take one degree of
  // freedom, shared equally among the parameters it involves (dfShare,
  // which eqDf subtracts). Renewed wherever the set of rows in force may
  // have changed: before S is formed again in each iteration, at the
  // final statistics; S, the printed DF, the residual tests, the
  // profile-likelihood target and the TEST statistics all read it.
  void renewCount(const OptState* o);
  int32_t rowsInForce = 0;        // the rows of the last renewCount
  // The parameters left free: the sum of the equations' eqDf.
  double freeParms() const;

  // The same rows in force, each as a row of np coefficients; renews the count.
  std::vector<std::vector<double>> activeRows(const OptState* o);
  double sChange = 0;
  // MISSING=PAIRWISE in the least-squares and instrumental passes: per
  // equation '1' when it is excluded from the current observation.
  bool pairwise = false;
  std::vector<char> eqOut;
  // The parameters of this group whose start is the placeholder (no value
  // of their own).
  std::vector<const SymbolRecord*> noStart;

  // The records the families keep of their own (family.h): the run's
  // record of a family, made on its first use in the BY group.
  FamilyStates states;
  // A family without a maker keeps nothing of its own and has no record.
  FamilyState& stateOf(const MethodFamily& fam) { return states.of(fam.makeState); }

  // The family of the current method (none before the first).
  bool iv() const { return m->family->instruments; }

  // The variance equations of the least-squares and instrumental methods
  // (the stage that estimates their parameters: variance_stage.h): the
  // variance problem, the passes' use of its equations, and what the
  // stage left, which the results read.
  FitProblem* vp = nullptr;
  int32_t nv = 0;
  bool varModels = false;          // the passes apply the variance equations
  bool varPass = false;            // the current pass is the variance stage's
  std::vector<double*> hOf;        // per equation: its variance cell (null without)
  std::vector<double> vEst, vCov, vDf;  // the stage's estimates, covariance and degrees of freedom
  int32_t vNobs = 0;
  static constexpr double kVarFloor = kCbrtMinNormalX1000;
  static constexpr double kResidLimit = kCbrtMaxDouble;
  static constexpr double kValueLimit = kSqrtMaxDouble;

  // The counters and sums a full pass at the current parameters starts from.
  void fullPassBegin();

  // The objective and gradient pass of the likelihood methods.
  void gradPass();

  // The Hessian by finite differences of the gradient: a one-sided
  // quotient on the diagonal, the mean of the two one-sided quotients off
  // it; then the pass at the parameters again.
  void fdHessian();

  void setParms(const double* b);  // the parameter cells set to b

  // The observation's weight and values by the rules of the observation
  // checks (zeltobs_weight): a missing value, or one at or beyond the
  // bound the weight sets, rejects the observation; under MISSING=PAIRWISE
  // a residual or derivative of one equation excludes only that equation
  // (its residual and derivatives are 0 in the sums, and the shared
  // per-equation counts eqNobs, eqWsum and eqFlag record it), and an
  // observation every equation left is rejected. False when rejected.
  bool readObs();

  // Observations equation e used in the last pass, and their weight.
  double eqUsed(int32_t e) const { return pairwise ? (double)(nobs - f->eqNobs[e]) : (double)nobs; }
  double eqWeight(int32_t e) const { return pairwise ? f->eqWsum[e] : sumw; }

  // The sums every observation of a sum-of-squares pass adds (counts,
  // weights, RANGE values, residual cross-products, the statistics of a
  // full pass), and the whole of a robust, moment or leverage pass's
  // observation; false when the pass takes nothing more of it.
  bool accumulate();

  // The least-squares sums of an observation: the objective r' S^-1 r
  // and, on a full pass, the gradient and the cross-products of the
  // derivatives.
  void leastSquaresRow();

  // The instrumental sums of an observation: Z'Z, Z'r and, on a full pass,
  // Z'J and the first-stage squares of the derivatives.
  void instrumentRow();

  // The likelihoods' sums of a used observation: counts, weights, the
  // statistics and the residual cross-products, of the residuals divided
  // by their standard deviations when `variances` gives the observation's
  // variances (variance equations; null without).
  void likelihoodSums(const double* variances);

  // The lower triangle of equation e's own block of H (S^-1 = I: no
  // products across equations), with the products and sums of the full form.
  void lowerRow(int32_t e, const double* row);

  // True when every observation's weight is 1 and S^-1 is the identity.
  bool unitWeights() const;

  // The effective derivative row of equation e: the derivatives (least
  // squares) or their projection on the instruments.
  void effectiveRow(int32_t e, double* out) const;

  // The leverage of each equation at the current observation, from
  // D = sqrt(w) L' G (S^-1 = L L') and the inverse cross-products Hinv.
  void leverages(std::vector<double>& G, std::vector<double>& D);

  // One row of each equation's plot data: residual, leverage and weight.
  void plotRow();

  // One observation of the heteroscedasticity-consistent middle matrix.
  void robustRow();

  static void onPassRow(RunContext*);

  // The rows of the normality test from the latest full pass (NORMAL,
  // output on); null without.
  std::shared_ptr<ResidAcc> normAcc;
  std::shared_ptr<ResidAcc> normFinal;  // those of the pass at the estimates, kept from the refits

  // The start of a full pass: its statistics start from zero.
  void statsBegin();

  void normRowsFailed();

  // The statistics of a full pass: the equations' sums that the result
  // tables read, the same accumulation as the statistics pass's, and the
  // residual rows of the normality test.
  void eqSums();

  void findDerivRuns();

  // One observation pass at the current parameter cells: the family's.
  void runPass(PassKind kind);

  // The pass of the sum-of-squares families: the sums of the observations,
  // then the family's finishPass.
  void sumsPass(PassKind kind);

  // Objective, gradient and cross-products of the instrumental methods
  // from the instrument cross-products.
  void finishIv(bool full);

  // Z'Z from its lower triangle.
  void symmetricZz();

  // The same with instruments of each equation's own. With Z_e the
  // instruments of equation e, the moments are g = [Z_e' r_e] and their
  // derivatives G = [Z_e' J_e]; Q = [sW(e,d) Z_e' Z_d]. The objective is
  // g' Q^-1 g, the gradient G' Q^-1 g and the cross-products G' Q^-1 G.
  // With one list for all equations this is the form above.
  void finishOwn(bool full);

  // First-stage R-squares of an instrumental method after a full pass:
  // per parameter, 1 - (derivative's SS left by the instruments) / (its
  // SS about the first instrument), the equations weighted by the
  // diagonal of S^-1; 1 when the latter is at most 1e-12.
  // The inverses of the instrument cross-products are formed here from the
  // sums of the pass: GMM (with VDATA= no other method runs first) forms
  // none of its own.
  std::vector<double> firstStageRsq() const;

  // Z'Z of equation e's own instruments, from the cross-products of all.
  std::vector<double> ownInstrumentBlock(int32_t e) const;
  // Instruments that depend linearly on the others, in the instrument
  // cross-products of the last full pass (each equation's own with
  // instruments of its own): each is noted, and the count is a warning,
  // once for the BY group (the instruments are the same for every method).
  void instrumentRank();
  bool instChecked = false;

  // The instruments' working basis. With one list for all equations whose
  // cross-products are badly conditioned (a calendar year beside the
  // intercept, powers of one variable), the normal equations of Z'Z lose
  // twice the digits of the instruments' condition. The first pass of the
  // BY group that sums them chooses a basis L (lower triangular, the
  // data's instruments are L z) from their Cholesky factor, and every pass
  // after it reads z = L^-1 z_data, whose cross-products are close to the
  // identity; the same pass is then taken again in that basis (up to
  // three times, each from the cross-products of the last). The projection
  // on the instruments, and with it every estimator and statistic the
  // methods form, does not depend on the basis; the moment covariance of
  // GMM is read from VDATA= and written to OUTV= in the data's basis. A
  // triangular L keeps each instrument's place: the first is still the
  // intercept, scaled. Instruments that depend on others keep the data's
  // basis (their sweep names them).
  std::vector<double> instL;      // k x k, row-major lower triangle; empty: the data's basis
  bool instBasisSet = false;      // chosen (or kept) for this BY group
  bool instrumentBasisStep();
  void toInstrumentBasis();
  // The data's instruments from the working basis (`toData`) or back, on
  // `rows` k-blocks of `cols` columns: a row e k + i holds instrument i
  // of equation e's moments.
  void instrumentRows(std::vector<double>& v, size_t cols, bool toData) const;

  // Full pass at b, reusing the last one when b has not changed.
  bool fullAt(const double* b);

  // The callbacks find the engine here: callerCtx holds the run context,
  // which the optimiser's history columns read.
  static MethodRun* current;
  static MethodRun* of(OptState*) { return current; }

  static int32_t objFn(OptState* o);

  // Before each cross-products request: the objective calls since the
  // last one decide how the next objective is computed.
  void crossRequested();

  static int32_t hessFn(OptState* o);

  // The step of the matrix now in xpx is measured: 1 when it is within the
  // criterion.
  static int32_t withinCriterion(OptState* o);

  static int32_t gradFn(OptState* o);

  // S from the residual cross-products of the last pass, with the VARDEF= divisors.
  std::vector<double> formS() const;

  // The weight across equations from S: its inverse, or the inverse of its
  // diagonal for the single-equation methods.
  // The inversion of S with its singular rows zeroed is the passes' own
  // (zeltobs_invsweep), on a packed copy; singular rows are not noted here.
  // With noteIt, singular rows are noted with the equations' names and
  // are a warning, once per method. sNoteWanted: the method asked for
  // weights its equations by S (a first stage and the likelihood methods
  // are not noted).
  int32_t sNoted = -1;
  int32_t sFinalNoted = -1;        // the zero variances of the final covariance were noted for this method
  bool sNoteWanted = false;

  std::vector<double> weightFrom(const std::vector<double>& S, bool diagonal, bool noteIt = false);

  // The weight across equations from S, with the S it inverts; noteIt:
  // the S that weights a method (a singular one is noted).
  void setWeight(const std::vector<double>& S, bool diagonal, bool noteIt = false);

  // S formed again from the residuals of the last pass, with its largest
  // relative change, weights what follows.
  // The change of an element is relative to its old size plus 1e-6, so an
  // element at or near zero cannot hold the change above any criterion;
  // the single-equation methods weight with the diagonal alone and
  // compare only it.
  void renewS();
  // With ITALL, the residual covariance a system method weights with, at
  // the start (iteration 0) and after each renewal; not for the moment
  // methods, whose weight is their own.
  void printS(int32_t iteration) const;

  // Iterated methods: after every step S is formed again from the new
  // residuals and weights the next one.
  static int32_t afterStep(OptState* o);

  // Converged when the step is small and S has settled.
  static int32_t convTest(OptState* o);

  static std::vector<double> identity(int32_t n);  // the n x n identity, row by row

  // Large systems weighted across equations: a full least-squares pass
  // takes the cross-products of the derivatives in blocks of observations
  // (stacked_cross.h) when the row-by-row update would cost at least
  // kStackedMinWork products per observation; smaller ones keep the row
  // update. stackedBegin decides at the start of a pass, stackedFold adds
  // the sums into H at its end.
  static constexpr int64_t kStackedMinWork = 400;

  // The sums of a least-squares or instrumental objective or full pass on
  // worker threads (row_sums.h): begun after the pass's sums are cleared
  // when host.cpucount grants workers and an observation's sums are large
  // enough; the observation then only copies its values into the block
  // (deferRow), and the pass ends the workers before its finish.
  RowSums rowSums;
  RowSumsShape rowShape;
  void rowSumsBegin(PassKind kind);
  void deferRow();
  StackedCross stacked;
  bool stackedOn = false;
  std::vector<int32_t> slotParm, slotEq;
  // The rows of S^-1's transpose for u = S^-1 r taken as one row update
  // per equation (the same products and sums, in the same order, as the
  // dot product of each row).
  std::vector<double> sInvT;
  std::vector<const double*> sInvCols;
  // Per equation e, the equations c with S^-1[e][c] != 0 in ascending
  // order (at sInvNz[sInvNzAt[e] .. sInvNzAt[e + 1]]): the row update
  // visits only those.
  std::vector<int32_t> sInvNzAt, sInvNz;
  void stackedBegin(PassKind kind);
  void stackedFold();
};


// The rows of a dense symmetric n x n cross-products matrix that the sweep
// cannot pivot on, in order: each is a linear combination of the rows
// before it (or is zero). For each such row, the swept rows it depends on:
// those whose coefficient, in the scale of the two rows, is not negligible.
struct RowDependency {
  int32_t row = 0;
  std::vector<int32_t> on;
};
extern int32_t gSectionWord;

// How the iterations of a method ended, for its convergence report.
struct MethodEnd {
  bool converged = false;
  int32_t iters = 0;
  bool limitHit = false;   // MAXITER= stopped the iterations
  bool evaluated = false;  // MAXITER=0: the statistics at the given values
};

// The final statistics of a method at its last estimates.
struct MethodStats {
  std::vector<std::vector<double>> active;  // constraint rows in force
  std::vector<RestrInput> restr;            // their multipliers
  std::vector<double> cov;                  // n x n covariance of the estimates
  std::vector<double> packedCov;            // the same, packed
  std::vector<double> est, se, df;
  std::vector<double> fsrsq;                // first-stage R-squares (FSRSQ, instrumental methods)
  double gmmStat = 0;                       // GMM: the objective sum at the estimates
  std::vector<double> gaussNewton;          // n x n cross-products of the derivatives
  bool covMissing = false;
  std::vector<char> held;                   // per parameter: held alone by a row in force (variance exactly 0)
};
extern const HypStmtRecord* gRefitTest;

// Everything a refit changes, put back when it ends, however it ends: the
// engine (weights, S, caches, sums), the parameter cells and records, the
// pass counters, the covariance of the estimates and the states of the
// inequalities the refit's optimiser shares with the method's.
// The sums a statistics pass leaves in the equation records of the main
// problem (residual and actual sums, Durbin-Watson terms, the GOF sums and
// the pairwise counts): a refit's passes overwrite them, and everything
// read after the refit (the stored model, the embedded results, the
// residual tests) is of the fit, not of the refit.
struct EqStatSums {
  struct Eq {
    double sumW, sumActual, sumActual2, ssePred, sse, sseResid, dwDen;
    int32_t nobs, dwCount;
    std::vector<double> dwLag, dwNum;
  };
  std::vector<Eq> eqs;
  std::vector<GofRecord> gof;
  std::vector<int32_t> lost;
  std::vector<double> lostWeight;
  void save(const MethodRun& E);
  void restore(const MethodRun& E) const;
};

struct RefitRestore {
  MethodRun& E;
  const MethodRun saved;
  EqStatSums sums;
  std::vector<double> cells, estimates;
  std::vector<char> ineqStatus;
  OptState* own;
  OptState* current;
  PassState pass{};
  int32_t passCount[2] = {0, 0};
  int32_t nused;
  std::vector<double> parmCov;
  char varDef[8];
  VarDivisor varDivisor;
  HostPool* pool = nullptr;  // the refit's own allocations, released with it

  // Keeps what the refit changes; a likelihood is refitted under its own
  // divisor N, with the cross-products of its iterations (refits.cpp).
  RefitRestore(MethodRun& e, OptState* o);
  RefitRestore(const RefitRestore&) = delete;
  RefitRestore& operator=(const RefitRestore&) = delete;
  ~RefitRestore() {
    gRefitTest = nullptr;
    gSectionWord = kSectionModel;
    E.f->opt = current;
    qzPoolDestroy(pool);
    E = saved;
    for (int32_t j = 0; j < E.np; ++j) {
      *E.p->parmRecs[j].value = cells[(size_t)j];
      E.p->parmRecs[j].estimate = estimates[(size_t)j];
    }
    for (size_t j = 0; j < ineqStatus.size(); ++j) own->ineqList[j]->status = ineqStatus[j];
    if (DataSetState* ds = E.run->ds) {
      ds->pass = pass;
      ds->passCount[0] = passCount[0];
      ds->passCount[1] = passCount[1];
    }
    E.f->head.nused = nused;
    if (!parmCov.empty()) std::copy(parmCov.begin(), parmCov.end(), E.f->parmCov);
    std::memcpy(E.run->opts->varDef, varDef, sizeof varDef);
    E.run->opts->varDivisor = varDivisor;
    sums.restore(E);
  }
};

// dof.cpp (covariance/)
std::vector<RowDependency> sweepDependencies(const std::vector<double>& a, int32_t n, HostPool* pool, bool* failed);

// engine.cpp
// The optimiser's objective floor for the current method: SINGULAR= times
// the scale of its objective, the mean square of the equations' actual
// values in the last full pass weighted as the objective weights the
// equations (the diagonal of S^-1); SINGULAR= itself for the likelihoods,
// whose objective is no sum of squares, and where no equation has actual
// values.
double objectiveFloor(const MethodRun& E);
int32_t evalRestr(OptState* o);
int execSection(MethodRun& E, int32_t section);
int execTests(MethodRun& E);
int32_t evalRestrJac(OptState* o);
void note(RunContext* run, int number, std::initializer_list<MsgArg> args);

// method_report.cpp
void convStatus(RunContext* run, const char* reason, int32_t status);
void convReport(MethodRun& E, const OptState* o, const MethodEnd& end);
void stopReason(MethodRun& E, const OptState* o, int32_t iters);
double cellOf(const SymbolRecord* s);
std::string labelOf(const SymbolRecord* s);
std::string parmStates(const double* V, int32_t np);
void termRows(MethodRun& E, const HypStmtRecord* h, const TermResult& res, bool converged);
std::vector<TermTable> termResults(MethodRun& E, const double* V, const std::vector<double>& df, bool converged);
void minSummary(MethodRun& E, const OptState* o, bool converged, int32_t iters);
// withTerms: the ESTIMATE statements' results (and their OUTEST= rows)
// follow; a method run only as a first stage has none.
void methodTables(MethodRun& E, const OptState* o, bool converged, const MethodStats& st, bool withTerms = true);
// The rows of those tables (without the ESTIMATE terms), for the model store.
MethodReport methodReportOf(MethodRun& E, const OptState* o, bool converged, const MethodStats& st);
// What the model store keeps of a method that converged (stored_fit.cpp).
::StoredFit methodStoredFit(MethodRun& E, const OptState* o, const MethodStats& st);
void covTables(MethodRun& E, const std::vector<double>& cov);
void collinTable(MethodRun& E, const std::vector<double>& H);
void parmChange(MethodRun& E, const OptState* o);
void failXpx(MethodRun& E, const OptState* o);
void sscpTables(MethodRun& E);

// sequence.cpp
void abandonNote(RunContext* run);
OptState* methodOptimiser(MethodRun& E);
OptState* newOptimiser(MethodRun& E);
bool runMethod(MethodRun& E, int32_t id, int32_t requested, bool last);
bool bindMethod(MethodRun& E, int32_t id, int32_t& requested, bool last, bool& varOn);
int32_t settleS(MethodRun& E, OptState* o, int32_t& iters);
void reportFailure(MethodRun& E, OptState* o, int32_t requested, int32_t iters);
bool reportSuccess(MethodRun& E, OptState* o, int32_t requested, bool last, int32_t iters);
bool bindGroup(MethodRun& E, RunContext* run);
EstRequests requestsOf(RunContext* run, bool sdata);
void planWarnings(MethodRun& E, const std::vector<EstPlanStep>& plan);
void defineOutputs(MethodRun& E);
int32_t lastRequested(const EstRequests& q);

// final.cpp (covariance/)
std::vector<int32_t> heldAlone(const std::vector<std::vector<double>>& active, int32_t np);
std::vector<RestrInput> restrInputs(MethodRun& E, const OptState* o, const std::vector<double>& C);
void restrictCov(std::vector<double>& C, int32_t n, const std::vector<std::vector<double>>& A, HostPool* pool);
void parmStdErrDf(const MethodRun& E, const std::vector<double>& cov, bool covMissing, const std::vector<char>& held,
                  std::vector<double>& se, std::vector<double>& df);
MethodStats finalStats(MethodRun& E, const OptState* o, bool diag, bool hcAllowed, bool plots = false);
void gmmCovariance(MethodRun& E, std::vector<double>& cov, bool& covMissing);
void robustCovariance(MethodRun& E, int32_t hc, std::vector<double>& cov, bool& covMissing);

// sequence.cpp: what the run found, as the result stores read it; the
// OUT= row of an observation.
fitresults::MethodResults resultsOf(const MethodRun& E);
void outRow(RunContext* run);

// start_grid.cpp
double gridIterate(MethodRun& E, const std::vector<int32_t>& freeParms, int32_t iters, std::vector<double>& b);
void startGrid(MethodRun& E);

// likelihood.cpp: OUTSN= of the likelihood method, the scores at the estimates.
void likeScores(MethodRun& E, const std::vector<double>& est);

// refits.cpp (inference/)
int32_t evalRefitRestr(OptState* o);
int32_t evalRefitJac(OptState* o);
OptState* optimiserCopy(OptState* own, int32_t eq, int32_t ineq, HostPool* pool);
OptState* finishCopy(MethodRun& E, OptState* own, OptState* c, OptFn restr, OptFn restrJac);
OptState* refitOptimiser(MethodRun& E, OptState* own, HypStmtRecord* h, HostPool* pool);
// `force`: the constraint rows in force at the unrestricted fit; a row of
// the statement they already hold gives no score.
double refitScore(MethodRun& E, const OptState* c, const HypStmtRecord* h,
                  const std::vector<std::vector<double>>& force = {});
RestrictedFit refitUnder(MethodRun& E, OptState* own, const std::vector<double>& est, HypStmtRecord* h, bool lmOnly);
TestMethod testMethod(MethodRun& E, OptState* o, const MethodStats& st);

// profile.cpp (inference/)
int32_t evalProfileRestr(OptState* o);
int32_t evalProfileJac(OptState* o);
void missingLimits(const std::vector<ProfileParm>& parms, bool likelihood);
std::vector<ProfileParm> waldLimits(MethodRun& E, OptState* w, const MethodStats& st, double z);
void likelihoodLimits(MethodRun& E, OptState* own, RefitRestore& keep, const MethodStats& st,
                      const std::vector<ProfileParm>& parms, double alpha);
void profileLimits(MethodRun& E, OptState* own, const MethodStats& st);

// variance_stage.cpp
void varStart(MethodRun& E);

}  // namespace fitmethod
