// The dependency analysis on long recursive chains, the shape of large
// simulation models: equation i determines variable i from variable i - 1
// (and, in the second family, every tenth equation also closes a loop of
// three, giving simultaneous blocks). For each size the whole analysis
// (matching, decomposition, blocks; and once through the compiled-program
// entry with its symbol lists) is timed against a reference doing the
// same component work in the same run: a plain iterative
// strongly-connected-components pass (two depth-first sweeps) over the
// variable graph of the same pattern. The time per incidence shows that
// the analysis stays near linear in the number of edges.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>
#include <string>

#include "bench/ratio_line.h"

#include "host/program.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/structure/depa.h"
#include "tarvelix/structure/depgraph.h"
#include "test/structure/dep_program.h"
#include "test/support/fakehost.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rows of the pattern: equation i uses variables i and i - 1; with loops,
// equation i (i % 10 == 2) also uses i + 1, closing i - 1, i, i + 1.
std::vector<std::vector<int32_t>> chain(int32_t n, bool loops) {
  std::vector<std::vector<int32_t>> rows((size_t)n);
  for (int32_t i = 0; i < n; ++i) {
    if (i > 0) rows[(size_t)i].push_back(i - 1);
    rows[(size_t)i].push_back(i);
    if (loops && i % 10 == 2 && i + 1 < n) rows[(size_t)i].push_back(i + 1);
    if (loops && i % 10 == 3) rows[(size_t)i].push_back(i - 2);
  }
  return rows;
}

int64_t edges(const std::vector<std::vector<int32_t>>& rows) {
  int64_t e = 0;
  for (const auto& r : rows) e += (int64_t)r.size();
  return e;
}

int32_t analyse(const std::vector<std::vector<int32_t>>& rows) {
  DepGraph g;
  g.nE = g.nV = (int32_t)rows.size();
  g.rowStart.assign(1, 0);
  for (const auto& r : rows) {
    g.rowAdj.insert(g.rowAdj.end(), r.begin(), r.end());
    g.rowStart.push_back((int32_t)g.rowAdj.size());
  }
  depgraph_analyse(g);
  return g.nBlocks;
}

// Reference: components of the variable graph (variable i -> the variables
// its equation uses) by two iterative depth-first sweeps, the second on the
// reversed graph in decreasing finishing order.
int32_t referenceScc(const std::vector<std::vector<int32_t>>& rows) {
  const int32_t n = (int32_t)rows.size();
  std::vector<int32_t> start(1, 0), succ, rstart((size_t)n + 1, 0), rsucc;
  for (const auto& r : rows) {
    succ.insert(succ.end(), r.begin(), r.end());
    start.push_back((int32_t)succ.size());
    for (int32_t w : r) ++rstart[(size_t)w + 1];
  }
  for (int32_t v = 0; v < n; ++v) rstart[(size_t)v + 1] += rstart[(size_t)v];
  rsucc.resize(succ.size());
  std::vector<int32_t> fill(rstart.begin(), rstart.end() - 1);
  for (int32_t v = 0; v < n; ++v)
    for (int32_t k = start[(size_t)v]; k < start[(size_t)v + 1]; ++k) rsucc[(size_t)fill[(size_t)succ[(size_t)k]]++] = v;
  std::vector<char> seen((size_t)n, 0);
  std::vector<int32_t> order, stack, pos;
  order.reserve((size_t)n);
  for (int32_t s = 0; s < n; ++s) {
    if (seen[(size_t)s]) continue;
    seen[(size_t)s] = 1;
    stack.assign(1, s);
    pos.assign(1, start[(size_t)s]);
    while (!stack.empty()) {
      const int32_t v = stack.back();
      int32_t& k = pos.back();
      if (k < start[(size_t)v + 1]) {
        const int32_t w = succ[(size_t)k++];
        if (!seen[(size_t)w]) {
          seen[(size_t)w] = 1;
          stack.push_back(w);
          pos.push_back(start[(size_t)w]);
        }
      } else {
        order.push_back(v);
        stack.pop_back();
        pos.pop_back();
      }
    }
  }
  std::vector<int32_t> comp((size_t)n, -1);
  int32_t nComp = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (comp[(size_t)*it] >= 0) continue;
    stack.assign(1, *it);
    comp[(size_t)*it] = nComp;
    while (!stack.empty()) {
      const int32_t v = stack.back();
      stack.pop_back();
      for (int32_t k = rstart[(size_t)v]; k < rstart[(size_t)v + 1]; ++k)
        if (comp[(size_t)rsucc[(size_t)k]] < 0) {
          comp[(size_t)rsucc[(size_t)k]] = nComp;
          stack.push_back(rsucc[(size_t)k]);
        }
    }
    ++nComp;
  }
  return nComp;
}

template <class F>
double bestSeconds(int reps, F&& f) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// The whole entry over symbol lists: names, dependency lists, pruning.
double throughProgram(int32_t n, int reps, int32_t& blocks) {
  FakeHost host;
  DepProgram prog(host);
  std::vector<SymbolRecord*> eqs, vars;
  for (int32_t i = 0; i < n; ++i) vars.push_back(prog.sym("Y" + std::to_string(i)));
  for (int32_t i = 0; i < n; ++i) {
    SymbolRecord* e = prog.sym("RESID.Y" + std::to_string(i));
    if (i > 0) prog.deps[e].push_back(vars[(size_t)i - 1]);
    prog.deps[e].push_back(vars[(size_t)i]);
    eqs.push_back(e);
  }
  ProcState ps{};
  ProgramHandle handle{};
  RunContext run{};
  run.ps = &ps;
  run.program = &handle;
  SymbolList E{n, eqs.data(), nullptr}, V{n, vars.data(), nullptr};
  return bestSeconds(reps, [&] {
    DepOutcome out;
    ps.stop = 0;
    moddepa_analyse(&run, &E, &E, &V, nullptr, &out);
    blocks = out.nBlocks;
  });
}

}  // namespace

int main() {
  std::printf("%-8s %9s %9s %12s %12s %7s %12s\n", "family", "equations", "edges", "analysis ms", "reference ms",
              "ratio", "ns per edge");
  for (bool loops : {false, true}) {
    for (int32_t n : {12500, 25000, 50000, 100000}) {
      const auto rows = chain(n, loops);
      int32_t blocks = 0, comps = 0;
      const double a = bestSeconds(11, [&] { blocks = analyse(rows); });
      const double r = bestSeconds(11, [&] { comps = referenceScc(rows); });
      if (blocks != comps) {
        std::fprintf(stderr, "block counts differ: %d and %d\n", blocks, comps);
        return 1;
      }
      const int64_t e = edges(rows);
      std::printf("%-8s %9d %9lld %12.3f %12.3f %7.2f %12.2f\n", loops ? "loops" : "chain", n, (long long)e, a * 1e3,
                  r * 1e3, a / r, a * 1e9 / (double)e);
      benchratio::report(std::string(loops ? "loops" : "chain") + " n=" + std::to_string(n), a / r, 2);
    }
  }
  int32_t blocks = 0;
  const double whole = throughProgram(50000, 3, blocks);
  const auto rows = chain(50000, false);
  const double ref = bestSeconds(5, [&] { referenceScc(rows); });
  std::printf("through the symbol lists, 50000 equations: %.3f ms (%d blocks), %.2f x the reference\n", whole * 1e3,
              blocks, whole / ref);
  benchratio::report("through the symbol lists, n=50000", whole / ref, 2);
  return 0;
}
