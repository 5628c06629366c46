// The FIML arithmetic on a small simultaneous system computed in the test:
// the gradient against central differences of the objective, the scores of
// the observations against the gradient, the Hessian forms' defaults and
// the finite-difference step.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvelix/estimate/setup/fiml_system.h"

namespace {

// r1 = y1 - a*y2 - b*x1, r2 = y2 - c*y1 - d*x2: J = [[1, -a], [-c, 1]].
struct TwoEq {
  std::vector<double> y1, y2, x1, x2;
  FimlSystem sys;
  TwoEq() {
    const int n = 40;
    unsigned s = 12345;
    auto u = [&] {
      s = s * 1103515245u + 12345u;
      return ((s >> 8) & 0xffff) / 65536.0 - 0.5;
    };
    for (int t = 0; t < n; ++t) {
      const double a = 0.4, b = 1.5, c = -0.3, d = 2.0;
      const double e1 = u(), e2 = u() + 0.3 * e1, z1 = 3 * u() + 1, z2 = 2 * u() - 1;
      // Solve the system for y given the shocks.
      const double det = 1 - a * c;
      const double r1 = b * z1 + e1, r2 = d * z2 + e2;
      y1.push_back((r1 + a * r2) / det);
      y2.push_back((c * r1 + r2) / det);
      x1.push_back(z1);
      x2.push_back(z2);
    }
    sys.q = 2;
    sys.cellRow = {0, 0, 1, 1};
    sys.cellCol = {0, 1, 0, 1};
    // dJ(0,1)/da = -1, dJ(1,0)/dc = -1.
    sys.d2Row = {0, 1};
    sys.d2Col = {1, 0};
    sys.d2Parm = {0, 2};
  }
  // One pass of kind k at theta = (a, b, c, d).
  void pass(FimlCalc& fc, char k, const std::vector<double>& th) const {
    fc.begin(k);
    int used = 0;
    for (size_t t = 0; t < y1.size(); ++t) {
      const double r[2] = {y1[t] - th[0] * y2[t] - th[1] * x1[t], y2[t] - th[2] * y1[t] - th[3] * x2[t]};
      const double dr[8] = {-y2[t], -x1[t], 0, 0, 0, 0, -y1[t], -x2[t]};
      const double jv[4] = {1, -th[0], -th[2], 1};
      const double d2v[2] = {-1, -1};
      if (fc.observe(sys, r, dr, jv, d2v, 1.0)) ++used;
    }
    if (k == 'o') fc.finishObjective(used);
  }
};

FimlCalc fresh() {
  FimlCalc fc;
  fc.init(2, 4, {{0, 1}, {2, 3}});
  return fc;
}

TEST(FimlCalc, TheGradientIsTheDerivativeOfTheObjective) {
  const TwoEq m;
  // Away from the maximum, so that every component is far from zero.
  const std::vector<double> th = {0.1, 1.2, 0.2, 1.7};
  FimlCalc fc = fresh();
  m.pass(fc, 'o', th);
  const std::vector<double> g = fc.grad;
  for (int i = 0; i < 4; ++i) {
    const double h = 1e-5;
    std::vector<double> up = th, dn = th;
    up[(size_t)i] += h;
    dn[(size_t)i] -= h;
    FimlCalc a = fresh(), b = fresh();
    m.pass(a, 'o', up);
    m.pass(b, 'o', dn);
    const double fd = (a.objective - b.objective) / (2 * h);
    EXPECT_NEAR(g[(size_t)i], fd, 1e-5 * std::max(1.0, std::fabs(fd))) << i;
  }
}

TEST(FimlCalc, TheObjectiveIsTheNegativeLogLikelihood) {
  const TwoEq m;
  const std::vector<double> th = {0.4, 1.5, -0.3, 2.0};
  FimlCalc fc = fresh();
  m.pass(fc, 'o', th);
  // Direct: N/2 log det S - N log|1 - a c| + N q (log 2 pi + 1)/2.
  double s11 = 0, s12 = 0, s22 = 0;
  const size_t n = m.y1.size();
  for (size_t t = 0; t < n; ++t) {
    const double r1 = m.y1[t] - th[0] * m.y2[t] - th[1] * m.x1[t];
    const double r2 = m.y2[t] - th[2] * m.y1[t] - th[3] * m.x2[t];
    s11 += r1 * r1 / n;
    s12 += r1 * r2 / n;
    s22 += r2 * r2 / n;
  }
  const double N = (double)n;
  const double want = N / 2 * std::log(s11 * s22 - s12 * s12) - N * std::log(std::fabs(1 - th[0] * th[2])) +
                      N * 2 * (std::log(2 * M_PI) + 1) / 2;
  EXPECT_NEAR(fc.objective, want, 1e-9 * std::fabs(want));
}

TEST(FimlCalc, TheScoreCrossProductsAreSymmetricAndCoverTheMeanScore) {
  const TwoEq m;
  const std::vector<double> th = {0.1, 1.2, 0.2, 1.7};
  FimlCalc fc = fresh();
  m.pass(fc, 'o', th);
  const std::vector<double> g = fc.grad;
  // The outer products of the scores are positive semidefinite and their
  // diagonal is at least the squared mean score times N.
  m.pass(fc, 'c', th);
  const double N = (double)m.y1.size();
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(fc.hess[(size_t)i * 4 + i], g[(size_t)i] * g[(size_t)i] / N - 1e-9) << i;
    for (int j = 0; j < 4; ++j) EXPECT_DOUBLE_EQ(fc.hess[(size_t)i * 4 + j], fc.hess[(size_t)j * 4 + i]);
  }
}

TEST(FimlCalc, ASingularJacobianRejectsTheObservation) {
  const TwoEq m;
  FimlCalc fc = fresh();
  // a c = 1 makes J singular at every observation.
  m.pass(fc, 'o', {2.0, 1.0, 0.5, 1.0});
  EXPECT_EQ(fc.singular, (int)m.y1.size());
  FimlCalc ok = fresh();
  m.pass(ok, 'o', {0.4, 1.5, -0.3, 2.0});
  EXPECT_EQ(ok.singular, 0);
}

// The GLS pass needs J only to know whether an observation can be used,
// and may take that from the objective pass before it; but only for the
// same Jacobian cells: an observation whose J has changed since is judged
// by its own.
TEST(FimlCalc, TheGlsPassJudgesEachObservationByItsOwnJacobian) {
  const TwoEq m;
  const std::vector<double> good = {0.4, 1.5, -0.3, 2.0}, singular = {2.0, 1.0, 0.5, 1.0};
  const int n = (int)m.y1.size();
  struct Case {
    const char* name;
    const std::vector<double>* objectiveAt;
    const std::vector<double>* glsAt;
    int everyOther;   // 1: the GLS pass's odd observations have a singular J
    int wantSingular;
  } cases[] = {
      {"usable in both", &good, &good, 0, 0},
      {"singular in both", &singular, &singular, 0, n},
      {"usable, then singular", &good, &singular, 0, n},
      {"singular, then usable", &singular, &good, 0, 0},
      {"usable, then every other singular", &good, &good, 1, n / 2},
  };
  for (const Case& c : cases) {
    FimlCalc fc = fresh();
    m.pass(fc, 'o', *c.objectiveAt);
    fc.begin('g');
    const std::vector<double>& th = *c.glsAt;
    for (int t = 0; t < n; ++t) {
      const double r[2] = {m.y1[(size_t)t] - th[0] * m.y2[(size_t)t] - th[1] * m.x1[(size_t)t],
                           m.y2[(size_t)t] - th[2] * m.y1[(size_t)t] - th[3] * m.x2[(size_t)t]};
      const double dr[8] = {-m.y2[(size_t)t], -m.x1[(size_t)t], 0, 0, 0, 0, -m.y1[(size_t)t], -m.x2[(size_t)t]};
      const bool odd = c.everyOther && t % 2 == 1;
      const double jv[4] = {1, odd ? -2.0 : -th[0], odd ? -0.5 : -th[2], 1};
      const double d2v[2] = {-1, -1};
      const bool wantUsed = !odd && th == good;
      EXPECT_EQ(fc.observe(m.sys, r, dr, jv, d2v, 1.0), wantUsed) << c.name << ", observation " << t;
    }
    EXPECT_EQ(fc.singular, c.wantSingular) << c.name;
  }
}

TEST(FimlForms, DefaultsAndTheVarianceEquationRule) {
  struct Case {
    char hessian;
    bool cross, gls, fda, varEqs;
    char iter, cov;
  };
  const Case cases[] = {
      {0, false, false, false, false, 'g', 'c'},   // nothing named: GLS iterations, cross-products covariance
      {'g', false, false, false, false, 'g', 'g'},
      {'h', false, false, false, false, 'h', 'h'},
      {'c', false, false, false, false, 'c', 'c'},
      {'h', false, true, false, false, 'h', 'g'},
      {0, false, true, false, false, 'g', 'g'},
      {0, false, false, false, true, 'c', 'c'},    // no GLS form with variance equations
      {'g', false, true, false, true, 'c', 'c'},
      {'h', false, false, true, true, 'h', 'h'},
  };
  for (const Case& c : cases) {
    const FimlForms f = fiml_forms(c.hessian, c.cross, c.gls, c.fda, c.varEqs);
    EXPECT_EQ(f.iter, c.iter) << (int)c.hessian << c.gls << c.varEqs;
    EXPECT_EQ(f.cov, c.cov) << (int)c.hessian << c.gls << c.varEqs;
  }
}

TEST(FimlForms, FiniteDifferenceStepFollowsTheValue) {
  EXPECT_DOUBLE_EQ(fiml_fdstep(0.0), 1.110223024625157e-9);
  EXPECT_DOUBLE_EQ(fiml_fdstep(-2.0), -2.220446049250314e-9);
  EXPECT_DOUBLE_EQ(fiml_fdstep(10.0), 1.110223024625157e-8);
}


// With a variance equation h1 = exp(e + f*x1) for the first equation; the
// second keeps a variance concentrated out as its mean square.
struct TwoEqVar : TwoEq {
  void pass(FimlCalc& fc, char k, const std::vector<double>& th, double tinyAt = -1) const {
    fc.begin(k);
    int used = 0;
    for (size_t t = 0; t < y1.size(); ++t) {
      const double r[2] = {y1[t] - th[0] * y2[t] - th[1] * x1[t], y2[t] - th[2] * y1[t] - th[3] * x2[t]};
      double dr[12] = {0};
      dr[0] = -y2[t];
      dr[1] = -x1[t];
      dr[6 + 2] = -y1[t];
      dr[6 + 3] = -x2[t];
      const double jv[4] = {1, -th[0], -th[2], 1};
      const double d2v[2] = {-1, -1};
      const double h1 = (double)t == tinyAt ? 1e-103 : std::exp(th[4] + th[5] * x1[t]);
      const double h[2] = {h1, 1};
      double dh[12] = {0};
      dh[4] = h1;
      dh[5] = h1 * x1[t];
      if (fc.observeVar(sys, r, dr, jv, d2v, h, dh, 1.0)) ++used;
    }
    if (k == 'o') fc.finishObjective(used);
  }
};

FimlCalc freshVar() {
  FimlCalc fc;
  fc.init(2, 6, {{0, 1}, {2, 3}});
  fc.initVariance({1, 0});
  return fc;
}

TEST(FimlCalcVariance, ObjectiveIsTheLikelihoodAndGradientItsDerivative) {
  const TwoEqVar m;
  const std::vector<double> th = {0.1, 1.2, 0.2, 1.7, -0.4, 0.3};
  FimlCalc fc = freshVar();
  m.pass(fc, 'o', th);
  // Direct: the first equation with its variances, the second with its
  // mean square, less the log-Jacobian.
  const size_t n = m.y1.size();
  const double N = (double)n;
  double want = 0, s22 = 0;
  for (size_t t = 0; t < n; ++t) {
    const double r1 = m.y1[t] - th[0] * m.y2[t] - th[1] * m.x1[t];
    const double r2 = m.y2[t] - th[2] * m.y1[t] - th[3] * m.x2[t];
    const double h = std::exp(th[4] + th[5] * m.x1[t]);
    want += 0.5 * (std::log(2 * M_PI) + std::log(h) + r1 * r1 / h);
    s22 += r2 * r2 / N;
  }
  want += N / 2 * (std::log(2 * M_PI) + std::log(s22) + 1) - N * std::log(std::fabs(1 - th[0] * th[2]));
  EXPECT_NEAR(fc.objective, want, 1e-10 * std::fabs(want));
  const std::vector<double> g = fc.grad;
  for (int i = 0; i < 6; ++i) {
    const double h = 1e-6;
    std::vector<double> up = th, dn = th;
    up[(size_t)i] += h;
    dn[(size_t)i] -= h;
    FimlCalc a = freshVar(), b = freshVar();
    m.pass(a, 'o', up);
    m.pass(b, 'o', dn);
    const double fd = (a.objective - b.objective) / (2 * h);
    EXPECT_NEAR(g[(size_t)i], fd, 1e-6 * std::max(1.0, std::fabs(fd))) << i;
  }
}

// The 'P' matrix of one heteroscedastic equation (no simultaneity) against
// its terms written out, and unchanged but for the order under a
// reordering of the parameters (the cross term is symmetric).
TEST(FimlCalcVariance, ThePMatrixIsSymmetricUnderAReordering) {
  const TwoEq base;
  FimlSystem one;
  one.q = 1;
  one.cellRow = {0};
  one.cellCol = {0};
  const std::vector<double> th = {1.3, -0.6, 0.4, 0.9};   // y1 = a + b*x1, h = exp(c + d*x2)
  // perm[k]: the position of parameter k in the reordered problem.
  auto pMatrix = [&](const std::vector<int>& perm) {
    FimlCalc fc;
    std::vector<int32_t> own = {perm[0], perm[1]};
    fc.init(1, 4, {own});
    fc.initVariance({1});
    for (char k : {'o', 'P'}) {
      fc.begin(k);
      int used = 0;
      for (size_t t = 0; t < base.y1.size(); ++t) {
        const double r = base.y1[t] - th[0] - th[1] * base.x1[t];
        const double h = std::exp(th[2] + th[3] * base.x2[t]);
        double dr[4] = {0}, dh[4] = {0};
        dr[perm[0]] = -1;
        dr[perm[1]] = -base.x1[t];
        dh[perm[2]] = h;
        dh[perm[3]] = h * base.x2[t];
        const double jv = 1, hh[1] = {h};
        if (fc.observeVar(one, &r, dr, &jv, nullptr, hh, dh, 1.0)) ++used;
      }
      if (k == 'o') fc.finishObjective(used);
    }
    return fc.hess;
  };
  const std::vector<int> id = {0, 1, 2, 3}, rev = {3, 2, 1, 0};
  const std::vector<double> P = pMatrix(id), R = pMatrix(rev);
  std::vector<double> want(16, 0.0);
  for (size_t t = 0; t < base.y1.size(); ++t) {
    const double r = base.y1[t] - th[0] - th[1] * base.x1[t];
    const double h = std::exp(th[2] + th[3] * base.x2[t]);
    const double dr[4] = {-1, -base.x1[t], 0, 0}, dh[4] = {0, 0, h, h * base.x2[t]};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        want[(size_t)i * 4 + j] += dr[i] * dr[j] / h + (r * r / (h * h * h) - 0.5 / (h * h)) * dh[i] * dh[j] -
                                   r / (h * h) * (dh[i] * dr[j] + dr[i] * dh[j]);
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const double w = want[(size_t)i * 4 + j];
      EXPECT_NEAR(P[(size_t)i * 4 + j], w, 1e-9 * std::max(1.0, std::fabs(w))) << i << j;
      EXPECT_NEAR(R[(size_t)rev[i] * 4 + rev[j]], w, 1e-9 * std::max(1.0, std::fabs(w))) << i << j;
    }
}

// A variance below the reciprocal of the cube root of the largest double
// leaves the observation out: the objective is that of the others.
TEST(FimlCalcVariance, ATinyVarianceLeavesTheObservationOut) {
  const TwoEqVar m;
  const std::vector<double> th = {0.1, 1.2, 0.2, 1.7, -0.4, 0.3};
  FimlCalc with = freshVar();
  m.pass(with, 'o', th, 7);
  ASSERT_TRUE(std::isfinite(with.objective));
  TwoEqVar fewer = m;
  for (auto* v : {&fewer.y1, &fewer.y2, &fewer.x1, &fewer.x2}) v->erase(v->begin() + 7);
  FimlCalc without = freshVar();
  fewer.pass(without, 'o', th);
  EXPECT_NEAR(with.objective, without.objective, 1e-10 * std::fabs(without.objective));
  EXPECT_EQ(with.singular, 0);
}

}  // namespace

namespace {

// Two estimated equations in y1, y2 and two identities in i1, i2, one of
// them with a parameter:
//   r1 = y1 - t0*y2 - t1*i1,  r2 = -0.5*y1 + y2 - t2*i2,
//   i1 = y1 + y2,             i2 = t2*i1 + y2.
// Rows and columns of the system: y1, y2, i1, i2.
struct WithIdentities {
  FimlSystem sys;
  std::vector<int32_t> d2Parm{0, 1, 2, 2};
  WithIdentities() {
    sys.q = 2;
    sys.identUsed = {1, 1};
    sys.cellRow = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3};
    sys.cellCol = {0, 1, 2, 0, 1, 3, 0, 1, 2, 1, 2, 3};
    sys.d2Row = {0, 0, 1, 3};
    sys.d2Col = {1, 2, 3, 2};
  }
  static std::vector<double> cells(const double* t) {
    return {1, -t[0], -t[1], -0.5, 1, -t[2], 1, 1, -1, 1, t[2], -1};
  }
  static std::vector<double> d2() { return {-1, -1, -1, 1}; }
  // The 4 x 4 matrix of the system.
  std::vector<double> dense(const double* t) const {
    std::vector<double> m(16, 0.0);
    const std::vector<double> v = cells(t);
    for (size_t k = 0; k < v.size(); ++k) m[(size_t)sys.cellRow[k] * 4 + sys.cellCol[k]] = v[k];
    return m;
  }
};

double det(std::vector<double> a, int n) {
  double d = 1;
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(a[(size_t)r * n + c]) > std::fabs(a[(size_t)p * n + c])) p = r;
    if (a[(size_t)p * n + c] == 0) return 0;
    if (p != c) {
      for (int k = 0; k < n; ++k) std::swap(a[(size_t)p * n + k], a[(size_t)c * n + k]);
      d = -d;
    }
    d *= a[(size_t)c * n + c];
    for (int r = c + 1; r < n; ++r) {
      const double m = a[(size_t)r * n + c] / a[(size_t)c * n + c];
      for (int k = c; k < n; ++k) a[(size_t)r * n + k] -= m * a[(size_t)c * n + k];
    }
  }
  return d;
}

}  // namespace

// The reduced Jacobian has the determinant of the system over that of the
// identities' block, and its parameter derivatives are those of the
// reduction itself (central differences).
TEST(FimlReduce, TheIdentitiesAreSubstitutedIntoTheJacobian) {
  const WithIdentities w;
  FimlReduce red;
  red.init(w.sys, w.d2Parm, 3);
  ASSERT_TRUE(red.on());
  ASSERT_EQ(red.view.q, 2);
  const double t[3] = {0.7, -0.4, 1.3};
  std::vector<double> J, dJ;
  ASSERT_TRUE(red.reduce(WithIdentities::cells(t).data(), WithIdentities::d2().data(), J, dJ));
  ASSERT_EQ(J.size(), 4u);
  // D = [[-1, 0], [t2, -1]], det 1.
  EXPECT_NEAR(J[0] * J[3] - J[1] * J[2], det(w.dense(t), 4) / 1.0, 1e-12);
  // dJ holds one q x q block per view parameter, in the view's entry order.
  ASSERT_EQ(dJ.size(), red.view.d2Parm.size());
  for (size_t k = 0; k < dJ.size(); ++k) {
    const int32_t i = red.view.d2Parm[k], cell = red.view.d2Row[k] * 2 + red.view.d2Col[k];
    const double h = 1e-6;
    double up[3] = {t[0], t[1], t[2]}, dn[3] = {t[0], t[1], t[2]};
    up[i] += h;
    dn[i] -= h;
    std::vector<double> Ju, Jd, unused;
    ASSERT_TRUE(red.reduce(WithIdentities::cells(up).data(), WithIdentities::d2().data(), Ju, unused));
    ASSERT_TRUE(red.reduce(WithIdentities::cells(dn).data(), WithIdentities::d2().data(), Jd, unused));
    EXPECT_NEAR(dJ[k], (Ju[(size_t)cell] - Jd[(size_t)cell]) / (2 * h), 1e-8) << "parameter " << i << " cell " << cell;
  }
}

// An identity the set-up marks unused takes no part, and one
// whose block cannot be solved rejects the observation.
TEST(FimlReduce, UnusedAndSingularIdentities) {
  WithIdentities w;
  w.sys.identUsed = {1, 0};
  FimlReduce red;
  red.init(w.sys, w.d2Parm, 3);
  const double t[3] = {0.7, -0.4, 1.3};
  std::vector<double> J, dJ;
  ASSERT_TRUE(red.reduce(WithIdentities::cells(t).data(), WithIdentities::d2().data(), J, dJ));
  // Through i1 alone: J = A - B D^-1 C with D = [-1], B = [-t1, 0]', C = [1, 1].
  EXPECT_DOUBLE_EQ(J[0], 1 - t[1]);
  EXPECT_DOUBLE_EQ(J[1], -t[0] - t[1]);
  EXPECT_DOUBLE_EQ(J[2], -0.5);
  EXPECT_DOUBLE_EQ(J[3], 1);
  // i1's own derivative 0: its identity does not determine it.
  std::vector<double> v = WithIdentities::cells(t);
  v[8] = 0;
  EXPECT_FALSE(red.reduce(v.data(), WithIdentities::d2().data(), J, dJ));
  // Without identities there is nothing to reduce.
  WithIdentities none;
  none.sys.identUsed = {0, 0};
  FimlReduce off;
  off.init(none.sys, none.d2Parm, 3);
  EXPECT_FALSE(off.on());
}
