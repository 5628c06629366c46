// The stiff integrator against a reference variable-order backward
// differentiation code (the distribution's package, dense direct linear solver, analytic
// Jacobian) on the same problems in the same run: steps, derivative
// evaluations, Jacobians, factorizations, time per integration and the
// error at the end, with the ratios ours / reference.
//
// Problems:
//   kinetics3 - the three-species kinetics over t = 0 to 4e5 with output at
//               0.4, 4, ..., 4e5, at tolerances 1e-6, 1e-8, 1e-10, 1e-12;
//   chain100  - a 100-state linear chain y1' = -y1, yi' = y(i-1) - ki yi
//               with rates ki from 1 to 1e4 (log-spaced), all states
//               starting at 1, over t = 0 to 10, at 1e-6 and 1e-9.
// Both integrators measure the error against weights of one for states
// below one (ours: the weight floor 1; the reference: rtol = atol = the
// tolerance). "steps" are cycles for ours (three or four substeps each)
// and single steps for the reference; the target is the derivative
// evaluations, within 2x of the reference's at every tolerance.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include "tarvelix/integrate/odeint.h"
#include "bench/ratio_line.h"

namespace {

using Clock = std::chrono::steady_clock;

// One problem: y' = f(t, y) with its Jacobian by rows.
struct Problem {
  std::string name;
  int n;
  std::vector<double> y0;
  std::vector<double> outTimes;
  std::function<void(const double*, double*)> f;
  std::function<void(const double*, double*)> jac;   // n x n by rows
};

Problem kinetics3() {
  Problem p;
  p.name = "kinetics3";
  p.n = 3;
  p.y0 = {1, 0, 0};
  p.outTimes = {0.4, 4, 40, 400, 4000, 40000, 400000};
  p.f = [](const double* y, double* f) {
    f[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
    f[1] = 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] * y[1];
    f[2] = 3e7 * y[1] * y[1];
  };
  p.jac = [](const double* y, double* J) {
    const double r[9] = {-0.04, 1e4 * y[2], 1e4 * y[1], 0.04, -1e4 * y[2] - 6e7 * y[1], -1e4 * y[1], 0, 6e7 * y[1], 0};
    std::memcpy(J, r, sizeof r);
  };
  return p;
}

Problem chain(int n) {
  Problem p;
  p.name = "chain" + std::to_string(n);
  p.n = n;
  p.y0.assign((size_t)n, 1.0);
  p.outTimes = {10.0};
  auto k = std::make_shared<std::vector<double>>((size_t)n);
  for (int i = 0; i < n; ++i) (*k)[(size_t)i] = std::pow(1e4, (double)i / (n - 1));
  p.f = [k, n](const double* y, double* f) {
    f[0] = -(*k)[0] * y[0];
    for (int i = 1; i < n; ++i) f[i] = y[i - 1] - (*k)[(size_t)i] * y[i];
  };
  p.jac = [k, n](const double*, double* J) {
    std::fill(J, J + (size_t)n * n, 0.0);
    J[0] = -(*k)[0];
    for (int i = 1; i < n; ++i) {
      J[(size_t)i * n + i - 1] = 1.0;
      J[(size_t)i * n + i] = -(*k)[(size_t)i];
    }
  };
  return p;
}

struct Run {
  long steps = 0, derivs = 0, jacs = 0, factors = 0, fails = 0;
  double seconds = 0;
  std::vector<double> end;   // y at the last output time
  bool ok = true;
};

// ------------------------------------------------------------------ ours
struct OurCtx {
  const Problem* p;
  long derivs = 0;
};

void ourDeriv(OdeState* s, double, const double* y, double* f) {
  auto* c = static_cast<OurCtx*>(s->owner);
  ++c->derivs;
  c->p->f(y, f);
}

void ourJac(OdeState* s, double, const double* y, double* J) { static_cast<OurCtx*>(s->owner)->p->jac(y, J); }

Run runOurs(const Problem& p, double eps) {
  const int n = p.n;
  std::vector<double> Y(32 * (size_t)n), Yd(4 * (size_t)n), work(13 * (size_t)n + 2 * (size_t)n * n),
      ymax((size_t)n), out((size_t)n);
  std::vector<int32_t> piv((size_t)n);
  OurCtx ctx{&p};
  OdeState s{};
  s.n = n;
  s.blocks = 1;
  s.blockDim = n;
  s.jacMode = 0;
  // As in FIT and SOLVE, where the Jacobian comes with every evaluation:
  // each cycle takes it afresh (counted under "jacs", not as derivatives).
  s.jacFresh = 1;
  s.work = work.data();
  s.pivots = piv.data();
  s.eps = eps;
  s.hMin = 1e-14;
  s.hMax = 1.7976931348623157e308;
  s.yFloor = 1.0;
  s.owner = &ctx;
  s.derivative = ourDeriv;
  s.jacobian = ourJac;
  s.startMode = 2;
  s.t = 0;
  s.hNext = 1e-6;
  std::copy(p.y0.begin(), p.y0.end(), Y.begin());
  Run r;
  const auto t0 = Clock::now();
  for (double tOut : p.outTimes) {
    s.tOut = tOut;
    if (odeint_integrate(&s, Y.data(), Yd.data(), ymax.data(), out.data()) != 0) {
      r.ok = false;
      break;
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.steps = s.accepted;
  r.derivs = ctx.derivs;
  r.jacs = s.jacEvals;
  r.factors = s.factorizations;
  r.fails = s.rejected + s.corrFailures;
  r.end = out;
  return r;
}

// ------------------------------------------------------------ reference
int refRhs(sunrealtype, N_Vector y, N_Vector f, void* user) {
  auto* c = static_cast<OurCtx*>(user);
  ++c->derivs;
  c->p->f(N_VGetArrayPointer(y), N_VGetArrayPointer(f));
  return 0;
}

int refJac(sunrealtype, N_Vector y, N_Vector, SUNMatrix J, void* user, N_Vector, N_Vector, N_Vector) {
  auto* c = static_cast<OurCtx*>(user);
  const int n = c->p->n;
  std::vector<double> rows((size_t)n * n);
  c->p->jac(N_VGetArrayPointer(y), rows.data());
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) SM_ELEMENT_D(J, i, j) = rows[(size_t)i * n + j];
  return 0;
}

Run runReference(const Problem& p, double eps) {
  SUNContext sun;
  SUNContext_Create(nullptr, &sun);
  const int n = p.n;
  N_Vector y = N_VNew_Serial(n, sun);
  std::copy(p.y0.begin(), p.y0.end(), N_VGetArrayPointer(y));
  void* mem = CVodeCreate(CV_BDF, sun);
  OurCtx ctx{&p};
  CVodeInit(mem, refRhs, 0.0, y);
  CVodeSetUserData(mem, &ctx);
  CVodeSStolerances(mem, eps, eps);
  SUNMatrix A = SUNDenseMatrix(n, n, sun);
  SUNLinearSolver LS = SUNLinSol_Dense(y, A, sun);
  CVodeSetLinearSolver(mem, LS, A);
  CVodeSetJacFn(mem, refJac);
  CVodeSetMaxNumSteps(mem, 10000000);
  Run r;
  const auto t0 = Clock::now();
  for (double tOut : p.outTimes) {
    double t = 0;
    if (CVode(mem, tOut, y, &t, CV_NORMAL) < 0) {
      r.ok = false;
      break;
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  long v = 0;
  CVodeGetNumSteps(mem, &v);
  r.steps = v;
  r.derivs = ctx.derivs;
  CVodeGetNumJacEvals(mem, &v);
  r.jacs = v;
  CVodeGetNumLinSolvSetups(mem, &v);
  r.factors = v;
  CVodeGetNumErrTestFails(mem, &v);
  r.fails = v;
  CVodeGetNumNonlinSolvConvFails(mem, &v);
  r.fails += v;
  r.end.assign(N_VGetArrayPointer(y), N_VGetArrayPointer(y) + n);
  SUNLinSolFree(LS);
  SUNMatDestroy(A);
  N_VDestroy(y);
  CVodeFree(&mem);
  SUNContext_Free(&sun);
  return r;
}

// The error at the end against a run of the reference at a much tighter
// tolerance: the largest absolute difference over the states.
double endError(const Run& r, const std::vector<double>& exact) {
  double e = 0;
  for (size_t i = 0; i < exact.size(); ++i) e = std::max(e, std::fabs(r.end[i] - exact[i]));
  return e;
}

std::string tolText(double tol) {
  char b[16];
  std::snprintf(b, sizeof b, "%.0e", tol);
  return b;
}

template <class F>
Run timed(F run, int reps) {
  Run best = run();
  for (int k = 1; k < reps; ++k) {
    Run r = run();
    best.seconds = std::min(best.seconds, r.seconds);
  }
  return best;
}

}  // namespace

int main() {
  std::printf("%-10s %6s | %-40s | %-40s | %-15s | %s\n", "problem", "tol", "ours: steps derivs jacs factors fails",
              "reference: steps derivs jacs factors fails", "error ours/ref", "ratios: derivs steps time");
  struct Job {
    Problem p;
    std::vector<double> tols;
  };
  const Job jobs[] = {{kinetics3(), {1e-6, 1e-8, 1e-10, 1e-12}}, {chain(100), {1e-6, 1e-9}}};
  for (const Job& j : jobs) {
    const Run exact = runReference(j.p, 1e-14);
    for (double tol : j.tols) {
      const int reps = j.p.n > 10 ? 5 : 20;
      const Run o = timed([&] { return runOurs(j.p, tol); }, reps);
      const Run r = timed([&] { return runReference(j.p, tol); }, reps);
      if (!o.ok || !r.ok) {
        std::printf("%-10s %6.0e | failed: ours %s, reference %s\n", j.p.name.c_str(), tol, o.ok ? "ok" : "failed",
                    r.ok ? "ok" : "failed");
        benchratio::failed(j.p.name + " tol " + tolText(tol), !o.ok ? "our integrator failed" : "the reference failed");
        continue;
      }
      std::printf("%-10s %6.0e | %6ld %7ld %5ld %6ld %5ld %7.3f ms | %6ld %7ld %5ld %6ld %5ld %7.3f ms | %.1e/%.1e | "
                  "%5.2fx %5.2fx %5.2fx\n",
                  j.p.name.c_str(), tol, o.steps, o.derivs, o.jacs, o.factors, o.fails, 1e3 * o.seconds, r.steps, r.derivs,
                  r.jacs, r.factors, r.fails, 1e3 * r.seconds, endError(o, exact.end), endError(r, exact.end),
                  (double)o.derivs / (double)r.derivs, (double)o.steps / (double)r.steps, o.seconds / r.seconds);
      std::fflush(stdout);
      benchratio::report(j.p.name + " tol " + tolText(tol) + ", derivative evaluations",
                         (double)o.derivs / (double)r.derivs, 2);
      benchratio::report(j.p.name + " tol " + tolText(tol) + ", time", o.seconds / r.seconds, 2);
    }
  }
  return 0;
}
