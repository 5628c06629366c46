// The math-programming solver extension "qzeormp" (host/optsolver.h): the
// interior-point method runs on the installed interior-point library (its
// problem interface: bounds, g_L <= g(x) <= g_U, the Jacobian as triplets
// and the lower triangle of the Hessian of the Lagrangian); the active-set
// method on the installed sequential quadratic programming routine of the
// nonlinear-optimisation library. The solver's log goes through the
// attached OrLogHandler, line by line; without a handler the solver prints
// nothing. No option file is ever read: every option comes from the module.
// It is built as a library of its own (libtvx_orsolver.so), loaded by the
// extension loader only when a run asks for the solver, so that runs that
// never use it do not load the interior-point library and its dependencies.
#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

// The library's headers ask the includer to say that <cstddef> exists.
#define HAVE_CSTDDEF 1
#include <coin/IpIpoptApplication.hpp>
#include <coin/IpSolveStatistics.hpp>
#include <coin/IpTNLP.hpp>
#include <nlopt.h>

#include "host/optsolver.h"

namespace minihost {
namespace {

constexpr double kInfinite = 1e19;   // at or beyond: no bound

struct Problem {
  int32_t n = 0, m = 0;
  std::vector<double> lower, upper, cLower, cUpper;
  std::vector<int32_t> kinds;
  std::vector<int32_t> colStart, rowIndex;   // Hessian structure (upper triangle by columns)
  std::vector<std::string> names;
  bool defined = false;
};

}  // namespace

struct OrInstanceImpl {
  OrLogHandler* log = nullptr;
  Problem p;
  void* ctx = nullptr;
  OrObjectiveFn objective = nullptr;
  OrRestrictFn restrictions = nullptr;
  OrHessianFn hessian = nullptr;
  int32_t algorithm = kOrAlgInterior;
  int32_t maxIter = 50;
  double tol = 1e-8;
  std::vector<double> start, solution;
  int32_t status = kOrStatusFailed, iterations = 0;
  double objectiveValue = 0;
  std::string reason = "not solved";
  std::string pending;   // a log line not yet ended
  // The interior-point application and problem of the last solve, kept for
  // the next one while the problem's definition and the options stand (a
  // SOLVE solves the same problem at every observation): the re-solve
  // keeps the linear solver's analysis of the structure.
  Ipopt::SmartPtr<Ipopt::IpoptApplication> app;
  Ipopt::SmartPtr<Ipopt::TNLP> nlp;
  double appTol = -1;
  int32_t appMaxIter = -1;
  // The last solution the interior-point method reached, with its bound
  // and restriction multipliers: the warm start of the next solve.
  bool warmReady = false;
  std::vector<double> warmX, warmZL, warmZU, warmLambda;

  void logText(const char* s) {
    if (!log || !s) return;
    pending += s;
    size_t at;
    while ((at = pending.find('\n')) != std::string::npos) {
      log->methods->putFormatted(log, 0, pending.data(), (int32_t)at);
      pending.erase(0, at + 1);
    }
  }
  void logFlush() {
    if (log && !pending.empty()) log->methods->putFormatted(log, 0, pending.data(), (int32_t)pending.size());
    pending.clear();
  }
};

namespace {

OrInstanceImpl* impl(OrInstance* i) { return reinterpret_cast<OrInstanceImpl*>(i); }

bool finite(const double* v, size_t n) {
  for (size_t k = 0; k < n; ++k)
    if (!std::isfinite(v[k])) return false;
  return true;
}

// The largest amount by which x breaks its bounds and restrictions.
double violation(OrInstanceImpl* I, const std::vector<double>& x) {
  const Problem& p = I->p;
  double worst = 0;
  for (int32_t j = 0; j < p.n; ++j) {
    if (!p.lower.empty() && p.lower[(size_t)j] > -kInfinite) worst = std::max(worst, p.lower[(size_t)j] - x[(size_t)j]);
    if (!p.upper.empty() && p.upper[(size_t)j] < kInfinite) worst = std::max(worst, x[(size_t)j] - p.upper[(size_t)j]);
  }
  if (p.m > 0 && I->restrictions) {
    std::vector<double> c((size_t)p.m);
    I->restrictions(I->ctx, x.data(), c.data(), nullptr);
    for (int32_t k = 0; k < p.m; ++k) {
      const double v = c[(size_t)k];
      if (!std::isfinite(v)) return HUGE_VAL;
      if (p.cLower[(size_t)k] > -kInfinite) worst = std::max(worst, p.cLower[(size_t)k] - v);
      if (p.cUpper[(size_t)k] < kInfinite) worst = std::max(worst, v - p.cUpper[(size_t)k]);
    }
  }
  return worst;
}

// ------------------------------------------------------ interior point
class Tnlp : public Ipopt::TNLP {
 public:
  explicit Tnlp(OrInstanceImpl* I) : I_(I) {}
  bool get_nlp_info(Ipopt::Index& n, Ipopt::Index& m, Ipopt::Index& nnzJ, Ipopt::Index& nnzH,
                    IndexStyleEnum& style) override {
    n = I_->p.n;
    m = I_->p.m;
    nnzJ = n * m;
    nnzH = I_->p.colStart.empty() ? 0 : I_->p.colStart[(size_t)n];
    style = C_STYLE;
    return true;
  }
  bool get_bounds_info(Ipopt::Index n, Ipopt::Number* xl, Ipopt::Number* xu, Ipopt::Index m, Ipopt::Number* gl,
                       Ipopt::Number* gu) override {
    const Problem& p = I_->p;
    for (Ipopt::Index j = 0; j < n; ++j) {
      xl[j] = p.lower.empty() ? -1e38 : p.lower[(size_t)j];
      xu[j] = p.upper.empty() ? 1e38 : p.upper[(size_t)j];
    }
    for (Ipopt::Index k = 0; k < m; ++k) {
      gl[k] = p.cLower[(size_t)k];
      gu[k] = p.cUpper[(size_t)k];
    }
    return true;
  }
  bool get_starting_point(Ipopt::Index n, bool, Ipopt::Number* x, bool initZ, Ipopt::Number* zL, Ipopt::Number* zU,
                          Ipopt::Index m, bool initLambda, Ipopt::Number* lambda) override {
    std::copy(I_->start.begin(), I_->start.begin() + n, x);
    if (initZ) {
      std::copy(I_->warmZL.begin(), I_->warmZL.begin() + n, zL);
      std::copy(I_->warmZU.begin(), I_->warmZU.begin() + n, zU);
    }
    if (initLambda && m > 0) std::copy(I_->warmLambda.begin(), I_->warmLambda.begin() + m, lambda);
    return true;
  }
  bool eval_f(Ipopt::Index n, const Ipopt::Number* x, bool, Ipopt::Number& f) override {
    I_->objective(I_->ctx, x, &f, nullptr);
    (void)n;
    return std::isfinite(f);
  }
  bool eval_grad_f(Ipopt::Index n, const Ipopt::Number* x, bool, Ipopt::Number* g) override {
    double f = 0;
    I_->objective(I_->ctx, x, &f, g);
    return finite(g, (size_t)n);
  }
  bool eval_g(Ipopt::Index, const Ipopt::Number* x, bool, Ipopt::Index m, Ipopt::Number* g) override {
    if (m == 0) return true;
    I_->restrictions(I_->ctx, x, g, nullptr);
    return finite(g, (size_t)m);
  }
  bool eval_jac_g(Ipopt::Index n, const Ipopt::Number* x, bool, Ipopt::Index m, Ipopt::Index, Ipopt::Index* iRow,
                  Ipopt::Index* jCol, Ipopt::Number* values) override {
    if (!values) {
      for (Ipopt::Index k = 0; k < m; ++k)
        for (Ipopt::Index j = 0; j < n; ++j) {
          iRow[k * n + j] = k;
          jCol[k * n + j] = j;
        }
      return true;
    }
    if (m == 0) return true;
    I_->restrictions(I_->ctx, x, nullptr, values);
    return finite(values, (size_t)m * (size_t)n);
  }
  bool eval_h(Ipopt::Index n, const Ipopt::Number* x, bool, Ipopt::Number sigma, Ipopt::Index m,
              const Ipopt::Number* lambda, bool, Ipopt::Index nnz, Ipopt::Index* iRow, Ipopt::Index* jCol,
              Ipopt::Number* values) override {
    const Problem& p = I_->p;
    if (!values) {
      // The upper triangle by columns is the lower triangle by rows.
      for (Ipopt::Index c = 0; c < n; ++c)
        for (int32_t k = p.colStart[(size_t)c]; k < p.colStart[(size_t)c + 1]; ++k) {
          iRow[k] = c;
          jCol[k] = p.rowIndex[(size_t)k];
        }
      return true;
    }
    std::vector<double> zero((size_t)std::max<Ipopt::Index>(m, 1), 0.0);
    I_->hessian(I_->ctx, x, sigma, m > 0 && lambda ? lambda : zero.data(), values);
    return finite(values, (size_t)nnz);
  }
  // One log line per iteration (the library's own output stays off).
  bool intermediate_callback(Ipopt::AlgorithmMode mode, Ipopt::Index iter, Ipopt::Number obj, Ipopt::Number infPr,
                             Ipopt::Number infDu, Ipopt::Number mu, Ipopt::Number dNorm, Ipopt::Number,
                             Ipopt::Number alphaDu, Ipopt::Number alphaPr, Ipopt::Index ls,
                             const Ipopt::IpoptData*, Ipopt::IpoptCalculatedQuantities*) override {
    if (!I_->log) return true;
    char buf[200];
    if (iter == 0)
      I_->logText("iter      objective     primal inf    dual inf    log(mu)    ||step||   alpha(dual)  alpha(primal)  ls\n");
    std::snprintf(buf, sizeof buf, "%4d%c %14.7e %12.4e %12.4e %8.2f %12.4e %12.4e %12.4e %4d\n", (int)iter,
                  mode == Ipopt::RestorationPhaseMode ? 'r' : ' ', obj, infPr, infDu, mu > 0 ? std::log10(mu) : 0.0,
                  dNorm, alphaDu, alphaPr, (int)ls);
    I_->logText(buf);
    return true;
  }
  void finalize_solution(Ipopt::SolverReturn status, Ipopt::Index n, const Ipopt::Number* x, const Ipopt::Number* zL,
                         const Ipopt::Number* zU, Ipopt::Index m, const Ipopt::Number*, const Ipopt::Number* lambda,
                         Ipopt::Number obj, const Ipopt::IpoptData*, Ipopt::IpoptCalculatedQuantities*) override {
    I_->solution.assign(x, x + n);
    I_->objectiveValue = obj;
    I_->warmReady = status == Ipopt::SUCCESS && zL && zU && (m == 0 || lambda);
    if (I_->warmReady) {
      I_->warmX.assign(x, x + n);
      I_->warmZL.assign(zL, zL + n);
      I_->warmZU.assign(zU, zU + n);
      I_->warmLambda.assign(lambda, lambda + m);
    }
  }

 private:
  OrInstanceImpl* I_;
};

// The library's convergence tolerance for the instance's criterion.
// The barrier leaves a bias in a solution near a bound: of the order of
// the tolerance where the bound's multiplier is clearly nonzero, but of
// its square root where the bound binds with a multiplier near zero (the
// unbounded solution just beyond the bound). Asking for 1e-5 of the
// criterion keeps the solution accurate to it in both cases; a criterion
// that small is not pushed below 1e-14, where rounding stops the method.
double interiorTol(const OrInstanceImpl* I) { return std::max(I->tol * 1e-5, std::min(I->tol * 0.01, 1e-14)); }

// A new application, set up for the instance's options; null when the
// library cannot be initialised.
Ipopt::SmartPtr<Ipopt::IpoptApplication> newInterior(OrInstanceImpl* I) {
  Ipopt::SmartPtr<Ipopt::IpoptApplication> app = new Ipopt::IpoptApplication(false, false);
  auto opts = app->Options();
  opts->SetStringValue("sb", "yes");
  opts->SetIntegerValue("print_level", 0);
  opts->SetNumericValue("tol", interiorTol(I));
  opts->SetIntegerValue("max_iter", std::max(I->maxIter, 1));
  opts->SetStringValue("hessian_approximation", "exact");
  // Bounds are kept exactly (not relaxed by the tolerance).
  opts->SetNumericValue("bound_relax_factor", 0.0);
  // Each call of the library's linear solver has a large fixed cost (for a
  // small model it is most of an iteration's): the step is refined only
  // when its residual asks for it, not once always. The refinement test
  // itself (residual_ratio_max) is unchanged.
  opts->SetIntegerValue("min_refinement_steps", 0);
  std::istringstream none;
  const Ipopt::ApplicationReturnStatus st = app->Initialize(none);
  // The library catches its own allocation failures and returns a status:
  // said as memory, the same as a failure it throws.
  if (st == Ipopt::Insufficient_Memory) throw std::bad_alloc();
  if (st != Ipopt::Solve_Succeeded) return nullptr;
  return app;
}

// The extension's status and the solver's reason for the library's
// return status.
int32_t statusOf(OrInstanceImpl* I, Ipopt::ApplicationReturnStatus st) {
  switch (st) {
    case Ipopt::Solve_Succeeded: I->reason = "optimal solution found"; return kOrStatusOptimal;
    case Ipopt::Solved_To_Acceptable_Level: I->reason = "solved to the acceptable level"; return kOrStatusAcceptable;
    case Ipopt::Search_Direction_Becomes_Too_Small:
      I->reason = "the search direction became too small";
      return kOrStatusSmallStep;
    case Ipopt::Infeasible_Problem_Detected:
      I->reason = "the bounds and restrictions are infeasible (locally infeasible problem)";
      return kOrStatusInfeasible;
    case Ipopt::Maximum_Iterations_Exceeded: I->reason = "the iteration limit was reached"; return kOrStatusIterLimit;
    case Ipopt::Restoration_Failed:
      I->reason = "the restoration phase failed (the restrictions may be infeasible)";
      return kOrStatusNumerical;
    case Ipopt::Not_Enough_Degrees_Of_Freedom:
      I->reason = "more equality restrictions than solve variables";
      return kOrStatusFailed;
    case Ipopt::Invalid_Number_Detected:
      I->reason = "an objective or restriction value was not a usable number";
      return kOrStatusNumerical;
    case Ipopt::Diverging_Iterates: I->reason = "the iterates diverged"; return kOrStatusNumerical;
    case Ipopt::Error_In_Step_Computation: I->reason = "the step could not be computed"; return kOrStatusNumerical;
    // An allocation the library's own iterations could not make.
    case Ipopt::Insufficient_Memory: I->reason = "the interior-point method stopped: memory ran out"; return kOrStatusFailed;
    default: I->reason = "the interior-point method failed"; return kOrStatusFailed;
  }
}

// One run of the library from the warm start (below) or from its default
// start. False where the library threw: the application is dropped (the
// next solve starts afresh) and the reason is said.
bool runInterior(OrInstanceImpl* I, bool warm, Ipopt::ApplicationReturnStatus& st) {
  Ipopt::SmartPtr<Ipopt::IpoptApplication> app = I->app;
  I->warmReady = false;
  try {
    auto opts = app->Options();
    opts->SetStringValue("warm_start_init_point", warm ? "yes" : "no");
    if (warm) {
      // The barrier parameter the previous solve ended with: the library
      // brings it down to min(tol, 1e-4) / 11 (its complementarity
      // tolerance and barrier tolerance factor left at their defaults).
      // The start and the multipliers are moved off their bounds only as
      // far as that.
      const double mu = std::min(interiorTol(I), 1e-4) / 11;
      opts->SetNumericValue("mu_init", mu);
      for (const char* push : {"warm_start_bound_push", "warm_start_bound_frac", "warm_start_slack_bound_push",
                               "warm_start_slack_bound_frac", "warm_start_mult_bound_push"})
        opts->SetNumericValue(push, mu);
    } else {
      opts->SetNumericValue("mu_init", 0.1);
    }
    if (Ipopt::IsValid(I->nlp)) {
      st = app->ReOptimizeTNLP(I->nlp);
    } else {
      I->nlp = new Tnlp(I);
      st = app->OptimizeTNLP(I->nlp);
    }
  } catch (const std::bad_alloc&) {
    I->app = nullptr;
    I->nlp = nullptr;
    I->reason = "the interior-point method stopped: memory ran out";
    return false;
  } catch (...) {
    I->app = nullptr;
    I->nlp = nullptr;
    I->reason = "the interior-point method stopped on an internal error";
    return false;
  }
  Ipopt::SmartPtr<Ipopt::SolveStatistics> stats = app->Statistics();
  I->iterations = IsValid(stats) ? stats->IterationCount() : 0;
  return true;
}

// Whether a reason the library gives is its want of memory.
bool mentionsMemory(const std::string& reason) {
  std::string lower(reason);
  for (char& c : lower) c = (char)std::tolower((unsigned char)c);
  return lower.find("memory") != std::string::npos;
}

int32_t solveInterior(OrInstanceImpl* I) {
  const bool reuse = Ipopt::IsValid(I->app) && I->appTol == I->tol && I->appMaxIter == I->maxIter;
  if (!reuse) {
    // The library's set-up throws where it cannot start (its linear
    // solver not loaded, its memory not given): a failed solve, said.
    std::string why = "the interior-point method could not be initialised";
    try {
      I->app = newInterior(I);
    } catch (const std::bad_alloc&) {
      I->app = nullptr;
      why += ": memory ran out";
    } catch (const Ipopt::IpoptException& e) {
      // The library's own exception carries its reason (a linear solver
      // it could not load, an option it refused): said as it gives it.
      // Some of its allocations that fail come back as its own "not enough
      // memory" exception rather than the language's; which one a run meets
      // depends on the layout of the heap, so both are said alike.
      I->app = nullptr;
      why += mentionsMemory(e.Message()) ? ": memory ran out" : ": its library failed to start: " + e.Message();
    } catch (...) {
      I->app = nullptr;
      why += ": its library failed to start (memory may have run out)";
    }
    I->nlp = nullptr;
    I->warmReady = false;
    if (!Ipopt::IsValid(I->app)) {
      I->reason = why;
      return kOrStatusFailed;
    }
    I->appTol = I->tol;
    I->appMaxIter = I->maxIter;
  }
  // SOLVE solves the same problem at every observation, each starting
  // where the last one ended. A solve that starts at the previous
  // solution of this problem, which the method reached (not merely
  // accepted), starts from that solution's bound and restriction
  // multipliers too, with the barrier parameter where the previous solve
  // left it: one or two iterations where the observations move little,
  // against seven to eleven from the library's default start (which moves
  // the start away from its bounds and brings the barrier parameter down
  // from 0.1 again), and each iteration has a large fixed cost in the
  // library. A warm start that does not reach a solution is dropped (the
  // solver's log says so): the solve is made again from the default
  // start, with the whole iteration limit, and the result and iterations
  // are that solve's, as they were without warm starts.
  Ipopt::ApplicationReturnStatus st = Ipopt::Internal_Error;
  if (Ipopt::IsValid(I->nlp) && I->warmReady && I->start == I->warmX) {
    if (!runInterior(I, true, st)) return kOrStatusFailed;
    if (st != Ipopt::Solve_Succeeded && I->log) {
      const int32_t status = statusOf(I, st);
      char buf[64];
      std::snprintf(buf, sizeof buf, " (status %d, %d iterations)", (int)status, (int)I->iterations);
      I->logText(("The start from the previous solution reached no solution: " + I->reason + buf +
                  "; solving again from the default start.\n")
                     .c_str());
    }
  }
  if (st != Ipopt::Solve_Succeeded && !runInterior(I, false, st)) return kOrStatusFailed;
  return statusOf(I, st);
}

// ---------------------------------------------------------- active set
// Restriction rows in the active-set routine's "<= 0" form: sign * (c_k - offset) <= 0.
struct SqpRow {
  int32_t k;
  double sign, offset;
};
struct SqpData {
  OrInstanceImpl* I;
  std::vector<SqpRow> eq, ineq;
  std::vector<double> c, J;
  int32_t gradients = 0;
  double lastF = 0;
};

double sqpObjective(unsigned n, const double* x, double* g, void* d) {
  auto* D = static_cast<SqpData*>(d);
  double f = 0;
  D->I->objective(D->I->ctx, x, &f, g);
  if (g) {
    ++D->gradients;
    if (D->I->log) {
      char buf[128];
      std::snprintf(buf, sizeof buf, "%5d  %23.16e\n", D->gradients, f);
      D->I->logText(buf);
    }
  }
  (void)n;
  D->lastF = f;
  return std::isfinite(f) ? f : HUGE_VAL;
}

void sqpRows(const std::vector<SqpRow>& rows, unsigned m, double* result, unsigned n, const double* x, double* grad,
             SqpData* D) {
  const int32_t M = D->I->p.m;
  D->c.resize((size_t)M);
  D->J.resize((size_t)M * n);
  D->I->restrictions(D->I->ctx, x, D->c.data(), grad ? D->J.data() : nullptr);
  for (unsigned r = 0; r < m; ++r) {
    const SqpRow& row = rows[r];
    result[r] = row.sign * (D->c[(size_t)row.k] - row.offset);
    if (grad)
      for (unsigned j = 0; j < n; ++j) grad[r * n + j] = row.sign * D->J[(size_t)row.k * n + j];
  }
}
void sqpEq(unsigned m, double* result, unsigned n, const double* x, double* grad, void* d) {
  auto* D = static_cast<SqpData*>(d);
  sqpRows(D->eq, m, result, n, x, grad, D);
}
void sqpIneq(unsigned m, double* result, unsigned n, const double* x, double* grad, void* d) {
  auto* D = static_cast<SqpData*>(d);
  sqpRows(D->ineq, m, result, n, x, grad, D);
}

int32_t solveActiveSet(OrInstanceImpl* I) {
  const Problem& p = I->p;
  const unsigned n = (unsigned)p.n;
  nlopt_opt o = nlopt_create(NLOPT_LD_SLSQP, n);
  if (!o) {
    I->reason = "the active-set method could not be created";
    return kOrStatusFailed;
  }
  SqpData D{I, {}, {}, {}, {}, 0, 0};
  std::vector<double> lo(n, -HUGE_VAL), hi(n, HUGE_VAL);
  for (unsigned j = 0; j < n; ++j) {
    if (!p.lower.empty() && p.lower[j] > -kInfinite) lo[j] = p.lower[j];
    if (!p.upper.empty() && p.upper[j] < kInfinite) hi[j] = p.upper[j];
  }
  for (int32_t k = 0; k < p.m; ++k) {
    const double L = p.cLower[(size_t)k], U = p.cUpper[(size_t)k];
    if (L == U) {
      D.eq.push_back({k, 1.0, L});
      continue;
    }
    if (L > -kInfinite) D.ineq.push_back({k, -1.0, L});
    if (U < kInfinite) D.ineq.push_back({k, 1.0, U});
  }
  const double ctol = std::max(I->tol, 1e-12);
  std::vector<double> eqTol(D.eq.size(), ctol), ineqTol(D.ineq.size(), ctol);
  nlopt_set_lower_bounds(o, lo.data());
  nlopt_set_upper_bounds(o, hi.data());
  nlopt_set_min_objective(o, sqpObjective, &D);
  if (!D.eq.empty()) nlopt_add_equality_mconstraint(o, (unsigned)D.eq.size(), sqpEq, &D, eqTol.data());
  if (!D.ineq.empty()) nlopt_add_inequality_mconstraint(o, (unsigned)D.ineq.size(), sqpIneq, &D, ineqTol.data());
  nlopt_set_xtol_rel(o, I->tol);
  nlopt_set_ftol_abs(o, I->tol * I->tol);
  nlopt_set_maxeval(o, std::max(I->maxIter, 1) * 20);
  std::vector<double> x(I->start.begin(), I->start.begin() + n);
  for (unsigned j = 0; j < n; ++j) x[j] = std::min(std::max(x[j], lo[j]), hi[j]);
  double f = 0;
  const nlopt_result r = nlopt_optimize(o, x.data(), &f);
  nlopt_destroy(o);
  I->logFlush();
  I->iterations = D.gradients;
  I->solution = x;
  I->objectiveValue = f;
  // The routine may end on a small step at a point that breaks the
  // restrictions: such a point is never a solution.
  const double broken = r > 0 ? violation(I, x) : 0;
  if (r > 0 && !(broken <= std::max(1e-6, 100 * ctol))) {
    I->reason = "the bounds and restrictions are infeasible (no point meets them)";
    return kOrStatusInfeasible;
  }
  switch (r) {
    case NLOPT_SUCCESS:
    case NLOPT_STOPVAL_REACHED: I->reason = "optimal solution found"; return kOrStatusOptimal;
    case NLOPT_FTOL_REACHED:
    case NLOPT_XTOL_REACHED: I->reason = "the steps fell below the convergence criterion"; return kOrStatusSmallStep;
    case NLOPT_MAXEVAL_REACHED:
    case NLOPT_MAXTIME_REACHED: I->reason = "the iteration limit was reached"; return kOrStatusIterLimit;
    case NLOPT_ROUNDOFF_LIMITED:
      I->reason = "rounding errors stopped the active-set method";
      return kOrStatusNumerical;
    case NLOPT_OUT_OF_MEMORY:
      // Said as the interior-point method says it, whatever the point:
      // a method that could not get its work arrays has found nothing.
      I->reason = "the active-set method stopped: memory ran out";
      return kOrStatusFailed;
    default: {
      I->reason = "the active-set method failed";
      if (violation(I, x) > 1e-6) {
        I->reason = "the bounds and restrictions are infeasible (no point meets them)";
        return kOrStatusInfeasible;
      }
      return kOrStatusFailed;
    }
  }
}

// ------------------------------------------------------ the heap's top
// The interior-point library's sparse linear solver allocates its work
// arrays at the top of the heap and frees them again at every
// factorization, so with the allocator's defaults each observation grows
// and trims the heap many times (system calls and fresh pages each time).
// While an instance lives the process keeps a pad at the top of the heap
// instead (unused pages of the pad cost address space, not memory); when
// the last one ends, the allocator's default pad is set again and the
// free memory above it given back, so the steps after it reserve no more
// than they would have. A user who sets the allocator's own tunables
// keeps them.
constexpr int kHeapTopPad = 64 << 20;
constexpr int kDefaultHeapTopPad = 128 << 10;   // the allocator's own default
std::mutex heapTopMutex;
int heapTopUsers = 0;

bool userTunesHeapTop() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables && (std::strstr(tunables, "malloc.top_pad") || std::strstr(tunables, "malloc.trim_threshold"));
}

void keepHeapTop() {
  std::lock_guard<std::mutex> lock(heapTopMutex);
  if (heapTopUsers++ == 0 && !userTunesHeapTop()) ::mallopt(M_TOP_PAD, kHeapTopPad);
}

void releaseHeapTop() {
  std::lock_guard<std::mutex> lock(heapTopMutex);
  if (heapTopUsers == 0 || --heapTopUsers > 0 || userTunesHeapTop()) return;
  ::mallopt(M_TOP_PAD, kDefaultHeapTopPad);
  ::malloc_trim(0);
}

// ----------------------------------------------------------- the table
OrInstance* create(const OrSolverExtension*, int32_t* status) {
  if (status) *status = 0;
  auto* inst = new OrInstanceImpl;
  keepHeapTop();
  return reinterpret_cast<OrInstance*>(inst);
}
int32_t attachLog(OrInstance* i, OrLogHandler* h) {
  if (!i) return 8;
  impl(i)->log = h;
  return 0;
}
OrLogHandler* getLog(OrInstance* i) { return i ? impl(i)->log : nullptr; }

int32_t define(OrInstance* i, int32_t n, const double* lower, const double* upper, char* const* names, int32_t m,
               const int32_t* kinds, const double* cLower, const double* cUpper, int32_t jacCount, int32_t hessCount,
               const int32_t* colStart, const int32_t* rowIndex) {
  if (!i || n < 1 || m < 0 || jacCount != n * m || hessCount < 0 || (m > 0 && (!kinds || !cLower || !cUpper)) ||
      !colStart || (hessCount > 0 && !rowIndex))
    return 1;
  impl(i)->nlp = nullptr;   // a new structure: the next solve starts afresh
  impl(i)->app = nullptr;
  impl(i)->warmReady = false;
  Problem& p = impl(i)->p;
  p = Problem{};
  p.n = n;
  p.m = m;
  if (lower) p.lower.assign(lower, lower + n);
  if (upper) p.upper.assign(upper, upper + n);
  // A bound that is not a number is no bound.
  for (double& v : p.lower)
    if (!(v > -kInfinite)) v = -1e38;
  for (double& v : p.upper)
    if (!(v < kInfinite)) v = 1e38;
  if (m > 0) {
    p.kinds.assign(kinds, kinds + m);
    p.cLower.assign(cLower, cLower + m);
    p.cUpper.assign(cUpper, cUpper + m);
  }
  p.colStart.assign(colStart, colStart + n + 1);
  if (p.colStart[(size_t)n] != hessCount) return 1;
  if (hessCount > 0) p.rowIndex.assign(rowIndex, rowIndex + hessCount);
  for (int32_t c = 0; c < n; ++c)
    for (int32_t k = p.colStart[(size_t)c]; k < p.colStart[(size_t)c + 1]; ++k)
      if (k < 0 || k >= hessCount || p.rowIndex[(size_t)k] < 0 || p.rowIndex[(size_t)k] > c) return 1;
  if (names)
    for (int32_t j = 0; j < n; ++j) p.names.emplace_back(names[j] ? names[j] : "");
  p.defined = true;
  return 0;
}

int32_t setCallbacks(OrInstance* i, void* ctx, OrObjectiveFn f, OrRestrictFn c, OrHessianFn h) {
  if (!i || !f || !c || !h) return 1;
  OrInstanceImpl* I = impl(i);
  I->ctx = ctx;
  I->objective = f;
  I->restrictions = c;
  I->hessian = h;
  return 0;
}

int32_t setInt(OrInstance* i, int32_t code, int32_t v) {
  if (!i) return 1;
  if (code == kOrOptAlgorithm && (v == kOrAlgInterior || v == kOrAlgActiveSet)) impl(i)->algorithm = v;
  else if (code == kOrOptIterations && v > 0) impl(i)->maxIter = v;
  else return 1;
  return 0;
}
int32_t setReal(OrInstance* i, int32_t code, double v) {
  if (!i || code != kOrOptTolerance || !(v > 0) || !std::isfinite(v)) return 1;
  impl(i)->tol = v;
  return 0;
}
int32_t setStart(OrInstance* i, int32_t code, int32_t n, const double* v, const int32_t* order) {
  if (!i || code != kOrStartPoint || n != impl(i)->p.n || !v) return 1;
  OrInstanceImpl* I = impl(i);
  I->start.assign((size_t)n, 0.0);
  for (int32_t k = 0; k < n; ++k) {
    const int32_t at = order ? order[k] : k;
    if (at < 0 || at >= n) return 1;
    I->start[(size_t)k] = std::isfinite(v[at]) ? v[at] : 0.0;
  }
  return 0;
}

int32_t solve(OrInstance* i) {
  if (!i) return 1;
  OrInstanceImpl* I = impl(i);
  I->solution.clear();
  I->iterations = 0;
  I->objectiveValue = NAN;
  if (!I->p.defined || !I->objective || (int32_t)I->start.size() != I->p.n) {
    I->status = kOrStatusFailed;
    I->reason = "the problem is not defined";
    return 1;
  }
  I->status = I->algorithm == kOrAlgActiveSet ? solveActiveSet(I) : solveInterior(I);
  if ((int32_t)I->solution.size() != I->p.n) I->solution = I->start;
  if (I->log) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " (status %d, %d iterations)\n", (int)I->status, (int)I->iterations);
    I->logText(("Solver: " + I->reason + buf).c_str());
    I->logFlush();
  }
  return 0;
}

int32_t getInt(OrInstance* i, int32_t code, int32_t* v) {
  if (!i || !v) return 1;
  if (code == kOrResStatus) *v = impl(i)->status;
  else if (code == kOrResIterations) *v = impl(i)->iterations;
  else return 1;
  return 0;
}
int32_t getReal(OrInstance* i, int32_t code, double* v) {
  if (!i || !v || code != kOrResObjective) return 1;
  *v = impl(i)->objectiveValue;
  return 0;
}
int32_t getVector(OrInstance* i, int32_t code, int32_t n, double* dest, const int32_t* order) {
  if (!i || !dest || code != kOrResSolution || n != (int32_t)impl(i)->solution.size()) return 1;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t at = order ? order[k] : k;
    if (at < 0 || at >= n) return 1;
    dest[at] = impl(i)->solution[(size_t)k];
  }
  return 0;
}
const char* reason(OrInstance* i) { return i ? impl(i)->reason.c_str() : "no solver instance"; }
void destroy(OrInstance* i) {
  if (!i) return;
  delete impl(i);
  releaseHeapTop();
}

const OrSolverExtension kSolver = {create, attachLog, getLog, define, setCallbacks, setInt, setReal, setStart,
                                   solve,  getInt,    getReal, getVector, reason, destroy};

}  // namespace

}  // namespace minihost

extern "C" __attribute__((visibility("default"))) const void* tvx_orsolver_extension() {
  return &minihost::kSolver;
}
