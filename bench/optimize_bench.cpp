// SOLVE with bounds, the whole command against a Python script doing the
// same solves with SciPy's SLSQP (the routine a user would reach for), each
// a whole process from start to end, the two in turns: at every
// observation, the least squares of the equations' residuals over the
// solve variables within their bounds. Two models: two simultaneous
// equations with an upper bound on one variable (kObs2 observations), and
// a ring of thirty equations with upper bounds on every other variable
// (kObs30 observations); the bounds bind at most observations. SOLVE's
// interior-point method (OPTIMIZE) must equal its active-set method
// (ACTIVESET) and SLSQP's solution to kAgree at every observation, or the
// case fails.
//
// Rows (RATIO lines): OPTIMIZE / SLSQP for each model (aim 1), and
// ACTIVESET / SLSQP (no aim). The reference is python3 with SciPy
// (TVX_PYTHON names the interpreter; /usr/bin/python3, then python3 on
// PATH, are tried); without it the rows say "reference not available".
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/process_pairs.h"
#include "bench/ratio_line.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPairs = 3;
constexpr int kObs2 = 1000, kObs30 = 1000;
// How far the three solutions may differ. The two sequential quadratic
// programming routines (ACTIVESET's and SLSQP) stop up to about 2e-6 from
// the exact bounded least-squares solution on the thirty-variable model,
// where OPTIMIZE is within about 1e-14 of it at most observations and
// within 1e-10 where a bound starts or stops binding (checked by a
// bounded-variable least-squares solver); on the two-variable model all
// three agree to 1e-7. The largest differences are printed.
constexpr double kAgree = 1e-5;

const fs::path& dir() { return procpairs::scratchDir("tvx-optimize-bench"); }
using procpairs::slurp;
using procpairs::writeFile;

struct Model {
  std::string name;
  int n, obs;
};

std::string y(int i) { return "y" + std::to_string(i); }

// The data: x from 0 to 2 over the observations.
void writeData(const Model& m) {
  std::string t = "x\n";
  char buf[32];
  for (int k = 0; k < m.obs; ++k) {
    t.append(buf, std::to_chars(buf, buf + sizeof buf, 2.0 * k / (m.obs - 1)).ptr);
    t += '\n';
  }
  writeFile(dir() / (m.name + ".csv"), t);
}

// Equation i (1-based) as text: its right-hand side, y_i = rhs.
std::string rhs(const Model& m, int i) {
  if (m.n == 2) return i == 1 ? "2 + 0.5*y2 + x" : "1 + 0.3*y1 - x";
  const int prev = i == 1 ? m.n : i - 1, next = i == m.n ? 1 : i + 1;
  char c[32];
  std::snprintf(c, sizeof c, "%.2f", 1 + 0.05 * i);
  return "1 + 0.3*" + y(prev) + " + 0.2*" + y(next) + " + " + c + "*x";
}
bool bounded(const Model& m, int i) { return m.n == 2 ? i == 1 : i % 2 == 1; }

void writeProgram(const Model& m, const std::string& method) {
  std::string p = "model data=d." + m.name + ";\n  endogenous";
  for (int i = 1; i <= m.n; ++i) p += " " + y(i);
  p += ";\n  exogenous x;\n";
  for (int i = 1; i <= m.n; ++i) p += "  " + y(i) + " = " + rhs(m, i) + ";\n";
  std::string b;
  for (int i = 1; i <= m.n; ++i)
    if (bounded(m, i)) b += (b.empty() ? "" : ", ") + y(i) + " <= 3";
  p += "  bounds " + b + ";\n  solve";
  for (int i = 1; i <= m.n; ++i) p += " " + y(i);
  p += " / " + method + " out=o." + m.name + method + ";\nrun;\n";
  writeFile(dir() / (m.name + method + ".tvx"), p);
}

// The reference: the same residuals, their squares summed, SLSQP from zero
// with the gradient, the bounds as SLSQP's bounds.
void writeScript(const Model& m) {
  std::string s =
      "import sys\nimport numpy as np\nfrom scipy.optimize import minimize\n"
      "xs = np.loadtxt(sys.argv[1], skiprows=1, ndmin=1)\n"
      "n = " + std::to_string(m.n) + "\n";
  // r = c + A y + d x - y: A and the x coefficients d
  s += "A = np.zeros((n, n))\nd = np.zeros(n)\nc = np.zeros(n)\n";
  if (m.n == 2) {
    s += "c[:] = [2, 1]\nA[0, 1] = 0.5\nA[1, 0] = 0.3\nd[:] = [1, -1]\n";
  } else {
    s += "for i in range(n):\n    c[i] = 1\n    A[i, (i - 1) % n] = 0.3\n    A[i, (i + 1) % n] = 0.2\n"
         "    d[i] = float('%.2f' % (1 + 0.05 * (i + 1)))\n";
  }
  s += "M = A - np.eye(n)\n"
       "bounds = [(None, 3.0) if " + std::string(m.n == 2 ? "i == 0" : "i % 2 == 0") +
       " else (None, None) for i in range(n)]\n"
       "out = []\n"
       "for x in xs:\n"
       "    b = c + d * x\n"
       "    f = lambda y: float((M @ y + b) @ (M @ y + b))\n"
       "    g = lambda y: 2 * M.T @ (M @ y + b)\n"
       "    r = minimize(f, np.zeros(n), jac=g, method='SLSQP', bounds=bounds,\n"
       "                 options={'ftol': 1e-14, 'maxiter': 500})\n"
       "    if not r.success:\n"
       "        sys.exit('SLSQP failed at x = %r: %s' % (x, r.message))\n"
       "    out.append(r.x)\n"
       "np.savetxt(sys.argv[2], np.array(out), fmt='%.17g')\n";
  writeFile(dir() / (m.name + ".py"), s);
}

// The solve variables of every row of an OUT= data set.
std::vector<std::vector<double>> outRows(const fs::path& p, int n) {
  std::istringstream in(slurp(p));
  std::string line;
  std::vector<std::vector<double>> rows;
  if (!std::getline(in, line)) return rows;
  std::vector<std::string> head;
  std::stringstream hs(line);
  for (std::string c; std::getline(hs, c, ',');) head.push_back(c);
  std::vector<int> col(n, -1);
  for (size_t j = 0; j < head.size(); ++j)
    for (int i = 1; i <= n; ++i)
      if (head[j] == "Y" + std::to_string(i)) col[i - 1] = (int)j;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream s(line);
    for (std::string c; std::getline(s, c, ',');) cells.push_back(c);
    std::vector<double> r(n, NAN);
    for (int i = 0; i < n; ++i)
      if (col[i] >= 0 && col[i] < (int)cells.size())
        std::from_chars(cells[col[i]].data(), cells[col[i]].data() + cells[col[i]].size(), r[i]);
    rows.push_back(r);
  }
  return rows;
}

std::vector<std::vector<double>> refRows(const fs::path& p, int n) {
  std::istringstream in(slurp(p));
  std::vector<std::vector<double>> rows;
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    std::vector<double> r(n, NAN);
    for (int i = 0; i < n; ++i) s >> r[i];
    rows.push_back(r);
  }
  return rows;
}

// The largest difference of a and b (infinite when their shapes differ).
double maxDiff(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
  if (a.size() != b.size() || a.empty()) return INFINITY;
  double m = 0;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k].size() != b[k].size()) return INFINITY;
    for (size_t i = 0; i < a[k].size(); ++i) {
      const double d = std::fabs(a[k][i] - b[k][i]);
      m = std::isnan(d) ? INFINITY : std::max(m, d);
    }
  }
  return m;
}

}  // namespace

int main() {
  std::printf("load average at start: %s\n", procpairs::load().c_str());
  const std::string py = procpairs::pythonWith("scipy.optimize");
  const std::vector<Model> models = {{"two", 2, kObs2}, {"thirty", 30, kObs30}};
  const std::vector<std::pair<std::string, std::string>> env = {{"TARVELIX_MODULE", TVX_MODULE}};
  std::printf("%-10s %6s %12s %12s %12s\n", "model", "obs", "optimize_s", "activeset_s", "slsqp_s");
  for (const Model& m : models) {
    writeData(m);
    writeProgram(m, "optimize");
    writeProgram(m, "activeset");
    writeScript(m);
    const std::string lib = "d=" + dir().string(), out = "o=" + dir().string();
    auto cmd = [&](const std::string& method) {
      return std::vector<std::string>{TVX_BIN, "--lib", lib, "--lib", out, (dir() / (m.name + method + ".tvx")).string()};
    };
    const std::vector<std::string> ref = {py, (dir() / (m.name + ".py")).string(), (dir() / (m.name + ".csv")).string(),
                                          (dir() / (m.name + "_ref.txt")).string()};
    std::vector<double> opt, act, sl;
    bool ok = true;
    for (int i = 0; i < kPairs; ++i) {
      double s = 0;
      ok = procpairs::run(cmd("optimize"), dir().string(), &s, "", 0, env) && ok;
      opt.push_back(s);
      ok = procpairs::run(cmd("activeset"), dir().string(), &s, "", 0, env) && ok;
      act.push_back(s);
      if (!py.empty()) {
        ok = procpairs::run(ref, dir().string(), &s) && ok;
        sl.push_back(s);
      }
    }
    auto member = [&](const std::string& method) {
      std::string n = m.name + method + ".csv";
      for (size_t i = 0; i + 4 < n.size(); ++i) n[i] = (char)std::toupper((unsigned char)n[i]);
      return dir() / n;
    };
    const auto o = outRows(member("optimize"), m.n), a = outRows(member("activeset"), m.n);
    const double dAct = maxDiff(o, a);
    const double dRef = py.empty() ? 0 : maxDiff(o, refRows(dir() / (m.name + "_ref.txt"), m.n));
    std::string bad = ok ? "" : "the command or the reference failed";
    if (bad.empty() && !(dAct <= kAgree)) bad = "OPTIMIZE and ACTIVESET differ by " + std::to_string(dAct);
    if (bad.empty() && !(dRef <= kAgree)) bad = "OPTIMIZE and SLSQP differ by " + std::to_string(dRef);
    const double so = procpairs::median(opt), sa = procpairs::median(act), ss = procpairs::median(sl);
    std::printf("%-10s %6d %12.4f %12.4f %12.4f   max |OPTIMIZE - ACTIVESET| %.3g, max |OPTIMIZE - SLSQP| %.3g\n",
                m.name.c_str(), m.obs, so, sa, ss, dAct, dRef);
    const std::string what = std::to_string(m.n) + " variables x " + std::to_string(m.obs) + " observations";
    if (py.empty()) {
      benchratio::failed("OPTIMIZE / SLSQP, " + what, "reference not available: python3 with SciPy not found");
    } else if (!bad.empty()) {
      benchratio::failed("OPTIMIZE / SLSQP, " + what, bad);
    } else {
      benchratio::report("OPTIMIZE / SLSQP, " + what, so / ss, 1);
      benchratio::report("ACTIVESET / SLSQP, " + what, sa / ss, 0);
    }
  }
  std::error_code ec;
  fs::remove_all(dir(), ec);
  return 0;
}
