// The method families: what the shared method drive asks of each kind of
// method. A method of the sequence (OLS, 3SLS, FIML, ...) names its family
// in its definition (methods.h); the drive asks the family, never the
// method's name or a bare code.
#pragma once
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tarvelix/estimate/method_kind.h"
#include "tarvelix/optim/optstate.h"

struct FitState;
struct StmtOptions;
struct MinSumReport;

// The kinds of a pass over the observations: what each observation adds
// to the sums.
enum class PassKind : char {
  Objective,  // the objective and gradient
  Full,       // also the cross-products (or Hessian form) and the equations' statistics
  Robust,     // the heteroscedasticity-consistent middle of the covariance
  Moment,     // the moment covariance of GMM's weight
  Leverage,   // each observation's leverage
  Rows,       // the weighted derivative rows and residuals into the QR rows (least_squares.h)
};

// The form a family's variance (H.) equations take.
enum class VarianceForm : int32_t {
  Alternating = 0,   // alternating with a stage of the variance parameters
  Moments = 1,       // GMM's moment conditions GMM_H., as equations of their own
  SystemLikelihood,  // carried in FIML's likelihood
  Likelihood,        // carried in the general likelihood
};

namespace fitmethod {
struct MethodRun;

// What a family keeps of its own while a BY group runs (FIML's system view
// and Hessian forms, GMM's moment covariance, ...): a record declared in
// the family's header, made by the maker its table row names and held by
// the run. A refit copies the run and puts the copy back when it ends, so
// a record is copied and assigned with it.
struct FamilyState {
  virtual ~FamilyState() = default;
  virtual std::unique_ptr<FamilyState> clone() const = 0;
  // Takes the values of a record of the same kind.
  virtual void assign(const FamilyState& from) = 0;
};

// The base of a family's record T: its copy and its maker.
template <class T>
struct FamilyStateOf : FamilyState {
  std::unique_ptr<FamilyState> clone() const override { return std::make_unique<T>(static_cast<const T&>(*this)); }
  void assign(const FamilyState& from) override { static_cast<T&>(*this) = static_cast<const T&>(from); }
  static std::unique_ptr<FamilyState> make() { return std::make_unique<T>(); }
};

using MakeFamilyState = std::unique_ptr<FamilyState> (*)();

// The records of one run, one per maker, each made on first use and kept
// for the BY group. A copy holds copies of the records; an assignment
// assigns a record the run already holds in place (what the passes hold of
// its fields stays valid) and drops one the source does not hold (it is
// made again, as new, when next asked for).
class FamilyStates {
 public:
  FamilyStates() = default;
  FamilyStates(const FamilyStates& o) {
    for (const auto& [make, rec] : o.slots_) slots_.emplace_back(make, rec->clone());
  }
  FamilyStates& operator=(const FamilyStates& o) {
    if (this == &o) return *this;
    std::vector<std::pair<MakeFamilyState, std::unique_ptr<FamilyState>>> next;
    for (const auto& [make, rec] : o.slots_) {
      std::unique_ptr<FamilyState> mine = take(make);
      if (mine) mine->assign(*rec);
      else mine = rec->clone();
      next.emplace_back(make, std::move(mine));
    }
    slots_ = std::move(next);
    return *this;
  }
  FamilyStates(FamilyStates&&) = default;
  FamilyStates& operator=(FamilyStates&&) = default;

  // The record the maker makes, made now when the run holds none.
  FamilyState& of(MakeFamilyState make) {
    for (auto& [m, rec] : slots_)
      if (m == make) return *rec;
    slots_.emplace_back(make, make());
    return *slots_.back().second;
  }
  // The record when the run holds one, else null.
  const FamilyState* find(MakeFamilyState make) const {
    for (const auto& [m, rec] : slots_)
      if (m == make) return rec.get();
    return nullptr;
  }
  FamilyState* find(MakeFamilyState make) {
    for (auto& [m, rec] : slots_)
      if (m == make) return rec.get();
    return nullptr;
  }

 private:
  std::unique_ptr<FamilyState> take(MakeFamilyState make) {
    for (auto& [m, rec] : slots_)
      if (m == make) return std::move(rec);
    return nullptr;
  }
  std::vector<std::pair<MakeFamilyState, std::unique_ptr<FamilyState>>> slots_;
};
}  // namespace fitmethod

struct MethodFamily {
  const char* name;  // "least squares", "instrumental", "GMM", "FIML", "likelihood"
  // What the summary table and the residual tests read of the method.
  MethodKind kind;
  // The passes read the instruments; the method needs at least one.
  bool instruments;
  // The objective is a weighted sum of squares of residuals or moments:
  // S weights the equations, a variance stage may follow, a converged fit
  // takes one more Gauss step and linearly dependent parameters are found
  // from the cross-products of the derivatives.
  bool sumOfSquares;
  // A likelihood: FIML or the general likelihood. Its passes give the
  // objective and gradient of the negative log likelihood; its TEST
  // statements have the likelihood ratio.
  bool likelihood;
  // A full pass costs little more than an objective pass (its
  // cross-products come with the sums), so the objective callback may run
  // one that a cross-products request at the same point then reuses.
  // FIML's Hessian forms cost passes of their own.
  bool cheapFullPass;
  // The form its variance (H.) equations take. A FIT with variance
  // equations whose methods span forms runs each form on a set-up of its
  // own (fit.cpp).
  VarianceForm varianceForm;
  // Every equation is needed at every observation the method uses (the
  // moment and likelihood objectives couple the equations within an
  // observation): pairwise missing-value handling ends before it runs.
  bool wholeObservations;
  // The objective weighs moment sums by a weight bound after the START=
  // grid: the method writes OUTV= and the test of the overidentifying
  // restrictions, its residual tests are those of a moment method, and its
  // covariance is no inverse of cross-products (no leverage in the plots).
  bool momentWeight;
  // The iterations' matrix is a quasi-Newton update of the gradients,
  // not cross-products of the derivatives: none to show when a fit fails.
  bool quasiNewton;
  // The final covariance's cross-products may be summed again in pairs of
  // doubles (the plain least-squares sums; least_squares.cpp).
  bool exactSums;
  // Parameters that no equation uses count whole in the degrees of freedom
  // the summary table gives (the general likelihood's distribution
  // parameters).
  bool unusedParmsWhole;
  // A failed step's note gives the likelihood (the objective is the
  // negative log likelihood per observation).
  bool stepNoteLikelihood;
  // Whether the variance parameters start from the residuals of a first
  // stage before the method runs (varStart), or null when they never do.
  bool (*firstStageVarianceStart)(const FitState& f, const StmtOptions& o);
  // What an iterated method renews after each step besides S (GMM's
  // weight from the data); false when it cannot. Null: nothing.
  bool (*renewAfterStep)(fitmethod::MethodRun&, int32_t iter);
  // Sets the run up for a refit of the TEST statements and the profile
  // limits (FIML's divisor and Hessian form), or null.
  void (*beforeRefit)(fitmethod::MethodRun&);
  // The family's own lines of the summary table (FIML's Hessian forms and
  // log likelihood), or null.
  void (*summaryLines)(const fitmethod::MethodRun&, const OptState*, MinSumReport&);
  // OUTSN= rows of its own at the estimates (the likelihood's correlations
  // of the residuals' normal scores); null: the method's S is written.
  void (*outsnRows)(fitmethod::MethodRun&, const std::vector<double>& est);
  // Checks and binds what the family needs of the set-up before the
  // iterations; false, with the message said, when it cannot run.
  bool (*bind)(fitmethod::MethodRun&);
  // The re-check of a converged point the optimiser runs, or null.
  OptFn (*confirm)(const fitmethod::MethodRun&);
  // A pass of the given kind (PassKind) at the current parameter cells.
  // The sum-of-squares families share one pass that calls observe on each
  // used observation and finishPass at its end; the likelihoods run passes
  // of their own (objective and gradient, on a full pass also their
  // Hessian form), which call observe on each used observation.
  void (*pass)(fitmethod::MethodRun&, PassKind kind);
  // One observation that the shared checks (MethodRun::readObs) kept:
  // its contribution to the pass's sums.
  void (*observe)(fitmethod::MethodRun&);
  // The sums of a shared pass turned into the objective, gradient and
  // cross-products; null where the family's own pass finishes its sums.
  void (*finishPass)(fitmethod::MethodRun&, PassKind kind);
  // The pass at the estimates whose cross-products (or Hessian) the final
  // covariance inverts; atCache: the last full pass was at the estimates.
  void (*finalPass)(fitmethod::MethodRun&, bool atCache, bool diag);
  // The family's form of the final covariance from the inverted (and
  // restricted) cross-products in cov; false when it cannot be formed.
  // hcAllowed: the heteroscedasticity-consistent form may be asked for.
  bool (*covariance)(fitmethod::MethodRun&, const OptState*, bool hcAllowed, std::vector<double>& cov);
  // The maker of the family's own record (FamilyStateOf<T>::make), or null
  // when it keeps nothing of its own; the run makes it when the family's
  // methods first ask for it (MethodRun::stateOf).
  fitmethod::MakeFamilyState makeState;
};

extern const MethodFamily kLeastSquares, kInstrumental, kGmm, kFiml, kLikelihood;
