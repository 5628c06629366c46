// The iteration loop on whole problems: the NIST nonlinear least-squares
// reference problems from both certified starts, and the loop's outcomes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/missing.h"
#include "test/optim/optfixture.h"

namespace {

struct NistProblem {
  std::vector<double> start1, start2, certified;
  double certifiedSsq = 0;
  std::vector<double> x, y;
};

NistProblem readNist(const std::string& name) {
  NistProblem p;
  std::ifstream in(std::string(TVX_DATA_DIR) + "/nist-nls/" + name + ".dat");
  std::string line;
  bool data = false;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (data) {
      double y, x;
      if (ls >> y >> x) {
        p.y.push_back(y);
        p.x.push_back(x);
      }
      continue;
    }
    std::string a, b;
    if (line.rfind("Data:", 0) == 0 && line.find("Response") == std::string::npos) {
      data = true;
      continue;
    }
    if (line.find("Residual Sum of Squares:") != std::string::npos) {
      p.certifiedSsq = std::stod(line.substr(line.find(':') + 1));
      continue;
    }
    if ((ls >> a >> b) && a.size() >= 2 && a[0] == 'b' && std::isdigit((unsigned char)a[1]) && b == "=") {
      double s1, s2, c;
      ls >> s1 >> s2 >> c;
      p.start1.push_back(s1);
      p.start2.push_back(s2);
      p.certified.push_back(c);
    }
  }
  return p;
}

using Model = std::function<void(const double* b, double x, double* f, double* d)>;

std::map<std::string, Model> models() {
  std::map<std::string, Model> m;
  m["Misra1a"] = [](const double* b, double x, double* f, double* d) {
    const double e = std::exp(-b[1] * x);
    *f = b[0] * (1 - e);
    d[0] = 1 - e;
    d[1] = b[0] * x * e;
  };
  m["Chwirut2"] = [](const double* b, double x, double* f, double* d) {
    const double e = std::exp(-b[0] * x), q = b[1] + b[2] * x;
    *f = e / q;
    d[0] = -x * e / q;
    d[1] = -e / (q * q);
    d[2] = -x * e / (q * q);
  };
  m["DanWood"] = [](const double* b, double x, double* f, double* d) {
    const double p = std::pow(x, b[1]);
    *f = b[0] * p;
    d[0] = p;
    d[1] = b[0] * p * std::log(x);
  };
  m["Eckerle4"] = [](const double* b, double x, double* f, double* d) {
    const double u = (x - b[2]) / b[1], e = std::exp(-0.5 * u * u);
    *f = b[0] / b[1] * e;
    d[0] = e / b[1];
    d[1] = b[0] * e * (u * u - 1) / (b[1] * b[1]);
    d[2] = b[0] / b[1] * e * u / b[1];
  };
  m["MGH09"] = [](const double* b, double x, double* f, double* d) {
    const double num = x * x + x * b[1], den = x * x + x * b[2] + b[3];
    *f = b[0] * num / den;
    d[0] = num / den;
    d[1] = b[0] * x / den;
    d[2] = -b[0] * num * x / (den * den);
    d[3] = -b[0] * num / (den * den);
  };
  m["MGH17"] = [](const double* b, double x, double* f, double* d) {
    const double e4 = std::exp(-x * b[3]), e5 = std::exp(-x * b[4]);
    *f = b[0] + b[1] * e4 + b[2] * e5;
    d[0] = 1;
    d[1] = e4;
    d[2] = e5;
    d[3] = -x * b[1] * e4;
    d[4] = -x * b[2] * e5;
  };
  m["Lanczos3"] = [](const double* b, double x, double* f, double* d) {
    const double e1 = std::exp(-b[1] * x), e2 = std::exp(-b[3] * x), e3 = std::exp(-b[5] * x);
    *f = b[0] * e1 + b[2] * e2 + b[4] * e3;
    d[0] = e1;
    d[1] = -b[0] * x * e1;
    d[2] = e2;
    d[3] = -b[2] * x * e2;
    d[4] = e3;
    d[5] = -b[4] * x * e3;
  };
  m["Rat42"] = [](const double* b, double x, double* f, double* d) {
    const double e = std::exp(b[1] - b[2] * x), q = 1 + e;
    *f = b[0] / q;
    d[0] = 1 / q;
    d[1] = -b[0] * e / (q * q);
    d[2] = b[0] * x * e / (q * q);
  };
  m["Thurber"] = [](const double* b, double x, double* f, double* d) {
    const double x2 = x * x, x3 = x2 * x;
    const double num = b[0] + b[1] * x + b[2] * x2 + b[3] * x3;
    const double den = 1 + b[4] * x + b[5] * x2 + b[6] * x3;
    *f = num / den;
    d[0] = 1 / den;
    d[1] = x / den;
    d[2] = x2 / den;
    d[3] = x3 / den;
    d[4] = -num * x / (den * den);
    d[5] = -num * x2 / (den * den);
    d[6] = -num * x3 / (den * den);
  };
  return m;
}

void setModel(LsqProblem& lp, const NistProblem& p, Model f) {
  lp.n = (int32_t)p.certified.size();
  lp.nobsAll = (int32_t)p.y.size();
  lp.model = [&p, f, n = lp.n](const double* b, std::vector<double>& r, std::vector<double>& J) {
    for (size_t t = 0; t < p.y.size(); ++t) {
      double v;
      f(b, p.x[t], &v, &J[t * n]);
      r[t] = v - p.y[t];
    }
    return true;
  };
}

struct NistCase {
  const char* name;
  int start;
  char method;
};

class NistNls : public ::testing::TestWithParam<NistCase> {};

TEST_P(NistNls, ReachesCertifiedValues) {
  FakeHost host;
  const NistCase c = GetParam();
  const NistProblem p = readNist(c.name);
  ASSERT_FALSE(p.certified.empty()) << c.name;
  ASSERT_FALSE(p.y.empty());
  LsqProblem lp;
  setModel(lp, p, models().at(c.name));
  lp.build(c.start == 1 ? p.start1 : p.start2, c.method);
  lp.o.converge = 1e-7;  // R stalls near 1e-8 from rounding at these solutions
  const int32_t rc = modoptim_iterate(&lp.o);
  EXPECT_EQ(rc, 0) << "status " << lp.o.status << " iter " << lp.o.iter << " R " << lp.o.convR;
  for (size_t i = 0; i < p.certified.size(); ++i)
    EXPECT_NEAR(lp.o.parms[i], p.certified[i], 1e-6 * std::fabs(p.certified[i])) << c.name << " b" << i + 1;
  EXPECT_NEAR(lp.o.objective, p.certifiedSsq, 1e-6 * p.certifiedSsq);
}

// Every problem here, both starts, Gauss steps with the halving search
// (which fall back to Marquardt on their own) and Marquardt from the start.
const NistCase kCases[] = {
    {"Misra1a", 1, 'G'},  {"Misra1a", 2, 'G'},  {"Chwirut2", 1, 'G'}, {"Chwirut2", 2, 'G'},
    {"DanWood", 1, 'G'},  {"DanWood", 2, 'G'},  {"Eckerle4", 2, 'G'}, {"Lanczos3", 1, 'G'},
    {"Lanczos3", 2, 'G'}, {"Rat42", 1, 'G'},    {"Rat42", 2, 'G'},    {"Thurber", 1, 'G'},
    {"Thurber", 2, 'G'},  {"MGH09", 2, 'G'},    {"Misra1a", 1, 'M'},  {"Chwirut2", 1, 'M'},
    {"Eckerle4", 2, 'M'}, {"Thurber", 1, 'M'},  {"MGH09", 2, 'M'},    {"Lanczos3", 1, 'M'},
    {"MGH17", 2, 'G'},    {"MGH17", 2, 'M'},
};

INSTANTIATE_TEST_SUITE_P(Certified, NistNls, ::testing::ValuesIn(kCases), [](const auto& info) {
  return std::string(info.param.name) + "_start" + std::to_string(info.param.start) + "_" + info.param.method;
});

// The first certified starts of MGH17, MGH09 and Eckerle4 defeat
// Gauss-Newton and Marquardt steps: the parameters run off towards limits
// where terms of the model vanish (MGH17: exp(-x b4) and exp(-x b5) become
// 0 for every x > 0; MGH09: the local minimum at infinity that the data file
// names; Eckerle4: the peak leaves the data). On the way columns of the
// Jacobian vanish or become dependent, the gradient goes to zero with them
// and R, which measures only the directions the sweep can take, falls below
// any criterion. The loop must say that it did not converge instead of
// reporting such a point as converged: with the default criterion and
// tighter ones, both subiteration limits and an iteration limit raised as a
// user would raise it for a hard problem.
TEST(NistNlsHardStarts, ReportNonConvergence) {
  for (const char* name : {"MGH17", "MGH09", "Eckerle4"})
    for (char method : {'G', 'M'})
      for (double converge : {1e-3, 1e-5, 1e-7})
        for (int32_t subIter : {20, 30}) {
          FakeHost host;
          const NistProblem p = readNist(name);
          LsqProblem lp;
          setModel(lp, p, models().at(name));
          lp.build(p.start1, method);
          lp.o.converge = converge;
          lp.o.maxIter = 2000;  // MGH09 and Eckerle4 used to stop as converged after 1100 to 1410
          lp.o.maxSubIter = lp.o.lineSearch.limit = subIter;
          const std::string what = std::string(name) + " " + method + " converge " + std::to_string(converge) +
                                   " subiterations " + std::to_string(subIter);
          EXPECT_EQ(modoptim_iterate(&lp.o), 1) << what << " iter " << lp.o.iter << " ssq " << lp.o.objective;
          EXPECT_NE(lp.o.status, 0) << what;
          EXPECT_GT(lp.o.objective, 1.5 * p.certifiedSsq) << what;
        }
}

// Where the loop used to stop on MGH17 from the first start. Gauss steps:
// the model has degenerated to b1 for x > 0 and b1 + b2 + b3 at x = 0 (the
// columns of b4 and b5 exactly zero, those of b2 and b3 equal: rank 2).
// Marquardt steps: the b5 term has vanished (its column zero: rank 4). The
// gradient vanishes with the columns and R is below any criterion - yet
// neither point is a minimum: bringing the rate of a vanished term back from
// its limit lowers the sum of squares, by 2 r(10) c exp(-10 b) to first
// order (c the term's coefficient), a gain that underflowed at the point.
TEST(NistNlsHardStarts, MGH17PlateausAreNoMinima) {
  struct Case {
    char method;
    int32_t rate, coef;  // the vanished term's rate and coefficient
    int32_t rank;
  } cases[] = {{'G', 3, 1, 2}, {'M', 4, 2, 4}};
  for (const Case& c : cases) {
    FakeHost host;
    const NistProblem p = readNist("MGH17");
    LsqProblem lp;
    setModel(lp, p, models().at("MGH17"));
    lp.build(p.start1, c.method);
    lp.o.converge = 1e-3;
    lp.o.maxIter = 1000;
    lp.o.maxSubIter = lp.o.lineSearch.limit = 30;
    EXPECT_EQ(modoptim_iterate(&lp.o), 1) << c.method;
    EXPECT_EQ(lp.o.rankXpx, c.rank) << c.method;
    std::vector<double> b(lp.o.parms, lp.o.parms + 5);
    ASSERT_GT(b[c.rate] * p.x[1], 745.0) << c.method;  // exp(-x b) is 0 for x > 0
    std::vector<double> r, J;
    ASSERT_TRUE(lp.eval(b.data(), r, J));
    double ssq = 0, grad = 0;
    for (size_t t = 0; t < r.size(); ++t) {
      ssq += r[t] * r[t];
      grad += J[t * 5 + c.rate] * r[t];
      EXPECT_EQ(J[t * 5 + c.rate], 0.0) << c.method;
    }
    EXPECT_EQ(grad, 0.0) << c.method;
    // the first-order gain is negative: r(10) and the coefficient differ in sign
    ASSERT_LT(r[1] * b[c.coef], 0.0) << c.method;
    double prev = ssq;
    for (double rate : {3.0, 2.0, 1.5, 1.0}) {
      std::vector<double> q = b;
      q[c.rate] = rate;
      std::vector<double> rq, Jq;
      ASSERT_TRUE(lp.eval(q.data(), rq, Jq));
      double sq = 0;
      for (double v : rq) sq += v * v;
      EXPECT_LT(sq, prev) << c.method << " rate " << rate;
      prev = sq;
    }
  }
}

// A model whose cross-products matrix is singular from the start (two
// parameters that enter only through their sum; a parameter that enters
// nowhere) keeps its deficiency and converges, with the identified
// combinations at their least-squares values.
TEST(OptIterate, SingularFromTheStartStillConverges) {
  struct Case {
    const char* name;
    bool sum;  // else b3 is unused
  } cases[] = {{"b1 + b2 as one slope", true}, {"b3 unused", false}};
  for (const Case& c : cases) {
    FakeHost host;
    NistProblem p;
    for (int t = 0; t < 12; ++t) {
      p.x.push_back(t);
      p.y.push_back(0.7 + 1.5 * t + 0.05 * std::sin(3.0 * t));
    }
    p.certified.assign(3, 0.0);  // three parameters
    LsqProblem lp;
    const bool sum = c.sum;
    setModel(lp, p, [sum](const double* b, double x, double* f, double* d) {
      if (sum) {
        *f = (b[0] + b[1]) * x + b[2];
        d[0] = d[1] = x;
        d[2] = 1;
      } else {
        *f = b[0] * x + b[1];
        d[0] = x;
        d[1] = 1;
        d[2] = 0;
      }
    });
    lp.build({0.3, 0.2, 0.1}, 'G');
    lp.o.converge = 1e-7;
    EXPECT_EQ(modoptim_iterate(&lp.o), 0) << c.name << " status " << lp.o.status;
    EXPECT_EQ(lp.o.rankXpx, 2) << c.name;
    // ordinary least squares of y on x
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t t = 0; t < p.x.size(); ++t) {
      sx += p.x[t];
      sy += p.y[t];
      sxx += p.x[t] * p.x[t];
      sxy += p.x[t] * p.y[t];
    }
    const double m = (double)p.x.size(), slope = (m * sxy - sx * sy) / (m * sxx - sx * sx);
    const double icpt = (sy - slope * sx) / m;
    if (sum) {
      EXPECT_NEAR(lp.o.parms[0] + lp.o.parms[1], slope, 1e-9) << c.name;
      EXPECT_NEAR(lp.o.parms[2], icpt, 1e-9) << c.name;
    } else {
      EXPECT_NEAR(lp.o.parms[0], slope, 1e-9) << c.name;
      EXPECT_NEAR(lp.o.parms[1], icpt, 1e-9) << c.name;
      EXPECT_EQ(lp.o.parms[2], 0.1) << c.name;
    }
  }
}

// A caller whose matrix only approximates the Hessian confirms a point the
// test accepted: every refusal costs one more iteration (the point is
// measured again there), and an objective at its floor needs no
// confirming at all.
struct Confirm {
  static int refusals, calls;
  static int32_t fn(OptState*) { return ++calls > refusals ? 1 : 0; }
};
int Confirm::refusals = 0;
int Confirm::calls = 0;

TEST(OptIterate, ARefusedConfirmationGoesOnIterating) {
  const NistProblem p = readNist("Misra1a");
  auto solve = [&](OptFn confirm, double floor) {
    FakeHost host;
    LsqProblem lp;
    setModel(lp, p, models().at("Misra1a"));
    lp.build(p.start2, 'G');
    lp.o.converge = 1e-7;
    lp.o.confirmFn = confirm;
    lp.o.objFloor = floor;
    Confirm::calls = 0;
    const int32_t rc = modoptim_iterate(&lp.o);
    EXPECT_EQ(rc, 0) << "status " << lp.o.status;
    if (floor == 0) {
      for (size_t i = 0; i < p.certified.size(); ++i) {
        EXPECT_NEAR(lp.o.parms[i], p.certified[i], 1e-6 * std::fabs(p.certified[i])) << i;
      }
    }
    return lp.o.iter;
  };
  const int32_t plain = solve(nullptr, 0);
  for (int refusals : {0, 1, 3}) {
    SCOPED_TRACE(refusals);
    Confirm::refusals = refusals;
    EXPECT_EQ(solve(Confirm::fn, 0), plain + refusals);
    EXPECT_EQ(Confirm::calls, refusals + 1);
  }
  // The start's objective is below the floor: converged at once, unconfirmed.
  Confirm::refusals = 1000;
  EXPECT_EQ(solve(Confirm::fn, 1e300), 0);
  EXPECT_EQ(Confirm::calls, 0);
}

// Without a Hessian callback in use the quasi-Newton update keeps the
// matrix: it starts from finite differences of the gradient and still ends
// at the certified values.
TEST(NistNlsQuasiNewton, BfgsReachesCertifiedValues) {
  for (const char* name : {"Misra1a", "DanWood", "Chwirut2"}) {
    FakeHost host;
    const NistProblem p = readNist(name);
    LsqProblem lp;
    setModel(lp, p, models().at(name));
    lp.build(p.start2, 'G');
    lp.o.quasiNewton = 1;
    lp.o.converge = 1e-7;
    EXPECT_EQ(modoptim_iterate(&lp.o), 0) << name << " status " << lp.o.status;
    EXPECT_EQ(lp.hessCalls, 0) << name;
    for (size_t i = 0; i < p.certified.size(); ++i)
      EXPECT_NEAR(lp.o.parms[i], p.certified[i], 1e-6 * std::fabs(p.certified[i])) << name << " b" << i + 1;
  }
}

}  // namespace
